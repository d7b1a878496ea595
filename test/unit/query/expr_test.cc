// Expression nodes: allocation from tokens (inline integers, dequoting,
// leaf marks), binary nodes with propagated flags and heights, the depth
// limit, AND folding, function, subquery and COLLATE nodes, parameter
// numbering, deletion and copies in both sizes, and allocation failures at
// every step of building and copying a tree.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test/unit/query/query_test_util.h"

namespace {

using querytest::tok;
using querytest::view;

// The tests build nodes through the fixture's leaf, id, num and binary helpers, compare the text
// that view renders, and then free the root. Ownership moves upward: an operand handed to a
// binary, function or COLLATE constructor belongs to the result, so deleting an operand as well
// would free it twice. Errors and parameter numbers collect in parse_, so a test that provokes an
// error calls resetParse before it counts from zero again.
class ExprTest : public querytest::TreeTest {};

TEST_F(ExprTest, AllocFromTokens) {
  struct Case {
    int op;
    const char* text;
    int dequote;
    std::string expected;
    // These bits must be present, and further bits do not fail the row. The "0" row leaves out
    // kExprLeaf without claiming that the bit is clear.
    uint32_t flagsSet;
  };
  // The inline limit is the largest signed 32-bit value: 2147483647 is stored as a number, while
  // 2147483648 stays text and is rendered exactly as written, leading zeros included. Hexadecimal
  // input is converted as well, so 0x10 renders as 16.
  const std::vector<Case> cases = {
      {TK_INTEGER_LITERAL, "2147483647", 0, "(INTEGER 2147483647)", kExprIntValue | kExprLeaf},
      {TK_INTEGER_LITERAL, "2147483648", 0, "(INTEGER 2147483648)", kExprLeaf},
      {TK_INTEGER_LITERAL, "0", 0, "(INTEGER 0)", kExprIntValue},
      {TK_INTEGER_LITERAL, "0x10", 0, "(INTEGER 16)", kExprIntValue},
      // Leading zeros never stop a value that fits from being stored inline.
      {TK_INTEGER_LITERAL, "000000000000000000000000000000000000000000000000042", 0, "(INTEGER 42)",
       kExprIntValue | kExprLeaf},
      {TK_INTEGER_LITERAL, "0000000000000000000000000000000000000000002147483648", 0,
       "(INTEGER 0000000000000000000000000000000000000000002147483648)", kExprLeaf},
      {TK_FLOAT_LITERAL, "1.5", 0, "(FLOAT 1.5)", kExprLeaf},
      {TK_STRING_LITERAL, "'it''s'", 1, "(STRING it's)", kExprLeaf},
      {TK_STRING_LITERAL, "'it''s'", 0, "(STRING 'it''s')", kExprLeaf},
      {TK_IDENTIFIER, "\"Col\"", 1, "(ID Col)", kExprDoubleQuoted},
      {TK_IDENTIFIER, "[x y]", 1, "(ID x y)", 0},
      {TK_BLOB_LITERAL, "x'00ff'", 0, "(BLOB x'00ff')", kExprLeaf},
      {TK_PARAMETER, "?", 0, "(PARAMETER ? #0)", kExprLeaf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Expr* expr = leaf(c.op, c.text, c.dequote);
    ASSERT_NE(expr, nullptr);
    EXPECT_EQ(view(expr), c.expected);
    EXPECT_EQ(expr->flags & c.flagsSet, c.flagsSet);
    EXPECT_EQ(expr->height, 1);
    EXPECT_EQ(expr->aggIndex, -1);
    // An inline integer keeps no text, so u.token may be read only when kExprIntValue is clear.
    // For the other rows it points just past the kExprFullSize bytes of the node, which is why one
    // delete releases both.
    if ((c.flagsSet & kExprIntValue) == 0) {
      // The text lives in the node's own allocation.
      EXPECT_EQ(expr->u.token, reinterpret_cast<char*>(expr) + kExprFullSize);
    }
    zorbel3ExprDelete(db_, expr);
  }
  // Without a token there is no text and no flag at all, not even the leaf mark. Operator nodes
  // start out this way and gain their flags from operands attached later.
  Expr* bare = zorbel3ExprAlloc(db_, TK_AND, nullptr, 0);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->flags, 0u);
  EXPECT_EQ(bare->u.token, nullptr);
  zorbel3ExprDelete(db_, bare);
  // This constructor takes a plain C string instead of a Token, and the unquoted text arrives
  // unchanged.
  Expr* text = zorbel3Expr(db_, TK_STRING_LITERAL, "abc");
  EXPECT_EQ(view(text), "(STRING abc)");
  zorbel3ExprDelete(db_, text);
}

TEST_F(ExprTest, BinaryNodesPropagateFlagsAndHeight) {
  // The wrapper takes over the identifier and adds one level, so the height goes from 1 to 2. PLUS
  // then makes it 3 and NEGATE 4.
  Expr* collate = zorbel3ExprAddCollateString(&parse_, id("a"), "nocase");
  ASSERT_NE(collate, nullptr);
  EXPECT_EQ(collate->flags & (kExprHasCollate | kExprSkip), kExprHasCollate | kExprSkip);
  EXPECT_EQ(collate->height, 2);
  Expr* sum = binary(TK_PLUS, collate, num("1"));
  Expr* negated = binary(TK_NEGATE, sum, nullptr);
  ASSERT_NE(negated, nullptr);
  EXPECT_EQ(view(negated), "(NEGATE (PLUS (COLLATE nocase (ID a)) (INTEGER 1)))");
  EXPECT_EQ(negated->height, 4);
  // The COLLATE mark has to climb through both PLUS and NEGATE. The subquery bit is checked as
  // absent here so that its later appearance can come from the right operand alone.
  EXPECT_NE(negated->flags & kExprHasCollate, 0u);
  EXPECT_EQ(negated->flags & kExprHasSubquery, 0u);
  // A subquery node is made in two steps: a bare node first, then the Select attached to it. From
  // then on the node owns the Select, and deleting the EQUAL above frees both.
  Expr* subquery = binary(TK_SELECT, nullptr, nullptr);
  zorbel3PExprAddSelect(&parse_, subquery,
                        zorbel3SelectNew(&parse_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, 0, nullptr, nullptr));
  Expr* both = binary(TK_EQUAL, negated, subquery);
  // Each bit of kExprPropagate must reach the parent, although neither operand supplies them all:
  // the COLLATE bit comes from the left and the subquery bit from the right. The height follows
  // the taller operand, 4 + 1 = 5.
  EXPECT_EQ(both->flags & kExprPropagate, kExprPropagate);
  EXPECT_EQ(both->height, 5);
  EXPECT_EQ(parse_.errorCount, 0);
  zorbel3ExprDelete(db_, both);

  // Empty collation names leave the operand alone.
  Expr* plain = id("b");
  // Getting the same pointer back shows that no wrapper was made, so the single delete below is
  // enough.
  EXPECT_EQ(zorbel3ExprAddCollateString(&parse_, plain, ""), plain);
  Token empty = tok("");
  EXPECT_EQ(zorbel3ExprAddCollateToken(&parse_, plain, &empty, 1), plain);
  zorbel3ExprDelete(db_, plain);
}

TEST_F(ExprTest, DepthLimit) {
  // zorbel3_limit returns the previous value, which is kept so that the last line can restore it.
  // That last call returning 5 also confirms that the limit stayed in force throughout the test.
  const int oldDepth = zorbel3_limit(db_, ZORBEL_LIMIT_EXPR_DEPTH, 5);
  Expr* expr = num("1");
  // The leaf has height 1 and four negations bring it to 5. A height equal to the limit is
  // accepted, so the error appears first at height 6.
  for (int depth = 2; depth <= 5; depth++) {
    expr = binary(TK_NEGATE, expr, nullptr);
    EXPECT_EQ(expr->height, depth);
  }
  EXPECT_EQ(parse_.errorCount, 0);
  expr = binary(TK_BIT_NOT, expr, nullptr);
  EXPECT_EQ(parse_.errorCount, 1);
  EXPECT_EQ(parse_.rc, ZORBEL_ERROR);
  EXPECT_EQ(error(), "Expression tree is too large (maximum depth 5)");
  // Exceeding the limit records an error but does not release the tree, so the test still has to
  // delete it.
  zorbel3ExprDelete(db_, expr);

  // A function call over deep arguments is checked too.
  resetParse();
  // The leaf plus five negations gives height 6, and the call adds one more for 7. The fifth
  // negation already exceeds the limit, and resetParse drops that error so that the message
  // checked below can come from the function node alone. Resetting the parse context leaves the
  // tree untouched, because the context does not own it.
  Expr* deep = num("2");
  for (int i = 0; i < 5; i++) {
    deep = binary(TK_NEGATE, deep, nullptr);
    resetParse();  // count no errors while building the argument
  }
  Token name = tok("abs");
  Expr* call = zorbel3ExprFunction(&parse_, zorbel3ExprListAppend(db_, nullptr, deep), &name);
  EXPECT_EQ(call->height, 7);
  EXPECT_EQ(error(), "Expression tree is too large (maximum depth 5)");
  zorbel3ExprDelete(db_, call);
  EXPECT_EQ(zorbel3_limit(db_, ZORBEL_LIMIT_EXPR_DEPTH, oldDepth), 5);
}

// "x COLLATE a COLLATE a ..." builds a chain that no other check bounds: the
// depth limit applies to it too, so that walking it can never exhaust the stack.
TEST_F(ExprTest, CollateChainsObeyTheDepthLimit) {
  const int oldDepth = zorbel3_limit(db_, ZORBEL_LIMIT_EXPR_DEPTH, 4);
  Token name = tok("nocase");
  Expr* expr = id("x");
  // The identifier counts as the first level, so three wrappers reach the limit of 4 without an
  // error.
  for (int depth = 2; depth <= 4; depth++) {
    expr = zorbel3ExprAddCollateToken(&parse_, expr, &name, 0);
    EXPECT_EQ(expr->height, depth);
  }
  EXPECT_EQ(parse_.errorCount, 0);
  // The fourth wrapper goes through the string variant, which shows that both entry points check
  // the depth. The node is still returned at height 5, together with the error.
  expr = zorbel3ExprAddCollateString(&parse_, expr, "rtrim");
  EXPECT_EQ(expr->height, 5);
  EXPECT_EQ(parse_.errorCount, 1);
  EXPECT_EQ(error(), "Expression tree is too large (maximum depth 4)");
  zorbel3ExprDelete(db_, expr);
  EXPECT_EQ(zorbel3_limit(db_, ZORBEL_LIMIT_EXPR_DEPTH, oldDepth), 4);
}

TEST_F(ExprTest, AndFolding) {
  struct Case {
    const char* left;
    const char* right;
    bool leftFromJoin;
    std::string expected;
  };
  // A literal 0 on either side replaces the whole AND, but a literal 1 is kept. A zero marked as
  // coming from a join is kept too: in an outer join such a condition decides which rows match, so
  // it must not turn the whole filter false. A null side yields the other operand.
  const std::vector<Case> cases = {
      {"a", "0", false, "(INTEGER 0)"},
      {"0", "a", false, "(INTEGER 0)"},
      {"a", "1", false, "(AND (ID a) (INTEGER 1))"},
      {"0", "a", true, "(AND (INTEGER 0) (ID a))"},
      {"a", nullptr, false, "(ID a)"},
      {nullptr, "b", false, "(ID b)"},
  };
  // The first character picks the node kind: a digit gives an integer leaf, other text an
  // identifier. Null stays null and stands for a missing operand.
  auto make = [&](const char* text) -> Expr* {
    if (text == nullptr) return nullptr;
    return text[0] >= '0' && text[0] <= '9' ? num(text) : id(text);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left ? c.left : "-") + " AND " + (c.right ? c.right : "-"));
    Expr* left = make(c.left);
    // The flag is written without a null check, so a row that sets leftFromJoin must also give a
    // left operand.
    if (c.leftFromJoin) left->flags |= kExprFromJoin;
    // The call takes both operands and frees the one that folding drops. Deleting the result is
    // therefore enough to bring memory back into balance.
    Expr* result = zorbel3ExprAnd(db_, left, make(c.right));
    EXPECT_EQ(view(result), c.expected);
    zorbel3ExprDelete(db_, result);
  }
  // Through zorbel3PExpr, and not once an error was counted.
  Expr* folded = binary(TK_AND, id("a"), num("0"));
  EXPECT_EQ(view(folded), "(INTEGER 0)");
  zorbel3ExprDelete(db_, folded);
  // A missing operand (an earlier allocation failure) yields the other side
  // rather than a one-armed AND.
  Expr* oneSided = binary(TK_AND, nullptr, id("b"));
  EXPECT_EQ(view(oneSided), "(ID b)");
  zorbel3ExprDelete(db_, oneSided);
  oneSided = binary(TK_AND, id("a"), nullptr);
  EXPECT_EQ(view(oneSided), "(ID a)");
  zorbel3ExprDelete(db_, oneSided);
  // These operands folded to (INTEGER 0) a few lines above, but with an error counted the AND
  // keeps both arms. The step has to come last, since the error stays in parse_ and would stop
  // folding in any check after it.
  zorbel3ErrorMsg(&parse_, "earlier error");
  Expr* kept = binary(TK_AND, id("a"), num("0"));
  EXPECT_EQ(view(kept), "(AND (ID a) (INTEGER 0))");
  zorbel3ExprDelete(db_, kept);
}

