// merix create
#include <cstdio>

#include "commands.h"

namespace merix::tool {

void AddCreate(CLI::App &app, int *status) {
  auto *cmd = app.add_subcommand("create", "(not built yet)");
  cmd->callback([status] {
    std::fprintf(stderr, "merix create: not built yet\n");
    *status = 2;
  });
}

}  // namespace merix::tool
