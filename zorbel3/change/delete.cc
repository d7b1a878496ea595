// DELETE: the truncate shortcut for a DELETE without WHERE, the WHERE loop
// that finds the rows (changing them while it runs, in one pass, or
// collecting their keys first and deleting them in a second loop), and the
// deletion of one row with its index entries, triggers and foreign-key work
// (also used by REPLACE and UPDATE). The read-only test and the
// materialisation of views are shared with INSERT and UPDATE.
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change_int.h"

namespace {

// P5 of the cursors a DELETE opens: used only for deletes.
constexpr uint16_t kOpenForDelete = 0x08;
// Delete P2: count the change; P5: keep the cursor position, auxiliary
// delete (more changes through the same cursor follow).
constexpr int kDeleteCount = 0x01;
constexpr uint16_t kDeleteSavePosition = 0x02;
constexpr uint16_t kDeleteAuxiliary = 0x04;

// WHERE flags of DELETE: one pass wanted, duplicates allowed, the table row
// positioned after an index seek; multi-row one pass when nothing can disturb
// the scan.
constexpr uint16_t kDeleteWhereFlags = kWhereOnePassDesired | kWhereDuplicatesOk | kWhereSeekTable;

}  // namespace

bool zorbel3IsReadOnly(ParseContext* parse, Table* table, bool viewsAllowed) {
  zorbel3* db = parse->db;
  if (zorbel3IsVirtual(table)) {
    // An instance without an update method is read-only.
    if (changeVirtualTable(parse, table) == nullptr) return true;
  }
  if ((table->flags & kTableReadOnly) != 0 && (db->flags & kFlagWritableSchema) == 0 &&
      parse->nested == 0) {
    zorbel3ErrorMsg(parse, "table %s may not be modified", table->name);
    return true;
  }
  if (!viewsAllowed && zorbel3IsView(table)) {
    zorbel3ErrorMsg(parse, "cannot modify %s because it is a view", table->name);
    return true;
  }
  return false;
}

void zorbel3MaterializeView(ParseContext* parse, Table* view, Expr* where, int cursor) {
  zorbel3* db = parse->db;
  const int slot = changeTableSlot(db, view);
  Expr* filter = zorbel3ExprDup(db, where, 0);
  SrcList* from = zorbel3SrcListAppend(db, nullptr, nullptr, nullptr);
  if (from != nullptr) {
    from->items[0].name = zorbel3DbStrDup(db, view->name);
    from->items[0].database = zorbel3DbStrDup(db, db->dbs[slot].name);
  }
  Select* select = zorbel3SelectNew(parse, nullptr, from, filter, nullptr, nullptr, nullptr,
                                    kSelectIncludeHidden, nullptr, nullptr);
  if (select == nullptr) return;
  SelectTarget target;
  zorbel3SelectDestInit(&target, SelectDest::kEphemeralTable, cursor);
  zorbel::ignoreResult(zorbel3Select(parse, select, &target));  // errors are in `parse`
  zorbel3SelectDelete(db, select);
}

void zorbel3GenerateRowIndexDelete(ParseContext* parse, Table* table, int dataCursor,
                                   int indexCursor, const int* indexRegs, int skipCursor) {
  Vdbe* program = parse->vdbe;
  const Index* primaryKey = zorbel3HasRowid(table) ? nullptr : zorbel3PrimaryKeyIndex(table);
  Index* prior = nullptr;
  int priorBase = 0;
  int i = 0;
  for (Index* index = table->indexes; index != nullptr; index = index->next, i++) {
    if (indexRegs != nullptr && indexRegs[i] == 0) continue;
    if (index == primaryKey || indexCursor + i == skipCursor) continue;
    int partialLabel = 0;
    const int key =
        zorbel3GenerateIndexKey(parse, index, dataCursor, 0, true, &partialLabel, prior, priorBase);
    const int count = index->uniqueNotNull ? index->keyColumnCount : index->columnCount;
    zorbel3VdbeAddOp3(program, OP_IdxDelete, indexCursor + i, key, count);
    zorbel3ResolvePartialIndexLabel(parse, partialLabel);
    prior = index;
    priorBase = key;
  }
}

