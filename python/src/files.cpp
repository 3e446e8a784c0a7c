// merix._merix, whole files: layouts and text encodings (the tool's
// component), the read-only reader filling column buffers, the bulk writer
// and the verifier. Everything here runs in C++ over whole files: one pass
// over the database file for a read, one prepared buffer of images for a
// write, never one Python call per record.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include "bulk.h"
#include "format.h"
#include "layout.h"
#include "module.h"
#include "reader.h"
#include "text_encoding.h"
#include "verifier.h"

namespace py = pybind11;

namespace merix::python {
namespace {

[[noreturn]] void Raise(const char *cls, const std::string &message) {
  py::object type = py::module_::import("merix.errors").attr(cls);
  PyErr_SetString(type.ptr(), message.c_str());
  throw py::error_already_set();
}

std::string Lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Encodings in which a byte below 0x80 is that ASCII character and nothing
// else: text of such bytes needs no conversion.
bool AsciiCompatible(const std::string &encoding) {
  static const char *kNames[] = {
      "cp1252", "windows-1252", "latin1", "latin-1", "iso-8859-1",  "iso8859-1", "utf-8", "utf8",
      "ascii",  "us-ascii",     "cp437",  "cp850",   "iso-8859-15", "cp1250",    "cp1251"};
  const std::string e = Lower(encoding);
  for (const char *n : kNames)
    if (e == n) return true;
  return false;
}

// A TextCodec with a short way for plain ASCII text.
class Codec {
 public:
  Codec(const std::string &encoding, const std::string &errors)
      : Encoding(encoding), Errors(errors) {
    DecodeErrors policy;
    if (!ParseDecodeErrors(errors, &policy))
      Raise("InvalidArgument", "errors=\"" + errors + "\": strict, replace or escape");
    std::string error;
    if (!C.Open(encoding, policy, &error)) Raise("InvalidArgument", error);
    Ascii = AsciiCompatible(encoding);
    Escape = policy == DecodeErrors::Escape;
  }

  bool Plain(std::string_view b) const {
    if (!Ascii) return false;
    for (unsigned char c : b)
      if (c >= 0x80 || (Escape && c == '\\')) return false;
    return true;
  }

  // New reference to the text of file bytes `b`.
  PyObject *Decode(std::string_view b) const {
    if (Plain(b)) {  // ASCII: the characters are the bytes
      PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(b.size()), 127);
      if (s == nullptr) throw py::error_already_set();
      std::memcpy(PyUnicode_DATA(s), b.data(), b.size());
      return s;
    }
    std::string text, error;
    if (!C.Decode(b, &text, &error)) Raise("EncodingError", error);
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (s == nullptr) throw py::error_already_set();
    return s;
  }

  // The file bytes of a str (or the bytes themselves, taken as they are).
  std::string Encode(PyObject *o) const {
    if (PyBytes_Check(o))
      return std::string(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    if (!PyUnicode_Check(o))
      Raise("LayoutError", "expected text, got " + std::string(Py_TYPE(o)->tp_name));
    Py_ssize_t n = 0;
    const char *u = PyUnicode_AsUTF8AndSize(o, &n);
    if (u == nullptr) throw py::error_already_set();
    std::string_view utf8(u, static_cast<size_t>(n));
    if (Plain(utf8)) return std::string(utf8);
    std::string bytes, error;
    if (!C.Encode(utf8, &bytes, &error)) Raise("EncodingError", error);
    return bytes;
  }

  std::string Encoding, Errors;

 private:
  TextCodec C;
  bool Ascii = false, Escape = false;
};

PairReader &OpenReader(PairReader &r, const std::string &db, const std::string &idx) {
  std::string error;
  if (r.Open(db, idx, &error) != Status::Ok) Raise("CannotOpen", error);
  return r;
}

// A layout with the codec its text fields use.
struct PyLayout {
  Layout L;
  std::shared_ptr<Codec> C;

  PyLayout(Layout l, const std::string &encoding, const std::string &errors)
      : L(std::move(l)), C(std::make_shared<Codec>(encoding, errors)) {}

  static PyLayout Parse(const std::string &text, int32_t size, const std::string &encoding,
                        const std::string &errors) {
    Layout l;
    std::string error;
    if (!Layout::Parse(text, size, &l, &error)) Raise("LayoutError", error);
    return PyLayout(std::move(l), encoding, errors);
  }

  static PyLayout FromJsonFile(const std::string &path, int32_t size, const std::string &encoding,
                               const std::string &errors) {
    Layout l;
    std::string error;
    if (!Layout::LoadFile(path, size, &l, &error)) Raise("LayoutError", error);
    return PyLayout(std::move(l), encoding, errors);
  }

