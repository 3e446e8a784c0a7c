// merix: inspect, verify, dump, export, import, reindex and repair database
// files. Exit status: 0 clean, 1 damage found, 2 could not run.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands.h"
#include "index_beside.h"

namespace {

// A usage error as every other failure: one line naming the command and the
// problem, then where the help is.
std::string UsageLine(const CLI::App *app, const CLI::Error &e) {
  std::string me = "merix";
  for (const CLI::App *sub : app->get_subcommands()) me += " " + sub->get_name();
  return me + ": " + e.what() + " (see `" + me + " --help`)\n";
}

// Every command that takes DB and --index (but create, which makes the
// index file) looks for the index file beside DB when none is named, and
// says in one line which it took; --no-index reads DB alone. Where a
// command needs an index file, finding none is the usage error it was.
void FindIndexBesideWhenNoneNamed(CLI::App *cmd) {
  for (CLI::App *sub : cmd->get_subcommands({})) FindIndexBesideWhenNoneNamed(sub);
  CLI::Option *idx = cmd->get_option_no_throw("--index");
  CLI::Option *db = cmd->get_option_no_throw("DB");
  if (idx == nullptr || db == nullptr || cmd->get_name() == "create") return;
  const bool required = idx->get_required();
  idx->required(false);
  CLI::Option *none = cmd->add_flag("--no-index")
                          ->description("use no index file (none is looked for beside DB)")
                          ->excludes(idx);
  cmd->parse_complete_callback([cmd, idx, db, none, required] {
    if (idx->count() > 0 || none->count() > 0 || db->count() == 0) return;
    const std::string path = db->results()[0];
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(path, ec);
    const std::string found = regular ? merix::FindIndexBeside(path) : std::string();
    if (found.empty()) {
      if (!required) return;
      // A DB that is not there is the first thing to say.
      std::string why = "no index file lies beside " + path;
      if (!regular) {
        std::error_code e2;
        why = path + (!std::filesystem::exists(path, e2)       ? ": no such file"
                      : std::filesystem::is_directory(path, e2) ? " is a directory"
                                                                : " is not a regular file") +
              ", so no index file lies beside it";
      }
      throw CLI::RequiredError("--index IDX (" + why + ")");
    }
    idx->add_result(found);
    idx->run_callback();
    std::string me = cmd->get_name();
    for (const CLI::App *up = cmd->get_parent(); up != nullptr && up->get_parent() != nullptr;
         up = up->get_parent())
      me = up->get_name() + " " + me;
    std::fprintf(stderr,
                 "merix %s: using the index file %s found beside %s (--index names another, "
                 "--no-index none)\n",
                 me.c_str(), merix::tool::Escaped(found).c_str(),
                 merix::tool::Escaped(path).c_str());
  });
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"merix: inspect, verify, dump, export, import, reindex and repair database files"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("merix ") + MERIX_VERSION);
  app.failure_message(UsageLine);
  int status = 0;
  {
    using namespace merix::tool;
    // In the order --help lists them.
    for (auto *add : {AddInfo, AddCheck, AddDump, AddExport, AddFind, AddImport, AddReindex,
                      AddCreate, AddPurge, AddUndelete, AddRecover, AddRepair, AddLayout})
      add(app, &status);
  }
  FindIndexBesideWhenNoneNamed(&app);
  // Set after the subcommands, so that only merix itself has it.
  app.set_help_all_flag("--help-all", "every command's options, one after the other");
  app.footer(
      "Every command reads DB and its index file (--index IDX, else the one beside DB;\n"
      "--no-index for none); `merix COMMAND --help` explains its options.\n"
      "Exit status: 0 done (check: clean), 1 check found damage (find: nothing found;\n"
      "dump --order N: a damaged list, dumped as far as the library's walk goes),\n"
      "2 could not run. The manual: man merix and man merix-COMMAND once installed\n"
      "(docs/CLI.md in the sources).\n"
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
