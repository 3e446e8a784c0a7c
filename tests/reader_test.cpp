// The read-only reader of a pair: records in file order with their marks,
// whole slots when the count disagrees with the length, lists in key order,
// the library's searches, clear refusals of files that are not databases,
// a purge journal reported and left alone, and no byte or time changed.
#include "reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "format.h"
#include "merix.h"
#include "platform/platform.h"
#include "purge_journal.h"
#include "registry.h"
#include "support/pairs.h"
#include "support/tempdir.h"
#include "support/untouched.h"

namespace {

namespace ft = merix::format;
namespace pf = merix::platform;
using merix::PairReader;
using merix::Status;
using merix::test::MakePair;
using merix::test::ReadFile;
using merix::test::SmallImage;
using merix::test::SmallKeys;
using merix::test::TempDir;
using merix::test::WriteFile;
using Bytes = std::vector<uint8_t>;

// Appends the keys of list `list` to `keys` in the order of its walk.
Status ListKeys(const PairReader &r, int list, std::vector<std::string> *keys,
                bool *reachedEnd = nullptr) {
  return r.ForEachInList(
      list,
      [&](const merix::NodeView &n) {
        keys->emplace_back(n.Key);
        return true;
      },
      reachedEnd);
}

struct Fixture : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    ASSERT_TRUE(MakePair("a.db", merix::test::kSmallRecBytes, "a.idx", SmallKeys(),
                         {SmallImage("pear", 3), SmallImage("apple", 10), SmallImage("fig", -2),
                          SmallImage("Apple", 7), SmallImage("banana", 3)},
                         {3}));
  }
};

TEST_F(Fixture, RecordsInFileOrderWithMarks) {
  PairReader r;
  std::string err;
  ASSERT_EQ(r.Open("a.db", "a.idx", &err), Status::Ok) << err;
  EXPECT_EQ(r.NumberOfRecs(), 5);
  EXPECT_EQ(r.NumberOfDeletedRecs(), 1);
  EXPECT_EQ(r.RecordBytes(), merix::test::kSmallRecBytes);
  EXPECT_EQ(r.WholeSlots(), 5);
  EXPECT_FALSE(r.CountDisagrees());
  EXPECT_EQ(r.StoredName(), "a.db");
  std::vector<std::string> texts;
  std::vector<int32_t> offsets;
  std::vector<bool> deleted;
  ASSERT_EQ(r.ForEachRecord([&](const merix::RecordView &v) {
    texts.emplace_back(reinterpret_cast<const char *>(v.Image));
    offsets.push_back(v.Offset);
    deleted.push_back(v.Deleted);
    return true;
  }),
            Status::Ok);
  EXPECT_EQ(texts, (std::vector<std::string>{"pear", "apple", "fig", "Apple", "banana"}));
  EXPECT_EQ(offsets, (std::vector<int32_t>{300, 329, 358, 387, 416}));
  EXPECT_EQ(deleted, (std::vector<bool>{false, false, true, false, false}));
  Bytes slot;
  ASSERT_EQ(r.ReadRecord(4, &slot), Status::Ok);
  EXPECT_STREQ(reinterpret_cast<const char *>(slot.data() + ft::kMarkBytes), "Apple");
  EXPECT_EQ(r.ReadRecord(6, &slot), Status::NotFound);
  EXPECT_EQ(r.ReadRecord(0, &slot), Status::NotFound);
}

TEST_F(Fixture, ListsInKeyOrderAndTheLibrarysSearches) {
  PairReader r;
  std::string err;
  ASSERT_EQ(r.Open("a.db", "a.idx", &err), Status::Ok) << err;
  ASSERT_TRUE(r.HasIndex());
  std::vector<std::string> keys;
  ASSERT_EQ(ListKeys(r, 0, &keys), Status::Ok);
  EXPECT_EQ(keys, (std::vector<std::string>{"Apple", "apple", "banana", "fig", "pear"}));
  ASSERT_EQ(r.Segments(2).size(), 2u);
  EXPECT_EQ(r.Segments(2)[1].Name, "TEXT");
  EXPECT_TRUE(r.Segments(3).empty());
  const Bytes im = SmallImage("fig", -2);
  EXPECT_EQ(r.BuildKey(1, im.data()), "-2");
  EXPECT_EQ(r.BuildKey(2, im.data()), "afig");

  std::vector<int32_t> found;
  EXPECT_EQ(r.Find(0, "APPLE", false, &found), Status::Ok);  // exact ignores case
  EXPECT_EQ(found, (std::vector<int32_t>{387, 329}));
  EXPECT_EQ(r.Find(0, "an", true, &found), Status::Ok);  // partial: substring, case counts
  EXPECT_EQ(found, (std::vector<int32_t>{416}));
  EXPECT_EQ(r.Find(0, "AN", true, &found), Status::NotFound);
  EXPECT_TRUE(found.empty());
}

