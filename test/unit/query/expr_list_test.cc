// Expression and identifier lists: growth by doubling (checked against a
// std::vector model over seeded random operations), names, spans, sort
// orders, the column-count check, copies; vector assignment for UPDATE
// (including the shared subquery of SUBQUERY_COLUMN items and its copy), the
// row-value helpers and IN operand checks; and allocation failures.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test/unit/query/query_test_util.h"

namespace {

using querytest::tok;
using querytest::view;

// Builds identifier, expression and row-value lists through three helpers and compares them as
// text with view(), so one string covers order, names and sort marks. An append returns the list
// to use from then on, so its result replaces the caller's pointer, which starts as null.
// Expressions handed to an append belong to the list afterwards and go when it is deleted. Parse
// errors collect in the shared parse_, so a test that provokes one calls resetParse() before its
// next scenario.
class ExprListTest : public querytest::TreeTest {
 protected:
  IdList* names(std::vector<const char*> words) {
    IdList* list = nullptr;
    for (const char* word : words) {
      Token t = tok(word);
      list = zorbel3IdListAppend(db_, list, &t);
    }
    return list;
  }
  // Puts the values in x.list of a TK_ROW_VALUE node, not in its left and right operands. With no
  // values the list stays null.
  Expr* rowValue(std::vector<const char*> values) {
    ExprList* list = nullptr;
    for (const char* value : values) list = zorbel3ExprListAppend(db_, list, num(value));
    Expr* row = binary(TK_ROW_VALUE, nullptr, nullptr);
    if (row == nullptr) {
      // The list has no owner until it is attached to the node, so it must be freed here when the
      // node could not be allocated.
      zorbel3ExprListDelete(db_, list);
      return nullptr;
    }
    row->x.list = list;
    // binary() saw a node without operands, so height and flags have to be computed again once the
    // list is attached.
    zorbel3ExprSetHeightAndFlags(&parse_, row);
    return row;
  }
  // Makes a SELECT of a result list alone, with one identifier per name. Unlike rowValue, it
  // passes expr on unchecked, so under failing allocations zorbel3PExprAddSelect receives whatever
  // binary() returned.
  Expr* subqueryOf(std::vector<const char*> columns) {
    ExprList* result = nullptr;
    for (const char* name : columns) result = zorbel3ExprListAppend(db_, result, id(name));
    Expr* expr = binary(TK_SELECT, nullptr, nullptr);
    zorbel3PExprAddSelect(&parse_, expr,
                          zorbel3SelectNew(&parse_, result, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, 0, nullptr, nullptr));
    return expr;
  }
};

TEST_F(ExprListTest, RandomAppendsMatchAModel) {
  // The fixed seed makes a failing round repeatable. Adding or moving a random() call below
  // changes the data of all later steps.
  std::mt19937 random(20261221);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ExprList* list = nullptr;
    std::vector<std::string> model;
    // The count runs from 0 to 69, so a round may also end with no list at all.
    int count = static_cast<int>(random() % 70);
    for (int i = 0; i < count; i++) {
      std::string text = std::to_string(random() % 1000);
      list = zorbel3ExprListAppend(db_, list, num(text.c_str()));
      ASSERT_NE(list, nullptr);
      model.push_back(text);
      if (random() % 3 == 0) {
        std::string name = "n" + text;
        Token t = tok(name.c_str());
        // The name goes to the item appended last, which is why the model changes its back()
        // entry.
        zorbel3ExprListSetName(&parse_, list, &t, 0);
        model.back() += " AS " + name;
      }
      if (random() % 4 == 0) {
        zorbel3ExprListSetSortOrder(list, 1);
        model.back() += " DESC";
      }
    }
    std::string expected = "[";
    for (size_t i = 0; i < model.size(); i++) {
      if (i > 0) expected += ", ";
      // The model entry is split at its first space: "42 AS n42 DESC" becomes "(INTEGER 42)" plus
      // " AS n42 DESC", and a bare "42" has no second part.
      expected +=
          "(INTEGER " + model[i].substr(0, model[i].find(' ')) + ")" +
          (model[i].find(' ') == std::string::npos ? "" : model[i].substr(model[i].find(' ')));
    }
    expected += "]";
    // A round of zero appends leaves a null list, with no items to compare or copy.
    if (list == nullptr) continue;
    EXPECT_EQ(view(list), expected);
    EXPECT_EQ(list->count, static_cast<int>(model.size()));
    // The copy is equal and can keep growing under the same rule.
    ExprList* copy = zorbel3ExprListDup(db_, list, random() % 2);
    EXPECT_EQ(view(copy), expected);
    EXPECT_EQ(zorbel3ExprListCompare(copy, list, -1), 0);
    // Growing the copy must leave the original's count alone; if both were one list, the
    // difference of 9 below would not hold.
    for (int i = 0; i < 9; i++) copy = zorbel3ExprListAppend(db_, copy, num("1"));
    EXPECT_EQ(copy->count, list->count + 9);
    zorbel3ExprListDelete(db_, copy);
    zorbel3ExprListDelete(db_, list);
  }
}

