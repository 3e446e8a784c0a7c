#include "index.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "key_order.h"
#include "list_cache.h"
#include "platform/platform.h"

namespace merix {

using namespace format;
namespace pf = platform;

namespace {

unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (FoldAscii(static_cast<unsigned char>(a[k])) != FoldAscii(static_cast<unsigned char>(b[k])))
      return false;
  return true;
}

bool ValidIndex(int i) { return i >= 0 && i < kIndexCount; }

void PutLink(uint8_t out[4], int32_t v) { PutI32(out, v); }

}  // namespace

// ---------------------------------------------------------------------------
// Header fields

INDEX::IEntry INDEX::IndexHeader::Entry(int i, int j) const {
  const uint8_t *p = Buffer + SegmentAt(i, j);
  IEntry e;
  e.InUse = GetI16(p + kSegInUseOffset);
  std::memcpy(e.Name, p + kSegNameOffset, kSegNameBytes);
  e.Name[kSegNameBytes - 1] = '\0';
  e.Offset = GetI32(p + kSegOffsetOffset);
  e.Length = GetI32(p + kSegLengthOffset);
  e.Type = GetI16(p + kSegTypeOffset);
  return e;
}

void INDEX::IndexHeader::SetEntry(int i, int j, const IEntry &e) {
  uint8_t *p = Buffer + SegmentAt(i, j);
  PutI16(p + kSegInUseOffset, e.InUse);
  std::memcpy(p + kSegNameOffset, e.Name, kSegNameBytes);
  PutI32(p + kSegOffsetOffset, e.Offset);
  PutI32(p + kSegLengthOffset, e.Length);
  PutI16(p + kSegTypeOffset, e.Type);
}

// ---------------------------------------------------------------------------
// Object

INDEX::INDEX() {
  // Every byte nobody sets is 0x00, so the header is all zeros: first nodes
  // 0, no segment in use.
  for (int i = 0; i < kIndexCount; ++i) CurrentOffset[i] = static_cast<int32_t>(kIndexHeaderBytes);
  CurrentIndex = 0;
  Cache = ListCache::Create(*this);
}

namespace {
std::atomic<int> gInsertingCallsBeforeMap{256};
}  // namespace

namespace internal {
int SetInsertingCallsBeforeMap(int calls) { return gInsertingCallsBeforeMap.exchange(calls); }
}  // namespace internal

INDEX::~INDEX() {
  pf::Unmap(&Map);
  ListCache::Destroy(Cache);
}

void INDEX::BeginInPlace() {
  File &f = IdxFile;
  if (!f.IsOpen() || !f.Borrowed || f.ReadOnly || InPlaceGuarded || f.Length <= 0) return;
  if (Map.Base != nullptr && (!MapId.SameFileAs(f.Id) || static_cast<int64_t>(Map.Size) < f.Length))
    pf::Unmap(&Map);
  if (Map.Base == nullptr) {
    // A process's first write to a page through the mapping is a fault, which
    // costs more than a write (on a file whose pages sit in large folios the
    // kernel dirties the whole folio at it); the mapping pays once pages are
    // written again, so it is made for a held file that keeps taking
    // insertions.
    if (InsertingCalls < gInsertingCallsBeforeMap.load(std::memory_order_relaxed)) {
      ++InsertingCalls;
      return;
    }
    // Room to grow, so that a growing file is mapped again only now and then.
    constexpr int64_t kPage = 4096;
    const int64_t want = f.Length + std::max<int64_t>(f.Length / 8, int64_t{1} << 20);
    if (want > static_cast<int64_t>(SIZE_MAX / 2)) return;
    if (pf::MapShared(f.H, static_cast<size_t>((want + kPage - 1) / kPage * kPage), &Map) != 0)
      return;
    MapId = f.Id;
  }
  if (pf::GuardMappedWrites() != 0) return;
  InPlaceGuarded = true;
  f.InPlace = &Map;
}

void INDEX::EndInPlace() {
  IdxFile.InPlace = nullptr;
  if (InPlaceGuarded) pf::UnguardMappedWrites();
  InPlaceGuarded = false;
}

