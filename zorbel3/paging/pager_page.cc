// Page access through the pager: the normal page getter, lookups, reference
// counting with the unlock that follows the last release, reading a page from
// the file, making a page writable (journaling it first, a whole sector group
// when sectors are larger than pages), skipping writes and relocating pages.
#include <cstring>

#include "zorbel3/core/mem.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/paging/paging_int.h"

namespace {

// Drops a page whose load failed (or releases it when someone else holds it).
void pagerDropFailed(PageHeader* page) {
  // A count of 1 means the failed request holds the only reference, so the page leaves the cache;
  // kept there with its pager field set, pagerGetPageNormal would later return it as a hit. With
  // other holders, only this request's reference is given back.
  if (page->refCount == 1) {
    zorbel3PcacheDrop(page);
  } else {
    zorbel3PcacheRelease(page);
  }
}

// Opens the rollback journal (or an in-memory one) and writes its first header;
// the state becomes PAGER_WRITE_CACHE.
int pagerOpenJournal(Pager* pager) {
  // An earlier error sticks: no journal is started until pagerUnlock has cleared errCode.
  if (pager->errCode != ZORBEL_OK) return pager->errCode;
  int rc = ZORBEL_OK;
  // With a write-ahead log, or with journaling off, journaledPages stays null and pagerWrite takes
  // that as "journal nothing"; the state still moves on below.
  if (!pagerUseWal(pager) && pager->journalMode != JOURNAL_MODE_OFF) {
    pager->journaledPages = zorbel3BitvecCreate(pager->dbPages);
    if (pager->journaledPages == nullptr) return ZORBEL_NOMEM;
    if (!isOpen(pager->jfd)) {
      if (pager->journalMode == JOURNAL_MODE_MEMORY) {
        zorbel3MemJournalOpen(pager->jfd);
      } else if (pager->tempFile) {
        // The configured threshold as it is: 0 asks for a real file at once, a
        // negative one keeps the journal in memory for good.
        rc = zorbel3JournalOpen(pager->vfs, nullptr, pager->jfd, kOpenTempJournal,
                                zorbel3Config.stmtJournalSpill);
      } else {
        // The journal is found by its name, so one created after the database file was moved would
        // not be found beside it. ZORBEL_NOTFOUND from the file control is not treated as an
        // error.
        if (pager->dbPages > 0) {
          int moved = 0;
          int fc = zorbel3OsFileControl(pager->fd, ZORBEL_FCNTL_HAS_MOVED, &moved);
          if (fc == ZORBEL_OK && moved != 0) rc = ZORBEL_READONLY_DBMOVED;
          if (fc != ZORBEL_OK && fc != ZORBEL_NOTFOUND) rc = fc;
        }
        if (rc == ZORBEL_OK) {
          rc =
              zorbel3JournalOpen(pager->vfs, pager->journalName, pager->jfd, kOpenMainJournalRw, 0);
        }
      }
    }
    if (rc == ZORBEL_OK) {
      // The counters are reset before the header is written, because a journal file left open from
      // before is reused from offset 0.
      pager->recordCount = 0;
      pager->journalOffset = 0;
      pager->setMaster = false;
      pager->segmentOffset = 0;
      rc = writeJournalHdr(pager);
    }
  }
  // On failure the state is left unchanged, so a later pagerWrite still in PAGER_WRITE_LOCKED
  // tries to open the journal again.
  if (rc != ZORBEL_OK) {
    zorbel3BitvecDestroy(pager->journaledPages);
    pager->journaledPages = nullptr;
  } else {
    pager->state = PAGER_WRITE_CACHE;
  }
  return rc;
}

// Appends the page's original content to the rollback journal.
int pagerAddPageToRollbackJournal(PageHeader* page) {
  Pager* pager = page->pager;
  auto* data = static_cast<const unsigned char*>(page->data);
  uint32_t checksum = pagerCksum(pager, data);
  // Set before the write, so that a page whose record could not be appended is still marked as
  // needing a sync.
  page->flags |= PAGE_NEED_SYNC;
  // The record is assembled in the scratch buffer and written with one call:
  // a copy of the page costs far less than the two extra system calls.
  unsigned char* record = pager->tmpSpace;
  // The layout must match what pagerPlaybackOnePage reads: page number, page image, checksum. With
  // 4096-byte pages the checksum lies at offset 4100 and playback steps 4104 bytes per record.
  put4(record, page->pageNumber);
  std::memcpy(record + 4, data, static_cast<size_t>(pager->pageSize));
  put4(record + 4 + pager->pageSize, checksum);
  int rc = zorbel3OsWrite(pager->jfd, record, pager->pageSize + kJournalRecordExtra,
                          pager->journalOffset);
  if (rc != ZORBEL_OK) return rc;
  // Moved on only after a successful write, so a record that failed is overwritten by the next
  // one.
  pager->journalOffset += kJournalRecordExtra + pager->pageSize;
  pager->recordCount++;
  // The page counts as journaled only once its record is written. The savepoint sets are updated
  // even if this call fails, and the first error is the one returned.
  rc = pagerBitvecSet(pager->journaledPages, page->pageNumber);
  int rc2 = addToSavepointBitvecs(pager, page->pageNumber);
  return rc != ZORBEL_OK ? rc : rc2;
}

// Makes one page writable. The original content reaches the journal before PAGE_WRITEABLE is set,
// so a caller must wait for ZORBEL_OK before changing page->data. The journal itself is opened
// here, by the first write of the transaction.
int pagerWrite(PageHeader* page) {
  Pager* pager = page->pager;
  if (pager->state == PAGER_WRITE_LOCKED) {
    int rc = pagerOpenJournal(pager);
    if (rc != ZORBEL_OK) return rc;
  }
  zorbel3PcacheMakeDirty(page);
  if (pager->journaledPages != nullptr &&
      zorbel3BitvecTest(pager->journaledPages, page->pageNumber) == 0) {
    // Pages past the original size have no old content to save; rollback removes them by
    // truncating the file. With origPages 10, page 10 gets a journal record and page 11 only the
    // sync flag.
    if (page->pageNumber <= pager->origPages) {
      int rc = pagerAddPageToRollbackJournal(page);
      if (rc != ZORBEL_OK) return rc;
    } else if (pager->state != PAGER_WRITE_FILE) {
      page->flags |= PAGE_NEED_SYNC;
    }
  }
  page->flags |= PAGE_WRITEABLE;
  if (pager->savepointCount > 0) {
    int rc = subjournalPageIfRequired(page);
    if (rc != ZORBEL_OK) return rc;
  }
  // Writing past the end is what grows the database: fetching such a page leaves dbPages alone.
  if (pager->dbPages < page->pageNumber) pager->dbPages = page->pageNumber;
  return ZORBEL_OK;
}

// Journals every page of the sector that holds `page`, so that a torn sector
// write can be undone whole.
int pagerWriteLargeSector(PageHeader* page) {
  Pager* pager = page->pager;
  uint32_t perSector = pager->sectorSize / static_cast<uint32_t>(pager->pageSize);
  // The flag stays set while the whole group is journaled. Errors therefore leave the loop through
  // rc and not by a return, so that the flag is cleared at the end.
  pager->doNotSpill |= SPILLFLAG_NOSYNC;
  uint32_t pageNumber = page->pageNumber;
  // Sector sizes need not be powers of two, so the group start is a division.
  uint32_t first = (pageNumber - 1) / perSector * perSector + 1;
  // The group is cut at the end of the database, or at the page itself when that is new. With 4
  // pages per sector, page 6 gives first = 5; if dbPages is 6 the count is 2 (pages 5 and 6), if
  // it is 8 or more the count is 4. A new page 7 after dbPages 5 gives 3. The count is fixed here
  // because pagerWrite may raise dbPages during the loop.
  uint32_t count = 0;
  if (pageNumber > pager->dbPages) {
    count = pageNumber - first + 1;
  } else if (first + perSector - 1 > pager->dbPages) {
    count = pager->dbPages + 1 - first;
  } else {
    count = perSector;
  }
  bool needSync = false;
  int rc = ZORBEL_OK;
  uint32_t pendingPage = zorbel3PendingBytePage(pager->pageSize);
  for (uint32_t i = 0; i < count && rc == ZORBEL_OK; i++) {
    uint32_t number = first + i;
    // The requested page goes through pagerWrite even when already journaled, since it must become
    // writable; its neighbours only when they have no record yet.
    if (number == pageNumber || zorbel3BitvecTest(pager->journaledPages, number) == 0) {
      if (number == pendingPage) continue;
      PageHeader* other = nullptr;
      rc = zorbel3PagerGetPage(pager, number, &other, 0);
      if (rc == ZORBEL_OK) {
        rc = pagerWrite(other);
        if (other->flags & PAGE_NEED_SYNC) needSync = true;
        zorbel3PagerUnrefNotNull(other);
      }
    } else if (PageHeader* other = zorbel3PagerLookup(pager, number); other != nullptr) {
      if (other->flags & PAGE_NEED_SYNC) needSync = true;
      zorbel3PagerUnrefNotNull(other);
    }
  }
  // One sector write touches all its pages, so if one of them must wait for a journal sync, each
  // cached page of the group must wait too.
  if (rc == ZORBEL_OK && needSync) {
    for (uint32_t i = 0; i < count; i++) {
      if (PageHeader* other = zorbel3PagerLookup(pager, first + i); other != nullptr) {
        other->flags |= PAGE_NEED_SYNC;
        zorbel3PagerUnrefNotNull(other);
      }
    }
  }
  pager->doNotSpill &= static_cast<uint8_t>(~SPILLFLAG_NOSYNC);
  return rc;
}

}  // namespace

