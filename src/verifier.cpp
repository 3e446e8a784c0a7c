// The verifier. Three passes, each bounded by what the files hold:
//   1. the database file in file order: header, marks, and the key every
//      index builds from each counted record (kept as a 64-bit hash);
//   2. every node of the index file in one sequential read (NodeTable);
//   3. each list walked in memory from its head: a node is claimed by the
//      first walk that reaches it, so no walk meets a node twice and all
//      walks together take at most one step per node.
// Then the per-record tally (one node per record in every list or none in
// any) and the nodes no list reached.
#include "verifier.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "format.h"
#include "index.h"
#include "key_order.h"
#include "node_table.h"
#include "reader.h"

namespace merix {

using namespace format;

namespace {

// Findings of one kind beyond this many are counted, not listed.
constexpr int kListedPerCode = 20;

// Mixes in one byte at a time, xor first and then multiply, wrapping modulo 2^64. The keys rebuilt
// from records and the keys held by nodes both go through this function, so different hashes prove
// different keys, and equal hashes are taken as equal keys.
uint64_t Hash(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// A key or a name as a user can read it: quoted, other bytes as \xNN.
std::string Shown(std::string_view s) {
  std::string out = "\"";
  // Reads the bytes unsigned: as a negative char, a byte of 0x80 or more would be widened with its
  // sign and printed by %02X with leading FFs.
  for (unsigned char c : s) {
    // The quote and the backslash are escaped too, so the shown text has one reading: the three
    // bytes a"b come out as "a\x22b".
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out + "\"";
}

std::string Num(int64_t v) { return std::to_string(v); }

// Gathers findings into the caller's report, which must outlive it. Counts are kept per code, so a
// flood of one kind cannot crowd out the others. Summaries comes last, once, before the report is
// returned.
class Collector {
 public:
  explicit Collector(VerifyReport *r) : R(r) {}
  void Add(Finding::Where w, int64_t off, int list, const char *code, std::string msg) {
    // Counted before the limit is tested, so Total includes the findings that are not listed.
    ++R->Total;
    int &n = Seen[code];
    if (++n > kListedPerCode) return;
    Finding f;
    f.File = w;
    f.Offset = off;
    f.List = list;
    f.Code = code;
    f.Message = std::move(msg);
    R->Findings.push_back(std::move(f));
  }
  void Db(int64_t off, const char *code, std::string msg) {
    Add(Finding::Where::Database, off, -1, code, std::move(msg));
  }
  void Idx(int64_t off, int list, const char *code, std::string msg) {
    Add(Finding::Where::Index, off, list, code, std::move(msg));
  }
  // One closing line per kind that had more findings than were listed.
  void Summaries() {
    // With 25 findings of one code, 20 are listed and the closing line says 5 more. That line goes
    // straight into Findings and not through Add, which would count it as a finding itself.
    for (const auto &[code, n] : Seen) {
      if (n <= kListedPerCode) continue;
      // Seen keeps counts only, so the file is taken from the listed findings of the same code; a
      // code past the limit has 20 of them.
      Finding::Where w = Finding::Where::Database;
      for (const Finding &f : R->Findings)
        if (f.Code == code) w = f.File;
      Finding f;
      f.File = w;
      f.Code = code;
      f.Message = Num(n - kListedPerCode) + " more findings of this kind (" + code + ") not listed";
      R->Findings.push_back(std::move(f));
    }
  }

 private:
  VerifyReport *R;
  std::map<std::string, int> Seen;
};

std::string MarkText(const uint8_t *m) {
  char b[32];
  std::snprintf(b, sizeof b, "%02X %02X %02X %02X %02X", m[0], m[1], m[2], m[3], m[4]);
  return b;
}

}  // namespace

// Runs the passes in order, since each leans on the one before: the walks need the deleted flags
// and key hashes gathered from the records, and the orphan and per-record checks need the claims
// and tallies left by the walks. Damage that leaves a later pass nothing to work on ends the check
// early, with the findings so far kept.
VerifyReport Verify(const std::string &db, const std::string &idx,
                    const std::function<void(double)> &progress) {
  VerifyReport rep;
  auto tell = [&](double f) {
    if (progress) progress(std::clamp(f, 0.0, 1.0));
  };
  try {
    PairReader r;
    std::string err;
    // Opened stays false here, so Clean() is false although Findings is empty.
    if (r.Open(db, idx, &err, true, true) != Status::Ok) {
      rep.Error = err;
      return rep;
    }
    rep.Opened = true;
    Collector out(&rep);

    if (r.JournalPresent())
      out.Db(-1, "purge-journal",
             "an interrupted purge left its journal " + r.JournalPath() +
                 "; the pair may be half replaced: run `merix recover " + db +
                 "` to complete it (the library's next open would)");

    // ---- database header ----
    const uint8_t *h = r.DbHeader();
    if (std::memchr(h + kDBFileNameOffset, 0, kDBFileNameBytes) == nullptr)
      out.Db(kDBFileNameOffset, "stored-name",
             "the stored name has no NUL within its 80 bytes (the library reads 79 characters)");
    // Without a valid record size there is no slot length, and so no way to find a record or to
    // match a node's database offset to one.
    if (!r.RecordSizeValid()) {
      out.Db(kDBSizeOfRecordOffset, "record-size",
             "the header's record size is " + Num(r.RecordBytes()) +
                 ", outside 1 to 65534: no record can be read, and the library refuses to open "
                 "the file");
      out.Summaries();
      return rep;
    }
    const int32_t count = r.NumberOfRecs();
    // Length of one slot, the mark and the record after it, widened first so that the products
    // with record numbers below are 64-bit.
    const int64_t slot = static_cast<int64_t>(r.RecordBytes()) + kMarkBytes;
    const int32_t whole = r.WholeSlots();
    if (count < 0)
      out.Db(kDBNumberOfRecsOffset, "record-count",
             "the header's record count is negative (" + Num(count) + ")");
    if (r.NumberOfDeletedRecs() < 0)
      out.Db(kDBNumberOfDeletedRecsOffset, "deleted-count",
             "the header's deletion count is negative (" + Num(r.NumberOfDeletedRecs()) + ")");
    if (r.CountDisagrees())
      out.Db(kDBNumberOfRecsOffset, "count-length",
             "the header counts " + Num(count) + " records but the file holds " + Num(whole) +
                 " whole slots (" + Num(r.DatabaseBytes()) + " bytes); `merix repair --count " +
                 db + "` writes " + Num(whole) + " (" +
                 (count > whole ? "the missing records are lost" : "the slots beyond the count become records") + ")");
    const int64_t slotsEnd = kDBHeaderBytes + static_cast<int64_t>(whole) * slot;
    // The second test makes sure the rest is shorter than one slot. If the length held more slots
    // than WholeSlots reports, the rest would contain whole records and the message would be
    // untrue.
    if (r.DatabaseBytes() > slotsEnd &&
        (r.DatabaseBytes() - static_cast<int64_t>(kDBHeaderBytes)) / slot == whole)
      out.Db(slotsEnd, "trailing-bytes",
             Num(r.DatabaseBytes() - slotsEnd) +
                 " bytes after the last whole slot, less than a record (an interrupted append); "
                 "the next append writes over them, and cutting the file to " +
                 Num(slotsEnd) + " bytes removes them");

    // ---- records ----
    const int32_t counted = std::clamp(count, 0, whole);
    const bool withIndex = r.HasIndex();
    const uint8_t *ih = r.IndexHeader();
    std::vector<uint8_t> deleted(static_cast<size_t>(counted));
    // One row per record with one hash per list, at (record - 1) * kIndexCount + list. With five
    // lists, record 3 in list 2 is entry 2 * 5 + 2 = 12. The tally further down has the same
    // layout.
    std::vector<uint64_t> keyHash(withIndex ? static_cast<size_t>(counted) * kIndexCount : 0);
    int64_t deletedSlots = 0;
    Status s = r.ForEachRecord([&](const RecordView &v) {
      // An unknown mark is reported but does not stop the record being checked; from here on it
      // counts as whatever v.Deleted says.
      if (std::memcmp(v.Mark, kLiveMark, kMarkBytes) != 0 &&
          std::memcmp(v.Mark, kDeletedMark, kMarkBytes) != 0)
        out.Db(v.Offset, "slot-mark",
               "record " + Num(v.Number) + ": the mark " + MarkText(v.Mark) +
                   " is neither the live nor the deleted mark (it reads as " +
                   (v.Deleted ? "deleted" : "live") + ")");
      if (v.Deleted) ++deletedSlots;
      // Slots beyond the header's count have no entry in the arrays. Their marks are still checked
      // and they still count in Records and deletedSlots.
      if (v.Number <= counted) {
        deleted[static_cast<size_t>(v.Number - 1)] = v.Deleted ? 1 : 0;
        if (withIndex) {
          for (int i = 0; i < kIndexCount; ++i) {
            INDEX::Key k;
            // Built with the definitions stored in this index file's header, so a node is judged
            // by the rules its own file states.
            INDEX::BuildKeyFrom(ih, i, v.Image, static_cast<size_t>(r.RecordBytes()), &k);
            keyHash[static_cast<size_t>(v.Number - 1) * kIndexCount + i] = Hash(k.View());
          }
        }
      }
      if (v.Number % 65536 == 0) tell(0.3 * v.Number / std::max(1, whole));
      ++rep.Records;
      return true;
    });
    if (s != Status::Ok) {
      out.Db(-1, "unreadable", "the database file could not be read to its end");
      out.Summaries();
      return rep;
    }
    // Only more deleted marks than the header counts is a finding; fewer is let pass. A negative
    // count was reported above and is not reported again.
    if (deletedSlots > r.NumberOfDeletedRecs() && r.NumberOfDeletedRecs() >= 0)
      out.Db(kDBNumberOfDeletedRecsOffset, "deleted-count",
             "the header counts " + Num(r.NumberOfDeletedRecs()) + " deletions but " +
                 Num(deletedSlots) + " slots carry the deleted mark" +
                 (r.NumberOfDeletedRecs() == 0 ? " (a purge does nothing while it counts 0)"
                                               : ""));
    tell(0.3);
    if (!withIndex) {
      out.Summaries();
      tell(1.0);
      return rep;
    }

    // ---- index file ----
    const int64_t len = r.IndexBytes();
    // End of the last whole node. With nodes of 274 bytes from 1790 on, a file of 2400 bytes holds
    // two, ending at 2338, and has 62 bytes left over.
    const int64_t nodesEnd = kIndexHeaderBytes + NodeCapacity(len) * kNodeBytes;
    if (len > nodesEnd)
      out.Idx(nodesEnd, -1, "index-trailing-bytes",
              Num(len - nodesEnd) +
                  " bytes after the last whole node, less than a node (an interrupted append); "
                  "the next insertion writes over them, and cutting the file to " +
                  Num(nodesEnd) + " bytes removes them");
    NodeTable table;
    s = table.Load(
        [&](int64_t off, void *buf, size_t n) {
          size_t got = 0;
          Status rs = r.ReadIndexBytes(off, buf, n, &got);
          // A short read is turned into an error, since Load is given only a status and could not
          // tell that part of its buffer was never filled.
          return rs != Status::Ok ? rs : (got == n ? Status::Ok : Status::IoError);
        },
        len, [&](double f) { tell(0.3 + 0.3 * f); });
    if (s != Status::Ok) {
      out.Idx(-1, -1, "unreadable", "the index file could not be read to its end");
      out.Summaries();
      return rep;
    }
    rep.Nodes = static_cast<int64_t>(table.Nodes.size());

    // Nodes per record and list, saturating.
    std::vector<uint8_t> tally(static_cast<size_t>(counted) * kIndexCount);
    const std::string slotRule = "slots start at 300 + " + Num(slot) + "k";
    std::vector<uint8_t> image;
    for (int i = 0; i < kIndexCount; ++i) {
      const std::string L = "list " + Num(i) + ": ";
      const int32_t first = GetI32(ih + ListFirstAt(i));
      const int32_t last = GetI32(ih + ListLastAt(i));
      // Offset 0 stands for no node, which is also the back link expected of a first node. prevAt
      // is a file offset while prevNode is the same node's position in the table, so the two must
      // move together.
      int64_t prevAt = 0;
      int64_t prevNode = -1;
      int64_t at = first;
      // This test ends the loop only for an empty list, whose first node is 0. A list with nodes
      // leaves through one of the breaks inside.
      while (at != 0) {
        const int64_t k = table.IndexOf(at);
        if (k < 0) {
          // The finding is placed where the bad link is stored: in the header for the first node,
          // otherwise in the forward link of the node before.
          if (prevAt == 0)
            out.Idx(ListFirstAt(i), i, "bad-link",
                    L + "the header's first node " + Num(at) +
                        " is not the start of a node inside the file (nodes start at 1790 + "
                        "274k; the file holds " + Num(rep.Nodes) + " whole nodes)");
          else
            out.Idx(prevAt + kNodeNextOffset, i, "bad-link",
                    L + "node at " + Num(prevAt) + " links forward to " + Num(at) +
                        ", which is not the start of a node inside the file (nodes start at "
                        "1790 + 274k; the file holds " + Num(rep.Nodes) + " whole nodes)");
          break;
        }
        NodeTable::Node &n = table.Nodes[static_cast<size_t>(k)];
        // Must come before the test for another list's claim, which would match as well. prevAt
        // cannot be 0 here, because no node carries this list's number until the walk has taken
        // its first step.
        if (n.List == i) {
          out.Idx(prevAt + kNodeNextOffset, i, "list-cycle",
                  L + "node at " + Num(prevAt) + " links forward to " + Num(at) +
                      ", met before in this list: the list runs in a cycle");
          break;
        }
        // Claimed by the walk of an earlier list. The walk stops, so nodes further along are not
        // tallied for this list, and their records may show up below as missing a node in it.
        if (n.List >= 0) {
          out.Idx(prevAt == 0 ? static_cast<int64_t>(ListFirstAt(i)) : prevAt + kNodeNextOffset,
                  i, "shared-node",
                  L + (prevAt == 0 ? "the header's first node " : "node at " + Num(prevAt) + " links forward to ") +
                      Num(at) + ", a node of list " + Num(n.List) + ": one node in two lists");
          break;
        }
        // Claimed before any other check, so that a later link to this node is recognized whatever
        // else is wrong with it. Nodes left unclaimed keep a negative List.
        n.List = static_cast<int8_t>(i);
        // A wrong back link does not end the walk, which follows forward links only.
        if (n.Previous != prevAt)
          out.Idx(at + kNodePreviousOffset, i, "back-link",
                  L + "node at " + Num(at) + " links back to " + Num(n.Previous) + ", expected " +
                      Num(prevAt) + (prevAt == 0 ? " (it is the first node)" : " (the node before it)"));
        const std::string_view key = table.Key(static_cast<size_t>(k));
        // Equal keys are in order; only a strictly greater key before a smaller one is a finding.
        // Each node is compared with its neighbour alone.
        if (prevNode >= 0 && CompareKeys(table.Key(static_cast<size_t>(prevNode)), key) > 0)
          out.Idx(at, i, "order",
                  L + "node at " + Num(at) + " (key " + Shown(key) + ") follows node at " +
                      Num(prevAt) + " (key " + Shown(table.Key(static_cast<size_t>(prevNode))) +
                      "), which sorts after it: keys out of order");
        const int64_t d = n.DBOffset;
        const int64_t rec = RecordAt(d, slot);
        // Record numbers start at 1. This also refuses slots beyond the header's count, and it
        // guards the array accesses in the other branch.
        if (rec < 1 || rec > counted) {
          out.Idx(at + kNodeDBOffsetOffset, i, "node-dboffset",
                  L + "node at " + Num(at) + " points at database offset " + Num(d) +
                      ", which is not the start of a counted record (" + slotRule + "; " +
                      Num(counted) + " records)");
        } else {
          const size_t ri = static_cast<size_t>(rec - 1);
          uint8_t &t = tally[ri * kIndexCount + i];
          // Stops at 255, because a wrap to 0 would make a record with 256 nodes look like one
          // with none, and would let the count pass 2 again.
          if (t < 255) ++t;
          // Tested for exactly 2, so a record with five nodes in one list gives one finding and
          // not four.
          if (t == 2)
            out.Idx(at, i, "duplicate-node",
                    L + "node at " + Num(at) + " is a second node of record " + Num(rec) +
                        " (database offset " + Num(d) + ")");
          // Keeping hashes spares holding the keys of all records in memory. The record is read
          // again only on a mismatch, to show its key in the message; if that read fails, the key
          // is shown as "?".
          if (keyHash[ri * kIndexCount + i] != Hash(key)) {
            std::vector<uint8_t> bytes;
            std::string rebuilt = "?";
            if (r.ReadRecord(static_cast<int32_t>(rec), &bytes) == Status::Ok)
              rebuilt = r.BuildKey(i, bytes.data() + kMarkBytes);
            out.Idx(at + kNodeValueOffset, i, "key-mismatch",
                    L + "node at " + Num(at) + " holds the key " + Shown(key) + " but record " +
                        Num(rec) + " gives " + Shown(rebuilt) +
                        " with the stored definitions (the record was changed in place, or the "
                        "definitions were)");
          }
          if (n.Deleted != (deleted[ri] != 0))
            out.Idx(at, i, "node-mark",
                    L + "node at " + Num(at) + " is marked " + (n.Deleted ? "deleted" : "live") +
                        " but record " + Num(rec) + " is " + (deleted[ri] ? "deleted" : "live"));
        }
        // The header's last node is compared only when the walk reaches a real end. A walk cut
        // short by a bad link says nothing about the tail.
        if (n.Next == 0) {
          if (at != last)
            out.Idx(ListLastAt(i), i, "list-tail",
                    L + "the header's last node is " + Num(last) + " but the list ends at " +
                        Num(at));
          break;
        }
        prevAt = at;
        prevNode = k;
        at = n.Next;
      }
      tell(0.6 + 0.3 * (i + 1) / kIndexCount);
    }

    // Nodes no walk reached.
    for (size_t k = 0; k < table.Nodes.size(); ++k) {
      const NodeTable::Node &n = table.Nodes[k];
      // Nodes behind a break in a list end up here too, so one bad link can yield many of these;
      // the limit per kind keeps the report short.
      if (n.List >= 0) continue;
      out.Idx(NodeTable::OffsetOf(k), -1, "orphan-node",
              "node at " + Num(NodeTable::OffsetOf(k)) + " is in no list (key " +
                  Shown(table.Key(k)) + ", database offset " + Num(n.DBOffset) + ")");
    }

    // One node per record in every list or none in any; records without
    // any form a leading run (they are older than the index file).
    bool nodesBefore = false;
    // If records 1 to 3 have no nodes, record 4 has some and record 5 has none, only record 5 is
    // reported as missing from the indexes.
    for (int32_t rec = 1; rec <= counted; ++rec) {
      const uint8_t *t = tally.data() + static_cast<size_t>(rec - 1) * kIndexCount;
      int with = 0;
      for (int i = 0; i < kIndexCount; ++i) with += t[i] > 0 ? 1 : 0;
      const int64_t off = kDBHeaderBytes + static_cast<int64_t>(rec - 1) * slot;
      if (with == 0) {
        if (nodesBefore)
          out.Db(off, "missing-nodes",
                 "record " + Num(rec) +
                     " has no node in any list, though records before it have nodes: it is "
                     "missing from every index (`merix reindex` gives it its nodes)");
        continue;
      }
      // Set by a node in any one list, so a record missing from some lists still ends the leading
      // run.
      nodesBefore = true;
      for (int i = 0; i < kIndexCount; ++i)
        if (t[i] == 0)
          out.Db(off, "missing-node",
                 "record " + Num(rec) + " has no node in list " + Num(i) +
                     " but has nodes in other lists (`merix reindex` mends it)");
    }
    out.Summaries();
    tell(1.0);
  } catch (const std::bad_alloc &) {
    // The findings gathered so far cover only part of the pair, so they are dropped and the run is
    // reported as not opened, with the reason in Error.
    rep.Opened = false;
    rep.Findings.clear();
    rep.Error = db + ": out of memory while checking";
  }
  return rep;
}

}  // namespace merix
