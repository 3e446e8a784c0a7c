// Windows implementation of the platform layer, over Win32 file HANDLEs.
//
// A Handle is the HANDLE value itself: Windows keeps kernel handle values
// within 32 bits (they may be truncated and sign-extended between 32-bit and
// 64-bit processes), and INVALID_HANDLE_VALUE becomes kBadHandle (-1).
//
// Every system call goes through seams::Gate() (seams.h), as on POSIX.
// Win32 error codes are turned into errno values, so the engine sees ENOENT,
// EEXIST, EIO... exactly as it does elsewhere.
//
// Files are opened with FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
// so other processes can open, lock, rename and remove them while they are
// held open, as on POSIX.
//
// The lock is one byte far beyond any data (kLockOffset), locked with
// LockFileEx. Byte-range locks on Windows forbid I/O by other handles inside
// the range, so locking the data itself would make the lock mandatory; the
// distant byte gives the advisory whole-file lock of the POSIX form (flock):
// it belongs to the handle, excludes every other handle of the file, in this
// process or another, and never blocks a read or a write.
//
// Renames and removals use POSIX semantics where the system has them
// (Windows 10 and later on NTFS): the name is replaced or removed at once
// even while other handles hold the file, and those handles keep reading the
// old file, whose link count drops to 0. Elsewhere MoveFileExA and
// DeleteFileA do the work (a rename over a file held open then fails rather
// than replacing it).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>
// <windows.h> maps these names onto its own A/W functions; the layer
// declares functions of the same names.
#undef lstrcmp
#undef lstrcmpi
#undef lstrcpy

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/seams.h"

