// The purge of workload W: PURGEDATABASES on n records of which a random
// tenth was deleted (stepping through the file with GETFIRSTRECORD and
// GETNEXTRECORD, DELETERECORD on the chosen ones), against the
// record-by-record procedure that produces the same two files: a new FILER
// named TEMP.@@@ (index file TEMP.###) with the stored definitions, each live
// record read with GetSelectRecord and added between an OpenDatabase and a
// CloseDatabase, then SetDBName. The procedure runs twice: with every
// insertion walking its lists from the head in the file (the in-memory lists
// switched off, as the procedure is described), and with the lists in
// memory.
//
// Every measured run is a process of its own (this program started again
// with --child), so its peak resident memory is its own: the figure
// reported is the growth of the peak (VmHWM) during the run over the
// process's resident size (VmRSS) before it. The purge's two files are compared byte for byte
// with the procedure's.
//
// The purge and the in-memory copy run --repeat times (3) on fresh copies of
// the input and the median is reported; the walking copy runs once.
//
// Prints a table; --json FILE writes the figures as JSON too ("-" for
// standard output). Nothing here fails on a clock.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "filer.h"
#include "format.h"
#include "list_cache.h"
#include "merix.h"
#include "platform/platform.h"
#include "registry.h"
#include "workload_w.h"

namespace {

namespace fs = std::filesystem;
namespace pf = merix::platform;
using Clock = std::chrono::steady_clock;
using merix::FILER;

constexpr const char *kDb = "W.DB";
constexpr const char *kIdx = "W.IDX";

struct Options {
  std::vector<size_t> Sizes{10000, 100000};
  std::vector<size_t> ReferenceSizes{1000, 10000};
  int Repeat = 3;  // runs of the purge (and of the in-memory copy); the median is reported
  std::string Json;
  std::string Dir;
};

std::vector<size_t> SplitSizes(const char *s) {
  std::vector<size_t> out;
  for (const char *p = s; *p != '\0';) {
    char *end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) break;
    out.push_back(static_cast<size_t>(v));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

bool ParseOptions(int argc, char **argv, Options *o) {
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    const char *v = k + 1 < argc ? argv[k + 1] : nullptr;
    if (a == "--sizes" && v != nullptr) {
      o->Sizes = SplitSizes(argv[++k]);
    } else if (a == "--reference-sizes" && v != nullptr) {
      o->ReferenceSizes = SplitSizes(argv[++k]);
    } else if (a == "--repeat" && v != nullptr) {
      o->Repeat = std::max(1, std::atoi(argv[++k]));
    } else if (a == "--json" && v != nullptr) {
      o->Json = argv[++k];
    } else if (a == "--dir" && v != nullptr) {
      o->Dir = argv[++k];
    } else {
      std::fprintf(stderr,
                   "usage: purge_bench [--sizes 10000,100000] [--reference-sizes 1000,10000]\n"
                   "                   [--repeat R] [--dir DIR] [--json FILE]\n");
      return false;
    }
  }
  return true;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), -1 without it.
long StatusKb(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string head = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, head.size(), head) == 0) return std::atol(line.c_str() + head.size());
  return -1;
}

// The peak resident size of this process from now on: the peak that exec
// carried over from the parent's image is reset where the system allows.
void ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

