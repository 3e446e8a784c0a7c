// What an import of a few rows costs against the import of the whole pair:
// workload W at --records N (default 200,000), the import of all N into a
// new pair (CreatePair, then AppendRecords, which takes the bulk pass), then
// --rows R (default 10) more appended to a copy of that pair (in place),
// and the same R through the bulk pass for comparison. Time and bytes
// written (the write and pwrite bytes the kernel counts for the process,
// /proc/self/io wchar), median of --repeat runs, each on a fresh copy. The
// input is already parsed: what is measured is the writing of the pair.
// With --merix TOOL the same runs go through the command line as well,
// `TOOL import w.db --index w.idx --format raw FILE` (wall time of the
// process, reading its input included).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "append_in_place.h"
#include "bulk.h"
#include "workload_w.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Bytes this process has handed to write calls so far.
long long WrittenBytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long v = 0;
  while (in >> key >> v)
    if (key == "wchar:") return v;
  return -1;
}

[[noreturn]] void Die(const std::string &what) {
  std::fprintf(stderr, "import_append_bench: %s\n", what.c_str());
  std::exit(2);
}

struct Run {
  double Seconds = 0;
  long long Bytes = 0;
  bool InPlace = false;
};

Run Append(const fs::path &dir, const std::vector<workload::Rec> &recs, size_t from, size_t to,
           bool bulk) {
  const std::string db = (dir / "w.db").string(), idx = (dir / "w.idx").string();
  size_t k = from;
  auto next = [&](std::vector<uint8_t> *image) {
    if (k == to) return false;
    image->assign(recs[k].Bytes.begin(), recs[k].Bytes.end());
    ++k;
    return true;
  };
  std::string error;
  int64_t appended = 0;
  Run r;
  const long long w0 = WrittenBytes();
  const auto t0 = Clock::now();
  const merix::Status s =
      bulk ? merix::BulkAppend(db, workload::kRecBytes, idx, next, &appended, &error)
           : merix::AppendRecords(db, workload::kRecBytes, idx, static_cast<int64_t>(to - from),
                                  next, &appended, &error, nullptr, &r.InPlace);
  r.Seconds = Since(t0);
  r.Bytes = WrittenBytes() - w0;
  if (s != merix::Status::Ok) Die("append: " + error);
  return r;
}

// Runs `tool import` of the raw images in `input` into dir's pair: the
// wall time.
double ToolImport(const std::string &tool, const fs::path &dir, const fs::path &input) {
  const std::string db = (dir / "w.db").string(), idx = (dir / "w.idx").string(),
                    in = input.string();
  const char *argv[] = {tool.c_str(), "import", db.c_str(), "--index", idx.c_str(),
                        "--format",   "raw",    in.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, tool.c_str(), &fa, nullptr, const_cast<char **>(argv), environ) != 0)
    Die("cannot start " + tool);
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = Since(t0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(tool + " import failed");
  return s;
}

void WriteImages(const fs::path &file, const std::vector<workload::Rec> &recs, size_t from,
                 size_t to) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (size_t k = from; k < to; ++k)
    out.write(reinterpret_cast<const char *>(recs[k].Bytes.data()), workload::kRecBytes);
  if (!out) Die("cannot write " + file.string());
}

void CreateEmpty(const fs::path &dir) {
  std::vector<merix::KeyDefinition> keys;
  for (const workload::Segment &s : workload::kSegments)
    keys.push_back({s.Index, s.Entry, s.Type, s.Name, s.Offset, s.Length});
  std::string error;
  if (merix::CreatePair((dir / "w.db").string(), workload::kRecBytes, (dir / "w.idx").string(),
                        keys, &error) != merix::Status::Ok)
    Die("create: " + error);
}

void CopyPair(const fs::path &from, const fs::path &to) {
  for (const char *f : {"w.db", "w.idx"}) {
    std::error_code ec;
    fs::remove(to / f, ec);
    if (!fs::copy_file(from / f, to / f, ec)) Die("copy: " + ec.message());
  }
}

}  // namespace