// Fills page->data from the newest source: the log frame if there is one, else the database file.
// Frame 0 means the log holds no copy of the page.
int readDbPage(PageHeader* page) {
  Pager* pager = page->pager;
  uint32_t frame = 0;
  int rc = ZORBEL_OK;
  if (pager->wal != nullptr) rc = zorbel3WalFindFrame(pager->wal, page->pageNumber, &frame);
  if (rc == ZORBEL_OK && frame != 0) {
    rc = zorbel3WalReadFrame(pager->wal, frame, pager->pageSize,
                             static_cast<unsigned char*>(page->data));
  } else if (rc == ZORBEL_OK) {
    // The cast comes before the multiplication to keep the product in 64 bits: page 1048577 with
    // 4096-byte pages starts at 4294967296, which no longer fits in 32.
    int64_t offset = static_cast<int64_t>(page->pageNumber - 1) * pager->pageSize;
    rc = zorbel3OsRead(pager->fd, page->data, pager->pageSize, offset);
  }
  // A file that ends inside or before the page is not an error here.
  if (rc == ZORBEL_IOERR_SHORT_READ) rc = ZORBEL_OK;
  if (page->pageNumber == 1) {
    if (rc != ZORBEL_OK) {
      // zorbel3PagerSharedLock compares these bytes with the file to decide whether the cache is
      // still valid. After a failed read the 0xff filler stands in for them, so that stale values
      // are not taken for a match.
      std::memset(pager->fileChangeBytes, 0xff, sizeof(pager->fileChangeBytes));
    } else {
      std::memcpy(pager->fileChangeBytes,
                  static_cast<unsigned char*>(page->data) + kDbHeaderChangeCounter,
                  kDbHeaderChangeBytes);
    }
  }
  return rc;
}

