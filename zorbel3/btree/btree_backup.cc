// Online backup at the B-tree level: copying a database page by page into
// another one, a step at a time, while the source stays in use; keeping the
// copy current with the pages the source pager writes in between (the pager
// calls backupUpdate for every one) and starting over when the source changed
// in a way page updates do not cover (backupRestart); and the whole-file copy
// VACUUM uses. The public zorbel3_backup_* functions (api/backup.cc) wrap the
// step and finish below with the connections' mutexes and error state.
//
// The destination is written through its pager inside a write transaction
// held from the first step to the last, so a power cut or an error leaves it
// as it was; pages of different sizes are split or joined by byte offset, so
// a source of 1024-byte pages can go into a file of 4096-byte pages.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree_int.h"
#include "zorbel3/os/os.h"

namespace {

// Results after which a backup may take another step.
bool isFatal(int rc) {
  return rc != ZORBEL_OK && (rc & 0xFF) != ZORBEL_BUSY && (rc & 0xFF) != ZORBEL_LOCKED;
}

void backupUpdate(zorbel3_backup* first, uint32_t pageNumber, const void* data);
void backupRestart(zorbel3_backup* first);

constexpr PagerBackupHooks kBackupHooks = {backupUpdate, backupRestart};

// Copies source page `sourcePage` (`data`) into every destination page its
// bytes cover. `update` marks a copy of a page the source wrote after this
// backup had copied it.
int backupOnePage(zorbel3_backup* backup, uint32_t sourcePage, const uint8_t* data, bool update) {
  Pager* destPager = zorbel3BtreePager(backup->dest);
  const int64_t sourceSize = zorbel3BtreeGetPageSize(backup->src);
  const int64_t destSize = zorbel3BtreeGetPageSize(backup->dest);
  const int64_t copy = sourceSize < destSize ? sourceSize : destSize;
  // An in-memory destination cannot change its page size.
  if (sourceSize != destSize && zorbel3PagerIsMemdb(destPager)) return ZORBEL_READONLY;
  const uint32_t destLockByte = zorbel3PendingBytePage(static_cast<int>(destSize));
  const int64_t end = int64_t{sourcePage} * sourceSize;
  int rc = ZORBEL_OK;
  for (int64_t offset = end - sourceSize; rc == ZORBEL_OK && offset < end; offset += destSize) {
    const auto destPage = static_cast<uint32_t>(offset / destSize + 1);
    if (destPage == destLockByte) continue;
    PageHeader* page = nullptr;
    rc = zorbel3PagerGetPage(destPager, destPage, &page, 0);
    if (rc == ZORBEL_OK) rc = zorbel3PagerWrite(page);
    if (rc == ZORBEL_OK) {
      auto* out = static_cast<uint8_t*>(page->data) + offset % destSize;
      std::memcpy(out, data + offset % sourceSize, static_cast<size_t>(copy));
      // The B-tree record of the page no longer describes its bytes.
      static_cast<uint8_t*>(page->extra)[0] = 0;
      if (offset == 0 && !update) {
        zorbel::btreePut4(out + kHeaderPageCount, backup->src->bt->pageCount);
      }
    }
    zorbel3PagerUnref(page);
  }
  return rc;
}

void backupUpdate(zorbel3_backup* first, uint32_t pageNumber, const void* data) {
  for (zorbel3_backup* backup = first; backup != nullptr; backup = backup->nextBackup) {
    if (isFatal(backup->rc) || pageNumber >= backup->nextPage) continue;
    zorbel3_mutex* mutex = backup->destDb != nullptr ? backup->destDb->mutex : nullptr;
    zorbel3MutexEnter(mutex);
    const int rc = backupOnePage(backup, pageNumber, static_cast<const uint8_t*>(data), true);
    zorbel3MutexLeave(mutex);
    if (rc != ZORBEL_OK) backup->rc = rc;
  }
}

void backupRestart(zorbel3_backup* first) {
  for (zorbel3_backup* backup = first; backup != nullptr; backup = backup->nextBackup) {
    backup->nextPage = 1;
  }
}

// The end of a completed copy: the destination commits with its new size
// (one page of its own size for an empty source).
int finishDestination(zorbel3_backup* backup, uint32_t sourcePages, bool emptySource) {
  Btree* dest = backup->dest;
  Pager* destPager = zorbel3BtreePager(dest);
  Pager* sourcePager = zorbel3BtreePager(backup->src);
  const int64_t sourceSize = zorbel3BtreeGetPageSize(backup->src);
  const int64_t destSize = zorbel3BtreeGetPageSize(dest);
  const uint32_t destLockByte = zorbel3PendingBytePage(static_cast<int>(destSize));
  int rc = ZORBEL_OK;
  if (emptySource || sourceSize >= destSize) {
    zorbel3PagerShrinkImage(
        destPager, emptySource ? 1 : sourcePages * static_cast<uint32_t>(sourceSize / destSize));
    rc = zorbel3PagerCommitPhaseOne(destPager, nullptr, false);
  } else {
    const auto ratio = static_cast<uint32_t>(destSize / sourceSize);
    uint32_t destPages = (sourcePages + ratio - 1) / ratio;
    if (destPages == destLockByte) destPages--;
    // Every destination page from the new end on goes into the journal
    // first, so that the file may be cut and written directly below.
    const uint32_t current = zorbel3PagerPageTotal(destPager);
    for (uint32_t number = destPages; rc == ZORBEL_OK && number <= current; number++) {
      if (number == destLockByte || number == 0) continue;
      PageHeader* page = nullptr;
      rc = zorbel3PagerGetPage(destPager, number, &page, 0);
      if (rc == ZORBEL_OK) rc = zorbel3PagerWrite(page);
      zorbel3PagerUnref(page);
    }
    if (rc == ZORBEL_OK) rc = zorbel3PagerCommitPhaseOne(destPager, nullptr, true);
    // The source bytes that fall into the destination's lock-byte page range
    // (which the pager never writes) go to the file directly.
    zorbel3_file* file = zorbel3PagerFile(destPager);
    const int64_t imageBytes = sourceSize * sourcePages;
    const int64_t pending = zorbel3PendingByte;
    const int64_t end = pending + destSize < imageBytes ? pending + destSize : imageBytes;
    for (int64_t offset = pending + sourceSize; rc == ZORBEL_OK && offset < end;
         offset += sourceSize) {
      PageHeader* page = nullptr;
      rc = zorbel3PagerGetPage(sourcePager, static_cast<uint32_t>(offset / sourceSize + 1), &page,
                               0);
      if (rc == ZORBEL_OK) {
        rc = zorbel3OsWrite(file, page->data, static_cast<int>(sourceSize), offset);
      }
      zorbel3PagerUnref(page);
    }
    int64_t fileBytes = 0;
    if (rc == ZORBEL_OK) rc = zorbel3OsFileSize(file, &fileBytes);
    if (rc == ZORBEL_OK && fileBytes > imageBytes) rc = zorbel3OsTruncate(file, imageBytes);
    if (rc == ZORBEL_OK) rc = zorbel3PagerSync(destPager, nullptr);
  }
  if (rc == ZORBEL_OK) rc = zorbel3BtreeCommitPhaseTwo(dest, false);
  return rc;
}

}  // namespace