TEST_F(ExprTest, FunctionAndSubqueryNodes) {
  // The token still carries its double quotes. The rendered name has none, so the function node
  // removes them itself.
  Token name = tok("\"lower\"");
  ExprList* args = zorbel3ExprListAppend(db_, nullptr, id("x"));
  Expr* call = zorbel3ExprFunction(&parse_, args, &name);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(view(call), "(FUNCTION lower [(ID x)])");
  EXPECT_EQ(call->height, 2);
  zorbel3ExprDelete(db_, call);
  Token count = tok("count");
  // A null argument list is valid and renders without brackets, unlike the call above with its one
  // argument.
  Expr* star = zorbel3ExprFunction(&parse_, nullptr, &count);
  EXPECT_EQ(view(star), "(FUNCTION count)");
  zorbel3ExprDelete(db_, star);

  // A missing node frees the subquery it was to receive.
  Select* select = zorbel3SelectNew(&parse_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    0, nullptr, nullptr);
  // No delete follows, because the callee has already released the Select. If it did not, the
  // balance check after the test would report a leak.
  zorbel3PExprAddSelect(&parse_, nullptr, select);
}

TEST_F(ExprTest, ParameterNumbering) {
  struct Case {
    std::vector<const char*> parameters;
    std::vector<int> numbers;  // 0: the node keeps no number
    std::string error;
  };
  // A plain "?" takes the number after the highest one so far, so "?5" is followed by 6. A
  // repeated name gets its old number back, and the prefix is part of the name: ":a" is 1 both
  // times while "@a" becomes 3. Malformed or out-of-range numbers leave 0 in the node, but the "?"
  // after "?999" still receives 1000 along with its error.
  const std::vector<Case> cases = {
      {{"?", "?", "?"}, {1, 2, 3}, ""},
      {{"?5", "?"}, {5, 6}, ""},
      {{"?2", "?"}, {2, 3}, ""},
      {{":a", ":b", ":a", "@a"}, {1, 2, 1, 3}, ""},
      {{"?3", ":x", "?3"}, {3, 4, 3}, ""},
      {{"?0"}, {0}, "variable number must be between ?1 and ?999"},
      {{"?1000"}, {0}, "variable number must be between ?1 and ?999"},
      {{"?12x"}, {0}, "variable number must be between ?1 and ?999"},
      {{"?999", "?"}, {999, 1000}, "too many SQL variables"},
  };
  // The expected messages and the 999 to 1000 row depend on this limit, so it is set explicitly
  // instead of relying on the default.
  zorbel::ignoreResult(zorbel3_limit(db_, ZORBEL_LIMIT_VARIABLE_NUMBER, 999));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters[0]);
    resetParse();
    for (size_t i = 0; i < c.parameters.size(); i++) {
      Expr* parameter = leaf(TK_PARAMETER, c.parameters[i]);
      zorbel3ExprAssignVarNumber(&parse_, parameter,
                                 static_cast<uint32_t>(std::strlen(c.parameters[i])));
      EXPECT_EQ(parameter->column, c.numbers[i]) << c.parameters[i];
      // Nodes are deleted at once, even when a later parameter repeats the name. The lookup must
      // therefore work from what parse_ recorded and not from earlier nodes.
      zorbel3ExprDelete(db_, parameter);
    }
    EXPECT_EQ(error(), c.error);
  }
  // Names are recorded for ?NNN and the named forms, not for "?".
  resetParse();
  // The three parameters receive 1, 3 and 4. Number 2 is not used, yet varCount ends at 4 because
  // it holds the highest number given out and not how many parameters were seen.
  const char* texts[] = {"?", "?3", ":x"};
  for (const char* text : texts) {
    Expr* parameter = leaf(TK_PARAMETER, text);
    zorbel3ExprAssignVarNumber(&parse_, parameter, static_cast<uint32_t>(std::strlen(text)));
    zorbel3ExprDelete(db_, parameter);
  }
  EXPECT_EQ(zorbel3VListNumToName(parse_.builder.varNames, 1), nullptr);
  EXPECT_STREQ(zorbel3VListNumToName(parse_.builder.varNames, 3), "?3");
  EXPECT_STREQ(zorbel3VListNumToName(parse_.builder.varNames, 4), ":x");
  EXPECT_EQ(parse_.builder.varCount, 4);
}

