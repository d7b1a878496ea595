// Query trees: SELECT members with their defaults, FROM-list building (names,
// aliases, ON/USING errors, INDEXED BY, table-valued functions, join types,
// enlarging in the middle, cursor numbering), WITH clauses, deep copies of
// compound chains, the "%S" names, and allocation failures while building
// and copying a whole query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/unit/query/query_test_util.h"

namespace {

using querytest::tok;
using querytest::view;

// The helpers stack up: from appends one FROM term, simple wraps a column and source into a
// SELECT, and compound joins several of these into the query that the copy and failure tests
// share. Each helper takes over the trees it receives, so a test deletes just the outermost list
// or query. A null list starts a new one.
class SelectTreeTest : public querytest::TreeTest {
 protected:
  SrcList* from(SrcList* list, const char* first, const char* second = nullptr,
                const char* alias = nullptr, Select* subquery = nullptr, Expr* on = nullptr,
                IdList* usingList = nullptr) {
    // A null string becomes a null token pointer in the call below, while an empty string is
    // passed as a token of length zero. The tokens can be made unconditionally because tok gives a
    // null text the length 0.
    Token a = tok(first);
    Token b = tok(second);
    Token c = tok(alias);
    return zorbel3SrcListAppendFromTerm(&parse_, list, first ? &a : nullptr, second ? &b : nullptr,
                                        alias ? &c : nullptr, subquery, on, usingList);
  }
  Select* simple(const char* column, SrcList* source = nullptr, Expr* where = nullptr) {
    // A null column passes no result list at all, which zorbel3SelectNew turns into ALL_COLUMNS.
    ExprList* result =
        column != nullptr ? zorbel3ExprListAppend(db_, nullptr, id(column)) : nullptr;
    return zorbel3SelectNew(&parse_, result, source, where, nullptr, nullptr, nullptr, 0, nullptr,
                            nullptr);
  }
  // SELECT a FROM t1 AS x, (SELECT b FROM main.t2 WHERE b) AS s ON x.a
  // UNION ALL SELECT c ORDER BY 1 LIMIT 5, with WITH w(k) AS (SELECT *).
  Select* compound() {
    SrcList* inner = from(nullptr, "main", "t2");
    SrcList* list = from(nullptr, "t1", nullptr, "x");
    list = from(list, nullptr, nullptr, "s", simple("b", inner, id("b")),
                binary(TK_DOT, id("x"), id("a")));
    Select* left = simple("a", list);
    Select* right = simple("c");
    // The right-hand SELECT is the root and reaches the left one through prior. If the root could
    // not be allocated, the left side has no owner and is freed in the other branch.
    if (right != nullptr) {
      right->op = TK_ALL;
      right->prior = left;
      right->orderBy = zorbel3ExprListAppend(db_, nullptr, num("1"));
      right->limit = num("5");
      // The ephemeral flag, the register and the open address are set to non-default values on
      // purpose: CompoundCopies checks that a copy drops them but keeps DISTINCT.
      right->flags |= kSelectUsesEphemeral | kSelectDistinct;
      right->limitRegister = 7;
      right->ephemeralOpen[0] = 12;
      Token name = tok("w");
      ExprList* columns = zorbel3ExprListAppend(db_, nullptr, id("k"));
      right->with = zorbel3WithAdd(&parse_, nullptr, &name, columns, simple(nullptr));
    } else {
      zorbel3SelectDelete(db_, left);
    }
    return right;
  }
};

TEST_F(SelectTreeTest, SelectNewDefaults) {
  Select* select = simple(nullptr);
  ASSERT_NE(select, nullptr);
  EXPECT_EQ(view(select), "(SELECT cols:[(ALL_COLUMNS)])");
  EXPECT_EQ(select->op, TK_SELECT);
  // A null source is replaced by an empty list, so code can read from->count without a null check.
  ASSERT_NE(select->from, nullptr);
  EXPECT_EQ(select->from->count, 0);
  EXPECT_EQ(select->ephemeralOpen[0], -1);
  EXPECT_EQ(select->ephemeralOpen[1], -1);
  zorbel3SelectDelete(db_, select);
  Select* full = zorbel3SelectNew(
      &parse_, zorbel3ExprListAppend(db_, nullptr, id("a")), from(nullptr, "t"), id("w"),
      zorbel3ExprListAppend(db_, nullptr, id("g")), id("h"),
      zorbel3ExprListAppend(db_, nullptr, id("o")), kSelectDistinct, num("10"), num("2"));
  EXPECT_EQ(view(full),
            "(SELECT DISTINCT cols:[(ID a)] from:[t] where:(ID w) groupby:[(ID g)] having:(ID h) "
            "orderby:[(ID o)] limit:(INTEGER 10) offset:(INTEGER 2))");
  zorbel3SelectDelete(db_, full);
}

TEST_F(SelectTreeTest, FromTerms) {
  // The three names use three quoting styles, and each is stored without its quotes. With two
  // names the first is the database and the second the table, giving Main.t 1.
  SrcList* list = from(nullptr, "\"Main\"", "[t 1]", "'x'");
  list = from(list, "t2", nullptr, nullptr, nullptr, binary(TK_EQUAL, id("a"), id("b")));
  // The join type is first set on the term left of the join, and zorbel3SrcListShiftJoinType later
  // moves it one place to the right. LEFT and OUTER together print as 0x28; after the shift item 0
  // holds 0 and item 1 holds the pair.
  list->items[0].joinType = kJoinLeft | kJoinOuter;
  IdList* usingList = nullptr;
  Token col = tok("k");
  usingList = zorbel3IdListAppend(db_, usingList, &col);
  // The empty alias leaves the term without an AS in the rendered text.
  list = from(list, "t3", nullptr, "", nullptr, nullptr, usingList);
  Token indexName = tok("i3");
  // The index name goes to the last term of the list, here t3, so this call has to follow directly
  // after the term it belongs to.
  zorbel3SrcListIndexedBy(&parse_, list, &indexName);
  EXPECT_EQ(view(list),
            "[join=0x28 Main.t 1 AS x, t2 ON (EQ (ID a) (ID b)), t3 INDEXED BY i3 USING (k)]");
  zorbel3SrcListShiftJoinType(list);
  EXPECT_EQ(list->items[0].joinType, 0);
  EXPECT_EQ(list->items[1].joinType, kJoinLeft | kJoinOuter);
  // A null text with length 1 is the marker for NOT INDEXED. The length carries the meaning, and
  // the text must not be read.
  Token notIndexed{nullptr, 1};
  zorbel3SrcListIndexedBy(&parse_, list, &notIndexed);
  EXPECT_TRUE(list->items[2].flags.notIndexed);
  list = from(list, "pragma_table_info");
  zorbel3SrcListFuncArgs(&parse_, list,
                         zorbel3ExprListAppend(db_, nullptr, leaf(TK_STRING_LITERAL, "'t'")));
  EXPECT_TRUE(list->items[3].flags.isTableFunction);
  EXPECT_EQ(parse_.errorCount, 0);

  // "%S" prints the database and table of an item.
  char* text = zorbel3MPrintf(db_, "%S|%S|%S", list, 0, list, 1, list, 9);
  // The alias is not printed, so item 0 shows no x. Index 9 lies past the four items and prints
  // nothing.
  EXPECT_STREQ(text, "Main.t 1|t2|");
  zorbel3DbFree(db_, text);
  zorbel3SrcListDelete(db_, list);

  // ON or USING with no term before it.
  struct Case {
    bool withOn;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{true, "a JOIN clause is required before ON"},
                                         {false, "a JOIN clause is required before USING"}}) {
    resetParse();
    SCOPED_TRACE(c.message);
    Token name = tok("u");
    // The subquery and the ON expression or USING list are passed without keeping pointers to
    // them. As the result is null, the callee has to free them on this error path.
    SrcList* result = zorbel3SrcListAppendFromTerm(
        &parse_, nullptr, &name, nullptr, nullptr, simple("z"), c.withOn ? id("on") : nullptr,
        c.withOn ? nullptr : zorbel3IdListAppend(db_, nullptr, &name));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(error(), c.message);
  }
}

