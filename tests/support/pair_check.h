// What the reliability suites look at after a fault, a crash or a race:
// the records of a database file read straight from its bytes, the
// verifier's findings on a pair and the rebuild of its index file (what
// `merix check` and `merix reindex` run), a small check of its own that
// tells an interrupted append from two files that are not one pair, and
// the directory as a tree of files for byte comparisons.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bulk.h"
#include "format.h"
#include "index.h"
#include "platform/platform.h"
#include "support/tempdir.h"
#include "verifier.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace merix::test {

namespace fmt_ = merix::format;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// The directory as files

using Tree = std::map<std::string, Bytes>;

// Every regular file below `dir` (default: the current directory), by
// relative name; none when `dir` does not exist.
inline Tree Snapshot(const std::filesystem::path &dir = ".") {
  Tree t;
  if (!std::filesystem::exists(dir)) return t;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      t[e.path().lexically_relative(dir).generic_string()] = ReadFile(e.path());
  return t;
}

inline std::set<std::string> Names(const Tree &t) {
  std::set<std::string> s;
  for (const auto &[name, bytes] : t) s.insert(name);
  return s;
}

// Makes the tree below the current directory exactly `t` again.
inline void Restore(const Tree &t) {
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::recursive_directory_iterator("."))
    if (e.is_regular_file()) files.push_back(e.path());
  for (const auto &f : files) std::filesystem::remove(f);
  for (const auto &[name, bytes] : t) {
    const std::filesystem::path p(name);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    WriteFile(p, bytes);
  }
}

// A failed close injected through the seams keeps the descriptor (close(2)
// itself always releases it); this releases whatever this process still
// holds below `dir`, so a lock kept that way cannot block the next open.
inline void ReleaseDescriptorsIn([[maybe_unused]] const std::filesystem::path &dir) {
#ifdef __linux__
  for (int fd : DescriptorsIn(dir)) ::close(fd);
#endif
}

// ---------------------------------------------------------------------------
// Records as the bytes hold them

struct StoredRecord {
  int32_t Number = 0;  // from 1
  bool Deleted = false;
  Bytes Image;
};

// Whole slots of `slot` bytes after the header of the database file `db`.
inline int64_t WholeSlots(const Bytes &db, int64_t slot) {
  return (static_cast<int64_t>(db.size()) - static_cast<int64_t>(fmt_::kDBHeaderBytes)) / slot;
}

