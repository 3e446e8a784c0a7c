#include "node_table.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "key_order.h"

namespace merix {

using namespace format;

Status NodeTable::Load(const std::function<Status(int64_t, void *, size_t)> &read, int64_t length,
                       const std::function<void(double)> &progress) {
  FileLength = length;
  Nodes.clear();
  Keys.clear();
  Chain.clear();
  // Links are 32-bit: a node that starts beyond them cannot be reached.
  const int64_t count = std::min<int64_t>(
      NodeCapacity(length), (INT32_MAX - static_cast<int64_t>(kIndexHeaderBytes)) / kNodeBytes + 1);
  Nodes.resize(static_cast<size_t>(count));
  Chain.resize(static_cast<size_t>(count));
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
      Chain[static_cast<size_t>(k)] = to < 0 && r.Next != 0 ? kChainBroken : static_cast<int32_t>(to);
      r.KeyAt = static_cast<uint32_t>(Keys.size());
      r.KeyLen = static_cast<uint16_t>(key.size());
      r.Deleted = p[kNodeMarkOffset] == kDeletedByte;
      r.Upper = false;
      for (char c : key) r.Upper = r.Upper || (c >= 'A' && c <= 'Z');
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
  if (Chain.size() != Nodes.size()) {
    Chain.resize(Nodes.size());
    for (size_t k = 0; k < Nodes.size(); ++k) {
      const int32_t next = Nodes[k].Next;
      const int64_t to = next == 0 ? kChainEnd : IndexOf(next);
      Chain[k] = to < 0 ? (next == 0 ? kChainEnd : kChainBroken) : static_cast<int32_t>(to);
    }
  }
  // Pass 1: the nodes the links reach, at most every node once more (a
  // cycle is then found by the check: some node is met twice).
  const int64_t head = IndexOf(first);
  bool broken = head < 0;
  if (!broken) {
    int32_t k = static_cast<int32_t>(head);
    for (size_t steps = 0; steps <= Nodes.size(); ++steps) {
      order->push_back(static_cast<uint32_t>(k));
      const int32_t to = Chain[static_cast<size_t>(k)];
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
    capitals += n.Upper ? 1 : 0;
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
