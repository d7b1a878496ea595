// WHERE analysis: the clause split into terms, the analysis of each term
// (which table and column it constrains, with what operator, which tables it
// needs) and the virtual terms derived from it (commuted copies, BETWEEN
// bounds, OR-to-IN, LIKE ranges, virtual-table MATCH, row-value members);
// the table masks of expressions; the scan of the terms usable for one
// column, following column = column equivalences.
#include <cstring>

#include "zorbel3/api/func.h"
#include "zorbel3/func/func.h"
#include "zorbel3/query/where_int.h"
#include "zorbel3/vm/vm.h"

namespace {

// ---------------------------------------------------------------------------
// Small properties of terms

bool allowedOp(int op) {
  return op == TK_IN || (op >= TK_EQUAL && op <= TK_GREATER_EQUAL) || op == TK_IS ||
         op == TK_ISNULL;
}

uint16_t operatorMask(int op) {
  if (op == TK_IN) return kWoIn;
  if (op == TK_ISNULL) return kWoIsNull;
  if (op == TK_IS) return kWoIs;
  return static_cast<uint16_t>(kWoEq << (op - TK_EQUAL));
}

// Swaps the operands of a comparison and mirrors its operator. The
// collation the comparison uses must not change: the binary collation rule
// prefers an explicit COLLATE on the left, then on the right, then the
// left's own; so when both sides carry COLLATE the new left (the old right)
// loses its mark, and when neither does but the old left has a collation of
// its own, the old left is marked as if it carried one.
void exprCommute(ParseContext* parse, Expr* expr) {
  uint32_t collateRight = expr->right->flags & kExprHasCollate;
  uint32_t collateLeft = expr->left->flags & kExprHasCollate;
  if (collateRight == collateLeft) {
    if (collateRight != 0) {
      expr->right->flags &= ~kExprHasCollate;
    } else if (zorbel3ExprCollSeq(parse, expr->left) != nullptr) {
      expr->left->flags |= kExprHasCollate;
    }
  }
  Expr* swap = expr->left;
  expr->left = expr->right;
  expr->right = swap;
  switch (expr->op) {
    case TK_GREATER:
      expr->op = TK_LESS;
      break;
    case TK_LESS:
      expr->op = TK_GREATER;
      break;
    case TK_GREATER_EQUAL:
      expr->op = TK_LESS_EQUAL;
      break;
    case TK_LESS_EQUAL:
      expr->op = TK_GREATER_EQUAL;
      break;
    default:
      break;
  }
}

bool isNumericAffinity(char affinity) { return affinity >= AFFINITY_NUMERIC; }

// Whether the IN that replaces an OR of equalities compares like the
// branch `branch` (column = value): the IN compares under the column's
// collation, the branch under the collation of the comparison, which a
// COLLATE on the value (or, in a commuted copy, the former left column's
// collation) can make another one.
bool inComparesAsBranch(ParseContext* parse, const Expr* branch) {
  CollSeq* compared = zorbel3BinaryCompareCollSeq(parse, branch->left, branch->right);
  CollSeq* column = zorbel3ExprCollSeq(parse, branch->left);
  return zorbel3_stricmp(compared != nullptr ? compared->name : "BINARY",
                         column != nullptr ? column->name : "BINARY") == 0;
}

// True when an EQ or IS between two columns may be used transitively: the
// optimisation is on, the term is not from an ON clause, no conversion
// happens on either side, and both sides compare with the same collation.
bool termIsEquivalence(ParseContext* parse, const Expr* expr) {
  if (!zorbel3OptimizationEnabled(parse->db, kOptTransitive)) return false;
  if (expr->op != TK_EQUAL && expr->op != TK_IS) return false;
  if ((expr->flags & kExprFromJoin) != 0) return false;
  char left = zorbel3ExprAffinity(expr->left);
  char right = zorbel3ExprAffinity(expr->right);
  if (left != right && (!isNumericAffinity(left) || !isNumericAffinity(right))) return false;
  CollSeq* collation = zorbel3BinaryCompareCollSeq(parse, expr->left, expr->right);
  if (collation == nullptr || zorbel3_stricmp(collation->name, "BINARY") == 0) return true;
  CollSeq* leftColl = zorbel3ExprCollSeq(parse, expr->left);
  CollSeq* rightColl = zorbel3ExprCollSeq(parse, expr->right);
  if (leftColl == nullptr || rightColl == nullptr) return leftColl == rightColl;
  return zorbel3_stricmp(leftColl->name, rightColl->name) == 0;
}

void markTermAsChild(WhereClause* clause, int child, int parent) {
  clause->terms[child].parent = parent;
  clause->terms[child].truthProb = clause->terms[parent].truthProb;
  clause->terms[parent].childCount++;
}

// A derived term from an ON clause stays in that ON clause.
void transferJoinMarkings(Expr* derived, const Expr* base) {
  if (derived != nullptr && (base->flags & kExprFromJoin) != 0) {
    derived->flags |= kExprFromJoin;
    derived->rightJoinTable = base->rightJoinTable;
  }
}

// Whether `expr` is a column of a FROM item, or an expression over exactly
// one FROM item (`mask`) that one of that item's indexes holds as an
// expression column. Sets cursorColumn to {cursor, column}.
bool exprMightBeIndexed(const SrcList* from, Bitmask mask, int cursorColumn[2], Expr* expr,
                        int op) {
  if (expr->op == TK_ROW_VALUE && op >= TK_GREATER && op <= TK_GREATER_EQUAL) {
    expr = expr->x.list->items[0].expr;
  }
  if (expr->op == TK_COLUMN_REF) {
    cursorColumn[0] = expr->table;
    cursorColumn[1] = expr->column;
    return true;
  }
  if (mask == 0 || (mask & (mask - 1)) != 0) return false;
  int item = 0;
  while (mask > 1) {
    item++;
    mask >>= 1;
  }
  if (item >= from->count) return false;
  const SrcItem* source = &from->items[item];
  if (source->table == nullptr) return false;
  for (const Index* index = source->table->indexes; index != nullptr; index = index->next) {
    if (index->columnExprs == nullptr) continue;
    for (int j = 0; j < index->keyColumnCount; j++) {
      if (index->columns[j] != kIndexColumnExpression) continue;
      if (zorbel3ExprCompare(expr, index->columnExprs->items[j].expr, source->cursor) == 0) {
        cursorColumn[0] = source->cursor;
        cursorColumn[1] = kColumnExpr;
        return true;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// LIKE and GLOB

// Whether `expr` is a call of a two-argument LIKE-style function. Sets
// *noCase and the wildcard characters {match all, match one, set}.
bool isLikeFunction(zorbel3* db, const Expr* expr, bool* noCase, char wildcards[3]) {
  if (expr->op != TK_FUNCTION_CALL || (expr->flags & kExprIsSelect) != 0) return false;
  const ExprList* args = expr->x.list;
  if (args == nullptr || args->count != 2) return false;
  if ((expr->flags & kExprIntValue) != 0 || expr->u.token == nullptr) return false;
  Funcdef* def = zorbel3FindFunction(db, expr->u.token, 2, ZORBEL_UTF8, false);
  if (def == nullptr || (def->flags & FUNC_LIKE) == 0 || def->userData == nullptr) return false;
  const auto* info = static_cast<const PatternInfo*>(def->userData);
  wildcards[0] = static_cast<char>(info->matchAll);
  wildcards[1] = static_cast<char>(info->matchOne);
  wildcards[2] = static_cast<char>(info->matchSet);
  *noCase = (def->flags & FUNC_CASE) == 0;
  return true;
}

// The pattern text of a LIKE whose pattern is a parameter: the value bound
// to it in the statement being prepared again, when that value is text. The
// new program then depends on the binding (its expiry mask gets the
// parameter's bit).
const char* boundPatternText(ParseContext* parse, const Expr* pattern) {
  Vdbe* old = parse->reprepare;
  int number = pattern->column;
  if (old == nullptr || number < 1 || number > old->varCount || old->vars == nullptr)
    return nullptr;
  Mem* value = &old->vars[number - 1];
  if ((value->flags & CELL_TEXT) == 0) return nullptr;
  const void* text = zorbel3ValueText(value, ZORBEL_UTF8);
  if (text == nullptr) return nullptr;
  if (parse->vdbe != nullptr) {
    uint32_t& mask = parse->vdbe->expiryMask;
    mask = number > 32 ? 0xFFFFFFFFu : mask | (1u << (number - 1));
  }
  return static_cast<const char*>(text);
}

// Whether `expr` is a LIKE or GLOB whose pattern has a prefix usable as an
// index range on a TEXT column. Sets *prefix to a new STRING_LITERAL of the
// prefix (owned by the caller), *complete when the pattern is the prefix and
// one final match-all character, *noCase for case-insensitive LIKE.
bool isLikeOrGlob(ParseContext* parse, Expr* expr, Expr** prefix, bool* complete, bool* noCase) {
  zorbel3* db = parse->db;
  char wildcards[3];
  if (!isLikeFunction(db, expr, noCase, wildcards)) return false;
  ExprList* args = expr->x.list;
  Expr* left = args->items[1].expr;
  if (left->op != TK_COLUMN_REF || zorbel3ExprAffinity(left) != AFFINITY_TEXT ||
      left->tableRecord == nullptr || zorbel3IsVirtual(left->tableRecord)) {
    return false;
  }
  Expr* right = zorbel3ExprSkipCollate(args->items[0].expr);
  const char* text = nullptr;
  if (right->op == TK_PARAMETER) {
    text = boundPatternText(parse, right);
  } else if (right->op == TK_STRING_LITERAL && (right->flags & kExprIntValue) == 0) {
    text = right->u.token;
  }
  if (text == nullptr) return false;
  int count = 0;
  char c;
  while ((c = text[count]) != 0 && c != wildcards[0] && c != wildcards[1] &&
         (wildcards[2] == 0 || c != wildcards[2])) {
    count++;
  }
  if (count == 0 || static_cast<unsigned char>(text[count - 1]) == 0xFF) return false;
  *complete = c == wildcards[0] && text[count + 1] == 0;
  Expr* literal = zorbel3Expr(db, TK_STRING_LITERAL, text);
  if (literal == nullptr) return false;
  literal->u.token[count] = 0;
  *prefix = literal;
  if (right->op == TK_PARAMETER && parse->vdbe != nullptr) {
    // A bound pattern may make the LIKE itself vanish from the program; one
    // read of the parameter keeps it known to the statement.
    int reg = zorbel3GetTempReg(parse);
    zorbel3VdbeAddOp2(parse->vdbe, OP_Variable, right->column, reg);
    zorbel3ReleaseTempReg(parse, reg);
  }
  return true;
}

// Whether `expr` is match(), glob(), like() or regexp() with a virtual-table
// column as its second argument. Sets the constraint code and the operands.
bool isAuxiliaryVtabOperator(Expr* expr, uint8_t* matchOp, Expr** column, Expr** value) {
  static constexpr struct {
    const char* name;
    uint8_t code;
  } kOperators[] = {{"match", kMatchOpMatch},
                    {"glob", kMatchOpGlob},
                    {"like", kMatchOpLike},
                    {"regexp", kMatchOpRegexp}};
  if (expr->op != TK_FUNCTION_CALL || (expr->flags & (kExprIsSelect | kExprIntValue)) != 0) {
    return false;
  }
  ExprList* args = expr->x.list;
  if (args == nullptr || args->count != 2 || expr->u.token == nullptr) return false;
  Expr* col = args->items[1].expr;
  if (col->op != TK_COLUMN_REF || col->tableRecord == nullptr ||
      !zorbel3IsVirtual(col->tableRecord)) {
    return false;
  }
  for (const auto& op : kOperators) {
    if (zorbel3_stricmp(expr->u.token, op.name) == 0) {
      *matchOp = op.code;
      *value = args->items[0].expr;
      *column = col;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// OR terms

// Analyses the OR term `index`: its branches become an OR sub-clause, AND
// branches get sub-clauses of their own; records the tables every branch
// can index and, when every branch is an equality on one column, adds the
// equivalent IN term.
void exprAnalyzeOrTerm(SrcList* from, WhereClause* clause, int index) {
  WhereInfo* info = clause->info;
  ParseContext* parse = info->parse;
  zorbel3* db = parse->db;
  WhereTerm* term = &clause->terms[index];
  Expr* expr = term->expr;

  auto* orInfo = static_cast<WhereOrInfo*>(zorbel3DbMallocZero(db, sizeof(WhereOrInfo)));
  if (orInfo == nullptr) return;
  term->sub.orInfo = orInfo;
  term->flags |= kTermOrInfo;
  WhereClause* orClause = &orInfo->clause;
  whereClauseInit(orClause, info);
  zorbel3WhereSplit(orClause, expr, TK_OR);
  whereExprAnalyzeAll(from, orClause);
  if (db->oomRaised) return;

  Bitmask indexable = kAllBits;  // tables every branch can use an index on
  Bitmask chngToIn = kAllBits;   // tables every branch tests with EQ
  for (int i = 0; i < orClause->termCount && indexable != 0; i++) {
    WhereTerm* orTerm = &orClause->terms[i];
    if ((orTerm->operators & kWoSingle) == 0) {
      chngToIn = 0;
      auto* andInfo = static_cast<WhereAndInfo*>(zorbel3DbMallocZero(db, sizeof(WhereAndInfo)));
      if (andInfo == nullptr) continue;
      orTerm->sub.andInfo = andInfo;
      orTerm->flags |= kTermAndInfo;
      orTerm->operators = kWoAnd;
      WhereClause* andClause = &andInfo->clause;
      whereClauseInit(andClause, info);
      zorbel3WhereSplit(andClause, orTerm->expr, TK_AND);
      whereExprAnalyzeAll(from, andClause);
      andClause->outer = clause;
      Bitmask usable = 0;
      if (!db->oomRaised) {
        for (int j = 0; j < andClause->termCount; j++) {
          const WhereTerm* andTerm = &andClause->terms[j];
          if (allowedOp(andTerm->expr->op) || andTerm->operators == kWoMatch) {
            usable |= whereGetMask(&info->maskSet, andTerm->leftCursor);
          }
        }
      }
      indexable &= usable;
    } else if ((orTerm->flags & kTermCopied) != 0) {
      // Seen again through its commuted copy, which comes later.
    } else {
      Bitmask usable = whereGetMask(&info->maskSet, orTerm->leftCursor);
      if ((orTerm->flags & kTermVirtual) != 0) {
        const WhereTerm* other = &orClause->terms[orTerm->parent];
        usable |= whereGetMask(&info->maskSet, other->leftCursor);
      }
      indexable &= usable;
      if ((orTerm->operators & kWoEq) == 0) {
        chngToIn = 0;
      } else {
        chngToIn &= usable;
      }
    }
  }
  term = &clause->terms[index];
  orInfo->indexable = indexable;
  term->operators = indexable == 0 ? 0 : kWoOr;

  if (chngToIn == 0) return;
  // Find a column that every branch compares with EQ: try the left column
  // of the first branch that has one in the candidate set, and when that
  // fails, the column of the first branch not on that table.
  bool ok = false;
  int column = -1;
  int cursor = -1;
  for (int pass = 0; pass < 2 && !ok; pass++) {
    int i = 0;
    for (; i < orClause->termCount; i++) {
      WhereTerm* orTerm = &orClause->terms[i];
      orTerm->flags &= ~kTermOrOk;
      if (orTerm->leftCursor == cursor) continue;  // tried on the first pass
      if ((chngToIn & whereGetMask(&info->maskSet, orTerm->leftCursor)) == 0) continue;
      column = orTerm->leftColumn;
      cursor = orTerm->leftCursor;
      break;
    }
    if (i >= orClause->termCount) break;
    ok = true;
    for (; i < orClause->termCount && ok; i++) {
      WhereTerm* orTerm = &orClause->terms[i];
      if (orTerm->leftCursor != cursor) {
        orTerm->flags &= ~kTermOrOk;
      } else if (orTerm->leftColumn != column || column == kColumnExpr) {
        ok = false;
      } else {
        char rightAff = zorbel3ExprAffinity(orTerm->expr->right);
        char leftAff = zorbel3ExprAffinity(orTerm->expr->left);
        if (rightAff != 0 && rightAff != leftAff) {
          ok = false;
        } else if (!inComparesAsBranch(parse, orTerm->expr)) {
          ok = false;
        } else {
          orTerm->flags |= kTermOrOk;
        }
      }
    }
  }
  if (!ok) return;

  ExprList* values = nullptr;
  Expr* left = nullptr;
  for (int i = 0; i < orClause->termCount; i++) {
    WhereTerm* orTerm = &orClause->terms[i];
    if ((orTerm->flags & kTermOrOk) == 0) continue;
    values = zorbel3ExprListAppend(db, values, zorbel3ExprDup(db, orTerm->expr->right, 0));
    left = orTerm->expr->left;
  }
  if (left == nullptr || values == nullptr) {
    zorbel3ExprListDelete(db, values);
    return;
  }
  Expr* in = zorbel3PExpr(parse, TK_IN, zorbel3ExprDup(db, left, 0), nullptr);
  if (in == nullptr) {
    zorbel3ExprListDelete(db, values);
    return;
  }
  transferJoinMarkings(in, expr);
  in->x.list = values;
  zorbel3ExprSetHeightAndFlags(parse, in);
  int added = whereClauseInsert(clause, in, kTermVirtual | kTermDynamic);
  if (added != 0) {
    exprAnalyze(from, clause, added);
    markTermAsChild(clause, added, index);
  }
  // The IN term does better than the multi-index OR.
  clause->terms[index].operators = kWoNoop;
}

}  // namespace

// ---------------------------------------------------------------------------
// Masks

void whereMaskSetInit(WhereMaskSet* set) { set->count = 0; }

void whereMaskSetAdd(WhereMaskSet* set, int cursor) {
  ZORBEL_ASSERT(set->count < kBitmaskBits, "too many FROM items for a mask");
  set->cursors[set->count++] = cursor;
}

Bitmask whereGetMask(const WhereMaskSet* set, int cursor) {
  if (set->count > 0 && set->cursors[0] == cursor) return 1;
  for (int i = 1; i < set->count; i++) {
    if (set->cursors[i] == cursor) return maskBit(i);
  }
  return 0;
}

Bitmask zorbel3WhereExprUsage(const WhereMaskSet* set, const Expr* expr) {
  if (expr == nullptr) return 0;
  if (expr->op == TK_COLUMN_REF) return whereGetMask(set, expr->table);
  if (!zorbel3ExprMayHaveChildren(expr)) return 0;
  Bitmask mask = zorbel3WhereExprUsage(set, expr->right);
  // The left child of a SUBQUERY_COLUMN is the shared subquery.
  mask |= zorbel3WhereExprUsage(set, expr->left);
  if ((expr->flags & kExprIsSelect) != 0) {
    mask |= exprSelectUsage(set, expr->x.select);
  } else {
    mask |= zorbel3WhereExprListUsage(set, expr->x.list);
  }
  return mask;
}

Bitmask zorbel3WhereExprListUsage(const WhereMaskSet* set, const ExprList* list) {
  Bitmask mask = 0;
  if (list == nullptr) return 0;
  for (int i = 0; i < list->count; i++) mask |= zorbel3WhereExprUsage(set, list->items[i].expr);
  return mask;
}

Bitmask exprSelectUsage(const WhereMaskSet* set, const Select* select) {
  Bitmask mask = 0;
  for (; select != nullptr; select = select->prior) {
    mask |= zorbel3WhereExprListUsage(set, select->resultList);
    mask |= zorbel3WhereExprListUsage(set, select->groupBy);
    mask |= zorbel3WhereExprListUsage(set, select->orderBy);
    mask |= zorbel3WhereExprUsage(set, select->where);
    mask |= zorbel3WhereExprUsage(set, select->having);
    mask |= zorbel3WhereExprUsage(set, select->limit);
    mask |= zorbel3WhereExprUsage(set, select->offset);
    const SrcList* from = select->from;
    if (from == nullptr) continue;
    for (int i = 0; i < from->count; i++) {
      const SrcItem* item = &from->items[i];
      mask |= exprSelectUsage(set, item->select);
      mask |= zorbel3WhereExprUsage(set, item->on);
      if (item->flags.isTableFunction) mask |= zorbel3WhereExprListUsage(set, item->u.functionArgs);
    }
  }
  return mask;
}

// ---------------------------------------------------------------------------
// Clauses

void whereClauseInit(WhereClause* clause, WhereInfo* info) {
  clause->info = info;
  clause->outer = nullptr;
  clause->op = TK_AND;
  clause->termCount = 0;
  clause->capacity = kWhereClauseStaticTerms;
  clause->terms = clause->staticTerms;
}

void whereClauseClear(WhereClause* clause) {
  zorbel3* db = clause->info->parse->db;
  for (int i = 0; i < clause->termCount; i++) {
    WhereTerm* term = &clause->terms[i];
    if ((term->flags & kTermDynamic) != 0) zorbel3ExprDelete(db, term->expr);
    if ((term->flags & kTermOrInfo) != 0) {
      whereClauseClear(&term->sub.orInfo->clause);
      zorbel3DbFree(db, term->sub.orInfo);
    } else if ((term->flags & kTermAndInfo) != 0) {
      whereClauseClear(&term->sub.andInfo->clause);
      zorbel3DbFree(db, term->sub.andInfo);
    }
  }
  if (clause->terms != clause->staticTerms) zorbel3DbFree(db, clause->terms);
  clause->terms = clause->staticTerms;
  clause->termCount = 0;
  clause->capacity = kWhereClauseStaticTerms;
}

int whereClauseInsert(WhereClause* clause, Expr* expr, uint16_t flags) {
  zorbel3* db = clause->info->parse->db;
  if (clause->termCount >= clause->capacity) {
    int capacity = clause->capacity * 2;
    auto* grown = static_cast<WhereTerm*>(
        zorbel3DbMallocRawNN(db, sizeof(WhereTerm) * static_cast<uint64_t>(capacity)));
    if (grown == nullptr) {
      if ((flags & kTermDynamic) != 0) zorbel3ExprDelete(db, expr);
      return 0;
    }
    std::memcpy(grown, clause->terms, sizeof(WhereTerm) * static_cast<size_t>(clause->termCount));
    if (clause->terms != clause->staticTerms) zorbel3DbFree(db, clause->terms);
    clause->terms = grown;
    clause->capacity = capacity;
  }
  int index = clause->termCount++;
  WhereTerm* term = &clause->terms[index];
  std::memset(term, 0, sizeof(*term));
  if (expr != nullptr && (expr->flags & kExprLikelihood) != 0) {
    term->truthProb = static_cast<LogEst>(zorbel3LogEst(static_cast<uint64_t>(expr->table)) - 270);
  } else {
    term->truthProb = 1;
  }
  term->expr = zorbel3ExprSkipCollate(expr);
  term->flags = flags;
  term->clause = clause;
  term->parent = -1;
  term->leftCursor = -1;
  return index;
}

void zorbel3WhereSplit(WhereClause* clause, Expr* expr, int op) {
  clause->op = static_cast<uint8_t>(op);
  if (expr == nullptr) return;
  Expr* inner = zorbel3ExprSkipCollate(expr);
  if (inner == nullptr || inner->op != op) {
    whereClauseInsert(clause, expr, 0);
    return;
  }
  zorbel3WhereSplit(clause, inner->left, op);
  zorbel3WhereSplit(clause, inner->right, op);
}

// ---------------------------------------------------------------------------
// Term analysis

void exprAnalyze(SrcList* from, WhereClause* clause, int index) {
  WhereInfo* info = clause->info;
  ParseContext* parse = info->parse;
  zorbel3* db = parse->db;
  const WhereMaskSet* masks = &info->maskSet;
  if (db->oomRaised) return;

  WhereTerm* term = &clause->terms[index];
  Expr* expr = term->expr;
  if (expr == nullptr) return;
  int op = expr->op;
  Bitmask prereqLeft = zorbel3WhereExprUsage(masks, expr->left);
  Bitmask prereqRight;
  if (op == TK_IN) {
    if ((expr->flags & kExprIsSelect) != 0) {
      prereqRight = exprSelectUsage(masks, expr->x.select);
    } else {
      prereqRight = zorbel3WhereExprListUsage(masks, expr->x.list);
    }
  } else if (op == TK_ISNULL) {
    prereqRight = 0;
  } else {
    prereqRight = zorbel3WhereExprUsage(masks, expr->right);
  }
  term->prereqRight = prereqRight;
  Bitmask prereqAll = zorbel3WhereExprUsage(masks, expr);
  Bitmask extraRight = 0;
  if ((expr->flags & kExprFromJoin) != 0) {
    Bitmask joinTable = whereGetMask(masks, expr->rightJoinTable);
    prereqAll |= joinTable;
    extraRight = joinTable - 1;  // ON terms must stay in their join
    if ((prereqAll >> 1) >= joinTable) {
      zorbel3ErrorMsg(parse, "ON clause references tables to its right");
      return;
    }
  }
  term->prereqAll = prereqAll;
  term->leftCursor = -1;
  term->parent = -1;
  term->operators = 0;

  if (allowedOp(op)) {
    Expr* left = zorbel3ExprSkipCollate(expr->left);
    Expr* right = zorbel3ExprSkipCollate(expr->right);
    uint16_t opMask = (prereqLeft & prereqRight) == 0 ? kWoAll : kWoEquiv;
    if (term->vectorField > 0) left = zorbel3VectorFieldSubexpr(left, term->vectorField - 1);
    int cursorColumn[2];
    if (left != nullptr && exprMightBeIndexed(from, prereqLeft, cursorColumn, left, op)) {
      term->leftCursor = cursorColumn[0];
      term->leftColumn = cursorColumn[1];
      term->operators = operatorMask(op) & opMask;
    }
    if (op == TK_IS) term->flags |= kTermIs;
    if (right != nullptr && exprMightBeIndexed(from, term->prereqRight, cursorColumn, right, op)) {
      uint16_t extraOp = 0;
      Expr* commuted;
      WhereTerm* target;
      if (term->leftCursor >= 0) {
        commuted = zorbel3ExprDup(db, expr, 0);
        if (db->oomRaised) {
          zorbel3ExprDelete(db, commuted);
          return;
        }
        int added = whereClauseInsert(clause, commuted, kTermVirtual | kTermDynamic);
        if (added == 0) return;
        markTermAsChild(clause, added, index);
        target = &clause->terms[added];
        term = &clause->terms[index];
        if (op == TK_IS) target->flags |= kTermIs;
        term->flags |= kTermCopied;
        if (termIsEquivalence(parse, commuted)) {
          term->operators |= kWoEquiv;
          extraOp = kWoEquiv;
        }
      } else {
        commuted = expr;
        target = term;
      }
      exprCommute(parse, commuted);
      target->leftCursor = cursorColumn[0];
      target->leftColumn = cursorColumn[1];
      target->prereqRight = prereqLeft | extraRight;
      target->prereqAll = prereqAll;
      target->operators = (operatorMask(commuted->op) + extraOp) & opMask;
    }
  } else if (op == TK_BETWEEN && clause->op == TK_AND && (expr->flags & kExprIsSelect) == 0 &&
             expr->x.list != nullptr && expr->x.list->count == 2) {
    static constexpr int kBounds[] = {TK_GREATER_EQUAL, TK_LESS_EQUAL};
    for (int i = 0; i < 2; i++) {
      Expr* bound =
          zorbel3PExpr(parse, kBounds[i], zorbel3ExprDup(db, expr->left, 0),
                       zorbel3ExprDup(db, clause->terms[index].expr->x.list->items[i].expr, 0));
      if (bound == nullptr) continue;
      transferJoinMarkings(bound, expr);
      int added = whereClauseInsert(clause, bound, kTermVirtual | kTermDynamic);
      if (added == 0) continue;
      exprAnalyze(from, clause, added);
      markTermAsChild(clause, added, index);
    }
    term = &clause->terms[index];
  } else if (op == TK_OR && clause->op == TK_AND) {
    exprAnalyzeOrTerm(from, clause, index);
    term = &clause->terms[index];
  }

  // A LIKE or GLOB with a constant prefix becomes a range on its column.
  Expr* lowerText = nullptr;
  bool complete = false;
  bool noCase = false;
  if (clause->op == TK_AND && isLikeOrGlob(parse, expr, &lowerText, &complete, &noCase)) {
    Expr* column = expr->x.list->items[1].expr;
    Expr* upperText = zorbel3ExprDup(db, lowerText, 0);
    if (noCase && !db->oomRaised) {
      // The lower bound in upper case and the upper bound in lower case keep
      // the range right for values compared byte by byte (BLOBs) too.
      term->flags |= kTermLike;
      for (int i = 0; lowerText->u.token[i] != 0; i++) {
        unsigned char c = static_cast<unsigned char>(lowerText->u.token[i]);
        lowerText->u.token[i] = static_cast<char>(zorbel3Toupper(c));
        upperText->u.token[i] = static_cast<char>(zorbel3Tolower(c));
      }
    }
    if (!db->oomRaised && upperText != nullptr) {
      char* last = &upperText->u.token[zorbel3Strlen30(upperText->u.token) - 1];
      unsigned char c = static_cast<unsigned char>(*last);
      if (noCase) {
        // Incrementing '@' would step into the letters, where case folding
        // breaks the order: such a range needs the LIKE tested as well.
        if (c == 'A' - 1) complete = false;
        c = zorbel3Tolower(c);
      }
      *last = static_cast<char>(c + 1);
    }
    const char* collationName = noCase ? "NOCASE" : "BINARY";
    constexpr uint16_t kBoundFlags = kTermLikeOpt | kTermVirtual | kTermDynamic;
    Expr* lower = zorbel3PExpr(
        parse, TK_GREATER_EQUAL,
        zorbel3ExprAddCollateString(parse, zorbel3ExprDup(db, column, 0), collationName),
        lowerText);
    transferJoinMarkings(lower, expr);
    int lowerIndex = whereClauseInsert(clause, lower, kBoundFlags);
    if (lowerIndex != 0) exprAnalyze(from, clause, lowerIndex);
    Expr* upper = zorbel3PExpr(
        parse, TK_LESS,
        zorbel3ExprAddCollateString(parse, zorbel3ExprDup(db, column, 0), collationName),
        upperText);
    transferJoinMarkings(upper, expr);
    int upperIndex = whereClauseInsert(clause, upper, kBoundFlags);
    if (upperIndex != 0) exprAnalyze(from, clause, upperIndex);
    term = &clause->terms[index];
    if (complete && lowerIndex != 0 && upperIndex != 0) {
      markTermAsChild(clause, lowerIndex, index);
      markTermAsChild(clause, upperIndex, index);
    }
  }

  // match(), glob(), like() and regexp() on a virtual-table column.
  uint8_t matchOp = 0;
  Expr* vtabColumn = nullptr;
  Expr* vtabValue = nullptr;
  if (clause->op == TK_AND && isAuxiliaryVtabOperator(expr, &matchOp, &vtabColumn, &vtabValue)) {
    Bitmask prereqValue = zorbel3WhereExprUsage(masks, vtabValue);
    Bitmask prereqColumn = zorbel3WhereExprUsage(masks, vtabColumn);
    if ((prereqValue & prereqColumn) == 0) {
      Expr* match = zorbel3PExpr(parse, TK_MATCH, nullptr, zorbel3ExprDup(db, vtabValue, 0));
      int added =
          match != nullptr ? whereClauseInsert(clause, match, kTermVirtual | kTermDynamic) : 0;
      if (added != 0) {
        WhereTerm* derived = &clause->terms[added];
        derived->prereqRight = prereqValue;
        derived->leftCursor = vtabColumn->table;
        derived->leftColumn = vtabColumn->column;
        derived->operators = kWoMatch;
        derived->matchOp = matchOp;
        markTermAsChild(clause, added, index);
        term = &clause->terms[index];
        term->flags |= kTermCopied;
        derived->prereqAll = term->prereqAll;
      }
    }
  }

  // (a,b) = (x,y) and (a,b) IS (x,y) become one term per member.
  if (clause->op == TK_AND && (op == TK_EQUAL || op == TK_IS) && expr->left != nullptr &&
      expr->right != nullptr) {
    int members = zorbel3ExprVectorSize(expr->left);
    if (members > 1 && zorbel3ExprVectorSize(expr->right) == members &&
        ((expr->left->flags & kExprIsSelect) == 0 || (expr->right->flags & kExprIsSelect) == 0)) {
      for (int i = 0; i < members; i++) {
        Expr* leftMember = zorbel3ExprForVectorField(parse, expr->left, i);
        Expr* rightMember = zorbel3ExprForVectorField(parse, expr->right, i);
        Expr* member = zorbel3PExpr(parse, op, leftMember, rightMember);
        if (member == nullptr) continue;
        transferJoinMarkings(member, expr);
        int added = whereClauseInsert(clause, member, kTermDynamic);
        if (added != 0) exprAnalyze(from, clause, added);
      }
      term = &clause->terms[index];
      term->flags |= kTermCoded | kTermVirtual;
      term->operators = 0;
    }
  }

  // (a,b) IN (SELECT x,y ...): one virtual copy per member.
  if (clause->op == TK_AND && op == TK_IN && term->vectorField == 0 && expr->left != nullptr &&
      expr->left->op == TK_ROW_VALUE && (expr->flags & kExprIsSelect) != 0 &&
      expr->x.select != nullptr && expr->x.select->prior == nullptr) {
    int members = zorbel3ExprVectorSize(expr->left);
    for (int i = 0; i < members; i++) {
      int added = whereClauseInsert(clause, expr, kTermVirtual);
      if (added == 0) continue;
      clause->terms[added].vectorField = i + 1;
      exprAnalyze(from, clause, added);
      markTermAsChild(clause, added, index);
    }
    term = &clause->terms[index];
  }

  term->prereqRight |= extraRight;
}

void whereExprAnalyzeAll(SrcList* from, WhereClause* clause) {
  for (int i = clause->termCount - 1; i >= 0; i--) exprAnalyze(from, clause, i);
}

void whereTabFuncArgs(ParseContext* parse, SrcItem* item, WhereClause* clause) {
  if (!item->flags.isTableFunction) return;
  Table* table = item->table;
  ExprList* args = item->u.functionArgs;
  if (table == nullptr || args == nullptr) return;
  zorbel3* db = parse->db;
  int k = 0;
  for (int j = 0; j < args->count; j++) {
    while (k < table->columnCount && (table->columns[k].flags & kColumnHidden) == 0) k++;
    if (k >= table->columnCount) {
      zorbel3ErrorMsg(parse, "too many arguments on %s() - max %d", table->name, j);
      return;
    }
    Expr* columnRef = zorbel3ExprAlloc(db, TK_COLUMN_REF, nullptr, 0);
    if (columnRef == nullptr) return;
    columnRef->table = item->cursor;
    columnRef->column = static_cast<int16_t>(k++);
    columnRef->tableRecord = table;
    columnRef->flags |= kExprResolved;
    Expr* equal =
        zorbel3PExpr(parse, TK_EQUAL, columnRef, zorbel3ExprDup(db, args->items[j].expr, 0));
    if (equal != nullptr) whereClauseInsert(clause, equal, kTermDynamic);
  }
}

// ---------------------------------------------------------------------------
// The usable-term scan

namespace {

// The affinity a comparison node applies to its operands.
char comparisonAffinity(const Expr* expr) {
  char affinity = zorbel3ExprAffinity(expr->left);
  if (expr->right != nullptr) {
    affinity = zorbel3CompareAffinity(expr->right, affinity);
  } else if ((expr->flags & kExprIsSelect) != 0 && expr->x.select != nullptr &&
             expr->x.select->resultList != nullptr && expr->x.select->resultList->count > 0) {
    affinity = zorbel3CompareAffinity(expr->x.select->resultList->items[0].expr, affinity);
  } else if (affinity == 0) {
    affinity = AFFINITY_BLOB;
  }
  return affinity;
}

}  // namespace

bool whereIndexAffinityOk(const Expr* expr, char indexAffinity) {
  char affinity = comparisonAffinity(expr);
  if (affinity == AFFINITY_BLOB || affinity == 0) return true;
  if (affinity == AFFINITY_TEXT) return indexAffinity == AFFINITY_TEXT;
  return isNumericAffinity(indexAffinity);
}

int whereColumnOfIndex(const Index* index, int column) {
  for (int i = 0; i < index->columnCount; i++) {
    if (index->columns[i] == column) return i;
  }
  return -1;
}

const char* whereCollationName(ParseContext* parse, const Expr* expr) {
  CollSeq* collation = zorbel3ExprCollSeq(parse, expr);
  if (collation == nullptr) collation = parse->db->defaultColl;
  return collation != nullptr ? collation->name : "BINARY";
}

WhereTerm* whereScanNext(WhereScan* scan) {
  WhereClause* clause = scan->clause;
  int k = scan->next;
  while (true) {
    int column = scan->columns[scan->equivIndex - 1];
    int cursor = scan->cursors[scan->equivIndex - 1];
    do {
      for (; k < clause->termCount; k++) {
        WhereTerm* term = &clause->terms[k];
        if (term->leftCursor != cursor || term->leftColumn != column) continue;
        if (column == kColumnExpr &&
            zorbel3ExprCompare(zorbel3ExprSkipCollate(term->expr->left),
                               zorbel3ExprSkipCollate(scan->indexExpr), cursor) != 0) {
          continue;
        }
        if (scan->equivIndex > 1 && (term->expr->flags & kExprFromJoin) != 0) continue;
        Expr* other;
        if ((term->operators & kWoEquiv) != 0 && scan->equivCount < kScanMaxEquiv &&
            (other = zorbel3ExprSkipCollate(term->expr->right)) != nullptr &&
            other->op == TK_COLUMN_REF) {
          int j = 0;
          for (; j < scan->equivCount; j++) {
            if (scan->cursors[j] == other->table && scan->columns[j] == other->column) break;
          }
          if (j == scan->equivCount) {
            scan->cursors[j] = other->table;
            scan->columns[j] = other->column;
            scan->equivCount++;
          }
        }
        if ((term->operators & scan->opMask) == 0) continue;
        if (scan->collationName != nullptr && (term->operators & kWoIsNull) == 0) {
          Expr* comparison = term->expr;
          if (!whereIndexAffinityOk(comparison, scan->indexAffinity)) continue;
          ParseContext* parse = clause->info->parse;
          CollSeq* collation =
              zorbel3BinaryCompareCollSeq(parse, comparison->left, comparison->right);
          if (collation == nullptr) collation = parse->db->defaultColl;
          const char* name = collation != nullptr ? collation->name : "BINARY";
          if (zorbel3_stricmp(name, scan->collationName) != 0) continue;
        }
        // x = x is no constraint on x.
        if ((term->operators & (kWoEq | kWoIs)) != 0 && (other = term->expr->right) != nullptr &&
            other->op == TK_COLUMN_REF && other->table == scan->cursors[0] &&
            other->column == scan->columns[0]) {
          continue;
        }
        scan->clause = clause;
        scan->next = k + 1;
        return term;
      }
      clause = clause->outer;
      k = 0;
    } while (clause != nullptr);
    if (scan->equivIndex >= scan->equivCount) break;
    clause = scan->originalClause;
    k = 0;
    scan->equivIndex++;
  }
  return nullptr;
}

WhereTerm* whereScanInit(WhereScan* scan, WhereClause* clause, int cursor, int column,
                         uint32_t opMask, Index* index) {
  scan->originalClause = clause;
  scan->clause = clause;
  scan->indexExpr = nullptr;
  scan->indexAffinity = 0;
  scan->collationName = nullptr;
  if (index != nullptr) {
    int position = column;
    column = index->columns[position];
    if (column == kIndexColumnExpression) {
      scan->indexExpr = index->columnExprs->items[position].expr;
      scan->collationName = index->collations[position];
    } else if (column >= 0 && column == index->table->integerKey) {
      column = -1;
    } else if (column >= 0) {
      scan->indexAffinity = index->table->columns[column].affinity;
      scan->collationName = index->collations[position];
    }
  } else if (column == kColumnExpr) {
    return nullptr;
  }
  scan->opMask = opMask;
  scan->next = 0;
  scan->cursors[0] = cursor;
  scan->columns[0] = static_cast<int16_t>(column);
  scan->equivCount = 1;
  scan->equivIndex = 1;
  return whereScanNext(scan);
}

WhereTerm* zorbel3WhereFindTerm(WhereClause* clause, int cursor, int column, Bitmask notReady,
                                uint32_t opMask, Index* index) {
  WhereScan scan;
  WhereTerm* result = nullptr;
  WhereTerm* term = whereScanInit(&scan, clause, cursor, column, opMask, index);
  uint32_t equalities = opMask & (kWoEq | kWoIs);
  while (term != nullptr) {
    if ((term->prereqRight & notReady) == 0) {
      if (term->prereqRight == 0 && (term->operators & equalities) != 0) return term;
      if (result == nullptr) result = term;
    }
    term = whereScanNext(&scan);
  }
  return result;
}
