// merix's input side, run as the built program: the index file found beside
// the database, the input forms of import (delimiters, no header, the
// input's own encoding, JSON Lines) and their bounds, the layouts it prints
// and guesses, create's copied and checked keys, paths longer than a
// header's name, --version and the manual pages.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "format.h"
#include "merix.h"
#include "support/le.h"
#include "support/pairs.h"
#include "support/tempdir.h"
#include "support/tool_run.h"

namespace merix {
namespace {

using test::ReadFile;
using test::TempDir;

using Result = test::ToolResult;

// Runs `merix ARGS` in the current directory.
Result Merix(const std::string &args) { return test::RunTool(args); }

// The temporary stream is closed at the end of the statement, so the whole text is on disk before
// the next command runs. Binary mode writes the bytes as given, which the tests with non-UTF-8
// input depend on.
void Write(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Text(const std::string &path) {
  const auto b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Records of 24 bytes: NAME str 0..15, AGE i16 16, PAY f32 18, then two
// bytes no key covers (22, 23: always 0x07 0x00).
constexpr int32_t kBytes = 24;
// Each value reads index:entry:type:name:offset:length, so these are three indexes of one entry
// each. Bytes 22 and 23 are left out on purpose: the layout tests expect them to show up as a
// field of their own.
const char kKeys[] = "--key 0:0:str:NAME:0:16 --key 1:0:i16:AGE:16:6 --key 2:0:f32:PAY:18:10";

class ToolInput : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so no test sees the files of another. The
  // tests name their files relative to the current directory.
  TempDir Dir;
  // An empty pair with the keys above.
  void Create(const std::string &db, const std::string &idx) {
    // ASSERT_EQ returns from this helper only. After a failed create the calling test runs on, so
    // read the first failure it reports; later ones may only follow from it.
    const Result r = Merix("create " + db + " --size 24 --index " + idx + " " + kKeys);
    ASSERT_EQ(r.Code, 0) << r.Err;
  }
};

TEST_F(ToolInput, TheIndexFileBesideIsUsedAndNamedWhenNoneIsGiven) {
  // The two names differ in case, P and p, so the search beside the database must not depend on
  // the case of the name.
  Create("P.DB", "p.idx");
  Write("in.csv", "NAME,AGE,PAY\nAnn,30,1.5\nBob,40,2.5\n");
  // An import without --index still gives every record its nodes.
  Result r = Merix("import P.DB in.csv");
  ASSERT_EQ(r.Code, 0) << r.Err;
  // The whole of standard error is compared, so any further note on this import would fail the
  // test.
  EXPECT_EQ(r.Err,
            "merix import: using the index file p.idx found beside P.DB (--index names another, "
            "--no-index none)\n");
  r = Merix("check P.DB --index p.idx");
  EXPECT_EQ(r.Code, 0) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out, "2 records, 10 nodes")) << r.Out;
  // A command that needs the index file finds it too; --no-index reads the
  // database alone, and says nothing.
  r = Merix("find P.DB 0 Bob");
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "Bob")) << r.Out;
  r = Merix("info P.DB --no-index");
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(Has(r.Out, "index file      none given")) << r.Out;
  EXPECT_EQ(r.Err, "");
  // Without one beside it, find says what it needs; create never looks.
  std::filesystem::rename("p.idx", "other.idx");
  r = Merix("find P.DB 0 Bob");
  EXPECT_EQ(r.Code, 2);
  EXPECT_TRUE(Has(r.Err, "no index file lies beside P.DB")) << r.Err;
  // A DB that is not there (or no file) is said first.
  r = Merix("find NONE.DB 0 Bob");
  EXPECT_EQ(r.Code, 2);
  EXPECT_TRUE(Has(r.Err, "NONE.DB: no such file")) << r.Err;
  std::filesystem::create_directory("D.DB");
  r = Merix("find D.DB 0 Bob");
  EXPECT_TRUE(Has(r.Err, "D.DB is a directory")) << r.Err;
  r = Merix("create Q.DB --size 24");
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_FALSE(std::filesystem::exists("Q.IDX"));
}

