// merix purge: the deleted records removed, through the library's own
// purge (PURGEDATABASES): the database file rewritten with the live
// records, the index file rebuilt, both replaced as a pair.
#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "commands.h"
#include "merix.h"
#include "platform/platform.h"
#include "progress.h"
#include "purge_journal.h"
#include "reader.h"

namespace merix::tool {

namespace {

struct PurgeOptions {
  std::string Db, Index;
};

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
  if (o.Db.size() > format::kMaxNameChars || o.Index.size() > format::kMaxNameChars) {
    return CouldNotRun(me, "{}: the library takes file names of at most {} characters",
                       o.Db.size() > format::kMaxNameChars ? o.Db : o.Index, format::kMaxNameChars);
  }
  if (deletions == 0) {
    fmt::print("{}: nothing to purge (the header counts no deletion)\n", o.Db);
    return 0;
  }
  if (SETUPDATABASE(o.Db.c_str(), size, o.Index.empty() ? nullptr : o.Index.c_str()) != 1) {
    return CouldNotRun(me, "{}: could not be set up", o.Db);
  }
  std::atomic<bool> done{false};
  int result = 0;
  {
    Progress bar("purging " + o.Db);
    std::thread spinner;
    if (bar.Shown())
      spinner = std::thread([&] {
        while (!done.load()) {
          bar.Tick();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    result = PURGEDATABASES();
    done = true;
    if (spinner.joinable()) spinner.join();
  }
  if (result != 1) {
    const int e = platform::LastFailure();
    if (e == ENOSPC)
      return CouldNotRun(me, "{}: the purge failed and changed nothing: the disk is full", o.Db);
    if (e == EPERM)
      return CouldNotRun(me,
                         "{}: the purge changed nothing: the files' owner and group cannot be "
                         "given to new files by this user (run it as their owner or as root)",
                         o.Db);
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
  PairReader after;
  if (after.Open(o.Db, o.Index, &error) == Status::Ok)
    fmt::print("{}: purged, {} records before, {} now\n", o.Db, records, after.NumberOfRecs());
  else
    fmt::print("{}: purged\n", o.Db);
  return 0;
}

}  // namespace

void AddPurge(CLI::App &app, int *status) {
  auto o = std::make_shared<PurgeOptions>();
  auto *cmd = app.add_subcommand("purge", "remove the deleted records (the library's purge)");
  cmd->add_option("DB", o->Db, "the database file")->required();
  cmd->add_option("--index", o->Index, "its index file, rebuilt from the records kept");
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
