// Workload W where applications run: the files held open between
// OPENDATABASE and CLOSEDATABASE, one pair shared by several processes, and
// the first call of a fresh process; against SQLite (synchronous=OFF,
// journal_mode=MEMORY) and `cat` in the same run.
//
// Per size n (default 100,000), the pair is loaded with one ADDRECORD per
// record on a held connection and the SQLite table (the five fields and the
// image, five indexes) in one transaction. Then, each repetition:
//
//   phases    every phase runs on a fresh copy of the files, for each
//             engine held (the files held open; SQLite's connection and
//             statements kept) and not held (SQLite opens, prepares,
//             finalises and closes around each call), one untimed first
//             call then K timed calls (--held-calls 2000, --open-calls 300):
//               insert  ADDRECORD of a new record;
//               find    FINDINDEXENTRY on index 0 with the name of a random
//                       record (SQLite: WHERE name = ? on its index);
//               step    GETNEXTINDEXENTRY on index 1 (SQLite held: one step
//                       of an open cursor ordered by city, name, rowid; not
//                       held: a seek past the last row returned);
//               update  UPDATERECORD of the salary of a record found first,
//                       untimed (SQLite: UPDATE ... WHERE rowid = ?);
//               delete  DELETERECORD of a record found first, untimed;
//               mixed   a round of one insert, one find, one update of the
//                       record found, three steps, one delete;
//   first     a fresh process (this program again) makes one
//             FINDINDEXENTRY and times it; against `cat` of both files, the
//             page cache warm for both;
//   alone     one process, after its untimed first calls, makes
//             --alone-turns turns of one ADDRECORD + GETNEXTINDEXENTRY,
//             passing a token to itself through a pipe;
//   two       two processes pass the token to each other, --turns turns
//             each, on the same files, after their untimed first calls
//             (without --turns: as many as fill about --turn-seconds,
//             default 5, after a trial of 2 turns each, from 10 to 2,000);
//   (--phases picks some of the phases, --no-phases or --no-processes
//   leaves a group out.)
//   eight     --procs processes started together, --pairs turns each (no
//             token), wall time until the last is done (each then waits to
//             close its files and end until all are done).
//
// Every process of the last three holds the files open. Figures are the
// median over the repetitions, and the ratio's range over them (both
// engines of a ratio from the same repetition). Nothing here fails on a
// clock. Pin the run to one core (taskset -c): the processes it starts
// share that core.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "merix.h"
#include "platform/platform.h"
#include "registry.h"
#include "workload_sql.h"
#include "workload_w.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
namespace pf = merix::platform;
using Clock = std::chrono::steady_clock;
using namespace workload;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

[[noreturn]] void Die(const std::string &what) {
  std::fprintf(stderr, "held_bench: %s\n", what.c_str());
  std::exit(2);
}

const char *kDb = "w.db";
const char *kIdx = "w.idx";
const char *kSql = "w.sqlite";
const Setting &kMemory = kSettings[0];  // synchronous=OFF, journal_mode=MEMORY

bool Define() {
  if (SETUPDATABASE(kDb, static_cast<int32_t>(kRecBytes), kIdx) != 1) return false;
  for (const Segment &s : kSegments)
    if (CREATEINDEX(kDb, s.Index, s.Entry, s.Type, s.Name, s.Offset, s.Length) != 1) return false;
  return true;
}

bool NameIs(const uint8_t *image, const std::string &name) {
  return strncasecmp(reinterpret_cast<const char *>(image), name.c_str(), 24) == 0;
}

void SetSalary(uint8_t *image, float delta) {
  float salary = 0;
  std::memcpy(&salary, image + 42, 4);
  salary += delta;
  std::memcpy(image + 42, &salary, 4);
}

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::vector<size_t> Sizes{100000};
  int Repeat = 3;
  size_t HeldCalls = 2000, OpenCalls = 300;
  size_t AloneTurns = 200, Turns = 0, Procs = 8, Pairs = 10;
  double TurnSeconds = 5;
  bool Phases = true, Processes = true;
  bool PhaseOn[6] = {true, true, true, true, true, true};  // insert .. mixed
  std::string Dir;
  size_t CopyBlock = 0;  // 0: the system's own copy
};

void Usage() {
  std::fprintf(
      stderr,
      "usage: held_bench [--sizes 100000[,1000000]] [--repeat R]\n"
      "         [--held-calls K] [--open-calls K] [--alone-turns T] [--turns T]\n"
      "         [--turn-seconds S] [--procs P] [--pairs T]\n"
      "         [--phases insert,find,step,update,delete,mixed] [--no-phases | --no-processes] "
      "[--dir DIR]\n"
      "         [--copy-block BYTES (0: the system's copy)]\n");
}

