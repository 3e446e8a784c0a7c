// merix dump, export and import, run as the built program: round trips that
// give byte-identical files, SQL that sqlite3 loads, the SQLite export, the
// orders and filters of dump, the reader's notes, and bad input that is
// refused with a clear message, exit status 2 and nothing written.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "merix.h"
#include "support/le.h"
#include "support/pairs.h"
#include "support/tempdir.h"
#include "support/tool_run.h"

namespace merix {
namespace {

using test::ReadFile;
using test::RunInChild;
using test::TempDir;
using test::WriteFile;

constexpr int32_t kRecordBytes = 48;
// The fields as the index definitions below describe them: Name str 0..19,
// Code char 20, Count i16 21, Total i32 23, Id u32 27, Ratio f32 31; bytes
// 35..47 belong to no field.
struct Person {
  std::string Name;  // cp1252 bytes
  char Code;
  int16_t Count;
  int32_t Total;
  uint32_t Id;
  float Ratio;
  uint8_t Tail;  // fills bytes 35..47
};

std::vector<uint8_t> Image(const Person &p) {
  std::vector<uint8_t> b(kRecordBytes, 0);
  std::memcpy(b.data(), p.Name.data(), std::min<size_t>(p.Name.size(), 20));
  b[20] = static_cast<uint8_t>(p.Code);
  test::Put16(b, 21, p.Count);
  test::Put32(b, 23, p.Total);
  test::Put32(b, 27, static_cast<int32_t>(p.Id));
  uint32_t bits;
  std::memcpy(&bits, &p.Ratio, sizeof bits);
  test::Put32(b, 31, static_cast<int32_t>(bits));
  for (int i = 35; i < kRecordBytes; ++i) b[static_cast<size_t>(i)] = p.Tail;
  return b;
}

// cp1252 text (e acute, the euro sign), bytes cp1252 cannot decode (0x81,
// 0x8D), a backslash, CSV's special characters, a field that fills its 20
// bytes, and floats that need every digit, NaN and the infinities.
std::vector<Person> People(uint8_t tail) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  return {
      {"Caf\xE9 \x80", 'A', 42, -7, 1001, 0.1f, tail},
      {"Smith, \"J\"", 'B', -32768, 2147483647, 4294967295u, -0.0f, tail},
      {"Back\\slash\x81", 'C', 32767, -2147483647 - 1, 0, 1.17549435e-38f, tail},
      {"line\nbreak\x8D", 0, 0, 0, 7, 3.40282347e38f, tail},
      {"Twenty chars exactly", 'z', 1, 1, 1, 16777217.0f, tail},
      {"nan", 'n', 2, 2, 2, nan, tail},
      {"", 'i', 3, 3, 3, inf, tail},
      {" spaced ", 'j', 4, 4, 4, -inf, tail},
      {"Caf\xE9 \x80", 'A', 42, -7, 1001, 0.1f, tail},  // equal keys
  };
}

// Makes `db` and `idx` as an application would (support/pairs.h), with
// index definitions over the fields above, and deletes record `deleteNo`
// when it is not 0.
void MakePair(const std::string &db, const std::string &idx, const std::vector<Person> &people,
              int32_t deleteNo = 0) {
  static const std::vector<test::Key> kKeys = {
      {0, 0, 3, "Name", 0, 20},   {1, 0, 2, "Code", 20, 1},   {1, 1, 3, "Name", 0, 20},
      {2, 0, 1, "Count", 21, 6},  {2, 1, 7, "Total", 23, 11}, {3, 0, 6, "Id", 27, 10},
      {4, 0, 4, "Ratio", 31, 40},
  };
  std::vector<std::vector<uint8_t>> images;
  for (const Person &p : people) images.push_back(Image(p));
  std::vector<int32_t> deletes;
  if (deleteNo > 0) deletes.push_back(deleteNo);
  ASSERT_TRUE(test::MakePair(db, kRecordBytes, idx, kKeys, images, deletes))
      << "could not make " << db;
}

// The same pair made in directory `dir` (created), under the same names:
// the header keeps the name the database was set up with.
void MakePairIn(const std::string &dir, const std::vector<Person> &people) {
  std::filesystem::create_directory(dir);
  std::filesystem::current_path(dir);
  MakePair("T.DB", "T.IDX", people);
  std::filesystem::current_path("..");
}

// The record numbers of list `index` of T.DB (of `records` records) in key
// order, as the library's GETFIRSTINDEXENTRY and GETNEXTINDEXENTRY meet
// them; deleted ones left out when `live` is set.
std::vector<int> KeyOrder(int index, int records, bool live) {
  const int rc = RunInChild([&]() -> int {
    if (SETUPDATABASE("T.DB", kRecordBytes, "T.IDX") != 1) return 1;
    std::FILE *out = std::fopen("order.txt", "w");
    if (out == nullptr) return 2;
    std::vector<uint8_t> rec(kRecordBytes);
    int ok = GETFIRSTINDEXENTRY("T.DB", index, rec.data());
    for (int n = 0; ok == 1 && n < records; ++n) {
      if (!(live && RECORDDELETED("T.DB"))) {
        std::fprintf(out, "%d\n", static_cast<int>(GETCURRENTRECORDNUMBER("T.DB")));
      }
      ok = GETNEXTINDEXENTRY("T.DB", index, rec.data());
    }
    std::fclose(out);
    return 0;
  });
  std::vector<int> order;
  if (rc != 0) return order;
  std::FILE *in = std::fopen("order.txt", "r");
  int v = 0;
  while (in != nullptr && std::fscanf(in, "%d", &v) == 1) order.push_back(v);
  if (in != nullptr) std::fclose(in);
  return order;
}

using Result = test::ToolResult;

// Runs `merix ARGS` in the current directory.
Result Merix(const std::string &args) { return test::RunTool(args); }

class ToolRecordsTest : public ::testing::Test {
 protected:
  TempDir Dir;
};

// dump, then import into a pair made empty with the same definitions (and
// the same names, in another directory, since the header keeps the name):
// both files byte-identical to the original.
struct RoundTrip {
  const char *Name;
  const char *DumpArgs;
  const char *ImportArgs;
  uint8_t Tail;  // 0 when every byte belongs to a field: no image needed
};

class RoundTripTest : public ToolRecordsTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTest, DumpThenImportGivesTheSameFiles) {
  const RoundTrip &c = GetParam();
  MakePair("T.DB", "T.IDX", People(c.Tail));
  // The fields of the index definitions plus the bytes behind them.
  const std::string layout =
      "--layout Name:str:0:20,Code:char:20,Count:i16:21,Total:i32:23,"
      "Id:u32:27,Ratio:f32:31,Rest:bytes:35:13";
  Result d = Merix(std::string("dump T.DB --index T.IDX --decode-errors escape ") + c.DumpArgs);
  ASSERT_EQ(d.Code, 0) << d.Err;
  WriteFile("dump.txt", std::vector<uint8_t>(d.Out.begin(), d.Out.end()));
  MakePairIn("copy", {});
  std::filesystem::current_path("copy");
  std::string args = std::string("import T.DB --index T.IDX --decode-errors escape ") +
                     c.ImportArgs + " ../dump.txt";
  if (std::strstr(c.DumpArgs, "--layout") != nullptr) args += " " + layout;
  Result i = Merix(args);
  std::filesystem::current_path("..");
  ASSERT_EQ(i.Code, 0) << i.Err << "\n" << d.Out;
  EXPECT_EQ(ReadFile("copy/T.DB"), ReadFile("T.DB")) << d.Out;
  EXPECT_EQ(ReadFile("copy/T.IDX"), ReadFile("T.IDX"));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RoundTripTest,
    ::testing::Values(
        RoundTrip{"CsvWithImage", "--format csv", "--format csv", 0xA5},
        RoundTrip{"JsonWithImage", "--format json", "--format json", 0xA5},
        RoundTrip{"CsvFieldsOnly",
                  "--format csv --no-image --layout Name:str:0:20,Code:char:20,Count:i16:21,"
                  "Total:i32:23,Id:u32:27,Ratio:f32:31,Rest:bytes:35:13",
                  "--format csv", 0xA5},
        RoundTrip{"JsonFieldsOnly",
                  "--format json --no-image --layout Name:str:0:20,Code:char:20,"
                  "Count:i16:21,Total:i32:23,Id:u32:27,Ratio:f32:31,Rest:bytes:35:13",
                  "--format json", 0x00}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(ToolRecordsTest, RawImagesImportAsOneAddRecordEach) {
  MakePair("T.DB", "T.IDX", People(0x5A));
  std::vector<uint8_t> raw;
  for (const Person &p : People(0x5A)) {
    const auto b = Image(p);
    raw.insert(raw.end(), b.begin(), b.end());
  }
  WriteFile("people.raw", raw);
  MakePairIn("copy", {});
  std::filesystem::current_path("copy");
  Result r = Merix("import T.DB --index T.IDX --format raw ../people.raw");
  ASSERT_EQ(r.Code, 0) << r.Err;
  std::filesystem::current_path("..");
  EXPECT_EQ(ReadFile("copy/T.DB"), ReadFile("T.DB"));
  EXPECT_EQ(ReadFile("copy/T.IDX"), ReadFile("T.IDX"));

  // Appending to a database that has records (and many equal keys): as if
  // each had been added by ADDRECORD.
  const std::vector<Person> once = People(0x5A);
  std::vector<Person> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  MakePairIn("two", twice);
  std::filesystem::current_path("copy");
  r = Merix("import T.DB --index T.IDX --format raw ../people.raw");
  ASSERT_EQ(r.Code, 0) << r.Err;
  std::filesystem::current_path("..");
  EXPECT_EQ(ReadFile("copy/T.DB"), ReadFile("two/T.DB"));
  EXPECT_EQ(ReadFile("copy/T.IDX"), ReadFile("two/T.IDX"));
  EXPECT_EQ(r.Err.find("defines no key"), std::string::npos) << r.Err;

  // An index file the import creates has no key definitions: it is made
  // (as the library would make it), and the user is told.
  r = Merix("import N.DB --size " + std::to_string(kRecordBytes) +
            " --index N.IDX --format raw people.raw");
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Err.find("N.IDX is new and defines no key"), std::string::npos) << r.Err;
}

// The values sqlite3 sees, checked against the fixture.
void ExpectPeopleIn(const std::string &file, const std::vector<Person> &people) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT recno, deleted, Name, Code, Count, Total, Id, Ratio, image "
                               "FROM records ORDER BY recno",
                               -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  size_t n = 0;
  // What the fixture's cp1252 names read as in UTF-8 (replace policy).
  const char *names[] = {"Caf\xC3\xA9 \xE2\x82\xAC",
                         "Smith, \"J\"",
                         "Back\\slash\xEF\xBF\xBD",
                         "line\nbreak\xEF\xBF\xBD",
                         "Twenty chars exactly",
                         "nan",
                         "",
                         " spaced ",
                         "Caf\xC3\xA9 \xE2\x82\xAC"};
  while (sqlite3_step(st) == SQLITE_ROW) {
    ASSERT_LT(n, people.size());
    const Person &p = people[n];
    EXPECT_EQ(sqlite3_column_int64(st, 0), static_cast<int64_t>(n + 1));
    EXPECT_EQ(sqlite3_column_int64(st, 1), n == 1 ? 1 : 0);  // record 2 is deleted
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(st, 2)), names[n]) << n;
    const std::string code = p.Code == 0 ? "" : std::string(1, p.Code);
    EXPECT_EQ(reinterpret_cast<const char *>(sqlite3_column_text(st, 3)), code) << n;
    EXPECT_EQ(sqlite3_column_int64(st, 4), p.Count) << n;
    EXPECT_EQ(sqlite3_column_int64(st, 5), p.Total) << n;
    EXPECT_EQ(sqlite3_column_int64(st, 6), static_cast<int64_t>(p.Id)) << n;
    if (std::isfinite(p.Ratio)) {
      EXPECT_EQ(static_cast<float>(sqlite3_column_double(st, 7)), p.Ratio) << n;
    } else {
      EXPECT_EQ(sqlite3_column_type(st, 7), SQLITE_NULL) << n;  // the image keeps the bits
    }
    const auto image = Image(p);
    std::string hex;
    for (uint8_t b : image) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", b);
      hex += buf;
    }
    EXPECT_EQ(reinterpret_cast<const char *>(sqlite3_column_text(st, 8)), hex) << n;
    ++n;
  }
  EXPECT_EQ(n, people.size());
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(ToolRecordsTest, SqlDumpLoadsIntoSqlite3AndExportWritesTheSameTable) {
  const auto people = People(0);
  MakePair("T.DB", "T.IDX", people, 2);
  // Piped as it is into Debian's sqlite3 shell (-bail: stop at the first
  // error, and fail).
  const std::string pipe =
      std::string("set -o pipefail; '") + MERIX_TOOL_PATH +
      "' dump T.DB --index T.IDX --format sql --decode-errors replace --deleted include"
      " | sqlite3 -bail loaded.sqlite";
  ASSERT_EQ(std::system(("bash -c \"" + pipe + "\"").c_str()), 0);
  ExpectPeopleIn("loaded.sqlite", people);

  Result e = Merix(
      "export T.DB --index T.IDX --sqlite out.sqlite --decode-errors replace --deleted include");
  ASSERT_EQ(e.Code, 0) << e.Err;
  ExpectPeopleIn("out.sqlite", people);
  // Deleted records are left out unless asked for, as dump leaves them out.
  e = Merix("export T.DB --index T.IDX --sqlite live.sqlite --decode-errors replace");
  ASSERT_EQ(e.Code, 0) << e.Err;
  {
    sqlite3 *live = nullptr;
    ASSERT_EQ(sqlite3_open("live.sqlite", &live), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(
            live, "SELECT group_concat(recno) FROM (SELECT recno FROM records ORDER BY recno)", -1,
            &st, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), "1,3,4,5,6,7,8,9");
    sqlite3_finalize(st);
    sqlite3_close(live);
  }
  // One SQL index per index definition, on the columns of its segments.
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open("out.sqlite", &db), SQLITE_OK);
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT name, group_concat(col, '+') FROM (SELECT m.name AS name, "
                               "i.name AS col FROM sqlite_master m, pragma_index_info(m.name) i "
                               "WHERE m.type = 'index' ORDER BY m.name, i.seqno) GROUP BY name",
                               -1, &st, nullptr),
            SQLITE_OK);
  std::vector<std::string> indexes;
  while (sqlite3_step(st) == SQLITE_ROW) {
    indexes.push_back(std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))) +
                      ":" + reinterpret_cast<const char *>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(indexes,
            (std::vector<std::string>{"index_0:Name", "index_1:Code+Name", "index_2:Count+Total",
                                      "index_3:Id", "index_4:Ratio"}));

  // An existing output is not replaced without --force; a failed export
  // leaves no file.
  EXPECT_EQ(Merix("export T.DB --index T.IDX --sqlite out.sqlite").Code, 2);
  Result strict = Merix("export T.DB --index T.IDX --sqlite strict.sqlite");
  EXPECT_EQ(strict.Code, 2);
  EXPECT_NE(strict.Err.find("byte 0x81"), std::string::npos) << strict.Err;
  for (const auto &entry : std::filesystem::directory_iterator(".")) {
    EXPECT_EQ(entry.path().filename().string().find("strict"), std::string::npos) << entry.path();
  }
  // --force replaces a file, never a pipe or a device (the export is
  // renamed over its target).
  ASSERT_EQ(mkfifo("pipe.sqlite", 0666), 0);
  Result p =
      Merix("export T.DB --index T.IDX --sqlite pipe.sqlite --force --decode-errors replace");
  EXPECT_EQ(p.Code, 2);
  EXPECT_NE(p.Err.find("not a regular file"), std::string::npos) << p.Err;
  EXPECT_TRUE(std::filesystem::is_fifo("pipe.sqlite"));
}

