// The SQLite extension against a native SQLite table on workload W: the
// same rows in both, the native table with the five indexes of the lists.
// Prints, for each query, the seconds of one run on each side (after one
// untimed run, which loads the vtab's lists into memory) and their ratio.
//
//   sql_extension [N] [DIR]     N records (default 1000000), files in DIR
//                               (default the current directory)
//
// Run it on a pinned core: taskset -c 3 build/bench/sql_extension.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bulk_pair.h"
#include "merix_sqlite.h"
#include "workload_sql.h"
#include "workload_w.h"

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Exec(sqlite3 *db, const std::string &sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err);
    std::exit(2);
  }
}

// Runs `sql` with `binds` (text or integer, as given) to the end; the rows.
int64_t Run(sqlite3 *db, const std::string &sql, const std::vector<std::string> &binds = {}) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    std::exit(2);
  }
  for (size_t i = 0; i < binds.size(); ++i) {
    char *end = nullptr;
    const long long v = std::strtoll(binds[i].c_str(), &end, 10);
    if (!binds[i].empty() && *end == 0)
      sqlite3_bind_int64(st, static_cast<int>(i + 1), v);
    else
      sqlite3_bind_text(st, static_cast<int>(i + 1), binds[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  int64_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++rows;
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    std::exit(2);
  }
  sqlite3_finalize(st);
  return rows;
}

}  // namespace

int main(int argc, char **argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string dir = argc > 2 ? std::string(argv[2]) + "/" : "";
  const std::string db = dir + "SQLW.DB", idx = dir + "SQLW.IDX", native = dir + "sqlw.sqlite";
  const std::vector<workload::Rec> recs = workload::MakeRecords(n);

  std::remove(native.c_str());
  if (!workload::BulkPair(db, idx, recs)) return 2;

  sqlite3 *con = nullptr;
  if (sqlite3_open(native.c_str(), &con) != SQLITE_OK || merix_sqlite_register(con) != SQLITE_OK)
    return 2;
  Exec(con, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;");
  Exec(con, workload::kSqlSchema);
  Exec(con, "BEGIN");
  sqlite3_stmt *ins = nullptr;
  sqlite3_prepare_v2(con, workload::kSqlInsert, -1, &ins, nullptr);
  for (const auto &r : recs) {
    workload::BindRec(ins, r);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  Exec(con, "COMMIT");
  Exec(con, "CREATE VIRTUAL TABLE p USING merix(db='" + db + "', index='" + idx + "')");

  std::printf("records %zu\n", n);
  std::printf("%-34s %12s %12s %8s %10s\n", "query", "extension_s", "native_s", "ratio", "rows");
  auto both = [&](const char *what, const std::string &vq, const std::string &nq,
                  const std::vector<std::vector<std::string>> &binds) {
    double t[2];
    int64_t rows[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
      const std::string &q = side == 0 ? vq : nq;
      Run(con, q, binds[0]);  // untimed
      const double t0 = Now();
      for (const auto &b : binds) rows[side] += Run(con, q, b);
      t[side] = Now() - t0;
    }
    std::printf("%-34s %12.6f %12.6f %8.2f %10lld\n", what, t[0], t[1], t[0] / t[1],
                static_cast<long long>(rows[0]));
    if (rows[0] != rows[1])
      std::printf("  rows differ: extension %lld, native %lld\n", static_cast<long long>(rows[0]),
                  static_cast<long long>(rows[1]));
  };
  std::vector<std::vector<std::string>> names;
  for (size_t i = 0; i < 1000; ++i) names.push_back({recs[(i * 7919) % n].Name});
  both("name = ? (1000 lookups)", "SELECT * FROM p WHERE NAME = ?1",
       "SELECT * FROM w WHERE name = ?1", names);
  both("age BETWEEN 10 AND 10 (1 %)", "SELECT * FROM p WHERE AGE BETWEEN ?1 AND ?2",
       "SELECT * FROM w WHERE age BETWEEN ?1 AND ?2", {{"10", "10"}});
  both("ORDER BY city, name LIMIT 100", "SELECT * FROM p ORDER BY CITY, NAME LIMIT 100",
       "SELECT * FROM w ORDER BY city, name LIMIT 100", {{}});
  both("count, avg(salary) GROUP BY city",
       "SELECT CITY, count(*), avg(SALARY) FROM p GROUP BY CITY",
       "SELECT city, count(*), avg(salary) FROM w GROUP BY city", {{}});

  // Bulk INSERT ... SELECT of 100,000 rows (fewer for a small N): into the
  // pair through the extension, and into an empty native table with the
  // same five indexes.
  const size_t bulk = std::min<size_t>(100000, n);
  Exec(con,
       "CREATE TABLE wcopy(name TEXT, city TEXT, age INTEGER, salary REAL, id INTEGER, image BLOB);"
       "CREATE INDEX wc0 ON wcopy(name); CREATE INDEX wc1 ON wcopy(city, name);"
       "CREATE INDEX wc2 ON wcopy(age); CREATE INDEX wc3 ON wcopy(salary); CREATE INDEX wc4 ON "
       "wcopy(id);");
  const std::string lim = " FROM w WHERE rowid <= " + std::to_string(bulk);
  double t0 = Now();
  Run(con, "INSERT INTO p(NAME, CITY, AGE, SALARY, ID) SELECT name, city, age, salary, id" + lim);
  const double tv = Now() - t0;
  t0 = Now();
  Run(con, "INSERT INTO wcopy SELECT name, city, age, salary, id, image" + lim);
  const double tn = Now() - t0;
  std::printf("%-34s %12.6f %12.6f %8.2f %10zu\n", "INSERT ... SELECT", tv, tn, tv / tn, bulk);
  sqlite3_close(con);
  return 0;
}
