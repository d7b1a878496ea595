// Loading B-tree pages into their per-page records, and the read side of
// cursors: opening and closing, moving to the root, descending and climbing,
// first and last, next and previous, searching by row id or by key, counting,
// and saving and restoring positions around changes.
//
// A cursor keeps the page and the cell index at every depth from the root to
// its current page, each page referenced once. Every step that leaves a page
// releases it; nothing here changes page bytes.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree_int.h"
#include "zorbel3/vm/vm.h"

namespace {

using zorbel::btreeGet2;
using zorbel::btreeGet4;

// Refreshes the record on every fetch or lookup. It leaves isInit and the parsed layout alone, so
// a cached page that was parsed before is not parsed again.
void setPageRecord(BtreeShared* bt, PageHeader* dbPage, uint32_t number) {
  BtreePage* page = btreePageOf(dbPage);
  page->bt = bt;
  page->data = static_cast<uint8_t*>(dbPage->data);
  page->dbPage = dbPage;
  page->pageNumber = number;
}

// Loads a child page for a descending cursor: it must have cells and the
// cursor's kind of keys.
int getChildPage(BtreeCursor* cursor, uint32_t number, BtreePage** out) {
  int rc = btreeGetAndInitPage(cursor->bt, number, out, cursor->pagerFlags);
  if (rc != ZORBEL_OK) return rc;
  BtreePage* page = *out;
  // The check for an empty page is what lets btreeMoveToRightmost compute cellCount - 1, and the
  // search probe a cell, without testing the count of each child. On failure the reference is
  // dropped and *out is null, so a caller owns a page only after ZORBEL_OK.
  if (page->layout.cellCount < 1 || page->layout.intKey != cursor->intKey) {
    btreeReleasePageNotNull(page);
    *out = nullptr;
    return zorbel::corruptError();
  }
  return ZORBEL_OK;
}

// Left child of cell `index` of an interior page, checked.
int leftChildAt(const BtreePage* page, uint32_t index, uint32_t* child) {
  // The child's page number is the first four bytes of the cell. `index` must name a real cell:
  // the right-most child is in the page header and is read with btreeRightChild.
  uint32_t offset;
  if (int rc = zorbel3BtreeCellOffset(page->layout, btreePageBytes(page), index, &offset);
      rc != ZORBEL_OK) {
    return rc;
  }
  *child = btreeGet4(page->data + offset);
  return ZORBEL_OK;
}

int btreeNextSlow(BtreeCursor* cursor, int* atEnd);
int btreePreviousSlow(BtreeCursor* cursor, int* atEnd);

}  // namespace

// ---------------------------------------------------------------------------
// Page helpers

void btreeSetCellCount(BtreePage* page, uint32_t count) {
  // The header bytes and the parsed layout must change together, because later reads go by the
  // layout. The pointer array takes two bytes per cell, so with cellPointerOffset 8 and three
  // cells firstCellByte becomes 14, the lowest offset at which the row-id search accepts a cell.
  zorbel::btreePut2(page->data + page->layout.headerOffset + kPageHeaderCellCount, count);
  page->layout.cellCount = static_cast<uint16_t>(count);
  page->layout.firstCellByte = page->layout.cellPointerOffset + 2 * count;
}

// `offset` may be null. When given, it is written before the cell is parsed, so it can be set even
// though the call returns an error.
int btreeParseCellAt(const BtreePage* page, uint32_t index, CellParse* cell, uint32_t* offset) {
  uint32_t at;
  if (int rc = zorbel3BtreeCellOffset(page->layout, btreePageBytes(page), index, &at);
      rc != ZORBEL_OK) {
    return rc;
  }
  if (offset != nullptr) *offset = at;
  return zorbel3BtreeParseCell(page->layout, btreePageBytes(page), at, cell);
}

// Takes a pointer rather than an index, so it also measures overflow cells and dividers that are
// not in the page's pointer array. Returns 0 when the cell does not parse; the balancing code
// treats that as corruption.
uint32_t btreeCellSizeOf(const BtreePage* page, const uint8_t* cell) {
  // Cells built or copied by this layer are well formed; the span only has to
  // cover the cell, which lies within one usable area.
  CellParse info;
  std::span<const uint8_t> bytes{cell, page->layout.usableSize};
  if (zorbel3BtreeParseCell(page->layout, bytes, 0, &info) != ZORBEL_OK) return 0;
  return info.cellBytes;
}

// Returns 0, like btreeCellSizeOf, when the cell cannot be located or parsed.
uint32_t btreeCellSizeAt(const BtreePage* page, uint32_t index) {
  CellParse info;
  if (btreeParseCellAt(page, index, &info) != ZORBEL_OK) return 0;
  return info.cellBytes;
}

bool btreeCellSizeCheck(const BtreeShared* bt) {
  return bt->db != nullptr && (bt->db->flags & kBtreeDbFlagCellSizeCheck) != 0;
}

uint32_t btreeLockBytePage(const BtreeShared* bt) {
  return zorbel3PendingBytePage(static_cast<int>(bt->pageSize));
}

// Parses the page bytes into the layout. isInit is set only after success, so a page that failed
// to parse is tried again by the next btreeGetAndInitPage. Pending overflow cells are forgotten,
// since they are not part of the page bytes.
int btreeInitPage(BtreePage* page) {
  BtreeShared* bt = page->bt;
  int rc = zorbel3BtreeInitPageLayout(btreePageBytes(page), page->pageNumber, bt->usableSize,
                                      btreeCellSizeCheck(bt), &page->layout);
  if (rc != ZORBEL_OK) return rc;
  page->overflowCount = 0;
  page->isInit = 1;
  return ZORBEL_OK;
}

// Fetches without parsing: the layout may be used only if isInit is set. On success the caller
// holds one reference and must release it; on failure *out is null.
int btreeGetPage(BtreeShared* bt, uint32_t number, BtreePage** out, int flags) {
  PageHeader* dbPage = nullptr;
  *out = nullptr;
  int rc = zorbel3PagerGetPage(bt->pager, number, &dbPage, flags);
  if (rc != ZORBEL_OK) return rc;
  setPageRecord(bt, dbPage, number);
  *out = btreePageOf(dbPage);
  return ZORBEL_OK;
}