int INDEX::CreateIndex(int INum, int Entry, int Type, const char *Name, int32_t Offset,
                       int32_t Size) {
  if (Entry < 0 || Entry >= kSegmentCount) return 0;
  if (!ValidIndex(INum)) return 0;
  const char *name = Name != nullptr ? Name : "";
  size_t len = strnlen(name, kMaxSegmentNameChars + 1);
  if (len > kMaxSegmentNameChars) return 0;
  IEntry e = IHeader.Entry(INum, Entry);
  // A name is stored NUL-padded: no bytes of an older, longer name remain.
  std::memset(e.Name, 0, sizeof e.Name);
  std::memcpy(e.Name, name, len);
  e.Offset = Offset;
  e.Length = Size;
  e.InUse = 1;
  e.Type = static_cast<int16_t>(Type);
  IHeader.SetEntry(INum, Entry, e);
  if (Depth > 0) DirtySegments |= 1u << (INum * kSegmentCount + Entry);
  return 1;
}

// ---------------------------------------------------------------------------
// Opening and closing

void INDEX::SetOpenFile(File f) {
  f.InPlace = nullptr;  // only ever for the call that set it (BeginInPlace)
  IdxFile = f;
  Index = f.H;
}

void INDEX::OpenNothing() {
  EndIdKnown = false;
  KeptAt = 0;  // kept again only by a quiet open (OpenIndex)
  if (Depth > 0) Stack.push_back({IdxFile});
  ++Depth;
  SetOpenFile(File{});
  HeaderFresh = false;
  Locked = false;
  PartnerClash = false;
}

namespace {

bool SameFile(const pf::FileId *partner, const pf::FileId &id) {
  return partner != nullptr && partner->SameFileAs(id);
}

// Locks `h`, but never waits for a lock this call holds itself: when another
// open holds it and the file is `partner` (the database file this call has
// locked), EDEADLK with *clash set. EIO when the file cannot be looked at.
int LockUnlessPartner(pf::Handle h, const pf::FileId *partner, bool *clash) {
  const int locked = pf::TryLock(h);
  if (locked != EWOULDBLOCK) return locked;
  pf::FileId id;
  if (pf::Stat(h, &id) != 0) return EIO;
  if (SameFile(partner, id)) {
    *clash = true;
    return EDEADLK;
  }
  return pf::Lock(h);
}

}  // namespace

// The index file an outer open holds, for this level: as BorrowDbFile.
// `quiet`: the file is proved untouched since SettleHeld, which recorded
// its length, identity and header; `kept` is the node IRecord still holds.
int INDEX::BorrowIndex(const File &outer, const pf::FileId *partner, bool quiet, int32_t kept) {
  File f;
  f.H = outer.H;
  f.ReadOnly = outer.ReadOnly;
  f.Borrowed = true;
  bool clash = false;
  if (LockUnlessPartner(f.H, partner, &clash) != 0) {
    PartnerClash = clash;
    return 0;
  }
  if (quiet) {
    f.Length = SettledLength;
    f.Id = SettledId;
    TakeOpened(f, &SettledHeader);
    Keep(kept);
    return 1;
  }
  // One look at the name: when it leads to the held file (the handle keeps
  // its inode from being reused, so device and inode prove it), what it
  // gives is the held file's own length and times. Renamed over or away,
  // or cut short: the name is opened afresh. A name that cannot be looked
  // at fails the open.
  pf::FileId named;
  const int e = pf::StatPath(IndexName, &named);
  if (e != 0 && e != ENOENT) {
    pf::Unlock(f.H);
    return 0;
  }
  if (e != 0 || !named.SameFileAs(outer.Id) ||
      named.Length < static_cast<int64_t>(kIndexHeaderBytes)) {
    pf::Unlock(f.H);
    return -1;
  }
  const pf::FileId id = named;
  f.Length = id.Length;
  f.Id = id;
  if (!TakeOpened(f)) {
    pf::Unlock(f.H);
    return 0;
  }
  return 1;
}

int INDEX::OpenIndex(const pf::FileId *partner, bool forCall, bool quiet) {
  // Files an outer open holds, between calls, serve this level while the
  // name still names them.
  const bool borrow = forCall && Depth > 0 && IdxFile.IsOpen() && !Locked;
  const File outer = IdxFile;
  const int32_t kept = KeptToNextCall ? KeptAt : 0;
  KeptToNextCall = false;
  OpenNothing();
  if (borrow) {
    const int r = BorrowIndex(outer, partner, quiet, kept);
    if (r >= 0) return r;
  }
  const int r = OpenIndexByName(partner);
  if (r == 1 && borrow) {
    // The held handle no longer names the index file: the outer open keeps
    // this one from now on, and this level only unlocks it.
    File &held = Stack.back().F;
    pf::Close(held.H);
    held = IdxFile;
    held.Borrowed = false;
    IdxFile.Borrowed = true;
  }
  return r;
}

