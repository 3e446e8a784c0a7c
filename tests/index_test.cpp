// The index engine: keys built from record images, insertion into the five
// sorted lists, deletion by marking, and what both do with index files whose
// lists are damaged. Results are checked on the bytes of the index file.
#include "index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "filer.h"
#include "list_cache.h"
#include "platform/platform.h"
#include "support/le.h"
#include "support/tempdir.h"

namespace {

using merix::FILER;
using merix::INDEX;
using merix::Status;
using merix::Undo;
using merix::test::FileSize;
using merix::test::ReadFile;
using merix::test::RunInChild;
using merix::test::TempDir;
using merix::test::WriteFile;
using Bytes = std::vector<uint8_t>;

using merix::test::Get32;
using merix::test::Put16;
using merix::test::Put32;

constexpr int32_t kHead = 1790, kNode = 274;
int32_t First(const Bytes &idx, int i) { return Get32(idx, 358 * i + 80); }
int32_t Last(const Bytes &idx, int i) { return Get32(idx, 358 * i + 84); }
int32_t NextOf(const Bytes &idx, int32_t at) { return Get32(idx, at + 266); }
int32_t PreviousOf(const Bytes &idx, int32_t at) { return Get32(idx, at + 270); }
int32_t DBOffsetOf(const Bytes &idx, int32_t at) { return Get32(idx, at + 262); }
std::string KeyOf(const Bytes &idx, int32_t at) {
  const char *v = reinterpret_cast<const char *>(idx.data() + at + 5);
  return std::string(v, strnlen(v, 256));
}

// The node offsets of list i from its head by Next, checking on the way that
// every link is a whole node, Previous mirrors Next, and the last node is
// the header's IDXLast.
std::vector<int32_t> Walk(const Bytes &idx, int i) {
  std::vector<int32_t> out;
  int32_t prev = 0;
  for (int32_t at = First(idx, i); at != 0; at = NextOf(idx, at)) {
    const bool whole =
        at >= kHead && (at - kHead) % kNode == 0 && static_cast<size_t>(at) + kNode <= idx.size();
    if (!whole || out.size() > idx.size() / kNode) {
      ADD_FAILURE() << "list " << i << ": bad link " << at;
      return out;
    }
    EXPECT_EQ(PreviousOf(idx, at), prev) << "list " << i << " node " << at;
    out.push_back(at);
    prev = at;
  }
  if (!out.empty()) {
    EXPECT_EQ(Last(idx, i), prev) << "IDXLast of list " << i;
  }
  return out;
}

// A whole node image as insertion writes it: every byte nobody sets is 0.
Bytes NodeImage(const std::string &key, int32_t db, int32_t prev, int32_t next) {
  Bytes n(kNode, 0x00);
  const uint8_t live[5] = {0x20, 0x20, 0x20, 0x20, 0x00};
  std::memcpy(n.data(), live, 5);
  std::memcpy(n.data() + 5, key.data(), key.size());
  Put32(n, 262, db);
  Put32(n, 266, next);
  Put32(n, 270, prev);
  return n;
}

// A record image of `size` bytes holding `key` and its NUL at offset 0, and
// bytes after the NUL that must not reach any key.
std::vector<char> Rec(const std::string &key, size_t size = 20) {
  std::vector<char> r(size, 'x');
  std::memcpy(r.data(), key.c_str(), std::min(key.size() + 1, size));
  return r;
}

// ---------------------------------------------------------------------------
// Keys

struct Seg {
  int Entry, Type;
  int32_t Offset, Length;
};

// A record image built field by field; unset bytes are 0.
struct Image {
  Bytes B;
  explicit Image(size_t n) : B(n, 0) {}
  Image &Str(size_t at, const std::string &s) {
    std::memcpy(B.data() + at, s.data(), s.size());
    return *this;
  }
  Image &Byte(size_t at, uint8_t v) {
    B[at] = v;
    return *this;
  }
  Image &I16(size_t at, int16_t v) {
    Put16(B, at, v);
    return *this;
  }
  Image &I32(size_t at, int32_t v) {
    Put32(B, at, v);
    return *this;
  }
  Image &F32(size_t at, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    Put32(B, at, static_cast<int32_t>(u));
    return *this;
  }
};

struct KeyCase {
  const char *Name;
  std::vector<Seg> Segs;  // index 0's segments, defined in this order
  Bytes Rec;
  std::string Want;
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.Name; }

std::vector<Seg> NameAndFloat() { return {{0, 3, 0, 10}, {1, 4, 20, 15}}; }

const KeyCase kKeyCases[] = {
    // A string of up to 10 and a float of up to 15 characters.
    {"Smith_12_5", NameAndFloat(), Image(24).Str(0, "Smith").F32(20, 12.5f).B,
     "Smith000000012.50000"},
    {"Richardsonville_minus_3_25", NameAndFloat(),
     Image(24).Str(0, "Richardsonville").F32(20, -3.25f).B, "Richardson-00000003.25000"},
    {"Lee_0_1", NameAndFloat(), Image(24).Str(0, "Lee").F32(20, 0.1f).B, "Lee000000000.10000"},
    {"Smith_1234567_875", NameAndFloat(), Image(24).Str(0, "Smith").F32(20, 1234567.875f).B,
     "Smith001234567.87500"},
    {"Smith_1e10_cut_to_15", NameAndFloat(), Image(24).Str(0, "Smith").F32(20, 1e10f).B,
     "Smith10000000000.000"},
    // Five segments filling the image to its last byte.
    {"FiveSegments",
     {{0, 1, 0, 20}, {1, 9, 2, 20}, {2, 7, 4, 20}, {3, 6, 8, 20}, {4, 2, 12, 20}},
     Image(13).I16(0, -42).I16(2, 300).I32(4, 123456).I32(8, -1).Byte(12, 'A').B,
     "-423001234564294967295A"},
    {"AllOnesSigned", {{0, 7, 0, 20}}, Image(4).I32(0, -1).B, "-1"},
    {"AllOnesUnsigned", {{0, 6, 0, 20}}, Image(4).I32(0, -1).B, "4294967295"},
    {"Int16Min", {{0, 1, 0, 20}, {1, 9, 0, 20}}, Image(2).I16(0, -32768).B, "-32768-32768"},
    {"FloatZero", {{0, 4, 0, 20}}, Image(4).F32(0, 0.0f).B, "000000000.00000"},
    // Nothing, or less than the field holds.
    {"NoSegment", {}, Image(8).Str(0, "abc").B, ""},
    {"IgnoredAndUnknownCodes",
     {{0, 5, 0, 9}, {1, 0, 0, 9}, {2, 10, 0, 9}, {3, -1, 0, 9}, {4, 32767, 0, 9}},
     Image(8).Str(0, "1234567").B,
     ""},
    {"LengthZero", {{0, 3, 0, 0}, {1, 7, 4, 0}, {2, 4, 0, 0}}, Image(8).Str(0, "abc").B, ""},
    {"CharNulByte", {{0, 2, 0, 5}}, Image(2).B, ""},
    {"CharOnlyOne", {{0, 2, 0, 5}, {1, 8, 1, 5}}, Image(2).Str(0, "xq").B, "xq"},
    {"StringNotPadded", {{0, 3, 0, 10}}, Image(12).Str(0, "Lee").B, "Lee"},
    {"Int16CutFromTheRight", {{0, 1, 0, 3}}, Image(2).I16(0, 12345).B, "123"},
    {"FloatCutFromTheRight", {{0, 4, 0, 9}}, Image(4).F32(0, 12.5f).B, "000000012"},
    {"SegmentsInOrderWithGaps",
     {{4, 7, 8, 9}, {2, 3, 4, 9}, {0, 3, 0, 9}},
     Image(12).Str(0, "AA").Str(4, "BB").I32(8, 7).B,
     "AABB7"},
    // Fields that do not lie inside the image contribute nothing.
    {"FieldsOutsideTheImage",
     {{0, 3, 0, 9}, {1, 7, 8, 9}, {2, 1, -2, 9}, {3, 3, 10, 9}, {4, 2, 9, 9}},
     Image(10).Str(0, "ok").Byte(9, 'z').B,
     "okz"},
    {"FarOutside",
     {{0, 4, 2147483647, 9}, {1, 6, -2147483647 - 1, 9}, {2, 2, 0, 1}},
     Image(1).Byte(0, 'k').B,
     "k"},
    {"StringWithoutNulEndsAtTheImageEnd",
     {{0, 3, 2, 50}, {1, 2, 0, 1}},
     Image(6).Str(0, "ABCDEF").B,
     "CDEFA"},
    // Keys hold at most 255 characters.
    {"CutAt255",
     {{0, 3, 0, 200}, {1, 3, 201, 200}, {2, 2, 0, 1}},
     Image(402).Str(0, std::string(200, 'a')).Str(201, std::string(200, 'b')).B,
     std::string(200, 'a') + std::string(55, 'b')},
    {"LengthAbove255",
     {{0, 3, 0, 1000}},
     Image(301).Str(0, std::string(300, 'c')).B,
     std::string(255, 'c')},
};

class KeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTest, BuildsTheKey) {
  const KeyCase &c = GetParam();
  INDEX ix;
  for (const Seg &s : c.Segs)
    ASSERT_EQ(ix.CreateIndex(0, s.Entry, s.Type, "Field", s.Offset, s.Length), 1);
  INDEX::Key key;
  ix.BuildKey(0, c.Rec.data(), c.Rec.size(), &key);
  EXPECT_EQ(std::string(key.View()), c.Want);
  EXPECT_EQ(key.Text[key.Size], '\0');
  // The other indexes have no segment.
  INDEX::Key other;
  ix.BuildKey(1, c.Rec.data(), c.Rec.size(), &other);
  EXPECT_EQ(other.Size, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, KeyTest, ::testing::ValuesIn(kKeyCases),
                         [](const auto &info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Insertion

// Every insertion and deletion case runs twice: with the lists kept in
// memory between calls, and with every walk going to the file.
class IndexTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { merix::internal::SetListCacheEnabled(GetParam()); }
  void TearDown() override { merix::internal::SetListCacheEnabled(true); }

  // A database T.DB with index file T.IDX whose index 0 has one string
  // segment over the whole record; indexes 1 to 4 have none. Open.
  std::unique_ptr<FILER> OpenDb(int32_t size) {
    auto f = std::make_unique<FILER>("T.DB", size, "T.IDX");
    EXPECT_EQ(f->CreateIndex(0, 0, 3, "NAME", 0, size), 1);
    EXPECT_EQ(f->OpenDatabase(), 1);
    return f;
  }
  void Add(FILER &f, const std::string &key) {
    const auto r = Rec(key, static_cast<size_t>(f.Header.SizeOfRecord()));
    ASSERT_EQ(f.AddRecord(r.data()), 1) << key;
  }

  TempDir dir_;
};

TEST_P(IndexTest, FourRecordsGiveTheExactFile) {
  auto f = OpenDb(20);
  EXPECT_EQ(FileSize("T.IDX"), 1790);
  Add(*f, "M");
  {
    // The new list ends are on disk within the call that made them.
    const Bytes idx = ReadFile("T.IDX");
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(First(idx, i), 1790 + 274 * i);
      EXPECT_EQ(Last(idx, i), 1790 + 274 * i);
    }
  }
  Add(*f, "D");
  Add(*f, "W");
  Add(*f, "P");
  const int32_t current[5] = {5900, 6174, 6448, 6722, 6996};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f->IndexObject.CurrentOffset[i], current[i]) << i;
  ASSERT_EQ(f->CloseDatabase(), 1);

