// The purge journal: how a purge (or a bulk append, or an index rebuild)
// replaces the database file and its index file as a pair, and how the next
// open finishes or undoes a replacement that was interrupted.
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
#include <utility>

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
// The absolute form of `name` ("" when there is none): a journal must mean
// the same files to a process with another current directory.
std::string AbsolutePath(const std::string &name);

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

// The temporary pair of one replacement (a purge, a bulk append, an index
// rebuild) and its journal. Until Commit succeeds, destroying it (or
// Abandon) removes everything it made and leaves the old files as they were.
class Replacement {
 public:
  explicit Replacement(Plan targets) : P(std::move(targets)) {}
  ~Replacement();
  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;

  bool HasIndex() const { return !P.Idx.empty(); }
  // The journal, then the temporaries beside their targets, all created
  // exclusively; new names when a temporary's name is taken. The new
  // database file is locked: whoever opens it once it is in place waits
  // until the replacement is complete.
  Status Prepare();
  platform::Handle DbHandle() const { return Db; }
  platform::Handle IdxHandle() const { return Idx; }
  const Plan &Targets() const { return P; }
  // Both temporaries and their directory entries durable.
  Status Flush();
  Status Commit();
  // After a commit that failed: takes it back. False when that could not
  // be done: the journal still says 'C', so the next open finishes the
  // replacement, and the new pair is the result (Finish may still complete
  // it here).
  bool TakeBack();
  // After the commit: the renames and the journal's removal. A step that
  // fails stops here; the journal stays and the next open completes it.
  void Finish();

 private:
  int SyncDirectories();
  void CloseTemps();
  void Abandon();

  Plan P;
  Journal J;
  platform::Handle Db = platform::kBadHandle;
  platform::Handle Idx = platform::kBadHandle;
  bool DbMade = false, IdxMade = false;
  bool Committed = false;
  bool CommitWritten = false, CommitStands = false;
};

// Run by every open of database `db` once it holds the file's lock: looks
// for the journal and, when there is one, finishes or undoes the purge it
// describes and removes it. 0: there was none. 1: one was handled (the file
// the caller holds may have been replaced). -1: one could not be looked for
// or not be handled; it stays, and the open must fail rather than risk a
// mixed pair.
int Recover(const std::string &db);

}  // namespace merix::purge
