// Helpers shared by the test suites: a private working directory per test,
// whole-file reads and writes for byte comparisons, and a child process for
// cases that need a registry nobody has touched yet.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#else
#include <process.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

// A child leaves through _exit, which skips the coverage counters' writing
// at exit: a coverage build (scripts/coverage.sh) writes them first.
#ifdef MERIX_COVERAGE
extern "C" void __gcov_dump(void);
#define MERIX_TEST_FLUSH_COVERAGE() __gcov_dump()
#else
#define MERIX_TEST_FLUSH_COVERAGE() ((void)0)
#endif

namespace merix::test {

// Whether RunInChild can run anything: Windows has no fork(), and a test
// that needs a second process is skipped there with MERIX_SKIP_WITHOUT_FORK.
#ifdef _WIN32
inline constexpr bool kHaveFork = false;
#else
inline constexpr bool kHaveFork = true;
#endif
#define MERIX_SKIP_WITHOUT_FORK() \
  if (!::merix::test::kHaveFork) GTEST_SKIP() << "needs fork(), which this system lacks"

// Whether a process can list its open descriptors in /proc/self/fd.
#ifdef __linux__
inline constexpr bool kHaveProcFd = true;
#else
inline constexpr bool kHaveProcFd = false;
#endif
#define MERIX_SKIP_WITHOUT_PROC_FD() \
  if (!::merix::test::kHaveProcFd) GTEST_SKIP() << "counts descriptors in /proc/self/fd"

// Every descriptor this process holds, as /proc/self/fd lists them (the one
// reading the list included); 0 where kHaveProcFd is false.
inline int CountOpenFds() {
  int n = 0;
#ifdef __linux__
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
#endif
  return n;
}

// As CountOpenFds, without the change watches that files held open between
// calls may keep beside their handles: the files a process holds.
inline int CountOpenFiles() {
  int n = 0;
#ifdef __linux__
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:inotify") ++n;
  }
#endif
  return n;
}

// This process's descriptors that name a file below `dir`; none where
// kHaveProcFd is false.
inline std::vector<int> DescriptorsIn([[maybe_unused]] const std::filesystem::path &dir) {
  std::vector<int> fds;
#ifdef __linux__
  std::error_code ec;
  const std::string prefix = std::filesystem::absolute(dir).string() + "/";
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    const std::string target = std::filesystem::read_symlink(e.path(), ec2).string();
    if (!ec2 && target.rfind(prefix, 0) == 0)
      fds.push_back(std::stoi(e.path().filename().string()));
  }
#endif
  return fds;
}

// MERIX_SOAK=1 makes the reliability suites run longer: more rounds, more
// calls, larger files.
inline bool Soak() {
  const char *s = std::getenv("MERIX_SOAK");
  return s != nullptr && s[0] == '1';
}

// Makes a new directory "<$TMPDIR or the system's>/<prefix>-XXXXXX" and
// returns its name. Throws std::runtime_error when it cannot.
inline std::filesystem::path NewTempDirectory(const char *prefix) {
#ifndef _WIN32
  const char *base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && base[0] != '\0') ? base : "/tmp";
  pattern += "/";
  pattern += prefix;
  pattern += "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  return buf.data();
#else
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) throw std::runtime_error("temp_directory_path: " + ec.message());
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name =
        std::string(prefix) + "-" + std::to_string(::_getpid()) + "-" + std::to_string(counter++);
    const std::filesystem::path dir = base / name;
    if (std::filesystem::create_directory(dir, ec)) return dir;
    if (ec) throw std::runtime_error("create_directory: " + ec.message());
  }
  throw std::runtime_error("no free temporary directory name");
#endif
}

// Creates a fresh directory under $TMPDIR (or /tmp), makes it the current
// directory, and on destruction returns to the directory that was current
// before and removes the new one with everything in it. Throws
// std::runtime_error when the directory cannot be made or entered.
class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    old_cwd_ = std::filesystem::current_path(ec);
    if (ec) throw std::runtime_error("getcwd: " + ec.message());

    path_ = NewTempDirectory("merix-test");
    std::filesystem::current_path(path_, ec);
    if (ec) {
      const std::string why = ec.message();
      std::filesystem::remove_all(path_, ec);
      throw std::runtime_error("chdir: " + why);
    }
  }

  ~TempDir() {
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
    std::filesystem::remove_all(path_, ec);
  }

  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // Absolute name of an entry inside the directory.
  std::filesystem::path operator/(const std::filesystem::path &name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  std::filesystem::path old_cwd_;
};

// The whole file; empty when it cannot be read. Read in large blocks: the
// reliability suites snapshot directories of megabytes many times over.
inline std::vector<uint8_t> ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<uint8_t> b;
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    b.insert(b.end(), chunk, chunk + in.gcount());
  return b;
}

// Replaces the file's contents with `bytes` (creating it). Throws
// std::runtime_error on failure, so a fixture that was not written cannot
// pass for one that was.
inline void WriteFile(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Length in bytes, or -1 when the file does not exist or cannot be examined.
inline int64_t FileSize(const std::filesystem::path &path) {
#ifndef _WIN32
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
#else
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
#endif
}

#ifndef _WIN32
// Forks a child that runs `body` and leaves through _exit with the low 8
// bits of its result, so no destructor or atexit handler of the parent's
// state runs twice; an exception escaping `body` exits with 125. What the
// parent has buffered is written before the fork, so the child cannot
// write it again, and a coverage build's counters before the exit. In the
// parent: the child's pid, or -1 when it could not be started.
inline pid_t ForkChild(const std::function<int()> &body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int result = 125;
  try {
    result = body();
  } catch (...) {
    result = 125;
  }
  std::fflush(nullptr);
  MERIX_TEST_FLUSH_COVERAGE();
  ::_exit(result & 0xff);
}
#endif

// Runs `body` in a child (ForkChild) and returns its exit status, or -1
// when the child was killed by a signal or could not be started. A failed
// EXPECT inside the child is invisible to the parent: report failures
// through the result.
#ifdef _WIN32
inline int RunInChild(const std::function<int()> &) { return -1; }
#else
inline int RunInChild(const std::function<int()> &body) {
  const pid_t pid = ForkChild(body);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}
#endif

}  // namespace merix::test

#ifdef _WIN32
// Tests guard a walk that might not end with alarm(), which Windows lacks:
// there ctest's timeout stops such a test instead.
inline unsigned alarm(unsigned) { return 0; }
#endif
