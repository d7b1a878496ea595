// ANALYZE and the statistics loader, where SQL alone cannot look: the
// estimates and flags the loader leaves on the catalog's objects for each
// form of stat text, statements prepared before an ANALYZE, the authorizer,
// and allocation failures while ANALYZE compiles and runs and while the
// statistics are loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test/unit/admin/pragma_test_util.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/logest.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vdbe.h"

namespace {

using pragmatest::run;

class Analyze : public catalogtest::CatalogFileTest {
 protected:
  // A table t(a, b, c) with an index on (a, b) and a partial index on c.
  zorbel3* openTable() {
    zorbel3* db = open();
    EXPECT_EQ(run(db,
                  "CREATE TABLE t(a, b, c);"
                  "CREATE INDEX t_ab ON t(a, b);"
                  "CREATE INDEX t_c ON t(c) WHERE c > 0;"
                  "INSERT INTO t VALUES(1, 2, 3);"
                  "ANALYZE;"),
              "");
    return db;
  }

  // Replaces the statistics rows by `stats` (tbl, idx, stat) and loads them.
  static void loadStats(zorbel3* db, const std::vector<std::vector<const char*>>& stats) {
    EXPECT_EQ(run(db, "DELETE FROM zorbel_stat1"), "");
    for (const auto& row : stats) {
      std::string sql = "INSERT INTO zorbel_stat1 VALUES(";
      for (size_t i = 0; i < row.size(); i++) {
        if (i > 0) sql += ",";
        if (row[i] == nullptr) {
          sql += "NULL";
        } else {
          sql.append(1, '\'').append(row[i]).append(1, '\'');
        }
      }
      sql += ")";
      EXPECT_EQ(run(db, sql), "");
    }
    EXPECT_EQ(zorbel3AnalysisLoad(db, 0), ZORBEL_OK);
  }

  static Table* table(zorbel3* db) { return zorbel3FindTable(db, "t", "main"); }
  static Index* index(zorbel3* db, const char* name) { return zorbel3FindIndex(db, name, "main"); }
};

TEST_F(Analyze, StatTextBecomesEstimatesAndFlags) {
  struct Case {
    const char* stat;
    std::vector<LogEst> estimates;  // t_ab's three, after a load of "2 1 8"
    int unordered;
    int noSkipScan;
    LogEst width;  // t_ab's row width estimate; -1: unchanged
  };
  const Case cases[] = {
      {"100 10 2", {zorbel3LogEst(100), zorbel3LogEst(10), zorbel3LogEst(2)}, 0, 0, -1},
      // A number missing at the end keeps the value it had.
      {"100 10", {zorbel3LogEst(100), zorbel3LogEst(10), zorbel3LogEst(8)}, 0, 0, -1},
      // A word where a number is expected reads as 0; the words are then
      // read as options.
      {"100 10 unordered", {zorbel3LogEst(100), zorbel3LogEst(10), 0}, 1, 0, -1},
      {"100 10 sz=40", {zorbel3LogEst(100), zorbel3LogEst(10), 0}, 0, 0, zorbel3LogEst(40)},
      {"1000 5 3 noskipscan sz=7 other",
       {zorbel3LogEst(1000), zorbel3LogEst(5), zorbel3LogEst(3)},
       0,
       1,
       zorbel3LogEst(7)},
      {"50 x 3", {zorbel3LogEst(50), 0, 0}, 0, 0, -1},
  };
  zorbel3* db = openTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    // A word the previous case set must not survive into this one.
    loadStats(db, {{"t", "t_ab", "2 1 8 unordered noskipscan"}});
    loadStats(db, {{"t", "t_ab", c.stat}});
    Index* ab = index(db, "t_ab");
    ASSERT_NE(ab, nullptr);
    for (size_t i = 0; i < c.estimates.size(); i++) {
      EXPECT_EQ(ab->rowEstimates[i], c.estimates[i]) << i;
    }
    EXPECT_EQ(ab->unordered, c.unordered);
    EXPECT_EQ(ab->noSkipScan, c.noSkipScan);
    if (c.width >= 0) {
      EXPECT_EQ(ab->rowSizeEstimate, c.width);
    }
    // The index is not partial: the table takes its row count.
    EXPECT_EQ(table(db)->rowEstimate, c.estimates[0]);
  }
}

