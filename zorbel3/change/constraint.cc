// The constraint checks of a row about to be written (NOT NULL, CHECK, the
// rowid and the UNIQUE indexes) with the five conflict actions, and the
// halts that report a failed constraint.
//
// INSERT and UPDATE share these generators: the row waits in registers R
// (rowid), R + 1 ... (columns); each check either passes, jumps to the
// caller's ignore label (IGNORE), halts with the constraint's code (ROLLBACK,
// ABORT, FAIL), or deletes the rows in the way (REPLACE). The index records
// built for the UNIQUE checks are the ones zorbel3CompleteInsertion writes.
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change_int.h"

namespace {

// P5 of the rowid comparisons of UPDATE: NULLs compare equal and the jump
// is taken for them (rowids are never NULL here).
constexpr uint16_t kCompareNotNull = CMP_NULL_EQ | CMP_JUMP_IF_NULL;

ParseContext* outermostParse(ParseContext* parse) {
  return parse->outermost != nullptr ? parse->outermost : parse;
}

// True when some index of `table` resolves its conflicts by FAIL or IGNORE,
// which must act before a REPLACE of the rowid deletes anything.
bool hasFailOrIgnoreIndex(const Table* table) {
  for (const Index* index = table->indexes; index != nullptr; index = index->next) {
    if (index->onError == kConflictIgnore || index->onError == kConflictFail) return true;
  }
  return false;
}

// The DELETE triggers a REPLACE must fire for the rows it removes: only with
// recursive triggers on.
Trigger* replaceDeleteTriggers(ParseContext* parse, Table* table) {
  if ((parse->db->flags & kFlagRecursiveTriggers) == 0) return nullptr;
  return zorbel3TriggersExist(parse, table, TK_DELETE, nullptr, nullptr);
}

// The NOT NULL checks (step 2 of the checks).
void codeNotNullChecks(ParseContext* parse, Table* table, int regData, int overrideAction,
                       int ignoreLabel, const int* changed) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  for (int i = 0; i < table->columnCount; i++) {
    if (i == table->integerKey) continue;
    if (changed != nullptr && changed[i] < 0) continue;
    const Column* column = &table->columns[i];
    int action = column->notNull;
    if (action == kConflictNone) continue;
    if (overrideAction != kConflictDefault) {
      action = overrideAction;
    } else if (action == kConflictDefault) {
      action = kConflictAbort;
    }
    // A REPLACE needs a value to put in place of the NULL.
    if (action == kConflictReplace && column->defaultValue == nullptr) action = kConflictAbort;
    auto haltIfNull = [&](int haltAction) {
      if (haltAction == kConflictAbort) zorbel3NoteMayAbort(parse);
      char* detail = zorbel3MPrintf(db, "%s.%s", table->name, column->name);
      zorbel3VdbeAddOp3(program, OP_HaltIfNull, ZORBEL_CONSTRAINT_NOTNULL, haltAction, regData + i);
      zorbel3VdbeChangeP4(program, -1, detail, P4_TEXT_OWNED);
      zorbel3VdbeChangeP5(program, kConstraintNotNull);
    };
    switch (action) {
      case kConflictIgnore:
        zorbel3VdbeAddOp2(program, OP_IsNull, regData + i, ignoreLabel);
        break;
      case kConflictReplace: {
        int skip = zorbel3VdbeAddOp1(program, OP_NotNull, regData + i);
        zorbel3ExprCachePush(parse);
        zorbel3ExprCodeCopy(parse, column->defaultValue, regData + i);
        zorbel3ExprCachePop(parse);
        // The DEFAULT may be NULL itself (DEFAULT NULL, or an expression
        // that gives NULL): then the row is refused as ABORT refuses it,
        // rather than stored with a NULL in a NOT NULL column.
        haltIfNull(kConflictAbort);
        zorbel3VdbeJumpHere(program, skip);
        break;
      }
      default:
        haltIfNull(action);
        break;
    }
  }
}