  // The key segments stored in the index file: all indexes (only < 0), as
  // the tool shows them, or those of one index in segment order.
  static PyLayout FromIndex(const std::string &db, const std::string &idx, int32_t size, int only,
                            const std::string &encoding, const std::string &errors) {
    PairReader r;
    OpenReader(r, db, idx);
    if (only < 0) {
      std::vector<Segment> all;
      for (int i = 0; i < format::kIndexCount; ++i) {
        std::vector<Segment> s = DecodedSegments(r, i, encoding, errors);
        all.insert(all.end(), s.begin(), s.end());
      }
      return PyLayout(Layout::FromSegments(all, size), encoding, errors);
    }
    std::vector<Field> fields;
    for (const Segment &s : DecodedSegments(r, only, encoding, errors)) {
      Layout one = Layout::FromSegments({s}, size);
      for (Field f : one.Fields()) {
        std::string name = f.Name;
        for (int k = 2;; ++k) {
          bool taken = false;
          for (const Field &g : fields) taken = taken || Lower(g.Name) == Lower(f.Name);
          if (!taken) break;
          f.Name = name + "_" + std::to_string(k);
        }
        fields.push_back(f);
      }
    }
    Layout l;
    std::string error;
    if (!Layout::FromFields(fields, size, &l, &error)) Raise("LayoutError", error);
    return PyLayout(std::move(l), encoding, errors);
  }

  static PyLayout FromSegmentList(
      const std::vector<std::tuple<int, int, int, std::string, int32_t, int32_t>> &keys,
      int32_t size, const std::string &encoding, const std::string &errors) {
    std::vector<Segment> segs;
    for (const auto &[i, e, t, n, off, len] : keys) {
      Segment s;
      s.Index = i;
      s.Entry = e;
      s.Type = static_cast<int16_t>(t);
      s.Name = n;
      s.Offset = off;
      s.Length = len;
      segs.push_back(s);
    }
    return PyLayout(Layout::FromSegments(segs, size), encoding, errors);
  }

  py::list Fields() const {
    py::list out;
    for (const Field &f : L.Fields())
      out.append(py::make_tuple(f.Name, FieldKindName(f.Kind), f.Offset, f.Length));
    return out;
  }

  // New reference to the Python value of field i.
  PyObject *Value(size_t i, const uint8_t *image) const {
    const Field &f = L.Fields()[i];
    const FieldValue v = L.Decode(i, image);
    switch (f.Kind) {
      case FieldKind::I16:
      case FieldKind::I32:
      case FieldKind::U32: return PyLong_FromLongLong(v.Integer);
      case FieldKind::F32: return PyFloat_FromDouble(static_cast<double>(v.Real));
      case FieldKind::Char:
      case FieldKind::Str: return C->Decode(v.Bytes);
      case FieldKind::Bytes:
        return PyBytes_FromStringAndSize(v.Bytes.data(), static_cast<Py_ssize_t>(v.Bytes.size()));
    }
    Py_RETURN_NONE;
  }

  py::list Decode(const py::bytes &image) const {
    std::string_view b = image;
    if (b.size() != static_cast<size_t>(L.RecordBytes()))
      Raise("RecordSizeMismatch", "the layout is for " + std::to_string(L.RecordBytes()) +
                                      "-byte records, the image has " + std::to_string(b.size()));
    py::list out;
    for (size_t i = 0; i < L.Fields().size(); ++i)
      out.append(
          py::reinterpret_steal<py::object>(Value(i, reinterpret_cast<const uint8_t *>(b.data()))));
    return out;
  }

  // Writes Python value `o` as field i into `image`.
  void Put(size_t i, PyObject *o, uint8_t *image) const {
    const Field &f = L.Fields()[i];
    FieldValue v;
    switch (f.Kind) {
      case FieldKind::I16:
      case FieldKind::I32:
      case FieldKind::U32: {
        if (PyFloat_Check(o) || PyBool_Check(o) || !PyIndex_Check(o))
          Raise("LayoutError",
                f.Name + ": expected a whole number, got " + py::repr(o).cast<std::string>());
        int overflow = 0;
        PyObject *n = PyNumber_Index(o);
        if (n == nullptr) throw py::error_already_set();
        v.Integer = PyLong_AsLongLongAndOverflow(n, &overflow);
        Py_DECREF(n);
        if (overflow != 0)
          Raise("LayoutError", f.Name + ": " + py::repr(o).cast<std::string>() +
                                   " is out of range for " + FieldKindName(f.Kind));
        break;
      }
      case FieldKind::F32: {
        const double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        v.Real = static_cast<float>(d);
        if (std::isinf(v.Real) && !std::isinf(d))
          Raise("LayoutError",
                f.Name + ": " + py::repr(o).cast<std::string>() + " is out of range for f32");
        break;
      }
      case FieldKind::Char:
      case FieldKind::Str: v.Bytes = C->Encode(o); break;
      case FieldKind::Bytes: {
        Py_buffer view;
        if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) {
          PyErr_Clear();
          Raise("LayoutError",
                f.Name + ": expected bytes, got " + std::string(Py_TYPE(o)->tp_name));
        }
        v.Bytes.assign(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
        PyBuffer_Release(&view);
        break;
      }
    }
    std::string error;
    if (!L.Encode(i, v, image, &error)) Raise("LayoutError", f.Name + ": " + error);
  }

