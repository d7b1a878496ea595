// INSERT: where each column value comes from (a VALUES row, a SELECT run as
// a co-routine, or the defaults), the new rowid, BEFORE and AFTER triggers,
// the constraint checks and the writes of the row and its index entries, the
// AUTOINCREMENT counters and the "rows inserted" count. INSERT INTO t SELECT
// * FROM u between compatible tables copies records instead
// (insert_transfer.cc).
//
// Registers of one row: regRowBase = regNewKey (the rowid), then regValues,
// one per column in table order; a virtual table puts the old rowid (NULL)
// in front, so that VUpdate gets (old rowid, new rowid, columns).
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change_int.h"

namespace {

// True when the code emitted so far opens `table` (or one of its indexes) in
// database `slot` for reading: a SELECT that reads the table it feeds must
// be run to completion first.
bool programReadsTable(Vdbe* program, int slot, const Table* table) {
  const int end = zorbel3VdbeCurrentAddr(program);
  for (int address = 1; address < end; address++) {
    const VdbeOp* op = zorbel3VdbeGetOp(program, address);
    if ((op->opcode != OP_OpenRead && op->opcode != OP_ReopenIdx) || op->p3 != slot) continue;
    if (op->p2 == table->rootPage) return true;
    for (const Index* index = table->indexes; index != nullptr; index = index->next) {
      if (op->p2 == index->rootPage) return true;
    }
  }
  return false;
}

// Codes `expr` into `target` and turns it into a reference to a register
// holding the value, so that the row's later code does not evaluate it again
// (BEFORE triggers see the same value the row gets).
void codeAndCache(ParseContext* parse, Expr* expr, int target) {
  zorbel3ExprCode(parse, expr, target);
  if (expr == nullptr || expr->op == TK_REGISTER_REF) return;
  const int kept = zorbel3NewRegister(parse);
  zorbel3VdbeAddOp2(parse->vdbe, OP_Copy, target, kept);
  changeExprToRegister(expr, kept);
}

// Where the values of the new rows come from.
struct RowSource {
  ExprList* values = nullptr;  // one VALUES row, or null
  int tempTable = -1;          // ephemeral table holding the SELECT's rows, or -1
  int coroutine = 0;           // the SELECT's co-routine register, or 0
  int selectRegs = 0;          // the SELECT's output registers
  int valueCount = 0;          // values per row
};

// The value index of table column `column`: its position in the column
// list, or without a list its position among the visible columns; -1 when
// the column takes its default.
int valueIndexOf(const Table* table, const IdList* columns, int column, int* hiddenSoFar) {
  if (columns != nullptr) {
    for (int j = 0; j < columns->count; j++) {
      if (columns->items[j].index == column) return j;
    }
    return -1;
  }
  if ((table->columns[column].flags & kColumnHidden) != 0) {
    (*hiddenSoFar)++;
    return -1;
  }
  return column - *hiddenSoFar;
}

// Codes the value of table column `column` into `target` from `source`:
// `cache` turns VALUES expressions into register references after coding
// them (for the BEFORE-trigger block).
void codeColumnValue(ParseContext* parse, Table* table, const RowSource& source, int valueIndex,
                     int column, int target, bool cache) {
  Vdbe* program = parse->vdbe;
  if (valueIndex < 0 || valueIndex >= source.valueCount) {
    Expr* defaultValue = table->columns[column].defaultValue;
    if (defaultValue == nullptr) {
      zorbel3VdbeAddOp2(program, OP_Null, 0, target);
    } else if (cache) {
      zorbel3ExprCodeCopy(parse, defaultValue, target);
    } else {
      zorbel3ExprCodeFactorable(parse, defaultValue, target);
    }
  } else if (source.tempTable >= 0) {
    zorbel3VdbeAddOp3(program, OP_Column, source.tempTable, valueIndex, target);
  } else if (source.coroutine != 0) {
    if (source.selectRegs + valueIndex != target) {
      zorbel3VdbeAddOp2(program, OP_SCopy, source.selectRegs + valueIndex, target);
    }
  } else if (cache) {
    codeAndCache(parse, source.values->items[valueIndex].expr, target);
  } else {
    zorbel3ExprCode(parse, source.values->items[valueIndex].expr, target);
  }
}

}  // namespace

