// The SQLite extension: the virtual table "merix" over a database file and
// its index file, and the table-valued functions merix_records and
// merix_check. docs/SQL.md describes what users see; this file is how.
//
// Reading goes through PairReader, which never writes. A statement opens
// its own reader and keeps the shared lock from its first row to its last
// (or until the statement is reset), so it sees one state of the pair while
// other processes' writers wait. Writing goes through the exported record
// functions of the library, one call per row, so the files hold exactly
// what those calls write. The exports take the exclusive lock: before one is
// called, every scan of the same file that this connection holds is
// suspended (its lock let go; reading it on fails with SQLITE_BUSY), and a
// scan held by another connection of this process makes the write fail with
// SQLITE_BUSY instead of waiting for ever on a lock of its own process.
//
// The index lists are loaded into memory once per state of the pair and
// used only when they are provably complete and true: every whole slot has
// exactly one node in the list and every node's key is the key the
// library builds from its record now. A list that is not is left alone and
// the query scans the file.
#ifdef MERIX_SQLITE_CORE
#include <sqlite3.h>
#else
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "filer.h"
#include "format.h"
#include "index.h"
#include "index_beside.h"
#include "key_order.h"
#include "layout.h"
#include "merix.h"
#include "merix_sqlite.h"
#include "platform/platform.h"
#include "position.h"
#include "reader.h"
#include "registry.h"
#include "text_encoding.h"
#include "verifier.h"

namespace {

using merix::CompareKeys;
using merix::DecodeErrors;
using merix::Field;
using merix::FieldKind;
using merix::FieldValue;
using merix::Layout;
using merix::PairReader;
using merix::Status;
using merix::TextCodec;
namespace fmt = merix::format;
namespace pf = merix::platform;

enum class DeletedMode { Exclude, Include, Only };

// ---- options ---------------------------------------------------------------

// The value of key=value as SQLite hands it over: quotes taken off (a
// doubled quote inside stands for one).
std::string Unquote(std::string v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  size_t b = 0;
  while (b < v.size() && (v[b] == ' ' || v[b] == '\t')) ++b;
  v = v.substr(b);
  if (v.size() >= 2 && (v[0] == '\'' || v[0] == '"') && v.back() == v[0]) {
    const char q = v[0];
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      out += v[i];
      if (v[i] == q && i + 2 < v.size() && v[i + 1] == q) ++i;
    }
    return out;
  }
  return v;
}

bool ParseFlag(const std::string &v, bool *out) {
  if (v == "1" || v == "true" || v == "yes" || v == "on") return *out = true, true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return *out = false, true;
  return false;
}

struct Options {
  std::string Db, Index, Layout, Encoding = "cp1252", Errors = "strict";
  bool IndexGiven = false;
  DeletedMode Deleted = DeletedMode::Exclude;
  bool ReadOnly = false;
  bool AutocommitRows = false;
  std::string Nocase;  // text fields declared COLLATE NOCASE: names, or "*"
};

bool ParseOptions(int argc, const char *const *argv, Options *o, std::string *error) {
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      *error = "option \"" + arg + "\" is not of the form name=value";
      return false;
    }
    std::string key = Unquote(arg.substr(0, eq));
    const std::string value = Unquote(arg.substr(eq + 1));
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "db") {
      o->Db = value;
    } else if (key == "index") {
      o->Index = value;
      o->IndexGiven = true;
    } else if (key == "layout") {
      o->Layout = value;
    } else if (key == "encoding") {
      o->Encoding = value;
    } else if (key == "errors" || key == "decode_errors") {
      o->Errors = value;
    } else if (key == "deleted") {
      if (value == "exclude") {
        o->Deleted = DeletedMode::Exclude;
      } else if (value == "include") {
        o->Deleted = DeletedMode::Include;
      } else if (value == "only") {
        o->Deleted = DeletedMode::Only;
      } else {
        *error = "deleted takes exclude, include or only, not \"" + value + "\"";
        return false;
      }
    } else if (key == "nocase") {
      o->Nocase = value;
    } else if (key == "readonly" || key == "autocommit_rows") {
      bool flag = false;
      if (!ParseFlag(value, &flag)) {
        *error = key + " takes 0 or 1, not \"" + value + "\"";
        return false;
      }
      (key == "readonly" ? o->ReadOnly : o->AutocommitRows) = flag;
    } else {
      *error = "unknown option \"" + key +
               "\" (options: db, index, layout, encoding, errors, deleted, nocase, readonly, "
               "autocommit_rows)";
      return false;
    }
  }
  if (o->Db.empty()) {
    *error = "no database file: give db='FILE'";
    return false;
  }
  return true;
}

// ---- the state of a pair ----------------------------------------------------

// What tells one state of the pair from another: the files' identities,
// lengths and times, and their headers. Every write of the library changes
// a length or a header (or replaces a file); the times catch the rest.
struct Fingerprint {
  pf::FileId DbId, IdxId;
  std::vector<uint8_t> Headers;
  bool operator==(const Fingerprint &o) const {
    auto same = [](const pf::FileId &a, const pf::FileId &b) {
      return a.Device == b.Device && a.Inode == b.Inode && a.Length == b.Length &&
             a.ModifiedNs == b.ModifiedNs && a.ChangedNs == b.ChangedNs;
    };
    return same(DbId, o.DbId) && same(IdxId, o.IdxId) && Headers == o.Headers;
  }
};

Fingerprint TakeFingerprint(const PairReader &r) {
  Fingerprint f;
  pf::StatPath(r.DbPath().c_str(), &f.DbId);
  f.Headers.assign(r.DbHeader(), r.DbHeader() + fmt::kDBHeaderBytes);
  if (r.HasIndex()) {
    pf::StatPath(r.IndexPath().c_str(), &f.IdxId);
    f.Headers.insert(f.Headers.end(), r.IndexHeader(), r.IndexHeader() + fmt::kIndexHeaderBytes);
  }
  return f;
}

// ---- an index list in memory -------------------------------------------------

