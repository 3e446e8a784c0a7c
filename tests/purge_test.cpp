// The purge: its two files byte-identical to those of copying the live
// records one by one into a new database named "TEMP.@@@" through AddRecord;
// the index builder against insertion; results, positions and file names;
// every injected fault and every crash leaving the old pair or the new one
// and no stray file; recovery from a journal left behind; lists kept in
// memory by another process not outliving a purge.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "filer.h"
#include "format.h"
#include "index.h"
#include "index_builder.h"
#include "merix.h"
#include "platform/platform.h"
#include "purge_journal.h"
#include "registry.h"
#include "support/fresh.h"
#include "support/pair_check.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace pf = merix::platform;
namespace ft = merix::format;
using merix::FILER;
using merix::test::Names;
using merix::test::ReadFile;
using merix::test::ReleaseDescriptorsIn;
using merix::test::Restore;
using merix::test::RunInChild;
using merix::test::Snapshot;
using merix::test::TempDir;
using merix::test::Tree;
using merix::test::WriteFile;
using Bytes = std::vector<uint8_t>;

constexpr size_t kHdr = ft::kDBHeaderBytes;
constexpr size_t kIdxHdr = ft::kIndexHeaderBytes;
constexpr size_t kNode = ft::kNodeBytes;

int32_t I32At(const Bytes &b, size_t off) { return ft::GetI32(b.data() + off); }

struct Pair {
  Bytes Db, Idx;
  bool operator==(const Pair &o) const { return Db == o.Db && Idx == o.Idx; }
};
Pair Take(const fs::path &db, const fs::path &idx) {
  return {ReadFile(db), idx.empty() ? Bytes{} : ReadFile(idx)};
}

// The stored FileName of a database file.
std::string StoredName(const Bytes &db) {
  return std::string(reinterpret_cast<const char *>(db.data()),
                     strnlen(reinterpret_cast<const char *>(db.data()), 80));
}

// The files the record-by-record procedure gives for the database `db` (its
// bytes) and its index file `idx` (empty: none): a new FILER named TEMP.@@@
// (TEMP.### for the index file) in a directory of its own, the definitions
// stored in the index header, each live record of the file, in file order,
// added between an open and a close, then the database's name stored.
Pair Reference(const Bytes &db, const Bytes &idx) {
  const int32_t size = I32At(db, ft::kDBSizeOfRecordOffset);
  const int32_t count = I32At(db, ft::kDBNumberOfRecsOffset);
  const std::string name = StoredName(db);
  TempDir here;
  FILER t("TEMP.@@@", size, idx.empty() ? nullptr : "TEMP.###");
  if (!idx.empty()) {
    merix::INDEX::IndexHeader h;
    std::memcpy(h.Buffer, idx.data(), kIdxHdr);
    for (int i = 0; i < ft::kIndexCount; ++i)
      for (int j = 0; j < ft::kSegmentCount; ++j)
        if (h.InUse(i, j)) {
          const merix::INDEX::IEntry e = h.Entry(i, j);
          t.CreateIndex(i, j, e.Type, e.Name, e.Offset, e.Length);
        }
  }
  const size_t slot = static_cast<size_t>(size) + ft::kMarkBytes;
  for (int32_t r = 1; r <= count; ++r) {
    const size_t at = kHdr + static_cast<size_t>(r - 1) * slot;
    if (at + slot > db.size()) break;          // no whole slot: cannot be read
    if (db[at] == ft::kDeletedByte) continue;  // deleted: not copied
    t.OpenDatabase();
    t.AddRecord(db.data() + at + ft::kMarkBytes);
    t.CloseDatabase();
  }
  t.OpenDatabase();
  t.SetDBName(name.c_str());
  t.CloseDatabase();
  return {ReadFile("TEMP.@@@"), idx.empty() ? Bytes{} : ReadFile("TEMP.###")};
}

using PurgeTest = merix::test::FreshTest;

// ---------------------------------------------------------------------------
// Equivalence with the record-by-record procedure

struct Shape {
  const char *Label;
  uint64_t Seed;
  int Records;
  int32_t Size;
  const char *Db;
  const char *Idx;  // null: no index file
  double Deleted;   // share of the records deleted
  int Updates;
  int LateIndex;  // records appended before the index file is attached
  bool OddMarks;  // live marks other than the usual one, and trailing bytes
};
void PrintTo(const Shape &s, std::ostream *os) { *os << s.Label; }

// Key definitions drawn at random: few segments, every type code (unknown
// ones too), fields inside, across and outside the image, lengths from 0
// beyond the key's limit. Index 1 never has a segment.
void DefineAtRandom(std::mt19937_64 &rng, FILER &f, int32_t size) {
  static const int kTypes[] = {1, 2, 3, 3, 3, 4, 5, 6, 7, 8, 9, 0, 12};
  static const int32_t kLengths[] = {0, 1, 3, 5, 8, 15, 255, 300};
  for (int i = 0; i < ft::kIndexCount; ++i) {
    if (i == 1) continue;
    const int segments = static_cast<int>(rng() % 4);
    for (int s = 0; s < segments; ++s) {
      const int j = static_cast<int>(rng() % ft::kSegmentCount);
      const int type = kTypes[rng() % std::size(kTypes)];
      const int32_t off = static_cast<int32_t>(rng() % static_cast<uint64_t>(size + 3)) - 1;
      const int32_t len = kLengths[rng() % std::size(kLengths)];
      const std::string name = "Seg" + std::to_string(i) + std::to_string(j);
      ASSERT_EQ(f.CreateIndex(i, j, type, name.c_str(), off, len), 1);
    }
  }
}

// Mostly NUL and two letters, so keys are often equal or empty.
Bytes RandomImage(std::mt19937_64 &rng, int32_t size) {
  static const uint8_t kBytes[] = {0, 0, 'a', 'a', 'b', 'A', 0x2A, 0xFF};
  Bytes b(static_cast<size_t>(size));
  for (auto &c : b) c = kBytes[rng() % std::size(kBytes)];
  return b;
}

