// merix recover: completes (or undoes) a purge that was interrupted, as the
// library's next open of the database would.
#include <fmt/core.h>

#include "append_in_place.h"
#include "bulk.h"
#include "commands.h"

namespace merix::tool {

namespace {

int RunRecover(const std::string &db) {
  std::string error;
  bool recovered = false;
  if (Recover(db, &error, &recovered) != Status::Ok) {
    return CouldNotRun("merix recover", "{}", error);
  }
  bool appendUndone = false;
  if (RecoverAppend(db, &error, &appendUndone) != Status::Ok) {
    return CouldNotRun("merix recover", "{}", error);
  }
  if (recovered)
    fmt::print("{}: the interrupted purge was completed (or, if it had not committed, undone)\n", db);
  if (appendUndone)
    fmt::print("{}: the interrupted in-place import was undone (the pair is as it was before it)\n",
               db);
  if (!recovered && !appendUndone) fmt::print("{}: no interrupted purge to recover\n", db);
  return 0;
}

}  // namespace

void AddRecover(CLI::App &app, int *status) {
  auto db = std::make_shared<std::string>();
  auto *cmd = app.add_subcommand("recover", "complete an interrupted purge (its journal DB-purge lies beside DB)");
  cmd->add_option("DB", *db, "the database file")->required();
  cmd->footer(
      "A purge that had committed is finished (the new pair renamed into place);\n"
      "one that had not is undone (its temporary files removed). Either way the\n"
      "journal goes. The reading commands only report a journal; this completes it.\n"
      "An in-place import that was killed (its journal DB-append) is undone.\n"
      "Example:\n"
      "  merix recover people.db");
  cmd->callback([db, status] { *status = RunRecover(*db); });
}

}  // namespace merix::tool
