// The spine of the library through its exported functions: the registry
// and its lookup, the headers of new files byte for byte, what an open does
// with existing files (good, short, or with impossible values), nested
// opens, and two processes working on one database at once. The last test
// checks record positions at the level of FILER.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filer.h"
#include "merix.h"
#include "registry.h"
#include "support/fresh.h"
#include "support/le.h"
#include "support/tempdir.h"

namespace {

using merix::test::CountOpenFds;
using merix::test::CountOpenFiles;
using merix::test::FileSize;
using merix::test::ReadFile;
using merix::test::TempDir;
using merix::test::WriteFile;
using Bytes = std::vector<uint8_t>;

using merix::test::Get32;
using merix::test::Put16;
using merix::test::Put32;

// The header of a new database file: spaces, a NUL at the very end, the
// name with its NUL, counts 0, the record size.
Bytes NewDbHeader(const std::string &name, int32_t size, int32_t recs = 0) {
  // The fields overlap nothing as long as the name has at most 79 characters: a 79-character name
  // puts its NUL at byte 79, and the first count starts at byte 80. A longer name would have its
  // end overwritten by the counts.
  Bytes h(300, 0x20);
  h[299] = 0x00;
  std::memcpy(h.data(), name.data(), name.size());
  h[name.size()] = 0x00;
  Put32(h, 80, recs);
  Put32(h, 84, 0);
  Put32(h, 88, size);
  return h;
}

struct Seg {
  int I, J, Type;
  std::string Name;
  int32_t Offset, Length;
};

// A new index header: every byte 0x00 but the segments given.
Bytes NewIdxHeader(const std::vector<Seg> &segs) {
  // Five index blocks of 358 bytes make 1790. A block is 88 bytes followed by five segments of 54
  // bytes, and 88 + 5 * 54 = 358.
  Bytes h(1790, 0x00);
  for (const Seg &s : segs) {
    // For I = 4, J = 4 this gives 1432 + 88 + 216 = 1736, and the 54 bytes from there end exactly
    // at 1790, the end of the header.
    const size_t at = 358 * s.I + 88 + 54 * s.J;
    std::fill(h.begin() + at, h.begin() + at + 54, 0);
    // The 16-bit 1 marks the segment as defined. The name follows at + 2 and has 42 bytes before
    // the offset at + 44, which leaves room for 41 characters and a NUL.
    Put16(h, at, 1);
    std::memcpy(h.data() + at + 2, s.Name.data(), s.Name.size());
    Put32(h, at + 44, s.Offset);
    Put32(h, at + 48, s.Length);
    Put16(h, at + 52, static_cast<int16_t>(s.Type));
  }
  return h;
}

// A file of zero bytes counts as existing, so the comparison includes 0.
bool Exists(const char *name) { return FileSize(name) >= 0; }

using SpineTest = merix::test::FreshTest;

// ---------------------------------------------------------------------------
// New files

TEST_F(SpineTest, NewDatabaseFileHasTheExactHeader) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, nullptr), 1);
  EXPECT_FALSE(Exists("A.DB")) << "setting up touches no file";
  EXPECT_EQ(OPENDATABASE("A.DB"), 1);
  EXPECT_EQ(CLOSEDATABASE("A.DB"), 1);
  EXPECT_EQ(ReadFile("A.DB"), NewDbHeader("A.DB", 10));
  // The first open moves the number from 0 to 1 although the file holds no record yet, and the
  // close does not take it back.
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 1);
}

TEST_F(SpineTest, NewIndexFileWithoutDefinitionsIsAllZero) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, "A.IDX"), 1);
  EXPECT_EQ(OPENDATABASE("A.DB"), 1);
  EXPECT_EQ(CLOSEDATABASE("A.DB"), 1);
  EXPECT_EQ(ReadFile("A.DB"), NewDbHeader("A.DB", 10));
  EXPECT_EQ(ReadFile("A.IDX"), Bytes(1790, 0x00));
}

TEST_F(SpineTest, DefinitionsBeforeTheCreatingOpenAreInTheNewHeader) {
  // 41 characters is the longest name that still fits with its NUL. IndexNumbersOutsideTheTables
  // checks that 42 are refused.
  const std::string longest(41, 'n');
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, "A.IDX"), 1);
  EXPECT_EQ(CREATEINDEX("A.DB", 0, 0, 3, "SURNAME", 0, 10), 1);
  // Redefined with a shorter name: nothing of the longer one may remain.
  EXPECT_EQ(CREATEINDEX("A.DB", 0, 0, 3, "NAME", 2, 8), 1);
  EXPECT_EQ(CREATEINDEX("A.DB", 0, 2, 7, "Count", 6, 4), 1);
  // The last segment of the last index, with a negative offset: definitions are stored as given,
  // and only the index numbers and the name length are limited here.
  EXPECT_EQ(CREATEINDEX("A.DB", 4, 4, 4, longest.c_str(), -3, 15), 1);
  EXPECT_FALSE(Exists("A.IDX"));
  EXPECT_EQ(OPENDATABASE("A.DB"), 1);
  EXPECT_EQ(CLOSEDATABASE("A.DB"), 1);
  EXPECT_EQ(ReadFile("A.IDX"),
            NewIdxHeader(
                {{0, 0, 3, "NAME", 2, 8}, {0, 2, 7, "Count", 6, 4}, {4, 4, 4, longest, -3, 15}}));
}

