// The input forms of `merix import`.
#include "records_in.h"

#include <csv.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "field_text.h"

namespace merix::tool {

namespace {

std::string Lower(std::string s) {
  for (char &c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The message for an input that could not be opened or read, with the
// system's reason.
std::string CannotRead(const std::string &path) {
  return fmt::format("{}: cannot be read ({})", path, std::strerror(errno));
}

// The input: standard input for "-".
std::FILE *OpenInput(const std::string &path, std::string *error) {
  std::FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) *error = CannotRead(path);
  return f;
}

bool ReadWhole(const std::string &path, std::string *data, std::string *error) {
  std::FILE *f = OpenInput(path, error);
  if (f == nullptr) return false;
  char buf[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data->append(buf, n);
  const bool failed = std::ferror(f) != 0;
  if (failed) *error = CannotRead(path);
  if (f != stdin) std::fclose(f);
  return !failed;
}

// What the input's columns (or a JSON object's keys) stand for.
struct Roles {
  int Deleted = -1, Image = -1;
  std::vector<int> Field;  // per column: the layout field, or -1
};

// Without a layout that has fields, a dump's field columns cannot be read;
// when the input carries images they are left aside (*ignored) and the
// images taken as they are.
bool MapColumns(const std::vector<std::string> &names, const Layout &layout, Roles *roles,
                std::vector<std::string> *ignored, std::string *error) {
  roles->Field.assign(names.size(), -1);
  const bool imagesOnly =
      layout.Empty() && std::any_of(names.begin(), names.end(),
                                    [](const std::string &n) { return Lower(n) == "image"; });
  std::vector<bool> seen(layout.Fields().size(), false);
  bool recno = false;
  for (size_t c = 0; c < names.size(); ++c) {
    const std::string n = Lower(names[c]);
    int *fixed = n == "deleted" ? &roles->Deleted : n == "image" ? &roles->Image : nullptr;
    bool twice = false;
    if (fixed != nullptr) {
      twice = *fixed >= 0;
      *fixed = static_cast<int>(c);
    } else if (n == "recno") {
      twice = recno;
      recno = true;
    } else {
      const int f = layout.Find(names[c]);
      if (f < 0 && imagesOnly) {
        if (std::find(ignored->begin(), ignored->end(), names[c]) == ignored->end()) {
          ignored->push_back(names[c]);
        }
        continue;
      }
      if (f < 0) {
        std::string fields;
        for (const Field &x : layout.Fields()) fields += (fields.empty() ? "" : ", ") + x.Name;
        *error = fmt::format(
            "column \"{}\" is neither recno, deleted, image nor a field of the "
            "layout ({})",
            names[c], fields.empty() ? "which has no fields" : "fields: " + fields);
        return false;
      }
      twice = seen[static_cast<size_t>(f)];
      seen[static_cast<size_t>(f)] = true;
      roles->Field[c] = f;
    }
    if (twice) {
      *error = fmt::format("column \"{}\" appears twice", names[c]);
      return false;
    }
  }
  return true;
}

bool EncodeText(const Layout &layout, const TextCodec &codec, size_t i, const std::string &text,
                uint8_t *image, std::string *error) {
  const Field &f = layout.Fields()[i];
  FieldValue v;
  bool ok = true;
  switch (f.Kind) {
    case FieldKind::I16:
    case FieldKind::I32:
    case FieldKind::U32:
    case FieldKind::F32: ok = ParseNumber(f.Kind, text, &v, error); break;
    case FieldKind::Char:
    case FieldKind::Str: ok = codec.Encode(text, &v.Bytes, error); break;
    case FieldKind::Bytes:
      ok = FromHex(text, &v.Bytes);
      if (!ok) *error = fmt::format("\"{}\" is not hex (two digits per byte)", text);
      break;
  }
  if (ok) ok = layout.Encode(i, v, image, error);
  if (!ok) *error = fmt::format("field \"{}\": {}", f.Name, *error);
  return ok;
}

// Builds one record from its values by column (null: not given) and
// appends it to *in. *error, on failure, names the field but not the place.
bool AddRecord(const Layout &layout, const TextCodec &codec, const Roles &roles,
               const std::vector<const std::string *> &values, ImportInput *in,
               std::string *error) {
  if (roles.Deleted >= 0 && values[static_cast<size_t>(roles.Deleted)] != nullptr) {
    const std::string d = Lower(*values[static_cast<size_t>(roles.Deleted)]);
    if (d == "1" || d == "true") {
      ++in->SkippedDeleted;
      return true;
    }
    if (d != "0" && d != "false" && !d.empty()) {
      *error = fmt::format("field \"deleted\": \"{}\" is none of 0, 1, true, false", d);
      return false;
    }
  }
  const size_t recordBytes = static_cast<size_t>(layout.RecordBytes());
  std::string image(recordBytes, '\0');
  auto *bytes = reinterpret_cast<uint8_t *>(image.data());
  const std::string *hex = roles.Image >= 0 ? values[static_cast<size_t>(roles.Image)] : nullptr;
  const bool carried = hex != nullptr && !hex->empty();
  if (carried) {
    if (!FromHex(*hex, &image)) {
      *error = "field \"image\": not hex (two digits per byte)";
      return false;
    }
    if (image.size() != recordBytes) {
      *error =
          fmt::format("field \"image\": {} bytes, but a record has {}", image.size(), recordBytes);
      return false;
    }
    bytes = reinterpret_cast<uint8_t *>(image.data());
  }
  std::vector<bool> given(layout.Fields().size(), false);
  std::string now, why;
  for (size_t c = 0; c < values.size(); ++c) {
    const int f = roles.Field[c];
    if (f < 0 || values[c] == nullptr) continue;
    const size_t i = static_cast<size_t>(f);
    given[i] = true;
    // A carried image keeps its bytes wherever the field still says what
    // the image holds; only an edited field is written over it.
    if (carried && FieldText(layout.Fields()[i].Kind, layout.Decode(i, bytes), codec, &now, &why) &&
        now == *values[c]) {
      continue;
    }
    if (!EncodeText(layout, codec, i, *values[c], bytes, error)) return false;
  }
  if (!carried) {
    for (size_t f = 0; f < given.size(); ++f) {
      if (!given[f]) {
        *error = fmt::format(
            "field \"{}\" is missing (without an image every field of the "
            "layout is needed)",
            layout.Fields()[f].Name);
        return false;
      }
    }
    if (layout.Empty()) {
      *error = "neither an image nor a layout with fields (--layout) to build the record from";
      return false;
    }
  }
  in->Images += image;
  ++in->Records;
  return true;
}

// ---- reading in pieces -------------------------------------------------------
// The input in blocks of kBlock bytes, so that no line, however long, is
// ever held whole.

constexpr size_t kBlock = 1 << 16;

struct Source {
  std::FILE *F = nullptr;
  const InputOptions *O = nullptr;
  char Buf[kBlock];
  size_t Pos = 0, Len = 0;
  int64_t Read = 0;      // bytes consumed
  int64_t Line = 1;      // the line of the next byte
  int64_t Reported = 0;  // Read at the last progress call
  size_t Since = 0;      // bytes since the last value ended (JSON)
  bool TooLong = false;  // Since passed kMaxFieldText
  bool Failed = false;   // a read error

  // False at the end of the input (or on an error).
  bool Fill() {
    if (Pos < Len) return true;
    Pos = 0;
    Len = std::fread(Buf, 1, sizeof Buf, F);
    if (Len == 0) Failed = std::ferror(F) != 0;
    if (O != nullptr && O->Progress && Read - Reported >= static_cast<int64_t>(kBlock)) {
      O->Progress(Read);
      Reported = Read;
    }
    return Len > 0;
  }
};

// ---- CSV -------------------------------------------------------------------
// Rows are handled as libcsv completes them, so memory holds the images and
// one row, not the whole input.

struct CsvState {
  const std::string *Path;
  const Layout *L;
  const TextCodec *Codec;
  const TextCodec *Input = nullptr;  // the input's own encoding, when not UTF-8
  ImportInput *In;
  std::string Error;
  std::vector<std::string> Row;
  std::vector<std::string> Header;
  Roles R;
  std::vector<const std::string *> Values;
  int64_t Line = 0;
  bool HaveHeader = false;
};

// At most this many fields in a row before it is refused: a header names at
// most a column per byte of the record and three more.
size_t MaxFields(const CsvState &s) { return s.HaveHeader ? 2 * s.Header.size() + 16 : 65534 + 3; }

void OnField(void *data, size_t n, void *state) {
  auto *s = static_cast<CsvState *>(state);
  if (!s->Error.empty()) return;
  if (s->Row.size() >= MaxFields(*s)) {
    s->Error =
        s->HaveHeader
            ? fmt::format("{}: line {}: more than {} fields, but the header has {}", *s->Path,
                          s->Line, s->Row.size(), s->Header.size())
            : fmt::format("{}: line {}: more than {} columns", *s->Path, s->Line, s->Row.size());
    return;
  }
  const std::string_view raw(data == nullptr ? "" : static_cast<const char *>(data),
                             data == nullptr ? 0 : n);
  if (s->Input == nullptr) {
    s->Row.emplace_back(raw);
    return;
  }
  std::string text, why;
  if (!s->Input->Decode(raw, &text, &why)) {
    s->Error = fmt::format("{}: line {}, field {}: not {} text ({})", *s->Path, s->Line,
                           s->Row.size() + 1, s->Input->Encoding(), why);
    return;
  }
  s->Row.push_back(std::move(text));
}

void OnHeader(CsvState *s) {
  s->Header = std::move(s->Row);
  s->HaveHeader = true;
  if (!MapColumns(s->Header, *s->L, &s->R, &s->In->Ignored, &s->Error)) {
    s->Error = fmt::format("{}: line {}: {}", *s->Path, s->Line, s->Error);
    return;
  }
  if (s->R.Image < 0) {
    for (size_t f = 0; f < s->L->Fields().size(); ++f) {
      if (std::find(s->R.Field.begin(), s->R.Field.end(), static_cast<int>(f)) ==
          s->R.Field.end()) {
        s->Error = fmt::format(
            "{}: line {}: column \"{}\" is missing (without an image column "
            "every field of the layout is needed)",
            *s->Path, s->Line, s->L->Fields()[f].Name);
        return;
      }
    }
  }
  s->Values.resize(s->Header.size());
}

void OnRow(int, void *state) {
  auto *s = static_cast<CsvState *>(state);
  if (!s->Error.empty()) return;
  if (!s->HaveHeader) {
    OnHeader(s);
  } else if (s->Row.size() != s->Header.size()) {
    s->Error = fmt::format("{}: line {}: {} field{}, but the header has {}", *s->Path, s->Line,
                           s->Row.size(), s->Row.size() == 1 ? "" : "s", s->Header.size());
  } else {
    for (size_t c = 0; c < s->Row.size(); ++c) s->Values[c] = &s->Row[c];
    if (!AddRecord(*s->L, *s->Codec, s->R, s->Values, s->In, &s->Error)) {
      s->Error = fmt::format("{}: line {}, {}", *s->Path, s->Line, s->Error);
    }
  }
  s->Row.clear();
}

int NoSpace(unsigned char) { return 0; }

bool IsUtf8(const std::string &encoding) {
  const std::string e = Lower(encoding);
  return e.empty() || e == "utf-8" || e == "utf8";
}

bool ReadCsv(const std::string &path, Source *src, const Layout &layout, const TextCodec &codec,
             ImportInput *in, std::string *error) {
  const InputOptions &o = *src->O;
  TextCodec input;
  CsvState state;
  if (!IsUtf8(o.Encoding)) {
    if (!input.Open(o.Encoding, DecodeErrors::Strict, error)) return false;
    state.Input = &input;
  }
  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
    *error = path + ": out of memory";
    return false;
  }
  csv_set_space_func(&parser, NoSpace);
  // The field buffer grows by this much at a time (libcsv's default, 128
  // bytes, makes a long field cost a realloc per 128 bytes).
  csv_set_blk_size(&parser, kBlock);
  csv_set_delim(&parser, static_cast<unsigned char>(o.Delimiter));
  state.Path = &path;
  state.L = &layout;
  state.Codec = &codec;
  state.In = in;
  if (!o.Header) {
    // The layout's fields are the columns, in order.
    for (const Field &f : layout.Fields()) state.Row.push_back(f.Name);
    OnHeader(&state);
    state.Row.clear();
    if (state.Error.empty() && layout.Empty())
      state.Error = path +
                    ": --no-header needs a layout with fields (--layout or --index): "
                    "its fields are the columns, in order";
  }
  bool ok = true, first = true;
  int64_t next = 1;  // the line the next block starts on
  // A line at a time (or a block of it), so that each row's end is met on a
  // known line; a field longer than any field can be is refused at once.
  while (ok && state.Error.empty() && src->Fill()) {
    const char *p = src->Buf + src->Pos;
    size_t len = src->Len - src->Pos;
    const void *nl = std::memchr(p, '\n', len);
    if (nl != nullptr) len = static_cast<size_t>(static_cast<const char *>(nl) - p) + 1;
    src->Pos += len;
    src->Read += static_cast<int64_t>(len);
    if (first && state.Input == nullptr && len >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
      p += 3;  // a spreadsheet's byte order mark
      len -= 3;
    }
    first = false;
    state.Line = next;
    if (csv_parse(&parser, p, len, OnField, OnRow, &state) != len) ok = false;
    if (ok && state.Error.empty() && parser.entry_pos > kMaxFieldText) {
      state.Error = fmt::format(
          "{}: line {}: a field longer than {} bytes (no field holds more "
          "than 65534 bytes)",
          path, state.Line, kMaxFieldText);
    }
    if (nl != nullptr) ++next;
  }
  if (src->Failed) {
    csv_free(&parser);
    *error = CannotRead(path);
    return false;
  }
  if (ok && state.Error.empty() && csv_fini(&parser, OnField, OnRow, &state) != 0) ok = false;
  if (!ok) {
    const int e = csv_error(&parser);
    *error = fmt::format("{}: line {}: {}", path, state.Line,
                         e == CSV_EPARSE ? "a quote out of place (a quoted field is quoted whole, "
                                           "and a quote inside it is doubled)"
                                         : csv_strerror(e));
    csv_free(&parser);
    return false;
  }
  csv_free(&parser);
  if (!state.Error.empty()) {
    *error = state.Error;
    return false;
  }
  if (!state.HaveHeader) {
    *error = path +
             ": no header row (recno,deleted,<fields>,image as `merix dump --format csv` "
             "writes, or --no-header)";
    return false;
  }
  return true;
}
// ---- JSON ------------------------------------------------------------------
// An array of flat objects (or, in JSON Lines, the objects one after the
// other), read through nlohmann-json's SAX interface: each record is
// handled when its object closes, and a float keeps the text it was written
// with. The parser reads the input through SourceIterator, which ends the
// input early where one value runs longer than any field can be.

class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;

  SourceIterator() = default;
  explicit SourceIterator(Source *s) : S(s) {}
  reference operator*() const { return S->Buf[S->Pos]; }
  SourceIterator &operator++() {
    if (S->Buf[S->Pos] == '\n') ++S->Line;
    ++S->Pos;
    ++S->Read;
    ++S->Since;
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator was = *this;
    ++*this;
    return was;
  }
  // Only ever compared with the end (a default iterator).
  bool operator==(const SourceIterator &) const { return AtEnd(); }
  bool operator!=(const SourceIterator &o) const { return !(*this == o); }

 private:
  bool AtEnd() const {
    if (S == nullptr) return true;
    if (S->Since > kMaxFieldText) {
      S->TooLong = true;
      return true;
    }
    return !S->Fill();
  }
  Source *S = nullptr;
};

class JsonRecords : public nlohmann::json::json_sax_t {
 public:
  JsonRecords(const std::string &path, const Layout &layout, const TextCodec &codec,
              ImportInput *in, Source *src)
      : Path(path), L(layout), Codec(codec), In(in), Src(src) {
    // The keys a record may have: its columns, or (without fields) as many
    // as an image could be split into.
    MaxKeys = layout.Empty() ? 65534 + 3 : layout.Fields().size() + 3;
  }

