// The deep invariant checker of B-trees for tests: page layout of every page,
// key order inside pages and against the parent's dividers, equal depth of all
// leaves, overflow chains of the right length, the free list with its counts,
// that no page is used twice (nor, for a whole-file check, lost), and in
// auto-vacuum databases that every page's pointer-map entry names its role
// and parent.
//
// It reads pages through the pager like a cursor would and changes nothing.
// Every walk is bounded (depth, chain lengths, the free count), so a damaged
// file ends in ZORBEL_CORRUPT.
#include <cstring>

#include "zorbel3/btree/btree_int.h"
#include "zorbel3/vm/vm.h"

namespace {

using zorbel::btreeGet4;

// A record view whose data points either into a referenced page or at the buffer in owned. The
// destructor frees that buffer, and copying is deleted because two copies would free it twice. A
// view into a page is usable while that page stays referenced.
struct Bytes {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint8_t* owned = nullptr;  // engine memory when the payload spilled
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { zorbel3_free(owned); }
};

// State of one run. used and stats build up over the free list and the trees, while keyInfo,
// unpacked and leafDepth are set anew for each root.
struct Checker {
  BtreeShared* bt;
  uint8_t* used;  // one byte per page: 1 once the page is accounted for
  KeyInfo* keyInfo;
  UnpackedRecord* unpacked;
  int leafDepth;
  BtreeCheckStats stats;
};

// The range test has to come first because number indexes used. Since a second visit fails, a
// cycle in child pointers, overflow chains or trunks ends here too.
int markPage(Checker* checker, uint32_t number) {
  if (number < 1 || number > checker->bt->pageCount) return zorbel::corruptError();
  if (checker->used[number] != 0) return zorbel::corruptError();
  checker->used[number] = 1;
  return ZORBEL_OK;
}

// In auto-vacuum databases, page `number`'s pointer-map entry must be
// (`type`, `parent`).
int checkPtrmap(Checker* checker, uint32_t number, uint8_t type, uint32_t parent) {
  // Page 1 is skipped because it has no pointer-map entry.
  if (!checker->bt->autoVacuum || number < 2) return ZORBEL_OK;
  uint8_t storedType = 0;
  uint32_t storedParent = 0;
  if (int rc = btreePtrmapGet(checker->bt, number, &storedType, &storedParent); rc != ZORBEL_OK) {
    return rc;
  }
  if (storedType != type || storedParent != parent) return zorbel::corruptError();
  return ZORBEL_OK;
}

// Walks the overflow chain of `cell` on page `owner`, marking its pages; with
// `out` the whole payload is assembled there.
int checkPayload(Checker* checker, uint32_t owner, const CellParse& cell, Bytes* out) {
  BtreeShared* bt = checker->bt;
  if (out != nullptr) {
    out->data = cell.payload;
    out->size = cell.payloadSize;
  }
  if (cell.localBytes >= cell.payloadSize) return ZORBEL_OK;
  // The first 4 bytes of an overflow page hold the next page number, so they carry no payload.
  // With 1024 usable bytes a chunk is 1020; a payload of 3000 with 500 local bytes needs (2500 +
  // 1019) / 1020 = 3 pages.
  const uint32_t chunk = bt->usableSize - 4;
  const uint32_t expected = (cell.payloadSize - cell.localBytes + chunk - 1) / chunk;
  // Turns down an absurd payload size before any memory is requested for it.
  if (expected > bt->pageCount) return zorbel::corruptError();
  uint8_t* buffer = nullptr;
  if (out != nullptr) {
    buffer = static_cast<uint8_t*>(zorbel3Malloc(uint64_t{cell.payloadSize} + 1));
    if (buffer == nullptr) return ZORBEL_NOMEM;
    // Ownership passes to out at once, so the error returns in the loop below need no cleanup of
    // their own.
    out->owned = buffer;
    out->data = buffer;
    std::memcpy(buffer, cell.payload, cell.localBytes);
  }
  uint32_t copied = cell.localBytes;
  uint32_t next = zorbel3BtreeCellOverflowPage(cell);
  uint32_t previous = owner;
  for (uint32_t i = 0; i < expected; i++) {
    if (int rc = markPage(checker, next); rc != ZORBEL_OK) return rc;
    // The first overflow page names the tree page holding the cell as its parent; later ones name
    // the page before them in the chain.
    if (int rc = checkPtrmap(checker, next, i == 0 ? kPtrmapOverflow1 : kPtrmapOverflow2, previous);
        rc != ZORBEL_OK) {
      return rc;
    }
    previous = next;
    checker->stats.overflowPages++;
    BtreePage* overflow = nullptr;
    if (int rc = btreeGetPage(bt, next, &overflow, PAGER_GET_READONLY); rc != ZORBEL_OK) return rc;
    // The last page may be partly filled: 2500 spilled bytes in chunks of 1020 are copied as 1020,
    // 1020 and 460.
    const uint32_t part = cell.payloadSize - copied < chunk ? cell.payloadSize - copied : chunk;
    if (buffer != nullptr) std::memcpy(buffer + copied, overflow->data + 4, part);
    copied += part;
    next = btreeGet4(overflow->data);
    btreeReleasePageNotNull(overflow);
  }
  if (next != 0) return zorbel::corruptError();  // the chain is longer than the payload
  return ZORBEL_OK;
}

// Sign of record `a` minus record `b` under the checker's key description.
int compareRecords(Checker* checker, const Bytes& a, const Bytes& b) {
  // Only b is unpacked; a is compared in its stored form. The unpacked record is shared scratch
  // space, so each call overwrites what the last one left there.
  zorbel3VdbeRecordUnpack(checker->keyInfo, {b.data, b.size}, checker->unpacked);
  checker->unpacked->defaultResult = 0;
  checker->unpacked->errorCode = 0;
  return zorbel3VdbeRecordCompare(static_cast<int>(a.size), a.data, checker->unpacked);
}

// One end of the key range a subtree may use; present false leaves that end open. Integer-key
// trees use key, others use record, which is borrowed from a slot in the frame of the
// checkTreePage call that made the bound.
struct Bound {
  bool present = false;
  int64_t key = 0;
  const Bytes* record = nullptr;
};

// Checks one page and recurses into its children, narrowing the range at each cell. Row ids must
// be above lower and at most upper, because a table divider may repeat the largest key of its left
// subtree: under divider 10 the left child may hold 10, and the next child starts at 11 or later.
// Index records must lie strictly between both bounds, since a divider there is an entry itself.
int checkTreePage(Checker* checker, uint32_t number, uint32_t parent, int depth, bool intKey,
                  bool isRoot, const Bound& lower, const Bound& upper) {
  BtreeShared* bt = checker->bt;
  if (depth >= kBtreeMaxDepth) return zorbel::corruptError();
  if (int rc = markPage(checker, number); rc != ZORBEL_OK) return rc;
  if (int rc = checkPtrmap(checker, number, isRoot ? kPtrmapRootPage : kPtrmapBtree, parent);
      rc != ZORBEL_OK) {
    return rc;
  }
  checker->stats.pagesInTrees++;
  BtreePage* page = nullptr;
  if (int rc = btreeGetAndInitPage(bt, number, &page, PAGER_GET_READONLY); rc != ZORBEL_OK) {
    return rc;
  }
  // Releases the page on each return path. It is declared before records, so it runs after them,
  // and the page stays referenced during recursion while bounds may point into its bytes.
  struct Release {
    BtreePage* page;
    ~Release() { btreeReleasePageNotNull(page); }
  } release{page};
  const PageLayout& layout = page->layout;
  if (int rc = zorbel3BtreeCheckPageLayout(layout, btreePageBytes(page)); rc != ZORBEL_OK)
    return rc;
  if (layout.intKey != intKey) return zorbel::corruptError();
  if (layout.cellCount == 0 && !isRoot) return zorbel::corruptError();
  // An interior page without cells has just its right child, which is accepted for page 1 alone,
  // as in btreeMoveToRoot.
  if (layout.cellCount == 0 && !layout.leaf && number != 1) return zorbel::corruptError();
  if (page->overflowCount != 0) return zorbel::corruptError();
  // Without a key description index records can't be compared, but their overflow chains and the
  // page structure are still checked.
  const bool ordered = !intKey && checker->keyInfo != nullptr;
  Bound previous = lower;
  Bytes records[2];
  int current = 0;
  for (uint32_t i = 0; i < layout.cellCount; i++) {
    CellParse cell;
    uint32_t offset = 0;
    if (int rc = btreeParseCellAt(page, i, &cell, &offset); rc != ZORBEL_OK) return rc;
    Bytes& record = records[current];
    // This slot last served the cell two steps back; the other slot holds the record that previous
    // points to and must stay.
    zorbel3_free(record.owned);
    record.owned = nullptr;
    // Interior cells of an integer-key tree hold a child pointer and a key, with no payload to
    // follow.
    const bool hasPayload = !(intKey && !layout.leaf);
    if (hasPayload) {
      if (int rc = checkPayload(checker, number, cell, ordered ? &record : nullptr);
          rc != ZORBEL_OK) {
        return rc;
      }
    }
    // Order within the page and against the bounds.
    if (intKey) {
      if (previous.present && cell.key <= previous.key) return zorbel::corruptError();
      if (upper.present && cell.key > upper.key) return zorbel::corruptError();
    } else if (ordered) {
      if (previous.present && compareRecords(checker, record, *previous.record) <= 0) {
        return zorbel::corruptError();
      }
      if (upper.present && compareRecords(checker, record, *upper.record) >= 0) {
        return zorbel::corruptError();
      }
    }
    // Index trees keep entries on interior pages as well, whereas interior table cells are mere
    // dividers.
    if (layout.leaf || !intKey) checker->stats.entries++;
    Bound here;
    here.present = true;
    here.key = cell.key;
    here.record = &record;
    if (!layout.leaf) {
      if (int rc = checkTreePage(checker, btreeLeftChild(page, offset), number, depth + 1, intKey,
                                 false, previous, here);
          rc != ZORBEL_OK) {
        return rc;
      }
    }
    // The record kept in `previous` lives in the other slot from now on.
    previous = here;
    current ^= 1;
  }
  if (!layout.leaf) {
    // The right child covers the keys from the last cell up to the bound this page was given.
    if (int rc = checkTreePage(checker, btreeRightChild(page), number, depth + 1, intKey, false,
                               previous, upper);
        rc != ZORBEL_OK) {
      return rc;
    }
  } else {
    // The first leaf reached sets the depth that the later leaves of this tree must share.
    if (checker->leafDepth < 0) checker->leafDepth = depth;
    if (checker->leafDepth != depth) return zorbel::corruptError();
  }
  return ZORBEL_OK;
}

int checkFreeList(Checker* checker) {
  BtreeShared* bt = checker->bt;
  const uint32_t freeCount = btreeGet4(bt->page1->data + kHeaderFreePageCount);
  uint32_t trunk = btreeGet4(bt->page1->data + kHeaderFirstTrunk);
  uint32_t seen = 0;
  while (trunk != 0) {
    // Trunks and their leaves both count towards the header's total, so a trunk with 4 leaves uses
    // up 5.
    if (seen >= freeCount) return zorbel::corruptError();
    if (int rc = markPage(checker, trunk); rc != ZORBEL_OK) return rc;
    if (int rc = checkPtrmap(checker, trunk, kPtrmapFreePage, 0); rc != ZORBEL_OK) return rc;
    seen++;
    BtreePage* page = nullptr;
    if (int rc = btreeGetPage(bt, trunk, &page, PAGER_GET_READONLY); rc != ZORBEL_OK) return rc;
    uint32_t next = 0;
    uint32_t leaves = 0;
    int rc = zorbel3BtreeDecodeTrunk({page->data, bt->pageSize}, bt->usableSize, &next, &leaves);
    // Errors stop the loop instead of returning, so that the trunk page is released below.
    for (uint32_t i = 0; rc == ZORBEL_OK && i < leaves; i++) {
      const uint32_t leaf = zorbel3BtreeTrunkLeaf({page->data, bt->pageSize}, i);
      rc = markPage(checker, leaf);
      if (rc == ZORBEL_OK) rc = checkPtrmap(checker, leaf, kPtrmapFreePage, 0);
      seen++;
    }
    btreeReleasePageNotNull(page);
    if (rc != ZORBEL_OK) return rc;
    trunk = next;
  }
  if (seen != freeCount) return zorbel::corruptError();
  checker->stats.freePages = seen;
  return ZORBEL_OK;
}

}  // namespace