  py::bytes Encode(const py::list &values, const py::bytes &base) const {
    std::string image(static_cast<size_t>(L.RecordBytes()), '\0');
    std::string_view b = base;
    if (!b.empty()) {
      if (b.size() != image.size())
        Raise("RecordSizeMismatch", "the base image has " + std::to_string(b.size()) +
                                        " bytes, a record " + std::to_string(image.size()));
      image.assign(b);
    }
    if (values.size() > L.Fields().size()) Raise("LayoutError", "more values than fields");
    for (size_t i = 0; i < values.size(); ++i) {
      PyObject *o = values[i].ptr();
      if (o != Py_None) Put(i, o, reinterpret_cast<uint8_t *>(image.data()));
    }
    return py::bytes(image);
  }
};

// Strings met often (a city, a code) are made once per column; a column
// whose values rarely repeat (a name) stops looking them up.
class TextColumn {
 public:
  explicit TextColumn(const Codec &c) : C(c), Table(kFirstSlots) {}
  ~TextColumn() {
    for (const Entry &e : Table)
      if (e.Text != nullptr) Py_DECREF(e.Text);
  }
  TextColumn(const TextColumn &) = delete;
  TextColumn &operator=(const TextColumn &) = delete;

  PyObject *Get(std::string_view b) {
    if (!Caching) return C.Decode(b);
    ++Lookups;
    const uint64_t h = HashOf(b);
    size_t at = static_cast<size_t>(h) & (Table.size() - 1);
    for (;; at = (at + 1) & (Table.size() - 1)) {
      const Entry &e = Table[at];
      if (e.Text == nullptr) break;
      if (e.Hash == h && e.Length == b.size() &&
          std::memcmp(Bytes.data() + e.At, b.data(), b.size()) == 0) {
        ++Hits;
        Py_INCREF(e.Text);
        return e.Text;
      }
    }
    PyObject *s = C.Decode(b);
    if (Used < kMaxSeen) {
      Py_INCREF(s);
      Table[at] = Entry{h, Bytes.size(), b.size(), s};
      Bytes.append(b);
      if (++Used * 2 > Table.size()) Grow();
    }
    if (Lookups == kTrial && Hits * 2 < Lookups) Caching = false;
    return s;
  }

 private:
  // One text met before: its hash, its bytes in Bytes, its str.
  struct Entry {
    uint64_t Hash = 0;
    size_t At = 0, Length = 0;
    PyObject *Text = nullptr;
  };

  // A quick hash of short byte strings, eight bytes a step.
  static uint64_t HashOf(std::string_view b) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ b.size();
    size_t i = 0;
    for (; i + 8 <= b.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, b.data() + i, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    if (i < b.size()) {
      uint64_t w = 0;
      std::memcpy(&w, b.data() + i, b.size() - i);
      h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    }
    return h ^ (h >> 29);
  }

  void Grow() {
    std::vector<Entry> old(Table.size() * 2);
    old.swap(Table);
    for (const Entry &e : old) {
      if (e.Text == nullptr) continue;
      size_t at = static_cast<size_t>(e.Hash) & (Table.size() - 1);
      while (Table[at].Text != nullptr) at = (at + 1) & (Table.size() - 1);
      Table[at] = e;
    }
  }

