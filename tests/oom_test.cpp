// Out of memory: this executable replaces the global operator new (every
// form), so a test can make the Nth allocation fail, once or from then on.
// Each exported call is run with its first, second, ... allocation failed
// until one run makes no allocation the fault reaches. After each: the call
// returned 0 or completed as without the fault, no exception crossed the C
// interface, a call that returned 0 left every file as it was, every stored
// record is there, and the same registry goes on working (no handle or lock
// left behind). Leaks show in the AddressSanitizer build.
//
// The engine allocates through operator new only (containers); it calls no
// malloc of its own, so replacing operator new reaches every allocation it
// makes.
#include <gtest/gtest.h>
#if defined(__GNUC__) && !defined(__clang__)
// The replacements below pair malloc with free, which GCC cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "format.h"
#include "merix.h"
#include "platform/platform.h"
#include "registry.h"
#include "support/pair_check.h"
#include "support/tempdir.h"

// ---------------------------------------------------------------------------
// The replaced allocation functions

namespace {

// State of the injected fault, shared by the allocation functions and the test. The test sets the
// counter, the target and the mode while this flag is off and turns it on last, right around one
// exported call. Allocations of the test itself are then neither counted nor failed.
std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_seen{0};
std::atomic<uint64_t> g_nth{0};
std::atomic<bool> g_sticky{false};
// Set once a fault has really been delivered. The test ends its search on it, since the result of
// a call alone does not tell whether the Nth allocation was ever asked for.
std::atomic<bool> g_fired{false};

// Decides for one allocation whether it fails, counting only while armed. With g_nth 3,
// allocations 1 and 2 succeed and 3 fails; 4 and later fail only when g_sticky is set.
bool FailThisOne() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  // fetch_add gives the value before the addition, so adding 1 numbers the allocations from 1, and
  // a g_nth of 1 means the very first.
  const uint64_t seen = g_seen.fetch_add(1) + 1;
  const uint64_t nth = g_nth.load();
  if (seen < nth || (seen > nth && !g_sticky.load())) return false;
  g_fired = true;
  return true;
}

// Returns null for an injected fault as well as for a real shortage; each operator new form turns
// that into what its caller expects.
void *Allocate(std::size_t n) {
  if (FailThisOne()) return nullptr;
  // malloc(0) may return null, which the throwing forms would report as out of memory, so an empty
  // request asks for one byte.
  return std::malloc(n == 0 ? 1 : n);
}

void *AllocateAligned(std::size_t n, std::align_val_t a) {
  if (FailThisOne()) return nullptr;
  const std::size_t al = static_cast<std::size_t>(a);
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 20 bytes
  // at alignment 16 give (20 + 15) / 16 * 16 = 32.
  return std::aligned_alloc(al, (n + al - 1) / al * al);
}

}  // namespace

