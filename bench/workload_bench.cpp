// Workload W end to end, through the exported functions, against SQLite on
// the same logical workload in the same run.
//
// Per size n (default 1,000 / 10,000 / 100,000 records):
//   load     n ADDRECORD into a new database with five indexes; the cost of
//            the last `--load-sample` inserts is reported on its own
//            (ADDRECORD_TAIL) beside the average (ADDRECORD), so growth in n
//            shows as the tail rising above the average;
//   find     FINDINDEXENTRY on index 0 with names of random existing records;
//   partial  FINDINDEXENTRYPARTIAL on index 0 with 3-letter fragments of them;
//   walk     GETFIRSTINDEXENTRY, then n GETNEXTINDEXENTRY on index 1;
//   scan     FINDRECORD by id (type code 6, offset 46) of random records;
//   mixed    `--calls` rounds of what an application does in a row: an
//            ADDRECORD, a FINDINDEXENTRY on index 0 of a random record, an
//            UPDATERECORD of the record found, three GETNEXTINDEXENTRY on
//            index 1 from there, a DELETERECORD of the record reached;
//            started on a fresh registry, so its first call is the first
//            on that file version. Reported per round (MIXED_ROUND, that
//            first call left out and shown in a note) and per kind of call,
//            with each kind's worst call after the first against its median.
// Each operation reports microseconds per call, system calls per call (the
// platform layer's counters, by function) and reads per call: every ReadAt
// the call made, on either file -- the node reads of a walk plus the fixed
// reads of the call (the two headers, the record it returns).
//
// SQLite runs the same steps on one table with the five fields and the
// image as a blob, a secondary index for each of the five indexes, prepared
// statements with bound parameters, in two settings (synchronous=OFF with
// the journal in memory; WAL with synchronous=NORMAL) and two patterns
// (the connection held open; opened and closed around every call, as every
// exported call here opens and closes its files).
//
// Where a configuration makes a path quadratic (the builds without the
// in-memory lists), --load-limit bounds the sizes loaded record by record:
// above it, the first n - sample records are written in one pass by the
// whole-file index builder (whose files are byte-identical to the ones the
// inserts produce; --check-seed proves it on this build) and only the last
// `sample` inserts are timed. --budget bounds the time of each read
// operation; the calls actually made are reported.
//
// Nothing here fails on a clock: the program prints figures and writes them
// as JSON (--json FILE) for scripts/plot_bench.py.
#include <sqlite3.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "filer.h"
#include "format.h"
#include "index_builder.h"
#include "list_cache.h"
#include "merix.h"
#include "platform/platform.h"
#include "registry.h"
#include "workload_sql.h"
#include "workload_w.h"

