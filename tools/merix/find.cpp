// merix find
#include <cstdio>

#include "commands.h"

namespace merix::tool {

void AddFind(CLI::App &app, int *status) {
  auto *cmd = app.add_subcommand("find", "(not built yet)");
  cmd->callback([status] {
    std::fprintf(stderr, "merix find: not built yet\n");
    *status = 2;
  });
}

}  // namespace merix::tool
