// Read transactions and undo: taking the shared lock, detecting a hot journal
// left by a crashed writer and playing it back, reading journal headers, page
// records and the master-journal name, deleting a master journal no child
// needs any more, rolling back a transaction, and unlocking.
#include <cstring>

#include "zorbel3/core/mem.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/paging/paging_int.h"

namespace {

int hasHotJournal(Pager* pager, bool* hot) {
  *hot = false;
  bool journalOpen = isOpen(pager->jfd);
  int exists = 1;
  int rc = ZORBEL_OK;
  if (!journalOpen)
    rc = zorbel3OsAccess(pager->vfs, pager->journalName, ZORBEL_ACCESS_EXISTS, &exists);
  if (rc != ZORBEL_OK || exists == 0) return rc;
  int reserved = 0;
  rc = zorbel3OsCheckReservedLock(pager->fd, &reserved);
  if (rc != ZORBEL_OK || reserved != 0) return rc;
  uint32_t pages = 0;
  rc = pagerPagecount(pager, &pages);
  if (rc != ZORBEL_OK) return rc;
  if (pages == 0 && !journalOpen) {
    // A journal beside an empty database can hold nothing worth restoring.
    // Removing it is only tidying up, so its failures (memory included) are
    // not reported.
    zorbel3BeginBenignMalloc();
    if (pagerLockDb(pager, LOCK_RESERVED) == ZORBEL_OK) {
      zorbel::ignoreResult(zorbel3OsDelete(pager->vfs, pager->journalName, 0));  // best effort
      if (!pager->exclusiveMode) zorbel::ignoreResult(pagerUnlockDb(pager, LOCK_SHARED));
    }
    zorbel3EndBenignMalloc();
    return ZORBEL_OK;
  }
  if (!journalOpen) {
    int outFlags = 0;
    rc = zorbel3OsOpen(pager->vfs, pager->journalName, pager->jfd, kOpenMainJournalRo, &outFlags);
  }
  if (rc == ZORBEL_OK) {
    unsigned char first = 0;
    rc = zorbel3OsRead(pager->jfd, &first, 1, 0);
    if (rc == ZORBEL_IOERR_SHORT_READ) rc = ZORBEL_OK;
    if (!journalOpen) zorbel3OsClose(pager->jfd);
    *hot = first != 0;
  } else if (rc == ZORBEL_CANTOPEN) {
    // Someone holds a journal we cannot open: assume the worst.
    *hot = true;
    rc = ZORBEL_OK;
  }
  return rc;
}
}  // namespace

int readJournalHdr(Pager* pager, bool isHot, int64_t fileBytes, uint32_t* records,
                   uint32_t* origPages) {
  pager->journalOffset = journalHdrOffset(pager);
  if (pager->journalOffset + pager->sectorSize > fileBytes) return ZORBEL_DONE;
  int64_t headerOffset = pager->journalOffset;
  unsigned char buffer[kJournalHeaderBytes];
  if (isHot || headerOffset != pager->segmentOffset) {
    int rc = zorbel3OsRead(pager->jfd, buffer, 8, headerOffset);
    if (rc != ZORBEL_OK) return rc;
    if (std::memcmp(buffer, kJournalMagic, 8) != 0) return ZORBEL_DONE;
  }
  int rc = zorbel3OsRead(pager->jfd, buffer + kJournalHeaderRecords,
                         kJournalHeaderBytes - kJournalHeaderRecords,
                         headerOffset + kJournalHeaderRecords);
  if (rc != ZORBEL_OK) return rc;
  *records = get4(buffer + kJournalHeaderRecords);
  pager->checksumSeed = get4(buffer + kJournalHeaderSeed);
  *origPages = get4(buffer + kJournalHeaderOrigPages);
  if (headerOffset == 0) {
    uint32_t sectorSize = get4(buffer + kJournalHeaderSectorSize);
    uint32_t pageSize = get4(buffer + kJournalHeaderPageSize);
    if (pageSize == 0) pageSize = static_cast<uint32_t>(pager->pageSize);
    if (pageSize < 512 || sectorSize < 32 || pageSize > kMaxPageSize || sectorSize > 65536 ||
        ((pageSize - 1) & pageSize) != 0 || ((sectorSize - 1) & sectorSize) != 0) {
      return ZORBEL_DONE;
    }
    uint32_t wanted = pageSize;
    rc = zorbel3PagerSetPagesize(pager, &wanted, -1);
    if (rc != ZORBEL_OK) return rc;
    if (wanted != pageSize) return ZORBEL_DONE;
    pager->sectorSize = sectorSize;
  }
  pager->journalOffset += pager->sectorSize;
  return ZORBEL_OK;
}

