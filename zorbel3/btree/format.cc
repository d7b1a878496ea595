// Encoding, decoding and validation of the database file format: the file
// header, B-tree page headers and cells, the local/overflow payload split,
// free-list trunks and pointer-map entries.
//
// Decoders treat page bytes as hostile. Every read is bounded by the page span:
// varints inside cells are read with the bounded reader, and every offset taken
// from the page is range-checked before it is followed.
#include "zorbel3/btree/format.h"

#include <cstring>

#include "zorbel3/core/core.h"

namespace {

using zorbel::btreeGet2;
using zorbel::btreeGet4;
using zorbel::btreePut2;
using zorbel::btreePut4;

// Compares whole bytes instead of testing flag bits: a byte such as 0x08 has the leaf flag set yet
// is none of the four kinds. btreeSetKind reads single flags, so its callers run or assert this
// check first.
bool isValidKind(uint8_t kind) {
  return kind == kPageTableLeaf || kind == kPageTableInterior || kind == kPageIndexLeaf ||
         kind == kPageIndexInterior;
}

// Fills the kind-derived fields of `out`.
void btreeSetKind(PageLayout* out, uint8_t kind, uint32_t pageNumber, uint32_t pageSize,
                  uint32_t usableSize) {
  // Depends on the usable size alone, so pages of one file that share a kind get the same limits.
  PayloadLimits limits = zorbel3BtreePayloadLimits(usableSize);
  out->kind = kind;
  out->intKey = (kind & kPageFlagIntKey) != 0;
  out->leaf = (kind & kPageFlagLeaf) != 0;
  out->tableLeaf = out->intKey && out->leaf;
  out->headerOffset = static_cast<uint8_t>(zorbel3BtreeHeaderOffset(pageNumber));
  out->childPointerBytes = out->leaf ? 0 : 4;
  // Table-interior pages fall into the index branch as well. That has no effect on parsing or
  // encoding, because their cells carry no payload and those functions return before using the
  // limits.
  if (out->tableLeaf) {
    out->maxLocal = limits.maxLocalTable;
    out->minLocal = limits.minLocalTable;
  } else {
    out->maxLocal = limits.maxLocalIndex;
    out->minLocal = limits.minLocalIndex;
  }
  out->singleByteLimit = limits.singleByteLimit;
  out->pageSize = pageSize;
  out->usableSize = usableSize;
  out->cellPointerOffset =
      out->headerOffset + (out->leaf ? kLeafHeaderBytes : kInteriorHeaderBytes);
  // The smallest leaf cell is 4 bytes; an interior cell has a 4-byte child pointer plus at least
  // one more byte. With U = 4096 the last valid pointer is 4092 on a leaf and 4091 on an interior
  // page.
  out->lastCellPointer = usableSize - 4 - (out->leaf ? 0 : 1);
}

uint32_t varintLength(uint64_t value) { return static_cast<uint32_t>(zorbel3VarintLen(value)); }

}  // namespace

uint32_t zorbel3BtreeDecodePageSize(uint8_t high, uint8_t low) {
  // The first byte counts in units of 256 and the second in units of 65536. Bytes 0x10 0x00 give
  // 4096, and 0x00 0x01 give 65536, which would not fit an ordinary 16-bit field.
  uint32_t pageSize = (uint32_t{high} << 8) | (uint32_t{low} << 16);
  if (pageSize < kMinPageSize || pageSize > kMaxPageSize) return 0;
  // A power of two has a single bit set, so clearing the lowest one must leave zero: 4096 & 4095
  // is 0, while 1536 & 1535 is 1024 and is refused.
  if ((pageSize & (pageSize - 1)) != 0) return 0;
  return pageSize;
}

