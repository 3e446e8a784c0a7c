// Behaviours that planted faults showed no other test pinned: the exact
// find's case folding at both ends of the alphabet, a purge journal of full
// length whose checksum is wrong, the index position after a failed append,
// the header of a database file made anew after its set-up database had
// deletions, and definitions made after a purge of files held open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "format.h"
#include "list_cache.h"
#include "merix.h"
#include "platform/platform.h"
#include "purge_journal.h"
#include "registry.h"
#include "support/fresh.h"
#include "support/le.h"
#include "support/pair_check.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace pf = merix::platform;
namespace ft = merix::format;
using merix::test::Bytes;
using merix::test::ReadFile;
using merix::test::TempDir;
using merix::test::WriteFile;

using Pinned = merix::test::FreshTest;

constexpr int32_t kSize = 12;

Bytes Rec(const char *text) {
  Bytes b(kSize, 0);
  std::memcpy(b.data(), text, std::min<size_t>(kSize - 1, std::strlen(text)));
  return b;
}

std::string Text(const Bytes &b) {
  return std::string(reinterpret_cast<const char *>(b.data()),
                     strnlen(reinterpret_cast<const char *>(b.data()), b.size()));
}

// Folding covers 'A'..'Z' and nothing beside them: '@' and '[' (just below
// 'A' and just past 'Z') stay themselves, as do '`' and '{'.
TEST_F(Pinned, ExactFindFoldsTheWholeAlphabetAndNothingElse) {
  ASSERT_EQ(SETUPDATABASE("C.DB", kSize, "C.IDX"), 1);
  ASSERT_EQ(CREATEINDEX("C.DB", 0, 0, 3, "Word", 0, 11), 1);
  for (const char *w : {"Zebra", "apple", "ZULU", "Alpha", "@at", "[br", "mid"})
    ASSERT_EQ(ADDRECORD("C.DB", Rec(w).data()), 1);
  struct Case {
    const char *Ask, *Want;  // Want null: not found
  };
  const Case cases[] = {
      {"zebra", "Zebra"}, {"ZEBRA", "Zebra"}, {"zulu", "ZULU"},   {"Zulu", "ZULU"},
      {"APPLE", "apple"}, {"aLPHA", "Alpha"}, {"alpha", "Alpha"}, {"MID", "mid"},
      {"`at", nullptr},   {"{br", nullptr},   {"@AT", "@at"},     {"[BR", "[br"},
      {"@at", "@at"},     {"zebr", nullptr},
  };
  // The first pass may read the file, the second the lists kept in memory;
  // the third, with no list kept in memory, walks the file.
  for (int pass = 0; pass < 3; ++pass) {
    if (pass == 2) {
      merix::internal::ResetRegistry();
      merix::internal::SetListCacheEnabled(false);
      ASSERT_EQ(SETUPDATABASE("C.DB", kSize, "C.IDX"), 1);
    }
    for (const Case &c : cases) {
      Bytes out(kSize, 0xEE);
      const int r = FINDINDEXENTRY("C.DB", 0, Rec(c.Ask).data(), out.data());
      EXPECT_EQ(r, c.Want != nullptr ? 1 : 0) << c.Ask << " pass " << pass;
      if (c.Want != nullptr && r == 1) {
        EXPECT_EQ(Text(out), c.Want) << c.Ask << " pass " << pass;
      }
    }
  }
  merix::internal::SetListCacheEnabled(true);
  // The sequential search folds alike.
  Bytes out(kSize);
  EXPECT_EQ(FINDRECORD("C.DB", out.data(), "zulu", 3, 0), 1);
  EXPECT_EQ(Text(out), "ZULU");
  EXPECT_EQ(FINDRECORD("C.DB", out.data(), "ZEBRA", 3, 0), 1);
  EXPECT_EQ(Text(out), "Zebra");
  EXPECT_EQ(FINDRECORD("C.DB", out.data(), "{BR", 3, 0), 0);
}

