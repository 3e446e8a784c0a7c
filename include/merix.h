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

/* Every function that works on the files (the record and index functions,
 * FINDRECORD, PURGEDATABASES) opens the database file and its index file
 * for the call, creating a missing one with an empty header, holds their
 * locks while it works, and closes them again before it returns (handles
 * kept by OPENDATABASE stay open beside them). A call that fails leaves
 * the files as they were, as far as the device allows: what it had written
 * is taken back. An unknown DBName (not registered by SETUPDATABASE; names
 * are compared case-sensitively) makes a call return 0 and touch nothing.
 * A file that may be read but not written is opened for reading: reading
 * calls work, and a call that would write to either file returns 0. */

/* ---- set-up, open, close ---------------------------------------------- */

/* Registers a database in the first of five free slots: DBName, its file
 * name (at most 79 characters), SizeOfStruct, the size of one record image
 * (1 to 65534 bytes), and IName, the name of its index file (NULL for
 * none). Touches no file. 1 when registered; 0 when five databases are
 * registered already, an argument is out of range or IName equals DBName.
 * Every open opens these files; once the database file has been read, the
 * name its header stores finds the database too. */
MERIX_API int SETUPDATABASE(const char *DBName, int32_t SizeOfStruct, const char *IName);
/* Opens (creating when missing) the database file and its index file and
 * keeps them open, unlocked, until CLOSEDATABASE. The calls in between
 * still open, lock and close handles of their own around their work. 1
 * when the database file is open (an index file that could not be opened
 * makes the calls that need it fail); 0 otherwise.
 * Opens nest: each CLOSEDATABASE closes the newest. */
MERIX_API int OPENDATABASE(const char *DBName);
/* Closes the files the newest OPENDATABASE opened, writing back the index
 * header only when it changed meanwhile (a definition made by CREATEINDEX).
 * 1 when closed; 0 when nothing was open or a write or close failed. */
MERIX_API int CLOSEDATABASE(const char *DBName);

/* ---- records ---------------------------------------------------------- */

/* Appends a record: buffer holds one record image (the record size stored
 * in the database file). Writes the new slot, a node in each of the five
 * indexes of the index file and both headers; the record becomes current.
 * 1 when the record was stored (a damaged list of the index file gets no
 * node, the record is kept); 0 otherwise (nothing changed). */
MERIX_API int ADDRECORD(const char *DBName, const void *buffer);
/* Reads the record after the current one (after the last: the first) into
 * buffer and makes it current. Deleted records are read too (see
 * RECORDDELETED). Reads no index node. 0 when the database holds no
 * record or the read failed. */
MERIX_API int GETNEXTRECORD(const char *DBName, void *buffer);
/* Reads the record before the current one (before the first: the last) into
 * buffer and makes it current. Reads no index node. 0 when there is no
 * record or the read failed. */
MERIX_API int GETPREVIOUSRECORD(const char *DBName, void *buffer);
/* Reads record 1 into buffer and makes it current. Reads no index node.
 * 0 when there is no record or the read failed. */
MERIX_API int GETFIRSTRECORD(const char *DBName, void *buffer);
/* Reads the last record into buffer and makes it current. Reads no index
 * node. 0 when there is no record or the read failed. */
MERIX_API int GETLASTRECORD(const char *DBName, void *buffer);
/* Reads the current record into buffer again. Reads no index node. 0
 * when there is no record or the read failed. */
MERIX_API int GETCURRENTRECORD(const char *DBName, void *buffer);
/* Rewrites the database of the first registered slot without its deleted
 * records, and its index file from the records kept; both files are
 * replaced as a pair under their names (a crash leaves the old pair or the
 * new one), through new files written beside them and a small journal. 1
 * when they were replaced; 0 when the database has no deletion recorded,
 * cannot be opened, or the rewrite failed (the old files are then
 * untouched). Only that first database is ever purged. */
MERIX_API int PURGEDATABASES(void);
/* Marks the current record deleted: rewrites its mark and the deleted count
 * of the database header, and marks its nodes in the index file. The image
 * stays until a purge. 1 when done; 0 when there is no current record or a
 * write failed (nothing changed). */
