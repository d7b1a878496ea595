// Deleting the entry under a cursor, and the whole-tree operations: creating
// an empty tree, clearing one and dropping one.
//
// An entry on an interior page (index trees) is replaced by the largest entry
// of its left subtree, taken from a leaf, so that every deletion ends up
// removing a leaf cell; balancing then runs from that leaf and, when needed,
// again from the interior page.
#include <cstring>

#include "zorbel3/btree/btree_int.h"

namespace {

using zorbel::btreeGet4;

int clearDatabasePage(BtreeShared* bt, uint32_t number, bool freeIt, int64_t* changes, int depth) {
  if (number > bt->pageCount || depth >= kBtreeMaxDepth) return zorbel::corruptError();
  BtreePage* page = nullptr;
  if (int rc = btreeGetAndInitPage(bt, number, &page, 0); rc != ZORBEL_OK) return rc;
  // pad[0] marks a page being cleared: meeting it again is a cycle.
  if (page->pad[0] != 0) {
    btreeReleasePageNotNull(page);
    return zorbel::corruptError();
  }
  page->pad[0] = 1;
  int rc = ZORBEL_OK;
  for (uint32_t i = 0; i < page->layout.cellCount && rc == ZORBEL_OK; i++) {
    CellParse cell;
    uint32_t offset = 0;
    rc = btreeParseCellAt(page, i, &cell, &offset);
    if (rc == ZORBEL_OK && !page->layout.leaf) {
      rc = clearDatabasePage(bt, btreeLeftChild(page, offset), true, changes, depth + 1);
    }
    if (rc == ZORBEL_OK) rc = btreeClearCell(page, page->data + offset, cell);
  }
  if (rc == ZORBEL_OK && !page->layout.leaf) {
    rc = clearDatabasePage(bt, btreeRightChild(page), true, changes, depth + 1);
  }
  // Every cell of an index tree is an entry, interior ones included; the
  // interior cells of a table only divide row ids.
  if (rc == ZORBEL_OK && changes != nullptr && (page->layout.leaf || !page->layout.intKey)) {
    *changes += page->layout.cellCount;
  }
  page->pad[0] = 0;
  if (rc == ZORBEL_OK) {
    if (freeIt) {
      btreeFreePage(page, &rc);
    } else {
      rc = btreePageWrite(page);
      if (rc == ZORBEL_OK)
        btreeZeroPage(page, static_cast<uint8_t>(page->layout.kind | kPageFlagLeaf));
    }
  }
  btreeReleasePageNotNull(page);
  return rc;
}

}  // namespace

