// The planner and its loop code when allocations fail: for each query, the
// N-th allocation of its compilation fails for N = 1, 2, ... until one
// compiles untouched, and then the N-th allocation of its run; every failure
// ends in "out of memory" with all memory given back, and the connection
// answers the query rightly afterwards.
#include <string>
#include <vector>

#include "test/unit/query/where_test_util.h"
#include "zorbel3/core/mem.h"

namespace {

using wheretest::indexRow;
using wheretest::tableRow;
using wheretest::Value;

class WhereFaultTest : public wheretest::WhereTest {
 protected:
  void SetUp() override {
    wheretest::WhereTest::SetUp();
    schema({tableRow("CREATE TABLE t1(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)"),
            indexRow("CREATE INDEX t1a ON t1(a)"), indexRow("CREATE INDEX t1b ON t1(b)"),
            tableRow("CREATE TABLE t2(x INTEGER, y TEXT)"), indexRow("CREATE INDEX t2x ON t2(x)"),
            tableRow("CREATE TABLE t3(p INTEGER, q INTEGER)")});
    std::vector<wheretest::Row> rows;
    for (int i = 1; i <= 20; i++) {
      rows.push_back({Value::of(int64_t{i}), Value::of(int64_t{i % 7}),
                      Value::of(wheretest::numbered("b", i % 5))});
    }
    insert("t1", rows);
    rows.clear();
    for (int i = 0; i < 10; i++) {
      rows.push_back({Value::of(int64_t{i}), Value::of(wheretest::numbered("y", i))});
    }
    insert("t2", rows);
    rows.clear();
    for (int i = 0; i < 12; i++) {
      rows.push_back({Value::of(int64_t{i % 4}), Value::of(int64_t{i})});
    }
    insert("t3", rows);
    // Every allocation goes to the allocator, none to the lookaside slots.
    zorbel3LookasideDisable(db_);
  }
  void TearDown() override {
    zorbel3LookasideEnable(db_);
    wheretest::WhereTest::TearDown();
  }

  // Steps `stmt` to its end: its rows as run() renders them, or the result
  // code of the failure.
  static int drain(zorbel3_stmt* stmt, std::string* out) {
    int rc;
    int rows = 0;
    while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) {
      if (rows++ > 0) *out += "\n";
      for (int i = 0; i < zorbel3_column_count(stmt); i++) {
        if (i > 0) *out += "|";
        *out += wheretest::renderValue(zorbel3_column_value(stmt, i));
      }
    }
    return rc;
  }

  void failEachAllocationOf(const std::string& sql) {
    const std::string expected = run(sql);
    ASSERT_EQ(expected.find("error"), std::string::npos) << expected;
    EXPECT_EQ(run("SELECT 1"), "1");
    const zorbel3_int64 bytes = zorbel3_memory_used();
    // Compilation.
    bool compiled = false;
    for (int n = 1; !compiled; n++) {
      ASSERT_LT(n, 20000);
      SCOPED_TRACE("compilation, failing allocation " + std::to_string(n));
      zorbel::test::FailAllocationAt(n);
      zorbel3_stmt* stmt = nullptr;
      const int rc = zorbel3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
      if (zorbel::test::StopFailingAllocations() == 0) {
        ASSERT_EQ(rc, ZORBEL_OK);
        compiled = true;
      } else {
        EXPECT_EQ(rc, ZORBEL_NOMEM);
        EXPECT_EQ(stmt, nullptr);
        EXPECT_STREQ(zorbel3_errmsg(db_), "out of memory");
      }
      zorbel::ignoreResult(zorbel3_finalize(stmt));
      zorbel3OomClear(db_);
      ASSERT_EQ(zorbel3_memory_used(), bytes);
    }
    // The run.
    bool ran = false;
    for (int n = 1; !ran; n++) {
      ASSERT_LT(n, 20000);
      SCOPED_TRACE("run, failing allocation " + std::to_string(n));
      zorbel3_stmt* stmt = nullptr;
      ASSERT_EQ(zorbel3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), ZORBEL_OK);
      std::string rows;
      zorbel::test::FailAllocationAt(n);
      const int rc = drain(stmt, &rows);
      ran = zorbel::test::StopFailingAllocations() == 0;
      if (rc == ZORBEL_DONE || ran) {
        // Some failures have a fallback (the page cache's bulk block).
        EXPECT_EQ(rc, ZORBEL_DONE);
        EXPECT_EQ(rows, expected);
      } else {
        EXPECT_EQ(rc, ZORBEL_NOMEM);
        EXPECT_STREQ(zorbel3_errmsg(db_), "out of memory");
      }
      zorbel::ignoreResult(zorbel3_finalize(stmt));
      zorbel3OomClear(db_);
      // The connection keeps the message of a failed step until its next
      // statement.
      EXPECT_EQ(run("SELECT 1"), "1");
      ASSERT_EQ(zorbel3_memory_used(), bytes);
    }
    EXPECT_EQ(run(sql), expected);
  }
};

TEST_F(WhereFaultTest, EveryPlanShapeSurvivesEachAllocationFailure) {
  const char* const sqls[] = {
      "SELECT t1.id, t2.y FROM t1, t2 WHERE t2.x = t1.a AND t1.id < 4",
      "SELECT id FROM t1 WHERE a = 1 OR b = 'b3' ORDER BY id",
      "SELECT id FROM t1 WHERE a IN (SELECT x FROM t2 WHERE x > 5) AND id < 10",
      "SELECT id FROM t1 WHERE a IN (NULL, 2, 3) ORDER BY id DESC",
      "SELECT t2.x, t1.id FROM t2 LEFT JOIN t1 ON t1.id = t2.x WHERE t2.x < 2",
      "SELECT count(*) FROM t1 WHERE b LIKE 'b1%' OR b GLOB 'b2*'",
      "SELECT DISTINCT a FROM t1 WHERE id < 8 ORDER BY a DESC",
      "SELECT id FROM t1 WHERE (a, b) = (3, 'b2')",
      // An automatic index on t3, built while the statement runs.
      "SELECT t2.x, count(*) FROM t2, t3 WHERE t3.p = t2.x GROUP BY 1",
      "SELECT count(*) FROM t1 AS a1, t1 AS a2, t2, t3 AS c1, t3 AS c2 "
      "WHERE a2.id = a1.a AND t2.x = a2.a AND c1.q = t2.x AND c2.q = c1.p AND a1.b > 'b1'",
  };
  for (const char* sql : sqls) {
    SCOPED_TRACE(sql);
    failEachAllocationOf(sql);
  }
}

}  // namespace