int zorbel3BtreeCheckTrees(Btree* handle, const uint32_t* roots, int rootCount,
                           KeyInfo* const* keyInfos, bool wholeFile, BtreeCheckStats* stats) {
  BtreeShared* bt = handle->bt;
  if (bt->page1 == nullptr) return ZORBEL_MISUSE;
  zorbel3BtreeEnter(handle);
  Checker checker{};
  checker.bt = bt;
  // One extra byte lets page numbers, which start at 1, index the array directly.
  checker.used = static_cast<uint8_t*>(zorbel3MallocZero(uint64_t{bt->pageCount} + 1));
  int rc = checker.used == nullptr ? ZORBEL_NOMEM : ZORBEL_OK;
  const uint32_t lockByte = btreeLockBytePage(bt);
  if (rc == ZORBEL_OK) {
    // The lock-byte page and the pointer-map pages belong to no tree. Marking them beforehand
    // makes a structure that claims one fail in markPage, and keeps the whole-file pass from
    // reporting them as lost.
    if (lockByte <= bt->pageCount) checker.used[lockByte] = 1;
    if (bt->autoVacuum) {
      for (uint32_t n = 2; n <= bt->pageCount; n++) {
        if (zorbel3BtreeIsPtrmapPage(bt->usableSize, lockByte, n)) checker.used[n] = 1;
      }
    }
    // Runs before the trees, so a tree that reaches a free page is caught as a double use.
    rc = checkFreeList(&checker);
  }
  for (int i = 0; rc == ZORBEL_OK && i < rootCount; i++) {
    checker.keyInfo = keyInfos != nullptr ? keyInfos[i] : nullptr;
    checker.unpacked = nullptr;
    if (checker.keyInfo != nullptr) {
      checker.unpacked = zorbel3VdbeAllocUnpackedRecord(checker.keyInfo);
      if (checker.unpacked == nullptr) rc = ZORBEL_NOMEM;
    }
    BtreePage* root = nullptr;
    // The root is loaded first just to learn its kind of keys, which the pages below must share;
    // checkTreePage then fetches it again.
    if (rc == ZORBEL_OK) rc = btreeGetAndInitPage(bt, roots[i], &root, PAGER_GET_READONLY);
    bool intKey = false;
    if (rc == ZORBEL_OK) {
      intKey = root->layout.intKey;
      btreeReleasePageNotNull(root);
      checker.leafDepth = -1;
      rc = checkTreePage(&checker, roots[i], 0, 0, intKey, true, Bound{}, Bound{});
    }
    zorbel3VdbeFreeUnpackedRecord(checker.unpacked);
    checker.unpacked = nullptr;
  }
  if (rc == ZORBEL_OK && wholeFile) {
    // This holds only if roots names each tree of the file, the one on page 1 included; the pages
    // of an omitted tree would count as lost.
    for (uint32_t n = 1; n <= bt->pageCount; n++) {
      if (checker.used[n] == 0) {
        rc = zorbel::corruptError();  // a page no structure accounts for
        break;
      }
    }
  }
  // The counts are handed out on success only; after an error the caller's struct is unchanged.
  if (rc == ZORBEL_OK && stats != nullptr) *stats = checker.stats;
  zorbel3_free(checker.used);
  zorbel3BtreeLeave(handle);
  return rc;
}
