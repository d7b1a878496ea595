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
#include "zorbel3/schema/schema.h"
#include "zorbel3/zorbel3.h"

namespace {

// The B-tree of database `name` of `db`, or null with the error recorded on
// `errorDb` (the destination connection). The temporary database is opened
// when it is named and not open yet.
Btree* findBtree(zorbel3* errorDb, zorbel3* db, const char* name) {
  const int slot = zorbel3FindDbName(db, name);
  if (slot == 1) {
    ParseContext parse;
    zorbel3ParseInit(&parse, db);
    if (zorbel3OpenTempDatabase(&parse) != 0) {
      const int rc = parse.rc != ZORBEL_OK ? parse.rc : ZORBEL_NOMEM;
      if (parse.errorMessage != nullptr) {
        zorbel3ErrorWithMsg(errorDb, rc, "%s", parse.errorMessage);
      } else {
        zorbel3Error(errorDb, rc);
      }
      zorbel3ParserReset(&parse);
      return nullptr;
    }
    zorbel3ParserReset(&parse);
  }
  if (slot < 0 || db->dbs[slot].btree == nullptr) {
    zorbel3ErrorWithMsg(errorDb, ZORBEL_ERROR, "unknown database %s", name);
    return nullptr;
  }
  return db->dbs[slot].btree;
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
  // The destination's catalog now describes a file that is gone.
  if (completed) zorbel3ResetAllSchemasOfConnection(backup->destDb);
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
