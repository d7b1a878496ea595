// The database file format: the file header (creation, decoding, rejection of
// what is not a database), page-count rules at open, payload limits and the
// local/overflow split, B-tree page validation on crafted corrupt pages, cell
// encoding and parsing for every page kind, free-list trunks, pointer-map
// geometry, and a random-bytes loop that must never read outside a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The buffer starts as 0xAB rather than zero, so a header byte the initialiser forgets to write
// shows up as garbage. The checks for zero meta values and for zeros at offsets 72 to 99 depend on
// this.
Bytes newPage1(uint32_t pageSize, uint32_t reserve = 0, bool autoVacuum = false,
               bool incremental = false) {
  Bytes page(pageSize, 0xAB);
  zorbel3BtreeInitNewHeader(page, pageSize, reserve, autoVacuum, incremental);
  return page;
}

// ---------------------------------------------------------------------------
// File header

TEST(FileHeader, NewDatabaseHeaderRoundTrips) {
  struct Case {
    uint32_t pageSize;
    uint32_t reserve;
    bool autoVacuum;
    bool incremental;
  };
  // The 512/32 case leaves 480 usable bytes, the smallest usable size the decoder takes in these
  // tests. The 65536 case covers values that do not fit a two-byte field.
  const Case cases[] = {{512, 0, false, false},   {1024, 0, true, false},
                        {4096, 0, true, true},    {4096, 16, false, false},
                        {65536, 0, false, false}, {512, 32, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "page size " << c.pageSize << " reserve " << c.reserve);
    Bytes page = newPage1(c.pageSize, c.reserve, c.autoVacuum, c.incremental);
    EXPECT_EQ(std::memcmp(page.data(), "Zorbel format 3\0", 16), 0);
    DbFileHeader header;
    ASSERT_EQ(zorbel3BtreeDecodeHeader(page, &header), ZORBEL_OK);
    EXPECT_EQ(header.pageSize, c.pageSize);
    EXPECT_EQ(header.usableSize, c.pageSize - c.reserve);
    EXPECT_EQ(header.writeVersion, 1);
    EXPECT_EQ(header.readVersion, 1);
    EXPECT_FALSE(header.readOnly);
    EXPECT_FALSE(header.wal);
    EXPECT_EQ(header.pageCount, 1u);
    EXPECT_EQ(header.changeCounter, 0u);
    EXPECT_EQ(header.autoVacuum, c.autoVacuum);
    EXPECT_EQ(header.incrementalVacuum, c.incremental);
    for (int i = 0; i < kMetaStoredCount; i++) {
      // These two slots are skipped because the cases with auto-vacuum may store non-zero values
      // there. The flags decoded from the header are compared above instead.
      if (i == kMetaLargestRootPage || i == kMetaIncrementalVacuum) continue;
      EXPECT_EQ(header.meta[i], 0u) << "meta " << i;
    }
    // Bytes 72 to 99 are zero; the empty table leaf follows at offset 100.
    for (int i = 72; i < 100; i++) EXPECT_EQ(page[i], 0) << "offset " << i;
    PageLayout layout;
    ASSERT_EQ(zorbel3BtreeInitPageLayout(page, 1, header.usableSize, true, &layout), ZORBEL_OK);
    EXPECT_EQ(layout.kind, kPageTableLeaf);
    EXPECT_EQ(layout.cellCount, 0);
    // Page 1 loses 100 bytes to the file header and 8 to the leaf header before any cell space
    // begins. For 512 with reserve 32 that leaves 480 - 108 = 372 free bytes.
    EXPECT_EQ(layout.freeBytes, static_cast<int32_t>(header.usableSize - 108));
    const uint32_t contentStart = zorbel::btreeGet2(page.data() + 105);
    // The content start is a two-byte field at offset 5 of the B-tree header, here 100 + 5. It
    // holds the usable size of an empty page, so 65536 wraps to 0 and 4096 with reserve 16 gives
    // 4080.
    EXPECT_EQ(contentStart, (c.pageSize - c.reserve) & 0xFFFF);
  }
}

TEST(FileHeader, PageSizeEncoding) {
  struct Case {
    uint8_t high, low;
    uint32_t expected;  // 0: rejected
  };
  // The high byte counts in units of 256 and the low byte in units of 65536, which is how 0x00
  // 0x01 comes to mean 65536. The rejected pairs include 256 (too small), 768 (not a power of
  // two), 65792 and 131072 (too large).
  const Case cases[] = {{0x02, 0x00, 512},   {0x04, 0x00, 1024},  {0x10, 0x00, 4096},
                        {0x80, 0x00, 32768}, {0x00, 0x01, 65536}, {0x01, 0x01, 0},
                        {0x00, 0x00, 0},     {0x01, 0x00, 0},     {0x03, 0x00, 0},
                        {0xFF, 0xFF, 0},     {0x00, 0x02, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.high} << " " << int{c.low});
    EXPECT_EQ(zorbel3BtreeDecodePageSize(c.high, c.low), c.expected);
  }
}

