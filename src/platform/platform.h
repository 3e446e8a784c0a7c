// Thin platform layer: the classic file and string functions the engine's
// algorithms are written against, plus the positioned, checked transfers the
// engine actually uses. Everything lives in merix::platform, never at global
// scope.
//
// Two test seams cost one predictable branch when unused:
//  * every system call is counted per function (benchmarks report them);
//  * a test can make the Nth call of a chosen function fail, with an error
//    or a short transfer, and can run a hook before every call (crash tests
//    kill a child process at a chosen call).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace merix::platform {

using Handle = int;
constexpr Handle kBadHandle = -1;

// ---------------------------------------------------------------------------
// Classic contracts. A handle of -1 makes every call on it fail with -1.
// _lread/_lwrite return the bytes moved (a short count is not an error) or
// -1. _llseek origins: 0 start, 1 current, 2 end.
Handle _lopen(const char *name, int mode);   // mode 0 read, 1 write, 2 both
Handle _lcreat(const char *name, int attr);  // new or truncated, read/write
int32_t _llseek(Handle h, int32_t offset, int origin);
int32_t _lread(Handle h, void *buf, uint32_t n);
int32_t _lwrite(Handle h, const void *buf, uint32_t n);
int _lclose(Handle h);
int32_t filelength(Handle h);  // -1 for a bad handle

char *lstrcpy(char *dst, const char *src);
// Byte order of unsigned characters.
int lstrcmp(const char *a, const char *b);
// As lstrcmp after folding the ASCII letters A-Z to a-z.
int lstrcmpi(const char *a, const char *b);

// ---------------------------------------------------------------------------
// What the engine uses. Results are 0 on success or an errno value.

struct FileId {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Length = 0;
  int64_t ModifiedNs = 0;  // mtime in nanoseconds
  int64_t ChangedNs = 0;   // ctime in nanoseconds
  uint64_t Links = 0;      // 0 once the file was removed or renamed over
  bool Regular = true;     // a regular file (not a device, pipe, socket or directory)
  bool Directory = false;
  bool Symlink = false;  // only from LinkStatPath: the name is a symbolic link
  bool Fifo = false;     // a named pipe

  // Whether both describe one file (whatever became of it in between).
  bool SameFileAs(const FileId &o) const { return Device == o.Device && Inode == o.Inode; }
};

// The error an open gives for a name that is not a regular file. Database
// and index files are always regular files: a device or a pipe is never
// read as one, and never renamed over by a purge or a rebuild.
constexpr int kNotRegularFile = ENODEV;
// strerror's text, and "not a regular file" for kNotRegularFile.
const char *ErrorText(int err);

// Opens an existing file for reading and writing; ENOENT when it is missing.
int OpenExisting(const char *name, Handle *out);
// Opens an existing file for reading only (a file this process may read but
// not write); ENOENT when it is missing.
int OpenForReading(const char *name, Handle *out);
// Whether an error of OpenExisting means that the file may not be written
// (permission, or a read-only file system), so it may still be read.
bool RefusesWriting(int err);
// Creates a new, empty file (O_CREAT|O_EXCL, mode 0666 less umask);
// EEXIST when the name exists.
int CreateExclusive(const char *name, Handle *out);
// Reads n bytes at off, continuing short reads; stops early only at the end
// of the file. *got receives the bytes read. 0 or errno.
int ReadAt(Handle h, int64_t off, void *buf, size_t n, size_t *got);
// Writes all n bytes at off, continuing short writes. 0 or errno (EIO when
// the device accepts no byte at all).
int WriteAt(Handle h, int64_t off, const void *buf, size_t n);
int Truncate(Handle h, int64_t length);
int Sync(Handle h);  // fsync
int Stat(Handle h, FileId *out);
int StatPath(const char *name, FileId *out);  // ENOENT when missing
// As StatPath, but a symbolic link is described itself, not followed.
int LinkStatPath(const char *name, FileId *out);
// Gives the file `to` (a new file this process created) what the owner set
// on the file named `from`: its owner and group first, then its mode
// (permission bits, setgid and sticky included), then its extended
// attributes (POSIX ACLs among them, where the system keeps ACLs as
// attributes). EPERM when the owner or group may not be given (a process
// that is not privileged gives its files its own user); an attribute the
// file system does not support is skipped, and a system-managed one
// ("security.", "trusted.") that this process may not set is left to the
// system. Where the system has no such notions (Windows: the new file
// takes the directory's inherited ACL) it does nothing and returns 0.
int KeepAttributes(const char *from, Handle to);
// The errno value of the last write, create, sync, truncation or rename of
// this thread that failed (0 before any; a look or open that finds no file
// is an answer, not counted): lets a caller that got only a status say
// "the disk is full". Windows keeps none (0).
int LastFailure();
int Close(Handle h);
int Lock(Handle h);  // exclusive advisory lock that belongs to the open file
// Shared form of the same lock: many readers hold it at once, and every
// exclusive lock waits for them (and they for it). Works on a handle opened
// for reading only.
int LockShared(Handle h);
// The same lock without waiting: EWOULDBLOCK when another open of the
// file (in this process or another) holds it.
int TryLock(Handle h);
int Unlock(Handle h);
int Rename(const char *from, const char *to);  // replaces `to` atomically
int Remove(const char *name);
int SyncDirectoryOf(const char *path);  // fsync of the directory holding path

