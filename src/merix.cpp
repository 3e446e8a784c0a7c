// The exported functions and the registry of set-up databases. Each export
// finds its FILER by name, checks its arguments and runs one FILER
// operation inside the open-operate-close bracket. Calls are serialised by
// one mutex; the FILER takes the file locks.
#include "merix.h"

#include <mutex>
#include <new>

#include "filer.h"
#include "format.h"
#include "platform/platform.h"
#include "registry.h"

namespace merix {
namespace {

constexpr int kSlots = 5;

std::mutex &CallMutex() {
  static std::mutex m;
  return m;
}

// Empty when the library is loaded: static initialisation does what the
// module's load routine did.
FILER *DBArray[kSlots] = {};

FILER *Lookup(const char *name) {
  if (name == nullptr) return nullptr;
  for (FILER *f : DBArray)
    if (f != nullptr && f->AnswersTo(name)) return f;
  return nullptr;
}

bool NameFits(const char *name) {
  return strnlen(name, format::kMaxNameChars + 1) <= format::kMaxNameChars;
}

// Runs `body` under the call mutex; nothing thrown inside crosses the C
// boundary.
template <class R, class Body>
R Serialised(R failure, Body body) {
  try {
    std::lock_guard<std::mutex> g(CallMutex());
    return body();
  } catch (...) {
    return failure;
  }
}

template <class Op>
int InMemory(const char *name, Op op) {
  return Serialised(0, [&] {
    FILER *f = Lookup(name);
    return f == nullptr ? 0 : op(*f);
  });
}

// Runs `op` on a call that opens the files itself. Out of memory inside
// (or anything else thrown) fails the call and closes every open it made,
// so no handle and no lock outlives it.
template <class Op>
int Abandoning(FILER &f, Op op) {
  const int depth = f.OpenLevels();
  try {
    return op(f);
  } catch (...) {
    f.AbandonCall(depth);
    return 0;
  }
}

// As InMemory, for the calls that open the files themselves.
template <class Op>
int Opening(const char *name, Op op) {
  return Serialised(0, [&] {
    FILER *f = Lookup(name);
    return f == nullptr ? 0 : Abandoning(*f, op);
  });
}

// The bracket of every export that works on the files: open (its result is
// not looked at: a failed open makes the operation fail on its own), one
// operation, close.
template <class Op>
int Bracket(const char *name, Op op) {
  return Opening(name, [&](FILER &f) {
    f.OpenDatabase(true);
    const int r = op(f);
    f.CloseDatabase();
    return r;
  });
}

}  // namespace

namespace internal {

void ResetRegistry() {
  std::lock_guard<std::mutex> g(CallMutex());
  for (FILER *&f : DBArray) {
    if (f == nullptr) continue;
    // Every level, failed ones too: a failed nested open sits above the
    // files an outer OPENDATABASE holds.
    while (f->OpenLevels() > 0) f->CloseDatabase();
    delete f;
    f = nullptr;
  }
}

FILER *Slot(int i) { return i >= 0 && i < kSlots ? DBArray[i] : nullptr; }

bool ReleaseSlot(const FILER *f) {
  std::lock_guard<std::mutex> g(CallMutex());
  for (FILER *&slot : DBArray) {
    if (slot == nullptr || slot != f) continue;
    // Each held open closed as CLOSEDATABASE closes it (under the lock), a
    // failed close included, so no handle outlives the FILER.
    for (int level = 0; slot->IsOpen() && level < 1024; ++level) {
      slot->LockHeldFiles();
      slot->CloseDatabase();
    }
    delete slot;
    slot = nullptr;
    return true;
  }
  return false;
}

}  // namespace internal
}  // namespace merix

using merix::FILER;

