// The changes the definition statements make to the catalog table and to the
// other tables the engine keeps (the sequence table, the statistics tables):
// each is a statement on that table compiled into the definition's own
// program as a nested parse, so that the rows are written, found and deleted
// exactly as any INSERT, UPDATE or DELETE would; plus the destruction of a
// B-tree with the repair of the catalog row whose root page auto-vacuum
// moved.
#include "zorbel3/api/connection.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/schema/schema_int.h"
#include "zorbel3/vm/vm.h"

void schemaCodeWriteCatalogRow(ParseContext* parse, int slot, int rowidRegister, const char* type,
                               const char* name, const char* tableName, int rootRegister,
                               const char* sql) {
  const char* database = parse->db->dbs[slot].name;
  // The catalog table is named zorbel_master whatever the database: with
  // the temporary database's name it leads to that database's own.
  if (rowidRegister != 0) {
    zorbel3NestedParse(parse,
                       "UPDATE %Q.%s SET type='%s', name=%Q, tbl_name=%Q, rootpage=#%d, sql=%Q "
                       "WHERE rowid=#%d",
                       database, kMasterName, type, name, tableName, rootRegister, sql,
                       rowidRegister);
  } else {
    zorbel3NestedParse(parse, "INSERT INTO %Q.%s VALUES('%s',%Q,%Q,#%d,%Q);", database, kMasterName,
                       type, name, tableName, rootRegister, sql);
  }
}

void schemaCodeDestroyRootPage(ParseContext* parse, int slot, int rootPage) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  const int moved = zorbel3NewRegister(parse);
  zorbel3VdbeAddOp3(program, OP_Destroy, rootPage, moved, slot);
  schemaMayAbort(parse);
  // The register holds the page auto-vacuum moved into the destroyed one
  // (0 when none): the row that named it as root page now names this one.
  zorbel3NestedParse(parse, "UPDATE %Q.%s SET rootpage=%d WHERE #%d AND rootpage=#%d",
                     parse->db->dbs[slot].name, kMasterName, rootPage, moved, moved);
}

void schemaCodeDeleteStatistics(ParseContext* parse, int slot, const char* columnName,
                                const char* name) {
  static constexpr const char* kStatTables[] = {"zorbel_stat1", "zorbel_stat2", "zorbel_stat3",
                                                "zorbel_stat4"};
  zorbel3* db = parse->db;
  const char* database = db->dbs[slot].name;
  for (const char* statTable : kStatTables) {
    if (zorbel3FindTable(db, statTable, database) == nullptr) continue;
    zorbel3NestedParse(parse, "DELETE FROM %Q.%s WHERE %s=%Q", database, statTable, columnName,
                       name);
  }
}
