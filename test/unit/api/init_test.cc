// Library start and stop: initialisation from many threads at once, repeated
// start/stop cycles, retry after a failed start, and shutdown releasing what
// the library allocated.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test/unit/api/api_test_util.h"
#include "zorbel3/api/api.h"
#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/zorbel3.h"

namespace {

class InitTest : public testing::Test {
 protected:
  void SetUp() override {
    apitest::ensureLogCapture();
    ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
  }
  void TearDown() override {
    apitest::restartLibrary([] {});
  }
};

TEST_F(InitTest, ConcurrentInitialisationFromThreads) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
    ASSERT_FALSE(zorbel3IsInitialized());
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (zorbel3_initialize() != ZORBEL_OK) failures++;
        // Each thread also uses the library at once.
        zorbel3* db = nullptr;
        if (zorbel3_open(":memory:", &db) != ZORBEL_OK) failures++;
        if (zorbel3_close(db) != ZORBEL_OK) failures++;
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(zorbel3IsInitialized());
    EXPECT_EQ(zorbel3Config.inProgress, 0);
    // The init mutex lives only while someone is initialising.
    EXPECT_EQ(zorbel3Config.initMutex, nullptr);
    EXPECT_EQ(zorbel3Config.initMutexRefs, 0);
  }
}

TEST_F(InitTest, InitialiseIsIdempotentAndShutdownRepeatable) {
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(zorbel3_initialize(), ZORBEL_OK);
    EXPECT_EQ(zorbel3_initialize(), ZORBEL_OK);
    EXPECT_TRUE(zorbel3IsInitialized());
    EXPECT_EQ(zorbel3Config.mutexInitDone, 1);
    EXPECT_EQ(zorbel3Config.mallocInitDone, 1);
    EXPECT_EQ(zorbel3Config.pageCacheInitDone, 1);
    EXPECT_EQ(zorbel3_shutdown(), ZORBEL_OK);
    EXPECT_EQ(zorbel3_shutdown(), ZORBEL_OK);
    EXPECT_FALSE(zorbel3IsInitialized());
    EXPECT_EQ(zorbel3Config.mutexInitDone, 0);
    EXPECT_EQ(zorbel3Config.mallocInitDone, 0);
    EXPECT_EQ(zorbel3Config.pageCacheInitDone, 0);
  }
}

TEST_F(InitTest, OpeningInitialisesTheLibrary) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  EXPECT_TRUE(zorbel3IsInitialized());
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

TEST_F(InitTest, ShutdownGivesBackWhatTheLibraryAllocated) {
  // The counters survive a shutdown, so a full cycle must return to them.
  zorbel3_int64 before = zorbel3_memory_used();
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  zorbel3ErrorWithMsg(db, ZORBEL_ERROR, "a message");
  ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
  zorbel3_temp_directory = zorbel3_mprintf("%s", "tmpdir");
  ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
  EXPECT_EQ(zorbel3_temp_directory, nullptr);
  EXPECT_EQ(zorbel3_data_directory, nullptr);
  EXPECT_EQ(zorbel3_memory_used(), before);
}

// An allocator whose init fails stops initialisation at that stage; the
// next attempt, with a working allocator, succeeds.
TEST_F(InitTest, FailedStartIsRetried) {
  zorbel3_mem_methods methods{};
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_GETMALLOC, &methods), ZORBEL_OK);
  zorbel3_mem_methods failing = methods;
  failing.xInit = [](void*) { return ZORBEL_ERROR; };
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_MALLOC, &failing), ZORBEL_OK);
  EXPECT_EQ(zorbel3_initialize(), ZORBEL_ERROR);
  EXPECT_FALSE(zorbel3IsInitialized());
  EXPECT_EQ(zorbel3Config.mallocInitDone, 0);
  zorbel3* db = reinterpret_cast<zorbel3*>(&methods);
  EXPECT_EQ(zorbel3_open(":memory:", &db), ZORBEL_ERROR);
  EXPECT_EQ(db, nullptr);
  // Still uninitialised: configuration is accepted.
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_MALLOC, &methods), ZORBEL_OK);
  EXPECT_EQ(zorbel3_initialize(), ZORBEL_OK);
  EXPECT_TRUE(zorbel3IsInitialized());
}

// Each allocation of the start in turn fails; every failure is reported and
// a later call starts the library.
TEST_F(InitTest, AllocationFailureDuringStart) {
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
    zorbel::test::FailAllocationAt(n);
    int rc = zorbel3_initialize();
    int failures = zorbel::test::StopFailingAllocations();
    if (n == 1) {
      EXPECT_GT(failures, 0);  // the workload does allocate
    }
    if (failures == 0) {
      EXPECT_EQ(rc, ZORBEL_OK);
      break;
    }
    if (rc != ZORBEL_OK) {
      EXPECT_EQ(rc, ZORBEL_NOMEM);
      EXPECT_FALSE(zorbel3IsInitialized());
    }
    EXPECT_EQ(zorbel3_initialize(), ZORBEL_OK);
    EXPECT_TRUE(zorbel3IsInitialized());
    ASSERT_LT(n, 100);
  }
}

}  // namespace
