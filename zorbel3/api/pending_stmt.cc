// Stand-ins for the statement interface until statement preparation and the
// virtual machine exist.
//
// zorbel3_exec and zorbel3_get_table are written over the public statement
// functions; these stand-ins let them link and behave honestly meanwhile:
// text with nothing but white space prepares to no statement, anything else
// fails with a clear error, so no statement handle ever exists. The file goes
// away when the statement layer defines these functions.
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/zorbel3.h"

// TODO: statement preparation (the parser and the compilers).
extern "C" int zorbel3_prepare_v2(zorbel3* db, const char* sql, int nBytes, zorbel3_stmt** stmt,
                                  const char** tail) {
  if (stmt != nullptr) *stmt = nullptr;
  if (!zorbel3SafetyCheckOk(db) || stmt == nullptr) return ZORBEL_MISUSE_BKPT;
  if (sql == nullptr) sql = "";
  const char* end = sql;
  while ((nBytes < 0 || end - sql < nBytes) && *end != 0 &&
         zorbel3Isspace(static_cast<unsigned char>(*end))) {
    end++;
  }
  if (tail != nullptr) *tail = end;
  zorbel::MutexGuard guard(db->mutex);
  if ((nBytes < 0 || end - sql < nBytes) && *end != 0) {
    zorbel3ErrorWithMsg(db, ZORBEL_ERROR, "statement preparation is not available yet");
    return zorbel3ApiExit(db, ZORBEL_ERROR);
  }
  zorbel3Error(db, ZORBEL_OK);
  return ZORBEL_OK;
}

// TODO: the statement lifecycle of the virtual machine. No statement handle
// exists before then, so each of these is only ever called with null.
extern "C" int zorbel3_step(zorbel3_stmt* /*stmt*/) { return ZORBEL_MISUSE_BKPT; }
extern "C" int zorbel3_finalize(zorbel3_stmt* stmt) {
  return stmt == nullptr ? ZORBEL_OK : ZORBEL_MISUSE_BKPT;
}
extern "C" int zorbel3_column_count(zorbel3_stmt* /*stmt*/) { return 0; }
extern "C" const char* zorbel3_column_name(zorbel3_stmt* /*stmt*/, int /*column*/) {
  return nullptr;
}
extern "C" const unsigned char* zorbel3_column_text(zorbel3_stmt* /*stmt*/, int /*column*/) {
  return nullptr;
}
extern "C" int zorbel3_column_type(zorbel3_stmt* /*stmt*/, int /*column*/) { return ZORBEL_NULL; }
