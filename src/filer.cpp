#include "filer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "append_in_place.h"
#include "platform/platform.h"
#include "purge_journal.h"

namespace merix {

using namespace format;
namespace pf = platform;

namespace {

unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Does the field of `image` (recBytes long) at `off` equal the value, by
// the rule of type code `type`? A field that does not lie inside the image
// never matches.
// The comparison of the sequential search, decided once per search: a
// fixed-width field compared by its bit pattern, or a string compared
// ignoring ASCII case. Never reads outside the image.
class FieldMatcher {
 public:
  FieldMatcher(const uint8_t *value, int type, int32_t off, size_t recBytes)
      : Value(value), RecBytes(recBytes) {
    switch (type) {
      case kInt16:
      case kInt16Alt: Width = 2; break;
      case kChar: Width = 1; break;
      case kFloat:
      case kUInt32:
      case kInt32: Width = 4; break;
      case kString: Width = 1, IsString = true; break;  // at least the NUL
      default: return;                                  // 5, 8 and unknown codes never match
    }
    if (off < 0 || static_cast<uint64_t>(off) + Width > recBytes) return;
    Off = static_cast<size_t>(off);
    Possible = true;
    if (!IsString) std::memcpy(&Bits, value, Width);
  }

  bool operator()(const uint8_t *image) const {
    if (!Possible) return false;
    const uint8_t *field = image + Off;
    if (!IsString) {
      uint32_t v = 0;
      switch (Width) {
        case 1: v = field[0]; break;
        case 2: std::memcpy(&v, field, 2); break;
        default: std::memcpy(&v, field, 4); break;
      }
      return v == Bits;
    }
    // Equality ignoring ASCII case, over the whole string; the field must
    // end inside the image.
    const size_t room = RecBytes - Off;
    for (size_t k = 0; k < room; ++k) {
      if (FoldAscii(field[k]) != FoldAscii(Value[k])) return false;
      if (field[k] == 0) return true;
    }
    return false;
  }

