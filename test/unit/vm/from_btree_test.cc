// Loading payload bytes of a B-tree entry into a cell (zorbel3VdbeMemFromBtree):
// bytes on the current page become an ephemeral blob pointing into the page;
// ranges that reach into overflow pages are copied into the cell's own
// terminated buffer; allocation failures leave the cell NULL with nothing
// leaked. Runs on an in-memory B-tree of a real connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vm.h"

namespace {

// The file name with the empty URI parameter block that follows every name.
constexpr char kMemoryName[] = ":memory:\0";

class FromBtreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        zorbel3_open_v2(":memory:", &db_, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
        ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeOpen(zorbel3_vfs_find(nullptr), kMemoryName, db_, &btree_, 0,
                               ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB),
              ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeBeginTrans(btree_, 1), ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeCreateTable(btree_, &root_, BTREE_INTKEY), ZORBEL_OK);
    cursorBytes_.assign(static_cast<size_t>(zorbel3BtreeCursorSize()), 0);
    cursor_ = reinterpret_cast<BtreeCursor*>(cursorBytes_.data());
    zorbel3BtreeCursorZero(cursor_);
    ASSERT_EQ(zorbel3BtreeCursor(btree_, root_, BTREE_WRCSR, nullptr, cursor_), ZORBEL_OK);
    // Row 1 fits on its page; row 2 spills into overflow pages.
    small_ = "local payload bytes";
    for (int i = 0; i < 20000; i++) large_.push_back(static_cast<char>('a' + i % 26));
    insert(1, small_);
    insert(2, large_);
  }
  void TearDown() override {
    zorbel3BtreeCloseCursor(cursor_);
    EXPECT_EQ(zorbel3BtreeCommit(btree_), ZORBEL_OK);
    EXPECT_EQ(zorbel3BtreeClose(btree_), ZORBEL_OK);
    EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK);
    EXPECT_EQ(zorbel3_memory_used(), startBytes_) << "memory not given back";
  }
  void insert(int64_t rowid, const std::string& data) {
    InsertPayload payload{};
    payload.keyBytes = rowid;
    payload.data = data.data();
    payload.dataBytes = static_cast<int>(data.size());
    ASSERT_EQ(zorbel3BtreeInsert(cursor_, &payload, 0, 0), ZORBEL_OK);
  }
  void moveTo(int64_t rowid) {
    int result = -1;
    ASSERT_EQ(zorbel3BtreeMovetoUnpacked(cursor_, nullptr, rowid, 0, &result), ZORBEL_OK);
    ASSERT_EQ(result, 0);
  }

  zorbel3_int64 startBytes_ = 0;
  zorbel3* db_ = nullptr;
  Btree* btree_ = nullptr;
  uint32_t root_ = 0;
  std::vector<uint64_t> cursorBytes_;
  BtreeCursor* cursor_ = nullptr;
  std::string small_;
  std::string large_;
};

TEST_F(FromBtreeTest, LocalBytesAreEphemeralOthersAreCopied) {
  struct Case {
    const char* what;
    int64_t rowid;
    uint32_t offset;
    uint32_t length;
    bool ephemeral;
  };
  const Case cases[] = {
      {"whole local payload", 1, 0, 19, true},
      {"middle of it", 1, 6, 7, true},
      {"empty range", 1, 19, 0, true},
      {"head of a spilled payload", 2, 0, 100, true},
      {"through the overflow chain", 2, 0, 20000, false},
      {"inside the overflow chain", 2, 9000, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    moveTo(c.rowid);
    const std::string& data = c.rowid == 1 ? small_ : large_;
    Mem cell;
    zorbel3VdbeMemInit(&cell, db_, CELL_NULL);
    zorbel3VdbeMemSetInt64(&cell, 5);
    ASSERT_EQ(zorbel3VdbeMemFromBtree(cursor_, c.offset, c.length, &cell), ZORBEL_OK);
    EXPECT_EQ(cell.flags,
              c.ephemeral ? (CELL_BLOB | CELL_EPHEMERAL) : (CELL_BLOB | CELL_TERMINATED));
    ASSERT_EQ(cell.byteCount, static_cast<int32_t>(c.length));
    EXPECT_EQ(std::string(cell.text, c.length), data.substr(c.offset, c.length));
    if (!c.ephemeral) {
      EXPECT_EQ(cell.text, cell.buffer);
      EXPECT_EQ(cell.text[c.length], 0);
      EXPECT_EQ(cell.text[c.length + 1], 0);
    }
    zorbel3VdbeMemRelease(&cell);
  }
}

TEST_F(FromBtreeTest, AllocationFailureLeavesTheCellNull) {
  moveTo(2);
  Mem cell;
  zorbel3VdbeMemInit(&cell, db_, CELL_NULL);
  zorbel::test::FailAllocationAt(1, true);
  EXPECT_EQ(zorbel3VdbeMemFromBtree(cursor_, 0, 20000, &cell), ZORBEL_NOMEM);
  zorbel::test::StopFailingAllocations();
  zorbel3OomClear(db_);
  EXPECT_EQ(cell.flags, CELL_NULL);
  EXPECT_EQ(cell.bufferSize, 0);
  // The same load succeeds afterwards.
  ASSERT_EQ(zorbel3VdbeMemFromBtree(cursor_, 0, 20000, &cell), ZORBEL_OK);
  EXPECT_EQ(std::string(cell.text, 20000), large_);
  zorbel3VdbeMemRelease(&cell);
}

}  // namespace
