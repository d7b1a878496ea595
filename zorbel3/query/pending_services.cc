// The services the query compiler needs from other subsystems, in one place:
// the catalog lookups, the freeing of tables, the cookie checks and table
// locks of the program head, the authorizer; and stand-ins for virtual
// tables, not built yet. Each stand-in says what it waits for; until then no
// virtual table can exist, so the paths that reach them fail cleanly if
// reached.
#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/query/query_int.h"

Table* queryLocateTable(ParseContext* parse, SrcItem* item) {
  return zorbel3LocateTableItem(parse, 0, item);
}

void queryReleaseTable(zorbel3* db, Table* table) { zorbel3DeleteTable(db, table); }

void queryVerifyAndLock(ParseContext* parse, int slot, int rootPage, const char* tableName) {
  if (slot < 0) return;
  zorbel3CodeVerifySchema(parse, slot);
  zorbel3TableLock(parse, slot, rootPage, 0, tableName);
}

int queryAuthCheck(ParseContext* parse, int action, const char* text1, const char* text2,
                   const char* database) {
  return zorbel3AuthCheck(parse, action, text1, text2, database);
}

int queryAuthReadColumn(ParseContext* parse, const char* table, const char* column, int slot) {
  return zorbel3AuthReadCol(parse, table, column, slot);
}

// TODO: connecting virtual tables; no virtual table can exist before they do.
int queryVtabConnect(ParseContext* parse, Table* table) {
  if (!zorbel3IsVirtual(table)) return 0;
  zorbel3ErrorMsg(parse, "no such module: %s", table->name);
  return 1;
}

// TODO: the virtual-table overloads (zorbel3VtabOverloadFunction).
Funcdef* queryVtabOverload(zorbel3* /*db*/, Funcdef* function, int /*argCount*/, Expr* /*first*/) {
  return function;
}
