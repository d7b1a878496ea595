// The online backup interface: zorbel3_backup_init, _step, _finish,
// _remaining and _pagecount. The copying itself is the B-tree layer's
// (zorbel3BtreeBackupStep and zorbel3BtreeBackupFinish); this file finds the
// two databases by name, checks the connections, holds their mutexes (the
// source's first) around every call, and records results as the destination
// connection's error state.
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/zorbel3.h"

namespace {

// The slot of database `name` in `db` ("main" always names slot 0), or -1.
// TODO: use the catalog's zorbel3FindDbName once the catalog layer defines it.
int findDbSlot(zorbel3* db, const char* name) {
  if (name == nullptr) return -1;
  for (int i = db->dbCount - 1; i >= 0; i--) {
    const char* slotName = db->dbs[i].name;
    if (slotName != nullptr && zorbel3_stricmp(slotName, name) == 0) return i;
  }
  return zorbel3_stricmp(name, "main") == 0 ? 0 : -1;
}

// The B-tree of database `name` of `db`, or null with the error recorded on
// `errorDb` (the destination connection).
Btree* findBtree(zorbel3* errorDb, zorbel3* db, const char* name) {
  const int slot = findDbSlot(db, name);
  if (slot < 0) {
    zorbel3ErrorWithMsg(errorDb, ZORBEL_ERROR, "unknown database %s", name);
    return nullptr;
  }
  Btree* handle = db->dbs[slot].btree;
  if (handle == nullptr && slot == 1) {
    // TODO: open the temporary database on demand through the catalog's
    // zorbel3OpenTempDatabase once the catalog layer defines it; until then a
    // temporary database that was never opened cannot take part.
    zorbel3ErrorWithMsg(errorDb, ZORBEL_ERROR,
                        "unable to open a temporary database file for storing temporary tables");
    return nullptr;
  }
  if (handle == nullptr) {
    zorbel3ErrorWithMsg(errorDb, ZORBEL_ERROR, "unknown database %s", name);
  }
  return handle;
}

}  // namespace

extern "C" zorbel3_backup* zorbel3_backup_init(zorbel3* destination, const char* destinationName,
                                               zorbel3* source, const char* sourceName) {
  if (!zorbel3SafetyCheckOk(source) || !zorbel3SafetyCheckOk(destination)) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // logged; the caller gets null
    return nullptr;
  }
  zorbel3MutexEnter(source->mutex);
  zorbel3MutexEnter(destination->mutex);
  zorbel3_backup* backup = nullptr;
  if (source == destination) {
    zorbel3ErrorWithMsg(destination, ZORBEL_ERROR, "source and destination must be distinct");
  } else {
    backup = static_cast<zorbel3_backup*>(zorbel3MallocZero(sizeof(zorbel3_backup)));
    if (backup == nullptr) zorbel3Error(destination, ZORBEL_NOMEM);
  }
  if (backup != nullptr) {
    backup->src = findBtree(destination, source, sourceName);
    backup->dest = findBtree(destination, destination, destinationName);
    backup->destDb = destination;
    backup->srcDb = source;
    backup->nextPage = 1;
    if (backup->src == nullptr || backup->dest == nullptr) {
      zorbel3_free(backup);
      backup = nullptr;
    } else if (zorbel3BtreeTxnState(backup->dest) != TRANS_NONE) {
      zorbel3ErrorWithMsg(destination, ZORBEL_ERROR, "destination database is in use");
      zorbel3_free(backup);
      backup = nullptr;
    }
  }
  if (backup != nullptr) zorbel3BtreeCountBackup(backup->src, +1);
  zorbel3MutexLeave(destination->mutex);
  zorbel3MutexLeave(source->mutex);
  return backup;
}

extern "C" int zorbel3_backup_step(zorbel3_backup* backup, int pages) {
  if (backup == nullptr) return ZORBEL_MISUSE_BKPT;
  // The order every path takes: the source connection, the source B-tree,
  // the destination connection (a source pager's writer calls the backups
  // with its own two held, and then takes each destination's).
  zorbel3MutexEnter(backup->srcDb->mutex);
  zorbel3BtreeEnter(backup->src);
  zorbel3_mutex* destMutex = backup->destDb != nullptr ? backup->destDb->mutex : nullptr;
  zorbel3MutexEnter(destMutex);
  bool completed = false;
  const int rc = zorbel3BtreeBackupStep(backup, pages, &completed);
  // TODO: when `completed`, reset the destination connection's schemas
  // (zorbel3ResetAllSchemasOfConnection) once the catalog layer defines it;
  // until then only the raised schema cookie tells the destination that its
  // catalog changed.
  zorbel3MutexLeave(destMutex);
  zorbel3BtreeLeave(backup->src);
  zorbel3MutexLeave(backup->srcDb->mutex);
  return rc;
}

extern "C" int zorbel3_backup_finish(zorbel3_backup* backup) {
  if (backup == nullptr) return ZORBEL_OK;
  zorbel3* source = backup->srcDb;
  zorbel3* destination = backup->destDb;
  Btree* sourceBtree = backup->src;
  zorbel3MutexEnter(source->mutex);
  zorbel3BtreeEnter(sourceBtree);
  if (destination != nullptr) zorbel3MutexEnter(destination->mutex);
  const int rc = zorbel3BtreeBackupFinish(backup);
  if (destination != nullptr) {
    zorbel3Error(destination, rc);
    zorbel3_free(backup);
    // A connection closed meanwhile is finished off once nothing uses it.
    zorbel3LeaveMutexAndCloseZombie(destination);
  }
  zorbel3BtreeLeave(sourceBtree);
  zorbel3LeaveMutexAndCloseZombie(source);
  return rc;
}

extern "C" int zorbel3_backup_remaining(zorbel3_backup* backup) {
  if (backup == nullptr) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // logged; there is no count to give
    return 0;
  }
  return backup->remaining;
}

extern "C" int zorbel3_backup_pagecount(zorbel3_backup* backup) {
  if (backup == nullptr) {
    zorbel::ignoreResult(ZORBEL_MISUSE_BKPT);  // logged; there is no count to give
    return 0;
  }
  return backup->pageCount;
}
