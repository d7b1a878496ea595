// SELECTs over stored tables through the whole compiler, with the WHERE loops
// of the planner: the rows each plan shape returns and the EXPLAIN QUERY PLAN
// lines of those plans.
#include <string>

#include "test/unit/query/where_test_util.h"
#include "zorbel3/paging/paging.h"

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

namespace {

TEST_F(WhereRunTest, EdgesOfTheLoopCode) {
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      // A NULL in an IN list is skipped without ending the loop.
      {"SELECT id FROM t1 WHERE a IN (NULL, 2, 3) ORDER BY id", "2\n3\n9\n10\n16\n17"},
      // An empty IN subquery ends the level at once.
      {"SELECT id FROM t1 WHERE a IN (SELECT x FROM t2 WHERE x > 100)", ""},
      // No matching right row: one row with NULLs, also through a covering
      // index of the right table.
      {"SELECT t2.x, t1.a FROM t2 LEFT JOIN t1 ON t1.a = t2.x + 100 WHERE t2.x < 3",
       "0|NULL\n1|NULL\n2|NULL"},
      // A row-value bound on the rowid: the rowid range starts at the first
      // member, the pair is tested again.
      {"SELECT id FROM t1 WHERE (id, a) > (18, 4)", "19\n20"},
      {"SELECT id FROM t1 WHERE (id, a) > (18, 3)", "18\n19\n20"},
      {"SELECT id FROM t1 WHERE (id, a) < (2, 9) ORDER BY id DESC", "2\n1"},
      // A row matching both branches of an OR comes once.
      {"SELECT id FROM t1 WHERE a = 1 OR b = 'b3' ORDER BY id", "1\n3\n8\n13\n15\n18"},
      // Constant conditions decide before any row is read.
      {"SELECT id FROM t1 WHERE 0", ""},
      {"SELECT id FROM t1 WHERE NULL", ""},
      {"SELECT count(*) FROM t1 WHERE 1", "20"},
      // Transitive constraints: t2.x = 3 reaches t1.a through t1.a = t2.x.
      {"SELECT t1.id FROM t1, t2 WHERE t1.a = t2.x AND t2.x = 3 ORDER BY 1", "3\n10\n17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(run(c.sql), c.rows);
  }
  // The constant test comes before the cursors open.
  std::string program = run("EXPLAIN SELECT id FROM t1 WHERE 0");
  EXPECT_LT(program.find("'Goto'"), program.find("'OpenRead'")) << program;
  program = run("EXPLAIN SELECT id FROM t1 WHERE ?1");
  EXPECT_LT(program.find("'IfNot'"), program.find("'OpenRead'")) << program;
}

class WhereDataTest : public wheretest::WhereTest {};

TEST_F(WhereDataTest, SkipScanVisitsEachLeadingValueOnce) {
  schema({tableRow("CREATE TABLE s(g INTEGER, k INTEGER, v TEXT)"),
          indexRow("CREATE INDEX s_gk ON s(g, k)")});
  std::vector<wheretest::Row> rows;
  for (int i = 0; i < 60; i++) {
    rows.push_back({Value::of(int64_t{i % 3}), Value::of(int64_t{i % 10}),
                    Value::of(wheretest::numbered("v", i))});
  }
  insert("s", rows);
  // Statistics (as ANALYZE would give them) that say each value of g repeats
  // many times make the skip-scan worth it for a condition on k alone.
  Index* index = this->index("s_gk");
  index->rowEstimates[0] = 200;
  index->rowEstimates[1] = 66;
  index->rowEstimates[2] = 10;
  const char* sql = "SELECT g, count(*) FROM s WHERE k = 4 GROUP BY g ORDER BY g";
  EXPECT_EQ(run(std::string("EXPLAIN QUERY PLAN ") + sql),
            "SEARCH TABLE s USING COVERING INDEX s_gk (ANY(g) AND k=?)");
  EXPECT_EQ(run(sql), "0|2\n1|2\n2|2");
  EXPECT_EQ(run("SELECT count(*) FROM s WHERE k = 4"), "6");
}

TEST_F(WhereDataTest, CaseInsensitiveLikeFindsTextAndBlobOnce) {
  schema({tableRow("CREATE TABLE z(v TEXT COLLATE NOCASE)"), indexRow("CREATE INDEX zv ON z(v)")});
  insert("z", {{Value::of("abc")},
               {Value::blob("abd")},
               {Value::of("ABE")},
               {Value::blob("ABF")},
               {Value::of("xyz")},
               {Value::blob("xyz")},
               {Value::of("ab")}});
  const char* sql = "SELECT v FROM z WHERE v LIKE 'ab_' ORDER BY 1";
  // The NOCASE index delivers the order too: TEXT rows (the first pass)
  // sort before BLOB rows (the second), which compare byte by byte.
  EXPECT_EQ(run(std::string("EXPLAIN QUERY PLAN ") + sql),
            "SEARCH TABLE z USING COVERING INDEX zv (v>? AND v<?)");
  EXPECT_EQ(run(sql), "'abc'\n'ABE'\n'ABF'\n'abd'");
  EXPECT_EQ(run("SELECT count(*) FROM z WHERE v LIKE 'ab%'"), "5");
  EXPECT_EQ(run("SELECT count(*) FROM z NOT INDEXED WHERE v LIKE 'ab%'"), "5");
  EXPECT_EQ(run("SELECT count(*) FROM z WHERE v LIKE 'ab_'"), "4");
}

}  // namespace