int zorbel3BtreeDelete(BtreeCursor* cursor, int flags) {
  Btree* handle = cursor->btree;
  BtreeShared* bt = cursor->bt;
  ZORBEL_ASSERT((cursor->curFlags & BTCF_WRITE) != 0, "delete through a read cursor");
  // A cursor tripped by a rollback of the whole transaction answers with the
  // rollback's code: its transaction is gone.
  if (cursor->state == CUR_FAULT) return cursor->skipNext;
  ZORBEL_ASSERT(handle->inTrans == TRANS_WRITE, "delete outside a write transaction");
  zorbel3BtreeEnter(handle);
  int rc = btreeRestoreIfNeeded(cursor);
  if (rc == ZORBEL_OK && cursor->state != CUR_VALID) rc = ZORBEL_MISUSE;
  if (rc != ZORBEL_OK) {
    zorbel3BtreeLeave(handle);
    return rc;
  }
  const int cellDepth = cursor->depth;
  const uint32_t cellIndex = cursor->index[cellDepth];
  BtreePage* page = cursor->pages[cellDepth];
  CellParse cell;
  uint32_t cellAt = 0;
  rc = btreeParseCellAt(page, cellIndex, &cell, &cellAt);
  const bool preserve = (flags & BTREE_SAVEPOSITION) != 0;
  bool skipMode = false;
  if (rc == ZORBEL_OK && preserve) {
    if (page->layout.leaf && page->layout.freeBytes + cell.cellBytes + 2 <=
                                 static_cast<int32_t>(bt->usableSize * 2 / 3)) {
      skipMode = true;
    } else {
      // The page will be balanced: remember the key for a later seek.
      cursor->curFlags |= BTCF_VALID_NKEY;
      cursor->info = cell;
      if (cursor->intKey) {
        cursor->savedKeyBytes = cell.key;
      } else {
        uint8_t* key = nullptr;
        if (!btreePayloadFitsFile(bt, cell)) {
          rc = zorbel::corruptError();
        } else {
          key = static_cast<uint8_t*>(zorbel3Malloc(uint64_t{cell.payloadSize} + 18));
          if (key == nullptr) rc = ZORBEL_NOMEM;
        }
        if (rc == ZORBEL_OK) rc = btreeAccessPayload(cursor, 0, cell.payloadSize, key, false);
        if (rc == ZORBEL_OK) {
          std::memset(key + cell.payloadSize, 0, 18);
          btreeClearCursorSavedKey(cursor);
          cursor->savedKey = key;
          cursor->savedKeyBytes = cell.payloadSize;
        } else {
          zorbel3_free(key);
        }
      }
    }
  }
  // An interior entry is replaced by its predecessor from a leaf.
  if (rc == ZORBEL_OK && !page->layout.leaf) {
    int atEnd = 0;
    rc = zorbel3BtreePrevious(cursor, &atEnd);
    if (rc == ZORBEL_OK && atEnd) rc = zorbel::corruptError();
  }
  if (rc == ZORBEL_OK && (cursor->curFlags & BTCF_MULTIPLE)) {
    rc = btreeSaveAllCursors(bt, cursor->rootPage, cursor);
  }
  if (rc == ZORBEL_OK && cursor->intKey) {
    btreeInvalidateIncrblobCursors(handle, cursor->rootPage, cell.key, false);
  }
  if (rc == ZORBEL_OK) rc = btreePageWrite(page);
  if (rc == ZORBEL_OK) rc = btreeClearCell(page, page->data + cellAt, cell);
  btreeDropCell(page, cellIndex, cell.cellBytes, &rc);

  if (rc == ZORBEL_OK && !page->layout.leaf) {
    BtreePage* leaf = cursor->pages[cursor->depth];
    const uint32_t child =
        cellDepth < cursor->depth - 1 ? cursor->pages[cellDepth + 1]->pageNumber : leaf->pageNumber;
    CellParse last;
    uint32_t lastAt = 0;
    if (leaf->layout.cellCount == 0) rc = zorbel::corruptError();
    if (rc == ZORBEL_OK) rc = btreeParseCellAt(leaf, leaf->layout.cellCount - 1u, &last, &lastAt);
    if (rc == ZORBEL_OK && lastAt < 4) rc = zorbel::corruptError();
    if (rc == ZORBEL_OK) rc = btreePageWrite(leaf);
    if (rc == ZORBEL_OK) {
      // The 4 bytes before the leaf cell stand in for the child pointer slot.
      btreeInsertCell(page, cellIndex, leaf->data + lastAt - 4, last.cellBytes + 4u,
                      btreeTempSpace(bt), child, &rc);
    }
    btreeDropCell(leaf, leaf->layout.cellCount - 1u, last.cellBytes, &rc);
  }
  cursor->curFlags &= static_cast<uint8_t>(~(BTCF_VALID_NKEY | BTCF_VALID_OVFL | BTCF_AT_LAST));
  if (rc == ZORBEL_OK) rc = balance(cursor);
  if (rc == ZORBEL_OK && cursor->depth > cellDepth) {
    while (cursor->depth > cellDepth) btreeReleasePageNotNull(cursor->pages[cursor->depth--]);
    rc = balance(cursor);
  }
  if (rc == ZORBEL_OK) {
    if (skipMode) {
      BtreePage* current = cursor->pages[cellDepth];
      cursor->state = CUR_SKIP;
      if (cellIndex >= current->layout.cellCount) {
        cursor->skipNext = -1;
        cursor->index[cellDepth] = static_cast<uint16_t>(current->layout.cellCount - 1);
      } else {
        cursor->skipNext = 1;
      }
    } else {
      void* key = cursor->savedKey;
      cursor->savedKey = nullptr;
      rc = btreeMoveToRoot(cursor);
      cursor->savedKey = key;
      if (preserve) {
        btreeReleaseCursorPages(cursor);
        cursor->state = CUR_SAVED;
        cursor->skipNext = 0;
      } else {
        btreeClearCursorSavedKey(cursor);
      }
    }
  }
  zorbel3BtreeLeave(handle);
  return rc;
}