void zorbel3Insert(ParseContext* parse, SrcList* tableList, Select* select, IdList* columns,
                   int onError) {
  zorbel3* db = parse->db;
  ExprList* values = nullptr;
  int* indexRegs = nullptr;
  struct Cleanup {
    zorbel3* db;
    SrcList** tableList;
    Select** select;
    IdList** columns;
    ExprList** values;
    int** indexRegs;
    ~Cleanup() {
      zorbel3SrcListDelete(db, *tableList);
      zorbel3SelectDelete(db, *select);
      zorbel3IdListDelete(db, *columns);
      zorbel3ExprListDelete(db, *values);
      zorbel3DbFree(db, *indexRegs);
    }
  } cleanup{db, &tableList, &select, &columns, &values, &indexRegs};
  if (parse->errorCount > 0 || db->oomRaised) return;

  // A single VALUES row needs no co-routine: its expressions are coded in
  // line.
  if (select != nullptr && (select->flags & kSelectValues) != 0 && select->prior == nullptr) {
    values = select->resultList;
    select->resultList = nullptr;
    zorbel3SelectDelete(db, select);
    select = nullptr;
  }

  Table* table = zorbel3SrcListLookup(parse, tableList);
  if (table == nullptr) return;
  const int slot = changeTableSlot(db, table);
  if (zorbel3AuthCheck(parse, ZORBEL_INSERT, table->name, nullptr, db->dbs[slot].name) != 0) return;
  const bool withoutRowid = !zorbel3HasRowid(table);
  int timingMask = 0;
  Trigger* triggers = zorbel3TriggersExist(parse, table, TK_INSERT, nullptr, &timingMask);
  const bool isView = zorbel3IsView(table);
  const bool isVirtual = zorbel3IsVirtual(table);
  if (zorbel3ViewGetColumnNames(parse, table) != 0) return;
  if (zorbel3IsReadOnly(parse, table, timingMask != 0)) return;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  if (parse->nested == 0) program->changeCountOn = 1;
  zorbel3BeginWriteOperation(parse, select != nullptr || triggers != nullptr ? 1 : 0, slot);

  const bool topLevel = parse->nested == 0 && parse->triggerTable == nullptr;
  if (columns == nullptr && xferOptimization(parse, table, select, onError, slot)) {
    if (topLevel) autoIncrementEnd(parse);
    return;
  }
  if (parse->errorCount > 0) return;

  const int counter = autoIncBegin(parse, slot, table);
  const int columnCount = table->columnCount;
  const int regRowBase = zorbel3NewRegisters(parse, columnCount + 1 + (isVirtual ? 1 : 0));
  const int regNewKey = isVirtual ? regRowBase + 1 : regRowBase;
  const int regValues = regNewKey + 1;

  // The column list: which table column each name sets, and whether the
  // names are the columns in table order (then a SELECT can write straight
  // into the row's registers).
  bool listInOrder = (table->flags & kTableOutOfOrderHidden) == 0;
  int keyPosition = -1;
  if (columns != nullptr) {
    for (int i = 0; i < columns->count; i++) columns->items[i].index = -1;
    for (int i = 0; i < columns->count; i++) {
      const char* name = columns->items[i].name;
      int j = 0;
      for (; j < columnCount; j++) {
        if (zorbel3_stricmp(name, table->columns[j].name) == 0) break;
      }
      if (j < columnCount) {
        columns->items[i].index = j;
        if (i != j) listInOrder = false;
        if (j == table->integerKey) keyPosition = i;
      } else if (zorbel3IsRowid(name) && !withoutRowid) {
        keyPosition = i;
        listInOrder = false;
      } else {
        zorbel3ErrorMsg(parse, "table %S has no column named %s", tableList, 0, name);
        parse->checkSchema = 1;
        return;
      }
    }
  }

  RowSource source;
  source.values = values;
  if (select != nullptr) {
    // The SELECT runs as a co-routine that yields one row at a time.
    const int coroutine = zorbel3NewRegister(parse);
    const int top = zorbel3VdbeCurrentAddr(program) + 1;
    zorbel3VdbeAddOp3(program, OP_InitCoroutine, coroutine, 0, top);
    SelectTarget target;
    zorbel3SelectDestInit(&target, SelectDest::kCoroutine, coroutine);
    target.firstRegister = listInOrder ? regValues : 0;
    target.registerCount = columnCount;
    if (zorbel3Select(parse, select, &target) != 0 || parse->errorCount > 0 || db->oomRaised) {
      return;
    }
    zorbel3VdbeAddOp1(program, OP_EndCoroutine, coroutine);
    zorbel3VdbeJumpHere(program, top - 1);
    source.coroutine = coroutine;
    source.selectRegs = target.firstRegister;
    source.valueCount = select->resultList->count;
    // A SELECT that reads the target table, or rows that triggers may
    // change, are first copied out in full.
    if (triggers != nullptr || programReadsTable(program, slot, table)) {
      const int temp = zorbel3NewCursor(parse);
      const int record = zorbel3GetTempReg(parse);
      const int rowid = zorbel3GetTempReg(parse);
      zorbel3VdbeAddOp2(program, OP_OpenEphemeral, temp, source.valueCount);
      const int loop = zorbel3VdbeAddOp1(program, OP_Yield, coroutine);
      zorbel3VdbeAddOp3(program, OP_MakeRecord, source.selectRegs, source.valueCount, record);
      zorbel3VdbeAddOp2(program, OP_NewRowid, temp, rowid);
      zorbel3VdbeAddOp3(program, OP_Insert, temp, record, rowid);
      zorbel3VdbeAddOp2(program, OP_Goto, 0, loop);
      zorbel3VdbeJumpHere(program, loop);
      zorbel3ReleaseTempReg(parse, record);
      zorbel3ReleaseTempReg(parse, rowid);
      source.tempTable = temp;
    }
  } else if (values != nullptr) {
    NameScope scope{};
    scope.parse = parse;
    if (zorbel3ResolveExprListNames(&scope, values) != 0) return;
    source.valueCount = values->count;
  }

  // The value counts.
  if (columns == nullptr && source.valueCount > 0) keyPosition = table->integerKey;
  int hiddenCount = 0;
  for (int i = 0; i < columnCount; i++) {
    if ((table->columns[i].flags & kColumnHidden) != 0) hiddenCount++;
  }
  if (columns == nullptr && source.valueCount > 0 &&
      source.valueCount != columnCount - hiddenCount) {
    zorbel3ErrorMsg(parse, "table %S has %d columns but %d values were supplied", tableList, 0,
                    columnCount - hiddenCount, source.valueCount);
    return;
  }
  if (columns != nullptr && source.valueCount != columns->count) {
    zorbel3ErrorMsg(parse, "%d values for %d columns", source.valueCount, columns->count);
    return;
  }

  int rowCounter = 0;
  if ((db->flags & kFlagCountRows) != 0 && topLevel) {
    rowCounter = zorbel3NewRegister(parse);
    zorbel3VdbeAddOp2(program, OP_Integer, 0, rowCounter);
  }

  int dataCursor = -1;
  int indexCursor = -1;
  if (!isView) {
    const int indexCount = zorbel3OpenTableAndIndices(parse, table, OP_OpenWrite, 0, -1, nullptr,
                                                      &dataCursor, &indexCursor);
    indexRegs = static_cast<int*>(
        zorbel3DbMallocZero(db, sizeof(int) * (static_cast<uint64_t>(indexCount) + 1)));
    if (indexRegs == nullptr) return;
    int i = 0;
    for (Index* index = table->indexes; index != nullptr && i < indexCount;
         index = index->next, i++) {
      indexRegs[i] = zorbel3NewRegisters(parse, index->columnCount + 1);
    }
  }

  // The loop over the rows of the source.
  int loopTop = 0;
  int loopContinue = 0;
  if (source.tempTable >= 0) {
    loopTop = zorbel3VdbeAddOp1(program, OP_Rewind, source.tempTable);
    loopContinue = zorbel3VdbeCurrentAddr(program);
  } else if (source.coroutine != 0) {
    loopTop = zorbel3VdbeAddOp1(program, OP_Yield, source.coroutine);
    loopContinue = loopTop;
  }
  const int endOfLoop = zorbel3VdbeMakeLabel(program);

  if ((timingMask & kTriggerTimingBefore) != 0) {
    // The new row for the BEFORE triggers; its rowid is -1 when the insert
    // will choose one.
    const int block = zorbel3GetTempRange(parse, columnCount + 1);
    if (keyPosition < 0) {
      zorbel3VdbeAddOp2(program, OP_Integer, -1, block);
    } else {
      if (source.tempTable >= 0) {
        zorbel3VdbeAddOp3(program, OP_Column, source.tempTable, keyPosition, block);
      } else {
        zorbel3ExprCode(parse, values->items[keyPosition].expr, block);
      }
      const int notNull = zorbel3VdbeAddOp1(program, OP_NotNull, block);
      zorbel3VdbeAddOp2(program, OP_Integer, -1, block);
      zorbel3VdbeJumpHere(program, notNull);
      zorbel3VdbeAddOp1(program, OP_MustBeInt, block);
    }
    int hidden = 0;
    for (int i = 0; i < columnCount; i++) {
      const int j = valueIndexOf(table, columns, i, &hidden);
      codeColumnValue(parse, table, source, j, i, block + 1 + i, true);
    }
    if (!isView) zorbel3TableAffinity(program, table, block + 1);
    zorbel3CodeRowTrigger(parse, triggers, TK_INSERT, nullptr, kTriggerTimingBefore, table,
                          changeTriggerBlock(table, block), onError, endOfLoop);
    zorbel3ReleaseTempRange(parse, block, columnCount + 1);
  }

  bool append = false;
  if (!isView) {
    if (isVirtual) zorbel3VdbeAddOp2(program, OP_Null, 0, regRowBase);
    if (keyPosition >= 0) {
      if (source.tempTable >= 0) {
        zorbel3VdbeAddOp3(program, OP_Column, source.tempTable, keyPosition, regNewKey);
      } else if (source.coroutine != 0) {
        zorbel3VdbeAddOp2(program, OP_Copy, source.selectRegs + keyPosition, regNewKey);
      } else {
        Expr* key = values->items[keyPosition].expr;
        zorbel3ExprCode(parse, key, regNewKey);
        VdbeOp* last = zorbel3VdbeGetOp(program, -1);
        // The NULL literal asks for a new rowid: the Null itself becomes
        // NewRowid, and the row is an append.
        if (key != nullptr && key->op == TK_NULL && last->opcode == OP_Null && !isVirtual &&
            last->p2 == regNewKey) {
          last->opcode = OP_NewRowid;
          last->p1 = dataCursor;
          last->p2 = regNewKey;
          last->p3 = counter;
          append = true;
        }
      }
      if (!append) {
        if (!isVirtual) {
          const int notNull = zorbel3VdbeAddOp1(program, OP_NotNull, regNewKey);
          zorbel3VdbeAddOp3(program, OP_NewRowid, dataCursor, regNewKey, counter);
          zorbel3VdbeJumpHere(program, notNull);
        } else {
          const int here = zorbel3VdbeCurrentAddr(program);
          zorbel3VdbeAddOp2(program, OP_IsNull, regNewKey, here + 2);
        }
        zorbel3VdbeAddOp1(program, OP_MustBeInt, regNewKey);
      }
    } else if (isVirtual || withoutRowid) {
      zorbel3VdbeAddOp2(program, OP_Null, 0, regNewKey);
    } else {
      zorbel3VdbeAddOp3(program, OP_NewRowid, dataCursor, regNewKey, counter);
      append = true;
    }
    autoIncStep(parse, counter, regNewKey);

    // The column values.
    int hidden = 0;
    for (int i = 0; i < columnCount; i++) {
      const int target = regValues + i;
      if (i == table->integerKey) {
        // The rowid stands for this column; the record stores NULL.
        zorbel3VdbeAddOp2(program, OP_Null, 0, target);
        continue;
      }
      const int j = valueIndexOf(table, columns, i, &hidden);
      codeColumnValue(parse, table, source, j, i, target, false);
    }

    if (isVirtual) {
      VTable* instance = changeVirtualTable(parse, table);
      if (instance != nullptr) {
        zorbel3VdbeAddOp4(program, OP_VUpdate, 1, columnCount + 2, regRowBase,
                          reinterpret_cast<const char*>(instance), P4_VTABLE);
        zorbel3VdbeChangeP5(program, changeResolveAction(onError, kConflictAbort));
        zorbel3NoteMayAbort(parse);
      }
    } else {
      bool mayReplace = false;
      zorbel3GenerateConstraintChecks(parse, table, indexRegs, dataCursor, indexCursor, regNewKey,
                                      0, keyPosition >= 0, onError, endOfLoop, &mayReplace,
                                      nullptr);
      zorbel3FkCheck(parse, table, 0, regNewKey, nullptr, false);
      // A REPLACE that deletes rows moves the cursors, and a trigger or a
      // foreign-key action may too; the seek result is then stale.
      const bool useSeekResult =
          !mayReplace || (triggers == nullptr && ((db->flags & kFlagForeignKeys) == 0 ||
                                                  zorbel3FkReferences(table) == nullptr));
      zorbel3CompleteInsertion(parse, table, dataCursor, indexCursor, regNewKey, indexRegs, 0,
                               append, useSeekResult);
    }
  }

  if (rowCounter != 0) zorbel3VdbeAddOp2(program, OP_AddImm, rowCounter, 1);
  if (triggers != nullptr) {
    zorbel3CodeRowTrigger(parse, triggers, TK_INSERT, nullptr, kTriggerTimingAfter, table,
                          changeTriggerBlock(table, regNewKey), onError, endOfLoop);
  }

  zorbel3VdbeResolveLabel(program, endOfLoop);
  if (source.tempTable >= 0) {
    zorbel3VdbeAddOp2(program, OP_Next, source.tempTable, loopContinue);
    zorbel3VdbeJumpHere(program, loopTop);
    zorbel3VdbeAddOp1(program, OP_Close, source.tempTable);
  } else if (source.coroutine != 0) {
    zorbel3VdbeAddOp2(program, OP_Goto, 0, loopContinue);
    zorbel3VdbeJumpHere(program, loopTop);
  }

  if (topLevel) autoIncrementEnd(parse);
  if (rowCounter != 0) {
    zorbel3VdbeAddOp2(program, OP_ResultRow, rowCounter, 1);
    zorbel3VdbeSetNumCols(program, 1);
    zorbel::ignoreResult(zorbel3VdbeSetColName(program, 0, 0, "rows inserted", ZORBEL_STATIC));
  }
}
