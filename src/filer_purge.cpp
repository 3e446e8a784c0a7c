// The purge: the database file rewritten without its deleted records, and
// its index file rebuilt from the records kept, both replaced as a pair.
//
// The new files are exactly those of copying the live records one by one,
// in file order, into a new database named "TEMP.@@@" (with an index file
// of the same definitions), then storing the database's name in that
// header and renaming. They are produced in one pass: the old slots are
// read in large chunks, the new slots streamed out, the new index built in
// memory (IndexBuilder) and written once. The replacement itself follows
// the journal protocol of purge_journal.h, so a failure before the commit
// leaves the old pair untouched and a crash at any moment leaves, for the
// next open, the old pair or the new one.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "filer.h"
#include "index_builder.h"
#include "platform/platform.h"
#include "purge_journal.h"

namespace merix {

using namespace format;
namespace pf = platform;

namespace {

// The name the new header carries before the database's own name is
// written over it: what remains of it shows behind a short name.
constexpr char kTempDbName[] = "TEMP.@@@";
constexpr size_t kChunkBytes = 1 << 20;

// Whether `name` still names the open file `h`.
bool NamesOpenFile(const char *name, pf::Handle h) {
  pf::FileId byName, open;
  return pf::StatPath(name, &byName) == 0 && pf::Stat(h, &open) == 0 && byName.SameFileAs(open);
}

}  // namespace

int FILER::PurgeDatabase() {
  if (!Writable()) return 0;  // a file that may only be read is not replaced
  if (!HeaderFresh) ReadHeader();
  if (Header.NumberOfDeletedRecs() == 0) return 0;
  // An attached index file that could not be opened cannot be rebuilt.
  if (Index == 1 && !IndexObject.IsOpen()) return 0;

  const int32_t TempRec = CurrentRec;
  const int32_t TempOffset = CurrentOffset;
  const int TempDeletion = Deletion;
  uint8_t TempMark[kMarkBytes];
  std::memcpy(TempMark, DeletionMark, kMarkBytes);
  auto fail = [&] {
    CurrentRec = TempRec;
    CurrentOffset = TempOffset;
    Deletion = TempDeletion;
    std::memcpy(DeletionMark, TempMark, kMarkBytes);
    return 0;
  };

  try {
    // The definitions as the index file stores them, carried over the way
    // defining them on a new file would store them.
    uint8_t defs[kIndexHeaderBytes] = {};
    if (Index == 1) {
      uint8_t disk[kIndexHeaderBytes];
      if (IndexObject.IdxFile.ReadExact(0, disk, sizeof disk) != Status::Ok) return fail();
      IndexBuilder::CopyDefinitions(disk, defs);
    }

    // The new pair replaces the files that were read, so the names must
    // still name them. The database is the file set up, whatever name its
    // header stores; the new header stores that name again.
    if (!NamesOpenFile(SetupName, DbFile.H)) return fail();
    if (Index == 1 && !NamesOpenFile(IndexObject.IndexName, IndexObject.IdxFile.H)) return fail();
    purge::Plan targets;
    targets.Db = purge::AbsolutePath(SetupName);
    if (Index == 1) targets.Idx = purge::AbsolutePath(IndexObject.IndexName);
    if (targets.Db.empty() || (Index == 1 && targets.Idx.empty())) return fail();
    purge::Replacement rep(std::move(targets));
    if (rep.Prepare() != Status::Ok) return fail();

    // The copy: the live records in file order. The position moves as
    // reading each record in turn would move it: onto every slot that
    // begins inside the file, its mark read when the slot is whole.
    const int64_t slot = SlotBytes();
    const size_t recBytes = static_cast<size_t>(slot) - kMarkBytes;
    IndexBuilder builder(defs, recBytes);
    Appender out(rep.DbHandle(), kDBHeaderBytes);
    int64_t copied = 0;
    bool failed = false;
    const Status scanned = ScanSlots(kChunkBytes, false, [&](uint8_t *s) {
      if (Deletion != 0) return true;
      const int64_t newAt = kDBHeaderBytes + copied * slot;
      if (Index == 1 && builder.Add(static_cast<int32_t>(newAt), s + kMarkBytes) != Status::Ok) {
        failed = true;
        return false;
      }
      std::memcpy(s, kLiveMark, kMarkBytes);
      if (out.Put(s, static_cast<size_t>(slot)) != Status::Ok) {
        failed = true;
        return false;
      }
      ++copied;
      return true;
    });
    if (scanned != Status::Ok || failed) return fail();
    if (out.Flush() != Status::Ok) return fail();

    // The new header: a new file's, named "TEMP.@@@", then given the
    // database's name (the bytes behind the new NUL keep what they held).
    DBHeader h;
    h.Init(kTempDbName, Header.SizeOfRecord());
    h.SetFileName(Name);
    h.SetNumberOfRecs(static_cast<int32_t>(copied));
    if (pf::WriteAt(rep.DbHandle(), 0, h.Buffer, kDBHeaderBytes) != 0) return fail();
    if (Index == 1 && builder.Write(rep.IdxHandle()) != Status::Ok) return fail();
    if (rep.Flush() != Status::Ok) return fail();
    if (rep.Commit() != Status::Ok && rep.TakeBack()) return fail();

    // Committed: the new pair is the result, whatever follows.
    rep.Finish();
  } catch (...) {
    return fail();  // nothing was committed: the replacement took its files back
  }
  // The old files are closed only now: their lock was held throughout. The
  // in-memory headers and positions stay as they are until the next open.
  CloseDatabase();
  return 1;
}

}  // namespace merix
