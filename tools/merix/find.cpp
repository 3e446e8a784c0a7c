// merix find: the library's key searches from the command line. The key is
// built the way FINDINDEXENTRY builds it: the values given (one per key
// segment of the index, in segment order) are placed into an empty record
// image by the segment definitions, and the library's one key routine turns
// that image into the key. --key-text gives the key itself instead. The
// exact search matches keys equal to it ignoring ASCII case, the partial
// search (--partial) keys that contain it, case counting; every match is
// listed in key order (the library's call returns the first). Reads both
// files read-only.
#include <fmt/core.h>

#include <cstring>

#include "commands.h"
#include "format.h"
#include "reader.h"
#include "records.h"
#include "records_out.h"

namespace merix::tool {

namespace {

struct FindOptions {
  std::string Db, Index, KeyText, Format = "table", Output;
  int Number = 0;
  std::vector<std::string> Values;
  bool Partial = false, First = false, HaveKeyText = false, NoImage = false;
  RecordOptions Records;
};

// Places `value` into `image` as segment `s` holds it.
bool Place(const Segment &s, const std::string &value, const TextCodec &codec,
           std::vector<uint8_t> *image, std::string *error) {
  const int64_t size = static_cast<int64_t>(image->size());
  auto fits = [&](int64_t w) { return s.Offset >= 0 && s.Offset + w <= size; };
  auto outside = [&] {
    *error = "segment " + s.Name + " (offset " + std::to_string(s.Offset) +
             ") lies outside the record: it adds nothing to the key; give the key with --key-text";
    return false;
  };
  uint8_t *p = image->data() + (s.Offset >= 0 && s.Offset < size ? s.Offset : 0);
  // A number, read as import reads a layout field of `kind` (range-checked)
  // and written little-endian in `width` bytes.
  auto number = [&](FieldKind kind, int64_t width, const char *what) {
    if (!fits(width)) return outside();
    FieldValue f;
    std::string why;
    if (!ParseNumber(kind, value, &f, &why)) {
      *error = "segment " + s.Name + ": \"" + value + "\" is not " + what;
      return false;
    }
    if (kind == FieldKind::F32) {
      uint32_t bits;
      std::memcpy(&bits, &f.Real, sizeof bits);
      format::PutU32(p, bits);
    } else if (width == 2) {
      format::PutU16(p, static_cast<uint16_t>(f.Integer));
    } else {
      format::PutU32(p, static_cast<uint32_t>(f.Integer));
    }
    return true;
  };
  switch (s.Type) {
    case format::kInt16:
    case format::kInt16Alt: return number(FieldKind::I16, 2, "a 16-bit integer");
    case format::kInt32: return number(FieldKind::I32, 4, "a 32-bit integer");
    case format::kUInt32: return number(FieldKind::U32, 4, "an unsigned 32-bit integer");
    case format::kFloat: return number(FieldKind::F32, 4, "a 32-bit float");
    case format::kChar:
    case format::kKeyChar:
    case format::kString: {
      std::string bytes;
      if (!codec.Encode(value, &bytes, error)) {
        *error = "segment " + s.Name + ": " + *error;
        return false;
      }
      if (bytes.find('\0') != std::string::npos) {
        *error = "segment " + s.Name + ": a value cannot hold a NUL";
        return false;
      }
      if (!fits(1)) return outside();
      if (s.Type != format::kString) {
        if (bytes.size() > 1) {
          *error = "segment " + s.Name + ": \"" + value + "\" is more than one character";
          return false;
        }
        p[0] = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
        return true;
      }
      if (static_cast<int64_t>(bytes.size()) > size - s.Offset) {
        *error = "segment " + s.Name + ": \"" + value + "\" is longer than the " +
                 std::to_string(size - s.Offset) + " bytes left in the record";
        return false;
      }
      std::memcpy(p, bytes.data(), bytes.size());
      return true;  // the rest of the image is NUL already
    }
    default: return true;  // a segment that adds nothing: its value is not used
  }
}

int RunFind(const FindOptions &o) {
  const std::string me = "merix find";
  PairReader r;
  std::string error;
  if (!OpenPair(me, o.Db, o.Index, &r, &error)) return CouldNotRun(me, "{}", error);
  TextCodec codec;
  Layout layout;
  OutputFormat format = OutputFormat::Table;
  if (!ParseOutputFormat(o.Format, &format) || format == OutputFormat::Sql) {
    return CouldNotRun(me, "--format takes table, text, csv, json or jsonl, not \"{}\"", o.Format);
  }
  if (!OpenCodec(o.Records, &codec, &error) ||
      !ChooseLayout(o.Records, &r, r.RecordBytes(), &layout, &error)) {
    return CouldNotRun(me, "{}", error);
  }
  std::vector<Segment> segs = r.Segments(o.Number);
  for (Segment &seg : segs) seg.Name = codec.DecodeName(seg.Name);  // for the messages
  std::string key;
  if (o.HaveKeyText) {
    if (!o.Values.empty()) return CouldNotRun(me, "give either values or --key-text, not both");
    if (!codec.Encode(o.KeyText, &key, &error)) return CouldNotRun(me, "--key-text: {}", error);
  } else {
    if (o.Values.size() != segs.size()) {
      std::string names;
      for (const Segment &s : segs) names += (names.empty() ? "" : ", ") + s.Name;
      return CouldNotRun(me, "index {} has {}{}{}; {} given", o.Number,
                         Counted(static_cast<int64_t>(segs.size()), "key segment"),
                         segs.empty() ? "" : ": ", names,
                         Counted(static_cast<int64_t>(o.Values.size()), "value"));
    }
    std::vector<uint8_t> image(static_cast<size_t>(r.RecordBytes()), 0);
    for (size_t k = 0; k < segs.size(); ++k) {
      if (!Place(segs[k], o.Values[k], codec, &image, &error)) return CouldNotRun(me, "{}", error);
    }
    key = r.BuildKey(o.Number, image.data());
  }

  const std::string foreign = ForeignIndexNote(r);
  if (!foreign.empty()) fmt::print(stderr, "{}: {}\n", me, foreign);
  std::vector<int32_t> found;
  bool reachedEnd = false;
  const Status s = r.Find(o.Number, key, o.Partial, &found, &reachedEnd);
  if (s != Status::Ok && s != Status::NotFound && s != Status::Damaged)
    return CouldNotRun(me, "{}: could not be read", o.Index);
  std::string shown;
  if (!codec.Decode(key, &shown, &error)) shown = key;
  // The search walks the list as the library's does (by the forward links),
  // so its answer is the library's. When the forward links end at damage
  // before a match, no answer can be given: that is no "not found".
  if (found.empty() && s == Status::Damaged && !reachedEnd)
    return CouldNotRun(me,
                       "{}: list {} is damaged: its forward links end at a bad link or run in a "
                       "cycle before any key {} \"{}\"; no answer (`merix check` says where)",
                       o.Index, o.Number, o.Partial ? "containing" : "equal to", shown);
  if (s == Status::Damaged)
    fmt::print(stderr,
               "{}: {}: list {} is damaged ({}); the search followed the forward links as the "
               "library's does (`merix check` says where)\n",
               me, o.Index, o.Number,
               reachedEnd ? "a back link is wrong" : "the forward links end at damage");
  if (found.empty()) {
    fmt::print(stderr, "{}: no key in index {} {} \"{}\"\n", me, o.Number,
               o.Partial ? "contains" : "equals (ignoring case)", shown);
    return 1;
  }
  if (o.First) found.resize(1);

  OutputFile out;
  if (!out.Open(o.Output, {o.Db, o.Index}, &error)) return CouldNotRun(me, "{}", error);
  const RecordCells cells(layout, codec, WithImageColumn(format, o.NoImage), r.WholeSlots());
  auto writer = MakeWriter(format, out.Stream());
  writer->Begin(cells.Columns());
  std::vector<uint8_t> slot;
  RecordView v;
  std::vector<Cell> row;
  for (const int32_t d : found) {
    if (!ReadRecordAt(r, d, &slot, &v)) {
      fmt::print(stderr, "{}: {}: a node of the key points at offset {}, where {} has no record\n",
                 me, o.Index, d, o.Db);
      continue;
    }
    if (!cells.Make(v.Number, v.Deleted, v.Image, &row, &error)) {
      out.Abandon();
      return CouldNotRun(me, "{}: {}{}", o.Db, error,
                         o.Output.empty() ? "" : "; " + o.Output + " was not written");
    }
    writer->Row(row);
  }
  writer->End();
  if (!out.Commit(&error)) return CouldNotRun(me, "{}", error);
  return 0;
}

}  // namespace

void AddFind(CLI::App &app, int *status) {
  auto o = std::make_shared<FindOptions>();
  auto *cmd = app.add_subcommand("find", "the library's exact and partial key search");
  cmd->add_option("DB", o->Db, "the database file")->required();
  cmd->add_option("N", o->Number, "the index to search, 0 to 4")
      ->required()
      ->check(CLI::Range(0, 4));
  cmd->add_option("KEY", o->Values,
                  "one value per key segment of the index, in segment order; the key is built "
                  "from them as the library builds it from a record");
  cmd->add_option("--index", o->Index, "the index file")->required();
  cmd->add_option("--key-text", o->KeyText, "the key itself, instead of segment values")
      ->each([o](const std::string &) { o->HaveKeyText = true; });
  cmd->add_flag("--partial", o->Partial,
                "keys that contain the key (case counts), as FINDINDEXENTRYPARTIAL; default: keys "
                "equal to it ignoring ASCII case, as FINDINDEXENTRY");
  cmd->add_flag("--first", o->First, "only the first match: the record the library's call returns");
  cmd->add_option("--format", o->Format, "table, text, csv, json or jsonl")->capture_default_str();
  cmd->add_option("-o,--output", o->Output,
                  "write to FILE (beside it under a temporary name, then renamed; a failure "
                  "leaves no file) instead of standard output");
  cmd->add_flag("--no-image", o->NoImage,
                "csv and json: leave out the image column (the raw record in hex); table and "
                "text show it only when the layout has no fields");
  AddLayoutOption(cmd, &o->Records);
  AddEncodingOptions(cmd, &o->Records);
  cmd->footer(
      "Every match is listed in key order, with its record number, deleted flag and\n"
      "fields (csv and json add the image, in hex).\n"
      "Exit status: 0 found, 1 nothing found, 2 could not run (also when damage to the list "
      "stops the search before any match).\n"
      "Reads both files read-only.\n"
      "Examples:\n"
      "  merix find people.db --index people.idx 1 berlin smith\n"
      "  merix find people.db --index people.idx 0 --partial --key-text mit");
  cmd->callback([o, status] { *status = RunFind(*o); });
}

}  // namespace merix::tool
