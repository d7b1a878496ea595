// Transactions of a B-tree handle: locking page 1 and checking the file header,
// creating a new database, read and write transactions with busy retries,
// shared-cache table locks, commit in two phases, rollback, savepoints,
// tripping cursors, and the meta values of the file header.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree_int.h"

namespace {

using zorbel::btreeGet4;
using zorbel::btreePut4;

// Clears bt->page1 before giving the reference back, so the shared state never names a page that
// is no longer held.
void releasePageOne(BtreeShared* bt) {
  BtreePage* page1 = bt->page1;
  bt->page1 = nullptr;
  btreeReleasePageNotNull(page1);
}

// Takes the pager's read lock and checks page 1. Returns
// ZORBEL_OK with bt->page1 set, or ZORBEL_OK with bt->page1 still null when the
// page size changed or the WAL was opened (the caller tries again).
int lockBtree(BtreeShared* bt) {
  int rc = zorbel3PagerSharedLock(bt->pager);
  if (rc != ZORBEL_OK) return rc;
  BtreePage* page1 = nullptr;
  rc = btreeGetPage(bt, 1, &page1, 0);
  if (rc != ZORBEL_OK) return rc;
  const uint8_t* data = page1->data;
  uint32_t pageCount = btreeGet4(data + kHeaderPageCount);
  const uint32_t filePages = zorbel3PagerPagecount(bt->pager);
  // The header's own count is believed only if it is not zero and the change counter matches the
  // version it was stored for. With a header count of 10 but counters 7 and 6, the pager's count
  // is used. For a file that isn't empty this value only decides that the header gets checked: the
  // result of zorbel3BtreePageCountAtOpen replaces it below.
  if (pageCount == 0 ||
      std::memcmp(data + kHeaderChangeCounter, data + kHeaderVersionValidFor, 4) != 0) {
    pageCount = filePages;
  }
  // Zero pages means there is no header to check. Page 1 is still kept, so that btreeNewDatabase
  // can fill it in once a write transaction starts.
  if (pageCount > 0) {
    DbFileHeader header;
    rc = zorbel3BtreeDecodeHeader({data, bt->pageSize}, &header);
    if (rc != ZORBEL_OK) {
      btreeReleasePageNotNull(page1);
      return rc;
    }
    if (header.readOnly) bt->flags |= BTS_READ_ONLY;
    // The vacuum settings follow page 1 as read now: after any hot-journal
    // recovery (the header read when the B-tree was opened may have been a
    // half-written page 1 that the recovery has since put back), and after
    // another connection (a VACUUM, a backup) switched them, since changing
    // pages without keeping the pointer map would damage such a file.
    bt->autoVacuum = header.autoVacuum;
    bt->incrVacuum = header.incrementalVacuum;
    // This copy of page 1 was read before the WAL was open, and the WAL may hold a newer one. So
    // after opening it the page is dropped and ZORBEL_OK returned with bt->page1 null, which makes
    // the loop in zorbel3BtreeBeginTrans read it again. BTS_NO_WAL, set while
    // zorbel3BtreeSetVersion switches to version 1, skips this.
    if (header.wal && (bt->flags & BTS_NO_WAL) == 0) {
      bool alreadyOpen = false;
      rc = zorbel3PagerOpenWal(bt->pager, &alreadyOpen);
      if (rc != ZORBEL_OK || !alreadyOpen) {
        btreeReleasePageNotNull(page1);
        return rc;
      }
    }
    if (header.pageSize != bt->pageSize || header.usableSize != bt->usableSize) {
      // The file's geometry wins: apply it and start again with page 1
      // re-read at the right size.
      btreeReleasePageNotNull(page1);
      // The pager gets a pointer and may change the size, so the fields below are set from what it
      // leaves there. A size of 4096 with 32 reserved bytes gives a usable size of 4064, and the
      // next pass then finds both values equal.
      uint32_t size = header.pageSize;
      rc = zorbel3PagerSetPagesize(bt->pager, &size, header.reserve);
      if (rc != ZORBEL_OK) return rc;
      bt->pageSize = size;
      bt->usableSize = size - header.reserve;
      bt->flags |= BTS_PAGESIZE_FIXED;
      return ZORBEL_OK;
    }
    header.pageCount = btreeGet4(data + kHeaderPageCount);
    uint32_t counted = 0;
    const bool recovery = bt->db != nullptr && (bt->db->flags & kBtreeDbFlagRecovery) != 0;
    // The file size is computed in 64 bits because it can pass 32: 2,000,000 pages of 4096 bytes
    // are 8,192,000,000 bytes.
    rc =
        zorbel3BtreePageCountAtOpen(header, uint64_t{filePages} * bt->pageSize, recovery, &counted);
    if (rc != ZORBEL_OK) {
      btreeReleasePageNotNull(page1);
      return rc;
    }
    pageCount = counted;
  }
  // The limits depend on the usable size, so they are set only when it agrees with the file, or
  // when the file is empty.
  PayloadLimits limits = zorbel3BtreePayloadLimits(bt->usableSize);
  bt->maxLocal = limits.maxLocalIndex;
  bt->minLocal = limits.minLocalIndex;
  bt->maxLeaf = limits.maxLocalTable;
  bt->minLeaf = limits.minLocalTable;
  bt->max1bytePayload = static_cast<uint8_t>(limits.singleByteLimit);
  // Set only after every check has passed. A non-null bt->page1 is what ends the caller's loop,
  // and each error return above leaves it null.
  bt->page1 = page1;
  bt->pageCount = pageCount;
  return ZORBEL_OK;
}

// Walks the list by the address of each link, so removing the first entry needs no special case.
// The lock embedded in the handle is unlinked but not freed, since it is part of the Btree; the
// others were allocated by zorbel3BtreeLockTable.
void clearAllSharedCacheTableLocks(Btree* handle) {
  BtreeShared* bt = handle->bt;
  TableLock** link = &bt->locks;
  while (*link != nullptr) {
    TableLock* lock = *link;
    if (lock->handle == handle) {
      *link = lock->next;
      if (lock != &handle->lock) zorbel3_free(lock);
    } else {
      link = &lock->next;
    }
  }
  if (bt->writer == handle) {
    bt->writer = nullptr;
    bt->flags &= static_cast<uint16_t>(~(BTS_EXCLUSIVE | BTS_PENDING));
  } else if (bt->transactionCount == 2) {
    // btreeEndTransaction lowers the count only after this call, so 2 means this handle and one
    // other. Once this one is gone, a waiting writer has no further reader to wait for, and new
    // transactions may start again.
    bt->flags &= static_cast<uint16_t>(~BTS_PENDING);
  }
}

// Keeps the entries in the list but turns the writer's locks into read locks, so the tables its
// remaining statements read stay protected while another handle may become the writer. Does
// nothing for a handle that isn't the writer.
void downgradeAllSharedCacheTableLocks(Btree* handle) {
  BtreeShared* bt = handle->bt;
  if (bt->writer == handle) {
    bt->writer = nullptr;
    bt->flags &= static_cast<uint16_t>(~(BTS_EXCLUSIVE | BTS_PENDING));
    for (TableLock* lock = bt->locks; lock != nullptr; lock = lock->next) {
      if (lock->handle == handle) lock->kind = READ_LOCK;
    }
  }
}

void btreeEndTransaction(Btree* handle) {
  BtreeShared* bt = handle->bt;
  zorbel3* db = handle->db;
  bt->doTruncate = false;
  if (handle->inTrans > TRANS_NONE && db != nullptr && db->readingStmts > 1) {
    // Other statements still read: keep a read transaction.
    downgradeAllSharedCacheTableLocks(handle);
    handle->inTrans = TRANS_READ;
    return;
  }
  if (handle->inTrans != TRANS_NONE) {
    // The locks go before the count is lowered, because clearAllSharedCacheTableLocks compares the
    // count with this handle still included.
    if (handle->sharable) clearAllSharedCacheTableLocks(handle);
    bt->transactionCount--;
    if (bt->transactionCount == 0) bt->inTransaction = TRANS_NONE;
  }
  handle->inTrans = TRANS_NONE;
  btreeUnlockIfUnused(bt);
}

// The page count from page 1 (offset 28), or the pager's when that is 0.
void setPageCountFromPage1(BtreeShared* bt, BtreePage* page1) {
  uint32_t count = btreeGet4(page1->data + kHeaderPageCount);
  if (count == 0) count = zorbel3PagerPagecount(bt->pager);
  bt->pageCount = count;
}

}  // namespace

