// The bulk writer fed from a list of images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bulk.h"

namespace merix::test {

// Appends `images` to the pair through BulkAppend; `appended` (when given)
// gets the writer's count.
inline Status BulkAppendImages(const std::string &db, int32_t size, const std::string &idx,
                               const std::vector<std::vector<uint8_t>> &images, std::string *err,
                               int64_t *appended = nullptr) {
  size_t k = 0;
  int64_t n = 0;
  const Status s = BulkAppend(
      db, size, idx,
      [&](std::vector<uint8_t> *out) {
        if (k == images.size()) return false;
        *out = images[k++];
        return true;
      },
      &n, err);
  if (appended != nullptr) *appended = n;
  return s;
}

}  // namespace merix::test
