// Every node of an index file in memory, read in one sequential pass: what
// the list cache's load, the whole-file writers and the verifier walk
// instead of reading one node per step. Memory: 24 bytes per node plus the
// keys' bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "format.h"
#include "status.h"

namespace merix {

struct NodeTable {
  struct Node {
    int32_t DBOffset = 0, Next = 0, Previous = 0;
    uint32_t KeyAt = 0;  // into Keys
    uint16_t KeyLen = 0;
    bool Deleted = false;  // first mark byte '*'
    int8_t List = -1;          // the list whose walk reached it, -1 for none yet
  };
  std::vector<Node> Nodes;
  std::vector<char> Keys;
  // Each node's successor by index (kChainEnd, kChainBroken for a link that
  // is no node start), made by the load: what the walks' first pass follows.
  static constexpr int32_t kChainEnd = -1, kChainBroken = -2;
  std::vector<int32_t> Chain;
  size_t Stride = 1, Rows = 0;  // node k's successor is at Chain[(k % Stride) * Rows + k / Stride]
  size_t ChainAt(size_t k) const { return (k % Stride) * Rows + k / Stride; }
  int64_t FileLength = 0;

  // Reads the nodes of a file of `length` bytes through `read` (exactly n
  // bytes at off, or not Ok). `progress` gets the fraction read. `header`,
  // when given, is the file's header: the lists it starts tell how the
  // successor array is laid out (a record's nodes lie side by side, one
  // per list, so node k is usually list k mod n's: each list's successors
  // are kept together, and a walk jumps about a fifth of the array).
  Status Load(const std::function<Status(int64_t off, void *buf, size_t n)> &read, int64_t length,
              const std::function<void(double)> &progress = nullptr,
              const uint8_t *header = nullptr);

  std::string_view Key(size_t k) const { return {Keys.data() + Nodes[k].KeyAt, Nodes[k].KeyLen}; }
  // The node starting at `off`, or -1 when no whole node starts there.
  int64_t IndexOf(int64_t off) const {
    return format::IsNodeStart(off, FileLength)
               ? (off - static_cast<int64_t>(format::kIndexHeaderBytes)) /
                     static_cast<int64_t>(format::kNodeBytes)
               : -1;
  }
  static int64_t OffsetOf(size_t k) {
    return static_cast<int64_t>(format::kIndexHeaderBytes) +
           static_cast<int64_t>(k) * static_cast<int64_t>(format::kNodeBytes);
  }

  // Walks list i from `first` and claims its nodes (List = i). Sound when
  // every link is a node start, no node is met twice (in this list or
  // another one's), every back link matches, the walk ends at `last`, and
  // the keys do not decrease. `order` receives the nodes reached, in order,
  // up to the first fault; `upper`, when given, the number of them whose
  // key holds an ASCII capital.
  bool WalkSound(int i, int32_t first, int32_t last, std::vector<uint32_t> *order,
                 uint32_t *upper = nullptr);
};

}  // namespace merix
