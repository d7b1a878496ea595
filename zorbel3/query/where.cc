// zorbel3WhereBegin and zorbel3WhereEnd: the planning steps (from splitting
// the WHERE clause to the one-pass decision), the opening of the cursors,
// the automatic indexes, the coding of each level (where_code.cc), the loop
// ends with their IN loops and LEFT JOIN NULL rows, the redirection of
// column reads to covering indexes, the freeing of a plan, and the answers
// callers read in between.
#include <cstring>

#include "zorbel3/query/query_int.h"
#include "zorbel3/query/where_int.h"

namespace {

// Rounds up to the engine's 8-byte alignment.
constexpr uint64_t round8(uint64_t bytes) { return (bytes + 7) & ~uint64_t{7}; }

// Drops trailing LEFT JOIN levels that cannot change the result: the right
// table is not read by the result or the ORDER BY, every term on it comes
// from its ON clause, and it matches at most one row (or DISTINCT is
// wanted, which removes the duplicates it could add).
void whereOmitNoopJoins(WhereInfo* info, ExprList* orderBy) {
  Bitmask used = zorbel3WhereExprListUsage(&info->maskSet, info->resultList);
  if (orderBy != nullptr) used |= zorbel3WhereExprListUsage(&info->maskSet, orderBy);
  while (info->levelCount >= 2) {
    WhereLoop* loop = info->levels[info->levelCount - 1].loop;
    if ((info->from->items[loop->item].joinType & kJoinLeft) == 0) break;
    if ((info->callerFlags & kWhereWantDistinct) == 0 && (loop->flags & kLoopOneRow) == 0) break;
    if ((used & loop->maskSelf) != 0) break;
    int i = 0;
    for (; i < info->clause.termCount; i++) {
      const WhereTerm* term = &info->clause.terms[i];
      if ((term->prereqAll & loop->maskSelf) != 0 && (term->expr->flags & kExprFromJoin) == 0) {
        break;
      }
    }
    if (i < info->clause.termCount) break;
    info->levelCount--;
  }
}

}  // namespace

