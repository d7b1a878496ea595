// Savepoints: opening them, the statement journal (sub-journal) that keeps the
// images of pages first changed after a savepoint was opened, releasing them,
// and rolling back to one by replaying the main journal from the savepoint's
// offset and the statement journal from its record count.
#include <cstring>

#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/paging/paging_int.h"

// Lets part of a transaction be undone by tracking, per savepoint, which pages already have a
// saved image. subjournalPageIfRequired asks whether an open savepoint still lacks a page, appends
// one record if so, then marks the page in the savepoints that cover it, so nested savepoints
// share that record. Each savepoint remembers the page count, journal offset and record count at
// its opening, and rollback replays from those positions. Page images must therefore be saved
// before the page is modified.
int addToSavepointBitvecs(Pager* pager, uint32_t pageNumber) {
  int rc = ZORBEL_OK;
  for (int i = 0; i < pager->savepointCount; i++) {
    PagerSavepoint* savepoint = &pager->savepoints[i];
    // Pages past origPages did not exist when the savepoint opened, so they have no old image to
    // keep and lie outside the bitvec's size.
    if (pageNumber <= savepoint->origPages) {
      int rc2 = pagerBitvecSet(savepoint->pages, pageNumber);
      // Keeps the first error but goes on, so the remaining savepoints are still marked.
      if (rc == ZORBEL_OK) rc = rc2;
    }
  }
  return rc;
}

// One uncovered savepoint is enough. With origPages 10, page 12 never needs a record, while page 7
// needs one until its bit is set.
bool subjRequiresPage(const PageHeader* page) {
  const Pager* pager = page->pager;
  for (int i = 0; i < pager->savepointCount; i++) {
    const PagerSavepoint* savepoint = &pager->savepoints[i];
    if (savepoint->origPages >= page->pageNumber &&
        zorbel3BitvecTestNotNull(savepoint->pages, page->pageNumber) == 0) {
      return true;
    }
  }
  return false;
}

namespace {

int openSubJournal(Pager* pager) {
  if (isOpen(pager->sjfd)) return ZORBEL_OK;
  if (pager->journalMode == JOURNAL_MODE_MEMORY || pager->subjInMemory) {
    zorbel3MemJournalOpen(pager->sjfd);
    return ZORBEL_OK;
  }
  // The configured threshold as it is: 0 asks for a real file at once.
  return zorbel3JournalOpen(pager->vfs, nullptr, pager->sjfd, kOpenSubjournal,
                            zorbel3Config.stmtJournalSpill);
}

int subjournalPage(PageHeader* page) {
  Pager* pager = page->pager;
  int rc = ZORBEL_OK;
  if (pager->journalMode != JOURNAL_MODE_OFF) {
    rc = openSubJournal(pager);
    if (rc == ZORBEL_OK) {
      // Records have a fixed size, so the count alone gives the position: with 4096-byte pages,
      // record 3 starts at 3 * 4100 = 12300.
      int64_t offset = static_cast<int64_t>(pager->stmtRecordCount) * (pager->pageSize + 4);
      // One write of number and content, assembled in the scratch buffer.
      unsigned char* record = pager->tmpSpace;
      put4(record, page->pageNumber);
      std::memcpy(record + 4, page->data, static_cast<size_t>(pager->pageSize));
      rc = zorbel3OsWrite(pager->sjfd, record, pager->pageSize + 4, offset);
    }
  }
  // Counting only after a successful write means a failed record is overwritten by the next one.
  // With journaling off nothing is written, yet the count and bitvecs still advance.
  if (rc == ZORBEL_OK) {
    pager->stmtRecordCount++;
    rc = addToSavepointBitvecs(pager, page->pageNumber);
  }
  return rc;
}

}  // namespace

int subjournalPageIfRequired(PageHeader* page) {
  return subjRequiresPage(page) ? subjournalPage(page) : ZORBEL_OK;
}

int zorbel3PagerAddSavepoints(Pager* pager, int count) {
  int old = pager->savepointCount;
  if (count <= old) return ZORBEL_OK;
  auto* grown = static_cast<PagerSavepoint*>(
      zorbel3Realloc(pager->savepoints, sizeof(PagerSavepoint) * static_cast<uint64_t>(count)));
  if (grown == nullptr) return ZORBEL_NOMEM;
  // Zeroing leaves headerOffset at 0, which playback reads as "replay up to the current journal
  // end".
  std::memset(grown + old, 0, sizeof(PagerSavepoint) * static_cast<size_t>(count - old));
  // Stored before the loop because the old block may have moved, and the loop can return early.
  pager->savepoints = grown;
  for (int i = old; i < count; i++) {
    PagerSavepoint* savepoint = &grown[i];
    // With no journal content yet, the first record will follow a header one sector long, so
    // replay starts there.
    savepoint->journalOffset = (isOpen(pager->jfd) && pager->journalOffset > 0)
                                   ? pager->journalOffset
                                   : static_cast<int64_t>(pager->sectorSize);
    savepoint->origPages = pager->dbPages;
    savepoint->stmtRecords = pager->stmtRecordCount;
    savepoint->pages = zorbel3BitvecCreate(pager->dbPages);
    if (savepoint->pages == nullptr) return ZORBEL_NOMEM;
    if (pager->wal != nullptr) zorbel3WalSavepoint(pager->wal, savepoint->walState);
    // Raised one at a time, so a failed allocation leaves only fully set up savepoints counted.
    pager->savepointCount = i + 1;
  }
  return ZORBEL_OK;
}

