// Harness 3: the tool's parsers. Layouts in text and JSON form, CSV and
// JSON import (and raw images), text encodings and numbers, each with the
// promise it makes checked on what it accepts:
//  * a layout's fields lie inside the record, and every field decoded from
//    any image encodes back and decodes to the same value;
//  * an import yields exactly Records images of the record size;
//  * under the escape policy, decoding then encoding gives back every byte;
//  * a number parsed and formatted reads back to the same value.
//
// Input: one byte choosing the parser, one byte of options, then the text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "layout.h"
#include "records_in.h"
#include "text_encoding.h"

#ifndef MERIX_FUZZ_ENTRY
#define MERIX_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace {

using merix::DecodeErrors;
using merix::FieldKind;
using merix::FieldValue;
using merix::Layout;
using merix::TextCodec;

[[noreturn]] void Fail(const char *what, const std::string &detail) {
  fprintf(stderr, "merix fuzz_parsers: %s: %s\n", what, detail.c_str());
  abort();
}

bool SameValue(FieldKind kind, const FieldValue &a, const FieldValue &b) {
  switch (kind) {
    case FieldKind::I16:
    case FieldKind::I32:
    case FieldKind::U32: return a.Integer == b.Integer;
    case FieldKind::F32: return std::memcmp(&a.Real, &b.Real, sizeof a.Real) == 0;
    default: return a.Bytes == b.Bytes;
  }
}

// The promises of a layout that parsed: every field inside the record, and
// decode / encode / decode the same over `image`.
void CheckLayout(const Layout &layout, int32_t recordBytes, std::vector<uint8_t> image) {
  image.resize(static_cast<size_t>(recordBytes), 0);
  for (size_t i = 0; i < layout.Fields().size(); ++i) {
    const merix::Field &f = layout.Fields()[i];
    if (f.Offset < 0 || f.Length <= 0 || static_cast<int64_t>(f.Offset) + f.Length > recordBytes)
      Fail("layout field outside the record", f.Name);
    const FieldValue v = layout.Decode(i, image.data());
    std::vector<uint8_t> copy = image;
    std::string error;
    if (!layout.Encode(i, v, copy.data(), &error))
      Fail("a decoded value does not encode back", f.Name + ": " + error);
    if (!SameValue(f.Kind, layout.Decode(i, copy.data()), v))
      Fail("a value does not read back", f.Name);
  }
}

// Layouts the import cases use: every type, and none (images only).
const char *const kLayouts[] = {
    "name:str:0:12,n:i16:12,c:char:14,w:i32:16,u:u32:20,f:f32:24,b:bytes:28:4",
    "",
    "Name:str:0:24,Age:i16:24,Salary:f32:26",
};
const int32_t kLayoutBytes[] = {32, 16, 30};
const char *const kEncodings[] = {"cp1252", "latin1", "utf-8"};

void Import(merix::tool::InputFormat format, uint8_t options, std::string_view text) {
  const int which = options % 3;
  // No fields: the layout the tool has for a pair without key segments.
  Layout layout = Layout::FromSegments({}, kLayoutBytes[which]);
  std::string error;
  if (kLayouts[which][0] != '\0' &&
      !Layout::Parse(kLayouts[which], kLayoutBytes[which], &layout, &error))
    Fail("a fixed layout does not parse", error);
  TextCodec codec;
  const DecodeErrors policy = static_cast<DecodeErrors>((options / 3) % 3);
  if (!codec.Open(kEncodings[(options / 9) % 3], policy, &error)) return;
  merix::fuzz::WriteFile("in", std::vector<uint8_t>(text.begin(), text.end()));
  merix::tool::ImportInput in;
  if (merix::tool::ReadInput("in", format, layout, codec, &in, &error)) {
    const int32_t bytes = layout.RecordBytes();
    if (in.Records < 0 ||
        in.Images.size() != static_cast<size_t>(in.Records) * static_cast<size_t>(bytes))
      Fail("import images", std::to_string(in.Images.size()) + " bytes for " +
                                std::to_string(in.Records) + " records");
  }
}

void Codec(uint8_t options, std::string_view bytes) {
  TextCodec codec;
  std::string error;
  const DecodeErrors policy = static_cast<DecodeErrors>(options % 3);
  if (!codec.Open(kEncodings[(options / 3) % 3], policy, &error)) return;
  std::string text;
  if (!codec.Decode(bytes, &text, &error)) {
    if (policy != DecodeErrors::Strict) Fail("decode failed outside strict", error);
    return;
  }
  std::string back;
  const bool encoded = codec.Encode(text, &back, &error);
  if (policy == DecodeErrors::Escape && (!encoded || back != bytes))
    Fail("escape lost bytes", encoded ? "different bytes" : error);
  // Any text at all, as the user may write it into an import.
  std::string any;
  codec.Encode(bytes, &any, &error);
}

void Number(uint8_t options, std::string_view text) {
  static const FieldKind kKinds[] = {FieldKind::I16, FieldKind::I32, FieldKind::U32,
                                     FieldKind::F32};
  const FieldKind kind = kKinds[options % 4];
  FieldValue v;
  std::string error;
  if (!merix::ParseNumber(kind, text, &v, &error)) return;
  const std::string shown =
      kind == FieldKind::F32 ? merix::FormatFloat(v.Real) : merix::FormatInteger(v.Integer);
  FieldValue again;
  if (!merix::ParseNumber(kind, shown, &again, &error))
    Fail("a formatted number does not parse", shown + ": " + error);
  if (!SameValue(kind, v, again) && !(kind == FieldKind::F32 && std::isnan(v.Real)))
    Fail("a number does not read back", shown);
}

}  // namespace

extern "C" int MERIX_FUZZ_ENTRY(const uint8_t *data, size_t size) {
  merix::fuzz::EnterWorkDir();
  if (size < 2) return 0;
  const uint8_t target = data[0] % 8;
  const uint8_t options = data[1];
  const std::string_view text(reinterpret_cast<const char *>(data + 2), size - 2);
  const int32_t recordBytes = 1 + options * 7;  // 1 .. 1786
  std::string error;
  switch (target) {
    case 0:
    case 1: {
      Layout layout;
      const bool ok = target == 0 ? Layout::Parse(text, recordBytes, &layout, &error)
                                  : Layout::ParseJson(text, recordBytes, &layout, &error);
      if (ok) {
        const size_t at = text.size() / 2;  // an image from the input itself
        CheckLayout(layout, recordBytes, std::vector<uint8_t>(data + 2 + at, data + size));
      }
      break;
    }
    case 2: Import(merix::tool::InputFormat::Csv, options, text); break;
    case 3:
      Import((options / 27) % 2 != 0 ? merix::tool::InputFormat::JsonLines
                                     : merix::tool::InputFormat::Json,
             options, text);
      break;
    case 4: Import(merix::tool::InputFormat::Raw, options, text); break;
    case 5: Codec(options, text); break;
    case 6: Number(options, text); break;
    case 7: {
      std::string out;
      if (merix::FromHex(text, &out) && merix::ToHex(out) != std::string(text)) {
        // Either case reads; what is written is lowercase.
        std::string lower(text);
        for (char &c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        if (merix::ToHex(out) != lower) Fail("hex does not read back", lower);
      }
      break;
    }
  }
  merix::fuzz::ClearWorkDir();
  return 0;
}
