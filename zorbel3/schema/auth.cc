// The authorizer: installing the callback, and the two checks the code
// generators make before they compile an action (zorbel3AuthCheck) or read a
// column (zorbel3AuthReadCol).
//
// The callback runs during compilation, with the connection's mutex held. It
// is never asked while a catalog is loaded (the stored CREATE statements were
// authorised when they first ran) or while a virtual table declares its
// columns.
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

namespace {

// Whether `parse` consults the authorizer at all.
bool authActive(const ParseContext* parse) {
  const zorbel3* db = parse->db;
  return db->authCallback != nullptr && db->initState.busy == 0 && parse->declareVtab == 0;
}

// An answer that is neither allow, deny nor ignore.
void authMalfunction(ParseContext* parse) { zorbel3ErrorMsg(parse, "authorizer malfunction"); }

}  // namespace

extern "C" int zorbel3_set_authorizer(zorbel3* db,
                                      int (*callback)(void*, int, const char*, const char*,
                                                      const char*, const char*),
                                      void* arg) {
  if (!zorbel3SafetyCheckOk(db)) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  db->authCallback = callback;
  db->authArg = arg;
  // Every statement compiled under the old authorizer is compiled again
  // under the new one at its next step.
  zorbel3ExpirePreparedStatements(db, 0);
  return ZORBEL_OK;
}

int zorbel3AuthCheck(ParseContext* parse, int action, const char* text1, const char* text2,
                     const char* database) {
  if (!authActive(parse)) return ZORBEL_OK;
  zorbel3* db = parse->db;
  const int answer =
      db->authCallback(db->authArg, action, text1, text2, database, parse->authContext);
  if (answer == ZORBEL_DENY) {
    zorbel3ErrorMsg(parse, "not authorized");
    parse->rc = ZORBEL_AUTH;
    return ZORBEL_DENY;
  }
  if (answer != ZORBEL_OK && answer != ZORBEL_IGNORE) {
    authMalfunction(parse);
    return ZORBEL_DENY;
  }
  return answer;
}

int zorbel3AuthReadCol(ParseContext* parse, const char* table, const char* column, int slot) {
  zorbel3* db = parse->db;
  if (db->authCallback == nullptr || db->initState.busy != 0) return ZORBEL_OK;
  const char* database = db->dbs[slot].name;
  const int answer =
      db->authCallback(db->authArg, ZORBEL_READ, table, column, database, parse->authContext);
  if (answer == ZORBEL_DENY) {
    // The database is named only where the name could be ambiguous.
    if (db->dbCount > 2 || slot != 0) {
      zorbel3ErrorMsg(parse, "access to %s.%s.%s is prohibited", database, table, column);
    } else {
      zorbel3ErrorMsg(parse, "access to %s.%s is prohibited", table, column);
    }
    parse->rc = ZORBEL_AUTH;
  } else if (answer != ZORBEL_OK && answer != ZORBEL_IGNORE) {
    authMalfunction(parse);
    return ZORBEL_DENY;
  }
  return answer;
}
