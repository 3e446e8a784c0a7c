// POSIX implementation of the platform layer. Handles are file descriptors.
//
// Every system call goes through Gate(), which counts it and, only when a
// hook is set or a fault is armed (one relaxed flag, normally false), runs
// the hook and the fault check. Positioned transfers use pread/pwrite; a
// build with MERIX_PLAIN_IO defined uses lseek followed by read/write
// instead, so a benchmark can compare the two.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) >= sizeof(int64_t), "64-bit file offsets needed");

namespace merix::platform {
namespace {

constexpr size_t kFnCount = static_cast<size_t>(Fn::Count);

// Largest count passed to one read or write: the result must fit ssize_t.
constexpr size_t kMaxTransfer = static_cast<size_t>(SSIZE_MAX);

// Call counters.
std::atomic<uint64_t> g_count[kFnCount];
std::atomic<uint64_t> g_total{0};

// True while a hook is set or a fault is armed; the only thing the fast
// path of Gate() looks at besides the counters.
std::atomic<bool> g_seams{false};
std::atomic<CallHook> g_hook{nullptr};

// The armed fault. g_fault_fn is -1 when none is armed; it is stored last
// (release) by InjectFault, so a call that sees it sees the other fields.
std::atomic<int> g_fault_fn{-1};
std::atomic<uint64_t> g_fault_nth{1};
std::atomic<uint64_t> g_fault_seen{0};
std::atomic<int> g_fault_kind{0};
std::atomic<int> g_fault_errno{EIO};
std::atomic<bool> g_fault_sticky{false};
std::atomic<bool> g_fault_fired{false};

void UpdateSeams() {
  const bool on = g_hook.load(std::memory_order_acquire) != nullptr ||
                  g_fault_fn.load(std::memory_order_acquire) >= 0;
  g_seams.store(on, std::memory_order_release);
}

// Hook and fault handling, off the fast path.
[[gnu::noinline]] int GateSlow(Fn fn, uint64_t total, size_t *n) {
  if (CallHook hook = g_hook.load(std::memory_order_acquire)) hook(fn, total);

  if (g_fault_fn.load(std::memory_order_acquire) != static_cast<int>(fn)) return 0;
  const uint64_t seen = g_fault_seen.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t nth = g_fault_nth.load(std::memory_order_relaxed);
  if (seen < nth) return 0;
  if (seen > nth && !g_fault_sticky.load(std::memory_order_relaxed)) return 0;
  g_fault_fired.store(true, std::memory_order_release);

  const auto kind = static_cast<FaultKind>(g_fault_kind.load(std::memory_order_relaxed));
  if (kind == FaultKind::Short && n != nullptr) {
    *n /= 2;  // at least one byte less for any n >= 1
    return 0;
  }
  const int e = g_fault_errno.load(std::memory_order_relaxed);
  return e != 0 ? e : EIO;
}

// Counts a system call of `fn` and applies the seams. Returns 0 when the
// call is to be made (with *n possibly reduced, for a short transfer), or
// the errno it is to fail with, without being made.
inline int Gate(Fn fn, size_t *n = nullptr) {
  g_count[static_cast<size_t>(fn)].fetch_add(1, std::memory_order_relaxed);
  const uint64_t total = g_total.fetch_add(1, std::memory_order_relaxed) + 1;
  if (g_seams.load(std::memory_order_relaxed)) [[unlikely]]
    return GateSlow(fn, total, n);
  return 0;
}

// ---- gated system calls: each returns what the system call returns, with
// errno set on failure ------------------------------------------------------

int SysOpen(Fn fn, const char *name, int flags, mode_t mode) {
  if (const int e = Gate(fn)) {
    errno = e;
    return -1;
  }
  return ::open(name, flags, mode);
}

ssize_t SysRead(int fd, void *buf, size_t n) {
  if (const int e = Gate(Fn::Read, &n)) {
    errno = e;
    return -1;
  }
  return ::read(fd, buf, n);
}

ssize_t SysWrite(int fd, const void *buf, size_t n) {
  if (const int e = Gate(Fn::Write, &n)) {
    errno = e;
    return -1;
  }
  return ::write(fd, buf, n);
}

#ifndef MERIX_PLAIN_IO
ssize_t SysPread(int fd, void *buf, size_t n, off_t off) {
  if (const int e = Gate(Fn::Read, &n)) {
    errno = e;
    return -1;
  }
  return ::pread(fd, buf, n, off);
}

ssize_t SysPwrite(int fd, const void *buf, size_t n, off_t off) {
  if (const int e = Gate(Fn::Write, &n)) {
    errno = e;
    return -1;
  }
  return ::pwrite(fd, buf, n, off);
}
#endif

off_t SysLseek(int fd, off_t off, int whence) {
  if (const int e = Gate(Fn::Seek)) {
    errno = e;
    return -1;
  }
  return ::lseek(fd, off, whence);
}

// For the calls that return 0 or -1.
template <typename Call>
int Sys(Fn fn, Call call) {
  if (const int e = Gate(fn)) {
    errno = e;
    return -1;
  }
  return call();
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

char *lstrcpy(char *dst, const char *src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  std::memmove(dst, src, std::strlen(src) + 1);
  return dst;
}

int lstrcmp(const char *a, const char *b) {
  const auto *p = reinterpret_cast<const unsigned char *>(a);
  const auto *q = reinterpret_cast<const unsigned char *>(b);
  while (*p != 0 && *p == *q) {
    ++p;
    ++q;
  }
  return static_cast<int>(*p) - static_cast<int>(*q);
}

namespace {
inline int FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}
}  // namespace

int lstrcmpi(const char *a, const char *b) {
  const auto *p = reinterpret_cast<const unsigned char *>(a);
  const auto *q = reinterpret_cast<const unsigned char *>(b);
  while (*p != 0 && FoldAscii(*p) == FoldAscii(*q)) {
    ++p;
    ++q;
  }
  return FoldAscii(*p) - FoldAscii(*q);
}

// ---------------------------------------------------------------------------
// Engine functions.

int OpenExisting(const char *name, Handle *out) {
  return OpenInto(Fn::Open, name, O_RDWR | O_CLOEXEC, out);
}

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
    const ssize_t r = SysPread(h, p + done, want, static_cast<off_t>(off + static_cast<int64_t>(done)));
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
    const ssize_t r = SysPwrite(h, p + done, want, static_cast<off_t>(off + static_cast<int64_t>(done)));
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
  return Sys(Fn::Truncate, [&] { return ::ftruncate(h, static_cast<off_t>(length)); }) == 0 ? 0 : errno;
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
int Unlock(Handle h) { return Flock(h, LOCK_UN); }

int Rename(const char *from, const char *to) {
  if (from == nullptr || to == nullptr) return EINVAL;
  return Sys(Fn::Rename, [&] { return ::rename(from, to); }) == 0 ? 0 : errno;
}

int Remove(const char *name) {
  if (name == nullptr) return EINVAL;
  return Sys(Fn::Remove, [&] { return ::unlink(name); }) == 0 ? 0 : errno;
}

int SyncDirectoryOf(const char *path) {
  if (path == nullptr) return EINVAL;
#ifdef PATH_MAX
  constexpr size_t kPathMax = PATH_MAX;
#else
  constexpr size_t kPathMax = 4096;
#endif
  char dir[kPathMax];
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    dir[0] = '.';
    dir[1] = '\0';
  } else {
    // Keep the slash itself when it is the first character ("/name").
    const size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= kPathMax) return ENAMETOOLONG;
    std::memcpy(dir, path, len);
    dir[len] = '\0';
  }
  const int fd = SysOpen(Fn::Open, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  int err = Sys(Fn::Sync, [&] { return ::fsync(fd); }) == 0 ? 0 : errno;
  if (Sys(Fn::Close, [&] { return ::close(fd); }) != 0 && err == 0) err = errno;
  return err;
}

// ---------------------------------------------------------------------------
// Test seams.

const char *FnName(Fn fn) {
  switch (fn) {
    case Fn::Open: return "open";
    case Fn::Create: return "create";
    case Fn::Read: return "read";
    case Fn::Write: return "write";
    case Fn::Seek: return "seek";
    case Fn::Truncate: return "truncate";
    case Fn::Sync: return "sync";
    case Fn::Stat: return "stat";
    case Fn::Close: return "close";
    case Fn::Lock: return "lock";
    case Fn::Rename: return "rename";
    case Fn::Remove: return "remove";
    case Fn::Count: break;
  }
  return "?";
}

void InjectFault(const Fault &fault) {
  g_fault_fn.store(-1, std::memory_order_release);
  g_fault_nth.store(fault.Nth == 0 ? 1 : fault.Nth, std::memory_order_relaxed);
  g_fault_seen.store(0, std::memory_order_relaxed);
  g_fault_kind.store(static_cast<int>(fault.Kind), std::memory_order_relaxed);
  g_fault_errno.store(fault.Errno, std::memory_order_relaxed);
  g_fault_sticky.store(fault.Sticky, std::memory_order_relaxed);
  g_fault_fired.store(false, std::memory_order_relaxed);
  const bool valid = static_cast<int>(fault.Function) >= 0 &&
                     static_cast<size_t>(fault.Function) < kFnCount;
  g_fault_fn.store(valid ? static_cast<int>(fault.Function) : -1, std::memory_order_release);
  UpdateSeams();
}

void ClearFault() {
  // FaultFired keeps its answer until the next InjectFault.
  g_fault_fn.store(-1, std::memory_order_release);
  UpdateSeams();
}

bool FaultFired() { return g_fault_fired.load(std::memory_order_acquire); }

uint64_t CallCount(Fn fn) {
  const auto i = static_cast<size_t>(fn);
  return i < kFnCount ? g_count[i].load(std::memory_order_relaxed) : 0;
}

uint64_t TotalCalls() { return g_total.load(std::memory_order_relaxed); }

void ResetCallCounts() {
  for (auto &c : g_count) c.store(0, std::memory_order_relaxed);
  g_total.store(0, std::memory_order_relaxed);
}

void SetCallHook(CallHook hook) {
  g_hook.store(hook, std::memory_order_release);
  UpdateSeams();
}

}  // namespace merix::platform
