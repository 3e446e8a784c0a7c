// What dump, export and import share: opening a pair for reading with the
// reader's notes on stderr, choosing the layout and the text encoding, and
// the columns every record carries (its number, its deleted flag, the
// layout's fields, its image).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "layout.h"
#include "reader.h"
#include "text_encoding.h"

namespace merix::tool {

// The options of the text encoding and the layout, as dump, export and
// import take them.
struct RecordOptions {
  std::string Layout;  // empty: from the index file's key segments
  std::string Encoding = "cp1252";
  std::string DecodeErrors = "strict";
};
void AddLayoutOption(CLI::App *cmd, RecordOptions *o);
void AddEncodingOptions(CLI::App *cmd, RecordOptions *o);

// Opens `db` (and `idx`) read-only. Says once on stderr, prefixed by
// `command`, when the header's count disagrees with the file length and
// when a purge journal lies beside the database. On failure *error is the
// reader's message.
bool OpenPair(const std::string &command, const std::string &db, const std::string &idx,
              PairReader *reader, std::string *error);

// The layout to use for records of `recordBytes` bytes: --layout when
// given, else the one the key segments of every index imply (empty without
// an index file), their names decoded from the file's code page by
// --encoding (TextCodec::DecodeName).
bool ChooseLayout(const RecordOptions &o, const PairReader *reader, int32_t recordBytes,
                  Layout *layout, std::string *error);
bool OpenCodec(const RecordOptions &o, TextCodec *codec, std::string *error);

// The cheap signs that an index file belongs to another database: more
// nodes than five per whole slot, or a list's first or last node pointing
// at no record or holding a key other than the one its record builds.
// Empty when none is seen; else one line (without the command) that names
// the index file and what was seen, and points at `merix check`.
std::string ForeignIndexNote(const PairReader &reader);

// The record a node points at (its DBOffset), read into *slot; *view points
// into *slot. False when the offset is no whole slot of the database (before
// the first, between two, beyond the last) or the slot cannot be read.
bool ReadRecordAt(const PairReader &reader, int32_t dbOffset, std::vector<uint8_t> *slot,
                  RecordView *view);

// ---- columns and cells -----------------------------------------------------

enum class ColumnType { Integer, Boolean, Real, Text, Hex };

struct Column {
  std::string Name;
  ColumnType Type = ColumnType::Text;
  int Field = -1;     // the layout field, or -1 for recno, deleted and image
  bool Wide = false;  // a u32 field: beyond a 32-bit signed SQL integer
  // Characters the widest value can take, known from the layout (its name
  // aside): what a table that streams pads to. Text may hold escapes that
  // make it wider.
  size_t Width = 0;
};

// One value of a record in the columns' order. Text is what every form
// prints (integers in decimal, floats by FormatFloat, booleans as 0 and 1,
// text in UTF-8, bytes and the image in hex); Integer and Real carry the
// number itself for SQLite. Null: a float that is not finite, which SQL
// cannot hold (the image keeps its bits).
struct Cell {
  std::string Text;
  int64_t Integer = 0;
  double Real = 0;
  bool Null = false;
};

// Turns records into cells: recno, deleted, one column per layout field,
// and the image (unless withImage is false and the layout has fields).
class RecordCells {
 public:
  // `records`: the largest record number met (for the width of recno).
  RecordCells(const Layout &layout, const TextCodec &codec, bool withImage, int32_t records = 0);
  const std::vector<Column> &Columns() const { return Columns_; }
  // Fails only when a text field cannot be decoded under the strict policy;
  // *error names the record, the field and the byte.
  bool Make(int32_t number, bool deleted, const uint8_t *image, std::vector<Cell> *cells,
            std::string *error) const;

 private:
  const Layout &Layout_;
  const TextCodec &Codec_;
  std::vector<Column> Columns_;
};

}  // namespace merix::tool

namespace merix::tool {

// An output file written beside its target and renamed over it when
// complete (`-o FILE`), or standard output when the name is empty. A
// failure (or an Abandon) leaves no partial file, and an existing target
// as it was; a target replaced keeps its permission bits. A device or a
// pipe (/dev/stdout, a FIFO) is written directly.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  // Refuses a target that is not a regular file or that is one of
  // `inputs`; *error says why.
  bool Open(const std::string &path, const std::vector<std::string> &inputs, std::string *error);
  std::FILE *Stream() const { return Out; }
  // Flushes, and for a file makes it durable and renames it over the target.
  bool Commit(std::string *error);
  void Abandon();

 private:
  std::FILE *Out = stdout;
  std::string Path, Temp;
  bool Direct = false;  // a device or a pipe, written as it is
};

}  // namespace merix::tool