// A sample of trees covering every child kind: operators, lists, subqueries,
// COLLATE wrappers, CASE and inline integers.
std::vector<Expr*> sampleTrees(querytest::TreeTest* test, ParseContext* parse, zorbel3* db) {
  (void)test;
  // The fixture's leaf helper is protected and out of reach for a free function, so nodes are
  // allocated directly. The result is null when the allocation fails.
  auto leafOf = [db](int op, const char* text) {
    Token t = tok(text);
    return zorbel3ExprAlloc(db, op, &t, 0);
  };
  // Entries may be null after a failed allocation. They are stored anyway, and the caller has to
  // check for them and owns the rest.
  std::vector<Expr*> trees;
  trees.push_back(leafOf(TK_STRING_LITERAL, "'abc'"));
  // The two factors differ in storage: 2 is held inline, while 99999999999 does not fit in 32 bits
  // and keeps its text. One tree thus covers both layouts.
  trees.push_back(zorbel3PExpr(parse, TK_PLUS, leafOf(TK_IDENTIFIER, "a"),
                               zorbel3PExpr(parse, TK_STAR, leafOf(TK_INTEGER_LITERAL, "2"),
                                            leafOf(TK_INTEGER_LITERAL, "99999999999"))));
  Token nocase = tok("nocase");
  trees.push_back(zorbel3ExprAddCollateToken(
      parse, zorbel3PExpr(parse, TK_NEGATE, leafOf(TK_IDENTIFIER, "b"), nullptr), &nocase, 0));
  // The list is flat: the value 1 to match, its result 'one', then the unpaired 'other' as the
  // fallback.
  ExprList* arms = zorbel3ExprListAppend(db, nullptr, leafOf(TK_INTEGER_LITERAL, "1"));
  arms = zorbel3ExprListAppend(db, arms, leafOf(TK_STRING_LITERAL, "'one'"));
  arms = zorbel3ExprListAppend(db, arms, leafOf(TK_STRING_LITERAL, "'other'"));
  Expr* caseExpr = zorbel3PExpr(parse, TK_CASE, leafOf(TK_IDENTIFIER, "c"), nullptr);
  // The list is attached by hand, so nothing else would free it if the node could not be
  // allocated. Height and flags were computed before the list was there and must be computed again
  // afterwards.
  if (caseExpr != nullptr) {
    caseExpr->x.list = arms;
    zorbel3ExprSetHeightAndFlags(parse, caseExpr);
  } else {
    zorbel3ExprListDelete(db, arms);
  }
  trees.push_back(caseExpr);
  ExprList* result = zorbel3ExprListAppend(db, nullptr, leafOf(TK_IDENTIFIER, "x"));
  SrcList* from = zorbel3SrcListAppend(db, nullptr, nullptr, nullptr);
  Token t = tok("t");
  zorbel3SrcListDelete(db, from);
  from = zorbel3SrcListAppend(db, nullptr, &t, nullptr);
  Select* select = zorbel3SelectNew(parse, result, from, leafOf(TK_IDENTIFIER, "w"), nullptr,
                                    nullptr, nullptr, 0, nullptr, nullptr);
  Expr* in = zorbel3PExpr(parse, TK_IN, leafOf(TK_IDENTIFIER, "d"), nullptr);
  // No null check is needed here, unlike for the CASE node, because this call frees the Select
  // itself when the IN node is missing.
  zorbel3PExprAddSelect(parse, in, select);
  trees.push_back(in);
  Token fname = tok("coalesce");
  ExprList* args = zorbel3ExprListAppend(db, nullptr, leafOf(TK_NULL, "NULL"));
  args = zorbel3ExprListAppend(db, args, leafOf(TK_FLOAT_LITERAL, "2.5"));
  trees.push_back(zorbel3ExprFunction(parse, args, &fname));
  return trees;
}

