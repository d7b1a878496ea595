// The connection allocator: lookaside set-up and statistics, the zorbel3Db*
// family, the sticky out-of-memory fault and its exit path, measuring mode,
// and allocation failure at every step of a connection workload.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"

namespace {

// Exercises allocation on behalf of a connection, which is served from a pool of fixed-size slots,
// from the heap, or refused while an out-of-memory fault is raised. Tests that need slots size the
// pool with setupLookaside, allocate through the zorbel3Db* functions and read the pool's fields
// directly. The fault and a disabled pool both count in disableCount, so expected values there are
// often sums. Failures are injected with FailAllocationAt, and StopFailingAllocations disarms it
// and returns how many were injected. Teardown compares global byte and allocation counts with
// those at the start, so a block left behind fails the test.
zorbel3_int64 bytesInUse() { return zorbel3_memory_used(); }

zorbel3_int64 liveAllocations() {
  zorbel3_int64 current = 0, highwater = 0;
  EXPECT_EQ(zorbel3_status64(ZORBEL_STATUS_MALLOC_COUNT, &current, &highwater, 0), ZORBEL_OK);
  return current;
}

// Returns the current value and passes the high-water mark out through the pointer. With reset
// set, the mark handed back is still the one from before the reset. The -1 start value exposes an
// op that leaves its output unwritten.
int dbStatus(zorbel3* db, int op, int* highwater, int reset = 0) {
  int current = -1;
  EXPECT_EQ(zorbel3_db_status(db, op, &current, highwater, reset), ZORBEL_OK);
  return current;
}

// The connection is a bare value-initialized record, not one that was opened, with its pool
// disabled at first. A test therefore starts with disableCount at 1 until it sets up a pool.
class LookasideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Initialization comes before the counts are taken, so memory it allocates is not mistaken for
    // a leak.
    ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
    startBytes_ = bytesInUse();
    startCount_ = liveAllocations();
    record_ = std::make_unique<zorbel3>();
    db_ = record_.get();
    zorbel3LookasideInitDisabled(db_);
  }
  // The order matters: injection stops first, then the fault is cleared, then the slot count is
  // checked while the pool still exists. The pool's own buffer counts as an allocation, so the
  // totals are compared after zorbel3LookasideEnd.
  void TearDown() override {
    zorbel::test::StopFailingAllocations();
    zorbel3OomClear(db_);
    EXPECT_EQ(db_->lookaside.slotsOut, 0);
    zorbel3LookasideEnd(db_);
    EXPECT_EQ(bytesInUse(), startBytes_);
    EXPECT_EQ(liveAllocations(), startCount_);
  }

  // Owns the record that db_ points to; it outlives TearDown, which still needs it.
  std::unique_ptr<zorbel3> record_;
  zorbel3* db_ = nullptr;
  zorbel3_int64 startBytes_ = 0;
  zorbel3_int64 startCount_ = 0;
};

TEST_F(LookasideTest, SetupShapes) {
  struct Case {
    int slotSize;
    int count;
    int expectSlotSize;  // 0: disabled
  };
  // Sizes are rounded down, so 130 gives 128. A size below 16 or a count below 1 disables the pool
  // instead of failing, and the call still returns ZORBEL_OK.
  const Case cases[] = {
      {128, 10, 128}, {130, 10, 128}, {16, 1, 16}, {15, 10, 0},  {8, 10, 0},
      {0, 10, 0},     {-8, 10, 0},    {128, 0, 0}, {128, -3, 0}, {1200, 100, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slotSize << " x " << c.count);
    // Each setup replaces the pool of the previous row, which is allowed because no slot is out.
    ASSERT_EQ(setupLookaside(db_, nullptr, c.slotSize, c.count), ZORBEL_OK);
    const zorbel::Lookaside& pool = db_->lookaside;
    EXPECT_EQ(pool.slotSize, c.expectSlotSize);
    if (c.expectSlotSize == 0) {
      EXPECT_EQ(pool.disableCount, 1);
      // Both bounds point at the record, so the pool's address range is empty and no block lies
      // inside it.
      EXPECT_EQ(pool.start, static_cast<void*>(db_));
      EXPECT_EQ(pool.end, static_cast<void*>(db_));
      EXPECT_EQ(pool.ownsBuffer, 0);
    } else {
      EXPECT_EQ(pool.disableCount, 0);
      EXPECT_EQ(pool.ownsBuffer, 1);
      // The count follows the usable size of the block actually obtained.
      auto bytes = static_cast<char*>(pool.end) - static_cast<char*>(pool.start);
      EXPECT_EQ(bytes % c.expectSlotSize, 0);
      EXPECT_GE(bytes / c.expectSlotSize, c.count);
      // The free list starts at the highest slot and runs downward.
      EXPECT_EQ(reinterpret_cast<char*>(pool.freeList),
                static_cast<char*>(pool.end) - c.expectSlotSize);
    }
  }
}

