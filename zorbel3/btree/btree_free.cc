// Page allocation and release through the free list, freeing a cell's
// overflow chain, and the pointer-map entries that auto-vacuum databases keep
// for every page.
//
// The free list is a chain of trunk pages from header offset 32, each holding
// up to U / 4 - 2 leaf page numbers; header offset 36 counts trunks and leaves.
// Every walk of the list is bounded by that count, so a cycle in the list is
// reported as corruption instead of looping.
#include <cstring>

#include "zorbel3/btree/btree_int.h"

namespace {

using zorbel::btreeGet4;
using zorbel::btreePut4;

// True when `number` held content earlier in this transaction (it was freed
// here), so that reusing it must read it.
bool btreeGetHasContent(const BtreeShared* bt, uint32_t number) {
  // With no vector, no page has been recorded and the read can be skipped. A number beyond the
  // vector's size counts as having content, because btreeSetHasContent cannot record such a page
  // and leaves it out without an error.
  const zorbel::Bitvec* vector = bt->hasContent;
  return vector != nullptr &&
         (number > zorbel3BitvecSize(vector) || zorbel3BitvecTestNotNull(vector, number));
}

// The vector is created on first use and sized by the page count of that moment, so pages added
// later may lie outside it. Those are passed over with ZORBEL_OK, and btreeGetHasContent answers
// true for them.
int btreeSetHasContent(BtreeShared* bt, uint32_t number) {
  if (bt->hasContent == nullptr) {
    bt->hasContent = zorbel3BitvecCreate(bt->pageCount);
    if (bt->hasContent == nullptr) return ZORBEL_NOMEM;
  }
  if (number <= zorbel3BitvecSize(bt->hasContent)) return zorbel3BitvecSet(bt->hasContent, number);
  return ZORBEL_OK;
}

// Points the list head (page 1 or the previous trunk) at `next`.
int linkListHead(BtreeShared* bt, BtreePage* previousTrunk, const uint8_t* next) {
  // The caller must already have made page 1 writable, since this branch writes to it directly. A
  // previous trunk is made writable below, because the walk has only read it so far.
  if (previousTrunk == nullptr) {
    std::memcpy(bt->page1->data + kHeaderFirstTrunk, next, 4);
    return ZORBEL_OK;
  }
  if (int rc = btreePageWrite(previousTrunk); rc != ZORBEL_OK) return rc;
  std::memcpy(previousTrunk->data, next, 4);
  return ZORBEL_OK;
}

// Takes a page from the free list. See allocateBtreePage.
int allocateFromFreeList(BtreeShared* bt, BtreePage** out, uint32_t* number, uint32_t nearby,
                         uint8_t mode, uint32_t freeCount) {
  const uint32_t maxPage = bt->pageCount;
  BtreePage* page1 = bt->page1;
  bool searchList = false;
  // An exact request walks the list only when the pointer map says the page is free. Otherwise
  // searchList stays false and whichever page comes first is returned, so the caller has to
  // compare *number with the page it asked for.
  if (mode == BTALLOC_EXACT) {
    if (bt->autoVacuum && nearby >= 2 && nearby <= maxPage) {
      uint8_t type = 0;
      uint32_t parent = 0;
      if (int rc = btreePtrmapGet(bt, nearby, &type, &parent); rc != ZORBEL_OK) return rc;
      if (type == kPtrmapFreePage) searchList = true;
    }
  } else if (mode == BTALLOC_LE) {
    searchList = true;
  }
  if (int rc = btreePageWrite(page1); rc != ZORBEL_OK) return rc;
  // The `freeCount` parameter keeps the old count, which bounds the walk below.
  btreePut4(page1->data + kHeaderFreePageCount, freeCount - 1);

  const uint32_t maxLeaves = zorbel3BtreeTrunkMaxLeaves(bt->usableSize);
  BtreePage* previous = nullptr;
  BtreePage* trunk = nullptr;
  uint32_t searched = 0;
  int rc = ZORBEL_OK;
  bool done = false;
  while (!done && rc == ZORBEL_OK) {
    // `previous` trails one trunk behind, because unlinking a trunk means rewriting the link
    // stored in the one before it. The trunk before that is no longer needed and is released here.
    btreeReleasePage(previous);
    previous = trunk;
    trunk = nullptr;
    const uint32_t trunkNumber = previous != nullptr ? btreeGet4(previous->data)
                                                     : btreeGet4(page1->data + kHeaderFirstTrunk);
    // Running off the end of the chain gives trunk number 0 and lands here too, so a search that
    // finds no suitable page ends as corruption. `searched` is compared before it is raised: with
    // a count of 1, two trunks may be visited and a third is refused.
    if (trunkNumber < 2 || trunkNumber > maxPage || searched++ > freeCount) {
      rc = zorbel::corruptError();
      break;
    }
    rc = btreeGetUnusedPage(bt, trunkNumber, &trunk, 0);
    if (rc != ZORBEL_OK) {
      trunk = nullptr;
      break;
    }
    uint8_t* data = trunk->data;
    // A trunk holds the next trunk's number in bytes 0 to 3, its leaf count in bytes 4 to 7, and
    // the leaf page numbers from byte 8.
    const uint32_t leaves = btreeGet4(data + 4);
    if (leaves == 0 && !searchList) {
      // An empty trunk: take the trunk itself.
      rc = btreePageWrite(trunk);
      // `data` starts with this trunk's own next link, so copying its first 4 bytes into the
      // predecessor takes the trunk out of the chain.
      if (rc == ZORBEL_OK) rc = linkListHead(bt, previous, data);
      if (rc == ZORBEL_OK) {
        *number = trunkNumber;
        *out = trunk;
        // The reference now belongs to the caller through *out. Clearing `trunk` keeps the release
        // at the end of the function from dropping it.
        trunk = nullptr;
      }
      done = true;
    } else if (leaves > maxLeaves) {
      // The count has to be checked before any leaf number is read, since a larger one would carry
      // the reads past the trunk's leaf array.
      rc = zorbel::corruptError();
    } else if (searchList &&
               (nearby == trunkNumber || (trunkNumber < nearby && mode == BTALLOC_LE))) {
      // The trunk is the wanted page: its first leaf takes over as trunk.
      rc = btreePageWrite(trunk);
      if (rc == ZORBEL_OK && leaves == 0) {
        rc = linkListHead(bt, previous, data);
      } else if (rc == ZORBEL_OK) {
        // Suppose trunk 9 is wanted and has leaves 5, 7 and 8. Page 5 becomes the trunk: it
        // receives 9's next link, a count of 2 and the numbers 7 and 8 copied from byte 12 on, and
        // then the predecessor is linked to 5.
        const uint32_t newTrunkNumber = btreeGet4(data + 8);
        if (newTrunkNumber < 2 || newTrunkNumber > maxPage) {
          rc = zorbel::corruptError();
        } else {
          BtreePage* newTrunk = nullptr;
          rc = btreeGetPage(bt, newTrunkNumber, &newTrunk, 0);
          if (rc == ZORBEL_OK) {
            rc = btreePageWrite(newTrunk);
            if (rc == ZORBEL_OK) {
              std::memcpy(newTrunk->data, data, 4);
              btreePut4(newTrunk->data + 4, leaves - 1);
              std::memcpy(newTrunk->data + 8, data + 12, (leaves - 1) * 4);
            }
            btreeReleasePageNotNull(newTrunk);
          }
          uint8_t link[4];
          btreePut4(link, newTrunkNumber);
          // The predecessor is relinked last, after the new trunk has its contents, so the chain
          // does not lead to a page that is not yet set up as a trunk.
          if (rc == ZORBEL_OK) rc = linkListHead(bt, previous, link);
        }
      }
      if (rc == ZORBEL_OK) {
        *number = trunkNumber;
        *out = trunk;
        trunk = nullptr;
      }
      done = true;
    } else if (leaves > 0) {
      // With no `nearby` hint the first leaf is taken.
      uint32_t closest = 0;
      if (nearby > 0) {
        if (mode == BTALLOC_LE) {
          // BTALLOC_LE settles for the first leaf at or below `nearby`, which need not be the
          // nearest. If there is none, `closest` stays 0, the acceptance test below turns that
          // leaf down, and the walk moves to the next trunk.
          for (uint32_t i = 0; i < leaves; i++) {
            if (btreeGet4(data + 8 + 4 * i) <= nearby) {
              closest = i;
              break;
            }
          }
        } else {
          // The smallest distance wins and a tie keeps the earlier leaf. For `nearby` 20 and
          // leaves 5, 18 and 23 the distances are 15, 2 and 3, so 18 is chosen. An exact match has
          // distance 0, which is why an exact search need only test this one leaf.
          uint32_t bestDistance = 0xFFFFFFFFu;
          for (uint32_t i = 0; i < leaves; i++) {
            const uint32_t leaf = btreeGet4(data + 8 + 4 * i);
            const uint32_t distance = leaf > nearby ? leaf - nearby : nearby - leaf;
            if (distance < bestDistance) {
              bestDistance = distance;
              closest = i;
            }
          }
        }
      }
      const uint32_t leaf = btreeGet4(data + 8 + 4 * closest);
      if (leaf < 2 || leaf > maxPage) {
        rc = zorbel::corruptError();
      } else if (!searchList || leaf == nearby || (leaf < nearby && mode == BTALLOC_LE)) {
        rc = btreePageWrite(trunk);
        if (rc == ZORBEL_OK) {
          // The last leaf number fills the hole, so the array stays dense without shifting. With 3
          // leaves the last one sits at byte 4 + 4 * 3 = 16. Leaf order is not kept.
          if (closest < leaves - 1) std::memcpy(data + 8 + 4 * closest, data + 4 + 4 * leaves, 4);
          btreePut4(data + 4, leaves - 1);
          const int fetchFlags = btreeGetHasContent(bt, leaf) ? 0 : PAGER_GET_NOCONTENT;
          rc = btreeGetUnusedPage(bt, leaf, out, fetchFlags);
          if (rc == ZORBEL_OK) {
            rc = btreePageWrite(*out);
            if (rc != ZORBEL_OK) {
              btreeReleasePageNotNull(*out);
              *out = nullptr;
            } else {
              *number = leaf;
            }
          }
        }
        // Set only once a leaf was accepted. When a search rejects this trunk's leaf, `done` stays
        // false and the loop goes on to the next trunk.
        done = true;
      }
    }
  }
  btreeReleasePage(trunk);
  btreeReleasePage(previous);
  return rc;
}

}  // namespace

