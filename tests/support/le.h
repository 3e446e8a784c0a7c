// Little-endian fields for tests, written out here rather than taken from
// the engine's own layout header, so a wrong offset or byte order there
// cannot hide behind itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace merix::test {

inline void Put32(std::vector<uint8_t> &b, size_t at, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(u >> (8 * k));
}

inline void Put16(std::vector<uint8_t> &b, size_t at, int16_t v) {
  const uint16_t u = static_cast<uint16_t>(v);
  b[at] = static_cast<uint8_t>(u);
  b[at + 1] = static_cast<uint8_t>(u >> 8);
}

inline int32_t Get32(const std::vector<uint8_t> &b, size_t at) {
  uint32_t u = 0;
  for (int k = 0; k < 4; ++k) u |= static_cast<uint32_t>(b[at + k]) << (8 * k);
  return static_cast<int32_t>(u);
}

}  // namespace merix::test
