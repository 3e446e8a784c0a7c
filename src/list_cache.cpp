// The five lists of an index file, kept in memory between calls.
//
// Why a copy may be trusted: the result of every walk (where an insertion
// goes, which node a deletion marks, what a find returns, where a step
// leads) depends only on the lists' order, keys and DBOffsets. A writer that
// follows the file format changes those only by appending nodes (the file
// grows) or by replacing the file (a purge or a rebuild writes a new file and
// renames it over the old name: a new inode). Deletion changes node marks,
// which are never kept here. So the copy is used only when the file opened
// is provably the one this INDEX left: same device and inode, same length,
// same 1790-byte header, same modification and change times as recorded
// after our own last write, and no failed write of ours since; or the same
// device and inode, grown by nodes whose insertion the neighbours' links
// prove (Follow). Anything else -- a hand edit that keeps the length, a
// deletion by another process, a fault, any doubt -- drops the copy, and
// the next walk reads the file again in one sequential pass. Lists found
// damaged on that read are not kept; their walks go to the file, which
// reports the damage as before.
#include "list_cache.h"

#ifndef MERIX_NO_LIST_CACHE

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <vector>

#include "format.h"
#include "index.h"
#include "key_order.h"
#include "node_table.h"
#include "platform/platform.h"

namespace merix {

using namespace format;

namespace {

std::atomic<bool> gEnabled{true};
std::atomic<uint64_t> gLoads{0};

// Byte order of unsigned characters, as the lists are sorted.
struct ByteLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareKeys(a, b) < 0; }
};