  static constexpr size_t kFirstSlots = 256;  // a power of two
  static constexpr size_t kMaxSeen = 1 << 16;
  static constexpr size_t kTrial = 1 << 12;
  const Codec &C;
  std::vector<Entry> Table;  // open addressing, at most half full
  std::string Bytes;         // the texts' bytes, one after the other
  size_t Used = 0, Lookups = 0, Hits = 0;
  bool Caching = true;
};

enum DeletedMode { kExclude = 0, kInclude = 1, kOnly = 2 };

bool Keep(int mode, bool deleted) { return mode == kInclude || (mode == kOnly) == deleted; }

// About this many bytes of slots per read.
constexpr int64_t kReadBytes = int64_t{1} << 20;

// Which records a read takes: the slots [First, Last) in file order, at most
// Cap of them kept; or, with Numbers, the records Numbers[0..Count) name
// (record numbers from 1), one row per entry in that order.
struct Selection {
  int64_t First = 0, Last = 0;
  size_t Cap = 0;
  const int32_t *Numbers = nullptr;
  size_t Count = 0;
};

// Visits the slots [first, last) (0-based) in file order, in large reads;
// fn returns false to stop. IoError when a read fails or comes short.
template <class Fn>
Status ForSlots(const PairReader &r, int64_t first, int64_t last, Fn fn) {
  const int64_t slot = static_cast<int64_t>(r.RecordBytes()) + format::kMarkBytes;
  const int64_t per = std::max<int64_t>(1, kReadBytes / slot);
  std::vector<uint8_t> buf;
  for (int64_t i = first; i < last;) {
    const int64_t want = std::min(per, last - i);
    const size_t bytes = static_cast<size_t>(want * slot);
    buf.resize(bytes);
    const int64_t at = static_cast<int64_t>(format::kDBHeaderBytes) + i * slot;
    for (size_t done = 0; done < bytes;) {
      size_t got = 0;
      if (r.ReadDatabaseBytes(at + static_cast<int64_t>(done), buf.data() + done, bytes - done,
                              &got) != Status::Ok ||
          got == 0)
        return Status::IoError;
      done += got;
    }
    for (int64_t k = 0; k < want; ++k, ++i) {
      const uint8_t *s = buf.data() + k * slot;
      RecordView v;
      v.Number = static_cast<int32_t>(i + 1);
      v.Offset = static_cast<int32_t>(at + k * slot);
      v.Deleted = s[0] == format::kDeletedByte;
      v.Mark = s;
      v.Image = s + format::kMarkBytes;
      if (!fn(v)) return Status::Ok;
    }
  }
  return Status::Ok;
}

// What a read filled: the rows, the slot position after the last slot a
// range visited, and for Numbers which entries were kept.
struct Filled {
  size_t Rows = 0;
  int64_t Next = 0;
  std::vector<uint8_t> Kept;
};

// Calls fill(record, row) for each record the selection and `mode` keep: a
// range fills rows 0, 1, ...; Numbers fill each entry's own row, reading the
// file once in record order (entries that name no whole slot are left
// out). A Python error raised inside ends the read and is raised again
// here; a read that fails raises CannotOpen.
template <class Fill>
Filled FillRows(const PairReader &r, const std::string &db, int mode, const Selection &sel,
                Fill fill) {
  Filled out;
  std::exception_ptr raised;
  auto guarded = [&](const RecordView &v, size_t row) {
    try {
      fill(v, row);
      return true;
    } catch (...) {
      raised = std::current_exception();
      return false;
    }
  };
  Status s = Status::Ok;
  if (sel.Numbers == nullptr) {
    out.Next = sel.First;
    s = ForSlots(r, sel.First, sel.Last, [&](const RecordView &v) {
      if (out.Rows >= sel.Cap) return false;
      out.Next = v.Number;  // the position after this slot
      if (!Keep(mode, v.Deleted)) return true;
      if (!guarded(v, out.Rows)) return false;
      ++out.Rows;
      return true;
    });
  } else {
    const int32_t *n = sel.Numbers;
    out.Kept.assign(sel.Count, 0);
    std::vector<size_t> byNumber;
    for (size_t p = 0; p < sel.Count; ++p)
      if (n[p] >= 1 && n[p] <= r.WholeSlots()) byNumber.push_back(p);
    std::stable_sort(byNumber.begin(), byNumber.end(),
                     [&](size_t a, size_t b) { return n[a] < n[b]; });
    // Wanted slots closer than one read's worth are read in one run.
    const int64_t gap = std::max<int64_t>(
        1, kReadBytes / (static_cast<int64_t>(r.RecordBytes()) + format::kMarkBytes));
    for (size_t j = 0; j < byNumber.size() && s == Status::Ok && !raised;) {
      size_t k = j;
      while (k + 1 < byNumber.size() && n[byNumber[k + 1]] - n[byNumber[k]] <= gap) ++k;
      size_t q = j;
      s = ForSlots(r, n[byNumber[j]] - 1, n[byNumber[k]], [&](const RecordView &v) {
        for (; q <= k && n[byNumber[q]] == v.Number; ++q) {
          const size_t p = byNumber[q];
          if (!Keep(mode, v.Deleted)) continue;
          if (!guarded(v, p)) return false;
          out.Kept[p] = 1;
          ++out.Rows;
        }
        return q <= k;
      });
      j = k + 1;
    }
  }
  if (raised) std::rethrow_exception(raised);
  if (s != Status::Ok) Raise("CannotOpen", db + ": reading failed (" + StatusText(s) + ")");
  return out;
}

// A selection from the reader's arguments: slots [start, stop) (stop < 0:
// to the end) keeping at most nrows (< 0: no limit), or the record numbers
// `numbers` (an int32 array, or None).
Selection Select(const PairReader &r, int64_t start, int64_t stop, int64_t nrows,
                 const py::object &numbers, py::array_t<int32_t> *keep) {
  Selection sel;
  if (!numbers.is_none()) {
    *keep = py::array_t<int32_t, py::array::c_style | py::array::forcecast>::ensure(numbers);
    if (!*keep) throw py::error_already_set();
    sel.Numbers = keep->data();
    sel.Count = static_cast<size_t>(keep->size());
    sel.Cap = sel.Count;
    return sel;
  }
  const int64_t slots = std::max<int32_t>(r.WholeSlots(), 0);
  sel.Last = stop < 0 ? slots : std::min(stop, slots);
  sel.First = std::min(std::max<int64_t>(start, 0), sel.Last);
  const int64_t span = sel.Last - sel.First;
  sel.Cap = static_cast<size_t>(nrows < 0 ? span : std::min(nrows, span));
  return sel;
}

// The rows a read filled, out of an array allocated for the selection.
py::object Fit(const py::object &a, const Selection &sel, const Filled &f) {
  if (f.Rows == sel.Cap) return a;
  if (sel.Numbers == nullptr)
    return a[py::slice(0, static_cast<py::ssize_t>(f.Rows), 1)].attr("copy")();
  py::array_t<bool> mask(static_cast<py::ssize_t>(f.Kept.size()));
  std::copy(f.Kept.begin(), f.Kept.end(), mask.mutable_data());
  return a[mask];
}

// Object arrays start as null pointers (numpy zero-fills them), which it
// treats as None.
py::array ObjectArray(size_t n) {
  return py::array(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
}

// Puts new reference `o` in row `row` of the object array whose data is at
// `data`.
void Store(char *data, size_t row, PyObject *o) {
  PyObject **slot = reinterpret_cast<PyObject **>(data) + row;
  Py_XDECREF(*slot);
  *slot = o;
}

// Reads the records a selection takes into columns: "recno", "deleted", one
// per layout field in `fields` (indexes into the layout; all when None),
// "image" when asked. Returns (columns dict, rows, reader notes, the slot
// position after the last slot visited).
py::tuple ReadColumns(const std::string &db, const std::string &idx, const PyLayout *layout,
                      const py::object &fields, int mode, bool image, int64_t start, int64_t stop,
                      int64_t nrows, const py::object &numbers) {
  PairReader r;
  OpenReader(r, db, idx);
  const size_t recBytes = static_cast<size_t>(r.RecordBytes());
  if (layout != nullptr && static_cast<size_t>(layout->L.RecordBytes()) != recBytes)
    Raise("RecordSizeMismatch", "the layout is for " + std::to_string(layout->L.RecordBytes()) +
                                    "-byte records, " + db + " holds " + std::to_string(recBytes) +
                                    "-byte records");
  py::array_t<int32_t> keepNumbers;
  const Selection sel = Select(r, start, stop, nrows, numbers, &keepNumbers);
  const size_t cap = sel.Cap;

  py::array_t<int32_t> recno(static_cast<py::ssize_t>(cap));
  py::array_t<bool> deleted(static_cast<py::ssize_t>(cap));
  int32_t *recnoP = recno.mutable_data();
  bool *deletedP = deleted.mutable_data();

  struct Col {
    const Field *F;
    py::array A;
    char *P = nullptr;
    std::unique_ptr<TextColumn> Text;
  };
  std::vector<Col> cols;
  std::vector<size_t> wanted;
  if (layout != nullptr) {
    if (fields.is_none()) {
      for (size_t i = 0; i < layout->L.Fields().size(); ++i) wanted.push_back(i);
    } else {
      for (py::handle h : fields) {
        const size_t i = h.cast<size_t>();
        if (i >= layout->L.Fields().size()) Raise("LayoutError", "no such field");
        wanted.push_back(i);
      }
    }
  }
  for (size_t i : wanted) {
    const Field &f = layout->L.Fields()[i];
    Col c{&f, py::array(), nullptr, nullptr};
    switch (f.Kind) {
      case FieldKind::I16: c.A = py::array_t<int16_t>(static_cast<py::ssize_t>(cap)); break;
      case FieldKind::I32: c.A = py::array_t<int32_t>(static_cast<py::ssize_t>(cap)); break;
      case FieldKind::U32: c.A = py::array_t<uint32_t>(static_cast<py::ssize_t>(cap)); break;
      case FieldKind::F32: c.A = py::array_t<float>(static_cast<py::ssize_t>(cap)); break;
      case FieldKind::Char:
      case FieldKind::Str:
        c.A = ObjectArray(cap);
        c.Text = std::make_unique<TextColumn>(*layout->C);
        break;
      case FieldKind::Bytes: c.A = ObjectArray(cap); break;
    }
    c.P = static_cast<char *>(c.A.mutable_data());
    cols.push_back(std::move(c));
  }
  py::array images = image ? ObjectArray(cap) : py::array();
  char *imagesP = image ? static_cast<char *>(images.mutable_data()) : nullptr;

  const Filled filled = FillRows(r, db, mode, sel, [&](const RecordView &v, size_t row) {
    recnoP[row] = v.Number;
    deletedP[row] = v.Deleted;
    const uint8_t *p = v.Image;
    for (Col &c : cols) {
      const Field &f = *c.F;
      const uint8_t *q = p + f.Offset;
      switch (f.Kind) {
        case FieldKind::I16: reinterpret_cast<int16_t *>(c.P)[row] = format::GetI16(q); break;
        case FieldKind::I32: reinterpret_cast<int32_t *>(c.P)[row] = format::GetI32(q); break;
        case FieldKind::U32: reinterpret_cast<uint32_t *>(c.P)[row] = format::GetU32(q); break;
        case FieldKind::F32: {
          const uint32_t bits = format::GetU32(q);
          std::memcpy(c.P + row * 4, &bits, 4);  // the bits as stored
          break;
        }
        case FieldKind::Char:
        case FieldKind::Str: Store(c.P, row, c.Text->Get(Layout::TextBytes(f, q))); break;
        case FieldKind::Bytes: {
          PyObject *b = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(q), f.Length);
          if (b == nullptr) throw py::error_already_set();
          Store(c.P, row, b);
          break;
        }
      }
    }
    if (image) {
      PyObject *b = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(p),
                                              static_cast<Py_ssize_t>(recBytes));
      if (b == nullptr) throw py::error_already_set();
      Store(imagesP, row, b);
    }
  });

