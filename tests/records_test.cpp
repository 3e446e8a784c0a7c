// Record operations and the sequential search, through the exported
// functions: the bytes an append writes, stepping in file order, deletion
// and update counts, where the current record stands after every call, the
// field comparisons of FINDRECORD, and all-or-nothing appends and updates
// under injected I/O faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "format.h"
#include "merix.h"
#include "platform/platform.h"
#include "registry.h"
#include "support/fresh.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace pf = merix::platform;
namespace ft = merix::format;
using merix::test::DescriptorsIn;
using merix::test::FileSize;
using merix::test::ReadFile;
using merix::test::TempDir;
using merix::test::WriteFile;
using Bytes = std::vector<uint8_t>;

constexpr size_t kHdr = ft::kDBHeaderBytes;
constexpr size_t kIdxHdr = ft::kIndexHeaderBytes;
constexpr size_t kNode = ft::kNodeBytes;

// A record image of n bytes: seed, seed+1, ... (never 0x2A-sensitive: the
// image is opaque to the library).
Bytes Image(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(seed + k);
  return b;
}

int32_t I32At(const Bytes &b, size_t off) { return ft::GetI32(b.data() + off); }

struct Counts {
  int32_t Recs, Deleted, Size;
};
Counts DbCounts(const char *db) {
  Bytes b = ReadFile(db);
  if (b.size() < kHdr) return {-1, -1, -1};
  return {I32At(b, ft::kDBNumberOfRecsOffset), I32At(b, ft::kDBNumberOfDeletedRecsOffset),
          I32At(b, ft::kDBSizeOfRecordOffset)};
}

// Mark and image of slot `rec` (from 1) of a file with `size`-byte records.
Bytes SlotMark(const Bytes &file, int rec, size_t size) {
  size_t at = kHdr + (rec - 1) * (size + ft::kMarkBytes);
  return Bytes(file.begin() + at, file.begin() + at + ft::kMarkBytes);
}
Bytes SlotImage(const Bytes &file, int rec, size_t size) {
  size_t at = kHdr + (rec - 1) * (size + ft::kMarkBytes) + ft::kMarkBytes;
  return Bytes(file.begin() + at, file.begin() + at + size);
}

const Bytes kLive(ft::kLiveMark, ft::kLiveMark + ft::kMarkBytes);
const Bytes kDeleted(ft::kDeletedMark, ft::kDeletedMark + ft::kMarkBytes);

class RecordsTest : public merix::test::FreshTest {
 protected:
  // A fresh registry with the same set-up again: the FILER meets the files
  // as they are, with no record positioned.
  static void Reopen(const char *db, int32_t size, const char *idx = nullptr) {
    merix::internal::ResetRegistry();
    ASSERT_EQ(SETUPDATABASE(db, size, idx), 1);
  }
};

// ---------------------------------------------------------------------------
// Appending and reading in file order

TEST_F(RecordsTest, FirstAppendWritesHeaderMarkAndImage) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, nullptr), 1);
  const Bytes img = Image(10, 'a');
  ASSERT_EQ(ADDRECORD("A.DB", img.data()), 1);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 1);

  const Bytes f = ReadFile("A.DB");
  ASSERT_EQ(f.size(), 315u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.data())), "A.DB");
  for (size_t k = 5; k < 80; ++k) EXPECT_EQ(f[k], 0x20) << "name padding at " << k;
  EXPECT_EQ(I32At(f, 80), 1);
  EXPECT_EQ(I32At(f, 84), 0);
  EXPECT_EQ(I32At(f, 88), 10);
  for (size_t k = 92; k < 299; ++k) EXPECT_EQ(f[k], 0x20) << "filler at " << k;
  EXPECT_EQ(f[299], 0x00);
  EXPECT_EQ(Bytes(f.begin() + 300, f.begin() + 305), (Bytes{0x20, 0x20, 0x20, 0x20, 0x00}));
  EXPECT_EQ(Bytes(f.begin() + 305, f.end()), img);
}

TEST_F(RecordsTest, SteppingWrapsBothWaysAlsoFromNoRecord) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, nullptr), 1);
  for (uint8_t k = 1; k <= 3; ++k) ASSERT_EQ(ADDRECORD("A.DB", Image(10, k * 16).data()), 1);
  Bytes buf(10);
  auto reads = [&](int rec) { return buf == Image(10, static_cast<uint8_t>(rec * 16)); };

  ASSERT_EQ(GETFIRSTRECORD("A.DB", buf.data()), 1);
  EXPECT_TRUE(reads(1));
  ASSERT_EQ(GETPREVIOUSRECORD("A.DB", buf.data()), 1);  // before the first: the last
  EXPECT_TRUE(reads(3));
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 3);
  for (int want : {1, 2, 3, 1}) {  // after the last: the first
    ASSERT_EQ(GETNEXTRECORD("A.DB", buf.data()), 1);
    EXPECT_TRUE(reads(want));
    EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), want);
  }
  ASSERT_EQ(GETLASTRECORD("A.DB", buf.data()), 1);
  EXPECT_TRUE(reads(3));

  // Set up on the existing file, nothing positioned: next reads record 1,
  // previous the last.
  Reopen("A.DB", 10);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 0);
  ASSERT_EQ(GETNEXTRECORD("A.DB", buf.data()), 1);
  EXPECT_TRUE(reads(1));
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 1);
  Reopen("A.DB", 10);
  ASSERT_EQ(GETPREVIOUSRECORD("A.DB", buf.data()), 1);
  EXPECT_TRUE(reads(3));
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 3);
}

