// Small services of the data-change compilers: the database of a table,
// register references, the changed-column test of CHECK constraints, and the
// stand-in for virtual-table instances.
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change_int.h"

int changeTableSlot(zorbel3* db, const Table* table) {
  return zorbel3SchemaToIndex(db, table->schema);
}

void changeExprToRegister(Expr* expr, int reg) {
  expr->op2 = expr->op;
  expr->op = TK_REGISTER_REF;
  expr->table = reg;
  expr->flags &= ~kExprSkip;
}

bool changeExprReadsChangedColumn(const Expr* expr, const int* changed, bool rowidChanged) {
  if (expr == nullptr) return false;
  if (expr->op == TK_COLUMN_REF && expr->table < 0) {
    if (expr->column < 0) return rowidChanged;
    return changed[expr->column] >= 0;
  }
  if (!zorbel3ExprMayHaveChildren(expr)) return false;
  if (changeExprReadsChangedColumn(expr->left, changed, rowidChanged) ||
      changeExprReadsChangedColumn(expr->right, changed, rowidChanged)) {
    return true;
  }
  if ((expr->flags & kExprIsSelect) == 0 && expr->x.list != nullptr) {
    const ExprList* list = expr->x.list;
    for (int i = 0; i < list->count; i++) {
      if (changeExprReadsChangedColumn(list->items[i].expr, changed, rowidChanged)) return true;
    }
  }
  // A subquery cannot appear in a CHECK constraint; one that did would be
  // checked every time.
  return (expr->flags & kExprIsSelect) != 0;
}

VTable* changeVirtualTable(ParseContext* parse, Table* table) {
  zorbel3ErrorMsg(parse, "no such module: %s", table->name);
  return nullptr;
}