TEST_F(ExprTest, DupRoundTripsInBothSizes) {
  std::vector<Expr*> trees = sampleTrees(this, &parse_, db_);
  for (Expr* tree : trees) {
    ASSERT_NE(tree, nullptr);
    std::string expected = view(tree);
    SCOPED_TRACE(expected);
    for (int reduce = 0; reduce <= 1; reduce++) {
      SCOPED_TRACE("reduce " + std::to_string(reduce));
      // Taken anew for each copy, so that the difference shows the blocks of this copy alone and
      // the check after the delete catches a leak at once.
      zorbel3_int64 before = vdbetest::liveAllocations();
      Expr* copy = zorbel3ExprDup(db_, tree, reduce);
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(view(copy), expected);
      // Trees holding a subquery never compare equal.
      EXPECT_EQ(zorbel3ExprCompare(copy, tree, -1), tree->op == TK_IN ? 2 : 0);
      if (reduce == 1) {
        // In a reduced copy the operands lie inside the root's block. The root owns that block and
        // must not carry kExprNotOwned, while its left child must, or deleting would free an
        // address within the block. The PLUS tree, for example, packs five nodes into one
        // allocation.
        EXPECT_EQ(copy->flags & kExprNotOwned, 0u);
        if (tree->x.list == nullptr && tree->op != TK_IN) {
          // Without lists or subqueries the whole copy is one allocation.
          EXPECT_EQ(vdbetest::liveAllocations() - before, 1);
        }
        if (tree->left != nullptr) {
          EXPECT_NE(copy->flags & kExprReduced, 0u);
          EXPECT_NE(copy->left->flags & kExprNotOwned, 0u);
        }
        // A reduced copy copied again at full size is equal as well.
        Expr* again = zorbel3ExprDup(db_, copy, 0);
        EXPECT_EQ(view(again), expected);
        EXPECT_EQ(again->flags & (kExprReduced | kExprTokenOnly | kExprNotOwned), 0u);
        zorbel3ExprDelete(db_, again);
      }
      zorbel3ExprDelete(db_, copy);
      EXPECT_EQ(vdbetest::liveAllocations(), before);
    }
  }
  for (Expr* tree : trees) zorbel3ExprDelete(db_, tree);
  EXPECT_EQ(zorbel3ExprDup(db_, nullptr, 1), nullptr);
}

