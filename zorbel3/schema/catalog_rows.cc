// The code that writes the catalog table and the other catalog-like tables
// (the sequence table, the statistics tables) for the definition statements:
// filling the row a CREATE TABLE reserved, appending the row of a new index,
// deleting the rows of a dropped object, and giving a catalog row the root
// page that auto-vacuum moved into a destroyed one.
//
// Each helper emits, into the statement's own program, the loop that the SQL
// statement named in its comment compiles to: a cursor of its own on the
// table, the row tests, and the Insert or Delete. They write exactly what
// that statement writes, without counting changes (as a nested statement
// does not).
// TODO: once INSERT, UPDATE and DELETE compile, each helper becomes
// zorbel3NestedParse of the statement in its comment, which is what the
// definition statements are described with; until then these loops are what
// lets them run.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/schema/schema_int.h"
#include "zorbel3/vm/vm.h"

namespace {

// Columns of the catalog table: type, name, tbl_name, rootpage, sql.
constexpr int kCatalogColumns = 5;
constexpr int kCatalogRootPageColumn = 3;
// Their affinities (text, text, text, integer, text), applied as the
// catalog's own INSERT and UPDATE would.
constexpr const char* kCatalogAffinities = "BBBDB";

// Insert and Delete P5: keep the cursor where it is, so that the scan goes on
// from the row rewritten or deleted.
constexpr uint16_t kKeepPosition = 0x02;

// Opens a new write cursor on the catalog table of `slot` and takes its
// write lock; returns the cursor.
int openCatalogForWriting(ParseContext* parse, Vdbe* program, int slot) {
  const int cursor = zorbel3NewCursor(parse);
  zorbel3TableLock(parse, slot, 1, 1, zorbel3MasterName(slot));
  zorbel3VdbeAddOp4Int(program, OP_OpenWrite, cursor, 1, slot, kCatalogColumns);
  return cursor;
}

// Loads the five values of a catalog row into the registers from `first`.
void loadCatalogRow(Vdbe* program, int first, const char* type, const char* name,
                    const char* tableName, int rootRegister, const char* sql) {
  zorbel3VdbeLoadString(program, first, type);
  zorbel3VdbeLoadString(program, first + 1, name);
  zorbel3VdbeLoadString(program, first + 2, tableName);
  if (rootRegister > 0) {
    zorbel3VdbeAddOp2(program, OP_SCopy, rootRegister, first + 3);
  } else {
    zorbel3VdbeAddOp2(program, OP_Integer, 0, first + 3);
  }
  if (sql != nullptr) {
    zorbel3VdbeLoadString(program, first + 4, sql);
  } else {
    zorbel3VdbeAddOp2(program, OP_Null, 0, first + 4);
  }
}

}  // namespace

void schemaCodeWriteCatalogRow(ParseContext* parse, int slot, int rowidRegister, const char* type,
                               const char* name, const char* tableName, int rootRegister,
                               const char* sql) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  const int cursor = openCatalogForWriting(parse, program, slot);
  const int first = zorbel3GetTempRange(parse, kCatalogColumns);
  const int record = zorbel3GetTempReg(parse);
  loadCatalogRow(program, first, type, name, tableName, rootRegister, sql);
  zorbel3VdbeAddOp4(program, OP_MakeRecord, first, kCatalogColumns, record, kCatalogAffinities,
                    kCatalogColumns);
  int key = rowidRegister;
  if (key == 0) {
    key = zorbel3GetTempReg(parse);
    zorbel3VdbeAddOp2(program, OP_NewRowid, cursor, key);
  }
  zorbel3VdbeAddOp3(program, OP_Insert, cursor, record, key);
  zorbel3VdbeAddOp1(program, OP_Close, cursor);
  if (key != rowidRegister) zorbel3ReleaseTempReg(parse, key);
  zorbel3ReleaseTempReg(parse, record);
  zorbel3ReleaseTempRange(parse, first, kCatalogColumns);
}

void schemaCodeDeleteRows(ParseContext* parse, int slot, Table* table, const RowMatch* matches,
                          int matchCount) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  int columns = 0;
  for (int i = 0; i < matchCount; i++) {
    if (matches[i].column + 1 > columns) columns = matches[i].column + 1;
  }
  const int cursor = zorbel3NewCursor(parse);
  zorbel3TableLock(parse, slot, table->rootPage, 1, table->name);
  zorbel3VdbeAddOp4Int(program, OP_OpenWrite, cursor, table->rootPage, slot, columns);
  const int values = zorbel3GetTempRange(parse, matchCount);
  const int value = zorbel3GetTempReg(parse);
  for (int i = 0; i < matchCount; i++) zorbel3VdbeLoadString(program, values + i, matches[i].value);
  const int done = zorbel3VdbeMakeLabel(program);
  const int next = zorbel3VdbeMakeLabel(program);
  const int top = zorbel3VdbeAddOp2(program, OP_Rewind, cursor, done) + 1;
  for (int i = 0; i < matchCount; i++) {
    zorbel3VdbeAddOp3(program, OP_Column, cursor, matches[i].column, value);
    // A NULL column matches neither "=" nor "!=", as in SQL.
    zorbel3VdbeAddOp3(program, matches[i].equal ? OP_Ne : OP_Eq, values + i, next, value);
    zorbel3VdbeChangeP5(program, CMP_JUMP_IF_NULL);
  }
  zorbel3VdbeAddOp1(program, OP_Delete, cursor);
  zorbel3VdbeChangeP5(program, kKeepPosition);
  zorbel3VdbeResolveLabel(program, next);
  zorbel3VdbeAddOp2(program, OP_Next, cursor, top);
  zorbel3VdbeResolveLabel(program, done);
  zorbel3VdbeAddOp1(program, OP_Close, cursor);
  zorbel3ReleaseTempReg(parse, value);
  zorbel3ReleaseTempRange(parse, values, matchCount);
}

