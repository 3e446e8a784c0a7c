// The journal beside a database: how a purge (or a bulk append, or an index
// rebuild) replaces the database file and its index file as a pair, how an
// in-place repair writes its bytes all or nothing, and how the next open
// finishes or undoes whichever was interrupted.
//
// The journal of database D lies at "D-purge", beside the file D names
// (beside the file a symbolic link D leads to), so every open finds it with
// one look. A replacement journal (integers little-endian):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       22    "merix purge journal 2\n" (format and version)
//   22      1     state: 'P' prepared, 'C' committed
//   23      ...   four names, each a 16-bit length and its bytes, no NUL:
//                 temporary database, database, temporary index, index
//                 (the last two empty without an index file; the first
//                 empty when only the index file is replaced). A name in
//                 the journal's directory is stored without its directory,
//                 so a copied or moved directory still means its own files;
//                 a name elsewhere as the way to it from there
//                 ("../idx/P.IDX", between physical names), absolute only
//                 where there is no such way
//   end-4   4     FNV-1a (32-bit) of every byte before it except the state
//
// Version 1 journals (every name absolute) are still read.
//
// Order of a replacement, each step durable (file and directory synced)
// before the next:
//   1. journal created exclusively, state 'P';
//   2. temporary files created exclusively beside their targets, given the
//      targets' owner, group, mode and extended attributes, written, synced;
//   3. state 'C': the commit. From here on the new pair is the result;
//   4. temporaries renamed over their targets, directories synced;
//   5. journal removed.
// Recovery by the next open (which holds the database file's lock): state
// 'C': every temporary still present is renamed over its target; state 'P'
// or a journal that does not read back whole: the temporaries are removed
// (none exist unless the journal is whole: they are made after it is
// durable). Then the journal goes. Only names of the form
// "<target>.<command>-<digits>-<hex>" (command: purge, import, reindex)
// are ever renamed or removed, and only when the journal's database is the
// file being opened (by whatever name).
//
// A patch journal ("merix patch journal 1\n", then the state, always 'C',
// the database's and the index file's names as above, a 32-bit count and
// per write: the file (0 database, 1 index), a 64-bit offset, a 16-bit
// length and the new bytes; the checksum as above) holds the bytes an
// in-place repair is about to write. It is durable before the first of them
// is written and removed once all are on the disk; the next open writes
// them all again (the same bytes: writing them twice is harmless). A
// journal that does not read back whole was never acted on and goes.
//
// Anything at the journal's name that is not a regular file (a FIFO, a
// directory, a symbolic link, a device) is not a journal: it is never
// opened blocking or followed, and the open goes on as if there were none.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "status.h"

namespace merix::purge {

// The two replacements of one purge.
struct Plan {
  std::string TempDb, Db;
  std::string TempIdx, Idx;  // both empty without an index file
};

// Where the journal of `db` lies: "<db>-purge", beside the file a symbolic
// link `db` leads to.
std::string JournalPath(const std::string &db);
// "<target>.<command>-<pid>-<16 hex digits>", new random digits each call.
std::string TempPath(const std::string &target, const char *command = "purge");
// The absolute form of `name` ("" when there is none): a journal must mean
// the same files to a process with another current directory.
std::string AbsolutePath(const std::string &name);
// The file a chain of symbolic links `name` leads to (`name` itself when it
// is no link, or the last link that cannot be read): a replacement renames
// over that file, so the links still lead to the data.
std::string ResolveLink(const std::string &name);

// What lies at the journal's name.
struct Found {
  enum Kind { None, Journal, NotAJournal, Unreadable } What = None;
  std::string Path;  // the journal's name
  std::string Text;  // for NotAJournal: "a FIFO", "a directory", ...; else the error
};
Found Look(const std::string &db);

// Temporary files of the replacement form beside `target` (resolved through
// its links) that no journal accounts for once the journal is handled: what
// a writer killed in a version that kept no journal for it left behind.
std::vector<std::string> Leftovers(const std::string &target);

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
  // `command` names the temporaries ("purge", "import", "reindex"). The
  // targets are resolved through their symbolic links. Without a temporary
  // database (`indexOnly`), only the index file is replaced.
  explicit Replacement(Plan targets, const char *command = "purge", bool indexOnly = false);
  ~Replacement();
  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;

  bool HasIndex() const { return !P.Idx.empty(); }
  bool ReplacesDb() const { return !IndexOnly; }
  // The journal, then the temporaries beside their targets, all created
  // exclusively; new names when a temporary's name is taken. Each
  // temporary gets its target's owner, group, mode and extended attributes
  // before anything is written to it; where the owner or group may not be
  // given, nothing is replaced (Error() says so). The new database file is
  // locked: whoever opens it once it is in place waits until the
  // replacement is complete.
  Status Prepare();
  // Why Prepare failed, in words that name the file.
  const std::string &Error() const { return Why; }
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
  const char *Command;
  bool IndexOnly;
  std::string Why;
  Journal J;
  platform::Handle Db = platform::kBadHandle;
  platform::Handle Idx = platform::kBadHandle;
  bool DbMade = false, IdxMade = false;
  bool Committed = false;
  bool CommitWritten = false, CommitStands = false;
};

// One write of an in-place repair.
struct PatchWrite {
  bool Index = false;  // the index file, else the database file
  int64_t At = 0;
  std::vector<uint8_t> Bytes;
};

// The journal of one in-place repair: Begin makes it durable (with every
// write it names) before the caller writes; End removes it once the writes
// are on the disk. Destroying it without End leaves it for the next open.
class PatchJournal {
 public:
  PatchJournal() = default;
  PatchJournal(const PatchJournal &) = delete;
  PatchJournal &operator=(const PatchJournal &) = delete;
  Status Begin(const std::string &db, const std::string &idx, const std::vector<PatchWrite> &w);
  Status End();

 private:
  std::string Path;
  bool Made = false;
};

// What a recovery did.
enum class Outcome {
  Nothing,    // no journal (or something at its name that is not one)
  Completed,  // a committed replacement finished, or a repair's writes made
  Undone,     // a replacement that had not committed: its temporaries removed
  Discarded,  // a journal that did not read back whole, or named another
              // database: removed, nothing else touched
};

// Run by every open of database `db` once it holds the file's lock: looks
// for the journal and, when there is one, finishes or undoes what it
// describes and removes it. 0: there was none. 1: one was handled (the file
// the caller holds may have been replaced). -1: one could not be looked for
// or not be handled; it stays, and the open must fail rather than risk a
// mixed pair. `*what`, when given, says which.
int Recover(const std::string &db, Outcome *what = nullptr);
// As Recover, for a name the caller has just seen to be no symbolic link:
// the journal is looked for beside it, with no look at the name itself.
int RecoverNotLink(const std::string &db);

}  // namespace merix::purge
