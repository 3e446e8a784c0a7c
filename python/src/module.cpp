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
#include "merix.h"
#include "registry.h"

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

}  // namespace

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