long PeakKb() {
  const long hwm = StatusKb("VmHWM");
  if (hwm >= 0) return hwm;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long ResidentKb() {
  const long rss = StatusKb("VmRSS");
  return rss >= 0 ? rss : PeakKb();
}

// ---------------------------------------------------------------------------
// The measured runs, each in a process of its own

struct Run {
  bool Ok = false;
  double Us = 0;
  uint64_t Calls = 0;
  long GrowthKb = 0;  // peak resident size during the run over the size before
};

// The record-by-record procedure in the current directory, leaving TEMP.@@@
// and TEMP.### beside the database.
int Procedure() {
  FILER src(kDb, static_cast<int32_t>(workload::kRecBytes), kIdx);
  if (src.OpenDatabase() != 1) return 0;
  FILER t("TEMP.@@@", src.Header.SizeOfRecord(), "TEMP.###");
  const merix::INDEX::IndexHeader &h = src.IndexObject.IHeader;
  for (int i = 0; i < merix::format::kIndexCount; ++i)
    for (int j = 0; j < merix::format::kSegmentCount; ++j)
      if (h.InUse(i, j)) {
        const merix::INDEX::IEntry e = h.Entry(i, j);
        t.CreateIndex(i, j, e.Type, e.Name, e.Offset, e.Length);
      }
  std::vector<uint8_t> buf(static_cast<size_t>(src.Header.SizeOfRecord()));
  const int32_t count = src.Header.NumberOfRecs();
  for (int32_t r = 1; r <= count; ++r) {
    if (src.GetSelectRecord(r, buf.data()) == 0 || src.RecordDeleted() != 0) continue;
    t.OpenDatabase();
    t.AddRecord(buf.data());
    t.CloseDatabase();
  }
  t.OpenDatabase();
  t.SetDBName(src.GetDBName());
  t.CloseDatabase();
  src.CloseDatabase();
  return 1;
}

// The body of a child: "purge", "walk" or "memory" in directory `dir`.
int Child(const std::string &what, const std::string &dir) {
  if (chdir(dir.c_str()) != 0) return 2;
  if (what == "walk") merix::internal::SetListCacheEnabled(false);
  ResetPeak();
  const long before = ResidentKb();
  pf::ResetCallCounts();
  const auto t0 = Clock::now();
  int ok = 0;
  if (what == "purge") {
    ok = SETUPDATABASE(kDb, static_cast<int32_t>(workload::kRecBytes), kIdx) == 1 &&
         PURGEDATABASES() == 1;
  } else {
    ok = Procedure();
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  const uint64_t calls = pf::TotalCalls();
  const long peak = PeakKb();
  std::printf("%d %.1f %" PRIu64 " %ld\n", ok, us, calls, peak - before);
  return ok ? 0 : 1;
}

Run RunChild(const char *self, const std::string &what, const fs::path &dir) {
  Run r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    const std::string d = dir.string();
    execl(self, self, "--child", what.c_str(), d.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int ok = 0;
  unsigned long long calls = 0;
  if (std::sscanf(text.c_str(), "%d %lf %llu %ld", &ok, &r.Us, &calls, &r.GrowthKb) == 4)
    r.Ok = ok == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.Calls = calls;
  return r;
}

// ---------------------------------------------------------------------------
// The input: workload W, a tenth deleted

struct Input {
  size_t Records = 0, Live = 0;
  uint64_t KeyBytes = 0;  // of the live records' keys, over the five lists
};

std::vector<uint8_t> Slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Build(const fs::path &dir, size_t n, Input *in) {
  fs::create_directories(dir);
  const fs::path here = fs::current_path();
  fs::current_path(dir);
  const std::vector<workload::Rec> recs = workload::MakeRecords(n);
  bool ok = true;
  {
    // Loaded through one FILER held open: the same files as n ADDRECORD.
    FILER f(kDb, static_cast<int32_t>(workload::kRecBytes), kIdx);
    for (const workload::Segment &s : workload::kSegments)
      f.CreateIndex(s.Index, s.Entry, s.Type, s.Name, s.Offset, s.Length);
    ok = f.OpenDatabase() == 1;
    for (size_t k = 0; ok && k < n; ++k) ok = f.AddRecord(recs[k].Bytes.data()) == 1;
    f.CloseDatabase();
  }
  merix::internal::ResetRegistry();
  ok = ok && SETUPDATABASE(kDb, static_cast<int32_t>(workload::kRecBytes), kIdx) == 1;
  std::mt19937_64 g(7);
  workload::Image buf{};
  in->Records = n;
  in->Live = 0;
  in->KeyBytes = 0;
  ok = ok && GETFIRSTRECORD(kDb, buf.data()) == 1;
  FILER keys(kDb, static_cast<int32_t>(workload::kRecBytes), kIdx);
  for (const workload::Segment &s : workload::kSegments)
    keys.CreateIndex(s.Index, s.Entry, s.Type, s.Name, s.Offset, s.Length);
  for (size_t k = 0; ok && k < n; ++k) {
    if (g() % 10 == 0) {
      ok = DELETERECORD(kDb) == 1;
    } else {
      ++in->Live;
      for (int i = 0; i < merix::format::kIndexCount; ++i) {
        merix::INDEX::Key key;
        keys.IndexObject.BuildKey(i, buf.data(), buf.size(), &key);
        in->KeyBytes += key.Size;
      }
    }
    if (k + 1 < n) ok = ok && GETNEXTRECORD(kDb, buf.data()) == 1;
  }
  merix::internal::ResetRegistry();
  fs::current_path(here);
  return ok;
}

void CopyPair(const fs::path &from, const fs::path &to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(to);
  for (const char *name : {kDb, kIdx})
    fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
}

// The run of median time among `repeat` runs, each on a fresh copy of the
// input.
Run Median(const char *self, const std::string &what, const fs::path &input, const fs::path &dir,
           int repeat) {
  std::vector<Run> runs;
  for (int k = 0; k < repeat; ++k) {
    CopyPair(input, dir);
    runs.push_back(RunChild(self, what, dir));
    if (!runs.back().Ok) return runs.back();
  }
  std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.Us < b.Us; });
  return runs[runs.size() / 2];
}

struct Row {
  Input In;
  Run Purge, Walk, Memory;
  bool Referenced = false;
  bool Identical = false;
};

std::string Ms(const Run &r) {
  if (!r.Ok) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", r.Us / 1000.0);
  return b;
}

std::string Ratio(const Run &slow, const Run &fast) {
  if (!slow.Ok || !fast.Ok || fast.Us <= 0) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.0fx", slow.Us / fast.Us);
  return b;
}

void RunJson(std::FILE *out, const char *name, const Run &r, bool last) {
  std::fprintf(out,
               "      \"%s\": {\"ok\": %s, \"us\": %.1f, \"calls\": %" PRIu64
               ", \"peak_growth_kb\": %ld}%s\n",
               name, r.Ok ? "true" : "false", r.Us, r.Calls, r.GrowthKb, last ? "" : ",");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;

  std::error_code ec;
  fs::path base = o.Dir.empty() ? fs::temp_directory_path(ec) : fs::path(o.Dir);
  std::string pattern = (base / "merix-purge-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  base = pattern;

  std::vector<size_t> sizes = o.Sizes;
  sizes.insert(sizes.end(), o.ReferenceSizes.begin(), o.ReferenceSizes.end());
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

  // This program again, for the measured runs.
  const char *self = access("/proc/self/exe", X_OK) == 0 ? "/proc/self/exe" : argv[0];
  std::vector<Row> rows;
  for (size_t n : sizes) {
    Row row;
    const fs::path dir = base / ("n" + std::to_string(n));
    std::fprintf(stderr, "building %zu records...\n", n);
    if (!Build(dir / "input", n, &row.In)) {
      std::fprintf(stderr, "could not build the database of %zu records\n", n);
      return 1;
    }
    row.Purge = Median(self, "purge", dir / "input", dir / "purge", o.Repeat);
    if (std::find(o.ReferenceSizes.begin(), o.ReferenceSizes.end(), n) != o.ReferenceSizes.end()) {
      row.Referenced = true;
      std::fprintf(stderr, "record by record, %zu records...\n", n);
      CopyPair(dir / "input", dir / "walk");
      row.Walk = RunChild(self, "walk", dir / "walk");
      row.Memory = Median(self, "memory", dir / "input", dir / "memory", o.Repeat);
      const auto db = Slurp(dir / "purge" / kDb), idx = Slurp(dir / "purge" / kIdx);
      row.Identical =
          row.Purge.Ok && row.Walk.Ok && row.Memory.Ok && db == Slurp(dir / "walk" / "TEMP.@@@") &&
          idx == Slurp(dir / "walk" / "TEMP.###") && db == Slurp(dir / "memory" / "TEMP.@@@") &&
          idx == Slurp(dir / "memory" / "TEMP.###");
    }
    rows.push_back(row);
    fs::remove_all(dir, ec);
  }
  fs::remove_all(base, ec);

  std::printf("Purge of workload W (64-byte records, five indexes), a tenth deleted\n");
  std::printf(
      "purge: PURGEDATABASES; record by record: the copy through AddRecord with an open and a "
      "close per\n");
  std::printf(
      "record, its lists walked in the file / kept in memory; peak: growth of the peak resident "
      "size\n\n");
  std::printf("%9s %9s %11s %9s %10s %9s %8s | %13s %7s %13s %7s %9s\n", "records", "live",
              "purge ms", "calls", "peak KiB", "B/live", "B/key B", "walked ms", "ratio",
              "in memory ms", "ratio", "identical");
  for (const Row &r : rows) {
    const double perLive =
        r.In.Live == 0 ? 0 : r.Purge.GrowthKb * 1024.0 / static_cast<double>(r.In.Live);
    const double perKey =
        r.In.KeyBytes == 0 ? 0 : r.Purge.GrowthKb * 1024.0 / static_cast<double>(r.In.KeyBytes);
    std::printf("%9zu %9zu %11s %9" PRIu64 " %10ld %9.0f %8.2f | %13s %7s %13s %7s %9s\n",
                r.In.Records, r.In.Live, Ms(r.Purge).c_str(), r.Purge.Calls, r.Purge.GrowthKb,
                perLive, perKey, r.Referenced ? Ms(r.Walk).c_str() : "",
                r.Referenced ? Ratio(r.Walk, r.Purge).c_str() : "",
                r.Referenced ? Ms(r.Memory).c_str() : "",
                r.Referenced ? Ratio(r.Memory, r.Purge).c_str() : "",
                r.Referenced ? (r.Identical ? "yes" : "NO") : "");
  }
  // What a record adds: the slope of the peak between the two largest sizes
  // (the fixed buffers cancel out).
  double slope = 0, keySlope = 0;
  if (rows.size() >= 2) {
    const Row &a = rows[rows.size() - 2], &b = rows.back();
    if (a.Purge.Ok && b.Purge.Ok && b.In.Live > a.In.Live) {
      slope = static_cast<double>(b.Purge.GrowthKb - a.Purge.GrowthKb) * 1024.0 /
              static_cast<double>(b.In.Live - a.In.Live);
      keySlope = static_cast<double>(b.In.KeyBytes - a.In.KeyBytes) /
                 static_cast<double>(b.In.Live - a.In.Live);
      std::printf(
          "\npeak memory per live record, from %zu to %zu records: %.0f bytes (its keys: %.1f "
          "bytes)\n",
          a.In.Records, b.In.Records, slope, keySlope);
    }
  }
  std::fflush(stdout);

  if (!o.Json.empty()) {
    std::FILE *out = o.Json == "-" ? stdout : std::fopen(o.Json.c_str(), "w");
    if (out == nullptr) {
      std::perror(o.Json.c_str());
      return 1;
    }
    std::fprintf(out, "{\n  \"benchmark\": \"purge\",\n  \"workload\": \"W\",\n  \"rows\": [\n");
    for (size_t k = 0; k < rows.size(); ++k) {
      const Row &r = rows[k];
      std::fprintf(out,
                   "    {\n      \"records\": %zu, \"live\": %zu, \"key_bytes\": %" PRIu64 ",\n",
                   r.In.Records, r.In.Live, r.In.KeyBytes);
      RunJson(out, "purge", r.Purge, !r.Referenced);
      if (r.Referenced) {
        RunJson(out, "record_by_record_walked", r.Walk, false);
        RunJson(out, "record_by_record_in_memory", r.Memory, false);
        std::fprintf(out, "      \"identical\": %s\n", r.Identical ? "true" : "false");
      }
      std::fprintf(out, "    }%s\n", k + 1 < rows.size() ? "," : "");
    }
    std::fprintf(
        out,
        "  ],\n  \"peak_bytes_per_live_record\": %.1f,\n  \"key_bytes_per_live_record\": %.1f\n}\n",
        slope, keySlope);
    if (out != stdout) std::fclose(out);
  }
  bool identical = true;
  for (const Row &r : rows)
    if (r.Referenced && !r.Identical) identical = false;
  return identical ? 0 : 1;
}
