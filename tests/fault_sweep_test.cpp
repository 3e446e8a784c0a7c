// Faults over every call: for each exported operation in each of a set of
// starting states (no files yet, a database without an index file, empty
// lists, full lists with equal keys and deleted records, files held open by
// OPENDATABASE), every platform call the operation makes is failed in turn,
// once with an error, once as a short transfer, and once as a device that
// fails from that call on. After each:
//  * a call that returned 1 left exactly the files, the record and the
//    position of the same call without a fault;
//  * a call that returned 0 under a single fault left every file byte for
//    byte as it was, and no other file;
//  * a short transfer is continued: same result as without it;
//  * every record reported stored is there with its image, within the count;
//  * under a failing device, what is left wrong is in the index file only,
//    and rebuilding the index file makes the pair clean.
// MERIX_SOAK=1 uses larger files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "format.h"
#include "index.h"
#include "list_cache.h"
#include "merix.h"
#include "platform/platform.h"
#include "registry.h"
#include "support/pair_check.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace pf = merix::platform;
using namespace merix::test;

constexpr const char *kDb = "S.DB";
constexpr const char *kIdx = "keys/S.IDX";  // in a directory of its own
constexpr int32_t kSize = 20;

// The files below the current directory, an empty file counted as none:
// every open takes an empty file for a new one, and an open that made a
// file and then failed leaves it (another process may have opened it
// meanwhile, so removing it could take theirs).
Tree Files() {
  Tree t = Snapshot();
  std::erase_if(t, [](const auto &f) { return f.second.empty(); });
  return t;
}

// ---------------------------------------------------------------------------
// Starting states

enum class Start { NoFiles, NoIndex, EmptyLists, FullLists };
const char *Name(Start s) {
  switch (s) {
    case Start::NoFiles: return "no files";
    case Start::NoIndex: return "no index file";
    case Start::EmptyLists: return "empty lists";
    case Start::FullLists: return "full lists";
  }
  return "?";
}

// Image: a word at 0 (equal words repeat), a 16-bit number at 12, a
// letter at 14, a serial at 16 (unique, so every record can be told apart).
Bytes Image(const char *word, int16_t n, char letter, int32_t serial) {
  Bytes b(kSize, 0);
  std::memcpy(b.data(), word, std::min<size_t>(11, std::strlen(word)));
  merix::format::PutI16(b.data() + 12, n);
  b[14] = static_cast<uint8_t>(letter);
  merix::format::PutI32(b.data() + 16, serial);
  return b;
}

void SetUpDatabase(Start s) {
  const bool index = s != Start::NoIndex;
  ASSERT_EQ(SETUPDATABASE(kDb, kSize, index ? kIdx : nullptr), 1);
  if (!index) return;
  // Five indexes: the word; the number then the word; the letter; the
  // word's first three characters and the serial; index 4 has no segment.
  ASSERT_EQ(CREATEINDEX(kDb, 0, 0, 3, "Word", 0, 12), 1);
  ASSERT_EQ(CREATEINDEX(kDb, 1, 0, 1, "Number", 12, 6), 1);
  ASSERT_EQ(CREATEINDEX(kDb, 1, 1, 3, "Word", 0, 12), 1);
  ASSERT_EQ(CREATEINDEX(kDb, 2, 3, 2, "Letter", 14, 1), 1);
  ASSERT_EQ(CREATEINDEX(kDb, 3, 0, 3, "Prefix", 0, 3), 1);
  ASSERT_EQ(CREATEINDEX(kDb, 3, 1, 7, "Serial", 16, 11), 1);
}

// Builds the files of `s`; records 2 and 5 (and every seventh) deleted.
void Build(Start s, int records) {
  fs::create_directories("keys");
  if (s == Start::NoFiles) return;
  SetUpDatabase(s);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(OPENDATABASE(kDb), 1);
  if (s == Start::EmptyLists) {
    ASSERT_EQ(CLOSEDATABASE(kDb), 1);
    return;
  }
  static const char *kWords[] = {"pear", "fig", "Pear", "apple", "fig", "kiwi", "pear", "date"};
  for (int k = 0; k < records; ++k)
    ASSERT_EQ(
        ADDRECORD(
            kDb, Image(kWords[k % 8], static_cast<int16_t>(k % 3), "xyxz"[k % 4], 1000 + k).data()),
        1);
  Bytes buf(kSize);
  ASSERT_EQ(GETFIRSTRECORD(kDb, buf.data()), 1);
  for (int r = 1; r <= records; ++r) {
    if (r == 2 || r == 5 || r % 7 == 0) {
      ASSERT_EQ(DELETERECORD(kDb), 1);
    }
    GETNEXTRECORD(kDb, buf.data());
  }
  ASSERT_EQ(CLOSEDATABASE(kDb), 1);
}

