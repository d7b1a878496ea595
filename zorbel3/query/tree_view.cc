// The text rendering of expression and query trees (see tree_view.h): node
// kind names and the recursive printers for nodes, lists, FROM lists, WITH
// clauses and compound SELECTs.
#include "zorbel3/query/tree_view.h"

#include "zorbel3/query/query.h"

namespace {

// Renders expression and query trees as one line of text by appending to the caller's accumulator,
// without changing or freeing any tree. The public printers turn a null tree into "null"; the
// helpers in the unnamed namespace dereference at once, so they must be reached through a caller
// that has tested the pointer. Control is mutually recursive: an expression can lead to a list or
// a SELECT, and a SELECT leads back to expressions, lists and FROM items. Recursion therefore goes
// as deep as the tree is nested.
struct KindName {
  int op;
  const char* name;
};

// Searched from the top by a linear scan, so order matters only if a code were listed twice: the
// first entry would win. A kind missing here still prints, as "op" and its number.
constexpr KindName kKindNames[] = {
    {TK_INTEGER_LITERAL, "INTEGER"},
    {TK_FLOAT_LITERAL, "FLOAT"},
    {TK_STRING_LITERAL, "STRING"},
    {TK_BLOB_LITERAL, "BLOB"},
    {TK_NULL, "NULL"},
    {TK_PARAMETER, "PARAMETER"},
    {TK_IDENTIFIER, "ID"},
    {TK_DOT, "DOT"},
    {TK_COLUMN_REF, "COLUMN"},
    {TK_AGG_COLUMN_REF, "AGG_COLUMN"},
    {TK_TRIGGER, "TRIGGER"},
    {TK_OR, "OR"},
    {TK_AND, "AND"},
    {TK_NOT, "NOT"},
    {TK_IS, "IS"},
    {TK_IS_NOT, "IS_NOT"},
    {TK_ISNULL, "ISNULL"},
    {TK_NOTNULL, "NOTNULL"},
    {TK_NOT_EQUAL, "NE"},
    {TK_EQUAL, "EQ"},
    {TK_GREATER, "GT"},
    {TK_LESS_EQUAL, "LE"},
    {TK_LESS, "LT"},
    {TK_GREATER_EQUAL, "GE"},
    {TK_BIT_AND, "BITAND"},
    {TK_BIT_OR, "BITOR"},
    {TK_SHIFT_LEFT, "LSHIFT"},
    {TK_SHIFT_RIGHT, "RSHIFT"},
    {TK_PLUS, "PLUS"},
    {TK_MINUS, "MINUS"},
    {TK_STAR, "STAR"},
    {TK_SLASH, "SLASH"},
    {TK_PERCENT, "REM"},
    {TK_CONCAT, "CONCAT"},
    {TK_BIT_NOT, "BITNOT"},
    {TK_NEGATE, "NEGATE"},
    {TK_UNARY_PLUS, "UPLUS"},
    {TK_BETWEEN, "BETWEEN"},
    {TK_IN, "IN"},
    {TK_CASE, "CASE"},
    {TK_CAST, "CAST"},
    {TK_COLLATE, "COLLATE"},
    {TK_SPAN, "SPAN"},
    {TK_FUNCTION_CALL, "FUNCTION"},
    {TK_AGG_FUNCTION_CALL, "AGG_FUNCTION"},
    {TK_RAISE, "RAISE"},
    {TK_SELECT, "SELECT"},
    {TK_EXISTS, "EXISTS"},
    {TK_SUBQUERY_COLUMN, "SUBQUERY_COLUMN"},
    {TK_ROW_VALUE, "ROW_VALUE"},
    {TK_REGISTER_REF, "REGISTER"},
    {TK_ALL_COLUMNS, "ALL_COLUMNS"},
};

// Needs a non-null `with`. The closing "] " carries its own space because the SELECT follows
// directly, as in "WITH[t AS (SELECT ...)] (SELECT ...)".
void viewWith(StrAccum* out, const With* with) {
  zorbel3StrAccumAppendAll(out, "WITH[");
  for (int i = 0; i < with->count; i++) {
    const CommonTableExpr& cte = with->ctes[i];
    if (i > 0) zorbel3StrAccumAppendAll(out, ", ");
    zorbel3XPrintf(out, "%s", cte.name != nullptr ? cte.name : "?");
    // Tested here because the list printer would write "null" for a table declared without column
    // names.
    if (cte.columns != nullptr) zorbel3TreeViewExprList(out, cte.columns);
    zorbel3StrAccumAppendAll(out, " AS ");
    zorbel3TreeViewSelect(out, cte.select);
  }
  zorbel3StrAccumAppendAll(out, "] ");
}

// Prints one member alone and ignores `op`, `prior` and `with`, which its callers handle.
void viewSimpleSelect(StrAccum* out, const Select* select) {
  zorbel3StrAccumAppendAll(out, "(SELECT");
  if ((select->flags & kSelectDistinct) != 0) zorbel3StrAccumAppendAll(out, " DISTINCT");
  if ((select->flags & kSelectValues) != 0) zorbel3StrAccumAppendAll(out, " VALUES");
  zorbel3StrAccumAppendAll(out, " cols:");
  zorbel3TreeViewExprList(out, select->resultList);
  // A query without FROM normally has an empty list rather than a null one, so the count decides
  // whether the label appears.
  if (select->from != nullptr && select->from->count > 0) {
    zorbel3StrAccumAppendAll(out, " from:");
    zorbel3TreeViewSrcList(out, select->from);
  }
  struct Part {
    const char* label;
    const Expr* expr;
    const ExprList* list;
  };
  // The row order is the printed order. Each row fills at most one of `expr` and `list`; when both
  // are null the clause is absent and its label is skipped too.
  const Part parts[] = {
      {" where:", select->where, nullptr},   {" groupby:", nullptr, select->groupBy},
      {" having:", select->having, nullptr}, {" orderby:", nullptr, select->orderBy},
      {" limit:", select->limit, nullptr},   {" offset:", select->offset, nullptr},
  };
  for (const Part& part : parts) {
    if (part.expr != nullptr) {
      zorbel3StrAccumAppendAll(out, part.label);
      zorbel3TreeViewExpr(out, part.expr);
    } else if (part.list != nullptr) {
      zorbel3StrAccumAppendAll(out, part.label);
      zorbel3TreeViewExprList(out, part.list);
    }
  }
  zorbel3StrAccumAppendAll(out, ")");
}

const char* compoundName(int op) {
  switch (op) {
    case TK_UNION:
      return "UNION";
    case TK_ALL:
      return "UNION_ALL";
    case TK_EXCEPT:
      return "EXCEPT";
    case TK_INTERSECT:
      return "INTERSECT";
    default:
      return "COMPOUND";
  }
}

// Starts at the rightmost member and recurses through `prior`, so the nesting shows left-to-right
// grouping. For a UNION b UNION ALL c it gets c, whose op is TK_ALL, and prints "(UNION_ALL (UNION
// a b) c)".
void viewSelectChain(StrAccum* out, const Select* select) {
  // The `prior` test also ends the recursion for a member that has a compound op but no left
  // neighbour.
  if (select->op == TK_SELECT || select->prior == nullptr) {
    viewSimpleSelect(out, select);
    return;
  }
  zorbel3XPrintf(out, "(%s ", compoundName(select->op));
  viewSelectChain(out, select->prior);
  zorbel3StrAccumAppendAll(out, " ");
  viewSimpleSelect(out, select);
  zorbel3StrAccumAppendAll(out, ")");
}

}  // namespace

