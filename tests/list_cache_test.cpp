// The in-memory lists against the file walks: the same randomised sequences
// of exported calls, with the lists kept in memory and without, give the
// same results and byte-identical files -- also while another process
// changes the files between calls, and after the file is changed under the
// copy in the ways a copy could be fooled.
#include "list_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "append_in_place.h"
#include "bulk.h"
#include "format.h"
#include "index.h"
#include "index_builder.h"
#include "merix.h"
#include "platform/platform.h"
#include "registry.h"
#include "support/tempdir.h"

namespace {

// Held insertions go through the mapping from the first one on here (the
// library waits for 256), so that every test of this file takes that way.
const int kDefaultCallsBeforeMap = merix::internal::SetInsertingCallsBeforeMap(0);

using merix::test::ReadFile;
using merix::test::RunInChild;
using merix::test::TempDir;
using merix::test::WriteFile;

constexpr int kSize = 32;
const char *kDb = "R.DB";
const char *kIdx = "R.IDX";

void Define() {
  ASSERT_EQ(SETUPDATABASE(kDb, kSize, kIdx), 1);
  CREATEINDEX(kDb, 0, 0, 3, "NAME", 0, 8);
  CREATEINDEX(kDb, 1, 0, 2, "TAG", 8, 1);
  CREATEINDEX(kDb, 1, 2, 1, "NUM", 10, 3);
  CREATEINDEX(kDb, 2, 0, 4, "AMOUNT", 12, 15);
  // index 3 has no segment: every key is empty
  CREATEINDEX(kDb, 4, 0, 6, "ID", 16, 10);
  CREATEINDEX(kDb, 4, 1, 3, "CODE", 20, 4);
}

// Few distinct values, so lists hold many equal keys and keys that differ
// only in case; with gLowerOnly, names without capitals (where the exact
// find is a plain lookup) and search keys with them.
bool gLowerOnly = false;
void RandomRecord(std::mt19937_64 &rng, uint8_t *r, bool search = false) {
  const char *letters = gLowerOnly && !search ? "abab" : "abAB";
  std::memset(r, 0, kSize);
  const int n = static_cast<int>(rng() % 4);
  for (int k = 0; k < n; ++k) r[k] = static_cast<uint8_t>(letters[rng() % 4]);
  r[8] = static_cast<uint8_t>("xyXY"[rng() % 4]);
  int16_t num = static_cast<int16_t>(static_cast<int>(rng() % 7) - 3);
  std::memcpy(r + 10, &num, 2);
  float amount = static_cast<float>(static_cast<int>(rng() % 5)) * 0.5f;
  std::memcpy(r + 12, &amount, 4);
  uint32_t id = static_cast<uint32_t>(rng() % 3);
  std::memcpy(r + 16, &id, 4);
  for (int k = 0; k < 3; ++k) r[20 + k] = static_cast<uint8_t>("pq"[rng() % 2]);
}

// `count` images of RandomRecord, handed out one per call as the bulk and
// in-place writers take them.
std::function<bool(std::vector<uint8_t> *)> RandomImages(std::mt19937_64 &rng, int count) {
  return [&rng, count](std::vector<uint8_t> *image) mutable {
    if (count-- == 0) return false;
    image->resize(kSize);
    RandomRecord(rng, image->data());
    return true;
  };
}

std::string Hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t k = 0; k < n; ++k) {
    std::snprintf(b, sizeof b, "%02x", p[k]);
    s += b;
  }
  return s;
}

// Some other process's changes between two of our calls: appends,
// deletions and an update through its own registry, and now and then a
// purge, a bulk append or a rebuild of the index file by the whole-file
// writers the tool and the Python package use.
void OtherWriter(uint64_t seed) {
  int rc = RunInChild([seed] {
    merix::internal::ResetRegistry();
    Define();
    std::mt19937_64 rng(seed);
    uint8_t r[kSize];
    const int adds = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < adds; ++k) {
      RandomRecord(rng, r);
      if (ADDRECORD(kDb, r) != 1) return 1;
    }
    switch (rng() % 8) {
      case 0:
        if (GETFIRSTRECORD(kDb, r) != 1 || DELETERECORD(kDb) != 1) return 2;
        break;
      case 1:
        if (GETLASTRECORD(kDb, r) != 1) return 3;
        RandomRecord(rng, r);
        if (UPDATERECORD(kDb, r) != 1) return 3;
        break;
      case 2:
        if (GETFIRSTRECORD(kDb, r) != 1 || DELETERECORD(kDb) != 1 || PURGEDATABASES() != 1)
          return 4;
        break;
      case 3: {
        std::string error;
        int64_t appended = 0;
        if (merix::BulkAppend(kDb, kSize, kIdx, RandomImages(rng, 1 + static_cast<int>(rng() % 4)),
                              &appended, &error) != merix::Status::Ok)
          return 5;
        break;
      }
      case 4: {
        std::string error;
        if (merix::Reindex(kDb, kIdx, &error) != merix::Status::Ok) return 6;
        break;
      }
      case 5: {  // the import's way for a few records: in place
        std::string error;
        int64_t appended = 0;
        if (merix::AppendInPlace(kDb, kSize, kIdx,
                                 RandomImages(rng, 1 + static_cast<int>(rng() % 3)), &appended,
                                 &error) != merix::Status::Ok)
          return 7;
        break;
      }
      default: break;
    }
    return 0;
  });
  ASSERT_EQ(rc, 0);
}