TEST_F(RecordsTest, EmptyDatabaseReadsNothing) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, nullptr), 1);
  Bytes buf(10, 0xEE);
  const Bytes untouched = buf;
  EXPECT_EQ(GETFIRSTRECORD("A.DB", buf.data()), 0);  // creates the file
  EXPECT_EQ(FileSize("A.DB"), 300);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 1);  // creating the file sets 1
  EXPECT_EQ(GETNEXTRECORD("A.DB", buf.data()), 0);
  EXPECT_EQ(GETPREVIOUSRECORD("A.DB", buf.data()), 0);
  EXPECT_EQ(GETLASTRECORD("A.DB", buf.data()), 0);
  EXPECT_EQ(GETCURRENTRECORD("A.DB", buf.data()), 0);
  EXPECT_EQ(DELETERECORD("A.DB"), 0);
  EXPECT_EQ(UPDATERECORD("A.DB", Image(10, 1).data()), 0);
  const Bytes value = {0, 0};
  EXPECT_EQ(FINDRECORD("A.DB", buf.data(), value.data(), 1, 0), 0);
  EXPECT_EQ(buf, untouched);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 1);
  EXPECT_EQ(FileSize("A.DB"), 300);
  EXPECT_EQ(DbCounts("A.DB").Recs, 0);
  EXPECT_EQ(DbCounts("A.DB").Deleted, 0);
}

// The file length bounds every positioning, not the count: a count above
// the slots the file holds positions nothing past the end, and a count of
// 0 reads nothing at all.
TEST_F(RecordsTest, PositioningIsBoundedByTheFileLength) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, nullptr), 1);
  for (uint8_t k = 1; k <= 3; ++k) ASSERT_EQ(ADDRECORD("A.DB", Image(10, k * 16).data()), 1);
  Bytes f = ReadFile("A.DB");
  ft::PutI32(f.data() + ft::kDBNumberOfRecsOffset, 5);
  WriteFile("A.DB", f);

  Bytes buf(10, 0xEE);
  ASSERT_EQ(GETFIRSTRECORD("A.DB", buf.data()), 1);
  buf.assign(10, 0xEE);
  EXPECT_EQ(GETLASTRECORD("A.DB", buf.data()), 0);      // record 5: beyond the end
  EXPECT_EQ(GETPREVIOUSRECORD("A.DB", buf.data()), 0);  // from 1: record 5 again
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 1);
  EXPECT_EQ(buf, Bytes(10, 0xEE));
  ASSERT_EQ(GETNEXTRECORD("A.DB", buf.data()), 1);
  ASSERT_EQ(GETNEXTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 3);
  EXPECT_EQ(GETNEXTRECORD("A.DB", buf.data()), 0);  // record 4 (below the count): no slot
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 3);
  EXPECT_EQ(buf, Image(10, 48));
  EXPECT_EQ(ReadFile("A.DB"), f);

  // The file now shorter than the current record's slot (as after a purge).
  f.resize(kHdr + 2 * 15);
  ft::PutI32(f.data() + ft::kDBNumberOfRecsOffset, 2);
  WriteFile("A.DB", f);
  EXPECT_EQ(GETCURRENTRECORD("A.DB", buf.data()), 0);
  EXPECT_EQ(DELETERECORD("A.DB"), 0);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 3);
  EXPECT_EQ(ReadFile("A.DB"), f);

  // A count of 0 over slots that are there: nothing is read.
  ft::PutI32(f.data() + ft::kDBNumberOfRecsOffset, 0);
  WriteFile("A.DB", f);
  EXPECT_EQ(GETFIRSTRECORD("A.DB", buf.data()), 0);
  EXPECT_EQ(GETNEXTRECORD("A.DB", buf.data()), 0);
}

TEST_F(RecordsTest, StoredRecordSizeGovernsEveryTransfer) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 20, nullptr), 1);
  const Bytes r1 = Image(20, 0x40), r2 = Image(20, 0x60);
  ASSERT_EQ(ADDRECORD("A.DB", r1.data()), 1);
  ASSERT_EQ(ADDRECORD("A.DB", r2.data()), 1);

  Reopen("A.DB", 10);  // the file says 20
  Bytes buf(32, 0xEE);
  ASSERT_EQ(GETFIRSTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 20), r1);
  EXPECT_EQ(Bytes(buf.begin() + 20, buf.end()), Bytes(12, 0xEE));
  ASSERT_EQ(GETNEXTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 20), r2);

  const Bytes r3 = Image(20, 0x80);
  ASSERT_EQ(ADDRECORD("A.DB", r3.data()), 1);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 3);
  const Bytes f = ReadFile("A.DB");
  ASSERT_EQ(f.size(), kHdr + 3 * 25);
  EXPECT_EQ(SlotImage(f, 3, 20), r3);
  EXPECT_EQ(I32At(f, ft::kDBSizeOfRecordOffset), 20);

  // The search reads whole 20-byte images: a field at 16 lies inside.
  Bytes found(20);
  const Bytes value(r2.begin() + 16, r2.begin() + 20);
  ASSERT_EQ(FINDRECORD("A.DB", found.data(), value.data(), 6, 16), 1);
  EXPECT_EQ(found, r2);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 2);
}

// ---------------------------------------------------------------------------
// Deletion and update