  // JSON Lines: each top-level object is a record, and a record is named
  // by its line.
  void StartLine() {
    Lines = true;
    Depth = 1;
    RecordLine = Src->Line;
  }

  std::string Error;
  bool SyntaxError = false;
  size_t ErrorByte = 0;

  bool null() override { return Scalar(nullptr); }
  bool boolean(bool v) override {
    const std::string t = v ? "1" : "0";
    return Scalar(&t);
  }
  bool number_integer(number_integer_t v) override {
    const std::string t = std::to_string(v);
    return Scalar(&t);
  }
  bool number_unsigned(number_unsigned_t v) override {
    const std::string t = std::to_string(v);
    return Scalar(&t);
  }
  bool number_float(number_float_t, const string_t &text) override { return Scalar(&text); }
  bool string(string_t &v) override { return Scalar(&v); }
  bool binary(binary_t &) override { return Nested(); }
  bool start_object(std::size_t) override {
    if (Depth == 1) {
      ++Record;
      Names.clear();
      Texts.clear();
      Present.clear();
      ++Depth;
      return true;
    }
    return Depth == 0 ? Top() : Nested();
  }
  bool key(string_t &k) override {
    Src->Since = 0;
    Key = k;
    return true;
  }
  bool end_object() override {
    Src->Since = 0;
    --Depth;
    Roles roles;
    if (!MapColumns(Names, L, &roles, &In->Ignored, &Error)) {
      Error = Where() + ": " + Error;
      return false;
    }
    std::vector<const std::string *> values(Names.size());
    for (size_t c = 0; c < Names.size(); ++c) values[c] = Present[c] ? &Texts[c] : nullptr;
    if (!AddRecord(L, Codec, roles, values, In, &Error)) {
      Error = Where() + ", " + Error;
      return false;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (Depth == 0) {
      ++Depth;
      return true;
    }
    return Depth == 1 ? Expected() : Nested();
  }
  bool end_array() override {
    --Depth;
    return true;
  }
  bool parse_error(std::size_t position, const std::string &,
                   const nlohmann::json::exception &e) override {
    SyntaxError = true;
    ErrorByte = position;
    Error = e.what();
    return false;
  }

 private:
  std::string Where() const {
    return Lines ? fmt::format("{}: line {}", Path, RecordLine)
                 : fmt::format("{}: record {}", Path, Record);
  }
  bool Top() {
    Error = Lines ? Where() + ": expected an object (one record per line)"
                  : Path + ": expected an array of records (as `merix dump --format json` writes)";
    return false;
  }
  bool Expected() {
    Error = Where() + ": expected an object";
    return false;
  }
  bool Nested() {
    Error =
        fmt::format("{}, field \"{}\": expected a number, a string or true/false", Where(), Key);
    return false;
  }
  bool Scalar(const std::string *text) {
    Src->Since = 0;
    if (Depth == 0) return Top();
    if (Depth == 1) {
      ++Record;
      return Expected();
    }
    // A key given twice counts once, the last value winning, as JSON
    // readers mostly do.
    const auto it = std::find(Names.begin(), Names.end(), Key);
    const size_t at = static_cast<size_t>(it - Names.begin());
    if (it == Names.end()) {
      if (Names.size() >= MaxKeys) {
        Error = fmt::format("{}: more than {} keys in one record", Where(), MaxKeys);
        return false;
      }
      Names.push_back(Key);
      Texts.emplace_back();
      Present.push_back(false);
    }
    Present[at] = text != nullptr;
    Texts[at] = text != nullptr ? *text : std::string();
    return true;
  }

  const std::string &Path;
  const Layout &L;
  const TextCodec &Codec;
  ImportInput *In;
  Source *Src;
  size_t MaxKeys = 0;
  bool Lines = false;
  int64_t RecordLine = 0;
  int Depth = 0;
  int64_t Record = 0;
  std::string Key;
  std::vector<std::string> Names, Texts;
  std::vector<bool> Present;
};

// Why the parse stopped, when it did not stop at the input's end.
std::string JsonFailure(const std::string &path, const JsonRecords &records, const Source &src) {
  if (src.TooLong)
    return fmt::format(
        "{}: line {}: a value longer than {} bytes (no field holds more than "
        "65534 bytes)",
        path, src.Line, kMaxFieldText);
  if (records.SyntaxError)
    return fmt::format("{}: line {}: not valid JSON ({})", path, src.Line, records.Error);
  return records.Error;
}

bool ReadJson(const std::string &path, Source *src, const Layout &layout, const TextCodec &codec,
              ImportInput *in, std::string *error) {
  JsonRecords records(path, layout, codec, in, src);
  const bool lines = src->O->Format == InputFormat::JsonLines;
  bool ok = true;
  if (!lines) {
    ok = nlohmann::json::sax_parse(SourceIterator(src), SourceIterator(), &records);
  } else {
    // One object after another; blank lines between them are skipped.
    while (ok) {
      while (src->Fill() && std::isspace(static_cast<unsigned char>(src->Buf[src->Pos])))
        ++SourceIterator(src);
      if (src->Failed || !src->Fill()) break;
      records.StartLine();
      src->Since = 0;
      ok = nlohmann::json::sax_parse(SourceIterator(src), SourceIterator(), &records,
                                     nlohmann::json::input_format_t::json, false);
    }
  }
  if (src->Failed) {
    *error = CannotRead(path);
    return false;
  }
  if (ok) return true;
  *error = JsonFailure(path, records, *src);
  return false;
}

}  // namespace

bool ReadInput(const std::string &path, const InputOptions &options, const Layout &layout,
               const TextCodec &codec, ImportInput *in, std::string *error) {
  if (options.Format == InputFormat::Raw) {
    std::string data;
    if (!ReadWhole(path, &data, error)) return false;
    const size_t n = static_cast<size_t>(layout.RecordBytes());
    if (data.size() % n != 0) {
      *error = fmt::format("{}: {} bytes is not a whole number of {}-byte records", path,
                           data.size(), n);
      return false;
    }
    in->Records = static_cast<int64_t>(data.size() / n);
    in->Images = std::move(data);
    return true;
  }
  std::FILE *f = OpenInput(path, error);
  if (f == nullptr) return false;
  auto src = std::make_unique<Source>();
  src->F = f;
  src->O = &options;
  const bool ok = options.Format == InputFormat::Csv
                      ? ReadCsv(path, src.get(), layout, codec, in, error)
                      : ReadJson(path, src.get(), layout, codec, in, error);
  if (f != stdin) std::fclose(f);
  return ok;
}

}  // namespace merix::tool
