// B-tree handles and transactions: creating a database on the first write,
// header checks at the first read, meta values, read-only files, rollback and
// savepoints, cursor tripping, and shared-cache table locks between two
// connections.
#include <cstring>

#include "test/unit/btree/btree_fixture.h"

namespace btree_test {
namespace {

// Runs transactions on handles over one in-memory file and checks return codes, file bytes and the
// rows that remain. Tests that need a damaged or special header commit a good file, close it,
// patch its bytes through the VFS and reopen with page size 0, which leaves the size to the file.
// The fixture closes its own handle and cursors in TearDown, while tests that open more
// connections must close the extra handles themselves. Handles meet in two ways: through table
// locks when they share a cache, and through the busy handler when they do not.
TEST_F(BtreeTest, FirstWriteCreatesPageOne) {
  ASSERT_EQ(OpenBtree(1024), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeTxnState(bt_), TRANS_WRITE);
  // Nothing was inserted, yet the commit must still leave a file of exactly one page.
  ASSERT_EQ(Commit(), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeTxnState(bt_), TRANS_NONE);
  Bytes file = vfs_.Content("test.db");
  ASSERT_EQ(file.size(), 1024u);
  // Sixteen bytes are compared: the 15 characters and the terminating zero.
  EXPECT_EQ(std::memcmp(file.data(), "Zorbel format 3", 16), 0);
  // The page size is stored high byte first: 0x04 0x00 is 1024.
  EXPECT_EQ(file[16], 0x04);
  EXPECT_EQ(file[17], 0x00);
  EXPECT_EQ(get4(file.data() + 28), 1u);
  // The first 100 bytes are the file header, so the B-tree header of page 1 starts at offset 100.
  EXPECT_EQ(file[100], kPageTableLeaf);
  // The page size is fixed once the database exists.
  EXPECT_EQ(zorbel3BtreeSetPageSize(bt_, 4096, 0, false), ZORBEL_READONLY);
}

TEST_F(BtreeTest, MetaValuesPersist) {
  ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  for (int i = 1; i <= 8; i++) {
    SCOPED_TRACE(i);
    // This slot is left out of both loops, so the test neither sets nor judges it.
    if (i == kMetaLargestRootPage) continue;
    ASSERT_EQ(zorbel3BtreeUpdateMeta(bt_, i, 1000u + static_cast<uint32_t>(i)), ZORBEL_OK);
  }
  ASSERT_EQ(Commit(), ZORBEL_OK);
  // OpenBtree closes the old handle first, so the values read below must come from the file.
  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  for (int i = 1; i <= 8; i++) {
    SCOPED_TRACE(i);
    if (i == kMetaLargestRootPage) continue;
    uint32_t value = 0;
    zorbel3BtreeGetMeta(bt_, i, &value);
    EXPECT_EQ(value, 1000u + static_cast<uint32_t>(i));
  }
  // Starts at 7 so that the expected 0 can only come from the call.
  uint32_t freeCount = 7;
  zorbel3BtreeGetMeta(bt_, kMetaFreePageCount, &freeCount);
  EXPECT_EQ(freeCount, 0u);
  EXPECT_EQ(zorbel3BtreeGetPageSize(bt_), 512);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

TEST_F(BtreeTest, HeaderChecksAtFirstRead) {
  struct Case {
    const char* name;
    int offset;
    uint8_t value;
    int expected;
  };
  // Each case changes one header field of a good file. A reserve of 40, for example, leaves 512 -
  // 40 = 472 usable bytes, under the limit of 480.
  const Case cases[] = {
      {"bad magic", 0, 'X', ZORBEL_NOTADB},
      {"read version 3", kHeaderReadVersion, 3, ZORBEL_NOTADB},
      {"fraction", kHeaderMaxFraction, 65, ZORBEL_NOTADB},
      {"usable below 480", kHeaderReserve, 40, ZORBEL_NOTADB},
      {"page size 65792", kHeaderPageSize, 0x01, ZORBEL_NOTADB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vfs_.Remove("test.db");
    ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    ASSERT_EQ(Commit(), ZORBEL_OK);
    CloseBtree();
    Bytes file = vfs_.Content("test.db");
    file[static_cast<size_t>(c.offset)] = c.value;
    // This case needs both size bytes. The first counts as 256 and the second as 65536, which
    // gives the 65792 in its name.
    if (c.offset == kHeaderPageSize) file[kHeaderPageSize + 1] = 0x01;
    vfs_.SetContent("test.db", file);
    // Opening must succeed even on the damaged file; the error is due when the transaction begins.
    ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
    EXPECT_EQ(Begin(0), c.expected);
    EXPECT_EQ(zorbel3BtreeTxnState(bt_), TRANS_NONE);
  }
}

TEST_F(BtreeTest, WriteVersionAboveTwoIsReadOnly) {
  ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  CloseBtree();
  Bytes file = vfs_.Content("test.db");
  // Only the write version is raised. The read version stays as created, which is why reading
  // still works.
  file[kHeaderWriteVersion] = 3;
  vfs_.SetContent("test.db", file);
  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  EXPECT_EQ(Begin(1), ZORBEL_READONLY);
  // The refused upgrade must keep the read transaction, and the commit below ends it.
  EXPECT_EQ(zorbel3BtreeTxnState(bt_), TRANS_READ);
  EXPECT_EQ(Commit(), ZORBEL_OK);
}

TEST_F(BtreeTest, HeaderPageSizeWinsOverSetting) {
  ASSERT_EQ(OpenBtree(2048), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  CloseBtree();
  ASSERT_EQ(zorbel3BtreeOpen(vfs_.vfs(), kDb, db_, &bt_, 0, kOpenFlags), ZORBEL_OK);
  // The stored size must already be known before any transaction starts.
  EXPECT_EQ(zorbel3BtreeGetPageSize(bt_), 2048);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeGetPageSize(bt_), 2048);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

TEST_F(BtreeTest, RollbackUndoesTreeAndTripsCursors) {
  ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t root = 0;
  ASSERT_EQ(CreateTable(&root), ZORBEL_OK);
  BtreeCursor* cursor = Cursor(root, true);
  ASSERT_NE(cursor, nullptr);
  for (int64_t i = 1; i <= 50; i++) ASSERT_EQ(InsertRow(cursor, i, rowData(i, 40)), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);

  ASSERT_EQ(Begin(1), ZORBEL_OK);
  // The cursor from the first transaction is still in use after its commit. These 250 rows of 40
  // bytes need many more pages, so the rollback has to undo changes to the tree's shape as well as
  // rows.
  for (int64_t i = 51; i <= 300; i++) ASSERT_EQ(InsertRow(cursor, i, rowData(i, 40)), ZORBEL_OK);
  // The code passed here is the one that cursors left open must report afterwards.
  ASSERT_EQ(zorbel3BtreeRollback(bt_, ZORBEL_ABORT, false), ZORBEL_OK);
  int empty = 0;
  EXPECT_EQ(zorbel3BtreeMoveFirst(cursor, &empty), ZORBEL_ABORT);  // tripped
  CloseCursor(cursor);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  Table table;
  ASSERT_EQ(ReadTable(root, &table), ZORBEL_OK);
  EXPECT_EQ(table.size(), 50u);
  EXPECT_EQ(Check({root}), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

TEST_F(BtreeTest, SavepointRollbackRestoresRows) {
  ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
  // Set by hand because the test drives savepoints directly on the B-tree and pager; it returns to
  // 0 before the commit.
  db_->savepointCount = 1;
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  uint32_t root = 0;
  ASSERT_EQ(CreateTable(&root), ZORBEL_OK);
  BtreeCursor* cursor = Cursor(root, true);
  ASSERT_NE(cursor, nullptr);
  for (int64_t i = 1; i <= 20; i++) ASSERT_EQ(InsertRow(cursor, i, rowData(i, 30)), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeSavepoint(bt_, BTREE_SAVEPOINT_RELEASE, 0), ZORBEL_OK);
  // Releasing savepoint 0 and adding it again places it after the first 20 rows, so the rollback
  // below drops rows 21 to 200 but keeps the table and rows 1 to 20.
  ASSERT_EQ(zorbel3PagerAddSavepoints(zorbel3BtreePager(bt_), 1), ZORBEL_OK);
  for (int64_t i = 21; i <= 200; i++) ASSERT_EQ(InsertRow(cursor, i, rowData(i, 30)), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeSavepoint(bt_, BTREE_SAVEPOINT_ROLLBACK, 0), ZORBEL_OK);
  Table table;
  // The rollback ends only the savepoint's changes; the write transaction is still open for these
  // reads and for the commit.
  ASSERT_EQ(ReadTable(root, &table), ZORBEL_OK);
  EXPECT_EQ(table.size(), 20u);
  EXPECT_EQ(Check({root}), ZORBEL_OK);
  db_->savepointCount = 0;
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

// Makes `handle` the main database of `db`, closing the one it opened with.
void replaceMainBtree(zorbel3* db, Btree* handle) {
  if (db->dbs[0].btree != nullptr) zorbel::ignoreResult(zorbel3BtreeClose(db->dbs[0].btree));
  // The slot only borrows the handle: the test closes it itself and must clear the slot before the
  // connection is closed.
  db->dbs[0].btree = handle;
}

TEST_F(BtreeTest, SharedCacheTableLocks) {
  zorbel3* other = nullptr;
  ASSERT_EQ(
      zorbel3_open_v2(":memory:", &other, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
      ZORBEL_OK);
  const int shared = kOpenFlags | ZORBEL_OPEN_SHAREDCACHE;
  Btree* first = nullptr;
  Btree* second = nullptr;
  ASSERT_EQ(zorbel3BtreeOpen(vfs_.vfs(), kDb, db_, &first, 0, shared), ZORBEL_OK);
  replaceMainBtree(db_, first);
  // The same connection may not share one cache twice.
  Btree* again = nullptr;
  EXPECT_EQ(zorbel3BtreeOpen(vfs_.vfs(), kDb, db_, &again, 0, shared), ZORBEL_CONSTRAINT);
  ASSERT_EQ(zorbel3BtreeOpen(vfs_.vfs(), kDb, other, &second, 0, shared), ZORBEL_OK);
  replaceMainBtree(other, second);
  EXPECT_TRUE(zorbel3BtreeSharable(first));
  // One pager behind both handles shows that they really share a cache.
  EXPECT_EQ(zorbel3BtreePager(first), zorbel3BtreePager(second));

  ASSERT_EQ(zorbel3BtreeBeginTrans(first, 1), ZORBEL_OK);
  uint32_t root = 0;
  ASSERT_EQ(zorbel3BtreeCreateTable(first, &root, BTREE_INTKEY), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeCommit(first), ZORBEL_OK);

  ASSERT_EQ(zorbel3BtreeBeginTrans(first, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeLockTable(first, root, READ_LOCK), ZORBEL_OK);
  // A writer may begin beside a reader in the shared cache; the conflict appears only when it asks
  // for the table being read.
  ASSERT_EQ(zorbel3BtreeBeginTrans(second, 1), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeLockTable(second, root, WRITE_LOCK), ZORBEL_LOCKED_SHAREDCACHE);
  // A writer now waits: no new transaction may start until the reader ends.
  zorbel3* third = nullptr;
  ASSERT_EQ(
      zorbel3_open_v2(":memory:", &third, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
      ZORBEL_OK);
  Btree* late = nullptr;
  ASSERT_EQ(zorbel3BtreeOpen(vfs_.vfs(), kDb, third, &late, 0, shared), ZORBEL_OK);
  replaceMainBtree(third, late);
  // Even a read transaction is refused here, before it has asked for any table.
  EXPECT_EQ(zorbel3BtreeBeginTrans(late, 0), ZORBEL_LOCKED_SHAREDCACHE);
  ASSERT_EQ(zorbel3BtreeCommit(first), ZORBEL_OK);
  // The same request as before succeeds, because the reader's commit released its lock.
  EXPECT_EQ(zorbel3BtreeLockTable(second, root, WRITE_LOCK), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeCommit(second), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeBeginTrans(late, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeCommit(late), ZORBEL_OK);

  // Clear the slots first, or closing the connections would reach handles that are already closed.
  third->dbs[0].btree = nullptr;
  other->dbs[0].btree = nullptr;
  db_->dbs[0].btree = nullptr;
  EXPECT_EQ(zorbel3BtreeClose(late), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeClose(second), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeClose(first), ZORBEL_OK);
  // With its last handle closed, the cache must also have left the global list.
  EXPECT_EQ(zorbel3SharedCacheList, nullptr);
  EXPECT_EQ(zorbel3_close(third), ZORBEL_OK);
  EXPECT_EQ(zorbel3_close(other), ZORBEL_OK);
}

// Counts its calls through `arg` and asks for a retry while `count` is below 3. Counts 0, 1 and 2
// return 1 and count 3 returns 0, so a lock that stays held costs four calls.
int countingBusyHandler(void* arg, int count) {
  ++*static_cast<int*>(arg);
  return count < 3 ? 1 : 0;
}

TEST_F(BtreeTest, BusyLockRetriesThroughTheBusyHandler) {
  ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  zorbel3* other = nullptr;
  ASSERT_EQ(
      zorbel3_open_v2(":memory:", &other, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
      ZORBEL_OK);
  int calls = 0;
  other->busyHandler.callback = countingBusyHandler;
  other->busyHandler.arg = &calls;
  other->busyHandler.count = 0;
  Btree* second = nullptr;
  ASSERT_EQ(zorbel3BtreeOpen(vfs_.vfs(), kDb, other, &second, 0, kOpenFlags), ZORBEL_OK);
  ASSERT_EQ(Begin(2), ZORBEL_OK);  // exclusive: readers are locked out
  // The mask keeps the primary result code, so an extended busy code passes too.
  EXPECT_EQ(zorbel3BtreeBeginTrans(second, 0) & 0xFF, ZORBEL_BUSY);
  EXPECT_EQ(calls, 4);  // three retries, then the handler gives up
  EXPECT_EQ(zorbel3BtreeTxnState(second), TRANS_NONE);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  // Starts the next wait from a fresh count after the one that was used up.
  other->busyHandler.count = 0;
  EXPECT_EQ(zorbel3BtreeBeginTrans(second, 0), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeCommit(second), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeClose(second), ZORBEL_OK);
  EXPECT_EQ(zorbel3_close(other), ZORBEL_OK);
}

TEST_F(BtreeTest, SettingsAnswerQueries) {
  ASSERT_EQ(OpenBtree(512), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeSecureDelete(nullptr, 1), 0);
  // A negative argument only asks for the setting: it reads 0 here, and 1 after the next call
  // turns it on.
  EXPECT_EQ(zorbel3BtreeSecureDelete(bt_, -1), 0);
  EXPECT_EQ(zorbel3BtreeSecureDelete(bt_, 1), 1);
  EXPECT_EQ(zorbel3BtreeSecureDelete(bt_, -1), 1);
  EXPECT_EQ(zorbel3BtreeSecureDelete(bt_, 0), 0);
  EXPECT_EQ(zorbel3BtreeGetAutoVacuum(bt_), 0);
  void* schema = zorbel3BtreeSchema(bt_, 64, nullptr);
  ASSERT_NE(schema, nullptr);
  // The first call created the 64-byte block; later calls must return that same block whatever
  // size they pass.
  EXPECT_EQ(zorbel3BtreeSchema(bt_, 0, nullptr), schema);
  EXPECT_GT(zorbel3BtreeSetSpillSize(bt_, 0), 0);
}

}  // namespace
}  // namespace btree_test
