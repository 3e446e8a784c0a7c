// Text encodings: cp1252 both ways, the three policies for bytes that do not
// decode, and the escape policy keeping every byte.
#include "text_encoding.h"

#include <gtest/gtest.h>

namespace merix {
namespace {

TextCodec Open(const char *encoding, DecodeErrors policy) {
  TextCodec c;
  std::string error;
  EXPECT_TRUE(c.Open(encoding, policy, &error)) << error;
  return c;
}

TEST(TextEncodingTest, Cp1252BothWays) {
  TextCodec c = Open("cp1252", DecodeErrors::Strict);
  std::string text, bytes, error;
  // e acute, the euro sign (0x80), o umlaut, and plain ASCII.
  ASSERT_TRUE(c.Decode("Caf\xE9 \x80 5 K\xF6ln", &text, &error)) << error;
  EXPECT_EQ(text, "Caf\xC3\xA9 \xE2\x82\xAC 5 K\xC3\xB6ln");
  ASSERT_TRUE(c.Encode(text, &bytes, &error)) << error;
  EXPECT_EQ(bytes, "Caf\xE9 \x80 5 K\xF6ln");
  // Backslashes are plain characters outside the escape policy.
  ASSERT_TRUE(c.Decode("C:\\x41", &text, &error));
  EXPECT_EQ(text, "C:\\x41");
  ASSERT_TRUE(c.Encode(text, &bytes, &error));
  EXPECT_EQ(bytes, "C:\\x41");
}

TEST(TextEncodingTest, UndecodableBytesFollowThePolicy) {
  // 0x81 and 0x8D have no character in cp1252.
  const std::string bytes = "a\x81" "b\\\x8D";
  std::string text, error;

  TextCodec strict = Open("cp1252", DecodeErrors::Strict);
  EXPECT_FALSE(strict.Decode(bytes, &text, &error));
  EXPECT_NE(error.find("byte 0x81 at position 1"), std::string::npos) << error;

  TextCodec replace = Open("cp1252", DecodeErrors::Replace);
  ASSERT_TRUE(replace.Decode(bytes, &text, &error));
  EXPECT_EQ(text, "a\xEF\xBF\xBD" "b\\\xEF\xBF\xBD");

  TextCodec escape = Open("cp1252", DecodeErrors::Escape);
  ASSERT_TRUE(escape.Decode(bytes, &text, &error));
  EXPECT_EQ(text, "a\\x81b\\\\\\x8d");
  std::string back;
  ASSERT_TRUE(escape.Encode(text, &back, &error)) << error;
  EXPECT_EQ(back, bytes);
}

TEST(TextEncodingTest, EscapeKeepsEveryByteOfEveryString) {
  TextCodec escape = Open("cp1252", DecodeErrors::Escape);
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  std::string text, back, error;
  ASSERT_TRUE(escape.Decode(all, &text, &error)) << error;
  ASSERT_TRUE(escape.Encode(text, &back, &error)) << error;
  EXPECT_EQ(back, all);

  // The same through UTF-8 as the file's encoding: invalid sequences escape.
  TextCodec utf8 = Open("utf-8", DecodeErrors::Escape);
  const std::string mixed = "\xC3\xA9\xC3\x28\xFF ok \\";
  ASSERT_TRUE(utf8.Decode(mixed, &text, &error)) << error;
  EXPECT_EQ(text, "\xC3\xA9\\xc3(\\xff ok \\\\");
  ASSERT_TRUE(utf8.Encode(text, &back, &error)) << error;
  EXPECT_EQ(back, mixed);
}

TEST(TextEncodingTest, EncodeErrorsSayWhatAndWhere) {
  std::string bytes, error;
  TextCodec strict = Open("cp1252", DecodeErrors::Strict);
  EXPECT_FALSE(strict.Encode("\xE6\x97\xA5", &bytes, &error));  // a CJK character
  EXPECT_NE(error.find("U+65E5"), std::string::npos) << error;
  EXPECT_NE(error.find("cannot be written in cp1252"), std::string::npos) << error;
  EXPECT_FALSE(strict.Encode("ab\xFF", &bytes, &error));
  EXPECT_NE(error.find("not UTF-8"), std::string::npos) << error;

  TextCodec replace = Open("cp1252", DecodeErrors::Replace);
  ASSERT_TRUE(replace.Encode("a\xE6\x97\xA5z", &bytes, &error)) << error;
  EXPECT_EQ(bytes, "a?z");

  TextCodec escape = Open("cp1252", DecodeErrors::Escape);
  for (const char *bad : {"C:\\path", "end\\", "\\x4", "\\xg0"}) {
    EXPECT_FALSE(escape.Encode(bad, &bytes, &error)) << bad;
    EXPECT_NE(error.find("backslash"), std::string::npos) << error;
  }

  TextCodec none;
  EXPECT_FALSE(none.Open("no-such-encoding", DecodeErrors::Strict, &error));
  EXPECT_NE(error.find("unknown text encoding"), std::string::npos);
}

TEST(TextEncodingTest, PolicyNames) {
  DecodeErrors p;
  EXPECT_TRUE(ParseDecodeErrors("escape", &p));
  EXPECT_EQ(p, DecodeErrors::Escape);
  EXPECT_FALSE(ParseDecodeErrors("ignore", &p));
}

}  // namespace
}  // namespace merix
