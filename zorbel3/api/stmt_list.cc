// The connection's list of prepared statements as the public interface shows
// it: zorbel3_db_handle and zorbel3_next_stmt.
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

extern "C" zorbel3* zorbel3_db_handle(zorbel3_stmt* stmt) {
  return stmt != nullptr ? reinterpret_cast<Vdbe*>(stmt)->db : nullptr;
}

extern "C" zorbel3_stmt* zorbel3_next_stmt(zorbel3* db, zorbel3_stmt* stmt) {
  if (!zorbel3SafetyCheckOk(db)) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // the result is a statement
    return nullptr;
  }
  zorbel::MutexGuard guard(db->mutex);
  Vdbe* next = stmt == nullptr ? db->stmtList : reinterpret_cast<Vdbe*>(stmt)->next;
  return reinterpret_cast<zorbel3_stmt*>(next);
}