// Runs one sequence and returns the log of every result.
std::string Run(uint64_t seed, bool cache, bool interleave, int steps = 500) {
  merix::internal::ResetRegistry();
  merix::internal::SetListCacheEnabled(cache);
  Define();
  std::mt19937_64 rng(seed);
  std::string log;
  uint8_t r[kSize], out[kSize];
  bool held = false;
  for (int step = 0; step < steps; ++step) {
    const int op = static_cast<int>(rng() % 16);
    const int ix = static_cast<int>(rng() % 5);
    std::memset(out, 0xEE, kSize);
    int res = -1;
    switch (op) {
      case 0:
      case 1:
      case 2:
      case 3:
        RandomRecord(rng, r);
        res = ADDRECORD(kDb, r);
        break;
      case 4: res = DELETERECORD(kDb); break;
      case 5:
        RandomRecord(rng, r);
        res = UPDATERECORD(kDb, r);
        break;
      case 6: res = GETFIRSTINDEXENTRY(kDb, ix, out); break;
      case 7:
      case 8: res = GETNEXTINDEXENTRY(kDb, ix, out); break;
      case 9: res = GETPREVIOUSINDEXENTRY(kDb, ix, out); break;
      case 10:
        RandomRecord(rng, r, true);
        res = FINDINDEXENTRY(kDb, ix, r, out);
        break;
      case 11:
        RandomRecord(rng, r);
        r[rng() % 3] = 0;  // shorter fragments
        res = FINDINDEXENTRYPARTIAL(kDb, ix, r, out);
        break;
      case 12: res = GETNEXTRECORD(kDb, out); break;
      case 13:
        res = held ? CLOSEDATABASE(kDb) : OPENDATABASE(kDb);
        held = !held;
        break;
      case 14:
        if (interleave) OtherWriter(rng());
        break;
      case 15: res = GETPREVIOUSRECORD(kDb, out); break;
    }
    log += std::to_string(op) + ":" + std::to_string(ix) + "=" + std::to_string(res) + " " +
           Hex(out, kSize) + " #" + std::to_string(GETCURRENTRECORDNUMBER(kDb)) + "/" +
           std::to_string(RECORDDELETED(kDb)) + "\n";
  }
  if (held) CLOSEDATABASE(kDb);
  merix::internal::ResetRegistry();
  merix::internal::SetListCacheEnabled(true);
  return log;
}

struct Outcome {
  std::string Log;
  std::vector<uint8_t> Db, Idx;
};

Outcome RunIn(uint64_t seed, bool cache, bool interleave, int steps = 500) {
  TempDir dir;
  gLowerOnly = seed >= 100;
  Outcome o;
  o.Log = Run(seed, cache, interleave, steps);
  o.Db = ReadFile(kDb);
  o.Idx = ReadFile(kIdx);
  return o;
}

class Equivalence : public ::testing::TestWithParam<std::tuple<uint64_t, bool>> {};

TEST_P(Equivalence, SameResultsAndBytesWithAndWithoutTheCopy) {
  if (!merix::internal::ListCacheEnabled()) GTEST_SKIP() << "built without the in-memory lists";
  const auto [seed, interleave] = GetParam();
  if (interleave) MERIX_SKIP_WITHOUT_FORK();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Outcome with = RunIn(seed, true, interleave);
  Outcome without = RunIn(seed, false, interleave);
  ASSERT_FALSE(with.Idx.empty());
  EXPECT_EQ(with.Log, without.Log);
  EXPECT_TRUE(with.Db == without.Db) << "database files differ";
  EXPECT_TRUE(with.Idx == without.Idx) << "index files differ";
}

INSTANTIATE_TEST_SUITE_P(Seeds, Equivalence,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 42u, 101u, 102u),
                                            ::testing::Bool()));

// Lists of several hundred nodes with long runs of equal keys (one list's
// keys are all empty): the searches start at a sample of the list and walk
// on from there, and a walk that goes far adds samples on its way; a list
// loaded again after another writer gets its samples from the load.
TEST(LongListsEquivalence, SameResultsAndBytesWithAndWithoutTheCopy) {
  if (!merix::internal::ListCacheEnabled()) GTEST_SKIP() << "built without the in-memory lists";
#ifdef _WIN32
  GTEST_SKIP() << "the same code as elsewhere; the file walks it compares with take minutes here";
#endif
  for (const auto &[seed, interleave] : {std::pair{7u, false}, std::pair{107u, true}}) {
    if (interleave && !merix::test::kHaveFork) continue;
    SCOPED_TRACE("seed " + std::to_string(seed));
    Outcome with = RunIn(seed, true, interleave, 1500);
    Outcome without = RunIn(seed, false, interleave, 1500);
    ASSERT_GT(with.Idx.size(), 250 * 5 * merix::format::kNodeBytes);
    EXPECT_EQ(with.Log, without.Log);
    EXPECT_TRUE(with.Db == without.Db) << "database files differ";
    EXPECT_TRUE(with.Idx == without.Idx) << "index files differ";
  }
}