TEST_F(ToolRecordsTest, DumpFollowsTheOrderAndTheDeletedFilter) {
  MakePair("T.DB", "T.IDX", People(0), 2);
  const auto recnos = [](const std::string &csv) {
    std::vector<int> out;
    size_t at = csv.find('\n') + 1;  // after the header
    while (at < csv.size()) {
      out.push_back(std::atoi(csv.c_str() + at));
      // Records 4 holds a newline inside a quoted field; skip to a row start.
      size_t next = csv.find("\r\n", at);
      at = next == std::string::npos ? csv.size() : next + 2;
    }
    return out;
  };
  const std::string common = "dump T.DB --index T.IDX --format csv --decode-errors escape";
  // Deleted records are left out unless asked for.
  EXPECT_EQ(recnos(Merix(common).Out), (std::vector<int>{1, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(recnos(Merix(common + " --deleted include").Out),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Index 2 orders by Count then Total as text: "-32768..." first, "0" ...
  for (int index = 0; index < 5; ++index) {
    EXPECT_EQ(recnos(Merix(common + " --deleted include --order " + std::to_string(index)).Out),
              KeyOrder(index, 9, false))
        << index;
  }
  EXPECT_EQ(recnos(Merix(common + " --deleted only").Out), (std::vector<int>{2}));
  const auto live = KeyOrder(3, 9, true);
  EXPECT_EQ(live.size(), 8u);
  EXPECT_EQ(recnos(Merix(common + " --order 3").Out), live);

  // Without an index file: the image alone.
  Result plain = Merix("dump T.DB --no-index --format csv");
  ASSERT_EQ(plain.Code, 0);
  EXPECT_EQ(plain.Out.substr(0, plain.Out.find('\r')), "recno,deleted,image");
  // A table and text for people.
  Result table = Merix("dump T.DB --index T.IDX --decode-errors replace");
  ASSERT_EQ(table.Code, 0) << table.Err;
  EXPECT_NE(table.Out.find("recno  deleted  Name "), std::string::npos) << table.Out;
  EXPECT_NE(table.Out.find("line\\nbreak"), std::string::npos) << table.Out;
  Result text =
      Merix("dump T.DB --index T.IDX --format text --decode-errors replace --deleted include");
  EXPECT_NE(text.Out.find("record 2 (deleted)\n  Name:"), std::string::npos) << text.Out;

  // Rows marked deleted are left out of an import, and said so.
  Result d = Merix(common + " --deleted include");
  WriteFile("all.csv", std::vector<uint8_t>(d.Out.begin(), d.Out.end()));
  MakePairIn("copy", {});
  Result i = Merix("import copy/T.DB --index copy/T.IDX --decode-errors escape all.csv");
  ASSERT_EQ(i.Code, 0) << i.Err;
  EXPECT_NE(i.Err.find("left out 1 rows marked deleted"), std::string::npos) << i.Err;
}

TEST_F(ToolRecordsTest, ReadingCommandsChangeNoByteAndSayWhatTheReaderFinds) {
  MakePair("T.DB", "T.IDX", People(0));
  // One whole slot more than the header counts, and a purge journal.
  auto db = ReadFile("T.DB");
  const std::vector<uint8_t> slot(db.end() - kRecordBytes - 5, db.end());
  db.insert(db.end(), slot.begin(), slot.end());
  WriteFile("T.DB", db);
  WriteFile("T.DB-purge", {});
  ::chmod("T.DB", 0444);
  ::chmod("T.IDX", 0444);
  struct stat before_db, before_idx;
  ASSERT_EQ(::stat("T.DB", &before_db), 0);
  ASSERT_EQ(::stat("T.IDX", &before_idx), 0);
  const auto idx = ReadFile("T.IDX");

  Result r = Merix("dump T.DB --index T.IDX --format csv --decode-errors escape");
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find("\r\n10,0,"), std::string::npos) << "the slot beyond the count is read";
  EXPECT_NE(r.Err.find("counts 9 records but the file holds 10 whole slots"), std::string::npos)
      << r.Err;
  EXPECT_EQ(r.Err.find("counts 9"), r.Err.rfind("counts 9")) << "said once";
  EXPECT_NE(r.Err.find("`merix recover T.DB`"), std::string::npos) << r.Err;
  r = Merix("export T.DB --index T.IDX --sqlite out.sqlite --decode-errors escape");
  EXPECT_EQ(r.Code, 0) << r.Err;

  struct stat after_db, after_idx;
  ASSERT_EQ(::stat("T.DB", &after_db), 0);
  ASSERT_EQ(::stat("T.IDX", &after_idx), 0);
  EXPECT_EQ(ReadFile("T.DB"), db);
  EXPECT_EQ(ReadFile("T.IDX"), idx);
  EXPECT_EQ(after_db.st_mtim.tv_sec, before_db.st_mtim.tv_sec);
  EXPECT_EQ(after_db.st_mtim.tv_nsec, before_db.st_mtim.tv_nsec);
  EXPECT_EQ(after_idx.st_mtim.tv_nsec, before_idx.st_mtim.tv_nsec);
  EXPECT_EQ(after_db.st_ctim.tv_nsec, before_db.st_ctim.tv_nsec);
  EXPECT_TRUE(std::filesystem::exists("T.DB-purge"));
}

// The lines of `text`, without their ends.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST_F(ToolRecordsTest, OutputFormsAndFiles) {
  MakePair("T.DB", "T.IDX", People(0), 2);
  const std::string common = "dump T.DB --index T.IDX --decode-errors escape";
  // JSON Lines: the objects of json, one per line, nothing else.
  Result json = Merix(common + " --format json");
  Result jsonl = Merix(common + " --format jsonl");
  ASSERT_EQ(json.Code, 0) << json.Err;
  ASSERT_EQ(jsonl.Code, 0) << jsonl.Err;
  std::vector<std::string> objects = Lines(json.Out);
  ASSERT_GE(objects.size(), 3u);
  objects.erase(objects.begin());  // "["
  objects.pop_back();              // "]"
  for (std::string &o : objects) {
    if (!o.empty() && o.back() == ',') o.pop_back();
  }
  EXPECT_EQ(Lines(jsonl.Out), objects);
  EXPECT_EQ(objects.size(), 8u) << "record 2 is deleted and left out";
  // Floats as the shortest text that reads back: 0.1, not 0.100000001.
  EXPECT_NE(jsonl.Out.find("\"Ratio\":0.1,"), std::string::npos) << jsonl.Out;
  EXPECT_NE(jsonl.Out.find("\"Ratio\":16777216.0,"), std::string::npos) << jsonl.Out;

  // The table's widths come from the layout, not from the rows: the same
  // heading whatever rows follow, and every row as wide as it.
  Result all =
      Merix(common + " --deleted include --layout Name:str:0:20,Count:i16:21,Ratio:f32:31");
  Result one = Merix(common + " --deleted only --layout Name:str:0:20,Count:i16:21,Ratio:f32:31");
  ASSERT_EQ(all.Code, 0) << all.Err;
  const std::vector<std::string> a = Lines(all.Out), b = Lines(one.Out);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i].find('\\') == std::string::npos && a[i].find("\xc3") == std::string::npos &&
        a[i].find("Caf") == std::string::npos) {
      EXPECT_EQ(a[i].size(), a[0].size()) << a[i];
    }
  }

  // -o FILE: the same bytes as standard output, in a file that appears
  // whole; a failure leaves none, and an existing one as it was.
  Result o = Merix(common + " --format jsonl -o out.jsonl");
  ASSERT_EQ(o.Code, 0) << o.Err;
  EXPECT_EQ(o.Out, "");
  const auto written = ReadFile("out.jsonl");
  EXPECT_EQ(std::string(written.begin(), written.end()), jsonl.Out);
  Result strict = Merix("dump T.DB --index T.IDX --format csv -o out.jsonl");
  EXPECT_EQ(strict.Code, 2);
  EXPECT_NE(strict.Err.find("byte 0x81"), std::string::npos) << strict.Err;
  EXPECT_NE(strict.Err.find("out.jsonl was not written"), std::string::npos) << strict.Err;
  EXPECT_EQ(ReadFile("out.jsonl"), written);
  strict = Merix("dump T.DB --index T.IDX --format csv -o new.csv");
  EXPECT_EQ(strict.Code, 2);
  for (const auto &entry : std::filesystem::directory_iterator(".")) {
    EXPECT_EQ(entry.path().filename().string().find("new.csv"), std::string::npos) << entry.path();
  }
  // A file replaced keeps its mode, a symbolic link stays one, and a device
  // is written as it is.
  ASSERT_EQ(::chmod("out.jsonl", 0640), 0);
  std::filesystem::create_symlink("out.jsonl", "link.jsonl");
  ASSERT_EQ(Merix(common + " --format csv -o link.jsonl").Code, 0);
  EXPECT_TRUE(std::filesystem::is_symlink("link.jsonl"));
  struct stat st;
  ASSERT_EQ(::stat("out.jsonl", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile("out.jsonl")[0], 'r') << "the CSV header";
  EXPECT_EQ(Merix(common + " -o /dev/null").Code, 0);
  const auto db = ReadFile("T.DB");
  Result self = Merix(common + " -o T.DB");
  EXPECT_EQ(self.Code, 2);
  EXPECT_NE(self.Err.find("which this command reads"), std::string::npos) << self.Err;
  EXPECT_EQ(ReadFile("T.DB"), db);
  // On standard output a strict failure stops after the last whole record:
  // json without its closing bracket.
  strict = Merix("dump T.DB --index T.IDX --format json");
  EXPECT_EQ(strict.Code, 2);
  EXPECT_EQ(strict.Out.find(']'), std::string::npos) << strict.Out;
}