extern "C" {

int SETUPDATABASE(const char *DBName, int32_t SizeOfStruct, const char *IName) {
  return merix::Serialised(0, [&] {
    if (DBName == nullptr || !merix::NameFits(DBName)) return 0;
    if (IName != nullptr && !merix::NameFits(IName)) return 0;
    // One file cannot be both members of a pair.
    if (IName != nullptr && merix::platform::lstrcmp(DBName, IName) == 0) return 0;
    if (SizeOfStruct < merix::format::kMinRecordBytes ||
        SizeOfStruct > merix::format::kMaxRecordBytes)
      return 0;
    for (FILER *&slot : merix::DBArray) {
      if (slot != nullptr) continue;
      slot = new (std::nothrow) FILER(DBName, SizeOfStruct, IName);
      return slot != nullptr ? 1 : 0;  // out of memory is a failure, not a slot
    }
    return 0;
  });
}

int OPENDATABASE(const char *DBName) {
  return merix::Opening(DBName, [](FILER &f) {
    int r = f.OpenDatabase();
    f.UnlockHeldFiles();  // the files stay open, the lock goes with the call
    return r;
  });
}

int CLOSEDATABASE(const char *DBName) {
  return merix::InMemory(DBName, [](FILER &f) {
    f.LockHeldFiles();
    return f.CloseDatabase();
  });
}

int ADDRECORD(const char *DBName, const void *buffer) {
  if (buffer == nullptr) return 0;
  return merix::Bracket(DBName, [&](FILER &f) { return f.AddRecord(buffer); });
}

int GETNEXTRECORD(const char *DBName, void *buffer) {
  if (buffer == nullptr) return 0;
  return merix::Bracket(DBName, [&](FILER &f) { return f.GetNextRecord(buffer); });
}

int GETPREVIOUSRECORD(const char *DBName, void *buffer) {
  if (buffer == nullptr) return 0;
  return merix::Bracket(DBName, [&](FILER &f) { return f.GetPreviousRecord(buffer); });
}

int GETFIRSTRECORD(const char *DBName, void *buffer) {
  if (buffer == nullptr) return 0;
  return merix::Bracket(DBName, [&](FILER &f) { return f.GetFirstRecord(buffer); });
}

int GETLASTRECORD(const char *DBName, void *buffer) {
  if (buffer == nullptr) return 0;
  return merix::Bracket(DBName, [&](FILER &f) { return f.GetLastRecord(buffer); });
}

int GETCURRENTRECORD(const char *DBName, void *buffer) {
  if (buffer == nullptr) return 0;
  return merix::Bracket(DBName, [&](FILER &f) { return f.GetCurrentRecord(buffer); });
}

int PURGEDATABASES(void) {
  return merix::Serialised(0, [] {
    // The first filled slot only, whatever its result.
    for (FILER *f : merix::DBArray) {
      if (f == nullptr) continue;
      return merix::Abandoning(*f, [](FILER &db) {
        if (db.OpenDatabase() == 0) {
          db.CloseDatabase();  // keeps the handle stack balanced; writes nothing
          return 0;
        }
        const int status = db.PurgeDatabase();
        if (status == 0) db.CloseDatabase();  // on success the purge closed the files
        return status;
      });
    }
    return 0;
  });
}

int DELETERECORD(const char *DBName) {
  return merix::Bracket(DBName, [](FILER &f) { return f.DeleteCurrentRecord(); });
}

int UPDATERECORD(const char *DBName, const void *buffer) {
  if (buffer == nullptr) return 0;
  return merix::Bracket(DBName, [&](FILER &f) { return f.UpdateRecord(buffer); });
}

int32_t GETCURRENTRECORDNUMBER(const char *DBName) {
  return merix::Serialised<int32_t>(0, [&]() -> int32_t {
    FILER *f = merix::Lookup(DBName);
    return f == nullptr ? 0 : f->CurrentRecordNumber();
  });
}

int RECORDDELETED(const char *DBName) {
  return merix::InMemory(DBName, [](FILER &f) { return f.RecordDeleted() != 0 ? 1 : 0; });
}

int FINDRECORD(const char *DBName, void *buffer, const void *SearchBuff, int Type, int32_t Offset) {
  if (buffer == nullptr || SearchBuff == nullptr) return 0;
  // The search opens and closes the files itself.
  return merix::Opening(DBName, [&](FILER &f) {
    int r = f.FindRecord(buffer, SearchBuff, Type, Offset);
    return r;
  });
}

int CREATEINDEX(const char *DBName, int INum, int IEntry, int IType, const char *EName,
                int32_t Offset, int32_t Length) {
  return merix::InMemory(
      DBName, [&](FILER &f) { return f.CreateIndex(INum, IEntry, IType, EName, Offset, Length); });
}

int SETINDEX(const char *DBName, int INum) {
  return merix::InMemory(DBName, [&](FILER &f) {
    f.SetIndex(INum);
    return 1;
  });
}

int GETFIRSTINDEXENTRY(const char *DBName, int Index, void *Data) {
  if (Data == nullptr || Index < 0 || Index >= merix::format::kIndexCount) return 0;
  return merix::Bracket(DBName, [&](FILER &f) { return f.GetFirstIndexEntry(Index, Data); });
}

int GETNEXTINDEXENTRY(const char *DBName, int Index, void *Data) {
  if (Data == nullptr || Index < 0 || Index >= merix::format::kIndexCount) return 0;
  return merix::Bracket(DBName, [&](FILER &f) { return f.GetNextIndexEntry(Index, Data); });
}

int GETPREVIOUSINDEXENTRY(const char *DBName, int Index, void *Data) {
  if (Data == nullptr || Index < 0 || Index >= merix::format::kIndexCount) return 0;
  return merix::Bracket(DBName, [&](FILER &f) { return f.GetPreviousIndexEntry(Index, Data); });
}

int GETCURRENTINDEX(const char *DBName) {
  return merix::InMemory(DBName, [](FILER &f) { return f.GetCurrentIndex(); });
}

int FINDINDEXENTRY(const char *DBName, int Index, const void *Data, void *RData) {
  if (Data == nullptr || RData == nullptr || Index < 0 || Index >= merix::format::kIndexCount)
    return 0;
  return merix::Bracket(DBName, [&](FILER &f) { return f.FindIndexEntry(Index, Data, RData); });
}

int FINDINDEXENTRYPARTIAL(const char *DBName, int Index, const void *Data, void *RData) {
  if (Data == nullptr || RData == nullptr || Index < 0 || Index >= merix::format::kIndexCount)
    return 0;
  return merix::Bracket(DBName,
                        [&](FILER &f) { return f.FindIndexEntryPartial(Index, Data, RData); });
}

int WEP(int) { return 1; }

}  // extern "C"