int btreeGetAndInitPage(BtreeShared* bt, uint32_t number, BtreePage** out, int flags) {
  *out = nullptr;
  // Child page numbers come from file bytes, so zero and numbers past the end of the database are
  // refused before the pager is asked for them.
  if (number == 0 || number > bt->pageCount) return zorbel::corruptError();
  BtreePage* page = nullptr;
  if (int rc = btreeGetPage(bt, number, &page, flags); rc != ZORBEL_OK) return rc;
  if (!page->isInit) {
    if (int rc = btreeInitPage(page); rc != ZORBEL_OK) {
      btreeReleasePageNotNull(page);
      return rc;
    }
  }
  *out = page;
  return ZORBEL_OK;
}

int btreeGetUnusedPage(BtreeShared* bt, uint32_t number, BtreePage** out, int flags) {
  int rc = btreeGetPage(bt, number, out, flags);
  if (rc != ZORBEL_OK) return rc;
  // One reference is the one just taken. A higher count means that somebody still uses a page
  // which should be free, and handing it out would let two users change the same bytes. For the
  // caller's page isInit is cleared below, as its old layout no longer counts.
  if ((*out)->dbPage->refCount > 1) {
    btreeReleasePageNotNull(*out);
    *out = nullptr;
    return zorbel::corruptError();
  }
  (*out)->isInit = 0;
  return ZORBEL_OK;
}

BtreePage* btreePageLookup(BtreeShared* bt, uint32_t number) {
  PageHeader* dbPage = zorbel3PagerLookup(bt->pager, number);
  if (dbPage == nullptr) return nullptr;
  setPageRecord(bt, dbPage, number);
  return btreePageOf(dbPage);
}

void btreeReleasePageNotNull(BtreePage* page) { zorbel3PagerUnrefNotNull(page->dbPage); }

void btreeReleasePage(BtreePage* page) {
  if (page != nullptr) btreeReleasePageNotNull(page);
}

// Discards the parsed layout of a page. With a single reference the parse is left to the next
// btreeGetAndInitPage; with more, another holder such as a cursor reads the layout without going
// through that call, so it is rebuilt at once.
void btreePageReinit(PageHeader* dbPage) {
  BtreePage* page = btreePageOf(dbPage);
  if (!page->isInit) return;
  page->isInit = 0;
  if (dbPage->refCount > 1) {
    // Someone still looks at the page: parse it again now. A failure leaves
    // it uninitialised, and the next use reports the damage.
    page->data = static_cast<uint8_t*>(dbPage->data);
    zorbel::ignoreResult(btreeInitPage(page));
  }
}

// Formats the page and fills in its layout in the same call, so no btreeInitPage is needed
// afterwards. It also drops pending overflow cells: balanceDeeper copies the root's to the child
// before calling this.
void btreeZeroPage(BtreePage* page, uint8_t kind) {
  BtreeShared* bt = page->bt;
  zorbel3BtreeZeroPage({page->data, bt->pageSize}, page->pageNumber, bt->usableSize, kind,
                       btreeSecureDelete(bt), &page->layout);
  page->overflowCount = 0;
  page->isInit = 1;
}

// ---------------------------------------------------------------------------
// Opening and closing cursors

int zorbel3BtreeCursorSize() { return static_cast<int>(sizeof(BtreeCursor)); }

// Depth -1 means that no page is held. A depth of 0 left by the memset would claim a reference in
// pages[0], and btreeReleaseCursorPages would then release a null page.
void zorbel3BtreeCursorZero(BtreeCursor* cursor) {
  std::memset(static_cast<void*>(cursor), 0, sizeof(BtreeCursor));
  cursor->depth = -1;
}

int zorbel3BtreeCursor(Btree* handle, uint32_t root, int writeFlag, KeyInfo* keyInfo,
                       BtreeCursor* cursor) {
  BtreeShared* bt = handle->bt;
  zorbel3BtreeCursorZero(cursor);
  if (root < 1) return zorbel::corruptError();
  zorbel3BtreeEnter(handle);
  // The temporary space is obtained before the cursor joins the list, so a failure leaves a zeroed
  // cursor that zorbel3BtreeCloseCursor ignores.
  if (writeFlag && bt->tempSpaceBlock == nullptr) {
    if (int rc = btreeAllocateTempSpace(bt); rc != ZORBEL_OK) {
      zorbel3BtreeLeave(handle);
      return rc;
    }
  }
  // Root 0 stands for a tree in a database that has no pages yet. btreeMoveToRoot then reports an
  // empty tree without asking for a page, and zorbel3BtreeCountEntries returns 0.
  if (root == 1 && bt->pageCount == 0) root = 0;
  cursor->btree = handle;
  cursor->bt = bt;
  cursor->rootPage = root;
  cursor->depth = -1;
  cursor->keyInfo = keyInfo;
  // The absence of key information selects a table tree keyed by row id. Each page the cursor
  // loads is checked against this flag.
  cursor->intKey = keyInfo == nullptr;
  cursor->curFlags = writeFlag ? BTCF_WRITE : 0;
  cursor->pagerFlags = writeFlag ? 0 : PAGER_GET_READONLY;
  cursor->state = CUR_INVALID;
  // Marks both the new cursor and those already open on the same root, since a change through one
  // of them may require the others to be saved. btreeSaveAllCursors takes the mark off again when
  // it finds no other cursor.
  for (BtreeCursor* other = bt->cursors; other != nullptr; other = other->next) {
    if (other->rootPage == root) {
      other->curFlags |= BTCF_MULTIPLE;
      cursor->curFlags |= BTCF_MULTIPLE;
    }
  }
  cursor->next = bt->cursors;
  bt->cursors = cursor;
  cursor->opened = true;
  zorbel3BtreeLeave(handle);
  return ZORBEL_OK;
}

void zorbel3BtreeCloseCursor(BtreeCursor* cursor) {
  if (!cursor->opened) return;
  Btree* handle = cursor->btree;
  BtreeShared* bt = cursor->bt;
  zorbel3BtreeEnter(handle);
  // Walks the links rather than the cursors, so removing the head of the list and removing a later
  // cursor are the same assignment.
  for (BtreeCursor** link = &bt->cursors; *link != nullptr; link = &(*link)->next) {
    if (*link == cursor) {
      *link = cursor->next;
      break;
    }
  }
  // The pages are given back after the cursor has left the list and before btreeUnlockIfUnused, so
  // that call sees neither the cursor nor its references.
  btreeReleaseCursorPages(cursor);
  btreeUnlockIfUnused(bt);
  zorbel3_free(cursor->overflowCache);
  cursor->overflowCache = nullptr;
  btreeClearCursorSavedKey(cursor);
  // Makes a second close return at once instead of releasing everything twice.
  cursor->opened = false;
  zorbel3BtreeLeave(handle);
}