int pagerPlaybackOnePage(Pager* pager, int64_t* offset, zorbel::Bitvec* done, bool mainJournal,
                         bool isSavepoint) {
  zorbel3_file* journal = mainJournal ? pager->jfd : pager->sjfd;
  unsigned char* data = pager->tmpSpace;
  unsigned char word[4];
  int rc = zorbel3OsRead(journal, word, 4, *offset);
  if (rc != ZORBEL_OK) return rc;
  rc = zorbel3OsRead(journal, data, pager->pageSize, *offset + 4);
  if (rc != ZORBEL_OK) return rc;
  uint32_t number = get4(word);
  int64_t recordOffset = *offset;
  *offset += pager->pageSize + 4 + (mainJournal ? 4 : 0);
  if (number == 0 || number == zorbel3PendingBytePage(pager->pageSize)) return ZORBEL_DONE;
  if (number > pager->dbPages || zorbel3BitvecTest(done, number) != 0) return ZORBEL_OK;
  if (mainJournal) {
    rc = zorbel3OsRead(journal, word, 4, recordOffset + 4 + pager->pageSize);
    if (rc != ZORBEL_OK) return rc;
    if (!isSavepoint && pagerCksum(pager, data) != get4(word)) return ZORBEL_DONE;
  }
  if (done != nullptr) {
    rc = pagerBitvecSet(done, number);
    if (rc != ZORBEL_OK) return rc;
  }
  if (number == 1 && data[kDbHeaderReserve] != static_cast<unsigned char>(pager->reservedBytes)) {
    pager->reservedBytes = data[kDbHeaderReserve];
  }
  PageHeader* page = pagerUseWal(pager) ? nullptr : zorbel3PagerLookup(pager, number);
  bool synced = false;
  if (mainJournal) {
    // Synced when the whole record lies before the last sync point.
    synced = pager->noSync || *offset <= pager->segmentOffset;
  } else {
    synced = page == nullptr || (page->flags & PAGE_NEED_SYNC) == 0;
  }
  if (isOpen(pager->fd) && (pager->state >= PAGER_WRITE_FILE || pager->state == PAGER_IDLE) &&
      synced) {
    int64_t fileOffset = static_cast<int64_t>(number - 1) * pager->pageSize;
    rc = zorbel3OsWrite(pager->fd, data, pager->pageSize, fileOffset);
    if (rc != ZORBEL_OK) {
      zorbel3PagerUnref(page);
      return rc;
    }
    if (number > pager->filePages) pager->filePages = number;
    pagerBackupUpdate(pager, number, data);
  } else if (!mainJournal && page == nullptr) {
    // A savepoint rollback of a page no longer cached: load it so that the
    // restored image is written with the transaction.
    pager->doNotSpill |= SPILLFLAG_ROLLBACK;
    rc = zorbel3PagerGetPage(pager, number, &page, 0);
    pager->doNotSpill &= static_cast<uint8_t>(~SPILLFLAG_ROLLBACK);
    if (rc != ZORBEL_OK) return rc;
    zorbel3PcacheMakeDirty(page);
  }
  if (page != nullptr) {
    std::memcpy(page->data, data, static_cast<size_t>(pager->pageSize));
    if (pager->reinit != nullptr) pager->reinit(page);
    if (number == 1) {
      std::memcpy(pager->fileChangeBytes, data + kDbHeaderChangeCounter, kDbHeaderChangeBytes);
    }
    zorbel3PcacheRelease(page);
  }
  return ZORBEL_OK;
}

