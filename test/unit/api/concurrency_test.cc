// One serialized connection shared by several threads: every setter and
// reader holds the connection's mutex, so concurrent use leaves consistent
// state (the thread-sanitizer build checks that no access races).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test/unit/api/api_test_util.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/zorbel3.h"

namespace {

TEST(ConcurrencyTest, SharedSerializedConnection) {
  apitest::ensureLogCapture();
  zorbel3* db = nullptr;
  ASSERT_EQ(
      zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_FULLMUTEX, nullptr),
      ZORBEL_OK);
  ASSERT_NE(zorbel3_db_mutex(db), nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      int arg = t;
      for (int i = 0; i < kRounds; i++) {
        if (zorbel3_busy_timeout(db, (i % 3) * 1000) != ZORBEL_OK) failures++;
        int old = zorbel3_limit(db, ZORBEL_LIMIT_COLUMN, 100 + (i % 50));
        if (old < 100 || old > 2000) failures++;
        zorbel3_commit_hook(db, nullptr, &arg);
        zorbel3_progress_handler(
            db, i % 2, [](void*) { return 0; }, &arg);
        int out = -1;
        if (zorbel3_db_config(db, ZORBEL_DBCONFIG_ENABLE_FKEY, i % 2, &out) != ZORBEL_OK)
          failures++;
        if (out != 0 && out != 1) failures++;
        // Another thread's interrupt may stop this thread's preparation
        // (the parser checks the flag between tokens): that is the only
        // failure allowed.
        int code = zorbel3_errcode(db);
        if (code != ZORBEL_OK && code != ZORBEL_INTERRUPT) failures++;
        int rc = zorbel3_exec(db, " ", nullptr, nullptr, nullptr);
        if (rc != ZORBEL_OK && rc != ZORBEL_INTERRUPT) failures++;
        zorbel3_interrupt(db);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  int column = zorbel3_limit(db, ZORBEL_LIMIT_COLUMN, -1);
  EXPECT_GE(column, 100);
  EXPECT_LT(column, 150);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

}  // namespace
