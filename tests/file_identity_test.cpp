// Which files a database is: the files set up, whatever name the header
// stores (a pair copied, moved or renamed works where it is); files that may
// be read but not written; one file named as both members of a pair; and
// nested opens that fail, which must leave no lock and no descriptor behind.
// Cases that would wait forever if a lock were left run in a child process
// under an alarm, so a fault that comes back fails the test instead of
// hanging it.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bulk.h"
#include "merix.h"
#include "platform/platform.h"
#include "reader.h"
#include "registry.h"
#include "support/fresh.h"
#include "support/le.h"
#include "support/pair_check.h"
#include "support/pairs.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace pf = merix::platform;
using merix::test::CountOpenFds;
using merix::test::ReadFile;
using merix::test::RunInChild;
using merix::test::Snapshot;
using merix::test::TempDir;
using merix::test::WriteFile;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kSize = 16;

Bytes Rec(const char *key, uint8_t tag = 0) {
  Bytes r(kSize, 0);
  std::memcpy(r.data(), key, std::strlen(key));
  r[kSize - 1] = tag;
  return r;
}

// Runs `body` in a child that is killed after `seconds`: a result of -1
// means it hung (or crashed).
int RunBounded(const std::function<int()> &body, unsigned seconds = 10) {
  return RunInChild([&] {
    alarm(seconds);
    return body();
  });
}

class FileIdentityTest : public merix::test::FreshTest {
 protected:
  // A pair with records of keys in index 0 and one deletion, made under
  // the names given and left closed.
  static void MakePair(const std::string &db, const std::string &idx) {
    ASSERT_TRUE(merix::test::MakePair(
        db, kSize, idx, {{0, 0, 3, "Key", 0, 10}},
        {Rec("pear"), Rec("fig"), Rec("apple"), Rec("kiwi"), Rec("date")}, {2}));
  }
};

// ---------------------------------------------------------------------------
// A database is the file that was set up

// Every kind of export on a database set up as `setup` whose header may
// store another name; calls alternate between `a` and `b`, the names the
// caller uses (the set-up name and the stored one). The results in order.
std::vector<int32_t> Exercise(const std::string &setup, const std::string &idx,
                              const std::string &a, const std::string &b) {
  std::vector<int32_t> r;
  Bytes buf(kSize), found(kSize);
  r.push_back(SETUPDATABASE(setup.c_str(), kSize, idx.c_str()));
  const std::string names[2] = {a, b};
  int turn = 0;
  // The stored name answers only once the file has been read.
  auto n = [&] { return names[turn++ % 2].c_str(); };
  r.push_back(GETFIRSTRECORD(setup.c_str(), buf.data()));
  r.push_back(GETCURRENTRECORDNUMBER(n()));
  r.push_back(GETNEXTRECORD(n(), buf.data()));
  r.push_back(RECORDDELETED(n()));
  r.push_back(GETLASTRECORD(n(), buf.data()));
  r.push_back(GETPREVIOUSRECORD(n(), buf.data()));
  r.push_back(GETCURRENTRECORD(n(), buf.data()));
  r.push_back(ADDRECORD(n(), Rec("lime", 1).data()));
  r.push_back(ADDRECORD(n(), Rec("bean", 2).data()));
  r.push_back(UPDATERECORD(n(), Rec("plum", 3).data()));
  r.push_back(FINDRECORD(n(), found.data(), "kiwi", 3, 0));
  r.push_back(found[0]);
  r.push_back(DELETERECORD(n()));
  r.push_back(SETINDEX(n(), 0));
  r.push_back(GETCURRENTINDEX(n()));
  r.push_back(GETFIRSTINDEXENTRY(n(), 0, buf.data()));
  r.push_back(buf[0]);
  r.push_back(GETNEXTINDEXENTRY(n(), 0, buf.data()));
  r.push_back(GETPREVIOUSINDEXENTRY(n(), 0, buf.data()));
  r.push_back(FINDINDEXENTRY(n(), 0, Rec("PEAR").data(), found.data()));
  r.push_back(FINDINDEXENTRYPARTIAL(n(), 0, Rec("ea").data(), found.data()));
  r.push_back(found[0]);
  r.push_back(OPENDATABASE(n()));
  r.push_back(CREATEINDEX(n(), 1, 0, 3, "Key", 0, 3));
  r.push_back(ADDRECORD(n(), Rec("cherry", 4).data()));
  r.push_back(CLOSEDATABASE(n()));
  r.push_back(CLOSEDATABASE(n()));
  r.push_back(PURGEDATABASES());
  r.push_back(GETFIRSTRECORD(n(), buf.data()));
  r.push_back(buf[0]);
  r.push_back(ADDRECORD(n(), Rec("after", 5).data()));
  merix::internal::ResetRegistry();
  return r;
}