// Key segment names are text of the file's code page: decoded by
// --encoding wherever they become names, and stored in it by create.
TEST_F(ToolRecordsTest, SegmentNamesGoThroughTheEncoding) {
  const std::string strasse =
      "STRA\xC3\x9F"
      "E";  // UTF-8
  Result c = Merix("create N.DB --size 24 --index N.IDX --key '0:0:str:" + strasse + ":0:20'");
  ASSERT_EQ(c.Code, 0) << c.Err;
  const auto idx = ReadFile("N.IDX");
  // cp1252, as an old program stores it
  EXPECT_NE(std::string(idx.begin(), idx.end())
                .find("STRA\xDF"
                      "E"),
            std::string::npos);
  WriteFile("in.csv", std::vector<uint8_t>{'S', 'T', 'R', 'A', 0xC3, 0x9F, 'E', '\n', 'K', '\n'});
  Result i = Merix("import N.DB --index N.IDX in.csv");
  ASSERT_EQ(i.Code, 0) << i.Err;

  Result csv = Merix("dump N.DB --index N.IDX --format csv --no-image");
  ASSERT_EQ(csv.Code, 0) << csv.Err;
  EXPECT_EQ(csv.Out.substr(0, csv.Out.find('\r')), "recno,deleted," + strasse);
  Result json = Merix("dump N.DB --index N.IDX --format jsonl --no-image");
  EXPECT_NE(json.Out.find("\"" + strasse + "\":\"K\""), std::string::npos) << json.Out;
  Result table = Merix("dump N.DB --index N.IDX");
  EXPECT_NE(table.Out.find(strasse), std::string::npos) << table.Out;
  Result info = Merix("info N.DB --index N.IDX --json");
  EXPECT_NE(info.Out.find("\"name\": \"" + strasse + "\""), std::string::npos) << info.Out;
  Result latin = Merix("dump N.DB --index N.IDX --format csv --no-image --encoding utf-8");
  EXPECT_NE(latin.Out.find("STRA\xEF\xBF\xBD"
                           "E"),
            std::string::npos)
      << "not UTF-8: replaced";
  ASSERT_EQ(Merix("export N.DB --index N.IDX --sqlite n.sqlite").Code, 0);
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open("n.sqlite", &db), SQLITE_OK);
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM records", -1, &st, nullptr), SQLITE_OK);
  EXPECT_STREQ(sqlite3_column_name(st, 2), strasse.c_str());
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Bad input: a clear message, exit status 2, and no file written or changed.
struct BadInput {
  const char *Name;
  const char *Input;  // written to in.txt (nullptr: none)
  const char *Args;
  const char *Says;
};

