// Space inside a B-tree page (allocating, freeing into the free-block chain,
// defragmenting, dropping and inserting cells), building a new cell with its
// overflow chain, and the insertion of an entry through a cursor.
//
// A cell that does not fit its page becomes one of the page's overflow cells
// (at most 4), kept outside the page until balancing places it; nothing else
// may touch a page with overflow cells.
#include <cstring>

#include "zorbel3/btree/btree_int.h"
#include "zorbel3/vm/vm.h"

namespace {

using zorbel::btreeGet2;
using zorbel::btreeGet4;
using zorbel::btreePut2;
using zorbel::btreePut4;

// Highest fragment count that still allows an exact-fit free block to be used.
constexpr uint8_t kMaxFragmentsForSlot = 57;

// Searches the free-block chain for `bytes` bytes; `*slot` is the offset of
// the space, or 0 when no block serves.
int pageFindSlot(BtreePage* page, uint32_t bytes, uint32_t* slot) {
  *slot = 0;
  // A free block begins with the 2-byte offset of the next block and its own 2-byte size, and
  // offsets rise along the chain. `linkAt` is the place that holds the current block's offset,
  // first in the page header and then in the preceding block.
  uint8_t* data = page->data;
  const uint32_t hdr = page->layout.headerOffset;
  const uint32_t usable = page->layout.usableSize;
  uint32_t linkAt = hdr + kPageHeaderFirstFreeBlock;
  uint32_t block = btreeGet2(data + linkAt);
  // Without this test the unsigned subtraction below would wrap.
  if (bytes > usable) return ZORBEL_OK;
  const uint32_t maxStart = usable - bytes;
  // Offsets rise, so once a block starts after maxStart no later one can hold the request either.
  while (block != 0 && block <= maxStart) {
    const uint32_t size = btreeGet2(data + block + 2);
    if (size >= bytes) {
      const uint32_t spare = size - bytes;
      // A remainder of 0 to 3 bytes cannot hold a block's 4-byte header, so the whole block is
      // unlinked and the remainder counted as fragments. The limit of 57 keeps the count at 60 or
      // less, since at most 3 are added. Above the limit the search gives up with slot 0 and the
      // caller looks elsewhere.
      if (spare < 4) {
        if (data[hdr + kPageHeaderFragmentedBytes] > kMaxFragmentsForSlot) return ZORBEL_OK;
        std::memcpy(data + linkAt, data + block, 2);
        data[hdr + kPageHeaderFragmentedBytes] =
            static_cast<uint8_t>(data[hdr + kPageHeaderFragmentedBytes] + spare);
        *slot = block;
        return ZORBEL_OK;
      }
      if (block + size > usable) return zorbel::corruptError();
      // The space is cut from the end of the block, so its offset and link stay valid and only the
      // size changes. Taking 20 bytes from a 50-byte block at 200 leaves 30 there and returns 230.
      btreePut2(data + block + 2, spare);
      *slot = block + spare;
      return ZORBEL_OK;
    }
    linkAt = block;
    const uint32_t next = btreeGet2(data + block);
    // The next block must start beyond the end of this one. This also guarantees that the loop
    // ends.
    if (next != 0 && next <= block + size) return zorbel::corruptError();
    block = next;
  }
  // The loop stopped at a block too far along to fit the request. That is an ordinary miss unless
  // even the block's 4-byte header would pass the end of the page.
  if (block != 0 && block > usable - 4) return zorbel::corruptError();
  return ZORBEL_OK;
}

// Builds the cell for `payload` in `cell`, allocating and filling its overflow
// chain. Sets `*size` to the cell's bytes on the page.
int fillInCell(BtreePage* page, uint8_t* cell, const InsertPayload* payload, uint32_t* size) {
  // The first childPointerBytes bytes of the cell are skipped, not written. On an interior page
  // the caller has to supply the child page number.
  BtreeShared* bt = page->bt;
  const PageLayout& layout = page->layout;
  uint32_t header = layout.childPointerBytes;
  const uint8_t* source;
  int64_t sourceBytes;
  int64_t payloadBytes;
  // A table leaf stores two varints, payload size and row id, and its payload is the data followed
  // by zeroBytes zeros. On the other pages the key itself is the payload and one varint precedes
  // it.
  if (layout.tableLeaf) {
    payloadBytes = int64_t{payload->dataBytes} + payload->zeroBytes;
    source = static_cast<const uint8_t*>(payload->data);
    sourceBytes = payload->dataBytes;
    header += zorbel3PutVarint(cell + header, static_cast<uint64_t>(payloadBytes));
    header += zorbel3PutVarint(cell + header, static_cast<uint64_t>(payload->keyBytes));
  } else {
    payloadBytes = payload->keyBytes;
    source = static_cast<const uint8_t*>(payload->key);
    sourceBytes = payload->keyBytes;
    header += zorbel3PutVarint(cell + header, static_cast<uint64_t>(payloadBytes));
  }
  // The payload fits on the page whole. The memset supplies the zero tail, and a short cell is
  // padded to kMinCellBytes, so *size can be larger than header plus payload.
  if (payloadBytes <= layout.maxLocal) {
    uint32_t bytes = header + static_cast<uint32_t>(payloadBytes);
    if (sourceBytes > 0) std::memcpy(cell + header, source, static_cast<size_t>(sourceBytes));
    std::memset(cell + header + sourceBytes, 0, static_cast<size_t>(payloadBytes - sourceBytes));
    while (bytes < kMinCellBytes) cell[bytes++] = 0;
    *size = bytes;
    return ZORBEL_OK;
  }
  const uint32_t local = zorbel3BtreeLocalPayload(layout, static_cast<uint32_t>(payloadBytes));
  *size = header + local + 4;
  uint32_t spaceLeft = local;
  uint8_t* out = cell + header;
  // This is where the next overflow page number goes: first the last 4 bytes of the cell, later
  // the first 4 bytes of each overflow page.
  uint8_t* linkSlot = cell + header + local;
  BtreePage* toRelease = nullptr;
  uint32_t overflowNumber = 0;
  int rc = ZORBEL_OK;
  // Each pass writes one run of source bytes or zeros and stops at the end of the source or of the
  // space. Say `local` is 816 and a usable page has 4096 bytes, for 3000 data bytes and 6000
  // zeros. The cell takes 816 data bytes, the first overflow page 2184 data bytes and 1908 zeros
  // in two passes, and the second page 4092 zeros.
  for (;;) {
    int64_t part = payloadBytes < spaceLeft ? payloadBytes : spaceLeft;
    if (sourceBytes >= part) {
      std::memcpy(out, source, static_cast<size_t>(part));
    } else if (sourceBytes > 0) {
      part = sourceBytes;
      std::memcpy(out, source, static_cast<size_t>(part));
    } else {
      std::memset(out, 0, static_cast<size_t>(part));
    }
    payloadBytes -= part;
    // This test comes before the allocation, so a payload that exactly fills the last page does
    // not get an empty page after it.
    if (payloadBytes <= 0) break;
    out += part;
    source += sourceBytes > 0 ? part : 0;
    sourceBytes -= sourceBytes > 0 ? part : 0;
    spaceLeft -= static_cast<uint32_t>(part);
    if (spaceLeft == 0) {
      const uint32_t previous = overflowNumber;
      // Asking for a page near the previous one tends to keep the chain together. In auto-vacuum
      // databases the hint moves on to the next page that can hold content, skipping map pages and
      // the lock-byte page.
      uint32_t nearby = overflowNumber;
      if (bt->autoVacuum) {
        const uint32_t lockByte = btreeLockBytePage(bt);
        do {
          nearby++;
        } while (zorbel3BtreeIsPtrmapPage(bt->usableSize, lockByte, nearby) || nearby == lockByte);
      }
      BtreePage* overflow = nullptr;
      rc = allocateBtreePage(bt, &overflow, &overflowNumber, nearby, BTALLOC_ANY);
      if (rc == ZORBEL_OK && bt->autoVacuum) {
        // The first overflow page gets parent 0 for now, because the page that will hold the cell
        // is not settled. btreePtrmapPutOvflCell enters it once the cell is in place.
        btreePtrmapPut(bt, overflowNumber, previous != 0 ? kPtrmapOverflow2 : kPtrmapOverflow1,
                       previous, &rc);
        if (rc != ZORBEL_OK) btreeReleasePageNotNull(overflow);
      }
      if (rc != ZORBEL_OK) break;
      // The link must be stored before `toRelease` is released, because linkSlot may point into
      // that page's data.
      btreePut4(linkSlot, overflowNumber);
      btreeReleasePage(toRelease);
      toRelease = overflow;
      linkSlot = overflow->data;
      // A zero link ends the chain. It is overwritten if another page follows.
      btreePut4(linkSlot, 0);
      out = overflow->data + 4;
      spaceLeft = bt->usableSize - 4;
    }
  }
  btreeReleasePage(toRelease);
  return rc;
}

void setFreeBytes(BtreePage* page, int32_t freeBytes) { page->layout.freeBytes = freeBytes; }

}  // namespace