int zorbel3BtreeDecodeHeader(std::span<const uint8_t> page1, DbFileHeader* out) {
  // This length check has to come first: the fixed offsets read below all lie within the first 100
  // bytes and are not checked again.
  if (page1.size() < static_cast<size_t>(kFileHeaderBytes)) return ZORBEL_NOTADB;
  const uint8_t* bytes = page1.data();
  if (std::memcmp(bytes, zMagicHeader, sizeof(zMagicHeader)) != 0) return ZORBEL_NOTADB;
  uint32_t pageSize =
      zorbel3BtreeDecodePageSize(bytes[kHeaderPageSize], bytes[kHeaderPageSize + 1]);
  if (pageSize == 0) return ZORBEL_NOTADB;
  // An unknown read version refuses the file outright, whereas an unknown write version is
  // accepted further down and just sets readOnly.
  if (bytes[kHeaderReadVersion] > 2) return ZORBEL_NOTADB;
  if (bytes[kHeaderMaxFraction] != 64 || bytes[kHeaderMinFraction] != 32 ||
      bytes[kHeaderLeafFraction] != 32) {
    return ZORBEL_NOTADB;
  }
  uint32_t reserve = bytes[kHeaderReserve];
  // The subtraction cannot wrap, since the page size is at least 512 and a one-byte reserve is at
  // most 255. With 512-byte pages the reserve may be at most 32.
  if (pageSize - reserve < kMinUsableSize) return ZORBEL_NOTADB;

  out->pageSize = pageSize;
  out->reserve = static_cast<uint8_t>(reserve);
  out->usableSize = pageSize - reserve;
  out->writeVersion = bytes[kHeaderWriteVersion];
  out->readVersion = bytes[kHeaderReadVersion];
  out->readOnly = out->writeVersion > 2;
  out->wal = out->readVersion == 2;
  out->changeCounter = btreeGet4(bytes + kHeaderChangeCounter);
  // Kept as stored, even if stale or zero. zorbel3BtreePageCountAtOpen decides whether to use it,
  // by comparing changeCounter with versionValidFor.
  out->pageCount = btreeGet4(bytes + kHeaderPageCount);
  out->firstTrunk = btreeGet4(bytes + kHeaderFirstTrunk);
  out->versionValidFor = btreeGet4(bytes + kHeaderVersionValidFor);
  out->writerVersion = btreeGet4(bytes + kHeaderWriterVersion);
  for (int i = 0; i < kMetaStoredCount; i++) {
    out->meta[i] = btreeGet4(bytes + zorbel3BtreeMetaOffset(i));
  }
  out->autoVacuum = out->meta[kMetaLargestRootPage] != 0;
  out->incrementalVacuum = out->meta[kMetaIncrementalVacuum] != 0;
  return ZORBEL_OK;
}

void zorbel3BtreeInitNewHeader(std::span<uint8_t> page1, uint32_t pageSize, uint32_t reserve,
                               bool autoVacuum, bool incrementalVacuum) {
  ZORBEL_ASSERT(page1.size() >= pageSize, "page 1 buffer smaller than the page");
  // Runs the size through the decoder as a round trip, so that a size the decoder would later
  // refuse is caught before anything is written.
  ZORBEL_ASSERT(zorbel3BtreeDecodePageSize(static_cast<uint8_t>(pageSize >> 8),
                                           static_cast<uint8_t>(pageSize >> 16)) == pageSize,
                "impossible page size");
  ZORBEL_ASSERT(pageSize - reserve >= kMinUsableSize, "usable size below 480");
  uint8_t* bytes = page1.data();
  // Clears the two change counter fields too. Both being 0 makes them equal, so the page count of
  // 1 stored below counts as valid when the file is opened.
  std::memset(bytes, 0, kFileHeaderBytes);
  std::memcpy(bytes, zMagicHeader, sizeof(zMagicHeader));
  bytes[kHeaderPageSize] = static_cast<uint8_t>((pageSize >> 8) & 0xFF);
  bytes[kHeaderPageSize + 1] = static_cast<uint8_t>((pageSize >> 16) & 0xFF);
  bytes[kHeaderWriteVersion] = 1;
  bytes[kHeaderReadVersion] = 1;
  bytes[kHeaderReserve] = static_cast<uint8_t>(reserve);
  bytes[kHeaderMaxFraction] = 64;
  bytes[kHeaderMinFraction] = 32;
  bytes[kHeaderLeafFraction] = 32;
  btreePut4(bytes + kHeaderPageCount, 1);
  btreePut4(bytes + zorbel3BtreeMetaOffset(kMetaLargestRootPage), autoVacuum ? 1 : 0);
  btreePut4(bytes + zorbel3BtreeMetaOffset(kMetaIncrementalVacuum), incrementalVacuum ? 1 : 0);
  PageLayout layout;
  // Page number 1 places the B-tree header at offset 100, behind the file header. Secure delete is
  // off, so the bytes after the page header keep what the buffer held. The layout is required by
  // the call and then dropped.
  zorbel3BtreeZeroPage(page1, 1, pageSize - reserve, kPageTableLeaf, false, &layout);
}