// ---------------------------------------------------------------------------
// Operations

struct Op {
  const char *Label;
  bool Writes;  // adds, deletes or replaces records
  bool Walks;   // walks the index lists (or keeps them in memory)
  // Calls made before the fault is armed (positions), and the call itself.
  std::function<void()> Prepare;
  std::function<int(Bytes *out)> Call;
};

Bytes Probe(const char *word, int16_t n = 0, char letter = 0) { return Image(word, n, letter, 0); }

std::vector<Op> Operations() {
  auto first = [] {
    Bytes b(kSize);
    GETFIRSTRECORD(kDb, b.data());
  };
  auto third = [] {
    Bytes b(kSize);
    GETFIRSTRECORD(kDb, b.data());
    GETNEXTRECORD(kDb, b.data());
    GETNEXTRECORD(kDb, b.data());
  };
  auto indexed = [] {
    Bytes b(kSize);
    GETFIRSTINDEXENTRY(kDb, 0, b.data());
    GETNEXTINDEXENTRY(kDb, 0, b.data());
  };
  auto nothing = [] {};
  return {
      {"OPENDATABASE", false, true, nothing, [](Bytes *) { return OPENDATABASE(kDb); }},
      {"CLOSEDATABASE after a definition", false, true,
       [] {
         OPENDATABASE(kDb);
         CREATEINDEX(kDb, 4, 2, 2, "Late", 15, 1);
       },
       [](Bytes *) { return CLOSEDATABASE(kDb); }},
      {"ADDRECORD", true, true, indexed,
       [](Bytes *) { return ADDRECORD(kDb, Image("fig", 1, 'y', 77).data()); }},
      {"DELETERECORD", true, true, third, [](Bytes *) { return DELETERECORD(kDb); }},
      {"UPDATERECORD", true, true, third,
       [](Bytes *) { return UPDATERECORD(kDb, Image("Apple", 2, 'x', 78).data()); }},
      {"PURGEDATABASES", true, false, nothing, [](Bytes *) { return PURGEDATABASES(); }},
      {"GETFIRSTRECORD", false, false, nothing,
       [](Bytes *o) { return GETFIRSTRECORD(kDb, o->data()); }},
      {"GETNEXTRECORD", false, false, third,
       [](Bytes *o) { return GETNEXTRECORD(kDb, o->data()); }},
      {"GETPREVIOUSRECORD", false, false, first,
       [](Bytes *o) { return GETPREVIOUSRECORD(kDb, o->data()); }},
      {"GETLASTRECORD", false, false, nothing,
       [](Bytes *o) { return GETLASTRECORD(kDb, o->data()); }},
      {"GETCURRENTRECORD", false, false, third,
       [](Bytes *o) { return GETCURRENTRECORD(kDb, o->data()); }},
      {"FINDRECORD found", false, false, first,
       [](Bytes *o) { return FINDRECORD(kDb, o->data(), "KIWI", 3, 0); }},
      {"FINDRECORD not found", false, false, third,
       [](Bytes *o) { return FINDRECORD(kDb, o->data(), "plum", 3, 0); }},
      {"GETFIRSTINDEXENTRY", false, true, nothing,
       [](Bytes *o) { return GETFIRSTINDEXENTRY(kDb, 1, o->data()); }},
      {"GETNEXTINDEXENTRY", false, true, indexed,
       [](Bytes *o) { return GETNEXTINDEXENTRY(kDb, 0, o->data()); }},
      {"GETPREVIOUSINDEXENTRY", false, true, indexed,
       [](Bytes *o) { return GETPREVIOUSINDEXENTRY(kDb, 0, o->data()); }},
      {"FINDINDEXENTRY", false, true, nothing,
       [](Bytes *o) { return FINDINDEXENTRY(kDb, 0, Probe("PEAR").data(), o->data()); }},
      {"FINDINDEXENTRYPARTIAL", false, true, nothing,
       [](Bytes *o) { return FINDINDEXENTRYPARTIAL(kDb, 3, Probe("ki").data(), o->data()); }},
  };
}

// ---------------------------------------------------------------------------
// One run of an operation

struct Outcome {
  int Result = -1;
  Bytes Out;
  int32_t Current = 0;
  int Deleted = 0;
  Tree Before;     // right before the call
  Tree Files;      // right after the call (a purge: after the next open)
  Tree Immediate;  // a purge: right after the call
  bool Purged = false;
};