void zorbel3GenerateRowDelete(ParseContext* parse, Table* table, Trigger* triggers, int dataCursor,
                              int indexCursor, int key, int keyWidth, bool count, int action,
                              int onePass, int positionedIndex, int rowCounter) {
  Vdbe* program = parse->vdbe;
  const int done = zorbel3VdbeMakeLabel(program);
  const int seek = zorbel3HasRowid(table) ? OP_NotExists : OP_NotFound;
  if (onePass == kOnePassOff) {
    // Rows collected earlier may be gone by now.
    zorbel3VdbeAddOp4Int(program, seek, dataCursor, done, key, keyWidth);
    // The cursor now stands on another row than the one whose columns the
    // column cache may hold (a REPLACE deletes a row other than the one
    // being written).
    zorbel3ExprCacheClear(parse);
  }

  int oldRow = 0;
  if (triggers != nullptr || zorbel3FkRequired(parse, table, nullptr, false)) {
    // The old row for the triggers and foreign keys: rowid, then the
    // columns they read.
    uint32_t mask = zorbel3TriggerColmask(
        parse, triggers, nullptr, 0, kTriggerTimingBefore | kTriggerTimingAfter, table, action);
    mask |= zorbel3FkOldmask(parse, table);
    oldRow = zorbel3NewRegisters(parse, table->columnCount + 1);
    zorbel3VdbeAddOp2(program, OP_Copy, key, oldRow);
    for (int i = 0; i < table->columnCount; i++) {
      if (mask == 0xffffffffu || i > 31 || (mask & (uint32_t{1} << i)) != 0) {
        zorbel3ExprCodeGetColumnOfTable(program, table, dataCursor, i, oldRow + 1 + i);
      }
    }
    const int before = zorbel3VdbeCurrentAddr(program);
    zorbel3CodeRowTrigger(parse, triggers, TK_DELETE, nullptr, kTriggerTimingBefore, table, oldRow,
                          action, done);
    if (before < zorbel3VdbeCurrentAddr(program)) {
      // The triggers may have moved the cursor or deleted the row.
      zorbel3VdbeAddOp4Int(program, seek, dataCursor, done, key, keyWidth);
      zorbel3ExprCacheClear(parse);
      positionedIndex = -1;
    }
    zorbel3FkCheck(parse, table, oldRow, 0, nullptr, false);
  }

  if (!zorbel3IsView(table)) {
    zorbel3GenerateRowIndexDelete(parse, table, dataCursor, indexCursor, nullptr, positionedIndex);
    zorbel3VdbeAddOp2(program, OP_Delete, dataCursor, count ? kDeleteCount : 0);
    if (parse->nested == 0) zorbel3VdbeAppendP4(program, table, P4_TABLE_DEF);
    if (onePass != kOnePassOff) zorbel3VdbeChangeP5(program, kDeleteAuxiliary);
    if (positionedIndex >= 0 && positionedIndex != dataCursor) {
      zorbel3VdbeAddOp1(program, OP_Delete, positionedIndex);
    }
    zorbel3VdbeChangeP5(program, onePass == kOnePassMulti ? kDeleteSavePosition : 0);
  }
  if (rowCounter != 0) zorbel3VdbeAddOp2(program, OP_AddImm, rowCounter, 1);

  zorbel3FkActions(parse, table, nullptr, oldRow, nullptr, false);
  zorbel3CodeRowTrigger(parse, triggers, TK_DELETE, nullptr, kTriggerTimingAfter, table, oldRow,
                        action, done);
  zorbel3VdbeResolveLabel(program, done);
  // The row is gone: nothing cached from it stays valid.
  zorbel3ExprCacheClear(parse);
}