void zorbel3BtreeStampHeader(std::span<uint8_t> page1, uint32_t changeCounter,
                             uint32_t versionNumber) {
  ZORBEL_ASSERT(page1.size() >= static_cast<size_t>(kFileHeaderBytes), "short page 1");
  btreePut4(page1.data() + kHeaderChangeCounter, changeCounter);
  // Storing the same counter here vouches for the page count at offset 28, which this function
  // does not write; the caller must have it right by then. A writer that advances just offset 24
  // leaves the two different, and the count is then ignored at open.
  btreePut4(page1.data() + kHeaderVersionValidFor, changeCounter);
  btreePut4(page1.data() + kHeaderWriterVersion, versionNumber);
}

int zorbel3BtreePageCountAtOpen(const DbFileHeader& header, uint64_t fileBytes, bool recovery,
                                uint32_t* pageCount) {
  // Rounds up, so a partial last page counts as a page: 10000 bytes at 4096 per page give 3. The
  // page size must be non-zero, as it is in a header that decoded successfully.
  uint64_t filePages = (fileBytes + header.pageSize - 1) / header.pageSize;
  // Page numbers are 32-bit, so the count is capped before the narrowing casts below instead of
  // wrapping to a small number.
  if (filePages > 0xFFFFFFFFu) filePages = 0xFFFFFFFFu;
  if (header.pageCount == 0 || header.changeCounter != header.versionValidFor) {
    *pageCount = static_cast<uint32_t>(filePages);
    return ZORBEL_OK;
  }
  // The header claims pages the file does not have. The opposite case, a file longer than the
  // count, is accepted, and the header's smaller number is returned.
  if (header.pageCount > filePages) {
    if (!recovery) return zorbel::corruptError();
    *pageCount = static_cast<uint32_t>(filePages);
    return ZORBEL_OK;
  }
  *pageCount = header.pageCount;
  return ZORBEL_OK;
}

PayloadLimits zorbel3BtreePayloadLimits(uint32_t usableSize) {
  ZORBEL_ASSERT(usableSize >= kMinUsableSize && usableSize <= kMaxPageSize, "bad usable size");
  PayloadLimits limits;
  // For U = 4096 the limits are 4061 and 489 for table leaves, 1002 and 489 for index pages. The
  // multiplications come before the division so that the integer rounding matches the format. Even
  // for U = 65536 the largest limit is 65501, which fits 16 bits.
  limits.maxLocalTable = static_cast<uint16_t>(usableSize - 35);
  limits.minLocalTable = static_cast<uint16_t>((usableSize - 12) * 32 / 255 - 23);
  limits.maxLocalIndex = static_cast<uint16_t>((usableSize - 12) * 64 / 255 - 23);
  limits.minLocalIndex = limits.minLocalTable;
  // Up to 127 the payload size takes one varint byte. The index limit is the smaller one on small
  // pages: U = 480 gives 94.
  limits.singleByteLimit = limits.maxLocalIndex < 127 ? limits.maxLocalIndex : 127;
  return limits;
}