WhereInfo* whereBeginPlan(ParseContext* parse, SrcList* from, Expr* where, ExprList* orderBy,
                          ExprList* resultList, uint16_t flags, int auxiliary) {
  zorbel3* db = parse->db;
  // An ORDER BY of 64 terms or more cannot be tracked in a mask.
  if (orderBy != nullptr && orderBy->count >= kBitmaskBits) orderBy = nullptr;
  if (!zorbel3OptimizationEnabled(db, kOptDistinct)) flags &= ~kWhereWantDistinct;
  if (from->count > kBitmaskBits) {
    zorbel3ErrorMsg(parse, "at most %d tables in a join", kBitmaskBits);
    return nullptr;
  }
  // An OR branch plans its first item only; the others are outer loops.
  int levelCount = (flags & kWhereOrSubclause) != 0 ? 1 : from->count;

  uint64_t infoBytes = round8(sizeof(WhereInfo));
  uint64_t levelBytes = round8(sizeof(NestLevel) * static_cast<uint64_t>(levelCount));
  auto* memory =
      static_cast<char*>(zorbel3DbMallocZero(db, infoBytes + levelBytes + sizeof(WhereLoop)));
  if (memory == nullptr) return nullptr;
  auto* info = reinterpret_cast<WhereInfo*>(memory);
  info->levels = reinterpret_cast<NestLevel*>(memory + infoBytes);
  info->shortcutLoop = reinterpret_cast<WhereLoop*>(memory + infoBytes + levelBytes);
  whereLoopInit(info->shortcutLoop);
  info->parse = parse;
  info->from = from;
  info->orderBy = orderBy;
  info->resultList = resultList;
  info->onePassCursors[0] = info->onePassCursors[1] = -1;
  info->levelCount = static_cast<uint8_t>(levelCount);
  info->breakLabel = info->continueLabel = zorbel3ParseMakeLabel(parse);
  info->callerFlags = flags;
  info->auxiliary = auxiliary;
  info->limitEstimate = static_cast<LogEst>((flags & kWhereUseLimit) != 0 ? auxiliary : 0);
  info->savedQueryLoop = parse->estimatedRuns;
  whereMaskSetInit(&info->maskSet);
  whereClauseInit(&info->clause, info);
  zorbel3WhereSplit(&info->clause, where, TK_AND);

  // Constant terms are tested once, before any cursor opens (the coding
  // half emits them first); with no FROM item every term is constant.
  for (int i = 0; i < info->clause.termCount; i++) {
    WhereTerm* term = &info->clause.terms[i];
    if (levelCount == 0 || zorbel3ExprIsConstantNotJoin(term->expr)) {
      term->flags |= kTermCoded | kTermConstant;
    }
  }
  if (levelCount == 0) {
    if (orderBy != nullptr) info->orderedCount = static_cast<int8_t>(orderBy->count);
    if ((flags & kWhereWantDistinct) != 0) info->distinct = kWhereDistinctUnique;
  }

  // Mask bits in FROM order (also for the items an OR branch leaves out),
  // and table-valued function arguments as terms.
  for (int i = 0; i < from->count; i++) {
    whereMaskSetAdd(&info->maskSet, from->items[i].cursor);
    whereTabFuncArgs(parse, &from->items[i], &info->clause);
  }
  whereExprAnalyzeAll(from, &info->clause);
  if (db->oomRaised || parse->errorCount != 0) {
    whereInfoFree(db, info);
    return nullptr;
  }

  if ((info->callerFlags & kWhereWantDistinct) != 0) {
    if (whereIsDistinctRedundant(parse, from, &info->clause, resultList)) {
      info->distinct = kWhereDistinctUnique;
    } else if (orderBy == nullptr) {
      // Ordering the rows by the result list makes duplicates adjacent.
      info->callerFlags |= kWhereDistinctBy;
      info->orderBy = resultList;
    }
  }

  WhereLoopBuilder builder;
  std::memset(&builder, 0, sizeof(builder));
  builder.info = info;
  builder.clause = &info->clause;
  builder.orderBy = orderBy;
  builder.newLoop = info->shortcutLoop;
  if (levelCount != 1 || !whereShortCut(&builder)) {
    int rc = whereLoopAddAll(&builder);
    if (rc == ZORBEL_OK) rc = wherePathSolver(info, 0);
    if (rc == ZORBEL_OK && info->orderBy != nullptr) {
      rc = wherePathSolver(info, static_cast<LogEst>(info->outputRows + 1));
    }
    if (rc != ZORBEL_OK || db->oomRaised) {
      whereInfoFree(db, info);
      return nullptr;
    }
  }
  if (info->orderBy == nullptr && (db->flags & kFlagReverseOrder) != 0) info->revMask = kAllBits;
  if (parse->errorCount != 0 || db->oomRaised) {
    whereInfoFree(db, info);
    return nullptr;
  }

  if (info->levelCount >= 2 && resultList != nullptr &&
      zorbel3OptimizationEnabled(db, kOptOmitNoopJoin)) {
    whereOmitNoopJoins(info, orderBy);
  }
  parse->estimatedRuns = static_cast<int16_t>(parse->estimatedRuns + info->outputRows);

  // One pass for UPDATE and DELETE: a one-row loop, or with permission any
  // loop not on a virtual table. Changing the rows needs the table row, so
  // a covering index is not enough. Nor a multi-index OR unless duplicates
  // are acceptable (DELETE): its last branch only tests the rows the others
  // found, so a row an UPDATE moves further along that branch's index would
  // be found and changed again. Nor a WHERE with a subquery: its rows may
  // come from the table being changed (an IN may even read that table's
  // index directly), and each change would alter the answer for the rows
  // after it.
  if ((flags & kWhereOnePassDesired) != 0 && info->levelCount > 0) {
    WhereLoop* loop = info->levels[0].loop;
    const bool oneRow = (loop->flags & kLoopOneRow) != 0;
    const bool multiRow =
        (flags & kWhereOnePassMultiRow) != 0 && (loop->flags & kLoopVirtualTable) == 0 &&
        ((loop->flags & kLoopMultiOr) == 0 || (flags & kWhereDuplicatesOk) != 0) &&
        (where == nullptr || (where->flags & kExprHasSubquery) == 0);
    if (oneRow || multiRow) {
      info->onePass = static_cast<uint8_t>(oneRow ? kOnePassSingle : kOnePassMulti);
      if (zorbel3HasRowid(from->items[0].table) && (loop->flags & kLoopIdxOnly) != 0) {
        if ((flags & kWhereOnePassMultiRow) != 0) info->forDelete = 1;
        loop->flags &= ~kLoopIdxOnly;
      }
    }
  }
  return info;
}

