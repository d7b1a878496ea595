// Stand-ins for library entry points whose layers are not built yet.
//
// The shell already calls these. Each does the least that is honest: the
// connection handle exists but cannot run anything and configuration is
// refused. Each function moves to its own layer as that layer lands, and this
// file goes away.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/zorbel3.h"

// TODO: replace with library initialisation and global configuration.
extern "C" int zorbel3_initialize(void) { return ZORBEL_OK; }
extern "C" int zorbel3_config(int /*option*/, ...) { return ZORBEL_ERROR; }

// TODO: replace with the connection object (see connection.h).

extern "C" int zorbel3_open(const char* fileName, zorbel3** db) {
  auto* connection = static_cast<zorbel3*>(std::calloc(1, sizeof(zorbel3)));
  *db = connection;
  if (connection == nullptr) return ZORBEL_NOMEM;
  connection->fileName = strdup(fileName != nullptr ? fileName : "");
  return ZORBEL_OK;
}
extern "C" int zorbel3_close(zorbel3* db) {
  if (db == nullptr) return ZORBEL_OK;
  std::free(db->fileName);
  std::free(db);
  return ZORBEL_OK;
}
extern "C" int zorbel3_errcode(zorbel3* db) { return db == nullptr ? ZORBEL_NOMEM : ZORBEL_OK; }
extern "C" const char* zorbel3_errmsg(zorbel3* db) {
  return db == nullptr ? "out of memory" : "not an error";
}
extern "C" void zorbel3_interrupt(zorbel3* db) {
  if (db != nullptr) db->interrupted = 1;
}
extern "C" int zorbel3_changes(zorbel3* /*db*/) { return 0; }
extern "C" int zorbel3_total_changes(zorbel3* /*db*/) { return 0; }
