// The global allocator: size limits, rounding, exact counters and high-water
// marks, realloc rules, the soft heap limit, scratch buffers, status queries
// and allocation-failure injection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "zorbel3/core/core.h"

namespace {

// Runs allocator calls in small scenarios and compares the library's own counters, returned
// pointers and usable sizes with exact expectations. A fixture starts the library, records bytes
// and live allocation count before the test body, and compares them again afterwards, so a counted
// block left behind fails the test by itself. Call counting works by swapping function pointers in
// the global configuration, and failures come from a global injector, so both have to be put back
// before the next test. Tests that change scratch or page-cache memory follow a fixed order: shut
// down, configure, initialise.
struct Usage {
  zorbel3_int64 bytes;
  zorbel3_int64 count;
};

// Passes 0 as the reset flag so that taking a reading leaves the high-water marks as they were.
// The two counters are read by separate calls, so the pair belongs together only while no other
// thread allocates.
Usage currentUsage() {
  zorbel3_int64 bytes = 0, count = 0, highwater = 0;
  EXPECT_EQ(zorbel3_status64(ZORBEL_STATUS_MEMORY_USED, &bytes, &highwater, 0), ZORBEL_OK);
  EXPECT_EQ(zorbel3_status64(ZORBEL_STATUS_MALLOC_COUNT, &count, &highwater, 0), ZORBEL_OK);
  return {bytes, count};
}

// Compares for exact equality with non-fatal checks, so a mismatch in bytes does not hide one in
// the count.
void expectUsage(const Usage& expected) {
  Usage now = currentUsage();
  EXPECT_EQ(now.bytes, expected.bytes);
  EXPECT_EQ(now.count, expected.count);
}

// Wraps the installed allocation methods to count calls; blocks stay
// compatible because every call is forwarded.
class CountingMethods {
 public:
  // Initialises first, so the table copied from the configuration is the one in use. The
  // replacement lambdas capture nothing and therefore reach the real methods and the counters
  // through static members. Only one instance may exist at a time: a second would store the
  // wrapper itself in inner_, and the wrapper would then call itself without end.
  CountingMethods() {
    EXPECT_EQ(zorbel3_initialize(), ZORBEL_OK);
    saved_ = zorbel3Config.allocator;
    inner_ = saved_;
    // The counters are static and outlive each instance, so they start again from zero here.
    mallocCalls_ = reallocCalls_ = 0;
    zorbel3_mem_methods wrapped = saved_;
    wrapped.xMalloc = [](int size) {
      mallocCalls_++;
      return inner_.xMalloc(size);
    };
    wrapped.xRealloc = [](void* block, int size) {
      reallocCalls_++;
      return inner_.xRealloc(block, size);
    };
    zorbel3Config.allocator = wrapped;
  }
  // Runs when the test body ends, before TearDown. Blocks made through the wrapper can still be
  // freed afterwards, because xFree was never replaced and the blocks came from the saved methods.
  ~CountingMethods() { zorbel3Config.allocator = saved_; }
  int mallocCalls() const { return mallocCalls_; }
  int reallocCalls() const { return reallocCalls_; }

 private:
  static inline zorbel3_mem_methods inner_{};
  static inline int mallocCalls_ = 0;
  static inline int reallocCalls_ = 0;
  zorbel3_mem_methods saved_;
};

class MemTest : public ::testing::Test {
 protected:
  // The baseline is read after initialisation, so memory the library holds for itself counts as
  // part of it. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
    start_ = currentUsage();
  }
  // Disarms injection before comparing, so a fault armed by one test cannot carry over into the
  // next.
  void TearDown() override {
    zorbel::test::StopFailingAllocations();
    expectUsage(start_);
  }
  // Tests also add to this baseline when they predict totals, since usage need not start at zero.
  // A test that restarts the library may have to read it again.
  Usage start_{};
};

