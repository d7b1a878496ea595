// WHERE analysis: splitting into terms, the operators and prerequisites of
// each term, and the virtual terms derived from them (commuted copies,
// BETWEEN bounds, OR-to-IN, LIKE ranges, row-value members, equivalences).
#include <string>

#include "test/unit/query/where_test_util.h"

namespace {

using catalogtest::Row;
using wheretest::indexRow;
using wheretest::tableRow;

class WhereExprTest : public wheretest::WhereTest {
 protected:
  void SetUp() override {
    wheretest::WhereTest::SetUp();
    schema({tableRow("CREATE TABLE t1(a INTEGER, b TEXT, c, d REAL)"),
            tableRow("CREATE TABLE t2(x INTEGER, y TEXT, z)"),
            indexRow("CREATE INDEX t1ab ON t1(a, b)"), indexRow("CREATE INDEX t2e ON t2(x + 1)")});
  }

  // Analyses the WHERE of `sql` into the clause of a bare WhereInfo.
  WhereClause* analyse(const char* sql) {
    query(sql);
    WhereInfo* info = bareInfo();
    zorbel3WhereSplit(&info->clause, select_->where, TK_AND);
    whereExprAnalyzeAll(select_->from, &info->clause);
    return &info->clause;
  }

  // One line per term: "op=<operators> col=<cursor>.<column> virtual copied
  // child-of=<parent> right=<mask> all=<mask>".
  static std::string describe(const WhereClause* clause) {
    std::string text;
    for (int i = 0; i < clause->termCount; i++) {
      const WhereTerm* term = &clause->terms[i];
      char line[200];
      std::snprintf(line, sizeof(line), "%d: op=%#x col=%d.%d%s%s%s parent=%d right=%llx all=%llx",
                    i, term->operators, term->leftCursor, term->leftColumn,
                    (term->flags & kTermVirtual) != 0 ? " virtual" : "",
                    (term->flags & kTermCopied) != 0 ? " copied" : "",
                    (term->flags & kTermLikeOpt) != 0 ? " like-bound" : "", term->parent,
                    static_cast<unsigned long long>(term->prereqRight),
                    static_cast<unsigned long long>(term->prereqAll));
      text += line;
      text += "\n";
    }
    return text;
  }
};

TEST_F(WhereExprTest, SplitsOnAndThroughWrappersOnly) {
  WhereClause* clause = analyse("SELECT a FROM t1 WHERE a = 1 AND (b = 'x' AND c > 2) OR d < 3");
  EXPECT_EQ(clause->termCount, 1) << "a top-level OR is one term";
  clause = analyse("SELECT a FROM t1 WHERE a = 1 AND ((b = 'x') AND c > 2) AND likely(d < 3)");
  ASSERT_EQ(clause->termCount, 4);
  EXPECT_EQ(clause->terms[3].expr->op, TK_LESS) << "the likelihood wrapper is looked through";
  EXPECT_LT(clause->terms[3].truthProb, 0) << "likely() gives a probability";
  EXPECT_EQ(clause->terms[0].truthProb, 1) << "no probability known";
}

TEST_F(WhereExprTest, OperatorsAndPrerequisites) {
  struct Case {
    const char* where;
    const char* expected;
  };
  const Case cases[] = {
      // A column compared with a constant: the column's side is indexed.
      {"t1.a = 5", "0: op=0x2 col=0.0 parent=-1 right=0 all=1\n"},
      // The constant on the left is commuted in place.
      {"5 < t1.a", "0: op=0x4 col=0.0 parent=-1 right=0 all=1\n"},
      {"t1.a IN (1,2,3)", "0: op=0x1 col=0.0 parent=-1 right=0 all=1\n"},
      {"t1.c IS NULL", "0: op=0x100 col=0.2 parent=-1 right=0 all=1\n"},
      {"t1.c IS 7", "0: op=0x80 col=0.2 parent=-1 right=0 all=1\n"},
      // Column = column: a virtual commuted copy; both are equivalences.
      {"t1.a = t2.x",
       "0: op=0x802 col=0.0 copied parent=-1 right=2 all=3\n"
       "1: op=0x802 col=1.0 virtual parent=0 right=1 all=3\n"},
      // Different affinities: no equivalence.
      {"t1.b = t2.x",
       "0: op=0x2 col=0.1 copied parent=-1 right=2 all=3\n"
       "1: op=0x2 col=1.0 virtual parent=0 right=1 all=3\n"},
      // Both sides on one table: only the equivalence bit could survive.
      {"t1.a = t1.d",
       "0: op=0x800 col=0.0 copied parent=-1 right=1 all=1\n"
       "1: op=0x800 col=0.3 virtual parent=0 right=1 all=1\n"},
      // ... and without the equivalence bit when their affinities differ.
      {"t1.a = t1.c",
       "0: op=0 col=0.0 copied parent=-1 right=1 all=1\n"
       "1: op=0 col=0.2 virtual parent=0 right=1 all=1\n"},
      // An expression an index holds is indexable.
      {"t2.x + 1 = 3", "0: op=0x2 col=1.-2 parent=-1 right=0 all=2\n"},
      // Not indexable.
      {"t1.a <> 5", "0: op=0 col=-1.0 parent=-1 right=0 all=1\n"},
      {"t1.a + t2.x = 3", "0: op=0 col=-1.0 parent=-1 right=0 all=3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    std::string sql = std::string("SELECT t1.a FROM t1, t2 WHERE ") + c.where;
    EXPECT_EQ(describe(analyse(sql.c_str())), c.expected);
  }
}

TEST_F(WhereExprTest, BetweenGivesTwoBoundsThatAreItsChildren) {
  WhereClause* clause = analyse("SELECT a FROM t1 WHERE a BETWEEN 1 AND 10");
  EXPECT_EQ(describe(clause),
            "0: op=0 col=-1.0 parent=-1 right=0 all=1\n"
            "1: op=0x20 col=0.0 virtual parent=0 right=0 all=1\n"
            "2: op=0x8 col=0.0 virtual parent=0 right=0 all=1\n");
  EXPECT_EQ(clause->terms[0].childCount, 2);
}

TEST_F(WhereExprTest, OrOfEqualitiesOnOneColumnBecomesIn) {
  WhereClause* clause = analyse("SELECT a FROM t1 WHERE a = 1 OR a = 2 OR 3 = a");
  ASSERT_EQ(clause->termCount, 2);
  EXPECT_EQ(clause->terms[0].operators, kWoNoop) << "the IN term replaces the OR";
  const WhereTerm* in = &clause->terms[1];
  EXPECT_EQ(in->operators, kWoIn);
  EXPECT_EQ(in->parent, 0);
  EXPECT_TRUE((in->flags & kTermVirtual) != 0);
  ASSERT_EQ(in->expr->op, TK_IN);
  EXPECT_EQ(in->expr->x.list->count, 3);
  EXPECT_EQ(wheretest::WhereTest::error(), "");

  // Two columns: a multi-index OR candidate, every branch indexable on t1.
  clause = analyse("SELECT a FROM t1 WHERE a = 1 OR b = 'q'");
  ASSERT_EQ(clause->termCount, 1);
  EXPECT_EQ(clause->terms[0].operators, kWoOr);
  EXPECT_EQ(clause->terms[0].sub.orInfo->indexable, 1u);

  // A branch on nothing indexable: no OR loop possible.
  clause = analyse("SELECT a FROM t1 WHERE a = 1 OR c + 1 = 2");
  EXPECT_EQ(clause->terms[0].operators, 0);

  // An AND branch counts through any of its conjuncts.
  clause = analyse("SELECT a FROM t1 WHERE (a = 1 AND c = 2) OR b = 'z'");
  EXPECT_EQ(clause->terms[0].operators, kWoOr);
  const WhereClause* branches = &clause->terms[0].sub.orInfo->clause;
  ASSERT_EQ(branches->termCount, 2);
  EXPECT_EQ(branches->terms[0].operators, kWoAnd);
  EXPECT_EQ(branches->terms[0].sub.andInfo->clause.termCount, 2);

  // Affinities that disagree: no IN rewrite (t1.b is TEXT, t2.x INTEGER).
  clause = analyse("SELECT a FROM t1, t2 WHERE t1.b = t2.x OR t1.b = 5");
  for (int i = 0; i < clause->termCount; i++) EXPECT_NE(clause->terms[i].operators, kWoIn);
}

TEST_F(WhereExprTest, LikePrefixGivesRangeBounds) {
  struct Case {
    const char* where;
    bool bounds;
    const char* lower;
    const char* upper;
    bool children;  // the pattern is prefix + one final %: the LIKE need not be tested
  };
  const Case cases[] = {
      {"b LIKE 'abc%'", true, "ABC", "abd", true},
      {"b LIKE 'ab_c%'", true, "AB", "ac", false},
      {"b LIKE 'a@%'", true, "A@", "aA", false},  // '@' + 1 is a letter
      {"b GLOB 'ab*'", true, "ab", "ac", true},
      {"b GLOB 'a[bc]*'", true, "a", "b", false},
      {"b LIKE '%abc'", false, nullptr, nullptr, false},  // no prefix
      {"a LIKE 'abc%'", false, nullptr, nullptr, false},  // not a TEXT column
      {"b NOT LIKE 'abc%'", false, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    std::string sql = std::string("SELECT a FROM t1 WHERE ") + c.where;
    WhereClause* clause = analyse(sql.c_str());
    if (!c.bounds) {
      EXPECT_EQ(clause->termCount, 1);
      continue;
    }
    ASSERT_EQ(clause->termCount, 3);
    const WhereTerm* lower = &clause->terms[1];
    const WhereTerm* upper = &clause->terms[2];
    EXPECT_EQ(lower->operators, kWoGe);
    EXPECT_EQ(upper->operators, kWoLt);
    EXPECT_TRUE((lower->flags & kTermLikeOpt) != 0 && (upper->flags & kTermLikeOpt) != 0);
    EXPECT_STREQ(lower->expr->right->u.token, c.lower);
    EXPECT_STREQ(upper->expr->right->u.token, c.upper);
    EXPECT_EQ(lower->parent == 0, c.children);
    EXPECT_EQ(upper->parent == 0, c.children);
    const char* collation = lower->expr->left->u.token;
    EXPECT_STREQ(collation, std::strstr(c.where, "LIKE") != nullptr ? "NOCASE" : "BINARY");
  }
}

TEST_F(WhereExprTest, RowValuesSplitIntoMembers) {
  WhereClause* clause = analyse("SELECT a FROM t1 WHERE (a, b) = (1, 'x')");
  ASSERT_EQ(clause->termCount, 3);
  EXPECT_TRUE((clause->terms[0].flags & (kTermVirtual | kTermCoded)) ==
              (kTermVirtual | kTermCoded));
  EXPECT_EQ(clause->terms[0].operators, 0);
  EXPECT_EQ(clause->terms[1].operators, kWoEq);
  EXPECT_EQ(clause->terms[1].leftColumn, 0);
  EXPECT_EQ(clause->terms[2].leftColumn, 1);
  EXPECT_TRUE((clause->terms[1].flags & kTermVirtual) == 0) << "the members are coded";

  // A row-value range is indexed on its first member.
  clause = analyse("SELECT a FROM t1 WHERE (a, b) > (1, 'x')");
  ASSERT_EQ(clause->termCount, 1);
  EXPECT_EQ(clause->terms[0].operators, kWoGt);
  EXPECT_EQ(clause->terms[0].leftColumn, 0);

  // (a, b) IN (SELECT ...): one virtual copy per member with its field.
  clause = analyse("SELECT a FROM t1 WHERE (a, b) IN (SELECT x, y FROM t2)");
  ASSERT_EQ(clause->termCount, 3);
  EXPECT_EQ(clause->terms[1].vectorField, 1);
  EXPECT_EQ(clause->terms[2].vectorField, 2);
  EXPECT_EQ(clause->terms[1].leftColumn, 0);
  EXPECT_EQ(clause->terms[2].leftColumn, 1);
  EXPECT_EQ(clause->terms[2].operators, kWoIn);
}

TEST_F(WhereExprTest, OnClauseTermsStayInTheirJoin) {
  WhereClause* clause = analyse("SELECT t1.a FROM t1 LEFT JOIN t2 ON t2.x = 5");
  ASSERT_EQ(clause->termCount, 1);
  // Depends on every table to the left of the join's right table.
  EXPECT_EQ(clause->terms[0].prereqRight, 1u);
  EXPECT_EQ(clause->terms[0].prereqAll, 2u);

  analyse("SELECT t1.a FROM t1 LEFT JOIN t2 ON t2.x = 5, t1 AS t3 WHERE 1");
  EXPECT_EQ(error(), "");
}

TEST_F(WhereExprTest, ScanFollowsEquivalentColumns) {
  WhereClause* clause = analyse("SELECT t1.a FROM t1, t2 WHERE t1.a = t2.x AND t2.x = 7");
  // A term for t1.a found through t2.x = 7.
  WhereTerm* term =
      zorbel3WhereFindTerm(clause, select_->from->items[0].cursor, 0, 0, kWoEq, nullptr);
  ASSERT_NE(term, nullptr);
  EXPECT_EQ(term->prereqRight, 0u) << "the constant term is preferred";
  EXPECT_EQ(term->leftCursor, select_->from->items[1].cursor);

  // With the transitive optimisation off only the join term is found.
  db_->optFlags = kOptTransitive;
  clause = analyse("SELECT t1.a FROM t1, t2 WHERE t1.a = t2.x AND t2.x = 7");
  term = zorbel3WhereFindTerm(clause, select_->from->items[0].cursor, 0, 0, kWoEq, nullptr);
  ASSERT_NE(term, nullptr);
  EXPECT_EQ(term->prereqRight, 2u);
  db_->optFlags = 0;
}

TEST_F(WhereExprTest, AnalysisSurvivesAllocationFailures) {
  query(
      "SELECT a FROM t1, t2 WHERE t1.a = t2.x AND (a = 1 OR a = 2) AND b LIKE 'ab%' AND "
      "c BETWEEN 1 AND 3 AND (a, b) = (t2.x, t2.y)");
  int64_t before = zorbel3_memory_used();
  int runs = 0;
  for (int n = 1; n < 400; n++) {
    SCOPED_TRACE(n);
    runs = n;
    WhereInfo* info = bareInfo();
    zorbel::test::FailAllocationAt(n);
    zorbel3WhereSplit(&info->clause, select_->where, TK_AND);
    whereExprAnalyzeAll(select_->from, &info->clause);
    int failures = zorbel::test::StopFailingAllocations();
    freeInfo();
    zorbel3OomClear(db_);
    resetParse();
    EXPECT_EQ(zorbel3_memory_used(), before);
    if (failures == 0) break;
  }
  EXPECT_GT(runs, 10) << "too few allocations to exercise failures";
}

}  // namespace