// A committed journal whose every byte is there but whose checksum does not
// match cannot be trusted: the next open keeps the old pair and removes it.
TEST_F(Pinned, JournalOfFullLengthWithWrongChecksumKeepsTheOldPair) {
  ASSERT_EQ(SETUPDATABASE("J.DB", kSize, "J.IDX"), 1);
  ASSERT_EQ(CREATEINDEX("J.DB", 0, 0, 3, "Word", 0, 11), 1);
  for (const char *w : {"one", "two", "three"}) ASSERT_EQ(ADDRECORD("J.DB", Rec(w).data()), 1);
  merix::internal::ResetRegistry();
  const Bytes oldDb = ReadFile("J.DB"), oldIdx = ReadFile("J.IDX");

  const std::string db = fs::absolute("J.DB").string(), idx = fs::absolute("J.IDX").string();
  merix::purge::Plan plan{merix::purge::TempPath(db), db, merix::purge::TempPath(idx), idx};
  {
    merix::purge::Journal j;
    ASSERT_EQ(j.Begin(plan), merix::Status::Ok);
    ASSERT_EQ(j.Commit(), merix::Status::Ok);
  }
  // Temporaries that a trusted journal would rename over the pair.
  WriteFile(plan.TempDb, Bytes(300 + 17, 0x41));
  WriteFile(plan.TempIdx, Bytes(1790, 0x42));
  const std::string journal = merix::purge::JournalPath("J.DB");
  Bytes j = ReadFile(journal);
  ASSERT_GT(j.size(), 30u);
  for (size_t at : {j.size() - 1, j.size() - 4}) {
    Bytes bad = j;
    bad[at] ^= 0x01;
    WriteFile(journal, bad);
    merix::internal::ResetRegistry();
    ASSERT_EQ(SETUPDATABASE("J.DB", kSize, "J.IDX"), 1);
    EXPECT_EQ(OPENDATABASE("J.DB"), 1);
    EXPECT_EQ(CLOSEDATABASE("J.DB"), 1);
    EXPECT_EQ(ReadFile("J.DB"), oldDb) << "checksum byte " << at;
    EXPECT_EQ(ReadFile("J.IDX"), oldIdx) << "checksum byte " << at;
    EXPECT_FALSE(fs::exists(journal)) << "checksum byte " << at;
  }
}