// Page 1 stays referenced as long as any handle has a transaction. Once it is released, the next
// zorbel3BtreeBeginTrans finds it null and has lockBtree check the file again.
void btreeUnlockIfUnused(BtreeShared* bt) {
  if (bt->inTransaction == TRANS_NONE && bt->page1 != nullptr) releasePageOne(bt);
}

// Does nothing unless the page count is 0, so callers may call it on every write. Page 1 must be
// made writable before its bytes change. The reserve passed on is page size minus usable size,
// such as 4096 - 4064 = 32.
int btreeNewDatabase(BtreeShared* bt) {
  if (bt->pageCount > 0) return ZORBEL_OK;
  BtreePage* page1 = bt->page1;
  if (int rc = btreePageWrite(page1); rc != ZORBEL_OK) return rc;
  zorbel3BtreeInitNewHeader({page1->data, bt->pageSize}, bt->pageSize,
                            bt->pageSize - bt->usableSize, bt->autoVacuum, bt->incrVacuum);
  bt->flags |= BTS_PAGESIZE_FIXED;
  // The header bytes were just replaced, so whatever was parsed from the old content must be
  // worked out again.
  page1->isInit = 0;
  if (int rc = btreeInitPage(page1); rc != ZORBEL_OK) return rc;
  // Set last: if a step above fails the count stays 0, and a later call starts over.
  bt->pageCount = 1;
  return ZORBEL_OK;
}