std::vector<pf::Fn> *g_trace = nullptr;
void TraceHook(pf::Fn fn, uint64_t) {
  if (g_trace != nullptr) g_trace->push_back(fn);
}

// A device that fails every call from the g_from-th on.
uint64_t g_from = 0;
void DeviceHook(pf::Fn fn, uint64_t total) {
  if (total >= g_from) pf::InjectFault({fn, 1, pf::FaultKind::Error, EIO, true});
}

enum class Kind { None, Error, Short, Device };
const char *Name(Kind k) {
  switch (k) {
    case Kind::None: return "none";
    case Kind::Error: return "error";
    case Kind::Short: return "short transfer";
    case Kind::Device: return "failing device";
  }
  return "?";
}

struct Tally {
  int Scenarios = 0;
  long Faults = 0;
  long Lost = 0;
  long Damaged = 0;
  long Mended = 0;
  long OrphanSlots = 0;
  long ShortAsFailure = 0;
};

// Every file of `now` is byte for byte as in `before` or as in `after`, and
// no file is in `now` that is in neither. With `emptyAsNone`, an empty file
// that was not there before counts as none (every open takes an empty file
// for a new one): a failing device can refuse its removal.
bool EachAsBeforeOrAfter(const Tree &now, const Tree &before, const Tree &after, bool emptyAsNone) {
  for (const auto &[name, bytes] : now) {
    const auto b = before.find(name), a = after.find(name);
    if (emptyAsNone && bytes.empty() && b == before.end()) continue;
    if (!(b != before.end() && b->second == bytes) && !(a != after.end() && a->second == bytes))
      return false;
  }
  for (const auto &[name, bytes] : before)
    if (!now.count(name) && after.count(name) && after.at(name) == bytes) return false;
  return true;
}
Tally g_tally;

// Results recorded so far in this test: a new one is a new failure.
int Parts() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

class FaultsOverEveryCall : public ::testing::Test {
 protected:
  void SetUp() override { Quiet(); }
  void TearDown() override { Quiet(); }
  void Quiet() {
    pf::ClearFault();
    pf::SetCallHook(nullptr);
    merix::internal::ResetRegistry();
    ReleaseDescriptorsIn(dir_.path());
  }

  // Sets the database up as a new process would, holds it open when asked,
  // prepares, arms the fault (the k-th call of the operation, counted from
  // 1) and calls.
  Outcome Run(Start s, bool held, const Op &op, Kind kind, uint64_t k,
              const std::vector<pf::Fn> &trace, std::vector<pf::Fn> *record, bool *fired) {
    Quiet();
    Restore(start_);
    SetUpDatabase(s);
    if (held) {
      EXPECT_EQ(OPENDATABASE(kDb), 1);
    }
    op.Prepare();
    Outcome o;
    o.Before = Files();
    o.Out.assign(kSize, 0xEE);
    pf::ResetCallCounts();
    if (kind == Kind::None) {
      g_trace = record;
      pf::SetCallHook(TraceHook);
    } else if (kind == Kind::Device) {
      g_from = k;
      pf::SetCallHook(DeviceHook);
    } else {
      const pf::Fn fn = trace[k - 1];
      uint64_t nth = 0;
      for (uint64_t c = 0; c < k; ++c) nth += trace[c] == fn ? 1 : 0;
      pf::InjectFault(
          {fn, nth, kind == Kind::Short ? pf::FaultKind::Short : pf::FaultKind::Error, EIO, false});
    }
    o.Result = op.Call(&o.Out);
    *fired = kind == Kind::None || pf::FaultFired();
    pf::SetCallHook(nullptr);
    pf::ClearFault();
    g_trace = nullptr;
    o.Current = GETCURRENTRECORDNUMBER(kDb);
    o.Deleted = RECORDDELETED(kDb);
    o.Files = Files();
    Quiet();
    if (std::string(op.Label) == "PURGEDATABASES") {
      // A committed purge may leave its last steps to the next open.
      o.Purged = true;
      o.Immediate = o.Files;
      SetUpDatabase(s);
      EXPECT_EQ(OPENDATABASE(kDb), 1) << "the next open after the purge";
      EXPECT_EQ(CLOSEDATABASE(kDb), 1);
      Quiet();
      o.Files = Files();
    }
    return o;
  }

