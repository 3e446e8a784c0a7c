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
  const std::string bytes =
      "a\x81"
      "b\\\x8D";
  std::string text, error;

  TextCodec strict = Open("cp1252", DecodeErrors::Strict);
  EXPECT_FALSE(strict.Decode(bytes, &text, &error));
  EXPECT_NE(error.find("byte 0x81 at position 1"), std::string::npos) << error;

  TextCodec replace = Open("cp1252", DecodeErrors::Replace);
  ASSERT_TRUE(replace.Decode(bytes, &text, &error));
  EXPECT_EQ(text,
            "a\xEF\xBF\xBD"
            "b\\\xEF\xBF\xBD");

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

  // Forms the system's UTF-8 decoder takes but no UTF-8 text holds (five
  // and six bytes, U+110000): escaped too, so the text is UTF-8 and reads
  // back (found by fuzz/fuzz_parsers).
  const std::string lenient = "\xF8\x88\x80\x80\x80|\xFC\x84\x80\x80\x80\x80|\xF4\x90\x80\x80";
  ASSERT_TRUE(utf8.Decode(lenient, &text, &error)) << error;
  EXPECT_EQ(text, "\\xf8\\x88\\x80\\x80\\x80|\\xfc\\x84\\x80\\x80\\x80\\x80|\\xf4\\x90\\x80\\x80");
  ASSERT_TRUE(utf8.Encode(text, &back, &error)) << error;
  EXPECT_EQ(back, lenient);
  TextCodec strict = Open("utf-8", DecodeErrors::Strict);
  EXPECT_FALSE(strict.Decode(lenient, &text, &error));
  EXPECT_NE(error.find("byte 0xf8 at position 0"), std::string::npos) << error;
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

// Text handed to Encode must be UTF-8 in its one shortest form: overlong
// forms (which would smuggle a '/' or a NUL past a check), surrogates and
// code points past U+10FFFF are refused, whatever the policy; a file whose
// encoding is UTF-8 decodes them as bytes that are not text.
TEST(TextEncodingTest, StrictUtf8RefusesOverlongForms) {
  const char *bad[] = {
      "\xC0\xAF",          // '/' in two bytes
      "\xC1\xBF",          // 0x7F in two bytes
      "\xE0\x80\xAF",      // '/' in three bytes
      "\xE0\x9F\xBF",      // U+07FF in three bytes
      "\xF0\x80\x80\xAF",  // '/' in four bytes
      "\xF0\x8F\xBF\xBF",  // U+FFFF in four bytes
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xC3",              // cut short
  };
  for (DecodeErrors policy : {DecodeErrors::Strict, DecodeErrors::Replace, DecodeErrors::Escape}) {
    TextCodec c = Open("cp1252", policy);
    for (const char *b : bad) {
      std::string bytes, error;
      EXPECT_FALSE(c.Encode(std::string("a") + b, &bytes, &error)) << b;
      EXPECT_NE(error.find("not UTF-8 (byte 0x"), std::string::npos) << error;
      EXPECT_NE(error.find("at position 1"), std::string::npos) << error;
    }
  }
  TextCodec utf8 = Open("utf-8", DecodeErrors::Strict);
  std::string text, error;
  EXPECT_FALSE(utf8.Decode("ok\xC0\xAF", &text, &error));
  EXPECT_NE(error.find("byte 0xc0 at position 2"), std::string::npos) << error;
  EXPECT_FALSE(utf8.Decode("\xE0\x80\xAF", &text, &error));
  // The shortest forms are text.
  ASSERT_TRUE(utf8.Decode("\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", &text, &error)) << error;
}

// The escape policy on the way in: \\ and \xNN (either case) are the
// backslash and the byte, whatever the code page makes of the byte; a
// character the code page lacks is an error as under strict (only replace
// writes '?'); outside the escape policy a backslash is a character.
TEST(TextEncodingTest, EscapesOnTheWayIn) {
  TextCodec escape = Open("cp1252", DecodeErrors::Escape);
  const struct {
    const char *Text, *Bytes;
  } good[] = {
      {"\\\\", "\\"},
      {"a\\\\b", "a\\b"},
      {"\\x41", "A"},
      {"\\x81\\x8D", "\x81\x8D"},         // bytes cp1252 has no character for
      {"\\xAB\\xab", "\xAB\xAB"},         // either case
      {"\\\\x41", "\\x41"},               // an escaped backslash, then text
      {"\xE2\x82\xAC\\x80", "\x80\x80"},  // the euro sign, and its byte escaped
  };
  for (const auto &g : good) {
    std::string bytes, error;
    ASSERT_TRUE(escape.Encode(g.Text, &bytes, &error)) << g.Text << ": " << error;
    EXPECT_EQ(bytes, g.Bytes) << g.Text;
  }
  std::string bytes, error;
  EXPECT_FALSE(escape.Encode("\xE6\x97\xA5", &bytes, &error));  // a CJK character
  EXPECT_NE(error.find("U+65E5"), std::string::npos) << error;
  EXPECT_NE(error.find("cannot be written in cp1252"), std::string::npos) << error;
  EXPECT_FALSE(escape.Encode("ok\\x4", &bytes, &error));
  EXPECT_NE(error.find("a backslash at position 2"), std::string::npos) << error;

  TextCodec strict = Open("cp1252", DecodeErrors::Strict);
  ASSERT_TRUE(strict.Encode("\\x41\\\\", &bytes, &error)) << error;
  EXPECT_EQ(bytes, "\\x41\\\\");
  // And on the way out only the escape policy doubles a backslash.
  std::string text;
  ASSERT_TRUE(escape.Decode("C:\\d\x81", &text, &error)) << error;
  EXPECT_EQ(text, "C:\\\\d\\x81");
  ASSERT_TRUE(strict.Decode("C:\\d", &text, &error)) << error;
  EXPECT_EQ(text, "C:\\d");
}

// Names never fail: cp1252 decoded, an undecodable byte replaced (strict)
// or escaped (escape, as import reads it back).
TEST(TextEncodingTest, NamesDecodeWithoutFailing) {
  EXPECT_EQ(Open("cp1252", DecodeErrors::Strict)
                .DecodeName("STRA\xDF"
                            "E"),
            "STRA\xC3\x9F"
            "E");
  EXPECT_EQ(Open("cp1252", DecodeErrors::Strict).DecodeName("A\x81"), "A\xEF\xBF\xBD");
  EXPECT_EQ(Open("cp1252", DecodeErrors::Escape).DecodeName("A\x81"), "A\\x81");
  EXPECT_EQ(Open("utf-8", DecodeErrors::Strict)
                .DecodeName("STRA\xDF"
                            "E"),
            "STRA\xEF\xBF\xBD"
            "E");
  EXPECT_EQ(TextCodec().DecodeName("A\xDF"), "A\xEF\xBF\xBD");
}

TEST(TextEncodingTest, PolicyNames) {
  DecodeErrors p;
  EXPECT_TRUE(ParseDecodeErrors("escape", &p));
  EXPECT_EQ(p, DecodeErrors::Escape);
  EXPECT_FALSE(ParseDecodeErrors("ignore", &p));
}

}  // namespace
}  // namespace merix
