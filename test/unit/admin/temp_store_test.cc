// Where the temporary database and the other temporary B-trees keep their
// pages, as PRAGMA temp_store says: with MEMORY no temporary file is ever
// opened, however much is stored; with FILE (and the default) the pages go
// to a file once they leave the cache. Changing the setting drops the
// temporary database, so the next temporary table lands in the new place.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zorbel3/zorbel3.h"

namespace {

// The default VFS, counting the temporary files opened through it.
class CountingVfs {
 public:
  CountingVfs() {
    base_ = zorbel3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "temp-store-counting";
    vfs_.pAppData = this;
    vfs_.xOpen = open;
    EXPECT_EQ(zorbel3_vfs_register(&vfs_, 0), ZORBEL_OK);
  }
  ~CountingVfs() { EXPECT_EQ(zorbel3_vfs_unregister(&vfs_), ZORBEL_OK); }
  CountingVfs(const CountingVfs&) = delete;
  CountingVfs& operator=(const CountingVfs&) = delete;

  const char* name() const { return vfs_.zName; }
  int tempDbOpens() const { return tempDbOpens_; }
  int transientOpens() const { return transientOpens_; }

 private:
  static int open(zorbel3_vfs* vfs, const char* name, zorbel3_file* file, int flags,
                  int* outFlags) {
    auto* self = static_cast<CountingVfs*>(vfs->pAppData);
    if ((flags & ZORBEL_OPEN_TEMP_DB) != 0) self->tempDbOpens_++;
    if ((flags & ZORBEL_OPEN_TRANSIENT_DB) != 0) self->transientOpens_++;
    return self->base_->xOpen(self->base_, name, file, flags, outFlags);
  }

  zorbel3_vfs* base_ = nullptr;
  zorbel3_vfs vfs_{};
  int tempDbOpens_ = 0;
  int transientOpens_ = 0;
};

class TempStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
    counting_ = std::make_unique<CountingVfs>();
    ASSERT_EQ(zorbel3_open_v2(":memory:", &db_, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE,
                              counting_->name()),
              ZORBEL_OK);
  }
  void TearDown() override {
    EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK);
    counting_.reset();
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(zorbel3_exec(db_, sql.c_str(), nullptr, nullptr, &message), ZORBEL_OK)
        << sql << ": " << (message != nullptr ? message : "");
    zorbel3_free(message);
  }

  // Fills a new temporary table far past a two-page cache, so that its pages
  // must leave the cache; the rows are then read back.
  void fillTempTable(const char* name) {
    exec(std::string("CREATE TEMP TABLE ") + name + "(a, b)");
    exec("PRAGMA temp.cache_size=2");
    exec(std::string("WITH RECURSIVE n(i) AS (VALUES (1) UNION ALL SELECT i + 1 FROM n "
                     "WHERE i < 2000) INSERT INTO ") +
         name + " SELECT i, zeroblob(300) FROM n");
    zorbel3_stmt* statement = nullptr;
    ASSERT_EQ(zorbel3_prepare_v2(db_, (std::string("SELECT count(*) FROM ") + name).c_str(), -1,
                                 &statement, nullptr),
              ZORBEL_OK);
    ASSERT_EQ(zorbel3_step(statement), ZORBEL_ROW);
    EXPECT_EQ(zorbel3_column_int(statement, 0), 2000);
    EXPECT_EQ(zorbel3_finalize(statement), ZORBEL_OK);
  }

  std::unique_ptr<CountingVfs> counting_;
  zorbel3* db_ = nullptr;
};

TEST_F(TempStoreTest, MemoryKeepsTheTemporaryDatabaseOutOfFiles) {
  exec("PRAGMA temp_store=MEMORY");
  fillTempTable("t");
  EXPECT_EQ(counting_->tempDbOpens(), 0);
}

TEST_F(TempStoreTest, FileAndDefaultSpillTheTemporaryDatabaseToAFile) {
  fillTempTable("t");
  EXPECT_EQ(counting_->tempDbOpens(), 1);
  // Switching to MEMORY drops the temporary database: the next one stays in
  // memory, and switching back to FILE sends the one after to a file again.
  exec("PRAGMA temp_store=MEMORY");
  fillTempTable("u");
  EXPECT_EQ(counting_->tempDbOpens(), 1);
  exec("PRAGMA temp_store=FILE");
  fillTempTable("v");
  EXPECT_EQ(counting_->tempDbOpens(), 2);
}

TEST_F(TempStoreTest, MemoryKeepsTransientTablesOutOfFiles) {
  // A large sort through a temporary index (DISTINCT over an unindexed
  // expression) spills its B-tree when it lives in a file.
  const char* query =
      "WITH RECURSIVE n(i) AS (VALUES (1) UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "SELECT count(*) FROM (SELECT DISTINCT hex(randomblob(200)) FROM n)";
  exec(query);
  const int fileOpens = counting_->transientOpens();
  EXPECT_GT(fileOpens, 0);
  exec("PRAGMA temp_store=MEMORY");
  exec(query);
  EXPECT_EQ(counting_->transientOpens(), fileOpens);
}

}  // namespace
