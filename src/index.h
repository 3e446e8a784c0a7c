// INDEX: the index file of one database. A 1790-byte header of five list
// headers (first and last node, five key segment definitions each), then
// 274-byte nodes. Each of the five lists is a doubly linked list of nodes in
// key order; a node is appended once and never moves.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "file.h"
#include "format.h"
#include "status.h"

namespace merix {

namespace internal {
// How many inserting calls on a held index file are written without a
// mapping before one is made (256; tests set 0 to take the mapped way at
// once). Returns the count before.
int SetInsertingCallsBeforeMap(int calls);
}  // namespace internal

class ListCache;

class INDEX {
 public:
  // One key segment definition, decoded.
  struct IEntry {
    int16_t InUse = 0;
    char Name[format::kSegNameBytes] = {};
    int32_t Offset = 0;
    int32_t Length = 0;
    int16_t Type = 0;
  };

  // The header image (the member IHeader); fields are read and written in
  // place, little-endian.
  struct IndexHeader {
    uint8_t Buffer[format::kIndexHeaderBytes] = {};
    int32_t IDXOffset(int i) const { return format::GetI32(Buffer + format::ListFirstAt(i)); }
    int32_t IDXLast(int i) const { return format::GetI32(Buffer + format::ListLastAt(i)); }
    void SetIDXOffset(int i, int32_t v) { format::PutI32(Buffer + format::ListFirstAt(i), v); }
    void SetIDXLast(int i, int32_t v) { format::PutI32(Buffer + format::ListLastAt(i), v); }
    IEntry Entry(int i, int j) const;
    void SetEntry(int i, int j, const IEntry &e);
    bool InUse(int i, int j) const {
      return format::GetI16(Buffer + format::SegmentAt(i, j) + format::kSegInUseOffset) != 0;
    }
  };

  // One node image (the members IRecord and TempIRecord).
  struct IndexNode {
    uint8_t Buffer[format::kNodeBytes] = {};
    int32_t DBOffset() const { return format::GetI32(Buffer + format::kNodeDBOffsetOffset); }
    int32_t Next() const { return format::GetI32(Buffer + format::kNodeNextOffset); }
    int32_t Previous() const { return format::GetI32(Buffer + format::kNodePreviousOffset); }
    std::string_view Key() const { return format::NodeKey(Buffer); }  // up to the NUL
  };

  // A key built from a record image: at most 255 characters.
  struct Key {
    char Text[format::kMaxKeyChars + 1] = {};
    size_t Size = 0;
    std::string_view View() const { return {Text, Size}; }
  };

  INDEX();
  ~INDEX();
  INDEX(const INDEX &) = delete;
  INDEX &operator=(const INDEX &) = delete;

  // Definitions, in memory only. 0 for an entry or index number outside
  // 0..4 or a name of more than 41 characters.
  int CreateIndex(int INum, int Entry, int Type, const char *Name, int32_t Offset, int32_t Size);

  // Opens the index file, creating it when it does not exist (or is empty).
  // 1 when a handle was obtained. A file of 1..1789 bytes is not opened.
  // `partner`, when given, is the database file this call holds locked: a
  // name that leads to that same file is not opened (its lock would wait
  // for ourselves) and sets PartnerClash. Opened for reading only when
  // writing is refused.
  // `forCall`: a file an outer open holds may serve (FILER::OpenDatabase).
  // `quiet`: that file is proved untouched since SettleHeld (the held
  // files' watch heard nothing): it serves with the length, identity and
  // header recorded then, without a look at the name or a read.
  int OpenIndex(const platform::FileId *partner = nullptr, bool forCall = false,
                bool quiet = false);
  // At the end of a call on a held file, under its lock: whether what this
  // object holds in memory is what the file holds (header read or written
  // under the lock, no definition waiting to be written, no failed write).
  bool CanSettle() const;
  // Records the file's length, identity and header for the quiet opens of
  // later calls. False when the file could not be looked at.
  bool SettleHeld();
  // Adds a level with no file, for an open of the database that failed:
  // the close that follows pops it and leaves outer levels alone.
  void OpenNothing();
  // Writes back what this object changed in the header, closes the file.
  int CloseIndex();
  void ReadIHeader();
  void UpdateIHeader();

  // Builds the key of `rec` (`recBytes` long) for index i. One routine for
  // insertion, deletion and both searches.
  void BuildKey(int i, const uint8_t *rec, size_t recBytes, Key *out) const;
  // The same routine over a header image (kIndexHeaderBytes) that need not
  // belong to an open file; the whole-file index builder uses it.
  static void BuildKeyFrom(const uint8_t *header, int i, const uint8_t *rec, size_t recBytes,
                           Key *out);
  // Whether a stored key answers a search for `wanted`: equal ignoring
  // ASCII case (FINDINDEXENTRY), or, `partial`, containing it with case
  // counting (FINDINDEXENTRYPARTIAL). The read-only reader's find uses it.
  static bool KeyMatches(std::string_view wanted, std::string_view key, bool partial);

  // Insertion into all five lists, in order; stops at the first list that
  // cannot take the node (Damaged) and leaves the later ones alone. IoError
  // means the caller must roll the whole call back.
  Status AddIndexEntry(int32_t DBOffset, const uint8_t *rec, size_t recBytes, Undo &undo);
  // Marks the record's node deleted in every list; NotFound (or Damaged) as
  // soon as one list has no node of the record.
  Status DeleteIndexEntry(int32_t DBOffset, const uint8_t *rec, size_t recBytes, Undo &undo);