void zorbel3BtreeCursorHints(BtreeCursor* cursor, uint8_t hints) { cursor->hints = hints; }
uint8_t zorbel3BtreeCursorHintsOf(const BtreeCursor* cursor) { return cursor->hints; }

// Releases one reference per level. Resetting the depth makes a repeated call do nothing and makes
// the next btreeMoveToRoot load the root afresh.
void btreeReleaseCursorPages(BtreeCursor* cursor) {
  for (int i = 0; i <= cursor->depth; i++) btreeReleasePageNotNull(cursor->pages[i]);
  cursor->depth = -1;
}

void btreeClearCursorSavedKey(BtreeCursor* cursor) {
  zorbel3_free(cursor->savedKey);
  cursor->savedKey = nullptr;
}

// Fills cursor->info for the current cell, at most once per position. BTCF_VALID_NKEY vouches for
// that copy, so code that changes the page or the index must clear the flag or a later call
// returns the previous cell's key.
int btreeCursorParseCell(BtreeCursor* cursor) {
  if (cursor->curFlags & BTCF_VALID_NKEY) return ZORBEL_OK;
  BtreePage* page = cursor->pages[cursor->depth];
  int rc = btreeParseCellAt(page, cursor->index[cursor->depth], &cursor->info);
  if (rc == ZORBEL_OK) cursor->curFlags |= BTCF_VALID_NKEY;
  return rc;
}

// ---------------------------------------------------------------------------
// Moving

int btreeMoveToRoot(BtreeCursor* cursor) {
  // Relies on the order of the states: those from CUR_SAVED up hold no usable position. A faulted
  // cursor keeps its error code in skipNext and returns it here; a saved one gives up its key,
  // because the caller is about to choose a new position.
  if (cursor->state >= CUR_SAVED) {
    if (cursor->state == CUR_FAULT) return cursor->skipNext;
    btreeClearCursorSavedKey(cursor);
    cursor->state = CUR_INVALID;
  }
  // A cursor that still holds pages climbs by releasing all but the root, which saves fetching the
  // root again.
  if (cursor->depth >= 0) {
    while (cursor->depth > 0) btreeReleasePageNotNull(cursor->pages[cursor->depth--]);
  } else if (cursor->rootPage == 0) {
    cursor->state = CUR_INVALID;
    return ZORBEL_OK;
  } else {
    int rc =
        btreeGetAndInitPage(cursor->bt, cursor->rootPage, &cursor->pages[0], cursor->pagerFlags);
    if (rc != ZORBEL_OK) {
      cursor->state = CUR_INVALID;
      return rc;
    }
    cursor->depth = 0;
  }
  BtreePage* root = cursor->pages[0];
  // A root that was kept from an earlier move can have lost its layout when btreePageReinit failed
  // to parse it, so isInit is tested here and not just at loading.
  if (!root->isInit || root->layout.intKey != cursor->intKey) return zorbel::corruptError();
  cursor->index[0] = 0;
  cursor->curFlags &= static_cast<uint8_t>(~(BTCF_AT_LAST | BTCF_VALID_NKEY | BTCF_VALID_OVFL));
  if (root->layout.cellCount > 0) {
    cursor->state = CUR_VALID;
  } else if (!root->layout.leaf) {
    // Only page 1 may be an empty interior root (left so by a balance that
    // could not copy its child up over the file header).
    if (root->pageNumber != 1) return zorbel::corruptError();
    // index[0] is 0 and equals the cell count, the same mark that a normal descent through the
    // right-most child leaves, so a later climb sees this root as finished.
    cursor->state = CUR_VALID;
    return btreeMoveToChild(cursor, btreeRightChild(root));
  } else {
    cursor->state = CUR_INVALID;
  }
  return ZORBEL_OK;
}

int btreeMoveToChild(BtreeCursor* cursor, uint32_t child) {
  // Bounds the descent. Child pointers in a damaged file that lead back to an ancestor end here
  // with an error instead of looping forever.
  if (cursor->depth >= kBtreeMaxDepth - 1) return zorbel::corruptError();
  cursor->curFlags &= static_cast<uint8_t>(~(BTCF_VALID_NKEY | BTCF_VALID_OVFL));
  BtreePage* page = nullptr;
  // The child is fetched before the depth changes, so after a failure the cursor still stands on
  // the parent and each level up to its depth holds a referenced page.
  if (int rc = getChildPage(cursor, child, &page); rc != ZORBEL_OK) return rc;
  cursor->depth++;
  cursor->pages[cursor->depth] = page;
  cursor->index[cursor->depth] = 0;
  return ZORBEL_OK;
}

// The parent's index is left as it was at the descent, which tells the caller which child it came
// from: a value equal to cellCount means the right-most one.
void btreeMoveToParent(BtreeCursor* cursor) {
  ZORBEL_ASSERT(cursor->depth > 0, "climb above the root");
  cursor->curFlags &= static_cast<uint8_t>(~(BTCF_VALID_NKEY | BTCF_VALID_OVFL));
  btreeReleasePageNotNull(cursor->pages[cursor->depth--]);
}

// Starts from the cell the cursor is on, not from cell 0: only the levels below get index 0. The
// caller must therefore have put the index on an existing cell if the page is interior.
int btreeMoveToLeftmost(BtreeCursor* cursor) {
  for (;;) {
    BtreePage* page = cursor->pages[cursor->depth];
    if (page->layout.leaf) return ZORBEL_OK;
    uint32_t child;
    if (int rc = leftChildAt(page, cursor->index[cursor->depth], &child); rc != ZORBEL_OK) {
      return rc;
    }
    if (int rc = btreeMoveToChild(cursor, child); rc != ZORBEL_OK) return rc;
  }
}

// Interior levels get the index cellCount, the mark for having left through the right-most child,
// so that a later step forward climbs past them.
int btreeMoveToRightmost(BtreeCursor* cursor) {
  for (;;) {
    BtreePage* page = cursor->pages[cursor->depth];
    if (page->layout.leaf) break;
    cursor->index[cursor->depth] = page->layout.cellCount;
    if (int rc = btreeMoveToChild(cursor, btreeRightChild(page)); rc != ZORBEL_OK) return rc;
  }
  // The leaf has at least one cell, by the check in getChildPage or, for the root, by CUR_VALID.
  // With none, the subtraction would wrap to index 65535.
  cursor->index[cursor->depth] =
      static_cast<uint16_t>(cursor->pages[cursor->depth]->layout.cellCount - 1);
  return ZORBEL_OK;
}

