// Bitvec: bitmap, hash and split forms, clearing, bounds, the built-in self
// test, a seeded model test against std::set and allocation failure at every
// step of a split.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "zorbel3/core/core.h"

namespace {

// With this deleter a vector is destroyed on every way out of a scope, including the early return
// of a failed ASSERT. The byte comparison in TearDown would otherwise fail as well.
struct VectorDeleter {
  void operator()(zorbel::Bitvec* vector) const { zorbel3BitvecDestroy(vector); }
};
using VectorPtr = std::unique_ptr<zorbel::Bitvec, VectorDeleter>;

// The fixture turns each test into a leak test: memory in use after the test must equal the amount
// before it. Vectors held by locals of the test body are gone by the time TearDown runs.
class BitvecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
    startBytes_ = zorbel3_memory_used();
  }
  void TearDown() override {
    // Failure injection is switched off first, so a test that armed it, or stopped halfway, cannot
    // affect the next one.
    zorbel::test::StopFailingAllocations();
    EXPECT_EQ(zorbel3_memory_used(), startBytes_);
  }
  // Clearing a value needs working space, which the caller supplies; the tests share this one
  // buffer for all their clear calls.
  alignas(8) unsigned char scratch_[kBitvecScratchBytes];
  zorbel3_int64 startBytes_ = 0;
};

TEST_F(BitvecTest, SequentialFillOfTenThousand) {
  VectorPtr vector(zorbel3BitvecCreate(10000));
  ASSERT_NE(vector, nullptr);
  EXPECT_EQ(zorbel3BitvecSize(vector.get()), 10000u);
  for (uint32_t i = 1; i <= 10000; i++)
    ASSERT_EQ(zorbel3BitvecSet(vector.get(), i), ZORBEL_OK) << i;
  for (uint32_t i = 1; i <= 10000; i++) ASSERT_EQ(zorbel3BitvecTest(vector.get(), i), 1) << i;
  // Values run from 1 to the size inclusive. Testing 0, a value past the end or a null vector
  // simply answers 0, whereas setting out of range is an error.
  EXPECT_EQ(zorbel3BitvecTest(vector.get(), 10001), 0);
  EXPECT_EQ(zorbel3BitvecTest(vector.get(), 0), 0);
  EXPECT_EQ(zorbel3BitvecTest(nullptr, 5), 0);
}

TEST_F(BitvecTest, OutOfRangeSetsAreRefused) {
  VectorPtr vector(zorbel3BitvecCreate(100));
  ASSERT_NE(vector, nullptr);
  EXPECT_EQ(zorbel3BitvecSet(vector.get(), 0), ZORBEL_ERROR);
  EXPECT_EQ(zorbel3BitvecSet(vector.get(), 101), ZORBEL_ERROR);
  EXPECT_EQ(zorbel3BitvecSet(vector.get(), 100), ZORBEL_OK);
  EXPECT_EQ(zorbel3BitvecTest(vector.get(), 100), 1);
  zorbel3BitvecClear(vector.get(), 0, scratch_);    // ignored
  zorbel3BitvecClear(vector.get(), 500, scratch_);  // ignored
  EXPECT_EQ(zorbel3BitvecTest(vector.get(), 100), 1);
}

TEST_F(BitvecTest, ClearInHashLeafKeepsTheOthers) {
  // Size above the bitmap range: a hash leaf. 40 values, well below a split.
  VectorPtr vector(zorbel3BitvecCreate(1000000));
  ASSERT_NE(vector, nullptr);
  std::vector<uint32_t> values;
  for (uint32_t k = 0; k < 40; k++) values.push_back(k * 124 + 7);  // all in one probe chain
  for (uint32_t value : values) ASSERT_EQ(zorbel3BitvecSet(vector.get(), value), ZORBEL_OK);
  // This removes 3 * 124 + 7 = 379 from the middle of the chain. Merely emptying its slot would
  // cut the chain and hide the values stored behind it, so the later values are the ones that
  // matter in the check below.
  zorbel3BitvecClear(vector.get(), values[3], scratch_);
  zorbel3BitvecClear(vector.get(), 999999, scratch_);  // absent: nothing changes
  for (size_t k = 0; k < values.size(); k++) {
    SCOPED_TRACE(values[k]);
    EXPECT_EQ(zorbel3BitvecTest(vector.get(), values[k]), k == 3 ? 0 : 1);
  }
}

TEST_F(BitvecTest, SetIsIdempotent) {
  for (uint32_t size : {100u, 3968u, 3969u, 5000000u}) {
    SCOPED_TRACE(size);
    VectorPtr vector(zorbel3BitvecCreate(size));
    ASSERT_NE(vector, nullptr);
    // The second and third rounds repeat the same values. A hash that stored duplicates would fill
    // up or split for no reason, and the result must still be exactly 1, 4, 7 and so on.
    for (int round = 0; round < 3; round++) {
      for (uint32_t value = 1; value <= size && value < 500; value += 3) {
        ASSERT_EQ(zorbel3BitvecSet(vector.get(), value), ZORBEL_OK);
      }
    }
    for (uint32_t value = 1; value <= size && value < 500; value++) {
      ASSERT_EQ(zorbel3BitvecTest(vector.get(), value), (value - 1) % 3 == 0 ? 1 : 0) << value;
    }
  }
}

