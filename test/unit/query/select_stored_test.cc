// SELECT over stored tables through the whole compiler: the catalog
// loader's own query, the aggregate shortcuts, one query per flattening rule
// (each returns wrong rows if its rule were ignored), a seeded metamorphic
// test that runs random queries with the optimisations on and off, and a sort
// larger than the sorter's memory.
//
// The metamorphic test runs 300 queries by default; a longer run:
//   ZORBEL_QUERY_ITERATIONS=20000 ZORBEL_QUERY_SEED=7
//     build/release/test/unit_query --gtest_filter='*Metamorphic*'
// (one command line)
// (the seed of a failing query is printed with it).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test/unit/query/where_test_util.h"
#include "zorbel3/api/connection.h"

namespace {

using wheretest::indexRow;
using wheretest::tableRow;
using wheretest::Value;

class SelectStoredTest : public wheretest::WhereTest {
 protected:
  void SetUp() override {
    wheretest::WhereTest::SetUp();
    schema({tableRow("CREATE TABLE t1(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)"),
            indexRow("CREATE INDEX t1a ON t1(a)"), tableRow("CREATE TABLE t2(x INTEGER, y TEXT)"),
            tableRow("CREATE TABLE empty(e INTEGER, f TEXT)")});
    // t1: id 1..20, a = id % 7 (NULL for multiples of 9), b = 'b' || id % 5
    // (NULL for 11); t2: x 0..9 with y = 'y' || x, and one row of NULLs.
    std::vector<wheretest::Row> rows;
    for (int i = 1; i <= 20; i++) {
      rows.push_back({Value::of(int64_t{i}), i % 9 == 0 ? Value::null() : Value::of(int64_t{i % 7}),
                      i == 11 ? Value::null() : Value::of(wheretest::numbered("b", i % 5))});
    }
    insert("t1", rows);
    rows.clear();
    for (int i = 0; i < 10; i++) {
      rows.push_back({Value::of(int64_t{i}), Value::of(wheretest::numbered("y", i))});
    }
    rows.push_back({Value::null(), Value::null()});
    insert("t2", rows);
  }

  // The rows of `sql` with the optimisations of `disabled` (kOpt*) off.
  std::string runWith(const std::string& sql, uint16_t disabled) {
    uint16_t saved = db_->optFlags;
    db_->optFlags = disabled;
    std::string rows = run(sql);
    db_->optFlags = saved;
    return rows;
  }

