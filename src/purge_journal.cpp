#include "purge_journal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include "format.h"

namespace merix::purge {

namespace pf = platform;

namespace {

constexpr char kMagic[] = "merix purge journal 1\n";
constexpr size_t kMagicBytes = sizeof kMagic - 1;
constexpr size_t kStateAt = kMagicBytes;
constexpr size_t kMaxName = 4096;
constexpr size_t kMaxJournalBytes = kMagicBytes + 1 + 4 * (2 + kMaxName) + 4;
constexpr char kTempMark[] = ".purge-";

uint32_t Fnv1a(const uint8_t *p, size_t n, uint32_t h = 2166136261u) {
  for (size_t k = 0; k < n; ++k) {
    h ^= p[k];
    h *= 16777619u;
  }
  return h;
}

uint32_t Checksum(const std::vector<uint8_t> &b) {
  // Everything before the checksum but the state byte, which changes.
  uint32_t h = Fnv1a(b.data(), kStateAt);
  return Fnv1a(b.data() + kStateAt + 1, b.size() - 4 - kStateAt - 1, h);
}

std::vector<uint8_t> Encode(const Plan &plan, char state) {
  std::vector<uint8_t> b(kMagic, kMagic + kMagicBytes);
  b.push_back(static_cast<uint8_t>(state));
  for (const std::string *s : {&plan.TempDb, &plan.Db, &plan.TempIdx, &plan.Idx}) {
    uint8_t len[2];
    format::PutU16(len, static_cast<uint16_t>(s->size()));
    b.insert(b.end(), len, len + 2);
    b.insert(b.end(), s->begin(), s->end());
  }
  b.resize(b.size() + 4);
  format::PutU32(b.data() + b.size() - 4, Checksum(b));
  return b;
}

bool IsTempOf(const std::string &temp, const std::string &target) {
  // "<target>.purge-<digits>-<hex digits>"
  const std::string head = target + kTempMark;
  if (temp.size() <= head.size() || temp.compare(0, head.size(), head) != 0) return false;
  size_t k = head.size();
  const size_t digits = k;
  while (k < temp.size() && temp[k] >= '0' && temp[k] <= '9') ++k;
  if (k == digits || k >= temp.size() || temp[k] != '-') return false;
  const size_t hex = ++k;
  for (; k < temp.size(); ++k) {
    const char c = temp[k];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return k > hex;
}

// Reads back a journal; false when it is not whole or names as temporaries
// anything but names of the temporary form beside their targets.
bool Decode(const std::vector<uint8_t> &b, Plan *plan, char *state) {
  if (b.size() < kMagicBytes + 1 + 4 * 2 + 4) return false;
  if (std::memcmp(b.data(), kMagic, kMagicBytes) != 0) return false;
  if (format::GetU32(b.data() + b.size() - 4) != Checksum(b)) return false;
  *state = static_cast<char>(b[kStateAt]);
  if (*state != 'P' && *state != 'C') return false;
  size_t at = kStateAt + 1;
  const size_t end = b.size() - 4;
  for (std::string *s : {&plan->TempDb, &plan->Db, &plan->TempIdx, &plan->Idx}) {
    if (at + 2 > end) return false;
    const size_t len = format::GetU16(b.data() + at);
    at += 2;
    if (len > end - at) return false;
    s->assign(reinterpret_cast<const char *>(b.data() + at), len);
    at += len;
  }
  if (at != end) return false;
  if (!IsTempOf(plan->TempDb, plan->Db)) return false;
  if (plan->Idx.empty()) return plan->TempIdx.empty();
  return IsTempOf(plan->TempIdx, plan->Idx);
}

// 1 when both names name the same file, 0 when they do not (or one names
// none), -1 when one cannot be examined. The journal holds absolute names;
// the database may be opened by any other name of the same file.
int SameFile(const std::string &a, const std::string &b) {
  if (a == b) return 1;
  pf::FileId x, y;
  for (auto [name, id] : {std::pair{&a, &x}, std::pair{&b, &y}}) {
    const int e = pf::StatPath(name->c_str(), id);
    if (e == ENOENT) return 0;
    if (e != 0) return -1;
  }
  return x.SameFileAs(y) ? 1 : 0;
}

// The directory part of a name ("" for the current directory).
std::string DirectoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Syncs the directories of both targets (once when they share one).
int SyncDirectories(const Plan &plan) {
  int e = pf::SyncDirectoryOf(plan.Db.c_str());
  if (e == 0 && !plan.Idx.empty() && DirectoryOf(plan.Idx) != DirectoryOf(plan.Db))
    e = pf::SyncDirectoryOf(plan.Idx.c_str());
  return e;
}

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Names a replacement tries for its temporaries before it gives up.
constexpr int kNameAttempts = 8;

}  // namespace

std::string JournalPath(const std::string &db) { return db + "-purge"; }

std::string AbsolutePath(const std::string &name) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(name, ec);
  return ec ? std::string() : p.string();
}

std::string TempPath(const std::string &target) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    uint64_t s = 0;
    try {
      std::random_device rd;
      s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
    }
    return s;
  }();
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t r = SplitMix(seed ^ SplitMix(now ^ (counter.fetch_add(1) << 1)));
  char tail[64];
  std::snprintf(tail, sizeof tail, "%s%ld-%016llx", kTempMark, pf::ProcessId(),
                static_cast<unsigned long long>(r));
  return target + tail;
}