  // Navigation and search: the DBOffset of the node reached, 0 for none.
  int32_t GetFirstIndexEntry(int i);
  int32_t GetNextIndexEntry(int i);
  int32_t GetPreviousIndexEntry(int i);
  int32_t FindIndexEntry(int i, const uint8_t *rec, size_t recBytes);
  int32_t FindIndexEntryPartial(int i, const uint8_t *rec, size_t recBytes);

  // For the length of an inserting call on the held file: its overwrites
  // of links (and marks) go through a shared mapping of the file, kept
  // while the file is held open, where the system has one (else they are
  // written as usual). Every call that does this also appends to both
  // files with writes, so the other processes' watches hear of it.
  void BeginInPlace();
  void EndInPlace();
  class InPlaceCall {
   public:
    explicit InPlaceCall(INDEX &ix) : Ix(ix) { Ix.BeginInPlace(); }
    ~InPlaceCall() { Ix.EndInPlace(); }
    InPlaceCall(const InPlaceCall &) = delete;
    InPlaceCall &operator=(const InPlaceCall &) = delete;

   private:
    INDEX &Ix;
  };

  // --- locking and nested opens (used by FILER) ---
  // Takes the call lock on the open file (reopening when the name now
  // names another file). Status of the attempt.
  Status LockForCall(const platform::FileId *partner = nullptr);
  void UnlockAfterCall();
  bool IsOpen() const { return IdxFile.IsOpen(); }
  // Room for `levels` nested opens, so that opening does not allocate once
  // it has begun to change anything (throws std::bad_alloc, changing
  // nothing).
  void ReserveLevels(size_t levels) { Stack.reserve(levels); }

  // Saved and restored around a call that fails.
  struct Snapshot {
    IndexHeader Header;
    int32_t Current[format::kIndexCount];
    uint32_t DirtySegments;
  };
  void Save(Snapshot *s) const;
  void Restore(const Snapshot &s);
  void DropCache();

  // Members in the order of the format's description.
  IndexHeader IHeader;
  IndexNode IRecord;
  IndexNode TempIRecord;
  int32_t CurrentOffset[format::kIndexCount];
  platform::Handle Index = platform::kBadHandle;  // mirrors IdxFile.H
  int CurrentIndex = 0;
  char IndexName[format::kMaxNameChars + 1] = {};
  // Where an in-place append of the database keeps its journal while it
  // runs (and after it was killed, until it is recovered): the lists kept
  // in memory are not trusted past a call that finds one.
  std::string AppendJournal;

  // The file as this call has it open.
  File IdxFile;
  // The last CloseIndex could not write back what it had to.
  bool CloseWriteFailed = false;
  // The last OpenIndex found its name leading to the partner file.
  bool PartnerClash = false;

 private:
  struct Place;
  // `touched`: the nodes earlier lists of this insertion rewrite; `foreign`
  // those of them found by walking the file (they may lie in any list).
  Status PlanInsert(int i, std::string_view key, int32_t at, const std::vector<int32_t> &touched,
                    const std::vector<int32_t> &foreign, Place *out);
  Status FindNode(int i, std::string_view key, int32_t dbOffset, int32_t *nodeAt);
  Status ReadNode(int32_t at, IndexNode *into);
  int32_t Step(int i, bool forward);
  template <class Match>
  int32_t Search(int i, Match match);
  Status WriteHeader(Undo *undo);
  void SetOpenFile(File f);
  bool TakeOpened(File &f, const IndexHeader *known = nullptr);
  Status FinishOpen(bool created);
  int BorrowIndex(const File &outer, const platform::FileId *partner, bool quiet, int32_t kept);
  int OpenIndexByName(const platform::FileId *partner);

  struct Held {
    File F;
  };
  std::vector<Held> Stack;  // handles of outer opens (nested opens)
  int Depth = 0;
  uint32_t DirtySegments = 0;  // definitions made while the file was open
  bool HeaderFresh = false;    // header read or written under the present lock
  bool Locked = false;
  // The file as a look after this call's last write saw it (SettleHeld's,
  // which the lists' proof then takes instead of looking again).
  platform::FileId EndId;
  bool EndIdKnown = false;
  // The node IRecord holds was read at KeptAt, and the file has not been
  // written since (Writes still KeptWrites): a step from it reads nothing.
  // It outlives the call that read it only into a call that found the held
  // files untouched (the watch quiet) after a call that wrote nothing after
  // the read.
  int32_t KeptAt = 0;
  uint64_t KeptWrites = 0;
  bool KeptToNextCall = false;
  void Keep(int32_t at) {
    KeptAt = at;
    KeptWrites = IdxFile.Writes;
  }
  // The held file as SettleHeld recorded it.
  int64_t SettledLength = 0;
  platform::FileId SettledId;
  IndexHeader SettledHeader;

  // The held file's mapping (BeginInPlace), and the file it maps.
  platform::Mapping Map;
  platform::FileId MapId;
  bool InPlaceGuarded = false;
  int InsertingCalls = 0;  // on the held file before its mapping is made

  ListCache *Cache = nullptr;
  friend class ListCache;
};

}  // namespace merix