// On success *out is a writable page whose reference the caller must release, and *number is its
// page number. Free pages are used up before the file grows, and `nearby` and `mode` matter only
// in that first case.
int allocateBtreePage(BtreeShared* bt, BtreePage** out, uint32_t* number, uint32_t nearby,
                      uint8_t mode) {
  *out = nullptr;
  *number = 0;
  BtreePage* page1 = bt->page1;
  const uint32_t freeCount = btreeGet4(page1->data + kHeaderFreePageCount);
  // Page 1 can never be free, so a valid count is below the number of pages.
  if (freeCount >= bt->pageCount) return zorbel::corruptError();
  if (freeCount > 0) return allocateFromFreeList(bt, out, number, nearby, mode, freeCount);

  // The file grows by one page (skipping the lock-byte page and, in
  // auto-vacuum databases, pointer-map pages).
  const int fetchFlags = bt->doTruncate ? 0 : PAGER_GET_NOCONTENT;
  if (int rc = btreePageWrite(page1); rc != ZORBEL_OK) return rc;
  const uint32_t lockByte = btreeLockBytePage(bt);
  bt->pageCount++;
  if (bt->pageCount == lockByte) bt->pageCount++;
  // If the new last page falls on a pointer-map position, that page is made writable as a map page
  // and the caller gets the one after it. That next page can be the lock-byte page, hence the
  // second check.
  if (bt->autoVacuum && zorbel3BtreeIsPtrmapPage(bt->usableSize, lockByte, bt->pageCount)) {
    BtreePage* map = nullptr;
    int rc = btreeGetUnusedPage(bt, bt->pageCount, &map, fetchFlags);
    if (rc == ZORBEL_OK) {
      rc = btreePageWrite(map);
      btreeReleasePageNotNull(map);
    }
    if (rc != ZORBEL_OK) return rc;
    bt->pageCount++;
    if (bt->pageCount == lockByte) bt->pageCount++;
  }
  btreePut4(page1->data + kHeaderPageCount, bt->pageCount);
  *number = bt->pageCount;
  int rc = btreeGetUnusedPage(bt, *number, out, fetchFlags);
  if (rc != ZORBEL_OK) return rc;
  rc = btreePageWrite(*out);
  if (rc != ZORBEL_OK) {
    btreeReleasePageNotNull(*out);
    *out = nullptr;
  }
  return rc;
}

