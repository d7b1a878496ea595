// The code that starts the loop of one level of a WHERE plan: a co-routine's
// rows, a virtual table's filter, a rowid lookup or range, an index seek with
// its equality prefix, IN loops and range ends, a multi-index OR, or a full
// scan; then the WHERE terms that can be tested at this level, the
// transitive constraints, and the LEFT JOIN match flag.
#include <cstring>
#include <utility>

#include "zorbel3/query/query_int.h"
#include "zorbel3/query/where_int.h"

namespace {

// Marks `term` coded, and each parent whose children are now all coded,
// provided the term can be tested at this level: it needs no table that is
// not ready, and with a LEFT JOIN match register only ON terms qualify. A
// case-insensitive LIKE parent gets the LIKE-condition flag instead: its
// range alone decides on the TEXT pass, not on the BLOB pass.
void disableTerm(NestLevel* level, WhereTerm* term) {
  int steps = 0;
  while (term != nullptr && (term->flags & kTermCoded) == 0 &&
         (level->leftJoinMatch == 0 || (term->expr->flags & kExprFromJoin) != 0) &&
         (level->notReady & term->prereqAll) == 0) {
    if (steps > 0 && (term->flags & kTermLike) != 0) {
      term->flags |= kTermLikeCond;
    } else {
      term->flags |= kTermCoded;
    }
    if (term->parent < 0) break;
    term = &term->clause->terms[term->parent];
    term->childCount--;
    if (term->childCount != 0) break;
    steps++;
  }
}

// Disables `term` after the loop used it to constrain table column `column`
// (-1 the rowid, kColumnExpr an index expression), but only when that is the
// term's own column. A term found through equivalent columns (t.a = u.b and
// u.b = 5 giving t.a = 5) must still be tested for its own column when that
// is another column of a ready table: the chain of equalities that made it
// usable may itself be consumed by the same loop.
void disableUsedTerm(NestLevel* level, WhereTerm* term, int column) {
  if (term->leftCursor == level->tableCursor && term->leftColumn == column) {
    disableTerm(level, term);
  }
}

// The table column of index column `position` (-1 for the rowid and for an
// INTEGER PRIMARY KEY column, kColumnExpr for an expression).
int indexTableColumn(const Index* index, int position) {
  int column = index->columns[position];
  if (column >= 0 && column == index->table->integerKey) return -1;
  return column;
}

// Applies the affinity letters of `affinity` to `count` registers from
// `first`, leaving out leading and trailing BLOB letters.
void codeApplyAffinity(ParseContext* parse, int first, int count, const char* affinity) {
  if (affinity == nullptr) return;  // out of memory: the program never runs
  while (count > 0 && affinity[0] == AFFINITY_BLOB) {
    count--;
    first++;
    affinity++;
  }
  while (count > 1 && affinity[count - 1] == AFFINITY_BLOB) count--;
  if (count > 0) {
    zorbel3VdbeAddOp4(parse->vdbe, OP_Affinity, first, count, 0, affinity, count);
    zorbel3ExprCacheRemove(parse, first, count);
  }
}

// Sets each of the first `count` letters of `affinity` to BLOB when the
// matching member of `right` needs no conversion to compare.
void updateRangeAffinityStr(Expr* right, int count, char* affinity) {
  for (int i = 0; i < count; i++) {
    Expr* member = zorbel3VectorFieldSubexpr(right, i);
    if (zorbel3CompareAffinity(member, affinity[i]) == AFFINITY_BLOB ||
        zorbel3ExprNeedsNoAffinityChange(member, affinity[i])) {
      affinity[i] = AFFINITY_BLOB;
    }
  }
}

// Codes a scalar, or the first `count` members of a row value, into
// registers from `first`.
void codeExprOrVector(ParseContext* parse, Expr* expr, int first, int count) {
  if (expr != nullptr && zorbel3ExprIsVector(expr)) {
    if ((expr->flags & kExprIsSelect) != 0) {
      int result = zorbel3CodeSubselect(parse, expr, 0, false);
      zorbel3VdbeAddOp3(parse->vdbe, OP_Copy, result, first, count - 1);
    } else {
      ExprList* members = expr->x.list;
      for (int i = 0; i < count && i < members->count; i++) {
        zorbel3ExprCode(parse, members->items[i].expr, first + i);
      }
    }
  } else {
    zorbel3ExprCode(parse, expr, first);
  }
}

// After the String8 of a LIKE range bound: the bound loads as a BLOB on the
// pass where the LIKE counter register equals its low bit.
void whereLikeOptimizationStringFixup(Vdbe* program, const NestLevel* level,
                                      const WhereTerm* term) {
  if ((term->flags & kTermLikeOpt) == 0 || level->likeCounter == 0) return;
  VdbeOp* op = zorbel3VdbeGetOp(program, -1);
  if (op->opcode != OP_String8) return;
  op->p3 = level->likeCounter >> 1;
  op->p5 = static_cast<uint16_t>(level->likeCounter & 1);
}

// The value of the equality-type constraint `term` on index column `column`
// into `target` (or another register, which is returned). An IN starts its
// loop here.
int codeEqualityTerm(ParseContext* parse, WhereTerm* term, NestLevel* level, int column, bool rev,
                     int target, int tableColumn) {
  Expr* expr = term->expr;
  Vdbe* program = parse->vdbe;
  zorbel3* db = parse->db;
  int reg;
  if (expr->op == TK_EQUAL || expr->op == TK_IS) {
    reg = zorbel3ExprCodeTarget(parse, expr->right, target);
  } else if (expr->op == TK_ISNULL) {
    reg = target;
    zorbel3VdbeAddOp2(program, OP_Null, 0, reg);
  } else {
    WhereLoop* loop = level->loop;
    if ((loop->flags & kLoopVirtualTable) == 0 && loop->u.btree.index != nullptr &&
        loop->u.btree.index->sortOrders[column] != 0) {
      rev = !rev;
    }
    reg = target;
    // A row-value IN already started by an earlier column of the loop.
    for (int i = 0; i < column; i++) {
      if (loop->terms[i] != nullptr && loop->terms[i]->expr == expr) {
        disableUsedTerm(level, term, tableColumn);
        return target;
      }
    }
    int members = 0;
    for (int i = column; i < loop->termCount; i++) {
      if (loop->terms[i] != nullptr && loop->terms[i]->expr == expr) members++;
    }
    int strategy = kInIndexNoTable;
    int* columnMap = nullptr;
    if ((expr->flags & kExprIsSelect) == 0 || expr->x.select->resultList->count == 1) {
      strategy = zorbel3FindInIndex(parse, expr, kInLoop, nullptr, nullptr);
    } else {
      // Only the members this loop uses take part: a subquery of just those
      // result columns, compared with just those left members.
      Select* select = expr->x.select;
      ExprList* originalRight = select->resultList;
      ExprList* originalLeft = expr->left->x.list;
      ExprList* right = nullptr;
      ExprList* left = nullptr;
      for (int i = column; i < loop->termCount; i++) {
        if (loop->terms[i] == nullptr || loop->terms[i]->expr != expr) continue;
        int field = loop->terms[i]->vectorField - 1;
        right = zorbel3ExprListAppend(db, right,
                                      zorbel3ExprDup(db, originalRight->items[field].expr, 0));
        left =
            zorbel3ExprListAppend(db, left, zorbel3ExprDup(db, originalLeft->items[field].expr, 0));
      }
      if (!db->oomRaised && left != nullptr && right != nullptr) {
        Expr* leftVector = expr->left;
        if (select->orderBy != nullptr) {
          // Positions bound to result columns no longer hold.
          for (int i = 0; i < select->orderBy->count; i++) {
            select->orderBy->items[i].u.x.orderByColumn = 0;
          }
        }
        if (left->count == 1) {
          expr->left = left->items[0].expr;
        } else {
          leftVector->x.list = left;
          columnMap = static_cast<int*>(
              zorbel3DbMallocZero(db, sizeof(int) * static_cast<uint64_t>(members)));
        }
        select->resultList = right;
        uint16_t savedOptFlags = db->optFlags;
        db->optFlags |= kOptQueryFlattener;
        strategy = zorbel3FindInIndex(parse, expr, kInLoop, nullptr, columnMap);
        db->optFlags = savedOptFlags;
        select->resultList = originalRight;
        leftVector->x.list = originalLeft;
        expr->left = leftVector;
      }
      zorbel3ExprListDelete(db, left);
      zorbel3ExprListDelete(db, right);
    }
    if (strategy == kInIndexDescending) rev = !rev;
    int inCursor = expr->table;
    zorbel3VdbeAddOp2(program, rev ? OP_Last : OP_Rewind, inCursor, 0);
    loop->flags |= kLoopInAble;
    if (level->u.in.count == 0) level->nextLabel = zorbel3VdbeMakeLabel(program);
    int at = level->u.in.count;
    level->u.in.count += members;
    auto* loops = static_cast<WhereInLoop*>(zorbel3DbReallocOrFree(
        db, level->u.in.loops, sizeof(WhereInLoop) * static_cast<uint64_t>(level->u.in.count)));
    level->u.in.loops = loops;
    if (loops != nullptr) {
      WhereInLoop* entry = &loops[at];
      int mapped = 0;
      for (int i = column; i < loop->termCount; i++) {
        if (loop->terms[i] == nullptr || loop->terms[i]->expr != expr) continue;
        int out = reg + i - column;
        if (strategy == kInIndexRowid) {
          entry->topAddress = zorbel3VdbeAddOp2(program, OP_Rowid, inCursor, out);
        } else {
          int inColumn = columnMap != nullptr ? columnMap[mapped++] : 0;
          entry->topAddress = zorbel3VdbeAddOp3(program, OP_Column, inCursor, inColumn, out);
        }
        zorbel3VdbeAddOp1(program, OP_IsNull, out);
        if (i == column) {
          entry->cursor = inCursor;
          entry->endOpcode = rev ? OP_PrevIfOpen : OP_NextIfOpen;
        } else {
          entry->cursor = inCursor;
          entry->endOpcode = OP_Noop;
        }
        entry++;
      }
    } else {
      level->u.in.count = 0;
    }
    zorbel3DbFree(db, columnMap);
  }
  disableUsedTerm(level, term, tableColumn);
  return reg;
}

// The equality prefix of an index loop (with the skip-scan seek when leading
// columns are skipped) into registers from the returned base, with
// `extraRegisters` more after it. *affinity receives a copy of the index's
// affinity string adjusted for the values (connection memory, or null).
int codeAllEqualityTerms(ParseContext* parse, NestLevel* level, bool rev, int extraRegisters,
                         char** affinity) {
  Vdbe* program = parse->vdbe;
  zorbel3* db = parse->db;
  WhereLoop* loop = level->loop;
  int eqCount = loop->u.btree.eqCount;
  int skipped = loop->u.btree.skipCount;
  Index* index = loop->u.btree.index;
  int registers = eqCount + extraRegisters;
  int base = zorbel3NewRegisters(parse, registers > 0 ? registers : 1);
  const char* indexAffinity = zorbel3IndexAffinityStr(db, index);
  char* letters = indexAffinity != nullptr ? zorbel3DbStrDup(db, indexAffinity) : nullptr;

  if (skipped > 0) {
    int cursor = level->indexCursor;
    zorbel3VdbeAddOp1(program, rev ? OP_Last : OP_Rewind, cursor);
    int jump = zorbel3VdbeAddOp0(program, OP_Goto);
    level->skipScanSeek =
        zorbel3VdbeAddOp4Int(program, rev ? OP_SeekLT : OP_SeekGT, cursor, 0, base, skipped);
    zorbel3VdbeJumpHere(program, jump);
    for (int j = 0; j < skipped; j++) zorbel3VdbeAddOp3(program, OP_Column, cursor, j, base + j);
  }
  for (int j = skipped; j < eqCount; j++) {
    WhereTerm* term = loop->terms[j];
    int reg = codeEqualityTerm(parse, term, level, j, rev, base + j, indexTableColumn(index, j));
    if (reg != base + j) {
      if (registers == 1) {
        zorbel3ReleaseTempReg(parse, base);
        base = reg;
      } else {
        zorbel3VdbeAddOp2(program, OP_SCopy, reg, base + j);
      }
    }
    if ((term->operators & kWoIn) != 0) {
      // The IN code already applied the comparison affinity to the value.
      if ((term->expr->flags & kExprIsSelect) != 0 && letters != nullptr)
        letters[j] = AFFINITY_BLOB;
    } else if ((term->operators & kWoIsNull) == 0) {
      Expr* right = term->expr->right;
      if ((term->flags & kTermIs) == 0 && zorbel3ExprCanBeNull(right)) {
        zorbel3VdbeAddOp2(program, OP_IsNull, base + j, level->breakLabel);
      }
      if (letters != nullptr) {
        if (zorbel3CompareAffinity(right, letters[j]) == AFFINITY_BLOB ||
            zorbel3ExprNeedsNoAffinityChange(right, letters[j])) {
          letters[j] = AFFINITY_BLOB;
        }
      }
    }
  }
  *affinity = letters;
  return base;
}

// The deferred seek of the table row behind an index entry. Inside an OR
// branch of a statement that writes nothing, the row's columns that the
// index holds are read from the index instead.
void codeDeferredSeek(WhereInfo* info, Index* index, int tableCursor, int indexCursor) {
  ParseContext* parse = info->parse;
  Vdbe* program = parse->vdbe;
  zorbel3VdbeAddOp3(program, OP_Seek, indexCursor, 0, tableCursor);
  ParseContext* top = parse->outermost != nullptr ? parse->outermost : parse;
  if ((info->callerFlags & kWhereOrSubclause) != 0 && top->writeMask == 0) {
    Table* table = index->table;
    auto* map = static_cast<int*>(zorbel3DbMallocZero(
        parse->db, sizeof(int) * (static_cast<uint64_t>(table->columnCount) + 1)));
    if (map != nullptr) {
      map[0] = table->columnCount;
      for (int i = 0; i < index->columnCount - 1; i++) {
        if (index->columns[i] >= 0) map[index->columns[i] + 1] = i + 1;
      }
      zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(map), P4_INT_ARRAY);
    }
  }
}

