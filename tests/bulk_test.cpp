// The whole-file writers against the library's own calls: a bulk append
// byte-identical to one ADDRECORD per record (new and existing databases,
// many equal keys, a late index, a damaged list, a count that disagrees);
// a rebuild equal to the index attached from the start and changing no
// byte of an intact one; undelete, the count repair, recovery and creation.
#include "bulk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "format.h"
#include "key_order.h"
#include "merix.h"
#include "purge_journal.h"
#include "reader.h"
#include "registry.h"
#include "support/bulk_images.h"
#include "support/pairs.h"
#include "support/tempdir.h"

namespace {

namespace ft = merix::format;
using merix::Status;
using merix::test::MakePair;
using merix::test::ReadFile;
using merix::test::SmallImage;
using merix::test::SmallKeys;
using merix::test::TempDir;
using merix::test::WriteFile;
using Bytes = std::vector<uint8_t>;
using Images = std::vector<Bytes>;
constexpr int32_t kSize = merix::test::kSmallRecBytes;

bool AddViaExports(const std::string &db, const std::string &idx, const Images &images,
                   int32_t size = kSize) {
  return merix::test::AddViaExports(db, idx, images, size);
}

Status Bulk(const std::string &db, const std::string &idx, const Images &images, std::string *err,
            int32_t size = kSize) {
  int64_t n = 0;
  const Status s = merix::test::BulkAppendImages(db, size, idx, images, err, &n);
  if (s == Status::Ok) {
    EXPECT_EQ(n, static_cast<int64_t>(images.size()));
  }
  return s;
}

// Short texts over a small alphabet: many equal keys in every list. With
// `longKeys` the texts share their first 14 to 16 characters and end in up
// to 2 of a, b and 0xE9: keys that tie on their first 16 bytes and differ
// only after them.
Images RandomImages(std::mt19937 &g, size_t n, bool longKeys = false) {
  Images out;
  for (size_t k = 0; k < n; ++k) {
    std::string t(g() % 3, 'a');
    for (char &c : t) c = longKeys ? "ab\xe9"[g() % 3] : static_cast<char>('a' + g() % 3);
    if (longKeys) t = std::string("abcdefghijklmnop").substr(0, 14 + g() % 3) + t;
    out.push_back(SmallImage(t, static_cast<int16_t>(g() % 4), static_cast<char>('x' + g() % 2)));
  }
  return out;
}

void ExpectSameFiles(const std::string &a, const std::string &b, const std::string &what) {
  EXPECT_EQ(ReadFile(a), ReadFile(b)) << what << ": " << a << " and " << b << " differ";
}

TEST(CreatePair, EqualsSetupDefinitionsAndOneOpen) {
  TempDir dir;
  std::vector<merix::KeyDefinition> keys;
  for (const auto &k : SmallKeys())
    keys.push_back({k.Index, k.Entry, k.Type, k.Name, k.Offset, k.Length});
  std::string err;
  ASSERT_EQ(merix::CreatePair("n.db", kSize, "n.idx", keys, &err), Status::Ok) << err;
  ASSERT_TRUE(MakePair("r.db", kSize, "r.idx", SmallKeys(), {}));
  // The stored names differ; everything else is the same.
  Bytes a = ReadFile("n.db"), b = ReadFile("r.db");
  ASSERT_EQ(a.size(), b.size());
  a[0] = b[0] = 'x';
  EXPECT_EQ(a, b);
  ExpectSameFiles("n.idx", "r.idx", "index");
  EXPECT_EQ(merix::CreatePair("n.db", kSize, "", {}, &err), Status::IoError);
  EXPECT_NE(err.find("exists already"), std::string::npos) << err;
  EXPECT_EQ(merix::CreatePair("m.db", kSize, "n.idx", {}, &err), Status::IoError);
  EXPECT_EQ(merix::test::FileSize("m.db"), -1) << "nothing is left of a failed creation";
  EXPECT_EQ(merix::CreatePair("m.db", 0, "", {}, &err), Status::BadArgument);
  EXPECT_EQ(merix::CreatePair("m.db", kSize, "m.idx", {{0, 5, 3, "X", 0, 1}}, &err),
            Status::BadArgument);
}

// Appends to pairs in many states, each against one ADDRECORD per record on
// a copy of the same files.
TEST(BulkAppend, ByteIdenticalToOneAddRecordPerRecord) {
  TempDir dir;
  std::mt19937 g(7);
  struct Case {
    const char *What;
    bool Index;            // an index file at all
    bool Defined;          // key definitions before the first records
    size_t Before, After;  // records added before, appended in bulk
    int Damage;            // 0 none, 1 broken back link, 2 orphan slot and trailing bytes
  } cases[] = {
      {"new database, index from the start", true, true, 0, 300, 0},
      {"nothing exists yet", true, false, 0, 30, 0},
      {"existing database, equal keys", true, true, 150, 200, 0},
      {"existing database, one new record", true, true, 40, 1, 0},
      {"existing database, nothing new", true, true, 40, 0, 0},
      {"no index file", false, false, 20, 50, 0},
      {"index file comes with the append", true, false, 20, 50, 0},
      {"damaged list: the engine's insertion", true, true, 60, 40, 1},
      {"orphan slot and trailing bytes", true, true, 30, 20, 2},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    const std::string a = "a" + std::to_string(n), b = "b" + std::to_string(n);
    ++n;
    const std::string adb = a + ".db", bdb = b + ".db";
    const std::string aix = c.Index ? a + ".idx" : "", bix = c.Index ? b + ".idx" : "";
    const Images before = RandomImages(g, c.Before), after = RandomImages(g, c.After);
    std::string err;
    if (c.Before == 0) {
      // The reference from nothing; the bulk append into what CreatePair
      // made (or into nothing at all).
      if (c.Defined) {
        ASSERT_TRUE(MakePair(adb, kSize, aix, SmallKeys(), after));
        std::vector<merix::KeyDefinition> keys;
        for (const auto &k : SmallKeys())
          keys.push_back({k.Index, k.Entry, k.Type, k.Name, k.Offset, k.Length});
        ASSERT_EQ(merix::CreatePair(bdb, kSize, bix, keys, &err), Status::Ok) << err;
      } else {
        ASSERT_TRUE(AddViaExports(adb, aix, after));
      }
      ASSERT_EQ(Bulk(bdb, bix, after, &err), Status::Ok) << err;
      Bytes x = ReadFile(adb), y = ReadFile(bdb);
      ASSERT_EQ(x.size(), y.size());
      x[0] = y[0] = 'n';  // the stored names are the set-up names
      EXPECT_EQ(x, y) << "database files differ";
      ExpectSameFiles(aix, bix, "index files");
      continue;
    }
    if (c.Defined) {
      ASSERT_TRUE(MakePair(adb, kSize, aix, SmallKeys(), before, {2, 5}));
    } else {
      ASSERT_TRUE(MakePair(adb, kSize, "", {}, before, {2}));
    }
    if (c.Damage == 1) {
      Bytes x = ReadFile(aix);
      // The second node of list 3 links back to a node of list 2.
      const int32_t head = ft::GetI32(x.data() + ft::ListFirstAt(3));
      const int32_t second = ft::GetI32(x.data() + head + ft::kNodeNextOffset);
      ft::PutI32(x.data() + second + ft::kNodePreviousOffset, head - 274);
      WriteFile(aix, x);
    }
    if (c.Damage == 2) {
      Bytes x = ReadFile(adb);
      ft::PutI32(x.data() + ft::kDBNumberOfRecsOffset,
                 ft::GetI32(x.data() + ft::kDBNumberOfRecsOffset) - 1);
      x.insert(x.end(), 7, 'q');
      WriteFile(adb, x);
      Bytes y = ReadFile(aix);
      y.insert(y.end(), 100, 0x55);
      WriteFile(aix, y);
    }
    WriteFile(bdb, ReadFile(adb));
    if (c.Index && c.Defined) WriteFile(bix, ReadFile(aix));
    ASSERT_TRUE(AddViaExports(adb, aix, after));
    ASSERT_EQ(Bulk(bdb, bix, after, &err), Status::Ok) << err;
    ExpectSameFiles(adb, bdb, "database files");
    if (c.Index) ExpectSameFiles(aix, bix, "index files");
  }
}

// Random splits of random records with keys from a tiny alphabet, short
// ones and ones that tie on their first 16 bytes.
TEST(BulkAppend, ManyEqualKeysInRandomBatches) {
  TempDir dir;
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 g(seed);
    const bool longKeys = seed > 20;
    const Images first = RandomImages(g, g() % 40, longKeys);
    ASSERT_TRUE(MakePair("x.db", kSize, "x.idx", SmallKeys(), first));
    WriteFile("y.db", ReadFile("x.db"));
    WriteFile("y.idx", ReadFile("x.idx"));
    for (int batch = 0; batch < 3; ++batch) {
      const Images more = RandomImages(g, g() % 30, longKeys);
      ASSERT_TRUE(AddViaExports("x.db", "x.idx", more));
      std::string err;
      ASSERT_EQ(Bulk("y.db", "y.idx", more, &err), Status::Ok) << err;
      ExpectSameFiles("x.db", "y.db", "database");
      ExpectSameFiles("x.idx", "y.idx", "index");
    }
  }
}

