// On-disk layouts of the database file and the index file: sizes, offsets,
// marks, and explicit little-endian encoding. Every multi-byte field is read
// and written through Get/Put below, never by casting a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace merix::format {

// ---- little-endian field access -------------------------------------------

inline int16_t GetI16(const uint8_t *p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}
inline uint16_t GetU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t GetI32(const uint8_t *p) { return static_cast<int32_t>(GetU32(p)); }

inline void PutU16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutI16(uint8_t *p, int16_t v) { PutU16(p, static_cast<uint16_t>(v)); }
inline void PutU32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void PutI32(uint8_t *p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }

// ---- marks ----------------------------------------------------------------

constexpr size_t kMarkBytes = 5;
inline constexpr uint8_t kLiveMark[kMarkBytes] = {0x20, 0x20, 0x20, 0x20, 0x00};
inline constexpr uint8_t kDeletedMark[kMarkBytes] = {0x2A, 0x20, 0x20, 0x20, 0x00};
// Only the first byte of a record mark is looked at.
constexpr uint8_t kDeletedByte = 0x2A;

// ---- database file --------------------------------------------------------
// Header (300 bytes), then slots of kMarkBytes + SizeOfRecord bytes each.

constexpr size_t kDBHeaderBytes = 300;
constexpr size_t kDBFileNameOffset = 0;
constexpr size_t kDBFileNameBytes = 80;  // 79 characters and the NUL
constexpr size_t kDBNumberOfRecsOffset = 80;
constexpr size_t kDBNumberOfDeletedRecsOffset = 84;
constexpr size_t kDBSizeOfRecordOffset = 88;
constexpr size_t kDBFillerOffset = 92;
constexpr size_t kDBFillerBytes = 208;
static_assert(kDBFillerOffset + kDBFillerBytes == kDBHeaderBytes);

constexpr int32_t kMinRecordBytes = 1;
constexpr int32_t kMaxRecordBytes = 65534;
constexpr size_t kMaxNameChars = 79;

// ---- index file -----------------------------------------------------------
// Header (five 358-byte list headers, 1790 bytes), then 274-byte nodes.

constexpr int kIndexCount = 5;
constexpr int kSegmentCount = 5;

constexpr size_t kSegmentBytes = 54;
constexpr size_t kSegInUseOffset = 0;
constexpr size_t kSegNameOffset = 2;
constexpr size_t kSegNameBytes = 42;  // 41 characters and the NUL
constexpr size_t kSegOffsetOffset = 44;
constexpr size_t kSegLengthOffset = 48;
constexpr size_t kSegTypeOffset = 52;
static_assert(kSegTypeOffset + 2 == kSegmentBytes);
constexpr size_t kMaxSegmentNameChars = 41;

constexpr size_t kListHeaderBytes = 358;
constexpr size_t kListNameOffset = 0;
constexpr size_t kListNameBytes = 80;
constexpr size_t kListFirstOffset = 80;  // IDXOffset
constexpr size_t kListLastOffset = 84;   // IDXLast
constexpr size_t kListSegmentsOffset = 88;
static_assert(kListSegmentsOffset + kSegmentCount * kSegmentBytes == kListHeaderBytes);

constexpr size_t kIndexHeaderBytes = 1790;
static_assert(kIndexCount * kListHeaderBytes == kIndexHeaderBytes);

constexpr size_t kNodeBytes = 274;
constexpr size_t kNodeMarkOffset = 0;
constexpr size_t kNodeValueOffset = 5;
constexpr size_t kNodeValueBytes = 256;  // 255 characters and the NUL
constexpr size_t kNodeFillerOffset = 261;
constexpr size_t kNodeDBOffsetOffset = 262;
constexpr size_t kNodeNextOffset = 266;
constexpr size_t kNodePreviousOffset = 270;
static_assert(kNodePreviousOffset + 4 == kNodeBytes);
constexpr size_t kMaxKeyChars = 255;

// The key a node image stores: its value bytes up to the NUL (all 256 when
// a damaged node has none).
inline std::string_view NodeKey(const uint8_t *node) {
  const char *v = reinterpret_cast<const char *>(node + kNodeValueOffset);
  return {v, strnlen(v, kNodeValueBytes)};
}
// Fills the node image `node` (kNodeBytes, all zeros): the mark, the key's
// bytes (at most kMaxKeyChars; its NUL and the filler stay 0), the offset
// of the record's slot and the links.
inline void PutNode(uint8_t *node, const uint8_t *mark, std::string_view key, int32_t dbOffset,
                    int32_t next, int32_t previous) {
  std::memcpy(node + kNodeMarkOffset, mark, kMarkBytes);
  if (!key.empty()) std::memcpy(node + kNodeValueOffset, key.data(), key.size());
  PutI32(node + kNodeDBOffsetOffset, dbOffset);
  PutI32(node + kNodeNextOffset, next);
  PutI32(node + kNodePreviousOffset, previous);
}

// Offsets of list i's fields within the index header.
constexpr size_t ListFirstAt(int i) { return kListHeaderBytes * i + kListFirstOffset; }
constexpr size_t ListLastAt(int i) { return kListHeaderBytes * i + kListLastOffset; }
constexpr size_t SegmentAt(int i, int j) {
  return kListHeaderBytes * i + kListSegmentsOffset + kSegmentBytes * j;
}

// A link is usable when it is the start of a whole node inside a file of
// `length` bytes.
constexpr bool IsNodeStart(int64_t link, int64_t length) {
  return link >= static_cast<int64_t>(kIndexHeaderBytes) &&
         (link - static_cast<int64_t>(kIndexHeaderBytes)) % static_cast<int64_t>(kNodeBytes) == 0 &&
         link + static_cast<int64_t>(kNodeBytes) <= length;
}
// Nodes a file of `length` bytes can hold: the bound of every list walk.
constexpr int64_t NodeCapacity(int64_t length) {
  return length <= static_cast<int64_t>(kIndexHeaderBytes)
             ? 0
             : (length - static_cast<int64_t>(kIndexHeaderBytes)) /
                   static_cast<int64_t>(kNodeBytes);
}

// Whole slots of `slotBytes` bytes in a database file of `length` bytes,
// counting only those that begin at a 32-bit offset (a node can point at
// no other).
constexpr int64_t WholeSlots(int64_t length, int64_t slotBytes) {
  if (length <= static_cast<int64_t>(kDBHeaderBytes)) return 0;
  const int64_t whole = (length - static_cast<int64_t>(kDBHeaderBytes)) / slotBytes;
  const int64_t reachable = (INT32_MAX - static_cast<int64_t>(kDBHeaderBytes)) / slotBytes + 1;
  return whole < reachable ? whole : reachable;
}

// The number (from 1) of the record whose slot of `slotBytes` bytes begins at
// database offset `offset`, or 0 where no slot begins there.
constexpr int64_t RecordAt(int64_t offset, int64_t slotBytes) {
  const int64_t rel = offset - static_cast<int64_t>(kDBHeaderBytes);
  return rel >= 0 && rel % slotBytes == 0 ? rel / slotBytes + 1 : 0;
}

// Field type codes of key segments and of the sequential search.
enum FieldType : int {
  kInt16 = 1,
  kChar = 2,
  kString = 3,
  kFloat = 4,
  kIgnored = 5,
  kUInt32 = 6,
  kInt32 = 7,
  kKeyChar = 8,
  kInt16Alt = 9,
};

}  // namespace merix::format
