// SELECTs over stored tables through the whole compiler, with the WHERE loops
// of the planner: the rows each plan shape returns and the EXPLAIN QUERY PLAN
// lines of those plans.
#include <string>

#include "test/unit/query/where_test_util.h"

namespace {

using wheretest::indexRow;
using wheretest::tableRow;
using wheretest::Value;

class WhereRunTest : public wheretest::WhereTest {
 protected:
  void SetUp() override {
    wheretest::WhereTest::SetUp();
    schema({tableRow("CREATE TABLE t1(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)"),
            indexRow("CREATE INDEX t1a ON t1(a)"), indexRow("CREATE INDEX t1b ON t1(b)"),
            tableRow("CREATE TABLE t2(x INTEGER, y TEXT)"), indexRow("CREATE INDEX t2x ON t2(x)")});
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
  }
};

TEST_F(WhereRunTest, PointLookupsAndRanges) {
  EXPECT_EQ(run("SELECT b FROM t1 WHERE id = 7"), "'b2'");
  EXPECT_EQ(run("SELECT id FROM t1 WHERE a = 3"), "3\n10\n17");
  EXPECT_EQ(run("SELECT id FROM t1 WHERE id > 17"), "18\n19\n20");
  EXPECT_EQ(run("SELECT id FROM t1 WHERE id BETWEEN 3 AND 5"), "3\n4\n5");
  EXPECT_EQ(run("SELECT count(*) FROM t1 WHERE a > 4"), "6");
  EXPECT_EQ(run("SELECT id FROM t1 WHERE a IN (0, 6) ORDER BY id"), "6\n7\n13\n14\n20");
  EXPECT_EQ(run("SELECT id FROM t1 WHERE b = 'b0' ORDER BY id"), "5\n10\n15\n20");
}

TEST_F(WhereRunTest, JoinsSeekInTheInnerLoop) {
  EXPECT_EQ(run("SELECT t1.id, t2.y FROM t1, t2 WHERE t2.x = t1.a AND t1.id < 4"),
            "1|'y1'\n2|'y2'\n3|'y3'");
  EXPECT_EQ(
      run("EXPLAIN QUERY PLAN SELECT t1.id, t2.y FROM t1, t2 WHERE t2.x = t1.a AND t1.id < 4"),
      "SEARCH TABLE t1 USING INTEGER PRIMARY KEY (rowid<?)\n"
      "SEARCH TABLE t2 USING INDEX t2x (x=?)");
}

}  // namespace

namespace {

TEST_F(WhereRunTest, PlanShapesAndTheirRows) {
  struct Case {
    const char* sql;
    const char* rows;
    const char* plan;
  };
  const Case cases[] = {
      {"SELECT id FROM t1 WHERE a = 2 ORDER BY id DESC", "16\n9\n2",
       "SEARCH TABLE t1 USING COVERING INDEX t1a (a=?)"},
      {"SELECT a FROM t1 WHERE a > 5 ORDER BY a DESC LIMIT 2", "6\n6",
       "SEARCH TABLE t1 USING COVERING INDEX t1a (a>?)"},
      {"SELECT id FROM t1 WHERE a = 1 OR b = 'b3' ORDER BY id", "1\n3\n8\n13\n15\n18",
       "SEARCH TABLE t1 USING INDEX t1a (a=?)\n"
       "SEARCH TABLE t1 USING INDEX t1b (b=?)\n"
       "USE TEMP B-TREE FOR ORDER BY"},
      {"SELECT id FROM t1 WHERE a IN (SELECT x FROM t2 WHERE x > 5) AND id < 10", "6",
       // The IN drives t1a, whose trailing rowid column takes the range.
       "SEARCH TABLE t1 USING COVERING INDEX t1a (a=? AND rowid<?)\n"
       "EXECUTE LIST SUBQUERY 1\n"
       "SEARCH TABLE t2 USING COVERING INDEX t2x (x>?)"},
      {"SELECT t2.x, t1.id FROM t2 LEFT JOIN t1 ON t1.id = t2.x WHERE t2.x < 2", "0|NULL\n1|1",
       "SEARCH TABLE t2 USING COVERING INDEX t2x (x<?)\n"
       "SEARCH TABLE t1 USING INTEGER PRIMARY KEY (rowid=?)"},
      // A case-insensitive LIKE cannot use the BINARY index on b.
      {"SELECT count(*) FROM t1 WHERE b LIKE 'B1%'", "4", "SCAN TABLE t1 USING COVERING INDEX t1b"},
      {"SELECT min(a) FROM t1 WHERE a > 2", "3", "SEARCH TABLE t1 USING COVERING INDEX t1a (a>?)"},
      {"SELECT max(id) FROM t1", "20", "SEARCH TABLE t1"},
      {"SELECT DISTINCT a FROM t1 WHERE id < 8", "0\n1\n2\n3\n4\n5\n6", nullptr},
      {"SELECT id FROM t1 WHERE (a, b) = (3, 'b2')", "17", "SEARCH TABLE t1 USING INDEX t1a (a=?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(run(c.sql), c.rows);
    if (c.plan != nullptr) {
      EXPECT_EQ(run(std::string("EXPLAIN QUERY PLAN ") + c.sql), c.plan);
    }
  }
}

}  // namespace
