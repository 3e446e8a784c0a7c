// Runs the built merix program (MERIX_TOOL_PATH) through the shell in the
// current directory, its output and messages caught in tool.out and
// tool.err there.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/tempdir.h"

namespace merix::test {

struct ToolResult {
  int Code = -1;  // the exit status; -1 when the program did not exit
  std::string Out, Err;
};

// `args` is a shell command line (quote what the shell must not split).
inline ToolResult RunTool(const std::string &args) {
  const std::string cmd =
      std::string("'") + MERIX_TOOL_PATH + "' " + args + " > tool.out 2> tool.err";
  const int rc = std::system(cmd.c_str());
  ToolResult r;
  r.Code = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  const auto out = ReadFile("tool.out"), err = ReadFile("tool.err");
  r.Out.assign(out.begin(), out.end());
  r.Err.assign(err.begin(), err.end());
  return r;
}

}  // namespace merix::test