bool ParseOptions(int argc, char **argv, Options *o) {
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    const char *v = k + 1 < argc ? argv[k + 1] : nullptr;
    auto count = [&](size_t *out) {
      if (v == nullptr) return false;
      *out = std::strtoull(v, nullptr, 10);
      ++k;
      return *out > 0;
    };
    bool ok = true;
    size_t r = 0;
    if (a == "--sizes" && v != nullptr) {
      o->Sizes.clear();
      for (const char *p = v; *p != '\0';) {
        char *end = nullptr;
        o->Sizes.push_back(std::strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') return false;
      }
      ++k;
    } else if (a == "--repeat") {
      ok = count(&r);
      o->Repeat = static_cast<int>(r);
    } else if (a == "--held-calls") {
      ok = count(&o->HeldCalls);
    } else if (a == "--open-calls") {
      ok = count(&o->OpenCalls);
    } else if (a == "--alone-turns") {
      ok = count(&o->AloneTurns);
    } else if (a == "--turns") {
      ok = count(&o->Turns);
    } else if (a == "--turn-seconds" && v != nullptr) {
      o->TurnSeconds = std::atof(v);
      ++k;
    } else if (a == "--procs") {
      ok = count(&o->Procs);
    } else if (a == "--pairs") {
      ok = count(&o->Pairs);
    } else if (a == "--phases" && v != nullptr) {
      const std::string list = std::string(",") + v + ",";
      const char *names[] = {"insert", "find", "step", "update", "delete", "mixed"};
      for (size_t p = 0; p < 6; ++p)
        o->PhaseOn[p] = list.find(std::string(",") + names[p] + ",") != std::string::npos;
      ++k;
    } else if (a == "--no-phases") {
      o->Phases = false;
    } else if (a == "--no-processes") {
      o->Processes = false;
    } else if (a == "--copy-block" && v != nullptr) {
      o->CopyBlock = std::strtoull(v, nullptr, 10);
      ++k;
    } else if (a == "--dir" && v != nullptr) {
      o->Dir = v;
      ++k;
    } else {
      ok = false;
    }
    if (!ok) {
      Usage();
      return false;
    }
  }
  for (size_t n : o->Sizes)
    if (n < 1000) {
      std::fprintf(stderr, "sizes must be at least 1000\n");
      return false;
    }
  return true;
}

// The most turns each of the two processes makes.
size_t MaxTurns(const Options &o) { return o.Turns != 0 ? o.Turns : 2000; }

// The records every process draws: the first n are loaded, those after
// them are the ones the calls add.
size_t Extra(const Options &o) {
  return std::max(o.HeldCalls, o.OpenCalls) + 1 + o.AloneTurns + 2 * MaxTurns(o) +
         o.Procs * o.Pairs + o.Procs + 16;
}

// K + 1 distinct random records of the first n, the same for every engine.
std::vector<size_t> MakePicks(size_t n, size_t count) {
  std::mt19937_64 g(7);
  std::unordered_set<size_t> seen;
  std::vector<size_t> out;
  while (out.size() < count) {
    const size_t r = g() % n;
    if (seen.insert(r).second) out.push_back(r);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Files

// base/ keeps the loaded pair and table; work/ gets a fresh copy of them
// for every measurement. The process works inside work/.
struct Dirs {
  fs::path Root, Base, Work;
  fs::path Old;
  size_t CopyBlock = 0;
};

// By default the system's copy (copy_file_range), as `cp` makes it. Linux
// then keeps the copy's pages in folios of up to 2 MB, as it does for a
// file read in with large reads, and walks all of a folio's block buffers
// on every write into it. --copy-block B writes the copy in pieces of B
// bytes instead: in pieces of 4 KB the page cache holds it in single pages,
// as after the load (1,370-byte appends, SQLite's 4 KB pages). Both
// engines' figures move with it (see docs/PERFORMANCE.md).
void CopyFile(const fs::path &from, const fs::path &to, size_t block) {
  if (block == 0) {
    std::error_code ec;
    if (!fs::copy_file(from, to, ec)) Die("copy " + from.string() + ": " + ec.message());
    return;
  }
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) Die("copy " + from.string() + ": " + std::strerror(errno));
  std::vector<char> buf(block);
  for (;;) {
    const ssize_t got = read(in, buf.data(), buf.size());
    if (got < 0) Die("copy " + from.string() + ": " + std::strerror(errno));
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t w = write(out, buf.data() + done, static_cast<size_t>(got - done));
      if (w <= 0) Die("copy " + to.string() + ": " + std::strerror(errno));
      done += w;
    }
  }
  close(in);
  if (close(out) != 0) Die("copy " + to.string() + ": " + std::strerror(errno));
}

void CopyFresh(const Dirs &d) {
  merix::internal::ResetRegistry();
  for (const char *f : {kDb, kIdx, kSql}) {
    std::error_code ec;
    fs::remove(d.Work / f, ec);
    CopyFile(d.Base / f, d.Work / f, d.CopyBlock);
  }
}

