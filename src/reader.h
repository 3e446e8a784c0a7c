// PairReader: a read-only view of a database file and its optional index
// file, for the tool, the Python package and the tests. It opens both files
// for reading only and never writes a byte, so it works on read-only media
// and on files the user may not change. It does not recover an interrupted
// purge: it reports the journal and leaves it alone.
//
// The reader follows the whole slots the file holds. When the header's
// record count disagrees with the file length it says so (CountDisagrees)
// and still visits every whole slot.
//
// Locks: the reader takes the shared form of the lock every exported call
// takes (database file first, then index file, the exports' order) while
// it opens the pair and again for each walk or read, and lets go between
// them, so a process may hold a reader open and still call the writing
// exports or the whole-file writers on the same files (they would wait for
// a lock its own reader held). Other readers never wait; writers in other
// processes wait only while a walk runs. `keepLocked` holds the lock from
// Open to Close instead, for one consistent view across many walks (the
// verifier); the process must then not write to the files meanwhile.
// Lengths are those Open saw: records appended later are not visited, and
// after a purge replaced the pair the reader goes on reading the files it
// opened. The lock is taken the way an export takes its own: when the name
// came to name another file while Open waited (a purge replaced it), the
// new file is opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"
#include "status.h"

namespace merix {

// One key segment definition of an index, decoded.
struct Segment {
  int Index = 0;  // 0..4
  int Entry = 0;  // 0..4
  std::string Name;
  int32_t Offset = 0;
  int32_t Length = 0;
  int16_t Type = 0;
};

// One record as the reader met it. Pointers are valid during the callback.
struct RecordView {
  int32_t Number = 0;              // 1-based record number
  int32_t Offset = 0;              // slot offset in the database file (what nodes point at)
  bool Deleted = false;            // first mark byte is '*'
  const uint8_t *Mark = nullptr;   // 5 bytes
  const uint8_t *Image = nullptr;  // RecordBytes() bytes
};

// One node of an index list, in list order.
struct NodeView {
  int64_t At = 0;  // node offset in the index file
  int32_t DBOffset = 0;
  bool Deleted = false;  // node mark (first byte '*')
  std::string_view Key;  // stored key, up to its NUL
  int32_t Next = 0;      // links as stored
  int32_t Previous = 0;
  const uint8_t *Bytes = nullptr;  // the whole 274-byte node
};

class PairReader {
 public:
  PairReader();
  ~PairReader();
  PairReader(const PairReader &) = delete;
  PairReader &operator=(const PairReader &) = delete;

  // Opens `db` (and `idx` when not empty) read-only. On failure `*error`
  // names the file and the problem in words a user can act on: missing,
  // not a database file (1..299 bytes, record size outside 1..65534), an
  // index file of 1..1789 bytes, both names on one file. NotFound when the
  // database file does not exist, Damaged when it is not a database file,
  // IoError otherwise.
  // `anyRecordSize` (for the verifier) also opens a database file whose
  // stored record size is outside 1..65534; it then has no slots.
  Status Open(const std::string &db, const std::string &idx, std::string *error,
              bool anyRecordSize = false, bool keepLocked = false);
  // Lets go of both files (the destructor does the same).
  void Close();
  const std::string &DbPath() const;
  const std::string &IndexPath() const;

  // ---- database file ----
  const uint8_t *DbHeader() const;  // 300 bytes
  std::string StoredName() const;   // the header's name, up to its NUL
  int32_t NumberOfRecs() const;     // as the header says
  int32_t NumberOfDeletedRecs() const;
  int32_t RecordBytes() const;
  bool RecordSizeValid() const;   // 1..65534
  int64_t DatabaseBytes() const;  // file length
  int32_t WholeSlots() const;     // whole slots the file holds
  bool CountDisagrees() const { return WholeSlots() != NumberOfRecs(); }
  // A purge journal ("<db>-purge") lies beside the database: an interrupted
  // purge that `merix recover` (or the library's next open) completes.
  bool JournalPresent() const;
  std::string JournalPath() const;
  // Raw reads for the verifier: up to n bytes at off; *got says how many.
  Status ReadDatabaseBytes(int64_t off, void *buf, size_t n, size_t *got) const;
  Status ReadIndexBytes(int64_t off, void *buf, size_t n, size_t *got) const;

  // Visits every whole slot in file order (large sequential reads); `fn`
  // returns false to stop. IoError when a read fails.
  Status ForEachRecord(const std::function<bool(const RecordView &)> &fn) const;
  // Reads record `number` (1-based) into *slot (mark then image). NotFound
  // outside 1..WholeSlots().
  Status ReadRecord(int32_t number, std::vector<uint8_t> *slot) const;

  // ---- index file ----
  bool HasIndex() const;
  const uint8_t *IndexHeader() const;  // 1790 bytes, or null without an index file
  int64_t IndexBytes() const;
  std::vector<Segment> Segments(int i) const;  // the in-use segments of index i
  // Walks list i from its head in key order as the library's walk does
  // (GETNEXTINDEXENTRY, FINDINDEXENTRY): by the Next links, so it visits
  // every node the library visits; `fn` returns false to stop (Ok). The walk
  // ends at a link that is not a node start or at a node met before (a
  // cycle, where the library would only go round again): Damaged, after the
  // nodes before. A back link that does not match is damage too (Damaged at
  // the end) but does not stop it. *reachedEnd, when given, says whether the
  // walk came to the list's end (a node whose Next is 0, or an empty list):
  // true when Damaged meant only back links.
  Status ForEachInList(int i, const std::function<bool(const NodeView &)> &fn,
                       bool *reachedEnd = nullptr) const;
  // The key index i builds from `image` (RecordBytes() bytes): the library's
  // one key routine.
  std::string BuildKey(int i, const uint8_t *image) const;
  // The library's searches over list i: exact (ASCII case-insensitive
  // equality) or partial (case-sensitive substring) against `key`, of which
  // they see the first 255 characters, as the library's key is cut. Every
  // match in list order goes to *dbOffsets (the library's call returns the
  // first). The walk is ForEachInList's; Damaged (with the matches met)
  // when it met damage, and *reachedEnd as there.
  Status Find(int i, std::string_view key, bool partial, std::vector<int32_t> *dbOffsets,
              bool *reachedEnd = nullptr) const;

  struct State;  // defined in reader.cpp

 private:
  std::unique_ptr<State> S;
};

}  // namespace merix