// The CHECK constraints (step 3), read against the registers at regData.
void codeCheckConstraints(ParseContext* parse, Table* table, int regData, int overrideAction,
                          int ignoreLabel, const int* changed, bool keyChanged) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  ExprList* checks = table->checks;
  if (checks == nullptr || (db->flags & kFlagIgnoreChecks) != 0) return;
  int action = changeResolveAction(overrideAction, kConflictAbort);
  const int savedBase = parse->selfTableBase;
  parse->selfTableBase = regData;
  for (int i = 0; i < checks->count; i++) {
    Expr* check = checks->items[i].expr;
    if (changed != nullptr && !changeExprReadsChangedColumn(check, changed, keyChanged)) continue;
    int passed = zorbel3VdbeMakeLabel(program);
    // The catalog's tree stays as it is: code generation may annotate the
    // nodes it codes (IN tables, register references).
    Expr* copy = zorbel3ExprDup(db, check, 0);
    if (copy != nullptr) zorbel3ExprIfTrue(parse, copy, passed, kJumpIfNull);
    zorbel3ExprDelete(db, copy);
    if (action == kConflictIgnore) {
      zorbel3VdbeAddOp2(program, OP_Goto, 0, ignoreLabel);
    } else {
      const char* name = checks->items[i].name != nullptr ? checks->items[i].name : table->name;
      // A failed CHECK cannot be repaired by deleting another row.
      int halt = action == kConflictReplace ? kConflictAbort : action;
      zorbel3HaltConstraint(parse, ZORBEL_CONSTRAINT_CHECK, halt, zorbel3DbStrDup(db, name),
                            P4_TEXT_OWNED, kConstraintCheck);
    }
    zorbel3VdbeResolveLabel(program, passed);
  }
  parse->selfTableBase = savedBase;
}

// Builds the key of `index` for the new row into regIndex + 1 ... and its
// record into regIndex.
void codeNewIndexKey(ParseContext* parse, Table* table, Index* index, int newRow, int regIndex) {
  Vdbe* program = parse->vdbe;
  const int regData = newRow + 1;
  const int first = regIndex + 1;
  for (int i = 0; i < index->columnCount; i++) {
    const int column = index->columns[i];
    if (column == kIndexColumnExpression) {
      const int savedBase = parse->selfTableBase;
      parse->selfTableBase = regData;
      parse->selfTableStored = true;
      zorbel3ExprCodeCopy(parse, index->columnExprs->items[i].expr, first + i);
      parse->selfTableStored = false;
      parse->selfTableBase = savedBase;
    } else if (column == kIndexColumnRowid || column == table->integerKey) {
      zorbel3VdbeAddOp2(program, OP_IntCopy, newRow, first + i);
    } else {
      zorbel3VdbeAddOp2(program, OP_SCopy, regData + column, first + i);
    }
  }
  zorbel3VdbeAddOp3(program, OP_MakeRecord, first, index->columnCount, regIndex);
  zorbel3ExprCacheRemove(parse, first, index->columnCount);
}

// True when a REPLACE conflict on `index` can be left to the write itself:
// the index is the table's only one and its WITHOUT ROWID primary key, so
// that the IdxInsert overwrites the old row, and nothing (DELETE triggers,
// foreign keys) needs to see the row it replaces.
bool replaceNeedsNoCheck(ParseContext* parse, Table* table, Index* index, const Index* primaryKey) {
  zorbel3* db = parse->db;
  if (index != table->indexes || index->next != nullptr || index != primaryKey) return false;
  if ((db->flags & kFlagRecursiveTriggers) != 0 &&
      zorbel3TriggersExist(parse, table, TK_DELETE, nullptr, nullptr) != nullptr) {
    return false;
  }
  if ((db->flags & kFlagForeignKeys) != 0 &&
      (table->foreignKeys != nullptr || zorbel3FkReferences(table) != nullptr)) {
    return false;
  }
  return true;
}