// ---------------------------------------------------------------------------
// The shared scratch buffer: a cell-building area of one page, then an area of
// one page used to defragment.

int btreeAllocateTempSpace(BtreeShared* bt) {
  // One block serves all users of this BtreeShared, so a cell built in it lasts only until the
  // next one is built there. The 4 extra bytes come first, then one page for cells, then one page
  // for defragmenting.
  if (bt->tempSpaceBlock != nullptr) return ZORBEL_OK;
  bt->tempSpaceBlock = static_cast<uint8_t*>(zorbel3Malloc(uint64_t{bt->pageSize} * 2 + 4));
  if (bt->tempSpaceBlock == nullptr) return ZORBEL_NOMEM;
  // The first 4 bytes are zero so that a cell built 4 bytes in can be read as
  // if it had a zero child pointer before it.
  std::memset(bt->tempSpaceBlock, 0, 4);
  return ZORBEL_OK;
}

void btreeFreeTempSpace(BtreeShared* bt) {
  zorbel3_free(bt->tempSpaceBlock);
  bt->tempSpaceBlock = nullptr;
}

// ---------------------------------------------------------------------------
// Page space

int btreeDefragmentPage(BtreePage* page) {
  // Packs all cells against the end of the page in pointer order, so that free blocks and
  // fragments become one gap. The copy goes to the second half of the scratch buffer, which keeps
  // a cell waiting in the first half intact.
  BtreeShared* bt = page->bt;
  if (int rc = btreeAllocateTempSpace(bt); rc != ZORBEL_OK) return rc;
  uint8_t* data = page->data;
  const PageLayout& layout = page->layout;
  const uint32_t hdr = layout.headerOffset;
  const uint32_t usable = layout.usableSize;
  const uint32_t cellCount = layout.cellCount;
  // The cell pointer array ends here, so no cell may start lower.
  const uint32_t firstCell = layout.cellPointerOffset + 2 * cellCount;
  const uint32_t lastCell = usable - 4;
  uint8_t* copy = bt->tempSpaceBlock + 4 + bt->pageSize;
  const uint8_t* source = data;
  uint32_t top = usable;
  for (uint32_t i = 0; i < cellCount; i++) {
    uint8_t* pointer = data + layout.cellPointerOffset + 2 * i;
    const uint32_t at = btreeGet2(pointer);
    if (at < firstCell || at > lastCell) return zorbel::corruptError();
    CellParse cell;
    if (int rc = zorbel3BtreeParseCell(layout, {source, bt->pageSize}, at, &cell);
        rc != ZORBEL_OK) {
      return rc;
    }
    const uint32_t size = cell.cellBytes;
    // The second test keeps the packed cells out of the pointer array and `top` from wrapping
    // below zero.
    if (at + size > usable || top < firstCell + size) return zorbel::corruptError();
    top -= size;
    btreePut2(pointer, top);
    // Cells already packed at the end cost no copy. On a 4096-byte page, a first cell of 96 bytes
    // at 4000 gives top = 4000 and stays where it is.
    if (at == top && source == data) continue;  // already in place
    if (source == data) {
      // A cell moves: from now on read every cell from a copy, since moving
      // cells in place could overwrite one not yet visited.
      std::memcpy(copy, data, usable);
      source = copy;
    }
    std::memcpy(data + top, source + at, size);
  }
  // With everything packed, the gap must equal the free bytes tracked in the layout. A difference
  // means the page's bookkeeping and its cells disagree.
  if (top - firstCell != static_cast<uint32_t>(layout.freeBytes)) return zorbel::corruptError();
  data[hdr + kPageHeaderFragmentedBytes] = 0;
  btreePut2(data + hdr + kPageHeaderFirstFreeBlock, 0);
  // An offset of 65536 does not fit in 2 bytes and is stored as 0, which btreeAllocateSpace turns
  // back into 65536.
  btreePut2(data + hdr + kPageHeaderContentStart, top & 0xFFFF);
  std::memset(data + firstCell, 0, top - firstCell);
  return ZORBEL_OK;
}

