/*
 * Reads a database file and its optional index file as a pair, without changing either. Open
 * validates both headers and keeps copies of them, with the file lengths and slot count, in one
 * shared State, which the other methods then work from. The handles stay open between calls, while
 * the shared locks are normally taken again for each read or walk by a Guard, unless Open was
 * asked to keep them. Records are walked in slot order, and index lists by following their links,
 * with Find built on that list walk. Open must succeed before any read returns data.
 */
#include "reader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "file.h"
#include "index.h"
#include "platform/platform.h"
#include "purge_journal.h"

namespace merix {

using namespace format;
namespace pf = platform;

namespace {

// Upper bound for one read in ForEachRecord, which rounds it down to whole slots.
constexpr size_t kChunkBytes = 1 << 20;

std::string ErrnoText(int e) { return platform::ErrorText(e); }

// Reads the first n bytes of `f` into buf; on failure *error names the file
// and the system's reason (a directory opens for reading but reads fail).
bool ReadHeader(const File &f, const std::string &name, uint8_t *buf, size_t n,
                std::string *error) {
  // A read can succeed and still come up short, so both the error code and the count are tested;
  // the message tells the two cases apart.
  size_t got = 0;
  const int e = pf::ReadAt(f.H, 0, buf, n, &got);
  if (e == 0 && got == n) return true;
  *error = name + ": the header could not be read" +
           (e != 0 ? ": " + ErrnoText(e) : std::string(" (the file is shorter now)"));
  return false;
}

}  // namespace

// Everything that belongs to one opened pair. Locked is a flag and not a count: a second Lock
// returns Ok at once, and a single Unlock lets the locks go.
struct PairReader::State {
  std::string DbName, IdxName;
  File Db, Idx;
  uint8_t DbHeader[kDBHeaderBytes] = {};
  uint8_t IdxHeader[kIndexHeaderBytes] = {};
  bool HasIndex = false;
  bool Journal = false;
  bool SizeValid = false;
  bool Kept = false;    // locked from Open to Close
  bool Locked = false;  // holds the shared locks now
  // Stays 0 when the record size is out of range, which keeps the record methods away from a
  // meaningless slot size.
  int32_t Slots = 0;

  ~State() { Release(); }
  void Release() {
    // Unlocking needs the handles, so it comes before they are closed.
    Unlock();
    if (Idx.IsOpen()) pf::Close(Idx.H);
    if (Db.IsOpen()) pf::Close(Db.H);
    // Resetting both files makes IsOpen false, so a second Release, such as the destructor's after
    // Close, closes nothing twice.
    Idx = File{};
    Db = File{};
  }
  // Takes the database lock first, then the index lock. If the second fails the first is given
  // back, so Locked being false means that neither is held.
  Status Lock() {
    if (Locked) return Status::Ok;
    if (!Db.IsOpen() || pf::LockShared(Db.H) != 0) return Status::IoError;
    if (Idx.IsOpen() && pf::LockShared(Idx.H) != 0) {
      pf::Unlock(Db.H);
      return Status::IoError;
    }
    Locked = true;
    return Status::Ok;
  }
  void Unlock() {
    if (!Locked) return;
    if (Idx.IsOpen()) pf::Unlock(Idx.H);
    if (Db.IsOpen()) pf::Unlock(Db.H);
    Locked = false;
  }
  int32_t RecordBytes() const { return GetI32(DbHeader + kDBSizeOfRecordOffset); }
  // Added in 64 bits because Open with anyRecordSize lets any 32-bit header value through, even
  // one where a 32-bit sum would overflow.
  int64_t SlotBytes() const { return static_cast<int64_t>(RecordBytes()) + kMarkBytes; }
};

namespace {
// The shared lock for the span of one walk or read, unless Open kept it.
class Guard {
 public:
  // Callers must check Result before reading. After a failed Lock the destructor does no harm,
  // since Unlock returns at once when Locked is false.
  explicit Guard(PairReader::State &s) : St(s) { Result = s.Lock(); }
  ~Guard() {
    if (!St.Kept) St.Unlock();
  }
  Status Result;

 private:
  PairReader::State &St;
};
}  // namespace

PairReader::PairReader() : S(std::make_unique<State>()) {}
PairReader::~PairReader() = default;

// The names and header copies stay as they were; clearing HasIndex and Slots is what makes later
// index and record calls come back empty or with an error.
void PairReader::Close() {
  S->Release();
  S->HasIndex = false;
  S->Slots = 0;
}

Status PairReader::Open(const std::string &db, const std::string &idx, std::string *error,
                        bool anyRecordSize, bool keepLocked) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  Close();
  // A fresh State, so that no header bytes, flags or sizes of an earlier pair survive into this
  // one.
  S = std::make_unique<State>();
  S->DbName = db;
  S->IdxName = idx;
  if (db.empty()) {
    *error = "no database file named";
    return Status::BadArgument;
  }
  // Catches only identical spelling, before anything is opened. Two different names for one file
  // are found further down by comparing file identities.
  if (!idx.empty() && idx == db) {
    *error = db + ": named as both the database file and the index file";
    return Status::BadArgument;
  }

