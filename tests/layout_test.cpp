// Record layouts: the text and JSON forms, their errors, the default layout
// of key segments, and decoding and encoding of every field type.
#include "layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "format.h"

namespace merix {
namespace {

// Drives Layout as its callers would: a layout is built by Parse, ParseJson or FromSegments, then
// asked for its fields or used to move values between a FieldValue and a record image with Encode
// and Decode. Each test builds its own layout, so they share no state and can run in any order.
// Fields are addressed by their position in Fields(), and that position is the index Encode and
// Decode take. Failures are checked by the false result plus a piece of the error text, so
// rewording a message breaks the tests that quote it. The last two tests cover the number, float
// and hex text helpers on their own.
TEST(LayoutTest, TextFormGivesFieldsWithTheirSizes) {
  Layout l;
  std::string error;
  // The seven fields fill the 40 bytes without a gap, the last one being byte 39. Big gives a
  // length although i32 implies it, which is accepted because 4 is the type's own size.
  ASSERT_TRUE(
      Layout::Parse("Name:str:0:24,Age:i16:24,Salary:f32:26,Id:u32:30,Big:i32:34:4,"
                    "Flag:char:38,Raw:bytes:39:1",
                    40, &l, &error))
      << error;
  ASSERT_EQ(l.Fields().size(), 7u);
  const int32_t lengths[] = {24, 2, 4, 4, 4, 1, 1};
  const FieldKind kinds[] = {FieldKind::Str, FieldKind::I16,  FieldKind::F32,  FieldKind::U32,
                             FieldKind::I32, FieldKind::Char, FieldKind::Bytes};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(l.Fields()[i].Length, lengths[i]) << i;
    EXPECT_EQ(l.Fields()[i].Kind, kinds[i]) << i;
  }
  // Lookup ignores case, and a missing name gives -1 rather than an error.
  EXPECT_EQ(l.Find("salary"), 2);
  EXPECT_EQ(l.Find("nothing"), -1);
}

// Whether a text is bad can depend on the record size: Age:i16:9 needs bytes 9 and 10, so it fails
// in a 10-byte record but would fit in one of 11.
struct BadLayout {
  const char *Text;
  int32_t RecordBytes;
  const char *Says;  // a piece of the message
};

class BadLayoutTest : public ::testing::TestWithParam<BadLayout> {};

TEST_P(BadLayoutTest, IsRefusedWithAClearMessage) {
  Layout l;
  std::string error;
  EXPECT_FALSE(Layout::Parse(GetParam().Text, GetParam().RecordBytes, &l, &error));
  EXPECT_NE(error.find(GetParam().Says), std::string::npos) << error;
}

// Some cases look valid at a glance. A and a clash because names are compared without case. A
// trailing comma opens an empty second field, and fields are counted from 1 in messages. The name
// image is refused although its bytes fit. The offset 4294967296 is 2^32, which would become a
// valid 0 if it were cut to 32 bits instead of being range checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadLayoutTest,
    ::testing::Values(BadLayout{"Age:int:0", 10, "unknown type \"int\""},
                      BadLayout{"Age:i16:9", 10, "lies outside the 10-byte record"},
                      BadLayout{"Name:str:0:11", 10, "lies outside the 10-byte record"},
                      BadLayout{"Name:str:0", 10, "needs a length"},
                      BadLayout{"Age:i16:0:4", 10, "i16 is 2 bytes; length 4"},
                      BadLayout{"Name:str:0:0", 10, "the length \"0\""},
                      BadLayout{"A:i16:0,a:i16:2", 10, "used twice"},
                      BadLayout{"Age:i16:-2", 10, "not a byte offset"},
                      BadLayout{"Age:i16:x", 10, "not a byte offset"},
                      BadLayout{"Age:i16", 10, "expected name:type:offset[:length]"},
                      BadLayout{"Age:i16:0,", 10, "layout field 2"},
                      BadLayout{":i16:0", 10, "the name is empty"},
                      BadLayout{"image:bytes:0:2", 10, "recno, deleted and image"},
                      BadLayout{"Age:i16:0:2:9", 10, "expected name:type:offset[:length]"},
                      BadLayout{"Big:i32:4294967296", 10, "not a byte offset"}));

