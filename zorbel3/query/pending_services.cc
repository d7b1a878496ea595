// Stand-ins for services the query compiler needs from subsystems that are
// not built yet: the catalog lookups and the freeing of tables, the cookie
// checks and table locks of the program head, the authorizer, the key
// information of an index, and virtual tables. Each says what it waits for;
// until then no catalog table, index, virtual table or authorizer can exist,
// so the paths that reach them are unreachable and fail cleanly if reached.
#include "zorbel3/api/connection.h"
#include "zorbel3/query/query_int.h"

// TODO: the catalog lookup (zorbel3LocateTableItem); until catalog tables can
// be created no name in FROM can find one.
Table* queryLocateTable(ParseContext* parse, SrcItem* item) {
  if (item->database != nullptr) {
    zorbel3ErrorMsg(parse, "no such table: %s.%s", item->database, item->name);
  } else {
    zorbel3ErrorMsg(parse, "no such table: %s", item->name);
  }
  parse->checkSchema = 1;
  return nullptr;
}

// TODO: the catalog's zorbel3DeleteTable; until it exists the only tables
// are the transient ones the compiler makes (names, columns, affinities).
void queryReleaseTable(zorbel3* db, Table* table) {
  if (table == nullptr) return;
  if (--table->refCount > 0) return;
  for (int i = 0; i < table->columnCount; i++) {
    zorbel3DbFree(db, table->columns[i].name);
    zorbel3ExprDelete(db, table->columns[i].defaultValue);
    zorbel3DbFree(db, table->columns[i].collation);
  }
  zorbel3DbFree(db, table->columns);
  zorbel3DbFree(db, table->columnAffinity);
  zorbel3SelectDelete(db, table->select);
  zorbel3ExprListDelete(db, table->checks);
  zorbel3DbFree(db, table->name);
  zorbel3DbFreeNN(db, table);
}

// TODO: zorbel3CodeVerifySchema and zorbel3TableLock of statement
// preparation; only a catalog table reaches this.
void queryVerifyAndLock(ParseContext* parse, int /*slot*/, int /*rootPage*/,
                        const char* tableName) {
  zorbel3ErrorMsg(parse, "reading table %s is not supported yet", tableName);
}

// TODO: zorbel3AuthCheck of the authorizer; no authorizer can be installed
// before it exists.
int queryAuthCheck(ParseContext* parse, int /*action*/, const char* /*text1*/,
                   const char* /*text2*/, const char* /*database*/) {
  if (parse->db->authCallback == nullptr || parse->db->initState.busy != 0) return ZORBEL_OK;
  zorbel3ErrorMsg(parse, "the authorizer is not supported yet");
  return kAuthDeny;
}

// TODO: zorbel3AuthReadCol of the authorizer.
int queryAuthReadColumn(ParseContext* parse, const char* /*table*/, const char* /*column*/,
                        int /*slot*/) {
  if (parse->db->authCallback == nullptr || parse->db->initState.busy != 0) return ZORBEL_OK;
  zorbel3ErrorMsg(parse, "the authorizer is not supported yet");
  return kAuthDeny;
}

// TODO: zorbel3KeyInfoOfIndex of the record layer; only a catalog index
// reaches this.
KeyInfo* queryKeyInfoOfIndex(ParseContext* parse, Index* index) {
  zorbel3ErrorMsg(parse, "reading index %s is not supported yet", index->name);
  return nullptr;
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