void whereInfoFree(zorbel3* db, WhereInfo* info) {
  if (info == nullptr) return;
  for (int i = 0; i < info->levelCount; i++) {
    NestLevel* level = &info->levels[i];
    if (level->loop != nullptr && (level->loop->flags & kLoopInAble) != 0) {
      zorbel3DbFree(db, level->u.in.loops);
    }
  }
  whereClauseClear(&info->clause);
  while (info->loops != nullptr) {
    WhereLoop* loop = info->loops;
    info->loops = loop->next;
    whereLoopDelete(db, loop);
  }
  whereLoopClear(db, info->shortcutLoop);
  zorbel3DbFree(db, info);
}

// ---------------------------------------------------------------------------
// Coding

namespace {

// Opens `table` on `cursor` with `opcode` (OpenRead or OpenWrite): a rowid
// table with its column count, a WITHOUT ROWID table through its primary
// key's index with its key information; with the table lock it needs.
void whereOpenTable(ParseContext* parse, int cursor, int slot, Table* table, int opcode) {
  Vdbe* program = parse->vdbe;
  zorbel3TableLock(parse, slot, table->rootPage, opcode == OP_OpenWrite ? 1 : 0, table->name);
  if (zorbel3HasRowid(table)) {
    zorbel3VdbeAddOp4Int(program, opcode, cursor, table->rootPage, slot, table->columnCount);
  } else {
    Index* primaryKey = zorbel3PrimaryKeyIndex(table);
    zorbel3VdbeAddOp3(program, opcode, cursor, primaryKey->rootPage, slot);
    zorbel3VdbeChangeP4(program, -1,
                        reinterpret_cast<const char*>(zorbel3KeyInfoOfIndex(parse, primaryKey)),
                        P4_KEY_INFO);
  }
}

// Turns the reads of `cursor` from `start` on into copies of the registers
// from `first` that hold the current row; a rowid read becomes NULL, or with
// `rowidIsCounter` an increment of the register it read into.
void translateColumnToCopy(Vdbe* program, int start, int cursor, int first, bool rowidIsCounter) {
  int end = zorbel3VdbeCurrentAddr(program);
  for (int address = start; address < end; address++) {
    VdbeOp* op = zorbel3VdbeGetOp(program, address);
    if (op->p1 != cursor) continue;
    if (op->opcode == OP_Column) {
      op->opcode = OP_Copy;
      op->p1 = op->p2 + first;
      op->p2 = op->p3;
      op->p3 = 0;
    } else if (op->opcode == OP_Rowid) {
      if (rowidIsCounter) {
        op->opcode = OP_AddImm;
        op->p1 = op->p2;
        op->p2 = 1;
      } else {
        op->opcode = OP_Null;
        op->p1 = 0;
        op->p3 = 0;
      }
    }
  }
}

// Builds the automatic index of `level` once per run of the statement: a
// transient index over the columns the driving terms constrain, covering
// every other column the query reads, filled from the table (or from the
// rows of a co-routine).
void constructAutomaticIndex(WhereInfo* info, SrcItem* item, Bitmask notReady, NestLevel* level) {
  ParseContext* parse = info->parse;
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  WhereClause* clause = &info->clause;
  WhereLoop* loop = level->loop;
  Table* table = item->table;

  int once = zorbel3VdbeAddOp0(program, OP_Once);
  int keyCount = 0;
  Bitmask keyColumns = 0;
  Expr* partial = nullptr;
  bool logged = false;
  // The key terms replace the loop's terms from the first slot on; the count
  // follows each one, so that growing the array keeps those already chosen.
  loop->termCount = 0;
  for (int t = 0; t < clause->termCount; t++) {
    WhereTerm* term = &clause->terms[t];
    Expr* expr = term->expr;
    // Terms on this table alone make the index partial (only with no outer
    // loop: otherwise the index must serve every outer row).
    if (loop->prereq == 0 && (term->flags & kTermVirtual) == 0 &&
        (expr->flags & kExprFromJoin) == 0 && zorbel3ExprIsTableConstant(expr, item->cursor)) {
      partial = zorbel3ExprAnd(db, partial, zorbel3ExprDup(db, expr, 0));
    }
    if (!termCanDriveIndex(term, item, notReady)) continue;
    int column = term->leftColumn;
    Bitmask bit = column >= kBitmaskBits ? maskBit(kBitmaskBits - 1) : maskBit(column);
    if (!logged) {
      zorbel3_log(ZORBEL_WARNING_AUTOINDEX, "automatic index on %s(%s)", table->name,
                  table->columns[column].name);
      logged = true;
    }
    if ((keyColumns & bit) != 0) continue;
    // The resize copies the first termCount entries: the count follows the
    // terms collected so far, or the keys past the old count would be lost.
    loop->termCount = static_cast<uint16_t>(keyCount);
    if (whereLoopResize(db, loop, keyCount + 1) != ZORBEL_OK) {
      zorbel3ExprDelete(db, partial);
      return;
    }
    loop->terms[keyCount++] = term;
    loop->termCount = static_cast<uint16_t>(keyCount);
    keyColumns |= bit;
  }
  loop->u.btree.eqCount = static_cast<uint16_t>(keyCount);
  loop->flags = kLoopColumnEq | kLoopIdxOnly | kLoopIndexed | kLoopAutoIndex;

  // The other columns the query reads make it covering: the table is
  // never read through it, so it must hold everything.
  Bitmask extra = item->columnsUsed & (~keyColumns | maskBit(kBitmaskBits - 1));
  int bitColumns = table->columnCount < kBitmaskBits - 1 ? table->columnCount : kBitmaskBits - 1;
  int columns = keyCount;
  for (int i = 0; i < bitColumns; i++) {
    if ((extra & maskBit(i)) != 0) columns++;
  }
  if ((item->columnsUsed & maskBit(kBitmaskBits - 1)) != 0) {
    columns += table->columnCount - kBitmaskBits + 1;
  }
  char* unused = nullptr;
  Index* index = zorbel3AllocateIndexObject(db, columns + 1, 0, &unused);
  if (index == nullptr) {
    zorbel3ExprDelete(db, partial);
    return;
  }
  loop->u.btree.index = index;
  index->name = const_cast<char*>("auto-index");
  index->table = table;
  int n = 0;
  keyColumns = 0;
  for (int k = 0; k < keyCount; k++) {
    WhereTerm* term = loop->terms[k];
    int column = term->leftColumn;
    keyColumns |= column >= kBitmaskBits ? maskBit(kBitmaskBits - 1) : maskBit(column);
    index->columns[n] = static_cast<int16_t>(column);
    CollSeq* collation = zorbel3BinaryCompareCollSeq(parse, term->expr->left, term->expr->right);
    index->collations[n] = collation != nullptr ? collation->name : "BINARY";
    n++;
  }
  for (int i = 0; i < bitColumns; i++) {
    if ((extra & maskBit(i)) == 0) continue;
    index->columns[n] = static_cast<int16_t>(i);
    index->collations[n] = "BINARY";
    n++;
  }
  if ((item->columnsUsed & maskBit(kBitmaskBits - 1)) != 0) {
    for (int i = kBitmaskBits - 1; i < table->columnCount; i++) {
      index->columns[n] = static_cast<int16_t>(i);
      index->collations[n] = "BINARY";
      n++;
    }
  }
  index->columns[n] = kIndexColumnRowid;
  index->collations[n] = "BINARY";

  level->indexCursor = zorbel3NewCursor(parse);
  zorbel3VdbeAddOp2(program, OP_OpenAutoindex, level->indexCursor, columns + 1);
  zorbel3VdbeChangeP4(
      program, -1, reinterpret_cast<const char*>(zorbel3KeyInfoOfIndex(parse, index)), P4_KEY_INFO);

  zorbel3ExprCachePush(parse);
  int counter = 0;
  int top;
  if (item->flags.viaCoroutine) {
    int yield = item->returnRegister;
    counter = zorbel3VdbeAddOp2(program, OP_Integer, 0, 0);
    zorbel3VdbeAddOp3(program, OP_InitCoroutine, yield, 0, item->fillAddress);
    top = zorbel3VdbeAddOp1(program, OP_Yield, yield);
  } else {
    top = zorbel3VdbeAddOp1(program, OP_Rewind, level->tableCursor);
  }
  int skip = 0;
  if (partial != nullptr) {
    skip = zorbel3VdbeMakeLabel(program);
    zorbel3ExprIfFalse(parse, partial, skip, kJumpIfNull);
    loop->flags |= kLoopPartialIndex;
  }
  int record = zorbel3GetTempReg(parse);
  int base =
      zorbel3GenerateIndexKey(parse, index, level->tableCursor, record, 0, nullptr, nullptr, 0);
  if ((table->flags & kTableEphemeral) != 0 && !zorbel3IsView(table)) {
    // The rows of a FROM subquery need not have its columns' affinities (a
    // compound's later members have their own): the index stores them as
    // the lookups, which take the column's affinity, expect.
    const char* affinity = zorbel3IndexAffinityStr(db, index);
    if (affinity != nullptr) zorbel3VdbeChangeP4(program, -1, affinity, 0);
  }
  zorbel3VdbeAddOp2(program, OP_IdxInsert, level->indexCursor, record);
  zorbel3VdbeChangeP5(program, 0x10);
  if (partial != nullptr) zorbel3VdbeResolveLabel(program, skip);
  if (item->flags.viaCoroutine) {
    // Each row of the co-routine gets the next counter value as its rowid.
    zorbel3VdbeChangeP2(program, counter, base + n);
    translateColumnToCopy(program, top, level->tableCursor, item->resultRegister, true);
    zorbel3VdbeAddOp2(program, OP_Goto, 0, top);
    item->flags.viaCoroutine = 0;
  } else {
    zorbel3VdbeAddOp2(program, OP_Next, level->tableCursor, top + 1);
    zorbel3VdbeChangeP5(program, 3);  // the automatic-index row counter
  }
  zorbel3VdbeJumpHere(program, top);
  zorbel3ReleaseTempReg(parse, record);
  zorbel3ExprCachePop(parse);
  zorbel3VdbeJumpHere(program, once);
  zorbel3ExprDelete(db, partial);
}

// Opens the cursors of every level.
void whereOpenCursors(WhereInfo* info) {
  ParseContext* parse = info->parse;
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  for (int i = 0; i < info->levelCount; i++) {
    NestLevel* level = &info->levels[i];
    SrcItem* item = &info->from->items[level->fromIndex];
    Table* table = item->table;
    WhereLoop* loop = level->loop;
    int slot = table->schema != nullptr ? zorbel3SchemaToIndex(db, table->schema) : -1;
    if ((table->flags & kTableEphemeral) != 0 || zorbel3IsView(table)) {
      // The subquery code owns these cursors.
    } else if ((loop->flags & kLoopVirtualTable) != 0 || zorbel3IsVirtual(table)) {
      // TODO: VOpen with the connection's instance of the virtual table
      // (vtab/); no virtual table can be planned before it exists.
    } else if ((loop->flags & kLoopIdxOnly) == 0 && (info->callerFlags & kWhereOrSubclause) == 0) {
      int op = OP_OpenRead;
      if (info->onePass != kOnePassOff) {
        op = OP_OpenWrite;
        info->onePassCursors[0] = item->cursor;
      }
      whereOpenTable(parse, item->cursor, slot, table, op);
      if (info->onePass == kOnePassOff && table->columnCount < kBitmaskBits &&
          zorbel3HasRowid(table)) {
        int used = 0;
        for (Bitmask mask = item->columnsUsed; mask != 0; mask >>= 1) used++;
        zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(static_cast<intptr_t>(used)),
                            P4_INT32_VALUE);
      }
      zorbel3VdbeChangeP5(program, info->forDelete ? 0x08 : 0);
    } else {
      zorbel3TableLock(parse, slot, table->rootPage, 0, table->name);
    }
    if ((loop->flags & kLoopIndexed) != 0) {
      Index* index = loop->u.btree.index;
      int indexCursor;
      int op = OP_OpenRead;
      if (!zorbel3HasRowid(table) && zorbel3IsPrimaryKeyIndex(index) &&
          (info->callerFlags & kWhereOrSubclause) != 0) {
        // An OR branch on the primary key of a WITHOUT ROWID table reads
        // the table cursor itself.
        indexCursor = level->tableCursor;
        op = 0;
      } else if (info->onePass != kOnePassOff) {
        indexCursor = info->auxiliary;
        for (Index* other = table->indexes; other != nullptr && other != index;
             other = other->next) {
          indexCursor++;
        }
        op = OP_OpenWrite;
        info->onePassCursors[1] = indexCursor;
      } else if (info->auxiliary != 0 && (info->callerFlags & kWhereOrSubclause) != 0) {
        indexCursor = info->auxiliary;
        op = OP_ReopenIdx;
      } else {
        indexCursor = zorbel3NewCursor(parse);
      }
      level->indexCursor = indexCursor;
      if (op != 0) {
        zorbel3VdbeAddOp3(program, op, indexCursor, index->rootPage, slot);
        zorbel3VdbeChangeP4(program, -1,
                            reinterpret_cast<const char*>(zorbel3KeyInfoOfIndex(parse, index)),
                            P4_KEY_INFO);
        if ((loop->flags & kLoopConstraint) != 0 &&
            (loop->flags & (kLoopColumnRange | kLoopSkipScan)) == 0 &&
            (info->callerFlags & kWhereOrderByMin) == 0) {
          zorbel3VdbeChangeP5(program, 0x02);  // equality-seek hint
        }
      }
    }
    if (slot >= 0) zorbel3CodeVerifySchema(parse, slot);
  }
}

}  // namespace