int zorbel3BtreeMoveFirst(BtreeCursor* cursor, int* empty) {
  zorbel3BtreeEnter(cursor->btree);
  int rc = btreeMoveToRoot(cursor);
  if (rc == ZORBEL_OK) {
    // CUR_INVALID after a successful move to the root means an empty tree. On an error *empty is
    // not written.
    if (cursor->state == CUR_VALID) {
      *empty = 0;
      rc = btreeMoveToLeftmost(cursor);
    } else {
      *empty = 1;
    }
  }
  zorbel3BtreeLeave(cursor->btree);
  return rc;
}

int zorbel3BtreeLast(BtreeCursor* cursor, int* empty) {
  // A cursor known to be on the last entry need not descend again. The state must be tested too,
  // because zorbel3BtreeNext does not clear BTCF_AT_LAST when it runs off the end.
  if (cursor->state == CUR_VALID && (cursor->curFlags & BTCF_AT_LAST)) {
    *empty = 0;
    return ZORBEL_OK;
  }
  zorbel3BtreeEnter(cursor->btree);
  int rc = btreeMoveToRoot(cursor);
  if (rc == ZORBEL_OK) {
    if (cursor->state == CUR_VALID) {
      *empty = 0;
      rc = btreeMoveToRightmost(cursor);
      if (rc == ZORBEL_OK) {
        cursor->curFlags |= BTCF_AT_LAST;
      } else {
        cursor->curFlags &= static_cast<uint8_t>(~BTCF_AT_LAST);
      }
    } else {
      *empty = 1;
    }
  }
  zorbel3BtreeLeave(cursor->btree);
  return rc;
}

namespace {

int btreeNextSlow(BtreeCursor* cursor, int* atEnd) {
  for (;;) {
    if (cursor->state != CUR_VALID) {
      if (int rc = btreeRestoreIfNeeded(cursor); rc != ZORBEL_OK) return rc;
      if (cursor->state == CUR_INVALID) {
        *atEnd = 1;
        return ZORBEL_OK;
      }
      // After a restore, skipNext tells where the seek landed relative to the saved entry. If row
      // 5 was deleted and the cursor landed on row 7, the value is positive and row 7 already is
      // the next entry, so no step is taken. If it landed on row 3 the value is negative and the
      // step below is still due.
      if (cursor->skipNext != 0) {
        const int skip = cursor->skipNext;
        cursor->state = CUR_VALID;
        cursor->skipNext = 0;
        if (skip > 0) return ZORBEL_OK;
      }
      // The restoring seek parsed the cell it landed on; the step below
      // leaves that cell, so its parse must not be reused.
      cursor->curFlags &= static_cast<uint8_t>(~(BTCF_VALID_NKEY | BTCF_VALID_OVFL));
    }
    BtreePage* page = cursor->pages[cursor->depth];
    // Take a table root with one cell over two leaves, and a cursor on the last cell of the left
    // leaf. The index passes the leaf's count, the climb reaches the root at index 0, and the loop
    // runs again: the root index becomes 1, equal to its count, so the cursor goes down the
    // right-most child to its first cell.
    const uint32_t index = ++cursor->index[cursor->depth];
    if (index < page->layout.cellCount) {
      if (page->layout.leaf) return ZORBEL_OK;
      return btreeMoveToLeftmost(cursor);
    }
    // Past the last cell of an interior page there is still the right-most child to visit.
    if (!page->layout.leaf) {
      if (int rc = btreeMoveToChild(cursor, btreeRightChild(page)); rc != ZORBEL_OK) return rc;
      return btreeMoveToLeftmost(cursor);
    }
    // Climbs over each ancestor that was left through its right-most child, as nothing follows
    // there. Reaching the root without finding a cell to the right means the end of the tree.
    do {
      if (cursor->depth == 0) {
        *atEnd = 1;
        cursor->state = CUR_INVALID;
        return ZORBEL_OK;
      }
      btreeMoveToParent(cursor);
      page = cursor->pages[cursor->depth];
    } while (cursor->index[cursor->depth] >= page->layout.cellCount);
    // On a table tree the ancestor's cell carries no entry: step again.
    if (!page->layout.intKey) return ZORBEL_OK;
  }
}

int btreePreviousSlow(BtreeCursor* cursor, int* atEnd) {
  for (;;) {
    if (cursor->state != CUR_VALID) {
      if (int rc = btreeRestoreIfNeeded(cursor); rc != ZORBEL_OK) return rc;
      if (cursor->state == CUR_INVALID) {
        *atEnd = 1;
        return ZORBEL_OK;
      }
      // Mirror of the forward case: a negative value means that the cursor already stands on an
      // entry before the saved one, which is the answer. A positive value still needs the step
      // back.
      if (cursor->skipNext != 0) {
        const int skip = cursor->skipNext;
        cursor->state = CUR_VALID;
        cursor->skipNext = 0;
        if (skip < 0) return ZORBEL_OK;
      }
      cursor->curFlags &= static_cast<uint8_t>(~(BTCF_VALID_NKEY | BTCF_VALID_OVFL));
    }
    BtreePage* page = cursor->pages[cursor->depth];
    // The entry before an interior cell is the last one in the subtree of that cell's left child.
    // The same branch serves the second round of the loop on a table tree, after a climb has moved
    // one cell to the left.
    if (!page->layout.leaf) {
      uint32_t child;
      const uint32_t index = cursor->index[cursor->depth];
      int rc = index >= page->layout.cellCount ? (child = btreeRightChild(page), ZORBEL_OK)
                                               : leftChildAt(page, index, &child);
      if (rc == ZORBEL_OK) rc = btreeMoveToChild(cursor, child);
      if (rc == ZORBEL_OK) rc = btreeMoveToRightmost(cursor);
      return rc;
    }
    // Index 0 means nothing lies to the left on this page, so climb until an ancestor has a cell
    // before the current child. If the root has none either, the cursor was on the first entry.
    while (cursor->index[cursor->depth] == 0) {
      if (cursor->depth == 0) {
        cursor->state = CUR_INVALID;
        *atEnd = 1;
        return ZORBEL_OK;
      }
      btreeMoveToParent(cursor);
    }
    cursor->index[cursor->depth]--;
    page = cursor->pages[cursor->depth];
    // In an index tree the interior cell reached by the climb is itself the previous entry. In a
    // table tree it only separates children, so the loop goes on down into its left child.
    if (!(page->layout.intKey && !page->layout.leaf)) return ZORBEL_OK;
  }
}

}  // namespace

