// FILER: one set-up database. The database file is a 300-byte header
// (name, record count, deletion count, record size, filler) followed by
// slots of a 5-byte mark and the record image. A FILER keeps the header, the
// current record and an embedded INDEX for the optional index file.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "file.h"
#include "format.h"
#include "index.h"
#include "status.h"

namespace merix {

class FILER {
 public:
  // The header image, fields read and written in place.
  struct DBHeader {
    uint8_t Buffer[format::kDBHeaderBytes];
    int32_t NumberOfRecs() const { return format::GetI32(Buffer + format::kDBNumberOfRecsOffset); }
    int32_t NumberOfDeletedRecs() const {
      return format::GetI32(Buffer + format::kDBNumberOfDeletedRecsOffset);
    }
    int32_t SizeOfRecord() const { return format::GetI32(Buffer + format::kDBSizeOfRecordOffset); }
    void SetNumberOfRecs(int32_t v) { format::PutI32(Buffer + format::kDBNumberOfRecsOffset, v); }
    void SetNumberOfDeletedRecs(int32_t v) {
      format::PutI32(Buffer + format::kDBNumberOfDeletedRecsOffset, v);
    }
    void SetSizeOfRecord(int32_t v) { format::PutI32(Buffer + format::kDBSizeOfRecordOffset, v); }
    // Stores `name` (at most 79 characters) and its NUL; the bytes after the
    // NUL keep what they held.
    void SetFileName(const char *name) {
      const size_t n = strnlen(name, format::kMaxNameChars);
      std::memcpy(Buffer + format::kDBFileNameOffset, name, n);
      Buffer[format::kDBFileNameOffset + n] = 0x00;
    }
    // The header of a new file: spaces, a NUL in the last byte, the name,
    // no records, the record size.
    void Init(const char *name, int32_t recordBytes) {
      std::memset(Buffer, 0x20, format::kDBHeaderBytes - 1);
      Buffer[format::kDBHeaderBytes - 1] = 0x00;
      SetFileName(name);
      SetNumberOfRecs(0);
      SetNumberOfDeletedRecs(0);
      SetSizeOfRecord(recordBytes);
    }
  };

  FILER(const char *DBName, int32_t SizeOfStruct, const char *IName);
  ~FILER() { DropWatch(); }
  FILER(const FILER &) = delete;
  FILER &operator=(const FILER &) = delete;

  // The name stored in the file's header (the set-up name until the file
  // was first opened).
  const char *GetDBName() const { return Name; }
  // The name given at set-up: the file every open opens.
  const char *GetSetupName() const { return SetupName; }
  // Whether the registry finds this database by `name`: the set-up name,
  // or the name stored in the header once the file has been read.
  bool AnswersTo(const char *name) const;
  int32_t CurrentRecordNumber() const { return CurrentRec; }
  int RecordDeleted() const { return Deletion; }
  void SetIndex(int i) { IndexObject.CurrentIndex = i; }
  int GetCurrentIndex() const { return IndexObject.CurrentIndex; }

  // Stores a new name in the file's header (1 when it was written).
  int SetDBName(const char *DBName);
  void CalculateRecord();
  int CalculatePosition(int32_t RecordNumber);
  void ReadHeader();
  void UpdateHeader();
  // `forCall`: the open of one exported call, which the files an outer
  // open holds may serve (OPENDATABASE itself opens its own handles).
  int OpenDatabase(bool forCall = false);
  int CloseDatabase();

  // Record operations (the files open).
  int AddRecord(const void *Data);
  int DeleteCurrentRecord();
  int GetCurrentRecord(void *buffer);
  int ReadCurrentRecord(void *buffer);
  int GetSelectRecord(int32_t rec, void *buffer);
  int GetFirstRecord(void *buffer);
  int GetNextRecord(void *buffer);
  int GetPreviousRecord(void *buffer);
  int GetLastRecord(void *buffer);
  int UpdateRecord(const void *buffer);

  // Sequential search; opens and closes the files itself.
  int FindRecord(void *outbuff, const void *searchbuff, int Type, int32_t Offset);

  // Index-ordered access.
  int CreateIndex(int INum, int IEntry, int IType, const char *EName, int32_t Offset,
                  int32_t Length);
  int GetFirstIndexEntry(int i, void *Data);
  int GetNextIndexEntry(int i, void *Data);
  int GetPreviousIndexEntry(int i, void *Data);
  int FindIndexEntry(int i, const void *Data, void *RData);
  int FindIndexEntryPartial(int i, const void *Data, void *RData);

