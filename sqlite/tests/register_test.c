/* A C program that links SQLite and libmerix_sqlite.a registers the
 * extension with one call and queries and writes a pair it made with the
 * exports. Runs in the current directory; exits 0 when all is as expected. */
#include <stdio.h>
#include <string.h>

#include "merix.h"
#include "merix_sqlite.h"

/* Builds a small database and index pair, registers the module on an in-memory SQLite connection,
   then reads and changes the pair through SQL. The checks depend on their order, since each
   expected count or record number follows from the rows written before it. A failed set-up or
   write ends the run at once, while a wrong query result is only counted in fails, which decides
   the exit code. */
static int fails = 0;

static void expect_int(sqlite3 *db, const char *sql, long long want) {
  sqlite3_stmt *st = NULL;
  /* No caller expects -1, so a query that fails or gives no row also counts as a mismatch, even
     where 0 is wanted. */
  long long got = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &st, NULL) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    got = sqlite3_column_int64(st, 0);
  else
    fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
  sqlite3_finalize(st);
  if (got != want) {
    fprintf(stderr, "%s: %lld, expected %lld\n", sql, got, want);
    ++fails;
  }
}

int main(void) {
  unsigned char rec[8];
  const char *names[] = {"ann", "bob", "Bob"};
  sqlite3 *db = NULL;
  remove("REG.DB");
  remove("REG.IDX");
  if (!SETUPDATABASE("REG.DB", 8, "REG.IDX") || !CREATEINDEX("REG.DB", 0, 0, 3, "Name", 0, 8)) {
    fprintf(stderr, "set-up failed\n");
    return 1;
  }
  for (int i = 0; i < 3; ++i) {
    memset(rec, 0, sizeof rec);
    memcpy(rec, names[i], strlen(names[i]));
    if (!ADDRECORD("REG.DB", rec)) return 1;
  }
  if (sqlite3_open(":memory:", &db) != SQLITE_OK || merix_sqlite_register(db) != SQLITE_OK) {
    fprintf(stderr, "registration failed\n");
    return 1;
  }
  char *err = NULL;
  if (sqlite3_exec(db, "CREATE VIRTUAL TABLE r USING merix(db='REG.DB')", NULL, NULL, &err) !=
      SQLITE_OK) {
    fprintf(stderr, "%s\n", err);
    return 1;
  }
  expect_int(db, "SELECT count(*) FROM r", 3);
  expect_int(db, "SELECT count(*) FROM r WHERE Name = 'bob' COLLATE NOCASE", 2);
  expect_int(db, "SELECT recno FROM r WHERE Name = 'Bob'", 3);
  if (sqlite3_exec(db, "INSERT INTO r(Name) VALUES ('cy')", NULL, NULL, &err) != SQLITE_OK) {
    fprintf(stderr, "%s\n", err);
    return 1;
  }
  expect_int(db, "SELECT recno FROM r WHERE Name = 'cy'", 4);
  /* Comparison is by byte: 'ann' and 'bob' match, 'Bob' sorts before 'a', and 'cy' sorts after
     'c'. */
  expect_int(db, "SELECT count(*) FROM r WHERE Name > 'a' AND Name < 'c'", 2);
  expect_int(db, "SELECT recno FROM r ORDER BY Name DESC LIMIT 1", 4);
  expect_int(db, "SELECT count(*) FROM r WHERE Name LIKE 'b%'", 2);
  expect_int(db, "SELECT count(*) FROM merix_records('REG.DB')", 4);
  if (sqlite3_exec(db,
                   "UPDATE r SET Name = 'dee' WHERE Name = 'ann'; DELETE FROM r WHERE rowid = 2",
                   NULL, NULL, &err) != SQLITE_OK) {
    fprintf(stderr, "%s\n", err);
    return 1;
  }
  /* The updated row is expected under a new number, 5, not its old 1. */
  expect_int(db, "SELECT recno FROM r WHERE Name = 'dee'", 5);
  /* Four rows less the deleted 'bob' leaves 'Bob', 'cy' and 'dee'. */
  expect_int(db, "SELECT count(*) FROM r", 3);
  expect_int(db, "SELECT count(*) FROM merix_check('REG.DB', 'REG.IDX')", 0);
  sqlite3_close(db);
  return fails == 0 ? 0 : 1;
}