  const Bytes idx = ReadFile("T.IDX");
  ASSERT_EQ(idx.size(), 7270u);
  EXPECT_EQ(First(idx, 0), 3160);
  EXPECT_EQ(Last(idx, 0), 4530);
  EXPECT_EQ(Walk(idx, 0), (std::vector<int32_t>{3160, 1790, 5900, 4530}));
  EXPECT_EQ(Walk(idx, 1), (std::vector<int32_t>{3434, 4804, 6174, 2064}));

  // The whole file, byte for byte.
  Bytes want(1790, 0x00);
  Put16(want, 88, 1);
  std::memcpy(want.data() + 90, "NAME", 4);
  Put32(want, 88 + 44, 0);
  Put32(want, 88 + 48, 20);
  Put16(want, 88 + 52, 3);
  Put32(want, 80, 3160);
  Put32(want, 84, 4530);
  for (int i = 1; i < 5; ++i) {
    Put32(want, 358 * i + 80, 3160 + 274 * i);  // record 2's node
    Put32(want, 358 * i + 84, 1790 + 274 * i);  // record 1's node
  }
  struct List0 {
    const char *Key;
    int32_t DB, Prev, Next;
  };
  const List0 list0[4] = {
      {"M", 300, 3160, 5900}, {"D", 325, 0, 1790}, {"W", 350, 5900, 0}, {"P", 375, 1790, 4530}};
  // Lists 1 to 4 hold empty keys, in the order of records 2, 3, 4, 1.
  const int order[4] = {2, 3, 4, 1};
  for (int r = 1; r <= 4; ++r) {
    for (int i = 0; i < 5; ++i) {
      if (i == 0) {
        const List0 &e = list0[r - 1];
        const Bytes n = NodeImage(e.Key, e.DB, e.Prev, e.Next);
        want.insert(want.end(), n.begin(), n.end());
        continue;
      }
      auto nodeOf = [&](int rec) { return 1790 + 1370 * (rec - 1) + 274 * i; };
      const int pos = static_cast<int>(std::find(order, order + 4, r) - order);
      const Bytes n = NodeImage("", 300 + 25 * (r - 1), pos == 0 ? 0 : nodeOf(order[pos - 1]),
                                pos == 3 ? 0 : nodeOf(order[pos + 1]));
      want.insert(want.end(), n.begin(), n.end());
    }
  }
  ASSERT_EQ(want.size(), 7270u);
  for (size_t at = 0; at < want.size(); at += 274)
    EXPECT_TRUE(std::equal(want.begin() + at, want.begin() + std::min(at + 274, want.size()),
                           idx.begin() + at))
        << "bytes from offset " << at;
}