int zorbel3BtreeBackupStep(zorbel3_backup* backup, int pages, bool* completed) {
  *completed = false;
  if (isFatal(backup->rc)) return backup->rc;
  Btree* src = backup->src;
  Btree* dest = backup->dest;
  BtreeShared* sourceShared = src->bt;
  Pager* sourcePager = sourceShared->pager;
  zorbel3BtreeEnter(src);
  int rc = ZORBEL_OK;
  // A writer on the source would hand this step pages it may still roll
  // back (the whole-file copy of VACUUM runs inside its own transaction).
  if (backup->destDb != nullptr && sourceShared->inTransaction == TRANS_WRITE) rc = ZORBEL_BUSY;
  bool closeSourceTransaction = false;
  if (rc == ZORBEL_OK && src->inTrans == TRANS_NONE) {
    rc = zorbel3BtreeBeginTrans(src, 0);
    closeSourceTransaction = rc == ZORBEL_OK;
  }
  if (rc == ZORBEL_OK && !backup->destLocked) {
    // Only running out of memory counts: a destination that keeps its page
    // size is copied into by byte offset.
    const int sizeRc = zorbel3BtreeSetPageSize(dest, zorbel3BtreeGetPageSize(src), -1, false);
    if (sizeRc == ZORBEL_NOMEM) rc = ZORBEL_NOMEM;
    if (rc == ZORBEL_OK) rc = zorbel3BtreeBeginTrans(dest, 2);
    if (rc == ZORBEL_OK) {
      backup->destLocked = 1;
      zorbel3BtreeGetMeta(dest, kMetaSchemaCookie, &backup->destSchemaVersion);
    }
  }
  const int sourceSize = zorbel3BtreeGetPageSize(src);
  const int destSize = zorbel3BtreeGetPageSize(dest);
  const bool destWal = zorbel3PagerJournalModeOf(zorbel3BtreePager(dest)) == JOURNAL_MODE_WAL;
  if (rc == ZORBEL_OK && destWal && sourceSize != destSize) rc = ZORBEL_READONLY;

  uint32_t sourcePages = sourceShared->pageCount;
  const uint32_t sourceLockByte = zorbel3PendingBytePage(sourceSize);
  for (int copied = 0;
       rc == ZORBEL_OK && (pages < 0 || copied < pages) && backup->nextPage <= sourcePages;
       copied++) {
    const uint32_t number = backup->nextPage;
    if (number != sourceLockByte) {
      PageHeader* page = nullptr;
      rc = zorbel3PagerGetPage(sourcePager, number, &page, PAGER_GET_READONLY);
      if (rc == ZORBEL_OK) {
        rc = backupOnePage(backup, number, static_cast<const uint8_t*>(page->data), false);
      }
      zorbel3PagerUnref(page);
    }
    if (rc == ZORBEL_OK) backup->nextPage++;
  }
  if (rc == ZORBEL_OK) {
    backup->pageCount = static_cast<int>(sourcePages);
    backup->remaining = static_cast<int>(sourcePages + 1 - backup->nextPage);
    if (backup->nextPage > sourcePages) {
      rc = ZORBEL_DONE;
    } else if (!backup->attached) {
      zorbel3_backup** head = zorbel3PagerBackupPtr(sourcePager);
      zorbel3PagerSetBackupHooks(sourcePager, &kBackupHooks);
      backup->nextBackup = *head;
      *head = backup;
      backup->attached = 1;
    }
  }
  if (rc == ZORBEL_DONE) {
    rc = ZORBEL_OK;
    const bool emptySource = sourcePages == 0;
    if (emptySource) {
      // An empty source makes an empty database of one page, in the
      // destination's page size.
      dest->bt->pageCount = 0;
      rc = btreeNewDatabase(dest->bt);
      sourcePages = 1;
    }
    if (rc == ZORBEL_OK) {
      rc = zorbel3BtreeUpdateMeta(dest, kMetaSchemaCookie, backup->destSchemaVersion + 1);
    }
    if (rc == ZORBEL_OK) {
      *completed = true;
      if (destWal) rc = zorbel3BtreeSetVersion(dest, 2);
    }
    if (rc == ZORBEL_OK) rc = finishDestination(backup, sourcePages, emptySource);
    if (rc == ZORBEL_OK) rc = ZORBEL_DONE;
  }
  if (closeSourceTransaction) {
    // A read transaction commits without writing; nothing can fail here
    // that the step has to report.
    zorbel::ignoreResult(zorbel3BtreeCommitPhaseOne(src, nullptr));
    zorbel::ignoreResult(zorbel3BtreeCommitPhaseTwo(src, false));
  }
  if (rc == ZORBEL_IOERR_NOMEM) rc = ZORBEL_NOMEM;
  backup->rc = rc;
  zorbel3BtreeLeave(src);
  return rc;
}