int INDEX::OpenIndexByName(const pf::FileId *partner) {
  File f;
  bool created = false;
  OpenRequest req;
  req.Create = true;
  req.FallBackToReading = true;
  // A lock held elsewhere may be our own database file's: waiting for it
  // would never end.
  req.TakeLock = [&](const File &g) { return LockUnlessPartner(g.H, partner, &PartnerClash); };
  if (OpenLocked(IndexName, req, &f, &created) != 0) return 0;

  if (f.Length == 0) {
    // A new (or empty) file receives the definitions held in memory. Its
    // lists are empty whatever an earlier file held.
    for (int i = 0; i < kIndexCount; ++i) {
      IHeader.SetIDXOffset(i, 0);
      IHeader.SetIDXLast(i, 0);
    }
    if (f.ReadOnly || pf::WriteAt(f.H, 0, IHeader.Buffer, kIndexHeaderBytes) != 0) {
      if (created)
        pf::Remove(IndexName);
      else if (!f.ReadOnly)
        pf::Truncate(f.H, 0);
      pf::Close(f.H);
      return 0;
    }
    f.Length = kIndexHeaderBytes;
    if (ValidIndex(CurrentIndex))
      CurrentOffset[CurrentIndex] = static_cast<int32_t>(kIndexHeaderBytes);
    DirtySegments = 0;
    Cache->Reset();
    SetOpenFile(f);
    HeaderFresh = Locked = true;
    Cache->NoteCreated(*this);
    return 1;
  }
  if (f.Length < static_cast<int64_t>(kIndexHeaderBytes)) {
    // Writing a header would overwrite whatever this file holds.
    pf::Close(f.H);
    return 0;
  }
  if (!TakeOpened(f)) {
    pf::Close(f.H);
    return 0;
  }
  return 1;
}

// Reads the header of `f`, an index file this call opened or borrowed and
// locked, and makes `f` this object's file. On a failed read nothing here
// changes and the caller lets go of `f`.
bool INDEX::TakeOpened(File &f, const IndexHeader *known) {
  IndexHeader h;
  if (known != nullptr)
    h = *known;
  else if (f.ReadExact(0, h.Buffer, kIndexHeaderBytes) != Status::Ok)
    return false;
  IHeader = h;
  DirtySegments = 0;
  SetOpenFile(f);
  HeaderFresh = Locked = true;
  Cache->Validate(*this);
  return true;
}

Status INDEX::LockForCall(const pf::FileId *partner) {
  EndIdKnown = false;
  KeptAt = 0;
  KeptToNextCall = false;
  if (!IdxFile.IsOpen() || Locked) return Status::Ok;
  // Files renamed between calls may have made the held index file the
  // database file this call has locked.
  bool clash = false;
  if (LockUnlessPartner(IdxFile.H, partner, &clash) != 0) return Status::IoError;
  pf::FileId id;
  if (pf::Stat(IdxFile.H, &id) != 0) {
    pf::Unlock(IdxFile.H);  // not recorded as held: it must not stay
    return Status::IoError;
  }
  if (id.Links == 0) {
    // The name now names another file (a purge replaced it): that one is
    // the index file now, unless it is the database file itself.
    File f;
    pf::FileId nid;
    if (OpenExistingFile(IndexName, &f) == 0) {
      if (pf::Stat(f.H, &nid) == 0 && !SameFile(partner, nid) && pf::Lock(f.H) == 0 &&
          pf::Stat(f.H, &nid) == 0) {  // (a rare path: a purge replaced the file)
        IdxFile.LetGo();               // an outer open's handle is only unlocked
        f.Length = nid.Length;
        f.Id = nid;
        SetOpenFile(f);
        id = nid;
        Cache->Reset();
      } else {
        pf::Close(f.H);
      }
    }
  }
  IdxFile.Length = id.Length;
  IdxFile.Id = id;
  Locked = true;
  HeaderFresh = false;
  return Status::Ok;
}

bool INDEX::CanSettle() const {
  return IdxFile.IsOpen() && Locked && HeaderFresh && DirtySegments == 0 && !IdxFile.WriteFailed &&
         IdxFile.Length >= static_cast<int64_t>(kIndexHeaderBytes);
}

bool INDEX::SettleHeld() {
  pf::FileId id = IdxFile.Id;
  // Written in this call: its times moved, and a later call's proof of the
  // lists compares them.
  if (IdxFile.Writes != 0) {
    if (pf::Stat(IdxFile.H, &id) != 0) return false;
    EndId = id;
    EndIdKnown = true;
    if (id.Length != IdxFile.Length) return false;
  }
  SettledLength = IdxFile.Length;
  SettledId = id;
  SettledHeader = IHeader;
  return true;
}