TEST_P(IndexTest, EqualKeysGoBehindTheirRunExceptAtTheEnd) {
  auto f = OpenDb(20);
  for (const char *k : {"b", "a", "b", "b", "e", "b"}) Add(*f, k);
  ASSERT_EQ(f->CloseDatabase(), 1);
  const Bytes idx = ReadFile("T.IDX");
  ASSERT_EQ(idx.size(), 1790u + 6 * 1370);
  auto records = [&](int i) {
    std::vector<int> out;
    for (int32_t at : Walk(idx, i)) out.push_back((DBOffsetOf(idx, at) - 300) / 25 + 1);
    return out;
  };
  EXPECT_EQ(records(0), (std::vector<int>{2, 3, 4, 1, 6, 5}));
  for (int i = 1; i < 5; ++i) EXPECT_EQ(records(i), (std::vector<int>{2, 3, 4, 5, 6, 1})) << i;
  std::string keys;
  for (int32_t at : Walk(idx, 0)) keys += KeyOf(idx, at);
  EXPECT_EQ(keys, "abbbbe");
}

TEST_P(IndexTest, TrailingBytesAfterTheLastNodeAreNotANode) {
  {
    auto f = OpenDb(20);
    Add(*f, "A");
    Add(*f, "B");
    ASSERT_EQ(f->CloseDatabase(), 1);
  }
  Bytes idx = ReadFile("T.IDX");
  ASSERT_EQ(idx.size(), 4530u);
  idx.resize(idx.size() + 100, 0xCC);
  WriteFile("T.IDX", idx);

  FILER g("T.DB", 20, "T.IDX");
  ASSERT_EQ(g.OpenDatabase(), 1);
  Add(g, "C");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.IndexObject.CurrentOffset[i], 4530 + 274 * i);
  ASSERT_EQ(g.CloseDatabase(), 1);
  idx = ReadFile("T.IDX");
  ASSERT_EQ(idx.size(), 5900u);
  EXPECT_EQ(Bytes(idx.begin() + 4530, idx.begin() + 4804), NodeImage("C", 350, 3160, 0));
  EXPECT_EQ(Walk(idx, 0), (std::vector<int32_t>{1790, 3160, 4530}));

  ASSERT_EQ(g.OpenDatabase(), 1);
  Add(g, "D");
  ASSERT_EQ(g.CloseDatabase(), 1);
  idx = ReadFile("T.IDX");
  ASSERT_EQ(idx.size(), 7270u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Walk(idx, i).size(), 4u) << i;
}

