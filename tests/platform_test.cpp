#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/tempdir.h"

namespace merix::platform {
namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

// Each test gets its own directory and a layer with no seams active.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = merix::test::NewTempDirectory("merix-platform").string();
    ClearFault();
    SetCallHook(nullptr);
    ResetCallCounts();
  }
  void TearDown() override {
    ClearFault();
    SetCallHook(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const char *name) const { return dir_ + "/" + name; }

  // Creates `name` holding `data` and returns an open read/write handle.
  Handle Make(const char *name, const std::string &data) {
    Handle h = kBadHandle;
    EXPECT_EQ(CreateExclusive(Path(name).c_str(), &h), 0);
    EXPECT_EQ(WriteAt(h, 0, data.data(), data.size()), 0);
    return h;
  }

  std::string Contents(Handle h) {
    FileId id;
    EXPECT_EQ(Stat(h, &id), 0);
    std::string s(static_cast<size_t>(id.Length), '\0');
    size_t got = 0;
    EXPECT_EQ(ReadAt(h, 0, s.data(), s.size(), &got), 0);
    s.resize(got);
    return s;
  }

  std::string dir_;
};

#ifndef _WIN32
// Runs `child` in a forked process and returns its exit status, or -1 when
// it did not exit normally.
template <typename F>
int InChild(F child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
#endif

// ---------------------------------------------------------------------------
// Strings

TEST(PlatformStrings, CompareOrdering) {
  struct Case {
    const char *a, *b;
    int cmp, cmpi;  // signs
  } const cases[] = {
      {"", "", 0, 0},
      {"abc", "abc", 0, 0},
      {"", "a", -1, -1},
      {"ab", "abc", -1, -1},
      {"abd", "abc", 1, 1},
      {"A", "a", -1, 0},
      {"ABC", "abd", -1, -1},
      {"Z", "a", -1, 1},
      // '[' lies between 'Z' and 'a': folding must go to lower case.
      {"[", "A", 1, -1},
      {"_", "a", -1, -1},
      // Bytes of 0x80 and above sort after all of ASCII, unsigned.
      {"\x80", "z", 1, 1},
      {"a\xff", "a\x7f", 1, 1},
      {"\xff", "\x80", 1, 1},
      // Only A-Z fold: Latin-1 capitals stay distinct from small letters.
      {"\xc4", "\xe4", -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
    EXPECT_EQ(Sign(lstrcmp(c.a, c.b)), c.cmp);
    EXPECT_EQ(Sign(lstrcmp(c.b, c.a)), -c.cmp);
    EXPECT_EQ(Sign(lstrcmpi(c.a, c.b)), c.cmpi);
    EXPECT_EQ(Sign(lstrcmpi(c.b, c.a)), -c.cmpi);
  }
}

TEST(PlatformStrings, Copy) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(lstrcpy(buf, "abc"), buf);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(lstrcpy(buf, ""), buf);
  EXPECT_STREQ(buf, "");
}

// ---------------------------------------------------------------------------
// Classic file functions

TEST_F(PlatformTest, BadHandleFailsEverythingWithoutASystemCall) {
  char buf[4] = {};
  EXPECT_EQ(_llseek(kBadHandle, 0, 0), -1);
  EXPECT_EQ(_lread(kBadHandle, buf, sizeof buf), -1);
  EXPECT_EQ(_lwrite(kBadHandle, buf, sizeof buf), -1);
  EXPECT_EQ(_lclose(kBadHandle), -1);
  EXPECT_EQ(filelength(kBadHandle), -1);

  size_t got = 1;
  FileId id;
  EXPECT_EQ(ReadAt(kBadHandle, 0, buf, sizeof buf, &got), EBADF);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(WriteAt(kBadHandle, 0, buf, sizeof buf), EBADF);
  EXPECT_EQ(Truncate(kBadHandle, 0), EBADF);
  EXPECT_EQ(Sync(kBadHandle), EBADF);
  EXPECT_EQ(Stat(kBadHandle, &id), EBADF);
  EXPECT_EQ(Lock(kBadHandle), EBADF);
  EXPECT_EQ(Unlock(kBadHandle), EBADF);
  EXPECT_EQ(Close(kBadHandle), EBADF);
  EXPECT_EQ(TotalCalls(), 0u);
}

TEST_F(PlatformTest, ClassicReadWriteSeek) {
  const std::string name = Path("classic");
  Handle h = _lcreat(name.c_str(), 0);
  ASSERT_NE(h, kBadHandle);
  EXPECT_EQ(_lwrite(h, "hello world", 11), 11);
  EXPECT_EQ(filelength(h), 11);

  struct Seek {
    int32_t offset;
    int origin;
    int32_t expect;
  } const seeks[] = {
      {2, 0, 2},    // from the start
      {3, 1, 5},    // from the current position
      {-1, 2, 10},  // from the end
      {-1, 0, -1},  // before the start
      {0, 3, -1},   // no such origin
      {0, 1, 10},   // failures left the position alone
  };
  for (const Seek &s : seeks) {
    SCOPED_TRACE(testing::Message() << s.offset << " from " << s.origin);
    EXPECT_EQ(_llseek(h, s.offset, s.origin), s.expect);
  }

  char buf[16] = {};
  ASSERT_EQ(_llseek(h, 8, 0), 8);
  EXPECT_EQ(_lread(h, buf, 10), 3);  // past the end: short, not an error
  EXPECT_EQ(std::string(buf, 3), "rld");
  EXPECT_EQ(_lread(h, buf, 10), 0);
  EXPECT_EQ(_lclose(h), 0);

  // Read-only handles refuse writes; _lcreat truncates.
  h = _lopen(name.c_str(), 0);
  ASSERT_NE(h, kBadHandle);
  EXPECT_EQ(_lwrite(h, "x", 1), -1);
  EXPECT_EQ(_lread(h, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(_lclose(h), 0);
  h = _lcreat(name.c_str(), 0);
  ASSERT_NE(h, kBadHandle);
  EXPECT_EQ(filelength(h), 0);
  EXPECT_EQ(_lclose(h), 0);

  EXPECT_EQ(_lopen(Path("missing").c_str(), 2), kBadHandle);
}

// ---------------------------------------------------------------------------
// Opening and creating

TEST_F(PlatformTest, OpenAndCreateErrors) {
  Handle h = Make("file", "data");
  ASSERT_EQ(Close(h), 0);

  Handle out = 123;
  EXPECT_EQ(OpenExisting(Path("missing").c_str(), &out), ENOENT);
  EXPECT_EQ(out, kBadHandle);
  // A path through a regular file is an error other than "missing".
  EXPECT_EQ(OpenExisting(Path("file/inner").c_str(), &out), ENOTDIR);
  EXPECT_EQ(CreateExclusive(Path("file").c_str(), &out), EEXIST);
  EXPECT_EQ(out, kBadHandle);

  ASSERT_EQ(OpenExisting(Path("file").c_str(), &h), 0);
  EXPECT_EQ(Contents(h), "data");  // opened, not truncated
  EXPECT_EQ(Close(h), 0);
}

// ---------------------------------------------------------------------------
// Positioned transfers

TEST_F(PlatformTest, ReadAtAndWriteAtRanges) {
  Handle h = Make("f", "0123456789");
  char buf[8] = {};
  size_t got = 99;
  EXPECT_EQ(ReadAt(h, 6, buf, sizeof buf, &got), 0);  // stops at the end
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(ReadAt(h, 100, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(ReadAt(h, -1, buf, 1, &got), EINVAL);
  EXPECT_EQ(WriteAt(h, -1, buf, 1), EINVAL);

  // A write past the end leaves a hole of zeros.
  ASSERT_EQ(WriteAt(h, 12, "ab", 2), 0);
  EXPECT_EQ(Contents(h), std::string("0123456789\0\0ab", 14));
  ASSERT_EQ(Truncate(h, 4), 0);
  EXPECT_EQ(Contents(h), "0123");
  EXPECT_EQ(Sync(h), 0);
  EXPECT_EQ(Close(h), 0);
}

// A short transfer or an interrupted call is continued: the data arrives
// whole, at the cost of a second system call.
TEST_F(PlatformTest, TransfersContinueShortAndInterruptedCalls) {
  struct Case {
    Fn fn;
    FaultKind kind;
    int err;
  } const cases[] = {
      {Fn::Write, FaultKind::Short, EIO},
      {Fn::Read, FaultKind::Short, EIO},
      {Fn::Write, FaultKind::Error, EINTR},
      {Fn::Read, FaultKind::Error, EINTR},
  };
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << FnName(c.fn) << " kind " << static_cast<int>(c.kind) << " errno " << c.err);
    const std::string name = "f" + std::to_string(n++);
    Handle h = Make(name.c_str(), c.fn == Fn::Read ? data : std::string());
    ResetCallCounts();
    InjectFault({c.fn, 1, c.kind, c.err, false});
    std::string back(data.size(), '\0');
    if (c.fn == Fn::Write) {
      EXPECT_EQ(WriteAt(h, 0, data.data(), data.size()), 0);
    } else {
      size_t got = 0;
      EXPECT_EQ(ReadAt(h, 0, back.data(), back.size(), &got), 0);
      EXPECT_EQ(got, data.size());
    }
    EXPECT_TRUE(FaultFired());
    EXPECT_EQ(CallCount(c.fn), 2u);
    ClearFault();
    if (c.fn == Fn::Write) back = Contents(h);
    EXPECT_EQ(back, data);
    EXPECT_EQ(Close(h), 0);
  }
}

// One byte cannot be cut short and still move: a write then reports EIO, a
// read looks like the end of the file.
TEST_F(PlatformTest, ShortSingleByteTransfer) {
  Handle h = Make("f", "x");
  InjectFault({Fn::Write, 1, FaultKind::Short, 0, false});
  EXPECT_EQ(WriteAt(h, 0, "y", 1), EIO);
  InjectFault({Fn::Read, 1, FaultKind::Short, 0, false});
  char c = 0;
  size_t got = 1;
  EXPECT_EQ(ReadAt(h, 0, &c, 1, &got), 0);
  EXPECT_EQ(got, 0u);
  ClearFault();
  EXPECT_EQ(Contents(h), "x");
  EXPECT_EQ(Close(h), 0);
}

// ---------------------------------------------------------------------------
// Fault injection and counters

TEST_F(PlatformTest, InjectedErrorOnNthWrite) {
  struct Case {
    uint64_t nth;
    bool sticky;
    const char *results;  // per write: '.' succeeds, 'x' fails
  } const cases[] = {
      {1, false, "x...."},
      {3, false, "..x.."},
      {2, true, ".xxxx"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "nth " << c.nth << (c.sticky ? " sticky" : ""));
    const std::string name = "f" + std::to_string(n++);
    Handle h = Make(name.c_str(), "");
    ResetCallCounts();
    InjectFault({Fn::Write, c.nth, FaultKind::Error, ENOSPC, c.sticky});
    std::string expect;
    for (size_t i = 0; c.results[i] != '\0'; ++i) {
      EXPECT_EQ(FaultFired(), i >= c.nth) << "before write " << i + 1;
      const char block = static_cast<char>('0' + i);
      const bool ok = c.results[i] == '.';
      EXPECT_EQ(WriteAt(h, static_cast<int64_t>(i), &block, 1), ok ? 0 : ENOSPC)
          << "write " << i + 1;
      expect += ok ? block : '\0';
    }
    EXPECT_EQ(CallCount(Fn::Write), std::strlen(c.results));
    ClearFault();
    // A failed call made no system call: its byte is missing from the file.
    std::string got = Contents(h);
    got.resize(expect.size());
    EXPECT_EQ(got, expect);
    EXPECT_EQ(Close(h), 0);
  }
}

TEST_F(PlatformTest, InjectedFaultsOnOtherFunctions) {
  // Short on a function that moves no data fails like Error.
  InjectFault({Fn::Create, 1, FaultKind::Short, EROFS, false});
  Handle h = kBadHandle;
  EXPECT_EQ(CreateExclusive(Path("f").c_str(), &h), EROFS);
  FileId id;
  EXPECT_EQ(StatPath(Path("f").c_str(), &id), ENOENT);  // never created

  // The fault counts calls of its own function only.
  ResetCallCounts();
  InjectFault({Fn::Sync, 2, FaultKind::Error, EIO, false});
  ASSERT_EQ(CreateExclusive(Path("f").c_str(), &h), 0);
  EXPECT_EQ(Stat(h, &id), 0);
  EXPECT_EQ(Sync(h), 0);
  EXPECT_FALSE(FaultFired());
  EXPECT_EQ(Sync(h), EIO);
  EXPECT_TRUE(FaultFired());
  EXPECT_EQ(Sync(h), 0);
  EXPECT_EQ(Close(h), 0);
  EXPECT_EQ(CallCount(Fn::Create), 1u);
  EXPECT_EQ(CallCount(Fn::Stat), 1u);  // StatPath above was before the reset
  EXPECT_EQ(CallCount(Fn::Sync), 3u);  // the failed call counts too
  EXPECT_EQ(CallCount(Fn::Close), 1u);
  EXPECT_EQ(TotalCalls(), 6u);
}

std::vector<std::pair<Fn, uint64_t>> g_seen;
void Record(Fn fn, uint64_t total) { g_seen.emplace_back(fn, total); }

TEST_F(PlatformTest, HookSeesEveryCallBeforeItIsMade) {
  Handle h = Make("f", "abc");
  g_seen.clear();
  ResetCallCounts();
  SetCallHook(Record);
  FileId id;
  EXPECT_EQ(Truncate(h, 1), 0);
  EXPECT_EQ(Sync(h), 0);
  EXPECT_EQ(Stat(h, &id), 0);
  EXPECT_EQ(Rename(Path("f").c_str(), Path("g").c_str()), 0);
  EXPECT_EQ(Remove(Path("g").c_str()), 0);
  EXPECT_EQ(Close(h), 0);
  SetCallHook(nullptr);
  EXPECT_EQ(Close(kBadHandle), EBADF);  // no call, and no hook anyway
  const std::vector<std::pair<Fn, uint64_t>> expect = {
      {Fn::Truncate, 1}, {Fn::Sync, 2},   {Fn::Stat, 3},
      {Fn::Rename, 4},   {Fn::Remove, 5}, {Fn::Close, 6},
  };
  EXPECT_EQ(g_seen, expect);

#ifndef _WIN32
  // A crash test stops a child in its hook: the call it stopped at was never
  // made.
  const std::string name = Path("crash");
  ASSERT_EQ(Close(Make("crash", "before")), 0);
  const int status = InChild([&] {
    Handle c = kBadHandle;
    if (OpenExisting(name.c_str(), &c) != 0) return 1;
    SetCallHook([](Fn fn, uint64_t) {
      if (fn == Fn::Write) _exit(42);
    });
    WriteAt(c, 0, "after!", 6);
    return 2;
  });
  EXPECT_EQ(status, 42);
  ASSERT_EQ(OpenExisting(name.c_str(), &h), 0);
  EXPECT_EQ(Contents(h), "before");
  EXPECT_EQ(Close(h), 0);
#endif
}

// ---------------------------------------------------------------------------
// Locks and file identity

// The lock of one handle holds off Lock on another handle of the same file
// until it is released, and never stands in the way of reading or writing
// through that other handle.
TEST_F(PlatformTest, LockWaitsForOtherHandlesButNotForTransfers) {
  Handle a = Make("locked", "0123");
  Handle b = kBadHandle;
  ASSERT_EQ(OpenExisting(Path("locked").c_str(), &b), 0);
  ASSERT_EQ(Lock(a), 0);
  EXPECT_EQ(Lock(a), 0);  // taking it again is no second lock

  char c = 0;
  size_t got = 0;
  EXPECT_EQ(ReadAt(b, 1, &c, 1, &got), 0);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(WriteAt(b, 4, "4", 1), 0);

  std::atomic<bool> got_lock{false};
  std::atomic<int> result{-1};
  std::thread other([&] {
    result = Lock(b);
    got_lock = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got_lock.load()) << "a second handle took a held lock";
  ASSERT_EQ(Unlock(a), 0);
  other.join();
  EXPECT_TRUE(got_lock.load());
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(Contents(a), "01234");
  EXPECT_EQ(Unlock(b), 0);
  EXPECT_EQ(Unlock(b), 0);  // releasing what is not held is no error
  EXPECT_EQ(Close(a), 0);
  EXPECT_EQ(Close(b), 0);
}

#ifndef _WIN32
TEST_F(PlatformTest, LockExcludesOtherOpenFileDescriptions) {
  const std::string name = Path("locked");
  Handle h = Make("locked", "x");
  ASSERT_EQ(Lock(h), 0);

  // Exit codes: 0 blocked, 1 got the lock, 2 something else failed.
  auto try_lock = [&] {
    const int fd = ::open(name.c_str(), O_RDWR);
    if (fd < 0) return 2;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
    return errno == EWOULDBLOCK ? 0 : 2;
  };
  EXPECT_EQ(InChild(try_lock), 0);
  // Another description in this very process is excluded as well.
  const int fd = ::open(name.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);

  ASSERT_EQ(Unlock(h), 0);
  EXPECT_EQ(InChild(try_lock), 1);
  EXPECT_EQ(CallCount(Fn::Lock), 2u);
  EXPECT_EQ(Close(h), 0);
}
#endif

TEST_F(PlatformTest, FileIdentity) {
  Handle old_file = Make("db", "12345");
  FileId by_handle, by_path;
  ASSERT_EQ(Stat(old_file, &by_handle), 0);
  ASSERT_EQ(StatPath(Path("db").c_str(), &by_path), 0);
  EXPECT_EQ(by_handle.Device, by_path.Device);
  EXPECT_EQ(by_handle.Inode, by_path.Inode);
  EXPECT_EQ(by_handle.Length, 5);
  EXPECT_EQ(by_handle.Links, 1u);
  EXPECT_GT(by_handle.ModifiedNs, 0);
  EXPECT_GT(by_handle.ChangedNs, 0);
  EXPECT_EQ(StatPath(Path("missing").c_str(), &by_path), ENOENT);

  // Renaming a new file over the name unlinks the old one under its handle.
  Handle new_file = Make("db.new", "abc");
  ASSERT_EQ(Rename(Path("db.new").c_str(), Path("db").c_str()), 0);
  EXPECT_EQ(SyncDirectoryOf(Path("db").c_str()), 0);
  FileId after;
  ASSERT_EQ(Stat(old_file, &after), 0);
  EXPECT_EQ(after.Links, 0u);
  EXPECT_EQ(after.Inode, by_handle.Inode);
  ASSERT_EQ(StatPath(Path("db").c_str(), &by_path), 0);
  EXPECT_NE(by_path.Inode, by_handle.Inode);
  EXPECT_EQ(by_path.Length, 3);

  ASSERT_EQ(Remove(Path("db").c_str()), 0);
  ASSERT_EQ(Stat(new_file, &after), 0);
  EXPECT_EQ(after.Links, 0u);
  EXPECT_EQ(Remove(Path("db").c_str()), ENOENT);
  EXPECT_EQ(Close(old_file), 0);
  EXPECT_EQ(Close(new_file), 0);
}

TEST_F(PlatformTest, SyncDirectoryOf) {
  struct Case {
    std::string path;
    int expect;
  } const cases[] = {
      {Path("any-name"), 0},  // the directory need only exist
      {"no-slash", 0},        // the current directory
      {"/top-level", 0},      // the root
      {Path("missing/x"), ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SyncDirectoryOf(c.path.c_str()), c.expect);
  }
  ResetCallCounts();
  ASSERT_EQ(SyncDirectoryOf(Path("x").c_str()), 0);
  EXPECT_EQ(CallCount(Fn::Open), 1u);
  EXPECT_EQ(CallCount(Fn::Sync), 1u);
  EXPECT_EQ(CallCount(Fn::Close), 1u);
}

// ---------------------------------------------------------------------------
// Change watches

#ifdef __linux__
// What a watch hears of, and that it says "changed" (never "quiet") where
// it cannot speak for the files: in a forked child, and for a closed watch.
TEST_F(PlatformTest, WatchHearsOfEveryKindOfChange) {
  const Handle f = Make("w.db", "0123456789");
  Handle w = kBadHandle;
  ASSERT_EQ(WatchCreate(&w), 0);
  ASSERT_EQ(WatchFile(w, f), 0);
  ASSERT_EQ(WatchDirectoryOf(w, Path("w.db").c_str()), 0);
  auto quiet = [&] {
    bool q = false;
    EXPECT_EQ(WatchQuiet(w, &q), 0);
    return q;
  };
  ASSERT_EQ(WatchSettle(w), 0);
  EXPECT_TRUE(quiet());
  uint8_t b[4];
  size_t got = 0;
  ASSERT_EQ(ReadAt(f, 0, b, 4, &got), 0);
  EXPECT_TRUE(quiet()) << "reading changes nothing";
  struct Change {
    const char *What;
    std::function<void()> Do;
  };
  const std::string other = Path("other");
  const std::vector<Change> changes = {
      {"a write", [&] { ASSERT_EQ(WriteAt(f, 2, "x", 1), 0); }},
      {"a cut", [&] { ASSERT_EQ(Truncate(f, 5), 0); }},
      {"a write by another open",
       [&] {
         const int g = ::open(Path("w.db").c_str(), O_WRONLY);
         ASSERT_GE(g, 0);
         ASSERT_EQ(::pwrite(g, "y", 1, 0), 1);
         ::close(g);
       }},
      {"a change of mode", [&] { ASSERT_EQ(::chmod(Path("w.db").c_str(), 0600), 0); }},
      {"a new entry beside it",
       [&] {
         Handle h;
         ASSERT_EQ(CreateExclusive(other.c_str(), &h), 0);
         Close(h);
       }},
      {"an entry removed beside it", [&] { ASSERT_EQ(Remove(other.c_str()), 0); }},
      {"a hard link made", [&] { ASSERT_EQ(::link(Path("w.db").c_str(), other.c_str()), 0); }},
      {"a file renamed over it",
       [&] {
         Handle h;
         ASSERT_EQ(CreateExclusive(Path("new").c_str(), &h), 0);
         Close(h);
         ASSERT_EQ(Rename(Path("new").c_str(), Path("w.db").c_str()), 0);
       }},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(c.What);
    c.Do();
    EXPECT_FALSE(quiet());
    EXPECT_EQ(WatchSettle(w), 0);
    EXPECT_TRUE(quiet());
  }
  ASSERT_EQ(WriteAt(f, 0, "z", 1), 0);  // the held file, renamed over, still watched
  EXPECT_FALSE(quiet());
  ASSERT_EQ(WatchSettle(w), 0);
  EXPECT_EQ(InChild([&] {
              bool q = true;
              return WatchQuiet(w, &q) == ECHILD && !q && WatchSettle(w) == ECHILD ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(quiet()) << "the child took nothing from the parent's queue";
  EXPECT_EQ(WatchClose(w), 0);
  bool q = true;
  EXPECT_NE(WatchQuiet(w, &q), 0);
  EXPECT_FALSE(q);
  Close(f);
}

std::atomic<int> g_theirs{0};
void TheirHandler(int) { ++g_theirs; }

TEST_F(PlatformTest, AFaultOnAMappedPageIsAFailedWriteNeverASignal) {
  constexpr int64_t kPage = 4096;
  const Handle f = Make("m.idx", std::string(3 * kPage, 'a'));
  Mapping m;
  ASSERT_EQ(MapShared(f, 4 * kPage, &m), 0);
  EXPECT_EQ(WriteMapped(m, 0, "b", 1), EINVAL) << "outside a guard";
  // The application's own handler, there before the guard and after it.
  struct sigaction app, before, during, after;
  std::memset(&app, 0, sizeof app);
  app.sa_handler = TheirHandler;
  sigemptyset(&app.sa_mask);
  ASSERT_EQ(::sigaction(SIGBUS, &app, &before), 0);
  // Blocked in this thread: a fault would end the process whatever the
  // handler, so the guard lets it through and blocks it again after.
  sigset_t bus, mask;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &bus, nullptr), 0);
  ASSERT_EQ(GuardMappedWrites(), 0);
  ASSERT_EQ(GuardMappedWrites(), 0);  // guards nest
  UnguardMappedWrites();
  ASSERT_EQ(::sigaction(SIGBUS, nullptr, &during), 0);
  EXPECT_NE(during.sa_handler, app.sa_handler);
  // A child forked meanwhile never ends the call: it has the
  // application's handler back, and SIGBUS blocked as before.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sigaction now;
    sigset_t m;
    const bool back = ::sigaction(SIGBUS, nullptr, &now) == 0 && now.sa_handler == TheirHandler &&
                      ::pthread_sigmask(SIG_BLOCK, nullptr, &m) == 0 &&
                      sigismember(&m, SIGBUS) == 1;
    ::_exit(back ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept the guard";

  EXPECT_EQ(WriteMapped(m, 5, "bc", 2), 0);
  EXPECT_EQ(Contents(f).substr(4, 4), "abca") << "reads see the mapped pages";
  // Another open cuts the file to one page: the pages past it are gone.
  ASSERT_EQ(::truncate(Path("m.idx").c_str(), kPage), 0);
  EXPECT_EQ(WriteMapped(m, 2 * kPage + 10, "x", 1), EIO);
  EXPECT_EQ(LastFailure(), EIO);
  EXPECT_EQ(WriteMapped(m, kPage - 1, "yz", 2), EIO) << "a copy that runs into a missing page";
  EXPECT_EQ(WriteMapped(m, 10, "y", 1), 0) << "the page the file still has";
  EXPECT_EQ(WriteMapped(m, 4 * kPage - 1, "zz", 2), EINVAL) << "past the mapping";
  EXPECT_EQ(g_theirs.load(), 0);
  // A SIGBUS that is no copy of ours goes to the application's handler.
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr), 0);
  ::raise(SIGBUS);
  EXPECT_EQ(g_theirs.load(), 1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &bus, nullptr), 0);

  UnguardMappedWrites();
  ASSERT_EQ(::sigaction(SIGBUS, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, app.sa_handler);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGBUS), 1) << "blocked again, as it was";
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr), 0);
  ::sigaction(SIGBUS, &before, nullptr);
  Unmap(&m);
  EXPECT_EQ(m.Base, nullptr);
  Close(f);
}

TEST_F(PlatformTest, AMappingHoldsNoLockOfTheHandleItWasMadeFrom) {
  const Handle f = Make("m.idx", std::string(8192, 'a'));
  ASSERT_EQ(Lock(f), 0);
  Mapping m;
  ASSERT_EQ(MapShared(f, 8192, &m), 0);
  Close(f);  // its lock goes with it, though the mapping stays
  Handle g = kBadHandle;
  ASSERT_EQ(OpenExisting(Path("m.idx").c_str(), &g), 0);
  EXPECT_EQ(TryLock(g), 0);
  Close(g);
  Unmap(&m);
}
#else
TEST_F(PlatformTest, NoWatchWhereTheSystemHasNone) {
  Handle w = kBadHandle;
  EXPECT_EQ(WatchCreate(&w), ENOSYS);
  EXPECT_EQ(w, kBadHandle);
  bool q = true;
  EXPECT_NE(WatchQuiet(w, &q), 0);
  EXPECT_FALSE(q);
  Mapping m;
  EXPECT_EQ(MapShared(kBadHandle, 4096, &m), ENOSYS);
  EXPECT_EQ(m.Base, nullptr);
}
#endif

}  // namespace
}  // namespace merix::platform
