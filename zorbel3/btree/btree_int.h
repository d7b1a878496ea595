// Records and helpers shared by the files of btree/: the shared B-tree, the
// handle, the table lock, the per-page record kept in the pager's extra area,
// the cursor, and the internal functions that cross files (page loading,
// cursor saving, page space management, page allocation and balancing).
//
// Invariants:
// - A BtreePage is valid only while its page is referenced; `isInit` is
//   cleared whenever the pager replaces the page's bytes.
// - `layout.firstCellByte` is always layout.cellPointerOffset + 2 * cellCount,
//   and `layout.freeBytes` the free space of the page (overflow cells not
//   counted).
// - A cursor at depth d holds one reference on each of pages[0..d].
// - Everything here runs with the shared B-tree's mutex held (when sharable).
#pragma once

#include <cstdint>
#include <span>

#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/paging/paging.h"

// Shared B-tree flags (BtreeShared::flags).
inline constexpr uint16_t BTS_READ_ONLY = 0x0001;
inline constexpr uint16_t BTS_PAGESIZE_FIXED = 0x0002;
inline constexpr uint16_t BTS_SECURE_DELETE = 0x0004;
inline constexpr uint16_t BTS_INITIALLY_EMPTY = 0x0008;
inline constexpr uint16_t BTS_NO_WAL = 0x0010;
inline constexpr uint16_t BTS_EXCLUSIVE = 0x0020;
inline constexpr uint16_t BTS_PENDING = 0x0040;

// Cursor flags (BtreeCursor::curFlags).
inline constexpr uint8_t BTCF_WRITE = 0x01;
inline constexpr uint8_t BTCF_VALID_NKEY = 0x02;
inline constexpr uint8_t BTCF_VALID_OVFL = 0x04;
inline constexpr uint8_t BTCF_AT_LAST = 0x08;
inline constexpr uint8_t BTCF_INCRBLOB = 0x10;
inline constexpr uint8_t BTCF_MULTIPLE = 0x20;

// Cursor states.
inline constexpr uint8_t CUR_INVALID = 0;
inline constexpr uint8_t CUR_VALID = 1;
inline constexpr uint8_t CUR_SKIP = 2;
inline constexpr uint8_t CUR_SAVED = 3;
inline constexpr uint8_t CUR_FAULT = 4;

inline constexpr int kMaxOverflowCells = 4;

struct TableLock {
  Btree* handle;
  uint32_t root;
  uint8_t kind;  // READ_LOCK or WRITE_LOCK
  TableLock* next;
};

struct BtreeShared {
  Pager* pager;
  zorbel3* db;  // the connection currently using it
  BtreeCursor* cursors;
  struct BtreePage* page1;  // held while a transaction is open
  uint8_t openFlags;        // BTREE_*
  bool autoVacuum;
  bool incrVacuum;
  bool doTruncate;
  uint8_t inTransaction;  // TRANS_*: the strongest of its handles
  uint8_t max1bytePayload;
  uint16_t flags;  // BTS_*
  uint16_t maxLocal;
  uint16_t minLocal;
  uint16_t maxLeaf;
  uint16_t minLeaf;
  uint32_t pageSize;
  uint32_t usableSize;
  int transactionCount;  // handles with a transaction open
  uint32_t pageCount;    // database size in pages
  void* schema;
  void (*freeSchema)(void*);
  zorbel3_mutex* mutex;        // sharable objects only
  zorbel::Bitvec* hasContent;  // pages freed in this transaction
  int refCount;                // handles
  BtreeShared* next;           // zorbel3SharedCacheList
  TableLock* locks;
  Btree* writer;
  uint8_t* tempSpaceBlock;  // page size + 4 bytes; the buffer starts 4 bytes in
  zorbel3_vfs* vfs;
  char* fullPath;  // the shared-cache lookup key (sharable objects only)
};

struct Btree {
  zorbel3* db;
  BtreeShared* bt;
  uint8_t inTrans;  // TRANS_*
  bool sharable;
  bool locked;  // holds bt->mutex
  bool hasIncrblobCursor;
  int wantToLock;
  int backupCount;
  uint32_t dataVersion;  // adjustment of the pager's data version
  Btree* next;           // connection's sharable handles, by bt address
  Btree* prev;
  TableLock lock;  // the schema-table lock
};