struct Move {
  const char *Label;
  bool Copy;  // copied into another directory (else renamed in place)
};
std::ostream &operator<<(std::ostream &o, const Move &m) { return o << m.Label; }

class MovedPair : public FileIdentityTest, public ::testing::WithParamInterface<Move> {};

// The pair is made under absolute names in orig/, then copied to copy/ or
// renamed, and set up there by relative names. Every call, by either name,
// reads and writes the pair where it is: the files end exactly as the same
// calls leave the original pair used under its own name, and the original
// (or, after a rename, its name) is never touched.
TEST_P(MovedPair, IsUsedWhereItIsByEitherName) {
  const Move m = GetParam();
  fs::create_directories("orig");
  const std::string db = (dir_ / "orig/T.DB").string(), idx = (dir_ / "orig/T.IDX").string();
  MakePair(db, idx);
  if (HasFatalFailure()) return;
  const auto pristine = Snapshot("orig");

  std::string setup, setupIdx;
  if (m.Copy) {
    fs::create_directories("copy");
    fs::copy_file("orig/T.DB", "copy/T.DB");
    fs::copy_file("orig/T.IDX", "copy/T.IDX");
    setup = "copy/T.DB";
    setupIdx = "copy/T.IDX";
  } else {
    fs::rename("orig/T.DB", "R.DB");
    fs::rename("orig/T.IDX", "R.IDX");
    setup = "R.DB";
    setupIdx = "R.IDX";
  }
  const std::vector<int32_t> got = Exercise(setup, setupIdx, setup, db);
  if (m.Copy) {
    EXPECT_EQ(Snapshot("orig"), pristine) << "the original pair was touched";
  } else {
    EXPECT_TRUE(Snapshot("orig").empty()) << "a file was made under the stored name";
  }
  const Bytes movedDb = ReadFile(setup), movedIdx = ReadFile(setupIdx);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(movedDb.data())), db)
      << "the stored name is kept, through the purge too";

  // The same calls on the original pair, by its own name.
  for (const auto &[name, bytes] : pristine) WriteFile(fs::path("orig") / name, bytes);
  const std::vector<int32_t> want = Exercise(db, idx, db, db);
  EXPECT_EQ(got, want);
  EXPECT_EQ(movedDb, ReadFile("orig/T.DB"));
  EXPECT_EQ(movedIdx, ReadFile("orig/T.IDX"));
  EXPECT_EQ(want[28], 1) << "the purge ran";
}

INSTANTIATE_TEST_SUITE_P(Moves, MovedPair,
                         ::testing::Values(Move{"CopiedIntoAnotherDirectory", true},
                                           Move{"Renamed", false}),
                         [](const auto &info) { return std::string(info.param.Label); });

// ---------------------------------------------------------------------------
// Files that may be read but not written

#ifndef _WIN32
// Drops root's privileges in a child (root may write any file). Null when
// the child now runs as a user without them, else a reason to skip.
const char *BecomeUnprivileged() {
  if (::geteuid() != 0) return nullptr;
  const struct passwd *pw = ::getpwnam("nobody");
  if (pw == nullptr) return "no user 'nobody' to drop root's privileges to";
  if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) return "setuid failed";
  return nullptr;
}
#endif

struct ReadOnlyCase {
  const char *Label;
  bool DbReadOnly, IdxReadOnly;
};
std::ostream &operator<<(std::ostream &o, const ReadOnlyCase &c) { return o << c.Label; }

class ReadOnlyFiles : public FileIdentityTest,
                      public ::testing::WithParamInterface<ReadOnlyCase> {};

