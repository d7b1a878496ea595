// Payload access through a cursor: the local part on the page and the rest on
// the cell's overflow chain, read or written in place, with the per-cursor
// cache of overflow page numbers that makes later chunks of a large payload
// one page fetch each.
#include <cstring>

#include "zorbel3/btree/btree_int.h"

namespace {

using zorbel::btreeGet4;

// Grows the cursor's overflow cache to hold `count` page numbers, zeroed.
int prepareOverflowCache(BtreeCursor* cursor, uint32_t count) {
  if (cursor->overflowCache == nullptr ||
      count > static_cast<uint32_t>(cursor->overflowCacheSize)) {
    const uint64_t slots = uint64_t{count} * 2;
    auto* cache =
        static_cast<uint32_t*>(zorbel3Realloc(cursor->overflowCache, slots * sizeof(uint32_t)));
    if (cache == nullptr) return ZORBEL_NOMEM;
    cursor->overflowCache = cache;
    cursor->overflowCacheSize = static_cast<int>(slots);
  }
  std::memset(cursor->overflowCache, 0, uint64_t{count} * sizeof(uint32_t));
  cursor->curFlags |= BTCF_VALID_OVFL;
  return ZORBEL_OK;
}

}  // namespace

int btreeGetOverflowPage(BtreeShared* bt, uint32_t page, BtreePage** out, uint32_t* next) {
  if (out != nullptr) *out = nullptr;
  *next = 0;
  if (bt->autoVacuum) {
    // The next page is often simply the following one; the pointer map says
    // so without reading the overflow page itself.
    uint32_t guess = page + 1;
    const uint32_t lockByte = btreeLockBytePage(bt);
    while (zorbel3BtreeIsPtrmapPage(bt->usableSize, lockByte, guess) || guess == lockByte) {
      guess++;
    }
    if (guess <= bt->pageCount) {
      uint8_t type = 0;
      uint32_t parent = 0;
      int rc = btreePtrmapGet(bt, guess, &type, &parent);
      if (rc == ZORBEL_OK && type == kPtrmapOverflow2 && parent == page) {
        *next = guess;
        if (out == nullptr) return ZORBEL_OK;
      }
    }
  }
  if (page < 2 || page > bt->pageCount) return zorbel::corruptError();
  BtreePage* overflow = nullptr;
  int rc = btreeGetPage(bt, page, &overflow, out == nullptr ? PAGER_GET_READONLY : 0);
  if (rc != ZORBEL_OK) return rc;
  *next = btreeGet4(overflow->data);
  if (out != nullptr) {
    *out = overflow;
  } else {
    btreeReleasePageNotNull(overflow);
  }
  return ZORBEL_OK;
}

