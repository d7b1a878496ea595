// Pure properties of expression trees: skipping wrapper nodes, affinity and
// comparison affinity, collating sequences, structural comparison and
// implication, the constant tests (one walker, several strictness levels),
// integer constants, can-be-NULL and affinity-without-effect.
//
// Every function here reads a node's fields past its reduced or token-only
// size only after checking its form (expr.h rule 2).
#include <climits>
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/query/query.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"

namespace {

// Answers questions about expression trees by recursive walks: which affinity or collating
// sequence applies, whether two trees match, whether one condition proves another, and whether a
// value is constant or can be NULL. The small accessors at the top turn fields a shortened node
// lacks into null or 0, and the walks lean on them to stop early. Implication is built on
// structural comparison, and the public constant tests are one walker run at different levels.
// Doubtful cases get the cautious answer, such as "different", "not implied" or "may be NULL". The
// trees are left alone except by the constant walker, which can rewrite parameters.
const Expr* exprLeft(const Expr* expr) {
  return zorbel3ExprMayHaveChildren(expr) ? expr->left : nullptr;
}
const Expr* exprRight(const Expr* expr) {
  return zorbel3ExprMayHaveChildren(expr) ? expr->right : nullptr;
}
const ExprList* exprList(const Expr* expr) {
  // A node holding a subquery in x reports no list, and exprSelect does the reverse, so x is never
  // read as the wrong kind.
  if (!zorbel3ExprMayHaveChildren(expr) || (expr->flags & kExprIsSelect) != 0) return nullptr;
  return expr->x.list;
}
const Select* exprSelect(const Expr* expr) {
  if (!zorbel3ExprMayHaveChildren(expr) || (expr->flags & kExprIsSelect) == 0) return nullptr;
  return expr->x.select;
}
int exprKind(const Expr* expr) {
  if (expr->op == TK_REGISTER_REF && zorbel3ExprIsFullSize(expr)) return expr->op2;
  return expr->op;
}
// The fallback 0 looks the same as a real column 0, so callers that must know the difference need
// the node's form or its table record.
int exprColumn(const Expr* expr) { return zorbel3ExprIsFullSize(expr) ? expr->column : 0; }
int exprTable(const Expr* expr) { return zorbel3ExprIsFullSize(expr) ? expr->table : 0; }
const Table* exprTableRecord(const Expr* expr) {
  return zorbel3ExprIsFullSize(expr) ? expr->tableRecord : nullptr;
}

const Expr* firstResult(const Select* select) {
  // An absent or empty result list gives null, which zorbel3ExprAffinity turns into 0.
  if (select == nullptr || select->resultList == nullptr || select->resultList->count == 0) {
    return nullptr;
  }
  return select->resultList->items[0].expr;
}

}  // namespace

const Expr* zorbel3ExprSkipCollate(const Expr* expr) {
  // Wrappers can be nested, so the loop continues until a node without kExprSkip. The result is
  // null if a wrapper has nothing inside.
  while (expr != nullptr && (expr->flags & kExprSkip) != 0) {
    if ((expr->flags & kExprLikelihood) != 0) {
      // A likelihood wrapper keeps the wrapped expression as its first argument; other wrappers
      // keep it in left.
      const ExprList* args = exprList(expr);
      expr = (args != nullptr && args->count > 0) ? args->items[0].expr : nullptr;
    } else {
      expr = exprLeft(expr);
    }
  }
  return expr;
}

Expr* zorbel3ExprSkipCollate(Expr* expr) {
  // The cast only restores write access the caller already had to its own tree.
  return const_cast<Expr*>(zorbel3ExprSkipCollate(static_cast<const Expr*>(expr)));
}