TEST(FileHeader, RejectsWhatIsNotADatabase) {
  struct Case {
    const char* what;
    int offset;
    uint8_t value;
    int expected;
  };
  // Each row changes a single byte of a valid 512-byte page, so the result can only come from that
  // byte. Offset 20 is the reserved byte count: 512 - 40 = 472 is refused, while 512 - 32 = 480 is
  // the accepted limit.
  const Case cases[] = {
      {"magic text", 3, 'X', ZORBEL_NOTADB},
      {"magic terminator", 15, ' ', ZORBEL_NOTADB},
      {"page size 256", 16, 0x01, ZORBEL_NOTADB},    // 0x01 0x00: below 512
      {"page size 66048", 17, 0x01, ZORBEL_NOTADB},  // 0x02 0x01: above 65536
      {"read version 3", 19, 3, ZORBEL_NOTADB},
      {"read version 2 is WAL", 19, 2, ZORBEL_OK},
      {"write version 3 is read-only", 18, 3, ZORBEL_OK},
      {"max fraction", 21, 65, ZORBEL_NOTADB},
      {"min fraction", 22, 31, ZORBEL_NOTADB},
      {"leaf fraction", 23, 0, ZORBEL_NOTADB},
      {"usable size 472", 20, 40, ZORBEL_NOTADB},
      {"usable size 480", 20, 32, ZORBEL_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The page is rebuilt for each case, otherwise a corrupt byte from an earlier row would decide
    // the later results.
    Bytes page = newPage1(512);
    page[c.offset] = c.value;
    DbFileHeader header;
    EXPECT_EQ(zorbel3BtreeDecodeHeader(page, &header), c.expected);
    if (c.expected != ZORBEL_OK) continue;
    // Among the accepted rows the offset alone identifies the case: 19 is the WAL row, 18 the
    // read-only row and 20 the row with reserved bytes. Each property must be set in its own row
    // and stay unset in the other two.
    EXPECT_EQ(header.wal, c.offset == 19);
    EXPECT_EQ(header.readOnly, c.offset == 18);
    EXPECT_EQ(header.usableSize, c.offset == 20 ? 480u : 512u);
  }
  Bytes page = newPage1(512);
  DbFileHeader header;
  // The page itself is valid, but 99 bytes is one short of the 100-byte header, so the length has
  // to be checked before the fields are decoded.
  EXPECT_EQ(zorbel3BtreeDecodeHeader(std::span(page).first(99), &header), ZORBEL_NOTADB);
}

TEST(FileHeader, StampWritesCounterAndVersion) {
  Bytes page = newPage1(1024);
  // The four bytes of the counter all differ, so one that is lost or misplaced changes the value
  // read back. The same number must land in both the change counter and the valid-for field,
  // because their equality is what makes the stored page count count as current at open.
  zorbel3BtreeStampHeader(page, 0x01020304, 3017000);
  DbFileHeader header;
  ASSERT_EQ(zorbel3BtreeDecodeHeader(page, &header), ZORBEL_OK);
  EXPECT_EQ(header.changeCounter, 0x01020304u);
  EXPECT_EQ(header.versionValidFor, 0x01020304u);
  EXPECT_EQ(header.writerVersion, 3017000u);
}

TEST(FileHeader, PageCountAtOpen) {
  struct Case {
    uint32_t stored, counter, validFor;
    uint64_t fileBytes;
    bool recovery;
    int rc;
    uint32_t expected;
  };
  // The stored count is used only if it is non-zero and counter equals validFor; otherwise the
  // file length decides. With 1024-byte pages, 5 * 1024 + 1 bytes rounds up to 6 pages, so a
  // partial last page is counted.
  const Case cases[] = {
      {5, 7, 7, 5 * 1024, false, ZORBEL_OK, 5},       // header count valid
      {3, 7, 7, 5 * 1024, false, ZORBEL_OK, 3},       // smaller than the file: trusted
      {0, 7, 7, 5 * 1024, false, ZORBEL_OK, 5},       // zero: from the file length
      {9, 7, 6, 5 * 1024 + 1, false, ZORBEL_OK, 6},   // stale counter: file length, rounded up
      {9, 7, 7, 5 * 1024, false, ZORBEL_CORRUPT, 0},  // larger than the file
      {9, 7, 7, 5 * 1024, true, ZORBEL_OK, 5},        // ... tolerated in recovery
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stored " << c.stored << " file " << c.fileBytes);
    // The header is filled in by hand instead of decoded, which allows any mix of count and
    // counters. Only the four fields set here differ from zero.
    DbFileHeader header{};
    header.pageSize = 1024;
    header.pageCount = c.stored;
    header.changeCounter = c.counter;
    header.versionValidFor = c.validFor;
    uint32_t count = 0;
    EXPECT_EQ(zorbel3BtreePageCountAtOpen(header, c.fileBytes, c.recovery, &count), c.rc);
    // The count is compared only on success, so the 0 in the corrupt row is a filler and says
    // nothing about what the call leaves in the output.
    if (c.rc == ZORBEL_OK) {
      EXPECT_EQ(count, c.expected);
    }
  }
}

TEST(FileHeader, LockBytePage) {
  // Pages are numbered from 1, so the page holding a byte is offset / page size + 1: 0x40000000 /
  // 4096 = 262144, which gives page 262145.
  EXPECT_EQ(zorbel3BtreeLockBytePage(0x40000000, 4096), 262145u);
  EXPECT_EQ(zorbel3BtreeLockBytePage(0x40000000, 1024), 1048577u);
}

// ---------------------------------------------------------------------------
// Payload limits and the local/overflow split

TEST(Payload, LimitsByUsableSize) {
  struct Case {
    uint32_t usable;
    uint16_t maxTable, minLocal, maxIndex, singleByte;
  };
  // For 4096 the table maximum is 4096 - 35 = 4061. The minimum is 4084 * 32 / 255 - 23 = 489 and
  // the index maximum 4084 * 64 / 255 - 23 = 1002, with integer division. The single-byte limit is
  // the index maximum capped at 127, so it drops below 127 only for the 512 and 480 rows.
  const Case cases[] = {{4096, 4061, 489, 1002, 127},
                        {1024, 989, 103, 230, 127},
                        {512, 477, 39, 102, 102},
                        {480, 445, 35, 94, 94},
                        {65536, 65501, 8199, 16422, 127}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usable);
    PayloadLimits limits = zorbel3BtreePayloadLimits(c.usable);
    EXPECT_EQ(limits.maxLocalTable, c.maxTable);
    EXPECT_EQ(limits.minLocalTable, c.minLocal);
    EXPECT_EQ(limits.minLocalIndex, c.minLocal);
    EXPECT_EQ(limits.maxLocalIndex, c.maxIndex);
    EXPECT_EQ(limits.singleByteLimit, c.singleByte);
  }
}