  // The opcodes of the program of `sql`, one name per line.
  std::string opcodes(const std::string& sql) {
    std::string listing;
    zorbel3_stmt* stmt = nullptr;
    if (zorbel3_prepare_v2(db_, ("EXPLAIN " + sql).c_str(), -1, &stmt, nullptr) != ZORBEL_OK) {
      return "error: " + std::string(zorbel3_errmsg(db_));
    }
    while (zorbel3_step(stmt) == ZORBEL_ROW) {
      listing += reinterpret_cast<const char*>(zorbel3_column_text(stmt, 1));
      listing += "\n";
    }
    zorbel3_finalize(stmt);
    return listing;
  }
  bool uses(const std::string& sql, const char* opcode) {
    return opcodes(sql).find(std::string("\n") + opcode + "\n") != std::string::npos;
  }
};

// The catalog loader reads the catalog with this query once a scan exists;
// it must return every row in rowid order, the index with its root page.
TEST_F(SelectStoredTest, TheCatalogLoaderQuery) {
  const char* sql = "SELECT name, rootpage, sql FROM \"main\".zorbel_master ORDER BY rowid";
  std::string rows = run(sql);
  Table* t1 = table("t1");
  Index* t1a = index("t1a");
  ASSERT_NE(t1, nullptr);
  ASSERT_NE(t1a, nullptr);
  std::string expected =
      "'t1'|" + std::to_string(t1->rootPage) +
      "|'CREATE TABLE t1(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)'\n"
      "'t1a'|" +
      std::to_string(t1a->rootPage) + "|'CREATE INDEX t1a ON t1(a)'\n't2'|" +
      std::to_string(table("t2")->rootPage) + "|'CREATE TABLE t2(x INTEGER, y TEXT)'\n'empty'|" +
      std::to_string(table("empty")->rootPage) + "|'CREATE TABLE empty(e INTEGER, f TEXT)'";
  EXPECT_EQ(rows, expected);
  // The rowid order is the scan's own: no sort is needed.
  EXPECT_EQ(run(std::string("EXPLAIN QUERY PLAN ") + sql), "SCAN TABLE zorbel_master");
  EXPECT_FALSE(uses(sql, "SorterOpen"));
}

TEST_F(SelectStoredTest, AggregateShortcutsAgreeWithTheFullAggregates) {
  struct Case {
    const char* sql;
    const char* rows;
    const char* opcode;  // an instruction only the shortcut uses, or null
  };
  const Case cases[] = {
      {"SELECT count(*) FROM t1", "20", "Count"},
      {"SELECT count(*) FROM empty", "0", "Count"},
      {"SELECT count(*) FROM t1 WHERE a > 3", "8", nullptr},
      {"SELECT count(a), count(b), count(*) FROM t1", "18|19|20", nullptr},
      // min() and max() through the index skip its NULLs.
      {"SELECT min(a) FROM t1", "0", nullptr},
      {"SELECT max(a) FROM t1", "6", nullptr},
      {"SELECT min(e), max(e), sum(e), total(e), avg(e), count(e) FROM empty",
       "NULL|NULL|NULL|0.0|NULL|0", nullptr},
      {"SELECT sum(a), total(a) FROM t1", "57|57.0", nullptr},
      {"SELECT max(b), min(b) FROM t1", "'b4'|'b0'", nullptr},
      {"SELECT a, count(*) FROM t1 GROUP BY a", "NULL|2\n0|2\n1|3\n2|2\n3|3\n4|2\n5|3\n6|3",
       nullptr},
      {"SELECT a FROM t1 GROUP BY a HAVING count(*) = 2 ORDER BY a DESC", "4\n2\n0\nNULL", nullptr},
      {"SELECT count(*) FROM empty GROUP BY e", "", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.sql), c.rows) << c.sql;
    if (c.opcode != nullptr) {
      EXPECT_TRUE(uses(c.sql, c.opcode)) << c.sql;
    }
  }
  // min() alone reads one row of the index in order.
  EXPECT_EQ(run("EXPLAIN QUERY PLAN SELECT min(a) FROM t1"),
            "SEARCH TABLE t1 USING COVERING INDEX t1a");
}

