// POSIX implementation of the platform layer. Handles are file descriptors.
//
// Every system call goes through seams::Gate() (seams.h), which counts it
// and applies an armed fault or hook. Positioned transfers use pread/pwrite; a
// build with MERIX_PLAIN_IO defined uses lseek followed by read/write
// instead, so a benchmark can compare the two.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/seams.h"

static_assert(sizeof(off_t) >= sizeof(int64_t), "64-bit file offsets needed");

namespace merix::platform {
namespace {

using seams::Gate;

// Largest count passed to one read or write: the result must fit ssize_t.
constexpr size_t kMaxTransfer = static_cast<size_t>(SSIZE_MAX);

thread_local int t_lastFailure = 0;

// Keeps `e` as this thread's last failure when `fn` writes: a failed look
// ("no such file") is an answer, not a failure to report.
void Note(Fn fn, int e) {
  if (fn == Fn::Write || fn == Fn::MappedWrite || fn == Fn::Create || fn == Fn::Truncate ||
      fn == Fn::Sync || fn == Fn::Rename)
    t_lastFailure = e;
}

// Notes errno for `fn` when `r` says the call failed.
template <typename R>
R Noted(Fn fn, R r) {
  if (r < 0) Note(fn, errno);
  return r;
}

// ---- gated system calls: each returns what the system call returns, with
// errno set on failure ------------------------------------------------------

int SysOpen(Fn fn, const char *name, int flags, mode_t mode) {
  if (const int e = Gate(fn)) {
    errno = e;
    Note(fn, e);
    return -1;
  }
  return Noted(fn, ::open(name, flags, mode));
}

ssize_t SysRead(int fd, void *buf, size_t n) {
  if (const int e = Gate(Fn::Read, &n)) {
    errno = e;
    Note(Fn::Read, e);
    return -1;
  }
  return ::read(fd, buf, n);
}

ssize_t SysWrite(int fd, const void *buf, size_t n) {
  if (const int e = Gate(Fn::Write, &n)) {
    errno = e;
    Note(Fn::Write, e);
    return -1;
  }
  return Noted(Fn::Write, ::write(fd, buf, n));
}

#ifndef MERIX_PLAIN_IO
ssize_t SysPread(int fd, void *buf, size_t n, off_t off) {
  if (const int e = Gate(Fn::Read, &n)) {
    errno = e;
    Note(Fn::Read, e);
    return -1;
  }
  return ::pread(fd, buf, n, off);
}

ssize_t SysPwrite(int fd, const void *buf, size_t n, off_t off) {
  if (const int e = Gate(Fn::Write, &n)) {
    errno = e;
    Note(Fn::Write, e);
    return -1;
  }
  return Noted(Fn::Write, ::pwrite(fd, buf, n, off));
}
#endif

off_t SysLseek(int fd, off_t off, int whence) {
  if (const int e = Gate(Fn::Seek)) {
    errno = e;
    Note(Fn::Seek, e);
    return -1;
  }
  return ::lseek(fd, off, whence);
}

// For the calls that return 0 or -1.
template <typename Call>
int Sys(Fn fn, Call call) {
  if (const int e = Gate(fn)) {
    errno = e;
    Note(fn, e);
    return -1;
  }
  return Noted(fn, call());
}

int64_t Nanoseconds(const struct timespec &ts) {
  constexpr int64_t kNs = 1000000000;
  const int64_t sec = static_cast<int64_t>(ts.tv_sec);
  if (sec > INT64_MAX / kNs - 1) return INT64_MAX;
  if (sec < INT64_MIN / kNs + 1) return INT64_MIN;
  return sec * kNs + static_cast<int64_t>(ts.tv_nsec);
}

void Fill(const struct stat &st, FileId *out) {
  out->Device = static_cast<uint64_t>(st.st_dev);
  out->Inode = static_cast<uint64_t>(st.st_ino);
  out->Length = static_cast<int64_t>(st.st_size);
#ifdef __APPLE__
  out->ModifiedNs = Nanoseconds(st.st_mtimespec);
  out->ChangedNs = Nanoseconds(st.st_ctimespec);
#else
  out->ModifiedNs = Nanoseconds(st.st_mtim);
  out->ChangedNs = Nanoseconds(st.st_ctim);
#endif
  out->Links = static_cast<uint64_t>(st.st_nlink);
  out->Regular = S_ISREG(st.st_mode);
  out->Directory = S_ISDIR(st.st_mode);
  out->Symlink = S_ISLNK(st.st_mode);
  out->Fifo = S_ISFIFO(st.st_mode);
}

int OpenInto(Fn fn, const char *name, int flags, Handle *out) {
  if (out == nullptr) return EINVAL;
  *out = kBadHandle;
  if (name == nullptr) return EINVAL;
  const int fd = SysOpen(fn, name, flags, 0666);
  if (fd < 0) return errno;
  *out = fd;
  return 0;
}

// Checks a transfer of n bytes at off: the end must be a representable
// offset.
int CheckRange(int64_t off, size_t n) {
  if (off < 0) return EINVAL;
  if (n > static_cast<uint64_t>(INT64_MAX - off)) return EINVAL;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Classic contracts.

Handle _lopen(const char *name, int mode) {
  // The low two bits select the access; higher (sharing) bits are ignored.
  int access;
  switch (mode & 3) {
    case 0: access = O_RDONLY; break;
    case 1: access = O_WRONLY; break;
    case 2: access = O_RDWR; break;
    default: errno = EINVAL; return kBadHandle;
  }
  if (name == nullptr) {
    errno = EINVAL;
    return kBadHandle;
  }
  const int fd = SysOpen(Fn::Open, name, access | O_CLOEXEC, 0);
  return fd < 0 ? kBadHandle : fd;
}

Handle _lcreat(const char *name, int /*attr*/) {
  if (name == nullptr) {
    errno = EINVAL;
    return kBadHandle;
  }
  const int fd = SysOpen(Fn::Create, name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd < 0 ? kBadHandle : fd;
}

int32_t _llseek(Handle h, int32_t offset, int origin) {
  if (h < 0) {
    errno = EBADF;
    return -1;
  }
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: errno = EINVAL; return -1;
  }
  const off_t pos = SysLseek(h, offset, whence);
  if (pos < 0) return -1;
  if (pos > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int32_t>(pos);
}

int32_t _lread(Handle h, void *buf, uint32_t n) {
  if (h < 0) {
    errno = EBADF;
    return -1;
  }
  const size_t count = n > INT32_MAX ? static_cast<size_t>(INT32_MAX) : n;
  const ssize_t r = SysRead(h, buf, count);
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

int32_t _lwrite(Handle h, const void *buf, uint32_t n) {
  if (h < 0) {
    errno = EBADF;
    return -1;
  }
  const size_t count = n > INT32_MAX ? static_cast<size_t>(INT32_MAX) : n;
  const ssize_t r = SysWrite(h, buf, count);
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

int _lclose(Handle h) {
  if (h < 0) {
    errno = EBADF;
    return -1;
  }
  return Sys(Fn::Close, [&] { return ::close(h); }) == 0 ? 0 : -1;
}

int32_t filelength(Handle h) {
  if (h < 0) {
    errno = EBADF;
    return -1;
  }
  struct stat st;
  if (Sys(Fn::Stat, [&] { return ::fstat(h, &st); }) != 0) return -1;
  if (st.st_size > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int32_t>(st.st_size);
}

// ---------------------------------------------------------------------------
// Engine functions.

int OpenExisting(const char *name, Handle *out) {
  return OpenInto(Fn::Open, name, O_RDWR | O_CLOEXEC | O_NONBLOCK, out);
}

int OpenForReading(const char *name, Handle *out) {
  return OpenInto(Fn::Open, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK, out);
}

bool RefusesWriting(int err) { return err == EACCES || err == EPERM || err == EROFS; }

int CreateExclusive(const char *name, Handle *out) {
  return OpenInto(Fn::Create, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, out);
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
  if (SysLseek(h, static_cast<off_t>(off), SEEK_SET) < 0) return errno;
#endif
  while (done < n) {
    const size_t want = n - done < kMaxTransfer ? n - done : kMaxTransfer;
#ifdef MERIX_PLAIN_IO
    const ssize_t r = SysRead(h, p + done, want);
#else
    const ssize_t r =
        SysPread(h, p + done, want, static_cast<off_t>(off + static_cast<int64_t>(done)));
#endif
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (r == 0) break;  // end of file
    done += static_cast<size_t>(r);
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
  if (SysLseek(h, static_cast<off_t>(off), SEEK_SET) < 0) return errno;
#endif
  while (done < n) {
    const size_t want = n - done < kMaxTransfer ? n - done : kMaxTransfer;
#ifdef MERIX_PLAIN_IO
    const ssize_t r = SysWrite(h, p + done, want);
#else
    const ssize_t r =
        SysPwrite(h, p + done, want, static_cast<off_t>(off + static_cast<int64_t>(done)));
#endif
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return EIO;  // the device took nothing
    done += static_cast<size_t>(r);
  }
  return 0;
}

int Truncate(Handle h, int64_t length) {
  if (h < 0) return EBADF;
  if (length < 0) return EINVAL;
  return Sys(Fn::Truncate, [&] { return ::ftruncate(h, static_cast<off_t>(length)); }) == 0 ? 0
                                                                                            : errno;
}

int Sync(Handle h) {
  if (h < 0) return EBADF;
  return Sys(Fn::Sync, [&] { return ::fsync(h); }) == 0 ? 0 : errno;
}

int Stat(Handle h, FileId *out) {
  if (h < 0) return EBADF;
  if (out == nullptr) return EINVAL;
  struct stat st;
  if (Sys(Fn::Stat, [&] { return ::fstat(h, &st); }) != 0) return errno;
  Fill(st, out);
  return 0;
}

int StatPath(const char *name, FileId *out) {
  if (name == nullptr || out == nullptr) return EINVAL;
  struct stat st;
  if (Sys(Fn::Stat, [&] { return ::stat(name, &st); }) != 0) return errno;
  Fill(st, out);
  return 0;
}

int LinkStatPath(const char *name, FileId *out) {
  if (name == nullptr || out == nullptr) return EINVAL;
  struct stat st;
  if (Sys(Fn::Stat, [&] { return ::lstat(name, &st); }) != 0) return errno;
  Fill(st, out);
  return 0;
}

namespace {
int CopyAttributes(const char *from, Handle to) {
  struct stat old, mine;
  if (::stat(from, &old) != 0 || ::fstat(to, &mine) != 0) return errno;
  if ((old.st_uid != mine.st_uid || old.st_gid != mine.st_gid) &&
      ::fchown(to, old.st_uid, old.st_gid) != 0)
    return errno;
  // After the owner: a change of owner may clear the set-id bits.
  if (::fchmod(to, old.st_mode & 07777) != 0) return errno;
#ifdef __linux__
  ssize_t n = ::listxattr(from, nullptr, 0);
  if (n < 0) return errno == ENOTSUP ? 0 : errno;
  std::vector<char> names(static_cast<size_t>(n) + 1);
  n = ::listxattr(from, names.data(), names.size());
  if (n < 0) return errno == ENOTSUP ? 0 : errno;
  std::vector<char> value;
  for (size_t at = 0; at < static_cast<size_t>(n);) {
    const char *name = names.data() + at;
    at += std::strlen(name) + 1;
    const ssize_t len = ::getxattr(from, name, nullptr, 0);
    if (len < 0) return errno;
    value.resize(static_cast<size_t>(len) + 1);
    const ssize_t got = ::getxattr(from, name, value.data(), value.size());
    if (got < 0) return errno;
    if (::fsetxattr(to, name, value.data(), static_cast<size_t>(got), 0) != 0) {
      const bool managed =
          std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "trusted.", 8) == 0;
      if (errno == ENOTSUP || (managed && (errno == EPERM || errno == EACCES))) continue;
      return errno;
    }
  }
#endif
  return 0;
}
}  // namespace

int KeepAttributes(const char *from, Handle to) {
  if (from == nullptr || to < 0) return EINVAL;
  const int e = CopyAttributes(from, to);
  if (e != 0) t_lastFailure = e;
  return e;
}

int LastFailure() { return t_lastFailure; }

int Close(Handle h) {
  if (h < 0) return EBADF;
  // Not retried on EINTR: the descriptor is released either way, and a
  // second close could hit a descriptor another thread has just opened.
  return Sys(Fn::Close, [&] { return ::close(h); }) == 0 ? 0 : errno;
}

namespace {
int Flock(Handle h, int op) {
  if (h < 0) return EBADF;
  for (;;) {
    if (Sys(Fn::Lock, [&] { return ::flock(h, op); }) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}
}  // namespace

// flock() locks belong to the open file description, so a second open of
// the same file, in this process or another, is excluded too.
int Lock(Handle h) { return Flock(h, LOCK_EX); }
int LockShared(Handle h) { return Flock(h, LOCK_SH); }
int TryLock(Handle h) {
  const int e = Flock(h, LOCK_EX | LOCK_NB);
  return e == EAGAIN ? EWOULDBLOCK : e;
}
int Unlock(Handle h) { return Flock(h, LOCK_UN); }

int Rename(const char *from, const char *to) {
  if (from == nullptr || to == nullptr) return EINVAL;
  return Sys(Fn::Rename, [&] { return ::rename(from, to); }) == 0 ? 0 : errno;
}

int Remove(const char *name) {
  if (name == nullptr) return EINVAL;
  return Sys(Fn::Remove, [&] { return ::unlink(name); }) == 0 ? 0 : errno;
}

namespace {
#ifdef PATH_MAX
constexpr size_t kPathMax = PATH_MAX;
#else
constexpr size_t kPathMax = 4096;
#endif

// The directory part of `path` ("." for a bare name); ENAMETOOLONG when it
// does not fit `dir`.
int DirectoryPart(const char *path, char (&dir)[kPathMax]) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    dir[0] = '.';
    dir[1] = '\0';
    return 0;
  }
  // Keep the slash itself when it is the first character ("/name").
  const size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (len >= kPathMax) return ENAMETOOLONG;
  std::memcpy(dir, path, len);
  dir[len] = '\0';
  return 0;
}
}  // namespace

int SyncDirectoryOf(const char *path) {
  if (path == nullptr) return EINVAL;
  char dir[kPathMax];
  if (const int e = DirectoryPart(path, dir)) return e;
  const int fd = SysOpen(Fn::Open, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  int err = Sys(Fn::Sync, [&] { return ::fsync(fd); }) == 0 ? 0 : errno;
  if (Sys(Fn::Close, [&] { return ::close(fd); }) != 0 && err == 0) err = errno;
  return err;
}

// ---------------------------------------------------------------------------
// Change watches

#ifdef __linux__
namespace {
// Bumped in every child a fork makes: a watch made before it is shared
// with the parent (one queue, drained by both), so it proves nothing.
std::atomic<uint64_t> g_forks{0};
// The fork generation each watch was made in (plus one), by descriptor:
// atomics, so a child forked while another thread made a watch finds
// nothing locked.
constexpr int kWatchSlots = 1024;
std::atomic<uint64_t> g_watchMade[kWatchSlots];

constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kDirectoryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF;

// File systems whose every change goes through this kernel, so inotify
// hears of it: not network, FUSE or stacked ones.
bool SeenWhole(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0xF2F52010UL:  // f2fs
      return true;
    default: return false;
  }
}

// The name of a descriptor's own entry, which leads to the open file
// whatever its name names now.
struct OwnEntry {
  char Path[40];
  explicit OwnEntry(int fd) { std::snprintf(Path, sizeof Path, "/proc/self/fd/%d", fd); }
};

bool MadeInThisProcess(Handle w) {
  return w >= 0 && w < kWatchSlots &&
         g_watchMade[w].load(std::memory_order_relaxed) ==
             g_forks.load(std::memory_order_relaxed) + 1;
}
}  // namespace

int WatchCreate(Handle *out) {
  if (out == nullptr) return EINVAL;
  *out = kBadHandle;
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { ++g_forks; }); });
  const int w = Sys(Fn::Watch, [&] { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); });
  if (w < 0) return errno;
  if (w >= kWatchSlots) {  // a process with this many descriptors looks itself
    ::close(w);
    return EMFILE;
  }
  g_watchMade[w].store(g_forks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  *out = w;
  return 0;
}

int WatchFile(Handle watch, Handle file) {
  if (watch < 0 || file < 0) return EBADF;
  if (!SeenWhole(file)) return ENOTSUP;
  const OwnEntry self(file);
  return Sys(Fn::Watch,
             [&] { return ::inotify_add_watch(watch, self.Path, kFileEvents) < 0 ? -1 : 0; }) == 0
             ? 0
             : errno;
}

int WatchDirectoryOf(Handle watch, const char *path) {
  if (watch < 0) return EBADF;
  if (path == nullptr) return EINVAL;
  char dir[kPathMax];
  if (const int e = DirectoryPart(path, dir)) return e;
  return Sys(Fn::Watch,
             [&] {
               return ::inotify_add_watch(watch, dir, kDirectoryEvents | IN_ONLYDIR) < 0 ? -1 : 0;
             }) == 0
             ? 0
             : errno;
}

int WatchQuiet(Handle watch, bool *quiet) {
  if (quiet == nullptr) return EINVAL;
  *quiet = false;
  if (watch < 0) return EBADF;
  if (!MadeInThisProcess(watch)) return ECHILD;
  int pending = 0;
  if (Sys(Fn::Watch, [&] { return ::ioctl(watch, FIONREAD, &pending); }) != 0) return errno;
  *quiet = pending == 0;
  return 0;
}

int WatchSettle(Handle watch) {
  if (watch < 0) return EBADF;
  if (!MadeInThisProcess(watch)) return ECHILD;
  alignas(struct inotify_event) char buf[16384];
  constexpr size_t kLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
  for (;;) {
    if (const int e = Gate(Fn::Watch)) return e;
    const ssize_t r = ::read(watch, buf, sizeof buf);
    // A read stops only at the end of the queue or at an event that does
    // not fit what is left of the buffer: with room for the largest one
    // left, the queue is empty.
    if (r > 0 && sizeof buf - static_cast<size_t>(r) >= kLargestEvent) return 0;
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : r < 0 ? errno : EIO;
  }
}

int WatchClose(Handle watch) {
  if (watch < 0) return EBADF;
  if (watch < kWatchSlots) g_watchMade[watch].store(0, std::memory_order_relaxed);
  return Sys(Fn::Close, [&] { return ::close(watch); }) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------------------
// Shared mappings

int MapShared(Handle h, size_t size, Mapping *out) {
  if (out == nullptr || size == 0) return EINVAL;
  *out = Mapping{};
  if (h < 0) return EBADF;
  if (!SeenWhole(h)) return ENOTSUP;
  // A mapping keeps the open file it was made from, and with it any lock
  // on that open file, after its descriptor is closed: it is made from an
  // open of its own, which never takes a lock.
  if (const int e = Gate(Fn::Map)) return e;
  const int own = ::open(OwnEntry(h).Path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (own < 0) return errno;
  seams::CountOnly(Fn::Map);  // the two looks
  seams::CountOnly(Fn::Map);
  struct stat a, b;
  int e = 0;
  if (::fstat(h, &a) != 0 || ::fstat(own, &b) != 0) {
    e = errno;
  } else if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    e = ESTALE;  // the descriptor's entry led elsewhere
  } else {
    seams::CountOnly(Fn::Map);
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, own, 0);
    if (p == MAP_FAILED) {
      e = errno;
    } else {
      out->Base = static_cast<uint8_t *>(p);
      out->Size = size;
    }
  }
  seams::CountOnly(Fn::Map);
  ::close(own);
  return e;
}

void Unmap(Mapping *m) {
  if (m == nullptr || m->Base == nullptr) return;
  seams::CountOnly(Fn::Map);
  ::munmap(m->Base, m->Size);
  *m = Mapping{};
}

namespace {
// The guard's state. Only the thread of the call in progress changes it
// (calls are serialised); the handler reads it, on that thread for a copy
// of ours, on any thread for anything else.
int g_guards = 0;
struct sigaction g_previous;  // what the application had for SIGBUS
bool g_busWasBlocked = false;
sigjmp_buf g_jump;
// The mapped bytes a copy is writing or reading, while it does.
std::atomic<uint8_t *> g_copyFrom{nullptr};
std::atomic<uint8_t *> g_copyTo{nullptr};

void OnBus(int sig, siginfo_t *info, void *context) {
  uint8_t *at = static_cast<uint8_t *>(info->si_addr);
  uint8_t *from = g_copyFrom.load(std::memory_order_relaxed);
  if (from != nullptr && at >= from && at < g_copyTo.load(std::memory_order_relaxed))
    siglongjmp(g_jump, 1);  // our copy met a page it cannot have
  // Not ours: what the application set.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  struct sigaction ours;
  ::sigaction(sig, &g_previous, &ours);
  // A fault happens again on return, now under the application's own
  // disposition; a signal sent is sent again.
  if (info->si_code > 0) return;
  ::raise(sig);
  ::sigaction(sig, &ours, nullptr);
}

// `mapped`: the side of the copy that lies in a mapping (to or from).
bool CopyGuarded(void *to, const void *from, size_t n, uint8_t *mapped) {
  g_copyTo.store(mapped + n, std::memory_order_relaxed);
  g_copyFrom.store(mapped, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (sigsetjmp(g_jump, 0) != 0) {
    g_copyFrom.store(nullptr, std::memory_order_relaxed);
    return false;
  }
  std::memcpy(to, from, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_copyFrom.store(nullptr, std::memory_order_relaxed);
  return true;
}
}  // namespace

namespace {
sigset_t BusOnly() {
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  return bus;
}

// The application's own handling of SIGBUS again: its mask, then its
// handler.
void GiveBackBus() {
  if (g_busWasBlocked) {
    const sigset_t bus = BusOnly();
    seams::CountOnly(Fn::Map);
    ::pthread_sigmask(SIG_BLOCK, &bus, nullptr);
  }
  seams::CountOnly(Fn::Map);
  ::sigaction(SIGBUS, &g_previous, nullptr);
  g_guards = 0;
}

// A child forked by another thread while a call holds the guard never
// ends that call: it gets the application's handling back at once.
void ForgetGuardInChild() {
  if (g_guards == 0) return;
  g_copyFrom.store(nullptr, std::memory_order_relaxed);
  GiveBackBus();
}

// The bytes [off, off + n) lie in the mapping, and a guard is up.
bool CopyAllowed(const Mapping &m, int64_t off, size_t n) {
  return g_guards > 0 && m.Base != nullptr && off >= 0 && n <= m.Size &&
         static_cast<uint64_t>(off) <= m.Size - n;
}
}  // namespace

int GuardMappedWrites() {
  if (g_guards > 0) {
    ++g_guards;
    return 0;
  }
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, ForgetGuardInChild); });
  if (const int e = Gate(Fn::Map)) return e;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnBus;
  // Not blocked while it runs: the jump out of it leaves the mask as it
  // was without a system call.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGBUS, &sa, &g_previous) != 0) return errno;
  // A fault while SIGBUS is blocked ends the process whatever the handler.
  const sigset_t bus = BusOnly();
  sigset_t old;
  seams::CountOnly(Fn::Map);
  if (const int e = ::pthread_sigmask(SIG_UNBLOCK, &bus, &old)) {
    seams::CountOnly(Fn::Map);
    ::sigaction(SIGBUS, &g_previous, nullptr);
    return e;
  }
  g_busWasBlocked = sigismember(&old, SIGBUS) == 1;
  g_guards = 1;
  return 0;
}

void UnguardMappedWrites() {
  if (g_guards == 0 || --g_guards > 0) return;
  GiveBackBus();
}

int WriteMapped(const Mapping &m, int64_t off, const void *buf, size_t n) {
  if (!CopyAllowed(m, off, n)) return EINVAL;
  if (const int e = Gate(Fn::MappedWrite)) {
    Note(Fn::MappedWrite, e);
    return e;
  }
  if (!CopyGuarded(m.Base + off, buf, n, m.Base + off)) {
    Note(Fn::MappedWrite, EIO);
    return EIO;
  }
  return 0;
}

int ReadMapped(const Mapping &m, int64_t off, void *buf, size_t n) {
  if (!CopyAllowed(m, off, n)) return EINVAL;
  if (const int e = Gate(Fn::MappedRead)) return e;
  return CopyGuarded(buf, m.Base + off, n, m.Base + off) ? 0 : EIO;
}
#endif

long ProcessId() { return static_cast<long>(::getpid()); }

}  // namespace merix::platform