void codeVirtualTableLoop(WhereInfo* info, NestLevel* level, bool rev) {
  ParseContext* parse = info->parse;
  Vdbe* program = parse->vdbe;
  zorbel3* db = parse->db;
  WhereLoop* loop = level->loop;
  int cursor = level->tableCursor;
  int constraints = loop->termCount;
  zorbel3ExprCachePush(parse);
  int base = zorbel3GetTempRange(parse, constraints + 2);
  int notFound = level->breakLabel;
  for (int j = 0; j < constraints; j++) {
    WhereTerm* term = loop->terms[j];
    if (term == nullptr) continue;
    if ((term->operators & kWoIn) != 0) {
      codeEqualityTerm(parse, term, level, j, rev, base + j + 2, term->leftColumn);
      notFound = level->nextLabel;
    } else {
      codeExprOrVector(parse, term->expr->right, base + j + 2, 1);
    }
  }
  zorbel3VdbeAddOp2(program, OP_Integer, loop->u.vtab.indexNumber, base);
  zorbel3VdbeAddOp2(program, OP_Integer, constraints, base + 1);
  zorbel3VdbeAddOp4(program, OP_VFilter, cursor, notFound, base, loop->u.vtab.indexString,
                    loop->u.vtab.freeIndexString ? P4_TEXT_OWNED : P4_TEXT_STATIC);
  loop->u.vtab.freeIndexString = 0;
  level->stepP1 = cursor;
  level->stepOpcode = info->onePass != kOnePassOff ? OP_Noop : OP_VNext;
  level->stepP2 = zorbel3VdbeCurrentAddr(program);
  int inLoops = level->u.in.count;
  for (int j = constraints - 1; j >= 0; j--) {
    WhereTerm* term = loop->terms[j];
    if (term == nullptr) continue;
    if (j < 16 && ((loop->u.vtab.omitMask >> j) & 1) != 0) {
      disableTerm(level, term);
    } else if ((term->operators & kWoIn) != 0) {
      // The module may have changed the value's type: load it again, then
      // test the IN member against the row.
      if (!db->oomRaised && inLoops > 0 && level->u.in.loops != nullptr) {
        VdbeOp* top = zorbel3VdbeGetOp(program, level->u.in.loops[--inLoops].topAddress);
        zorbel3VdbeAddOp3(program, top->opcode, top->p1, top->p2, top->p3);
      }
      Expr* compare = zorbel3PExpr(parse, TK_EQUAL, nullptr, nullptr);
      if (compare != nullptr) {
        Expr* reg = zorbel3Expr(db, TK_REGISTER_REF, nullptr);
        compare->left = term->expr->left;
        compare->right = reg;
        if (reg != nullptr) {
          reg->table = base + j + 2;
          zorbel3ExprIfFalse(parse, compare, level->continueLabel, 0);
        }
        compare->left = nullptr;
        zorbel3ExprDelete(db, compare);
      }
    }
  }
  zorbel3ExprCachePop(parse);
}

