// The verifier on a table of damaged fixtures, each one precise change to a
// good pair: every fault found, named by file and offset in words; the good
// pair (and a pair whose index came late) clean; no walk that does not end.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "format.h"
#include "purge_journal.h"
#include "support/pairs.h"
#include "support/tempdir.h"
#include "verifier.h"

namespace {

namespace ft = merix::format;
using merix::Finding;
using merix::test::MakePair;
using merix::test::ReadFile;
using merix::test::SmallImage;
using merix::test::SmallKeys;
using merix::test::TempDir;
using merix::test::WriteFile;
using Bytes = std::vector<uint8_t>;
constexpr int32_t kSize = merix::test::kSmallRecBytes;
// A slot in the database file is the record plus five bytes. Slots start at offset 300, so the
// second record's slot starts at 300 + kSlot, which the slot-mark case below relies on.
constexpr int64_t kSlot = kSize + 5;

// Both helpers go through the format functions, so the tests read and write numbers just as the
// format code does. There is no bounds check: all four bytes at the offset must lie inside the
// buffer.
int32_t Get(const Bytes &b, int64_t at) { return ft::GetI32(b.data() + at); }
void Put(Bytes &b, int64_t at, int32_t v) { ft::PutI32(b.data() + at, v); }

// The nodes of list i in order, from the header's first node.
std::vector<int32_t> List(const Bytes &idx, int i) {
  std::vector<int32_t> out;
  // Links are file offsets and 0 ends a list. The limit of 100 nodes stops the walk even when the
  // links form a ring.
  for (int32_t at = Get(idx, ft::ListFirstAt(i)); at != 0 && out.size() < 100;
       at = Get(idx, at + ft::kNodeNextOffset))
    out.push_back(at);
  return out;
}

// One line per finding, with file, offset, code and message, so that a failed expectation shows
// everything the verifier reported.
std::string Describe(const merix::VerifyReport &r) {
  std::string s;
  for (const Finding &f : r.Findings)
    s += (f.File == Finding::Where::Database ? "db " : "idx ") + std::to_string(f.Offset) + " " +
         f.Code + ": " + f.Message + "\n";
  return s;
}

// Each test gets a freshly made pair on disk, plus its bytes in memory. The damage cases change
// copies of db and idx, so one case cannot leak into the next.
struct Fixture : ::testing::Test {
  TempDir dir;
  Bytes db, idx;
  void SetUp() override {
    // Records are numbered from 1 in the order of the images: mango is record 1 and apple record
    // 2, as the expected messages below say. A failure here also keeps the test body from running.
    ASSERT_TRUE(MakePair("g.db", kSize, "g.idx", SmallKeys(),
                         {SmallImage("mango", 4), SmallImage("apple", 1), SmallImage("peach", 9),
                          SmallImage("cherry", 2), SmallImage("lemon", 5), SmallImage("grape", 3)},
                         {3}));
    db = ReadFile("g.db");
    idx = ReadFile("g.idx");
  }
};

TEST_F(Fixture, GoodPairIsClean) {
  const merix::VerifyReport r = merix::Verify("g.db", "g.idx");
  ASSERT_TRUE(r.Opened) << r.Error;
  EXPECT_TRUE(r.Clean()) << Describe(r);
  EXPECT_EQ(r.Records, 6);
  // Each of the 6 records has one node in each of 5 lists, which makes 30.
  EXPECT_EQ(r.Nodes, 30);
  EXPECT_TRUE(merix::Verify("g.db", "").Clean());
}

TEST(Verifier, RecordsOlderThanTheIndexFileAreNoFault) {
  TempDir dir;
  // The first call makes the database without an index; the second adds a record to it with one.
  // So "one" and "two" have no nodes at all, and that must not count as damage. Contrast the
  // missing-node case, where a single list skips a record that the others still hold.
  ASSERT_TRUE(MakePair("l.db", kSize, "", {}, {SmallImage("one"), SmallImage("two")}));
  ASSERT_TRUE(MakePair("l.db", kSize, "l.idx", SmallKeys(), {SmallImage("three")}));
  const merix::VerifyReport r = merix::Verify("l.db", "l.idx");
  EXPECT_TRUE(r.Clean()) << Describe(r);
}

TEST_F(Fixture, EveryDamageFoundAndDescribed) {
  struct Case {
    const char *What;
    std::function<void(Bytes &db, Bytes &idx)> Change;
    const char *Code;     // must be among the findings
    Finding::Where File;  // of that finding
    const char *Words;    // in its message
    int64_t Offset;       // the offset it names (kAny: not pinned here)
  };
  // Negative, so it can never equal a real file offset.
  constexpr int64_t kAny = -2;
  const std::vector<int32_t> l0 = List(idx, 0);  // apple cherry grape lemon mango peach
  // The cases index l0 up to 5, so a shorter list must stop the test before the table is built.
  ASSERT_EQ(l0.size(), 6u);
  const std::vector<int32_t> l2 = List(idx, 2);
  const int64_t skipped = Get(idx, l2[2] + ft::kNodeDBOffsetOffset);  // the record list 2 skips
  // Both texts use the sizes before damage, since cutting off the ten stray bytes brings a file
  // back to that length. The table keeps bare pointers into these strings, so they must outlive
  // it.
  const std::string dbCut = "cutting the file to " + std::to_string(db.size()) + " bytes",
                    idxCut = "cutting the file to " + std::to_string(idx.size()) + " bytes";
  const Case cases[] = {
      {"a cycle", [&](Bytes &, Bytes &x) { Put(x, l0[5] + ft::kNodeNextOffset, l0[1]); },
       "list-cycle", Finding::Where::Index, "runs in a cycle",
       static_cast<int64_t>(l0[5] + ft::kNodeNextOffset)},
      {"a broken back link",
       [&](Bytes &, Bytes &x) { Put(x, l0[3] + ft::kNodePreviousOffset, l0[0]); }, "back-link",
       Finding::Where::Index, "links back to",
       static_cast<int64_t>(l0[3] + ft::kNodePreviousOffset)},
      {"an order violation: two neighbours swapped",
       [&](Bytes &, Bytes &x) {
         // ... l0[1] l0[2] ... becomes ... l0[2] l0[1] ...
         Put(x, l0[0] + ft::kNodeNextOffset, l0[2]);
         // Links in both directions are rewritten, so the chain itself stays sound and only the
         // key order breaks. The list now runs apple, grape, cherry, lemon, and the finding names
         // cherry, the first node with a key below the one before it.
         Put(x, l0[2] + ft::kNodePreviousOffset, l0[0]);
         Put(x, l0[2] + ft::kNodeNextOffset, l0[1]);
         Put(x, l0[1] + ft::kNodePreviousOffset, l0[2]);
         Put(x, l0[1] + ft::kNodeNextOffset, l0[3]);
         Put(x, l0[3] + ft::kNodePreviousOffset, l0[1]);
       },
       "order", Finding::Where::Index, "keys out of order", l0[1]},
      {"a misaligned link",
       [&](Bytes &, Bytes &x) { Put(x, l0[2] + ft::kNodeNextOffset, l0[3] + 2); }, "bad-link",
       Finding::Where::Index, "not the start of a node",
       static_cast<int64_t>(l0[2] + ft::kNodeNextOffset)},
      {"a key that does not match its record",
       [&](Bytes &, Bytes &x) { x[static_cast<size_t>(l0[4]) + ft::kNodeValueOffset + 1] = 'A'; },
       "key-mismatch", Finding::Where::Index, "\"mAngo\" but record 1 gives \"mango\"",
       static_cast<int64_t>(l0[4] + ft::kNodeValueOffset)},
      {"a missing node: list 2 skips one",
       [&](Bytes &, Bytes &x) {
         // The skipped node stays in the file with its own links intact; only its neighbours pass
         // over it. The finding is therefore placed in the database, at the record that list 2 no
         // longer reaches.
         Put(x, l2[1] + ft::kNodeNextOffset, l2[3]);
         Put(x, l2[3] + ft::kNodePreviousOffset, l2[1]);
       },
       "missing-node", Finding::Where::Database, "has no node in list 2", skipped},
      {"a node in no list",
       [&](Bytes &, Bytes &x) {
         // Copied out first, because inserting a vector's own range into itself is not allowed.
         // The copy is a whole, well-formed node at the old end of the file, but no link leads to
         // it.
         Bytes node(x.begin() + l0[0], x.begin() + l0[0] + ft::kNodeBytes);
         x.insert(x.end(), node.begin(), node.end());
       },
       "orphan-node", Finding::Where::Index, "is in no list", static_cast<int64_t>(idx.size())},
      {"a short database file", [&](Bytes &d, Bytes &) { d.erase(d.end() - 10, d.end()); },
       "count-length", Finding::Where::Database, "holds 5 whole slots", ft::kDBNumberOfRecsOffset},
      {"a short index file", [&](Bytes &, Bytes &x) { x.erase(x.end() - 100, x.end()); },
       "bad-link", Finding::Where::Index, "not the start of a node", kAny},
      {"a count that disagrees with the length",
       [&](Bytes &d, Bytes &) { Put(d, ft::kDBNumberOfRecsOffset, 9); }, "count-length",
       Finding::Where::Database, "repair --count", ft::kDBNumberOfRecsOffset},
      {"a record size of 0", [&](Bytes &d, Bytes &) { Put(d, ft::kDBSizeOfRecordOffset, 0); },
       "record-size", Finding::Where::Database, "record size is 0", ft::kDBSizeOfRecordOffset},
      {"a node marked deleted for a live record",
       [&](Bytes &, Bytes &x) { x[static_cast<size_t>(l0[0])] = '*'; }, "node-mark",
       Finding::Where::Index, "is marked deleted but record 2 is live", l0[0]},
      {"a node pointing inside a slot",
       [&](Bytes &, Bytes &x) { Put(x, l0[1] + ft::kNodeDBOffsetOffset, 300 + 3); },
       "node-dboffset", Finding::Where::Index, "not the start of a counted record",
       static_cast<int64_t>(l0[1] + ft::kNodeDBOffsetOffset)},
      {"a slot mark of neither kind", [&](Bytes &d, Bytes &) { d[300 + kSlot + 1] = 'x'; },
       "slot-mark", Finding::Where::Database, "neither the live nor the deleted mark", 300 + kSlot},
      {"an append cut short", [&](Bytes &d, Bytes &) { d.insert(d.end(), 10, 'z'); },
       "trailing-bytes", Finding::Where::Database, dbCut.c_str(), static_cast<int64_t>(db.size())},
      {"an index append cut short", [&](Bytes &, Bytes &x) { x.insert(x.end(), 10, 'z'); },
       "index-trailing-bytes", Finding::Where::Index, idxCut.c_str(),
       static_cast<int64_t>(idx.size())},
      {"a list end the header gets wrong",
       [&](Bytes &, Bytes &x) { Put(x, ft::ListLastAt(0), l0[4]); }, "list-tail",
       Finding::Where::Index, "last node is", ft::ListLastAt(0)},
      {"a second node of one record: two nodes with the same database offset",
       [&](Bytes &, Bytes &x) {
         // Grape's node now points at cherry's record. The walk meets cherry's node first, so
         // grape's is the one reported as the second.
         Put(x, l0[2] + ft::kNodeDBOffsetOffset, Get(x, l0[1] + ft::kNodeDBOffsetOffset));
       },
       "duplicate-node", Finding::Where::Index, "is a second node of record", l0[2]},
      {"one node reached by two lists",
       [&](Bytes &, Bytes &x) { Put(x, ft::ListFirstAt(1), l0[0]); }, "shared-node",
       Finding::Where::Index, "one node in two lists", ft::ListFirstAt(1)},
      {"a stored name of 80 characters: no NUL",
       [&](Bytes &d, Bytes &) { std::memset(d.data() + ft::kDBFileNameOffset, 'n', 80); },
       "stored-name", Finding::Where::Database, "no NUL within its 80 bytes",
       ft::kDBFileNameOffset},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    Bytes d = db, x = idx;
    c.Change(d, x);
    WriteFile("f.db", d);
    WriteFile("f.idx", x);
#ifndef _WIN32
    ::alarm(20);  // a walk that does not end fails the test here
#endif
    // SIGALRM is left at its default action, so an endless walk ends the whole test program, not
    // just this case. The alarm is cancelled right after the call so that it cannot fire during
    // later work.
    const merix::VerifyReport r = merix::Verify("f.db", "f.idx");
#ifndef _WIN32
    ::alarm(0);
#endif
    ASSERT_TRUE(r.Opened) << r.Error;
    bool found = false;
    for (const Finding &f : r.Findings) {
      EXPECT_FALSE(f.Message.empty());
      // One change can give rise to several findings, so the test looks for the expected one and
      // tolerates others. Code, file and words must all match on the same finding.
      if (f.Code == c.Code && f.File == c.File && f.Message.find(c.Words) != std::string::npos) {
        found = true;
        // This runs for each match, so a second finding with the same code and words at another
        // offset fails the case too.
        if (c.Offset != kAny)
          EXPECT_EQ(f.Offset, c.Offset) << "names the offset";
        else
          EXPECT_GE(f.Offset, 0) << "names an offset";
      }
    }
    EXPECT_TRUE(found) << "want " << c.Code << " \"" << c.Words << "\", got:\n" << Describe(r);
  }
}

// The stored name holds 79 characters and its NUL: no finding.
TEST(Verifier, AStoredNameOf79CharactersIsSound) {
  TempDir dir;
  const std::string name(79, 'n');
  ASSERT_TRUE(MakePair(name, kSize, "n.idx", SmallKeys(), {SmallImage("one")}));
  const Bytes d = ReadFile(name);
  // The 79th character sits at index 78 and the NUL at index 79, the last byte of the 80-byte
  // field. This is the longest name that still fits, one short of the stored-name case above.
  ASSERT_EQ(d[ft::kDBFileNameOffset + 78], 'n');
  ASSERT_EQ(d[ft::kDBFileNameOffset + 79], 0);
  const merix::VerifyReport r = merix::Verify(name, "n.idx");
  EXPECT_TRUE(r.Clean()) << Describe(r);
}

TEST_F(Fixture, UnreadableAndJournalAndManyFindings) {
  const merix::VerifyReport none = merix::Verify("none.db", "");
  EXPECT_FALSE(none.Opened);
  EXPECT_NE(none.Error.find("none.db: no such file"), std::string::npos) << none.Error;
  // Ten bytes end well before the first slot at 300. Such a file is reported as not opened, rather
  // than opened with findings.
  WriteFile("short.db", Bytes(10, 'x'));
  EXPECT_FALSE(merix::Verify("short.db", "").Opened);

  // A single byte is enough: the journal's presence is reported whatever it holds. The pair itself
  // is undamaged, so this must be the only finding.
  WriteFile(merix::purge::JournalPath("g.db"), Bytes{'x'});
  merix::VerifyReport j = merix::Verify("g.db", "g.idx");
  ASSERT_EQ(j.Findings.size(), 1u) << Describe(j);
  EXPECT_EQ(j.Findings[0].Code, "purge-journal");
  EXPECT_NE(j.Findings[0].Message.find("merix recover g.db"), std::string::npos);
  // The journal must go before the next check, or its finding would turn up there as well.
  std::remove(merix::purge::JournalPath("g.db").c_str());

  // Every node in no list: a few listed, the rest counted.
  Bytes x = idx;
  // A first link of 0 makes a list empty, while its nodes stay in the file. With all lists
  // emptied, all 30 nodes are orphans.
  for (int i = 0; i < ft::kIndexCount; ++i) Put(x, ft::ListFirstAt(i), 0);
  WriteFile("g.idx", x);
  const merix::VerifyReport many = merix::Verify("g.db", "g.idx");
  int orphans = 0;
  bool summary = false;
  for (const Finding &f : many.Findings) {
    if (f.Code != "orphan-node") continue;
    ++orphans;
    // The summary carries the same code as the findings it stands for, so it is counted too: 20
    // nodes listed one by one, plus one line for the other 10, gives 21.
    summary = summary || f.Message.find("10 more findings") != std::string::npos;
  }
  EXPECT_EQ(orphans, 21);
  EXPECT_TRUE(summary) << Describe(many);
}

}  // namespace