  // Every record the starting files hold (with its mark) and, when the call
  // stored one, that one too: there after the call, within the count.
  void CheckRecords(const Op &op, const Outcome &o, const std::string &what) {
    const auto before = RecordsOf(o.Before.count(kDb) ? o.Before.at(kDb) : Bytes{});
    const auto after = RecordsOf(o.Files.count(kDb) ? o.Files.at(kDb) : Bytes{});
    const bool purged = std::string(op.Label) == "PURGEDATABASES" && o.Result == 1;
    long lost = 0;
    if (purged) {
      std::vector<Bytes> live;
      for (const auto &r : before)
        if (!r.Deleted) live.push_back(r.Image);
      if (after.size() != live.size()) lost += static_cast<long>(live.size());
      for (size_t k = 0; k < after.size() && k < live.size(); ++k)
        if (after[k].Image != live[k] || after[k].Deleted) ++lost;
    } else {
      for (const auto &r : before) {
        const size_t at = static_cast<size_t>(r.Number - 1);
        // Only a deletion that reported success may mark a live record.
        const bool mayDelete = op.Writes && o.Result == 1;
        if (at >= after.size() || after[at].Image != r.Image ||
            (!r.Deleted && after[at].Deleted && !mayDelete) || (r.Deleted && !after[at].Deleted))
          ++lost;
      }
      if (op.Writes && o.Result == 1 && std::string(op.Label) != "DELETERECORD" &&
          (after.size() != before.size() + 1))
        ++lost;
    }
    g_tally.Lost += lost;
    EXPECT_EQ(lost, 0) << what << ": records lost or changed";
  }

  TempDir dir_;
  Tree start_;
  int failures_ = 0;
};