void codeRowidRange(WhereInfo* info, NestLevel* level, bool rev) {
  ParseContext* parse = info->parse;
  Vdbe* program = parse->vdbe;
  WhereLoop* loop = level->loop;
  int cursor = level->tableCursor;
  int j = 0;
  WhereTerm* start = nullptr;
  WhereTerm* end = nullptr;
  if ((loop->flags & kLoopBtmLimit) != 0) start = loop->terms[j++];
  if ((loop->flags & kLoopTopLimit) != 0) end = loop->terms[j++];
  if (rev) {
    WhereTerm* swap = start;
    start = end;
    end = swap;
  }
  if (start != nullptr) {
    Expr* bound = start->expr;
    int reg;
    int temp;
    int op;
    if (zorbel3ExprIsVector(bound->right)) {
      // A row-value bound: seek on its first member inclusively, and test
      // the whole term again with the others.
      reg = temp = zorbel3GetTempReg(parse);
      codeExprOrVector(parse, bound->right, reg, 1);
      op = (bound->op == TK_GREATER || bound->op == TK_GREATER_EQUAL) ? OP_SeekGE : OP_SeekLE;
    } else {
      reg = zorbel3ExprCodeTemp(parse, bound->right, &temp);
      disableUsedTerm(level, start, -1);
      switch (bound->op) {
        case TK_GREATER:
          op = OP_SeekGT;
          break;
        case TK_LESS_EQUAL:
          op = OP_SeekLE;
          break;
        case TK_LESS:
          op = OP_SeekLT;
          break;
        default:
          op = OP_SeekGE;
          break;
      }
    }
    zorbel3VdbeAddOp3(program, op, cursor, level->breakLabel, reg);
    zorbel3ExprCacheRemove(parse, reg, 1);
    zorbel3ReleaseTempReg(parse, temp);
  } else {
    zorbel3VdbeAddOp2(program, rev ? OP_Last : OP_Rewind, cursor, level->breakLabel);
  }
  int endValue = 0;
  int testOp = OP_Noop;
  if (end != nullptr) {
    Expr* bound = end->expr;
    endValue = zorbel3NewRegister(parse);
    codeExprOrVector(parse, bound->right, endValue, 1);
    bool vector = zorbel3ExprIsVector(bound->right);
    if (!vector && (bound->op == TK_LESS || bound->op == TK_GREATER)) {
      testOp = rev ? OP_Le : OP_Ge;
    } else {
      testOp = rev ? OP_Lt : OP_Gt;
    }
    if (!vector) disableUsedTerm(level, end, -1);
  }
  level->stepOpcode = rev ? OP_Prev : OP_Next;
  level->stepP1 = cursor;
  level->stepP2 = zorbel3VdbeCurrentAddr(program);
  if (testOp != OP_Noop) {
    int rowid = zorbel3NewRegister(parse);
    zorbel3VdbeAddOp2(program, OP_Rowid, cursor, rowid);
    zorbel3ExprCacheStore(parse, cursor, -1, rowid);
    zorbel3VdbeAddOp3(program, testOp, endValue, level->breakLabel, rowid);
    zorbel3VdbeChangeP5(program, static_cast<uint16_t>(AFFINITY_NUMERIC | CMP_JUMP_IF_NULL));
  }
}

