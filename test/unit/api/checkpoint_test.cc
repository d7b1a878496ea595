// Checkpoints requested through the connection: zorbel3_wal_checkpoint_v2's
// outputs, modes and database names, the refusal inside a transaction, a
// database without a log, and the default WAL hook's passive checkpoint at
// its threshold; closing a WAL database with and without the checkpoint
// that folds the log back (ZORBEL_DBCONFIG_NO_CKPT_ON_CLOSE).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/zorbel3.h"

namespace {

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zorbel_ckpt_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    dir_ = buffer.data();
    path_ = dir_ + "/c.db";
    ASSERT_EQ(
        zorbel3_open_v2(path_.c_str(), &db_, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
        ZORBEL_OK);
    bt_ = db_->dbs[0].btree;
    ASSERT_NE(bt_, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path_ + suffix).c_str());
    rmdir(dir_.c_str());
  }
  // Creates a table in its own transaction (new pages for the log).
  void AddTable() {
    ASSERT_EQ(zorbel3BtreeBeginTrans(bt_, 1), ZORBEL_OK);
    uint32_t root = 0;
    ASSERT_EQ(zorbel3BtreeCreateTable(bt_, &root, BTREE_INTKEY), ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeCommit(bt_), ZORBEL_OK);
  }
  void EnterWal() {
    AddTable();
    ASSERT_EQ(zorbel3BtreeSetVersion(bt_, 2), ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeCommit(bt_), ZORBEL_OK);
  }
  int64_t FileSize(const char* suffix = "") {
    struct stat info;
    return stat((path_ + suffix).c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
  }

  std::string dir_;
  std::string path_;
  zorbel3* db_ = nullptr;
  Btree* bt_ = nullptr;
};

TEST_F(CheckpointTest, OutputsModesAndNames) {
  int log = 0;
  int copied = 0;
  // A database without a log has nothing to do.
  EXPECT_EQ(zorbel3_wal_checkpoint_v2(db_, "main", ZORBEL_CHECKPOINT_FULL, &log, &copied),
            ZORBEL_OK);
  EXPECT_EQ(log, -1);
  EXPECT_EQ(copied, -1);
  EnterWal();
  AddTable();
  AddTable();
  EXPECT_EQ(zorbel3_wal_checkpoint_v2(db_, "main", ZORBEL_CHECKPOINT_PASSIVE, &log, &copied),
            ZORBEL_OK);
  EXPECT_GT(log, 0);
  EXPECT_EQ(copied, log);
  struct Case {
    const char* database;
    int mode;
    int rc;
  };
  const Case cases[] = {
      {nullptr, ZORBEL_CHECKPOINT_FULL, ZORBEL_OK},  // every database
      {"", ZORBEL_CHECKPOINT_RESTART, ZORBEL_OK},
      {"MAIN", ZORBEL_CHECKPOINT_TRUNCATE, ZORBEL_OK},
      {"nope", ZORBEL_CHECKPOINT_PASSIVE, ZORBEL_ERROR},
      {"main", 4, ZORBEL_MISUSE},
      {"main", -1, ZORBEL_MISUSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database != nullptr ? c.database : "(null)");
    log = 7;
    copied = 7;
    EXPECT_EQ(zorbel3_wal_checkpoint_v2(db_, c.database, c.mode, &log, &copied), c.rc);
    if (c.rc == ZORBEL_OK) {
      EXPECT_EQ(copied, log);
    } else {
      EXPECT_EQ(log, -1);
      EXPECT_EQ(copied, -1);
    }
  }
  EXPECT_EQ(zorbel3_wal_checkpoint(db_, "nope"), ZORBEL_ERROR);
  EXPECT_STREQ(zorbel3_errmsg(db_), "unknown database: nope");
  EXPECT_EQ(zorbel3_wal_checkpoint(db_, nullptr), ZORBEL_OK);
  EXPECT_EQ(FileSize("-wal"), 0);  // the truncating checkpoint emptied it
  // Inside a transaction the database answers ZORBEL_LOCKED.
  ASSERT_EQ(zorbel3BtreeBeginTrans(bt_, 0), ZORBEL_OK);
  EXPECT_EQ(zorbel3_wal_checkpoint_v2(db_, "main", ZORBEL_CHECKPOINT_PASSIVE, &log, &copied),
            ZORBEL_LOCKED);
  ASSERT_EQ(zorbel3BtreeCommit(bt_), ZORBEL_OK);
  EXPECT_EQ(zorbel3_wal_checkpoint_v2(nullptr, "main", 0, &log, &copied), ZORBEL_MISUSE);
  EXPECT_EQ(log, -1);
}