// Looks for space in the free blocks first, then in the gap, and defragments as a last resort.
// Neither the free byte count nor the pointer array is updated here: the caller does both
// afterwards, and must have checked that the page has `bytes` + 2 free.
int btreeAllocateSpace(BtreePage* page, uint32_t bytes, uint32_t* start) {
  uint8_t* data = page->data;
  const uint32_t hdr = page->layout.headerOffset;
  const uint32_t gap = page->layout.cellPointerOffset + 2 * page->layout.cellCount;
  uint32_t top = btreeGet2(data + hdr + kPageHeaderContentStart);
  if (gap > top) {
    if (top == 0 && page->layout.usableSize == 65536) {
      top = 65536;
    } else {
      return zorbel::corruptError();
    }
  }
  // A free block helps only if the gap can still take the 2-byte cell pointer that goes with the
  // cell. The two header bytes tested are the offset of the first free block.
  if ((data[hdr + 1] != 0 || data[hdr + 2] != 0) && gap + 2 <= top) {
    uint32_t slot = 0;
    if (int rc = pageFindSlot(page, bytes, &slot); rc != ZORBEL_OK) return rc;
    if (slot != 0) {
      if (slot <= gap) return zorbel::corruptError();
      *start = slot;
      return ZORBEL_OK;
    }
  }
  // The gap must hold both the cell and its pointer. With the gap from 100 to 150, a 48-byte cell
  // just fits, since 100 + 2 + 48 = 150, and a 49-byte one forces a defragmentation.
  if (gap + 2 + bytes > top) {
    if (int rc = btreeDefragmentPage(page); rc != ZORBEL_OK) return rc;
    top = btreeGet2(data + hdr + kPageHeaderContentStart);
    if (top == 0) top = 65536;
    if (gap + 2 + bytes > top) return zorbel::corruptError();
  }
  top -= bytes;
  btreePut2(data + hdr + kPageHeaderContentStart, top);
  *start = top;
  return ZORBEL_OK;
}

