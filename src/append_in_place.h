// Appending a few records to a large pair in place: through the engine's own
// insertion (the lists in memory, both files held and locked) instead of the
// whole-file rewrite of BulkAppend, when that costs less. Both ways leave
// the same bytes.
//
// An in-place append writes the new slots and nodes after the files' ends,
// and in the old part only the links of the nodes next to the new ones, the
// record count and the list ends. Before its first write it makes a journal
// durable beside the database file ("DB-append") holding what those writes
// can change: the lengths, the record count, the index header and the bytes
// after the last whole slot and node. When the append is complete and
// synced, the journal goes. After a kill the journal stays, and
// RecoverAppend (run by the next AppendRecords and by `merix recover`) puts
// the pair back as it was before the append: each old link that reaches a
// new node is followed through the new nodes to the old node it stood for
// (the engine writes new nodes before the links that reach them), then the
// files are cut back. Until then the pair holds the records appended so far,
// each as a killed run of ADDRECORDs leaves it. A failure that is not a kill
// (a write refused, no memory) is taken back at once by the engine's undo.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "status.h"

namespace merix {

// Whether adding `adding` records to a database holding `existing` slots
// costs less in place than in one bulk pass: at most one for every 32.
// The bulk pass reads and rewrites every byte of both files; the in-place
// one reads the index file once (the lists) and then pays an insertion per
// record, many times a record's share of the bulk pass.
bool InPlaceIsCheaper(int64_t existing, int64_t adding);

// Appends the images `next` hands out (`count` of them, each recordBytes
// long) as BulkAppend does, with its arguments and results: in place when
// `db` and `idx` (when named) exist with their headers and
// InPlaceIsCheaper says so, else through BulkAppend. An append journal
// left by a kill is recovered first. `*inPlace`, when given, says which way
// was taken.
Status AppendRecords(const std::string &db, int32_t recordBytes, const std::string &idx,
                     int64_t count, const std::function<bool(std::vector<uint8_t> *image)> &next,
                     int64_t *appended, std::string *error,
                     const std::function<void(double)> &progress = nullptr,
                     bool *inPlace = nullptr);

// The in-place append itself, whatever the sizes (AppendRecords chooses).
// NotFound, with nothing written, when a file is missing or has no header
// (BulkAppend creates those). All or nothing as a call of the library is:
// on failure both files are as they were.
Status AppendInPlace(const std::string &db, int32_t recordBytes, const std::string &idx,
                     const std::function<bool(std::vector<uint8_t> *image)> &next,
                     int64_t *appended, std::string *error);

// Where the in-place append of `db` keeps its journal.
std::string AppendJournalPath(const std::string &db);

// Takes the pair of `db` back to its state before an in-place append that
// was killed, when its journal is there. `*recovered` says whether there
// was one to act on. Fails, leaving the journal, when the files changed in
// a way the journal cannot explain.
Status RecoverAppend(const std::string &db, std::string *error, bool *recovered = nullptr);

}  // namespace merix
