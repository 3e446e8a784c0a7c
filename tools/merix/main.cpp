// merix: inspect, verify, dump, export, import, reindex and repair database
// files. Exit status: 0 clean, 1 damage found, 2 could not run.
#include <cstdio>
#include <exception>

#include "commands.h"

int main(int argc, char **argv) {
  CLI::App app{"merix: inspect, verify, dump, export, import, reindex and repair database files"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "every subcommand's options");
  int status = 0;
  merix::tool::AddInfo(app, &status);
  merix::tool::AddCheck(app, &status);
  merix::tool::AddDump(app, &status);
  merix::tool::AddExport(app, &status);
  merix::tool::AddFind(app, &status);
  merix::tool::AddImport(app, &status);
  merix::tool::AddReindex(app, &status);
  merix::tool::AddCreate(app, &status);
  merix::tool::AddPurge(app, &status);
  merix::tool::AddUndelete(app, &status);
  merix::tool::AddRecover(app, &status);
  merix::tool::AddRepair(app, &status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help exits 0; a usage error is "could not run".
    const int r = app.exit(e);
    return r == 0 ? 0 : 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "merix: %s\n", e.what());
    return 2;
  }
  return status;
}
