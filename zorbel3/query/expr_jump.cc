// Comparisons (scalar and row-value) and the conditional-jump generators
// zorbel3ExprIfTrue / zorbel3ExprIfFalse that WHERE, HAVING, CHECK and CASE
// use: AND, OR and NOT as jumps, comparisons as single instructions, IN and
// BETWEEN through their own code, anything else through If / IfNot.
#include "zorbel3/api/connection.h"
#include "zorbel3/query/query_int.h"

namespace {

// An integer constant that is not an ON-clause term: true when it is
// non-zero (zorbel3ExprIsInteger), false when zero.
bool exprAlwaysTrue(const Expr* expr) {
  int value = 0;
  if ((expr->flags & kExprFromJoin) != 0) return false;
  if (!zorbel3ExprIsInteger(expr, &value)) return false;
  return value != 0;
}

bool exprAlwaysFalse(const Expr* expr) {
  int value = 0;
  if ((expr->flags & kExprFromJoin) != 0) return false;
  if (!zorbel3ExprIsInteger(expr, &value)) return false;
  return value == 0;
}

bool isComparison(int op) {
  switch (op) {
    case TK_LESS:
    case TK_LESS_EQUAL:
    case TK_GREATER:
    case TK_GREATER_EQUAL:
    case TK_NOT_EQUAL:
    case TK_EQUAL:
      return true;
    default:
      return false;
  }
}

// The opposite comparison (the one true exactly when `op` is false for
// non-NULL operands).
int invertComparison(int op) {
  switch (op) {
    case TK_EQUAL:
      return TK_NOT_EQUAL;
    case TK_NOT_EQUAL:
      return TK_EQUAL;
    case TK_GREATER:
      return TK_LESS_EQUAL;
    case TK_LESS_EQUAL:
      return TK_GREATER;
    case TK_LESS:
      return TK_GREATER_EQUAL;
    case TK_GREATER_EQUAL:
      return TK_LESS;
    default:
      return op;
  }
}

// The subquery of a row-value operand coded once: its first result
// register, or 0 for other operands.
int exprCodeSubselect(ParseContext* parse, Expr* expr) {
  if (expr->op == TK_SELECT) return zorbel3CodeSubselect(parse, expr, 0, false);
  return 0;
}

// Member `field` of the vector `vector`: sets *member to its expression and
// returns its register (coding it when the vector is a ROW_VALUE; *temp is
// then a temporary to release).
int exprVectorRegister(ParseContext* parse, Expr* vector, int field, int selectRegister,
                       Expr** member, int* temp) {
  *temp = 0;
  if (vector->op == TK_REGISTER_REF) {
    *member = zorbel3VectorFieldSubexpr(vector, field);
    return vector->table + field;
  }
  if (vector->op == TK_SELECT) {
    *member = vector->x.select->resultList->items[field].expr;
    return selectRegister + field;
  }
  *member = vector->x.list->items[field].expr;
  return zorbel3ExprCodeTemp(parse, *member, temp);
}

// The kind the jump code dispatches on: a row-value comparison is coded as
// a value and tested like any other expression (kind 0).
int jumpKind(const Expr* expr) {
  int op = expr->op;
  if ((isComparison(op) || op == TK_IS || op == TK_IS_NOT) && zorbel3ExprIsVector(expr->left)) {
    return 0;
  }
  return op;
}

}  // namespace

int codeCompare(ParseContext* parse, Expr* leftExpr, Expr* rightExpr, int op, int left, int right,
                int dest, uint16_t flags) {
  CollSeq* collation = zorbel3BinaryCompareCollSeq(parse, leftExpr, rightExpr);
  char affinity = zorbel3CompareAffinity(leftExpr, zorbel3ExprAffinity(rightExpr));
  int address = zorbel3VdbeAddOp4(parse->vdbe, op, right, dest, left,
                                  reinterpret_cast<const char*>(collation), P4_COLLATION);
  zorbel3VdbeChangeP5(parse->vdbe, static_cast<uint16_t>(static_cast<uint8_t>(affinity) | flags));
  return address;
}