int zorbel3BtreeCreateTable(Btree* handle, uint32_t* root, int flags) {
  BtreeShared* bt = handle->bt;
  ZORBEL_ASSERT(handle->inTrans == TRANS_WRITE, "create outside a write transaction");
  *root = 0;
  zorbel3BtreeEnter(handle);
  BtreePage* page = nullptr;
  uint32_t number = 0;
  int rc;
  if (bt->autoVacuum) {
    btreeInvalidateOverflowCaches(bt);
    uint32_t wanted = btreeGet4(bt->page1->data + zorbel3BtreeMetaOffset(kMetaLargestRootPage));
    const uint32_t lockByte = btreeLockBytePage(bt);
    do {
      wanted++;
    } while (zorbel3BtreeIsPtrmapPage(bt->usableSize, lockByte, wanted) || wanted == lockByte);
    rc = allocateBtreePage(bt, &page, &number, wanted, BTALLOC_EXACT);
    if (rc == ZORBEL_OK && number != wanted) {
      // The slot is in use: move its page into the page just allocated,
      // then take the slot.
      btreeReleasePageNotNull(page);
      page = nullptr;
      rc = btreeSaveAllCursors(bt, 0, nullptr);
      uint8_t type = 0;
      uint32_t parent = 0;
      if (rc == ZORBEL_OK) rc = btreePtrmapGet(bt, wanted, &type, &parent);
      if (rc == ZORBEL_OK && (type == kPtrmapRootPage || type == kPtrmapFreePage)) {
        rc = zorbel::corruptError();
      }
      BtreePage* occupant = nullptr;
      if (rc == ZORBEL_OK) rc = btreeGetPage(bt, wanted, &occupant, 0);
      if (rc == ZORBEL_OK) {
        rc = relocatePage(bt, occupant, type, parent, number, false);
        btreeReleasePageNotNull(occupant);
      }
      if (rc == ZORBEL_OK) rc = btreeGetPage(bt, wanted, &page, 0);
      if (rc == ZORBEL_OK) {
        rc = btreePageWrite(page);
        if (rc != ZORBEL_OK) {
          btreeReleasePageNotNull(page);
          page = nullptr;
        }
      }
      number = wanted;
    }
    if (rc == ZORBEL_OK) btreePtrmapPut(bt, number, kPtrmapRootPage, 0, &rc);
    if (rc == ZORBEL_OK) rc = zorbel3BtreeUpdateMeta(handle, kMetaLargestRootPage, number);
  } else {
    rc = allocateBtreePage(bt, &page, &number, 1, BTALLOC_ANY);
  }
  if (rc == ZORBEL_OK) {
    btreeZeroPage(page, (flags & BTREE_INTKEY) ? kPageTableLeaf : kPageIndexLeaf);
    *root = number;
  }
  btreeReleasePage(page);
  zorbel3BtreeLeave(handle);
  return rc;
}

int zorbel3BtreeClearTable(Btree* handle, uint32_t root, int64_t* changes) {
  BtreeShared* bt = handle->bt;
  ZORBEL_ASSERT(handle->inTrans == TRANS_WRITE, "clear outside a write transaction");
  zorbel3BtreeEnter(handle);
  // No cursor is excepted here: every position in this tree is about to disappear.
  int rc = btreeSaveAllCursors(bt, root, nullptr);
  if (rc == ZORBEL_OK) {
    btreeInvalidateIncrblobCursors(handle, root, 0, true);
    rc = clearDatabasePage(bt, root, false, changes, 0);
  }
  zorbel3BtreeLeave(handle);
  return rc;
}

int zorbel3BtreeRemoveTable(Btree* handle, uint32_t root, uint32_t* moved) {
  BtreeShared* bt = handle->bt;
  *moved = 0;
  if (root < 2 || root > bt->pageCount) return zorbel::corruptError();
  zorbel3BtreeEnter(handle);
  int rc = zorbel3BtreeClearTable(handle, root, nullptr);
  BtreePage* page = nullptr;
  if (rc == ZORBEL_OK) rc = btreeGetAndInitPage(bt, root, &page, 0);
  if (rc == ZORBEL_OK) {
    if (!bt->autoVacuum) {
      btreeFreePage(page, &rc);
    } else {
      uint32_t largest = btreeGet4(bt->page1->data + zorbel3BtreeMetaOffset(kMetaLargestRootPage));
      if (root == largest) {
        btreeFreePage(page, &rc);
      } else {
        // The largest root moves into the dropped root's slot, so that the
        // roots stay packed at the start of the file, and its old page is
        // freed.
        btreeReleasePageNotNull(page);
        page = nullptr;
        BtreePage* moving = nullptr;
        if (largest < 2 || largest > bt->pageCount) rc = zorbel::corruptError();
        if (rc == ZORBEL_OK) rc = btreeGetPage(bt, largest, &moving, 0);
        if (rc == ZORBEL_OK) {
          rc = relocatePage(bt, moving, kPtrmapRootPage, 0, root, false);
          btreeReleasePageNotNull(moving);
        }
        if (rc == ZORBEL_OK) rc = btreeGetPage(bt, largest, &moving, 0);
        if (rc == ZORBEL_OK) {
          btreeFreePage(moving, &rc);
          btreeReleasePageNotNull(moving);
        }
        if (rc == ZORBEL_OK) *moved = largest;
      }
      const uint32_t lockByte = btreeLockBytePage(bt);
      do {
        largest--;
      } while (largest > 1 && (zorbel3BtreeIsPtrmapPage(bt->usableSize, lockByte, largest) ||
                               largest == lockByte));
      if (rc == ZORBEL_OK) rc = zorbel3BtreeUpdateMeta(handle, kMetaLargestRootPage, largest);
    }
  }
  btreeReleasePage(page);
  zorbel3BtreeLeave(handle);
  return rc;
}