void codeIndexLoop(WhereInfo* info, NestLevel* level, bool rev) {
  static constexpr uint8_t kStartOp[] = {OP_Noop,   OP_Noop,   OP_Rewind, OP_Last,
                                         OP_SeekGT, OP_SeekLT, OP_SeekGE, OP_SeekLE};
  static constexpr uint8_t kEndOp[] = {OP_IdxGE, OP_IdxGT, OP_IdxLE, OP_IdxLT};
  ParseContext* parse = info->parse;
  Vdbe* program = parse->vdbe;
  zorbel3* db = parse->db;
  WhereLoop* loop = level->loop;
  Index* index = loop->u.btree.index;
  int eqCount = loop->u.btree.eqCount;
  int lowerCount = loop->u.btree.lowerVector;
  int upperCount = loop->u.btree.upperVector;
  int indexCursor = level->indexCursor;
  int tableCursor = level->tableCursor;
  int extraRegisters = 0;
  bool seekPastNull = false;
  bool stopAtNull = false;

  // For min(): the first row delivered must not have a NULL in the column
  // after the equality prefix.
  if ((info->callerFlags & kWhereOrderByMin) != 0 && info->orderedCount > 0 &&
      index->keyColumnCount > eqCount) {
    seekPastNull = true;
    extraRegisters = 1;
  }
  int j = eqCount;
  WhereTerm* lower = nullptr;
  WhereTerm* upper = nullptr;
  if ((loop->flags & kLoopBtmLimit) != 0) {
    lower = loop->terms[j++];
    if (lowerCount > extraRegisters) extraRegisters = lowerCount;
  }
  if ((loop->flags & kLoopTopLimit) != 0) {
    upper = loop->terms[j++];
    if (upperCount > extraRegisters) extraRegisters = upperCount;
    if ((upper->flags & kTermLikeOpt) != 0) {
      // The LIKE double pass: once with TEXT bounds, once with BLOB bounds.
      int counter = zorbel3NewRegister(parse);
      zorbel3VdbeAddOp2(program, OP_Integer, 1, counter);
      level->likeRepeat = zorbel3VdbeCurrentAddr(program);
      bool descending = eqCount < index->columnCount && index->sortOrders[eqCount] != 0;
      level->likeCounter = counter * 2 + ((descending != rev) ? 1 : 0);
    }
    if (lower == nullptr) {
      int column = index->columns[eqCount];
      if ((column >= 0 && index->table->columns[column].notNull == 0) ||
          column == kIndexColumnExpression) {
        seekPastNull = true;
      }
    }
  }
  // A reverse scan of an ascending column, or a forward scan of a
  // descending one, starts at the upper bound.
  if ((eqCount < index->keyColumnCount && rev == (index->sortOrders[eqCount] == 0)) ||
      (rev && index->keyColumnCount == eqCount)) {
    std::swap(lower, upper);
    std::swap(seekPastNull, stopAtNull);
    std::swap(lowerCount, upperCount);
  }

  char* startAffinity = nullptr;
  int base = codeAllEqualityTerms(parse, level, rev, extraRegisters, &startAffinity);
  char* endAffinity = nullptr;
  if (startAffinity != nullptr && upperCount > 0) {
    endAffinity = zorbel3DbStrDup(db, &startAffinity[eqCount]);
  }
  int next = level->nextLabel;
  bool startEq = lower == nullptr || (lower->operators & (kWoLe | kWoGe)) != 0;
  bool endEq = upper == nullptr || (upper->operators & (kWoLe | kWoGe)) != 0;
  bool startConstraints = lower != nullptr || eqCount > 0;

  // Seek to the start of the range.
  int keyCount = eqCount;
  if (lower != nullptr) {
    Expr* right = lower->expr->right;
    codeExprOrVector(parse, right, base + eqCount, lowerCount);
    whereLikeOptimizationStringFixup(program, level, lower);
    if (zorbel3ExprCanBeNull(right)) zorbel3VdbeAddOp2(program, OP_IsNull, base + eqCount, next);
    if (startAffinity != nullptr)
      updateRangeAffinityStr(right, lowerCount, &startAffinity[eqCount]);
    keyCount += lowerCount;
    if (!zorbel3ExprIsVector(right)) {
      disableUsedTerm(level, lower, indexTableColumn(index, eqCount));
    } else {
      startEq = true;
    }
    seekPastNull = false;
  } else if (seekPastNull) {
    zorbel3VdbeAddOp2(program, OP_Null, 0, base + eqCount);
    keyCount++;
    startEq = false;
    startConstraints = true;
  }
  codeApplyAffinity(parse, base, keyCount - (seekPastNull ? 1 : 0), startAffinity);
  if (loop->u.btree.skipCount > 0 && keyCount == loop->u.btree.skipCount) {
    // The skip-scan seek already positioned the cursor.
  } else {
    int op = kStartOp[(startConstraints ? 4 : 0) + (startEq ? 2 : 0) + (rev ? 1 : 0)];
    if (op == OP_Rewind || op == OP_Last) {
      // No key: and no P3, which would make Last keep a cursor that is still
      // valid (where the previous run of this loop left it) instead of
      // moving it to the end.
      zorbel3VdbeAddOp2(program, op, indexCursor, next);
    } else {
      zorbel3VdbeAddOp4Int(program, op, indexCursor, next, base, keyCount);
    }
  }

  // The end of the range.
  keyCount = eqCount;
  if (upper != nullptr) {
    Expr* right = upper->expr->right;
    zorbel3ExprCacheRemove(parse, base + eqCount, 1);
    codeExprOrVector(parse, right, base + eqCount, upperCount);
    whereLikeOptimizationStringFixup(program, level, upper);
    if (zorbel3ExprCanBeNull(right)) zorbel3VdbeAddOp2(program, OP_IsNull, base + eqCount, next);
    if (endAffinity != nullptr) {
      updateRangeAffinityStr(right, upperCount, endAffinity);
      codeApplyAffinity(parse, base + eqCount, upperCount, endAffinity);
    }
    keyCount += upperCount;
    if (!zorbel3ExprIsVector(right)) {
      disableUsedTerm(level, upper, indexTableColumn(index, eqCount));
    } else {
      endEq = true;
    }
  } else if (stopAtNull) {
    // The register may hold a column the start key read (and the cache
    // remembers): it holds NULL from here on.
    zorbel3ExprCacheRemove(parse, base + eqCount, 1);
    zorbel3VdbeAddOp2(program, OP_Null, 0, base + eqCount);
    endEq = false;
    keyCount++;
  }
  zorbel3DbFree(db, startAffinity);
  zorbel3DbFree(db, endAffinity);

  level->stepP2 = zorbel3VdbeCurrentAddr(program);
  if (keyCount > 0) {
    int op = kEndOp[(rev ? 2 : 0) + (endEq ? 1 : 0)];
    zorbel3VdbeAddOp4Int(program, op, indexCursor, next, base, keyCount);
  }

  // The table row, unless the index holds all the loop needs.
  bool omitTable =
      (loop->flags & kLoopIdxOnly) != 0 && (info->callerFlags & kWhereOrSubclause) == 0;
  Table* table = index->table;
  if (omitTable) {
    // A covering index.
  } else if (zorbel3HasRowid(table)) {
    if ((info->callerFlags & kWhereSeekTable) != 0 ||
        ((info->callerFlags & kWhereSeekUniqTable) != 0 && info->onePass == kOnePassSingle)) {
      int rowid = zorbel3NewRegister(parse);
      zorbel3VdbeAddOp2(program, OP_IdxRowid, indexCursor, rowid);
      zorbel3ExprCacheStore(parse, tableCursor, -1, rowid);
      zorbel3VdbeAddOp3(program, OP_NotExists, tableCursor, 0, rowid);
    } else {
      codeDeferredSeek(info, index, tableCursor, indexCursor);
    }
  } else if (tableCursor != indexCursor) {
    Index* primaryKey = zorbel3PrimaryKeyIndex(table);
    int keyColumns = primaryKey->keyColumnCount;
    int key = zorbel3GetTempRange(parse, keyColumns);
    for (int k = 0; k < keyColumns; k++) {
      int position = whereColumnOfIndex(index, primaryKey->columns[k]);
      zorbel3VdbeAddOp3(program, OP_Column, indexCursor, position, key + k);
    }
    zorbel3VdbeAddOp4Int(program, OP_NotFound, tableCursor, level->continueLabel, key, keyColumns);
  }

  if ((loop->flags & kLoopOneRow) != 0) {
    level->stepOpcode = OP_Noop;
  } else {
    level->stepOpcode = rev ? OP_Prev : OP_Next;
  }
  level->stepP1 = indexCursor;
  level->stepP3 = (loop->flags & kLoopUniqueNeeded) != 0 ? 1 : 0;
  if ((loop->flags & kLoopConstraint) == 0) level->stepP5 = 1;
}

