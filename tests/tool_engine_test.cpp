// The built `merix` program's engine-facing commands: the reading commands
// change no byte and no time even of files nobody may write; check's exit
// codes and findings; a purge journal and a count disagreement reported,
// then mended by recover and repair --count; a few rows imported in place
// and a killed in-place import undone; create, find, undelete,
// reindex and purge; every failure one clear line and exit status 2.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <string>
#include <vector>

#include "append_in_place.h"
#include "format.h"
#include "platform/platform.h"
#include "purge_journal.h"
#include "reader.h"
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
  EXPECT_TRUE(Has(r.Out, "completed")) << r.Out;
  EXPECT_EQ(merix::test::FileSize(merix::purge::JournalPath("p.db")), -1);
  EXPECT_EQ(merix::test::FileSize(plan.TempDb), -1);
  r = Merix({"recover", "p.db"});
  EXPECT_TRUE(Has(r.Out, "no interrupted purge")) << r.Out;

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
      {{"dump", "p.db", "--layout", "dir"}, "merix dump: layout file dir: cannot be read ("},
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

}  // namespace