int zorbel3BtreeInitPageLayout(std::span<const uint8_t> page, uint32_t pageNumber,
                               uint32_t usableSize, bool cellSizeCheck, PageLayout* out) {
  ZORBEL_ASSERT(usableSize >= kMinUsableSize && usableSize <= page.size(), "bad usable size");
  const uint32_t pageSize = static_cast<uint32_t>(page.size());
  const uint8_t* data = page.data();
  const uint32_t hdr = static_cast<uint32_t>(zorbel3BtreeHeaderOffset(pageNumber));
  const uint8_t kind = data[hdr + kPageHeaderKind];
  if (!isValidKind(kind)) return zorbel::corruptError();
  // Must precede the cell loop, because zorbel3BtreeParseCell works from the kind, limits and
  // usable size set here. The remaining fields of the layout are filled in further down.
  btreeSetKind(out, kind, pageNumber, pageSize, usableSize);

  const uint32_t cellCount = btreeGet2(data + hdr + kPageHeaderCellCount);
  // A cell costs at least 6 bytes, a 2-byte pointer and 4 bytes of content, so a 4096-byte page
  // holds at most 681. The bound also keeps the pointer array inside the page for the reads below.
  if (cellCount > (pageSize - 8) / 6) return zorbel::corruptError();
  out->cellCount = static_cast<uint16_t>(cellCount);
  const uint32_t first = out->cellPointerOffset + 2 * cellCount;
  const uint32_t last = usableSize - 4;
  out->firstCellByte = first;

  if (cellSizeCheck) {
    for (uint32_t i = 0; i < cellCount; i++) {
      uint32_t cellOffset = btreeGet2(data + out->cellPointerOffset + 2 * i);
      // A pointer below first would place the cell on top of the page header or the pointer array.
      if (cellOffset < first || cellOffset > out->lastCellPointer) {
        return zorbel::corruptError();
      }
      CellParse cell;
      if (int rc = zorbel3BtreeParseCell(*out, page, cellOffset, &cell); rc != ZORBEL_OK) {
        return rc;
      }
    }
  }

  // The free-block chain: increasing offsets, each block far enough past the
  // previous one that they cannot touch, the last one inside the usable area.
  uint32_t freeSpace = data[hdr + kPageHeaderFragmentedBytes];
  uint32_t block = btreeGet2(data + hdr + kPageHeaderFirstFreeBlock);
  if (block != 0) {
    if (block < first) return zorbel::corruptError();
    for (;;) {
      // Tested before the block is read: its next offset and size take 4 bytes, which must lie
      // inside the usable area.
      if (block > last) return zorbel::corruptError();
      uint32_t next = btreeGet2(data + block);
      uint32_t size = btreeGet2(data + block + 2);
      freeSpace += size;
      if (next == 0) {
        if (block + size > usableSize) return zorbel::corruptError();
        break;
      }
      // Successive blocks need a gap of at least 4 bytes: after a block at 200 of size 20, the
      // next may start at 224 but not at 223. Since next must also exceed the current offset, the
      // loop ends even on a damaged chain.
      if (next <= block + size + 3) return zorbel::corruptError();
      block = next;
    }
  }

  uint32_t contentStart = btreeGet2(data + hdr + kPageHeaderContentStart);
  // The two-byte field cannot hold 65536, so it is stored as 0. On a page with a smaller usable
  // size, this value makes the sum below too large and the page is refused.
  if (contentStart == 0) contentStart = 65536;
  // The sum counts from the start of the page, and subtracting first at the end leaves the real
  // free space. For a leaf on page 2 with 2 cells, content at 4000 and 2 fragmented bytes, that is
  // 4002 - 12 = 3990.
  freeSpace += contentStart;
  if (freeSpace > usableSize) return zorbel::corruptError();
  if (contentStart < first) return zorbel::corruptError();
  out->freeBytes = static_cast<int32_t>(freeSpace - first);
  return ZORBEL_OK;
}