namespace merix::platform {
namespace {

using seams::Gate;

static_assert(sizeof(Handle) == 4, "Handle holds a 32-bit handle value");

// Largest count passed to one ReadFile or WriteFile (a DWORD).
constexpr size_t kMaxTransfer = 1u << 30;

// The byte locked by Lock(): far beyond the largest offset the file formats
// can reach, inside what every file system accepts as a lock offset.
constexpr uint64_t kLockOffset = uint64_t{1} << 62;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILETIME counts 100 ns from 1601-01-01; the layer reports nanoseconds
// from 1970-01-01, as st_mtim does.
constexpr int64_t kEpochDelta100ns = 116444736000000000LL;

// Information classes and flags of SetFileInformationByHandle from
// Windows 10 on, declared here so older SDK headers do not matter.
constexpr int kFileDispositionInfoEx = 21;
constexpr int kFileRenameInfoEx = 22;
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosix = 0x2;
constexpr DWORD kRenameReplace = 0x1;
constexpr DWORD kRenamePosix = 0x2;

HANDLE ToWin(Handle h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }
Handle FromWin(HANDLE h) { return static_cast<Handle>(reinterpret_cast<intptr_t>(h)); }

int ErrnoOf(DWORD e) {
  switch (e) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_UNIT: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_CURRENT_DIRECTORY: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW: return ENAMETOOLONG;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED: return ENOSYS;
    case ERROR_BUSY:
    case ERROR_DRIVE_LOCKED: return EBUSY;
    default: return EIO;
  }
}

int LastErrno() { return ErrnoOf(GetLastError()); }

// The directory part of `path` ("." when it has none), keeping the separator
// of a root ("/", "C:\").
std::string DirectoryOf(const char *path) {
  const char *sep = nullptr;
  for (const char *p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') sep = p;
  if (sep == nullptr) {
    if (std::strlen(path) >= 2 && path[1] == ':') return std::string(path, 2) + ".";
    return ".";
  }
  size_t len = static_cast<size_t>(sep - path);
  if (len == 0 || (len == 2 && path[1] == ':')) ++len;
  return std::string(path, len);
}

// For a path that could not be opened because a directory on the way is
// missing: ENOTDIR when the part before the last separator exists and is a
// file, so "file/inner" fails as it does on POSIX. Otherwise ENOENT.
int PathNotFound(const char *name) {
  const std::string dir = DirectoryOf(name);
  const DWORD attr = GetFileAttributesA(dir.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0) return ENOTDIR;
  return ENOENT;
}

// ---- gated system calls: each returns the HANDLE or a BOOL, with the Win32
// error set on failure ------------------------------------------------------

HANDLE SysCreateFile(Fn fn, const char *name, DWORD access, DWORD disposition, DWORD flags,
                     int *err) {
  if (const int e = Gate(fn)) {
    *err = e;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileA(name, access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD w = GetLastError();
    *err = w == ERROR_PATH_NOT_FOUND ? PathNotFound(name) : ErrnoOf(w);
  } else if (FromWin(h) == kBadHandle) {
    // Cannot happen with real handle values; refuse rather than alias -1.
    CloseHandle(h);
    *err = EMFILE;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// The OVERLAPPED of a transfer at `off`, or null (the file pointer) when
// off < 0.
OVERLAPPED *At(int64_t off, OVERLAPPED *ov) {
  if (off < 0) return nullptr;
  ov->Offset = static_cast<DWORD>(static_cast<uint64_t>(off));
  ov->OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  return ov;
}

// One ReadFile of at most kMaxTransfer bytes, at `off` or, when off < 0, at
// the file pointer. 0 or an errno value; *done receives the bytes moved (0
// at the end of the file).
int SysRead(HANDLE h, void *buf, size_t n, int64_t off, size_t *done) {
  *done = 0;
  if (const int e = Gate(Fn::Read, &n)) return e;
  OVERLAPPED ov{};
  OVERLAPPED *pov = At(off, &ov);
  DWORD got = 0;
  if (!ReadFile(h, buf, static_cast<DWORD>(n), &got, pov)) {
    const DWORD w = GetLastError();
    if (w == ERROR_HANDLE_EOF) return 0;
    return ErrnoOf(w);
  }
  *done = got;
  return 0;
}

int SysWrite(HANDLE h, const void *buf, size_t n, int64_t off, size_t *done) {
  *done = 0;
  if (const int e = Gate(Fn::Write, &n)) return e;
  OVERLAPPED ov{};
  OVERLAPPED *pov = At(off, &ov);
  DWORD put = 0;
  if (!WriteFile(h, buf, static_cast<DWORD>(n), &put, pov)) return LastErrno();
  *done = put;
  return 0;
}

// Moves the file pointer; 0 or an errno value, the new position in *pos.
int SysSeek(HANDLE h, int64_t off, DWORD method, int64_t *pos) {
  if (const int e = Gate(Fn::Seek)) return e;
  LARGE_INTEGER to, now;
  to.QuadPart = off;
  if (!SetFilePointerEx(h, to, &now, method)) return LastErrno();
  *pos = now.QuadPart;
  return 0;
}

// For the calls that return a BOOL: 0 or an errno value.
template <typename Call>
int Sys(Fn fn, Call call) {
  if (const int e = Gate(fn)) return e;
  return call() ? 0 : LastErrno();
}

int64_t Nanoseconds(int64_t ticks100ns) {
  const int64_t t = ticks100ns - kEpochDelta100ns;
  if (t > INT64_MAX / 100) return INT64_MAX;
  if (t < INT64_MIN / 100) return INT64_MIN;
  return t * 100;
}

int64_t Ticks(const FILETIME &ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// Identity, size, times and links of an open handle. A file that is waiting
// to be deleted (removed or replaced while still open) has no links.
BOOL Query(HANDLE h, FileId *out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return FALSE;
  out->Device = info.dwVolumeSerialNumber;
  out->Inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out->Length =
      static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  out->ModifiedNs = Nanoseconds(Ticks(info.ftLastWriteTime));
  out->ChangedNs = out->ModifiedNs;
  out->Links = info.nNumberOfLinks;

  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      basic.ChangeTime.QuadPart != 0)
    out->ChangedNs = Nanoseconds(basic.ChangeTime.QuadPart);
  FILE_STANDARD_INFO standard;
  if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
      standard.DeletePending)
    out->Links = 0;
  return TRUE;
}

// Checks a transfer of n bytes at off: the end must be a representable
// offset.
int CheckRange(int64_t off, size_t n) {
  if (off < 0) return EINVAL;
  if (n > static_cast<uint64_t>(INT64_MAX - off)) return EINVAL;
  return 0;
}

// What the layer remembers of each handle it opened: the full name it was
// opened under (kept up to date by Rename) and whether it holds the lock.
//
// The name serves Stat: a handle whose name no longer leads to its file
// (removed, renamed away, or replaced) reports no links, as a file unlinked
// under an open descriptor does on POSIX, whatever this file system's delete
// semantics are. The lock flag is there because LockFileEx locks do not
// nest (a second exclusive lock by the same handle would wait for itself):
// Lock of a handle that holds it succeeds at once, as flock() does, and
// Close releases a lock still held.
struct OpenFile {
  HANDLE H;
  std::string Path;  // empty when it could not be recorded
  bool Locked;
};
SRWLOCK g_open_guard = SRWLOCK_INIT;
std::vector<OpenFile> *g_open = nullptr;  // never freed: used until exit

std::string FullPath(const char *name) {
  char buf[MAX_PATH];
  const DWORD n = GetFullPathNameA(name, sizeof buf, buf, nullptr);
  if (n > 0 && n < sizeof buf) return std::string(buf, n);
  if (n == 0) return std::string();
  std::string big(n, '\0');
  const DWORD m = GetFullPathNameA(name, n, big.data(), nullptr);
  if (m == 0 || m >= n) return std::string();
  big.resize(m);
  return big;
}

template <typename Body>
void WithOpenFiles(bool exclusive, Body body) {
  if (exclusive)
    AcquireSRWLockExclusive(&g_open_guard);
  else
    AcquireSRWLockShared(&g_open_guard);
  try {
    if (g_open == nullptr && exclusive) g_open = new std::vector<OpenFile>();
    if (g_open != nullptr) body(*g_open);
  } catch (...) {
    // Out of memory: the handle goes unrecorded. Stat then relies on the
    // link count alone, and a second Lock of it waits instead of nesting.
  }
  if (exclusive)
    ReleaseSRWLockExclusive(&g_open_guard);
  else
    ReleaseSRWLockShared(&g_open_guard);
}

void Remember(HANDLE h, const char *name) {
  std::string path = FullPath(name);
  WithOpenFiles(true, [&](std::vector<OpenFile> &v) {
    v.push_back(OpenFile{h, std::move(path), false});
  });
}

void Forget(HANDLE h) {
  WithOpenFiles(true, [&](std::vector<OpenFile> &v) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->H == h) {
        v.erase(it);
        break;
      }
    }
  });
}

std::string PathOf(HANDLE h) {
  std::string path;
  WithOpenFiles(false, [&](std::vector<OpenFile> &v) {
    for (const OpenFile &f : v)
      if (f.H == h) path = f.Path;
  });
  return path;
}

void Renamed(const std::string &from, const std::string &to) {
  if (from.empty()) return;
  WithOpenFiles(true, [&](std::vector<OpenFile> &v) {
    for (OpenFile &f : v)
      if (f.Path.size() == from.size() && ::lstrcmpiA(f.Path.c_str(), from.c_str()) == 0)
        f.Path = to;
  });
}

bool HoldsLock(HANDLE h) {
  bool held = false;
  WithOpenFiles(false, [&](std::vector<OpenFile> &v) {
    for (const OpenFile &f : v)
      if (f.H == h) held = f.Locked;
  });
  return held;
}

void SetHolds(HANDLE h, bool held) {
  WithOpenFiles(true, [&](std::vector<OpenFile> &v) {
    for (OpenFile &f : v)
      if (f.H == h) f.Locked = held;
  });
}

// Zeroes id->Links when the name the handle was opened under leads to
// another file or to none.
void CheckStillNamed(HANDLE h, FileId *id) {
  if (id->Links == 0) return;
  const std::string path = PathOf(h);
  if (path.empty()) return;
  HANDLE p = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (p == INVALID_HANDLE_VALUE) {
    // Missing, or a file waiting to be deleted (which refuses opens).
    const DWORD w = GetLastError();
    if (w == ERROR_FILE_NOT_FOUND || w == ERROR_PATH_NOT_FOUND || w == ERROR_ACCESS_DENIED)
      id->Links = 0;
    return;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(p, &info)) {
    const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (info.dwVolumeSerialNumber != id->Device || index != id->Inode) id->Links = 0;
  }
  CloseHandle(p);
}

// A name beside `name` for moving a file out of the way: "<name>.<what>-<pid>-<n>".
std::string AsideName(const char *name, const char *what) {
  static volatile LONG counter = 0;
  return std::string(name) + "." + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(InterlockedIncrement(&counter));
}

// Replaces `to`, which some handle holds open, by `from`, where the system
// refuses to replace a file that is open (Windows before 10, file systems
// without POSIX semantics, wine): `to` is renamed aside (allowed, since every
// handle shares deletion), `from` takes its name, and the old file is
// deleted (it goes when its last handle closes). For the moment between the
// two renames the name is missing; the handles on the old file see that
// through Stat (no links) and reopen. 0 or an errno value.
int ReplaceHeldOpen(const char *from, const char *to) {
  std::string aside;
  for (int attempt = 0;; ++attempt) {
    aside = AsideName(to, "replaced");
    if (MoveFileExA(to, aside.c_str(), MOVEFILE_WRITE_THROUGH)) break;
    const DWORD w = GetLastError();
    if ((w != ERROR_ALREADY_EXISTS && w != ERROR_FILE_EXISTS) || attempt == 16) return ErrnoOf(w);
  }
  if (!MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH)) {
    const int e = LastErrno();
    // Put the old file back; if the name was taken meanwhile, the old file
    // is no longer wanted there.
    if (!MoveFileExA(aside.c_str(), to, MOVEFILE_WRITE_THROUGH)) DeleteFileA(aside.c_str());
    return e;
  }
  DeleteFileA(aside.c_str());
  return 0;
}

