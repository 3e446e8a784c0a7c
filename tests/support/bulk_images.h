// The whole-file writers fed from a list of images, and the same records
// added one ADDRECORD each, for comparing the bytes they leave.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bulk.h"
#include "merix.h"
#include "registry.h"

namespace merix::test {

// Hands out `images` one per call, as the writers take their records; the
// list must outlive the function.
inline std::function<bool(std::vector<uint8_t> *)> FeedImages(
    const std::vector<std::vector<uint8_t>> &images) {
  auto k = std::make_shared<size_t>(0);
  return [&images, k](std::vector<uint8_t> *out) {
    if (*k == images.size()) return false;
    *out = images[(*k)++];
    return true;
  };
}

// One ADDRECORD per image through the exports, on the files as they are,
// in a registry of its own.
inline bool AddViaExports(const std::string &db, const std::string &idx,
                          const std::vector<std::vector<uint8_t>> &images, int32_t size) {
  internal::ResetRegistry();
  bool ok = SETUPDATABASE(db.c_str(), size, idx.empty() ? nullptr : idx.c_str()) == 1;
  for (const std::vector<uint8_t> &im : images) ok = ok && ADDRECORD(db.c_str(), im.data()) == 1;
  internal::ResetRegistry();
  return ok;
}

// Appends `images` to the pair through BulkAppend; `appended` (when given)
// gets the writer's count.
inline Status BulkAppendImages(const std::string &db, int32_t size, const std::string &idx,
                               const std::vector<std::vector<uint8_t>> &images, std::string *err,
                               int64_t *appended = nullptr) {
  int64_t n = 0;
  const Status s = BulkAppend(db, size, idx, FeedImages(images), &n, err);
  if (appended != nullptr) *appended = n;
  return s;
}

}  // namespace merix::test