// The per-page record in the pager's extra area. The page cache zeroes the
// first 8 bytes of the extra area when it loads a page, which clears isInit.
struct BtreePage {
  uint8_t isInit;
  uint8_t overflowCount;
  uint8_t pad[6];
  PageLayout layout;
  uint16_t overflowIndex[kMaxOverflowCells];
  uint8_t* overflowCell[kMaxOverflowCells];
  BtreeShared* bt;
  uint8_t* data;
  PageHeader* dbPage;
  uint32_t pageNumber;
};

struct BtreeCursor {
  Btree* btree;
  BtreeShared* bt;
  BtreeCursor* next;
  uint32_t* overflowCache;
  int overflowCacheSize;
  CellParse info;
  int64_t savedKeyBytes;  // saved row id (tables) or key length (indexes)
  void* savedKey;
  uint32_t rootPage;
  int skipNext;  // also the error in CUR_FAULT
  uint8_t curFlags;
  uint8_t pagerFlags;
  uint8_t state;
  uint8_t hints;
  int8_t depth;  // -1: no page loaded
  bool intKey;
  bool opened;
  KeyInfo* keyInfo;
  uint16_t index[kBtreeMaxDepth];
  BtreePage* pages[kBtreeMaxDepth];
};

// ---------------------------------------------------------------------------
// Small helpers

inline BtreePage* btreePageOf(PageHeader* page) { return static_cast<BtreePage*>(page->extra); }
inline std::span<const uint8_t> btreePageBytes(const BtreePage* page) {
  return {page->data, page->bt->pageSize};
}
inline uint32_t btreeHeaderOffset(const BtreePage* page) { return page->layout.headerOffset; }
inline uint8_t* btreeCellPointer(BtreePage* page, uint32_t index) {
  return page->data + page->layout.cellPointerOffset + 2 * index;
}
// Offset of cell `index` as stored (unchecked; callers check against the page).
inline uint32_t btreeCellOffsetRaw(const BtreePage* page, uint32_t index) {
  return zorbel::btreeGet2(page->data + page->layout.cellPointerOffset + 2 * index);
}
inline bool btreeSecureDelete(const BtreeShared* bt) {
  return (bt->flags & BTS_SECURE_DELETE) != 0;
}
// Sets the page's cell count in the header and the record.
void btreeSetCellCount(BtreePage* page, uint32_t count);
// The right-most child of an interior page.
// Asks the processor to start loading cell `index` (below the page's cell
// count) of a page. Only a hint: the pointer is masked into the page, so a
// damaged one costs a useless load and never an access outside the page.
inline void btreePrefetchCell(const PageLayout& layout, const uint8_t* data, int index) {
  const uint32_t offset =
      zorbel::btreeGet2(data + layout.cellPointerOffset + 2 * static_cast<uint32_t>(index));
  __builtin_prefetch(data + (offset & (layout.pageSize - 1)));
}
inline uint32_t btreeRightChild(const BtreePage* page) {
  return zorbel::btreeGet4(page->data + page->layout.headerOffset + kPageHeaderRightChild);
}
// Left child of cell at `offset` on an interior page.
inline uint32_t btreeLeftChild(const BtreePage* page, uint32_t offset) {
  return zorbel::btreeGet4(page->data + offset);
}
// Parses cell `index`, checking its pointer and extent.
[[nodiscard]] int btreeParseCellAt(const BtreePage* page, uint32_t index, CellParse* cell,
                                   uint32_t* offset = nullptr);
// Size of a cell that lies anywhere (an overflow cell or a built cell).
uint32_t btreeCellSizeOf(const BtreePage* page, const uint8_t* cell);
// Size of cell `index` of the page, overflow cells included at their indexes
// is not handled here. Returns 0 when the cell is corrupt.
uint32_t btreeCellSizeAt(const BtreePage* page, uint32_t index);
bool btreeCellSizeCheck(const BtreeShared* bt);
// True when the overflow chain a parsed cell implies fits in the database: a
// payload larger than the file can hold is damage, and must be refused before
// anything is allocated for it.
inline bool btreePayloadFitsFile(const BtreeShared* bt, const CellParse& cell) {
  if (cell.payloadSize <= cell.localBytes) return true;
  const uint32_t chunk = bt->usableSize - 4;
  return (cell.payloadSize - cell.localBytes + chunk - 1) / chunk <= bt->pageCount;
}
uint32_t btreeLockBytePage(const BtreeShared* bt);

// ---------------------------------------------------------------------------
// Pages (btree_cursor.cc)