TEST_F(RecordsTest, RepeatedDeletionCountsEveryTime) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, nullptr), 1);
  for (uint8_t k = 1; k <= 3; ++k) ASSERT_EQ(ADDRECORD("A.DB", Image(10, k * 16).data()), 1);
  Bytes buf(10);
  ASSERT_EQ(GETFIRSTRECORD("A.DB", buf.data()), 1);
  ASSERT_EQ(GETNEXTRECORD("A.DB", buf.data()), 1);
  ASSERT_EQ(DELETERECORD("A.DB"), 1);
  ASSERT_EQ(DELETERECORD("A.DB"), 1);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 2);

  const Counts c = DbCounts("A.DB");
  EXPECT_EQ(c.Recs, 3);
  EXPECT_EQ(c.Deleted, 2);
  const Bytes f = ReadFile("A.DB");
  ASSERT_EQ(f.size(), kHdr + 3 * 15);
  EXPECT_EQ(SlotMark(f, 1, 10), kLive);
  EXPECT_EQ(SlotMark(f, 2, 10), kDeleted);
  EXPECT_EQ(SlotMark(f, 3, 10), kLive);
  EXPECT_EQ(SlotImage(f, 2, 10), Image(10, 32));  // the image stays

  ASSERT_EQ(GETCURRENTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(buf, Image(10, 32));
  EXPECT_EQ(RECORDDELETED("A.DB"), 1);
  // A deleted record is read like any other while stepping.
  ASSERT_EQ(GETFIRSTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(RECORDDELETED("A.DB"), 0);
  ASSERT_EQ(GETNEXTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(buf, Image(10, 32));
  EXPECT_EQ(RECORDDELETED("A.DB"), 1);
}

TEST_F(RecordsTest, UpdateDeletesTheOldSlotAndAppendsTheNewImage) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, nullptr), 1);
  for (uint8_t k = 1; k <= 3; ++k) ASSERT_EQ(ADDRECORD("A.DB", Image(10, k * 16).data()), 1);
  Bytes buf(10);
  ASSERT_EQ(GETFIRSTRECORD("A.DB", buf.data()), 1);
  ASSERT_EQ(GETNEXTRECORD("A.DB", buf.data()), 1);
  const Bytes fresh = Image(10, 0x90);
  ASSERT_EQ(UPDATERECORD("A.DB", fresh.data()), 1);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 4);
  const Counts c = DbCounts("A.DB");
  EXPECT_EQ(c.Recs, 4);
  EXPECT_EQ(c.Deleted, 1);
  const Bytes f = ReadFile("A.DB");
  ASSERT_EQ(f.size(), kHdr + 4 * 15);
  EXPECT_EQ(SlotMark(f, 2, 10), kDeleted);
  EXPECT_EQ(SlotImage(f, 2, 10), Image(10, 32));
  EXPECT_EQ(SlotMark(f, 4, 10), kLive);
  EXPECT_EQ(SlotImage(f, 4, 10), fresh);

  ASSERT_EQ(GETCURRENTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(buf, fresh);
  ASSERT_EQ(GETFIRSTRECORD("A.DB", buf.data()), 1);
  ASSERT_EQ(GETNEXTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(RECORDDELETED("A.DB"), 1);
}

TEST_F(RecordsTest, NothingPositionedAfterSetUpOnAnExistingFile) {
  ASSERT_EQ(SETUPDATABASE("X.DB", 10, "X.IDX"), 1);
  ASSERT_EQ(CREATEINDEX("X.DB", 0, 0, 3, "Key", 0, 9), 1);
  for (uint8_t k = 1; k <= 3; ++k) ASSERT_EQ(ADDRECORD("X.DB", Image(10, 'A' + k).data()), 1);
  const Bytes db = ReadFile("X.DB"), idx = ReadFile("X.IDX");

  Reopen("X.DB", 10, "X.IDX");
  Bytes buf(10, 0xEE);
  EXPECT_EQ(DELETERECORD("X.DB"), 0);
  EXPECT_EQ(UPDATERECORD("X.DB", Image(10, 'z').data()), 0);
  EXPECT_EQ(GETCURRENTRECORD("X.DB", buf.data()), 0);
  EXPECT_EQ(buf, Bytes(10, 0xEE));
  EXPECT_EQ(GETCURRENTRECORDNUMBER("X.DB"), 0);
  EXPECT_EQ(ReadFile("X.DB"), db);
  EXPECT_EQ(ReadFile("X.IDX"), idx);
}

// Without an index file the deletion does not read the slot back, so the
// flag is the last read's; with one, the slot is read back deleted.
TEST_F(RecordsTest, DeletionFlagAfterDelete) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, nullptr), 1);
  ASSERT_EQ(SETUPDATABASE("X.DB", 10, "X.IDX"), 1);
  for (const char *db : {"A.DB", "X.DB"})
    for (uint8_t k = 1; k <= 2; ++k) ASSERT_EQ(ADDRECORD(db, Image(10, k * 16).data()), 1);
  Bytes buf(10);

  ASSERT_EQ(GETFIRSTRECORD("A.DB", buf.data()), 1);
  ASSERT_EQ(DELETERECORD("A.DB"), 1);
  EXPECT_EQ(RECORDDELETED("A.DB"), 0);
  ASSERT_EQ(GETCURRENTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(RECORDDELETED("A.DB"), 1);
  ASSERT_EQ(ADDRECORD("A.DB", Image(10, 0x70).data()), 1);  // an append keeps the flag
  EXPECT_EQ(RECORDDELETED("A.DB"), 1);

  ASSERT_EQ(GETFIRSTRECORD("X.DB", buf.data()), 1);
  EXPECT_EQ(RECORDDELETED("X.DB"), 0);
  ASSERT_EQ(DELETERECORD("X.DB"), 1);
  EXPECT_EQ(RECORDDELETED("X.DB"), 1);
}

