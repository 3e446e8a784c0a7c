// Text encodings over iconv. Most text in these files is plain ASCII, which
// every encoding we are likely to meet maps to itself: such text is copied
// without a call into iconv.
#include "text_encoding.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace merix {

namespace {

const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

std::string Hex2(unsigned char c) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", c);
  return buf;
}

bool AllAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The length of the UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Length(std::string_view s, size_t i, uint32_t *cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  uint32_t v = 0;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return n;
}

// Runs `cd` over [in, in + inLeft) appending to *out until the input is done
// or the converter stops at a sequence it cannot take. Returns 0 when all
// was converted, else the errno (EILSEQ, EINVAL) with *in/*inLeft at the
// sequence.
int Convert(iconv_t cd, const char **in, size_t *inLeft, std::string *out) {
  char buf[1024];
  while (true) {
    char *o = buf;
    size_t oLeft = sizeof buf;
    // iconv's declaration takes char **; it does not write the input.
    char *i = const_cast<char *>(*in);
    const size_t r = inLeft == nullptr ? iconv(cd, nullptr, nullptr, &o, &oLeft)
                                       : iconv(cd, &i, inLeft, &o, &oLeft);
    const int e = r == static_cast<size_t>(-1) ? errno : 0;
    if (inLeft != nullptr) *in = i;
    out->append(buf, sizeof buf - oLeft);
    if (e == E2BIG) continue;
    if (e != 0) {
      iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
      return e;
    }
    if (inLeft == nullptr) return 0;
    // Flush any shift state the converter holds.
    inLeft = nullptr;
  }
}

}  // namespace

bool ParseDecodeErrors(std::string_view name, DecodeErrors *out) {
  if (name == "strict")
    *out = DecodeErrors::Strict;
  else if (name == "replace")
    *out = DecodeErrors::Replace;
  else if (name == "escape")
    *out = DecodeErrors::Escape;
  else
    return false;
  return true;
}

struct TextCodec::State {
  std::string Encoding;
  DecodeErrors Policy = DecodeErrors::Strict;
  iconv_t ToUtf8 = kNoIconv;
  iconv_t FromUtf8 = kNoIconv;
  bool AsciiSame = false;  // bytes 0x00..0x7F are those characters both ways
  // The file's encoding is UTF-8 itself, which the system's decoder takes
  // too leniently (five- and six-byte forms, code points past U+10FFFF):
  // Decode checks such bytes by Encode's rule instead.
  bool Utf8Source = false;

  ~State() {
    if (ToUtf8 != kNoIconv) iconv_close(ToUtf8);
    if (FromUtf8 != kNoIconv) iconv_close(FromUtf8);
  }
};

TextCodec::TextCodec() : S(std::make_unique<State>()) {}
TextCodec::~TextCodec() = default;
TextCodec::TextCodec(TextCodec &&) noexcept = default;
TextCodec &TextCodec::operator=(TextCodec &&) noexcept = default;

const std::string &TextCodec::Encoding() const { return S->Encoding; }
DecodeErrors TextCodec::Policy() const { return S->Policy; }

bool TextCodec::Open(const std::string &encoding, DecodeErrors policy, std::string *error) {
  auto s = std::make_unique<State>();
  s->Encoding = encoding;
  s->Policy = policy;
  s->ToUtf8 = iconv_open("UTF-8", encoding.c_str());
  s->FromUtf8 = iconv_open(encoding.c_str(), "UTF-8");
  if (s->ToUtf8 == kNoIconv || s->FromUtf8 == kNoIconv) {
    *error = "unknown text encoding \"" + encoding + "\" (try cp1252, latin1, utf-8, cp437, cp850)";
    return false;
  }
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  std::string there, back;
  const char *in = ascii.data();
  size_t left = ascii.size();
  if (Convert(s->ToUtf8, &in, &left, &there) == 0 && there == ascii) {
    in = ascii.data();
    left = ascii.size();
    s->AsciiSame = Convert(s->FromUtf8, &in, &left, &back) == 0 && back == ascii;
  }
  // U+110000 in four bytes: no text holds it; a decoder that passes it on
  // unchanged reads UTF-8.
  const std::string beyond = "\xF4\x90\x80\x80";
  std::string passed;
  in = beyond.data();
  left = beyond.size();
  s->Utf8Source = Convert(s->ToUtf8, &in, &left, &passed) == 0 && passed == beyond;
  S = std::move(s);
  return true;
}