// Only locks of different kinds on the same root conflict. Two write locks need no test, since
// zorbel3BtreeBeginTrans admits one writer at a time. If one handle reads root 5 and another asks
// to write it, the request is refused and BTS_PENDING set, which holds off new transactions; a
// refused read leaves that flag alone.
int btreeQuerySharedCacheTableLock(Btree* handle, uint32_t root, uint8_t kind) {
  if (!handle->sharable) return ZORBEL_OK;
  BtreeShared* bt = handle->bt;
  if (bt->writer != handle && (bt->flags & BTS_EXCLUSIVE) != 0) return ZORBEL_LOCKED_SHAREDCACHE;
  for (TableLock* lock = bt->locks; lock != nullptr; lock = lock->next) {
    if (lock->handle != handle && lock->root == root && lock->kind != kind) {
      if (kind == WRITE_LOCK) bt->flags |= BTS_PENDING;
      return ZORBEL_LOCKED_SHAREDCACHE;
    }
  }
  return ZORBEL_OK;
}

// Keeps at most one entry per handle and root from this call: a repeated request reuses it and can
// only raise its kind, never lower it. If memory runs out, the list is unchanged.
int zorbel3BtreeLockTable(Btree* handle, uint32_t root, uint8_t kind) {
  if (!handle->sharable) return ZORBEL_OK;
  zorbel3BtreeEnter(handle);
  BtreeShared* bt = handle->bt;
  int rc = btreeQuerySharedCacheTableLock(handle, root, kind);
  if (rc == ZORBEL_OK) {
    TableLock* found = nullptr;
    for (TableLock* lock = bt->locks; lock != nullptr; lock = lock->next) {
      if (lock->handle == handle && lock->root == root) {
        found = lock;
        break;
      }
    }
    if (found == nullptr) {
      found = static_cast<TableLock*>(zorbel3MallocZero(sizeof(TableLock)));
      if (found == nullptr) {
        rc = ZORBEL_NOMEM;
      } else {
        found->handle = handle;
        found->root = root;
        found->kind = kind;
        found->next = bt->locks;
        bt->locks = found;
      }
    } else if (kind > found->kind) {
      found->kind = kind;
    }
  }
  zorbel3BtreeLeave(handle);
  return rc;
}