// Each input form gives the files a plain CSV import gives.
struct Form {
  // Becomes the last part of the test's name through the lambda below, so it must be unique in the
  // list and made of letters, digits or underscores.
  const char *Name;
  const char *Input;
  // Put before the input file's name; it must tell the tool all that sets this form apart from
  // plain CSV.
  const char *Args;
};

class InputFormTest : public ToolInput, public ::testing::WithParamInterface<Form> {};

TEST_P(InputFormTest, GivesTheFilesOfThePlainCsv) {
  const Form &c = GetParam();
  Create("A.DB", "A.IDX");
  Write("plain.csv", "NAME,AGE,PAY\nJos\xC3\xA9,30,1.5\n\"Smith, J\",-2,0.25\n");
  Result r = Merix("import A.DB --index A.IDX plain.csv");
  ASSERT_EQ(r.Code, 0) << r.Err;
  std::filesystem::create_directory("b");
  // The second pair gets the same names, made from inside its own directory, because the database
  // header stores the file name. A pair called B.DB would differ in those bytes whatever the
  // import did.
  std::filesystem::current_path("b");
  Create("A.DB", "A.IDX");
  Write("in.txt", c.Input);
  r = Merix(std::string("import A.DB --index A.IDX ") + c.Args + " in.txt");
  ASSERT_EQ(r.Code, 0) << r.Err;
  std::filesystem::current_path("..");
  EXPECT_EQ(ReadFile("b/A.DB"), ReadFile("A.DB"));
  EXPECT_EQ(ReadFile("b/A.IDX"), ReadFile("A.IDX"));
}

// The byte E9 is in cp1252 what C3 A9 is in UTF-8. The tab form also reorders the columns, so
// fields must be matched by header name. The JSON Lines form adds a blank line, a last line
// without an end, and a row marked deleted; were that row imported, the pair would hold three
// records and not two.
INSTANTIATE_TEST_SUITE_P(
    Forms, InputFormTest,
    ::testing::Values(
        Form{"SemicolonsNoHeaderCp1252", "Jos\xE9;30;1.5\nSmith, J;-2;0.25\n",
             "--delimiter ';' --no-header --input-encoding cp1252"},
        Form{"Tabs", "PAY\tNAME\tAGE\n1.5\tJos\xC3\xA9\t30\n0.25\tSmith, J\t-2\n",
             "--delimiter tab"},
        Form{"JsonLines",
             "{\"recno\":1,\"deleted\":false,\"NAME\":\"Jos\\u00e9\",\"AGE\":30,\"PAY\":1.5}\n\n"
             "{\"NAME\":\"Smith, J\",\"AGE\":-2,\"PAY\":0.25}\n"
             "{\"NAME\":\"gone\",\"AGE\":1,\"PAY\":1,\"deleted\":true}",
             "--format jsonl"}),
    [](const auto &info) { return std::string(info.param.Name); });

// Bad input is refused with the place and the reason, and writes nothing.
struct Bad {
  const char *Name;
  const char *Input;
  const char *Args;
  // A part of the expected message, not all of it; the test looks for it anywhere in standard
  // error.
  const char *Says;
};

class BadFormTest : public ToolInput, public ::testing::WithParamInterface<Bad> {};

TEST_P(BadFormTest, IsRefusedAndWritesNothing) {
  const Bad &c = GetParam();
  Create("A.DB", "A.IDX");
  Write("in.txt", c.Input);
  // Taken after create and before the import, so the comparisons at the end cover the import
  // alone.
  const auto db = ReadFile("A.DB"), idx = ReadFile("A.IDX");
  // A case that passes --no-index must not be given --index as well. The others name the index
  // file, which keeps the note about one found beside the database out of standard error, where
  // exactly one line is expected.
  const bool alone = std::strstr(c.Args, "--no-index") != nullptr;
  const Result r =
      Merix(std::string("import A.DB ") + (alone ? "" : "--index A.IDX ") + c.Args + " in.txt");
  EXPECT_EQ(r.Code, 2);
  EXPECT_TRUE(Has(r.Err, c.Says)) << r.Err;
  EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
  EXPECT_EQ(ReadFile("A.DB"), db);
  EXPECT_EQ(ReadFile("A.IDX"), idx);
}