int zorbel3BtreeNext(BtreeCursor* cursor, int* atEnd) {
  cursor->curFlags &= static_cast<uint8_t>(~(BTCF_VALID_NKEY | BTCF_VALID_OVFL));
  *atEnd = 0;
  if (cursor->state == CUR_VALID) {
    BtreePage* page = cursor->pages[cursor->depth];
    // Steps inside a page skip the full routine, and on a leaf they need no zorbel3BtreeEnter
    // either. With three cells, indexes 0 and 1 qualify, while index 2 goes to btreeNextSlow.
    if (cursor->index[cursor->depth] + 1 < page->layout.cellCount) {
      cursor->index[cursor->depth]++;
      if (page->layout.leaf) return ZORBEL_OK;
      zorbel3BtreeEnter(cursor->btree);
      int rc = btreeMoveToLeftmost(cursor);
      zorbel3BtreeLeave(cursor->btree);
      return rc;
    }
  }
  zorbel3BtreeEnter(cursor->btree);
  int rc = btreeNextSlow(cursor, atEnd);
  zorbel3BtreeLeave(cursor->btree);
  return rc;
}

int zorbel3BtreePrevious(BtreeCursor* cursor, int* atEnd) {
  // Unlike a step forward, a step back also clears BTCF_AT_LAST; otherwise zorbel3BtreeLast would
  // take the shortcut and stay on an earlier entry.
  cursor->curFlags &= static_cast<uint8_t>(~(BTCF_AT_LAST | BTCF_VALID_NKEY | BTCF_VALID_OVFL));
  *atEnd = 0;
  // The quick step needs a leaf, since on an interior page the previous entry is down in a child.
  if (cursor->state == CUR_VALID && cursor->pages[cursor->depth]->layout.leaf &&
      cursor->index[cursor->depth] > 0) {
    cursor->index[cursor->depth]--;
    return ZORBEL_OK;
  }
  zorbel3BtreeEnter(cursor->btree);
  int rc = btreePreviousSlow(cursor, atEnd);
  zorbel3BtreeLeave(cursor->btree);
  return rc;
}

// ---------------------------------------------------------------------------
// Searching