// ---------------------------------------------------------------------------
// Deletion

// Offsets where two files differ.
std::vector<size_t> Diff(const Bytes &a, const Bytes &b) {
  std::vector<size_t> out;
  for (size_t k = 0; k < std::min(a.size(), b.size()); ++k)
    if (a[k] != b[k]) out.push_back(k);
  return out;
}

TEST_P(IndexTest, DeletionMarksOneNodePerListAndNothingElse) {
  auto f = OpenDb(20);
  Add(*f, "C");  // the last node of every list
  Add(*f, "A");
  Add(*f, "B");
  const Bytes before = ReadFile("T.IDX");
  const auto rec = Rec("C");
  {
    Undo undo;
    EXPECT_EQ(f->IndexObject.DeleteIndexEntry(300, reinterpret_cast<const uint8_t *>(rec.data()),
                                              20, undo),
              Status::Ok);
  }
  const Bytes after = ReadFile("T.IDX");
  ASSERT_EQ(after.size(), before.size());
  const std::vector<size_t> changed = Diff(before, after);
  ASSERT_EQ(changed.size(), 5u) << "only the first byte of each mark differs";
  for (int i = 0; i < 5; ++i) {
    const int32_t node = 1790 + 274 * i;  // record 1's node in list i
    EXPECT_EQ(changed[i], static_cast<size_t>(node));
    const uint8_t deleted[5] = {0x2A, 0x20, 0x20, 0x20, 0x00};
    EXPECT_TRUE(std::equal(deleted, deleted + 5, after.begin() + node)) << i;
    EXPECT_EQ(DBOffsetOf(after, node), 300);
    EXPECT_EQ(Walk(after, i), Walk(before, i));
  }

  // Again: the same node, the same bytes, success.
  {
    Undo undo;
    EXPECT_EQ(f->IndexObject.DeleteIndexEntry(300, reinterpret_cast<const uint8_t *>(rec.data()),
                                              20, undo),
              Status::Ok);
  }
  EXPECT_EQ(ReadFile("T.IDX"), after);
  // Through the record operation, twice: 1 both times.
  ASSERT_EQ(f->CalculatePosition(1), 1);
  EXPECT_EQ(f->DeleteCurrentRecord(), 1);
  EXPECT_EQ(f->DeleteCurrentRecord(), 1);
  EXPECT_EQ(f->Header.NumberOfDeletedRecs(), 2);
  ASSERT_EQ(f->CloseDatabase(), 1);
  EXPECT_EQ(ReadFile("T.IDX"), after);
}