TEST_F(LookasideTest, HitsAndMissesAreCounted) {
  ASSERT_EQ(setupLookaside(db_, nullptr, 64, 3), ZORBEL_OK);
  // The pool may hold more than the three slots asked for, so the number is taken from its real
  // bounds.
  int slotCount = static_cast<int>(
      (static_cast<char*>(db_->lookaside.end) - static_cast<char*>(db_->lookaside.start)) / 64);
  std::vector<void*> blocks;
  for (int i = 0; i < slotCount; i++) {
    void* block = zorbel3DbMallocRaw(db_, 64);
    ASSERT_TRUE(zorbel3IsLookaside(db_, block));
    blocks.push_back(block);
  }
  void* big = zorbel3DbMallocRaw(db_, 65);  // size miss
  // The loop above took the last slot, so even 8 bytes have to come from the heap.
  void* full = zorbel3DbMallocRaw(db_, 8);  // full miss
  ASSERT_NE(big, nullptr);
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(zorbel3IsLookaside(db_, big));
  EXPECT_FALSE(zorbel3IsLookaside(db_, full));
  EXPECT_EQ(zorbel3DbMallocSize(db_, blocks[0]), 64);
  // A heap block reports the allocator's size, which may be more than the 65 bytes requested.
  EXPECT_EQ(zorbel3DbMallocSize(db_, big), zorbel3MallocSize(big));

  int highwater = -1;
  EXPECT_EQ(dbStatus(db_, ZORBEL_DBSTATUS_LOOKASIDE_USED, &highwater), slotCount);
  EXPECT_EQ(highwater, slotCount);
  struct Stat {
    int op;
    int expected;
  };
  const Stat stats[] = {{ZORBEL_DBSTATUS_LOOKASIDE_HIT, slotCount},
                        {ZORBEL_DBSTATUS_LOOKASIDE_MISS_SIZE, 1},
                        {ZORBEL_DBSTATUS_LOOKASIDE_MISS_FULL, 1}};
  for (const Stat& stat : stats) {
    SCOPED_TRACE(stat.op);
    // The hit and miss ops deliver their count through the high-water output and give 0 as the
    // current value.
    EXPECT_EQ(dbStatus(db_, stat.op, &highwater, /*reset=*/1), 0);
    EXPECT_EQ(highwater, stat.expected);
    dbStatus(db_, stat.op, &highwater);
    EXPECT_EQ(highwater, 0);  // the reset cleared it
  }

  // A free is a pointer swap: the slot freed last is the next one handed out.
  zorbel3DbFree(db_, blocks[1]);
  EXPECT_EQ(zorbel3DbMallocRaw(db_, 10), blocks[1]);
  // blocks[1] was just handed out again, so this loop frees each slot exactly once.
  for (void* block : blocks) zorbel3DbFree(db_, block);
  zorbel3DbFree(db_, big);
  zorbel3DbFree(db_, full);
  zorbel3DbFree(db_, nullptr);

  // The mark still shows the peak after the slots are returned; the reset lowers it to the current
  // use, 0.
  EXPECT_EQ(dbStatus(db_, ZORBEL_DBSTATUS_LOOKASIDE_USED, &highwater, /*reset=*/1), 0);
  EXPECT_EQ(highwater, slotCount);
  dbStatus(db_, ZORBEL_DBSTATUS_LOOKASIDE_USED, &highwater);
  EXPECT_EQ(highwater, 0);
}

TEST_F(LookasideTest, DbStatusRejectsUnknownOps) {
  int current = 0, highwater = 0;
  // 12 lies just past the accepted range and 11 is still inside it, so adding an op moves this
  // boundary.
  EXPECT_EQ(zorbel3_db_status(db_, 12, &current, &highwater, 0), ZORBEL_ERROR);
  EXPECT_EQ(zorbel3_db_status(db_, -1, &current, &highwater, 0), ZORBEL_ERROR);
  EXPECT_EQ(zorbel3_db_status(db_, 11, &current, &highwater, 0), ZORBEL_OK);
}

