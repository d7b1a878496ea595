// Stand-in for the column-metadata query until the catalog is loaded from the
// database.
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/zorbel3.h"

// TODO: column metadata (loading every catalog and looking the table and the
// column up in it).
extern "C" int zorbel3_table_column_metadata(zorbel3* db, const char* /*database*/,
                                             const char* /*table*/, const char* /*column*/,
                                             const char** declaredType, const char** collation,
                                             int* notNull, int* primaryKey, int* autoincrement) {
  if (declaredType != nullptr) *declaredType = nullptr;
  if (collation != nullptr) *collation = nullptr;
  if (notNull != nullptr) *notNull = 0;
  if (primaryKey != nullptr) *primaryKey = 0;
  if (autoincrement != nullptr) *autoincrement = 0;
  if (!zorbel3SafetyCheckOk(db)) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  zorbel3ErrorWithMsg(db, ZORBEL_ERROR, "column metadata is not supported yet");
  return zorbel3ApiExit(db, ZORBEL_ERROR);
}
