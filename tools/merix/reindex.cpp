// merix reindex
#include <cstdio>

#include "commands.h"

namespace merix::tool {

void AddReindex(CLI::App &app, int *status) {
  auto *cmd = app.add_subcommand("reindex", "(not built yet)");
  cmd->callback([status] {
    std::fprintf(stderr, "merix reindex: not built yet\n");
    *status = 2;
  });
}

}  // namespace merix::tool
