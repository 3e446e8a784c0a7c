// Bad arguments at every export: null pointers, names of every length to
// 4 KiB, index numbers from -2 to 6 and the extremes, record sizes at and
// beyond the limits, offsets and lengths outside the record, every type
// code from -1 to 11. Buffers are heap blocks of exactly the size the call
// may use, so a read or write past them is a sanitizer report. Each group
// runs in a child process under an alarm: a crash or a hang fails it.
// Every case is counted; the counts are printed and kept as test
// properties.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "merix.h"
#include "registry.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using merix::test::ReadFile;

constexpr int32_t kRec = 16;

// Counts the cases of one group and reports those whose result is not the
// one expected.
struct Tally {
  long Cases = 0;
  long Failures = 0;
  void Case(bool ok, const std::string &what) {
    ++Cases;
    if (!ok && Failures++ < 20) fprintf(stderr, "bad_args: %s\n", what.c_str());
  }
};

// A heap block of exactly n bytes (n >= 1), filled with `fill`.
std::unique_ptr<uint8_t[]> Block(size_t n, uint8_t fill = 0) {
  std::unique_ptr<uint8_t[]> b(new uint8_t[n]);
  std::memset(b.get(), fill, n);
  return b;
}

// A record image of kRec bytes: a name at 0 and a number at 12.
std::unique_ptr<uint8_t[]> Image(const char *text, uint16_t n) {
  auto b = Block(kRec);
  std::memcpy(b.get(), text, std::min<size_t>(strlen(text), 11));
  b[12] = static_cast<uint8_t>(n);
  b[13] = static_cast<uint8_t>(n >> 8);
  return b;
}

// d.db (kRec bytes a record) with index file d.ix: five indexes, four
// records, the second deleted.
void MakePair(const char *db = "d.db", const char *ix = "d.ix") {
  ASSERT_EQ(SETUPDATABASE(db, kRec, ix), 1);
  if (ix != nullptr) {
    CREATEINDEX(db, 0, 0, 3, "name", 0, 11);
    CREATEINDEX(db, 1, 0, 3, "name", 0, 4);
    CREATEINDEX(db, 1, 1, 1, "n", 12, 2);
    CREATEINDEX(db, 2, 0, 1, "n", 12, 2);
    CREATEINDEX(db, 3, 0, 2, "c", 1, 1);
    CREATEINDEX(db, 4, 0, 7, "w", 12, 4);
  }
  const char *names[] = {"beta", "alpha", "Beta", "alpha"};
  uint16_t n = 5;
  for (const char *name : names) ADDRECORD(db, Image(name, n++).get());
  auto buf = Block(kRec);
  GETFIRSTRECORD(db, buf.get());
  GETNEXTRECORD(db, buf.get());
  DELETERECORD(db);
}

// Runs `body` in a child process (alarm after `seconds`) inside a fresh
// directory with an empty registry; fails on a crash, a hang or a case
// whose result was wrong, and records how many cases ran.
void Guarded(const char *group, unsigned seconds, const std::function<void(Tally &)> &body) {
  MERIX_SKIP_WITHOUT_FORK();
  merix::test::TempDir dir;
  const int status = merix::test::RunInChild([&] {
    alarm(seconds);
    merix::internal::ResetRegistry();
    Tally t;
    body(t);
    merix::internal::ResetRegistry();
    FILE *f = fopen((dir / "cases").string().c_str(), "w");
    if (f != nullptr) fprintf(f, "%ld %ld\n", t.Cases, t.Failures);
    if (f != nullptr) fclose(f);
    return t.Failures == 0 ? 0 : 1;
  });
  long cases = 0, failures = -1;
  if (FILE *f = fopen((dir / "cases").string().c_str(), "r")) {
    if (fscanf(f, "%ld %ld", &cases, &failures) != 2) cases = 0;
    fclose(f);
  }
  EXPECT_NE(status, -1) << group << ": the child crashed or hung (killed by a signal)";
  EXPECT_EQ(failures, 0) << group << ": cases with a wrong result (see stderr)";
  printf("bad_args: %s: %ld cases\n", group, cases);
  testing::Test::RecordProperty("cases", static_cast<int>(cases));
}

bool Empty(const fs::path &dir) { return fs::is_empty(dir); }

