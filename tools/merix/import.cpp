// merix import
#include <cstdio>

#include "commands.h"

namespace merix::tool {

void AddImport(CLI::App &app, int *status) {
  auto *cmd = app.add_subcommand("import", "(not built yet)");
  cmd->callback([status] {
    std::fprintf(stderr, "merix import: not built yet\n");
    *status = 2;
  });
}

}  // namespace merix::tool
