// merix create: a new, empty database file (and index file with its key
// definitions), byte for byte what SETUPDATABASE, one CREATEINDEX per key
// and an OPENDATABASE/CLOSEDATABASE produce.
#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bulk.h"
#include "commands.h"
#include "format.h"
#include "layout.h"
#include "text_encoding.h"

namespace merix::tool {

namespace {

struct CreateOptions {
  std::string Db, Index, Encoding = "cp1252";
  int32_t Size = 0;
  std::vector<std::string> Keys;
  std::string KeysFrom;
};

// The key definitions stored in index file `path`, byte for byte (the names
// as the file holds them).
bool KeysOf(const std::string &path, std::vector<KeyDefinition> *keys, std::string *error) {
  uint8_t h[format::kIndexHeaderBytes];
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = fmt::format("{}: cannot be read ({})", path, std::strerror(errno));
    return false;
  }
  const size_t n = std::fread(h, 1, sizeof h, f);
  std::fclose(f);
  if (n != sizeof h) {
    *error = fmt::format("{}: not an index file ({} bytes, shorter than its {}-byte header)", path,
                         n, format::kIndexHeaderBytes);
    return false;
  }
  for (int i = 0; i < format::kIndexCount; ++i) {
    for (int j = 0; j < format::kSegmentCount; ++j) {
      const uint8_t *p = h + format::SegmentAt(i, j);
      if (format::GetI16(p + format::kSegInUseOffset) == 0) continue;
      KeyDefinition k;
      k.Index = i;
      k.Entry = j;
      const char *name = reinterpret_cast<const char *>(p + format::kSegNameOffset);
      k.Name.assign(name, strnlen(name, format::kSegNameBytes - 1));
      k.Offset = format::GetI32(p + format::kSegOffsetOffset);
      k.Length = format::GetI32(p + format::kSegLengthOffset);
      k.Type = format::GetI16(p + format::kSegTypeOffset);
      keys->push_back(std::move(k));
    }
  }
  return true;
}

// The bytes a key of type `type` reads at its offset (a string: at least
// its first), or 0 for a type that reads none (ignored, unknown codes).
int32_t KeyBytes(int type) {
  switch (type) {
    case format::kInt16:
    case format::kInt16Alt: return 2;
    case format::kChar:
    case format::kKeyChar:
    case format::kString: return 1;
    case format::kFloat:
    case format::kUInt32:
    case format::kInt32: return 4;
    default: return 0;
  }
}

// A key that reads outside the record is refused: its key would be made of
// bytes beyond the image. A string key may name more characters than the
// record has left (the key then stops at the record's end): that is said
// once, and allowed, as the library allows it.
bool InsideRecord(const KeyDefinition &k, int32_t size, std::string *error) {
  const int32_t need = KeyBytes(k.Type);
  if (need == 0) return true;
  if (k.Offset < 0 || static_cast<int64_t>(k.Offset) + need > size) {
    *error = fmt::format(
        "key \"{}\" (index {} entry {}): offset {} lies outside the {}-byte "
        "record",
        k.Name, k.Index, k.Entry, k.Offset, size);
    return false;
  }
  if (k.Type == format::kString && static_cast<int64_t>(k.Offset) + k.Length > size) {
    fmt::print(stderr,
               "merix create: key \"{}\" (index {} entry {}): {} characters from offset {} run "
               "past the {}-byte record; its keys stop at the record's end\n",
               k.Name, k.Index, k.Entry, k.Length, k.Offset, size);
  }
  return true;
}

// A whole number in lo..hi, read as the layouts read numbers.
bool ToInt(const std::string &s, int64_t lo, int64_t hi, int64_t *out) {
  return ParseInt64(s, out) && *out >= lo && *out <= hi;
}

// The type codes by number or by the layouts' names.
bool TypeCode(const std::string &s, int *out) {
  static const struct {
    const char *Name;
    int Code;
  } names[] = {{"i16", 1},     {"char", 2}, {"str", 3}, {"f32", 4},
               {"ignored", 5}, {"u32", 6},  {"i32", 7}, {"keychar", 8}};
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
  if (!o.KeysFrom.empty() && !KeysOf(o.KeysFrom, &keys, &error))
    return CouldNotRun("merix create", "{}", error);
  for (const std::string &t : o.Keys) {
    KeyDefinition k;
    if (!ParseKey(t, &k, &error)) return CouldNotRun("merix create", "{}", error);
    std::string stored;
    if (!codec.Encode(k.Name, &stored, &error))
      return CouldNotRun("merix create", "--key \"{}\": the name: {}", t, error);
    k.Name = stored;
    // A --key replaces the copied definition of its index and entry.
    std::erase_if(keys,
                  [&](const KeyDefinition &c) { return c.Index == k.Index && c.Entry == k.Entry; });
    keys.push_back(k);
  }
  if ((!o.Keys.empty() || !o.KeysFrom.empty()) && o.Index.empty()) {
    return CouldNotRun("merix create",
                       "--key and --keys-from need --index IDX: the definitions live in the "
                       "index file");
  }
  for (const KeyDefinition &k : keys)
    if (!InsideRecord(k, o.Size, &error)) return CouldNotRun("merix create", "{}", error);
  if (CreatePair(o.Db, o.Size, o.Index, keys, &error) != Status::Ok) {
    return CouldNotRun("merix create", "{}", error);
  }
  fmt::print("created {} (records of {} bytes){}\n", o.Db, o.Size,
             o.Index.empty()
                 ? ""
                 : fmt::format(" and {} ({})", o.Index,
                               Counted(static_cast<int64_t>(keys.size()), "key segment")));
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
  cmd->add_option("--keys-from", o->KeysFrom,
                  "copy every key definition of this index file (names byte for byte); a --key "
                  "replaces the one of its INDEX:ENTRY");
  cmd->footer(
      "The files are exactly those SETUPDATABASE, CREATEINDEX per key and one\n"
      "OPENDATABASE/CLOSEDATABASE leave; the stored name is DB as given (a path of more than\n"
      "79 characters: its file name, cut to 79 if need be). A key that reads outside the\n"
      "record is refused; a string key longer than the bytes left is allowed, with a word.\n"
      "Example:\n"
      "  merix create people.db --size 64 --index people.idx \\\n"
      "      --key 0:0:str:NAME:0:24 --key 1:0:str:CITY:24:16 --key 1:1:str:NAME:0:24\n"
      "  merix create empty.db --size 64 --index empty.idx --keys-from people.idx");
  cmd->callback([o, status] { *status = RunCreate(*o); });
}

}  // namespace merix::tool