const char* zorbel3TreeViewKindName(int op) {
  for (const KindName& kind : kKindNames) {
    if (kind.op == op) return kind.name;
  }
  return nullptr;
}

// Writes the kind, then the node's own value, then its children, so a + 5 on unresolved names
// gives "(PLUS (ID a) (INTEGER 5))". Absent children leave no placeholder: a lone operand looks
// the same whether it hangs on the left or the right.
void zorbel3TreeViewExpr(StrAccum* out, const Expr* expr) {
  if (expr == nullptr) {
    zorbel3StrAccumAppendAll(out, "null");
    return;
  }
  const char* kind = zorbel3TreeViewKindName(expr->op);
  if (kind != nullptr) {
    zorbel3XPrintf(out, "(%s", kind);
  } else {
    zorbel3XPrintf(out, "(op%d", expr->op);
  }
  // The flag tells which member of the union `u` is in use, so it must be tested before `u.token`
  // is read as a pointer.
  if ((expr->flags & kExprIntValue) != 0) {
    zorbel3XPrintf(out, " %d", expr->u.intValue);
  } else if (expr->u.token != nullptr) {
    zorbel3XPrintf(out, " %s", expr->u.token);
  }
  // `table` and `column` are read only from full-size nodes. A column reference with token a,
  // cursor 0 and column 2 prints "(COLUMN a 0.2)".
  if (zorbel3ExprIsFullSize(expr)) {
    if (expr->op == TK_PARAMETER) zorbel3XPrintf(out, " #%d", expr->column);
    if (expr->op == TK_COLUMN_REF || expr->op == TK_AGG_COLUMN_REF) {
      zorbel3XPrintf(out, " %d.%d", expr->table, expr->column);
    }
    if (expr->op == TK_SUBQUERY_COLUMN) zorbel3XPrintf(out, " [%d]", expr->column);
    if (expr->op == TK_REGISTER_REF) zorbel3XPrintf(out, " r%d", expr->table);
  }
  if (zorbel3ExprMayHaveChildren(expr)) {
    // For a subquery column the bracketed index printed above stands in for the left operand.
    if (expr->left != nullptr && expr->op != TK_SUBQUERY_COLUMN) {
      zorbel3StrAccumAppendAll(out, " ");
      zorbel3TreeViewExpr(out, expr->left);
    }
    if (expr->right != nullptr) {
      zorbel3StrAccumAppendAll(out, " ");
      zorbel3TreeViewExpr(out, expr->right);
    }
    // `x` is a union as well: kExprIsSelect must be checked before choosing the SELECT or the
    // list.
    if ((expr->flags & kExprIsSelect) != 0) {
      zorbel3StrAccumAppendAll(out, " ");
      zorbel3TreeViewSelect(out, expr->x.select);
    } else if (expr->x.list != nullptr) {
      zorbel3StrAccumAppendAll(out, " ");
      zorbel3TreeViewExprList(out, expr->x.list);
    }
  }
  zorbel3StrAccumAppendAll(out, ")");
}