// Returns a range to the page, joining it with free blocks on either side. The page must be
// writable, and removing the cell pointer is left to the caller.
int btreeFreeSpace(BtreePage* page, uint32_t start, uint32_t bytes) {
  uint8_t* data = page->data;
  const uint32_t hdr = page->layout.headerOffset;
  const uint32_t usable = page->layout.usableSize;
  const uint32_t originalBytes = bytes;
  const uint32_t last = usable - 4;
  uint32_t end = start + bytes;
  if (end > usable) return zorbel::corruptError();
  if (btreeSecureDelete(page->bt)) std::memset(data + start, 0, bytes);
  uint32_t linkAt = hdr + kPageHeaderFirstFreeBlock;
  uint32_t nextBlock = btreeGet2(data + linkAt);
  uint32_t fragments = 0;
  if (nextBlock != 0) {
    // Finds the blocks on both sides of the range: linkAt ends at the one before it, or at the
    // header field if there is none. Offsets that fail to rise are refused, so the walk cannot
    // loop.
    while (nextBlock != 0 && nextBlock < start) {
      if (nextBlock < linkAt + 4) return zorbel::corruptError();
      linkAt = nextBlock;
      nextBlock = btreeGet2(data + linkAt);
    }
    if (nextBlock > last) return zorbel::corruptError();
    // Freeing 20 bytes at 100 gives end = 120. A 10-byte block at 122 is close enough to merge: 2
    // fragments are absorbed, end becomes 132 and bytes 32.
    if (nextBlock != 0 && end + 3 >= nextBlock) {
      // Merge with the following block (the gap between, under 4 bytes,
      // was counted as fragments).
      if (end > nextBlock) return zorbel::corruptError();
      fragments = nextBlock - end;
      end = nextBlock + btreeGet2(data + nextBlock + 2);
      if (end > usable) return zorbel::corruptError();
      bytes = end - start;
      nextBlock = btreeGet2(data + nextBlock);
    }
    // A preceding block exists only if linkAt has left the header. Continuing the example, an
    // 18-byte block at 80 ends at 98, so 2 more fragments are absorbed and the result is one block
    // of 52 bytes at 80.
    if (linkAt > hdr + kPageHeaderFirstFreeBlock) {
      const uint32_t previousEnd = linkAt + btreeGet2(data + linkAt + 2);
      if (previousEnd + 3 >= start) {
        if (previousEnd > start) return zorbel::corruptError();
        fragments += start - previousEnd;
        bytes = end - linkAt;
        start = linkAt;
      }
    }
    // Absorbed fragments must have been counted in the header, and the subtraction would wrap if
    // they were not.
    if (fragments > data[hdr + kPageHeaderFragmentedBytes]) return zorbel::corruptError();
    data[hdr + kPageHeaderFragmentedBytes] =
        static_cast<uint8_t>(data[hdr + kPageHeaderFragmentedBytes] - fragments);
  }
  uint32_t contentStart = btreeGet2(data + hdr + kPageHeaderContentStart);
  if (contentStart == 0 && usable == 65536) contentStart = 65536;
  if (start <= contentStart) {
    // The block starts the content area: grow the unallocated region instead.
    if (start < contentStart) return zorbel::corruptError();
    // The range starts at the lowest byte in use, so no free block can come before it. What
    // followed the range becomes the first block.
    if (linkAt != hdr + kPageHeaderFirstFreeBlock) return zorbel::corruptError();
    btreePut2(data + hdr + kPageHeaderFirstFreeBlock, nextBlock);
    btreePut2(data + hdr + kPageHeaderContentStart, end & 0xFFFF);
  } else {
    // The order of these writes matters. After a merge with the preceding block, linkAt equals
    // `start`, and the first write puts the block's own offset in its link, which the second then
    // replaces with the real next block.
    btreePut2(data + linkAt, start);
    btreePut2(data + start, nextBlock);
    btreePut2(data + start + 2, bytes);
  }
  // Only the bytes passed in are added, because merged blocks and fragments were already counted
  // as free.
  setFreeBytes(page, page->layout.freeBytes + static_cast<int32_t>(originalBytes));
  return ZORBEL_OK;
}

