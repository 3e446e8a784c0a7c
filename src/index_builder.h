// IndexBuilder: a whole index file built in memory from a run of records
// and written in one sequential pass, byte-identical to the file that
// inserting the same records one by one into an empty index file gives.
//
// Used where a whole file is produced at once (the purge, rebuilding an
// index, bulk import into an empty database). Record r (0-based, in the
// order of Add) owns the five nodes at 1790 + 274 * (5r + i), i = 0..4, as
// the one-by-one appends would have placed them.
//
// Memory: the keys' bytes plus 4 bytes per node and 4 per record while
// adding; Write adds 12 bytes per node (links and one list's order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "format.h"
#include "platform/platform.h"
#include "status.h"

namespace merix {

class IndexBuilder {
 public:
  // `header` is an index header image (format::kIndexHeaderBytes); only its
  // key segment definitions are used, verbatim. `recordBytes` is the size
  // of the images passed to Add.
  IndexBuilder(const uint8_t *header, size_t recordBytes);

  // Keeps the five keys of `image` for the record whose slot lies at
  // `dbOffset` in the database file. IoError when the index file would grow
  // beyond 32-bit offsets; nothing is kept then.
  Status Add(int32_t dbOffset, const uint8_t *image);

  size_t Records() const { return DBOffsets.size(); }
  // What Add kept for record r (0-based): its key in list i, its slot.
  std::string_view Key(size_t r, int i) const {
    return KeyOf(r * format::kIndexCount + static_cast<size_t>(i));
  }
  int32_t DBOffset(size_t r) const { return DBOffsets[r]; }
  // Length of the file Write produces.
  int64_t FileBytes() const;

  // Writes the whole file from offset 0 onwards to `h` (an empty file):
  // the header (the definitions, list ends, every other byte 0x00), then
  // all nodes in offset order, in large sequential writes. IoError when a
  // write fails; what was written then is not a usable file.
  Status Write(platform::Handle h) const;
  // The same file over an existing header: `header` (kIndexHeaderBytes) is
  // written as it stands but for the list ends, and the nodes of the
  // records flagged in `deleted` (Add order; may be shorter) carry the
  // deleted mark, as deleting those records after their insertion leaves
  // them. What rebuilding an index file in place of the old one writes.
  Status WriteOver(platform::Handle h, const uint8_t *header, const std::vector<bool> &deleted) const;

  // The nodes of list i in key order, as record numbers in Add order
  // (0-based): the order the one-by-one insertion gives.
  std::vector<uint32_t> Order(int i) const;

  // Copies the definitions of `from` into `to` (both header images) the way
  // defining them anew on an empty file stores them: each segment whose
  // InUse is not 0 with InUse 1, its name up to its NUL (at most 41
  // characters) NUL-padded, its Offset, Length and Type; every other byte
  // of `to` 0x00.
  static void CopyDefinitions(const uint8_t *from, uint8_t *to);

 private:
  Status WriteWith(platform::Handle h, const uint8_t *header,
                   const std::vector<bool> *deleted) const;
  std::string_view KeyOf(size_t node) const {
    return {Keys.data() + KeyStart[node], KeyStart[node + 1] - KeyStart[node]};
  }

  uint8_t Definitions[format::kIndexHeaderBytes];
  size_t RecordBytes;
  std::vector<int32_t> DBOffsets;  // per record
  std::vector<char> Keys;          // every key's bytes, node after node
  std::vector<uint32_t> KeyStart;  // node n's key is Keys[KeyStart[n], KeyStart[n+1])
};

}  // namespace merix
