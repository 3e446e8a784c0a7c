// What a replacement keeps and what the journal beside a database survives:
// the old file's mode, owner, group and extended attributes (ACLs among
// them) on the new file; symbolic links that still lead to the data; a
// committed journal completed in a copied directory; anything at the
// journal's name that is not a journal left alone without blocking; and
// kills at every system call of the in-place repairs and of the rebuild,
// each leaving the old files or the new ones. POSIX only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bulk.h"
#include "format.h"
#include "merix.h"
#include "platform/platform.h"
#include "purge_journal.h"
#include "registry.h"
#include "support/bulk_images.h"
#include "support/pairs.h"
#include "support/tempdir.h"
#include "verifier.h"

namespace {

namespace fs = std::filesystem;
namespace pf = merix::platform;
using merix::Status;
using merix::test::MakePair;
using merix::test::ReadFile;
using merix::test::SmallImage;
using merix::test::SmallKeys;
using merix::test::TempDir;
using merix::test::WriteFile;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kSize = merix::test::kSmallRecBytes;

// Appends `n` small records through the bulk writer.
Status Append(const std::string &db, const std::string &idx, int n, std::string *err) {
  std::string scratch;
  if (err == nullptr) err = &scratch;
  std::vector<Bytes> images;
  for (int k = 0; k < n; ++k)
    images.push_back(SmallImage("new" + std::to_string(k), static_cast<int16_t>(k)));
  return merix::test::BulkAppendImages(db, 0, idx, images, err);
}

int Purge(const std::string &db, const std::string &idx) {
  merix::internal::ResetRegistry();
  int r = SETUPDATABASE(db.c_str(), kSize, idx.c_str()) == 1 ? PURGEDATABASES() : -1;
  merix::internal::ResetRegistry();
  return r;
}

// Opens and closes the pair through the library (which finishes whatever
// its journal says).
bool OpenAndClose(const std::string &db, const std::string &idx) {
  merix::internal::ResetRegistry();
  const bool ok = SETUPDATABASE(db.c_str(), kSize, idx.c_str()) == 1 &&
                  OPENDATABASE(db.c_str()) == 1 && CLOSEDATABASE(db.c_str()) == 1;
  merix::internal::ResetRegistry();
  return ok;
}

// A new pair with one deleted record (whatever was at the names goes).
bool FreshPair() {
  fs::remove("p.db");
  fs::remove("p.idx");
  return MakePair("p.db", kSize, "p.idx", SmallKeys(), {SmallImage("a", 1), SmallImage("b", 2)},
                  {1});
}

std::set<std::string> Names(const fs::path &dir = ".") {
  std::set<std::string> n;
  for (const auto &e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
  return n;
}

struct ReplaceTest : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    ASSERT_TRUE(MakePair("p.db", kSize, "p.idx", SmallKeys(),
                         {SmallImage("mango", 4), SmallImage("apple", 1), SmallImage("peach", 9)},
                         {2}));
  }
};

// Each writer that renames a new file over an old one.
struct Writer {
  const char *Name;
  std::function<bool()> Run;
  bool Db;  // replaces the database file too (not only the index file)
};
std::vector<Writer> Writers() {
  return {
      {"import",
       [] {
         std::string e;
         return Append("p.db", "p.idx", 2, &e) == Status::Ok;
       },
       true},
      {"purge", [] { return Purge("p.db", "p.idx") == 1; }, true},
      {"reindex",
       [] {
         std::string e;
         return merix::Reindex("p.db", "p.idx", &e) == Status::Ok;
       },
       false},
  };
}