TEST_F(Analyze, RowsPickTheirTargets) {
  zorbel3* db = openTable();
  loadStats(db, {
                    {"t", "t_c", "7 7"},           // a partial index: the table's count stays
                    {"t", nullptr, "5000 sz=12"},  // the table itself, with its width
                    {"t", "nosuch", "9"},          // no such index: the table
                    {"nosuch", nullptr, "3"},      // no such table: ignored
                    {"t", "t_ab", nullptr},        // no stat: ignored
                });
  Index* c = index(db, "t_c");
  EXPECT_EQ(c->rowEstimates[0], zorbel3LogEst(7));
  // The last row for the table wins.
  EXPECT_EQ(table(db)->rowEstimate, zorbel3LogEst(9));
  EXPECT_EQ(table(db)->rowSizeEstimate, zorbel3LogEst(12));
  // t_ab had no usable row: the defaults, from the table's estimate.
  Index* ab = index(db, "t_ab");
  const std::vector<LogEst> loaded(ab->rowEstimates, ab->rowEstimates + 3);
  zorbel3DefaultRowEst(ab);
  EXPECT_EQ(std::vector<LogEst>(ab->rowEstimates, ab->rowEstimates + 3), loaded);
}

TEST_F(Analyze, StatementsPreparedBeforeAreExpired) {
  zorbel3* db = open();
  ASSERT_EQ(run(db, "CREATE TABLE t(a); CREATE INDEX t_a ON t(a); INSERT INTO t VALUES(1)"), "");
  zorbel3_stmt* stmt = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db, "SELECT a FROM t WHERE a = 1", -1, &stmt, nullptr), ZORBEL_OK);
  auto* program = reinterpret_cast<Vdbe*>(stmt);
  EXPECT_EQ(program->expired, 0);
  ASSERT_EQ(run(db, "ANALYZE"), "");
  EXPECT_NE(program->expired, 0);
  // Stepping compiles it again, on the new estimates.
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_column_int(stmt, 0), 1);
  zorbel3_finalize(stmt);
}

struct AuthRecorder {
  std::vector<std::string> calls;
  std::string refused;  // the table whose ANALYZE gets `answer`
  int answer = ZORBEL_OK;
  static int callback(void* arg, int action, const char* text1, const char* text2,
                      const char* database, const char* /*context*/) {
    auto* self = static_cast<AuthRecorder*>(arg);
    if (action != ZORBEL_ANALYZE) return ZORBEL_OK;
    self->calls.push_back(std::string(text1 != nullptr ? text1 : "NULL") + " " +
                          (text2 != nullptr ? text2 : "NULL") + " " +
                          (database != nullptr ? database : "NULL"));
    return self->refused == text1 ? self->answer : ZORBEL_OK;
  }
};

// The authorizer is asked once per table, with its name and its database's;
// an answer to ignore leaves that table out silently, a denial fails the
// statement as every denial does, and writes nothing.
TEST_F(Analyze, AuthorizerIsAskedPerTable) {
  zorbel3* db = open();
  ASSERT_EQ(run(db,
                "CREATE TABLE x(a); CREATE INDEX x_a ON x(a); INSERT INTO x VALUES(1);"
                "CREATE TABLE y(a); CREATE INDEX y_a ON y(a); INSERT INTO y VALUES(1);"),
            "");
  AuthRecorder recorder;
  recorder.refused = "y";
  ASSERT_EQ(zorbel3_set_authorizer(db, AuthRecorder::callback, &recorder), ZORBEL_OK);
  recorder.answer = ZORBEL_DENY;
  EXPECT_EQ(run(db, "ANALYZE"), "error 23: not authorized");
  EXPECT_EQ(run(db, "SELECT count(*) FROM zorbel_master WHERE name = 'zorbel_stat1'"), "0");
  recorder.calls.clear();
  recorder.answer = ZORBEL_IGNORE;
  EXPECT_EQ(run(db, "ANALYZE"), "");
  std::sort(recorder.calls.begin(), recorder.calls.end());
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"x NULL main", "y NULL main"}));
  ASSERT_EQ(zorbel3_set_authorizer(db, nullptr, nullptr), ZORBEL_OK);
  EXPECT_EQ(run(db, "SELECT tbl, idx, stat FROM zorbel_stat1"), "x|x_a|1 1");
}

