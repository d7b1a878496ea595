// Balancing: keeping every non-root page of a tree between one third full and
// full after an insert or delete. A root with overflow cells moves its content
// into a new child (the tree deepens); an append at the right edge of a table
// gets a new right-most leaf (the quick path); every other case redistributes
// the cells of up to three siblings over one to five pages.
//
// Redistribution works from copies: each old sibling is copied whole into the
// working space before any page is rewritten, so the new pages can be written
// in any order without reading a cell whose bytes were already overwritten;
// each new sibling is then rebuilt from the copies, compact.
#include <cstring>

#include "zorbel3/btree/btree_int.h"

namespace {

using zorbel::btreeGet2;
using zorbel::btreeGet4;
using zorbel::btreePut2;
using zorbel::btreePut4;

constexpr int kSiblingsOld = 3;  // siblings taken part in a redistribution
constexpr int kSiblingsMax = 5;  // most pages a redistribution may produce

// Copies the content and header of `from` into `to` and re-initialises `to`.
void copyNodeContent(BtreePage* from, BtreePage* to, int* rc) {
  if (*rc != ZORBEL_OK) return;
  BtreeShared* bt = from->bt;
  const uint32_t fromHeader = from->layout.headerOffset;
  const uint32_t toHeader = zorbel3BtreeHeaderOffset(to->pageNumber);
  uint32_t contentStart = btreeGet2(from->data + fromHeader + kPageHeaderContentStart);
  if (contentStart == 0) contentStart = 65536;
  const uint32_t headerAndPointers = from->layout.cellPointerOffset + 2u * from->layout.cellCount;
  if (contentStart > bt->usableSize || toHeader + (headerAndPointers - fromHeader) > contentStart) {
    *rc = zorbel::corruptError();
    return;
  }
  std::memcpy(to->data + contentStart, from->data + contentStart, bt->usableSize - contentStart);
  std::memcpy(to->data + toHeader, from->data + fromHeader, headerAndPointers - fromHeader);
  to->isInit = 0;
  *rc = btreeInitPage(to);
  if (*rc == ZORBEL_OK && bt->autoVacuum) *rc = btreeSetChildPtrmaps(to);
}

// The root has overflow cells: move everything into a new child and make the
// root an interior page over it.
int balanceDeeper(BtreePage* root, BtreePage** out) {
  BtreeShared* bt = root->bt;
  *out = nullptr;
  int rc = btreePageWrite(root);
  BtreePage* child = nullptr;
  uint32_t childNumber = 0;
  if (rc == ZORBEL_OK)
    rc = allocateBtreePage(bt, &child, &childNumber, root->pageNumber, BTALLOC_ANY);
  copyNodeContent(root, child, &rc);
  if (bt->autoVacuum) btreePtrmapPut(bt, childNumber, kPtrmapBtree, root->pageNumber, &rc);
  if (rc != ZORBEL_OK) {
    btreeReleasePage(child);
    return rc;
  }
  child->overflowCount = root->overflowCount;
  for (int i = 0; i < root->overflowCount; i++) {
    child->overflowIndex[i] = root->overflowIndex[i];
    child->overflowCell[i] = root->overflowCell[i];
  }
  btreeZeroPage(root, static_cast<uint8_t>(child->layout.kind & ~kPageFlagLeaf));
  btreePut4(root->data + root->layout.headerOffset + kPageHeaderRightChild, childNumber);
  *out = child;
  return ZORBEL_OK;
}

// An append at the right edge of a table (the quick path): the overflow cell
// goes alone to a new right-most leaf. `space` holds the new divider.
int balanceQuick(BtreePage* parent, BtreePage* page, uint8_t* space) {
  BtreeShared* bt = page->bt;
  if (page->layout.cellCount == 0) return zorbel::corruptError();
  BtreePage* fresh = nullptr;
  uint32_t freshNumber = 0;
  int rc = allocateBtreePage(bt, &fresh, &freshNumber, 0, BTALLOC_ANY);
  if (rc != ZORBEL_OK) return rc;
  uint8_t* cell = page->overflowCell[0];
  const uint32_t cellBytes = btreeCellSizeOf(page, cell);
  if (cellBytes == 0) rc = zorbel::corruptError();
  if (rc == ZORBEL_OK) {
    btreeZeroPage(fresh, kPageTableLeaf);
    const uint32_t at = bt->usableSize - cellBytes;
    std::memcpy(fresh->data + at, cell, cellBytes);
    btreePut2(fresh->data + fresh->layout.cellPointerOffset, at);
    btreePut2(fresh->data + kPageHeaderContentStart, at);
    btreeSetCellCount(fresh, 1);
    fresh->layout.freeBytes =
        static_cast<int32_t>(bt->usableSize - kLeafHeaderBytes - cellBytes - 2);
    if (bt->autoVacuum) {
      btreePtrmapPut(bt, freshNumber, kPtrmapBtree, parent->pageNumber, &rc);
      btreePtrmapPutOvflCell(fresh, fresh->data + at, &rc);
    }
  }
  if (rc == ZORBEL_OK) {
    // The divider: the old page's number and the row id of its last cell.
    CellParse last;
    rc = btreeParseCellAt(page, page->layout.cellCount - 1u, &last);
    if (rc == ZORBEL_OK) {
      btreePut4(space, page->pageNumber);
      const uint32_t bytes =
          4 + static_cast<uint32_t>(zorbel3PutVarint(space + 4, static_cast<uint64_t>(last.key)));
      btreeInsertCell(parent, parent->layout.cellCount, space, bytes, nullptr, page->pageNumber,
                      &rc);
      btreePut4(parent->data + parent->layout.headerOffset + kPageHeaderRightChild, freshNumber);
    }
  }
  btreeReleasePageNotNull(fresh);
  return rc;
}

// Renumbers the new siblings so that their page numbers ascend left to right.
void sortSiblingNumbers(BtreeShared* bt, BtreePage** pages, int count) {
  uint32_t order[kSiblingsMax];
  uint16_t flags[kSiblingsMax];
  for (int i = 0; i < count; i++) {
    // Only dirty pages are renumbered: each number keeps its own flags, so
    // the dirty list stays consistent.
    if ((pages[i]->dbPage->flags & PAGE_DIRTY) == 0) return;
    order[i] = pages[i]->pageNumber;
    flags[i] = pages[i]->dbPage->flags;
  }
  uint32_t numbers[kSiblingsMax];
  for (int i = 0; i < count; i++) numbers[i] = order[i];
  for (int i = 0; i < count; i++) {
    int best = 0;
    for (int j = 1; j < count; j++) {
      if (order[j] < order[best]) best = j;
    }
    const uint32_t number = order[best];
    order[best] = 0xFFFFFFFFu;
    if (pages[i]->pageNumber == number) continue;
    int owner = -1;  // which page currently carries `number`
    for (int j = 0; j < count; j++) {
      if (pages[j]->pageNumber == number) owner = j;
    }
    if (owner > i) {
      // Park the page that still has the number beyond the database.
      zorbel3PcacheMove(pages[owner]->dbPage, bt->pageCount + static_cast<uint32_t>(owner) + 1);
      pages[owner]->pageNumber = pages[owner]->dbPage->pageNumber;
    }
    int flagIndex = 0;
    for (int j = 0; j < count; j++) {
      if (numbers[j] == number) flagIndex = j;
    }
    pages[i]->dbPage->flags = flags[flagIndex];
    zorbel3PcacheMove(pages[i]->dbPage, number);
    pages[i]->pageNumber = number;
  }
}

struct Working {
  uint8_t* block = nullptr;
  ~Working() { zorbel3_free(block); }
};

// Redistributes the cells of the children of `parent` around child
// `parentIndex`. `overflowSpace` is a page-size buffer for
// new dividers that do not fit the parent.
int balanceNonroot(BtreePage* parent, uint32_t parentIndex, uint8_t* overflowSpace, bool isRoot,
                   bool bulk) {
  BtreeShared* bt = parent->bt;
  const uint32_t usable = bt->usableSize;
  BtreePage* oldPages[kSiblingsOld] = {};
  BtreePage* newPages[kSiblingsMax] = {};
  uint8_t* dividers[kSiblingsOld] = {};
  uint32_t dividerBytes[kSiblingsOld] = {};
  int oldCount = 0;
  int newCount = 0;
  int rc = ZORBEL_OK;

  auto releaseAll = [&]() {
    for (int i = 0; i < oldCount; i++) btreeReleasePage(oldPages[i]);
    for (int i = 0; i < newCount; i++) btreeReleasePage(newPages[i]);
  };

  // 1. Choose the siblings.
  uint32_t siblings = parent->overflowCount + parent->layout.cellCount;
  uint32_t firstDivider = 0;
  if (siblings >= 2) {
    if (parentIndex == 0) {
      firstDivider = 0;
    } else if (parentIndex == siblings) {
      firstDivider = siblings - 2 + (bulk ? 1 : 0);
    } else {
      firstDivider = parentIndex - 1;
    }
    siblings = 2 - (bulk ? 1 : 0);
  }
  oldCount = static_cast<int>(siblings) + 1;
  if (parent->overflowCount > 1) return zorbel::corruptError();
  const uint32_t rightIndex = siblings + firstDivider - parent->overflowCount;
  uint8_t* rightLink;
  if (rightIndex == parent->layout.cellCount) {
    rightLink = parent->data + parent->layout.headerOffset + kPageHeaderRightChild;
  } else {
    uint32_t offset;
    rc = zorbel3BtreeCellOffset(parent->layout, btreePageBytes(parent), rightIndex, &offset);
    if (rc != ZORBEL_OK) return rc;
    rightLink = parent->data + offset;
  }
  uint32_t pageNumber = btreeGet4(rightLink);

  // 2. Load the siblings right to left, taking their dividers out of the parent.
  for (int i = oldCount - 1;; i--) {
    if (pageNumber == parent->pageNumber) {
      rc = zorbel::corruptError();
    } else {
      for (int j = i + 1; j < oldCount; j++) {
        if (oldPages[j]->pageNumber == pageNumber) rc = zorbel::corruptError();
      }
    }
    if (rc == ZORBEL_OK) rc = btreeGetAndInitPage(bt, pageNumber, &oldPages[i], 0);
    if (rc != ZORBEL_OK) {
      oldPages[i] = nullptr;
      releaseAll();
      return rc;
    }
    if (i == 0) break;
    const uint32_t logical = static_cast<uint32_t>(i - 1) + firstDivider;
    if (parent->overflowCount > 0 && logical == parent->overflowIndex[0]) {
      dividers[i - 1] = parent->overflowCell[0];
      dividerBytes[i - 1] = btreeCellSizeOf(parent, dividers[i - 1]);
      pageNumber = btreeGet4(dividers[i - 1]);
      parent->overflowCount = 0;
    } else {
      const uint32_t physical = logical - parent->overflowCount;
      uint32_t offset;
      CellParse divider;
      rc = zorbel3BtreeCellOffset(parent->layout, btreePageBytes(parent), physical, &offset);
      if (rc == ZORBEL_OK)
        rc = zorbel3BtreeParseCell(parent->layout, btreePageBytes(parent), offset, &divider);
      if (rc == ZORBEL_OK) {
        dividers[i - 1] = parent->data + offset;
        dividerBytes[i - 1] = divider.cellBytes;
        pageNumber = btreeGet4(dividers[i - 1]);
        if (btreeSecureDelete(bt)) {
          // Dropping zeroes the cell: keep a copy at the same offset.
          if (offset + divider.cellBytes > usable) rc = zorbel::corruptError();
          if (rc == ZORBEL_OK) {
            std::memcpy(overflowSpace + offset, dividers[i - 1], divider.cellBytes);
            dividers[i - 1] = overflowSpace + offset;
          }
        }
        btreeDropCell(parent, physical, divider.cellBytes, &rc);
      }
      if (rc != ZORBEL_OK) {
        releaseAll();
        return rc;
      }
    }
  }
  if (parent->overflowCount > 0) {
    // The parent's overflow cell must be one of the dividers taken.
    releaseAll();
    return zorbel::corruptError();
  }

  // 3. Working space: a copy of each sibling, a page for dividers, and the
  // cell arrays.
  uint32_t maxCells = 0;
  for (int i = 0; i < oldCount; i++) {
    maxCells += oldPages[i]->layout.cellCount + oldPages[i]->overflowCount;
  }
  maxCells += static_cast<uint32_t>(oldCount);
  maxCells = (maxCells + 3) & ~3u;
  const uint64_t copyBytes = uint64_t{bt->pageSize} * static_cast<uint64_t>(oldCount);
  const uint64_t workBytes =
      copyBytes + bt->pageSize + 4 + uint64_t{maxCells} * (sizeof(uint8_t*) + sizeof(uint16_t));
  Working working;
  working.block = static_cast<uint8_t*>(zorbel3Malloc(workBytes));
  if (working.block == nullptr) {
    releaseAll();
    return ZORBEL_NOMEM;
  }
  auto** cells = reinterpret_cast<uint8_t**>(working.block);
  auto* cellSizes = reinterpret_cast<uint16_t*>(working.block + maxCells * sizeof(uint8_t*));
  uint8_t* copies = working.block + maxCells * (sizeof(uint8_t*) + sizeof(uint16_t));
  uint8_t* dividerSpace = copies + copyBytes + 4;  // 4 spare bytes before each divider copy
  uint32_t dividerUsed = 0;

  // 4. Gather every cell in key order.
  const PageLayout& kindLayout = oldPages[0]->layout;
  const bool leaf = kindLayout.leaf;
  const uint32_t leafCorrection = leaf ? 4 : 0;
  const bool tableLeaf = kindLayout.tableLeaf;
  uint32_t cellCount = 0;
  uint32_t oldCellEnd[kSiblingsOld] = {};
  for (int i = 0; i < oldCount && rc == ZORBEL_OK; i++) {
    BtreePage* old = oldPages[i];
    if (old->layout.kind != kindLayout.kind) {
      rc = zorbel::corruptError();
      break;
    }
    uint8_t* copy = copies + static_cast<size_t>(i) * bt->pageSize;
    std::memcpy(copy, old->data, bt->pageSize);
    const std::span<const uint8_t> copyBytesSpan{copy, bt->pageSize};
    const uint32_t total = old->layout.cellCount + old->overflowCount;
    uint32_t real = 0;
    int overflow = 0;
    for (uint32_t position = 0; position < total; position++) {
      uint8_t* cell;
      uint32_t size;
      if (overflow < old->overflowCount && old->overflowIndex[overflow] == position) {
        cell = old->overflowCell[overflow++];
        size = btreeCellSizeOf(old, cell);
        if (size == 0) rc = zorbel::corruptError();
      } else {
        uint32_t offset = 0;
        rc = zorbel3BtreeCellOffset(old->layout, copyBytesSpan, real++, &offset);
        size = rc == ZORBEL_OK ? zorbel3BtreeShortIndexCellBytes(old->layout, copy, offset) : 0;
        if (rc == ZORBEL_OK && size == 0) {
          CellParse parsed{};
          rc = zorbel3BtreeParseCell(old->layout, copyBytesSpan, offset, &parsed);
          size = parsed.cellBytes;
        }
        cell = copy + offset;
      }
      if (rc != ZORBEL_OK) break;
      cells[cellCount] = cell;
      cellSizes[cellCount] = static_cast<uint16_t>(size);
      cellCount++;
    }
    if (rc != ZORBEL_OK || real != old->layout.cellCount) {
      if (rc == ZORBEL_OK) rc = zorbel::corruptError();
      break;
    }
    oldCellEnd[i] = cellCount;
    if (i < oldCount - 1 && !tableLeaf) {
      uint32_t size = dividerBytes[i];
      uint8_t* copyAt = dividerSpace + dividerUsed;
      if (dividerUsed + size + 8 > bt->pageSize) {
        rc = zorbel::corruptError();
        break;
      }
      std::memcpy(copyAt, dividers[i], size);
      uint8_t* cell = copyAt + leafCorrection;
      size -= leafCorrection;
      dividerUsed += dividerBytes[i] + 4;
      if (!leaf) {
        // On interior level the divider points at the left sibling's
        // right-most child.
        std::memcpy(cell, copy + old->layout.headerOffset + kPageHeaderRightChild, 4);
      } else {
        while (size < kMinCellBytes) cell[size++] = 0;
      }
      cells[cellCount] = cell;
      cellSizes[cellCount] = static_cast<uint16_t>(size);
      cellCount++;
    }
  }
  if (rc != ZORBEL_OK) {
    releaseAll();
    return rc;
  }

  // 5. Pack left to right.
  const int32_t usableSpace = static_cast<int32_t>(usable - 12 + leafCorrection);
  int32_t pageBytes[kSiblingsMax + 2] = {};
  uint32_t pageEnd[kSiblingsMax + 2] = {};
  for (int i = 0; i < oldCount; i++) {
    BtreePage* old = oldPages[i];
    pageBytes[i] = usableSpace - old->layout.freeBytes;
    for (int j = 0; j < old->overflowCount; j++) {
      pageBytes[i] += 2 + static_cast<int32_t>(btreeCellSizeOf(old, old->overflowCell[j]));
    }
    pageEnd[i] = oldCellEnd[i];
  }
  int pages = oldCount;
  for (int i = 0; i < pages; i++) {
    while (pageBytes[i] > usableSpace) {
      if (i + 1 >= pages) {
        pages = i + 2;
        if (pages > kSiblingsMax) {
          releaseAll();
          return zorbel::corruptError();
        }
        pageBytes[pages - 1] = 0;
        pageEnd[pages - 1] = cellCount;
      }
      if (pageEnd[i] == 0) {
        releaseAll();
        return zorbel::corruptError();
      }
      int32_t size = 2 + cellSizes[pageEnd[i] - 1];
      pageBytes[i] -= size;
      if (!tableLeaf) size = pageEnd[i] < cellCount ? 2 + cellSizes[pageEnd[i]] : 0;
      pageBytes[i + 1] += size;
      pageEnd[i]--;
    }
    while (pageEnd[i] < cellCount) {
      int32_t size = 2 + cellSizes[pageEnd[i]];
      if (pageBytes[i] + size > usableSpace) break;
      pageBytes[i] += size;
      pageEnd[i]++;
      if (!tableLeaf) size = pageEnd[i] < cellCount ? 2 + cellSizes[pageEnd[i]] : 0;
      pageBytes[i + 1] -= size;
    }
    if (pageEnd[i] >= cellCount) {
      pages = i + 1;
    } else if (pageEnd[i] <= (i > 0 ? pageEnd[i - 1] : 0)) {
      releaseAll();
      return zorbel::corruptError();
    }
  }

  // 6. Balance right to left (not for bulk loads, which keep pages full).
  for (int i = pages - 1; i > 0; i--) {
    int32_t right = pageBytes[i];
    int32_t left = pageBytes[i - 1];
    int64_t lastLeft = static_cast<int64_t>(pageEnd[i - 1]) - 1;
    int64_t divider = lastLeft + 1 - (tableLeaf ? 1 : 0);
    while (lastLeft >= 0 && divider >= 0) {
      const int32_t lastSize = cellSizes[lastLeft];
      const int32_t dividerSize = cellSizes[divider];
      if (right != 0 &&
          (bulk || right + dividerSize + 2 > left - (lastSize + (i == pages - 1 ? 0 : 2)))) {
        break;
      }
      right += dividerSize + 2;
      left -= lastSize + 2;
      pageEnd[i - 1] = static_cast<uint32_t>(lastLeft);
      lastLeft--;
      divider--;
    }
    pageBytes[i] = right;
    pageBytes[i - 1] = left;
    if (pageEnd[i - 1] <= (i > 1 ? pageEnd[i - 2] : 0)) {
      releaseAll();
      return zorbel::corruptError();
    }
  }

  // 7. Get the new pages: old siblings first, then fresh ones.
  const uint8_t kind = kindLayout.kind;
  for (int i = 0; i < pages; i++) {
    if (i < oldCount) {
      newPages[i] = oldPages[i];
      oldPages[i] = nullptr;
      newCount++;
      rc = btreePageWrite(newPages[i]);
      // A reused sibling is referenced by this balance and, for the page the
      // cursor is on, by the cursor. Any other reference means the page also
      // belongs to another structure (or another cursor's path): rebuilding it
      // would change pages under that user.
      const int expected = 1 + (static_cast<uint32_t>(i) == parentIndex - firstDivider ? 1 : 0);
      if (rc == ZORBEL_OK && newPages[i]->dbPage->refCount != expected) {
        rc = zorbel::corruptError();
      }
    } else {
      BtreePage* fresh = nullptr;
      uint32_t number = 0;
      const uint32_t nearby = bulk ? 1 : newPages[i - 1]->pageNumber;
      rc = allocateBtreePage(bt, &fresh, &number, nearby, BTALLOC_ANY);
      if (rc == ZORBEL_OK) {
        newPages[i] = fresh;
        newCount++;
        btreeZeroPage(fresh, kind);
        if (bt->autoVacuum) btreePtrmapPut(bt, number, kPtrmapBtree, parent->pageNumber, &rc);
      }
    }
    if (rc != ZORBEL_OK) {
      releaseAll();
      return rc;
    }
  }
  for (int i = 0; i < newCount; i++) {
    for (int j = i + 1; j < newCount; j++) {
      if (newPages[i]->pageNumber == newPages[j]->pageNumber) rc = zorbel::corruptError();
    }
  }
  if (rc != ZORBEL_OK) {
    releaseAll();
    return rc;
  }

  // 8. Ascending page numbers across the new siblings.
  sortSiblingNumbers(bt, newPages, newCount);

  // 12. Rebuild every new page from the working arrays, cells packed down
  // from the usable end in key order. All cells to copy live in the copies or
  // outside the pages, so the order of the pages does not matter. Rebuilding
  // also leaves each sibling without free blocks or fragments, so the inserts
  // that follow take their space from the gap: editing the reused siblings in
  // place (freeing the cells that leave, inserting the ones that arrive)
  // measured slower, about a tenth on a million random index inserts with
  // deletes at one end, because the free blocks it leaves make later inserts
  // search them and defragment.
  for (int i = 0; i < newCount && rc == ZORBEL_OK; i++) {
    BtreePage* page = newPages[i];
    const uint32_t first = i == 0 ? 0 : pageEnd[i - 1] + (tableLeaf ? 0 : 1);
    const uint32_t end = pageEnd[i];
    uint8_t* data = page->data;
    const uint32_t hdr = page->layout.headerOffset;
    const uint32_t pointerStart = page->layout.cellPointerOffset;
    const uint32_t count = end - first;
    uint32_t top = usable;
    for (uint32_t j = 0; j < count; j++) {
      const uint32_t size = cellSizes[first + j];
      if (top < pointerStart + 2 * count + size) {
        rc = zorbel::corruptError();
        break;
      }
      top -= size;
      std::memcpy(data + top, cells[first + j], size);
      btreePut2(data + pointerStart + 2 * j, top);
    }
    if (rc != ZORBEL_OK) break;
    btreePut2(data + hdr + kPageHeaderFirstFreeBlock, 0);
    btreePut2(data + hdr + kPageHeaderContentStart, top & 0xFFFF);
    data[hdr + kPageHeaderFragmentedBytes] = 0;
    btreeSetCellCount(page, count);
    page->layout.freeBytes = static_cast<int32_t>(top - (pointerStart + 2 * count));
    page->overflowCount = 0;
    page->isInit = 1;
  }
  if (rc != ZORBEL_OK) {
    releaseAll();
    return rc;
  }

  // 9. The right-most child of the last new page, and the parent's pointer.
  if (!leaf) {
    const uint8_t* lastCopy = copies + static_cast<size_t>(oldCount - 1) * bt->pageSize;
    std::memcpy(newPages[newCount - 1]->data + newPages[newCount - 1]->layout.headerOffset +
                    kPageHeaderRightChild,
                lastCopy + kindLayout.headerOffset + kPageHeaderRightChild, 4);
  }
  btreePut4(rightLink, newPages[newCount - 1]->pageNumber);

  // 11. New dividers into the parent.
  uint32_t overflowUsed = 0;
  for (int i = 0; i < newCount - 1 && rc == ZORBEL_OK; i++) {
    BtreePage* page = newPages[i];
    const uint32_t split = pageEnd[i];
    uint8_t* divider = overflowSpace + overflowUsed;
    uint32_t size;
    if (!leaf) {
      // The split cell leaves the child level: its child becomes the left
      // page's right-most child.
      size = cellSizes[split];
      std::memcpy(page->data + page->layout.headerOffset + kPageHeaderRightChild, cells[split], 4);
      std::memcpy(divider, cells[split], size);
    } else if (tableLeaf) {
      CellParse last;
      std::span<const uint8_t> lastCell{cells[split - 1], usable};
      rc = zorbel3BtreeParseCell(page->layout, lastCell, 0, &last);
      if (rc != ZORBEL_OK) break;
      size =
          4 + static_cast<uint32_t>(zorbel3PutVarint(divider + 4, static_cast<uint64_t>(last.key)));
    } else {
      std::memcpy(divider + 4, cells[split], cellSizes[split]);
      size = 4 + cellSizes[split];
      if (cellSizes[split] == kMinCellBytes) size = btreeCellSizeOf(parent, divider);
    }
    if (overflowUsed + size > bt->pageSize || size == 0) {
      rc = zorbel::corruptError();
      break;
    }
    overflowUsed += size;
    btreeInsertCell(parent, firstDivider + static_cast<uint32_t>(i), divider, size, nullptr,
                    page->pageNumber, &rc);
  }
  if (rc != ZORBEL_OK) {
    releaseAll();
    return rc;
  }

  // 13. A root left without cells takes its only child's content.
  if (isRoot && parent->layout.cellCount == 0 && parent->overflowCount == 0 &&
      static_cast<int32_t>(parent->layout.headerOffset) <= newPages[0]->layout.freeBytes) {
    rc = btreeDefragmentPage(newPages[0]);
    copyNodeContent(newPages[0], parent, &rc);
    btreeFreePage(newPages[0], &rc);
  } else if (bt->autoVacuum) {
    // 10. Pointer-map entries for every child and overflow chain that may
    // have changed page.
    for (int i = 0; i < newCount && rc == ZORBEL_OK; i++) rc = btreeSetChildPtrmaps(newPages[i]);
  }

  // 14. Old siblings that were not reused go to the free list.
  for (int i = newCount; i < oldCount; i++) {
    if (oldPages[i] != nullptr) btreeFreePage(oldPages[i], &rc);
  }
  releaseAll();
  return rc;
}

}  // namespace