TEST(Reader, FollowsWholeSlotsWhenTheCountDisagrees) {
  TempDir dir;
  ASSERT_TRUE(MakePair("c.db", 10, "", {}, {Bytes(10, 'x'), Bytes(10, 'y'), Bytes(10, 'z')}));
  Bytes b = ReadFile("c.db");
  ft::PutI32(b.data() + ft::kDBNumberOfRecsOffset, 7);
  b.resize(b.size() - 4);  // the last slot cut short
  WriteFile("c.db", b);
  PairReader r;
  std::string err;
  ASSERT_EQ(r.Open("c.db", "", &err), Status::Ok) << err;
  EXPECT_EQ(r.WholeSlots(), 2);
  EXPECT_TRUE(r.CountDisagrees());
  int seen = 0;
  ASSERT_EQ(r.ForEachRecord([&](const merix::RecordView &) { return ++seen, true; }), Status::Ok);
  EXPECT_EQ(seen, 2);
}

TEST(Reader, RefusesWhatIsNotADatabaseInClearWords) {
  TempDir dir;
  ASSERT_TRUE(MakePair("g.db", 10, "g.idx", {}, {Bytes(10, 'x')}));
  Bytes zeroSize = ReadFile("g.db");
  ft::PutI32(zeroSize.data() + ft::kDBSizeOfRecordOffset, 0);
  WriteFile("zero.db", zeroSize);
  WriteFile("short.db", Bytes(120, ' '));
  WriteFile("short.idx", Bytes(1000, 0));
  struct Case {
    const char *Db, *Idx;
    Status Want;
    const char *Words;
  } cases[] = {
      {"missing.db", "", Status::NotFound, "missing.db: no such file"},
      {"short.db", "", Status::Damaged, "120 bytes long, shorter than the 300-byte header"},
      {"zero.db", "", Status::Damaged, "record size is 0, outside 1 to 65534"},
      {"g.db", "short.idx", Status::Damaged, "shorter than the 1790-byte header"},
      {"g.db", "missing.idx", Status::NotFound, "missing.idx: no such file"},
      {"g.db", "g.db", Status::BadArgument, "both the database file and the index file"},
  };
  for (const Case &c : cases) {
    PairReader r;
    std::string err;
    EXPECT_EQ(r.Open(c.Db, c.Idx, &err), c.Want) << c.Db;
    EXPECT_NE(err.find(c.Words), std::string::npos) << err;
  }
#ifndef _WIN32
  ASSERT_EQ(::link("g.db", "other-name.db"), 0);
  PairReader r;
  std::string err;
  EXPECT_EQ(r.Open("g.db", "other-name.db", &err), Status::BadArgument);
  EXPECT_NE(err.find("same file"), std::string::npos) << err;
#endif
  // The verifier's way in: a bad record size opens, with no slots.
  PairReader v;
  std::string why;
  ASSERT_EQ(v.Open("zero.db", "", &why, true), Status::Ok) << why;
  EXPECT_FALSE(v.RecordSizeValid());
  EXPECT_EQ(v.WholeSlots(), 0);
}

// Six records a..f: list 0 holds them in that order (nodes 0, 5, 10, ...
// of the file).
struct Damaged : ::testing::Test {
  TempDir dir;
  Bytes idx;
  std::vector<int32_t> nodes;  // list 0 in order
  void SetUp() override {
    std::vector<Bytes> images;
    for (int k = 0; k < 6; ++k)
      images.push_back(SmallImage(std::string(1, static_cast<char>('a' + k))));
    ASSERT_TRUE(MakePair("d.db", merix::test::kSmallRecBytes, "d.idx", SmallKeys(), images));
    idx = ReadFile("d.idx");
    for (int32_t at = ft::GetI32(idx.data() + ft::ListFirstAt(0)); at != 0;
         at = ft::GetI32(idx.data() + at + ft::kNodeNextOffset))
      nodes.push_back(at);
    ASSERT_EQ(nodes.size(), 6u);
  }
  // The keys the walk of list 0 meets, its status and whether it came to
  // the list's end.
  std::vector<std::string> Walk(Status *st, bool *end) {
    PairReader r;
    std::string err;
    EXPECT_EQ(r.Open("d.db", "d.idx", &err), Status::Ok) << err;
    std::vector<std::string> keys;
    *st = ListKeys(r, 0, &keys, end);
    return keys;
  }
};