// After a NoConflict on `cursor` found an entry: loads the key of the row
// holding it into `regConflict` (the rowid, or the primary-key columns; for
// the primary-key index itself `regConflict` is `regKey`), and for an UPDATE
// (`oldRowid` != 0: the old rowid, or the old row's block) jumps to `ok` when
// that row is the one being updated.
void codeConflictingRow(ParseContext* parse, Index* index, Index* primaryKey, int cursor,
                        int regKey, int regConflict, int oldRowid, int ok) {
  Vdbe* program = parse->vdbe;
  const bool isUpdate = oldRowid != 0;
  if (primaryKey == nullptr) {
    zorbel3VdbeAddOp2(program, OP_IdxRowid, cursor, regConflict);
    if (isUpdate) {
      // The entry found belongs to the row being updated: no conflict.
      zorbel3VdbeAddOp3(program, OP_Eq, regConflict, ok, oldRowid);
      zorbel3VdbeChangeP5(program, kCompareNotNull);
    }
  } else {
    if (index != primaryKey) {
      for (int k = 0; k < primaryKey->keyColumnCount; k++) {
        int position = 0;
        while (position < index->columnCount &&
               index->columns[position] != primaryKey->columns[k]) {
          position++;
        }
        zorbel3VdbeAddOp3(program, OP_Column, cursor, position, regConflict + k);
      }
    }
    if (isUpdate) {
      // A conflict only when the entry's primary key differs from the
      // old key of the row being updated.
      const int compared = index == primaryKey ? regKey : regConflict;
      const int count = primaryKey->keyColumnCount;
      int next = zorbel3VdbeCurrentAddr(program) + count;
      for (int k = 0; k < count; k++) {
        CollSeq* collation = zorbel3LocateCollSeq(parse, primaryKey->collations[k]);
        const int column = primaryKey->columns[k];
        const bool last = k == count - 1;
        zorbel3VdbeAddOp4(program, last ? OP_Eq : OP_Ne, oldRowid + 1 + column, last ? ok : next,
                          compared + k, reinterpret_cast<const char*>(collation), P4_COLLATION);
        zorbel3VdbeChangeP5(program, kCompareNotNull);
      }
    }
  }
}

// A REPLACE that deleted a row with its triggers or foreign-key actions ran
// code that may have written this table again: a row may now hold the new
// row's rowid or one of its unique keys. Each check runs once more, and a
// conflict now fails the statement (ABORT) rather than deleting again, which
// could go on for as long as the triggers put rows back.
void codeRecheckAfterReplace(ParseContext* parse, Table* table, const int* indexRegs,
                             int dataCursor, int indexCursor, int newRow, int oldRowid,
                             bool keyChanged, Index* primaryKey, int keyWidth) {
  Vdbe* program = parse->vdbe;
  const bool isUpdate = oldRowid != 0;
  if (primaryKey == nullptr) {
    const int ok = zorbel3VdbeMakeLabel(program);
    if (isUpdate) {
      zorbel3VdbeAddOp3(program, OP_Eq, newRow, ok, oldRowid);
      zorbel3VdbeChangeP5(program, kCompareNotNull);
    }
    zorbel3VdbeAddOp3(program, OP_NotExists, dataCursor, ok, newRow);
    zorbel3RowidConstraint(parse, kConflictAbort, table);
    zorbel3VdbeResolveLabel(program, ok);
    zorbel3ExprCacheClear(parse);
  }
  int i = 0;
  for (Index* index = table->indexes; index != nullptr; index = index->next, i++) {
    const int regIndex = indexRegs[i];
    if (regIndex == 0 || index->onError == kConflictNone) continue;
    if (isUpdate && index == primaryKey && !keyChanged) continue;
    const int cursor = indexCursor + i;
    const int regKey = regIndex + 1;
    const int ok = zorbel3VdbeMakeLabel(program);
    // A row the partial index leaves out has a NULL record.
    if (index->partialWhere != nullptr) zorbel3VdbeAddOp2(program, OP_IsNull, regIndex, ok);
    zorbel3VdbeAddOp4Int(program, OP_NoConflict, cursor, ok, regKey, index->keyColumnCount);
    const int regConflict = index == primaryKey ? regKey : zorbel3GetTempRange(parse, keyWidth);
    if (isUpdate) {
      codeConflictingRow(parse, index, primaryKey, cursor, regKey, regConflict, oldRowid, ok);
    }
    zorbel3UniqueConstraint(parse, kConflictAbort, index);
    zorbel3VdbeResolveLabel(program, ok);
    if (regConflict != regKey) zorbel3ReleaseTempRange(parse, regConflict, keyWidth);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Halts

void zorbel3NoteMayAbort(ParseContext* parse) { outermostParse(parse)->builder.mayAbort = 1; }

void zorbel3MultiWrite(ParseContext* parse) { outermostParse(parse)->builder.isMultiWrite = 1; }

void zorbel3HaltConstraint(ParseContext* parse, int code, int action, char* detail,
                           int8_t detailKind, uint16_t constraintKind) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) {
    zorbel3VdbeFreeP4(parse->db, detailKind, detail);
    return;
  }
  if (action == kConflictAbort) zorbel3NoteMayAbort(parse);
  zorbel3VdbeAddOp4(program, OP_Halt, code, action, 0, detail, detailKind);
  zorbel3VdbeChangeP5(program, constraintKind);
}

