// merix export: the records as a real SQLite database: the table that
// `dump --format sql` describes, and one SQL index per index definition
// (on the columns of its key segments). Written under a temporary name
// beside OUT and renamed when complete, so a failure leaves no partial OUT.
// Reads both database files read-only.
#include <fmt/core.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "progress.h"
#include "records.h"
#include "records_out.h"

namespace merix::tool {

namespace {

// Copies the records into an SQLite file that is built under a temporary name and renamed to its
// target at the end. RunExport first checks the target, then opens the reader, layout and codec,
// and drives the Exporter in a fixed order: open, create the table, prepare the insert, insert the
// rows, commit, create the indexes, finish. The reader's callback turns each record into cells and
// inserts them, leaving the reason in a shared error string when it has to stop. Until the rename
// succeeds, the Exporter's destructor removes the temporary file, so each early return cleans up
// by itself.
struct ExportOptions {
  std::string Db, Index, Out, Deleted = "exclude";
  bool Force = false;
  RecordOptions Records;
};

// The column of each key segment of index i: the layout field at the
// segment's offset (the one the default layout made of it). Segments
// without one are left out; an index left without columns gets no SQL
// index.
std::vector<std::string> IndexColumns(const PairReader &reader, const Layout &layout, int i) {
  // Segment order is kept, since it decides the column order of the SQL index. Segments at offsets
  // 24, 0 and 24, with fields CITY at 24 and NAME at 0, give CITY, NAME: the repeat is dropped.
  std::vector<std::string> columns;
  for (const Segment &s : reader.Segments(i)) {
    for (const Field &f : layout.Fields()) {
      // Only the offset is compared, not type or length. The first field at that offset wins, as
      // the break below ends the search even when its name is already listed.
      if (f.Offset == s.Offset) {
        if (std::find(columns.begin(), columns.end(), f.Name) == columns.end()) {
          columns.push_back(f.Name);
        }
        break;
      }
    }
  }
  return columns;
}

// Owns the connection, the prepared insert and the temporary file. A non-empty Temp means there is
// still a file to remove.
class Exporter {
 public:
  ~Exporter() {
    // The statement goes first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    if (Stmt != nullptr) sqlite3_finalize(Stmt);
    if (Db != nullptr) sqlite3_close(Db);
    if (!Temp.empty()) std::remove(Temp.c_str());
  }

  bool Open(const std::string &out, std::string *error) {
    // Putting the temporary file beside the target keeps both in one directory, so the final
    // rename need not cross file systems. mkstemp replaces the six X characters in place, which
    // leaves the real name in pattern.
    std::string pattern = out + ".tmp-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
      *error = fmt::format("{}: cannot create a file beside it ({})", out, std::strerror(errno));
      return false;
    }
    // mkstemp makes the file private; give it the mode a new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    // Recorded before SQLite opens the file, so the destructor removes it even if that open fails.
    Temp = pattern;
    if (sqlite3_open(Temp.c_str(), &Db) != SQLITE_OK) return Fail(error);
    return Exec("PRAGMA journal_mode=OFF", error) && Exec("PRAGMA synchronous=OFF", error) &&
           Exec("BEGIN", error);
  }

  bool Exec(const std::string &sql, std::string *error) {
    return sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK || Fail(error);
  }

