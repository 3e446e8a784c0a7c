// Writes the seed corpora of the engine harnesses: pairs made by the
// library itself (all five indexes, equal keys, deleted records, no index
// file, empty files, a purged pair, a few damaged copies), each followed by
// call scripts that reach every export; and the texts of the parsers harness (layouts, CSV, JSON, encodings).
//
//   merix_make_corpus OUTDIR   writes OUTDIR/fuzz_files/*, fuzz_calls/*, fuzz_parsers/*
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "merix.h"
#include "registry.h"

using merix::fuzz::Script;
namespace fz = merix::fuzz;

using merix::fuzz::DefineAll;
using merix::fuzz::Image;

namespace {

struct Pair {
  std::string Name;
  std::vector<uint8_t> Db, Ix;
  bool HaveIx = false;
};

Pair Take(const std::string &name, bool index) {
  merix::internal::ResetRegistry();
  Pair p;
  p.Name = name;
  p.Db = fz::ReadFile("d.db");
  if (index) p.Ix = fz::ReadFile("d.ix"), p.HaveIx = true;
  fz::ClearWorkDir();
  return p;
}

void AddNamed(const char *db, size_t bytes, const std::vector<std::string> &names) {
  uint16_t n = 3;
  for (const std::string &s : names) {
    const std::vector<uint8_t> img = Image(bytes, s, n);
    ADDRECORD(db, img.data());
    n = static_cast<uint16_t>(n * 7 % 13);
  }
}

std::vector<Pair> MakePairs() {
  std::vector<Pair> v;
  const std::vector<std::string> names = {"beta", "alpha", "Beta", "gamma", "alpha", "delta"};
  std::vector<uint8_t> buf(64);

  // All five indexes, equal keys ("alpha" twice, "beta"/"Beta"), one deletion.
  fz::ClearWorkDir();
  SETUPDATABASE("d.db", 16, "d.ix");
  DefineAll("d.db");
  AddNamed("d.db", 16, names);
  GETFIRSTRECORD("d.db", buf.data());
  GETNEXTRECORD("d.db", buf.data());
  DELETERECORD("d.db");
  v.push_back(Take("five-indexes", true));

  // The same records without an index file.
  SETUPDATABASE("d.db", 16, nullptr);
  AddNamed("d.db", 16, names);
  GETLASTRECORD("d.db", buf.data());
  DELETERECORD("d.db");
  v.push_back(Take("no-index", false));

  // Headers only.
  SETUPDATABASE("d.db", 16, "d.ix");
  DefineAll("d.db");
  OPENDATABASE("d.db");
  CLOSEDATABASE("d.db");
  v.push_back(Take("empty", true));

  // Purged: deletions gone, the index rebuilt from the records kept.
  SETUPDATABASE("d.db", 16, "d.ix");
  DefineAll("d.db");
  AddNamed("d.db", 16, names);
  GETFIRSTRECORD("d.db", buf.data());
  DELETERECORD("d.db");
  GETLASTRECORD("d.db", buf.data());
  DELETERECORD("d.db");
  PURGEDATABASES();
  v.push_back(Take("purged", true));

  // Wider records, one index of a long key and updated records.
  SETUPDATABASE("d.db", 40, "d.ix");
  CREATEINDEX("d.db", 0, 0, 3, "text", 0, 30);
  CREATEINDEX("d.db", 0, 1, 6, "u", 32, 4);
  AddNamed("d.db", 40, {"same", "same", "same", "other"});
  GETFIRSTRECORD("d.db", buf.data());
  {
    const std::vector<uint8_t> img = Image(40, "changed", 9);
    UPDATERECORD("d.db", img.data());
  }
  v.push_back(Take("wide-updated", true));

  // Damaged copies of the first pair: a node linking to itself, lists run
  // into each other, a list head inside a node, a record count beyond the
  // file, a cut-off last slot.
  const Pair base = v[0];
  {
    Pair p = base;
    p.Name = "damaged-cycle";
    const size_t node = 1790 + 274;  // second node
    for (int k = 0; k < 4; ++k) p.Ix[node + 266 + k] = static_cast<uint8_t>((node >> (8 * k)) & 0xFF);
    v.push_back(p);
  }
  {
    // Lists run into each other: list 1's node of the first record links on
    // to list 0's node of the third.
    Pair p = base;
    p.Name = "damaged-crossed";
    const size_t from = 1790 + 274 * 1, to = 1790 + 274 * 10;
    for (int k = 0; k < 4; ++k) p.Ix[from + 266 + k] = static_cast<uint8_t>((to >> (8 * k)) & 0xFF);
    v.push_back(p);
  }
  {
    Pair p = base;
    p.Name = "damaged-head";
    p.Ix[358 * 2 + 80] = 0x10;  // list 2's first node: not the start of a node
    v.push_back(p);
  }
  {
    Pair p = base;
    p.Name = "damaged-count";
    p.Db[80] = 0x40;
    v.push_back(p);
  }
  {
    Pair p = base;
    p.Name = "damaged-short";
    p.Db.resize(p.Db.size() - 7);
    p.Ix.resize(p.Ix.size() - 100);
    v.push_back(p);
  }
  return v;
}

// Scripts: every export, run over each pair.
std::vector<std::pair<std::string, Script>> MakeScripts(bool withSetup) {
  std::vector<std::pair<std::string, Script>> v;
  auto setup = [&](Script &s, uint8_t iname) {
    if (withSetup) s.Setup(0, 0, iname);  // d.db, the header's record size, d.ix
  };
  {
    Script s;  // walks: records and all five indexes
    setup(s, 0);
    for (fz::Op op : {fz::kFirst, fz::kNext, fz::kNext, fz::kPrev, fz::kLast, fz::kCurrent,
                      fz::kCurNumber, fz::kDeleted})
      s.Call(op);
    for (uint8_t i = 0; i < 5; ++i) {
      s.IndexStep(fz::kFirstIx, i);
      s.IndexStep(fz::kNextIx, i);
      s.IndexStep(fz::kNextIx, i);
      s.IndexStep(fz::kPrevIx, i);
    }
    v.emplace_back("walk", s);
  }
  {
    Script s;  // appends with equal keys, inside OPENDATABASE, then finds
    setup(s, 0);
    s.Call(fz::kOpen);
    s.Record(fz::kAdd, 0, "alpha");
    s.Record(fz::kAdd, 0, "ALPHA");
    s.Record(fz::kAdd, 0, "zeta");
    s.FindIx(fz::kFindIx, 0, true);
    s.FindIx(fz::kFindIxPartial, 1, true);
    s.IndexStep(fz::kNextIx, 0);
    s.Find(3, 0, true);
    s.Find(1, 12, true);
    s.Call(fz::kClose);
    v.emplace_back("append-find", s);
  }
  {
    Script s;  // deletes, an update, a purge, the walk after it
    setup(s, 0);
    s.Call(fz::kFirst);
    s.Call(fz::kDelete);
    s.Call(fz::kNext);
    s.Record(fz::kUpdate, 0, "omega");
    s.Call(fz::kPurge);
    s.IndexStep(fz::kFirstIx, 0);
    s.IndexStep(fz::kNextIx, 0);
    s.Call(fz::kLast);
    v.emplace_back("delete-purge", s);
  }
  {
    Script s;  // definitions while open, SETINDEX, WEP, nested opens
    setup(s, 0);
    s.Call(fz::kOpen);
    s.Call(fz::kOpen);
    s.Define(2, 1, 3, 0, 5);
    s.Raw(fz::kSetIndex), s.Raw(0), s.Raw(3);
    s.Call(fz::kCurIndex);
    s.Call(fz::kClose);
    s.Record(fz::kAdd, 0, "mu");
    s.Call(fz::kClose);
    s.Call(fz::kWep);
    s.IndexStep(fz::kFirstIx, 2);
    v.emplace_back("define-nested", s);
  }
  {
    Script s;  // no index file named
    setup(s, 2);
    s.Record(fz::kAdd, 0, "solo");
    s.Call(fz::kFirst);
    s.IndexStep(fz::kFirstIx, 0);
    s.Find(3, 0, true);
    v.emplace_back("no-index-name", s);
  }
  return v;
}

void Put(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    perror(path.c_str());
    return;
  }
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

void Len16(std::vector<uint8_t> &b, size_t n) {
  b.push_back(static_cast<uint8_t>(n));
  b.push_back(static_cast<uint8_t>(n >> 8));
}

// Seeds of the parsers harness: target byte, options byte, text.
void ParserSeeds(const std::string &dir, int *n) {
  const std::string csvFields =
      "recno,deleted,name,n,c,w,u,f,b,image\n"
      "1,0,alpha,5,x,-7,9,1.5,0a0b0c0d,\n"
      "2,1,\"be,ta\",6,y,8,10,nan,00000000,\n"
      "3,0,\xe9t\xe9,-32768,,2147483647,4294967295,-inf,ffffffff,"
      "616c706861000000000000000500780000000000000000000000000000000000\n";
  const std::string json =
      "[{\"recno\": 1, \"deleted\": false, \"name\": \"alpha\", \"n\": 5, \"c\": \"x\", "
      "\"w\": -7, \"u\": 9, \"f\": 1.5, \"b\": \"0a0b0c0d\"},\n"
      " {\"recno\": 2, \"deleted\": true, \"name\": \"b\\u00e9ta\", \"n\": 6, \"c\": \"\", "
      "\"w\": 8, \"u\": 10, \"f\": \"nan\", \"b\": \"00000000\", \"image\": "
      "\"6200000000000000000000000600000008000000000000000000000000000000\"}]\n";
  struct Seed {
    const char *Name;
    uint8_t Target, Options;
    std::string Text;
  };
  const Seed seeds[] = {
      {"layout-text", 0, 5, "name:str:0:12,n:i16:12,c:char:14,w:i32:16,u:u32:20,f:f32:24,b:bytes:28:4"},
      {"layout-json", 1, 5,
       "[{\"name\": \"Name\", \"type\": \"str\", \"offset\": 0, \"length\": 24},"
       " {\"name\": \"Age\", \"type\": \"i16\", \"offset\": 24}]"},
      {"layout-json-object", 1, 9,
       "{\"fields\": [{\"name\": \"f\", \"type\": \"f32\", \"offset\": 4},"
       " {\"name\": \"raw\", \"type\": \"bytes\", \"offset\": 8, \"length\": 3}]}"},
      {"import-csv", 2, 0, csvFields},
      {"import-csv-escape", 2, 6, csvFields},
      {"import-csv-images", 2, 1, "recno,deleted,image\n1,0,61626300000000000000000000000000\n"},
      {"import-json", 3, 0, json},
      {"import-json-utf8", 3, 18, json},
      {"import-raw", 4, 1, std::string(48, 'r')},
      {"codec-cp1252-escape", 5, 2, "caf\xe9 \\ \x81\x8d\x8f\x90\x9d \xff"},
      {"codec-utf8-escape", 5, 8, "caf\xc3\xa9 \xc3 \xe2\x82\xac"},
      {"codec-latin1-replace", 5, 4, "\x80\x9f\xa0"},
      {"number-i16", 6, 0, "-32768"},
      {"number-u32", 6, 2, "4294967295"},
      {"number-f32", 6, 3, "1.17549435e-38"},
      {"hex", 7, 0, "00aBcDeF"},
  };
  for (const Seed &sd : seeds) {
    std::vector<uint8_t> b(sd.Text.size() + 2);
    b[0] = sd.Target;
    b[1] = sd.Options;
    std::copy(sd.Text.begin(), sd.Text.end(), b.begin() + 2);
    Put(dir + "/" + sd.Name, b);
    ++*n;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  // Absolute before the harness directory is entered.
  char *real = realpath(argv[1], nullptr);
  if (real == nullptr) {
    perror(argv[1]);
    return 2;
  }
  const std::string out = real;
  free(real);
  mkdir((out + "/fuzz_files").c_str(), 0777);
  mkdir((out + "/fuzz_calls").c_str(), 0777);
  mkdir((out + "/fuzz_parsers").c_str(), 0777);
  fz::EnterWorkDir();

  const std::vector<Pair> pairs = MakePairs();
  const auto scripts = MakeScripts(true);
  int n = 0;
  for (const Pair &p : pairs) {
    for (const auto &[sname, s] : scripts) {
      // The walk over every pair, the appends over the damaged ones too,
      // the other scripts over the first two only: a small corpus.
      const bool first = &p - pairs.data() <= 1;
      const bool damaged = p.Name.rfind("damaged", 0) == 0;
      if (sname != "walk" && !first && !(damaged && sname == "append-find")) continue;
      std::vector<uint8_t> b;
      Len16(b, p.Db.size());
      b.insert(b.end(), p.Db.begin(), p.Db.end());
      if (p.HaveIx) {
        Len16(b, p.Ix.size());
        b.insert(b.end(), p.Ix.begin(), p.Ix.end());
      } else {
        Len16(b, 0xFFFF);
      }
      b.insert(b.end(), s.Bytes.begin(), s.Bytes.end());
      Put(out + "/fuzz_files/" + p.Name + "-" + sname, b);
      ++n;
    }
  }
  // The call harness: its starting pairs are its own (fuzz_calls.cpp); the
  // first byte picks one.
  for (uint8_t start = 0; start < 4; ++start) {
    for (const auto &[sname, s] : scripts) {
      std::vector<uint8_t> b{start};
      b.insert(b.end(), s.Bytes.begin(), s.Bytes.end());
      Put(out + "/fuzz_calls/start" + std::to_string(start) + "-" + sname, b);
      ++n;
    }
  }
  ParserSeeds(out + "/fuzz_parsers", &n);
  printf("%d seeds written to %s\n", n, out.c_str());
  return 0;
}
