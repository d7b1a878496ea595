// Stand-ins for file control and test control until they are built.
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/zorbel3.h"

// TODO: file control (the codes answered here, and passing every other code to
// the file of one attached database).
extern "C" int zorbel3_file_control(zorbel3* db, const char* /*schema*/, int /*operation*/,
                                    void* /*argument*/) {
  if (!zorbel3SafetyCheckOk(db)) return ZORBEL_MISUSE_BKPT;
  zorbel::MutexGuard guard(db->mutex);
  zorbel3ErrorWithMsg(db, ZORBEL_ERROR, "file control is not supported yet");
  return zorbel3ApiExit(db, ZORBEL_ERROR);
}

// TODO: test control (the random generator's saved state, fault simulation,
// optimisation switches, keyword lookup, imposter tables and the rest). Codes
// outside 5 to 25 answer 0, as they always will; the others fail.
extern "C" int zorbel3_test_control(int operation, ...) {
  if (operation < 5 || operation > 25) return 0;
  return ZORBEL_ERROR;
}