namespace {

int movetoUnpacked(BtreeCursor* cursor, UnpackedRecord* key, int64_t intKey, int biasRight,
                   int* result) {
  // Row-id searches first try to answer from the cell already parsed. The sign of *result compares
  // the cursor's entry with the wanted key: negative if the entry is smaller, zero if equal,
  // positive if larger.
  if (key == nullptr && cursor->state == CUR_VALID && (cursor->curFlags & BTCF_VALID_NKEY)) {
    const int64_t current = cursor->info.key;
    if (current == intKey) {
      *result = 0;
      return ZORBEL_OK;
    }
    if (current < intKey) {
      // The wanted row id is beyond the last entry, the usual case for appends, so the descent is
      // saved.
      if (cursor->curFlags & BTCF_AT_LAST) {
        *result = -1;
        return ZORBEL_OK;
      }
      // For consecutive row ids, such as 42 when the cursor is on 41, the next entry is tried
      // before a full search. The addition cannot overflow because current is below intKey. If the
      // next entry is a different row, the search from the root follows.
      if (current + 1 == intKey && cursor->skipNext == 0) {
        int atEnd = 0;
        if (int rc = zorbel3BtreeNext(cursor, &atEnd); rc != ZORBEL_OK) return rc;
        if (!atEnd) {
          if (int rc = btreeCursorParseCell(cursor); rc != ZORBEL_OK) return rc;
          if (cursor->info.key == intKey) {
            *result = 0;
            return ZORBEL_OK;
          }
        }
      }
    }
  }
  RecordCompare compare = nullptr;
  if (key != nullptr) {
    compare = zorbel3VdbeFindCompare(key);
    // Cleared here so that an error found after a comparison belongs to this search.
    key->errorCode = 0;
  }
  if (int rc = btreeMoveToRoot(cursor); rc != ZORBEL_OK) return rc;
  if (cursor->state == CUR_INVALID) {
    *result = -1;
    return ZORBEL_OK;
  }
  BtreeShared* bt = cursor->bt;
  // Whether every level so far was left through its right-most child: a leaf
  // search that then ends past the leaf's last cell leaves the cursor on the
  // last entry of the tree, which the row-id shortcut of the next append uses.
  bool rightmost = true;
  for (;;) {
    BtreePage* page = cursor->pages[cursor->depth];
    const PageLayout& layout = page->layout;
    const uint8_t* data = page->data;
    const uint8_t* usableEnd = data + layout.usableSize;
    int lower = 0;
    int upper = layout.cellCount - 1;
    // With biasRight the first probe is the last cell. If that is smaller than the key, as in an
    // append, one comparison settles the page; otherwise the search goes on by halves.
    int probe = biasRight ? upper : upper / 2;
    int comparison = 0;
    cursor->index[cursor->depth] = static_cast<uint16_t>(probe);
    if (key == nullptr) {
      // The page was validated when it was loaded: it has cells (the root
      // is only searched when it has some, a child only when it passed
      // getChildPage) and its pointer array lies inside it, so every probe
      // between lower and upper reads a pointer of the array without a check
      // of its index. The pointer itself is file bytes and is checked.
      const uint8_t* pointers = data + layout.cellPointerOffset;
      const uint32_t firstCell = layout.firstCellByte;
      const uint32_t lastCell = layout.lastCellPointer;
      const uint32_t childBytes = layout.childPointerBytes;
      const bool leaf = layout.leaf;
      // With no cells a biased probe would be -1 and read the two bytes in front of the pointer
      // array.
      if (upper < 0) return zorbel::corruptError();
      for (;;) {
        const uint32_t offset = zorbel::btreeGet2(pointers + 2 * probe);
        // Keeps the cell start between the end of the pointer array and the last offset the layout
        // allows, before any byte of the cell is read.
        if (offset < firstCell || offset > lastCell) return zorbel::corruptError();
        // Whichever way this comparison goes, the next probe is one of two
        // cells: ask for both now, so that a search of a page that is not in
        // the processor's cache waits about once per page rather than once
        // per probe.
        if (lower < probe) btreePrefetchCell(layout, data, (lower + probe - 1) / 2);
        if (probe < upper) btreePrefetchCell(layout, data, (probe + 1 + upper) / 2);
        const uint8_t* cell = data + offset + childBytes;
        uint64_t value;
        // A leaf cell has its payload size before the row id, while in an interior cell the row id
        // follows the child pointer directly.
        if (leaf) {
          // Only the length of the payload-size varint matters here.
          if (cell[0] < 0x80) {
            cell++;
          } else {
            uint8_t length = zorbel3GetVarintBoundedFast(cell, usableEnd, &value);
            if (length == 0) return zorbel::corruptError();
            cell += length;
          }
        }
        if (zorbel3GetVarintBoundedFast(cell, usableEnd, &value) == 0) {
          return zorbel::corruptError();
        }
        const int64_t cellKey = static_cast<int64_t>(value);
        if (cellKey < intKey) {
          lower = probe + 1;
          if (lower > upper) {
            comparison = -1;
            break;
          }
        } else if (cellKey > intKey) {
          upper = probe - 1;
          if (lower > upper) {
            comparison = 1;
            break;
          }
        } else {
          cursor->index[cursor->depth] = static_cast<uint16_t>(probe);
          // A divider in a table tree carries a row id but no entry. balanceNonroot builds it from
          // the last cell of the left page, so the row, if present, is down the left child.
          // comparison is still 0 here, which selects that descent below.
          if (!layout.leaf) {
            lower = probe;
            break;
          }
          // Parsing now leaves the cell in cursor->info, which lets a following search or key read
          // on this row do without the page.
          if (int rc = btreeCursorParseCell(cursor); rc != ZORBEL_OK) return rc;
          *result = 0;
          return ZORBEL_OK;
        }
        probe = (lower + upper) / 2;
      }
      if (layout.leaf && comparison < 0 && rightmost && probe == layout.cellCount - 1) {
        cursor->index[cursor->depth] = static_cast<uint16_t>(probe);
        cursor->curFlags |= BTCF_AT_LAST;
        *result = comparison;
        return ZORBEL_OK;
      }
      // Leaving through a cell's left child means that larger entries exist elsewhere, so no leaf
      // below may claim to hold the last entry.
      if (lower < layout.cellCount) rightmost = false;
      if (comparison == 0 && !layout.leaf) {
        // Equal key on an interior page: descend into that cell's left child.
        uint32_t child;
        if (int rc = leftChildAt(page, static_cast<uint32_t>(lower), &child); rc != ZORBEL_OK) {
          return rc;
        }
        cursor->index[cursor->depth] = static_cast<uint16_t>(lower);
        if (int rc = btreeMoveToChild(cursor, child); rc != ZORBEL_OK) return rc;
        continue;
      }
    } else {
      for (;;) {
        uint32_t offset;
        if (int rc = zorbel3BtreeCellOffset(layout, btreePageBytes(page),
                                            static_cast<uint32_t>(probe), &offset);
            rc != ZORBEL_OK) {
          return rc;
        }
        const uint8_t* cell = data + offset + layout.childPointerBytes;
        if (cell + 2 > usableEnd) return zorbel::corruptError();
        // Records that lie wholly in the page are compared in place. The size is decoded by hand
        // for one and two bytes: 0x81 0x05 gives (1 << 7) + 5 = 133. A size above maxLocal, or one
        // of three or more bytes, takes the copying branch.
        uint32_t size = cell[0];
        if (size <= bt->max1bytePayload) {
          if (cell + 1 + size > usableEnd) return zorbel::corruptError();
          comparison = compare(static_cast<int>(size), cell + 1, key);
        } else if ((cell[1] & 0x80) == 0 &&
                   (size = ((size & 0x7F) << 7) + cell[1]) <= layout.maxLocal) {
          if (cell + 2 + size > usableEnd) return zorbel::corruptError();
          comparison = compare(static_cast<int>(size), cell + 2, key);
        } else {
          // btreeCursorParseCell works on the cursor's current cell, so the index must be set to
          // the probe first. The flag is cleared because an earlier probe on this page may have
          // left another cell's parse.
          cursor->index[cursor->depth] = static_cast<uint16_t>(probe);
          cursor->curFlags &= static_cast<uint8_t>(~BTCF_VALID_NKEY);
          if (int rc = btreeCursorParseCell(cursor); rc != ZORBEL_OK) return rc;
          size = cursor->info.payloadSize;
          // The size is file data, so it is checked before it decides how much memory to allocate.
          if (size < 2 || !btreePayloadFitsFile(bt, cursor->info)) return zorbel::corruptError();
          auto* buffer = static_cast<uint8_t*>(zorbel3Malloc(uint64_t{size} + 18));
          if (buffer == nullptr) return ZORBEL_NOMEM;
          int rc = btreeAccessPayload(cursor, 0, size, buffer, false);
          // cursor->info now describes a probed cell, not necessarily the one the search will end
          // on, so it must not pass as the current entry.
          cursor->curFlags &= static_cast<uint8_t>(~(BTCF_VALID_OVFL | BTCF_VALID_NKEY));
          if (rc != ZORBEL_OK) {
            zorbel3_free(buffer);
            return rc;
          }
          comparison = compare(static_cast<int>(size), buffer, key);
          zorbel3_free(buffer);
        }
        if (comparison < 0) {
          lower = probe + 1;
        } else if (comparison > 0) {
          upper = probe - 1;
        } else {
          // A zero counts as a match only if the comparison recorded no error in the key.
          if (key->errorCode != 0) return zorbel::corruptError();
          // An index search can end on an interior page, because there the interior cells are
          // entries of their own. A table search ends on a leaf.
          cursor->index[cursor->depth] = static_cast<uint16_t>(probe);
          *result = 0;
          return ZORBEL_OK;
        }
        if (lower > upper) break;
        probe = (lower + upper) / 2;
      }
    }
    // No exact match: the cursor stays on the last probed cell, a neighbour of the wanted key.
    // Searching a leaf with rows 10, 20 and 30 for 25 probes 20, then 30, and ends on 30 with a
    // positive result.
    if (layout.leaf) {
      cursor->index[cursor->depth] = static_cast<uint16_t>(probe);
      *result = comparison;
      return ZORBEL_OK;
    }
    uint32_t child;
    // lower is now the first cell with a larger key, and the keys sought lie in its left child.
    // With dividers 10, 20 and 30, key 25 gives lower 2, the left child of 30; key 35 gives lower
    // 3, the right-most child.
    if (lower >= layout.cellCount) {
      child = btreeRightChild(page);
    } else if (int rc = leftChildAt(page, static_cast<uint32_t>(lower), &child); rc != ZORBEL_OK) {
      return rc;
    }
    cursor->index[cursor->depth] = static_cast<uint16_t>(lower);
    if (int rc = btreeMoveToChild(cursor, child); rc != ZORBEL_OK) return rc;
  }
}

}  // namespace

