// The input forms of `merix import`, read whole and checked before anything
// is written:
//   csv   a header row naming the columns (those `merix dump --format csv`
//         writes: recno, deleted, the layout's fields, image), then one row
//         per record (libcsv); any one-byte delimiter; without a header the
//         columns are the layout's fields in order; text in UTF-8 or in any
//         encoding iconv knows that keeps ASCII as ASCII;
//   json  an array of objects with those keys (what `dump --format json`
//         writes; nlohmann-json);
//   jsonl JSON Lines: the same objects, one per line, nothing around them;
//   raw   the images themselves, one after the other, record size each.
//
// Memory holds the records read so far and one row, never more of the text:
// a field's text longer than kMaxFieldText bytes is refused as soon as it is
// seen (no field can hold more than 65,534 bytes, and the longest text of
// one, escapes in JSON, takes six characters per byte), and so is a row
// with many more fields than its header.
//
// A record's image, when the input carries one (a non-empty image column),
// is taken as it is, except that a field whose value differs from what the
// image holds (an edit made to the dump) is written over it. Without an
// image the record is built from the layout's fields (every field must be
// given) with zeros elsewhere. Without a layout that has fields (no
// --layout, no index file), only the image can build a record, and other
// columns are left aside. recno is ignored: records are appended in
// input order. Rows whose deleted flag is set are left out and counted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "layout.h"
#include "text_encoding.h"

namespace merix::tool {

enum class InputFormat { Csv, Json, JsonLines, Raw };

// The longest text of one field the readers take (bytes of the input).
constexpr size_t kMaxFieldText = 6 * 65534 + 64;

struct InputOptions {
  InputFormat Format = InputFormat::Csv;
  char Delimiter = ',';  // csv
  bool Header = true;    // csv: false, the columns are the layout's fields
  // The input's own text encoding (csv): empty for UTF-8.
  std::string Encoding;
  // Called now and then with the bytes of the input read so far.
  std::function<void(int64_t)> Progress;
};

struct ImportInput {
  std::string Images;  // the records, RecordBytes() each, one after the other
  int64_t Records = 0;
  int64_t SkippedDeleted = 0;  // rows flagged deleted, left out
  // Columns left aside: the layout has no fields and the images are taken
  // as they are.
  std::vector<std::string> Ignored;
};

// Reads `path` whole. On failure *error names the file, the line (CSV) or
// the record (JSON), the field and the problem.
bool ReadInput(const std::string &path, const InputOptions &options, const Layout &layout,
               const TextCodec &codec, ImportInput *in, std::string *error);
inline bool ReadInput(const std::string &path, InputFormat format, const Layout &layout,
                      const TextCodec &codec, ImportInput *in, std::string *error) {
  InputOptions o;
  o.Format = format;
  return ReadInput(path, o, layout, codec, in, error);
}

}  // namespace merix::tool
