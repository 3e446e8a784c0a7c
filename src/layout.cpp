// Record layouts: validation, the text form, the default layout of an index
// file's key segments, and decoding and encoding of fields.
#include "layout.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "format.h"

namespace merix {

namespace {

// One row ties a kind to its spelling in the text form and to its width; parsing, validation and
// messages read this table.
struct KindInfo {
  FieldKind Kind;
  const char *Name;
  int32_t Size;  // 0: the field takes a length
};

constexpr KindInfo kKinds[] = {
    {FieldKind::I16, "i16", 2},     {FieldKind::I32, "i32", 4}, {FieldKind::U32, "u32", 4},
    {FieldKind::Char, "char", 1},   {FieldKind::Str, "str", 0}, {FieldKind::F32, "f32", 4},
    {FieldKind::Bytes, "bytes", 0},
};

const KindInfo &Info(FieldKind kind) {
  for (const auto &k : kKinds) {
    if (k.Kind == kind) return k;
  }
  // A kind without a row is treated as bytes. The index is the position of that row in kKinds, so
  // the two must change together.
  return kKinds[6];
}

bool KindByName(std::string_view name, FieldKind *kind) {
  for (const auto &k : kKinds) {
    if (name == k.Name) {
      *kind = k.Kind;
      return true;
    }
  }
  return false;
}

// Folds only A to Z and ignores the locale, so two names that clash on one system clash on every
// other.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Reserved(std::string_view name) {
  const std::string n = Lower(name);
  return n == "recno" || n == "deleted" || n == "image";
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

// Accepts an optional sign followed by digits and nothing else, and leaves *v alone on failure.
// The limit of 20 characters has room for a sign and 19 digits, the longest 64-bit signed value;
// longer texts are refused even when they are only padded with zeros.
bool ParseInt64(std::string_view text, int64_t *v) {
  if (text.empty() || text.size() > 20) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return false;
  }
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With magnitude
    // 1844674407370955161 and digit 6 the limit is 1844674407370955160, so the digit is refused;
    // with digit 5 the result is exactly the largest uint64_t.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // The negative side reaches one further than the positive, to 9223372036854775808. That
  // magnitude has no positive int64_t, so it is mapped to the minimum directly instead of being
  // cast and negated.
  constexpr uint64_t kMaxNeg = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  if (negative) {
    if (magnitude > kMaxNeg) return false;
    *v = magnitude == kMaxNeg ? std::numeric_limits<int64_t>::min()
                              : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *v = static_cast<int64_t>(magnitude);
  }
  return true;
}

namespace {

// False means the kind has no integer range and leaves *lo and *hi as they were; callers then skip
// the comparison.
bool Range(FieldKind kind, int64_t *lo, int64_t *hi) {
  switch (kind) {
    case FieldKind::I16:
      *lo = -32768;
      *hi = 32767;
      return true;
    case FieldKind::I32:
      *lo = std::numeric_limits<int32_t>::min();
      *hi = std::numeric_limits<int32_t>::max();
      return true;
    case FieldKind::U32:
      *lo = 0;
      *hi = std::numeric_limits<uint32_t>::max();
      return true;
    default: return false;
  }
}

}  // namespace

const char *FieldKindName(FieldKind kind) { return Info(kind).Name; }

// The check that Parse and FromSegments both end in. It takes the fields by value so that it can
// fill in lengths, and assigns *out only after the last field has passed, so a failure leaves the
// caller's layout as it was. Overlapping fields are accepted; Overlapping finds them.
bool Layout::FromFields(std::vector<Field> fields, int32_t recordBytes, Layout *out,
                        std::string *error) {
  if (recordBytes < format::kMinRecordBytes || recordBytes > format::kMaxRecordBytes) {
    *error = "record size " + std::to_string(recordBytes) + " is outside 1..65534";
    return false;
  }
  std::set<std::string> names;
  for (size_t i = 0; i < fields.size(); ++i) {
    Field &f = fields[i];
    const std::string what = "layout field " + std::to_string(i + 1) + " (" + Quoted(f.Name) + ")";
    if (f.Name.empty()) {
      *error = "layout field " + std::to_string(i + 1) + ": the name is empty";
      return false;
    }
    if (Reserved(f.Name)) {
      *error =
          what +
          ": recno, deleted and image name the columns every dump carries; choose another name";
      return false;
    }
    // Find ignores case too, so this is what makes a name lead to a single field.
    if (!names.insert(Lower(f.Name)).second) {
      *error = what + ": the name is used twice (names are compared ignoring case)";
      return false;
    }
    const KindInfo &k = Info(f.Kind);
    if (k.Size != 0) {
      // Length 0 stands for "left out" on kinds of fixed size. Filling it in here lets the later
      // code use Offset and Length alike for every kind.
      if (f.Length == 0) f.Length = k.Size;
      if (f.Length != k.Size) {
        *error = what + ": " + k.Name + " is " + std::to_string(k.Size) + " bytes; length " +
                 std::to_string(f.Length) + " does not fit it (leave the length out)";
        return false;
      }
    } else if (f.Length < 1) {
      *error = what + ": " + k.Name + " needs a length of at least 1 (name:" + k.Name +
               ":offset:length)";
      return false;
    }
    // The sum is taken in 64 bits, since an offset near the 32-bit maximum would overflow. A field
    // may end exactly at the record's end: in a 10-byte record an i32 fits at offset 6 but not at
    // 7.
    if (f.Offset < 0 || static_cast<int64_t>(f.Offset) + f.Length > recordBytes) {
      *error = what + ": " + k.Name + " at offset " + std::to_string(f.Offset) + ", " +
               std::to_string(f.Length) + " bytes, lies outside the " +
               std::to_string(recordBytes) + "-byte record";
      return false;
    }
  }
  out->Fields_ = std::move(fields);
  out->RecordBytes_ = recordBytes;
  return true;
}

// Cuts one item off the front of the text at each comma. An empty text or a trailing comma yields
// an empty item, which has a single part and is refused below.
bool Layout::Parse(std::string_view text, int32_t recordBytes, Layout *out, std::string *error) {
  std::vector<Field> fields;
  size_t n = 0;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    ++n;
    std::vector<std::string_view> parts;
    // Empty parts are kept, so the count stays true: "a::0" has three parts and fails on its empty
    // type rather than being read as two parts.
    for (size_t start = 0;;) {
      const size_t colon = item.find(':', start);
      parts.push_back(item.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    const std::string what = "layout field " + std::to_string(n) + " (" + Quoted(item) + ")";
    if (parts.size() < 3 || parts.size() > 4) {
      *error = what + ": expected name:type:offset[:length]";
      return false;
    }
    Field f;
    f.Name = std::string(parts[0]);
    if (!KindByName(parts[1], &f.Kind)) {
      *error = what + ": unknown type " + Quoted(parts[1]) +
               "; the types are i16, i32, u32, char, str, f32, bytes";
      return false;
    }
    int64_t v = 0;
    if (!ParseInt64(parts[2], &v) || v < 0 || v > std::numeric_limits<int32_t>::max()) {
      *error = what + ": the offset " + Quoted(parts[2]) + " is not a byte offset (0 or more)";
      return false;
    }
    f.Offset = static_cast<int32_t>(v);
    if (parts.size() == 4) {
      // An explicit 0 must be refused here, because FromFields would take it for a length left
      // out.
      if (!ParseInt64(parts[3], &v) || v < 1 || v > std::numeric_limits<int32_t>::max()) {
        *error = what + ": the length " + Quoted(parts[3]) + " is not a byte count (1 or more)";
        return false;
      }
      f.Length = static_cast<int32_t>(v);
    }
    fields.push_back(std::move(f));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return FromFields(std::move(fields), recordBytes, out, error);
}

bool Layout::Load(const std::string &arg, int32_t recordBytes, Layout *out, std::string *error) {
  // Each item of the text form needs at least two colons, so an argument without one can only be a
  // path. The ".json" ending catches paths that do contain a colon, such as one with a drive
  // letter.
  const bool file = arg.find(':') == std::string::npos ||
                    (arg.size() >= 5 && Lower(arg.substr(arg.size() - 5)) == ".json");
  return file ? LoadFile(arg, recordBytes, out, error) : Parse(arg, recordBytes, out, error);
}

bool Layout::LoadFile(const std::string &arg, int32_t recordBytes, Layout *out,
                      std::string *error) {
  // stdio, not a stream: a stream's read error (a directory, say) throws.
  std::string json;
  std::FILE *in = std::fopen(arg.c_str(), "rb");
  bool bad = in == nullptr;
  if (in != nullptr) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) json.append(buf, n);
    bad = std::ferror(in) != 0;
    // fclose may overwrite errno, and the message below needs the reason the open or the read
    // failed.
    const int e = errno;
    std::fclose(in);
    errno = e;
  }
  if (bad) {
    *error = "layout file " + arg + ": cannot be read (" + std::strerror(errno) + ")";
    return false;
  }
  if (!ParseJson(json, recordBytes, out, error)) {
    *error = "layout file " + arg + ": " + *error;
    return false;
  }
  return true;
}

// Turns key segments into fields that are sure to pass FromFields when the record size does: it
// maps the types, cuts or drops what does not fit, merges repeats, sorts, then makes the names
// unique. A segment that cannot be shown is left out without an error, since the caller gets no
// message.
Layout Layout::FromSegments(const std::vector<Segment> &segments, int32_t recordBytes) {
  std::vector<Field> fields;
  for (const Segment &s : segments) {
    Field f;
    f.Offset = s.Offset;
    switch (s.Type) {
      case format::kInt16:
      case format::kInt16Alt:
        f.Kind = FieldKind::I16;
        f.Length = 2;
        break;
      case format::kChar:
      case format::kKeyChar:
        f.Kind = FieldKind::Char;
        f.Length = 1;
        break;
      case format::kString:
        f.Kind = FieldKind::Str;
        f.Length = s.Length;
        break;
      case format::kFloat:
        f.Kind = FieldKind::F32;
        f.Length = 4;
        break;
      case format::kUInt32:
        f.Kind = FieldKind::U32;
        f.Length = 4;
        break;
      case format::kInt32:
        f.Kind = FieldKind::I32;
        f.Length = 4;
        break;
      // This continues the loop over the segments, so a segment of another type adds no field.
      default: continue;
    }
    if (f.Offset < 0 || f.Length < 1 || static_cast<int64_t>(f.Offset) + f.Length > recordBytes) {
      // A string segment may name more characters than the image has left:
      // the key routine then stops at the image's end, and so does the field.
      if (f.Kind != FieldKind::Str || f.Offset < 0 || f.Offset >= recordBytes || f.Length < 1) {
        continue;
      }
      // In a 100-byte record, a string segment at offset 90 with length 30 becomes a field of 10
      // bytes.
      f.Length = recordBytes - f.Offset;
    }
    // The same bytes are often part of several keys, and one field is enough for them. Segments at
    // one offset with different kinds both stay, so the resulting layout may overlap itself.
    const bool seen = std::any_of(fields.begin(), fields.end(), [&](const Field &g) {
      return g.Offset == f.Offset && g.Kind == f.Kind;
    });
    if (seen) {
      // The longest of the repeated string segments shows the most.
      for (Field &g : fields) {
        if (g.Offset == f.Offset && g.Kind == f.Kind) g.Length = std::max(g.Length, f.Length);
      }
      continue;
    }
    f.Name = s.Name;
    fields.push_back(std::move(f));
  }
  // Sorting comes before naming so that the numbered suffixes below rise with the offset; fields
  // at the same offset keep the order of their segments.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field &a, const Field &b) { return a.Offset < b.Offset; });
  std::set<std::string> names;
  for (Field &f : fields) {
    std::string name = f.Name;
    if (name.empty() || Reserved(name)) name = "field_" + std::to_string(f.Offset);
    std::string candidate = name;
    // Tries suffixes until one is free: a second "NAME" becomes "NAME_2", or "NAME_3" when an
    // earlier field already took "NAME_2". The set holds lower-case names, to agree with the check
    // in FromFields.
    for (int k = 2; !names.insert(Lower(candidate)).second; ++k) {
      candidate = name + "_" + std::to_string(k);
    }
    f.Name = candidate;
  }
  Layout layout;
  std::string error;
  if (!FromFields(std::move(fields), recordBytes, &layout, &error)) {
    layout = Layout();  // a record size outside 1..65534: nothing to show by fields
    layout.RecordBytes_ = recordBytes;
  }
  return layout;
}

// Reports one overlapping pair, the first met in offset order, and leaves *a and *b untouched when
// there is none. The pointers lead into this layout's own fields, so they last only as long as
// those do.
bool Layout::Overlapping(const Field **a, const Field **b) const {
  std::vector<const Field *> byOffset;
  for (const Field &f : Fields_) byOffset.push_back(&f);
  std::stable_sort(byOffset.begin(), byOffset.end(),
                   [](const Field *x, const Field *y) { return x->Offset < y->Offset; });
  // The field reaching furthest so far: any later start before its end
  // overlaps it.
  const Field *reach = nullptr;
  for (const Field *f : byOffset) {
    // Fields that merely touch do not overlap: after 4 bytes at offset 0, a field at 4 passes and
    // one at 3 is reported.
    if (reach != nullptr && f->Offset < reach->Offset + reach->Length) {
      *a = reach;
      *b = f;
      return true;
    }
    if (reach == nullptr || f->Offset + f->Length > reach->Offset + reach->Length) reach = f;
  }
  return false;
}

// Returns a copy in which each run of bytes outside the fields becomes a bytes field, so that the
// fields together cover the whole record. With an i16 at 0 and an i32 at 4 in a 10-byte record, it
// adds bytes_2 and bytes_8, two bytes each.
Layout Layout::WithGaps() const {
  std::vector<bool> covered(static_cast<size_t>(RecordBytes_), false);
  for (const Field &f : Fields_)
    for (int32_t i = f.Offset; i < f.Offset + f.Length; ++i) covered[static_cast<size_t>(i)] = true;
  std::vector<Field> fields = Fields_;
  for (int32_t i = 0; i < RecordBytes_;) {
    if (covered[static_cast<size_t>(i)]) {
      ++i;
      continue;
    }
    int32_t end = i;
    while (end < RecordBytes_ && !covered[static_cast<size_t>(end)]) ++end;
    Field gap;
    gap.Kind = FieldKind::Bytes;
    gap.Offset = i;
    gap.Length = end - i;
    gap.Name = "bytes_" + std::to_string(i);
    // Find sees only the original fields, which is enough: two gaps start at different offsets, so
    // their names cannot clash with each other.
    for (int k = 2; Find(gap.Name) >= 0; ++k)
      gap.Name = "bytes_" + std::to_string(i) + "_" + std::to_string(k);
    fields.push_back(std::move(gap));
    i = end;
  }
  // The gaps were appended behind the original fields, so sorting is needed to put them in their
  // places.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field &a, const Field &b) { return a.Offset < b.Offset; });
  Layout out;
  out.Fields_ = std::move(fields);
  out.RecordBytes_ = RecordBytes_;
  return out;
}

// Writes what Parse reads back. A layout without fields also gives "", so only a message in *error
// marks a failure.
std::string Layout::Text(std::string *error) const {
  std::string out;
  for (const Field &f : Fields_) {
    if (f.Name.find_first_of(",:") != std::string::npos) {
      *error = "field " + Quoted(f.Name) +
               ": a comma or a colon in a name cannot be written in the text form; the JSON form "
               "carries it";
      return "";
    }
    if (!out.empty()) out += ',';
    out += f.Name + ':' + Info(f.Kind).Name + ':' + std::to_string(f.Offset);
    // A fixed size follows from the kind and is left out: "id:i32:4", but "name:str:8:20".
    if (Info(f.Kind).Size == 0) out += ':' + std::to_string(f.Length);
  }
  return out;
}

int Layout::Find(std::string_view name) const {
  const std::string n = Lower(name);
  for (size_t i = 0; i < Fields_.size(); ++i) {
    if (Lower(Fields_[i].Name) == n) return static_cast<int>(i);
  }
  return -1;
}

// Returns a view into the image without copying, valid only while the image is. A string ends at
// its first NUL or, when it fills the field, at the field's length; the search never passes the
// field's end.
std::string_view Layout::TextBytes(const Field &f, const uint8_t *p) {
  size_t n = 0;
  if (f.Kind == FieldKind::Char) {
    // A NUL character reads as empty text, and Encode turns empty text back into a NUL.
    n = p[0] != 0 ? 1 : 0;
  } else {
    const void *nul = std::memchr(p, 0, static_cast<size_t>(f.Length));
    n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - p)
                       : static_cast<size_t>(f.Length);
  }
  return std::string_view(reinterpret_cast<const char *>(p), n);
}