TEST_F(LookasideTest, ReconfigureWhileSlotsAreOutIsBusy) {
  ASSERT_EQ(setupLookaside(db_, nullptr, 64, 4), ZORBEL_OK);
  void* start = db_->lookaside.start;
  void* held = zorbel3DbMallocRaw(db_, 32);
  ASSERT_TRUE(zorbel3IsLookaside(db_, held));
  // The held slot lies in the present buffer, and replacing that buffer would leave the block
  // dangling. Setup therefore refuses and keeps the old pool as it was.
  EXPECT_EQ(setupLookaside(db_, nullptr, 128, 8), ZORBEL_BUSY);
  EXPECT_EQ(db_->lookaside.start, start);  // unchanged
  EXPECT_EQ(db_->lookaside.slotSize, 64);
  zorbel3DbFree(db_, held);
  EXPECT_EQ(setupLookaside(db_, nullptr, 128, 8), ZORBEL_OK);
  EXPECT_EQ(db_->lookaside.slotSize, 128);
}

TEST_F(LookasideTest, CallerBufferIsUsedInPlace) {
  // Four slots of 96 bytes plus 8 spare, so that the same four slots starting at buffer + 3 still
  // end inside the array.
  alignas(8) static char buffer[4 * 96 + 8];
  ASSERT_EQ(setupLookaside(db_, buffer, 96, 4), ZORBEL_OK);
  EXPECT_EQ(db_->lookaside.start, static_cast<void*>(buffer));
  EXPECT_EQ(db_->lookaside.ownsBuffer, 0);
  void* block = zorbel3DbMallocRaw(db_, 50);
  // Slots are handed out from the top, so the first block is slot 3, at offset 288.
  EXPECT_EQ(static_cast<char*>(block), buffer + 3 * 96);
  zorbel3DbFree(db_, block);
  // A misaligned buffer gives up its first partial slot.
  ASSERT_EQ(setupLookaside(db_, buffer + 3, 96, 4), ZORBEL_OK);
  EXPECT_EQ(static_cast<char*>(db_->lookaside.start), buffer + 8);
  // Rounding buffer + 3 up to buffer + 8 costs 5 of the 384 bytes; the remaining 379 hold three
  // whole slots, 288 bytes.
  EXPECT_EQ(static_cast<char*>(db_->lookaside.end), buffer + 8 + 3 * 96);
  ASSERT_EQ(setupLookaside(db_, nullptr, 0, 0), ZORBEL_OK);
}

TEST_F(LookasideTest, PoolAllocationFailureDisablesLookaside) {
  zorbel::test::FailAllocationAt(1);
  // Setup reports success even though the pool could not be allocated; the connection goes on
  // without lookaside.
  ASSERT_EQ(setupLookaside(db_, nullptr, 256, 10), ZORBEL_OK);
  EXPECT_EQ(zorbel::test::StopFailingAllocations(), 1);
  EXPECT_EQ(db_->lookaside.slotSize, 0);
  EXPECT_EQ(db_->lookaside.disableCount, 1);
  EXPECT_EQ(db_->oomRaised, 0);  // a benign failure
}

