// Whole-file writers for the tool and the Python package: bulk import,
// index rebuild and the small repairs. Each takes the files' locks like an
// exported call, writes each file once where it can, and leaves either the
// old files or the complete result (new content goes to a temporary beside
// the target, then a rename), never a partial file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "status.h"

namespace merix {

// One key definition as `CREATEINDEX` takes it.
struct KeyDefinition {
  int Index = 0, Entry = 0, Type = 0;
  std::string Name;
  int32_t Offset = 0, Length = 0;
};

// The name a new database's header stores for the file at `path`: the path
// as given when it has at most 79 bytes (what SETUPDATABASE stores), else
// the file name alone (the part after the last directory separator) when
// that fits, else the file name's first 79 bytes (cut before a UTF-8
// continuation byte, so that a character is never split). Paths themselves
// may be as long as the file system allows.
std::string StoredName(const std::string &path);

// Creates an empty database (and index file with `keys` when `idx` is not
// empty), byte-identical to SETUPDATABASE, CREATEINDEX per key, OPEN/CLOSE.
// Fails (nothing written) when either file exists.
Status CreatePair(const std::string &db, int32_t recordBytes, const std::string &idx,
                  const std::vector<KeyDefinition> &keys, std::string *error);

// Appends `images` (each recordBytes long) to `db` (created when missing)
// and its index file `idx` (may be empty): both files end byte-identical to
// what one ADDRECORD per image would have produced. `next` hands out the
// images one by one (false when there are no more), so input is streamed.
// `recordBytes` <= 0 takes the existing file's record size. A database or
// index file that is missing (or empty) is created as the library's open
// creates it: with no records the result is the files one OPENDATABASE and
// CLOSEDATABASE leave. `*appended` counts the images taken (also when the
// call fails: the files are then unchanged). `progress` runs while the
// index file is built and written (0.5 to 1); reading the input is the
// caller's to report. Memory: the new records' keys (about 5 keys and 60
// bytes per record) and, for an existing index file, all of its nodes (20
// bytes each and their keys).
Status BulkAppend(const std::string &db, int32_t recordBytes, const std::string &idx,
                  const std::function<bool(std::vector<uint8_t> *image)> &next, int64_t *appended,
                  std::string *error, const std::function<void(double)> &progress = nullptr);

// Rebuilds `idx` from every record of `db` with the stored definitions, as
// if it had been attached since the database was created: every counted
// record in file order gets its five nodes, deleted records' nodes carry the
// deleted mark, the header keeps its bytes but for the list ends. An intact
// index file of such a database is left byte-identical. The new file is
// written beside the old one and renamed over it.
Status Reindex(const std::string &db, const std::string &idx, std::string *error,
               const std::function<void(double)> &progress = nullptr);

// Writes the live mark back on record `number`'s slot and its nodes (the
// deletion count stays as the library keeps it).
Status Undelete(const std::string &db, const std::string &idx, int32_t number, std::string *error);

// Writes the number of whole slots back as the header's record count
// (nothing when they agree).
Status RepairCount(const std::string &db, std::string *error);

// Runs the recovery of an interrupted command that the library's open runs
// (the journal beside `db`: a replacement completed or undone, a repair's
// writes made), then removes the temporaries of the replacement form
// ("<name>.<command>-<pid>-<hex>") beside `db` and `idx` (when named) that
// no journal accounts for. All under the database file's lock.
struct Recovery {
  enum What { Nothing, Completed, Undone, Discarded } Journal = Nothing;
  std::vector<std::string> Removed;  // leftover temporaries removed
};
Status Recover(const std::string &db, const std::string &idx, Recovery *done, std::string *error);
// The same for the database alone; `*recovered` says whether there was a
// journal to act on.
Status Recover(const std::string &db, std::string *error, bool *recovered = nullptr);

}  // namespace merix
