// Text encodings: the bytes of text fields as the files hold them (cp1252
// unless told otherwise) to and from UTF-8, through iconv.
//
// What to do with bytes the encoding cannot decode:
//   strict   fail, naming the byte and its position;
//   replace  write U+FFFD in their place (lossy);
//   escape   write each as a backslash, x and two lowercase hex digits,
//            and a literal backslash as two backslashes, so that Encode
//            reads every byte back: nothing is lost.
// Encode is the inverse. Under escape it reads those sequences back as the
// byte and the backslash (any other backslash sequence is an error); a character the
// encoding cannot hold is an error under strict and escape and becomes '?'
// under replace.
//
// A TextCodec holds iconv state: one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace merix {

enum class DecodeErrors { Strict, Replace, Escape };

// "strict", "replace", "escape"; false for anything else.
bool ParseDecodeErrors(std::string_view name, DecodeErrors *out);

class TextCodec {
 public:
  TextCodec();
  ~TextCodec();
  TextCodec(TextCodec &&) noexcept;
  TextCodec &operator=(TextCodec &&) noexcept;

  // Opens the conversions between `encoding` (any name iconv knows, e.g.
  // "cp1252", "latin1", "utf-8") and UTF-8. On failure *error says so.
  bool Open(const std::string &encoding, DecodeErrors policy, std::string *error);
  const std::string &Encoding() const;
  DecodeErrors Policy() const;

  // File bytes to UTF-8 text. Fails only under strict; *error then names
  // the first byte that cannot be decoded and its position.
  bool Decode(std::string_view bytes, std::string *text, std::string *error) const;
  // A name the file stores (a key segment's, the database's) as UTF-8: as
  // Decode, but never failing, since a name is a heading and no reason to
  // stop. Under strict, bytes that do not decode become U+FFFD (as under
  // replace); under escape they are escaped as Decode escapes them.
  std::string DecodeName(std::string_view bytes) const;
  // UTF-8 text to file bytes. Fails on text that is not UTF-8, on a bad
  // escape (under escape) and on a character the encoding cannot hold
  // (unless replace); *error says which and where.
  bool Encode(std::string_view text, std::string *bytes, std::string *error) const;

 private:
  struct State;
  std::unique_ptr<State> S;
};

}  // namespace merix
