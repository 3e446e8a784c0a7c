// merix info: what the headers of a database file and its index file say,
// the file lengths against them, the key definitions and the length of
// every list. Reads both files read-only.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "format.h"
#include "reader.h"
#include "records.h"

namespace merix::tool {

namespace {

// Json and Layout combine: Json picks the form and Layout picks the content, so both set print a
// JSON layout and neither prints the text report. Encoding applies to the names stored in the
// files and, under Layout, is handed on to the layout choice.
struct InfoOptions {
  std::string Db, Index, Encoding = "cp1252";
  bool Json = false, Layout = false;
};

// The layout the tool uses for DB (the key segments' fields) with the bytes
// between them as `bytes` fields, in the form --layout takes back.
int PrintLayout(const std::string &me, const InfoOptions &o, const PairReader &r) {
  merix::Layout layout;
  std::string error;
  RecordOptions ro;
  // Just the encoding is carried over; the other record options keep their defaults, so the layout
  // comes from the files and not from the command line.
  ro.Encoding = o.Encoding;
  if (!ChooseLayout(ro, &r, r.RecordBytes(), &layout, &error)) return CouldNotRun(me, "{}", error);
  // Done before the output form is chosen, so both forms show the gaps. With fields at bytes 0..3
  // and 10..13, for example, bytes 4..9 become a field of their own.
  layout = layout.WithGaps();
  if (o.Json) {
    fmt::print("{}\n", layout.Json());
    return 0;
  }
  const std::string text = layout.Text(&error);
  // Empty text alone is no failure, since a layout without fields has none. It is an error when
  // the layout does have fields; the message then points to --json as the other form.
  if (text.empty() && !layout.Empty()) return CouldNotRun(me, "{} (--json)", error);
  fmt::print("{}\n", text);
  return 0;
}

// Codes 1 and 9 share a name, so both reports print the number next to it. A code outside the list
// still gets a name, which lets a file with an odd definition be shown.
const char *TypeName(int type) {
  switch (type) {
    case 1: return "i16";
    case 2: return "char";
    case 3: return "str";
    case 4: return "f32";
    case 5: return "ignored";
    case 6: return "u32";
    case 7: return "i32";
    case 8: return "char (keys only)";
    case 9: return "i16";
    default: return "unknown";
  }
}

// First and Last are copied from the index header as they stand, while Nodes is counted by walking
// the list. When Damaged is set, Nodes covers just the nodes the walk handed over.
struct ListInfo {
  int32_t First = 0, Last = 0;
  int64_t Nodes = 0;
  bool Damaged = false;
};

// Everything is gathered before the report's first line is printed, so a failure to open or read
// the database leaves no half report on standard output. Disagreeing counts, a damaged list or an
// interrupted purge are findings, not failures: the result is still 0.
int RunInfo(const InfoOptions &o) {
  const std::string me = "merix info";
  PairReader r;
  std::string error;
  if (!OpenPair(me, o.Db, o.Index, &r, &error)) return CouldNotRun(me, "{}", error);
  TextCodec codec;
  if (!codec.Open(o.Encoding, DecodeErrors::Strict, &error)) return CouldNotRun(me, "{}", error);
  // The stored name and the segment names are text of the file's code page.
  const auto segments = [&](int i) {
    std::vector<Segment> segs = r.Segments(i);
    for (Segment &s : segs) s.Name = codec.DecodeName(s.Name);
    return segs;
  };
  const std::string storedName = codec.DecodeName(r.StoredName());
  const std::string foreign = ForeignIndexNote(r);
  // The note goes to standard error, which keeps the JSON on standard output parseable, and the
  // report carries on.
  if (!foreign.empty()) fmt::print(stderr, "{}: {}\n", me, foreign);
  // Leaves before the scan of all records below, as the layout needs none of its counts.
  if (o.Layout) return PrintLayout(me, o, r);
  const int64_t slot = static_cast<int64_t>(r.RecordBytes()) + format::kMarkBytes;
  int64_t deletedSlots = 0;
  // Counts the marks in the slots themselves, independently of the header's own count; returning
  // true keeps the walk going.
  if (r.ForEachRecord([&](const RecordView &v) {
        deletedSlots += v.Deleted ? 1 : 0;
        return true;
      }) != Status::Ok) {
    return CouldNotRun(me, "{}: could not be read to its end", o.Db);
  }
  // What is left after the header and the whole slots. With 64-byte records a slot is 69 bytes, so
  // a 1000-byte file with its 300-byte header holds 10 slots (690 bytes) and 10 trailing bytes.
  const int64_t trailing =
      r.DatabaseBytes() - static_cast<int64_t>(format::kDBHeaderBytes) - r.WholeSlots() * slot;

  ListInfo lists[format::kIndexCount];
  if (r.HasIndex()) {
    for (int i = 0; i < format::kIndexCount; ++i) {
      lists[i].First = format::GetI32(r.IndexHeader() + format::ListFirstAt(i));
      lists[i].Last = format::GetI32(r.IndexHeader() + format::ListLastAt(i));
      const Status s = r.ForEachInList(i, [&](const NodeView &) {
        ++lists[i].Nodes;
        return true;
      });
      // The status is kept per list instead of ending the run, so one bad list does not hide the
      // others. Any status but Ok counts as damage.
      lists[i].Damaged = s != Status::Ok;
    }
  }
  // These two figures have a meaning only with an index file; both reports use them after checking
  // HasIndex. A length of 2400 bytes gives 610 after the header: 2 nodes of 274 and 62 trailing
  // bytes.
  const int64_t nodes = format::NodeCapacity(r.IndexBytes());
  const int64_t indexTrailing = r.IndexBytes() - static_cast<int64_t>(format::kIndexHeaderBytes) -
                                nodes * static_cast<int64_t>(format::kNodeBytes);

  if (o.Json) {
    // The ordered type keeps the keys as inserted; the plain one would sort them by name.
    nlohmann::ordered_json j;
    j["database"] = {
        {"file", o.Db},
        {"length", r.DatabaseBytes()},
        {"stored_name", storedName},
        {"record_size", r.RecordBytes()},
        {"number_of_records", r.NumberOfRecs()},
        {"number_of_deleted_records", r.NumberOfDeletedRecs()},
        {"whole_slots", r.WholeSlots()},
        {"trailing_bytes", trailing},
        {"count_disagrees", r.CountDisagrees()},
        {"deleted_slots", deletedSlots},
        {"purge_journal", r.JournalPresent()},
        {"leftovers", LeftoverNotes(o.Db, o.Index)},
    };
    // Without an index file the "index" key is absent, not null.
    if (r.HasIndex()) {
      nlohmann::ordered_json idx;
      idx["file"] = o.Index;
      idx["length"] = r.IndexBytes();
      idx["whole_nodes"] = nodes;
      idx["trailing_bytes"] = indexTrailing;
      nlohmann::ordered_json ix = nlohmann::ordered_json::array();
      for (int i = 0; i < format::kIndexCount; ++i) {
        // Starting from an explicit array makes an index without segments come out as [] instead
        // of null.
        nlohmann::ordered_json segs = nlohmann::ordered_json::array();
        for (const Segment &s : segments(i))
          segs.push_back({{"entry", s.Entry},
                          {"name", s.Name},
                          {"type", s.Type},
                          {"type_name", TypeName(s.Type)},
                          {"offset", s.Offset},
                          {"length", s.Length}});
        ix.push_back({{"index", i},
                      {"first", lists[i].First},
                      {"last", lists[i].Last},
                      {"list_length", lists[i].Nodes},
                      {"list_damaged", lists[i].Damaged},
                      {"segments", segs}});
      }
      idx["indexes"] = ix;
      j["index"] = idx;
    }
    // Names and keys are bytes of the file's code page: shown, not rejected.
    fmt::print("{}\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    return 0;
  }

  fmt::print("database file   {}\n", o.Db);
  fmt::print("  length        {} bytes: the 300-byte header and {} of {} bytes{}\n",
             r.DatabaseBytes(), Counted(r.WholeSlots(), "whole slot"), slot,
             trailing > 0 ? fmt::format(", then {} bytes of an incomplete slot", trailing) : "");
  fmt::print("  stored name   {}\n", Escaped(storedName));
  fmt::print("  record size   {} bytes (and the 5-byte mark)\n", r.RecordBytes());
  fmt::print("  records       {} counted in the header{}\n", r.NumberOfRecs(),
             r.CountDisagrees() ? fmt::format(" - DISAGREES with the {} of the file",
                                              Counted(r.WholeSlots(), "whole slot"))
                                : ", as the file length says");
  // The two numbers come from different places, the marks and the header, and are shown side by
  // side without a verdict.
  fmt::print("  deleted       {} the deleted mark; the header counts {}\n",
             Counted(deletedSlots, "slot carries", "slots carry"),
             Counted(r.NumberOfDeletedRecs(), "deletion"));
  if (r.JournalPresent())
    fmt::print("  purge         INTERRUPTED: {} lies beside it; `merix recover {}` completes it\n",
               r.JournalPath(), o.Db);
  for (const std::string &note : LeftoverNotes(o.Db, o.Index))
    fmt::print("  leftover      {}\n", note);
  if (!r.HasIndex()) {
    fmt::print("index file      none given (--index IDX)\n");
    return 0;
  }
  fmt::print("index file      {}\n", o.Index);
  fmt::print(
      "  length        {} bytes: the 1790-byte header and {} of 274 bytes{}\n", r.IndexBytes(),
      Counted(nodes, "whole node"),
      indexTrailing > 0 ? fmt::format(", then {} bytes of an incomplete node", indexTrailing) : "");
  for (int i = 0; i < format::kIndexCount; ++i) {
    const std::vector<Segment> segs = segments(i);
    // First and last appear once the walk has counted a node; the JSON form gives them in every
    // case.
    fmt::print("  index {}       {} in its list{}{}\n", i, Counted(lists[i].Nodes, "node"),
               lists[i].Damaged ? ", which is damaged (`merix check` says where)" : "",
               lists[i].Nodes > 0
                   ? fmt::format(" (first {}, last {})", lists[i].First, lists[i].Last)
                   : "");
    if (segs.empty()) fmt::print("    no key segment: every key is empty\n");
    for (const Segment &s : segs)
      fmt::print("    segment {}   {:<16} type {} ({}), offset {}, length {}\n", s.Entry,
                 Escaped(s.Name), s.Type, TypeName(s.Type), s.Offset, s.Length);
  }
  return 0;
}

}  // namespace

void AddInfo(CLI::App &app, int *status) {
  // The options are shared because parsing fills them and the callback reads them after this
  // function has returned; the callback's copy of the pointer keeps them alive.
  auto o = std::make_shared<InfoOptions>();
  auto *cmd = app.add_subcommand(
      "info", "what the headers say: counts, record size, lengths, key definitions, lists");
  cmd->add_option("DB", o->Db, "the database file")->required();
  cmd->add_option("--index", o->Index, "its index file");
  cmd->add_flag("--json", o->Json, "one JSON object instead of text");
  cmd->add_option("--encoding", o->Encoding,
                  "the code page of the stored names (any name iconv knows)")
      ->capture_default_str();
  cmd->add_flag("--layout", o->Layout,
                "print only the record layout: the key segments' fields and the bytes between "
                "them, in the form --layout takes (with --json: a JSON layout file)");
  cmd->footer(
      "Reads both files read-only and changes nothing.\n"
      "Example:\n"
      "  merix info people.db --index people.idx\n"
      "  merix info people.db --index people.idx --json\n"
      "  merix info people.db --index people.idx --layout --json > people.layout.json");
  cmd->callback([o, status] { *status = RunInfo(*o); });
}

}  // namespace merix::tool