TEST_F(LookasideTest, ReallocRules) {
  ASSERT_EQ(setupLookaside(db_, nullptr, 64, 4), ZORBEL_OK);
  auto* slot = static_cast<char*>(zorbel3DbMallocRaw(db_, 20));
  ASSERT_TRUE(zorbel3IsLookaside(db_, slot));
  // 18 characters and the terminator, which fit the 20 bytes requested.
  std::memcpy(slot, "lookaside contents", 19);
  // What counts is the slot's 64 bytes, not the 20 first requested, so the block stays in place.
  EXPECT_EQ(zorbel3DbRealloc(db_, slot, 64), slot);  // still fits
  // 500 bytes exceed the slot, so the contents are copied to a heap block and the slot returns to
  // the pool.
  auto* moved = static_cast<char*>(zorbel3DbRealloc(db_, slot, 500));
  ASSERT_NE(moved, nullptr);
  EXPECT_FALSE(zorbel3IsLookaside(db_, moved));
  EXPECT_STREQ(moved, "lookaside contents");
  EXPECT_EQ(db_->lookaside.slotsOut, 0);  // the slot went back
  auto* grown = static_cast<char*>(zorbel3DbRealloc(db_, moved, 5000));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "lookaside contents");
  auto* fresh = static_cast<char*>(zorbel3DbRealloc(db_, nullptr, 16));
  EXPECT_TRUE(zorbel3IsLookaside(db_, fresh));
  zorbel3DbFree(db_, fresh);

  // A failed heap resize raises the fault and leaves the block valid.
  zorbel::test::FailAllocationAt(1);
  EXPECT_EQ(zorbel3DbRealloc(db_, grown, 50000), nullptr);
  zorbel::test::StopFailingAllocations();
  EXPECT_EQ(db_->oomRaised, 1);
  EXPECT_STREQ(grown, "lookaside contents");
  // While the fault is raised, resizes give null at once.
  EXPECT_EQ(zorbel3DbRealloc(db_, grown, 60000), nullptr);
  // ReallocOrFree frees the block when it fails.
  EXPECT_EQ(zorbel3DbReallocOrFree(db_, grown, 70000), nullptr);
  // The block in grown needs no free here, since the call above already released it.
  zorbel3OomClear(db_);
}

TEST_F(LookasideTest, StringCopies) {
  ASSERT_EQ(setupLookaside(db_, nullptr, 64, 4), ZORBEL_OK);
  struct Case {
    zorbel3* db;
    const char* text;
    uint64_t n;  // 0: full copy with zorbel3DbStrDup
    const char* expected;
  };
  const Case cases[] = {
      {db_, "hello", 0, "hello"},     {db_, "", 0, ""},           {nullptr, "global", 0, "global"},
      {db_, "truncated", 5, "trunc"}, {nullptr, "abc", 3, "abc"}, {db_, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected ? c.expected : "(null)");
    char* copy = c.n == 0 ? zorbel3DbStrDup(c.db, c.text) : zorbel3DbStrNDup(c.db, c.text, c.n);
    if (c.expected == nullptr) {
      EXPECT_EQ(copy, nullptr);
    } else {
      ASSERT_NE(copy, nullptr);
      EXPECT_STREQ(copy, c.expected);
      EXPECT_NE(copy, c.text);
    }
    // A copy goes back through the connection that made it; null stands for the global allocator
    // on both sides.
    zorbel3DbFree(c.db, copy);
  }
  EXPECT_EQ(zorbel3DbStrNDup(db_, nullptr, 4), nullptr);
}

TEST_F(LookasideTest, MallocZeroAndGlobalFallback) {
  auto* zeroed = static_cast<unsigned char*>(zorbel3DbMallocZero(db_, 300));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 300; i++) ASSERT_EQ(zeroed[i], 0);
  zorbel3DbFree(db_, zeroed);
  auto* global = static_cast<unsigned char*>(zorbel3DbMallocZero(nullptr, 40));
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(zorbel3DbMallocSize(nullptr, global), zorbel3MallocSize(global));
  zorbel3DbFree(nullptr, global);
}

TEST_F(LookasideTest, OutOfMemoryIsStickyUntilReported) {
  ASSERT_EQ(setupLookaside(db_, nullptr, 64, 4), ZORBEL_OK);
  zorbel::test::FailAllocationAt(1);
  // 1000 bytes do not fit a 64-byte slot, so the request goes to the heap and meets the injected
  // failure.
  EXPECT_EQ(zorbel3DbMallocRaw(db_, 1000), nullptr);
  zorbel::test::StopFailingAllocations();
  EXPECT_EQ(db_->oomRaised, 1);
  EXPECT_EQ(db_->lookaside.disableCount, 1);  // lookaside off while it lasts
  EXPECT_EQ(db_->interrupted, 0);             // no statement was running
  // Lookaside is off and the fault raised: allocation fails at once.
  EXPECT_EQ(zorbel3DbMallocRaw(db_, 16), nullptr);
  EXPECT_EQ(zorbel3DbStrDup(db_, "x"), nullptr);
  // The global allocator is unaffected.
  void* global = zorbel3DbMallocRaw(nullptr, 16);
  EXPECT_NE(global, nullptr);
  zorbel3DbFree(nullptr, global);

  // The next exit reports ZORBEL_NOMEM once and clears the fault.
  EXPECT_EQ(zorbel3OomExit(db_, ZORBEL_OK, 0), ZORBEL_NOMEM);
  EXPECT_EQ(db_->oomRaised, 0);
  EXPECT_EQ(db_->lookaside.disableCount, 0);
  // The fault is already consumed, so the second exit passes ZORBEL_OK through.
  EXPECT_EQ(zorbel3OomExit(db_, ZORBEL_OK, 0), ZORBEL_OK);
  void* block = zorbel3DbMallocRaw(db_, 16);
  EXPECT_TRUE(zorbel3IsLookaside(db_, block));
  zorbel3DbFree(db_, block);
}

