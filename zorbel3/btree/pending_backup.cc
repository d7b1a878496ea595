// Stand-ins for the online-backup interface until the backup is built: a
// backup cannot be started, so no backup handle ever exists.
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/zorbel3.h"

// TODO: the online backup (copying the pages of one database into another
// while both stay usable).
extern "C" zorbel3_backup* zorbel3_backup_init(zorbel3* destination,
                                               const char* /*destinationName*/, zorbel3* source,
                                               const char* /*sourceName*/) {
  if (!zorbel3SafetyCheckOk(source) || !zorbel3SafetyCheckOk(destination)) {
    zorbel::ignoreResult(zorbel3MisuseAt(__LINE__));  // the null handle says it
    return nullptr;
  }
  // The error is reported on the destination connection, where a caller looks
  // for it.
  zorbel::MutexGuard guard(destination->mutex);
  zorbel3ErrorWithMsg(destination, ZORBEL_ERROR, "online backup is not supported yet");
  return nullptr;
}

// No handle exists, so each of these is only ever called with null.
extern "C" int zorbel3_backup_step(zorbel3_backup* /*backup*/, int /*pages*/) {
  return zorbel3MisuseAt(__LINE__);
}
extern "C" int zorbel3_backup_finish(zorbel3_backup* backup) {
  return backup == nullptr ? ZORBEL_OK : zorbel3MisuseAt(__LINE__);
}
extern "C" int zorbel3_backup_remaining(zorbel3_backup* /*backup*/) { return 0; }
extern "C" int zorbel3_backup_pagecount(zorbel3_backup* /*backup*/) { return 0; }