// For each rule that keeps a subquery from being merged into its outer
// query, a query whose rows would change if the rule were ignored. Each runs
// with flattening on and off (and co-routines on and off).
TEST_F(SelectStoredTest, EveryFlatteningRuleKeepsTheRows) {
  struct Case {
    const char* rule;
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {"an aggregate subquery beside another FROM item",
       "SELECT c, x FROM (SELECT count(*) AS c FROM t1), t2 WHERE x < 2", "20|0\n20|1"},
      {"an aggregate subquery of an aggregate query",
       "SELECT max(c) FROM (SELECT a, count(*) AS c FROM t1 GROUP BY a)", "3"},
      {"a LIMIT inside and outside",
       "SELECT id FROM (SELECT id FROM t1 ORDER BY id LIMIT 3) LIMIT 10", "1\n2\n3"},
      {"an OFFSET inside", "SELECT id FROM (SELECT id FROM t1 ORDER BY id LIMIT 2 OFFSET 5)",
       "6\n7"},
      {"a LIMIT inside a member of a compound",
       "SELECT id FROM (SELECT id FROM t1 ORDER BY id LIMIT 2) UNION ALL SELECT 100", "1\n2\n100"},
      {"a DISTINCT subquery", "SELECT count(*) FROM (SELECT DISTINCT a FROM t1)", "8"},
      {"a LIMIT inside a join", "SELECT count(*) FROM (SELECT id FROM t1 LIMIT 3), t2", "33"},
      {"a LIMIT inside an aggregate query",
       "SELECT sum(id) FROM (SELECT id FROM t1 ORDER BY id LIMIT 3)", "6"},
      {"a DISTINCT outer query over an aggregate",
       "SELECT DISTINCT c FROM (SELECT a, count(*) AS c FROM t1 GROUP BY a) ORDER BY c", "2\n3"},
      {"an ORDER BY inside an aggregate query",
       "SELECT group_concat(id) FROM (SELECT id FROM t1 WHERE id < 5 ORDER BY id DESC)",
       "'4,3,2,1'"},
      {"a LIMIT inside, a WHERE outside",
       "SELECT id FROM (SELECT id FROM t1 ORDER BY id LIMIT 5) WHERE id > 3", "4\n5"},
      {"a LIMIT inside, DISTINCT outside",
       "SELECT DISTINCT a FROM (SELECT a FROM t1 WHERE a NOT NULL ORDER BY a LIMIT 4)", "0\n1"},
      {"a recursive subquery",
       "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5) "
       "SELECT sum(n) FROM (SELECT n FROM c)",
       "15"},
      {"a subquery on the right of a LEFT JOIN",
       "SELECT x, v FROM t2 LEFT JOIN (SELECT id, 5 AS v FROM t1) s ON s.id = t2.x "
       "WHERE x < 3",
       "0|NULL\n1|5\n2|5"},
      {"a compound subquery that is not UNION ALL",
       "SELECT count(*) FROM (SELECT a FROM t1 UNION SELECT x FROM t2)", "11"},
      {"a compound subquery of an aggregate query",
       "SELECT count(*) FROM (SELECT a FROM t1 UNION ALL SELECT x FROM t2)", "31"},
      {"a compound subquery with a DISTINCT member",
       "SELECT count(*) FROM (SELECT DISTINCT a FROM t1 UNION ALL SELECT x FROM t2)", "19"},
      {"a compound subquery ordered by an expression",
       "SELECT v FROM (SELECT id AS v FROM t1 WHERE id < 3 UNION ALL "
       "SELECT x FROM t2 WHERE x < 2) ORDER BY -v",
       "2\n1\n1\n0"},
      {"a compound subquery with an ORDER BY and LIMIT inside",
       "SELECT v FROM (SELECT id AS v FROM t1 UNION ALL SELECT x FROM t2 ORDER BY 1 LIMIT 3)",
       "NULL\n0\n1"},
      {"a compound subquery under a DISTINCT outer query",
       "SELECT DISTINCT v FROM (SELECT a AS v FROM t1 WHERE id < 3 UNION ALL "
       "SELECT x FROM t2 WHERE x < 3) ORDER BY v",
       "0\n1\n2"},
  };
  const uint16_t switches[] = {0, kOptQueryFlattener, kOptCoroutines,
                               kOptQueryFlattener | kOptCoroutines};
  for (const Case& c : cases) {
    for (uint16_t disabled : switches) {
      EXPECT_EQ(runWith(c.sql, disabled), c.rows)
          << c.rule << ": " << c.sql << " (off " << disabled << ")";
    }
  }
}

TEST_F(SelectStoredTest, FlatteningAndCoroutinesShapeTheProgram) {
  const char* simple = "SELECT s.b FROM (SELECT id, b FROM t1 WHERE a = 2) AS s WHERE s.id > 5";
  // Flattened: no subquery is left, one scan of t1.
  EXPECT_FALSE(uses(simple, "InitCoroutine"));
  EXPECT_FALSE(uses(simple, "OpenEphemeral"));
  EXPECT_EQ(runWith(simple, 0), "'b1'");
  // Not flattened: the subquery runs as a co-routine, or, with co-routines
  // off too, fills a transient table.
  db_->optFlags = kOptQueryFlattener;
  EXPECT_TRUE(uses(simple, "InitCoroutine"));
  db_->optFlags = kOptQueryFlattener | kOptCoroutines;
  EXPECT_TRUE(uses(simple, "OpenEphemeral"));
  EXPECT_FALSE(uses(simple, "InitCoroutine"));
  db_->optFlags = 0;
}

// A column read once stays in its register for the rest of the row; with
// the cache off every use reads the row again. The rows are the same.
TEST_F(SelectStoredTest, TheColumnCacheReadsAColumnOnce) {
  auto columnReads = [&](const char* sql) {
    std::string listing = opcodes(sql);
    int count = 0;
    for (size_t at = listing.find("\nColumn\n"); at != std::string::npos;
         at = listing.find("\nColumn\n", at + 1)) {
      count++;
    }
    return count;
  };
  const char* sql = "SELECT b, b || 'z', length(b) FROM t2, t1 WHERE t1.id = 3 AND x = 1";
  db_->optFlags = 0;
  int cached = columnReads(sql);
  std::string rows = run(sql);
  db_->optFlags = kOptColumnCache;
  int uncached = columnReads(sql);
  EXPECT_EQ(run(sql), rows);
  db_->optFlags = 0;
  EXPECT_EQ(rows, "'b3'|'b3z'|2");
  EXPECT_LT(cached, uncached);
}