void INDEX::UnlockAfterCall() {
  if (IdxFile.IsOpen() && Locked) {
    Cache->Prove(*this);
    pf::Unlock(IdxFile.H);
  }
  Locked = false;
  HeaderFresh = false;
}

int INDEX::CloseIndex() {
  CloseWriteFailed = false;
  if (Depth == 0) return 0;
  int result = 1;
  if (IdxFile.IsOpen()) {
    if (DirtySegments != 0) {
      // Definitions made while the file was held open go onto the header as
      // it is on disk now, so nobody's list ends are undone by a stale copy.
      if (!Locked) LockForCall();
      bool ok = true;
      if (!HeaderFresh) {
        IndexHeader disk;
        ok = IdxFile.ReadExact(0, disk.Buffer, kIndexHeaderBytes) == Status::Ok;
        if (ok) {
          for (int b = 0; b < kIndexCount * kSegmentCount; ++b)
            if (DirtySegments & (1u << b))
              disk.SetEntry(b / kSegmentCount, b % kSegmentCount,
                            IHeader.Entry(b / kSegmentCount, b % kSegmentCount));
          IHeader = disk;
        }
      }
      if (ok) ok = WriteHeader(nullptr) == Status::Ok;
      if (ok) {
        DirtySegments = 0;
      } else {
        result = 0;
        CloseWriteFailed = true;
      }
    }
    if (Locked) Cache->Prove(*this);
    EndIdKnown = false;
    // Nothing written since the node was read: a quiet next call may use it.
    KeptToNextCall = KeptAt != 0 && IdxFile.Writes == KeptWrites && !IdxFile.WriteFailed;
    if (IdxFile.Borrowed) {
      if (Locked && pf::Unlock(IdxFile.H) != 0) result = 0;
    } else if (pf::Close(IdxFile.H) != 0) {
      result = 0;
    }
  } else {
    result = 0;
  }
  Locked = false;
  HeaderFresh = false;
  --Depth;
  if (Depth > 0 && !Stack.empty()) {
    SetOpenFile(Stack.back().F);
    Stack.pop_back();
  } else {
    SetOpenFile(File{});
    pf::Unmap(&Map);  // the held file is closed
    InsertingCalls = 0;
  }
  return result;
}

void INDEX::ReadIHeader() {
  IndexHeader h;
  if (IdxFile.ReadExact(0, h.Buffer, kIndexHeaderBytes) == Status::Ok) {
    IHeader = h;
    HeaderFresh = true;
  }
}

void INDEX::UpdateIHeader() { WriteHeader(nullptr); }

Status INDEX::WriteHeader(Undo *undo) {
  Status s;
  if (undo != nullptr) {
    s = undo->Write(IdxFile, 0, IHeader.Buffer, kIndexHeaderBytes, nullptr);
  } else if (!IdxFile.IsOpen() || IdxFile.ReadOnly) {
    s = Status::IoError;
  } else if (pf::WriteAt(IdxFile.H, 0, IHeader.Buffer, kIndexHeaderBytes) != 0) {
    IdxFile.WriteFailed = true;
    s = Status::IoError;
  } else {
    IdxFile.Length = std::max<int64_t>(IdxFile.Length, kIndexHeaderBytes);
    ++IdxFile.Writes;
    s = Status::Ok;
  }
  if (s == Status::Ok) HeaderFresh = true;
  return s;
}

void INDEX::Save(Snapshot *s) const {
  s->Header = IHeader;
  std::memcpy(s->Current, CurrentOffset, sizeof CurrentOffset);
  s->DirtySegments = DirtySegments;
}

void INDEX::Restore(const Snapshot &s) {
  IHeader = s.Header;
  std::memcpy(CurrentOffset, s.Current, sizeof CurrentOffset);
  DirtySegments = s.DirtySegments;
  DropCache();
}

void INDEX::DropCache() {
  KeptAt = 0;
  KeptToNextCall = false;
  Cache->Reset();
}

// ---------------------------------------------------------------------------
// Keys

bool INDEX::KeyMatches(std::string_view wanted, std::string_view key, bool partial) {
  return partial ? key.find(wanted) != std::string_view::npos : EqualIgnoringCase(wanted, key);
}

void INDEX::BuildKey(int i, const uint8_t *rec, size_t recBytes, Key *out) const {
  BuildKeyFrom(IHeader.Buffer, i, rec, recBytes, out);
}