mode_t ModeOf(const char *name) {
  struct stat st {};
  return ::stat(name, &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(ReplaceTest, ModeAndAttributesAreKeptWhateverTheUmask) {
  const mode_t before = ::umask(022);
  for (const mode_t mode : {0600, 0640, 0604}) {
    for (const Writer &w : Writers()) {
      ASSERT_TRUE(FreshPair());
      for (const char *f : {"p.db", "p.idx"}) {
        ASSERT_EQ(::chmod(f, mode), 0);
        ASSERT_EQ(::setxattr(f, "user.merix", "kept", 4, 0), 0) << "no user attributes here";
      }
      ASSERT_EQ(std::system("setfacl -m u:65534:r p.db p.idx"), 0);
      Bytes acl(256);
      const ssize_t aclBytes =
          ::getxattr("p.db", "system.posix_acl_access", acl.data(), acl.size());
      ASSERT_GT(aclBytes, 0);
      acl.resize(static_cast<size_t>(aclBytes));
      const mode_t withAcl = ModeOf("p.db");

      ASSERT_TRUE(w.Run()) << w.Name;
      for (const char *f : {"p.db", "p.idx"}) {
        SCOPED_TRACE(std::string(w.Name) + " " + f + " mode " + std::to_string(mode));
        EXPECT_EQ(ModeOf(f), withAcl);
        char v[8] = {};
        EXPECT_EQ(::getxattr(f, "user.merix", v, sizeof v), 4);
        EXPECT_EQ(std::string(v), "kept");
        Bytes got(256);
        const ssize_t n = ::getxattr(f, "system.posix_acl_access", got.data(), got.size());
        ASSERT_GT(n, 0);
        got.resize(static_cast<size_t>(n));
        if (std::string(f) == "p.db") {
          EXPECT_EQ(got, acl);
        }
      }
      EXPECT_EQ(Names(), (std::set<std::string>{"p.db", "p.idx"})) << w.Name;
    }
  }
  ::umask(before);
}

TEST_F(ReplaceTest, OwnerAndGroupAreKeptOrNothingIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  for (const Writer &w : Writers()) {
    SCOPED_TRACE(w.Name);
    // Another user's pair: root keeps its owner and group.
    ASSERT_TRUE(FreshPair());
    for (const char *f : {"p.db", "p.idx"}) {
      ASSERT_EQ(::chown(f, 65534, 65534), 0);
      ASSERT_EQ(::chmod(f, 0660), 0);
    }
    ASSERT_TRUE(w.Run());
    for (const char *f : {"p.db", "p.idx"}) {
      struct stat st {};
      ASSERT_EQ(::stat(f, &st), 0);
      EXPECT_EQ(st.st_uid, 65534u) << f;
      EXPECT_EQ(st.st_gid, 65534u) << f;
      EXPECT_EQ(st.st_mode & 07777, 0660u) << f;
    }

    // A user who may write root's files but not give new ones to root:
    // refused, the old files as they were, nothing left beside them.
    ASSERT_TRUE(FreshPair());
    for (const char *f : {"p.db", "p.idx"}) ASSERT_EQ(::chmod(f, 0666), 0);
    const Bytes db = ReadFile("p.db"), idx = ReadFile("p.idx");
    const int r = merix::test::RunInChild([&] {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
      return w.Run() ? 1 : 0;
    });
    EXPECT_EQ(r, 0) << "the replacement was made without the owner";
    EXPECT_EQ(ReadFile("p.db"), db);
    EXPECT_EQ(ReadFile("p.idx"), idx);
    EXPECT_EQ(Names(), (std::set<std::string>{"p.db", "p.idx"}));
  }
  std::string err;
  ASSERT_EQ(merix::test::RunInChild([&] {
              if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
              Append("p.db", "p.idx", 1, &err);
              if (err.find("owner and group") != std::string::npos) return 0;
              std::fprintf(stderr, "%s\n", err.c_str());
              return 1;
            }),
            0)
      << "the message names the reason";
}

TEST_F(ReplaceTest, SymlinkedPairStaysLinkedWithTheDataInTheTarget) {
  fs::create_directory("real");
  fs::rename("p.db", "real/p.db");
  fs::rename("p.idx", "real/p.idx");
  fs::create_symlink("real/p.db", "p.db");
  fs::create_symlink("../real/p.idx", "real-idx-link");  // a link beside another link's target
  fs::create_directory("links");
  fs::rename("real-idx-link", "links/p.idx");
  for (const Writer &w : Writers()) {
    SCOPED_TRACE(w.Name);
    const Bytes before = ReadFile("real/p.idx");
    std::string e;
    bool ok = false;
    if (std::string(w.Name) == "import")
      ok = Append("p.db", "links/p.idx", 1, &e) == Status::Ok;
    else if (std::string(w.Name) == "purge")
      ok = Purge("p.db", "links/p.idx") == 1;
    else
      ok = merix::Reindex("p.db", "links/p.idx", &e) == Status::Ok;
    ASSERT_TRUE(ok) << e;
    EXPECT_TRUE(fs::is_symlink("p.db"));
    EXPECT_TRUE(fs::is_symlink("links/p.idx"));
    EXPECT_EQ(fs::read_symlink("p.db"), "real/p.db");
    EXPECT_EQ(Names("real"), (std::set<std::string>{"p.idx", "p.db"}));
    EXPECT_EQ(Names("links"), (std::set<std::string>{"p.idx"}));
    if (std::string(w.Name) == "import") {
      EXPECT_NE(ReadFile("real/p.idx"), before);
    }
  }
  EXPECT_TRUE(merix::Verify("p.db", "links/p.idx").Clean());
}

// A hard link keeps the old file: a replacement makes a new one.
TEST_F(ReplaceTest, HardLinkKeepsTheOldFile) {
  fs::create_hard_link("p.db", "other.db");
  const Bytes old = ReadFile("p.db");
  ASSERT_EQ(Purge("p.db", "p.idx"), 1);
  EXPECT_EQ(ReadFile("other.db"), old);
  EXPECT_NE(ReadFile("p.db"), old);
}

TEST_F(ReplaceTest, CommittedJournalIsCompletedInACopiedDirectory) {
  // The pair a purge would make, as the temporaries of a committed journal.
  fs::create_directory("a");
  ASSERT_TRUE(
      MakePair("a/p.db", kSize, "a/p.idx", SmallKeys(), {SmallImage("x"), SmallImage("y")}, {1}));
  ASSERT_TRUE(MakePair("n.db", kSize, "n.idx", SmallKeys(), {SmallImage("y")}));
  const Bytes newDb = ReadFile("n.db"), newIdx = ReadFile("n.idx");
  for (const char state : {'C', 'P'}) {
    SCOPED_TRACE(state);
    const Bytes oldDb = ReadFile("a/p.db"), oldIdx = ReadFile("a/p.idx");
    const std::string db = fs::absolute("a/p.db").string(), idx = fs::absolute("a/p.idx").string();
    merix::purge::Plan plan{merix::purge::TempPath(db), db, merix::purge::TempPath(idx), idx};
    {
      merix::purge::Journal j;
      ASSERT_EQ(j.Begin(plan), Status::Ok);
      if (state == 'C') {
        ASSERT_EQ(j.Commit(), Status::Ok);
      }
    }
    WriteFile(plan.TempDb, newDb);
    WriteFile(plan.TempIdx, newIdx);
    fs::copy("a", "b", fs::copy_options::recursive);
    fs::remove_all("a");

    std::string err;
    merix::Recovery done;
    ASSERT_EQ(merix::Recover("b/p.db", "b/p.idx", &done, &err), Status::Ok) << err;
    EXPECT_EQ(done.Journal, state == 'C' ? merix::Recovery::Completed : merix::Recovery::Undone);
    EXPECT_EQ(ReadFile("b/p.db"), state == 'C' ? newDb : oldDb);
    EXPECT_EQ(ReadFile("b/p.idx"), state == 'C' ? newIdx : oldIdx);
    EXPECT_EQ(Names("b"), (std::set<std::string>{"p.db", "p.idx"}));
    fs::rename("b", "a");
  }
}

// The index file in another directory: a move of the directory that holds
// both keeps the journal's way from one to the other.
TEST_F(ReplaceTest, CommittedJournalFindsAnIndexElsewhereAfterAMove) {
  fs::create_directories("top/data");
  fs::create_directories("top/keys");
  ASSERT_TRUE(MakePair("top/data/p.db", kSize, "top/keys/p.idx", SmallKeys(),
                       {SmallImage("x"), SmallImage("y")}, {1}));
  ASSERT_TRUE(MakePair("n.db", kSize, "n.idx", SmallKeys(), {SmallImage("y")}));
  const std::string db = fs::absolute("top/data/p.db").string();
  const std::string idx = fs::absolute("top/keys/p.idx").string();
  merix::purge::Plan plan{merix::purge::TempPath(db), db, merix::purge::TempPath(idx), idx};
  {
    merix::purge::Journal j;
    ASSERT_EQ(j.Begin(plan), Status::Ok);
    ASSERT_EQ(j.Commit(), Status::Ok);
  }
  WriteFile(plan.TempDb, ReadFile("n.db"));
  WriteFile(plan.TempIdx, ReadFile("n.idx"));
  fs::rename("top", "moved");
  ASSERT_TRUE(OpenAndClose("moved/data/p.db", "moved/keys/p.idx"));
  EXPECT_EQ(ReadFile("moved/data/p.db"), ReadFile("n.db"));
  EXPECT_EQ(ReadFile("moved/keys/p.idx"), ReadFile("n.idx"));
  EXPECT_EQ(Names("moved/data"), (std::set<std::string>{"p.db"}));
  EXPECT_EQ(Names("moved/keys"), (std::set<std::string>{"p.idx"}));
}

// A committed journal of the older form, every name absolute, written by
// hand: still completed by the next open.
TEST_F(ReplaceTest, OlderJournalWithAbsoluteNamesIsStillCompleted) {
  ASSERT_TRUE(MakePair("n.db", kSize, "n.idx", SmallKeys(), {SmallImage("y")}));
  const Bytes newDb = ReadFile("n.db"), newIdx = ReadFile("n.idx");
  const std::string db = fs::absolute("p.db").string(), idx = fs::absolute("p.idx").string();
  const std::string tdb = db + ".purge-7-00ff", tidx = idx + ".purge-7-00fe";
  const std::string magic = "merix purge journal 1\n";
  Bytes j(magic.begin(), magic.end());
  j.push_back('C');
  for (const std::string *n : {&tdb, &db, &tidx, &idx}) {
    j.push_back(static_cast<uint8_t>(n->size()));
    j.push_back(static_cast<uint8_t>(n->size() >> 8));
    j.insert(j.end(), n->begin(), n->end());
  }
  uint32_t h = 2166136261u;  // FNV-1a of everything but the state byte
  for (size_t k = 0; k < j.size(); ++k)
    if (k != magic.size()) h = (h ^ j[k]) * 16777619u;
  for (int b = 0; b < 4; ++b) j.push_back(static_cast<uint8_t>(h >> (8 * b)));
  WriteFile(merix::purge::JournalPath("p.db"), j);
  WriteFile(tdb, newDb);
  WriteFile(tidx, newIdx);
  ASSERT_TRUE(OpenAndClose("p.db", "p.idx"));
  EXPECT_EQ(ReadFile("p.db"), newDb);
  EXPECT_EQ(ReadFile("p.idx"), newIdx);
  EXPECT_EQ(Names(), (std::set<std::string>{"n.db", "n.idx", "p.db", "p.idx"}));
}

// A FIFO, a directory or a symbolic link at the journal's name: the
// library's calls go on without blocking; nothing replaces the pair while
// it is there; it is never followed, opened or removed.
TEST_F(ReplaceTest, WhatIsNotAJournalIsLeftAloneWithoutBlocking) {
  const std::string at = merix::purge::JournalPath("p.db");
  struct Case {
    const char *Label;  // as the message names it
    std::function<void()> Plant;
  };
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
      {"directory", [&] { fs::create_directory(at); }},
      {"symbolic link",
       [&] {
         WriteFile("elsewhere", Bytes{'x'});
         fs::create_symlink("elsewhere", at);
       }},
  };
  ::alarm(60);  // a blocking open would stop the test here
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Label);
    c.Plant();
    merix::internal::ResetRegistry();
    ASSERT_EQ(SETUPDATABASE("p.db", kSize, "p.idx"), 1);
    EXPECT_EQ(OPENDATABASE("p.db"), 1);
    EXPECT_EQ(ADDRECORD("p.db", SmallImage("kiwi", 3).data()), 1);
    EXPECT_EQ(CLOSEDATABASE("p.db"), 1);
    const Bytes db = ReadFile("p.db");
    EXPECT_EQ(Purge("p.db", "p.idx"), 0);
    EXPECT_EQ(ReadFile("p.db"), db);
    std::string err;
    EXPECT_NE(Append("p.db", "p.idx", 1, &err), Status::Ok);
    EXPECT_NE(err.find("not a journal"), std::string::npos) << err;
    EXPECT_NE(err.find(c.Label), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
    if (std::string(c.Label) == "symbolic link") {
      EXPECT_EQ(ReadFile("elsewhere"), Bytes{'x'});
    }
    fs::remove_all(at);
  }
  ::alarm(0);
  EXPECT_TRUE(merix::Verify("p.db", "p.idx").Clean());
}

