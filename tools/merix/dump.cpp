// merix dump
#include <cstdio>

#include "commands.h"

namespace merix::tool {

void AddDump(CLI::App &app, int *status) {
  auto *cmd = app.add_subcommand("dump", "(not built yet)");
  cmd->callback([status] {
    std::fprintf(stderr, "merix dump: not built yet\n");
    *status = 2;
  });
}

}  // namespace merix::tool
