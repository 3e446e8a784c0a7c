// Harness 2: arbitrary call sequences with arbitrary arguments (null names,
// unregistered and aliased names, numbers out of range and at the extremes,
// unbalanced CLOSEDATABASE) over small valid files made by the library: run
// with the in-memory lists on and off, which must agree.
//
// Input: one byte choosing the starting files (see kStarts), then the
// script (fuzz_support.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "merix.h"
#include "registry.h"

#ifndef MERIX_FUZZ_ENTRY
#define MERIX_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace {

using merix::fuzz::Image;
using Start = merix::fuzz::PairFiles;

// Builds one starting pair in the working directory through the library
// and keeps its bytes.
Start Make(int kind) {
  merix::fuzz::ClearWorkDir();
  merix::internal::ResetRegistry();
  Start s;
  if (kind == 0) return s;  // no files at all
  const bool index = kind != 1;
  SETUPDATABASE("d.db", 16, index ? "d.ix" : nullptr);
  if (kind >= 2) merix::fuzz::DefineAll("d.db");
  if (kind != 3) {
    static const char *const kNames[] = {"beta", "alpha", "Beta", "gamma", "alpha", "delta"};
    uint16_t n = 7;
    for (const char *name : kNames) {
      const std::vector<uint8_t> img = Image(16, name, n);
      ADDRECORD("d.db", img.data());
      n = static_cast<uint16_t>(n * 5 % 11);
    }
    std::vector<uint8_t> buf(16);
    GETFIRSTRECORD("d.db", buf.data());
    GETNEXTRECORD("d.db", buf.data());
    DELETERECORD("d.db");
  } else {
    // An empty pair: headers only.
    OPENDATABASE("d.db");
    CLOSEDATABASE("d.db");
  }
  merix::internal::ResetRegistry();
  s.Db = merix::fuzz::ReadFile("d.db");
  s.HaveDb = true;
  if (index) {
    s.Ix = merix::fuzz::ReadFile("d.ix");
    s.HaveIx = true;
  }
  merix::fuzz::ClearWorkDir();
  return s;
}

constexpr int kStartCount = 4;

}  // namespace

extern "C" int MERIX_FUZZ_ENTRY(const uint8_t *data, size_t size) {
  merix::fuzz::EnterWorkDir();
  static const std::vector<Start> starts = [] {
    std::vector<Start> v;
    for (int k = 0; k < kStartCount; ++k) v.push_back(Make(k));
    return v;
  }();
  if (size == 0) return 0;
  const Start &start = starts[data[0] % kStartCount];

  merix::fuzz::ScriptOptions opt;
  opt.Wild = true;
  opt.KeepBracket = false;
  opt.MaxCalls = 64;
  merix::fuzz::RunDifferential(data + 1, size - 1, opt, merix::fuzz::WritePair, &start);
  // The starting pairs are clean: calls that used them as set up leave
  // them clean.
  if (!merix::fuzz::VerifyPair() && start.HaveIx && merix::fuzz::LastRunKeptThePair() &&
      merix::fuzz::VerifyAvailable()) {
    fprintf(stderr, "merix fuzz: a clean pair is no longer clean after the calls\n");
    abort();
  }
  merix::fuzz::ClearWorkDir();
  return 0;
}
