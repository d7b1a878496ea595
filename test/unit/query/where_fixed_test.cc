// Wrong results the metamorphic test found, each kept as a fixed case with
// the smallest tables that show it. The comment of each case says what went
// wrong.
#include <cstdio>
#include <string>

#include "test/unit/query/where_test_util.h"

namespace {

using wheretest::indexRow;
using wheretest::tableRow;
using wheretest::Value;

Value i(int64_t v) { return Value::of(v); }
Value r(double v) { return Value::of(v); }
Value t(const char* v) { return Value::of(v); }
Value null() { return Value::null(); }

class WhereFixedTest : public wheretest::WhereTest {};

// x IS NOT 0 and x = 5 OR y = 1 are true for rows where x is NULL: neither
// implies the condition x IS NOT NULL of a partial index, which lacks those
// rows.
TEST_F(WhereFixedTest, IsNotAndOrDoNotImplyNotNull) {
  schema({tableRow("CREATE TABLE t(a INTEGER, b INTEGER)"),
          indexRow("CREATE INDEX ta ON t(a) WHERE a IS NOT NULL")});
  insert("t", {{null(), i(1)}, {i(0), i(2)}, {i(5), i(3)}});
  EXPECT_EQ(run("SELECT b FROM t WHERE a IS NOT 0 ORDER BY b"), "1\n3");
  EXPECT_EQ(run("SELECT b FROM t WHERE a = 5 OR b = 1 ORDER BY b"), "1\n3");
  // a > 1 does imply it.
  EXPECT_EQ(run("EXPLAIN QUERY PLAN SELECT b FROM t WHERE a > 1"),
            "SEARCH TABLE t USING INDEX ta (a>?)");
}

// Every rowid is below a text that is no number, so a backward rowid range
// from rowid <= 'x' starts at the last row; it used to find no row at all.
TEST_F(WhereFixedTest, RowidBelowAText) {
  schema({tableRow("CREATE TABLE t(id INTEGER PRIMARY KEY, v)")});
  insert("t", {{i(1), i(10)}, {i(2), i(20)}, {i(3), i(30)}});
  EXPECT_EQ(run("SELECT id FROM t WHERE id <= 'x' ORDER BY id DESC"), "3\n2\n1");
  EXPECT_EQ(run("SELECT id FROM t WHERE id < 'x' AND id > 1 ORDER BY id DESC"), "3\n2");
  EXPECT_EQ(run("SELECT id FROM t WHERE id >= 'x'"), "");
}

// A backward index scan without a start key begins with Last, which must
// move the cursor each time the inner loop starts again (it once kept the
// position the previous run had left).
TEST_F(WhereFixedTest, BackwardInnerIndexScanRestarts) {
  schema({tableRow("CREATE TABLE t1(x INTEGER)"), tableRow("CREATE TABLE t2(y INTEGER)"),
          indexRow("CREATE INDEX t2y ON t2(y)")});
  insert("t1", {{i(1)}, {i(2)}, {i(3)}});
  insert("t2", {{i(1)}, {i(2)}, {i(3)}, {i(4)}});
  db_->flags |= kFlagReverseOrder;
  EXPECT_EQ(run("SELECT count(*) FROM t1 CROSS JOIN t2 WHERE t2.y >= 2"), "9");
  db_->flags &= ~kFlagReverseOrder;
}

// The IN test converts its left value in place; when that value was a
// cached column (read for an earlier term), a later read of the column got
// the converted value: 1 instead of the REAL column's 1.0.
TEST_F(WhereFixedTest, InConversionDoesNotLeakIntoCachedColumn) {
  schema({tableRow("CREATE TABLE t(a REAL, b TEXT)")});
  insert("t", {{r(1.0), t("q")}, {r(2.5), t("r")}});
  EXPECT_EQ(run("SELECT a FROM t WHERE a < 'b' AND a IN ('B', 1, 'x')"), "1.0");
}

// A backward search with only an upper bound on a descending column stops
// at NULLs by loading NULL into the key register, which could be a cached
// column: a.c1 then read as NULL.
TEST_F(WhereFixedTest, StopAtNullRegisterIsNotACachedColumn) {
  schema(
      {tableRow("CREATE TABLE t0(c0 TEXT, c1 TEXT)"), indexRow("CREATE INDEX t0i ON t0(c0 DESC)")});
  insert("t0", {{t("a"), t("b")}, {t("c"), t("d")}});
  EXPECT_EQ(run("SELECT a.c1 FROM t0 AS a CROSS JOIN t0 AS b WHERE b.c0 < a.c1 ORDER BY 1"),
            "'b'\n'd'\n'd'");
}

// A rowid lookup by 2.0 finds rowid 2, but the key register holds a REAL:
// it is not the rowid the cache may hand to a read of the column.
TEST_F(WhereFixedTest, RowidLookupByRealKey) {
  schema({tableRow("CREATE TABLE t(id INTEGER PRIMARY KEY, v)")});
  insert("t", {{i(1), i(10)}, {i(2), i(20)}});
  EXPECT_EQ(run("SELECT id, v FROM t WHERE id = 2.0"), "2|20");
  EXPECT_EQ(run("SELECT id, v FROM t WHERE id = '2'"), "2|20");
  EXPECT_EQ(run("SELECT id, v FROM t WHERE id = 2"), "2|20");
}

// A partial index lacks rows: it cannot serve an IN over its column.
TEST_F(WhereFixedTest, PartialIndexNeverServesIn) {
  schema({tableRow("CREATE TABLE t0(c1 INTEGER, c3 TEXT)"), tableRow("CREATE TABLE t2(a)"),
          indexRow("CREATE INDEX t0p ON t0(c1) WHERE c3 IS NOT NULL")});
  insert("t0", {{i(0), null()}, {i(1), t("x")}});
  insert("t2", {{i(0)}, {i(1)}, {i(2)}});
  EXPECT_EQ(run("SELECT a FROM t2 WHERE a IN (SELECT c1 FROM t0) ORDER BY a"), "0\n1");
}

// NULL sorts first, so in an index whose column is descending it is the
// last entry: the IN found no NULL in the set there, and NOT IN was true
// where it is NULL.
TEST_F(WhereFixedTest, NotInOverDescendingIndexWithNull) {
  schema({tableRow("CREATE TABLE t1(c1 INTEGER)"), tableRow("CREATE TABLE t0(v TEXT)"),
          indexRow("CREATE INDEX t1d ON t1(c1 DESC)")});
  insert("t1", {{i(1)}, {null()}, {i(2)}});
  insert("t0", {{t("a")}, {t("b")}, {t("2")}});
  EXPECT_EQ(run("SELECT count(*) FROM t0 WHERE NOT (v IN (SELECT c1 FROM t1))"), "0");
  EXPECT_EQ(run("SELECT v, v IN (SELECT c1 FROM t1) FROM t0 ORDER BY v"),
            "'2'|1\n'a'|NULL\n'b'|NULL");
}

// A seek on rowids converted its key register in place: the constant '3',
// shared with a text comparison elsewhere, became the integer 3 there.
TEST_F(WhereFixedTest, RowidSeekLeavesItsKeyRegisterAlone) {
  schema(
      {tableRow("CREATE TABLE t2(c0 INTEGER PRIMARY KEY)"), tableRow("CREATE TABLE t0(c3 TEXT)")});
  insert("t2", {{i(1)}, {i(4)}, {i(5)}});
  insert("t0", {{t("a")}, {t("")}, {t("2")}});
  EXPECT_EQ(run("SELECT (SELECT count(*) FROM t2 WHERE c0 > '3'), "
                "(SELECT count(*) FROM t0 WHERE c3 > '3')"),
            "2|1");
}

// b.c3 = a.c2 and a.c1 = b.c3 make a.c1, a.c2 and b.c3 equivalent; an index
// on (c2, c2) took the second term for its second column, and that term,
// which constrains a.c1, was then never tested.
TEST_F(WhereFixedTest, EquivalentColumnTermStaysTested) {
  schema({tableRow("CREATE TABLE t2(c0 INTEGER, c1 INTEGER, c2 INTEGER)"),
          indexRow("CREATE INDEX t2i0 ON t2(c1 DESC, c2)"),
          indexRow("CREATE INDEX t2i1 ON t2(c2, c2)"),
          indexRow("CREATE UNIQUE INDEX t2u ON t2(c1)"), tableRow("CREATE TABLE t0(c3 REAL)"),
          indexRow("CREATE INDEX t0i ON t0(c3)")});
  insert("t2", {{i(0), i(1), i(1)}, {i(0), i(5), i(1)}, {i(0), i(2), i(2)}});
  insert("t0", {{r(1.0)}, {r(2.0)}});
  // Without ORDER BY, which would choose another plan.
  std::string sql =
      "SELECT a.c1, a.c2, b.c3 FROM t2 AS a JOIN t0 AS b ON b.c3 = a.c2 AND a.c1 = b.c3";
  EXPECT_EQ(run("EXPLAIN QUERY PLAN " + sql),
            "SCAN TABLE t0 AS b\nSEARCH TABLE t2 AS a USING INDEX t2i1 (c2=? AND c2=?)");
  EXPECT_EQ(run(sql), "1|1|1.0\n2|2|2.0");
}

}  // namespace

