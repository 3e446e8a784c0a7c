// The whole-file writers: bulk append, index rebuild, and the small repairs
// (undelete, record count, recovery of an interrupted purge), plus the
// creation of an empty pair.
//
// Bulk append. Per-record insertion puts a new key K before the first node
// whose key sorts after it; when there is none (every key so far is at most
// K) it goes after the last node when that node's key is smaller, and just
// before the last node when the keys are equal. In a list whose keys do not
// decrease, the outcome depends only on the keys and the order of insertion,
// so the final list can be computed for all new records at once: for the run
// of existing nodes with key K (r1..rp, as the file links them) and the new
// records with key K in insertion order (m1..mq), let g be the first
// insertion of any new key greater than K. When an existing node has a
// greater key, or no new member precedes g, the run becomes r1..rp m1..mq.
// Otherwise the j members inserted before g went in just before the run's
// last node, which stays last: r1..r(p-1) m1..mj rp m(j+1)..mq; and with no
// existing member (p = 0), m1 is that last node: m2..mj m1 m(j+1)..mq.
// Existing nodes keep their bytes but for links that now point elsewhere,
// the header its bytes but for the list ends, and the new nodes follow the
// last whole node, five per record, as the appends place them. When a list
// of the existing file is not sound (a link that is not a node start, a
// cycle, a back link that does not match, keys out of order, a node in two
// lists) the engine's own insertion runs record by record on the copy, so
// the result is again exactly that of one ADDRECORD per record.
#include "bulk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <numeric>

#include "file.h"
#include "filer.h"
#include "format.h"
#include "index.h"
#include "index_builder.h"
#include "key_order.h"
#include "node_table.h"
#include "platform/platform.h"
#include "purge_journal.h"