// Results a child reports: 0 all as expected, 77 nothing could be run
// unprivileged, otherwise the number of the first check that failed.
TEST_P(ReadOnlyFiles, ReadingCallsWorkAndWritingCallsChangeNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes and setuid are POSIX";
#else
  const ReadOnlyCase c = GetParam();
  MakePair("RO.DB", "RO.IDX");
  if (HasFatalFailure()) return;
  const auto before = Snapshot(".");
  fs::permissions("RO.DB", fs::perms(c.DbReadOnly ? 0444 : 0666));
  fs::permissions("RO.IDX", fs::perms(c.IdxReadOnly ? 0444 : 0666));
  // The directory stays writable for nobody but its owner: the purge's
  // temporaries cannot be made either.
  fs::permissions(dir_.path(), fs::perms(0755));

  const int r = RunBounded([&]() -> int {
    if (BecomeUnprivileged() != nullptr) return 77;
    if (::access(".", X_OK) != 0) return 77;
    if (::access("RO.DB", W_OK) == 0 && c.DbReadOnly) return 77;  // still privileged
    int check = 0;
    auto expect = [&](bool ok) {
      ++check;
      return ok;
    };
    Bytes buf(kSize), found(kSize);
    if (!expect(SETUPDATABASE("RO.DB", kSize, "RO.IDX") == 1)) return check;
    if (!expect(GETFIRSTRECORD("RO.DB", buf.data()) == 1 && buf[0] == 'p')) return check;
    if (!expect(GETNEXTRECORD("RO.DB", buf.data()) == 1 && RECORDDELETED("RO.DB") == 1))
      return check;
    if (!expect(GETLASTRECORD("RO.DB", buf.data()) == 1 && buf[0] == 'd')) return check;
    if (!expect(FINDRECORD("RO.DB", found.data(), "kiwi", 3, 0) == 1)) return check;
    if (!expect(GETFIRSTINDEXENTRY("RO.DB", 0, buf.data()) == 1 && buf[0] == 'a')) return check;
    if (!expect(GETNEXTINDEXENTRY("RO.DB", 0, buf.data()) == 1 && buf[0] == 'd')) return check;
    if (!expect(FINDINDEXENTRY("RO.DB", 0, Rec("KIWI").data(), found.data()) == 1)) return check;
    if (!expect(FINDINDEXENTRYPARTIAL("RO.DB", 0, Rec("ig").data(), found.data()) == 1))
      return check;
    const int32_t current = GETCURRENTRECORDNUMBER("RO.DB");
    if (!expect(ADDRECORD("RO.DB", Rec("lime").data()) == 0)) return check;
    if (!expect(DELETERECORD("RO.DB") == 0)) return check;
    if (!expect(UPDATERECORD("RO.DB", Rec("plum").data()) == 0)) return check;
    if (!expect(GETCURRENTRECORDNUMBER("RO.DB") == current)) return check;
    if (!expect(PURGEDATABASES() == 0)) return check;
    if (!expect(OPENDATABASE("RO.DB") == 1)) return check;
    if (!expect(GETFIRSTRECORD("RO.DB", buf.data()) == 1)) return check;
    if (!expect(ADDRECORD("RO.DB", Rec("lime").data()) == 0)) return check;
    if (!expect(CLOSEDATABASE("RO.DB") == 1)) return check;
    return 0;
  });
  fs::permissions(dir_.path(), fs::perms(0700));
  fs::permissions("RO.DB", fs::perms(0644));
  fs::permissions("RO.IDX", fs::perms(0644));
  if (r == 77) GTEST_SKIP() << "cannot run as a user without write permission here";
  EXPECT_EQ(r, 0) << "check " << r << " failed (-1: the child hung or crashed)";
  EXPECT_EQ(Snapshot("."), before) << "a file changed or appeared";
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadOnlyFiles,
                         ::testing::Values(ReadOnlyCase{"BothFiles", true, true},
                                           ReadOnlyCase{"DatabaseFile", true, false},
                                           ReadOnlyCase{"IndexFile", false, true}),
                         [](const auto &info) { return std::string(info.param.Label); });

// ---------------------------------------------------------------------------
// One file is never both members of a pair, and no call waits for itself

