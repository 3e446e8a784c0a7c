// merix undelete: a deleted record live again. Its image stays in its slot
// until a purge; the live mark goes back on the slot and on its nodes.
#include <fmt/core.h>

#include "bulk.h"
#include "commands.h"

namespace merix::tool {

namespace {

struct UndeleteOptions {
  std::string Db, Index;
  int32_t Number = 0;
};

int RunUndelete(const UndeleteOptions &o) {
  std::string error;
  if (Undelete(o.Db, o.Index, o.Number, &error) != Status::Ok) {
    return CouldNotRun("merix undelete", "{}", error);
  }
  fmt::print("record {} of {} is live again\n", o.Number, o.Db);
  return 0;
}

}  // namespace

void AddUndelete(CLI::App &app, int *status) {
  auto o = std::make_shared<UndeleteOptions>();
  auto *cmd = app.add_subcommand("undelete", "make a deleted record live again (before a purge)");
  cmd->add_option("DB", o->Db, "the database file")->required();
  cmd->add_option("RECNO", o->Number, "the record number (1 is the first slot)")->required();
  cmd->add_option("--index", o->Index, "its index file: the record's nodes are made live too");
  cmd->footer(
      "The deletion count in the header stays as the library keeps it (it counts\n"
      "deletions made). Give the index file, or its nodes stay marked deleted.\n"
      "Example:\n"
      "  merix undelete people.db 42 --index people.idx");
  cmd->callback([o, status] { *status = RunUndelete(*o); });
}

}  // namespace merix::tool