TEST_F(SpineTest, DefinitionsBeforeOpeningAnExistingFileAreLost) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, "A.IDX"), 1);
  EXPECT_EQ(OPENDATABASE("A.DB"), 1);
  EXPECT_EQ(CLOSEDATABASE("A.DB"), 1);
  ASSERT_EQ(ReadFile("A.IDX"), Bytes(1790, 0x00));

  // The files are closed, so this definition lives in memory only. ADDRECORD then opens them by
  // itself and reads the stored header over it.
  EXPECT_EQ(CREATEINDEX("A.DB", 0, 0, 3, "NAME", 0, 10), 1);
  // The literal holds exactly the 10 bytes of a record: five letters, a NUL and four letters.
  EXPECT_EQ(ADDRECORD("A.DB", "Hello\0abcd"), 1);
  const Bytes idx = ReadFile("A.IDX");
  // One append adds a node of 274 bytes to the lists of all five indexes, with or without a
  // segment, so the file grows by 5 * 274 = 1370 bytes per record.
  ASSERT_EQ(idx.size(), 1790u + 5 * 274);
  // The stored header won: no segment, and the node's key is empty.
  EXPECT_TRUE(std::all_of(idx.begin() + 88, idx.begin() + 358, [](uint8_t c) { return c == 0; }));
  // Offset 80 of an index block holds the position of the first node in its list. The first node
  // ever written comes right behind the header.
  EXPECT_EQ(Get32(idx, 80), 1790);
  EXPECT_EQ(idx[1790 + 5], 0x00) << "key of the node in list 0";
}

TEST_F(SpineTest, DefinitionsWhileHeldOpenReachTheFileAtClose) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, "A.IDX"), 1);
  EXPECT_EQ(OPENDATABASE("A.DB"), 1);
  EXPECT_EQ(CREATEINDEX("A.DB", 1, 3, 2, "Initial", 0, 1), 1);
  {
    // Someone else appends while the files are held open: the close must
    // not undo their list ends with the copy read at the open.
    merix::FILER other("A.DB", 10, "A.IDX");
    // This object has its own handles and its own copy of the headers, so A.DB's registered object
    // learns of the append only through the files.
    ASSERT_EQ(other.OpenDatabase(), 1);
    ASSERT_EQ(other.AddRecord("0123456789"), 1);
    ASSERT_EQ(other.CloseDatabase(), 1);
  }
  EXPECT_EQ(CLOSEDATABASE("A.DB"), 1);
  Bytes want = NewIdxHeader({{1, 3, 2, "Initial", 0, 1}});
  for (int i = 0; i < 5; ++i) {
    // With a single record, the first node (at + 80) and the last node (at + 84) of a list are the
    // same one. List i has it at 1790 + 274 * i, so list 4 has it at 2886.
    Put32(want, 358 * i + 80, 1790 + 274 * i);
    Put32(want, 358 * i + 84, 1790 + 274 * i);
  }
  const Bytes idx = ReadFile("A.IDX");
  ASSERT_EQ(idx.size(), 1790u + 1370);
  EXPECT_EQ(Bytes(idx.begin(), idx.begin() + 1790), want);
}

TEST_F(SpineTest, ZeroByteFilesAreTreatedAsNew) {
  WriteFile("Z.DB", {});
  WriteFile("Z.IDX", {});
  ASSERT_EQ(SETUPDATABASE("Z.DB", 12, "Z.IDX"), 1);
  // Because the empty index file is taken as new, this definition must survive the open, unlike
  // one made before opening a file that already has a header.
  EXPECT_EQ(CREATEINDEX("Z.DB", 2, 1, 3, "K", 0, 12), 1);
  EXPECT_EQ(OPENDATABASE("Z.DB"), 1);
  EXPECT_EQ(CLOSEDATABASE("Z.DB"), 1);
  EXPECT_EQ(ReadFile("Z.DB"), NewDbHeader("Z.DB", 12));
  EXPECT_EQ(ReadFile("Z.IDX"), NewIdxHeader({{2, 1, 3, "K", 0, 12}}));
  EXPECT_EQ(GETCURRENTRECORDNUMBER("Z.DB"), 1);
  // The first record goes right behind the header, not at offset 0.
  EXPECT_EQ(ADDRECORD("Z.DB", "abcdefghijkl"), 1);
  // A record takes 5 bytes in front of its data, so a 12-byte record fills a slot of 17 bytes.
  EXPECT_EQ(FileSize("Z.DB"), 300 + 17);
  EXPECT_EQ(FileSize("Z.IDX"), 1790 + 1370);
}

// ---------------------------------------------------------------------------
// The registry

TEST_F(SpineTest, AfterResetNoNameIsFound) {
  EXPECT_EQ(OPENDATABASE("A.DB"), 0);
  EXPECT_EQ(OPENDATABASE(""), 0);
  EXPECT_EQ(OPENDATABASE(nullptr), 0);
  EXPECT_EQ(CLOSEDATABASE("A.DB"), 0);
  EXPECT_FALSE(Exists("A.DB"));
}

TEST_F(SpineTest, LookupIsCaseSensitive) {
  ASSERT_EQ(SETUPDATABASE("a.db", 10, nullptr), 1);
  ASSERT_EQ(SETUPDATABASE("A.DB", 20, nullptr), 1);
  // SETINDEX gives 1 for a registered name without needing a file, so a 0 here comes from the
  // lookup alone.
  EXPECT_EQ(SETINDEX("a.DB", 0), 0);
  EXPECT_EQ(OPENDATABASE("A.db"), 0);
  EXPECT_EQ(ADDRECORD("a.db", "0123456789"), 1);
  EXPECT_EQ(ADDRECORD("A.DB", "01234567890123456789"), 1);
#ifndef _WIN32  // Windows file names ignore case: both names reach one file
  EXPECT_EQ(ReadFile("a.db").size(), 300u + 15);
  EXPECT_EQ(ReadFile("A.DB").size(), 300u + 25);
#endif
}