void zorbel3CodeVectorCompare(ParseContext* parse, Expr* expr, int dest, int op, uint16_t p5) {
  Vdbe* program = parse->vdbe;
  Expr* left = expr->left;
  Expr* right = expr->right;
  int size = zorbel3ExprVectorSize(left);
  if (size != zorbel3ExprVectorSize(right) || size < 2) {
    zorbel3ErrorMsg(parse, "row value misused");
    return;
  }
  // All but the last member compare strictly: (a,b) <= (c,d) is decided by
  // a < c unless a = c.
  int strict = op;
  if (strict == TK_LESS_EQUAL) strict = TK_LESS;
  if (strict == TK_GREATER_EQUAL) strict = TK_GREATER;
  int done = zorbel3VdbeMakeLabel(program);
  p5 |= CMP_STORE_P2;
  int leftSelect = exprCodeSubselect(parse, left);
  int rightSelect = exprCodeSubselect(parse, right);
  for (int i = 0;; i++) {
    if (i > 0) zorbel3ExprCachePush(parse);
    Expr* leftMember = nullptr;
    Expr* rightMember = nullptr;
    int temp1 = 0;
    int temp2 = 0;
    int r1 = exprVectorRegister(parse, left, i, leftSelect, &leftMember, &temp1);
    int r2 = exprVectorRegister(parse, right, i, rightSelect, &rightMember, &temp2);
    zorbel::ignoreResult(codeCompare(parse, leftMember, rightMember, strict, r1, r2, dest, p5));
    zorbel3ReleaseTempReg(parse, temp1);
    zorbel3ReleaseTempReg(parse, temp2);
    if (i > 0) zorbel3ExprCachePop(parse);
    if (i == size - 1) break;
    if (strict == TK_EQUAL) {
      zorbel3VdbeAddOp2(program, OP_IfNot, dest, done);
      p5 |= CMP_KEEP_NULL;
    } else if (strict == TK_NOT_EQUAL) {
      zorbel3VdbeAddOp2(program, OP_If, dest, done);
      p5 |= CMP_KEEP_NULL;
    } else {
      zorbel3VdbeAddOp2(program, OP_ElseNotEq, 0, done);
      if (i == size - 2) strict = op;
    }
  }
  zorbel3VdbeResolveLabel(program, done);
}

void zorbel3ExprIfTrue(ParseContext* parse, Expr* expr, int dest, int nullFlag) {
  Vdbe* program = parse->vdbe;
  if (program == nullptr || expr == nullptr) return;
  int temp1 = 0;
  int temp2 = 0;
  int op = jumpKind(expr);
  switch (op) {
    case TK_AND: {
      int skip = zorbel3VdbeMakeLabel(program);
      zorbel3ExprIfFalse(parse, expr->left, skip, nullFlag ^ kJumpIfNull);
      zorbel3ExprCachePush(parse);
      zorbel3ExprIfTrue(parse, expr->right, dest, nullFlag);
      zorbel3VdbeResolveLabel(program, skip);
      zorbel3ExprCachePop(parse);
      break;
    }
    case TK_OR:
      zorbel3ExprIfTrue(parse, expr->left, dest, nullFlag);
      zorbel3ExprCachePush(parse);
      zorbel3ExprIfTrue(parse, expr->right, dest, nullFlag);
      zorbel3ExprCachePop(parse);
      break;
    case TK_NOT:
      zorbel3ExprIfFalse(parse, expr->left, dest, nullFlag);
      break;
    case TK_IS:
    case TK_IS_NOT:
    case TK_LESS:
    case TK_LESS_EQUAL:
    case TK_GREATER:
    case TK_GREATER_EQUAL:
    case TK_NOT_EQUAL:
    case TK_EQUAL: {
      int flags = nullFlag;
      if (op == TK_IS || op == TK_IS_NOT) {
        op = op == TK_IS ? TK_EQUAL : TK_NOT_EQUAL;
        flags = CMP_NULL_EQ;
      }
      int left = zorbel3ExprCodeTemp(parse, expr->left, &temp1);
      int right = zorbel3ExprCodeTemp(parse, expr->right, &temp2);
      zorbel::ignoreResult(codeCompare(parse, expr->left, expr->right, op, left, right, dest,
                                       static_cast<uint16_t>(flags)));
      break;
    }
    case TK_ISNULL:
    case TK_NOTNULL: {
      int operand = zorbel3ExprCodeTemp(parse, expr->left, &temp1);
      zorbel3VdbeAddOp2(program, op, operand, dest);
      break;
    }
    case TK_BETWEEN:
      zorbel3ExprCodeBetween(parse, expr, dest, zorbel3ExprIfTrue, nullFlag);
      break;
    case TK_IN: {
      int isFalse = zorbel3VdbeMakeLabel(program);
      int isNull = nullFlag != 0 ? dest : isFalse;
      zorbel3ExprCodeIN(parse, expr, isFalse, isNull);
      zorbel3VdbeAddOp2(program, OP_Goto, 0, dest);
      zorbel3VdbeResolveLabel(program, isFalse);
      break;
    }
    default:
      if (exprAlwaysTrue(expr)) {
        zorbel3VdbeAddOp2(program, OP_Goto, 0, dest);
      } else if (exprAlwaysFalse(expr)) {
        // never jumps
      } else {
        int value = zorbel3ExprCodeTemp(parse, expr, &temp1);
        zorbel3VdbeAddOp3(program, OP_If, value, dest, nullFlag != 0 ? 1 : 0);
      }
      break;
  }
  zorbel3ReleaseTempReg(parse, temp1);
  zorbel3ReleaseTempReg(parse, temp2);
}