// Puts a page on the free list, as a leaf of the first trunk if there is room and otherwise as a
// new first trunk. `memPage` may be null when the caller has just a number. A caller's own
// reference survives, because the function takes and releases one of its own.
int freePage2(BtreeShared* bt, BtreePage* memPage, uint32_t number) {
  if (number < 2 || number > bt->pageCount) return zorbel::corruptError();
  BtreePage* page1 = bt->page1;
  BtreePage* page = nullptr;
  if (memPage != nullptr) {
    page = memPage;
    zorbel3PagerAddRef(page->dbPage);
  } else {
    // `page` may stay null from here on. It is fetched later only if its bytes must be written, so
    // freeing a page as a leaf need not load it.
    page = btreePageLookup(bt, number);
  }
  BtreePage* trunk = nullptr;
  int rc = btreePageWrite(page1);
  const uint32_t freeCount = btreeGet4(page1->data + kHeaderFreePageCount);
  if (rc == ZORBEL_OK) btreePut4(page1->data + kHeaderFreePageCount, freeCount + 1);
  if (rc == ZORBEL_OK && btreeSecureDelete(bt)) {
    if (page == nullptr) rc = btreeGetPage(bt, number, &page, 0);
    if (rc == ZORBEL_OK) rc = btreePageWrite(page);
    if (rc == ZORBEL_OK) std::memset(page->data, 0, bt->pageSize);
  }
  // allocateFromFreeList relies on this entry to tell whether an exact page can be found on the
  // list.
  if (rc == ZORBEL_OK && bt->autoVacuum) btreePtrmapPut(bt, number, kPtrmapFreePage, 0, &rc);
  uint32_t trunkNumber = 0;
  bool asLeaf = false;
  // `freeCount` is the count before this page was added. When it is 0 there is no trunk, and
  // trunkNumber stays 0 to end the new chain.
  if (rc == ZORBEL_OK && freeCount != 0) {
    trunkNumber = btreeGet4(page1->data + kHeaderFirstTrunk);
    if (trunkNumber < 2 || trunkNumber > bt->pageCount) {
      rc = zorbel::corruptError();
    } else {
      rc = btreeGetPage(bt, trunkNumber, &trunk, 0);
    }
    if (rc == ZORBEL_OK) {
      const uint32_t leaves = btreeGet4(trunk->data + 4);
      if (leaves > zorbel3BtreeTrunkMaxLeaves(bt->usableSize)) {
        // The append limit decides whether a trunk is full, while exceeding the maximum is
        // corruption. A count from the limit up to the maximum is valid, but the page then becomes
        // a new trunk.
        rc = zorbel::corruptError();
      } else if (leaves < zorbel3BtreeTrunkAppendLimit(bt->usableSize)) {
        asLeaf = true;
        rc = btreePageWrite(trunk);
        if (rc == ZORBEL_OK) {
          zorbel3BtreeTrunkAppend({trunk->data, bt->pageSize}, leaves, number);
          // The list makes no use of a leaf's bytes, so writing them out can be skipped. Under
          // secure delete the zeros put there above have to reach the file.
          if (page != nullptr && !btreeSecureDelete(bt) && !zorbel3PagerIsTemp(bt->pager)) {
            zorbel3PagerSkipWrite(page->dbPage);
          }
          rc = btreeSetHasContent(bt, number);
        }
      }
    }
  }
  if (rc == ZORBEL_OK && !asLeaf) {
    // The page becomes the new first trunk.
    if (page == nullptr) rc = btreeGetPage(bt, number, &page, 0);
    if (rc == ZORBEL_OK) rc = btreePageWrite(page);
    if (rc == ZORBEL_OK) {
      // The new trunk links to the old first trunk, or to 0 for an empty list, before page 1 is
      // pointed at it.
      zorbel3BtreeInitTrunk({page->data, bt->pageSize}, trunkNumber);
      btreePut4(page1->data + kHeaderFirstTrunk, number);
    }
  }
  if (page != nullptr) {
    // The parsed layout no longer describes the page. If it later becomes a map page,
    // btreePtrmapPut would report a set isInit as corruption.
    page->isInit = 0;
    btreeReleasePageNotNull(page);
  }
  btreeReleasePage(trunk);
  return rc;
}