// Removes a cell and its pointer. The cell's overflow chain is not touched, so btreeClearCell has
// to run first if its pages are to be freed. `size` must be the cell's full size on the page.
void btreeDropCell(BtreePage* page, uint32_t index, uint32_t size, int* rc) {
  if (*rc != ZORBEL_OK) return;
  uint8_t* data = page->data;
  const uint32_t hdr = page->layout.headerOffset;
  const uint32_t usable = page->layout.usableSize;
  if (index >= page->layout.cellCount) {
    *rc = zorbel::corruptError();
    return;
  }
  uint8_t* pointer = btreeCellPointer(page, index);
  const uint32_t at = btreeGet2(pointer);
  uint32_t contentStart = btreeGet2(data + hdr + kPageHeaderContentStart);
  // A page that still has cells cannot have its content area start at the very end, so reading 0
  // as 65536 makes the next test reject the cell.
  if (contentStart == 0) contentStart = 65536;
  if (at < contentStart || at + size > usable) {
    *rc = zorbel::corruptError();
    return;
  }
  *rc = btreeFreeSpace(page, at, size);
  if (*rc != ZORBEL_OK) return;
  const uint32_t count = page->layout.cellCount - 1u;
  // Removing the last cell resets the page to empty, which also discards free blocks and
  // fragments. An interior page of 4096 bytes with header offset 0 and a 4-byte child pointer then
  // has 4096 - 4 - 8 = 4084 bytes free.
  if (count == 0) {
    std::memset(data + hdr + 1, 0, 4);
    data[hdr + kPageHeaderFragmentedBytes] = 0;
    btreePut2(data + hdr + kPageHeaderContentStart, usable & 0xFFFF);
    btreeSetCellCount(page, 0);
    setFreeBytes(page, static_cast<int32_t>(usable - hdr - page->layout.childPointerBytes - 8));
    return;
  }
  // `count` is already the new number of cells. Dropping index 1 of 5 moves 4 - 1 = 3 pointers
  // down.
  std::memmove(pointer, pointer + 2, 2 * (count - index));
  btreeSetCellCount(page, count);
  // btreeFreeSpace has counted the cell's bytes, so just the 2 bytes of the pointer remain to be
  // added.
  setFreeBytes(page, page->layout.freeBytes + 2);
}