namespace {

namespace pf = merix::platform;
using Clock = std::chrono::steady_clock;

using workload::BindRec;
using workload::Image;
using workload::kFind;
using workload::kMixedDelete;
using workload::kMixedFind;
using workload::kMixedUpdate;
using workload::kPartial;
using workload::kRecBytes;
using workload::kScan;
using workload::kSegments;
using workload::kSettings;
using workload::kWalkCursor;
using workload::kWalkFirst;
using workload::kWalkNext;
using workload::MakeRecords;
using workload::Rec;
using workload::Segment;
using workload::Setting;
using workload::SqlClose;
using workload::SqlFail;
using workload::SqlOpen;
using workload::SqlPrepare;
using workload::SqlSession;
using workload::StepImage;
using workload::WalkPosition;

// ---------------------------------------------------------------------------
// Picks

// Random existing records (and a fragment start for the partial find),
// the same for every engine.
struct Pick {
  size_t Rec;
  size_t FragmentAt;
};

std::vector<Pick> MakePicks(const std::vector<Rec> &recs, size_t n, size_t calls) {
  std::mt19937_64 g(7);
  std::vector<Pick> out(calls);
  for (Pick &p : out) {
    p.Rec = g() % n;
    p.FragmentAt = g() % (recs[p.Rec].Name.size() - 2);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::vector<size_t> Sizes{1000, 10000, 100000};
  std::vector<std::string> Ops{"load", "find", "partial", "walk", "scan", "mixed"};
  int Repeat = 1;
  size_t Calls = 1000;
  double Budget = 0;           // seconds per read operation, 0 for none
  size_t LoadLimit = 0;        // largest n loaded record by record, 0 for all
  size_t LoadSample = 1000;    // inserts timed for ADDRECORD_TAIL
  size_t SqliteSample = 1000;  // calls made with open/close around each
  bool Warmup = true;
  bool Merix = true;
  bool Sqlite = true;
  bool CheckSeed = false;
  std::string Json;
  std::string Dir;
  std::string Label;
};

std::vector<std::string> Split(const std::string &s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    if (comma > at) out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

void Usage() {
  std::fprintf(stderr,
               "usage: workload_bench [--sizes 1000,10000,100000]\n"
               "         [--ops load,find,partial,walk,scan,mixed]\n"
               "         [--repeat R] [--calls C] [--budget SECONDS] [--load-limit N]\n"
               "         [--load-sample S] [--sqlite-sample S] [--no-sqlite | --sqlite-only]\n"
               "         [--no-warmup] [--label NAME]\n"
               "         [--dir DIR] [--json FILE] [--check-seed]\n");
}

bool ParseOptions(int argc, char **argv, Options *o) {
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    auto value = [&]() -> const char * { return k + 1 < argc ? argv[++k] : nullptr; };
    const char *v = nullptr;
    if (a == "--sizes" && (v = value())) {
      o->Sizes.clear();
      for (const std::string &s : Split(v))
        o->Sizes.push_back(std::strtoull(s.c_str(), nullptr, 10));
    } else if (a == "--ops" && (v = value())) {
      o->Ops = Split(v);
    } else if (a == "--repeat" && (v = value())) {
      o->Repeat = std::max(1, std::atoi(v));
    } else if (a == "--calls" && (v = value())) {
      o->Calls = std::strtoull(v, nullptr, 10);
    } else if (a == "--budget" && (v = value())) {
      o->Budget = std::atof(v);
    } else if (a == "--load-limit" && (v = value())) {
      o->LoadLimit = std::strtoull(v, nullptr, 10);
    } else if (a == "--load-sample" && (v = value())) {
      o->LoadSample = std::max<size_t>(1, std::strtoull(v, nullptr, 10));
    } else if (a == "--sqlite-sample" && (v = value())) {
      o->SqliteSample = std::max<size_t>(1, std::strtoull(v, nullptr, 10));
    } else if (a == "--no-warmup") {
      o->Warmup = false;
    } else if (a == "--label" && (v = value())) {
      o->Label = v;
    } else if (a == "--dir" && (v = value())) {
      o->Dir = v;
    } else if (a == "--json" && (v = value())) {
      o->Json = v;
    } else if (a == "--no-sqlite") {
      o->Sqlite = false;
    } else if (a == "--sqlite-only") {
      o->Merix = false;
    } else if (a == "--check-seed") {
      o->CheckSeed = true;
    } else {
      Usage();
      return false;
    }
  }
  for (size_t n : o->Sizes)
    if (n < 2) {
      std::fprintf(stderr, "sizes must be at least 2\n");
      return false;
    }
  return true;
}

bool Wants(const Options &o, const char *op) {
  return std::find(o.Ops.begin(), o.Ops.end(), op) != o.Ops.end();
}

// The configuration this binary was built as.
std::string BuildLabel() {
#if defined(MERIX_PLAIN_IO) && defined(MERIX_NO_LIST_CACHE)
  return "plain-io-no-cache";
#elif defined(MERIX_PLAIN_IO)
  return "plain-io";
#elif defined(MERIX_NO_LIST_CACHE)
  return "no-cache";
#else
  return "default";
#endif
}

// ---------------------------------------------------------------------------
// Measurements

struct Sample {
  std::string Engine;   // "merix" or "sqlite"
  std::string Variant;  // build label, or SQLite setting-pattern
  std::string Op;
  size_t N = 0;
  uint64_t Calls = 0;
  double Seconds = 0;
  double FirstSeconds = -1;                   // the first call alone (read operations)
  double UserSeconds = 0, KernelSeconds = 0;  // CPU time of the process (getrusage)
  bool HaveCounts = false;
  uint64_t Syscalls = 0;
  uint64_t ByFn[static_cast<size_t>(pf::Fn::Count)] = {};
  uint64_t Failures = 0;  // calls that did not return what the data says
  std::string Note;       // what was limited
  // Calls timed one by one (the mixed workload): the median call and the
  // worst call after the first call of the run.
  double MedianCallUs = -1, WorstCallUs = -1;
  double UsPerCall() const { return Calls == 0 ? 0 : Seconds * 1e6 / static_cast<double>(Calls); }
  // Per call after the first: the steady cost, without what the first call
  // builds for the later ones.
  double UsAfterFirst() const {
    if (FirstSeconds < 0 || Calls < 2) return UsPerCall();
    return (Seconds - FirstSeconds) * 1e6 / static_cast<double>(Calls - 1);
  }
};

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time spent by the process in user space and in the kernel; the
// split of a stretch of calls between the library's own work and the
// system calls it makes.
struct CpuTimes {
  double User = 0, Kernel = 0;
  static CpuTimes Now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return {sec(u.ru_utime), sec(u.ru_stime)};
  }
  void AddSince(const CpuTimes &then, Sample *s) const {
    s->UserSeconds += User - then.User;
    s->KernelSeconds += Kernel - then.Kernel;
  }
};

// The platform layer's counters over a stretch of calls.
void StartCounts() { pf::ResetCallCounts(); }
void TakeCounts(Sample *s) {
  s->HaveCounts = true;
  s->Syscalls = pf::TotalCalls();
  for (size_t f = 0; f < static_cast<size_t>(pf::Fn::Count); ++f)
    s->ByFn[f] = pf::CallCount(static_cast<pf::Fn>(f));
}

// Runs call(k) for k = 0..count-1, or until the budget is spent (at least
// 10 calls), timing the whole and the first call; notes a cut.
template <class Call>
void RunCalls(Sample *s, uint64_t count, double budget, Call call) {
  const CpuTimes c0 = CpuTimes::Now();
  const auto t0 = Clock::now();
  uint64_t k = 0;
  for (; k < count; ++k) {
    call(k);
    if (k == 0) s->FirstSeconds = Since(t0);
    if (budget > 0 && k >= 9 && (k & 7) == 7 && Since(t0) > budget) {
      ++k;
      break;
    }
  }
  s->Seconds = Since(t0);
  CpuTimes::Now().AddSince(c0, s);
  s->Calls = k;
  if (k < count)
    s->Note = "budget: " + std::to_string(k) + " of " + std::to_string(count) + " calls";
}

// ---------------------------------------------------------------------------
// Merix

const char *kDb = "w.db";
const char *kIdx = "w.idx";

bool Define() {
  if (SETUPDATABASE(kDb, static_cast<int32_t>(kRecBytes), kIdx) != 1) return false;
  for (const Segment &s : kSegments)
    if (CREATEINDEX(kDb, s.Index, s.Entry, s.Type, s.Name, s.Offset, s.Length) != 1) return false;
  return true;
}

// Writes the files that `count` ADDRECORD calls on a new database would
// leave, in one pass: the database file directly, the index file by the
// whole-file index builder.
bool Seed(const std::vector<Rec> &recs, size_t count) {
  merix::FILER f(kDb, static_cast<int32_t>(kRecBytes), kIdx);  // the header as set up
  for (const Segment &s : kSegments)
    f.IndexObject.CreateIndex(s.Index, s.Entry, s.Type, s.Name, s.Offset, s.Length);
  f.Header.SetNumberOfRecs(static_cast<int32_t>(count));
  const size_t slot = kRecBytes + merix::format::kMarkBytes;
  std::vector<uint8_t> db(merix::format::kDBHeaderBytes + count * slot);
  std::memcpy(db.data(), f.Header.Buffer, merix::format::kDBHeaderBytes);
  merix::IndexBuilder b(f.IndexObject.IHeader.Buffer, kRecBytes);
  for (size_t r = 0; r < count; ++r) {
    uint8_t *p = db.data() + merix::format::kDBHeaderBytes + r * slot;
    std::memcpy(p, merix::format::kLiveMark, merix::format::kMarkBytes);
    std::memcpy(p + merix::format::kMarkBytes, recs[r].Bytes.data(), kRecBytes);
    const auto at = static_cast<int32_t>(merix::format::kDBHeaderBytes + r * slot);
    if (b.Add(at, recs[r].Bytes.data()) != merix::Status::Ok) return false;
  }
  pf::Handle h;
  if (pf::CreateExclusive(kDb, &h) != 0) return false;
  bool ok = pf::WriteAt(h, 0, db.data(), db.size()) == 0;
  ok = pf::Close(h) == 0 && ok;
  if (!ok || pf::CreateExclusive(kIdx, &h) != 0) return false;
  ok = b.Write(h) == merix::Status::Ok;
  ok = pf::Close(h) == 0 && ok;
  return ok;
}

// A fresh directory for one run; the process works inside it.
class WorkDir {
 public:
  explicit WorkDir(const std::string &root) {
    std::string tmpl = root + "/wb.XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (mkdtemp(b.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    Path = b.data();
    if (getcwd(Old, sizeof Old) == nullptr || chdir(Path.c_str()) != 0) {
      std::perror("chdir");
      std::exit(2);
    }
  }
  ~WorkDir() {
    merix::internal::ResetRegistry();
    if (chdir(Old) != 0) std::perror("chdir");
    std::string cmd = "rm -rf '" + Path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", Path.c_str());
  }
  std::string Path;