// Insertions that always land in one place: at a list's end (ascending
// keys), at its head (descending), after a run of equal keys, or at two
// places in turn. Each list then grows where the searches walk from one
// sample, in the process that built it and (after the registry is dropped)
// in one that loaded it; every key is found again and every list stepped
// through, with the same results and bytes as without the lists in memory.
TEST(LongListsEquivalence, InsertionsGatheredInOnePlace) {
  if (!merix::internal::ListCacheEnabled()) GTEST_SKIP() << "built without the in-memory lists";
#ifdef _WIN32
  GTEST_SKIP() << "the same code as elsewhere; the file walks it compares with take minutes here";
#endif
  struct Pattern {
    const char *Name;
    std::function<int(int)> Key;  // the name's number for insertion k
  };
  const std::vector<Pattern> patterns = {
      {"ascending", [](int k) { return k; }},
      {"descending", [](int k) { return 999 - k; }},
      {"equal", [](int) { return 500; }},
      {"two places", [](int k) { return k % 2 == 0 ? 100 + k / 2 : 800 - k / 2; }},
  };
  constexpr int kInserts = 200;
  for (const Pattern &p : patterns) {
    SCOPED_TRACE(p.Name);
    auto run = [&](bool cache) {
      TempDir dir;
      merix::internal::ResetRegistry();
      merix::internal::SetListCacheEnabled(cache);
      Define();
      std::string log;
      uint8_t r[kSize], out[kSize];
      auto image = [&](int k) {
        std::memset(r, 0, kSize);
        std::snprintf(reinterpret_cast<char *>(r), 8, "n%03d", p.Key(k));
        r[8] = static_cast<uint8_t>('a' + k % 3);  // the other lists: few keys
        std::memcpy(r + 16, &k, 4);
      };
      for (int half = 0; half < 2; ++half) {
        EXPECT_EQ(OPENDATABASE(kDb), 1);
        for (int k = half * kInserts / 2; k < (half + 1) * kInserts / 2; ++k) {
          image(k);
          log += std::to_string(ADDRECORD(kDb, r));
        }
        for (int k = 0; k < (half + 1) * kInserts / 2; k += 7) {
          image(k);
          for (int ix : {0, 1, 4}) {
            std::memset(out, 0, kSize);
            log += " " + std::to_string(FINDINDEXENTRY(kDb, ix, r, out)) + Hex(out, kSize);
          }
        }
        for (int ix = 0; ix < 5; ++ix) {
          int res = GETFIRSTINDEXENTRY(kDb, ix, out);
          for (int n = 0; res == 1 && n < kInserts + 1; ++n) {
            log += Hex(out, 4);
            res = GETNEXTINDEXENTRY(kDb, ix, out);
          }
          log += "\n";
        }
        EXPECT_EQ(CLOSEDATABASE(kDb), 1);
        merix::internal::ResetRegistry();  // the second half loads the lists
        Define();
      }
      merix::internal::SetListCacheEnabled(true);
      return std::make_tuple(log, ReadFile(kDb), ReadFile(kIdx));
    };
    const auto with = run(true), without = run(false);
    EXPECT_EQ(std::get<0>(with), std::get<0>(without));
    EXPECT_TRUE(std::get<1>(with) == std::get<1>(without)) << "database files differ";
    EXPECT_TRUE(std::get<2>(with) == std::get<2>(without)) << "index files differ";
  }
}

// A pair of a few records whose index file then has some links bent onto
// other nodes (most often of another list) or out of the file: lists that
// run into each other, cycles, lists that end early.
void MakeDamagedPair(uint64_t seed) {
  merix::internal::ResetRegistry();
  Define();
  std::mt19937_64 rng(seed);
  uint8_t r[kSize];
  const int records = 4 + static_cast<int>(rng() % 8);
  for (int k = 0; k < records; ++k) {
    RandomRecord(rng, r);
    ASSERT_EQ(ADDRECORD(kDb, r), 1);
  }
  merix::internal::ResetRegistry();
  namespace ft = merix::format;
  std::vector<uint8_t> idx = ReadFile(kIdx);
  const int32_t nodes = static_cast<int32_t>((idx.size() - ft::kIndexHeaderBytes) / ft::kNodeBytes);
  auto nodeAt = [&](int32_t k) {
    return static_cast<int32_t>(ft::kIndexHeaderBytes + static_cast<size_t>(k) * ft::kNodeBytes);
  };
  const int bends = 1 + static_cast<int>(rng() % 3);
  for (int b = 0; b < bends; ++b) {
    int32_t to = nodeAt(static_cast<int32_t>(rng() % static_cast<uint64_t>(nodes)));
    if (rng() % 8 == 0) to = rng() % 2 == 0 ? 0 : to + 7;  // an end, or no node start
    size_t field;
    if (rng() % 6 == 0) {
      const int list = static_cast<int>(rng() % ft::kIndexCount);
      field = rng() % 2 == 0 ? ft::ListFirstAt(list) : ft::ListLastAt(list);
    } else {
      field =
          static_cast<size_t>(nodeAt(static_cast<int32_t>(rng() % static_cast<uint64_t>(nodes)))) +
          (rng() % 2 == 0 ? ft::kNodeNextOffset : ft::kNodePreviousOffset);
    }
    ft::PutI32(idx.data() + field, to);
  }
  WriteFile(kIdx, idx);
}

// Damaged index files, used with the lists in memory and without: the same
// results and the same bytes, whatever the damage (an insertion that meets
// a node an earlier list of the same insertion rewrites is refused either
// way).
TEST(DamagedEquivalence, SameResultsAndBytesWithAndWithoutTheCopy) {
  if (!merix::internal::ListCacheEnabled()) GTEST_SKIP() << "built without the in-memory lists";
    // Every call of a seed opens and closes both files, which is slow under an
    // emulated Windows; the native build runs them all.
#ifdef _WIN32
  constexpr uint64_t kSeeds = 30;
#else
  constexpr uint64_t kSeeds = 150;
#endif
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    gLowerOnly = seed % 2 == 0;
    Outcome o[2];
    for (int cache = 0; cache < 2; ++cache) {
      TempDir dir;
      MakeDamagedPair(seed);
      if (HasFatalFailure()) return;
      o[cache].Log = ::Run(seed * 7919, cache == 1, false, 120);
      o[cache].Db = ReadFile(kDb);
      o[cache].Idx = ReadFile(kIdx);
    }
    EXPECT_EQ(o[1].Log, o[0].Log);
    EXPECT_TRUE(o[1].Db == o[0].Db) << "database files differ";
    EXPECT_TRUE(o[1].Idx == o[0].Idx) << "index files differ";
    if (HasFailure()) return;
  }
}

class ChangedUnderTheCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    merix::internal::ResetRegistry();
    merix::internal::SetListCacheEnabled(true);
    Define();
    uint8_t r[kSize] = {};
    for (const char *name : {"delta", "alpha", "echo", "bravo", "charlie"}) {
      std::memset(r, 0, kSize);
      std::memcpy(r, name, std::strlen(name) > 7 ? 7 : std::strlen(name));
      ASSERT_EQ(ADDRECORD(kDb, r), 1);
    }
    // Warm the copy: it now answers for this file.
    Find("alpha");
  }
  void TearDown() override { merix::internal::ResetRegistry(); }

  // The record found by exact key on index 0, as text ("" for none).
  std::string Find(const char *name) {
    uint8_t r[kSize] = {}, out[kSize] = {};
    std::memcpy(r, name, std::strlen(name));
    if (FINDINDEXENTRY(kDb, 0, r, out) != 1) return "";
    return std::string(reinterpret_cast<char *>(out));
  }
  // Node offsets of list 0 from its head, read from the file.
  std::vector<int32_t> List0() {
    auto idx = ReadFile(kIdx);
    std::vector<int32_t> out;
    int32_t at = merix::format::GetI32(idx.data() + merix::format::ListFirstAt(0));
    while (at != 0 && out.size() < 100) {
      out.push_back(at);
      at = merix::format::GetI32(idx.data() + at + merix::format::kNodeNextOffset);
    }
    return out;
  }
  // Writes `to` as the Next link of list 0's node number `node` (from its
  // head), in place, as a hand edit would.
  void SetNextOfList0(size_t node, int32_t to) {
    const std::vector<int32_t> list = List0();
    ASSERT_LT(node, list.size());
    FILE *f = std::fopen(kIdx, "r+b");
    ASSERT_NE(f, nullptr);
    uint8_t bytes[4];
    merix::format::PutI32(bytes, to);
    std::fseek(f, list[node] + static_cast<long>(merix::format::kNodeNextOffset), SEEK_SET);
    std::fwrite(bytes, 1, 4, f);
    std::fclose(f);
  }
  // The fixture's files made again, the registry empty and the copy warm.
  void Fresh() {
    merix::internal::ResetRegistry();
    std::remove(kDb);
    std::remove(kIdx);
    SetUp();
  }
  // Lets the file system's clock move past our own last write.
  static void LetTimePass() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  TempDir dir_;
};

TEST_F(ChangedUnderTheCopy, InsertionReadsNoNodeWhileTheCopyHolds) {
  if (!merix::internal::ListCacheEnabled()) GTEST_SKIP() << "built without the in-memory lists";
  uint8_t r[kSize] = {};
  std::memcpy(r, "foxtrot", 7);
  merix::platform::ResetCallCounts();
  ASSERT_EQ(ADDRECORD(kDb, r), 1);
  // Two header reads; no node is read; every write merged where contiguous.
  EXPECT_EQ(merix::platform::CallCount(merix::platform::Fn::Read), 2u);
  EXPECT_LE(merix::platform::TotalCalls(), 30u);
}

TEST_F(ChangedUnderTheCopy, DeletionMarksTheRecordsNodesInOneWrite) {
  namespace pf = merix::platform;
  uint8_t out[kSize];
  ASSERT_EQ(GETFIRSTINDEXENTRY(kDb, 0, out), 1);
  const auto before = ReadFile(kIdx);
  pf::ResetCallCounts();
  ASSERT_EQ(DELETERECORD(kDb), 1);
  // The five adjacent node marks, the deletion count and the record's mark.
  EXPECT_EQ(pf::CallCount(pf::Fn::Write), 3u);
  const auto after = ReadFile(kIdx);
  ASSERT_EQ(after.size(), before.size());
  size_t changed = 0;
  for (size_t k = 0; k < after.size(); ++k) changed += after[k] != before[k];
  EXPECT_EQ(changed, 5u);  // the first mark byte of each node, nothing between
}

