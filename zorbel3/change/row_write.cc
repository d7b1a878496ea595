// Opening a table with its indexes, and writing a checked row with its index
// entries.
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change_int.h"

// ---------------------------------------------------------------------------
// Opening

int zorbel3OpenTableAndIndices(ParseContext* parse, Table* table, int opcode, uint16_t p5, int base,
                               const uint8_t* openFlags, int* dataCursor, int* indexCursor) {
  zorbel3* db = parse->db;
  Vdbe* program = zorbel3GetVdbe(parse);
  // A negative base asks for the next unused cursor numbers; a caller that passes its own base may
  // reuse numbers already counted.
  if (base < 0) base = parse->builder.cursorCount;
  if (zorbel3IsVirtual(table) || program == nullptr) {
    // Virtual tables are reached through their module, not through cursors
    // opened here.
    if (dataCursor != nullptr) *dataCursor = -1;
    if (indexCursor != nullptr) *indexCursor = -1;
    return 0;
  }
  const int slot = changeTableSlot(db, table);
  int cursor = base;
  // The table takes the first number even if it is not opened, and each index takes the next one
  // in list order. With base 5 and three indexes, the table gets 5 and the indexes 6, 7 and 8.
  int data = cursor++;
  if (zorbel3HasRowid(table) && (openFlags == nullptr || openFlags[0] != 0)) {
    zorbel3OpenTable(parse, data, slot, table, opcode);
  } else {
    // No cursor is opened on the table itself here, but its lock is still requested, for writing
    // when the opcode is OP_OpenWrite.
    zorbel3TableLock(parse, slot, table->rootPage, opcode == OP_OpenWrite ? 1 : 0, table->name);
  }
  if (indexCursor != nullptr) *indexCursor = cursor;
  int count = 0;
  for (Index* index = table->indexes; index != nullptr; index = index->next, count++) {
    const int current = cursor++;
    uint16_t indexP5 = p5;
    if (zorbel3IsPrimaryKeyIndex(index) && !zorbel3HasRowid(table)) {
      // The rows of a WITHOUT ROWID table are its primary-key index.
      data = current;
      indexP5 = 0;
    }
    // Entry 0 of openFlags belongs to the table, so index number count is at count + 1. A skipped
    // index still uses up its cursor number, which keeps indexCursor + i valid for
    // zorbel3CompleteInsertion.
    if (openFlags != nullptr && openFlags[count + 1] == 0) continue;
    zorbel3VdbeAddOp3(program, opcode, current, index->rootPage, slot);
    KeyInfo* keyInfo = zorbel3KeyInfoOfIndex(parse, index);
    if (keyInfo != nullptr) {
      zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
    }
    zorbel3VdbeChangeP5(program, indexP5);
  }
  if (dataCursor != nullptr) *dataCursor = data;
  // The count is only raised, since base may lie below cursors allocated earlier.
  if (cursor > parse->builder.cursorCount) parse->builder.cursorCount = cursor;
  return count;
}

// ---------------------------------------------------------------------------
// Writing the row

void zorbel3CompleteInsertion(ParseContext* parse, Table* table, int dataCursor, int indexCursor,
                              int newRow, const int* indexRegs, uint16_t updateFlags, bool append,
                              bool useSeekResult) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  constexpr uint16_t kCountChange = 0x01;
  constexpr uint16_t kSavePosition = 0x02;
  constexpr uint16_t kAppend = 0x08;
  constexpr uint16_t kUseSeekResult = 0x10;
  constexpr uint16_t kLastRowid = 0x20;
  bool indexWritten = false;
  int i = 0;
  for (Index* index = table->indexes; index != nullptr; index = index->next, i++) {
    const int regIndex = indexRegs[i];
    // A zero register means this index gets no new entry; i still advances, keeping registers and
    // cursors in step.
    if (regIndex == 0) continue;
    indexWritten = true;
    if (index->partialWhere != nullptr) {
      // A row the partial index leaves out got a NULL record from the checks.
      zorbel3VdbeAddOp2(program, OP_IsNull, regIndex, zorbel3VdbeCurrentAddr(program) + 2);
    }
    uint16_t p5 = useSeekResult ? kUseSeekResult : 0;
    if (zorbel3IsPrimaryKeyIndex(index) && !zorbel3HasRowid(table)) {
      p5 |= kCountChange;
      p5 |= updateFlags & kSavePosition;
    }
    const int keyCount = index->uniqueNotNull ? index->keyColumnCount : index->columnCount;
    // The finished record is in regIndex and its separate column values start at regIndex + 1. For
    // a partial index, this is the one instruction the IsNull above jumps over.
    zorbel3VdbeAddOp4Int(program, OP_IdxInsert, indexCursor + i, regIndex, regIndex + 1, keyCount);
    zorbel3VdbeChangeP5(program, p5);
  }
  // For a WITHOUT ROWID table the primary-key entry written in the loop was the row itself.
  if (!zorbel3HasRowid(table)) return;
  // newRow holds the rowid and the columns follow it: with newRow 10 and three columns, the record
  // is made from 11 to 13.
  const int regData = newRow + 1;
  const int record = zorbel3GetTempReg(parse);
  zorbel3VdbeAddOp3(program, OP_MakeRecord, regData, table->columnCount, record);
  if (!indexWritten) {
    // Without index checks no Affinity ran on the values: the record applies
    // it, which changes the registers.
    zorbel3TableAffinity(program, table, 0);
    zorbel3ExprCacheRemove(parse, regData, table->columnCount);
  }
  uint16_t p5 = 0;
  // Nested statements neither count the change nor set the last rowid. Otherwise a plain insert
  // gets 0x21, while updateFlags of 0x02 replaces kLastRowid and gives 0x03.
  if (parse->nested == 0) p5 = kCountChange | (updateFlags != 0 ? updateFlags : kLastRowid);
  if (append) p5 |= kAppend;
  if (useSeekResult) p5 |= kUseSeekResult;
  zorbel3VdbeAddOp3(program, OP_Insert, dataCursor, record, newRow);
  if (parse->nested == 0) zorbel3VdbeAppendP4(program, table, P4_TABLE_DEF);
  zorbel3VdbeChangeP5(program, p5);
  zorbel3ReleaseTempReg(parse, record);
}