  // Every failure from here on lets go of what was opened.
  auto fail = [&](Status s, std::string why) {
    *error = std::move(why);
    // Close also drops the locks held so far, because Locked is set as soon as the database file
    // is open.
    Close();
    return s;
  };
  auto openFailed = [&](const std::string &name, int e) {
    return e == ENOENT
               ? fail(Status::NotFound, name + ": no such file")
               : fail(Status::IoError, name + ": cannot be opened for reading: " + ErrnoText(e));
  };

  OpenRequest req;
  req.ReadOnly = true;
  int e = OpenLocked(db.c_str(), req, &S->Db);
  // Set before any check that can fail, so that every later failure path unlocks. It covers the
  // index file too once that is open, since Unlock looks at which files are open.
  S->Locked = e == 0;
  if (e != 0) return openFailed(db, e);
  S->Journal = JournalPresent();
  const int64_t len = S->Db.Length;
  if (len < static_cast<int64_t>(kDBHeaderBytes))
    return fail(Status::Damaged, db + ": not a database file: " + std::to_string(len) +
                                     " bytes long, shorter than the 300-byte header");
  if (!ReadHeader(S->Db, db, S->DbHeader, kDBHeaderBytes, error))
    return fail(Status::IoError, *error);
  const int32_t size = S->RecordBytes();
  S->SizeValid = size >= kMinRecordBytes && size <= kMaxRecordBytes;
  // With anyRecordSize a damaged size is accepted, so the header can still be inspected; Slots
  // then remains 0 and no record can be walked.
  if (!S->SizeValid && !anyRecordSize)
    return fail(Status::Damaged, db + ": not a database file: the header's record size is " +
                                     std::to_string(size) + ", outside 1 to 65534");
  if (S->SizeValid) S->Slots = static_cast<int32_t>(format::WholeSlots(len, S->SlotBytes()));

  if (!idx.empty()) {
    e = OpenLocked(idx.c_str(), req, &S->Idx);
    if (e != 0) return openFailed(idx, e);
    // Two paths can lead to one file through a link, which the comparison of names above cannot
    // see.
    if (S->Idx.Id.SameFileAs(S->Db.Id))
      return fail(Status::BadArgument, idx + ": is the same file as the database file " + db);
    if (S->Idx.Length < static_cast<int64_t>(kIndexHeaderBytes))
      return fail(Status::Damaged, idx + ": not an index file: " + std::to_string(S->Idx.Length) +
                                       " bytes long, shorter than the 1790-byte header");
    if (!ReadHeader(S->Idx, idx, S->IdxHeader, kIndexHeaderBytes, error))
      return fail(Status::IoError, *error);
    S->HasIndex = true;
  }
  S->Kept = keepLocked;
  // Only the locks go; the handles stay open for later calls. The header copies, lengths and slot
  // count remain those seen here, even if the files change afterwards.
  if (!keepLocked) S->Unlock();
  return Status::Ok;
}

const std::string &PairReader::DbPath() const { return S->DbName; }
const std::string &PairReader::IndexPath() const { return S->IdxName; }
const uint8_t *PairReader::DbHeader() const { return S->DbHeader; }

std::string PairReader::StoredName() const {
  const char *p = reinterpret_cast<const char *>(S->DbHeader + kDBFileNameOffset);
  // A name that fills the whole field has no terminating NUL, so the length is bounded by the
  // field size.
  return std::string(p, strnlen(p, kDBFileNameBytes));
}

int32_t PairReader::NumberOfRecs() const { return GetI32(S->DbHeader + kDBNumberOfRecsOffset); }
int32_t PairReader::NumberOfDeletedRecs() const {
  return GetI32(S->DbHeader + kDBNumberOfDeletedRecsOffset);
}
int32_t PairReader::RecordBytes() const { return S->RecordBytes(); }
bool PairReader::RecordSizeValid() const { return S->SizeValid; }
int64_t PairReader::DatabaseBytes() const { return S->Db.Length; }
int32_t PairReader::WholeSlots() const { return S->Slots; }

std::string PairReader::JournalPath() const { return purge::JournalPath(S->DbName); }