TEST_F(MemTest, PublicMallocSizes) {
  struct Case {
    int size;
    bool expectBlock;
  };
  const Case cases[] = {{0, false}, {-1, false}, {-1000, false},
                        {1, true},  {5, true},   {4096, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    void* block = zorbel3_malloc(c.size);
    EXPECT_EQ(block != nullptr, c.expectBlock);
    if (block != nullptr) {
      // The usable size may exceed the request: a request for 5 gives a block of 8 while counting
      // is on.
      EXPECT_GE(zorbel3_msize(block), static_cast<zorbel3_uint64>(c.size));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
      std::memset(block, 0x5A, static_cast<size_t>(c.size));
    }
    // Also reached with null for the refused sizes, so the loop relies on free accepting null.
    zorbel3_free(block);
  }
  zorbel3_free(nullptr);  // ignored
  EXPECT_EQ(zorbel3_msize(nullptr), 0u);
}

TEST_F(MemTest, OversizeRequestsNeverReachTheMethods) {
  CountingMethods counting;
  EXPECT_EQ(zorbel3Malloc(zorbel::kMaxAllocationBytes + 1), nullptr);
  EXPECT_EQ(zorbel3Malloc(0), nullptr);
  // This size does not fit the int that xMalloc takes. Cut down to 32 bits, 2^40 would become 0,
  // so the limit has to be applied to the full 64-bit value.
  EXPECT_EQ(zorbel3_malloc64(uint64_t{1} << 40), nullptr);
  EXPECT_EQ(counting.mallocCalls(), 0);
  // One ordinary request shows that the wrapper is really connected; without it, the zero calls
  // counted above would prove nothing.
  void* block = zorbel3Malloc(16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(counting.mallocCalls(), 1);
  EXPECT_EQ(zorbel3Realloc(block, zorbel::kMaxAllocationBytes + 1), nullptr);
  EXPECT_EQ(counting.reallocCalls(), 0);
  zorbel3_free(block);  // still valid after the refused resize
}

TEST_F(MemTest, SizesAreRoundedOnlyWhenCounting) {
  void* counted = zorbel3_malloc(5);
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(zorbel3_msize(counted), 8u);
  zorbel3_free(counted);

  // Counting is switched off on the running library. The block made while it is off is also freed
  // while it is off, so the counters see neither half of its life.
  zorbel3Config.memStatus = 0;
  void* uncounted = zorbel3_malloc(5);
  ASSERT_NE(uncounted, nullptr);
  EXPECT_EQ(zorbel3_msize(uncounted), 5u);
  expectUsage(start_);  // not counted
  zorbel3_free(uncounted);
  zorbel3Config.memStatus = 1;
}

TEST_F(MemTest, CountersFollowEveryBlock) {
  std::vector<void*> blocks;
  zorbel3_int64 expectedBytes = start_.bytes;
  // The sizes straddle the 8-byte rounding step: 7 and 8 both occupy 8 bytes, while 9 occupies 16.
  // The expected total therefore adds the usable size of each block and not the size requested.
  for (int size : {1, 7, 8, 9, 100, 1000, 65536}) {
    void* block = zorbel3_malloc(size);
    ASSERT_NE(block, nullptr);
    expectedBytes += static_cast<zorbel3_int64>(zorbel3_msize(block));
    blocks.push_back(block);
    Usage now = currentUsage();
    EXPECT_EQ(now.bytes, expectedBytes);
    EXPECT_EQ(now.count, start_.count + static_cast<zorbel3_int64>(blocks.size()));
  }
  EXPECT_EQ(zorbel3_memory_used(), expectedBytes);
  // The mark covers earlier tests in the same process too, so it can be above this test's total
  // but not below it.
  EXPECT_GE(zorbel3_memory_highwater(0), expectedBytes);
  for (void* block : blocks) zorbel3_free(block);
  expectUsage(start_);
  // Resetting the high-water mark brings it down to the current value.
  EXPECT_GE(zorbel3_memory_highwater(1), expectedBytes);
  // The resetting call still returns the old mark, so it takes a second read to see the lowered
  // one.
  EXPECT_EQ(zorbel3_memory_highwater(0), zorbel3_memory_used());
}

TEST_F(MemTest, LargestRequestHighwater) {
  zorbel3_int64 current = 0, highwater = 0;
  // Resets the mark first, because a larger request from an earlier test would otherwise satisfy
  // the check without this allocation.
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_MALLOC_SIZE, &current, &highwater, 1), ZORBEL_OK);
  void* block = zorbel3_malloc(12345);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_MALLOC_SIZE, &current, &highwater, 0), ZORBEL_OK);
  EXPECT_GE(highwater, 12345);
  zorbel3_free(block);
}

