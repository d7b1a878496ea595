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

}  // namespace
}  // namespace btree_test