void Build(const Shape &s) {
  std::mt19937_64 rng(s.Seed);
  for (const char *name : {s.Db, s.Idx}) {
    if (name != nullptr && fs::path(name).has_parent_path())
      fs::create_directories(fs::path(name).parent_path());
  }
  if (s.LateIndex > 0) {
    FILER f(s.Db, s.Size, nullptr);
    ASSERT_EQ(f.OpenDatabase(), 1);
    for (int k = 0; k < s.LateIndex; ++k)
      ASSERT_EQ(f.AddRecord(RandomImage(rng, s.Size).data()), 1);
    ASSERT_EQ(f.CloseDatabase(), 1);
  }
  FILER f(s.Db, s.Size, s.Idx);
  if (s.Idx != nullptr) DefineAtRandom(rng, f, s.Size);
  ASSERT_EQ(f.OpenDatabase(), 1);
  for (int k = s.LateIndex; k < s.Records; ++k)
    ASSERT_EQ(f.AddRecord(RandomImage(rng, s.Size).data()), 1);
  Bytes buf(static_cast<size_t>(s.Size));
  for (int u = 0; u < s.Updates; ++u) {
    const auto r = static_cast<int32_t>(1 + rng() % static_cast<uint64_t>(f.Header.NumberOfRecs()));
    ASSERT_EQ(f.GetSelectRecord(r, buf.data()), 1);
    if (f.RecordDeleted() == 0) {
      ASSERT_EQ(f.UpdateRecord(RandomImage(rng, s.Size).data()), 1);
    }
  }
  const int32_t count = f.Header.NumberOfRecs();
  for (int32_t r = 1; r <= count; ++r) {
    if (std::uniform_real_distribution<double>(0, 1)(rng) >= s.Deleted) continue;
    ASSERT_EQ(f.GetSelectRecord(r, buf.data()), 1);
    ASSERT_EQ(f.DeleteCurrentRecord(), 1);
    if (rng() % 8 == 0) {
      ASSERT_EQ(f.DeleteCurrentRecord(), 1);  // counted twice
    }
  }
  ASSERT_EQ(f.CloseDatabase(), 1);
  if (s.OddMarks) {
    Bytes db = ReadFile(s.Db);
    const size_t slot = static_cast<size_t>(s.Size) + ft::kMarkBytes;
    for (size_t at = kHdr; at + slot <= db.size(); at += slot)
      if (db[at] != ft::kDeletedByte && rng() % 3 == 0) db[at] = 'X';  // still live
    db.insert(db.end(), {1, 2, 3});                                    // an interrupted append
    WriteFile(s.Db, db);
  }
}

class Equivalence : public PurgeTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(Equivalence, BothFilesAreThoseOfTheRecordByRecordCopy) {
  const Shape &s = GetParam();
  SCOPED_TRACE(std::string(s.Label) + ", seed " + std::to_string(s.Seed));
  Build(s);
  if (HasFatalFailure()) return;
  const fs::path idx = s.Idx != nullptr ? fs::path(s.Idx) : fs::path();
  const Pair old = Take(s.Db, idx);
  const Tree before = Snapshot();
  const bool deletions = I32At(old.Db, ft::kDBNumberOfDeletedRecsOffset) != 0;

  ASSERT_EQ(SETUPDATABASE(s.Db, s.Size, s.Idx), 1);
  const int r = PURGEDATABASES();
  if (!deletions) {
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Snapshot(), before);
    return;
  }
  ASSERT_EQ(r, 1);
  const Pair now = Take(s.Db, idx);
  const Pair want = Reference(old.Db, old.Idx);
  EXPECT_EQ(now.Db.size(), want.Db.size());
  EXPECT_TRUE(now.Db == want.Db) << "database files differ";
  EXPECT_EQ(now.Idx.size(), want.Idx.size());
  EXPECT_TRUE(now.Idx == want.Idx) << "index files differ";
  EXPECT_EQ(Names(Snapshot()), Names(before)) << "a file was left or lost";
  // The database is whole again: the next purge finds nothing to do.
  EXPECT_EQ(PURGEDATABASES(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Equivalence,
    ::testing::Values(
        Shape{"ManyEqualKeys", 1, 60, 24, "E.DB", "E.IDX", 0.3, 5, 0, false},
        Shape{"HalfDeletedAndUpdated", 2, 150, 16, "E.DB", "E.IDX", 0.5, 25, 0, false},
        Shape{"AllDeleted", 3, 40, 12, "E.DB", "E.IDX", 1.0, 3, 0, false},
        Shape{"NoneDeleted", 4, 30, 12, "E.DB", "E.IDX", 0.0, 0, 0, false},
        Shape{"WithoutIndexFile", 5, 80, 20, "E.DB", nullptr, 0.3, 6, 0, false},
        Shape{"IndexAttachedLate", 6, 50, 16, "E.DB", "E.IDX", 0.3, 4, 20, false},
        Shape{"OddMarksAndTrailingBytes", 7, 45, 10, "E.DB", "E.IDX", 0.25, 2, 0, true},
        Shape{"OneByteRecords", 8, 70, 1, "E.DB", "E.IDX", 0.4, 0, 0, false},
        Shape{"OtherDirectories", 9, 40, 32, "data/records/E.DB", "keys/E.IDX", 0.3, 3, 0, false},
        Shape{"OneRecordLeft", 10, 25, 8, "E.DB", "E.IDX", 0.96, 0, 0, false}),
    [](const ::testing::TestParamInfo<Shape> &info) { return std::string(info.param.Label); });

// ---------------------------------------------------------------------------
// The index builder against insertion, for patterns of equal keys

// One record per character of `keys` (size 4, key byte first; '_' gives the
// empty key); index 0 orders by that byte, index 1 has no segment.
void InsertAndBuild(const std::string &keys, Bytes *inserted, Bytes *built,
                    std::vector<uint32_t> *order0) {
  const int32_t size = 4;
  FILER f("B.DB", size, "B.IDX");
  ASSERT_EQ(f.CreateIndex(0, 0, 3, "Key", 0, 4), 1);
  ASSERT_EQ(f.CreateIndex(2, 3, 2, "Second", 2, 1), 1);
  uint8_t header[kIdxHdr];
  std::memcpy(header, f.IndexObject.IHeader.Buffer, kIdxHdr);
  merix::IndexBuilder b(header, size);
  ASSERT_EQ(f.OpenDatabase(), 1);
  for (size_t k = 0; k < keys.size(); ++k) {
    const uint8_t img[4] = {static_cast<uint8_t>(keys[k] == '_' ? 0 : keys[k]), 0,
                            static_cast<uint8_t>('0' + k % 3), 0};
    ASSERT_EQ(f.AddRecord(img), 1);
    ASSERT_EQ(b.Add(static_cast<int32_t>(kHdr + k * (size + ft::kMarkBytes)), img),
              merix::Status::Ok);
  }
  ASSERT_EQ(f.CloseDatabase(), 1);
  *inserted = ReadFile("B.IDX");
  pf::Handle h;
  ASSERT_EQ(pf::CreateExclusive("W.IDX", &h), 0);
  ASSERT_EQ(b.Write(h), merix::Status::Ok);
  pf::Close(h);
  EXPECT_EQ(b.FileBytes(), static_cast<int64_t>(kIdxHdr + keys.size() * 5 * kNode));
  *built = ReadFile("W.IDX");
  *order0 = b.Order(0);
  fs::remove("B.DB");
  fs::remove("B.IDX");
  fs::remove("W.IDX");
}

TEST_F(PurgeTest, BuilderPlacesEqualKeysAsInsertionDoes) {
  Bytes inserted, built;
  std::vector<uint32_t> order;
  // Inserting b, a, b, b, e, b gives a(2) b(3) b(4) b(1) b(6) e(5).
  InsertAndBuild("babbeb", &inserted, &built, &order);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 0, 5, 4}));
  EXPECT_TRUE(inserted == built);

  const char *patterns[] = {"",      "a",     "aa",    "aaa",       "aaaaab",   "baaaa",
                            "ab",    "ba",    "abab",  "bbbba",     "aabbaabb", "edcba",
                            "abcde", "__a__", "b_b_b", "cbacbacba", "zaaaz"};
  for (const char *p : patterns) {
    InsertAndBuild(p, &inserted, &built, &order);
    EXPECT_TRUE(inserted == built) << "pattern \"" << p << "\"";
  }
  std::mt19937_64 rng(99);
  for (int round = 0; round < 60 && !HasFailure(); ++round) {
    std::string p(rng() % 40, ' ');
    const int letters = 1 + static_cast<int>(rng() % 3);
    for (char &c : p) c = static_cast<char>('a' + rng() % letters);
    InsertAndBuild(p, &inserted, &built, &order);
    EXPECT_TRUE(inserted == built) << "pattern \"" << p << "\" (seed 99, round " << round << ")";
  }
}