// An empty list prints "[]", which keeps it distinct from a null one. Any nonzero sort order
// counts as DESC.
void zorbel3TreeViewExprList(StrAccum* out, const ExprList* list) {
  if (list == nullptr) {
    zorbel3StrAccumAppendAll(out, "null");
    return;
  }
  zorbel3StrAccumAppendAll(out, "[");
  for (int i = 0; i < list->count; i++) {
    const ExprListItem& item = list->items[i];
    if (i > 0) zorbel3StrAccumAppendAll(out, ", ");
    zorbel3TreeViewExpr(out, item.expr);
    if (item.name != nullptr) zorbel3XPrintf(out, " AS %s", item.name);
    if (item.sortOrder != 0) zorbel3StrAccumAppendAll(out, " DESC");
  }
  zorbel3StrAccumAppendAll(out, "]");
}

void zorbel3TreeViewIdList(StrAccum* out, const IdList* list) {
  if (list == nullptr) {
    zorbel3StrAccumAppendAll(out, "null");
    return;
  }
  zorbel3StrAccumAppendAll(out, "(");
  for (int i = 0; i < list->count; i++) {
    if (i > 0) zorbel3StrAccumAppendAll(out, ", ");
    zorbel3XPrintf(out, "%s", list->items[i].name != nullptr ? list->items[i].name : "?");
  }
  zorbel3StrAccumAppendAll(out, ")");
}

// Parts of an item appear only when set. A left outer join (0x08 | 0x20) to main.u aliased x
// prints "join=0x28 main.u AS x", and a subquery has no name, so it starts with its SELECT.
void zorbel3TreeViewSrcList(StrAccum* out, const SrcList* list) {
  if (list == nullptr) {
    zorbel3StrAccumAppendAll(out, "null");
    return;
  }
  zorbel3StrAccumAppendAll(out, "[");
  for (int i = 0; i < list->count; i++) {
    const SrcItem& item = list->items[i];
    if (i > 0) zorbel3StrAccumAppendAll(out, ", ");
    if (item.joinType != 0) zorbel3XPrintf(out, "join=0x%02x ", item.joinType);
    if (item.database != nullptr) zorbel3XPrintf(out, "%s.", item.database);
    if (item.name != nullptr) zorbel3XPrintf(out, "%s", item.name);
    // The flags here and at INDEXED BY select the member of `u`; reading it without them could
    // treat a name as an argument list.
    if (item.flags.isTableFunction) zorbel3TreeViewExprList(out, item.u.functionArgs);
    if (item.select != nullptr) zorbel3TreeViewSelect(out, item.select);
    if (item.alias != nullptr) zorbel3XPrintf(out, " AS %s", item.alias);
    if (item.flags.isIndexedBy) zorbel3XPrintf(out, " INDEXED BY %s", item.u.indexedBy);
    if (item.flags.notIndexed) zorbel3StrAccumAppendAll(out, " NOT INDEXED");
    if (item.on != nullptr) {
      zorbel3StrAccumAppendAll(out, " ON ");
      zorbel3TreeViewExpr(out, item.on);
    }
    if (item.usingList != nullptr) {
      zorbel3StrAccumAppendAll(out, " USING ");
      zorbel3TreeViewIdList(out, item.usingList);
    }
  }
  zorbel3StrAccumAppendAll(out, "]");
}

// The WITH clause is taken from the member passed in and printed once, ahead of the whole
// compound. Subqueries and common table expressions come back through this function, so each can
// show a WITH of its own.
void zorbel3TreeViewSelect(StrAccum* out, const Select* select) {
  if (select == nullptr) {
    zorbel3StrAccumAppendAll(out, "null");
    return;
  }
  if (select->with != nullptr) viewWith(out, select->with);
  viewSelectChain(out, select);
}
