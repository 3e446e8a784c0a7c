// merix info
#include <cstdio>

#include "commands.h"

namespace merix::tool {

void AddInfo(CLI::App &app, int *status) {
  auto *cmd = app.add_subcommand("info", "(not built yet)");
  cmd->callback([status] {
    std::fprintf(stderr, "merix info: not built yet\n");
    *status = 2;
  });
}

}  // namespace merix::tool
