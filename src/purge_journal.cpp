#include "purge_journal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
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

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kSeparators[] = "/\\";
#else
constexpr char kSeparators[] = "/";
#endif

constexpr char kMagic[] = "merix purge journal 2\n";
constexpr char kMagicV1[] = "merix purge journal 1\n";  // every name absolute
constexpr char kPatchMagic[] = "merix patch journal 1\n";
constexpr size_t kMagicBytes = sizeof kMagic - 1;
static_assert(sizeof kMagicV1 - 1 == kMagicBytes && sizeof kPatchMagic - 1 == kMagicBytes);
constexpr size_t kStateAt = kMagicBytes;
constexpr size_t kMaxName = 4096;
constexpr size_t kMaxPatchWrites = 64;
constexpr size_t kMaxPatchBytes = 4096;
constexpr size_t kMaxJournalBytes =
    kMagicBytes + 1 + 4 * (2 + kMaxName) + 4 + kMaxPatchWrites * (11 + kMaxPatchBytes) + 4;
// The commands whose temporaries a journal may name.
constexpr const char *kCommands[] = {"purge", "import", "reindex"};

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

// The directory part of a name ("" for the current directory).
std::string DirectoryOf(const std::string &path) {
  const size_t slash = path.find_last_of(kSeparators);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A name as a journal in `dir` stores it: without the directory when it
// lies there; elsewhere the way to it from `dir` ("../idx/P.IDX"), taken
// between the directories' physical names (symbolic links resolved) so
// that the system's ".." walks it the same way, and a move of a directory
// holding both keeps it; absolute when there is no such way (another
// drive).
std::string Stored(const std::string &name, const std::string &dir) {
  if (name.empty()) return name;
  if (DirectoryOf(name) == dir) return name.substr(dir.size());
  std::error_code ec;
  const fs::path from = fs::weakly_canonical(dir.empty() ? fs::path(".") : fs::path(dir), ec);
  fs::path to;
  if (!ec) to = fs::weakly_canonical(name, ec);
  if (!ec) {
    const fs::path rel = to.lexically_relative(from);
    if (!rel.empty()) return rel.string();
  }
  const std::string abs = AbsolutePath(name);
  return abs.empty() ? name : abs;
}

// A stored name as a file name: relative ones lie in the journal's `dir`.
std::string Resolved(const std::string &stored, const std::string &dir) {
  if (stored.empty() || fs::path(stored).is_absolute()) return stored;
  return dir + stored;
}

void PutName(std::vector<uint8_t> *b, const std::string &s) {
  uint8_t len[2];
  format::PutU16(len, static_cast<uint16_t>(s.size()));
  b->insert(b->end(), len, len + 2);
  b->insert(b->end(), s.begin(), s.end());
}

void Seal(std::vector<uint8_t> *b) {
  b->resize(b->size() + 4);
  format::PutU32(b->data() + b->size() - 4, Checksum(*b));
}

std::vector<uint8_t> Encode(const Plan &plan, char state, const std::string &dir) {
  std::vector<uint8_t> b(kMagic, kMagic + kMagicBytes);
  b.push_back(static_cast<uint8_t>(state));
  for (const std::string *s : {&plan.TempDb, &plan.Db, &plan.TempIdx, &plan.Idx}) {
    const std::string name = Stored(*s, dir);
    if (name.size() > kMaxName) return {};
    PutName(&b, name);
  }
  Seal(&b);
  return b;
}

bool IsTempOf(const std::string &temp, const std::string &target) {
  // "<target>.<command>-<digits>-<hex digits>"
  size_t k = 0;
  for (const char *command : kCommands) {
    const std::string head = target + "." + command + "-";
    if (temp.size() > head.size() && temp.compare(0, head.size(), head) == 0) k = head.size();
  }
  if (k == 0) return false;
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

bool IsMagic(const std::vector<uint8_t> &b, const char *magic) {
  return b.size() >= kMagicBytes && std::memcmp(b.data(), magic, kMagicBytes) == 0;
}

// Reads a stored name at *at (before `end`) as a file name.
bool GetName(const std::vector<uint8_t> &b, size_t *at, size_t end, const std::string &dir,
             std::string *s) {
  if (*at + 2 > end) return false;
  const size_t len = format::GetU16(b.data() + *at);
  *at += 2;
  if (len > end - *at) return false;
  s->assign(reinterpret_cast<const char *>(b.data() + *at), len);
  if (s->find('\0') != std::string::npos) return false;
  *at += len;
  *s = Resolved(*s, dir);
  return true;
}

// Whole, of a known form, with the right checksum and a known state.
bool Sealed(const std::vector<uint8_t> &b, char *state) {
  if (b.size() < kMagicBytes + 1 + 4 * 2 + 4) return false;
  if (format::GetU32(b.data() + b.size() - 4) != Checksum(b)) return false;
  *state = static_cast<char>(b[kStateAt]);
  return *state == 'P' || *state == 'C';
}

// Reads back a replacement journal that lies in `dir`; false when it is not
// whole or names as temporaries anything but names of the temporary form
// beside their targets.
bool Decode(const std::vector<uint8_t> &b, const std::string &dir, Plan *plan, char *state) {
  if (!IsMagic(b, kMagic) && !IsMagic(b, kMagicV1)) return false;
  if (!Sealed(b, state)) return false;
  size_t at = kStateAt + 1;
  const size_t end = b.size() - 4;
  for (std::string *s : {&plan->TempDb, &plan->Db, &plan->TempIdx, &plan->Idx})
    if (!GetName(b, &at, end, dir, s)) return false;
  if (at != end || plan->Db.empty()) return false;
  if (plan->TempDb.empty() ? plan->Idx.empty() : !IsTempOf(plan->TempDb, plan->Db)) return false;
  if (plan->Idx.empty()) return plan->TempIdx.empty();
  return IsTempOf(plan->TempIdx, plan->Idx);
}

std::vector<uint8_t> EncodePatch(const std::string &db, const std::string &idx,
                                 const std::vector<PatchWrite> &writes, const std::string &dir) {
  std::vector<uint8_t> b(kPatchMagic, kPatchMagic + kMagicBytes);
  b.push_back('C');
  const std::string d = Stored(db, dir), x = Stored(idx, dir);
  if (d.size() > kMaxName || x.size() > kMaxName || writes.size() > kMaxPatchWrites) return {};
  for (const PatchWrite &w : writes)
    if (w.Bytes.size() > kMaxPatchBytes) return {};
  PutName(&b, d);
  PutName(&b, x);
  uint8_t v[4];
  format::PutU32(v, static_cast<uint32_t>(writes.size()));
  b.insert(b.end(), v, v + 4);
  for (const PatchWrite &w : writes) {
    b.push_back(w.Index ? 1 : 0);
    const uint64_t at = static_cast<uint64_t>(w.At);
    format::PutU32(v, static_cast<uint32_t>(at));
    b.insert(b.end(), v, v + 4);
    format::PutU32(v, static_cast<uint32_t>(at >> 32));
    b.insert(b.end(), v, v + 4);
    format::PutU16(v, static_cast<uint16_t>(w.Bytes.size()));
    b.insert(b.end(), v, v + 2);
    b.insert(b.end(), w.Bytes.begin(), w.Bytes.end());
  }
  Seal(&b);
  return b;
}

bool DecodePatch(const std::vector<uint8_t> &b, const std::string &dir, std::string *db,
                 std::string *idx, std::vector<PatchWrite> *writes) {
  char state = 0;
  if (!IsMagic(b, kPatchMagic) || !Sealed(b, &state) || state != 'C') return false;
  size_t at = kStateAt + 1;
  const size_t end = b.size() - 4;
  if (!GetName(b, &at, end, dir, db) || !GetName(b, &at, end, dir, idx) || db->empty())
    return false;
  if (at + 4 > end) return false;
  const uint32_t n = format::GetU32(b.data() + at);
  at += 4;
  if (n > kMaxPatchWrites) return false;
  for (uint32_t k = 0; k < n; ++k) {
    if (at + 11 > end) return false;
    PatchWrite w;
    w.Index = b[at] == 1;
    if (b[at] > 1) return false;
    const uint64_t lo = format::GetU32(b.data() + at + 1), hi = format::GetU32(b.data() + at + 5);
    const uint64_t off = lo | (hi << 32);
    const size_t len = format::GetU16(b.data() + at + 9);
    at += 11;
    if (off > static_cast<uint64_t>(INT32_MAX) || len > end - at) return false;
    if (w.Index && idx->empty()) return false;
    w.At = static_cast<int64_t>(off);
    w.Bytes.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                   b.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    writes->push_back(std::move(w));
  }
  return at == end;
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

// An error in words, "the disk is full" for ENOSPC.
std::string Reason(int e) { return e == ENOSPC ? "the disk is full" : pf::ErrorText(e); }

// Names a replacement tries for its temporaries before it gives up.
constexpr int kNameAttempts = 8;

}  // namespace

std::string JournalPath(const std::string &db) { return ResolveLink(db) + "-purge"; }

std::string ResolveLink(const std::string &name) {
  std::string at = name;
  // As many links as the system follows in one name.
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec)) || ec) return at;
    fs::path to = fs::read_symlink(at, ec);
    if (ec) return at;
    if (to.is_relative()) to = fs::path(at).parent_path() / to;
    at = to.string();
  }
  return at;
}