// The list order of the whole-file writers against a stable sort by
// CompareKeys: keys up to 40 bytes over a few byte values (NUL and bytes
// above 0x7F among them, so the padding and the unsigned order both
// matter), with long common prefixes and many equal keys.
TEST(SortByKey, EqualsAStableSortByTheListComparison) {
  std::mt19937 g(11);
  const char bytes[] = {'\0', '\x01', 'a', 'b', '\x7f', '\x80', '\xe9', '\xff'};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const size_t n = g() % 300;
    const std::string stem(g() % 20, 'q');
    std::vector<std::string> keys(n);
    for (std::string &k : keys) {
      k = stem.substr(0, g() % (stem.size() + 1));
      for (size_t len = g() % 6; len > 0; --len) k += bytes[g() % (round % 2 ? 8 : 3)];
      if (g() % 4 == 0) k += std::string(16, 'z').substr(0, g() % 17);
    }
    std::vector<uint32_t> want(n);
    for (uint32_t r = 0; r < n; ++r) want[r] = r;
    std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) {
      return merix::CompareKeys(keys[a], keys[b]) < 0;
    });
    const merix::KeyOrder got =
        merix::SortByKey(n, [&](uint32_t r) { return std::string_view(keys[r]); });
    ASSERT_EQ(got.Records, want);
    for (size_t p = 0; p < n; ++p)
      ASSERT_EQ(got.SameAsBefore[p], p > 0 && keys[want[p]] == keys[want[p - 1]]) << p;
  }
}