// Places a cell on the page, or parks it as an overflow cell if it does not fit. Success does not
// mean the cell is on the page: the caller must check overflowCount and balance. A nonzero `child`
// replaces the first 4 bytes of the cell.
void btreeInsertCell(BtreePage* page, uint32_t index, uint8_t* cell, uint32_t size, uint8_t* temp,
                     uint32_t child, int* rc) {
  if (*rc != ZORBEL_OK) return;
  // Once one cell is parked, all later ones are too, even if they would fit. The extra 2 bytes are
  // for the cell pointer.
  if (page->overflowCount > 0 || size + 2 > static_cast<uint32_t>(page->layout.freeBytes)) {
    if (page->overflowCount >= kMaxOverflowCells) {
      *rc = zorbel::corruptError();
      return;
    }
    // The page keeps a pointer to the parked cell, not a copy. The buffer, `temp` or else the
    // caller's own, must stay unchanged until balancing is done.
    if (temp != nullptr) {
      std::memcpy(temp, cell, size);
      cell = temp;
    }
    if (child != 0) btreePut4(cell, child);
    const int slot = page->overflowCount++;
    page->overflowCell[slot] = cell;
    page->overflowIndex[slot] = static_cast<uint16_t>(index);
    return;
  }
  ZORBEL_ASSERT(index <= page->layout.cellCount, "cell inserted past the end of its page");
  *rc = btreePageWrite(page);
  if (*rc != ZORBEL_OK) return;
  uint32_t at = 0;
  *rc = btreeAllocateSpace(page, size, &at);
  if (*rc != ZORBEL_OK) return;
  // This has to follow the allocation: a defragmentation in there compares the gap with the old
  // free byte count and the old number of cells.
  setFreeBytes(page, page->layout.freeBytes - static_cast<int32_t>(size + 2));
  uint8_t* data = page->data;
  if (child != 0) {
    // The child number is written to the page alone, leaving the caller's buffer as it was.
    std::memcpy(data + at + 4, cell + 4, size - 4);
    btreePut4(data + at, child);
  } else {
    std::memcpy(data + at, cell, size);
  }
  uint8_t* pointer = btreeCellPointer(page, index);
  std::memmove(pointer + 2, pointer, 2 * (page->layout.cellCount - index));
  btreePut2(pointer, at);
  btreeSetCellCount(page, page->layout.cellCount + 1u);
  // The cell's page is now known, so its first overflow page can be given its real parent. Parked
  // cells do not reach this point.
  if (page->bt->autoVacuum) btreePtrmapPutOvflCell(page, data + at, rc);
}

// ---------------------------------------------------------------------------
// Insertion