// The caller must pass an i below the number of fields and an image of the full record size;
// FromFields has already proved that the field lies within such an image.
FieldValue Layout::Decode(size_t i, const uint8_t *image) const {
  const Field &f = Fields_[i];
  const uint8_t *p = image + f.Offset;
  FieldValue v;
  switch (f.Kind) {
    case FieldKind::I16: v.Integer = format::GetI16(p); break;
    case FieldKind::I32: v.Integer = format::GetI32(p); break;
    case FieldKind::U32: v.Integer = format::GetU32(p); break;
    case FieldKind::F32: {
      const uint32_t bits = format::GetU32(p);
      // Copies the bit pattern rather than converting the number.
      std::memcpy(&v.Real, &bits, sizeof bits);
      break;
    }
    case FieldKind::Char:
    case FieldKind::Str: v.Bytes = TextBytes(f, p); break;
    case FieldKind::Bytes:
      v.Bytes.assign(reinterpret_cast<const char *>(p), static_cast<size_t>(f.Length));
      break;
  }
  return v;
}

// Each kind is checked before the first byte is stored, so a refused value leaves the image as it
// was. The preconditions are those of Decode.
bool Layout::Encode(size_t i, const FieldValue &value, uint8_t *image, std::string *error) const {
  const Field &f = Fields_[i];
  uint8_t *p = image + f.Offset;
  int64_t lo = 0, hi = 0;
  if (Range(f.Kind, &lo, &hi) && (value.Integer < lo || value.Integer > hi)) {
    *error = FormatInteger(value.Integer) + " is out of range for " + Info(f.Kind).Name + " (" +
             FormatInteger(lo) + ".." + FormatInteger(hi) + ")";
    return false;
  }
  switch (f.Kind) {
    case FieldKind::I16: format::PutI16(p, static_cast<int16_t>(value.Integer)); break;
    case FieldKind::I32: format::PutI32(p, static_cast<int32_t>(value.Integer)); break;
    case FieldKind::U32: format::PutU32(p, static_cast<uint32_t>(value.Integer)); break;
    case FieldKind::F32: {
      uint32_t bits = 0;
      std::memcpy(&bits, &value.Real, sizeof bits);
      format::PutU32(p, bits);
      break;
    }
    case FieldKind::Char:
      if (value.Bytes.size() > 1) {
        *error = "a char field holds one character; got " + std::to_string(value.Bytes.size()) +
                 " bytes";
        return false;
      }
      p[0] = value.Bytes.empty() ? 0 : static_cast<uint8_t>(value.Bytes[0]);
      break;
    case FieldKind::Str:
      if (value.Bytes.size() > static_cast<size_t>(f.Length)) {
        *error = "the text is " + std::to_string(value.Bytes.size()) +
                 " bytes long; the field holds " + std::to_string(f.Length);
        return false;
      }
      if (value.Bytes.find('\0') != std::string::npos) {
        *error = "the text holds a NUL byte, which would end it";
        return false;
      }
      // Clearing first removes the tail of a longer old text: "Bob" over "Robert" in a 10-byte
      // field leaves three letters and seven NULs. A text of the full length is stored without a
      // NUL, which TextBytes allows for.
      std::memset(p, 0, static_cast<size_t>(f.Length));
      std::memcpy(p, value.Bytes.data(), value.Bytes.size());
      break;
    case FieldKind::Bytes:
      // A shorter value is not padded, because Decode returns the whole field and could not tell
      // the padding from data.
      if (value.Bytes.size() != static_cast<size_t>(f.Length)) {
        *error = "the field holds " + std::to_string(f.Length) + " bytes; got " +
                 std::to_string(value.Bytes.size());
        return false;
      }
      std::memcpy(p, value.Bytes.data(), value.Bytes.size());
      break;
  }
  return true;
}