TEST_P(IndexTest, DeletionOfEqualKeysTakesTheNodeOfTheRecord) {
  auto f = OpenDb(10);
  Add(*f, "same");  // record A, slot 300
  Add(*f, "same");  // record B, slot 315: now first in every list
  const Bytes before = ReadFile("T.IDX");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(DBOffsetOf(before, First(before, i)), 315) << i;

  // A's node stands behind B's, whose key is equal but DBOffset is not.
  ASSERT_EQ(f->CalculatePosition(1), 1);
  ASSERT_EQ(f->DeleteCurrentRecord(), 1);
  Bytes idx = ReadFile("T.IDX");
  for (int i = 0; i < 5; ++i) {
    const std::vector<int32_t> list = Walk(idx, i);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(idx[list[0]], 0x20) << "B's node stays live, list " << i;
    EXPECT_EQ(idx[list[1]], 0x2A) << "A's node is marked, list " << i;
  }
  EXPECT_EQ(Diff(before, idx).size(), 5u);

  ASSERT_EQ(f->CalculatePosition(2), 1);
  ASSERT_EQ(f->DeleteCurrentRecord(), 1);
  idx = ReadFile("T.IDX");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(idx[First(idx, i)], 0x2A) << i;
  EXPECT_EQ(Diff(before, idx).size(), 10u);
  ASSERT_EQ(f->CloseDatabase(), 1);
}

