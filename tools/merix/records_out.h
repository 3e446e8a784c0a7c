// The output forms of `merix dump`:
//   table  aligned columns for a person at a terminal (numbers to the right),
//          as wide as the layout says its values can be, so it streams
//   text   one block per record, a "name: value" line per column
//   csv    a header row, then one row per record (RFC 4180 quoting, libcsv)
//   json   an array of objects, one per line; numbers as numbers (a float
//          that is not finite as the string "nan", "inf" or "-inf"), the
//          deleted flag as true or false, text, bytes and image as strings
//   jsonl  JSON Lines: the same objects, one per line, nothing between
//   sql    BEGIN; CREATE TABLE "records"; one INSERT per record; COMMIT;
//          loadable as it is by sqlite3 and psql (see SqlTable)
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "records.h"

namespace merix::tool {

enum class OutputFormat { Table, Text, Csv, Json, JsonLines, Sql };

bool ParseOutputFormat(const std::string &name, OutputFormat *out);

// Whether the rows carry the image column: the SQL table always has it; CSV
// and JSON carry it so that nothing is lost, unless --no-image; a table or
// text is for reading and shows it only when there are no fields to show
// (RecordCells adds it then).
inline bool WithImageColumn(OutputFormat format, bool noImage) {
  return format == OutputFormat::Sql ||
         ((format == OutputFormat::Csv || format == OutputFormat::Json ||
           format == OutputFormat::JsonLines) &&
          !noImage);
}

class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  virtual void Begin(const std::vector<Column> &columns) = 0;
  virtual void Row(const std::vector<Cell> &cells) = 0;
  virtual void End() = 0;
};

std::unique_ptr<RecordWriter> MakeWriter(OutputFormat format, std::FILE *out);

// SQL both sqlite3 and psql take. An identifier in double quotes.
std::string SqlName(const std::string &name);
// CREATE TABLE "records" (...) for these columns, without the semicolon:
// the column types INTEGER (recno, deleted, i16, i32), BIGINT (u32), REAL
// (f32) and TEXT (char, str, and bytes and the image as hex: psql reads no
// X'' blob literal, so hex text is the form both accept); recno is the
// primary key.
std::string SqlCreateTable(const std::vector<Column> &columns);

}  // namespace merix::tool
