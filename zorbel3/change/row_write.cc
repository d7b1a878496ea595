// Opening a table with its indexes, building index keys from a stored row,
// writing a checked row with its index entries, and the affinity strings of
// tables and indexes that these records are built with.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/change/change_int.h"

namespace {

// Codes column `position` of `index` for the row of `dataCursor` into
// `target`: an expression evaluated against the cursor, or the table column
// read without the column cache.
void codeIndexColumn(ParseContext* parse, Index* index, int dataCursor, int position, int target) {
  const int column = index->columns[position];
  if (column == kIndexColumnExpression) {
    const int savedBase = parse->selfTableBase;
    const int savedCursor = parse->selfTableCursor;
    parse->selfTableBase = 0;
    parse->selfTableCursor = dataCursor;
    zorbel3ExprCodeCopy(parse, index->columnExprs->items[position].expr, target);
    parse->selfTableBase = savedBase;
    parse->selfTableCursor = savedCursor;
    return;
  }
  zorbel3ExprCodeGetColumnOfTable(parse->vdbe, index->table, dataCursor, column, target);
}

// The number of columns zorbel3GenerateIndexKey loads for `index`.
int loadedKeyColumns(const Index* index, bool prefixOnly) {
  return prefixOnly && index->uniqueNotNull ? index->keyColumnCount : index->columnCount;
}

}  // namespace

// ---------------------------------------------------------------------------
// Affinity strings

void zorbel3TableAffinity(Vdbe* program, Table* table, int reg) {
  zorbel3* db = program->db;
  if (table->columnAffinity == nullptr) {
    // Catalog objects live in global memory (they may outlive the
    // connection's lookaside), so the string does too.
    auto* text = static_cast<char*>(
        zorbel3DbMallocRaw(nullptr, static_cast<uint64_t>(table->columnCount) + 1));
    if (text == nullptr) {
      zorbel3OomFault(db);
      return;
    }
    int length = table->columnCount;
    for (int i = 0; i < length; i++) text[i] = table->columns[i].affinity;
    // BLOB affinity changes nothing: trailing letters of it are left out.
    while (length > 0 && text[length - 1] == AFFINITY_BLOB) length--;
    text[length] = 0;
    table->columnAffinity = text;
  }
  const char* affinity = table->columnAffinity;
  const int length = static_cast<int>(std::strlen(affinity));
  if (length == 0) return;
  if (reg == 0) {
    zorbel3VdbeChangeP4(program, -1, affinity, length);
  } else {
    zorbel3VdbeAddOp4(program, OP_Affinity, reg, length, 0, affinity, length);
  }
}

const char* changeIndexAffinity(zorbel3* db, Index* index) {
  if (index->columnAffinity != nullptr) return index->columnAffinity;
  auto* text = static_cast<char*>(
      zorbel3DbMallocRaw(nullptr, static_cast<uint64_t>(index->columnCount) + 1));
  if (text == nullptr) {
    zorbel3OomFault(db);
    return nullptr;
  }
  const Table* table = index->table;
  for (int i = 0; i < index->columnCount; i++) {
    const int column = index->columns[i];
    char affinity;
    if (column >= 0) {
      affinity = table->columns[column].affinity;
    } else if (column == kIndexColumnRowid) {
      affinity = AFFINITY_INTEGER;
    } else {
      affinity = zorbel3ExprAffinity(index->columnExprs->items[i].expr);
      if (affinity == 0) affinity = AFFINITY_BLOB;
    }
    text[i] = affinity;
  }
  text[index->columnCount] = 0;
  index->columnAffinity = text;
  return text;
}

// ---------------------------------------------------------------------------
// Opening

void zorbel3OpenTable(ParseContext* parse, int cursor, int slot, Table* table, int opcode) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  zorbel3TableLock(parse, slot, table->rootPage, opcode == OP_OpenWrite ? 1 : 0, table->name);
  if (zorbel3HasRowid(table)) {
    zorbel3VdbeAddOp4Int(program, opcode, cursor, table->rootPage, slot, table->columnCount);
    return;
  }
  Index* primaryKey = zorbel3PrimaryKeyIndex(table);
  zorbel3VdbeAddOp3(program, opcode, cursor, primaryKey->rootPage, slot);
  KeyInfo* keyInfo = changeKeyInfoOfIndex(parse, primaryKey);
  if (keyInfo != nullptr) {
    zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
  }
}