// A failed append takes back the positions it moved: stepping goes on from
// the node it stood on before, in every index.
TEST_F(Pinned, FailedAppendLeavesTheIndexPositionsWhereTheyWere) {
  ASSERT_EQ(SETUPDATABASE("P.DB", kSize, "P.IDX"), 1);
  ASSERT_EQ(CREATEINDEX("P.DB", 0, 0, 3, "Word", 0, 11), 1);
  ASSERT_EQ(CREATEINDEX("P.DB", 1, 0, 2, "Last", 4, 1), 1);
  for (const char *w : {"dddd1", "bbbb3", "aaaa2", "cccc5", "eeee4"})
    ASSERT_EQ(ADDRECORD("P.DB", Rec(w).data()), 1);
  Bytes out(kSize);
  // Index 0 (by word) on "bbbb3"; index 1 (by the fifth letter) on "aaaa2".
  ASSERT_EQ(GETFIRSTINDEXENTRY("P.DB", 0, out.data()), 1);
  ASSERT_EQ(GETNEXTINDEXENTRY("P.DB", 0, out.data()), 1);
  ASSERT_EQ(Text(out), "bbbb3");
  ASSERT_EQ(GETFIRSTINDEXENTRY("P.DB", 1, out.data()), 1);
  ASSERT_EQ(GETNEXTINDEXENTRY("P.DB", 1, out.data()), 1);
  ASSERT_EQ(Text(out), "aaaa2");
  const Bytes db = ReadFile("P.DB"), idx = ReadFile("P.IDX");
  // The append fails at each of its writes in turn: the slot, the nodes,
  // a link, the headers; the later ones after each list's position moved
  // onto the new node.
  // An update appends the new record first: its later half fails after
  // the positions moved onto the new nodes.
  int failed = 0;
  for (uint64_t n = 1; n < 40; ++n) {
    const bool update = n >= 20;
    const std::string what =
        std::string(update ? "UPDATERECORD" : "ADDRECORD") + ", write " + std::to_string(n % 20);
    if (n == 20) {
      ASSERT_EQ(GETFIRSTRECORD("P.DB", out.data()), 1);  // the record to replace
    }
    pf::InjectFault({pf::Fn::Write, n % 20 + (update ? 1 : 0), pf::FaultKind::Error, EIO, false});
    const int r =
        update ? UPDATERECORD("P.DB", Rec("bbbb9").data()) : ADDRECORD("P.DB", Rec("bbbb9").data());
    const bool fired = pf::FaultFired();
    pf::ClearFault();
    if (!fired) {
      EXPECT_EQ(r, 1) << what;
      if (update) break;
      // Back to where it stood: the appended record's files taken away.
      merix::internal::ResetRegistry();
      WriteFile("P.DB", db);
      WriteFile("P.IDX", idx);
      ASSERT_EQ(SETUPDATABASE("P.DB", kSize, "P.IDX"), 1);
      ASSERT_EQ(GETFIRSTINDEXENTRY("P.DB", 0, out.data()), 1);
      ASSERT_EQ(GETNEXTINDEXENTRY("P.DB", 0, out.data()), 1);
      ASSERT_EQ(GETFIRSTINDEXENTRY("P.DB", 1, out.data()), 1);
      ASSERT_EQ(GETNEXTINDEXENTRY("P.DB", 1, out.data()), 1);
      n = 19;
      continue;
    }
    EXPECT_EQ(r, 0) << what;
    ++failed;
    ASSERT_EQ(ReadFile("P.DB"), db) << what;
    ASSERT_EQ(ReadFile("P.IDX"), idx) << what;
    EXPECT_EQ(GETNEXTINDEXENTRY("P.DB", 0, out.data()), 1);
    EXPECT_EQ(Text(out), "cccc5") << what;
    EXPECT_EQ(GETPREVIOUSINDEXENTRY("P.DB", 0, out.data()), 1);
    EXPECT_EQ(Text(out), "bbbb3") << what;
    EXPECT_EQ(GETNEXTINDEXENTRY("P.DB", 1, out.data()), 1);
    EXPECT_EQ(Text(out), "bbbb3") << what;
    EXPECT_EQ(GETPREVIOUSINDEXENTRY("P.DB", 1, out.data()), 1);
    EXPECT_EQ(Text(out), "aaaa2") << what;
  }
  EXPECT_GE(failed, 8);
}

// The deletions counted in memory belonged to the file that is gone: a file
// made anew starts with none.
TEST_F(Pinned, DatabaseFileMadeAnewAfterDeletionsStartsWithNoneDeleted) {
  for (const char *idx : {static_cast<const char *>(nullptr), "N.IDX"}) {
    merix::internal::ResetRegistry();
    fs::remove("N.DB");
    fs::remove("N.IDX");
    ASSERT_EQ(SETUPDATABASE("N.DB", kSize, idx), 1);
    for (const char *w : {"a", "b", "c"}) ASSERT_EQ(ADDRECORD("N.DB", Rec(w).data()), 1);
    Bytes out(kSize);
    ASSERT_EQ(GETFIRSTRECORD("N.DB", out.data()), 1);
    ASSERT_EQ(DELETERECORD("N.DB"), 1);
    ASSERT_EQ(GETNEXTRECORD("N.DB", out.data()), 1);
    ASSERT_EQ(DELETERECORD("N.DB"), 1);
    ASSERT_EQ(merix::test::Get32(ReadFile("N.DB"), 84), 2);
    fs::remove("N.DB");
    ASSERT_EQ(ADDRECORD("N.DB", Rec("d").data()), 1);
    const Bytes now = ReadFile("N.DB");
    ASSERT_EQ(now.size(), 300u + kSize + 5);
    EXPECT_EQ(merix::test::Get32(now, 80), 1) << (idx ? "with" : "without") << " an index file";
    EXPECT_EQ(merix::test::Get32(now, 84), 0) << (idx ? "with" : "without") << " an index file";
    EXPECT_EQ(merix::test::Get32(now, 88), kSize);
    EXPECT_EQ(PURGEDATABASES(), 0) << "nothing deleted in the new file";
  }
}