bool PairReader::JournalPresent() const {
  if (S->DbName.empty()) return false;
  // A journal, or something there that could not be looked at; a FIFO or
  // a directory at the name is not one (see purge::Look).
  const purge::Found f = purge::Look(S->DbName);
  // Unreadable counts as present: when it cannot be told whether a journal is there, the caller
  // hears of one rather than of none.
  return f.What == purge::Found::Journal || f.What == purge::Found::Unreadable;
}

Status PairReader::ReadDatabaseBytes(int64_t off, void *buf, size_t n, size_t *got) const {
  *got = 0;
  Guard g(*S);
  if (g.Result != Status::Ok) return g.Result;
  if (off >= S->Db.Length) return Status::Ok;
  // Cuts the request to the length noted at open. With a length of 1000, an offset of 900 and n of
  // 200, 100 bytes are asked for. An offset at or past the end has already returned Ok with *got
  // at 0.
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), S->Db.Length - off));
  return S->Db.ReadSome(off, buf, n, got);
}

Status PairReader::ReadIndexBytes(int64_t off, void *buf, size_t n, size_t *got) const {
  *got = 0;
  Guard g(*S);
  if (g.Result != Status::Ok) return g.Result;
  // Having no index file is not an error here: the result is Ok with no bytes, whereas
  // ForEachInList answers BadArgument.
  if (!S->HasIndex || off >= S->Idx.Length) return Status::Ok;
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), S->Idx.Length - off));
  return S->Idx.ReadSome(off, buf, n, got);
}

Status PairReader::ForEachRecord(const std::function<bool(const RecordView &)> &fn) const {
  if (!S->Db.IsOpen()) return Status::IoError;
  Guard g(*S);
  if (g.Result != Status::Ok) return g.Result;
  const int64_t slot = S->SlotBytes();
  const int64_t total = S->Slots;
  // Must come before the division below: with an unchecked record size the slot size could be zero
  // or negative, and Slots is 0 in that case.
  if (total == 0) return Status::Ok;
  // Whole slots per read, so no record straddles two chunks. With slots of 1000 bytes, 1048576 /
  // 1000 gives 1048 slots.
  const int64_t perChunk = std::max<int64_t>(1, static_cast<int64_t>(kChunkBytes) / slot);
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min(perChunk, total) * slot));
  for (int64_t i = 0; i < total;) {
    const int64_t want = std::min(perChunk, total - i);
    // Computed once per chunk from the i at its start. The inner loop advances i for the record
    // number, so offsets within the chunk must use k.
    const int64_t at = kDBHeaderBytes + i * slot;
    if (S->Db.ReadExact(at, chunk.data(), static_cast<size_t>(want * slot)) != Status::Ok)
      return Status::IoError;
    for (int64_t k = 0; k < want; ++k, ++i) {
      const uint8_t *s = chunk.data() + k * slot;
      RecordView v;
      v.Number = static_cast<int32_t>(i + 1);
      v.Offset = static_cast<int32_t>(at + k * slot);
      v.Deleted = s[0] == kDeletedByte;
      // Mark and Image point into the chunk buffer, which the next read overwrites; a callback
      // must copy whatever it wants to keep.
      v.Mark = s;
      v.Image = s + kMarkBytes;
      // Stopping early at the callback's wish is a success, so Ok alone does not mean that every
      // record was seen.
      if (!fn(v)) return Status::Ok;
    }
  }
  return Status::Ok;
}

Status PairReader::ReadRecord(int32_t number, std::vector<uint8_t> *slot) const {
  // Record numbers start at 1. A closed reader has 0 slots and so answers NotFound for any number.
  if (number < 1 || number > S->Slots) return Status::NotFound;
  Guard g(*S);
  if (g.Result != Status::Ok) return g.Result;
  const int64_t bytes = S->SlotBytes();
  slot->resize(static_cast<size_t>(bytes));
  // Record 1 lies directly behind the 300-byte header; with slots of 100 bytes, record 3 starts at
  // 300 + 2 * 100 = 500.
  return S->Db.ReadExact(kDBHeaderBytes + (static_cast<int64_t>(number) - 1) * bytes, slot->data(),
                         static_cast<size_t>(bytes)) == Status::Ok
             ? Status::Ok
             : Status::IoError;
}

bool PairReader::HasIndex() const { return S->HasIndex; }
const uint8_t *PairReader::IndexHeader() const { return S->HasIndex ? S->IdxHeader : nullptr; }
int64_t PairReader::IndexBytes() const { return S->HasIndex ? S->Idx.Length : 0; }