int main(int argc, char **argv) {
  size_t n = 200000, rows = 10;
  int repeat = 3;
  std::string root, tool;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    const char *v = k + 1 < argc ? argv[k + 1] : nullptr;
    if (a == "--records" && v != nullptr) {
      n = std::strtoull(argv[++k], nullptr, 10);
    } else if (a == "--rows" && v != nullptr) {
      rows = std::strtoull(argv[++k], nullptr, 10);
    } else if (a == "--repeat" && v != nullptr) {
      repeat = std::max(1, std::atoi(argv[++k]));
    } else if (a == "--merix" && v != nullptr) {
      tool = fs::absolute(argv[++k]).string();
    } else if (a == "--dir" && v != nullptr) {
      root = argv[++k];
    } else {
      std::fprintf(stderr,
                   "usage: import_append_bench [--records N] [--rows R] [--repeat K] [--merix "
                   "TOOL] [--dir D]\n");
      return 2;
    }
  }
  if (root.empty()) {
    const char *t = std::getenv("TMPDIR");
    root = t != nullptr && *t != '\0' ? t : "/tmp";
  }
  const fs::path top = fs::path(root) / ("iab." + std::to_string(::getpid()));
  const fs::path base = top / "base", work = top / "work";
  fs::create_directories(base);
  fs::create_directories(work);
  const auto recs = workload::MakeRecords(n + rows);

  std::vector<double> allS, rowsS, bulkS, allB, rowsB, bulkB;
  bool inPlace = true;
  for (int r = 0; r < repeat; ++r) {
    std::error_code ec;
    fs::remove(work / "w.db", ec);
    fs::remove(work / "w.idx", ec);
    CreateEmpty(work);
    const Run all = Append(work, recs, 0, n, false);
    allS.push_back(all.Seconds);
    allB.push_back(static_cast<double>(all.Bytes));
    if (r == 0) CopyPair(work, base);
    CopyPair(base, work);
    const Run few = Append(work, recs, n, n + rows, false);
    inPlace = inPlace && few.InPlace;
    rowsS.push_back(few.Seconds);
    rowsB.push_back(static_cast<double>(few.Bytes));
    const auto inPlaceDb = fs::file_size(work / "w.db");
    CopyPair(base, work);
    const Run viaBulk = Append(work, recs, n, n + rows, true);
    bulkS.push_back(viaBulk.Seconds);
    bulkB.push_back(static_cast<double>(viaBulk.Bytes));
    if (fs::file_size(work / "w.db") != inPlaceDb) Die("the two ways differ in length");
  }
  std::vector<double> toolAll, toolRows;
  if (!tool.empty()) {
    WriteImages(top / "all.raw", recs, 0, n);
    WriteImages(top / "rows.raw", recs, n, n + rows);
    for (int r = 0; r < repeat; ++r) {
      std::error_code ec;
      fs::remove(work / "w.db", ec);
      fs::remove(work / "w.idx", ec);
      CreateEmpty(work);
      toolAll.push_back(ToolImport(tool, work, top / "all.raw"));
      CopyPair(base, work);
      toolRows.push_back(ToolImport(tool, work, top / "rows.raw"));
    }
  }
  const double pair =
      static_cast<double>(fs::file_size(base / "w.db") + fs::file_size(base / "w.idx"));
  std::printf("import of %zu rows into a pair of %zu records (%.1f MB), median of %d runs:\n", rows,
              n, pair / 1e6, repeat);
  std::printf("| figure | whole import of %zu | %zu rows in place | ratio | target |\n", n, rows);
  std::printf("|---|---|---|---|---|\n");
  std::printf("| time | %.3f s | %.3f s | %.3f | ≤ 0.25 |\n", MedianOf(allS), MedianOf(rowsS),
              MedianOf(rowsS) / MedianOf(allS));
  std::printf("| bytes written | %.1f MB | %.3f MB | %.5f of the pair | ≤ 0.01 |\n",
              MedianOf(allB) / 1e6, MedianOf(rowsB) / 1e6, MedianOf(rowsB) / pair);
  std::printf(
      "the same %zu rows through the whole-pair rewrite: %.3f s (%.2f of the whole "
      "import), %.1f MB written%s\n",
      rows, MedianOf(bulkS), MedianOf(bulkS) / MedianOf(allS), MedianOf(bulkB) / 1e6,
      inPlace ? "" : "; NOTE: the rows did not go in place");
  if (!tool.empty())
    std::printf(
        "| time, `merix import --format raw` (the process, reading its input) | %.3f s | "
        "%.3f s | %.3f | ≤ 0.25 |\n",
        MedianOf(toolAll), MedianOf(toolRows), MedianOf(toolRows) / MedianOf(toolAll));
  std::error_code ec;
  fs::remove_all(top, ec);
  return 0;
}