class BadInputTest : public ToolRecordsTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, IsRefusedAndWritesNothing) {
  const BadInput &c = GetParam();
  MakePair("T.DB", "T.IDX", People(0));
  WriteFile("NOTDB", std::vector<uint8_t>(400, 'x'));
  if (c.Input != nullptr) {
    WriteFile("in.txt", std::vector<uint8_t>(c.Input, c.Input + std::strlen(c.Input)));
  }
  const auto db = ReadFile("T.DB"), idx = ReadFile("T.IDX"), notdb = ReadFile("NOTDB");
  Result r = Merix(c.Args);
  EXPECT_EQ(r.Code, 2) << r.Err;
  EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
  // The note naming the index file found beside T.DB is not the failure.
  std::string failure = r.Err;
  if (failure.find("found beside T.DB") != std::string::npos)
    failure.erase(0, failure.find('\n') + 1);
  EXPECT_EQ(std::count(failure.begin(), failure.end(), '\n'), 1) << "one line: " << r.Err;
  EXPECT_EQ(ReadFile("T.DB"), db);
  EXPECT_EQ(ReadFile("T.IDX"), idx);
  EXPECT_EQ(ReadFile("NOTDB"), notdb);
  EXPECT_FALSE(std::filesystem::exists("NEW.DB"));
  EXPECT_FALSE(std::filesystem::exists("out.sqlite"));
}