int zorbel3OpenTableAndIndices(ParseContext* parse, Table* table, int opcode, uint16_t p5, int base,
                               const uint8_t* openFlags, int* dataCursor, int* indexCursor) {
  zorbel3* db = parse->db;
  Vdbe* program = zorbel3GetVdbe(parse);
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
  int data = cursor++;
  if (zorbel3HasRowid(table) && (openFlags == nullptr || openFlags[0] != 0)) {
    zorbel3OpenTable(parse, data, slot, table, opcode);
  } else {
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
    if (openFlags != nullptr && openFlags[count + 1] == 0) continue;
    zorbel3VdbeAddOp3(program, opcode, current, index->rootPage, slot);
    KeyInfo* keyInfo = changeKeyInfoOfIndex(parse, index);
    if (keyInfo != nullptr) {
      zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
    }
    zorbel3VdbeChangeP5(program, indexP5);
  }
  if (dataCursor != nullptr) *dataCursor = data;
  if (cursor > parse->builder.cursorCount) parse->builder.cursorCount = cursor;
  return count;
}

// ---------------------------------------------------------------------------
// Index keys

int zorbel3GenerateIndexKey(ParseContext* parse, Index* index, int dataCursor, int outReg,
                            bool prefixOnly, int* partialLabel, Index* prior, int priorBase) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return 0;
  Table* table = index->table;
  if (partialLabel != nullptr) {
    *partialLabel = 0;
    if (index->partialWhere != nullptr) {
      *partialLabel = zorbel3VdbeMakeLabel(program);
      const int savedBase = parse->selfTableBase;
      const int savedCursor = parse->selfTableCursor;
      parse->selfTableBase = 0;
      parse->selfTableCursor = dataCursor;
      zorbel3ExprCachePush(parse);
      zorbel3ExprIfFalseDup(parse, index->partialWhere, *partialLabel, kJumpIfNull);
      parse->selfTableBase = savedBase;
      parse->selfTableCursor = savedCursor;
    }
  }
  const int count = loadedKeyColumns(index, prefixOnly);
  const int base = zorbel3GetTempRange(parse, count);
  // Columns the prior index left in the same registers are not read again;
  // a partial prior may have skipped its reads.
  int priorCount = 0;
  if (prior != nullptr && base == priorBase && prior->partialWhere == nullptr) {
    priorCount = loadedKeyColumns(prior, prefixOnly);
  }
  for (int j = 0; j < count; j++) {
    if (j < priorCount && prior->columns[j] == index->columns[j] &&
        index->columns[j] != kIndexColumnExpression) {
      continue;
    }
    codeIndexColumn(parse, index, dataCursor, j, base + j);
    // A REAL column read back from the table holds the integer form the
    // record stored; the index stores that same form, not the converted one.
    VdbeOp* last = zorbel3VdbeGetOp(program, -1);
    if (last->opcode == OP_RealAffinity && last->p1 == base + j) {
      zorbel3VdbeChangeToNoop(program, zorbel3VdbeCurrentAddr(program) - 1);
    }
  }
  if (outReg != 0) {
    zorbel3VdbeAddOp3(program, OP_MakeRecord, base, count, outReg);
    if (zorbel3IsView(table)) {
      const char* affinity = changeIndexAffinity(parse->db, index);
      if (affinity != nullptr) zorbel3VdbeChangeP4(program, -1, affinity, 0);
    }
  }
  zorbel3ReleaseTempRange(parse, base, count);
  return base;
}

void zorbel3ResolvePartialIndexLabel(ParseContext* parse, int label) {
  if (label == 0) return;
  zorbel3VdbeResolveLabel(parse->vdbe, label);
  zorbel3ExprCachePop(parse);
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
    zorbel3VdbeAddOp4Int(program, OP_IdxInsert, indexCursor + i, regIndex, regIndex + 1, keyCount);
    zorbel3VdbeChangeP5(program, p5);
  }
  if (!zorbel3HasRowid(table)) return;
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
  if (parse->nested == 0) p5 = kCountChange | (updateFlags != 0 ? updateFlags : kLastRowid);
  if (append) p5 |= kAppend;
  if (useSeekResult) p5 |= kUseSeekResult;
  zorbel3VdbeAddOp3(program, OP_Insert, dataCursor, record, newRow);
  if (parse->nested == 0) zorbel3VdbeAppendP4(program, table, P4_TABLE_DEF);
  zorbel3VdbeChangeP5(program, p5);
  zorbel3ReleaseTempReg(parse, record);
}