// The purge replaces the files OPENDATABASE holds; a definition made after
// it is written at CLOSEDATABASE into the new index file, not the old one.
TEST_F(Pinned, DefinitionAfterAPurgeOfHeldFilesReachesTheNewIndexFile) {
  ASSERT_EQ(SETUPDATABASE("H.DB", kSize, "H.IDX"), 1);
  ASSERT_EQ(CREATEINDEX("H.DB", 0, 0, 3, "Word", 0, 11), 1);
  for (const char *w : {"kiwi", "fig", "lime", "date"})
    ASSERT_EQ(ADDRECORD("H.DB", Rec(w).data()), 1);
  Bytes out(kSize);
  ASSERT_EQ(GETFIRSTRECORD("H.DB", out.data()), 1);
  ASSERT_EQ(DELETERECORD("H.DB"), 1);
  ASSERT_EQ(OPENDATABASE("H.DB"), 1);
  ASSERT_EQ(PURGEDATABASES(), 1);
  ASSERT_EQ(CREATEINDEX("H.DB", 3, 2, 2, "Initial", 0, 1), 1);
  ASSERT_EQ(CLOSEDATABASE("H.DB"), 1);
  merix::internal::ResetRegistry();

  const Bytes idx = ReadFile("H.IDX");
  ASSERT_GE(idx.size(), 1790u);
  const size_t seg = ft::SegmentAt(3, 2);
  EXPECT_EQ(ft::GetI16(idx.data() + seg), 1) << "in use";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(idx.data() + seg + 2)), "Initial");
  EXPECT_EQ(ft::GetI16(idx.data() + seg + ft::kSegTypeOffset), 2);
  EXPECT_EQ(idx.size(), 1790u + 3 * 5 * 274) << "the purged index file, three records";
  // And it is used from then on: the new index orders by the initial.
  ASSERT_EQ(SETUPDATABASE("H.DB", kSize, "H.IDX"), 1);
  ASSERT_EQ(ADDRECORD("H.DB", Rec("apple").data()), 1);
  ASSERT_EQ(FINDINDEXENTRY("H.DB", 3, Rec("a").data(), out.data()), 1);
  EXPECT_EQ(Text(out), "apple");
}

// A key segment counts only while its in-use flag is set: an index file
// (from elsewhere, or mended by hand) that keeps a segment's other fields
// with the flag 0 builds its keys without it.
TEST_F(Pinned, SegmentNotInUseAddsNothingToTheKey) {
  ASSERT_EQ(SETUPDATABASE("U.DB", kSize, "U.IDX"), 1);
  ASSERT_EQ(CREATEINDEX("U.DB", 1, 0, 3, "Word", 0, 11), 1);
  ASSERT_EQ(CREATEINDEX("U.DB", 1, 2, 3, "Word", 0, 11), 1);
  ASSERT_EQ(OPENDATABASE("U.DB"), 1);
  ASSERT_EQ(CLOSEDATABASE("U.DB"), 1);
  merix::internal::ResetRegistry();
  // Segment 2 of index 1 loses its flag and keeps its fields.
  Bytes idx = ReadFile("U.IDX");
  ft::PutI16(idx.data() + ft::SegmentAt(1, 2), 0);
  WriteFile("U.IDX", idx);
  ASSERT_EQ(SETUPDATABASE("U.DB", kSize, "U.IDX"), 1);
  for (const char *w : {"pear", "fig"}) ASSERT_EQ(ADDRECORD("U.DB", Rec(w).data()), 1);
  const Bytes now = ReadFile("U.IDX");
  ASSERT_EQ(now.size(), 1790u + 2 * 5 * 274);
  for (size_t r = 0; r < 2; ++r) {
    const char *key = reinterpret_cast<const char *>(now.data() + 1790 + (5 * r + 1) * 274 + 5);
    EXPECT_STREQ(key, r == 0 ? "pear" : "fig") << "record " << r + 1;
  }
  Bytes out(kSize);
  EXPECT_EQ(FINDINDEXENTRY("U.DB", 1, Rec("FIG").data(), out.data()), 1);
  EXPECT_EQ(Text(out), "fig");
}

