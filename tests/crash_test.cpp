// Crashes: a child process runs a random mix of calls on one pair (every
// writing call and the purge, with reads, steps and finds between, the
// files sometimes held open by OPENDATABASE) and is killed with SIGKILL at
// a random moment. After each kill the next open must leave:
//  * every record the child reported stored (and did not go on to delete)
//    live in the database file, within its count;
//  * the two files as one pair (no node names a record it does not hold);
//  * no temporary file or journal;
//  * an index file that is clean, or that rebuilding makes clean.
// The child reports through a pipe right after each call that succeeded.
// MERIX_SOAK=1 kills 400 children instead of 40.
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
#include <thread>
#include <vector>

#include "format.h"
#include "merix.h"
#include "platform/platform.h"
#include "registry.h"
#include "support/children.h"
#include "support/fresh.h"
#include "support/pair_check.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace ft = merix::format;
using namespace merix::test;

constexpr const char *kDb = "K.DB";
constexpr const char *kIdx = "ix/K.IDX";
constexpr int32_t kSize = 24;

// Image: a word at 0, the serial at 8, a letter at 12.
Bytes Image(std::mt19937 &rng, int32_t serial) {
  static const char *kWords[] = {"pear", "fig", "Fig", "kiwi", "date", "lime", "", "pear"};
  Bytes b(kSize, 0);
  const char *w = kWords[rng() % 8];
  std::memcpy(b.data(), w, std::strlen(w));
  ft::PutI32(b.data() + 8, serial);
  b[12] = static_cast<uint8_t>('a' + rng() % 3);
  return b;
}
int32_t SerialOf(const Bytes &img) { return ft::GetI32(img.data() + 8); }

void SetUpDatabase() {
  SETUPDATABASE(kDb, kSize, kIdx);
  CREATEINDEX(kDb, 0, 0, 3, "Word", 0, 8);
  CREATEINDEX(kDb, 1, 0, 2, "Letter", 12, 1);
  CREATEINDEX(kDb, 1, 1, 3, "Word", 0, 3);
  CREATEINDEX(kDb, 2, 0, 7, "Serial", 8, 11);
}

// The child: random calls until it is killed (or has made `calls` of them).
int Mix(const Reporter &out, uint32_t seed, int32_t firstSerial, int calls) {
  merix::internal::ResetRegistry();
  SetUpDatabase();
  std::mt19937 rng(seed);
  Bytes buf(kSize);
  int32_t serial = firstSerial;
  int held = 0;
  // Positions the current record somewhere and reports the serial of the
  // record a deletion or update may now touch.
  auto position = [&] {
    int r = 0;
    switch (rng() % 4) {
      case 0: r = GETFIRSTRECORD(kDb, buf.data()); break;
      case 1: r = GETLASTRECORD(kDb, buf.data()); break;
      case 2: r = GETNEXTINDEXENTRY(kDb, static_cast<int>(rng() % 5), buf.data()); break;
      default: r = GETPREVIOUSRECORD(kDb, buf.data()); break;
    }
    if (r == 1 && GETCURRENTRECORD(kDb, buf.data()) == 1) out.Send('D', SerialOf(buf));
    return r;
  };
  for (int k = 0; k < calls; ++k) {
    const unsigned dice = rng() % 100;
    if (dice < 40) {
      const Bytes img = Image(rng, serial);
      if (ADDRECORD(kDb, img.data()) == 1) out.Send('S', serial);
      ++serial;
    } else if (dice < 52) {
      if (position() == 1) DELETERECORD(kDb);
    } else if (dice < 62) {
      if (position() == 1) {
        const Bytes img = Image(rng, serial);
        if (UPDATERECORD(kDb, img.data()) == 1) out.Send('S', serial);
        ++serial;
      }
    } else if (dice < 65) {
      PURGEDATABASES();
    } else if (dice < 69) {
      if (held < 2 && OPENDATABASE(kDb) == 1) ++held;
    } else if (dice < 73) {
      if (held > 0 && CLOSEDATABASE(kDb) == 1) --held;
    } else if (dice < 82) {
      GETNEXTINDEXENTRY(kDb, static_cast<int>(rng() % 5), buf.data());
    } else if (dice < 88) {
      const Bytes probe = Image(rng, 0);
      FINDINDEXENTRY(kDb, 0, probe.data(), buf.data());
    } else if (dice < 92) {
      FINDRECORD(kDb, buf.data(), "KIWI", 3, 0);
    } else {
      GETNEXTRECORD(kDb, buf.data());
    }
  }
  while (held-- > 0) CLOSEDATABASE(kDb);
  return 0;
}

using Crash = merix::test::FreshTest;

