// What `merix purge` shows around the library's purge, which reports
// neither progress nor why it failed: a bar per phase drawn from the new
// files' growth beside the old ones, and the system's reason when the files
// or their directories cannot be written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace merix::tool {

// Runs `purge` (the library's call) and returns its result. Meanwhile, on a
// terminal and unless `quiet`, one bar for the new database file (its
// length against the header and `liveRecords` slots of `recordBytes`) and
// one for the new index file (its nodes), as each is written; the time
// taken when neither can be seen.
int WatchPurge(const std::string &db, const std::string &idx, int64_t liveRecords,
               int32_t recordBytes, bool quiet, const std::function<int()> &purge);

// Why the purge of `db` (and `idx`) cannot write, as "PATH: reason", or ""
// when the files and their directories look writable.
std::string WhyNotWritable(const std::string &db, const std::string &idx);

}  // namespace merix::tool
