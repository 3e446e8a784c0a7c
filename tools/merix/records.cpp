// Opening a pair for the record commands, choosing layout and encoding, and
// turning records into cells.
#include "records.h"

#include <fmt/core.h>

#include <cmath>
#include <cstdio>

#include "field_text.h"

namespace merix::tool {

void AddLayoutOption(CLI::App *cmd, RecordOptions *o) {
  cmd->add_option("--layout", o->Layout,
                  "fields of the record: name:type:offset[:length],... (types i16 i32 u32 char "
                  "str f32 bytes) or a JSON layout file; default: the key segments of the "
                  "index file");
}

void AddEncodingOptions(CLI::App *cmd, RecordOptions *o) {
  cmd->add_option("--encoding", o->Encoding,
                  "encoding of the text fields in the file (any name iconv knows)")
      ->capture_default_str();
  cmd->add_option("--decode-errors", o->DecodeErrors,
                  "bytes that are not text in that encoding: strict (fail), replace (U+FFFD), "
                  "escape (\\xNN, and \\\\ for a backslash; import reads them back)")
      ->check(CLI::IsMember({"strict", "replace", "escape"}))
      ->capture_default_str();
}

bool OpenPair(const std::string &command, const std::string &db, const std::string &idx,
              PairReader *reader, std::string *error) {
  if (reader->Open(db, idx, error) != Status::Ok) return false;
  if (reader->JournalPresent()) {
    fmt::print(stderr,
               "{}: {}: an interrupted purge left its journal beside it; `merix recover {}` "
               "completes it (reading the files as they are now)\n",
               command, db, db);
  }
  if (reader->CountDisagrees()) {
    fmt::print(stderr,
               "{}: {}: the header counts {} records but the file holds {} whole slots; "
               "reading the {} slots (`merix repair --count {}` writes the count)\n",
               command, db, reader->NumberOfRecs(), reader->WholeSlots(), reader->WholeSlots(),
               db);
  }
  return true;
}

bool ChooseLayout(const RecordOptions &o, const PairReader *reader, int32_t recordBytes,
                  Layout *layout, std::string *error) {
  if (!o.Layout.empty()) return Layout::Load(o.Layout, recordBytes, layout, error);
  std::vector<Segment> segments;
  if (reader != nullptr && reader->HasIndex()) {
    for (int i = 0; i < format::kIndexCount; ++i) {
      for (Segment &s : reader->Segments(i)) segments.push_back(std::move(s));
    }
  }
  *layout = Layout::FromSegments(segments, recordBytes);
  return true;
}

bool OpenCodec(const RecordOptions &o, TextCodec *codec, std::string *error) {
  DecodeErrors policy = DecodeErrors::Strict;
  if (!ParseDecodeErrors(o.DecodeErrors, &policy)) {
    *error = "--decode-errors takes strict, replace or escape, not \"" + o.DecodeErrors + "\"";
    return false;
  }
  return codec->Open(o.Encoding, policy, error);
}

bool ReadRecordAt(const PairReader &reader, int32_t dbOffset, std::vector<uint8_t> *slot,
                  RecordView *view) {
  const int64_t slotBytes = static_cast<int64_t>(reader.RecordBytes()) + format::kMarkBytes;
  const int64_t at = format::RecordAt(dbOffset, slotBytes);
  if (at == 0) return false;
  // Below INT32_MAX: the offset is an int32_t.
  const auto number = static_cast<int32_t>(at);
  if (reader.ReadRecord(number, slot) != Status::Ok) return false;  // beyond the whole slots
  view->Number = number;
  view->Offset = dbOffset;
  view->Deleted = (*slot)[0] == format::kDeletedByte;
  view->Mark = slot->data();
  view->Image = slot->data() + format::kMarkBytes;
  return true;
}

namespace {

// The column type of a layout field.
ColumnType TypeOf(FieldKind kind) {
  switch (kind) {
    case FieldKind::I16:
    case FieldKind::I32:
    case FieldKind::U32: return ColumnType::Integer;
    case FieldKind::F32: return ColumnType::Real;
    case FieldKind::Char:
    case FieldKind::Str: return ColumnType::Text;
    case FieldKind::Bytes: return ColumnType::Hex;
  }
  return ColumnType::Hex;
}

}  // namespace

RecordCells::RecordCells(const Layout &layout, const TextCodec &codec, bool withImage)
    : Layout_(layout), Codec_(codec) {
  Columns_.push_back({"recno", ColumnType::Integer, -1});
  Columns_.push_back({"deleted", ColumnType::Boolean, -1});
  for (size_t i = 0; i < layout.Fields().size(); ++i) {
    const Field &f = layout.Fields()[i];
    Columns_.push_back({f.Name, TypeOf(f.Kind), static_cast<int>(i), f.Kind == FieldKind::U32});
  }
  // Without fields the image is all there is to show.
  if (withImage || layout.Empty()) Columns_.push_back({"image", ColumnType::Hex, -1});
}

bool RecordCells::Make(int32_t number, bool deleted, const uint8_t *image,
                       std::vector<Cell> *cells, std::string *error) const {
  cells->resize(Columns_.size());
  for (size_t c = 0; c < Columns_.size(); ++c) {
    const Column &col = Columns_[c];
    Cell &cell = (*cells)[c];
    cell.Null = false;
    if (col.Field < 0) {
      if (col.Type == ColumnType::Integer) {
        cell.Integer = number;
        cell.Text = std::to_string(number);
      } else if (col.Type == ColumnType::Boolean) {
        cell.Integer = deleted ? 1 : 0;
        cell.Text = deleted ? "1" : "0";
      } else {
        cell.Text = ToHex(image, static_cast<size_t>(Layout_.RecordBytes()));
      }
      continue;
    }
    const Field &f = Layout_.Fields()[static_cast<size_t>(col.Field)];
    const FieldValue v = Layout_.Decode(static_cast<size_t>(col.Field), image);
    if (!FieldText(f.Kind, v, Codec_, &cell.Text, error)) {
      *error = fmt::format("record {}, field \"{}\": {}", number, f.Name, *error);
      return false;
    }
    // The number itself, for SQLite; SQL holds no float that is not finite.
    cell.Integer = v.Integer;
    cell.Real = v.Real;
    cell.Null = col.Type == ColumnType::Real && !std::isfinite(v.Real);
  }
  return true;
}

}  // namespace merix::tool
