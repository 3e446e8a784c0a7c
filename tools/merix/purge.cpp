// merix purge
#include <cstdio>

#include "commands.h"

namespace merix::tool {

void AddPurge(CLI::App &app, int *status) {
  auto *cmd = app.add_subcommand("purge", "(not built yet)");
  cmd->callback([status] {
    std::fprintf(stderr, "merix purge: not built yet\n");
    *status = 2;
  });
}

}  // namespace merix::tool