namespace merix {

using namespace format;
namespace pf = platform;

namespace {

constexpr size_t kChunkBytes = 1 << 20;

std::string ErrnoText(int e) { return e == ENOSPC ? "the disk is full" : platform::ErrorText(e); }

// Why the last write of this thread failed, when the reason helps: ": the
// disk is full" and the like; "" otherwise.
std::string WriteFailure() {
  const int e = pf::LastFailure();
  if (e == ENOSPC) return ": the disk is full";
#ifdef EDQUOT
  if (e == EDQUOT) return ": the disk quota is used up";
#endif
  return "";
}

// A path to a file of the pair: not empty and no NUL. Its length is the
// file system's business; only the name stored in the header is limited.
bool PathFits(const std::string &name) {
  return !name.empty() && name.find('\0') == std::string::npos;
}

// The names of the pair: each a path (the index file's when it is named),
// and not one name for both.
Status CheckNames(const std::string &db, const std::string &idx, std::string *error) {
  if (!PathFits(db)) {
    *error = "a database file must be named (a path without a NUL byte)";
    return Status::BadArgument;
  }
  if (!idx.empty() && !PathFits(idx)) {
    *error = "an index file name cannot hold a NUL byte";
    return Status::BadArgument;
  }
  if (idx == db) {
    *error = db + ": named as both the database file and the index file";
    return Status::BadArgument;
  }
  return Status::Ok;
}

// One file of the pair as a writing call holds it: opened for reading and
// writing and locked exclusively, as an exported call holds it. A file this
// call created empty is removed again unless the new content took its name.
struct Held {
  std::string Name;
  File F;
  bool Created = false;
  bool Replaced = false;
  Held() = default;
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  ~Held() {
    if (!F.IsOpen()) return;
    if (Created && !Replaced) pf::Remove(purge::ResolveLink(Name).c_str());
    pf::Unlock(F.H);
    pf::Close(F.H);
  }
};

// Opens and locks `name` the way the library's open does (creating it when
// `create`, finishing an interrupted purge first when `recover`).
Status Hold(const std::string &name, bool create, bool recover, Held *h, std::string *error) {
  h->Name = name;
  if (recover) {
    // Something at the journal's name that is not a journal: the library
    // goes on as if it were not there, but nothing could be replaced.
    const purge::Found f = purge::Look(name);
    if (f.What == purge::Found::NotAJournal) {
      *error = f.Path + ": is " + f.Text + ", not a journal (the name is kept for the journal of " +
               name + "); remove it";
      return Status::IoError;
    }
  }
  OpenRequest req;
  req.Create = create;
  int recovered = 0;
  if (recover)
    req.UnderLock = [&] {
      const int r = purge::Recover(name);
      if (r != 0) recovered = r;
      return r;
    };
  const int e = OpenLocked(name.c_str(), req, &h->F, &h->Created);
  if (e == 0) return Status::Ok;
  if (recovered < 0) {
    *error = name + ": an interrupted command left its journal (" + purge::JournalPath(name) +
             ") and it could not be completed";
    return Status::IoError;
  }
  if (e == ENOENT) {
    *error = name + ": no such file";
    return Status::NotFound;
  }
  if (pf::RefusesWriting(e)) {
    *error = name + ": cannot be written (" + ErrnoText(e) + ")";
    return Status::IoError;
  }
  *error = name + ": cannot be opened: " + ErrnoText(e);
  return Status::IoError;
}

// Holds the database file (finishing an interrupted purge first) and, when
// `idx` is named, the index file, both created when `create`. One file
// reached by both names is refused.
Status HoldPair(const std::string &db, const std::string &idx, bool create, Held *d, Held *x,
                std::string *error) {
  Status s = Hold(db, create, true, d, error);
  if (s != Status::Ok || idx.empty()) return s;
  s = Hold(idx, create, false, x, error);
  if (s != Status::Ok) return s;
  if (d->F.Id.SameFileAs(x->F.Id)) {
    *error = idx + ": is the same file as the database file " + db;
    return Status::BadArgument;
  }
  return Status::Ok;
}

// Reads the database header of a held file; Damaged (with words) when the
// file is not a database file.
Status ReadDbHeader(const Held &d, FILER::DBHeader *h, std::string *error) {
  if (d.F.Length < static_cast<int64_t>(kDBHeaderBytes)) {
    *error = d.Name + ": not a database file: " + std::to_string(d.F.Length) +
             " bytes long, shorter than the 300-byte header";
    return Status::Damaged;
  }
  if (d.F.ReadExact(0, h->Buffer, kDBHeaderBytes) != Status::Ok) {
    *error = d.Name + ": the header could not be read";
    return Status::IoError;
  }
  const int32_t size = h->SizeOfRecord();
  if (size < kMinRecordBytes || size > kMaxRecordBytes) {
    *error = d.Name + ": not a database file: the header's record size is " + std::to_string(size) +
             ", outside 1 to 65534";
    return Status::Damaged;
  }
  return Status::Ok;
}

Status ReadIdxHeader(const Held &x, uint8_t *header, std::string *error) {
  if (x.F.Length < static_cast<int64_t>(kIndexHeaderBytes)) {
    *error = x.Name + ": not an index file: " + std::to_string(x.F.Length) +
             " bytes long, shorter than the 1790-byte header";
    return Status::Damaged;
  }
  if (x.F.ReadExact(0, header, kIndexHeaderBytes) != Status::Ok) {
    *error = x.Name + ": the header could not be read";
    return Status::IoError;
  }
  return Status::Ok;
}

// A 4-byte little-endian value to put at an offset of a copied file.
struct Patch {
  int64_t At;
  int32_t Value;
  bool operator<(const Patch &o) const { return At < o.At; }
};

// Copies [0, bytes) of `from` to `to`, with `patches` (sorted) applied.
Status CopyFile(const File &from, pf::Handle to, int64_t bytes, const std::vector<Patch> &patches) {
  std::vector<uint8_t> buf(kChunkBytes);
  size_t p = 0;
  for (int64_t at = 0; at < bytes;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kChunkBytes, bytes - at));
    if (from.ReadExact(at, buf.data(), n) != Status::Ok) return Status::IoError;
    // A patch may begin in the chunk before; its bytes are placed one by one.
    while (p > 0 && patches[p - 1].At + 4 > at) --p;
    for (; p < patches.size() && patches[p].At < at + static_cast<int64_t>(n); ++p) {
      uint8_t v[4];
      PutI32(v, patches[p].Value);
      for (int b = 0; b < 4; ++b) {
        const int64_t o = patches[p].At + b;
        if (o >= at && o < at + static_cast<int64_t>(n)) buf[static_cast<size_t>(o - at)] = v[b];
      }
    }
    if (pf::WriteAt(to, at, buf.data(), n) != 0) return Status::IoError;
    at += static_cast<int64_t>(n);
  }
  return Status::Ok;
}

