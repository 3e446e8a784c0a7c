// Index-ordered access through the exported functions: circular stepping,
// the index position after insertions and finds, exact and partial finds,
// where definitions take effect, index numbers out of range, and damaged
// index files that must not hang or mislead a walk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "format.h"
#include "merix.h"
#include "registry.h"
#include "support/fresh.h"
#include "support/tempdir.h"

namespace {

namespace ft = merix::format;
using merix::test::FileSize;
using merix::test::ReadFile;
using merix::test::TempDir;
using merix::test::WriteFile;
using Bytes = std::vector<uint8_t>;

constexpr size_t kIdxHdr = ft::kIndexHeaderBytes;
constexpr size_t kNode = ft::kNodeBytes;

// Record layout: name char[16] at 0, city char[12] at 16, age int16 at 28,
// tag uint16 at 30; 32 bytes.
constexpr int32_t kRecBytes = 32;

Bytes Person(const char *name, const char *city = "", int16_t age = 0, uint16_t tag = 0) {
  Bytes b(kRecBytes, 0);
  std::strncpy(reinterpret_cast<char *>(b.data()), name, 15);
  std::strncpy(reinterpret_cast<char *>(b.data() + 16), city, 11);
  ft::PutI16(b.data() + 28, age);
  ft::PutU16(b.data() + 30, tag);
  return b;
}
std::string NameOf(const Bytes &b) { return std::string(reinterpret_cast<const char *>(b.data())); }

int32_t I32At(const Bytes &b, size_t off) { return ft::GetI32(b.data() + off); }

// Offset of the node of list `list` for the r-th record (from 1) appended
// while the index file was attached, in a file where every append added
// five nodes.
int32_t NodeOf(int r, int list) {
  return static_cast<int32_t>(kIdxHdr + kNode * (5 * (r - 1) + list));
}

// What a read through an index reached: the record's name and number.
struct Step {
  std::string Name;
  int32_t Rec;
  bool operator==(const Step &o) const { return Name == o.Name && Rec == o.Rec; }
};
void PrintTo(const Step &s, std::ostream *os) {
  *os << "{\"" << s.Name << "\", record " << s.Rec << "}";
}

constexpr const char *kDb = "P.DB";
constexpr const char *kIdx = "P.IDX";

class IndexAccessTest : public merix::test::FreshTest {
 protected:
  // Index 0: name. Index 1: city, then name. Index 2: age. Indexes 3 and 4
  // have no segment (every key empty).
  static void SetUpPeople(const char *idx = kIdx) {
    ASSERT_EQ(SETUPDATABASE(kDb, kRecBytes, idx), 1);
    ASSERT_EQ(CREATEINDEX(kDb, 0, 0, 3, "Name", 0, 15), 1);
    ASSERT_EQ(CREATEINDEX(kDb, 1, 0, 3, "City", 16, 11), 1);
    ASSERT_EQ(CREATEINDEX(kDb, 1, 1, 3, "Name", 0, 15), 1);
    ASSERT_EQ(CREATEINDEX(kDb, 2, 0, 1, "Age", 28, 5), 1);
  }
  static void Add(const Bytes &rec) { ASSERT_EQ(ADDRECORD(kDb, rec.data()), 1); }

  // Runs one stepping export on index i and returns the name read and the
  // record number it made current ("" and 0 when the call gave 0).
  static Step Do(int (*fn)(const char *, int, void *), int i) {
    Bytes buf(kRecBytes);
    if (fn(kDb, i, buf.data()) != 1) return {"", 0};
    return {NameOf(buf), GETCURRENTRECORDNUMBER(kDb)};
  }
  static Step First(int i) { return Do(GETFIRSTINDEXENTRY, i); }
  static Step Next(int i) { return Do(GETNEXTINDEXENTRY, i); }
  static Step Prev(int i) { return Do(GETPREVIOUSINDEXENTRY, i); }

