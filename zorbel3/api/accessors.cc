// Small readers of connection state: change counters, the last rowid,
// autocommit, the connection mutex, database file names and read-only state,
// the shrinking of the connection's page caches (zorbel3_db_release_memory),
// and the process-level odds and ends zorbel3_sleep and zorbel3_global_recover.
#include <climits>
#include <cstdint>

#include "zorbel3/api/api.h"
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/os/os.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/zorbel3.h"

namespace {

// Index of the database named `name` (case-insensitive; "main" always names
// slot 0, also after a rename), 0 for a null name, -1 when there is none.
int findDatabase(const zorbel3* db, const char* name) {
  if (name == nullptr) return 0;
  for (int i = db->dbCount - 1; i >= 0; i--) {
    const char* entry = db->dbs[i].name;
    if (entry != nullptr && zorbel3_stricmp(entry, name) == 0) return i;
  }
  return zorbel3_stricmp(name, "main") == 0 ? 0 : -1;
}

// The pager of database slot `index`, or null when that database is not open.
Pager* pagerOf(const zorbel3* db, int index) {
  Btree* btree = db->dbs[index].btree;
  return btree != nullptr ? zorbel3BtreePager(btree) : nullptr;
}

}  // namespace

extern "C" int zorbel3_changes(zorbel3* db) {
  if (!zorbel3SafetyCheckOk(db)) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // the result is a count
    return 0;
  }
  return db->changeCount;
}

extern "C" int zorbel3_total_changes(zorbel3* db) {
  if (!zorbel3SafetyCheckOk(db)) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // the result is a count
    return 0;
  }
  return db->totalChanges;
}

extern "C" zorbel3_int64 zorbel3_last_insert_rowid(zorbel3* db) {
  if (!zorbel3SafetyCheckOk(db)) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // the result is a rowid
    return 0;
  }
  return db->lastRowid;
}

extern "C" int zorbel3_get_autocommit(zorbel3* db) {
  if (!zorbel3SafetyCheckOk(db)) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // the result is a flag
    return 0;
  }
  return db->autoCommit;
}

extern "C" zorbel3_mutex* zorbel3_db_mutex(zorbel3* db) {
  if (!zorbel3SafetyCheckOk(db)) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // the result is a mutex
    return nullptr;
  }
  return db->mutex;
}

extern "C" const char* zorbel3_db_filename(zorbel3* db, const char* database) {
  if (!zorbel3SafetyCheckOk(db)) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // the result is a name
    return nullptr;
  }
  zorbel::MutexGuard guard(db->mutex);
  int index = findDatabase(db, database);
  if (index < 0) return nullptr;
  // A temporary or in-memory database has no file: its name is empty.
  Pager* pager = pagerOf(db, index);
  if (pager == nullptr || zorbel3PagerIsMemdb(pager) || zorbel3PagerIsTemp(pager)) return "";
  return zorbel3PagerFilename(pager);
}

extern "C" int zorbel3_db_readonly(zorbel3* db, const char* database) {
  if (!zorbel3SafetyCheckOk(db)) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // the result is a flag
    return -1;
  }
  zorbel::MutexGuard guard(db->mutex);
  int index = findDatabase(db, database);
  if (index < 0) return -1;
  Pager* pager = pagerOf(db, index);
  return pager != nullptr && zorbel3PagerIsReadonly(pager) ? 1 : 0;
}

extern "C" int zorbel3_sleep(int milliseconds) {
  zorbel3_vfs* vfs = zorbel3_vfs_find(nullptr);
  if (vfs == nullptr) return 0;
  // Keep the product in range: a negative wait is none, and the longest wait
  // is what fits in an int of microseconds.
  int64_t microseconds = milliseconds < 0 ? 0 : static_cast<int64_t>(milliseconds) * 1000;
  if (microseconds > INT_MAX) microseconds = INT_MAX;
  return zorbel3OsSleep(vfs, static_cast<int>(microseconds)) / 1000;
}

extern "C" int zorbel3_global_recover(void) { return ZORBEL_OK; }

extern "C" int zorbel3_db_release_memory(zorbel3* db) {
  if (!zorbel3SafetyCheckOk(db)) return ZORBEL_MISUSE_BKPT;
  zorbel::MutexGuard guard(db->mutex);
  zorbel3BtreeEnterAll(db);
  for (int i = 0; i < db->dbCount; i++) {
    if (Pager* pager = pagerOf(db, i); pager != nullptr) {
      zorbel3PcacheShrinkMemory(zorbel3PagerCache(pager));
    }
  }
  zorbel3BtreeLeaveAll(db);
  return ZORBEL_OK;
}
