// Replays every kept fuzz input (fuzz/regressions/<harness>/; a name with
// ".plain-names" is read with MERIX_FUZZ_PLAIN_NAMES=1, as it was found) and every
// seed (fuzz/corpus/<harness>/) through the harnesses' own entry points, in
// the normal build: each input in a child process with an alarm, so a crash,
// an abort (the in-memory lists disagreeing) or a hang fails the test
// without ending the others.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/tempdir.h"

extern "C" int MerixFuzzFiles(const uint8_t *data, size_t size);
extern "C" int MerixFuzzCalls(const uint8_t *data, size_t size);
#ifdef MERIX_FUZZ_PARSERS
extern "C" int MerixFuzzParsers(const uint8_t *data, size_t size);
#endif

namespace {

using Entry = int (*)(const uint8_t *, size_t);
namespace fs = std::filesystem;

constexpr unsigned kSecondsPerInput = 30;

std::vector<fs::path> Inputs(const std::string &harness) {
  std::vector<fs::path> v;
  for (const char *kind : {"regressions", "corpus"}) {
    const fs::path dir = fs::path(MERIX_FUZZ_DIR) / kind / harness;
    if (!fs::is_directory(dir)) continue;
    for (const auto &e : fs::directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') v.push_back(e.path());
  }
  std::sort(v.begin(), v.end());
  return v;
}

void ReplayAll(const std::string &harness, Entry entry, size_t minimum) {
  merix::fuzz::EnterWorkDir();  // once, in this process: children share it
  const std::vector<fs::path> inputs = Inputs(harness);
  EXPECT_GE(inputs.size(), minimum) << "inputs of " << harness;
  for (const fs::path &p : inputs) {
    const std::vector<uint8_t> bytes = merix::fuzz::ReadFile(p.string());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(kSecondsPerInput);
      // Inputs found with the plain name tables are read with them.
      if (p.filename().string().find(".plain-names") != std::string::npos)
        setenv("MERIX_FUZZ_PLAIN_NAMES", "1", 1);
      entry(bytes.data(), bytes.size());
      MERIX_TEST_FLUSH_COVERAGE();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      ADD_FAILURE() << p << ": still running after " << kSecondsPerInput << " s (a hang)";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << p << ": " << (WIFSIGNALED(status) ? "killed by signal " : "exit status ")
          << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    }
    merix::fuzz::ClearWorkDir();
  }
}

TEST(FuzzReplay, Files) { ReplayAll("fuzz_files", MerixFuzzFiles, 10); }
TEST(FuzzReplay, Calls) { ReplayAll("fuzz_calls", MerixFuzzCalls, 10); }
#ifdef MERIX_FUZZ_PARSERS
TEST(FuzzReplay, Parsers) { ReplayAll("fuzz_parsers", MerixFuzzParsers, 3); }
#endif

}  // namespace