bool TextCodec::Decode(std::string_view bytes, std::string *text, std::string *error) const {
  text->clear();
  const bool escape = S->Policy == DecodeErrors::Escape;
  // Appends decoded text, doubling its backslashes under escape.
  const auto put = [&](std::string_view run) {
    if (!escape) {
      text->append(run);
      return;
    }
    for (char c : run) {
      if (c == '\\') text->push_back('\\');
      text->push_back(c);
    }
  };
  if (S->AsciiSame && AllAscii(bytes)) {
    put(bytes);
    return true;
  }
  if (S->ToUtf8 == kNoIconv) {
    *error = "no text encoding opened";
    return false;
  }
  // One byte that cannot be decoded, at `pos`: the policy decides.
  const auto undecodable = [&](unsigned char c, size_t pos) {
    switch (S->Policy) {
      case DecodeErrors::Strict:
        *error = "byte 0x" + Hex2(c) + " at position " + std::to_string(pos) + " is not " +
                 S->Encoding + " text (--decode-errors replace or escape passes it)";
        return false;
      case DecodeErrors::Replace: text->append("\xEF\xBF\xBD"); break;
      case DecodeErrors::Escape: text->append("\\x" + Hex2(c)); break;
    }
    return true;
  };
  if (S->Utf8Source) {
    for (size_t i = 0; i < bytes.size();) {
      uint32_t cp = 0;
      const size_t n = Utf8Length(bytes, i, &cp);
      if (n > 0) {
        put(bytes.substr(i, n));
        i += n;
        continue;
      }
      if (!undecodable(static_cast<unsigned char>(bytes[i]), i)) return false;
      ++i;
    }
    return true;
  }
  const char *in = bytes.data();
  size_t left = bytes.size();
  std::string run;
  while (true) {
    run.clear();
    const int e = Convert(S->ToUtf8, &in, &left, &run);
    put(run);
    if (e == 0) return true;
    // `in` stands at a byte (or an unfinished sequence) that cannot be
    // decoded: deal with one byte and go on after it.
    if (!undecodable(static_cast<unsigned char>(*in), static_cast<size_t>(in - bytes.data())))
      return false;
    ++in;
    --left;
  }
}

std::string TextCodec::DecodeName(std::string_view bytes) const {
  std::string text, error;
  if (Decode(bytes, &text, &error)) return text;
  TextCodec lenient;
  if (lenient.Open(S->Encoding, DecodeErrors::Replace, &error) &&
      lenient.Decode(bytes, &text, &error))
    return text;
  // No encoding opened: the bytes, with what is not ASCII replaced.
  text.clear();
  for (unsigned char c : bytes) {
    if (c < 0x80)
      text.push_back(static_cast<char>(c));
    else
      text.append("\xEF\xBF\xBD");
  }
  return text;
}

bool TextCodec::Encode(std::string_view text, std::string *bytes, std::string *error) const {
  bytes->clear();
  const bool escape = S->Policy == DecodeErrors::Escape;
  // Checks that the text is UTF-8 before iconv sees it, so that iconv's one
  // error code means "the encoding cannot hold this character".
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = Utf8Length(text, i, &cp);
    if (n == 0) {
      *error = "the text is not UTF-8 (byte 0x" + Hex2(static_cast<unsigned char>(text[i])) +
               " at position " + std::to_string(i) + ")";
      return false;
    }
    i += n;
  }
  // Converts one run of plain text.
  const auto convert = [&](std::string_view run) -> bool {
    if (S->AsciiSame && AllAscii(run)) {
      bytes->append(run);
      return true;
    }
    if (S->FromUtf8 == kNoIconv) {
      *error = "no text encoding opened";
      return false;
    }
    const char *in = run.data();
    size_t left = run.size();
    while (true) {
      const int e = Convert(S->FromUtf8, &in, &left, bytes);
      if (e == 0) return true;
      uint32_t cp = 0;
      const size_t at = static_cast<size_t>(in - run.data());
      size_t n = Utf8Length(run, at, &cp);
      if (n == 0) n = 1;
      if (S->Policy != DecodeErrors::Replace) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
        *error = std::string("the character ") + buf + " (\"" + std::string(run.substr(at, n)) +
                 "\") cannot be written in " + S->Encoding;
        return false;
      }
      std::string q;
      const char *qi = "?";
      size_t ql = 1;
      if (Convert(S->FromUtf8, &qi, &ql, &q) != 0 || q.empty()) q = "?";
      bytes->append(q);
      in += n;
      left -= n;
    }
  };
  if (!escape) return convert(text);
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (!convert(text.substr(start, i - start))) return false;
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      if (!convert("\\")) return false;
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      bytes->push_back(
          static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      *error = "a backslash at position " + std::to_string(i) +
               " starts neither \\\\ nor \\xNN (--decode-errors escape writes a backslash as \\\\)";
      return false;
    }
    start = i + 1;
  }
  return convert(text.substr(start));
}

}  // namespace merix