void btreeFreePage(BtreePage* page, int* rc) {
  if (*rc == ZORBEL_OK) *rc = freePage2(page->bt, page, page->pageNumber);
}

// Frees the overflow chain of a cell but leaves the cell on its page, so the caller must then drop
// or overwrite it. `info` must be the parse of `cell`.
int btreeClearCell(BtreePage* page, const uint8_t* cell, const CellParse& info) {
  if (info.localBytes >= info.payloadSize) return ZORBEL_OK;
  BtreeShared* bt = page->bt;
  if (cell + info.cellBytes > page->data + bt->usableSize) return zorbel::corruptError();
  const uint32_t chunk = bt->usableSize - 4;
  // Each overflow page spends 4 bytes on its link, and the division rounds up. With a usable size
  // of 4096, 8184 bytes beyond the local part need (8184 + 4091) / 4092 = 2 pages and 8185 need 3.
  uint32_t chainPages = (info.payloadSize - info.localBytes + chunk - 1) / chunk;
  if (chainPages > bt->pageCount) return zorbel::corruptError();
  uint32_t overflow = zorbel3BtreeCellOverflowPage(info);
  // Inside the body chainPages is the number of pages after the current one. For the last page it
  // is 0, so its link is not needed and the page is merely looked up, not read.
  while (chainPages-- > 0) {
    if (overflow < 2 || overflow > bt->pageCount) return zorbel::corruptError();
    BtreePage* overflowPage = nullptr;
    uint32_t next = 0;
    if (chainPages > 0) {
      if (int rc = btreeGetOverflowPage(bt, overflow, &overflowPage, &next); rc != ZORBEL_OK) {
        return rc;
      }
    } else {
      overflowPage = btreePageLookup(bt, overflow);
    }
    int rc;
    // The single reference allowed here is the one just obtained by this function.
    if (overflowPage != nullptr && overflowPage->dbPage->refCount != 1) {
      // Someone else holds the page: it is in use elsewhere, so the chain
      // shares a page with another structure.
      rc = zorbel::corruptError();
    } else {
      rc = freePage2(bt, overflowPage, overflow);
    }
    btreeReleasePage(overflowPage);
    if (rc != ZORBEL_OK) return rc;
    overflow = next;
  }
  return ZORBEL_OK;
}