TEST_F(SpineTest, DuplicateNamesReachTheFirstSlot) {
  ASSERT_EQ(SETUPDATABASE("D.DB", 10, nullptr), 1);
  // A name that is already registered is accepted again and takes a slot of its own. The lookup
  // stops at the first match, so this slot cannot be reached by name.
  ASSERT_EQ(SETUPDATABASE("D.DB", 20, "D.IDX"), 1);
  ASSERT_NE(merix::internal::Slot(0), nullptr);
  ASSERT_NE(merix::internal::Slot(1), nullptr);
  // The buffer has 20 bytes, enough for either slot's size, so the length of the file tells which
  // slot was used: 300 + 5 + 10.
  EXPECT_EQ(ADDRECORD("D.DB", "01234567890123456789"), 1);
  EXPECT_EQ(ReadFile("D.DB").size(), 300u + 15) << "the first slot's record size";
  EXPECT_FALSE(Exists("D.IDX")) << "the second slot's index file";
  EXPECT_EQ(merix::internal::Slot(1)->CurrentRecordNumber(), 0);
}

TEST_F(SpineTest, SixthSetUpFailsAndLeavesTheFive) {
  const char *names[] = {"1.DB", "2.DB", "3.DB", "4.DB", "5.DB"};
  for (const char *n : names) ASSERT_EQ(SETUPDATABASE(n, 10, nullptr), 1) << n;
  EXPECT_EQ(SETUPDATABASE("6.DB", 10, nullptr), 0);
  // The name is registered already, which alone would not be refused, as
  // DuplicateNamesReachTheFirstSlot shows. The 0 comes from the full table.
  EXPECT_EQ(SETUPDATABASE("1.DB", 10, nullptr), 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(merix::internal::Slot(i), nullptr);
    EXPECT_STREQ(merix::internal::Slot(i)->GetDBName(), names[i]);
    EXPECT_EQ(OPENDATABASE(names[i]), 1);
    EXPECT_EQ(CLOSEDATABASE(names[i]), 1);
  }
  EXPECT_EQ(OPENDATABASE("6.DB"), 0);
  EXPECT_FALSE(Exists("6.DB"));
}