// Each attempt either succeeds as without failures or fails with
// ZORBEL_NOMEM, gives back all its memory, and leaves statistics that are
// those from before or those from after.
TEST_F(Analyze, AllocationFailuresWhileAnalyzing) {
  zorbel3* db = open();
  ASSERT_EQ(run(db,
                "CREATE TABLE t(a, b TEXT COLLATE NOCASE);"
                "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 50)"
                "  INSERT INTO t SELECT x, 'v' || (x % 7) FROM n;"
                "CREATE INDEX t_ab ON t(a, b); CREATE INDEX t_b ON t(b);"
                "CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO w VALUES(1, 2);"
                "ANALYZE;"),
            "");
  const std::string expected = run(db, "SELECT * FROM zorbel_stat1 ORDER BY tbl, idx");
  zorbel3LookasideDisable(db);
  const char* statements[] = {"ANALYZE", "ANALYZE t", "ANALYZE t_b", "ANALYZE main.w"};
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    int failures = 0;
    for (int n = 1;; n++) {
      SCOPED_TRACE(n);
      zorbel::test::FailAllocationAt(n);
      const std::string got = run(db, sql);
      const int injected = zorbel::test::StopFailingAllocations();
      zorbel3Error(db, ZORBEL_OK);
      if (injected == 0) {
        EXPECT_EQ(got, "");
        break;
      }
      if (!got.empty()) {
        failures++;
        EXPECT_NE(got.find("error 7: out of memory"), std::string::npos) << got;
      }
      EXPECT_EQ(run(db, "SELECT * FROM zorbel_stat1 ORDER BY tbl, idx"), expected);
      ASSERT_LT(n, 5000);
    }
    EXPECT_GT(failures, 0);
  }
  zorbel3LookasideEnable(db);
}

TEST_F(Analyze, AllocationFailuresWhileLoading) {
  {
    zorbel3* db = open();
    ASSERT_EQ(run(db,
                  "CREATE TABLE t(a, b); CREATE INDEX t_a ON t(a);"
                  "INSERT INTO t VALUES(1, 1), (1, 2), (2, 3); ANALYZE;"),
              "");
  }
  zorbel3* db = open();
  zorbel3LookasideDisable(db);
  ASSERT_EQ(run(db, "SELECT count(*) FROM t"), "3");
  const LogEst loaded = zorbel3FindIndex(db, "t_a", "main")->rowEstimates[1];
  EXPECT_EQ(loaded, zorbel3LogEst(2));
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    zorbel::test::FailAllocationAt(n);
    const int rc = zorbel3AnalysisLoad(db, 0);
    const int injected = zorbel::test::StopFailingAllocations();
    if (injected == 0) {
      EXPECT_EQ(rc, ZORBEL_OK);
      EXPECT_EQ(zorbel3FindIndex(db, "t_a", "main")->rowEstimates[1], loaded);
      break;
    }
    EXPECT_EQ(rc, ZORBEL_NOMEM);
    // The failure is the connection's until a call returns through it; no
    // index is left without estimates, and the next load reads them all.
    EXPECT_NE(run(db, "SELECT count(*) FROM t"), "3");
    if (Index* index = zorbel3FindIndex(db, "t_a", "main"); index != nullptr) {
      EXPECT_NE(index->rowEstimates[0], 0);
    }
    ASSERT_EQ(run(db, "SELECT count(*) FROM t"), "3");
    ASSERT_LT(n, 1000);
  }
  zorbel3LookasideEnable(db);
}

}  // namespace