int balance(BtreeCursor* cursor) {
  BtreeShared* bt = cursor->bt;
  const int32_t minimum = static_cast<int32_t>(bt->usableSize * 2 / 3);
  uint8_t quickSpace[16];
  uint8_t* previousSpace = nullptr;
  int rc = ZORBEL_OK;
  while (rc == ZORBEL_OK) {
    const int depth = cursor->depth;
    BtreePage* page = cursor->pages[depth];
    if (depth == 0) {
      if (page->overflowCount == 0) break;
      BtreePage* child = nullptr;
      rc = balanceDeeper(page, &child);
      if (rc != ZORBEL_OK) break;
      cursor->depth = 1;
      cursor->index[0] = 0;
      cursor->index[1] = 0;
      cursor->pages[1] = child;
      continue;
    }
    if (page->overflowCount == 0 && page->layout.freeBytes <= minimum) break;
    BtreePage* parent = cursor->pages[depth - 1];
    const uint32_t parentIndex = cursor->index[depth - 1];
    rc = btreePageWrite(parent);
    if (rc == ZORBEL_OK) {
      if (page->layout.tableLeaf && page->overflowCount == 1 &&
          page->overflowIndex[0] == page->layout.cellCount && parent->pageNumber != 1 &&
          parent->layout.cellCount == parentIndex) {
        rc = balanceQuick(parent, page, quickSpace);
      } else {
        auto* space = static_cast<uint8_t*>(zorbel3Malloc(bt->pageSize));
        if (space == nullptr) {
          rc = ZORBEL_NOMEM;
        } else {
          // A parent with an overflow cell (a delete from an interior page
          // moved a leaf cell up) needs the three-sibling run: the two-page
          // bulk run left of the cursor's page would miss that divider.
          const bool bulk = (cursor->hints & BTREE_BULKLOAD) != 0 && parent->overflowCount == 0;
          rc = balanceNonroot(parent, parentIndex, space, depth == 1, bulk);
          // The parent's new overflow cells may live in `space`: keep it
          // until the next level is done.
          zorbel3_free(previousSpace);
          previousSpace = space;
        }
      }
    }
    page->overflowCount = 0;
    btreeReleasePageNotNull(page);
    cursor->depth--;
  }
  zorbel3_free(previousSpace);
  return rc;
}