void INDEX::BuildKeyFrom(const uint8_t *header, int i, const uint8_t *rec, size_t recBytes,
                         Key *out) {
  out->Size = 0;
  out->Text[0] = '\0';
  if (!ValidIndex(i) || rec == nullptr || header == nullptr) return;
  for (int j = 0; j < kSegmentCount; ++j) {
    const uint8_t *seg = header + SegmentAt(i, j);
    if (GetI16(seg + kSegInUseOffset) == 0) continue;
    const int64_t off = GetI32(seg + kSegOffsetOffset);
    const int32_t length = GetI32(seg + kSegLengthOffset);
    const int type = GetI16(seg + kSegTypeOffset);
    char text[kMaxKeyChars + 1];
    size_t textLen = 0;
    auto fits = [&](int64_t width) {
      return off >= 0 && off + width <= static_cast<int64_t>(recBytes);
    };
    auto print = [&](const char *fmt, auto v) {
      int n = std::snprintf(text, sizeof text, fmt, v);
      textLen = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), kMaxKeyChars);
    };
    switch (type) {
      case kInt16:
      case kInt16Alt:
        if (fits(2)) print("%d", static_cast<int>(GetI16(rec + off)));
        break;
      case kChar:
      case kKeyChar:
        if (fits(1) && rec[off] != 0) {
          text[0] = static_cast<char>(rec[off]);
          textLen = 1;
        }
        break;
      case kString:
        // A string runs to its NUL, or to the end of the image.
        if (off >= 0 && off < static_cast<int64_t>(recBytes)) {
          const char *s = reinterpret_cast<const char *>(rec + off);
          textLen = strnlen(s, std::min<size_t>(recBytes - static_cast<size_t>(off), kMaxKeyChars));
          std::memcpy(text, s, textLen);
        }
        break;
      case kFloat:
        if (fits(4)) {
          uint32_t bits = GetU32(rec + off);
          float f;
          std::memcpy(&f, &bits, sizeof f);
          print("%015.5lf", static_cast<double>(f));
        }
        break;
      case kUInt32:
        if (fits(4)) print("%" PRIu32, GetU32(rec + off));
        break;
      case kInt32:
        if (fits(4)) print("%" PRId32, GetI32(rec + off));
        break;
      default: break;
    }
    // As strncat with the count Length: a negative count converts to a huge
    // one and so appends the whole text.
    size_t n = length < 0 ? textLen : std::min<size_t>(textLen, static_cast<size_t>(length));
    n = std::min(n, kMaxKeyChars - out->Size);
    std::memcpy(out->Text + out->Size, text, n);
    out->Size += n;
    out->Text[out->Size] = '\0';
  }
}

// ---------------------------------------------------------------------------
// Node access

Status INDEX::ReadNode(int32_t at, IndexNode *into) {
  if (!IsNodeStart(at, IdxFile.Length)) return Status::Damaged;
  Status s = IdxFile.ReadExact(at, into->Buffer, kNodeBytes);
  return s;
}

// ---------------------------------------------------------------------------
// Insertion

enum PlaceCase {
  kEmptyList,
  kAfterOnly,
  kBeforeOnly,
  kAfterLast,
  kBeforeLast,
  kBeforeFirst,
  kBeforeInner
};

struct INDEX::Place {
  PlaceCase Case = kEmptyList;
  int32_t At = 0;     // the new node's offset
  int32_t NPrev = 0;  // links of the new node
  int32_t NNext = 0;
  int32_t T = 0;      // stop node, rewritten in place
  size_t TField = 0;  // which link of T changes
  int32_t TOld = 0;   // its old value
  int32_t P = 0;      // predecessor of T whose Next changes, 0 for none
  int32_t POld = 0;
};

