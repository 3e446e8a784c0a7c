// The subcommands of `merix`, one source file each. Every Add* function
// adds its subcommand to the application; the subcommand's callback stores
// its exit status in *status: 0 clean, 1 damage found, 2 could not run.
#pragma once

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace merix::tool {

void AddInfo(CLI::App &app, int *status);      // info.cpp
void AddCheck(CLI::App &app, int *status);     // check.cpp
void AddDump(CLI::App &app, int *status);      // dump.cpp
void AddExport(CLI::App &app, int *status);    // export.cpp
void AddFind(CLI::App &app, int *status);      // find.cpp
void AddImport(CLI::App &app, int *status);    // import.cpp
void AddReindex(CLI::App &app, int *status);   // reindex.cpp
void AddCreate(CLI::App &app, int *status);    // create.cpp
void AddPurge(CLI::App &app, int *status);     // purge.cpp
void AddUndelete(CLI::App &app, int *status);  // undelete.cpp
void AddRecover(CLI::App &app, int *status);   // recover.cpp
void AddRepair(CLI::App &app, int *status);    // repair.cpp
void AddLayout(CLI::App &app, int *status);    // layout_guess.cpp

// A command that could not run: says why on stderr, as "merix CMD: why",
// and gives the exit status that means so (2).
template <typename... Args>
int CouldNotRun(const std::string &command, fmt::format_string<Args...> why, Args &&...args) {
  fmt::print(stderr, "{}: {}\n", command, fmt::format(why, std::forward<Args>(args)...));
  return 2;
}

// "1 record", "2 records": a count and its noun, for the messages.
inline std::string Counted(int64_t n, const std::string &one, const std::string &many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}
inline std::string Counted(int64_t n, const std::string &one) { return Counted(n, one, one + "s"); }

}  // namespace merix::tool