TEST_F(LookasideTest, FaultWithRunningStatements) {
  db_->activeStmts = 1;
  zorbel3OomFault(db_);
  EXPECT_EQ(db_->oomRaised, 1);
  EXPECT_EQ(db_->interrupted, 1);  // running statements stop
  zorbel3OomFault(db_);            // raising twice counts once
  // One count comes from the fixture's disabled pool and one from the fault, although the fault
  // was raised twice.
  EXPECT_EQ(db_->lookaside.disableCount, 2);
  // Still running: reported but not cleared.
  EXPECT_EQ(zorbel3OomExit(db_, ZORBEL_OK, db_->activeStmts), ZORBEL_NOMEM);
  EXPECT_EQ(db_->oomRaised, 1);
  db_->activeStmts = 0;
  // With nothing running the fault is cleared, and ZORBEL_NOMEM still replaces the caller's
  // ZORBEL_ERROR.
  EXPECT_EQ(zorbel3OomExit(db_, ZORBEL_ERROR, db_->activeStmts), ZORBEL_NOMEM);
  EXPECT_EQ(db_->oomRaised, 0);
  EXPECT_EQ(db_->interrupted, 0);
  EXPECT_EQ(db_->lookaside.disableCount, 1);
}

TEST_F(LookasideTest, ExitPathTable) {
  struct Case {
    bool raised;
    int rc;
    int running;
    int expectRc;
    bool expectRaisedAfter;
  };
  // Without a fault the code passes through, except that ZORBEL_IOERR_NOMEM becomes plain
  // ZORBEL_NOMEM. With a fault ZORBEL_NOMEM wins over any row's code, and the two running
  // statements in the last row keep the fault raised.
  const Case cases[] = {
      {false, ZORBEL_OK, 0, ZORBEL_OK, false},
      {false, ZORBEL_BUSY, 0, ZORBEL_BUSY, false},
      {false, ZORBEL_IOERR_NOMEM, 0, ZORBEL_NOMEM, false},
      {true, ZORBEL_OK, 0, ZORBEL_NOMEM, false},
      {true, ZORBEL_ROW, 2, ZORBEL_NOMEM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.raised << " " << c.rc << " " << c.running);
    if (c.raised) zorbel3OomFault(db_);
    EXPECT_EQ(zorbel3OomExit(db_, c.rc, c.running), c.expectRc);
    EXPECT_EQ(db_->oomRaised != 0, c.expectRaisedAfter);
    // This also runs when no fault is left, and then it must not lower disableCount.
    zorbel3OomClear(db_);
    EXPECT_EQ(db_->lookaside.disableCount, 1);  // the pool of this fixture is disabled
  }
  EXPECT_EQ(zorbel3OomExit(nullptr, ZORBEL_MISUSE, 0), ZORBEL_MISUSE);
}

TEST_F(LookasideTest, BenignFailuresDoNotRaiseTheFault) {
  zorbel3OomBenignBegin(db_);
  zorbel::test::FailAllocationAt(1);
  EXPECT_EQ(zorbel3DbMallocRaw(db_, 100), nullptr);
  zorbel::test::StopFailingAllocations();
  EXPECT_EQ(db_->oomRaised, 0);
  zorbel3OomBenignEnd(db_);
  // The same failure outside the benign bracket does raise the fault; TearDown clears it.
  zorbel::test::FailAllocationAt(1);
  EXPECT_EQ(zorbel3DbMallocRaw(db_, 100), nullptr);
  EXPECT_EQ(db_->oomRaised, 1);
}

TEST_F(LookasideTest, BenignHooksBracketPoolAllocation) {
  // The hooks are captureless lambdas, so that they convert to plain function pointers, and static
  // counters can be used in them without a capture. The assignment below resets the counters if
  // the test is repeated in one process.
  static int begins = 0, ends = 0;
  begins = ends = 0;
  zorbel3BenignMallocHooks([] { begins++; }, [] { ends++; });
  ASSERT_EQ(setupLookaside(db_, nullptr, 64, 4), ZORBEL_OK);
  // The hooks are global, so they are removed before other allocations could reach these counters.
  zorbel3BenignMallocHooks(nullptr, nullptr);
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(zorbel::test::BenignDepth(), 0);
}

