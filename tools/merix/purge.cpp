// merix purge: the deleted records removed, through the library's own
// purge (PURGEDATABASES): the database file rewritten with the live
// records, the index file rebuilt, both replaced as a pair.
#include <fmt/core.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "commands.h"
#include "merix.h"
#include "platform/platform.h"
#include "purge_journal.h"
#include "purge_watch.h"
#include "reader.h"

namespace merix::tool {

namespace {

struct PurgeOptions {
  std::string Db, Index;
  bool Quiet = false;
};

// The library keeps names of at most 79 characters: a longer path is
// reached from the database's own directory (the index file's name then
// relative to it). False when even that is too long.
bool ShortNames(std::string *db, std::string *idx, std::string *error) {
  namespace fs = std::filesystem;
  // Both names must fit for them to stay as they are; an empty index name passes.
  if (db->size() <= format::kMaxNameChars && idx->size() <= format::kMaxNameChars) return true;
  const fs::path dir = fs::path(*db).parent_path();
  // Made absolute before the directory changes, since a relative index path would afterwards be
  // resolved from the wrong place.
  const fs::path index = idx->empty() ? fs::path() : fs::absolute(*idx);
  std::error_code ec;
  // This moves the whole process: from here on relative paths start at the database's directory.
  // With a bare file name there is no directory to enter, and ec stays clear.
  if (!dir.empty()) fs::current_path(dir, ec);
  if (ec) {
    *error = dir.string() + ": " + ec.message();
    return false;
  }
  *db = fs::path(*db).filename().string();
  // An index file in a sibling directory comes out as, say, ../idx/people.idx, so it can still be
  // too long and both names are measured again.
  if (!index.empty()) *idx = index.lexically_relative(fs::current_path(ec)).string();
  if (db->size() > format::kMaxNameChars || idx->size() > format::kMaxNameChars) {
    *error = (db->size() > format::kMaxNameChars ? *db : *idx) +
             ": the library takes names of at most 79 characters, even from the database's "
             "directory";
    return false;
  }
  return true;
}

int RunPurge(const PurgeOptions &o) {
  const std::string me = "merix purge";
  std::string error;
  int32_t size = 0, records = 0, deletions = 0;
  {
    // Only to learn the record size and counts; let go before the purge,
    // which waits for every reader.
    PairReader r;
    if (r.Open(o.Db, o.Index, &error) != Status::Ok) return CouldNotRun(me, "{}", error);
    size = r.RecordBytes();
    records = r.NumberOfRecs();
    deletions = r.NumberOfDeletedRecs();
  }
  // Leaves before the library is set up, so a database without deletions is not rewritten.
  if (deletions == 0) {
    fmt::print("{}: nothing to purge (the header counts no deletion)\n", o.Db);
    return 0;
  }
  // Copies, because ShortNames may rewrite them while the messages keep the path the user gave.
  std::string db = o.Db, idx = o.Index;
  if (!ShortNames(&db, &idx, &error)) return CouldNotRun(me, "{}", error);
  if (SETUPDATABASE(db.c_str(), size, idx.empty() ? nullptr : idx.c_str()) != 1) {
    return CouldNotRun(me, "{}: could not be set up", o.Db);
  }
  // The live count lets the watcher work out how long the new files will be: 1000 records with 200
  // deletions make 800.
  const int result = WatchPurge(db, idx, records - deletions, size, o.Quiet, PURGEDATABASES);
  if (result != 1) {
    // Taken before the probes below, whose own system calls could fail too. The causes are tried
    // from the most specific down to the general message at the end.
    const int e = platform::LastFailure();
    if (e == ENOSPC)
      return CouldNotRun(me, "{}: the purge failed and changed nothing: the disk is full", o.Db);
    if (e == EPERM)
      return CouldNotRun(me,
                         "{}: the purge changed nothing: the files' owner and group cannot be "
                         "given to new files by this user (run it as their owner or as root)",
                         o.Db);
    // Probes the files only now, after the failure, to name the one that refuses writing.
    const std::string why = WhyNotWritable(db, idx);
    if (!why.empty()) return CouldNotRun(me, "{}; the purge changed nothing", why);
    if (platform::RefusesWriting(e))
      return CouldNotRun(me, "{}: the purge failed and changed nothing: {} (no file was replaced)",
                         o.Db, platform::ErrorText(e));
    const purge::Found f = purge::Look(o.Db);
    if (f.What == purge::Found::NotAJournal)
      return CouldNotRun(me, "{}: the purge changed nothing: {} is {}, not a journal (remove it)",
                         o.Db, f.Path, f.Text);
    return CouldNotRun(me,
                       "{}: the purge failed and changed nothing (the files may be damaged or not "
                       "writable; `merix check` tells)",
                       o.Db);
  }
  // Opened by the names ShortNames left, which fit the directory the process may now be in.
  // Failing to reopen only drops the counts from the message; the purge itself succeeded, so the
  // exit status is still 0.
  PairReader after;
  if (after.Open(db, idx, &error) == Status::Ok)
    fmt::print("{}: purged, {} records before, {} now\n", o.Db, records, after.NumberOfRecs());
  else
    fmt::print("{}: purged\n", o.Db);
  return 0;
}

}  // namespace

void AddPurge(CLI::App &app, int *status) {
  // The callback runs during parsing, after this function has returned; the shared pointer it
  // holds keeps alive the options that the parser writes into.
  auto o = std::make_shared<PurgeOptions>();
  auto *cmd = app.add_subcommand("purge", "remove the deleted records (the library's purge)");
  cmd->add_option("DB", o->Db, "the database file")->required();
  cmd->add_option("--index", o->Index, "its index file, rebuilt from the records kept");
  cmd->add_flag("--quiet,-q", o->Quiet, "no progress bar (there is one only on a terminal)");
  cmd->footer(
      "Give --index whenever the database has an index file: purged without it, the\n"
      "index file would still point at the old slots. Both files are written beside\n"
      "the old ones and replaced as a pair; a purge that is interrupted is completed\n"
      "by `merix recover` or the next open.\n"
      "Example:\n"
      "  merix purge people.db --index people.idx");
  cmd->callback([o, status] { *status = RunPurge(*o); });
}

}  // namespace merix::tool
