/*
 * Opens files under a lock, reads exact byte ranges from them, and makes writes that can be taken
 * back. OpenLocked fills in the File, and its Length then decides which reads and writes may use
 * the mapped pages and how many old bytes Undo must save. Undo keeps pointers to the File objects
 * it is given, so each must stay at its address until Rollback or Clear.
 */
#include "file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace merix {

const char *StatusText(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::NotFound: return "not found";
    case Status::Damaged: return "damaged";
    case Status::IoError: return "I/O error";
    case Status::BadArgument: return "bad argument";
  }
  return "unknown";
}

Status File::ReadSome(int64_t off, void *buf, size_t n, size_t *got) const {
  *got = 0;
  if (!IsOpen() || off < 0) return Status::IoError;
  if (platform::ReadAt(H, off, buf, n, got) != 0) return Status::IoError;
  return Status::Ok;
}

Status File::ReadInPlace(int64_t off, void *buf, size_t n) const {
  if (!InPlaceCovers(off, n)) return ReadExact(off, buf, n);
  return platform::ReadMapped(*InPlace, off, buf, n) == 0 ? Status::Ok : Status::IoError;
}

Status File::ReadExact(int64_t off, void *buf, size_t n) const {
  size_t got = 0;
  Status s = ReadSome(off, buf, n, &got);
  if (s != Status::Ok) return s;
  return got == n ? Status::Ok : Status::Damaged;
}

int OpenExistingFile(const char *name, File *f) {
  f->ReadOnly = false;
  const int e = platform::OpenExisting(name, &f->H);
  if (e == 0 || !platform::RefusesWriting(e)) return e;
  if (platform::OpenForReading(name, &f->H) != 0) return e;
  f->ReadOnly = true;
  return 0;
}

int OpenLocked(const char *name, const OpenRequest &req, File *f, bool *created) {
  namespace pf = platform;
  *f = File{};
  if (created != nullptr) *created = false;
  // A name that keeps being replaced while this open waits gives up in the end.
  for (int attempt = 0; attempt < 16; ++attempt) {
    bool made = false;
    // Filled afresh on each attempt and copied to *f only on success, so a failed open leaves *f
    // empty.
    File g;
    int e = req.ReadOnly            ? pf::OpenForReading(name, &g.H)
            : req.FallBackToReading ? OpenExistingFile(name, &g)
                                    : pf::OpenExisting(name, &g.H);
    g.ReadOnly = g.ReadOnly || req.ReadOnly;
    if (e == ENOENT && req.Create && !req.ReadOnly) {
      e = pf::CreateExclusive(name, &g.H);
      if (e == EEXIST) continue;  // someone created it meanwhile: open theirs
      made = e == 0;
    }
    if (e != 0) return e;
    pf::FileId id;
    e = req.TakeLock ? req.TakeLock(g) : req.ReadOnly ? pf::LockShared(g.H) : pf::Lock(g.H);
    if (e == 0) e = pf::Stat(g.H, &id);
    if (e == 0 && !id.Regular) e = id.Directory ? EISDIR : pf::kNotRegularFile;
    if (e != 0) {
      pf::Close(g.H);
      return e;
    }
    // A file that has already lost its name skips UnderLock and goes straight to the next attempt.
    if (id.Links != 0 && req.UnderLock) {
      const int r = req.UnderLock();
      // A positive result means the name may have moved, so the link count is taken again for the
      // check below. A negative one leaves e at 0, which is reported as EIO.
      if (r < 0 || (r > 0 && (e = pf::Stat(g.H, &id)) != 0)) {
        pf::Close(g.H);
        return e != 0 ? e : EIO;
      }
    }
    if (id.Links == 0) {  // replaced or removed while we waited for the lock
      pf::Close(g.H);
      continue;
    }
    g.Length = id.Length;
    g.Id = id;
    *f = g;
    if (created != nullptr) *created = made;
    return 0;
  }
  return EAGAIN;
}

// One length is kept per file, from before its first change, while old bytes are kept for every
// overwrite. With Length 100, a write of 20 bytes at 90 sets Extended (110 > 100) and saves only
// the 10 bytes from 90 to 99.
Status Undo::Before(File &f, int64_t off, size_t n, const void *old) {
  Length *len = nullptr;
  for (Length &l : Lengths)
    if (l.F == &f) len = &l;
  if (len == nullptr) {
    Lengths.push_back({&f, f.Length, false});
    len = &Lengths.back();
  }
  if (off + static_cast<int64_t>(n) > len->Len) len->Extended = true;
  if (off >= f.Length) return Status::Ok;  // pure extension: the length covers it
  size_t inside = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), f.Length - off));
  const size_t at = Saved.size();
  Saved.resize(at + inside);
  if (old != nullptr) {
    std::memcpy(Saved.data() + at, old, inside);
  } else if (f.ReadExact(off, Saved.data() + at, inside) != Status::Ok) {
    // Drops the space just reserved, since no piece refers to it.
    Saved.resize(at);
    return Status::IoError;
  }
  Pieces.push_back({&f, off, at, inside});
  return Status::Ok;
}

Status Undo::Write(File &f, int64_t off, const void *buf, size_t n, const void *old) {
  if (f.ReadOnly) return Status::IoError;  // nothing is tried, so nothing is undone
  Status s = Before(f, off, n, old);
  if (s != Status::Ok) return s;
  if (!f.IsOpen()) return Status::IoError;
  // A covered range ends within Length, so this path never has to raise it.
  if (f.InPlaceCovers(off, n)) {
    if (platform::WriteMapped(*f.InPlace, off, buf, n) != 0) {
      f.WriteFailed = true;
      return Status::IoError;
    }
    ++f.Writes;
    return Status::Ok;
  }
  if (platform::WriteAt(f.H, off, buf, n) != 0) {
    f.WriteFailed = true;
    // What reached the disk is unknown: the length is whatever it is now.
    platform::FileId id;
    if (platform::Stat(f.H, &id) == 0) f.Length = std::max(f.Length, id.Length);
    return Status::IoError;
  }
  f.Length = std::max<int64_t>(f.Length, off + static_cast<int64_t>(n));
  ++f.Writes;
  return Status::Ok;
}

bool Undo::Rollback() {
  bool ok = true;
  // Newest first matters when writes overlap: a byte changed from A to B to C has A and B saved,
  // and writing B, then A, ends on the original.
  for (auto it = Pieces.rbegin(); it != Pieces.rend(); ++it) {
    File &f = *it->F;
    if (!f.IsOpen() || platform::WriteAt(f.H, it->Off, Saved.data() + it->At, it->Size) != 0) {
      ok = false;
      f.WriteFailed = true;
    }
  }
  // Cutting comes after the pieces, because a piece may lie in bytes this undo itself appended;
  // writing it after the cut would lengthen the file again.
  for (auto it = Lengths.rbegin(); it != Lengths.rend(); ++it) {
    File &f = *it->F;
    if (f.IsOpen() && (it->Extended || f.Length != it->Len)) {
      if (platform::Truncate(f.H, it->Len) == 0) {
        f.Length = it->Len;
      } else {
        ok = false;
      }
    }
    f.WriteFailed = true;  // times changed under any proof kept of this file
  }
  // The log is emptied even when a restoration failed, so a second Rollback does nothing.
  Clear();
  return ok;
}

}  // namespace merix