TEST(Payload, LocalSplit) {
  Bytes page(4096, 0);
  PageLayout table, index;
  // Both layouts are made on the same buffer, and the second call overwrites the first page
  // header. That does no harm here because the split is computed from the layout alone.
  zorbel3BtreeZeroPage(page, 2, 4096, kPageTableLeaf, false, &table);
  zorbel3BtreeZeroPage(page, 2, 4096, kPageIndexLeaf, false, &index);
  struct Case {
    const PageLayout* layout;
    uint32_t payload;
    uint32_t local;
  };
  // The divisor 4092 is the usable size less 4 bytes on each overflow page. A payload over the
  // maximum keeps K = min + (payload - min) mod 4092 bytes locally if that fits, and the minimum
  // if not. For the index row of 100000, 99511 mod 4092 = 1303 and 489 + 1303 = 1792, which
  // exceeds 1002, so 489 bytes stay.
  const Case cases[] = {
      {&table, 0, 0},       {&table, 4061, 4061},  // whole payload up to max local
      {&table, 4062, 489},                         // K = 4062 > max local: min local
      {&table, 5000, 908},                         // K = 489 + 4511 mod 4092
      {&table, 8153, 4061},                        // K = 489 + 7664 mod 4092 = 4061, just fits
      {&index, 1002, 1002}, {&index, 1003, 489},
      {&index, 5000, 908},  {&index, 100000, 489},  // K = 1792 > max local
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "payload " << c.payload << " table " << c.layout->intKey);
    EXPECT_EQ(zorbel3BtreeLocalPayload(*c.layout, c.payload), c.local);
  }
}

// ---------------------------------------------------------------------------
// Cells

struct CellCase {
  uint8_t kind;
  int64_t key;
  uint32_t leftChild;
  uint32_t payloadSize;
};