TEST_F(ReplaceTest, AFullDiskIsNamed) {
  for (int which = 0; which < 2; ++which) {
    std::string err;
    pf::Fault f;
    f.Function = pf::Fn::Write;
    f.Nth = 2;
    f.Errno = ENOSPC;
    f.Sticky = true;
    pf::InjectFault(f);
    const Status s =
        which == 0 ? Append("p.db", "p.idx", 3, &err) : merix::Reindex("p.db", "p.idx", &err);
    pf::ClearFault();
    EXPECT_NE(s, Status::Ok);
    EXPECT_NE(err.find("the disk is full"), std::string::npos) << err;
    EXPECT_EQ(Names(), (std::set<std::string>{"p.db", "p.idx"}));
  }
}

// Kills a child at system call `n` of `op` (counted from its start): 0 when
// the child finished first, 1 when it was killed, -1 on trouble.
void (*g_hookExit)(int) = ::_exit;
uint64_t g_killAt = 0;
void KillHook(pf::Fn, uint64_t total) {
  if (total >= g_killAt) g_hookExit(99);
}
int KilledAt(uint64_t n, const std::function<bool()> &op) {
  const int r = merix::test::RunInChild([&] {
    g_killAt = n;
    pf::ResetCallCounts();
    pf::SetCallHook(KillHook);
    const bool ok = op();
    pf::SetCallHook(nullptr);
    return ok ? 0 : 2;
  });
  return r == 99 ? 1 : r == 0 ? 0 : -1;
}

