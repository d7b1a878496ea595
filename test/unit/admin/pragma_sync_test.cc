// The synchronous level and the cache settings reach the pager for the
// statements that follow: counted on the fault VFS, a commit syncs nothing
// with synchronous OFF, and in WAL mode only with FULL or EXTRA.
#include <gtest/gtest.h>

#include <string>

#include "test/support/fault_vfs.h"
#include "test/unit/admin/pragma_test_util.h"

namespace {

using pragmatest::run;

class PragmaSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zorbel3_vfs_register(vfs_.vfs(), 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3_open_v2("sync.db", &db_, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE,
                              vfs_.vfs()->zName),
              ZORBEL_OK);
    ASSERT_EQ(run(db_, "CREATE TABLE t(a)"), "");
  }
  void TearDown() override {
    EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK);
    zorbel3_vfs_unregister(vfs_.vfs());
  }

  // Syncs made by one committed change of the database.
  int syncsOfACommit() {
    const int before = vfs_.syncCalls();
    EXPECT_EQ(run(db_, "PRAGMA user_version = " + std::to_string(++version_)), "");
    return vfs_.syncCalls() - before;
  }

  zorbel::test::FaultVfs vfs_{"pragma-sync-faultvfs"};
  zorbel3* db_ = nullptr;
  int version_ = 0;
};

TEST_F(PragmaSync, RollbackJournalSyncsByLevel) {
  EXPECT_EQ(run(db_, "PRAGMA synchronous = OFF"), "");
  EXPECT_EQ(syncsOfACommit(), 0);
  EXPECT_EQ(run(db_, "PRAGMA synchronous = NORMAL; PRAGMA synchronous"), "1");
  const int normal = syncsOfACommit();
  EXPECT_GT(normal, 0);
  EXPECT_EQ(run(db_, "PRAGMA synchronous = FULL"), "");
  EXPECT_GE(syncsOfACommit(), normal);
  EXPECT_EQ(run(db_, "PRAGMA main.synchronous = 0"), "");
  EXPECT_EQ(syncsOfACommit(), 0);
  // A flag pragma refreshes the pager flags from the stored level.
  EXPECT_EQ(run(db_, "PRAGMA fullfsync = 1"), "");
  EXPECT_EQ(syncsOfACommit(), 0);
}

TEST_F(PragmaSync, WalCommitsSyncOnlyWhenFull) {
  EXPECT_EQ(run(db_, "PRAGMA journal_mode = wal"), "wal");
  EXPECT_EQ(run(db_, "PRAGMA wal_autocheckpoint = 0"), "0");
  EXPECT_EQ(run(db_, "PRAGMA synchronous = NORMAL"), "");
  syncsOfACommit();  // the first commit may set the log up
  EXPECT_EQ(syncsOfACommit(), 0);
  EXPECT_EQ(run(db_, "PRAGMA synchronous = FULL"), "");
  EXPECT_GT(syncsOfACommit(), 0);
  EXPECT_EQ(run(db_, "PRAGMA synchronous = OFF"), "");
  EXPECT_EQ(syncsOfACommit(), 0);
  // A checkpoint copies the log back and syncs the database.
  EXPECT_EQ(run(db_, "PRAGMA synchronous = NORMAL"), "");
  const int before = vfs_.syncCalls();
  EXPECT_EQ(run(db_, "PRAGMA wal_checkpoint(truncate)"), "0|0|0");
  EXPECT_GT(vfs_.syncCalls(), before);
  EXPECT_EQ(run(db_, "PRAGMA journal_mode = delete"), "delete");
  EXPECT_EQ(run(db_, "PRAGMA user_version"), std::to_string(version_));
}

}  // namespace