// The rows of one OR branch after another, each new row (by rowid or
// primary key) given to the body as a subroutine.
void codeMultiIndexOr(WhereInfo* info, int levelIndex, NestLevel* level) {
  ParseContext* parse = info->parse;
  Vdbe* program = parse->vdbe;
  zorbel3* db = parse->db;
  WhereLoop* loop = level->loop;
  SrcItem* item = &info->from->items[level->fromIndex];
  Table* table = item->table;
  int cursor = level->tableCursor;
  WhereTerm* term = loop->terms[0];
  WhereClause* branches = &term->sub.orInfo->clause;
  WhereClause* clause = &info->clause;

  int coveringCursor = zorbel3NewCursor(parse);
  int returnRegister = zorbel3NewRegister(parse);
  int loopBody = zorbel3VdbeMakeLabel(program);
  level->stepOpcode = OP_Return;
  level->stepP1 = returnRegister;

  // The branches see this level's item first, then the items of the later
  // levels (which they treat as outer loops yet to come).
  SrcList* orFrom = info->from;
  SrcList* privateFrom = nullptr;
  if (info->levelCount > 1) {
    int later = info->levelCount - levelIndex - 1;
    uint64_t bytes = sizeof(SrcList) + sizeof(SrcItem) * static_cast<uint64_t>(later + 1);
    privateFrom = static_cast<SrcList*>(zorbel3DbMallocRaw(db, bytes));
    if (privateFrom == nullptr) return;
    privateFrom->count = later + 1;
    privateFrom->capacity = later + 1;
    privateFrom->items = reinterpret_cast<SrcItem*>(privateFrom + 1);
    std::memcpy(&privateFrom->items[0], item, sizeof(SrcItem));
    for (int k = 1; k <= later; k++) {
      std::memcpy(&privateFrom->items[k], &info->from->items[level[k].fromIndex], sizeof(SrcItem));
    }
    orFrom = privateFrom;
  }

  int rowSet = 0;
  int keyRegister = 0;
  if ((info->callerFlags & kWhereDuplicatesOk) == 0) {
    if (zorbel3HasRowid(table)) {
      rowSet = zorbel3NewRegister(parse);
      zorbel3VdbeAddOp2(program, OP_Null, 0, rowSet);
    } else {
      Index* primaryKey = zorbel3PrimaryKeyIndex(table);
      rowSet = zorbel3NewCursor(parse);
      zorbel3VdbeAddOp2(program, OP_OpenEphemeral, rowSet, primaryKey->keyColumnCount);
      zorbel3VdbeChangeP4(program, -1,
                          reinterpret_cast<const char*>(zorbel3KeyInfoOfIndex(parse, primaryKey)),
                          P4_KEY_INFO);
    }
    keyRegister = zorbel3NewRegister(parse);
  }
  int returnInit = zorbel3VdbeAddOp2(program, OP_Integer, 0, returnRegister);

  // The other usable terms go along with each branch, so that its plan may
  // use them too: (branch AND others).
  Expr* andNode = nullptr;
  if (clause->termCount > 1) {
    Expr* others = nullptr;
    for (int t = 0; t < clause->termCount; t++) {
      WhereTerm* other = &clause->terms[t];
      if (other == term) continue;
      if ((other->expr->flags & kExprFromJoin) != 0) continue;
      if ((other->flags & (kTermVirtual | kTermCoded)) != 0) continue;
      if ((other->operators & kWoAll) == 0) continue;
      others = zorbel3ExprAnd(db, others, zorbel3ExprDup(db, other->expr, 0));
    }
    if (others != nullptr) {
      andNode = zorbel3ExprAlloc(db, TK_AND, nullptr, 0);
      if (andNode != nullptr) {
        andNode->right = others;
        andNode->flags |= kExprResolved;
      } else {
        zorbel3ExprDelete(db, others);
      }
    }
  }

  uint16_t branchFlags =
      static_cast<uint16_t>(kWhereOrSubclause | (info->callerFlags & kWhereSeekTable));
  Index* covering = nullptr;
  bool untested = false;
  for (int b = 0; b < branches->termCount; b++) {
    WhereTerm* branch = &branches->terms[b];
    if (branch->leftCursor != cursor && (branch->operators & kWoAnd) == 0) continue;
    Expr* branchExpr = branch->expr;
    if (andNode != nullptr && (branchExpr->flags & kExprFromJoin) == 0) {
      andNode->left = branchExpr;
      branchExpr = andNode;
    }
    WhereInfo* sub =
        zorbel3WhereBegin(parse, orFrom, branchExpr, nullptr, nullptr, branchFlags, coveringCursor);
    if (sub == nullptr) continue;
    zorbel3WhereExplainOneScan(parse, orFrom, &sub->levels[0], levelIndex, level->fromIndex, 0);
    int skip = 0;
    if ((info->callerFlags & kWhereDuplicatesOk) == 0) {
      int setNumber = b == branches->termCount - 1 ? -1 : b;
      if (zorbel3HasRowid(table)) {
        int rowid = zorbel3ExprCodeGetColumn(parse, table, -1, cursor, keyRegister, 0);
        skip = zorbel3VdbeAddOp4Int(program, OP_RowSetTest, rowSet, 0, rowid, setNumber);
      } else {
        Index* primaryKey = zorbel3PrimaryKeyIndex(table);
        int keyColumns = primaryKey->keyColumnCount;
        int key = zorbel3GetTempRange(parse, keyColumns);
        for (int k = 0; k < keyColumns; k++) {
          zorbel3ExprCodeGetColumnToReg(parse, table, primaryKey->columns[k], cursor, key + k);
        }
        if (setNumber != 0) {
          skip = zorbel3VdbeAddOp4Int(program, OP_Found, rowSet, 0, key, keyColumns);
        }
        if (setNumber >= 0) {
          zorbel3VdbeAddOp3(program, OP_MakeRecord, key, keyColumns, keyRegister);
          zorbel3VdbeAddOp4Int(program, OP_IdxInsert, rowSet, keyRegister, key, keyColumns);
          if (setNumber != 0) zorbel3VdbeChangeP5(program, 0x10);
        }
        zorbel3ReleaseTempRange(parse, key, keyColumns);
      }
    }
    zorbel3VdbeAddOp2(program, OP_Gosub, returnRegister, loopBody);
    if (skip != 0) zorbel3VdbeJumpHere(program, skip);
    if (sub->untestedTerms) untested = true;
    WhereLoop* subLoop = sub->levels[0].loop;
    if ((subLoop->flags & kLoopIndexed) != 0 && (b == 0 || subLoop->u.btree.index == covering) &&
        (zorbel3HasRowid(table) || !zorbel3IsPrimaryKeyIndex(subLoop->u.btree.index))) {
      covering = subLoop->u.btree.index;
    } else {
      covering = nullptr;
    }
    zorbel3WhereEnd(sub);
  }
  level->u.coveringIndex = covering;
  if (covering != nullptr) level->indexCursor = coveringCursor;
  if (andNode != nullptr) {
    andNode->left = nullptr;
    zorbel3ExprDelete(db, andNode);
  }
  zorbel3VdbeChangeP1(program, returnInit, zorbel3VdbeCurrentAddr(program));
  zorbel3VdbeAddOp2(program, OP_Goto, 0, level->breakLabel);
  zorbel3VdbeResolveLabel(program, loopBody);
  zorbel3DbFree(db, privateFrom);
  if (!untested) disableTerm(level, term);
}