TEST(Cells, EncodeParseRoundTripEveryKind) {
  const uint32_t usable = 1024;
  // The sizes sit on both sides of the local limits for 1024 usable bytes: 989 and 990 for table
  // leaves, 230 and 231 for index pages. Negative and extreme keys exercise the longest key
  // encodings.
  const CellCase cases[] = {
      {kPageTableLeaf, 1, 0, 0},
      {kPageTableLeaf, -5, 0, 10},
      {kPageTableLeaf, INT64_MAX, 0, 989},
      {kPageTableLeaf, 7, 0, 990},
      {kPageTableLeaf, 8, 0, 5000},
      {kPageTableInterior, 3, 77, 0},
      {kPageTableInterior, INT64_MIN, 9, 0},
      {kPageIndexLeaf, 0, 0, 1},
      {kPageIndexLeaf, 0, 0, 230},
      {kPageIndexLeaf, 0, 0, 231},
      {kPageIndexInterior, 0, 12345, 3},
      {kPageIndexInterior, 0, 5, 2000},
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int{c.kind} << " payload " << c.payloadSize);
    Bytes page(usable, 0);
    PageLayout layout;
    zorbel3BtreeZeroPage(page, 2, usable, c.kind, false, &layout);
    Bytes payload(c.payloadSize);
    // The pattern repeats only after 256 bytes, so a payload copied from a position shifted by a
    // few bytes does not compare equal.
    for (uint32_t i = 0; i < c.payloadSize; i++) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    const uint32_t expectedBytes = zorbel3BtreeCellBytes(layout, c.key, c.payloadSize);
    // A cell takes at least 4 bytes even if its content is shorter, because a freed cell must have
    // room for the next offset and size of a free block. The first case needs only one size byte
    // and one key byte, yet still occupies 4.
    EXPECT_GE(expectedBytes, 4u);
    // The cell is placed flush against the end of the page, so a size that is computed too small
    // would make the encoder write past the buffer.
    const uint32_t offset = usable - expectedBytes;
    // The overflow page number 4242 is passed for every cell, but it is read back only for those
    // whose payload spills.
    const uint32_t written =
        zorbel3BtreeEncodeCell(layout, page.data() + offset, c.key, c.leftChild, payload, 4242);
    EXPECT_EQ(written, expectedBytes);

    CellParse cell;
    ASSERT_EQ(zorbel3BtreeParseCell(layout, page, offset, &cell), ZORBEL_OK);
    EXPECT_EQ(cell.cellBytes, expectedBytes);
    if (!layout.leaf) {
      EXPECT_EQ(zorbel::btreeGet4(page.data() + offset), c.leftChild);
    }
    // An interior table cell consists of the 4-byte child pointer and the key, so the payload
    // checks below do not apply to it.
    if (c.kind == kPageTableInterior) {
      EXPECT_EQ(cell.key, c.key);
      continue;
    }
    EXPECT_EQ(cell.payloadSize, c.payloadSize);
    // Index cells have no rowid, and the parser reports the payload size in the key field for
    // them.
    EXPECT_EQ(cell.key, layout.intKey ? c.key : static_cast<int64_t>(c.payloadSize));
    EXPECT_EQ(cell.localBytes, zorbel3BtreeLocalPayload(layout, c.payloadSize));
    EXPECT_EQ(Bytes(cell.payload, cell.payload + cell.localBytes),
              Bytes(payload.begin(), payload.begin() + cell.localBytes));
    if (cell.localBytes < cell.payloadSize) {
      EXPECT_EQ(zorbel3BtreeCellOverflowPage(cell), 4242u);
    }
  }
}

