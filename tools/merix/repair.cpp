// merix repair
#include <cstdio>

#include "commands.h"

namespace merix::tool {

void AddRepair(CLI::App &app, int *status) {
  auto *cmd = app.add_subcommand("repair", "(not built yet)");
  cmd->callback([status] {
    std::fprintf(stderr, "merix repair: not built yet\n");
    *status = 2;
  });
}

}  // namespace merix::tool
