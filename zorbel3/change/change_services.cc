// Small services of the data-change compilers: the database of a table,
// register references, the changed-column test of CHECK constraints, and the
// stand-ins for services of other subsystems that change/ cannot reach yet
// (the authorizer, virtual-table instances, the key information of an index).
#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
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

bool changeResolveTableTrees(ParseContext* parse, Table* table) {
  zorbel3* db = parse->db;
  const int errors = parse->errorCount;
  // The trees belong to the catalog, which frees them through the global
  // allocator: nothing resolution adds to them may come from lookaside.
  zorbel3LookasideDisable(db);
  ExprList* checks = table->checks;
  if (!zorbel3IsView(table) && checks != nullptr && checks->count > 0 &&
      (checks->items[0].expr->flags & kExprResolved) == 0) {
    zorbel3ResolveSelfReference(parse, table, kScopeCheck, nullptr, checks);
  }
  for (Index* index = table->indexes; index != nullptr; index = index->next) {
    if (index->partialWhere != nullptr && (index->partialWhere->flags & kExprResolved) == 0) {
      zorbel3ResolveSelfReference(parse, table, kScopePartialIndex, index->partialWhere, nullptr);
    }
    ExprList* expressions = index->columnExprs;
    if (expressions != nullptr) {
      for (int i = 0; i < expressions->count; i++) {
        Expr* expr = expressions->items[i].expr;
        if (expr != nullptr && (expr->flags & kExprResolved) == 0) {
          zorbel3ResolveSelfReference(parse, table, kScopeIndexExpr, expr, nullptr);
        }
      }
    }
  }
  zorbel3LookasideEnable(db);
  return parse->errorCount == errors && !db->oomRaised;
}

int changeAuthCheck(ParseContext* parse, int /*action*/, const char* /*text1*/,
                    const char* /*text2*/, const char* /*database*/) {
  zorbel3* db = parse->db;
  if (db->authCallback == nullptr || db->initState.busy != 0) return kChangeAuthOk;
  zorbel3ErrorMsg(parse, "the authorizer is not supported yet");
  return kChangeAuthDeny;
}

VTable* changeVirtualTable(ParseContext* parse, Table* table) {
  zorbel3ErrorMsg(parse, "no such module: %s", table->name);
  return nullptr;
}

KeyInfo* changeKeyInfoOfIndex(ParseContext* parse, Index* index) {
  if (parse->errorCount > 0) return nullptr;
  zorbel3* db = parse->db;
  const int count = index->columnCount;
  const int keyCount = index->keyColumnCount;
  KeyInfo* keyInfo = index->uniqueNotNull ? zorbel3KeyInfoAlloc(db, keyCount, count - keyCount)
                                          : zorbel3KeyInfoAlloc(db, count, 0);
  if (keyInfo == nullptr) return nullptr;
  for (int i = 0; i < count; i++) {
    const char* name = index->collations[i];
    keyInfo->collations[i] = name == nullptr || zorbel3_stricmp(name, "BINARY") == 0
                                 ? nullptr
                                 : zorbel3LocateCollSeq(parse, name);
    keyInfo->sortOrders[i] = index->sortOrders[i];
  }
  if (parse->errorCount > 0) {
    zorbel3KeyInfoUnref(keyInfo);
    return nullptr;
  }
  return keyInfo;
}