namespace {

// Marks bytes [start, start + count) of the content area in `used`; false when
// any of them was marked already.
bool markRange(uint8_t* used, uint32_t start, uint32_t count) {
  // Byte n of the page is bit n & 7 of used[n >> 3], so byte 4093 is bit 5 of used[511]. There is
  // no bounds check here: callers make sure that the range ends within the usable area. After a
  // false result the map is partly marked and of no further use.
  for (uint32_t at = start; at < start + count; at++) {
    const uint8_t bit = static_cast<uint8_t>(1u << (at & 7));
    if ((used[at >> 3] & bit) != 0) return false;
    used[at >> 3] |= bit;
  }
  return true;
}

}  // namespace

int zorbel3BtreeCheckPageLayout(const PageLayout& layout, std::span<const uint8_t> page) {
  const uint8_t* data = page.data();
  const uint32_t usable = layout.usableSize;
  const uint32_t hdr = layout.headerOffset;
  uint32_t contentStart = btreeGet2(data + hdr + kPageHeaderContentStart);
  if (contentStart == 0) contentStart = 65536;
  if (contentStart > usable || contentStart < layout.firstCellByte) return zorbel::corruptError();
  // One bit per byte of the largest usable area: 8 KiB, kept off the heap.
  uint8_t used[kMaxPageSize / 8] = {};
  // Fragmented bytes have no position of their own, so they can be counted but not marked.
  uint32_t accounted = data[hdr + kPageHeaderFragmentedBytes];
  for (uint32_t i = 0; i < layout.cellCount; i++) {
    uint32_t offset;
    if (int rc = zorbel3BtreeCellOffset(layout, page, i, &offset); rc != ZORBEL_OK) return rc;
    CellParse cell;
    if (int rc = zorbel3BtreeParseCell(layout, page, offset, &cell); rc != ZORBEL_OK) return rc;
    // zorbel3BtreeParseCell has already confirmed that the cell ends within the usable area, which
    // is what bounds the marking. Two pointers to the same cell fail here as an overlap.
    if (offset < contentStart || !markRange(used, offset, cell.cellBytes)) {
      return zorbel::corruptError();
    }
    accounted += cell.cellBytes;
  }
  uint32_t block = btreeGet2(data + hdr + kPageHeaderFirstFreeBlock);
  while (block != 0) {
    if (block > usable - 4) return zorbel::corruptError();
    const uint32_t next = btreeGet2(data + block);
    const uint32_t size = btreeGet2(data + block + 2);
    // The order of the tests matters: the end of the block is checked before markRange writes to
    // the bit map. A block below 4 bytes could not hold its own next and size fields.
    if (block < contentStart || size < 4 || block + size > usable ||
        !markRange(used, block, size)) {
      return zorbel::corruptError();
    }
    accounted += size;
    // Ascending offsets also guarantee that the walk ends.
    if (next != 0 && next <= block) return zorbel::corruptError();
    block = next;
  }
  // With no overlaps, equal totals mean that no byte is unexplained. For U = 4096 and content at
  // 4000, 60 bytes of cells, 34 of free blocks and 2 fragmented bytes make up the 96.
  if (accounted != usable - contentStart) return zorbel::corruptError();
  return ZORBEL_OK;
}

