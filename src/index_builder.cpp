#include "index_builder.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "index.h"
#include "key_order.h"

namespace merix {

using namespace format;

namespace {

int64_t NodeAt(size_t record, int list) {
  return static_cast<int64_t>(kIndexHeaderBytes) +
         static_cast<int64_t>(kNodeBytes) * (static_cast<int64_t>(record) * kIndexCount + list);
}

// Bytes handed to one write.
constexpr size_t kChunkBytes = 1 << 20;

}  // namespace

IndexBuilder::IndexBuilder(const uint8_t *header, size_t recordBytes) : RecordBytes(recordBytes) {
  std::memset(Definitions, 0, sizeof Definitions);
  for (int i = 0; i < kIndexCount; ++i)
    std::memcpy(Definitions + SegmentAt(i, 0), header + SegmentAt(i, 0),
                kSegmentCount * kSegmentBytes);
  KeyStart.push_back(0);
}

void IndexBuilder::CopyDefinitions(const uint8_t *from, uint8_t *to) {
  std::memset(to, 0, kIndexHeaderBytes);
  for (int i = 0; i < kIndexCount; ++i) {
    for (int j = 0; j < kSegmentCount; ++j) {
      const uint8_t *s = from + SegmentAt(i, j);
      if (GetI16(s + kSegInUseOffset) == 0) continue;
      uint8_t *d = to + SegmentAt(i, j);
      PutI16(d + kSegInUseOffset, 1);
      const char *name = reinterpret_cast<const char *>(s + kSegNameOffset);
      std::memcpy(d + kSegNameOffset, name, strnlen(name, kMaxSegmentNameChars));
      std::memcpy(d + kSegOffsetOffset, s + kSegOffsetOffset, 4);
      std::memcpy(d + kSegLengthOffset, s + kSegLengthOffset, 4);
      std::memcpy(d + kSegTypeOffset, s + kSegTypeOffset, 2);
    }
  }
}

int64_t IndexBuilder::FileBytes() const { return NodeAt(Records(), 0); }

Status IndexBuilder::Add(int32_t dbOffset, const uint8_t *image) {
  // Node offsets are 32-bit links: the insertion refuses a record whose
  // nodes would end beyond them, and so does this.
  if (NodeAt(Records() + 1, 0) > INT32_MAX) return Status::IoError;
  if (Keys.size() + kIndexCount * kMaxKeyChars > UINT32_MAX) return Status::IoError;
  for (int i = 0; i < kIndexCount; ++i) {
    INDEX::Key key;
    INDEX::BuildKeyFrom(Definitions, i, image, RecordBytes, &key);
    Keys.insert(Keys.end(), key.Text, key.Text + key.Size);
    KeyStart.push_back(static_cast<uint32_t>(Keys.size()));
  }
  DBOffsets.push_back(dbOffset);
  return Status::Ok;
}

// Where one-by-one insertion puts each node. The walk of an insertion stops
// at the first node whose key sorts after the new key and goes before it;
// only when no such node exists does it stop at the last node, and then the
// new node goes after it when its key is greater, but just before it when
// the keys are equal. So, for one run of equal keys K whose members were
// inserted as e1, e2, ..., em, let g be the first insertion of any key
// greater than K. Until g the run is the tail of the list and every new
// member goes just before the last node, which stays e1: e2, ..., ej, e1.
// From g on every new member goes behind the whole run. Without any member
// before g (j = 0) or with e1 alone (j = 1) the run stands in insertion
// order.
std::vector<uint32_t> IndexBuilder::Order(int i) const {
  const size_t n = Records();
  auto key = [&](uint32_t r) { return KeyOf(static_cast<size_t>(r) * kIndexCount + i); };
  KeyOrder sorted = SortByKey(n, key);
  std::vector<uint32_t> &order = sorted.Records;
  // Runs from the right, with the first insertion of any greater key.
  uint32_t firstGreater = UINT32_MAX;
  size_t end = n;
  while (end > 0) {
    size_t begin = end - 1;
    while (sorted.SameAsBefore[begin]) --begin;
    // Invariant: order[begin, end) holds the run in insertion order.
    const uint32_t e1 = order[begin];
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(end);
    const auto before = std::lower_bound(first, last, firstGreater);
    if (before - first >= 2) std::rotate(first, first + 1, before);
    firstGreater = std::min(firstGreater, e1);
    end = begin;
  }
  return std::move(sorted.Records);
}

Status IndexBuilder::Write(platform::Handle h) const { return WriteWith(h, Definitions, nullptr); }

Status IndexBuilder::WriteOver(platform::Handle h, const uint8_t *header,
                               const std::vector<bool> &deleted) const {
  return WriteWith(h, header, &deleted);
}

Status IndexBuilder::WriteWith(platform::Handle h, const uint8_t *base,
                               const std::vector<bool> *deleted) const {
  const size_t n = Records();
  uint8_t header[kIndexHeaderBytes];
  std::memcpy(header, base, sizeof header);
  std::vector<int32_t> next(n * kIndexCount), prev(n * kIndexCount);
  for (int i = 0; i < kIndexCount; ++i) {
    const std::vector<uint32_t> order = Order(i);
    for (size_t p = 0; p < n; ++p) {
      const size_t node = static_cast<size_t>(order[p]) * kIndexCount + i;
      prev[node] = p == 0 ? 0 : static_cast<int32_t>(NodeAt(order[p - 1], i));
      next[node] = p + 1 == n ? 0 : static_cast<int32_t>(NodeAt(order[p + 1], i));
    }
    PutI32(header + ListFirstAt(i), n == 0 ? 0 : static_cast<int32_t>(NodeAt(order.front(), i)));
    PutI32(header + ListLastAt(i), n == 0 ? 0 : static_cast<int32_t>(NodeAt(order.back(), i)));
  }

  if (platform::WriteAt(h, 0, header, sizeof header) != 0) return Status::IoError;
  const size_t perChunk = kChunkBytes / kNodeBytes;
  std::vector<uint8_t> chunk(std::min(perChunk, std::max<size_t>(1, n * kIndexCount)) * kNodeBytes);
  const size_t nodes = n * kIndexCount;
  for (size_t done = 0; done < nodes;) {
    const size_t count = std::min(perChunk, nodes - done);
    std::memset(chunk.data(), 0, count * kNodeBytes);
    for (size_t k = 0; k < count; ++k) {
      const size_t node = done + k;
      uint8_t *b = chunk.data() + k * kNodeBytes;
      const size_t rec = node / kIndexCount;
      const bool gone = deleted != nullptr && rec < deleted->size() && (*deleted)[rec];
      PutNode(b, gone ? kDeletedMark : kLiveMark, KeyOf(node), DBOffsets[rec], next[node],
              prev[node]);
    }
    if (platform::WriteAt(h, NodeAt(0, 0) + static_cast<int64_t>(done * kNodeBytes), chunk.data(),
                          count * kNodeBytes) != 0)
      return Status::IoError;
    done += count;
  }
  return Status::Ok;
}

}  // namespace merix
