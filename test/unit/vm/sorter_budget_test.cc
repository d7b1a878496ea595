// The memory budget of a new sorter on a real connection: the larger of the
// minimum run size (250 pages of the main database) and the main database's
// cache-size setting in effect (pages when positive, KiB when negative),
// capped at 512 MiB; no budget at all when temporary storage is in memory.
#include <gtest/gtest.h>

#include <string>

#include "zorbel3/api/connection.h"
#include "zorbel3/vm/sorter_int.h"
#include "zorbel3/zorbel3.h"

namespace {

class SorterBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zorbel3_open(":memory:", &db_), ZORBEL_OK); }
  void TearDown() override {
    zorbel3VdbeSorterClose(db_, sorter_);
    zorbel3KeyInfoUnref(keyInfo_);
    EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK);
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(zorbel3_exec(db_, sql.c_str(), nullptr, nullptr, &message), ZORBEL_OK)
        << sql << ": " << (message != nullptr ? message : "");
  }

  // Opens a sorter and returns its (minimum, maximum) run budget.
  std::pair<int, int> budget() {
    zorbel3VdbeSorterClose(db_, sorter_);
    sorter_ = nullptr;
    if (keyInfo_ == nullptr) keyInfo_ = zorbel3KeyInfoAlloc(db_, 1, 0);
    EXPECT_NE(keyInfo_, nullptr);
    EXPECT_EQ(zorbel3VdbeSorterInit(db_, 0, keyInfo_, &sorter_), ZORBEL_OK);
    if (sorter_ == nullptr) return {-1, -1};
    return {sorter_->minPmaBytes, sorter_->maxPmaBytes};
  }

  zorbel3* db_ = nullptr;
  KeyInfo* keyInfo_ = nullptr;
  VdbeSorter* sorter_ = nullptr;
};

TEST_F(SorterBudgetTest, FollowsTheMainCacheSizeInEffect) {
  // 1 KiB pages: the minimum run is 250 KiB.
  exec("PRAGMA page_size=1024; CREATE TABLE t(a)");
  struct Case {
    const char* setting;
    int expectedMax;
  };
  const Case cases[] = {
      {nullptr, 2000 * 1024},    // the default setting, -2000 (KiB)
      {"-4000", 4000 * 1024},    // KiB
      {"3000", 3000 * 1024},     // pages of 1 KiB
      {"100", 250 * 1024},       // below the minimum run
      {"-1000000", 0x20000000},  // capped at 512 MiB
      {"-2000", 2000 * 1024},    // back to the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "default");
    if (c.setting != nullptr) exec(std::string("PRAGMA cache_size=") + c.setting);
    const auto [minBytes, maxBytes] = budget();
    EXPECT_EQ(minBytes, 250 * 1024);
    EXPECT_EQ(maxBytes, c.expectedMax);
  }
}

TEST_F(SorterBudgetTest, OnlyTheMainDatabaseCounts) {
  exec("ATTACH ':memory:' AS aux; PRAGMA aux.cache_size=-50000; PRAGMA temp.cache_size=-60000");
  EXPECT_EQ(budget().second, 2000 * 1024);
  exec("PRAGMA main.cache_size=-7000");
  EXPECT_EQ(budget().second, 7000 * 1024);
}

TEST_F(SorterBudgetTest, InMemoryTemporaryStorageHasNoBudget) {
  exec("PRAGMA cache_size=-7000; PRAGMA temp_store=MEMORY");
  EXPECT_EQ(budget().second, 0);
}

}  // namespace