// NoHeaderWithoutFields passes --no-index because the fields would otherwise come from the key
// definitions. JsonLinesSyntax puts a good record before the bad line, so it also shows that
// records already read are not written. In OverlappingFields, A takes bytes 0..3 and B bytes 2..3.
// The last case expects a bound, "more than 22", and not the exact count.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadFormTest,
    ::testing::Values(Bad{"DelimiterOfTwoCharacters", "", "--delimiter ';;'",
                          "--delimiter \";;\": one character"},
                      Bad{"QuoteAsDelimiter", "", "--delimiter '\"'",
                          "neither a quote nor a line end"},
                      Bad{"NoHeaderWrongCount", "Ann,1\n", "--no-header",
                          "line 1: 2 fields, but the header has 3"},
                      Bad{"NoHeaderWithoutFields", "Ann\n", "--no-index --no-header",
                          "--no-header needs a layout with fields"},
                      Bad{"InputNotInItsEncoding", "NAME,AGE,PAY\nJos\xE9,1,2\n",
                          "--input-encoding ascii", "in.txt: line 2, field 1: not ascii text"},
                      Bad{"JsonLinesSyntax", "{\"NAME\":\"a\",\"AGE\":1,\"PAY\":1}\n{\"NAME\":}\n",
                          "--format jsonl", "in.txt: line 2: not valid JSON"},
                      Bad{"JsonLinesNotAnObject", "[1]\n", "--format jsonl",
                          "in.txt: line 1: expected an object"},
                      Bad{"JsonLinesFieldMissing", "{\"NAME\":\"a\",\"AGE\":1}\n", "--format jsonl",
                          "in.txt: line 1, field \"PAY\" is missing"},
                      Bad{"OverlappingFields", "A,B\n1,2\n", "--layout A:i32:0,B:i16:2",
                          "fields \"A\" (0..3) and \"B\" (2..3) overlap"},
                      Bad{"ManyMoreFieldsThanTheHeader",
                          "NAME,AGE,PAY\nA,1,2,,,,,,,,,,"
                          ",,,,,,,,,,,,,,,,,,,,,,,,,,,,,,\n",
                          "", "line 2: more than 22 fields, but the header has 3"}),
    [](const auto &info) { return std::string(info.param.Name); });

// The peak resident memory of `command` run by a child, in MiB.
double PeakMiB(const std::string &command) {
  // RUSAGE_CHILDREN gives the largest peak among all children waited for so far. Measured in the
  // test process it would include earlier runs of the tool; a fresh child has only this command to
  // account for.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int rc = std::system(command.c_str());
    struct rusage u;
    ::getrusage(RUSAGE_CHILDREN, &u);
    // The figure goes through a file because the child shares no memory with its parent. The
    // stream must be a temporary, closed here: _exit flushes nothing and runs no destructors,
    // which also keeps the child from cleaning up the parent's fixture.
    std::ofstream("peak.txt") << u.ru_maxrss << " " << rc;
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  long kib = 0;
  std::ifstream("peak.txt") >> kib;
  // Linux reports ru_maxrss in KiB, so 153600 would be 150 MiB, the limit used below.
  return static_cast<double>(kib) / 1024;
}