std::string FormatInteger(int64_t v) { return std::to_string(v); }

// The special values are spelled out first, in forms ParseNumber reads back; the sign of a NaN is
// dropped.
std::string FormatFloat(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest text that reads back to the same bits.
  char buf[48];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating NUL, so the end must come from r.ptr.
  return std::string(buf, r.ptr);
}

// Sets Real for f32 and Integer for the other kinds, and touches *value only on success.
bool ParseNumber(FieldKind kind, std::string_view text, FieldValue *value, std::string *error) {
  if (kind == FieldKind::F32) {
    const std::string s(text);
    const std::string l = Lower(s);
    if (l == "nan" || l == "+nan" || l == "-nan") {
      value->Real = std::numeric_limits<float>::quiet_NaN();
      return true;
    }
    char *end = nullptr;
    errno = 0;
    // strtof would skip leading white space. Not calling it leaves end null, which the next test
    // reports as not a number.
    const float f = s.empty() || std::isspace(static_cast<unsigned char>(s[0]))
                        ? 0.0f
                        : std::strtof(s.c_str(), &end);
    // The whole text has to be used up, so "1.5x" is refused although strtof reads 1.5 from it.
    if (end == nullptr || end == s.c_str() || *end != '\0') {
      *error = Quoted(text) + " is not a number";
      return false;
    }
    // strtof returns infinity both for "inf" and for a number too large, such as 1e99; only the
    // spelling tells them apart.
    if (std::isinf(f) && l.find("inf") == std::string::npos) {
      *error = s + " is out of range for f32";
      return false;
    }
    value->Real = f;
    return true;
  }
  int64_t v = 0;
  if (!ParseInt64(text, &v)) {
    // ParseInt64 fails alike for a number too large and for other text. Looking at the characters
    // separates the two, so 99999999999999999999 is reported as out of range and "abc" as not a
    // whole number.
    const bool digits =
        !text.empty() && text.find_first_not_of("+-0123456789") == std::string_view::npos;
    *error = digits ? std::string(text) + " is out of range for " + Info(kind).Name
                    : Quoted(text) + " is not a whole number";
    return false;
  }
  int64_t lo = 0, hi = 0;
  // The value fits 64 bits by now but may still be too wide for the kind: 40000 passes for i32 and
  // fails for i16.
  if (Range(kind, &lo, &hi) && (v < lo || v > hi)) {
    *error = std::string(text) + " is out of range for " + Info(kind).Name + " (" +
             FormatInteger(lo) + ".." + FormatInteger(hi) + ")";
    return false;
  }
  value->Integer = v;
  return true;
}

std::string ToHex(const uint8_t *data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // The high half comes first, so byte 0x0A gives "0a".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

// Accepts both cases of the letters. The bytes are gathered in a local string, so *out keeps its
// value when a digit is bad or the length is odd; an empty text succeeds and gives no bytes.
bool FromHex(std::string_view hex, std::string *out) {
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes(hex.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<char>(hi * 16 + lo);
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace merix