TEST_F(RecordsTest, NullBuffersGiveZeroAndTouchNothing) {
  ASSERT_EQ(SETUPDATABASE("X.DB", 10, "X.IDX"), 1);
  for (uint8_t k = 1; k <= 2; ++k) ASSERT_EQ(ADDRECORD("X.DB", Image(10, k * 16).data()), 1);
  Bytes buf(10);
  ASSERT_EQ(GETFIRSTRECORD("X.DB", buf.data()), 1);
  const Bytes db = ReadFile("X.DB"), idx = ReadFile("X.IDX");
  const Bytes value = {0x10, 0x11};

  EXPECT_EQ(ADDRECORD("X.DB", nullptr), 0);
  EXPECT_EQ(UPDATERECORD("X.DB", nullptr), 0);
  EXPECT_EQ(GETNEXTRECORD("X.DB", nullptr), 0);
  EXPECT_EQ(GETPREVIOUSRECORD("X.DB", nullptr), 0);
  EXPECT_EQ(GETFIRSTRECORD("X.DB", nullptr), 0);
  EXPECT_EQ(GETLASTRECORD("X.DB", nullptr), 0);
  EXPECT_EQ(GETCURRENTRECORD("X.DB", nullptr), 0);
  EXPECT_EQ(FINDRECORD("X.DB", nullptr, value.data(), 1, 0), 0);
  EXPECT_EQ(FINDRECORD("X.DB", buf.data(), nullptr, 1, 0), 0);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("X.DB"), 1);
  EXPECT_EQ(RECORDDELETED("X.DB"), 0);
  EXPECT_EQ(ReadFile("X.DB"), db);
  EXPECT_EQ(ReadFile("X.IDX"), idx);
}

// ---------------------------------------------------------------------------
// Sequential search: one table of field type codes and field placements

// Record layout of the table: i16 at 0, char at 2, string char[16] at 3,
// pad at 19, f32 at 20, u32 at 24, i32 at 28; 32 bytes.
constexpr size_t kRecBytes = 32;

struct Row {
  int16_t I16;
  char Ch;
  const char *Str;
  uint32_t FloatBits;
  uint32_t U32;
  int32_t I32;
};

Bytes Encode(const Row &r) {
  Bytes b(kRecBytes, 0);
  ft::PutI16(b.data(), r.I16);
  b[2] = static_cast<uint8_t>(r.Ch);
  std::strncpy(reinterpret_cast<char *>(b.data() + 3), r.Str, 15);
  ft::PutU32(b.data() + 20, r.FloatBits);
  ft::PutU32(b.data() + 24, r.U32);
  ft::PutI32(b.data() + 28, r.I32);
  return b;
}

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Record 4 is deleted; record 5 ends in four bytes without a NUL.
const Row kRows[] = {
    {5, 'A', "SMITH", Bits(0.0f), 0xFFFFFFFFu, -1}, {7, 'a', "Jones", Bits(-0.0f), 7, 7},
    {7, 'b', "smith", 0x7FC00001u, 100, -100},      {9, 'z', "Gone", Bits(2.5f), 42, 42},
    {-2, 'q', "Lee", 0x7FC00002u, 9, 0x44434241},
};

Bytes Le16(int16_t v) {
  Bytes b(2);
  ft::PutI16(b.data(), v);
  return b;
}
Bytes Le32(uint32_t v) {
  Bytes b(4);
  ft::PutU32(b.data(), v);
  return b;
}
Bytes Str(const char *s) { return Bytes(s, s + std::strlen(s) + 1); }

struct FindCase {
  const char *Name;
  int Type;
  int32_t Offset;
  Bytes Value;  // exactly as long as the comparison may read
  int Found;    // record number, 0 for none
};

void PrintTo(const FindCase &c, std::ostream *os) { *os << c.Name; }

class FindRecordTable : public RecordsTest, public ::testing::WithParamInterface<FindCase> {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    ASSERT_EQ(SETUPDATABASE("F.DB", kRecBytes, nullptr), 1);
    for (const Row &r : kRows) ASSERT_EQ(ADDRECORD("F.DB", Encode(r).data()), 1);
    Bytes buf(kRecBytes);
    ASSERT_EQ(GETFIRSTRECORD("F.DB", buf.data()), 1);
    for (int k = 1; k < 4; ++k) ASSERT_EQ(GETNEXTRECORD("F.DB", buf.data()), 1);
    ASSERT_EQ(DELETERECORD("F.DB"), 1);
    // Record 2 is current when the search starts.
    ASSERT_EQ(GETFIRSTRECORD("F.DB", buf.data()), 1);
    ASSERT_EQ(GETNEXTRECORD("F.DB", buf.data()), 1);
  }
};