TEST_F(ChangedUnderTheCopy, AnotherProcessAppending) {
  MERIX_SKIP_WITHOUT_FORK();
  RunInChild([] {
    merix::internal::ResetRegistry();
    Define();
    uint8_t r[kSize] = {};
    std::memcpy(r, "golf", 4);
    return ADDRECORD(kDb, r) == 1 ? 0 : 1;
  });
  EXPECT_EQ(Find("golf"), "golf");
  uint8_t out[kSize];
  // The step after the find still walks the list as the file has it.
  ASSERT_EQ(GETFIRSTINDEXENTRY(kDb, 0, out), 1);
  std::vector<std::string> order;
  for (int k = 0; k < 6; ++k) {
    order.emplace_back(reinterpret_cast<char *>(out));
    GETNEXTINDEXENTRY(kDb, 0, out);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo", "golf"}));
}

// Appends by another process are followed: only the new nodes and their
// neighbours are read, never the whole file again; a purge (a new file)
// still makes the next call load it.
TEST_F(ChangedUnderTheCopy, AnotherProcessAppendingIsFollowed) {
  if (!merix::internal::ListCacheEnabled()) GTEST_SKIP() << "built without the in-memory lists";
  MERIX_SKIP_WITHOUT_FORK();
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held open" : "opened per call");
    if (held) {
      ASSERT_EQ(OPENDATABASE(kDb), 1);
    }
    ASSERT_EQ(Find("alpha"), "alpha");
    const uint64_t loads = merix::internal::ListCacheLoads();
    const char *name = held ? "hotel" : "golf";
    ASSERT_EQ(RunInChild([name] {
                merix::internal::ResetRegistry();
                Define();
                uint8_t r[kSize] = {}, out[kSize];
                std::memcpy(r, name, std::strlen(name));
                if (ADDRECORD(kDb, r) != 1) return 1;
                // An update: a new record and the old one marked deleted.
                std::memcpy(r, "aardvark", 7);
                if (GETFIRSTINDEXENTRY(kDb, 0, out) != 1 || UPDATERECORD(kDb, r) != 1) return 2;
                return 0;
              }),
              0);
    EXPECT_EQ(Find(name), name);
    EXPECT_EQ(Find("aardvar"), "aardvar");
    EXPECT_EQ(merix::internal::ListCacheLoads(), loads);
    if (held) {
      ASSERT_EQ(CLOSEDATABASE(kDb), 1);
    }
  }
  const uint64_t loads = merix::internal::ListCacheLoads();
  ASSERT_EQ(RunInChild([] {
              merix::internal::ResetRegistry();
              Define();
              uint8_t out[kSize];
              return GETFIRSTINDEXENTRY(kDb, 0, out) == 1 && DELETERECORD(kDb) == 1 &&
                             PURGEDATABASES() == 1
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(Find("golf"), "golf");
  EXPECT_EQ(Find("hotel"), "hotel");
  EXPECT_EQ(merix::internal::ListCacheLoads(), loads + 1);
}

// Files held open by OPENDATABASE serve the calls in between (no file is
// opened or closed) until another process's purge renames new files over
// their names: the next call opens those, and they are held from then on.
TEST_F(ChangedUnderTheCopy, HeldFilesServeTheCallsUntilReplaced) {
  MERIX_SKIP_WITHOUT_FORK();
  MERIX_SKIP_WITHOUT_PROC_FD();
  namespace pf = merix::platform;
  const int fds = merix::test::CountOpenFds(), files = merix::test::CountOpenFiles();
  ASSERT_EQ(OPENDATABASE(kDb), 1);
  pf::ResetCallCounts();
  uint8_t r[kSize] = {}, out[kSize];
  std::memcpy(r, "golf", 4);
  ASSERT_EQ(ADDRECORD(kDb, r), 1);
  EXPECT_EQ(Find("golf"), "golf");
  ASSERT_EQ(GETFIRSTINDEXENTRY(kDb, 0, out), 1);
  EXPECT_EQ(pf::CallCount(pf::Fn::Open) + pf::CallCount(pf::Fn::Close), 0u);
  ASSERT_EQ(RunInChild([] {
              merix::internal::ResetRegistry();
              Define();
              uint8_t out[kSize];
              return GETFIRSTINDEXENTRY(kDb, 0, out) == 1 && DELETERECORD(kDb) == 1 &&
                             PURGEDATABASES() == 1
                         ? 0
                         : 1;
            }),
            0);
  pf::ResetCallCounts();
  EXPECT_EQ(Find("alpha"), "");
  EXPECT_EQ(Find("golf"), "golf");
  EXPECT_GE(pf::CallCount(pf::Fn::Open), 2u);
  pf::ResetCallCounts();
  std::memcpy(r, "hotel", 5);
  ASSERT_EQ(ADDRECORD(kDb, r), 1);
  EXPECT_EQ(Find("hotel"), "hotel");
  EXPECT_EQ(pf::CallCount(pf::Fn::Open) + pf::CallCount(pf::Fn::Close), 0u);
  EXPECT_EQ(merix::test::CountOpenFiles(), files + 2);  // the new pair's, the old ones closed
  ASSERT_EQ(CLOSEDATABASE(kDb), 1);
  EXPECT_EQ(merix::test::CountOpenFds(), fds);
  EXPECT_EQ(Find("hotel"), "hotel");
  EXPECT_EQ(List0().size(), 6u);  // bravo to hotel: alpha was purged
}

// A killed in-place append leaves its journal until it is recovered, and
// the recovery cuts the files back to what they were before it: the same
// offsets may then be written again with other nodes, which a later proof
// could not see. So a copy that took in another writer's changes while
// that journal is there serves that call only.
TEST_F(ChangedUnderTheCopy, ChangesTakenInBesideAnAppendJournalServeOneCall) {
  MERIX_SKIP_WITHOUT_FORK();
  if (!merix::internal::ListCacheEnabled()) GTEST_SKIP() << "built without the in-memory lists";
  const auto db = ReadFile(kDb), idx = ReadFile(kIdx);
  auto add = [](const char *name) {
    return RunInChild([name] {
      merix::internal::ResetRegistry();
      Define();
      uint8_t r[kSize] = {};
      std::memcpy(r, name, std::strlen(name));
      return ADDRECORD(kDb, r) == 1 ? 0 : 1;
    });
  };
  ASSERT_EQ(add("xray"), 0);
  WriteFile("R.DB-append", std::vector<uint8_t>(16, 1));
  const uint64_t loads = merix::internal::ListCacheLoads();
  EXPECT_EQ(Find("xray"), "xray");  // followed, for this call
  EXPECT_EQ(merix::internal::ListCacheLoads(), loads);
  // The recovery: both files back as they were (in place), the journal gone.
  WriteFile(kDb, db);
  WriteFile(kIdx, idx);
  std::remove("R.DB-append");
  ASSERT_EQ(add("yankee"), 0);
  ASSERT_EQ(add("azure"), 0);
  EXPECT_EQ(Find("xray"), "");
  EXPECT_EQ(Find("yankee"), "yankee");
  EXPECT_EQ(Find("azure"), "azure");
  EXPECT_EQ(merix::internal::ListCacheLoads(), loads + 1);
}

// Nodes appended whose neighbours were never linked to them (an insertion
// cut off after its first write): the file's walk never reaches them, so
// neither may the copy.
TEST_F(ChangedUnderTheCopy, AppendedNodesTheListsDoNotReach) {
  if (!merix::internal::ListCacheEnabled()) GTEST_SKIP() << "built without the in-memory lists";
  namespace ft = merix::format;
  auto idx = ReadFile(kIdx);
  const std::vector<int32_t> list0 = List0();
  // Five nodes, each claiming to sit after list 0's first node.
  std::vector<uint8_t> nodes(5 * ft::kNodeBytes, 0);
  for (int k = 0; k < 5; ++k)
    ft::PutNode(nodes.data() + k * ft::kNodeBytes, ft::kLiveMark, "alphb",
                static_cast<int32_t>(ft::kDBHeaderBytes), list0[1], list0[0]);
  idx.insert(idx.end(), nodes.begin(), nodes.end());
  FILE *f = std::fopen(kIdx, "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
  ASSERT_EQ(std::fwrite(nodes.data(), 1, nodes.size(), f), nodes.size());
  std::fclose(f);
  const uint64_t loads = merix::internal::ListCacheLoads();
  EXPECT_EQ(Find("alphb"), "");
  EXPECT_EQ(Find("bravo"), "bravo");
  EXPECT_EQ(merix::internal::ListCacheLoads(), loads + 1);
}

TEST_F(ChangedUnderTheCopy, FileReplacedByOneOfTheSameLength) {
  // Same length and header; one key differs: "alpha" becomes "alpho".
  auto idx = ReadFile(kIdx);
  for (int32_t at : List0())
    if (std::memcmp(idx.data() + at + merix::format::kNodeValueOffset, "alpha", 6) == 0)
      idx[at + merix::format::kNodeValueOffset + 4] = 'o';
  WriteFile("R.IDX.new", idx);
  std::error_code ec;
  std::filesystem::rename("R.IDX.new", kIdx, ec);  // replaces kIdx, on Windows too
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(Find("alpha"), "");
  EXPECT_EQ(Find("alpho"), "alpha");  // the record behind the edited key
}

TEST_F(ChangedUnderTheCopy, HandEditOfALinkInPlace) {
  // Cut list 0 after its first node by hand: same inode, same length.
  LetTimePass();
  ASSERT_EQ(List0().size(), 5u);
  SetNextOfList0(0, 0);
  // The find walks what the file now says: only the first node is reached.
  EXPECT_EQ(Find("alpha"), "alpha");
  EXPECT_EQ(Find("bravo"), "");
}

TEST_F(ChangedUnderTheCopy, AnotherProcessDeleting) {
  MERIX_SKIP_WITHOUT_FORK();
  RunInChild([] {
    merix::internal::ResetRegistry();
    Define();
    uint8_t out[kSize];
    return GETFIRSTINDEXENTRY(kDb, 0, out) == 1 && DELETERECORD(kDb) == 1 ? 0 : 1;
  });
  uint8_t out[kSize];
  ASSERT_EQ(GETFIRSTINDEXENTRY(kDb, 0, out), 1);
  EXPECT_STREQ(reinterpret_cast<char *>(out), "alpha");
  EXPECT_EQ(RECORDDELETED(kDb), 1);
}

TEST_F(ChangedUnderTheCopy, AnotherProcessRebuildingTheIndexFile) {
  MERIX_SKIP_WITHOUT_FORK();
  // The child marks "bravo" deleted, then rebuilds the index file from the
  // live records (new file, renamed over the old one).
  const int rc = RunInChild([] {
    merix::internal::ResetRegistry();
    Define();
    uint8_t out[kSize];
    if (GETFIRSTINDEXENTRY(kDb, 0, out) != 1 || GETNEXTINDEXENTRY(kDb, 0, out) != 1 ||
        DELETERECORD(kDb) != 1)
      return 1;
    auto db = ReadFile(kDb);
    auto idx = ReadFile(kIdx);
    merix::IndexBuilder b(idx.data(), kSize);
    const size_t slot = kSize + merix::format::kMarkBytes;
    for (size_t at = merix::format::kDBHeaderBytes; at + slot <= db.size(); at += slot)
      if (db[at] != merix::format::kDeletedByte)
        b.Add(static_cast<int32_t>(at), db.data() + at + merix::format::kMarkBytes);
    merix::platform::Handle h;
    if (merix::platform::CreateExclusive("R.IDX.new", &h) != 0) return 2;
    const bool ok = b.Write(h) == merix::Status::Ok;
    merix::platform::Close(h);
    return ok && std::rename("R.IDX.new", kIdx) == 0 ? 0 : 3;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Find("bravo"), "");
  EXPECT_EQ(Find("charlie"), "charlie");
  EXPECT_EQ(List0().size(), 4u);
}

// Between the calls of a process holding its files open (after a call
// that left nothing to look at again), every kind of change by someone else
// is seen by the next call: other processes' writes and replacements, edits
// in place by hand, and a forked child using the parent's own open files.
TEST_F(ChangedUnderTheCopy, EveryChangeBetweenHeldCallsIsSeen) {
  MERIX_SKIP_WITHOUT_FORK();
  auto child = [](const std::function<bool()> &body) {
    return RunInChild([&] {
      merix::internal::ResetRegistry();
      Define();
      return body() ? 0 : 1;
    });
  };
  auto withName = [](const char *name) {
    std::vector<uint8_t> r(kSize, 0);
    std::memcpy(r.data(), name, std::strlen(name));
    return r;
  };
  auto slotOf = [](const std::vector<uint8_t> &db, const char *name) -> size_t {
    const size_t slot = kSize + merix::format::kMarkBytes;
    for (size_t at = merix::format::kDBHeaderBytes; at + slot <= db.size(); at += slot)
      if (std::memcmp(db.data() + at + merix::format::kMarkBytes, name, std::strlen(name)) == 0)
        return at;
    return 0;
  };
  struct Case {
    const char *Name;
    std::function<void()> Change;
    std::function<void()> Check;
  };
  const std::vector<Case> cases = {
      {"another process appends",
       [&] { ASSERT_EQ(child([&] { return ADDRECORD(kDb, withName("golf").data()) == 1; }), 0); },
       [&] { EXPECT_EQ(Find("golf"), "golf"); }},
      {"another process deletes",
       [&] {
         ASSERT_EQ(child([] {
                     uint8_t out[kSize];
                     return GETFIRSTINDEXENTRY(kDb, 0, out) == 1 && DELETERECORD(kDb) == 1;
                   }),
                   0);
       },
       [&] {
         uint8_t out[kSize];
         ASSERT_EQ(GETFIRSTINDEXENTRY(kDb, 0, out), 1);
         EXPECT_EQ(RECORDDELETED(kDb), 1);
       }},
      {"another process updates",
       [&] {
         ASSERT_EQ(child([&] {
                     uint8_t out[kSize];
                     return GETFIRSTINDEXENTRY(kDb, 0, out) == 1 &&
                            UPDATERECORD(kDb, withName("aardvar").data()) == 1;
                   }),
                   0);
       },
       [&] { EXPECT_EQ(Find("aardvar"), "aardvar"); }},
      {"another process purges",
       [&] {
         ASSERT_EQ(child([] {
                     uint8_t out[kSize];
                     return GETFIRSTINDEXENTRY(kDb, 0, out) == 1 && DELETERECORD(kDb) == 1 &&
                            PURGEDATABASES() == 1;
                   }),
                   0);
       },
       [&] {
         EXPECT_EQ(Find("alpha"), "");
         EXPECT_EQ(Find("bravo"), "bravo");
       }},
      {"a link cut by hand in place",
       [&] {
         ASSERT_EQ(List0().size(), 5u);
         SetNextOfList0(0, 0);
       },
       [&] {
         EXPECT_EQ(Find("alpha"), "alpha");
         EXPECT_EQ(Find("bravo"), "");
       }},
      {"a record's image edited by hand in place",
       [&] {
         auto db = ReadFile(kDb);
         const size_t at = slotOf(db, "alpha");
         ASSERT_NE(at, 0u);
         FILE *f = std::fopen(kDb, "r+b");
         ASSERT_NE(f, nullptr);
         std::fseek(f, static_cast<long>(at + merix::format::kMarkBytes), SEEK_SET);
         std::fwrite("ALPHA", 1, 5, f);
         std::fclose(f);
       },
       [&] { EXPECT_EQ(Find("alpha"), "ALPHA"); }},
      {"the database file replaced by an edited copy",
       [&] {
         auto db = ReadFile(kDb);
         const size_t at = slotOf(db, "alpha");
         ASSERT_NE(at, 0u);
         std::memcpy(db.data() + at + merix::format::kMarkBytes, "ALPHA", 5);
         WriteFile("R.DB.new", db);
         ASSERT_EQ(std::rename("R.DB.new", kDb), 0);
       },
       [&] { EXPECT_EQ(Find("alpha"), "ALPHA"); }},
      {"a forked child calling on the parent's open files",
       [&] {
         ASSERT_EQ(
             RunInChild([&] { return ADDRECORD(kDb, withName("india").data()) == 1 ? 0 : 1; }), 0);
       },
       [&] {
         EXPECT_EQ(Find("india"), "india");
         EXPECT_EQ(Find("alpha"), "alpha");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    Fresh();
    ASSERT_EQ(OPENDATABASE(kDb), 1);
    // Two calls: the first looks at everything, the second finds nothing
    // changed since.
    ASSERT_EQ(Find("alpha"), "alpha");
    ASSERT_EQ(Find("bravo"), "bravo");
    c.Change();
    c.Check();
    // And the calls after it, with nothing changed since, answer the same.
    c.Check();
    EXPECT_EQ(CLOSEDATABASE(kDb), 1);
  }
}

// A step on held files reads only the node it moves to when nothing
// touched the files since the call that read the node it stands on; a
// change in between (a link edited by hand, another process's insertion
// next to that node) makes it read the node again.
TEST_F(ChangedUnderTheCopy, AStepOnHeldFilesReadsTheNodeItStandsOnAgainOnlyAfterAChange) {
  MERIX_SKIP_WITHOUT_FORK();
  namespace pf = merix::platform;
  merix::internal::SetListCacheEnabled(false);  // the steps walk the file
  struct Case {
    const char *Name;
    std::function<void()> Change;
    const char *Next;  // what the step after the change reaches
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, "charlie"},
      {"the link of the node stood on cut short by hand",
       [&] {
         const std::vector<int32_t> list = List0();
         ASSERT_EQ(list.size(), 5u);
         SetNextOfList0(1, list[4]);  // bravo's Next to echo
       },
       "echo"},
      {"another process's record put in after it",
       [&] {
         ASSERT_EQ(RunInChild([] {
                     merix::internal::ResetRegistry();
                     merix::internal::SetListCacheEnabled(false);
                     Define();
                     uint8_t r[kSize] = {};
                     std::memcpy(r, "bravo2", 6);
                     return ADDRECORD(kDb, r) == 1 ? 0 : 1;
                   }),
                   0);
       },
       "bravo2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    Fresh();
    merix::internal::SetListCacheEnabled(false);
    ASSERT_EQ(OPENDATABASE(kDb), 1);
    uint8_t out[kSize];
    ASSERT_EQ(GETFIRSTINDEXENTRY(kDb, 0, out), 1);
    ASSERT_EQ(GETNEXTINDEXENTRY(kDb, 0, out), 1);
    ASSERT_STREQ(reinterpret_cast<char *>(out), "bravo");
    c.Change();
    pf::ResetCallCounts();
    ASSERT_EQ(GETNEXTINDEXENTRY(kDb, 0, out), 1);
    EXPECT_STREQ(reinterpret_cast<char *>(out), c.Next);
    if (std::string(c.Name) == "nothing" && pf::CallCount(pf::Fn::Watch) != 0) {
      EXPECT_EQ(pf::CallCount(pf::Fn::Read), 2u) << "the node moved to and the slot";
    }
    EXPECT_EQ(CLOSEDATABASE(kDb), 1);
  }
  merix::internal::SetListCacheEnabled(true);
}

#ifdef __linux__
// The insertions of a call on held files overwrite the links through a
// mapping of the index file. A program that takes no lock cuts the file
// under the call, before its first such overwrite: the page is gone, and
// the call fails (no signal reaches the application), taking back what it
// wrote to the database file.
void CutIndexFile(merix::platform::Fn fn, uint64_t) {
  namespace pf = merix::platform;
  if (fn != pf::Fn::MappedWrite) return;
  pf::SetCallHook(nullptr);
  ASSERT_EQ(::truncate(kIdx, merix::format::kIndexHeaderBytes), 0);
}

TEST_F(ChangedUnderTheCopy, TheMappingIsMadeForAHeldFileThatKeepsTakingInsertions) {
  namespace pf = merix::platform;
  const int before = merix::internal::SetInsertingCallsBeforeMap(kDefaultCallsBeforeMap);
  ASSERT_EQ(before, 0);
  ASSERT_EQ(OPENDATABASE(kDb), 1);
  uint8_t r[kSize] = {};
  pf::ResetCallCounts();
  for (int k = 0; k < kDefaultCallsBeforeMap; ++k) {
    std::snprintf(reinterpret_cast<char *>(r), 8, "m%04d", k % 10000);
    ASSERT_EQ(ADDRECORD(kDb, r), 1);
  }
  EXPECT_EQ(pf::CallCount(pf::Fn::MappedWrite), 0u) << "the first calls write";
  std::snprintf(reinterpret_cast<char *>(r), 8, "m%04d", 9999);
  ASSERT_EQ(ADDRECORD(kDb, r), 1);
  EXPECT_GT(pf::CallCount(pf::Fn::MappedWrite), 0u) << "then the mapping takes the links";
  EXPECT_EQ(CLOSEDATABASE(kDb), 1);
  merix::internal::SetInsertingCallsBeforeMap(0);
}

TEST_F(ChangedUnderTheCopy, AHeldInsertionWhoseIndexFileIsCutUnderItFails) {
  namespace pf = merix::platform;
  uint8_t r[kSize] = {};
  for (int k = 0; k < 20; ++k) {  // nodes past the first pages of the file
    std::snprintf(reinterpret_cast<char *>(r), 8, "zz%03d", k);
    ASSERT_EQ(ADDRECORD(kDb, r), 1);
  }
  ASSERT_EQ(OPENDATABASE(kDb), 1);
  std::snprintf(reinterpret_cast<char *>(r), 8, "zz%03d", 98);
  pf::ResetCallCounts();
  ASSERT_EQ(ADDRECORD(kDb, r), 1);
  EXPECT_GT(pf::CallCount(pf::Fn::MappedWrite), 0u) << "links written through the mapping";
  const std::vector<uint8_t> db = ReadFile(kDb);
  std::snprintf(reinterpret_cast<char *>(r), 8, "zz%03d", 99);
  pf::SetCallHook(CutIndexFile);
  EXPECT_EQ(ADDRECORD(kDb, r), 0);
  pf::SetCallHook(nullptr);
  EXPECT_EQ(pf::LastFailure(), EIO) << "the copy met a page the file no longer has";
  EXPECT_TRUE(ReadFile(kDb) == db) << "the record's slot and count were taken back";
  CLOSEDATABASE(kDb);
}
#endif

}  // namespace