// A failed call takes back what it changed in memory too: with the files
// held open, the count a failed append had raised in memory is not used by
// the calls after it.
TEST_F(Pinned, FailedAppendOnHeldFilesLeavesTheCountInMemory) {
  ASSERT_EQ(SETUPDATABASE("Q.DB", kSize, nullptr), 1);
  for (const char *w : {"one", "two"}) ASSERT_EQ(ADDRECORD("Q.DB", Rec(w).data()), 1);
  ASSERT_EQ(OPENDATABASE("Q.DB"), 1);
  Bytes out(kSize);
  for (uint64_t n = 1; n < 6; ++n) {
    pf::InjectFault({pf::Fn::Write, n, pf::FaultKind::Error, EIO, false});
    const int r = ADDRECORD("Q.DB", Rec("three").data());
    const bool fired = pf::FaultFired();
    pf::ClearFault();
    if (!fired) break;
    EXPECT_EQ(r, 0);
    EXPECT_EQ(GETLASTRECORD("Q.DB", out.data()), 1) << "write " << n;
    EXPECT_EQ(Text(out), "two") << "write " << n;
    EXPECT_EQ(GETCURRENTRECORDNUMBER("Q.DB"), 2) << "write " << n;
    EXPECT_EQ(GETNEXTRECORD("Q.DB", out.data()), 1) << "write " << n;
    EXPECT_EQ(Text(out), "one") << "write " << n << ": after the last, the first";
  }
  EXPECT_EQ(CLOSEDATABASE("Q.DB"), 1);
}

// Index file of `records` records of one letter each, in list 0 by the
// letter; returns its bytes.
Bytes LetterPair(const char *db, const char *idx, const char *letters) {
  EXPECT_EQ(SETUPDATABASE(db, kSize, idx), 1);
  EXPECT_EQ(CREATEINDEX(db, 0, 0, 3, "Word", 0, 11), 1);
  EXPECT_EQ(CREATEINDEX(db, 1, 0, 3, "Word", 0, 11), 1);
  for (const char *c = letters; *c != 0; ++c) {
    const char w[2] = {*c, 0};
    EXPECT_EQ(ADDRECORD(db, Rec(w).data()), 1);
  }
  merix::internal::ResetRegistry();
  return ReadFile(idx);
}
constexpr size_t NodeAt(size_t record, int list) { return 1790 + (5 * record + list) * 274; }

// A list that runs in a circle: the insertion walks no further than the
// file has nodes, gives that list no node and keeps the record.
TEST_F(Pinned, InsertionIntoACircularListReadsNoMoreThanTheFileHolds) {
  for (bool cache : {true, false}) {
    merix::internal::ResetRegistry();
    merix::internal::SetListCacheEnabled(cache);
    Bytes idx = LetterPair("O.DB", "O.IDX", "abcdef");
    // List 0's last node links back to its first.
    ft::PutI32(idx.data() + NodeAt(5, 0) + ft::kNodeNextOffset, static_cast<int32_t>(NodeAt(0, 0)));
    WriteFile("O.IDX", idx);
    ASSERT_EQ(SETUPDATABASE("O.DB", kSize, "O.IDX"), 1);
    pf::ResetCallCounts();
    EXPECT_EQ(ADDRECORD("O.DB", Rec("z").data()), 1) << "the record is kept";
    // 30 nodes: a bounded walk reads each at most once, besides the
    // headers and what the other lists need.
    EXPECT_LT(pf::CallCount(pf::Fn::Read), 200u) << (cache ? "lists in memory" : "file walks");
    const Bytes now = ReadFile("O.IDX");
    EXPECT_EQ(ft::GetI32(now.data() + NodeAt(5, 0) + ft::kNodeNextOffset),
              static_cast<int32_t>(NodeAt(0, 0)))
        << "the damaged list is left as it was";
    std::remove("O.DB");
    std::remove("O.IDX");
  }
}