char zorbel3ExprAffinity(const Expr* expr) {
  expr = zorbel3ExprSkipCollate(expr);
  if (expr == nullptr) return 0;
  if ((expr->flags & kExprGeneric) != 0) return 0;
  int op = exprKind(expr);
  if (op == TK_SELECT && exprSelect(expr) != nullptr) {
    // A subquery used as a value takes the affinity of its first result column.
    return zorbel3ExprAffinity(firstResult(exprSelect(expr)));
  }
  if (op == TK_CAST) {
    // When kExprIntValue is set, u holds a number, so the token pointer must not be read.
    const char* type = (expr->flags & kExprIntValue) != 0 ? nullptr : expr->u.token;
    return zorbel3AffinityType(type, nullptr);
  }
  if (op == TK_COLUMN_REF || op == TK_AGG_COLUMN_REF) {
    // A negative column means the rowid, which has no entry in the table's column array.
    if (exprColumn(expr) < 0) return 'D';
    // A reference with no table (a column of a sorter or ephemeral row made
    // by the code generators) carries its affinity in the node itself.
    const Table* table = exprTableRecord(expr);
    if (table == nullptr) return expr->affinity;
    int column = exprColumn(expr);
    if (column >= table->columnCount) return AFFINITY_INTEGER;
    return table->columns[column].affinity;
  }
  // Column i of a shared subquery takes the affinity of result i. An index outside the result
  // list, or a left operand that is no subquery, gives 0.
  if (op == TK_SUBQUERY_COLUMN) {
    const Expr* shared = expr->left;
    const Select* select = shared != nullptr ? exprSelect(shared) : nullptr;
    int column = exprColumn(expr);
    if (select != nullptr && select->resultList != nullptr && column >= 0 &&
        column < select->resultList->count) {
      return zorbel3ExprAffinity(select->resultList->items[column].expr);
    }
    return 0;
  }
  return expr->affinity;
}

char zorbel3CompareAffinity(const Expr* expr, char other) {
  return zorbel3CompareAffinityLetters(zorbel3ExprAffinity(expr), other);
}

CollSeq* zorbel3ExprCollSeq(ParseContext* parse, const Expr* expr) {
  zorbel3* db = parse->db;
  CollSeq* collation = nullptr;
  const Expr* node = expr;
  // Descends one path until an explicit COLLATE or a table column settles the sequence, and
  // returns null if neither is found.
  while (node != nullptr) {
    if ((node->flags & kExprGeneric) != 0) break;
    int op = node->op;
    // Casts and unary plus are transparent here: +a still has the sequence of column a.
    if (op == TK_CAST || op == TK_UNARY_PLUS) {
      node = exprLeft(node);
      continue;
    }
    // An explicit COLLATE ends the search, so the outermost one on the path wins over anything
    // beneath it.
    if (op == TK_COLLATE || (op == TK_REGISTER_REF && exprKind(node) == TK_COLLATE)) {
      const char* name = (node->flags & kExprIntValue) != 0 ? nullptr : node->u.token;
      collation = zorbel3GetCollSeq(parse, db->encoding, nullptr, name);
      break;
    }
    if ((op == TK_COLUMN_REF || op == TK_AGG_COLUMN_REF || op == TK_REGISTER_REF ||
         op == TK_TRIGGER) &&
        exprTableRecord(node) != nullptr) {
      const Table* table = exprTableRecord(node);
      int column = exprColumn(node);
      // The rowid fails this range test and leaves the sequence null.
      if (column >= 0 && column < table->columnCount) {
        const char* name = table->columns[column].collation;
        // A column without its own sequence name uses the connection's default.
        collation =
            name != nullptr ? zorbel3FindCollSeq(db, db->encoding, name, false) : db->defaultColl;
        if (collation == nullptr) collation = zorbel3GetCollSeq(parse, db->encoding, nullptr, name);
      }
      break;
    }
    // The flag marks trees with a COLLATE inside, so without it there is nothing further to look
    // for.
    if ((node->flags & kExprHasCollate) == 0) break;
    const Expr* left = exprLeft(node);
    // A flagged left operand wins. Otherwise the first flagged list member is followed, and the
    // right operand only when no member is flagged.
    if (left != nullptr && (left->flags & kExprHasCollate) != 0) {
      node = left;
      continue;
    }
    const Expr* nextNode = exprRight(node);
    const ExprList* list = exprList(node);
    if (list != nullptr) {
      for (int i = 0; i < list->count; i++) {
        const Expr* member = list->items[i].expr;
        if (member != nullptr && (member->flags & kExprHasCollate) != 0) {
          nextNode = member;
          break;
        }
      }
    }
    node = nextNode;
  }
  // A sequence without a compare function for this encoding cannot be used.
  if (collation != nullptr && collation->compare == nullptr) {
    collation = zorbel3GetCollSeq(parse, db->encoding, collation, collation->name);
  }
  return collation;
}