WhereInfo* zorbel3WhereBegin(ParseContext* parse, SrcList* from, Expr* where, ExprList* orderBy,
                             ExprList* resultList, uint16_t flags, int auxiliary) {
  zorbel3* db = parse->db;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return nullptr;
  WhereInfo* info = whereBeginPlan(parse, from, where, orderBy, resultList, flags, auxiliary);
  if (info == nullptr) return nullptr;
  if (zorbel3OptimizationEnabled(db, kOptFactorConstants)) parse->constantFactoringOk = 1;

  // Constant terms end everything at once when false or NULL, before any
  // cursor opens.
  for (int i = 0; i < info->clause.termCount; i++) {
    WhereTerm* term = &info->clause.terms[i];
    if ((term->flags & kTermConstant) == 0) continue;
    zorbel3ExprIfFalse(parse, term->expr, info->breakLabel, kJumpIfNull);
  }

  whereOpenCursors(info);
  info->topAddress = zorbel3VdbeCurrentAddr(program);
  if (db->oomRaised) {
    whereInfoFree(db, info);
    return nullptr;
  }

  Bitmask notReady = kAllBits;
  for (int i = 0; i < info->levelCount; i++) {
    NestLevel* level = &info->levels[i];
    if ((level->loop->flags & kLoopAutoIndex) != 0) {
      constructAutomaticIndex(info, &from->items[level->fromIndex], notReady, level);
      if (db->oomRaised) {
        whereInfoFree(db, info);
        return nullptr;
      }
    }
    zorbel3WhereExplainOneScan(parse, from, level, i, level->fromIndex, info->callerFlags);
    level->bodyAddress = zorbel3VdbeCurrentAddr(program);
    notReady = zorbel3WhereCodeOneLoopStart(info, i, notReady);
    info->continueLabel = level->continueLabel;
  }
  return info;
}