// Change watches. A watch says, in one look that never waits, whether
// anything may have touched a set of files and directories since it was
// last settled: a write to a watched file or a cut of it, a change of its
// attributes or of its links, its move or its removal, an entry made,
// removed or renamed in a watched directory, or a move of the directory
// itself. It exists only where the system reports each such change, made
// by any process of this machine, before the call that made it returns
// (inotify on Linux, for local file systems whose every change passes
// through this kernel); elsewhere WatchCreate gives ENOSYS and the caller
// looks at the files themselves. A watch created before a fork says
// "changed" in the child (the two would share one queue).
int WatchCreate(Handle *out);
// Adds the file open on `file`; ENOTSUP on a file system whose changes may
// not all be seen here (a network or a stacked file system).
int WatchFile(Handle watch, Handle file);
// Adds the directory holding `path` (its entries, and its own move).
int WatchDirectoryOf(Handle watch, const char *path);
// 0 and *quiet true when nothing arrived since the watch was last settled.
int WatchQuiet(Handle watch, bool *quiet);
// Discards what arrived: 0 when nothing is left afterwards.
int WatchSettle(Handle watch);
int WatchClose(Handle watch);

// Shared mappings, for the small overwrites in place of one call (links
// and marks of the index file) without a system call each. They exist only
// where mapped pages and the pages reads and writes go through are one page
// cache and the file system's changes all pass through this kernel (Linux,
// the file systems of WatchFile); elsewhere MapShared gives ENOSYS or
// ENOTSUP and the caller writes as usual.
struct Mapping {
  uint8_t *Base = nullptr;
  size_t Size = 0;  // bytes mapped; those past the file's end are never touched
};
// Maps bytes [0, size) of the file open on `h` (for reading and writing),
// shared with every other open of the file.
int MapShared(Handle h, size_t size, Mapping *out);
void Unmap(Mapping *m);  // nothing when nothing is mapped
// A copy into a mapping can meet a page the system cannot give: the file
// was cut below it (by a program that takes no lock), the device failed to
// read it in, or a file system that allocates on every write is full. The
// system reports that to the thread as SIGBUS. Between GuardMappedWrites
// and UnguardMappedWrites, WriteMapped takes such a signal for its own copy
// as a failed write (EIO); any other SIGBUS goes on to what the application
// set for it, and after UnguardMappedWrites the application's own handling
// is in place again. For one call at a time (the calls are serialised);
// guards nest.
int GuardMappedWrites();
void UnguardMappedWrites();
// Copies n bytes to offset `off` of the mapping, all of them, or fails
// with EIO (what reached the pages is then unknown, as with a failed
// write). EINVAL outside a guard or outside the mapping.
int WriteMapped(const Mapping &m, int64_t off, const void *buf, size_t n);
// Copies n bytes from offset `off` of the mapping, as WriteMapped.
int ReadMapped(const Mapping &m, int64_t off, void *buf, size_t n);
// The calling process's id (names of temporary files). Not a system call of
// the seams: never counted or failed.
long ProcessId();

// ---------------------------------------------------------------------------
// Test seams.

enum class Fn : int {
  Open,    // OpenExisting, _lopen
  Create,  // CreateExclusive, _lcreat
  Read,    // ReadAt, _lread
  Write,   // WriteAt, _lwrite
  Seek,    // _llseek, and the seek of the plain-I/O build
  Truncate,
  Sync,
  Stat,  // Stat, StatPath, filelength
  Close,
  Lock,  // Lock, Unlock
  Rename,
  Remove,
  Watch,        // the change watches' looks
  Map,          // MapShared, GuardMappedWrites (their undoing is never failed)
  MappedWrite,  // WriteMapped: a copy, not a system call
  MappedRead,   // ReadMapped: a copy, not a system call
  Count         // number of functions, not a function
};
const char *FnName(Fn fn);

enum class FaultKind {
  Error,  // the call fails with Fault::Errno
  Short,  // a read or write moves fewer bytes (half, at least 1 less)
};

struct Fault {
  Fn Function = Fn::Write;
  uint64_t Nth = 1;  // 1-based, counted from the InjectFault call
  FaultKind Kind = FaultKind::Error;
  int Errno = 5;        // EIO
  bool Sticky = false;  // fail the Nth and every later call of Function
  // Count and fail calls of every function, not only of Function: with
  // Sticky, every call from the Nth on fails (the device is gone).
  bool AnyFunction = false;
};

// Arms one fault (replacing any armed before) and zeroes its call counter.
void InjectFault(const Fault &fault);
void ClearFault();
// True once the armed fault has fired.
bool FaultFired();

// System calls made through the layer, per function, since the last reset.
uint64_t CallCount(Fn fn);
uint64_t TotalCalls();
void ResetCallCounts();

// Called before every system call of the layer with the function and its
// running total count; null to remove.
using CallHook = void (*)(Fn fn, uint64_t total);
void SetCallHook(CallHook hook);

}  // namespace merix::platform
