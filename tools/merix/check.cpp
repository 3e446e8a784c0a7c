// merix check: every inconsistency the database file and its index file
// hold, each named by file and offset. Exit 0 clean, 1 damage found, 2 the
// files could not be read (or are not a database). Reads both files
// read-only.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "progress.h"
#include "verifier.h"

namespace merix::tool {

namespace {

struct CheckOptions {
  std::string Db, Index;
  bool Json = false;
};

int RunCheck(const CheckOptions &o) {
  VerifyReport r;
  {
    Progress bar("checking " + o.Db);
    r = Verify(o.Db, o.Index, [&](double f) { bar.Update(f); });
  }
  if (!r.Opened) return CouldNotRun("merix check", "{}", r.Error);
  // Not a finding about the files' bytes: a note that leaves the status.
  for (const std::string &note : LeftoverNotes(o.Db, o.Index))
    fmt::print(stderr, "merix check: note: {}\n", note);
  auto fileOf = [&](const Finding &f) {
    return f.File == Finding::Where::Database ? o.Db : o.Index;
  };
  // A record size no slot can have: the library refuses the file, which is
  // no database file (the findings still say what its header holds).
  bool notADatabase = false;
  for (const Finding &f : r.Findings) notADatabase = notADatabase || f.Code == "record-size";
  const int damage = notADatabase ? 2 : 1;
  if (o.Json) {
    nlohmann::ordered_json j;
    j["database"] = o.Db;
    if (!o.Index.empty()) j["index"] = o.Index;
    j["clean"] = r.Clean();
    j["records"] = r.Records;
    j["nodes"] = r.Nodes;
    j["total"] = r.Total;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Finding &f : r.Findings) {
      nlohmann::ordered_json e;
      e["file"] = fileOf(f);
      e["which"] = f.File == Finding::Where::Database ? "database" : "index";
      e["offset"] = f.Offset;
      if (f.List >= 0) e["list"] = f.List;
      e["code"] = f.Code;
      e["message"] = f.Message;
      list.push_back(std::move(e));
    }
    j["findings"] = std::move(list);
    fmt::print("{}\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    return r.Clean() ? 0 : damage;
  }
  for (const Finding &f : r.Findings) {
    if (f.Offset >= 0)
      fmt::print("{}: offset {}: {} [{}]\n", fileOf(f), f.Offset, f.Message, f.Code);
    else
      fmt::print("{}: {} [{}]\n", fileOf(f), f.Message, f.Code);
  }
  const std::string files = o.Index.empty() ? o.Db : o.Db + " and " + o.Index;
  if (r.Clean()) {
    fmt::print("{}: clean ({}, {})\n", files, Counted(r.Records, "record"),
               Counted(r.Nodes, "node"));
    return 0;
  }
  fmt::print("{}: {} ({}, {} examined)\n", files, Counted(r.Total, "finding"),
             Counted(r.Records, "record"), Counted(r.Nodes, "node"));
  return damage;
}

}  // namespace

void AddCheck(CLI::App &app, int *status) {
  auto o = std::make_shared<CheckOptions>();
  auto *cmd = app.add_subcommand("check",
                                 "verify both files: every inconsistency, by file and offset (exit "
                                 "0 clean, 1 damage, 2 unreadable)");
  cmd->add_option("DB", o->Db, "the database file")->required();
  cmd->add_option("--index", o->Index,
                  "its index file (its lists are checked against the records)");
  cmd->add_flag("--json", o->Json, "the findings as one JSON object");
  cmd->footer(
      "Reads both files read-only and changes nothing. Each finding is one line:\n"
      "FILE: offset N: what is wrong [code]. Exit status: 0 clean, 1 damage found,\n"
      "2 a file could not be read or is not a database file.\n"
      "Example:\n"
      "  merix check people.db --index people.idx");
  cmd->callback([o, status] { *status = RunCheck(*o); });
}

}  // namespace merix::tool