// Ends the transaction when neither mapped nor cached pages are referenced. In a write transaction
// this rolls back, so a writer must hold at least one page reference until it commits.
void pagerUnlockIfUnused(Pager* pager) {
  if (pager->mmapOut == 0 && zorbel3PcacheTotalRefs(pager->cache) == 0) {
    pagerUnlockAndRollback(pager);
  }
}

int pagerGetPageNormal(Pager* pager, uint32_t pageNumber, PageHeader** out, int flags) {
  *out = nullptr;
  if (pageNumber == 0) return zorbel::corruptError();
  // The first attempt may find no room; the second may write out other pages to make some, and so
  // can fail with an I/O error.
  zorbel3_pcache_page* storePage = zorbel3PcacheFetchStart(pager->cache, pageNumber, true);
  if (storePage == nullptr) {
    int rc = zorbel3PcacheFetchWithSpill(pager->cache, pageNumber, &storePage);
    if (rc != ZORBEL_OK) {
      pagerUnlockIfUnused(pager);
      return rc;
    }
  }
  PageHeader* page = zorbel3PcacheFetchFinish(pager->cache, pageNumber, storePage);
  bool noContent = (flags & PAGER_GET_NOCONTENT) != 0;
  // A set pager field marks a page that was loaded before. A PAGER_GET_NOCONTENT request skips
  // this exit, so even a cached page is zero-filled below.
  if (page->pager != nullptr && !noContent) {
    pager->stats[PAGER_STAT_HIT]++;
    *out = page;
    return ZORBEL_OK;
  }
  page->pager = pager;
  if (pageNumber > 0x7fffffffu || pageNumber == zorbel3PendingBytePage(pager->pageSize)) {
    pagerDropFailed(page);
    pagerUnlockIfUnused(pager);
    return zorbel::corruptError();
  }
  // Nothing is read for a page past the end: with dbPages 10, page 11 comes back as zeros, or as
  // ZORBEL_FULL if maxPageNumber is 10.
  if (!isOpen(pager->fd) || pager->dbPages < pageNumber || noContent) {
    if (pageNumber > pager->maxPageNumber) {
      pagerDropFailed(page);
      pagerUnlockIfUnused(pager);
      return ZORBEL_FULL;
    }
    if (noContent) {
      // Only saves the read of a page about to be overwritten; losing the note
      // costs a journal record later, so the allocations are benign.
      zorbel3BeginBenignMalloc();
      // Marking the page as journaled without a record makes pagerWrite skip it, so rollback will
      // not restore its old bytes from the journal.
      if (pageNumber <= pager->origPages) {
        zorbel::ignoreResult(pagerBitvecSet(pager->journaledPages, pageNumber));
      }
      zorbel::ignoreResult(addToSavepointBitvecs(pager, pageNumber));
      zorbel3EndBenignMalloc();
    }
    std::memset(page->data, 0, static_cast<size_t>(pager->pageSize));
  } else {
    pager->stats[PAGER_STAT_MISS]++;
    int rc = readDbPage(page);
    if (rc != ZORBEL_OK) {
      pagerDropFailed(page);
      pagerUnlockIfUnused(pager);
      return rc;
    }
  }
  *out = page;
  return ZORBEL_OK;
}

