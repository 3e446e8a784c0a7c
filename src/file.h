// An open file as the engine sees it (handle and the length it tracks, so
// no call asks the system for the length twice), and the undo log that makes
// each exported call all or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/platform.h"
#include "status.h"

namespace merix {

struct File {
  platform::Handle H = platform::kBadHandle;
  int64_t Length = 0;        // valid while H is open and locked by this call
  bool WriteFailed = false;  // a write of ours failed since the last proof
  uint64_t Writes = 0;       // successful writes through this object
  platform::FileId Id;       // as stat saw it when the call took its lock
  bool ReadOnly = false;     // opened for reading only: every write fails
  // The handle belongs to an outer open of the same object (the files held
  // open between calls): this level locks and unlocks it, never closes it.
  bool Borrowed = false;
  // Set for the length of one call on a held file: the overwrites of bytes
  // the file already has go into these pages (platform::WriteMapped, under
  // its guard) instead of one write each.
  const platform::Mapping *InPlace = nullptr;

  bool IsOpen() const { return H != platform::kBadHandle; }
  // Whether [off, off + n) is bytes the file has and InPlace's pages hold.
  bool InPlaceCovers(int64_t off, size_t n) const {
    const int64_t end = off + static_cast<int64_t>(n);
    return InPlace != nullptr && off >= 0 && end <= Length &&
           end <= static_cast<int64_t>(InPlace->Size);
  }
  // Lets go of the handle at the end of this level's use: a borrowed one is
  // unlocked (the outer open closes it), an own one closed. 0 or the errno
  // value.
  int LetGo() const { return Borrowed ? platform::Unlock(H) : platform::Close(H); }
  // Reads exactly n bytes; Damaged when the file ends first.
  Status ReadExact(int64_t off, void *buf, size_t n) const;
  // As ReadExact, from InPlace's pages when they hold the bytes.
  Status ReadInPlace(int64_t off, void *buf, size_t n) const;
  // Reads up to n bytes; *got says how many (short only at the end).
  Status ReadSome(int64_t off, void *buf, size_t n, size_t *got) const;
};

// Opens an existing file for reading and writing or, when writing it is
// refused (permission, a read-only file system), for reading only. 0 or the
// errno value of the first open; f->H and f->ReadOnly say what was opened.
int OpenExistingFile(const char *name, File *f);

// How OpenLocked opens a file.
struct OpenRequest {
  // Read-only: the file is opened for reading only and locked shared; it is
  // never created. Otherwise it is opened for reading and writing and
  // locked exclusively.
  bool ReadOnly = false;
  // A missing file is created (empty, exclusively); not with ReadOnly.
  bool Create = false;
  // Reading and writing, or reading only when writing is refused, as
  // OpenExistingFile opens (the library's own opens); f->ReadOnly says which.
  bool FallBackToReading = false;
  // Takes the lock in place of Lock (or LockShared): 0, or the errno value
  // the open then fails with.
  std::function<int(const File &)> TakeLock;
  // Runs once the lock is held, before the name is checked again: below 0
  // fails the open, above 0 says the file may have been replaced meanwhile.
  std::function<int()> UnderLock;
};

// The open-and-lock loop of every open: opens `name`, takes its lock and
// checks that the file locked still has a name (a purge may have renamed a
// new file over it while this open waited); if not, opens again. On success
// (0) `*f` holds the handle, locked, with Length, Id (from fstat after the
// lock) and ReadOnly set, and
// `*created` (when given) says whether this call created the file. Else an
// errno value (ENOENT: missing and not to be created) and nothing is held.
int OpenLocked(const char *name, const OpenRequest &req, File *f, bool *created = nullptr);

// Old bytes and old lengths, kept before a call overwrites or extends a
// file, written back in reverse order when the call fails.
class Undo {
 public:
  // Keeps what [off, off+n) holds now and the file's length before the
  // first change. `old` may give the current bytes (they were just read);
  // otherwise the part below the file's length is read here.
  Status Before(File &f, int64_t off, size_t n, const void *old);
  // Writes `n` bytes at `off` after keeping what they replace.
  Status Write(File &f, int64_t off, const void *buf, size_t n, const void *old);
  // Restores everything kept, newest first, and cuts the files back.
  // False when the device refused the restoration too.
  bool Rollback();
  bool Empty() const { return Pieces.empty() && Lengths.empty(); }
  void Clear() {
    Pieces.clear();
    Lengths.clear();
    Saved.clear();
  }

 private:
  struct Piece {
    File *F;
    int64_t Off;
    size_t At, Size;  // the old bytes: Saved[At, At + Size)
  };
  struct Length {
    File *F;
    int64_t Len;
    bool Extended;  // a write reached past Len: cut back on rollback
  };
  std::vector<Piece> Pieces;
  std::vector<Length> Lengths;
  std::vector<uint8_t> Saved;  // every piece's old bytes, one after another
};

// Streams bytes to a file from a given offset on, in writes of about
// `chunkBytes` (whole-file writers: the purge, the bulk append).
class Appender {
 public:
  Appender(platform::Handle h, int64_t at, size_t chunkBytes = size_t{1} << 20)
      : H(h), At(at), ChunkBytes(chunkBytes) {
    Buf.reserve(ChunkBytes);
  }
  Status Put(const uint8_t *p, size_t n) {
    Buf.insert(Buf.end(), p, p + n);
    return Buf.size() >= ChunkBytes ? Flush() : Status::Ok;
  }
  // Writes what is buffered; IoError when the write fails.
  Status Flush() {
    if (Buf.empty()) return Status::Ok;
    if (platform::WriteAt(H, At, Buf.data(), Buf.size()) != 0) return Status::IoError;
    At += static_cast<int64_t>(Buf.size());
    Buf.clear();
    return Status::Ok;
  }

 private:
  platform::Handle H;
  int64_t At;
  size_t ChunkBytes;
  std::vector<uint8_t> Buf;
};

}  // namespace merix
