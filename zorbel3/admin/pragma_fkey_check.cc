// PRAGMA foreign_key_check: one row for every child row whose parent row
// does not exist, for each table of the database (or the one table named)
// that has foreign keys: the child table's name, the row's rowid (NULL for a
// WITHOUT ROWID table), the parent table's name and the key's number in the
// table's list (0 first).
//
// A row is probed through the parent key foreign-key enforcement uses
// (zorbel3FkLocateIndex): the parent's unique index, or its rowid. A parent
// table that does not exist has no rows, so every child row with a complete
// key is reported; a parent without a fitting key fails the statement with
// the foreign-key mismatch message.
#include "zorbel3/admin/admin_int.h"
#include "zorbel3/change/change.h"
#include "zorbel3/core/core.h"

namespace {

// Result registers: table, rowid, parent, key number.
constexpr int kResultReg = 1;
constexpr int kResultCount = 4;
// The child key values of the key being checked start here.
constexpr int kKeyReg = kResultReg + kResultCount;

// Frees a column map when it goes out of scope.
struct ColumnMap {
  zorbel3* db;
  int* map = nullptr;
  ~ColumnMap() { zorbel3DbFree(db, map); }
};

// The checks of every foreign key of `table`. Returns false after an error
// was recorded (the statement then fails).
bool checkTable(PragmaRun* run, Table* table) {
  ParseContext* parse = run->parse;
  zorbel3* db = run->db;
  Vdbe* program = run->program;
  const int slot = zorbel3SchemaToIndex(db, table->schema);
  const char* database = db->dbs[slot].name;
  zorbel3CodeVerifySchema(parse, slot);

  // Cursor 0 of the table walks its rows; cursor 1 + k reads the parent of
  // key k.
  int widest = 0;
  int keyCount = 0;
  for (ForeignKey* key = table->foreignKeys; key != nullptr; key = key->nextOfChild) {
    widest = key->columnCount > widest ? key->columnCount : widest;
    keyCount++;
  }
  pragmaUseRegisters(run, kKeyReg + widest);
  const int tableCursor = zorbel3NewCursor(parse);
  const int firstParentCursor = tableCursor + 1;
  for (int k = 0; k < keyCount; k++) zorbel::ignoreResult(zorbel3NewCursor(parse));

  zorbel3TableLock(parse, slot, table->rootPage, 0, table->name);
  zorbel3OpenTable(parse, tableCursor, slot, table, OP_OpenRead);
  int k = 0;
  for (ForeignKey* key = table->foreignKeys; key != nullptr; key = key->nextOfChild, k++) {
    Table* parent = zorbel3FindTable(db, key->parentTable, database);
    if (parent == nullptr) continue;
    Index* index = nullptr;
    if (zorbel3FkLocateIndex(parse, parent, key, &index, nullptr) != 0) return false;
    zorbel3TableLock(parse, slot, parent->rootPage, 0, parent->name);
    if (index == nullptr) {
      zorbel3OpenTable(parse, firstParentCursor + k, slot, parent, OP_OpenRead);
    } else {
      zorbel3VdbeAddOp3(program, OP_OpenRead, firstParentCursor + k, index->rootPage, slot);
      KeyInfo* keyInfo = zorbel3KeyInfoOfIndex(parse, index);
      if (keyInfo != nullptr) {
        zorbel3VdbeChangeP4(program, -1, reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
      }
    }
  }

  zorbel3VdbeLoadString(program, kResultReg, table->name);
  const int top = zorbel3VdbeAddOp1(program, OP_Rewind, tableCursor);
  k = 0;
  for (ForeignKey* key = table->foreignKeys; key != nullptr; key = key->nextOfChild, k++) {
    Table* parent = zorbel3FindTable(db, key->parentTable, database);
    Index* index = nullptr;
    ColumnMap map{db};
    if (parent != nullptr && zorbel3FkLocateIndex(parse, parent, key, &index, &map.map) != 0) {
      return false;
    }
    const int ok = zorbel3VdbeMakeLabel(program);
    // A key with a NULL in it needs no parent.
    for (int j = 0; j < key->columnCount; j++) {
      const int column = map.map != nullptr ? map.map[j] : key->columns[j].childColumn;
      zorbel3ExprCodeGetColumnOfTable(program, table, tableCursor, column, kKeyReg + j);
      zorbel3VdbeAddOp2(program, OP_IsNull, kKeyReg + j, ok);
    }
    if (index != nullptr) {
      zorbel3VdbeAddOp4(program, OP_Affinity, kKeyReg, key->columnCount, 0,
                        zorbel3IndexAffinityStr(db, index), key->columnCount);
      zorbel3VdbeAddOp4Int(program, OP_Found, firstParentCursor + k, ok, kKeyReg, key->columnCount);
    } else if (parent != nullptr) {
      // A value that is no integer names no row.
      const int missing =
          zorbel3VdbeAddOp3(program, OP_SeekRowid, firstParentCursor + k, 0, kKeyReg);
      zorbel3VdbeAddOp2(program, OP_Goto, 0, ok);
      zorbel3VdbeJumpHere(program, missing);
    }
    if (zorbel3HasRowid(table)) {
      zorbel3VdbeAddOp2(program, OP_Rowid, tableCursor, kResultReg + 1);
    } else {
      zorbel3VdbeAddOp2(program, OP_Null, 0, kResultReg + 1);
    }
    zorbel3VdbeMultiLoad(program, kResultReg + 2, "si", key->parentTable, k);
    zorbel3VdbeAddOp2(program, OP_ResultRow, kResultReg, kResultCount);
    zorbel3VdbeResolveLabel(program, ok);
  }
  zorbel3VdbeAddOp2(program, OP_Next, tableCursor, top + 1);
  zorbel3VdbeJumpHere(program, top);
  return true;
}

bool checkable(const Table* table) {
  return table != nullptr && !zorbel3IsView(table) && !zorbel3IsVirtual(table) &&
         table->foreignKeys != nullptr;
}

}  // namespace

void pragmaForeignKeyCheck(PragmaRun* run) {
  pragmaUseRegisters(run, kResultReg + kResultCount - 1);
  if (run->value != nullptr) {
    Table* table = zorbel3LocateTable(run->parse, 0, run->value, run->database);
    if (checkable(table)) zorbel::ignoreResult(checkTable(run, table));
    return;
  }
  Schema* schema = run->db->dbs[run->slot].schema;
  if (schema == nullptr) return;
  for (HashElem* element = zorbel3HashFirst(&schema->tables); element != nullptr;
       element = zorbel3HashNext(element)) {
    auto* table = static_cast<Table*>(zorbel3HashData(element));
    if (checkable(table) && !checkTable(run, table)) return;
  }
}