CollSeq* zorbel3BinaryCompareCollSeq(ParseContext* parse, const Expr* left, const Expr* right) {
  // Explicit COLLATE on either side beats a column's own sequence, and left beats right within
  // each rank. In a = b COLLATE x, the sequence x is used even if column a has another.
  if (left != nullptr && (left->flags & kExprHasCollate) != 0) {
    return zorbel3ExprCollSeq(parse, left);
  }
  if (right != nullptr && (right->flags & kExprHasCollate) != 0) {
    return zorbel3ExprCollSeq(parse, right);
  }
  CollSeq* collation = zorbel3ExprCollSeq(parse, left);
  if (collation == nullptr) collation = zorbel3ExprCollSeq(parse, right);
  return collation;
}

// Returns 0 for equal trees, 1 when they differ only by a COLLATE at the top, and 2 otherwise.
// Callers that need full equality must test for 0, since 1 is not a match.
int zorbel3ExprCompare(const Expr* a, const Expr* b, int cursor) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : 2;
  uint32_t combined = a->flags | b->flags;
  // With the flag set, u holds a number instead of text, so this must be decided before the token
  // comparison below. A number stored this way never equals one kept as text.
  if ((combined & kExprIntValue) != 0) {
    if ((a->flags & b->flags & kExprIntValue) != 0 && a->u.intValue == b->u.intValue) return 0;
    return 2;
  }
  if (a->op != b->op) {
    // Comparing a COLLATE x with a strips the wrapper, finds equal operands and returns 1. The
    // second test does the same for a wrapper on the other side.
    if (a->op == TK_COLLATE && zorbel3ExprCompare(exprLeft(a), b, cursor) < 2) return 1;
    if (b->op == TK_COLLATE && zorbel3ExprCompare(a, exprLeft(b), cursor) < 2) return 1;
    return 2;
  }
  // Column references skip the text test: they are identified by table and column, so two
  // spellings of one column can match.
  if (a->op != TK_COLUMN_REF && a->op != TK_AGG_COLUMN_REF &&
      (a->u.token != nullptr || b->u.token != nullptr)) {
    if (a->u.token == nullptr || b->u.token == nullptr) return 2;
    if (a->op == TK_FUNCTION_CALL) {
      // Function names match in any case, while other text must be identical.
      if (zorbel3_stricmp(a->u.token, b->u.token) != 0) return 2;
    } else if (std::strcmp(a->u.token, b->u.token) != 0) {
      return a->op == TK_COLLATE ? 1 : 2;
    }
  }
  if ((a->flags & kExprDistinct) != (b->flags & kExprDistinct)) return 2;
  // Token-only nodes have no further fields to compare, so matching kind and text is enough.
  if ((combined & kExprTokenOnly) != 0) return 0;
  // Subqueries are reported as different even when identical; the answer is cautious, not exact.
  if ((combined & kExprIsSelect) != 0) return 2;
  // Any nonzero result in a child makes the parents differ by 2, so a COLLATE difference deeper
  // down is no longer a near match.
  if (zorbel3ExprCompare(exprLeft(a), exprLeft(b), cursor) != 0) return 2;
  if (zorbel3ExprCompare(exprRight(a), exprRight(b), cursor) != 0) return 2;
  if (zorbel3ExprListCompare(exprList(a), exprList(b), cursor) != 0) return 2;
  // Reduced nodes have no column or table fields, so the comparison must end before reading them.
  if ((combined & kExprReduced) != 0 || a->op == TK_STRING_LITERAL) return 0;
  if (a->column != b->column) return 2;
  // A negative table in b stands for the given cursor. With cursor 5, a on table 5 matches b on
  // table -1 but not b on table 3. The rule works one way only, so the argument order matters.
  if (a->table != b->table && (a->table != cursor || b->table >= 0)) return 2;
  return 0;
}

