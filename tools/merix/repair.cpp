// merix repair --count: the header's record count set to the whole slots
// the file holds.
#include <fmt/core.h>

#include "bulk.h"
#include "commands.h"
#include "reader.h"

namespace merix::tool {

namespace {

struct RepairOptions {
  std::string Db;
  bool Count = false;
};

int RunRepair(const RepairOptions &o) {
  // Without the flag the run ends here, before the database is opened.
  if (!o.Count) return CouldNotRun("merix repair", "say what to repair: --count");
  std::string error;
  int32_t before = 0, after = 0;
  {
    // The block destroys the reader before RepairCount gets the same path; only the two numbers
    // outlive it.
    PairReader r;
    if (r.Open(o.Db, "", &error) != Status::Ok) return CouldNotRun("merix repair", "{}", error);
    before = r.NumberOfRecs();
    after = r.WholeSlots();
  }
  // Called even when the two numbers match; the message below reports what the reader saw, not a
  // figure from RepairCount. With 10 in the header and 12 whole slots it prints 10 -> 12.
  if (RepairCount(o.Db, &error) != Status::Ok) return CouldNotRun("merix repair", "{}", error);
  if (before == after)
    fmt::print("{}: the count ({}) agrees with the file already\n", o.Db, before);
  else
    fmt::print("{}: record count {} -> {} (the whole slots the file holds)\n", o.Db, before, after);
  return 0;
}

}  // namespace

void AddRepair(CLI::App &app, int *status) {
  // CLI11 writes into these fields during parsing, after this function has returned, so the
  // callback's copy of the pointer keeps them alive.
  auto o = std::make_shared<RepairOptions>();
  auto *cmd = app.add_subcommand("repair", "write back what can be derived: --count");
  cmd->add_option("DB", o->Db, "the database file")->required();
  cmd->add_flag("--count", o->Count,
                "set the header's record count to the number of whole slots in the file");
  cmd->footer(
      "Slots beyond the old count become records (`merix reindex` gives them nodes);\n"
      "a count beyond the file's slots comes down to what the file holds.\n"
      "Example:\n"
      "  merix repair --count people.db");
  // status is held as a plain pointer and must outlive the parse.
  cmd->callback([o, status] { *status = RunRepair(*o); });
}

}  // namespace merix::tool
