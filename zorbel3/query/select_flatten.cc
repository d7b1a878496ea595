// Rewrites of FROM-clause subqueries before code generation: flattening a
// subquery into its outer query (when every rule below holds, the rows are
// the same as with the subquery run on its own), and pushing WHERE terms of
// the outer query down into a subquery that has to run on its own.
#include "zorbel3/api/connection.h"
#include "zorbel3/query/query_int.h"

namespace {

// Replaces every column reference to cursor `cursor` in `expr` by a copy of
// the matching result expression of `list`; returns the new tree.
Expr* substExpr(ParseContext* parse, Expr* expr, int cursor, ExprList* list);

void substExprList(ParseContext* parse, ExprList* exprs, int cursor, ExprList* list) {
  if (exprs == nullptr) return;
  for (int i = 0; i < exprs->count; i++) {
    exprs->items[i].expr = substExpr(parse, exprs->items[i].expr, cursor, list);
  }
}

void substSelect(ParseContext* parse, Select* select, int cursor, ExprList* list, bool doPrior) {
  while (select != nullptr) {
    substExprList(parse, select->resultList, cursor, list);
    substExprList(parse, select->groupBy, cursor, list);
    substExprList(parse, select->orderBy, cursor, list);
    select->having = substExpr(parse, select->having, cursor, list);
    select->where = substExpr(parse, select->where, cursor, list);
    SrcList* from = select->from;
    for (int i = 0; i < from->count; i++) {
      substSelect(parse, from->items[i].select, cursor, list, true);
      if (from->items[i].flags.isTableFunction) {
        substExprList(parse, from->items[i].u.functionArgs, cursor, list);
      }
    }
    if (!doPrior) break;
    select = select->prior;
  }
}

Expr* substExpr(ParseContext* parse, Expr* expr, int cursor, ExprList* list) {
  zorbel3* db = parse->db;
  if (expr == nullptr) return nullptr;
  if (expr->op == TK_COLUMN_REF && expr->table == cursor) {
    if (expr->column < 0) {
      // The rowid of a subquery is NULL.
      expr->op = TK_NULL;
      return expr;
    }
    Expr* original = list->items[expr->column].expr;
    if (zorbel3ExprIsVector(original)) {
      zorbel3VectorErrorMsg(parse, original);
      return expr;
    }
    Expr* copy = zorbel3ExprDup(db, original, 0);
    if (copy != nullptr && (expr->flags & kExprFromJoin) != 0) {
      copy->rightJoinTable = expr->rightJoinTable;
      copy->flags |= kExprFromJoin;
    }
    zorbel3ExprDelete(db, expr);
    return copy;
  }
  if (!zorbel3ExprMayHaveChildren(expr)) return expr;
  if (expr->op != TK_SUBQUERY_COLUMN) expr->left = substExpr(parse, expr->left, cursor, list);
  expr->right = substExpr(parse, expr->right, cursor, list);
  if ((expr->flags & kExprIsSelect) != 0) {
    substSelect(parse, expr->x.select, cursor, list, true);
  } else {
    substExprList(parse, expr->x.list, cursor, list);
  }
  return expr;
}

// A result expression that calls a function the registry does not flag as
// deterministic (nor constant within the statement), such as random(), has a
// new value at each evaluation, so it must be evaluated once per subquery row:
// copying it into each place the outer query reads the column would give that
// row several values. Subqueries inside the expression count too.
int findVolatileCall(Walker* walker, Expr* expr) {
  if (expr->op == TK_FUNCTION_CALL && (expr->flags & kExprConstFunction) == 0) {
    walker->u.count = 1;
    return kWalkAbort;
  }
  return kWalkContinue;
}

int walkEverySelect(Walker* /*walker*/, Select* /*select*/) { return kWalkContinue; }

bool exprIsVolatile(Expr* expr) {
  Walker walker{};
  walker.exprCallback = findVolatileCall;
  walker.selectCallback = walkEverySelect;
  walker.u.count = 0;
  zorbel::ignoreResult(zorbel3WalkExpr(&walker, expr));
  return walker.u.count != 0;
}

// True when column `column` of the subquery `sub` is volatile in any member.
bool columnIsVolatile(Select* sub, int column) {
  for (Select* member = sub; member != nullptr; member = member->prior) {
    ExprList* list = member->resultList;
    if (column < list->count && exprIsVolatile(list->items[column].expr)) return true;
  }
  return false;
}

// Finds a column reference to the FROM item of `cursor` whose column is
// volatile in the subquery `sub`.
struct VolatileReadSearch {
  Select* sub;
  int cursor;
  bool found;
};

int findVolatileRead(Walker* walker, Expr* expr) {
  auto* search = static_cast<VolatileReadSearch*>(walker->u.pointer);
  if (expr->op == TK_COLUMN_REF && expr->table == search->cursor && expr->column >= 0 &&
      columnIsVolatile(search->sub, expr->column)) {
    search->found = true;
    return kWalkAbort;
  }
  return kWalkContinue;
}

// True when `expr` (or, with `select` set, the whole of `select`) reads a
// volatile column of the subquery `sub` of the FROM item with `cursor`.
bool readsVolatileColumn(Expr* expr, Select* select, Select* sub, int cursor) {
  VolatileReadSearch search{sub, cursor, false};
  Walker walker{};
  walker.exprCallback = findVolatileRead;
  walker.selectCallback = walkEverySelect;
  walker.u.pointer = &search;
  if (select != nullptr) {
    zorbel::ignoreResult(zorbel3WalkSelect(&walker, select));
  } else {
    zorbel::ignoreResult(zorbel3WalkExpr(&walker, expr));
  }
  return search.found;
}

bool anyColumnIsVolatile(Select* sub) {
  for (int i = 0; i < sub->resultList->count; i++) {
    if (columnIsVolatile(sub, i)) return true;
  }
  return false;
}

uint32_t listFlags(const ExprList* list) {
  uint32_t flags = 0;
  if (list == nullptr) return 0;
  for (int i = 0; i < list->count; i++) {
    if (list->items[i].expr != nullptr) flags |= list->items[i].expr->flags;
  }
  return flags;
}

// The flattening rules: true when the subquery of item `index` may be merged
// into `outer` without changing its rows.
bool mayFlatten(ParseContext* parse, Select* outer, int index, bool isAggregate,
                bool subIsAggregate) {
  SrcList* from = outer->from;
  SrcItem* item = &from->items[index];
  Select* sub = item->select;
  if ((parse->db->optFlags & kOptQueryFlattener) != 0) return false;  // 1
  if (subIsAggregate) {                                               // 2
    if (isAggregate || from->count > 1) return false;
    if ((outer->where != nullptr && (outer->where->flags & kExprHasSubquery) != 0) ||
        (listFlags(outer->resultList) & kExprHasSubquery) != 0 ||
        (listFlags(outer->orderBy) & kExprHasSubquery) != 0) {
      return false;
    }
  }
  if (sub->limit != nullptr && outer->limit != nullptr) return false;  // 3
  if (sub->offset != nullptr) return false;
  if ((outer->flags & kSelectIsCompound) != 0 && sub->limit != nullptr) return false;
  if (sub->from->count == 0) return false;  // 4
  if ((sub->flags & kSelectDistinct) != 0) return false;
  if (sub->limit != nullptr && (from->count > 1 || isAggregate)) return false;  // 5
  if ((outer->flags & kSelectDistinct) != 0 && subIsAggregate) return false;    // 6
  if (outer->orderBy != nullptr && sub->orderBy != nullptr) return false;       // 7
  if (isAggregate && sub->orderBy != nullptr) return false;
  if (sub->limit != nullptr && outer->where != nullptr) return false;  // 8
  if (sub->limit != nullptr && (outer->flags & kSelectDistinct) != 0) return false;
  if ((sub->flags & (kSelectRecursive | kSelectMinMaxAggregate)) != 0) return false;  // 9
  if ((item->joinType & kJoinOuter) != 0) return false;                               // 10
  if ((outer->flags & kSelectRecursive) != 0 && sub->prior != nullptr) return false;
  if (sub->prior != nullptr) {  // 11
    if (sub->orderBy != nullptr) return false;
    if (isAggregate || (outer->flags & kSelectDistinct) != 0 || from->count != 1) return false;
    for (Select* member = sub; member != nullptr; member = member->prior) {
      if ((member->flags & (kSelectDistinct | kSelectAggregate)) != 0 ||
          (member->prior != nullptr && member->op != TK_ALL) || member->from->count < 1) {
        return false;
      }
    }
    if (outer->orderBy != nullptr) {
      for (int i = 0; i < outer->orderBy->count; i++) {
        if (outer->orderBy->items[i].u.x.orderByColumn == 0) return false;
      }
    }
  }
  // One value per column and subquery row: a volatile column the outer
  // query reads keeps the subquery.
  if (anyColumnIsVolatile(sub) && readsVolatileColumn(nullptr, outer, sub, item->cursor)) {
    return false;
  }
  return true;
}

}  // namespace

