// Expression code generation: turns a resolved expression tree into
// instructions that leave its value in a register. Holds the column cache
// (which register already holds which table column), the factoring of
// constant expressions into the program head, list evaluation, function
// calls (coalesce, likelihood and the collating and constant-argument
// rules), CASE, BETWEEN, CAST, literals, parameters, trigger columns and
// RAISE. IN and subqueries are expr_code_in.cc; comparisons and the jump code
// are expr_jump.cc.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/core/core.h"
#include "zorbel3/query/query_int.h"

namespace {

// Constants may move into the program head.
bool factoringAllowed(const ParseContext* parse) {
  // The optFlags bit works in reverse: when kOptFactorConstants is set, factoring is switched off.
  // Both conditions are tested again at each use, because zorbel3CodeFactoredConstants clears
  // constantFactoringOk while it runs.
  return parse->constantFactoringOk != 0 && (parse->db->optFlags & kOptFactorConstants) == 0;
}

// Drops cache entry `i`, returning its register to the pool when it was a
// temporary; the last entry takes the freed slot.
void cacheEntryClear(ParseContext* parse, int i) {
  ColumnCacheEntry* entry = &parse->columnCache[i];
  // When the pool is already full the register is simply not offered for reuse, which costs a
  // register number but does no harm.
  if (entry->tempReg != 0 && parse->tempRegCount < kTempRegPoolSize) {
    parse->tempRegs[parse->tempRegCount++] = entry->reg;
  }
  parse->columnCacheCount--;
  // After the decrement the count is also the index of the old last entry. With three entries,
  // clearing slot 0 leaves a count of 2 and moves entry 2 into slot 0; clearing slot 2 needs no
  // move. A loop that clears slot i must therefore look at slot i again.
  if (i < parse->columnCacheCount)
    parse->columnCache[i] = parse->columnCache[parse->columnCacheCount];
}

// The register is in use by the caller: no cache entry may give it back to
// the pool.
void cachePinRegister(ParseContext* parse, int reg) {
  // The loop does not stop at the first match, since several entries may name the same register
  // and each one could hand it back.
  for (int i = 0; i < parse->columnCacheCount; i++) {
    if (parse->columnCache[i].reg == reg) parse->columnCache[i].tempReg = 0;
  }
}

void markMayAbort(ParseContext* parse) {
  // The flag is kept on the outermost compilation when there is one, so a nested parse marks the
  // program that contains it and not itself.
  ParseContext* top = parse->outermost != nullptr ? parse->outermost : parse;
  top->builder.mayAbort = 1;
}

// The primary-key index of a WITHOUT ROWID table.
Index* primaryKeyIndex(const Table* table) {
  Index* index = table->indexes;
  while (index != nullptr && !zorbel3IsPrimaryKeyIndex(index)) index = index->next;
  return index;
}

int columnOfIndex(const Index* index, int column) {
  // A null index is accepted so that the result of primaryKeyIndex can be passed straight in. The
  // answer is a position inside the index, or -1 when the column is not part of it.
  if (index == nullptr) return -1;
  for (int i = 0; i < index->columnCount; i++) {
    if (index->columns[i] == column) return i;
  }
  return -1;
}

void codeReal(Vdbe* program, const char* text, bool negate, int target) {
  if (text == nullptr) return;
  double value = 0.0;
  zorbel::ignoreResult(zorbel3AtoF(text, &value, zorbel3Strlen30(text), ZORBEL_UTF8));
  if (negate) value = -value;
  zorbel3VdbeAddOp4Dup8(program, OP_Real, 0, target, 0, &value, P4_REAL_VALUE);
}

void codeInteger(ParseContext* parse, const Expr* expr, bool negate, int target) {
  Vdbe* program = parse->vdbe;
  // An integer literal comes in two forms: a small value stored in the node itself, or text in
  // u.token. The flag must be tested first, because both share the union.
  if ((expr->flags & kExprIntValue) != 0) {
    int value = expr->u.intValue;
    zorbel3VdbeAddOp2(program, OP_Integer, negate ? -value : value, target);
    return;
  }
  const char* text = expr->u.token;
  int64_t value = 0;
  int rc = zorbel3DecOrHexToI64(text, &value);
  bool isHex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // rc 2 stands for exactly 9223372036854775808, which fits only with a minus sign; without one it
  // becomes a real. The last test catches a hex literal such as 0x8000000000000000, which already
  // reads as INT64_MIN and cannot be negated in 64 bits, so it ends in the error below.
  if (rc == 1 || (rc == 2 && !negate) || (negate && value == INT64_MIN)) {
    if (isHex) {
      zorbel3ErrorMsg(parse, "hex literal too big: %s%s", negate ? "-" : "", text);
    } else {
      codeReal(program, text, negate, target);
    }
    return;
  }
  // For -9223372036854775808 the parsed value cannot be negated into range, so INT64_MIN is
  // written directly. In the other cases plain negation is enough, as INT64_MIN has been turned
  // away above.
  if (negate) value = rc == 2 ? INT64_MIN : -value;
  zorbel3VdbeAddOp4Dup8(program, OP_Int64, 0, target, 0, &value, P4_INT64_VALUE);
}

// Turns the transient copy `expr` into a reference to the register `reg`
// holding its value.
void exprToRegister(Expr* expr, int reg) {
  // The old kind is saved in op2 before op is overwritten, so what the expression used to be can
  // still be found. The callers pass a copy on their own stack, which leaves the real tree
  // unchanged.
  expr->op2 = expr->op;
  expr->op = TK_REGISTER_REF;
  expr->table = reg;
  expr->flags &= ~kExprSkip;
}

}  // namespace