int btreeAccessPayload(BtreeCursor* cursor, uint32_t offset, uint32_t amount, uint8_t* buffer,
                       bool write) {
  BtreeShared* bt = cursor->bt;
  BtreePage* page = cursor->pages[cursor->depth];
  if (int rc = btreeCursorParseCell(cursor); rc != ZORBEL_OK) return rc;
  const CellParse& info = cursor->info;
  const uint8_t* payload = info.payload;
  if (payload == nullptr) return zorbel::corruptError();
  const uint32_t payloadAt = static_cast<uint32_t>(payload - page->data);
  if (payloadAt + info.localBytes > bt->usableSize) return zorbel::corruptError();
  if (uint64_t{offset} + amount > info.payloadSize) return zorbel::corruptError();
  const uint32_t local = info.localBytes;
  if (offset < local) {
    uint32_t part = amount < local - offset ? amount : local - offset;
    if (write) {
      if (int rc = btreePageWrite(page); rc != ZORBEL_OK) return rc;
      std::memcpy(page->data + payloadAt + offset, buffer, part);
    } else {
      std::memcpy(buffer, payload + offset, part);
    }
    offset = 0;
    buffer += part;
    amount -= part;
  } else {
    offset -= local;
  }
  if (amount == 0) return ZORBEL_OK;

  const uint32_t chunk = bt->usableSize - 4;
  const uint32_t chainPages = (info.payloadSize - local + chunk - 1) / chunk;
  // A chain longer than the file is damage; refusing it here also keeps a
  // corrupt payload size from sizing a huge overflow cache.
  if (chainPages > bt->pageCount) return zorbel::corruptError();
  uint32_t nextPage = btreeGet4(payload + local);
  uint32_t position = 0;
  if ((cursor->curFlags & BTCF_VALID_OVFL) == 0) {
    if (int rc = prepareOverflowCache(cursor, chainPages); rc != ZORBEL_OK) return rc;
  } else if (offset / chunk < chainPages && cursor->overflowCache[offset / chunk] != 0) {
    position = offset / chunk;
    nextPage = cursor->overflowCache[position];
    offset %= chunk;
  }
  while (nextPage != 0) {
    if (position >= chainPages || nextPage > bt->pageCount || nextPage < 2) {
      return zorbel::corruptError();
    }
    cursor->overflowCache[position] = nextPage;
    if (offset >= chunk) {
      // Wholly before the wanted range: only the link is needed.
      if (position + 1 < chainPages && cursor->overflowCache[position + 1] != 0) {
        nextPage = cursor->overflowCache[position + 1];
      } else if (int rc = btreeGetOverflowPage(bt, nextPage, nullptr, &nextPage); rc != ZORBEL_OK) {
        return rc;
      }
      offset -= chunk;
    } else {
      uint32_t part = amount < chunk - offset ? amount : chunk - offset;
      BtreePage* overflow = nullptr;
      if (int rc = btreeGetPage(bt, nextPage, &overflow, write ? 0 : cursor->pagerFlags);
          rc != ZORBEL_OK) {
        return rc;
      }
      const uint32_t link = btreeGet4(overflow->data);
      if (write) {
        int rc = btreePageWrite(overflow);
        if (rc != ZORBEL_OK) {
          btreeReleasePageNotNull(overflow);
          return rc;
        }
        std::memcpy(overflow->data + 4 + offset, buffer, part);
      } else {
        std::memcpy(buffer, overflow->data + 4 + offset, part);
      }
      btreeReleasePageNotNull(overflow);
      amount -= part;
      if (amount == 0) return ZORBEL_OK;
      buffer += part;
      offset = 0;
      nextPage = link;
    }
    position++;
  }
  return zorbel::corruptError();  // the chain ended before the payload did
}

int zorbel3BtreePayloadChecked(BtreeCursor* cursor, uint32_t offset, uint32_t amount,
                               void* buffer) {
  zorbel3BtreeEnter(cursor->btree);
  int rc = ZORBEL_OK;
  if (cursor->state == CUR_SAVED) rc = btreeRestoreCursorPosition(cursor);
  if (rc == ZORBEL_OK) {
    if (cursor->state == CUR_FAULT) {
      rc = cursor->skipNext;
    } else if (cursor->state != CUR_VALID && cursor->state != CUR_SKIP) {
      rc = ZORBEL_ABORT;
    } else {
      rc = btreeAccessPayload(cursor, offset, amount, static_cast<uint8_t*>(buffer), false);
    }
  }
  zorbel3BtreeLeave(cursor->btree);
  return rc;
}

int zorbel3BtreePutData(BtreeCursor* cursor, uint32_t offset, uint32_t amount, const void* data) {
  zorbel3BtreeEnter(cursor->btree);
  int rc = btreeRestoreIfNeeded(cursor);
  if (rc == ZORBEL_OK && cursor->state != CUR_VALID) rc = ZORBEL_ABORT;
  if (rc == ZORBEL_OK) rc = btreeSaveAllCursors(cursor->bt, cursor->rootPage, cursor);
  if (rc == ZORBEL_OK && (cursor->curFlags & BTCF_WRITE) == 0) rc = ZORBEL_READONLY;
  if (rc == ZORBEL_OK) {
    // The payload routine copies from `buffer` when writing; it never
    // changes the caller's bytes.
    rc = btreeAccessPayload(cursor, offset, amount,
                            const_cast<uint8_t*>(static_cast<const uint8_t*>(data)), true);
  }
  zorbel3BtreeLeave(cursor->btree);
  return rc;
}
