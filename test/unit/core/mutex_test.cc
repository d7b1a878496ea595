// The mutex layer (pthread and no-op methods, static ids, null handling,
// recursion, exclusion across threads) and the worker-thread wrapper.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zorbel3/core/core.h"

namespace {

// Checks locks from two sides: calls on the owning thread, and attempts from a helper thread,
// because a recursive lock always looks available to its owner. The fixture only makes sure the
// library is initialised. Tests that replace the mutex methods shut the library down first and end
// by restoring the table and initialising again, since that table is global. The thread tests send
// a small task through create and join, then check its result, its timing and the failure codes.
class MutexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK); }
};

// Runs `body` on another thread and returns what it returned.
template <typename Body>
int onOtherThread(Body body) {
  // The join comes before the read, so the result needs no lock and capturing by reference is
  // sound. The starting -1 stays visible if the body never stores a value.
  int result = -1;
  std::thread other([&] { result = body(); });
  other.join();
  return result;
}

TEST_F(MutexTest, StaticIdsAreFixed) {
  // The loop relies on the static ids being consecutive numbers from the first constant to the
  // last.
  for (int id = ZORBEL_MUTEX_STATIC_MASTER; id <= ZORBEL_MUTEX_STATIC_VFS3; id++) {
    SCOPED_TRACE(id);
    zorbel3_mutex* first = zorbel3_mutex_alloc(id);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(zorbel3_mutex_alloc(id), first);
    EXPECT_EQ(zorbel3MutexAlloc(id), first);
    zorbel3_mutex_free(first);  // ignored for static mutexes
    // Entering after the free call shows that the static mutex is still usable.
    zorbel3_mutex_enter(first);
    zorbel3_mutex_leave(first);
  }
  EXPECT_NE(zorbel3_mutex_alloc(ZORBEL_MUTEX_STATIC_MASTER),
            zorbel3_mutex_alloc(ZORBEL_MUTEX_STATIC_MEM));
}

TEST_F(MutexTest, InvalidIdsGiveNull) {
  // These values must stay outside the valid ids; a new static id numbered 14 would need another
  // value here.
  for (int id : {-1, 14, 100}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(zorbel3_mutex_alloc(id), nullptr);
  }
}

TEST_F(MutexTest, NullMutexIsANoOp) {
  zorbel3_mutex_enter(nullptr);
  EXPECT_EQ(zorbel3_mutex_try(nullptr), ZORBEL_OK);
  zorbel3_mutex_leave(nullptr);
  zorbel3_mutex_free(nullptr);
  // Covers both halves of the guard, since its destructor also runs with the null mutex.
  zorbel::MutexGuard guard(nullptr);
}

TEST_F(MutexTest, RecursiveMutexNests) {
  zorbel3_mutex* mutex = zorbel3_mutex_alloc(ZORBEL_MUTEX_RECURSIVE);
  ASSERT_NE(mutex, nullptr);
  zorbel3_mutex_enter(mutex);
  zorbel3_mutex_enter(mutex);
  // A successful try counts as another entry, so the depth is now 3 and three leaves are needed.
  EXPECT_EQ(zorbel3_mutex_try(mutex), ZORBEL_OK);  // the owner may take it again
  EXPECT_EQ(onOtherThread([&] { return zorbel3_mutex_try(mutex); }), ZORBEL_BUSY);
  zorbel3_mutex_leave(mutex);
  zorbel3_mutex_leave(mutex);
  EXPECT_EQ(onOtherThread([&] { return zorbel3_mutex_try(mutex); }),
            ZORBEL_BUSY);  // still held once
  zorbel3_mutex_leave(mutex);
  EXPECT_EQ(onOtherThread([&] {
              int rc = zorbel3_mutex_try(mutex);
              // The helper thread has to release what it took: a recursive mutex belongs to the
              // thread that locked it, and the mutex is freed right after this check.
              if (rc == ZORBEL_OK) zorbel3_mutex_leave(mutex);
              return rc;
            }),
            ZORBEL_OK);
  zorbel3_mutex_free(mutex);
}

TEST_F(MutexTest, FastMutexExcludesOtherThreads) {
  zorbel3_mutex* mutex = zorbel3_mutex_alloc(ZORBEL_MUTEX_FAST);
  ASSERT_NE(mutex, nullptr);
  zorbel3_mutex_enter(mutex);
  // Uses try because a blocking enter would never return: this thread holds the mutex while it
  // waits in join for the helper.
  EXPECT_EQ(onOtherThread([&] { return zorbel3_mutex_try(mutex); }), ZORBEL_BUSY);
  zorbel3_mutex_leave(mutex);
  zorbel3_mutex_free(mutex);
}