void schemaCodeDeleteCatalogRows(ParseContext* parse, int slot, const RowMatch* matches,
                                 int matchCount) {
  zorbel3* db = parse->db;
  Table* catalog = zorbel3FindTable(db, zorbel3MasterName(slot), db->dbs[slot].name);
  if (catalog == nullptr) {
    // Every loaded catalog holds its own catalog table.
    zorbel3ErrorMsg(parse, "no such table: %s.%s", db->dbs[slot].name, zorbel3MasterName(slot));
    return;
  }
  schemaCodeDeleteRows(parse, slot, catalog, matches, matchCount);
}

void schemaCodeDeleteNamedRows(ParseContext* parse, int slot, const char* tableName,
                               const char* columnName, const char* value) {
  zorbel3* db = parse->db;
  Table* table = zorbel3FindTable(db, tableName, db->dbs[slot].name);
  if (table == nullptr) return;
  int column = 0;
  while (column < table->columnCount &&
         zorbel3_stricmp(table->columns[column].name, columnName) != 0) {
    column++;
  }
  if (column >= table->columnCount) {
    // The tables of the engine's own names keep their columns; one made by
    // hand under that name without the column cannot be cleaned up.
    zorbel3ErrorMsg(parse, "no such column: %s", columnName);
    return;
  }
  const RowMatch match{column, value, true};
  schemaCodeDeleteRows(parse, slot, table, &match, 1);
}

void schemaCodeMovedRootPage(ParseContext* parse, int slot, int destroyedPage, int movedRegister) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  // "UPDATE <db>.<catalog> SET rootpage=<destroyedPage> WHERE #moved AND
  // rootpage=#moved": nothing moved, nothing to do. At most one row has the
  // moved page as its root, so the loop ends at the first match.
  const int done = zorbel3VdbeMakeLabel(program);
  zorbel3VdbeAddOp3(program, OP_IfNot, movedRegister, done, 1);
  const int cursor = openCatalogForWriting(parse, program, slot);
  const int first = zorbel3GetTempRange(parse, kCatalogColumns);
  const int record = zorbel3GetTempReg(parse);
  const int key = zorbel3GetTempReg(parse);
  const int close = zorbel3VdbeMakeLabel(program);
  const int next = zorbel3VdbeMakeLabel(program);
  const int top = zorbel3VdbeAddOp2(program, OP_Rewind, cursor, close) + 1;
  zorbel3VdbeAddOp3(program, OP_Column, cursor, kCatalogRootPageColumn, first);
  zorbel3VdbeAddOp3(program, OP_Ne, movedRegister, next, first);
  zorbel3VdbeChangeP5(program, CMP_JUMP_IF_NULL);
  for (int i = 0; i < kCatalogColumns; i++) {
    if (i == kCatalogRootPageColumn) {
      zorbel3VdbeAddOp2(program, OP_Integer, destroyedPage, first + i);
    } else {
      zorbel3VdbeAddOp3(program, OP_Column, cursor, i, first + i);
    }
  }
  zorbel3VdbeAddOp4(program, OP_MakeRecord, first, kCatalogColumns, record, kCatalogAffinities,
                    kCatalogColumns);
  zorbel3VdbeAddOp2(program, OP_Rowid, cursor, key);
  zorbel3VdbeAddOp3(program, OP_Insert, cursor, record, key);
  zorbel3VdbeChangeP5(program, kKeepPosition);
  zorbel3VdbeAddOp2(program, OP_Goto, 0, close);
  zorbel3VdbeResolveLabel(program, next);
  zorbel3VdbeAddOp2(program, OP_Next, cursor, top);
  zorbel3VdbeResolveLabel(program, close);
  zorbel3VdbeAddOp1(program, OP_Close, cursor);
  zorbel3VdbeResolveLabel(program, done);
  zorbel3ReleaseTempReg(parse, key);
  zorbel3ReleaseTempReg(parse, record);
  zorbel3ReleaseTempRange(parse, first, kCatalogColumns);
}

void schemaCodeDeleteStatistics(ParseContext* parse, int slot, const char* columnName,
                                const char* name) {
  // "DELETE FROM <db>.zorbel_statN WHERE <tbl or idx>=<name>" for each
  // statistics table the database has.
  static constexpr const char* kStatTables[] = {"zorbel_stat1", "zorbel_stat2", "zorbel_stat3",
                                                "zorbel_stat4"};
  zorbel3* db = parse->db;
  for (const char* statTable : kStatTables) {
    if (zorbel3FindTable(db, statTable, db->dbs[slot].name) == nullptr) continue;
    schemaCodeDeleteNamedRows(parse, slot, statTable, columnName, name);
  }
}

void schemaCodeDestroyRootPage(ParseContext* parse, int slot, int rootPage) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  const int moved = zorbel3NewRegister(parse);
  zorbel3VdbeAddOp3(program, OP_Destroy, rootPage, moved, slot);
  schemaMayAbort(parse);
  schemaCodeMovedRootPage(parse, slot, rootPage, moved);
}