OVERLAPPED LockPlace() {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(kLockOffset);
  ov.OffsetHigh = static_cast<DWORD>(kLockOffset >> 32);
  return ov;
}

BOOL UnlockByte(HANDLE h) {
  OVERLAPPED ov = LockPlace();
  return UnlockFileEx(h, 0, 1, 0, &ov);
}

// The target of a rename as the NT layer wants it: a full path in UTF-16
// behind "\??\".
bool NtPath(const char *name, std::wstring *out) {
  const int wn = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
  if (wn <= 0) return false;
  std::wstring wide(static_cast<size_t>(wn), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), wn) != wn) return false;
  const DWORD fn = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (fn == 0) return false;
  std::wstring full(fn, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), fn, full.data(), nullptr);
  if (got == 0 || got >= fn) return false;
  full.resize(got);
  if (full.rfind(L"\\\\", 0) == 0) {
    *out = L"\\??\\UNC\\" + full.substr(2);  // \\server\share\...
  } else {
    *out = L"\\??\\" + full;
  }
  return true;
}

// What SetFileInformationByHandle answers for an information class or a
// flag this system or file system does not know (an unknown class arrives
// as ERROR_INVALID_PARAMETER).
bool Unsupported(DWORD w) {
  return w == ERROR_INVALID_PARAMETER || w == ERROR_NOT_SUPPORTED || w == ERROR_INVALID_FUNCTION ||
         w == ERROR_CALL_NOT_IMPLEMENTED;
}

