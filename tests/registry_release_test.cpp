// Giving a registry slot back (merix::internal::ReleaseSlot, for the Python
// package's Database objects): what the slot held open is closed as
// CLOSEDATABASE closes it, the slot can be filled again, and the other
// slots keep their databases.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "filer.h"
#include "format.h"
#include "merix.h"
#include "registry.h"
#include "support/fresh.h"
#include "support/tempdir.h"

namespace {

using merix::test::ReadFile;
using merix::test::TempDir;
namespace internal = merix::internal;

using ReleaseSlot = merix::test::FreshTest;

merix::FILER *SlotNamed(const char *name) {
  for (int i = 0; i < 5; ++i) {
    merix::FILER *f = internal::Slot(i);
    if (f != nullptr && std::strcmp(f->GetDBName(), name) == 0) return f;
  }
  return nullptr;
}

TEST_F(ReleaseSlot, FreesTheSlotForTheNextSetUpAndLeavesTheOthers) {
  const char *names[] = {"A.DB", "B.DB", "C.DB", "D.DB", "E.DB"};
  for (const char *n : names) ASSERT_EQ(SETUPDATABASE(n, 8, nullptr), 1);
  ASSERT_EQ(SETUPDATABASE("F.DB", 8, nullptr), 0);
  ASSERT_EQ(ADDRECORD("D.DB", "12345678"), 1);

  merix::FILER *c = SlotNamed("C.DB");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(internal::ReleaseSlot(c));
  EXPECT_FALSE(internal::ReleaseSlot(c));  // no slot holds it any more
  EXPECT_EQ(internal::Slot(2), nullptr);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("C.DB"), 0);
  EXPECT_EQ(SETINDEX("C.DB", 1), 0);  // not registered now

  ASSERT_EQ(SETUPDATABASE("F.DB", 8, nullptr), 1);  // fills the freed slot
  EXPECT_NE(internal::Slot(2), nullptr);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("D.DB"), 1);
  char buf[8];
  EXPECT_EQ(GETFIRSTRECORD("D.DB", buf), 1);
  EXPECT_EQ(std::memcmp(buf, "12345678", 8), 0);
}

TEST_F(ReleaseSlot, ClosesHeldFilesAsCloseDatabaseDoes) {
  // A definition made while the files are held reaches the index file at
  // the close; a release closes the same way.
  ASSERT_EQ(SETUPDATABASE("H.DB", 8, "H.IDX"), 1);
  ASSERT_EQ(OPENDATABASE("H.DB"), 1);
  ASSERT_EQ(OPENDATABASE("H.DB"), 1);  // nested: both levels are closed
  ASSERT_EQ(CREATEINDEX("H.DB", 0, 0, 3, "KEY", 0, 8), 1);
  merix::FILER *h = SlotNamed("H.DB");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(h->IsOpen());
  EXPECT_TRUE(internal::ReleaseSlot(h));

  const std::vector<uint8_t> idx = ReadFile(dir_ / "H.IDX");
  ASSERT_EQ(idx.size(), merix::format::kIndexHeaderBytes);
  const size_t seg = merix::format::SegmentAt(0, 0);
  EXPECT_EQ(merix::format::GetI16(idx.data() + seg + merix::format::kSegInUseOffset), 1);
  EXPECT_STREQ(reinterpret_cast<const char *>(idx.data() + seg + merix::format::kSegNameOffset),
               "KEY");

  // The files are free: set up again, the stored definition is used.
  ASSERT_EQ(SETUPDATABASE("H.DB", 8, "H.IDX"), 1);
  ASSERT_EQ(ADDRECORD("H.DB", "abc\0\0\0\0\0"), 1);
  char key[8] = {'A', 'B', 'C', 0, 0, 0, 0, 0}, out[8];
  EXPECT_EQ(FINDINDEXENTRY("H.DB", 0, key, out), 1);
}

TEST_F(ReleaseSlot, ClosesTheOuterOpenUnderAFailedNestedOne) {
  MERIX_SKIP_WITHOUT_PROC_FD();
  ASSERT_EQ(SETUPDATABASE("N.DB", 8, "N.IDX"), 1);
  ASSERT_EQ(ADDRECORD("N.DB", "abcdefgh"), 1);
  const int fds = merix::test::CountOpenFds();
  ASSERT_EQ(OPENDATABASE("N.DB"), 1);  // holds both files
  // The name now reaches a file too short to be a database: the nested
  // open fails and holds nothing, above the outer open's two files.
  std::filesystem::rename(dir_ / "N.DB", dir_ / "kept.db");
  merix::test::WriteFile(dir_ / "N.DB", std::vector<uint8_t>(10, 'x'));
  ASSERT_EQ(OPENDATABASE("N.DB"), 0);
  ASSERT_GT(merix::test::CountOpenFds(), fds);
  EXPECT_TRUE(internal::ReleaseSlot(SlotNamed("N.DB")));
  EXPECT_EQ(merix::test::CountOpenFds(), fds);
}

TEST_F(ReleaseSlot, AThousandPairsInTurn) {
  for (int i = 0; i < 1000; ++i) {
    const std::string db = "P" + std::to_string(i % 3) + ".DB";
    ASSERT_EQ(SETUPDATABASE(db.c_str(), 8, "P.IDX"), 1) << i;
    ASSERT_EQ(OPENDATABASE(db.c_str()), 1) << i;
    ASSERT_EQ(ADDRECORD(db.c_str(), "abcdefgh"), 1) << i;
    ASSERT_TRUE(internal::ReleaseSlot(SlotNamed(db.c_str()))) << i;
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(internal::Slot(i), nullptr);
}

}  // namespace