TEST_F(ExprListTest, NamesSpansAndLength) {
  const char sql[] = "SELECT a+1 AS \"Total\"";
  ExprList* list = zorbel3ExprListAppend(db_, nullptr, binary(TK_PLUS, id("a"), num("1")));
  Token alias = tok("\"Total\"");
  // With 1 as the last argument the quoted token is stored without its quotes, as Total.
  zorbel3ExprListSetName(&parse_, list, &alias, 1);
  // The end pointer is exclusive: "SELECT " takes offsets 0 to 6, so 7 up to but not including 10
  // is "a+1".
  zorbel3ExprListSetSpan(&parse_, list, sql + 7, sql + 10);
  EXPECT_STREQ(list->items[0].name, "Total");
  EXPECT_STREQ(list->items[0].span, "a+1");
  // An order of -1 is stored as 0, while 1 is what view() shows as DESC.
  zorbel3ExprListSetSortOrder(list, -1);
  EXPECT_EQ(list->items[0].sortOrder, 0);
  // With a limit of 1, a list of one item passes and a list of two is refused, so the limit itself
  // is still allowed. Appending does not enforce it; the separate length check does.
  zorbel::ignoreResult(zorbel3_limit(db_, ZORBEL_LIMIT_COLUMN, 1));
  zorbel3ExprListCheckLength(&parse_, list, "set list");
  EXPECT_EQ(parse_.errorCount, 0);
  // An item with a null expression still counts towards the length.
  list = zorbel3ExprListAppend(db_, list, nullptr);
  zorbel3ExprListCheckLength(&parse_, list, "set list");
  EXPECT_EQ(error(), "too many columns in set list");
  zorbel3ExprListDelete(db_, list);
  // Nothing happens on a missing list.
  zorbel3ExprListSetName(&parse_, nullptr, &alias, 1);
  zorbel3ExprListSetSpan(&parse_, nullptr, sql, sql + 1);
}

TEST_F(ExprListTest, IdLists) {
  IdList* list = names({"a", "[B]", "\"c d\"", "e", "f"});
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(view(list), "(a, B, c d, e, f)");
  struct Case {
    const char* name;
    int expected;
  };
  // Lookup ignores case, so "C D" finds the stored "c d" at position 2, and an unknown name gives
  // -1.
  const std::vector<Case> cases = {{"a", 0}, {"b", 1}, {"C D", 2}, {"f", 4}, {"g", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zorbel3IdListIndex(list, c.name), c.expected);
  }
  // A value unlike the item's position shows that the copy carries the index field over.
  list->items[3].index = 7;
  IdList* copy = zorbel3IdListDup(db_, list);
  EXPECT_EQ(view(copy), view(list));
  EXPECT_EQ(copy->items[3].index, 7);
  Token more = tok("g");
  copy = zorbel3IdListAppend(db_, copy, &more);
  EXPECT_EQ(zorbel3IdListIndex(copy, "G"), 5);
  zorbel3IdListDelete(db_, copy);
  zorbel3IdListDelete(db_, list);
  EXPECT_EQ(zorbel3IdListIndex(nullptr, "a"), -1);
  EXPECT_EQ(zorbel3IdListDup(db_, nullptr), nullptr);
}