// One rule for both ways of walking: a list whose walk meets a node that an
// earlier list of the same insertion rewrites is damaged (the lists run
// into each other), and takes no node. The file walk sees this on its way;
// the copy in memory asks where the walk would have gone. Nodes found
// through the copy belong to their own sound lists and cannot be in
// another, so only those found by file walks are looked for there.
Status INDEX::PlanInsert(int i, std::string_view key, int32_t at,
                         const std::vector<int32_t> &touched, const std::vector<int32_t> &foreign,
                         Place *out) {
  Place p;
  p.At = at;
  const int32_t first = IHeader.IDXOffset(i);
  if (first == 0) {
    p.Case = kEmptyList;
    *out = p;
    return Status::Ok;
  }
  auto seen = [&](int32_t off) {
    return std::find(touched.begin(), touched.end(), off) != touched.end();
  };
  int32_t pos = 0, prev = 0, next = 0;
  int r = 0;
  if (Cache->Usable(i)) {
    ListCache::Stop stop;
    Cache->FindStop(i, key, &stop);
    for (int32_t t : foreign)
      if (Cache->WalkReaches(i, t)) return Status::Damaged;
    pos = stop.Offset;
    prev = stop.Previous;
    next = stop.Next;
    r = stop.Compare;
  } else {
    const int64_t budget = NodeCapacity(IdxFile.Length);
    pos = first;
    Status s = ReadNode(pos, &TempIRecord);
    int64_t steps = 1;
    while (s == Status::Ok) {
      if (seen(pos)) return Status::Damaged;  // one node in two lists
      r = CompareKeys(key, TempIRecord.Key());
      if (r < 0 || TempIRecord.Next() == 0) break;
      if (++steps > budget) return Status::Damaged;  // a cycle
      pos = TempIRecord.Next();
      s = ReadNode(pos, &TempIRecord);
    }
    if (s != Status::Ok) return s;
    prev = TempIRecord.Previous();
    next = TempIRecord.Next();
  }
  p.T = pos;
  if (next == 0 && prev == 0) {
    if (pos != first || pos != IHeader.IDXLast(i)) return Status::Damaged;
    if (r > 0) {
      p.Case = kAfterOnly;
      p.NPrev = first;
      p.TField = kNodeNextOffset;
    } else {
      p.Case = kBeforeOnly;
      p.NNext = first;
      p.TField = kNodePreviousOffset;
    }
  } else if (next == 0 && prev > 0) {
    if (pos != IHeader.IDXLast(i)) return Status::Damaged;
    if (r > 0) {
      p.Case = kAfterLast;
      p.NPrev = pos;
      p.TField = kNodeNextOffset;
    } else {
      p.Case = kBeforeLast;
      p.NPrev = prev;
      p.NNext = pos;
      p.TField = kNodePreviousOffset;
      p.P = prev;
    }
  } else if (prev == 0 && next > 0) {
    if (pos != first) return Status::Damaged;
    p.Case = kBeforeFirst;
    p.NNext = first;
    p.TField = kNodePreviousOffset;
  } else if (prev > 0 && next > 0) {
    p.Case = kBeforeInner;
    p.NPrev = prev;
    p.NNext = pos;
    p.TField = kNodePreviousOffset;
    p.P = prev;
  } else {
    return Status::Damaged;  // negative links
  }
  p.TOld = p.TField == kNodeNextOffset ? next : prev;
  if (p.P != 0) {
    if (seen(p.P)) return Status::Damaged;
    if (Cache->Usable(i)) {
      p.POld = pos;  // a proven list: P's Next is T
    } else {
      Status s = ReadNode(p.P, &TempIRecord);
      if (s != Status::Ok) return s;
      if (TempIRecord.Next() != pos) return Status::Damaged;
      p.POld = pos;
    }
  }
  *out = p;
  return Status::Ok;
}