TEST_F(WhereDataTest, AutomaticIndexesFindTheSameRows) {
  schema({tableRow("CREATE TABLE p(a INTEGER, b TEXT)"),
          tableRow("CREATE TABLE q(x NUMERIC, y REAL)")});
  std::vector<wheretest::Row> rows;
  // p.b holds numbers as text ("4", "5.0") and words: the lookup key takes
  // the NUMERIC affinity of q.x, so "5.0" finds 5.
  for (int i = 0; i < 40; i++) {
    std::string b = i % 4 == 0   ? wheretest::numbered("", i % 10)
                    : i % 4 == 1 ? wheretest::numbered("", i % 10) + ".0"
                                 : wheretest::numbered("b", i);
    rows.push_back({Value::of(int64_t{i % 8}), Value::of(b)});
  }
  insert("p", rows);
  rows.clear();
  for (int i = 0; i < 30; i++) {
    Value x = i % 7 == 0 ? Value::of(0.5 + i % 10) : Value::of(int64_t{i % 10});
    rows.push_back({x, Value::of(1.5 * i)});
  }
  insert("q", rows);
  const std::string sqls[] = {
      "SELECT count(*), sum(q.y) FROM p, q WHERE q.x = p.a",
      "SELECT count(*), sum(q.y) FROM p LEFT JOIN q ON q.x = p.b",
      // The index over a subquery's rows is filled from its co-routine.
      "SELECT count(*), sum(s.y) FROM p LEFT JOIN (SELECT x, y FROM q LIMIT 1000) AS s "
      "ON s.x = p.b",
      // A compound's rows need not have its column's affinity: the index
      // applies it, as the comparison does.
      "SELECT count(*) FROM p LEFT JOIN (SELECT x FROM q UNION ALL SELECT '7') AS s "
      "ON s.x = p.b",
      // The ON term on q alone makes the index partial.
      "SELECT count(*), sum(q.y) FROM p LEFT JOIN q ON q.x = p.a AND q.y < 20",
      "SELECT p.b, q.y FROM p, q WHERE q.x = p.b AND q.y > 3 ORDER BY 1, 2",
  };
  for (const std::string& sql : sqls) {
    SCOPED_TRACE(sql);
    const std::string plan = run("EXPLAIN QUERY PLAN " + sql);
    EXPECT_NE(plan.find("AUTOMATIC"), std::string::npos) << plan;
    const std::string rowsWith = run(sql);
    db_->flags &= ~kFlagAutomaticIndex;
    EXPECT_EQ(run("EXPLAIN QUERY PLAN " + sql).find("AUTOMATIC"), std::string::npos);
    EXPECT_EQ(run(sql), rowsWith);
    db_->flags |= kFlagAutomaticIndex;
  }
  EXPECT_EQ(run("SELECT count(*) FROM p LEFT JOIN q ON q.x = p.b WHERE p.b = '5.0'"), "6");
}

