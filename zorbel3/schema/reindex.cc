// Filling indexes and REINDEX: zorbel3RefillIndex builds the entries of an
// index from its table, for a new index (CREATE INDEX) or in place (REINDEX);
// zorbel3Reindex chooses the indexes to rebuild (all of them, those using a
// collation, those of a table, or one index); zorbel3OpenTable opens a cursor
// on a table's rows.
//
// An index is never filled by inserting each row's key where it belongs: the
// keys of every row go through the sorter, and the sorted keys are appended
// one after the other at the end of the new B-tree, so that each page is
// written once and no insertion searches the tree.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/schema/schema_int.h"
#include "zorbel3/vm/vm.h"

namespace {

// OpenWrite P5: the cursor will be filled in key order; P2 names a register.
constexpr uint16_t kOpenBulkLoad = 0x01;
constexpr uint16_t kOpenRootInRegister = 0x10;
// OpenRead P5: fail with ZORBEL_LOCKED while a write cursor is open on the
// table (another statement of the connection is changing its rows).
constexpr uint16_t kOpenRefuseWriters = 0x20;
// IdxInsert P5: insert where the previous Last left the cursor.
constexpr uint16_t kInsertUseSeekResult = 0x10;

// True when some column of `index` that is a table column (not the rowid,
// not an expression) uses the collation `collation`.
bool indexUsesCollation(const Index* index, const char* collation) {
  for (int i = 0; i < index->columnCount; i++) {
    if (index->columns[i] >= 0 && zorbel3_stricmp(index->collations[i], collation) == 0) {
      return true;
    }
  }
  return false;
}

// Rebuilds every index of `table` (those using `collation`, when given), in
// the table's list order.
void reindexTable(ParseContext* parse, Table* table, const char* collation) {
  const int slot = zorbel3SchemaToIndex(parse->db, table->schema);
  for (Index* index = table->indexes; index != nullptr; index = index->next) {
    if (collation != nullptr && !indexUsesCollation(index, collation)) continue;
    zorbel3BeginWriteOperation(parse, 0, slot);
    zorbel3RefillIndex(parse, index, -1);
  }
}

// reindexTable for every table of every database, database by database.
void reindexDatabases(ParseContext* parse, const char* collation) {
  zorbel3* db = parse->db;
  for (int slot = 0; slot < db->dbCount; slot++) {
    Schema* schema = db->dbs[slot].schema;
    if (schema == nullptr) continue;
    for (HashElem* elem = zorbel3HashFirst(&schema->tables); elem != nullptr;
         elem = zorbel3HashNext(elem)) {
      reindexTable(parse, static_cast<Table*>(zorbel3HashData(elem)), collation);
    }
  }
}

}  // namespace

void zorbel3OpenTable(ParseContext* parse, int cursor, int slot, Table* table, int opcode) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  zorbel3TableLock(parse, slot, table->rootPage, opcode == OP_OpenWrite ? 1 : 0, table->name);
  if (zorbel3HasRowid(table)) {
    zorbel3VdbeAddOp4Int(program, opcode, cursor, table->rootPage, slot, table->columnCount);
    return;
  }
  // The rows of a WITHOUT ROWID table are the entries of its primary key.
  Index* primaryKey = zorbel3PrimaryKeyIndex(table);
  zorbel3VdbeAddOp3(program, opcode, cursor, primaryKey->rootPage, slot);
  KeyInfo* keyInfo = zorbel3KeyInfoOfIndex(parse, primaryKey);
  if (keyInfo != nullptr) {
    zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
  }
}

