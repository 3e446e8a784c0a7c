#include "node_table.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "key_order.h"

namespace merix {

using namespace format;

Status NodeTable::Load(const std::function<Status(int64_t, void *, size_t)> &read, int64_t length,
                       const std::function<void(double)> &progress, const uint8_t *header) {
  FileLength = length;
  Nodes.clear();
  Keys.clear();
  Chain.clear();
  // Links are 32-bit: a node that starts beyond them cannot be reached.
  const int64_t count = std::min<int64_t>(
      NodeCapacity(length), (INT32_MAX - static_cast<int64_t>(kIndexHeaderBytes)) / kNodeBytes + 1);
  Nodes.resize(static_cast<size_t>(count));
  Stride = 0;
  for (int i = 0; header != nullptr && i < kIndexCount; ++i)
    Stride += GetI32(header + ListFirstAt(i)) != 0 ? 1 : 0;
  Stride = std::max<size_t>(Stride, 1);
  Rows = (static_cast<size_t>(count) + Stride - 1) / Stride;
  Chain.assign(Stride * Rows, kChainEnd);
  constexpr size_t kChunkNodes = 4096;
  // Sized to the file: a small file does not pay for a large buffer.
  std::vector<uint8_t> buf(static_cast<size_t>(std::clamp<int64_t>(count, 1, kChunkNodes)) *
                           kNodeBytes);
  for (int64_t k = 0; k < count;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kChunkNodes, count - k));
    Status s = read(OffsetOf(static_cast<size_t>(k)), buf.data(), n * kNodeBytes);
    if (s != Status::Ok) return s;
    for (size_t m = 0; m < n; ++m, ++k) {
      const uint8_t *p = buf.data() + m * kNodeBytes;
      const std::string_view key = NodeKey(p);
      Node &r = Nodes[static_cast<size_t>(k)];
      r.DBOffset = GetI32(p + kNodeDBOffsetOffset);
      r.Next = GetI32(p + kNodeNextOffset);
      r.Previous = GetI32(p + kNodePreviousOffset);
      const int64_t to = r.Next == 0 ? kChainEnd : IndexOf(r.Next);
      Chain[ChainAt(static_cast<size_t>(k))] =
          to < 0 && r.Next != 0 ? kChainBroken : static_cast<int32_t>(to);
      r.KeyAt = static_cast<uint32_t>(Keys.size());
      r.KeyLen = static_cast<uint16_t>(key.size());
      r.Deleted = p[kNodeMarkOffset] == kDeletedByte;
      Keys.insert(Keys.end(), key.begin(), key.end());
    }
    // Room for the keys still to come, at the first chunk's mean length:
    // the keys are not copied again as they grow.
    if (k == static_cast<int64_t>(n) && k < count)
      Keys.reserve(Keys.size() + Keys.size() / n * static_cast<size_t>(count - k) * 9 / 8);
    if (progress) progress(static_cast<double>(k) / static_cast<double>(count));
  }
  return Status::Ok;
}

// Two passes, so that the walk waits for memory once per node only in a
// small array: the links are followed first through Chain (a node's
// successor as an index), and the nodes reached are then checked in order,
// their nodes and keys asked for ahead of the check.
bool NodeTable::WalkSound(int i, int32_t first, int32_t last, std::vector<uint32_t> *order,
                          uint32_t *upper) {
  order->clear();
  if (upper != nullptr) *upper = 0;
  if (first == 0) return true;
  // Pass 1: the nodes the links reach, at most every node once more (a
  // cycle is then found by the check: some node is met twice).
  const int64_t head = IndexOf(first);
  bool broken = head < 0;
  if (!broken) {
    // The array was written while the whole file streamed through the
    // caches: the part of it this list most likely lies in is read back in
    // order first (fast), so that the jumps below find it in the cache.
    const size_t row = static_cast<size_t>(head) % Stride;
    for (size_t p = row * Rows; p < (row + 1) * Rows; p += 64 / sizeof(int32_t))
      __builtin_prefetch(&Chain[p]);
    int32_t k = static_cast<int32_t>(head);
    for (size_t steps = 0; steps <= Nodes.size(); ++steps) {
      order->push_back(static_cast<uint32_t>(k));
      const int32_t to = Chain[ChainAt(static_cast<size_t>(k))];
      if (to == kChainEnd) break;
      if (to == kChainBroken) {
        broken = true;
        break;
      }
      k = to;
    }
  }
  // Pass 2: each node as the one-pass walk checks it, in the same order, so
  // the same first fault ends it with the same nodes claimed.
  constexpr size_t kAhead = 16;
  const size_t reached = order->size();
  uint32_t capitals = 0;
  int64_t prevAt = 0;
  for (size_t j = 0; j < reached; ++j) {
    if (j + kAhead < reached) __builtin_prefetch(&Nodes[(*order)[j + kAhead]]);
    if (j + kAhead / 2 < reached)
      __builtin_prefetch(Keys.data() + Nodes[(*order)[j + kAhead / 2]].KeyAt);
    const size_t k = (*order)[j];
    Node &n = Nodes[k];
    const int64_t at = OffsetOf(k);
    bool sound = n.List < 0 && n.Previous == prevAt;  // met twice: a cycle, or two lists' node
    if (sound && j > 0 && CompareKeys(Key((*order)[j - 1]), Key(k)) > 0) sound = false;
    if (!sound) {
      order->resize(j);
      if (upper != nullptr) *upper = capitals;
      return false;
    }
    n.List = static_cast<int8_t>(i);
    const std::string_view key = Key(k);
    capitals += std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (n.Next == 0) {
      if (upper != nullptr) *upper = capitals;
      return at == last;
    }
    prevAt = at;
  }
  if (upper != nullptr) *upper = capitals;
  return false;  // a link that is no node start, or more steps than nodes
}

}  // namespace merix