void zorbel3RowidConstraint(ParseContext* parse, int action, Table* table) {
  zorbel3* db = parse->db;
  char* detail;
  int code;
  if (table->integerKey >= 0) {
    detail = zorbel3MPrintf(db, "%s.%s", table->name, table->columns[table->integerKey].name);
    code = ZORBEL_CONSTRAINT_PRIMARYKEY;
  } else {
    detail = zorbel3MPrintf(db, "%s.rowid", table->name);
    code = ZORBEL_CONSTRAINT_ROWID;
  }
  zorbel3HaltConstraint(parse, code, action, detail, P4_TEXT_OWNED, kConstraintUnique);
}

// ---------------------------------------------------------------------------
// The checks

void zorbel3GenerateConstraintChecks(ParseContext* parse, Table* table, const int* indexRegs,
                                     int dataCursor, int indexCursor, int newRow, int oldRowid,
                                     bool keyChanged, int overrideAction, int ignoreLabel,
                                     bool* mayReplace, const int* changed) {
  Vdbe* program = zorbel3GetVdbe(parse);
  *mayReplace = false;
  if (program == nullptr) return;
  const bool isUpdate = oldRowid != 0;
  const int regData = newRow + 1;
  Index* primaryKey = zorbel3HasRowid(table) ? nullptr : zorbel3PrimaryKeyIndex(table);
  const int keyWidth = primaryKey != nullptr ? primaryKey->keyColumnCount : 1;
  bool seenReplace = false;
  bool replaceRanCode = false;  // a REPLACE deletes with triggers or key actions

  codeNotNullChecks(parse, table, regData, overrideAction, ignoreLabel, changed);
  codeCheckConstraints(parse, table, regData, overrideAction, ignoreLabel, changed, keyChanged);

  // The rowid. With the table's own REPLACE and an index that fails or
  // ignores, the indexes go first: jumping over the rowid check here and
  // coming back to it after them keeps REPLACE from deleting a row for a new
  // row that an index then refuses.
  int deferredRowidTop = 0;
  int deferredRowidEnd = 0;
  if (keyChanged && primaryKey == nullptr) {
    int action = overrideAction;
    if (action == kConflictDefault) action = table->keyConflict;
    if (action == kConflictDefault || action == kConflictNone) action = kConflictAbort;
    int rowidOk = zorbel3VdbeMakeLabel(program);
    if (isUpdate) {
      zorbel3VdbeAddOp3(program, OP_Eq, newRow, rowidOk, oldRowid);
      zorbel3VdbeChangeP5(program, kCompareNotNull);
    }
    if (action == kConflictReplace && overrideAction != kConflictReplace &&
        hasFailOrIgnoreIndex(table)) {
      deferredRowidTop = zorbel3VdbeAddOp0(program, OP_Goto);
    }
    zorbel3VdbeAddOp3(program, OP_NotExists, dataCursor, rowidOk, newRow);
    // The seek moves the data cursor: column values cached from the row it
    // stood on (the old row of an UPDATE) no longer describe it.
    zorbel3ExprCacheClear(parse);
    switch (action) {
      case kConflictIgnore:
        zorbel3VdbeAddOp2(program, OP_Goto, 0, ignoreLabel);
        break;
      case kConflictReplace: {
        zorbel3ExprCachePush(parse);
        Trigger* triggers = replaceDeleteTriggers(parse, table);
        if (triggers != nullptr || zorbel3FkRequired(parse, table, nullptr, false)) {
          zorbel3MultiWrite(parse);
          replaceRanCode = true;
          zorbel3GenerateRowDelete(parse, table, triggers, dataCursor, indexCursor, newRow, 1,
                                   false, kConflictReplace, kOnePassSingle, -1, 0);
        } else if (table->indexes != nullptr) {
          // The data row itself is overwritten by the insert; only its index
          // entries must go.
          zorbel3MultiWrite(parse);
          zorbel3GenerateRowIndexDelete(parse, table, dataCursor, indexCursor, nullptr, -1);
        }
        zorbel3ExprCachePop(parse);
        seenReplace = true;
        break;
      }
      default:
        zorbel3RowidConstraint(parse, action, table);
        break;
    }
    zorbel3VdbeResolveLabel(program, rowidOk);
    if (deferredRowidTop != 0) {
      deferredRowidEnd = zorbel3VdbeAddOp0(program, OP_Goto);
      zorbel3VdbeJumpHere(program, deferredRowidTop);
    }
  }

  // The indexes.
  bool affinityDone = false;
  int i = 0;
  for (Index* index = table->indexes; index != nullptr; index = index->next, i++) {
    const int regIndex = indexRegs[i];
    if (regIndex == 0) continue;
    if (!affinityDone) {
      zorbel3TableAffinity(program, table, regData);
      // The affinity may change the values in place (a REAL column's 22.0
      // becomes 22): an UPDATE's unchanged columns were read into these
      // registers, and the old index keys built later must read the row
      // again, not these registers.
      zorbel3ExprCacheRemove(parse, regData, table->columnCount);
      affinityDone = true;
    }
    const int cursor = indexCursor + i;
    int uniqueOk = zorbel3VdbeMakeLabel(program);
    zorbel3ExprCachePush(parse);
    if (index->partialWhere != nullptr) {
      // A row the partial index leaves out has a NULL record: no check, and
      // zorbel3CompleteInsertion writes no entry for it.
      zorbel3VdbeAddOp2(program, OP_Null, 0, regIndex);
      const int savedBase = parse->selfTableBase;
      parse->selfTableBase = regData;
      parse->selfTableStored = true;
      zorbel3ExprIfFalseDup(parse, index->partialWhere, uniqueOk, kJumpIfNull);
      parse->selfTableStored = false;
      parse->selfTableBase = savedBase;
    }
    codeNewIndexKey(parse, table, index, newRow, regIndex);
    const int regKey = regIndex + 1;

    int action = index->onError;
    const bool unchangedPrimaryKey = isUpdate && index == primaryKey && !keyChanged;
    if (unchangedPrimaryKey || action == kConflictNone) {
      zorbel3VdbeResolveLabel(program, uniqueOk);
      zorbel3ExprCachePop(parse);
      continue;
    }
    if (overrideAction != kConflictDefault) {
      action = overrideAction;
    } else if (action == kConflictDefault) {
      action = kConflictAbort;
    }
    if (action == kConflictReplace && replaceNeedsNoCheck(parse, table, index, primaryKey)) {
      zorbel3VdbeResolveLabel(program, uniqueOk);
      zorbel3ExprCachePop(parse);
      continue;
    }

    zorbel3VdbeAddOp4Int(program, OP_NoConflict, cursor, uniqueOk, regKey, index->keyColumnCount);
    // The key of the row holding the conflicting entry.
    const int regConflict = index == primaryKey ? regKey : zorbel3GetTempRange(parse, keyWidth);
    if (isUpdate || action == kConflictReplace) {
      codeConflictingRow(parse, index, primaryKey, cursor, regKey, regConflict, oldRowid, uniqueOk);
    }
    switch (action) {
      case kConflictIgnore:
        zorbel3VdbeAddOp2(program, OP_Goto, 0, ignoreLabel);
        break;
      case kConflictReplace: {
        zorbel3MultiWrite(parse);
        Trigger* triggers = replaceDeleteTriggers(parse, table);
        if (triggers != nullptr || zorbel3FkRequired(parse, table, nullptr, false)) {
          replaceRanCode = true;
        }
        zorbel3GenerateRowDelete(parse, table, triggers, dataCursor, indexCursor, regConflict,
                                 keyWidth, false, kConflictReplace,
                                 index == primaryKey ? kOnePassSingle : kOnePassOff, -1, 0);
        seenReplace = true;
        break;
      }
      default:
        zorbel3UniqueConstraint(parse, action, index);
        break;
    }
    zorbel3VdbeResolveLabel(program, uniqueOk);
    zorbel3ExprCachePop(parse);
    if (regConflict != regKey) zorbel3ReleaseTempRange(parse, regConflict, keyWidth);
  }

  if (deferredRowidTop != 0) {
    zorbel3VdbeAddOp2(program, OP_Goto, 0, deferredRowidTop + 1);
    zorbel3VdbeJumpHere(program, deferredRowidEnd);
  }
  if (replaceRanCode) {
    codeRecheckAfterReplace(parse, table, indexRegs, dataCursor, indexCursor, newRow, oldRowid,
                            keyChanged, primaryKey, keyWidth);
  }
  *mayReplace = seenReplace;
}