TEST_F(MemTest, ReallocRules) {
  CountingMethods counting;
  // Null block allocates.
  void* block = zorbel3_realloc(nullptr, 10);
  ASSERT_NE(block, nullptr);
  // Nine letters and the terminator fill exactly the 10 bytes requested, so the later string
  // comparison covers all the contents.
  std::memcpy(block, "abcdefghi", 10);
  // A size that rounds to the current usable size keeps the block, no call.
  EXPECT_EQ(zorbel3_realloc(block, 16), block);
  // The 10-byte request already occupies 16 bytes, and 11 rounds up to 16 as well, so there is
  // nothing to resize.
  EXPECT_EQ(zorbel3_realloc(block, 11), block);
  EXPECT_EQ(counting.reallocCalls(), 0);
  // Growing keeps the contents and counts the difference.
  void* grown = zorbel3_realloc(block, 5000);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(counting.reallocCalls(), 1);
  EXPECT_STREQ(static_cast<char*>(grown), "abcdefghi");
  // This is the only block the test holds, so the total shows that the old 16 bytes were taken off
  // when the 5000 were added.
  EXPECT_EQ(zorbel3_memory_used(), start_.bytes + static_cast<zorbel3_int64>(zorbel3_msize(grown)));
  // Shrinking likewise.
  void* shrunk = zorbel3_realloc64(grown, 24);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(zorbel3_memory_used(),
            start_.bytes + static_cast<zorbel3_int64>(zorbel3_msize(shrunk)));
  // Size 0 and negative sizes free.
  EXPECT_EQ(zorbel3_realloc(shrunk, 0), nullptr);
  // Here a null result means the block is gone and must not be freed again. That differs from a
  // refused or failed resize, which also returns null but leaves the old block with the caller.
  expectUsage(start_);
  void* other = zorbel3_realloc(nullptr, 40);
  ASSERT_NE(other, nullptr);
  // TearDown confirms that the negative size released this block.
  EXPECT_EQ(zorbel3_realloc(other, -5), nullptr);
}

TEST_F(MemTest, SoftHeapLimitNeverFailsAllocations) {
  // A negative argument to this function only queries. Other values set the limit and return the
  // one they replace.
  zorbel3_int64 prior = zorbel3_soft_heap_limit64(-1);
  EXPECT_EQ(zorbel3_soft_heap_limit64(-1), prior);  // a query changes nothing
  EXPECT_EQ(zorbel3_soft_heap_limit64(1), prior);   // far below current usage
  EXPECT_EQ(zorbel3_soft_heap_limit64(-1), 1);
  std::vector<void*> blocks;
  for (int i = 0; i < 50; i++) {
    void* block = zorbel3_malloc(1000);
    ASSERT_NE(block, nullptr);
    blocks.push_back(block);
  }
  // Resizing also has to succeed over the limit. The result replaces the old pointer in the list,
  // so the cleanup loop frees each block once.
  void* grown = zorbel3_realloc(blocks.back(), 100000);
  ASSERT_NE(grown, nullptr);
  blocks.back() = grown;
  for (void* block : blocks) zorbel3_free(block);
  zorbel3_soft_heap_limit(-7);  // negative means remove
  EXPECT_EQ(zorbel3_soft_heap_limit64(-1), 0);
  EXPECT_EQ(zorbel3_soft_heap_limit64(prior), 0);
  EXPECT_EQ(zorbel3_release_memory(1000), 0);
  EXPECT_EQ(zorbel3_memory_alarm(nullptr, nullptr, 0), 0);
}