// The throwing forms must not return null, so a refused allocation becomes std::bad_alloc, the
// exception the engine has to stop before its C interface.
void *operator new(std::size_t n) {
  if (void *p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t n) {
  if (void *p = Allocate(n)) return p;
  throw std::bad_alloc();
}
// The nothrow forms hand the null on to the caller instead of throwing.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return Allocate(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return Allocate(n); }
void *operator new(std::size_t n, std::align_val_t a) {
  if (void *p = AllocateAligned(n, a)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t n, std::align_val_t a) {
  if (void *p = AllocateAligned(n, a)) return p;
  throw std::bad_alloc();
}
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
  return AllocateAligned(n, a);
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
  return AllocateAligned(n, a);
}
// Every delete form ends in free, which takes memory from malloc and from aligned_alloc alike, so
// size and alignment are not needed.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
namespace pf = merix::platform;
using namespace merix::test;

constexpr const char *kDb = "M.DB";
constexpr const char *kIdx = "M.IDX";
constexpr int32_t kSize = 16;

// The word is cut to 9 bytes, so byte 9 stays zero and ends it even at full length. The serial
// follows at 10 to 13, and the last two bytes stay zero.
Bytes Image(const char *word, int32_t serial) {
  Bytes b(kSize, 0);
  std::memcpy(b.data(), word, std::min<size_t>(9, std::strlen(word)));
  merix::format::PutI32(b.data() + 10, serial);
  return b;
}

// An ASSERT that fails in here leaves only this function, so a caller that must stop has to ask
// HasFatalFailure itself.
void SetUpDatabase(bool index) {
  ASSERT_EQ(SETUPDATABASE(kDb, kSize, index ? kIdx : nullptr), 1);
  if (!index) return;
  ASSERT_EQ(CREATEINDEX(kDb, 0, 0, 3, "Word", 0, 9), 1);
  // Index 2 has two segments, the serial and then two bytes of the word, so its keys are put
  // together from more than one field.
  ASSERT_EQ(CREATEINDEX(kDb, 2, 0, 7, "Serial", 10, 11), 1);
  ASSERT_EQ(CREATEINDEX(kDb, 2, 1, 3, "Word", 0, 2), 1);
}

void Build(bool index) {
  SetUpDatabase(index);
  if (::testing::Test::HasFatalFailure()) return;
  // The words repeat, some exactly and some only apart from case, so the lists hold equal keys as
  // well as distinct ones.
  const char *words[] = {"plum", "fig", "Plum", "apple", "fig", "kiwi", "plum"};
  for (int k = 0; k < 7; ++k) ASSERT_EQ(ADDRECORD(kDb, Image(words[k], 500 + k).data()), 1);
  Bytes b(kSize);
  ASSERT_EQ(GETFIRSTRECORD(kDb, b.data()), 1);
  ASSERT_EQ(GETNEXTRECORD(kDb, b.data()), 1);
  // The two reads leave record 2 current, so "fig" with serial 501 is marked deleted. This gives
  // PURGEDATABASES something to remove.
  ASSERT_EQ(DELETERECORD(kDb), 1);
}

// Arguments made before any fault is armed: the calls below allocate
// nothing of their own.
const Bytes kFig = Image("fig", 9), kDate = Image("date", 8), kPlum = Image("PLUM", 0),
            kPl = Image("pl", 0);

// One exported call under test. Prepare runs with the fault off and puts the registry in the state
// the call needs; only Call runs with it on.
struct Op {
  const char *Label;
  bool Writes;
  std::function<void()> Prepare;
  std::function<int(Bytes *)> Call;
};

std::vector<Op> Operations() {
  // Leaves record 3 current, a live record with neighbours on both sides, for the calls that
  // depend on the current record.
  auto third = [] {
    Bytes b(kSize);
    GETFIRSTRECORD(kDb, b.data());
    GETNEXTRECORD(kDb, b.data());
    GETNEXTRECORD(kDb, b.data());
  };
  // Sets the position of index 0 on its first entry, from which the next and previous steps start.
  auto indexed = [] {
    Bytes b(kSize);
    GETFIRSTINDEXENTRY(kDb, 0, b.data());
  };
  auto nothing = [] {};
  return {
      {"SETUPDATABASE", false, nothing, [](Bytes *) { return SETUPDATABASE("X.DB", 8, "X.IDX"); }},
      {"CREATEINDEX", false, nothing,
       [](Bytes *) { return CREATEINDEX(kDb, 4, 0, 5, "Pad", 0, 1); }},
      {"OPENDATABASE", false, nothing, [](Bytes *) { return OPENDATABASE(kDb); }},
      {"CLOSEDATABASE", false,
       [] {
         // Without an open to undo, CLOSEDATABASE would return 0 even with no fault, and a failure
         // could not be told from success.
         OPENDATABASE(kDb);
         CREATEINDEX(kDb, 4, 0, 5, "Pad", 0, 1);
       },
       [](Bytes *) { return CLOSEDATABASE(kDb); }},
      {"ADDRECORD", true, indexed, [](Bytes *) { return ADDRECORD(kDb, kFig.data()); }},
      {"DELETERECORD", true, third, [](Bytes *) { return DELETERECORD(kDb); }},
      {"UPDATERECORD", true, third, [](Bytes *) { return UPDATERECORD(kDb, kDate.data()); }},
      {"PURGEDATABASES", true, nothing, [](Bytes *) { return PURGEDATABASES(); }},
      {"GETFIRSTRECORD", false, nothing, [](Bytes *o) { return GETFIRSTRECORD(kDb, o->data()); }},
      {"GETNEXTRECORD", false, third, [](Bytes *o) { return GETNEXTRECORD(kDb, o->data()); }},
      {"GETPREVIOUSRECORD", false, third,
       [](Bytes *o) { return GETPREVIOUSRECORD(kDb, o->data()); }},
      {"GETLASTRECORD", false, nothing, [](Bytes *o) { return GETLASTRECORD(kDb, o->data()); }},
      {"GETCURRENTRECORD", false, third, [](Bytes *o) { return GETCURRENTRECORD(kDb, o->data()); }},
      {"FINDRECORD", false, nothing,
       [](Bytes *o) { return FINDRECORD(kDb, o->data(), "KIWI", 3, 0); }},
      {"GETFIRSTINDEXENTRY", false, nothing,
       [](Bytes *o) { return GETFIRSTINDEXENTRY(kDb, 2, o->data()); }},
      {"GETNEXTINDEXENTRY", false, indexed,
       [](Bytes *o) { return GETNEXTINDEXENTRY(kDb, 0, o->data()); }},
      {"GETPREVIOUSINDEXENTRY", false, indexed,
       [](Bytes *o) { return GETPREVIOUSINDEXENTRY(kDb, 0, o->data()); }},
      {"FINDINDEXENTRY", false, nothing,
       [](Bytes *o) { return FINDINDEXENTRY(kDb, 0, kPlum.data(), o->data()); }},
      {"FINDINDEXENTRYPARTIAL", false, nothing,
       [](Bytes *o) { return FINDINDEXENTRYPARTIAL(kDb, 0, kPl.data(), o->data()); }},
      {"SETINDEX", false, nothing, [](Bytes *) { return SETINDEX(kDb, 2); }},
      {"GETCURRENTINDEX", false, nothing, [](Bytes *) { return GETCURRENTINDEX(kDb); }},
      {"GETCURRENTRECORDNUMBER", false, third,
       [](Bytes *) { return static_cast<int>(GETCURRENTRECORDNUMBER(kDb)); }},
      {"RECORDDELETED", false, third, [](Bytes *) { return RECORDDELETED(kDb); }},
      {"WEP", false, nothing, [](Bytes *) { return WEP(0); }},
  };
}

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override { Quiet(); }
  // Also runs after a failed assertion, so the pending alarm is cancelled and cannot kill a later
  // test in this process.
  void TearDown() override {
    Quiet();
#ifndef _WIN32
    ::alarm(0);
#endif
  }
  void Quiet() {
    // Disarmed first, so the cleanup below cannot be hit by a fault itself.
    g_armed = false;
    merix::internal::ResetRegistry();
    ReleaseDescriptorsIn(dir_.path());
  }
  // As a member it is made before SetUp and outlives TearDown, both of which use its path through
  // Quiet.
  TempDir dir_;
};