TEST_F(FileIdentityTest, IndexNameEqualToTheDatabaseNameIsRefused) {
  EXPECT_EQ(SETUPDATABASE("same.db", 48, "same.db"), 0);
  EXPECT_EQ(OPENDATABASE("same.db"), 0) << "no slot was filled";
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// Two spellings of one file, as a new file and as an existing one: the open
// fails at once and touches nothing.
TEST_F(FileIdentityTest, TwoNamesOfOneFileAreNotOpenedAsAPair) {
  MERIX_SKIP_WITHOUT_FORK();
  const int r = RunBounded([] {
    if (SETUPDATABASE("./a", 12, "a") != 1) return 1;
    if (OPENDATABASE("./a") != 0) return 2;
    if (!fs::is_empty(".")) return 3;
    if (ADDRECORD("./a", "abcdefghijkl") != 0) return 4;
    if (!fs::is_empty(".")) return 5;
    if (CLOSEDATABASE("./a") != 0) return 6;
    return 0;
  });
  EXPECT_EQ(r, 0) << "-1: the child hung";

  MakePair("E.DB", "E.IDX");
  if (HasFatalFailure()) return;
  fs::create_hard_link("E.DB", "link.idx");
  const auto before = Snapshot(".");
  const int r2 = RunBounded([] {
    if (SETUPDATABASE("E.DB", kSize, "link.idx") != 1) return 1;
    Bytes buf(kSize);
    if (GETFIRSTRECORD("E.DB", buf.data()) != 0) return 2;
    if (ADDRECORD("E.DB", Rec("x").data()) != 0) return 3;
    if (PURGEDATABASES() != 0) return 4;
    return 0;
  });
  EXPECT_EQ(r2, 0) << "-1: the child hung";
  EXPECT_EQ(Snapshot("."), before);
}

// A header that stores the name of its own index file: calls by that name
// reach the database that was set up, never the index file as a database.
TEST_F(FileIdentityTest, StoredNameOfTheIndexFileStillMeansTheDatabase) {
  MERIX_SKIP_WITHOUT_FORK();
  MakePair("S.DB", "S.IDX");
  if (HasFatalFailure()) return;
  Bytes db = ReadFile("S.DB");
  std::memcpy(db.data(), "S.IDX", 6);
  WriteFile("S.DB", db);
  const int r = RunBounded([] {
    if (SETUPDATABASE("S.DB", kSize, "S.IDX") != 1) return 1;
    if (ADDRECORD("S.DB", Rec("lime").data()) != 1) return 2;
    if (ADDRECORD("S.IDX", Rec("bean").data()) != 1) return 3;
    Bytes buf(kSize);
    if (GETFIRSTINDEXENTRY("S.IDX", 0, buf.data()) != 1 || buf[0] != 'a') return 4;
    if (GETNEXTINDEXENTRY("S.DB", 0, buf.data()) != 1 || buf[0] != 'b') return 5;
    if (GETLASTRECORD("S.IDX", buf.data()) != 1 || buf[0] != 'b') return 6;
    return 0;
  });
  EXPECT_EQ(r, 0) << "-1: the child hung";
  const Bytes after = ReadFile("S.DB");
  EXPECT_EQ(merix::test::Get32(after, 80), 7);
  EXPECT_EQ(after.size(), 300u + 7 * (kSize + 5));
  EXPECT_EQ((ReadFile("S.IDX").size() - 1790) / 274, 7u * 5);
}

// Two set-up names that lead to one pair, one holding it open between
// calls while the other works on it.
TEST_F(FileIdentityTest, TwoSetUpNamesOfOnePairWhileOneHoldsItOpen) {
  MERIX_SKIP_WITHOUT_FORK();
  MakePair("B.DB", "B.IDX");
  if (HasFatalFailure()) return;
  const int r = RunBounded([] {
    if (SETUPDATABASE("B.DB", kSize, "B.IDX") != 1) return 1;
    if (SETUPDATABASE("./B.DB", kSize, "./B.IDX") != 1) return 2;
    if (OPENDATABASE("B.DB") != 1) return 3;
    Bytes buf(kSize), found(kSize);
    if (ADDRECORD("./B.DB", Rec("lime").data()) != 1) return 4;
    if (FINDINDEXENTRY("./B.DB", 0, Rec("lime").data(), found.data()) != 1) return 5;
    if (OPENDATABASE("./B.DB") != 1) return 6;
    if (ADDRECORD("B.DB", Rec("bean").data()) != 1) return 7;
    if (FINDRECORD("./B.DB", found.data(), "bean", 3, 0) != 1) return 8;
    if (GETFIRSTINDEXENTRY("./B.DB", 0, buf.data()) != 1 || buf[0] != 'a') return 9;
    if (CLOSEDATABASE("./B.DB") != 1) return 10;
    if (PURGEDATABASES() != 1) return 11;
    if (CLOSEDATABASE("B.DB") != 1) return 12;
    if (GETLASTRECORD("./B.DB", buf.data()) != 1 || buf[0] != 'b') return 13;
    return 0;
  });
  EXPECT_EQ(r, 0) << "-1: the child hung";
}

// ---------------------------------------------------------------------------
// Nested opens that fail

struct NestedFailure {
  const char *Label;
  pf::Fn Function;  // Count: no injected fault
  uint64_t Nth;
  bool DamageHeader;  // the database header damaged by another program
  bool ShortIndex;    // the index file's name names a 100-byte file
  // The database file opened and the index file did not: OPENDATABASE
  // reports the database file's open (1), and its close succeeds.
  bool IndexSide;
};
std::ostream &operator<<(std::ostream &o, const NestedFailure &c) { return o << c.Label; }

class NestedOpenFails : public FileIdentityTest,
                        public ::testing::WithParamInterface<NestedFailure> {};

// The files held by OPENDATABASE, a second open that fails (through
// OPENDATABASE and CLOSEDATABASE, or inside another export), then calls
// that open the held files again: none waits, the held files still work,
// and every descriptor is given back.
TEST_P(NestedOpenFails, LeavesNoLockAndNoDescriptor) {
  MERIX_SKIP_WITHOUT_FORK();
  MERIX_SKIP_WITHOUT_PROC_FD();
  const NestedFailure c = GetParam();
  MakePair("N.DB", "N.IDX");
  if (HasFatalFailure()) return;
  const Bytes good = ReadFile("N.DB");
  for (bool viaExport : {false, true}) {
    // The held files serve an export's own open: it opens no file.
    if (viaExport && c.Function == pf::Fn::Open) continue;
    for (bool reset : {false, true}) {
      const int r = RunBounded([&]() -> int {
        const int fds = CountOpenFds();
        if (SETUPDATABASE("N.DB", kSize, "N.IDX") != 1) return 1;
        if (OPENDATABASE("N.DB") != 1) return 2;
        if (c.DamageHeader) {
          Bytes bad = good;
          merix::test::Put32(bad, 88, 0);
          WriteFile("N.DB", bad);
        }
        if (c.ShortIndex) {
          fs::rename("N.IDX", "keep.idx");
          WriteFile("N.IDX", Bytes(100, 1));
        }
        if (c.Function != pf::Fn::Count)
          pf::InjectFault({c.Function, c.Nth, pf::FaultKind::Error, EIO, false});
        Bytes buf(kSize);
        if (viaExport) {
          if (ADDRECORD("N.DB", Rec("lime").data()) != 0) return 3;
        } else {
          if (OPENDATABASE("N.DB") != (c.IndexSide ? 1 : 0)) return 4;
        }
        const bool fired = c.Function == pf::Fn::Count || pf::FaultFired();
        pf::ClearFault();
        if (!fired) return 5;
        if (c.DamageHeader) WriteFile("N.DB", good);
        if (c.ShortIndex) fs::rename("keep.idx", "N.IDX");
        if (!viaExport && CLOSEDATABASE("N.DB") != (c.IndexSide ? 1 : 0)) return 6;
        if (reset) {
          merix::internal::ResetRegistry();
          if (CountOpenFds() != fds) return 7;
          if (SETUPDATABASE("N.DB", kSize, "N.IDX") != 1) return 8;
          if (ADDRECORD("N.DB", Rec("bean").data()) != 1) return 9;
          merix::internal::ResetRegistry();
        } else {
          if (ADDRECORD("N.DB", Rec("bean").data()) != 1) return 10;
          if (GETFIRSTINDEXENTRY("N.DB", 0, buf.data()) != 1 || buf[0] != 'a') return 11;
          if (CLOSEDATABASE("N.DB") != 1) return 12;
          if (CLOSEDATABASE("N.DB") != 0) return 13;
          if (ADDRECORD("N.DB", Rec("cone").data()) != 1) return 14;
        }
        if (CountOpenFds() != fds) return 15;
        return 0;
      });
      EXPECT_EQ(r, 0) << (viaExport ? "inside ADDRECORD" : "through OPENDATABASE")
                      << (reset ? ", then a registry reset" : "")
                      << " (-1: the child hung or crashed)";
      WriteFile("N.DB", good);
      fs::remove("keep.idx");
    }
  }
}

// The calls of an open, in order: the database file's open, lock and stat,
// the journal's stat, the header's read; the index file's open, lock, stat
// and header read. (An export on held files locks and stats the held
// handle, then looks its name up: the second stat is the name's.)
INSTANTIATE_TEST_SUITE_P(
    Ways, NestedOpenFails,
    ::testing::Values(NestedFailure{"DatabaseOpen", pf::Fn::Open, 1, false, false, false},
                      NestedFailure{"DatabaseLock", pf::Fn::Lock, 1, false, false, false},
                      NestedFailure{"DatabaseStat", pf::Fn::Stat, 1, false, false, false},
                      NestedFailure{"JournalStat", pf::Fn::Stat, 2, false, false, false},
                      NestedFailure{"DatabaseHeaderRead", pf::Fn::Read, 1, false, false, false},
                      NestedFailure{"DamagedDatabaseHeader", pf::Fn::Count, 0, true, false, false},
                      NestedFailure{"IndexOpen", pf::Fn::Open, 2, false, false, true},
                      NestedFailure{"IndexLock", pf::Fn::Lock, 2, false, false, true},
                      NestedFailure{"IndexStat", pf::Fn::Stat, 3, false, false, true},
                      NestedFailure{"IndexHeaderRead", pf::Fn::Read, 2, false, false, true},
                      NestedFailure{"ShortIndexFile", pf::Fn::Count, 0, false, true, true}),
    [](const auto &info) { return std::string(info.param.Label); });

#ifndef _WIN32
// A device or a pipe is never a database or an index file: reading a pipe
// would wait for a writer, and a purge or a rebuild renames a new file over
// its target, which would replace a device node (as root, even /dev/null).
// The device here is a private copy of the null device made in the test's
// directory; without the right to make one only the pipe is tried.
TEST_F(FileIdentityTest, DevicesAndPipesAreNeitherDatabaseNorIndexFiles) {
  MERIX_SKIP_WITHOUT_FORK();
  TempDir dir;
  ASSERT_EQ(mkfifo("pipe", 0666), 0);
  std::vector<std::string> names = {"pipe"};
  if (mknod("null", S_IFCHR | 0666, makedev(1, 3)) == 0) names.push_back("null");
  WriteFile("good.db", {});
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    auto kind = [&] {
      struct stat st;
      return ::stat(name.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0u;
    };
    const auto before = kind();
    EXPECT_EQ(RunBounded([&] {
                const Bytes r = Rec("k");
                int bad = 0;
                // As the database file.
                if (SETUPDATABASE(name.c_str(), kSize, nullptr) != 1) bad |= 1;
                if (OPENDATABASE(name.c_str()) != 0) bad |= 2;
                if (ADDRECORD(name.c_str(), r.data()) != 0) bad |= 4;
                PURGEDATABASES();
                merix::internal::ResetRegistry();
                // As the index file of a sound database file.
                if (SETUPDATABASE("good.db", kSize, name.c_str()) != 1) bad |= 8;
                if (ADDRECORD("good.db", r.data()) != 0) bad |= 16;
                return bad;
              }),
              0);
    EXPECT_EQ(kind(), before);
    std::string error;
    merix::PairReader reader;
    EXPECT_NE(reader.Open(name, "", &error), merix::Status::Ok);
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    int64_t appended = 0;
    EXPECT_NE(merix::BulkAppend(
                  name, kSize, "", [](Bytes *) { return false; }, &appended, &error),
              merix::Status::Ok);
    EXPECT_EQ(kind(), before);
  }
}
#endif

}  // namespace