// The nearly-full flag: set by setting a limit at or below current usage, and
// by each counted allocation that comes within its own size of the limit;
// cleared by one that does not, and by removing the limit.
TEST_F(MemTest, NearlyFullFlagFollowsTheSoftLimit) {
  const zorbel3_int64 prior = zorbel3_soft_heap_limit64(-1);
  // Keeps usage at 64 bytes or more, so the limit of 1 set next is certain to be at or below it.
  void* small = zorbel3_malloc(64);  // usage is at least this block
  ASSERT_NE(small, nullptr);
  zorbel::ignoreResult(zorbel3_soft_heap_limit64(1));
  EXPECT_TRUE(zorbel3HeapNearlyFull());
  const zorbel3_int64 used = zorbel3_memory_used();
  // Leaves exactly 1000000 bytes of room. The second 64-byte block reduces that to 999936, so the
  // later request for 1000000 bytes is larger than the room left and raises the flag.
  zorbel::ignoreResult(zorbel3_soft_heap_limit64(used + 1000000));
  EXPECT_FALSE(zorbel3HeapNearlyFull());
  void* second = zorbel3_malloc(64);  // far from the limit
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(zorbel3HeapNearlyFull());
  void* large = zorbel3_malloc(1000000);  // reaches it: still served
  ASSERT_NE(large, nullptr);
  EXPECT_TRUE(zorbel3HeapNearlyFull());
  zorbel3_free(large);
  // With the large block freed there are 999936 bytes of room again, and a 64-byte request is far
  // enough from the limit to clear the flag.
  void* again = zorbel3_malloc(64);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(zorbel3HeapNearlyFull());
  zorbel::ignoreResult(zorbel3_soft_heap_limit64(1));
  EXPECT_TRUE(zorbel3HeapNearlyFull());
  // Zero removes the limit, just as a negative value does through zorbel3_soft_heap_limit.
  zorbel::ignoreResult(zorbel3_soft_heap_limit64(0));
  EXPECT_FALSE(zorbel3HeapNearlyFull());
  zorbel3_free(small);
  zorbel3_free(second);
  zorbel3_free(again);
  zorbel::ignoreResult(zorbel3_soft_heap_limit64(prior));
}

TEST_F(MemTest, StatusRejectsUnknownOps) {
  zorbel3_int64 current = 0, highwater = 0;
  int current32 = 0, highwater32 = 0;
  // The value 10 must be rejected here while each op below kStatusCounterCount must succeed in the
  // next loop. If the number of counters grows beyond 10, this list has to change with it.
  for (int op : {-1, 10, 11, 1000}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(zorbel3_status64(op, &current, &highwater, 0), ZORBEL_MISUSE);
    EXPECT_EQ(zorbel3_status(op, &current32, &highwater32, 0), ZORBEL_MISUSE);
  }
  for (int op = 0; op < zorbel::kStatusCounterCount; op++) {
    SCOPED_TRACE(op);
    EXPECT_EQ(zorbel3_status(op, &current32, &highwater32, 0), ZORBEL_OK);
    EXPECT_GE(highwater32, current32);
  }
}