TEST(Cells, ParseRejectsCellsOverrunningThePage) {
  const uint32_t usable = 1024;
  Bytes page(usable, 0);
  PageLayout layout;
  zorbel3BtreeZeroPage(page, 2, usable, kPageTableLeaf, false, &layout);
  struct Case {
    const char* what;
    uint32_t offset;
    Bytes bytes;
  };
  // In the first row 0x20 announces 32 payload bytes where only 10 bytes of page remain. In the
  // next two rows each 0xFF has its high bit set, so the varint asks for another byte beyond the
  // page end. The last row has no bytes to write, since offset 1024 is already outside.
  const Case cases[] = {
      {"payload runs past U", usable - 10, {0x20, 0x01}},
      {"rowid varint cut by the end", usable - 3, {0x01, 0xFF, 0xFF}},
      {"size varint cut by the end", usable - 2, {0xFF, 0xFF}},
      {"offset at U", usable, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes copy = page;
    std::copy(c.bytes.begin(), c.bytes.end(), copy.begin() + c.offset);
    CellParse cell;
    EXPECT_EQ(zorbel3BtreeParseCell(layout, copy, c.offset, &cell), ZORBEL_CORRUPT);
  }
}

// ---------------------------------------------------------------------------
// Page validation

// A 1024-byte index-leaf page with three 10-byte cells at the end of the page
// and one 8-byte free block between the content area and the cells.
Bytes validPage() {
  Bytes page(1024, 0);
  PageLayout layout;
  zorbel3BtreeZeroPage(page, 2, 1024, kPageIndexLeaf, false, &layout);
  // Nine payload bytes plus one size byte give the 10-byte cells that the offsets below rely on.
  Bytes payload(9, 0x55);
  // The cells occupy 1014 to 1023, 1004 to 1013 and 986 to 995, which leaves exactly 996 to 1003
  // for the free block. The corruption tests patch this page by absolute offset, so moving
  // anything here means recomputing their tables.
  const uint32_t cellOffsets[] = {1014, 1004, 986};
  for (uint32_t offset : cellOffsets) {
    zorbel3BtreeEncodeCell(layout, page.data() + offset, 0, 0, payload, 0);
  }
  // The header fields patched here and in the tests are the first free block at offset 1, the cell
  // count at 3, the content start at 5 and the fragment byte count at 7. The pointer array follows
  // at 8 on a leaf.
  zorbel::btreePut2(page.data() + 3, 3);
  for (int i = 0; i < 3; i++) zorbel::btreePut2(page.data() + 8 + 2 * i, cellOffsets[i]);
  zorbel::btreePut2(page.data() + 5, 986);
  // A free block at 996 of 8 bytes (between cells 986..995 and 1004).
  zorbel::btreePut2(page.data() + 1, 996);
  // A free block begins with the offset of the next block, where 0 ends the chain, followed by its
  // own size including these 4 bytes.
  zorbel::btreePut2(page.data() + 996, 0);
  zorbel::btreePut2(page.data() + 998, 8);
  return page;
}

TEST(PageLayoutTest, ValidPageAndItsFreeSpace) {
  Bytes page = validPage();
  for (bool check : {false, true}) {
    PageLayout layout;
    ASSERT_EQ(zorbel3BtreeInitPageLayout(page, 2, 1024, check, &layout), ZORBEL_OK);
    EXPECT_EQ(layout.cellCount, 3);
    EXPECT_EQ(layout.firstCellByte, 14u);
    // The gap between the end of the pointer array at 14 and the content start at 986 is 972
    // bytes. With the 8-byte free block the total is 980.
    EXPECT_EQ(layout.freeBytes, 986 + 8 - 14);
    for (uint32_t i = 0; i < 3; i++) {
      uint32_t offset;
      ASSERT_EQ(zorbel3BtreeCellOffset(layout, page, i, &offset), ZORBEL_OK);
      CellParse cell;
      ASSERT_EQ(zorbel3BtreeParseCell(layout, page, offset, &cell), ZORBEL_OK);
      EXPECT_EQ(cell.payloadSize, 9u);
    }
    uint32_t offset;
    // Index 3 equals the cell count and is the first invalid one. The two bytes it would select
    // lie past the pointer array and are not a pointer.
    EXPECT_EQ(zorbel3BtreeCellOffset(layout, page, 3, &offset), ZORBEL_CORRUPT);
  }
}

TEST(PageLayoutTest, RejectsCraftedCorruption) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint16_t>> put2;  // offset, value
    std::vector<std::pair<int, uint8_t>> put1;
    bool onlyWithCellCheck;
  };
  // A cell needs at least 4 bytes plus a 2-byte pointer, so a 1024-byte page holds at most 1016 /
  // 6 = 169 cells and 170 is refused. A block or cell can start no later than 1020, which makes
  // 1021 the first bad offset. A pointer to 1015 hits a payload byte 0x55, read as a size of 85,
  // and 1015 + 1 + 85 runs past 1024. A block at 996 that names itself as next would make a chain
  // walk endless.
  const Case cases[] = {
      {"kind 0", {}, {{0, 0x00}}, false},
      {"kind 0x0B", {}, {{0, 0x0B}}, false},
      {"kind 0x0F", {}, {{0, 0x0F}}, false},
      {"too many cells", {{3, (1024 - 8) / 6 + 1}}, {}, false},
      {"free block before first", {{1, 12}}, {}, false},
      {"free block past last", {{1, 1021}}, {}, false},
      {"free block chain not ascending", {{996, 996}}, {}, false},
      {"free blocks touching", {{996, 1001}, {1001, 0}, {1003, 4}}, {}, false},
      {"last free block past U", {{998, 40}}, {}, false},
      {"free space above U", {{998, 8}}, {{7, 255}}, false},
      {"content start inside the pointer array", {{5, 10}, {1, 0}}, {}, false},
      {"cell pointer below first", {{8, 12}}, {}, true},
      {"cell pointer past last", {{10, 1021}}, {}, true},
      {"cell running past U", {{12, 1015}}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes page = validPage();
    for (auto [offset, value] : c.put2) zorbel::btreePut2(page.data() + offset, value);
    for (auto [offset, value] : c.put1) page[offset] = value;
    PageLayout layout;
    EXPECT_EQ(zorbel3BtreeInitPageLayout(page, 2, 1024, true, &layout), ZORBEL_CORRUPT);
    // This second load must come last because the loop below uses its layout. Header and
    // free-block damage is caught in both modes, while bad cell pointers are noticed at load only
    // if the cell check is on.
    EXPECT_EQ(zorbel3BtreeInitPageLayout(page, 2, 1024, false, &layout),
              c.onlyWithCellCheck ? ZORBEL_OK : ZORBEL_CORRUPT);
    if (c.onlyWithCellCheck) {
      // Even unchecked pages never hand out a bad pointer or an overrunning cell.
      bool sawCorrupt = false;
      for (uint32_t i = 0; i < layout.cellCount; i++) {
        uint32_t offset;
        CellParse cell;
        // The order matters: the offset is meaningful only after the first call succeeds, and the
        // short circuit keeps the parser from running on an unset one.
        if (zorbel3BtreeCellOffset(layout, page, i, &offset) != ZORBEL_OK ||
            zorbel3BtreeParseCell(layout, page, offset, &cell) != ZORBEL_OK) {
          sawCorrupt = true;
        }
      }
      EXPECT_TRUE(sawCorrupt);
    }
  }
}