 private:
  const uint8_t *Value;
  size_t RecBytes;
  size_t Width = 0;
  size_t Off = 0;
  uint32_t Bits = 0;
  bool IsString = false;
  bool Possible = false;
};

// Whether LinkStatPath describes a symbolic link itself (elsewhere it
// follows it, and the purge journal's place is found the long way).
#ifdef _WIN32
constexpr bool kLinkStatSeesLinks = false;
#else
constexpr bool kLinkStatSeesLinks = true;
#endif

}  // namespace

FILER::FILER(const char *DBName, int32_t SizeOfStruct, const char *IName) {
  Header.Init(DBName, SizeOfStruct);
  std::memcpy(SetupName, DBName, strnlen(DBName, kMaxNameChars));
  CurrentRec = 0;
  if (IName != nullptr) {
    size_t m = strnlen(IName, kMaxNameChars);
    std::memcpy(IndexObject.IndexName, IName, m);
    IndexObject.IndexName[m] = '\0';
    IndexObject.AppendJournal = AppendJournalPath(SetupName);
    Index = 1;
  } else {
    Index = 0;
  }
  Slot.resize(kMarkBytes + kMaxRecordBytes);
  RefreshName();
}

void FILER::RefreshName() {
  std::memcpy(Name, Header.Buffer + kDBFileNameOffset, kDBFileNameBytes);
  Name[kDBFileNameBytes] = '\0';
}

void FILER::SetOpenFile(File f) {
  DbFile = f;
  Database = f.H;
}

// ---------------------------------------------------------------------------
// Header and positions

void FILER::ReadHeader() {
  DBHeader h;
  if (DbFile.ReadExact(0, h.Buffer, kDBHeaderBytes) == Status::Ok) {
    Header = h;
    RefreshName();
    HeaderFresh = true;
  }
}

void FILER::UpdateHeader() {
  Undo scratch;
  if (WriteDbHeader(scratch, nullptr) == Status::Ok) scratch.Clear();
}

Status FILER::WriteDbHeader(Undo &undo, const uint8_t *old) {
  Status s = undo.Write(DbFile, 0, Header.Buffer, kDBHeaderBytes, old);
  if (s == Status::Ok) HeaderFresh = true;
  return s;
}

int FILER::SetDBName(const char *DBName) {
  ReadHeader();
  if (!HeaderFresh || DBName == nullptr) return 0;
  const DBHeader old = Header;
  Header.SetFileName(DBName);  // the bytes after the new NUL keep what they held
  RefreshName();
  Undo undo;
  if (WriteDbHeader(undo, old.Buffer) != Status::Ok) {
    undo.Rollback();
    Header = old;
    RefreshName();
    return 0;
  }
  return 1;
}

void FILER::CalculateRecord() {
  // CurrentOffset holds the file position; an offset inside a slot gives
  // that slot's number (the quotient truncates toward zero).
  const int64_t rec =
      (static_cast<int64_t>(CurrentOffset) - static_cast<int64_t>(kDBHeaderBytes)) / SlotBytes() +
      1;
  CurrentRec = static_cast<int32_t>(std::clamp<int64_t>(rec, INT32_MIN, INT32_MAX));
}

int FILER::CalculatePosition(int32_t RecordNumber) {
  // Computed in 64 bits: a huge record number never wraps onto a real slot.
  const int64_t at =
      (static_cast<int64_t>(RecordNumber) - 1) * SlotBytes() + static_cast<int64_t>(kDBHeaderBytes);
  if (!DbFile.IsOpen() || at < static_cast<int64_t>(kDBHeaderBytes) || at >= DbFile.Length)
    return 0;
  CurrentOffset = static_cast<int32_t>(at);
  CurrentRec = RecordNumber;
  return 1;
}

// ---------------------------------------------------------------------------
// Opening and closing

bool FILER::AnswersTo(const char *name) const {
  return pf::lstrcmp(name, SetupName) == 0 || pf::lstrcmp(name, Name) == 0;
}

// Every open adds a level to both files' stacks, whatever fails, so the
// close that follows closes exactly this level in both and never the
// files an outer OPENDATABASE holds.
int FILER::OpenDatabase(bool forCall) {
  // The only allocations of an open come first, before anything changes:
  // out of memory here leaves the object as it was.
  Stack.reserve(static_cast<size_t>(Depth) + 1);
  IndexObject.ReserveLevels(static_cast<size_t>(Depth) + 1);
  // Files an outer open holds, between calls, serve this level while the
  // name still names them.
  const bool borrow = forCall && Depth > 0 && DbFile.IsOpen() && !Locked;
  const File outer = DbFile;
  if (Depth > 0) Stack.push_back(DbFile);
  ++Depth;
  SetOpenFile(File{});
  Locked = HeaderFresh = false;
  QuietCall = false;
  if (!borrow) Settled = false;
  int opened = borrow ? BorrowDbFile(outer) : -1;
  if (opened < 0) {
    opened = OpenDbFile();
    if (opened == 1 && borrow) {
      // The held handle no longer names the database file: the outer open
      // keeps this one from now on, and this level only unlocks it.
      File &held = Stack.back();
      pf::Close(held.H);
      held = DbFile;
      held.Borrowed = false;
      DbFile.Borrowed = true;
    }
  }
  if (opened == 0) {
    if (Index == 1) IndexObject.OpenNothing();
    return 0;
  }
  if (Index == 1) {
    IndexObject.OpenIndex(&DbFile.Id, forCall, QuietCall);
    if (IndexObject.PartnerClash) {
      // Both names lead to one file: nothing is used, nothing written (the
      // check before the header was written makes this a race only).
      DbFile.LetGo();  // an outer open's handle is only unlocked
      SetOpenFile(File{});
      Locked = HeaderFresh = false;
      return 0;
    }
  }
  return 1;
}

// The database file of this level: opened (created when missing), locked,
// any interrupted purge finished, its header read. 0 with nothing held.
int FILER::OpenDbFile() {
  File f;
  bool created = false;
  OpenRequest req;
  req.Create = true;
  req.FallBackToReading = true;
  // A purge that was interrupted is finished or undone before the file is
  // used; the file held may be the one it replaced.
  req.UnderLock = [this] {
    try {
      return purge::Recover(SetupName);
    } catch (const std::bad_alloc &) {
      return -1;  // not looked at: the open fails
    }
  };
  if (OpenLocked(SetupName, req, &f, &created) != 0) return 0;
  const pf::FileId id = f.Id;

  if (Index == 1 && f.Length == 0) {
    // One file cannot be both members of the pair. The index file's open
    // finds that out before it waits for a lock; a file about to receive
    // its first header is looked at here, before anything is written.
    pf::FileId other;
    if (pf::StatPath(IndexObject.IndexName, &other) == 0 && other.SameFileAs(id)) {
      pf::Close(f.H);
      if (created) pf::Remove(SetupName);
      return 0;
    }
  }

  if (f.Length == 0) {
    // A new (or empty) file: the header held in memory, with no records.
    DBHeader h = Header;
    h.SetNumberOfRecs(0);
    h.SetNumberOfDeletedRecs(0);
    if (f.ReadOnly || pf::WriteAt(f.H, 0, h.Buffer, kDBHeaderBytes) != 0) {
      if (created)
        pf::Remove(SetupName);
      else if (!f.ReadOnly)
        pf::Truncate(f.H, 0);
      pf::Close(f.H);
      return 0;
    }
    f.Length = kDBHeaderBytes;
    Header = h;
    SetOpenFile(f);
    CurrentOffset = static_cast<int32_t>(kDBHeaderBytes);
    CalculateRecord();
  } else {
    DBHeader h;
    if (f.Length < static_cast<int64_t>(kDBHeaderBytes) ||
        f.ReadExact(0, h.Buffer, kDBHeaderBytes) != Status::Ok ||
        h.SizeOfRecord() < kMinRecordBytes || h.SizeOfRecord() > kMaxRecordBytes) {
      // Too short to hold a header, or a record size no slot can have:
      // opening it would mean writing over what it holds.
      pf::Close(f.H);
      return 0;
    }
    Header = h;
    RefreshName();
    SetOpenFile(f);
  }
  Locked = HeaderFresh = true;
  return 1;
}

// The database file an outer open holds, for this level: locked, checked to
// be still the file the name names (a purge renames a new file over it),
// any interrupted purge finished, its header read. 1 when it serves, 0 when
// the open fails (nothing held), -1 when the name must be opened afresh.
int FILER::BorrowDbFile(const File &outer) {
  File f;
  f.H = outer.H;
  f.ReadOnly = outer.ReadOnly;
  f.Borrowed = true;
  if (pf::Lock(f.H) != 0) return 0;
  // Nothing touched the files, their directories or the journal's name
  // since the last call settled the watch: its record is what every look
  // below would find.
  bool quiet = false;
  if (Settled && pf::WatchQuiet(Watch, &quiet) == 0 && quiet) {
    f.Length = SettledLength;
    f.Id = SettledId;
    Header = SettledHeader;
    RefreshName();
    SetOpenFile(f);
    Locked = HeaderFresh = QuietCall = true;
    return 1;
  }
  Settled = false;
  auto fresh = [&] {
    pf::Unlock(f.H);
    return -1;
  };
  // The name, looked at without following a link, still names the held
  // file (the handle keeps its inode from being reused, so the same device
  // and inode prove it, and what the look gives is the held file's own
  // length and times): no further look at the handle or the name is needed,
  // and the purge journal is beside the name. Renamed over or away: the
  // name is opened afresh. A name that cannot be looked at fails the open.
  pf::FileId id, named;
  int e = pf::LinkStatPath(SetupName, &named);
  const bool link = e == 0 && named.Symlink;
  if (link) e = pf::StatPath(SetupName, &named);
  if (e != 0 && e != ENOENT) {
    pf::Unlock(f.H);
    return 0;
  }
  if (e != 0 || !named.SameFileAs(outer.Id)) return fresh();
  id = named;
  int r = -1;
  try {
    r = link || !kLinkStatSeesLinks ? purge::Recover(SetupName) : purge::RecoverNotLink(SetupName);
  } catch (const std::bad_alloc &) {
    r = -1;
  }
  if (r < 0) {
    pf::Unlock(f.H);
    return 0;
  }
  if (r > 0 && (pf::Stat(f.H, &id) != 0 || id.Links == 0 || pf::StatPath(SetupName, &named) != 0 ||
                !named.SameFileAs(id)))
    return fresh();
  // An empty or cut file is opened the long way, which knows what to do.
  if (id.Length < static_cast<int64_t>(kDBHeaderBytes)) return fresh();
  f.Length = id.Length;
  f.Id = id;
  DBHeader h;
  if (f.ReadExact(0, h.Buffer, kDBHeaderBytes) != Status::Ok ||
      h.SizeOfRecord() < kMinRecordBytes || h.SizeOfRecord() > kMaxRecordBytes) {
    pf::Unlock(f.H);
    return 0;
  }
  Header = h;
  RefreshName();
  SetOpenFile(f);
  Locked = HeaderFresh = true;
  return 1;
}

int FILER::CloseDatabase() {
  if (Depth == 0) return 0;
  int result = 1;
  if (DbFile.IsOpen()) {
    if (DbFile.Borrowed) {
      if (Locked) SettleHeld();
      if (Locked && pf::Unlock(DbFile.H) != 0) result = 0;
    } else if (pf::Close(DbFile.H) != 0) {
      result = 0;
    }
  } else {
    result = 0;
  }
  // The index file's level is closed whatever became of the database
  // file's, so no handle (and no lock) stays behind out of reach.
  if (Index == 1 && IndexObject.CloseIndex() == 0 && IndexObject.CloseWriteFailed) result = 0;
  Locked = HeaderFresh = QuietCall = false;
  --Depth;
  if (Depth > 0 && !Stack.empty()) {
    SetOpenFile(Stack.back());
    Stack.pop_back();
  } else {
    SetOpenFile(File{});
  }
  if (Depth == 0) DropWatch();
  return result;
}

// At the end of a call on held files, under both locks, after its last
// write: drains the watch (everything in it is this call's own doing or
// came before this call looked at the files) and records the state a quiet
// call takes. Only when memory holds exactly what the files hold.
void FILER::SettleHeld() {
  if (!HeaderFresh || DbFile.WriteFailed || (Index == 1 && !IndexObject.CanSettle())) {
    Settled = false;
    return;
  }
  // A quiet call that wrote nothing leaves the record as it was.
  const bool wrote = DbFile.Writes != 0 || (Index == 1 && IndexObject.IdxFile.Writes != 0);
  if (QuietCall && Settled && !wrote) return;
  Settled = false;
  // A watch made (or found impossible) for other files, or for none yet.
  const bool forThese = (Watch != pf::kBadHandle || WatchRefused) &&
                        WatchedDb.SameFileAs(DbFile.Id) &&
                        (Index != 1 || WatchedIdx.SameFileAs(IndexObject.IdxFile.Id));
  if (!forThese) {
    // Not settled yet: what changed in this call before the watch was
    // made is for the next call to find out, the long way.
    DropWatch();
    MakeWatch();
    return;
  }
  if (Watch == pf::kBadHandle || pf::WatchSettle(Watch) != 0) return;
  if (Index == 1 && !IndexObject.SettleHeld()) return;
  SettledLength = DbFile.Length;
  SettledId = DbFile.Id;
  SettledHeader = Header;
  Settled = true;
}

// A watch on both held files, their directories and, for a name that is a
// symbolic link, the directory of the file it leads to (where a purge
// renames). Where none can be made, none is tried again for these files.
bool FILER::MakeWatch() {
  WatchedDb = DbFile.Id;
  WatchedIdx = Index == 1 ? IndexObject.IdxFile.Id : pf::FileId{};
  WatchRefused = true;
  pf::Handle w = pf::kBadHandle;
  if (pf::WatchCreate(&w) != 0) return false;
  auto names = [&](const char *name, pf::Handle h) {
    if (pf::WatchFile(w, h) != 0 || pf::WatchDirectoryOf(w, name) != 0) return false;
    pf::FileId id;
    if (pf::LinkStatPath(name, &id) != 0) return false;
    return !id.Symlink || pf::WatchDirectoryOf(w, purge::ResolveLink(name).c_str()) == 0;
  };
  if (!names(SetupName, DbFile.H) ||
      (Index == 1 && !names(IndexObject.IndexName, IndexObject.IdxFile.H))) {
    pf::WatchClose(w);
    return false;
  }
  Watch = w;
  WatchRefused = false;
  return true;
}

void FILER::DropWatch() {
  if (Watch != pf::kBadHandle) pf::WatchClose(Watch);
  Watch = pf::kBadHandle;
  WatchRefused = Settled = false;
}

void FILER::AbandonCall(int depth) {
  Settled = false;
  IndexObject.DropCache();
  while (Depth > depth && Depth > 0) CloseDatabase();
}

void FILER::LockHeldFiles() {
  Settled = false;
  if (DbFile.IsOpen() && !Locked) {
    pf::FileId id;
    if (pf::Lock(DbFile.H) == 0) {
      if (pf::Stat(DbFile.H, &id) != 0) {
        pf::Unlock(DbFile.H);  // not recorded as held: it must not stay
      } else {
        if (id.Links == 0) {
          // A purge replaced the file: the name names the database now.
          File f;
          pf::FileId nid;
          if (OpenExistingFile(SetupName, &f) == 0) {
            if (pf::Lock(f.H) == 0 && pf::Stat(f.H, &nid) == 0) {
              DbFile.LetGo();  // an outer open's handle is only unlocked
              f.Length = nid.Length;
              f.Id = nid;
              SetOpenFile(f);
              id = nid;
            } else {
              pf::Close(f.H);
            }
          }
        }
        DbFile.Length = id.Length;
        DbFile.Id = id;
        Locked = true;
      }
    }
  }
  if (Index == 1) IndexObject.LockForCall(DbFile.IsOpen() ? &DbFile.Id : nullptr);
}

void FILER::UnlockHeldFiles() {
  if (DbFile.IsOpen() && Locked) pf::Unlock(DbFile.H);
  Locked = HeaderFresh = false;
  if (Index == 1) IndexObject.UnlockAfterCall();
}

// ---------------------------------------------------------------------------
// All or nothing

void FILER::Save(Snapshot *s) const {
  s->Header = Header;
  s->CurrentRec = CurrentRec;
  s->CurrentOffset = CurrentOffset;
  s->Deletion = Deletion;
  std::memcpy(s->DeletionMark, DeletionMark, kMarkBytes);
  IndexObject.Save(&s->Ix);
}

void FILER::Fail(const Snapshot &s, Undo &undo) {
  undo.Rollback();
  Header = s.Header;
  RefreshName();
  CurrentRec = s.CurrentRec;
  CurrentOffset = s.CurrentOffset;
  Deletion = s.Deletion;
  std::memcpy(DeletionMark, s.DeletionMark, kMarkBytes);
  IndexObject.Restore(s.Ix);
}

// ---------------------------------------------------------------------------
// Records

int FILER::ReadCurrentRecord(void *buffer) {
  if (buffer == nullptr || Header.NumberOfRecs() < 1) return 0;
  const size_t n = static_cast<size_t>(SlotBytes());
  if (DbFile.ReadExact(CurrentOffset, Slot.data(), n) != Status::Ok) return 0;
  std::memcpy(DeletionMark, Slot.data(), kMarkBytes);
  Deletion = Slot[0] == kDeletedByte ? 1 : 0;
  std::memcpy(buffer, Slot.data() + kMarkBytes, n - kMarkBytes);
  return 1;
}

int FILER::GetCurrentRecord(void *buffer) {
  if (Header.NumberOfRecs() < 1) return 0;
  if (CalculatePosition(CurrentRec) == 0) return 0;
  return ReadCurrentRecord(buffer);
}

int FILER::ReadAt(int32_t rec, void *buffer) {
  if (CalculatePosition(rec) == 0) return 0;
  return ReadCurrentRecord(buffer);
}

int FILER::GetSelectRecord(int32_t rec, void *buffer) { return ReadAt(rec, buffer); }
int FILER::GetFirstRecord(void *buffer) { return ReadAt(1, buffer); }
int FILER::GetLastRecord(void *buffer) { return ReadAt(Header.NumberOfRecs(), buffer); }
int FILER::GetNextRecord(void *buffer) {
  return ReadAt(CurrentRec < Header.NumberOfRecs() ? CurrentRec + 1 : 1, buffer);
}
int FILER::GetPreviousRecord(void *buffer) {
  return ReadAt(CurrentRec > 1 ? CurrentRec - 1 : Header.NumberOfRecs(), buffer);
}

bool FILER::Writable() const {
  // A record is never stored without its nodes, nor deleted with them kept.
  return DbFile.IsOpen() && !DbFile.ReadOnly &&
         (Index == 0 || (IndexObject.IsOpen() && !IndexObject.IdxFile.ReadOnly));
}

Status FILER::Append(const void *Data, Undo &undo, DBHeader *headerBefore) {
  if (!Writable()) return Status::IoError;
  if (!HeaderFresh) ReadHeader();
  const int64_t slot = SlotBytes();
  // The slot goes where the last whole slot ends: trailing bytes of an
  // interrupted append are not a record.
  const int64_t at =
      kDBHeaderBytes + (DbFile.Length - static_cast<int64_t>(kDBHeaderBytes)) / slot * slot;
  if (at + slot > INT32_MAX) return Status::IoError;  // offsets are 32-bit
  std::memcpy(Slot.data(), kLiveMark, kMarkBytes);
  std::memcpy(Slot.data() + kMarkBytes, Data, static_cast<size_t>(slot) - kMarkBytes);
  if (undo.Write(DbFile, at, Slot.data(), static_cast<size_t>(slot), nullptr) != Status::Ok)
    return Status::IoError;
  std::memcpy(DeletionMark, kLiveMark, kMarkBytes);
  CurrentOffset = static_cast<int32_t>(at);
  CalculateRecord();

  const DBHeader old = Header;
  // A whole slot left beyond the count by an interrupted append becomes a
  // record: the count always covers the slot just written.
  const int64_t count =
      std::max<int64_t>(static_cast<int64_t>(Header.NumberOfRecs()) + 1, CurrentRec);
  Header.SetNumberOfRecs(static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)));
  if (Index == 1) {
    Status s = IndexObject.AddIndexEntry(CurrentOffset, static_cast<const uint8_t *>(Data),
                                         static_cast<size_t>(slot) - kMarkBytes, undo);
    if (s == Status::IoError) return s;  // a list that is damaged keeps the record
  }
  if (headerBefore != nullptr) {
    *headerBefore = old;
    return Status::Ok;
  }
  return WriteDbHeader(undo, old.Buffer);
}

