// Pure properties of expression trees: affinity, comparison affinity,
// collating sequences, structural comparison, implication, the constant
// tests at each level, integer constants, can-be-NULL and
// affinity-without-effect; each checked over a table of small trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/unit/query/query_test_util.h"

namespace {

using querytest::tok;
using querytest::view;

// Checks questions about expression trees that are built by hand, without a schema: columns are
// bare cursor and index numbers, and flags are set directly on the nodes. Most tests fill a table
// of cases first and then loop over it, building the trace text, checking the answers and deleting
// the trees, in that order. A tree passed to a helper as an operand belongs to the new parent, so
// each case needs its own nodes and just the roots are deleted.
class ExprPropsTest : public querytest::TreeTest {
 protected:
  // An index of -1 stands for the rowid, which is why such a column has integer affinity without
  // any declared type.
  Expr* column(int cursor, int index) {
    Expr* expr = zorbel3ExprAlloc(db_, TK_COLUMN_REF, nullptr, 0);
    expr->table = cursor;
    expr->column = static_cast<int16_t>(index);
    return expr;
  }
  Expr* cast(Expr* operand, const char* type) {
    // The node's text is the type name, from which the affinity is derived; the operand is
    // attached afterwards as the left child.
    Expr* expr = leaf(TK_CAST, type);
    zorbel3ExprAttachSubtrees(db_, expr, operand, nullptr);
    return expr;
  }
  Expr* collate(Expr* operand, const char* name) {
    return zorbel3ExprAddCollateString(&parse_, operand, name);
  }
  Expr* function(const char* name, std::vector<Expr*> args, bool deterministic) {
    ExprList* list = nullptr;
    for (Expr* arg : args) list = zorbel3ExprListAppend(db_, list, arg);
    Token t = tok(name);
    Expr* call = zorbel3ExprFunction(&parse_, list, &t);
    // The flag is set by hand, since the tree is built without looking up the function's
    // definition.
    if (deterministic) call->flags |= kExprConstFunction;
    return call;
  }
  Expr* subquery() {
    Expr* expr = binary(TK_SELECT, nullptr, nullptr);
    // The cast gives the single result column TEXT affinity, so a caller can see whether the
    // subquery passes it on.
    ExprList* result = zorbel3ExprListAppend(db_, nullptr, cast(num("1"), "TEXT"));
    zorbel3PExprAddSelect(&parse_, expr,
                          zorbel3SelectNew(&parse_, result, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, 0, nullptr, nullptr));
    return expr;
  }
};

TEST_F(ExprPropsTest, Affinity) {
  struct Case {
    Expr* expr;
    // The letters are A for BLOB, B for TEXT, C for NUMERIC, D for INTEGER and E for REAL; 0 means
    // no affinity.
    char expected;
  };
  Expr* generic = num("1");
  generic->flags |= kExprGeneric;
  Expr* withOwn = id("x");
  withOwn->affinity = 'E';
  // A column of no table (a sorter or ephemeral row) carries its own affinity.
  Expr* tableless = column(2, 3);
  tableless->affinity = 'B';
  // VARCHAR(10) counts as TEXT and DECIMAL as NUMERIC. COLLATE passes on the affinity of its
  // operand, and a subquery that of its result column.
  const std::vector<Case> cases = {
      {num("1"), 0},
      {cast(id("a"), "INTEGER"), 'D'},
      {cast(id("a"), "VARCHAR(10)"), 'B'},
      {cast(id("a"), "BLOB"), 'A'},
      {cast(id("a"), "REAL"), 'E'},
      {cast(id("a"), "DECIMAL"), 'C'},
      {collate(cast(id("a"), "TEXT"), "nocase"), 'B'},
      {column(0, -1), 'D'},
      {generic, 0},
      {withOwn, 'E'},
      {tableless, 'B'},
      {column(2, 0), 0},
      {subquery(), 'B'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(view(c.expr));
    EXPECT_EQ(zorbel3ExprAffinity(c.expr), c.expected);
    zorbel3ExprDelete(db_, c.expr);
  }
  Expr* integer = cast(id("a"), "INT");
  // The second argument is the affinity of the other side. INTEGER against TEXT compares as
  // NUMERIC, and if one side has no affinity the other's is used. With none on either side the
  // answer is BLOB, not 0.
  EXPECT_EQ(zorbel3CompareAffinity(integer, 'B'), 'C');
  EXPECT_EQ(zorbel3CompareAffinity(integer, 0), 'D');
  zorbel3ExprDelete(db_, integer);
  Expr* none = num("5");
  EXPECT_EQ(zorbel3CompareAffinity(none, 0), 'A');
  EXPECT_EQ(zorbel3CompareAffinity(none, 'B'), 'B');
  zorbel3ExprDelete(db_, none);
}

TEST_F(ExprPropsTest, CollatingSequences) {
  Expr* plain = id("a");
  EXPECT_EQ(zorbel3ExprCollSeq(&parse_, plain), nullptr);
  Expr* nocase = collate(id("a"), "NOCASE");
  CollSeq* found = zorbel3ExprCollSeq(&parse_, nocase);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(zorbel3_stricmp(found->name, "nocase"), 0);
  // The explicit COLLATE is found below other nodes, on either side.
  Expr* sum = binary(TK_PLUS, num("1"), nocase);
  EXPECT_EQ(zorbel3ExprCollSeq(&parse_, sum), found);
  Expr* rtrim = collate(id("b"), "rtrim");
  // The left side has no collation, so the right side's is taken. In the next check both have one
  // and the left side wins.
  EXPECT_EQ(zorbel3_stricmp(zorbel3BinaryCompareCollSeq(&parse_, plain, rtrim)->name, "rtrim"), 0);
  EXPECT_EQ(zorbel3BinaryCompareCollSeq(&parse_, sum, rtrim), found);
  Expr* generic = collate(id("c"), "nocase");
  generic->flags |= kExprGeneric;
  // The flag stops the search at this node, although its COLLATE names a known sequence.
  EXPECT_EQ(zorbel3ExprCollSeq(&parse_, generic), nullptr);
  EXPECT_EQ(parse_.errorCount, 0);
  Expr* unknown = collate(id("d"), "nosuch");
  // An unknown name gives null like a missing COLLATE, but it also records an error, so the two
  // differ in parse_ alone.
  EXPECT_EQ(zorbel3ExprCollSeq(&parse_, unknown), nullptr);
  EXPECT_EQ(error(), "no such collation sequence: nosuch");
  for (Expr* expr : {plain, sum, rtrim, generic, unknown}) zorbel3ExprDelete(db_, expr);
}

TEST_F(ExprPropsTest, StructuralComparison) {
  struct Case {
    Expr* a;
    Expr* b;
    // When this matches the cursor of a column in a, a column in b with cursor -1 counts as the
    // same table. Thus column(3, 1) equals column(-1, 1) for cursor 3 but not for cursor 2.
    int cursor;
    // The result is 0 for equal, 1 for trees that differ just in COLLATE, and 2 for anything else.
    int expected;
  };
  Expr* distinctCall = function("count", {id("x")}, false);
  distinctCall->flags |= kExprDistinct;
  // Function names ignore case but identifiers do not. Integers that fit an int compare by value,
  // so 7 equals 07. Two subqueries count as different even when built alike, so a 2 does not prove
  // that the results differ.
  const std::vector<Case> cases = {
      {collate(id("a"), "nocase"), id("a"), -1, 1},
      {id("a"), collate(id("a"), "nocase"), -1, 1},
      {collate(id("a"), "nocase"), collate(id("a"), "rtrim"), -1, 1},
      {id("a"), id("A"), -1, 2},
      {function("ABS", {num("1")}, false), function("abs", {num("1")}, false), -1, 0},
      {function("abs", {num("1")}, false), function("abs", {num("2")}, false), -1, 2},
      {distinctCall, function("count", {id("x")}, false), -1, 2},
      {subquery(), subquery(), -1, 2},
      {num("7"), num("7"), -1, 0},
      {num("7"), num("8"), -1, 2},
      {num("7"), leaf(TK_INTEGER_LITERAL, "07"), -1, 0},
      {num("99999999999"), num("99999999999"), -1, 0},
      {column(3, 1), column(3, 1), -1, 0},
      {column(3, 1), column(4, 1), -1, 2},
      {column(3, 1), column(-1, 1), 3, 0},
      {column(3, 1), column(-1, 1), 2, 2},
      {column(3, 1), column(3, 2), -1, 2},
      {binary(TK_PLUS, id("a"), id("b")), binary(TK_PLUS, id("a"), id("b")), -1, 0},
      {binary(TK_PLUS, id("a"), id("b")), binary(TK_MINUS, id("a"), id("b")), -1, 2},
      {nullptr, nullptr, -1, 0},
      {id("a"), nullptr, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(view(c.a) + " vs " + view(c.b));
    EXPECT_EQ(zorbel3ExprCompare(c.a, c.b, c.cursor), c.expected);
    zorbel3ExprDelete(db_, c.a);
    zorbel3ExprDelete(db_, c.b);
  }
  ExprList* one = zorbel3ExprListAppend(db_, nullptr, id("a"));
  ExprList* two = zorbel3ExprListAppend(db_, nullptr, id("a"));
  EXPECT_EQ(zorbel3ExprListCompare(one, two, -1), 0);
  zorbel3ExprListSetSortOrder(two, 1);
  // Lists that differ in sort order alone give 1. One missing list also gives 1, whereas one
  // missing expression gives 2.
  EXPECT_EQ(zorbel3ExprListCompare(one, two, -1), 1);
  EXPECT_EQ(zorbel3ExprListCompare(nullptr, nullptr, -1), 0);
  EXPECT_EQ(zorbel3ExprListCompare(one, nullptr, -1), 1);
  zorbel3ExprListDelete(db_, one);
  zorbel3ExprListDelete(db_, two);
}

TEST_F(ExprPropsTest, Implication) {
  struct Case {
    Expr* e1;
    Expr* e2;
    // True means that e2 holds whenever e1 does. False means no proof was found, not that e2
    // fails.
    bool expected;
  };
  // Each call builds a fresh tree, so no two cases share nodes that the loop would delete twice.
  auto eq = [&](const char* name, const char* value) {
    return binary(TK_EQUAL, id(name), num(value));
  };
  // One matching branch is enough for an OR. A true comparison such as a = 1 proves that a is not
  // NULL, also through COLLATE; IS proves nothing here, because it can be true for NULL operands.
  const std::vector<Case> cases = {
      {eq("a", "1"), eq("a", "1"), true},
      {eq("a", "1"), binary(TK_OR, eq("b", "2"), eq("a", "1")), true},
      {eq("a", "1"), binary(TK_OR, eq("b", "2"), eq("c", "3")), false},
      {eq("a", "1"), binary(TK_NOTNULL, id("a"), nullptr), true},
      {binary(TK_GREATER, collate(id("a"), "nocase"), num("1")),
       binary(TK_NOTNULL, id("a"), nullptr), true},
      {binary(TK_IS, id("a"), num("1")), binary(TK_NOTNULL, id("a"), nullptr), false},
      {binary(TK_ISNULL, id("a"), nullptr), binary(TK_NOTNULL, id("a"), nullptr), false},
      {eq("b", "1"), binary(TK_NOTNULL, id("a"), nullptr), false},
      {eq("a", "1"), eq("a", "2"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(view(c.e1) + " => " + view(c.e2));
    EXPECT_EQ(zorbel3ExprImpliesExpr(c.e1, c.e2, -1), c.expected);
    zorbel3ExprDelete(db_, c.e1);
    zorbel3ExprDelete(db_, c.e2);
  }
}

TEST_F(ExprPropsTest, ConstantLevels) {
  struct Case {
    Expr* expr;
    // These are the answers of the four tests in the order they are called below. Table-constant
    // is asked for cursor 5, so column(5, 0) passes it and column(6, 0) does not.
    bool constant, notJoin, tableConstant, orFunction;
  };
  Expr* fromJoin = binary(TK_PLUS, num("1"), num("2"));
  fromJoin->flags |= kExprFromJoin;
  // A parameter is constant except at the last level, which instead accepts random() because its
  // arguments are constant. The call abs(a) fails there too, because of its argument. The join
  // flag affects the second test alone.
  const std::vector<Case> cases = {
      {binary(TK_PLUS, num("1"), leaf(TK_STRING_LITERAL, "'x'")), true, true, true, true},
      {leaf(TK_PARAMETER, "?"), true, true, true, false},
      {id("a"), false, false, false, false},
      {column(5, 0), false, false, true, false},
      {column(6, 0), false, false, false, false},
      {function("abs", {num("1")}, true), true, true, true, true},
      {function("random", {}, false), false, false, false, true},
      {function("abs", {id("a")}, true), false, false, false, false},
      {fromJoin, true, false, true, true},
      {subquery(), false, false, false, false},
      {binary(TK_IN, num("1"), nullptr), true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(view(c.expr));
    EXPECT_EQ(zorbel3ExprIsConstant(c.expr), c.constant);
    EXPECT_EQ(zorbel3ExprIsConstantNotJoin(c.expr), c.notJoin);
    EXPECT_EQ(zorbel3ExprIsTableConstant(c.expr, 5), c.tableConstant);
    EXPECT_EQ(zorbel3ExprIsConstantOrFunction(c.expr, 0), c.orFunction);
    zorbel3ExprDelete(db_, c.expr);
  }
  // While the catalog is loaded, parameters in a DEFAULT become NULL.
  Expr* withParameter = binary(TK_PLUS, num("1"), leaf(TK_PARAMETER, "?"));
  // Passing 1 makes this test change the tree: the parameter node becomes NULL in place and keeps
  // its text, which is why "?" still shows below. With 0, the parameter case above is refused.
  EXPECT_TRUE(zorbel3ExprIsConstantOrFunction(withParameter, 1));
  EXPECT_EQ(view(withParameter), "(PLUS (INTEGER 1) (NULL ?))");
  zorbel3ExprDelete(db_, withParameter);
}

TEST_F(ExprPropsTest, IntegersNullsAndAffinityChanges) {
  struct Case {
    Expr* expr;
    bool isInteger;
    int value;
    bool canBeNull;
    std::string noChangeFor;  // affinities (of "ABCDE") that cannot change the value
  };
  // A rowid is normally not NULL, but the flag overrides that, as for the right table of a left
  // join.
  Expr* leftJoinRowid = column(1, -1);
  leftJoinRowid->flags |= kExprCanBeNull;
  // For 42, TEXT would make a string and REAL a floating-point value, which leaves ACD. The
  // literal 2147483648 is one above the largest 32-bit int, so it has no int value but is still an
  // integer for affinity. The sum 1 + 2 is reported as possibly NULL because the answer is
  // cautious about operators.
  const std::vector<Case> cases = {
      {num("42"), true, 42, false, "ACD"},
      {binary(TK_NEGATE, num("42"), nullptr), true, -42, false, "ACD"},
      {binary(TK_UNARY_PLUS, binary(TK_NEGATE, num("3"), nullptr), nullptr), true, -3, false,
       "ACD"},
      {num("2147483648"), false, 0, false, "ACD"},
      {leaf(TK_FLOAT_LITERAL, "1.5"), false, 0, false, "ACE"},
      {leaf(TK_STRING_LITERAL, "'s'"), false, 0, false, "AB"},
      {leaf(TK_BLOB_LITERAL, "x'00'"), false, 0, false, "ABCDE"},
      {leaf(TK_NULL, "NULL"), false, 0, true, "A"},
      {id("a"), false, 0, true, "A"},
      {binary(TK_PLUS, num("1"), num("2")), false, 0, true, "A"},
      {leftJoinRowid, false, 0, true, "ACD"},
      // A minus turns any operand into a number: -'7' is the integer -7 and
      // -x'00' is 0, so only BLOB affinity leaves them alone.
      {binary(TK_NEGATE, leaf(TK_STRING_LITERAL, "'7'"), nullptr), false, 0, false, "A"},
      {binary(TK_NEGATE, leaf(TK_BLOB_LITERAL, "x'00'"), nullptr), false, 0, false, "A"},
      {binary(TK_UNARY_PLUS, leaf(TK_STRING_LITERAL, "'7'"), nullptr), false, 0, false, "AB"},
      {binary(TK_NEGATE, leaf(TK_FLOAT_LITERAL, "2.5"), nullptr), false, 0, false, "ACE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(view(c.expr));
    int value = 0;
    EXPECT_EQ(zorbel3ExprIsInteger(c.expr, &value), c.isInteger);
    if (c.isInteger) {
      // For other trees the value field of the case is just a filler, so it is not compared.
      EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(zorbel3ExprCanBeNull(c.expr), c.canBeNull);
    for (char affinity : std::string("ABCDE")) {
      SCOPED_TRACE(std::string("affinity ") + affinity);
      // A letter found in noChangeFor expects true: 42 with D gives true, and with B, which "ACD"
      // lacks, false.
      EXPECT_EQ(zorbel3ExprNeedsNoAffinityChange(c.expr, affinity),
                c.noChangeFor.find(affinity) != std::string::npos);
    }
    zorbel3ExprDelete(db_, c.expr);
  }
}

}  // namespace
