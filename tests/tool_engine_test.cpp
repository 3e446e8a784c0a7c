// The built `merix` program's engine-facing commands: the reading commands
// change no byte and no time even of files nobody may write; check's exit
// codes and findings; a purge journal and a count disagreement reported,
// then mended by recover and repair --count; a few rows imported in place
// and a killed in-place import undone; create, find, undelete,
// reindex and purge; every failure one clear line and exit status 2.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "append_in_place.h"
#include "format.h"
#include "merix.h"
#include "platform/platform.h"
#include "purge_journal.h"
#include "reader.h"
#include "registry.h"
#include "support/pairs.h"
#include "support/tempdir.h"
#include "support/untouched.h"

namespace {

#if defined(MERIX_TOOL_PATH) && !defined(_WIN32)

namespace ft = merix::format;
namespace pf = merix::platform;
using merix::test::MakePair;
using merix::test::ReadFile;
using merix::test::SmallImage;
using merix::test::SmallKeys;
using merix::test::TempDir;
using merix::test::WriteFile;
using Bytes = std::vector<uint8_t>;
constexpr int32_t kSize = merix::test::kSmallRecBytes;

struct Outcome {
  int Status = -1;
  std::string Out, Err;
  int ErrLines() const {
    int n = 0;
    for (char c : Err) n += c == '\n';
    return n;
  }
};

// Runs merix with `args`; as the user `nobody` when asked (and when this
// process may change its user), so that a write would be refused.
Outcome Merix(const std::vector<std::string> &args, bool asNobody = false) {
  const std::string out = "tool.out", err = "tool.err";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (asNobody && ::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(MERIX_TOOL_PATH));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(MERIX_TOOL_PATH, argv.data());
    ::_exit(127);
  }
  Outcome r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const Bytes o = ReadFile(out), e = ReadFile(err);
  r.Out.assign(o.begin(), o.end());
  r.Err.assign(e.begin(), e.end());
  return r;
}

bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

struct Tool : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    ASSERT_TRUE(MakePair("p.db", kSize, "p.idx", SmallKeys(),
                         {SmallImage("mango", 4), SmallImage("apple", 1), SmallImage("peach", 9),
                          SmallImage("Apple", 2)},
                         {3}));
  }
};

TEST_F(Tool, ReadingCommandsChangeNothingEvenWhereNobodyMayWrite) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // nobody may enter, not write
  ASSERT_EQ(::chmod("p.db", 0444), 0);
  ASSERT_EQ(::chmod("p.idx", 0444), 0);
  const Bytes db = ReadFile("p.db");
  const merix::test::Untouched files({"p.db", "p.idx"});
  const std::vector<std::vector<std::string>> commands = {
      {"info", "p.db", "--index", "p.idx"},
      {"info", "p.db", "--index", "p.idx", "--json"},
      {"check", "p.db", "--index", "p.idx"},
      {"check", "p.db", "--index", "p.idx", "--json"},
      {"find", "p.db", "--index", "p.idx", "0", "apple"},
      {"find", "p.db", "--index", "p.idx", "0", "--partial", "--key-text", "pp"},
      {"dump", "p.db", "--index", "p.idx", "--order", "0", "--format", "csv"},
  };
  for (const auto &c : commands) {
    const Outcome r = Merix(c, true);
    EXPECT_EQ(r.Status, 0) << c[0] << ": " << r.Err;
  }
  files.Expect();
  // The writing commands are refused there, in one line.
  const Outcome w = Merix({"undelete", "p.db", "3", "--index", "p.idx"}, true);
  if (::geteuid() == 0) {
    EXPECT_EQ(w.Status, 2);
    EXPECT_EQ(w.ErrLines(), 1) << w.Err;
    EXPECT_TRUE(Has(w.Err, "p.db: cannot be written")) << w.Err;
  }
  // A purge there gives the system's reason.
  const Outcome p = Merix({"purge", "p.db", "--index", "p.idx"}, true);
  if (::geteuid() == 0) {
    EXPECT_EQ(p.Status, 2);
    EXPECT_EQ(p.ErrLines(), 1) << p.Err;
    EXPECT_TRUE(Has(p.Err, "merix purge: p.db: Permission denied; the purge changed nothing"))
        << p.Err;
  }
  EXPECT_EQ(ReadFile("p.db"), db);
}