// Two lists that share a node (a damaged file): the second list's walk
// meets the node the first list's insertion is about to relink and stops
// there, so the first list stays sound.
TEST_F(Pinned, InsertionStopsAtANodeAnEarlierListTouches) {
  for (bool cache : {true, false}) {
    merix::internal::ResetRegistry();
    merix::internal::SetListCacheEnabled(cache);
    Bytes idx = LetterPair("T.DB", "T.IDX", "b");
    // List 1's head and tail are list 0's only node.
    ft::PutI32(idx.data() + ft::ListFirstAt(1), static_cast<int32_t>(NodeAt(0, 0)));
    ft::PutI32(idx.data() + ft::ListLastAt(1), static_cast<int32_t>(NodeAt(0, 0)));
    WriteFile("T.IDX", idx);
    ASSERT_EQ(SETUPDATABASE("T.DB", kSize, "T.IDX"), 1);
    EXPECT_EQ(ADDRECORD("T.DB", Rec("c").data()), 1);
    const Bytes now = ReadFile("T.IDX");
    // List 0: b then c, linked both ways, the header's ends on them.
    const int32_t b = static_cast<int32_t>(NodeAt(0, 0)), c = static_cast<int32_t>(NodeAt(1, 0));
    EXPECT_EQ(ft::GetI32(now.data() + ft::ListFirstAt(0)), b);
    EXPECT_EQ(ft::GetI32(now.data() + ft::ListLastAt(0)), c);
    EXPECT_EQ(ft::GetI32(now.data() + b + ft::kNodeNextOffset), c)
        << (cache ? "in memory" : "file");
    EXPECT_EQ(ft::GetI32(now.data() + c + ft::kNodePreviousOffset), b);
    EXPECT_EQ(ft::GetI32(now.data() + c + ft::kNodeNextOffset), 0);
    std::remove("T.DB");
    std::remove("T.IDX");
  }
}

// The partial find is case-sensitive, in memory and on the file.
TEST_F(Pinned, PartialFindTellsCaseApart) {
  for (bool cache : {true, false}) {
    merix::internal::ResetRegistry();
    merix::internal::SetListCacheEnabled(cache);
    std::remove("F.DB");
    std::remove("F.IDX");
    ASSERT_EQ(SETUPDATABASE("F.DB", kSize, "F.IDX"), 1);
    ASSERT_EQ(CREATEINDEX("F.DB", 0, 0, 3, "Word", 0, 11), 1);
    for (const char *w : {"APPLE", "Grape", "pineapple"})
      ASSERT_EQ(ADDRECORD("F.DB", Rec(w).data()), 1);
    Bytes out(kSize);
    ASSERT_EQ(FINDINDEXENTRYPARTIAL("F.DB", 0, Rec("apple").data(), out.data()), 1);
    EXPECT_EQ(Text(out), "pineapple");
    ASSERT_EQ(FINDINDEXENTRYPARTIAL("F.DB", 0, Rec("PP").data(), out.data()), 1);
    EXPECT_EQ(Text(out), "APPLE");
    EXPECT_EQ(FINDINDEXENTRYPARTIAL("F.DB", 0, Rec("gRAPE").data(), out.data()), 0);
  }
}