std::vector<Segment> PairReader::Segments(int i) const {
  std::vector<Segment> out;
  if (!S->HasIndex || i < 0 || i >= kIndexCount) return out;
  for (int j = 0; j < kSegmentCount; ++j) {
    const uint8_t *p = S->IdxHeader + SegmentAt(i, j);
    // Unused entries are skipped, but Entry keeps the position in the table, so the returned
    // entries may have gaps in their numbering.
    if (GetI16(p + kSegInUseOffset) == 0) continue;
    Segment s;
    s.Index = i;
    s.Entry = j;
    const char *name = reinterpret_cast<const char *>(p + kSegNameOffset);
    s.Name.assign(name, strnlen(name, kSegNameBytes));
    s.Offset = GetI32(p + kSegOffsetOffset);
    s.Length = GetI32(p + kSegLengthOffset);
    s.Type = GetI16(p + kSegTypeOffset);
    out.push_back(std::move(s));
  }
  return out;
}

Status PairReader::ForEachInList(int i, const std::function<bool(const NodeView &)> &fn,
                                 bool *reachedEnd) const {
  if (reachedEnd != nullptr) *reachedEnd = false;
  if (!S->HasIndex || i < 0 || i >= kIndexCount) return Status::BadArgument;
  Guard g(*S);
  if (g.Result != Status::Ok) return g.Result;
  const int64_t len = S->Idx.Length;
  // The library's walk (GETNEXTINDEXENTRY, FINDINDEXENTRY) follows Next and
  // never reads Previous, so neither does this one: a back link that does
  // not match is damage to report, not a place to stop. It stops where the
  // library's walk can go no further (a link that is not a node start) or
  // would only go round again (a node met before).
  std::vector<uint64_t> seen(static_cast<size_t>((NodeCapacity(len) + 63) / 64));
  int64_t pos = GetI32(S->IdxHeader + ListFirstAt(i));
  int64_t prev = 0;
  bool damaged = false;
  uint8_t node[kNodeBytes];
  while (pos != 0) {
    // Checked before the position is turned into a bitmap index or read from, since links come
    // straight from the file.
    if (!IsNodeStart(pos, len)) return Status::Damaged;
    const auto k = static_cast<size_t>((pos - kIndexHeaderBytes) / kNodeBytes);
    if ((seen[k / 64] >> (k % 64) & 1) != 0) return Status::Damaged;  // a cycle
    seen[k / 64] |= uint64_t{1} << (k % 64);
    if (S->Idx.ReadExact(pos, node, kNodeBytes) != Status::Ok) return Status::IoError;
    NodeView v;
    v.At = pos;
    v.DBOffset = GetI32(node + kNodeDBOffsetOffset);
    v.Deleted = node[kNodeMarkOffset] == kDeletedByte;
    v.Key = NodeKey(node);
    v.Next = GetI32(node + kNodeNextOffset);
    v.Previous = GetI32(node + kNodePreviousOffset);
    v.Bytes = node;
    // The first node is expected to have 0 as its back link. A mismatch is only remembered, and
    // the walk goes on to the end.
    if (v.Previous != prev) damaged = true;
    if (!fn(v)) return Status::Ok;
    prev = pos;
    pos = v.Next;
  }
  // Set even when back links were wrong. Damaged with reachedEnd true thus means the forward chain
  // was complete, and with false that it was cut short.
  if (reachedEnd != nullptr) *reachedEnd = true;
  return damaged ? Status::Damaged : Status::Ok;
}

std::string PairReader::BuildKey(int i, const uint8_t *image) const {
  // The size check also protects the cast below: a negative record size would become a huge
  // length.
  if (!S->HasIndex || image == nullptr || !S->SizeValid) return std::string();
  INDEX::Key key;
  INDEX::BuildKeyFrom(S->IdxHeader, i, image, static_cast<size_t>(S->RecordBytes()), &key);
  return std::string(key.View());
}

Status PairReader::Find(int i, std::string_view key, bool partial, std::vector<int32_t> *dbOffsets,
                        bool *reachedEnd) const {
  dbOffsets->clear();
  // The library's searches see at most 255 characters of a key.
  if (key.size() > kMaxKeyChars) key = key.substr(0, kMaxKeyChars);
  Status s = ForEachInList(
      i,
      [&](const NodeView &n) {
        if (INDEX::KeyMatches(key, n.Key, partial)) dbOffsets->push_back(n.DBOffset);
        // Never stops early, so every matching entry is collected, in list order.
        return true;
      },
      reachedEnd);
  // Matches found before the failure stay in dbOffsets, so a caller may still use them along with
  // the Damaged or IoError status.
  if (s != Status::Ok) return s;
  return dbOffsets->empty() ? Status::NotFound : Status::Ok;
}

}  // namespace merix