// Runs `op` killed at every call in turn, then once whole. After each kill
// the next open must see the old bytes or the new ones, and nothing else.
void SweepKills(const std::function<bool()> &op, const std::string &db, const std::string &idx) {
  const Bytes oldDb = ReadFile(db), oldIdx = ReadFile(idx);
  const std::set<std::string> names = Names();
  ASSERT_EQ(KilledAt(UINT64_MAX, op), 0);
  const Bytes newDb = ReadFile(db), newIdx = ReadFile(idx);
  ASSERT_TRUE(oldDb != newDb || oldIdx != newIdx) << "the operation changes nothing";
  int kills = 0, newer = 0;
  for (uint64_t n = 1;; ++n) {
    WriteFile(db, oldDb);
    WriteFile(idx, oldIdx);
    const int k = KilledAt(n, op);
    ASSERT_GE(k, 0) << "call " << n;
    ASSERT_TRUE(OpenAndClose(db, idx)) << "call " << n;
    const Bytes d = ReadFile(db), x = ReadFile(idx);
    const bool isOld = d == oldDb && x == oldIdx, isNew = d == newDb && x == newIdx;
    EXPECT_TRUE(isOld || isNew) << "killed at call " << n << ": a mixed state";
    EXPECT_EQ(Names(), names) << "killed at call " << n;
    newer += isNew;
    if (k == 0) break;
    ++kills;
  }
  std::printf("killed %d times: %d old, %d new\n", kills, kills - newer + 1, newer - 1);
  EXPECT_GT(kills, 5);
  EXPECT_GT(newer, 0) << "no kill came after the commit";
}