TEST_P(IndexTest, DeletionNeedsBothTheKeyAndTheSlot) {
  auto f = OpenDb(20);
  Add(*f, "AB");
  Add(*f, "CD");
  const Bytes before = ReadFile("T.IDX");
  const auto ab = Rec("AB");
  const auto *image = reinterpret_cast<const uint8_t *>(ab.data());
  Undo undo;
  // The right key at another record's slot.
  EXPECT_EQ(f->IndexObject.DeleteIndexEntry(325, image, 20, undo), Status::NotFound);
  // The right slot, but the definition changed since: the key is now "A".
  ASSERT_EQ(f->CreateIndex(0, 0, 3, "NAME", 0, 1), 1);
  EXPECT_EQ(f->IndexObject.DeleteIndexEntry(300, image, 20, undo), Status::NotFound);
  undo.Clear();
  EXPECT_EQ(ReadFile("T.IDX"), before);
}

TEST_P(IndexTest, DeletionFromAnEmptyListReadsNothing) {
  auto f = OpenDb(20);
  const auto r = Rec("A");
  merix::platform::ResetCallCounts();
  Undo undo;
  EXPECT_EQ(
      f->IndexObject.DeleteIndexEntry(300, reinterpret_cast<const uint8_t *>(r.data()), 20, undo),
      Status::NotFound);
  EXPECT_EQ(merix::platform::CallCount(merix::platform::Fn::Read), 0u);
  EXPECT_EQ(merix::platform::CallCount(merix::platform::Fn::Write), 0u);
  ASSERT_EQ(f->CloseDatabase(), 1);
  EXPECT_EQ(FileSize("T.IDX"), 1790);
}

TEST_P(IndexTest, RecordFromBeforeTheIndexFileHasNoNode) {
  {
    FILER plain("T.DB", 20, nullptr);
    ASSERT_EQ(plain.OpenDatabase(), 1);
    Add(plain, "X");
    Add(plain, "Y");
    ASSERT_EQ(plain.CloseDatabase(), 1);
  }
  auto f = OpenDb(20);  // creates T.IDX
  Add(*f, "Z");
  const Bytes before = ReadFile("T.IDX");
  ASSERT_EQ(before.size(), 1790u + 1370);
  const auto x = Rec("X");
  {
    Undo undo;
    EXPECT_EQ(
        f->IndexObject.DeleteIndexEntry(300, reinterpret_cast<const uint8_t *>(x.data()), 20, undo),
        Status::NotFound);
  }
  EXPECT_EQ(ReadFile("T.IDX"), before) << "lists 1 to 4 untouched";
  // The record itself is still deleted.
  ASSERT_EQ(f->CalculatePosition(1), 1);
  EXPECT_EQ(f->DeleteCurrentRecord(), 1);
  ASSERT_EQ(f->CloseDatabase(), 1);
  EXPECT_EQ(ReadFile("T.IDX"), before);
  const Bytes db = ReadFile("T.DB");
  ASSERT_EQ(db.size(), 300u + 3 * 25);
  EXPECT_EQ(db[300], 0x2A);
  EXPECT_EQ(Get32(db, 84), 1);
}

