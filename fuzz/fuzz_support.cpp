/*
 * Turns a byte string into a sequence of library calls and runs it twice from the same starting
 * files, once with the in-memory lists on and once with them off. RunDifferential clears the
 * directory, calls the setup and hands the bytes to RunScript, which has Run::Step decode and make
 * one call at a time. Call results, hashes of the read buffer and a final hash of the files go
 * into a Trace, and two unequal traces abort the process. File names are relative, so EnterWorkDir
 * must come first; the working directory, the registry, the list switch and KeptThePair are
 * process-wide state. The Script methods at the end write the byte form that Step reads, so the
 * two must change together.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "list_cache.h"
#include "merix.h"
#include "registry.h"
#ifdef MERIX_HAVE_VERIFIER
#include "verifier.h"
#endif

namespace merix::fuzz {
namespace {

// ---- files ---------------------------------------------------------------------

std::string WorkDir;
bool KeptThePair = true;

// The entries of `dir` but "sub" (none when it cannot be read).
std::vector<std::string> NamesIn(const std::string &dir) {
  // Names are gathered before the caller acts on them, so RemoveFilesIn does not delete entries
  // while the directory is still being read. Skipping "sub" keeps that directory in place from one
  // input to the next.
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && n != "sub") names.push_back(n);
  }
  closedir(d);
  return names;
}

void RemoveFilesIn(const std::string &dir) {
  for (const std::string &n : NamesIn(dir)) unlink((dir + "/" + n).c_str());
}

// Takes the running hash and returns the new one, so calls can be chained over several buffers.
// With n of 0 the hash comes back unchanged.
uint64_t Fnv(uint64_t h, const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  for (size_t k = 0; k < n; ++k) h = (h ^ b[k]) * 0x100000001b3ULL;
  return h;
}

void HashDir(const std::string &dir, uint64_t *h) {
  std::vector<std::string> names = NamesIn(dir);
  // readdir promises no order, so without the sort two equal directories could hash differently.
  // Each name is hashed with its terminating zero, which separates it from the file bytes that
  // follow.
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    *h = Fnv(*h, n.data(), n.size() + 1);
    const std::vector<uint8_t> b = ReadFile(dir + "/" + n);
    *h = Fnv(*h, b.data(), b.size());
  }
}

// ---- argument tables ---------------------------------------------------------------

const std::string kLong79 = "l" + std::string(75, 'x') + ".db";
// 1 + 76 + 3 = 80 characters, one more than kLong79. The tables below keep c_str() pointers into
// these strings, so the strings must be defined above them and never be modified.
const std::string kLong80 = "l" + std::string(76, 'x') + ".db";

// Database names: d.db is the file the harnesses write; the others are
// other names of it, other files, and names out of range.
const char *const kDbNames[] = {
    "d.db", "e.db", "./d.db", "sub/../d.db", "d.ix", "D.DB", "sub/f.db", "", kLong79.c_str(),
    kLong80.c_str(),
};
constexpr size_t kDbNameCount = sizeof kDbNames / sizeof kDbNames[0];

const char *const kIndexNames[] = {
    "d.ix", "e.ix", nullptr, "./d.ix", "d.db", "sub/../d.ix", "e.db", "./e.db", kLong79.c_str(),
    kLong80.c_str(),
};
constexpr size_t kIndexNameCount = sizeof kIndexNames / sizeof kIndexNames[0];

// The two names are 41 and 42 characters long, a neighbouring pair of lengths for CREATEINDEX. As
// with the file names, kSegmentNames holds pointers into them.
const std::string kName41(41, 'n');
const std::string kName42(42, 'n');
const char *const kSegmentNames[] = {"k", "name", "", kName41.c_str(), kName42.c_str(), nullptr};
constexpr size_t kSegmentNameCount = sizeof kSegmentNames / sizeof kSegmentNames[0];

// Record sizes; 0 picks the size d.db's header holds.
// MERIX_FUZZ_PLAIN_NAMES=1 leaves out every second name of a file (aliases,
// a database file named as an index file): runs that look for other faults
// than one file reached under two names.
bool PlainNames() {
  // The environment is read once per process, so both passes of a differential run choose from the
  // same tables.
  static const bool plain = [] {
    const char *v = getenv("MERIX_FUZZ_PLAIN_NAMES");
    return v != nullptr && v[0] == '1';
  }();
  return plain;
}
const char *const kPlainDbNames[] = {"d.db", "e.db", "sub/f.db", "", kLong79.c_str(),
                                     kLong80.c_str()};
const char *const kPlainIndexNames[] = {"d.ix", "e.ix", nullptr, "sub/f.ix", kLong80.c_str()};

// The remainder makes any byte a valid choice, but its meaning depends on the table: 5 gives
// "D.DB" here and the 80-character name with plain names. Adding or reordering entries changes
// what kept inputs do.
const char *DbName(uint8_t b) {
  if (PlainNames()) return kPlainDbNames[b % (sizeof kPlainDbNames / sizeof kPlainDbNames[0])];
  return kDbNames[b % kDbNameCount];
}
const char *IndexName(uint8_t b) {
  if (PlainNames())
    return kPlainIndexNames[b % (sizeof kPlainIndexNames / sizeof kPlainIndexNames[0])];
  return kIndexNames[b % kIndexNameCount];
}

// The first entry is a marker that Step replaces with HeaderRecordSize(); the last entry, selector
// 15, is the one that really passes 0.
const int32_t kSizes[] = {0, 16, 8, 32, 1, 2, 4, 20, 64, 255, 300, 1000, 65534, -1, 65535, 0};
constexpr size_t kSizeCount = sizeof kSizes / sizeof kSizes[0];

const int32_t kExtremes[] = {0,  1,     -1,      2,       65534,   65535, 299,
                             300, 1790, INT_MIN, INT_MAX, INT_MIN + 1, INT_MAX - 1};
constexpr size_t kExtremeCount = sizeof kExtremes / sizeof kExtremes[0];

// Reads bytes 88 to 91 of d.db as a little-endian number, put together unsigned so that a high top
// byte is not shifted into a sign bit. A file under 92 bytes, or a value outside 1 to 65534, gives
// 16.
int32_t HeaderRecordSize() {
  const std::vector<uint8_t> b = ReadFile("d.db");
  if (b.size() < 92) return 16;
  const uint32_t u = static_cast<uint32_t>(b[88]) | (static_cast<uint32_t>(b[89]) << 8) |
                     (static_cast<uint32_t>(b[90]) << 16) | (static_cast<uint32_t>(b[91]) << 24);
  const auto v = static_cast<int32_t>(u);
  return v >= 1 && v <= 65534 ? v : 16;
}

// A number argument: small values mostly, extremes in the wild.
int32_t Number(Input &in, bool wild) {
  const uint8_t b = in.U8();
  if (!wild || b < 0xC0) return b;
  // Bytes 0xC0 to 0xEF choose from the table: 0xC0 is 192, 192 % 13 is 10, which gives INT_MAX.
  // From 0xF0 up, the number is taken from the next four bytes of input.
  if (b < 0xF0) return kExtremes[b % kExtremeCount];
  return static_cast<int32_t>(in.U32());
}

int IndexNumber(uint8_t b, bool wild) {
  // Selectors 0 to 4 give the same index in both modes. From 5 on they part: 5 is -1 in the wild
  // and 5 otherwise.
  static const int kWild[] = {0, 1, 2, 3, 4, -1, -2, 5, 6, INT_MIN, INT_MAX};
  return wild ? kWild[b % 11] : b % 6;
}

// ---- the interpreter --------------------------------------------------------------

constexpr size_t kImageBytes = 65534;  // the largest record image

// Indexed by the Op value, so the order must follow the enum; a missing name would leave a null
// pointer for the trace to print.
const char *const kOpNames[kStepCount] = {
    "SETUPDATABASE", "OPENDATABASE", "CLOSEDATABASE", "ADDRECORD", "GETNEXTRECORD",
    "GETPREVIOUSRECORD", "GETFIRSTRECORD", "GETLASTRECORD", "GETCURRENTRECORD", "PURGEDATABASES",
    "DELETERECORD", "UPDATERECORD", "GETCURRENTRECORDNUMBER", "RECORDDELETED", "FINDRECORD",
    "CREATEINDEX", "SETINDEX", "GETFIRSTINDEXENTRY", "GETNEXTINDEXENTRY", "GETPREVIOUSINDEXENTRY",
    "GETCURRENTINDEX", "FINDINDEXENTRY", "FINDINDEXENTRYPARTIAL", "WEP", "(another program writes)",
};

// Whether a name may reach d.db or d.ix: every name that is not plainly
// another file.
bool Touches(const char *name) {
  static const char *const kOthers[] = {"e.db", "e.ix", "sub/f.db", "sub/f.ix", "D.DB"};
  for (const char *o : kOthers)
    if (std::strcmp(name, o) == 0) return false;
  // Names not listed above count as reaching the pair, including aliases such as "./d.db" and the
  // empty name, so a doubtful case switches the clean-pair check off.
  return name[0] != 'l';  // the long names
}

// The state of one script in one pass. In is the record image that add and update steps build up
// piece by piece, and Read receives what the library returns. Both start zeroed and persist
// between steps, so later calls can search for earlier data.
struct Run {
  const ScriptOptions &Opt;
  Trace *Out;
  // Names whose SETUPDATABASE returned 1. A name set up twice is listed twice and is then picked
  // more often.
  std::vector<std::string> Registered;
  // Opens still to be closed, counted by the spelling used: "d.db" and "./d.db" have separate
  // counts.
  std::map<std::string, int> Depth;
  std::vector<uint8_t> In = std::vector<uint8_t>(kImageBytes, 0);
  std::vector<uint8_t> Read = std::vector<uint8_t>(kImageBytes, 0);

  const char *Name(uint8_t b) {
    const char *n = PickName(b);
    Arg("name", n);
    return n;
  }
  const char *PickName(uint8_t b) {
    // Once a name is registered, half of the byte values pick a registered one in the wild (below
    // 0x80) and seven eighths otherwise (below 0xE0), so that most calls get past the name lookup.
    // 0xFF lies above both limits, which keeps the null name reachable.
    const uint8_t cut = Opt.Wild ? 0x80 : 0xE0;
    if (!Registered.empty() && b < cut) return Registered[b % Registered.size()].c_str();
    if (Opt.Wild && b == 0xFF) return nullptr;
    return DbName(b);
  }
  // MERIX_FUZZ_TRACE=1 prints every call and its result: how a kept input
  // is read.
  static bool Tracing() {
    static const bool on = getenv("MERIX_FUZZ_TRACE") != nullptr;
    return on;
  }
  void Note(uint64_t v) {
    // The value is stored before the tracing test, so printing never alters what the two passes
    // compare.
    Out->push_back(v);
    if (!Tracing()) return;
    if (v >= 0x1000 && v < 0x1000 + kStepCount)
      fprintf(stderr, "\n  %s", kOpNames[v - 0x1000]);
    else
      fprintf(stderr, " -> %llx", static_cast<unsigned long long>(v));
  }
  void Arg(const char *what, const char *s) {
    if (Tracing()) fprintf(stderr, " %s=%s%s%s", what, s ? "\"" : "", s ? s : "null", s ? "\"" : "");
  }
  void Arg(const char *what, long v) {
    if (Tracing()) fprintf(stderr, " %s=%ld", what, v);
  }
  // Records the result and a hash of the first 512 bytes of Read, whatever the result was. A
  // failed call that touches the buffer in one pass only therefore shows up too; differences
  // beyond byte 512 do not.
  void NoteRead(int r) {
    Note(static_cast<uint64_t>(r));
    Note(Fnv(0xcbf29ce484222325ULL, Read.data(), 512));
  }

  void Step(Input &in) {
    const auto op = static_cast<Op>(in.U8() % kStepCount);
    // The step's marker goes in before its arguments are decoded, so even a step that makes no
    // call leaves an entry and the trace shows where it stood.
    Note(0x1000 + op);
    switch (op) {
      case kSetup: {
        const char *name = DbName(in.U8());
        const uint8_t s = in.U8();
        int32_t size = kSizes[s % kSizeCount];
        if (s % kSizeCount == 0) size = HeaderRecordSize();
        // This overrides the table choice: in the wild 0xF0 to 0xFF take any 32-bit size from the
        // next four bytes, even 0xF0, whose remainder is 0.
        if (Opt.Wild && s >= 0xF0) size = static_cast<int32_t>(in.U32());
        const char *iname = IndexName(in.U8());
        Arg("name", name), Arg("size", size), Arg("index", iname);
        const int r = SETUPDATABASE(name, size, iname);
        if (r == 1) {
          Registered.emplace_back(name);
          // Only the exact spellings "d.db" with "d.ix" count as the pair used as set up. "d.db"
          // with a null index, or "e.db" with "d.ix", clears the flag, while "e.db" with "e.ix"
          // leaves it alone.
          const bool thePair = std::strcmp(name, "d.db") == 0 && iname != nullptr &&
                               std::strcmp(iname, "d.ix") == 0;
          if (!thePair && (Touches(name) || (iname != nullptr && Touches(iname))))
            KeptThePair = false;
        }
        Note(static_cast<uint64_t>(r));
        break;
      }
      case kOpen: {
        const char *name = Name(in.U8());
        const uint8_t how = in.U8();
        const int r = OPENDATABASE(name);
        // A caller may count a failed open as one to close, or not.
        if (name != nullptr && (r == 1 || (how & 1) != 0)) ++Depth[name];
        Note(static_cast<uint64_t>(r));
        break;
      }
      case kClose: {
        const char *name = Name(in.U8());
        // With KeepBracket a close that has no counted open is skipped. Without it each close goes
        // through and the count is not lowered, so RunScript still closes once for every counted
        // open.
        if (name != nullptr && Opt.KeepBracket) {
          auto it = Depth.find(name);
          if (it == Depth.end() || it->second == 0) break;
          --it->second;
        }
        Note(static_cast<uint64_t>(CLOSEDATABASE(name)));
        break;
      }
      case kAdd:
      case kUpdate: {
        const char *name = Name(in.U8());
        const size_t at = in.U8();
        const size_t len = in.U8() % 64;
        const std::vector<uint8_t> b = in.Bytes(len);
        if (Tracing()) Arg("at", static_cast<long>(at)), Arg("bytes", std::string(b.begin(), b.end()).c_str());
        // at is at most 255 and len at most 63, so the copy ends by byte 318, well inside the
        // 65534-byte image. Bytes outside the range keep what earlier steps put there.
        std::copy(b.begin(), b.end(), In.begin() + static_cast<ptrdiff_t>(at));
        Note(static_cast<uint64_t>(op == kAdd ? ADDRECORD(name, In.data())
                                              : UPDATERECORD(name, In.data())));
        break;
      }
      case kNext: NoteRead(GETNEXTRECORD(Name(in.U8()), Read.data())); break;
      case kPrev: NoteRead(GETPREVIOUSRECORD(Name(in.U8()), Read.data())); break;
      case kFirst: NoteRead(GETFIRSTRECORD(Name(in.U8()), Read.data())); break;
      case kLast: NoteRead(GETLASTRECORD(Name(in.U8()), Read.data())); break;
      case kCurrent: NoteRead(GETCURRENTRECORD(Name(in.U8()), Read.data())); break;
      case kPurge: Note(static_cast<uint64_t>(PURGEDATABASES())); break;
      case kDelete: Note(static_cast<uint64_t>(DELETERECORD(Name(in.U8())))); break;
      case kCurNumber:
        // Going through 32 bits first records a negative result as eight hex digits instead of
        // sign-extending it to sixteen.
        Note(static_cast<uint64_t>(static_cast<uint32_t>(GETCURRENTRECORDNUMBER(Name(in.U8())))));
        break;
      case kDeleted: Note(static_cast<uint64_t>(RECORDDELETED(Name(in.U8())))); break;
      case kFind: {
        const char *name = Name(in.U8());
        // Gives -1 to 11, so that a value below zero is tried as well; CREATEINDEX below shifts
        // its numbers the same way.
        const int type = static_cast<int>(in.U8() % 13) - 1;
        const int32_t offset = Number(in, Opt.Wild);
        const uint8_t src = in.U8();
        // The value searched for: the image last read (a likely match), or
        // the image being built. Copied, since the result lands in Read.
        const std::vector<uint8_t> value = (src & 1) ? Read : In;
        NoteRead(FINDRECORD(name, Read.data(), value.data(), type, offset));
        break;
      }
      case kCreateIndex: {
        const char *name = Name(in.U8());
        const int inum = static_cast<int>(in.U8() % 7) - 1;
        const int entry = static_cast<int>(in.U8() % 7) - 1;
        const int type = static_cast<int>(in.U8() % 13) - 1;
        const char *ename = kSegmentNames[in.U8() % kSegmentNameCount];
        const int32_t offset = Number(in, Opt.Wild);
        const int32_t length = Number(in, Opt.Wild);
        const int r = CREATEINDEX(name, inum, entry, type, ename, offset, length);
        // New definitions over a file whose nodes were keyed by the old
        // ones: the verifier rightly reports keys that no longer match.
        if (r == 1) KeptThePair = false;
        Note(static_cast<uint64_t>(r));
        break;
      }
      case kSetIndex: {
        const char *name = Name(in.U8());
        // Passes true whatever the options say, so negative and extreme index numbers reach
        // SETINDEX even in bracketed scripts.
        Note(static_cast<uint64_t>(SETINDEX(name, IndexNumber(in.U8(), true))));
        break;
      }
      case kFirstIx:
      case kNextIx:
      case kPrevIx: {
        const char *name = Name(in.U8());
        const int index = IndexNumber(in.U8(), Opt.Wild);
        Arg("index", index);
        int r = 0;
        if (op == kFirstIx) r = GETFIRSTINDEXENTRY(name, index, Read.data());
        if (op == kNextIx) r = GETNEXTINDEXENTRY(name, index, Read.data());
        if (op == kPrevIx) r = GETPREVIOUSINDEXENTRY(name, index, Read.data());
        NoteRead(r);
        break;
      }
      case kCurIndex:
        Note(static_cast<uint64_t>(static_cast<uint32_t>(GETCURRENTINDEX(Name(in.U8())))));
        break;
      case kFindIx:
      case kFindIxPartial: {
        const char *name = Name(in.U8());
        const int index = IndexNumber(in.U8(), Opt.Wild);
        const uint8_t src = in.U8();
        // The key from the image last read or the one being built; the
        // result into a buffer of its own or over the key image itself.
        std::vector<uint8_t> data = (src & 1) ? Read : In;
        void *rdata = (src & 2) ? static_cast<void *>(data.data()) : Read.data();
        const int r = op == kFindIx ? FINDINDEXENTRY(name, index, data.data(), rdata)
                                    : FINDINDEXENTRYPARTIAL(name, index, data.data(), rdata);
        // When the result was written over the key image, it is copied to Read so that NoteRead
        // hashes it and later steps can search for it. With src 3 the key comes from Read and the
        // result replaces it there.
        if (src & 2) std::copy(data.begin(), data.end(), Read.begin());
        NoteRead(r);
        break;
      }
      case kWep: Note(static_cast<uint64_t>(WEP(static_cast<int>(in.U8())))); break;
      case kOtherWriter: {
        KeptThePair = false;
        const long at = in.U16();
        const size_t len = in.U8() % 32;
        const std::vector<uint8_t> b = in.Bytes(len);
        Arg("at", at), Arg("bytes", static_cast<long>(b.size()));
        // "r+b" does not create the file, so a missing d.db ends the step with just its marker in
        // the trace. An empty byte run sets the file length to at, which may cut or extend it;
        // otherwise the bytes are written at that offset.
        FILE *f = fopen("d.db", "r+b");
        if (f == nullptr) break;
        if (b.empty()) {
          Note(static_cast<uint64_t>(ftruncate(fileno(f), at) == 0));
        } else if (fseek(f, at, SEEK_SET) == 0) {
          Note(fwrite(b.data(), 1, b.size(), f));
        }
        // fwrite is buffered, and closing here pushes the bytes out before the next library call
        // reads the file.
        fclose(f);
        break;
      }
      // Not reachable, since op is a remainder of kStepCount; it completes the switch over the
      // enum.
      case kStepCount: break;
    }
  }
};

}  // namespace

// Every harness calls this for each input; only the first call does the work.
void EnterWorkDir() {
  if (!WorkDir.empty()) return;
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
  if (base == nullptr) base = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp";
  std::string tmpl = std::string(base) + "/merix-fuzz-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real path when chdir uses it.
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) {
    perror("merix fuzz: working directory");
    abort();
  }
  mkdir("sub", 0777);
  WorkDir = tmpl;
  // The directory goes when the process ends normally.
  atexit([] {
    // rmdir needs empty directories, so files go first and "sub" before its parent. abort() does
    // not run exit handlers, so after a reported failure the directory and its files remain.
    RemoveFilesIn(WorkDir + "/sub");
    RemoveFilesIn(WorkDir);
    rmdir((WorkDir + "/sub").c_str());
    rmdir(WorkDir.c_str());
  });
}

// Deletes by relative path, so EnterWorkDir must have succeeded before; otherwise it would empty
// whatever directory the process was started in.
void ClearWorkDir() {
  RemoveFilesIn(".");
  RemoveFilesIn("sub");
}

void WriteFile(const std::string &name, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(name.c_str(), "wb");
  // A failed open is ignored. An empty vector still creates an empty file, which is a different
  // case from no file.
  if (f == nullptr) return;
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// A missing, unreadable or empty file gives an empty vector; callers cannot tell these apart.
std::vector<uint8_t> ReadFile(const std::string &name) {
  std::vector<uint8_t> b;
  FILE *f = fopen(name.c_str(), "rb");
  if (f == nullptr) return b;
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
  fclose(f);
  return b;
}

// ctx must point to a PairFiles. Files it does not have are not removed here, so the directory has
// to be cleared first.
void WritePair(const void *ctx) {
  const auto *p = static_cast<const PairFiles *>(ctx);
  if (p->HaveDb) WriteFile("d.db", p->Db);
  if (p->HaveIx) WriteFile("d.ix", p->Ix);
}

std::vector<uint8_t> Image(size_t bytes, const std::string &text, uint16_t n) {
  std::vector<uint8_t> b(bytes, 0);
  // Copies at most 11 characters, so byte 11 stays zero and ends the text. The number follows at
  // bytes 12 and 13, low byte first: 300 is stored as 0x2C, 0x01.
  for (size_t k = 0; k < text.size() && k + 1 < 12 && k < bytes; ++k)
    b[k] = static_cast<uint8_t>(text[k]);
  if (bytes >= 14) b[12] = static_cast<uint8_t>(n), b[13] = static_cast<uint8_t>(n >> 8);
  return b;
}

void DefineAll(const char *db) {
  // The offsets follow the layout made by Image: text from 0, number at 12. Index 1 has two
  // segments, the first 4 text bytes and then the number. The last definition covers bytes 12 to
  // 15, so it needs records of 16 bytes or more.
  CREATEINDEX(db, 0, 0, 3, "name", 0, 11);
  CREATEINDEX(db, 1, 0, 3, "name", 0, 4);
  CREATEINDEX(db, 1, 1, 1, "n", 12, 2);
  CREATEINDEX(db, 2, 0, 1, "n", 12, 2);
  CREATEINDEX(db, 3, 0, 2, "c", 1, 1);
  CREATEINDEX(db, 4, 0, 7, "w", 12, 4);
}

uint64_t HashWorkDir() {
  uint64_t h = 0xcbf29ce484222325ULL;
  HashDir(".", &h);
  HashDir("sub", &h);
  return h;
}

void RunScript(Input &in, const ScriptOptions &opt, Trace *trace) {
  // Reset before and after the script, so that neither pass starts with registrations from the
  // other or from an earlier input.
  internal::ResetRegistry();
  KeptThePair = true;
  Run run{opt, trace, {}, {}};
  // Stops at MaxCalls or when the input runs out, whichever comes first.
  for (size_t k = 0; k < opt.MaxCalls && !in.Done(); ++k) run.Step(in);
  if (Run::Tracing()) fprintf(stderr, "\n  (closing what is left open)");
  // What the script left open is closed the way a caller would close it.
  for (auto &[name, depth] : run.Depth)
    for (; depth > 0; --depth) trace->push_back(static_cast<uint64_t>(CLOSEDATABASE(name.c_str())));
  internal::ResetRegistry();
}

Trace RunDifferential(const uint8_t *data, size_t size, const ScriptOptions &opt, Setup setup,
                      const void *ctx) {
  Trace on, off;
  const bool was = internal::ListCacheEnabled();
  // Each pass decodes the same bytes afresh from the same starting files. The files of the second
  // pass, with the lists off, are what stays behind for VerifyPair.
  for (int pass = 0; pass < 2; ++pass) {
    ClearWorkDir();
    setup(ctx);
    internal::SetListCacheEnabled(pass == 0);
    Input in(data, size);
    Trace &t = pass == 0 ? on : off;
    if (Run::Tracing()) fprintf(stderr, "== lists %s", pass == 0 ? "on" : "off");
    RunScript(in, opt, &t);
    // The last entry covers the files after the closing calls, so passes whose call results agree
    // but whose files differ still fail.
    t.push_back(HashWorkDir());
    if (Run::Tracing()) fprintf(stderr, "\n");
  }
  // Restored before the comparison, so the caller's setting holds again on return.
  internal::SetListCacheEnabled(was);
  if (on != off) {
    // Finds the first differing entry. If one trace is only the start of the other, k ends at the
    // shorter length, and entries past an end are printed as 0.
    size_t k = 0;
    while (k < on.size() && k < off.size() && on[k] == off[k]) ++k;
    fprintf(stderr, "merix fuzz: in-memory lists on and off disagree at trace entry %zu\n", k);
    for (size_t j = 0; j < std::max(on.size(), off.size()); ++j)
      fprintf(stderr, "  %4zu  on %-20llx off %-20llx%s\n", j,
              j < on.size() ? static_cast<unsigned long long>(on[j]) : 0ULL,
              j < off.size() ? static_cast<unsigned long long>(off[j]) : 0ULL,
              j == k ? "  <==" : "");
    abort();
  }
  return on;
}

bool LastRunKeptThePair() { return KeptThePair; }

// Fixed at build time. It lets a caller tell a false from VerifyPair that means findings from one
// that means no verifier was built in.
bool VerifyAvailable() {
#ifdef MERIX_HAVE_VERIFIER
  return true;
#else
  return false;
#endif
}

bool VerifyPair() {
#ifdef MERIX_HAVE_VERIFIER
  const VerifyReport r = Verify("d.db", access("d.ix", F_OK) == 0 ? "d.ix" : "");
  if (Run::Tracing()) {
    fprintf(stderr, "verifier: %s, %zu findings\n", r.Opened ? "opened" : r.Error.c_str(),
            r.Findings.size());
    for (const Finding &f : r.Findings) fprintf(stderr, "  %s: %s\n", f.Code.c_str(), f.Message.c_str());
  }
  return r.Clean();
#else
  // Built without the verifier (src/verifier.cpp): nothing to run.
  return false;
#endif
}

// ---- encoder ------------------------------------------------------------------------

void Script::Setup(uint8_t nameSel, uint8_t sizeSel, uint8_t inameSel) {
  // Same order as Step reads: operation, name, size, index name. A sizeSel of 0xF0 or more would
  // make a wild script take four further bytes, which are not written here.
  Raw(kSetup), Raw(nameSel), Raw(sizeSel), Raw(inameSel);
}
// For operations that take just a name, plus the two exceptions. The zero after kOpen means that a
// failed open is not counted as one to close.
void Script::Call(Op op, uint8_t nameSel) {
  Raw(op);
  if (op == kPurge) return;
  if (op == kWep) {
    Raw(0);
    return;
  }
  Raw(nameSel);
  if (op == kOpen) Raw(0);
}
void Script::Record(Op op, uint8_t at, const std::string &text, uint8_t nameSel) {
  // The length includes the terminating zero written last. Step takes it modulo 64, so text may
  // have at most 62 characters: 63 would give a length of 0 and the text would be read as further
  // steps.
  Raw(op), Raw(nameSel), Raw(at), Raw(static_cast<uint8_t>(text.size() + 1));
  for (char c : text) Raw(static_cast<uint8_t>(c));
  Raw(0);
}
void Script::IndexStep(Op op, uint8_t index, uint8_t nameSel) {
  Raw(op), Raw(nameSel), Raw(index);
}
void Script::FindIx(Op op, uint8_t index, bool lastRead, uint8_t nameSel) {
  // Only bit 0 is ever set, so the result goes into Read and never over the key image.
  Raw(op), Raw(nameSel), Raw(index), Raw(lastRead ? 1 : 0);
}
void Script::Find(uint8_t type, uint8_t offset, bool lastRead, uint8_t nameSel) {
  // The 1 added to type is taken off again in Step: 3 is written as 4 and read as 4 % 13 - 1 = 3.
  // In wild scripts offset must stay below 0xC0, or Number treats it as an extreme.
  Raw(kFind), Raw(nameSel), Raw(static_cast<uint8_t>(type + 1)), Raw(offset),
      Raw(lastRead ? 1 : 0);
}
void Script::Define(uint8_t inum, uint8_t entry, uint8_t type, uint8_t offset, uint8_t length,
                    uint8_t nameSel) {
  // The literal 1 selects "name" from kSegmentNames. inum and entry survive the round trip for 0
  // to 5; offset and length have the same wild limit as in Find.
  Raw(kCreateIndex), Raw(nameSel), Raw(static_cast<uint8_t>(inum + 1)),
      Raw(static_cast<uint8_t>(entry + 1)), Raw(static_cast<uint8_t>(type + 1)), Raw(1),
      Raw(offset), Raw(length);
}

}  // namespace merix::fuzz