void zorbel3WhereEnd(WhereInfo* info) {
  ParseContext* parse = info->parse;
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  SrcList* from = info->from;

  zorbel3ExprCacheClear(parse);
  for (int i = info->levelCount - 1; i >= 0; i--) {
    NestLevel* level = &info->levels[i];
    WhereLoop* loop = level->loop;
    zorbel3VdbeResolveLabel(program, level->continueLabel);
    if (level->stepOpcode != OP_Noop) {
      zorbel3VdbeAddOp3(program, level->stepOpcode, level->stepP1, level->stepP2, level->stepP3);
      zorbel3VdbeChangeP5(program, level->stepP5);
    }
    if ((loop->flags & kLoopInAble) != 0 && level->u.in.count > 0) {
      zorbel3VdbeResolveLabel(program, level->nextLabel);
      for (int j = level->u.in.count - 1; j >= 0; j--) {
        WhereInLoop* in = &level->u.in.loops[j];
        zorbel3VdbeJumpHere(program, in->topAddress + 1);
        if (in->endOpcode != OP_Noop) {
          zorbel3VdbeAddOp2(program, in->endOpcode, in->cursor, in->topAddress);
        }
        zorbel3VdbeJumpHere(program, in->topAddress - 1);
      }
    }
    zorbel3VdbeResolveLabel(program, level->breakLabel);
    if (level->skipScanSeek != 0) {
      zorbel3VdbeAddOp2(program, OP_Goto, 0, level->skipScanSeek);
      zorbel3VdbeJumpHere(program, level->skipScanSeek);
      zorbel3VdbeJumpHere(program, level->skipScanSeek - 2);
    }
    if (level->likeRepeat != 0) {
      zorbel3VdbeAddOp2(program, OP_DecrJumpZero, level->likeCounter >> 1, level->likeRepeat);
    }
    if (level->leftJoinMatch != 0) {
      // No row of this level matched the outer row: once more with the
      // level's table (and index) as a row of NULLs.
      uint32_t flags = loop->flags;
      int matched = zorbel3VdbeAddOp1(program, OP_IfPos, level->leftJoinMatch);
      if ((flags & kLoopIdxOnly) == 0) {
        zorbel3VdbeAddOp1(program, OP_NullRow, from->items[level->fromIndex].cursor);
      }
      if ((flags & kLoopIndexed) != 0 ||
          ((flags & kLoopMultiOr) != 0 && level->u.coveringIndex != nullptr)) {
        zorbel3VdbeAddOp1(program, OP_NullRow, level->indexCursor);
      }
      if (level->stepOpcode == OP_Return) {
        zorbel3VdbeAddOp2(program, OP_Gosub, level->stepP1, level->firstBody);
      } else {
        zorbel3VdbeAddOp2(program, OP_Goto, 0, level->firstBody);
      }
      zorbel3VdbeJumpHere(program, matched);
    }
  }
  zorbel3VdbeResolveLabel(program, info->breakLabel);

  for (int i = 0; i < info->levelCount; i++) {
    NestLevel* level = &info->levels[i];
    SrcItem* item = &from->items[level->fromIndex];
    Table* table = item->table;
    WhereLoop* loop = level->loop;
    if (item->flags.viaCoroutine) {
      if (!db->oomRaised) {
        translateColumnToCopy(program, level->bodyAddress, level->tableCursor, item->resultRegister,
                              false);
      }
      continue;
    }
    // Reads of the table in the body come from the index where it holds
    // the column.
    Index* index = nullptr;
    if ((loop->flags & (kLoopIndexed | kLoopIdxOnly)) != 0) {
      index = loop->u.btree.index;
    } else if ((loop->flags & kLoopMultiOr) != 0) {
      index = level->u.coveringIndex;
    }
    if (index == nullptr || db->oomRaised) continue;
    if (info->onePass != kOnePassOff && zorbel3HasRowid(table)) continue;
    int end = zorbel3VdbeCurrentAddr(program);
    Index* primaryKey = zorbel3HasRowid(table) ? nullptr : zorbel3PrimaryKeyIndex(table);
    for (int address = level->bodyAddress; address < end; address++) {
      VdbeOp* op = zorbel3VdbeGetOp(program, address);
      if (op->p1 != level->tableCursor) continue;
      if (op->opcode == OP_Column) {
        int column = op->p2;
        if (primaryKey != nullptr) column = primaryKey->columns[column];
        int position = whereColumnOfIndex(index, column);
        if (position >= 0) {
          op->p2 = position;
          op->p1 = level->indexCursor;
        }
      } else if (op->opcode == OP_Rowid) {
        op->p1 = level->indexCursor;
        op->opcode = OP_IdxRowid;
      }
    }
  }

  parse->estimatedRuns = info->savedQueryLoop;
  whereInfoFree(db, info);
}

// ---------------------------------------------------------------------------
// Answers

int zorbel3WhereIsOrdered(const WhereInfo* info) {
  return info->orderedCount < 0 ? 0 : info->orderedCount;
}

int zorbel3WhereIsDistinct(const WhereInfo* info) { return info->distinct; }

LogEst zorbel3WhereOutputRowCount(const WhereInfo* info) { return info->outputRows; }

int zorbel3WhereBreakLabel(const WhereInfo* info) { return info->breakLabel; }

int zorbel3WhereContinueLabel(const WhereInfo* info) { return info->continueLabel; }

int zorbel3WhereOkOnePass(const WhereInfo* info, int cursors[2]) {
  cursors[0] = info->onePassCursors[0];
  cursors[1] = info->onePassCursors[1];
  return info->onePass;
}

bool zorbel3WhereOrderedInnerLoop(const WhereInfo* info) { return info->orderedInnerLoop != 0; }

bool zorbel3WhereIsSorted(const WhereInfo* info) { return info->sorted != 0; }
