// Constant expressions evaluated at compile time: the value of a column
// default (for rows stored before the column existed, and for ALTER TABLE
// ... ADD COLUMN, which must know the default is a value). Only literals
// qualify, possibly negated, cast or wrapped in a unary plus; any other
// expression has no compile-time value (no cell, and no error).
//
// zorbel3ValueFromExpr is declared with the value cells in vm/vm.h, whose
// layer cannot see the expression trees; it is defined here, with them.
#include <cstdint>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/query/query_int.h"
#include "zorbel3/vm/vm.h"

namespace {

// A new cell of `db`, or null with the fault raised.
Mem* newCell(zorbel3* db) {
  Mem* cell = zorbel3ValueNew(db);
  if (cell == nullptr) zorbel3OomFault(db);
  return cell;
}

// Ends an evaluation that ran out of memory: frees `cell` and reports it.
int outOfMemory(zorbel3* db, Mem* cell, Mem** out) {
  zorbel3ValueFree(cell);
  *out = nullptr;
  zorbel3OomFault(db);
  return ZORBEL_NOMEM;
}

int evaluate(zorbel3* db, const Expr* expr, uint8_t encoding, char affinity, Mem** out) {
  *out = nullptr;
  while (expr != nullptr && (expr->op == TK_UNARY_PLUS || expr->op == TK_SPAN)) {
    expr = expr->left;
  }
  if (expr == nullptr) return ZORBEL_OK;
  int op = expr->op;
  // A node the code generator turned into a register reference still says
  // what it was.
  if (op == TK_REGISTER_REF) op = expr->op2;

  if (op == TK_CAST) {
    const char* type = (expr->flags & kExprIntValue) != 0 ? nullptr : expr->u.token;
    const char castTo = zorbel3AffinityType(type, nullptr);
    if (int rc = evaluate(db, expr->left, encoding, castTo, out); rc != ZORBEL_OK) return rc;
    if (*out == nullptr) return ZORBEL_OK;
    if (zorbel3VdbeMemCast(*out, castTo, ZORBEL_UTF8) != ZORBEL_OK ||
        zorbel3ValueApplyAffinity(*out, affinity, ZORBEL_UTF8) != ZORBEL_OK) {
      return outOfMemory(db, *out, out);
    }
    return ZORBEL_OK;
  }

  // A minus sign directly on a numeric literal belongs to the literal, so
  // that -9223372036854775808 reads as the integer it is.
  const char* prefix = "";
  int64_t sign = 1;
  if (op == TK_NEGATE && expr->left != nullptr &&
      (expr->left->op == TK_INTEGER_LITERAL || expr->left->op == TK_FLOAT_LITERAL)) {
    expr = expr->left;
    op = expr->op;
    prefix = "-";
    sign = -1;
  }

  if (op == TK_STRING_LITERAL || op == TK_FLOAT_LITERAL || op == TK_INTEGER_LITERAL) {
    Mem* cell = newCell(db);
    if (cell == nullptr) return ZORBEL_NOMEM;
    if ((expr->flags & kExprIntValue) != 0) {
      zorbel3VdbeMemSetInt64(cell, sign * expr->u.intValue);
    } else {
      char* text = zorbel3MPrintf(db, "%s%s", prefix, expr->u.token);
      if (text == nullptr ||
          zorbel3VdbeMemSetStr(cell, text, -1, ZORBEL_UTF8, ZORBEL_DYNAMIC) != ZORBEL_OK) {
        return outOfMemory(db, cell, out);
      }
    }
    // A number keeps its numeric value where no affinity asks for one.
    if (op != TK_STRING_LITERAL && affinity == AFFINITY_BLOB) affinity = AFFINITY_NUMERIC;
    if (zorbel3ValueApplyAffinity(cell, affinity, ZORBEL_UTF8) != ZORBEL_OK) {
      return outOfMemory(db, cell, out);
    }
    if ((cell->flags & (CELL_INT | CELL_REAL)) != 0) cell->flags &= ~CELL_TEXT;
    if (encoding != ZORBEL_UTF8 && zorbel3VdbeChangeEncoding(cell, encoding) != ZORBEL_OK) {
      return outOfMemory(db, cell, out);
    }
    *out = cell;
    return ZORBEL_OK;
  }

  if (op == TK_NEGATE) {
    if (int rc = evaluate(db, expr->left, encoding, affinity, out); rc != ZORBEL_OK) return rc;
    Mem* cell = *out;
    if (cell == nullptr) return ZORBEL_OK;
    if (zorbel3VdbeMemNumerify(cell) != ZORBEL_OK) return outOfMemory(db, cell, out);
    if ((cell->flags & CELL_REAL) != 0) {
      zorbel3VdbeMemSetDouble(cell, -cell->value.realValue);
    } else if (cell->value.intValue == INT64_MIN) {
      zorbel3VdbeMemSetDouble(cell, 9223372036854775808.0);
    } else {
      zorbel3VdbeMemSetInt64(cell, -cell->value.intValue);
    }
    if (zorbel3ValueApplyAffinity(cell, affinity, encoding) != ZORBEL_OK) {
      return outOfMemory(db, cell, out);
    }
    return ZORBEL_OK;
  }

  if (op == TK_NULL) {
    *out = newCell(db);
    return *out != nullptr ? ZORBEL_OK : ZORBEL_NOMEM;
  }

  if (op == TK_BLOB_LITERAL) {
    // The token is x'...': the digits run from the third byte to the quote.
    const char* digits = expr->u.token + 2;
    const int length = zorbel3Strlen30(digits) - 1;
    Mem* cell = newCell(db);
    if (cell == nullptr) return ZORBEL_NOMEM;
    void* blob = zorbel3HexToBlob(db, digits, length);
    if (blob == nullptr || zorbel3VdbeMemSetStr(cell, static_cast<const char*>(blob), length / 2, 0,
                                                ZORBEL_DYNAMIC) != ZORBEL_OK) {
      return outOfMemory(db, cell, out);
    }
    *out = cell;
    return ZORBEL_OK;
  }
  return ZORBEL_OK;
}

}  // namespace

int zorbel3ValueFromExpr(zorbel3* db, const Expr* expr, uint8_t encoding, char affinity,
                         Mem** out) {
  return evaluate(db, expr, encoding, affinity, out);
}