// Codes `expr`, a scalar or a vector, into consecutive registers: returns
// the first; *temp is a temporary to release (0 for vectors).
int zorbel3ExprCodeVector(ParseContext* parse, Expr* expr, int* temp) {
  int size = zorbel3ExprVectorSize(expr);
  if (size == 1) return zorbel3ExprCodeTemp(parse, expr, temp);
  *temp = 0;
  // A subquery brings its own block of result registers, so no second block is allocated for it.
  if (expr->op == TK_SELECT) return zorbel3CodeSubselect(parse, expr, 0, false);
  // These are permanent registers, not pool ones: a constant element may be computed in the
  // program head, and its register must keep that value until the vector is used.
  int first = zorbel3NewRegisters(parse, size);
  for (int i = 0; i < size; i++) {
    zorbel3ExprCodeFactorable(parse, expr->x.list->items[i].expr, first + i);
  }
  return first;
}

// ---------------------------------------------------------------------------
// The column cache

void zorbel3ExprCacheStore(ParseContext* parse, int cursor, int column, int reg) {
  // As with factoring, a set bit disables the feature. With nothing stored, each lookup misses and
  // every column read is coded in full.
  if ((parse->db->optFlags & kOptColumnCache) != 0) return;
  ColumnCacheEntry* entry;
  if (parse->columnCacheCount >= kColumnCacheSize) {
    // When the table is full the entry with the smallest lru is overwritten. The counter goes up
    // on every store and every hit, so the smallest value marks the entry unused for longest.
    int least = 0;
    for (int i = 1; i < kColumnCacheSize; i++) {
      if (parse->columnCache[i].lru < parse->columnCache[least].lru) least = i;
    }
    entry = &parse->columnCache[least];
  } else {
    entry = &parse->columnCache[parse->columnCacheCount++];
  }
  // The level ties the entry to the innermost open push, and the matching pop drops it.
  entry->level = parse->cacheLevel;
  entry->table = cursor;
  entry->column = static_cast<int16_t>(column);
  entry->reg = reg;
  entry->tempReg = 0;
  entry->lru = parse->cacheUseCounter++;
}

// Call this when code overwrites registers first to first+count-1; otherwise a later column read
// would be answered from a register that no longer holds the column.
void zorbel3ExprCacheRemove(ParseContext* parse, int first, int count) {
  int i = 0;
  while (i < parse->columnCacheCount) {
    int reg = parse->columnCache[i].reg;
    if (reg >= first && reg < first + count) {
      // The index stays put after a clear, because the last entry has just been moved into this
      // slot and has not been checked yet.
      cacheEntryClear(parse, i);
    } else {
      i++;
    }
  }
}

// Open a level before coding instructions that may be jumped over at run time, and close it after
// them. A column loaded only on the skipped path must not be taken as loaded by the code that
// follows.
void zorbel3ExprCachePush(ParseContext* parse) { parse->cacheLevel++; }

void zorbel3ExprCachePop(ParseContext* parse) {
  ZORBEL_ASSERT(parse->cacheLevel >= 1, "column cache level underflow");
  parse->cacheLevel--;
  int i = 0;
  while (i < parse->columnCacheCount) {
    // The level has already been lowered here. An entry stored at level 1 goes when the pop
    // returns to level 0, while those stored at level 0 before the push remain usable.
    if (parse->columnCache[i].level > parse->cacheLevel) {
      cacheEntryClear(parse, i);
    } else {
      i++;
    }
  }
}

void zorbel3ExprCacheClear(ParseContext* parse) {
  while (parse->columnCacheCount > 0) cacheEntryClear(parse, parse->columnCacheCount - 1);
}

// ---------------------------------------------------------------------------
// Column reads

void zorbel3ColumnDefault(Vdbe* program, Table* table, int column, int reg) {
  // Must be called directly after the column read is coded, because the default is attached to the
  // last instruction in the program. Rowid references (negative columns) and rows without a table
  // have no default.
  if (table == nullptr || column < 0 || column >= table->columnCount) return;
  Column* definition = &table->columns[column];
  if (!zorbel3IsView(table) && definition->defaultValue != nullptr) {
    zorbel3* db = program->db;
    Mem* value = nullptr;
    zorbel::ignoreResult(zorbel3ValueFromExpr(db, definition->defaultValue, db->encoding,
                                              definition->affinity, &value));
    if (value != nullptr) {
      // This has to come before the OP_RealAffinity below is added, or address -1 would mean that
      // instruction instead of the column read.
      zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(value), P4_VALUE);
    }
  }
  // A REAL column may have its whole numbers stored as integers, so each read turns the value back
  // into a real.
  if (definition->affinity == AFFINITY_REAL) zorbel3VdbeAddOp1(program, OP_RealAffinity, reg);
}