// On success the caller owns one reference and must give it back with zorbel3PagerUnref or
// zorbel3PagerUnrefNotNull.
int zorbel3PagerGetPage(Pager* pager, uint32_t pageNumber, PageHeader** page, int flags) {
  return pager->getter(pager, pageNumber, page, flags);
}

// Looks only in the cache and never reads the file; null means the page is not cached. A page that
// is found carries a new reference, which the caller must release.
PageHeader* zorbel3PagerLookup(Pager* pager, uint32_t pageNumber) {
  zorbel3_pcache_page* storePage = zorbel3PcacheFetchStart(pager->cache, pageNumber, false);
  if (storePage == nullptr) return nullptr;
  return zorbel3PcacheFetchFinish(pager->cache, pageNumber, storePage);
}

void zorbel3PagerAddRef(PageHeader* page) { zorbel3PcacheAddRef(page); }

void zorbel3PagerUnrefNotNull(PageHeader* page) {
  // Read first, because the page may no longer be usable once it is released. Giving back the last
  // reference can end the transaction.
  Pager* pager = page->pager;
  if (page->flags & PAGE_MMAP) {
    pagerReleaseMapPage(page);
  } else {
    zorbel3PcacheRelease(page);
  }
  pagerUnlockIfUnused(pager);
}

void zorbel3PagerUnref(PageHeader* page) {
  if (page != nullptr) zorbel3PagerUnrefNotNull(page);
}

void pagerReleaseMapPage(PageHeader* page) {
  Pager* pager = page->pager;
  pager->mmapOut--;
  int64_t offset = static_cast<int64_t>(page->pageNumber - 1) * pager->pageSize;
  void* data = page->data;
  // The header is kept for reuse, not freed: mmapFree is a list linked through writeNext, and
  // pagerAcquireMapPage takes from its head.
  page->writeNext = pager->mmapFree;
  pager->mmapFree = page;
  zorbel::ignoreResult(
      zorbel3OsUnfetch(pager->fd, offset, data));  // unmapping cannot fail usefully
}

