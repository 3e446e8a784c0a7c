// Workload W as SQLite holds it, for the benchmarks that compare against
// it: one table with the five fields and the image as a blob, one index per
// list of the index file (w1 on (city, name), as list 1 keys them), and
// the row of one record.
#pragma once

#include <sqlite3.h>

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

}  // namespace workload