// Runs `cat` of both files of the pair into /dev/null: the wall time.
double CatBoth(const Dirs &d) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const std::string db = (d.Work / kDb).string(), idx = (d.Work / kIdx).string();
  char *argv[] = {const_cast<char *>("cat"), const_cast<char *>(db.c_str()),
                  const_cast<char *>(idx.c_str()), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ) != 0) Die("spawn cat");
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = Since(t0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("cat failed");
  return s;
}

// ---------------------------------------------------------------------------
// One phase: an untimed first call, then K calls timed one by one (the
// untimed part of a call, a find before an update, outside the clock).

struct PhaseResult {
  double Us = 0;       // per timed call
  double FirstUs = 0;  // the untimed first call
  double Syscalls = -1;
  uint64_t Failures = 0;
};

// The calls of the platform layer less its copies into and out of a
// mapping, which pass its seams too but are no system calls.
uint64_t SystemCalls() {
  return pf::TotalCalls() - pf::CallCount(pf::Fn::MappedWrite) - pf::CallCount(pf::Fn::MappedRead);
}

// `call(k, timed)` makes call k; it starts the clock itself through `timed`
// around the part that counts. Calls 1..K are timed.
class Timer {
 public:
  template <class F>
  void Time(F f) {
    const uint64_t c0 = SystemCalls();
    const auto t0 = Clock::now();
    f();
    Seconds += Since(t0);
    Syscalls += SystemCalls() - c0;
  }
  double Seconds = 0;
  uint64_t Syscalls = 0;
};

template <class Call>
PhaseResult RunPhase(size_t k, bool counts, Call call) {
  PhaseResult r;
  Timer first;
  if (!call(0, first)) ++r.Failures;
  r.FirstUs = first.Seconds * 1e6;
  Timer t;
  for (size_t c = 1; c <= k; ++c)
    if (!call(c, t)) ++r.Failures;
  r.Us = t.Seconds * 1e6 / static_cast<double>(k);
  if (counts) r.Syscalls = static_cast<double>(t.Syscalls) / static_cast<double>(k);
  return r;
}

const char *kPhases[] = {"insert", "find", "step", "update", "delete", "mixed"};
constexpr size_t kPhaseCount = std::size(kPhases);

PhaseResult MerixPhase(const Dirs &d, const std::vector<Rec> &recs, size_t n, size_t phase,
                       bool held, size_t k) {
  CopyFresh(d);
  if (!Define()) Die("set-up failed");
  if (held && OPENDATABASE(kDb) != 1) Die("OPENDATABASE failed");
  const auto picks = MakePicks(n, k + 1);
  Image buf{}, found{};
  auto find = [&](size_t c) {
    const Rec &want = recs[picks[c]];
    return FINDINDEXENTRY(kDb, 0, want.Bytes.data(), found.data()) == 1 &&
           NameIs(found.data(), want.Name);
  };
  PhaseResult r;
  switch (phase) {
    case 0:
      r = RunPhase(k, true, [&](size_t c, Timer &t) {
        int got = 0;
        t.Time([&] { got = ADDRECORD(kDb, recs[n + c].Bytes.data()); });
        return got == 1;
      });
      break;
    case 1:
      r = RunPhase(k, true, [&](size_t c, Timer &t) {
        bool got = false;
        t.Time([&] { got = find(c); });
        return got;
      });
      break;
    case 2:
      r = RunPhase(k, true, [&](size_t c, Timer &t) {
        int got = 0;
        t.Time([&] {
          got = c == 0 ? GETFIRSTINDEXENTRY(kDb, 1, buf.data())
                       : GETNEXTINDEXENTRY(kDb, 1, buf.data());
        });
        return got == 1;
      });
      break;
    case 3:
      r = RunPhase(k, true, [&](size_t c, Timer &t) {
        if (!find(c)) return false;
        SetSalary(found.data(), 1.0f);
        int got = 0;
        t.Time([&] { got = UPDATERECORD(kDb, found.data()); });
        return got == 1;
      });
      break;
    case 4:
      r = RunPhase(k, true, [&](size_t c, Timer &t) {
        if (!find(c)) return false;
        int got = 0;
        t.Time([&] { got = DELETERECORD(kDb); });
        return got == 1;
      });
      break;
    default:
      r = RunPhase(k, true, [&](size_t c, Timer &t) {
        bool ok = true;
        t.Time([&] {
          ok = ADDRECORD(kDb, recs[n + c].Bytes.data()) == 1 && ok;
          ok = find(c) && ok;
          SetSalary(found.data(), 1.0f);
          ok = UPDATERECORD(kDb, found.data()) == 1 && ok;
          for (int s = 0; s < 3; ++s) ok = GETNEXTINDEXENTRY(kDb, 1, buf.data()) == 1 && ok;
          ok = DELETERECORD(kDb) == 1 && ok;
        });
        return ok;
      });
  }
  if (held && CLOSEDATABASE(kDb) != 1) Die("CLOSEDATABASE failed");
  return r;
}

