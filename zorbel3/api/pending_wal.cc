// Stand-ins for the public checkpoint requests until the connection-level
// checkpoint (visiting the selected databases and running each pager's) is
// built.
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/zorbel3.h"

// TODO: the connection-level checkpoint over the attached databases.
extern "C" int zorbel3_wal_checkpoint_v2(zorbel3* db, const char* /*database*/, int mode,
                                         int* logFrames, int* checkpointedFrames) {
  if (logFrames != nullptr) *logFrames = -1;
  if (checkpointedFrames != nullptr) *checkpointedFrames = -1;
  if (!zorbel3SafetyCheckOk(db)) return ZORBEL_MISUSE_BKPT;
  if (mode < ZORBEL_CHECKPOINT_PASSIVE || mode > ZORBEL_CHECKPOINT_TRUNCATE) {
    return ZORBEL_MISUSE_BKPT;
  }
  zorbel::MutexGuard guard(db->mutex);
  zorbel3ErrorWithMsg(db, ZORBEL_ERROR, "write-ahead log checkpoints are not supported yet");
  return zorbel3ApiExit(db, ZORBEL_ERROR);
}

extern "C" int zorbel3_wal_checkpoint(zorbel3* db, const char* database) {
  return zorbel3_wal_checkpoint_v2(db, database, ZORBEL_CHECKPOINT_PASSIVE, nullptr, nullptr);
}
