// The input forms of `merix import`.
#include "records_in.h"

#include <csv.h>
#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace merix::tool {

namespace {

std::string Lower(std::string s) {
  for (char &c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool ReadWhole(const std::string &path, std::string *data, std::string *error) {
  std::FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = fmt::format("{}: cannot be read ({})", path, std::strerror(errno));
    return false;
  }
  char buf[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data->append(buf, n);
  const bool bad = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  if (bad) {
    *error = fmt::format("{}: read failed", path);
    return false;
  }
  return true;
}

// What the input's columns (or a JSON object's keys) stand for.
struct Roles {
  int Deleted = -1, Image = -1;
  std::vector<int> Field;  // per column: the layout field, or -1
};

bool MapColumns(const std::vector<std::string> &names, const Layout &layout, Roles *roles,
                std::string *error) {
  roles->Field.assign(names.size(), -1);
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
      if (f < 0) {
        std::string fields;
        for (const Field &x : layout.Fields()) fields += (fields.empty() ? "" : ", ") + x.Name;
        *error = fmt::format("column \"{}\" is neither recno, deleted, image nor a field of the "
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

// The text a dump shows for field i of `image`; false when a text field
// does not decode.
bool FieldText(const Layout &layout, const TextCodec &codec, size_t i, const uint8_t *image,
               std::string *text) {
  const FieldValue v = layout.Decode(i, image);
  std::string ignored;
  switch (layout.Fields()[i].Kind) {
    case FieldKind::I16:
    case FieldKind::I32:
    case FieldKind::U32: *text = FormatInteger(v.Integer); return true;
    case FieldKind::F32: *text = FormatFloat(v.Real); return true;
    case FieldKind::Char:
    case FieldKind::Str: return codec.Decode(v.Bytes, text, &ignored);
    case FieldKind::Bytes: *text = ToHex(v.Bytes); return true;
  }
  return false;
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
  const std::string *hex =
      roles.Image >= 0 ? values[static_cast<size_t>(roles.Image)] : nullptr;
  const bool carried = hex != nullptr && !hex->empty();
  if (carried) {
    if (!FromHex(*hex, &image)) {
      *error = "field \"image\": not hex (two digits per byte)";
      return false;
    }
    if (image.size() != recordBytes) {
      *error = fmt::format("field \"image\": {} bytes, but a record has {}", image.size(),
                           recordBytes);
      return false;
    }
    bytes = reinterpret_cast<uint8_t *>(image.data());
  }
  std::vector<bool> given(layout.Fields().size(), false);
  std::string now;
  for (size_t c = 0; c < values.size(); ++c) {
    const int f = roles.Field[c];
    if (f < 0 || values[c] == nullptr) continue;
    given[static_cast<size_t>(f)] = true;
    // A carried image keeps its bytes wherever the field still says what
    // the image holds; only an edited field is written over it.
    if (carried && FieldText(layout, codec, static_cast<size_t>(f), bytes, &now) &&
        now == *values[c]) {
      continue;
    }
    if (!EncodeText(layout, codec, static_cast<size_t>(f), *values[c], bytes, error)) return false;
  }
  if (!carried) {
    for (size_t f = 0; f < given.size(); ++f) {
      if (!given[f]) {
        *error = fmt::format("field \"{}\" is missing (without an image every field of the "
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

// ---- CSV -------------------------------------------------------------------

struct CsvState {
  std::vector<std::string> Row;
  std::vector<std::vector<std::string>> Rows;
  std::vector<int64_t> Lines;  // the line each row ends on
  int64_t Line = 0;
};

void OnField(void *data, size_t n, void *state) {
  auto *s = static_cast<CsvState *>(state);
  s->Row.emplace_back(data == nullptr ? "" : std::string(static_cast<const char *>(data), n));
}

void OnRow(int, void *state) {
  auto *s = static_cast<CsvState *>(state);
  s->Rows.push_back(std::move(s->Row));
  s->Lines.push_back(s->Line);
  s->Row.clear();
}

int NoSpace(unsigned char) { return 0; }

bool ReadCsv(const std::string &path, std::string data, const Layout &layout,
             const TextCodec &codec, ImportInput *in, std::string *error) {
  if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) data.erase(0, 3);  // a spreadsheet's BOM
  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
    *error = path + ": out of memory";
    return false;
  }
  csv_set_space_func(&parser, NoSpace);
  CsvState state;
  bool ok = true;
  for (size_t start = 0; start < data.size() && ok;) {
    size_t end = data.find('\n', start);
    end = end == std::string::npos ? data.size() : end + 1;
    ++state.Line;
    if (csv_parse(&parser, data.data() + start, end - start, OnField, OnRow, &state) !=
        end - start) {
      ok = false;
    }
    start = end;
  }
  if (ok && csv_fini(&parser, OnField, OnRow, &state) != 0) ok = false;
  if (!ok) {
    *error = fmt::format("{}: line {}: {}", path, state.Line,
                         csv_strerror(csv_error(&parser)));
    csv_free(&parser);
    return false;
  }
  csv_free(&parser);
  if (state.Rows.empty()) {
    *error = path + ": no header row (recno,deleted,<fields>,image as `merix dump --format csv` "
                    "writes)";
    return false;
  }
  Roles roles;
  if (!MapColumns(state.Rows[0], layout, &roles, error)) {
    *error = fmt::format("{}: line {}: {}", path, state.Lines[0], *error);
    return false;
  }
  const std::vector<std::string> &header = state.Rows[0];
  if (roles.Image < 0) {
    for (size_t f = 0; f < layout.Fields().size(); ++f) {
      if (std::find(roles.Field.begin(), roles.Field.end(), static_cast<int>(f)) ==
          roles.Field.end()) {
        *error = fmt::format("{}: line {}: column \"{}\" is missing (without an image column "
                             "every field of the layout is needed)",
                             path, state.Lines[0], layout.Fields()[f].Name);
        return false;
      }
    }
  }
  std::vector<const std::string *> values(header.size());
  for (size_t r = 1; r < state.Rows.size(); ++r) {
    const auto &row = state.Rows[r];
    if (row.size() != header.size()) {
      *error = fmt::format("{}: line {}: {} fields, but the header has {}", path, state.Lines[r],
                           row.size(), header.size());
      return false;
    }
    for (size_t c = 0; c < row.size(); ++c) values[c] = &row[c];
    if (!AddRecord(layout, codec, roles, values, in, error)) {
      *error = fmt::format("{}: line {}, {}", path, state.Lines[r], *error);
      return false;
    }
  }
  return true;
}

// ---- JSON ------------------------------------------------------------------

int64_t LineAt(const std::string &data, size_t byte) {
  byte = std::min(byte, data.size());
  return 1 + std::count(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(byte), '\n');
}

bool ReadJson(const std::string &path, const std::string &data, const Layout &layout,
              const TextCodec &codec, ImportInput *in, std::string *error) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(data);
  } catch (const nlohmann::json::parse_error &e) {
    *error = fmt::format("{}: line {}: not valid JSON ({})", path, LineAt(data, e.byte),
                         e.what());
    return false;
  }
  if (!doc.is_array()) {
    *error = path + ": expected an array of records (as `merix dump --format json` writes)";
    return false;
  }
  int64_t n = 0;
  for (const auto &item : doc) {
    ++n;
    const std::string where = fmt::format("{}: record {}", path, n);
    if (!item.is_object()) {
      *error = where + ": expected an object";
      return false;
    }
    std::vector<std::string> names, texts;
    names.reserve(item.size());
    texts.reserve(item.size());
    std::vector<bool> present;
    for (const auto &[key, value] : item.items()) {
      names.push_back(key);
      present.push_back(!value.is_null());
      if (value.is_string()) texts.push_back(value.get<std::string>());
      else if (value.is_boolean()) texts.push_back(value.get<bool>() ? "1" : "0");
      else if (value.is_number_unsigned()) texts.push_back(std::to_string(value.get<uint64_t>()));
      else if (value.is_number_integer()) texts.push_back(std::to_string(value.get<int64_t>()));
      // The shortest text that reads back to the same double; a float
      // written by the dump reads back to the same float from it.
      else if (value.is_number_float()) texts.push_back(fmt::format("{}", value.get<double>()));
      else if (value.is_null()) texts.emplace_back();
      else {
        *error = fmt::format("{}, field \"{}\": expected a number, a string or true/false", where,
                             key);
        return false;
      }
    }
    Roles roles;
    if (!MapColumns(names, layout, &roles, error)) {
      *error = where + ": " + *error;
      return false;
    }
    std::vector<const std::string *> values(names.size());
    for (size_t c = 0; c < names.size(); ++c) values[c] = present[c] ? &texts[c] : nullptr;
    if (!AddRecord(layout, codec, roles, values, in, error)) {
      *error = where + ", " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadInput(const std::string &path, InputFormat format, const Layout &layout,
               const TextCodec &codec, ImportInput *in, std::string *error) {
  std::string data;
  if (!ReadWhole(path, &data, error)) return false;
  switch (format) {
    case InputFormat::Csv: return ReadCsv(path, std::move(data), layout, codec, in, error);
    case InputFormat::Json: return ReadJson(path, data, layout, codec, in, error);
    case InputFormat::Raw: {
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
  }
  return false;
}

}  // namespace merix::tool
