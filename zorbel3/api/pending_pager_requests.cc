// Stand-in for the connection-wide request to flush the pagers of its
// databases until the pager offers it for one database.
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/zorbel3.h"

namespace {

int refuse(zorbel3* db, const char* what) {
  if (!zorbel3SafetyCheckOk(db)) return ZORBEL_MISUSE_BKPT;
  zorbel::MutexGuard guard(db->mutex);
  zorbel3ErrorWithMsg(db, ZORBEL_ERROR, "%s is not supported yet", what);
  return zorbel3ApiExit(db, ZORBEL_ERROR);
}

}  // namespace

// TODO: writing the unreferenced dirty pages of a write transaction out early
// (the pager's spill, for each database in a write transaction).
extern "C" int zorbel3_db_cacheflush(zorbel3* db) { return refuse(db, "flushing the page cache"); }