bool HasUpper(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

std::string Fold(std::string_view s) {
  std::string f(s);
  for (char &c : f)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return f;
}

struct Node {
  int32_t Offset;
  int32_t DBOffset;
};

// Nodes and keys come from their list's pool (List::Pool).
using Tree = std::pmr::multimap<std::pmr::string, Node, ByteLess>;

// Nodes by DBOffset, in groups of nearby offsets (1 KB of the database file
// each): a lookup hashes the group and scans its few entries, and a growing
// table never rehashes more than one entry per group, so no insertion costs
// a copy of the whole table.
class ByRecord {
 public:
  // False when `off` is there already (two nodes of one record).
  bool Add(int32_t off, Tree::iterator it) {
    auto &g = Groups[off >> kGroupBits];
    for (const auto &e : g)
      if (e.first == off) return false;
    if (g.empty()) g.reserve(kGroupStart);  // no copies while a group fills
    g.emplace_back(off, it);
    return true;
  }
  // Room for about `entries` entries spread over groups of the usual fill.
  void Reserve(size_t entries) { Groups.reserve(entries / kGroupStart + 1); }
  const Tree::iterator *Find(int32_t off) const {
    auto g = Groups.find(off >> kGroupBits);
    if (g == Groups.end()) return nullptr;
    for (const auto &e : g->second)
      if (e.first == off) return &e.second;
    return nullptr;
  }
  void clear() { Groups.clear(); }

 private:
  static constexpr int kGroupBits = 10;
  static constexpr size_t kGroupStart = 16;
  std::unordered_map<int32_t, std::vector<std::pair<int32_t, Tree::iterator>>> Groups;
};

struct List {
  // Every node of the list and every key too long to sit in its node comes
  // from one pool, let go of at once: a list only grows between two
  // clears, so nothing is freed on its own. A list built in key order then
  // lies in memory in that order (a search jumps about one region), and
  // dropping it costs one release, not one free a node.
  std::pmr::monotonic_buffer_resource Pool;
  Tree Order{&Pool};  // iteration order is list order
  // Every node of a sound list by its record: made by the load (empty for
  // a new file), then kept up to date by every insertion.
  ByRecord ByDBOffset;
  bool DuplicateDBOffsets = false;
  // Where the last insertion walk stopped, for the insertion that follows.
  bool HaveStop = false;
  Tree::iterator Stop;
  // For the exact find. Keys holding an ASCII capital: while there is none,
  // every key is its own folded form and the exact find is a plain lookup
  // of the folded search key.
  size_t UpperKeys = 0;
  // Otherwise the least key (in list order) of each group of keys equal but
  // for ASCII case. Built on first use.
  bool HaveFolded = false;
  std::unordered_map<std::string, std::string> LeastOfFolded;
  bool Sound = false;
  // Some nodes of Order, in order, each with its key's first 8 bytes: a
  // search looks here first (a small array, in the cache) and walks the
  // few nodes from the sample it finds, where a descent from the tree's
  // root misses the cache at nearly every level of a large list. An
  // insertion keeps every iterator valid, so the samples stay in order and
  // only gain nodes between them; a walk that goes far adds samples on its
  // way.
  struct Sample {
    uint64_t Prefix;
    Tree::iterator It;
  };
  static constexpr size_t kSampleGap = 16;  // nodes between samples made by a build
  static constexpr size_t kLongWalk = 32;   // a walk adds a sample every so many nodes
  std::vector<Sample> Samples;

  // The first node whose key is above `key` (`upper`) or not below it.
  Tree::iterator Bound(std::string_view key, bool upper) {
    const uint64_t prefix = key_order::BigEndianAt(key, 0);
    // Whether the bound lies after a node with this key.
    auto past = [&](std::string_view k) {
      const int c = CompareKeys(k, key);
      return upper ? c <= 0 : c < 0;
    };
    // Prefixes in order never contradict the keys' order.
    auto s = std::partition_point(Samples.begin(), Samples.end(), [&](const Sample &x) {
      return x.Prefix != prefix ? x.Prefix < prefix : past(x.It->first);
    });
    size_t at = static_cast<size_t>(s - Samples.begin());
    Tree::iterator it = at == 0 ? Order.begin() : std::next(Samples[at - 1].It);
    // The walk ends at the next sample at the latest, which is not passed.
    Sample fresh[8];
    size_t made = 0, steps = 0;
    for (; it != Order.end() && past(it->first); ++it)
      if (++steps % kLongWalk == 0) {
        fresh[made++] = Sample{key_order::BigEndianAt(it->first, 0), it};
        if (made == std::size(fresh)) {
          Samples.insert(Samples.begin() + static_cast<std::ptrdiff_t>(at), fresh, fresh + made);
          at += made;
          made = 0;
        }
      }
    if (made != 0)
      Samples.insert(Samples.begin() + static_cast<std::ptrdiff_t>(at), fresh, fresh + made);
    return it;
  }

  void Clear() {
    Order.clear();
    Samples.clear();
    Pool.release();
    ByDBOffset.clear();
    DuplicateDBOffsets = false;
    HaveStop = false;
    UpperKeys = 0;
    HaveFolded = false;
    LeastOfFolded.clear();
    Sound = false;
  }
  void NoteDBOffset(Tree::iterator it) {
    if (!ByDBOffset.Add(it->second.DBOffset, it)) DuplicateDBOffsets = true;
  }
  void NoteFolded(std::string_view key) {
    if (!HaveFolded) return;
    auto [it, inserted] = LeastOfFolded.emplace(Fold(key), std::string(key));
    if (!inserted && ByteLess{}(key, it->second)) it->second = key;
  }
};

struct Located {
  int List = -1;  // -1: no node of a kept list here
  Tree::iterator It;
};

}  // namespace

struct ListCache::State {
  INDEX *Owner = nullptr;
  bool Loaded = false;     // Lists mirror the file this INDEX left
  bool Valid = false;      // and that file is the one open in this call
  bool LoadTried = false;  // a load in this call failed: walk the file
  List Lists[kIndexCount];
  // Node number (offset 1790 + 274 * k) to list and place, for every node
  // of a sound list: made by the load (empty for a new file), then kept up
  // to date by every insertion. In pages of a fixed size, so a growing file
  // never costs one call a copy of the whole table.
  static constexpr size_t kPageBits = 12;
  static constexpr size_t kPageNodes = size_t{1} << kPageBits;
  std::vector<std::unique_ptr<Located[]>> ByOffset;
  static size_t NodeNumber(int32_t off) {
    return static_cast<size_t>(off - static_cast<int32_t>(kIndexHeaderBytes)) / kNodeBytes;
  }
  void NoteOffset(int32_t off, int list, Tree::iterator it) {
    const size_t k = NodeNumber(off);
    const size_t page = k >> kPageBits;
    if (page >= ByOffset.size()) ByOffset.resize(page + 1);
    if (!ByOffset[page]) ByOffset[page] = std::make_unique<Located[]>(kPageNodes);
    ByOffset[page][k & (kPageNodes - 1)] = Located{list, it};
  }
  const Located *Find(int32_t off) const {
    if (off < static_cast<int32_t>(kIndexHeaderBytes) ||
        (off - static_cast<int32_t>(kIndexHeaderBytes)) % static_cast<int32_t>(kNodeBytes) != 0)
      return nullptr;
    const size_t k = NodeNumber(off);
    const size_t page = k >> kPageBits;
    if (page >= ByOffset.size() || !ByOffset[page]) return nullptr;
    const Located &at = ByOffset[page][k & (kPageNodes - 1)];
    return at.List >= 0 ? &at : nullptr;
  }

