// merix._merix: the 24 exports and the registry, as the Python package
// sees them. The functions here pass the results of the exported calls on
// unchanged (1/0, bytes of the record read); the package above decides
// which exception a 0 means. Record buffers handed to the library are
// always scratch buffers of the largest record size, so a record size that
// changed under the caller's feet can never make the library read or write
// past a Python object.
#include "module.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "filer.h"
#include "format.h"
#include "index_beside.h"
#include "merix.h"
#include "reader.h"
#include "registry.h"
#include "text_encoding.h"

namespace py = pybind11;

namespace merix::python {
namespace {

constexpr size_t kScratchBytes = format::kMaxRecordBytes + 8;

// The names each set-up database was registered with, by FILER: what the
// lookup answers besides the name stored in the header, and the files a
// failed call is diagnosed against.
struct SetupNames {
  std::string Db;
  std::optional<std::string> Idx;
  int32_t Size = 0;
};
std::map<const FILER *, SetupNames> &Names() {
  static std::map<const FILER *, SetupNames> m;
  return m;
}

// Drops the names of slots that no longer hold their FILER.
void Prune() {
  auto &m = Names();
  for (auto it = m.begin(); it != m.end();) {
    bool live = false;
    for (int i = 0; i < 5; ++i) live = live || internal::Slot(i) == it->first;
    it = live ? std::next(it) : m.erase(it);
  }
}

// The first slot that answers `name`, by the name given at set-up or the
// name the registry holds: the slot every export with this name reaches.
const FILER *Find(const std::string &name) {
  for (int i = 0; i < 5; ++i) {
    const FILER *f = internal::Slot(i);
    if (f == nullptr) continue;
    if (name == f->GetDBName()) return f;
    auto it = Names().find(f);
    if (it != Names().end() && it->second.Db == name) return f;
  }
  return nullptr;
}

std::string Arg(const std::string &s) {
  if (s.find('\0') != std::string::npos) throw py::value_error("a name must not contain NUL");
  return s;
}

struct Scratch {
  std::vector<uint8_t> B = std::vector<uint8_t>(kScratchBytes, 0);
  uint8_t *data() { return B.data(); }
};

// The record size the library uses for this FILER's buffers now.
int32_t SizeOf(const FILER *f) { return f->Header.SizeOfRecord(); }

// (r, the record in `s` as the library uses it now), or (r, None) when the
// call failed or the name reaches no slot.
py::tuple Answer(const std::string &name, int r, Scratch &s) {
  const FILER *f = Find(name);
  if (r == 0 || f == nullptr) return py::make_tuple(r, py::none());
  return py::make_tuple(
      r, py::bytes(reinterpret_cast<const char *>(s.data()), static_cast<size_t>(SizeOf(f))));
}

py::tuple Read(const std::string &name, int (*fn)(const char *, void *)) {
  Scratch s;
  int r = fn(Arg(name).c_str(), s.data());
  return Answer(name, r, s);
}

py::tuple ReadIndex(const std::string &name, int index, int (*fn)(const char *, int, void *)) {
  Scratch s;
  int r = fn(Arg(name).c_str(), index, s.data());
  return Answer(name, r, s);
}

void CopyIn(Scratch &s, const py::bytes &b) {
  std::string_view v = b;
  std::memcpy(s.data(), v.data(), std::min(v.size(), kScratchBytes));
}

py::tuple FindKey(const std::string &name, int index, const py::bytes &data,
                  int (*fn)(const char *, int, const void *, void *)) {
  Scratch in, out;
  CopyIn(in, data);
  int r = fn(Arg(name).c_str(), index, in.data(), out.data());
  return Answer(name, r, out);
}

[[noreturn]] void RaiseError(const char *cls, const std::string &message) {
  py::object type = py::module_::import("merix.errors").attr(cls);
  PyErr_SetString(type.ptr(), message.c_str());
  throw py::error_already_set();
}

TextCodec OpenCodec(const std::string &encoding, const std::string &errors) {
  DecodeErrors policy;
  if (!ParseDecodeErrors(errors, &policy))
    RaiseError("InvalidArgument", "errors=\"" + errors + "\": strict, replace or escape");
  TextCodec c;
  std::string error;
  if (!c.Open(encoding, policy, &error)) RaiseError("InvalidArgument", error);
  return c;
}

// A key segment name as text: the files hold names in their code page, as
// they hold text fields. `where` names the file and the segment.
std::string NameText(const TextCodec &c, const std::string &raw, const std::string &where) {
  std::string text, error;
  if (!c.Decode(raw, &text, &error))
    RaiseError("EncodingError", where + ": the segment name does not decode as " + c.Encoding() +
                                    " (" + error +
                                    "); give the file's encoding, or errors=\"replace\" or "
                                    "\"escape\"");
  return text;
}

std::string SegmentWhere(const std::string &idx, int index, int entry) {
  return idx + ": index " + std::to_string(index) + ", key segment " + std::to_string(entry);
}

PairReader &OpenDatabase(PairReader &r, const std::string &db) {
  std::string error;
  if (r.Open(db, "", &error) != Status::Ok) RaiseError("CannotOpen", error);
  return r;
}

}  // namespace

std::vector<Segment> DecodedSegments(const PairReader &r, int i, const std::string &encoding,
                                     const std::string &errors) {
  const TextCodec c = OpenCodec(encoding, errors);
  std::vector<Segment> out = r.Segments(i);
  for (Segment &s : out) s.Name = NameText(c, s.Name, SegmentWhere(r.IndexPath(), i, s.Entry));
  return out;
}

void BindExports(py::module_ &m) {
  m.def(
      "SETUPDATABASE",
      [](const std::string &db, int32_t size, std::optional<std::string> idx) {
        const FILER *before[5];
        for (int i = 0; i < 5; ++i) before[i] = internal::Slot(i);
        std::string d = Arg(db);
        std::optional<std::string> x;
        if (idx) x = Arg(*idx);
        int r = SETUPDATABASE(d.c_str(), size, x ? x->c_str() : nullptr);
        if (r == 1) {
          Prune();
          for (int i = 0; i < 5; ++i) {
            const FILER *f = internal::Slot(i);
            if (f != nullptr && f != before[i]) Names()[f] = SetupNames{d, x, size};
          }
        }
        return r;
      },
      py::arg("db"), py::arg("size"), py::arg("index") = py::none());
  m.def("OPENDATABASE", [](const std::string &n) { return OPENDATABASE(Arg(n).c_str()); });
  m.def("CLOSEDATABASE", [](const std::string &n) { return CLOSEDATABASE(Arg(n).c_str()); });
  m.def("ADDRECORD", [](const std::string &n, const py::bytes &b) {
    Scratch s;
    CopyIn(s, b);
    return ADDRECORD(Arg(n).c_str(), s.data());
  });
  m.def("UPDATERECORD", [](const std::string &n, const py::bytes &b) {
    Scratch s;
    CopyIn(s, b);
    return UPDATERECORD(Arg(n).c_str(), s.data());
  });
  m.def("GETNEXTRECORD", [](const std::string &n) { return Read(n, GETNEXTRECORD); });
  m.def("GETPREVIOUSRECORD", [](const std::string &n) { return Read(n, GETPREVIOUSRECORD); });
  m.def("GETFIRSTRECORD", [](const std::string &n) { return Read(n, GETFIRSTRECORD); });
  m.def("GETLASTRECORD", [](const std::string &n) { return Read(n, GETLASTRECORD); });
  m.def("GETCURRENTRECORD", [](const std::string &n) { return Read(n, GETCURRENTRECORD); });
  m.def("PURGEDATABASES", [] { return PURGEDATABASES(); });
  m.def("DELETERECORD", [](const std::string &n) { return DELETERECORD(Arg(n).c_str()); });
  m.def("GETCURRENTRECORDNUMBER",
        [](const std::string &n) { return GETCURRENTRECORDNUMBER(Arg(n).c_str()); });
  m.def("RECORDDELETED", [](const std::string &n) { return RECORDDELETED(Arg(n).c_str()); });
  m.def("FINDRECORD", [](const std::string &n, const py::bytes &value, int type, int32_t offset) {
    Scratch out, in;
    CopyIn(in, value);  // zero-padded: a string value always ends in a NUL
    int r = FINDRECORD(Arg(n).c_str(), out.data(), in.data(), type, offset);
    return Answer(n, r, out);
  });
  m.def("CREATEINDEX", [](const std::string &n, int inum, int entry, int type,
                          std::optional<std::string> ename, int32_t offset, int32_t length) {
    std::optional<std::string> e;
    if (ename) e = Arg(*ename);
    return CREATEINDEX(Arg(n).c_str(), inum, entry, type, e ? e->c_str() : nullptr, offset, length);
  });
  m.def("SETINDEX", [](const std::string &n, int i) { return SETINDEX(Arg(n).c_str(), i); });
  m.def("GETFIRSTINDEXENTRY",
        [](const std::string &n, int i) { return ReadIndex(n, i, GETFIRSTINDEXENTRY); });
  m.def("GETNEXTINDEXENTRY",
        [](const std::string &n, int i) { return ReadIndex(n, i, GETNEXTINDEXENTRY); });
  m.def("GETPREVIOUSINDEXENTRY",
        [](const std::string &n, int i) { return ReadIndex(n, i, GETPREVIOUSINDEXENTRY); });
  m.def("GETCURRENTINDEX", [](const std::string &n) { return GETCURRENTINDEX(Arg(n).c_str()); });
  m.def("FINDINDEXENTRY", [](const std::string &n, int i, const py::bytes &d) {
    return FindKey(n, i, d, FINDINDEXENTRY);
  });
  m.def("FINDINDEXENTRYPARTIAL", [](const std::string &n, int i, const py::bytes &d) {
    return FindKey(n, i, d, FINDINDEXENTRYPARTIAL);
  });
  m.def("WEP", [](int v) { return WEP(v); });

  // ---- the registry, beside the exports ----
  // What the slot reached by `name` was set up with: (token, db, index,
  // size now, set-up size, file held open), or None when no slot answers.
  m.def("lookup", [](const std::string &n) -> py::object {
    const FILER *f = Find(n);
    if (f == nullptr) return py::none();
    auto it = Names().find(f);
    py::object db = py::none(), idx = py::none();
    int32_t setup = 0;
    if (it != Names().end()) {
      db = py::bytes(it->second.Db);
      if (it->second.Idx) idx = py::bytes(*it->second.Idx);
      setup = it->second.Size;
    }
    return py::make_tuple(reinterpret_cast<uintptr_t>(f), db, idx, SizeOf(f), setup, f->IsOpen(),
                          py::bytes(f->GetDBName()));
  });
  // The name that reaches the first filled slot (the one a purge works on).
  m.def("first_slot_name", []() -> py::object {
    for (int i = 0; i < 5; ++i) {
      const FILER *f = internal::Slot(i);
      if (f == nullptr) continue;
      auto it = Names().find(f);
      return py::bytes(it != Names().end() ? it->second.Db : std::string(f->GetDBName()));
    }
    return py::none();
  });
  // Tests only: empties the registry as if the library had just been loaded.
  m.def("_reset_registry", [] {
    internal::ResetRegistry();
    Names().clear();
  });
  m.def("slots_used", [] {
    int n = 0;
    for (int i = 0; i < 5; ++i) n += internal::Slot(i) != nullptr;
    return n;
  });
  // ---- helpers of the package ----
  // A stored segment name (bytes in the file's code page) as text.
  m.def("segment_name",
        [](const py::bytes &raw, const std::string &encoding, const std::string &errors,
           const std::string &idx, int index, int entry) {
          return NameText(OpenCodec(encoding, errors), raw, SegmentWhere(idx, index, entry));
        });
  // A segment name as the file stores it: its bytes in `encoding`.
  m.def("encode_name", [](const std::string &text, const std::string &encoding,
                          const std::string &errors, const std::string &where) {
    const TextCodec c = OpenCodec(encoding, errors);
    std::string bytes, error;
    if (!c.Encode(text, &bytes, &error))
      RaiseError("EncodingError", where + ": the segment name cannot be written in " + encoding +
                                      " (" + error + ")");
    return py::bytes(bytes);
  });
  // The index file beside database `db` when none is named ("" for none).
  m.def("find_index_beside", [](const std::string &db) { return FindIndexBeside(db); });
  // Up to `count` whole slots of database file `db` from record `first` on,
  // read-only: ([(number, deleted, image)], whole slots the file holds).
  m.def("read_slots", [](const std::string &db, int32_t first, int32_t count) {
    PairReader r;
    OpenDatabase(r, db);
    py::list out;
    std::vector<uint8_t> slot;
    const int64_t end =
        std::min<int64_t>(static_cast<int64_t>(first) + count, r.WholeSlots() + 1LL);
    for (int64_t n = std::max(first, 1); n < end; ++n) {
      const Status s = r.ReadRecord(static_cast<int32_t>(n), &slot);
      if (s != Status::Ok)
        RaiseError("CannotOpen", db + ": record " + std::to_string(n) + " cannot be read (" +
                                     std::string(StatusText(s)) + ")");
      out.append(
          py::make_tuple(n, slot[0] == format::kDeletedMark[0],
                         py::bytes(reinterpret_cast<const char *>(slot.data()) + format::kMarkBytes,
                                   slot.size() - format::kMarkBytes)));
    }
    return py::make_tuple(out, r.WholeSlots());
  });
  // (live records, deleted records, whole slots) of database file `db`, by
  // the marks of its whole slots, read-only.
  m.def("count_records", [](const std::string &db) {
    PairReader r;
    OpenDatabase(r, db);
    int64_t live = 0, dead = 0;
    Status s;
    {
      py::gil_scoped_release unlocked;
      s = r.ForEachRecord([&](const RecordView &v) {
        ++(v.Deleted ? dead : live);
        return true;
      });
    }
    if (s != Status::Ok)
      RaiseError("CannotOpen", db + ": reading failed (" + std::string(StatusText(s)) + ")");
    return py::make_tuple(live, dead, r.WholeSlots());
  });

  // Every node of list `index` whose key matches the key the library builds
  // from `image` (exact or partial, as its searches match), in list order,
  // read-only: [(record number, deleted)]; a node that points at no whole
  // slot is left out, and a walk a damaged list stops gives what it met.
  m.def("find_matches", [](const std::string &db, const std::string &idx, int index,
                           const py::bytes &image, bool partial) {
    PairReader r;
    std::string error;
    if (r.Open(db, idx, &error) != Status::Ok) RaiseError("CannotOpen", error);
    std::string b = image;
    b.resize(static_cast<size_t>(r.RecordBytes()), '\0');
    std::vector<int32_t> offsets;
    r.Find(index, r.BuildKey(index, reinterpret_cast<const uint8_t *>(b.data())), partial,
           &offsets);
    py::list out;
    std::vector<uint8_t> slot;
    const int64_t slotBytes = static_cast<int64_t>(r.RecordBytes()) + format::kMarkBytes;
    for (int32_t off : offsets) {
      const int64_t n = format::RecordAt(off, slotBytes);
      if (n < 1 || n > r.WholeSlots() || r.ReadRecord(static_cast<int32_t>(n), &slot) != Status::Ok)
        continue;
      out.append(py::make_tuple(n, slot[0] == format::kDeletedMark[0]));
    }
    return out;
  });

  // Gives the slot back (closing what it holds open); false when no slot
  // holds that FILER any more.
  m.def("release", [](uintptr_t token) {
    const FILER *f = reinterpret_cast<const FILER *>(token);
    bool ok = internal::ReleaseSlot(f);
    Names().erase(f);
    return ok;
  });
}

}  // namespace merix::python

PYBIND11_MODULE(_merix, m) {
  m.doc() = "Merix engine binding (internal; use the merix package)";
  merix::python::BindExports(m);
  merix::python::BindFiles(m);
}
