// The whole-file writers on workload W against SQLite: for each size n
// (default 100,000 and 1,000,000 records)
//   import   BulkAppend of n records into a new pair (CreatePair with the
//            five indexes of workload W): what `merix import` runs;
//   reindex  Reindex of that pair's index file;
//   check    Verify of the pair;
//   sqlite   the same rows into one table with the five fields, the image
//            as a blob and five secondary indexes, in one transaction
//            (synchronous=OFF, journal_mode=MEMORY), prepared statement.
// Each step runs in a child process of its own, which also generates the
// records (not timed): records per second, and the peak resident memory the
// step added to the child (its maxrss after the step less its maxrss before).
// Prints figures; nothing here fails on a clock. `--write-raw FILE N` writes
// the first N records of workload W as raw images instead, the input with
// which `merix import --format raw` is timed.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bulk.h"
#include "bulk_pair.h"
#include "verifier.h"
#include "workload_sql.h"
#include "workload_w.h"

namespace {

long MaxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Figures {
  double Seconds = 0;
  long PeakKb = 0;
  bool Ok = false;
};

// Runs `step` in a child after generating n records there; the child sends
// its figures back through a pipe.
Figures InChild(size_t n, const std::function<bool(const std::vector<workload::Rec> &)> &step) {
  int fd[2];
  if (pipe(fd) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    const std::vector<workload::Rec> recs = workload::MakeRecords(n);
    const long before = MaxRssKb();
    const auto t0 = std::chrono::steady_clock::now();
    Figures f;
    f.Ok = step(recs);
    f.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.PeakKb = MaxRssKb() - before;
    if (write(fd[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(1);
    _exit(0);
  }
  close(fd[1]);
  Figures f;
  if (read(fd[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f.Ok = false;
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return f;
}

bool Import(const std::string &db, const std::string &idx, const std::vector<workload::Rec> &recs) {
  return workload::BulkPair(db, idx, recs);
}

bool Sqlite(const std::string &path, const std::vector<workload::Rec> &recs) {
  std::remove(path.c_str());
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;", nullptr,
                         nullptr, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_exec(db, workload::kSqlSchema, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt *st = nullptr;
  ok = ok && sqlite3_prepare_v2(db, workload::kSqlInsert, -1, &st, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (size_t k = 0; ok && k < recs.size(); ++k) {
    workload::BindRec(st, recs[k]);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

bool WriteRaw(const char *path, size_t n) {
  std::FILE *f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::perror(path);
    return false;
  }
  bool ok = true;
  for (const workload::Rec &r : workload::MakeRecords(n))
    ok = ok && std::fwrite(r.Bytes.data(), 1, workload::kRecBytes, f) == workload::kRecBytes;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::fprintf(stderr, "%s: could not be written\n", path);
  return ok;
}

void Print(const char *what, size_t n, const Figures &f) {
  if (!f.Ok) {
    std::printf("  %-8s %9zu  FAILED\n", what, n);
    return;
  }
  std::printf("  %-8s %9zu  %9.3f s  %12.0f records/s  %9.1f MiB peak\n", what, n, f.Seconds,
              static_cast<double>(n) / f.Seconds, static_cast<double>(f.PeakKb) / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<size_t> sizes;
  std::string dir = "/tmp";
  for (int a = 1; a < argc; ++a) {
    const std::string s = argv[a];
    if (s == "--dir" && a + 1 < argc) {
      dir = argv[++a];
    } else if (s == "--write-raw" && a + 2 < argc) {
      // The input of `merix import --format raw`: the images one after the other.
      const char *out = argv[++a];
      return WriteRaw(out, std::strtoull(argv[++a], nullptr, 10)) ? 0 : 1;
    } else if (s == "--help" || s == "-h") {
      std::printf(
          "usage: bulk_bench [--dir DIR] [N ...]   (default N: 100000 1000000)\n"
          "       bulk_bench --write-raw FILE N      (N records of workload W as raw "
          "images, for merix import --format raw)\n");
      return 0;
    } else {
      sizes.push_back(std::strtoull(argv[a], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  const std::string base = dir + "/bulk_bench_" + std::to_string(getpid());
  const std::string db = base + ".db", idx = base + ".idx", sql = base + ".sqlite";
  std::printf(
      "workload W, the whole-file writers against SQLite (one transaction, "
      "synchronous=OFF)\n");
  std::printf("  %-8s %9s  %11s  %19s  %14s\n", "step", "records", "time", "rate", "memory");
  for (const size_t n : sizes) {
    Print("import", n, InChild(n, [&](const auto &recs) { return Import(db, idx, recs); }));
    Print("reindex", n, InChild(0, [&](const auto &) {
            std::string err;
            const bool ok = merix::Reindex(db, idx, &err) == merix::Status::Ok;
            if (!ok) std::fprintf(stderr, "reindex: %s\n", err.c_str());
            return ok;
          }));
    Print("check", n, InChild(0, [&](const auto &) {
            const merix::VerifyReport r = merix::Verify(db, idx);
            if (!r.Clean()) std::fprintf(stderr, "check: not clean (%s)\n", r.Error.c_str());
            return r.Clean();
          }));
    Print("sqlite", n, InChild(n, [&](const auto &recs) { return Sqlite(sql, recs); }));
    struct stat a {
    }, b{}, c{};
    stat(db.c_str(), &a);
    stat(idx.c_str(), &b);
    stat(sql.c_str(), &c);
    std::printf("  files: database %.1f MiB, index %.1f MiB; SQLite %.1f MiB\n",
                a.st_size / 1048576.0, b.st_size / 1048576.0, c.st_size / 1048576.0);
  }
  std::remove(db.c_str());
  std::remove(idx.c_str());
  std::remove(sql.c_str());
  return 0;
}