// A writeFlag of 0 asks for a read transaction, 1 for a write transaction, and more than 1 for an
// exclusive one. A handle that already reads can be raised to writing by a second call.
int zorbel3BtreeBeginTrans(Btree* handle, int writeFlag) {
  BtreeShared* bt = handle->bt;
  zorbel3* db = handle->db;
  // Already in a transaction of the kind asked for, on a B-tree no other
  // connection shares, with no savepoint for the pager to open: nothing to
  // do. Every run of a statement inside a transaction comes here.
  if (!handle->sharable &&
      (handle->inTrans == TRANS_WRITE || (handle->inTrans == TRANS_READ && writeFlag == 0)) &&
      (writeFlag == 0 || db == nullptr || db->savepointCount == 0)) {
    bt->db = db;
    return ZORBEL_OK;
  }
  zorbel3BtreeEnter(handle);
  int rc = ZORBEL_OK;
  const bool already =
      handle->inTrans == TRANS_WRITE || (handle->inTrans == TRANS_READ && writeFlag == 0);
  if (!already) {
    if ((bt->flags & BTS_READ_ONLY) && writeFlag) rc = ZORBEL_READONLY;
    if (rc == ZORBEL_OK && handle->sharable) {
      bool blocked = false;
      if (writeFlag && bt->inTransaction == TRANS_WRITE && bt->writer != handle) blocked = true;
      // A waiting writer holds off every new transaction until the readers finish.
      if (bt->flags & BTS_PENDING) blocked = true;
      if (writeFlag > 1) {
        for (TableLock* lock = bt->locks; lock != nullptr; lock = lock->next) {
          if (lock->handle != handle) blocked = true;
        }
      }
      if (blocked || btreeQuerySharedCacheTableLock(handle, 1, READ_LOCK) != ZORBEL_OK) {
        rc = ZORBEL_LOCKED_SHAREDCACHE;
      }
    }
    if (rc == ZORBEL_OK) {
      // Recorded before lockBtree or btreeNewDatabase can change the count. zorbel3BtreeSavepoint
      // uses it to go back to an empty database.
      if (bt->pageCount == 0) {
        bt->flags |= BTS_INITIALLY_EMPTY;
      } else {
        bt->flags &= static_cast<uint16_t>(~BTS_INITIALLY_EMPTY);
      }
      for (;;) {
        while (rc == ZORBEL_OK && bt->page1 == nullptr) rc = lockBtree(bt);
        if (rc == ZORBEL_OK && writeFlag) {
          if (bt->flags & BTS_READ_ONLY) {
            rc = ZORBEL_READONLY;
          } else {
            const bool tempInMemory = db != nullptr && db->tempStore == 2;
            rc = zorbel3PagerBeginWrite(bt->pager, writeFlag > 1, tempInMemory);
            if (rc == ZORBEL_OK) rc = btreeNewDatabase(bt);
          }
        }
        if (rc != ZORBEL_OK) btreeUnlockIfUnused(bt);
        // The low byte holds the primary code, so extended busy codes count too. A retry happens
        // only if no transaction is open on the B-tree: waiting while holding a read lock could
        // leave two connections waiting for each other. Page 1 has been released by then, so the
        // retry reads it afresh.
        if ((rc & 0xFF) != ZORBEL_BUSY || bt->inTransaction != TRANS_NONE || db == nullptr ||
            !zorbel3InvokeBusyHandler(db)) {
          break;
        }
        rc = ZORBEL_OK;
      }
    }
    if (rc == ZORBEL_OK) {
      // Going from reading to writing must not count the transaction twice, nor link handle->lock
      // twice, which would turn the list into a loop.
      if (handle->inTrans == TRANS_NONE) {
        bt->transactionCount++;
        if (handle->sharable) {
          handle->lock.kind = READ_LOCK;
          handle->lock.next = bt->locks;
          bt->locks = &handle->lock;
        }
      }
      handle->inTrans = writeFlag ? TRANS_WRITE : TRANS_READ;
      // The shared state is the highest among the handles, so a new reader doesn't lower it while
      // another handle writes.
      if (handle->inTrans > bt->inTransaction) bt->inTransaction = handle->inTrans;
      if (writeFlag) {
        bt->writer = handle;
        bt->flags &= static_cast<uint16_t>(~BTS_EXCLUSIVE);
        if (writeFlag > 1) bt->flags |= BTS_EXCLUSIVE;
        BtreePage* page1 = bt->page1;
        // The count may have come from the file size instead of the header. The first write stores
        // it, so a header holding 0 for a file of 12 pages now says 12.
        if (bt->pageCount != btreeGet4(page1->data + kHeaderPageCount)) {
          rc = btreePageWrite(page1);
          if (rc == ZORBEL_OK) btreePut4(page1->data + kHeaderPageCount, bt->pageCount);
        }
      }
    }
  }
  // Also reached when the transaction was already open, since savepoints may have been added
  // since. With 3 on the connection and 1 in the pager, the pager is brought up to 3.
  if (rc == ZORBEL_OK && writeFlag && db != nullptr &&
      db->savepointCount > zorbel3PagerSavepointCount(bt->pager)) {
    rc = zorbel3PagerAddSavepoints(bt->pager, db->savepointCount);
  }
  zorbel3BtreeLeave(handle);
  return rc;
}

