// The text every output form shows for a field's value, and what import
// compares a value with to tell an edited field: integers in decimal,
// floats by FormatFloat, text decoded to UTF-8, bytes in hex. Header-only:
// the import code is also built without the rest of the tool (fuzz/).
#pragma once

#include <string>

#include "layout.h"
#include "text_encoding.h"

namespace merix::tool {

// Fails only when a text field cannot be decoded under the strict policy
// (*error: the codec's message).
inline bool FieldText(FieldKind kind, const FieldValue &v, const TextCodec &codec,
                      std::string *text, std::string *error) {
  switch (kind) {
    case FieldKind::I16:
    case FieldKind::I32:
    case FieldKind::U32: *text = FormatInteger(v.Integer); return true;
    case FieldKind::F32: *text = FormatFloat(v.Real); return true;
    case FieldKind::Char:
    case FieldKind::Str: return codec.Decode(v.Bytes, text, error);
    case FieldKind::Bytes: *text = ToHex(v.Bytes); return true;
  }
  return false;
}

}  // namespace merix::tool
