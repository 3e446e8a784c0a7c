// Model-based test: random sequences of the exported calls run against the
// library and against a small model of what they mean (the records and
// their marks, the deletion count, the five lists in key order with the
// equal-key rule, the current record, the deleted flag, each index's
// position). Every result, every record read and every position must
// agree; after each sequence the files must hold exactly the model's
// records and lists, and the check of the pair must be clean.
//
// rapidcheck draws the sequences and shrinks a failing one to a short
// case. RC_PARAMS="max_success=2000" (or a seed) runs a longer campaign.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "format.h"
#include "list_cache.h"
#include "merix.h"
#include "platform/platform.h"
#include "registry.h"
#include "support/pair_check.h"
#include "support/tempdir.h"

namespace {

using namespace merix::test;
namespace ft = merix::format;

constexpr const char *kDb = "R.DB";
constexpr const char *kIdx = "R.IDX";
constexpr int32_t kSize = 8;

// A record image: a word at 0 (NUL-ended), a letter at 5, a 16-bit number
// at 6. Few values, so keys are often equal and differ only in case.
const char *const kWords[] = {"", "a", "A", "ab", "Ab", "b", "ba", "bB"};
const char kLetters[] = {0, 'x', 'y'};

struct Rec {
  int Word = 0, Letter = 0, Number = 0;
};

Bytes ImageOf(const Rec &r) {
  Bytes b(kSize, 0);
  std::memcpy(b.data(), kWords[r.Word], std::strlen(kWords[r.Word]));
  b[5] = static_cast<uint8_t>(kLetters[r.Letter]);
  ft::PutI16(b.data() + 6, static_cast<int16_t>(r.Number));
  return b;
}

// The keys the definitions below give (index 3 has no segment).
void Define() {
  CREATEINDEX(kDb, 0, 0, 3, "Word", 0, 4);
  CREATEINDEX(kDb, 1, 0, 2, "Letter", 5, 1);
  CREATEINDEX(kDb, 2, 0, 1, "Number", 6, 6);
  CREATEINDEX(kDb, 2, 1, 3, "Word", 0, 2);
  CREATEINDEX(kDb, 4, 0, 3, "Initial", 0, 1);
}
std::string KeyOf(const Bytes &img, int i) {
  const std::string word(reinterpret_cast<const char *>(img.data()),
                         strnlen(reinterpret_cast<const char *>(img.data()), kSize));
  switch (i) {
    case 0: return word.substr(0, 4);
    case 1: return img[5] != 0 ? std::string(1, static_cast<char>(img[5])) : "";
    case 2:
      return (std::to_string(ft::GetI16(img.data() + 6)) + "").substr(0, 6) + word.substr(0, 2);
    case 4: return word.substr(0, 1);
    default: return "";
  }
}

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool EqualFolded(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (Fold(a[k]) != Fold(b[k])) return false;
  return true;
}
// Byte order, then length.
int Compare(const std::string &a, const std::string &b) {
  const int r = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (r != 0) return r;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The model

struct Model {
  struct Slot {
    Bytes Image;
    bool Deleted = false;
  };
  std::vector<Slot> Records;
  int32_t DeletedCount = 0;
  // Node n (the n-th node of the file) belongs to record n / 5, list n % 5.
  std::vector<int> Lists[5];
  std::optional<int> Pos[5] = {0, 0, 0, 0, 0};  // node numbers; none: unknown
  std::optional<int32_t> Current = 0;
  std::optional<int> Deletion = 0;
  bool Created = false;
  int Held = 0;
  int Slots = 1;
  int CurrentIndex = 0;

  int32_t N() const { return static_cast<int32_t>(Records.size()); }
  int Nodes() const { return 5 * static_cast<int>(Records.size()); }
  std::string NodeKey(int n) const {
    return KeyOf(Records[static_cast<size_t>(n / 5)].Image, n % 5);
  }

  // Every call that works on the files opens them: the first one makes them.
  void Touch() {
    if (Created) return;
    Created = true;
    Current = 1;
  }

  // Insertion into list i: the walk stops at the first node whose key is
  // greater, or at the last node; the new node goes after that node only
  // when its key is greater than that node's, else before it.
  void Insert(int i, int node) {
    std::vector<int> &l = Lists[i];
    if (l.empty()) {
      l.push_back(node);
      return;
    }
    const std::string key = NodeKey(node);
    size_t k = 0;
    int r = 0;
    for (;; ++k) {
      r = Compare(key, NodeKey(l[k]));
      if (r < 0 || k + 1 == l.size()) break;
    }
    l.insert(l.begin() + static_cast<ptrdiff_t>(r > 0 ? k + 1 : k), node);
  }

  void Append(const Bytes &img) {
    Records.push_back({img, false});
    const int base = 5 * (N() - 1);
    for (int i = 0; i < 5; ++i) {
      Insert(i, base + i);
      Pos[i] = base + i;
    }
    Current = N();
  }

  bool Positioned(int32_t r) const { return r >= 1 && r <= N(); }

  // A record read: it becomes current, its mark sets the flag.
  int Read(int32_t r, Bytes *out) {
    if (!Positioned(r)) return 0;
    Current = r;
    Deletion = Records[static_cast<size_t>(r - 1)].Deleted ? 1 : 0;
    *out = Records[static_cast<size_t>(r - 1)].Image;
    return 1;
  }

  // Where stepping from node `cur` in index i leads: along cur's own list,
  // off its end to list i's other end. -1: the node cannot be read.
  int Step(int i, int cur, bool forward) const {
    if (cur < 0 || cur >= Nodes()) return -1;
    const std::vector<int> &own = Lists[cur % 5];
    const auto it = std::find(own.begin(), own.end(), cur);
    if (forward && it + 1 != own.end()) return *(it + 1);
    if (!forward && it != own.begin()) return *(it - 1);
    return forward ? Lists[i].front() : Lists[i].back();
  }

  void Purge() {
    std::vector<Slot> old = std::move(Records);
    Records.clear();
    for (auto &l : Lists) l.clear();
    const std::optional<int> pos[5] = {Pos[0], Pos[1], Pos[2], Pos[3], Pos[4]};
    for (const Slot &s : old)
      if (!s.Deleted) Append(s.Image);
    DeletedCount = 0;
    // The copy reads every slot: the last record read stays current.
    Current = static_cast<int32_t>(old.size());
    if (!old.empty()) Deletion = old.back().Deleted ? 1 : 0;
    for (int i = 0; i < 5; ++i) Pos[i] = pos[i];  // offsets, now into the new file
  }
};

// ---------------------------------------------------------------------------
// Commands

enum Kind {
  kAdd,
  kDelete,
  kUpdate,
  kFirst,
  kNext,
  kPrevious,
  kLast,
  kCurrent,
  kFind,
  kFindLetter,
  kFirstIndex,
  kNextIndex,
  kPreviousIndex,
  kFindIndex,
  kFindPartial,
  kPurge,
  kOpen,
  kClose,
  kSetIndex,
  kGetIndex,
  kNumber,
  kDeleted,
  kCreateIndex,
  kSetUpOther,
  kWep,
  kRestart,
  kKinds
};
const char *const kNames[] = {"ADDRECORD",
                              "DELETERECORD",
                              "UPDATERECORD",
                              "GETFIRSTRECORD",
                              "GETNEXTRECORD",
                              "GETPREVIOUSRECORD",
                              "GETLASTRECORD",
                              "GETCURRENTRECORD",
                              "FINDRECORD(word)",
                              "FINDRECORD(letter)",
                              "GETFIRSTINDEXENTRY",
                              "GETNEXTINDEXENTRY",
                              "GETPREVIOUSINDEXENTRY",
                              "FINDINDEXENTRY",
                              "FINDINDEXENTRYPARTIAL",
                              "PURGEDATABASES",
                              "OPENDATABASE",
                              "CLOSEDATABASE",
                              "SETINDEX",
                              "GETCURRENTINDEX",
                              "GETCURRENTRECORDNUMBER",
                              "RECORDDELETED",
                              "CREATEINDEX",
                              "SETUPDATABASE(other)",
                              "WEP",
                              "(a new process: registry emptied, set up again)"};

struct Cmd {
  int K = 0;
  Rec R;
  int Index = 0;  // -1..5: out of range too
};
std::ostream &operator<<(std::ostream &os, const Cmd &c) {
  os << kNames[c.K] << "(word \"" << kWords[c.R.Word] << "\", letter " << c.R.Letter << ", number "
     << c.R.Number << ", index " << c.Index << ")";
  return os;
}
// How rapidcheck shows a command in a counterexample.
void showValue(const Cmd &c, std::ostream &os) { os << c; }

rc::Gen<Cmd> GenCmd() {
  return rc::gen::apply(
      [](int k, int w, int l, int n, int i) {
        return Cmd{k, Rec{w, l, n}, i};
      },
      rc::gen::weightedElement<int>(
          {{12, kAdd},          {4, kDelete},     {3, kUpdate},      {2, kFirst},
           {3, kNext},          {2, kPrevious},   {1, kLast},        {1, kCurrent},
           {2, kFind},          {1, kFindLetter}, {3, kFirstIndex},  {5, kNextIndex},
           {4, kPreviousIndex}, {3, kFindIndex},  {2, kFindPartial}, {2, kPurge},
           {1, kOpen},          {1, kClose},      {1, kSetIndex},    {1, kGetIndex},
           {1, kNumber},        {1, kDeleted},    {1, kCreateIndex}, {1, kSetUpOther},
           {1, kWep},           {1, kRestart}}),
      rc::gen::inRange(0, 8), rc::gen::inRange(0, 3), rc::gen::inRange(-1, 3),
      rc::gen::weightedElement<int>({{3, 0}, {3, 1}, {3, 2}, {2, 3}, {3, 4}, {1, -1}, {1, 5}}));
}

bool ValidIndex(int i) { return i >= 0 && i < 5; }

// Runs one command on both sides; a message when they disagree.
std::string Apply(Model &m, const Cmd &c) {
  Bytes got(kSize, 0xEE), want(kSize, 0xEE);
  const Bytes img = ImageOf(c.R);
  int r = -1, w = -1;
  bool compareBuffer = false;
  switch (c.K) {
    case kAdd:
      r = ADDRECORD(kDb, img.data());
      m.Touch();
      m.Append(img);
      w = 1;
      break;
    case kDelete:
      r = DELETERECORD(kDb);
      m.Touch();
      w = m.Current && m.Positioned(*m.Current) ? 1 : 0;
      if (!m.Current) return "";  // unknown position: not compared
      if (w == 1) {
        m.Records[static_cast<size_t>(*m.Current - 1)].Deleted = true;
        ++m.DeletedCount;
        m.Deletion = 1;
      }
      break;
    case kUpdate:
      r = UPDATERECORD(kDb, img.data());
      m.Touch();
      if (!m.Current) return "";
      w = m.Positioned(*m.Current) ? 1 : 0;
      if (w == 1) {
        const int32_t old = *m.Current;
        m.Append(img);
        m.Records[static_cast<size_t>(old - 1)].Deleted = true;
        ++m.DeletedCount;
        m.Deletion = 1;
      }
      break;
    case kFirst:
    case kLast:
    case kNext:
    case kPrevious:
    case kCurrent: {
      if (c.K == kFirst) r = GETFIRSTRECORD(kDb, got.data());
      if (c.K == kLast) r = GETLASTRECORD(kDb, got.data());
      if (c.K == kNext) r = GETNEXTRECORD(kDb, got.data());
      if (c.K == kPrevious) r = GETPREVIOUSRECORD(kDb, got.data());
      if (c.K == kCurrent) r = GETCURRENTRECORD(kDb, got.data());
      m.Touch();
      if (!m.Current && c.K != kFirst && c.K != kLast) {
        m.Current.reset();
        m.Deletion.reset();
        return "";
      }
      const int32_t cur = m.Current.value_or(0), n = m.N();
      int32_t target = 0;
      if (c.K == kFirst) target = 1;
      if (c.K == kLast) target = n;
      if (c.K == kNext) target = cur < n ? cur + 1 : 1;
      if (c.K == kPrevious) target = cur > 1 ? cur - 1 : n;
      if (c.K == kCurrent) target = n < 1 ? 0 : cur;
      w = m.Read(target, &want);
      compareBuffer = true;
      break;
    }
    case kFind:
    case kFindLetter: {
      const std::string word = kWords[c.R.Word];
      const char letter = kLetters[c.R.Letter];
      if (c.K == kFind)
        r = FINDRECORD(kDb, got.data(), word.c_str(), 3, 0);
      else
        r = FINDRECORD(kDb, got.data(), &letter, 2, 5);
      m.Touch();
      w = 0;
      for (int32_t k = 1; k <= m.N(); ++k) {
        const auto &s = m.Records[static_cast<size_t>(k - 1)];
        const std::string field(reinterpret_cast<const char *>(s.Image.data()),
                                strnlen(reinterpret_cast<const char *>(s.Image.data()), kSize));
        const bool match =
            c.K == kFind ? EqualFolded(field, word) : s.Image[5] == static_cast<uint8_t>(letter);
        if (!s.Deleted && match) {
          w = m.Read(k, &want);
          m.Deletion = 0;
          break;
        }
      }
      if (w == 0) {
        if (!m.Current) {
          m.Deletion.reset();
          return r == 0 ? "" : "FINDRECORD found what the model did not";
        }
        const int32_t temp = *m.Current;
        if (m.Positioned(temp)) {
          m.Read(temp, &want);
        } else if (m.N() >= 1) {
          want = m.Records.back().Image;
          m.Deletion = m.Records.back().Deleted ? 1 : 0;
        }
        m.Current = temp;
        compareBuffer = m.N() >= 1;
      } else {
        compareBuffer = true;
      }
      break;
    }
    case kFirstIndex:
    case kNextIndex:
    case kPreviousIndex: {
      const int i = c.Index;
      if (c.K == kFirstIndex) r = GETFIRSTINDEXENTRY(kDb, i, got.data());
      if (c.K == kNextIndex) r = GETNEXTINDEXENTRY(kDb, i, got.data());
      if (c.K == kPreviousIndex) r = GETPREVIOUSINDEXENTRY(kDb, i, got.data());
      if (!ValidIndex(i)) {
        w = 0;
        break;
      }
      m.Touch();
      if (m.Lists[i].empty()) {
        w = 0;
        break;
      }
      int target = -1;
      if (c.K == kFirstIndex) {
        target = m.Lists[i].front();
      } else {
        if (!m.Pos[i]) {
          // Position unknown: whatever was read, nothing is known after it.
          m.Current.reset();
          m.Deletion.reset();
          return "";
        }
        target = m.Step(i, *m.Pos[i], c.K == kNextIndex);
      }
      if (target < 0) {
        w = 0;
        break;
      }
      m.Pos[i] = target;
      w = m.Read(target / 5 + 1, &want);
      compareBuffer = true;
      break;
    }
    case kFindIndex:
    case kFindPartial: {
      const int i = c.Index;
      r = c.K == kFindIndex ? FINDINDEXENTRY(kDb, i, img.data(), got.data())
                            : FINDINDEXENTRYPARTIAL(kDb, i, img.data(), got.data());
      if (!ValidIndex(i)) {
        w = 0;
        break;
      }
      m.Touch();
      const std::string key = KeyOf(img, i);
      w = 0;
      for (int n : m.Lists[i]) {
        const std::string k = m.NodeKey(n);
        if (c.K == kFindIndex ? EqualFolded(key, k) : k.find(key) != std::string::npos) {
          w = m.Read(n / 5 + 1, &want);
          compareBuffer = true;
          break;
        }
      }
      break;
    }
    case kPurge:
      r = PURGEDATABASES();
      m.Touch();
      w = m.DeletedCount != 0 ? 1 : 0;
      if (w == 1) m.Purge();
      break;
    case kOpen:
      r = OPENDATABASE(kDb);
      m.Touch();
      ++m.Held;
      w = 1;
      break;
    case kClose:
      r = CLOSEDATABASE(kDb);
      w = m.Held > 0 ? 1 : 0;
      if (m.Held > 0) --m.Held;
      break;
    case kSetIndex:
      r = SETINDEX(kDb, c.Index);
      m.CurrentIndex = c.Index;
      w = 1;
      break;
    case kGetIndex:
      r = GETCURRENTINDEX(kDb);
      w = m.CurrentIndex;
      break;
    case kNumber:
      r = static_cast<int>(GETCURRENTRECORDNUMBER(kDb));
      if (!m.Current) return "";
      w = static_cast<int>(*m.Current);
      break;
    case kDeleted:
      r = RECORDDELETED(kDb);
      if (!m.Deletion) return "";
      w = *m.Deletion;
      break;
    case kCreateIndex:
      // A segment that gives nothing (type 5): the keys stay as they are.
      // Entries 3 and 4 are in use nowhere; 5 is out of range.
      r = CREATEINDEX(kDb, c.Index, 3 + c.R.Word % 3, 5, "Pad", 0, 1);
      w = ValidIndex(c.Index) && 3 + c.R.Word % 3 < 5 ? 1 : 0;
      break;
    case kSetUpOther:
      r = SETUPDATABASE("OTHER.DB", 4, nullptr);
      w = m.Slots < 5 ? 1 : 0;
      if (m.Slots < 5) ++m.Slots;
      break;
    case kWep:
      r = WEP(c.Index);
      w = 1;
      break;
    case kRestart: {
      // What a new process sees: the files, nothing in memory.
      merix::internal::ResetRegistry();
      r = SETUPDATABASE(kDb, kSize, kIdx);
      Define();
      Model next;  // what the files hold carries over, the rest starts anew
      next.Created = m.Created;
      next.Records = std::move(m.Records);
      for (int i = 0; i < 5; ++i) next.Lists[i] = std::move(m.Lists[i]);
      next.DeletedCount = m.DeletedCount;
      m = std::move(next);
      w = 1;
      break;
    }
  }
  if (r != w) return "returned " + std::to_string(r) + ", the model says " + std::to_string(w);
  if (compareBuffer && w == 1 && got != want) return "read another record";
  if (compareBuffer && w == 0 && c.K >= kFind && c.K <= kFindLetter && got != want)
    return "left another record in the buffer";
  if (m.Current && GETCURRENTRECORDNUMBER(kDb) != *m.Current)
    return "current record " + std::to_string(GETCURRENTRECORDNUMBER(kDb)) + ", the model says " +
           std::to_string(*m.Current);
  if (m.Deletion && RECORDDELETED(kDb) != *m.Deletion)
    return "deleted flag " + std::to_string(RECORDDELETED(kDb)) + ", the model says " +
           std::to_string(*m.Deletion);
  return "";
}

// The files against the model: the records with their marks and the count
// of deletions, each list's nodes in order, and a clean check.
std::string CompareFiles(const Model &m) {
  if (!m.Created) return std::filesystem::exists(kDb) ? "a file was made by no call" : "";
  const Bytes db = ReadFile(kDb), ix = ReadFile(kIdx);
  const auto recs = RecordsOf(db);
  if (static_cast<int32_t>(recs.size()) != m.N())
    return "the file holds " + std::to_string(recs.size()) + " records";
  for (size_t k = 0; k < recs.size(); ++k)
    if (recs[k].Image != m.Records[k].Image || recs[k].Deleted != m.Records[k].Deleted)
      return "record " + std::to_string(k + 1) + " differs";
  if (ft::GetI32(db.data() + ft::kDBNumberOfDeletedRecsOffset) != m.DeletedCount)
    return "deletion count differs";
  for (int i = 0; i < 5; ++i) {
    std::vector<int> order;
    int32_t at = ft::GetI32(ix.data() + ft::ListFirstAt(i));
    for (size_t guard = 0; at != 0 && guard <= m.Lists[i].size(); ++guard) {
      order.push_back((at - 1790) / 274);
      at = ft::GetI32(ix.data() + at + ft::kNodeNextOffset);
    }
    if (order != m.Lists[i]) return "list " + std::to_string(i) + " is in another order";
  }
  const auto issues = VerifyPair(kDb, kIdx, false);
  if (!issues.empty()) return "the check finds:\n" + Describe(issues);
  return "";
}

void Property(bool cache) {
  struct Cache {
    explicit Cache(bool on) { merix::internal::SetListCacheEnabled(on); }
    ~Cache() { merix::internal::SetListCacheEnabled(true); }
  } setting(cache);
  const auto cmds = *rc::gen::container<std::vector<Cmd>>(GenCmd());
  merix::internal::ResetRegistry();
  TempDir dir;
  RC_ASSERT(SETUPDATABASE(kDb, kSize, kIdx) == 1);
  Define();
  Model m;
  auto listing = [&](size_t upto) {
    std::ostringstream os;
    for (size_t k = 0; k < upto && k < cmds.size(); ++k)
      os << "  " << k + 1 << ". " << cmds[k] << "\n";
    return os.str();
  };
  for (size_t k = 0; k < cmds.size(); ++k) {
    const std::string why = Apply(m, cmds[k]);
    if (!why.empty()) {
      merix::internal::ResetRegistry();
      RC_FAIL("call " + std::to_string(k + 1) + ", " + kNames[cmds[k].K] + ": " + why + "\n" +
              listing(k + 1));
    }
  }
  merix::internal::ResetRegistry();
  const std::string files = CompareFiles(m);
  if (!files.empty()) RC_FAIL("after the sequence: " + files + "\n" + listing(cmds.size()));
}

RC_GTEST_PROP(ModelTest, CallSequencesAgreeWithTheModel, ()) { Property(true); }

// The same with no list kept in memory: every walk reads the file.
RC_GTEST_PROP(ModelTest, CallSequencesAgreeWithTheModelWithoutListsInMemory, ()) {
  Property(false);
}

}  // namespace