TEST_F(SpineTest, UnregisteredNameGivesZeroEverywhere) {
  ASSERT_EQ(SETUPDATABASE("K.DB", 10, "K.IDX"), 1);
  char buf[64] = {};
  const char key[64] = "x";
  // Near misses of the registered K.DB (a trailing space, other case) stand beside an unknown, an
  // empty and a null name. The cast gives the list one element type, since a bare nullptr would
  // not let it be deduced.
  for (const char *n : {"U.DB", "K.DB ", "k.db", "", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(n != nullptr ? n : "(null)");
    EXPECT_EQ(OPENDATABASE(n), 0);
    EXPECT_EQ(CLOSEDATABASE(n), 0);
    EXPECT_EQ(ADDRECORD(n, buf), 0);
    EXPECT_EQ(GETNEXTRECORD(n, buf), 0);
    EXPECT_EQ(GETPREVIOUSRECORD(n, buf), 0);
    EXPECT_EQ(GETFIRSTRECORD(n, buf), 0);
    EXPECT_EQ(GETLASTRECORD(n, buf), 0);
    EXPECT_EQ(GETCURRENTRECORD(n, buf), 0);
    EXPECT_EQ(DELETERECORD(n), 0);
    EXPECT_EQ(UPDATERECORD(n, buf), 0);
    EXPECT_EQ(GETCURRENTRECORDNUMBER(n), 0);
    EXPECT_EQ(RECORDDELETED(n), 0);
    EXPECT_EQ(FINDRECORD(n, buf, key, 3, 0), 0);
    EXPECT_EQ(CREATEINDEX(n, 0, 0, 3, "N", 0, 5), 0);
    EXPECT_EQ(SETINDEX(n, 1), 0);
    EXPECT_EQ(GETFIRSTINDEXENTRY(n, 0, buf), 0);
    EXPECT_EQ(GETNEXTINDEXENTRY(n, 0, buf), 0);
    EXPECT_EQ(GETPREVIOUSINDEXENTRY(n, 0, buf), 0);
    EXPECT_EQ(GETCURRENTINDEX(n), 0);
    EXPECT_EQ(FINDINDEXENTRY(n, 0, key, buf), 0);
    EXPECT_EQ(FINDINDEXENTRYPARTIAL(n, 0, key, buf), 0);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "no call touched a file";
  // The registered database was not disturbed: its in-memory state is as set up.
  EXPECT_EQ(GETCURRENTINDEX("K.DB"), 0);
  // Still 0, the value before a first open, so none of the calls above reached K.DB by mistake.
  EXPECT_EQ(GETCURRENTRECORDNUMBER("K.DB"), 0);
}

// A file in other/ whose header says DATA.DB: it is the database that was
// set up, found by both names once read, and never DATA.DB in this
// directory, which the stored name would name.
TEST_F(SpineTest, NameStoredInTheFileIsASecondNameOfTheFileSetUp) {
  std::filesystem::create_directory("other");
  // The header already counts one record, and the slot appended below must match it: 5 leading
  // bytes and 10 bytes of data.
  Bytes file = NewDbHeader("DATA.DB", 10, 1);
  const Bytes slot = {0x20, 0x20, 0x20, 0x20, 0x00, '0', '1', '2',
                      '3',  '4',  '5',  '6',  '7',  '8', '9'};
  file.insert(file.end(), slot.begin(), slot.end());
  WriteFile("other/DATA.DB", file);

  ASSERT_EQ(SETUPDATABASE("other/DATA.DB", 10, nullptr), 1);
  EXPECT_EQ(SETINDEX("other/DATA.DB", 0), 1);
  EXPECT_EQ(SETINDEX("DATA.DB", 0), 0) << "the stored name is not known before a read";

  char buf[10] = {};
  // This read opens the file and brings the stored name into memory. From here on the lookup
  // accepts DATA.DB as well, as the calls below rely on.
  EXPECT_EQ(GETFIRSTRECORD("other/DATA.DB", buf), 1);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(GETCURRENTRECORDNUMBER("other/DATA.DB"), 1);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("DATA.DB"), 1);

  EXPECT_EQ(ADDRECORD("DATA.DB", "abcdefghij"), 1);
  EXPECT_EQ(ADDRECORD("other/DATA.DB", "klmnopqrst"), 1);
  EXPECT_FALSE(std::filesystem::exists("DATA.DB")) << "the stored name was opened";
  const Bytes now = ReadFile("other/DATA.DB");
  ASSERT_EQ(now.size(), 300u + 3 * 15);
  EXPECT_EQ(Bytes(now.begin(), now.begin() + 300), NewDbHeader("DATA.DB", 10, 3))
      << "the stored name is kept byte for byte";
  // Record 2 has its slot at 315 and its data at 320 to 329. Record 3 starts at 330 with data from
  // 335 to the end of the file.
  EXPECT_EQ(std::string(now.begin() + 320, now.begin() + 330), "abcdefghij");
  EXPECT_EQ(std::string(now.begin() + 335, now.end()), "klmnopqrst");
  EXPECT_EQ(OPENDATABASE("other/DATA.DB"), 1);
  // Both names lead to the same object and so to the same open: the close through one name ends
  // what the other name opened.
  EXPECT_EQ(CLOSEDATABASE("DATA.DB"), 1);
  EXPECT_EQ(CLOSEDATABASE("other/DATA.DB"), 0) << "nothing left open";
}

TEST_F(SpineTest, StoredRecordSizeGoverns) {
  WriteFile("R.DB", NewDbHeader("R.DB", 20));
  ASSERT_EQ(SETUPDATABASE("R.DB", 10, nullptr), 1);
  // The caller's buffer must have the 20 bytes the file asks for, not the 10 given at set-up,
  // because the append reads as many bytes as the stored size says.
  char rec[20];
  for (int k = 0; k < 20; ++k) rec[k] = static_cast<char>('a' + k);
  EXPECT_EQ(ADDRECORD("R.DB", rec), 1);
  rec[0] = 'Z';
  EXPECT_EQ(ADDRECORD("R.DB", rec), 1);

  const Bytes f = ReadFile("R.DB");
  ASSERT_EQ(f.size(), 300u + 2 * 25);
  EXPECT_EQ(Get32(f, 80), 2);
  EXPECT_EQ(Get32(f, 88), 20);
  EXPECT_EQ(std::string(f.begin() + 305, f.begin() + 325), std::string("abcdefghijklmnopqrst"));
  EXPECT_EQ(std::string(f.begin() + 330, f.begin() + 350), std::string("Zbcdefghijklmnopqrst"));

  char out[32];
  // The filler shows how much the read writes: bytes 0 to 19 are the record, and a single byte
  // more would change the 0x7E behind it.
  std::memset(out, 0x7E, sizeof out);
  EXPECT_EQ(GETLASTRECORD("R.DB", out), 1);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("R.DB"), 2);
  EXPECT_EQ(std::string(out, 20), std::string("Zbcdefghijklmnopqrst"));
  EXPECT_TRUE(std::all_of(out + 20, out + 32, [](char c) { return c == 0x7E; }));
}

// ---------------------------------------------------------------------------
// Bad arguments and files that cannot be opened safely

TEST_F(SpineTest, SetUpRejectsBadNamesAndSizes) {
  const std::string name79(79, 'n'), name80(80, 'n');
  // Differs from name79 in the last character only, so the database and its index are two files
  // although both names have the full length.
  const std::string index79 = std::string(78, 'n') + "i";
  struct Case {
    const char *What;
    const char *DBName;
    int32_t Size;
    const char *IName;
  };
  const Case bad[] = {
      {"null name", nullptr, 10, nullptr},
      {"80-character name", name80.c_str(), 10, nullptr},
      {"80-character index name", "B.DB", 10, name80.c_str()},
      {"size 0", "B.DB", 0, nullptr},
      {"size 65535", "B.DB", 65535, nullptr},
      {"size -1", "B.DB", -1, nullptr},
      {"size INT32_MIN", "B.DB", INT32_MIN, nullptr},
  };
  for (const Case &c : bad) EXPECT_EQ(SETUPDATABASE(c.DBName, c.Size, c.IName), 0) << c.What;
  // A refused set-up must not use up a slot, or a few bad calls would fill the table of five.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(merix::internal::Slot(i), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  // The limits themselves are accepted.
  EXPECT_EQ(SETUPDATABASE(name79.c_str(), 1, index79.c_str()), 1);
  EXPECT_EQ(SETUPDATABASE("MAX.DB", 65534, ""), 1);
  EXPECT_EQ(OPENDATABASE(name79.c_str()), 1);
  EXPECT_EQ(CLOSEDATABASE(name79.c_str()), 1);
  // The longest name puts its NUL at byte 79, directly in front of the record count at 80, so this
  // also shows that the two do not run into each other.
  EXPECT_EQ(ReadFile(name79), NewDbHeader(name79, 1));
}

