// Sorting keys into list order in one pass: what the whole-file writers do
// with every key of a list at once.
//
// The order is that of CompareKeys (byte order of unsigned characters, a
// prefix first), ties broken by the record's number, so records with equal
// keys stand in the order they were added. Each key's first 16 bytes are
// taken once as two big-endian integers, NUL-padded: ordering by them never
// contradicts CompareKeys (a shorter key padded with NULs sorts at or
// before any key it is a prefix of). Stable radix passes over those 16
// bytes do most of the work; only within a run of equal prefixes does the
// order look at the keys themselves. That is rare for real keys and needs
// no key bytes at all when the keys are equal and at most 16 bytes long.
//
// Memory: 48 bytes per key while sorting (two arrays of entries), 4 bytes
// and a bit per key for the result.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace merix {

// Key order of the lists: byte order of unsigned characters, a prefix
// first (lstrcmp on the NUL-terminated keys).
inline int CompareKeys(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const int r = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (r != 0) return r;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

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
  constexpr size_t kDigits = 16;  // the prefix's bytes, most significant first
  std::vector<Entry> e(n);
  std::vector<std::array<uint32_t, 256>> count(kDigits);
  for (auto &c : count) c.fill(0);
  auto digit = [](const Entry &x, size_t d) {
    return static_cast<unsigned>(((d < 8 ? x.High : x.Low) >> (56 - 8 * (d % 8))) & 0xFF);
  };
  for (size_t r = 0; r < n; ++r) {
    const std::string_view k = key(static_cast<uint32_t>(r));
    e[r] = {key_order::BigEndianAt(k, 0), key_order::BigEndianAt(k, 8), static_cast<uint32_t>(r),
            static_cast<uint32_t>(k.size())};
    for (size_t d = 0; d < kDigits; ++d) ++count[d][digit(e[r], d)];
  }
  // By the prefix, least significant byte first; each pass is stable, so
  // entries with equal prefixes stay in record order. A byte all keys share
  // needs no pass.
  std::vector<Entry> moved;
  for (size_t d = kDigits; d-- > 0;) {
    std::array<uint32_t, 256> &c = count[d];
    if (n == 0 || c[digit(e[0], d)] == n) continue;
    uint32_t at = 0;
    for (uint32_t &v : c) {
      const uint32_t here = v;
      v = at;
      at += here;
    }
    moved.resize(n);
    for (const Entry &x : e) moved[c[digit(x, d)]++] = x;
    e.swap(moved);
  }
  moved = std::vector<Entry>();
  // Where the first 16 bytes leave the order to the keys themselves: 0 when
  // the keys are equal.
  auto rest = [&key](const Entry &a, const Entry &b) {
    return a.Size == b.Size && a.Size <= 16 ? 0 : CompareKeys(key(a.Record), key(b.Record));
  };
  auto samePrefix = [](const Entry &a, const Entry &b) {
    return a.High == b.High && a.Low == b.Low;
  };
  for (size_t p = 0; p < n;) {
    size_t q = p + 1;
    bool keys = false;  // whether the run needs the keys
    for (; q < n && samePrefix(e[p], e[q]); ++q)
      keys = keys || e[q].Size != e[p].Size || e[q].Size > 16;
    if (keys)
      std::sort(e.begin() + static_cast<std::ptrdiff_t>(p),
                e.begin() + static_cast<std::ptrdiff_t>(q),
                [&rest](const Entry &a, const Entry &b) {
                  const int c = rest(a, b);
                  return c != 0 ? c < 0 : a.Record < b.Record;
                });
    p = q;
  }
  KeyOrder out;
  out.Records.resize(n);
  out.SameAsBefore.resize(n);
  for (size_t p = 0; p < n; ++p) {
    out.Records[p] = e[p].Record;
    out.SameAsBefore[p] = p > 0 && samePrefix(e[p - 1], e[p]) && rest(e[p - 1], e[p]) == 0;
  }
  return out;
}

}  // namespace merix