const char kFields[] = "--layout Name:str:0:20,Count:i16:21,Id:u32:27,Ratio:f32:31";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::Values(
        BadInput{"UnknownLayoutType", nullptr, "dump T.DB --layout Name:string:0:20",
                 "unknown type \"string\""},
        BadInput{"FieldOutsideTheRecord", nullptr, "dump T.DB --layout Id:u32:46",
                 "lies outside the 48-byte record"},
        BadInput{"LayoutFileThatIsNotJson", "[{\"name\":", "dump T.DB --layout in.txt",
                 "layout file in.txt: not valid JSON"},
        BadInput{"ExportWithABadLayout", nullptr,
                 "export T.DB --sqlite out.sqlite --layout Id:u32:46", "lies outside"},
        BadInput{"CsvRowWithAMissingField", "Name,Count,Id,Ratio\nA,1,2,3\nB,1,2\n",
                 "import T.DB --index T.IDX --layout Name:str:0:20,Count:i16:21,Id:u32:27,"
                 "Ratio:f32:31 in.txt",
                 "in.txt: line 3: 3 fields, but the header has 4"},
        BadInput{"CsvRowWithAnExtraField", "Name,Count,Id,Ratio\nA,1,2,3,4\n",
                 "import T.DB --index T.IDX --layout Name:str:0:20,Count:i16:21,Id:u32:27,"
                 "Ratio:f32:31 in.txt",
                 "line 2: 5 fields, but the header has 4"},
        BadInput{"CsvColumnNotInTheLayout", "Name,Count,Id,Ratio,Age\n",
                 "import T.DB --layout Name:str:0:20,Count:i16:21,Id:u32:27,Ratio:f32:31 in.txt",
                 "column \"Age\" is neither recno, deleted, image nor a field"},
        BadInput{"CsvColumnMissing", "Name,Count,Id\nA,1,2\n",
                 "import T.DB --layout Name:str:0:20,Count:i16:21,Id:u32:27,Ratio:f32:31 in.txt",
                 "column \"Ratio\" is missing"},
        BadInput{"NumberOutOfRange", "Name,Count,Id,Ratio\nA,1,2,3\nB,40000,2,3\n",
                 "import T.DB --index T.IDX --layout Name:str:0:20,Count:i16:21,Id:u32:27,"
                 "Ratio:f32:31 in.txt",
                 "line 3, field \"Count\": 40000 is out of range for i16 (-32768..32767)"},
        BadInput{"NegativeUnsigned", "Name,Count,Id,Ratio\nA,1,-2,3\n",
                 "import T.DB --layout Name:str:0:20,Count:i16:21,Id:u32:27,Ratio:f32:31 in.txt",
                 "field \"Id\": -2 is out of range for u32"},
        BadInput{"FloatOutOfRange", "Name,Count,Id,Ratio\nA,1,2,1e40\n",
                 "import T.DB --layout Name:str:0:20,Count:i16:21,Id:u32:27,Ratio:f32:31 in.txt",
                 "field \"Ratio\": 1e40 is out of range for f32"},
        BadInput{"NotANumber", "Name,Count,Id,Ratio\nA,one,2,3\n",
                 "import T.DB --layout Name:str:0:20,Count:i16:21,Id:u32:27,Ratio:f32:31 in.txt",
                 "field \"Count\": \"one\" is not a whole number"},
        BadInput{"StringTooLong", "Name,Count,Id,Ratio\nTwenty-one characters,1,2,3\n",
                 "import T.DB --layout Name:str:0:20,Count:i16:21,Id:u32:27,Ratio:f32:31 in.txt",
                 "field \"Name\": the text is 21 bytes long; the field holds 20"},
        BadInput{"TextTheEncodingCannotHold", "Name,Count,Id,Ratio\n\xE6\x97\xA5,1,2,3\n",
                 "import T.DB --layout Name:str:0:20,Count:i16:21,Id:u32:27,Ratio:f32:31 in.txt",
                 "cannot be written in cp1252"},
        BadInput{"BadEscape", "Name,Count,Id,Ratio\nC:\\dir,1,2,3\n",
                 "import T.DB --decode-errors escape --layout Name:str:0:20,Count:i16:21,"
                 "Id:u32:27,Ratio:f32:31 in.txt",
                 "starts neither"},
        BadInput{"ImageOfTheWrongSize", "image\n00ff\n", "import T.DB in.txt",
                 "field \"image\": 2 bytes, but a record has 48"},
        BadInput{"UnclosedQuote", "Name,Count,Id,Ratio\n\"A,1,2,3\n",
                 "import T.DB --layout Name:str:0:20,Count:i16:21,Id:u32:27,Ratio:f32:31 in.txt",
                 "in.txt: line 2:"},
        BadInput{"JsonWrongType", "[{\"Name\":\"A\",\"Count\":[1],\"Id\":2,\"Ratio\":3}]",
                 "import T.DB --format json --layout Name:str:0:20,Count:i16:21,Id:u32:27,"
                 "Ratio:f32:31 in.txt",
                 "record 1, field \"Count\": expected a number"},
        BadInput{"JsonFieldMissing",
                 "[{\"Name\":\"A\",\"Count\":1,\"Id\":2,\"Ratio\":3},{\"Name\":\"B\"}]",
                 "import T.DB --format json --layout Name:str:0:20,Count:i16:21,Id:u32:27,"
                 "Ratio:f32:31 in.txt",
                 "record 2, field \"Count\" is missing"},
        BadInput{"JsonNotJson", "[{\"Name\":\"A\",\n\"Count\":}]",
                 "import T.DB --format json --layout Name:str:0:20 in.txt",
                 "in.txt: line 2: not valid JSON"},
        BadInput{"RawNotWholeRecords", "0123456789", "import T.DB --format raw in.txt",
                 "10 bytes is not a whole number of 48-byte records"},
        BadInput{"SizeDisagrees", "image\n", "import T.DB --size 10 in.txt",
                 "its records are 48 bytes, not 10"},
        BadInput{"NewDatabaseWithoutSize", "image\n", "import NEW.DB in.txt", "--size N"},
        BadInput{"DumpOfAFileThatIsNoDatabase", nullptr, "dump NOTDB", "NOTDB"},
        BadInput{"ImportIntoAFileThatIsNoDatabase", "image\n", "import NOTDB --size 48 in.txt",
                 "not a database file"},
        BadInput{"ExportOfAFileThatIsNoDatabase", nullptr, "export NOTDB --sqlite out.sqlite",
                 "not a database file"},
        BadInput{"OrderWithoutIndex", nullptr, "dump T.DB --no-index --order 1",
                 "needs the index file"},
        BadInput{"StrictDecoding", nullptr, "dump T.DB --index T.IDX",
                 "record 3, field \"Name\": byte 0x81 at position 10"}),
    [](const auto &info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace merix