struct ListCopy {
  bool Loaded = false;
  bool Trusted = false;  // complete, and every key is its record's
  // Keys in byte order, all ASCII, and (for a key of several segments) no
  // value of a segment but the last a proper prefix of another: the list's
  // order is SQL's order of the key's fields.
  bool Ordered = false;
  std::vector<int32_t> DbOffsets;  // in list order
  std::vector<uint32_t> KeyStart;  // key p is Keys[KeyStart[p], KeyStart[p + 1])
  std::string Keys;
  std::vector<uint32_t> Folded;  // list positions by ASCII-lowercased key, then position
  std::string_view Key(size_t p) const {
    return std::string_view(Keys).substr(KeyStart[p], KeyStart[p + 1] - KeyStart[p]);
  }
};

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int CompareFolded(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(Fold(a[i])),
               y = static_cast<unsigned char>(Fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Whether no string of `values` is a proper prefix of another. Sorted, a
// string's extensions follow it directly, so neighbours tell.
bool PrefixFree(std::vector<std::string> *values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
  for (size_t k = 1; k < values->size(); ++k) {
    const std::string &a = (*values)[k - 1], &b = (*values)[k];
    if (b.size() > a.size() && b.compare(0, a.size(), a) == 0) return false;
  }
  return true;
}

// Loads list i of the open reader and proves it or not. IoError or Damaged
// when the walk fails (a damaged list is simply not trusted). `parts` holds
// an index header for each segment but the last (that segment alone, as
// list 0): their values must be free of prefixes for the list to be
// ordered.
Status LoadList(const PairReader &r, int i, const std::vector<std::vector<uint8_t>> &parts,
                ListCopy *out) {
  ListCopy c;
  c.Loaded = true;
  c.KeyStart.push_back(0);
  const int32_t slots = r.WholeSlots();
  const int64_t slotBytes = static_cast<int64_t>(r.RecordBytes()) + fmt::kMarkBytes;
  std::vector<int32_t> where(static_cast<size_t>(slots), -1);  // slot -> list position
  bool complete = true, sorted = true, ascii = true;
  const Status walk = r.ForEachInList(i, [&](const merix::NodeView &n) {
    const int64_t rec = fmt::RecordAt(n.DBOffset, slotBytes);
    if (rec < 1 || rec > slots || where[static_cast<size_t>(rec - 1)] >= 0) {
      complete = false;
      return false;
    }
    where[static_cast<size_t>(rec - 1)] = static_cast<int32_t>(c.DbOffsets.size());
    if (!c.DbOffsets.empty() && CompareKeys(c.Key(c.DbOffsets.size() - 1), n.Key) > 0)
      sorted = false;
    for (char ch : n.Key) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    c.DbOffsets.push_back(n.DBOffset);
    c.Keys.append(n.Key);
    c.KeyStart.push_back(static_cast<uint32_t>(c.Keys.size()));
    return true;
  });
  if (walk == Status::IoError) return walk;
  complete = complete && walk == Status::Ok && c.DbOffsets.size() == static_cast<size_t>(slots);
  bool prefixFree = true;
  if (complete) {
    // Every key must be the one the record gives now.
    bool keysTrue = true;
    std::vector<std::vector<std::string>> values(sorted && ascii ? parts.size() : 0);
    const size_t recBytes = static_cast<size_t>(r.RecordBytes());
    const Status s = r.ForEachRecord([&](const merix::RecordView &v) {
      const int32_t p = where[static_cast<size_t>(v.Number - 1)];
      keysTrue = r.BuildKey(i, v.Image) == c.Key(static_cast<size_t>(p));
      for (size_t k = 0; k < values.size(); ++k) {
        merix::INDEX::Key part;
        merix::INDEX::BuildKeyFrom(parts[k].data(), 0, v.Image, recBytes, &part);
        values[k].emplace_back(part.View());
      }
      return keysTrue;
    });
    if (s != Status::Ok) return s;
    complete = keysTrue;
    for (auto &v : values) prefixFree = prefixFree && PrefixFree(&v);
  }
  c.Trusted = complete;
  c.Ordered = complete && sorted && ascii && prefixFree;
  if (c.Trusted) {
    c.Folded.resize(c.DbOffsets.size());
    for (size_t p = 0; p < c.Folded.size(); ++p) c.Folded[p] = static_cast<uint32_t>(p);
    std::stable_sort(c.Folded.begin(), c.Folded.end(), [&c](uint32_t a, uint32_t b) {
      return CompareFolded(c.Key(a), c.Key(b)) < 0;
    });
  } else {
    c.DbOffsets.clear();
    c.Keys.clear();
    c.KeyStart.assign(1, 0);
  }
  *out = std::move(c);
  return Status::Ok;
}

// ---- what each list can do for a column ------------------------------------

// How list i serves the field its first key segment reads.
struct ListUse {
  int Field = -1;                // the layout field of the first segment, -1: none
  bool Single = false;           // the list has that one segment
  bool Exact = false;            // a value's key is the whole key: equality finds it exactly
  bool Orderable = false;        // the key is the fields' whole texts: list order can be SQL's
  std::vector<int> OrderFields;  // those fields, segment by segment
  std::vector<std::vector<uint8_t>> Parts;  // each segment but the last alone, as list 0
  bool Omittable = false;  // an ASCII-case-insensitive key match is NOCASE equality
  std::string Name;        // the field's name, for the plan's text
  uint8_t Header[fmt::kIndexHeaderBytes] = {};  // the first segment alone, as list 0
};

bool KindFits(int16_t type, FieldKind kind) {
  switch (type) {
    case fmt::kInt16:
    case fmt::kInt16Alt: return kind == FieldKind::I16;
    case fmt::kChar:
    case fmt::kKeyChar: return kind == FieldKind::Char;
    case fmt::kString: return kind == FieldKind::Str;
    case fmt::kFloat: return kind == FieldKind::F32;
    case fmt::kUInt32: return kind == FieldKind::U32;
    case fmt::kInt32: return kind == FieldKind::I32;
    default: return false;
  }
}

ListUse PlanList(const PairReader &r, const Layout &layout, int i) {
  ListUse u;
  const std::vector<merix::Segment> segs = r.Segments(i);
  if (segs.empty()) return u;
  const merix::Segment &s = segs[0];
  for (size_t f = 0; f < layout.Fields().size(); ++f) {
    const Field &fd = layout.Fields()[f];
    if (fd.Offset == s.Offset && KindFits(s.Type, fd.Kind)) {
      u.Field = static_cast<int>(f);
      u.Name = fd.Name;
      break;
    }
  }
  if (u.Field < 0) return u;
  const Field &fd = layout.Fields()[static_cast<size_t>(u.Field)];
  u.Single = segs.size() == 1;
  const bool text = fd.Kind == FieldKind::Str || fd.Kind == FieldKind::Char;
  const bool wholeText =
      fd.Kind == FieldKind::Char ||
      (fd.Kind == FieldKind::Str && fd.Length <= static_cast<int32_t>(fmt::kMaxKeyChars) &&
       (s.Length < 0 || s.Length >= fd.Length));
  // A str key longer than its field runs on past a field without a NUL:
  // found by prefix then.
  const bool cut = fd.Kind == FieldKind::Str && (s.Length < 0 || s.Length > fd.Length);
  u.Exact = u.Single && !cut;
  // The key is the whole texts of text fields joined: its order can be the
  // order of those fields (one segment: always, when the keys are ASCII;
  // several: when no value of a segment but the last is a prefix of
  // another, which the load checks).
  size_t total = 0;
  bool whole = true;
  for (const merix::Segment &g : segs) {
    int field = -1;
    for (size_t f = 0; f < layout.Fields().size(); ++f) {
      const Field &x = layout.Fields()[f];
      if (x.Offset == g.Offset && KindFits(g.Type, x.Kind)) field = static_cast<int>(f);
    }
    if (field < 0) {
      whole = false;
      break;
    }
    const Field &x = layout.Fields()[static_cast<size_t>(field)];
    const bool covers =
        x.Kind == FieldKind::Char
            ? (g.Length < 0 || g.Length >= 1)
            : x.Kind == FieldKind::Str &&
                  (u.Single ? (g.Length < 0 || g.Length >= x.Length) : g.Length == x.Length);
    whole = whole && covers;
    total += x.Kind == FieldKind::Char ? 1 : static_cast<size_t>(x.Length);
    u.OrderFields.push_back(field);
    if (u.OrderFields.size() < segs.size()) {
      std::vector<uint8_t> h(fmt::kIndexHeaderBytes, 0);
      std::memcpy(h.data() + fmt::SegmentAt(0, 0), r.IndexHeader() + fmt::SegmentAt(i, g.Entry),
                  fmt::kSegmentBytes);
      u.Parts.push_back(std::move(h));
    }
  }
  if (!whole || total > fmt::kMaxKeyChars || !text || !wholeText) {
    u.OrderFields.clear();
    u.Parts.clear();
  }
  u.Orderable = !u.OrderFields.empty();
  u.Omittable = u.Exact && fd.Kind == FieldKind::Str && wholeText;
  // The first segment's definition alone, for the key of a value.
  std::memcpy(u.Header + fmt::SegmentAt(0, 0), r.IndexHeader() + fmt::SegmentAt(i, s.Entry),
              fmt::kSegmentBytes);
  return u;
}

// ---- the table -----------------------------------------------------------------

struct Cursor;

struct Table {
  sqlite3_vtab Base{};
  sqlite3 *Conn = nullptr;
  Options Opt;
  std::string Db, Idx;
  int32_t RecordBytes = 0;
  Layout Fields;
  TextCodec Codec;
  bool FilesWritable = true;
  int Recno = 0, DeletedCol = 0, ImageCol = 0;  // hidden column numbers
  std::vector<bool> Nocase;                     // per field: declared COLLATE NOCASE
  ListUse Uses[fmt::kIndexCount];
  std::vector<uint8_t> Segments;  // the key segments at creation
  int32_t RowsAtCreate = 0;
  Fingerprint Lists;  // the state the list copies come from
  std::shared_ptr<const ListCopy> Copies[fmt::kIndexCount];
};

void SetError(sqlite3_vtab *vt, const std::string &msg) {
  sqlite3_free(vt->zErrMsg);
  vt->zErrMsg = sqlite3_mprintf("%s", msg.c_str());
}

// ---- scans this process holds --------------------------------------------------

struct Held {
  Cursor *Cur;
  sqlite3 *Conn;
  pf::FileId Db;
};
std::mutex &HeldMutex() {
  static std::mutex m;
  return m;
}
std::vector<Held> &HeldScans() {
  static std::vector<Held> v;
  return v;
}

// ---- the cursor ------------------------------------------------------------------

enum Kind { kScan = 0, kRowid = 1, kEqual = 2, kLike = 3, kGlob = 4, kRange = 5 };
enum Flag {
  kLower = 1,
  kLowerIncl = 2,
  kUpper = 4,
  kUpperIncl = 8,
  kDesc = 16,
  kOrder = 32,
  kOmit = 64
};

struct Cursor {
  sqlite3_vtab_cursor Base{};
  Table *T = nullptr;
  std::unique_ptr<Table> Own;  // merix_records: the file of this call
  PairReader R;
  bool Open = false;  // R open and locked
  bool Suspended = false;
  bool Eof = true;
  pf::FileId DbId;
  // A scan in file order.
  int32_t Slots = 0;
  int32_t Next = 1;  // the next slot number to look at
  std::vector<uint8_t> Chunk;
  int32_t ChunkFirst = 0, ChunkCount = 0;
  // Candidates by slot number, in order (lists, rowid, sorted fallbacks).
  bool ByList = false;
  // Or a stretch of a list copy, walked either way.
  std::shared_ptr<const ListCopy> Walk;
  size_t WalkBegin = 0, WalkEnd = 0;
  bool WalkDesc = false;
  std::vector<int32_t> Rows;
  size_t At = 0;
  // A filter this cursor applies itself (a plan SQLite does not check again).
  bool SelfFilter = false;
  int FilterField = -1;
  std::string FilterText;
  // The current row.
  int32_t Number = 0;
  bool RowDeleted = false;
  const uint8_t *Image = nullptr;
  std::vector<uint8_t> One;
};

void Release(Cursor *c) {
  if (!c->Open) return;
  {
    std::lock_guard<std::mutex> g(HeldMutex());
    auto &v = HeldScans();
    v.erase(std::remove_if(v.begin(), v.end(), [c](const Held &h) { return h.Cur == c; }), v.end());
  }
  c->R.Close();
  c->Open = false;
}

Status OpenReader(Table *t, Cursor *c, std::string *error) {
  Release(c);
  c->Suspended = false;
  const Status s = c->R.Open(t->Db, t->Idx, error, false, true);
  if (s != Status::Ok) return s;
  if (c->R.RecordBytes() != t->RecordBytes) {
    *error = t->Db + ": the record size is " + std::to_string(c->R.RecordBytes()) + " now, not " +
             std::to_string(t->RecordBytes) + " as when the table was created";
    c->R.Close();
    return Status::Damaged;
  }
  c->Open = true;
  pf::StatPath(t->Db.c_str(), &c->DbId);
  std::lock_guard<std::mutex> g(HeldMutex());
  HeldScans().push_back({c, t->Conn, c->DbId});
  return Status::Ok;
}

bool Wanted(const Table *t, bool deleted) {
  switch (t->Opt.Deleted) {
    case DeletedMode::Exclude: return !deleted;
    case DeletedMode::Only: return deleted;
    case DeletedMode::Include: return true;
  }
  return true;
}

// Decodes field f of the current row as SQL text (false with *error).
bool FieldText(const Table *t, const uint8_t *image, int32_t number, int f, std::string *text,
               std::string *error) {
  const Field &fd = t->Fields.Fields()[static_cast<size_t>(f)];
  const FieldValue v = t->Fields.Decode(static_cast<size_t>(f), image);
  if (!t->Codec.Decode(v.Bytes, text, error)) {
    *error =
        t->Db + ": record " + std::to_string(number) + ", field \"" + fd.Name + "\": " + *error;
    return false;
  }
  return true;
}

int CursorError(Cursor *c, const std::string &msg, int code = SQLITE_ERROR) {
  SetError(c->Base.pVtab, msg);
  Release(c);
  c->Eof = true;
  return code;
}

// Steps to the next wanted row; SQLITE_OK with Eof at the end.
int Advance(Cursor *c) {
  Table *t = c->T;
  if (c->Suspended)
    return CursorError(c,
                       t->Db +
                           ": the table was written in this process while this statement read "
                           "it; run the statement again",
                       SQLITE_BUSY);
  const size_t slotBytes = static_cast<size_t>(t->RecordBytes) + fmt::kMarkBytes;
  for (;;) {
    if (c->ByList || c->Walk) {
      int32_t n = 0;
      if (c->Walk) {
        if (c->WalkBegin >= c->WalkEnd) break;
        const size_t p = c->WalkDesc ? --c->WalkEnd : c->WalkBegin++;
        n = static_cast<int32_t>(fmt::RecordAt(
            c->Walk->DbOffsets[p], static_cast<int64_t>(t->RecordBytes) + fmt::kMarkBytes));
      } else {
        if (c->At >= c->Rows.size()) break;
        n = c->Rows[c->At++];
      }
      if (c->R.ReadRecord(n, &c->One) != Status::Ok)
        return CursorError(c, t->Db + ": record " + std::to_string(n) + " could not be read");
      c->Number = n;
      c->RowDeleted = c->One[0] == fmt::kDeletedByte;
      c->Image = c->One.data() + fmt::kMarkBytes;
    } else {
      if (c->Next > c->Slots) break;
      if (c->Next >= c->ChunkFirst + c->ChunkCount) {
        const int32_t per = std::max<int32_t>(1, static_cast<int32_t>((1 << 20) / slotBytes));
        const int32_t want = std::min(per, c->Slots - c->Next + 1);
        c->Chunk.resize(static_cast<size_t>(want) * slotBytes);
        size_t got = 0;
        const int64_t at = static_cast<int64_t>(fmt::kDBHeaderBytes) +
                           static_cast<int64_t>(c->Next - 1) * static_cast<int64_t>(slotBytes);
        if (c->R.ReadDatabaseBytes(at, c->Chunk.data(), c->Chunk.size(), &got) != Status::Ok ||
            got != c->Chunk.size())
          return CursorError(
              c, t->Db + ": records from " + std::to_string(c->Next) + " on could not be read");
        c->ChunkFirst = c->Next;
        c->ChunkCount = want;
      }
      const uint8_t *s = c->Chunk.data() + static_cast<size_t>(c->Next - c->ChunkFirst) * slotBytes;
      c->Number = c->Next++;
      c->RowDeleted = s[0] == fmt::kDeletedByte;
      c->Image = s + fmt::kMarkBytes;
    }
    if (!Wanted(t, c->RowDeleted)) continue;
    if (c->SelfFilter) {
      std::string text, error;
      if (!FieldText(t, c->Image, c->Number, c->FilterField, &text, &error))
        return CursorError(c, error);
      if (sqlite3_stricmp(text.c_str(), c->FilterText.c_str()) != 0) continue;
    }
    c->Eof = false;
    return SQLITE_OK;
  }
  c->Eof = true;
  Release(c);  // the last row: the lock goes now, not when the statement is reset
  return SQLITE_OK;
}

// ---- values of the SQL side -------------------------------------------------------

// The bytes a value of field f is stored as, for a key or an image. False
// with *error when it cannot be stored; *none when no stored value can
// equal it (a number that no field of the type holds).
bool ToField(const Table *t, int f, sqlite3_value *v, FieldValue *out, bool *none,
             std::string *error) {
  *none = false;
  const Field &fd = t->Fields.Fields()[static_cast<size_t>(f)];
  switch (fd.Kind) {
    case FieldKind::I16:
    case FieldKind::I32:
    case FieldKind::U32: {
      const int type = sqlite3_value_numeric_type(v);
      if (type == SQLITE_INTEGER) {
        out->Integer = sqlite3_value_int64(v);
      } else if (type == SQLITE_FLOAT) {
        const double d = sqlite3_value_double(v);
        if (!(d == std::floor(d)) || std::fabs(d) > 9e15) {
          *none = true;
          *error = "field \"" + fd.Name + "\" holds whole numbers";
          return false;
        }
        out->Integer = static_cast<int64_t>(d);
      } else {
        *none = true;
        *error = "field \"" + fd.Name + "\" holds numbers";
        return false;
      }
      int64_t lo = fd.Kind == FieldKind::I16   ? INT16_MIN
                   : fd.Kind == FieldKind::I32 ? INT32_MIN
                                               : 0;
      int64_t hi = fd.Kind == FieldKind::I16   ? INT16_MAX
                   : fd.Kind == FieldKind::I32 ? INT32_MAX
                                               : static_cast<int64_t>(UINT32_MAX);
      if (out->Integer < lo || out->Integer > hi) {
        *none = true;
        *error = std::to_string(out->Integer) + " is out of range for field \"" + fd.Name + "\"";
        return false;
      }
      return true;
    }
    case FieldKind::F32: {
      const int type = sqlite3_value_numeric_type(v);
      if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
        *none = true;
        *error = "field \"" + fd.Name + "\" holds numbers";
        return false;
      }
      const double d = sqlite3_value_double(v);
      out->Real = static_cast<float>(d);
      // A value no float holds exactly equals no stored value.
      *none = static_cast<double>(out->Real) != d;
      return true;
    }
    case FieldKind::Char:
    case FieldKind::Str: {
      const auto *p = reinterpret_cast<const char *>(sqlite3_value_text(v));
      const std::string text(p != nullptr ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
      if (!t->Codec.Encode(text, &out->Bytes, error)) {
        *none = true;
        *error = "field \"" + fd.Name + "\": " + *error;
        return false;
      }
      return true;
    }
    case FieldKind::Bytes: {
      const auto *p = static_cast<const char *>(sqlite3_value_blob(v));
      out->Bytes.assign(p != nullptr ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
      return true;
    }
  }
  return false;
}

std::string ValueTextOf(sqlite3_value *v) {
  const auto *p = reinterpret_cast<const char *>(sqlite3_value_text(v));
  return std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
}

// The first segment's key of `value` for list i; false when no row can
// match (the value cannot be stored in the field).
bool KeyOf(const Table *t, int i, sqlite3_value *value, std::string *key, bool *fallback) {
  const ListUse &u = t->Uses[i];
  *fallback = false;
  FieldValue fv;
  bool none = false;
  std::string error;
  const FieldKind kind = t->Fields.Fields()[static_cast<size_t>(u.Field)].Kind;
  const int type = sqlite3_value_type(value);
  if ((kind == FieldKind::Str || kind == FieldKind::Char) &&
      (type == SQLITE_INTEGER || type == SQLITE_FLOAT)) {
    // Compared with a number, a text may be taken as a number ("5.0" = 5)
    // or the number as text, as the operands' affinities decide: a scan
    // lets SQLite decide.
    *fallback = true;
    return false;
  }
  const Field &fd = t->Fields.Fields()[static_cast<size_t>(u.Field)];
  if ((fd.Kind == FieldKind::Str || fd.Kind == FieldKind::Char) &&
      t->Codec.Policy() == DecodeErrors::Escape &&
      ValueTextOf(value).find('\\') != std::string::npos) {
    // An escape compared ignoring case ("\xE9" = "\xe9" under NOCASE)
    // stands for a byte the encoded value may not show: a scan decides.
    *fallback = true;
    return false;
  }
  if ((fd.Kind == FieldKind::Str || fd.Kind == FieldKind::Char) &&
      t->Codec.Policy() == DecodeErrors::Replace) {
    // Under replace a stored text that shows U+FFFD or '?' may come from
    // other bytes: only a scan finds every row.
    const auto *p = reinterpret_cast<const char *>(sqlite3_value_text(value));
    const std::string text(p != nullptr ? p : "");
    if (text.find("\xEF\xBF\xBD") != std::string::npos || text.find('?') != std::string::npos) {
      *fallback = true;
      return false;
    }
  }
  if (!ToField(t, u.Field, value, &fv, &none, &error)) {
    // A text that is not a number compared with a number column: SQLite
    // decides, by a scan.
    *fallback = sqlite3_value_type(value) == SQLITE_TEXT &&
                t->Fields.Fields()[static_cast<size_t>(u.Field)].Kind != FieldKind::Str &&
                t->Fields.Fields()[static_cast<size_t>(u.Field)].Kind != FieldKind::Char;
    return false;
  }
  if (none) return false;
  std::vector<uint8_t> image(static_cast<size_t>(t->RecordBytes), 0);
  std::string ignored;
  if (!t->Fields.Encode(static_cast<size_t>(u.Field), fv, image.data(), &ignored)) {
    return false;  // too long for the field or holds a NUL: no stored text equals it
  }
  merix::INDEX::Key k;
  merix::INDEX::BuildKeyFrom(u.Header, 0, image.data(), image.size(), &k);
  *key = std::string(k.View());
  return true;
}

// ---- the plan -------------------------------------------------------------------

const char *KindName(int kind) {
  switch (kind) {
    case kRowid: return "recno =";
    case kEqual: return "=";
    case kLike: return "LIKE prefix";
    case kGlob: return "GLOB prefix";
    case kRange: return "range";
    default: return "scan";
  }
}

bool CollationBinaryOrNocase(sqlite3_index_info *info, int c, bool *nocase) {
  const char *coll = sqlite3_vtab_collation(info, c);
  *nocase = coll != nullptr && sqlite3_stricmp(coll, "NOCASE") == 0;
  return coll == nullptr || sqlite3_stricmp(coll, "BINARY") == 0 || *nocase;
}

int BestIndex(sqlite3_vtab *vt, sqlite3_index_info *info) {
  Table *t = reinterpret_cast<Table *>(vt);
  const double rows = std::max<double>(1.0, t->RowsAtCreate);
  // Candidates: the best one wins.
  int kind = kScan, list = -1, flags = 0;
  int argA = -1, argB = -1;  // constraint numbers of the arguments
  double cost = rows + 10;
  double est = rows;
  auto take = [&](int k, int l, int f, int a, int b, double c, double e) {
    if (c >= cost) return;
    kind = k, list = l, flags = f, argA = a, argB = b, cost = c, est = e;
  };
  const double logN = std::log2(rows + 1);
  for (int c = 0; c < info->nConstraint; ++c) {
    const auto &con = info->aConstraint[c];
    if (!con.usable) continue;
    if ((con.iColumn == -1 || con.iColumn == t->Recno) && con.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      take(kRowid, -1, 0, c, -1, 1, 1);
      continue;
    }
    if (con.iColumn < 0 || con.iColumn >= static_cast<int>(t->Fields.Fields().size())) continue;
    for (int i = 0; i < fmt::kIndexCount; ++i) {
      const ListUse &u = t->Uses[i];
      if (u.Field != con.iColumn) continue;
      bool nocase = false;
      if (con.op == SQLITE_INDEX_CONSTRAINT_EQ) {
        if (!CollationBinaryOrNocase(info, c, &nocase)) continue;
        // SQLite need not check again only when the value is a text known
        // now: a number or another column's value may bring affinities
        // into the comparison that the list cannot follow.
        sqlite3_value *rhs = nullptr;
        const bool text = sqlite3_vtab_rhs_value(info, c, &rhs) == SQLITE_OK && rhs != nullptr &&
                          sqlite3_value_type(rhs) == SQLITE_TEXT;
        const int f = (nocase && text && u.Omittable && t->Codec.Policy() != DecodeErrors::Replace)
                          ? kOmit
                          : 0;
        take(kEqual, i, f, c, -1, (u.Exact ? 2 : 5) + logN, u.Exact ? 4 : 40);
      } else if ((con.op == SQLITE_INDEX_CONSTRAINT_LIKE ||
                  con.op == SQLITE_INDEX_CONSTRAINT_GLOB) &&
                 t->Fields.Fields()[static_cast<size_t>(u.Field)].Kind == FieldKind::Str) {
        take(con.op == SQLITE_INDEX_CONSTRAINT_LIKE ? kLike : kGlob, i, 0, c, -1, rows / 20 + logN,
             rows / 50);
      }
    }
  }
  // A range, an ORDER BY or both on a column whose list can be in SQL's order.
  for (int i = 0; i < fmt::kIndexCount; ++i) {
    const ListUse &u = t->Uses[i];
    // A NOCASE column orders by NOCASE; the lists order by bytes.
    bool nocaseField = false;
    for (int f : u.OrderFields) nocaseField = nocaseField || t->Nocase[static_cast<size_t>(f)];
    if (!u.Orderable || nocaseField) continue;
    int lower = -1, upper = -1, f = 0;
    for (int c = 0; c < info->nConstraint && u.Single; ++c) {
      const auto &con = info->aConstraint[c];
      bool nocase = false;
      if (!con.usable || con.iColumn != u.Field) continue;
      if (!CollationBinaryOrNocase(info, c, &nocase) || nocase) continue;
      if ((con.op == SQLITE_INDEX_CONSTRAINT_GT || con.op == SQLITE_INDEX_CONSTRAINT_GE) &&
          lower < 0) {
        lower = c;
        f |= kLower | (con.op == SQLITE_INDEX_CONSTRAINT_GE ? kLowerIncl : 0);
      }
      if ((con.op == SQLITE_INDEX_CONSTRAINT_LT || con.op == SQLITE_INDEX_CONSTRAINT_LE) &&
          upper < 0) {
        upper = c;
        f |= kUpper | (con.op == SQLITE_INDEX_CONSTRAINT_LE ? kUpperIncl : 0);
      }
    }
    // ORDER BY the key's first fields, all one way.
    bool order = info->nOrderBy >= 1 && info->nOrderBy <= static_cast<int>(u.OrderFields.size());
    for (int k = 0; order && k < info->nOrderBy; ++k)
      order = info->aOrderBy[k].iColumn == u.OrderFields[static_cast<size_t>(k)] &&
              info->aOrderBy[k].desc == info->aOrderBy[0].desc;
    if (order) f |= kOrder | (info->aOrderBy[0].desc ? kDesc : 0);
    if (lower < 0 && upper < 0 && !order) continue;
    double share = (lower >= 0 ? 0.5 : 1.0) * (upper >= 0 ? 0.5 : 1.0);
    // Without the list SQLite would sort every row it keeps.
    const double sortCost = order ? rows * share * logN / 4 : 0;
    take(kRange, i, f, lower, upper, rows * share + logN + (order ? 0 : 1) - sortCost,
         rows * share);
  }
  // File order is record number order.
  bool rowidOrder = info->nOrderBy == 1 &&
                    (info->aOrderBy[0].iColumn == -1 || info->aOrderBy[0].iColumn == t->Recno) &&
                    !info->aOrderBy[0].desc && (kind == kScan || kind == kRowid);
  int argv = 1;
  if (argA >= 0) {
    info->aConstraintUsage[argA].argvIndex = argv++;
    info->aConstraintUsage[argA].omit = (kind == kRowid || (flags & kOmit)) ? 1 : 0;
  }
  if (argB >= 0) info->aConstraintUsage[argB].argvIndex = argv++;
  if (rowidOrder || (flags & kOrder)) info->orderByConsumed = 1;
  info->idxNum = kind | (list < 0 ? 0 : list << 4) | (flags << 8);
  if (kind == kScan || kind == kRowid) {
    info->idxStr = sqlite3_mprintf("%s", KindName(kind));
  } else {
    info->idxStr = sqlite3_mprintf(
        "list %d (%s) %s%s%s", list, t->Uses[list].Name.c_str(),
        kind == kRange ? ((flags & (kLower | kUpper)) ? "range" : "in order") : KindName(kind),
        (flags & kOrder) ? ((flags & kDesc) ? ", ORDER BY DESC" : ", ORDER BY") : "",
        (flags & kOmit) ? ", NOCASE" : "");
  }
  info->needToFreeIdxStr = 1;
  info->estimatedCost = cost;
  info->estimatedRows = static_cast<sqlite3_int64>(std::max(1.0, est));
  return SQLITE_OK;
}

// ---- filtering ----------------------------------------------------------------------

// The list copies for the state the cursor's reader sees.
int EnsureList(Cursor *c, int i, std::shared_ptr<const ListCopy> *out) {
  Table *t = c->T;
  const Fingerprint now = TakeFingerprint(c->R);
  if (!(now == t->Lists)) {
    for (auto &l : t->Copies) l.reset();
    t->Lists = now;
  }
  if (!t->Copies[i]) {
    // The definitions must still be those the columns were planned on.
    std::vector<uint8_t> segs;
    for (int k = 0; k < fmt::kIndexCount; ++k) {
      const uint8_t *h = c->R.IndexHeader();
      if (h == nullptr) break;
      segs.insert(segs.end(), h + fmt::SegmentAt(k, 0),
                  h + fmt::SegmentAt(k, 0) + fmt::kSegmentCount * fmt::kSegmentBytes);
    }
    if (segs != t->Segments)
      return CursorError(c, t->Idx +
                                ": the key segments changed since the table was created; "
                                "drop the table and create it again");
    auto l = std::make_shared<ListCopy>();
    const Status s = LoadList(c->R, i, t->Uses[i].Parts, l.get());
    t->Copies[i] = l;
    if (s != Status::Ok)
      return CursorError(c, t->Idx + ": list " + std::to_string(i) + " could not be read");
  }
  *out = t->Copies[i];
  return SQLITE_OK;
}

int32_t SlotOf(const Table *t, int32_t dbOffset) {
  return static_cast<int32_t>(
      fmt::RecordAt(dbOffset, static_cast<int64_t>(t->RecordBytes) + fmt::kMarkBytes));
}

// Every wanted row of the file sorted by SQL's order of `fields` (BINARY on
// the decoded texts, field by field), for an ORDER BY the list cannot give.
// Rows outside [lower, upper] may stay in: SQLite checks them.
int SortedByText(Cursor *c, const std::vector<int> &fields, bool desc) {
  Table *t = c->T;
  std::vector<std::pair<std::vector<std::string>, int32_t>> rows;
  std::string error;
  bool failed = false;
  const Status s = c->R.ForEachRecord([&](const merix::RecordView &v) {
    if (!Wanted(t, v.Deleted)) return true;
    std::vector<std::string> texts(fields.size());
    for (size_t k = 0; k < fields.size(); ++k)
      if (!FieldText(t, v.Image, v.Number, fields[k], &texts[k], &error)) return !(failed = true);
    rows.emplace_back(std::move(texts), v.Number);
    return true;
  });
  if (failed) return CursorError(c, error);
  if (s != Status::Ok) return CursorError(c, t->Db + ": the records could not be read");
  std::stable_sort(rows.begin(), rows.end(), [desc](const auto &a, const auto &b) {
    return desc ? a.first > b.first : a.first < b.first;
  });
  c->Rows.clear();
  for (auto &r : rows) c->Rows.push_back(r.second);
  c->ByList = true;
  return SQLITE_OK;
}

std::string ValueText(sqlite3_value *v) {
  const auto *p = reinterpret_cast<const char *>(sqlite3_value_text(v));
  return std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
}

// The literal start of a LIKE or GLOB pattern.
std::string PatternPrefix(const std::string &p, bool like) {
  std::string out;
  for (char ch : p) {
    if (like ? (ch == '%' || ch == '_') : (ch == '*' || ch == '?' || ch == '[')) break;
    out += ch;
  }
  return out;
}

int Filter(sqlite3_vtab_cursor *cur, int idxNum, const char *, int argc, sqlite3_value **argv) {
  auto *c = reinterpret_cast<Cursor *>(cur);
  Table *t = c->T;
  const int kind = idxNum & 15, list = (idxNum >> 4) & 15, flags = idxNum >> 8;
  std::string error;
  if (OpenReader(t, c, &error) != Status::Ok) return CursorError(c, error);
  c->Slots = c->R.WholeSlots();
  c->Next = 1;
  c->ChunkFirst = c->ChunkCount = 0;
  c->ByList = false;
  c->Rows.clear();
  c->At = 0;
  c->Walk.reset();
  c->SelfFilter = false;
  c->Eof = true;

  if (kind == kRowid && argc >= 1) {
    c->ByList = true;
    if (sqlite3_value_numeric_type(argv[0]) == SQLITE_INTEGER) {
      const sqlite3_int64 n = sqlite3_value_int64(argv[0]);
      if (n >= 1 && n <= c->Slots) c->Rows.push_back(static_cast<int32_t>(n));
    }
    return Advance(c);
  }
  if (kind == kScan || list < 0 || list >= fmt::kIndexCount || !c->R.HasIndex()) return Advance(c);

  const ListUse &u = t->Uses[list];
  std::shared_ptr<const ListCopy> l;
  if (int rc = EnsureList(c, list, &l); rc != SQLITE_OK) return rc;

  if (kind == kEqual || kind == kLike || kind == kGlob) {
    std::string key;
    if (kind == kEqual) {
      bool fallback = false;
      if (!KeyOf(t, list, argv[0], &key, &fallback)) {
        if (!fallback) {
          c->ByList = true;  // no stored value can equal it
          return Advance(c);
        }
        if (flags & kOmit) {
          c->SelfFilter = true;
          c->FilterField = u.Field;
          c->FilterText = ValueText(argv[0]);
        }
        return Advance(c);  // a scan; SQLite (or the filter) decides
      }
    } else {
      const std::string prefix = PatternPrefix(ValueText(argv[0]), kind == kLike);
      // Under replace, other bytes decode to U+FFFD too (and '?' is what an
      // unencodable character becomes): only a scan finds every match.
      if (t->Codec.Policy() == DecodeErrors::Replace &&
          (prefix.find("\xEF\xBF\xBD") != std::string::npos ||
           prefix.find('?') != std::string::npos))
        return Advance(c);
      if (!t->Codec.Encode(prefix, &key, &error)) return Advance(c);
      if (key.size() > fmt::kMaxKeyChars) key.resize(fmt::kMaxKeyChars);
    }
    if (!l->Trusted) {
      if (flags & kOmit) {
        c->SelfFilter = true;
        c->FilterField = u.Field;
        c->FilterText = ValueText(argv[0]);
      }
      return Advance(c);
    }
    const bool exact = kind == kEqual && u.Exact;
    auto lo = std::lower_bound(
        l->Folded.begin(), l->Folded.end(), key,
        [l](uint32_t p, const std::string &k) { return CompareFolded(l->Key(p), k) < 0; });
    std::vector<uint32_t> hits;
    for (auto it = lo; it != l->Folded.end(); ++it) {
      const std::string_view k = l->Key(*it);
      if (exact ? CompareFolded(k, key) != 0
                : (k.size() < key.size() || CompareFolded(k.substr(0, key.size()), key) != 0))
        break;
      hits.push_back(*it);
    }
    std::sort(hits.begin(), hits.end());  // list order
    c->ByList = true;
    for (uint32_t p : hits) c->Rows.push_back(SlotOf(t, l->DbOffsets[p]));
    return Advance(c);
  }

  // kRange: a range and/or an ORDER BY on an orderable list.
  const bool desc = (flags & kDesc) != 0;
  if (!l->Trusted || !l->Ordered) {
    if (flags & kOrder) {
      if (int rc = SortedByText(c, u.OrderFields, desc); rc != SQLITE_OK) return rc;
    }
    return Advance(c);  // SQLite checks the bounds
  }
  // Keys are the fields' texts in byte order, all ASCII: the decoded texts
  // compare as the keys do. Bounds compare with the decoded key, so the
  // narrowing keeps every row SQL's comparison accepts.
  const Field &fd = t->Fields.Fields()[static_cast<size_t>(u.Field)];
  const size_t fieldLen = fd.Kind == FieldKind::Char ? 1 : static_cast<size_t>(fd.Length);
  auto textOf = [&](size_t p) {
    std::string text, err;
    const std::string_view k = l->Key(p).substr(0, fieldLen);
    t->Codec.Decode(k, &text, &err);  // ASCII: never fails
    return text;
  };
  size_t begin = 0, end = l->DbOffsets.size();
  int arg = 0;
  auto boundText = [&](int a) -> std::optional<std::string> {
    if (a >= argc || sqlite3_value_type(argv[a]) == SQLITE_NULL) return std::nullopt;
    return ValueText(argv[a]);
  };
  // The first position whose text is not below v (or, with `after`, not at
  // or below it).
  auto first = [&](const std::string &v, bool after) {
    size_t lo = 0, hi = l->DbOffsets.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const std::string k = textOf(mid);
      if (after ? !(v < k) : k < v)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  // Only a text bound narrows: how a number or a blob compares with the
  // column depends on affinities SQLite applies; it checks every row.
  if (flags & kLower) {
    const auto b = boundText(arg++);
    if (b && sqlite3_value_type(argv[arg - 1]) == SQLITE_TEXT) begin = first(*b, false);
  }
  if (flags & kUpper) {
    const auto b = boundText(arg++);
    if (b && sqlite3_value_type(argv[arg - 1]) == SQLITE_TEXT) end = first(*b, true);
  }
  if (end < begin) end = begin;
  // Descending, a run of equal texts comes in reverse list order: as good
  // as any, they are equal.
  c->Walk = l;
  c->WalkBegin = begin;
  c->WalkEnd = end;
  c->WalkDesc = desc;
  return Advance(c);
}

// ---- columns ----------------------------------------------------------------------------

int Column(sqlite3_vtab_cursor *cur, sqlite3_context *ctx, int col) {
  auto *c = reinterpret_cast<Cursor *>(cur);
  Table *t = c->T;
  if (sqlite3_vtab_nochange(ctx)) return SQLITE_OK;  // an UPDATE leaves the column alone
  if (col == t->Recno) {
    sqlite3_result_int64(ctx, c->Number);
  } else if (col == t->DeletedCol) {
    sqlite3_result_int(ctx, c->RowDeleted ? 1 : 0);
  } else if (col == t->ImageCol) {
    sqlite3_result_blob(ctx, c->Image, t->RecordBytes, SQLITE_TRANSIENT);
  } else {
    const Field &fd = t->Fields.Fields()[static_cast<size_t>(col)];
    const FieldValue v = t->Fields.Decode(static_cast<size_t>(col), c->Image);
    switch (fd.Kind) {
      case FieldKind::I16:
      case FieldKind::I32:
      case FieldKind::U32: sqlite3_result_int64(ctx, v.Integer); break;
      case FieldKind::F32:
        if (std::isfinite(v.Real))
          sqlite3_result_double(ctx, static_cast<double>(v.Real));
        else
          sqlite3_result_null(ctx);  // SQL holds no float that is not finite
        break;
      case FieldKind::Char:
      case FieldKind::Str: {
        std::string text, error;
        if (!t->Codec.Decode(v.Bytes, &text, &error)) {
          const std::string msg = t->Db + ": record " + std::to_string(c->Number) + ", field \"" +
                                  fd.Name + "\": " + error;
          sqlite3_result_error(ctx, msg.c_str(), -1);
          return SQLITE_ERROR;
        }
        sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        break;
      }
      case FieldKind::Bytes:
        sqlite3_result_blob(ctx, v.Bytes.data(), static_cast<int>(v.Bytes.size()),
                            SQLITE_TRANSIENT);
        break;
    }
  }
  return SQLITE_OK;
}

int Next(sqlite3_vtab_cursor *cur) { return Advance(reinterpret_cast<Cursor *>(cur)); }
int Eof(sqlite3_vtab_cursor *cur) { return reinterpret_cast<Cursor *>(cur)->Eof ? 1 : 0; }
int Rowid(sqlite3_vtab_cursor *cur, sqlite3_int64 *rowid) {
  *rowid = reinterpret_cast<Cursor *>(cur)->Number;
  return SQLITE_OK;
}

int OpenCursor(sqlite3_vtab *vt, sqlite3_vtab_cursor **out) {
  auto *c = new (std::nothrow) Cursor;
  if (c == nullptr) return SQLITE_NOMEM;
  c->T = reinterpret_cast<Table *>(vt);
  *out = &c->Base;
  return SQLITE_OK;
}

int CloseCursor(sqlite3_vtab_cursor *cur) {
  auto *c = reinterpret_cast<Cursor *>(cur);
  Release(c);
  delete c;
  return SQLITE_OK;
}

// ---- creating a table ----------------------------------------------------------------

std::string Quoted(const std::string &name) {
  std::string out = "\"";
  for (char ch : name) {
    out += ch;
    if (ch == '"') out += '"';
  }
  return out + "\"";
}

const char *SqlType(FieldKind k) {
  switch (k) {
    case FieldKind::I16:
    case FieldKind::I32:
    case FieldKind::U32: return "INTEGER";
    case FieldKind::F32: return "REAL";
    case FieldKind::Char:
    case FieldKind::Str: return "TEXT";
    case FieldKind::Bytes: return "BLOB";
  }
  return "BLOB";
}

bool Writable(const std::string &path) {
  pf::Handle h = pf::kBadHandle;
  const int e = pf::OpenExisting(path.c_str(), &h);
  if (e != 0) return e == ENOENT;  // a missing index file is created by the first write
  pf::Close(h);
  return true;
}

int Create(sqlite3 *db, void *, int argc, const char *const *argv, sqlite3_vtab **out, char **err) {
  auto fail = [err](const std::string &msg) {
    *err = sqlite3_mprintf("merix: %s", msg.c_str());
    return SQLITE_ERROR;
  };
  auto t = std::make_unique<Table>();
  t->Conn = db;
  std::string error;
  if (!ParseOptions(argc, argv, &t->Opt, &error)) return fail(error);
  t->Db = t->Opt.Db;
  t->Idx = t->Opt.IndexGiven ? t->Opt.Index : merix::FindIndexBeside(t->Db);
  if (t->Opt.IndexGiven && (t->Idx == "none" || t->Idx == "-")) t->Idx.clear();
  PairReader r;
  if (r.Open(t->Db, t->Idx, &error) != Status::Ok) return fail(error);
  t->RecordBytes = r.RecordBytes();
  t->RowsAtCreate = r.WholeSlots();
  if (!t->Opt.Layout.empty()) {
    if (!Layout::Load(t->Opt.Layout, t->RecordBytes, &t->Fields, &error))
      return fail("layout: " + error);
  } else {
    std::vector<merix::Segment> segments;
    for (int i = 0; i < fmt::kIndexCount; ++i)
      for (merix::Segment &s : r.Segments(i)) segments.push_back(std::move(s));
    t->Fields = Layout::FromSegments(segments, t->RecordBytes);
  }
  DecodeErrors policy = DecodeErrors::Strict;
  if (!merix::ParseDecodeErrors(t->Opt.Errors, &policy))
    return fail("errors takes strict, replace or escape, not \"" + t->Opt.Errors + "\"");
  if (!t->Codec.Open(t->Opt.Encoding, policy, &error)) return fail("encoding: " + error);
  if (r.HasIndex()) {
    for (int i = 0; i < fmt::kIndexCount; ++i) t->Uses[i] = PlanList(r, t->Fields, i);
    const uint8_t *h = r.IndexHeader();
    for (int k = 0; k < fmt::kIndexCount; ++k)
      t->Segments.insert(t->Segments.end(), h + fmt::SegmentAt(k, 0),
                         h + fmt::SegmentAt(k, 0) + fmt::kSegmentCount * fmt::kSegmentBytes);
  }
  t->FilesWritable = Writable(t->Db) && (t->Idx.empty() || Writable(t->Idx));
  r.Close();

  std::string schema = "CREATE TABLE x(";
  const auto &fields = t->Fields.Fields();
  t->Nocase.assign(fields.size(), false);
  if (!t->Opt.Nocase.empty()) {
    size_t from = 0;
    const std::string &list = t->Opt.Nocase;
    while (from <= list.size()) {
      size_t to = list.find(',', from);
      if (to == std::string::npos) to = list.size();
      std::string name = list.substr(from, to - from);
      while (!name.empty() && name.front() == ' ') name.erase(0, 1);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      from = to + 1;
      if (name == "*") {
        for (size_t f = 0; f < fields.size(); ++f)
          t->Nocase[f] = fields[f].Kind == FieldKind::Str || fields[f].Kind == FieldKind::Char;
        continue;
      }
      const int f = t->Fields.Find(name);
      if (f < 0 || (fields[static_cast<size_t>(f)].Kind != FieldKind::Str &&
                    fields[static_cast<size_t>(f)].Kind != FieldKind::Char))
        return fail("nocase: \"" + name + "\" is no text field of the layout");
      t->Nocase[static_cast<size_t>(f)] = true;
    }
  }
  for (size_t f = 0; f < fields.size(); ++f)
    schema += Quoted(fields[f].Name) + " " + SqlType(fields[f].Kind) +
              (t->Nocase[f] ? " COLLATE NOCASE" : "") + ", ";
  schema += "recno INTEGER HIDDEN, deleted INTEGER HIDDEN, image BLOB HIDDEN)";
  t->Recno = static_cast<int>(fields.size());
  t->DeletedCol = t->Recno + 1;
  t->ImageCol = t->Recno + 2;
  const int rc = sqlite3_declare_vtab(db, schema.c_str());
  if (rc != SQLITE_OK)
    return fail(std::string("the columns could not be declared: ") + sqlite3_errmsg(db));
  *out = &t.release()->Base;
  return SQLITE_OK;
}

int Disconnect(sqlite3_vtab *vt) {
  delete reinterpret_cast<Table *>(vt);
  return SQLITE_OK;
}

// ---- writing ------------------------------------------------------------------------

// The library's registry, as this extension uses it: one slot per database
// file written, set up on first use, given back when the five are taken.
struct Registered {
  std::string Db, Idx;
  int32_t RecordBytes;
  const merix::FILER *Filer;
  uint64_t LastUse;
};
std::mutex &WriteMutex() {
  static std::mutex m;
  return m;
}
std::vector<Registered> &Registry() {
  static std::vector<Registered> v;
  return v;
}

const merix::FILER *SlotFiler(int i) { return merix::internal::Slot(i); }

// Sets `db` up (once) so that the exports reach exactly its FILER: no other
// slot before it may answer to the name. Under WriteMutex.
bool Register(const Table *t, std::string *error) {
  static uint64_t clock = 0;
  auto &reg = Registry();
  auto it = std::find_if(reg.begin(), reg.end(), [t](const Registered &r) {
    return r.Db == t->Db && r.Idx == t->Idx && r.RecordBytes == t->RecordBytes;
  });
  if (it == reg.end()) {
    const size_t fits = fmt::kMaxNameChars;
    if (t->Db.size() > fits || t->Idx.size() > fits) {
      *error =
          "the library writes through file names of at most 79 characters; name the files "
          "by a shorter (relative) path";
      return false;
    }
    // Same files, other options: one registration.
    reg.erase(std::remove_if(reg.begin(), reg.end(),
                             [t](const Registered &r) {
                               if (r.Db != t->Db) return false;
                               merix::internal::ReleaseSlot(r.Filer);
                               return true;
                             }),
              reg.end());
    bool free = false;
    for (int i = 0; i < 5; ++i) free = free || SlotFiler(i) == nullptr;
    if (!free && !reg.empty()) {
      auto lru = std::min_element(reg.begin(), reg.end(), [](const auto &a, const auto &b) {
        return a.LastUse < b.LastUse;
      });
      merix::internal::ReleaseSlot(lru->Filer);
      reg.erase(lru);
    }
    const merix::FILER *before[5];
    for (int i = 0; i < 5; ++i) before[i] = SlotFiler(i);
    if (SETUPDATABASE(t->Db.c_str(), t->RecordBytes, t->Idx.empty() ? nullptr : t->Idx.c_str()) !=
        1) {
      *error = "the library could not set the database up";
      return false;
    }
    const merix::FILER *mine = nullptr;
    for (int i = 0; i < 5; ++i)
      if (SlotFiler(i) != before[i]) mine = SlotFiler(i);
    reg.push_back({t->Db, t->Idx, t->RecordBytes, mine, 0});
    it = reg.end() - 1;
  }
  it->LastUse = ++clock;
  // A slot before ours that answers to the name (by the name stored in its
  // file) would take the call: give it back.
  for (int i = 0; i < 5; ++i) {
    const merix::FILER *f = SlotFiler(i);
    if (f == it->Filer) break;
    if (f == nullptr || !f->AnswersTo(t->Db.c_str())) continue;
    auto other = std::find_if(reg.begin(), reg.end(), [f](const auto &r) { return r.Filer == f; });
    merix::internal::ReleaseSlot(f);
    if (other != reg.end()) reg.erase(other);
    return Register(t, error);
  }
  return true;
}

// Lets go of this connection's scans of the file; refuses when another
// connection of this process holds one (the write would wait for it).
bool SuspendScans(Table *t, std::string *error) {
  pf::FileId id;
  if (pf::StatPath(t->Db.c_str(), &id) != 0) return true;
  std::vector<Cursor *> mine;
  {
    std::lock_guard<std::mutex> g(HeldMutex());
    for (const Held &h : HeldScans()) {
      if (!h.Db.SameFileAs(id)) continue;
      if (h.Conn != t->Conn) {
        *error = t->Db +
                 ": another connection of this process is reading the file; its "
                 "statement must finish first";
        return false;
      }
      mine.push_back(h.Cur);
    }
  }
  for (Cursor *c : mine) {
    Release(c);
    c->Suspended = true;
  }
  return true;
}

// The image a row's values give: `base` with every given field stored.
bool BuildImage(Table *t, int argc, sqlite3_value **argv, bool update, std::vector<uint8_t> *image,
                std::string *error) {
  const auto &fields = t->Fields.Fields();
  for (size_t f = 0; f < fields.size(); ++f) {
    sqlite3_value *v = argv[2 + f];
    if (update && sqlite3_value_nochange(v)) continue;
    if (sqlite3_value_type(v) == SQLITE_NULL) {
      if (update) {
        *error = "field \"" + fields[f].Name + "\" cannot be NULL";
        return false;
      }
      continue;  // an INSERT leaves it as the image has it
    }
    FieldValue fv;
    bool none = false;
    if (!ToField(t, static_cast<int>(f), v, &fv, &none, error)) return false;
    if (none && fields[f].Kind == FieldKind::F32) {
      // Stored as the nearest float, as any float field is.
    }
    std::string why;
    if (!t->Fields.Encode(f, fv, image->data(), &why)) {
      *error = "field \"" + fields[f].Name + "\": " + why;
      return false;
    }
  }
  (void)argc;
  return true;
}

int Update(sqlite3_vtab *vt, int argc, sqlite3_value **argv, sqlite3_int64 *rowid) {
  Table *t = reinterpret_cast<Table *>(vt);
  auto fail = [vt](const std::string &msg, int code = SQLITE_ERROR) {
    SetError(vt, msg);
    return code;
  };
  if (t->Opt.ReadOnly)
    return fail(t->Db + ": the table is read-only (readonly=1)", SQLITE_READONLY);
  if (!t->FilesWritable)
    return fail(t->Db + ": the files may be read but not written", SQLITE_READONLY);
  if (!t->Opt.AutocommitRows && sqlite3_get_autocommit(t->Conn) == 0)
    return fail(t->Db +
                ": the files have no transactions, so writes inside BEGIN ... COMMIT are "
                "refused (a ROLLBACK could not undo them); write outside a transaction, or "
                "create the table with autocommit_rows=1 to write each row at once");
  std::string error;
  std::lock_guard<std::mutex> g(WriteMutex());
  if (!SuspendScans(t, &error)) return fail(error, SQLITE_BUSY);
  if (!Register(t, &error)) return fail(t->Db + ": " + error);
  const char *name = t->Db.c_str();
  const std::string stays = " (rows this statement wrote before stay written)";

  auto readOld = [&](sqlite3_int64 n, std::vector<uint8_t> *slot) {
    PairReader r;
    if (n < 1 || n > INT32_MAX || r.Open(t->Db, t->Idx, &error) != Status::Ok) return false;
    return r.ReadRecord(static_cast<int32_t>(n), slot) == Status::Ok;
  };

  if (argc == 1) {  // DELETE
    const sqlite3_int64 n = sqlite3_value_int64(argv[0]);
    std::vector<uint8_t> slot;
    if (!readOld(n, &slot)) return fail(t->Db + ": record " + std::to_string(n) + " is gone");
    if (slot[0] == fmt::kDeletedByte) return SQLITE_OK;  // deleted already
    if (merix::internal::SetCurrentRecord(name, static_cast<int32_t>(n)) != 1 ||
        DELETERECORD(name) != 1)
      return fail(t->Db + ": record " + std::to_string(n) + " could not be deleted" + stays);
    return SQLITE_OK;
  }
  if (sqlite3_value_type(argv[2 + t->DeletedCol]) != SQLITE_NULL &&
      sqlite3_value_type(argv[0]) == SQLITE_NULL && sqlite3_value_int(argv[2 + t->DeletedCol]) != 0)
    return fail(t->Db + ": a new record is live; deleted must be 0 or NULL");
  std::vector<uint8_t> image(static_cast<size_t>(t->RecordBytes), 0);
  sqlite3_value *img = argv[2 + t->ImageCol];
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {  // INSERT
    if (sqlite3_value_type(argv[1]) != SQLITE_NULL)
      return fail(t->Db + ": the file gives record numbers; leave recno (rowid) out");
    if (sqlite3_value_type(img) != SQLITE_NULL) {
      if (sqlite3_value_type(img) != SQLITE_BLOB || sqlite3_value_bytes(img) != t->RecordBytes)
        return fail(t->Db + ": image must be a blob of " + std::to_string(t->RecordBytes) +
                    " bytes");
      std::memcpy(image.data(), sqlite3_value_blob(img), image.size());
    }
    if (!BuildImage(t, argc, argv, false, &image, &error)) return fail(t->Db + ": " + error);
    if (ADDRECORD(name, image.data()) != 1)
      return fail(t->Db + ": the record could not be stored" + stays);
    *rowid = GETCURRENTRECORDNUMBER(name);
    return SQLITE_OK;
  }
  // UPDATE
  const sqlite3_int64 n = sqlite3_value_int64(argv[0]);
  if (sqlite3_value_type(argv[1]) != SQLITE_INTEGER || sqlite3_value_int64(argv[1]) != n)
    return fail(t->Db + ": the file gives record numbers; recno (rowid) cannot be set");
  if (!sqlite3_value_nochange(argv[2 + t->Recno]) && sqlite3_value_int64(argv[2 + t->Recno]) != n)
    return fail(t->Db + ": the file gives record numbers; recno cannot be set");
  std::vector<uint8_t> slot;
  if (!readOld(n, &slot)) return fail(t->Db + ": record " + std::to_string(n) + " is gone");
  if (slot[0] == fmt::kDeletedByte)
    return fail(t->Db + ": record " + std::to_string(n) +
                " is deleted; a deleted record is "
                "not updated");
  if (!sqlite3_value_nochange(argv[2 + t->DeletedCol]) &&
      sqlite3_value_int(argv[2 + t->DeletedCol]) != 0)
    return fail(t->Db + ": set deleted by DELETE, not by UPDATE");
  std::memcpy(image.data(), slot.data() + fmt::kMarkBytes, image.size());
  if (!sqlite3_value_nochange(img)) {
    if (sqlite3_value_type(img) != SQLITE_BLOB || sqlite3_value_bytes(img) != t->RecordBytes)
      return fail(t->Db + ": image must be a blob of " + std::to_string(t->RecordBytes) + " bytes");
    std::memcpy(image.data(), sqlite3_value_blob(img), image.size());
  }
  if (!BuildImage(t, argc, argv, true, &image, &error)) return fail(t->Db + ": " + error);
  if (merix::internal::SetCurrentRecord(name, static_cast<int32_t>(n)) != 1 ||
      UPDATERECORD(name, image.data()) != 1)
    return fail(t->Db + ": record " + std::to_string(n) + " could not be updated" + stays);
  return SQLITE_OK;
}

int Rename(sqlite3_vtab *, const char *) { return SQLITE_OK; }

sqlite3_module Module = {
    /* iVersion */ 2,
    /* xCreate */ Create,
    /* xConnect */ Create,
    /* xBestIndex */ BestIndex,
    /* xDisconnect */ Disconnect,
    /* xDestroy */ Disconnect,
    /* xOpen */ OpenCursor,
    /* xClose */ CloseCursor,
    /* xFilter */ Filter,
    /* xNext */ Next,
    /* xEof */ Eof,
    /* xColumn */ Column,
    /* xRowid */ Rowid,
    /* xUpdate */ Update,
    /* xBegin */ nullptr,
    /* xSync */ nullptr,
    /* xCommit */ nullptr,
    /* xRollback */ nullptr,
    /* xFindFunction */ nullptr,
    /* xRename */ Rename,
    /* xSavepoint */ nullptr,
    /* xRelease */ nullptr,
    /* xRollbackTo */ nullptr,
    /* xShadowName */ nullptr,
};

// ---- merix_records(db) ----------------------------------------------------------------
// Columns: recno, deleted, image; hidden: db. Every whole slot in file order.

int RecordsConnect(sqlite3 *db, void *, int, const char *const *, sqlite3_vtab **out, char **) {
  const int rc = sqlite3_declare_vtab(db,
                                      "CREATE TABLE x(recno INTEGER, deleted INTEGER, image BLOB, "
                                      "db TEXT HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  auto *t = new (std::nothrow) Table;
  if (t == nullptr) return SQLITE_NOMEM;
  t->Conn = db;
  t->Opt.Deleted = DeletedMode::Include;
  t->Recno = 0;
  t->DeletedCol = 1;
  t->ImageCol = 2;
  *out = &t->Base;
  return SQLITE_OK;
}

int ArgumentsIndex(sqlite3_index_info *info, int first, int count, int required) {
  int seen = 0;
  for (int c = 0; c < info->nConstraint; ++c) {
    const auto &con = info->aConstraint[c];
    const int a = con.iColumn - first;
    if (a < 0 || a >= count || con.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    if (!con.usable) return SQLITE_CONSTRAINT;
    info->aConstraintUsage[c].argvIndex = a + 1;
    info->aConstraintUsage[c].omit = 1;
    seen |= 1 << a;
  }
  if ((seen & required) != required) return SQLITE_CONSTRAINT;
  info->idxNum = seen;
  info->estimatedCost = 1000;
  return SQLITE_OK;
}

int RecordsBestIndex(sqlite3_vtab *, sqlite3_index_info *info) {
  return ArgumentsIndex(info, 3, 1, 1);
}

int RecordsFilter(sqlite3_vtab_cursor *cur, int, const char *, int argc, sqlite3_value **argv) {
  auto *c = reinterpret_cast<Cursor *>(cur);
  Release(c);
  const Table *shared = reinterpret_cast<Table *>(cur->pVtab);
  c->Own = std::make_unique<Table>();
  c->T = c->Own.get();
  Table *t = c->T;
  t->Conn = shared->Conn;
  t->Opt.Deleted = DeletedMode::Include;
  t->Recno = 0;
  t->DeletedCol = 1;
  t->ImageCol = 2;
  t->Db = argc >= 1 ? ValueText(argv[0]) : "";
  t->Idx.clear();
  std::string error;
  if (c->R.Open(t->Db, "", &error) != Status::Ok) return CursorError(c, "merix_records: " + error);
  t->RecordBytes = c->R.RecordBytes();
  c->R.Close();
  if (OpenReader(t, c, &error) != Status::Ok) return CursorError(c, "merix_records: " + error);
  c->Slots = c->R.WholeSlots();
  c->Next = 1;
  c->ChunkFirst = c->ChunkCount = 0;
  c->ByList = false;
  c->SelfFilter = false;
  return Advance(c);
}

int RecordsColumn(sqlite3_vtab_cursor *cur, sqlite3_context *ctx, int col) {
  auto *c = reinterpret_cast<Cursor *>(cur);
  if (col == 3) {
    sqlite3_result_text(ctx, c->T->Db.c_str(), -1, SQLITE_TRANSIENT);
    return SQLITE_OK;
  }
  return Column(cur, ctx, col);
}

sqlite3_module RecordsModule = {
    2,          nullptr,       RecordsConnect, RecordsBestIndex, Disconnect,
    Disconnect, OpenCursor,    CloseCursor,    RecordsFilter,    Next,
    Eof,        RecordsColumn, Rowid,          nullptr,          nullptr,
    nullptr,    nullptr,       nullptr,        nullptr,          nullptr,
    nullptr,    nullptr,       nullptr,        nullptr,
};

// ---- merix_check(db[, idx]) ------------------------------------------------------------
// Columns: file ('database' or 'index'), offset, list, code, message;
// hidden: db, idx. One row per finding of the verifier; a pair that cannot
// be opened at all is an error.

struct CheckCursor {
  sqlite3_vtab_cursor Base{};
  std::string Db, Idx;
  merix::VerifyReport Report;
  size_t At = 0;
};

int CheckConnect(sqlite3 *db, void *, int, const char *const *, sqlite3_vtab **out, char **) {
  const int rc = sqlite3_declare_vtab(
      db,
      "CREATE TABLE x(file TEXT, offset INTEGER, list INTEGER, code TEXT, message TEXT, "
      "db TEXT HIDDEN, idx TEXT HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  auto *vt = static_cast<sqlite3_vtab *>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (vt == nullptr) return SQLITE_NOMEM;
  std::memset(vt, 0, sizeof *vt);
  *out = vt;
  return SQLITE_OK;
}

int CheckDisconnect(sqlite3_vtab *vt) {
  sqlite3_free(vt);
  return SQLITE_OK;
}

int CheckBestIndex(sqlite3_vtab *, sqlite3_index_info *info) {
  return ArgumentsIndex(info, 5, 2, 1);
}

int CheckOpen(sqlite3_vtab *, sqlite3_vtab_cursor **out) {
  auto *c = new (std::nothrow) CheckCursor;
  if (c == nullptr) return SQLITE_NOMEM;
  *out = &c->Base;
  return SQLITE_OK;
}

int CheckClose(sqlite3_vtab_cursor *cur) {
  delete reinterpret_cast<CheckCursor *>(cur);
  return SQLITE_OK;
}

int CheckFilter(sqlite3_vtab_cursor *cur, int idxNum, const char *, int argc,
                sqlite3_value **argv) {
  auto *c = reinterpret_cast<CheckCursor *>(cur);
  c->Db = argc >= 1 ? ValueText(argv[0]) : "";
  c->Idx = (idxNum & 2) && argc >= 2 ? ValueText(argv[1]) : merix::FindIndexBeside(c->Db);
  c->Report = merix::Verify(c->Db, c->Idx);
  c->At = 0;
  if (!c->Report.Opened) {
    sqlite3_free(cur->pVtab->zErrMsg);
    cur->pVtab->zErrMsg = sqlite3_mprintf("merix_check: %s", c->Report.Error.c_str());
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

int CheckNext(sqlite3_vtab_cursor *cur) {
  ++reinterpret_cast<CheckCursor *>(cur)->At;
  return SQLITE_OK;
}

int CheckEof(sqlite3_vtab_cursor *cur) {
  auto *c = reinterpret_cast<CheckCursor *>(cur);
  return c->At >= c->Report.Findings.size() ? 1 : 0;
}

int CheckColumn(sqlite3_vtab_cursor *cur, sqlite3_context *ctx, int col) {
  auto *c = reinterpret_cast<CheckCursor *>(cur);
  const merix::Finding &f = c->Report.Findings[c->At];
  auto text = [ctx](const std::string &s) {
    sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  };
  switch (col) {
    case 0: text(f.File == merix::Finding::Where::Database ? "database" : "index"); break;
    case 1:
      if (f.Offset < 0)
        sqlite3_result_null(ctx);
      else
        sqlite3_result_int64(ctx, f.Offset);
      break;
    case 2:
      if (f.List < 0)
        sqlite3_result_null(ctx);
      else
        sqlite3_result_int(ctx, f.List);
      break;
    case 3: text(f.Code); break;
    case 4: text(f.Message); break;
    case 5: text(c->Db); break;
    case 6: text(c->Idx); break;
  }
  return SQLITE_OK;
}

int CheckRowid(sqlite3_vtab_cursor *cur, sqlite3_int64 *rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<CheckCursor *>(cur)->At) + 1;
  return SQLITE_OK;
}

sqlite3_module CheckModule = {
    2,          nullptr,    CheckConnect, CheckBestIndex, CheckDisconnect, CheckDisconnect,
    CheckOpen,  CheckClose, CheckFilter,  CheckNext,      CheckEof,        CheckColumn,
    CheckRowid, nullptr,    nullptr,      nullptr,        nullptr,         nullptr,
    nullptr,    nullptr,    nullptr,      nullptr,        nullptr,         nullptr,
};

int RegisterAll(sqlite3 *db) {
  int rc = sqlite3_create_module(db, "merix", &Module, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_create_module(db, "merix_records", &RecordsModule, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_create_module(db, "merix_check", &CheckModule, nullptr);
  return rc;
}

}  // namespace

extern "C" {

#ifdef MERIX_SQLITE_CORE
int merix_sqlite_register(sqlite3 *db) { return RegisterAll(db); }
#else
__attribute__((visibility("default"))) int sqlite3_merixsqlite_init(
    sqlite3 *db, char **, const sqlite3_api_routines *api) {
  SQLITE_EXTENSION_INIT2(api);
  return RegisterAll(db);
}
__attribute__((visibility("default"))) int sqlite3_extension_init(sqlite3 *db, char **err,
                                                                  const sqlite3_api_routines *api) {
  return sqlite3_merixsqlite_init(db, err, api);
}
#endif

}  // extern "C"
