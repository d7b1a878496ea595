// Closing a connection: zorbel3_close, zorbel3_close_v2, and the tear-down that
// frees a zombie once its last statement or backup is gone.
//
// zorbel3_close refuses while statements or backups are alive; zorbel3_close_v2
// always succeeds by turning the connection into a zombie, which every public
// function then rejects as misuse. A zombie is freed by whichever of close,
// statement finalization or backup finish leaves it with nothing alive.
#include <cstdint>

#include "zorbel3/api/api.h"
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/zorbel3.h"

namespace {

// True while a statement or an online backup still uses the connection.
bool hasLiveUsers(const zorbel3* db) {
  if (db->stmtList != nullptr) return true;
  for (int i = 0; i < db->dbCount; i++) {
    if (db->dbs[i].btree != nullptr && zorbel3BtreeIsInBackup(db->dbs[i].btree)) return true;
  }
  return false;
}

int closeConnection(zorbel3* db, bool force) {
  if (db == nullptr) return ZORBEL_OK;
  if (!zorbel3SafetyCheckSickOrOk(db)) return ZORBEL_MISUSE_BKPT;
  zorbel3MutexEnter(db->mutex);
  if (db->traceMask & ZORBEL_TRACE_CLOSE) {
    zorbel::ignoreResult(db->traceCallback.events(ZORBEL_TRACE_CLOSE, db->traceArg, db,
                                                  nullptr));  // the answer has no meaning here
  }
  // TODO: disconnect from all virtual tables and roll back their transactions
  // once virtual tables exist.
  if (!force && hasLiveUsers(db)) {
    zorbel3ErrorWithMsg(db, ZORBEL_BUSY,
                        "unable to close due to unfinalized statements or unfinished backups");
    zorbel3MutexLeave(db->mutex);
    return ZORBEL_BUSY;
  }
  db->magic = kMagicZombie;
  zorbel3LeaveMutexAndCloseZombie(db);
  return ZORBEL_OK;
}

}  // namespace

namespace zorbel {

void connectionTearDown(zorbel3* db) {
  zorbel3RollbackAll(db, ZORBEL_OK);
  zorbel3CloseSavepoints(db);
  // A catalog that lives with its B-tree goes with it; the temporary
  // database's is the connection's own and is cleared last.
  for (int i = 0; i < db->dbCount; i++) {
    if (db->dbs[i].btree != nullptr) {
      zorbel::ignoreResult(zorbel3BtreeClose(db->dbs[i].btree));  // always succeeds
      db->dbs[i].btree = nullptr;
      if (i != 1) db->dbs[i].schema = nullptr;
    }
  }
  Schema* tempSchema = db->dbs[1].schema;
  if (tempSchema != nullptr) zorbel3SchemaClear(tempSchema);
  // TODO: release the pending virtual-table unlock list once virtual tables
  // exist; nothing fills it before then.
  zorbel3CollapseDatabaseArray(db);

  // Function definitions and collations call the destructors of their user
  // data as they go.
  zorbel3FunctionsRelease(db);
  zorbel3CollationsRelease(db);
  // TODO: destroy each virtual-table module (its destructor) once virtual
  // tables exist; until then the hash holds nothing.
  zorbel3HashClear(&db->modules);

  zorbel3Error(db, ZORBEL_OK);
  zorbel3DbFree(db, db->errMsg);
  db->errMsg = nullptr;
  zorbel3DbFree(db, db->errMsg16);
  db->errMsg16 = nullptr;

  zorbel3CloseExtensions(db);

  db->magic = kMagicError;
  zorbel3_free(tempSchema);
  db->dbs[1].schema = nullptr;
  zorbel3_mutex* mutex = db->mutex;
  zorbel3MutexLeave(mutex);
  db->magic = kMagicClosed;
  // From here on the handle is unknown to the safety checks, so a later call
  // with it is reported as misuse without its memory being read.
  zorbel3RegistryRemove(db);
  zorbel3MutexFree(mutex);
  zorbel3LookasideEnd(db);
  zorbel3_free(db);
}

}  // namespace zorbel

void zorbel3LeaveMutexAndCloseZombie(zorbel3* db) {
  if (db->magic != kMagicZombie || hasLiveUsers(db)) {
    zorbel3MutexLeave(db->mutex);
    return;
  }
  zorbel::connectionTearDown(db);
}

extern "C" int zorbel3_close(zorbel3* db) { return closeConnection(db, false); }

extern "C" int zorbel3_close_v2(zorbel3* db) { return closeConnection(db, true); }