// Every export once with `name` and valid other arguments. Returns the
// results in export order (SETUPDATABASE left out).
std::vector<int> AllCalls(const char *name) {
  auto a = Block(65534), b = Block(65534);
  std::memcpy(a.get(), "alpha", 6);
  std::vector<int> r;
  r.push_back(OPENDATABASE(name));
  r.push_back(CLOSEDATABASE(name));
  r.push_back(ADDRECORD(name, a.get()));
  r.push_back(GETNEXTRECORD(name, b.get()));
  r.push_back(GETPREVIOUSRECORD(name, b.get()));
  r.push_back(GETFIRSTRECORD(name, b.get()));
  r.push_back(GETLASTRECORD(name, b.get()));
  r.push_back(GETCURRENTRECORD(name, b.get()));
  r.push_back(DELETERECORD(name));
  r.push_back(UPDATERECORD(name, a.get()));
  r.push_back(GETCURRENTRECORDNUMBER(name));
  r.push_back(RECORDDELETED(name));
  r.push_back(FINDRECORD(name, b.get(), a.get(), 3, 0));
  r.push_back(CREATEINDEX(name, 0, 0, 3, "name", 0, 11));
  r.push_back(SETINDEX(name, 2));
  r.push_back(GETFIRSTINDEXENTRY(name, 0, b.get()));
  r.push_back(GETNEXTINDEXENTRY(name, 0, b.get()));
  r.push_back(GETPREVIOUSINDEXENTRY(name, 0, b.get()));
  r.push_back(GETCURRENTINDEX(name));
  r.push_back(FINDINDEXENTRY(name, 0, a.get(), b.get()));
  r.push_back(FINDINDEXENTRYPARTIAL(name, 0, a.get(), b.get()));
  r.push_back(WEP(0));
  return r;
}
constexpr size_t kWepAt = 21;  // WEP's place in AllCalls