void zorbel3ExprCodeGetColumnOfTable(Vdbe* program, Table* table, int cursor, int column,
                                     int target) {
  if (table == nullptr) {
    // A row the compiler built itself (no catalog table behind it).
    if (column < 0) {
      zorbel3VdbeAddOp2(program, OP_Rowid, cursor, target);
    } else {
      zorbel3VdbeAddOp3(program, OP_Column, cursor, column, target);
    }
    return;
  }
  // An INTEGER PRIMARY KEY column is another name for the rowid, so its value comes from the row's
  // key and not from the record.
  if (column < 0 || column == table->integerKey) {
    zorbel3VdbeAddOp2(program, OP_Rowid, cursor, target);
  } else {
    int op = zorbel3IsVirtual(table) ? OP_VColumn : OP_Column;
    int position = column;
    if (!zorbel3HasRowid(table) && !zorbel3IsVirtual(table)) {
      // A WITHOUT ROWID table is stored as its primary-key index, whose columns may be in a
      // different order. If table column 2 is the first key column, it is read at position 0.
      // Virtual tables keep the table's own numbering.
      position = columnOfIndex(primaryKeyIndex(table), column);
    }
    zorbel3VdbeAddOp3(program, op, cursor, position, target);
  }
  if (column >= 0) zorbel3ColumnDefault(program, table, column, target);
}

int zorbel3ExprCodeGetColumn(ParseContext* parse, Table* table, int column, int cursor, int target,
                             uint8_t p5) {
  for (int i = 0; i < parse->columnCacheCount; i++) {
    ColumnCacheEntry* entry = &parse->columnCache[i];
    // On a hit no instruction is added and the register returned is usually not `target`, so
    // callers must use the return value. The register is pinned because the caller now depends on
    // it and it must not go back to the pool when the entry is dropped.
    if (entry->table == cursor && entry->column == column) {
      entry->lru = parse->cacheUseCounter++;
      cachePinRegister(parse, entry->reg);
      return entry->reg;
    }
  }
  zorbel3ExprCodeGetColumnOfTable(parse->vdbe, table, cursor, column, target);
  // A nonzero p5 comes from codeFunction, which marks columns read only for their length or type.
  // Such a read may not deliver the whole value, so it is not entered in the cache, where an
  // ordinary read could pick it up.
  if (p5 != 0) {
    zorbel3VdbeChangeP5(parse->vdbe, p5);
  } else {
    zorbel3ExprCacheStore(parse, cursor, column, target);
  }
  return target;
}

void zorbel3ExprCodeGetColumnToReg(ParseContext* parse, Table* table, int column, int cursor,
                                   int target) {
  int reg = zorbel3ExprCodeGetColumn(parse, table, column, cursor, target, 0);
  // Needed on a cache hit, when the value sits in another register but the caller insists on this
  // one.
  if (reg != target) zorbel3VdbeAddOp2(parse->vdbe, OP_SCopy, reg, target);
}

void zorbel3ExprCodeMove(ParseContext* parse, int from, int to, int count) {
  zorbel3VdbeAddOp3(parse->vdbe, OP_Move, from, to, count);
  // OP_Move leaves the source registers NULL, so cached columns must not point at them any more.
  zorbel3ExprCacheRemove(parse, from, count);
}

// ---------------------------------------------------------------------------
// Constants

int zorbel3ExprCodeAtInit(ParseContext* parse, Expr* expr, int target) {
  zorbel3* db = parse->db;
  ExprList* list = parse->constantExprs;
  // A negative target lets this function choose the register, and only then can an equal constant
  // that is already queued be shared. Entries made for a register chosen by the caller are not
  // reusable, since that register belongs to the caller's own layout.
  if (target < 0 && list != nullptr) {
    for (int i = 0; i < list->count; i++) {
      ExprListItem* item = &list->items[i];
      if (item->reusable && zorbel3ExprCompare(item->expr, expr, -1) == 0) {
        return item->u.constantRegister;
      }
    }
  }
  bool reusable = target < 0;
  if (reusable) target = zorbel3NewRegister(parse);
  // A copy is queued because the head is coded later by zorbel3CodeFactoredConstants, when the
  // original tree may have been changed or freed.
  list = zorbel3ExprListAppend(db, list, zorbel3ExprDup(db, expr, 0));
  // The list is null when memory ran out. The register number is still returned so that the caller
  // can carry on to its own error handling.
  if (list != nullptr) {
    ExprListItem* item = &list->items[list->count - 1];
    item->reusable = reusable ? 1 : 0;
    item->u.constantRegister = target;
  }
  parse->constantExprs = list;
  return target;
}

void zorbel3CodeFactoredConstants(ParseContext* parse) {
  ExprList* constants = parse->constantExprs;
  if (constants == nullptr) return;
  uint8_t saved = parse->constantFactoringOk;
  // Factoring must be off during this loop. Otherwise a constant function call would be queued
  // again by codeFunction, growing the very list being walked, instead of being computed here.
  parse->constantFactoringOk = 0;
  for (int i = 0; i < constants->count; i++) {
    zorbel3ExprCode(parse, constants->items[i].expr, constants->items[i].u.constantRegister);
  }
  parse->constantFactoringOk = saved;
}

void zorbel3ExprCodeFactorable(ParseContext* parse, Expr* expr, int target) {
  // A constant is written to `target` in the head and not at this point, so nothing else may use
  // that register between the head and the place where the value is needed.
  if (factoringAllowed(parse) && zorbel3ExprIsConstant(expr)) {
    zorbel::ignoreResult(zorbel3ExprCodeAtInit(parse, expr, target));
  } else {
    zorbel3ExprCode(parse, expr, target);
  }
}

