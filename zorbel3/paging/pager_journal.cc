// Writing the rollback journal and committing: journal headers and checksums,
// the journal sync with its header rewrite, writing dirty pages to the database
// file, spilling, the change counter, the master-journal record, commit phases
// one and two, finalising the journal at the end of a transaction, and starting
// a write transaction.
//
// Durability rests on the order kept here: every original page image reaches
// the journal and the journal is synced (with its record count written only
// after the records themselves are durable) before the database file is
// written; the journal is invalidated only after the database file is synced.
#include <cstring>

#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/paging/paging_int.h"

// The new value comes from fileChangeBytes, not from the page, so stamping page 1 twice before it
// is written does not count twice: with 41 remembered, pagerIncrChangecounter and then
// pagerWritePagelist both store 42. The remembered bytes move on after the write.
void pagerWriteChangecounter(PageHeader* page) {
  Pager* pager = page->pager;
  auto* data = static_cast<unsigned char*>(page->data);
  uint32_t counter = get4(pager->fileChangeBytes) + 1;
  put4(data + kDbHeaderChangeCounter, counter);
  put4(data + kDbHeaderVersionValidFor, counter);
  put4(data + kDbHeaderWriterVersion, kLibraryVersionNumber);
}

namespace {

int pagerIncrChangecounter(Pager* pager) {
  // Runs once per transaction, and an empty database has no page 1 to stamp.
  if (pager->changeCountDone || pager->dbPages == 0) return ZORBEL_OK;
  PageHeader* first = nullptr;
  int rc = zorbel3PagerGetPage(pager, 1, &first, 0);
  // Page 1 is made writable before its bytes change, so that its original image can reach the
  // journal first.
  if (rc == ZORBEL_OK) rc = zorbel3PagerWrite(first);
  if (rc == ZORBEL_OK) {
    pagerWriteChangecounter(first);
    pager->changeCountDone = true;
  }
  zorbel3PagerUnref(first);
  return rc;
}

int writeMasterJournal(Pager* pager, const char* master) {
  if (master == nullptr || pager->journalMode == JOURNAL_MODE_MEMORY || !isOpen(pager->jfd) ||
      isMemJournal(pager->jfd)) {
    return ZORBEL_OK;
  }
  // Remembered for zorbel3PagerFinishCommit, which passes it on so that a persistent journal is
  // truncated instead of merely having its header zeroed.
  pager->setMaster = true;
  uint32_t length = static_cast<uint32_t>(std::strlen(master));
  uint32_t checksum = 0;
  for (uint32_t i = 0; i < length; i++) {
    // Bytes count as signed, so 0xC3 adds -61, and the sum wraps modulo 2^32. A reader must add
    // them the same way for names outside ASCII.
    checksum += static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(master[i])));
  }
  // With full sync the record starts on a sector boundary: offset 5000 with 512-byte sectors moves
  // to 5120.
  if (pager->fullSync) pager->journalOffset = journalHdrOffset(pager);
  int64_t offset = pager->journalOffset;
  unsigned char word[4];
  // The record is this page number, the name, its length, the checksum and the magic: 4 + length +
  // 4 + 4 + 8 bytes, which is the length + 20 added below. A 30-byte name written at 5120 ends at
  // 5170.
  put4(word, zorbel3PendingBytePage(pager->pageSize));
  int rc = zorbel3OsWrite(pager->jfd, word, 4, offset);
  if (rc == ZORBEL_OK)
    rc = zorbel3OsWrite(pager->jfd, master, static_cast<int>(length), offset + 4);
  put4(word, length);
  if (rc == ZORBEL_OK) rc = zorbel3OsWrite(pager->jfd, word, 4, offset + 4 + length);
  put4(word, checksum);
  if (rc == ZORBEL_OK) rc = zorbel3OsWrite(pager->jfd, word, 4, offset + 8 + length);
  if (rc == ZORBEL_OK) rc = zorbel3OsWrite(pager->jfd, kJournalMagic, 8, offset + 12 + length);
  if (rc != ZORBEL_OK) return rc;
  pager->journalOffset += length + 20;
  int64_t journalBytes = 0;
  rc = zorbel3OsFileSize(pager->jfd, &journalBytes);
  // The record has to be the last thing in the file, so the rest of a longer, older journal is cut
  // off.
  if (rc == ZORBEL_OK && journalBytes > pager->journalOffset) {
    rc = zorbel3OsTruncate(pager->jfd, pager->journalOffset);
  }
  return rc;
}