// Rename or removal through the handle with POSIX semantics. 0 on success,
// ENOSYS when this system or file system does not offer it (the caller then
// uses the classic call), or another errno value.
int PosixRename(const char *from, const char *to) {
  std::wstring target;
  if (!NtPath(to, &target)) return ENOSYS;
  HANDLE h = CreateFileA(from, DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD w = GetLastError();
    return w == ERROR_PATH_NOT_FOUND ? PathNotFound(from) : ErrnoOf(w);
  }
  // FILE_RENAME_INFO with the Flags member of Windows 10.
  struct RenameInfo {
    DWORD Flags;
    HANDLE RootDirectory;
    DWORD FileNameLength;
    WCHAR FileName[1];
  };
  const size_t bytes = offsetof(RenameInfo, FileName) + (target.size() + 1) * sizeof(WCHAR);
  std::vector<unsigned char> buf(bytes, 0);
  auto *info = reinterpret_cast<RenameInfo *>(buf.data());
  info->Flags = kRenameReplace | kRenamePosix;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::memcpy(info->FileName, target.c_str(), (target.size() + 1) * sizeof(WCHAR));
  int err = 0;
  if (!SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx),
                                  info, static_cast<DWORD>(bytes))) {
    const DWORD w = GetLastError();
    err = Unsupported(w) ? ENOSYS : ErrnoOf(w);
  }
  CloseHandle(h);
  return err;
}

int PosixRemove(const char *name) {
  HANDLE h = CreateFileA(name, DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD w = GetLastError();
    return w == ERROR_PATH_NOT_FOUND ? PathNotFound(name) : ErrnoOf(w);
  }
  DWORD flags = kDispositionDelete | kDispositionPosix;
  int err = 0;
  if (!SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileDispositionInfoEx),
                                  &flags, sizeof flags)) {
    const DWORD w = GetLastError();
    err = Unsupported(w) ? ENOSYS : ErrnoOf(w);
  }
  CloseHandle(h);
  return err;
}