// The conditions of an outer WHERE are pushed into a subquery that is not
// flattened, but never into one with a LIMIT, nor from the ON clause of a
// LEFT JOIN.
TEST_F(SelectStoredTest, PushedDownConditionsKeepTheRows) {
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {"SELECT a, c FROM (SELECT a, count(*) AS c FROM t1 GROUP BY a) WHERE a = 4", "4|2"},
      {"SELECT a, c FROM (SELECT a, count(*) AS c FROM t1 GROUP BY a) WHERE c > 2 AND a < 3",
       "1|3"},
      {"SELECT id FROM (SELECT id FROM t1 ORDER BY id DESC LIMIT 4) WHERE id % 2 = 0 ORDER BY id",
       "18\n20"},
      {"SELECT x, c FROM t2 LEFT JOIN (SELECT a, count(*) AS c FROM t1 GROUP BY a) s "
       "ON s.a = t2.x AND s.c = 3 WHERE x BETWEEN 3 AND 5",
       "3|3\n4|NULL\n5|3"},
  };
  for (const Case& c : cases) {
    for (uint16_t disabled : {uint16_t{0}, kOptQueryFlattener}) {
      EXPECT_EQ(runWith(c.sql, disabled), c.rows) << c.sql;
    }
  }
}

// Column names of columns read from tables, with the connection's naming
// switches.
TEST_F(SelectStoredTest, ColumnNamesOfTableColumns) {
  auto names = [&](const char* sql) {
    zorbel3_stmt* stmt = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(db_, sql, -1, &stmt, nullptr), ZORBEL_OK) << zorbel3_errmsg(db_);
    std::string text;
    for (int i = 0; i < zorbel3_column_count(stmt); i++) {
      if (i > 0) text += "|";
      text += zorbel3_column_name(stmt, i);
    }
    zorbel3_finalize(stmt);
    return text;
  };
  const char* sql = "SELECT t1.a, b, t2.x AS xx, id + 1, * FROM t1, t2 WHERE 0";
  EXPECT_EQ(names(sql), "a|b|xx|id + 1|id|a|b|x|y");
  // Full names prefix the table's name; the columns of a * stay bare while
  // short names are on.
  EXPECT_EQ(run("PRAGMA full_column_names = 1"), "");
  EXPECT_EQ(names(sql), "t1.a|t1.b|xx|id + 1|id|a|b|x|y");
  EXPECT_EQ(run("PRAGMA short_column_names = 0"), "");
  EXPECT_EQ(names(sql), "t1.a|t1.b|xx|id + 1|t1.id|t1.a|t1.b|t2.x|t2.y");
  // Neither: the text as written.
  EXPECT_EQ(run("PRAGMA full_column_names = 0"), "");
  EXPECT_EQ(names(sql), "t1.a|b|xx|id + 1|id|a|b|x|y");
}

