// Micro-benchmarks of the two pieces every insertion runs five times:
// building a key from a record image, and finding where the new node goes
// in a sorted list.
//
//   BM_BuildKey/<type code>   one key segment of each type code group on a
//                             workload W field (1 int16, 2 char, 3 string,
//                             4 float, 6 uint32, 7 int32);
//   BM_BuildKeyW/<index>      the five keys of workload W (0 name, 1 city
//                             and name, 2 age, 3 salary, 4 id);
//   BM_PlaceInMemoryLists/<n> the insertion place in all five lists from
//                             the lists kept in memory (ListCache::FindStop);
//   BM_PlaceFileWalk/<n>      the same by walking the nodes in the file,
//                             one positioned read per node, as an insertion
//                             does without the in-memory lists;
//   BM_PlaceBufferWalk/<n>    the same walk over a copy of the whole file
//                             in memory: the walk without the reads.
// n is the number of records in an index file written by the whole-file
// index builder from the first n workload records; each iteration places
// the next (new) record, cycling over 1,000 of them.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"
#include "index.h"
#include "index_builder.h"
#include "list_cache.h"
#include "platform/platform.h"
#include "workload_w.h"

namespace {

namespace fmt = merix::format;
namespace pf = merix::platform;
using merix::INDEX;

constexpr size_t kProbes = 1000;

const std::vector<workload::Rec> &Records() {
  static const std::vector<workload::Rec> recs = workload::MakeRecords(100000 + kProbes);
  return recs;
}

// ---------------------------------------------------------------------------
// Keys

void DefineSegment(INDEX::IndexHeader *h, int list, int type, int32_t offset, int32_t length) {
  INDEX::IEntry e;
  e.InUse = 1;
  std::snprintf(e.Name, sizeof e.Name, "F%d", type);
  e.Offset = offset;
  e.Length = length;
  e.Type = static_cast<int16_t>(type);
  h->SetEntry(list, 0, e);
}

void BM_BuildKey(benchmark::State &state) {
  const int type = static_cast<int>(state.range(0));
  INDEX::IndexHeader h;
  switch (type) {
    case 1:
      DefineSegment(&h, 0, 1, 40, 5);
      state.SetLabel("int16 age");
      break;
    case 2:
      DefineSegment(&h, 0, 2, 0, 1);
      state.SetLabel("char, first of name");
      break;
    case 3:
      DefineSegment(&h, 0, 3, 0, 24);
      state.SetLabel("string name");
      break;
    case 4:
      DefineSegment(&h, 0, 4, 42, 15);
      state.SetLabel("float salary");
      break;
    case 6:
      DefineSegment(&h, 0, 6, 46, 10);
      state.SetLabel("uint32 id");
      break;
    case 7:
      DefineSegment(&h, 0, 7, 46, 11);
      state.SetLabel("int32 id");
      break;
  }
  const auto &recs = Records();
  INDEX::Key key;
  size_t r = 0;
  for (auto _ : state) {
    INDEX::BuildKeyFrom(h.Buffer, 0, recs[r].Bytes.data(), workload::kRecBytes, &key);
    benchmark::DoNotOptimize(key.Size);
    benchmark::ClobberMemory();
    if (++r == kProbes) r = 0;
  }
}
BENCHMARK(BM_BuildKey)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(6)->Arg(7);

void BM_BuildKeyW(benchmark::State &state) {
  const int list = static_cast<int>(state.range(0));
  static const char *kLabels[] = {"name", "city, name", "age", "salary", "id"};
  state.SetLabel(kLabels[list]);
  INDEX ix;
  for (const workload::Segment &s : workload::kSegments)
    ix.CreateIndex(s.Index, s.Entry, s.Type, s.Name, s.Offset, s.Length);
  const auto &recs = Records();
  INDEX::Key key;
  size_t r = 0;
  for (auto _ : state) {
    ix.BuildKey(list, recs[r].Bytes.data(), workload::kRecBytes, &key);
    benchmark::DoNotOptimize(key.Size);
    benchmark::ClobberMemory();
    if (++r == kProbes) r = 0;
  }
}
BENCHMARK(BM_BuildKeyW)->DenseRange(0, 4);

// ---------------------------------------------------------------------------
// Insertion place

// An index file of the first n workload records, opened by an INDEX, with
// the five keys of each probe record (records n .. n+999, not in the file).
struct Lists {
  std::string Dir;
  INDEX Ix;
  std::vector<std::array<INDEX::Key, fmt::kIndexCount>> Probes;
  std::vector<uint8_t> Whole;  // the file's bytes