// The work a plan does, as the page cache and the statement counters see it:
// a lookup by rowid or by an indexed column reads a handful of pages of a
// table of thousands, a join on an indexed column seeks (no full scan of the
// inner table), and an ORDER BY an index delivers sorts nothing.
class WhereWorkTest : public wheretest::WhereTest {
 protected:
  void SetUp() override {
    wheretest::WhereTest::SetUp();
    schema({tableRow("CREATE TABLE big(id INTEGER PRIMARY KEY, k INTEGER, v TEXT)"),
            indexRow("CREATE INDEX big_k ON big(k)"),
            tableRow("CREATE TABLE refs(g INTEGER, ref INTEGER)"),
            indexRow("CREATE INDEX refs_g ON refs(g)")});
    std::vector<wheretest::Row> rows;
    for (int i = 1; i <= kRows; i++) {
      rows.push_back({Value::of(int64_t{i}), Value::of(int64_t{(i * 7919) % kRows}),
                      Value::of(wheretest::numbered("a value long enough to fill pages ", i))});
    }
    insert("big", rows);
    rows.clear();
    for (int i = 0; i < 1000; i++) {
      rows.push_back({Value::of(int64_t{i % 100}), Value::of(int64_t{(i * 31) % kRows + 1})});
    }
    insert("refs", rows);
  }

  struct Work {
    int pages = 0;  // page requests (cache hits and misses)
    int fullScanSteps = 0;
    int sorts = 0;
    int automaticIndexRows = 0;
    std::string rows;
  };
  Work measure(const std::string& sql) {
    Work work;
    zorbel3_stmt* stmt = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), ZORBEL_OK)
        << zorbel3_errmsg(db_);
    if (stmt == nullptr) return work;
    Pager* pager = zorbel3BtreePager(db_->dbs[0].btree);
    zorbel3PagerCacheStat(pager, PAGER_STAT_HIT, true);
    zorbel3PagerCacheStat(pager, PAGER_STAT_MISS, true);
    int rc;
    int count = 0;
    while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) {
      if (count++ > 0) work.rows += "\n";
      work.rows += wheretest::renderValue(zorbel3_column_value(stmt, 0));
    }
    EXPECT_EQ(rc, ZORBEL_DONE) << zorbel3_errmsg(db_);
    work.pages = static_cast<int>(zorbel3PagerCacheStat(pager, PAGER_STAT_HIT, false) +
                                  zorbel3PagerCacheStat(pager, PAGER_STAT_MISS, false));
    work.fullScanSteps = zorbel3_stmt_status(stmt, ZORBEL_STMTSTATUS_FULLSCAN_STEP, 0);
    work.sorts = zorbel3_stmt_status(stmt, ZORBEL_STMTSTATUS_SORT, 0);
    work.automaticIndexRows = zorbel3_stmt_status(stmt, ZORBEL_STMTSTATUS_AUTOINDEX, 0);
    zorbel::ignoreResult(zorbel3_finalize(stmt));
    return work;
  }

  static constexpr int kRows = 20000;
};

TEST_F(WhereWorkTest, LookupsJoinsAndOrdering) {
  const Work scan = measure("SELECT count(*) FROM big NOT INDEXED WHERE v = 'none'");
  EXPECT_EQ(scan.fullScanSteps, kRows - 1);
  ASSERT_GT(scan.pages, 200) << "the table is too small to tell a seek from a scan";

  // Each lookup descends one tree (two for an index that is not covering).
  for (const char* sql : {"SELECT v FROM big WHERE id = 12345", "SELECT v FROM big WHERE k = 4321",
                          "SELECT count(*) FROM big WHERE k BETWEEN 100 AND 104"}) {
    SCOPED_TRACE(sql);
    const Work lookup = measure(sql);
    EXPECT_EQ(lookup.fullScanSteps, 0);
    EXPECT_LE(lookup.pages, 8);
    EXPECT_FALSE(lookup.rows.empty());
  }

  // The join reads the 10 rows of refs for one g and seeks big for each.
  const Work join =
      measure("SELECT count(*) FROM refs, big WHERE big.id = refs.ref AND refs.g = 7");
  EXPECT_EQ(join.rows, "10");
  EXPECT_EQ(join.fullScanSteps, 0);
  EXPECT_EQ(join.automaticIndexRows, 0);
  EXPECT_LE(join.pages, 10 * 4);

  const Work ordered = measure("SELECT id FROM big WHERE k > 100 ORDER BY k LIMIT 3");
  EXPECT_EQ(ordered.sorts, 0);
  EXPECT_LE(ordered.pages, 8);
  const Work sorted = measure("SELECT id FROM big NOT INDEXED WHERE k > 100 ORDER BY k LIMIT 3");
  EXPECT_EQ(sorted.sorts, 1);
  EXPECT_EQ(sorted.rows, ordered.rows);
}