// Invalidates the journal's first header so that the journal is no longer hot.
int zeroJournalHdr(Pager* pager, bool doTruncate) {
  // Offset 0 means this transaction wrote nothing to the journal, so there is no header to
  // invalidate.
  if (pager->journalOffset == 0) return ZORBEL_OK;
  int rc = ZORBEL_OK;
  int64_t limit = pager->journalSizeLimit;
  // Truncation also removes a master-journal record at the end of the file, which zeroing the
  // header would leave behind; callers pass true for that case.
  if (doTruncate || limit == 0) {
    rc = zorbel3OsTruncate(pager->jfd, 0);
  } else {
    static constexpr unsigned char kZeros[kJournalHeaderBytes] = {};
    rc = zorbel3OsWrite(pager->jfd, kZeros, kJournalHeaderBytes, 0);
  }
  // The invalid header is made durable here because it is what ends the transaction; shortening to
  // the limit afterwards just saves space.
  if (rc == ZORBEL_OK && !pager->noSync) {
    rc = zorbel3OsSync(pager->jfd, ZORBEL_SYNC_DATAONLY | pager->syncFlags);
  }
  if (rc == ZORBEL_OK && limit > 0) {
    int64_t bytes = 0;
    rc = zorbel3OsFileSize(pager->jfd, &bytes);
    if (rc == ZORBEL_OK && bytes > limit) rc = zorbel3OsTruncate(pager->jfd, limit);
  }
  return rc;
}

// Whether a commit must write a temporary database's file: only when enough of
// its cache is dirty that keeping everything in memory stops paying.
bool pagerFlushOnCommit(Pager* pager, bool commit) {
  if (!pager->tempFile) return true;
  if (!commit) return false;
  if (!isOpen(pager->fd)) return false;
  int limit = zorbel3PcachePageLimit(pager->cache);
  if (limit <= 0) return false;
  // Integer division makes this "at least 25 percent": with a limit of 200 pages, 49 dirty ones
  // give 24 and stay in memory, while 50 give 25 and are written. The 64-bit product avoids
  // overflow.
  return static_cast<int64_t>(zorbel3PcacheDirtyCount(pager->cache)) * 100 / limit > 24;
}

}  // namespace

// Samples every 200th byte from the end instead of the whole page: for 1024 bytes these are 824,
// 624, 424, 224 and 24. The seed, new for each header, keeps records left from an older journal
// from matching.
uint32_t pagerCksum(const Pager* pager, const unsigned char* data) {
  uint32_t checksum = pager->checksumSeed;
  for (int i = pager->pageSize - 200; i > 0; i -= 200) checksum += data[i];
  return checksum;
}

int64_t journalHdrOffset(const Pager* pager) {
  int64_t offset = pager->journalOffset;
  int64_t sector = pager->sectorSize;
  if (offset == 0) return 0;
  // Rounds up to a sector boundary and leaves an exact multiple alone: with 512-byte sectors, 512
  // stays 512 and 513 becomes 1024.
  return ((offset - 1) / sector + 1) * sector;
}