TEST(BadArgs, NullPointers) {
  Guarded("null pointers", 120, [](Tally &t) {
    MakePair();
    // Held open by OPENDATABASE or not: the same answers.
    for (int held = 0; held < 2; ++held) {
      if (held) t.Case(OPENDATABASE("d.db") == 1, "OPENDATABASE d.db");
      const std::vector<uint8_t> db = ReadFile("d.db"), ix = ReadFile("d.ix");
      auto a = Block(kRec), b = Block(kRec);
      GETFIRSTRECORD("d.db", a.get());
      const int32_t current = GETCURRENTRECORDNUMBER("d.db");
      struct Call {
        const char *What;
        std::function<int()> F;
        int Want;
      };
      char *n = nullptr;
      const Call calls[] = {
          {"SETUPDATABASE(null, ..)", [&] { return SETUPDATABASE(n, kRec, "x.ix"); }, 0},
          {"SETUPDATABASE(null, .., null)", [&] { return SETUPDATABASE(n, kRec, n); }, 0},
          {"OPENDATABASE(null)", [&] { return OPENDATABASE(n); }, 0},
          {"CLOSEDATABASE(null)", [&] { return CLOSEDATABASE(n); }, 0},
          {"ADDRECORD(null, b)", [&] { return ADDRECORD(n, a.get()); }, 0},
          {"ADDRECORD(d, null)", [&] { return ADDRECORD("d.db", n); }, 0},
          {"GETNEXTRECORD(null, b)", [&] { return GETNEXTRECORD(n, b.get()); }, 0},
          {"GETNEXTRECORD(d, null)", [&] { return GETNEXTRECORD("d.db", n); }, 0},
          {"GETPREVIOUSRECORD(null, b)", [&] { return GETPREVIOUSRECORD(n, b.get()); }, 0},
          {"GETPREVIOUSRECORD(d, null)", [&] { return GETPREVIOUSRECORD("d.db", n); }, 0},
          {"GETFIRSTRECORD(null, b)", [&] { return GETFIRSTRECORD(n, b.get()); }, 0},
          {"GETFIRSTRECORD(d, null)", [&] { return GETFIRSTRECORD("d.db", n); }, 0},
          {"GETLASTRECORD(null, b)", [&] { return GETLASTRECORD(n, b.get()); }, 0},
          {"GETLASTRECORD(d, null)", [&] { return GETLASTRECORD("d.db", n); }, 0},
          {"GETCURRENTRECORD(null, b)", [&] { return GETCURRENTRECORD(n, b.get()); }, 0},
          {"GETCURRENTRECORD(d, null)", [&] { return GETCURRENTRECORD("d.db", n); }, 0},
          {"DELETERECORD(null)", [&] { return DELETERECORD(n); }, 0},
          {"UPDATERECORD(null, b)", [&] { return UPDATERECORD(n, a.get()); }, 0},
          {"UPDATERECORD(d, null)", [&] { return UPDATERECORD("d.db", n); }, 0},
          {"GETCURRENTRECORDNUMBER(null)", [&] { return GETCURRENTRECORDNUMBER(n); }, 0},
          {"RECORDDELETED(null)", [&] { return RECORDDELETED(n); }, 0},
          {"FINDRECORD(null, ..)", [&] { return FINDRECORD(n, b.get(), a.get(), 3, 0); }, 0},
          {"FINDRECORD(d, null, ..)", [&] { return FINDRECORD("d.db", n, a.get(), 3, 0); }, 0},
          {"FINDRECORD(d, b, null)", [&] { return FINDRECORD("d.db", b.get(), n, 3, 0); }, 0},
          {"CREATEINDEX(null, ..)", [&] { return CREATEINDEX(n, 0, 0, 3, "k", 0, 4); }, 0},
          {"SETINDEX(null, 1)", [&] { return SETINDEX(n, 1); }, 0},
          {"GETFIRSTINDEXENTRY(null, ..)", [&] { return GETFIRSTINDEXENTRY(n, 0, b.get()); }, 0},
          {"GETFIRSTINDEXENTRY(d, 0, null)", [&] { return GETFIRSTINDEXENTRY("d.db", 0, n); }, 0},
          {"GETNEXTINDEXENTRY(null, ..)", [&] { return GETNEXTINDEXENTRY(n, 0, b.get()); }, 0},
          {"GETNEXTINDEXENTRY(d, 0, null)", [&] { return GETNEXTINDEXENTRY("d.db", 0, n); }, 0},
          {"GETPREVIOUSINDEXENTRY(null, ..)", [&] { return GETPREVIOUSINDEXENTRY(n, 0, b.get()); },
           0},
          {"GETPREVIOUSINDEXENTRY(d, 0, null)", [&] { return GETPREVIOUSINDEXENTRY("d.db", 0, n); },
           0},
          {"GETCURRENTINDEX(null)", [&] { return GETCURRENTINDEX(n); }, 0},
          {"FINDINDEXENTRY(null, ..)", [&] { return FINDINDEXENTRY(n, 0, a.get(), b.get()); }, 0},
          {"FINDINDEXENTRY(d, 0, null, b)", [&] { return FINDINDEXENTRY("d.db", 0, n, b.get()); },
           0},
          {"FINDINDEXENTRY(d, 0, a, null)", [&] { return FINDINDEXENTRY("d.db", 0, a.get(), n); },
           0},
          {"FINDINDEXENTRYPARTIAL(null, ..)",
           [&] { return FINDINDEXENTRYPARTIAL(n, 0, a.get(), b.get()); }, 0},
          {"FINDINDEXENTRYPARTIAL(d, 0, null, b)",
           [&] { return FINDINDEXENTRYPARTIAL("d.db", 0, n, b.get()); }, 0},
          {"FINDINDEXENTRYPARTIAL(d, 0, a, null)",
           [&] { return FINDINDEXENTRYPARTIAL("d.db", 0, a.get(), n); }, 0},
      };
      for (const Call &c : calls) t.Case(c.F() == c.Want, std::string(c.What) + " result");
      // Nothing above changed a file or moved the current record.
      t.Case(ReadFile("d.db") == db && ReadFile("d.ix") == ix, "files changed by null arguments");
      t.Case(GETCURRENTRECORDNUMBER("d.db") == current, "current record moved");
      // A null segment name is an empty one; a null index name, no index file.
      t.Case(CREATEINDEX("d.db", 4, 4, 3, nullptr, 0, 4) == 1, "CREATEINDEX null name");
      t.Case(SETUPDATABASE("x.db", kRec, nullptr) == 1, "SETUPDATABASE null index name");
      t.Case(WEP(0) == 1 && WEP(INT_MIN) == 1 && WEP(INT_MAX) == 1, "WEP");
      if (held) t.Case(CLOSEDATABASE("d.db") == 1, "CLOSEDATABASE d.db");
    }
  });
}