TEST_F(ToolInput, AnOverlongFieldIsRefusedBeforeItIsRead) {
  Create("A.DB", "A.IDX");
  const auto db = ReadFile("A.DB");
  const std::string tool = std::string("'") + MERIX_TOOL_PATH + "'";
  // 300 MB in one field, through a pipe, in each form.
  const std::string field = "head -c 300000000 /dev/zero | tr '\\0' x";
  // Before opens the string and After closes it and completes the record, so the input is well
  // formed but for its length.
  const struct {
    const char *Name, *Before, *After, *Format;
  } cases[] = {
      {"csv", "printf 'NAME,AGE,PAY\\n\"'", "printf '\",1,2\\n'", "csv"},
      {"json", "printf '[{\"NAME\":\"'", "printf '\",\"AGE\":1,\"PAY\":2}]'", "json"},
      {"jsonl", "printf '{\"NAME\":\"'", "printf '\",\"AGE\":1,\"PAY\":2}\\n'", "jsonl"},
  };
  for (const auto &c : cases) {
    // The braces join the three writers into one stream, which the tool reads as "-". Their own
    // errors are dropped, since they may complain of a broken pipe once the tool stops reading;
    // the tool's message goes to err.txt.
    const double peak = PeakMiB(
        "{ " + std::string(c.Before) + "; " + field + "; " + c.After + "; } 2>/dev/null | " + tool +
        " import A.DB --index A.IDX --format " + c.Format + " - 2> err.txt");
    std::printf("[ figure   ] import of a 300 MB %s field: peak %.1f MiB\n", c.Name, peak);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow and quarantine are no measure
    // The field is about 286 MiB, so a tool that held all of it in memory could not stay under
    // this limit.
    EXPECT_LT(peak, 150) << c.Name;
#endif
    EXPECT_TRUE(Has(Text("err.txt"), "longer than")) << c.Name << ": " << Text("err.txt");
  }
  EXPECT_EQ(ReadFile("A.DB"), db);
  // An ordinary import of 20,000 rows for comparison.
  std::ofstream rows("rows.csv");
  rows << "NAME,AGE,PAY\n";
  for (int i = 0; i < 20000; ++i) rows << "name " << i << "," << i % 30000 << "," << i << ".5\n";
  // Flushes the rows still in the stream's buffer; without it the tool could read a file cut
  // short.
  rows.close();
  // This figure is only printed, as a measure for the three above; no limit is checked.
  const double peak = PeakMiB(tool + " import A.DB --index A.IDX rows.csv > /dev/null");
  std::printf("[ figure   ] import of 20,000 rows: peak %.1f MiB\n", peak);
}

TEST_F(ToolInput, InfoPrintsALayoutThatLayoutTakesBack) {
  Create("A.DB", "A.IDX");
  Write("in.csv", "NAME,AGE,PAY\nAnn,30,1.5\n");
  ASSERT_EQ(Merix("import A.DB in.csv").Code, 0);
  Result text = Merix("info A.DB --layout");
  ASSERT_EQ(text.Code, 0) << text.Err;
  // AGE ends at byte 17 and PAY at 21, so the two bytes no key covers appear as bytes_22. The
  // printed layout thus accounts for all 24 bytes.
  EXPECT_EQ(text.Out, "NAME:str:0:16,AGE:i16:16,PAY:f32:18,bytes_22:bytes:22:2\n");
  Result json = Merix("info A.DB --layout --json");
  ASSERT_EQ(json.Code, 0);
  Write("l.json", json.Out);
  // Drops the line end, which is not part of the layout and must not get into the command line.
  text.Out.pop_back();
  const Result a = Merix("dump A.DB --format csv --layout " + text.Out);
  const Result b = Merix("dump A.DB --format csv --layout l.json");
  EXPECT_EQ(a.Code, 0) << a.Err;
  EXPECT_EQ(a.Out, b.Out);
  EXPECT_TRUE(Has(a.Out, "recno,deleted,NAME,AGE,PAY,bytes_22")) << a.Out;
}