TEST_F(LookasideTest, SetupDuringFaultKeepsLookasideOff) {
  zorbel3OomFault(db_);
  ASSERT_EQ(setupLookaside(db_, nullptr, 64, 4), ZORBEL_OK);
  // This count belongs to the fault alone, since the new pool has none of its own. Clearing the
  // fault therefore brings it to 0 and turns the pool on.
  EXPECT_EQ(db_->lookaside.disableCount, 1);
  zorbel3OomClear(db_);
  EXPECT_EQ(db_->lookaside.disableCount, 0);
}

TEST_F(LookasideTest, MeasuringModeOnlyAddsSizes) {
  ASSERT_EQ(setupLookaside(db_, nullptr, 64, 4), ZORBEL_OK);
  void* slot = zorbel3DbMallocRaw(db_, 10);
  void* heap = zorbel3DbMallocRaw(db_, 1000);
  int measured = 0;
  // While the sink is set, zorbel3DbFree adds the block's size to it instead of releasing the
  // block. It has to be null again before the real frees at the end, or both blocks would leak.
  db_->measureSink = &measured;
  zorbel3DbFree(db_, slot);
  zorbel3DbFree(db_, heap);
  db_->measureSink = nullptr;
  // The slot counts with its full 64 bytes although 10 were requested. The heap block is still
  // live, so its size can be read here.
  EXPECT_EQ(measured, 64 + zorbel3MallocSize(heap));
  EXPECT_EQ(db_->lookaside.slotsOut, 1);  // nothing was really freed
  zorbel3DbFree(db_, slot);
  zorbel3DbFree(db_, heap);
}

TEST_F(LookasideTest, DisableNests) {
  ASSERT_EQ(setupLookaside(db_, nullptr, 64, 4), ZORBEL_OK);
  zorbel3LookasideDisable(db_);
  zorbel3LookasideDisable(db_);
  void* block = zorbel3DbMallocRaw(db_, 10);
  EXPECT_FALSE(zorbel3IsLookaside(db_, block));
  zorbel3DbFree(db_, block);
  // Two disables need two enables; after this first one the pool is still off.
  zorbel3LookasideEnable(db_);
  block = zorbel3DbMallocRaw(db_, 10);
  EXPECT_FALSE(zorbel3IsLookaside(db_, block));
  zorbel3DbFree(db_, block);
  zorbel3LookasideEnable(db_);
  block = zorbel3DbMallocRaw(db_, 10);
  EXPECT_TRUE(zorbel3IsLookaside(db_, block));
  zorbel3DbFree(db_, block);
}

#if defined(__SANITIZE_ADDRESS__)
// Free slots are poisoned in the sanitizer build: a use after free of a
// lookaside block is caught like one of a heap block.
TEST_F(LookasideTest, UseAfterFreeOfASlotIsCaught) {
  // In this style the death test runs in a freshly executed copy of the test program rather than
  // in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(setupLookaside(db_, nullptr, 64, 4), ZORBEL_OK);
  // volatile keeps the compiler from dropping the write after the free, whose result nothing
  // reads.
  auto* block = static_cast<volatile char*>(zorbel3DbMallocRaw(db_, 32));
  ASSERT_TRUE(zorbel3IsLookaside(db_, const_cast<char*>(block)));
  block[0] = 1;
  zorbel3DbFree(db_, const_cast<char*>(block));
  EXPECT_DEATH(block[0] = 2, "use-after-poison");
}
#endif