TEST_F(MemTest, PageCacheCountersUseTheirOwnGuard) {
  zorbel3_int64 current = 0, highwater = 0;
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_PAGECACHE_OVERFLOW, &current, &highwater, 0), ZORBEL_OK);
  zorbel3_int64 before = current;
  {
    // The caller holds the lock around a direct counter update, and it looks the mutex up by op
    // because counters need not share one. The inner scope releases it before the next status
    // query.
    zorbel::MutexGuard guard(zorbel3StatusMutex(ZORBEL_STATUS_PAGECACHE_OVERFLOW));
    zorbel3StatusUp(ZORBEL_STATUS_PAGECACHE_OVERFLOW, 4096);
  }
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_PAGECACHE_OVERFLOW, &current, &highwater, 0), ZORBEL_OK);
  EXPECT_EQ(current, before + 4096);
  EXPECT_GE(highwater, current);
  {
    zorbel::MutexGuard guard(zorbel3StatusMutex(ZORBEL_STATUS_PAGECACHE_OVERFLOW));
    zorbel3StatusDown(ZORBEL_STATUS_PAGECACHE_OVERFLOW, 4096);
  }
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_PAGECACHE_OVERFLOW, &current, &highwater, 1), ZORBEL_OK);
  EXPECT_EQ(current, before);
  // The previous call asked for a reset; this read shows the effect, with the mark lowered to the
  // current value.
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_PAGECACHE_OVERFLOW, &current, &highwater, 0), ZORBEL_OK);
  EXPECT_EQ(highwater, current);
}

TEST_F(MemTest, ScratchWithoutAreaUsesTheHeap) {
  zorbel3_int64 current = 0, highwater = 0;
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_SCRATCH_OVERFLOW, &current, &highwater, 0), ZORBEL_OK);
  zorbel3_int64 before = current;
  void* block = zorbel3ScratchMalloc(3000);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 3000);
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_SCRATCH_OVERFLOW, &current, &highwater, 0), ZORBEL_OK);
  // The overflow counter moves by the block's usable size, which is why the expectation asks the
  // allocator instead of repeating 3000.
  EXPECT_EQ(current, before + zorbel3MallocSize(block));
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_SCRATCH_SIZE, &current, &highwater, 0), ZORBEL_OK);
  EXPECT_GE(highwater, 3000);
  zorbel3ScratchFree(block);
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_SCRATCH_OVERFLOW, &current, &highwater, 0), ZORBEL_OK);
  EXPECT_EQ(current, before);
  zorbel3ScratchFree(nullptr);
}

TEST_F(MemTest, ScratchAreaSlots) {
  // Reconfigure the library with a scratch area of three 1000-byte slots
  // (1003 rounds down to 1000).
  ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
  // Scratch slots are addresses inside this buffer, so it has to stay alive until the area is
  // unconfigured. Static storage ensures that even if the test returns early.
  alignas(8) static char area[3 * 1003];
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_SCRATCH, area, 1003, 3), ZORBEL_OK);
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
  EXPECT_EQ(zorbel3Config.scratchSlotSize, 1000);
  // The restart may change what the library itself holds, so the fixture's earlier baseline is
  // replaced.
  start_ = currentUsage();

  void* slots[3];
  for (int i = 0; i < 3; i++) {
    slots[i] = zorbel3ScratchMalloc(900);
    ASSERT_NE(slots[i], nullptr);
    // Slots begin at offsets 0, 1000 and 2000. The stride is the rounded slot size, not the 1003
    // passed in, which leaves the last 9 bytes of the buffer unused.
    EXPECT_EQ(static_cast<char*>(slots[i]), area + 1000 * i);  // address order
  }
  zorbel3_int64 current = 0, highwater = 0;
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_SCRATCH_USED, &current, &highwater, 0), ZORBEL_OK);
  EXPECT_EQ(current, 3);
  void* overflow = zorbel3ScratchMalloc(900);  // no slot left
  ASSERT_NE(overflow, nullptr);
  // An address outside the buffer shows that the request fell back to the heap instead of failing.
  EXPECT_FALSE(overflow >= static_cast<void*>(area) &&
               overflow < static_cast<void*>(area + sizeof area));
  zorbel3ScratchFree(slots[1]);
  void* tooBig = zorbel3ScratchMalloc(1001);  // a slot is free, but too small
  EXPECT_FALSE(tooBig >= static_cast<void*>(area) &&
               tooBig < static_cast<void*>(area + sizeof area));
  // A request of exactly the slot size still fits, and the only free slot is the middle one
  // released above.
  EXPECT_EQ(zorbel3ScratchMalloc(1000), slots[1]);
  // slots[1] was handed out again just above, so each of the five pointers is live and is freed
  // once. The same call takes slots and heap blocks alike.
  for (void* block : {slots[0], slots[1], slots[2], overflow, tooBig}) zorbel3ScratchFree(block);
  ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_SCRATCH_USED, &current, &highwater, 0), ZORBEL_OK);
  EXPECT_EQ(current, 0);
  // Five blocks were live at once, but only the three slots count here; the two heap blocks do not
  // raise this mark.
  EXPECT_EQ(highwater, 3);
  expectUsage(start_);

  ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
  // Detaches the static buffer so that later tests run without a scratch area.
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_SCRATCH, nullptr, 0, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
}

