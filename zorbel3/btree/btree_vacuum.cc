// Auto-vacuum: moving pages so that an auto-vacuum database keeps no free
// pages at its end. A page moves into a free slot nearer the start of the file
// by rewriting the one pointer that refers to it, found through the pointer
// map. Full auto-vacuum moves every page above the final size at commit and
// truncates the file; incremental vacuum frees one page at the end per call;
// creating and dropping trees move roots so that they stay packed at the start
// of the file.
//
// Every page number used here comes from the file (pointer-map entries, cells,
// links) and is range-checked before use; damage is ZORBEL_CORRUPT.
#include <cstring>

#include "zorbel3/btree/btree_int.h"

namespace {

using zorbel::btreeGet4;
using zorbel::btreePut4;

bool isSkippedPage(const BtreeShared* bt, uint32_t number) {
  return number == btreeLockBytePage(bt) ||
         zorbel3BtreeIsPtrmapPage(bt->usableSize, btreeLockBytePage(bt), number);
}

// Rewrites the pointer to page `from` held by B-tree page `parent` (type 3: a
// cell's first overflow page; type 5: a child) so that it names `to`.
int modifyPagePointer(BtreePage* parent, uint32_t from, uint32_t to, uint8_t type) {
  if (!parent->isInit) {
    if (int rc = btreeInitPage(parent); rc != ZORBEL_OK) return rc;
  }
  const uint32_t count = parent->layout.cellCount;
  if (type == kPtrmapOverflow1) {
    for (uint32_t i = 0; i < count; i++) {
      CellParse cell;
      uint32_t offset = 0;
      // A cell that does not end within the usable area is corrupt.
      if (int rc = btreeParseCellAt(parent, i, &cell, &offset); rc != ZORBEL_OK) return rc;
      if (cell.localBytes < cell.payloadSize && zorbel3BtreeCellOverflowPage(cell) == from) {
        btreePut4(parent->data + offset + cell.cellBytes - 4, to);
        return ZORBEL_OK;
      }
    }
    return zorbel::corruptError();
  }
  if (parent->layout.leaf) return zorbel::corruptError();
  for (uint32_t i = 0; i < count; i++) {
    uint32_t offset = 0;
    if (int rc = zorbel3BtreeCellOffset(parent->layout, btreePageBytes(parent), i, &offset);
        rc != ZORBEL_OK) {
      return rc;
    }
    if (btreeLeftChild(parent, offset) == from) {
      btreePut4(parent->data + offset, to);
      return ZORBEL_OK;
    }
  }
  uint8_t* right = parent->data + parent->layout.headerOffset + kPageHeaderRightChild;
  if (btreeGet4(right) != from) return zorbel::corruptError();
  btreePut4(right, to);
  return ZORBEL_OK;
}

}  // namespace

uint32_t finalDbSize(const BtreeShared* bt, uint32_t size, uint32_t freeCount) {
  const uint32_t lockByte = btreeLockBytePage(bt);
  const uint32_t entries = bt->usableSize / kPtrmapEntryBytes;
  const uint32_t mapPage = size < 2 ? 0 : zorbel3BtreePtrmapPage(bt->usableSize, lockByte, size);
  // Unsigned arithmetic throughout: the map pages that disappear with the
  // free pages at the end of the file.
  const uint32_t mapPagesGone = (freeCount - size + mapPage + entries) / entries;
  uint32_t final = size - freeCount - mapPagesGone;
  if (size > lockByte && final < lockByte) final--;
  while (final > 0 && isSkippedPage(bt, final)) final--;
  return final;
}

int relocatePage(BtreeShared* bt, BtreePage* page, uint8_t type, uint32_t parent, uint32_t to,
                 bool atCommit) {
  ZORBEL_ASSERT(type == kPtrmapRootPage || type == kPtrmapOverflow1 || type == kPtrmapOverflow2 ||
                    type == kPtrmapBtree,
                "relocating a page of an unknown kind");
  const uint32_t from = page->pageNumber;
  if (from < 2 || to < 2 || to > bt->pageCount) return zorbel::corruptError();
  if (int rc = zorbel3PagerRelocatePage(bt->pager, page->dbPage, to, atCommit); rc != ZORBEL_OK) {
    return rc;
  }
  page->pageNumber = to;

  // What the page points at now has a parent with the new number.
  int rc = ZORBEL_OK;
  if (type == kPtrmapRootPage || type == kPtrmapBtree) {
    if (!page->isInit) rc = btreeInitPage(page);
    if (rc == ZORBEL_OK) rc = btreeSetChildPtrmaps(page);
  } else {
    const uint32_t next = btreeGet4(page->data);
    if (next != 0) btreePtrmapPut(bt, next, kPtrmapOverflow2, to, &rc);
  }
  if (rc != ZORBEL_OK || type == kPtrmapRootPage) return rc;

  // The one pointer to the page, in its parent.
  if (parent < 1 || parent > bt->pageCount) return zorbel::corruptError();
  BtreePage* owner = nullptr;
  if (rc = btreeGetPage(bt, parent, &owner, 0); rc != ZORBEL_OK) return rc;
  rc = btreePageWrite(owner);
  if (rc == ZORBEL_OK) {
    if (type == kPtrmapOverflow2) {
      if (btreeGet4(owner->data) != from) {
        rc = zorbel::corruptError();
      } else {
        btreePut4(owner->data, to);
      }
    } else {
      rc = modifyPagePointer(owner, from, to, type);
    }
  }
  btreeReleasePageNotNull(owner);
  btreePtrmapPut(bt, to, type, parent, &rc);
  return rc;
}

