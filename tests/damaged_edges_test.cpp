// Paths of damaged files that no other suite took (found by the coverage
// report, scripts/coverage.sh): the sequential search over a header that
// counts more records than the file holds, an insertion that meets a
// negative link, and a search whose own open fails while OPENDATABASE holds
// the files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "list_cache.h"
#include "merix.h"
#include "registry.h"
#include "support/le.h"
#include "support/tempdir.h"

namespace {

using merix::test::Get32;
using merix::test::Put32;
using merix::test::ReadFile;
using merix::test::TempDir;
using merix::test::WriteFile;

constexpr int32_t kRec = 16;
constexpr size_t kHeader = 300, kSlot = 5 + kRec;
constexpr size_t kIxHeader = 1790, kNode = 274, kNext = 266, kPrev = 270;

std::vector<uint8_t> Image(const char *name) {
  std::vector<uint8_t> b(kRec, 0);
  std::memcpy(b.data(), name, std::strlen(name));
  return b;
}

class DamagedEdges : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    merix::internal::ResetRegistry();
    was_ = merix::internal::ListCacheEnabled();
    merix::internal::SetListCacheEnabled(GetParam());
  }
  void TearDown() override {
    merix::internal::ResetRegistry();
    merix::internal::SetListCacheEnabled(was_);
  }
  // d.db with one string index over the whole record, holding `names`.
  void Make(const std::vector<const char *> &names) {
    ASSERT_EQ(SETUPDATABASE("d.db", kRec, "d.ix"), 1);
    ASSERT_EQ(CREATEINDEX("d.db", 0, 0, 3, "name", 0, kRec), 1);
    for (const char *n : names) ASSERT_EQ(ADDRECORD("d.db", Image(n).data()), 1);
  }
  // The registry forgets the database, the files change, it is set up again.
  void Reopen() {
    merix::internal::ResetRegistry();
    ASSERT_EQ(SETUPDATABASE("d.db", kRec, "d.ix"), 1);
  }
  TempDir dir_;
  bool was_ = true;
};

TEST_P(DamagedEdges, SearchOverACountBeyondTheFileEndsAtTheFileEnd) {
  Make({"alpha", "beta", "gamma"});
  std::vector<uint8_t> db = ReadFile("d.db");
  Put32(db, 80, 1000);  // the header counts 1000 records; three slots follow
  WriteFile("d.db", db);
  Reopen();
  std::vector<uint8_t> out(kRec);
  ASSERT_EQ(FINDRECORD("d.db", out.data(), Image("gamma").data(), 3, 0), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data())), "gamma");
  EXPECT_EQ(GETCURRENTRECORDNUMBER("d.db"), 3);
  // Not there: the search stops at the file's end and the current record
  // stays where it was.
  EXPECT_EQ(FINDRECORD("d.db", out.data(), Image("omega").data(), 3, 0), 0);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("d.db"), 3);
  EXPECT_EQ(ReadFile("d.db"), db);
}

TEST_P(DamagedEdges, InsertionMeetingANegativeLinkKeepsTheRecordAndTheList) {
  Make({"mike"});
  std::vector<uint8_t> ix = ReadFile("d.ix");
  ASSERT_EQ(ix.size(), kIxHeader + 5 * kNode);  // one node in each list
  const size_t node = kIxHeader;                // list 0's only node
  Put32(ix, node + kNext, -1);
  WriteFile("d.ix", ix);
  Reopen();
  // "alpha" goes before "mike": the walk stops at a node whose next link is
  // negative. The record is stored; the damaged list (and the ones after
  // it) get no node, and the file's nodes keep their links.
  ASSERT_EQ(ADDRECORD("d.db", Image("alpha").data()), 1);
  const std::vector<uint8_t> after = ReadFile("d.ix");
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + static_cast<long>(ix.size())), ix);
  EXPECT_EQ(after.size(), ix.size());
  std::vector<uint8_t> out(kRec);
  ASSERT_EQ(GETLASTRECORD("d.db", out.data()), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data())), "alpha");
  EXPECT_EQ(Get32(ReadFile("d.db"), 80), 2);
  EXPECT_EQ(Get32(after, node + kPrev), 0);
}

TEST_P(DamagedEdges, SearchWhoseOpenFailsUnderAHeldOpenKeepsTheBracket) {
  Make({"alpha", "beta"});
  ASSERT_EQ(OPENDATABASE("d.db"), 1);
  // Another program spoils the record size while the files are held.
  std::vector<uint8_t> db = ReadFile("d.db");
  const std::vector<uint8_t> good = db;
  Put32(db, 88, 0);
  WriteFile("d.db", db);
  std::vector<uint8_t> out(kRec);
  EXPECT_EQ(FINDRECORD("d.db", out.data(), Image("beta").data(), 3, 0), 0);
  EXPECT_EQ(ReadFile("d.db"), db);  // nothing written over it
  WriteFile("d.db", good);
  // The held open is still the one CLOSEDATABASE closes, and nothing waits
  // on a lock the failed search kept.
  EXPECT_EQ(FINDRECORD("d.db", out.data(), Image("beta").data(), 3, 0), 1);
  EXPECT_EQ(CLOSEDATABASE("d.db"), 1);
  EXPECT_EQ(CLOSEDATABASE("d.db"), 0);
  EXPECT_EQ(GETFIRSTINDEXENTRY("d.db", 0, out.data()), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data())), "alpha");
}

INSTANTIATE_TEST_SUITE_P(Lists, DamagedEdges, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "InMemory" : "FromFile"; });

}  // namespace