Status INDEX::AddIndexEntry(int32_t DBOffset, const uint8_t *rec, size_t recBytes, Undo &undo) {
  if (!IdxFile.IsOpen()) return Status::IoError;
  // The next node goes where the last whole node ends: trailing bytes of an
  // interrupted append are not a node.
  const int64_t end = kIndexHeaderBytes + NodeCapacity(IdxFile.Length) * kNodeBytes;
  if (end + kIndexCount * static_cast<int64_t>(kNodeBytes) > INT32_MAX) return Status::IoError;

  Place plans[kIndexCount];
  Key keys[kIndexCount];
  std::vector<int32_t> touched, foreign;
  bool walkedFile[kIndexCount] = {};
  int planned = 0;
  Status stop = Status::Ok;
  for (int i = 0; i < kIndexCount; ++i) {
    BuildKey(i, rec, recBytes, &keys[i]);
    int32_t at = static_cast<int32_t>(end + planned * static_cast<int64_t>(kNodeBytes));
    walkedFile[i] = IHeader.IDXOffset(i) != 0 && !Cache->Usable(i);
    Status s = PlanInsert(i, keys[i].View(), at, touched, foreign, &plans[i]);
    if (s == Status::IoError) return s;
    if (s != Status::Ok) {
      stop = s;
      break;
    }
    for (int32_t n : {plans[i].T, plans[i].P}) {
      if (n == 0) continue;
      touched.push_back(n);
      if (walkedFile[i]) foreign.push_back(n);
    }
    ++planned;
  }
  if (planned == 0) return stop;

  // New nodes first, then the links that reach them, then the header: a
  // crash in between leaves unreachable nodes, never a link to nothing.
  uint8_t nodes[kIndexCount * kNodeBytes];
  std::memset(nodes, 0, sizeof nodes);
  for (int i = 0; i < planned; ++i)
    PutNode(nodes + i * kNodeBytes, kLiveMark, keys[i].View(), DBOffset, plans[i].NNext,
            plans[i].NPrev);
  Status s = undo.Write(IdxFile, end, nodes, planned * kNodeBytes, nullptr);
  if (s != Status::Ok) return Status::IoError;

  const IndexHeader before = IHeader;
  for (int i = 0; i < planned; ++i) {
    const Place &p = plans[i];
    if (p.Case != kEmptyList) {
      uint8_t v[4], old[4];
      PutLink(v, p.At);
      PutLink(old, p.TOld);
      if (undo.Write(IdxFile, p.T + static_cast<int64_t>(p.TField), v, 4, old) != Status::Ok)
        return Status::IoError;
      if (p.P != 0) {
        PutLink(old, p.POld);
        if (undo.Write(IdxFile, p.P + static_cast<int64_t>(kNodeNextOffset), v, 4, old) !=
            Status::Ok)
          return Status::IoError;
      }
    }
    switch (p.Case) {
      case kEmptyList:
        IHeader.SetIDXOffset(i, p.At);
        IHeader.SetIDXLast(i, p.At);
        break;
      case kAfterOnly:
      case kAfterLast: IHeader.SetIDXLast(i, p.At); break;
      case kBeforeOnly:
      case kBeforeFirst: IHeader.SetIDXOffset(i, p.At); break;
      default: break;
    }
  }
  if (std::memcmp(before.Buffer, IHeader.Buffer, kIndexHeaderBytes) != 0) {
    s = undo.Write(IdxFile, 0, IHeader.Buffer, kIndexHeaderBytes, before.Buffer);
    if (s != Status::Ok) return Status::IoError;
    HeaderFresh = true;
  }
  // A file walk may have rewritten a node of a list held in memory.
  for (int i = 0; i < planned; ++i)
    if (walkedFile[i])
      for (int32_t n : {plans[i].T, plans[i].P})
        if (n != 0) Cache->NoteRewrite(i, n);
  for (int i = 0; i < planned; ++i) {
    CurrentOffset[i] = plans[i].At;
    const bool after = plans[i].Case == kAfterOnly || plans[i].Case == kAfterLast;
    Cache->NoteInsert(i, keys[i].View(), plans[i].At, DBOffset, plans[i].T, after);
  }
  return stop;
}

// ---------------------------------------------------------------------------
// Deletion

Status INDEX::FindNode(int i, std::string_view key, int32_t dbOffset, int32_t *nodeAt) {
  const int32_t first = IHeader.IDXOffset(i);
  if (first == 0) return Status::NotFound;
  if (Cache->Usable(i)) return Cache->FindNode(i, key, dbOffset, nodeAt);
  const int64_t budget = NodeCapacity(IdxFile.Length);
  int32_t pos = first;
  for (int64_t steps = 1;; ++steps) {
    if (steps > budget) return Status::Damaged;
    Status s = ReadNode(pos, &TempIRecord);
    if (s != Status::Ok) return s;
    if (TempIRecord.DBOffset() == dbOffset && CompareKeys(key, TempIRecord.Key()) == 0) {
      *nodeAt = pos;
      return Status::Ok;
    }
    if (TempIRecord.Next() == 0) return Status::NotFound;
    pos = TempIRecord.Next();
  }
}