void zorbel3DeleteFrom(ParseContext* parse, SrcList* tableList, Expr* where) {
  zorbel3* db = parse->db;
  uint8_t* openFlags = nullptr;
  struct Cleanup {
    zorbel3* db;
    SrcList* tableList;
    Expr* where;
    uint8_t** openFlags;
    ~Cleanup() {
      zorbel3SrcListDelete(db, tableList);
      zorbel3ExprDelete(db, where);
      zorbel3DbFree(db, *openFlags);
    }
  } cleanup{db, tableList, where, &openFlags};
  if (parse->errorCount > 0 || db->oomRaised) return;

  Table* table = zorbel3SrcListLookup(parse, tableList);
  if (table == nullptr) return;
  Trigger* triggers = zorbel3TriggersExist(parse, table, TK_DELETE, nullptr, nullptr);
  const bool isView = zorbel3IsView(table);
  bool complex = triggers != nullptr || zorbel3FkRequired(parse, table, nullptr, false);
  if (zorbel3ViewGetColumnNames(parse, table) != 0) return;
  if (zorbel3IsReadOnly(parse, table, triggers != nullptr)) return;
  const int slot = changeTableSlot(db, table);
  const int auth = zorbel3AuthCheck(parse, ZORBEL_DELETE, table->name, nullptr, db->dbs[slot].name);
  if (auth == ZORBEL_DENY) return;

  // The table's cursor, then one per index.
  const int tableCursor = zorbel3NewCursor(parse);
  tableList->items[0].cursor = tableCursor;
  int indexCount = 0;
  for (Index* index = table->indexes; index != nullptr; index = index->next) {
    zorbel::ignoreResult(zorbel3NewCursor(parse));
    indexCount++;
  }
  AuthContextScope context(parse, isView ? table->name : parse->authContext);

  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  if (parse->nested == 0) program->changeCountOn = 1;
  zorbel3BeginWriteOperation(parse, 1, slot);

  int dataCursor = tableCursor;
  int indexCursor = tableCursor + 1;
  if (isView) {
    zorbel3MaterializeView(parse, table, where, tableCursor);
    indexCursor = tableCursor;
  }

  NameScope scope{};
  scope.parse = parse;
  scope.from = tableList;
  if (zorbel3ResolveExprNames(&scope, where) != 0) return;

  const bool countRows = (db->flags & kFlagCountRows) != 0;
  int rowCounter = 0;
  if (countRows) {
    rowCounter = zorbel3NewRegister(parse);
    zorbel3VdbeAddOp2(program, OP_Integer, 0, rowCounter);
  }

  if (auth == ZORBEL_OK && where == nullptr && !complex && !zorbel3IsVirtual(table)) {
    // Empty the table and its indexes at once. The rows removed count as
    // changes even when no row counter is kept (-1: count only).
    zorbel3TableLock(parse, slot, table->rootPage, 1, table->name);
    if (zorbel3HasRowid(table)) {
      zorbel3VdbeAddOp4(program, OP_Clear, table->rootPage, slot, rowCounter != 0 ? rowCounter : -1,
                        table->name, P4_TEXT_STATIC);
    }
    for (Index* index = table->indexes; index != nullptr; index = index->next) {
      if (zorbel3IsPrimaryKeyIndex(index) && !zorbel3HasRowid(table)) {
        // The rows of a WITHOUT ROWID table: their count is the change.
        zorbel3VdbeAddOp3(program, OP_Clear, index->rootPage, slot,
                          rowCounter != 0 ? rowCounter : -1);
      } else {
        zorbel3VdbeAddOp2(program, OP_Clear, index->rootPage, slot);
      }
    }
  } else {
    if ((scope.flags & kScopeCorrelated) != 0) complex = true;
    const uint16_t flags = kDeleteWhereFlags | (complex ? 0 : kWhereOnePassMultiRow);
    Index* primaryKey = nullptr;
    int keyWidth = 1;
    int primaryKeyRegs = 0;
    int rowSet = 0;
    int ephemeral = -1;
    int ephemeralOpen = -1;
    if (zorbel3HasRowid(table)) {
      rowSet = zorbel3NewRegister(parse);
      zorbel3VdbeAddOp2(program, OP_Null, 0, rowSet);
    } else {
      // The primary keys of the rows to delete wait in an ephemeral index.
      primaryKey = zorbel3PrimaryKeyIndex(table);
      keyWidth = primaryKey->keyColumnCount;
      primaryKeyRegs = zorbel3NewRegisters(parse, keyWidth);
      ephemeral = zorbel3NewCursor(parse);
      ephemeralOpen = zorbel3VdbeAddOp2(program, OP_OpenEphemeral, ephemeral, keyWidth);
      KeyInfo* keyInfo = zorbel3KeyInfoOfIndex(parse, primaryKey);
      if (keyInfo != nullptr) {
        zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
      }
    }

    WhereInfo* info =
        zorbel3WhereBegin(parse, tableList, where, nullptr, nullptr, flags, tableCursor + 1);
    if (info == nullptr) return;
    int onePassCursors[2];
    const int onePass = zorbel3WhereOkOnePass(info, onePassCursors);

    int key;
    if (primaryKey != nullptr) {
      for (int i = 0; i < keyWidth; i++) {
        zorbel3ExprCodeGetColumnOfTable(program, table, tableCursor, primaryKey->columns[i],
                                        primaryKeyRegs + i);
      }
      key = primaryKeyRegs;
    } else {
      key = zorbel3ExprCodeGetColumn(parse, table, -1, tableCursor, zorbel3NewRegister(parse), 0);
    }

    int bypass = 0;
    int loop = 0;
    int keyCount;
    if (onePass != kOnePassOff) {
      // The one row (or each row, while the loop runs) is deleted where the
      // loop stands; the cursors it positioned are open already.
      keyCount = keyWidth;
      openFlags =
          static_cast<uint8_t*>(zorbel3DbMallocRaw(db, static_cast<uint64_t>(indexCount) + 2));
      if (openFlags == nullptr) {
        zorbel3WhereEnd(info);
        return;
      }
      for (int i = 0; i <= indexCount; i++) openFlags[i] = 1;
      openFlags[indexCount + 1] = 0;
      if (onePassCursors[0] >= 0) openFlags[onePassCursors[0] - tableCursor] = 0;
      if (onePassCursors[1] >= 0) openFlags[onePassCursors[1] - tableCursor] = 0;
      if (ephemeralOpen >= 0) zorbel3VdbeChangeToNoop(program, ephemeralOpen);
      bypass = zorbel3VdbeMakeLabel(program);
    } else {
      if (primaryKey != nullptr) {
        const int record = zorbel3NewRegister(parse);
        keyCount = 0;  // a packed record: NotFound takes it whole
        zorbel3VdbeAddOp3(program, OP_MakeRecord, primaryKeyRegs, keyWidth, record);
        const char* affinity = zorbel3IndexAffinityStr(db, primaryKey);
        if (affinity != nullptr) zorbel3VdbeChangeP4(program, -1, affinity, keyWidth);
        zorbel3VdbeAddOp4Int(program, OP_IdxInsert, ephemeral, record, primaryKeyRegs, keyWidth);
        key = record;
      } else {
        keyCount = 1;
        zorbel3VdbeAddOp2(program, OP_RowSetAdd, rowSet, key);
      }
      zorbel3WhereEnd(info);
    }

    if (!isView) {
      int once = 0;
      if (onePass == kOnePassMulti) once = zorbel3VdbeAddOp0(program, OP_Once);
      zorbel3OpenTableAndIndices(parse, table, OP_OpenWrite, kOpenForDelete, tableCursor, openFlags,
                                 &dataCursor, &indexCursor);
      if (once != 0) zorbel3VdbeJumpHere(program, once);
    }

    if (onePass != kOnePassOff) {
      if (!zorbel3IsVirtual(table) && openFlags[dataCursor - tableCursor] != 0) {
        // The loop read an index; the table row is found by its key.
        zorbel3VdbeAddOp4Int(program, OP_NotFound, dataCursor, bypass, key, keyCount);
      }
    } else if (primaryKey != nullptr) {
      loop = zorbel3VdbeAddOp1(program, OP_Rewind, ephemeral);
      zorbel3VdbeAddOp2(program, OP_RowData, ephemeral, key);
    } else {
      loop = zorbel3VdbeAddOp3(program, OP_RowSetRead, rowSet, 0, key);
    }

    if (zorbel3IsVirtual(table)) {
      VTable* instance = changeVirtualTable(parse, table);
      if (instance != nullptr) {
        zorbel3VdbeAddOp4(program, OP_VUpdate, 0, 1, key, reinterpret_cast<const char*>(instance),
                          P4_VTABLE);
        zorbel3VdbeChangeP5(program, kConflictAbort);
        zorbel3NoteMayAbort(parse);
        if (countRows) zorbel3VdbeAddOp2(program, OP_AddImm, rowCounter, 1);
        if (onePass == kOnePassSingle && parse->outermost == nullptr) {
          parse->builder.isMultiWrite = 0;
        }
      }
    } else {
      int positionedIndex = -1;
      if (!complex && onePassCursors[1] != dataCursor) positionedIndex = onePassCursors[1];
      if (onePass == kOnePassOff) positionedIndex = -1;
      zorbel3GenerateRowDelete(parse, table, triggers, dataCursor, indexCursor, key, keyCount,
                               parse->nested == 0, kConflictDefault, onePass, positionedIndex,
                               rowCounter);
    }

    if (onePass != kOnePassOff) {
      zorbel3VdbeResolveLabel(program, bypass);
      zorbel3WhereEnd(info);
    } else if (primaryKey != nullptr) {
      zorbel3VdbeAddOp2(program, OP_Next, ephemeral, loop + 1);
      zorbel3VdbeJumpHere(program, loop);
    } else {
      zorbel3VdbeAddOp2(program, OP_Goto, 0, loop);
      zorbel3VdbeJumpHere(program, loop);
    }
  }

  if (parse->nested == 0 && parse->triggerTable == nullptr) autoIncrementEnd(parse);
  if (countRows && parse->nested == 0 && parse->triggerTable == nullptr) {
    zorbel3VdbeAddOp2(program, OP_ResultRow, rowCounter, 1);
    zorbel3VdbeSetNumCols(program, 1);
    zorbel::ignoreResult(zorbel3VdbeSetColName(program, 0, 0, "rows deleted", ZORBEL_STATIC));
  }
}