int writeJournalHdr(Pager* pager) {
  int headerBytes = static_cast<int>(pager->sectorSize);
  // The header is built in tmpSpace, which is one page long, so a larger sector is filled by
  // several writes.
  if (headerBytes > pager->pageSize) headerBytes = pager->pageSize;
  for (int i = 0; i < pager->savepointCount; i++) {
    // Savepoints opened since the last header record where its records end, because from here on a
    // new header interrupts them.
    if (pager->savepoints[i].headerOffset == 0) {
      pager->savepoints[i].headerOffset = pager->journalOffset;
    }
  }
  pager->journalOffset = journalHdrOffset(pager);
  // pagerSyncJournal returns to this position to fill in the magic and the record count.
  pager->segmentOffset = pager->journalOffset;
  unsigned char* header = pager->tmpSpace;
  std::memset(header, 0, static_cast<size_t>(headerBytes));
  // Where no later rewrite is needed, the header is complete at once, with an all-ones count in
  // place of the real one. Otherwise magic and count stay zero until pagerSyncJournal, so a crash
  // before then leaves no header that looks valid.
  if (pager->noSync || pager->journalMode == JOURNAL_MODE_MEMORY || isMemJournal(pager->jfd) ||
      (zorbel3OsDeviceCharacteristics(pager->fd) & ZORBEL_IOCAP_SAFE_APPEND) != 0) {
    std::memcpy(header, kJournalMagic, 8);
    put4(header + kJournalHeaderRecords, 0xffffffffu);
  }
  uint32_t seed = 0;
  zorbel3_randomness(4, &seed);
  pager->checksumSeed = seed;
  put4(header + kJournalHeaderSeed, seed);
  put4(header + kJournalHeaderOrigPages, pager->origPages);
  put4(header + kJournalHeaderSectorSize, pager->sectorSize);
  put4(header + kJournalHeaderPageSize, static_cast<uint32_t>(pager->pageSize));
  int rc = ZORBEL_OK;
  // Repeats the header until the sector is full: a 4096-byte sector with 1024-byte pages takes
  // four writes.
  for (uint32_t written = 0; rc == ZORBEL_OK && written < pager->sectorSize;
       written += static_cast<uint32_t>(headerBytes)) {
    rc = zorbel3OsWrite(pager->jfd, header, headerBytes, pager->journalOffset + written);
  }
  if (rc == ZORBEL_OK) pager->journalOffset += pager->sectorSize;
  return rc;
}

int pagerOpenTempIfNeeded(Pager* pager) {
  if (isOpen(pager->fd)) return ZORBEL_OK;
  // A temporary file has to be writable whatever the open flags said, so the read-only bit is
  // removed after the extras are added.
  int flags = pager->openFlags | kOpenTempDbExtra;
  flags &= ~ZORBEL_OPEN_READONLY;
  return zorbel3OsOpen(pager->vfs, nullptr, pager->fd, flags, nullptr);
}

// Afterwards the database file may be overwritten. The exclusive lock comes first, as no reader
// may see the file during those writes. With newHeader the journal goes on in a fresh segment,
// which a spill in mid-transaction needs and a commit does not.
int pagerSyncJournal(Pager* pager, bool newHeader) {
  int rc = zorbel3PagerExclusiveLock(pager);
  if (rc != ZORBEL_OK) return rc;
  if (!pager->noSync && isOpen(pager->jfd) && pager->journalMode != JOURNAL_MODE_MEMORY) {
    int device = zorbel3OsDeviceCharacteristics(pager->fd);
    if ((device & ZORBEL_IOCAP_SAFE_APPEND) == 0) {
      // A stale header left at the next sector boundary by an older, longer
      // journal would be taken for a later segment during playback.
      int64_t next = journalHdrOffset(pager);
      unsigned char magic[8];
      rc = zorbel3OsRead(pager->jfd, magic, 8, next);
      if (rc == ZORBEL_OK && std::memcmp(magic, kJournalMagic, 8) == 0) {
        static constexpr unsigned char kZero = 0;
        // One zero byte is enough to spoil the magic.
        rc = zorbel3OsWrite(pager->jfd, &kZero, 1, next);
      }
      // A short read means that the journal ends before that boundary, so no old header is there.
      if (rc != ZORBEL_OK && rc != ZORBEL_IOERR_SHORT_READ) return rc;
      unsigned char header[12];
      std::memcpy(header, kJournalMagic, 8);
      put4(header + kJournalHeaderRecords, pager->recordCount);
      // This extra sync makes the records durable before the count that vouches for them. A device
      // that keeps writes in order does not need it.
      if (pager->fullSync && (device & ZORBEL_IOCAP_SEQUENTIAL) == 0) {
        rc = zorbel3OsSync(pager->jfd, pager->syncFlags);
        if (rc != ZORBEL_OK) return rc;
      }
      rc = zorbel3OsWrite(pager->jfd, header, 12, pager->segmentOffset);
      if (rc != ZORBEL_OK) return rc;
    }
    if ((device & ZORBEL_IOCAP_SEQUENTIAL) == 0) {
      int flags = pager->syncFlags;
      // The journal's length was made durable by earlier steps or does not matter to a full sync
      // of its data, so the cheaper data-only form is added to it.
      if (flags == ZORBEL_SYNC_FULL) flags |= ZORBEL_SYNC_DATAONLY;
      rc = zorbel3OsSync(pager->jfd, flags);
      if (rc != ZORBEL_OK) return rc;
    }
    pager->segmentOffset = pager->journalOffset;
    if (newHeader && (device & ZORBEL_IOCAP_SAFE_APPEND) == 0) {
      // Counting restarts, since each header covers just the records of its own segment.
      pager->recordCount = 0;
      rc = writeJournalHdr(pager);
      if (rc != ZORBEL_OK) return rc;
    }
  } else {
    pager->segmentOffset = pager->journalOffset;
  }
  // The original images are covered by now, so pages that waited for the sync may be written.
  zorbel3PcacheResetNeedSync(pager->cache);
  pager->state = PAGER_WRITE_FILE;
  return ZORBEL_OK;
}

