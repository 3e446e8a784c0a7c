// merix reindex: the index file rebuilt from every record with its stored
// definitions, as if it had been attached since the database was created.
#include <fmt/core.h>

#include "bulk.h"
#include "commands.h"
#include "progress.h"

namespace merix::tool {

namespace {

struct ReindexOptions {
  std::string Db, Index;
};

int RunReindex(const ReindexOptions &o) {
  std::string error;
  // Declared outside the block so that it outlives the progress bar, which is destroyed before the
  // error or the success message is printed.
  Status s;
  {
    Progress bar("rebuilding " + o.Index);
    // The lambda holds `bar` by reference, which is valid because the bar lives until after
    // Reindex returns.
    s = Reindex(o.Db, o.Index, &error, [&](double f) { bar.Update(f); });
  }
  if (s != Status::Ok) return CouldNotRun("merix reindex", "{}", error);
  fmt::print("rebuilt {} from the records of {}\n", o.Index, o.Db);
  return 0;
}

}  // namespace

void AddReindex(CLI::App &app, int *status) {
  // Held by shared_ptr because CLI11 calls the callback while parsing, when this function's locals
  // are gone.
  auto o = std::make_shared<ReindexOptions>();
  auto *cmd = app.add_subcommand(
      "reindex", "rebuild the index file from the records, as if attached from the start");
  cmd->add_option("DB", o->Db, "the database file")->required();
  // Required here, unlike in `merix recover`, since the index is the very file being rebuilt.
  cmd->add_option("--index", o->Index, "the index file to rebuild (its key definitions stay)")
      ->required();
  cmd->footer(
      "Every counted record gets its five nodes in file order (records added before the\n"
      "index file existed too); deleted records' nodes carry the deleted mark. The new\n"
      "file is written beside the old one and renamed over it; an intact index file\n"
      "comes out byte for byte the same.\n"
      "Example:\n"
      "  merix reindex people.db --index people.idx");
  cmd->callback([o, status] { *status = RunReindex(*o); });
}

}  // namespace merix::tool