// ---------------------------------------------------------------------------
// Results, headers, positions and names

// A record image of `n` bytes led by `text` (NUL-padded).
Bytes Keyed(const char *text, size_t n = 10) {
  Bytes b(n, 0);
  std::memcpy(b.data(), text, std::min(n, std::strlen(text)));
  return b;
}

// Records 1..n of `db` led by the letters a, b, c, ...; deletes those listed.
void AddLettersAndDelete(const char *db, int n, std::set<int> del, size_t size = 10) {
  for (int k = 0; k < n; ++k) {
    const char text[2] = {static_cast<char>('a' + k), 0};
    ASSERT_EQ(ADDRECORD(db, Keyed(text, size).data()), 1);
  }
  Bytes buf(size);
  ASSERT_EQ(GETFIRSTRECORD(db, buf.data()), 1);
  for (int r = 1; r <= n; ++r) {
    if (del.count(r)) {
      ASSERT_EQ(DELETERECORD(db), 1);
    }
    if (r < n) {
      ASSERT_EQ(GETNEXTRECORD(db, buf.data()), 1);
    }
  }
}

TEST_F(PurgeTest, FiveRecordsWithTwoDeletedBecomeThreeUnderTheNameOverTheTemporaryOne) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, nullptr), 1);
  AddLettersAndDelete("A.DB", 5, {2, 4});
  const Bytes old = ReadFile("A.DB");
  pf::ResetCallCounts();
  ASSERT_EQ(PURGEDATABASES(), 1);

  const Bytes f = ReadFile("A.DB");
  ASSERT_EQ(f.size(), 345u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 9),
            (Bytes{0x41, 0x2E, 0x44, 0x42, 0x00, 0x40, 0x40, 0x40, 0x00}));
  for (size_t k = 9; k < 80; ++k) EXPECT_EQ(f[k], 0x20) << "name bytes at " << k;
  EXPECT_EQ(I32At(f, 80), 3);
  EXPECT_EQ(I32At(f, 84), 0);
  EXPECT_EQ(I32At(f, 88), 10);
  for (size_t k = 92; k < 299; ++k) EXPECT_EQ(f[k], 0x20) << "filler at " << k;
  EXPECT_EQ(f[299], 0x00);
  const int from[] = {1, 3, 5};
  for (int r = 0; r < 3; ++r) {
    const size_t at = kHdr + static_cast<size_t>(r) * 15;
    EXPECT_EQ(Bytes(f.begin() + at, f.begin() + at + 5), Bytes(ft::kLiveMark, ft::kLiveMark + 5));
    const size_t was = kHdr + static_cast<size_t>(from[r] - 1) * 15 + 5;
    EXPECT_EQ(Bytes(f.begin() + at + 5, f.begin() + at + 15),
              Bytes(old.begin() + was, old.begin() + was + 10));
  }
  // Without an index file nothing but the database file is ever there.
  EXPECT_EQ(Names(Snapshot()), (std::set<std::string>{"A.DB"}));
  EXPECT_EQ(pf::CallCount(pf::Fn::Create), 2u) << "the journal and the new database file";

  // The FILER keeps the position the copy left: the old count, which names
  // no record of the new file, until a record is positioned again.
  Bytes buf(10);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 5);
  EXPECT_EQ(GETCURRENTRECORD("A.DB", buf.data()), 0);
  ASSERT_EQ(GETFIRSTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(buf, Keyed("a"));
  EXPECT_EQ(GETNEXTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(buf, Keyed("c"));
  EXPECT_EQ(GETLASTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(buf, Keyed("e"));
  EXPECT_EQ(PURGEDATABASES(), 0);
}

TEST_F(PurgeTest, AllDeletedLeavesTheHeaderAloneAndTheDefinitionsWithEmptyLists) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, "A.IDX"), 1);
  ASSERT_EQ(CREATEINDEX("A.DB", 0, 0, 3, "Letter", 0, 4), 1);
  ASSERT_EQ(CREATEINDEX("A.DB", 3, 4, 1, "Number", 6, 5), 1);
  ASSERT_EQ(CREATEINDEX("A.DB", 3, 1, 4, "An entry name of forty-one characters ...", 2, 15), 1);
  AddLettersAndDelete("A.DB", 4, {1, 2, 3, 4});
  const Bytes oldIdx = ReadFile("A.IDX");
  ASSERT_EQ(PURGEDATABASES(), 1);

  const Bytes db = ReadFile("A.DB");
  ASSERT_EQ(db.size(), 300u);
  EXPECT_EQ(I32At(db, 80), 0);
  EXPECT_EQ(I32At(db, 84), 0);
  EXPECT_EQ(I32At(db, 88), 10);
  // The definitions, each field as it was; both ends of every list 0.
  Bytes want(oldIdx.begin(), oldIdx.begin() + kIdxHdr);
  for (int i = 0; i < ft::kIndexCount; ++i) {
    ft::PutI32(want.data() + ft::ListFirstAt(i), 0);
    ft::PutI32(want.data() + ft::ListLastAt(i), 0);
  }
  EXPECT_EQ(ReadFile("A.IDX"), want);
  EXPECT_EQ(Names(Snapshot()), (std::set<std::string>{"A.DB", "A.IDX"}));
  // The empty database takes records again, in both files.
  ASSERT_EQ(ADDRECORD("A.DB", Keyed("q").data()), 1);
  Bytes buf(10);
  ASSERT_EQ(FINDINDEXENTRY("A.DB", 0, Keyed("q").data(), buf.data()), 1);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 1);
}

TEST_F(PurgeTest, NoDeletionTouchesNothing) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, "A.IDX"), 1);
  ASSERT_EQ(CREATEINDEX("A.DB", 0, 0, 3, "Letter", 0, 4), 1);
  AddLettersAndDelete("A.DB", 3, {});
  const Tree before = Snapshot();
  pf::ResetCallCounts();
  EXPECT_EQ(PURGEDATABASES(), 0);
  EXPECT_EQ(Snapshot(), before);
  for (pf::Fn fn : {pf::Fn::Create, pf::Fn::Write, pf::Fn::Truncate, pf::Fn::Rename, pf::Fn::Remove,
                    pf::Fn::Sync})
    EXPECT_EQ(pf::CallCount(fn), 0u) << pf::FnName(fn);
}

