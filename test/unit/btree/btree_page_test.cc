// Space inside one B-tree page, on hand-made index-leaf pages: freeing a cell
// merges free blocks across gaps of under 4 bytes and gives those bytes back
// from the fragment count; exact-fit free blocks are used only while the page
// has at most 57 fragment bytes, after which it is defragmented instead; and
// inserting and dropping cells keeps the page layout exact.
#include <random>

#include "test/unit/btree/btree_fixture.h"

namespace btree_test {
namespace {

constexpr uint32_t kPageBytes = 512;

class PageSpaceTest : public BtreeTest {
 protected:
  void SetUp() override {
    BtreeTest::SetUp();
    Fresh();
  }
  void TearDown() override {
    Release();
    BtreeTest::TearDown();
  }
  // A fresh empty index-leaf page in a write transaction.
  void Fresh() {
    Release();
    ASSERT_EQ(OpenBtree(kPageBytes), ZORBEL_OK);
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    uint32_t root = 0;
    ASSERT_EQ(CreateTable(&root, true), ZORBEL_OK);
    ASSERT_EQ(btreeGetAndInitPage(bt_->bt, root, &page, 0), ZORBEL_OK);
    ASSERT_EQ(btreePageWrite(page), ZORBEL_OK);
    ASSERT_EQ(btreeAllocateTempSpace(bt_->bt), ZORBEL_OK);
    data = page->data;
  }
  void Release() {
    if (page != nullptr) btreeReleasePageNotNull(page);
    page = nullptr;
  }

  // Raw layout: cells of `sizes` from the end of the page downwards, with
  // `gaps[i]` unused bytes after cell i (counted as fragments).
  void Layout(const std::vector<uint32_t>& sizes, const std::vector<uint32_t>& gaps) {
    uint32_t top = kPageBytes;
    uint32_t fragments = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
      const uint32_t gap = i < gaps.size() ? gaps[i] : 0;
      top -= gap + sizes[i];
      fragments += gap;
      data[top] = static_cast<uint8_t>(sizes[i] - 1);  // payload-size varint
      for (uint32_t b = 1; b < sizes[i]; b++) data[top + b] = static_cast<uint8_t>(i);
      zorbel::btreePut2(data + 8 + 2 * i, top);
    }
    zorbel::btreePut2(data + kPageHeaderCellCount, static_cast<uint32_t>(sizes.size()));
    zorbel::btreePut2(data + kPageHeaderContentStart, top);
    data[kPageHeaderFragmentedBytes] = static_cast<uint8_t>(fragments);
    page->isInit = 0;
    ASSERT_EQ(btreeInitPage(page), ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeCheckPageLayout(page->layout, {data, kPageBytes}), ZORBEL_OK);
  }
  uint32_t CellAt(uint32_t index) { return btreeCellOffsetRaw(page, index); }
  int CheckLayout() { return zorbel3BtreeCheckPageLayout(page->layout, {data, kPageBytes}); }