// Every writing command, killed at each of its calls in turn.
TEST_F(ReplaceTest, EveryWriterKilledAtAnyCallLeavesTheOldFilesOrTheNew) {
  struct Case {
    const char *Label;
    std::function<void()> Damage;  // what the command mends, so that it changes the files
    std::function<bool()> Run;
  };
  const Bytes db = ReadFile("p.db"), idx = ReadFile("p.idx");
  const std::vector<Case> cases = {
      {"undelete", [] {},
       [] { return merix::Undelete("p.db", "p.idx", 2, nullptr) == Status::Ok; }},
      {"reindex",
       [] {
         Bytes x = ReadFile("p.idx");
         x[merix::format::kIndexHeaderBytes + 20] ^= 0x20;  // one damaged key
         WriteFile("p.idx", x);
       },
       [] { return merix::Reindex("p.db", "p.idx", nullptr) == Status::Ok; }},
      {"repair --count",
       [] {
         Bytes d = ReadFile("p.db");
         merix::format::PutI32(d.data() + merix::format::kDBNumberOfRecsOffset, 1);
         WriteFile("p.db", d);
       },
       [] { return merix::RepairCount("p.db", nullptr) == Status::Ok; }},
      {"import", [] {}, [] { return Append("p.db", "p.idx", 3, nullptr) == Status::Ok; }},
      {"purge", [] {}, [] { return Purge("p.db", "p.idx") == 1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Label);
    std::printf("%s: ", c.Label);
    WriteFile("p.db", db);
    WriteFile("p.idx", idx);
    c.Damage();
    SweepKills(c.Run, "p.db", "p.idx");
    if (HasFailure()) return;
  }
}

}  // namespace