// CHECK constraints, index expressions and partial-index WHEREs are resolved
// against their own table (cursor -1), each refusing what it cannot hold.
TEST_F(SelectStoredTest, SelfReferencesAndWhatEachKindRefuses) {
  struct Case {
    const char* expr;
    int kind;
    const char* error;  // "" when it resolves
  };
  const Case cases[] = {
      {"a + length(b) > id", kScopeCheck, ""},
      {"t1.a > 0", kScopeCheck, ""},
      {"random() > 0", kScopeCheck, ""},
      {"random() > 0", kScopeIndexExpr,
       "non-deterministic functions prohibited in index expressions"},
      {"random() > 0", kScopePartialIndex,
       "non-deterministic functions prohibited in partial index WHERE clauses"},
      {"t1.a", kScopeIndexExpr, "the \".\" operator prohibited in index expressions"},
      {"t1.a > 0", kScopePartialIndex, ""},
      {"a IN (SELECT 1)", kScopeCheck, "subqueries prohibited in CHECK constraints"},
      {"EXISTS (SELECT 1)", kScopePartialIndex,
       "subqueries prohibited in partial index WHERE clauses"},
      {"a > ?", kScopeIndexExpr, "parameters prohibited in index expressions"},
      {"a > ?1", kScopeCheck, "parameters prohibited in CHECK constraints"},
      {"nosuch > 0", kScopeCheck, "no such column: nosuch"},
      {"t2.x > 0", kScopeCheck, "no such column: t2.x"},
      {"count(*) > 0", kScopeCheck, "misuse of aggregate function count()"},
  };
  for (const Case& c : cases) {
    std::string sql = std::string("SELECT ") + c.expr + " FROM t1";
    Select* captured = nullptr;
    struct Capture {
      static int hook(void* context, const BuilderCall* call) {
        auto* into = static_cast<std::pair<zorbel3*, Select**>*>(context);
        if (std::strcmp(call->builder, "zorbel3Select") != 0) return 0;
        for (int i = 0; i < call->argCount; i++) {
          if (call->args[i].kind == BuilderArgKind::kSelect && *into->second == nullptr) {
            *into->second = zorbel3SelectDup(into->first, call->args[i].select, 0);
          }
        }
        return 1;
      }
    };
    std::pair<zorbel3*, Select**> context{db_, &captured};
    zorbel3SetBuilderCallHook(&Capture::hook, &context);
    zorbel3_stmt* stmt = nullptr;
    int rc = zorbel3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    zorbel3SetBuilderCallHook(nullptr, nullptr);
    zorbel3_finalize(stmt);
    ASSERT_EQ(rc, ZORBEL_OK) << sql;
    ASSERT_NE(captured, nullptr) << sql;
    resetParse();
    Expr* expr = captured->resultList->items[0].expr;
    zorbel3ResolveSelfReference(&parse_, table("t1"), c.kind, expr, nullptr);
    EXPECT_EQ(error(), c.error) << c.expr;
    if (*c.error == 0) {
      // Every column now reads the table through cursor -1.
      std::vector<const Expr*> pending{expr};
      while (!pending.empty()) {
        const Expr* node = pending.back();
        pending.pop_back();
        if (node == nullptr) continue;
        EXPECT_NE(node->op, TK_IDENTIFIER) << c.expr;
        EXPECT_NE(node->op, TK_DOT) << c.expr;
        if (node->op == TK_COLUMN_REF) {
          EXPECT_EQ(node->table, -1) << c.expr;
          EXPECT_EQ(node->tableRecord, table("t1")) << c.expr;
        }
        if (zorbel3ExprMayHaveChildren(node)) {
          pending.push_back(node->left);
          pending.push_back(node->right);
          if ((node->flags & kExprIsSelect) == 0 && node->x.list != nullptr) {
            for (int i = 0; i < node->x.list->count; i++)
              pending.push_back(node->x.list->items[i].expr);
          }
        }
      }
    }
    zorbel3SelectDelete(db_, captured);
  }
}

// Allocation failures while a statement compiles and runs: each run either
// returns every row or fails with "out of memory", and finalizing gives back
// all it took.
TEST_F(SelectStoredTest, AllocationFailuresWhileRunning) {
  const char* queries[] = {
      "SELECT b, id FROM t1 ORDER BY b, id DESC",
      "SELECT a, count(*), group_concat(b) FROM t1 GROUP BY a",
      "SELECT DISTINCT b FROM t1",
      "SELECT a FROM t1 UNION SELECT x FROM t2",
      "SELECT a FROM t1 EXCEPT SELECT x FROM t2 WHERE x > 3 ORDER BY 1",
      "SELECT t2.y, s.c FROM t2, (SELECT a, count(*) AS c FROM t1 GROUP BY a) AS s "
      "WHERE s.a = t2.x",
      "SELECT id FROM t1 WHERE b IN (SELECT y FROM t2) OR a IN (SELECT x + 1 FROM t2)",
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION SELECT n + 1 FROM c WHERE n < 30) "
      "SELECT sum(n) FROM c",
      // The columns of a VALUES subquery get generated names (column1, ...).
      "SELECT abs(column1), column2 FROM (VALUES (1, 'a'), (-2, 'b')) WHERE column1 < 5",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    const std::string expected = run(sql);
    ASSERT_EQ(expected.find("error:"), std::string::npos) << expected;
    zorbel3_int64 bytes = zorbel3_memory_used();
    bool completed = false;
    for (int n = 1; n < 2000 && !completed; n++) {
      zorbel::test::FailAllocationAt(n);
      std::string rows = run(sql);
      int failures = zorbel::test::StopFailingAllocations();
      // The page cache recovers from some failures by trying again, so a
      // failure may still give every row.
      if (rows != expected) {
        EXPECT_EQ(rows, "error: out of memory") << "failing allocation " << n;
      }
      completed = failures == 0;
      zorbel3OomClear(db_);
      // The connection keeps the last error message until the next call.
      EXPECT_EQ(zorbel3_exec(db_, "", nullptr, nullptr, nullptr), ZORBEL_OK);
      ASSERT_EQ(zorbel3_memory_used(), bytes) << "failing allocation " << n;
    }
    EXPECT_TRUE(completed);
  }
}