// The final order of list i after inserting every new record, as items:
// existing node k as -(k + 1), new record t as t.
std::vector<int64_t> MergedOrder(const NodeTable &table, const std::vector<uint32_t> &existing,
                                 const IndexBuilder &keys, int i) {
  const size_t n = keys.Records();
  // By key, equal keys in insertion order.
  const KeyOrder order = SortByKey(n, [&](uint32_t t) { return keys.Key(t, i); });
  const std::vector<uint32_t> &sorted = order.Records;
  // suffixMin[b]: the first insertion among sorted[b..].
  std::vector<uint32_t> suffixMin(n + 1, UINT32_MAX);
  for (size_t b = n; b-- > 0;) suffixMin[b] = std::min(suffixMin[b + 1], sorted[b]);

  std::vector<int64_t> out;
  out.reserve(existing.size() + n);
  size_t a = 0, b = 0;
  while (a < existing.size() || b < n) {
    // The next key K: the existing run with K (a0..a), the new one (b0..b).
    int c = a < existing.size() ? -1 : 1;
    if (a < existing.size() && b < n)
      c = CompareKeys(table.Key(existing[a]), keys.Key(sorted[b], i));
    const size_t a0 = a, b0 = b;
    if (c <= 0) {
      const std::string_view k = table.Key(existing[a]);
      for (++a; a < existing.size() && table.Key(existing[a]) == k;) ++a;
    }
    if (c >= 0) {
      for (++b; b < n && order.SameAsBefore[b];) ++b;
    }
    // The new members in insertion order.
    const uint32_t *members = sorted.data() + b0;
    const size_t m = b - b0;
    size_t j = 0;
    if (a == existing.size()) {
      // No existing node sorts after K: the run stands at the tail until
      // the first greater key arrives.
      const uint32_t g = suffixMin[b];
      j = static_cast<size_t>(std::lower_bound(members, members + m, g) - members);
    }
    const size_t p = a - a0;
    auto emitExisting = [&](size_t from, size_t to) {
      for (size_t x = from; x < to; ++x) out.push_back(-static_cast<int64_t>(existing[x]) - 1);
    };
    auto emitNew = [&](size_t from, size_t to) {
      for (size_t x = from; x < to; ++x) out.push_back(members[x]);
    };
    if (p >= 1) {
      emitExisting(a0, a - 1);
      emitNew(0, j);
      emitExisting(a - 1, a);
      emitNew(j, m);
    } else if (j >= 2) {
      emitNew(1, j);
      emitNew(0, 1);
      emitNew(j, m);
    } else {
      emitNew(0, m);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string StoredName(const std::string &path) {
  if (path.size() <= kMaxNameChars) return path;
#ifdef _WIN32
  const size_t slash = path.find_last_of("/\\:");
#else
  const size_t slash = path.rfind('/');
#endif
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.size() <= kMaxNameChars) return base;
  size_t cut = kMaxNameChars;
  while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
  return base.substr(0, cut);
}

Status CreatePair(const std::string &db, int32_t recordBytes, const std::string &idx,
                  const std::vector<KeyDefinition> &keys, std::string *error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (Status s = CheckNames(db, idx, error); s != Status::Ok) return s;
  if (recordBytes < kMinRecordBytes || recordBytes > kMaxRecordBytes) {
    *error = "record size " + std::to_string(recordBytes) + " is outside 1 to 65534";
    return Status::BadArgument;
  }
  if (idx.empty() && !keys.empty()) {
    *error = "key definitions need an index file";
    return Status::BadArgument;
  }
  INDEX::IndexHeader ih;  // all zeros, as a new INDEX holds it
  for (const KeyDefinition &k : keys) {
    if (k.Index < 0 || k.Index >= kIndexCount || k.Entry < 0 || k.Entry >= kSegmentCount) {
      *error = "key " + k.Name + ": index " + std::to_string(k.Index) + " entry " +
               std::to_string(k.Entry) + " is outside 0 to 4";
      return Status::BadArgument;
    }
    if (k.Name.size() > kMaxSegmentNameChars || k.Name.find('\0') != std::string::npos) {
      *error = "key " + k.Name + ": a key name has at most 41 characters";
      return Status::BadArgument;
    }
    if (k.Type < INT16_MIN || k.Type > INT16_MAX) {
      *error = "key " + k.Name + ": type " + std::to_string(k.Type) + " is not a 16-bit value";
      return Status::BadArgument;
    }
    INDEX::IEntry e;  // what CREATEINDEX stores: the name NUL-padded, InUse 1
    e.InUse = 1;
    std::memcpy(e.Name, k.Name.data(), k.Name.size());
    e.Offset = k.Offset;
    e.Length = k.Length;
    e.Type = static_cast<int16_t>(k.Type);
    ih.SetEntry(k.Index, k.Entry, e);
  }
  FILER::DBHeader h;
  h.Init(StoredName(db).c_str(), recordBytes);

  pf::Handle d = pf::kBadHandle, x = pf::kBadHandle;
  int e = pf::CreateExclusive(db.c_str(), &d);
  if (e != 0) {
    *error = db + (e == EEXIST ? ": exists already" : ": cannot be created: " + ErrnoText(e));
    return Status::IoError;
  }
  auto undo = [&](const std::string &why) {
    if (x != pf::kBadHandle) {
      pf::Close(x);
      pf::Remove(idx.c_str());
    }
    pf::Close(d);
    pf::Remove(db.c_str());
    *error = why;
    return Status::IoError;
  };
  // Whoever opens the new files before they hold their headers waits.
  if (pf::Lock(d) != 0) return undo(db + ": cannot be locked");
  if (!idx.empty()) {
    e = pf::CreateExclusive(idx.c_str(), &x);
    if (e != 0) {
      x = pf::kBadHandle;
      return undo(idx +
                  (e == EEXIST ? ": exists already" : ": cannot be created: " + ErrnoText(e)));
    }
    if (pf::Lock(x) != 0) return undo(idx + ": cannot be locked");
    if (pf::WriteAt(x, 0, ih.Buffer, kIndexHeaderBytes) != 0)
      return undo(idx + ": the header could not be written" + WriteFailure());
  }
  if (pf::WriteAt(d, 0, h.Buffer, kDBHeaderBytes) != 0)
    return undo(db + ": the header could not be written" + WriteFailure());
  if (x != pf::kBadHandle && pf::Close(x) != 0) {
    x = pf::kBadHandle;
    pf::Remove(idx.c_str());
    return undo(idx + ": could not be closed");
  }
  x = pf::kBadHandle;
  if (pf::Close(d) != 0) {
    pf::Remove(db.c_str());
    if (!idx.empty()) pf::Remove(idx.c_str());
    *error = db + ": could not be closed";
    return Status::IoError;
  }
  return Status::Ok;
}

// ---------------------------------------------------------------------------

Status BulkAppend(const std::string &db, int32_t recordBytes, const std::string &idx,
                  const std::function<bool(std::vector<uint8_t> *image)> &next, int64_t *appended,
                  std::string *error, const std::function<void(double)> &progress) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (appended != nullptr) *appended = 0;
  if (Status s = CheckNames(db, idx, error); s != Status::Ok) return s;
  try {
    Held D, X;
    Status s = HoldPair(db, idx, true, &D, &X, error);
    if (s != Status::Ok) return s;

    // The database file as it is.
    FILER::DBHeader h;
    const int64_t dbLen = D.F.Length;
    if (dbLen == 0) {
      // An empty file is a new database: the header of SETUPDATABASE's name.
      if (recordBytes < kMinRecordBytes || recordBytes > kMaxRecordBytes) {
        *error = "record size " + std::to_string(recordBytes) + " is outside 1 to 65534";
        return Status::BadArgument;
      }
      h.Init(StoredName(db).c_str(), recordBytes);
    } else {
      s = ReadDbHeader(D, &h, error);
      if (s != Status::Ok) return s;
      if (recordBytes > 0 && recordBytes != h.SizeOfRecord()) {
        *error = db + ": holds records of " + std::to_string(h.SizeOfRecord()) + " bytes, not " +
                 std::to_string(recordBytes);
        return Status::BadArgument;
      }
    }
    const int32_t size = h.SizeOfRecord();
    const int64_t slot = static_cast<int64_t>(size) + kMarkBytes;
    const int64_t w0 = dbLen == 0 ? 0 : (dbLen - static_cast<int64_t>(kDBHeaderBytes)) / slot;

    // The index file as it is, and whether its lists can be merged.
    const bool withIndex = !idx.empty();
    uint8_t ih[kIndexHeaderBytes] = {};
    int64_t idxLen = 0, e0 = kIndexHeaderBytes;
    NodeTable table;
    std::vector<uint32_t> lists[kIndexCount];
    bool sound = true;
    if (withIndex) {
      idxLen = X.F.Length;
      if (idxLen > 0) {
        s = ReadIdxHeader(X, ih, error);
        if (s != Status::Ok) return s;
        e0 = kIndexHeaderBytes + NodeCapacity(idxLen) * kNodeBytes;
        s = table.Load([&](int64_t off, void *buf, size_t n) { return X.F.ReadExact(off, buf, n); },
                       idxLen, nullptr, ih);
        if (s != Status::Ok) {
          *error = idx + ": could not be read";
          return Status::IoError;
        }
        for (int i = 0; i < kIndexCount; ++i) {
          const INDEX::IndexHeader *hh = reinterpret_cast<const INDEX::IndexHeader *>(ih);
          sound = table.WalkSound(i, hh->IDXOffset(i), hh->IDXLast(i), &lists[i]) && sound;
        }
      }
    }

    purge::Plan plan;
    plan.Db = purge::AbsolutePath(db);
    if (withIndex) plan.Idx = purge::AbsolutePath(idx);
    if (plan.Db.empty() || (withIndex && plan.Idx.empty())) {
      *error = db + ": its full name could not be determined";
      return Status::IoError;
    }
    purge::Replacement rep(std::move(plan), "import");
    if (rep.Prepare() != Status::Ok) {
      *error = rep.Error();
      return Status::IoError;
    }
    auto writeFailed = [&](const std::string &name) {
      *error = name + ": a temporary copy beside it could not be written" + WriteFailure();
      return Status::IoError;
    };

    // The existing bytes are copied first; the new slots follow the last
    // whole slot.
    if (dbLen > 0 && CopyFile(D.F, rep.DbHandle(), dbLen, {}) != Status::Ok) return writeFailed(db);
    INDEX engine;  // the fallback: the engine's insertion on the copy
    const bool merge = withIndex && sound;
    if (withIndex && !merge) {
      if (CopyFile(X.F, rep.IdxHandle(), idxLen, {}) != Status::Ok) return writeFailed(idx);
      std::memcpy(engine.IHeader.Buffer, ih, kIndexHeaderBytes);
      engine.IdxFile.H = rep.IdxHandle();
      engine.IdxFile.Length = idxLen;
      engine.Index = rep.IdxHandle();
    }

    IndexBuilder keys(ih, static_cast<size_t>(size));  // the new records' keys
    Appender slots(rep.DbHandle(), kDBHeaderBytes + w0 * slot);
    std::vector<uint8_t> image, buf(static_cast<size_t>(slot));
    int64_t count = h.NumberOfRecs();
    for (int64_t t = 0; next(&image); ++t) {
      if (image.size() != static_cast<size_t>(size)) {
        *error = "record " + std::to_string(t + 1) + " of the input is " +
                 std::to_string(image.size()) + " bytes long; the records of " + db + " are " +
                 std::to_string(size);
        return Status::BadArgument;
      }
      const int64_t at = kDBHeaderBytes + (w0 + t) * slot;
      if (at + slot > INT32_MAX) {
        *error = db + ": would grow beyond the 2 GiB that 32-bit offsets reach";
        return Status::IoError;
      }
      if (withIndex && e0 + (t + 1) * kIndexCount * static_cast<int64_t>(kNodeBytes) > INT32_MAX) {
        *error = idx + ": would grow beyond the 2 GiB that 32-bit offsets reach";
        return Status::IoError;
      }
      std::memcpy(buf.data(), kLiveMark, kMarkBytes);
      std::memcpy(buf.data() + kMarkBytes, image.data(), image.size());
      if (slots.Put(buf.data(), buf.size()) != Status::Ok) return writeFailed(db);
      // The count covers the slot just written (an orphan slot before it
      // becomes a record).
      count = std::min<int64_t>(std::max<int64_t>(count + 1, w0 + t + 1), INT32_MAX);
      if (merge) {
        if (keys.Add(static_cast<int32_t>(at), image.data()) != Status::Ok) {
          *error = idx + ": would grow beyond the 2 GiB that 32-bit offsets reach";
          return Status::IoError;
        }
      } else if (withIndex) {
        Undo undo;
        if (engine.AddIndexEntry(static_cast<int32_t>(at), image.data(), image.size(), undo) ==
            Status::IoError)
          return writeFailed(idx);
        undo.Clear();
      }
      if (appended != nullptr) *appended = t + 1;
    }
    if (slots.Flush() != Status::Ok) return writeFailed(db);
    h.SetNumberOfRecs(static_cast<int32_t>(count));
    if (pf::WriteAt(rep.DbHandle(), 0, h.Buffer, kDBHeaderBytes) != 0) return writeFailed(db);

    if (merge) {
      const size_t n = keys.Records();
      std::vector<int32_t> nextOf(n * kIndexCount), prevOf(n * kIndexCount);
      std::vector<Patch> patches;
      INDEX::IndexHeader *hh = reinterpret_cast<INDEX::IndexHeader *>(ih);
      auto offsetOf = [&](int64_t item, int i) -> int32_t {
        if (item < 0)
          return static_cast<int32_t>(NodeTable::OffsetOf(static_cast<size_t>(-item - 1)));
        return static_cast<int32_t>(e0 +
                                    (item * kIndexCount + i) * static_cast<int64_t>(kNodeBytes));
      };
      for (int i = 0; i < kIndexCount; ++i) {
        if (progress) progress(0.5 + 0.3 * i / kIndexCount);
        const std::vector<int64_t> order = MergedOrder(table, lists[i], keys, i);
        for (size_t p = 0; p < order.size(); ++p) {
          const int32_t prev = p == 0 ? 0 : offsetOf(order[p - 1], i);
          const int32_t nxt = p + 1 == order.size() ? 0 : offsetOf(order[p + 1], i);
          if (order[p] >= 0) {
            const size_t node = static_cast<size_t>(order[p]) * kIndexCount + i;
            nextOf[node] = nxt;
            prevOf[node] = prev;
          } else {
            const size_t k = static_cast<size_t>(-order[p] - 1);
            const int64_t at = NodeTable::OffsetOf(k);
            if (table.Nodes[k].Next != nxt)
              patches.push_back({at + static_cast<int64_t>(kNodeNextOffset), nxt});
            if (table.Nodes[k].Previous != prev)
              patches.push_back({at + static_cast<int64_t>(kNodePreviousOffset), prev});
          }
        }
        if (n > 0) {  // insertion rewrites the list ends; without one nothing changes
          hh->SetIDXOffset(i, offsetOf(order.front(), i));
          hh->SetIDXLast(i, offsetOf(order.back(), i));
        }
      }
      std::sort(patches.begin(), patches.end());
      if (idxLen > 0 && CopyFile(X.F, rep.IdxHandle(), idxLen, patches) != Status::Ok)
        return writeFailed(idx);
      if (pf::WriteAt(rep.IdxHandle(), 0, ih, kIndexHeaderBytes) != 0) return writeFailed(idx);
      Appender nodes(rep.IdxHandle(), e0);
      uint8_t node[kNodeBytes];
      for (size_t t = 0; t < n; ++t) {
        for (int i = 0; i < kIndexCount; ++i) {
          std::memset(node, 0, sizeof node);
          PutNode(node, kLiveMark, keys.Key(t, i), keys.DBOffset(t), nextOf[t * kIndexCount + i],
                  prevOf[t * kIndexCount + i]);
          if (nodes.Put(node, sizeof node) != Status::Ok) return writeFailed(idx);
        }
        if (progress && t % 65536 == 0) progress(0.8 + 0.2 * static_cast<double>(t) / n);
      }
      if (nodes.Flush() != Status::Ok) return writeFailed(idx);
    }
    if (rep.Flush() != Status::Ok) return writeFailed(db);
    if (rep.Commit() != Status::Ok && rep.TakeBack()) return writeFailed(db);
    D.Replaced = X.Replaced = true;
    rep.Finish();
    if (progress) progress(1.0);
    return Status::Ok;
  } catch (const std::bad_alloc &) {
    *error = db + ": out of memory";
    return Status::IoError;
  }
}

// ---------------------------------------------------------------------------

Status Reindex(const std::string &db, const std::string &idx, std::string *error,
               const std::function<void(double)> &progress) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (idx.empty() || idx == db) {
    *error = idx.empty() ? "an index file must be named" : db + ": named as both files";
    return Status::BadArgument;
  }
  try {
    Held D, X;
    Status s = HoldPair(db, idx, false, &D, &X, error);
    if (s == Status::NotFound && D.F.IsOpen())
      *error = idx + ": no such file (the definitions of the keys live in the index file)";
    if (s != Status::Ok) return s;
    FILER::DBHeader h;
    s = ReadDbHeader(D, &h, error);
    if (s != Status::Ok) return s;
    uint8_t ih[kIndexHeaderBytes];
    s = ReadIdxHeader(X, ih, error);
    if (s != Status::Ok) return s;

    // Every counted record in file order, deleted ones too: each got its
    // nodes when it was added, and its deletion marked them.
    const int64_t slot = static_cast<int64_t>(h.SizeOfRecord()) + kMarkBytes;
    const int64_t records =
        std::min<int64_t>(std::max<int32_t>(h.NumberOfRecs(), 0), WholeSlots(D.F.Length, slot));
    IndexBuilder builder(ih, static_cast<size_t>(h.SizeOfRecord()));
    std::vector<bool> deleted(static_cast<size_t>(records));
    const int64_t perChunk = std::max<int64_t>(1, static_cast<int64_t>(kChunkBytes) / slot);
    std::vector<uint8_t> chunk(static_cast<size_t>(perChunk * slot));
    for (int64_t r = 0; r < records;) {
      const int64_t want = std::min(perChunk, records - r);
      const int64_t at = kDBHeaderBytes + r * slot;
      if (D.F.ReadExact(at, chunk.data(), static_cast<size_t>(want * slot)) != Status::Ok) {
        *error = db + ": could not be read";
        return Status::IoError;
      }
      for (int64_t k = 0; k < want; ++k, ++r) {
        const uint8_t *p = chunk.data() + k * slot;
        deleted[static_cast<size_t>(r)] = p[0] == kDeletedByte;
        if (builder.Add(static_cast<int32_t>(at + k * slot), p + kMarkBytes) != Status::Ok) {
          *error = idx + ": would grow beyond the 2 GiB that 32-bit offsets reach";
          return Status::IoError;
        }
      }
      if (progress) progress(0.5 * static_cast<double>(r) / static_cast<double>(records));
    }

    // The new file beside the old one, renamed over it under the journal,
    // so the next open removes it (or puts it in place) after a kill.
    purge::Plan plan;
    plan.Db = purge::AbsolutePath(db);
    plan.Idx = purge::AbsolutePath(idx);
    if (plan.Db.empty() || plan.Idx.empty()) {
      *error = idx + ": its full name could not be determined";
      return Status::IoError;
    }
    purge::Replacement rep(std::move(plan), "reindex", true);
    if (rep.Prepare() != Status::Ok) {
      *error = rep.Error();
      return Status::IoError;
    }
    if (progress) progress(0.6);
    if (builder.WriteOver(rep.IdxHandle(), ih, deleted) != Status::Ok ||
        rep.Flush() != Status::Ok) {
      *error = idx + ": the rebuilt file could not be written beside it" + WriteFailure();
      return Status::IoError;
    }
    if (rep.Commit() != Status::Ok && rep.TakeBack()) {
      *error = idx + ": the rebuilt file could not be put in place" + WriteFailure();
      return Status::IoError;
    }
    rep.Finish();
    if (progress) progress(1.0);
    return Status::Ok;
  } catch (const std::bad_alloc &) {
    *error = idx + ": out of memory";
    return Status::IoError;
  }
}