// ---------------------------------------------------------------------------
// Coding

void zorbel3ExprCode(ParseContext* parse, Expr* expr, int target) {
  if (parse->vdbe == nullptr) return;
  // A register reference gets a full OP_Copy, while the case below uses OP_SCopy, whose result may
  // still rely on the source register's memory. The full copy stays valid when the source is
  // changed later.
  if (expr != nullptr && expr->op == TK_REGISTER_REF) {
    zorbel3VdbeAddOp2(parse->vdbe, OP_Copy, expr->table, target);
    return;
  }
  int reg = zorbel3ExprCodeTarget(parse, expr, target);
  if (reg != target) zorbel3VdbeAddOp2(parse->vdbe, OP_SCopy, reg, target);
}

void zorbel3ExprCodeCopy(ParseContext* parse, Expr* expr, int target) {
  zorbel3* db = parse->db;
  // Coding can alter a tree: codeFunction sets op2 on a column argument, and TK_SUBQUERY_COLUMN
  // stores a register in the shared subquery. Working on a copy keeps the caller's tree fit to be
  // coded again. After a failed allocation the copy may be incomplete, so it is only deleted.
  Expr* copy = zorbel3ExprDup(db, expr, 0);
  if (!db->oomRaised) zorbel3ExprCode(parse, copy, target);
  zorbel3ExprDelete(db, copy);
}

int zorbel3ExprCodeTemp(ParseContext* parse, Expr* expr, int* tempReg) {
  expr = zorbel3ExprSkipCollate(expr);
  // A constant goes to the head and keeps its register for good, hence no temporary to release.
  // ON-clause terms are excluded by the NotJoin test, and a register reference already has its
  // value in place.
  if (factoringAllowed(parse) && expr != nullptr && expr->op != TK_REGISTER_REF &&
      zorbel3ExprIsConstantNotJoin(expr)) {
    *tempReg = 0;
    return zorbel3ExprCodeAtInit(parse, expr, -1);
  }
  int temp = zorbel3GetTempReg(parse);
  int reg = zorbel3ExprCodeTarget(parse, expr, temp);
  // The value may turn up elsewhere, for example in a cached column's register. The unused
  // temporary then goes back at once, and the caller is told there is nothing to release.
  if (reg == temp) {
    *tempReg = temp;
  } else {
    zorbel3ReleaseTempReg(parse, temp);
    *tempReg = 0;
  }
  return reg;
}

int zorbel3ExprCodeExprList(ParseContext* parse, ExprList* list, int first, int source,
                            uint8_t flags) {
  Vdbe* program = parse->vdbe;
  if (list == nullptr || program == nullptr) return 0;
  int copyOp = (flags & kCodeListCopy) != 0 ? OP_Copy : OP_SCopy;
  if (!factoringAllowed(parse)) flags &= ~kCodeListFactor;
  int coded = 0;
  for (int i = 0; i < list->count; i++) {
    ExprListItem* item = &list->items[i];
    Expr* expr = item->expr;
    int position = item->u.x.orderByColumn;
    // Targets follow the number of items coded, not the list index, so omitted items leave no gap
    // and the return value is the number of registers filled.
    int target = first + coded;
    if ((flags & kCodeListRef) != 0 && position > 0) {
      if ((flags & kCodeListOmitRef) != 0) continue;
      // orderByColumn counts from 1: with source 10 and position 3 the value is taken from
      // register 12.
      zorbel3VdbeAddOp2(program, copyOp, source + position - 1, target);
    } else if ((flags & kCodeListFactor) != 0 && zorbel3ExprIsConstant(expr)) {
      zorbel::ignoreResult(zorbel3ExprCodeAtInit(parse, expr, target));
    } else {
      int reg = zorbel3ExprCodeTarget(parse, expr, target);
      if (reg != target) {
        VdbeOp* last = zorbel3VdbeGetOp(program, -1);
        // p3 counts the registers copied beyond the first. If the last instruction copies 5 to 20
        // with p3 of 0 and this item needs 6 to 21, raising p3 to 1 makes one instruction copy
        // both. OP_SCopy has no such count, so only OP_Copy is merged.
        if (copyOp == OP_Copy && zorbel3VdbeCurrentAddr(program) > 0 && last->opcode == OP_Copy &&
            last->p1 + last->p3 + 1 == reg && last->p2 + last->p3 + 1 == target) {
          last->p3++;
        } else {
          zorbel3VdbeAddOp2(program, copyOp, reg, target);
        }
      }
    }
    coded++;
  }
  return coded;
}