TEST_F(SelectTreeTest, EnlargeAndCursors) {
  SrcList* list = from(nullptr, "a");
  list = from(list, "b");
  // Three slots are inserted at index 1, so the count goes from 2 to 5 and "b" moves from index 1
  // to 4. The new slots have no name and the cursor -1, meaning not yet numbered.
  ASSERT_EQ(zorbel3SrcListEnlarge(db_, list, 3, 1), ZORBEL_OK);
  EXPECT_EQ(list->count, 5);
  EXPECT_GE(list->capacity, 5);
  EXPECT_STREQ(list->items[0].name, "a");
  EXPECT_STREQ(list->items[4].name, "b");
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(list->items[i].name, nullptr);
    EXPECT_EQ(list->items[i].cursor, -1);
  }
  zorbel3SrcListDelete(db_, list);

  // Cursors: each item, its subquery's FROM right after it; stop at a numbered item.
  SrcList* inner = from(nullptr, "i1");
  inner = from(inner, "i2");
  SrcList* outer = from(nullptr, "o1");
  outer = from(outer, nullptr, nullptr, "sub", simple("x", inner));
  outer = from(outer, "o3");
  outer = from(outer, "o4");
  outer->items[3].cursor = 40;
  parse_.builder.cursorCount = 2;
  // Numbering starts at cursorCount, which is 2: o1 gets 2, the subquery 3, its i1 and i2 get 4
  // and 5, and o3 gets 6. The walk stops at o4, which keeps 40, and the next free number is 7.
  zorbel3SrcListAssignCursors(&parse_, outer);
  EXPECT_EQ(outer->items[0].cursor, 2);
  EXPECT_EQ(outer->items[1].cursor, 3);
  EXPECT_EQ(inner->items[0].cursor, 4);
  EXPECT_EQ(inner->items[1].cursor, 5);
  EXPECT_EQ(outer->items[2].cursor, 6);
  EXPECT_EQ(outer->items[3].cursor, 40);
  EXPECT_EQ(parse_.builder.cursorCount, 7);
  // The outer list owns the subquery and, through it, the inner list, so inner must not be used or
  // freed after this.
  zorbel3SrcListDelete(db_, outer);
}

