// DROP TABLE and DROP VIEW: the checks, then the program that removes the
// object's statistics rows, its triggers, its AUTOINCREMENT sequence row and
// its catalog rows, destroys the B-trees of the table and its indexes
// (highest root page first, repairing the catalog where auto-vacuum moves a
// root page), and removes the in-memory object when it runs.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/schema/schema_int.h"
#include "zorbel3/vm/vm.h"

namespace {

// Every trigger that fires on `table`: those of its own catalog (on the
// table's list) and the temporary ones written for it.
void dropTriggersOf(ParseContext* parse, Table* table) {
  zorbel3* db = parse->db;
  for (Trigger* trigger = table->triggers; trigger != nullptr; trigger = trigger->next) {
    zorbel3DropTriggerPtr(parse, trigger);
  }
  Schema* temp = db->dbCount > 1 ? db->dbs[1].schema : nullptr;
  if (temp == nullptr || temp == table->schema) return;
  for (HashElem* elem = zorbel3HashFirst(&temp->triggers); elem != nullptr;
       elem = zorbel3HashNext(elem)) {
    auto* trigger = static_cast<Trigger*>(zorbel3HashData(elem));
    if (trigger->tableSchema == table->schema &&
        zorbel3_stricmp(trigger->table, table->name) == 0) {
      zorbel3DropTriggerPtr(parse, trigger);
    }
  }
}

// Destroys the B-trees of `table` and its indexes, the highest root page
// first: auto-vacuum moves the last root page into each destroyed one, and
// destroying from the top down never moves a page that is still to go.
void destroyTable(ParseContext* parse, Table* table, int slot) {
  int destroyedBelow = 0;  // 0: nothing destroyed yet
  for (;;) {
    int largest = 0;
    auto consider = [&](int root) {
      if ((destroyedBelow == 0 || root < destroyedBelow) && root > largest) largest = root;
    };
    consider(table->rootPage);
    for (Index* index = table->indexes; index != nullptr; index = index->next) {
      consider(index->rootPage);
    }
    if (largest == 0) return;
    schemaCodeDestroyRootPage(parse, slot, largest);
    destroyedBelow = largest;
  }
}

// The views of `schema` forget their column lists (one may have been worked
// out from the object being dropped); the next use works them out again.
void resetViewColumns(zorbel3* db, Schema* schema) {
  if ((schema->flags & kSchemaResetViews) == 0) return;
  for (HashElem* elem = zorbel3HashFirst(&schema->tables); elem != nullptr;
       elem = zorbel3HashNext(elem)) {
    auto* table = static_cast<Table*>(zorbel3HashData(elem));
    if (!zorbel3IsView(table)) continue;
    for (int i = 0; i < table->columnCount; i++) {
      Column* column = &table->columns[i];
      zorbel3DbFree(db, column->name);
      zorbel3ExprDelete(db, column->defaultValue);
      zorbel3DbFree(db, column->collation);
    }
    zorbel3DbFree(db, table->columns);
    table->columns = nullptr;
    table->columnCount = 0;
    zorbel3DbFree(db, table->columnAffinity);
    table->columnAffinity = nullptr;
  }
  schema->flags &= static_cast<uint16_t>(~kSchemaResetViews);
}

}  // namespace

void zorbel3DropTable(ParseContext* parse, SrcList* name, int isView, int ifExists) {
  zorbel3* db = parse->db;
  auto done = [&]() { zorbel3SrcListDelete(db, name); };
  if (db->oomRaised || name == nullptr) return done();
  if (zorbel3ReadSchema(parse) != ZORBEL_OK) return done();
  SrcItem* item = &name->items[0];
  // With IF EXISTS a missing table is no error.
  if (ifExists != 0) db->suppressErr++;
  Table* table = zorbel3LocateTableItem(parse, isView != 0 ? kLocateView : 0, item);
  if (ifExists != 0) db->suppressErr--;
  if (table == nullptr) {
    if (ifExists != 0) zorbel3CodeVerifyNamedSchema(parse, item->database);
    return done();
  }
  const int slot = zorbel3SchemaToIndex(db, table->schema);
  if (zorbel3IsVirtual(table)) {
    // TODO: a virtual table connects first (to learn its module) and is
    // dropped through VBegin and VDestroy, with the virtual-table layer; no
    // virtual table can be created before it exists.
    zorbel3ErrorMsg(parse, "no such module: %s", table->name);
    return done();
  }
  {
    // Deleting the catalog rows, dropping the object, deleting its rows.
    const char* database = db->dbs[slot].name;
    const bool temp = slot == 1;
    const int action = zorbel3IsView(table) ? (temp ? ZORBEL_DROP_TEMP_VIEW : ZORBEL_DROP_VIEW)
                                            : (temp ? ZORBEL_DROP_TEMP_TABLE : ZORBEL_DROP_TABLE);
    if (zorbel3AuthCheck(parse, ZORBEL_DELETE, zorbel3MasterName(slot), nullptr, database) !=
            ZORBEL_OK ||
        zorbel3AuthCheck(parse, action, table->name, nullptr, database) != ZORBEL_OK ||
        zorbel3AuthCheck(parse, ZORBEL_DELETE, table->name, nullptr, database) != ZORBEL_OK) {
      return done();
    }
  }
  if (zorbel3_strnicmp(table->name, "zorbel_", 7) == 0 &&
      zorbel3_strnicmp(table->name + 7, "stat", 4) != 0) {
    zorbel3ErrorMsg(parse, "table %s may not be dropped", table->name);
    return done();
  }
  if (isView != 0 && !zorbel3IsView(table)) {
    zorbel3ErrorMsg(parse, "use DROP TABLE to delete table %s", table->name);
    return done();
  }
  if (isView == 0 && zorbel3IsView(table)) {
    zorbel3ErrorMsg(parse, "use DROP VIEW to delete view %s", table->name);
    return done();
  }

  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return done();
  zorbel3BeginWriteOperation(parse, 1, slot);
  schemaCodeDeleteStatistics(parse, slot, "tbl", table->name);
  zorbel3FkDropTable(parse, name, table);
  dropTriggersOf(parse, table);
  const char* database = db->dbs[slot].name;
  if ((table->flags & kTableAutoincrement) != 0) {
    zorbel3NestedParse(parse, "DELETE FROM %Q.zorbel_sequence WHERE name=%Q", database,
                       table->name);
  }
  // The table's row and those of its indexes.
  zorbel3NestedParse(parse, "DELETE FROM %Q.%s WHERE tbl_name=%Q and type!='trigger'", database,
                     kMasterName, table->name);
  if (!zorbel3IsView(table)) destroyTable(parse, table, slot);
  zorbel3VdbeAddOp4(program, OP_DropTable, slot, 0, 0, table->name, 0);
  zorbel3ChangeCookie(parse, slot);
  resetViewColumns(db, table->schema);
  done();
}