TEST_P(FindRecordTable, FindsTheFirstLiveMatchOrRestoresThePosition) {
  const FindCase &c = GetParam();
  const Bytes db = ReadFile("F.DB");
  Bytes out(kRecBytes, 0xEE);  // exactly one image: the search may not write past it
  Bytes value = c.Value;       // exactly as long as the value: nor read past it
  const int r = FINDRECORD("F.DB", out.data(), value.data(), c.Type, c.Offset);
  if (c.Found != 0) {
    EXPECT_EQ(r, 1);
    EXPECT_EQ(GETCURRENTRECORDNUMBER("F.DB"), c.Found);
    EXPECT_EQ(out, Encode(kRows[c.Found - 1]));
    EXPECT_EQ(RECORDDELETED("F.DB"), 0);
  } else {
    EXPECT_EQ(r, 0);
    EXPECT_EQ(GETCURRENTRECORDNUMBER("F.DB"), 2);
    EXPECT_EQ(out, Encode(kRows[1]));  // the current record, read again
    EXPECT_EQ(RECORDDELETED("F.DB"), 0);
  }
  EXPECT_EQ(ReadFile("F.DB"), db);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FindRecordTable,
    ::testing::Values(
        // 16-bit integers (codes 1 and 9 alike): bit patterns, first in file order.
        FindCase{"i16_7_first_of_two", 1, 0, Le16(7), 2},
        FindCase{"i16_negative", 1, 0, Le16(-2), 5}, FindCase{"code9_as_code1", 9, 0, Le16(7), 2},
        FindCase{"i16_only_in_deleted_record", 1, 0, Le16(9), 0},
        FindCase{"i16_absent", 1, 0, Le16(8), 0},
        // A single character: case matters.
        FindCase{"char_lower_a", 2, 2, Bytes{'a'}, 2},
        FindCase{"char_upper_A", 2, 2, Bytes{'A'}, 1},
        FindCase{"char_only_in_deleted_record", 2, 2, Bytes{'z'}, 0},
        // Strings: equality ignoring ASCII case, never a prefix.
        FindCase{"str_smith_finds_SMITH", 3, 3, Str("smith"), 1},
        FindCase{"str_JONES", 3, 3, Str("JONES"), 2},
        FindCase{"str_prefix_SMIT", 3, 3, Str("SMIT"), 0},
        FindCase{"str_longer_SMITHS", 3, 3, Str("SMITHS"), 0},
        FindCase{"str_only_in_deleted_record", 3, 3, Str("gone"), 0},
        FindCase{"str_empty_matches_no_filled_field", 3, 3, Str(""), 0},
        FindCase{"str_empty_matches_empty_pad", 3, 19, Str(""), 1},
        // Floats: bit patterns, so 0.0 and -0.0 differ and NaN matches NaN
        // of the same bits only.
        FindCase{"f32_plus_zero", 4, 20, Le32(Bits(0.0f)), 1},
        FindCase{"f32_minus_zero", 4, 20, Le32(Bits(-0.0f)), 2},
        FindCase{"f32_nan_same_bits", 4, 20, Le32(0x7FC00001u), 3},
        FindCase{"f32_nan_other_bits", 4, 20, Le32(0x7FC00003u), 0},
        FindCase{"f32_only_in_deleted_record", 4, 20, Le32(Bits(2.5f)), 0},
        // 32-bit integers (codes 6 and 7): bit patterns.
        FindCase{"u32_all_ones", 6, 24, Le32(0xFFFFFFFFu), 1},
        FindCase{"i32_minus_one", 7, 28, Le32(0xFFFFFFFFu), 1},
        FindCase{"i32_minus_100", 7, 28, Le32(static_cast<uint32_t>(-100)), 3},
        FindCase{"u32_only_in_deleted_record", 6, 24, Le32(42), 0},
        // Codes that never match, even where the bytes are equal.
        FindCase{"code5_ignored", 5, 0, Le16(5), 0},
        FindCase{"code8_ignored_by_search", 8, 2, Bytes{'A'}, 0},
        FindCase{"code0_unknown", 0, 0, Le16(5), 0}, FindCase{"code10_unknown", 10, 0, Le16(5), 0},
        FindCase{"code_minus1_unknown", -1, 0, Le16(5), 0},
        // Fields that do not lie inside the image never match.
        FindCase{"i16_at_last_byte", 1, 31, Le16(0x44), 0},
        FindCase{"i16_negative_offset", 1, -1, Le16(5), 0},
        FindCase{"char_at_size", 2, 32, Bytes{0}, 0},
        FindCase{"char_at_int_min", 2, INT32_MIN, Bytes{0}, 0},
        FindCase{"f32_past_end", 4, 29, Le32(0), 0},
        FindCase{"u32_at_int_max", 6, INT32_MAX, Le32(0), 0},
        FindCase{"i32_at_size_minus_3", 7, 30, Le32(0x4443), 0},
        FindCase{"str_negative_offset", 3, -1, Str(""), 0},
        FindCase{"str_at_size", 3, 32, Str(""), 0},
        // "ABCD" fills the image to its end with no NUL: not a string.
        FindCase{"str_without_nul", 3, 28, Str("abcd"), 0}),
    [](const ::testing::TestParamInfo<FindCase> &info) { return std::string(info.param.Name); });

TEST_F(RecordsTest, SearchWithoutMatchLeavesThePosition) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, nullptr), 1);
  for (uint8_t k = 1; k <= 4; ++k) ASSERT_EQ(ADDRECORD("A.DB", Image(10, k * 16).data()), 1);
  ASSERT_EQ(DELETERECORD("A.DB"), 1);  // record 4
  Bytes buf(10);
  const Bytes none = {0xFF, 0xFF};

  // Record 2 current: it is read again.
  ASSERT_EQ(GETFIRSTRECORD("A.DB", buf.data()), 1);
  ASSERT_EQ(GETNEXTRECORD("A.DB", buf.data()), 1);
  buf.assign(10, 0xEE);
  EXPECT_EQ(FINDRECORD("A.DB", buf.data(), none.data(), 1, 0), 0);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 2);
  EXPECT_EQ(buf, Image(10, 32));
  EXPECT_EQ(RECORDDELETED("A.DB"), 0);

  // Nothing positioned (set up on the existing file): the buffer keeps the
  // last record the scan read, and its flag.
  Reopen("A.DB", 10);
  buf.assign(10, 0xEE);
  EXPECT_EQ(FINDRECORD("A.DB", buf.data(), none.data(), 1, 0), 0);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 0);
  EXPECT_EQ(buf, Image(10, 64));
  EXPECT_EQ(RECORDDELETED("A.DB"), 1);
  EXPECT_EQ(GETCURRENTRECORD("A.DB", buf.data()), 0);
  ASSERT_EQ(GETNEXTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(buf, Image(10, 16));

  // A search always starts at record 1.
  const Bytes second = {32, 33};
  ASSERT_EQ(FINDRECORD("A.DB", buf.data(), second.data(), 1, 0), 1);
  ASSERT_EQ(FINDRECORD("A.DB", buf.data(), second.data(), 1, 0), 1);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 2);
}