TEST_F(Tool, CheckExitCodesAndFindings) {
  Outcome r = Merix({"check", "p.db", "--index", "p.idx"});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out, "clean (4 records, 20 nodes)")) << r.Out;

  Bytes x = ReadFile("p.idx");
  const int32_t head = ft::GetI32(x.data() + ft::ListFirstAt(0));
  ft::PutI32(x.data() + head + ft::kNodePreviousOffset, 1790);  // the head links back
  WriteFile("p.idx", x);
  r = Merix({"check", "p.db", "--index", "p.idx"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(Has(r.Out, "p.idx: offset " + std::to_string(head + 270) + ": list 0: node at " +
                             std::to_string(head) + " links back to 1790, expected 0"))
      << r.Out;
  r = Merix({"check", "p.db", "--index", "p.idx", "--json"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(Has(r.Out, "\"code\": \"back-link\"")) << r.Out;

  WriteFile("junk.db", Bytes(40, 'j'));
  r = Merix({"check", "junk.db"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.ErrLines(), 1) << r.Err;
  EXPECT_TRUE(Has(r.Err, "junk.db: not a database file")) << r.Err;
  // Long enough for a header, with a record size no slot can have: what it
  // holds is listed, and it is no database file all the same.
  WriteFile("junk.db", Bytes(1000, 'j'));
  for (const char *json : {"", "--json"}) {
    std::vector<std::string> args{"check", "junk.db"};
    if (*json) args.push_back(json);
    r = Merix(args);
    EXPECT_EQ(r.Status, 2) << json << r.Out << r.Err;
    EXPECT_TRUE(Has(r.Out, "record-size")) << r.Out;
  }

  // More findings of one kind than are listed: the count is of them all.
  std::vector<Bytes> many;
  for (int k = 0; k < 10; ++k) many.push_back(SmallImage("m" + std::to_string(k)));
  ASSERT_TRUE(MakePair("q.db", kSize, "q.idx", SmallKeys(), many));
  x = ReadFile("q.idx");
  for (int32_t at = 1790; at + 274 <= static_cast<int32_t>(x.size()); at += 274)
    ft::PutI32(x.data() + at + ft::kNodeDBOffsetOffset, 7);  // no record starts there
  WriteFile("q.idx", x);
  r = Merix({"check", "q.db", "--index", "q.idx"});
  EXPECT_EQ(r.Status, 1);
  int listed = 0, unlisted = 0;
  std::istringstream lines(r.Out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"((\d+) more findings of this kind)")))
      unlisted += std::stoi(m[1]);
    else if (!line.empty() && line.back() == ']')
      ++listed;
  }
  EXPECT_GT(unlisted, 0) << r.Out;
  EXPECT_TRUE(Has(r.Out, ": " + std::to_string(listed + unlisted) + " findings (")) << r.Out;
  // The walk in list order leaves those nodes out, says so, and exits 1.
  r = Merix({"dump", "q.db", "--index", "q.idx", "--order", "0"});
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_TRUE(Has(r.Err, "which is no record of the database")) << r.Err;
}

TEST_F(Tool, JournalAndCountReportedThenMended) {
  // An interrupted purge: its journal (prepared, not committed) and a
  // temporary beside the database.
  merix::purge::Plan plan;
  plan.Db = (dir / "p.db").string();
  plan.TempDb = merix::purge::TempPath(plan.Db);
  plan.Idx = (dir / "p.idx").string();
  plan.TempIdx = merix::purge::TempPath(plan.Idx);
  {
    merix::purge::Journal j;
    ASSERT_EQ(j.Begin(plan), merix::Status::Ok);
  }
  WriteFile(plan.TempDb, Bytes(3, 't'));
  const Bytes journal = ReadFile(merix::purge::JournalPath("p.db"));
  Outcome r = Merix({"info", "p.db", "--index", "p.idx"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(Has(r.Err, "merix recover p.db")) << r.Err;
  r = Merix({"check", "p.db", "--index", "p.idx"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(Has(r.Out, "[purge-journal]")) << r.Out;
  EXPECT_EQ(ReadFile(merix::purge::JournalPath("p.db")), journal) << "reading does not recover";
  r = Merix({"recover", "p.db"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "undid the interrupted command")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "had not committed")) << r.Out;
  EXPECT_EQ(merix::test::FileSize(merix::purge::JournalPath("p.db")), -1);
  EXPECT_EQ(merix::test::FileSize(plan.TempDb), -1);
  r = Merix({"recover", "p.db"});
  EXPECT_TRUE(Has(r.Out, "no interrupted command")) << r.Out;

  // Committed: recover says it completed it.
  plan.TempDb = merix::purge::TempPath(plan.Db);
  plan.TempIdx = merix::purge::TempPath(plan.Idx);
  {
    merix::purge::Journal j;
    ASSERT_EQ(j.Begin(plan), merix::Status::Ok);
    ASSERT_EQ(j.Commit(), merix::Status::Ok);
  }
  const Bytes db = ReadFile("p.db"), idx = ReadFile("p.idx");
  WriteFile(plan.TempDb, db);
  WriteFile(plan.TempIdx, idx);
  r = Merix({"recover", "p.db"});
  EXPECT_TRUE(Has(r.Out, "completed the interrupted command")) << r.Out;
  EXPECT_EQ(merix::test::FileSize(plan.TempIdx), -1);

  // A temporary no journal names (a rebuild killed by an older version):
  // mentioned by the reading commands, removed by recover.
  const std::string stray = "p.idx.reindex-12-abc";
  WriteFile(stray, Bytes(5, 'x'));
  r = Merix({"info", "p.db", "--index", "p.idx"});
  EXPECT_TRUE(Has(r.Out, "leftover      " + stray)) << r.Out;
  r = Merix({"check", "p.db", "--index", "p.idx"});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Err, stray)) << r.Err;
  r = Merix({"recover", "p.db", "--index", "p.idx"});
  EXPECT_TRUE(Has(r.Out, "removed " + stray)) << r.Out;
  EXPECT_EQ(merix::test::FileSize(stray), -1);

  // A count the length disagrees with: said once by reading, reported by
  // check, written back by repair --count.
  Bytes d = ReadFile("p.db");
  ft::PutI32(d.data() + ft::kDBNumberOfRecsOffset, 6);
  WriteFile("p.db", d);
  r = Merix({"info", "p.db", "--index", "p.idx"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.ErrLines(), 1) << r.Err;
  EXPECT_TRUE(Has(r.Err, "counts 6 records but the file holds 4 whole slots")) << r.Err;
  r = Merix({"check", "p.db", "--index", "p.idx"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(Has(r.Out, "[count-length]")) << r.Out;
  r = Merix({"repair", "--count", "p.db"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "record count 6 -> 4")) << r.Out;
  r = Merix({"check", "p.db", "--index", "p.idx"});
  EXPECT_EQ(r.Status, 0) << r.Out;
}

TEST_F(Tool, CreateFindUndeleteReindexPurge) {
  Outcome r =
      Merix({"create", "n.db", "--size", "24", "--index", "n.idx", "--key", "0:0:str:TEXT:0:20",
             "--key", "1:0:i16:NUMBER:20:6", "--key", "2:0:char:LETTER:22:1", "--key",
             "2:1:3:TEXT:0:20", "--key", "4:0:str:SHORT:0:2"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  ASSERT_TRUE(MakePair("m.db", kSize, "m.idx", SmallKeys(), {}));
  EXPECT_EQ(ReadFile("n.idx"), ReadFile("m.idx"));
  r = Merix({"create", "n.db", "--size", "24"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_TRUE(Has(r.Err, "n.db: exists already")) << r.Err;
  r = Merix({"create", "q.db", "--size", "24", "--index", "q.idx", "--key", "0:7:str:X:0:1"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(merix::test::FileSize("q.db"), -1);

  // find: exact ignores case, partial does not; values by segment.
  r = Merix({"find", "p.db", "--index", "p.idx", "0", "APPLE", "--format", "csv"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "\n4,0,") && Has(r.Out, "\n2,0,")) << r.Out;
  // As with dump, the image is in CSV and JSON unless --no-image, and not in
  // a table that has fields to show.
  EXPECT_TRUE(Has(r.Out, ",image\r\n")) << r.Out;
  r = Merix({"find", "p.db", "--index", "p.idx", "0", "APPLE", "--format", "csv", "--no-image"});
  EXPECT_FALSE(Has(r.Out, "image")) << r.Out;
  r = Merix({"find", "p.db", "--index", "p.idx", "0", "APPLE"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_FALSE(Has(r.Out, "image")) << r.Out;
  r = Merix({"find", "p.db", "--index", "p.idx", "2", "a", "peach", "--first", "--format", "csv"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "\n3,1,")) << "the deleted record, flagged: " << r.Out;
  r = Merix({"find", "p.db", "--index", "p.idx", "1", "x"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_TRUE(Has(r.Err, "is not a 16-bit integer")) << r.Err;
  r = Merix({"find", "p.db", "--index", "p.idx", "0", "kiwi"});
  EXPECT_EQ(r.Status, 1);

  // undelete, then clean and live in file order and through every index.
  r = Merix({"undelete", "p.db", "3", "--index", "p.idx"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  r = Merix({"check", "p.db", "--index", "p.idx"});
  EXPECT_EQ(r.Status, 0) << r.Out;
  {
    merix::PairReader reader;
    std::string err;
    ASSERT_EQ(reader.Open("p.db", "p.idx", &err), merix::Status::Ok) << err;
    Bytes slot;
    ASSERT_EQ(reader.ReadRecord(3, &slot), merix::Status::Ok);
    EXPECT_EQ(slot[0], ' ');
    for (int i = 0; i < ft::kIndexCount; ++i) {
      int met = 0;
      reader.ForEachInList(i, [&](const merix::NodeView &n) {
        if (n.DBOffset == 300 + 2 * (kSize + 5)) met += n.Deleted ? 100 : 1;
        return true;
      });
      EXPECT_EQ(met, 1) << "list " << i;
    }
  }
  r = Merix({"undelete", "p.db", "3", "--index", "p.idx"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_TRUE(Has(r.Err, "record 3 is not deleted")) << r.Err;

  // reindex of an index that came late, then clean.
  ASSERT_TRUE(MakePair("l.db", kSize, "", {}, {SmallImage("one"), SmallImage("two")}));
  ASSERT_TRUE(MakePair("l.db", kSize, "l.idx", SmallKeys(), {SmallImage("three")}, {1}));
  r = Merix({"reindex", "l.db", "--index", "l.idx"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  ASSERT_TRUE(MakePair("ref.db", kSize, "ref.idx", SmallKeys(),
                       {SmallImage("one"), SmallImage("two"), SmallImage("three")}, {1}));
  EXPECT_EQ(ReadFile("l.idx"), ReadFile("ref.idx"));

  // purge through the library: the deleted record goes.
  r = Merix({"purge", "l.db", "--index", "l.idx"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "3 records before, 2 now")) << r.Out;
  r = Merix({"check", "l.db", "--index", "l.idx"});
  EXPECT_EQ(r.Status, 0) << r.Out;
  r = Merix({"purge", "l.db", "--index", "l.idx"});
  EXPECT_TRUE(Has(r.Out, "nothing to purge")) << r.Out;
}

TEST_F(Tool, EveryFailureIsOneLineAndStatusTwo) {
  const std::vector<std::vector<std::string>> commands = {
      {"info", "none.db"},
      {"check", "p.db", "--index", "none.idx"},
      {"find", "p.db", "--index", "p.idx", "0"},
      {"reindex", "p.db", "--index", "none.idx"},
      {"undelete", "p.db", "99", "--index", "p.idx"},
      {"recover", "none.db"},
      {"repair", "--count", "none.db"},
      {"create", "x.db", "--size", "0"},
      {"purge", "none.db"},
  };
  for (const auto &c : commands) {
    const Outcome r = Merix(c);
    EXPECT_EQ(r.Status, 2) << c[0] << ": " << r.Out << r.Err;
    EXPECT_EQ(r.ErrLines(), 1) << c[0] << ": " << r.Err;
    EXPECT_TRUE(Has(r.Err, "merix " + c[0] + ": ")) << r.Err;
  }
  // Usage errors and inputs that are no file read as the other failures:
  // one line naming the command (or the file) and the problem.
  ASSERT_EQ(::mkdir("dir", 0755), 0);
  const struct {
    std::vector<std::string> Args;
    const char *Says;
  } usage[] = {
      {{"frob"}, "merix: no command \"frob\"; the commands are info, check,"},
      {{"dump", "p.db", "--format", "xml"}, "merix dump: --format: xml not in"},
      {{"dump"}, "merix dump: DB is required (see `merix dump --help`)"},
      {{"find", "p.db", "--index", "p.idx", "7", "x"}, "merix find: N: "},
      {{"import", "n.db", "--size", "abc", "x.csv"}, "merix import: "},
      {{"import", "n.db", "--size", "-1", "x.csv"}, "record size (--size) -1 is outside 1 to"},
      {{"info", "dir"}, "merix info: dir: cannot be opened for reading: Is a directory"},
      {{"check", "p.db", "--index", "dir"},
       "merix check: dir: cannot be opened for reading: Is a directory"},
      {{"dump", "p.db", "--no-index", "--layout", "dir"},
       "merix dump: layout file dir: cannot be read ("},
      {{"import", "n.db", "--size", "8", "dir"}, "merix import: dir: cannot be read ("},
  };
  for (const auto &u : usage) {
    const Outcome r = Merix(u.Args);
    EXPECT_EQ(r.Status, 2) << u.Says << ": " << r.Err;
    EXPECT_EQ(r.ErrLines(), 1) << r.Err;
    EXPECT_TRUE(Has(r.Err, u.Says)) << r.Err;
  }
  pf::FileId none;
  EXPECT_EQ(pf::StatPath("n.db", &none), ENOENT) << "a failed import left n.db";
  // Help for every command, and for merix itself, carries an example.
  for (const char *c : {"", "info", "check", "dump", "export", "find", "import", "create",
                        "reindex", "purge", "undelete", "recover", "repair"}) {
    std::vector<std::string> args = {"--help"};
    if (*c != '\0') args.insert(args.begin(), c);
    const Outcome r = Merix(args);
    EXPECT_EQ(r.Status, 0);
    EXPECT_TRUE(Has(r.Out, "Example")) << c;
  }
}

// ---- damaged lists: the tool against the library's own walk ----------------

// What the library's exports give on the pair p.db/p.idx: the records of list
// i as GETFIRSTINDEXENTRY and GETNEXTINDEXENTRY meet them (each once, in the
// order first met; the walk wraps or cycles, so it is cut after 3n steps),
// and the record FINDINDEXENTRY finds for `text` (0: none).
struct Library {
  static std::vector<int32_t> Walk(int i, int records) {
    std::vector<int32_t> out;
    merix::internal::ResetRegistry();
    if (SETUPDATABASE("p.db", kSize, "p.idx") != 1) return {-1};
    Bytes rec(kSize);
    int ok = GETFIRSTINDEXENTRY("p.db", i, rec.data());
    for (int n = 0; ok == 1 && n < 3 * records; ++n) {
      const int32_t r = GETCURRENTRECORDNUMBER("p.db");
      if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
      ok = GETNEXTINDEXENTRY("p.db", i, rec.data());
    }
    CLOSEDATABASE("p.db");
    merix::internal::ResetRegistry();
    return out;
  }
  static int32_t Find(int i, const std::string &text) {
    merix::internal::ResetRegistry();
    if (SETUPDATABASE("p.db", kSize, "p.idx") != 1) return -1;
    Bytes rec(kSize);
    const int found = FINDINDEXENTRY("p.db", i, SmallImage(text).data(), rec.data());
    const int32_t r = found == 1 ? GETCURRENTRECORDNUMBER("p.db") : 0;
    CLOSEDATABASE("p.db");
    merix::internal::ResetRegistry();
    return r;
  }
};

// The record numbers of CSV rows (recno first, no text with a comma).
std::vector<int32_t> Recnos(const std::string &csv) {
  std::vector<int32_t> out;
  for (size_t at = csv.find('\n'); at != std::string::npos && at + 1 < csv.size();
       at = csv.find('\n', at + 1))
    out.push_back(std::atoi(csv.c_str() + at + 1));
  return out;
}

TEST(ToolOnDamage, NeverLessNorOtherThanTheLibrarysWalk) {
  TempDir dir;
  const std::vector<std::string> names = {"mango", "apple", "peach", "cherry",
                                          "lemon", "grape", "kiwi",  "fig"};
  std::vector<Bytes> images;
  for (size_t k = 0; k < names.size(); ++k) images.push_back(SmallImage(names[k], int16_t(k)));
  ASSERT_TRUE(MakePair("good.db", kSize, "good.idx", SmallKeys(), images, {3}));
  const Bytes idx = ReadFile("good.idx");
  std::vector<int32_t> l0;  // list 0 in order: apple cherry fig grape kiwi lemon mango peach
  for (int32_t at = ft::GetI32(idx.data() + ft::ListFirstAt(0)); at != 0;
       at = ft::GetI32(idx.data() + at + ft::kNodeNextOffset))
    l0.push_back(at);
  ASSERT_EQ(l0.size(), names.size());
  const auto put = [](Bytes &x, int64_t at, int32_t v) { ft::PutI32(x.data() + at, v); };
  const struct Case {
    const char *What;
    std::function<void(Bytes &)> Change;
    int DumpStatus;  // of dump --order 0
  } cases[] = {
      {"an intact list", [](Bytes &) {}, 0},
      {"a back link set to garbage",
       [&](Bytes &x) { put(x, l0[3] + ft::kNodePreviousOffset, 0x7a7a7a); }, 1},
      {"the head linking back", [&](Bytes &x) { put(x, l0[0] + ft::kNodePreviousOffset, l0[5]); },
       1},
      {"a forward link into the middle of a node",
       [&](Bytes &x) { put(x, l0[4] + ft::kNodeNextOffset, l0[5] + 10); }, 1},
      {"a forward link beyond the file",
       [&](Bytes &x) { put(x, l0[2] + ft::kNodeNextOffset, 1 << 30); }, 1},
      {"a cycle back to the second node",
       [&](Bytes &x) { put(x, l0[7] + ft::kNodeNextOffset, l0[1]); }, 1},
      {"the header's last node wrong", [&](Bytes &x) { put(x, ft::ListLastAt(0), l0[2]); }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::copy_file("good.db", "p.db",
                               std::filesystem::copy_options::overwrite_existing);
    Bytes x = idx;
    c.Change(x);
    WriteFile("p.idx", x);
    const std::vector<int32_t> walk = Library::Walk(0, static_cast<int>(names.size()));
    Outcome r = Merix({"dump", "p.db", "--index", "p.idx", "--order", "0", "--format", "csv",
                       "--no-image", "--deleted", "include"});
    EXPECT_EQ(r.Status, c.DumpStatus) << r.Err;
    EXPECT_EQ(Recnos(r.Out), walk) << r.Out;
    EXPECT_LE(r.ErrLines(), 1) << r.Err;
    if (c.DumpStatus == 1) {
      EXPECT_TRUE(Has(r.Err, "list 0 is damaged")) << r.Err;
    }
    // find gives FINDINDEXENTRY's record, or says why it cannot.
    for (const std::string &name : names) {
      const int32_t want = Library::Find(0, name);
      r = Merix({"find", "p.db", "--index", "p.idx", "0", name, "--first", "--format", "csv",
                 "--no-image"});
      if (want > 0) {
        EXPECT_EQ(r.Status, 0) << name << ": " << r.Err;
        EXPECT_EQ(Recnos(r.Out), std::vector<int32_t>{want}) << name;
      } else {
        EXPECT_EQ(r.Status, 2) << name << ": the library found nothing only because of damage";
        EXPECT_EQ(r.ErrLines(), 1) << r.Err;
        EXPECT_TRUE(Has(r.Err, "no answer")) << r.Err;
      }
    }
    // export reads in file order: every record, whatever the lists hold.
    std::filesystem::remove("p.sqlite");
    r = Merix(
        {"export", "p.db", "--index", "p.idx", "--sqlite", "p.sqlite", "--deleted", "include"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    r = Merix({"dump", "p.db", "--index", "p.idx", "--format", "csv", "--deleted", "include"});
    EXPECT_EQ(Recnos(r.Out).size(), names.size());
  }
}

// An index file of another database: a one-line warning from the reading
// commands, which go on; check stays the verdict.
TEST(ToolOnDamage, AnIndexFileOfAnotherDatabaseIsNamed) {
  TempDir dir;
  ASSERT_TRUE(MakePair("a.db", kSize, "a.idx", SmallKeys(),
                       {SmallImage("one"), SmallImage("two"), SmallImage("three")}));
  ASSERT_TRUE(MakePair("b.db", kSize, "b.idx", SmallKeys(), {SmallImage("xx"), SmallImage("yy")}));
  std::vector<Bytes> many;
  for (int k = 0; k < 6; ++k) many.push_back(SmallImage("m" + std::to_string(k)));
  ASSERT_TRUE(MakePair("c.db", kSize, "c.idx", SmallKeys(), many));
  const struct {
    const char *Idx, *Says;
  } cases[] = {
      {"b.idx", "holds a key other than the one record"},  // same count of slots, other keys
      {"c.idx", "30 nodes but a.db holds 3 records, at most 15 nodes"},
  };
  for (const auto &c : cases) {
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"info", "a.db", "--index", c.Idx},
                                               {"dump", "a.db", "--index", c.Idx},
                                               {"export", "a.db", "--index", c.Idx, "--sqlite",
                                                std::string("x-") + c.Idx + ".sqlite"}}) {
      const Outcome r = Merix(args);
      EXPECT_EQ(r.Status, 0) << args[0] << ": " << r.Err;
      EXPECT_EQ(r.ErrLines(), 1) << args[0] << ": " << r.Err;
      EXPECT_TRUE(Has(r.Err, std::string(c.Idx) + ": does not look like the index file of a.db"))
          << r.Err;
      EXPECT_TRUE(Has(r.Err, c.Says)) << r.Err;
    }
    // Appending through it would put nodes into lists that lead elsewhere:
    // refused, nothing written.
    const Bytes db = ReadFile("a.db"), idx = ReadFile(c.Idx);
    std::ofstream("rows.csv") << "Name\nfour\n";
    const Outcome r = Merix({"import", "a.db", "rows.csv", "--index", c.Idx});
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_TRUE(Has(r.Err, std::string(c.Idx) + ": does not look like the index file of a.db"))
        << r.Err;
    EXPECT_TRUE(ReadFile("a.db") == db);
    EXPECT_TRUE(ReadFile(c.Idx) == idx);
  }
  const Outcome good = Merix({"dump", "a.db", "--index", "a.idx"});
  EXPECT_EQ(good.Err, "");
}

// A few rows imported into a larger pair go in place, with the bytes of one
// ADDRECORD each; a killed in-place import is undone by recover, and by the
// next import before it appends.
int gKillAt = 0, gCalls = 0;
void KillHook(pf::Fn, uint64_t) {
  if (++gCalls == gKillAt) ::_exit(99);
}

TEST_F(Tool, AFewRowsImportInPlaceAndAKilledImportIsUndone) {
  std::vector<Bytes> before, rows = {SmallImage("kiwi", 3), SmallImage("fig", 8)};
  for (int k = 0; k < 70; ++k) before.push_back(SmallImage("r" + std::to_string(k * 37 % 70), k));
  ASSERT_TRUE(MakePair("b.db", kSize, "b.idx", SmallKeys(), before));
  Bytes raw;
  for (const Bytes &r : rows) raw.insert(raw.end(), r.begin(), r.end());
  WriteFile("rows.raw", raw);
  const Bytes oldDb = ReadFile("b.db"), oldIdx = ReadFile("b.idx");
  merix::internal::ResetRegistry();
  ASSERT_EQ(SETUPDATABASE("b.db", kSize, "b.idx"), 1);
  for (const Bytes &r : rows) ASSERT_EQ(ADDRECORD("b.db", r.data()), 1);
  merix::internal::ResetRegistry();
  const Bytes newDb = ReadFile("b.db"), newIdx = ReadFile("b.idx");
  auto restore = [&] {
    WriteFile("b.db", oldDb);
    WriteFile("b.idx", oldIdx);
  };
  // Killed where the journal is whole and a slot written.
  auto killed = [&] {
    const std::string journal = merix::AppendJournalPath("b.db");
    for (int at = 1; at < 400; ++at) {
      restore();
      const pid_t pid = merix::test::ForkChild([&] {
        gKillAt = at;
        gCalls = 0;
        pf::SetCallHook(KillHook);
        size_t k = 0;
        merix::AppendInPlace(
            "b.db", kSize, "b.idx",
            [&](Bytes *out) {
              if (k == rows.size()) return false;
              *out = rows[k++];
              return true;
            },
            nullptr, nullptr);
        return 0;
      });
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (merix::test::FileSize(journal) > 0 && ReadFile("b.db") != oldDb) return true;
      std::remove(journal.c_str());
    }
    return false;
  };

  restore();
  Outcome r = Merix({"import", "b.db", "--index", "b.idx", "--format", "raw", "rows.raw"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ReadFile("b.db"), newDb);
  EXPECT_EQ(ReadFile("b.idx"), newIdx);

  ASSERT_TRUE(killed());
  r = Merix({"check", "b.db", "--index", "b.idx"});
  EXPECT_TRUE(Has(r.Err, "b.db-append: the journal of an interrupted in-place import")) << r.Err;
  r = Merix({"recover", "b.db"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "in-place import was undone")) << r.Out;
  EXPECT_EQ(ReadFile("b.db"), oldDb);
  EXPECT_EQ(ReadFile("b.idx"), oldIdx);

  ASSERT_TRUE(killed());
  r = Merix({"import", "b.db", "--index", "b.idx", "--format", "raw", "rows.raw"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ReadFile("b.db"), newDb);
  EXPECT_EQ(ReadFile("b.idx"), newIdx);
  EXPECT_EQ(merix::test::FileSize(merix::AppendJournalPath("b.db")), -1);
}

#else
TEST(Tool, NeedsTheBuiltProgram) { GTEST_SKIP() << "built without the tool, or on Windows"; }
#endif

// Every name of an input file: refused as the export's output, with or
// without --force, and the inputs stay as they were.
TEST_F(Tool, ExportNeverWritesOverItsInput) {
  ASSERT_EQ(::link("p.db", "hard.db"), 0);
  ASSERT_EQ(::symlink("p.db", "soft.db"), 0);
  const merix::test::Untouched files({"p.db", "p.idx"});
  for (const char *out : {"p.db", "./p.db", "hard.db", "soft.db", "p.idx"}) {
    for (const bool force : {false, true}) {
      std::vector<std::string> args = {"export", "p.db", "--index", "p.idx", "--sqlite", out};
      if (force) args.push_back("--force");
      const Outcome r = Merix(args);
      EXPECT_EQ(r.Status, 2) << out;
      EXPECT_TRUE(Has(r.Err, "the export's input")) << out << ": " << r.Err;
    }
  }
  files.Expect();
}

// Something at the journal's name that is not a journal: named for what it
// is by every writing command, and nothing blocks on it.
TEST_F(Tool, FifoAtTheJournalNameIsNamedAndNothingBlocks) {
  const std::string at = merix::purge::JournalPath("p.db");
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  ::alarm(60);
  const std::vector<std::vector<std::string>> commands = {
      {"purge", "p.db", "--index", "p.idx"},
      {"undelete", "p.db", "3", "--index", "p.idx"},
      {"reindex", "p.db", "--index", "p.idx"},
      {"recover", "p.db"},
  };
  for (const auto &c : commands) {
    const Outcome r = Merix(c);
    EXPECT_EQ(r.Status, 2) << c[0];
    EXPECT_TRUE(Has(r.Err, "is a FIFO")) << c[0] << ": " << r.Err;
    EXPECT_FALSE(Has(r.Err, "interrupted")) << c[0] << ": " << r.Err;
  }
  Outcome r = Merix({"info", "p.db", "--index", "p.idx"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_TRUE(Has(r.Out, "is a FIFO")) << r.Out;
  EXPECT_FALSE(Has(r.Out, "INTERRUPTED")) << r.Out;
  ::alarm(0);
}

// Control characters in a name are shown escaped: the error stays one line.
TEST_F(Tool, NamesWithControlCharactersAreEscapedInErrors) {
  const Outcome r = Merix({"info", "bad\nname\x1b.db"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.ErrLines(), 1) << r.Err;
  EXPECT_TRUE(Has(r.Err, "bad\\nname\\x1b.db")) << r.Err;
}

}  // namespace