  // Another writer's changes were taken in while a killed in-place append
  // had left its journal: its recovery may cut the files back and the
  // same offsets be written again, which no later proof could see. The
  // copy serves this call only.
  bool ForThisCallOnly = false;
  void NoteForeignChange() {
    const std::string &j = Owner->AppendJournal;
    platform::FileId id;
    if (!j.empty() && platform::StatPath(j.c_str(), &id) != ENOENT) ForThisCallOnly = true;
  }
  bool HaveProof = false;
  platform::FileId Proof;
  uint8_t ProofHeader[kIndexHeaderBytes];
  uint64_t ProofWrites = 0;

  // The last load's nodes, kept until every list has been walked (in list
  // order, so each list claims exactly the nodes it would in one pass) and
  // every sound one built from its walk: a call walks and builds only the
  // lists it uses. The table mirrors the file as loaded, so before
  // anything changes the lists (an insertion, a followed append) every
  // list is built from it.
  NodeTable Table;
  uint8_t TableHeader[kIndexHeaderBytes];  // the header the table was read with
  std::vector<uint32_t> Walks[kIndexCount];
  int Walked = kIndexCount;        // lists 0..Walked-1 have been walked
  bool Pending[kIndexCount] = {};  // walked, sound, not built yet
  // Keys with a capital in the walk, counted by the walk.
  uint32_t PendingUpper[kIndexCount] = {};
  int PendingCount = 0;
  void WalkTo(int i);
  void Build(int i);
  void BuildAll() {
    for (int i = 0; i < kIndexCount; ++i) Build(i);
  }
  void FreeTableWhenDone() {
    if (Walked == kIndexCount && PendingCount == 0) Table = NodeTable{};
  }
  // A node of a list walked but not built, from the table.
  const NodeTable::Node *PendingNode(int32_t off) const {
    if (PendingCount == 0) return nullptr;
    const int64_t k = Table.IndexOf(off);
    if (k < 0) return nullptr;
    const NodeTable::Node &n = Table.Nodes[static_cast<size_t>(k)];
    return n.List >= 0 && Pending[n.List] ? &n : nullptr;
  }

  void Drop() {
    ForThisCallOnly = false;
    for (List &l : Lists) l.Clear();
    ByOffset.clear();
    for (int i = 0; i < kIndexCount; ++i) {
      Pending[i] = false;
      PendingUpper[i] = 0;
      std::vector<uint32_t>().swap(Walks[i]);
    }
    PendingCount = 0;
    Walked = kIndexCount;
    Table = NodeTable{};
    Loaded = Valid = HaveProof = false;
  }
  bool Load();
  bool Follow(const INDEX &ix);
  void Add(int i, Tree::iterator hint, std::string_view key, int32_t at, int32_t dbOffset) {
    List &l = Lists[i];
    if (HasUpper(key)) ++l.UpperKeys;
    l.NoteFolded(key);
    auto it = l.Order.emplace_hint(hint, key, Node{at, dbOffset});
    l.NoteDBOffset(it);
    NoteOffset(at, i, it);
  }
};