TEST_F(RecordsTest, SearchLeavesNoFileOpen) {
  MERIX_SKIP_WITHOUT_PROC_FD();
  ASSERT_EQ(SETUPDATABASE("X.DB", 10, "X.IDX"), 1);
  for (uint8_t k = 1; k <= 3; ++k) ASSERT_EQ(ADDRECORD("X.DB", Image(10, k * 16).data()), 1);
  ASSERT_EQ(DescriptorsIn(dir_.path()).size(), 0u);
  Bytes buf(10);
  const Bytes hit = {32, 33}, miss = {0, 0};
  EXPECT_EQ(FINDRECORD("X.DB", buf.data(), hit.data(), 1, 0), 1);
  EXPECT_EQ(DescriptorsIn(dir_.path()).size(), 0u);
  EXPECT_EQ(FINDRECORD("X.DB", buf.data(), miss.data(), 1, 0), 0);
  EXPECT_EQ(DescriptorsIn(dir_.path()).size(), 0u);
  // Also when the search creates the files.
  ASSERT_EQ(SETUPDATABASE("N.DB", 10, "N.IDX"), 1);
  EXPECT_EQ(FINDRECORD("N.DB", buf.data(), miss.data(), 1, 0), 0);
  EXPECT_EQ(FileSize("N.DB"), 300);
  EXPECT_EQ(FileSize("N.IDX"), 1790);
  EXPECT_EQ(DescriptorsIn(dir_.path()).size(), 0u);
}

// ---------------------------------------------------------------------------
// Index nodes written by the record operations

// Record layout: a string key in the first 8 bytes, 16 bytes in all.
Bytes Keyed(const char *key, uint8_t tail = 0) {
  Bytes b(16, tail);
  std::memset(b.data(), 0, 8);
  std::memcpy(b.data(), key, std::strlen(key));
  return b;
}

size_t NodeAt(size_t k) { return kIdxHdr + kNode * k; }

TEST_F(RecordsTest, AppendDeleteAndUpdateMaintainTheNodes) {
  ASSERT_EQ(SETUPDATABASE("X.DB", 16, "X.IDX"), 1);
  ASSERT_EQ(CREATEINDEX("X.DB", 0, 0, 3, "Key", 0, 7), 1);
  ASSERT_EQ(ADDRECORD("X.DB", Keyed("M", 1).data()), 1);
  ASSERT_EQ(ADDRECORD("X.DB", Keyed("D", 2).data()), 1);

  Bytes ix = ReadFile("X.IDX");
  ASSERT_EQ(ix.size(), kIdxHdr + 10 * kNode);
  for (size_t k = 0; k < 10; ++k) {
    const size_t n = NodeAt(k);
    EXPECT_EQ(Bytes(ix.begin() + n, ix.begin() + n + 5), kLive) << "node " << k;
    EXPECT_EQ(I32At(ix, n + ft::kNodeDBOffsetOffset), k < 5 ? 300 : 321) << "node " << k;
    const char *want = k == 0 ? "M" : (k == 5 ? "D" : "");
    EXPECT_STREQ(reinterpret_cast<const char *>(ix.data() + n + 5), want) << "node " << k;
    for (size_t b = 5 + std::strlen(want); b < 262; ++b)
      ASSERT_EQ(ix[n + b], 0) << "node " << k << " byte " << b;
  }
  // List 0: D (node 5) then M (node 0).
  EXPECT_EQ(I32At(ix, ft::ListFirstAt(0)), static_cast<int32_t>(NodeAt(5)));
  EXPECT_EQ(I32At(ix, ft::ListLastAt(0)), static_cast<int32_t>(NodeAt(0)));
  EXPECT_EQ(I32At(ix, NodeAt(5) + ft::kNodeNextOffset), static_cast<int32_t>(NodeAt(0)));
  EXPECT_EQ(I32At(ix, NodeAt(0) + ft::kNodePreviousOffset), static_cast<int32_t>(NodeAt(5)));

  // Deleting record 1 changes the marks of its five nodes and nothing else.
  Bytes buf(16);
  ASSERT_EQ(GETFIRSTRECORD("X.DB", buf.data()), 1);
  ASSERT_EQ(DELETERECORD("X.DB"), 1);
  Bytes after = ReadFile("X.IDX");
  ASSERT_EQ(after.size(), ix.size());
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(Bytes(after.begin() + NodeAt(k), after.begin() + NodeAt(k) + 5), kDeleted);
    std::copy(kLive.begin(), kLive.end(), after.begin() + NodeAt(k));
  }
  EXPECT_EQ(after, ix);

  // Updating record 2 marks its nodes and appends five new ones for slot 3.
  ASSERT_EQ(GETNEXTRECORD("X.DB", buf.data()), 1);
  ASSERT_EQ(UPDATERECORD("X.DB", Keyed("P", 3).data()), 1);
  ix = ReadFile("X.IDX");
  ASSERT_EQ(ix.size(), kIdxHdr + 15 * kNode);
  for (size_t k = 0; k < 15; ++k) {
    const Bytes &want = k < 10 ? kDeleted : kLive;
    EXPECT_EQ(Bytes(ix.begin() + NodeAt(k), ix.begin() + NodeAt(k) + 5), want) << "node " << k;
  }
  EXPECT_EQ(I32At(ix, NodeAt(10) + ft::kNodeDBOffsetOffset), 342);
  EXPECT_STREQ(reinterpret_cast<const char *>(ix.data() + NodeAt(10) + 5), "P");
  // List 0 now reads D, M, P.
  EXPECT_EQ(I32At(ix, NodeAt(0) + ft::kNodeNextOffset), static_cast<int32_t>(NodeAt(10)));
  EXPECT_EQ(I32At(ix, ft::ListLastAt(0)), static_cast<int32_t>(NodeAt(10)));
}

// ---------------------------------------------------------------------------
// Faults: a failed call changes nothing

