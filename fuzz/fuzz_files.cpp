// Harness 1: arbitrary bytes as the database file d.db and the index file
// d.ix, then a short script of exported calls (OPENDATABASE and
// CLOSEDATABASE kept in their bracket), run with the in-memory lists on and
// off (results and files must agree), then the verifier over what is left
// (a pair it found clean before must stay clean, when the calls used it
// only as set up).
//
// Input: u16 length and the bytes of d.db (0xFFFF: no file), u16 length and
// the bytes of d.ix (0xFFFF: none), then the script (fuzz_support.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"

#ifndef MERIX_FUZZ_ENTRY
#define MERIX_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

extern "C" int MERIX_FUZZ_ENTRY(const uint8_t *data, size_t size) {
  merix::fuzz::EnterWorkDir();
  merix::fuzz::Input in(data, size);
  merix::fuzz::PairFiles files;
  const uint16_t dbLen = in.U16();
  files.HaveDb = dbLen != 0xFFFF;
  if (files.HaveDb) files.Db = in.Bytes(dbLen);
  const uint16_t ixLen = in.U16();
  files.HaveIx = ixLen != 0xFFFF;
  if (files.HaveIx) files.Ix = in.Bytes(ixLen);
  const size_t used = size - in.Left();

  merix::fuzz::ScriptOptions opt;
  opt.Wild = false;
  opt.KeepBracket = true;
  opt.MaxCalls = 48;
  // The verifier over the bytes as given, then over what the calls left: a
  // pair it found clean stays clean when the calls used it as set up.
  merix::fuzz::ClearWorkDir();
  merix::fuzz::WritePair(&files);
  const bool cleanBefore = merix::fuzz::VerifyPair() && files.HaveIx;
  merix::fuzz::RunDifferential(data + used, size - used, opt, merix::fuzz::WritePair, &files);
  if (!merix::fuzz::VerifyPair() && cleanBefore && merix::fuzz::LastRunKeptThePair()) {
    fprintf(stderr, "merix fuzz: a clean pair is no longer clean after the calls\n");
    abort();
  }
  merix::fuzz::ClearWorkDir();
  return 0;
}
