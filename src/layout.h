// Record layouts: how the bytes of a record image split into typed fields,
// for the tool and the Python package. The files themselves know nothing of
// fields (a record is an opaque image); a layout is what the user says the
// image holds, or what the key segments stored in the index file imply.
//
// Text form, fields separated by commas:
//     name:type:offset[:length]      e.g.  Name:str:0:24,Age:i16:24,Salary:f32:26
// JSON form (a layout file), either an array of fields or {"fields": [...]}:
//     [{"name": "Name", "type": "str", "offset": 0, "length": 24}, ...]
//
// Types, all little-endian:
//   i16    signed 16-bit integer      2 bytes
//   i32    signed 32-bit integer      4 bytes
//   u32    unsigned 32-bit integer    4 bytes
//   char   one character              1 byte (0 is the empty text)
//   str    NUL-terminated string      `length` bytes; the text ends at the
//                                     first NUL or at the field's end
//   f32    IEEE single precision      4 bytes
//   bytes  raw bytes                  `length` bytes, shown as hex
// The fixed-size types take no length, or exactly their size.
//
// The names "recno", "deleted" and "image" belong to the columns every dump
// carries and cannot name a field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reader.h"

namespace merix {

enum class FieldKind { I16, I32, U32, Char, Str, F32, Bytes };

// "i16", "i32", ... as the layouts spell them.
const char *FieldKindName(FieldKind kind);

struct Field {
  std::string Name;
  FieldKind Kind = FieldKind::Bytes;
  int32_t Offset = 0;  // byte offset in the record image
  int32_t Length = 0;  // bytes the field occupies
};

// One decoded field. Text fields (char, str) carry the bytes of the text as
// the file holds them (up to the NUL); a text encoding turns them into
// characters (text_encoding.h).
struct FieldValue {
  int64_t Integer = 0;  // i16, i32, u32
  float Real = 0;       // f32
  std::string Bytes;    // char, str: the text's bytes; bytes: the raw bytes
};

class Layout {
 public:
  Layout() = default;

  // Checks `fields` against records of `recordBytes` bytes: known types,
  // lengths that fit the type, every field inside the record, names not
  // empty, not reserved and not repeated (ignoring case, as SQL does).
  // On failure *error names the field and the problem.
  static bool FromFields(std::vector<Field> fields, int32_t recordBytes, Layout *out,
                         std::string *error);
  // The text form above.
  static bool Parse(std::string_view text, int32_t recordBytes, Layout *out, std::string *error);
  // The JSON form above (the contents of a layout file).
  static bool ParseJson(std::string_view json, int32_t recordBytes, Layout *out,
                        std::string *error);
  // A JSON layout file; *error names the file and what is wrong with it.
  static bool LoadFile(const std::string &path, int32_t recordBytes, Layout *out,
                       std::string *error);
  // What --layout takes: a layout file when `arg` ends in ".json" or holds
  // no ':', else the text form.
  static bool Load(const std::string &arg, int32_t recordBytes, Layout *out, std::string *error);

  // The layout the key segments of an index file imply: one field per
  // segment in use whose type maps to a field type (1, 9: i16; 2, 8: char;
  // 3: str of the segment's length; 4: f32; 6: u32; 7: i32; other codes
  // and fields outside the record give none), in offset order. A field met
  // again (same offset and type, as when index 1 repeats index 0's name
  // field) is kept once; a name met again gets a suffix (_2, _3, ...); an
  // empty or reserved name becomes "field_<offset>". No segments give the
  // empty layout: records are then shown by their image alone.
  static Layout FromSegments(const std::vector<Segment> &segments, int32_t recordBytes);

  const std::vector<Field> &Fields() const { return Fields_; }
  int32_t RecordBytes() const { return RecordBytes_; }
  bool Empty() const { return Fields_.empty(); }
  // Whether two fields share a byte; *a and *b are then the first such pair
  // (in offset order). Reading may show one byte through two fields (a
  // `bytes` view over a number, say); writing needs every byte to belong
  // to one field, or a record would hold whichever was written last.
  bool Overlapping(const Field **a, const Field **b) const;
  // This layout with a `bytes` field ("bytes_<offset>") for every run of
  // bytes no field covers, so that every byte of the record is shown.
  Layout WithGaps() const;
  // The text form of this layout (what Parse takes back), or "" with
  // *error when a name holds a character that form cannot carry (a comma
  // or a colon): the JSON form carries any name.
  std::string Text(std::string *error) const;
  // The JSON form (an object with "fields"), as ParseJson takes it; names
  // are passed as their bytes (UTF-8 expected), invalid bytes replaced.
  std::string Json() const;
  // The field's position in Fields(), ignoring case; -1 when none.
  int Find(std::string_view name) const;

  // Reads field i out of `image` (RecordBytes() bytes).
  FieldValue Decode(size_t i, const uint8_t *image) const;
  // The text bytes of char or str field `f` whose first byte is at `p`, as
  // Decode gives them: a char's byte unless it is 0, a str's up to its NUL
  // or the field's end.
  static std::string_view TextBytes(const Field &f, const uint8_t *p);
  // Writes `value` as field i into `image`. Fails, naming the problem but
  // not the field, when an integer is out of the type's range, a text is
  // longer than the field (or holds a NUL), a char is more than one byte,
  // or bytes are not exactly the field's length; the image is then
  // unchanged.
  bool Encode(size_t i, const FieldValue &value, uint8_t *image, std::string *error) const;

 private:
  std::vector<Field> Fields_;
  int32_t RecordBytes_ = 0;
};

// ---- values as text --------------------------------------------------------
// The text every output form uses for a number, and reads back:
// integers in decimal; floats as the shortest text that reads back to the
// same bits (18436.9, not 18436.9004), "nan", "inf" and "-inf".
std::string FormatInteger(int64_t v);
std::string FormatFloat(float v);
// Parses the text of a number for a field of `kind` (i16, i32, u32, f32)
// into *value, range-checked: no spaces, decimal integers, floats as strtof
// reads them. On failure *error says why ("70000 is out of range for i16
// (-32768..32767)").
bool ParseNumber(FieldKind kind, std::string_view text, FieldValue *value, std::string *error);
// A whole decimal number (an optional sign, no spaces) into *v; false on
// anything else and beyond 64 bits.
bool ParseInt64(std::string_view text, int64_t *v);

// Lowercase hex, two digits per byte.
std::string ToHex(const uint8_t *data, size_t n);
inline std::string ToHex(std::string_view s) {
  return ToHex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}
// Reads hex (either case, even length) into *out; false on anything else.
bool FromHex(std::string_view hex, std::string *out);

}  // namespace merix
