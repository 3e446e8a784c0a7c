// The subcommands of `merix`, one source file each. Every Add* function
// adds its subcommand to the application; the subcommand's callback stores
// its exit status in *status: 0 clean, 1 damage found, 2 could not run.
#pragma once

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// `text` with its control characters (a newline or escape inside a file
// name) shown as \n, \r, \t or \xNN, so a message stays one line that says
// what the name holds.
inline std::string Escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// A command that could not run: says why on stderr, as "merix CMD: why",
// in one line, and gives the exit status that means so (2).
template <typename... Args>
int CouldNotRun(const std::string &command, fmt::format_string<Args...> why, Args &&...args) {
  fmt::print(stderr, "{}: {}\n", command, Escaped(fmt::format(why, std::forward<Args>(args)...)));
  return 2;
}

// What lies beside database `db` (and index file `idx`, when named) that an
// interrupted command left: temporaries, or something at the journal's name
// that is not a journal. One line each, for `info` and `check`.
std::vector<std::string> LeftoverNotes(const std::string &db,
                                       const std::string &idx);  // recover.cpp

// "1 record", "2 records": a count and its noun, for the messages.
inline std::string Counted(int64_t n, const std::string &one, const std::string &many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}
inline std::string Counted(int64_t n, const std::string &one) { return Counted(n, one, one + "s"); }

}  // namespace merix::tool