TEST_F(SpineTest, ShortDatabaseFileIsNotOpenedAndLeftAlone) {
  const Bytes full = NewDbHeader("S.DB", 10);
  // The lengths lie around the ends of the fields: the name ends at 80, the record size covers 88
  // to 91, and 299 is one byte short of a header. Length 0 is left out because such a file is
  // treated as new.
  for (size_t n : {1, 2, 80, 87, 88, 91, 92, 150, 298, 299}) {
    SCOPED_TRACE(n);
    // Without the reset the sixth round would find the table full, and before that a repeated name
    // would still reach the object of the first round.
    merix::internal::ResetRegistry();
    const Bytes file(full.begin(), full.begin() + n);
    WriteFile("S.DB", file);
    ASSERT_EQ(SETUPDATABASE("S.DB", 10, "S.IDX"), 1);
    char buf[10] = {'r'};
    EXPECT_EQ(OPENDATABASE("S.DB"), 0);
    EXPECT_EQ(CLOSEDATABASE("S.DB"), 0);
    EXPECT_EQ(ADDRECORD("S.DB", buf), 0);
    EXPECT_EQ(GETFIRSTRECORD("S.DB", buf), 0);
    EXPECT_EQ(ReadFile("S.DB"), file);
    // The index file would be created by a successful open. Its absence shows that the database
    // file is checked before the index file is touched.
    EXPECT_FALSE(Exists("S.IDX"));
  }
}

TEST_F(SpineTest, DatabaseFileWithImpossibleRecordSizeIsNotOpened) {
  for (int32_t size : {0, -1, 65535, 70000, INT32_MIN}) {
    SCOPED_TRACE(size);
    merix::internal::ResetRegistry();
    Bytes file = NewDbHeader("V.DB", size, 1);
    // The 15 bytes make room for one record of the size given at set-up, so the file is refused
    // for its stored size and not for a lack of data.
    file.resize(file.size() + 15, 0x41);
    WriteFile("V.DB", file);
    ASSERT_EQ(SETUPDATABASE("V.DB", 10, "V.IDX"), 1);
    char buf[16] = {};
    EXPECT_EQ(OPENDATABASE("V.DB"), 0);
    EXPECT_EQ(CLOSEDATABASE("V.DB"), 0);
    EXPECT_EQ(ADDRECORD("V.DB", buf), 0);
    EXPECT_EQ(GETFIRSTRECORD("V.DB", buf), 0);
    EXPECT_EQ(DELETERECORD("V.DB"), 0);
    EXPECT_EQ(ReadFile("V.DB"), file);
    EXPECT_FALSE(Exists("V.IDX"));
  }
  // The limits are sizes a slot can have.
  for (int32_t size : {1, 65534}) {
    merix::internal::ResetRegistry();
    WriteFile("V.DB", NewDbHeader("V.DB", size));
    ASSERT_EQ(SETUPDATABASE("V.DB", 10, nullptr), 1);
    EXPECT_EQ(OPENDATABASE("V.DB"), 1) << size;
    EXPECT_EQ(CLOSEDATABASE("V.DB"), 1) << size;
  }
}

TEST_F(SpineTest, ShortIndexFileIsNotOpenedAndLeftAlone) {
  for (size_t n : {1, 2, 80, 357, 358, 359, 1000, 1788, 1789}) {
    SCOPED_TRACE(n);
    merix::internal::ResetRegistry();
    // The open below creates S.DB in each round, so it is removed to let the next round start from
    // a new database again.
    std::filesystem::remove("S.DB");
    Bytes idx(n);
    // A pattern that varies from byte to byte makes a partial rewrite or a padding of the file
    // show up in the comparison at the end of the round.
    for (size_t k = 0; k < n; ++k) idx[k] = static_cast<uint8_t>(k * 7 + 1);
    WriteFile("S.IDX", idx);
    ASSERT_EQ(SETUPDATABASE("S.DB", 10, "S.IDX"), 1);
    // If the short file were taken for a new one, this definition would be written into it and the
    // comparison below would fail.
    EXPECT_EQ(CREATEINDEX("S.DB", 0, 0, 3, "N", 0, 10), 1);
    EXPECT_EQ(OPENDATABASE("S.DB"), 1) << "the database file itself opens";
    EXPECT_EQ(ADDRECORD("S.DB", "0123456789"), 0) << "no append without its index nodes";
    // The result is left unchecked. What matters is the state afterwards: the next append has to
    // open the files anew and must fail in the same way.
    CLOSEDATABASE("S.DB");
    EXPECT_EQ(ADDRECORD("S.DB", "0123456789"), 0);
    EXPECT_EQ(ReadFile("S.IDX"), idx);
    // The count is still 0 and no slot was added, so the refused append did not leave a record
    // without its nodes.
    EXPECT_EQ(ReadFile("S.DB"), NewDbHeader("S.DB", 10));
  }
}