// Seeded random trees: every copy, in both sizes and copied again, renders
// like the original and compares equal to it (ASan checks the reduced
// layouts and that deleting frees every block exactly once).
TEST_F(ExprTest, RandomTreesCopyFaithfully) {
  // The fixed seed yields the same numbers on each run, so a failing round can be reproduced.
  std::mt19937 random(4242);
  const int binaryOps[] = {TK_PLUS, TK_MINUS, TK_AND, TK_OR, TK_EQUAL, TK_CONCAT, TK_LESS};
  // None of the leaves is a literal 0, so an AND built from them is not folded away.
  const char* leaves[] = {"a", "bb", "'s'", "7", "99999999999", "1.5", "NULL"};
  std::function<Expr*(int)> build = [&](int depth) -> Expr* {
    // At depth 0 only a leaf is possible, which ends the recursion. Otherwise 4 and 5 both reach
    // the default branch, making operators with two operands twice as likely as each other kind.
    // No subquery is generated, so the comparisons below can expect 0.
    int choice = depth <= 0 ? 0 : static_cast<int>(random() % 6);
    switch (choice) {
      case 0: {
        const char* text = leaves[random() % 7];
        // The order of the tests matters: "1.5" also begins with a digit and must be recognised as
        // a float before the integer test sees it.
        int op = text[0] == '\''                      ? TK_STRING_LITERAL
                 : text[0] == 'N'                     ? TK_NULL
                 : text[0] == '1' && text[1] == '.'   ? TK_FLOAT_LITERAL
                 : (text[0] >= '0' && text[0] <= '9') ? TK_INTEGER_LITERAL
                                                      : TK_IDENTIFIER;
        return leaf(op, text);
      }
      case 1:
        return binary(TK_NEGATE, build(depth - 1), nullptr);
      case 2: {
        // With a count of 0 the list stays null, so calls without arguments are covered too.
        ExprList* args = nullptr;
        int count = static_cast<int>(random() % 4);
        for (int i = 0; i < count; i++) args = zorbel3ExprListAppend(db_, args, build(depth - 1));
        Token name = tok("f");
        return zorbel3ExprFunction(&parse_, args, &name);
      }
      case 3:
        return zorbel3ExprAddCollateString(&parse_, build(depth - 1), "nocase");
      default:
        return binary(binaryOps[random() % 7], build(depth - 1), build(depth - 1));
    }
  };
  for (int round = 0; round < 200; round++) {
    Expr* tree = build(static_cast<int>(random() % 7));
    ASSERT_NE(tree, nullptr);
    std::string expected = view(tree);
    SCOPED_TRACE(expected);
    // The copies form chains: tree to reduced to full to reduced again, and reduced straight to
    // reduced. They are made before the first one is deleted, since later copies read from earlier
    // ones.
    Expr* reduced = zorbel3ExprDup(db_, tree, 1);
    Expr* full = zorbel3ExprDup(db_, reduced, 0);
    Expr* reducedAgain = zorbel3ExprDup(db_, full, 1);
    Expr* reducedTwice = zorbel3ExprDup(db_, reduced, 1);
    for (Expr* copy : {reduced, full, reducedAgain, reducedTwice}) {
      EXPECT_EQ(view(copy), expected);
      EXPECT_EQ(zorbel3ExprCompare(copy, tree, -1), 0);
      EXPECT_EQ(zorbel3ExprCompare(tree, copy, -1), 0);
      // Each copy is freed while the remaining ones are still to be rendered and compared, so
      // storage shared between copies would show up as a use after free.
      zorbel3ExprDelete(db_, copy);
    }
    zorbel3ExprDelete(db_, tree);
  }
  EXPECT_EQ(parse_.errorCount, 0);
}

