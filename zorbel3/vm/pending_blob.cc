// Stand-ins for incremental blob I/O until it is built: a blob handle cannot
// be opened, so none ever exists.
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/zorbel3.h"

// TODO: incremental blob I/O (reading and writing one column value of one row
// in place, through a cursor the handle keeps open).
extern "C" int zorbel3_blob_open(zorbel3* db, const char* /*database*/, const char* /*table*/,
                                 const char* /*column*/, zorbel3_int64 /*rowid*/, int /*flags*/,
                                 zorbel3_blob** blob) {
  if (blob != nullptr) *blob = nullptr;
  if (!zorbel3SafetyCheckOk(db) || blob == nullptr) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  zorbel3ErrorWithMsg(db, ZORBEL_ERROR, "incremental blob I/O is not supported yet");
  return zorbel3ApiExit(db, ZORBEL_ERROR);
}

// No handle exists, so each of these is only ever called with null.
extern "C" int zorbel3_blob_close(zorbel3_blob* blob) {
  return blob == nullptr ? ZORBEL_OK : zorbel3MisuseAt(__LINE__);
}
extern "C" int zorbel3_blob_reopen(zorbel3_blob* /*blob*/, zorbel3_int64 /*rowid*/) {
  return zorbel3MisuseAt(__LINE__);
}
extern "C" int zorbel3_blob_read(zorbel3_blob* /*blob*/, void* /*buffer*/, int /*nBytes*/,
                                 int /*offset*/) {
  return zorbel3MisuseAt(__LINE__);
}
extern "C" int zorbel3_blob_write(zorbel3_blob* /*blob*/, const void* /*buffer*/, int /*nBytes*/,
                                  int /*offset*/) {
  return zorbel3MisuseAt(__LINE__);
}
extern "C" int zorbel3_blob_bytes(zorbel3_blob* /*blob*/) { return 0; }