// The collation `expr` (an EQ, IS or IN term) compares its left side under.
const char* termComparisonCollation(ParseContext* parse, const Expr* expr) {
  CollSeq* collation;
  if (expr->op != TK_IN) {
    collation = zorbel3BinaryCompareCollSeq(parse, expr->left, expr->right);
  } else if ((expr->flags & kExprIsSelect) != 0) {
    collation =
        zorbel3BinaryCompareCollSeq(parse, expr->left, expr->x.select->resultList->items[0].expr);
  } else {
    collation = zorbel3ExprCollSeq(parse, expr->left);
  }
  return collation != nullptr ? collation->name : "BINARY";
}

bool sameComparisonCollation(ParseContext* parse, const Expr* a, const Expr* b) {
  return zorbel3_stricmp(termComparisonCollation(parse, a), termComparisonCollation(parse, b)) == 0;
}

// Tests the terms that become testable at this level, the implied
// transitive constraints, and sets the LEFT JOIN match flag.
void codeRemainingTerms(WhereInfo* info, NestLevel* level, Bitmask notReady) {
  ParseContext* parse = info->parse;
  Vdbe* program = parse->vdbe;
  WhereClause* clause = &info->clause;
  int cursor = level->tableCursor;
  for (int t = 0; t < clause->termCount; t++) {
    WhereTerm* term = &clause->terms[t];
    if ((term->flags & (kTermVirtual | kTermCoded)) != 0) continue;
    if ((term->prereqAll & level->notReady) != 0) {
      info->untestedTerms = 1;
      continue;
    }
    Expr* expr = term->expr;
    if (level->leftJoinMatch != 0 && (expr->flags & kExprFromJoin) == 0) continue;
    int skipLike = 0;
    if ((term->flags & kTermLikeCond) != 0) {
      // The range decided the TEXT pass; test the LIKE on the BLOB pass.
      int counter = level->likeCounter;
      skipLike = zorbel3VdbeAddOp1(program, (counter & 1) != 0 ? OP_IfNot : OP_If, counter >> 1);
    }
    zorbel3ExprIfFalse(parse, expr, level->continueLabel, kJumpIfNull);
    if (skipLike != 0) zorbel3VdbeJumpHere(program, skipLike);
    term->flags |= kTermCoded;
  }

  // t1.a = t2.b and t2.b = 123 while t2 is not ready: t1.a = 123 holds.
  for (int t = 0; t < clause->termCount; t++) {
    WhereTerm* term = &clause->terms[t];
    if ((term->flags & (kTermVirtual | kTermCoded)) != 0) continue;
    if ((term->operators & (kWoEq | kWoIs)) == 0 || (term->operators & kWoEquiv) == 0) continue;
    if (term->leftCursor != cursor || level->leftJoinMatch != 0) continue;
    WhereTerm* alternative = zorbel3WhereFindTerm(clause, cursor, term->leftColumn, notReady,
                                                  kWoEq | kWoIn | kWoIs, nullptr);
    if (alternative == nullptr || (alternative->flags & kTermCoded) != 0) continue;
    Expr* original = alternative->expr;
    // A row-value IN compares several members at once: no single column
    // can stand in for its left side.
    if (original->op == TK_IN && (original->flags & kExprIsSelect) != 0 &&
        original->x.select->resultList->count > 1) {
      continue;
    }
    Expr implied = *original;
    implied.left = term->expr->left;
    // The copy compares under the collation its new left side brings. With
    // t1.a (BINARY) = t2.b (NOCASE) and t2.b = 'x', t1.a = 'x' under BINARY
    // would drop the rows where t1.a is 'X': the copy says the same only
    // when it compares as the original does.
    if (!sameComparisonCollation(parse, original, &implied)) continue;
    zorbel3ExprIfFalse(parse, &implied, level->continueLabel, kJumpIfNull);
  }

  if (level->leftJoinMatch != 0) {
    level->firstBody = zorbel3VdbeCurrentAddr(program);
    zorbel3VdbeAddOp2(program, OP_Integer, 1, level->leftJoinMatch);
    zorbel3ExprCacheClear(parse);
    for (int t = 0; t < clause->termCount; t++) {
      WhereTerm* term = &clause->terms[t];
      if ((term->flags & (kTermVirtual | kTermCoded)) != 0) continue;
      if ((term->prereqAll & level->notReady) != 0) continue;
      zorbel3ExprIfFalse(parse, term->expr, level->continueLabel, kJumpIfNull);
      term->flags |= kTermCoded;
    }
  }
}

}  // namespace