int pagerWritePagelist(Pager* pager, PageHeader* list) {
  int rc = pagerOpenTempIfNeeded(pager);
  // The size hint is sent once per growth, and just when the write is about to extend the file: by
  // a list of several pages or by a page past the last hint.
  if (rc == ZORBEL_OK && list != nullptr && pager->dbPages > pager->hintPages &&
      (list->writeNext != nullptr || list->pageNumber > pager->hintPages)) {
    zorbel3_int64 bytes = static_cast<zorbel3_int64>(pager->pageSize) * pager->dbPages;
    zorbel3OsFileControlHint(pager->fd, ZORBEL_FCNTL_SIZE_HINT, &bytes);
    pager->hintPages = pager->dbPages;
  }
  for (; rc == ZORBEL_OK && list != nullptr; list = list->writeNext) {
    uint32_t number = list->pageNumber;
    // Pages past the end of a shrunken database and pages marked as not worth writing are skipped,
    // although they remain in the list.
    if (number > pager->dbPages || (list->flags & PAGE_DONT_WRITE) != 0) continue;
    if (number == 1) pagerWriteChangecounter(list);
    // Page 1 starts at offset 0, and the cast comes before the multiplication so that large files
    // do not overflow 32 bits.
    int64_t offset = static_cast<int64_t>(number - 1) * pager->pageSize;
    rc = zorbel3OsWrite(pager->fd, list->data, pager->pageSize, offset);
    if (number == 1) {
      // Keeps the counter just written, from which the next call of pagerWriteChangecounter counts
      // on.
      std::memcpy(pager->fileChangeBytes,
                  static_cast<unsigned char*>(list->data) + kDbHeaderChangeCounter,
                  kDbHeaderChangeBytes);
    }
    if (number > pager->filePages) pager->filePages = number;
    pager->stats[PAGER_STAT_WRITE]++;
    if (rc == ZORBEL_OK) pagerBackupUpdate(pager, number, list->data);
  }
  return rc;
}

// Called by the cache to free a dirty page, and by zorbel3PagerFlush. Returning ZORBEL_OK without
// cleaning the page is a valid answer: the page simply stays dirty.
int pagerStress(void* arg, PageHeader* page) {
  auto* pager = static_cast<Pager*>(arg);
  if (pager->errCode != ZORBEL_OK) return ZORBEL_OK;
  // SPILLFLAG_OFF and SPILLFLAG_ROLLBACK forbid each spill; any other bit forbids just those that
  // would need a journal sync.
  if (pager->doNotSpill != 0 && ((pager->doNotSpill & (SPILLFLAG_OFF | SPILLFLAG_ROLLBACK)) != 0 ||
                                 (page->flags & PAGE_NEED_SYNC) != 0)) {
    return ZORBEL_OK;
  }
  pager->stats[PAGER_STAT_SPILL]++;
  // Cuts the page off from the dirty list, so that the writers below see a list of one.
  page->writeNext = nullptr;
  int rc = ZORBEL_OK;
  if (pagerUseWal(pager)) {
    // The log will receive the new content, so the old content must first be saved for any open
    // savepoint that could need it.
    rc = subjournalPageIfRequired(page);
    if (rc == ZORBEL_OK) rc = pagerWalFrames(pager, page, 0, false);
  } else {
    // Before the first write to the database file the state is still PAGER_WRITE_CACHE, and then
    // the sync is needed for its lock and its change of state even if this page itself does not
    // wait for one.
    if ((page->flags & PAGE_NEED_SYNC) != 0 || pager->state == PAGER_WRITE_CACHE) {
      rc = pagerSyncJournal(pager, true);
    }
    if (rc == ZORBEL_OK) rc = pagerWritePagelist(pager, page);
  }
  if (rc == ZORBEL_OK) zorbel3PcacheMakeClean(page);
  return pagerError(pager, rc);
}

