// What the engine's fuzz harnesses share: a private working directory, a
// cursor over the input bytes, and the interpreter of call scripts that
// drives the 24 exported functions.
//
// A script is a sequence of calls, each an operation byte followed by the
// bytes of its arguments. Every read past the end of the input yields 0, so
// any byte string is a script. The same decoder runs in the libFuzzer
// harnesses and in the replay test of the normal build; make_corpus.cpp
// writes seeds through the encoder below, so both stay in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace merix::fuzz {

// Reads the input front to back; past its end every read is 0.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : P(data), N(size) {}
  bool Done() const { return At >= N; }
  size_t Left() const { return At < N ? N - At : 0; }
  uint8_t U8() { return At < N ? P[At++] : 0; }
  uint16_t U16() {
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  uint32_t U32() {
    const uint32_t lo = U16();
    return lo | (static_cast<uint32_t>(U16()) << 16);
  }
  // Up to n bytes; fewer at the end of the input.
  std::vector<uint8_t> Bytes(size_t n) {
    const size_t k = n < Left() ? n : Left();
    std::vector<uint8_t> v(P + At, P + At + k);
    At += k;
    return v;
  }

 private:
  const uint8_t *P;
  size_t N;
  size_t At = 0;
};

// The harness's directory (under /dev/shm when there is one), made once per
// process and entered with chdir. Holds a subdirectory "sub", so that
// "sub/../d.db" is another name of "d.db".
void EnterWorkDir();
// Removes every file of the working directory (and of "sub").
void ClearWorkDir();
void WriteFile(const std::string &name, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> ReadFile(const std::string &name);
// FNV-1a of every file left in the working directory and "sub", by name.
uint64_t HashWorkDir();

// The bytes of d.db and d.ix, either of them possibly absent: a starting
// pair of the harnesses.
struct PairFiles {
  std::vector<uint8_t> Db, Ix;
  bool HaveDb = false, HaveIx = false;
};
// A Setup for RunDifferential below: writes the PairFiles `ctx` points to.
void WritePair(const void *ctx);

// The records and keys of the pairs the call harness starts from and the
// seeds hold. An image of `bytes` bytes: `text` (at most 11 bytes) at 0 and
// the 16-bit number `n` at 12, as far as they fit.
std::vector<uint8_t> Image(size_t bytes, const std::string &text, uint16_t n);
// All five indexes of `db`: a string, a string of two segments, a 16-bit
// number, a character and a 32-bit number.
void DefineAll(const char *db);

// Results of the calls of one run: every return value and a digest of what
// each read call wrote into its buffer.
using Trace = std::vector<uint64_t>;

struct ScriptOptions {
  // Arguments may be null pointers, unregistered names and extreme numbers
  // (the call harness); otherwise they stay mostly plausible.
  bool Wild = false;
  // Never more CLOSEDATABASE calls for a name than OPENDATABASE calls.
  bool KeepBracket = true;
  size_t MaxCalls = 64;
};

// Runs the script in `in` (the registry empty, the files in place), then
// closes what the script left open and empties the registry. Appends to
// `trace`.
void RunScript(Input &in, const ScriptOptions &opt, Trace *trace);

// Runs `setup` then the script twice, once with the in-memory lists on and
// once with them off, and aborts with both traces when results or the files
// left differ: the lists may make calls faster, never different.
// Returns the trace of the first run.
using Setup = void (*)(const void *ctx);
Trace RunDifferential(const uint8_t *data, size_t size, const ScriptOptions &opt, Setup setup,
                      const void *ctx);

// Runs the verifier over d.db and d.ix (when the build has it): it must end
// on any bytes. Returns whether it found the pair clean (false without a
// verifier).
bool VerifyPair();
bool VerifyAvailable();

// Whether the last RunScript used d.db and d.ix only as one pair set up as
// ("d.db", "d.ix"), changed no key definition and nothing else wrote the
// files: a pair that was clean before such a run must be clean after it.
bool LastRunKeptThePair();

// ---- encoder, for seeds ------------------------------------------------------
// Operation numbers, one per export.
enum Op : uint8_t {
  kSetup, kOpen, kClose, kAdd, kNext, kPrev, kFirst, kLast, kCurrent, kPurge, kDelete,
  kUpdate, kCurNumber, kDeleted, kFind, kCreateIndex, kSetIndex, kFirstIx, kNextIx,
  kPrevIx, kCurIndex, kFindIx, kFindIxPartial, kWep, kOpCount,
  // Not an export: another program writes bytes into the database file (or
  // cuts it short) between two calls, as a process that holds no lock of
  // ours may; files held open by OPENDATABASE see it. Only the database
  // file: its header is read again by every call, so the result does not
  // hang on the resolution of file times (the index file's in-memory lists
  // rely on those).
  kOtherWriter = kOpCount,
  kStepCount
};
static_assert(kOpCount == 24);

// Builds script bytes the decoder reads back as the calls named.
class Script {
 public:
  std::vector<uint8_t> Bytes;
  void Raw(uint8_t b) { Bytes.push_back(b); }
  void Raw16(uint16_t v) {
    Raw(static_cast<uint8_t>(v));
    Raw(static_cast<uint8_t>(v >> 8));
  }
  // Name choices: index into the harness's tables (see fuzz_support.cpp);
  // kRegistered + k picks the k-th name registered so far.
  static constexpr uint8_t kRegistered = 0;
  void Setup(uint8_t nameSel, uint8_t sizeSel, uint8_t inameSel);
  void Call(Op op, uint8_t nameSel = kRegistered);
  // An ADDRECORD / UPDATERECORD whose image carries `text` at `at`.
  void Record(Op op, uint8_t at, const std::string &text, uint8_t nameSel = kRegistered);
  void IndexStep(Op op, uint8_t index, uint8_t nameSel = kRegistered);
  void FindIx(Op op, uint8_t index, bool lastRead, uint8_t nameSel = kRegistered);
  void Find(uint8_t type, uint8_t offset, bool lastRead, uint8_t nameSel = kRegistered);
  void Define(uint8_t inum, uint8_t entry, uint8_t type, uint8_t offset, uint8_t length,
              uint8_t nameSel = kRegistered);
};

}  // namespace merix::fuzz