namespace {

int codeFunction(ParseContext* parse, Expr* expr, int target) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  if (factoringAllowed(parse) && zorbel3ExprIsConstantNotJoin(expr)) {
    // Functions can be costly: a constant call is computed once in the head.
    return zorbel3ExprCodeAtInit(parse, expr, -1);
  }
  ExprList* args =
      zorbel3ExprIsFullSize(expr) || (expr->flags & kExprReduced) != 0 ? expr->x.list : nullptr;
  int argCount = args != nullptr ? args->count : 0;
  const char* name = expr->u.token;
  Funcdef* function = zorbel3FindFunction(db, name, argCount, db->encoding, false);
  // A function with a finalize step is an aggregate and cannot be called for a single row here; it
  // gets the same error as an unknown name.
  if (function == nullptr || function->finalize != nullptr) {
    zorbel3ErrorMsg(parse, "unknown function: %s()", name);
    return target;
  }
  if ((function->flags & FUNC_COALESCE) != 0 && argCount >= 1) {
    int end = zorbel3VdbeMakeLabel(program);
    zorbel3ExprCode(parse, args->items[0].expr, target);
    for (int i = 1; i < argCount; i++) {
      // For coalesce(a, b, c) each argument is written to `target` in turn, and the first that is
      // not NULL jumps to the end. Later arguments may therefore never run, which is why each is
      // coded inside its own cache level. The cache must also forget `target` before it is
      // overwritten.
      zorbel3VdbeAddOp2(program, OP_NotNull, target, end);
      zorbel3ExprCacheRemove(parse, target, 1);
      zorbel3ExprCachePush(parse);
      zorbel3ExprCode(parse, args->items[i].expr, target);
      zorbel3ExprCachePop(parse);
    }
    zorbel3VdbeResolveLabel(program, end);
    return target;
  }
  if ((function->flags & FUNC_UNLIKELY) != 0 && argCount >= 1) {
    // Only the first argument produces a value; the others are hints and get no code.
    return zorbel3ExprCodeTarget(parse, args->items[0].expr, target);
  }
  uint32_t constantMask = 0;
  CollSeq* collation = nullptr;
  for (int i = 0; i < argCount; i++) {
    // Bit i tells the function that argument i stays constant for the whole run. For f(x, 5, 'a')
    // with x a column, the mask is binary 110, or 6. Arguments from the 33rd on have no bit.
    if (i < 32 && zorbel3ExprIsConstant(args->items[i].expr)) constantMask |= 1u << i;
    // The first argument, from the left, that has a collating sequence decides it for the call.
    if ((function->flags & FUNC_NEEDCOLL) != 0 && collation == nullptr) {
      collation = zorbel3ExprCollSeq(parse, args->items[i].expr);
    }
  }
  int first = 0;
  if (args != nullptr) {
    // Factored constant arguments keep their registers for the whole run,
    // so the range is never given back to the pool when any is constant.
    first = constantMask != 0 ? zorbel3NewRegisters(parse, argCount)
                              : zorbel3GetTempRange(parse, argCount);
    if ((function->flags & (FUNC_LENGTH | FUNC_TYPEOF)) != 0 && argCount >= 1) {
      Expr* argument = args->items[0].expr;
      if (argument != nullptr &&
          (argument->op == TK_COLUMN_REF || argument->op == TK_AGG_COLUMN_REF)) {
        // The column read passes op2 on as p5, which lets it avoid loading content that length()
        // or typeof() does not need.
        argument->op2 = static_cast<uint8_t>(function->flags & (FUNC_LENGTH | FUNC_TYPEOF));
      }
    }
    // Columns loaded for the arguments are cached in the argument registers. The pop removes those
    // entries before the range is released and reused.
    zorbel3ExprCachePush(parse);
    zorbel::ignoreResult(
        zorbel3ExprCodeExprList(parse, args, first, 0, kCodeListCopy | kCodeListFactor));
    zorbel3ExprCachePop(parse);
  }
  // In the infix form the left operand is passed second: x LIKE y calls like(y, x). The overload
  // is looked up through that operand, as it is the one likely to be a virtual table column.
  if (argCount >= 2 && (expr->flags & kExprInfixFunction) != 0) {
    function = queryVtabOverload(db, function, argCount, args->items[1].expr);
  } else if (argCount > 0) {
    function = queryVtabOverload(db, function, argCount, args->items[0].expr);
  }
  if ((function->flags & FUNC_NEEDCOLL) != 0) {
    if (collation == nullptr) collation = db->defaultColl;
    // The function picks up its collation from the instruction just before it, so nothing may be
    // coded between the two.
    zorbel3VdbeAddOp4(program, OP_CollSeq, 0, 0, 0, reinterpret_cast<const char*>(collation),
                      P4_COLLATION);
  }
  zorbel3VdbeAddOp4(program, OP_Function0, static_cast<int>(constantMask), first, target,
                    reinterpret_cast<const char*>(function), P4_FUNCTION);
  zorbel3VdbeChangeP5(program, static_cast<uint16_t>(argCount));
  if (argCount > 0 && constantMask == 0) zorbel3ReleaseTempRange(parse, first, argCount);
  return target;
}

