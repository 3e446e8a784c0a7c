// merix recover
#include <cstdio>

#include "commands.h"

namespace merix::tool {

void AddRecover(CLI::App &app, int *status) {
  auto *cmd = app.add_subcommand("recover", "(not built yet)");
  cmd->callback([status] {
    std::fprintf(stderr, "merix recover: not built yet\n");
    *status = 2;
  });
}

}  // namespace merix::tool