void pagerReleaseAllMappings(Pager* pager) {
  if (pager->useMmap && isOpen(pager->fd)) {
    zorbel::ignoreResult(zorbel3OsUnfetch(pager->fd, 0, nullptr));  // drops the whole map
  }
}

namespace {

// A page handle over mapped bytes: from the free list of mapped headers, or new.
int pagerAcquireMapPage(Pager* pager, uint32_t pageNumber, void* data, PageHeader** out) {
  PageHeader* page = pager->mmapFree;
  if (page != nullptr) {
    // The next link must be read before the memset below wipes it.
    pager->mmapFree = page->writeNext;
    std::memset(page, 0, sizeof(PageHeader) + static_cast<size_t>(pager->extraBytes));
  } else {
    page = static_cast<PageHeader*>(
        zorbel3MallocZero(sizeof(PageHeader) + static_cast<uint64_t>(pager->extraBytes)));
    if (page == nullptr) {
      // The caller has already fetched the mapped bytes, so they are handed back here when no
      // header can be made for them.
      zorbel::ignoreResult(zorbel3OsUnfetch(
          pager->fd, static_cast<int64_t>(pageNumber - 1) * pager->pageSize, data));
      return ZORBEL_NOMEM;
    }
  }
  // Header and extra bytes share one allocation, the extra part directly behind the header.
  page->extra = page + 1;
  page->flags = PAGE_MMAP;
  page->refCount = 1;
  page->pager = pager;
  page->pageNumber = pageNumber;
  page->data = data;
  pager->mmapOut++;
  *out = page;
  return ZORBEL_OK;
}

}  // namespace

int pagerGetPageMmap(Pager* pager, uint32_t pageNumber, PageHeader** out, int flags) {
  *out = nullptr;
  bool readOnly = (flags & PAGER_GET_READONLY) != 0;
  // Page 1 takes the normal path, where readDbPage records its change bytes. Once a write
  // transaction is open, mapping is limited to requests that promise only to read. Page 0 also
  // fails this test and is rejected by pagerGetPageNormal.
  bool mappable = pageNumber > 1 && pageNumber != zorbel3PendingBytePage(pager->pageSize) &&
                  (pager->state == PAGER_READ || readOnly);
  if (!mappable || pageNumber > pager->dbPages) {
    return pagerGetPageNormal(pager, pageNumber, out, flags);
  }
  if (pager->wal != nullptr) {
    // The file holds an older image of a page that has a frame in the log.
    uint32_t frame = 0;
    int rc = zorbel3WalFindFrame(pager->wal, pageNumber, &frame);
    if (rc != ZORBEL_OK) {
      pagerUnlockIfUnused(pager);
      return rc;
    }
    if (frame != 0) return pagerGetPageNormal(pager, pageNumber, out, flags);
  }
  int64_t offset = static_cast<int64_t>(pageNumber - 1) * pager->pageSize;
  void* data = nullptr;
  int rc = zorbel3OsFetch(pager->fd, offset, pager->pageSize, &data);
  if (rc != ZORBEL_OK) {
    pagerUnlockIfUnused(pager);
    return rc;
  }
  // Success with a null pointer means the range could not be mapped; the page is then read in the
  // ordinary way.
  if (data == nullptr) return pagerGetPageNormal(pager, pageNumber, out, flags);
  PageHeader* page = nullptr;
  // In a write transaction or a temporary database the cache may hold newer content than the file,
  // so it is asked first.
  if (pager->state > PAGER_READ || pager->tempFile) page = zorbel3PagerLookup(pager, pageNumber);
  if (page != nullptr) {
    zorbel::ignoreResult(zorbel3OsUnfetch(pager->fd, offset, data));  // the cached copy wins
    *out = page;
    return ZORBEL_OK;
  }
  rc = pagerAcquireMapPage(pager, pageNumber, data, out);
  if (rc != ZORBEL_OK) pagerUnlockIfUnused(pager);
  return rc;
}

