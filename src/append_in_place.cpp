// The in-place append and its journal (see append_in_place.h).
//
// Journal layout (integers little-endian):
//   "merix append journal 1\n"      format and version (23 bytes)
//   u16 + bytes                     the database file's absolute name
//   u16 + bytes                     the index file's (empty without one)
//   u64 u64                         device and inode of the database file
//   u64 u64                         device and inode of the index file
//   i64 i64 i64                     database: length, end of the last whole
//                                   slot, length once the append is done
//   i32                             the record count
//   i64 i64 i64                     index: length, end of the last whole
//                                   node, length once the append is done
//   1790 bytes                      the index header (zeros without one)
//   u32 + bytes                     the database's bytes after its last slot
//   u32 + bytes                     the index file's bytes after its last node
//   u32 + bytes                     the slots the append writes after the
//                                   last whole slot (what the file holds
//                                   there is checked against them: a record
//                                   another program appended after the kill
//                                   is never cut off)
//   u32                             FNV-1a of every byte before it
// The journal is durable before the first write to either file; a journal
// that does not read back whole was never followed by a write.
#include "append_in_place.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "bulk.h"
#include "file.h"
#include "format.h"
#include "index.h"
#include "platform/platform.h"
#include "purge_journal.h"

namespace merix {

using namespace format;
namespace pf = platform;

namespace {

constexpr char kMagic[] = "merix append journal 1\n";
constexpr size_t kMagicBytes = sizeof kMagic - 1;
constexpr size_t kChunkBytes = 1 << 20;
// The new slots a journal holds at most: more go through the bulk pass.
constexpr int64_t kMaxSlotBytes = int64_t{64} << 20;
constexpr int64_t kMaxJournalBytes = kMaxSlotBytes + (int64_t{1} << 20);

uint32_t Fnv1a(const uint8_t *p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t k = 0; k < n; ++k) h = (h ^ p[k]) * 16777619u;
  return h;
}

struct Journal {
  std::string Db, Idx;
  uint64_t DbDevice = 0, DbInode = 0, IdxDevice = 0, IdxInode = 0;
  int64_t DbLength = 0, DbWhole = 0, DbPlanned = 0;
  int32_t Count = 0;
  int64_t IdxLength = 0, IdxWhole = 0, IdxPlanned = 0;
  uint8_t IdxHeader[kIndexHeaderBytes] = {};
  std::vector<uint8_t> DbTail, IdxTail;
  std::vector<uint8_t> Slots;
};

class Writer {
 public:
  void Bytes(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    Out.insert(Out.end(), b, b + n);
  }
  void U16(uint16_t v) {
    uint8_t b[2];
    PutU16(b, v);
    Bytes(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    PutU32(b, v);
    Bytes(b, 4);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  void Text(const std::string &s) {
    U16(static_cast<uint16_t>(s.size()));
    Bytes(s.data(), s.size());
  }
  void Blob(const std::vector<uint8_t> &v) {
    U32(static_cast<uint32_t>(v.size()));
    Bytes(v.data(), v.size());
  }
  std::vector<uint8_t> Out;
};

class Reader {
 public:
  Reader(const uint8_t *p, size_t n) : P(p), N(n) {}
  bool Bytes(void *out, size_t n) {
    if (N - At < n) return false;
    std::memcpy(out, P + At, n);
    At += n;
    return true;
  }
  bool U16(uint16_t *v) {
    uint8_t b[2];
    if (!Bytes(b, 2)) return false;
    *v = GetU16(b);
    return true;
  }
  bool U32(uint32_t *v) {
    uint8_t b[4];
    if (!Bytes(b, 4)) return false;
    *v = GetU32(b);
    return true;
  }
  bool U64(uint64_t *v) {
    uint32_t lo = 0, hi = 0;
    if (!U32(&lo) || !U32(&hi)) return false;
    *v = lo | (static_cast<uint64_t>(hi) << 32);
    return true;
  }
  bool I64(int64_t *v) {
    uint64_t u = 0;
    if (!U64(&u)) return false;
    *v = static_cast<int64_t>(u);
    return true;
  }
  bool Text(std::string *s) {
    uint16_t n = 0;
    if (!U16(&n) || N - At < n) return false;
    s->assign(reinterpret_cast<const char *>(P + At), n);
    At += n;
    return true;
  }
  bool Blob(std::vector<uint8_t> *v) {
    uint32_t n = 0;
    if (!U32(&n) || N - At < n) return false;
    v->assign(P + At, P + At + n);
    At += n;
    return true;
  }
  size_t Offset() const { return At; }

 private:
  const uint8_t *P;
  size_t N, At = 0;
};

std::vector<uint8_t> Encode(const Journal &j) {
  Writer w;
  w.Bytes(kMagic, kMagicBytes);
  w.Text(j.Db);
  w.Text(j.Idx);
  for (uint64_t v : {j.DbDevice, j.DbInode, j.IdxDevice, j.IdxInode}) w.U64(v);
  for (int64_t v : {j.DbLength, j.DbWhole, j.DbPlanned}) w.U64(static_cast<uint64_t>(v));
  w.U32(static_cast<uint32_t>(j.Count));
  for (int64_t v : {j.IdxLength, j.IdxWhole, j.IdxPlanned}) w.U64(static_cast<uint64_t>(v));
  w.Bytes(j.IdxHeader, kIndexHeaderBytes);
  w.Blob(j.DbTail);
  w.Blob(j.IdxTail);
  w.Blob(j.Slots);
  w.U32(Fnv1a(w.Out.data(), w.Out.size()));
  return w.Out;
}

bool Decode(const std::vector<uint8_t> &bytes, Journal *j) {
  if (bytes.size() < kMagicBytes + 4 || std::memcmp(bytes.data(), kMagic, kMagicBytes) != 0)
    return false;
  const size_t body = bytes.size() - 4;
  if (Fnv1a(bytes.data(), body) != GetU32(bytes.data() + body)) return false;
  Reader r(bytes.data() + kMagicBytes, body - kMagicBytes);
  uint32_t count = 0;
  bool ok = r.Text(&j->Db) && r.Text(&j->Idx) && r.U64(&j->DbDevice) && r.U64(&j->DbInode) &&
            r.U64(&j->IdxDevice) && r.U64(&j->IdxInode) && r.I64(&j->DbLength) &&
            r.I64(&j->DbWhole) && r.I64(&j->DbPlanned) && r.U32(&count) && r.I64(&j->IdxLength) &&
            r.I64(&j->IdxWhole) && r.I64(&j->IdxPlanned) &&
            r.Bytes(j->IdxHeader, kIndexHeaderBytes) && r.Blob(&j->DbTail) && r.Blob(&j->IdxTail) &&
            r.Blob(&j->Slots);
  j->Count = static_cast<int32_t>(count);
  return ok && r.Offset() == body - kMagicBytes;
}

// One file of the pair locked exclusively for the whole append, as an
// exported call holds it.
struct Locked {
  std::string Name;
  File F;
  Locked() = default;
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
  ~Locked() { Release(); }
  void Release() {
    if (!F.IsOpen()) return;
    pf::Unlock(F.H);
    pf::Close(F.H);
    F.H = pf::kBadHandle;
  }
};

// Opens and locks an existing file (the database file finishing an
// interrupted purge first, as the library's open does). 0 or errno.
int Hold(const std::string &name, bool isDb, Locked *l) {
  l->Name = name;
  OpenRequest req;
  if (isDb)
    req.UnderLock = [&] {
      const int r = purge::Recover(name);
      return r;
    };
  return OpenLocked(name.c_str(), req, &l->F);
}

std::string HoldError(const std::string &name, int e) {
  if (e == ENOENT) return name + ": no such file";
  return name + ": cannot be opened: " + pf::ErrorText(e);
}

// Reads [from, to) of a file.
Status ReadRange(const File &f, int64_t from, int64_t to, std::vector<uint8_t> *out) {
  out->resize(static_cast<size_t>(std::max<int64_t>(0, to - from)));
  if (out->empty()) return Status::Ok;
  return f.ReadExact(from, out->data(), out->size());
}

Status WriteJournal(const std::string &path, const Journal &j) {
  const std::vector<uint8_t> bytes = Encode(j);
  pf::Handle h = pf::kBadHandle;
  if (pf::CreateExclusive(path.c_str(), &h) != 0) return Status::IoError;
  bool ok = pf::WriteAt(h, 0, bytes.data(), bytes.size()) == 0 && pf::Sync(h) == 0;
  ok = pf::Close(h) == 0 && ok;
  ok = ok && pf::SyncDirectoryOf(path.c_str()) == 0;
  if (!ok) pf::Remove(path.c_str());
  return ok ? Status::Ok : Status::IoError;
}

Status RemoveJournal(const std::string &path) {
  const int e = pf::Remove(path.c_str());
  if (e != 0 && e != ENOENT) return Status::IoError;
  return pf::SyncDirectoryOf(path.c_str()) == 0 ? Status::Ok : Status::IoError;
}

// Reads the journal at `path`: Ok with *whole false when it does not read
// back whole (it was being written when the process died).
Status ReadJournal(const std::string &path, Journal *j, bool *whole) {
  File f;
  if (OpenExistingFile(path.c_str(), &f) != 0) return Status::IoError;
  pf::FileId id;
  Status s = pf::Stat(f.H, &id) == 0 ? Status::Ok : Status::IoError;
  std::vector<uint8_t> bytes;
  if (s == Status::Ok && id.Length > kMaxJournalBytes) s = Status::Damaged;
  if (s == Status::Ok) s = ReadRange(f, 0, id.Length, &bytes);
  pf::Close(f.H);
  if (s == Status::IoError) return s;
  *whole = s == Status::Ok && Decode(bytes, j);
  return Status::Ok;
}

// Puts the old links back: every link of a node below `whole` that reaches
// a node at or after it (a new one) is followed along the new nodes, in the
// same direction, to the first old node (or the list's end) it reaches.
Status RestoreLinks(File &x, int64_t whole, std::string *error) {
  std::vector<uint8_t> added;
  if (ReadRange(x, whole, x.Length, &added) != Status::Ok) {
    *error = "the appended nodes could not be read";
    return Status::IoError;
  }
  const int64_t addedNodes = static_cast<int64_t>(added.size() / kNodeBytes);
  auto original = [&](int32_t link, size_t field, int32_t *out) {
    int64_t v = link;
    for (int64_t steps = 0; v >= whole; ++steps) {
      const int64_t rel = v - whole;
      if (steps > addedNodes || rel % static_cast<int64_t>(kNodeBytes) != 0 ||
          rel / static_cast<int64_t>(kNodeBytes) >= addedNodes)
        return false;
      v = GetI32(added.data() + rel + static_cast<int64_t>(field));
    }
    *out = static_cast<int32_t>(v);
    return true;
  };
  std::vector<uint8_t> buf;
  const int64_t nodes = (whole - static_cast<int64_t>(kIndexHeaderBytes)) / kNodeBytes;
  const int64_t perChunk = static_cast<int64_t>(kChunkBytes / kNodeBytes);
  for (int64_t first = 0; first < nodes; first += perChunk) {
    const int64_t from = kIndexHeaderBytes + first * static_cast<int64_t>(kNodeBytes);
    const int64_t to = kIndexHeaderBytes + std::min(nodes, first + perChunk) * kNodeBytes;
    if (ReadRange(x, from, to, &buf) != Status::Ok) {
      *error = "the index file could not be read";
      return Status::IoError;
    }
    for (size_t at = 0; at < buf.size(); at += kNodeBytes) {
      for (size_t field : {kNodeNextOffset, kNodePreviousOffset}) {
        const int32_t link = GetI32(buf.data() + at + field);
        if (link < whole) continue;
        int32_t old = 0;
        if (!original(link, field, &old)) {
          *error = "a link of node " + std::to_string(from + static_cast<int64_t>(at)) +
                   " reaches past the appended nodes; `merix reindex` rebuilds the index file";
          return Status::Damaged;
        }
        uint8_t v[4];
        PutI32(v, old);
        if (pf::WriteAt(x.H, from + static_cast<int64_t>(at + field), v, 4) != 0) {
          *error = "the index file could not be written";
          return Status::IoError;
        }
      }
    }
  }
  return Status::Ok;
}

// Takes the pair back to what the journal describes. `d` is the database
// file, held; the index file is held here.
Status RecoverLocked(Locked &d, const std::string &path, std::string *error, bool *recovered) {
  Journal j;
  bool whole = false;
  if (ReadJournal(path, &j, &whole) != Status::Ok) {
    *error = path + ": the append journal could not be read";
    return Status::IoError;
  }
  *recovered = true;
  // A journal that is not whole was never followed by a write; one of
  // another file (the pair was replaced since) describes nothing here.
  if (!whole || d.F.Id.Device != j.DbDevice || d.F.Id.Inode != j.DbInode) {
    if (RemoveJournal(path) == Status::Ok) return Status::Ok;
    *error = path + ": could not be removed";
    return Status::IoError;
  }
  Locked x;
  if (!j.Idx.empty()) {
    const int e = Hold(j.Idx, false, &x);
    if (e != 0) {
      *error = HoldError(j.Idx, e);
      return Status::IoError;
    }
  }
  const bool idxSame = x.F.IsOpen() && x.F.Id.Device == j.IdxDevice && x.F.Id.Inode == j.IdxInode;
  const bool dbFits = d.F.Length >= j.DbWhole && d.F.Length <= j.DbPlanned;
  const bool idxFits = !idxSame || (x.F.Length >= j.IdxWhole && x.F.Length <= j.IdxPlanned);
  // Each byte after the old slots is what the append wrote there or what
  // was there before it.
  std::vector<uint8_t> after;
  if (dbFits && ReadRange(d.F, j.DbWhole, d.F.Length, &after) != Status::Ok) {
    *error = d.Name + ": could not be read";
    return Status::IoError;
  }
  bool ours = true;
  for (size_t p = 0; p < after.size() && ours; ++p)
    ours = (p < j.Slots.size() && after[p] == j.Slots[p]) ||
           (p < j.DbTail.size() && after[p] == j.DbTail[p]);
  if (!dbFits || !ours || !idxFits || (!j.Idx.empty() && !idxSame)) {
    *error = d.Name + ": an interrupted append left its journal (" + path +
             "), but the files changed since in a way it cannot explain; it stays";
    return Status::Damaged;
  }
  if (idxSame) {
    Status s = RestoreLinks(x.F, j.IdxWhole, error);
    if (s != Status::Ok) {
      *error = j.Idx + ": " + *error;
      return s;
    }
    uint8_t header[kIndexHeaderBytes];
    if (x.F.ReadExact(0, header, kIndexHeaderBytes) != Status::Ok) {
      *error = j.Idx + ": the header could not be read";
      return Status::IoError;
    }
    for (int i = 0; i < kIndexCount; ++i) {
      std::memcpy(header + ListFirstAt(i), j.IdxHeader + ListFirstAt(i), 4);
      std::memcpy(header + ListLastAt(i), j.IdxHeader + ListLastAt(i), 4);
    }
    if (pf::WriteAt(x.F.H, 0, header, kIndexHeaderBytes) != 0 ||
        (!j.IdxTail.empty() &&
         pf::WriteAt(x.F.H, j.IdxWhole, j.IdxTail.data(), j.IdxTail.size()) != 0) ||
        pf::Truncate(x.F.H, j.IdxLength) != 0 || pf::Sync(x.F.H) != 0) {
      *error = j.Idx + ": could not be written";
      return Status::IoError;
    }
  }
  uint8_t count[4];
  PutI32(count, j.Count);
  if (pf::WriteAt(d.F.H, kDBNumberOfRecsOffset, count, 4) != 0 ||
      (!j.DbTail.empty() && pf::WriteAt(d.F.H, j.DbWhole, j.DbTail.data(), j.DbTail.size()) != 0) ||
      pf::Truncate(d.F.H, j.DbLength) != 0 || pf::Sync(d.F.H) != 0) {
    *error = d.Name + ": could not be written";
    return Status::IoError;
  }
  d.F.Length = j.DbLength;
  if (RemoveJournal(path) != Status::Ok) {
    *error = path + ": could not be removed";
    return Status::IoError;
  }
  return Status::Ok;
}

// Recovers a journal left beside the held database file, if any.
Status RecoverIfLeft(Locked &d, std::string *error, bool *recovered) {
  *recovered = false;
  const std::string path = AppendJournalPath(d.Name);
  pf::FileId id;
  const int e = pf::StatPath(path.c_str(), &id);
  if (e == ENOENT) return Status::Ok;
  if (e != 0) {
    *error = path + ": cannot be examined: " + pf::ErrorText(e);
    return Status::IoError;
  }
  return RecoverLocked(d, path, error, recovered);
}

Status AppendLocked(Locked &d, Locked *x, int32_t recordBytes,
                    const std::function<bool(std::vector<uint8_t> *image)> &next, int64_t *appended,
                    std::string *error) {
  if (d.F.ReadOnly || (x != nullptr && x->F.ReadOnly)) {
    *error = (d.F.ReadOnly ? d.Name : x->Name) + ": cannot be written";
    return Status::IoError;
  }
  if (d.F.Length < static_cast<int64_t>(kDBHeaderBytes) ||
      (x != nullptr && x->F.Length < static_cast<int64_t>(kIndexHeaderBytes)))
    return Status::NotFound;  // no header yet: the bulk pass makes one
  uint8_t header[kDBHeaderBytes];
  if (d.F.ReadExact(0, header, kDBHeaderBytes) != Status::Ok) {
    *error = d.Name + ": the header could not be read";
    return Status::IoError;
  }
  const int32_t size = GetI32(header + kDBSizeOfRecordOffset);
  if (size < kMinRecordBytes || size > kMaxRecordBytes) return Status::NotFound;
  if (recordBytes > 0 && recordBytes != size) {
    *error = d.Name + ": holds records of " + std::to_string(size) + " bytes, not " +
             std::to_string(recordBytes);
    return Status::BadArgument;
  }
  const int64_t slot = static_cast<int64_t>(size) + kMarkBytes;
  const int64_t w0 = (d.F.Length - static_cast<int64_t>(kDBHeaderBytes)) / slot;
  const int64_t dbWhole = kDBHeaderBytes + w0 * slot;

  // Every image first: the journal names the lengths the append ends at.
  std::vector<uint8_t> slots, image;
  int64_t k = 0;
  for (; next(&image); ++k) {
    if (image.size() != static_cast<size_t>(size)) {
      *error = "record " + std::to_string(k + 1) + " of the input is " +
               std::to_string(image.size()) + " bytes long; the records of " + d.Name + " are " +
               std::to_string(size);
      return Status::BadArgument;
    }
    slots.insert(slots.end(), kLiveMark, kLiveMark + kMarkBytes);
    slots.insert(slots.end(), image.begin(), image.end());
  }
  if (appended != nullptr) *appended = k;
  if (k == 0) return Status::Ok;  // nothing to add: the files stay as they are
  const int64_t nodeBytes = kIndexCount * static_cast<int64_t>(kNodeBytes);
  Journal j;
  j.Db = purge::AbsolutePath(d.Name);
  j.DbDevice = d.F.Id.Device;
  j.DbInode = d.F.Id.Inode;
  j.DbLength = d.F.Length;
  j.DbWhole = dbWhole;
  j.DbPlanned = dbWhole + k * slot;
  j.Slots = slots;
  j.Count = GetI32(header + kDBNumberOfRecsOffset);
  if (j.DbPlanned > INT32_MAX) {
    *error = d.Name + ": would grow beyond the 2 GiB that 32-bit offsets reach";
    return Status::IoError;
  }
  if (x != nullptr) {
    j.Idx = purge::AbsolutePath(x->Name);
    j.IdxDevice = x->F.Id.Device;
    j.IdxInode = x->F.Id.Inode;
    j.IdxLength = x->F.Length;
    j.IdxWhole = kIndexHeaderBytes + NodeCapacity(x->F.Length) * kNodeBytes;
    j.IdxPlanned = j.IdxWhole + k * nodeBytes;
    if (j.IdxPlanned > INT32_MAX) {
      *error = x->Name + ": would grow beyond the 2 GiB that 32-bit offsets reach";
      return Status::IoError;
    }
    if (x->F.ReadExact(0, j.IdxHeader, kIndexHeaderBytes) != Status::Ok ||
        ReadRange(x->F, j.IdxWhole, x->F.Length, &j.IdxTail) != Status::Ok) {
      *error = x->Name + ": could not be read";
      return Status::IoError;
    }
  }
  if (j.Db.empty() || (x != nullptr && j.Idx.empty())) {
    *error = d.Name + ": its full name could not be determined";
    return Status::IoError;
  }
  if (ReadRange(d.F, dbWhole, d.F.Length, &j.DbTail) != Status::Ok) {
    *error = d.Name + ": could not be read";
    return Status::IoError;
  }
  const std::string path = AppendJournalPath(d.Name);
  if (WriteJournal(path, j) != Status::Ok) {
    *error = path + ": the append journal could not be written beside " + d.Name;
    return Status::IoError;
  }

  // From here every write goes through one undo: a failure takes all of
  // them back, and the journal then describes the files as they are.
  Undo undo;
  INDEX engine;  // the engine's insertion, its lists in memory
  Status s = Status::Ok;
  auto fail = [&](const std::string &why) {
    if (undo.Rollback()) RemoveJournal(path);
    *error = why;
    return Status::IoError;
  };
  if (undo.Write(d.F, dbWhole, slots.data(), slots.size(), nullptr) != Status::Ok)
    return fail(d.Name + ": could not be written");
  if (x != nullptr) {
    std::memcpy(engine.IHeader.Buffer, j.IdxHeader, kIndexHeaderBytes);
    engine.IdxFile = x->F;
    engine.Index = x->F.H;
    for (int64_t t = 0; t < k; ++t) {
      const auto at = static_cast<int32_t>(dbWhole + t * slot);
      s = engine.AddIndexEntry(at, slots.data() + t * slot + kMarkBytes, static_cast<size_t>(size),
                               undo);
      // A damaged list gets no node and keeps the record, as ADDRECORD does.
      if (s == Status::IoError) return fail(x->Name + ": could not be written");
    }
  }
  // The count covers every slot written (an orphan slot before them
  // becomes a record, as ADDRECORD makes it).
  int64_t count = j.Count;
  for (int64_t t = 0; t < k; ++t)
    count = std::min<int64_t>(std::max(count + 1, w0 + t + 1), INT32_MAX);
  uint8_t v[4];
  PutI32(v, static_cast<int32_t>(count));
  if (undo.Write(d.F, kDBNumberOfRecsOffset, v, 4, header + kDBNumberOfRecsOffset) != Status::Ok)
    return fail(d.Name + ": could not be written");
  if (pf::Sync(d.F.H) != 0 || (x != nullptr && pf::Sync(engine.IdxFile.H) != 0))
    return fail(d.Name + ": could not be made durable");
  // The commit: without the journal the new records stand. When it cannot
  // go, the writes are taken back so that it describes the files.
  if (RemoveJournal(path) != Status::Ok) {
    undo.Rollback();
    *error = path + ": could not be removed";
    return Status::IoError;
  }
  return Status::Ok;
}

}  // namespace

// Measured at 200,000 records of workload W: an insertion costs about 37
// us, the bulk pass about 2.2 us per record the pair holds, the lists'
// first load a part of that. So in place pays while the records added are
// fewer than about a twentieth of those held; a thirty-second leaves room.
bool InPlaceIsCheaper(int64_t existing, int64_t adding) {
  return existing > 0 && adding >= 0 && adding <= existing / 32;
}

std::string AppendJournalPath(const std::string &db) { return db + "-append"; }

Status AppendInPlace(const std::string &db, int32_t recordBytes, const std::string &idx,
                     const std::function<bool(std::vector<uint8_t> *image)> &next,
                     int64_t *appended, std::string *error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (appended != nullptr) *appended = 0;
  try {
    Locked d;
    int e = Hold(db, true, &d);
    if (e == ENOENT) return Status::NotFound;
    if (e != 0) {
      *error = HoldError(db, e);
      return Status::IoError;
    }
    bool recovered = false;
    if (Status s = RecoverIfLeft(d, error, &recovered); s != Status::Ok) return s;
    Locked x;
    if (!idx.empty()) {
      e = Hold(idx, false, &x);
      if (e == ENOENT) return Status::NotFound;
      if (e != 0) {
        *error = HoldError(idx, e);
        return Status::IoError;
      }
      if (d.F.Id.SameFileAs(x.F.Id)) {
        *error = idx + ": is the same file as the database file " + db;
        return Status::BadArgument;
      }
    }
    return AppendLocked(d, idx.empty() ? nullptr : &x, recordBytes, next, appended, error);
  } catch (const std::bad_alloc &) {
    *error = db + ": out of memory";
    return Status::IoError;
  }
}

Status AppendRecords(const std::string &db, int32_t recordBytes, const std::string &idx,
                     int64_t count, const std::function<bool(std::vector<uint8_t> *image)> &next,
                     int64_t *appended, std::string *error,
                     const std::function<void(double)> &progress, bool *inPlace) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (inPlace != nullptr) *inPlace = false;
  pf::FileId id;
  const bool there = pf::StatPath(db.c_str(), &id) == 0;
  const int64_t slot = static_cast<int64_t>(recordBytes) + kMarkBytes;
  const int64_t existing =
      there && recordBytes > 0 && id.Length > static_cast<int64_t>(kDBHeaderBytes)
          ? (id.Length - static_cast<int64_t>(kDBHeaderBytes)) / slot
          : 0;
  if (InPlaceIsCheaper(existing, count) && count * slot <= kMaxSlotBytes) {
    const Status s = AppendInPlace(db, recordBytes, idx, next, appended, error);
    if (s != Status::NotFound) {
      if (inPlace != nullptr) *inPlace = s == Status::Ok;
      if (s == Status::Ok && progress) progress(1.0);
      return s;
    }
  } else if (there) {
    // The bulk pass copies the files as they are: an interrupted in-place
    // append is taken back first.
    bool recovered = false;
    if (Status s = RecoverAppend(db, error, &recovered); s != Status::Ok) return s;
  }
  return BulkAppend(db, recordBytes, idx, next, appended, error, progress);
}

Status RecoverAppend(const std::string &db, std::string *error, bool *recovered) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  bool any = false;
  if (recovered != nullptr) *recovered = false;
  pf::FileId id;
  if (pf::StatPath(AppendJournalPath(db).c_str(), &id) == ENOENT) return Status::Ok;
  try {
    Locked d;
    const int e = Hold(db, true, &d);
    if (e != 0) {
      *error = HoldError(db, e);
      return Status::IoError;
    }
    const Status s = RecoverIfLeft(d, error, &any);
    if (recovered != nullptr) *recovered = any;
    return s;
  } catch (const std::bad_alloc &) {
    *error = db + ": out of memory";
    return Status::IoError;
  }
}

}  // namespace merix