int zorbel3BtreeBackupFinish(zorbel3_backup* backup) {
  Btree* src = backup->src;
  zorbel3BtreeEnter(src);
  if (backup->destDb != nullptr) src->backupCount--;
  if (backup->attached) {
    for (zorbel3_backup** link = zorbel3PagerBackupPtr(src->bt->pager); *link != nullptr;
         link = &(*link)->nextBackup) {
      if (*link == backup) {
        *link = backup->nextBackup;
        break;
      }
    }
    backup->attached = 0;
  }
  // Errors of the rollback cannot change what the backup reports; the
  // pager discards its state on a failed rollback anyway.
  zorbel::ignoreResult(zorbel3BtreeRollback(backup->dest, ZORBEL_OK, false));
  const int rc = backup->rc == ZORBEL_DONE ? ZORBEL_OK : backup->rc;
  zorbel3BtreeLeave(src);
  return rc;
}

void zorbel3BtreeCountBackup(Btree* source, int change) {
  zorbel3BtreeEnter(source);
  source->backupCount += change;
  zorbel3BtreeLeave(source);
}

bool zorbel3BtreeIsInBackup(const Btree* handle) { return handle->backupCount > 0; }

int zorbel3BtreeCopyDatabase(Btree* dest, Btree* src) {
  zorbel3BtreeEnter(src);
  zorbel3BtreeEnter(dest);
  int rc = ZORBEL_OK;
  // Tell the file how large it is about to be (a hint; most files ignore it).
  zorbel3_file* file = zorbel3PagerFile(dest->bt->pager);
  if (file != nullptr && file->pMethods != nullptr) {
    int64_t bytes = int64_t{src->bt->pageSize} * src->bt->pageCount;
    rc = zorbel3OsFileControl(file, ZORBEL_FCNTL_OVERWRITE, &bytes);
    if (rc == ZORBEL_NOTFOUND) rc = ZORBEL_OK;
  }
  if (rc == ZORBEL_OK) {
    zorbel3_backup copy{};
    copy.src = src;
    copy.srcDb = src->db;
    copy.dest = dest;
    copy.nextPage = 1;
    bool completed = false;
    zorbel::ignoreResult(zorbel3BtreeBackupStep(&copy, 0x7FFFFFFF, &completed));  // kept in copy.rc
    rc = zorbel3BtreeBackupFinish(&copy);
    if (rc == ZORBEL_OK) {
      dest->bt->flags &= static_cast<uint16_t>(~BTS_PAGESIZE_FIXED);
    } else if (!zorbel3PagerIsMemdb(dest->bt->pager)) {
      zorbel3PcacheDropAll(zorbel3PagerCache(dest->bt->pager));
    }
  }
  zorbel3BtreeLeave(dest);
  zorbel3BtreeLeave(src);
  return rc;
}