TEST_F(PurgeTest, NothingIsPurgedThatCannotBeOpened) {
  EXPECT_EQ(PURGEDATABASES(), 0) << "no database set up";
  // Too short to hold a header: not opened, so not purged, and not written.
  WriteFile("A.DB", Bytes(100, 0x2A));
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, "A.IDX"), 1);
  const Tree before = Snapshot();
  EXPECT_EQ(PURGEDATABASES(), 0);
  EXPECT_EQ(Snapshot(), before);

  // Deletions, but an index file too short to be one: it cannot be rebuilt
  // from what it defines, so neither file is replaced.
  merix::internal::ResetRegistry();
  fs::remove("A.DB");
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, nullptr), 1);
  AddLettersAndDelete("A.DB", 3, {2});
  merix::internal::ResetRegistry();
  WriteFile("A.IDX", Bytes(100, 0));
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, "A.IDX"), 1);
  const Tree damaged = Snapshot();
  EXPECT_EQ(PURGEDATABASES(), 0);
  EXPECT_EQ(Snapshot(), damaged);
}

TEST_F(PurgeTest, OnlyTheFirstFilledSlotIsPurged) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, "A.IDX"), 1);
  ASSERT_EQ(SETUPDATABASE("B.DB", 10, "B.IDX"), 1);
  AddLettersAndDelete("A.DB", 3, {});
  AddLettersAndDelete("B.DB", 4, {1, 3});
  const Tree before = Snapshot();
  EXPECT_EQ(PURGEDATABASES(), 0);
  EXPECT_EQ(PURGEDATABASES(), 0);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(PurgeTest, IndexFileInAnotherDirectoryIsReplacedUnderItsOwnName) {
  const std::string idx = "kept/apart/from/the/data/base/B.INDEXFILE";
  ASSERT_EQ(idx.size(), 41u);
  fs::create_directories(fs::path(idx).parent_path());
  ASSERT_EQ(SETUPDATABASE("B.DB", 10, idx.c_str()), 1);
  ASSERT_EQ(CREATEINDEX("B.DB", 0, 0, 3, "Letter", 0, 4), 1);
  AddLettersAndDelete("B.DB", 6, {1, 4, 5});
  const Pair old = Take("B.DB", idx);
  ASSERT_EQ(PURGEDATABASES(), 1);
  EXPECT_TRUE(Take("B.DB", idx) == Reference(old.Db, old.Idx));
  EXPECT_EQ(Names(Snapshot()), (std::set<std::string>{"B.DB", idx}));
  Bytes buf(10);
  ASSERT_EQ(GETFIRSTINDEXENTRY("B.DB", 0, buf.data()), 1);
  EXPECT_EQ(buf, Keyed("b"));
  ASSERT_EQ(GETLASTRECORD("B.DB", buf.data()), 1);
  EXPECT_EQ(buf, Keyed("f"));
  EXPECT_EQ(GETCURRENTRECORDNUMBER("B.DB"), 3);
}

// A database file whose stored name is not the name it was set up by, and
// names another database: the purge replaces the file set up, keeps the
// stored name in its new header, and leaves the other database alone.
TEST_F(PurgeTest, StoredNameOfAnotherFileIsNeverReplaced) {
  fs::create_directories("elsewhere");
  ASSERT_EQ(SETUPDATABASE("OTHER.DB", 10, nullptr), 1);
  AddLettersAndDelete("OTHER.DB", 2, {});
  ASSERT_EQ(SETUPDATABASE("elsewhere/OTHER.DB", 10, nullptr), 1);
  AddLettersAndDelete("elsewhere/OTHER.DB", 4, {2});
  merix::internal::ResetRegistry();
  // The copy elsewhere says it is OTHER.DB, the one in this directory.
  Bytes moved = ReadFile("elsewhere/OTHER.DB");
  std::memcpy(moved.data(), "OTHER.DB", 9);
  WriteFile("elsewhere/OTHER.DB", moved);
  const Tree before = Snapshot();

  ASSERT_EQ(SETUPDATABASE("elsewhere/OTHER.DB", 10, nullptr), 1);
  EXPECT_EQ(PURGEDATABASES(), 1);
  const Tree after = Snapshot();
  EXPECT_EQ(after.at("OTHER.DB"), before.at("OTHER.DB")) << "another database was replaced";
  EXPECT_EQ(Names(after), Names(before));
  const Bytes purged = after.at("elsewhere/OTHER.DB");
  EXPECT_EQ(StoredName(purged), "OTHER.DB");
  EXPECT_EQ(I32At(purged, 80), 3);
  EXPECT_EQ(purged.size(), kHdr + 3 * 15);
}

// ---------------------------------------------------------------------------
// Faults and crashes: the old pair or the new one, never a mix, no stray file

constexpr const char *kDb = "F.DB";
constexpr const char *kIdx = "ix/F.IDX";  // in a directory of its own
constexpr int32_t kSize = 16;

void SetUpFixture() { ASSERT_EQ(SETUPDATABASE(kDb, kSize, kIdx), 1); }

// Twelve records with repeated keys in two indexes, four of them deleted.
void MakeFixture() {
  fs::create_directories(fs::path(kIdx).parent_path());
  SetUpFixture();
  ASSERT_EQ(CREATEINDEX(kDb, 0, 0, 3, "Key", 0, 8), 1);
  ASSERT_EQ(CREATEINDEX(kDb, 2, 0, 1, "Number", 10, 5), 1);
  ASSERT_EQ(CREATEINDEX(kDb, 2, 1, 3, "Key", 0, 2), 1);
  const char *keys[] = {"pear", "fig",  "pear", "apple", "fig",   "kiwi",
                        "pear", "date", "fig",  "lime",  "apple", "pear"};
  for (int k = 0; k < 12; ++k) {
    Bytes r = Keyed(keys[k], kSize);
    ft::PutI16(r.data() + 10, static_cast<int16_t>(k % 4));
    ASSERT_EQ(ADDRECORD(kDb, r.data()), 1);
  }
  Bytes buf(kSize);
  ASSERT_EQ(GETFIRSTRECORD(kDb, buf.data()), 1);
  for (int r = 1; r <= 12; ++r) {
    if (r == 2 || r == 5 || r == 6 || r == 11) {
      ASSERT_EQ(DELETERECORD(kDb), 1);
    }
    GETNEXTRECORD(kDb, buf.data());
  }
  merix::internal::ResetRegistry();
}

// Fails, or tears, the platform calls of one purge and checks what stands.
class PurgeFaults : public PurgeTest {
 protected:
  void SetUp() override {
    PurgeTest::SetUp();
    MakeFixture();
    if (HasFatalFailure()) return;
    old_ = Snapshot();
    SetUpFixture();
    pf::ResetCallCounts();
    ASSERT_EQ(PURGEDATABASES(), 1);
    for (size_t fn = 0; fn < std::size(calls_); ++fn)
      calls_[fn] = pf::CallCount(static_cast<pf::Fn>(fn));
    total_ = pf::TotalCalls();
    merix::internal::ResetRegistry();
    new_ = Snapshot();
    ASSERT_EQ(Names(new_), Names(old_));
    Restore(old_);
  }

