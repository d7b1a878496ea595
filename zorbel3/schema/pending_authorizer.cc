// Stand-in for installing an authorizer until the compilers consult one.
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/zorbel3.h"

// TODO: the authorizer (the checks the compilers make for every action, table
// and column). Until then a callback is refused rather than stored: a stored
// one that is never asked would let every statement through unchecked.
// Removing the authorizer (no callback) succeeds, as there is none.
extern "C" int zorbel3_set_authorizer(zorbel3* db,
                                      int (*callback)(void*, int, const char*, const char*,
                                                      const char*, const char*),
                                      void* /*arg*/) {
  if (!zorbel3SafetyCheckOk(db)) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  if (callback == nullptr) return ZORBEL_OK;
  zorbel3ErrorWithMsg(db, ZORBEL_ERROR, "the authorizer is not supported yet");
  return zorbel3ApiExit(db, ZORBEL_ERROR);
}