int zorbel3BtreeBeginStmt(Btree* handle, int index) {
  ZORBEL_ASSERT(handle->inTrans == TRANS_WRITE, "statement journal outside a write transaction");
  BtreeShared* bt = handle->bt;
  zorbel3BtreeEnter(handle);
  int rc = ZORBEL_OK;
  // Indexes start at 0, so index 2 needs three savepoints in the pager. If it has them already,
  // nothing is opened.
  if (index >= zorbel3PagerSavepointCount(bt->pager)) {
    rc = zorbel3PagerAddSavepoints(bt->pager, index + 1);
  }
  zorbel3BtreeLeave(handle);
  return rc;
}

int zorbel3BtreeCommitPhaseOne(Btree* handle, const char* masterName) {
  int rc = ZORBEL_OK;
  if (handle->inTrans != TRANS_WRITE) return rc;
  BtreeShared* bt = handle->bt;
  zorbel3BtreeEnter(handle);
  if (bt->autoVacuum) {
    rc = btreeAutoVacuumCommit(bt);
    if (rc != ZORBEL_OK) {
      // Pages may have moved: nothing of the transaction may be written.
      zorbel::ignoreResult(zorbel3PagerRollback(bt->pager));  // the first error is the one reported
      zorbel3BtreeLeave(handle);
      return rc;
    }
  }
  // Vacuuming sets doTruncate and leaves the final size in pageCount. The pager must know that
  // size before its own first phase runs.
  if (bt->doTruncate) zorbel3PagerShrinkImage(bt->pager, bt->pageCount);
  rc = zorbel3PagerCommitPhaseOne(bt->pager, masterName, false);
  zorbel3BtreeLeave(handle);
  return rc;
}

// With cleanup set, a pager error is passed over and the handle's transaction ends anyway. Without
// it, the error is returned and the write transaction stays open, so the caller can still roll
// back.
int zorbel3BtreeCommitPhaseTwo(Btree* handle, bool cleanup) {
  if (handle->inTrans == TRANS_NONE) return ZORBEL_OK;
  BtreeShared* bt = handle->bt;
  zorbel3BtreeEnter(handle);
  if (handle->inTrans == TRANS_WRITE) {
    int rc = zorbel3PagerFinishCommit(bt->pager);
    if (rc != ZORBEL_OK && !cleanup) {
      zorbel3BtreeLeave(handle);
      return rc;
    }
    // zorbel3BtreeGetMeta adds this to the pager's data version. If the commit moves the pager
    // from 7 to 8, the sum stays 7, so a connection doesn't take its own commit for a change by
    // another.
    handle->dataVersion--;
    // Lowered before btreeEndTransaction, which sets it to TRANS_NONE only when the last
    // transaction ends and otherwise leaves it for the remaining readers.
    bt->inTransaction = TRANS_READ;
    zorbel3BitvecDestroy(bt->hasContent);
    bt->hasContent = nullptr;
  }
  btreeEndTransaction(handle);
  zorbel3BtreeLeave(handle);
  return ZORBEL_OK;
}

// Phase two runs only if phase one succeeded; after a failure the handle is still in its write
// transaction. Both phases enter the handle again, so zorbel3BtreeEnter must allow nesting.
int zorbel3BtreeCommit(Btree* handle) {
  zorbel3BtreeEnter(handle);
  int rc = zorbel3BtreeCommitPhaseOne(handle, nullptr);
  if (rc == ZORBEL_OK) rc = zorbel3BtreeCommitPhaseTwo(handle, false);
  zorbel3BtreeLeave(handle);
  return rc;
}