  // The table must already exist, because SQLite resolves its name while preparing. Three columns
  // give VALUES (?,?,?). The columns are kept so that Insert can choose each bind call by type.
  bool Prepare(const std::vector<Column> &columns, std::string *error) {
    Columns = columns;
    std::string sql = "INSERT INTO \"records\" VALUES (";
    for (size_t i = 0; i < columns.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    return sqlite3_prepare_v2(Db, sql.c_str(), -1, &Stmt, nullptr) == SQLITE_OK || Fail(error);
  }

  bool Insert(const std::vector<Cell> &cells, std::string *error) {
    for (size_t i = 0; i < cells.size(); ++i) {
      // SQLite numbers parameters from 1, so cell 0 binds to parameter 1. Cells must come in the
      // order of the prepared columns.
      const int at = static_cast<int>(i) + 1;
      const Cell &c = cells[i];
      int rc = SQLITE_OK;
      // Null is tested before the column type, so a null cell of any type is stored as NULL. Text
      // is bound as transient, which makes SQLite copy it, so the caller may reuse the row.
      if (c.Null)
        rc = sqlite3_bind_null(Stmt, at);
      else if (Columns[i].Type == ColumnType::Integer || Columns[i].Type == ColumnType::Boolean)
        rc = sqlite3_bind_int64(Stmt, at, c.Integer);
      else if (Columns[i].Type == ColumnType::Real)
        rc = sqlite3_bind_double(Stmt, at, c.Real);
      else
        rc = sqlite3_bind_text(Stmt, at, c.Text.data(), static_cast<int>(c.Text.size()),
                               SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) return Fail(error);
    }
    if (sqlite3_step(Stmt) != SQLITE_DONE) return Fail(error);
    // The statement has to be reset before the next row can bind to it again.
    return sqlite3_reset(Stmt) == SQLITE_OK || Fail(error);
  }

  // Closes the database and renames it to `out`.
  bool Finish(const std::string &out, std::string *error) {
    // Finalized before closing and then nulled, so the destructor does not finalize it a second
    // time.
    sqlite3_finalize(Stmt);
    Stmt = nullptr;
    if (sqlite3_close(Db) != SQLITE_OK) return Fail(error);
    Db = nullptr;
    // Rename replaces an existing target in one step. If it fails, Temp stays set and the
    // destructor deletes the file.
    if (std::rename(Temp.c_str(), out.c_str()) != 0) {
      *error = fmt::format("{}: cannot rename {} to it ({})", out, Temp, std::strerror(errno));
      return false;
    }
    // The file now bears its final name; an empty Temp keeps the destructor from trying to remove
    // it.
    Temp.clear();
    return true;
  }

 private:
  // Returns false in every case, so callers can write a check as "ok || Fail(error)".
  bool Fail(std::string *error) {
    *error = fmt::format("{}: {}", Temp, Db != nullptr ? sqlite3_errmsg(Db) : "cannot open");
    return false;
  }

  sqlite3 *Db = nullptr;
  sqlite3_stmt *Stmt = nullptr;
  std::string Temp;
  std::vector<Column> Columns;
};

int RunExport(const ExportOptions &o) {
  const std::string me = "merix export";
  std::string error;
  struct stat st;
  // When stat fails, the target is taken as absent and these checks are skipped.
  if (::stat(o.Out.c_str(), &st) == 0) {
    // --force replaces a file, never a device, pipe or directory: the
    // export is renamed over its target.
    if (!S_ISREG(st.st_mode)) {
      return CouldNotRun(me, "{} exists and is not a regular file; choose another name", o.Out);
    }
    // Never over one of the files it reads, by whatever name.
    for (const std::string *in : {&o.Db, &o.Index}) {
      struct stat is;
      // Device and inode together identify a file, so a hard link, symbolic link or other path to
      // an input is caught too. This comes before the force test, so --force cannot override it.
      if (!in->empty() && ::stat(in->c_str(), &is) == 0 && is.st_dev == st.st_dev &&
          is.st_ino == st.st_ino)
        return CouldNotRun(me, "{} is the file {} (the export's input); choose another name", o.Out,
                           *in);
    }
    if (!o.Force) {
      return CouldNotRun(me, "{} exists; remove it or pass --force to replace it", o.Out);
    }
  }
  PairReader reader;
  if (!OpenPair(me, o.Db, o.Index, &reader, &error)) return CouldNotRun(me, "{}", error);
  Layout layout;
  TextCodec codec;
  if (!ChooseLayout(o.Records, &reader, reader.RecordBytes(), &layout, &error) ||
      !OpenCodec(o.Records, &codec, &error)) {
    return CouldNotRun(me, "{}", error);
  }
  const std::string foreign = ForeignIndexNote(reader);
  if (!foreign.empty()) fmt::print(stderr, "{}: {}\n", me, foreign);
  const RecordCells cells(layout, codec, true, reader.WholeSlots());
  Exporter out;
  if (!out.Open(o.Out, &error) || !out.Exec(SqlCreateTable(cells.Columns()), &error) ||
      !out.Prepare(cells.Columns(), &error)) {
    return CouldNotRun(me, "{}", error);
  }
  std::vector<Cell> row;
  bool failed = false;
  Progress bar("exporting " + o.Db);
  // At least 1, so an empty database does not lead to a division by zero.
  const double slots = reader.WholeSlots() > 0 ? reader.WholeSlots() : 1;
  const Status s = reader.ForEachRecord([&](const RecordView &r) {
    // The mask is zero once in 4096 record numbers, such as 4096 and 8192, which keeps progress
    // updates rare.
    if ((r.Number & 4095) == 0) bar.Update(r.Number / slots);
    if ((o.Deleted == "exclude" && r.Deleted) || (o.Deleted == "only" && !r.Deleted)) return true;
    if (!cells.Make(r.Number, r.Deleted, r.Image, &row, &error)) {
      error = o.Db + ": " + error;
      failed = true;
      return false;
    }
    if (!out.Insert(row, &error)) {
      failed = true;
      return false;
    }
    return true;
  });
  // A failure inside the callback keeps its own message; the reader's status is used only when the
  // callback did not fail.
  if (!failed && s != Status::Ok) {
    error = fmt::format("{}: {} while reading; `merix check` tells more", o.Db, StatusText(s));
    failed = true;
  }
  // The rows are committed before the indexes are created, so each index is built over the full
  // table instead of being updated on every insert.
  if (!failed && !out.Exec("COMMIT", &error)) failed = true;
  for (int i = 0; i < format::kIndexCount && !failed && reader.HasIndex(); ++i) {
    const std::vector<std::string> columns = IndexColumns(reader, layout, i);
    if (columns.empty()) continue;
    std::string sql = fmt::format("CREATE INDEX \"index_{}\" ON \"records\" (", i);
    // Two columns give a list such as "CITY, NAME", with each name passed through SqlName; the
    // closing parenthesis is added on execution.
    for (size_t c = 0; c < columns.size(); ++c) sql += (c ? ", " : "") + SqlName(columns[c]);
    if (!out.Exec(sql + ")", &error)) failed = true;
  }
  // Finish runs only if nothing failed before it, so an incomplete database does not get the
  // target's name.
  if (failed || !out.Finish(o.Out, &error)) {
    return CouldNotRun(me, "{}; {} was not written", error, o.Out);
  }
  return 0;
}

}  // namespace

void AddExport(CLI::App &app, int *status) {
  auto o = std::make_shared<ExportOptions>();
  auto *cmd = app.add_subcommand("export", "write the records to a new SQLite database");
  cmd->add_option("DB", o->Db, "the database file")->required();
  cmd->add_option("--sqlite", o->Out, "the SQLite database to write")->required();
  cmd->add_option("--index", o->Index,
                  "the index file: its key segments give the default layout and the SQL indexes");
  AddLayoutOption(cmd, &o->Records);
  cmd->add_option("--deleted", o->Deleted,
                  "exclude deleted records (the default), include them, or only them")
      ->check(CLI::IsMember({"include", "exclude", "only"}))
      ->capture_default_str();
  AddEncodingOptions(cmd, &o->Records);
  cmd->add_flag("--force", o->Force, "replace the SQLite database when it exists");
  cmd->footer(
      "The table \"records\" has the columns recno (primary key), deleted (0 or 1), one per "
      "layout field, and image (the raw record in hex); each index definition of the index "
      "file becomes an SQL index index_N on the columns of its key segments. The file appears "
      "only when complete.\n\n"
      "Examples:\n"
      "  merix export people.db --index people.idx --sqlite people.sqlite\n"
      "  sqlite3 people.sqlite 'SELECT Name, Age FROM records WHERE NOT deleted ORDER BY Name'");
  cmd->callback([o, status] { *status = RunExport(*o); });
}

}  // namespace merix::tool