int readMasterJournal(zorbel3_file* journal, char* buffer, uint32_t size) {
  buffer[0] = '\0';
  int64_t bytes = 0;
  int rc = zorbel3OsFileSize(journal, &bytes);
  if (rc != ZORBEL_OK || bytes < 16) return rc;
  unsigned char tail[16];
  rc = zorbel3OsRead(journal, tail, 16, bytes - 16);
  if (rc != ZORBEL_OK) return rc;
  uint32_t length = get4(tail);
  uint32_t checksum = get4(tail + 4);
  if (length == 0 || length >= size || std::memcmp(tail + 8, kJournalMagic, 8) != 0)
    return ZORBEL_OK;
  if (static_cast<int64_t>(length) + 16 > bytes) return ZORBEL_OK;
  rc = zorbel3OsRead(journal, buffer, static_cast<int>(length), bytes - 16 - length);
  if (rc != ZORBEL_OK) {
    buffer[0] = '\0';
    return rc;
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; i++) {
    sum += static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(buffer[i])));
  }
  if (sum != checksum) length = 0;
  buffer[length] = '\0';
  return ZORBEL_OK;
}

namespace {

// Deletes master journal `master` unless a child journal still names it.
int pagerDelmaster(Pager* pager, const char* master) {
  zorbel3_vfs* vfs = pager->vfs;
  size_t fileBytes = static_cast<size_t>(vfs->szOsFile);
  auto* masterFile = static_cast<zorbel3_file*>(zorbel3MallocZero(fileBytes * 2));
  if (masterFile == nullptr) return ZORBEL_NOMEM;
  auto* childFile =
      reinterpret_cast<zorbel3_file*>(reinterpret_cast<unsigned char*>(masterFile) + fileBytes);
  char* names = nullptr;
  int rc = zorbel3OsOpen(vfs, master, masterFile, kOpenMasterJournalRo, nullptr);
  int64_t bytes = 0;
  if (rc == ZORBEL_OK) rc = zorbel3OsFileSize(masterFile, &bytes);
  // A list of journal names this long cannot be a master journal we wrote.
  if (rc == ZORBEL_OK && bytes > (int64_t{1} << 30)) rc = ZORBEL_NOMEM;
  if (rc == ZORBEL_OK) {
    uint64_t nameCap = static_cast<uint64_t>(vfs->mxPathname) + 1;
    names = static_cast<char*>(zorbel3MallocZero(static_cast<uint64_t>(bytes) + 2 + nameCap));
    if (names == nullptr) rc = ZORBEL_NOMEM;
  }
  if (rc == ZORBEL_OK && bytes > 0)
    rc = zorbel3OsRead(masterFile, names, static_cast<int>(bytes), 0);
  bool needed = false;
  if (rc == ZORBEL_OK && names != nullptr) {
    char* childMaster = names + bytes + 2;
    uint32_t cap = static_cast<uint32_t>(vfs->mxPathname) + 1;
    for (char* child = names; rc == ZORBEL_OK && child < names + bytes;
         child += std::strlen(child) + 1) {
      int exists = 0;
      rc = zorbel3OsAccess(vfs, child, ZORBEL_ACCESS_EXISTS, &exists);
      if (rc != ZORBEL_OK || exists == 0) continue;
      rc = zorbel3OsOpen(vfs, child, childFile, kOpenMainJournalRo, nullptr);
      if (rc != ZORBEL_OK) break;
      rc = readMasterJournal(childFile, childMaster, cap);
      zorbel3OsClose(childFile);
      if (rc == ZORBEL_OK && childMaster[0] != '\0' && std::strcmp(childMaster, master) == 0) {
        needed = true;
        break;
      }
    }
  }
  zorbel3OsClose(masterFile);
  if (rc == ZORBEL_OK && !needed) rc = zorbel3OsDelete(vfs, master, 0);
  zorbel3_free(names);
  zorbel3_free(masterFile);
  return rc;
}

// The size a hot journal may grow the database file back to, when its first
// header asks for `wanted` pages and the file holds fewer. A commit that
// shrank the file journaled page 1, whose header gives the size before the
// commit; a journal that holds a page past the file's end justifies the file
// up to that page (playing it back wrote it). Nothing else is believed: a
// damaged or crafted header would otherwise make recovery grow the file to
// any size it names.
int hotJournalGrowth(Pager* pager, uint32_t wanted, uint32_t* pages) {
  *pages = pager->filePages;
  unsigned char header[kDbHeaderVersionValidFor + 4];
  int rc = zorbel3OsRead(pager->fd, header, sizeof header, 0);
  if (rc == ZORBEL_IOERR_SHORT_READ) return ZORBEL_OK;
  if (rc != ZORBEL_OK) return rc;
  // Page 1 now holds its image from before the transaction: the journaled
  // copy when it was journaled, else the page itself was never rewritten.
  const uint32_t recorded = get4(header + kDbHeaderPageCount);
  if (recorded != 0 && recorded <= wanted && recorded > *pages &&
      get4(header + kDbHeaderChangeCounter) == get4(header + kDbHeaderVersionValidFor)) {
    *pages = recorded;
  }
  return ZORBEL_OK;
}

}  // namespace

