// The byte layout of a database file: the 100-byte file header on page 1, the
// headers of the four kinds of B-tree page, cell layouts and the split of a
// payload between a cell and its overflow chain, overflow pages, free-list
// trunks and pointer-map pages.
//
// Everything here works on plain page bytes and never trusts them: every
// decoder checks bounds before it reads and reports damage as ZORBEL_CORRUPT
// (through zorbel::corruptError(), which logs "database corruption") or, for a
// file header that is not ours, ZORBEL_NOTADB. Nothing here allocates or does
// I/O; the pager fetches the pages and the B-tree proper decides what to do
// with them. All multi-byte integers are big-endian.
#pragma once

#include <cstdint>
#include <span>

#include "zorbel3/core/assert.h"
#include "zorbel3/zorbel3.h"

namespace zorbel {

// Big-endian reads and writes of page fields.
inline uint32_t btreeGet2(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t btreeGet4(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void btreePut2(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}
inline void btreePut4(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

}  // namespace zorbel

// ---------------------------------------------------------------------------
// File header (offset 0 of page 1)

// The 16 bytes every database file begins with: the text and its zero byte.
inline constexpr char zMagicHeader[16] = "Zorbel format 3";
static_assert(sizeof(zMagicHeader) == 16);

inline constexpr int kFileHeaderBytes = 100;
inline constexpr uint32_t kMinPageSize = 512;
inline constexpr uint32_t kMaxPageSize = 65536;
inline constexpr uint32_t kMinUsableSize = 480;

// Offsets of the file header fields.
inline constexpr int kHeaderPageSize = 16;         // 2 bytes, see zorbel3BtreeDecodePageSize
inline constexpr int kHeaderWriteVersion = 18;     // 1 rollback journal, 2 WAL
inline constexpr int kHeaderReadVersion = 19;      // 1 rollback journal, 2 WAL
inline constexpr int kHeaderReserve = 20;          // reserved bytes at the end of each page
inline constexpr int kHeaderMaxFraction = 21;      // must be 64
inline constexpr int kHeaderMinFraction = 22;      // must be 32
inline constexpr int kHeaderLeafFraction = 23;     // must be 32
inline constexpr int kHeaderChangeCounter = 24;    // file change counter
inline constexpr int kHeaderPageCount = 28;        // database size in pages
inline constexpr int kHeaderFirstTrunk = 32;       // first free-list trunk page, 0 = none
inline constexpr int kHeaderFreePageCount = 36;    // free-list pages (meta 0)
inline constexpr int kHeaderMetaBase = 36;         // meta i is at 36 + 4 * i
inline constexpr int kHeaderVersionValidFor = 92;  // change counter for which offset 28 holds
inline constexpr int kHeaderWriterVersion = 96;    // library version of the last writer

// Meta values (zorbel3BtreeGetMeta / zorbel3BtreeUpdateMeta).
inline constexpr int kMetaFreePageCount = 0;
inline constexpr int kMetaSchemaCookie = 1;
inline constexpr int kMetaSchemaFormat = 2;
inline constexpr int kMetaDefaultCacheSize = 3;
inline constexpr int kMetaLargestRootPage = 4;
inline constexpr int kMetaTextEncoding = 5;
inline constexpr int kMetaUserVersion = 6;
inline constexpr int kMetaIncrementalVacuum = 7;
inline constexpr int kMetaApplicationId = 8;
inline constexpr int kMetaStoredCount = 9;   // meta 0 to 8 live in the header
inline constexpr int kMetaDataVersion = 15;  // not stored: the connection's data version

// Byte offset of stored meta value `index` (0 to 8) in the file header.
constexpr int zorbel3BtreeMetaOffset(int index) { return kHeaderMetaBase + 4 * index; }
static_assert(zorbel3BtreeMetaOffset(kMetaApplicationId) == 68);

// The file header as read from page 1.
struct DbFileHeader {
  uint32_t pageSize;                // 512 to 65536, a power of two
  uint32_t usableSize;              // pageSize - reserve, at least 480
  uint8_t reserve;                  // bytes reserved at the end of each page
  uint8_t writeVersion;             // offset 18
  uint8_t readVersion;              // offset 19
  bool readOnly;                    // write version above 2: open read-only
  bool wal;                         // read version 2: the database is in WAL mode
  uint32_t changeCounter;           // offset 24
  uint32_t pageCount;               // offset 28, as stored
  uint32_t firstTrunk;              // offset 32
  uint32_t versionValidFor;         // offset 92
  uint32_t writerVersion;           // offset 96
  uint32_t meta[kMetaStoredCount];  // meta 0 (free page count) to 8 (application id)
  bool autoVacuum;                  // meta 4 non-zero
  bool incrementalVacuum;           // meta 7 non-zero
};

// Decodes the page size stored at header offsets 16-17 (`high` and `low`):
// high * 256 + low * 65536, so 0x00 0x01 is 65536. Returns the page size, or 0
// when it is not a power of two from 512 to 65536.
uint32_t zorbel3BtreeDecodePageSize(uint8_t high, uint8_t low);

// Decodes and checks the file header at the start of `page1` (at least 100
// bytes; fewer is not a database). On success fills `*out` and returns
// ZORBEL_OK. Returns ZORBEL_NOTADB, with `*out` unspecified, when the magic
// text differs, the page size is impossible, the read version is above 2, the
// payload fractions are not 64, 32, 32 or the usable size is below 480.
// The schema format number (meta 2) is not judged here: the schema loader
// reports "unsupported file format" for values above 4.
[[nodiscard]] int zorbel3BtreeDecodeHeader(std::span<const uint8_t> page1, DbFileHeader* out);

// Writes the page 1 of a new, empty database (for btreeNewDatabase) into `page1`
// (at least `pageSize` bytes): the file header with the values written at
// creation and an empty table-leaf page header at offset 100. Bytes 32 to 99
// are zero apart from the auto-vacuum (offset 52) and incremental-vacuum
// (offset 64) flags.
// Requires: `pageSize` is valid and `pageSize - reserve` is at least 480.
void zorbel3BtreeInitNewHeader(std::span<uint8_t> page1, uint32_t pageSize, uint32_t reserve,
                               bool autoVacuum, bool incrementalVacuum);

// Stamps the fields the pager rewrites whenever it writes page 1: the change
// counter at offsets 24 and 92 and `versionNumber` at offset 96.
void zorbel3BtreeStampHeader(std::span<uint8_t> page1, uint32_t changeCounter,
                             uint32_t versionNumber);

// The database size in pages when the file is opened. The header's count is
// used when it is non-zero and the change counter equals offset 92; otherwise
// the size is the file length divided by the page size, rounded up. A header
// count larger than the file is ZORBEL_CORRUPT unless `recovery` is set (then
// the file length is used). Sets `*pageCount` and returns ZORBEL_OK on success.
[[nodiscard]] int zorbel3BtreePageCountAtOpen(const DbFileHeader& header, uint64_t fileBytes,
                                              bool recovery, uint32_t* pageCount);

// The page holding byte `pendingByte` of the file (the lock-byte page) for
// pages of `pageSize` bytes: pendingByte / pageSize + 1.
constexpr uint32_t zorbel3BtreeLockBytePage(uint32_t pendingByte, uint32_t pageSize) {
  return pendingByte / pageSize + 1;
}

// ---------------------------------------------------------------------------
// B-tree pages

// Page kind flag bits (header byte 0).
inline constexpr uint8_t kPageFlagIntKey = 0x01;
inline constexpr uint8_t kPageFlagZeroData = 0x02;
inline constexpr uint8_t kPageFlagLeafData = 0x04;
inline constexpr uint8_t kPageFlagLeaf = 0x08;
// The four valid kinds.
inline constexpr uint8_t kPageTableLeaf = 0x0D;
inline constexpr uint8_t kPageTableInterior = 0x05;
inline constexpr uint8_t kPageIndexLeaf = 0x0A;
inline constexpr uint8_t kPageIndexInterior = 0x02;

// Offsets inside the B-tree page header.
inline constexpr int kPageHeaderKind = 0;
inline constexpr int kPageHeaderFirstFreeBlock = 1;
inline constexpr int kPageHeaderCellCount = 3;
inline constexpr int kPageHeaderContentStart = 5;
inline constexpr int kPageHeaderFragmentedBytes = 7;
inline constexpr int kPageHeaderRightChild = 8;
inline constexpr int kLeafHeaderBytes = 8;
inline constexpr int kInteriorHeaderBytes = 12;
// Every cell occupies at least this many bytes, so a freed cell can always
// become a free block.
inline constexpr int kMinCellBytes = 4;

// Header offset of a page: 100 on page 1, else 0.
constexpr int zorbel3BtreeHeaderOffset(uint32_t pageNumber) {
  return pageNumber == 1 ? kFileHeaderBytes : 0;
}

// Embedded-payload limits of a file, from its usable size U.
struct PayloadLimits {
  uint16_t maxLocalTable;    // table leaves: U - 35
  uint16_t minLocalTable;    // (U - 12) * 32 / 255 - 23
  uint16_t maxLocalIndex;    // index pages: (U - 12) * 64 / 255 - 23
  uint16_t minLocalIndex;    // (U - 12) * 32 / 255 - 23
  uint16_t singleByteLimit;  // min(maxLocalIndex, 127)
};
// Requires: `usableSize` is 480 to 65536.
PayloadLimits zorbel3BtreePayloadLimits(uint32_t usableSize);

// The parsed header of one B-tree page and the values derived from its kind:
// the parts of the per-page record that the file format fixes.
struct PageLayout {
  uint8_t kind;               // one of the four kinds
  bool intKey;                // table page (row id keys)
  bool leaf;                  // leaf page
  bool tableLeaf;             // table leaf: cells hold row id and data
  uint8_t headerOffset;       // 100 on page 1, else 0
  uint8_t childPointerBytes;  // 4 on interior pages, 0 on leaves
  uint16_t maxLocal;          // largest payload kept whole in a cell of this kind
  uint16_t minLocal;          // smallest local part of a spilled payload
  uint16_t singleByteLimit;   // see PayloadLimits
  uint32_t pageSize;
  uint32_t usableSize;  // U
  uint16_t cellCount;
  uint32_t cellPointerOffset;  // first byte of the cell pointer array
  uint32_t firstCellByte;      // `first`: end of the cell pointer array
  uint32_t lastCellPointer;    // largest valid cell pointer
  int32_t freeBytes;           // free space on the page
};

// Parses and validates the B-tree page `page` (`pageSize` bytes) with page
// number `pageNumber` (for btreeInitPage): the kind byte, the cell count, the
// free-block chain and the free-space sum; with `cellSizeCheck` also every cell
// pointer and the extent of every cell. A content area starting inside the cell
// pointer array (negative free space) is refused as well, since inserting into
// such a page would overwrite its pointers.
// Returns ZORBEL_OK with `*out` filled, or ZORBEL_CORRUPT.
// Requires: `usableSize` is 480 to page.size().
[[nodiscard]] int zorbel3BtreeInitPageLayout(std::span<const uint8_t> page, uint32_t pageNumber,
                                             uint32_t usableSize, bool cellSizeCheck,
                                             PageLayout* out);

// The deep invariant check of one loaded B-tree page (for tests and integrity
// checking): every cell pointer is valid and its cell parses, cells and free
// blocks lie inside the content area and never overlap, and the bytes of the
// content area are exactly the cells, the free blocks and the fragmented bytes.
// Returns ZORBEL_OK or ZORBEL_CORRUPT.
// Requires: `layout` came from zorbel3BtreeInitPageLayout on this page.
[[nodiscard]] int zorbel3BtreeCheckPageLayout(const PageLayout& layout,
                                              std::span<const uint8_t> page);

// Formats `page` as an empty page of kind `kind`; with
// `secureDelete` the bytes from the header offset to U are zeroed first.
// Fills `*out` for the new page.
// Requires: `kind` is one of the four kinds; `usableSize` is 480 to page.size().
void zorbel3BtreeZeroPage(std::span<uint8_t> page, uint32_t pageNumber, uint32_t usableSize,
                          uint8_t kind, bool secureDelete, PageLayout* out);

// A parsed cell.
struct CellParse {
  int64_t key;             // the row id (table pages) or the payload size (index pages)
  const uint8_t* payload;  // first payload byte inside the cell; null on table-interior cells
  uint32_t payloadSize;    // whole payload (low 32 bits of the stored varint)
  uint16_t localBytes;     // payload bytes stored in the cell
  uint16_t cellBytes;      // bytes the cell occupies on the page (at least 4)
};

// Bytes of a payload of `payloadSize` bytes kept in a cell of a page of this
// layout: all of it up to maxLocal, else the local part of the spilled form.
inline uint32_t zorbel3BtreeLocalPayload(const PageLayout& layout, uint32_t payloadSize) {
  if (payloadSize <= layout.maxLocal) return payloadSize;
  const uint32_t minLocal = layout.minLocal;
  const uint32_t local = minLocal + (payloadSize - minLocal) % (layout.usableSize - 4);
  return local <= layout.maxLocal ? local : minLocal;
}

// Reads cell pointer `index` of a page. Returns ZORBEL_OK with `*cellOffset`
// set, or ZORBEL_CORRUPT (with `*cellOffset` 0) when the index is past the
// cell count or the pointer lies outside first..last.
// Inline: every step of every search reads one. The pointer itself is file
// bytes and is checked on every read (loading a page checks the pointers only
// when cell-size checking is on); the index check is what keeps the read
// inside the pointer array, whose extent was checked when the page was loaded.
[[nodiscard]] inline int zorbel3BtreeCellOffset(const PageLayout& layout,
                                                std::span<const uint8_t> page, uint32_t index,
                                                uint32_t* cellOffset) {
  *cellOffset = 0;
  const uint32_t pointerAt = layout.cellPointerOffset + 2 * index;
  if (index >= layout.cellCount || pointerAt + 2 > page.size()) [[unlikely]] {
    return zorbel::corruptError();
  }
  const uint32_t offset = zorbel::btreeGet2(page.data() + pointerAt);
  if (offset < layout.firstCellByte || offset > layout.lastCellPointer) [[unlikely]] {
    return zorbel::corruptError();
  }
  *cellOffset = offset;
  return ZORBEL_OK;
}

// Parses the cell at byte `cellOffset` of `page` by the rules of its kind.
// Returns ZORBEL_OK with `*out` filled, or ZORBEL_CORRUPT when the cell does
// not end within the usable area. Never reads outside `page`.
[[nodiscard]] int zorbel3BtreeParseCell(const PageLayout& layout, std::span<const uint8_t> page,
                                        uint32_t cellOffset, CellParse* out);

// The size of the cell at byte `cellOffset` of `page` when it has the short
// form of most index cells (the child pointer on interior pages, then a
// one-byte payload size, the payload whole in the cell) and ends within the
// usable area; 0 for any other cell, which the caller parses with
// zorbel3BtreeParseCell. Inline for the gathering pass of a redistribution,
// which sizes every cell of three pages.
inline uint32_t zorbel3BtreeShortIndexCellBytes(const PageLayout& layout, const uint8_t* page,
                                                uint32_t cellOffset) {
  if (layout.intKey || cellOffset + layout.childPointerBytes >= layout.usableSize) return 0;
  const uint32_t payloadSize = page[cellOffset + layout.childPointerBytes];
  if (payloadSize >= 0x80 || payloadSize > layout.maxLocal) return 0;
  uint32_t cellBytes = layout.childPointerBytes + 1 + payloadSize;
  if (cellBytes < static_cast<uint32_t>(kMinCellBytes)) cellBytes = kMinCellBytes;
  return cellOffset + cellBytes <= layout.usableSize ? cellBytes : 0;
}

// The first overflow page number of a parsed cell whose payload spills
// (localBytes < payloadSize), read from the last 4 bytes of the cell.
uint32_t zorbel3BtreeCellOverflowPage(const CellParse& cell);

// Encodes a cell for a page of this layout into `out` (which must hold at
// least zorbel3BtreeCellBytes of it). `key` is the row id (table pages),
// `leftChild` the left child (interior pages), `payload` the whole payload
// (ignored on table-interior pages) and `overflowPage` the first overflow page
// when the payload spills. Returns the bytes written (the cell size).
uint32_t zorbel3BtreeEncodeCell(const PageLayout& layout, uint8_t* out, int64_t key,
                                uint32_t leftChild, std::span<const uint8_t> payload,
                                uint32_t overflowPage);

// The size a cell with this key and payload size takes on a page of this
// layout, at least 4.
uint32_t zorbel3BtreeCellBytes(const PageLayout& layout, int64_t key, uint32_t payloadSize);

// ---------------------------------------------------------------------------
// Overflow pages: bytes 0-3 the next page (0 on the last), then U - 4 bytes.

inline constexpr int kOverflowHeaderBytes = 4;
inline uint32_t zorbel3BtreeOverflowNext(std::span<const uint8_t> page) {
  return zorbel::btreeGet4(page.data());
}
constexpr uint32_t zorbel3BtreeOverflowCapacity(uint32_t usableSize) { return usableSize - 4; }

// ---------------------------------------------------------------------------
// Free-list trunk pages: bytes 0-3 the next trunk, 4-7 the leaf count L, then
// L 4-byte leaf page numbers.

// Most leaves a trunk may carry (U / 4 - 2); more is corruption.
constexpr uint32_t zorbel3BtreeTrunkMaxLeaves(uint32_t usableSize) { return usableSize / 4 - 2; }
// A freed page is appended to the first trunk only while it has fewer leaves
// than this (U / 4 - 8); otherwise the freed page becomes the new first trunk.
constexpr uint32_t zorbel3BtreeTrunkAppendLimit(uint32_t usableSize) { return usableSize / 4 - 8; }

// Decodes a trunk page. Returns ZORBEL_OK with the next trunk and leaf count
// set, or ZORBEL_CORRUPT when the leaf count exceeds U / 4 - 2.
[[nodiscard]] int zorbel3BtreeDecodeTrunk(std::span<const uint8_t> page, uint32_t usableSize,
                                          uint32_t* nextTrunk, uint32_t* leafCount);
// Leaf `index` of a trunk whose count was checked by zorbel3BtreeDecodeTrunk.
inline uint32_t zorbel3BtreeTrunkLeaf(std::span<const uint8_t> page, uint32_t index) {
  return zorbel::btreeGet4(page.data() + 8 + 4 * index);
}
// Formats `page` as an empty trunk pointing at `nextTrunk`.
void zorbel3BtreeInitTrunk(std::span<uint8_t> page, uint32_t nextTrunk);
// Appends leaf `leafPage` to a trunk holding `leafCount` (< the append limit)
// leaves.
void zorbel3BtreeTrunkAppend(std::span<uint8_t> page, uint32_t leafCount, uint32_t leafPage);

// ---------------------------------------------------------------------------
// Pointer-map pages (auto-vacuum databases): 5-byte entries, a type byte and
// a 4-byte parent page number.

inline constexpr uint8_t kPtrmapRootPage = 1;
inline constexpr uint8_t kPtrmapFreePage = 2;
inline constexpr uint8_t kPtrmapOverflow1 = 3;
inline constexpr uint8_t kPtrmapOverflow2 = 4;
inline constexpr uint8_t kPtrmapBtree = 5;
inline constexpr int kPtrmapEntryBytes = 5;

// The pointer-map page that holds the entry of page `pageNumber` (>= 2), for
// usable size `usableSize` and lock-byte page `lockBytePage`.
uint32_t zorbel3BtreePtrmapPage(uint32_t usableSize, uint32_t lockBytePage, uint32_t pageNumber);
// True when `pageNumber` is itself a pointer-map page.
bool zorbel3BtreeIsPtrmapPage(uint32_t usableSize, uint32_t lockBytePage, uint32_t pageNumber);
// Byte offset of the entry of `pageNumber` inside its map page `mapPage`.
// Returns ZORBEL_OK with `*offset` set, or ZORBEL_CORRUPT when the page has no
// entry (it is itself a map page, or it precedes its map page).
[[nodiscard]] int zorbel3BtreePtrmapOffset(uint32_t usableSize, uint32_t mapPage,
                                           uint32_t pageNumber, uint32_t* offset);
// Reads the entry at `offset` of a map page. Returns ZORBEL_OK with type and
// parent set, or ZORBEL_CORRUPT for a type of 0 or above 5 or an offset past U.
[[nodiscard]] int zorbel3BtreePtrmapDecode(std::span<const uint8_t> mapPage, uint32_t usableSize,
                                           uint32_t offset, uint8_t* type, uint32_t* parent);
// Writes an entry. Returns true when the bytes changed (the caller dirties the
// page only then), false when the entry already held this type and parent.
// Requires: `offset` + 5 <= U and `type` is 1 to 5.
bool zorbel3BtreePtrmapEncode(std::span<uint8_t> mapPage, uint32_t offset, uint8_t type,
                              uint32_t parent);