// A sort of far more rows than the sorter keeps in memory spills to
// temporary files and still returns every row in order, its memory bounded.
TEST_F(SelectStoredTest, LargeSortsSpillThroughTheSorter) {
  const char* sql =
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 40000) "
      "SELECT n, printf('%0200d', n) FROM c ORDER BY (n * 7919) % 40000, n";
  EXPECT_TRUE(uses(sql, "SorterOpen"));
  zorbel3_int64 current = 0;
  zorbel3_int64 highWater = 0;
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_MEMORY_USED, &current, &highWater, 1), ZORBEL_OK);
  zorbel3_stmt* stmt = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db_, sql, -1, &stmt, nullptr), ZORBEL_OK);
  int count = 0;
  int64_t lastKey = -1;
  bool ordered = true;
  while (zorbel3_step(stmt) == ZORBEL_ROW) {
    int64_t n = zorbel3_column_int64(stmt, 0);
    int64_t key = (n * 7919) % 40000;
    if (key < lastKey) ordered = false;
    lastKey = key;
    count++;
  }
  EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_MEMORY_USED, &current, &highWater, 0), ZORBEL_OK);
  EXPECT_EQ(count, 40000);
  EXPECT_TRUE(ordered);
  // About 8.6 MB of records are sorted; the sorter holds about 2 MB of them
  // at a time.
  EXPECT_LT(current + 0, highWater);
  EXPECT_LT(highWater, 6 * 1024 * 1024);
}

// ---------------------------------------------------------------------------
// Metamorphic: random queries over subqueries, CTEs, joins, aggregates and
// compounds, each run with the optimisations on and with each group of them
// off; the rows (as a sorted list) must not change.

class QueryGenerator {
 public:
  explicit QueryGenerator(uint32_t seed) : random_(seed) {}

