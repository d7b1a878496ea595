// The pager's side of the write-ahead log: switching a database into WAL mode
// and out of it, starting read transactions on a log snapshot, handing dirty
// pages to the log (spills and commits), rolling a transaction back by
// forgetting its frames, and running checkpoints.
//
// In WAL mode the database file is never written inside a transaction, and
// the pager keeps its shared lock on the database file for as long as the log
// is open: that lock is what tells the last connection to close (the only one
// that can take the exclusive lock) that it may checkpoint and remove the log.
#include <cstring>

#include "zorbel3/core/mem.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/paging/paging_int.h"

namespace {

// Takes the exclusive lock of an exclusive-mode pager; a failure leaves it
// shared.
int pagerExclusiveLock(Pager* pager) {
  const uint8_t old = pager->lock;
  int rc = pagerLockDb(pager, LOCK_EXCLUSIVE);
  if (rc != ZORBEL_OK) zorbel::ignoreResult(pagerUnlockDb(pager, old));  // back to where it was
  return rc;
}

// Opens the log of the database (`pagerOpenWal`).
int pagerOpenWal(Pager* pager) {
  if (pager->exclusiveMode) {
    int rc = pagerExclusiveLock(pager);
    if (rc != ZORBEL_OK) return rc;
  }
  int rc = zorbel3WalOpen(pager->vfs, pager->fd, pager->walName, pager->exclusiveMode,
                          pager->journalSizeLimit, &pager->wal);
  if (rc == ZORBEL_OK) zorbel3PagerSetMmapLimit(pager, pager->mmapLimit);
  return rc;
}

// The undo step of a WAL rollback for one page: a page nobody else holds is
// dropped from the cache; one still referenced is read again.
int pagerUndoCallback(void* arg, uint32_t pageNumber) {
  auto* pager = static_cast<Pager*>(arg);
  PageHeader* page = zorbel3PagerLookup(pager, pageNumber);
  if (page == nullptr) return ZORBEL_OK;
  if (page->refCount == 1) {
    zorbel3PcacheDrop(page);
    return ZORBEL_OK;
  }
  int rc = readDbPage(page);
  if (rc == ZORBEL_OK && pager->reinit != nullptr) pager->reinit(page);
  zorbel3PcacheRelease(page);
  // The page went back to an older image the backups cannot be handed.
  pagerBackupRestart(pager);
  return rc;
}

}  // namespace

bool zorbel3PagerWalSupported(Pager* pager) {
  if (pager->noLock || !isOpen(pager->fd)) return false;
  const zorbel3_file_methods* methods = pager->fd->pMethods;
  return pager->exclusiveMode || (methods->iVersion >= 2 && methods->xShmMap != nullptr);
}

int zorbel3PagerOpenWal(Pager* pager, bool* alreadyOpen) {
  *alreadyOpen = false;
  if (pager->tempFile || pager->wal != nullptr) {
    *alreadyOpen = true;
    return ZORBEL_OK;
  }
  if (!zorbel3PagerWalSupported(pager)) return ZORBEL_CANTOPEN;
  zorbel3OsClose(pager->jfd);
  int rc = pagerOpenWal(pager);
  if (rc == ZORBEL_OK) {
    pager->journalMode = JOURNAL_MODE_WAL;
    pager->state = PAGER_IDLE;
  }
  return rc;
}

int zorbel3PagerLeaveWal(Pager* pager) {
  int rc = ZORBEL_OK;
  if (pager->wal == nullptr) {
    // The log may exist without this pager having opened it: it must be
    // checkpointed before the database is used without it.
    rc = pagerLockDb(pager, LOCK_SHARED);
    int exists = 0;
    if (rc == ZORBEL_OK) {
      rc = zorbel3OsAccess(pager->vfs, pager->walName, ZORBEL_ACCESS_EXISTS, &exists);
    }
    if (rc == ZORBEL_OK && exists != 0) rc = pagerOpenWal(pager);
  }
  if (rc == ZORBEL_OK && pager->wal != nullptr) {
    rc = pagerExclusiveLock(pager);
    if (rc == ZORBEL_OK) {
      rc = zorbel3WalClose(pager->wal, pager->ckptSyncFlags, pager->pageSize, pager->tmpSpace);
      pager->wal = nullptr;
      zorbel3PagerSetMmapLimit(pager, pager->mmapLimit);
      if (rc != ZORBEL_OK && !pager->exclusiveMode) {
        zorbel::ignoreResult(pagerUnlockDb(pager, LOCK_SHARED));  // the lock only shrinks
      }
    }
  }
  return rc;
}

int pagerBeginReadTransaction(Pager* pager) {
  zorbel3WalEndReadTransaction(pager->wal);
  bool changed = false;
  int rc = zorbel3WalBeginReadTransaction(pager->wal, &changed);
  if (rc != ZORBEL_OK || changed) {
    pagerReset(pager);
    pagerReleaseAllMappings(pager);
  }
  return rc;
}

int pagerWalFrames(Pager* pager, PageHeader* list, uint32_t pageCount, bool isCommit) {
  if (isCommit) {
    // Pages past the end of the committed database are not written.
    PageHeader** link = &list;
    while (*link != nullptr) {
      if ((*link)->pageNumber > pageCount) {
        *link = (*link)->writeNext;
      } else {
        link = &(*link)->writeNext;
      }
    }
  }
  if (list == nullptr) return ZORBEL_OK;
  for (PageHeader* page = list; page != nullptr; page = page->writeNext) {
    pager->stats[PAGER_STAT_WRITE]++;
  }
  if (list->pageNumber == 1) pagerWriteChangecounter(list);
  int rc =
      zorbel3WalFrames(pager->wal, pager->pageSize, list, pageCount, isCommit, pager->walSyncFlags);
  if (rc == ZORBEL_OK && pager->backups != nullptr) {
    for (PageHeader* page = list; page != nullptr; page = page->writeNext) {
      pagerBackupUpdate(pager, page->pageNumber, page->data);
    }
  }
  return rc;
}

int pagerRollbackWal(Pager* pager) {
  pager->dbPages = pager->origPages;
  int rc = zorbel3WalUndo(pager->wal, pagerUndoCallback, pager);
  PageHeader* list = zorbel3PcacheSortedDirtyList(pager->cache);
  while (rc == ZORBEL_OK && list != nullptr) {
    PageHeader* next = list->writeNext;
    rc = pagerUndoCallback(pager, list->pageNumber);
    list = next;
  }
  return rc;
}

int zorbel3PagerRunCheckpoint(Pager* pager, const PagerInterrupt* interrupt, int mode,
                              int* logFrames, int* checkpointedFrames) {
  if (pager->wal == nullptr) return ZORBEL_OK;
  PagerBusyFn busy = mode == ZORBEL_CHECKPOINT_PASSIVE ? nullptr : pager->busy;
  return zorbel3WalCheckpoint(pager->wal, interrupt, mode, busy, pager->busyArg,
                              pager->ckptSyncFlags, pager->pageSize, pager->tmpSpace, logFrames,
                              checkpointedFrames);
}

int zorbel3PagerWalCallback(Pager* pager) {
  return pager->wal != nullptr ? zorbel3WalCallback(pager->wal) : 0;
}

bool zorbel3PagerUseWal(Pager* pager) { return pager->wal != nullptr; }

zorbel3_file* zorbel3PagerJournalFile(Pager* pager) {
  return pager->wal != nullptr ? zorbel3WalFile(pager->wal) : pager->jfd;
}
