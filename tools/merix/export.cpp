// merix export
#include <cstdio>

#include "commands.h"

namespace merix::tool {

void AddExport(CLI::App &app, int *status) {
  auto *cmd = app.add_subcommand("export", "(not built yet)");
  cmd->callback([status] {
    std::fprintf(stderr, "merix export: not built yet\n");
    *status = 2;
  });
}

}  // namespace merix::tool