TEST_F(MemTest, UnusableScratchSettingsAreCleared) {
  struct Case {
    bool buffer;
    int slotSize;
    int count;
  };
  // Each row spoils one setting: no buffer, a slot of 99 bytes, then a count of zero and a
  // negative count. The buffer itself could hold four slots of 1000.
  const Case cases[] = {{false, 1000, 4}, {true, 99, 4}, {true, 1000, 0}, {true, 1000, -1}};
  alignas(8) static char area[4000];
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.buffer << " " << c.slotSize << " " << c.count);
    ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
    ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_SCRATCH, c.buffer ? area : nullptr, c.slotSize, c.count),
              ZORBEL_OK);
    ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
    // zorbel3_config returned ZORBEL_OK for these settings, so a caller learns of the rejection
    // only by reading them back. All three fields are cleared together, even when just one was
    // unusable.
    EXPECT_EQ(zorbel3Config.scratchBuffer, nullptr);
    EXPECT_EQ(zorbel3Config.scratchSlotSize, 0);
    EXPECT_EQ(zorbel3Config.scratchSlotCount, 0);
    void* block = zorbel3ScratchMalloc(500);
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(block >= static_cast<void*>(area) &&
                 block < static_cast<void*>(area + sizeof area));
    zorbel3ScratchFree(block);
  }
}

TEST_F(MemTest, UnusablePageCacheBufferIsDropped) {
  struct Case {
    bool buffer;
    int slotSize;
    int count;
    bool kept;
  };
  // The first row is the usable one, and each later row changes a single field of it, so a dropped
  // buffer can be traced to that field.
  const Case cases[] = {{true, 1024, 4, true},
                        {false, 1024, 4, false},
                        {true, 511, 4, false},
                        {true, 1024, 0, false}};
  alignas(8) static char area[4 * 1024];
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.buffer << " " << c.slotSize << " " << c.count);
    ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
    ASSERT_EQ(
        zorbel3_config(ZORBEL_CONFIG_PAGECACHE, c.buffer ? area : nullptr, c.slotSize, c.count),
        ZORBEL_OK);
    ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
    EXPECT_EQ(zorbel3Config.pageCacheBuffer, c.kept ? static_cast<void*>(area) : nullptr);
    EXPECT_EQ(zorbel3Config.pageCacheSlotSize, c.kept ? c.slotSize : 0);
    EXPECT_EQ(zorbel3Config.pageCacheSlotCount, c.count);  // the count is kept either way
  }
  ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
  // Removes the static buffer from the configuration before later tests run.
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_PAGECACHE, nullptr, 0, 20), ZORBEL_OK);
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
}

TEST_F(MemTest, DefaultMethodsAreInstalledAndReadBack) {
  zorbel3_mem_methods methods{};
  // Reading the methods back is allowed only before initialisation.
  ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_GETMALLOC, &methods), ZORBEL_OK);
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
  // The copy was taken before initialisation, so a non-null entry shows that the table was already
  // filled at that point.
  ASSERT_NE(methods.xMalloc, nullptr);
  EXPECT_EQ(methods.xRoundup(1), 8);
  EXPECT_EQ(methods.xRoundup(8), 8);
  EXPECT_EQ(methods.xRoundup(9), 16);
  void* block = methods.xMalloc(13);
  ASSERT_NE(block, nullptr);
  // The methods keep the exact size of 13. Rounding is a separate step through xRoundup, which is
  // why zorbel3_malloc(5) reports 8 only while counting is on.
  EXPECT_EQ(methods.xSize(block), 13);
  void* grown = methods.xRealloc(block, 100);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(methods.xSize(grown), 100);
  EXPECT_EQ(methods.xSize(nullptr), 0);
  // The block came straight from the method table and not through the counted calls, so it goes
  // back through the same table.
  methods.xFree(grown);
  EXPECT_EQ(methods.xInit(nullptr), ZORBEL_OK);
}

