/*
 * The SQLite extension of Merix: a virtual table over a database file and
 * its index file, read through the index lists where they answer a query
 * and written through the library's own record functions.
 *
 *     CREATE VIRTUAL TABLE people USING merix(db='PEOPLE.DB');
 *
 * The sqlite3 shell loads it with `.load merix_sqlite`, Python with
 * connection.load_extension(path). A C program that links the static
 * library libmerix_sqlite.a (and SQLite itself) registers it on one
 * connection with merix_sqlite_register. docs/SQL.md is the manual.
 */
#ifndef MERIX_SQLITE_H
#define MERIX_SQLITE_H

#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the module "merix" and the table-valued functions
 * merix_records and merix_check on `db`. SQLITE_OK, or SQLite's error
 * code when a registration failed. */
int merix_sqlite_register(sqlite3 *db);

#ifdef __cplusplus
}
#endif

#endif /* MERIX_SQLITE_H */
