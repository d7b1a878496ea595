// Page allocation from the free list in each mode (any page, exactly the
// nearby page, a page at most nearby), the choice of leaf and trunk, and the
// growth of the file past the lock-byte page, checked against the free-list
// bytes and the deep checker.
#include <algorithm>

#include "test/unit/btree/btree_fixture.h"

namespace btree_test {
namespace {

class AllocTest : public BtreeTest {
 protected:
  // A database of 30 pages whose pages 10..20 are free: 10 is the trunk,
  // 11..20 its leaves in that order.
  void SetUpFreeList() {
    ASSERT_EQ(OpenBtree(1024), ZORBEL_OK);
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    bt = bt_->bt;
    while (bt->pageCount < 30) {
      BtreePage* page = nullptr;
      uint32_t number = 0;
      ASSERT_EQ(allocateBtreePage(bt, &page, &number, 0, BTALLOC_ANY), ZORBEL_OK);
      btreeZeroPage(page, kPageTableLeaf);
      btreeReleasePageNotNull(page);
    }
    for (uint32_t number = 10; number <= 20; number++) {
      ASSERT_EQ(freePage2(bt, nullptr, number), ZORBEL_OK);
    }
    ASSERT_EQ(get4(bt->page1->data + kHeaderFirstTrunk), 10u);
    ASSERT_EQ(Leaves(10), (std::vector<uint32_t>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  }
  std::vector<uint32_t> Leaves(uint32_t trunk) {
    BtreePage* page = nullptr;
    EXPECT_EQ(btreeGetPage(bt, trunk, &page, 0), ZORBEL_OK);
    std::vector<uint32_t> leaves;
    for (uint32_t i = 0; i < get4(page->data + 4); i++)
      leaves.push_back(get4(page->data + 8 + 4 * i));
    btreeReleasePageNotNull(page);
    return leaves;
  }
  uint32_t Allocate(uint32_t nearby, uint8_t mode) {
    BtreePage* page = nullptr;
    uint32_t number = 0;
    EXPECT_EQ(allocateBtreePage(bt, &page, &number, nearby, mode), ZORBEL_OK);
    if (page != nullptr) {
      EXPECT_TRUE((page->dbPage->flags & PAGE_DIRTY) != 0);  // returned writable
      btreeReleasePageNotNull(page);
    }
    return number;
  }
  BtreeShared* bt = nullptr;
};

TEST_F(AllocTest, LeafAndTrunkChoice) {
  SetUpFreeList();
  const uint32_t freeBefore = get4(bt->page1->data + kHeaderFreePageCount);
  ASSERT_EQ(freeBefore, 11u);
  // Any page near 15: the closest leaf; the trunk's last leaf fills its slot.
  EXPECT_EQ(Allocate(15, BTALLOC_ANY), 15u);
  EXPECT_EQ(Leaves(10), (std::vector<uint32_t>{11, 12, 13, 14, 20, 16, 17, 18, 19}));
  // No preference: the first leaf.
  EXPECT_EQ(Allocate(0, BTALLOC_ANY), 11u);
  EXPECT_EQ(Leaves(10), (std::vector<uint32_t>{19, 12, 13, 14, 20, 16, 17, 18}));
  // A leaf that is exactly the nearby page is taken.
  EXPECT_EQ(Allocate(18, BTALLOC_ANY), 18u);
  // At most 25: the trunk itself lies below, so it is taken and its first
  // leaf carries the rest of the list.
  EXPECT_EQ(Allocate(25, BTALLOC_LE), 10u);
  EXPECT_EQ(get4(bt->page1->data + kHeaderFirstTrunk), 19u);
  EXPECT_EQ(Leaves(19), (std::vector<uint32_t>{12, 13, 14, 20, 16, 17}));
  // At most 15 with the trunk (19) above: the first leaf not above 15.
  EXPECT_EQ(Allocate(15, BTALLOC_LE), 12u);
  EXPECT_EQ(get4(bt->page1->data + kHeaderFreePageCount), freeBefore - 5);
  // The pages taken are back in use; give them back and check the file.
  for (uint32_t number : {15u, 11u, 18u, 10u, 12u})
    ASSERT_EQ(freePage2(bt, nullptr, number), ZORBEL_OK);
  BtreeCheckStats stats{};
  ASSERT_EQ(Check({}, {}, false, &stats), ZORBEL_OK);
  EXPECT_EQ(stats.freePages, freeBefore);
  ASSERT_EQ(Rollback(), ZORBEL_OK);
}

TEST_F(AllocTest, EmptyTrunkIsTakenWhole) {
  SetUpFreeList();
  // Drain the leaves; then the trunk with no leaves is itself handed out and
  // the list becomes empty, after which the file grows.
  std::vector<uint32_t> got;
  for (int i = 0; i < 11; i++) got.push_back(Allocate(0, BTALLOC_ANY));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint32_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(get4(bt->page1->data + kHeaderFirstTrunk), 0u);
  EXPECT_EQ(get4(bt->page1->data + kHeaderFreePageCount), 0u);
  EXPECT_EQ(Allocate(0, BTALLOC_ANY), 31u);
  EXPECT_EQ(get4(bt->page1->data + kHeaderPageCount), 31u);
  ASSERT_EQ(Rollback(), ZORBEL_OK);
}

}  // namespace
}  // namespace btree_test