  // Opens the database the way the next call of any process does and closes
  // it again; the files as they then stand.
  Tree AfterNextOpen(const std::string &what) {
    merix::internal::ResetRegistry();
    ReleaseDescriptorsIn(dir_.path());
    SetUpFixture();
    EXPECT_EQ(OPENDATABASE(kDb), 1) << what;
    EXPECT_EQ(CLOSEDATABASE(kDb), 1) << what;
    merix::internal::ResetRegistry();
    return Snapshot();
  }

  // A purge that returned `r`: 0 leaves the old pair untouched, 1 the new
  // pair in place after the next open; no other file is left either way.
  void CheckOutcome(int r, const std::string &what) {
    ASSERT_TRUE(r == 0 || r == 1) << what;
    if (r == 0) {
      EXPECT_EQ(ReadFile(kDb), old_.at(kDb)) << what;
      EXPECT_EQ(ReadFile(kIdx), old_.at(kIdx)) << what;
    }
    const Tree now = AfterNextOpen(what);
    EXPECT_EQ(Names(now), Names(old_)) << what << ": a file was left or lost";
    EXPECT_TRUE(now == (r == 1 ? new_ : old_))
        << what << ": returned " << r << " but the files are "
        << (now == old_   ? "old"
            : now == new_ ? "new"
                          : "mixed");
  }

  // One purge of the old pair with the fault that `arm` injects: checks
  // what it left (CheckOutcome) and counts it as kept or replaced. False
  // when the fault was not reached, and the purge then had to succeed.
  bool PurgeUnder(const std::function<void()> &arm, const std::string &what, int *kept,
                  int *replaced);

  Tree old_, new_;
  uint64_t calls_[static_cast<size_t>(pf::Fn::Count)] = {};
  uint64_t total_ = 0;
};

// A write that moves part of its bytes, and whose continuation then fails.
std::atomic<bool> g_tear{false};
void TearHook(pf::Fn fn, uint64_t) {
  if (fn == pf::Fn::Write && g_tear.load() && pf::FaultFired()) {
    g_tear = false;
    pf::InjectFault({pf::Fn::Write, 1, pf::FaultKind::Error, EIO, false});
  }
}

struct Injection {
  const char *Name;
  pf::FaultKind Kind;
  int Errno;
  bool Sticky;  // the device stays gone from that call on
  bool Torn;
};
const Injection kInjections[] = {
    {"error", pf::FaultKind::Error, EIO, false, false},
    {"error from then on", pf::FaultKind::Error, EIO, true, false},
    {"short", pf::FaultKind::Short, 0, false, false},
    {"torn", pf::FaultKind::Short, 0, false, true},
    {"name taken", pf::FaultKind::Error, EEXIST, false, false},
};
bool Applies(const Injection &in, pf::Fn fn) {
  if (in.Kind == pf::FaultKind::Short)
    return in.Torn ? fn == pf::Fn::Write : fn == pf::Fn::Read || fn == pf::Fn::Write;
  if (in.Errno == EEXIST) return fn == pf::Fn::Create;
  return true;
}
void Arm(const Injection &in, pf::Fn fn, uint64_t n) {
  g_tear = in.Torn;
  pf::SetCallHook(in.Torn ? TearHook : nullptr);
  pf::InjectFault({fn, n, in.Kind, in.Errno, in.Sticky});
}
void Disarm() {
  pf::ClearFault();
  pf::SetCallHook(nullptr);
  g_tear = false;
}

bool PurgeFaults::PurgeUnder(const std::function<void()> &arm, const std::string &what, int *kept,
                             int *replaced) {
  Restore(old_);
  SetUpFixture();
  arm();
  const int r = PURGEDATABASES();
  const bool fired = pf::FaultFired();
  Disarm();
  CheckOutcome(r, what);
  if (!fired) {
    EXPECT_EQ(r, 1) << what << " (not reached)";
    return false;
  }
  ++*(r == 1 ? replaced : kept);
  return true;
}

TEST_F(PurgeFaults, EveryFailedCallLeavesTheOldPairOrTheNewOne) {
#ifdef _WIN32
  GTEST_SKIP() << "an injected close failure keeps a handle, and its lock, that only /proc finds";
#endif
  int kept = 0, replaced = 0;
  for (const Injection &in : kInjections) {
    for (size_t f = 0; f < std::size(calls_); ++f) {
      const auto fn = static_cast<pf::Fn>(f);
      if (!Applies(in, fn) || calls_[f] == 0) continue;
      for (uint64_t n = 1;; ++n) {
        const std::string what =
            std::string(in.Name) + " at " + pf::FnName(fn) + " call " + std::to_string(n);
        if (!PurgeUnder([&] { Arm(in, fn, n); }, what, &kept, &replaced)) break;
        if (HasFailure() || n > calls_[f] + 8) return;
      }
    }
  }
  // Faults before the commit keep the old pair, faults after it the new.
  EXPECT_GT(kept, 20);
  EXPECT_GT(replaced, 5);
}

// The device gone from one call on, every function failing: at each call
// of the purge in turn, the commit's flush and everything after it too.
// The result says which pair the next open finds.
TEST_F(PurgeFaults, EveryCallFailingFromOneOnLeavesThePairTheResultSays) {
#ifdef _WIN32
  GTEST_SKIP() << "an injected close failure keeps a handle, and its lock, that only /proc finds";
#endif
  int kept = 0, replaced = 0;
  for (uint64_t n = 1; n <= total_ + 1; ++n) {
    const std::string what =
        "every call from call " + std::to_string(n) + " of " + std::to_string(total_) + " on";
    pf::Fault f;
    f.Nth = n;
    f.Sticky = true;
    f.AnyFunction = true;
    if (!PurgeUnder([&] { pf::InjectFault(f); }, what, &kept, &replaced)) break;
    if (HasFailure()) return;
  }
  EXPECT_GT(kept, 10);
  EXPECT_GT(replaced, 3);
}

