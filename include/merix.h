/*
 * Merix: a small record-file database.
 *
 * A database is one file of fixed-size records, named by its file name,
 * with an optional index file holding five secondary indexes. Set a
 * database up once with SETUPDATABASE, then call the other functions with
 * the same name. Functions return 1 for success (or true) and 0 for failure
 * (or false) unless said otherwise. Calls are serialised inside a process
 * and, by advisory file locks, across processes.
 */
#ifndef MERIX_H
#define MERIX_H

#include <stdint.h>

#if defined(_WIN32)
#define MERIX_API
#elif defined(MERIX_BUILDING)
#define MERIX_API __attribute__((visibility("default")))
#else
#define MERIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- set-up, open, close ---------------------------------------------- */

/* Registers a database: its file name (at most 79 characters), its record
 * size (1 to 65534 bytes) and the name of its index file, or NULL for none.
 * Touches no file. 0 when five databases are registered already or an
 * argument is out of range. */
MERIX_API int SETUPDATABASE(const char *DBName, int32_t SizeOfStruct, const char *IName);
/* Opens (creating when missing) the database file and its index file and
 * keeps them open until CLOSEDATABASE. */
MERIX_API int OPENDATABASE(const char *DBName);
/* Closes what OPENDATABASE opened, writing back index definitions made in
 * between. */
MERIX_API int CLOSEDATABASE(const char *DBName);

/* ---- records ---------------------------------------------------------- */

/* Appends a record image (the stored record size in bytes); it becomes the
 * current record and gets a node in each of the five indexes. */
MERIX_API int ADDRECORD(const char *DBName, const void *buffer);
/* Read a record image into buffer and make it current. Stepping wraps:
 * after the last record comes the first, before the first the last. */
MERIX_API int GETNEXTRECORD(const char *DBName, void *buffer);
MERIX_API int GETPREVIOUSRECORD(const char *DBName, void *buffer);
MERIX_API int GETFIRSTRECORD(const char *DBName, void *buffer);
MERIX_API int GETLASTRECORD(const char *DBName, void *buffer);
MERIX_API int GETCURRENTRECORD(const char *DBName, void *buffer);
/* Rewrites the database of the first registered slot without its deleted
 * records, and its index file from the records kept; both files are
 * replaced as a pair under their names (a crash leaves the old pair or the
 * new one). 1 when they were replaced; 0 when the database has no deletion
 * recorded, cannot be opened, or the rewrite failed (the old files are then
 * untouched). Only that first database is ever purged. */
MERIX_API int PURGEDATABASES(void);
/* Marks the current record deleted (its image stays until a purge). */
MERIX_API int DELETERECORD(const char *DBName);
/* Deletes the current record and appends the new image as a new record. */
MERIX_API int UPDATERECORD(const char *DBName, const void *buffer);
/* The current record number (from 1; 0 when none is positioned). Memory
 * only. */
MERIX_API int32_t GETCURRENTRECORDNUMBER(const char *DBName);
/* 1 when the record read last carries the deleted mark. Memory only. */
MERIX_API int RECORDDELETED(const char *DBName);
/* Finds the first live record, in file order, whose field at byte Offset
 * equals the value in SearchBuff by field type Type (1 and 9 16-bit, 2 a
 * character, 3 a string compared ignoring ASCII case, 4 a float, 6 and 7
 * 32-bit: bit patterns). When none matches, the current record stays. */
MERIX_API int FINDRECORD(const char *DBName, void *buffer, const void *SearchBuff, int Type,
                         int32_t Offset);

/* ---- indexes ---------------------------------------------------------- */

/* Defines key segment IEntry (0..4) of index INum (0..4): its field type,
 * name (at most 41 characters), byte offset and largest length. Memory
 * only; reaches a new index file when it is created, or the open index file
 * at CLOSEDATABASE. */
MERIX_API int CREATEINDEX(const char *DBName, int INum, int IEntry, int IType, const char *EName,
                          int32_t Offset, int32_t Length);
/* Stores a selected index number; always 1. Memory only. */
MERIX_API int SETINDEX(const char *DBName, int INum);
/* Step through the records in the key order of index Index (circular),
 * reading the record reached into Data and making it current. Deleted
 * records are reached too (see RECORDDELETED). */
MERIX_API int GETFIRSTINDEXENTRY(const char *DBName, int Index, void *Data);
MERIX_API int GETNEXTINDEXENTRY(const char *DBName, int Index, void *Data);
MERIX_API int GETPREVIOUSINDEXENTRY(const char *DBName, int Index, void *Data);
/* The number stored by SETINDEX (0 at set-up). Memory only. */
MERIX_API int GETCURRENTINDEX(const char *DBName);
/* Finds the first record, in key order, whose key equals (ignoring ASCII
 * case) the key built from the fields in Data; reads it into RData (which
 * may be Data). The index position does not move. */
MERIX_API int FINDINDEXENTRY(const char *DBName, int Index, const void *Data, void *RData);
/* As FINDINDEXENTRY, for the first key that contains the built key
 * (case-sensitive). */
MERIX_API int FINDINDEXENTRYPARTIAL(const char *DBName, int Index, const void *Data, void *RData);

/* Module exit procedure: frees nothing, closes nothing; returns 1. */
MERIX_API int WEP(int);

#ifdef __cplusplus
}
#endif

#endif /* MERIX_H */
