// The in-place append against the bulk pass and one ADDRECORD per record on
// copies of the same files; its choice of way; a failure at every system
// call taken back; a kill at every system call followed by the recovery,
// which leaves the old pair or the new one.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "append_in_place.h"
#include "bulk.h"
#include "format.h"
#include "merix.h"
#include "platform/platform.h"
#include "registry.h"
#include "support/bulk_images.h"
#include "support/pairs.h"
#include "support/tempdir.h"

namespace {

namespace ft = merix::format;
namespace pf = merix::platform;
using merix::Status;
using merix::test::FeedImages;
using merix::test::MakePair;
using merix::test::ReadFile;
using merix::test::SmallImage;
using merix::test::SmallKeys;
using merix::test::TempDir;
using merix::test::WriteFile;
using Bytes = std::vector<uint8_t>;
using Images = std::vector<Bytes>;
constexpr int32_t kSize = merix::test::kSmallRecBytes;

bool AddViaExports(const std::string &db, const std::string &idx, const Images &images) {
  return merix::test::AddViaExports(db, idx, images, kSize);
}

Images RandomImages(std::mt19937 &g, size_t n) {
  Images out;
  for (size_t k = 0; k < n; ++k) {
    std::string t(1 + g() % 3, 'a');
    for (char &c : t) c = static_cast<char>('b' + g() % 3);
    out.push_back(SmallImage(t, static_cast<int16_t>(g() % 4), static_cast<char>('x' + g() % 2)));
  }
  return out;
}

void CopyPair(const std::string &from, const std::string &to, bool index) {
  WriteFile(to + ".db", ReadFile(from + ".db"));
  if (index) WriteFile(to + ".idx", ReadFile(from + ".idx"));
}

bool Exists(const std::string &path) { return merix::test::FileSize(path) >= 0; }

// A pair of `before` records (two deleted), damaged as `damage` says: 1 a
// back link of list 3 pointing elsewhere, 2 an orphan slot and trailing
// bytes after both files' last whole slot and node.
void MakeBase(const std::string &name, bool index, const Images &before, int damage) {
  const std::string db = name + ".db", idx = index ? name + ".idx" : "";
  ASSERT_TRUE(MakePair(db, kSize, idx, index ? SmallKeys() : std::vector<merix::test::Key>{},
                       before, {2, 5}));
  if (damage == 1) {
    Bytes x = ReadFile(idx);
    const int32_t head = ft::GetI32(x.data() + ft::ListFirstAt(3));
    const int32_t second = ft::GetI32(x.data() + head + ft::kNodeNextOffset);
    ft::PutI32(x.data() + second + ft::kNodePreviousOffset, head - 274);
    WriteFile(idx, x);
  }
  if (damage == 2) {
    Bytes x = ReadFile(db);
    ft::PutI32(x.data() + ft::kDBNumberOfRecsOffset,
               ft::GetI32(x.data() + ft::kDBNumberOfRecsOffset) - 1);
    x.insert(x.end(), 7, 'q');
    WriteFile(db, x);
    if (index) {
      Bytes y = ReadFile(idx);
      y.insert(y.end(), 100, 0x55);
      WriteFile(idx, y);
    }
  }
}

TEST(AppendInPlace, SameBytesAsTheBulkPassAndAsAddRecord) {
  TempDir dir;
  std::mt19937 g(11);
  struct Case {
    const char *What;
    bool Index;
    size_t Before;
    Images After;
    int Damage;
  } cases[] = {
      {"equal keys", true, 300, RandomImages(g, 12), 0},
      {"new first and last keys of every list",
       true,
       200,
       {SmallImage("", -5, 'a'), SmallImage("zzzz", 9, 'z'), SmallImage("", -5, 'a'),
        SmallImage("zzzz", 9, 'z')},
       0},
      {"one record", true, 50, RandomImages(g, 1), 0},
      {"nothing new", true, 50, {}, 0},
      {"no index file", false, 80, RandomImages(g, 5), 0},
      {"damaged list: no node there, the record kept", true, 120, RandomImages(g, 6), 1},
      {"orphan slot and trailing bytes", true, 90, RandomImages(g, 4), 2},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    const std::string base = "base" + std::to_string(n++);
    MakeBase(base, c.Index, RandomImages(g, c.Before), c.Damage);
    for (const char *w : {"ref", "bulk", "inplace"}) CopyPair(base, w, c.Index);
    const std::string ix = c.Index ? ".idx" : "";
    ASSERT_TRUE(AddViaExports("ref.db", c.Index ? "ref.idx" : "", c.After));
    std::string err;
    int64_t appended = -1;
    ASSERT_EQ(merix::BulkAppend("bulk.db", kSize, c.Index ? "bulk.idx" : "", FeedImages(c.After),
                                &appended, &err),
              Status::Ok)
        << err;
    ASSERT_EQ(merix::AppendInPlace("inplace.db", kSize, c.Index ? "inplace.idx" : "",
                                   FeedImages(c.After), &appended, &err),
              Status::Ok)
        << err;
    EXPECT_EQ(appended, static_cast<int64_t>(c.After.size()));
    for (const char *ext : {".db", ".idx"}) {
      if (!c.Index && std::string(ext) == ".idx") continue;
      const Bytes ref = ReadFile(std::string("ref") + ext);
      EXPECT_EQ(ReadFile(std::string("bulk") + ext), ref) << ext;
      EXPECT_EQ(ReadFile(std::string("inplace") + ext), ref) << ext;
    }
    EXPECT_FALSE(Exists(merix::AppendJournalPath("inplace.db")));
  }
}

TEST(AppendRecords, InPlaceForAFewRecordsElseTheBulkPass) {
  TempDir dir;
  std::mt19937 g(5);
  MakeBase("base", true, RandomImages(g, 400), 0);
  struct Case {
    const char *What;
    size_t Adding;
    bool InPlace;
  } cases[] = {{"a few", 3, true},
               {"a thirty-second", 12, true},
               {"one more", 13, false},
               {"many", 300, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    CopyPair("base", "ref", true);
    CopyPair("base", "w", true);
    const Images add = RandomImages(g, c.Adding);
    ASSERT_TRUE(AddViaExports("ref.db", "ref.idx", add));
    std::string err;
    int64_t appended = 0;
    bool inPlace = !c.InPlace;
    ASSERT_EQ(merix::AppendRecords("w.db", kSize, "w.idx", static_cast<int64_t>(add.size()),
                                   FeedImages(add), &appended, &err, nullptr, &inPlace),
              Status::Ok)
        << err;
    EXPECT_EQ(inPlace, c.InPlace);
    EXPECT_EQ(ReadFile("w.db"), ReadFile("ref.db"));
    EXPECT_EQ(ReadFile("w.idx"), ReadFile("ref.idx"));
  }
  // Files that do not exist yet are made by the bulk pass.
  std::string err;
  bool inPlace = true;
  const Images add = RandomImages(g, 3);
  ASSERT_EQ(merix::AppendRecords("new.db", kSize, "new.idx", 3, FeedImages(add), nullptr, &err,
                                 nullptr, &inPlace),
            Status::Ok)
      << err;
  EXPECT_FALSE(inPlace);
  EXPECT_EQ(merix::AppendInPlace("none.db", kSize, "", FeedImages(add), nullptr, &err),
            Status::NotFound);
  EXPECT_FALSE(Exists("none.db"));
}

// The system calls of one append of `add` onto a copy of base; and the call
// after `n` in a sweep over them: every call of the first 400, then evenly
// spread ones, so a pair whose lists are walked in the file (many reads per
// record) is swept in as many steps; the last call and the one after it
// (where nothing fails) always come.
uint64_t CallsOfOneAppend(const Images &add) {
  CopyPair("base", "w", true);
  pf::ResetCallCounts();
  std::string err;
  EXPECT_EQ(merix::AppendInPlace("w.db", kSize, "w.idx", FeedImages(add), nullptr, &err),
            Status::Ok)
      << err;
  return pf::TotalCalls();
}
uint64_t NextCall(uint64_t n, uint64_t total) {
  if (n < 400 || n >= total) return n + 1;
  return std::min(total, n + std::max<uint64_t>(1, (total - 400) / 400));
}

// A failure at each system call in turn (the first call of the append,
// the second, ...): the append either completes, or the files are the old
// ones once any journal left is recovered.
TEST(AppendInPlace, AFailureAtAnyCallLeavesTheOldFiles) {
  TempDir dir;
  std::mt19937 g(3);
  MakeBase("base", true, RandomImages(g, 150), 2);
  const Images add = RandomImages(g, 6);
  CopyPair("base", "ref", true);
  ASSERT_TRUE(AddViaExports("ref.db", "ref.idx", add));
  const Bytes oldDb = ReadFile("base.db"), oldIdx = ReadFile("base.idx");
  const uint64_t total = CallsOfOneAppend(add);
  int completed = 0, failed = 0;
  for (uint64_t nth = 1; nth <= total + 1 && completed == 0; nth = NextCall(nth, total)) {
    SCOPED_TRACE("call " + std::to_string(nth));
    CopyPair("base", "w", true);
    pf::Fault f;
    f.AnyFunction = true;
    f.Nth = nth;
    pf::InjectFault(f);
    std::string err;
    const Status s = merix::AppendInPlace("w.db", kSize, "w.idx", FeedImages(add), nullptr, &err);
    const bool fired = pf::FaultFired();
    pf::ClearFault();
    if (s == Status::Ok) {
      EXPECT_EQ(ReadFile("w.db"), ReadFile("ref.db"));
      EXPECT_EQ(ReadFile("w.idx"), ReadFile("ref.idx"));
      EXPECT_FALSE(Exists(merix::AppendJournalPath("w.db")));
      if (!fired) ++completed;
      continue;
    }
    ++failed;
    ASSERT_EQ(merix::RecoverAppend("w.db", &err), Status::Ok) << err;
    EXPECT_EQ(ReadFile("w.db"), oldDb);
    EXPECT_EQ(ReadFile("w.idx"), oldIdx);
    EXPECT_FALSE(Exists(merix::AppendJournalPath("w.db")));
  }
  EXPECT_EQ(completed, 1);
  EXPECT_GT(failed, 20);
}

#ifndef _WIN32
// A kill before each system call in turn, then the recovery: the old pair
// while the journal stood, the new pair once it had gone.
uint64_t gKillAt = 0;
uint64_t gCalls = 0;
void KillHook(pf::Fn, uint64_t) {
  if (++gCalls == gKillAt) _exit(99);
}

TEST(AppendInPlace, AKillAtAnyCallLeavesTheOldOrTheNewPair) {
  TempDir dir;
  std::mt19937 g(9);
  MakeBase("base", true, RandomImages(g, 150), 2);
  const Images add = RandomImages(g, 5);
  CopyPair("base", "ref", true);
  ASSERT_TRUE(AddViaExports("ref.db", "ref.idx", add));
  const Bytes oldDb = ReadFile("base.db"), oldIdx = ReadFile("base.idx");
  const Bytes newDb = ReadFile("ref.db"), newIdx = ReadFile("ref.idx");
  const uint64_t total = CallsOfOneAppend(add);
  int oldSeen = 0, newSeen = 0, halfWritten = 0;
  for (uint64_t at = 1; at <= total + 1; at = NextCall(at, total)) {
    SCOPED_TRACE("killed before call " + std::to_string(at));
    CopyPair("base", "w", true);
    const pid_t pid = merix::test::ForkChild([&] {
      gKillAt = at;
      gCalls = 0;
      pf::SetCallHook(KillHook);
      std::string err;
      const Status s = merix::AppendInPlace("w.db", kSize, "w.idx", FeedImages(add), nullptr, &err);
      pf::SetCallHook(nullptr);
      return s == Status::Ok ? 0 : 1;
    });
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 99) << code;
    if (code == 99 && (ReadFile("w.db") != oldDb || ReadFile("w.idx") != oldIdx)) ++halfWritten;
    std::string err;
    ASSERT_EQ(merix::RecoverAppend("w.db", &err), Status::Ok) << err;
    const Bytes d = ReadFile("w.db"), x = ReadFile("w.idx");
    const bool isOld = d == oldDb && x == oldIdx, isNew = d == newDb && x == newIdx;
    EXPECT_TRUE(isOld || isNew);
    oldSeen += isOld;
    newSeen += isNew;
    EXPECT_FALSE(Exists(merix::AppendJournalPath("w.db")));
    if (code == 0) break;  // no call left to be killed before
  }
  EXPECT_GT(oldSeen, 10);
  EXPECT_GT(halfWritten, 5) << "the kills fell where something had been written";
  EXPECT_GE(newSeen, 1);
}

// A journal whose pair grew past what the append would have written (a
// program appended after the kill) is not followed: it stays, with words.
TEST(RecoverAppend, RefusesFilesChangedSinceAndDropsAJournalNotWhole) {
  TempDir dir;
  std::mt19937 g(4);
  MakeBase("w", true, RandomImages(g, 60), 0);
  const Bytes oldDb = ReadFile("w.db"), oldIdx = ReadFile("w.idx");
  const Images add = RandomImages(g, 3);
  const std::string journal = merix::AppendJournalPath("w.db");
  // The append killed at its call `at`: the child's wait status.
  const auto killedAt = [&](int at) {
    const pid_t pid = merix::test::ForkChild([&] {
      gKillAt = at;
      gCalls = 0;
      pf::SetCallHook(KillHook);
      merix::AppendInPlace("w.db", kSize, "w.idx", FeedImages(add), nullptr, nullptr);
      return 0;
    });
    int status = -1;
    return waitpid(pid, &status, 0) == pid ? status : -1;
  };
  // The first kill that leaves the journal and a written byte.
  for (int at = 1; at < 400; ++at) {
    const int status = killedAt(at);
    ASSERT_NE(status, -1);
    ASSERT_EQ(WEXITSTATUS(status), 99);
    if (Exists(journal) && ReadFile("w.db") != oldDb) break;
    std::string err;
    ASSERT_EQ(merix::RecoverAppend("w.db", &err), Status::Ok) << err;
  }
  ASSERT_TRUE(Exists(journal));
  const Bytes killedDb = ReadFile("w.db");
  Bytes grown = killedDb;
  grown.insert(grown.end(), 10 * (kSize + 5), 'g');
  WriteFile("w.db", grown);
  std::string err;
  EXPECT_EQ(merix::RecoverAppend("w.db", &err), Status::Damaged);
  EXPECT_NE(err.find("changed since"), std::string::npos) << err;
  EXPECT_TRUE(Exists(journal));
  WriteFile("w.db", killedDb);
  ASSERT_EQ(merix::RecoverAppend("w.db", &err), Status::Ok) << err;
  EXPECT_EQ(ReadFile("w.db"), oldDb);
  EXPECT_EQ(ReadFile("w.idx"), oldIdx);

  // Killed once the journal stood but before the first slot was written; a
  // program then appends a record of its own where the append's first slot
  // would have gone: its record is not cut off.
  for (int at = 1; at < 400; ++at) {
    const int status = killedAt(at);
    ASSERT_NE(status, -1);
    // Written whole (it holds the index header), or not yet.
    if (merix::test::FileSize(journal) > static_cast<int64_t>(ft::kIndexHeaderBytes)) break;
    std::string e;
    ASSERT_EQ(merix::RecoverAppend("w.db", &e), Status::Ok) << e;
  }
  ASSERT_TRUE(Exists(journal));
  ASSERT_EQ(ReadFile("w.db"), oldDb);
  ASSERT_TRUE(AddViaExports("w.db", "w.idx", {SmallImage("theirs", 1, 'y')}));
  const Bytes theirs = ReadFile("w.db");
  EXPECT_EQ(merix::RecoverAppend("w.db", &err), Status::Damaged);
  EXPECT_EQ(ReadFile("w.db"), theirs);
  ASSERT_EQ(std::remove(journal.c_str()), 0);

  // A journal cut short was being written when the process died: nothing
  // had been written to the pair, and it goes.
  WriteFile(journal, Bytes{'m', 'e', 'r', 'i', 'x'});
  bool recovered = false;
  ASSERT_EQ(merix::RecoverAppend("w.db", &err, &recovered), Status::Ok) << err;
  EXPECT_TRUE(recovered);
  EXPECT_FALSE(Exists(journal));
  EXPECT_EQ(ReadFile("w.db"), theirs);
}

#endif  // _WIN32

}  // namespace