Journal::~Journal() {
  if (H != pf::kBadHandle) pf::Close(H);
}

Status Journal::Begin(const Plan &plan) {
  if (plan.TempDb.size() > kMaxName || plan.Db.size() > kMaxName ||
      plan.TempIdx.size() > kMaxName || plan.Idx.size() > kMaxName)
    return Status::BadArgument;
  Path = JournalPath(plan.Db);
  if (pf::CreateExclusive(Path.c_str(), &H) != 0) return Status::IoError;
  Made = true;
  const std::vector<uint8_t> b = Encode(plan, 'P');
  if (pf::WriteAt(H, 0, b.data(), b.size()) != 0 || pf::Sync(H) != 0 ||
      pf::SyncDirectoryOf(Path.c_str()) != 0) {
    Remove();
    return Status::IoError;
  }
  return Status::Ok;
}

Status Journal::SetState(char state, bool *written) {
  if (written != nullptr) *written = false;
  if (H == pf::kBadHandle) return Status::IoError;
  const uint8_t s = static_cast<uint8_t>(state);
  if (pf::WriteAt(H, kStateAt, &s, 1) != 0) return Status::IoError;
  if (written != nullptr) *written = true;
  return pf::Sync(H) == 0 ? Status::Ok : Status::IoError;
}

Status Journal::Remove() {
  if (H != pf::kBadHandle) {
    pf::Close(H);
    H = pf::kBadHandle;
  }
  if (!Made) return Status::Ok;
  const int e = pf::Remove(Path.c_str());
  if (e != 0 && e != ENOENT) return Status::IoError;
  Made = false;
  return pf::SyncDirectoryOf(Path.c_str()) == 0 ? Status::Ok : Status::IoError;
}

int Recover(const std::string &db) {
  const std::string path = JournalPath(db);
  pf::FileId id;
  int e = pf::StatPath(path.c_str(), &id);
  if (e == ENOENT) return 0;
  if (e != 0) return -1;

  pf::Handle h = pf::kBadHandle;
  e = pf::OpenExisting(path.c_str(), &h);
  if (e == ENOENT) return 0;  // another open finished it meanwhile
  if (e != 0) return -1;
  std::vector<uint8_t> b(kMaxJournalBytes + 1);
  size_t got = 0;
  e = pf::ReadAt(h, 0, b.data(), b.size(), &got);
  pf::Close(h);
  if (e != 0) return -1;
  b.resize(got);

  Plan plan;
  char state = 0;
  bool whole = Decode(b, &plan, &state);
  if (whole) {
    // A journal that names another database is not this one's.
    const int same = SameFile(plan.Db, db);
    if (same < 0) return -1;
    whole = same == 1;
  }
  if (whole && state == 'C') {
    // Committed: the new pair stands. A temporary that is gone was renamed
    // already.
    using Move = std::pair<const std::string *, const std::string *>;
    for (auto [temp, target] : {Move{&plan.TempDb, &plan.Db}, Move{&plan.TempIdx, &plan.Idx}}) {
      if (temp->empty()) continue;
      e = pf::StatPath(temp->c_str(), &id);
      if (e == ENOENT) continue;
      if (e != 0) return -1;
      e = pf::Rename(temp->c_str(), target->c_str());
      if (e != 0 && e != ENOENT) return -1;
    }
    if (SyncDirectories(plan) != 0) return -1;
  } else if (whole) {
    // Prepared only: the old pair stands; what the purge made goes.
    for (const std::string *temp : {&plan.TempDb, &plan.TempIdx}) {
      if (temp->empty()) continue;
      e = pf::Remove(temp->c_str());
      if (e != 0 && e != ENOENT) return -1;
    }
  }
  e = pf::Remove(path.c_str());
  if (e != 0 && e != ENOENT) return -1;
  if (pf::SyncDirectoryOf(path.c_str()) != 0) return -1;
  return 1;
}