// Walks list 0 by the exports and returns the number of nodes, checking the
// keys come in order.
int WalkList0(const char *db, size_t recBytes) {
  Bytes buf(recBytes);
  if (GETFIRSTINDEXENTRY(db, 0, buf.data()) != 1) return 0;
  std::string prev(reinterpret_cast<const char *>(buf.data()));
  const int32_t first = GETCURRENTRECORDNUMBER(db);
  int n = 1;
  for (; n < 10000; ++n) {
    if (GETNEXTINDEXENTRY(db, 0, buf.data()) != 1) return -1;
    if (GETCURRENTRECORDNUMBER(db) == first) break;
    std::string key(reinterpret_cast<const char *>(buf.data()));
    if (key < prev) return -1;
    prev = key;
  }
  return n;
}

struct FilePair {
  Bytes Db, Idx;
  bool operator==(const FilePair &o) const { return Db == o.Db && Idx == o.Idx; }
};
FilePair Take(const char *db, const char *idx) { return {ReadFile(db), ReadFile(idx)}; }

// A write that moves only part of its bytes and whose continuation then
// fails: the file holds a torn write when the undo starts.
std::atomic<bool> g_tear{false};
void TearHook(pf::Fn fn, uint64_t) {
  if (fn == pf::Fn::Write && g_tear.load() && pf::FaultFired()) {
    g_tear = false;
    pf::InjectFault({pf::Fn::Write, 1, pf::FaultKind::Error, EIO, false});
  }
}

enum class Inject { WriteError, ReadError, TornWrite };

// Fails call n (n = 1, 2, ...) of one kind inside `op` until op passes
// without meeting the fault; after each failure the files must be as they
// were, `check` (run with no fault armed) must hold, and the same op
// without a fault must work. Returns the number of calls that failed.
// Each retry adds a record, so where the lists are walked in the file each
// op reads a little more than the one before: past call 200 the sweep
// steps over calls, by a fiftieth more each time, to overtake them.
template <class Op, class Check>
int Sweep(const char *db, const char *idx, Inject kind, Op op, Check check) {
  int failures = 0;
  for (uint64_t n = 1; n < 100000; n += n < 200 ? 1 : n / 50) {
    const FilePair before = Take(db, idx);
    const Counts counts = DbCounts(db);
    const int32_t cur = GETCURRENTRECORDNUMBER(db);
    switch (kind) {
      case Inject::WriteError:
        pf::InjectFault({pf::Fn::Write, n, pf::FaultKind::Error, EIO, false});
        break;
      case Inject::ReadError:
        pf::InjectFault({pf::Fn::Read, n, pf::FaultKind::Error, EIO, false});
        break;
      case Inject::TornWrite:
        g_tear = true;
        pf::SetCallHook(TearHook);
        pf::InjectFault({pf::Fn::Write, n, pf::FaultKind::Short, 0, false});
        break;
    }
    const int r = op();
    const bool fired = pf::FaultFired();
    pf::ClearFault();
    pf::SetCallHook(nullptr);
    g_tear = false;
    if (!fired) {
      EXPECT_EQ(r, 1) << "without a fault";
      return failures;
    }
    ++failures;
    EXPECT_EQ(r, 0) << "fault at call " << n;
    EXPECT_TRUE(Take(db, idx) == before) << "files changed by the failed call, fault at call " << n;
    const Counts now = DbCounts(db);
    EXPECT_EQ(now.Recs, counts.Recs) << "fault at call " << n;
    EXPECT_EQ(now.Deleted, counts.Deleted) << "fault at call " << n;
    EXPECT_EQ(GETCURRENTRECORDNUMBER(db), cur) << "fault at call " << n;
    check();
    EXPECT_EQ(op(), 1) << "the same call without a fault, after a fault at call " << n;
    if (::testing::Test::HasFailure()) return failures;
  }
  ADD_FAILURE() << "the fault never stopped firing";
  return failures;
}

class FaultSweep : public RecordsTest, public ::testing::WithParamInterface<Inject> {
 protected:
  // An append writes a slot, the new nodes, links in five lists and the
  // headers; it reads at least the two headers.
  static int AtLeast(Inject kind) { return kind == Inject::ReadError ? 2 : 6; }

  void SetUp() override {
    RecordsTest::SetUp();
    ASSERT_EQ(SETUPDATABASE("X.DB", 16, "X.IDX"), 1);
    ASSERT_EQ(CREATEINDEX("X.DB", 0, 0, 3, "Key", 0, 7), 1);
    ASSERT_EQ(CREATEINDEX("X.DB", 1, 0, 1, "Tail", 14, 5), 1);
    for (const char *k : {"M", "D", "W"}) ASSERT_EQ(ADDRECORD("X.DB", Keyed(k, 9).data()), 1);
  }
};

TEST_P(FaultSweep, FailedAppendLeavesBothFilesAsTheyWere) {
  // The keys land before, between and after the others in turn.
  const char *keys[] = {"A", "N", "Z", "D", "W", "K"};
  int turn = 0;
  const int failures = Sweep(
      "X.DB", "X.IDX", GetParam(),
      [&] {
        ++turn;
        return ADDRECORD("X.DB", Keyed(keys[turn / 2 % 6], static_cast<uint8_t>(turn)).data());
      },
      [] {});
  EXPECT_GE(failures, AtLeast(GetParam()));
  const int32_t recs = DbCounts("X.DB").Recs;
  EXPECT_EQ(FileSize("X.DB"), static_cast<int64_t>(kHdr + recs * 21));
  EXPECT_EQ(FileSize("X.IDX"), static_cast<int64_t>(kIdxHdr + recs * 5 * kNode));
  EXPECT_EQ(WalkList0("X.DB", 16), recs);
}