// ---------------------------------------------------------------------------
// Damaged lists

// Records A, B, C (slots 300, 325, 350) give list 0 the nodes 1790, 3160,
// 4530 in this order; the file is 5900 bytes long. Each case overwrites one
// 32-bit field.
struct Damage {
  const char *Name;
  size_t At;
  int32_t Value;
  bool DeletionReachesC;  // the walk to C's node does not pass the damage
};

void PrintTo(const Damage &d, std::ostream *os) { *os << d.Name; }

constexpr size_t kBNext = 3160 + 266, kCNext = 4530 + 266, kCPrevious = 4530 + 270;
const Damage kDamages[] = {
    {"Cycle", kBNext, 1790, false},
    {"NodeLinkedToItself", kCNext, 4530, true},
    {"LinkToTheEnd", kBNext, 5900, false},
    {"LinkFarPastTheEnd", kBNext, 1790 + 274 * 1000, false},
    {"MisalignedLink", kBNext, 4531, false},
    {"LinkIntoTheHeader", kBNext, 80, false},
    {"NegativeLink", kBNext, -274, false},
    {"HeadPastTheEnd", 80, 5900 + 274 * 4, false},
    {"MisalignedHead", 80, 1791, false},
    {"StopNodeWithNegativePrevious", kCPrevious, -5, true},
    {"TailInTheHeaderIsNotTheStopNode", 84, 3160, true},
};

class DamagedListTest : public ::testing::TestWithParam<std::tuple<Damage, bool>> {
 protected:
  static const Damage &Case() { return std::get<0>(GetParam()); }

  void SetUp() override {
    merix::internal::SetListCacheEnabled(std::get<1>(GetParam()));
    {
      FILER f("T.DB", 20, "T.IDX");
      ASSERT_EQ(f.CreateIndex(0, 0, 3, "NAME", 0, 20), 1);
      ASSERT_EQ(f.OpenDatabase(), 1);
      for (const char *k : {"A", "B", "C"}) ASSERT_EQ(f.AddRecord(Rec(k).data()), 1);
      ASSERT_EQ(f.CloseDatabase(), 1);
    }
    damaged_ = ReadFile("T.IDX");
    ASSERT_EQ(damaged_.size(), 5900u);
    ASSERT_EQ(Walk(damaged_, 0), (std::vector<int32_t>{1790, 3160, 4530}));
    Put32(damaged_, Case().At, Case().Value);
    WriteFile("T.IDX", damaged_);
  }

  void TearDown() override { merix::internal::SetListCacheEnabled(true); }

  TempDir dir_;
  Bytes damaged_;
};