int pagerPlayback(Pager* pager, bool isHot) {
  zorbel3_vfs* vfs = pager->vfs;
  int64_t fileBytes = 0;
  int rc = zorbel3OsFileSize(pager->jfd, &fileBytes);
  if (rc != ZORBEL_OK) return rc;
  uint64_t nameCap = static_cast<uint64_t>(vfs->mxPathname) + 1;
  char* master = static_cast<char*>(zorbel3Malloc(nameCap));
  if (master == nullptr) return ZORBEL_NOMEM;
  rc = readMasterJournal(pager->jfd, master, static_cast<uint32_t>(nameCap));
  bool skip = false;
  if (rc == ZORBEL_OK && master[0] != '\0') {
    int exists = 0;
    rc = zorbel3OsAccess(vfs, master, ZORBEL_ACCESS_EXISTS, &exists);
    // Without its master journal the multi-database transaction committed.
    if (rc == ZORBEL_OK && exists == 0) skip = true;
  }
  master[0] = '\0';
  pager->journalOffset = 0;
  bool first = true;
  int played = 0;
  // A hot journal's wish to grow the file, kept until playback shows how far
  // the journal justifies it (hotJournalGrowth).
  uint32_t growTo = 0;
  while (rc == ZORBEL_OK && !skip) {
    uint32_t records = 0;
    uint32_t origPages = 0;
    rc = readJournalHdr(pager, isHot, fileBytes, &records, &origPages);
    if (rc == ZORBEL_DONE) {
      rc = ZORBEL_OK;
      break;
    }
    if (rc != ZORBEL_OK) break;
    uint32_t recordBytes = static_cast<uint32_t>(pager->pageSize) + 8;
    if (records == 0xffffffffu) {
      records = static_cast<uint32_t>((fileBytes - pager->sectorSize) / recordBytes);
    }
    if (records == 0 && !isHot &&
        pager->segmentOffset + pager->sectorSize == pager->journalOffset) {
      records = static_cast<uint32_t>((fileBytes - pager->journalOffset) / recordBytes);
    }
    if (pager->journalOffset == pager->sectorSize) {
      uint32_t size = origPages;
      if (isHot) {
        uint32_t filePages = 0;
        rc = pagerPagecount(pager, &filePages);
        if (rc != ZORBEL_OK) break;
        if (origPages > filePages) {
          growTo = origPages;
          size = filePages;
        }
      }
      rc = pagerTruncate(pager, size);
      if (rc != ZORBEL_OK) break;
      pager->dbPages = origPages;
    }
    for (uint32_t i = 0; i < records && rc == ZORBEL_OK; i++) {
      // Only a hot journal's recovery starts from an empty cache: it runs with no
      // page referenced. A rollback keeps the cache, because a temporary
      // database holds committed pages only there, and a referenced page 1
      // would be left zero-filled.
      if (first && isHot) pagerReset(pager);
      first = false;
      rc = pagerPlaybackOnePage(pager, &pager->journalOffset, nullptr, true, false);
      if (rc == ZORBEL_OK) {
        played++;
      } else if (rc == ZORBEL_DONE) {
        pager->journalOffset = fileBytes;
        rc = ZORBEL_OK;
        break;
      } else if (rc == ZORBEL_IOERR_SHORT_READ) {
        // Cut short before it was synced: the database was never written.
        rc = ZORBEL_OK;
        skip = true;
        break;
      }
    }
  }
  if (rc == ZORBEL_OK && growTo > pager->filePages) {
    uint32_t pages = 0;
    rc = hotJournalGrowth(pager, growTo, &pages);
    if (rc == ZORBEL_OK && pages > pager->filePages) rc = pagerTruncate(pager, pages);
  }
  pager->changeCountDone = pager->tempFile;
  if (rc == ZORBEL_OK) {
    rc = readMasterJournal(pager->jfd, master, static_cast<uint32_t>(nameCap));
  }
  if (rc == ZORBEL_OK && (pager->state >= PAGER_WRITE_FILE || pager->state == PAGER_IDLE)) {
    rc = zorbel3PagerSync(pager, nullptr);
  }
  if (rc == ZORBEL_OK) rc = pagerEndTransaction(pager, master[0] != '\0', false);
  if (rc == ZORBEL_OK && master[0] != '\0') {
    int exists = 0;
    rc = zorbel3OsAccess(vfs, master, ZORBEL_ACCESS_EXISTS, &exists);
    if (rc == ZORBEL_OK && exists != 0) rc = pagerDelmaster(pager, master);
  }
  if (isHot && played > 0) {
    zorbel3_log(ZORBEL_NOTICE_RECOVER_ROLLBACK, "recovered %d pages from %s", played,
                pager->journalName);
  }
  zorbel3_free(master);
  pagerSetSectorSize(pager);
  return rc;
}

