// UPDATE: the SET targets and the indexes they touch, the WHERE loop that
// finds the rows (one pass, or keys collected first), the old and new rows in
// registers, BEFORE and AFTER triggers, the constraint checks, the removal of
// the old index entries (and the old row when its key changes) and the
// writes of the new ones. Virtual tables pass each changed row to their
// module.
//
// Registers: the row set; the old rowid; the old columns when the key
// changes or triggers or foreign keys read them; a separate new rowid when
// the key changes or triggers or foreign keys exist (else the old rowid
// register serves); then the new columns right after the new rowid, as the
// constraint checks expect them. The old rowid, old columns, new rowid and
// new columns are contiguous when triggers need the full block.
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change_int.h"

namespace {

// Insert flags of the rewritten row: an update (for the update hook), and
// in multi-row one-pass mode the cursor keeps its position.
constexpr uint16_t kInsertIsUpdate = 0x04;
constexpr uint16_t kInsertSavePosition = 0x02;

// UPDATE of a virtual table: (old rowid, new rowid, new columns) of each
// row go to the module's update method.
void updateVirtualTable(ParseContext* parse, SrcList* tableList, Table* table, ExprList* changes,
                        Expr* newRowid, const int* columnMap, Expr* where, int onError) {
  Vdbe* program = parse->vdbe;
  VTable* instance = changeVirtualTable(parse, table);
  if (instance == nullptr) return;
  const int argCount = table->columnCount + 2;
  const int cursor = tableList->items[0].cursor;
  const int ephemeral = zorbel3NewCursor(parse);
  int open = zorbel3VdbeAddOp2(program, OP_OpenEphemeral, ephemeral, argCount);
  const int args = zorbel3NewRegisters(parse, argCount);
  const int record = zorbel3NewRegister(parse);
  const int rowid = zorbel3NewRegister(parse);
  WhereInfo* info =
      zorbel3WhereBegin(parse, tableList, where, nullptr, nullptr, kWhereOnePassDesired, 0);
  if (info == nullptr) return;
  zorbel3VdbeAddOp2(program, OP_Rowid, cursor, args);
  if (newRowid != nullptr) {
    zorbel3ExprCode(parse, newRowid, args + 1);
  } else {
    zorbel3VdbeAddOp2(program, OP_Rowid, cursor, args + 1);
  }
  for (int i = 0; i < table->columnCount; i++) {
    if (columnMap[i] >= 0) {
      zorbel3ExprCode(parse, changes->items[columnMap[i]].expr, args + 2 + i);
    } else {
      zorbel3VdbeAddOp3(program, OP_VColumn, cursor, i, args + 2 + i);
    }
  }
  int unused[2];
  const bool onePass = zorbel3WhereOkOnePass(info, unused) != kOnePassOff;
  if (onePass) {
    zorbel3VdbeChangeToNoop(program, open);
    // One row changed in place: no statement journal is needed for it.
    if (parse->outermost == nullptr) parse->builder.isMultiWrite = 0;
  } else {
    zorbel3VdbeAddOp3(program, OP_MakeRecord, args, argCount, record);
    zorbel3VdbeAddOp2(program, OP_NewRowid, ephemeral, rowid);
    zorbel3VdbeAddOp3(program, OP_Insert, ephemeral, record, rowid);
    zorbel3WhereEnd(info);
    open = zorbel3VdbeAddOp1(program, OP_Rewind, ephemeral);
    for (int i = 0; i < argCount; i++) {
      zorbel3VdbeAddOp3(program, OP_Column, ephemeral, i, args + i);
    }
  }
  zorbel3VdbeAddOp4(program, OP_VUpdate, 0, argCount, args, reinterpret_cast<const char*>(instance),
                    P4_VTABLE);
  zorbel3VdbeChangeP5(program, changeResolveAction(onError, kConflictAbort));
  zorbel3NoteMayAbort(parse);
  if (onePass) {
    zorbel3WhereEnd(info);
  } else {
    zorbel3VdbeAddOp2(program, OP_Next, ephemeral, open + 1);
    zorbel3VdbeJumpHere(program, open);
    zorbel3VdbeAddOp1(program, OP_Close, ephemeral);
  }
}

}  // namespace

