// Where the temporary database and the other temporary B-trees keep their
// pages, as PRAGMA temp_store says: with MEMORY no temporary file is ever
// opened, however much is stored; with FILE (and the default) the pages go
// to a file once they leave the cache. Changing the setting drops the
// temporary database, so the next temporary table lands in the new place.
// PRAGMA temp_store_directory may replace the process-wide directory while
// other connections' threads are naming temporary files in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/os/os.h"
#include "zorbel3/paging/paging.h"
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

// A private temporary directory with two subdirectories, removed at the end.
class TwoDirectories {
 public:
  TwoDirectories() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/zorbel_tmpdir_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    EXPECT_NE(mkdtemp(buffer.data()), nullptr);
    root_ = buffer.data();
    EXPECT_EQ(mkdir(first().c_str(), 0700), 0);
    EXPECT_EQ(mkdir(second().c_str(), 0700), 0);
  }
  ~TwoDirectories() {
    unlink(database().c_str());
    rmdir(first().c_str());
    rmdir(second().c_str());
    rmdir(root_.c_str());
  }
  TwoDirectories(const TwoDirectories&) = delete;
  TwoDirectories& operator=(const TwoDirectories&) = delete;

  std::string first() const { return root_ + "/a"; }
  std::string second() const { return root_ + "/b"; }
  std::string database() const { return root_ + "/main.db"; }

 private:
  std::string root_;
};

int execOn(zorbel3* db, const std::string& sql) {
  return zorbel3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// One thread switches the directory back and forth while another, on its own
// connection, keeps asking its VFS for temporary names: every name lies in
// one of the two directories, and the sanitizers see no race on the setting
// and no use of a freed directory text.
TEST(TempStoreDirectoryTest, ChangesWhileAnotherThreadNamesFiles) {
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
  TwoDirectories dirs;
  zorbel3* setter = nullptr;
  zorbel3* namer = nullptr;
  const int flags = ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE;
  ASSERT_EQ(zorbel3_open_v2(":memory:", &setter, flags, nullptr), ZORBEL_OK);
  ASSERT_EQ(zorbel3_open_v2(dirs.database().c_str(), &namer, flags, nullptr), ZORBEL_OK);
  ASSERT_EQ(execOn(namer, "CREATE TABLE t(a)"), ZORBEL_OK);
  // The namer's main database file, asked for names as the pager asks it.
  zorbel3_file* file = zorbel3PagerFile(zorbel3BtreePager(namer->dbs[0].btree));
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(execOn(setter, "PRAGMA temp_store_directory='" + dirs.first() + "'"), ZORBEL_OK);

  constexpr int kRounds = 400;
  std::thread switching([&] {
    for (int i = 0; i < kRounds; i++) {
      const std::string& next = i % 2 == 0 ? dirs.second() : dirs.first();
      EXPECT_EQ(execOn(setter, "PRAGMA temp_store_directory='" + next + "'"), ZORBEL_OK);
      EXPECT_EQ(execOn(setter, "PRAGMA temp_store_directory"), ZORBEL_OK);
    }
  });
  int strayNames = 0;
  for (int i = 0; i < kRounds; i++) {
    char* name = nullptr;
    // No ASSERT here: returning early would leave the other thread unjoined.
    EXPECT_EQ(zorbel3OsFileControl(file, ZORBEL_FCNTL_TEMPFILENAME, &name), ZORBEL_OK);
    if (name == nullptr) {
      strayNames++;
      continue;
    }
    const std::string text = name;
    zorbel3_free(name);
    if (text.rfind(dirs.first() + "/", 0) != 0 && text.rfind(dirs.second() + "/", 0) != 0) {
      strayNames++;
    }
  }
  switching.join();
  EXPECT_EQ(strayNames, 0);
  EXPECT_EQ(execOn(setter, "PRAGMA temp_store_directory=''"), ZORBEL_OK);
  EXPECT_EQ(zorbel3_close(namer), ZORBEL_OK);
  EXPECT_EQ(zorbel3_close(setter), ZORBEL_OK);
}

}  // namespace