// Returns only 0 or 1. Sort order takes part, and a null list differs from an empty one.
int zorbel3ExprListCompare(const ExprList* a, const ExprList* b, int cursor) {
  if (a == nullptr && b == nullptr) return 0;
  if (a == nullptr || b == nullptr) return 1;
  if (a->count != b->count) return 1;
  for (int i = 0; i < a->count; i++) {
    if (a->items[i].sortOrder != b->items[i].sortOrder) return 1;
    if (zorbel3ExprCompare(a->items[i].expr, b->items[i].expr, cursor) != 0) return 1;
  }
  return 0;
}

bool zorbel3ExprImpliesExpr(const Expr* e1, const Expr* e2, int cursor) {
  // A false result from this function means the implication was not proved, not that it is wrong.
  if (zorbel3ExprCompare(e1, e2, cursor) == 0) return true;
  if (e1 == nullptr || e2 == nullptr) return false;
  // Either side is enough: x = 1 implies x = 1 OR y = 2.
  if (e2->op == TK_OR && (zorbel3ExprImpliesExpr(e1, exprLeft(e2), cursor) ||
                          zorbel3ExprImpliesExpr(e1, exprRight(e2), cursor))) {
    return true;
  }
  // e1 true implies its left operand not NULL, except for the operators
  // that can be true of a NULL operand: IS, IS NOT, ISNULL, and OR (whose
  // other side may make it true).
  if (e2->op == TK_NOTNULL && e1->op != TK_ISNULL && e1->op != TK_IS && e1->op != TK_IS_NOT &&
      e1->op != TK_OR) {
    // Only the left operand is tried, so x > 5 proves x NOTNULL but 5 < x does not.
    const Expr* operand = zorbel3ExprSkipCollate(exprLeft(e1));
    if (operand != nullptr && zorbel3ExprCompare(operand, exprLeft(e2), cursor) == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Constant tests

namespace {

// The numeric order matters: the walker compares levels with <, and levels from kOrFunction up
// accept every plain function call. A new level has to be placed with that in mind.
enum class ConstLevel { kConstant = 1, kNotJoin = 2, kTable = 3, kOrFunction = 4, kInit = 5 };

// Walks `expr` in pre-order; false as soon as a node is not constant at
// `level`. Level 5 rewrites parameters to NULL as it goes.
bool exprWalkConstant(Expr* expr, ConstLevel level, int cursor) {
  if (expr == nullptr) return true;
  // At this level a term marked as coming from a join condition disqualifies the whole expression,
  // even if it is a literal.
  if (level == ConstLevel::kNotJoin && (expr->flags & kExprFromJoin) != 0) return false;
  switch (expr->op) {
    case TK_FUNCTION_CALL:
      // Below kOrFunction a call passes only if flagged as a constant function; its arguments are
      // still walked afterwards.
      if (level < ConstLevel::kOrFunction && (expr->flags & kExprConstFunction) == 0) {
        return false;
      }
      break;
    case TK_IDENTIFIER:
    case TK_COLUMN_REF:
    case TK_AGG_FUNCTION_CALL:
    case TK_AGG_COLUMN_REF:
      // At kTable, columns of the one given cursor count as fixed, since they do not change within
      // a row.
      if (level == ConstLevel::kTable && exprTable(expr) == cursor) break;
      return false;
    case TK_PARAMETER:
      if (level == ConstLevel::kInit) {
        // The rewrite is permanent: parameters already passed stay NULL even if a later node makes
        // the walk return false.
        expr->op = TK_NULL;
      } else if (level == ConstLevel::kOrFunction) {
        // Only kOrFunction rejects parameters. The three lower levels treat them as constant.
        return false;
      }
      break;
    default:
      break;
  }
  if (!zorbel3ExprMayHaveChildren(expr)) return true;
  if ((expr->flags & kExprIsSelect) != 0) return false;  // subqueries are never constant
  if (!exprWalkConstant(expr->left, level, cursor)) return false;
  if (!exprWalkConstant(expr->right, level, cursor)) return false;
  if (expr->x.list != nullptr) {
    for (int i = 0; i < expr->x.list->count; i++) {
      if (!exprWalkConstant(expr->x.list->items[i].expr, level, cursor)) return false;
    }
  }
  return true;
}

}  // namespace

// Takes a non-const tree because the shared walker may write, though it does not at this level.
// The cursor argument is ignored outside kTable.
bool zorbel3ExprIsConstant(Expr* expr) { return exprWalkConstant(expr, ConstLevel::kConstant, 0); }

bool zorbel3ExprIsConstantNotJoin(Expr* expr) {
  return exprWalkConstant(expr, ConstLevel::kNotJoin, 0);
}

bool zorbel3ExprIsTableConstant(Expr* expr, int cursor) {
  return exprWalkConstant(expr, ConstLevel::kTable, cursor);
}

// With isInit set, parameters become NULL and pass; without it, a single parameter makes the
// answer false.
bool zorbel3ExprIsConstantOrFunction(Expr* expr, uint8_t isInit) {
  return exprWalkConstant(expr, isInit != 0 ? ConstLevel::kInit : ConstLevel::kOrFunction, 0);
}

bool zorbel3ExprIsInteger(const Expr* expr, int* value) {
  if (expr == nullptr) return false;
  // Only literals stored as numbers are recognized. On a false return, *value is left untouched.
  if ((expr->flags & kExprIntValue) != 0) {
    *value = expr->u.intValue;
    return true;
  }
  switch (expr->op) {
    case TK_UNARY_PLUS:
      return zorbel3ExprIsInteger(exprLeft(expr), value);
    case TK_NEGATE: {
      int inner = 0;
      // Negating INT_MIN would overflow int, so it is refused. For -(+5) the inner call gives 5
      // and the result is -5.
      if (!zorbel3ExprIsInteger(exprLeft(expr), &inner) || inner == INT_MIN) return false;
      *value = -inner;
      return true;
    }
    default:
      return false;
  }
}

bool zorbel3ExprCanBeNull(const Expr* expr) {
  // A sign does not change whether a value is NULL, so only the operand matters.
  while (expr != nullptr && (expr->op == TK_UNARY_PLUS || expr->op == TK_NEGATE)) {
    expr = exprLeft(expr);
  }
  if (expr == nullptr) return true;
  switch (exprKind(expr)) {
    case TK_INTEGER_LITERAL:
    case TK_STRING_LITERAL:
    case TK_FLOAT_LITERAL:
    case TK_BLOB_LITERAL:
      return false;
    case TK_COLUMN_REF:
      // A column from the right side of a LEFT JOIN is NULL for unmatched
      // rows, its rowid included.
      if ((expr->flags & kExprCanBeNull) != 0 || exprTableRecord(expr) == nullptr) return true;
      // A rowid is never NULL unless the join check above applied, and it must be handled before
      // the column array is indexed.
      if (exprColumn(expr) < 0) return false;
      {
        const Table* table = exprTableRecord(expr);
        int column = exprColumn(expr);
        return column >= table->columnCount || table->columns[column].notNull == 0;
      }
    default:
      return true;
  }
}

// True means that applying the affinity would leave the value as it is, so that step can be
// skipped. False is the cautious default.
bool zorbel3ExprNeedsNoAffinityChange(const Expr* expr, char affinity) {
  if (affinity == 'A') return true;
  // A minus makes a number of any operand: -'abc' is the integer 0 and
  // -x'01' is 0 as well, so TEXT (or any) affinity would change them; only
  // the numeric literals and the rowid keep their answer under a minus.
  bool negated = false;
  while (expr != nullptr && (expr->op == TK_UNARY_PLUS || expr->op == TK_NEGATE)) {
    // Two minus signs still count as negated, because the first already turned the operand into a
    // number.
    if (expr->op == TK_NEGATE) negated = true;
    expr = exprLeft(expr);
  }
  if (expr == nullptr) return false;
  switch (exprKind(expr)) {
    case TK_INTEGER_LITERAL:
      return affinity == 'D' || affinity == 'C';
    case TK_FLOAT_LITERAL:
      return affinity == 'E' || affinity == 'C';
    case TK_STRING_LITERAL:
      return affinity == 'B' && !negated;
    case TK_BLOB_LITERAL:
      return !negated;
    case TK_COLUMN_REF:
      // Of the columns only the rowid qualifies, as its values are integers; the value stored in
      // an ordinary column is not known here.
      return exprColumn(expr) < 0 && (affinity == 'D' || affinity == 'C');
    default:
      return false;
  }
}