Replacement::~Replacement() {
  if (!Committed) Abandon();
  CloseTemps();
}

Status Replacement::Prepare() {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    P.TempDb = TempPath(P.Db);
    P.TempIdx = HasIndex() ? TempPath(P.Idx) : std::string();
    Status s = J.Begin(P);
    if (s != Status::Ok) return s;
    int e = pf::CreateExclusive(P.TempDb.c_str(), &Db);
    if (e == 0) {
      DbMade = true;
      // Whoever opens the new database once it is in place waits until
      // the replacement is complete.
      if (pf::Lock(Db) != 0) return Status::IoError;
      if (!HasIndex()) return Status::Ok;
      e = pf::CreateExclusive(P.TempIdx.c_str(), &Idx);
      if (e == 0) {
        IdxMade = true;
        return Status::Ok;
      }
    }
    if (e != EEXIST) return Status::IoError;
    Abandon();
    if (J.Exists()) return Status::IoError;  // could not be taken back
  }
  return Status::IoError;
}

Status Replacement::Flush() {
  if (pf::Sync(Db) != 0) return Status::IoError;
  if (HasIndex() && pf::Sync(Idx) != 0) return Status::IoError;
  return SyncDirectories() == 0 ? Status::Ok : Status::IoError;
}

Status Replacement::Commit() {
  if (J.Commit(&CommitWritten) != Status::Ok) return Status::IoError;
  Committed = true;
  return Status::Ok;
}

bool Replacement::TakeBack() {
  Abandon();
  if (!CommitStands) return true;
  Committed = true;
  return false;
}

void Replacement::Finish() {
  if (pf::Rename(P.TempDb.c_str(), P.Db.c_str()) != 0) return;
  DbMade = false;
  if (HasIndex()) {
    if (pf::Rename(P.TempIdx.c_str(), P.Idx.c_str()) != 0) return;
    IdxMade = false;
  }
  if (SyncDirectories() != 0) return;
  J.Remove();
}

int Replacement::SyncDirectories() {
  int e = pf::SyncDirectoryOf(P.Db.c_str());
  if (e == 0 && HasIndex()) e = pf::SyncDirectoryOf(P.Idx.c_str());
  return e;
}

void Replacement::CloseTemps() {
  if (Db != pf::kBadHandle) pf::Close(Db);
  if (Idx != pf::kBadHandle) pf::Close(Idx);
  Db = Idx = pf::kBadHandle;
}

// Takes back what Prepare and the writing made. The temporaries go before
// the journal, so one that cannot be removed stays named there for the next
// open. When the commit's state byte was written but could not be made
// durable, whether it will be seen is unknown: it is set back to 'P' first;
// if even that write fails, the journal goes first (without it the
// temporaries are plain files), and if it cannot be unlinked it still says
// 'C' (CommitStands): everything stays and the next open finishes the
// replacement. (An unlinked journal whose directory could not be synced is
// gone for every later open: the temporaries must go too.)
void Replacement::Abandon() {
  CloseTemps();
  if (CommitWritten && J.Exists()) {
    bool reverted = false;
    J.Revert(&reverted);
    if (!reverted) {
      J.Remove();
      if (J.Exists()) {
        CommitStands = true;
        return;
      }
    }
  }
  // Whether the temporary is gone (or was never made).
  auto removeTemp = [](const std::string &name, bool *made) {
    if (*made) {
      const int e = pf::Remove(name.c_str());
      if (e == 0 || e == ENOENT) *made = false;
    }
    return !*made;
  };
  const bool dbGone = removeTemp(P.TempDb, &DbMade);
  const bool idxGone = removeTemp(P.TempIdx, &IdxMade);
  if (dbGone && idxGone) J.Remove();
}

}  // namespace merix::purge
