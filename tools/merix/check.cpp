// merix check
#include <cstdio>

#include "commands.h"

namespace merix::tool {

void AddCheck(CLI::App &app, int *status) {
  auto *cmd = app.add_subcommand("check", "(not built yet)");
  cmd->callback([status] {
    std::fprintf(stderr, "merix check: not built yet\n");
    *status = 2;
  });
}

}  // namespace merix::tool
