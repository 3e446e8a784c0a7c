// merix import: appends records from CSV, JSON or raw images to a new or an
// existing database (and its index file). The whole input is read and
// checked first; only then does BulkAppend write, so bad input writes
// nothing. Both files end byte-identical to one ADDRECORD per record.
#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "append_in_place.h"
#include "bulk.h"
#include "commands.h"
#include "progress.h"
#include "records.h"
#include "records_in.h"

namespace merix::tool {

namespace {

struct ImportOptions {
  std::string Db, Index, File, Format = "csv";
  int32_t Size = 0;
  RecordOptions Records;
  std::string Delimiter = ",", InputEncoding = "utf-8";
  bool NoHeader = false, Quiet = false;
};

// The input's form as ReadInput takes it; false (and *error) for a
// delimiter that is not one byte of its own.
bool InputForm(const ImportOptions &o, InputOptions *in, std::string *error) {
  in->Format = o.Format == "json"    ? InputFormat::Json
               : o.Format == "jsonl" ? InputFormat::JsonLines
               : o.Format == "raw"   ? InputFormat::Raw
                                     : InputFormat::Csv;
  const std::string d = o.Delimiter == "tab" || o.Delimiter == "\\t" ? "\t" : o.Delimiter;
  if (d.size() != 1 || d[0] == '"' || d[0] == '\n' || d[0] == '\r') {
    *error = "--delimiter \"" + o.Delimiter +
             "\": one character (or tab), neither a quote nor a line end";
    return false;
  }
  in->Delimiter = d[0];
  in->Header = !o.NoHeader;
  in->Encoding = o.InputEncoding;
  return true;
}

// The bytes of `path` when it is a regular file (the reading phase's whole),
// else 0.
int64_t InputBytes(const std::string &path) {
  struct stat st;
  if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

// Writing refuses a layout with overlapping fields: the later would
// overwrite the earlier's bytes.
bool FieldsApart(const Layout &layout, std::string *error) {
  const Field *a = nullptr, *b = nullptr;
  if (!layout.Overlapping(&a, &b)) return true;
  *error = fmt::format(
      "fields \"{}\" ({}..{}) and \"{}\" ({}..{}) overlap: an import writes "
      "every field, so the layout for it must keep them apart",
      a->Name, a->Offset, a->Offset + a->Length - 1, b->Name, b->Offset, b->Offset + b->Length - 1);
  return false;
}

// 1 when `path` exists, 0 when there is no such file, -1 when it cannot be
// examined (*error says why).
int Exists(const std::string &path, std::string *error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return 1;
  if (errno == ENOENT) return 0;
  *error = fmt::format("{}: {}", path, std::strerror(errno));
  return -1;
}

int RunImport(const ImportOptions &o) {
  const std::string me = "merix import";
  std::string error;
  if (o.Size != 0 && (o.Size < format::kMinRecordBytes || o.Size > format::kMaxRecordBytes)) {
    return CouldNotRun(me, "record size (--size) {} is outside {} to {}", o.Size,
                       format::kMinRecordBytes, format::kMaxRecordBytes);
  }
  const int dbThere = Exists(o.Db, &error);
  const int idxThere = o.Index.empty() ? 0 : Exists(o.Index, &error);
  if (dbThere < 0 || idxThere < 0) return CouldNotRun(me, "{}", error);
  // The reader holds a shared lock on the files while open: it is closed
  // before BulkAppend takes its own.
  auto reader = std::make_unique<PairReader>();
  int32_t recordBytes = o.Size;
  if (dbThere == 1) {
    if (!OpenPair(me, o.Db, idxThere == 1 ? o.Index : std::string(), reader.get(), &error)) {
      return CouldNotRun(me, "{}", error);
    }
    if (o.Size != 0 && o.Size != reader->RecordBytes()) {
      return CouldNotRun(me, "{}: its records are {} bytes, not {} (--size)", o.Db,
                         reader->RecordBytes(), o.Size);
    }
    recordBytes = reader->RecordBytes();
    // Records appended through an index file that is not this database's
    // would put their nodes into lists that lead elsewhere.
    if (const std::string foreign = ForeignIndexNote(*reader); !foreign.empty())
      return CouldNotRun(me, "{}; nothing was written", foreign);
  } else if (o.Size == 0) {
    return CouldNotRun(
        me, "{} does not exist; --size N (1..65534) gives the record size of the new database",
        o.Db);
  }
  InputOptions form;
  if (!InputForm(o, &form, &error)) return CouldNotRun(me, "{}", error);
  Layout layout;
  TextCodec codec;
  if (!ChooseLayout(o.Records, dbThere == 1 ? reader.get() : nullptr, recordBytes, &layout,
                    &error) ||
      !OpenCodec(o.Records, &codec, &error) || !FieldsApart(layout, &error)) {
    return CouldNotRun(me, "{}", error);
  }
  reader.reset();
  ImportInput in;
  {
    Progress bar("reading " + o.File, o.Quiet);
    const int64_t whole = InputBytes(o.File);
    form.Progress = [&bar, whole](int64_t read) {
      if (whole > 0)
        bar.Update(static_cast<double>(read) / static_cast<double>(whole));
      else
        bar.Tick();
    };
    if (!ReadInput(o.File, form, layout, codec, &in, &error)) {
      return CouldNotRun(me, "{}; nothing was written", error);
    }
  }
  if (!in.Ignored.empty()) {
    std::string names;
    for (const std::string &n : in.Ignored) names += (names.empty() ? "" : ", ") + n;
    fmt::print(stderr,
               "{}: no layout with fields (--layout or --index): the images are taken "
               "as they are, the columns {} left aside\n",
               me, names);
  }
  size_t at = 0;
  const size_t n = static_cast<size_t>(recordBytes);
  const auto next = [&](std::vector<uint8_t> *image) {
    if (at + n > in.Images.size()) return false;
    image->assign(in.Images.begin() + static_cast<std::ptrdiff_t>(at),
                  in.Images.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return true;
  };
  int64_t appended = 0;
  Status s = Status::Ok;
  {
    // Two phases: the records written (as they are handed over), then the
    // index file built and written (the writer's 0.5 to 1).
    Progress slots("writing " + o.Db, o.Quiet);
    std::unique_ptr<Progress> keys;
    const auto counted = [&](std::vector<uint8_t> *image) {
      const bool more = next(image);
      if (!in.Images.empty())
        slots.Update(static_cast<double>(at) / static_cast<double>(in.Images.size()));
      return more;
    };
    // A few records go in place (AppendRecords chooses), the rest in one bulk pass.
    s = AppendRecords(o.Db, recordBytes, o.Index, static_cast<int64_t>(in.Images.size() / n),
                      counted, &appended, &error, [&](double f) {
                        if (keys == nullptr) {
                          slots.Clear();
                          keys = std::make_unique<Progress>("indexing " + o.Index, o.Quiet);
                        }
                        keys->Update((f - 0.5) * 2);
                      });
  }
  if (s != Status::Ok) return CouldNotRun(me, "{}", error.empty() ? StatusText(s) : error);
  fmt::print("{}: appended {} to {}{}\n", me, Counted(appended, "record"), o.Db,
             o.Index.empty() ? "" : " and " + o.Index);
  if (!o.Index.empty() && idxThere == 0) {
    fmt::print(stderr,
               "{}: {} is new and defines no key, so every key in it is empty; "
               "`merix create DB --size N --index IDX --key ...` defines the keys before an "
               "import\n",
               me, o.Index);
  }
  if (in.SkippedDeleted > 0) {
    fmt::print(stderr, "{}: left out {} rows marked deleted\n", me, in.SkippedDeleted);
  }
  return 0;
}

}  // namespace

void AddImport(CLI::App &app, int *status) {
  auto o = std::make_shared<ImportOptions>();
  auto *cmd =
      app.add_subcommand("import", "append records from CSV, JSON, JSON Lines or raw images");
  cmd->add_option("DB", o->Db, "the database file (created when missing)")->required();
  cmd->add_option("FILE", o->File, "the input (- for standard input)")->required();
  cmd->add_option("--size", o->Size,
                  "record size in bytes: needed to create the database, checked otherwise");
  cmd->add_option("--index", o->Index,
                  "the index file: every record gets its nodes; its key segments give the "
                  "default layout");
  AddLayoutOption(cmd, &o->Records);
  cmd->add_option("--format", o->Format,
                  "csv, json or jsonl (JSON Lines) as `merix dump` writes them (header row or "
                  "keys: recno, deleted, the layout's fields, image), or raw (the images one "
                  "after the other)")
      ->check(CLI::IsMember({"csv", "json", "jsonl", "raw"}))
      ->capture_default_str();
  cmd->add_option("--delimiter", o->Delimiter, "csv: the character between fields (tab for a tab)")
      ->capture_default_str();
  cmd->add_flag("--no-header", o->NoHeader,
                "csv: no header row; the columns are the layout's fields, in order");
  cmd->add_option("--input-encoding", o->InputEncoding,
                  "csv: the encoding of the input's own text (any name iconv knows that keeps "
                  "ASCII as it is); JSON is always UTF-8")
      ->capture_default_str();
  AddEncodingOptions(cmd, &o->Records);
  cmd->add_flag("--quiet,-q", o->Quiet, "no progress bar (there is one only on a terminal)");
  cmd->footer(
      "A record's image, when the input carries one, is taken as it is (a field edited in the "
      "dump is written over it); otherwise the record is built from the layout's fields, zeros "
      "elsewhere. recno is ignored (records are appended in input order); rows marked deleted "
      "are left out. The whole input is checked before anything is written: bad input names "
      "the line (or record) and the field, exits 2, and leaves both files as they were.\n\n"
      "Examples:\n"
      "  merix import copy.db --size 64 --index copy.idx people.csv\n"
      "  merix import people.db --index people.idx --format json more.json\n"
      "  merix import people.db --index people.idx --delimiter ';' --input-encoding cp1252 "
      "excel.csv\n"
      "  merix import new.db --size 10 --layout Id:u32:0,Name:str:4:6 rows.csv");
  cmd->callback([o, status] { *status = RunImport(*o); });
}

}  // namespace merix::tool