void releaseAllSavepoints(Pager* pager) {
  for (int i = 0; i < pager->savepointCount; i++) zorbel3BitvecDestroy(pager->savepoints[i].pages);
  if (!pager->exclusiveMode || isMemJournal(pager->sjfd)) zorbel3OsClose(pager->sjfd);
  zorbel3_free(pager->savepoints);
  pager->savepoints = nullptr;
  pager->savepointCount = 0;
  pager->stmtRecordCount = 0;
}

void pagerUnlock(Pager* pager) {
  zorbel3BitvecDestroy(pager->journaledPages);
  pager->journaledPages = nullptr;
  releaseAllSavepoints(pager);
  if (pagerUseWal(pager)) {
    // The shared lock on the database file stays while the log is open.
    zorbel3WalEndReadTransaction(pager->wal);
    pager->state = PAGER_IDLE;
  } else if (!pager->exclusiveMode) {
    int device = isOpen(pager->fd) ? zorbel3OsDeviceCharacteristics(pager->fd) : 0;
    if ((device & ZORBEL_IOCAP_UNDELETABLE_WHEN_OPEN) == 0 || (pager->journalMode & 5) != 1) {
      zorbel3OsClose(pager->jfd);
    }
    int rc = pagerUnlockDb(pager, LOCK_NONE);
    if (rc != ZORBEL_OK && pager->state == PAGER_FAILED) pager->lock = LOCK_UNKNOWN;
    pager->changeCountDone = false;
    pager->state = PAGER_IDLE;
  }
  if (pager->errCode != ZORBEL_OK) {
    if (!pager->tempFile) {
      pagerReset(pager);
      pager->changeCountDone = false;
      pager->state = PAGER_IDLE;
    } else {
      pager->state = isOpen(pager->jfd) ? PAGER_IDLE : PAGER_READ;
    }
    pagerReleaseAllMappings(pager);
    pager->errCode = ZORBEL_OK;
    setGetterMethod(pager);
  }
  pager->journalOffset = 0;
  pager->segmentOffset = 0;
  pager->setMaster = false;
}