  // A find by the fields of `data`; the name read and the current record.
  static Step Find(int i, const Bytes &data, bool partial = false) {
    Bytes out(kRecBytes);
    const int r = partial ? FINDINDEXENTRYPARTIAL(kDb, i, data.data(), out.data())
                          : FINDINDEXENTRY(kDb, i, data.data(), out.data());
    if (r != 1) return {"", 0};
    return {NameOf(out), GETCURRENTRECORDNUMBER(kDb)};
  }
};

// ---------------------------------------------------------------------------
// Stepping

TEST_F(IndexAccessTest, OneNodeListStepsToItsOnlyNode) {
  SetUpPeople();
  Add(Person("Solo", "Rome", 40));
  for (int i : {0, 3}) {
    EXPECT_EQ(First(i), (Step{"Solo", 1})) << "index " << i;
    EXPECT_EQ(Next(i), (Step{"Solo", 1})) << "index " << i;
    EXPECT_EQ(Next(i), (Step{"Solo", 1})) << "index " << i;
    EXPECT_EQ(Prev(i), (Step{"Solo", 1})) << "index " << i;
  }
}

TEST_F(IndexAccessTest, ManyNodeListIsCircularBothWays) {
  SetUpPeople();
  Add(Person("M", "Oslo", 10));   // 1
  Add(Person("D", "Bern", 9));    // 2
  Add(Person("W", "Kiel", 100));  // 3
  Add(Person("P", "Bern", 30));   // 4

  EXPECT_EQ(First(0), (Step{"D", 2}));
  for (const Step &s : {Step{"M", 1}, Step{"P", 4}, Step{"W", 3}, Step{"D", 2}})
    EXPECT_EQ(Next(0), s);
  for (const Step &s : {Step{"W", 3}, Step{"P", 4}, Step{"M", 1}, Step{"D", 2}, Step{"W", 3}})
    EXPECT_EQ(Prev(0), s);

  // City then name: BernD, BernP, KielW, OsloM.
  EXPECT_EQ(First(1), (Step{"D", 2}));
  for (const Step &s : {Step{"P", 4}, Step{"W", 3}, Step{"M", 1}, Step{"D", 2}})
    EXPECT_EQ(Next(1), s);
  // Ages compare as text: "10" < "100" < "30" < "9".
  EXPECT_EQ(First(2), (Step{"M", 1}));
  for (const Step &s : {Step{"W", 3}, Step{"P", 4}, Step{"D", 2}}) EXPECT_EQ(Next(2), s);
  // Empty keys: records 2, 3, ..., n, then 1.
  EXPECT_EQ(First(3), (Step{"D", 2}));
  for (const Step &s : {Step{"W", 3}, Step{"P", 4}, Step{"M", 1}, Step{"D", 2}})
    EXPECT_EQ(Next(3), s);
}

TEST_F(IndexAccessTest, AnInsertionLeavesEveryIndexOnTheNewNode) {
  SetUpPeople();
  Add(Person("D"));
  Add(Person("M"));
  Add(Person("W"));
  Add(Person("K"));  // 4: between D and M
  EXPECT_EQ(Next(0), (Step{"M", 2}));
  Add(Person("Z"));  // 5: the last
  EXPECT_EQ(Next(0), (Step{"D", 1}));
  Add(Person("A"));  // 6: the first
  EXPECT_EQ(Prev(0), (Step{"Z", 5}));
  Add(Person("N"));  // 7: between M and W
  EXPECT_EQ(Prev(0), (Step{"M", 2}));
  EXPECT_EQ(Next(0), (Step{"N", 7}));
}

TEST_F(IndexAccessTest, SteppingOneIndexLeavesTheOthers) {
  SetUpPeople();
  Add(Person("D", "Oslo", 30));
  Add(Person("M", "Bern", 20));
  Add(Person("W", "Kiel", 40));  // every index on W's node now
  EXPECT_EQ(First(0), (Step{"D", 1}));
  EXPECT_EQ(Next(0), (Step{"M", 2}));
  EXPECT_EQ(Next(0), (Step{"W", 3}));
  // Index 1 (BernM, KielW, OsloD) and index 2 ("20", "30", "40") are still
  // on W.
  EXPECT_EQ(Next(1), (Step{"D", 1}));
  EXPECT_EQ(Prev(2), (Step{"D", 1}));
  // And index 0 on W.
  EXPECT_EQ(Next(0), (Step{"D", 1}));
}

// ---------------------------------------------------------------------------
// Finds

TEST_F(IndexAccessTest, FailedFindLeavesCurrentRecordAndRData) {
  SetUpPeople();
  Add(Person("D"));
  Add(Person("M"));
  Add(Person("W"));
  ASSERT_EQ(First(0), (Step{"D", 1}));
  ASSERT_EQ(DELETERECORD(kDb), 1);
  ASSERT_EQ(RECORDDELETED(kDb), 1);
  Bytes out(kRecBytes, 0xEE);
  const Bytes q = Person("Q");
  EXPECT_EQ(FINDINDEXENTRY(kDb, 0, q.data(), out.data()), 0);
  EXPECT_EQ(FINDINDEXENTRYPARTIAL(kDb, 0, q.data(), out.data()), 0);
  EXPECT_EQ(out, Bytes(kRecBytes, 0xEE));
  EXPECT_EQ(GETCURRENTRECORDNUMBER(kDb), 1);
  EXPECT_EQ(RECORDDELETED(kDb), 1);
}

TEST_F(IndexAccessTest, AFindMovesTheRecordButNotTheIndexPosition) {
  SetUpPeople();
  for (const char *n : {"M", "D", "W", "P"}) Add(Person(n));
  ASSERT_EQ(First(0), (Step{"D", 2}));
  EXPECT_EQ(Find(0, Person("w")), (Step{"W", 3}));
  EXPECT_EQ(Next(0), (Step{"M", 1}));  // after D, where the index stood
  EXPECT_EQ(Find(0, Person("W"), true), (Step{"W", 3}));
  EXPECT_EQ(Prev(0), (Step{"D", 2}));  // before M
  // File order goes on from the record found.
  EXPECT_EQ(Find(0, Person("w")), (Step{"W", 3}));
  Bytes buf(kRecBytes);
  ASSERT_EQ(GETNEXTRECORD(kDb, buf.data()), 1);
  EXPECT_EQ(NameOf(buf), "P");
}

TEST_F(IndexAccessTest, OneBufferServesAsDataAndRData) {
  SetUpPeople();
  Add(Person("M", "Oslo", 10, 1));
  Add(Person("P", "Bern", 30, 2));
  Bytes buf = Person("p");
  ASSERT_EQ(FINDINDEXENTRY(kDb, 0, buf.data(), buf.data()), 1);
  EXPECT_EQ(buf, Person("P", "Bern", 30, 2));
  buf = Person("M", "Oslo");
  ASSERT_EQ(FINDINDEXENTRYPARTIAL(kDb, 1, buf.data(), buf.data()), 1);
  EXPECT_EQ(buf, Person("M", "Oslo", 10, 1));
}

TEST_F(IndexAccessTest, ExactFindIgnoresCasePartialFindKeepsIt) {
  SetUpPeople();
  Add(Person("Smith"));  // 1
  Add(Person("SMITH"));  // 2: sorts before "Smith"
  Add(Person("Jones"));  // 3
  for (const char *q : {"smith", "Smith", "SMITH", "sMiTh"})
    EXPECT_EQ(Find(0, Person(q)), (Step{"SMITH", 2})) << q;
  EXPECT_EQ(Find(0, Person("Smith"), true), (Step{"Smith", 1}));
  EXPECT_EQ(Find(0, Person("SMITH"), true), (Step{"SMITH", 2}));
  EXPECT_EQ(Find(0, Person("smith"), true), (Step{"", 0}));
}

TEST_F(IndexAccessTest, PartialFindMatchesAnywhereExactOnlyTheWholeKey) {
  SetUpPeople();
  Add(Person("Adams"));
  Add(Person("Richardson"));
  for (const char *q : {"chard", "Rich", "son", "Richardson"})
    EXPECT_EQ(Find(0, Person(q), true), (Step{"Richardson", 2})) << q;
  for (const char *q : {"chard", "Rich", "son"}) EXPECT_EQ(Find(0, Person(q)), (Step{"", 0})) << q;
  EXPECT_EQ(Find(0, Person("richardson")), (Step{"Richardson", 2}));
  // A search key longer than every stored key is never found.
  for (const char *q : {"Richardsonville", "AdamsA"}) {
    EXPECT_EQ(Find(0, Person(q)), (Step{"", 0})) << q;
    EXPECT_EQ(Find(0, Person(q), true), (Step{"", 0})) << q;
  }
  // The search key is cut as the stored keys are: 15 characters.
  Add(Person("Abcdefghijklmno"));
  EXPECT_EQ(Find(0, Person("ABCDEFGHIJKLMNOP")), (Step{"Abcdefghijklmno", 3}));
}

TEST_F(IndexAccessTest, EmptySearchKey) {
  SetUpPeople();
  Add(Person("M"));
  Add(Person("D"));
  const Bytes empty = Person("");
  EXPECT_EQ(Find(0, empty, true), (Step{"D", 2}));  // the first node
  EXPECT_EQ(Find(0, empty), (Step{"", 0}));         // no empty key yet
  Add(Person("", "Rome"));                          // 3
  Add(Person("", "Oslo"));                          // 4: behind the equal key
  Bytes out(kRecBytes);
  ASSERT_EQ(FINDINDEXENTRY(kDb, 0, empty.data(), out.data()), 1);
  EXPECT_EQ(GETCURRENTRECORDNUMBER(kDb), 3);
  // An index without segments: every key is empty; its first node is
  // record 2's.
  EXPECT_EQ(Find(3, Person("X")), (Step{"D", 2}));
  EXPECT_EQ(Find(4, Person("X"), true), (Step{"D", 2}));
}

TEST_F(IndexAccessTest, UpdateWithAnUnchangedKeyFindsTheOldVersion) {
  SetUpPeople();
  Add(Person("A"));
  Add(Person("B", "", 0, 1));
  Add(Person("C"));
  ASSERT_EQ(Find(0, Person("B")), (Step{"B", 2}));
  const Bytes fresh = Person("B", "", 0, 2);
  ASSERT_EQ(UPDATERECORD(kDb, fresh.data()), 1);
  ASSERT_EQ(GETCURRENTRECORDNUMBER(kDb), 4);

  Bytes out(kRecBytes);
  const Bytes b = Person("B");
  ASSERT_EQ(FINDINDEXENTRY(kDb, 0, b.data(), out.data()), 1);
  EXPECT_EQ(GETCURRENTRECORDNUMBER(kDb), 2);
  EXPECT_EQ(RECORDDELETED(kDb), 1);
  EXPECT_EQ(out, Person("B", "", 0, 1));
  // In key order: A, B (old, deleted), B (new), C.
  EXPECT_EQ(First(0), (Step{"A", 1}));
  EXPECT_EQ(Next(0), (Step{"B", 2}));
  EXPECT_EQ(RECORDDELETED(kDb), 1);
  EXPECT_EQ(Next(0), (Step{"B", 4}));
  EXPECT_EQ(RECORDDELETED(kDb), 0);
  EXPECT_EQ(Next(0), (Step{"C", 3}));
}

// ---------------------------------------------------------------------------
// Where definitions take effect

TEST_F(IndexAccessTest, DefinitionsReachOnlyAFileTheyCreate) {
  ASSERT_EQ(SETUPDATABASE(kDb, kRecBytes, kIdx), 1);
  ASSERT_EQ(CREATEINDEX(kDb, 0, 0, 3, "Name", 0, 15), 1);
  Add(Person("Ann", "Oslo", 33));
  Bytes ix = ReadFile(kIdx);
  ASSERT_EQ(ix.size(), kIdxHdr + 5 * kNode);
  const size_t seg = ft::SegmentAt(0, 0);
  EXPECT_EQ(ft::GetI16(ix.data() + seg), 1);
  Bytes name(ix.begin() + seg + 2, ix.begin() + seg + 44);
  Bytes want(42, 0);
  std::memcpy(want.data(), "Name", 4);
  EXPECT_EQ(name, want);
  EXPECT_EQ(I32At(ix, seg + 44), 0);
  EXPECT_EQ(I32At(ix, seg + 48), 15);
  EXPECT_EQ(ft::GetI16(ix.data() + seg + 52), 3);
  for (int i = 0; i < 5; ++i)
    for (int j = (i == 0 ? 1 : 0); j < 5; ++j) {
      const size_t at = ft::SegmentAt(i, j);
      EXPECT_EQ(Bytes(ix.begin() + at, ix.begin() + at + ft::kSegmentBytes), Bytes(54, 0))
          << "segment " << i << "." << j;
    }
  EXPECT_STREQ(reinterpret_cast<const char *>(ix.data() + NodeOf(1, 0) + 5), "Ann");

  // A later set-up: definitions made before the first open meet a stored
  // header and are dropped; new keys come from the stored definitions.
  merix::internal::ResetRegistry();
  ASSERT_EQ(SETUPDATABASE(kDb, kRecBytes, kIdx), 1);
  ASSERT_EQ(CREATEINDEX(kDb, 0, 1, 3, "City", 16, 11), 1);
  ASSERT_EQ(CREATEINDEX(kDb, 2, 0, 1, "Age", 28, 5), 1);
  Add(Person("Bob", "Rome", 44));
  Bytes now = ReadFile(kIdx);
  ASSERT_EQ(now.size(), kIdxHdr + 10 * kNode);
  for (int i = 0; i < 5; ++i) {
    const size_t at = ft::SegmentAt(i, 0);
    EXPECT_EQ(Bytes(now.begin() + at, now.begin() + at + 5 * ft::kSegmentBytes),
              Bytes(ix.begin() + at, ix.begin() + at + 5 * ft::kSegmentBytes))
        << "definitions of index " << i;
  }
  EXPECT_STREQ(reinterpret_cast<const char *>(now.data() + NodeOf(2, 0) + 5), "Bob");
  EXPECT_STREQ(reinterpret_cast<const char *>(now.data() + NodeOf(2, 2) + 5), "");
  EXPECT_EQ(Find(0, Person("bob")), (Step{"Bob", 2}));

  // Made while the files are held open, a definition reaches the file at
  // the close.
  ASSERT_EQ(OPENDATABASE(kDb), 1);
  ASSERT_EQ(CREATEINDEX(kDb, 3, 2, 7, "Late", 4, 9), 1);
  ASSERT_EQ(CLOSEDATABASE(kDb), 1);
  now = ReadFile(kIdx);
  const size_t late = ft::SegmentAt(3, 2);
  EXPECT_EQ(ft::GetI16(now.data() + late), 1);
  EXPECT_STREQ(reinterpret_cast<const char *>(now.data() + late + 2), "Late");
  EXPECT_EQ(I32At(now, late + 44), 4);
  EXPECT_EQ(I32At(now, late + 48), 9);
  EXPECT_EQ(ft::GetI16(now.data() + late + 52), 7);
}

TEST_F(IndexAccessTest, RecordsAddedBeforeTheIndexFileAreNotReached) {
  ASSERT_EQ(SETUPDATABASE(kDb, kRecBytes, nullptr), 1);
  Add(Person("Old1"));
  Add(Person("Old2"));
  merix::internal::ResetRegistry();
  SetUpPeople();
  Add(Person("New"));
  EXPECT_EQ(FileSize(kIdx), static_cast<int64_t>(kIdxHdr + 5 * kNode));
  EXPECT_EQ(First(0), (Step{"New", 3}));
  EXPECT_EQ(Next(0), (Step{"New", 3}));
  EXPECT_EQ(Prev(3), (Step{"New", 3}));
  EXPECT_EQ(Find(0, Person("Old1")), (Step{"", 0}));
  EXPECT_EQ(Find(0, Person("Old"), true), (Step{"", 0}));
  EXPECT_EQ(Find(0, Person(""), true), (Step{"New", 3}));

  // Such a record is still deleted in the database file; its lists are
  // left as they were.
  const Bytes ix = ReadFile(kIdx);
  Bytes buf(kRecBytes);
  ASSERT_EQ(GETFIRSTRECORD(kDb, buf.data()), 1);
  EXPECT_EQ(DELETERECORD(kDb), 1);
  EXPECT_EQ(RECORDDELETED(kDb), 1);
  EXPECT_EQ(ReadFile(kIdx), ix);
}

TEST_F(IndexAccessTest, WithoutAnIndexFileEveryReadGivesZero) {
  ASSERT_EQ(SETUPDATABASE(kDb, kRecBytes, nullptr), 1);
  EXPECT_EQ(CREATEINDEX(kDb, 0, 0, 3, "Name", 0, 15), 1);
  EXPECT_EQ(CREATEINDEX(kDb, 0, 5, 3, "Name", 0, 15), 0);
  Add(Person("A"));
  Add(Person("B"));
  Bytes buf(kRecBytes, 0xEE);
  const Bytes a = Person("A");
  EXPECT_EQ(GETFIRSTINDEXENTRY(kDb, 0, buf.data()), 0);
  EXPECT_EQ(GETNEXTINDEXENTRY(kDb, 0, buf.data()), 0);
  EXPECT_EQ(GETPREVIOUSINDEXENTRY(kDb, 0, buf.data()), 0);
  EXPECT_EQ(FINDINDEXENTRY(kDb, 0, a.data(), buf.data()), 0);
  EXPECT_EQ(FINDINDEXENTRYPARTIAL(kDb, 0, a.data(), buf.data()), 0);
  EXPECT_EQ(buf, Bytes(kRecBytes, 0xEE));
  EXPECT_EQ(GETCURRENTRECORDNUMBER(kDb), 2);
  EXPECT_EQ(SETINDEX(kDb, 3), 1);
  EXPECT_EQ(GETCURRENTINDEX(kDb), 3);
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);  // the database file alone
}