int OpenInto(Fn fn, const char *name, DWORD disposition, Handle *out,
             DWORD access = GENERIC_READ | GENERIC_WRITE) {
  if (out == nullptr) return EINVAL;
  *out = kBadHandle;
  if (name == nullptr) return EINVAL;
  int err = 0;
  HANDLE h = SysCreateFile(fn, name, access, disposition, FILE_ATTRIBUTE_NORMAL, &err);
  if (h == INVALID_HANDLE_VALUE) return err;
  Remember(h, name);
  *out = FromWin(h);
  return 0;
}

// Transfers for the classic calls: at the file pointer, at most INT32_MAX.
int32_t Classic(Handle h, void *rbuf, const void *wbuf, uint32_t n) {
  if (h < 0) {
    errno = EBADF;
    return -1;
  }
  size_t count = n > INT32_MAX ? static_cast<size_t>(INT32_MAX) : n;
  if (count > kMaxTransfer) count = kMaxTransfer;
  size_t done = 0;
  const int e = rbuf != nullptr ? SysRead(ToWin(h), rbuf, count, -1, &done)
                                : SysWrite(ToWin(h), wbuf, count, -1, &done);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return static_cast<int32_t>(done);
}

}  // namespace

// ---------------------------------------------------------------------------
// Classic contracts.

Handle _lopen(const char *name, int mode) {
  // The low two bits select the access; higher (sharing) bits are ignored:
  // every open shares the file fully.
  DWORD access;
  switch (mode & 3) {
    case 0: access = GENERIC_READ; break;
    case 1: access = GENERIC_WRITE; break;
    case 2: access = GENERIC_READ | GENERIC_WRITE; break;
    default: errno = EINVAL; return kBadHandle;
  }
  if (name == nullptr) {
    errno = EINVAL;
    return kBadHandle;
  }
  int err = 0;
  HANDLE h = SysCreateFile(Fn::Open, name, access, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, &err);
  if (h == INVALID_HANDLE_VALUE) {
    errno = err;
    return kBadHandle;
  }
  Remember(h, name);
  return FromWin(h);
}

Handle _lcreat(const char *name, int /*attr*/) {
  if (name == nullptr) {
    errno = EINVAL;
    return kBadHandle;
  }
  int err = 0;
  HANDLE h = SysCreateFile(Fn::Create, name, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, &err);
  if (h == INVALID_HANDLE_VALUE) {
    errno = err;
    return kBadHandle;
  }
  Remember(h, name);
  return FromWin(h);
}