TEST_F(SpineTest, IndexNumbersOutsideTheTables) {
  ASSERT_EQ(SETUPDATABASE("N.DB", 10, "N.IDX"), 1);
  const std::string name42(42, 'x');
  EXPECT_EQ(CREATEINDEX("N.DB", 5, 0, 3, "A", 0, 5), 0);
  EXPECT_EQ(CREATEINDEX("N.DB", -1, 0, 3, "A", 0, 5), 0);
  EXPECT_EQ(CREATEINDEX("N.DB", 0, 5, 3, "A", 0, 5), 0);
  EXPECT_EQ(CREATEINDEX("N.DB", 0, -1, 3, "A", 0, 5), 0);
  EXPECT_EQ(CREATEINDEX("N.DB", 0, 0, 3, name42.c_str(), 0, 5), 0);
  // A stored index number outside 0..4 is kept but never used as a
  // position in a table (the sanitizer build watches this).
  for (int sel : {5, -1, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(sel);
    EXPECT_EQ(SETINDEX("N.DB", sel), 1);
    EXPECT_EQ(GETCURRENTINDEX("N.DB"), sel);
    EXPECT_EQ(OPENDATABASE("N.DB"), 1);
    EXPECT_EQ(CLOSEDATABASE("N.DB"), 1);
    // The append must still work and feed all five lists, whatever number is selected. Four rounds
    // add four records, which gives the 4 * 1370 bytes checked below.
    EXPECT_EQ(ADDRECORD("N.DB", "0123456789"), 1);
  }
  const Bytes idx = ReadFile("N.IDX");
  ASSERT_EQ(idx.size(), 1790u + 4 * 1370);
  EXPECT_TRUE(std::all_of(idx.begin() + 88, idx.begin() + 358, [](uint8_t c) { return c == 0; }))
      << "no rejected definition reached the file";
  char buf[10];
  for (int i : {5, -1}) {
    EXPECT_EQ(GETFIRSTINDEXENTRY("N.DB", i, buf), 0);
    EXPECT_EQ(GETNEXTINDEXENTRY("N.DB", i, buf), 0);
    EXPECT_EQ(GETPREVIOUSINDEXENTRY("N.DB", i, buf), 0);
    EXPECT_EQ(FINDINDEXENTRY("N.DB", i, "0123456789", buf), 0);
    EXPECT_EQ(FINDINDEXENTRYPARTIAL("N.DB", i, "0123456789", buf), 0);
  }
}

TEST_F(SpineTest, FailedOpenAndTheCloseAfterIt) {
  MERIX_SKIP_WITHOUT_PROC_FD();
  ASSERT_EQ(SETUPDATABASE("missing/F.DB", 10, "missing/F.IDX"), 1);
  const int fds = CountOpenFds();
  EXPECT_EQ(OPENDATABASE("missing/F.DB"), 0);
  // A failed open leaves nothing to close, so this close and the one after it both give 0 instead
  // of undoing an open that never was.
  EXPECT_EQ(CLOSEDATABASE("missing/F.DB"), 0);
  EXPECT_EQ(CLOSEDATABASE("missing/F.DB"), 0);
  EXPECT_EQ(ADDRECORD("missing/F.DB", "0123456789"), 0);
  EXPECT_EQ(CountOpenFds(), fds);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  // Only the index file's directory is missing: the database file opens,
  // but nothing can be appended without the index.
  ASSERT_EQ(SETUPDATABASE("G.DB", 10, "missing/G.IDX"), 1);
  EXPECT_EQ(OPENDATABASE("G.DB"), 1);
  EXPECT_EQ(ADDRECORD("G.DB", "0123456789"), 0);
  CLOSEDATABASE("G.DB");
  EXPECT_EQ(ReadFile("G.DB"), NewDbHeader("G.DB", 10));
  EXPECT_EQ(CountOpenFds(), fds);
}

TEST_F(SpineTest, NestedOpensCloseInTurnAndLeakNoDescriptor) {
  MERIX_SKIP_WITHOUT_PROC_FD();
  ASSERT_EQ(SETUPDATABASE("O.DB", 10, "O.IDX"), 1);
  ASSERT_EQ(SETUPDATABASE("P.DB", 10, nullptr), 1);
  // The steps below compare the count of open files, and the end compares all descriptors, so that
  // other kinds left behind are noticed too.
  const int fds = CountOpenFiles(), fdsAll = CountOpenFds();
  EXPECT_EQ(OPENDATABASE("O.DB"), 1);
  EXPECT_EQ(CountOpenFiles(), fds + 2);
  EXPECT_EQ(OPENDATABASE("O.DB"), 1);
  // A nested open gets its own pair of handles, for the database and the index, rather than
  // sharing the first pair.
  EXPECT_EQ(CountOpenFiles(), fds + 4);
  EXPECT_EQ(ADDRECORD("O.DB", "0123456789"), 1);
  EXPECT_EQ(OPENDATABASE("P.DB"), 1);
  // P.DB was set up without an index, so it adds one handle only.
  EXPECT_EQ(CountOpenFiles(), fds + 5);
  EXPECT_EQ(CLOSEDATABASE("O.DB"), 1);
  EXPECT_EQ(CountOpenFiles(), fds + 3);
  // The inner close gave back one pair of handles. The outer open must still be usable for an
  // append.
  EXPECT_EQ(ADDRECORD("O.DB", "abcdefghij"), 1);
  EXPECT_EQ(CLOSEDATABASE("O.DB"), 1);
  EXPECT_EQ(CountOpenFiles(), fds + 1);
  EXPECT_EQ(CLOSEDATABASE("O.DB"), 0) << "nothing is open any more";
  EXPECT_EQ(CLOSEDATABASE("P.DB"), 1);
  EXPECT_EQ(CountOpenFds(), fdsAll);  // no handle and no watch left

  const Bytes db = ReadFile("O.DB");
  ASSERT_EQ(db.size(), 300u + 2 * 15);
  EXPECT_EQ(Get32(db, 80), 2);
  EXPECT_EQ(FileSize("O.IDX"), 1790 + 2 * 1370);
}

// ---------------------------------------------------------------------------
// Two processes at once

#ifndef _WIN32  // fork() and pipe()
// Appends 200 records to the shared database once `go` opens (the parent
// closes its end). Exit code 0 when every call returned 1.
int AppendInChild(int go, int who) {
  char c;
  // Nothing is ever written to the pipe. The read blocks until the last write end is closed and
  // then returns 0, so only a negative result is an error.
  if (read(go, &c, 1) < 0) return 90;
  if (SETUPDATABASE("P.DB", 16, "P.IDX") != 1) return 91;
  // Both processes define the same segments, so it does not matter which of them creates the index
  // file and has its definitions stored.
  if (CREATEINDEX("P.DB", 0, 0, 3, "Name", 0, 6) != 1) return 92;
  if (CREATEINDEX("P.DB", 1, 0, 7, "Number", 8, 4) != 1) return 93;
  if (CREATEINDEX("P.DB", 2, 1, 2, "Initial", 12, 1) != 1) return 94;
  for (int k = 0; k < 200; ++k) {
    uint8_t rec[16] = {};
    // Five digits and a NUL fill the 6 bytes of the Name segment. For k = 2 and who = 1 the value
    // is 15838 + 4447 = 20285. The order of the numbers jumps about, so nodes are inserted all
    // over the list and not just at its end.
    std::snprintf(reinterpret_cast<char *>(rec), 7, "%05u", (k * 7919u + who * 4447u) % 100000u);
    // The product is taken first and wraps at 32 bits, then the process number flips the lowest
    // bit. This way the two processes store different numbers for the same k.
    const uint32_t number = static_cast<uint32_t>(k) * 2654435761u ^ static_cast<uint32_t>(who);
    std::memcpy(rec + 8, &number, 4);
    rec[12] = static_cast<uint8_t>('a' + (k + who) % 26);
    // Bytes 13 to 15 hold the process and k. The parent reads them back to find lost or doubled
    // records.
    rec[13] = static_cast<uint8_t>(who);
    rec[14] = static_cast<uint8_t>(k);
    rec[15] = static_cast<uint8_t>(k >> 8);
    if (ADDRECORD("P.DB", rec) != 1) return 1;
  }
  return 0;
}

TEST_F(SpineTest, TwoProcessesAreSerialised) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  // Buffered output would be copied into the children and could be printed twice, so the buffers
  // are emptied before the fork.
  std::fflush(nullptr);
  pid_t kids[2];
  for (int who = 0; who < 2; ++who) {
    kids[who] = fork();
    ASSERT_GE(kids[who], 0);
    if (kids[who] == 0) {
      // The child must drop its own copy of the write end, or its read would wait for itself and
      // never see the end of the pipe.
      close(go[1]);
      // A child that hangs, for instance on a lock, is ended by the signal after 60 seconds. The
      // parent's wait then returns and reports it.
      alarm(60);
      // Leaves at once, so the child neither goes on with the remaining tests nor runs the exit
      // handlers it shares with the parent.
      _exit(AppendInChild(go[0], who));
    }
  }
  close(go[0]);
  close(go[1]);  // both start now
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status)) << "child killed by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  const Bytes db = ReadFile("P.DB");
  // A slot is 5 + 16 = 21 bytes. Two appends that took the same position would leave the file
  // shorter than 400 slots.
  ASSERT_EQ(db.size(), 300u + 400 * 21);
  EXPECT_EQ(Get32(db, 80), 400);
  EXPECT_EQ(Get32(db, 84), 0);
  std::set<std::pair<int, int>> seen;  // every (process, k) stored once
  for (int r = 0; r < 400; ++r) {
    const size_t at = 300 + 21 * r;
    EXPECT_EQ(db[at], 0x20);
    seen.insert({db[at + 5 + 13], db[at + 5 + 14] | (db[at + 5 + 15] << 8)});
  }
  EXPECT_EQ(seen.size(), 400u);

  const Bytes idx = ReadFile("P.IDX");
  ASSERT_EQ(idx.size(), 1790u + 400 * 1370);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    std::set<int32_t> slots;
    std::string lastKey;
    int32_t at = Get32(idx, 358 * i + 80), prev = 0;
    int nodes = 0;
    // A node position of 0 ends the list. The bound on the count stops the walk if damaged links
    // form a circle, and the check for 400 nodes then fails with 401.
    while (at != 0 && nodes <= 400) {
      // The position must lie on the grid of 274-byte nodes and the whole node inside the file
      // before its fields are read. The ASSERT ends the test otherwise, so the reads below stay
      // within the data.
      ASSERT_TRUE(at >= 1790 && (at - 1790) % 274 == 0 && at + 274u <= idx.size()) << at;
      EXPECT_EQ(Get32(idx, at + 270), prev) << "Previous of the node at " << at;
      const char *v = reinterpret_cast<const char *>(idx.data() + at + 5);
      // The key has 256 bytes from + 5 and need not end in a NUL, hence the bounded length. Behind
      // it come the record's offset at + 262, the next node at + 266 and the previous one at +
      // 270.
      const std::string key(v, strnlen(v, 256));
      // Equal keys are allowed: lists 3 and 4 have no segment, so all their keys are empty.
      EXPECT_LE(lastKey, key) << "order at node " << nodes;
      lastKey = key;
      const int32_t dbOff = Get32(idx, at + 262);
      EXPECT_EQ((dbOff - 300) % 21, 0);
      slots.insert(dbOff);
      // Only list 0 has the plain name from the start of the record as its key, so only there can
      // key and record be compared directly. The range is checked before the record is read.
      if (i == 0 && dbOff >= 300 && dbOff + 21u <= db.size()) {
        const char *name = reinterpret_cast<const char *>(db.data() + dbOff + 5);
        EXPECT_EQ(key, std::string(name, strnlen(name, 6))) << "the node's record";
      }
      prev = at;
      at = Get32(idx, at + 266);
      ++nodes;
    }
    EXPECT_EQ(nodes, 400);
    // 400 nodes with 400 different offsets mean that no record is missing from the list or entered
    // twice.
    EXPECT_EQ(slots.size(), 400u);
    EXPECT_EQ(Get32(idx, 358 * i + 84), prev) << "IDXLast";
  }
}
#endif

