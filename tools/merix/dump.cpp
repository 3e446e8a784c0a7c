// merix dump: the records of a database, in file order or in the key order
// of one index, as a table, text, CSV, JSON or SQL. Reads both files
// read-only through PairReader and never writes to them.
#include <fmt/core.h>

#include <cstdio>

#include "commands.h"
#include "records.h"
#include "records_out.h"

namespace merix::tool {

namespace {

// Prints a database's records through one pipeline: the options are settled into an order, a
// format, a layout and a codec, then each record that passes the deleted filter is turned into
// cells and handed to the format's writer. The same emit step serves both walks, straight through
// the file or along one index list, and shares its row buffer, error text and failed flag with the
// code around it. Output is opened only after the options are accepted, and committed only after
// the walk and the writer's closing. A damaged list still yields output but changes the exit
// status to 1.
struct DumpOptions {
  std::string Db, Index, Order = "file", Format = "table", Deleted = "exclude", Output;
  bool NoImage = false;
  RecordOptions Records;
};

int RunDump(const DumpOptions &o) {
  const std::string me = "merix dump";
  std::string error;
  PairReader reader;
  if (!OpenPair(me, o.Db, o.Index, &reader, &error)) return CouldNotRun(me, "{}", error);
  int order = -1;  // file order
  if (o.Order != "file") {
    // Exactly one digit is accepted: "3" gives order 3, while "12", "5" and an empty string are
    // refused. The length is tested first, so the first character exists when it is read.
    if (o.Order.size() != 1 || o.Order[0] < '0' || o.Order[0] > '4') {
      return CouldNotRun(me, "--order takes file or an index number 0..4, not \"{}\"", o.Order);
    }
    order = o.Order[0] - '0';
    if (!reader.HasIndex()) {
      return CouldNotRun(me, "--order {} needs the index file (--index IDX)", order);
    }
  }
  OutputFormat format = OutputFormat::Table;
  // The option's IsMember check has already limited the string to the six format names, so the
  // result is not tested here.
  ParseOutputFormat(o.Format, &format);
  Layout layout;
  TextCodec codec;
  // A layout failure skips the codec, so error still holds the layout's reason.
  if (!ChooseLayout(o.Records, &reader, reader.RecordBytes(), &layout, &error) ||
      !OpenCodec(o.Records, &codec, &error)) {
    return CouldNotRun(me, "{}", error);
  }
  const std::string foreign = ForeignIndexNote(reader);
  if (!foreign.empty()) fmt::print(stderr, "{}: {}\n", me, foreign);
  OutputFile out;
  if (!out.Open(o.Output, {o.Db, o.Index}, &error)) return CouldNotRun(me, "{}", error);
  const RecordCells cells(layout, codec, WithImageColumn(format, o.NoImage), reader.WholeSlots());
  auto writer = MakeWriter(format, out.Stream());
  writer->Begin(cells.Columns());

  std::vector<Cell> row;
  bool failed = false;
  // Returning true goes on to the next record, also for one the filter skips. False stops the
  // walk, and failed tells that stop apart from a status the reader itself reports.
  const auto emit = [&](const RecordView &r) -> bool {
    if ((o.Deleted == "exclude" && r.Deleted) || (o.Deleted == "only" && !r.Deleted)) return true;
    if (!cells.Make(r.Number, r.Deleted, r.Image, &row, &error)) {
      failed = true;
      return false;
    }
    writer->Row(row);
    return true;
  };

  Status s = Status::Ok;
  bool reachedEnd = true;
  bool saidStray = false;
  if (order < 0) {
    s = reader.ForEachRecord(emit);
  } else {
    // One buffer and one view serve every node of the walk, so a record is written out before the
    // next node is read.
    std::vector<uint8_t> slot;
    RecordView r;
    s = reader.ForEachInList(
        order,
        [&](const NodeView &n) {
          // A node whose offset leads to no record is skipped and the walk goes on. Only the first
          // one is reported, but saidStray also turns the final exit status into 1.
          if (ReadRecordAt(reader, n.DBOffset, &slot, &r)) return emit(r);
          if (!saidStray) {
            fmt::print(stderr,
                       "{}: {}: index {}: the node at {} points at {}, which is no record of the "
                       "database; such nodes are left out (`merix check` lists them)\n",
                       me, o.Index, order, n.At, n.DBOffset);
            saidStray = true;
          }
          return true;
        },
        &reachedEnd);
  }
  // Tested before the walk's status, because error then names the exact record problem.
  if (failed) {
    // Nothing more is written: a file is not left, standard output stops
    // where the record was (without the closing of json and sql).
    out.Abandon();
    return CouldNotRun(me, "{}: {}{}", o.Db, error,
                       o.Output.empty() ? "" : "; " + o.Output + " was not written");
  }
  // Damaged is tolerated only for an index walk, whose reachable records are still worth keeping.
  // In file order the same status discards the output and exits 2.
  if (s != Status::Ok && !(order >= 0 && s == Status::Damaged)) {
    out.Abandon();
    return CouldNotRun(me, "{}: {} while reading the database file; `merix check` tells more", o.Db,
                       StatusText(s));
  }
  // The closing text must reach the stream before Commit completes the output.
  writer->End();
  if (!out.Commit(&error)) return CouldNotRun(me, "{}", error);
  // Only an index walk gets here with Damaged, so order is a real list number in the message.
  if (s == Status::Damaged) {
    // Every record the library's own walk of the list reaches was written.
    fmt::print(stderr,
               "{}: {}: list {} is damaged ({}); written: every record the library's walk "
               "of it reaches; `merix check` says where\n",
               me, o.Index, order,
               reachedEnd ? "a back link is wrong, the forward links reach its end"
                          : "its forward links end at a bad link or run in a cycle");
    return 1;
  }
  return saidStray ? 1 : 0;  // records were left out, and stderr said so
}

}  // namespace

void AddDump(CLI::App &app, int *status) {
  // The options are bound to fields of this object and the callback runs after this function has
  // returned, so the callback's copy of the shared pointer keeps them alive.
  auto o = std::make_shared<DumpOptions>();
  auto *cmd = app.add_subcommand("dump", "print the records (table, text, CSV, JSON, JSON Lines or SQL)");
  cmd->add_option("DB", o->Db, "the database file")->required();
  cmd->add_option("--index", o->Index, "the index file: key order, and the default layout");
  // No validator is attached here; RunDump checks the value itself.
  cmd->add_option("--order", o->Order, "file (file order) or an index number 0..4 (its key order)")
      ->capture_default_str();
  cmd->add_option("--format", o->Format,
                  "table (aligned columns), text (a block per record), csv, json, jsonl (JSON "
                  "Lines: one object per line), or sql (CREATE TABLE and INSERTs in one "
                  "transaction, for sqlite3 or psql)")
      ->check(CLI::IsMember({"table", "text", "csv", "json", "jsonl", "sql"}))
      ->capture_default_str();
  AddLayoutOption(cmd, &o->Records);
  cmd->add_option("--deleted", o->Deleted,
                  "exclude deleted records (the default), include them, or show only them")
      ->check(CLI::IsMember({"include", "exclude", "only"}))
      ->capture_default_str();
  AddEncodingOptions(cmd, &o->Records);
  cmd->add_option("-o,--output", o->Output,
                  "write to FILE (beside it under a temporary name, then renamed; a failure "
                  "leaves no file) instead of standard output");
  cmd->add_flag(
      "--no-image", o->NoImage,
      "csv, json and jsonl: leave out the image column (the raw record in hex); table and "
      "text show it only when the layout has no fields, sql always");
  cmd->footer(
      "Every record carries its record number (recno) and its deleted flag; the image column "
      "keeps every byte, so `merix import` rebuilds the same file from CSV or JSON.\n"
      "Exit status: 0 done; 1 --order N met a damaged list or nodes that point at no record "
      "(every record the library's walk reaches was written; stderr says what); 2 could not "
      "run.\n\n"
      "Examples:\n"
      "  merix dump people.db --index people.idx --order 0\n"
      "  merix dump people.db --index people.idx --format csv > people.csv\n"
      "  merix dump people.db --layout Name:str:0:24,Age:i16:24 --format json\n"
      "  merix dump people.db --index people.idx --format sql | sqlite3 people.sqlite");
  cmd->callback([o, status] { *status = RunDump(*o); });
}

}  // namespace merix::tool
