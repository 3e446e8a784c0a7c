// Database pairs made the way an application makes them: SETUPDATABASE,
// CREATEINDEX per key, one ADDRECORD per record, through the exports, with
// the registry reset before and after (the tests link the static library).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "merix.h"
#include "registry.h"

namespace merix::test {

struct Key {
  int Index, Entry, Type;
  const char *Name;
  int32_t Offset, Length;
};

// A fixed-width image: `text` at 0 (NUL-padded), `number` as int16 at 20,
// `letter` at 22; 24 bytes.
constexpr int32_t kSmallRecBytes = 24;
inline std::vector<uint8_t> SmallImage(const std::string &text, int16_t number = 0,
                                       char letter = 'a') {
  std::vector<uint8_t> b(kSmallRecBytes, 0);
  std::memcpy(b.data(), text.data(), std::min<size_t>(text.size(), 19));
  b[20] = static_cast<uint8_t>(number);
  b[21] = static_cast<uint8_t>(static_cast<uint16_t>(number) >> 8);
  b[22] = static_cast<uint8_t>(letter);
  return b;
}
// Keys over SmallImage: 0 the text, 1 the number, 2 letter then text, 3
// none, 4 the text cut to 2 characters (many equal keys).
inline const std::vector<Key> &SmallKeys() {
  static const std::vector<Key> k = {
      {0, 0, 3, "TEXT", 0, 20}, {1, 0, 1, "NUMBER", 20, 6}, {2, 0, 2, "LETTER", 22, 1},
      {2, 1, 3, "TEXT", 0, 20}, {4, 0, 3, "SHORT", 0, 2},
  };
  return k;
}

// Sets the database up (with `idx` unless empty), defines `keys`, adds
// every image, deletes the records numbered in `deletes` (1-based). False
// when any call returned 0.
inline bool MakePair(const std::string &db, int32_t size, const std::string &idx,
                     const std::vector<Key> &keys, const std::vector<std::vector<uint8_t>> &images,
                     const std::vector<int32_t> &deletes = {}) {
  internal::ResetRegistry();
  bool ok = SETUPDATABASE(db.c_str(), size, idx.empty() ? nullptr : idx.c_str()) == 1;
  for (const Key &k : keys)
    ok = ok && CREATEINDEX(db.c_str(), k.Index, k.Entry, k.Type, k.Name, k.Offset, k.Length) == 1;
  ok = ok && OPENDATABASE(db.c_str()) == 1;
  for (const auto &im : images) ok = ok && ADDRECORD(db.c_str(), im.data()) == 1;
  std::vector<uint8_t> buf(static_cast<size_t>(size) + 1);
  for (int32_t r : deletes) {
    ok = ok && GETFIRSTRECORD(db.c_str(), buf.data()) == 1;
    while (ok && GETCURRENTRECORDNUMBER(db.c_str()) != r)
      ok = GETNEXTRECORD(db.c_str(), buf.data()) == 1;
    ok = ok && DELETERECORD(db.c_str()) == 1;
  }
  ok = CLOSEDATABASE(db.c_str()) == 1 && ok;
  internal::ResetRegistry();
  return ok;
}

}  // namespace merix::test