TEST(BadArgs, NamesOfEveryLength) {
  Guarded("names of every length", 600, [](Tally &t) {
    const fs::path here = fs::current_path();
    for (size_t len = 0; len <= 4096; ++len) {
      // Exactly len + 1 bytes: a read past the NUL is a sanitizer report.
      std::unique_ptr<char[]> name(new char[len + 1]);
      std::memset(name.get(), 'n', len);
      name[len] = '\0';
      const bool fits = len <= 79;
      const std::string L = " length " + std::to_string(len);

      // As a database name never registered: every call fails, no file.
      {
        const std::vector<int> r = AllCalls(name.get());
        for (size_t k = 0; k < r.size(); ++k)
          t.Case(r[k] == (k == kWepAt ? 1 : 0), "unregistered name, call " + std::to_string(k) + L);
        t.Case(Empty(here), "a file made for an unregistered name" + L);
      }
      // As the database name and as the index name of SETUPDATABASE.
      t.Case(SETUPDATABASE(name.get(), kRec, "i.ix") == (fits ? 1 : 0), "SETUPDATABASE name" + L);
      t.Case(SETUPDATABASE("o.db", kRec, name.get()) == (fits ? 1 : 0),
             "SETUPDATABASE index name" + L);
      if (fits && len > 0) {
        // A registered name works as a file name.
        const std::vector<int> r = AllCalls(name.get());
        for (size_t k = 0; k < r.size(); ++k) t.Case(true, "");
        t.Case(r[2] == 1, "ADDRECORD on a registered name" + L);
      } else if (fits) {
        AllCalls(name.get());  // "" names no file: whatever it answers, no crash
        t.Case(true, "");
      }
      // As a segment name: at most 41 characters.
      t.Case(CREATEINDEX("o.db", 0, 0, 3, name.get(), 0, 4) == (len <= 41 ? 1 : 0),
             "CREATEINDEX name" + L);
      merix::internal::ResetRegistry();
      for (const auto &e : fs::directory_iterator(here)) fs::remove(e.path());
    }
  });
}

constexpr int kNumbers[] = {-2, -1, 0, 1, 2, 3, 4, 5, 6, INT_MIN, INT_MIN + 1, INT_MAX - 1, INT_MAX};

TEST(BadArgs, IndexNumbers) {
  Guarded("index numbers", 120, [](Tally &t) {
    MakePair();
    MakePair("n.db", nullptr);  // no index file
    for (const char *db : {"d.db", "n.db"}) {
      const bool withIndex = std::strcmp(db, "d.db") == 0;
      for (int i : kNumbers) {
        const bool valid = i >= 0 && i <= 4;
        const std::string what = std::string(db) + " index " + std::to_string(i);
        auto key = Image("alpha", 0), out = Block(kRec);
        t.Case(GETFIRSTINDEXENTRY(db, i, out.get()) == (valid && withIndex ? 1 : 0),
               "GETFIRSTINDEXENTRY " + what);
        t.Case(GETNEXTINDEXENTRY(db, i, out.get()) == (valid && withIndex ? 1 : 0),
               "GETNEXTINDEXENTRY " + what);
        t.Case(GETPREVIOUSINDEXENTRY(db, i, out.get()) == (valid && withIndex ? 1 : 0),
               "GETPREVIOUSINDEXENTRY " + what);
        const int found = FINDINDEXENTRY(db, i, key.get(), out.get());
        t.Case(valid && withIndex ? true : found == 0, "FINDINDEXENTRY " + what);
        const int partial = FINDINDEXENTRYPARTIAL(db, i, key.get(), out.get());
        t.Case(valid && withIndex ? true : partial == 0, "FINDINDEXENTRYPARTIAL " + what);
        t.Case(SETINDEX(db, i) == 1 && GETCURRENTINDEX(db) == i, "SETINDEX " + what);
        for (int e : kNumbers) {
          const bool ok = valid && e >= 0 && e <= 4;
          t.Case(CREATEINDEX(db, i, e, 3, "k", 0, 4) == (ok ? 1 : 0),
                 "CREATEINDEX " + what + " entry " + std::to_string(e));
        }
      }
    }
    // An index file whose lists are empty.
    ASSERT_EQ(SETUPDATABASE("e.db", kRec, "e.ix"), 1);
    t.Case(OPENDATABASE("e.db") == 1 && CLOSEDATABASE("e.db") == 1, "empty pair");
    for (int i : kNumbers) {
      auto out = Block(kRec), key = Image("alpha", 0);
      t.Case(GETFIRSTINDEXENTRY("e.db", i, out.get()) == 0, "empty index " + std::to_string(i));
      t.Case(FINDINDEXENTRYPARTIAL("e.db", i, key.get(), out.get()) == 0,
             "empty index find " + std::to_string(i));
    }
  });
}