  py::dict out;
  out["recno"] = Fit(recno, sel, filled);
  out["deleted"] = Fit(deleted, sel, filled);
  for (Col &c : cols) out[py::str(c.F->Name)] = Fit(c.A, sel, filled);
  if (image) out["image"] = Fit(images, sel, filled);
  return py::make_tuple(out, filled.Rows, r.CountDisagrees(), r.JournalPresent(), filled.Next);
}

// Fills a numpy structured array (dtype prepared by the package, one row per
// record the selection may take) with the records kept: `spec` gives per
// destination field (layout field index or -1 recno, -2 deleted, -3 image;
// byte offset in the row; dtype kind character; item size). Returns (rows,
// reader notes, next slot position, the kept mask for Numbers or None).
py::tuple ReadInto(const std::string &db, const std::string &idx, const PyLayout *layout, int mode,
                   py::array out, const std::vector<std::tuple<int, int, char, int>> &spec,
                   int64_t start, int64_t stop, int64_t nrows, const py::object &numbers) {
  PairReader r;
  OpenReader(r, db, idx);
  py::array_t<int32_t> keepNumbers;
  const Selection sel = Select(r, start, stop, nrows, numbers, &keepNumbers);
  if (static_cast<size_t>(out.shape(0)) < sel.Cap)
    Raise("InvalidArgument", "the array has fewer rows than the read may fill");
  const size_t stride = static_cast<size_t>(out.strides(0));
  const size_t recBytes = static_cast<size_t>(r.RecordBytes());
  char *base = static_cast<char *>(out.mutable_data());
  auto put = [](char *d, size_t k, uint32_t c) {
    std::memcpy(d + 4 * k, &c, 4);
  };  // fields may be unaligned
  const Filled filled = FillRows(r, db, mode, sel, [&](const RecordView &v, size_t rowNo) {
    char *row = base + rowNo * stride;
    for (const auto &[fi, at, kind, size] : spec) {
      char *d = row + at;
      if (fi == -1) {
        std::memcpy(d, &v.Number, 4);
        continue;
      }
      if (fi == -2) {
        *d = v.Deleted ? 1 : 0;
        continue;
      }
      if (fi == -3) {
        std::memcpy(d, v.Image, std::min<size_t>(recBytes, static_cast<size_t>(size)));
        continue;
      }
      const Field &f = layout->L.Fields()[static_cast<size_t>(fi)];
      const uint8_t *q = v.Image + f.Offset;
      if (kind == 'U') {
        const std::string_view text = Layout::TextBytes(f, q);
        const size_t chars = static_cast<size_t>(size) / 4;
        if (layout->C->Plain(text)) {
          for (size_t k = 0; k < text.size() && k < chars; ++k)
            put(d, k, static_cast<unsigned char>(text[k]));
        } else {
          py::object str = py::reinterpret_steal<py::object>(layout->C->Decode(text));
          const Py_ssize_t len = PyUnicode_GET_LENGTH(str.ptr());
          for (Py_ssize_t k = 0; k < len && static_cast<size_t>(k) < chars; ++k)
            put(d, static_cast<size_t>(k), PyUnicode_READ_CHAR(str.ptr(), k));
        }
      } else {
        std::memcpy(d, q,
                    static_cast<size_t>(size));  // little-endian numbers and raw bytes as stored
      }
    }
  });
  py::object kept = py::none();
  if (sel.Numbers != nullptr) {
    py::array_t<bool> mask(static_cast<py::ssize_t>(filled.Kept.size()));
    std::copy(filled.Kept.begin(), filled.Kept.end(), mask.mutable_data());
    kept = mask;
  }
  return py::make_tuple(filled.Rows, r.CountDisagrees(), r.JournalPresent(), filled.Next, kept);
}

// The record number each node of list i points at, in list order (0 for a
// node that points at no whole slot), and how the walk ended: "" when it
// reached the list's end, else the reader's word for what stopped it.
py::tuple ListNumbers(const std::string &db, const std::string &idx, int i) {
  PairReader r;
  OpenReader(r, db, idx);
  if (!r.HasIndex())
    Raise("NoIndexFile", db + ": order=" + std::to_string(i) + " needs the index file");
  if (i < 0 || i >= format::kIndexCount)
    Raise("IndexOutOfRange", "order=" + std::to_string(i) + ": an index number 0 to 4");
  const int64_t slot = static_cast<int64_t>(r.RecordBytes()) + format::kMarkBytes;
  std::vector<int32_t> numbers;
  int64_t firstStray = -1, strayAt = 0;
  const Status s = r.ForEachInList(i, [&](const NodeView &n) {
    int64_t k = format::RecordAt(n.DBOffset, slot);
    if (k < 1 || k > r.WholeSlots()) {
      if (firstStray < 0) {
        firstStray = n.DBOffset;
        strayAt = n.At;
      }
      k = 0;
    }
    numbers.push_back(static_cast<int32_t>(k));
    return true;
  });
  py::array_t<int32_t> out(static_cast<py::ssize_t>(numbers.size()));
  std::copy(numbers.begin(), numbers.end(), out.mutable_data());
  return py::make_tuple(
      out, s == Status::Ok ? std::string() : std::string(StatusText(s)),
      firstStray < 0 ? py::object(py::none()) : py::make_tuple(strayAt, firstStray));
}

// The images of one chunk of rows, every value checked (a value that does
// not fit raises before the chunk reaches the writer). `columns`: (layout
// field index, values) with values an int64 array for integer fields, a
// float32 array for f32 fields, a sequence of objects otherwise. `bases`: a
// sequence of images, or None. `first` numbers the chunk's rows in messages.
void BuildImages(const PyLayout &layout, const std::vector<std::pair<int, py::object>> &columns,
                 const py::object &bases, size_t rows, size_t first, std::vector<uint8_t> *out) {
  // Two written fields over one byte: the record would hold whichever came
  // last.
  for (size_t a = 0; a < columns.size(); ++a) {
    for (size_t b = a + 1; b < columns.size(); ++b) {
      const Field &x = layout.L.Fields()[static_cast<size_t>(columns[a].first)];
      const Field &y = layout.L.Fields()[static_cast<size_t>(columns[b].first)];
      if (x.Offset < y.Offset + y.Length && y.Offset < x.Offset + x.Length)
        Raise("LayoutError", "fields " + x.Name + " and " + y.Name +
                                 " overlap: a write needs each byte in one field");
    }
  }
  const size_t rec = static_cast<size_t>(layout.L.RecordBytes());
  std::vector<uint8_t> &images = *out;
  images.assign(rows * rec, 0);
  auto where = [&](size_t r) { return "row " + std::to_string(first + r) + ", "; };
  if (!bases.is_none()) {
    py::sequence seq = bases;
    for (size_t r = 0; r < rows; ++r) {
      py::object b = seq[r];
      if (!PyBytes_Check(b.ptr()) || static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())) != rec)
        Raise("RecordSizeMismatch",
              where(r) + "the image is not " + std::to_string(rec) + " bytes");
      std::memcpy(images.data() + r * rec, PyBytes_AS_STRING(b.ptr()), rec);
    }
  }
  for (const auto &[fi, values] : columns) {
    const Field &f = layout.L.Fields()[static_cast<size_t>(fi)];
    switch (f.Kind) {
      case FieldKind::I16:
      case FieldKind::I32:
      case FieldKind::U32: {
        py::array_t<int64_t> a = values.cast<py::array_t<int64_t>>();
        auto v = a.unchecked<1>();
        for (size_t r = 0; r < rows; ++r) {
          FieldValue x;
          x.Integer = v(static_cast<py::ssize_t>(r));
          std::string error;
          if (!layout.L.Encode(static_cast<size_t>(fi), x, images.data() + r * rec, &error))
            Raise("LayoutError", where(r) + f.Name + ": " + error);
        }
        break;
      }
      case FieldKind::F32: {
        py::array_t<float> a = values.cast<py::array_t<float>>();
        auto v = a.unchecked<1>();
        for (size_t r = 0; r < rows; ++r) {
          const float x = v(static_cast<py::ssize_t>(r));
          uint32_t bits;
          std::memcpy(&bits, &x, 4);  // the bits as they are
          format::PutU32(images.data() + r * rec + f.Offset, bits);
        }
        break;
      }
      default: {
        py::sequence seq = values;
        for (size_t r = 0; r < rows; ++r) {
          py::object o = seq[r];
          if (o.is_none() || (PyFloat_Check(o.ptr()) && std::isnan(PyFloat_AS_DOUBLE(o.ptr()))))
            Raise("LayoutError", where(r) + f.Name + ": no value");
          try {
            layout.Put(static_cast<size_t>(fi), o.ptr(), images.data() + r * rec);
          } catch (py::error_already_set &e) {
            if (!e.matches(py::module_::import("merix.errors").attr("Error"))) throw;
            Raise(e.matches(py::module_::import("merix.errors").attr("EncodingError"))
                      ? "EncodingError"
                      : "LayoutError",
                  where(r) + py::str(e.value()).cast<std::string>());
          }
        }
      }
    }
  }
}