  BtreePage* page = nullptr;
  uint8_t* data = nullptr;
};

TEST_F(PageSpaceTest, FreeingMergesAcrossSmallGaps) {
  // Cells 0..3 of 10 bytes, a 3-byte gap after cell 1.
  Layout({10, 10, 10, 10}, {0, 3, 0, 0});
  const uint32_t before = static_cast<uint32_t>(page->layout.freeBytes);
  int rc = ZORBEL_OK;
  btreeDropCell(page, 0, 10, &rc);  // frees the last 10 bytes of the page
  ASSERT_EQ(rc, ZORBEL_OK);
  btreeDropCell(page, 1, 10, &rc);  // (was cell 2) a block below cell 1
  ASSERT_EQ(rc, ZORBEL_OK);
  EXPECT_EQ(data[kPageHeaderFragmentedBytes], 3);
  btreeDropCell(page, 0, 10, &rc);  // cell 1: merges both neighbours and the gap
  ASSERT_EQ(rc, ZORBEL_OK);
  EXPECT_EQ(data[kPageHeaderFragmentedBytes], 0);
  const uint32_t first = zorbel::btreeGet2(data + kPageHeaderFirstFreeBlock);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(zorbel::btreeGet2(data + first), 0u);  // a single block
  EXPECT_EQ(zorbel::btreeGet2(data + first + 2), 33u);
  EXPECT_EQ(static_cast<uint32_t>(page->layout.freeBytes), before + 3 * 12);
  EXPECT_EQ(CheckLayout(), ZORBEL_OK);
}

TEST_F(PageSpaceTest, ExactFitBlocksOnlyBelowFragmentLimit) {
  struct Case {
    uint32_t gapBytes;   // fragment bytes spread over the page
    bool usesFreeBlock;  // the 12-byte cell goes into the 14-byte block
  };
  const Case cases[] = {{57, true}, {58, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gapBytes);
    Fresh();
    // Cells of 10 bytes with 3-byte gaps (the last gap holds the rest), then
    // a full page: the unallocated area is smaller than a new cell.
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> gaps;
    uint32_t spread = c.gapBytes;
    while (spread > 0) {
      sizes.push_back(10);
      gaps.push_back(spread >= 3 ? 3 : spread);
      spread -= gaps.back();
    }
    uint32_t used = c.gapBytes;
    for (uint32_t s : sizes) used += s + 2;
    while (used + 16 + 2 <= kPageBytes - 8) {
      sizes.push_back(16);
      gaps.push_back(0);
      used += 18;
    }
    if (kPageBytes - 8 - used >= 6) {
      // The last cell takes what is left of the unallocated area.
      sizes.push_back(kPageBytes - 8 - used - 2);
      gaps.push_back(0);
    }
    Layout(sizes, gaps);
    // Free one 16-byte cell: an exact fit (2 spare bytes) for a 14-byte cell.
    int rc = ZORBEL_OK;
    const uint32_t freed = CellAt(static_cast<uint32_t>(sizes.size()) - 2);
    btreeDropCell(page, static_cast<uint32_t>(sizes.size()) - 2, 16, &rc);
    ASSERT_EQ(rc, ZORBEL_OK);
    uint8_t cell[14] = {13};
    const uint32_t top = zorbel::btreeGet2(data + kPageHeaderContentStart);
    const uint32_t gap = page->layout.cellPointerOffset + 2u * page->layout.cellCount;
    ASSERT_LT(top - gap, 14u + 2 + 2);  // no room in the unallocated area
    btreeInsertCell(page, 0, cell, sizeof(cell), nullptr, 0, &rc);
    ASSERT_EQ(rc, ZORBEL_OK);
    EXPECT_EQ(CellAt(0) == freed, c.usesFreeBlock);
    if (!c.usesFreeBlock) {
      EXPECT_EQ(data[kPageHeaderFragmentedBytes], 0);  // defragmented
      EXPECT_EQ(zorbel::btreeGet2(data + kPageHeaderFirstFreeBlock), 0u);
    }
    EXPECT_EQ(CheckLayout(), ZORBEL_OK);
  }
}

TEST_F(PageSpaceTest, RandomInsertAndDropKeepLayoutExact) {
  std::mt19937 rng(9);
  std::vector<std::vector<uint8_t>> model;
  for (int op = 0; op < 4000; op++) {
    SCOPED_TRACE(op);
    int rc = ZORBEL_OK;
    if (model.empty() || rng() % 2 == 0) {
      std::vector<uint8_t> cell(4 + rng() % 40);
      cell[0] = static_cast<uint8_t>(cell.size() - 1);
      for (size_t b = 1; b < cell.size(); b++) cell[b] = static_cast<uint8_t>(rng());
      if (static_cast<int32_t>(cell.size() + 2) > page->layout.freeBytes) continue;
      const uint32_t at = static_cast<uint32_t>(rng() % (model.size() + 1));
      btreeInsertCell(page, at, cell.data(), static_cast<uint32_t>(cell.size()), nullptr, 0, &rc);
      ASSERT_EQ(rc, ZORBEL_OK);
      ASSERT_EQ(page->overflowCount, 0);
      model.insert(model.begin() + at, cell);
    } else {
      const uint32_t at = static_cast<uint32_t>(rng() % model.size());
      btreeDropCell(page, at, static_cast<uint32_t>(model[at].size()), &rc);
      ASSERT_EQ(rc, ZORBEL_OK);
      model.erase(model.begin() + at);
    }
    ASSERT_EQ(CheckLayout(), ZORBEL_OK);
    ASSERT_EQ(page->layout.cellCount, model.size());
    for (size_t i = 0; i < model.size(); i++) {
      const uint32_t offset = CellAt(static_cast<uint32_t>(i));
      ASSERT_TRUE(std::equal(model[i].begin(), model[i].end(), data + offset));
    }
    // The record's free space matches a fresh parse of the page.
    PageLayout fresh;
    ASSERT_EQ(zorbel3BtreeInitPageLayout({data, kPageBytes}, 2, kPageBytes, true, &fresh),
              ZORBEL_OK);
    ASSERT_EQ(fresh.freeBytes, page->layout.freeBytes);
  }
}

}  // namespace
}  // namespace btree_test