TEST_F(SpineTest, WepReturnsOne) {
  EXPECT_EQ(WEP(0), 1);
  EXPECT_EQ(WEP(1), 1);
}

// ---------------------------------------------------------------------------
// Record positions

TEST(FilerPositions, RecordNumbersAndOffsets) {
  // Declared before the FILER objects, so it is destroyed after them.
  TempDir dir;
  merix::FILER f("C.DB", 10, nullptr);
  EXPECT_EQ(f.Index, 0);
  ASSERT_EQ(f.OpenDatabase(), 1);
  EXPECT_EQ(f.CurrentRec, 1);
  EXPECT_EQ(f.CurrentOffset, 300);
  // The object already stands at record 1 and offset 300, but moving to a record requires that the
  // file really holds it.
  EXPECT_EQ(f.CalculatePosition(1), 0) << "a file of the header alone";

  ASSERT_EQ(f.AddRecord("0123456789"), 1);
  ASSERT_EQ(f.AddRecord("abcdefghij"), 1);
  EXPECT_EQ(f.CalculatePosition(1), 1);
  EXPECT_EQ(f.CurrentOffset, 300);
  EXPECT_EQ(f.CurrentRec, 1);
  EXPECT_EQ(f.CalculatePosition(2), 1);
  // Record 2 starts at 300 + (2 - 1) * 15, with slots of 5 + 10 bytes.
  EXPECT_EQ(f.CurrentOffset, 315);
  EXPECT_EQ(f.CurrentRec, 2);
  for (int32_t bad : {3, 0, -1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(f.CalculatePosition(bad), 0) << bad;
    // A refused number leaves offset and record as they were, so a failed move does not lose the
    // current position.
    EXPECT_EQ(f.CurrentOffset, 315);
    EXPECT_EQ(f.CurrentRec, 2);
  }
  for (auto [offset, rec] :
       std::initializer_list<std::pair<int32_t, int32_t>>{{300, 1}, {314, 1}, {315, 2}, {329, 2}}) {
    // The way back from offset to number rounds down within a slot: 314 is 14 bytes into the first
    // slot and gives 1, while 315 starts the second and gives 2.
    f.CurrentOffset = offset;
    f.CalculateRecord();
    EXPECT_EQ(f.CurrentRec, rec) << offset;
  }

  // Close and reopen: the position is the object's, not the file's.
  ASSERT_EQ(f.CalculatePosition(2), 1);
  char buf[10];
  ASSERT_EQ(f.ReadCurrentRecord(buf), 1);
  ASSERT_EQ(f.DeleteCurrentRecord(), 1);
  // The record is read again after the deletion, and Deletion is 1 for it. The value must then
  // survive the close and the reopen together with the position.
  ASSERT_EQ(f.ReadCurrentRecord(buf), 1);
  EXPECT_EQ(f.Deletion, 1);
  ASSERT_EQ(f.CloseDatabase(), 1);
  ASSERT_EQ(f.OpenDatabase(), 1);
  EXPECT_EQ(f.CurrentRec, 2);
  EXPECT_EQ(f.CurrentOffset, 315);
  EXPECT_EQ(f.Deletion, 1);
  ASSERT_EQ(f.CloseDatabase(), 1);

  // With 16-byte slots, record 2^28 + 1 wraps to offset 300 in 32-bit
  // arithmetic; it must not be taken for record 1.
  merix::FILER w("W.DB", 11, "");
  // This object is never opened; only what the constructor made of the name is looked at. A null
  // name gave 0 above.
  EXPECT_EQ(w.Index, 1) << "an empty index name is a name";
  merix::FILER g("G.DB", 11, nullptr);
  ASSERT_EQ(g.OpenDatabase(), 1);
  ASSERT_EQ(g.AddRecord("0123456789A"), 1);
  // The slot is 5 + 11 = 16 bytes, so the distance is 2^28 * 16 = 2^32, which is 0 in 32 bits and
  // would lead to offset 300, where a record does exist.
  EXPECT_EQ(g.CalculatePosition((1 << 28) + 1), 0);
  EXPECT_EQ(g.CurrentRec, 1);
  ASSERT_EQ(g.CloseDatabase(), 1);
}

}  // namespace
