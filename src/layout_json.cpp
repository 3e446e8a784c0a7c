// Layout files: the JSON form of a layout. Kept apart from layout.cpp so
// that only this file needs the JSON parser.
#include <nlohmann/json.hpp>

#include "layout.h"

namespace merix {

// Each array item passes through Parse alone, then FromFields judges the collected fields
// together, so a clash between two fields surfaces only at the end. Json writes the object form
// that this method reads back.
bool Layout::ParseJson(std::string_view json, int32_t recordBytes, Layout *out,
                       std::string *error) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  const nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded()) {
    *error = "not valid JSON";
    return false;
  }
  // Points into doc rather than copying, so doc must outlive the loop.
  const nlohmann::json *list = &doc;
  if (doc.is_object()) {
    const auto it = doc.find("fields");
    if (it == doc.end()) {
      *error = "expected an array of fields or an object with \"fields\"";
      return false;
    }
    list = &*it;
  }
  if (!list->is_array()) {
    *error = "expected an array of fields or an object with \"fields\"";
    return false;
  }
  std::vector<Field> fields;
  size_t n = 0;
  for (const auto &item : *list) {
    ++n;
    const std::string what = "layout field " + std::to_string(n);
    if (!item.is_object()) {
      *error = what + ": expected an object {\"name\", \"type\", \"offset\"[, \"length\"]}";
      return false;
    }
    // A misspelt optional key such as "lenght" would otherwise pass silently as a missing length.
    for (const auto &[key, value] : item.items()) {
      if (key != "name" && key != "type" && key != "offset" && key != "length") {
        *error = what + ": unknown key \"" + key + "\" (name, type, offset, length)";
        return false;
      }
      (void)value;
    }
    const auto name = item.find("name");
    const auto type = item.find("type");
    const auto offset = item.find("offset");
    const auto length = item.find("length");
    // A number written as 24.0 is a float to the parser and is refused here.
    if (name == item.end() || !name->is_string() || type == item.end() || !type->is_string() ||
        offset == item.end() || !offset->is_number_integer()) {
      *error = what + ": needs \"name\" and \"type\" (strings) and \"offset\" (a whole number)";
      return false;
    }
    if (length != item.end() && !length->is_number_integer()) {
      *error = what + ": \"length\" must be a whole number";
      return false;
    }
    // Build the text form of this one field and let the one parser judge
    // it, so both forms give the same messages.
    const std::string typeName = type->get<std::string>();
    const auto off = offset->get<int64_t>();
    const int64_t len = length == item.end() ? 0 : length->get<int64_t>();
    Layout one;
    std::string spec = "x:" + typeName + ":" + std::to_string(off);
    // An explicit length of 0 is still passed on, so it is judged differently from an absent one.
    if (length != item.end()) spec += ":" + std::to_string(len);
    // A comma or colon in the type would split the spec into extra fields or parts.
    if (typeName.find_first_of(",:") != std::string::npos) {
      *error = what + " (\"" + name->get<std::string>() + "\"): unknown type \"" + typeName +
               "\"; the types are i16, i32, u32, char, str, f32, bytes";
      return false;
    }
    if (!Parse(spec, recordBytes, &one, error)) {
      const std::string why = error->substr(error->find("): ") + 3);
      *error = what + " (\"" + name->get<std::string>() + "\"): " + why;
      return false;
    }
    Field f = one.Fields()[0];
    f.Name = name->get<std::string>();
    fields.push_back(std::move(f));
  }
  return FromFields(std::move(fields), recordBytes, out, error);
}

std::string Layout::Json() const {
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const Field &f : Fields_) {
    nlohmann::ordered_json j = {
        {"name", f.Name}, {"type", FieldKindName(f.Kind)}, {"offset", f.Offset}};
    // Other kinds have a fixed size, so their type alone implies the length.
    if (f.Kind == FieldKind::Str || f.Kind == FieldKind::Bytes) j["length"] = f.Length;
    fields.push_back(std::move(j));
  }
  nlohmann::ordered_json doc = {{"fields", std::move(fields)}};
  // Without the replace handler, dump throws on invalid UTF-8; a name altered this way does not
  // read back as the same bytes.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace merix