// CLOSEDATABASE writes the definitions made meanwhile under the lock of the
// database file (another process's calls are shut out while it does).
std::vector<pf::Fn> *g_calls = nullptr;
void Record(pf::Fn fn, uint64_t) {
  if (g_calls != nullptr) g_calls->push_back(fn);
}
TEST_F(Pinned, CloseWritesTheDefinitionsUnderTheLock) {
  ASSERT_EQ(SETUPDATABASE("L.DB", kSize, "L.IDX"), 1);
  ASSERT_EQ(OPENDATABASE("L.DB"), 1);
  ASSERT_EQ(CREATEINDEX("L.DB", 2, 0, 2, "Initial", 0, 1), 1);
  std::vector<pf::Fn> calls;
  g_calls = &calls;
  pf::SetCallHook(Record);
  ASSERT_EQ(CLOSEDATABASE("L.DB"), 1);
  pf::SetCallHook(nullptr);
  g_calls = nullptr;
  const auto write = std::find(calls.begin(), calls.end(), pf::Fn::Write);
  ASSERT_NE(write, calls.end()) << "the definition is written";
  EXPECT_GE(std::count(calls.begin(), write, pf::Fn::Lock), 2)
      << "both files locked before the write";
}

// An open that waited for the lock while a purge elsewhere renamed a new
// file over the name uses the new file: a record appended then is in the
// file the name names.
const char *g_swap_from = nullptr;
void SwapAtFirstLock(pf::Fn fn, uint64_t) {
  if (fn != pf::Fn::Lock || g_swap_from == nullptr) return;
  std::filesystem::rename(g_swap_from, "W.DB");
  g_swap_from = nullptr;
}
TEST_F(Pinned, OpenThatWaitedUsesTheFileRenamedOverTheName) {
#ifdef _WIN32
  GTEST_SKIP() << "a file held open cannot be renamed over there";
#endif
  ASSERT_EQ(SETUPDATABASE("W.DB", kSize, nullptr), 1);
  for (const char *w : {"a", "b"}) ASSERT_EQ(ADDRECORD("W.DB", Rec(w).data()), 1);
  merix::internal::ResetRegistry();
  std::filesystem::copy_file("W.DB", "W.NEW");
  ASSERT_EQ(SETUPDATABASE("W.DB", kSize, nullptr), 1);
  g_swap_from = "W.NEW";
  pf::SetCallHook(SwapAtFirstLock);
  EXPECT_EQ(ADDRECORD("W.DB", Rec("c").data()), 1);
  pf::SetCallHook(nullptr);
  ASSERT_EQ(g_swap_from, nullptr) << "the swap happened";
  const auto recs = merix::test::RecordsOf(ReadFile("W.DB"));
  ASSERT_EQ(recs.size(), 3u) << "the record went to the file that was replaced";
  EXPECT_EQ(Text(recs[2].Image), "c");
}

// The new files are on the disk before the journal says the purge is
// committed: between the last write into the new files and the write of
// the commit, both are synced (and their directory).
TEST_F(Pinned, PurgeSyncsTheNewFilesBeforeItCommits) {
  ASSERT_EQ(SETUPDATABASE("G.DB", kSize, "G.IDX"), 1);
  ASSERT_EQ(CREATEINDEX("G.DB", 0, 0, 3, "Word", 0, 11), 1);
  for (const char *w : {"one", "two", "three"}) ASSERT_EQ(ADDRECORD("G.DB", Rec(w).data()), 1);
  Bytes out(kSize);
  ASSERT_EQ(GETFIRSTRECORD("G.DB", out.data()), 1);
  ASSERT_EQ(DELETERECORD("G.DB"), 1);
  std::vector<pf::Fn> calls;
  g_calls = &calls;
  pf::SetCallHook(Record);
  ASSERT_EQ(PURGEDATABASES(), 1);
  pf::SetCallHook(nullptr);
  g_calls = nullptr;
  // The renames come after the commit; the commit is the last write before
  // them, and the write before it the last one into the new files.
  const auto rename = std::find(calls.begin(), calls.end(), pf::Fn::Rename);
  ASSERT_NE(rename, calls.end());
  const auto commit = std::find(std::make_reverse_iterator(rename), calls.rend(), pf::Fn::Write);
  ASSERT_NE(commit, calls.rend());
  const auto last = std::find(std::next(commit), calls.rend(), pf::Fn::Write);
  ASSERT_NE(last, calls.rend());
  EXPECT_GE(std::count(commit, last, pf::Fn::Sync), 3)
      << "the two new files and their directory synced before the commit";
}

}  // namespace