TEST_F(SelectTreeTest, JoinTypes) {
  struct Case {
    std::vector<const char*> words;
    int expected;
    std::string message;
  };
  // Words match in either case, LEFT implies OUTER and CROSS implies INNER. A rejected combination
  // reports an error and falls back to kJoinInner. The message puts a space after the first word
  // even when no second follows, hence the trailing space after LEFTY.
  const std::vector<Case> cases = {
      {{"LEFT"}, kJoinLeft | kJoinOuter, ""},
      {{"left", "OUTER"}, kJoinLeft | kJoinOuter, ""},
      {{"NATURAL", "left", "outer"}, kJoinNatural | kJoinLeft | kJoinOuter, ""},
      {{"CROSS"}, kJoinInner | kJoinCross, ""},
      {{"natural", "inner"}, kJoinNatural | kJoinInner, ""},
      {{"INNER", "OUTER"}, kJoinInner, "unknown or unsupported join type: INNER OUTER"},
      {{"LEFT", "BOGUS"}, kJoinInner, "unknown or unsupported join type: LEFT BOGUS"},
      {{"NATURAL", "LEFT", "XX"}, kJoinInner, "unknown or unsupported join type: NATURAL LEFT XX"},
      {{"LEFTY"}, kJoinInner, "unknown or unsupported join type: LEFTY "},
      {{"RIGHT"}, kJoinInner, "RIGHT and FULL OUTER JOINs are not currently supported"},
      {{"FULL", "OUTER"}, kJoinInner, "RIGHT and FULL OUTER JOINs are not currently supported"},
      {{"OUTER"}, kJoinInner, "RIGHT and FULL OUTER JOINs are not currently supported"},
  };
  for (const Case& c : cases) {
    resetParse();
    std::vector<Token> tokens;
    for (const char* word : c.words) tokens.push_back(tok(word));
    SCOPED_TRACE(c.words[0]);
    // Addresses are taken only once the vector is filled, since growing it would move the tokens.
    // Missing words are passed as null pointers.
    int bits = zorbel3JoinType(&parse_, &tokens[0], tokens.size() > 1 ? &tokens[1] : nullptr,
                               tokens.size() > 2 ? &tokens[2] : nullptr);
    EXPECT_EQ(bits, c.expected);
    EXPECT_EQ(error(), c.message);
  }
}