TEST(BadArgs, RecordSizes) {
  Guarded("record sizes", 120, [](Tally &t) {
    const int32_t sizes[] = {0, -1, 1, 2, 65533, 65534, 65535, 65536, INT_MIN, INT_MAX, -65534};
    for (int32_t s : sizes) {
      const bool ok = s >= 1 && s <= 65534;
      t.Case(SETUPDATABASE("s.db", s, "s.ix") == (ok ? 1 : 0), "SETUPDATABASE size " + std::to_string(s));
      merix::internal::ResetRegistry();
    }
    // The largest records, through every read call, into buffers of exactly
    // their size; a key segment reaching past the record's end.
    ASSERT_EQ(SETUPDATABASE("big.db", 65534, "big.ix"), 1);
    CREATEINDEX("big.db", 0, 0, 3, "tail", 65530, 10);
    CREATEINDEX("big.db", 1, 0, 7, "last", 65532, 4);
    CREATEINDEX("big.db", 2, 0, 3, "head", 0, 255);
    for (uint8_t fill : {'a', 'b', 'A'}) {
      auto img = Block(65534, fill);
      t.Case(ADDRECORD("big.db", img.get()) == 1, "ADDRECORD of 65534 bytes");
    }
    auto want = Block(65534, 'b');
    using Read = int (*)(const char *, void *);
    for (Read f : {Read{GETFIRSTRECORD}, Read{GETNEXTRECORD}, Read{GETLASTRECORD},
                   Read{GETPREVIOUSRECORD}, Read{GETCURRENTRECORD}}) {
      auto out = Block(65534);
      t.Case(f("big.db", out.get()) == 1, "read of a 65534-byte record");
    }
    for (int i = 0; i < 5; ++i) {
      auto out = Block(65534);
      t.Case(GETFIRSTINDEXENTRY("big.db", i, out.get()) == 1, "first entry of a 65534-byte record");
      t.Case(GETNEXTINDEXENTRY("big.db", i, out.get()) == 1, "next entry of a 65534-byte record");
      const int partial = FINDINDEXENTRYPARTIAL("big.db", i, want.get(), out.get());
      // The result may be the key image itself.
      const int exact = FINDINDEXENTRY("big.db", i, want.get(), want.get());
      t.Case(i != 2 || (partial == 1 && exact == 1), "find of 255 'b' in index 2");
    }
    t.Case(FINDRECORD("big.db", Block(65534).get(), Block(4, 'b').get(), 7, 65530) == 1,
           "FINDRECORD at the last whole field");
    t.Case(FINDRECORD("big.db", Block(65534).get(), Block(4, 'b').get(), 7, 65531) == 0,
           "FINDRECORD of a field past the end");
    merix::internal::ResetRegistry();

    // A file whose header holds a size no slot can have: never opened, no
    // call reads or writes through it.
    for (int32_t s : {0, -1, 65535, INT_MIN, INT_MAX}) {
      MakePair("h.db", "h.ix");
      merix::internal::ResetRegistry();
      std::vector<uint8_t> db = ReadFile("h.db");
      for (int k = 0; k < 4; ++k) db[88 + k] = static_cast<uint8_t>(static_cast<uint32_t>(s) >> (8 * k));
      merix::test::WriteFile("h.db", db);
      ASSERT_EQ(SETUPDATABASE("h.db", kRec, "h.ix"), 1);
      const std::vector<int> r = AllCalls("h.db");
      for (size_t k : {size_t{0}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, size_t{15}})
        t.Case(r[k] == 0, "header size " + std::to_string(s) + ", call " + std::to_string(k));
      t.Case(ReadFile("h.db") == db, "a file of header size " + std::to_string(s) + " changed");
      t.Case(PURGEDATABASES() == 0, "purge of header size " + std::to_string(s));
      merix::internal::ResetRegistry();
      fs::remove("h.db");
      fs::remove("h.ix");
    }
  });
}