// A spool of record images in a file, written in turn and then read back
// in order.
class Spool {
 public:
  ~Spool() {
    if (F != nullptr) std::fclose(F);
  }
  bool Open(const std::string &path) { return (F = std::fopen(path.c_str(), "w+b")) != nullptr; }
  bool IsOpen() const { return F != nullptr; }
  bool Put(const std::vector<uint8_t> &bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), F) == bytes.size();
  }
  bool Rewind() { return std::fflush(F) == 0 && std::fseek(F, 0, SEEK_SET) == 0; }
  bool Get(uint8_t *out, size_t n) { return std::fread(out, 1, n, F) == n; }

 private:
  std::FILE *F = nullptr;
};

// Appends the rows of `chunks` (an iterator of (columns, bases, rows), as
// BuildImages takes them) through the bulk writer in one replacement of the
// pair. Every chunk is made and checked before the pair is touched: a value
// that does not fit (or an error the iterator raises) leaves the files as
// they were. One chunk's images are held at a time: from the second chunk
// on they go to the spool file `spoolPath` (which the caller removes), and
// the writer reads them back from there, so no Python code runs while the
// writer holds the pair's locks.
int64_t Append(const std::string &db, int32_t size, const std::string &idx, const PyLayout &layout,
               const py::object &chunks,
               const std::vector<std::tuple<int, int, int, std::string, int32_t, int32_t>> &keys,
               bool create, const std::string &spoolPath) {
  if (static_cast<int32_t>(layout.L.RecordBytes()) != size)
    Raise("RecordSizeMismatch", "the layout is for " + std::to_string(layout.L.RecordBytes()) +
                                    "-byte records, the database holds " + std::to_string(size));
  const size_t rec = static_cast<size_t>(size);
  std::vector<uint8_t> images, held;
  size_t rows = 0, done = 0, total = 0;
  // The next chunk with rows, its images in `images`; false at the end.
  auto fetch = [&]() {
    for (;;) {
      py::object chunk = py::reinterpret_steal<py::object>(PyIter_Next(chunks.ptr()));
      if (!chunk) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
      }
      py::tuple c = chunk.cast<py::tuple>();
      done += rows;
      rows = c[2].cast<size_t>();
      BuildImages(layout, c[0].cast<std::vector<std::pair<int, py::object>>>(), c[1], rows, done,
                  &images);
      if (rows > 0) return true;
    }
  };
  Spool spool;
  auto spoolFailed = [&]() {
    Raise("CannotOpen", spoolPath + ": the rows of the chunks could not be written there (" +
                            std::to_string(total * rec) + " bytes so far)");
  };
  while (fetch()) {
    if (total == 0) {  // the first chunk stays in memory
      held.swap(images);
    } else {
      if (!spool.IsOpen() && (!spool.Open(spoolPath) || !spool.Put(held))) spoolFailed();
      std::vector<uint8_t>().swap(held);
      if (!spool.Put(images)) spoolFailed();
    }
    total += rows;
  }
  if (spool.IsOpen() && !spool.Rewind()) spoolFailed();

  std::string error;
  if (create) {
    std::vector<KeyDefinition> defs;
    for (const auto &[i, e, t, n, off, len] : keys)
      defs.push_back(KeyDefinition{i, e, t, n, off, len});
    Status s = CreatePair(db, size, idx, defs, &error);
    if (s != Status::Ok) Raise("CannotOpen", error);
  }
  size_t next = 0;
  bool unreadable = false;
  int64_t appended = 0;
  Status s;
  {
    py::gil_scoped_release unlocked;
    s = BulkAppend(
        db, size, idx,
        [&](std::vector<uint8_t> *image) {
          if (next >= total) return false;
          if (spool.IsOpen()) {
            image->resize(rec);
            if (!spool.Get(image->data(), rec)) {
              unreadable = true;
              image->clear();  // a record of no bytes: the writer gives up
              return true;
            }
          } else {
            image->assign(held.begin() + static_cast<std::ptrdiff_t>(next * rec),
                          held.begin() + static_cast<std::ptrdiff_t>((next + 1) * rec));
          }
          ++next;
          return true;
        },
        &appended, &error);
  }
  if (s != Status::Ok && create) {  // all or nothing: the pair this call made goes again
    std::remove(db.c_str());
    if (!idx.empty()) std::remove(idx.c_str());
  }
  if (unreadable)
    Raise("CannotOpen", spoolPath + ": the rows of the chunks could not be read back");
  if (s != Status::Ok) Raise("CannotOpen", error.empty() ? std::string(StatusText(s)) : error);
  return appended;
}