  explicit Lists(size_t n) {
    char tmpl[] = "/tmp/micro_index.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    Dir = tmpl;
    const std::string path = Dir + "/w.idx";
    for (const workload::Segment &s : workload::kSegments)
      Ix.CreateIndex(s.Index, s.Entry, s.Type, s.Name, s.Offset, s.Length);
    const auto &recs = Records();
    merix::IndexBuilder b(Ix.IHeader.Buffer, workload::kRecBytes);
    const int32_t slot = static_cast<int32_t>(workload::kRecBytes + fmt::kMarkBytes);
    for (size_t r = 0; r < n; ++r)
      b.Add(static_cast<int32_t>(fmt::kDBHeaderBytes) + static_cast<int32_t>(r) * slot,
            recs[r].Bytes.data());
    pf::Handle h;
    if (pf::CreateExclusive(path.c_str(), &h) != 0 || b.Write(h) != merix::Status::Ok) std::abort();
    pf::Close(h);
    std::snprintf(Ix.IndexName, sizeof Ix.IndexName, "%s", path.c_str());
    if (Ix.OpenIndex() != 1) std::abort();
    Whole.resize(static_cast<size_t>(Ix.IdxFile.Length));
    if (Ix.IdxFile.ReadExact(0, Whole.data(), Whole.size()) != merix::Status::Ok) std::abort();
    Probes.resize(kProbes);
    for (size_t p = 0; p < kProbes; ++p)
      for (int i = 0; i < fmt::kIndexCount; ++i)
        Ix.BuildKey(i, recs[n + p].Bytes.data(), workload::kRecBytes, &Probes[p][i]);
  }
  ~Lists() {
    Ix.CloseIndex();
    std::remove((Dir + "/w.idx").c_str());
    rmdir(Dir.c_str());
  }
};

Lists &ListsOf(size_t n) {
  static std::map<size_t, std::unique_ptr<Lists>> made;
  auto &l = made[n];
  if (!l) l = std::make_unique<Lists>(n);
  return *l;
}

int CompareKeys(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const int r = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (r != 0) return r;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::string_view KeyOf(const uint8_t *node) {
  const char *v = reinterpret_cast<const char *>(node + fmt::kNodeValueOffset);
  return {v, strnlen(v, fmt::kNodeValueBytes)};
}

void BM_PlaceInMemoryLists(benchmark::State &state) {
  Lists &l = ListsOf(static_cast<size_t>(state.range(0)));
  merix::ListCache *cache = merix::ListCache::Create(l.Ix);
  for (int i = 0; i < fmt::kIndexCount; ++i)
    if (!cache->Usable(i)) {
      state.SkipWithError("lists not loaded");
      break;
    }
  size_t p = 0;
  for (auto _ : state) {
    for (int i = 0; i < fmt::kIndexCount; ++i) {
      merix::ListCache::Stop stop;
      cache->FindStop(i, l.Probes[p][i].View(), &stop);
      benchmark::DoNotOptimize(stop.Offset);
    }
    if (++p == kProbes) p = 0;
  }
  merix::ListCache::Destroy(cache);
}

// Where the insertion walk stops: the first node whose key is greater than
// the new key, or the last node.
template <class ReadNode>
int32_t WalkToStop(int32_t first, std::string_view key, ReadNode read) {
  int32_t pos = first;
  const uint8_t *node = read(pos);
  while (node != nullptr) {
    const int32_t next = fmt::GetI32(node + fmt::kNodeNextOffset);
    if (CompareKeys(key, KeyOf(node)) < 0 || next == 0) break;
    pos = next;
    node = read(pos);
  }
  return pos;
}

void BM_PlaceFileWalk(benchmark::State &state) {
  Lists &l = ListsOf(static_cast<size_t>(state.range(0)));
  uint8_t buf[fmt::kNodeBytes];
  uint64_t reads = 0;
  auto read = [&](int32_t at) -> const uint8_t * {
    ++reads;
    return l.Ix.IdxFile.ReadExact(at, buf, sizeof buf) == merix::Status::Ok ? buf : nullptr;
  };
  size_t p = 0;
  for (auto _ : state) {
    for (int i = 0; i < fmt::kIndexCount; ++i)
      benchmark::DoNotOptimize(WalkToStop(l.Ix.IHeader.IDXOffset(i), l.Probes[p][i].View(), read));
    if (++p == kProbes) p = 0;
  }
  state.counters["reads"] =
      benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}

void BM_PlaceBufferWalk(benchmark::State &state) {
  Lists &l = ListsOf(static_cast<size_t>(state.range(0)));
  auto read = [&](int32_t at) -> const uint8_t * {
    return fmt::IsNodeStart(at, static_cast<int64_t>(l.Whole.size())) ? l.Whole.data() + at
                                                                      : nullptr;
  };
  size_t p = 0;
  for (auto _ : state) {
    for (int i = 0; i < fmt::kIndexCount; ++i)
      benchmark::DoNotOptimize(WalkToStop(l.Ix.IHeader.IDXOffset(i), l.Probes[p][i].View(), read));
    if (++p == kProbes) p = 0;
  }
}

BENCHMARK(BM_PlaceInMemoryLists)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlaceBufferWalk)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlaceFileWalk)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