namespace {

bool SameFile(const platform::FileId &a, const platform::FileId &b) {
  return a.Device == b.Device && a.Inode == b.Inode && a.Length == b.Length &&
         a.ModifiedNs == b.ModifiedNs && a.ChangedNs == b.ChangedNs;
}

}  // namespace

// One sequential read of the whole file (NodeTable); each list is then
// walked in memory and checked (NodeTable::WalkSound) when a call first
// needs it, the lists before it first: links to node starts, no node
// twice, back links that match, the header's last node, keys in order. A
// list that fails is left to the file. Nodes claimed by a damaged list stay
// claimed, so a later list that reaches them is found damaged too.
bool ListCache::State::Load() {
  Drop();
  ++gLoads;
  const File &f = Owner->IdxFile;
  if (Table.Load([&f](int64_t off, void *buf, size_t n) { return f.ReadExact(off, buf, n); },
                 f.Length, nullptr, Owner->IHeader.Buffer) != Status::Ok)
    return false;
  std::memcpy(TableHeader, Owner->IHeader.Buffer, kIndexHeaderBytes);
  Walked = 0;
  Loaded = Valid = true;
  NoteForeignChange();
  return true;
}

void ListCache::State::WalkTo(int i) {
  for (; Walked <= i && Walked < kIndexCount; ++Walked) {
    const int w = Walked;
    uint32_t upper = 0;
    if (!Table.WalkSound(w, GetI32(TableHeader + ListFirstAt(w)),
                         GetI32(TableHeader + ListLastAt(w)), &Walks[w], &upper))
      continue;
    Lists[w].Sound = true;
    if (!Walks[w].empty()) {
      PendingUpper[w] = upper;  // counted by the walk, which touched every node
      Pending[w] = true;
      ++PendingCount;
    }
  }
  FreeTableWhenDone();
}

// The lookups by node and by record of a walked list, kept up to date by
// every insertion from then on.
void ListCache::State::Build(int i) {
  WalkTo(i);
  if (!Pending[i]) return;
  List &l = Lists[i];
  l.ByDBOffset.Reserve(Walks[i].size());
  l.Samples.reserve(Walks[i].size() / List::kSampleGap + 1);
  const std::vector<uint32_t> &w = Walks[i];
  for (size_t j = 0; j < w.size(); ++j) {
    // In list order, so about the table at random: the nodes and keys a
    // few steps on are asked for ahead.
    if (j + 16 < w.size()) __builtin_prefetch(&Table.Nodes[w[j + 16]]);
    if (j + 8 < w.size()) __builtin_prefetch(Table.Keys.data() + Table.Nodes[w[j + 8]].KeyAt);
    const uint32_t k = w[j];
    const int32_t off = static_cast<int32_t>(NodeTable::OffsetOf(k));
    const std::string_view key = Table.Key(k);
    auto it = l.Order.emplace_hint(l.Order.end(), key, Node{off, Table.Nodes[k].DBOffset});
    NoteOffset(off, i, it);
    l.NoteDBOffset(it);
    if (j % List::kSampleGap == 0) l.Samples.push_back({key_order::BigEndianAt(key, 0), it});
  }
  l.UpperKeys = PendingUpper[i];
  Pending[i] = false;
  std::vector<uint32_t>().swap(Walks[i]);
  --PendingCount;
  FreeTableWhenDone();
}