TEST(BulkAppend, RefusesBadInputAndLeavesTheFilesAlone) {
  TempDir dir;
  ASSERT_TRUE(MakePair("e.db", kSize, "e.idx", SmallKeys(), {SmallImage("one")}));
  const Bytes db = ReadFile("e.db"), idx = ReadFile("e.idx");
  std::string err;
  EXPECT_EQ(Bulk("e.db", "e.idx", {SmallImage("two"), Bytes(3, 'x')}, &err), Status::BadArgument);
  EXPECT_NE(err.find("record 2 of the input is 3 bytes long"), std::string::npos) << err;
  EXPECT_EQ(Bulk("e.db", "e.idx", {SmallImage("two")}, &err, kSize + 1), Status::BadArgument);
  EXPECT_NE(err.find("holds records of 24 bytes"), std::string::npos) << err;
  WriteFile("short.db", Bytes(50, ' '));
  EXPECT_EQ(Bulk("short.db", "", {SmallImage("two")}, &err), Status::Damaged);
  EXPECT_EQ(Bulk("e.db", "e.db", {}, &err), Status::BadArgument);
  EXPECT_EQ(ReadFile("e.db"), db);
  EXPECT_EQ(ReadFile("e.idx"), idx);
  EXPECT_EQ(ReadFile("short.db"), Bytes(50, ' '));
  // A failed append into files it created leaves none behind.
  EXPECT_EQ(Bulk("new.db", "new.idx", {Bytes(2, 'x')}, &err), Status::BadArgument);
  EXPECT_EQ(merix::test::FileSize("new.db"), -1);
  EXPECT_EQ(merix::test::FileSize("new.idx"), -1);
  for (const auto &e : std::filesystem::directory_iterator("."))
    for (const char *temp : {".purge-", ".import-", "-purge"})
      EXPECT_EQ(e.path().string().find(temp), std::string::npos) << e.path();
}

