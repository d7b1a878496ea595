// Candidate loops, costs and the path solver, seen through the plans they
// choose: the EXPLAIN QUERY PLAN line of every level, the ORDER BY and
// DISTINCT answers, the limits of the solver, and planning under
// allocation failures.
#include <string>

#include "test/unit/query/where_test_util.h"

namespace {

using catalogtest::Row;
using wheretest::autoIndexRow;
using wheretest::indexRow;
using wheretest::tableRow;

class WherePlanTest : public wheretest::WhereTest {
 protected:
  void SetUp() override {
    wheretest::WhereTest::SetUp();
    schema(
        {tableRow("CREATE TABLE t1(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c, d)"),
         indexRow("CREATE INDEX t1a ON t1(a)"), indexRow("CREATE INDEX t1bc ON t1(b, c)"),
         tableRow("CREATE TABLE t2(x INTEGER, y INTEGER NOT NULL UNIQUE, z TEXT COLLATE NOCASE)"),
         autoIndexRow("t2", 1), indexRow("CREATE INDEX t2z ON t2(z)"),
         tableRow("CREATE TABLE t3(p, q, r)"),
         tableRow("CREATE TABLE w(k1 INTEGER, k2 TEXT, v, PRIMARY KEY(k1, k2)) WITHOUT ROWID"),
         autoIndexRow("w", 1), indexRow("CREATE INDEX wv ON w(v)"),
         indexRow("CREATE INDEX t3part ON t3(q) WHERE r IS NOT NULL")});
  }
};

TEST_F(WherePlanTest, SingleTablePlans) {
  struct Case {
    const char* sql;
    const char* plan;
  };
  const Case cases[] = {
      {"SELECT d FROM t1", "SCAN TABLE t1"},
      {"SELECT d FROM t1 WHERE id = 5", "SEARCH TABLE t1 USING INTEGER PRIMARY KEY (rowid=?)"},
      {"SELECT d FROM t1 WHERE rowid = ?", "SEARCH TABLE t1 USING INTEGER PRIMARY KEY (rowid=?)"},
      {"SELECT d FROM t1 WHERE id > 5", "SEARCH TABLE t1 USING INTEGER PRIMARY KEY (rowid>?)"},
      {"SELECT d FROM t1 WHERE id > 5 AND id < 9",
       "SEARCH TABLE t1 USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"},
      {"SELECT d FROM t1 WHERE id < 9", "SEARCH TABLE t1 USING INTEGER PRIMARY KEY (rowid<?)"},
      {"SELECT d FROM t1 WHERE id IN (1, 2)",
       "SEARCH TABLE t1 USING INTEGER PRIMARY KEY (rowid=?)"},
      {"SELECT d FROM t1 WHERE a = 5", "SEARCH TABLE t1 USING INDEX t1a (a=?)"},
      {"SELECT a FROM t1 WHERE a = 5", "SEARCH TABLE t1 USING COVERING INDEX t1a (a=?)"},
      {"SELECT id FROM t1 WHERE a = 5", "SEARCH TABLE t1 USING COVERING INDEX t1a (a=?)"},
      {"SELECT d FROM t1 WHERE a > 5", "SEARCH TABLE t1 USING INDEX t1a (a>?)"},
      {"SELECT d FROM t1 WHERE a BETWEEN 1 AND 9", "SEARCH TABLE t1 USING INDEX t1a (a>? AND a<?)"},
      {"SELECT d FROM t1 WHERE b = 'x' AND c < 3",
       "SEARCH TABLE t1 USING INDEX t1bc (b=? AND c<?)"},
      {"SELECT d FROM t1 WHERE c = 3", "SCAN TABLE t1"},
      {"SELECT d FROM t1 WHERE a IN (1, 2, 3)", "SEARCH TABLE t1 USING INDEX t1a (a=?)"},
      {"SELECT d FROM t1 WHERE a = 1 OR a = 2", "SEARCH TABLE t1 USING INDEX t1a (a=?)"},
      {"SELECT d FROM t1 WHERE a IS NULL", "SEARCH TABLE t1 USING INDEX t1a (a=?)"},
      {"SELECT d FROM t1 NOT INDEXED WHERE a = 5", "SCAN TABLE t1"},
      {"SELECT d FROM t1 INDEXED BY t1bc WHERE a = 5 AND b = 'q'",
       "SEARCH TABLE t1 USING INDEX t1bc (b=?)"},
      {"SELECT d FROM t1 AS q WHERE a = 5", "SEARCH TABLE t1 AS q USING INDEX t1a (a=?)"},
      // Unique and NOT NULL: the short-cut, one row.
      {"SELECT x FROM t2 WHERE y = 7", "SEARCH TABLE t2 USING INDEX zorbel_autoindex_t2_1 (y=?)"},
      // A NOCASE column: a LIKE prefix is a range on its index.
      {"SELECT x FROM t2 WHERE z LIKE 'ab%'", "SEARCH TABLE t2 USING INDEX t2z (z>? AND z<?)"},
      // A BINARY index cannot serve a case-insensitive LIKE.
      {"SELECT d FROM t1 WHERE b LIKE 'ab%'", "SCAN TABLE t1"},
      // WITHOUT ROWID: the primary key is the table.
      {"SELECT v FROM w WHERE k1 = 1 AND k2 = 'a'",
       "SEARCH TABLE w USING PRIMARY KEY (k1=? AND k2=?)"},
      {"SELECT v FROM w WHERE k1 = 1", "SEARCH TABLE w USING PRIMARY KEY (k1=?)"},
      // A scan of the primary key shows no index at all; a narrower index
      // that holds every column needed is scanned instead of the table.
      {"SELECT v FROM w ORDER BY k1", "SCAN TABLE w"},
      {"SELECT v FROM w", "SCAN TABLE w USING COVERING INDEX wv"},
      {"SELECT k2 FROM w WHERE v = 3", "SEARCH TABLE w USING COVERING INDEX wv (v=?)"},
      // A partial index only when its condition is implied.
      {"SELECT p FROM t3 WHERE q = 1", "SCAN TABLE t3"},
      {"SELECT p FROM t3 WHERE q = 1 AND r = 2", "SEARCH TABLE t3 USING INDEX t3part (q=?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(planText(c.sql), c.plan);
  }
}

TEST_F(WherePlanTest, CostsAndEstimates) {
  query("SELECT d FROM t1 WHERE a BETWEEN 1 AND 10");
  ASSERT_NE(plan(), nullptr);
  // Without statistics a closed range keeps 1/64 of the rows.
  EXPECT_EQ(loop(0)->outputRows, table("t1")->rowEstimate - 60);
  EXPECT_TRUE((loop(0)->flags & kLoopBothLimit) == kLoopBothLimit);

  query("SELECT d FROM t1 WHERE id = 5");
  ASSERT_NE(plan(), nullptr);
  EXPECT_EQ(loop(0)->runCost, 33);
  EXPECT_EQ(info_->outputRows, 1);

  // A unique index on a column that may be NULL is no one-row loop.
  query("SELECT p FROM t3 WHERE q = 1 AND r = 2");
  ASSERT_NE(plan(), nullptr);
  EXPECT_EQ(loop(0)->flags & kLoopOneRow, 0u);
}

TEST_F(WherePlanTest, JoinOrderFollowsTheIndexes) {
  // t2 has an index on z; t1 none on b alone: t1 goes outside, t2 seeks
  // inside (on an index that holds all it needs of t2).
  EXPECT_EQ(planText("SELECT t1.d FROM t1, t2 WHERE t2.z = t1.b"),
            "SCAN TABLE t1\nSEARCH TABLE t2 USING COVERING INDEX t2z (z=?)");
  // The comparison takes t2.z's NOCASE collation, which the BINARY index on
  // t1.b cannot serve; an automatic index with that collation can.
  EXPECT_EQ(planText("SELECT t1.d, t2.x FROM t2, t1 WHERE t2.z = t1.b"),
            "SCAN TABLE t2\nSEARCH TABLE t1 USING AUTOMATIC COVERING INDEX");
  // A LEFT JOIN keeps its order.
  EXPECT_EQ(planText("SELECT t1.d, t2.x FROM t2 LEFT JOIN t1 ON t1.a = t2.x"),
            "SCAN TABLE t2\nSEARCH TABLE t1 USING INDEX t1a (a=?)");
  // CROSS JOIN too: t3 stays outside although t1 could drive it.
  EXPECT_EQ(planText("SELECT t1.d FROM t3 CROSS JOIN t1 WHERE t1.id = t3.p"),
            "SCAN TABLE t3\nSEARCH TABLE t1 USING INTEGER PRIMARY KEY (rowid=?)");
  // An equality through an equivalent column reaches an index: t1 can be
  // searched on a = 5 before t2 is read (t2.x and t1.a are both INTEGER;
  // t3.p has no affinity, so no equivalence holds with it).
  query("SELECT t1.d FROM t1, t2 WHERE t1.a = t2.x AND t2.x = 5");
  ASSERT_NE(plan(), nullptr);
  bool found = false;
  for (WhereLoop* p = info_->loops; p != nullptr; p = p->next) {
    if (p->item == 0 && p->u.btree.index == index("t1a") && p->prereq == 0 &&
        p->u.btree.eqCount == 1) {
      found = true;
    }
  }
  std::string loops;
  for (WhereLoop* p = info_->loops; p != nullptr; p = p->next) {
    loops += std::to_string(p->item) + ":" + std::to_string(p->flags) + ":" +
             std::to_string(p->prereq) + ":" + std::to_string(p->u.btree.eqCount) + " ";
  }
  EXPECT_TRUE(found) << loops;
}

TEST_F(WherePlanTest, AutomaticIndexForAJoinWithoutIndex) {
  query("SELECT t3.r FROM t1, t3 WHERE t3.q = t1.d");
  ASSERT_NE(plan(), nullptr);
  ASSERT_EQ(info_->levelCount, 2);
  EXPECT_EQ(loop(0)->item, 0);
  EXPECT_TRUE((loop(1)->flags & kLoopAutoIndex) != 0);
  // Not when the connection forbids it.
  db_->flags &= ~kFlagAutomaticIndex;
  plan();
  EXPECT_TRUE((loop(1)->flags & kLoopAutoIndex) == 0);
  db_->flags |= kFlagAutomaticIndex;
  // Never for a loop that runs fewer than about two times.
  EXPECT_EQ(planText("SELECT t3.r FROM t1, t3 WHERE t3.q = t1.d AND t1.id = 3"),
            "SEARCH TABLE t1 USING INTEGER PRIMARY KEY (rowid=?)\nSCAN TABLE t3");
}

TEST_F(WherePlanTest, MultiIndexOr) {
  query("SELECT d FROM t1 WHERE a = 5 OR b = 'x'");
  ASSERT_NE(plan(), nullptr);
  EXPECT_TRUE((loop(0)->flags & kLoopMultiOr) != 0);
  EXPECT_EQ(loop(0)->termCount, 1);
  // A branch without an index gives a full scan instead.
  EXPECT_EQ(planText("SELECT d FROM t1 WHERE a = 5 OR c = 'x'"), "SCAN TABLE t1");
}

TEST_F(WherePlanTest, OrderByAndDistinct) {
  query("SELECT d FROM t1 ORDER BY a");
  ASSERT_NE(plan(), nullptr);
  // The index delivers the order: no sort.
  EXPECT_EQ(eqp(), "SCAN TABLE t1 USING INDEX t1a");
  EXPECT_EQ(info_->orderedCount, 1);

  query("SELECT d FROM t1 ORDER BY a DESC");
  ASSERT_NE(plan(), nullptr);
  EXPECT_EQ(info_->orderedCount, 1);
  EXPECT_EQ(info_->revMask & 1, 1u) << "the scan runs backwards";

  query("SELECT d FROM t1 ORDER BY id");
  ASSERT_NE(plan(), nullptr);
  EXPECT_EQ(eqp(), "SCAN TABLE t1");
  EXPECT_EQ(info_->orderedCount, 1);

  // b, c ascending both ways: the prefix b is delivered; mixed directions
  // deliver only the first term.
  query("SELECT d FROM t1 WHERE b = 'x' ORDER BY c");
  ASSERT_NE(plan(), nullptr);
  EXPECT_EQ(info_->orderedCount, 1);
  query("SELECT d FROM t1 ORDER BY b, c DESC");
  ASSERT_NE(plan(), nullptr);
  EXPECT_EQ(info_->orderedCount, 1);

  // Two loops delivering the order in turn: the outer one's index is
  // unique and NOT NULL, so the inner one's order continues it. With the
  // ORDER BY optimisation off in joins, only the outermost loop counts.
  query("SELECT t1.d FROM t2 CROSS JOIN t1 ORDER BY t2.y, t1.a");
  ASSERT_NE(plan(), nullptr);
  EXPECT_EQ(info_->orderedCount, 2) << eqp();
  db_->optFlags = kOptOrderByIndexJoin;
  ASSERT_NE(plan(), nullptr);
  EXPECT_EQ(info_->orderedCount, 0) << eqp();
  db_->optFlags = 0;

  // DISTINCT over a unique NOT NULL column needs no distinct table.
  query("SELECT DISTINCT y FROM t2");
  ASSERT_NE(plan(kWhereWantDistinct), nullptr);
  EXPECT_EQ(info_->distinct, kWhereDistinctUnique);
  // Over an indexed column the index makes duplicates adjacent.
  query("SELECT DISTINCT a FROM t1");
  ASSERT_NE(plan(kWhereWantDistinct), nullptr);
  EXPECT_EQ(info_->distinct, kWhereDistinctOrdered);
  query("SELECT DISTINCT c FROM t1");
  ASSERT_NE(plan(kWhereWantDistinct), nullptr);
  EXPECT_EQ(info_->distinct, kWhereDistinctNoop);
  // The DISTINCT optimisation can be switched off.
  db_->optFlags = kOptDistinct;
  query("SELECT DISTINCT y FROM t2");
  ASSERT_NE(plan(kWhereWantDistinct), nullptr);
  EXPECT_EQ(info_->distinct, kWhereDistinctNoop);
  db_->optFlags = 0;

  // GROUP BY delivered by the index, and sorted when it equals the ORDER BY.
  query("SELECT a FROM t1 GROUP BY a");
  ASSERT_NE(plan(kWhereGroupBy | kWhereSortByGroup), nullptr);
  EXPECT_EQ(info_->orderedCount, 1);
  EXPECT_EQ(info_->sorted, 1);
}

TEST_F(WherePlanTest, OrderByWithLimitUsesTheIndexAndInnerLoopOrder) {
  // With a small LIMIT the sort of all rows costs more than the index scan.
  query("SELECT d FROM t1 WHERE c > 0 ORDER BY a");
  ASSERT_NE(plan(kWhereUseLimit, true, 33), nullptr);
  EXPECT_EQ(eqp(), "SCAN TABLE t1 USING INDEX t1a");
  // The inner loop alone delivers the order of its own table.
  query("SELECT t1.d FROM t3, t1 WHERE t1.a = t3.p ORDER BY t1.a");
  ASSERT_NE(plan(), nullptr);
}

TEST_F(WherePlanTest, ReverseUnorderedSelects) {
  query("SELECT d FROM t1");
  ASSERT_NE(plan(), nullptr);
  EXPECT_EQ(info_->revMask, 0u);
  db_->flags |= kFlagReverseOrder;
  plan();
  EXPECT_EQ(info_->revMask, kAllBits);
  db_->flags &= ~kFlagReverseOrder;
}

TEST_F(WherePlanTest, LeftJoinToUnusedTableIsDropped) {
  query("SELECT t1.d FROM t1 LEFT JOIN t2 ON t2.y = t1.a");
  ASSERT_NE(plan(), nullptr);
  EXPECT_EQ(info_->levelCount, 1) << eqp();
  // Not when its columns are used, or when it may match several rows.
  query("SELECT t1.d, t2.x FROM t1 LEFT JOIN t2 ON t2.y = t1.a");
  ASSERT_NE(plan(), nullptr);
  EXPECT_EQ(info_->levelCount, 2);
  query("SELECT t1.d FROM t1 LEFT JOIN t2 ON t2.x = t1.a");
  ASSERT_NE(plan(), nullptr);
  EXPECT_EQ(info_->levelCount, 2);
  db_->optFlags = kOptOmitNoopJoin;
  query("SELECT t1.d FROM t1 LEFT JOIN t2 ON t2.y = t1.a");
  ASSERT_NE(plan(), nullptr);
  EXPECT_EQ(info_->levelCount, 2);
  db_->optFlags = 0;
}

TEST_F(WherePlanTest, OnePassForChanges) {
  query("SELECT d FROM t1 WHERE id = 3");
  ASSERT_NE(plan(kWhereOnePassDesired), nullptr);
  EXPECT_EQ(info_->onePass, kOnePassSingle);
  query("SELECT d FROM t1 WHERE a > 3");
  ASSERT_NE(plan(kWhereOnePassDesired), nullptr);
  EXPECT_EQ(info_->onePass, kOnePassOff);
  ASSERT_NE(plan(kWhereOnePassDesired | kWhereOnePassMultiRow), nullptr);
  EXPECT_EQ(info_->onePass, kOnePassMulti);
  // A covering index is not enough to change the row.
  query("SELECT a FROM t1 WHERE a > 3");
  ASSERT_NE(plan(kWhereOnePassDesired | kWhereOnePassMultiRow), nullptr);
  EXPECT_EQ(loop(0)->flags & kLoopIdxOnly, 0u);
  EXPECT_EQ(info_->forDelete, 1);
}

TEST_F(WherePlanTest, SkipScanOnlyWithStatistics) {
  const char* sql = "SELECT d FROM t1 WHERE c = 5";
  EXPECT_EQ(planText(sql), "SCAN TABLE t1");
  // Statistics that say each value of b repeats 100 times.
  Index* bc = index("t1bc");
  LogEst saved[3] = {bc->rowEstimates[0], bc->rowEstimates[1], bc->rowEstimates[2]};
  bc->rowEstimates[0] = 200;
  bc->rowEstimates[1] = 66;
  bc->rowEstimates[2] = 10;
  EXPECT_EQ(planText(sql), "SEARCH TABLE t1 USING INDEX t1bc (ANY(b) AND c=?)");
  for (int i = 0; i < 3; i++) bc->rowEstimates[i] = saved[i];
}

TEST_F(WherePlanTest, JoinLimitsAndSolverWidth) {
  std::string sql = "SELECT t3.p FROM t3";
  for (int i = 0; i < 64; i++) sql += ", t3 AS a" + std::to_string(i);
  query(sql.c_str());
  EXPECT_EQ(plan(), nullptr);
  EXPECT_EQ(error(), "at most 64 tables in a join");

  // A chain of 40 tables joined on their rowids (bench_where's
  // BM_PlanManyJoins measures how long such plans take).
  resetParse();
  sql = "SELECT t0.d FROM t1 AS t0";
  std::string where = " WHERE 1";
  for (int i = 1; i < 40; i++) {
    sql += ", t1 AS t" + std::to_string(i);
    where += " AND t" + std::to_string(i) + ".id = t" + std::to_string(i - 1) + ".a";
  }
  query((sql + where).c_str());
  ASSERT_NE(plan(), nullptr) << error();
  EXPECT_EQ(info_->levelCount, 40);
  // One table is scanned; every other one is searched by a join term.
  int scans = 0;
  for (int i = 0; i < 40; i++) scans += (loop(i)->flags & kLoopConstraint) == 0 ? 1 : 0;
  EXPECT_EQ(scans, 1) << eqp();
}

// Planning a join of many tables does work polynomial in the number of
// tables: the planner's work counter (candidate loops compared, path
// extensions weighed) stays within a fixed budget for the widest shapes, and
// doubling the tables multiplies it by far less than an exhaustive search
// of join orders would. Counted, never timed.
TEST_F(WherePlanTest, ManyJoinsPlanWithBoundedWork) {
  struct Shape {
    const char* name;
    // The WHERE for tables t0 .. t(n-1), all "t1 AS ti".
    std::string (*where)(int n);
  };
  const Shape shapes[] = {
      // t(i).id = t(i-1).a: every inner table is searched by its rowid.
      {"chain",
       [](int n) {
         std::string w = " WHERE 1";
         for (int i = 1; i < n; i++) {
           w += " AND t" + std::to_string(i) + ".id = t" + std::to_string(i - 1) + ".a";
         }
         return w;
       }},
      // Every table joined to t0 through the index on a.
      {"star",
       [](int n) {
         std::string w = " WHERE 1";
         for (int i = 1; i < n; i++) w += " AND t" + std::to_string(i) + ".a = t0.c";
         return w;
       }},
      // Every pair of tables equal on b (through the index on (b, c)), and
      // so every column equivalent to every other: the widest candidate set.
      {"clique",
       [](int n) {
         std::string w = " WHERE 1";
         for (int i = 0; i < n; i++) {
           for (int j = i + 1; j < n; j++) {
             w += " AND t" + std::to_string(i) + ".b = t" + std::to_string(j) + ".b";
           }
         }
         return w;
       }},
      // Joined on columns without an index: automatic indexes and OR terms.
      {"unindexed with OR",
       [](int n) {
         std::string w = " WHERE 1";
         for (int i = 1; i < n; i++) {
           w += " AND (t" + std::to_string(i) + ".d = t" + std::to_string(i - 1) + ".d OR t" +
                std::to_string(i) + ".a = " + std::to_string(i) + ")";
         }
         return w;
       }},
  };
  auto work = [&](const Shape& shape, int n) -> uint64_t {
    resetParse();
    std::string sql = "SELECT t0.d FROM t1 AS t0";
    for (int i = 1; i < n; i++) sql += ", t1 AS t" + std::to_string(i);
    query((sql + shape.where(n) + " ORDER BY t0.b").c_str());
    WhereInfo* info = plan();
    EXPECT_NE(info, nullptr) << error();
    if (info == nullptr) return 0;
    EXPECT_EQ(info->levelCount, n);
    uint64_t counted = info->plannerWork;
    freeInfo();
    return counted;
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const int n = std::string(shape.name) == "clique" ? 24 : 64;
    const uint64_t half = work(shape, n / 2);
    const uint64_t full = work(shape, n);
    EXPECT_GT(half, 0u);
    // Ten surviving paths, each extended by every candidate at every level:
    // the chain of 64 takes about 370,000 steps and the clique of 24 (about
    // 24 x 24 candidates) about 2.3 million; an exhaustive search of 24!
    // orders would never end.
    EXPECT_LE(full, 4000000u) << "half: " << half;
    // Polynomial growth: at most about n^4 when every table pairs with
    // every other.
    EXPECT_LE(full, half * 20) << "half: " << half;
  }
}

TEST_F(WherePlanTest, PlanningSurvivesAllocationFailures) {
  const char* queries[] = {
      "SELECT t1.d FROM t1, t2, t3 WHERE t2.z = t1.b AND t3.q = t1.d AND (t1.a = 1 OR t1.b = 'x') "
      "ORDER BY t1.a",
      "SELECT DISTINCT t1.a FROM t1 LEFT JOIN t2 ON t2.y = t1.a WHERE t1.c BETWEEN 1 AND 2",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    query(sql);
    int64_t before = zorbel3_memory_used();
    bool done = false;
    int runs = 0;
    for (int n = 1; n < 2000 && !done; n++) {
      SCOPED_TRACE(n);
      runs = n;
      zorbel::test::FailAllocationAt(n);
      WhereInfo* info = plan(kWhereWantDistinct);
      int failures = zorbel::test::StopFailingAllocations();
      if (failures == 0) {
        EXPECT_NE(info, nullptr);
        done = true;
      } else {
        EXPECT_EQ(info, nullptr);
      }
      freeInfo();
      zorbel3OomClear(db_);
      resetParse();
      EXPECT_EQ(zorbel3_memory_used(), before);
    }
    EXPECT_TRUE(done);
    EXPECT_GT(runs, 10) << "too few allocations to exercise failures";
  }
}

}  // namespace