int pagerTruncate(Pager* pager, uint32_t pages) {
  // Before PAGER_WRITE_FILE the exclusive lock and the journal sync are not assured, so the file
  // is left alone. PAGER_IDLE is let through as well.
  if (!isOpen(pager->fd) || (pager->state < PAGER_WRITE_FILE && pager->state != PAGER_IDLE)) {
    return ZORBEL_OK;
  }
  int64_t current = 0;
  int64_t wanted = static_cast<int64_t>(pager->pageSize) * pages;
  int rc = zorbel3OsFileSize(pager->fd, &current);
  if (rc == ZORBEL_OK && current != wanted) {
    if (current > wanted) {
      rc = zorbel3OsTruncate(pager->fd, wanted);
    } else if (current + pager->pageSize <= wanted) {
      std::memset(pager->tmpSpace, 0, static_cast<size_t>(pager->pageSize));
      // Writing just the last page extends the file: with 1024-byte pages, going from 3072 bytes
      // to 10 pages writes zeros at 9216. A gap smaller than one page is left as it is.
      rc = zorbel3OsWrite(pager->fd, pager->tmpSpace, pager->pageSize, wanted - pager->pageSize);
    }
  }
  if (rc == ZORBEL_OK) pager->filePages = pages;
  return rc;
}

int zorbel3PagerSync(Pager* pager, const char* masterName) {
  if (!isOpen(pager->fd)) return ZORBEL_OK;
  int rc = zorbel3OsFileControl(pager->fd, ZORBEL_FCNTL_SYNC, const_cast<char*>(masterName));
  // ZORBEL_NOTFOUND says that the VFS does not know this control, which is no failure.
  if (rc == ZORBEL_NOTFOUND) rc = ZORBEL_OK;
  if (rc == ZORBEL_OK && !pager->noSync) rc = zorbel3OsSync(pager->fd, pager->syncFlags);
  return rc;
}

int zorbel3PagerExclusiveLock(Pager* pager) {
  int rc = pager->errCode;
  // With a write-ahead log, writers do not touch the database file here, so no exclusive file lock
  // is taken.
  if (rc == ZORBEL_OK && !pagerUseWal(pager)) rc = pagerWaitOnLock(pager, LOCK_EXCLUSIVE);
  return rc;
}

int zorbel3PagerBeginWrite(Pager* pager, bool exclusive, bool subjournalInMemory) {
  if (pager->errCode != ZORBEL_OK) return pager->errCode;
  int rc = ZORBEL_OK;
  // In a later state the write transaction is already open and the call changes nothing.
  if (pager->state == PAGER_READ) {
    pager->subjInMemory = subjournalInMemory;
    if (pagerUseWal(pager)) {
      // In exclusive locking mode the database file itself is locked, and the
      // log needs no locks of its own from then on.
      if (pager->exclusiveMode && zorbel3WalExclusiveMode(pager->wal, -1) != 0) {
        rc = pagerLockDb(pager, LOCK_EXCLUSIVE);
        if (rc != ZORBEL_OK) return rc;
        zorbel3WalExclusiveMode(pager->wal, 1);
      }
      rc = zorbel3WalBeginWriteTransaction(pager->wal);
    } else {
      // The reserved lock is tried once: a busy writer is reported to the caller,
      // whose busy handler decides (waiting here could deadlock two writers).
      rc = pagerLockDb(pager, LOCK_RESERVED);
      if (rc == ZORBEL_OK && exclusive) rc = pagerWaitOnLock(pager, LOCK_EXCLUSIVE);
    }
    if (rc == ZORBEL_OK) {
      pager->state = PAGER_WRITE_LOCKED;
      // All three start at the current size: hintPages tracks the size hint, filePages the file as
      // it grows, and origPages goes into journal headers as the size to restore.
      pager->hintPages = pager->dbPages;
      pager->filePages = pager->dbPages;
      pager->origPages = pager->dbPages;
      pager->journalOffset = 0;
    }
  }
  return rc;
}

