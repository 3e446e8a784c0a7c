// Helpers shared by the test suites: a private working directory per test,
// whole-file reads and writes for byte comparisons, and a child process for
// cases that need a registry nobody has touched yet.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace merix::test {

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

    const char *base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && base[0] != '\0') ? base : "/tmp";
    pattern += "/merix-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = buf.data();
    if (::chdir(path_.c_str()) != 0) {
      int err = errno;
      std::filesystem::remove_all(path_, ec);
      throw std::runtime_error(std::string("chdir: ") + std::strerror(err));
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

// The whole file; empty when it cannot be read.
inline std::vector<uint8_t> ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Runs `body` in a forked child and returns its exit status (the low 8 bits
// of what `body` returned), or -1 when the child was killed by a signal or
// could not be started. The child leaves through _exit, so no destructor or
// atexit handler of the parent's state runs twice; an exception escaping
// `body` exits with 125. A failed EXPECT inside the child is invisible to
// the parent: report failures through the result.
inline int RunInChild(const std::function<int()> &body) {
  // Whatever the parent has buffered must not be written again by the child.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int result = 125;
    try {
      result = body();
    } catch (...) {
      result = 125;
    }
    std::fflush(nullptr);
    ::_exit(result & 0xff);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace merix::test