int zorbel3PagerSavepointCount(Pager* pager) { return pager->savepointCount; }

int pagerPlaybackSavepoint(Pager* pager, PagerSavepoint* savepoint) {
  zorbel::Bitvec* done = nullptr;
  if (savepoint != nullptr) {
    done = zorbel3BitvecCreate(savepoint->origPages);
    if (done == nullptr) return ZORBEL_NOMEM;
  }
  pager->dbPages = savepoint != nullptr ? savepoint->origPages : pager->origPages;
  pager->changeCountDone = pager->tempFile;
  if (savepoint == nullptr && pagerUseWal(pager)) return pagerRollbackWal(pager);
  int rc = ZORBEL_OK;
  // Reading headers below moves journalOffset; this copy bounds the replay and is put back at the
  // end.
  int64_t written = pager->journalOffset;
  int64_t offset = 0;
  if (savepoint != nullptr && !pagerUseWal(pager)) {
    int64_t end = savepoint->headerOffset != 0 ? savepoint->headerOffset : written;
    offset = savepoint->journalOffset;
    while (rc == ZORBEL_OK && offset < end) {
      rc = pagerPlaybackOnePage(pager, &offset, done, true, true);
    }
  }
  if (!pagerUseWal(pager)) {
    while (rc == ZORBEL_OK && offset < written) {
      pager->journalOffset = offset;
      uint32_t records = 0;
      uint32_t ignored = 0;
      rc = readJournalHdr(pager, false, written, &records, &ignored);
      if (rc == ZORBEL_DONE) {
        rc = ZORBEL_OK;
        break;
      }
      if (rc != ZORBEL_OK) break;
      offset = pager->journalOffset;
      // A zero count in the segment at segmentOffset is replaced by one worked out from the bytes
      // present: 8208 bytes with 4096-byte pages give 2 records.
      if (records == 0 && pager->segmentOffset + pager->sectorSize == offset) {
        records = static_cast<uint32_t>((written - offset) / (pager->pageSize + 8));
      }
      for (uint32_t i = 0; rc == ZORBEL_OK && i < records && offset < written; i++) {
        rc = pagerPlaybackOnePage(pager, &offset, done, true, true);
      }
    }
  }
  if (savepoint != nullptr) {
    if (pagerUseWal(pager)) rc = zorbel3WalSavepointUndo(pager->wal, savepoint->walState);
    // With stmtRecords 4 and a count of 7, records 4, 5 and 6 are replayed.
    for (uint32_t i = savepoint->stmtRecords; rc == ZORBEL_OK && i < pager->stmtRecordCount; i++) {
      int64_t stmtOffset = static_cast<int64_t>(i) * (pager->pageSize + 4);
      rc = pagerPlaybackOnePage(pager, &stmtOffset, done, false, true);
    }
  }
  zorbel3BitvecDestroy(done);
  if (rc == ZORBEL_DONE) rc = ZORBEL_OK;
  pager->journalOffset = written;
  return rc;
}

int zorbel3PagerSavepoint(Pager* pager, int op, int index) {
  if (pager->errCode != ZORBEL_OK) return pager->errCode;
  if (index >= pager->savepointCount) return ZORBEL_OK;
  if (index < 0 && op == SAVEPOINT_RELEASE) return ZORBEL_OK;
  // Release drops the indexed savepoint too, while rollback keeps it. With three open and index 1,
  // release leaves one and rollback leaves two, replaying to the second. Rollback with index -1
  // leaves none and undoes the whole transaction.
  int remaining = index + (op == SAVEPOINT_ROLLBACK ? 1 : 0);
  if (remaining < 0) remaining = 0;
  for (int i = remaining; i < pager->savepointCount; i++) {
    zorbel3BitvecDestroy(pager->savepoints[i].pages);
    pager->savepoints[i].pages = nullptr;
  }
  pager->savepointCount = remaining;
  int rc = ZORBEL_OK;
  if (op == SAVEPOINT_RELEASE) {
    if (remaining == 0) {
      if (isOpen(pager->sjfd) && isMemJournal(pager->sjfd)) rc = zorbel3OsTruncate(pager->sjfd, 0);
      // No savepoint refers to the old records now, so numbering can restart at 0.
      pager->stmtRecordCount = 0;
    }
  } else if (pagerUseWal(pager) || isOpen(pager->jfd)) {
    PagerSavepoint* target = remaining == 0 ? nullptr : &pager->savepoints[remaining - 1];
    rc = pagerPlaybackSavepoint(pager, target);
  }
  return rc;
}