Found Look(const std::string &db) {
  Found f;
  f.Path = JournalPath(db);
  pf::FileId id;
  const int e = pf::LinkStatPath(f.Path.c_str(), &id);
  if (e == ENOENT) return f;
  if (e != 0) {
    f.What = Found::Unreadable;
    f.Text = pf::ErrorText(e);
    return f;
  }
  f.What = Found::NotAJournal;
  if (id.Symlink)
    f.Text = "a symbolic link";
  else if (id.Fifo)
    f.Text = "a FIFO (named pipe)";
  else if (id.Directory)
    f.Text = "a directory";
  else if (!id.Regular)
    f.Text = "a device or socket";
  else
    f.What = Found::Journal;
  return f;
}

std::vector<std::string> Leftovers(const std::string &target) {
  std::vector<std::string> out;
  const std::string real = ResolveLink(target);
  const std::string dir = DirectoryOf(real);
  const std::string base = real.substr(dir.size());
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : fs::path(dir), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsTempOf(name, base)) out.push_back(dir + name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string AbsolutePath(const std::string &name) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(name, ec);
  return ec ? std::string() : p.string();
}

std::string TempPath(const std::string &target, const char *command) {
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
  char tail[96];
  std::snprintf(tail, sizeof tail, ".%.16s-%ld-%016llx", command, pf::ProcessId(),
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
  const std::vector<uint8_t> b = Encode(plan, 'P', DirectoryOf(Path));
  if (b.empty()) return Status::BadArgument;
  if (pf::CreateExclusive(Path.c_str(), &H) != 0) return Status::IoError;
  Made = true;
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

namespace {

// Writes a repair's bytes (again) and makes them durable.
int ApplyPatch(const std::string &db, const std::string &idx,
               const std::vector<PatchWrite> &writes) {
  pf::Handle h[2] = {pf::kBadHandle, pf::kBadHandle};
  int e = 0;
  for (int f = 0; f < 2 && e == 0; ++f) {
    if (f == 1 && idx.empty()) break;
    e = pf::OpenExisting((f == 0 ? db : idx).c_str(), &h[f]);
  }
  for (const PatchWrite &w : writes) {
    if (e != 0) break;
    e = pf::WriteAt(h[w.Index ? 1 : 0], w.At, w.Bytes.data(), w.Bytes.size());
  }
  for (pf::Handle x : h) {
    if (x == pf::kBadHandle) continue;
    if (e == 0) e = pf::Sync(x);
    pf::Close(x);
  }
  return e;
}

// The journal at `path` for database `db`, as Recover handles it.
int RecoverAt(const std::string &path, const std::string &db, Outcome *what) {
  pf::FileId id;
  int e = pf::LinkStatPath(path.c_str(), &id);
  if (e == ENOENT) return 0;
  if (e != 0) return -1;
  // Not a journal: never opened (a FIFO would block), never followed.
  if (id.Symlink || !id.Regular) return 0;

  pf::Handle h = pf::kBadHandle;
  e = pf::OpenExisting(path.c_str(), &h);
  if (e == ENOENT) return 0;  // another open finished it meanwhile
  if (e != 0) return -1;
  pf::FileId opened;
  if (pf::Stat(h, &opened) != 0) {
    pf::Close(h);
    return -1;
  }
  if (!opened.Regular || !opened.SameFileAs(id)) {
    pf::Close(h);  // replaced by something else since it was looked at
    return 0;
  }
  std::vector<uint8_t> b(kMaxJournalBytes + 1);
  size_t got = 0;
  e = pf::ReadAt(h, 0, b.data(), b.size(), &got);
  pf::Close(h);
  if (e != 0) return -1;
  b.resize(got);

  const std::string dir = DirectoryOf(path);
  Outcome done = Outcome::Discarded;
  if (IsMagic(b, kPatchMagic)) {
    std::string pdb, pidx;
    std::vector<PatchWrite> writes;
    if (DecodePatch(b, dir, &pdb, &pidx, &writes)) {
      const int same = SameFile(pdb, db);
      if (same < 0) return -1;
      if (same == 1) {
        if (ApplyPatch(pdb, pidx, writes) != 0) return -1;
        done = Outcome::Completed;
      }
    }
  } else {
    Plan plan;
    char state = 0;
    bool whole = Decode(b, dir, &plan, &state);
    if (whole) {
      // A journal that names another database is not this one's.
      const int same = SameFile(plan.Db, db);
      if (same < 0) return -1;
      whole = same == 1;
    }
    if (whole && state == 'C') {
      // Committed: the new pair stands. A temporary that is gone was
      // renamed already.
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
      done = Outcome::Completed;
    } else if (whole) {
      // Prepared only: the old pair stands; what the replacement made goes.
      for (const std::string *temp : {&plan.TempDb, &plan.TempIdx}) {
        if (temp->empty()) continue;
        e = pf::Remove(temp->c_str());
        if (e != 0 && e != ENOENT) return -1;
      }
      done = Outcome::Undone;
    }
  }
  e = pf::Remove(path.c_str());
  if (e != 0 && e != ENOENT) return -1;
  if (pf::SyncDirectoryOf(path.c_str()) != 0) return -1;
  if (what != nullptr) *what = done;
  return 1;
}

}  // namespace

int RecoverNotLink(const std::string &db) { return RecoverAt(db + "-purge", db, nullptr); }

int Recover(const std::string &db, Outcome *what) {
  if (what != nullptr) *what = Outcome::Nothing;
  const std::string path = JournalPath(db);
  int r = RecoverAt(path, db, what);
  // Earlier versions kept the journal beside a symbolic link itself.
  if (r == 0 && path != db + "-purge") r = RecoverAt(db + "-purge", db, what);
  return r;
}

Status PatchJournal::Begin(const std::string &db, const std::string &idx,
                           const std::vector<PatchWrite> &w) {
  Path = JournalPath(db);
  const std::vector<uint8_t> b =
      EncodePatch(ResolveLink(db), idx.empty() ? idx : ResolveLink(idx), w, DirectoryOf(Path));
  if (b.empty()) return Status::BadArgument;
  pf::Handle h = pf::kBadHandle;
  if (pf::CreateExclusive(Path.c_str(), &h) != 0) return Status::IoError;
  Made = true;
  int e = pf::WriteAt(h, 0, b.data(), b.size());
  if (e == 0) e = pf::Sync(h);
  pf::Close(h);
  if (e == 0) e = pf::SyncDirectoryOf(Path.c_str());
  if (e != 0) {
    End();
    return Status::IoError;
  }
  return Status::Ok;
}

Status PatchJournal::End() {
  if (!Made) return Status::Ok;
  const int e = pf::Remove(Path.c_str());
  if (e != 0 && e != ENOENT) return Status::IoError;
  Made = false;
  return pf::SyncDirectoryOf(Path.c_str()) == 0 ? Status::Ok : Status::IoError;
}

Replacement::Replacement(Plan targets, const char *command, bool indexOnly)
    : P(std::move(targets)), Command(command), IndexOnly(indexOnly) {
  P.Db = ResolveLink(P.Db);
  if (!P.Idx.empty()) P.Idx = ResolveLink(P.Idx);
}

Replacement::~Replacement() {
  if (!Committed) Abandon();
  CloseTemps();
}

Status Replacement::Prepare() {
  // Gives the temporary just made for `target` what the owner set on it.
  auto keep = [&](const std::string &target, pf::Handle h) {
    const int e = pf::KeepAttributes(target.c_str(), h);
    if (e == EPERM)
      Why = target + ": its owner and group cannot be given to a new file by this user, so it " +
            "is not replaced (run this as its owner or as root)";
    else if (e != 0)
      Why = target +
            ": its mode and attributes could not be given to the new file: " + pf::ErrorText(e);
    return e == 0;
  };
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    P.TempDb = IndexOnly ? std::string() : TempPath(P.Db, Command);
    P.TempIdx = HasIndex() ? TempPath(P.Idx, Command) : std::string();
    Status s = J.Begin(P);
    if (s != Status::Ok) {
      const int failure = pf::LastFailure();  // before the look below
      const Found f = Look(P.Db);
      if (f.What == Found::NotAJournal)
        Why = f.Path + ": is " + f.Text + ", not a journal; nothing is replaced while it is " +
              "there (remove it)";
      else
        Why = f.Path + ": the journal could not be made: " + Reason(failure);
      return s;
    }
    int e = 0;
    const std::string *failed = &P.Db;
    if (!IndexOnly) {
      e = pf::CreateExclusive(P.TempDb.c_str(), &Db);
      if (e == 0) {
        DbMade = true;
        if (!keep(P.Db, Db)) return Status::IoError;
        // Whoever opens the new database once it is in place waits until
        // the replacement is complete.
        if (pf::Lock(Db) != 0) return Status::IoError;
      }
    }
    if (e == 0 && HasIndex()) {
      failed = &P.Idx;
      e = pf::CreateExclusive(P.TempIdx.c_str(), &Idx);
      if (e == 0) {
        IdxMade = true;
        if (!keep(P.Idx, Idx)) return Status::IoError;
      }
    }
    if (e == 0) return Status::Ok;
    if (e != EEXIST) {
      Why = *failed + ": no temporary file could be made beside it: " + Reason(e);
      return Status::IoError;
    }
    Abandon();
    if (J.Exists()) return Status::IoError;  // could not be taken back
  }
  Why = P.Db + ": no free name for a temporary file beside it";
  return Status::IoError;
}

Status Replacement::Flush() {
  if (!IndexOnly && pf::Sync(Db) != 0) return Status::IoError;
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
  if (!IndexOnly) {
    if (pf::Rename(P.TempDb.c_str(), P.Db.c_str()) != 0) return;
    DbMade = false;
  }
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