void zorbel3ExprIfFalse(ParseContext* parse, Expr* expr, int dest, int nullFlag) {
  Vdbe* program = parse->vdbe;
  if (program == nullptr || expr == nullptr) return;
  int temp1 = 0;
  int temp2 = 0;
  int op = jumpKind(expr);
  switch (op) {
    case TK_AND:
      zorbel3ExprIfFalse(parse, expr->left, dest, nullFlag);
      zorbel3ExprCachePush(parse);
      zorbel3ExprIfFalse(parse, expr->right, dest, nullFlag);
      zorbel3ExprCachePop(parse);
      break;
    case TK_OR: {
      int skip = zorbel3VdbeMakeLabel(program);
      zorbel3ExprIfTrue(parse, expr->left, skip, nullFlag ^ kJumpIfNull);
      zorbel3ExprCachePush(parse);
      zorbel3ExprIfFalse(parse, expr->right, dest, nullFlag);
      zorbel3VdbeResolveLabel(program, skip);
      zorbel3ExprCachePop(parse);
      break;
    }
    case TK_NOT:
      zorbel3ExprIfTrue(parse, expr->left, dest, nullFlag);
      break;
    case TK_IS:
    case TK_IS_NOT:
    case TK_LESS:
    case TK_LESS_EQUAL:
    case TK_GREATER:
    case TK_GREATER_EQUAL:
    case TK_NOT_EQUAL:
    case TK_EQUAL: {
      int flags = nullFlag;
      int opcode;
      if (op == TK_IS || op == TK_IS_NOT) {
        opcode = op == TK_IS ? TK_NOT_EQUAL : TK_EQUAL;
        flags = CMP_NULL_EQ;
      } else {
        opcode = invertComparison(op);
      }
      int left = zorbel3ExprCodeTemp(parse, expr->left, &temp1);
      int right = zorbel3ExprCodeTemp(parse, expr->right, &temp2);
      zorbel::ignoreResult(codeCompare(parse, expr->left, expr->right, opcode, left, right, dest,
                                       static_cast<uint16_t>(flags)));
      break;
    }
    case TK_ISNULL:
    case TK_NOTNULL: {
      int operand = zorbel3ExprCodeTemp(parse, expr->left, &temp1);
      zorbel3VdbeAddOp2(program, op == TK_ISNULL ? OP_NotNull : OP_IsNull, operand, dest);
      break;
    }
    case TK_BETWEEN:
      zorbel3ExprCodeBetween(parse, expr, dest, zorbel3ExprIfFalse, nullFlag);
      break;
    case TK_IN:
      if (nullFlag != 0) {
        zorbel3ExprCodeIN(parse, expr, dest, dest);
      } else {
        int isNull = zorbel3VdbeMakeLabel(program);
        zorbel3ExprCodeIN(parse, expr, dest, isNull);
        zorbel3VdbeResolveLabel(program, isNull);
      }
      break;
    default:
      if (exprAlwaysFalse(expr)) {
        zorbel3VdbeAddOp2(program, OP_Goto, 0, dest);
      } else if (exprAlwaysTrue(expr)) {
        // never jumps
      } else {
        int value = zorbel3ExprCodeTemp(parse, expr, &temp1);
        zorbel3VdbeAddOp3(program, OP_IfNot, value, dest, nullFlag != 0 ? 1 : 0);
      }
      break;
  }
  zorbel3ReleaseTempReg(parse, temp1);
  zorbel3ReleaseTempReg(parse, temp2);
}

void zorbel3ExprIfFalseDup(ParseContext* parse, Expr* expr, int dest, int nullFlag) {
  zorbel3* db = parse->db;
  Expr* copy = zorbel3ExprDup(db, expr, 0);
  if (!db->oomRaised) zorbel3ExprIfFalse(parse, copy, dest, nullFlag);
  zorbel3ExprDelete(db, copy);
}