TEST(Reindex, LateIndexEqualsTheIndexAttachedFromTheStart) {
  TempDir dir;
  std::mt19937 g(3);
  const Images early = RandomImages(g, 30), late = RandomImages(g, 30);
  Images all = early;
  all.insert(all.end(), late.begin(), late.end());
  // The reference: the index attached from the start, then deletions.
  ASSERT_TRUE(MakePair("ref.db", kSize, "ref.idx", SmallKeys(), all, {4, 35}));
  // Records without an index file first, then the index comes.
  ASSERT_TRUE(MakePair("late.db", kSize, "", {}, early));
  ASSERT_TRUE(MakePair("late.db", kSize, "late.idx", SmallKeys(), late, {4, 35}));
  EXPECT_NE(ReadFile("late.idx"), ReadFile("ref.idx"));
  std::string err;
  ASSERT_EQ(merix::Reindex("late.db", "late.idx", &err), Status::Ok) << err;
  ExpectSameFiles("late.idx", "ref.idx", "rebuilt index");

  // An intact index file changes no byte.
  const Bytes before = ReadFile("ref.idx");
  ASSERT_EQ(merix::Reindex("ref.db", "ref.idx", &err), Status::Ok) << err;
  EXPECT_EQ(ReadFile("ref.idx"), before);
  EXPECT_EQ(merix::Reindex("ref.db", "none.idx", &err), Status::NotFound);
  EXPECT_NE(err.find("definitions"), std::string::npos) << err;
}

TEST(Undelete, LiveMarkOnTheSlotAndEveryNode) {
  TempDir dir;
  const Images im = {SmallImage("kiwi", 1), SmallImage("lime", 2), SmallImage("date", 3)};
  ASSERT_TRUE(MakePair("u.db", kSize, "u.idx", SmallKeys(), im, {2}));
  ASSERT_TRUE(MakePair("v.db", kSize, "v.idx", SmallKeys(), im));
  std::string err;
  EXPECT_EQ(merix::Undelete("u.db", "u.idx", 1, &err), Status::BadArgument);
  EXPECT_NE(err.find("record 1 is not deleted"), std::string::npos) << err;
  EXPECT_EQ(merix::Undelete("u.db", "u.idx", 9, &err), Status::NotFound);
  ASSERT_EQ(merix::Undelete("u.db", "u.idx", 2, &err), Status::Ok) << err;
  // As never deleted, but for the deletion count the library keeps.
  Bytes u = ReadFile("u.db"), v = ReadFile("v.db");
  EXPECT_EQ(ft::GetI32(u.data() + ft::kDBNumberOfDeletedRecsOffset), 1);
  ft::PutI32(u.data() + ft::kDBNumberOfDeletedRecsOffset, 0);
  u[0] = v[0];
  EXPECT_EQ(u, v);
  ExpectSameFiles("u.idx", "v.idx", "index");
}

TEST(RepairCount, WritesTheWholeSlots) {
  TempDir dir;
  ASSERT_TRUE(MakePair("c.db", 10, "", {}, {Bytes(10, 'a'), Bytes(10, 'b')}));
  Bytes b = ReadFile("c.db");
  ft::PutI32(b.data() + ft::kDBNumberOfRecsOffset, 9);
  b.push_back('z');
  WriteFile("c.db", b);
  std::string err;
  ASSERT_EQ(merix::RepairCount("c.db", &err), Status::Ok) << err;
  Bytes after = ReadFile("c.db");
  EXPECT_EQ(ft::GetI32(after.data() + ft::kDBNumberOfRecsOffset), 2);
  ft::PutI32(b.data() + ft::kDBNumberOfRecsOffset, 2);
  EXPECT_EQ(after, b) << "only the count changes";
  EXPECT_EQ(merix::RepairCount("missing.db", &err), Status::NotFound);
}

TEST(Recover, UndoesAPreparedPurgeAndSaysSo) {
  TempDir dir;
  ASSERT_TRUE(MakePair("p.db", 10, "", {}, {Bytes(10, 'a')}));
  const Bytes db = ReadFile("p.db");
  merix::purge::Plan plan;
  plan.Db = (dir / "p.db").string();
  plan.TempDb = merix::purge::TempPath(plan.Db);
  {
    merix::purge::Journal j;
    ASSERT_EQ(j.Begin(plan), Status::Ok);
    WriteFile(plan.TempDb, Bytes(5, 'x'));
  }  // left behind, as by a crash
  std::string err;
  bool recovered = false;
  ASSERT_EQ(merix::Recover("p.db", &err, &recovered), Status::Ok) << err;
  EXPECT_TRUE(recovered);
  EXPECT_EQ(merix::test::FileSize(plan.TempDb), -1);
  EXPECT_EQ(merix::test::FileSize(merix::purge::JournalPath("p.db")), -1);
  EXPECT_EQ(ReadFile("p.db"), db);
  ASSERT_EQ(merix::Recover("p.db", &err, &recovered), Status::Ok) << err;
  EXPECT_FALSE(recovered);
}

}  // namespace
