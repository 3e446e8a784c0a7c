// Workload W: the records and the five indexes every benchmark uses, so
// their figures can be compared. 64-byte little-endian images, drawn from
// std::mt19937_64 seeded with 42, field by field:
//   name    offset  0  string  6..12 random lowercase letters
//   city    offset 24  string  one of 50 names (5..12 letters) drawn first
//   age     offset 40  int16   0..99
//   salary  offset 42  float   1000.0..99999.0
//   id      offset 46  uint32  random
// Indexes: 0 name; 1 city then name; 2 age; 3 salary; 4 id.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format.h"

namespace workload {

constexpr size_t kRecBytes = 64;
using Image = std::array<uint8_t, kRecBytes>;

struct Rec {
  Image Bytes{};
  std::string Name, City;
  int16_t Age = 0;
  float Salary = 0;
  uint32_t Id = 0;
};

struct Segment {
  int Index, Entry, Type;
  const char *Name;
  int32_t Offset, Length;
};
inline constexpr Segment kSegments[] = {
    {0, 0, 3, "NAME", 0, 24}, {1, 0, 3, "CITY", 24, 16},   {1, 1, 3, "NAME", 0, 24},
    {2, 0, 1, "AGE", 40, 5},  {3, 0, 4, "SALARY", 42, 15}, {4, 0, 6, "ID", 46, 10},
};

inline std::string Letters(std::mt19937_64 &g, int lo, int hi) {
  const int len = lo + static_cast<int>(g() % static_cast<uint64_t>(hi - lo + 1));
  std::string s;
  for (int k = 0; k < len; ++k) s += static_cast<char>('a' + g() % 26);
  return s;
}

// The records in load order; the first n of a larger set are the records
// of size n.
inline std::vector<Rec> MakeRecords(size_t n) {
  std::mt19937_64 g(42);
  std::vector<std::string> cities;
  for (int c = 0; c < 50; ++c) cities.push_back(Letters(g, 5, 12));
  std::vector<Rec> out(n);
  for (Rec &r : out) {
    r.Name = Letters(g, 6, 12);
    r.City = cities[g() % cities.size()];
    r.Age = static_cast<int16_t>(g() % 100);
    const double u = static_cast<double>(g() >> 11) * 0x1.0p-53;
    r.Salary = static_cast<float>(1000.0 + u * 98999.0);
    r.Id = static_cast<uint32_t>(g());
    uint8_t *b = r.Bytes.data();
    std::memcpy(b + 0, r.Name.c_str(), r.Name.size() + 1);
    std::memcpy(b + 24, r.City.c_str(), r.City.size() + 1);
    merix::format::PutI16(b + 40, r.Age);
    uint32_t bits;
    std::memcpy(&bits, &r.Salary, 4);
    merix::format::PutU32(b + 42, bits);
    merix::format::PutU32(b + 46, r.Id);
  }
  return out;
}

}  // namespace workload