TEST_F(ToolInput, LayoutGuessFindsTextNumbersAndPadding) {
  // No index: text at 0 (12 bytes), an i32 at 12, an f32 at 16, two
  // constant bytes at 20, an i16 at 22.
  std::vector<std::vector<uint8_t>> images;
  // Okonkwo-Bell is exactly 12 bytes long and fills the text field up to the number behind it, so
  // the guess has to end the text at byte 12.
  const char *names[] = {"Anderson", "Li", "Okonkwo-Bell", "Smith", "Zhu Wei", "Maria Lopez"};
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> b(kBytes, 0);
    std::memcpy(b.data(), names[i], std::strlen(names[i]));
    test::Put32(b, 12, 100000 * (i + 1) + 7 * i);
    const float pay = 1234.5f * static_cast<float>(i + 1);
    uint32_t bits;
    // Copies the float's bit pattern, since Put32 takes an integer and a cast would convert the
    // value.
    std::memcpy(&bits, &pay, 4);
    test::Put32(b, 16, static_cast<int32_t>(bits));
    b[20] = 0x20;
    b[21] = 0x20;
    // Runs from -700 to 800, so the guess must recognise a signed number that changes sign between
    // records.
    test::Put16(b, 22, static_cast<int16_t>(i * 300 - 700));
    images.push_back(b);
  }
  ASSERT_TRUE(test::MakePair("G.DB", kBytes, "", {}, images));
  const Result r = Merix("layout guess G.DB");
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "text_0:str:0:12,int_12:i32:12,real_16:f32:16,pad_20:bytes:20:2,int_22:i16:22\n");
  EXPECT_TRUE(Has(r.Err, "a GUESS from 6 live records")) << r.Err;
  EXPECT_TRUE(Has(r.Err, "the same byte 0x20 in every sampled record")) << r.Err;
  const Result j = Merix("layout guess G.DB --json");
  ASSERT_EQ(j.Code, 0);
  EXPECT_TRUE(Has(j.Out, "\"guess\": true"));
  Write("g.json", j.Out);
  const Result d = Merix("dump G.DB --layout g.json --format csv");
  EXPECT_EQ(d.Code, 0) << d.Err;
  // The row of i = 2: 100000 * 3 + 14 is 300014, 1234.5 * 3 is 3703.5, the two constant bytes
  // print as hex 2020, and 2 * 300 - 700 is -100.
  EXPECT_TRUE(Has(d.Out, "Okonkwo-Bell,300014,3703.5,2020,-100")) << d.Out;
}

TEST_F(ToolInput, CreateCopiesKeysAndRefusesOnesOutsideTheRecord) {
  Create("A.DB", "A.IDX");
  Result r = Merix("create B.DB --size 24 --index B.IDX --keys-from A.IDX");
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(ReadFile("B.IDX"), ReadFile("A.IDX"));
  EXPECT_EQ(Merix("info B.DB --layout").Out, Merix("info A.DB --layout").Out);
  // A --key replaces the copied one of its index and entry.
  r = Merix("create C.DB --size 24 --index C.IDX --keys-from A.IDX --key 1:0:i32:AGE:16:11");
  ASSERT_EQ(r.Code, 0) << r.Err;
  // Type 7 is the i32 of the --key given here; the key copied from A.IDX was an i16.
  EXPECT_TRUE(Has(Merix("info C.DB").Out, "AGE              type 7")) << Merix("info C.DB").Out;
  // The first case misses by one byte: an i32 at 21 needs bytes 21..24 and the record ends at 23.
  // The last starts at 24, the first byte behind the record.
  const struct {
    const char *Key, *Says;
  } outside[] = {
      {"0:0:i32:X:21:4", "offset 21 lies outside the 24-byte record"},
      {"0:0:i16:X:-1:2", "offset -1 lies outside"},
      {"0:0:str:X:24:5", "offset 24 lies outside"},
  };
  for (const auto &c : outside) {
    r = Merix(std::string("create D.DB --size 24 --index D.IDX --key ") + c.Key);
    EXPECT_EQ(r.Code, 2) << c.Key;
    EXPECT_TRUE(Has(r.Err, c.Says)) << r.Err;
    EXPECT_FALSE(std::filesystem::exists("D.DB"));
  }
  // A string longer than the bytes left is what the library takes: a word.
  r = Merix("create E.DB --size 24 --index E.IDX --key 0:0:str:X:20:10");
  EXPECT_EQ(r.Code, 0);
  // The key covers bytes 20..29, of which the record has only 20..23. Unlike the offsets above,
  // this is a warning and the files are made.
  EXPECT_TRUE(Has(r.Err, "run past the 24-byte record")) << r.Err;
  // Copied keys have to be stored in an index file, so --keys-from without --index is refused.
  r = Merix("create F.DB --size 24 --keys-from A.IDX");
  EXPECT_EQ(r.Code, 2);
  EXPECT_TRUE(Has(r.Err, "need --index IDX")) << r.Err;
}