int zorbel3PagerCommitPhaseOne(Pager* pager, const char* masterName, bool noSync) {
  if (pager->errCode != ZORBEL_OK) return pager->errCode;
  // Without changed pages, or after phase one has been done, depending on the state, there may be
  // nothing to write; below PAGER_WRITE_CACHE this returns at once.
  if (pager->state < PAGER_WRITE_CACHE) return ZORBEL_OK;
  int rc = ZORBEL_OK;
  if (!pagerFlushOnCommit(pager, true)) {
    // The changes stay in the cache: backups cannot follow them page by page.
    pagerBackupRestart(pager);
  } else if (pagerUseWal(pager)) {
    PageHeader* list = zorbel3PcacheSortedDirtyList(pager->cache);
    PageHeader* first = nullptr;
    if (list == nullptr) {
      // Nothing changed, yet a commit must reach the log: page 1 stands in.
      rc = zorbel3PagerGetPage(pager, 1, &first, 0);
      if (rc == ZORBEL_OK) {
        list = first;
        list->writeNext = nullptr;
      }
    }
    // The non-zero page count and the last argument set this call apart from a spill, which passes
    // 0 and false.
    if (rc == ZORBEL_OK) rc = pagerWalFrames(pager, list, pager->dbPages, true);
    zorbel3PagerUnref(first);
    if (rc == ZORBEL_OK) zorbel3PcacheMakeAllClean(pager->cache);
  } else {
    // The order matters: page 1 must change before the journal is synced, as its original goes
    // there too, and the master record must be in the journal before that same sync.
    rc = pagerIncrChangecounter(pager);
    if (rc == ZORBEL_OK) rc = writeMasterJournal(pager, masterName);
    if (rc == ZORBEL_OK) rc = pagerSyncJournal(pager, false);
    if (rc == ZORBEL_OK) {
      rc = pagerWritePagelist(pager, zorbel3PcacheSortedDirtyList(pager->cache));
      if (rc == ZORBEL_OK) zorbel3PcacheMakeAllClean(pager->cache);
    }
    // Pages at the end may have been skipped as not worth writing, which leaves the file shorter
    // than the database, so it is extended here.
    if (rc == ZORBEL_OK && pager->dbPages > pager->filePages) {
      uint32_t pages = pager->dbPages;
      // The file is not extended merely to hold the pending-byte page: if that is the last page,
      // the target is one page less.
      if (pages == zorbel3PendingBytePage(pager->pageSize)) pages--;
      rc = pagerTruncate(pager, pages);
    }
    if (rc == ZORBEL_OK && !noSync) rc = zorbel3PagerSync(pager, masterName);
  }
  // Phase two has not run, so the journal is still there for a rollback.
  if (rc != ZORBEL_OK) return pagerError(pager, rc);
  pager->state = PAGER_WRITE_DONE;
  return ZORBEL_OK;
}

int zorbel3PagerFinishCommit(Pager* pager) {
  if (pager->errCode != ZORBEL_OK) return pager->errCode;
  if (pager->state == PAGER_WRITE_LOCKED && pager->exclusiveMode &&
      pager->journalMode == JOURNAL_MODE_PERSIST) {
    pager->state = PAGER_READ;  // nothing changed: no new data version
    return ZORBEL_OK;
  }
  pager->dataVersion++;
  // This is the step that makes the commit final, by ending the journal; a serious failure puts
  // the pager in the error state.
  return pagerError(pager, pagerEndTransaction(pager, pager->setMaster, true));
}