// Where the purge stopped after renaming the database file but not yet the
// index file: the next open completes it, or fails without serving a mix.
TEST_F(PurgeFaults, OpenThatCannotCompleteTheReplacementFails) {
#ifdef _WIN32
  GTEST_SKIP() << "an injected close failure keeps a handle, and its lock, that only /proc finds";
#endif
  SetUpFixture();
  pf::InjectFault({pf::Fn::Rename, 2, pf::FaultKind::Error, EIO, false});
  ASSERT_EQ(PURGEDATABASES(), 1) << "committed: the new pair is the result";
  Disarm();
  merix::internal::ResetRegistry();
  ReleaseDescriptorsIn(dir_.path());
  const Tree halfway = Snapshot();
  ASSERT_EQ(halfway.at(kDb), new_.at(kDb));
  ASSERT_EQ(halfway.at(kIdx), old_.at(kIdx));
  ASSERT_EQ(halfway.size(), old_.size() + 2) << "the journal and the new index file";

  int failed = 0;
  for (const Injection &in : kInjections) {
    if (in.Kind != pf::FaultKind::Error || in.Errno != EIO) continue;
    for (size_t f = 0; f < std::size(calls_); ++f) {
      const auto fn = static_cast<pf::Fn>(f);
      for (uint64_t n = 1; n < 40; ++n) {
        const std::string what =
            std::string(in.Name) + " at " + pf::FnName(fn) + " call " + std::to_string(n);
        Restore(halfway);
        SetUpFixture();
        Arm(in, fn, n);
        const int opened = OPENDATABASE(kDb);
        const bool fired = pf::FaultFired();
        Disarm();
        if (opened == 1) {
          CLOSEDATABASE(kDb);
          merix::internal::ResetRegistry();
          ReleaseDescriptorsIn(dir_.path());
          // Whatever failed after it, the open completed the replacement.
          EXPECT_EQ(Snapshot(), new_) << what;
        } else {
          ++failed;
        }
        EXPECT_EQ(AfterNextOpen(what), new_) << what;
        if (!fired || HasFailure()) break;
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(failed, 5);
}

// The journal as a crash can leave it, and as nothing but a crash or a
// hand can: the next open finishes a committed replacement, undoes one that
// was only prepared, and touches nothing a journal does not own.
struct Leftover {
  const char *Label;
  char State;            // 'P' or 'C'
  bool TempDb, TempIdx;  // the temporaries still there
  bool DbNew, IdxNew;    // the targets already replaced
  int Cut;               // the journal cut to this many bytes (-1: whole, -2: all but one)
  const char *Foreign;   // the journal names this file as the temporary database
  const char *OpenAs;    // null: the set-up name
  bool ExpectNew;
};
void PrintTo(const Leftover &l, std::ostream *os) { *os << l.Label; }

class Recovery : public PurgeFaults, public ::testing::WithParamInterface<Leftover> {};

TEST_P(Recovery, NextOpenLeavesOneWholePairAndNoJournal) {
  const Leftover &l = GetParam();
  const std::string db = fs::absolute(kDb).string(), idx = fs::absolute(kIdx).string();
  merix::purge::Plan plan{merix::purge::TempPath(db), db, merix::purge::TempPath(idx), idx};
  if (l.Foreign != nullptr) plan.TempDb = fs::absolute(l.Foreign).string();
  {
    merix::purge::Journal j;
    ASSERT_EQ(j.Begin(plan), merix::Status::Ok);
    if (l.State == 'C') {
      ASSERT_EQ(j.Commit(), merix::Status::Ok);
    }
  }
  Tree extra;  // files the recovery must leave as they are
  const std::string journal = merix::purge::JournalPath(kDb);
  if (l.Cut != -1) {
    Bytes b = ReadFile(journal);
    const size_t keep = l.Cut >= 0 ? static_cast<size_t>(l.Cut) : b.size() - 1;
    ASSERT_LT(keep, b.size());
    b.resize(keep);
    WriteFile(journal, b);
  }
  if (l.Foreign != nullptr) {
    extra[l.Foreign] = Bytes{'m', 'i', 'n', 'e'};
    WriteFile(l.Foreign, extra[l.Foreign]);
  }
  if (l.TempDb) WriteFile(plan.TempDb, new_.at(kDb));
  if (l.TempIdx) WriteFile(plan.TempIdx, new_.at(kIdx));
  if (l.DbNew) WriteFile(kDb, new_.at(kDb));
  if (l.IdxNew) WriteFile(kIdx, new_.at(kIdx));

  if (l.OpenAs != nullptr) {
    // Another process, in another directory, by another name.
    const fs::path here = fs::current_path();
    fs::current_path(fs::path(kIdx).parent_path());
    ASSERT_EQ(SETUPDATABASE(l.OpenAs, kSize, idx.c_str()), 1);
    EXPECT_EQ(OPENDATABASE(l.OpenAs), 1);
    EXPECT_EQ(CLOSEDATABASE("F.DB"), 1) << "found by its stored name once open";
    fs::current_path(here);
  } else {
    SetUpFixture();
    EXPECT_EQ(OPENDATABASE(kDb), 1);
    EXPECT_EQ(CLOSEDATABASE(kDb), 1);
  }
  merix::internal::ResetRegistry();
  Tree want = l.ExpectNew ? new_ : old_;
  want.insert(extra.begin(), extra.end());
  EXPECT_EQ(Names(Snapshot()), Names(want));
  EXPECT_TRUE(Snapshot() == want);
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, Recovery,
    ::testing::Values(
        Leftover{"CommittedNothingRenamed", 'C', true, true, false, false, -1, nullptr, nullptr,
                 true},
        Leftover{"CommittedDatabaseRenamed", 'C', false, true, true, false, -1, nullptr, nullptr,
                 true},
        Leftover{"CommittedBothRenamed", 'C', false, false, true, true, -1, nullptr, nullptr, true},
        Leftover{"PreparedWithTemporaries", 'P', true, true, false, false, -1, nullptr, nullptr,
                 false},
        Leftover{"PreparedOneTemporary", 'P', true, false, false, false, -1, nullptr, nullptr,
                 false},
        Leftover{"PreparedNoTemporary", 'P', false, false, false, false, -1, nullptr, nullptr,
                 false},
        Leftover{"TornEmpty", 'P', false, false, false, false, 0, nullptr, nullptr, false},
        Leftover{"TornInTheMark", 'P', false, false, false, false, 10, nullptr, nullptr, false},
        Leftover{"TornInTheNames", 'P', false, false, false, false, 60, nullptr, nullptr, false},
        Leftover{"TornInTheChecksum", 'C', false, false, false, false, -2, nullptr, nullptr, false},
        Leftover{"NamesAFileNotItsOwn", 'C', false, false, false, false, -1, "victim.DB", nullptr,
                 false},
        Leftover{"DatabaseRenamedOpenedByAnotherName", 'C', false, true, true, false, -1, nullptr,
                 "../F.DB", true},
        Leftover{"NothingRenamedOpenedByAnotherName", 'C', true, true, false, false, -1, nullptr,
                 "./../F.DB", true}),
    [](const ::testing::TestParamInfo<Leftover> &info) { return std::string(info.param.Label); });

// A purge killed after its commit while this process held the files open:
// the next call finishes it, whether the database's name is the file or a
// symbolic link to it (the journal then lies beside the link's target).
TEST_F(PurgeFaults, HeldFilesFinishAPurgeLeftBehind) {
#ifdef _WIN32
  const bool links[] = {false};
#else
  const bool links[] = {false, true};
#endif
  const std::string idx = fs::absolute(kIdx).string();
  const std::string real = fs::absolute(kDb).string() + ".real";
  for (bool link : links) {
    SCOPED_TRACE(link ? "the name is a link" : "the name is the file");
    merix::internal::ResetRegistry();
    Restore(old_);
    if (link) {
      fs::rename(kDb, real);
      fs::create_symlink(real, kDb);
    }
    const std::string db = link ? real : fs::absolute(kDb).string();
    SetUpFixture();
    ASSERT_EQ(OPENDATABASE(kDb), 1);
    Bytes out(kSize);
    ASSERT_EQ(GETFIRSTRECORD(kDb, out.data()), 1);
    merix::purge::Plan plan{merix::purge::TempPath(db), db, merix::purge::TempPath(idx), idx};
    {
      merix::purge::Journal j;
      ASSERT_EQ(j.Begin(plan), merix::Status::Ok);
      ASSERT_EQ(j.Commit(), merix::Status::Ok);
    }
    WriteFile(plan.TempDb, new_.at(kDb));
    WriteFile(plan.TempIdx, new_.at(kIdx));
    EXPECT_EQ(GETLASTRECORD(kDb, out.data()), 1);
    EXPECT_FALSE(fs::exists(merix::purge::JournalPath(kDb)));
    EXPECT_EQ(ReadFile(kDb), new_.at(kDb));
    EXPECT_EQ(ReadFile(kIdx), new_.at(kIdx));
    EXPECT_EQ(CLOSEDATABASE(kDb), 1);
    merix::internal::ResetRegistry();
    if (link) {
      EXPECT_TRUE(fs::is_symlink(kDb));
      fs::remove(kDb);
      fs::rename(real, kDb);
    }
  }
}

#ifndef _WIN32  // children killed with signals
// A purging child killed before its call number g_killAt.
std::atomic<uint64_t> g_killAt{0};
void KillHook(pf::Fn, uint64_t total) {
  if (total >= g_killAt.load()) ::kill(::getpid(), SIGKILL);
}

// What stands after the next open, as a word for the failure messages.
const char *Which(const Tree &now, const Tree &old, const Tree &fresh) {
  return now == old ? "old" : now == fresh ? "new" : "mixed or incomplete";
}

TEST_F(PurgeFaults, KilledBeforeAnyCallLeavesOneWholePair) {
  int olds = 0, news = 0;
  for (uint64_t k = 1; k <= total_ + 1; ++k) {
    const std::string what =
        "killed before call " + std::to_string(k) + " of " + std::to_string(total_);
    Restore(old_);
    const int rc = RunInChild([k] {
      merix::internal::ResetRegistry();
      if (SETUPDATABASE(kDb, kSize, kIdx) != 1) return 2;
      pf::ResetCallCounts();
      g_killAt = k;
      pf::SetCallHook(KillHook);
      const int r = PURGEDATABASES();
      pf::SetCallHook(nullptr);
      return r == 1 ? 0 : 1;
    });
    EXPECT_EQ(rc, k <= total_ ? -1 : 0) << what;
    const Tree now = AfterNextOpen(what);
    if (now == old_)
      ++olds;
    else if (now == new_)
      ++news;
    EXPECT_TRUE(now == old_ || now == new_)
        << what << ": " << Which(now, old_, new_) << ", " << now.size() << " files";
    if (HasFailure()) return;
  }
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
}

// Kills at random moments of a larger purge, whatever call is running.
TEST_F(PurgeTest, KilledAtRandomMomentsLeavesOneWholePair) {
  // 1500 records of 64 bytes, five indexes, one in ten deleted.
  fs::create_directories("ix");
  std::mt19937_64 rng(7);
  {
    FILER f("K.DB", 64, "ix/K.IDX");
    ASSERT_EQ(f.CreateIndex(0, 0, 3, "name", 0, 24), 1);
    ASSERT_EQ(f.CreateIndex(1, 0, 3, "city", 24, 16), 1);
    ASSERT_EQ(f.CreateIndex(1, 1, 3, "name", 0, 24), 1);
    ASSERT_EQ(f.CreateIndex(2, 0, 1, "age", 40, 5), 1);
    ASSERT_EQ(f.CreateIndex(3, 0, 4, "salary", 42, 15), 1);
    ASSERT_EQ(f.CreateIndex(4, 0, 6, "id", 46, 10), 1);
    ASSERT_EQ(f.OpenDatabase(), 1);
    for (int k = 0; k < 1500; ++k) {
      Bytes r(64, 0);
      for (int c = 0; c < 8; ++c) r[c] = static_cast<uint8_t>('a' + rng() % 26);
      for (int c = 24; c < 30; ++c) r[c] = static_cast<uint8_t>('a' + rng() % 3);
      ft::PutI16(r.data() + 40, static_cast<int16_t>(rng() % 100));
      ft::PutU32(r.data() + 46, static_cast<uint32_t>(rng()));
      ASSERT_EQ(f.AddRecord(r.data()), 1);
    }
    Bytes buf(64);
    for (int32_t r = 1; r <= 1500; ++r) {
      if (rng() % 10 != 0) continue;
      ASSERT_EQ(f.GetSelectRecord(r, buf.data()), 1);
      ASSERT_EQ(f.DeleteCurrentRecord(), 1);
    }
    ASSERT_EQ(f.CloseDatabase(), 1);
  }
  const Tree old = Snapshot();

  // Runs the purge in a child and kills it after `delay` (none: lets it end).
  auto purge = [](std::chrono::microseconds delay, bool kill) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      merix::internal::ResetRegistry();
      const int ok = SETUPDATABASE("K.DB", 64, "ix/K.IDX") == 1 && PURGEDATABASES() == 1;
      ::_exit(ok ? 0 : 1);
    }
    if (kill) {
      const timespec ts{0, static_cast<long>(delay.count()) * 1000};
      ::nanosleep(&ts, nullptr);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };
  auto nextOpen = [] {
    merix::internal::ResetRegistry();
    EXPECT_EQ(SETUPDATABASE("K.DB", 64, "ix/K.IDX"), 1);
    EXPECT_EQ(OPENDATABASE("K.DB"), 1);
    EXPECT_EQ(CLOSEDATABASE("K.DB"), 1);
    merix::internal::ResetRegistry();
    return Snapshot();
  };

  // How long a whole purge takes here, from the fork on.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(purge({}, false), 0);
  const auto span =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  const Tree fresh = nextOpen();
  ASSERT_NE(fresh, old);
  ASSERT_EQ(Names(fresh), Names(old));

  int olds = 0, news = 0;
  for (int round = 0; round < 30; ++round) {
    Restore(old);
    // Every other round near the end, where the commit and the renames are.
    const auto whole = static_cast<uint64_t>(span.count() + 1);
    const auto delay = std::chrono::microseconds(static_cast<int64_t>(
        round % 2 == 0 ? rng() % whole : whole * 7 / 10 + rng() % (whole * 4 / 10 + 1)));
    purge(delay, true);
    const Tree now = nextOpen();
    const std::string what = "killed after " + std::to_string(delay.count()) + " us of about " +
                             std::to_string(span.count()) + " (seed 7, round " +
                             std::to_string(round) + ")";
    if (now == old) ++olds;
    if (now == fresh) ++news;
    EXPECT_TRUE(now == old || now == fresh)
        << what << ": " << Which(now, old, fresh) << ", " << now.size() << " files";
    if (HasFailure()) return;
  }
  std::printf("random kills: %d left the old pair, %d the new one\n", olds, news);
}
#endif

// ---------------------------------------------------------------------------
// Lists kept in memory by this process, files purged by another

// A fixed run of calls; every result, record and position in a log.
std::string Calls(const char *db) {
  std::string log;
  Bytes out(kSize);
  auto note = [&](const char *call, int r) {
    log += std::string(call) + "=" + std::to_string(r) + " " +
           std::string(reinterpret_cast<const char *>(out.data()),
                       strnlen(reinterpret_cast<const char *>(out.data()), 8)) +
           " #" + std::to_string(GETCURRENTRECORDNUMBER(db)) + "/" +
           std::to_string(RECORDDELETED(db)) + "\n";
    std::fill(out.begin(), out.end(), 0);
  };
  for (const char *key : {"pear", "fig", "kiwi", "apple", "date", "lime", "none"})
    note("find", FINDINDEXENTRY(db, 0, Keyed(key, kSize).data(), out.data()));
  note("partial", FINDINDEXENTRYPARTIAL(db, 0, Keyed("im", kSize).data(), out.data()));
  note("add", ADDRECORD(db, Keyed("grape", kSize).data()));
  note("add", ADDRECORD(db, Keyed("fig", kSize).data()));
  for (int i : {0, 2}) {
    for (int k = 0; k < 12; ++k) note("next", GETNEXTINDEXENTRY(db, i, out.data()));
    note("previous", GETPREVIOUSINDEXENTRY(db, i, out.data()));
  }
  note("find", FINDINDEXENTRY(db, 0, Keyed("grape", kSize).data(), out.data()));
  note("delete", DELETERECORD(db));
  note("find", FINDINDEXENTRY(db, 0, Keyed("fig", kSize).data(), out.data()));
  return log;
}

TEST_F(PurgeFaults, ListsInMemoryDoNotOutliveAPurge) {
  MERIX_SKIP_WITHOUT_FORK();
  enum Mode { kClosed, kHeld, kHeldPurgedHere };
  for (Mode mode : {kClosed, kHeld, kHeldPurgedHere}) {
    const bool held = mode != kClosed;
    SCOPED_TRACE(mode == kClosed ? "files closed between calls"
                 : mode == kHeld ? "files held open across the purge"
                                 : "files held open, purged by this process");
    Restore(old_);
    merix::internal::ResetRegistry();
    SetUpFixture();
    // This process walks every list, so all five stand in its memory.
    Bytes out(kSize);
    for (int i = 0; i < ft::kIndexCount; ++i) ASSERT_EQ(GETFIRSTINDEXENTRY(kDb, i, out.data()), 1);
    ASSERT_EQ(FINDINDEXENTRY(kDb, 0, Keyed("kiwi", kSize).data(), out.data()), 1);
    if (held) {
      ASSERT_EQ(OPENDATABASE(kDb), 1);
    }
    if (mode == kHeldPurgedHere) {
      ASSERT_EQ(PURGEDATABASES(), 1);
    } else {
      ASSERT_EQ(RunInChild([] {
                  merix::internal::ResetRegistry();
                  return SETUPDATABASE(kDb, kSize, kIdx) == 1 && PURGEDATABASES() == 1 ? 0 : 1;
                }),
                0);
    }
    ASSERT_EQ(Snapshot(), new_);

    const std::string mine = Calls(kDb);
    if (held) {
      EXPECT_EQ(CLOSEDATABASE(kDb), 1);
    }
    merix::internal::ResetRegistry();
    const Tree mineFiles = Snapshot();

    // The same calls by a process that meets the purged files fresh.
    Restore(new_);
    ASSERT_EQ(RunInChild([] {
                merix::internal::ResetRegistry();
                if (SETUPDATABASE(kDb, kSize, kIdx) != 1) return 1;
                const std::string log = Calls(kDb);
                merix::internal::ResetRegistry();
                WriteFile("fresh.log", Bytes(log.begin(), log.end()));
                return 0;
              }),
              0);
    const Bytes fresh = ReadFile("fresh.log");
    fs::remove("fresh.log");
    EXPECT_EQ(mine, std::string(fresh.begin(), fresh.end()));
    EXPECT_TRUE(mineFiles == Snapshot()) << "the files differ from a fresh process's";
  }
}

#ifndef _WIN32  // fork() and pipe()
// Purges and appends from several processes at once: one purge replaces the
// pair, the others find nothing left to purge, and every append lands once,
// in the old file before the purge copies it or in the new one after.
TEST_F(PurgeFaults, PurgesAndAppendsFromSeveralProcessesAtOnce) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  std::fflush(nullptr);
  for (int k = 0; k < 8; ++k) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      merix::internal::ResetRegistry();
      if (SETUPDATABASE(kDb, kSize, kIdx) != 1) ::_exit(2);
      if (k % 2 == 0) ::_exit(10 + PURGEDATABASES());
      const std::string key = "new" + std::to_string(k);
      ::_exit(ADDRECORD(kDb, Keyed(key.c_str(), kSize).data()) == 1 ? 20 : 21);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // every child starts now
  int purged = 0, appended = 0;
  for (pid_t pid : kids) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    const int rc = WEXITSTATUS(status);
    EXPECT_TRUE(rc == 10 || rc == 11 || rc == 20) << "exit " << rc;
    purged += rc == 11;
    appended += rc == 20;
  }
  EXPECT_EQ(purged, 1);
  EXPECT_EQ(appended, 4);

  const Tree now = AfterNextOpen("after the processes");
  EXPECT_EQ(Names(now), Names(old_));
  const Bytes &db = now.at(kDb);
  EXPECT_EQ(I32At(db, ft::kDBNumberOfRecsOffset), 12);
  EXPECT_EQ(I32At(db, ft::kDBNumberOfDeletedRecsOffset), 0);
  EXPECT_EQ(db.size(), kHdr + 12 * (kSize + ft::kMarkBytes));
  EXPECT_EQ(now.at(kIdx).size(), kIdxHdr + 12 * 5 * kNode);
  SetUpFixture();
  Bytes out(kSize);
  for (int k = 1; k < 8; k += 2) {
    const std::string key = "new" + std::to_string(k);
    EXPECT_EQ(FINDINDEXENTRY(kDb, 0, Keyed(key.c_str(), kSize).data(), out.data()), 1) << key;
  }
  // Every list is whole: stepping from the head reaches all twelve records.
  for (int i = 0; i < ft::kIndexCount; ++i) {
    int steps = 0;
    if (GETFIRSTINDEXENTRY(kDb, i, out.data()) == 1) {
      const int32_t first = GETCURRENTRECORDNUMBER(kDb);
      do ++steps;
      while (GETNEXTINDEXENTRY(kDb, i, out.data()) == 1 && GETCURRENTRECORDNUMBER(kDb) != first &&
             steps < 50);
    }
    EXPECT_EQ(steps, 12) << "list " << i;
  }
}
#endif

}  // namespace
