// Many processes at once: eight children make mixed calls on one pair at the
// same time (appends, updates, deletions, reads, steps and finds), three of
// them holding the files open by OPENDATABASE across their calls. Then the
// check of the pair is clean, the count of records equals the appends the
// children reported, and every record reported stored is there once, live
// unless a child was about to delete it. Prints the throughput.
// MERIX_SOAK=1 makes 2,000 calls per child instead of 300.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "format.h"
#include "merix.h"
#include "registry.h"
#include "support/children.h"
#include "support/fresh.h"
#include "support/pair_check.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace ft = merix::format;
using namespace merix::test;

constexpr const char *kDb = "C.DB";
constexpr const char *kIdx = "C.IDX";
constexpr int32_t kSize = 20;
constexpr int kChildren = 8;
constexpr int kHolders = 3;  // children 0..2 keep the files open

void SetUpDatabase() {
  SETUPDATABASE(kDb, kSize, kIdx);
  CREATEINDEX(kDb, 0, 0, 3, "Word", 0, 8);
  CREATEINDEX(kDb, 1, 0, 7, "Serial", 8, 11);
  CREATEINDEX(kDb, 3, 0, 2, "Who", 12, 1);
}

Bytes Image(std::mt19937 &rng, int32_t serial, int who) {
  static const char *kWords[] = {"alpha", "beta", "Beta", "gamma", "", "delta"};
  Bytes b(kSize, 0);
  const char *w = kWords[rng() % 6];
  std::memcpy(b.data(), w, std::strlen(w));
  ft::PutI32(b.data() + 8, serial);
  b[12] = static_cast<uint8_t>('A' + who);
  return b;
}
int32_t SerialOf(const Bytes &img) { return ft::GetI32(img.data() + 8); }

// A child's calls. Returns the number of calls that failed where they could
// not fail (appends, and the calls on a record just read).
int Work(const Reporter &out, int who, int calls) {
  merix::internal::ResetRegistry();
  SetUpDatabase();
  std::mt19937 rng(static_cast<uint32_t>(77 + who));
  const bool holder = who < kHolders;
  if (holder && OPENDATABASE(kDb) != 1) return 100;
  int bad = 0;
  int32_t serial = (who + 1) * 1000000;
  Bytes buf(kSize);
  for (int k = 0; k < calls; ++k) {
    const unsigned dice = rng() % 100;
    if (dice < 40) {
      if (ADDRECORD(kDb, Image(rng, serial, who).data()) == 1)
        out.Send('S', serial);
      else
        ++bad;
      ++serial;
    } else if (dice < 55) {
      // Deletes or replaces a record of its own, read just before.
      if (GETLASTRECORD(kDb, buf.data()) == 1 && buf[12] == 'A' + who && RECORDDELETED(kDb) == 0) {
        out.Send('D', SerialOf(buf));
        if (dice < 48) {
          if (DELETERECORD(kDb) != 1) ++bad;
        } else {
          if (UPDATERECORD(kDb, Image(rng, serial, who).data()) == 1)
            out.Send('S', serial);
          else
            ++bad;
          ++serial;
        }
      }
    } else if (dice < 70) {
      GETNEXTINDEXENTRY(kDb, static_cast<int>(rng() % 5), buf.data());
    } else if (dice < 80) {
      const Bytes probe = Image(rng, 0, who);
      FINDINDEXENTRY(kDb, 0, probe.data(), buf.data());
    } else if (dice < 85) {
      FINDRECORD(kDb, buf.data(), "gamma", 3, 0);
    } else if (dice < 95) {
      GETNEXTRECORD(kDb, buf.data());
    } else {
      GETFIRSTINDEXENTRY(kDb, 1, buf.data());
    }
  }
  if (holder && CLOSEDATABASE(kDb) != 1) ++bad;
  return bad > 99 ? 99 : bad;
}

using ManyProcesses = merix::test::FreshTest;

TEST_F(ManyProcesses, EightAtOnceKeepCountsAndListsExact) {
  const int calls = Soak() ? 2000 : 300;
  SetUpDatabase();
  ASSERT_EQ(OPENDATABASE(kDb), 1);
  ASSERT_EQ(CLOSEDATABASE(kDb), 1);
  merix::internal::ResetRegistry();

  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Child> children;
  for (int who = 0; who < kChildren; ++who) {
    children.push_back(StartChild([who, calls](const Reporter &r) { return Work(r, who, calls); }));
    ASSERT_GT(children.back().Pid, 0);
  }
  std::vector<Note> notes;
  for (int who = 0; who < kChildren; ++who)
    EXPECT_EQ(FinishChild(children[static_cast<size_t>(who)], &notes), 0)
        << "child " << who << ": calls that should have succeeded failed";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::set<int32_t> stored, doomed;
  for (const Note &n : notes) (n.What == 'S' ? stored : doomed).insert(n.Serial);
  const Bytes db = ReadFile(kDb);
  const auto recs = RecordsOf(db);
  EXPECT_EQ(ft::GetI32(db.data() + ft::kDBNumberOfRecsOffset), static_cast<int32_t>(stored.size()))
      << "the count against the appends reported";
  EXPECT_EQ(FileSize(kDb), static_cast<int64_t>(300 + stored.size() * (kSize + 5)))
      << "a slot beyond the count";
  std::map<int32_t, int> seen;
  for (const StoredRecord &r : recs) {
    ++seen[SerialOf(r.Image)];
    if (r.Deleted) {
      EXPECT_TRUE(doomed.count(SerialOf(r.Image))) << "record " << r.Number << " deleted by nobody";
    }
  }
  for (int32_t s : stored) EXPECT_EQ(seen[s], 1) << "record " << s << " reported stored";
  const auto issues = VerifyPair(kDb, kIdx, false);
  EXPECT_TRUE(issues.empty()) << Describe(issues);
  std::printf("many processes: %d processes x %d calls in %.2f s: %.0f calls/s, %zu records\n",
              kChildren, calls, seconds, kChildren * calls / seconds, stored.size());
}

}  // namespace