// Covers the cursors of all handles on the shared B-tree, not just this one's. With writeOnly,
// reading cursors save their position and can go on later, while writing ones are put in CUR_FAULT
// with the error in skipNext. If a save fails, the nested call faults every cursor; it saves
// nothing, so it goes no deeper.
int zorbel3BtreeTripAllCursors(Btree* handle, int error, bool writeOnly) {
  int rc = ZORBEL_OK;
  zorbel3BtreeEnter(handle);
  for (BtreeCursor* cursor = handle->bt->cursors; cursor != nullptr; cursor = cursor->next) {
    if (writeOnly && (cursor->curFlags & BTCF_WRITE) == 0) {
      if (cursor->state == CUR_VALID || cursor->state == CUR_SKIP) {
        rc = btreeSaveCursorPosition(cursor);
        if (rc != ZORBEL_OK) {
          zorbel::ignoreResult(zorbel3BtreeTripAllCursors(handle, rc, false));  // cannot fail
          break;
        }
      }
    } else {
      btreeClearCursorSavedKey(cursor);
      cursor->state = CUR_FAULT;
      cursor->skipNext = error;
    }
    // Every cursor lets go of its pages, as a rollback is about to change their content.
    btreeReleaseCursorPages(cursor);
  }
  zorbel3BtreeLeave(handle);
  return rc;
}

int zorbel3BtreeRollback(Btree* handle, int tripCode, bool writeOnly) {
  BtreeShared* bt = handle->bt;
  zorbel3BtreeEnter(handle);
  int rc = ZORBEL_OK;
  // Without an error to report, cursors are only saved. If saving fails, that failure becomes the
  // trip code, and reading cursors are faulted as well.
  if (tripCode == ZORBEL_OK) {
    tripCode = btreeSaveAllCursors(bt, 0, nullptr);
    rc = tripCode;
    if (tripCode != ZORBEL_OK) writeOnly = false;
  }
  if (tripCode != ZORBEL_OK) {
    int tripRc = zorbel3BtreeTripAllCursors(handle, tripCode, writeOnly);
    if (tripRc != ZORBEL_OK) rc = tripRc;
  }
  if (handle->inTrans == TRANS_WRITE) {
    int pagerRc = zorbel3PagerRollback(bt->pager);
    if (pagerRc != ZORBEL_OK) rc = pagerRc;
    BtreePage* page1 = nullptr;
    // The transaction may have added pages, so the count is taken again from the restored page 1:
    // grown from 10 to 14, it returns to 10.
    if (btreeGetPage(bt, 1, &page1, 0) == ZORBEL_OK) {
      setPageCountFromPage1(bt, page1);
      btreeReleasePageNotNull(page1);
    }
    bt->inTransaction = TRANS_READ;
    zorbel3BitvecDestroy(bt->hasContent);
    bt->hasContent = nullptr;
  }
  btreeEndTransaction(handle);
  zorbel3BtreeLeave(handle);
  return rc;
}

int zorbel3BtreeSavepoint(Btree* handle, int op, int index) {
  if (handle == nullptr || handle->inTrans != TRANS_WRITE) return ZORBEL_OK;
  BtreeShared* bt = handle->bt;
  zorbel3BtreeEnter(handle);
  int rc = ZORBEL_OK;
  // Cursors save their positions first, since the pager then puts back older content under them.
  if (op == BTREE_SAVEPOINT_ROLLBACK) rc = btreeSaveAllCursors(bt, 0, nullptr);
  if (rc == ZORBEL_OK) rc = zorbel3PagerSavepoint(bt->pager, op, index);
  if (rc == ZORBEL_OK) {
    // A negative index stands for the whole transaction. If the database began empty, the count of
    // 0 makes btreeNewDatabase write a fresh header; with any other count that call returns at
    // once.
    if (index < 0 && (bt->flags & BTS_INITIALLY_EMPTY)) bt->pageCount = 0;
    rc = btreeNewDatabase(bt);
    setPageCountFromPage1(bt, bt->page1);
  }
  zorbel3BtreeLeave(handle);
  return rc;
}