TEST_F(MutexTest, CrossThreadExclusion) {
  for (int id : {ZORBEL_MUTEX_FAST, ZORBEL_MUTEX_RECURSIVE, ZORBEL_MUTEX_STATIC_APP1}) {
    SCOPED_TRACE(id);
    zorbel3_mutex* mutex = zorbel3_mutex_alloc(id);
    ASSERT_NE(mutex, nullptr);
    // A non-atomic read-modify-write: only exclusion keeps the total exact.
    long counter = 0;
    // Counts threads inside the guarded section. It can reveal an overlap even when the plain
    // counter happens to reach the right total.
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; i++) {
          // Declared first in the loop body, so it is released only after the decrement at the end
          // of each pass.
          zorbel::MutexGuard guard(mutex);
          if (inside.fetch_add(1) != 0) overlap = true;
          long value = counter;
          counter = value + 1;
          inside.fetch_sub(1);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 4 * 20000);
    EXPECT_FALSE(overlap.load());
    // For the static id this call is ignored, so the loop can treat all three kinds alike.
    zorbel3_mutex_free(mutex);
  }
}

TEST_F(MutexTest, NoopMethodsBehave) {
  const zorbel3_mutex_methods* noop = zorbel3NoopMutex();
  ASSERT_NE(noop, nullptr);
  EXPECT_EQ(noop->xMutexInit(), ZORBEL_OK);
  zorbel3_mutex* token = noop->xMutexAlloc(ZORBEL_MUTEX_FAST);
  ASSERT_NE(token, nullptr);
  // Different ids receive the same token, so it must not be used to tell mutexes apart.
  EXPECT_EQ(noop->xMutexAlloc(ZORBEL_MUTEX_STATIC_PRNG), token);
  noop->xMutexEnter(token);
  noop->xMutexEnter(token);  // no deadlock: nothing is locked
  EXPECT_EQ(noop->xMutexTry(token), ZORBEL_OK);
  noop->xMutexLeave(token);
  noop->xMutexFree(token);
  // The no-op table has no held or not-held query, so code calling through these pointers must
  // test them for null.
  EXPECT_EQ(noop->xMutexHeld, nullptr);
  EXPECT_EQ(noop->xMutexNotheld, nullptr);
  EXPECT_EQ(noop->xMutexEnd(), ZORBEL_OK);
}

TEST_F(MutexTest, SingleThreadConfigurationInstallsNoopMutexes) {
  ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
  zorbel3_mutex_methods saved = zorbel3Config.mutexMethods;
  // Empties the table so that zorbel3MutexInit fills it according to the threading mode chosen
  // next. Only the mutex layer is started here, not the whole library.
  zorbel3Config.mutexMethods = {};
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_SINGLETHREAD), ZORBEL_OK);
  ASSERT_EQ(zorbel3MutexInit(), ZORBEL_OK);
  EXPECT_EQ(zorbel3Config.mutexMethods.xMutexAlloc, zorbel3NoopMutex()->xMutexAlloc);
  EXPECT_EQ(zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_MEM), nullptr);  // engine code skips locking
  // Calling through the table gives a real token, unlike zorbel3MutexAlloc, which returns null in
  // this mode. The public enter and leave must accept that token.
  zorbel3_mutex* token = zorbel3Config.mutexMethods.xMutexAlloc(ZORBEL_MUTEX_RECURSIVE);
  EXPECT_NE(token, nullptr);
  zorbel3_mutex_enter(token);
  zorbel3_mutex_leave(token);

  // Back to the serialized default with pthread mutexes.
  ASSERT_EQ(zorbel3MutexEnd(), ZORBEL_OK);
  // The saved table and the serialized mode both have to be in place before zorbel3_initialize, so
  // that locking works again for later tests.
  zorbel3Config.mutexMethods = saved;
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_SERIALIZED), ZORBEL_OK);
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
  EXPECT_NE(zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_MEM), nullptr);
}