TEST_F(MemTest, InjectedFailuresAreCountedAndExact) {
  zorbel::test::FailAllocationAt(3);
  void* a = zorbel3Malloc(10);
  void* b = zorbel3Malloc(20);
  void* c = zorbel3Malloc(30);  // the third fails
  void* d = zorbel3Malloc(40);  // one-shot: works again
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(zorbel::test::InjectedAllocationFailures(), 1);
  // The number covers attempts since arming, including the one that failed, so it is 4 although
  // only three blocks exist.
  EXPECT_EQ(zorbel::test::AllocationsSinceArmed(), 4);

  // Arming again restarts both counts. With repeat set, the first request and those after it fail
  // until injection is stopped.
  zorbel::test::FailAllocationAt(1, /*repeat=*/true);
  EXPECT_EQ(zorbel3Malloc(8), nullptr);
  // Growing from 16 to 4000 bytes needs a real resize, so it counts as an attempt and becomes the
  // second failure.
  EXPECT_EQ(zorbel3Realloc(a, 4000), nullptr);  // the old block stays valid
  EXPECT_EQ(zorbel::test::StopFailingAllocations(), 2);
  void* grown = zorbel3Realloc(a, 4000);
  ASSERT_NE(grown, nullptr);
  for (void* block : {grown, b, d}) zorbel3_free(block);
}

// A small workload over the global allocator that cleans up after itself on
// any failure: a growing array of owned strings.
int buildStringTable(int entries) {
  char** table = nullptr;
  int rc = ZORBEL_OK;
  int built = 0;
  for (; built < entries; built++) {
    // The result goes into a separate variable because a failed resize leaves the old array
    // allocated. Assigning it straight to table would lose that array and the strings it owns. On
    // the first pass table is null, so this acts as a plain allocation.
    auto** grown = static_cast<char**>(zorbel3Realloc(table, sizeof(char*) * (built + 1)));
    if (grown == nullptr) {
      rc = ZORBEL_NOMEM;
      break;
    }
    table = grown;
    // Sizes run 1, 38, 75 and so on. The added 1 matters for entry 0, since a request for zero
    // bytes returns null and would look like a failure.
    table[built] = static_cast<char*>(zorbel3MallocZero(static_cast<uint64_t>(built) * 37 + 1));
    if (table[built] == nullptr) {
      rc = ZORBEL_NOMEM;
      break;
    }
  }
  // On either failure built has not yet been increased, so it counts only finished strings and the
  // loop skips the slot that failed. The array may still be null if the first resize failed.
  for (int i = 0; i < built; i++) zorbel3_free(table[i]);
  zorbel3_free(table);
  return rc;
}

TEST_F(MemTest, FailureAtEveryAllocationLeavesCountersBalanced) {
  // Fails the first allocation, then the second, and so on. The loop has no bound of its own: it
  // ends once n exceeds the number of allocations in the workload and the injector no longer
  // fires.
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    zorbel::test::FailAllocationAt(n);
    int rc = buildStringTable(20);
    int injected = zorbel::test::StopFailingAllocations();
    expectUsage(start_);
    if (injected == 0) {
      EXPECT_EQ(rc, ZORBEL_OK);
      // Twenty entries need at least twenty string allocations, so a run without a failure at a
      // smaller n would mean that some requests escaped the injector.
      EXPECT_GT(n, 20);
      break;
    }
    EXPECT_EQ(rc, ZORBEL_NOMEM);
  }
}