void pagerUnlockAndRollback(Pager* pager) {
  if (pager->state != PAGER_FAILED && pager->state != PAGER_IDLE) {
    if (pager->state >= PAGER_WRITE_LOCKED) {
      zorbel3BeginBenignMalloc();
      zorbel::ignoreResult(zorbel3PagerRollback(pager));  // failure leaves the error state
      zorbel3EndBenignMalloc();
    } else if (!pager->exclusiveMode) {
      zorbel::ignoreResult(pagerEndTransaction(pager, false, false));  // a reader: nothing to undo
    }
  }
  pagerUnlock(pager);
}

int zorbel3PagerRollback(Pager* pager) {
  if (pager->state == PAGER_FAILED) return pager->errCode;
  if (pager->state <= PAGER_READ) return ZORBEL_OK;
  int rc = ZORBEL_OK;
  if (pagerUseWal(pager)) {
    rc = zorbel3PagerSavepoint(pager, SAVEPOINT_ROLLBACK, -1);
    int rc2 = pagerEndTransaction(pager, pager->setMaster, false);
    if (rc == ZORBEL_OK) rc = rc2;
  } else if (!isOpen(pager->jfd) || pager->state == PAGER_WRITE_LOCKED) {
    uint8_t state = pager->state;
    rc = pagerEndTransaction(pager, false, false);
    if (!pager->memDb && state > PAGER_WRITE_LOCKED) {
      // Pages were changed with no journal to undo them: the cache no longer
      // matches the file, and only discarding everything restores agreement.
      pager->errCode = ZORBEL_ABORT;
      pager->state = PAGER_FAILED;
      setGetterMethod(pager);
      return rc;
    }
  } else {
    rc = pagerPlayback(pager, false);
  }
  return pagerError(pager, rc);
}

namespace {

// A "-wal" file beside a non-empty database holds committed pages: the pager
// switches to WAL mode for it (or reports why it cannot); beside an empty
// database it is stale and is removed.
// `*pages` is the database's page count when `*counted` is set, else it is
// counted here (and `*counted` set) when needed.
int pagerOpenWalIfPresent(Pager* pager, uint32_t* pages, bool* counted) {
  if (pager->tempFile) return ZORBEL_OK;
  int rc = ZORBEL_OK;
  if (!*counted) {
    rc = pagerPagecount(pager, pages);
    if (rc != ZORBEL_OK) return rc;
    *counted = true;
  }
  if (*pages == 0) {
    rc = zorbel3OsDelete(pager->vfs, pager->walName, 0);
    return rc == ZORBEL_IOERR_DELETE_NOENT ? ZORBEL_OK : rc;
  }
  int exists = 0;
  rc = zorbel3OsAccess(pager->vfs, pager->walName, ZORBEL_ACCESS_EXISTS, &exists);
  if (rc != ZORBEL_OK) return rc;
  if (exists != 0) {
    bool alreadyOpen = false;
    return zorbel3PagerOpenWal(pager, &alreadyOpen);
  }
  if (pager->journalMode == JOURNAL_MODE_WAL) pager->journalMode = JOURNAL_MODE_DELETE;
  return ZORBEL_OK;
}

}  // namespace

