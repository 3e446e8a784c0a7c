// The input forms of `merix import`, read whole and checked before anything
// is written:
//   csv   a header row naming the columns (those `merix dump --format csv`
//         writes: recno, deleted, the layout's fields, image), then one row
//         per record (libcsv);
//   json  an array of objects with those keys (what `dump --format json`
//         writes; nlohmann-json);
//   raw   the images themselves, one after the other, record size each.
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
#include <string>
#include <vector>

#include "layout.h"
#include "text_encoding.h"

namespace merix::tool {

enum class InputFormat { Csv, Json, Raw };

struct ImportInput {
  std::string Images;          // the records, RecordBytes() each, one after the other
  int64_t Records = 0;
  int64_t SkippedDeleted = 0;  // rows flagged deleted, left out
  // Columns left aside: the layout has no fields and the images are taken
  // as they are.
  std::vector<std::string> Ignored;
};

// Reads `path` whole. On failure *error names the file, the line (CSV) or
// the record (JSON), the field and the problem.
bool ReadInput(const std::string &path, InputFormat format, const Layout &layout,
               const TextCodec &codec, ImportInput *in, std::string *error);

}  // namespace merix::tool
