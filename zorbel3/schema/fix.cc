// The fixer: checks that a statement stored in the catalog (a view's SELECT,
// a trigger's body and WHEN, an index's table) refers only to objects of its
// own database, ties its FROM items to that database's catalog, and refuses
// host parameters (which, while a catalog is loaded, become NULL instead).
#include "zorbel3/api/connection.h"
#include "zorbel3/schema/schema.h"

void zorbel3FixInit(DbFixer* fixer, ParseContext* parse, int slot, const char* kind,
                    const Token* name) {
  zorbel3* db = parse->db;
  fixer->parse = parse;
  fixer->database = slot >= 0 ? db->dbs[slot].name : nullptr;
  fixer->schema = slot >= 0 ? db->dbs[slot].schema : nullptr;
  fixer->kind = kind;
  fixer->name = name;
  fixer->variablesOnly = slot == 1;
}

int zorbel3FixSrcList(DbFixer* fixer, SrcList* list) {
  if (list == nullptr) return 0;
  zorbel3* db = fixer->parse->db;
  for (int i = 0; i < list->count; i++) {
    SrcItem* item = &list->items[i];
    if (!fixer->variablesOnly) {
      if (item->database != nullptr && fixer->database != nullptr &&
          zorbel3_stricmp(item->database, fixer->database) != 0) {
        zorbel3ErrorMsg(fixer->parse, "%s %T cannot reference objects in database %s", fixer->kind,
                        fixer->name, item->database);
        return 1;
      }
      zorbel3DbFree(db, item->database);
      item->database = nullptr;
      item->schema = fixer->schema;
    }
    if (zorbel3FixSelect(fixer, item->select) != 0) return 1;
    if (zorbel3FixExpr(fixer, item->on) != 0) return 1;
    if (item->flags.isTableFunction && zorbel3FixExprList(fixer, item->u.functionArgs) != 0) {
      return 1;
    }
  }
  return 0;
}

int zorbel3FixSelect(DbFixer* fixer, Select* select) {
  for (; select != nullptr; select = select->prior) {
    if (zorbel3FixExprList(fixer, select->resultList) != 0) return 1;
    if (zorbel3FixSrcList(fixer, select->from) != 0) return 1;
    if (zorbel3FixExpr(fixer, select->where) != 0) return 1;
    if (zorbel3FixExprList(fixer, select->groupBy) != 0) return 1;
    if (zorbel3FixExpr(fixer, select->having) != 0) return 1;
    if (zorbel3FixExprList(fixer, select->orderBy) != 0) return 1;
    if (zorbel3FixExpr(fixer, select->limit) != 0) return 1;
    if (zorbel3FixExpr(fixer, select->offset) != 0) return 1;
  }
  return 0;
}

int zorbel3FixExpr(DbFixer* fixer, Expr* expr) {
  // The left spine is walked in the loop, the rest by recursion; the height
  // limit of trees bounds the depth.
  while (expr != nullptr) {
    if (expr->op == TK_PARAMETER) {
      if (fixer->parse->db->initState.busy) {
        expr->op = TK_NULL;
      } else {
        zorbel3ErrorMsg(fixer->parse, "%s cannot use variables", fixer->kind);
        return 1;
      }
    }
    if (!zorbel3ExprMayHaveChildren(expr)) break;
    if ((expr->flags & kExprIsSelect) != 0) {
      if (zorbel3FixSelect(fixer, expr->x.select) != 0) return 1;
    } else if (zorbel3FixExprList(fixer, expr->x.list) != 0) {
      return 1;
    }
    if (zorbel3FixExpr(fixer, expr->right) != 0) return 1;
    // The left child of a SUBQUERY_COLUMN is shared with another node, which
    // is checked where it is owned.
    if (expr->op == TK_SUBQUERY_COLUMN) break;
    expr = expr->left;
  }
  return 0;
}

int zorbel3FixExprList(DbFixer* fixer, ExprList* list) {
  if (list == nullptr) return 0;
  for (int i = 0; i < list->count; i++) {
    if (zorbel3FixExpr(fixer, list->items[i].expr) != 0) return 1;
  }
  return 0;
}

int zorbel3FixTriggerStep(DbFixer* fixer, TriggerStep* steps) {
  for (TriggerStep* step = steps; step != nullptr; step = step->next) {
    if (zorbel3FixSelect(fixer, step->select) != 0) return 1;
    if (zorbel3FixExpr(fixer, step->where) != 0) return 1;
    if (zorbel3FixExprList(fixer, step->setList) != 0) return 1;
  }
  return 0;
}