int pagerEndTransaction(Pager* pager, bool hasMaster, bool commit) {
  // There is no transaction to end if neither the state nor the lock shows a writer.
  if (pager->state < PAGER_WRITE_LOCKED && pager->lock < LOCK_RESERVED) return ZORBEL_OK;
  releaseAllSavepoints(pager);
  int rc = ZORBEL_OK;
  // A commit that shrinks the file cuts pages whose old content only the file
  // itself holds (auto-vacuum moves pages without journaling where they came
  // from). Should a power cut keep the cut but bring the journal back,
  // playing it back would point the restored pages at zeros: so the end of
  // the journal is made to last before the file is cut, whatever the sync
  // level would otherwise do.
  const bool shrinks =
      commit && !pagerUseWal(pager) && !pager->noSync && pager->filePages > pager->dbPages;
  if (isOpen(pager->jfd)) {
    if (isMemJournal(pager->jfd)) {
      zorbel3OsClose(pager->jfd);
    } else if (pager->journalMode == JOURNAL_MODE_TRUNCATE) {
      // Offset 0 means that nothing was journaled, so truncating and syncing are skipped.
      if (pager->journalOffset != 0) {
        rc = zorbel3OsTruncate(pager->jfd, 0);
        if (rc == ZORBEL_OK && (pager->fullSync || shrinks)) {
          rc = zorbel3OsSync(pager->jfd, pager->syncFlags);
        }
      }
    } else if (pager->journalMode == JOURNAL_MODE_PERSIST ||
               (pager->exclusiveMode && pager->journalMode != JOURNAL_MODE_WAL)) {
      rc = zeroJournalHdr(pager, hasMaster || pager->tempFile);
    } else {
      zorbel3OsClose(pager->jfd);
      if (!pager->tempFile) {
        rc = zorbel3OsDelete(pager->vfs, pager->journalName, pager->extraSync || shrinks);
      }
    }
  }
  pager->journalOffset = 0;
  zorbel3BitvecDestroy(pager->journaledPages);
  pager->journaledPages = nullptr;
  pager->recordCount = 0;
  if (rc == ZORBEL_OK) {
    // A temporary database whose pages were not written must keep them dirty, as the cache has
    // their one current copy; they merely lose their writeable mark.
    if (pager->memDb || pagerFlushOnCommit(pager, commit)) {
      zorbel3PcacheMakeAllClean(pager->cache);
    } else {
      zorbel3PcacheResetWriteable(pager->cache);
    }
    // Drops cached pages past the end of the database, which a shrink or a rollback leaves behind.
    zorbel3PcacheTruncate(pager->cache, pager->dbPages);
  }
  if (pagerUseWal(pager)) {
    zorbel3WalEndWriteTransaction(pager->wal);
  } else if (rc == ZORBEL_OK && commit && pager->filePages > pager->dbPages) {
    // Cutting the file waits until the journal has been ended successfully, because a rollback
    // would need the pages being cut.
    rc = pagerTruncate(pager, pager->dbPages);
  }
  if (rc == ZORBEL_OK && commit && isOpen(pager->fd)) {
    rc = zorbel3OsFileControl(pager->fd, ZORBEL_FCNTL_COMMIT_PHASETWO, nullptr);
    if (rc == ZORBEL_NOTFOUND) rc = ZORBEL_OK;
  }
  int rc2 = ZORBEL_OK;
  if (!pager->exclusiveMode &&
      (!pagerUseWal(pager) || zorbel3WalExclusiveMode(pager->wal, 0) != 0)) {
    rc2 = pagerUnlockDb(pager, LOCK_SHARED);
    // Once the lock is lowered, other connections can write, so the next transaction has to raise
    // the change counter again.
    pager->changeCountDone = false;
  }
  pager->state = PAGER_READ;
  pager->setMaster = false;
  // The first failure wins; an unlock error is reported if nothing else went wrong.
  return rc != ZORBEL_OK ? rc : rc2;
}

int zorbel3PagerFlush(Pager* pager) {
  int rc = pager->errCode;
  if (rc != ZORBEL_OK || pager->memDb) return rc;
  PageHeader* list = zorbel3PcacheSortedDirtyList(pager->cache);
  while (rc == ZORBEL_OK && list != nullptr) {
    // Read before the call, because pagerStress clears writeNext.
    PageHeader* next = list->writeNext;
    // Pages in use are skipped, since their holders may still be changing them.
    if (list->refCount == 0) rc = pagerStress(pager, list);
    list = next;
  }
  return rc;
}