PhaseResult SqlitePhase(const Dirs &d, const std::vector<Rec> &recs, size_t n, size_t phase,
                        bool held, size_t k) {
  CopyFresh(d);
  const auto picks = MakePicks(n, k + 1);
  SqlSession ss((d.Work / kSql).string(), kMemory, held);
  Image buf{}, found{};
  WalkPosition at;
  bool walkStarted = false;
  auto insert = [&](const Rec &r) {
    ss.Call(kSqlInsert, [&](sqlite3 *db, sqlite3_stmt *st) {
      BindRec(st, r);
      if (sqlite3_step(st) != SQLITE_DONE) SqlFail(db, "insert");
    });
  };
  auto find = [&](size_t c) {
    const Rec &want = recs[picks[c]];
    bool ok = false;
    ss.Call(kMixedFind, [&](sqlite3 *db, sqlite3_stmt *st) {
      sqlite3_bind_text(st, 1, want.Name.c_str(), static_cast<int>(want.Name.size()),
                        SQLITE_STATIC);
      if (!StepImage(db, st, 3, found.data())) return;
      at.Remember(st);
      ok = NameIs(found.data(), want.Name);
    });
    return ok;
  };
  // A step from the last row returned, as no cursor outlives a call.
  auto seekNext = [&] {
    bool got = false;
    ss.Call(walkStarted ? kWalkNext : kWalkFirst, [&](sqlite3 *db, sqlite3_stmt *st) {
      if (walkStarted) at.Bind(st);
      if (!StepImage(db, st, 3, buf.data())) return;
      at.Remember(st);
      got = true;
    });
    walkStarted = got;
    return got;
  };
  auto update = [&] {
    SetSalary(found.data(), 1.0f);
    float salary = 0;
    std::memcpy(&salary, found.data() + 42, 4);
    ss.Call(kMixedUpdate, [&](sqlite3 *db, sqlite3_stmt *st) {
      sqlite3_bind_double(st, 1, static_cast<double>(salary));
      sqlite3_bind_blob(st, 2, found.data(), static_cast<int>(kRecBytes), SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, at.Rowid);
      if (sqlite3_step(st) != SQLITE_DONE) SqlFail(db, "update");
    });
  };
  auto erase = [&] {
    ss.Call(kMixedDelete, [&](sqlite3 *db, sqlite3_stmt *st) {
      sqlite3_bind_int64(st, 1, at.Rowid);
      if (sqlite3_step(st) != SQLITE_DONE) SqlFail(db, "delete");
    });
  };
  switch (phase) {
    case 0:
      return RunPhase(k, false, [&](size_t c, Timer &t) {
        t.Time([&] { insert(recs[n + c]); });
        return true;
      });
    case 1:
      return RunPhase(k, false, [&](size_t c, Timer &t) {
        bool got = false;
        t.Time([&] { got = find(c); });
        return got;
      });
    case 2:
      if (held) {
        sqlite3_stmt *st = ss.Kept(kWalkCursor);
        return RunPhase(k, false, [&](size_t, Timer &t) {
          bool got = false;
          t.Time([&] { got = StepImage(ss.Db, st, 0, buf.data()); });
          return got;
        });
      }
      return RunPhase(k, false, [&](size_t, Timer &t) {
        bool got = false;
        t.Time([&] { got = seekNext(); });
        return got;
      });
    case 3:
      return RunPhase(k, false, [&](size_t c, Timer &t) {
        if (!find(c)) return false;
        t.Time(update);
        return true;
      });
    case 4:
      return RunPhase(k, false, [&](size_t c, Timer &t) {
        if (!find(c)) return false;
        t.Time(erase);
        return true;
      });
    default:
      // The steps go on from the row found, in (city, name, rowid) order;
      // the delete removes the row reached.
      return RunPhase(k, false, [&](size_t c, Timer &t) {
        bool ok = true;
        t.Time([&] {
          insert(recs[n + c]);
          // A row deleted by an earlier round is gone (the record file
          // keeps it, marked): no row is then no failure.
          walkStarted = find(c);
          update();
          for (int s = 0; s < 3; ++s) ok = (seekNext() || seekNext()) && ok;
          erase();
        });
        return ok;
      });
  }
}

// ---------------------------------------------------------------------------
// Processes: this program again, as a child (--child ...).