TEST_F(ToolInput, PathsLongerThanAStoredNameWork) {
  const std::string dir(90, 'd');
  std::filesystem::create_directory(dir);
  const std::string db = dir + "/long.db", idx = dir + "/long.idx";
  Create(db, idx);
  Write("in.csv", "NAME,AGE,PAY\nAnn,1,1\nBob,2,2\nCy,3,3\n");
  Result r = Merix("import " + db + " --index " + idx + " in.csv");
  ASSERT_EQ(r.Code, 0) << r.Err;
  r = Merix("info " + db + " --index " + idx);
  // The path is 98 bytes long, but only its last part is stored, so the directory's length does
  // not matter.
  EXPECT_TRUE(Has(r.Out, "stored name   long.db\n")) << r.Out;
  // Delete one, from the directory, as an application would.
  std::filesystem::current_path(dir);
  internal::ResetRegistry();
  ASSERT_EQ(SETUPDATABASE("long.db", kBytes, "long.idx"), 1);
  ASSERT_EQ(OPENDATABASE("long.db"), 1);
  std::vector<uint8_t> buf(kBytes);
  // DELETERECORD is given no record number; it acts on the current record, which this call sets to
  // the first.
  ASSERT_EQ(GETFIRSTRECORD("long.db", buf.data()), 1);
  ASSERT_EQ(DELETERECORD("long.db"), 1);
  ASSERT_EQ(CLOSEDATABASE("long.db"), 1);
  internal::ResetRegistry();
  std::filesystem::current_path("..");
  r = Merix("purge " + db + " --index " + idx);
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "3 records before, 2 now")) << r.Out;
  EXPECT_EQ(Merix("check " + db + " --index " + idx).Code, 0);
  // A file name itself too long for the header: its first 79 bytes.
  const std::string name = std::string(100, 'n') + ".db";
  r = Merix("create " + name + " --size 8");
  ASSERT_EQ(r.Code, 0) << r.Err;
  const auto h = ReadFile(name);
  // Building the string from a char pointer stops at the first zero byte, so equality also shows
  // that a zero follows the 79 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(h.data() + format::kDBFileNameOffset)),
            std::string(79, 'n'));
}

TEST_F(ToolInput, VersionAndManualPages) {
  Result r = Merix("--version");
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Out, std::string("merix ") + MERIX_VERSION + "\n");
  // A page for merix and for each command, naming every option its --help
  // names.
  for (const char *c : {"", "info", "check", "dump", "export", "find", "import", "reindex",
                        "create", "purge", "undelete", "recover", "repair", "layout guess"}) {
    std::string page = std::string(MERIX_MAN_DIR) + "/merix";
    // Spaces become dashes one for one, so the length stays the same and the next line can count
    // back from the end to where the command starts. "layout guess" gives merix-layout-guess.1,
    // and the empty name gives merix.1.
    for (const char *p = c; *p != '\0'; ++p) page += *p == ' ' ? '-' : *p;
    if (*c != '\0') page.insert(page.size() - std::strlen(c), "-");
    page += ".1";
    ASSERT_TRUE(std::filesystem::exists(page)) << page;
    const std::string roff = Text(page);
    r = Merix(std::string(c) + " --help");
    std::istringstream help(r.Out);
    for (std::string line; std::getline(help, line);) {
      if (line.rfind("  --", 0) != 0) continue;
      // Cuts the option at the first space or comma: "  --index IDX" gives --index. With neither
      // on the line, npos - 2 is still larger than any line and substr takes the rest.
      std::string option = line.substr(2, line.find_first_of(" ,", 2) - 2);
      std::string escaped;
      // The page's source writes a dash as a backslash and a dash, so --no-index is looked for as
      // \-\-no\-index.
      for (char ch : option) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
      EXPECT_TRUE(Has(roff, escaped)) << page << " lacks " << option;
    }
  }
}

}  // namespace
}  // namespace merix