void zorbel3BtreeGetMeta(Btree* handle, int index, uint32_t* value) {
  BtreeShared* bt = handle->bt;
  // The schema cookie of an unshared B-tree, read by every run of every
  // statement: straight from page 1, which no other connection changes.
  if (!handle->sharable && index == kMetaSchemaCookie && bt->page1 != nullptr) {
    bt->db = handle->db;
    *value = btreeGet4(bt->page1->data + zorbel3BtreeMetaOffset(index));
    return;
  }
  zorbel3BtreeEnter(handle);
  // The data version is computed, not stored in the header. An index out of range, or no page 1 in
  // hand, gives 0.
  if (index == kMetaDataVersion) {
    *value = zorbel3PagerDataVersion(bt->pager) + handle->dataVersion;
  } else if (index >= 0 && index < kMetaStoredCount && bt->page1 != nullptr) {
    *value = btreeGet4(bt->page1->data + zorbel3BtreeMetaOffset(index));
  } else {
    *value = 0;
  }
  zorbel3BtreeLeave(handle);
}

int zorbel3BtreeUpdateMeta(Btree* handle, int index, uint32_t value) {
  ZORBEL_ASSERT(index >= 1 && index < kMetaStoredCount, "meta index out of range");
  ZORBEL_ASSERT(handle->inTrans == TRANS_WRITE, "meta update outside a write transaction");
  BtreeShared* bt = handle->bt;
  zorbel3BtreeEnter(handle);
  int rc = btreePageWrite(bt->page1);
  if (rc == ZORBEL_OK) {
    btreePut4(bt->page1->data + zorbel3BtreeMetaOffset(index), value);
    // Keeps the copy in memory in step with the header, because btreeAutoVacuumCommit consults
    // that copy to decide whether to move pages at commit.
    if (index == kMetaIncrementalVacuum) bt->incrVacuum = value != 0;
  }
  zorbel3BtreeLeave(handle);
  return rc;
}

// Starts with a read transaction to look at the two version bytes, and takes an exclusive write
// transaction only if either differs. The transaction is left open for the caller to end.
// BTS_NO_WAL is cleared on every way out, so it affects only this call.
int zorbel3BtreeSetVersion(Btree* handle, int version) {
  BtreeShared* bt = handle->bt;
  bt->flags &= static_cast<uint16_t>(~BTS_NO_WAL);
  if (version == 1) bt->flags |= BTS_NO_WAL;
  int rc = zorbel3BtreeBeginTrans(handle, 0);
  if (rc == ZORBEL_OK) {
    uint8_t* data = bt->page1->data;
    if (data[kHeaderWriteVersion] != version || data[kHeaderReadVersion] != version) {
      rc = zorbel3BtreeBeginTrans(handle, 2);
      if (rc == ZORBEL_OK) rc = btreePageWrite(bt->page1);
      if (rc == ZORBEL_OK) {
        data = bt->page1->data;
        data[kHeaderWriteVersion] = static_cast<uint8_t>(version);
        data[kHeaderReadVersion] = static_cast<uint8_t>(version);
      }
    }
  }
  bt->flags &= static_cast<uint16_t>(~BTS_NO_WAL);
  return rc;
}

int zorbel3BtreeCheckpoint(Btree* handle, int mode, int* logFrames, int* checkpointedFrames) {
  BtreeShared* bt = handle->bt;
  zorbel3BtreeEnter(handle);
  int rc = ZORBEL_LOCKED;
  // Refused with ZORBEL_LOCKED while any handle on the shared B-tree has a transaction. The pager
  // gets the addresses of the connection's flags, so it can notice an interrupt raised during the
  // run.
  if (bt->inTransaction == TRANS_NONE) {
    zorbel3* db = handle->db;
    const PagerInterrupt interrupt{db != nullptr ? &db->interrupted : nullptr,
                                   db != nullptr ? &db->oomRaised : nullptr};
    rc = zorbel3PagerRunCheckpoint(bt->pager, &interrupt, mode, logFrames, checkpointedFrames);
  }
  zorbel3BtreeLeave(handle);
  return rc;
}

// Tests for a read lock on root 1 without taking it: the result is an error if another handle
// holds a write lock there or has the B-tree exclusively.
int zorbel3BtreeSchemaLocked(Btree* handle) {
  zorbel3BtreeEnter(handle);
  int rc = btreeQuerySharedCacheTableLock(handle, 1, READ_LOCK);
  zorbel3BtreeLeave(handle);
  return rc;
}