TEST(LayoutTest, JsonFormMatchesTheTextForm) {
  Layout fromText, fromJson, fromObject;
  std::string error;
  ASSERT_TRUE(Layout::Parse("Name:str:0:8,Age:i16:8", 10, &fromText, &error)) << error;
  ASSERT_TRUE(Layout::ParseJson(R"([{"name":"Name","type":"str","offset":0,"length":8},
                                   {"name":"Age","type":"i16","offset":8}])",
                                10, &fromJson, &error))
      << error;
  ASSERT_TRUE(Layout::ParseJson(R"({"fields":[{"name":"Name","type":"str","offset":0,"length":8},
                                   {"name":"Age","type":"i16","offset":8}]})",
                                10, &fromObject, &error))
      << error;
  // The bare array and the object with a "fields" key must both give what the text form gave,
  // member by member.
  for (const Layout *l : {&fromJson, &fromObject}) {
    ASSERT_EQ(l->Fields().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(l->Fields()[i].Name, fromText.Fields()[i].Name);
      EXPECT_EQ(l->Fields()[i].Kind, fromText.Fields()[i].Kind);
      EXPECT_EQ(l->Fields()[i].Offset, fromText.Fields()[i].Offset);
      EXPECT_EQ(l->Fields()[i].Length, fromText.Fields()[i].Length);
    }
  }
}

TEST(LayoutTest, JsonErrorsNameTheField) {
  // In the "used twice" case the two fields share no byte (0 to 1, and 3), so only the name can be
  // the cause. An unknown key is refused even where its value agrees with the type, as size 2 does
  // for i16.
  const std::pair<const char *, const char *> cases[] = {
      {"[{\"name\":\"A\",\"type\":\"int\",\"offset\":0}]", "layout field 1 (\"A\"): unknown type"},
      {"[{\"name\":\"A\",\"type\":\"i16\",\"offset\":9}]", "lies outside"},
      {"[{\"name\":\"A\",\"type\":\"i16\"}]", "needs \"name\" and \"type\""},
      {"[{\"name\":\"A\",\"type\":\"i16\",\"offset\":0,\"size\":2}]", "unknown key \"size\""},
      {"[{\"name\":\"A\",\"type\":\"i16\",\"offset\":0},{\"name\":\"A\",\"type\":\"char\","
       "\"offset\":3}]",
       "used twice"},
      {"{\"cols\":[]}", "expected an array"},
      {"[{", "not valid JSON"},
  };
  for (const auto &[json, says] : cases) {
    Layout l;
    std::string error;
    EXPECT_FALSE(Layout::ParseJson(json, 10, &l, &error)) << json;
    EXPECT_NE(error.find(says), std::string::npos) << json << ": " << error;
  }
}

Segment Seg(int index, const char *name, int32_t offset, int32_t length, int16_t type) {
  Segment s;
  s.Index = index;
  s.Name = name;
  s.Offset = offset;
  s.Length = length;
  s.Type = type;
  return s;
}

TEST(LayoutTest, SegmentsGiveTheDefaultLayout) {
  // The demo's indexes: Name; City + Name; Age; Salary; Id, and some that
  // give no field.
  const std::vector<Segment> segments = {
      Seg(0, "Name", 4, 24, 3), Seg(1, "City", 28, 16, 3),   Seg(1, "Name", 4, 24, 3),
      Seg(2, "Age", 0, 5, 1),   Seg(3, "Salary", 44, 15, 4), Seg(4, "Id", 48, 10, 6),
      Seg(4, "Skip", 0, 3, 5),  Seg(4, "Odd", 0, 3, 12),     Seg(4, "Name", 52, 4, 7),
      Seg(4, "Out", 60, 4, 7),  Seg(4, "", 56, 1, 8),        Seg(4, "Tail", 57, 20, 3),
  };
  // Segments of several indexes merge into one list ordered by offset. Name at offset 4 occurs in
  // two indexes but gives one field, while Name at 52 is another place and becomes Name_2. A
  // nameless segment is called after its offset, field_56. Skip, Odd and Out give nothing; Out
  // starts at 60, just past the record's last byte.
  const Layout l = Layout::FromSegments(segments, 60);
  std::vector<std::string> names;
  for (const Field &f : l.Fields()) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Age", "Name", "City", "Salary", "Id", "Name_2",
                                             "field_56", "Tail"}));
  EXPECT_EQ(l.Fields()[0].Kind, FieldKind::I16);
  EXPECT_EQ(l.Fields()[3].Kind, FieldKind::F32);
  EXPECT_EQ(l.Fields()[4].Kind, FieldKind::U32);
  EXPECT_EQ(l.Fields()[5].Kind, FieldKind::I32);
  EXPECT_EQ(l.Fields()[6].Kind, FieldKind::Char);
  // Tail asks for 20 bytes from 57, but the record ends at 60, which leaves 3.
  EXPECT_EQ(l.Fields()[7].Length, 3);  // cut at the record's end, as keys are

  // Having no segments is not an error; it gives an empty layout.
  EXPECT_TRUE(Layout::FromSegments({}, 60).Empty());
}