TEST_F(CheckpointTest, DefaultHookCheckpointsAtItsThreshold) {
  EnterWal();
  ASSERT_EQ(zorbel3_wal_autocheckpoint(db_, 3), ZORBEL_OK);
  AddTable();
  const int64_t before = FileSize();
  // Below the threshold nothing happens; at it the log is copied back.
  EXPECT_EQ(db_->walCallback(db_->walArg, db_, "main", 2), ZORBEL_OK);
  EXPECT_EQ(FileSize(), before);
  EXPECT_EQ(db_->walCallback(db_->walArg, db_, "main", 3), ZORBEL_OK);
  EXPECT_GT(FileSize(), before);
  int log = 0;
  int copied = 0;
  EXPECT_EQ(zorbel3_wal_checkpoint_v2(db_, "main", ZORBEL_CHECKPOINT_PASSIVE, &log, &copied),
            ZORBEL_OK);
  EXPECT_EQ(copied, log);
  // The frame count after a commit is what the statement engine hands the hook.
  AddTable();
  EXPECT_GT(zorbel3PagerWalCallback(zorbel3BtreePager(bt_)), 0);
  EXPECT_EQ(zorbel3PagerWalCallback(zorbel3BtreePager(bt_)), 0);
}

// The last connection to close a WAL database checkpoints the log into the
// database file and deletes it, unless it asked for no checkpoint on close:
// then the log stays, and the next opener still sees every commit in it.
TEST_F(CheckpointTest, CloseCheckpointsUnlessTheConnectionSaysNo) {
  const auto exec = [this](const char* sql) {
    char* message = nullptr;
    EXPECT_EQ(zorbel3_exec(db_, sql, nullptr, nullptr, &message), ZORBEL_OK)
        << sql << ": " << (message != nullptr ? message : "");
    zorbel3_free(message);
  };
  const auto reopen = [this] {
    ASSERT_EQ(zorbel3_close(db_), ZORBEL_OK);
    db_ = nullptr;
    ASSERT_EQ(
        zorbel3_open_v2(path_.c_str(), &db_, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
        ZORBEL_OK);
  };
  const auto rows = [this] {
    zorbel3_stmt* statement = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(db_, "SELECT count(*) FROM t", -1, &statement, nullptr),
              ZORBEL_OK);
    int64_t count = -1;
    if (zorbel3_step(statement) == ZORBEL_ROW) count = zorbel3_column_int64(statement, 0);
    EXPECT_EQ(zorbel3_finalize(statement), ZORBEL_OK);
    return count;
  };

  exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)");
  int on = -1;
  ASSERT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &on), ZORBEL_OK);
  EXPECT_EQ(on, 1);
  const int64_t fileBefore = FileSize();
  ASSERT_GT(FileSize("-wal"), 0);
  reopen();
  EXPECT_GT(FileSize("-wal"), 0) << "the log was removed despite the flag";
  EXPECT_EQ(FileSize(), fileBefore) << "the log was copied back despite the flag";
  EXPECT_EQ(rows(), 2);

  // The new connection has the flag clear: its close checkpoints and
  // deletes the log, and the rows are in the database file itself.
  exec("INSERT INTO t VALUES (3)");
  reopen();
  EXPECT_EQ(FileSize("-wal"), -1);
  EXPECT_GT(FileSize(), fileBefore);
  EXPECT_EQ(rows(), 3);
}

}  // namespace