// Fills and validates the page record of a fetched page.
[[nodiscard]] int btreeInitPage(BtreePage* page);
// Fetches page `number` and returns its record (not necessarily initialised).
[[nodiscard]] int btreeGetPage(BtreeShared* bt, uint32_t number, BtreePage** out, int flags);
// Fetches and initialises a B-tree page; a number beyond the database is corrupt.
[[nodiscard]] int btreeGetAndInitPage(BtreeShared* bt, uint32_t number, BtreePage** out, int flags);
// Fetches a page being reused: nobody else may reference it.
[[nodiscard]] int btreeGetUnusedPage(BtreeShared* bt, uint32_t number, BtreePage** out, int flags);
// The record of a cached page, or null.
BtreePage* btreePageLookup(BtreeShared* bt, uint32_t number);
void btreeReleasePage(BtreePage* page);  // null is allowed
void btreeReleasePageNotNull(BtreePage* page);
// Re-initialiser called by the pager when a page's content was reloaded.
void btreePageReinit(PageHeader* page);
// Formats the page as an empty page of `kind`.
void btreeZeroPage(BtreePage* page, uint8_t kind);
// Marks a page writable (journals it).
[[nodiscard]] inline int btreePageWrite(BtreePage* page) { return zorbel3PagerWrite(page->dbPage); }

// ---------------------------------------------------------------------------
// Cursors (btree_cursor.cc)

[[nodiscard]] int btreeMoveToRoot(BtreeCursor* cursor);
[[nodiscard]] int btreeMoveToChild(BtreeCursor* cursor, uint32_t child);
void btreeMoveToParent(BtreeCursor* cursor);
[[nodiscard]] int btreeMoveToLeftmost(BtreeCursor* cursor);
[[nodiscard]] int btreeMoveToRightmost(BtreeCursor* cursor);
void btreeReleaseCursorPages(BtreeCursor* cursor);
// Parses the current cell into cursor->info when not yet valid.
[[nodiscard]] int btreeCursorParseCell(BtreeCursor* cursor);
// Seeks a serialized key (index trees) or row id.
[[nodiscard]] int btreeMoveto(BtreeCursor* cursor, const void* key, int64_t keyBytes, int bias,
                              int* result);
// Saves `cursor`'s position: its key is kept and its pages released.
[[nodiscard]] int btreeSaveCursorPosition(BtreeCursor* cursor);
// Saves every cursor on `root` (0: all roots) other than `except`.
[[nodiscard]] int btreeSaveAllCursors(BtreeShared* bt, uint32_t root, BtreeCursor* except);
// Restores a saved cursor by seeking its saved key.
[[nodiscard]] int btreeRestoreCursorPosition(BtreeCursor* cursor);
[[nodiscard]] inline int btreeRestoreIfNeeded(BtreeCursor* cursor) {
  return cursor->state >= CUR_SAVED ? btreeRestoreCursorPosition(cursor) : ZORBEL_OK;
}
// Invalidates incremental-blob cursors on row `rowid` (all with `all`).
void btreeInvalidateIncrblobCursors(Btree* handle, uint32_t root, int64_t rowid, bool all);
void btreeInvalidateOverflowCaches(BtreeShared* bt);
void btreeClearCursorSavedKey(BtreeCursor* cursor);

// ---------------------------------------------------------------------------
// Payload (btree_payload.cc)

[[nodiscard]] int btreeAccessPayload(BtreeCursor* cursor, uint32_t offset, uint32_t amount,
                                     uint8_t* buffer, bool write);
// Finds the page after `page` in an overflow chain; with `out` the page is
// returned referenced (it may be null when the pointer map answered).
[[nodiscard]] int btreeGetOverflowPage(BtreeShared* bt, uint32_t page, BtreePage** out,
                                       uint32_t* next);

// ---------------------------------------------------------------------------
// Page allocation, free list, pointer map (btree_free.cc)

inline constexpr uint8_t BTALLOC_ANY = 0;
inline constexpr uint8_t BTALLOC_EXACT = 1;
inline constexpr uint8_t BTALLOC_LE = 2;

[[nodiscard]] int allocateBtreePage(BtreeShared* bt, BtreePage** out, uint32_t* number,
                                    uint32_t nearby, uint8_t mode);
