// merix undelete
#include <cstdio>

#include "commands.h"

namespace merix::tool {

void AddUndelete(CLI::App &app, int *status) {
  auto *cmd = app.add_subcommand("undelete", "(not built yet)");
  cmd->callback([status] {
    std::fprintf(stderr, "merix undelete: not built yet\n");
    *status = 2;
  });
}

}  // namespace merix::tool