int FILER::AddRecord(const void *Data) {
  if (Data == nullptr) return 0;
  Snapshot snap;
  Save(&snap);
  Undo undo;
  INDEX::InPlaceCall inPlace(IndexObject);
  Status s = Status::IoError;
  try {
    s = Append(Data, undo);
  } catch (const std::bad_alloc &) {
    s = Status::IoError;  // out of memory: taken back like any failure
  }
  if (s != Status::Ok) {
    Fail(snap, undo);
    return 0;
  }
  return 1;
}

Status FILER::DeleteCurrent(Undo &undo, const DBHeader *headerBefore) {
  if (!Writable()) return Status::IoError;
  if (CalculatePosition(CurrentRec) == 0) return Status::NotFound;
  if (headerBefore == nullptr && !HeaderFresh) ReadHeader();
  const size_t n = static_cast<size_t>(SlotBytes());
  // The slot is read first: its mark is what an undo writes back, and its
  // image gives the keys of the record's nodes.
  if (DbFile.ReadExact(CurrentOffset, Slot.data(), n) != Status::Ok) return Status::IoError;
  // The record's mark is written last: when the device fails after the
  // nodes or the count were written and cannot take them back, the record
  // is still live (what is left wrong is a node mark, which a rebuild of
  // the index mends, or a deletion count one too high, which only makes
  // the next purge run).
  if (Index == 1) {
    Status s =
        IndexObject.DeleteIndexEntry(CurrentOffset, Slot.data() + kMarkBytes, n - kMarkBytes, undo);
    if (s == Status::IoError) return s;  // no node (or a damaged list) is not a failure
  }
  const DBHeader old = headerBefore != nullptr ? *headerBefore : Header;
  const int32_t deleted = Header.NumberOfDeletedRecs();
  Header.SetNumberOfDeletedRecs(deleted == INT32_MAX ? deleted : deleted + 1);
  if (Status s = WriteDbHeader(undo, old.Buffer); s != Status::Ok) return s;
  if (undo.Write(DbFile, CurrentOffset, kDeletedMark, kMarkBytes, Slot.data()) != Status::Ok)
    return Status::IoError;
  std::memcpy(DeletionMark, kDeletedMark, kMarkBytes);
  if (Index == 1) Deletion = 1;  // the slot now reads back with the deleted mark
  return Status::Ok;
}

