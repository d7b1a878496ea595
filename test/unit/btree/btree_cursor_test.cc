// Cursors and changes on single trees: empty trees, seeks and the row-id
// shortcuts, stepping across leaves, counting, payloads across overflow pages
// (read and written in place), saved cursors around deletes, bulk appends,
// deepening and emptying a tree, the free list, and clearing and dropping trees.
#include <algorithm>
#include <cstring>
#include <random>

#include "test/unit/btree/btree_fixture.h"

namespace btree_test {
namespace {

// Drives the b-tree through its cursor functions and compares what comes back with rows the tests
// can recompute or keep in a model map. The fixture gives a test a 512-byte-page database with a
// write transaction, one table tree and a writable cursor on it; tests that need another page size
// or auto-vacuum start from BtreeTest and open their own. After changes, Check walks the trees and
// the free list, so a lost page shows up even when the rows read back correctly. A recursive
// helper compares pointer-map entries with the real parents.
class CursorTest : public BtreeTest {
 protected:
  // Each step needs the one before: the tree is created inside the transaction, and the cursor
  // opens on the root number that CreateTable stores. A fatal failure here keeps the test body
  // from running.
  void SetUp() override {
    BtreeTest::SetUp();
    ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    ASSERT_EQ(CreateTable(&root_), ZORBEL_OK);
    cursor_ = Cursor(root_, true);
    ASSERT_NE(cursor_, nullptr);
  }
  // Writes rows 1 to count in ascending order, replacing rows that already exist. A failed
  // assertion ends this helper but not the test that called it.
  void Fill(int64_t count, size_t size) {
    for (int64_t i = 1; i <= count; i++)
      ASSERT_EQ(InsertRow(cursor_, i, rowData(i, size)), ZORBEL_OK);
  }
  uint32_t root_ = 0;
  BtreeCursor* cursor_ = nullptr;
};

TEST_F(CursorTest, EmptyTree) {
  int result = 0;
  ASSERT_EQ(SeekRow(cursor_, 5, &result), ZORBEL_OK);
  // There is no entry to land on, so the result is -1 and the cursor is at its end.
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(zorbel3BtreeEof(cursor_));
  int empty = 0;
  ASSERT_EQ(zorbel3BtreeMoveFirst(cursor_, &empty), ZORBEL_OK);
  EXPECT_EQ(empty, 1);
  ASSERT_EQ(zorbel3BtreeLast(cursor_, &empty), ZORBEL_OK);
  EXPECT_EQ(empty, 1);
  // Starts at -1 so that a call that leaves the count unset cannot pass for an empty tree.
  int64_t count = -1;
  ASSERT_EQ(zorbel3BtreeCountEntries(cursor_, &count), ZORBEL_OK);
  EXPECT_EQ(count, 0);
}

TEST_F(CursorTest, SeekResultsAcrossATree) {
  // Even keys 2 to 2000 make 1000 rows and leave each odd key absent.
  for (int64_t i = 2; i <= 2000; i += 2)
    ASSERT_EQ(InsertRow(cursor_, i, rowData(i, 20)), ZORBEL_OK);
  ASSERT_EQ(Check({root_}), ZORBEL_OK);
  struct Case {
    int64_t key;
    int sign;  // expected sign of the result, or 2 for "either side"
    int64_t landsOn;
  };
  // The sign compares the entry landed on with the key: seeking 1 lands on the larger 2 and gives
  // a positive result, seeking 2001 lands on the smaller 2000 and gives a negative one.
  const Case cases[] = {{2, 0, 2}, {2000, 0, 2000}, {1000, 0, 1000}, {1, 1, 2}, {2001, -1, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    int result = 0;
    ASSERT_EQ(SeekRow(cursor_, c.key, &result), ZORBEL_OK);
    // Reduces the result to -1, 0 or 1, since the size of a nonzero result does not matter.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
    EXPECT_EQ(zorbel3BtreeRowKey(cursor_), c.landsOn);
  }
  // The keys 3, 203, up to 1803 are odd and so absent. The descent may end on either neighbour:
  // 203 can land on 202 or on 204.
  for (int64_t key = 3; key < 2000; key += 200) {
    SCOPED_TRACE(key);
    int result = 0;
    ASSERT_EQ(SeekRow(cursor_, key, &result), ZORBEL_OK);
    ASSERT_NE(result, 0);
    int64_t at = zorbel3BtreeRowKey(cursor_);
    EXPECT_TRUE(at == key - 1 || at == key + 1);
  }
  int64_t count = 0;
  ASSERT_EQ(zorbel3BtreeCountEntries(cursor_, &count), ZORBEL_OK);
  EXPECT_EQ(count, 1000);
}

TEST_F(CursorTest, NextRowShortcutSteps) {
  Fill(300, 30);
  int result = 0;
  ASSERT_EQ(SeekRow(cursor_, 100, &result), ZORBEL_OK);
  ASSERT_EQ(result, 0);
  // The row after the current one is found by one step, without a descent.
  ASSERT_EQ(SeekRow(cursor_, 101, &result), ZORBEL_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(zorbel3BtreeRowKey(cursor_), 101);
  int empty = 0;
  ASSERT_EQ(zorbel3BtreeLast(cursor_, &empty), ZORBEL_OK);
  ASSERT_EQ(SeekRow(cursor_, 5000, &result), ZORBEL_OK);  // at last: no descent
  EXPECT_LT(result, 0);
  EXPECT_EQ(zorbel3BtreeRowKey(cursor_), 300);
}

TEST_F(CursorTest, AppendsAfterASeekPastTheEndNeedNoDescent) {
  // A fresh cursor appending rows in order descends once and then, for as long
  // as the rows land at the end of the tree, only once per new leaf: a search
  // that ends past the last entry leaves the cursor "at the last entry".
  Fill(300, 30);
  Pager* pager = zorbel3BtreePager(bt_);
  zorbel3BtreeCloseCursor(cursor_);
  cursor_ = Cursor(root_, true);
  ASSERT_NE(cursor_, nullptr);
  zorbel3PagerCacheStat(pager, PAGER_STAT_HIT, true);
  zorbel3PagerCacheStat(pager, PAGER_STAT_MISS, true);
  for (int64_t i = 301; i <= 1300; i++) {
    ASSERT_EQ(InsertRow(cursor_, i, rowData(i, 30)), ZORBEL_OK);
  }
  // About 13 rows fit a 512-byte leaf: some 77 new leaves, each costing one
  // descent of three levels and a few pages for the split; a descent per row
  // would fetch at least 3000 pages.
  const uint64_t fetches = zorbel3PagerCacheStat(pager, PAGER_STAT_HIT, false) +
                           zorbel3PagerCacheStat(pager, PAGER_STAT_MISS, false);
  EXPECT_LT(fetches, 1000u);
  int result = 0;
  ASSERT_EQ(SeekRow(cursor_, 5000, &result), ZORBEL_OK);
  EXPECT_LT(result, 0);
  EXPECT_EQ(zorbel3BtreeRowKey(cursor_), 1300);
  Table table;
  ASSERT_EQ(ReadTable(root_, &table), ZORBEL_OK);
  ASSERT_EQ(table.size(), 1300u);
  for (int64_t i = 1; i <= 1300; i++) ASSERT_EQ(table[i], rowData(i, 30)) << i;
  EXPECT_EQ(Check({root_}), ZORBEL_OK);
}

TEST_F(CursorTest, SeekPastTheEndOfAnInnerLeafIsNotTheEnd) {
  // Rows 2, 4, ..., 2000 over many leaves: a seek for an odd row that ends
  // after the last cell of some leaf other than the last must not count as
  // "at the last entry", or the next insert would go to the wrong place.
  for (int64_t i = 2; i <= 2000; i += 2) {
    ASSERT_EQ(InsertRow(cursor_, i, rowData(i, 20)), ZORBEL_OK);
  }
  for (int64_t key = 1; key < 2000; key += 2) {
    int result = 0;
    ASSERT_EQ(SeekRow(cursor_, key, &result), ZORBEL_OK);
    ASSERT_EQ(InsertRow(cursor_, key, rowData(key, 20), 0, result), ZORBEL_OK) << key;
  }
  ASSERT_EQ(InsertRow(cursor_, 2001, rowData(2001, 20)), ZORBEL_OK);
  Table table;
  ASSERT_EQ(ReadTable(root_, &table), ZORBEL_OK);
  ASSERT_EQ(table.size(), 2001u);
  int64_t expected = 1;
  for (const auto& [rowid, data] : table) {
    ASSERT_EQ(rowid, expected);
    ASSERT_EQ(data, rowData(rowid, 20));
    expected++;
  }
  EXPECT_EQ(Check({root_}), ZORBEL_OK);
}

TEST_F(CursorTest, InsertNextToExistingRowDoesNotDuplicate) {
  // A cursor left on row k must not append k + 1 when k + 1 exists.
  Fill(10, 10);
  int result = 0;
  ASSERT_EQ(SeekRow(cursor_, 4, &result), ZORBEL_OK);
  // The cursor stands on 4 when 5 is written, which looks like an append. Ten rows with the new
  // bytes under 5 show that the old row was replaced.
  ASSERT_EQ(InsertRow(cursor_, 5, rowData(5, 10, 9)), ZORBEL_OK);
  Table table;
  ASSERT_EQ(ReadTable(root_, &table), ZORBEL_OK);
  EXPECT_EQ(table.size(), 10u);
  EXPECT_EQ(table[5], rowData(5, 10, 9));
  EXPECT_EQ(Check({root_}), ZORBEL_OK);
}

TEST_F(CursorTest, OverflowPayloadReadAndWrite) {
  struct Case {
    size_t size;
    uint32_t offset;
    uint32_t amount;
  };
  // A 512-byte table leaf keeps up to 512 - 35 = 477 payload bytes in the cell, so 477 stays local
  // and 478 is the first size to spill. The other cases read one byte inside the chain, the last
  // 10 bytes, a range across many overflow pages, and nothing.
  const Case cases[] = {{477, 0, 477},    {478, 100, 300},       {5000, 0, 5000}, {5000, 1000, 1},
                        {5000, 4990, 10}, {70000, 33333, 20000}, {0, 0, 0}};
  int64_t rowid = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes data = rowData(rowid, c.size, 3);
    ASSERT_EQ(InsertRow(cursor_, rowid, data), ZORBEL_OK);
    int result = 0;
    ASSERT_EQ(SeekRow(cursor_, rowid, &result), ZORBEL_OK);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(zorbel3BtreePayloadLength(cursor_), c.size);
    // For the empty case part.data() may be null, so the read past the end below has to be refused
    // before a byte is copied.
    Bytes part(c.amount);
    ASSERT_EQ(zorbel3BtreePayloadChecked(cursor_, c.offset, c.amount, part.data()), ZORBEL_OK);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + c.offset));
    // Past the end of the payload is refused, not read.
    EXPECT_EQ(zorbel3BtreePayloadChecked(cursor_, static_cast<uint32_t>(c.size), 1, part.data()),
              ZORBEL_CORRUPT);
    if (c.amount > 0) {
      Bytes patch(c.amount, 0x5A);
      ASSERT_EQ(zorbel3BtreePutData(cursor_, c.offset, c.amount, patch.data()), ZORBEL_OK);
      std::copy(patch.begin(), patch.end(), data.begin() + c.offset);
      // Reading the whole payload, not just the patched range, also shows that the bytes around
      // the patch kept their values.
      Bytes whole;
      ASSERT_EQ(Payload(cursor_, &whole), ZORBEL_OK);
      EXPECT_EQ(whole, data);
    }
    // Each case gets its own row, so all of them are still in the tree for the final Check.
    rowid++;
  }
  ASSERT_EQ(Check({root_}), ZORBEL_OK);
  BtreeCursor* reader = Cursor(root_, false);
  ASSERT_NE(reader, nullptr);
  int result = 0;
  ASSERT_EQ(SeekRow(reader, 1, &result), ZORBEL_OK);
  uint8_t byte = 0;
  // Row 1 has 477 bytes, so offset 0 is in range and the refusal comes from the cursor having been
  // opened without write access.
  EXPECT_EQ(zorbel3BtreePutData(reader, 0, 1, &byte), ZORBEL_READONLY);
}

TEST_F(BtreeTest, SequentialAppendsFillLeaves) {
  // 4096-byte pages: a row of 100 bytes takes 103 bytes plus its 2-byte
  // pointer, so a leaf holds 38 rows and the quick-append path leaves every
  // leaf but the last with less free space than one more row needs.
  ASSERT_EQ(OpenBtree(4096), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t root = 0;
  ASSERT_EQ(CreateTable(&root), ZORBEL_OK);
  BtreeCursor* cursor = Cursor(root, true);
  ASSERT_NE(cursor, nullptr);
  const Bytes data = rowData(1, 100);
  for (int64_t i = 1; i <= 10000; i++) ASSERT_EQ(InsertRow(cursor, i, data), ZORBEL_OK);
  BtreeCheckStats stats{};
  ASSERT_EQ(Check({root}, {}, true, &stats), ZORBEL_OK);
  EXPECT_EQ(stats.entries, 10000u);
  // Division rounded up: 10037 / 38 gives 264 leaves.
  const uint32_t leaves = (10000 + 37) / 38;
  EXPECT_LE(stats.pagesInTrees, leaves + 1 + 2);  // page 1 and at most two interior pages
  int empty = 0;
  ASSERT_EQ(zorbel3BtreeMoveFirst(cursor, &empty), ZORBEL_OK);
  int atEnd = 0;
  uint32_t checked = 0;
  while (!atEnd) {
    // Fetched again on each pass, because Next may have moved the cursor to another leaf.
    BtreePage* leaf = cursor->pages[cursor->depth];
    // Index 0 means the cursor has just entered a leaf, so a leaf is examined once. The key test
    // leaves out the last leaf, which may be partly filled: one starting at row 9970 would give
    // 10008 and be skipped.
    if (cursor->index[cursor->depth] == 0 && zorbel3BtreeRowKey(cursor) + 38 <= 10000) {
      EXPECT_LT(leaf->layout.freeBytes, 105);
      checked++;
    }
    ASSERT_EQ(zorbel3BtreeNext(cursor, &atEnd), ZORBEL_OK);
  }
  EXPECT_GE(checked, leaves - 1);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

TEST_F(CursorTest, LargeCellDeepensRootThenEmptyingLeavesLeafRoot) {
  Fill(3, 100);
  // Three rows of 100 bytes take 3 * 104 of the 504 bytes after the page header and leave 192. The
  // new row needs 475 with its pointer but stays under the 477 limit, so it is not shortened by
  // overflow and the leaf has to split.
  ASSERT_EQ(InsertRow(cursor_, 4, rowData(4, 470)), ZORBEL_OK);  // larger than the free space
  ASSERT_EQ(Check({root_}), ZORBEL_OK);
  BtreePage* root = nullptr;
  // Deepening keeps the root's page number and moves its content to a child, so root_ now names an
  // interior page.
  ASSERT_EQ(btreeGetAndInitPage(cursor_->bt, root_, &root, 0), ZORBEL_OK);
  EXPECT_FALSE(root->layout.leaf);
  btreeReleasePageNotNull(root);
  // Replaces rows 1 to 4 and adds the rest, leaving exactly 400 rows.
  Fill(400, 50);
  for (int64_t i = 1; i <= 400; i++) {
    int result = 0;
    ASSERT_EQ(SeekRow(cursor_, i, &result), ZORBEL_OK);
    ASSERT_EQ(result, 0);
    // Odd rows are deleted with the position kept and even rows without, so both ways run while
    // the tree shrinks.
    ASSERT_EQ(zorbel3BtreeDelete(cursor_, i % 2 ? BTREE_SAVEPOSITION : 0), ZORBEL_OK);
  }
  BtreeCheckStats stats{};
  ASSERT_EQ(Check({root_}, {}, true, &stats), ZORBEL_OK);
  EXPECT_EQ(stats.entries, 0u);
  EXPECT_EQ(stats.pagesInTrees, 2u);  // page 1 and the empty leaf root
  ASSERT_EQ(btreeGetAndInitPage(cursor_->bt, root_, &root, 0), ZORBEL_OK);
  EXPECT_TRUE(root->layout.leaf);
  EXPECT_EQ(root->layout.cellCount, 0);
  btreeReleasePageNotNull(root);
  uint32_t freeCount = 0;
  zorbel3BtreeGetMeta(bt_, kMetaFreePageCount, &freeCount);
  EXPECT_EQ(freeCount, stats.freePages);
  // At most 9 of these rows fit a leaf (504 / 54), so 400 rows needed at least 45 leaves, and
  // emptying the tree frees far more than 10 pages.
  EXPECT_GT(freeCount, 10u);
}

TEST_F(CursorTest, SavedCursorLandsOnNeighbourAfterDelete) {
  Fill(200, 40);
  BtreeCursor* other = Cursor(root_, false);
  ASSERT_NE(other, nullptr);
  int result = 0;
  ASSERT_EQ(SeekRow(other, 100, &result), ZORBEL_OK);
  ASSERT_EQ(SeekRow(cursor_, 100, &result), ZORBEL_OK);
  // Both cursors stand on row 100, so the delete through one must first save the position of the
  // other.
  ASSERT_EQ(zorbel3BtreeDelete(cursor_, 0), ZORBEL_OK);
  // `other` was saved; restoring lands next to the deleted row and the next
  // Next does not skip a row.
  int different = 0;
  ASSERT_EQ(zorbel3BtreeCursorReseek(other, &different), ZORBEL_OK);
  int atEnd = 0;
  // If the reseek landed on 101, this step has to stay there instead of moving on to 102; from 99
  // it moves forward as usual.
  ASSERT_EQ(zorbel3BtreeNext(other, &atEnd), ZORBEL_OK);
  ASSERT_FALSE(atEnd);
  EXPECT_EQ(zorbel3BtreeRowKey(other), 101);
  // Delete with save-position: the next Next continues after the deleted row.
  ASSERT_EQ(SeekRow(cursor_, 150, &result), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeDelete(cursor_, BTREE_SAVEPOSITION), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeNext(cursor_, &atEnd), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeRowKey(cursor_), 151);
  ASSERT_EQ(SeekRow(cursor_, 170, &result), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeDelete(cursor_, BTREE_SAVEPOSITION), ZORBEL_OK);
  // The kept position works backwards too: with 170 gone, the previous row is 169.
  ASSERT_EQ(zorbel3BtreePrevious(cursor_, &atEnd), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeRowKey(cursor_), 169);
  ASSERT_EQ(Check({root_}), ZORBEL_OK);
}

TEST_F(CursorTest, FreeListTrunkFillsToLimit) {
  // 512-byte pages: a trunk takes freed pages as leaves while it has fewer
  // than 512 / 4 - 8 = 120, then the next freed page becomes a new trunk.
  Fill(130 * 4, 100);
  int64_t changes = 0;
  // Clearing keeps the root page, so root_ stays valid for the later Fill. The count reported is
  // of rows, not pages.
  ASSERT_EQ(zorbel3BtreeClearTable(bt_, root_, &changes), ZORBEL_OK);
  EXPECT_EQ(changes, 130 * 4);
  BtreeCheckStats stats{};
  ASSERT_EQ(Check({root_}, {}, true, &stats), ZORBEL_OK);
  Bytes trunk(512);
  BtreePage* page1 = cursor_->bt->page1;
  // A new trunk is linked in at the front of the list, so the first trunk is the one still filling
  // and the full one comes after it.
  uint32_t first = get4(page1->data + kHeaderFirstTrunk);
  BtreePage* page = nullptr;
  ASSERT_EQ(btreeGetPage(cursor_->bt, first, &page, 0), ZORBEL_OK);
  // A trunk starts with the number of the next trunk, then its leaf count. Both are read before
  // the page is released.
  const uint32_t leaves = get4(page->data + 4);
  const uint32_t next = get4(page->data);
  btreeReleasePageNotNull(page);
  ASSERT_NE(next, 0u);
  ASSERT_EQ(btreeGetPage(cursor_->bt, next, &page, 0), ZORBEL_OK);
  EXPECT_EQ(get4(page->data + 4), 120u);
  btreeReleasePageNotNull(page);
  // Two trunks, the 120 leaves of the full one and the leaves of the first; the sum holds because
  // the list has exactly two trunks.
  EXPECT_EQ(stats.freePages, 2 + 120 + leaves);
  // Reusing the free pages leaves nothing lost.
  Fill(200, 100);
  ASSERT_EQ(Check({root_}), ZORBEL_OK);
}

TEST_F(CursorTest, CreateClearDropTables) {
  uint32_t index = 0;
  ASSERT_EQ(CreateTable(&index, true), ZORBEL_OK);
  BtreeCursor* keys = Cursor(index, true, true);
  ASSERT_NE(keys, nullptr);
  for (int i = 0; i < 300; i++) {
    // The run of 1 to 50 letters varies the key size, and the number at the end keeps the keys
    // distinct.
    ASSERT_EQ(InsertKey(keys, indexRecord(std::string(1 + i % 50, 'k') + std::to_string(i), i)),
              ZORBEL_OK);
  }
  Fill(300, 60);
  ASSERT_EQ(Check({root_, index}, {false, true}), ZORBEL_OK);
  // Both cursors are closed before the drops, which put the pages of their trees on the free list.
  CloseCursor(keys);
  CloseCursor(cursor_);
  // Starts at 9 so that the 0 expected below has to come from the call. Without auto-vacuum no
  // other root is moved into the gap.
  uint32_t moved = 9;
  ASSERT_EQ(zorbel3BtreeRemoveTable(bt_, index, &moved), ZORBEL_OK);
  EXPECT_EQ(moved, 0u);
  ASSERT_EQ(Check({root_}), ZORBEL_OK);  // every page of the index went to the free list
  ASSERT_EQ(zorbel3BtreeRemoveTable(bt_, root_, &moved), ZORBEL_OK);
  ASSERT_EQ(Check({}), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

TEST_F(CursorTest, IndexSeeksCompareInPlaceAndOnOverflow) {
  uint32_t index = 0;
  ASSERT_EQ(CreateTable(&index, true), ZORBEL_OK);
  BtreeCursor* keys = Cursor(index, true, true);
  ASSERT_NE(keys, nullptr);
  std::vector<std::string> texts;
  for (int i = 0; i < 200; i++) {
    // Texts of 600 letters cannot fit a 512-byte page. Numbers 0 and 182 both have 600 times 'a'
    // and differ only in "1000" against "1182", so telling them apart means comparing bytes on
    // overflow pages.
    texts.push_back(std::string(i % 7 == 0 ? 600 : 5, static_cast<char>('a' + i % 26)) +
                    std::to_string(1000 + i));
    ASSERT_EQ(InsertKey(keys, indexRecord(texts.back(), i)), ZORBEL_OK);
  }
  ASSERT_EQ(Check({root_, index}, {false, true}), ZORBEL_OK);
  // Steps of 13 reach the long texts at 0, 91 and 182 and short ones in between.
  for (int i = 0; i < 200; i += 13) {
    SCOPED_TRACE(i);
    int result = 0;
    ASSERT_EQ(SeekKey(keys, indexRecord(texts[static_cast<size_t>(i)], i), &result), ZORBEL_OK);
    EXPECT_EQ(result, 0);
    Bytes got;
    ASSERT_EQ(Payload(keys, &got), ZORBEL_OK);
    EXPECT_EQ(got, indexRecord(texts[static_cast<size_t>(i)], i));
  }
  int64_t count = 0;
  ASSERT_EQ(zorbel3BtreeCountEntries(keys, &count), ZORBEL_OK);
  EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace btree_test

namespace btree_test {
namespace {

// Checks the pointer-map entry of every page below `number` (a tree page).
void checkPtrmaps(BtreeShared* bt, uint32_t number, uint8_t type, uint32_t parent) {
  uint8_t gotType = 0;
  uint32_t gotParent = 0;
  ASSERT_EQ(btreePtrmapGet(bt, number, &gotType, &gotParent), ZORBEL_OK);
  ASSERT_EQ(gotType, type) << "page " << number;
  ASSERT_EQ(gotParent, parent) << "page " << number;
  BtreePage* page = nullptr;
  ASSERT_EQ(btreeGetAndInitPage(bt, number, &page, 0), ZORBEL_OK);
  for (uint32_t i = 0; i < page->layout.cellCount; i++) {
    CellParse cell;
    uint32_t offset = 0;
    ASSERT_EQ(btreeParseCellAt(page, i, &cell, &offset), ZORBEL_OK);
    // An interior cell's left child must name this page as its parent; the call checks that entry
    // and then the pages below it.
    if (!page->layout.leaf) checkPtrmaps(bt, btreeLeftChild(page, offset), kPtrmapBtree, number);
    // Interior cells of a table tree carry no payload and are passed over. Fewer local bytes than
    // the payload size means that the rest is in an overflow chain.
    if (cell.payload != nullptr && cell.localBytes < cell.payloadSize) {
      uint32_t overflow = zorbel3BtreeCellOverflowPage(cell);
      uint32_t previous = number;
      // The first overflow page names the tree page as its parent, later ones the overflow page
      // before them. For a cell on page 5 with chain 8, 9 the entries are 8: overflow1, parent 5,
      // and 9: overflow2, parent 8.
      uint8_t expected = kPtrmapOverflow1;
      while (overflow != 0) {
        ASSERT_EQ(btreePtrmapGet(bt, overflow, &gotType, &gotParent), ZORBEL_OK);
        ASSERT_EQ(gotType, expected);
        ASSERT_EQ(gotParent, previous);
        BtreePage* link = nullptr;
        ASSERT_EQ(btreeGetPage(bt, overflow, &link, 0), ZORBEL_OK);
        previous = overflow;
        // The first four bytes link to the next overflow page, and 0 ends the chain.
        overflow = get4(link->data);
        btreeReleasePageNotNull(link);
        expected = kPtrmapOverflow2;
      }
    }
  }
  // The rightmost child is stored in the page header, not in a cell, so the loop above does not
  // reach it.
  if (!page->layout.leaf) checkPtrmaps(bt, btreeRightChild(page), kPtrmapBtree, number);
  btreeReleasePageNotNull(page);
}

TEST_F(BtreeTest, AutoVacuumKeepsPointerMapAndSecureDeleteKeepsTrees) {
  ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
  // Has to come before the first transaction creates the database, because the pointer-map pages
  // are part of the file's layout from the start.
  ASSERT_EQ(zorbel3BtreeSetAutoVacuum(bt_, 1), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeSecureDelete(bt_, 1), 1);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t table = 0;
  uint32_t index = 0;
  ASSERT_EQ(CreateTable(&table), ZORBEL_OK);
  ASSERT_EQ(CreateTable(&index, true), ZORBEL_OK);
  EXPECT_EQ(table, 3u);  // page 2 is the first pointer-map page
  EXPECT_EQ(index, 4u);
  BtreeCursor* rows = Cursor(table, true);
  BtreeCursor* keys = Cursor(index, true, true);
  ASSERT_NE(rows, nullptr);
  ASSERT_NE(keys, nullptr);
  // The fixed seed and plain remainders of the engine's output give the same sequence of
  // operations on each run.
  std::mt19937 rng(11);
  Table model;
  for (int op = 0; op < 1500; op++) {
    const int64_t rowid = static_cast<int64_t>(rng() % 300) + 1;
    if (rng() % 3 != 0) {
      // About one row in five has 900 bytes and needs overflow pages, so replacing and deleting
      // rows also builds and frees chains.
      Bytes data = rowData(rowid, rng() % 5 == 0 ? 900 : rng() % 80);
      ASSERT_EQ(InsertRow(rows, rowid, data), ZORBEL_OK);
      model[rowid] = data;
      ASSERT_EQ(
          InsertKey(keys, indexRecord(std::string(rng() % 200, 'x') + std::to_string(op), op)),
          ZORBEL_OK);
    } else {
      int result = 0;
      ASSERT_EQ(SeekRow(rows, rowid, &result), ZORBEL_OK);
      // A nonzero result means the cursor is on a neighbour or the tree is empty, so deleting then
      // would make tree and model differ.
      if (result == 0) {
        ASSERT_EQ(zorbel3BtreeDelete(rows, 0), ZORBEL_OK);
        model.erase(rowid);
      }
    }
  }
  ASSERT_EQ(Check({table, index}, {false, true}), ZORBEL_OK);
  Table actual;
  ASSERT_EQ(ReadTable(table, &actual), ZORBEL_OK);
  EXPECT_EQ(actual, model);
  // A root has no parent, so its entry carries 0.
  checkPtrmaps(rows->bt, table, kPtrmapRootPage, 0);
  checkPtrmaps(rows->bt, index, kPtrmapRootPage, 0);
  uint32_t largest = 0;
  zorbel3BtreeGetMeta(bt_, kMetaLargestRootPage, &largest);
  EXPECT_EQ(largest, index);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

}  // namespace
}  // namespace btree_test

namespace btree_test {
namespace {

TEST_F(CursorTest, IncrementalBlobCursorInvalidatedByChangeOfItsRow) {
  Fill(20, 30);
  BtreeCursor* blob = Cursor(root_, false);
  ASSERT_NE(blob, nullptr);
  int result = 0;
  ASSERT_EQ(SeekRow(blob, 5, &result), ZORBEL_OK);
  ASSERT_EQ(result, 0);
  zorbel3BtreeMarkIncrblob(blob);
  uint8_t byte = 0;
  ASSERT_EQ(zorbel3BtreePayloadChecked(blob, 0, 1, &byte), ZORBEL_OK);
  ASSERT_EQ(InsertRow(cursor_, 6, rowData(6, 30, 2)), ZORBEL_OK);  // another row: still valid
  ASSERT_EQ(zorbel3BtreePayloadChecked(blob, 0, 1, &byte), ZORBEL_OK);
  ASSERT_EQ(InsertRow(cursor_, 5, rowData(5, 30, 2)), ZORBEL_OK);  // its row: invalid
  // The new row 5 is again 30 bytes long, so it is the write itself that ends the blob cursor, not
  // a change of size.
  EXPECT_EQ(zorbel3BtreePayloadChecked(blob, 0, 1, &byte), ZORBEL_ABORT);
}

TEST_F(BtreeTest, LargestPageSize) {
  // 65536-byte pages store their content start 0 for 65536.
  ASSERT_EQ(OpenBtree(65536), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t root = 0;
  ASSERT_EQ(CreateTable(&root), ZORBEL_OK);
  BtreeCursor* cursor = Cursor(root, true);
  ASSERT_NE(cursor, nullptr);
  Table model;
  for (int64_t i = 1; i <= 300; i++) {
    Bytes data = rowData(i, i % 3 == 0 ? 70000 : 2000);
    // 7919 shares no factor with 1000, so the 300 keys are distinct, and they arrive out of order:
    // 919, 838, 757. Each third row is larger than a whole page and overflows.
    ASSERT_EQ(InsertRow(cursor, (i * 7919) % 1000, data), ZORBEL_OK);
    model[(i * 7919) % 1000] = data;
  }
  // Deletes the rows written for odd i, half of the 300, including some with overflow chains.
  for (int64_t i = 1; i <= 300; i += 2) {
    int result = 0;
    const int64_t key = (i * 7919) % 1000;
    ASSERT_EQ(SeekRow(cursor, key, &result), ZORBEL_OK);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(zorbel3BtreeDelete(cursor, 0), ZORBEL_OK);
    model.erase(key);
  }
  ASSERT_EQ(Check({root}), ZORBEL_OK);
  Table actual;
  ASSERT_EQ(ReadTable(root, &actual), ZORBEL_OK);
  EXPECT_EQ(actual, model);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

TEST_F(BtreeTest, DataVersionIgnoresOwnCommits) {
  ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  uint32_t before = 0;
  zorbel3BtreeGetMeta(bt_, kMetaDataVersion, &before);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  // Changes a stored value so that this commit really writes to the database.
  ASSERT_EQ(zorbel3BtreeUpdateMeta(bt_, kMetaUserVersion, 7), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  // Reads the version in a new transaction, after the connection's own commit, which must leave
  // the value as it was.
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  uint32_t after = 0;
  zorbel3BtreeGetMeta(bt_, kMetaDataVersion, &after);
  EXPECT_EQ(after, before);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

}  // namespace
}  // namespace btree_test
