// The run-time limits of a connection (zorbel3_limit): twelve categories, each
// starting at its hard maximum (worker threads at 0) and never set above it.
#include "zorbel3/api/api.h"
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/zorbel3.h"

extern "C" int zorbel3_limit(zorbel3* db, int category, int newValue) {
  if (!zorbel3SafetyCheckOk(db)) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // the result is a limit, not a code
    return -1;
  }
  if (category < 0 || category >= kLimitCount) return -1;
  zorbel::MutexGuard guard(db->mutex);
  int old = db->aLimit[category];
  if (newValue >= 0) {
    int hard = zorbel::kHardLimits[category];
    db->aLimit[category] = newValue > hard ? hard : newValue;
  }
  return old;
}