int32_t _llseek(Handle h, int32_t offset, int origin) {
  if (h < 0) {
    errno = EBADF;
    return -1;
  }
  DWORD method;
  switch (origin) {
    case 0: method = FILE_BEGIN; break;
    case 1: method = FILE_CURRENT; break;
    case 2: method = FILE_END; break;
    default: errno = EINVAL; return -1;
  }
  int64_t pos = 0;
  if (const int e = SysSeek(ToWin(h), offset, method, &pos)) {
    errno = e;
    return -1;
  }
  if (pos > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int32_t>(pos);
}

int32_t _lread(Handle h, void *buf, uint32_t n) {
  if (buf == nullptr && n != 0) {
    errno = EINVAL;
    return -1;
  }
  unsigned char dummy = 0;
  return Classic(h, buf != nullptr ? buf : &dummy, nullptr, n);
}

int32_t _lwrite(Handle h, const void *buf, uint32_t n) {
  if (buf == nullptr && n != 0) {
    errno = EINVAL;
    return -1;
  }
  static const unsigned char kNothing = 0;
  return Classic(h, nullptr, buf != nullptr ? buf : &kNothing, n);
}

int _lclose(Handle h) {
  const int e = Close(h);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return 0;
}

int32_t filelength(Handle h) {
  if (h < 0) {
    errno = EBADF;
    return -1;
  }
  LARGE_INTEGER size;
  if (const int e = Sys(Fn::Stat, [&] { return GetFileSizeEx(ToWin(h), &size); })) {
    errno = e;
    return -1;
  }
  if (size.QuadPart > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int32_t>(size.QuadPart);
}

// ---------------------------------------------------------------------------
// Engine functions.

int OpenExisting(const char *name, Handle *out) {
  return OpenInto(Fn::Open, name, OPEN_EXISTING, out);
}

int OpenForReading(const char *name, Handle *out) {
  return OpenInto(Fn::Open, name, OPEN_EXISTING, out, GENERIC_READ);
}

bool RefusesWriting(int err) { return err == EACCES || err == EPERM || err == EROFS; }

int CreateExclusive(const char *name, Handle *out) {
  return OpenInto(Fn::Create, name, CREATE_NEW, out);
}

int ReadAt(Handle h, int64_t off, void *buf, size_t n, size_t *got) {
  if (got != nullptr) *got = 0;
  if (h < 0) return EBADF;
  if (const int e = CheckRange(off, n)) return e;
  if (n == 0) return 0;
  auto *p = static_cast<unsigned char *>(buf);
  size_t done = 0;
  int err = 0;
#ifdef MERIX_PLAIN_IO
  int64_t pos = 0;
  if (const int e = SysSeek(ToWin(h), off, FILE_BEGIN, &pos)) return e;
#endif
  while (done < n) {
    const size_t want = n - done < kMaxTransfer ? n - done : kMaxTransfer;
    size_t r = 0;
#ifdef MERIX_PLAIN_IO
    err = SysRead(ToWin(h), p + done, want, -1, &r);
#else
    err = SysRead(ToWin(h), p + done, want, off + static_cast<int64_t>(done), &r);
#endif
    if (err == EINTR) {
      err = 0;
      continue;
    }
    if (err != 0 || r == 0) break;  // an error, or the end of the file
    done += r;
  }
  if (got != nullptr) *got = done;
  return err;
}

int WriteAt(Handle h, int64_t off, const void *buf, size_t n) {
  if (h < 0) return EBADF;
  if (const int e = CheckRange(off, n)) return e;
  if (n == 0) return 0;
  const auto *p = static_cast<const unsigned char *>(buf);
  size_t done = 0;
#ifdef MERIX_PLAIN_IO
  int64_t pos = 0;
  if (const int e = SysSeek(ToWin(h), off, FILE_BEGIN, &pos)) return e;
#endif
  while (done < n) {
    const size_t want = n - done < kMaxTransfer ? n - done : kMaxTransfer;
    size_t r = 0;
#ifdef MERIX_PLAIN_IO
    const int e = SysWrite(ToWin(h), p + done, want, -1, &r);
#else
    const int e = SysWrite(ToWin(h), p + done, want, off + static_cast<int64_t>(done), &r);
#endif
    if (e == EINTR) continue;
    if (e != 0) return e;
    if (r == 0) return EIO;  // the device took nothing
    done += r;
  }
  return 0;
}

int Truncate(Handle h, int64_t length) {
  if (h < 0) return EBADF;
  if (length < 0) return EINVAL;
  // Sets the end of the file without moving the file pointer.
  FILE_END_OF_FILE_INFO eof;
  eof.EndOfFile.QuadPart = length;
  return Sys(Fn::Truncate, [&] {
    return SetFileInformationByHandle(ToWin(h), FileEndOfFileInfo, &eof, sizeof eof);
  });
}

int Sync(Handle h) {
  if (h < 0) return EBADF;
  return Sys(Fn::Sync, [&] { return FlushFileBuffers(ToWin(h)); });
}

int Stat(Handle h, FileId *out) {
  if (h < 0) return EBADF;
  if (out == nullptr) return EINVAL;
  FileId id;
  if (const int e = Sys(Fn::Stat, [&] { return Query(ToWin(h), &id); })) return e;
  CheckStillNamed(ToWin(h), &id);
  *out = id;
  return 0;
}

int StatPath(const char *name, FileId *out) {
  if (name == nullptr || out == nullptr) return EINVAL;
  // Asked through a handle: the directory entry of a file that is held open
  // elsewhere may show an old size and old times. Opening for attributes
  // only never conflicts with other handles.
  if (const int e = Gate(Fn::Stat)) return e;
  HANDLE h = CreateFileA(name, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD w = GetLastError();
    return w == ERROR_PATH_NOT_FOUND ? PathNotFound(name) : ErrnoOf(w);
  }
  FileId id;
  const int err = Query(h, &id) ? 0 : LastErrno();
  CloseHandle(h);
  if (err == 0) *out = id;
  return err;
}

int Close(Handle h) {
  if (h < 0) return EBADF;
  HANDLE w = ToWin(h);
  if (const int e = Gate(Fn::Close)) return e;
  if (HoldsLock(w)) {
    // Released now rather than whenever the system gets to it after the
    // handle is gone.
    UnlockByte(w);
  }
  Forget(w);
  return CloseHandle(w) ? 0 : LastErrno();
}

namespace {

// The lock byte taken with LockFileEx `flags`: exclusive or shared, waiting
// or (LOCKFILE_FAIL_IMMEDIATELY) EWOULDBLOCK while another handle holds it.
int LockWith(Handle h, DWORD flags) {
  if (h < 0) return EBADF;
  HANDLE w = ToWin(h);
  if (const int e = Gate(Fn::Lock)) return e;
  if (HoldsLock(w)) return 0;
  OVERLAPPED ov = LockPlace();
  if (!LockFileEx(w, flags, 0, 1, 0, &ov)) {
    const DWORD err = GetLastError();
    const bool busy = err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING;
    return (flags & LOCKFILE_FAIL_IMMEDIATELY) != 0 && busy ? EWOULDBLOCK : ErrnoOf(err);
  }
  SetHolds(w, true);
  return 0;
}

}  // namespace

// Waits until every other handle has let go.
int Lock(Handle h) { return LockWith(h, LOCKFILE_EXCLUSIVE_LOCK); }
int TryLock(Handle h) { return LockWith(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY); }
// Waits while another handle holds the byte exclusively.
int LockShared(Handle h) { return LockWith(h, 0); }

int Unlock(Handle h) {
  if (h < 0) return EBADF;
  HANDLE w = ToWin(h);
  if (const int e = Gate(Fn::Lock)) return e;
  if (!HoldsLock(w)) return 0;  // nothing held: as flock(LOCK_UN)
  if (!UnlockByte(w)) return LastErrno();
  SetHolds(w, false);
  return 0;
}

int Rename(const char *from, const char *to) {
  if (from == nullptr || to == nullptr) return EINVAL;
  if (const int e = Gate(Fn::Rename)) return e;
  const std::string full_from = FullPath(from);
  int e = PosixRename(from, to);
  if (e == ENOSYS) {
    e = 0;
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const DWORD w = GetLastError();
      const bool held_open = (w == ERROR_ACCESS_DENIED || w == ERROR_SHARING_VIOLATION) &&
                             GetFileAttributesA(to) != INVALID_FILE_ATTRIBUTES &&
                             GetFileAttributesA(from) != INVALID_FILE_ATTRIBUTES;
      e = held_open ? ReplaceHeldOpen(from, to) : ErrnoOf(w);
    }
  }
  if (e == 0) Renamed(full_from, FullPath(to));
  return e;
}

int Remove(const char *name) {
  if (name == nullptr) return EINVAL;
  if (const int e = Gate(Fn::Remove)) return e;
  const int e = PosixRemove(name);
  if (e != ENOSYS) return e;
  // Without POSIX semantics a file that is held open keeps its name until
  // its last handle closes. Renamed aside first, the name goes at once.
  const std::string aside = AsideName(name, "removed");
  if (MoveFileExA(name, aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
    DeleteFileA(aside.c_str());
    return 0;
  }
  if (DeleteFileA(name)) return 0;
  const DWORD w = GetLastError();
  return w == ERROR_PATH_NOT_FOUND ? PathNotFound(name) : ErrnoOf(w);
}

// Windows has no fsync of a directory: NTFS journals the directory changes
// and renames are written through. The directory is opened, so a missing
// one is reported as on POSIX, and the sync step is counted (and can be
// failed by a test) like the POSIX one.
int SyncDirectoryOf(const char *path) {
  if (path == nullptr) return EINVAL;
  const std::string dir = DirectoryOf(path);
  int err = 0;
  HANDLE h = SysCreateFile(Fn::Open, dir.c_str(), FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, &err);
  if (h == INVALID_HANDLE_VALUE) return err;
  err = Gate(Fn::Sync);
  if (const int e = Sys(Fn::Close, [&] { return CloseHandle(h); }); e != 0 && err == 0) err = e;
  return err;
}

// Symbolic links on Windows need a privilege few accounts hold; a link is
// examined as the file it leads to.
int LinkStatPath(const char *name, FileId *out) { return StatPath(name, out); }

// A new file takes the ACL its directory passes on, as the old one did; the
// owner is the creating account. Nothing to copy through this layer.
int KeepAttributes(const char *from, Handle to) { return from == nullptr || to < 0 ? EINVAL : 0; }

// Failures are mapped to errno values where they happen; the last one is
// not kept on this system.
int LastFailure() { return 0; }

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace merix::platform