int zorbel3BtreeInsert(BtreeCursor* cursor, const InsertPayload* payload, int flags,
                       int seekResult) {
  // For a faulted cursor, skipNext holds the error code to return.
  if (cursor->state == CUR_FAULT) return cursor->skipNext;
  Btree* handle = cursor->btree;
  BtreeShared* bt = cursor->bt;
  ZORBEL_ASSERT((cursor->curFlags & BTCF_WRITE) != 0, "insert through a read cursor");
  ZORBEL_ASSERT(handle->inTrans == TRANS_WRITE, "insert outside a write transaction");
  zorbel3BtreeEnter(handle);
  int rc = ZORBEL_OK;
  // Negative means the cursor stands on the entry before the new one, positive on the entry after
  // it, and 0 after a search means the key exists and is replaced. For a row-id table, a 0 from
  // the caller means the position is unknown and leads to a search.
  int position = seekResult;
  // Inserting can move cells or whole pages, so other cursors on this tree must save their
  // positions first.
  if (cursor->curFlags & BTCF_MULTIPLE) rc = btreeSaveAllCursors(bt, cursor->rootPage, cursor);
  if (rc == ZORBEL_OK && cursor->intKey) {
    const int64_t rowid = payload->keyBytes;
    btreeInvalidateIncrblobCursors(handle, cursor->rootPage, rowid, false);
    bool fixed = false;
    // The cached key can spare a search. With the cursor on row 41 and row 42 to insert, a next
    // cell of 50 means insert after the cursor, and a next cell of 42 means step to it and
    // overwrite. If 41 is last on its leaf but not known to be last in the table, the next row may
    // be on another leaf, so the shortcut does not apply.
    if (cursor->state == CUR_VALID && (cursor->curFlags & BTCF_VALID_NKEY)) {
      if (cursor->info.key == rowid) {
        position = 0;
        // The test `rowid > 0` that follows also keeps `rowid - 1` from overflowing at the
        // smallest 64-bit value.
        fixed = true;
      } else if (rowid > 0 && cursor->info.key == rowid - 1) {
        // "After the current entry" is right only when no entry with this
        // row id follows: at the end of the table, or when the next cell of
        // the leaf is larger. (Trusting the neighbouring row id alone would
        // insert a duplicate when the row already exists.)
        BtreePage* leaf = cursor->pages[cursor->depth];
        const uint32_t next = cursor->index[cursor->depth] + 1u;
        CellParse following;
        if (cursor->curFlags & BTCF_AT_LAST) {
          position = -1;
          fixed = true;
        } else if (next < leaf->layout.cellCount &&
                   btreeParseCellAt(leaf, next, &following) == ZORBEL_OK) {
          if (following.key > rowid) {
            position = -1;
            fixed = true;
          } else if (following.key == rowid) {
            cursor->index[cursor->depth] = static_cast<uint16_t>(next);
            cursor->curFlags &= static_cast<uint8_t>(~BTCF_VALID_NKEY);
            position = 0;
            fixed = true;
          }
        }
      }
    }
    if (!fixed && (position == 0 || cursor->depth < 0 || cursor->state >= CUR_SAVED)) {
      rc = zorbel3BtreeMovetoUnpacked(cursor, nullptr, rowid, flags != 0, &position);
    }
  } else if (rc == ZORBEL_OK) {
    // With BTREE_SAVEPOSITION a 0 from the caller is taken as an exact match and no search is
    // made. The last condition is there because a new entry has to go on a leaf, while an exact
    // match on an interior page can be replaced where it is.
    if ((position == 0 && (flags & BTREE_SAVEPOSITION) == 0) || cursor->depth < 0 ||
        cursor->state >= CUR_SAVED ||
        (position != 0 && !cursor->pages[cursor->depth]->layout.leaf)) {
      if (payload->unpackedCount > 0) {
        UnpackedRecord key{};
        key.keyInfo = cursor->keyInfo;
        key.fields = payload->unpackedFields;
        key.fieldCount = payload->unpackedCount;
        rc = zorbel3BtreeMovetoUnpacked(cursor, &key, 0, flags != 0, &position);
      } else {
        rc = btreeMoveto(cursor, payload->key, payload->keyBytes, flags != 0, &position);
      }
    }
  }
  if (rc == ZORBEL_OK && cursor->depth < 0) rc = zorbel::corruptError();
  if (rc != ZORBEL_OK) {
    zorbel3BtreeLeave(handle);
    return rc;
  }

  // Read after the positioning: the shortcut above keeps the flag, and a
  // search that ended past the last entry of the tree sets it.
  const bool wasAtLast = (cursor->curFlags & BTCF_AT_LAST) != 0;
  BtreePage* page = cursor->pages[cursor->depth];
  uint8_t* newCell = btreeTempSpace(bt);
  uint32_t newSize = 0;
  // The new cell and its overflow pages are built before the old cell's chain is freed, so the two
  // chains cannot share pages.
  rc = fillInCell(page, newCell, payload, &newSize);
  uint32_t index = cursor->index[cursor->depth];
  if (rc == ZORBEL_OK && position == 0) {
    if (index >= page->layout.cellCount) rc = zorbel::corruptError();
    if (rc == ZORBEL_OK) rc = btreePageWrite(page);
    CellParse old{};
    uint32_t oldAt = 0;
    if (rc == ZORBEL_OK) rc = btreeParseCellAt(page, index, &old, &oldAt);
    if (rc == ZORBEL_OK) {
      uint8_t* oldCell = page->data + oldAt;
      // The replacement keeps the old cell's left child, which fillInCell left unset.
      if (!page->layout.leaf) std::memcpy(newCell, oldCell, 4);
      rc = btreeClearCell(page, oldCell, old);
      // In auto-vacuum databases an overflow page needs its map entry, which is set through
      // btreeInsertCell. A cell smaller than minLocal is too short to have an overflow page, so it
      // may skip that path.
      if (rc == ZORBEL_OK && old.cellBytes == newSize && old.localBytes == old.payloadSize &&
          (!bt->autoVacuum || newSize < page->layout.minLocal)) {
        // Same size and no overflow before: overwrite in place.
        if (oldAt + newSize > page->layout.usableSize) {
          rc = zorbel::corruptError();
        } else {
          std::memcpy(oldCell, newCell, newSize);
          cursor->curFlags &= static_cast<uint8_t>(~(BTCF_VALID_NKEY | BTCF_VALID_OVFL));
        }
        zorbel3BtreeLeave(handle);
        return rc;
      }
      btreeDropCell(page, index, old.cellBytes, &rc);
    }
  } else if (rc == ZORBEL_OK && position < 0 && page->layout.cellCount > 0) {
    // The cursor is on the entry before the new one, so the new cell goes one slot further. An
    // empty page keeps its index, and a positive position inserts in front of the current entry.
    index = ++cursor->index[cursor->depth];
  }
  cursor->curFlags &= static_cast<uint8_t>(~(BTCF_VALID_NKEY | BTCF_VALID_OVFL));
  // The cursor remains at the last entry only when the new one was added right after it.
  if (!(position < 0 && wasAtLast)) cursor->curFlags &= static_cast<uint8_t>(~BTCF_AT_LAST);
  btreeInsertCell(page, index, newCell, newSize, nullptr, 0, &rc);
  if (rc == ZORBEL_OK && page->overflowCount > 0) {
    cursor->curFlags &= static_cast<uint8_t>(~BTCF_AT_LAST);
    rc = balance(cursor);
    // Cleared even if balancing failed, because the parked cell lies in the shared scratch buffer,
    // which the next cell built there overwrites.
    if (cursor->depth >= 0) cursor->pages[cursor->depth]->overflowCount = 0;
    cursor->state = CUR_INVALID;
    // Balancing may have put the entry on another page, so the position is saved by key and sought
    // again on next use. For a row-id table keyBytes is the row id itself and no key buffer is
    // needed.
    if (rc == ZORBEL_OK && (flags & BTREE_SAVEPOSITION)) {
      btreeReleaseCursorPages(cursor);
      if (!cursor->intKey) {
        auto* key =
            static_cast<uint8_t*>(zorbel3Malloc(static_cast<uint64_t>(payload->keyBytes) + 18));
        if (key == nullptr) {
          rc = ZORBEL_NOMEM;
        } else {
          std::memcpy(key, payload->key, static_cast<size_t>(payload->keyBytes));
          std::memset(key + payload->keyBytes, 0, 18);
          cursor->savedKey = key;
        }
      }
      cursor->savedKeyBytes = payload->keyBytes;
      // The restoring seek ORs its result into the skip marker, so a value
      // left from an earlier restore would turn the next step into a no-op.
      cursor->skipNext = 0;
      // If the key could not be allocated, the cursor stays CUR_INVALID.
      if (rc == ZORBEL_OK) cursor->state = CUR_SAVED;
    }
  } else if (rc == ZORBEL_OK) {
    cursor->state = CUR_VALID;
    // A leaf cell that holds its whole payload is described by what was
    // just written, so the next append or row-key read needs no parse; any
    // other cell is parsed from the page.
    const bool tableLeaf = page->layout.tableLeaf;
    const int64_t payloadBytes =
        tableLeaf ? int64_t{payload->dataBytes} + payload->zeroBytes : payload->keyBytes;
    const int64_t key = tableLeaf ? payload->keyBytes : payloadBytes;
    const uint32_t at = btreeCellOffsetRaw(page, index);
    // The sizes add up to newSize only for a cell without padding. For row 42 with a 10-byte
    // payload that is 1 + 1 + 10 = 12. A padded cell does not match and is parsed from the page
    // instead.
    if (page->layout.leaf && payloadBytes <= page->layout.maxLocal &&
        zorbel3VarintLen(static_cast<uint64_t>(payloadBytes)) +
                (tableLeaf ? zorbel3VarintLen(static_cast<uint64_t>(key)) : 0) + payloadBytes ==
            newSize &&
        at + newSize <= page->layout.usableSize) {
      cursor->info.key = key;
      // The payload is the last part of such a cell, so its start is found by counting back from
      // the cell's end.
      cursor->info.payload = page->data + at + (newSize - payloadBytes);
      cursor->info.payloadSize = static_cast<uint32_t>(payloadBytes);
      cursor->info.localBytes = static_cast<uint16_t>(payloadBytes);
      cursor->info.cellBytes = static_cast<uint16_t>(newSize);
      cursor->curFlags |= BTCF_VALID_NKEY;
    } else if (btreeCursorParseCell(cursor) != ZORBEL_OK) {
      // The entry is already stored, so a failed parse is not reported as a failed insert. The
      // cached key is just marked unusable.
      cursor->curFlags &= static_cast<uint8_t>(~BTCF_VALID_NKEY);
    }
  } else if (page->overflowCount > 0) {
    // An error leaves no balancing to place a parked cell, so it is dropped here and the page
    // keeps no pointer into the scratch buffer.
    page->overflowCount = 0;
  }
  zorbel3BtreeLeave(handle);
  return rc;
}
