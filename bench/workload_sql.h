// Workload W as SQLite holds it, for the benchmarks that compare against
// it: one table with the five fields and the image as a blob, one index per
// list of the index file (w1 on (city, name), as list 1 keys them), the
// row of one record, the two settings compared, the statements of the
// workload's calls and a session that makes one logical call with the
// connection held open or opened and closed around it.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "workload_w.h"

namespace workload {

inline constexpr const char *kSqlSchema =
    "CREATE TABLE w(name TEXT, city TEXT, age INTEGER, salary REAL, id INTEGER, image BLOB);"
    "CREATE INDEX w0 ON w(name);"
    "CREATE INDEX w1 ON w(city, name);"
    "CREATE INDEX w2 ON w(age);"
    "CREATE INDEX w3 ON w(salary);"
    "CREATE INDEX w4 ON w(id);";
inline constexpr const char *kSqlInsert = "INSERT INTO w VALUES(?1, ?2, ?3, ?4, ?5, ?6)";

// Binds record r to kSqlInsert; r must outlive the step (SQLITE_STATIC).
inline void BindRec(sqlite3_stmt *st, const Rec &r) {
  sqlite3_bind_text(st, 1, r.Name.c_str(), static_cast<int>(r.Name.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, r.City.c_str(), static_cast<int>(r.City.size()), SQLITE_STATIC);
  sqlite3_bind_int(st, 3, r.Age);
  sqlite3_bind_double(st, 4, static_cast<double>(r.Salary));
  sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(r.Id));
  sqlite3_bind_blob(st, 6, r.Bytes.data(), static_cast<int>(kRecBytes), SQLITE_STATIC);
}

struct Setting {
  const char *Name;
  const char *Pragmas;
};
inline constexpr Setting kSettings[] = {
    {"memory", "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;"},
    {"wal", "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"},
};

[[noreturn]] inline void SqlFail(sqlite3 *db, const char *what) {
  std::fprintf(stderr, "sqlite: %s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "?");
  std::exit(2);
}

inline sqlite3 *SqlOpen(const std::string &path, const Setting &s) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK)
    SqlFail(db, "open");
  if (sqlite3_exec(db, s.Pragmas, nullptr, nullptr, nullptr) != SQLITE_OK) SqlFail(db, "pragmas");
  return db;
}

inline void SqlClose(sqlite3 *db) {
  if (sqlite3_close(db) != SQLITE_OK) SqlFail(db, "close");
}

inline sqlite3_stmt *SqlPrepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) SqlFail(db, sql);
  return st;
}

inline constexpr const char *kFind = "SELECT image FROM w WHERE name = ?1 LIMIT 1";
// The first name in index order that contains the fragment: a scan of the
// name index that stops at the first match, as the list scan does.
inline constexpr const char *kPartial =
    "SELECT image FROM w INDEXED BY w0 WHERE instr(name, ?1) > 0 ORDER BY name LIMIT 1";
// Index order of (city, name); ties in rowid order, as equal keys lie in
// insertion order in a list.
inline constexpr const char *kWalkCursor =
    "SELECT image FROM w INDEXED BY w1 ORDER BY city, name, rowid";
inline constexpr const char *kWalkFirst =
    "SELECT city, name, rowid, image FROM w INDEXED BY w1 ORDER BY city, name, rowid LIMIT 1";
inline constexpr const char *kWalkNext =
    "SELECT city, name, rowid, image FROM w INDEXED BY w1 WHERE (city, name, rowid) > (?1, ?2, ?3) "
    "ORDER BY city, name, rowid LIMIT 1";
inline constexpr const char *kMixedFind =
    "SELECT city, name, rowid, image FROM w WHERE name = ?1 LIMIT 1";
inline constexpr const char *kMixedUpdate = "UPDATE w SET salary = ?1, image = ?2 WHERE rowid = ?3";
inline constexpr const char *kMixedDelete = "DELETE FROM w WHERE rowid = ?1";
// The sequential search: the first row in table order, no index.
inline constexpr const char *kScan = "SELECT image FROM w NOT INDEXED WHERE id = ?1 LIMIT 1";

// Steps a statement once; true with the image copied out when it gave a row.
inline bool StepImage(sqlite3 *db, sqlite3_stmt *st, int column, uint8_t *out) {
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) SqlFail(db, "step");
  const int bytes = sqlite3_column_bytes(st, column);
  const void *p = sqlite3_column_blob(st, column);
  if (p == nullptr) return false;
  std::memcpy(out, p, std::min<size_t>(static_cast<size_t>(bytes), kRecBytes));
  return true;
}

// Where a walk in (city, name, rowid) order stands when no cursor outlives
// a call: the last row it returned, which kWalkNext takes as ?1..?3.
struct WalkPosition {
  std::string City, Name;
  sqlite3_int64 Rowid = 0;
  void Bind(sqlite3_stmt *st) const {
    sqlite3_bind_text(st, 1, City.c_str(), static_cast<int>(City.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, Name.c_str(), static_cast<int>(Name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, Rowid);
  }
  // From a row of kWalkFirst, kWalkNext or kMixedFind (city, name, rowid, ...).
  void Remember(sqlite3_stmt *st) {
    City = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    Name = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
    Rowid = sqlite3_column_int64(st, 2);
  }
};

// One logical call: with the connection held open the statement is reset
// and bound again; otherwise the database is opened, the statement
// prepared, run, finalised and the database closed around it.
class SqlSession {
 public:
  SqlSession(std::string path, const Setting &s, bool held)
      : Path(std::move(path)), S(s), Held(held) {
    if (Held) Db = SqlOpen(Path, S);
  }
  ~SqlSession() {
    for (auto &[sql, st] : Stmts) sqlite3_finalize(st);
    if (Db != nullptr) SqlClose(Db);
  }
  template <class Body>
  void Call(const char *sql, Body body) {
    if (Held) {
      sqlite3_stmt *&st = Stmts[sql];
      if (st == nullptr) st = SqlPrepare(Db, sql);
      body(Db, st);
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    } else {
      sqlite3 *db = SqlOpen(Path, S);
      sqlite3_stmt *st = SqlPrepare(db, sql);
      body(db, st);
      sqlite3_finalize(st);
      SqlClose(db);
    }
  }
  // A statement kept across calls on the held connection.
  sqlite3_stmt *Kept(const char *sql) {
    sqlite3_stmt *&st = Stmts[sql];
    if (st == nullptr) st = SqlPrepare(Db, sql);
    return st;
  }
  sqlite3 *Db = nullptr;

 private:
  std::string Path;
  const Setting &S;
  bool Held;
  std::map<std::string, sqlite3_stmt *> Stmts;
};

}  // namespace workload