int zorbel3PagerSharedLock(Pager* pager) {
  int rc = ZORBEL_OK;
  if (!pagerUseWal(pager) && pager->state == PAGER_IDLE) {
    rc = pagerWaitOnLock(pager, LOCK_SHARED);
    if (rc != ZORBEL_OK) {
      pagerUnlock(pager);
      return rc;
    }
    // A pager that already holds more than a shared lock (exclusive locking
    // mode, or a lock it lost track of after a failed unlock) has no way to ask
    // whether someone else is writing: it assumes the journal is hot and lets
    // the exclusive lock below settle it. Assuming not would let it read a
    // database its own failed commit left half written.
    bool hot = true;
    if (pager->lock <= LOCK_SHARED) rc = hasHotJournal(pager, &hot);
    if (rc != ZORBEL_OK) {
      pagerUnlock(pager);
      return rc;
    }
    if (hot) {
      if (pager->readOnly) {
        pagerUnlock(pager);
        return ZORBEL_READONLY_ROLLBACK;
      }
      rc = pagerLockDb(pager, LOCK_EXCLUSIVE);
      if (rc == ZORBEL_OK && !isOpen(pager->jfd)) {
        int exists = 0;
        rc = zorbel3OsAccess(pager->vfs, pager->journalName, ZORBEL_ACCESS_EXISTS, &exists);
        if (rc == ZORBEL_OK && exists != 0) {
          int outFlags = 0;
          rc = zorbel3OsOpen(pager->vfs, pager->journalName, pager->jfd, kOpenMainJournalRwNoCreate,
                             &outFlags);
          if (rc == ZORBEL_OK && (outFlags & ZORBEL_OPEN_READONLY) != 0) {
            rc = zorbel::cantOpenError();
            zorbel3OsClose(pager->jfd);
          }
        }
      }
      if (rc == ZORBEL_OK) {
        if (isOpen(pager->jfd)) {
          if (!pager->noSync) rc = zorbel3OsSync(pager->jfd, ZORBEL_SYNC_NORMAL);
          if (rc == ZORBEL_OK) rc = zorbel3OsFileSize(pager->jfd, &pager->segmentOffset);
          if (rc == ZORBEL_OK) rc = pagerPlayback(pager, !pager->tempFile);
          pager->state = PAGER_IDLE;
        } else if (!pager->exclusiveMode) {
          zorbel::ignoreResult(pagerUnlockDb(pager, LOCK_SHARED));  // the lock only shrinks
        }
      }
      if (rc != ZORBEL_OK) {
        pagerError(pager, rc);
        pagerUnlock(pager);
        return rc;
      }
    }
    // Past the hot-journal step nobody can change the file's size while this
    // pager holds its lock and no log is open (a writer needs EXCLUSIVE, a
    // checkpointer a log), so it is taken once for the steps below rather
    // than once for each of them.
    uint32_t pages = 0;
    bool counted = false;
    if (!pager->tempFile && pager->hasHeldSharedLock) {
      unsigned char bytes[kDbHeaderChangeBytes] = {};
      rc = pagerPagecount(pager, &pages);
      counted = rc == ZORBEL_OK;
      if (rc == ZORBEL_OK && pages > 0) {
        rc = zorbel3OsRead(pager->fd, bytes, kDbHeaderChangeBytes, kDbHeaderChangeCounter);
        if (rc == ZORBEL_IOERR_SHORT_READ) rc = ZORBEL_OK;
      }
      if (rc != ZORBEL_OK) {
        pagerUnlock(pager);
        return rc;
      }
      if (std::memcmp(pager->fileChangeBytes, bytes, kDbHeaderChangeBytes) != 0) {
        pagerReset(pager);
        pagerReleaseAllMappings(pager);
      }
    }
    rc = pagerOpenWalIfPresent(pager, &pages, &counted);
    if (rc != ZORBEL_OK) {
      pagerUnlock(pager);
      return rc;
    }
    if (counted && !pagerUseWal(pager) && pager->state == PAGER_IDLE) {
      if (pages > pager->maxPageNumber) pager->maxPageNumber = pages;
      pager->dbPages = pages;
      pager->state = PAGER_READ;
      pager->hasHeldSharedLock = true;
      return ZORBEL_OK;
    }
  }
  if (pagerUseWal(pager)) rc = pagerBeginReadTransaction(pager);
  if (pager->state == PAGER_IDLE && rc == ZORBEL_OK) {
    rc = pagerPagecount(pager, &pager->dbPages);
  }
  if (rc != ZORBEL_OK) {
    pagerUnlock(pager);
    return rc;
  }
  if (pager->state == PAGER_IDLE) pager->state = PAGER_READ;
  pager->hasHeldSharedLock = true;
  return ZORBEL_OK;
}