TEST(LayoutTest, EveryTypeDecodesAndEncodesLittleEndian) {
  Layout l;
  std::string error;
  ASSERT_TRUE(Layout::Parse("S:str:0:6,A:i16:6,B:i32:8,C:u32:12,D:char:16,E:f32:17,F:bytes:21:3",
                            24, &l, &error))
      << error;
  uint8_t image[24];
  // The filler is neither zero nor an expected byte, so the comparison below also proves that
  // Encode pads a short string with zeros: "Lee" must clear bytes 3 to 5.
  std::memset(image, 0xEE, sizeof image);
  // Worked values: -42 is 0xFFD6, stored as D6 FF; 123456 is 0x0001E240, stored as 40 E2 01 00;
  // 12.5 has the bits 0x41480000, stored as 00 00 48 41 from byte 17, so fields need no alignment.
  const uint8_t want[24] = {'L',  'e',  'e',  0,    0,   0,    0xD6, 0xFF, 0x40, 0xE2, 0x01, 0x00,
                            0xFF, 0xFF, 0xFF, 0xFF, 'x', 0x00, 0x00, 0x48, 0x41, 0x01, 0xAB, 0x00};
  FieldValue v;
  v.Bytes = "Lee";
  ASSERT_TRUE(l.Encode(0, v, image, &error)) << error;
  v = {};
  v.Integer = -42;
  ASSERT_TRUE(l.Encode(1, v, image, &error)) << error;
  v.Integer = 123456;
  ASSERT_TRUE(l.Encode(2, v, image, &error)) << error;
  v.Integer = 4294967295;
  ASSERT_TRUE(l.Encode(3, v, image, &error)) << error;
  // Integer still holds the previous value here. Encode must take only the member that belongs to
  // the field's kind.
  v.Bytes = "x";
  ASSERT_TRUE(l.Encode(4, v, image, &error)) << error;
  v.Real = 12.5f;
  ASSERT_TRUE(l.Encode(5, v, image, &error)) << error;
  // The explicit length keeps the final zero byte, which a plain C string would lose.
  v.Bytes = std::string("\x01\xAB\x00", 3);
  ASSERT_TRUE(l.Encode(6, v, image, &error)) << error;
  EXPECT_EQ(0, std::memcmp(image, want, sizeof want));

  EXPECT_EQ(l.Decode(0, image).Bytes, "Lee");
  EXPECT_EQ(l.Decode(1, image).Integer, -42);
  EXPECT_EQ(l.Decode(2, image).Integer, 123456);
  // Integer is wider than 32 bits, so the largest u32 comes back as itself and not as -1.
  EXPECT_EQ(l.Decode(3, image).Integer, 4294967295);
  EXPECT_EQ(l.Decode(4, image).Bytes, "x");
  EXPECT_EQ(l.Decode(5, image).Real, 12.5f);
  EXPECT_EQ(l.Decode(6, image).Bytes, std::string("\x01\xAB\x00", 3));

  // A string that fills its field has no NUL and ends at the field's end; a
  // char of 0 is the empty text.
  std::memcpy(image, "ABCDEF", 6);
  image[16] = 0;
  EXPECT_EQ(l.Decode(0, image).Bytes, "ABCDEF");
  EXPECT_EQ(l.Decode(4, image).Bytes, "");
}

TEST(LayoutTest, EncodeRefusesWhatDoesNotFitAndLeavesTheImage) {
  Layout l;
  std::string error;
  ASSERT_TRUE(
      Layout::Parse("S:str:0:4,A:i16:4,C:u32:6,D:char:10,F:bytes:11:2,B:i32:13", 17, &l, &error));
  uint8_t image[17] = {};
  // Field is the position in the layout text above, where B comes last and is therefore 5. The
  // numbers sit one step outside their type's range.
  const struct {
    size_t Field;
    int64_t Integer;
    const char *Bytes;
    const char *Says;
  } cases[] = {
      {0, 0, "Smith", "5 bytes long; the field holds 4"},
      {1, 32768, "", "32768 is out of range for i16 (-32768..32767)"},
      {1, -32769, "", "out of range for i16"},
      {2, -1, "", "out of range for u32"},
      {2, 4294967296, "", "out of range for u32"},
      {5, 2147483648, "", "out of range for i32"},
      {3, 0, "xy", "one character"},
      {4, 0, "x", "holds 2 bytes; got 1"},
  };
  for (const auto &c : cases) {
    FieldValue v;
    v.Integer = c.Integer;
    v.Bytes = c.Bytes;
    EXPECT_FALSE(l.Encode(c.Field, v, image, &error)) << c.Says;
    EXPECT_NE(error.find(c.Says), std::string::npos) << error;
  }
  // Three bytes would fit the field of 4, but decoding ends a string at its first NUL and would
  // give back only "a", so the value is refused.
  FieldValue nul;
  nul.Bytes = std::string("a\0b", 3);
  EXPECT_FALSE(l.Encode(0, nul, image, &error));
  // The image began as zeros and every Encode above was refused, so any other byte would be a
  // partial write.
  for (uint8_t b : image) EXPECT_EQ(b, 0);
}