Bitmask zorbel3WhereCodeOneLoopStart(WhereInfo* info, int levelIndex, Bitmask notReady) {
  ParseContext* parse = info->parse;
  Vdbe* program = parse->vdbe;
  NestLevel* level = &info->levels[levelIndex];
  WhereLoop* loop = level->loop;
  SrcItem* item = &info->from->items[level->fromIndex];
  int cursor = item->cursor;
  bool rev = ((info->revMask >> levelIndex) & 1) != 0;
  level->notReady = notReady & ~whereGetMask(&info->maskSet, cursor);

  level->breakLabel = level->nextLabel = zorbel3VdbeMakeLabel(program);
  level->continueLabel = zorbel3VdbeMakeLabel(program);
  if (level->fromIndex > 0 && (item->joinType & kJoinLeft) != 0) {
    level->leftJoinMatch = zorbel3NewRegister(parse);
    zorbel3VdbeAddOp2(program, OP_Integer, 0, level->leftJoinMatch);
  }

  if (item->flags.viaCoroutine) {
    int yield = item->returnRegister;
    zorbel3VdbeAddOp3(program, OP_InitCoroutine, yield, 0, item->fillAddress);
    level->stepP2 = zorbel3VdbeAddOp2(program, OP_Yield, yield, level->breakLabel);
    level->stepOpcode = OP_Goto;
  } else if ((loop->flags & kLoopVirtualTable) != 0) {
    codeVirtualTableLoop(info, level, rev);
  } else if ((loop->flags & kLoopIpk) != 0 &&
             (loop->flags & (kLoopColumnEq | kLoopColumnIn)) != 0) {
    int target = zorbel3NewRegister(parse);
    int rowid = codeEqualityTerm(parse, loop->terms[0], level, 0, rev, target, -1);
    if (rowid != target) zorbel3ReleaseTempReg(parse, target);
    zorbel3VdbeAddOp3(program, OP_SeekRowid, cursor, level->nextLabel, rowid);
    zorbel3ExprCacheRemove(parse, rowid, 1);
    // The key register is the rowid only when it holds an integer: a key of
    // 2.0 or '2' finds rowid 2 but keeps its own type.
    int value = 0;
    Expr* key = loop->terms[0]->expr;
    if ((key->op == TK_EQUAL || key->op == TK_IS) && zorbel3ExprIsInteger(key->right, &value)) {
      zorbel3ExprCacheStore(parse, cursor, -1, rowid);
    }
    level->stepOpcode = OP_Noop;
  } else if ((loop->flags & kLoopIpk) != 0 && (loop->flags & kLoopColumnRange) != 0) {
    codeRowidRange(info, level, rev);
  } else if ((loop->flags & kLoopIndexed) != 0) {
    codeIndexLoop(info, level, rev);
  } else if ((loop->flags & kLoopMultiOr) != 0) {
    codeMultiIndexOr(info, levelIndex, level);
  } else if (item->flags.isRecursive) {
    // The single current row is in a pseudo cursor.
    level->stepOpcode = OP_Noop;
  } else {
    level->stepOpcode = rev ? OP_Prev : OP_Next;
    level->stepP1 = cursor;
    level->stepP2 =
        1 + zorbel3VdbeAddOp2(program, rev ? OP_Last : OP_Rewind, cursor, level->breakLabel);
    level->stepP5 = 1;
  }

  codeRemainingTerms(info, level, notReady);
  return level->notReady;
}