TEST_F(SelectTreeTest, WithClauses) {
  Token a = tok("a");
  Token upperA = tok("\"A\"");
  Token b = tok("b");
  With* with = zorbel3WithAdd(&parse_, nullptr, &a, nullptr, simple("x"));
  with =
      zorbel3WithAdd(&parse_, with, &b, zorbel3ExprListAppend(db_, nullptr, id("c1")), simple("y"));
  EXPECT_EQ(parse_.errorCount, 0);
  // The quoted "A" loses its quotes and clashes with a, because names compare without regard to
  // case. The entry is added in spite of the error, so the count is 3 and the clause still owns
  // its SELECT.
  with = zorbel3WithAdd(&parse_, with, &upperA, nullptr, simple("z"));
  EXPECT_EQ(error(), "duplicate WITH table name: A");
  ASSERT_EQ(with->count, 3);
  EXPECT_STREQ(with->ctes[1].name, "b");
  With* copy = zorbel3WithDup(db_, with);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->count, 3);
  EXPECT_EQ(view(copy->ctes[1].select), view(with->ctes[1].select));
  EXPECT_EQ(view(copy->ctes[1].columns), "[(ID c1)]");
  zorbel3WithDelete(db_, copy);
  zorbel3WithDelete(db_, with);
}

TEST_F(SelectTreeTest, CompoundCopies) {
  Select* query = compound();
  ASSERT_NE(query, nullptr);
  std::string expected = view(query);
  // The left SELECT is printed first although the right one is the root that carries the WITH
  // clause.
  EXPECT_EQ(expected,
            "WITH[w[(ID k)] AS (SELECT cols:[(ALL_COLUMNS)])] (UNION_ALL (SELECT cols:[(ID a)] "
            "from:[t1 AS x, (SELECT cols:[(ID b)] from:[main.t2] where:(ID b)) AS s ON (DOT (ID "
            "x) (ID a))]) (SELECT DISTINCT cols:[(ID c)] orderby:[(INTEGER 1)] limit:(INTEGER "
            "5)))");
  for (int reduce = 0; reduce <= 1; reduce++) {
    SCOPED_TRACE("reduce " + std::to_string(reduce));
    Select* copy = zorbel3SelectDup(db_, query, reduce);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(view(copy), expected);
    EXPECT_EQ(copy->flags & kSelectUsesEphemeral, 0u);
    EXPECT_NE(copy->flags & kSelectDistinct, 0u);
    EXPECT_EQ(copy->limitRegister, 0);
    EXPECT_EQ(copy->ephemeralOpen[0], -1);
    ASSERT_NE(copy->prior, nullptr);
    // The back link must lead to the new root and not to the original query. compound sets only
    // prior, so the copy has to establish next itself.
    EXPECT_EQ(copy->prior->next, copy);
    EXPECT_EQ(copy->next, nullptr);
    EXPECT_EQ(copy->op, TK_ALL);
    zorbel3SelectDelete(db_, copy);
  }
  zorbel3SelectDelete(db_, query);
  EXPECT_EQ(zorbel3SelectDup(db_, nullptr, 0), nullptr);
}

TEST_F(SelectTreeTest, AllocationFailures) {
  failEveryAllocation([&]() {
    Select* query = compound();
    // When compound failed, query is null and the copies are null as well, so no check is needed
    // before this.
    Select* copy = zorbel3SelectDup(db_, query, 0);
    Select* reduced = zorbel3SelectDup(db_, query, 1);
    SrcList* list = from(nullptr, "a");
    // A failed enlargement leaves the list with the caller, which frees it here. Setting it to
    // null keeps the copy and the delete below from touching freed memory.
    if (list != nullptr && zorbel3SrcListEnlarge(db_, list, 4, 0) != ZORBEL_OK) {
      zorbel3SrcListDelete(db_, list);
      list = nullptr;
    }
    SrcList* listCopy = zorbel3SrcListDup(db_, list, 0);
    // A SELECT can exist while one of its parts is missing, so the WITH clause, the prior SELECT
    // and its two FROM terms are checked too.
    bool ok = query != nullptr && copy != nullptr && reduced != nullptr && list != nullptr &&
              listCopy != nullptr && query->with != nullptr && query->prior != nullptr &&
              query->prior->from->count == 2;
    zorbel3SelectDelete(db_, reduced);
    zorbel3SelectDelete(db_, copy);
    zorbel3SelectDelete(db_, query);
    zorbel3SrcListDelete(db_, list);
    zorbel3SrcListDelete(db_, listCopy);
    return ok;
  });
}

}  // namespace
