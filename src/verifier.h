// The verifier: every inconsistency a database file and its index file can
// hold, each named by file and offset in words a user can act on. Reads
// both files read-only (through PairReader) and never writes. Every walk
// is bounded; a damaged file never hangs it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace merix {

struct Finding {
  enum class Where { Database, Index };
  Where File = Where::Database;
  int64_t Offset = -1;  // byte offset in that file; -1 for the file as a whole
  int List = -1;        // 0..4 for a finding about one list, else -1
  std::string Code;     // short stable identifier, e.g. "list-cycle", "key-mismatch"
  std::string Message;  // one line, e.g. "list 2: node at 2338 links back to 2064, expected 1790"
};

struct VerifyReport {
  bool Opened = false;          // false: not readable / not a database file (tool exit 2)
  std::string Error;            // why, when !Opened
  // Listed findings, and one closing line per kind with more than are
  // listed; Total counts every finding, listed or not.
  std::vector<Finding> Findings;
  int64_t Total = 0;
  int32_t Records = 0;          // whole slots examined
  int64_t Nodes = 0;            // nodes examined
  bool Clean() const { return Opened && Findings.empty(); }
};

// `idx` may be empty (no index file). `progress`, when given, is called now
// and then with the fraction done (0..1).
VerifyReport Verify(const std::string &db, const std::string &idx,
                    const std::function<void(double)> &progress = nullptr);

}  // namespace merix
