// merix create: a new, empty database file (and index file with its key
// definitions), byte for byte what SETUPDATABASE, one CREATEINDEX per key
// and an OPENDATABASE/CLOSEDATABASE produce.
#include <fmt/core.h>

#include "bulk.h"
#include "commands.h"
#include "layout.h"
#include "text_encoding.h"

namespace merix::tool {

namespace {

struct CreateOptions {
  std::string Db, Index, Encoding = "cp1252";
  int32_t Size = 0;
  std::vector<std::string> Keys;
};

// A whole number in lo..hi, read as the layouts read numbers.
bool ToInt(const std::string &s, int64_t lo, int64_t hi, int64_t *out) {
  return ParseInt64(s, out) && *out >= lo && *out <= hi;
}

// The type codes by number or by the layouts' names.
bool TypeCode(const std::string &s, int *out) {
  static const struct {
    const char *Name;
    int Code;
  } names[] = {{"i16", 1}, {"char", 2}, {"str", 3}, {"f32", 4}, {"ignored", 5},
               {"u32", 6}, {"i32", 7}, {"keychar", 8}};
  for (const auto &n : names)
    if (s == n.Name) return *out = n.Code, true;
  int64_t v = 0;
  if (!ToInt(s, -32768, 32767, &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

// INDEX:ENTRY:TYPE:NAME:OFFSET:LENGTH; the name may hold colons.
bool ParseKey(const std::string &text, KeyDefinition *k, std::string *error) {
  std::vector<size_t> colons;
  for (size_t p = 0; p < text.size(); ++p)
    if (text[p] == ':') colons.push_back(p);
  if (colons.size() < 5) {
    *error = "--key \"" + text + "\": expected INDEX:ENTRY:TYPE:NAME:OFFSET:LENGTH";
    return false;
  }
  const size_t a = colons[0], b = colons[1], c = colons[2];
  const size_t e = colons[colons.size() - 1], d = colons[colons.size() - 2];
  int64_t v[4];
  const std::string parts[4] = {text.substr(0, a), text.substr(a + 1, b - a - 1),
                                text.substr(d + 1, e - d - 1), text.substr(e + 1)};
  const char *what[4] = {"INDEX (0 to 4)", "ENTRY (0 to 4)", "OFFSET", "LENGTH"};
  const int64_t lo[4] = {0, 0, INT32_MIN, INT32_MIN}, hi[4] = {4, 4, INT32_MAX, INT32_MAX};
  for (int n = 0; n < 4; ++n) {
    if (!ToInt(parts[n], lo[n], hi[n], &v[n])) {
      *error = "--key \"" + text + "\": " + what[n] + " \"" + parts[n] + "\" is not valid";
      return false;
    }
  }
  const std::string type = text.substr(b + 1, c - b - 1);
  if (!TypeCode(type, &k->Type)) {
    *error = "--key \"" + text + "\": TYPE \"" + type +
             "\" is neither a code nor one of i16 char str f32 ignored u32 i32 keychar";
    return false;
  }
  k->Index = static_cast<int>(v[0]);
  k->Entry = static_cast<int>(v[1]);
  k->Name = text.substr(c + 1, d - c - 1);
  k->Offset = static_cast<int32_t>(v[2]);
  k->Length = static_cast<int32_t>(v[3]);
  return true;
}

int RunCreate(const CreateOptions &o) {
  std::vector<KeyDefinition> keys;
  std::string error;
  // Segment names are stored in the file's code page, as an old program
  // passing its own strings to CREATEINDEX stores them.
  TextCodec codec;
  if (!o.Keys.empty() && !codec.Open(o.Encoding, DecodeErrors::Strict, &error))
    return CouldNotRun("merix create", "{}", error);
  for (const std::string &t : o.Keys) {
    KeyDefinition k;
    if (!ParseKey(t, &k, &error)) return CouldNotRun("merix create", "{}", error);
    std::string stored;
    if (!codec.Encode(k.Name, &stored, &error))
      return CouldNotRun("merix create", "--key \"{}\": the name: {}", t, error);
    k.Name = stored;
    keys.push_back(k);
  }
  if (!keys.empty() && o.Index.empty()) {
    return CouldNotRun("merix create",
                       "--key needs --index IDX: the definitions live in the index file");
  }
  if (CreatePair(o.Db, o.Size, o.Index, keys, &error) != Status::Ok) {
    return CouldNotRun("merix create", "{}", error);
  }
  fmt::print("created {} (records of {} bytes){}\n", o.Db, o.Size,
             o.Index.empty() ? "" : fmt::format(" and {} ({})", o.Index,
                                                   Counted(static_cast<int64_t>(keys.size()),
                                                           "key segment")));
  return 0;
}

}  // namespace

void AddCreate(CLI::App &app, int *status) {
  auto o = std::make_shared<CreateOptions>();
  auto *cmd = app.add_subcommand("create", "a new, empty database (and index file with its keys)");
  cmd->add_option("DB", o->Db, "the database file to create (must not exist)")->required();
  cmd->add_option("--size", o->Size, "bytes of one record image, 1 to 65534")->required();
  cmd->add_option("--index", o->Index, "the index file to create (must not exist)");
  cmd->add_option("--key", o->Keys,
                  "a key segment INDEX:ENTRY:TYPE:NAME:OFFSET:LENGTH, as CREATEINDEX takes it; "
                  "TYPE is a code 1-9 or i16 char str f32 ignored u32 i32 keychar; repeatable");
  cmd->add_option("--encoding", o->Encoding,
                  "the code page the segment names are stored in (any name iconv knows)")
      ->capture_default_str();
  cmd->footer(
      "The files are exactly those SETUPDATABASE, CREATEINDEX per key and one\n"
      "OPENDATABASE/CLOSEDATABASE leave; the stored name is DB as given.\n"
      "Example:\n"
      "  merix create people.db --size 64 --index people.idx \\\n"
      "      --key 0:0:str:NAME:0:24 --key 1:0:str:CITY:24:16 --key 1:1:str:NAME:0:24");
  cmd->callback([o, status] { *status = RunCreate(*o); });
}

}  // namespace merix::tool