// ---------------------------------------------------------------------------
// Pointer map

void btreePtrmapPut(BtreeShared* bt, uint32_t key, uint8_t type, uint32_t parent, int* rc) {
  // An earlier error makes this a no-op, so callers can chain several calls and check the code
  // once at the end.
  if (*rc != ZORBEL_OK) return;
  // Page numbers come from cells and links in the file: one outside the
  // database would have the map page fetched, and written at commit, far past
  // the end of the file.
  if (key < 2 || key > bt->pageCount) {
    *rc = zorbel::corruptError();
    return;
  }
  const uint32_t mapNumber = zorbel3BtreePtrmapPage(bt->usableSize, btreeLockBytePage(bt), key);
  BtreePage* map = nullptr;
  *rc = btreeGetPage(bt, mapNumber, &map, 0);
  if (*rc != ZORBEL_OK) return;
  uint32_t offset = 0;
  if (map->isInit) {
    // A pointer-map page that is also a B-tree page.
    *rc = zorbel::corruptError();
  } else {
    *rc = zorbel3BtreePtrmapOffset(bt->usableSize, mapNumber, key, &offset);
  }
  if (*rc == ZORBEL_OK) {
    const uint8_t* entry = map->data + offset;
    // An entry is one type byte and a 4-byte parent. If both already match, the map page is not
    // made writable, which spares a needless page write.
    if (entry[0] != type || btreeGet4(entry + 1) != parent) {
      *rc = btreePageWrite(map);
      if (*rc == ZORBEL_OK) {
        zorbel::ignoreResult(zorbel3BtreePtrmapEncode({map->data, bt->pageSize}, offset, type,
                                                      parent));  // known to change it
      }
    }
  }
  btreeReleasePageNotNull(map);
}