  // Purge of deleted records (files open; closes them on success).
  int PurgeDatabase();

  // Call bracket: the export takes the lock on files held open by an
  // earlier OPENDATABASE, and gives it back before it returns.
  void LockHeldFiles();
  void UnlockHeldFiles();
  bool IsOpen() const { return DbFile.IsOpen(); }
  // Opens not yet closed (each OpenDatabase adds one, failed or not).
  int OpenLevels() const { return Depth; }
  // After a call that ran out of memory (std::bad_alloc out of an
  // operation): drops the lists kept in memory and closes every open made
  // since OpenLevels() was `levels`.
  void AbandonCall(int levels);

  // Members in the order of the format's description.
  DBHeader Header;
  platform::Handle Database = platform::kBadHandle;
  int32_t CurrentRec = 0;
  int32_t CurrentOffset = 0;
  int Deletion = 0;
  uint8_t DeletionMark[format::kMarkBytes] = {};
  INDEX IndexObject;
  int Index = 0;

  File DbFile;

 private:
  struct Snapshot {
    DBHeader Header;
    int32_t CurrentRec, CurrentOffset;
    int Deletion;
    uint8_t DeletionMark[format::kMarkBytes];
    INDEX::Snapshot Ix;
  };
  void Save(Snapshot *s) const;
  void Fail(const Snapshot &s, Undo &undo);
  // `headerBefore`: the header is left to a later write of this call (an
  // update's deletion) and gets the header as it was before the append.
  Status Append(const void *Data, Undo &undo, DBHeader *headerBefore = nullptr);
  // `headerBefore`: the header in memory already holds this call's earlier
  // change (an update's append), and the one write takes both back to it.
  Status DeleteCurrent(Undo &undo, const DBHeader *headerBefore = nullptr);
  int ReadAt(int32_t rec, void *buffer);
  int FromIndex(int32_t dbOffset, void *buffer);
  // Visits the slots of records 1 to NumberOfRecs in file order, many per
  // read, and moves the position and the deletion flag exactly as reading
  // each record in turn would: onto every slot that begins inside the file,
  // mark and flag read when the slot is whole. `slot` gets each whole slot
  // (mark, then image) and returns false to stop the scan there;
  // `chunkDone`, when given, runs before the buffer is reused. A read that
  // fails passes over one record when passOverUnreadable, and otherwise
  // ends the scan with IoError.
  Status ScanSlots(size_t chunkBytes, bool passOverUnreadable,
                   const std::function<bool(uint8_t *slot)> &slot,
                   const std::function<void()> &chunkDone = nullptr);
  int32_t SlotBytes() const {
    return Header.SizeOfRecord() + static_cast<int32_t>(format::kMarkBytes);
  }
  void RefreshName();
  // Both files open for writing (the index file too when one is attached).
  bool Writable() const;
  Status WriteDbHeader(Undo &undo, const uint8_t *old);
  void SetOpenFile(File f);

  int OpenDbFile();
  int BorrowDbFile(const File &outer);
  // The held files' watch: a call that finds it quiet takes the state
  // recorded at the end of the call before it (SettleHeld) as the files'
  // state, without looking at the names, the journal or the headers.
  void SettleHeld();
  bool MakeWatch();
  void DropWatch();
  platform::Handle Watch = platform::kBadHandle;
  platform::FileId WatchedDb, WatchedIdx;  // the files it was made for
  bool WatchRefused = false;               // for those files: not made
  bool Settled = false;
  bool QuietCall = false;  // this call's files were proved by the watch
  int64_t SettledLength = 0;
  platform::FileId SettledId;
  DBHeader SettledHeader;
  char Name[format::kDBFileNameBytes + 1] = {};  // FileName, always NUL-terminated
  char SetupName[format::kDBFileNameBytes + 1] = {};
  std::vector<uint8_t> Slot;  // one slot: mark and image
  static constexpr size_t kKeptScanBytes = 256 * 1024;
  std::vector<uint8_t> ScanBuffer;  // the sequential search's chunks
  std::vector<File> Stack;          // handles of outer opens
  int Depth = 0;
  bool Locked = false;
  bool HeaderFresh = false;
};

}  // namespace merix