// Each operation runs in a child that an alarm stops, so a walk without end
// fails the test instead of hanging it.
TEST_P(DamagedListTest, InsertionWritesNothingToTheIndexFile) {
  MERIX_SKIP_WITHOUT_FORK();
  const int code = RunInChild([] {
    alarm(10);
    FILER f("T.DB", 20, "T.IDX");
    if (f.OpenDatabase() != 1) return 1;
    const auto z = Rec("Z");
    Undo undo;
    if (f.IndexObject.AddIndexEntry(375, reinterpret_cast<const uint8_t *>(z.data()), 20, undo) !=
        Status::Damaged)
      return 2;
    if (!undo.Empty()) return 3;
    if (f.AddRecord(z.data()) != 1) return 4;  // the record is stored all the same
    if (f.CloseDatabase() != 1) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile("T.IDX"), damaged_);
  const Bytes db = ReadFile("T.DB");
  ASSERT_EQ(db.size(), 300u + 4 * 25);
  EXPECT_EQ(Get32(db, 80), 4);
}

TEST_P(DamagedListTest, DeletionWritesNothingPastTheDamage) {
  MERIX_SKIP_WITHOUT_FORK();
  const int code = RunInChild([] {
    alarm(10);
    FILER f("T.DB", 20, "T.IDX");
    if (f.OpenDatabase() != 1) return 1;
    const auto c = Rec("C");
    Undo undo;
    const Status s =
        f.IndexObject.DeleteIndexEntry(350, reinterpret_cast<const uint8_t *>(c.data()), 20, undo);
    if (s != (Case().DeletionReachesC ? Status::Ok : Status::Damaged)) return 2;
    undo.Clear();
    if (f.CalculatePosition(3) != 1) return 3;
    if (f.DeleteCurrentRecord() != 1) return 4;  // the record is deleted all the same
    if (f.CloseDatabase() != 1) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
  Bytes want = damaged_;
  if (Case().DeletionReachesC)
    for (int i = 0; i < 5; ++i) want[4530 + 274 * i] = 0x2A;  // record 3's nodes
  EXPECT_EQ(ReadFile("T.IDX"), want);
  const Bytes db = ReadFile("T.DB");
  ASSERT_EQ(db.size(), 300u + 3 * 25);
  EXPECT_EQ(db[350], 0x2A);
  EXPECT_EQ(Get32(db, 84), 1);
}

std::string CacheName(bool cached) { return cached ? "Cached" : "FromFile"; }

INSTANTIATE_TEST_SUITE_P(Cases, DamagedListTest,
                         ::testing::Combine(::testing::ValuesIn(kDamages), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).Name) + "_" +
                                  CacheName(std::get<1>(info.param));
                         });

TEST_P(IndexTest, DamageInALaterListLeavesItAndTheRestAlone) {
  {
    auto f = OpenDb(20);
    for (const char *k : {"A", "B", "C"}) Add(*f, k);
    ASSERT_EQ(f->CloseDatabase(), 1);
  }
  Bytes damaged = ReadFile("T.IDX");
  Put32(damaged, 358 * 2 + 80, 1791);  // head of list 2
  WriteFile("T.IDX", damaged);

  FILER g("T.DB", 20, "T.IDX");
  ASSERT_EQ(g.OpenDatabase(), 1);
  Add(g, "Z");
  ASSERT_EQ(g.CloseDatabase(), 1);
  const Bytes idx = ReadFile("T.IDX");
  ASSERT_EQ(idx.size(), 5900u + 2 * 274) << "nodes for lists 0 and 1 only";
  EXPECT_EQ(Walk(idx, 0), (std::vector<int32_t>{1790, 3160, 4530, 5900}));
  EXPECT_EQ(Walk(idx, 1).size(), 4u);
  EXPECT_EQ(DBOffsetOf(idx, 6174), 375);
  // From list 2 on, every byte as it was.
  EXPECT_TRUE(std::equal(damaged.begin() + 358 * 2, damaged.begin() + 1790, idx.begin() + 358 * 2));
  for (int r = 0; r < 3; ++r)
    for (int i = 2; i < 5; ++i) {
      const size_t at = 1790 + 1370 * r + 274 * i;
      EXPECT_TRUE(std::equal(damaged.begin() + at, damaged.begin() + at + 274, idx.begin() + at))
          << "node at " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, IndexTest, ::testing::Bool(),
                         [](const auto &info) { return CacheName(info.param); });

}  // namespace
