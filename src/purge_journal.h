// The purge journal: how a purge replaces the database file and its index
// file as a pair, and how the next open finishes or undoes a purge that was
// interrupted.
//
// A purge of database D keeps its journal at "D-purge", beside D, so every
// open finds it with one look. Layout (integers little-endian):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       22    "merix purge journal 1\n" (format and version)
//   22      1     state: 'P' prepared, 'C' committed
//   23      ...   four names, each a 16-bit length and its bytes, no NUL:
//                 temporary database, database, temporary index, index
//                 (the last two empty without an index file); absolute
//                 names, so they mean the same files to every process
//   end-4   4     FNV-1a (32-bit) of every byte before it except the state
//
// Order of a purge, each step durable (file and directory synced) before
// the next:
//   1. journal created exclusively, state 'P';
//   2. temporary files created exclusively beside their targets, written,
//      synced;
//   3. state 'C': the commit. From here on the new pair is the result;
//   4. temporaries renamed over their targets, directories synced;
//   5. journal removed.
// Recovery by the next open (which holds the database file's lock): state
// 'C': every temporary still present is renamed over its target; state 'P'
// or a journal that does not read back whole: the temporaries are removed
// (none exist unless the journal is whole: they are made after it is
// durable). Then the journal goes. Only names of the form
// "<target>.purge-<digits>-<hex>" are ever renamed or removed, and only
// when the journal's database is the file being opened (by whatever name).
#pragma once

#include <string>

#include "platform/platform.h"
#include "status.h"

namespace merix::purge {

// The two replacements of one purge.
struct Plan {
  std::string TempDb, Db;
  std::string TempIdx, Idx;  // both empty without an index file
};

// Where a purge of `db` keeps its journal.
std::string JournalPath(const std::string &db);
// "<target>.purge-<pid>-<16 hex digits>", with new random digits each call.
std::string TempPath(const std::string &target);

// The journal of one running purge. Closes its handle when destroyed; the
// file stays unless Remove() took it away.
class Journal {
 public:
  Journal() = default;
  ~Journal();
  Journal(const Journal &) = delete;
  Journal &operator=(const Journal &) = delete;

  // Creates the journal at JournalPath(plan.Db) exclusively (IoError, with
  // nothing created, when it exists), writes the plan in state 'P' and makes
  // the file and its directory entry durable. On failure no journal is left.
  Status Begin(const Plan &plan);
  // State 'C' (Commit) or back to 'P' (Revert), made durable. *written,
  // when given, says whether the state byte itself was written (so a later
  // read sees it) even when making it durable failed.
  Status Commit(bool *written = nullptr) { return SetState('C', written); }
  Status Revert(bool *written = nullptr) { return SetState('P', written); }
  // Closes and removes the journal and syncs its directory.
  Status Remove();
  bool Exists() const { return Made; }

 private:
  Status SetState(char state, bool *written);
  std::string Path;
  platform::Handle H = platform::kBadHandle;
  bool Made = false;
};

// Run by every open of database `db` once it holds the file's lock: looks
// for the journal and, when there is one, finishes or undoes the purge it
// describes and removes it. 0: there was none. 1: one was handled (the file
// the caller holds may have been replaced). -1: one could not be looked for
// or not be handled; it stays, and the open must fail rather than risk a
// mixed pair.
int Recover(const std::string &db);

}  // namespace merix::purge
