// merix recover: completes (or undoes) a command that was interrupted, as
// the library's next open of the database would, and removes the temporary
// files that an interrupted command left beside the pair.
#include <fmt/core.h>

#include <filesystem>
#include <system_error>

#include "append_in_place.h"
#include "bulk.h"
#include "commands.h"
#include "purge_journal.h"

namespace merix::tool {

// Only looks and reports: nothing is removed or repaired here, and an empty result means there is
// nothing to tell. `idx` may be empty when no index file is in use.
std::vector<std::string> LeftoverNotes(const std::string &db, const std::string &idx) {
  std::vector<std::string> notes;
  const purge::Found f = purge::Look(db);
  // Other outcomes of Look add no note here.
  if (f.What == purge::Found::NotAJournal)
    notes.push_back(Escaped(f.Path) + " is " + f.Text +
                    ", not a journal: no command can replace the files while it is there "
                    "(remove it)");
  // With an error_code, exists() returns false on a failure instead of throwing, so a path that
  // cannot be examined gives no note.
  std::error_code ec;
  if (std::filesystem::exists(AppendJournalPath(db), ec))
    notes.push_back(Escaped(AppendJournalPath(db)) +
                    ": the journal of an interrupted in-place import; `merix recover " +
                    Escaped(db) + "` undoes it (the next import does too)");
  for (const std::string *name : {&db, &idx}) {
    if (name->empty()) continue;
    // The suggested command names --index only when an index was given: for people.db and
    // people.idx it reads `merix recover people.db --index people.idx`.
    for (const std::string &t : purge::Leftovers(*name))
      notes.push_back(Escaped(t) + ": a temporary file of an interrupted command; `merix recover " +
                      Escaped(db) + (idx.empty() ? "" : " --index " + Escaped(idx)) +
                      "` removes it (or puts it in place, as its journal says)");
  }
  return notes;
}

namespace {

struct RecoverOptions {
  std::string Db, Index;
};

// Two recoveries run in turn, first the journal of a replacement with its temporary files, then
// that of an in-place import. A failure in the second still leaves the messages of the first
// printed, as that work is already done.
int RunRecover(const RecoverOptions &o) {
  std::string error;
  Recovery done;
  if (Recover(o.Db, o.Index, &done, &error) != Status::Ok)
    return CouldNotRun("merix recover", "{}", error);
  // The escaped forms are for messages only; the calls that touch files take the names as given.
  const std::string db = Escaped(o.Db), journal = Escaped(purge::JournalPath(o.Db));
  switch (done.Journal) {
    case Recovery::Completed:
      fmt::print(
          "{}: completed the interrupted command that {} recorded: it had committed, and "
          "its result is now in place\n",
          db, journal);
      break;
    case Recovery::Undone:
      fmt::print(
          "{}: undid the interrupted command that {} recorded: it had not committed, so "
          "the files stay as they were and its temporary files were removed\n",
          db, journal);
      break;
    case Recovery::Discarded:
      fmt::print(
          "{}: removed {}: it was incomplete or belonged to another database; nothing "
          "else was changed\n",
          db, journal);
      break;
    // Silent at this point, because temporary files or an in-place import may still turn up below.
    case Recovery::Nothing: break;
  }
  for (const std::string &t : done.Removed)
    fmt::print("{}: removed {}, a temporary file an interrupted command left\n", db, Escaped(t));
  // RecoverAppend can succeed with nothing to undo, so the flag, not the status, decides whether a
  // message is due.
  bool appendUndone = false;
  if (RecoverAppend(o.Db, &error, &appendUndone) != Status::Ok)
    return CouldNotRun("merix recover", "{}", error);
  if (appendUndone)
    fmt::print(
        "{}: the interrupted in-place import was undone ({}-append): the pair is as it "
        "was before it\n",
        db, db);
  // Said only when all three checks came up empty, so a run that succeeds prints at least one
  // line.
  if (done.Journal == Recovery::Nothing && done.Removed.empty() && !appendUndone)
    fmt::print("{}: no interrupted command to recover\n", db);
  return 0;
}

}  // namespace

void AddRecover(CLI::App &app, int *status) {
  // The options are shared because the callback runs during parsing, after this function has
  // returned; the lambda's copy of the pointer keeps them alive. `status` is a plain pointer, so
  // its target must outlive the parse.
  auto o = std::make_shared<RecoverOptions>();
  auto *cmd = app.add_subcommand(
      "recover", "complete or undo an interrupted command (its journal DB-purge lies beside DB)");
  cmd->add_option("DB", o->Db, "the database file")->required();
  // Optional: without it Index stays empty, and that is what Recover receives.
  cmd->add_option("--index", o->Index,
                  "its index file: leftover temporary files beside it are removed too");
  cmd->footer(
      "A replacement (purge, import, reindex) that had committed is finished (the new\n"
      "files renamed into place); one that had not is undone (its temporary files\n"
      "removed); an in-place repair (undelete) has its writes made. Either way the\n"
      "journal goes, and the output says which was done. Temporary files of the form\n"
      "NAME.COMMAND-PID-HEX beside the files that no journal accounts for are removed.\n"
      "The reading commands only report these; this acts on them.\n"
      "An in-place import that was killed (its journal DB-append) is undone.\n"
      "Example:\n"
      "  merix recover people.db --index people.idx");
  cmd->callback([o, status] { *status = RunRecover(*o); });
}

}  // namespace merix::tool