TEST_F(ExprListTest, ArrayAllocateDoubles) {
  int* array = nullptr;
  int count = 0;
  std::vector<int> capacities;
  for (int i = 0; i < 17; i++) {
    // Starting at -1 makes an index that was not written visible. The check below must stop the
    // test, because array[i] is used right after it.
    int index = -1;
    array = static_cast<int*>(zorbel3ArrayAllocate(db_, array, sizeof(int), &count, &index));
    ASSERT_EQ(index, i);
    // A new slot arrives zeroed, also after the array has moved to a larger block.
    EXPECT_EQ(array[i], 0);
    array[i] = i + 100;
  }
  EXPECT_EQ(count, 17);
  for (int i = 0; i < 17; i++) EXPECT_EQ(array[i], i + 100);
  // Seventeen entries no longer fit in 16, so doubling must have reached 32. The allocator may
  // round up, hence the lower bound.
  EXPECT_GE(zorbel3DbMallocSize(db_, array), 32 * static_cast<int>(sizeof(int)));
  zorbel3DbFree(db_, array);
}

TEST_F(ExprListTest, VectorAssignment) {
  // SET (a, b) = (1, 2)
  ExprList* list =
      zorbel3ExprListAppendVector(&parse_, nullptr, names({"a", "b"}), rowValue({"1", "2"}));
  // The row value is taken apart: each name is paired with the value at the same position.
  EXPECT_EQ(view(list), "[(INTEGER 1) AS a, (INTEGER 2) AS b]");
  // SET c = 3, then (d) = 4 appends to it.
  list = zorbel3ExprListAppendVector(&parse_, list, names({"d"}), num("4"));
  EXPECT_EQ(view(list), "[(INTEGER 1) AS a, (INTEGER 2) AS b, (INTEGER 4) AS d]");
  // A mismatch appends nothing.
  list = zorbel3ExprListAppendVector(&parse_, list, names({"e", "f"}), rowValue({"1", "2", "3"}));
  EXPECT_EQ(error(), "2 columns assigned 3 values");
  EXPECT_EQ(list->count, 3);
  zorbel3ExprListDelete(db_, list);

  // SET (x, y) = (SELECT p, q): both items read the one subquery, owned by the first.
  resetParse();
  list = zorbel3ExprListAppendVector(&parse_, nullptr, names({"x", "y"}), subqueryOf({"p", "q"}));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 2);
  Expr* first = list->items[0].expr;
  Expr* second = list->items[1].expr;
  EXPECT_EQ(first->op, TK_SUBQUERY_COLUMN);
  // The right link marks ownership and left is the link for reading. The second item has no right
  // link, so deleting the list frees the subquery once.
  EXPECT_EQ(first->right, first->left);
  EXPECT_EQ(second->left, first->left);
  EXPECT_EQ(second->right, nullptr);
  // On these items table holds the number of columns, here 2, and column holds the position within
  // the subquery.
  EXPECT_EQ(first->table, 2);
  EXPECT_EQ(second->column, 1);
  EXPECT_EQ(zorbel3ExprAffinity(second), 0);
  for (int reduce = 0; reduce <= 1; reduce++) {
    ExprList* copy = zorbel3ExprListDup(db_, list, reduce);
    ASSERT_NE(copy, nullptr);
    // A copy needs its own subquery with both left links redirected to it. A link to the original
    // would dangle once the original list is deleted.
    EXPECT_EQ(copy->items[0].expr->left, copy->items[0].expr->right);
    EXPECT_EQ(copy->items[1].expr->left, copy->items[0].expr->right);
    EXPECT_NE(copy->items[1].expr->left, first->left);
    EXPECT_EQ(view(copy), view(list));
    zorbel3ExprListDelete(db_, copy);
  }
  zorbel3ExprListDelete(db_, list);
}