bool zorbel3FlattenSubquery(ParseContext* parse, Select* outer, int index, bool isAggregate,
                            bool subIsAggregate, Table** zombies) {
  zorbel3* db = parse->db;
  if (!mayFlatten(parse, outer, index, isAggregate, subIsAggregate)) return false;
  SrcList* from = outer->from;
  SrcItem* item = &from->items[index];
  int parentCursor = item->cursor;
  Select* sub = item->select;

  const char* savedContext = parse->authContext;
  parse->authContext = item->name;
  zorbel::ignoreResult(queryAuthCheck(parse, kAuthSelect, nullptr, nullptr, nullptr));
  parse->authContext = savedContext;

  // A compound subquery (all UNION ALL) makes the outer query a compound:
  // one copy of it per member, each absorbing one member.
  for (Select* member = sub->prior; member != nullptr; member = member->prior) {
    ExprList* orderBy = outer->orderBy;
    Expr* limit = outer->limit;
    Expr* offset = outer->offset;
    Select* prior = outer->prior;
    outer->orderBy = nullptr;
    outer->from = nullptr;
    outer->prior = nullptr;
    outer->limit = nullptr;
    outer->offset = nullptr;
    Select* copy = zorbel3SelectDup(db, outer, 0);
    outer->offset = offset;
    outer->limit = limit;
    outer->orderBy = orderBy;
    outer->from = from;
    outer->op = TK_ALL;
    if (copy == nullptr) {
      outer->prior = prior;
    } else {
      copy->prior = prior;
      if (prior != nullptr) prior->next = copy;
      copy->next = outer;
      outer->prior = copy;
    }
    if (db->oomRaised) return true;
  }

  zorbel3DbFree(db, item->database);
  zorbel3DbFree(db, item->name);
  zorbel3DbFree(db, item->alias);
  item->database = nullptr;
  item->name = nullptr;
  item->alias = nullptr;
  item->select = nullptr;
  if (item->table != nullptr) {
    Table* table = item->table;
    if (table->refCount == 1) {
      table->nextZombie = *zombies;
      *zombies = table;
    } else {
      table->refCount--;
    }
    item->table = nullptr;
  }

  Select* first = sub;
  Select* member = sub;
  for (Select* parent = outer; parent != nullptr && member != nullptr;
       parent = parent->prior, member = member->prior) {
    SrcList* memberFrom = member->from;
    int memberCount = memberFrom->count;
    uint8_t joinType = 0;
    SrcList* parentFrom = parent->from;
    if (parent == outer) {
      joinType = item->joinType;
    } else {
      // The copies were made without a FROM list: item `index` (0) is new.
      parentFrom = zorbel3SrcListAppend(db, nullptr, nullptr, nullptr);
      parent->from = parentFrom;
      if (parentFrom == nullptr) break;
    }
    int at = parent == outer ? index : 0;
    if (memberCount > 1) {
      if (zorbel3SrcListEnlarge(db, parentFrom, memberCount - 1, at + 1) != ZORBEL_OK) break;
    }
    for (int i = 0; i < memberCount; i++) {
      SrcItem* target = &parentFrom->items[i + at];
      zorbel3IdListDelete(db, target->usingList);
      *target = memberFrom->items[i];
      std::memset(static_cast<void*>(&memberFrom->items[i]), 0, sizeof(SrcItem));
      memberFrom->items[i].cursor = -1;
    }
    parentFrom->items[at].joinType = joinType;
    ExprList* list = parent->resultList;
    for (int i = 0; i < list->count; i++) {
      if (list->items[i].name == nullptr && list->items[i].span != nullptr) {
        char* name = zorbel3DbStrDup(db, list->items[i].span);
        if (name != nullptr) zorbel3Dequote(name);
        list->items[i].name = name;
      }
    }
    if (member->orderBy != nullptr) {
      ExprList* orderBy = member->orderBy;
      for (int i = 0; i < orderBy->count; i++) orderBy->items[i].u.x.orderByColumn = 0;
      parent->orderBy = orderBy;
      member->orderBy = nullptr;
    }
    Expr* where = zorbel3ExprDup(db, member->where, 0);
    if (subIsAggregate) {
      parent->having = parent->where;
      parent->where = where;
      parent->having = zorbel3ExprAnd(db, zorbel3ExprDup(db, member->having, 0), parent->having);
      parent->groupBy = zorbel3ExprListDup(db, member->groupBy, 0);
    } else {
      parent->where = zorbel3ExprAnd(db, where, parent->where);
    }
    if (!db->oomRaised) substSelect(parse, parent, parentCursor, member->resultList, false);
    parent->flags |= member->flags & kSelectDistinct;
    if (member->limit != nullptr) {
      parent->limit = member->limit;
      member->limit = nullptr;
    }
  }
  zorbel3SelectDelete(db, first);
  return true;
}

int zorbel3PushDownWhereTerms(ParseContext* parse, Select* subquery, Expr* where, int cursor) {
  zorbel3* db = parse->db;
  if (where == nullptr) return 0;
  for (Select* member = subquery; member != nullptr; member = member->prior) {
    if ((member->flags & (kSelectAggregate | kSelectRecursive)) != 0) return 0;
  }
  if (subquery->limit != nullptr) return 0;
  int pushed = 0;
  while (where->op == TK_AND) {
    pushed += zorbel3PushDownWhereTerms(parse, subquery, where->right, cursor);
    where = where->left;
  }
  if ((where->flags & kExprFromJoin) != 0) return pushed;
  // A copy of the term inside the subquery would evaluate a volatile column
  // a second time and test another value than the row the outer query sees.
  if (zorbel3ExprIsTableConstant(where, cursor) &&
      !readsVolatileColumn(where, nullptr, subquery, cursor)) {
    pushed++;
    for (Select* member = subquery; member != nullptr; member = member->prior) {
      Expr* copy = zorbel3ExprDup(db, where, 0);
      copy = substExpr(parse, copy, cursor, member->resultList);
      member->where = zorbel3ExprAnd(db, member->where, copy);
    }
  }
  return pushed;
}