// Both results are zeroed first, so a call that fails before decoding leaves zeros rather than
// stale values.
int btreePtrmapGet(BtreeShared* bt, uint32_t key, uint8_t* type, uint32_t* parent) {
  *type = 0;
  *parent = 0;
  if (key < 2 || key > bt->pageCount) return zorbel::corruptError();
  const uint32_t mapNumber = zorbel3BtreePtrmapPage(bt->usableSize, btreeLockBytePage(bt), key);
  BtreePage* map = nullptr;
  if (int rc = btreeGetPage(bt, mapNumber, &map, 0); rc != ZORBEL_OK) return rc;
  uint32_t offset = 0;
  int rc = zorbel3BtreePtrmapOffset(bt->usableSize, mapNumber, key, &offset);
  if (rc == ZORBEL_OK) {
    rc = zorbel3BtreePtrmapDecode({map->data, bt->pageSize}, bt->usableSize, offset, type, parent);
  }
  btreeReleasePageNotNull(map);
  return rc;
}

// Records the page as parent of the cell's first overflow page. Later pages of the chain name the
// overflow page before them, as set in fillInCell, so they stay correct when the cell moves to
// another page.
void btreePtrmapPutOvflCell(BtreePage* page, const uint8_t* cell, int* rc) {
  if (*rc != ZORBEL_OK) return;
  // The cell lies on the page: parse it within the page's bounds, so that a
  // damaged size cannot carry the parse past the end of the page.
  CellParse info;
  const auto offset = static_cast<uint32_t>(cell - page->data);
  if (zorbel3BtreeParseCell(page->layout, btreePageBytes(page), offset, &info) != ZORBEL_OK) {
    *rc = zorbel::corruptError();
    return;
  }
  if (info.localBytes < info.payloadSize) {
    btreePtrmapPut(page->bt, zorbel3BtreeCellOverflowPage(info), kPtrmapOverflow1, page->pageNumber,
                   rc);
  }
}

// Rewrites the map entries of all pages this page refers to, since those entries hold its page
// number as parent. The layout must already describe the current cells.
int btreeSetChildPtrmaps(BtreePage* page) {
  BtreeShared* bt = page->bt;
  int rc = ZORBEL_OK;
  for (uint32_t i = 0; i < page->layout.cellCount && rc == ZORBEL_OK; i++) {
    uint32_t offset;
    rc = zorbel3BtreeCellOffset(page->layout, btreePageBytes(page), i, &offset);
    if (rc != ZORBEL_OK) break;
    btreePtrmapPutOvflCell(page, page->data + offset, &rc);
    if (!page->layout.leaf) {
      btreePtrmapPut(bt, btreeLeftChild(page, offset), kPtrmapBtree, page->pageNumber, &rc);
    }
  }
  // An interior page has one child more than it has cells, and this is the last one. No test of
  // `rc` is needed, as btreePtrmapPut does nothing after an error.
  if (!page->layout.leaf)
    btreePtrmapPut(bt, btreeRightChild(page), kPtrmapBtree, page->pageNumber, &rc);
  return rc;
}