void zorbel3BtreeZeroPage(std::span<uint8_t> page, uint32_t pageNumber, uint32_t usableSize,
                          uint8_t kind, bool secureDelete, PageLayout* out) {
  ZORBEL_ASSERT(isValidKind(kind), "page zeroed with an invalid kind");
  ZORBEL_ASSERT(usableSize >= kMinUsableSize && usableSize <= page.size(), "bad usable size");
  uint8_t* data = page.data();
  const uint32_t hdr = static_cast<uint32_t>(zorbel3BtreeHeaderOffset(pageNumber));
  // Starts at the page header and stops at U, so the file header on page 1 and the reserved bytes
  // at the end of the page are left alone.
  if (secureDelete) std::memset(data + hdr, 0, usableSize - hdr);
  // On an interior page the right-child field at header offset 8 is not set here. Without secure
  // delete it keeps its old bytes until the caller stores a child.
  data[hdr + kPageHeaderKind] = kind;
  const uint32_t headerBytes = (kind & kPageFlagLeaf) ? kLeafHeaderBytes : kInteriorHeaderBytes;
  std::memset(data + hdr + 1, 0, 4);  // first free block and cell count
  data[hdr + kPageHeaderFragmentedBytes] = 0;
  // The mask turns 65536 into 0, the form the readers of this field expand again. Smaller sizes
  // are unchanged.
  btreePut2(data + hdr + kPageHeaderContentStart, usableSize & 0xFFFF);
  btreeSetKind(out, kind, pageNumber, static_cast<uint32_t>(page.size()), usableSize);
  out->cellCount = 0;
  out->firstCellByte = hdr + headerBytes;
  // An empty leaf with U = 4096 has 4088 free bytes, or 3988 on page 1.
  out->freeBytes = static_cast<int32_t>(usableSize - (hdr + headerBytes));
}

int zorbel3BtreeParseCell(const PageLayout& layout, std::span<const uint8_t> page,
                          uint32_t cellOffset, CellParse* out) {
  const uint32_t usable = layout.usableSize;
  if (cellOffset >= usable || usable > page.size()) return zorbel::corruptError();
  // Every cell of every scan, search and balance passes through here: the
  // varints are read with the bounded reader's inline forms, straight from
  // pointers into the usable area.
  const uint8_t* cell = page.data() + cellOffset;
  const uint8_t* end = page.data() + usable;
  const uint8_t* at = cell;
  if (!layout.leaf) {
    // Asks for a byte beyond the child pointer, as a varint must follow it.
    if (end - at <= 4) return zorbel::corruptError();
    at += 4;  // left child page
  }
  // Table-interior cells end after the row id. They take at least 5 bytes, so the minimum cell
  // size needs no handling here.
  if (layout.intKey && !layout.leaf) {
    uint64_t rowid;
    const uint8_t length = zorbel3GetVarintBoundedFast(at, end, &rowid);
    if (length == 0) return zorbel::corruptError();
    at += length;
    out->key = static_cast<int64_t>(rowid);
    out->payload = nullptr;
    out->payloadSize = 0;
    out->localBytes = 0;
    out->cellBytes = static_cast<uint16_t>(at - cell);
    return ZORBEL_OK;
  }

  uint64_t size64;
  uint8_t length = zorbel3GetVarintBoundedFast(at, end, &size64);
  if (length == 0) return zorbel::corruptError();
  at += length;
  const uint32_t payloadSize = static_cast<uint32_t>(size64);
  if (layout.intKey) {
    uint64_t rowid;
    length = zorbel3GetVarintBoundedFast(at, end, &rowid);
    if (length == 0) return zorbel::corruptError();
    at += length;
    out->key = static_cast<int64_t>(rowid);
  } else {
    out->key = payloadSize;
  }
  const uint32_t headerEnd = static_cast<uint32_t>(at - page.data());
  const uint32_t local = zorbel3BtreeLocalPayload(layout, payloadSize);
  // A spilled cell ends with a 4-byte overflow page number. On a table leaf with U = 4096, a
  // 5000-byte payload keeps 489 + 4511 % 4092 = 908 bytes, and the other 4092 fill one overflow
  // page exactly. For 4500 bytes the same sum gives 4500, above the 4061 limit, so 489 stay local.
  const uint32_t stop = headerEnd + local + (local < payloadSize ? 4 : 0);
  if (stop > usable) return zorbel::corruptError();
  uint32_t cellBytes = stop - cellOffset;
  if (cellBytes < kMinCellBytes) cellBytes = kMinCellBytes;
  // Checked again because raising the size to 4 can push the end past U: a 2-byte cell at 4093
  // fits in 4096, but its 4-byte extent does not.
  if (cellOffset + cellBytes > usable) return zorbel::corruptError();
  // Points into the caller's page, so it is usable only while those bytes stay in place and
  // unchanged.
  out->payload = at;
  out->payloadSize = payloadSize;
  out->localBytes = static_cast<uint16_t>(local);
  out->cellBytes = static_cast<uint16_t>(cellBytes);
  return ZORBEL_OK;
}