// Another writer between two of our calls: the file is the one the proof
// was recorded for (same device and inode, no failed write of ours), and it
// only grew. A writer that follows the format changes the lists only by
// appending nodes and bending, for each run of new nodes that ends up
// adjacent in a list, the Next link of the old node before the run and the
// Previous link of the old node after it (and the header's list ends where
// a run reaches an end). So the appended nodes are read, grouped into runs
// by their own links, and each run is accepted only when its old
// neighbours are adjacent in the copy, the file's links of both neighbours
// now lead into the run (their keys and DBOffsets as held), the keys keep
// their order, and the header's list ends are those the runs explain. Then
// the walk of every list in the file is the held order with the runs put
// in: what a full load would build. Anything else is not explained and
// drops the copy.
bool ListCache::State::Follow(const INDEX &ix) {
  const File &f = ix.IdxFile;
  BuildAll();  // from the table, which mirrors the file the proof was recorded for
  for (const List &l : Lists)
    if (!l.Sound) return false;
  const int64_t oldEnd =
      kIndexHeaderBytes + NodeCapacity(Proof.Length) * static_cast<int64_t>(kNodeBytes);
  const int64_t newEnd =
      kIndexHeaderBytes + NodeCapacity(f.Length) * static_cast<int64_t>(kNodeBytes);
  if (newEnd <= oldEnd || newEnd > INT32_MAX) return false;
  const size_t count = static_cast<size_t>((newEnd - oldEnd) / static_cast<int64_t>(kNodeBytes));
  // Many new nodes: one sequential load costs less than checking them.
  const size_t held = static_cast<size_t>(NodeCapacity(Proof.Length));
  if (count > std::max<size_t>(4096, held / 8)) return false;
  std::vector<uint8_t> buf(count * kNodeBytes);
  if (f.ReadExact(oldEnd, buf.data(), buf.size()) != Status::Ok) return false;

  struct New {
    std::string_view Key;
    int32_t DBOffset, Next, Previous;
    bool Seen;
  };
  std::vector<New> nodes(count);
  for (size_t k = 0; k < count; ++k) {
    const uint8_t *p = buf.data() + k * kNodeBytes;
    nodes[k] = {NodeKey(p), GetI32(p + kNodeDBOffsetOffset), GetI32(p + kNodeNextOffset),
                GetI32(p + kNodePreviousOffset), false};
  }
  auto newIndex = [&](int32_t off) -> int64_t {
    if (off < oldEnd || off >= newEnd || (off - oldEnd) % static_cast<int64_t>(kNodeBytes) != 0)
      return -1;
    return (off - oldEnd) / static_cast<int64_t>(kNodeBytes);
  };
  auto offsetOf = [&](size_t k) {
    return static_cast<int32_t>(oldEnd + static_cast<int64_t>(k) * kNodeBytes);
  };
  // One neighbour of a run, read from the file: its link toward the run,
  // and that it still holds the key and DBOffset held here.
  auto neighbourLeads = [&](const Located &n, int32_t at, size_t field, int32_t want) {
    uint8_t node[kNodeBytes];
    if (f.ReadExact(at, node, kNodeBytes) != Status::Ok) return false;
    return GetI32(node + field) == want &&
           GetI32(node + kNodeDBOffsetOffset) == n.It->second.DBOffset &&
           NodeKey(node) == std::string_view(n.It->first);
  };

  struct Run {
    int List;
    int32_t Before, After;  // old neighbours, 0 for a list end
    std::vector<size_t> Nodes;
  };
  std::vector<Run> runs;
  int32_t first[kIndexCount], last[kIndexCount];
  for (int i = 0; i < kIndexCount; ++i) {
    first[i] = GetI32(ProofHeader + ListFirstAt(i));
    last[i] = GetI32(ProofHeader + ListLastAt(i));
  }
  for (size_t k = 0; k < count; ++k) {
    if (newIndex(nodes[k].Previous) >= 0) continue;  // inside a run
    Run run;
    run.Before = nodes[k].Previous;
    const Located *before = nullptr, *after = nullptr;
    if (run.Before != 0 && (before = Find(run.Before)) == nullptr) return false;
    size_t cur = k;
    nodes[k].Seen = true;
    run.Nodes.push_back(k);
    for (;;) {
      const int64_t m = newIndex(nodes[cur].Next);
      if (m < 0) break;
      New &n = nodes[static_cast<size_t>(m)];
      if (n.Seen || n.Previous != offsetOf(cur) || CompareKeys(nodes[cur].Key, n.Key) > 0)
        return false;
      n.Seen = true;
      cur = static_cast<size_t>(m);
      run.Nodes.push_back(cur);
    }
    run.After = nodes[cur].Next;
    if (run.After != 0 && (after = Find(run.After)) == nullptr) return false;
    // The list of the run: its neighbours', or the empty list whose header
    // now names it as its only run.
    if (before != nullptr && after != nullptr && before->List != after->List) return false;
    run.List = before != nullptr ? before->List : after != nullptr ? after->List : -1;
    if (run.List < 0) {
      for (int i = 0; i < kIndexCount && run.List < 0; ++i)
        if (Lists[i].Order.empty() && first[i] == 0 && ix.IHeader.IDXOffset(i) == offsetOf(k))
          run.List = i;
      if (run.List < 0) return false;
    }
    const Tree &t = Lists[run.List].Order;
    // Adjacent in the held order, keys in order around the run.
    if (before != nullptr) {
      auto nx = std::next(before->It);
      if ((after != nullptr ? nx != after->It : nx != t.end()) ||
          CompareKeys(before->It->first, nodes[k].Key) > 0)
        return false;
    } else if (after != nullptr ? after->It != t.begin() : !t.empty()) {
      return false;
    }
    if (after != nullptr && CompareKeys(nodes[cur].Key, after->It->first) > 0) return false;
    // The file's links of both neighbours lead into the run; the runs that
    // reach a list end become the end the header must name.
    if (before != nullptr) {
      if (!neighbourLeads(*before, run.Before, kNodeNextOffset, offsetOf(k))) return false;
    } else {
      if (first[run.List] != GetI32(ProofHeader + ListFirstAt(run.List))) return false;
      first[run.List] = offsetOf(k);
    }
    if (after != nullptr) {
      if (!neighbourLeads(*after, run.After, kNodePreviousOffset, offsetOf(cur))) return false;
    } else {
      if (last[run.List] != GetI32(ProofHeader + ListLastAt(run.List))) return false;
      last[run.List] = offsetOf(cur);
    }
    runs.push_back(std::move(run));
  }
  for (const New &n : nodes)
    if (!n.Seen) return false;  // new nodes that link only among themselves
  for (int i = 0; i < kIndexCount; ++i)
    if (ix.IHeader.IDXOffset(i) != first[i] || ix.IHeader.IDXLast(i) != last[i]) return false;

  // Explained: the runs go in before their old successors.
  for (const Run &run : runs) {
    Tree &t = Lists[run.List].Order;
    const Tree::iterator hint = run.After != 0 ? Find(run.After)->It : t.end();
    for (size_t k : run.Nodes) Add(run.List, hint, nodes[k].Key, offsetOf(k), nodes[k].DBOffset);
  }
  for (List &l : Lists) l.HaveStop = false;
  Proof = f.Id;
  std::memcpy(ProofHeader, ix.IHeader.Buffer, kIndexHeaderBytes);
  return true;
}