py::tuple VerifyPair(const std::string &db, const std::string &idx) {
  VerifyReport rep;
  {
    py::gil_scoped_release unlocked;
    rep = Verify(db, idx);
  }
  py::list findings;
  for (const Finding &f : rep.Findings)
    findings.append(py::make_tuple(f.File == Finding::Where::Database ? "database" : "index",
                                   f.Offset, f.List, f.Code, f.Message));
  return py::make_tuple(rep.Opened, rep.Error, findings, rep.Records, rep.Nodes);
}

// What the header of a pair says, read-only.
py::dict Info(const std::string &db, const std::string &idx) {
  PairReader r;
  OpenReader(r, db, idx);
  py::dict d;
  d["stored_name"] = py::bytes(r.StoredName());
  d["records"] = r.NumberOfRecs();
  d["deleted"] = r.NumberOfDeletedRecs();
  d["record_size"] = r.RecordBytes();
  d["whole_slots"] = r.WholeSlots();
  d["journal"] = r.JournalPresent();
  py::list segs;
  if (r.HasIndex())
    for (int i = 0; i < format::kIndexCount; ++i)
      for (const Segment &s : r.Segments(i))
        segs.append(  // the name as stored: the package decodes it
            py::make_tuple(s.Index, s.Entry, s.Type, py::bytes(s.Name), s.Offset, s.Length));
  d["segments"] = segs;
  return d;
}

}  // namespace