TEST(LayoutTest, NumbersParseRangeCheckedAndFloatsReadBackToTheSameBits) {
  FieldValue v;
  std::string error;
  EXPECT_TRUE(ParseNumber(FieldKind::I16, "-32768", &v, &error));
  EXPECT_EQ(v.Integer, -32768);
  EXPECT_TRUE(ParseNumber(FieldKind::U32, "4294967295", &v, &error));
  EXPECT_EQ(v.Integer, 4294967295);
  // The whole text must be a number: a leading space, a trailing letter and an empty text all
  // fail. 1e39 is well formed but beyond the largest f32, about 3.4e38.
  const std::pair<FieldKind, const char *> bad[] = {
      {FieldKind::I16, "32768"}, {FieldKind::I16, " 1"},
      {FieldKind::I16, "1.5"},   {FieldKind::I32, ""},
      {FieldKind::U32, "-1"},    {FieldKind::I32, "99999999999999999999999"},
      {FieldKind::F32, "1e39"},  {FieldKind::F32, "abc"},
      {FieldKind::F32, "1.0x"},  {FieldKind::F32, ""},
  };
  for (const auto &[kind, text] : bad) {
    EXPECT_FALSE(ParseNumber(kind, text, &v, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
  // The comma operator runs the parse first, so that the search sees the message it has just
  // written. The outer parentheses keep the macro from taking the comma as an argument separator.
  EXPECT_NE((ParseNumber(FieldKind::I16, "70000", &v, &error), error.find("out of range")),
            std::string::npos);

  // Special values and a sweep of random bit patterns: text and back gives
  // the same float (NaN stays NaN).
  EXPECT_EQ(FormatFloat(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(FormatFloat(std::nanf("")), "nan");
  EXPECT_EQ(FormatFloat(0.1f), "0.1");  // the shortest text that reads back
  EXPECT_EQ(FormatFloat(18436.9f), "18436.9");
  EXPECT_EQ(FormatFloat(16777216.0f), "16777216");
  // The sign of zero must survive, since -0 and 0 have different bits.
  EXPECT_EQ(FormatFloat(-0.0f), "-0");
  // The fixed seed gives the same bit patterns on every run, so a failure can be repeated.
  std::mt19937 random(20261231);
  for (int i = 0; i < 100000; ++i) {
    uint32_t bits = random();
    if (i < 3)
      bits = i == 0 ? 1u : i == 1 ? 0x7F7FFFFFu : 0x80800000u;  // smallest, largest, -min normal
    float f;
    std::memcpy(&f, &bits, sizeof f);
    const std::string text = FormatFloat(f);
    ASSERT_TRUE(ParseNumber(FieldKind::F32, text, &v, &error)) << text << ": " << error;
    // The text "nan" carries no payload bits, so a NaN can only be checked for being one.
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(v.Real));
    } else {
      uint32_t back;
      std::memcpy(&back, &v.Real, sizeof back);
      // Bits are compared instead of floats because -0 == 0 would hide a lost sign.
      ASSERT_EQ(back, bits) << text;
    }
  }
}

// Output is lowercase while input may mix cases. An odd number of digits or a character that is
// not a hex digit is refused.
TEST(LayoutTest, HexRoundTrips) {
  std::string bytes;
  EXPECT_EQ(ToHex(std::string_view("\x00\x7f\xff", 3)), "007fff");
  EXPECT_TRUE(FromHex("007FfF", &bytes));
  EXPECT_EQ(bytes, std::string("\x00\x7f\xff", 3));
  EXPECT_FALSE(FromHex("abc", &bytes));
  EXPECT_FALSE(FromHex("zz", &bytes));
}

}  // namespace
}  // namespace merix