TEST_F(MutexTest, ApplicationMethodsAreUsed) {
  // The counting lambdas capture nothing, so their counters are static, and they are reset in case
  // the test runs more than once in a process.
  static int allocs = 0, enters = 0, leaves = 0;
  allocs = enters = leaves = 0;
  ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
  zorbel3_mutex_methods saved{};
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_GETMUTEX, &saved), ZORBEL_OK);
  // Starts from a copy of the default table, so entries not replaced keep working. The
  // replacements forward to the default table and not to the installed one, which would call them
  // again.
  zorbel3_mutex_methods counting = *zorbel3DefaultMutex();
  counting.xMutexAlloc = [](int id) {
    allocs++;
    return zorbel3DefaultMutex()->xMutexAlloc(id);
  };
  counting.xMutexEnter = [](zorbel3_mutex* mutex) {
    enters++;
    zorbel3DefaultMutex()->xMutexEnter(mutex);
  };
  counting.xMutexLeave = [](zorbel3_mutex* mutex) {
    leaves++;
    zorbel3DefaultMutex()->xMutexLeave(mutex);
  };
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_MUTEX, &counting), ZORBEL_OK);
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
  void* block = zorbel3_malloc(10);  // counted under the memory mutex
  zorbel3_free(block);
  EXPECT_GT(allocs, 0);
  EXPECT_GT(enters, 0);
  // xMutexTry is not wrapped, so a lock taken by try and then left would make these totals differ.
  EXPECT_EQ(enters, leaves);
  ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
  // The table read after shutdown may be empty. In that case the default methods are installed
  // instead of a table of null pointers.
  if (saved.xMutexAlloc == nullptr) saved = *zorbel3DefaultMutex();
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_MUTEX, &saved), ZORBEL_OK);
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
}

// ---------------------------------------------------------------------------
// Threads

void* doubleIt(void* arg) {
  // Returns its own argument, so a test can check that the pointer comes back through join
  // unchanged.
  auto* value = static_cast<long*>(arg);
  *value *= 2;
  return value;
}

TEST_F(MutexTest, ThreadRunsAndJoins) {
  long value = 21;
  zorbel::Thread* thread = nullptr;
  ASSERT_EQ(zorbel3ThreadCreate(&thread, doubleIt, &value), ZORBEL_OK);
  ASSERT_NE(thread, nullptr);
  void* result = nullptr;
  EXPECT_EQ(zorbel3ThreadJoin(thread, &result), ZORBEL_OK);
  EXPECT_EQ(result, &value);
  EXPECT_EQ(value, 42);
}

TEST_F(MutexTest, ThreadFaultRunsInline) {
  static int askedCode = 0;
  zorbel::FaultCallback saved = zorbel3Config.faultCallback;
  // A nonzero answer for code 200 makes zorbel3ThreadCreate run the task itself instead of
  // starting a thread.
  zorbel3Config.faultCallback = [](int code) {
    askedCode = code;
    return code == 200 ? 1 : 0;
  };
  long value = 5;
  zorbel::Thread* thread = nullptr;
  ASSERT_EQ(zorbel3ThreadCreate(&thread, doubleIt, &value), ZORBEL_OK);
  zorbel3Config.faultCallback = saved;
  EXPECT_EQ(askedCode, 200);
  // Reading the value before the join is valid only because the task has already finished on this
  // thread.
  EXPECT_EQ(value, 10);  // already ran, on this thread
  void* result = nullptr;
  EXPECT_EQ(zorbel3ThreadJoin(thread, &result), ZORBEL_OK);
  EXPECT_EQ(result, &value);
}

TEST_F(MutexTest, ThreadRecordAllocationFailure) {
  zorbel3_int64 before = zorbel3_memory_used();
  long value = 1;
  // Starts from a non-null pointer that is never followed, so the null check below proves that a
  // failed create clears the output.
  zorbel::Thread* thread = reinterpret_cast<zorbel::Thread*>(&value);
  zorbel::test::FailAllocationAt(1);
  EXPECT_EQ(zorbel3ThreadCreate(&thread, doubleIt, &value), ZORBEL_NOMEM);
  zorbel::test::StopFailingAllocations();
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(value, 1);  // the task did not run
  void* result = nullptr;
  // Joining a null thread reports out of memory, so a caller that goes on to join after a failed
  // create still gets the error.
  EXPECT_EQ(zorbel3ThreadJoin(nullptr, &result), ZORBEL_NOMEM);
  // This fixture has no usage check in teardown, so the test compares memory itself.
  EXPECT_EQ(zorbel3_memory_used(), before);
}

}  // namespace