uint32_t zorbel3BtreeCellOverflowPage(const CellParse& cell) {
  ZORBEL_ASSERT(cell.localBytes < cell.payloadSize, "cell does not spill");
  // The page number directly follows the local bytes. zorbel3BtreeParseCell included these 4 bytes
  // in its end check, so a cell it accepted can be read here without another one.
  return btreeGet4(cell.payload + cell.localBytes);
}

uint32_t zorbel3BtreeCellBytes(const PageLayout& layout, int64_t key, uint32_t payloadSize) {
  // Has to mirror zorbel3BtreeEncodeCell field by field, since callers size the output buffer with
  // this result. An index-leaf cell with a 1-byte payload comes to 2 bytes and is reported as 4.
  uint32_t bytes = layout.childPointerBytes;
  if (layout.intKey && !layout.leaf) return bytes + varintLength(static_cast<uint64_t>(key));
  bytes += varintLength(payloadSize);
  if (layout.intKey) bytes += varintLength(static_cast<uint64_t>(key));
  uint32_t local = zorbel3BtreeLocalPayload(layout, payloadSize);
  bytes += local + (local < payloadSize ? 4 : 0);
  return bytes < kMinCellBytes ? kMinCellBytes : bytes;
}

uint32_t zorbel3BtreeEncodeCell(const PageLayout& layout, uint8_t* out, int64_t key,
                                uint32_t leftChild, std::span<const uint8_t> payload,
                                uint32_t overflowPage) {
  uint32_t at = 0;
  if (!layout.leaf) {
    btreePut4(out, leftChild);
    at = 4;
  }
  if (layout.intKey && !layout.leaf) {
    at += static_cast<uint32_t>(zorbel3PutVarint(out + at, static_cast<uint64_t>(key)));
    return at;
  }
  const uint32_t payloadSize = static_cast<uint32_t>(payload.size());
  at += static_cast<uint32_t>(zorbel3PutVarint(out + at, payloadSize));
  if (layout.intKey) {
    at += static_cast<uint32_t>(zorbel3PutVarint(out + at, static_cast<uint64_t>(key)));
  }
  const uint32_t local = zorbel3BtreeLocalPayload(layout, payloadSize);
  // The guard matters for an empty payload, whose span may have a null pointer; memcpy does not
  // allow one even for zero bytes.
  if (local > 0) std::memcpy(out + at, payload.data(), local);
  at += local;
  if (local < payloadSize) {
    // Just the link is stored. Writing payload bytes from local onward to the overflow chain is up
    // to the caller.
    btreePut4(out + at, overflowPage);
    at += 4;
  }
  // Short cells are padded so that a freed cell can become a free block.
  while (at < kMinCellBytes) out[at++] = 0;
  return at;
}

int zorbel3BtreeDecodeTrunk(std::span<const uint8_t> page, uint32_t usableSize, uint32_t* nextTrunk,
                            uint32_t* leafCount) {
  if (page.size() < 8 || usableSize > page.size()) return zorbel::corruptError();
  uint32_t count = btreeGet4(page.data() + 4);
  // Bounds later zorbel3BtreeTrunkLeaf reads, which do no checks themselves. With U = 4096 the
  // limit is 1022 leaves, and the last one ends at 8 + 4 * 1022 = 4096.
  if (count > zorbel3BtreeTrunkMaxLeaves(usableSize)) return zorbel::corruptError();
  *nextTrunk = btreeGet4(page.data());
  *leafCount = count;
  return ZORBEL_OK;
}

void zorbel3BtreeInitTrunk(std::span<uint8_t> page, uint32_t nextTrunk) {
  btreePut4(page.data(), nextTrunk);
  // Old leaf numbers may remain after the header; a count of 0 makes them meaningless.
  btreePut4(page.data() + 4, 0);
}

