// Queries whose speed the planner decides, over an in-memory database of
// 100,000 rows: point lookups by rowid and by an indexed column (prepared
// once, and prepared anew each time, which adds the planning), counts over an
// indexed range, a two-table join that seeks the inner table on an indexed
// key, ORDER BY ... LIMIT delivered by an index without sorting, and the
// planning of joins of up to 64 tables.
//
//   ./dev bench Where
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "zorbel3/zorbel3.h"

namespace {

constexpr int kRows = 100000;

// The shared database: t(id, k, v) with t.id = rowid, k = id % 1000 and
// indexes on id and k; s(g, ref) with 10,000 rows pointing into t.
struct Database {
  Database() {
    if (zorbel3_open(":memory:", &db) != ZORBEL_OK) return;
    char sql[1024];
    std::snprintf(sql, sizeof(sql),
                  "CREATE TABLE t AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                  "FROM n WHERE x < %d) SELECT x AS id, x %% 1000 AS k, 'value ' || x AS v FROM n;"
                  "CREATE INDEX t_id ON t(id);"
                  "CREATE INDEX t_k ON t(k);"
                  "CREATE TABLE s AS SELECT id %% 100 AS g, (id * 7919) %% %d + 1 AS ref FROM t "
                  "WHERE id <= 10000;"
                  "CREATE INDEX s_g ON s(g);",
                  kRows, kRows);
    char* error = nullptr;
    ready = zorbel3_exec(db, sql, nullptr, nullptr, &error) == ZORBEL_OK;
    if (!ready) {
      message = error != nullptr ? error : "setup failed";
      zorbel3_free(error);
    }
  }
  ~Database() { zorbel3_close_v2(db); }
  zorbel3* db = nullptr;
  bool ready = false;
  std::string message;
};

Database& database() {
  static Database* shared = new Database();  // kept for the whole run
  return *shared;
}

// Steps a prepared statement to its end; returns the rows, or -1 on error.
int stepAll(zorbel3_stmt* stmt) {
  int rows = 0;
  int rc;
  while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) {
    benchmark::DoNotOptimize(zorbel3_column_int64(stmt, 0));
    rows++;
  }
  return rc == ZORBEL_DONE ? rows : -1;
}

// Runs `sql` with parameter 1 (and 2 = parameter 1 + `span`) drawn at random,
// prepared once and reset for each run.
void runPrepared(benchmark::State& state, const char* sql, int span) {
  Database& d = database();
  if (!d.ready) return state.SkipWithError(d.message.c_str());
  zorbel3_stmt* stmt = nullptr;
  if (zorbel3_prepare_v2(d.db, sql, -1, &stmt, nullptr) != ZORBEL_OK) {
    return state.SkipWithError(zorbel3_errmsg(d.db));
  }
  std::mt19937 random(42);
  int64_t rows = 0;
  for (auto _ : state) {
    int key = static_cast<int>(random() % (span >= 0 ? kRows : 100)) + 1;
    zorbel3_reset(stmt);
    zorbel3_bind_int(stmt, 1, key);
    if (span >= 0) zorbel3_bind_int(stmt, 2, key + span);
    int n = stepAll(stmt);
    if (n < 0) {
      zorbel3_finalize(stmt);
      return state.SkipWithError(zorbel3_errmsg(d.db));
    }
    rows += n;
  }
  zorbel3_finalize(stmt);
  state.counters["rows/query"] =
      benchmark::Counter(static_cast<double>(rows) / static_cast<double>(state.iterations()));
}

void BM_PointLookupByRowid(benchmark::State& state) {
  runPrepared(state, "SELECT v FROM t WHERE rowid = ?1", 0);
}
void BM_PointLookupByIndex(benchmark::State& state) {
  runPrepared(state, "SELECT v FROM t WHERE id = ?1", 0);
}
void BM_IndexedRangeCount(benchmark::State& state) {
  runPrepared(state, "SELECT count(*) FROM t WHERE k BETWEEN ?1 % 1000 AND ?1 % 1000 + 9", 0);
}
void BM_JoinOnIndexedKey(benchmark::State& state) {
  // About 100 rows of s for one g, each seeking t on its indexed id.
  runPrepared(state, "SELECT sum(t.k) FROM s JOIN t ON t.id = s.ref WHERE s.g = ?1 - 1", -1);
}
void BM_OrderByIndexWithLimit(benchmark::State& state) {
  runPrepared(state, "SELECT v FROM t WHERE k >= ?1 % 1000 ORDER BY k LIMIT 10", 0);
}

// The whole life of a point-lookup statement: prepare (with planning), step,
// finalize.
void BM_PointLookupPrepareEach(benchmark::State& state) {
  Database& d = database();
  if (!d.ready) return state.SkipWithError(d.message.c_str());
  std::mt19937 random(42);
  for (auto _ : state) {
    char sql[96];
    std::snprintf(sql, sizeof(sql), "SELECT v FROM t WHERE id = %d",
                  static_cast<int>(random() % kRows) + 1);
    zorbel3_stmt* stmt = nullptr;
    if (zorbel3_prepare_v2(d.db, sql, -1, &stmt, nullptr) != ZORBEL_OK) {
      return state.SkipWithError(zorbel3_errmsg(d.db));
    }
    if (stepAll(stmt) < 0) {
      zorbel3_finalize(stmt);
      return state.SkipWithError(zorbel3_errmsg(d.db));
    }
    zorbel3_finalize(stmt);
  }
}

// Planning a join of N tables, each joined to the one before on its indexed
// key: prepare and finalize (the statement is never run).
void BM_PlanManyJoins(benchmark::State& state) {
  Database& d = database();
  if (!d.ready) return state.SkipWithError(d.message.c_str());
  const int tables = static_cast<int>(state.range(0));
  std::string sql = "SELECT t0.v FROM t AS t0";
  std::string where = " WHERE t0.k = 5";
  char text[96];
  for (int i = 1; i < tables; i++) {
    std::snprintf(text, sizeof(text), ", t AS t%d", i);
    sql += text;
    std::snprintf(text, sizeof(text), " AND t%d.id = t%d.k + %d", i, i - 1, i);
    where += text;
  }
  sql += where;
  for (auto _ : state) {
    zorbel3_stmt* stmt = nullptr;
    if (zorbel3_prepare_v2(d.db, sql.c_str(), -1, &stmt, nullptr) != ZORBEL_OK) {
      return state.SkipWithError(zorbel3_errmsg(d.db));
    }
    zorbel3_finalize(stmt);
  }
}

BENCHMARK(BM_PointLookupByRowid);
BENCHMARK(BM_PointLookupByIndex);
BENCHMARK(BM_PointLookupPrepareEach);
BENCHMARK(BM_IndexedRangeCount);
BENCHMARK(BM_JoinOnIndexedKey);
BENCHMARK(BM_OrderByIndexWithLimit);
BENCHMARK(BM_PlanManyJoins)->Arg(2)->Arg(8)->Arg(20)->Arg(40)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