void codeCase(ParseContext* parse, Expr* expr, int target) {
  Vdbe* program = parse->vdbe;
  ExprList* arms = expr->x.list;
  if (arms == nullptr) {
    zorbel3VdbeAddOp2(program, OP_Null, 0, target);
    return;
  }
  int count = arms->count;
  int end = zorbel3VdbeMakeLabel(program);
  Expr base{};
  Expr compare{};
  Expr* test = nullptr;
  if (expr->left != nullptr) {
    // The base is evaluated once, into a register, and each WHEN value is compared with it through
    // the single `compare` node, whose right side is replaced for every arm.
    base = *expr->left;
    int temp = 0;
    exprToRegister(&base, zorbel3ExprCodeVector(parse, &base, &temp));
    // The base's register may be copied into the result, so it is never
    // handed back for reuse (temp is not released).
    compare.op = TK_EQUAL;
    compare.left = &base;
    compare.aggIndex = -1;
    test = &compare;
  }
  // The list holds WHEN and THEN in pairs, with ELSE last if the count is odd. A count of 5 gives
  // pairs (0,1) and (2,3) and ELSE at 4; a count of 4 has no ELSE and yields NULL.
  for (int i = 0; i + 1 < count; i += 2) {
    zorbel3ExprCachePush(parse);
    if (expr->left != nullptr) {
      compare.right = arms->items[i].expr;
    } else {
      test = arms->items[i].expr;
    }
    int nextCase = zorbel3VdbeMakeLabel(program);
    // A NULL test counts as no match and moves on to the next arm, just as a false one does.
    zorbel3ExprIfFalse(parse, test, nextCase, kJumpIfNull);
    zorbel3ExprCode(parse, arms->items[i + 1].expr, target);
    zorbel3VdbeAddOp2(program, OP_Goto, 0, end);
    zorbel3ExprCachePop(parse);
    zorbel3VdbeResolveLabel(program, nextCase);
  }
  if ((count & 1) != 0) {
    zorbel3ExprCachePush(parse);
    zorbel3ExprCode(parse, arms->items[count - 1].expr, target);
    zorbel3ExprCachePop(parse);
  } else {
    zorbel3VdbeAddOp2(program, OP_Null, 0, target);
  }
  zorbel3VdbeResolveLabel(program, end);
}

}  // namespace

// BETWEEN as x >= a AND x <= b over one evaluation of x: a jump with
// `jump` (zorbel3ExprIfTrue / zorbel3ExprIfFalse) or, without one, a value
// in `dest`.
void zorbel3ExprCodeBetween(ParseContext* parse, Expr* expr, int dest,
                            void (*jump)(ParseContext*, Expr*, int, int), int nullFlag) {
  Expr both{};
  Expr lower{};
  Expr upper{};
  // x is a copy so that it can become a register reference without touching the tree. Both
  // comparisons point to it, so the operand is computed once, before either of them runs.
  Expr x = *expr->left;
  both.op = TK_AND;
  both.left = &lower;
  both.right = &upper;
  both.aggIndex = -1;
  lower.op = TK_GREATER_EQUAL;
  lower.left = &x;
  lower.right = expr->x.list->items[0].expr;
  lower.aggIndex = -1;
  upper.op = TK_LESS_EQUAL;
  upper.left = &x;
  upper.right = expr->x.list->items[1].expr;
  upper.aggIndex = -1;
  int temp = 0;
  exprToRegister(&x, zorbel3ExprCodeVector(parse, &x, &temp));
  if (jump != nullptr) {
    jump(parse, &both, dest, nullFlag);
  } else {
    // Marked as an ON-clause term, the register reference keeps the
    // comparisons from being taken for constants and moved into the head.
    x.flags |= kExprFromJoin;
    zorbel::ignoreResult(zorbel3ExprCodeTarget(parse, &both, dest));
  }
  // Released only now, because both comparisons read the register.
  zorbel3ReleaseTempReg(parse, temp);
}