MERIX_API int DELETERECORD(const char *DBName);
/* Replaces the current record by buffer: deletes it (as DELETERECORD) and
 * appends buffer as a new record (as ADDRECORD), which becomes current.
 * 1 when both were done; 0 otherwise (the old record stays live). */
MERIX_API int UPDATERECORD(const char *DBName, const void *buffer);
/* The current record number (from 1; 0 when none is positioned or DBName is
 * unknown). Memory only. */
MERIX_API int32_t GETCURRENTRECORDNUMBER(const char *DBName);
/* 1 when the record read last carries the deleted mark, else 0. Memory
 * only. */
MERIX_API int RECORDDELETED(const char *DBName);
/* Finds the first live record, in file order, whose field at byte Offset
 * equals the value in SearchBuff by field type Type (1 and 9 16-bit, 2 a
 * character, 3 a string compared ignoring ASCII case, 4 a float, 6 and 7
 * 32-bit: bit patterns), reads it into buffer and makes it current. A
 * field that does not fit inside the record is no match. Reads the
 * database file. 1 when found; 0 when none matches (the current record
 * stays) or a read failed. */
MERIX_API int FINDRECORD(const char *DBName, void *buffer, const void *SearchBuff, int Type,
                         int32_t Offset);

/* ---- indexes ---------------------------------------------------------- */

/* Defines key segment IEntry (0..4) of index INum (0..4): its field type
 * IType (as for FINDRECORD), name EName (at most 41 characters), byte
 * Offset in the record and largest Length. Memory only; reaches a new index
 * file when it is created, or the open index file at CLOSEDATABASE. 1 when
 * stored; 0 when a number or the name is out of range. */
MERIX_API int CREATEINDEX(const char *DBName, int INum, int IEntry, int IType, const char *EName,
                          int32_t Offset, int32_t Length);
/* Stores INum as the selected index number (any value). Memory only. 1; 0
 * only for an unknown DBName. */
MERIX_API int SETINDEX(const char *DBName, int INum);
/* Reads the record at the head of index Index (0..4), the first in its key
 * order, into Data and makes it current. Reads the index file and the
 * database file. Deleted records are reached too (see RECORDDELETED). 0
 * when the index is empty, the database has no index file, or Index is out
 * of range. */
MERIX_API int GETFIRSTINDEXENTRY(const char *DBName, int Index, void *Data);
/* Steps to the next record in the key order of index Index (after the last:
 * the first), reads it into Data and makes it current. Reads the index file
 * and the database file. 0 as for GETFIRSTINDEXENTRY. */
MERIX_API int GETNEXTINDEXENTRY(const char *DBName, int Index, void *Data);
/* Steps to the previous record in the key order of index Index (before the
 * first: the last), reads it into Data and makes it current. Reads the
 * index file and the database file. 0 as for GETFIRSTINDEXENTRY. */
MERIX_API int GETPREVIOUSINDEXENTRY(const char *DBName, int Index, void *Data);
/* The number stored by SETINDEX (0 at set-up and for an unknown DBName).
 * Memory only. */
MERIX_API int GETCURRENTINDEX(const char *DBName);
/* Finds the first record, in the key order of index Index, whose key equals
 * (ignoring ASCII case) the key built from the fields of the record image
 * Data; reads it into RData (which may be Data) and makes it current. The
 * position for stepping through the index does not move. Reads the index
 * file and the database file. 1 when found; 0 when not, or as for
 * GETFIRSTINDEXENTRY. */
MERIX_API int FINDINDEXENTRY(const char *DBName, int Index, const void *Data, void *RData);
/* As FINDINDEXENTRY, for the first key that contains the built key
 * (case-sensitive). */
MERIX_API int FINDINDEXENTRYPARTIAL(const char *DBName, int Index, const void *Data, void *RData);

/* Module exit procedure, kept for old callers: frees nothing, closes
 * nothing, touches nothing; returns 1 whatever its argument. */
MERIX_API int WEP(int);

#ifdef __cplusplus
}
#endif

#endif /* MERIX_H */