// The records within the count whose slots are whole (empty when the file
// has no readable header).
inline std::vector<StoredRecord> RecordsOf(const Bytes &db) {
  std::vector<StoredRecord> out;
  if (db.size() < fmt_::kDBHeaderBytes) return out;
  const int32_t size = fmt_::GetI32(db.data() + fmt_::kDBSizeOfRecordOffset);
  const int32_t count = fmt_::GetI32(db.data() + fmt_::kDBNumberOfRecsOffset);
  if (size < 1 || size > fmt_::kMaxRecordBytes || count < 0) return out;
  const size_t slot = static_cast<size_t>(size) + fmt_::kMarkBytes;
  for (int32_t r = 1; r <= count; ++r) {
    const size_t at = fmt_::kDBHeaderBytes + static_cast<size_t>(r - 1) * slot;
    if (at + slot > db.size()) break;
    StoredRecord s;
    s.Number = r;
    s.Deleted = db[at] == fmt_::kDeletedByte;
    s.Image.assign(db.begin() + static_cast<ptrdiff_t>(at + fmt_::kMarkBytes),
                   db.begin() + static_cast<ptrdiff_t>(at + slot));
    out.push_back(std::move(s));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The check of a pair

struct Issue {
  bool InIndex = false;  // the index file holds it (a rebuild mends it)
  std::string Code;
  std::string Message;
};

inline std::string Describe(const std::vector<Issue> &issues, size_t most = 8) {
  std::string s;
  for (size_t k = 0; k < issues.size() && k < most; ++k)
    s += (issues[k].InIndex ? "  index: " : "  database: ") + issues[k].Code + ": " +
         issues[k].Message + "\n";
  if (issues.size() > most) s += "  ... " + std::to_string(issues.size() - most) + " more\n";
  return s;
}

inline bool OnlyInIndex(const std::vector<Issue> &issues) {
  return std::all_of(issues.begin(), issues.end(), [](const Issue &i) { return i.InIndex; });
}

// Every inconsistency of the database file `dbPath` and its index file
// `idxPath` (empty: none). Database: a header that no open accepts, a count
// that reaches past the file, whole slots beyond the count. Index: a
// header too short, lists whose links, back links, ends or key order are
// wrong, a node in two lists, a node that names no record within the
// count, a key or a mark that disagrees with its record, a record with no
// node or two in a list, nodes no list reaches. Every walk is bounded.
inline std::vector<Issue> CheckPair(const std::filesystem::path &dbPath,
                                    const std::filesystem::path &idxPath) {
  std::vector<Issue> out;
  auto db_issue = [&](const char *code, std::string msg) { out.push_back({false, code, msg}); };
  auto ix_issue = [&](const char *code, std::string msg) { out.push_back({true, code, msg}); };
  const Bytes db = ReadFile(dbPath);
  if (db.size() < fmt_::kDBHeaderBytes) {
    db_issue("db-header", "file of " + std::to_string(db.size()) + " bytes");
    return out;
  }
  const int32_t size = fmt_::GetI32(db.data() + fmt_::kDBSizeOfRecordOffset);
  const int32_t count = fmt_::GetI32(db.data() + fmt_::kDBNumberOfRecsOffset);
  if (size < 1 || size > fmt_::kMaxRecordBytes || count < 0) {
    db_issue("db-header",
             "record size " + std::to_string(size) + ", count " + std::to_string(count));
    return out;
  }
  const int64_t slot = size + static_cast<int64_t>(fmt_::kMarkBytes);
  const int64_t whole = WholeSlots(db, slot);
  if (whole < count)
    db_issue("db-count-beyond-file",
             "count " + std::to_string(count) + ", whole slots " + std::to_string(whole));
  if (whole > count)
    db_issue(
        "db-slot-beyond-count",
        std::to_string(whole - count) + " whole slot(s) beyond the count " + std::to_string(count));
  const std::vector<StoredRecord> recs = RecordsOf(db);
  if (idxPath.empty()) return out;

  const Bytes ix = ReadFile(idxPath);
  if (ix.size() < fmt_::kIndexHeaderBytes) {
    ix_issue("idx-header", "file of " + std::to_string(ix.size()) + " bytes");
    return out;
  }
  const int64_t length = static_cast<int64_t>(ix.size());
  const int64_t capacity = fmt_::NodeCapacity(length);
  auto node = [&](int64_t at) { return ix.data() + at; };
  auto key_of = [&](int64_t at) {
    const char *v = reinterpret_cast<const char *>(node(at) + fmt_::kNodeValueOffset);
    return std::string_view(v, strnlen(v, fmt_::kNodeValueBytes));
  };
  std::map<int64_t, int> owner;  // node offset -> list
  for (int i = 0; i < fmt_::kIndexCount; ++i) {
    const std::string L = "list " + std::to_string(i) + ": ";
    const int32_t first = fmt_::GetI32(ix.data() + fmt_::ListFirstAt(i));
    const int32_t last = fmt_::GetI32(ix.data() + fmt_::ListLastAt(i));
    std::vector<int> seen(static_cast<size_t>(recs.size()) + 1, 0);
    if (first == 0) {
      if (last != 0)
        ix_issue("list-last", L + "empty but its last node is " + std::to_string(last));
    } else {
      int64_t pos = first, prev = 0, steps = 0;
      std::string_view prevKey;
      while (true) {
        if (!fmt_::IsNodeStart(pos, length)) {
          ix_issue("list-link", L + "link " + std::to_string(pos) + " after " +
                                    std::to_string(prev) + " is no node");
          break;
        }
        if (++steps > capacity || owner.count(pos)) {
          ix_issue(owner.count(pos) && owner[pos] != i ? "node-in-two-lists" : "list-cycle",
                   L + "node " + std::to_string(pos) + " reached again");
          break;
        }
        owner[pos] = i;
        const int32_t back = fmt_::GetI32(node(pos) + fmt_::kNodePreviousOffset);
        if (back != prev)
          ix_issue("list-back-link", L + "node " + std::to_string(pos) + " links back to " +
                                         std::to_string(back) + ", expected " +
                                         std::to_string(prev));
        const std::string_view k = key_of(pos);
        if (steps > 1 && std::string_view(prevKey).compare(k) > 0)
          ix_issue("list-order", L + "node " + std::to_string(pos) + " out of key order");
        prevKey = k;
        const int32_t dbo = fmt_::GetI32(node(pos) + fmt_::kNodeDBOffsetOffset);
        const int64_t rel = static_cast<int64_t>(dbo) - static_cast<int64_t>(fmt_::kDBHeaderBytes);
        if (rel >= 0 && rel % slot == 0 && rel / slot >= static_cast<int64_t>(recs.size()) &&
            rel / slot < whole) {
          // An append interrupted before it raised the count.
          ix_issue("node-beyond-count", L + "node " + std::to_string(pos) + " names the slot at " +
                                            std::to_string(dbo) + ", beyond the count");
        } else if (rel < 0 || rel % slot != 0 || rel / slot >= static_cast<int64_t>(recs.size())) {
          ix_issue("node-dboffset", L + "node " + std::to_string(pos) + " names offset " +
                                        std::to_string(dbo) + ", no slot of the file");
        } else {
          const StoredRecord &r = recs[static_cast<size_t>(rel / slot)];
          ++seen[static_cast<size_t>(r.Number)];
          merix::INDEX::Key want;
          merix::INDEX::BuildKeyFrom(ix.data(), i, r.Image.data(), r.Image.size(), &want);
          if (want.View() != k)
            ix_issue("key-mismatch", L + "node " + std::to_string(pos) + " holds \"" +
                                         std::string(k) + "\", record " + std::to_string(r.Number) +
                                         " gives \"" + std::string(want.View()) + "\"");
          const bool nodeDeleted = node(pos)[fmt_::kNodeMarkOffset] == fmt_::kDeletedByte;
          if (nodeDeleted != r.Deleted)
            ix_issue("mark-mismatch", L + "node " + std::to_string(pos) + " of record " +
                                          std::to_string(r.Number) + " marked " +
                                          (nodeDeleted ? "deleted" : "live"));
        }
        const int32_t next = fmt_::GetI32(node(pos) + fmt_::kNodeNextOffset);
        if (next == 0) {
          if (pos != last)
            ix_issue("list-last", L + "ends at " + std::to_string(pos) + ", header says " +
                                      std::to_string(last));
          break;
        }
        prev = pos;
        pos = next;
      }
    }
    for (size_t r = 1; r < seen.size(); ++r) {
      if (seen[r] == 0)
        ix_issue("record-without-node", L + "record " + std::to_string(r) + " has no node");
      else if (seen[r] > 1)
        ix_issue("record-two-nodes",
                 L + "record " + std::to_string(r) + " has " + std::to_string(seen[r]) + " nodes");
    }
  }
  for (int64_t n = 0; n < capacity; ++n) {
    const int64_t at = static_cast<int64_t>(fmt_::kIndexHeaderBytes) + n * fmt_::kNodeBytes;
    if (!owner.count(at))
      ix_issue("unreachable-node", "node " + std::to_string(at) + " is in no list");
  }
  return out;
}

// Findings that say the two files are not one pair (an index file whose
// nodes name the records of another database file).
inline bool Mixed(const std::vector<Issue> &issues) {
  return std::any_of(issues.begin(), issues.end(), [](const Issue &i) {
    return i.Code == "key-mismatch" || i.Code == "node-dboffset";
  });
}

// ---------------------------------------------------------------------------
// The verifier and the rebuild

// Findings a rebuild of the index file mends: those in the index file, and
// a record's missing nodes (reported at the record).
inline bool MendedByRebuild(const merix::Finding &f) {
  return f.File == merix::Finding::Where::Index || f.Code == "missing-node" ||
         f.Code == "missing-nodes";
}

// What the verifier finds in the pair. An interrupted append may leave
// whole slots beyond the count or a part of one (the next append covers or
// overwrites them): with `allowAppendTail`, those findings are left out.
inline std::vector<Issue> VerifyPair(const std::filesystem::path &db,
                                     const std::filesystem::path &idx, bool allowAppendTail = true,
                                     long *tails = nullptr) {
  std::vector<Issue> out;
  const merix::VerifyReport rep = merix::Verify(db.string(), idx.string());
  if (!rep.Opened) {
    out.push_back({false, "not-opened", rep.Error});
    return out;
  }
  const Bytes bytes = ReadFile(db);
  const int32_t count = fmt_::GetI32(bytes.data() + fmt_::kDBNumberOfRecsOffset);
  const int64_t slot = fmt_::GetI32(bytes.data() + fmt_::kDBSizeOfRecordOffset) +
                       static_cast<int64_t>(fmt_::kMarkBytes);
  const int64_t whole = WholeSlots(bytes, slot);
  for (const merix::Finding &f : rep.Findings) {
    if (allowAppendTail &&
        (f.Code == "trailing-bytes" || (f.Code == "count-length" && whole > count))) {
      if (tails != nullptr) ++*tails;
      continue;
    }
    out.push_back({MendedByRebuild(f), f.Code, f.Message});
  }
  return out;
}

// `merix reindex`: true when it rebuilt the index file.
inline bool Reindex(const std::filesystem::path &db, const std::filesystem::path &idx) {
  std::string error;
  return merix::Reindex(db.string(), idx.string(), &error) == merix::Status::Ok;
}

}  // namespace merix::test
