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
  // Links are 32-bit: a node that starts beyond them cannot be reached.
  const int64_t count = std::min<int64_t>(
      NodeCapacity(length), (INT32_MAX - static_cast<int64_t>(kIndexHeaderBytes)) / kNodeBytes + 1);
  Nodes.resize(static_cast<size_t>(count));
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

bool NodeTable::WalkSound(int i, int32_t first, int32_t last, std::vector<uint32_t> *order) {
  order->clear();
  if (first == 0) return true;
  int64_t prevAt = 0;
  int64_t at = first;
  for (;;) {
    const int64_t k = IndexOf(at);
    if (k < 0) return false;
    Node &n = Nodes[static_cast<size_t>(k)];
    if (n.List >= 0) return false;  // met twice: a cycle, or a node of two lists
    if (n.Previous != prevAt) return false;
    // The walk jumps about the table: the node after next and the next
    // one's key are asked for while this key is compared (the next node
    // was asked for one step ago).
    if (const int64_t next = IndexOf(n.Next); next >= 0) {
      const Node &m = Nodes[static_cast<size_t>(next)];
      __builtin_prefetch(Keys.data() + m.KeyAt);
      if (const int64_t after = IndexOf(m.Next); after >= 0)
        __builtin_prefetch(&Nodes[static_cast<size_t>(after)]);
    }
    if (!order->empty() && CompareKeys(Key(order->back()), Key(static_cast<size_t>(k))) > 0)
      return false;
    n.List = static_cast<int8_t>(i);
    order->push_back(static_cast<uint32_t>(k));
    if (n.Next == 0) return at == last;
    prevAt = at;
    at = n.Next;
  }
}

}  // namespace merix