[[nodiscard]] int freePage2(BtreeShared* bt, BtreePage* page, uint32_t number);
// Frees `page` through freePage2; does nothing when `*rc` is already an error.
void btreeFreePage(BtreePage* page, int* rc);
// Frees the overflow chain of the cell at `cell` on `page`.
[[nodiscard]] int btreeClearCell(BtreePage* page, const uint8_t* cell, const CellParse& info);
// Pointer-map write (auto-vacuum databases); sets `*rc` on failure, does
// nothing when `*rc` is already an error.
void btreePtrmapPut(BtreeShared* bt, uint32_t key, uint8_t type, uint32_t parent, int* rc);
[[nodiscard]] int btreePtrmapGet(BtreeShared* bt, uint32_t key, uint8_t* type, uint32_t* parent);
// Pointer-map entry for the overflow chain of `cell`, a cell on `page` (type
// 3, parent `page`).
void btreePtrmapPutOvflCell(BtreePage* page, const uint8_t* cell, int* rc);
// Pointer-map entries for all children and overflow chains of `page`.
[[nodiscard]] int btreeSetChildPtrmaps(BtreePage* page);

// ---------------------------------------------------------------------------
// Page space (btree_insert.cc)

[[nodiscard]] int btreeAllocateSpace(BtreePage* page, uint32_t bytes, uint32_t* start);
[[nodiscard]] int btreeFreeSpace(BtreePage* page, uint32_t start, uint32_t bytes);
[[nodiscard]] int btreeDefragmentPage(BtreePage* page);
// Drops cell `index` of `size` bytes; does nothing when `*rc` is already an error.
void btreeDropCell(BtreePage* page, uint32_t index, uint32_t size, int* rc);
// Inserts a cell, or keeps it as an overflow cell when it does not fit (copied
// to `temp` when given).
void btreeInsertCell(BtreePage* page, uint32_t index, uint8_t* cell, uint32_t size, uint8_t* temp,
                     uint32_t child, int* rc);
// The shared scratch buffer (4 bytes into the block).
inline uint8_t* btreeTempSpace(BtreeShared* bt) { return bt->tempSpaceBlock + 4; }
[[nodiscard]] int btreeAllocateTempSpace(BtreeShared* bt);
void btreeFreeTempSpace(BtreeShared* bt);

// ---------------------------------------------------------------------------
// Balancing (btree_balance.cc)

[[nodiscard]] int balance(BtreeCursor* cursor);

// ---------------------------------------------------------------------------
// Auto-vacuum (btree_vacuum.cc)

// The size in pages an auto-vacuum database of `size` pages with `freeCount`
// free pages has once its free pages and the pointer-map pages they no longer
// need are cut off the end (never a pointer-map or the lock-byte page).
uint32_t finalDbSize(const BtreeShared* bt, uint32_t size, uint32_t freeCount);
// Moves `page` (a page of pointer-map `type`: root, first or later overflow
// page, or non-root B-tree page, with parent `parent`) to the free page `to`:
// the pager renumbers it, the pointer-map entries of what it points at and the
// pointer in its parent are rewritten, and its own entry is set. `atCommit`
// tells the pager that the old slot is cut off with the file.
// Requires: a write transaction; `to` was taken off the free list.
[[nodiscard]] int relocatePage(BtreeShared* bt, BtreePage* page, uint8_t type, uint32_t parent,
                               uint32_t to, bool atCommit);
// One step of vacuuming towards `finalSize`: page `lastPage` (unless it is a
// pointer-map or the lock-byte page) is taken off the free list or moved into
// a free slot within the final size. Outside commit the database then ends
// below `lastPage` (bt->pageCount, the truncate flag). Returns ZORBEL_OK,
// ZORBEL_DONE when the free list is empty, or an error.
[[nodiscard]] int incrVacuumStep(BtreeShared* bt, uint32_t finalSize, uint32_t lastPage,
                                 bool atCommit);
// The full auto-vacuum at commit: moves every page above the final size down,
// drops the free list and sets the new size for the truncation. Incremental
// databases only have their overflow caches invalidated.
[[nodiscard]] int btreeAutoVacuumCommit(BtreeShared* bt);

// ---------------------------------------------------------------------------
// Transactions (btree_txn.cc)

[[nodiscard]] int btreeNewDatabase(BtreeShared* bt);
void btreeUnlockIfUnused(BtreeShared* bt);
[[nodiscard]] int btreeQuerySharedCacheTableLock(Btree* handle, uint32_t root, uint8_t kind);