TEST_P(FaultSweep, FailedUpdateLeavesTheOldRecordLiveWithItsNodes) {
  Bytes buf(16);
  ASSERT_EQ(FINDINDEXENTRY("X.DB", 0, Keyed("D").data(), buf.data()), 1);
  int turn = 0;
  const int failures = Sweep(
      "X.DB", "X.IDX", GetParam(),
      [&] {
        // Every new version has a key of its own.
        char key[8];
        std::snprintf(key, sizeof key, "U%04d", turn++ % 10000);
        return UPDATERECORD("X.DB", Keyed(key, static_cast<uint8_t>(turn)).data());
      },
      [] {
        // The record the update failed on is still live, in its slot and
        // through its nodes.
        Bytes b(16);
        EXPECT_EQ(GETCURRENTRECORD("X.DB", b.data()), 1);
        EXPECT_EQ(RECORDDELETED("X.DB"), 0);
        const int32_t cur = GETCURRENTRECORDNUMBER("X.DB");
        EXPECT_EQ(FINDINDEXENTRY("X.DB", 0, b.data(), b.data()), 1);
        EXPECT_EQ(RECORDDELETED("X.DB"), 0);
        EXPECT_EQ(GETCURRENTRECORDNUMBER("X.DB"), cur);
      });
  EXPECT_GE(failures, AtLeast(GetParam()));
  const Counts c = DbCounts("X.DB");
  EXPECT_EQ(c.Recs, 3 + c.Deleted);
  EXPECT_EQ(WalkList0("X.DB", 16), c.Recs);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultSweep,
                         ::testing::Values(Inject::WriteError, Inject::ReadError,
                                           Inject::TornWrite),
                         [](const ::testing::TestParamInfo<Inject> &info) {
                           switch (info.param) {
                             case Inject::WriteError: return std::string("WriteError");
                             case Inject::ReadError: return std::string("ReadError");
                             case Inject::TornWrite: return std::string("TornWrite");
                           }
                           return std::string("?");
                         });

// A short write is continued where it stopped: the call succeeds and
// writes exactly the bytes an undisturbed call writes.
TEST_F(RecordsTest, ShortWritesAreContinued) {
  for (const char *db : {"A.DB", "B.DB"}) {
    const std::string idx = std::string(db, 1) + ".IDX";
    ASSERT_EQ(SETUPDATABASE(db, 16, idx.c_str()), 1);
    ASSERT_EQ(CREATEINDEX(db, 0, 0, 3, "Key", 0, 7), 1);
    for (const char *k : {"M", "D", "W"}) ASSERT_EQ(ADDRECORD(db, Keyed(k).data()), 1);
  }
  const char *keys[] = {"A", "N", "Z", "P"};
  for (uint64_t n = 1; n < 100; ++n) {
    const Bytes image = Keyed(keys[n % 4], static_cast<uint8_t>(n));
    pf::InjectFault({pf::Fn::Write, n, pf::FaultKind::Short, 0, false});
    EXPECT_EQ(ADDRECORD("A.DB", image.data()), 1) << "short write " << n;
    const bool fired = pf::FaultFired();
    pf::ClearFault();
    ASSERT_EQ(ADDRECORD("B.DB", image.data()), 1);
    Bytes a = ReadFile("A.DB"), b = ReadFile("B.DB");
    ASSERT_EQ(a[0], 'A');
    a[0] = 'B';  // the stored names differ in their first letter only
    EXPECT_EQ(a, b) << "short write " << n;
    EXPECT_EQ(ReadFile("A.IDX"), ReadFile("B.IDX")) << "short write " << n;
    if (!fired || HasFailure()) break;
  }
}

// ---------------------------------------------------------------------------
// Slots left by interrupted appends

TEST_F(RecordsTest, TrailingBytesAfterTheLastSlotAreNotARecord) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, nullptr), 1);
  for (uint8_t k = 1; k <= 2; ++k) ASSERT_EQ(ADDRECORD("A.DB", Image(10, k * 16).data()), 1);
  Bytes f = ReadFile("A.DB");
  f.insert(f.end(), {0x20, 0x20, 0x20});  // a torn mark
  WriteFile("A.DB", f);

  const Bytes img = Image(10, 0x70);
  ASSERT_EQ(ADDRECORD("A.DB", img.data()), 1);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 3);
  f = ReadFile("A.DB");
  ASSERT_EQ(f.size(), kHdr + 3 * 15);
  EXPECT_EQ(SlotMark(f, 3, 10), kLive);
  EXPECT_EQ(SlotImage(f, 3, 10), img);
  EXPECT_EQ(DbCounts("A.DB").Recs, 3);
  Bytes buf(10);
  ASSERT_EQ(GETLASTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(buf, img);
}

TEST_F(RecordsTest, AnAppendCoversAWholeSlotBeyondTheCount) {
  ASSERT_EQ(SETUPDATABASE("A.DB", 10, nullptr), 1);
  for (uint8_t k = 1; k <= 2; ++k) ASSERT_EQ(ADDRECORD("A.DB", Image(10, k * 16).data()), 1);
  Bytes f = ReadFile("A.DB");
  const Bytes orphan = Image(10, 0x50);
  f.insert(f.end(), kLive.begin(), kLive.end());  // written, count not raised
  f.insert(f.end(), orphan.begin(), orphan.end());
  WriteFile("A.DB", f);

  const Bytes img = Image(10, 0x70);
  ASSERT_EQ(ADDRECORD("A.DB", img.data()), 1);
  EXPECT_EQ(GETCURRENTRECORDNUMBER("A.DB"), 4);
  EXPECT_GE(DbCounts("A.DB").Recs, 4);
  f = ReadFile("A.DB");
  ASSERT_EQ(f.size(), kHdr + 4 * 15);
  EXPECT_EQ(SlotImage(f, 4, 10), img);
  Bytes buf(10);
  ASSERT_EQ(GETLASTRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(buf, img);
  ASSERT_EQ(GETPREVIOUSRECORD("A.DB", buf.data()), 1);
  EXPECT_EQ(buf, orphan);  // an ordinary record now
}

}  // namespace
