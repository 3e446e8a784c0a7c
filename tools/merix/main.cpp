// merix: inspect, verify, dump, export, import, reindex and repair database
// files. Exit status: 0 clean, 1 damage found, 2 could not run.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "commands.h"

namespace {

// A usage error as every other failure: one line naming the command and the
// problem, then where the help is.
std::string UsageLine(const CLI::App *app, const CLI::Error &e) {
  std::string me = "merix";
  for (const CLI::App *sub : app->get_subcommands()) me += " " + sub->get_name();
  return me + ": " + e.what() + " (see `" + me + " --help`)\n";
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"merix: inspect, verify, dump, export, import, reindex and repair database files"};
  app.require_subcommand(1);
  app.failure_message(UsageLine);
  int status = 0;
  {
    using namespace merix::tool;
    // In the order --help lists them.
    for (auto *add : {AddInfo, AddCheck, AddDump, AddExport, AddFind, AddImport, AddReindex,
                      AddCreate, AddPurge, AddUndelete, AddRecover, AddRepair})
      add(app, &status);
  }
  // Set after the subcommands, so that only merix itself has it.
  app.set_help_all_flag("--help-all", "every command's options, one after the other");
  app.footer(
      "Every command reads DB (and its index file with --index IDX); `merix COMMAND --help`\n"
      "explains its options. Exit status: 0 done (check: clean), 1 check found damage\n"
      "(find: nothing found; dump --order N: a damaged list, dumped as far as the library's\n"
      "walk goes), 2 could not run. The manual is docs/CLI.md.\n"
      "Examples:\n"
      "  merix info people.db --index people.idx\n"
      "  merix check people.db --index people.idx\n"
      "  merix dump people.db --index people.idx --order 0 --format csv > people.csv");
  // A first word that is no command would otherwise be reported as a
  // missing subcommand.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    std::string names;
    for (const CLI::App *sub : app.get_subcommands({})) {
      known = known || sub->get_name() == argv[1];
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    if (!known) {
      std::fprintf(stderr, "merix: no command \"%s\"; the commands are %s (see `merix --help`)\n",
                   argv[1], names.c_str());
      return 2;
    }
  }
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