 private:
  char Old[4096] = {};
};

bool SameFile(const char *a, const std::string &b) {
  auto slurp = [](const std::string &p) {
    std::vector<uint8_t> v;
    FILE *f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) return v;
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + got);
    std::fclose(f);
    return v;
  };
  auto x = slurp(a), y = slurp(b);
  return !x.empty() && x == y;
}

// The seeded files against the ones ADDRECORD writes, then the same after
// further ADDRECORDs on the seeded files.
int CheckSeed(const std::string &root) {
  const size_t n = 3000, extra = 500;
  auto recs = MakeRecords(n + extra);
  WorkDir added(root);
  merix::internal::ResetRegistry();
  if (!Define()) return 2;
  for (size_t k = 0; k < n; ++k) ADDRECORD(kDb, recs[k].Bytes.data());
  merix::internal::ResetRegistry();
  {
    WorkDir seeded(root);
    if (!Seed(recs, n)) return 2;
    const bool same =
        SameFile(kDb, added.Path + "/" + kDb) && SameFile(kIdx, added.Path + "/" + kIdx);
    std::printf("seeded files of %zu records %s the inserted ones\n", n,
                same ? "equal" : "DIFFER FROM");
    if (!same) return 1;
    if (!Define()) return 2;
    for (size_t k = n; k < n + extra; ++k) ADDRECORD(kDb, recs[k].Bytes.data());
    merix::internal::ResetRegistry();
    // Bring the inserted files to the same count.
    if (chdir(added.Path.c_str()) != 0 || !Define()) return 2;
    for (size_t k = n; k < n + extra; ++k) ADDRECORD(kDb, recs[k].Bytes.data());
    merix::internal::ResetRegistry();
    const bool after =
        SameFile(kDb, seeded.Path + "/" + kDb) && SameFile(kIdx, seeded.Path + "/" + kIdx);
    if (chdir(seeded.Path.c_str()) != 0) return 2;
    std::printf("after %zu more inserts on each: %s\n", extra, after ? "equal" : "DIFFERENT");
    return after ? 0 : 1;
  }
}

bool NameIs(const uint8_t *image, const std::string &name) {
  return strncasecmp(reinterpret_cast<const char *>(image), name.c_str(), 24) == 0;
}

void RunMerixMixed(const Options &o, const std::vector<Rec> &recs, size_t n,
                   const std::string &label, std::vector<Sample> *out);