namespace internal {
void SetListCacheEnabled(bool on) { gEnabled.store(on); }
bool ListCacheEnabled() { return gEnabled.load(); }
uint64_t ListCacheLoads() { return gLoads.load(); }
}  // namespace internal

ListCache *ListCache::Create(INDEX &owner) {
  // Out of memory for the state must not leak the object made before it.
  std::unique_ptr<ListCache> c(new ListCache);
  c->S = new State;
  c->S->Owner = &owner;
  return c.release();
}

void ListCache::Destroy(ListCache *c) {
  if (c == nullptr) return;
  delete c->S;
  delete c;
}

void ListCache::Reset() { S->Drop(); }

void ListCache::NoteCreated(const INDEX &) {
  S->Drop();
  if (!gEnabled.load()) return;
  for (List &l : S->Lists) l.Sound = true;
  S->Loaded = S->Valid = true;
  S->LoadTried = false;
}

void ListCache::Validate(const INDEX &ix) {
  S->Valid = false;
  S->LoadTried = false;
  if (gEnabled.load() && S->Loaded && S->HaveProof && !ix.IdxFile.WriteFailed &&
      SameFile(S->Proof, ix.IdxFile.Id) &&
      std::memcmp(S->ProofHeader, ix.IHeader.Buffer, kIndexHeaderBytes) == 0) {
    S->Valid = true;
    S->ProofWrites = ix.IdxFile.Writes;
    return;
  }
  if (gEnabled.load() && S->Loaded && S->HaveProof && !ix.IdxFile.WriteFailed &&
      S->Proof.SameFileAs(ix.IdxFile.Id) && S->Follow(ix)) {
    S->NoteForeignChange();
    S->Valid = true;
    S->ProofWrites = ix.IdxFile.Writes;
    return;
  }
  S->Drop();
}