int FILER::DeleteCurrentRecord() {
  Snapshot snap;
  Save(&snap);
  Undo undo;
  Status s = Status::IoError;
  try {
    s = DeleteCurrent(undo);
  } catch (const std::bad_alloc &) {
    s = Status::IoError;
  }
  if (s != Status::Ok) {
    Fail(snap, undo);
    return 0;
  }
  return 1;
}

int FILER::UpdateRecord(const void *buffer) {
  if (buffer == nullptr) return 0;
  Snapshot snap;
  Save(&snap);
  if (CalculatePosition(CurrentRec) == 0) return 0;  // no current record to replace
  Undo undo;
  // One undo for both halves. The new record is appended first and the old
  // one marked deleted last, so a device that fails and cannot take the
  // writes back leaves the old record live, never neither of the two. The
  // header takes both counts in one write, before the old record's mark.
  const int32_t oldRec = CurrentRec;
  int32_t newRec = 0, newOffset = 0;
  INDEX::InPlaceCall inPlace(IndexObject);
  Status s = Status::IoError;
  try {
    DBHeader before;
    s = Append(buffer, undo, &before);
    if (s == Status::Ok) {
      newRec = CurrentRec;
      newOffset = CurrentOffset;
      CurrentRec = oldRec;
      s = DeleteCurrent(undo, &before);
    }
  } catch (const std::bad_alloc &) {
    s = Status::IoError;
  }
  if (s != Status::Ok) {
    Fail(snap, undo);
    return 0;
  }
  CurrentRec = newRec;
  CurrentOffset = newOffset;
  std::memcpy(DeletionMark, kLiveMark, kMarkBytes);
  return 1;
}