int zorbel3BtreeMovetoUnpacked(BtreeCursor* cursor, UnpackedRecord* key, int64_t intKey,
                               int biasRight, int* result) {
  zorbel3BtreeEnter(cursor->btree);
  if (key != nullptr) cursor->curFlags &= static_cast<uint8_t>(~BTCF_VALID_NKEY);
  int rc = movetoUnpacked(cursor, key, intKey, biasRight, result);
  // Only an exact row-id hit leaves a parse that matches the final cell, so every other outcome
  // discards it.
  if (!(rc == ZORBEL_OK && *result == 0 && key == nullptr)) {
    cursor->curFlags &= static_cast<uint8_t>(~(BTCF_VALID_NKEY | BTCF_VALID_OVFL));
  }
  zorbel3BtreeLeave(cursor->btree);
  return rc;
}

int btreeMoveto(BtreeCursor* cursor, const void* key, int64_t keyBytes, int bias, int* result) {
  // Without a key record, keyBytes is the row id itself rather than a length.
  if (key == nullptr) return zorbel3BtreeMovetoUnpacked(cursor, nullptr, keyBytes, bias, result);
  UnpackedRecord* unpacked = zorbel3VdbeAllocUnpackedRecord(cursor->keyInfo);
  if (unpacked == nullptr) return ZORBEL_NOMEM;
  zorbel3VdbeRecordUnpack(
      cursor->keyInfo, {static_cast<const uint8_t*>(key), static_cast<size_t>(keyBytes)}, unpacked);
  int rc;
  // A record that unpacks to no fields gives nothing to compare, so it is reported as damage
  // instead of being searched for.
  if (unpacked->fieldCount == 0) {
    rc = zorbel::corruptError();
  } else {
    rc = zorbel3BtreeMovetoUnpacked(cursor, unpacked, 0, bias, result);
  }
  zorbel3VdbeFreeUnpackedRecord(unpacked);
  return rc;
}

// Saved and skipping cursors answer true here as well, not just those that ran past an end.
bool zorbel3BtreeEof(const BtreeCursor* cursor) { return cursor->state != CUR_VALID; }
bool zorbel3BtreeCursorStale(const BtreeCursor* cursor) { return cursor->state != CUR_VALID; }
bool zorbel3BtreeCursorTripped(const BtreeCursor* cursor) { return cursor->state == CUR_FAULT; }

bool zorbel3BtreeHasWriteCursor(Btree* handle, uint32_t root) {
  zorbel3BtreeEnter(handle);
  bool found = false;
  // The list belongs to the shared tree, so cursors opened through other handles on it are found
  // too.
  for (BtreeCursor* cursor = handle->bt->cursors; cursor != nullptr; cursor = cursor->next) {
    if (cursor->rootPage == root && (cursor->curFlags & BTCF_WRITE) != 0) {
      found = true;
      break;
    }
  }
  zorbel3BtreeLeave(handle);
  return found;
}

void zorbel3BtreeClearCursor(BtreeCursor* cursor) {
  if (!cursor->opened) return;
  zorbel3BtreeEnter(cursor->btree);
  btreeClearCursorSavedKey(cursor);
  // The fault state is kept because btreeMoveToRoot must still return its error code. Pages held
  // by the cursor stay referenced, so the next move can start from the root it has.
  if (cursor->state != CUR_FAULT) cursor->state = CUR_INVALID;
  cursor->curFlags &= static_cast<uint8_t>(~(BTCF_VALID_NKEY | BTCF_VALID_OVFL | BTCF_AT_LAST));
  zorbel3BtreeLeave(cursor->btree);
}

int zorbel3BtreeCursorReseek(BtreeCursor* cursor, int* differentRow) {
  zorbel3BtreeEnter(cursor->btree);
  int rc = btreeRestoreIfNeeded(cursor);
  if (rc != ZORBEL_OK) {
    *differentRow = 1;
  } else {
    *differentRow = cursor->state != CUR_VALID ? 1 : 0;
  }
  zorbel3BtreeLeave(cursor->btree);
  return rc;
}

void zorbel3BtreeMarkIncrblob(BtreeCursor* cursor) {
  cursor->curFlags |= BTCF_INCRBLOB;
  cursor->btree->hasIncrblobCursor = true;
}

int zorbel3BtreeCountEntries(BtreeCursor* cursor, int64_t* count) {
  *count = 0;
  if (cursor->rootPage == 0) return ZORBEL_OK;
  zorbel3BtreeEnter(cursor->btree);
  int rc = btreeMoveToRoot(cursor);
  int64_t entries = 0;
  while (rc == ZORBEL_OK && cursor->state == CUR_VALID) {
    BtreePage* page = cursor->pages[cursor->depth];
    // Interior cells are entries only in an index tree. A root with one cell over leaves of 3 and
    // 4 cells counts 7 entries as a table and 8 as an index.
    if (page->layout.leaf || !page->layout.intKey) entries += page->layout.cellCount;
    if (page->layout.leaf) {
      bool done = false;
      // After a leaf, climb past every ancestor whose right-most child was the one just finished.
      // Arriving at depth 0 in this test means that the whole tree has been counted.
      do {
        if (cursor->depth == 0) {
          done = true;
          break;
        }
        btreeMoveToParent(cursor);
      } while (cursor->index[cursor->depth] >= cursor->pages[cursor->depth]->layout.cellCount);
      if (done) {
        *count = entries;
        // Leaves the cursor at the root rather than on the last leaf. *count has been set just
        // before; if the walk fails earlier it stays 0.
        rc = btreeMoveToRoot(cursor);
        break;
      }
      cursor->index[cursor->depth]++;
      page = cursor->pages[cursor->depth];
    }
    const uint32_t index = cursor->index[cursor->depth];
    uint32_t child;
    if (index >= page->layout.cellCount) {
      child = btreeRightChild(page);
    } else {
      rc = leftChildAt(page, index, &child);
      if (rc != ZORBEL_OK) break;
    }
    rc = btreeMoveToChild(cursor, child);
  }
  zorbel3BtreeLeave(cursor->btree);
  return rc;
}

int64_t zorbel3BtreeRowKey(BtreeCursor* cursor) {
  // A failed parse gives 0, which the caller cannot tell from a row whose id is 0.
  if (btreeCursorParseCell(cursor) != ZORBEL_OK) return 0;
  return cursor->info.key;
}