void ListCache::Prove(const INDEX &ix) {
  // Called while the call still holds the lock, after its last write. The
  // copy is trusted only inside a locked call: the next call validates it
  // again against what is recorded here.
  const bool wroteSince = !S->HaveProof || S->ProofWrites != ix.IdxFile.Writes;
  if (ix.IdxFile.WriteFailed || ix.DirtySegments != 0 || (wroteSince && !S->Valid) ||
      S->ForThisCallOnly) {
    S->Drop();
    return;
  }
  S->Valid = false;
  if (!wroteSince) return;  // nothing written: the recorded proof still holds
  platform::FileId id = ix.EndId;
  if (!ix.HeaderFresh || (!ix.EndIdKnown && platform::Stat(ix.IdxFile.H, &id) != 0) ||
      id.Length != ix.IdxFile.Length) {
    S->Drop();
    return;
  }
  S->Proof = id;
  std::memcpy(S->ProofHeader, ix.IHeader.Buffer, kIndexHeaderBytes);
  S->ProofWrites = ix.IdxFile.Writes;
  S->HaveProof = true;
}

bool ListCache::Usable(int i) {
  if (i < 0 || i >= kIndexCount || !gEnabled.load()) return false;
  if (!S->Valid) {
    if (S->LoadTried || !S->Owner->IdxFile.IsOpen()) return false;
    S->LoadTried = true;
    if (!S->Load()) {
      S->Drop();
      return false;
    }
  }
  S->Build(i);
  const List &l = S->Lists[i];
  return l.Sound && l.Order.empty() == (S->Owner->IHeader.IDXOffset(i) == 0);
}

bool ListCache::Searchable(int i) {
  if (i < 0 || i >= kIndexCount || !gEnabled.load()) return false;
  if (!S->Valid) {
    if (S->LoadTried || !S->Owner->IdxFile.IsOpen()) return false;
    S->LoadTried = true;
    if (!S->Load()) {
      S->Drop();
      return false;
    }
  }
  S->WalkTo(i);
  if (S->Pending[i]) return S->Owner->IHeader.IDXOffset(i) != 0;
  return Usable(i);
}

void ListCache::FindStop(int i, std::string_view key, Stop *out) {
  Tree &t = S->Lists[i].Order;
  auto it = S->Lists[i].Bound(key, true);
  if (it == t.end()) it = std::prev(it);
  S->Lists[i].HaveStop = true;
  S->Lists[i].Stop = it;
  out->Offset = it->second.Offset;
  out->Compare = CompareKeys(key, it->first);
  out->Previous = it == t.begin() ? 0 : std::prev(it)->second.Offset;
  auto nx = std::next(it);
  out->Next = nx == t.end() ? 0 : nx->second.Offset;
}

bool ListCache::WalkReaches(int i, int32_t off) {
  List &l = S->Lists[i];
  if (!S->Valid || !l.HaveStop) return false;
  const Located *at = S->Find(off);
  if (at == nullptr || at->List != i) return false;
  // The walk stops at the first node whose key is above the new key, or
  // at the last node: it has read every node before that one.
  if (std::next(l.Stop) == l.Order.end()) return true;
  return at->It == l.Stop || ByteLess{}(at->It->first, l.Stop->first);
}

void ListCache::NoteRewrite(int i, int32_t off) {
  if (!S->Valid) return;
  S->BuildAll();  // before anything changes: the table mirrors the file as loaded
  const Located *at = S->Find(off);
  if (at != nullptr && at->List != i) S->Drop();
}

void ListCache::NoteInsert(int i, std::string_view key, int32_t at, int32_t dbOffset, int32_t stop,
                           bool after) {
  if (!S->Valid) return;
  S->BuildAll();  // before anything changes: the table mirrors the file as loaded
  if (!S->Lists[i].Sound) return;
  List &l = S->Lists[i];
  Tree::iterator hint = l.Order.end();
  if (stop != 0) {
    if (!l.HaveStop || l.Stop->second.Offset != stop) {
      S->Drop();  // cannot happen with a sound copy; never guess
      return;
    }
    hint = after ? std::next(l.Stop) : l.Stop;
  }
  l.HaveStop = false;
  if (HasUpper(key)) ++l.UpperKeys;
  l.NoteFolded(key);
  auto it = l.Order.emplace_hint(hint, key, Node{at, dbOffset});
  l.NoteDBOffset(it);
  S->NoteOffset(at, i, it);
}