// What one run of a call left behind. Before is taken after Prepare, so changes made by the
// preparation are not blamed on the call.
struct Attempt {
  int Result = -1;
  bool Threw = false;
  bool Fired = false;
  Bytes Out;
  Tree Before, After;
};

// For each call, with and without an index file and in both fault modes, a run without a fault
// gives the reference. Runs with allocation 1, 2, 3 and so on failed are then held against it.
TEST_F(OutOfMemory, EveryAllocationOfEveryCallFailedInTurn) {
#ifndef _WIN32
  ::alarm(240);  // a lock left behind would make a later call wait: fail, do not hang
#endif
  long cases = 0, failed = 0, completed = 0;
  const std::vector<Op> ops = Operations();
  for (bool index : {true, false}) {
    Quiet();
    Restore({});
    Build(index);
    ASSERT_FALSE(HasFatalFailure());
    // Empties the registry before the snapshot, so the starting files are taken with no database
    // set up.
    Quiet();
    const Tree start = Snapshot();
    for (const Op &op : ops) {
      // A single fault leaves the error handling free to allocate; the sticky mode denies it that
      // memory too.
      for (bool sticky : {false, true}) {
        auto run = [&](uint64_t nth) {
          Attempt r;
          Quiet();
          // Each run changes the files, if only by the record added afterwards, so every run goes
          // back to the same start.
          Restore(start);
          // Quiet emptied the registry, so the database and its indexes have to be defined again
          // before the call.
          SetUpDatabase(index);
          op.Prepare();
          r.Before = Snapshot();
          // Filled before arming, because assign allocates. The 0xEE bytes show which part of the
          // buffer the call wrote.
          r.Out.assign(kSize, 0xEE);
          g_seen = 0;
          g_nth = nth;
          g_sticky = sticky;
          g_fired = false;
          // Armed last, after the counter is reset. An nth of 0 leaves the fault off, which is how
          // the reference run is made.
          g_armed = nth > 0;
          try {
            r.Result = op.Call(&r.Out);
          } catch (...) {
            // Result keeps its -1 here, so an exception is not mistaken for an ordinary return of
            // 0.
            r.Threw = true;
          }
          // Disarmed before Snapshot, which allocates and would otherwise use up or suffer the
          // fault.
          g_armed = false;
          r.Fired = g_fired;
          r.After = Snapshot();
          return r;
        };
        const Attempt ref = run(0);
        for (uint64_t nth = 1;; ++nth) {
          const std::string what = std::string(op.Label) + (index ? "" : " without index file") +
                                   ": allocation " + std::to_string(nth) +
                                   (sticky ? " and every later one" : "") + " failed";
          if (std::getenv("MERIX_OOM_TRACE") != nullptr) std::fprintf(stderr, "%s\n", what.c_str());
          const Attempt r = run(nth);
          EXPECT_FALSE(r.Threw) << what << ": an exception crossed the C interface";
          // The call made fewer than nth allocations, so all of them have had their turn: one that
          // makes 5 has five faulted runs and stops at nth 6. That last run must match the
          // reference.
          if (!r.Fired) {
            EXPECT_EQ(r.Result, ref.Result) << what;
            break;
          }
          ++cases;
          // A call may absorb the fault, but then its result, files and buffer must all equal the
          // reference.
          if (r.Result == ref.Result && r.After == ref.After && r.Out == ref.Out) {
            ++completed;
          } else {
            ++failed;
            EXPECT_EQ(r.Result, 0) << what << ": neither completed nor failed";
            // A failed call must undo whatever it had begun to write, so the whole tree is
            // compared, not just the records.
            EXPECT_TRUE(r.After == r.Before) << what << ": failed, but the files changed";
          }
          // Every record stays as it was (a call that completed may have
          // marked one deleted or added one).
          const auto before = RecordsOf(r.Before.at(kDb)), after = RecordsOf(r.After.at(kDb));
          // A purge that completed drops record 2 and moves the later ones up, from 7 records to
          // 6, so comparing by position would be wrong. A purge that failed is still compared.
          if (!(std::string(op.Label) == "PURGEDATABASES" && r.Result == 1)) {
            EXPECT_GE(after.size(), before.size()) << what;
            for (size_t k = 0; k < before.size() && k < after.size(); ++k)
              EXPECT_EQ(after[k].Image, before[k].Image) << what << ", record " << k + 1;
          }
          // The same registry goes on: nothing was left open or locked.
          const int32_t count = static_cast<int32_t>(after.size());
          // Runs on the registry the faulted call left, with the fault off. A lock still held
          // would block here until the alarm ends the process.
          EXPECT_EQ(ADDRECORD(kDb, Image("after", 99).data()), 1) << what << ": the next call";
          Bytes buf(kSize);
          EXPECT_EQ(GETLASTRECORD(kDb, buf.data()), 1) << what;
          EXPECT_EQ(buf, Image("after", 99)) << what;
          // The count comes from the snapshot after the call: with 7 records there, the added one
          // must be number 8.
          EXPECT_EQ(GETCURRENTRECORDNUMBER(kDb), count + 1) << what;
          // Close whatever the call's own bracket or the preparation holds.
          while (CLOSEDATABASE(kDb) == 1) {
          }
          // The check of the pair then looks at the files after the registry has let go of them.
          merix::internal::ResetRegistry();
          const auto issues = VerifyPair(kDb, index ? kIdx : "", false);
          EXPECT_TRUE(issues.empty()) << what << ":\n" << Describe(issues);
          // EXPECT does not stop the test, so this ends it at the first bad case, whose message
          // names the call and the allocation.
          if (HasFailure()) return;
          // A bound for a call that would meet the fault at every nth, which would keep the loop
          // from ending.
          if (nth > 4000) break;
        }
      }
    }
  }
  std::printf(
      "out of memory: %ld allocation failures injected, %ld calls failed cleanly, %ld completed\n",
      cases, failed, completed);
}

}  // namespace