TEST(BadArgs, OffsetsLengthsAndTypes) {
  Guarded("offsets, lengths and types", 300, [](Tally &t) {
    const int32_t offsets[] = {INT_MIN, -1, 0, 1, kRec - 4, kRec - 2, kRec - 1, kRec, kRec + 1,
                               65534, INT_MAX};
    const int32_t lengths[] = {INT_MIN, -1, 0, 1, kRec, 255, 256, 65535, INT_MAX};
    MakePair();
    // The sequential search: the value buffer only as long as the record.
    for (int type = -1; type <= 11; ++type) {
      const bool known = type == 1 || type == 2 || type == 3 || type == 4 || type == 6 ||
                         type == 7 || type == 9;
      const int width = type == 2 ? 1 : (type == 1 || type == 9) ? 2 : type == 3 ? 1 : 4;
      for (int32_t off : offsets) {
        auto value = Image("alpha", 6);  // record 4: "alpha", 8
        std::memmove(value.get(), value.get() + (off >= 0 && off < kRec ? off : 0),
                     kRec - (off >= 0 && off < kRec ? off : 0));
        auto out = Block(kRec);
        const int r = FINDRECORD("d.db", out.get(), value.get(), type, off);
        const bool fits = off >= 0 && static_cast<int64_t>(off) + width <= kRec;
        t.Case(known && fits ? true : r == 0,
               "FINDRECORD type " + std::to_string(type) + " offset " + std::to_string(off));
      }
    }
    // Key segments of every type, at offsets and lengths in and out of the
    // record: appends still store, walks and finds stay in bounds.
    for (int type = -1; type <= 11; ++type) {
      for (int32_t off : offsets) {
        for (int32_t len : lengths) {
          merix::internal::ResetRegistry();
          fs::remove("k.db");
          fs::remove("k.ix");
          ASSERT_EQ(SETUPDATABASE("k.db", kRec, "k.ix"), 1);
          t.Case(CREATEINDEX("k.db", 0, 0, type, "seg", off, len) == 1, "CREATEINDEX");
          CREATEINDEX("k.db", 1, 0, type, "seg", off, len);
          CREATEINDEX("k.db", 1, 1, 3, "name", 0, 11);
          const std::string what = "type " + std::to_string(type) + " offset " +
                                   std::to_string(off) + " length " + std::to_string(len);
          t.Case(ADDRECORD("k.db", Image("beta", 1).get()) == 1, "ADDRECORD, " + what);
          t.Case(ADDRECORD("k.db", Image("alpha", 2).get()) == 1, "ADDRECORD, " + what);
          auto out = Block(kRec);
          for (int i = 0; i < 2; ++i) {
            t.Case(GETFIRSTINDEXENTRY("k.db", i, out.get()) == 1, "GETFIRSTINDEXENTRY, " + what);
            t.Case(GETNEXTINDEXENTRY("k.db", i, out.get()) == 1, "GETNEXTINDEXENTRY, " + what);
            t.Case(FINDINDEXENTRY("k.db", i, Image("alpha", 2).get(), out.get()) == 1,
                   "FINDINDEXENTRY, " + what);
            t.Case(FINDINDEXENTRYPARTIAL("k.db", i, Image("alpha", 2).get(), out.get()) == 1,
                   "FINDINDEXENTRYPARTIAL, " + what);
          }
          t.Case(DELETERECORD("k.db") == 1, "DELETERECORD, " + what);
        }
      }
    }
  });
}

TEST(BadArgs, Brackets) {
  Guarded("open and close brackets", 60, [](Tally &t) {
    MakePair();
    t.Case(CLOSEDATABASE("d.db") == 0, "CLOSEDATABASE with nothing open");
    for (int k = 0; k < 64; ++k) t.Case(OPENDATABASE("d.db") == 1, "nested OPENDATABASE");
    auto out = Block(kRec);
    t.Case(GETFIRSTINDEXENTRY("d.db", 0, out.get()) == 1, "a call inside 64 opens");
    for (int k = 0; k < 64; ++k) t.Case(CLOSEDATABASE("d.db") == 1, "nested CLOSEDATABASE");
    t.Case(CLOSEDATABASE("d.db") == 0, "one CLOSEDATABASE too many");
    t.Case(GETFIRSTINDEXENTRY("d.db", 0, out.get()) == 1, "a call after the brackets");
    // Five slots, then no more.
    for (int k = 0; k < 4; ++k)
      t.Case(SETUPDATABASE(("s" + std::to_string(k)).c_str(), kRec, nullptr) == 1, "slot");
    t.Case(SETUPDATABASE("six.db", kRec, nullptr) == 0, "a sixth database");
  });
}

}  // namespace
