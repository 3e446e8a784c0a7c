// Positioning a set-up database on a record by its number, for writers
// that know which record they mean (the SQLite extension's UPDATE and
// DELETE by rowid). Internal, not exported.
#pragma once

#include <cstdint>

namespace merix::internal {

// Makes record `number` (from 1) the current record of the database
// registered as `DBName`, as stepping to it with GETNEXTRECORD would, so that
// DELETERECORD and UPDATERECORD act on it. Memory only: reads and writes
// nothing (those calls check the number against the file themselves). 1 when
// set; 0 for an unknown name or a number below 1. Not serialised with the
// exports: the caller makes sure no export runs on the same name meanwhile.
int SetCurrentRecord(const char *DBName, int32_t number);

}  // namespace merix::internal