TEST_F(ExprListTest, VectorHelpersAndInChecks) {
  Expr* row = rowValue({"1", "2", "3"});
  Expr* sub = subqueryOf({"a", "b"});
  Expr* scalar = num("9");
  EXPECT_EQ(zorbel3ExprVectorSize(row), 3);
  EXPECT_EQ(zorbel3ExprVectorSize(sub), 2);
  EXPECT_EQ(zorbel3ExprVectorSize(scalar), 1);
  EXPECT_TRUE(zorbel3ExprIsVector(row));
  EXPECT_FALSE(zorbel3ExprIsVector(scalar));
  // The returned field still belongs to the vector, so it is not deleted here. A scalar counts as
  // its own field 0.
  EXPECT_EQ(view(zorbel3VectorFieldSubexpr(row, 2)), "(INTEGER 3)");
  EXPECT_EQ(view(zorbel3VectorFieldSubexpr(sub, 1)), "(ID b)");
  EXPECT_EQ(zorbel3VectorFieldSubexpr(scalar, 0), scalar);
  // This call, in contrast, returns a new node that the caller must free, and the row value keeps
  // its three fields.
  Expr* field = zorbel3ExprForVectorField(&parse_, row, 1);
  EXPECT_EQ(view(field), "(INTEGER 2)");
  zorbel3ExprDelete(db_, field);
  Expr* column = zorbel3ExprForVectorField(&parse_, sub, 1);
  EXPECT_EQ(column->op, TK_SUBQUERY_COLUMN);
  EXPECT_EQ(column->left, sub);
  zorbel3ExprDelete(db_, column);  // the shared subquery stays

  struct Case {
    Expr* left;
    Expr* subquery;  // null: an IN list
    int expected;
    std::string message;
  };
  const std::vector<Case> cases = {
      {num("1"), nullptr, 0, ""},
      {rowValue({"1", "2"}), nullptr, 1, "row value misused"},
      {subqueryOf({"a", "b"}), nullptr, 1, "sub-select returns 2 columns - expected 1"},
      {rowValue({"1", "2"}), subqueryOf({"a", "b"}), 0, ""},
      {num("1"), subqueryOf({"a", "b"}), 1, "sub-select returns 2 columns - expected 1"},
      {rowValue({"1", "2", "3"}), subqueryOf({"a"}), 1,
       "sub-select returns 1 columns - expected 3"},
  };
  for (const Case& c : cases) {
    resetParse();
    Expr* in = binary(TK_IN, c.left, nullptr);
    if (c.subquery != nullptr) {
      // The SELECT moves from its own node into the IN node, and the flag tells that x now holds a
      // select and not a list.
      in->x.select = c.subquery->x.select;
      in->flags |= kExprIsSelect;
      // The link is cleared before the delete, or the emptied node would take the moved SELECT
      // with it.
      c.subquery->x.select = nullptr;
      zorbel3ExprDelete(db_, c.subquery);
    } else {
      in->x.list = zorbel3ExprListAppend(db_, nullptr, num("5"));
    }
    SCOPED_TRACE(view(in));
    EXPECT_EQ(zorbel3ExprCheckIN(&parse_, in), c.expected);
    EXPECT_EQ(error(), c.message);
    zorbel3ExprDelete(db_, in);
  }
  for (Expr* expr : {row, sub, scalar}) zorbel3ExprDelete(db_, expr);
}

TEST_F(ExprListTest, AllocationFailures) {
  // The body runs under failing allocations, so each step must accept null from the one before,
  // and everything must be freed on every path.
  failEveryAllocation([&]() {
    ExprList* list = zorbel3ExprListAppendVector(&parse_, nullptr, names({"a", "b", "c"}),
                                                 rowValue({"1", "2", "3"}));
    list = zorbel3ExprListAppendVector(&parse_, list, names({"x", "y"}), subqueryOf({"p", "q"}));
    ExprList* copy = zorbel3ExprListDup(db_, list, 1);
    IdList* ids = names({"u", "v", "w"});
    IdList* idCopy = zorbel3IdListDup(db_, ids);
    // Five items are the three from the row value plus the two from the subquery. The result is
    // computed before the deletes because it reads list->count.
    bool ok = list != nullptr && list->count == 5 && copy != nullptr && ids != nullptr &&
              idCopy != nullptr && parse_.errorCount == 0;
    zorbel3ExprListDelete(db_, copy);
    zorbel3ExprListDelete(db_, list);
    zorbel3IdListDelete(db_, ids);
    zorbel3IdListDelete(db_, idCopy);
    return ok;
  });
}

}  // namespace