void zorbel3BtreeTrunkAppend(std::span<uint8_t> page, uint32_t leafCount, uint32_t leafPage) {
  ZORBEL_ASSERT(8 + 4 * (leafCount + 1) <= page.size(), "trunk is full");
  // leafCount must equal the count stored in the page. A smaller value would overwrite an existing
  // leaf and drop those after it from the list.
  btreePut4(page.data() + 8 + 4 * leafCount, leafPage);
  btreePut4(page.data() + 4, leafCount + 1);
}

uint32_t zorbel3BtreePtrmapPage(uint32_t usableSize, uint32_t lockBytePage, uint32_t pageNumber) {
  ZORBEL_ASSERT(pageNumber >= 2, "page 1 has no pointer-map entry");
  // One map page plus the pages it describes. U = 4096 holds 819 entries, so groups are 820 pages
  // long: page 2 maps 3 to 821, and page 822 is the next map.
  const uint32_t pagesPerMap = usableSize / kPtrmapEntryBytes + 1;
  uint32_t mapPage = pagesPerMap * ((pageNumber - 2) / pagesPerMap) + 2;
  // The lock-byte page cannot serve as a map, so the map moves to the page after it. The other
  // groups keep their positions.
  if (mapPage == lockBytePage) mapPage++;
  return mapPage;
}

bool zorbel3BtreeIsPtrmapPage(uint32_t usableSize, uint32_t lockBytePage, uint32_t pageNumber) {
  if (pageNumber < 2) return false;
  // The lock-byte page gives false even where a map would normally fall, because the lookup then
  // returns the page after it.
  return zorbel3BtreePtrmapPage(usableSize, lockBytePage, pageNumber) == pageNumber;
}

int zorbel3BtreePtrmapOffset(uint32_t usableSize, uint32_t mapPage, uint32_t pageNumber,
                             uint32_t* offset) {
  // Also keeps the unsigned subtraction below from wrapping. A lock-byte page that displaced its
  // map precedes it and is refused here.
  if (pageNumber <= mapPage) return zorbel::corruptError();
  // With map page 2 and U = 4096, page 3 is at offset 0 and page 821 at 4090, ending at 4095. The
  // 64-bit product keeps a distant page number from wrapping into range.
  uint64_t at = uint64_t{kPtrmapEntryBytes} * (pageNumber - mapPage - 1);
  if (at + kPtrmapEntryBytes > usableSize) return zorbel::corruptError();
  *offset = static_cast<uint32_t>(at);
  return ZORBEL_OK;
}

int zorbel3BtreePtrmapDecode(std::span<const uint8_t> mapPage, uint32_t usableSize, uint32_t offset,
                             uint8_t* type, uint32_t* parent) {
  if (usableSize > mapPage.size() || uint64_t{offset} + kPtrmapEntryBytes > usableSize) {
    return zorbel::corruptError();
  }
  uint8_t entryType = mapPage[offset];
  // Just the type is validated; the parent is returned as stored, so callers must range-check it
  // before following it.
  if (entryType < kPtrmapRootPage || entryType > kPtrmapBtree) return zorbel::corruptError();
  *type = entryType;
  *parent = btreeGet4(mapPage.data() + offset + 1);
  return ZORBEL_OK;
}

bool zorbel3BtreePtrmapEncode(std::span<uint8_t> mapPage, uint32_t offset, uint8_t type,
                              uint32_t parent) {
  ZORBEL_ASSERT(offset + kPtrmapEntryBytes <= mapPage.size(), "entry past the map page");
  ZORBEL_ASSERT(type >= kPtrmapRootPage && type <= kPtrmapBtree, "bad pointer-map type");
  uint8_t* entry = mapPage.data() + offset;
  // Comparing first lets the caller leave an unchanged map page clean and avoid writing it.
  if (entry[0] == type && btreeGet4(entry + 1) == parent) return false;
  entry[0] = type;
  btreePut4(entry + 1, parent);
  return true;
}