TEST_F(ExprTest, AllocationFailuresWhileBuildingAndCopying) {
  // The workload runs again for each failing allocation, so it must build its trees from nothing
  // and free them on each path. Its result says whether everything was produced, which is required
  // only in the run without a failure.
  failEveryAllocation([&]() {
    std::vector<Expr*> trees = sampleTrees(this, &parse_, db_);
    bool complete = true;
    for (Expr* tree : trees) {
      for (int reduce = 0; reduce <= 1; reduce++) {
        Expr* copy = zorbel3ExprDup(db_, tree, reduce);
        // A null copy of a null tree is correct and not counted here; the missing tree itself is
        // counted below.
        if (tree != nullptr && copy == nullptr) complete = false;
        zorbel3ExprDelete(db_, copy);
      }
      if (tree == nullptr) complete = false;
      zorbel3ExprDelete(db_, tree);
    }
    return complete;
  });
}

TEST_F(ExprTest, AllocationFailuresInConstructors) {
  // Results go from one constructor to the next unchecked. Each must therefore cope with a null
  // operand and release whatever else it was given when its own allocation fails.
  failEveryAllocation([&]() {
    Token name = tok("max");
    ExprList* args = zorbel3ExprListAppend(db_, nullptr, num("1"));
    args = zorbel3ExprListAppend(db_, args, num("2"));
    args = zorbel3ExprListAppend(db_, args, id("three"));
    Expr* call = zorbel3ExprFunction(&parse_, args, &name);
    Expr* sum = binary(TK_PLUS, call, leaf(TK_STRING_LITERAL, "'s'", 1));
    Expr* anded = binary(TK_AND, sum, id("z"));
    Expr* collated = zorbel3ExprAddCollateString(&parse_, anded, "rtrim");
    Expr* parameter = leaf(TK_PARAMETER, ":name");
    if (parameter != nullptr) zorbel3ExprAssignVarNumber(&parse_, parameter, 5);
    // A non-null pointer alone could be the bare operand, so op confirms that the COLLATE wrapper
    // was really built. The column must be 1 because this is the first parameter numbered in a
    // fresh parse context.
    bool ok = collated != nullptr && collated->op == TK_COLLATE && parameter != nullptr &&
              parameter->column == 1;
    zorbel3ExprDelete(db_, collated);
    zorbel3ExprDelete(db_, parameter);
    return ok;
  });
}

}  // namespace