TEST(PageLayoutTest, DeepCheckAccountsForEveryByte) {
  {
    Bytes page = validPage();
    PageLayout layout;
    ASSERT_EQ(zorbel3BtreeInitPageLayout(page, 2, 1024, true, &layout), ZORBEL_OK);
    EXPECT_EQ(zorbel3BtreeCheckPageLayout(layout, page), ZORBEL_OK);
  }
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint16_t>> put2;
    std::vector<std::pair<int, uint8_t>> put1;
  };
  // The load-time check looks at each cell and block separately, so overlaps and gaps between them
  // get through. A block size of 6, for example, leaves bytes 1002 and 1003 belonging to nothing,
  // and a fragment count of 2 claims two loose bytes that do not exist. In the last row the cell
  // at 986 lies below the declared start 990.
  const Case cases[] = {
      {"two pointers to one cell", {{10, 1014}}, {}},
      {"free block over a cell", {{1, 1004}, {1004, 0}, {1006, 8}}, {}},
      {"fragment count wrong", {}, {{7, 2}}},
      {"lost bytes (free block too small)", {{998, 6}}, {}},
      {"cell above the content start", {{5, 990}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes page = validPage();
    for (auto [offset, value] : c.put2) zorbel::btreePut2(page.data() + offset, value);
    for (auto [offset, value] : c.put1) page[offset] = value;
    PageLayout layout;
    // Each of these passes the load-time checks; only the deep check sees it.
    ASSERT_EQ(zorbel3BtreeInitPageLayout(page, 2, 1024, true, &layout), ZORBEL_OK);
    EXPECT_EQ(zorbel3BtreeCheckPageLayout(layout, page), ZORBEL_CORRUPT);
  }
  // Pages built by zeroPage and a run of appended cells stay consistent.
  Bytes page(4096, 0);
  PageLayout layout;
  // On page 1 the B-tree header sits behind the 100-byte file header, so the count is at 103, the
  // content start at 105 and the pointer array at 108.
  zorbel3BtreeZeroPage(page, 1, 4096, kPageTableLeaf, false, &layout);
  uint32_t contentStart = 4096;
  for (int i = 0; i < 40; i++) {
    // The sizes vary between 0 and 96 bytes and begin with an empty payload, so cells padded to
    // the minimum size are part of the accounting too.
    Bytes payload(static_cast<size_t>(i * 13 % 97));
    const uint32_t bytes = zorbel3BtreeCellBytes(layout, i, static_cast<uint32_t>(payload.size()));
    // Cells are stacked downwards from the page end without gaps. The page therefore needs no free
    // blocks and no fragments, and its free space is just the gap after the 40 two-byte pointers.
    contentStart -= bytes;
    zorbel3BtreeEncodeCell(layout, page.data() + contentStart, i, 0, payload, 0);
    zorbel::btreePut2(page.data() + 108 + 2 * i, contentStart);
  }
  zorbel::btreePut2(page.data() + 103, 40);
  zorbel::btreePut2(page.data() + 105, contentStart);
  ASSERT_EQ(zorbel3BtreeInitPageLayout(page, 1, 4096, true, &layout), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeCheckPageLayout(layout, page), ZORBEL_OK);
  EXPECT_EQ(layout.freeBytes, static_cast<int32_t>(contentStart - 108 - 80));
}

TEST(PageLayoutTest, ZeroPageEveryKindAndSize) {
  for (uint32_t size : {512u, 4096u, 65536u}) {
    for (uint8_t kind : {kPageTableLeaf, kPageTableInterior, kPageIndexLeaf, kPageIndexInterior}) {
      for (uint32_t pageNumber : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << size << " kind " << int{kind} << " page " << pageNumber);
        // The 0xEE fill stands for stale page content. If zeroing left any header field untouched,
        // the reload below would see a bogus cell count or free block.
        Bytes page(size, 0xEE);
        PageLayout zeroed;
        zorbel3BtreeZeroPage(page, pageNumber, size, kind, true, &zeroed);
        const uint32_t hdr = pageNumber == 1 ? 100 : 0;
        // Interior pages have a 12-byte header, 4 bytes more than leaves, so their pointer array
        // starts later and an empty page has 4 fewer free bytes.
        const uint32_t headerBytes = (kind & kPageFlagLeaf) ? 8 : 12;
        EXPECT_EQ(zeroed.freeBytes, static_cast<int32_t>(size - hdr - headerBytes));
        EXPECT_EQ(zorbel::btreeGet2(page.data() + hdr + 5), size & 0xFFFF);
        if (pageNumber == 1) {
          EXPECT_EQ(page[0], 0xEE);  // the file header is left alone
        }
        PageLayout loaded;
        ASSERT_EQ(zorbel3BtreeInitPageLayout(page, pageNumber, size, true, &loaded), ZORBEL_OK);
        // The layout filled in while zeroing and the one computed from the bytes must agree, since
        // callers may continue with either.
        EXPECT_EQ(loaded.freeBytes, zeroed.freeBytes);
        EXPECT_EQ(loaded.intKey, (kind & kPageFlagIntKey) != 0);
        EXPECT_EQ(loaded.leaf, (kind & kPageFlagLeaf) != 0);
        EXPECT_EQ(loaded.childPointerBytes, loaded.leaf ? 0 : 4);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Free-list trunks

TEST(FreeList, TrunkLimits) {
  // A trunk page holds the next trunk number and the leaf count, 4 bytes each, then 4-byte leaf
  // numbers: 1024 / 4 - 2 = 254. The append limit is 6 lower, but pages filled up to 254 must
  // still decode.
  EXPECT_EQ(zorbel3BtreeTrunkMaxLeaves(1024), 254u);
  EXPECT_EQ(zorbel3BtreeTrunkAppendLimit(1024), 248u);
  Bytes page(1024, 0);
  zorbel3BtreeInitTrunk(page, 17);
  for (uint32_t i = 0; i < 254; i++) zorbel3BtreeTrunkAppend(page, i, 100 + i);
  uint32_t next = 0, count = 0;
  ASSERT_EQ(zorbel3BtreeDecodeTrunk(page, 1024, &next, &count), ZORBEL_OK);
  EXPECT_EQ(next, 17u);
  EXPECT_EQ(count, 254u);
  EXPECT_EQ(zorbel3BtreeTrunkLeaf(page, 253), 353u);
  // The leaf count is stored at offset 4. At 255 the last entry would end at 8 + 4 * 255 = 1028,
  // beyond the page.
  zorbel::btreePut4(page.data() + 4, 255);
  EXPECT_EQ(zorbel3BtreeDecodeTrunk(page, 1024, &next, &count), ZORBEL_CORRUPT);
}

// ---------------------------------------------------------------------------
// Pointer maps

TEST(PointerMap, Geometry) {
  const uint32_t lockByte = zorbel3BtreeLockBytePage(0x40000000, 1024);
  struct Case {
    uint32_t page;
    uint32_t mapPage;
    int rc;
    uint32_t offset;
  };
  // Entries are 5 bytes, so a 1024-byte map page holds 204 and map pages recur every 205 pages: 2,
  // 207, 412. Page 206 is the last one covered by map page 2, at 5 * (206 - 2 - 1) = 1015. A map
  // page maps to itself and has no entry, so asking for its offset fails.
  const Case cases[] = {{3, 2, ZORBEL_OK, 0},          {206, 2, ZORBEL_OK, 1015},
                        {207, 207, ZORBEL_CORRUPT, 0}, {208, 207, ZORBEL_OK, 0},
                        {412, 412, ZORBEL_CORRUPT, 0}, {2, 2, ZORBEL_CORRUPT, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(zorbel3BtreePtrmapPage(1024, lockByte, c.page), c.mapPage);
    EXPECT_EQ(zorbel3BtreeIsPtrmapPage(1024, lockByte, c.page), c.page == c.mapPage);
    uint32_t offset = 99;
    EXPECT_EQ(zorbel3BtreePtrmapOffset(1024, c.mapPage, c.page, &offset), c.rc);
    if (c.rc == ZORBEL_OK) {
      EXPECT_EQ(offset, c.offset);
    }
  }
  // Page 1 comes before the first map page and belongs to no group.
  EXPECT_FALSE(zorbel3BtreeIsPtrmapPage(1024, lockByte, 1));
}

TEST(PointerMap, LockBytePageIsSkipped) {
  // With 512-byte pages J = 102 and map pages recur every 103 pages; pretend
  // the lock-byte page falls on a map page's place.
  const uint32_t usable = 512;
  const uint32_t lockByte = 2 + 103 * 4;  // 414
  // The group containing page 420 would begin with a map page at 414. As that is the lock-byte
  // page, the map moves one page up to 415, and the first entry then belongs to page 416.
  EXPECT_EQ(zorbel3BtreePtrmapPage(usable, lockByte, 420), 415u);
  EXPECT_TRUE(zorbel3BtreeIsPtrmapPage(usable, lockByte, 415));
  EXPECT_FALSE(zorbel3BtreeIsPtrmapPage(usable, lockByte, 414));
  uint32_t offset;
  // Page 414 lies before its supposed map page, which would give a negative offset, so the lookup
  // has to fail instead of wrapping around.
  EXPECT_EQ(zorbel3BtreePtrmapOffset(usable, 415, 414, &offset), ZORBEL_CORRUPT);
  EXPECT_EQ(zorbel3BtreePtrmapOffset(usable, 415, 416, &offset), ZORBEL_OK);
  EXPECT_EQ(offset, 0u);
}

TEST(PointerMap, EntriesEncodeDecodeAndValidate) {
  Bytes map(1024, 0);
  EXPECT_TRUE(zorbel3BtreePtrmapEncode(map, 10, kPtrmapBtree, 0xDEADBEEF));
  // The return value tells whether the entry's bytes changed: repeating the same entry gives
  // false, while changing only the type gives true again.
  EXPECT_FALSE(zorbel3BtreePtrmapEncode(map, 10, kPtrmapBtree, 0xDEADBEEF));
  EXPECT_TRUE(zorbel3BtreePtrmapEncode(map, 10, kPtrmapOverflow2, 0xDEADBEEF));
  uint8_t type = 0;
  uint32_t parent = 0;
  ASSERT_EQ(zorbel3BtreePtrmapDecode(map, 1024, 10, &type, &parent), ZORBEL_OK);
  EXPECT_EQ(type, kPtrmapOverflow2);
  EXPECT_EQ(parent, 0xDEADBEEFu);
  // The valid types are 1 to 5, so 0 and 6 are the nearest bad values. The type is the first byte
  // of an entry, ahead of the 4-byte parent.
  for (uint8_t bad : {uint8_t{0}, uint8_t{6}, uint8_t{255}}) {
    map[10] = bad;
    EXPECT_EQ(zorbel3BtreePtrmapDecode(map, 1024, 10, &type, &parent), ZORBEL_CORRUPT) << int{bad};
  }
  // An entry at 1020 would need bytes up to 1024, one more than the page has.
  EXPECT_EQ(zorbel3BtreePtrmapDecode(map, 1024, 1020, &type, &parent), ZORBEL_CORRUPT);
}

// ---------------------------------------------------------------------------
// Random bytes: decoders must reject or accept, never read outside the page
// (the sanitizer build checks the reads).

TEST(FormatFuzz, RandomPagesNeverOverrun) {
  // The fixed seed makes each run produce the same pages, so a failing round can be reproduced.
  std::mt19937 random(20261221);
  for (int round = 0; round < 4000; round++) {
    const uint32_t size = 512u << (round % 3);
    // Every fifth round reserves 32 bytes at the page end. Cells must then stop at the usable
    // size, which is why the assertions compare with it and not with the buffer size.
    const uint32_t usable = size - (round % 5 == 0 ? 32 : 0);
    // Exact-size heap buffers so that an overrun is caught.
    std::vector<uint8_t> page(size);
    for (auto& byte : page) byte = static_cast<uint8_t>(random());
    if (round % 2 == 0) {
      // Mostly sane headers reach the deeper checks.
      const uint8_t kinds[] = {kPageTableLeaf, kPageTableInterior, kPageIndexLeaf,
                               kPageIndexInterior};
      page[0] = kinds[random() % 4];
      zorbel::btreePut2(page.data() + 3, random() % 20);
      // A third of these pages have no free block; the rest point to a random offset that is
      // usually invalid, which exercises the chain walk.
      zorbel::btreePut2(page.data() + 1, random() % 3 == 0 ? 0 : random() % size);
      page[7] = static_cast<uint8_t>(random() % 8);
      for (int i = 0; i < 20; i++) {
        // The pointers aim at the last 64 bytes, where a cell of random content is likely to run
        // over the end. They are written from offset 12, where an interior page's array starts, so
        // on a leaf the first two pointers stay random.
        zorbel::btreePut2(page.data() + 12 + 2 * i, size - 1 - random() % 64);
      }
    }
    for (bool check : {true, false}) {
      PageLayout layout;
      // Without the cell check more damaged pages get through, and the offset and parse calls must
      // then catch bad cells by themselves.
      if (zorbel3BtreeInitPageLayout(page, 2, usable, check, &layout) != ZORBEL_OK) continue;
      for (uint32_t i = 0; i < layout.cellCount; i++) {
        uint32_t offset;
        if (zorbel3BtreeCellOffset(layout, page, i, &offset) != ZORBEL_OK) continue;
        CellParse cell;
        if (zorbel3BtreeParseCell(layout, page, offset, &cell) != ZORBEL_OK) continue;
        ASSERT_LE(offset + cell.cellBytes, usable);
        if (cell.payload != nullptr) {
          ASSERT_LE(cell.payload + cell.localBytes, page.data() + usable);
        }
      }
    }
    DbFileHeader header;
    // Either result is acceptable for random bytes; the call is made only for the reads it
    // performs.
    zorbel::ignoreResult(zorbel3BtreeDecodeHeader(page, &header));
    uint32_t next, count;
    if (zorbel3BtreeDecodeTrunk(page, usable, &next, &count) == ZORBEL_OK) {
      ASSERT_LE(8 + 4 * count, usable);
    }
  }
}

}  // namespace