// The child's side. Modes:
//   first DIR N PICK OUTFD
//     times one FINDINDEXENTRY on index 0 with record PICK's name, writes
//     the microseconds to OUTFD;
//   turns DIR N ADDFROM TURNS READYFD INFD OUTFD LASTFD EACH
//     holds the files open, makes its untimed first calls (an ADDRECORD
//     and a GETNEXTINDEXENTRY), writes a byte to READYFD, then TURNS turns
//     of one ADDRECORD + GETNEXTINDEXENTRY: with EACH 1 each turn waits for
//     a byte on INFD and passes one to OUTFD (the last turn to LASTFD);
//     with EACH 0 it waits once on INFD, writes one byte to LASTFD when
//     done, and waits for a byte on OUTFD before it closes the files and
//     ends.
bool ReadByte(int fd) {
  char c;
  for (;;) {
    const ssize_t got = read(fd, &c, 1);
    if (got == 1) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

bool WriteByte(int fd) {
  const char c = 't';
  for (;;) {
    const ssize_t put = write(fd, &c, 1);
    if (put == 1) return true;
    if (put < 0 && errno == EINTR) continue;
    return false;
  }
}

int Child(int argc, char **argv) {
  if (argc < 5 || chdir(argv[3]) != 0) return 3;
  const std::string mode = argv[2];
  const size_t n = std::strtoull(argv[4], nullptr, 10);
  if (!Define()) return 3;
  if (mode == "first" && argc == 7) {
    const size_t pick = std::strtoull(argv[5], nullptr, 10);
    const int out = std::atoi(argv[6]);
    const auto recs = MakeRecords(pick + 1);
    Image found{};
    const auto t0 = Clock::now();
    const int got = FINDINDEXENTRY(kDb, 0, recs[pick].Bytes.data(), found.data());
    const double us = Since(t0) * 1e6;
    const bool ok = got == 1 && NameIs(found.data(), recs[pick].Name);
    const std::string line = std::to_string(ok ? us : -1.0) + "\n";
    return write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ok ? 0 : 1;
  }
  if (mode == "turns" && argc == 12) {
    const size_t from = std::strtoull(argv[5], nullptr, 10);
    const size_t turns = std::strtoull(argv[6], nullptr, 10);
    const int ready = std::atoi(argv[7]), in = std::atoi(argv[8]), out = std::atoi(argv[9]),
              last = std::atoi(argv[10]);
    const bool each = std::atoi(argv[11]) != 0;
    const auto recs = MakeRecords(from + turns + 1);
    (void)n;
    Image buf{};
    bool ok = OPENDATABASE(kDb) == 1;
    ok = ADDRECORD(kDb, recs[from].Bytes.data()) == 1 && ok;
    ok = GETNEXTINDEXENTRY(kDb, 1, buf.data()) == 1 && ok;
    if (!WriteByte(ready)) return 4;
    if (!each && !ReadByte(in)) return 4;
    for (size_t t = 1; t <= turns; ++t) {
      if (each && !ReadByte(in)) return 4;
      ok = ADDRECORD(kDb, recs[from + t].Bytes.data()) == 1 && ok;
      ok = GETNEXTINDEXENTRY(kDb, 1, buf.data()) == 1 && ok;
      if (each && !WriteByte(t == turns ? last : out)) return 4;
    }
    if (!each && !WriteByte(last)) return 4;
    // Released together, the processes also close and end outside the
    // measurement: their ends are not pairs of calls.
    if (!each && !ReadByte(out)) return 4;
    ok = CLOSEDATABASE(kDb) == 1 && ok;
    return ok ? 0 : 1;
  }
  return 3;
}

struct Pipe {
  int R = -1, W = -1;
  Pipe() {
    int fd[2];
    if (pipe(fd) != 0) Die("pipe");
    R = fd[0];
    W = fd[1];
  }
  ~Pipe() {
    close(R);
    close(W);
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
};

pid_t Spawn(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
    Die("spawn");
  return pid;
}

// The child processes of one measurement; a child that ended is reaped
// once and must have ended well.
struct Kids {
  std::vector<pid_t> Pids;
  std::vector<bool> Ended;
  void Add(pid_t p) {
    Pids.push_back(p);
    Ended.push_back(false);
  }
  // Reaps those that ended (all of them, waiting, with `wait`).
  void Check(bool wait) {
    for (size_t k = 0; k < Pids.size(); ++k) {
      if (Ended[k]) continue;
      int status = 0;
      const pid_t r = waitpid(Pids[k], &status, wait ? 0 : WNOHANG);
      if (r == 0) continue;
      Ended[k] = true;
      if (r != Pids[k] || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Die("a child process failed (status " + std::to_string(status) + ")");
    }
  }
};

// Reads `count` bytes from fd; dies when a child fails meanwhile.
void Await(int fd, size_t count, Kids &kids) {
  while (count > 0) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, 1000);
    if (r > 0) {
      if (!ReadByte(fd)) Die("pipe closed");
      --count;
      continue;
    }
    kids.Check(false);
    if (std::find(kids.Ended.begin(), kids.Ended.end(), false) == kids.Ended.end())
      Die("every child process ended before the bytes awaited came");
  }
}

// The first FINDINDEXENTRY of a fresh process, in microseconds.
double FirstCall(const Dirs &d, size_t n, size_t pick) {
  Pipe out;
  Kids kids;
  kids.Add(Spawn({"held_bench", "--child", "first", d.Work.string(), std::to_string(n),
                  std::to_string(pick), std::to_string(out.W)}));
  kids.Check(true);
  char line[64] = {};
  const ssize_t got = read(out.R, line, sizeof line - 1);
  const double us = got > 0 ? std::atof(line) : -1;
  if (us < 0) Die("the first call failed");
  return us;
}

std::vector<std::string> TurnArgs(const Dirs &d, size_t n, size_t from, size_t turns, int ready,
                                  int in, int out, int last, bool each) {
  return {"held_bench",
          "--child",
          "turns",
          d.Work.string(),
          std::to_string(n),
          std::to_string(from),
          std::to_string(turns),
          std::to_string(ready),
          std::to_string(in),
          std::to_string(out),
          std::to_string(last),
          each ? "1" : "0"};
}

// Seconds per turn of `procs` processes passing one token round (procs 1:
// to itself).
double TokenRing(const Dirs &d, size_t n, size_t from, size_t procs, size_t turns) {
  Pipe ready, done;
  std::vector<Pipe> ring(procs);
  Kids kids;
  for (size_t p = 0; p < procs; ++p) {
    const int in = ring[p].R, out = ring[(p + 1) % procs].W;
    const int last = p + 1 == procs ? done.W : out;
    kids.Add(Spawn(TurnArgs(d, n, from + p * (turns + 1), turns, ready.W, in, out, last, true)));
  }
  Await(ready.R, procs, kids);
  const auto t0 = Clock::now();
  if (!WriteByte(ring[0].W)) Die("pipe");
  Await(done.R, 1, kids);
  const double s = Since(t0);
  kids.Check(true);
  return s / static_cast<double>(procs * turns);
}

// Wall seconds of `procs` processes released together, `pairs` turns each.
double AllAtOnce(const Dirs &d, size_t n, size_t from, size_t procs, size_t pairs) {
  Pipe ready, go, done, release;
  Kids kids;
  for (size_t p = 0; p < procs; ++p)
    kids.Add(Spawn(
        TurnArgs(d, n, from + p * (pairs + 1), pairs, ready.W, go.R, release.R, done.W, false)));
  Await(ready.R, procs, kids);
  const std::string bytes(procs, 'g');
  const auto t0 = Clock::now();
  if (write(go.W, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) Die("pipe");
  Await(done.R, procs, kids);
  const double s = Since(t0);
  if (write(release.W, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    Die("pipe");
  kids.Check(true);
  return s;
}

// ---------------------------------------------------------------------------
// One size

struct Runs {
  std::vector<double> Ours, Ref;  // per repetition
  std::vector<double> OursSys;
  uint64_t Failures = 0;
};

void Load(const Dirs &d, const std::vector<Rec> &recs, size_t n) {
  merix::internal::ResetRegistry();
  if (chdir(d.Base.c_str()) != 0) Die("chdir");
  if (!Define() || OPENDATABASE(kDb) != 1) Die("set-up failed");
  auto t0 = Clock::now();
  for (size_t k = 0; k < n; ++k)
    if (ADDRECORD(kDb, recs[k].Bytes.data()) != 1) Die("load: ADDRECORD failed");
  if (CLOSEDATABASE(kDb) != 1) Die("CLOSEDATABASE failed");
  const double ours = Since(t0);
  merix::internal::ResetRegistry();

  t0 = Clock::now();
  sqlite3 *db = SqlOpen((d.Base / kSql).string(), kMemory);
  if (sqlite3_exec(db, kSqlSchema, nullptr, nullptr, nullptr) != SQLITE_OK) SqlFail(db, "schema");
  sqlite3_stmt *st = SqlPrepare(db, kSqlInsert);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (size_t k = 0; k < n; ++k) {
    BindRec(st, recs[k]);
    if (sqlite3_step(st) != SQLITE_DONE) SqlFail(db, "insert");
    sqlite3_reset(st);
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) SqlFail(db, "commit");
  sqlite3_finalize(st);
  SqlClose(db);
  const double sql = Since(t0);
  std::printf(
      "n = %zu: loaded in %.1f s (%.1f us per held ADDRECORD); SQLite in one transaction %.1f s; "
      "files %.1f MB + %.1f MB, SQLite %.1f MB\n",
      n, ours, ours * 1e6 / static_cast<double>(n), sql,
      static_cast<double>(fs::file_size(d.Base / kDb)) / 1e6,
      static_cast<double>(fs::file_size(d.Base / kIdx)) / 1e6,
      static_cast<double>(fs::file_size(d.Base / kSql)) / 1e6);
  std::fflush(stdout);
  if (chdir(d.Work.c_str()) != 0) Die("chdir");
}

std::string Range(const std::vector<double> &ours, const std::vector<double> &ref,
                  bool refOverOurs) {
  std::vector<double> r;
  for (size_t k = 0; k < ours.size() && k < ref.size(); ++k)
    r.push_back(refOverOurs ? ref[k] / ours[k] : ours[k] / ref[k]);
  if (r.empty()) return "-";
  char b[64];
  const double lo = *std::min_element(r.begin(), r.end()),
               hi = *std::max_element(r.begin(), r.end());
  const double m = refOverOurs ? MedianOf(ref) / MedianOf(ours) : MedianOf(ours) / MedianOf(ref);
  // Enough digits to tell a small ratio from zero.
  const char *f = m < 0.01 ? "%.5f (%.5f-%.5f)" : m < 100 ? "%.2f (%.2f-%.2f)" : "%.0f (%.0f-%.0f)";
  std::snprintf(b, sizeof b, f, m, lo, hi);
  return b;
}

std::string Us(double us) {
  char b[32];
  if (us >= 1e6)
    std::snprintf(b, sizeof b, "%.2f s", us / 1e6);
  else if (us >= 1e4)
    std::snprintf(b, sizeof b, "%.1f ms", us / 1e3);
  else
    std::snprintf(b, sizeof b, "%.1f us", us);
  return b;
}

void RunSize(const Options &o, const Dirs &d, const std::vector<Rec> &recs, size_t n) {
  Load(d, recs, n);
  // [phase][held]: ours and SQLite per repetition.
  Runs phases[kPhaseCount][2];
  std::vector<double> first, cat, alone, two, eight;
  const size_t from = n + std::max(o.HeldCalls, o.OpenCalls) + 1;
  size_t turns = o.Turns;  // 0: chosen by a trial
  for (int rep = 0; rep < o.Repeat; ++rep) {
    if (o.Phases)
      for (size_t p = 0; p < kPhaseCount; ++p)
        for (int held = 1; held >= 0; --held) {
          if (!o.PhaseOn[p]) continue;
          const size_t k = held ? o.HeldCalls : o.OpenCalls;
          std::fprintf(stderr, "n=%zu run %d: %s %s\n", n, rep + 1, kPhases[p],
                       held ? "held" : "not held");
          const PhaseResult m = MerixPhase(d, recs, n, p, held, k);
          const PhaseResult s = SqlitePhase(d, recs, n, p, held, k);
          Runs &r = phases[p][held];
          r.Ours.push_back(m.Us);
          r.OursSys.push_back(m.Syscalls);
          r.Ref.push_back(s.Us);
          r.Failures += m.Failures + s.Failures;
          if (m.Failures + s.Failures != 0)
            std::fprintf(stderr, "  failed calls: ours %llu, SQLite %llu\n",
                         static_cast<unsigned long long>(m.Failures),
                         static_cast<unsigned long long>(s.Failures));
        }
    if (o.Processes) {
      std::fprintf(stderr, "n=%zu run %d: first call, processes\n", n, rep + 1);
      CopyFresh(d);
      CatBoth(d);  // the page cache warm for both
      cat.push_back(CatBoth(d) * 1e6);
      first.push_back(FirstCall(d, n, MakePicks(n, 1)[0]));
      CopyFresh(d);
      alone.push_back(TokenRing(d, n, from, 1, o.AloneTurns) * 1e6);
      if (turns == 0) {
        // A trial sets the number of turns that fills the time asked for.
        CopyFresh(d);
        const double trial = TokenRing(d, n, from, 2, 2);
        turns =
            std::clamp<size_t>(static_cast<size_t>(o.TurnSeconds / (2 * trial)), 10, MaxTurns(o));
      }
      CopyFresh(d);
      two.push_back(TokenRing(d, n, from, 2, turns) * 1e6);
      CopyFresh(d);
      const double wall = AllAtOnce(d, n, from, o.Procs, o.Pairs);
      eight.push_back(static_cast<double>(o.Procs * o.Pairs) / wall);
    }
  }

  std::printf(
      "\nn = %zu: microseconds per call, median of %d runs (ours with system calls per call)\n", n,
      o.Repeat);
  std::printf("%-8s %12s %8s %12s %12s %8s %12s\n", "phase", "held ours", "sys", "SQLite held",
              "not held", "sys", "SQLite not");
  for (size_t p = 0; p < kPhaseCount; ++p) {
    const Runs &h = phases[p][1], &u = phases[p][0];
    if (h.Ours.empty()) continue;
    std::printf("%-8s %12.2f %8.1f %12.2f %12.2f %8.1f %12.2f%s\n", kPhases[p], MedianOf(h.Ours),
                MedianOf(h.OursSys), MedianOf(h.Ref), MedianOf(u.Ours), MedianOf(u.OursSys),
                MedianOf(u.Ref),
                h.Failures + u.Failures != 0
                    ? ("   FAILED CALLS: " + std::to_string(h.Failures + u.Failures)).c_str()
                    : "");
  }

  std::printf(
      "\n| figure, workload W at %zu | reference | ours | ratio (range of %d runs) | target |\n", n,
      o.Repeat);
  std::printf("|---|---|---|---|---|\n");
  const char *heldTargets[] = {"≥ 1.2", "≥ 1.5", "≥ 0.8", "≥ 0.5", "≥ 1.2", "≥ 0.8"};
  const size_t heldOrder[] = {2, 1, 0, 3, 4, 5};
  if (o.Phases) {
    for (size_t p : heldOrder) {
      const Runs &h = phases[p][1];
      if (h.Ours.empty()) continue;
      std::printf("| held %s, SQLite held ÷ ours | %s | %s | %s | %s |\n",
                  p == 5 ? "mixed round" : kPhases[p], Us(MedianOf(h.Ref)).c_str(),
                  Us(MedianOf(h.Ours)).c_str(), Range(h.Ours, h.Ref, true).c_str(), heldTargets[p]);
    }
    for (size_t p : {size_t{1}, size_t{2}}) {
      const Runs &h = phases[p][1], &u = phases[p][0];
      if (h.Ours.empty()) continue;
      std::printf("| ours held ÷ not held, %s | %s (not held) | %s | %s | ≤ 0.6 |\n", kPhases[p],
                  Us(MedianOf(u.Ours)).c_str(), Us(MedianOf(h.Ours)).c_str(),
                  Range(h.Ours, u.Ours, false).c_str());
    }
    const Runs &u = phases[0][0];
    if (!u.Ours.empty())
      std::printf("| not held, SQLite open+insert+close ÷ ADDRECORD | %s | %s | %s | ≥ 3 |\n",
                  Us(MedianOf(u.Ref)).c_str(), Us(MedianOf(u.Ours)).c_str(),
                  Range(u.Ours, u.Ref, true).c_str());
  }
  if (o.Processes) {
    std::printf("| first call of a fresh process ÷ `cat` of both files | %s | %s | %s | ≤ 3 |\n",
                Us(MedianOf(cat)).c_str(), Us(MedianOf(first)).c_str(),
                Range(first, cat, false).c_str());
    std::printf(
        "| two processes taking turns ÷ one alone, per turn (%zu turns each; alone %zu) | %s | %s "
        "| %s | ≤ 3 |\n",
        turns, o.AloneTurns, Us(MedianOf(alone)).c_str(), Us(MedianOf(two)).c_str(),
        Range(two, alone, false).c_str());
    std::vector<double> aloneRate;
    for (double us : alone) aloneRate.push_back(1e6 / us);
    char ours[64], ref[64];
    std::snprintf(ours, sizeof ours, "%.1f pairs/s", MedianOf(eight));
    std::snprintf(ref, sizeof ref, "%.0f pairs/s (alone)", MedianOf(aloneRate));
    std::printf(
        "| %zu processes at once, %zu pairs each: pairs of calls per second in all ÷ one "
        "alone | %s | %s | %s | ≥ 0.5 |\n",
        o.Procs, o.Pairs, ref, ours, Range(eight, aloneRate, false).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) return Child(argc, argv);
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;
  std::string root = o.Dir;
  if (root.empty()) {
    const char *t = std::getenv("TMPDIR");
    root = t != nullptr && *t != '\0' ? t : "/tmp";
  }
  std::string tmpl = root + "/hb.XXXXXX";
  std::vector<char> b(tmpl.begin(), tmpl.end());
  b.push_back('\0');
  if (mkdtemp(b.data()) == nullptr) Die("mkdtemp in " + root);
  Dirs d;
  d.Root = b.data();
  d.Base = d.Root / "base";
  d.Work = d.Root / "work";
  d.Old = fs::current_path();
  d.CopyBlock = o.CopyBlock;
  fs::create_directories(d.Base);
  fs::create_directories(d.Work);

  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
  std::printf(
      "held_bench: SQLite %s (synchronous=OFF, journal_mode=MEMORY); %d core(s) allowed%s; "
      "%d runs; K = %zu held, %zu not held; fresh copies written in %s\n",
      sqlite3_libversion(), cores, cores == 1 ? "" : " (pin with taskset -c for the figures)",
      o.Repeat, o.HeldCalls, o.OpenCalls,
      o.CopyBlock == 0 ? "the system's copy"
                       : (std::to_string(o.CopyBlock) + "-byte pieces").c_str());
  const size_t largest = *std::max_element(o.Sizes.begin(), o.Sizes.end());
  const auto recs = MakeRecords(largest + Extra(o));
  for (size_t n : o.Sizes) {
    RunSize(o, d, recs, n);
    merix::internal::ResetRegistry();
    std::error_code ec;
    for (const fs::path &p : {d.Base, d.Work})
      for (const char *f : {kDb, kIdx, kSql}) fs::remove(p / f, ec);
  }
  merix::internal::ResetRegistry();
  if (chdir(d.Old.c_str()) != 0) Die("chdir");
  std::error_code ec;
  fs::remove_all(d.Root, ec);
  return 0;
}