Status ListCache::FindNode(int i, std::string_view key, int32_t dbOffset, int32_t *at) {
  List &l = S->Lists[i];
  if (!l.DuplicateDBOffsets) {
    const Tree::iterator *it = l.ByDBOffset.Find(dbOffset);
    if (it == nullptr || (*it)->first != key) return Status::NotFound;
    *at = (*it)->second.Offset;
    return Status::Ok;
  }
  auto [lo, hi] = l.Order.equal_range(key);
  for (auto it = lo; it != hi; ++it)
    if (it->second.DBOffset == dbOffset) {
      *at = it->second.Offset;
      return Status::Ok;
    }
  return Status::NotFound;
}

bool ListCache::LinkAt(int32_t off, bool forward, int32_t *link) {
  if (!S->Valid || !gEnabled.load()) return false;
  if (const NodeTable::Node *n = S->PendingNode(off)) {
    *link = forward ? n->Next : n->Previous;
    return true;
  }
  const Located *found = S->Find(off);
  if (found == nullptr) return false;
  const Tree &t = S->Lists[found->List].Order;
  auto it = found->It;
  if (forward) {
    auto nx = std::next(it);
    *link = nx == t.end() ? 0 : nx->second.Offset;
  } else {
    *link = it == t.begin() ? 0 : std::prev(it)->second.Offset;
  }
  return true;
}

bool ListCache::DBOffsetOf(int32_t off, int32_t *dbOffset) {
  if (!S->Valid || !gEnabled.load()) return false;
  if (const NodeTable::Node *n = S->PendingNode(off)) {
    *dbOffset = n->DBOffset;
    return true;
  }
  const Located *found = S->Find(off);
  if (found == nullptr) return false;
  *dbOffset = found->It->second.DBOffset;
  return true;
}

int32_t ListCache::FindExact(int i, std::string_view key) {
  if (S->Pending[i]) {
    if (S->PendingUpper[i] != 0) {
      S->Build(i);
    } else {
      // Only keys without capitals: the first key in list order equal to
      // the folded search key, found in the walk (which is in key order).
      const std::string folded = Fold(key);
      const std::vector<uint32_t> &w = S->Walks[i];
      auto it = std::lower_bound(
          w.begin(), w.end(), std::string_view(folded),
          [&](uint32_t k, std::string_view v) { return CompareKeys(S->Table.Key(k), v) < 0; });
      return it == w.end() || S->Table.Key(*it) != folded ? 0 : S->Table.Nodes[*it].DBOffset;
    }
  }
  List &l = S->Lists[i];
  if (l.UpperKeys == 0) {
    // Only keys without capitals: the one key equal to `key` but for case
    // is its folded form, and its first node in list order is the match.
    const std::string folded = Fold(key);
    auto it = l.Bound(folded, false);
    return it == l.Order.end() || std::string_view(it->first) != folded ? 0 : it->second.DBOffset;
  }
  if (!l.HaveFolded) {
    l.HaveFolded = true;
    for (const auto &[k, node] : l.Order) l.NoteFolded(k);
  }
  auto g = l.LeastOfFolded.find(Fold(key));
  if (g == l.LeastOfFolded.end()) return 0;
  auto it = l.Bound(g->second, false);
  return it == l.Order.end() ? 0 : it->second.DBOffset;
}

int32_t ListCache::FindPartial(int i, std::string_view key) {
  if (S->Pending[i]) {
    for (uint32_t k : S->Walks[i])
      if (S->Table.Key(k).find(key) != std::string_view::npos) return S->Table.Nodes[k].DBOffset;
    return 0;
  }
  for (const auto &[k, node] : S->Lists[i].Order)
    if (k.find(key) != std::string::npos) return node.DBOffset;
  return 0;
}

}  // namespace merix

#endif  // MERIX_NO_LIST_CACHE
