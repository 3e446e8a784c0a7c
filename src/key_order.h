// Sorting keys into list order in one pass: what the whole-file writers do
// with every key of a list at once.
//
// The order is that of CompareKeys (byte order of unsigned characters, a
// prefix first), ties broken by the record's number, so records with equal
// keys stand in the order they were added. Each key's first 16 bytes are
// taken once as two big-endian integers, NUL-padded: comparing them never
// contradicts CompareKeys (a shorter key padded with NULs sorts at or
// before any key it is a prefix of), and only when both agree does the
// comparison look at the keys themselves. That is rare for real keys and
// needs no key bytes at all when both keys are equal and at most 16 bytes
// long.
//
// Memory: 24 bytes per key while sorting, 4 per key for the result.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "node_table.h"

namespace merix {

namespace key_order {

inline uint64_t BigEndianAt(std::string_view k, size_t from) {
  uint64_t v = 0;
  for (size_t b = 0; b < 8; ++b) {
    const size_t at = from + b;
    const uint64_t c = at < k.size() ? static_cast<unsigned char>(k[at]) : 0;
    v |= c << (56 - 8 * b);
  }
  return v;
}

struct Entry {
  uint64_t High, Low;  // bytes 0..7 and 8..15, big-endian, NUL-padded
  uint32_t Record;
  uint32_t Size;
};

}  // namespace key_order

// Record numbers 0..n-1 sorted by (key(r), r), and for each position
// whether its key equals the one before it (the runs of equal keys), so
// that callers need not read the keys again in sorted order, a random walk
// through memory. `key` maps a record number (uint32_t) to its key
// (std::string_view); n must fit in 32 bits.
struct KeyOrder {
  std::vector<uint32_t> Records;
  std::vector<bool> SameAsBefore;
};

template <class KeyOf>
KeyOrder SortByKey(size_t n, const KeyOf &key) {
  using key_order::Entry;
  std::vector<Entry> e(n);
  for (size_t r = 0; r < n; ++r) {
    const std::string_view k = key(static_cast<uint32_t>(r));
    e[r] = {key_order::BigEndianAt(k, 0), key_order::BigEndianAt(k, 8),
            static_cast<uint32_t>(r), static_cast<uint32_t>(k.size())};
  }
  // Whether the first 16 bytes leave the order to the keys themselves:
  // 0 when the keys are equal.
  auto rest = [&key](const Entry &a, const Entry &b) {
    return a.Size == b.Size && a.Size <= 16 ? 0 : CompareKeys(key(a.Record), key(b.Record));
  };
  std::sort(e.begin(), e.end(), [&rest](const Entry &a, const Entry &b) {
    if (a.High != b.High) return a.High < b.High;
    if (a.Low != b.Low) return a.Low < b.Low;
    const int c = rest(a, b);
    return c != 0 ? c < 0 : a.Record < b.Record;
  });
  KeyOrder out;
  out.Records.resize(n);
  out.SameAsBefore.resize(n);
  for (size_t p = 0; p < n; ++p) {
    out.Records[p] = e[p].Record;
    out.SameAsBefore[p] = p > 0 && e[p].High == e[p - 1].High && e[p].Low == e[p - 1].Low &&
                          rest(e[p - 1], e[p]) == 0;
  }
  return out;
}

}  // namespace merix
