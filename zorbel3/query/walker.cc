// The generic walker over expression trees and SELECTs that name
// resolution, FROM expansion, aggregate analysis and the flattener use.
#include "zorbel3/query/query_int.h"

namespace {

// Visits a node before its children, left before right. The callback may change the node, since
// its fields are read afterwards.
int walkExpr(Walker* walker, Expr* expr) {
  int rc = walker->exprCallback(walker, expr);
  // A result other than kWalkContinue skips the children, but only the abort bit is passed up, so
  // siblings of a skipped subtree are still visited.
  if (rc != kWalkContinue || !zorbel3ExprMayHaveChildren(expr)) return rc & kWalkAbort;
  if (expr->left != nullptr && walkExpr(walker, expr->left) != kWalkContinue) return kWalkAbort;
  if (expr->right != nullptr && walkExpr(walker, expr->right) != kWalkContinue) {
    return kWalkAbort;
  }
  // The flag tells which member of the union x is in use, so it must be tested before either is
  // read.
  if ((expr->flags & kExprIsSelect) != 0) {
    if (zorbel3WalkSelect(walker, expr->x.select) != kWalkContinue) return kWalkAbort;
  } else if (expr->x.list != nullptr) {
    if (zorbel3WalkExprList(walker, expr->x.list) != kWalkContinue) return kWalkAbort;
  }
  return kWalkContinue;
}

}  // namespace

// Serves walkers interested in SELECTs alone, because walkExpr calls the expression callback
// without a null test.
int zorbel3WalkExprNoop(Walker* /*walker*/, Expr* /*expr*/) { return kWalkContinue; }

int zorbel3WalkExpr(Walker* walker, Expr* expr) {
  return expr != nullptr ? walkExpr(walker, expr) : kWalkContinue;
}

int zorbel3WalkExprList(Walker* walker, ExprList* list) {
  if (list == nullptr) return kWalkContinue;
  for (int i = 0; i < list->count; i++) {
    if (zorbel3WalkExpr(walker, list->items[i].expr) != kWalkContinue) return kWalkAbort;
  }
  return kWalkContinue;
}

// Covers one member's own clauses, not its FROM list or the prior members.
int zorbel3WalkSelectExpr(Walker* walker, Select* select) {
  if (zorbel3WalkExprList(walker, select->resultList) != kWalkContinue) return kWalkAbort;
  if (zorbel3WalkExpr(walker, select->where) != kWalkContinue) return kWalkAbort;
  if (zorbel3WalkExprList(walker, select->groupBy) != kWalkContinue) return kWalkAbort;
  if (zorbel3WalkExpr(walker, select->having) != kWalkContinue) return kWalkAbort;
  if (zorbel3WalkExprList(walker, select->orderBy) != kWalkContinue) return kWalkAbort;
  if (zorbel3WalkExpr(walker, select->limit) != kWalkContinue) return kWalkAbort;
  if (zorbel3WalkExpr(walker, select->offset) != kWalkContinue) return kWalkAbort;
  return kWalkContinue;
}

// Enters FROM subqueries and table function arguments; ON expressions are not visited here.
int zorbel3WalkSelectFrom(Walker* walker, Select* select) {
  SrcList* from = select->from;
  if (from == nullptr) return kWalkContinue;
  for (int i = 0; i < from->count; i++) {
    SrcItem* item = &from->items[i];
    if (zorbel3WalkSelect(walker, item->select) != kWalkContinue) return kWalkAbort;
    if (item->flags.isTableFunction &&
        zorbel3WalkExprList(walker, item->u.functionArgs) != kWalkContinue) {
      return kWalkAbort;
    }
  }
  return kWalkContinue;
}

int zorbel3WalkSelect(Walker* walker, Select* select) {
  // Without a SELECT callback of either kind, subqueries are not entered at all.
  if (select == nullptr || (walker->selectCallback == nullptr && walker->selectAfter == nullptr)) {
    return kWalkContinue;
  }
  int rc = kWalkContinue;
  // Raised once for a whole compound, so its members share a depth; each way out below must lower
  // it again.
  walker->selectDepth++;
  for (Select* member = select; member != nullptr; member = member->prior) {
    if (walker->selectCallback != nullptr) {
      rc = walker->selectCallback(walker, member);
      // This also leaves out the remaining prior members and the selectAfter call for this one.
      if (rc != kWalkContinue) break;
    }
    if (zorbel3WalkSelectExpr(walker, member) != kWalkContinue ||
        zorbel3WalkSelectFrom(walker, member) != kWalkContinue) {
      walker->selectDepth--;
      return kWalkAbort;
    }
    // Runs once the member's subqueries are done, so inner SELECTs finish before outer ones.
    if (walker->selectAfter != nullptr) walker->selectAfter(walker, member);
  }
  walker->selectDepth--;
  return rc & kWalkAbort;
}
