// The file-header checks made when a transaction first reads page 1: every
// field that must hold a fixed value, the stored page count against the file
// length (and the recovery flag that tolerates a short file), and what a
// damaged header leaves behind (no transaction, page 1 released).
#include "test/unit/btree/btree_fixture.h"

namespace btree_test {
namespace {

class HeaderTest : public BtreeTest {
 protected:
  // A committed 512-byte-page database with one table of a few pages.
  Bytes BuildFile() {
    vfs_.Remove("test.db");
    EXPECT_EQ(OpenBtree(512), ZORBEL_OK);
    EXPECT_EQ(Begin(1), ZORBEL_OK);
    uint32_t root = 0;
    EXPECT_EQ(CreateTable(&root), ZORBEL_OK);
    BtreeCursor* cursor = Cursor(root, true);
    for (int64_t rowid = 1; rowid <= 20; rowid++) {
      EXPECT_EQ(InsertRow(cursor, rowid, rowData(rowid, 100)), ZORBEL_OK);
    }
    CloseCursor(cursor);
    EXPECT_EQ(Commit(), ZORBEL_OK);
    CloseBtree();
    return vfs_.Content("test.db");
  }
  int BeginOn(const Bytes& file, int write) {
    vfs_.SetContent("test.db", file);
    if (int rc = OpenBtree(0); rc != ZORBEL_OK) return rc;
    return Begin(write);
  }
};

TEST_F(HeaderTest, FixedFieldsAndPageCount) {
  const Bytes good = BuildFile();
  const uint32_t filePages = static_cast<uint32_t>(good.size() / 512);
  ASSERT_GT(filePages, 2u);
  struct Case {
    const char* name;
    void (*damage)(Bytes& file, uint32_t filePages);
    bool recovery;
    int expected;
  };
  const Case cases[] = {
      {"intact", [](Bytes&, uint32_t) {}, false, ZORBEL_OK},
      {"magic", [](Bytes& f, uint32_t) { f[15] = 1; }, false, ZORBEL_NOTADB},
      {"min fraction", [](Bytes& f, uint32_t) { f[kHeaderMinFraction] = 33; }, false,
       ZORBEL_NOTADB},
      {"leaf fraction", [](Bytes& f, uint32_t) { f[kHeaderLeafFraction] = 31; }, false,
       ZORBEL_NOTADB},
      {"page size 256", [](Bytes& f, uint32_t) { f[kHeaderPageSize] = 1, f[17] = 0; }, false,
       ZORBEL_NOTADB},
      {"page size not a power of two",
       [](Bytes& f, uint32_t) { f[kHeaderPageSize] = 3, f[17] = 0; }, false, ZORBEL_NOTADB},
      {"page count beyond the file",
       [](Bytes& f, uint32_t n) { put4(f.data() + kHeaderPageCount, n + 3); }, false,
       ZORBEL_CORRUPT},
      {"page count beyond the file, recovery on",
       [](Bytes& f, uint32_t n) { put4(f.data() + kHeaderPageCount, n + 3); }, true, ZORBEL_OK},
      {"stale page count falls back to the file length",
       [](Bytes& f, uint32_t n) {
         put4(f.data() + kHeaderPageCount, n + 3);
         f[kHeaderChangeCounter + 3] ^= 0x55;  // no longer equal to offset 92
       },
       false, ZORBEL_OK},
      {"page count below the file",
       [](Bytes& f, uint32_t n) { put4(f.data() + kHeaderPageCount, n - 1); }, false, ZORBEL_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = good;
    c.damage(file, filePages);
    if (c.recovery) {
      db_->flags |= kBtreeDbFlagRecovery;
    } else {
      db_->flags &= ~kBtreeDbFlagRecovery;
    }
    EXPECT_EQ(BeginOn(file, 0), c.expected);
    if (c.expected == ZORBEL_OK) {
      EXPECT_EQ(zorbel3BtreeTxnState(bt_), TRANS_READ);
      EXPECT_EQ(Commit(), ZORBEL_OK);
    } else {
      EXPECT_EQ(zorbel3BtreeTxnState(bt_), TRANS_NONE);
    }
    // A failed check leaves nothing referenced: the handle closes cleanly
    // and a repaired file opens.
    CloseBtree();
  }
  db_->flags &= ~kBtreeDbFlagRecovery;
  EXPECT_EQ(BeginOn(good, 1), ZORBEL_OK);
  EXPECT_EQ(Commit(), ZORBEL_OK);
}

}  // namespace
}  // namespace btree_test