void BindFiles(py::module_ &m) {
  py::class_<PyLayout>(m, "Layout")
      .def_static("parse", &PyLayout::Parse)
      .def_static("from_json_file", &PyLayout::FromJsonFile)
      .def_static("from_index", &PyLayout::FromIndex)
      .def_static("from_segment_list", &PyLayout::FromSegmentList)
      .def("fields", &PyLayout::Fields)
      .def("decode", &PyLayout::Decode)
      .def("encode", &PyLayout::Encode)
      .def_property_readonly("record_size", [](const PyLayout &l) { return l.L.RecordBytes(); });
  m.def("read_columns", &ReadColumns, py::arg("db"), py::arg("idx"), py::arg("layout").none(true),
        py::arg("fields"), py::arg("mode"), py::arg("image"), py::arg("start") = 0,
        py::arg("stop") = -1, py::arg("nrows") = -1, py::arg("numbers") = py::none());
  m.def("read_into", &ReadInto, py::arg("db"), py::arg("idx"), py::arg("layout").none(true),
        py::arg("mode"), py::arg("out"), py::arg("spec"), py::arg("start") = 0,
        py::arg("stop") = -1, py::arg("nrows") = -1, py::arg("numbers") = py::none());
  m.def("list_numbers", &ListNumbers);
  m.def("append", &Append);
  m.def("verify", &VerifyPair);
  m.def("info", &Info);
}

}  // namespace merix::python