// ---------------------------------------------------------------------------

Status Undelete(const std::string &db, const std::string &idx, int32_t number, std::string *error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (!idx.empty() && idx == db) {
    *error = db + ": named as both the database file and the index file";
    return Status::BadArgument;
  }
  Held D, X;
  Status s = HoldPair(db, idx, false, &D, &X, error);
  if (s != Status::Ok) return s;
  FILER::DBHeader h;
  s = ReadDbHeader(D, &h, error);
  if (s != Status::Ok) return s;
  const int64_t slot = static_cast<int64_t>(h.SizeOfRecord()) + kMarkBytes;
  const int64_t records =
      std::min<int64_t>(std::max<int32_t>(h.NumberOfRecs(), 0), WholeSlots(D.F.Length, slot));
  if (number < 1 || number > records) {
    *error = db + ": has no record " + std::to_string(number) + " (records 1 to " +
             std::to_string(records) + ")";
    return Status::NotFound;
  }
  const int64_t at = kDBHeaderBytes + (static_cast<int64_t>(number) - 1) * slot;
  std::vector<uint8_t> bytes(static_cast<size_t>(slot));
  if (D.F.ReadExact(at, bytes.data(), bytes.size()) != Status::Ok) {
    *error = db + ": record " + std::to_string(number) + " could not be read";
    return Status::IoError;
  }
  if (bytes[0] != kDeletedByte) {
    *error = db + ": record " + std::to_string(number) + " is not deleted";
    return Status::BadArgument;
  }

  // The record's node in each list: the node a deletion marks, the first
  // with the record's offset and key.
  std::vector<int64_t> nodes;
  if (!idx.empty()) {
    uint8_t ih[kIndexHeaderBytes];
    s = ReadIdxHeader(X, ih, error);
    if (s != Status::Ok) return s;
    const int64_t len = X.F.Length;
    uint8_t node[kNodeBytes];
    for (int i = 0; i < kIndexCount; ++i) {
      INDEX::Key key;
      INDEX::BuildKeyFrom(ih, i, bytes.data() + kMarkBytes, static_cast<size_t>(h.SizeOfRecord()),
                          &key);
      int64_t pos = GetI32(ih + ListFirstAt(i));
      for (int64_t steps = 0; pos != 0; ++steps) {
        if (steps >= NodeCapacity(len) || !IsNodeStart(pos, len) ||
            X.F.ReadExact(pos, node, kNodeBytes) != Status::Ok) {
          *error = idx + ": list " + std::to_string(i) +
                   " is damaged (merix check shows where; merix reindex rebuilds it)";
          return Status::Damaged;
        }
        if (GetI32(node + kNodeDBOffsetOffset) == at && NodeKey(node) == key.View()) {
          nodes.push_back(pos);
          break;
        }
        pos = GetI32(node + kNodeNextOffset);
      }
    }
  }
  // The slot's mark and every node's, all or nothing: the journal holds
  // them all before the first is written, so a kill at any moment leaves
  // the record deleted or, through the next open, live with its nodes.
  std::vector<purge::PatchWrite> writes;
  writes.push_back({false, at, std::vector<uint8_t>(kLiveMark, kLiveMark + kMarkBytes)});
  for (int64_t n : nodes)
    writes.push_back({true, n + static_cast<int64_t>(kNodeMarkOffset),
                      std::vector<uint8_t>(kLiveMark, kLiveMark + kMarkBytes)});
  purge::PatchJournal journal;
  if (journal.Begin(db, idx, writes) != Status::Ok) {
    *error = purge::JournalPath(db) + ": the journal could not be written" + WriteFailure();
    return Status::IoError;
  }
  Undo undo;
  bool ok = true;
  for (const purge::PatchWrite &w : writes)
    ok = ok && undo.Write(w.Index ? X.F : D.F, w.At, w.Bytes.data(), w.Bytes.size(),
                          w.Index ? nullptr : bytes.data()) == Status::Ok;
  ok = ok && pf::Sync(D.F.H) == 0 && (idx.empty() || pf::Sync(X.F.H) == 0);
  if (!ok) {
    const std::string why = WriteFailure();
    undo.Rollback();
    journal.End();
    *error = db + ": the live mark could not be written back" + why;
    return Status::IoError;
  }
  if (journal.End() != Status::Ok) {
    *error = purge::JournalPath(db) + ": could not be removed (the next open removes it)";
    return Status::IoError;
  }
  return Status::Ok;
}