TEST_F(IndexAccessTest, IndexNumbersOutOfRangeTouchNothing) {
  SetUpPeople();
  for (const char *n : {"M", "D", "W"}) Add(Person(n));
  ASSERT_EQ(First(0), (Step{"D", 2}));
  const Bytes db = ReadFile(kDb), ix = ReadFile(kIdx);
  const Bytes m = Person("M");
  for (int i : {-1, 5, INT_MAX, INT_MIN}) {
    Bytes buf(kRecBytes, 0xEE);
    EXPECT_EQ(GETFIRSTINDEXENTRY(kDb, i, buf.data()), 0) << i;
    EXPECT_EQ(GETNEXTINDEXENTRY(kDb, i, buf.data()), 0) << i;
    EXPECT_EQ(GETPREVIOUSINDEXENTRY(kDb, i, buf.data()), 0) << i;
    EXPECT_EQ(FINDINDEXENTRY(kDb, i, m.data(), buf.data()), 0) << i;
    EXPECT_EQ(FINDINDEXENTRYPARTIAL(kDb, i, m.data(), buf.data()), 0) << i;
    EXPECT_EQ(CREATEINDEX(kDb, i, 0, 3, "Name", 0, 15), 0) << i;
    EXPECT_EQ(buf, Bytes(kRecBytes, 0xEE)) << i;
  }
  // Null buffers likewise.
  Bytes buf(kRecBytes);
  EXPECT_EQ(GETFIRSTINDEXENTRY(kDb, 0, nullptr), 0);
  EXPECT_EQ(GETNEXTINDEXENTRY(kDb, 0, nullptr), 0);
  EXPECT_EQ(GETPREVIOUSINDEXENTRY(kDb, 0, nullptr), 0);
  EXPECT_EQ(FINDINDEXENTRY(kDb, 0, nullptr, buf.data()), 0);
  EXPECT_EQ(FINDINDEXENTRY(kDb, 0, m.data(), nullptr), 0);
  EXPECT_EQ(FINDINDEXENTRYPARTIAL(kDb, 0, nullptr, buf.data()), 0);
  EXPECT_EQ(FINDINDEXENTRYPARTIAL(kDb, 0, m.data(), nullptr), 0);
  EXPECT_EQ(GETCURRENTRECORDNUMBER(kDb), 2);
  EXPECT_EQ(ReadFile(kDb), db);
  EXPECT_EQ(ReadFile(kIdx), ix);
  EXPECT_EQ(Next(0), (Step{"M", 1}));  // index 0 still where it was

  // A stored number outside 0..4 is only stored.
  for (int i : {7, -1, INT_MAX}) {
    EXPECT_EQ(SETINDEX(kDb, i), 1);
    EXPECT_EQ(GETCURRENTINDEX(kDb), i);
    EXPECT_EQ(OPENDATABASE(kDb), 1);
    EXPECT_EQ(CLOSEDATABASE(kDb), 1);
    EXPECT_EQ(ReadFile(kIdx), ix);
  }
  Add(Person("K"));
  EXPECT_EQ(Next(0), (Step{"M", 1}));
  // Also when the index file is created with such a number selected.
  ASSERT_EQ(SETUPDATABASE("Q.DB", kRecBytes, "Q.IDX"), 1);
  ASSERT_EQ(SETINDEX("Q.DB", 7), 1);
  const Bytes q = Person("Q");
  ASSERT_EQ(ADDRECORD("Q.DB", q.data()), 1);
  EXPECT_EQ(FileSize("Q.IDX"), static_cast<int64_t>(kIdxHdr + 5 * kNode));
  EXPECT_EQ(GETFIRSTINDEXENTRY("Q.DB", 0, buf.data()), 1);
  EXPECT_EQ(GETCURRENTINDEX("Q.DB"), 7);
}