TEST_F(Crash, KilledAtRandomMomentsLosesNoRecordReportedStored) {
  const int rounds = Soak() ? 400 : 40;
  std::set<int32_t> mustLive;  // reported stored, never about to be deleted
  // A pair of 30 records, made anew every 50 rounds so the files stay small.
  auto fresh = [&] {
    merix::internal::ResetRegistry();
    fs::remove_all("ix");
    fs::remove(kDb);
    fs::create_directories("ix");
    SetUpDatabase();
    std::mt19937 rng(1);
    for (int32_t s = 1; s <= 30; ++s) ASSERT_EQ(ADDRECORD(kDb, Image(rng, s).data()), 1);
    merix::internal::ResetRegistry();
    mustLive.clear();
    for (int32_t s = 1; s <= 30; ++s) mustLive.insert(s);
  };
  fresh();
  ASSERT_FALSE(HasFatalFailure());
  size_t kept = 0;

  // How long a child's whole run takes here, so that kills fall inside it.
  auto t0 = std::chrono::steady_clock::now();
  {
    Child c = StartChild([](const Reporter &r) { return Mix(r, 999, 900000000, 300); });
    std::vector<Note> notes;
    ASSERT_EQ(FinishChild(c, &notes), 0);
    for (const Note &n : notes) {
      if (n.What == 'S') mustLive.insert(n.Serial);
      if (n.What == 'D') mustLive.erase(n.Serial);
    }
  }
  const auto span =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  std::mt19937_64 rng(2026);
  int killed = 0, mended = 0, clean = 0, midPurge = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0 && round % 50 == 0) {
      kept += mustLive.size();
      fresh();
      ASSERT_FALSE(HasFatalFailure());
    }
    const uint32_t seed = static_cast<uint32_t>(rng());
    const int32_t first = 1000000 * (round + 1);
    Child c = StartChild([&](const Reporter &r) { return Mix(r, seed, first, 300); });
    ASSERT_GT(c.Pid, 0);
    const auto delay = std::chrono::microseconds(rng() % static_cast<uint64_t>(span.count() + 1));
    std::this_thread::sleep_for(delay);
    ::kill(c.Pid, SIGKILL);
    std::vector<Note> notes;
    const int status = FinishChild(c, &notes);
    if (status == -SIGKILL) ++killed;
    for (const Note &n : notes) {
      if (n.What == 'S') mustLive.insert(n.Serial);
      if (n.What == 'D') mustLive.erase(n.Serial);
    }
    const std::string what = "round " + std::to_string(round) + " (seed " + std::to_string(seed) +
                             ", killed after " + std::to_string(delay.count()) + " us)";

    for (const auto &name : Names(Snapshot()))
      if (name.find("purge") != std::string::npos) {
        ++midPurge;  // a journal or a temporary file: killed inside a purge
        break;
      }
    // The next open finishes or undoes whatever the child left.
    merix::internal::ResetRegistry();
    SetUpDatabase();
    ASSERT_EQ(OPENDATABASE(kDb), 1) << what;
    ASSERT_EQ(CLOSEDATABASE(kDb), 1) << what;
    merix::internal::ResetRegistry();
    const Tree now = Snapshot();
    EXPECT_EQ(Names(now), (std::set<std::string>{kDb, kIdx})) << what << ": a file was left";

    std::multiset<int32_t> live;
    int32_t maxSerial = 0;
    for (const StoredRecord &r : RecordsOf(now.at(kDb))) {
      if (!r.Deleted) live.insert(SerialOf(r.Image));
      maxSerial = std::max(maxSerial, SerialOf(r.Image));
    }
    for (int32_t s : mustLive)
      EXPECT_EQ(live.count(s), 1u) << what << ": record " << s << " reported stored";

    // Nodes may name a slot an interrupted append wrote beyond the count;
    // a node that names a record whose key it does not hold, or a slot
    // the file does not have, would mean two files that are not one pair.
    EXPECT_FALSE(Mixed(CheckPair(kDb, kIdx))) << what << ": not one pair\n"
                                              << Describe(CheckPair(kDb, kIdx));
    const std::vector<Issue> found = VerifyPair(kDb, kIdx);
    if (found.empty()) {
      ++clean;
    } else {
      EXPECT_TRUE(OnlyInIndex(found)) << what << ":\n" << Describe(found);
      ASSERT_TRUE(Reindex(kDb, kIdx)) << what;
      const std::vector<Issue> left = VerifyPair(kDb, kIdx);
      EXPECT_TRUE(left.empty()) << what << ": after the rebuild\n" << Describe(left);
      ++mended;
    }
    if (HasFailure()) return;
  }
  std::printf(
      "crashes: %d children killed (%d rounds, %d of them inside a purge), %zu records reported "
      "stored and kept, index clean %d times, mended by the rebuild %d times\n",
      killed, rounds, midPurge, kept + mustLive.size(), clean, mended);
}

}  // namespace