// ---------------------------------------------------------------------------

Status RepairCount(const std::string &db, std::string *error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  Held D;
  Status s = Hold(db, false, true, &D, error);
  if (s != Status::Ok) return s;
  FILER::DBHeader h;
  s = ReadDbHeader(D, &h, error);
  if (s != Status::Ok) return s;
  const int64_t whole = WholeSlots(D.F.Length, static_cast<int64_t>(h.SizeOfRecord()) + kMarkBytes);
  if (whole == h.NumberOfRecs()) return Status::Ok;
  uint8_t v[4];
  PutI32(v, static_cast<int32_t>(whole));
  // One 4-byte write inside the header's first block: a kill leaves the
  // old count or the new one.
  if (pf::WriteAt(D.F.H, kDBNumberOfRecsOffset, v, sizeof v) != 0 || pf::Sync(D.F.H) != 0) {
    *error = db + ": the record count could not be written" + WriteFailure();
    return Status::IoError;
  }
  return Status::Ok;
}

Status Recover(const std::string &db, const std::string &idx, Recovery *done, std::string *error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  Recovery local;
  if (done == nullptr) done = &local;
  *done = Recovery{};
  const purge::Found f = purge::Look(db);
  if (f.What == purge::Found::NotAJournal) {
    *error = f.Path + ": is " + f.Text + ", not a journal; nothing to recover (remove it)";
    return Status::IoError;
  }
  int outcome = 0;
  purge::Outcome what = purge::Outcome::Nothing;
  File file;
  OpenRequest req;
  req.UnderLock = [&] {
    purge::Outcome round = purge::Outcome::Nothing;
    const int r = purge::Recover(db, &round);
    if (r != 0) outcome = r;  // a second round after a replacement finds none
    if (r > 0) what = round;
    return r;
  };
  const int e = OpenLocked(db.c_str(), req, &file);
  if (e != 0) {
    if (outcome < 0)
      *error = db + ": the interrupted command recorded in " + purge::JournalPath(db) +
               " could not be completed";
    else if (e == ENOENT)
      *error = db + ": no such file";
    else
      *error = db + ": cannot be opened for writing: " + ErrnoText(e);
    return e == ENOENT ? Status::NotFound : Status::IoError;
  }
  switch (what) {
    case purge::Outcome::Nothing: done->Journal = Recovery::Nothing; break;
    case purge::Outcome::Completed: done->Journal = Recovery::Completed; break;
    case purge::Outcome::Undone: done->Journal = Recovery::Undone; break;
    case purge::Outcome::Discarded: done->Journal = Recovery::Discarded; break;
  }
  // Under the lock no replacement is running: a temporary is a leftover.
  Status s = Status::Ok;
  for (const std::string *name : {&db, &idx}) {
    if (name->empty()) continue;
    for (const std::string &t : purge::Leftovers(*name)) {
      const int r = pf::Remove(t.c_str());
      if (r == 0 || r == ENOENT) {
        done->Removed.push_back(t);
      } else if (s == Status::Ok) {
        *error = t + ": a leftover temporary file could not be removed: " + ErrnoText(r);
        s = Status::IoError;
      }
    }
  }
  if (!done->Removed.empty()) pf::SyncDirectoryOf(purge::ResolveLink(db).c_str());
  pf::Unlock(file.H);
  pf::Close(file.H);
  return s;
}

Status Recover(const std::string &db, std::string *error, bool *recovered) {
  Recovery done;
  const Status s = Recover(db, "", &done, error);
  if (recovered != nullptr) *recovered = done.Journal != Recovery::Nothing;
  return s;
}

}  // namespace merix