  std::string query() {
    std::string source = this->source();
    // VALUES names its columns only through the column list of a CTE.
    bool asCte = pick(3) == 0 || source.starts_with("VALUES");
    std::string from = asCte ? "s" : "(" + source + ") AS s";
    std::string prefix = asCte ? "WITH s(k, v, w) AS (" + source + ") " : "";
    std::string sql;
    switch (pick(9)) {
      case 0:
        sql = "SELECT k, v, w FROM " + from + where();
        break;
      case 1:
        sql = "SELECT v, count(*), sum(k), min(w) FROM " + from + where() + " GROUP BY v";
        break;
      case 2:
        sql = "SELECT count(*), sum(k), max(v), total(k) FROM " + from + where();
        break;
      case 3:
        sql = "SELECT DISTINCT v FROM " + from + where();
        break;
      case 4:
        sql = "SELECT s.k, t2.y FROM " + from + " JOIN t2 ON t2.x = s.v" + where();
        break;
      case 5:
        sql = "SELECT t2.x, s.k, s.w FROM t2 LEFT JOIN " + from + " ON s.k = t2.x" + where();
        break;
      case 6:
        sql = "SELECT k, v, w FROM " + from + where() + " ORDER BY k, v, w LIMIT " +
              std::to_string(pick(12));
        break;
      case 7:
        sql = "SELECT k FROM " + from +
              (pick(2) == 0 ? " WHERE v IN (SELECT x FROM t2 WHERE x > 2)"
                            : " WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.x = s.v)");
        break;
      default:
        sql = "SELECT k, v FROM " + from + where() + (pick(2) == 0 ? " UNION" : " UNION ALL") +
              " SELECT x, 0 FROM t2 WHERE x < 4";
        break;
    }
    return prefix + sql;
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  std::string number(int n) { return std::to_string(pick(n)); }

  // A source with the columns k, v and w.
  std::string source() {
    switch (pick(10)) {
      case 0:
        return "SELECT id AS k, a AS v, b AS w FROM t1" + innerWhere();
      case 1:
        return std::string("SELECT a AS k, count(*) AS v, max(b) AS w FROM t1 GROUP BY a") +
               (pick(2) == 0 ? " HAVING count(*) > 2" : "");
      case 2:
        return "SELECT DISTINCT a AS k, a % 2 AS v, b AS w FROM t1" + innerWhere();
      case 3:
        return "SELECT id AS k, a AS v, b AS w FROM t1 ORDER BY id" +
               std::string(pick(2) == 0 ? " DESC" : "") + " LIMIT " + number(10) +
               (pick(2) == 0 ? " OFFSET " + number(5) : "");
      case 4:
        return "SELECT x AS k, x % 3 AS v, y AS w FROM t2 UNION ALL "
               "SELECT id, a, b FROM t1 WHERE id < " +
               number(20);
      case 5:
        return "SELECT x AS k, 1 AS v, y AS w FROM t2 UNION SELECT a, 1, b FROM t1";
      case 6:
        return "SELECT t1.id AS k, t2.x AS v, t2.y AS w FROM t1 JOIN t2 ON t1.a = t2.x" +
               innerWhere();
      case 7:
        return "SELECT t2.x AS k, t1.id AS v, t1.b AS w FROM t2 LEFT JOIN t1 "
               "ON t1.a = t2.x AND t1.id < " +
               number(20);
      case 8:
        return "VALUES (1, 2, 'a'), (3, NULL, 'b'), (NULL, 5, 'c'), (2, 2, 'a')";
      default:
        return "SELECT k, v, w FROM (SELECT id AS k, a AS v, b AS w FROM t1" + innerWhere() +
               ") WHERE v > " + number(4);
    }
  }

  std::string innerWhere() {
    switch (pick(4)) {
      case 0:
        return "";
      case 1:
        return " WHERE id > " + number(20);
      case 2:
        return " WHERE a IS NOT NULL AND b < 'b" + number(5) + "'";
      default:
        return " WHERE a = " + number(7);
    }
  }

  std::string where() {
    switch (pick(6)) {
      case 0:
      case 1:
        return "";
      case 2:
        return " WHERE s.k > " + number(15);
      case 3:
        return " WHERE s.v IS NULL OR s.v = " + number(6);
      case 4:
        return " WHERE s.w > 'b" + number(5) + "'";
      default:
        return " WHERE s.k + coalesce(s.v, 0) < " + number(25);
    }
  }

  std::mt19937 random_;
};

std::string sortedLines(const std::string& rows) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= rows.size() && !rows.empty()) {
    size_t end = rows.find('\n', start);
    if (end == std::string::npos) end = rows.size();
    lines.push_back(rows.substr(start, end - start));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST_F(SelectStoredTest, MetamorphicOptimisationsNeverChangeTheRows) {
  uint32_t seed = 20240611;
  int iterations = 300;
  if (const char* text = std::getenv("ZORBEL_QUERY_SEED"))
    seed = static_cast<uint32_t>(std::atol(text));
  if (const char* text = std::getenv("ZORBEL_QUERY_ITERATIONS")) iterations = std::atoi(text);
  const uint16_t switches[] = {
      kOptQueryFlattener,
      kOptCoroutines,
      kOptQueryFlattener | kOptCoroutines,
      kOptColumnCache | kOptFactorConstants,
      kOptGroupByOrder | kOptDistinct | kOptCoveringIndexScan,
      0xffff,
  };
  QueryGenerator generator(seed);
  for (int i = 0; i < iterations; i++) {
    std::string sql = generator.query();
    std::string expected = runWith(sql, 0);
    ASSERT_EQ(expected.find("error:"), std::string::npos) << "seed " << seed << ": " << sql;
    expected = sortedLines(expected);
    for (uint16_t disabled : switches) {
      ASSERT_EQ(sortedLines(runWith(sql, disabled)), expected)
          << "seed " << seed << " query " << i << " (off " << disabled << "): " << sql;
    }
  }
}

}  // namespace