TEST_F(MemTest, RandomAllocFreeSequenceBalances) {
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 random(20261221);
  std::vector<void*> live;
  for (int step = 0; step < 5000; step++) {
    int action = static_cast<int>(random() % 3);
    // An empty list forces an allocation, which also keeps the modulo by live.size() below from
    // dividing by zero.
    if (action == 0 || live.empty()) {
      void* block = zorbel3Malloc(random() % 3000 + 1);
      ASSERT_NE(block, nullptr);
      live.push_back(block);
    } else if (action == 1) {
      size_t at = random() % live.size();
      // The added 1 keeps the size above zero; a resize to 0 would free the block and return null.
      void* moved = zorbel3Realloc(live[at], random() % 5000 + 1);
      ASSERT_NE(moved, nullptr);
      live[at] = moved;
    } else {
      size_t at = random() % live.size();
      zorbel3_free(live[at]);
      // Fills the gap with the last entry, so removal shifts nothing; order does not matter
      // because blocks are picked at random.
      live[at] = live.back();
      live.pop_back();
    }
  }
  zorbel3_int64 liveBytes = 0;
  for (void* block : live) liveBytes += zorbel3MallocSize(block);
  Usage now = currentUsage();
  EXPECT_EQ(now.bytes - start_.bytes, liveBytes);
  EXPECT_EQ(now.count - start_.count, static_cast<zorbel3_int64>(live.size()));
  for (void* block : live) zorbel3_free(block);
}

TEST_F(MemTest, ConcurrentThreadsKeepCountersExact) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    // Takes t by value because the loop changes it while threads start. Failures go into an atomic
    // counter, since a fatal assertion here would only leave the lambda and not the test.
    threads.emplace_back([t, &failures] {
      std::mt19937 random(static_cast<unsigned>(t) + 100);
      std::vector<void*> live;
      for (int step = 0; step < 4000; step++) {
        // At 50 live blocks a thread can only free, which bounds its memory use. Each thread frees
        // just the blocks it made, so the counters are the state under contention.
        if (live.size() < 50 && random() % 2 == 0) {
          void* block = zorbel3_malloc(static_cast<int>(random() % 500) + 1);
          if (block == nullptr)
            failures++;
          else
            live.push_back(block);
        } else if (!live.empty()) {
          zorbel3_free(live.back());
          live.pop_back();
        }
      }
      for (void* block : live) zorbel3_free(block);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // TearDown checks that bytes and live allocations are back at their start.
}

TEST_F(MemTest, OwnershipHelpers) {
  // The counter rises in the constructor and falls in the destructor, so alive shows whether each
  // really ran.
  struct Tracked {
    explicit Tracked(int* counter) : counter_(counter) { ++*counter_; }
    ~Tracked() { --*counter_; }
    int* counter_;
  };
  int alive = 0;
  {
    zorbel::Owned<Tracked> owned(zorbel::create<Tracked>(nullptr, &alive));
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
  Tracked* raw = zorbel::create<Tracked>(nullptr, &alive);
  ASSERT_NE(raw, nullptr);
  zorbel::destroy<Tracked>(nullptr, raw);
  EXPECT_EQ(alive, 0);

  zorbel::test::FailAllocationAt(1);
  EXPECT_EQ(zorbel::create<Tracked>(nullptr, &alive), nullptr);
  EXPECT_EQ(alive, 0);  // no constructor ran

  std::vector<int, zorbel::EngineAllocator<int>> numbers;
  // The armed failure has already fired. Injection is switched off before the vector grows, so its
  // allocations run normally.
  zorbel::test::StopFailingAllocations();
  for (int i = 0; i < 1000; i++) numbers.push_back(i);
  EXPECT_GT(zorbel3_memory_used(), start_.bytes);
  // Assigning an empty list may keep the storage, so shrink_to_fit asks for it to be released. The
  // vector is destroyed in any case before TearDown compares usage.
  numbers = {};
  numbers.shrink_to_fit();
}

}  // namespace
