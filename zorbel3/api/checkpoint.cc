// Checkpoints of the write-ahead log requested through the connection:
// zorbel3_wal_checkpoint_v2 and zorbel3_wal_checkpoint, and the
// connection-level checkpoint they (and the Checkpoint opcode) run over the
// attached databases.
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/schema/schema.h"

int zorbel3Checkpoint(zorbel3* db, int database, int mode, int* logFrames,
                      int* checkpointedFrames) {
  int rc = ZORBEL_OK;
  bool busy = false;
  for (int i = 0; i < db->dbCount && rc == ZORBEL_OK; i++) {
    if (database != kCheckpointAllDatabases && database != i) continue;
    Btree* btree = db->dbs[i].btree;
    if (btree == nullptr) continue;
    rc = zorbel3BtreeCheckpoint(btree, mode, logFrames, checkpointedFrames);
    // Only the first database checkpointed reports its frame counts.
    logFrames = nullptr;
    checkpointedFrames = nullptr;
    if (rc == ZORBEL_BUSY) {
      // One busy database does not keep the others from being checkpointed.
      busy = true;
      rc = ZORBEL_OK;
    }
  }
  return rc == ZORBEL_OK && busy ? ZORBEL_BUSY : rc;
}

extern "C" int zorbel3_wal_checkpoint_v2(zorbel3* db, const char* database, int mode,
                                         int* logFrames, int* checkpointedFrames) {
  if (logFrames != nullptr) *logFrames = -1;
  if (checkpointedFrames != nullptr) *checkpointedFrames = -1;
  if (!zorbel3SafetyCheckOk(db)) return ZORBEL_MISUSE_BKPT;
  if (mode < ZORBEL_CHECKPOINT_PASSIVE || mode > ZORBEL_CHECKPOINT_TRUNCATE) return ZORBEL_MISUSE;
  zorbel::MutexGuard guard(db->mutex);
  int slot = kCheckpointAllDatabases;
  if (database != nullptr && database[0] != '\0') slot = zorbel3FindDbName(db, database);
  int rc;
  if (slot < 0) {
    rc = ZORBEL_ERROR;
    zorbel3ErrorWithMsg(db, ZORBEL_ERROR, "unknown database: %s", database);
  } else {
    db->busyHandler.count = 0;
    rc = zorbel3Checkpoint(db, slot, mode, logFrames, checkpointedFrames);
    zorbel3Error(db, rc);
  }
  return zorbel3ApiExit(db, rc);
}

extern "C" int zorbel3_wal_checkpoint(zorbel3* db, const char* database) {
  return zorbel3_wal_checkpoint_v2(db, database, ZORBEL_CHECKPOINT_PASSIVE, nullptr, nullptr);
}