void zorbel3RefillIndex(ParseContext* parse, Index* index, int rootRegister) {
  zorbel3* db = parse->db;
  Table* table = index->table;
  const int tableCursor = zorbel3NewCursor(parse);
  const int indexCursor = zorbel3NewCursor(parse);
  const int slot = zorbel3SchemaToIndex(db, index->schema);
  // An index expression or WHERE clause may fail on some row (an integer
  // overflow, a function's error), and any refill fails while another
  // statement is writing the table (kOpenRefuseWriters): inside a
  // transaction the statement must then be undone alone, the new root page
  // and catalog row with it, which takes a statement journal.
  schemaMayAbort(parse);
  const int answer =
      zorbel3AuthCheck(parse, ZORBEL_REINDEX, index->name, nullptr, db->dbs[slot].name);
  if (answer != ZORBEL_OK) {
    // A rebuild left out keeps the entries the index has; a new index left
    // unfilled would miss every row of its table, so that is refused.
    if (answer == ZORBEL_IGNORE && rootRegister >= 0) schemaAuthRefuse(parse);
    return;
  }
  zorbel3TableLock(parse, slot, table->rootPage, 1, table->name);
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  KeyInfo* keyInfo = zorbel3KeyInfoOfIndex(parse, index);
  if (keyInfo == nullptr) return;

  // Every row's key into the sorter. It compares only the key columns: with
  // the table read in order, equal keys keep that order, which is the order
  // of the trailing columns.
  const int sorter = zorbel3NewCursor(parse);
  zorbel3VdbeAddOp4(program, OP_SorterOpen, sorter, 0, index->keyColumnCount,
                    reinterpret_cast<const char*>(zorbel3KeyInfoRef(keyInfo)), P4_KEY_INFO);
  zorbel3OpenTable(parse, tableCursor, slot, table, OP_OpenRead);
  zorbel3VdbeChangeP5(program, kOpenRefuseWriters);
  const int rewind = zorbel3VdbeAddOp1(program, OP_Rewind, tableCursor);
  const int record = zorbel3GetTempReg(parse);
  int partialLabel = 0;
  zorbel::ignoreResult(
      zorbel3GenerateIndexKey(parse, index, tableCursor, record, 0, &partialLabel, nullptr, 0));
  zorbel3VdbeAddOp2(program, OP_SorterInsert, sorter, record);
  zorbel3ResolvePartialIndexLabel(parse, partialLabel);
  zorbel3VdbeAddOp2(program, OP_Next, tableCursor, rewind + 1);
  zorbel3VdbeJumpHere(program, rewind);

  // Then into the index in key order, each key appended at the end.
  const int root = rootRegister >= 0 ? rootRegister : index->rootPage;
  if (rootRegister < 0) zorbel3VdbeAddOp2(program, OP_Clear, index->rootPage, slot);
  zorbel3VdbeAddOp4(program, OP_OpenWrite, indexCursor, root, slot,
                    reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
  zorbel3VdbeChangeP5(program, static_cast<uint16_t>(
                                   kOpenBulkLoad | (rootRegister >= 0 ? kOpenRootInRegister : 0)));
  const int sort = zorbel3VdbeAddOp1(program, OP_SorterSort, sorter);
  int loop = 0;
  if (index->onError != kConflictNone) {
    // From the second key on, a key equal to the one before on the key
    // columns (and without NULLs) breaks the index: the statement halts.
    // SorterCompare is no jump opcode for labels: its target, the
    // SorterData after the one-instruction halt, is set by address.
    const int skip = zorbel3VdbeAddOp0(program, OP_Goto);
    loop =
        zorbel3VdbeAddOp4Int(program, OP_SorterCompare, sorter, 0, record, index->keyColumnCount);
    zorbel3UniqueConstraint(parse, kConflictAbort, index);
    zorbel3VdbeJumpHere(program, loop);
    zorbel3VdbeJumpHere(program, skip);
  } else {
    loop = zorbel3VdbeCurrentAddr(program);
  }
  zorbel3VdbeAddOp3(program, OP_SorterData, sorter, record, indexCursor);
  zorbel3VdbeAddOp3(program, OP_Last, indexCursor, 0, -1);
  zorbel3VdbeAddOp2(program, OP_IdxInsert, indexCursor, record);
  zorbel3VdbeChangeP5(program, kInsertUseSeekResult);
  zorbel3VdbeAddOp2(program, OP_SorterNext, sorter, loop);
  zorbel3VdbeJumpHere(program, sort);
  zorbel3VdbeAddOp1(program, OP_Close, tableCursor);
  zorbel3VdbeAddOp1(program, OP_Close, indexCursor);
  zorbel3VdbeAddOp1(program, OP_Close, sorter);
  zorbel3ReleaseTempReg(parse, record);
}

void zorbel3Reindex(ParseContext* parse, const Token* name1, const Token* name2) {
  zorbel3* db = parse->db;
  if (zorbel3ReadSchema(parse) != ZORBEL_OK) return;
  if (name1 == nullptr) {
    reindexDatabases(parse, nullptr);
    return;
  }
  const bool qualified = name2 != nullptr && name2->length > 0;
  if (!qualified) {
    // A collation of that name (only an existing one) rebuilds what uses it.
    char* collation = zorbel3NameFromToken(db, name1);
    if (collation == nullptr) return;
    const bool exists = zorbel3FindCollSeq(db, db->encoding, collation, false) != nullptr;
    if (exists) reindexDatabases(parse, collation);
    zorbel3DbFree(db, collation);
    if (exists) return;
  }
  const Token* objectToken = nullptr;
  const int slot = zorbel3TwoPartName(parse, name1, name2, &objectToken);
  if (slot < 0) return;
  char* name = zorbel3NameFromToken(db, objectToken);
  if (name == nullptr) return;
  // An unqualified name is searched in every database, temp first.
  const char* database = qualified ? db->dbs[slot].name : nullptr;
  Table* table = zorbel3FindTable(db, name, database);
  Index* index = table == nullptr ? zorbel3FindIndex(db, name, database) : nullptr;
  zorbel3DbFree(db, name);
  if (table != nullptr) {
    reindexTable(parse, table, nullptr);
  } else if (index != nullptr) {
    zorbel3BeginWriteOperation(parse, 0, zorbel3SchemaToIndex(db, index->schema));
    zorbel3RefillIndex(parse, index, -1);
  } else {
    zorbel3ErrorMsg(parse, "unable to identify the object to be reindexed");
  }
}