int incrVacuumStep(BtreeShared* bt, uint32_t finalSize, uint32_t lastPage, bool atCommit) {
  if (!isSkippedPage(bt, lastPage)) {
    if (btreeGet4(bt->page1->data + kHeaderFreePageCount) == 0) return ZORBEL_DONE;
    uint8_t type = 0;
    uint32_t parent = 0;
    if (int rc = btreePtrmapGet(bt, lastPage, &type, &parent); rc != ZORBEL_OK) return rc;
    if (type == kPtrmapRootPage) return zorbel::corruptError();
    if (type == kPtrmapFreePage) {
      // At commit the whole free list is dropped afterwards, so the page
      // may stay on it; otherwise it is taken off the list here.
      if (!atCommit) {
        BtreePage* free = nullptr;
        uint32_t number = 0;
        int rc = allocateBtreePage(bt, &free, &number, lastPage, BTALLOC_EXACT);
        btreeReleasePage(free);
        if (rc != ZORBEL_OK) return rc;
        if (number != lastPage) return zorbel::corruptError();
      }
    } else {
      BtreePage* last = nullptr;
      if (int rc = btreeGetPage(bt, lastPage, &last, 0); rc != ZORBEL_OK) return rc;
      // The free slot to move into must lie within the final size: outside
      // commit ask for one at most there; at commit take free pages until
      // one is (those above it are cut off with the file anyway).
      uint32_t slot = 0;
      int rc = ZORBEL_OK;
      do {
        // An emptied free list would make the allocation grow the file
        // instead: the counts in the file do not add up.
        if (btreeGet4(bt->page1->data + kHeaderFreePageCount) == 0) {
          rc = zorbel::corruptError();
          break;
        }
        BtreePage* free = nullptr;
        rc = allocateBtreePage(bt, &free, &slot, atCommit ? 0 : finalSize,
                               atCommit ? BTALLOC_ANY : BTALLOC_LE);
        btreeReleasePage(free);
      } while (rc == ZORBEL_OK && atCommit && slot > finalSize);
      if (rc == ZORBEL_OK && slot > finalSize) rc = zorbel::corruptError();
      if (rc == ZORBEL_OK) rc = relocatePage(bt, last, type, parent, slot, atCommit);
      btreeReleasePageNotNull(last);
      if (rc != ZORBEL_OK) return rc;
    }
  }
  if (!atCommit) {
    do {
      lastPage--;
    } while (lastPage > 1 && isSkippedPage(bt, lastPage));
    bt->doTruncate = true;
    bt->pageCount = lastPage;
  }
  return ZORBEL_OK;
}

int btreeAutoVacuumCommit(BtreeShared* bt) {
  btreeInvalidateOverflowCaches(bt);
  if (bt->incrVacuum) return ZORBEL_OK;
  const uint32_t size = bt->pageCount;
  if (isSkippedPage(bt, size)) return zorbel::corruptError();
  const uint32_t freeCount = btreeGet4(bt->page1->data + kHeaderFreePageCount);
  const uint32_t final = finalDbSize(bt, size, freeCount);
  if (final > size) return zorbel::corruptError();
  int rc = ZORBEL_OK;
  if (final < size) {
    rc = btreeSaveAllCursors(bt, 0, nullptr);
    for (uint32_t page = size; page > final && rc == ZORBEL_OK; page--) {
      rc = incrVacuumStep(bt, final, page, true);
    }
  }
  if ((rc == ZORBEL_OK || rc == ZORBEL_DONE) && freeCount > 0) {
    rc = btreePageWrite(bt->page1);
    if (rc == ZORBEL_OK) {
      uint8_t* header = bt->page1->data;
      btreePut4(header + kHeaderFirstTrunk, 0);
      btreePut4(header + kHeaderFreePageCount, 0);
      btreePut4(header + kHeaderPageCount, final);
      bt->pageCount = final;
      bt->doTruncate = true;
    }
  }
  return rc == ZORBEL_DONE ? ZORBEL_OK : rc;
}

int zorbel3BtreeVacuumStep(Btree* handle) {
  BtreeShared* bt = handle->bt;
  ZORBEL_ASSERT(handle->inTrans == TRANS_WRITE, "vacuum step outside a write transaction");
  zorbel3BtreeEnter(handle);
  int rc = ZORBEL_DONE;
  if (bt->autoVacuum) {
    const uint32_t size = bt->pageCount;
    const uint32_t freeCount = btreeGet4(bt->page1->data + kHeaderFreePageCount);
    const uint32_t final = finalDbSize(bt, size, freeCount);
    if (size < final) {
      rc = zorbel::corruptError();
    } else if (freeCount > 0) {
      rc = btreeSaveAllCursors(bt, 0, nullptr);
      if (rc == ZORBEL_OK) {
        btreeInvalidateOverflowCaches(bt);
        rc = incrVacuumStep(bt, final, size, false);
      }
      if (rc == ZORBEL_OK) {
        rc = btreePageWrite(bt->page1);
        if (rc == ZORBEL_OK) btreePut4(bt->page1->data + kHeaderPageCount, bt->pageCount);
      }
    }
  }
  zorbel3BtreeLeave(handle);
  return rc;
}