// ---------------------------------------------------------------------------
// Damaged index files: walks end, and report nothing where they meet the
// damage.

class DamagedIndexTest : public IndexAccessTest {
 protected:
  void SetUp() override {
    IndexAccessTest::SetUp();
    alarm(60);  // a walk that does not end fails the test instead of hanging it
    SetUpPeople();
    for (const char *n : {"A", "B", "C", "D"}) Add(Person(n));  // list 0: A B C D
  }
  void TearDown() override {
    alarm(0);
    IndexAccessTest::TearDown();
  }
  static void PutLink(size_t at, int32_t value) {
    Bytes ix = ReadFile(kIdx);
    ASSERT_GE(ix.size(), at + 4);
    ft::PutI32(ix.data() + at, value);
    WriteFile(kIdx, ix);
  }
};

TEST_F(DamagedIndexTest, ACycleInAListEndsEveryWalk) {
  // D's Next leads back to B: A B C D B C D ...
  PutLink(NodeOf(4, 0) + ft::kNodeNextOffset, NodeOf(2, 0));
  EXPECT_EQ(First(0), (Step{"A", 1}));
  for (const char *n : {"B", "C", "D", "B", "C"}) EXPECT_EQ(Next(0).Name, n);
  EXPECT_EQ(Find(0, Person("Q")), (Step{"", 0}));
  EXPECT_EQ(Find(0, Person("Q"), true), (Step{"", 0}));
  EXPECT_EQ(Find(0, Person("c")), (Step{"C", 3}));

  // An insertion that meets the cycle leaves the lists alone; the record is
  // stored all the same.
  const Bytes ix = ReadFile(kIdx);
  Add(Person("E"));
  EXPECT_EQ(GETCURRENTRECORDNUMBER(kDb), 5);
  EXPECT_EQ(ReadFile(kIdx), ix);
  Bytes buf(kRecBytes);
  ASSERT_EQ(GETLASTRECORD(kDb, buf.data()), 1);
  EXPECT_EQ(NameOf(buf), "E");
}