int zorbel3ExprCodeTarget(ParseContext* parse, Expr* expr, int target) {
  Vdbe* program = parse->vdbe;
  // The value may end up in a register other than `target`, such as a cached column or a factored
  // constant. Callers must use the returned register or copy from it, as zorbel3ExprCode does. A
  // null expression yields NULL.
  if (program == nullptr) return target;
  int op = expr != nullptr ? static_cast<int>(expr->op) : static_cast<int>(TK_NULL);
  int temp1 = 0;
  int temp2 = 0;
  int result = target;
  switch (op) {
    case TK_AGG_COLUMN_REF: {
      AggregateInfo* info = expr->aggInfo;
      AggregateColumn* column = &info->columns[expr->aggIndex];
      // Outside direct mode the column has already been loaded into its own register. In direct
      // mode it is read from the sorter's row if there is one, and otherwise from the table like a
      // plain column.
      if (info->directMode == 0) return column->reg;
      if (info->useSortingIndex != 0) {
        zorbel3VdbeAddOp3(program, OP_Column, info->sortingPseudoCursor, column->sorterColumn,
                          target);
        return target;
      }
      [[fallthrough]];
    }
    case TK_COLUMN_REF: {
      int cursor = expr->table;
      if (cursor < 0) {
        if (parse->selfTableBase > 0) {
          // The row's values lie in consecutive registers: with a base of 10, column 2 is in
          // register 12 and the rowid, column -1, in register 9. The REAL case below works on a
          // copy, so the integer form in the row itself is not changed.
          const int reg = expr->column + parse->selfTableBase;
          const Table* table = expr->tableRecord;
          if (!parse->selfTableStored || expr->column < 0 || table == nullptr ||
              table->columns[expr->column].affinity != AFFINITY_REAL) {
            return reg;
          }
          // The new row holds a REAL column's integral value as an integer
          // (as it is stored); every read of the stored row sees a real. An
          // index key (or partial-index WHERE) must see what the reads see,
          // or the entry made here differs from the one a check of the
          // table (or an UPDATE) computes.
          zorbel3VdbeAddOp2(program, OP_SCopy, reg, target);
          zorbel3VdbeAddOp1(program, OP_RealAffinity, target);
          return target;
        }
        cursor = parse->selfTableCursor;
      }
      return zorbel3ExprCodeGetColumn(parse, expr->tableRecord, expr->column, cursor, target,
                                      expr->op2);
    }
    case TK_INTEGER_LITERAL:
      codeInteger(parse, expr, false, target);
      return target;
    case TK_FLOAT_LITERAL:
      codeReal(program, expr->u.token, false, target);
      return target;
    case TK_STRING_LITERAL:
      zorbel3VdbeLoadString(program, target, expr->u.token);
      return target;
    case TK_NULL:
      zorbel3VdbeAddOp2(program, OP_Null, 0, target);
      return target;
    case TK_BLOB_LITERAL: {
      // Skips the x and the opening quote, and the length leaves out the closing one. For x'ABCD'
      // four digits remain, giving a blob of 2 bytes.
      const char* digits = expr->u.token + 2;
      int length = zorbel3Strlen30(digits) - 1;
      void* blob = zorbel3HexToBlob(parse->db, digits, length);
      zorbel3VdbeAddOp4(program, OP_Blob, length / 2, target, 0, static_cast<const char*>(blob),
                        P4_TEXT_OWNED);
      return target;
    }
    case TK_PARAMETER: {
      zorbel3VdbeAddOp2(program, OP_Variable, expr->column, target);
      // A lone ? has no name; only longer tokens are looked up.
      if (expr->u.token != nullptr && expr->u.token[0] != 0 && expr->u.token[1] != 0) {
        const char* name = zorbel3VListNumToName(parse->builder.varNames, expr->column);
        if (name != nullptr) zorbel3VdbeAppendP4(program, const_cast<char*>(name), P4_TEXT_STATIC);
      }
      return target;
    }
    case TK_REGISTER_REF:
      return expr->table;
    case TK_CAST: {
      result = zorbel3ExprCodeTarget(parse, expr->left, target);
      // OP_Cast changes its register in place, so the value is first brought into `target`;
      // casting a cached column's register would spoil it for later reads. For the same reason the
      // cache entry for `target` is dropped after the cast.
      if (result != target) {
        zorbel3VdbeAddOp2(program, OP_SCopy, result, target);
        result = target;
      }
      const char* type = (expr->flags & kExprIntValue) != 0 ? nullptr : expr->u.token;
      zorbel3VdbeAddOp2(program, OP_Cast, target, zorbel3AffinityType(type, nullptr));
      zorbel3ExprCacheRemove(parse, target, 1);
      return result;
    }
    case TK_IS:
    case TK_IS_NOT:
    case TK_LESS:
    case TK_LESS_EQUAL:
    case TK_GREATER:
    case TK_GREATER_EQUAL:
    case TK_NOT_EQUAL:
    case TK_EQUAL: {
      uint16_t p5 = 0;
      if (op == TK_IS || op == TK_IS_NOT) {
        // IS and IS NOT are coded as = and <> with a flag that makes NULL an ordinary comparable
        // value, so NULL IS NULL gives 1 and not NULL.
        op = op == TK_IS ? TK_EQUAL : TK_NOT_EQUAL;
        p5 = CMP_NULL_EQ;
      }
      if (zorbel3ExprIsVector(expr->left)) {
        zorbel3CodeVectorCompare(parse, expr, target, op, p5);
      } else {
        int left = zorbel3ExprCodeTemp(parse, expr->left, &temp1);
        int right = zorbel3ExprCodeTemp(parse, expr->right, &temp2);
        zorbel::ignoreResult(codeCompare(parse, expr->left, expr->right, op, left, right, target,
                                         CMP_STORE_P2 | p5));
      }
      break;
    }
    case TK_AND:
    case TK_OR:
    case TK_PLUS:
    case TK_STAR:
    case TK_MINUS:
    case TK_PERCENT:
    case TK_BIT_AND:
    case TK_BIT_OR:
    case TK_SLASH:
    case TK_SHIFT_LEFT:
    case TK_SHIFT_RIGHT:
    case TK_CONCAT: {
      int left = zorbel3ExprCodeTemp(parse, expr->left, &temp1);
      int right = zorbel3ExprCodeTemp(parse, expr->right, &temp2);
      // The token number serves as the opcode, so the two numberings must agree for these
      // operators. The right operand goes first: for 7 - 2 the instruction takes p1 (2) away from
      // p2 (7). AND and OR evaluate both sides here.
      zorbel3VdbeAddOp3(program, op, right, left, target);
      break;
    }
    case TK_NEGATE: {
      Expr* operand = expr->left;
      // Literals are negated while compiling, not by a subtraction, which is what allows the
      // smallest 64-bit integer to be written. Anything else is coded as 0 minus the value.
      if (operand != nullptr && operand->op == TK_INTEGER_LITERAL) {
        codeInteger(parse, operand, true, target);
        return target;
      }
      if (operand != nullptr && operand->op == TK_FLOAT_LITERAL) {
        codeReal(program, operand->u.token, true, target);
        return target;
      }
      Expr zero{};
      zero.op = TK_INTEGER_LITERAL;
      zero.flags = kExprIntValue | kExprTokenOnly;
      zero.u.intValue = 0;
      int zeroReg = zorbel3ExprCodeTemp(parse, &zero, &temp1);
      int value = zorbel3ExprCodeTemp(parse, operand, &temp2);
      zorbel3VdbeAddOp3(program, OP_Subtract, value, zeroReg, target);
      break;
    }
    case TK_BIT_NOT:
    case TK_NOT: {
      int operand = zorbel3ExprCodeTemp(parse, expr->left, &temp1);
      zorbel3VdbeAddOp2(program, op, operand, target);
      break;
    }
    case TK_ISNULL:
    case TK_NOTNULL: {
      // The answer starts as 1 and the test jumps over the store of 0 when it holds. For 5 IS NULL
      // there is no jump, so 0 is stored. The operand goes to a temporary because `target` is
      // already taken.
      zorbel3VdbeAddOp2(program, OP_Integer, 1, target);
      int operand = zorbel3ExprCodeTemp(parse, expr->left, &temp1);
      int jump = zorbel3VdbeAddOp1(program, op, operand);
      zorbel3VdbeAddOp2(program, OP_Integer, 0, target);
      zorbel3VdbeJumpHere(program, jump);
      break;
    }
    case TK_AGG_FUNCTION_CALL: {
      AggregateInfo* info = expr->aggInfo;
      if (info == nullptr) {
        zorbel3ErrorMsg(parse, "misuse of aggregate: %s()", expr->u.token);
        break;
      }
      return info->functions[expr->aggIndex].reg;
    }
    case TK_FUNCTION_CALL:
      return codeFunction(parse, expr, target);
    case TK_EXISTS:
    case TK_SELECT: {
      if (op == TK_SELECT && expr->x.select->resultList->count != 1) {
        zorbel3SubselectError(parse, expr->x.select->resultList->count, 1);
        break;
      }
      return zorbel3CodeSubselect(parse, expr, 0, false);
    }
    case TK_SUBQUERY_COLUMN: {
      Expr* shared = expr->left;
      // The columns of one row-valued subquery share its node. The first to be coded runs the
      // subquery and keeps its first register in shared->table, where 0 means not coded yet. If
      // that register is 7, column 1 is in register 8.
      if (shared->table == 0) shared->table = zorbel3CodeSubselect(parse, shared, 0, false);
      int size = zorbel3ExprVectorSize(shared);
      if (expr->table != 0 && expr->table != size) {
        zorbel3ErrorMsg(parse, "%d columns assigned %d values", expr->table, size);
      }
      return shared->table + expr->column;
    }
    case TK_IN: {
      int isFalse = zorbel3VdbeMakeLabel(program);
      int isNull = zorbel3VdbeMakeLabel(program);
      // The result starts as NULL, and the jump to isNull leaves it so. A match stores 1, and
      // adding 0 keeps it. A jump to isFalse arrives with NULL, which OP_AddImm turns into an
      // integer, giving 0.
      zorbel3VdbeAddOp2(program, OP_Null, 0, target);
      zorbel3ExprCodeIN(parse, expr, isFalse, isNull);
      zorbel3VdbeAddOp2(program, OP_Integer, 1, target);
      zorbel3VdbeResolveLabel(program, isFalse);
      zorbel3VdbeAddOp2(program, OP_AddImm, target, 0);
      zorbel3VdbeResolveLabel(program, isNull);
      return target;
    }
    case TK_BETWEEN:
      zorbel3ExprCodeBetween(parse, expr, target, nullptr, 0);
      return target;
    case TK_SPAN:
    case TK_COLLATE:
    case TK_UNARY_PLUS:
      return zorbel3ExprCodeTarget(parse, expr->left, target);
    case TK_TRIGGER: {
      Table* table = expr->tableRecord;
      // Each row takes columnCount + 1 places, with the rowid first. With 3 columns, row 0 has its
      // rowid at 0 and its columns at 1 to 3; row 1 has its rowid at 4 and its column 2 at 7.
      int p1 = expr->table * (table->columnCount + 1) + 1 + expr->column;
      zorbel3VdbeAddOp2(program, OP_Param, p1, target);
      if (expr->column >= 0 && table->columns[expr->column].affinity == AFFINITY_REAL) {
        zorbel3VdbeAddOp1(program, OP_RealAffinity, target);
      }
      break;
    }
    case TK_ROW_VALUE:
      zorbel3ErrorMsg(parse, "row value misused");
      break;
    case TK_RAISE: {
      if (parse->triggerTable == nullptr) {
        zorbel3ErrorMsg(parse, "RAISE() may only be used within a trigger-program");
        return target;
      }
      // For RAISE the affinity field carries the conflict action. The cast keeps it from becoming
      // negative where char is signed.
      int action = static_cast<uint8_t>(expr->affinity);
      const char* message = (expr->flags & kExprIntValue) != 0 ? nullptr : expr->u.token;
      if (action == kConflictAbort) markMayAbort(parse);
      if (action == kConflictIgnore) {
        // IGNORE stops the trigger program without an error code, while the other actions halt
        // with a constraint error and the message.
        zorbel3VdbeAddOp4(program, OP_Halt, ZORBEL_OK, OE_Ignore, 0, message, 0);
      } else {
        zorbel3VdbeAddOp4(program, OP_Halt, ZORBEL_CONSTRAINT_TRIGGER, action, 0, message, 0);
      }
      break;
    }
    case TK_CASE:
      codeCase(parse, expr, target);
      break;
    default:
      zorbel3ErrorMsg(parse, "unable to code an expression of kind %d", op);
      break;
  }
  // The cases that return early have taken no temporaries of their own, so releasing them here
  // covers the rest. A value of 0 means none was taken.
  zorbel3ReleaseTempReg(parse, temp1);
  zorbel3ReleaseTempReg(parse, temp2);
  return result;
}