void RunMerix(const Options &o, const std::vector<Rec> &recs, size_t n, const std::string &root,
              std::vector<Sample> *out) {
  const std::string label = o.Label.empty() ? BuildLabel() : o.Label;
  auto sample = [&](const char *op) {
    Sample s;
    s.Engine = "merix";
    s.Variant = label;
    s.Op = op;
    s.N = n;
    return s;
  };
  WorkDir dir(root);
  merix::internal::ResetRegistry();
  Image buf{};

  // ---- load
  const size_t tail = std::min(o.LoadSample, n);
  const bool seeded = o.LoadLimit != 0 && n > o.LoadLimit;
  if (seeded && !Seed(recs, n - tail)) {
    std::fprintf(stderr, "seeding %zu records failed\n", n - tail);
    std::exit(2);
  }
  if (!Define()) {
    std::fprintf(stderr, "set-up failed\n");
    std::exit(2);
  }
  {
    // Timed in two stretches: everything before the last `tail` inserts,
    // then those.
    Sample all = sample("ADDRECORD"), last = sample("ADDRECORD_TAIL");
    size_t k = seeded ? n - tail : 0;
    StartCounts();
    CpuTimes c0 = CpuTimes::Now();
    auto t0 = Clock::now();
    for (; k < n - tail; ++k)
      if (ADDRECORD(kDb, recs[k].Bytes.data()) != 1) ++all.Failures;
    all.Seconds = Since(t0);
    CpuTimes::Now().AddSince(c0, &all);
    TakeCounts(&all);
    StartCounts();
    c0 = CpuTimes::Now();
    t0 = Clock::now();
    for (; k < n; ++k)
      if (ADDRECORD(kDb, recs[k].Bytes.data()) != 1) ++last.Failures;
    last.Seconds = Since(t0);
    CpuTimes::Now().AddSince(c0, &last);
    TakeCounts(&last);
    last.Calls = tail;
    last.Note = "last " + std::to_string(tail) + " inserts";
    if (seeded) {
      last.Note += "; the first " + std::to_string(n - tail) + " written by the index builder";
    } else {
      all.Calls = n;
      all.Seconds += last.Seconds;
      all.UserSeconds += last.UserSeconds;
      all.KernelSeconds += last.KernelSeconds;
      all.Syscalls += last.Syscalls;
      for (size_t f = 0; f < static_cast<size_t>(pf::Fn::Count); ++f) all.ByFn[f] += last.ByFn[f];
      all.Failures += last.Failures;
      out->push_back(all);
    }
    out->push_back(last);
  }

  const auto picks = MakePicks(recs, n, o.Calls);

  // ---- find
  if (Wants(o, "find")) {
    Sample s = sample("FINDINDEXENTRY");
    StartCounts();
    RunCalls(&s, picks.size(), o.Budget, [&](uint64_t k) {
      const Rec &r = recs[picks[k].Rec];
      if (FINDINDEXENTRY(kDb, 0, r.Bytes.data(), buf.data()) != 1 || !NameIs(buf.data(), r.Name))
        ++s.Failures;
    });
    TakeCounts(&s);
    out->push_back(s);
  }

  // ---- partial
  if (Wants(o, "partial")) {
    Sample s = sample("FINDINDEXENTRYPARTIAL");
    std::vector<Image> frags(picks.size());
    for (size_t k = 0; k < picks.size(); ++k)
      std::memcpy(frags[k].data(), recs[picks[k].Rec].Name.c_str() + picks[k].FragmentAt, 3);
    StartCounts();
    RunCalls(&s, picks.size(), o.Budget, [&](uint64_t k) {
      if (FINDINDEXENTRYPARTIAL(kDb, 0, frags[k].data(), buf.data()) != 1 ||
          std::strstr(reinterpret_cast<const char *>(buf.data()),
                      reinterpret_cast<const char *>(frags[k].data())) == nullptr)
        ++s.Failures;
    });
    TakeCounts(&s);
    out->push_back(s);
  }

  // ---- walk
  if (Wants(o, "walk")) {
    Sample s = sample("GETNEXTINDEXENTRY");
    StartCounts();
    RunCalls(&s, n + 1, o.Budget, [&](uint64_t k) {
      const int r =
          k == 0 ? GETFIRSTINDEXENTRY(kDb, 1, buf.data()) : GETNEXTINDEXENTRY(kDb, 1, buf.data());
      if (r != 1) ++s.Failures;
    });
    TakeCounts(&s);
    out->push_back(s);
  }

  // ---- scan
  if (Wants(o, "scan")) {
    Sample s = sample("FINDRECORD");
    StartCounts();
    RunCalls(&s, picks.size(), o.Budget, [&](uint64_t k) {
      uint8_t id[4];
      merix::format::PutU32(id, recs[picks[k].Rec].Id);
      if (FINDRECORD(kDb, buf.data(), id, 6, 46) != 1 ||
          merix::format::GetU32(buf.data() + 46) != recs[picks[k].Rec].Id)
        ++s.Failures;
    });
    TakeCounts(&s);
    out->push_back(s);
  }

  if (Wants(o, "mixed")) RunMerixMixed(o, recs, n, label, out);
}

// ---------------------------------------------------------------------------
// The mixed workload

const char *kMixedKinds[] = {"ADDRECORD", "FINDINDEXENTRY", "UPDATERECORD", "GETNEXTINDEXENTRY",
                             "DELETERECORD"};
constexpr int kMixedSteps = 3;

// Per-call times of one mixed run, by kind, and the rounds' total.
struct MixedTimes {
  std::vector<double> ByKind[std::size(kMixedKinds)];
  double Seconds = 0;
  uint64_t Rounds = 0;
  uint64_t Failures = 0;
  int FirstKind = -1;  // the very first call: the first on this file version
  double FirstUs = 0;

  // Times `call` as one call of kind k.
  template <class Call>
  void Time(int k, Call call) {
    const auto t0 = Clock::now();
    const bool ok = call();
    const double us = Since(t0) * 1e6;
    if (FirstKind < 0) {
      FirstKind = k;
      FirstUs = us;
    } else {
      ByKind[k].push_back(us);
    }
    if (!ok) ++Failures;
  }

  void Report(const std::string &engine, const std::string &variant, size_t n,
              std::vector<Sample> *out) const {
    Sample round;
    round.Engine = engine;
    round.Variant = variant;
    round.Op = "MIXED_ROUND";
    round.N = n;
    round.Calls = Rounds;
    // The first call is reported on its own: it reads the whole index file
    // (the lists kept in memory), which every later call then uses.
    round.Seconds = Seconds - FirstUs * 1e-6;
    round.Failures = Failures;
    round.Note = std::to_string(Rounds) + " rounds; first call (" + kMixedKinds[FirstKind] +
                 ", the first on the file version): " + std::to_string(static_cast<long>(FirstUs)) +
                 " us";
    out->push_back(round);
    for (size_t k = 0; k < std::size(kMixedKinds); ++k) {
      if (ByKind[k].empty()) continue;
      Sample s = round;
      s.Op = std::string("MIXED_") + kMixedKinds[k];
      s.Calls = ByKind[k].size();
      s.Seconds = 0;
      for (double us : ByKind[k]) s.Seconds += us * 1e-6;
      s.MedianCallUs = MedianOf(ByKind[k]);
      const auto worst = std::max_element(ByKind[k].begin(), ByKind[k].end());
      s.WorstCallUs = *worst;
      s.Note = "worst: call " + std::to_string(worst - ByKind[k].begin() + 1) + " of its kind";
      s.Failures = 0;
      out->push_back(s);
    }
  }
};

