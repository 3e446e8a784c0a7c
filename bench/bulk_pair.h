// A pair of workload W's records made by the bulk writer: created with the
// workload's five keys, then every record appended in one call.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bulk.h"
#include "workload_w.h"

namespace workload {

inline std::vector<merix::KeyDefinition> KeyDefinitions() {
  std::vector<merix::KeyDefinition> k;
  for (const auto &s : kSegments)
    k.push_back({s.Index, s.Entry, s.Type, s.Name, s.Offset, s.Length});
  return k;
}

// Replaces whatever stands at `db` and `idx`. False, with the reason on
// stderr, when the writer fails.
inline bool BulkPair(const std::string &db, const std::string &idx, const std::vector<Rec> &recs) {
  std::remove(db.c_str());
  std::remove(idx.c_str());
  std::string err;
  if (merix::CreatePair(db, kRecBytes, idx, KeyDefinitions(), &err) != merix::Status::Ok) {
    std::fprintf(stderr, "create: %s\n", err.c_str());
    return false;
  }
  size_t k = 0;
  int64_t appended = 0;
  const merix::Status s = merix::BulkAppend(
      db, kRecBytes, idx,
      [&](std::vector<uint8_t> *out) {
        if (k == recs.size()) return false;
        out->assign(recs[k].Bytes.begin(), recs[k].Bytes.end());
        ++k;
        return true;
      },
      &appended, &err);
  if (s != merix::Status::Ok) std::fprintf(stderr, "import: %s\n", err.c_str());
  return s == merix::Status::Ok;
}

}  // namespace workload