TEST_F(BitvecTest, ModelAgainstStdSet) {
  struct Case {
    uint32_t size;
    uint32_t seed;
    int operations;
  };
  const Case cases[] = {
      {1, 1, 50},       {50, 2, 400},      {3968, 3, 4000},        {3969, 4, 4000},
      {10000, 5, 6000}, {200000, 6, 6000}, {0x7FFFFFFFu, 7, 3000}, {0xFFFFFFFFu, 8, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " seed " << c.seed);
    VectorPtr vector(zorbel3BitvecCreate(c.size));
    ASSERT_NE(vector, nullptr);
    std::set<uint32_t> model;
    std::mt19937 random(c.seed);
    // Draw values from a window so sets and clears hit the same values often.
    uint32_t window = c.size < 3000 ? c.size : 3000;
    // The base is chosen so that base + window never exceeds the size, which keeps each drawn
    // value within 1 to size. For sizes up to 3000 the window is the whole range and the base is
    // 0.
    uint32_t base = static_cast<uint32_t>(random() % (c.size - window + 1));
    for (int op = 0; op < c.operations; op++) {
      uint32_t value = base + static_cast<uint32_t>(random() % window) + 1;
      // About two of three operations are sets, so the vector grows over time while clears still
      // hit values that are present.
      if (random() % 3 != 0) {
        ASSERT_EQ(zorbel3BitvecSet(vector.get(), value), ZORBEL_OK);
        model.insert(value);
      } else {
        zorbel3BitvecClear(vector.get(), value, scratch_);
        model.erase(value);
      }
      // The probe is drawn independently of the value just changed, so damage to unrelated entries
      // is noticed soon after it happens. The sweep after the loop then covers the whole window.
      uint32_t probe = base + static_cast<uint32_t>(random() % window) + 1;
      ASSERT_EQ(zorbel3BitvecTest(vector.get(), probe), model.count(probe) ? 1 : 0) << probe;
    }
    for (uint32_t value = base + 1; value <= base + window; value++) {
      ASSERT_EQ(zorbel3BitvecTestNotNull(vector.get(), value), model.count(value) ? 1 : 0) << value;
    }
  }
}

TEST_F(BitvecTest, BuiltinSelfTest) {
  struct Case {
    int size;
    std::vector<int> ops;
    int expected;
  };
  // Each program is a list of integers that ends with 0. The self test returns 0 if all went well
  // and -1 if it could not run, as for the unknown command 9 or the size 0 below.
  const std::vector<Case> cases = {
      {400, {1, 400, 0, 1, 0}, 0},
      {4000, {1, 4000, 0, 1, 2, 2000, 0, 2, 0}, 0},
      {40000, {1, 30000, 7, 13, 2, 10000, 5, 3, 0}, 0},
      {5000000, {3, 2000, 99, 4, 500, 99, 0}, 0},
      {5000000, {3, 3000, 1, 1, 100, 4, 5, 0}, 0},
      {100, {9, 0}, -1},  // unknown command
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(zorbel3BitvecBuiltinTest(c.size, c.ops.data()), c.expected);
  }
  EXPECT_EQ(zorbel3BitvecBuiltinTest(0, cases[0].ops.data()), -1);
}

TEST_F(BitvecTest, CreateFailure) {
  // The very first allocation fails, so creation must return null and leave nothing allocated,
  // which TearDown confirms.
  zorbel::test::FailAllocationAt(1);
  EXPECT_EQ(zorbel3BitvecCreate(10), nullptr);
}

// Every allocation of a fill that splits hashes twice over can fail; after a
// failure everything set before is still there, and the rest can be set later.
TEST_F(BitvecTest, FailureAtEveryAllocationLosesNothing) {
  constexpr uint32_t kSize = 1u << 26;  // two levels of splits
  std::vector<uint32_t> values;
  std::mt19937 random(99);
  // Random values may repeat; that does no harm, because setting a value twice has no further
  // effect.
  for (int k = 0; k < 400; k++) values.push_back(static_cast<uint32_t>(random() % kSize) + 1);
  // Each pass lets a later allocation fail. The loop has no upper bound of its own and ends with
  // the first pass in which the fill finishes before allocation n is reached.
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    VectorPtr vector(zorbel3BitvecCreate(kSize));
    ASSERT_NE(vector, nullptr);
    // Injection is armed only after the vector exists, so n counts the allocations made by the set
    // calls and creation cannot fail here.
    zorbel::test::FailAllocationAt(n);
    // The value count means that no set failed. Otherwise this is the index of the value that was
    // refused, and only the values before it are expected to be present.
    size_t failedAt = values.size();
    for (size_t k = 0; k < values.size(); k++) {
      int rc = zorbel3BitvecSet(vector.get(), values[k]);
      if (rc != ZORBEL_OK) {
        ASSERT_EQ(rc, ZORBEL_NOMEM);
        failedAt = k;
        break;
      }
    }
    // Stopping returns how many failures were injected. It must happen before the resume below,
    // which needs its allocations to succeed.
    int injected = zorbel::test::StopFailingAllocations();
    for (size_t k = 0; k < failedAt; k++) ASSERT_EQ(zorbel3BitvecTest(vector.get(), values[k]), 1);
    if (injected == 0) {
      ASSERT_EQ(failedAt, values.size());
      break;
    }
    // Resume: the rest goes in without trouble and all values test present.
    for (size_t k = failedAt; k < values.size(); k++) {
      ASSERT_EQ(zorbel3BitvecSet(vector.get(), values[k]), ZORBEL_OK);
    }
    for (uint32_t value : values) ASSERT_EQ(zorbel3BitvecTest(vector.get(), value), 1);
  }
}

}  // namespace