int zorbel3PagerWrite(PageHeader* page) {
  Pager* pager = page->pager;
  // Fast path for a page already made writable: only a savepoint opened since may still need its
  // content. A page now beyond dbPages takes the full path, which raises dbPages again.
  if ((page->flags & PAGE_WRITEABLE) != 0 && pager->dbPages >= page->pageNumber) {
    return pager->savepointCount > 0 ? subjournalPageIfRequired(page) : ZORBEL_OK;
  }
  if (pager->errCode != ZORBEL_OK) return pager->errCode;
  ZORBEL_ASSERT(pager->state >= PAGER_WRITE_LOCKED && pager->state < PAGER_FAILED,
                "page written outside a write transaction");
  if (pager->sectorSize > static_cast<uint32_t>(pager->pageSize)) {
    return pagerWriteLargeSector(page);
  }
  return pagerWrite(page);
}

bool zorbel3PagerIswriteable(PageHeader* page) { return (page->flags & PAGE_WRITEABLE) != 0; }

// Drops the pending write of a dirty page whose content no longer matters. Clearing PAGE_WRITEABLE
// sends the next zorbel3PagerWrite through the full path again. With a savepoint open nothing is
// changed.
void zorbel3PagerSkipWrite(PageHeader* page) {
  if ((page->flags & PAGE_DIRTY) != 0 && page->pager->savepointCount == 0) {
    page->flags |= PAGE_DONT_WRITE;
    page->flags &= static_cast<uint16_t>(~PAGE_WRITEABLE);
  }
}

int zorbel3PagerRelocatePage(Pager* pager, PageHeader* page, uint32_t newNumber, bool isCommit) {
  if (pager->tempFile) {
    int rc = zorbel3PagerWrite(page);
    if (rc != ZORBEL_OK) return rc;
  }
  // Done before the move, while the page still carries its old number, so that a savepoint
  // rollback restores the content to the right place.
  if ((page->flags & PAGE_DIRTY) != 0) {
    int rc = subjournalPageIfRequired(page);
    if (rc != ZORBEL_OK) return rc;
  }
  // A page that needed a journal sync leaves its old number needing one too:
  // the original content of that slot is in the journal and must be synced
  // before the slot is overwritten.
  uint32_t needSyncNumber = 0;
  if ((page->flags & PAGE_NEED_SYNC) != 0 && !isCommit) needSyncNumber = page->pageNumber;
  page->flags &= static_cast<uint16_t>(~PAGE_NEED_SYNC);
  PageHeader* old = zorbel3PagerLookup(pager, newNumber);
  if (old != nullptr) {
    // The page takes over the sync duty of the slot it moves into, whose original content may sit
    // in a journal not yet synced.
    page->flags |= (old->flags & PAGE_NEED_SYNC);
    if (pager->tempFile) {
      // In a temporary database the cache may hold the only copy, so the two pages swap numbers by
      // way of a free one. Moving page 9 to 4 with dbPages 10 sends old page 4 to 11, page 9 to 4,
      // then 11 to 9.
      zorbel3PcacheMove(old, pager->dbPages + 1);
    } else {
      zorbel3PcacheDrop(old);
    }
  }
  uint32_t origNumber = page->pageNumber;
  zorbel3PcacheMove(page, newNumber);
  zorbel3PcacheMakeDirty(page);
  if (pager->tempFile && old != nullptr) {
    zorbel3PcacheMove(old, origNumber);
    zorbel3PagerUnrefNotNull(old);
  }
  if (needSyncNumber != 0) {
    PageHeader* slot = nullptr;
    // The old number is free after the move, so this brings in a page for that slot to carry the
    // sync flag.
    int rc = zorbel3PagerGetPage(pager, needSyncNumber, &slot, 0);
    if (rc != ZORBEL_OK) {
      if (needSyncNumber <= pager->origPages && pager->journaledPages != nullptr) {
        // Without a page to carry the flag, the journaled mark is removed, so that a later write
        // of this number journals it again.
        zorbel3BitvecClear(pager->journaledPages, needSyncNumber, pager->tmpSpace);
      }
      return rc;
    }
    slot->flags |= PAGE_NEED_SYNC;
    zorbel3PcacheMakeDirty(slot);
    zorbel3PagerUnrefNotNull(slot);
  }
  return ZORBEL_OK;
}
