// Auto-vacuum: full auto-vacuum leaves no free page in the file after each
// commit, incremental vacuum frees one page at the end per step, creating a
// tree relocates the page in the next root slot, dropping a tree moves the
// largest root into its slot, damaged pointer maps end in ZORBEL_CORRUPT with
// nothing written, and a power cut at any step of a shrinking commit leaves
// the state before or after it.
#include <random>

#include "test/unit/btree/btree_fixture.h"

namespace btree_test {
namespace {

class VacuumTest : public BtreeTest {
 protected:
  // Opens an empty auto-vacuum database (`mode` 1 full, 2 incremental).
  void OpenVacuum(int mode, int pageSize = 512) {
    vfs_.Remove("test.db");
    ASSERT_EQ(OpenBtree(pageSize), ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeSetAutoVacuum(bt_, mode), ZORBEL_OK);
  }
  uint32_t Meta(int index) {
    uint32_t value = 0;
    zorbel3BtreeGetMeta(bt_, index, &value);
    return value;
  }
  uint32_t PageCount() { return bt_->bt->pageCount; }
  uint32_t FilePages() {
    return static_cast<uint32_t>(vfs_.Content("test.db").size() / bt_->bt->pageSize);
  }
  void Fill(uint32_t root, int64_t first, int64_t last, size_t bigEvery = 7) {
    BtreeCursor* cursor = Cursor(root, true);
    ASSERT_NE(cursor, nullptr);
    for (int64_t row = first; row <= last; row++) {
      ASSERT_EQ(InsertRow(cursor, row, rowData(row, row % bigEvery == 0 ? 1200 : 50)), ZORBEL_OK);
    }
    CloseCursor(cursor);
  }
  void DeleteRows(uint32_t root, int64_t first, int64_t last, int64_t step = 1) {
    BtreeCursor* cursor = Cursor(root, true);
    ASSERT_NE(cursor, nullptr);
    for (int64_t row = first; row <= last; row += step) {
      int result = 0;
      ASSERT_EQ(SeekRow(cursor, row, &result), ZORBEL_OK);
      if (result == 0) {
        ASSERT_EQ(zorbel3BtreeDelete(cursor, 0), ZORBEL_OK);
      }
    }
    CloseCursor(cursor);
  }
  // After a commit of a full auto-vacuum database: no free page, the header's
  // page count is the file's, and every page is accounted for. A power cut
  // between the commit and the truncation after it (`afterCrash`) may leave
  // pages past the database's end, which the next commit cuts off.
  void ExpectPacked(const std::vector<uint32_t>& roots, bool afterCrash = false) {
    ASSERT_EQ(Begin(0), ZORBEL_OK);
    EXPECT_EQ(Meta(kMetaFreePageCount), 0u);
    EXPECT_EQ(get4(bt_->bt->page1->data + kHeaderFirstTrunk), 0u);
    EXPECT_EQ(get4(bt_->bt->page1->data + kHeaderPageCount), PageCount());
    if (afterCrash) {
      EXPECT_LE(PageCount(), FilePages());
    } else {
      EXPECT_EQ(PageCount(), FilePages());
    }
    EXPECT_EQ(Check(roots), ZORBEL_OK);
    ASSERT_EQ(Commit(), ZORBEL_OK);
  }
};

TEST_F(VacuumTest, FullAutoVacuumLeavesNoFreePagesAfterEachCommit) {
  OpenVacuum(1);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t table = 0;
  uint32_t other = 0;
  ASSERT_EQ(CreateTable(&table), ZORBEL_OK);
  ASSERT_EQ(CreateTable(&other), ZORBEL_OK);
  Fill(table, 1, 600);
  Fill(other, 1, 200);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  ExpectPacked({table, other});
  const uint32_t full = FilePages();
  // Deleting from the front, the middle and then everything: each commit
  // moves the pages above the final size down and cuts the file.
  for (auto [first, last, step] :
       {std::tuple<int64_t, int64_t, int64_t>{1, 200, 1}, {201, 600, 3}, {1, 600, 1}}) {
    SCOPED_TRACE(first);
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    DeleteRows(table, first, last, step);
    ASSERT_EQ(Commit(), ZORBEL_OK);
    ExpectPacked({table, other});
    EXPECT_LT(FilePages(), full);
  }
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  Table rows;
  ASSERT_EQ(ReadTable(table, &rows), ZORBEL_OK);
  EXPECT_TRUE(rows.empty());
  ASSERT_EQ(ReadTable(other, &rows), ZORBEL_OK);
  EXPECT_EQ(rows.size(), 200u);
  for (const auto& [rowid, data] : rows) {
    ASSERT_EQ(data, rowData(rowid, rowid % 7 == 0 ? 1200 : 50));
  }
  ASSERT_EQ(Commit(), ZORBEL_OK);
  // Reopened, the file reads the same.
  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeGetAutoVacuum(bt_), 1);
  ExpectPacked({table, other});
}

TEST_F(VacuumTest, IncrementalVacuumFreesOnePageAtTheEndPerStep) {
  OpenVacuum(2);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t table = 0;
  ASSERT_EQ(CreateTable(&table), ZORBEL_OK);
  // Enough rows to pass the second pointer-map page (page 104 for 512-byte
  // pages), so that one step also drops a map page.
  Fill(table, 1, 400, 3);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  DeleteRows(table, 1, 400, 2);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t freeCount = Meta(kMetaFreePageCount);
  ASSERT_GT(freeCount, 10u);
  const uint32_t lockByte = btreeLockBytePage(bt_->bt);
  bool passedMapPage = false;
  int steps = 0;
  for (;;) {
    const uint32_t before = PageCount();
    const int rc = zorbel3BtreeVacuumStep(bt_);
    if (rc == ZORBEL_DONE) break;
    ASSERT_EQ(rc, ZORBEL_OK);
    steps++;
    const uint32_t after = PageCount();
    // One page less, or more when the pages below are map pages.
    ASSERT_LT(after, before);
    for (uint32_t gone = after + 1; gone < before; gone++) {
      ASSERT_TRUE(zorbel3BtreeIsPtrmapPage(bt_->bt->usableSize, lockByte, gone));
      passedMapPage = true;
    }
    ASSERT_EQ(Meta(kMetaFreePageCount), freeCount - 1);
    freeCount--;
    ASSERT_EQ(get4(bt_->bt->page1->data + kHeaderPageCount), after);
  }
  EXPECT_EQ(Meta(kMetaFreePageCount), 0u);
  EXPECT_TRUE(passedMapPage);
  EXPECT_GT(steps, 10);
  EXPECT_EQ(Check({table}), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  EXPECT_EQ(FilePages(), PageCount());
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeVacuumStep(bt_), ZORBEL_DONE);
  Table rows;
  ASSERT_EQ(ReadTable(table, &rows), ZORBEL_OK);
  EXPECT_EQ(rows.size(), 200u);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  // Without auto-vacuum a step has nothing to do.
  vfs_.Remove("test.db");
  ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeVacuumStep(bt_), ZORBEL_DONE);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

TEST_F(VacuumTest, CreateRelocatesThePageInTheNextRootSlot) {
  OpenVacuum(1);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t first = 0;
  ASSERT_EQ(CreateTable(&first), ZORBEL_OK);
  EXPECT_EQ(first, 3u);  // page 2 is the first pointer-map page
  Fill(first, 1, 300);   // pages 4 and up now belong to this table
  uint32_t index = 0;
  ASSERT_EQ(CreateTable(&index, true), ZORBEL_OK);
  EXPECT_EQ(index, 4u);
  BtreeCursor* keys = Cursor(index, true, true);
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(InsertKey(keys, indexRecord("key" + std::to_string(i), i)), 0);
  CloseCursor(keys);
  uint32_t second = 0;
  ASSERT_EQ(CreateTable(&second), ZORBEL_OK);
  EXPECT_EQ(second, 5u);
  EXPECT_EQ(Meta(kMetaLargestRootPage), 5u);
  Fill(second, 1, 40);
  EXPECT_EQ(Check({first, index, second}, {false, true, false}), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  ExpectPacked({first, index, second});
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  Table rows;
  ASSERT_EQ(ReadTable(first, &rows), ZORBEL_OK);
  EXPECT_EQ(rows.size(), 300u);
  std::vector<Bytes> stored;
  ASSERT_EQ(ReadIndex(index, &stored), ZORBEL_OK);
  EXPECT_EQ(stored.size(), 50u);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

TEST_F(VacuumTest, DropMovesTheLargestRootIntoTheFreedSlot) {
  OpenVacuum(1);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t roots[3] = {};
  for (uint32_t& root : roots) ASSERT_EQ(CreateTable(&root), ZORBEL_OK);
  ASSERT_EQ(roots[2], 5u);
  for (int i = 0; i < 3; i++) Fill(roots[i], 1, 60 + 40 * i);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t moved = 0;
  ASSERT_EQ(zorbel3BtreeRemoveTable(bt_, roots[0], &moved), ZORBEL_OK);
  EXPECT_EQ(moved, roots[2]);
  EXPECT_EQ(Meta(kMetaLargestRootPage), 4u);
  // The third table now lives at the first one's root.
  Table rows;
  ASSERT_EQ(ReadTable(roots[0], &rows), ZORBEL_OK);
  EXPECT_EQ(rows.size(), 140u);
  EXPECT_EQ(rows[140], rowData(140, 140 % 7 == 0 ? 1200 : 50));
  ASSERT_EQ(Commit(), ZORBEL_OK);
  ExpectPacked({roots[0], roots[1]});
  // Dropping the largest root moves nothing.
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeRemoveTable(bt_, roots[1], &moved), ZORBEL_OK);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(Meta(kMetaLargestRootPage), 3u);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  ExpectPacked({roots[0]});
}

// A damaged pointer map stops the vacuum with ZORBEL_CORRUPT and nothing of
// the transaction reaches the file.
TEST_F(VacuumTest, DamagedPointerMapEndsInCorrupt) {
  OpenVacuum(1);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t table = 0;
  ASSERT_EQ(CreateTable(&table), ZORBEL_OK);
  Fill(table, 1, 200);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  CloseBtree();
  const Bytes good = vfs_.Content("test.db");
  const uint32_t pages = static_cast<uint32_t>(good.size() / 512);
  struct Damage {
    const char* what;
    uint8_t type;  // the entry the last page gets
    uint32_t parent;
  };
  const Damage damages[] = {
      {"root at the end", kPtrmapRootPage, 0},
      {"unknown type", 9, 0},
      {"parent beyond the file", kPtrmapBtree, 0x00FFFFFF},
      {"parent without the pointer", kPtrmapBtree, 1},
      {"overflow parent without the link", kPtrmapOverflow2, table},
  };
  const uint32_t lockByte = zorbel3PendingBytePage(512);
  const uint32_t map = zorbel3BtreePtrmapPage(512, lockByte, pages);
  uint32_t offset = 0;
  ASSERT_EQ(zorbel3BtreePtrmapOffset(512, map, pages, &offset), ZORBEL_OK);
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    Bytes file = good;
    uint8_t* entry = file.data() + (map - 1) * 512 + offset;
    ASSERT_GE(entry[0], kPtrmapOverflow1);  // the last page is in use
    entry[0] = damage.type;
    put4(entry + 1, damage.parent);
    vfs_.SetContent("test.db", file);
    ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    DeleteRows(table, 1, 100);
    EXPECT_EQ(Commit(), ZORBEL_CORRUPT);
    EXPECT_EQ(Rollback(), ZORBEL_OK);
    CloseBtree();
    EXPECT_EQ(vfs_.Content("test.db"), file);
  }
}

// A power cut at every step of a commit that moves pages and cuts the file:
// after recovery the database holds either every row or the rows left after
// the deletes, and no page is lost or used twice.
TEST_F(VacuumTest, PowerCutDuringTheShrinkingCommit) {
  OpenVacuum(1);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t table = 0;
  ASSERT_EQ(CreateTable(&table), ZORBEL_OK);
  Fill(table, 1, 300);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  Table before;
  ASSERT_EQ(ReadTable(table, &before), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  CloseBtree();
  const Bytes start = vfs_.Content("test.db");
  Table after = before;
  for (int64_t row = 1; row <= 300; row++) {
    if (row % 4 != 0) after.erase(row);
  }
  // EXTRA: the journal's deletion is synced too, so that a completed commit
  // must survive the power cut (at FULL the fault VFS may bring the journal
  // back, and the commit with it). Each cut is tried with a few seeds of the
  // power-cut model.
  bool completed = false;
  bool sawAfter = false;
  for (int cut = 1; !completed && cut < 400; cut++) {
    for (uint64_t seed = 1; seed <= 3; seed++) {
      SCOPED_TRACE(testing::Message() << "cut " << cut << " seed " << seed);
      vfs_.Remove("test.db-journal");
      vfs_.SetContent("test.db", start);
      vfs_.SetSeed(seed);
      ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
      zorbel3BtreeSetPagerFlags(bt_, PAGER_SYNCHRONOUS_EXTRA | PAGER_CACHESPILL);
      ASSERT_EQ(Begin(1), ZORBEL_OK);
      BtreeCursor* cursor = Cursor(table, true);
      for (int64_t row = 1; row <= 300; row++) {
        if (row % 4 == 0) continue;
        int result = 0;
        ASSERT_EQ(SeekRow(cursor, row, &result), ZORBEL_OK);
        ASSERT_EQ(zorbel3BtreeDelete(cursor, 0), ZORBEL_OK);
      }
      CloseCursor(cursor);
      vfs_.CutPowerAfter(cut);
      completed = Commit() == ZORBEL_OK && !vfs_.faultFired();
      CloseBtree();
      vfs_.Crash();
      ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
      ASSERT_EQ(Begin(0), ZORBEL_OK);
      Table rows;
      ASSERT_EQ(ReadTable(table, &rows), ZORBEL_OK);
      EXPECT_TRUE(rows == before || rows == after);
      if (completed) {
        EXPECT_EQ(rows, after);
      }
      EXPECT_EQ(Check({table}), ZORBEL_OK);
      ASSERT_EQ(Commit(), ZORBEL_OK);
      if (rows == after) {
        sawAfter = true;
        ExpectPacked({table}, /*afterCrash=*/true);
      }
      CloseBtree();
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_TRUE(sawAfter);
}

}  // namespace
}  // namespace btree_test