uint32_t zorbel3BtreePayloadLength(BtreeCursor* cursor) {
  if (btreeCursorParseCell(cursor) != ZORBEL_OK) return 0;
  return cursor->info.payloadSize;
}

const void* zorbel3BtreeLocalPayload(BtreeCursor* cursor, uint32_t* amount) {
  *amount = 0;
  if (cursor->state != CUR_VALID || btreeCursorParseCell(cursor) != ZORBEL_OK) return nullptr;
  const BtreePage* page = cursor->pages[cursor->depth];
  // The length handed out is cut at the end of the page, so a reader cannot run past the buffer.
  // It can be less than the whole payload when the rest is in overflow pages.
  const uint32_t toEnd =
      page->layout.pageSize - static_cast<uint32_t>(cursor->info.payload - page->data);
  *amount = cursor->info.localBytes < toEnd ? cursor->info.localBytes : toEnd;
  return cursor->info.payload;
}

// ---------------------------------------------------------------------------
// Saving and restoring positions

namespace {

int saveCursorKey(BtreeCursor* cursor) {
  if (int rc = btreeCursorParseCell(cursor); rc != ZORBEL_OK) return rc;
  // A row id is enough to find a table entry again, and it goes in savedKeyBytes with savedKey
  // left null. An index entry needs its whole record copied, and there savedKeyBytes is the
  // length.
  if (cursor->intKey) {
    cursor->savedKeyBytes = cursor->info.key;
    return ZORBEL_OK;
  }
  const uint32_t size = cursor->info.payloadSize;
  if (!btreePayloadFitsFile(cursor->bt, cursor->info)) return zorbel::corruptError();
  auto* key = static_cast<uint8_t*>(zorbel3Malloc(uint64_t{size} + 18));
  if (key == nullptr) return ZORBEL_NOMEM;
  int rc = btreeAccessPayload(cursor, 0, size, key, false);
  if (rc != ZORBEL_OK) {
    zorbel3_free(key);
    return rc;
  }
  // The spare bytes behind the record are zeroed so that code reading slightly past its end finds
  // defined values.
  std::memset(key + size, 0, 18);
  cursor->savedKey = key;
  cursor->savedKeyBytes = size;
  return ZORBEL_OK;
}

}  // namespace

int btreeSaveCursorPosition(BtreeCursor* cursor) {
  // A skipping cursor has been restored but not yet moved, so its skipNext must survive another
  // save. In other states an old value would wrongly suppress a later step.
  if (cursor->state == CUR_SKIP) {
    cursor->state = CUR_VALID;
  } else {
    cursor->skipNext = 0;
  }
  // The key has to be read before the pages are released. If that fails, the cursor keeps its
  // pages and its state, and the caller gets the error.
  int rc = saveCursorKey(cursor);
  if (rc == ZORBEL_OK) {
    btreeReleaseCursorPages(cursor);
    cursor->state = CUR_SAVED;
  }
  cursor->curFlags &= static_cast<uint8_t>(~(BTCF_VALID_NKEY | BTCF_VALID_OVFL | BTCF_AT_LAST));
  return rc;
}

int btreeSaveAllCursors(BtreeShared* bt, uint32_t root, BtreeCursor* except) {
  bool any = false;
  for (BtreeCursor* cursor = bt->cursors; cursor != nullptr; cursor = cursor->next) {
    // Root 0 selects the cursors of all trees.
    if (cursor == except || (root != 0 && cursor->rootPage != root)) continue;
    any = true;
    if (cursor->state == CUR_VALID || cursor->state == CUR_SKIP) {
      if (int rc = btreeSaveCursorPosition(cursor); rc != ZORBEL_OK) return rc;
    } else {
      // These cursors have no position worth saving, but a page they still hold would count as an
      // extra reference, which balanceNonroot takes for corruption.
      btreeReleaseCursorPages(cursor);
    }
  }
  // No other cursor shares the root, so the mark set when the cursor was opened is out of date.
  if (!any && except != nullptr) except->curFlags &= static_cast<uint8_t>(~BTCF_MULTIPLE);
  return ZORBEL_OK;
}

int btreeRestoreCursorPosition(BtreeCursor* cursor) {
  if (cursor->state == CUR_FAULT) return cursor->skipNext;
  // Set before the seek so that btreeMoveToRoot treats the cursor as having no position instead of
  // discarding a saved one.
  cursor->state = CUR_INVALID;
  int skip = 0;
  void* key = cursor->savedKey;
  cursor->savedKey = nullptr;  // btreeMoveto's move to the root must not free it
  int rc = btreeMoveto(cursor, key, cursor->savedKeyBytes, 0, &skip);
  if (rc == ZORBEL_OK) {
    zorbel3_free(key);
    // Combined with the old value, because the cursor may have been saved while a skip was
    // pending. If it had landed on row 7 in place of a deleted row 5, skipNext is 1; finding row 7
    // exactly now gives 0, and the 1 must remain so that the next step does not pass over row 7.
    cursor->skipNext |= skip;
    if (cursor->skipNext != 0 && cursor->state == CUR_VALID) cursor->state = CUR_SKIP;
  } else {
    // Keep the key so that a later attempt can seek again.
    btreeReleaseCursorPages(cursor);
    cursor->savedKey = key;
    cursor->state = CUR_SAVED;
  }
  return rc;
}

void btreeInvalidateIncrblobCursors(Btree* handle, uint32_t /*root*/, int64_t rowid, bool all) {
  if (!handle->hasIncrblobCursor) return;
  // The flag is cleared and then set again by the first blob cursor found, so once none are left
  // later calls return at the top.
  handle->hasIncrblobCursor = false;
  for (BtreeCursor* cursor = handle->bt->cursors; cursor != nullptr; cursor = cursor->next) {
    if ((cursor->curFlags & BTCF_INCRBLOB) == 0) continue;
    handle->hasIncrblobCursor = true;
    if (cursor->intKey && (all || cursor->info.key == rowid)) cursor->state = CUR_INVALID;
  }
}

void btreeInvalidateOverflowCaches(BtreeShared* bt) {
  for (BtreeCursor* cursor = bt->cursors; cursor != nullptr; cursor = cursor->next) {
    // Only the flag is dropped; the cache memory stays with the cursor until it is closed.
    cursor->curFlags &= static_cast<uint8_t>(~BTCF_VALID_OVFL);
  }
}
