// Regression tests of faults found in the B-tree layer, each named after what
// went wrong.
#include "test/unit/btree/btree_fixture.h"
#include "zorbel3/core/mem.h"

namespace btree_test {
namespace {

class RegressionTest : public BtreeTest {
 protected:
  // A committed database on 512-byte pages with one table (auto-vacuum when
  // asked) and returns its root.
  uint32_t CreateOneTable(bool autoVacuum, bool index = false) {
    EXPECT_EQ(OpenBtree(512), ZORBEL_OK);
    if (autoVacuum) {
      EXPECT_EQ(zorbel3BtreeSetAutoVacuum(bt_, 1), ZORBEL_OK);
    }
    EXPECT_EQ(Begin(1), ZORBEL_OK);
    uint32_t root = 0;
    EXPECT_EQ(CreateTable(&root, index), ZORBEL_OK);
    return root;
  }
  static uint8_t* Page(Bytes& file, uint32_t number) { return file.data() + (number - 1) * 512; }
};

// After an overwrite with BTREE_SAVEPOSITION that balanced the page, the
// cursor's skip marker was a stale -1 left by an earlier restore onto an empty
// tree, so the next Previous did not move.
TEST_F(RegressionTest, PreviousMovesAfterPositionedOverwrite) {
  const uint32_t root = CreateOneTable(false);
  BtreeCursor* cursor = Cursor(root, true);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(InsertRow(cursor, 1, rowData(1, 10)), ZORBEL_OK);
  int result = 0;
  ASSERT_EQ(SeekRow(cursor, 1, &result), ZORBEL_OK);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(zorbel3BtreeDelete(cursor, BTREE_SAVEPOSITION), ZORBEL_OK);
  int atEnd = 0;
  ASSERT_EQ(zorbel3BtreePrevious(cursor, &atEnd), ZORBEL_OK);
  EXPECT_TRUE(atEnd);  // the tree is empty
  for (int64_t row = 1; row <= 8; row++) {
    ASSERT_EQ(InsertRow(cursor, row, rowData(row, 50)), ZORBEL_OK);
  }
  ASSERT_EQ(SeekRow(cursor, 5, &result), ZORBEL_OK);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(InsertRow(cursor, 5, rowData(5, 400, 1), BTREE_SAVEPOSITION), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreePrevious(cursor, &atEnd), ZORBEL_OK);
  ASSERT_FALSE(atEnd);
  EXPECT_EQ(zorbel3BtreeRowKey(cursor), 4);
  ASSERT_EQ(zorbel3BtreeNext(cursor, &atEnd), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeRowKey(cursor), 5);
  ASSERT_EQ(Check({root}), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

// A reserve that leaves fewer than 480 usable bytes, or that does not fit the
// header's one byte, was accepted: the committed file then read as "not a
// database" or as corrupt.
TEST_F(RegressionTest, SetPageSizeRefusesReservesTheFormatCannotStore) {
  struct Case {
    int pageSize;
    int reserve;
    bool accepted;
  };
  const Case cases[] = {
      {512, 32, true},   {512, 33, false},     {512, 255, false},  {512, 300, false},
      {4096, 255, true}, {4096, 256, false},   {65536, 255, true}, {1024, 544, false},
      {1024, 0, true},   {65536, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pageSize << " " << c.reserve);
    vfs_.Remove("test.db");
    ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
    const int before = zorbel3BtreeGetPageSize(bt_);
    const int rc = zorbel3BtreeSetPageSize(bt_, c.pageSize, c.reserve, false);
    if (!c.accepted) {
      EXPECT_EQ(rc, ZORBEL_MISUSE);
      EXPECT_EQ(zorbel3BtreeGetPageSize(bt_), before);
      EXPECT_EQ(zorbel3BtreeGetReserve(bt_), 0);
    } else {
      ASSERT_EQ(rc, ZORBEL_OK);
    }
    // Whatever was kept makes a file that reopens with its rows.
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    uint32_t root = 0;
    ASSERT_EQ(CreateTable(&root), ZORBEL_OK);
    BtreeCursor* cursor = Cursor(root, true);
    ASSERT_NE(cursor, nullptr);
    for (int64_t row = 1; row <= 20; row++) {
      ASSERT_EQ(InsertRow(cursor, row, rowData(row, 100)), ZORBEL_OK);
    }
    CloseCursor(cursor);
    ASSERT_EQ(Commit(), ZORBEL_OK);
    const int reserve = zorbel3BtreeGetReserve(bt_);
    ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
    ASSERT_EQ(Begin(0), ZORBEL_OK);
    EXPECT_EQ(zorbel3BtreeGetReserve(bt_), reserve);
    Table table;
    ASSERT_EQ(ReadTable(root, &table), ZORBEL_OK);
    EXPECT_EQ(table.size(), 20u);
    ASSERT_EQ(Commit(), ZORBEL_OK);
  }
  // A later page size that would leave too few usable bytes with the kept
  // reserve is refused as well.
  vfs_.Remove("test.db");
  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeSetPageSize(bt_, 4096, 100, false), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeSetPageSize(bt_, 512, -1, false), ZORBEL_MISUSE);
  EXPECT_EQ(zorbel3BtreeGetPageSize(bt_), 4096);
  EXPECT_EQ(zorbel3BtreeGetReserve(bt_), 100);
}

// Clearing an index tree counted only its leaf cells; the entries of interior
// cells were missing from the change count.
TEST_F(RegressionTest, ClearTableCountsInteriorIndexEntries) {
  const uint32_t root = CreateOneTable(false, true);
  BtreeCursor* keys = Cursor(root, true, true);
  ASSERT_NE(keys, nullptr);
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(InsertKey(keys, indexRecord("key" + std::to_string(i), i)), ZORBEL_OK);
  }
  int64_t counted = 0;
  ASSERT_EQ(zorbel3BtreeCountEntries(keys, &counted), ZORBEL_OK);
  ASSERT_EQ(counted, 100);
  CloseCursor(keys);
  int64_t changes = 0;
  ASSERT_EQ(zorbel3BtreeClearTable(bt_, root, &changes), ZORBEL_OK);
  EXPECT_EQ(changes, 100);
  ASSERT_EQ(Check({root}, {true}), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

// In an auto-vacuum database a damaged overflow page number in a cell moved by
// balancing became a pointer-map write hundreds of megabytes past the end of
// the file, which the commit then wrote out.
TEST_F(RegressionTest, PointerMapRefusesPagesOutsideTheFile) {
  const uint32_t root = CreateOneTable(true);
  BtreeCursor* cursor = Cursor(root, true);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(InsertRow(cursor, 1, rowData(1, 700)), ZORBEL_OK);  // spills
  ASSERT_EQ(InsertRow(cursor, 2, rowData(2, 20)), ZORBEL_OK);
  CloseCursor(cursor);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  CloseBtree();
  const Bytes good = vfs_.Content("test.db");
  for (uint32_t damaged : {0x00FFFFF0u, 1u}) {
    SCOPED_TRACE(damaged);
    Bytes file = good;
    uint8_t* leaf = Page(file, root);
    const uint32_t cellCount = (uint32_t{leaf[3]} << 8) | leaf[4];
    ASSERT_EQ(cellCount, 2u);
    const uint32_t cell = (uint32_t{leaf[8]} << 8) | leaf[9];  // row 1
    CellParse info{};
    PageLayout layout{};
    ASSERT_EQ(zorbel3BtreeInitPageLayout({leaf, 512}, root, 512, true, &layout), ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeParseCell(layout, {leaf, 512}, cell, &info), ZORBEL_OK);
    ASSERT_LT(info.localBytes, info.payloadSize);
    put4(leaf + cell + info.cellBytes - 4, damaged);
    vfs_.SetContent("test.db", file);
    ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    cursor = Cursor(root, true);
    ASSERT_NE(cursor, nullptr);
    int rc = ZORBEL_OK;
    for (int64_t row = 3; row < 40 && rc == ZORBEL_OK; row++) {
      rc = InsertRow(cursor, row, rowData(row, 60));
    }
    // Without the range check the insert succeeded, and a commit would have
    // written the map page gigabytes past the end of the file.
    EXPECT_EQ(rc, ZORBEL_CORRUPT);
    CloseCursor(cursor);
    EXPECT_EQ(Rollback(), ZORBEL_OK);
    CloseBtree();
  }
}

// A damaged index cell claiming a payload of over a gigabyte made every key seek
// allocate that much before it read the overflow chain.
TEST_F(RegressionTest, IndexSeekRefusesPayloadLargerThanTheFile) {
  const uint32_t root = CreateOneTable(false, true);
  BtreeCursor* keys = Cursor(root, true, true);
  ASSERT_NE(keys, nullptr);
  ASSERT_EQ(InsertKey(keys, indexRecord(std::string(300, 'k'), 1)), ZORBEL_OK);  // spills
  CloseCursor(keys);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  CloseBtree();
  Bytes file = vfs_.Content("test.db");
  uint8_t* leaf = Page(file, root);
  const uint32_t cell = (uint32_t{leaf[8]} << 8) | leaf[9];
  // The 2-byte payload size becomes the 5-byte varint of 0x50000000 (1.25
  // GiB, which the allocator would grant) written 3 bytes earlier, so that
  // the local part and the overflow page number stay where they were.
  ASSERT_EQ(leaf[cell] & 0x80, 0x80);
  ASSERT_EQ(leaf[cell + 1] & 0x80, 0);
  const uint8_t huge[] = {0x85, 0x80, 0x80, 0x80, 0x00};
  std::memcpy(leaf + cell - 3, huge, sizeof huge);
  leaf[8] = static_cast<uint8_t>((cell - 3) >> 8);
  leaf[9] = static_cast<uint8_t>(cell - 3);
  leaf[5] = leaf[8];  // the content area starts at the moved cell
  leaf[6] = leaf[9];
  vfs_.SetContent("test.db", file);
  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  keys = Cursor(root, false, true);
  ASSERT_NE(keys, nullptr);
  zorbel3_memory_highwater(1);  // restart the mark at the current use
  const int64_t before = zorbel3_memory_used();
  int result = 0;
  EXPECT_EQ(SeekKey(keys, indexRecord("k", 1), &result), ZORBEL_CORRUPT);
  EXPECT_LT(zorbel3_memory_highwater(0), before + (1 << 20));
  CloseCursor(keys);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

// Found by the whole-file fuzz target: in an auto-vacuum database the
// pointer-map update for a cell's overflow chain parsed the cell against a
// span running a whole page past the cell, so a damaged size at the end of a
// page read beyond the page (caught by the sanitizer build).
TEST_F(RegressionTest, OverflowPointerMapEntryParsesWithinThePage) {
  const uint32_t root = CreateOneTable(true);
  BtreeCursor* cursor = Cursor(root, true);
  ASSERT_NE(cursor, nullptr);
  for (int64_t row = 1; row <= 3; row++) {
    ASSERT_EQ(InsertRow(cursor, row, rowData(row, 10)), ZORBEL_OK);
  }
  CloseCursor(cursor);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  CloseBtree();
  Bytes file = vfs_.Content("test.db");
  uint8_t* leaf = Page(file, root);
  ASSERT_EQ(leaf[0], kPageTableLeaf);
  // Row 1's cell is the last 12 bytes of the page; its payload size becomes
  // 2000, so that the parsed cell would spill and end far past the page.
  ASSERT_EQ(leaf[500], 10);
  leaf[500] = 0x8F;
  leaf[501] = 0x50;
  vfs_.SetContent("test.db", file);
  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  cursor = Cursor(root, true);
  ASSERT_NE(cursor, nullptr);
  int rc = ZORBEL_OK;
  for (int64_t row = 4; row < 20 && rc == ZORBEL_OK; row++) {
    rc = InsertRow(cursor, row, rowData(row, 100));  // the root splits
  }
  EXPECT_EQ(rc, ZORBEL_CORRUPT);
  CloseCursor(cursor);
  // The same cell on a page held in a buffer of exactly one page, so that a
  // read past it is a heap overflow the sanitizer build reports.
  std::vector<uint8_t> bytes(leaf, leaf + 512);
  BtreePage page{};
  page.bt = bt_->bt;
  page.data = bytes.data();
  page.pageNumber = root;
  ASSERT_EQ(zorbel3BtreeInitPageLayout({bytes.data(), 512}, root, 512, false, &page.layout),
            ZORBEL_OK);
  page.isInit = 1;
  rc = ZORBEL_OK;
  btreePtrmapPutOvflCell(&page, bytes.data() + 500, &rc);
  EXPECT_EQ(rc, ZORBEL_CORRUPT);
  EXPECT_EQ(Rollback(), ZORBEL_OK);
}

}  // namespace
}  // namespace btree_test