// Rounds on the files of n records the load left; adds take the records
// after the first n.
void RunMerixMixed(const Options &o, const std::vector<Rec> &recs, size_t n,
                   const std::string &label, std::vector<Sample> *out) {
  merix::internal::ResetRegistry();
  if (!Define()) {
    std::fprintf(stderr, "set-up failed\n");
    std::exit(2);
  }
  const auto picks = MakePicks(recs, n, o.Calls);
  MixedTimes t;
  Image buf{}, found{};
  const auto t0 = Clock::now();
  for (uint64_t r = 0; r < o.Calls; ++r) {
    const Rec &add = recs[n + r];
    const Rec &want = recs[picks[r].Rec];
    t.Time(0, [&] { return ADDRECORD(kDb, add.Bytes.data()) == 1; });
    t.Time(1, [&] {
      return FINDINDEXENTRY(kDb, 0, want.Bytes.data(), found.data()) == 1 &&
             NameIs(found.data(), want.Name);
    });
    float salary = 0;
    std::memcpy(&salary, found.data() + 42, 4);
    salary += 1.0f;
    std::memcpy(found.data() + 42, &salary, 4);
    t.Time(2, [&] { return UPDATERECORD(kDb, found.data()) == 1; });
    for (int k = 0; k < kMixedSteps; ++k)
      t.Time(3, [&] { return GETNEXTINDEXENTRY(kDb, 1, buf.data()) == 1; });
    t.Time(4, [&] { return DELETERECORD(kDb) == 1; });
    ++t.Rounds;
    if (o.Budget > 0 && r >= 9 && Since(t0) > o.Budget) break;
  }
  t.Seconds = Since(t0);
  t.Report("merix", label, n, out);
}

// ---------------------------------------------------------------------------
// SQLite