TEST_F(DamagedIndexTest, ALinkPastTheEndGivesZeroWhereItIsMet) {
  // B's Next points at a node the file does not hold.
  PutLink(NodeOf(2, 0) + ft::kNodeNextOffset, NodeOf(1000, 0));
  EXPECT_EQ(First(0), (Step{"A", 1}));
  EXPECT_EQ(Next(0), (Step{"B", 2}));
  EXPECT_EQ(Next(0), (Step{"", 0}));
  EXPECT_EQ(GETCURRENTRECORDNUMBER(kDb), 2);
  EXPECT_EQ(Next(0), (Step{"", 0}));
  EXPECT_EQ(GETCURRENTRECORDNUMBER(kDb), 2);
  EXPECT_EQ(First(0), (Step{"A", 1}));  // the head still leads in
  EXPECT_EQ(Find(0, Person("B")), (Step{"B", 2}));
  EXPECT_EQ(Find(0, Person("D")), (Step{"", 0}));
  EXPECT_EQ(Find(0, Person("D"), true), (Step{"", 0}));
  // Backwards from the tail the list is whole.
  EXPECT_EQ(Prev(0), (Step{"D", 4}));
  EXPECT_EQ(Prev(0), (Step{"C", 3}));
}

TEST_F(DamagedIndexTest, LinksThatAreNotNodeStartsGiveZero) {
  // C's Previous is misaligned; list 1's head lies past the end.
  PutLink(NodeOf(3, 0) + ft::kNodePreviousOffset, NodeOf(2, 0) + 1);
  PutLink(ft::ListFirstAt(1), NodeOf(50, 1));
  EXPECT_EQ(First(0), (Step{"A", 1}));
  EXPECT_EQ(Next(0), (Step{"B", 2}));
  EXPECT_EQ(Next(0), (Step{"C", 3}));
  EXPECT_EQ(Prev(0), (Step{"", 0}));
  EXPECT_EQ(Find(0, Person("D")), (Step{"D", 4}));  // forward links are sound
  EXPECT_EQ(First(1), (Step{"", 0}));
  EXPECT_EQ(Next(1), (Step{"", 0}));
  EXPECT_EQ(Find(1, Person("A")), (Step{"", 0}));
  EXPECT_EQ(Find(1, Person(""), true), (Step{"", 0}));
  EXPECT_EQ(GETCURRENTRECORDNUMBER(kDb), 4);
}

}  // namespace