namespace {

// An automatic index on four or more columns: its key terms outgrew the
// loop's built-in term slots, and growing the array kept only the terms the
// loop had held before, so the build read a lost term (a crash).
TEST_F(WhereFixedTest, AutomaticIndexOnManyColumns) {
  schema({tableRow("CREATE TABLE a(c0, c1, c2, c3, c4)"),
          tableRow("CREATE TABLE b(c0, c1, c2, c3, c4)"), tableRow("CREATE TABLE t1(c0 TEXT, c1)"),
          tableRow("CREATE TABLE t2(c0, c1 REAL, c2, c3 REAL)")});
  insert("a", {{i(1), i(2), i(3), i(4), i(5)},
               {i(1), i(2), i(3), i(4), i(6)},
               {i(1), i(2), i(3), i(5), i(5)},
               {null(), i(2), i(3), i(4), i(5)}});
  insert("b", {{i(1), i(2), i(3), i(4), t("x")},
               {i(1), i(2), i(3), i(4), t("y")},
               {i(1), i(2), i(3), i(5), t("z")},
               {null(), i(2), i(3), i(4), t("w")},
               {i(2), i(2), i(3), i(4), t("v")}});
  const std::string sql =
      "SELECT a.c4, b.c4 FROM a CROSS JOIN b WHERE b.c0 = a.c0 AND b.c1 = a.c1 AND "
      "b.c2 = a.c2 AND b.c3 = a.c3 ORDER BY 1, 2";
  EXPECT_EQ(run("EXPLAIN QUERY PLAN " + sql),
            "SCAN TABLE a\n"
            "SEARCH TABLE b USING AUTOMATIC COVERING INDEX (c0=? AND c1=? AND c2=? AND c3=?)\n"
            "USE TEMP B-TREE FOR ORDER BY");
  EXPECT_EQ(run(sql), "5|'x'\n5|'y'\n5|'z'\n6|'x'\n6|'y'");
  // The shape the metamorphic test met: two of the key terms from ON.
  insert("t1", {{t("1"), i(2)}, {t("x"), i(2)}});
  insert("t2", {{t("x"), r(1.0), i(2), r(2.0)}, {t("x"), r(1.0), i(2), r(3.0)}});
  EXPECT_EQ(run("SELECT a.c0, b.c3 FROM t1 AS a CROSS JOIN t2 AS b ON b.c3 = a.c1 AND "
                "b.c2 = a.c1 WHERE likely(b.c0 = 'x') AND b.c1 = a.c0"),
            "'1'|2.0");
}

// b.y = a.x compares under BINARY (b.y's collation) and a.x = 'AB' under
// NOCASE (a.x's). Coding the implied b.y = 'AB' at b's level compared under
// BINARY and dropped the rows where b.y is 'ab' or 'Ab'.
TEST_F(WhereFixedTest, ImpliedTermKeepsItsCollation) {
  schema({tableRow("CREATE TABLE a(x TEXT COLLATE NOCASE)"), tableRow("CREATE TABLE b(y TEXT)")});
  insert("a", {{t("ab")}, {t("Ab")}, {t("x")}});
  insert("b", {{t("ab")}, {t("Ab")}, {t("AB")}, {t("x")}});
  for (const char* condition :
       {"a.x = 'AB'", "a.x IN ('AB', 5)", "(a.x = 'AB' OR a.x = 5)", "a.x IN (SELECT 'AB')"}) {
    SCOPED_TRACE(condition);
    const std::string sql =
        std::string("SELECT a.x, b.y FROM b CROSS JOIN a WHERE b.y = a.x AND ") + condition +
        " ORDER BY 1, 2";
    EXPECT_EQ(run("EXPLAIN QUERY PLAN " + sql).find("SCAN TABLE b\n"), 0u);
    EXPECT_EQ(run(sql), "'Ab'|'Ab'\n'ab'|'ab'");
  }
}

// An OR of equalities on one column became an IN, which compares under the
// column's collation, also when a branch compared under another: a COLLATE
// on its value, or b.c3 = a.c2 with b.c3 NOCASE (its commuted copy a.c2 =
// b.c3 compares under NOCASE). The rows only that collation matches went.
TEST_F(WhereFixedTest, OrBecomesInOnlyUnderOneCollation) {
  schema({tableRow("CREATE TABLE t(c1 TEXT, c2 TEXT, c3 TEXT COLLATE NOCASE)"),
          indexRow("CREATE INDEX tc2 ON t(c2)")});
  insert("t", {{t("q"), t("B"), t("x")},
               {t("q"), t("b"), t("ab")},
               {t("b"), t("ab"), t("AB")},
               {t("x"), t("x"), t("B")}});
  EXPECT_EQ(run("SELECT c1 FROM t WHERE c2 = 'ab' OR c2 = 'B' COLLATE NOCASE ORDER BY rowid"),
            "'q'\n'q'\n'b'");
  const char* join =
      "SELECT a.rowid, b.rowid FROM t AS a %s JOIN t AS b %s ON (b.c1 = a.c2 OR b.c3 = a.c2) "
      "ORDER BY 1, 2";
  char indexed[256];
  char plain[256];
  std::snprintf(indexed, sizeof(indexed), join, "", "");
  std::snprintf(plain, sizeof(plain), join, "NOT INDEXED", "NOT INDEXED");
  EXPECT_EQ(run(indexed), "1|4\n2|3\n2|4\n3|2\n3|3\n4|1\n4|4");
  EXPECT_EQ(run(indexed), run(plain));
}

// An UPDATE over a multi-index OR ran in one pass: the row it changed moved
// further along the index of the last branch, which only tests the rows the
// earlier branches found, and was found and changed a second time.
TEST_F(WhereFixedTest, UpdateThroughMultiIndexOrChangesEachRowOnce) {
  schema({});
  for (const char* sql : {"CREATE TABLE t(k INTEGER PRIMARY KEY, a INTEGER, b INTEGER)",
                          "CREATE INDEX tba ON t(b, a)", "CREATE INDEX ta ON t(a)",
                          "INSERT INTO t VALUES(1, NULL, 2), (2, 5, 2), (3, 1, 3), (4, 7, 1)"}) {
    ASSERT_EQ(run(sql), "") << sql;
  }
  // (A change that moved the row each time would never end.)
  const char* update = "UPDATE t SET a = ifnull(a, 10) WHERE a = 7 OR b = 2";
  EXPECT_EQ(run(std::string("EXPLAIN QUERY PLAN ") + update),
            "SEARCH TABLE t USING INDEX ta (a=?)\n"
            "SEARCH TABLE t USING COVERING INDEX tba (b=?)");
  EXPECT_EQ(run(update), "");
  EXPECT_EQ(zorbel3_changes(db_), 3);
  EXPECT_EQ(run("SELECT k, a FROM t ORDER BY k"), "1|10\n2|5\n3|1\n4|7");
  // A DELETE may take the rows twice: deleted rows are not found again.
  EXPECT_EQ(run("DELETE FROM t WHERE a = 10 OR b = 2"), "");
  EXPECT_EQ(zorbel3_changes(db_), 2);
  EXPECT_EQ(run("SELECT k FROM t ORDER BY k"), "3\n4");
}

// A change in one pass whose WHERE holds a subquery over the same table:
// the IN read the table's live index, so each row deleted or changed took
// its value out of the set the rows after it were tested against.
TEST_F(WhereFixedTest, ChangeWithSubqueryOverItsOwnTableSeesTheRowsBefore) {
  schema({});
  for (const char* sql : {"CREATE TABLE t(a INTEGER, b INTEGER)", "CREATE INDEX ta ON t(a)",
                          "INSERT INTO t VALUES(5, 0), (0, 5)"}) {
    ASSERT_EQ(run(sql), "") << sql;
  }
  EXPECT_EQ(run("DELETE FROM t WHERE b IN (SELECT a FROM t)"), "");
  EXPECT_EQ(zorbel3_changes(db_), 2);
  ASSERT_EQ(run("INSERT INTO t VALUES(5, 0), (0, 5), (7, 8)"), "");
  EXPECT_EQ(run("UPDATE t SET a = 9 WHERE b IN (SELECT a FROM t)"), "");
  EXPECT_EQ(zorbel3_changes(db_), 2);
  EXPECT_EQ(run("SELECT a, b FROM t ORDER BY b"), "9|0\n9|5\n7|8");
}

}  // namespace
