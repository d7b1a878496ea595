// The integrity check: a read-only walk of the free list and of a given set of
// trees that reports every violation of the file format as a line of text.
// Each page reached is marked in a reference map, so that a page reached twice,
// a page no structure reaches, and (in auto-vacuum databases) a pointer-map
// entry that does not name a page's role and parent are reported too. Inside
// each B-tree page a min-heap of byte ranges (cells and free blocks) finds
// overlapping cells and a wrong fragment count.
//
// Damage never stops the walk: each problem becomes a message and the check
// goes on where it can, until the caller's error allowance is used up. Every
// page number read from the file is checked against the database size before
// it is followed, and every page is referenced at most once, so the walk ends
// on any file. Nothing here writes a page.
#include <cstdarg>
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree_int.h"
#include "zorbel3/core/printf.h"

namespace {

using zorbel::btreeGet2;
using zorbel::btreeGet4;

constexpr int kReportStartBytes = 100;
constexpr int kReportMaxBytes = 1000000000;

struct IntegrityState {
  BtreeShared* bt;
  Pager* pager;
  uint32_t pageCount;
  int allowance;  // messages still allowed; the walk stops at 0
  int errorCount;
  bool outOfMemory;
  const char* prefix;  // a format with up to two integer arguments, or null
  int prefixArg1;
  int prefixArg2;
  uint8_t* referenced;  // one bit per page, pages 1..pageCount
  uint32_t* heap;       // entry 0: the entry count; entries 1..: the values
  uint32_t heapCapacity;
  StrAccum report;
};

void checkAppendMsg(IntegrityState* state, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void checkAppendMsg(IntegrityState* state, const char* format, ...) {
  if (state->allowance == 0) return;
  state->allowance--;
  state->errorCount++;
  if (state->report.len > 0) zorbel3StrAccumAppend(&state->report, "\n", 1);
  if (state->prefix != nullptr) {
    // Chosen while walking: each literal it is set to reads at most two ints.
    zorbel3XPrintf(&state->report, zorbel::RuntimeFormat{state->prefix}, state->prefixArg1,
                   state->prefixArg2);
  }
  va_list args;
  va_start(args, format);
  zorbel3VXPrintf(&state->report, format, args);
  va_end(args);
  if (state->report.error == kStrAccumNoMem) state->outOfMemory = true;
}

bool isReferenced(const IntegrityState* state, uint32_t page) {
  return (state->referenced[page / 8] & (1u << (page & 7))) != 0;
}
void setReferenced(IntegrityState* state, uint32_t page) {
  state->referenced[page / 8] =
      static_cast<uint8_t>(state->referenced[page / 8] | (1u << (page & 7)));
}

// Marks `page` as reached. Returns true when the walk must not follow it: page
// 0 (silently), a page beyond the database, or a page reached before.
bool checkRef(IntegrityState* state, uint32_t page) {
  if (page == 0) return true;
  if (page > state->pageCount) {
    checkAppendMsg(state, "invalid page number %d", static_cast<int>(page));
    return true;
  }
  if (isReferenced(state, page)) {
    checkAppendMsg(state, "2nd reference to page %d", static_cast<int>(page));
    return true;
  }
  setReferenced(state, page);
  return false;
}

// In auto-vacuum databases: page `child`'s pointer-map entry must be
// (`type`, `parent`).
void checkPtrmap(IntegrityState* state, uint32_t child, uint8_t type, uint32_t parent) {
  uint8_t storedType = 0;
  uint32_t storedParent = 0;
  const int rc = btreePtrmapGet(state->bt, child, &storedType, &storedParent);
  if (rc != ZORBEL_OK) {
    if (rc == ZORBEL_NOMEM || rc == ZORBEL_IOERR_NOMEM) state->outOfMemory = true;
    checkAppendMsg(state, "Failed to read ptrmap key=%d", static_cast<int>(child));
    return;
  }
  if (storedType != type || storedParent != parent) {
    checkAppendMsg(state, "Bad ptr map entry key=%d expected=(%d,%d) got=(%d,%d)",
                   static_cast<int>(child), type, static_cast<int>(parent), storedType,
                   static_cast<int>(storedParent));
  }
}

// Walks a free list (trunks and their leaves) or an overflow chain from
// `page`, expecting `expected` pages.
void checkList(IntegrityState* state, bool freeList, uint32_t page, uint32_t expected) {
  BtreeShared* bt = state->bt;
  const uint32_t first = page;
  int64_t remaining = expected;
  if (freeList && expected == 0 && page != 0) {
    // A trunk the count leaves no room for, as at the end of the loop below.
    checkAppendMsg(state, "free-page count in header is too small");
    return;
  }
  while (remaining-- > 0 && state->allowance > 0) {
    if (page < 1) {
      checkAppendMsg(state, "%d of %d pages missing from overflow list starting at %d",
                     static_cast<int>(remaining + 1), static_cast<int>(expected),
                     static_cast<int>(first));
      break;
    }
    if (checkRef(state, page)) break;
    PageHeader* dbPage = nullptr;
    if (zorbel3PagerGetPage(state->pager, page, &dbPage, PAGER_GET_READONLY) != ZORBEL_OK) {
      checkAppendMsg(state, "failed to get page %d", static_cast<int>(page));
      break;
    }
    const auto* data = static_cast<const uint8_t*>(dbPage->data);
    if (freeList) {
      const uint32_t leaves = btreeGet4(data + 4);
      if (bt->autoVacuum) checkPtrmap(state, page, kPtrmapFreePage, 0);
      if (leaves > zorbel3BtreeTrunkMaxLeaves(bt->usableSize)) {
        checkAppendMsg(state, "freelist leaf count too big on page %d", static_cast<int>(page));
        remaining--;
      } else {
        for (uint32_t i = 0; i < leaves; i++) {
          const uint32_t leaf = btreeGet4(data + 8 + 4 * i);
          if (bt->autoVacuum) checkPtrmap(state, leaf, kPtrmapFreePage, 0);
          checkRef(state, leaf);
        }
        remaining -= leaves;
      }
    } else if (bt->autoVacuum && remaining > 0) {
      checkPtrmap(state, btreeGet4(data), kPtrmapOverflow2, page);
    } else if (remaining == 0 && btreeGet4(data) != 0) {
      // A link past the payload's last page: moving this chain in an
      // auto-vacuum database would rewrite the map entry of whatever page it
      // names.
      checkAppendMsg(state, "overflow list starting at %d is longer than its payload",
                     static_cast<int>(first));
    }
    page = btreeGet4(data);
    zorbel3PagerUnrefNotNull(dbPage);
    if (freeList && remaining < (page != 0 ? 1 : 0)) {
      checkAppendMsg(state, "free-page count in header is too small");
      break;
    }
  }
}

// The coverage heap: a min-heap of (first byte << 16 | last byte) ranges.
void btreeHeapInsert(IntegrityState* state, uint32_t value) {
  uint32_t* heap = state->heap;
  if (heap[0] >= state->heapCapacity) return;  // sized for every range a page can hold
  uint32_t at = ++heap[0];
  heap[at] = value;
  while (at > 1 && heap[at / 2] > heap[at]) {
    const uint32_t parent = at / 2;
    const uint32_t moving = heap[parent];
    heap[parent] = heap[at];
    heap[at] = moving;
    at = parent;
  }
}

bool btreeHeapPull(IntegrityState* state, uint32_t* out) {
  uint32_t* heap = state->heap;
  const uint32_t count = heap[0];
  if (count == 0) return false;
  *out = heap[1];
  heap[1] = heap[count];
  heap[count] = 0xffffffff;
  heap[0] = count - 1;
  uint32_t at = 1;
  for (uint32_t child = 2; child <= heap[0]; child = at * 2) {
    if (child + 1 <= heap[0] && heap[child + 1] < heap[child]) child++;
    if (heap[at] < heap[child]) break;
    const uint32_t moving = heap[at];
    heap[at] = heap[child];
    heap[child] = moving;
    at = child;
  }
  return true;
}

// Checks the tree page `number` and everything below it; `*smallestKey`
// becomes the smallest row id seen, `bound` is the largest one allowed.
// `parent` is the layout of the page above (null for a root). Returns the depth
// of the subtree (leaves 1), or 0 when the page could not be checked.
int checkTreePage(IntegrityState* state, uint32_t number, int64_t* smallestKey, int64_t bound,
                  const PageLayout* parent) {
  BtreeShared* bt = state->bt;
  const char* savedPrefix = state->prefix;
  const int savedArg1 = state->prefixArg1;
  const int savedArg2 = state->prefixArg2;
  if (number == 0 || checkRef(state, number)) return 0;
  state->prefix = "Page %d: ";
  state->prefixArg1 = static_cast<int>(number);
  state->prefixArg2 = 0;

  int depth = 0;
  BtreePage* page = nullptr;
  bool coverage = true;
  uint8_t savedIsInit = 0;
  int rc = btreeGetPage(bt, number, &page, PAGER_GET_READONLY);
  if (rc != ZORBEL_OK) {
    checkAppendMsg(state, "unable to get the page. error code=%d", rc);
    page = nullptr;
  } else {
    savedIsInit = page->isInit;
    page->isInit = 0;
    rc = btreeInitPage(page);
    if (rc != ZORBEL_OK) {
      checkAppendMsg(state, "btreeInitPage() returns error code %d", rc);
    }
  }
  const bool checked = page != nullptr && rc == ZORBEL_OK;
  if (checked) {
    const uint8_t* data = page->data;
    const PageLayout& layout = page->layout;
    // Below the root every page holds cells of its tree's kind: a cursor
    // refuses to descend into anything else.
    if (parent != nullptr && layout.intKey != parent->intKey) {
      checkAppendMsg(state,
                     layout.intKey ? "table page in an index tree" : "index page in a table tree");
    }
    if (parent != nullptr && layout.cellCount == 0) {
      checkAppendMsg(state, "no cells on a page below the root");
    }
    // Only page 1 may be an interior root without cells (when its child
    // could not be copied up over the file header).
    if (parent == nullptr && !layout.leaf && layout.cellCount == 0 && number != 1) {
      checkAppendMsg(state, "no cells on an interior root");
    }
    const uint32_t hdr = layout.headerOffset;
    const uint32_t usable = bt->usableSize;
    state->prefix = "On tree page %d cell %d: ";
    const uint32_t cellCount = layout.cellCount;
    uint32_t contentStart = btreeGet2(data + hdr + kPageHeaderContentStart);
    if (contentStart == 0) contentStart = 65536;
    const uint32_t pointers = layout.cellPointerOffset;
    bool canBeEqual = true;
    if (!layout.leaf) {
      const uint32_t right = btreeRightChild(page);
      if (bt->autoVacuum) {
        state->prefix = "On page %d at right child: ";
        checkPtrmap(state, right, kPtrmapBtree, number);
      }
      depth = checkTreePage(state, right, &bound, bound, &layout);
      canBeEqual = false;
    } else {
      state->heap[0] = 0;
    }
    state->prefix = "On tree page %d cell %d: ";
    for (int i = static_cast<int>(cellCount) - 1; i >= 0 && state->allowance > 0; i--) {
      state->prefixArg2 = i;
      const uint32_t at = btreeGet2(data + pointers + 2 * static_cast<uint32_t>(i));
      if (at < contentStart || at > usable - 4) {
        checkAppendMsg(state, "Offset %d out of range %d..%d", static_cast<int>(at),
                       static_cast<int>(contentStart), static_cast<int>(usable - 4));
        coverage = false;
        continue;
      }
      CellParse cell;
      if (zorbel3BtreeParseCell(layout, btreePageBytes(page), at, &cell) != ZORBEL_OK) {
        checkAppendMsg(state, "Extends off end of page");
        coverage = false;
        continue;
      }
      if (layout.intKey) {
        if (canBeEqual ? cell.key > bound : cell.key >= bound) {
          checkAppendMsg(state, "Rowid %lld out of order", static_cast<long long>(cell.key));
        }
        bound = cell.key;
        canBeEqual = false;
      }
      if (cell.payloadSize > cell.localBytes) {
        const uint32_t pages = static_cast<uint32_t>(
            (uint64_t{cell.payloadSize} - cell.localBytes + usable - 5) / (usable - 4));
        const uint32_t overflow = zorbel3BtreeCellOverflowPage(cell);
        if (bt->autoVacuum) checkPtrmap(state, overflow, kPtrmapOverflow1, number);
        checkList(state, false, overflow, pages);
      }
      if (!layout.leaf) {
        const uint32_t child = btreeLeftChild(page, at);
        if (bt->autoVacuum) checkPtrmap(state, child, kPtrmapBtree, number);
        const int childDepth = checkTreePage(state, child, &bound, bound, &layout);
        canBeEqual = false;
        if (childDepth != depth) {
          checkAppendMsg(state, "Child page depth differs");
          depth = childDepth;
        }
      } else {
        btreeHeapInsert(state, (at << 16) | (at + cell.cellBytes - 1));
      }
    }
    *smallestKey = bound;
    state->prefix = nullptr;

    if (coverage && state->allowance > 0) {
      if (!layout.leaf) {
        state->heap[0] = 0;
        for (int i = static_cast<int>(cellCount) - 1; i >= 0; i--) {
          const uint32_t at = btreeGet2(data + pointers + 2 * static_cast<uint32_t>(i));
          CellParse cell;
          if (zorbel3BtreeParseCell(layout, btreePageBytes(page), at, &cell) == ZORBEL_OK) {
            btreeHeapInsert(state, (at << 16) | (at + cell.cellBytes - 1));
          }
        }
      }
      // The free blocks: loading the page checked that the chain ascends and
      // stays within the page.
      for (uint32_t block = btreeGet2(data + hdr + kPageHeaderFirstFreeBlock); block > 0;
           block = btreeGet2(data + block)) {
        const uint32_t size = btreeGet2(data + block + 2);
        btreeHeapInsert(state, (block << 16) | (block + size - 1));
      }
      uint32_t fragments = 0;
      uint32_t previousEnd = contentStart - 1;
      uint32_t range = 0;
      while (btreeHeapPull(state, &range)) {
        const uint32_t start = range >> 16;
        if (start <= (previousEnd & 0xffff)) {
          checkAppendMsg(state, "Multiple uses for byte %u of page %d", start,
                         static_cast<int>(number));
          break;
        }
        fragments += start - (previousEnd & 0xffff) - 1;
        previousEnd = range;
      }
      fragments += usable - (previousEnd & 0xffff) - 1;
      // A page without cells or free blocks has nothing on the heap: its
      // whole content area counts, as it should.
      if (state->heap[0] == 0 && fragments != data[hdr + kPageHeaderFragmentedBytes]) {
        checkAppendMsg(state, "Fragmentation of %d bytes reported as %d on page %d",
                       static_cast<int>(fragments), data[hdr + kPageHeaderFragmentedBytes],
                       static_cast<int>(number));
      }
    }
  }
  if (page != nullptr) {
    if (!coverage) page->isInit = savedIsInit;
    btreeReleasePageNotNull(page);
  }
  state->prefix = savedPrefix;
  state->prefixArg1 = savedArg1;
  state->prefixArg2 = savedArg2;
  return checked ? depth + 1 : 0;
}

}  // namespace

char* zorbel3BtreeCheckIntegrity(Btree* handle, const uint32_t* roots, int rootCount, int allowance,
                                 int* errorCount) {
  BtreeShared* bt = handle->bt;
  ZORBEL_ASSERT(handle->inTrans > TRANS_NONE && bt->page1 != nullptr,
                "integrity check outside a transaction");
  zorbel3BtreeEnter(handle);
  IntegrityState state{};
  char reportStart[kReportStartBytes];
  state.bt = bt;
  state.pager = bt->pager;
  state.pageCount = bt->pageCount;
  state.allowance = allowance;
  zorbel3StrAccumInit(&state.report, nullptr, reportStart, sizeof reportStart, kReportMaxBytes);
  *errorCount = 0;
  if (state.pageCount == 0) {
    zorbel3BtreeLeave(handle);
    return nullptr;
  }
  state.referenced = static_cast<uint8_t*>(zorbel3MallocZero(state.pageCount / 8 + 1));
  // Room for every range one page can hold: its cells (at most (page size -
  // 8) / 6 of them) and its free blocks (at least 4 bytes apart).
  state.heapCapacity = bt->pageSize / 6 + bt->pageSize / 4 + 2;
  state.heap =
      static_cast<uint32_t*>(zorbel3Malloc((uint64_t{state.heapCapacity} + 1) * sizeof(uint32_t)));
  if (state.referenced == nullptr || state.heap == nullptr) {
    state.outOfMemory = true;
  } else {
    const uint32_t lockByte = btreeLockBytePage(bt);
    if (lockByte <= state.pageCount) setReferenced(&state, lockByte);

    state.prefix = "Main freelist: ";
    checkList(&state, true, btreeGet4(bt->page1->data + kHeaderFirstTrunk),
              btreeGet4(bt->page1->data + kHeaderFreePageCount));
    state.prefix = nullptr;

    // Cell sizes are this check's business: page loading must not refuse a
    // page for them first.
    zorbel3* db = bt->db;
    const uint32_t savedFlags = db != nullptr ? db->flags : 0;
    if (db != nullptr) db->flags &= ~kBtreeDbFlagCellSizeCheck;
    for (int i = 0; i < rootCount && state.allowance > 0; i++) {
      if (roots[i] == 0) continue;
      if (bt->autoVacuum && roots[i] > 1) checkPtrmap(&state, roots[i], kPtrmapRootPage, 0);
      int64_t smallest = 0;
      checkTreePage(&state, roots[i], &smallest, INT64_MAX, nullptr);
    }
    if (db != nullptr) db->flags = savedFlags;

    for (uint32_t page = 1; page <= state.pageCount && state.allowance > 0; page++) {
      const bool mapPage =
          bt->autoVacuum && zorbel3BtreeIsPtrmapPage(bt->usableSize, lockByte, page);
      if (!isReferenced(&state, page) && !mapPage) {
        checkAppendMsg(&state, "Page %d is never used", static_cast<int>(page));
      }
      if (isReferenced(&state, page) && mapPage) {
        checkAppendMsg(&state, "Pointer map page %d is referenced", static_cast<int>(page));
      }
    }
  }
  zorbel3_free(state.heap);
  zorbel3_free(state.referenced);
  if (state.outOfMemory) {
    zorbel3StrAccumReset(&state.report);
    state.errorCount++;
  }
  *errorCount = state.errorCount;
  char* report = nullptr;
  if (state.errorCount > 0 && !state.outOfMemory) report = zorbel3StrAccumFinish(&state.report);
  zorbel3StrAccumReset(&state.report);
  zorbel3BtreeLeave(handle);
  return report;
}