Status FILER::ScanSlots(size_t chunkBytes, bool passOverUnreadable,
                        const std::function<bool(uint8_t *slot)> &slot,
                        const std::function<void()> &chunkDone) {
  const int64_t count = Header.NumberOfRecs();
  const int64_t bytes = SlotBytes();
  // Sized to the file, and kept between calls up to kKeptScanBytes: the
  // sequential search runs often and reads little.
  const int64_t perChunk =
      std::clamp<int64_t>(static_cast<int64_t>(chunkBytes) / bytes, 1, std::max<int64_t>(count, 1));
  const size_t need = static_cast<size_t>(perChunk * bytes);
  std::vector<uint8_t> local;
  uint8_t *chunk;
  if (need <= kKeptScanBytes) {
    if (ScanBuffer.size() < need) ScanBuffer.resize(need);
    chunk = ScanBuffer.data();
  } else {
    local.resize(need);
    chunk = local.data();
  }
  for (int64_t i = 1; i <= count;) {
    const int64_t at = kDBHeaderBytes + (i - 1) * bytes;
    if (at >= DbFile.Length) break;  // no later record can be positioned
    const int64_t want = std::min<int64_t>(perChunk, count - i + 1);
    size_t got = 0;
    if (DbFile.ReadSome(at, chunk, static_cast<size_t>(want * bytes), &got) != Status::Ok) {
      if (!passOverUnreadable) return Status::IoError;
      // Positioned but unreadable: the record is passed over.
      CurrentRec = static_cast<int32_t>(i);
      CurrentOffset = static_cast<int32_t>(at);
      ++i;
      continue;
    }
    const int64_t whole = static_cast<int64_t>(got) / bytes;
    bool stopped = false;
    for (int64_t k = 0; k < want && !stopped; ++k, ++i) {
      const int64_t o = at + k * bytes;
      if (o >= DbFile.Length) {
        i = count + 1;
        break;
      }
      CurrentRec = static_cast<int32_t>(i);
      CurrentOffset = static_cast<int32_t>(o);
      if (k >= whole) continue;  // a slot cut short by the end of the file
      uint8_t *s = chunk + k * bytes;
      std::memcpy(DeletionMark, s, kMarkBytes);
      Deletion = s[0] == kDeletedByte ? 1 : 0;
      stopped = !slot(s);
    }
    if (chunkDone) chunkDone();
    if (stopped) break;
  }
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// Sequential search

int FILER::FindRecord(void *outbuff, const void *searchbuff, int Type, int32_t Offset) {
  if (outbuff == nullptr || searchbuff == nullptr) return 0;
  if (OpenDatabase(true) == 0) {
    CloseDatabase();  // keeps the handle stack balanced; nothing is written
    return 0;
  }
  const int32_t TempRec = CurrentRec;
  const size_t rec = static_cast<size_t>(SlotBytes()) - kMarkBytes;
  const uint8_t *value = static_cast<const uint8_t *>(searchbuff);

  // Slots are read many at a time; the outcome is that of reading each
  // record in turn into outbuff.
  const FieldMatcher matches(value, Type, Offset, rec);
  bool haveLast = false;
  std::vector<uint8_t> last;  // image of the last record read
  const uint8_t *lastInChunk = nullptr;
  int found = 0;
  ScanSlots(
      kKeptScanBytes, true,
      [&](uint8_t *s) {
        const uint8_t *image = s + kMarkBytes;
        if (Deletion == 0 && matches(image)) {
          std::memcpy(outbuff, image, rec);
          found = 1;
          return false;
        }
        lastInChunk = image;
        return true;
      },
      [&] {
        if (found == 0 && lastInChunk != nullptr) {
          last.assign(lastInChunk, lastInChunk + rec);
          haveLast = true;
        }
        lastInChunk = nullptr;
      });
  if (found == 0) {
    CurrentRec = TempRec;
    if (GetSelectRecord(TempRec, outbuff) == 0 && haveLast) std::memcpy(outbuff, last.data(), rec);
  }
  CloseDatabase();
  return found;
}

// ---------------------------------------------------------------------------
// Index-ordered access

int FILER::CreateIndex(int INum, int IEntry, int IType, const char *EName, int32_t Offset,
                       int32_t Length) {
  return IndexObject.CreateIndex(INum, IEntry, IType, EName, Offset, Length);
}

int FILER::FromIndex(int32_t dbOffset, void *buffer) {
  if (dbOffset == 0) return 0;
  CurrentOffset = dbOffset;
  CalculateRecord();
  return GetCurrentRecord(buffer);
}

namespace {
bool ValidIndexNumber(int i) { return i >= 0 && i < kIndexCount; }
}  // namespace

int FILER::GetFirstIndexEntry(int i, void *Data) {
  if (Index == 0 || Data == nullptr || !ValidIndexNumber(i)) return 0;
  return FromIndex(IndexObject.GetFirstIndexEntry(i), Data);
}

int FILER::GetNextIndexEntry(int i, void *Data) {
  if (Index == 0 || Data == nullptr || !ValidIndexNumber(i)) return 0;
  return FromIndex(IndexObject.GetNextIndexEntry(i), Data);
}

int FILER::GetPreviousIndexEntry(int i, void *Data) {
  if (Index == 0 || Data == nullptr || !ValidIndexNumber(i)) return 0;
  return FromIndex(IndexObject.GetPreviousIndexEntry(i), Data);
}

int FILER::FindIndexEntry(int i, const void *Data, void *RData) {
  if (Index == 0 || Data == nullptr || RData == nullptr || !ValidIndexNumber(i)) return 0;
  const int32_t db = IndexObject.FindIndexEntry(i, static_cast<const uint8_t *>(Data),
                                                static_cast<size_t>(Header.SizeOfRecord()));
  return FromIndex(db, RData);
}

int FILER::FindIndexEntryPartial(int i, const void *Data, void *RData) {
  if (Index == 0 || Data == nullptr || RData == nullptr || !ValidIndexNumber(i)) return 0;
  const int32_t db = IndexObject.FindIndexEntryPartial(i, static_cast<const uint8_t *>(Data),
                                                       static_cast<size_t>(Header.SizeOfRecord()));
  return FromIndex(db, RData);
}

}  // namespace merix