void zorbel3Update(ParseContext* parse, SrcList* tableList, ExprList* changes, Expr* where,
                   int onError) {
  zorbel3* db = parse->db;
  int* columnMap = nullptr;
  struct Cleanup {
    zorbel3* db;
    SrcList* tableList;
    ExprList* changes;
    Expr* where;
    int** columnMap;
    ~Cleanup() {
      zorbel3SrcListDelete(db, tableList);
      zorbel3ExprListDelete(db, changes);
      zorbel3ExprDelete(db, where);
      zorbel3DbFree(db, *columnMap);
    }
  } cleanup{db, tableList, changes, where, &columnMap};
  if (parse->errorCount > 0 || db->oomRaised) return;

  Table* table = zorbel3SrcListLookup(parse, tableList);
  if (table == nullptr) return;
  const int slot = changeTableSlot(db, table);
  int timingMask = 0;
  Trigger* triggers = zorbel3TriggersExist(parse, table, TK_UPDATE, changes, &timingMask);
  const bool isView = zorbel3IsView(table);
  if (zorbel3ViewGetColumnNames(parse, table) != 0) return;
  if (zorbel3IsReadOnly(parse, table, timingMask != 0)) return;

  // Cursors: the table, then one per index; the primary-key index of a
  // WITHOUT ROWID table is its data cursor.
  const int baseCursor = zorbel3NewCursor(parse);
  int dataCursor = baseCursor;
  tableList->items[0].cursor = baseCursor;
  const int indexCursor = baseCursor + 1;
  Index* primaryKey = zorbel3HasRowid(table) ? nullptr : zorbel3PrimaryKeyIndex(table);
  int indexCount = 0;
  for (Index* index = table->indexes; index != nullptr; index = index->next, indexCount++) {
    const int cursor = zorbel3NewCursor(parse);
    if (zorbel3IsPrimaryKeyIndex(index) && primaryKey != nullptr) {
      dataCursor = cursor;
      tableList->items[0].cursor = cursor;
    }
  }

  // One block: the SET item of each column (-1 unchanged), the register of
  // each index (0 untouched), the cursors to open.
  const int columnCount = table->columnCount;
  const uint64_t bytes = sizeof(int) * (static_cast<uint64_t>(columnCount) + indexCount) +
                         static_cast<uint64_t>(indexCount) + 2;
  columnMap = static_cast<int*>(zorbel3DbMallocRaw(db, bytes));
  if (columnMap == nullptr) return;
  int* indexRegs = columnMap + columnCount;
  auto* openFlags = reinterpret_cast<uint8_t*>(indexRegs + indexCount);
  for (int i = 0; i <= indexCount; i++) openFlags[i] = 1;
  openFlags[indexCount + 1] = 0;
  for (int i = 0; i < columnCount; i++) columnMap[i] = -1;

  NameScope scope{};
  scope.parse = parse;
  scope.from = tableList;

  bool rowidChanged = false;
  bool primaryKeyChanged = false;
  Expr* newRowidExpr = nullptr;
  for (int i = 0; i < changes->count; i++) {
    if (zorbel3ResolveExprNames(&scope, changes->items[i].expr) != 0) return;
    const char* name = changes->items[i].name;
    int j = 0;
    for (; j < columnCount; j++) {
      if (zorbel3_stricmp(table->columns[j].name, name) != 0) continue;
      if (j == table->integerKey) {
        rowidChanged = true;
        newRowidExpr = changes->items[i].expr;
      } else if (primaryKey != nullptr && (table->columns[j].flags & kColumnPrimaryKey) != 0) {
        primaryKeyChanged = true;
      }
      columnMap[j] = i;
      break;
    }
    if (j >= columnCount) {
      if (primaryKey == nullptr && zorbel3IsRowid(name)) {
        j = -1;
        rowidChanged = true;
        newRowidExpr = changes->items[i].expr;
      } else {
        zorbel3ErrorMsg(parse, "no such column: %s", name);
        parse->checkSchema = 1;
        return;
      }
    }
    const int auth = zorbel3AuthCheck(parse, ZORBEL_UPDATE, table->name,
                                      j < 0 ? "ROWID" : table->columns[j].name, db->dbs[slot].name);
    if (auth == ZORBEL_DENY) return;
    if (auth == ZORBEL_IGNORE && j >= 0) columnMap[j] = -1;
  }
  const bool keyChanged = rowidChanged || primaryKeyChanged;
  // The SET expressions are not read inside the WHERE loop; a virtual table
  // is asked for every column all the same.
  tableList->items[0].columnsUsed = zorbel3IsVirtual(table) ? ~uint64_t{0} : 0;

  const bool hasForeignKeys = zorbel3FkRequired(parse, table, columnMap, keyChanged);

  // The indexes to maintain: all when the key changes or foreign keys need
  // it, partial indexes and the primary key; otherwise those with a changed
  // key column or an expression. REPLACE on one of them may delete any other
  // row, so it makes them all.
  bool mayReplace = false;
  {
    int j = 0;
    for (Index* index = table->indexes; index != nullptr; index = index->next, j++) {
      bool maintain =
          keyChanged || hasForeignKeys || index->partialWhere != nullptr || index == primaryKey;
      if (!maintain) {
        for (int k = 0; k < index->keyColumnCount; k++) {
          const int column = index->columns[k];
          if (column < 0 || columnMap[column] >= 0) {
            maintain = true;
            break;
          }
        }
      }
      if (maintain && (onError == kConflictReplace ||
                       (onError == kConflictDefault && index->onError == kConflictReplace))) {
        mayReplace = true;
      }
      indexRegs[j] = maintain ? 1 : 0;
    }
    j = 0;
    for (Index* index = table->indexes; index != nullptr; index = index->next, j++) {
      if (mayReplace) indexRegs[j] = 1;
      if (indexRegs[j] != 0) {
        indexRegs[j] = zorbel3NewRegisters(parse, index->columnCount + 1);
      } else {
        openFlags[j + 1] = 0;
      }
    }
  }

  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  if (parse->nested == 0) program->changeCountOn = 1;
  zorbel3BeginWriteOperation(parse, 1, slot);

  int rowSet = 0;
  int oldRowid = 0;
  int newRowid = 0;
  int oldRow = 0;
  int newRow = 0;
  if (!zorbel3IsVirtual(table)) {
    rowSet = zorbel3NewRegister(parse);
    oldRowid = newRowid = zorbel3NewRegister(parse);
    if (primaryKeyChanged || triggers != nullptr || hasForeignKeys) {
      oldRow = zorbel3NewRegisters(parse, columnCount);
    }
    if (keyChanged || triggers != nullptr || hasForeignKeys) newRowid = zorbel3NewRegister(parse);
    newRow = zorbel3NewRegisters(parse, columnCount);
  }

  AuthContextScope context(parse, isView ? table->name : parse->authContext);
  if (isView) zorbel3MaterializeView(parse, table, where, dataCursor);
  if (zorbel3ResolveExprNames(&scope, where) != 0) return;

  if (zorbel3IsVirtual(table)) {
    updateVirtualTable(parse, tableList, table, changes, newRowidExpr, columnMap, where, onError);
    return;
  }

  const bool topLevel = parse->nested == 0 && parse->triggerTable == nullptr;
  const bool countRows = (db->flags & kFlagCountRows) != 0 && parse->triggerTable == nullptr;
  int rowCounter = 0;
  if (countRows) {
    rowCounter = zorbel3NewRegister(parse);
    zorbel3VdbeAddOp2(program, OP_Integer, 0, rowCounter);
  }

  int keyWidth = 0;
  int primaryKeyRegs = 0;
  int keyRecord = 0;
  int ephemeral = -1;
  int ephemeralOpen = -1;
  if (primaryKey == nullptr) {
    zorbel3VdbeAddOp3(program, OP_Null, 0, rowSet, oldRowid);
  } else {
    keyWidth = primaryKey->keyColumnCount;
    primaryKeyRegs = zorbel3NewRegisters(parse, keyWidth);
    keyRecord = zorbel3NewRegister(parse);
    ephemeral = zorbel3NewCursor(parse);
    zorbel3VdbeAddOp2(program, OP_Null, 0, primaryKeyRegs);
    ephemeralOpen = zorbel3VdbeAddOp2(program, OP_OpenEphemeral, ephemeral, keyWidth);
    KeyInfo* keyInfo = zorbel3KeyInfoOfIndex(parse, primaryKey);
    if (keyInfo != nullptr) {
      zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
    }
  }

  // Several rows changed while the scan runs only when nothing can disturb
  // the scan: no triggers, no foreign-key work, no REPLACE, no key change.
  uint16_t flags = kWhereOnePassDesired | kWhereSeekUniqTable;
  if (parse->nested == 0 && triggers == nullptr && !hasForeignKeys && !keyChanged && !mayReplace) {
    flags |= kWhereOnePassMultiRow;
  }
  WhereInfo* info =
      zorbel3WhereBegin(parse, tableList, where, nullptr, nullptr, flags, indexCursor);
  if (info == nullptr) return;
  int onePassCursors[2];
  int onePass = zorbel3WhereOkOnePass(info, onePassCursors);
  if (onePass == kOnePassMulti) {
    // A scan over an index whose columns change could meet the changed rows
    // again (UPDATE t SET b = b + 1 WHERE b > ?).
    const int cursor = onePassCursors[1];
    if (cursor >= 0 && cursor != dataCursor && openFlags[cursor - baseCursor] != 0) {
      onePass = kOnePassOff;
    }
  }

  int key;
  int keyCount;
  if (primaryKey == nullptr) {
    zorbel3VdbeAddOp2(program, OP_Rowid, dataCursor, oldRowid);
    if (onePass == kOnePassOff) zorbel3VdbeAddOp2(program, OP_RowSetAdd, rowSet, oldRowid);
    key = oldRowid;
    keyCount = 1;
  } else {
    for (int i = 0; i < keyWidth; i++) {
      zorbel3ExprCodeGetColumnOfTable(program, table, dataCursor, primaryKey->columns[i],
                                      primaryKeyRegs + i);
    }
    if (onePass != kOnePassOff) {
      zorbel3VdbeChangeToNoop(program, ephemeralOpen);
      key = primaryKeyRegs;
      keyCount = keyWidth;
    } else {
      zorbel3VdbeAddOp3(program, OP_MakeRecord, primaryKeyRegs, keyWidth, keyRecord);
      const char* affinity = zorbel3IndexAffinityStr(db, primaryKey);
      if (affinity != nullptr) zorbel3VdbeChangeP4(program, -1, affinity, keyWidth);
      zorbel3VdbeAddOp4Int(program, OP_IdxInsert, ephemeral, keyRecord, primaryKeyRegs, keyWidth);
      key = keyRecord;
      keyCount = 0;
    }
  }
  if (onePass != kOnePassMulti) zorbel3WhereEnd(info);

  const int loopBreak = zorbel3VdbeMakeLabel(program);
  if (!isView) {
    if (onePass != kOnePassOff) {
      if (onePassCursors[0] >= 0) openFlags[onePassCursors[0] - baseCursor] = 0;
      if (onePassCursors[1] >= 0) openFlags[onePassCursors[1] - baseCursor] = 0;
    }
    int once = 0;
    if (onePass == kOnePassMulti && indexCount - (onePassCursors[1] >= 0 ? 1 : 0) > 0) {
      once = zorbel3VdbeAddOp0(program, OP_Once);
    }
    zorbel3OpenTableAndIndices(parse, table, OP_OpenWrite, 0, baseCursor, openFlags, nullptr,
                               nullptr);
    if (once != 0) zorbel3VdbeJumpHere(program, once);
  }

  // The top of the loop over the rows to change.
  int loopContinue;
  int loopTop = 0;
  if (onePass != kOnePassOff) {
    if (!isView && onePassCursors[0] != dataCursor && onePassCursors[1] != dataCursor) {
      zorbel3VdbeAddOp4Int(program, OP_NotFound, dataCursor, loopBreak, key, keyCount);
    }
    loopContinue = onePass == kOnePassSingle ? loopBreak : zorbel3WhereContinueLabel(info);
    zorbel3VdbeAddOp2(program, OP_IsNull, primaryKey != nullptr ? key : oldRowid, loopBreak);
  } else if (primaryKey != nullptr) {
    loopContinue = zorbel3VdbeMakeLabel(program);
    zorbel3VdbeAddOp2(program, OP_Rewind, ephemeral, loopBreak);
    loopTop = zorbel3VdbeAddOp2(program, OP_RowData, ephemeral, key);
    zorbel3VdbeAddOp4Int(program, OP_NotFound, dataCursor, loopContinue, key, 0);
  } else {
    loopContinue = zorbel3VdbeAddOp3(program, OP_RowSetRead, rowSet, loopBreak, oldRowid);
    zorbel3VdbeAddOp3(program, OP_NotExists, dataCursor, loopContinue, oldRowid);
  }

  if (rowidChanged) {
    zorbel3ExprCode(parse, newRowidExpr, newRowid);
    zorbel3VdbeAddOp1(program, OP_MustBeInt, newRowid);
  }

  // The old row, when the key changes or triggers or foreign keys read it.
  if (primaryKeyChanged || hasForeignKeys || triggers != nullptr) {
    uint32_t oldMask = hasForeignKeys ? zorbel3FkOldmask(parse, table) : 0;
    oldMask |= zorbel3TriggerColmask(parse, triggers, changes, 0,
                                     kTriggerTimingBefore | kTriggerTimingAfter, table, onError);
    for (int i = 0; i < columnCount; i++) {
      if (oldMask == 0xffffffffu || (i < 32 && (oldMask & (uint32_t{1} << i)) != 0) ||
          (table->columns[i].flags & kColumnPrimaryKey) != 0) {
        zorbel3ExprCodeGetColumnOfTable(program, table, dataCursor, i, oldRow + i);
      } else {
        zorbel3VdbeAddOp2(program, OP_Null, 0, oldRow + i);
      }
    }
    if (!rowidChanged && primaryKey == nullptr) {
      zorbel3VdbeAddOp2(program, OP_Copy, oldRowid, newRowid);
    }
  }

  // The new row. With BEFORE triggers an unchanged column they do not read
  // is loaded only after they ran (they may change the row).
  const uint32_t newMask =
      zorbel3TriggerColmask(parse, triggers, changes, 1, kTriggerTimingBefore, table, onError);
  for (int i = 0; i < columnCount; i++) {
    if (i == table->integerKey) {
      zorbel3VdbeAddOp2(program, OP_Null, 0, newRow + i);
    } else if (columnMap[i] >= 0) {
      zorbel3ExprCode(parse, changes->items[columnMap[i]].expr, newRow + i);
    } else if ((timingMask & kTriggerTimingBefore) == 0 || i > 31 ||
               (newMask & (uint32_t{1} << i)) != 0) {
      zorbel3ExprCodeGetColumnToReg(parse, table, i, dataCursor, newRow + i);
    } else {
      zorbel3VdbeAddOp2(program, OP_Null, 0, newRow + i);
    }
  }

  if ((timingMask & kTriggerTimingBefore) != 0) {
    zorbel3TableAffinity(program, table, newRow);
    zorbel3CodeRowTrigger(parse, triggers, TK_UPDATE, changes, kTriggerTimingBefore, table,
                          oldRowid, onError, loopContinue);
    // The triggers may have deleted or changed the row.
    if (primaryKey != nullptr) {
      zorbel3VdbeAddOp4Int(program, OP_NotFound, dataCursor, loopContinue, key, keyCount);
    } else {
      zorbel3VdbeAddOp3(program, OP_NotExists, dataCursor, loopContinue, oldRowid);
    }
    zorbel3ExprCacheClear(parse);
    for (int i = 0; i < columnCount; i++) {
      if (columnMap[i] < 0 && i != table->integerKey) {
        zorbel3ExprCodeGetColumnOfTable(program, table, dataCursor, i, newRow + i);
      }
    }
  }

  if (!isView) {
    bool replaces = false;
    // For a WITHOUT ROWID table the checks read the old key columns at
    // oldRowid + 1 + column: the old row block when there is one, else the
    // new row, whose key columns are then unchanged.
    zorbel3GenerateConstraintChecks(parse, table, indexRegs, dataCursor, indexCursor, newRowid,
                                    oldRowid, keyChanged, onError, loopContinue, &replaces,
                                    columnMap);
    if (hasForeignKeys) zorbel3FkCheck(parse, table, oldRowid, 0, columnMap, keyChanged);

    // The old index entries go; when REPLACE may have moved the cursor or the
    // key changes, the row is found again first.
    int reseek = 0;
    if (replaces || keyChanged) {
      if (primaryKey != nullptr) {
        reseek = zorbel3VdbeAddOp4Int(program, OP_NotFound, dataCursor, 0, key, keyCount);
      } else {
        reseek = zorbel3VdbeAddOp3(program, OP_NotExists, dataCursor, 0, oldRowid);
      }
    }
    // Back on the old row: what the checks cached was read elsewhere.
    if (reseek != 0) zorbel3ExprCacheClear(parse);
    zorbel3GenerateRowIndexDelete(parse, table, dataCursor, indexCursor, indexRegs, -1);
    if (hasForeignKeys || keyChanged) zorbel3VdbeAddOp2(program, OP_Delete, dataCursor, 0);
    if (reseek != 0) zorbel3VdbeJumpHere(program, reseek);

    if (hasForeignKeys) zorbel3FkCheck(parse, table, 0, newRowid, columnMap, keyChanged);
    zorbel3CompleteInsertion(parse, table, dataCursor, indexCursor, newRowid, indexRegs,
                             kInsertIsUpdate | (onePass == kOnePassMulti ? kInsertSavePosition : 0),
                             false, false);
    if (hasForeignKeys) {
      zorbel3FkActions(parse, table, changes, oldRowid, columnMap, keyChanged);
    }
  }

  if (countRows) zorbel3VdbeAddOp2(program, OP_AddImm, rowCounter, 1);
  zorbel3CodeRowTrigger(parse, triggers, TK_UPDATE, changes, kTriggerTimingAfter, table, oldRowid,
                        onError, loopContinue);

  if (onePass == kOnePassSingle) {
    // The one row is done.
  } else if (onePass == kOnePassMulti) {
    zorbel3VdbeResolveLabel(program, loopContinue);
    zorbel3WhereEnd(info);
  } else if (primaryKey != nullptr) {
    zorbel3VdbeResolveLabel(program, loopContinue);
    zorbel3VdbeAddOp2(program, OP_Next, ephemeral, loopTop);
  } else {
    zorbel3VdbeAddOp2(program, OP_Goto, 0, loopContinue);
  }
  zorbel3VdbeResolveLabel(program, loopBreak);

  if (topLevel) autoIncrementEnd(parse);
  if (countRows && parse->nested == 0) {
    zorbel3VdbeAddOp2(program, OP_ResultRow, rowCounter, 1);
    zorbel3VdbeSetNumCols(program, 1);
    zorbel::ignoreResult(zorbel3VdbeSetColName(program, 0, 0, "rows updated", ZORBEL_STATIC));
  }
}