Status INDEX::DeleteIndexEntry(int32_t DBOffset, const uint8_t *rec, size_t recBytes, Undo &undo) {
  if (!IdxFile.IsOpen()) return Status::IoError;
  // The record's node in each list, up to the first list that has none.
  int32_t at[kIndexCount];
  int found = 0;
  Status result = Status::Ok;
  for (int i = 0; i < kIndexCount; ++i) {
    Key key;
    BuildKey(i, rec, recBytes, &key);
    Status s = FindNode(i, key.View(), DBOffset, &at[found]);
    if (s == Status::IoError) return s;
    if (s != Status::Ok) {
      result = s;
      break;
    }
    ++found;
  }
  // Only the marks change. Marks of nodes next to each other (a record's
  // nodes are appended together) go in one write of the bytes from the
  // first mark to the last, read once: the bytes between are written back
  // as they are, and the read is what an undo writes back.
  std::sort(at, at + found);
  uint8_t span[(kIndexCount - 1) * kNodeBytes + kMarkBytes];
  uint8_t old[sizeof span];
  for (int a = 0; a < found;) {
    int b = a + 1;
    while (b < found && at[b] - at[b - 1] <= static_cast<int32_t>(kNodeBytes)) ++b;
    const size_t n = static_cast<size_t>(at[b - 1] - at[a]) + kMarkBytes;
    if (IdxFile.ReadInPlace(at[a], old, n) != Status::Ok) return Status::IoError;
    std::memcpy(span, old, n);
    for (int k = a; k < b; ++k)
      std::memcpy(span + (at[k] - at[a]) + kNodeMarkOffset, kDeletedMark, kMarkBytes);
    if (undo.Write(IdxFile, at[a], span, n, old) != Status::Ok) return Status::IoError;
    a = b;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Navigation

int32_t INDEX::GetFirstIndexEntry(int i) {
  if (!ValidIndex(i) || !IdxFile.IsOpen()) return 0;
  const int32_t first = IHeader.IDXOffset(i);
  if (first == 0) return 0;
  CurrentOffset[i] = first;
  int32_t db = 0;
  if (Cache->DBOffsetOf(first, &db)) return db;
  KeptAt = 0;  // a failed read may leave IRecord half overwritten
  if (ReadNode(first, &IRecord) != Status::Ok) return 0;
  Keep(first);
  return IRecord.DBOffset();
}

int32_t INDEX::Step(int i, bool forward) {
  if (!ValidIndex(i) || !IdxFile.IsOpen()) return 0;
  const int32_t first = IHeader.IDXOffset(i);
  if (first == 0) return 0;
  const int32_t cur = CurrentOffset[i];
  int32_t target = 0;
  int32_t link = 0;
  // The node at the current offset may belong to any list (or none); its
  // own link is followed, and the end of it leads to list i's other end.
  if (!Cache->LinkAt(cur, forward, &link)) {
    if (KeptAt != cur || KeptWrites != IdxFile.Writes) {
      KeptAt = 0;
      if (ReadNode(cur, &IRecord) != Status::Ok) return 0;
    }
    link = forward ? IRecord.Next() : IRecord.Previous();
  }
  target = link != 0 ? link : (forward ? first : IHeader.IDXLast(i));
  CurrentOffset[i] = target;
  int32_t db = 0;
  if (Cache->DBOffsetOf(target, &db)) return db;
  KeptAt = 0;
  if (ReadNode(target, &IRecord) != Status::Ok) return 0;
  Keep(target);
  return IRecord.DBOffset();
}

int32_t INDEX::GetNextIndexEntry(int i) { return Step(i, true); }
int32_t INDEX::GetPreviousIndexEntry(int i) { return Step(i, false); }

// ---------------------------------------------------------------------------
// Search

template <class Match>
int32_t INDEX::Search(int i, Match match) {
  const int32_t first = IHeader.IDXOffset(i);
  if (first == 0) return 0;
  const int64_t budget = NodeCapacity(IdxFile.Length);
  int32_t pos = first;
  for (int64_t steps = 1; steps <= budget; ++steps) {
    if (ReadNode(pos, &TempIRecord) != Status::Ok) return 0;
    if (match(TempIRecord.Key())) return TempIRecord.DBOffset();
    if (TempIRecord.Next() == 0) return 0;
    pos = TempIRecord.Next();
  }
  return 0;
}

int32_t INDEX::FindIndexEntry(int i, const uint8_t *rec, size_t recBytes) {
  if (!ValidIndex(i) || !IdxFile.IsOpen()) return 0;
  Key key;
  BuildKey(i, rec, recBytes, &key);
  if (Cache->Searchable(i)) return Cache->FindExact(i, key.View());
  return Search(i, [&](std::string_view k) { return KeyMatches(key.View(), k, false); });
}

int32_t INDEX::FindIndexEntryPartial(int i, const uint8_t *rec, size_t recBytes) {
  if (!ValidIndex(i) || !IdxFile.IsOpen()) return 0;
  Key key;
  BuildKey(i, rec, recBytes, &key);
  if (Cache->Searchable(i)) return Cache->FindPartial(i, key.View());
  return Search(i, [&](std::string_view k) { return KeyMatches(key.View(), k, true); });
}

}  // namespace merix