void RunSqlite(const Options &o, const std::vector<Rec> &recs, size_t n, const std::string &root,
               std::vector<Sample> *out) {
  WorkDir dir(root);
  const auto picks = MakePicks(recs, n, o.Calls);
  Image buf{};
  for (const Setting &setting : kSettings) {
    for (bool held : {true, false}) {
      const std::string variant = std::string(setting.Name) + (held ? "-open" : "-openclose");
      const std::string path = dir.Path + "/" + variant + ".sqlite";
      auto sample = [&](const char *op) {
        Sample s;
        s.Engine = "sqlite";
        s.Variant = variant;
        s.Op = op;
        s.N = n;
        return s;
      };
      {
        sqlite3 *db = SqlOpen(path, setting);
        if (sqlite3_exec(db, workload::kSqlSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
          SqlFail(db, "schema");
        SqlClose(db);
      }
      SqlSession ss(path, setting, held);

      // ---- load: one insert per call, each its own transaction. Opened
      // and closed around each insert, only the last `sample` inserts are
      // made (and timed) that way; the rows before them go in as one
      // transaction, which leaves the same rows and indexes.
      const size_t tail = std::min(o.LoadSample, n);
      const size_t sampled = held ? n + 1 : std::min(o.SqliteSample, n);
      {
        Sample all = sample("ADDRECORD"), last = sample("ADDRECORD_TAIL");
        size_t k = 0;
        if (!held) {
          const size_t quick = n - std::min(tail, sampled);
          sqlite3 *db = SqlOpen(path, setting);
          sqlite3_stmt *st = SqlPrepare(db, workload::kSqlInsert);
          sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
          for (; k < quick; ++k) {
            BindRec(st, recs[k]);
            if (sqlite3_step(st) != SQLITE_DONE) SqlFail(db, "insert");
            sqlite3_reset(st);
          }
          if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            SqlFail(db, "commit");
          sqlite3_finalize(st);
          SqlClose(db);
        }
        const size_t from = k;
        auto insert = [&](size_t r) {
          ss.Call(workload::kSqlInsert, [&](sqlite3 *db, sqlite3_stmt *st) {
            BindRec(st, recs[r]);
            if (sqlite3_step(st) != SQLITE_DONE) SqlFail(db, "insert");
          });
        };
        CpuTimes c0 = CpuTimes::Now();
        auto t0 = Clock::now();
        for (; k < n - tail; ++k) insert(k);
        all.Seconds = Since(t0);
        CpuTimes::Now().AddSince(c0, &all);
        c0 = CpuTimes::Now();
        t0 = Clock::now();
        for (; k < n; ++k) insert(k);
        last.Seconds = Since(t0);
        CpuTimes::Now().AddSince(c0, &last);
        last.Calls = n - std::max(from, n - tail);
        last.Note = "last " + std::to_string(last.Calls) + " inserts";
        if (from == 0) {
          all.Calls = n;
          all.Seconds += last.Seconds;
          all.UserSeconds += last.UserSeconds;
          all.KernelSeconds += last.KernelSeconds;
          out->push_back(all);
        } else {
          last.Note += "; the first " + std::to_string(from) + " rows in one transaction";
        }
        out->push_back(last);
      }

      if (Wants(o, "find")) {
        Sample s = sample("FINDINDEXENTRY");
        RunCalls(&s, picks.size(), o.Budget, [&](uint64_t k) {
          const Rec &r = recs[picks[k].Rec];
          ss.Call(kFind, [&](sqlite3 *db, sqlite3_stmt *st) {
            sqlite3_bind_text(st, 1, r.Name.c_str(), static_cast<int>(r.Name.size()),
                              SQLITE_STATIC);
            if (!StepImage(db, st, 0, buf.data()) || !NameIs(buf.data(), r.Name)) ++s.Failures;
          });
        });
        out->push_back(s);
      }

      if (Wants(o, "partial")) {
        Sample s = sample("FINDINDEXENTRYPARTIAL");
        RunCalls(&s, picks.size(), o.Budget, [&](uint64_t k) {
          const std::string frag = recs[picks[k].Rec].Name.substr(picks[k].FragmentAt, 3);
          ss.Call(kPartial, [&](sqlite3 *db, sqlite3_stmt *st) {
            sqlite3_bind_text(st, 1, frag.c_str(), 3, SQLITE_TRANSIENT);
            if (!StepImage(db, st, 0, buf.data()) ||
                std::strstr(reinterpret_cast<const char *>(buf.data()), frag.c_str()) == nullptr)
              ++s.Failures;
          });
        });
        out->push_back(s);
      }

      if (Wants(o, "walk")) {
        Sample s = sample("GETNEXTINDEXENTRY");
        if (held) {
          // One cursor stepped once per call, rewound at the end (the walk
          // wraps round, as the list walk does).
          sqlite3_stmt *st = ss.Kept(kWalkCursor);
          RunCalls(&s, n + 1, o.Budget, [&](uint64_t) {
            if (!StepImage(ss.Db, st, 0, buf.data())) {
              sqlite3_reset(st);
              if (!StepImage(ss.Db, st, 0, buf.data())) ++s.Failures;
            }
          });
          sqlite3_reset(st);
        } else {
          // No cursor outlives a call: each call finds the row after the
          // last one returned. The first `sample` steps of the walk.
          WalkPosition at;
          bool first = true;
          RunCalls(&s, std::min<uint64_t>(n + 1, sampled), o.Budget, [&](uint64_t) {
            auto body = [&](sqlite3 *db, sqlite3_stmt *st) {
              if (!first) at.Bind(st);
              if (!StepImage(db, st, 3, buf.data())) {
                first = true;  // past the end: the next call starts over
                return;
              }
              at.Remember(st);
              first = false;
            };
            ss.Call(first ? kWalkFirst : kWalkNext, body);
          });
          if (s.Note.empty() && s.Calls < n + 1)
            s.Note = "the first " + std::to_string(s.Calls) + " steps of the walk";
        }
        out->push_back(s);
      }

      if (Wants(o, "scan")) {
        Sample s = sample("FINDRECORD");
        RunCalls(&s, picks.size(), o.Budget, [&](uint64_t k) {
          const Rec &r = recs[picks[k].Rec];
          ss.Call(kScan, [&](sqlite3 *db, sqlite3_stmt *st) {
            sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(r.Id));
            if (!StepImage(db, st, 0, buf.data()) || merix::format::GetU32(buf.data() + 46) != r.Id)
              ++s.Failures;
          });
        });
        out->push_back(s);
      }

      if (Wants(o, "mixed")) {
        // The same rounds: the find remembers the row, the update rewrites
        // it in place, the steps go on in (city, name, rowid) order from
        // it, the delete removes the row reached.
        MixedTimes t;
        const auto t0 = Clock::now();
        WalkPosition at;
        auto step = [&](bool fromStart) {
          bool got = false;
          ss.Call(fromStart ? kWalkFirst : kWalkNext, [&](sqlite3 *db, sqlite3_stmt *st) {
            if (!fromStart) at.Bind(st);
            if (!StepImage(db, st, 3, buf.data())) return;
            at.Remember(st);
            got = true;
          });
          return got;
        };
        const uint64_t rounds = held ? o.Calls : std::min<uint64_t>(o.Calls, o.SqliteSample);
        for (uint64_t r = 0; r < rounds; ++r) {
          const Rec &add = recs[n + r];
          const Rec &want = recs[picks[r].Rec];
          t.Time(0, [&] {
            ss.Call(workload::kSqlInsert, [&](sqlite3 *db, sqlite3_stmt *st) {
              BindRec(st, add);
              if (sqlite3_step(st) != SQLITE_DONE) SqlFail(db, "insert");
            });
            return true;
          });
          Rec upd = want;
          t.Time(1, [&] {
            // A row deleted by an earlier round is gone here (the record
            // file keeps it, marked): no row is then no failure.
            bool ok = true;
            ss.Call(kMixedFind, [&](sqlite3 *db, sqlite3_stmt *st) {
              sqlite3_bind_text(st, 1, want.Name.c_str(), static_cast<int>(want.Name.size()),
                                SQLITE_STATIC);
              if (!StepImage(db, st, 3, upd.Bytes.data())) return;
              at.Remember(st);
              ok = NameIs(upd.Bytes.data(), want.Name);
            });
            return ok;
          });
          upd.Salary += 1.0f;
          std::memcpy(upd.Bytes.data() + 42, &upd.Salary, 4);
          t.Time(2, [&] {
            ss.Call(kMixedUpdate, [&](sqlite3 *db, sqlite3_stmt *st) {
              sqlite3_bind_double(st, 1, static_cast<double>(upd.Salary));
              sqlite3_bind_blob(st, 2, upd.Bytes.data(), static_cast<int>(kRecBytes),
                                SQLITE_STATIC);
              sqlite3_bind_int64(st, 3, at.Rowid);
              if (sqlite3_step(st) != SQLITE_DONE) SqlFail(db, "update");
            });
            return true;
          });
          for (int k = 0; k < kMixedSteps; ++k)
            t.Time(3, [&] { return step(false) || step(true); });
          t.Time(4, [&] {
            ss.Call(kMixedDelete, [&](sqlite3 *db, sqlite3_stmt *st) {
              sqlite3_bind_int64(st, 1, at.Rowid);
              if (sqlite3_step(st) != SQLITE_DONE) SqlFail(db, "delete");
            });
            return true;
          });
          ++t.Rounds;
          if (o.Budget > 0 && r >= 9 && Since(t0) > o.Budget) break;
        }
        t.Seconds = Since(t0);
        t.Report("sqlite", variant, n, out);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Repeats, report

// Several runs of the same sample: the median time per call; counts from
// the first run (they do not vary between runs).

struct Aggregate {
  Sample First;
  std::vector<double> Us, UsRest;
  std::vector<double> WorstRatio, Worst;  // the mixed workload's calls, per run
  double Median() const { return MedianOf(Us); }
  double MedianRest() const { return MedianOf(UsRest); }
  double Min() const { return *std::min_element(Us.begin(), Us.end()); }
  double Max() const { return *std::max_element(Us.begin(), Us.end()); }
};

using Key = std::tuple<size_t, std::string, std::string, std::string>;  // n, op, engine, variant

const char *kOpOrder[] = {"ADDRECORD",
                          "ADDRECORD_TAIL",
                          "FINDINDEXENTRY",
                          "FINDINDEXENTRYPARTIAL",
                          "GETNEXTINDEXENTRY",
                          "FINDRECORD",
                          "MIXED_ROUND",
                          "MIXED_ADDRECORD",
                          "MIXED_FINDINDEXENTRY",
                          "MIXED_UPDATERECORD",
                          "MIXED_GETNEXTINDEXENTRY",
                          "MIXED_DELETERECORD"};

std::string JsonString(const std::string &s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + "\"";
}

void PrintTables(const Options &o, const std::map<Key, Aggregate> &agg, const std::string &label) {
  std::vector<std::string> sqlVariants;
  for (const Setting &s : kSettings)
    for (const char *p : {"-open", "-openclose"}) sqlVariants.push_back(std::string(s.Name) + p);
  for (size_t n : o.Sizes) {
    std::printf(
        "\nn = %zu   (merix build: %s; us = microseconds per call, median of %d runs;\n"
        "  user/kernel: CPU microseconds per call, first run; sys: system calls per call;\n"
        "  reads: ReadAt calls per call on either file)\n",
        n, label.c_str(), o.Repeat);
    std::printf("%-22s %10s %7s %7s %8s %8s", "operation", "merix us", "user", "kernel", "sys",
                "reads");
    for (const std::string &v : sqlVariants) std::printf(" %14s", v.c_str());
    std::printf("   SQLite time / merix time\n");
    for (const char *op : kOpOrder) {
      auto me = agg.find(Key{n, op, "merix", label});
      bool any = me != agg.end();
      for (const std::string &v : sqlVariants) any = any || agg.count(Key{n, op, "sqlite", v}) != 0;
      if (!any) continue;
      std::printf("%-22s", op);
      double mine = 0;
      if (me != agg.end()) {
        const Sample &s = me->second.First;
        mine = me->second.Median();
        const double calls = static_cast<double>(s.Calls);
        std::printf(" %10.2f %7.1f %7.1f %8.1f %8.1f", mine, s.UserSeconds * 1e6 / calls,
                    s.KernelSeconds * 1e6 / calls, static_cast<double>(s.Syscalls) / calls,
                    static_cast<double>(s.ByFn[static_cast<size_t>(pf::Fn::Read)]) / calls);
      } else {
        std::printf(" %10s %7s %7s %8s %8s", "-", "-", "-", "-", "-");
      }
      std::string ratios;
      for (const std::string &v : sqlVariants) {
        auto it = agg.find(Key{n, op, "sqlite", v});
        if (it == agg.end()) {
          std::printf(" %14s", "-");
          ratios += "      -";
          continue;
        }
        const double us = it->second.Median();
        std::printf(" %14.2f", us);
        char r[32];
        if (mine > 0)
          std::snprintf(r, sizeof r, " %6.2f", us / mine);
        else
          std::snprintf(r, sizeof r, "      -");
        ratios += r;
      }
      std::printf("  %s\n", ratios.c_str());
    }
    // The mixed workload's calls one by one: each kind's worst call after
    // the first call of the run, against the median call of that run. The
    // median over the runs of that ratio, and the largest; a stall of the
    // machine shows in one run, a rebuild in every run at the same call.
    for (const auto &[k, a] : agg) {
      const Sample &s = a.First;
      if (std::get<0>(k) != n || a.WorstRatio.empty()) continue;
      std::printf(
          "  calls: %s %s %s: median %.2f us; worst / median %.1f (median of runs), %.1f "
          "(largest); first run: worst %.0f us at %s\n",
          std::get<2>(k).c_str(), std::get<3>(k).c_str(), std::get<1>(k).c_str(), s.MedianCallUs,
          MedianOf(a.WorstRatio), *std::max_element(a.WorstRatio.begin(), a.WorstRatio.end()),
          s.WorstCallUs, s.Note.substr(s.Note.find("call")).c_str());
    }
    // Limits, and first calls that cost much more than the rest (what they
    // build in memory is used by the later calls).
    for (const auto &[k, a] : agg) {
      const Sample &s = a.First;
      if (std::get<0>(k) != n || s.FirstSeconds < 0 || s.Calls < 2) continue;
      const double first = s.FirstSeconds * 1e6, rest = a.MedianRest();
      if (first > 100 && first > 20 * rest)
        std::printf("  first call: %s %s %s: %.0f us, then %.2f us per call\n",
                    std::get<2>(k).c_str(), std::get<3>(k).c_str(), std::get<1>(k).c_str(), first,
                    rest);
    }
    for (const auto &[k, a] : agg)
      if (std::get<0>(k) == n && a.First.WorstCallUs < 0 &&
          (a.First.Note.find(';') != std::string::npos || a.First.Note.rfind("last ", 0) != 0 ||
           a.First.Failures != 0) &&
          (!a.First.Note.empty() || a.First.Failures != 0))
        std::printf("  note: %s %s %s: %s%s\n", std::get<2>(k).c_str(), std::get<3>(k).c_str(),
                    std::get<1>(k).c_str(), a.First.Note.c_str(),
                    a.First.Failures != 0
                        ? (" FAILED CALLS: " + std::to_string(a.First.Failures)).c_str()
                        : "");
  }
}

bool WriteJson(const Options &o, const std::map<Key, Aggregate> &agg, const std::string &label) {
  FILE *f = std::fopen(o.Json.c_str(), "w");
  if (f == nullptr) {
    std::perror(o.Json.c_str());
    return false;
  }
  char when[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  std::fprintf(f, "{\n  \"config\": %s,\n  \"when\": \"%s\",\n  \"sqlite_version\": \"%s\",\n",
               JsonString(label).c_str(), when, sqlite3_libversion());
  std::fprintf(f,
               "  \"repeat\": %d,\n  \"calls\": %zu,\n  \"budget_s\": %g,\n  \"load_limit\": %zu,\n"
               "  \"load_sample\": %zu,\n  \"results\": [",
               o.Repeat, o.Calls, o.Budget, o.LoadLimit, o.LoadSample);
  bool firstRow = true;
  for (const auto &[k, a] : agg) {
    const Sample &s = a.First;
    std::fprintf(f,
                 "%s\n    {\"n\": %zu, \"op\": \"%s\", \"engine\": \"%s\", \"variant\": %s, "
                 "\"calls\": %" PRIu64
                 ", \"us_per_call\": %.4f, \"us_min\": %.4f, \"us_max\": %.4f, "
                 "\"runs\": %zu, \"failures\": %" PRIu64,
                 firstRow ? "" : ",", s.N, s.Op.c_str(), s.Engine.c_str(),
                 JsonString(s.Variant).c_str(), s.Calls, a.Median(), a.Min(), a.Max(), a.Us.size(),
                 s.Failures);
    if (s.Calls > 0)
      std::fprintf(f, ", \"user_us_per_call\": %.3f, \"kernel_us_per_call\": %.3f",
                   s.UserSeconds * 1e6 / static_cast<double>(s.Calls),
                   s.KernelSeconds * 1e6 / static_cast<double>(s.Calls));
    if (s.FirstSeconds >= 0)
      std::fprintf(f, ", \"us_first_call\": %.4f, \"us_after_first\": %.4f", s.FirstSeconds * 1e6,
                   a.MedianRest());
    if (s.HaveCounts && s.Calls > 0) {
      const double calls = static_cast<double>(s.Calls);
      std::fprintf(f, ", \"syscalls_per_call\": %.3f, \"reads_per_call\": %.3f, \"by_function\": {",
                   static_cast<double>(s.Syscalls) / calls,
                   static_cast<double>(s.ByFn[static_cast<size_t>(pf::Fn::Read)]) / calls);
      bool firstFn = true;
      for (size_t fn = 0; fn < static_cast<size_t>(pf::Fn::Count); ++fn) {
        if (s.ByFn[fn] == 0) continue;
        std::fprintf(f, "%s\"%s\": %.3f", firstFn ? "" : ", ", pf::FnName(static_cast<pf::Fn>(fn)),
                     static_cast<double>(s.ByFn[fn]) / calls);
        firstFn = false;
      }
      std::fprintf(f, "}");
    }
    if (!s.Note.empty()) std::fprintf(f, ", \"note\": %s", JsonString(s.Note).c_str());
    std::fprintf(f, "}");
    firstRow = false;
  }
  std::fprintf(f, "\n  ]\n}\n");
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;
  std::string root = o.Dir;
  if (root.empty()) {
    const char *t = std::getenv("TMPDIR");
    root = t != nullptr && *t != '\0' ? t : "/tmp";
  }
  if (o.CheckSeed) return CheckSeed(root);
  const std::string label = o.Label.empty() ? BuildLabel() : o.Label;

  const size_t largest = *std::max_element(o.Sizes.begin(), o.Sizes.end());
  // Beyond the largest size: the records the mixed workload adds.
  const auto recs = MakeRecords(std::max<size_t>(largest, 1000) + o.Calls);
  if (o.Warmup) {
    // One small load, not measured, so the first size does not pay for the
    // process's and the file system's first use.
    Options w = o;
    w.Ops = {"load"};
    w.SqliteSample = 100;
    w.LoadSample = 100;
    std::vector<Sample> ignored;
    if (o.Merix) RunMerix(w, recs, 1000, root, &ignored);
    if (o.Sqlite) RunSqlite(w, recs, 1000, root, &ignored);
  }
  std::map<Key, Aggregate> agg;
  for (size_t n : o.Sizes) {
    for (int r = 0; r < o.Repeat; ++r) {
      std::vector<Sample> got;
      if (o.Merix) {
        std::fprintf(stderr, "merix %s n=%zu run %d...\n", label.c_str(), n, r + 1);
        RunMerix(o, recs, n, root, &got);
      }
      if (o.Sqlite) {
        std::fprintf(stderr, "sqlite n=%zu run %d...\n", n, r + 1);
        RunSqlite(o, recs, n, root, &got);
      }
      for (const Sample &s : got) {
        Aggregate &a = agg[Key{s.N, s.Op, s.Engine, s.Variant}];
        if (a.Us.empty()) a.First = s;
        a.Us.push_back(s.UsPerCall());
        a.UsRest.push_back(s.UsAfterFirst());
        if (s.WorstCallUs >= 0 && s.MedianCallUs > 0) {
          a.Worst.push_back(s.WorstCallUs);
          a.WorstRatio.push_back(s.WorstCallUs / s.MedianCallUs);
        }
      }
    }
  }
  PrintTables(o, agg, label);
  if (!o.Json.empty() && !WriteJson(o, agg, label)) return 1;
  return 0;
}