// A connection workload: a list of growing strings, kept in a block that is
// itself resized, mixing lookaside and heap memory. Cleans up on failure.
int connectionWorkload(zorbel3* db) {
  char** items = nullptr;
  int count = 0;
  int rc = ZORBEL_OK;
  for (int i = 0; i < 12; i++) {
    // The result goes into a separate pointer, because a failed resize leaves the old block valid
    // and items must still reach the cleanup below. In the first round items is null and this is a
    // plain allocation.
    auto** grown = static_cast<char**>(zorbel3DbRealloc(db, items, sizeof(char*) * (count + 1)));
    if (grown == nullptr) {
      rc = ZORBEL_NOMEM;
      break;
    }
    items = grown;
    char* text = zorbel3DbStrDup(db, "item");
    if (text == nullptr) {
      rc = ZORBEL_NOMEM;
      break;
    }
    // On failure this has already freed text, so breaking out leaks nothing. The sizes run from 40
    // to 370 bytes; with 128-byte slots the first three (40, 70, 100) fit and 130 is the first
    // that goes to the heap.
    char* longer = static_cast<char*>(zorbel3DbReallocOrFree(db, text, 40 + i * 30));
    if (longer == nullptr) {
      rc = ZORBEL_NOMEM;
      break;
    }
    // count rises only after the string is stored, so the cleanup frees exactly the strings the
    // list holds.
    items[count++] = longer;
  }
  for (int i = 0; i < count; i++) zorbel3DbFree(db, items[i]);
  zorbel3DbFree(db, items);
  return rc;
}

TEST_F(LookasideTest, FailureAtEveryAllocation) {
  for (bool withLookaside : {false, true}) {
    SCOPED_TRACE(withLookaside);
    ASSERT_EQ(setupLookaside(db_, nullptr, withLookaside ? 128 : 0, 6), ZORBEL_OK);
    // The baseline is taken after setup, so it includes the pool's own buffer.
    zorbel3_int64 bytes = bytesInUse();
    zorbel3_int64 count = liveAllocations();
    // The loop has no upper bound: n moves the failure one allocation further each round, and the
    // first round in which nothing was injected ends it.
    for (int n = 1;; n++) {
      SCOPED_TRACE(n);
      zorbel::test::FailAllocationAt(n);
      int rc = connectionWorkload(db_);
      int injected = zorbel::test::StopFailingAllocations();
      // Checked before zorbel3OomExit, so the workload must have released its memory while the
      // fault was still raised.
      EXPECT_EQ(bytesInUse(), bytes);
      EXPECT_EQ(liveAllocations(), count);
      EXPECT_EQ(db_->lookaside.slotsOut, 0);
      int reported = zorbel3OomExit(db_, rc, 0);
      if (injected == 0) {
        EXPECT_EQ(rc, ZORBEL_OK);
        EXPECT_EQ(reported, ZORBEL_OK);
        break;
      }
      EXPECT_EQ(rc, ZORBEL_NOMEM);
      EXPECT_EQ(reported, ZORBEL_NOMEM);
      EXPECT_EQ(db_->oomRaised, 0);  // cleared by the exit
      EXPECT_EQ(db_->lookaside.disableCount, withLookaside ? 0 : 1);
      // The next workload works normally.
      EXPECT_EQ(connectionWorkload(db_), ZORBEL_OK);
    }
  }
}

TEST_F(LookasideTest, RandomMixKeepsPoolConsistent) {
  ASSERT_EQ(setupLookaside(db_, nullptr, 96, 20), ZORBEL_OK);
  std::mt19937 random(7);
  std::vector<std::pair<char*, int>> live;  // block and the byte stamped into it
  for (int step = 0; step < 4000; step++) {
    if (live.empty() || random() % 2 == 0) {
      // Sizes from 1 to 200 fall on both sides of the 96-byte slot, so pool and heap blocks mix.
      int size = static_cast<int>(random() % 200 + 1);
      auto* block = static_cast<char*>(zorbel3DbMallocRaw(db_, size));
      ASSERT_NE(block, nullptr);
      int stamp = step & 0xFF;
      std::memset(block, stamp, size);
      live.emplace_back(block, stamp);
    } else {
      size_t at = random() % live.size();
      // If a live block had been handed out a second time, the later stamp would normally have
      // replaced this byte.
      EXPECT_EQ(static_cast<unsigned char>(live[at].first[0]), live[at].second);
      zorbel3DbFree(db_, live[at].first);
      // Moves the last entry into the gap instead of shifting the rest; the order of live blocks
      // does not matter.
      live[at] = live.back();
      live.pop_back();
    }
    int inPool = 0;
    for (auto& entry : live) inPool += zorbel3IsLookaside(db_, entry.first) ? 1 : 0;
    // The pool's own counter must equal the number of live blocks whose address lies in the pool,
    // after every step.
    ASSERT_EQ(db_->lookaside.slotsOut, inPool);
  }
  for (auto& entry : live) zorbel3DbFree(db_, entry.first);
}

}  // namespace