TEST_F(Damaged, AWalkFollowsNextPastABadBackLinkAsTheLibraryDoes) {
  ft::PutI32(idx.data() + nodes[2] + ft::kNodePreviousOffset, 0x5eed);
  WriteFile("d.idx", idx);
  Status st = Status::Ok;
  bool end = false;
  EXPECT_EQ(Walk(&st, &end), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(st, Status::Damaged);
  EXPECT_TRUE(end);
  // The search sees the whole list too: FINDINDEXENTRY finds "f".
  PairReader r;
  std::string err;
  ASSERT_EQ(r.Open("d.db", "d.idx", &err), Status::Ok) << err;
  std::vector<int32_t> found;
  end = false;
  EXPECT_EQ(r.Find(0, "F", false, &found, &end), Status::Damaged);
  EXPECT_EQ(found, (std::vector<int32_t>{300 + 5 * 29}));
  EXPECT_TRUE(end);
}

TEST_F(Damaged, AWalkEndsAtACycleAndABadLinkHavingMetEachNodeOnce) {
  // The last node links forward to the second: each node is met once.
  ft::PutI32(idx.data() + nodes[5] + ft::kNodeNextOffset, nodes[1]);
  WriteFile("d.idx", idx);
  Status st = Status::Ok;
  bool end = true;
  EXPECT_EQ(Walk(&st, &end), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(st, Status::Damaged);
  EXPECT_FALSE(end);

  // A link into the middle of a node: the nodes before it.
  idx = ReadFile("d.idx");
  ft::PutI32(idx.data() + nodes[5] + ft::kNodeNextOffset, 0);
  ft::PutI32(idx.data() + nodes[2] + ft::kNodeNextOffset, nodes[3] + 2);
  WriteFile("d.idx", idx);
  EXPECT_EQ(Walk(&st, &end), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(st, Status::Damaged);
  EXPECT_FALSE(end);
  PairReader r;
  std::string err;
  ASSERT_EQ(r.Open("d.db", "d.idx", &err), Status::Ok) << err;
  std::vector<int32_t> found;
  EXPECT_EQ(r.Find(0, "zzz", false, &found, &end), Status::Damaged);
  EXPECT_FALSE(end);
}

// Keys of more than 255 characters: the engine cuts a key to 255, and so
// do the reader's searches; the answers are FINDINDEXENTRY's.
TEST(Reader, KeysLongerThan255CharactersAreSearchedAsTheEngineCutsThem) {
  TempDir dir;
  constexpr int32_t kSize = 400;
  const std::string longA(300, 'a');
  Bytes one(kSize, 0), two(kSize, 0);
  std::memcpy(one.data(), longA.data(), longA.size());
  std::memset(two.data(), 'a', 254);
  two[254] = 'b';
  ASSERT_TRUE(MakePair("k.db", kSize, "k.idx", {{0, 0, 3, "LONG", 0, 300}}, {one, two}));
  PairReader r;
  std::string err;
  ASSERT_EQ(r.Open("k.db", "k.idx", &err), Status::Ok) << err;
  std::vector<std::string> keys;
  ASSERT_EQ(ListKeys(r, 0, &keys), Status::Ok);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], std::string(255, 'a'));
  EXPECT_EQ(r.BuildKey(0, one.data()), std::string(255, 'a'));

  // What the library answers for the same searches.
  const auto library = [&](const std::string &text, bool partial) {
    Bytes rec(kSize, 0);
    std::memcpy(rec.data(), text.data(), std::min<size_t>(text.size(), kSize));
    merix::internal::ResetRegistry();
    EXPECT_EQ(SETUPDATABASE("k.db", kSize, "k.idx"), 1);
    Bytes out(kSize);
    const int got = partial ? FINDINDEXENTRYPARTIAL("k.db", 0, rec.data(), out.data())
                            : FINDINDEXENTRY("k.db", 0, rec.data(), out.data());
    const int32_t at = got == 1 ? GETCURRENTRECORDNUMBER("k.db") : 0;
    CLOSEDATABASE("k.db");
    merix::internal::ResetRegistry();
    return at == 0 ? 0 : 300 + (at - 1) * (kSize + 5);
  };
  for (const auto &[text, partial] : std::vector<std::pair<std::string, bool>>{
           {longA, false},                              // cut to 255: equal
           {std::string(255, 'A') + "zzz", false},      // beyond 255 is not seen
           {std::string(254, 'a') + "b" + "x", false},  // the second record
           {std::string(260, 'a'), true},               // partial, cut to 255
       }) {
    std::vector<int32_t> found;
    r.Find(0, text, partial, &found);
    const int32_t want = library(text, partial);
    EXPECT_EQ(found.empty() ? 0 : found.front(), want)
        << text.size() << (partial ? " partial" : "");
    EXPECT_NE(want, 0) << "the library finds it";
  }
}

TEST_F(Fixture, AJournalIsReportedAndLeftAlone) {
  const std::string journal = merix::purge::JournalPath("a.db");
  WriteFile(journal, Bytes{'x'});
  PairReader r;
  std::string err;
  ASSERT_EQ(r.Open("a.db", "a.idx", &err), Status::Ok) << err;
  EXPECT_TRUE(r.JournalPresent());
  r.Close();
  EXPECT_EQ(ReadFile(journal), Bytes{'x'});
}

#ifndef _WIN32
TEST_F(Fixture, ReadOnlyFilesAreReadAndNothingChanges) {
  ASSERT_EQ(::chmod("a.db", 0444), 0);
  ASSERT_EQ(::chmod("a.idx", 0444), 0);
  const merix::test::Untouched files({"a.db", "a.idx"});
  {
    PairReader r;
    std::string err;
    ASSERT_EQ(r.Open("a.db", "a.idx", &err), Status::Ok) << err;
    ASSERT_EQ(r.ForEachRecord([](const merix::RecordView &) { return true; }), Status::Ok);
    for (int i = 0; i < ft::kIndexCount; ++i)
      ASSERT_EQ(r.ForEachInList(i, [](const merix::NodeView &) { return true; }), Status::Ok);
  }
  files.Expect();
}

TEST_F(Fixture, ReadersShareTheLockAndWritersWaitForThem) {
  PairReader one, two;
  std::string err;
  ASSERT_EQ(one.Open("a.db", "a.idx", &err, false, true), Status::Ok) << err;
  ASSERT_EQ(two.Open("a.db", "a.idx", &err, false, true), Status::Ok) << err;  // both hold it
  pf::Handle h = pf::kBadHandle;
  ASSERT_EQ(pf::OpenExisting("a.db", &h), 0);
  // Another process's exclusive lock waits while the readers hold theirs.
  const int waited = merix::test::RunInChild([] {
    pf::Handle c = pf::kBadHandle;
    if (pf::OpenExisting("a.db", &c) != 0) return 3;
    ::alarm(1);
    // Killed by the alarm while it waits: the parent sees -1.
    return pf::Lock(c) == 0 ? 0 : 4;
  });
  EXPECT_EQ(waited, -1);
  one.Close();
  two.Close();
  EXPECT_EQ(pf::Lock(h), 0);
  pf::Close(h);
}

TEST_F(Fixture, AReaderHeldOpenLetsItsOwnProcessWrite) {
  const int r = merix::test::RunInChild([] {
    ::alarm(10);  // a write that waited for our own reader would hang here
    PairReader reader;
    std::string err;
    if (reader.Open("a.db", "a.idx", &err) != Status::Ok) return 3;
    merix::internal::ResetRegistry();
    if (SETUPDATABASE("a.db", merix::test::kSmallRecBytes, "a.idx") != 1) return 4;
    const Bytes im = SmallImage("quince");
    if (ADDRECORD("a.db", im.data()) != 1) return 5;
    // The reader goes on with the pair as it opened it.
    int n = 0;
    if (reader.ForEachRecord([&](const merix::RecordView &) { return ++n, true; }) != Status::Ok)
      return 6;
    return n == 5 ? 0 : 7;
  });
  EXPECT_EQ(r, 0);
}
#endif

}  // namespace