TEST_F(FaultsOverEveryCall, EveryCallOfEveryOperationFailedInTurn) {
#ifdef _WIN32
  GTEST_SKIP() << "an injected close failure keeps a handle, and its lock, that only /proc finds";
#endif
  const int records = Soak() ? 60 : 9;
  const std::vector<Op> ops = Operations();
  // Held insertions go through the mapping from the first one on, so that
  // its copies and its set-up are failed in turn too.
  struct MapAtOnce {
    int Before = merix::internal::SetInsertingCallsBeforeMap(0);
    ~MapAtOnce() { merix::internal::SetInsertingCallsBeforeMap(Before); }
  } mapAtOnce;
  // With the lists kept in memory, and without them (every walk reads the
  // file node by node: many more calls to fail).
  for (bool cache : {true, false}) {
    merix::internal::SetListCacheEnabled(cache);
    for (Start s : {Start::NoFiles, Start::NoIndex, Start::EmptyLists, Start::FullLists}) {
      for (bool held : {false, true}) {
        if (held && s != Start::NoIndex && s != Start::FullLists) continue;
        Quiet();
        Restore({});
        Build(s, records);
        ASSERT_FALSE(HasFatalFailure());
        Quiet();
        start_ = Snapshot();
        const std::vector<Issue> fixture = VerifyPair(kDb, s == Start::NoIndex ? "" : kIdx, false);
        if (s != Start::NoFiles) {
          ASSERT_TRUE(fixture.empty()) << Describe(fixture);
        }
        for (const Op &op : ops) {
          if (held && std::string(op.Label) == "CLOSEDATABASE after a definition") continue;
          // Without lists in memory only the calls that walk the lists differ.
          if (!cache && !op.Walks) continue;
          const std::string scenario = std::string(op.Label) + " on " + Name(s) +
                                       (held ? ", held open" : "") +
                                       (cache ? "" : ", no lists in memory");
          std::vector<pf::Fn> trace;
          bool fired = false;
          const Outcome ref = Run(s, held, op, Kind::None, 0, {}, &trace, &fired);
          ++g_tally.Scenarios;
          for (Kind kind : {Kind::Error, Kind::Short, Kind::Device}) {
            for (uint64_t k = 1; k <= trace.size(); ++k) {
              const pf::Fn fn = trace[k - 1];
              if (kind == Kind::Short && fn != pf::Fn::Read && fn != pf::Fn::Write) continue;
              const std::string what = scenario + ": " + Name(kind) + " at call " +
                                       std::to_string(k) + " of " + std::to_string(trace.size()) +
                                       " (" + pf::FnName(fn) + ")";
              const int parts = Parts();
              const Outcome o = Run(s, held, op, kind, k, trace, nullptr, &fired);
              ++g_tally.Faults;
              ASSERT_TRUE(fired) << what << ": the fault was not reached";
              ASSERT_TRUE(o.Result == 0 || o.Result == 1) << what;
              // A short transfer is continued. A transfer of one byte that
              // moves none is a failure (the device took nothing).
              const bool shortFailed = kind == Kind::Short && o.Result != ref.Result;
              if (shortFailed) {
                ++g_tally.ShortAsFailure;
                EXPECT_EQ(o.Result, 0) << what << ": a short transfer is continued";
              }
              if (o.Result == 1) {
                EXPECT_EQ(ref.Result, 1) << what;
                EXPECT_EQ(o.Out, ref.Out) << what << ": returned 1, another record";
                EXPECT_EQ(o.Current, ref.Current) << what;
                if (op.Writes) {
                  EXPECT_TRUE(o.Files == ref.Files) << what << ": returned 1, files differ";
                } else {
                  // A call that reads may succeed without an index file it
                  // could not open or create; each file is as it was or as
                  // without the fault.
                  EXPECT_TRUE(
                      EachAsBeforeOrAfter(o.Files, o.Before, ref.Files, kind == Kind::Device))
                      << what;
                }
              } else if (kind == Kind::Error && fn == pf::Fn::Close &&
                         std::string(op.Label) == "CLOSEDATABASE after a definition") {
                // The definition was written; only the close failed, after
                // it, when nothing can be taken back: 0 says so.
                EXPECT_TRUE(o.Files == o.Before || o.Files == ref.Files) << what;
              } else if (kind != Kind::Device) {
                const Tree &now = o.Purged ? o.Immediate : o.Files;
                if (ref.Result == 1) {
                  EXPECT_TRUE(now == o.Before)
                      << what << ": returned 0, but the files changed"
                      << (Names(now) != Names(o.Before) ? " (the set of files too)" : "");
                } else {
                  // 0 without the fault too (nothing to read): the files it
                  // creates may be made or not, each one whole.
                  EXPECT_TRUE(EachAsBeforeOrAfter(now, o.Before, ref.Files, false)) << what;
                }
              }
              // A purge that said 0 kept the old pair: the next open did not
              // finish it (CheckRecords compares with the records before).
              CheckRecords(op, o, what);
              if (kind == Kind::Device && o.Files != o.Before && o.Files != ref.Files &&
                  s != Start::NoFiles) {
                Restore(o.Files);
                const bool index = s != Start::NoIndex;
                std::vector<Issue> found =
                    VerifyPair(kDb, index ? kIdx : "", true, &g_tally.OrphanSlots);
                if (!found.empty()) {
                  ++g_tally.Damaged;
                  EXPECT_TRUE(OnlyInIndex(found)) << what << ":\n" << Describe(found);
                  if (index) {
                    ASSERT_TRUE(Reindex(kDb, kIdx)) << what;
                    const std::vector<Issue> left = VerifyPair(kDb, kIdx);
                    EXPECT_TRUE(left.empty()) << what << ": after the rebuild\n" << Describe(left);
                    if (left.empty()) ++g_tally.Mended;
                  }
                }
              }
              if (Parts() != parts) {
                std::printf("first failure: %s\n", what.c_str());
                if (++failures_ > 12) return;
                goto next_scenario;
              }
            }
          }
        next_scenario:;
        }
      }
    }
  }
  merix::internal::SetListCacheEnabled(true);
  std::printf(
      "fault sweep: %d scenarios, %ld faults injected, %ld records lost, %ld times damage left "
      "by a failing device, %ld mended by the rebuild, %ld slots (or parts) left beyond the count, "
      "%ld "
      "one-byte short transfers failed\n",
      g_tally.Scenarios, g_tally.Faults, g_tally.Lost, g_tally.Damaged, g_tally.Mended,
      g_tally.OrphanSlots, g_tally.ShortAsFailure);
  EXPECT_EQ(g_tally.Lost, 0);
}

// Calls that work in memory only make no platform call at all, so no fault
// can reach them.
TEST_F(FaultsOverEveryCall, MemoryOnlyCallsMakeNoPlatformCall) {
  Build(Start::FullLists, 5);
  Quiet();
  const Tree before = Snapshot();
  pf::ResetCallCounts();
  ASSERT_EQ(SETUPDATABASE(kDb, kSize, kIdx), 1);
  EXPECT_EQ(CREATEINDEX(kDb, 4, 0, 3, "Word", 0, 5), 1);
  EXPECT_EQ(SETINDEX(kDb, 3), 1);
  EXPECT_EQ(GETCURRENTINDEX(kDb), 3);
  EXPECT_EQ(GETCURRENTRECORDNUMBER(kDb), 0);
  EXPECT_EQ(RECORDDELETED(kDb), 0);
  EXPECT_EQ(WEP(0), 1);
  EXPECT_EQ(pf::TotalCalls(), 0u);
  EXPECT_TRUE(Snapshot() == before);
}

}  // namespace
