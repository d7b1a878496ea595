// Run-time limits: the starting values, clamping to the hard maxima, reads
// with negative values and bad categories.
#include <gtest/gtest.h>

#include <string>

#include "test/unit/api/api_test_util.h"
#include "zorbel3/api/api.h"
#include "zorbel3/zorbel3.h"

namespace {

// Checks the per-connection limits through zorbel3_limit, which returns the previous value and
// stores the new one unless it is negative. The fixture adds nothing to ConnectionTest, whose db_
// the tests use. A read with -1 shows the current value without changing it, and the table test
// relies on this to check what each write left behind. The last test reads the table of constants
// directly, without a connection.
class LimitsTest : public apitest::ConnectionTest {};

TEST_F(LimitsTest, NewConnectionStartsAtTheHardLimits) {
  // Indexed by category number. The final 0 belongs to the worker threads, which start below their
  // hard maximum of 8.
  const int expected[] = {1000000000, 1000000000, 2000,  1000, 500,  25000,
                          127,        10,         50000, 999,  1000, 0};
  for (int category = 0; category < 12; category++) {
    SCOPED_TRACE(category);
    EXPECT_EQ(zorbel3_limit(db_, category, -1), expected[category]);
  }
}

TEST_F(LimitsTest, SetClampAndReadTable) {
  struct Case {
    int category;
    int newValue;
    int returned;  // the previous value
    int stored;    // read back afterwards
  };
  // The rows share one connection, so their order matters. Writing 10 to the column limit returns
  // 2000, and the next row then has to get 10 back.
  const Case cases[] = {
      {ZORBEL_LIMIT_COLUMN, 5000, 2000, 2000},  // clamped to the hard limit
      {ZORBEL_LIMIT_COLUMN, 10, 2000, 10},
      {ZORBEL_LIMIT_COLUMN, -1, 10, 10},  // negative only reads
      {ZORBEL_LIMIT_COLUMN, -1000, 10, 10},
      {ZORBEL_LIMIT_COLUMN, 0, 10, 0},  // zero is a value
      {ZORBEL_LIMIT_COLUMN, 2000, 0, 2000},
      {ZORBEL_LIMIT_WORKER_THREADS, -1, 0, 0},
      {ZORBEL_LIMIT_WORKER_THREADS, 100, 0, 8},
      {ZORBEL_LIMIT_WORKER_THREADS, 3, 8, 3},
      {ZORBEL_LIMIT_LENGTH, 2147483647, 1000000000, 1000000000},
      {ZORBEL_LIMIT_SQL_LENGTH, 1, 1000000000, 1},
      {ZORBEL_LIMIT_EXPR_DEPTH, 1001, 1000, 1000},
      {ZORBEL_LIMIT_COMPOUND_SELECT, 499, 500, 499},
      {ZORBEL_LIMIT_VDBE_OP, 25001, 25000, 25000},
      {ZORBEL_LIMIT_FUNCTION_ARG, 128, 127, 127},
      {ZORBEL_LIMIT_ATTACHED, 11, 10, 10},
      {ZORBEL_LIMIT_LIKE_PATTERN_LENGTH, 50001, 50000, 50000},
      {ZORBEL_LIMIT_VARIABLE_NUMBER, 1000, 999, 999},
      {ZORBEL_LIMIT_TRIGGER_DEPTH, 1, 1000, 1},
      {12, 1, -1, -1},  // outside 0-11: -1, nothing changes
      {-1, 1, -1, -1},
      {1000, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("category " + std::to_string(c.category) + " value " + std::to_string(c.newValue));
    EXPECT_EQ(zorbel3_limit(db_, c.category, c.newValue), c.returned);
    EXPECT_EQ(zorbel3_limit(db_, c.category, -1), c.stored);
  }
}

TEST_F(LimitsTest, LimitsAreIndependentPerConnection) {
  zorbel3* other = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &other), ZORBEL_OK);
  EXPECT_EQ(zorbel3_limit(db_, ZORBEL_LIMIT_ATTACHED, 2), 10);
  // The 2 stored in db_ must not show here, so this connection still answers 10.
  EXPECT_EQ(zorbel3_limit(other, ZORBEL_LIMIT_ATTACHED, -1), 10);
  EXPECT_EQ(zorbel3_close(other), ZORBEL_OK);
}

TEST(HardLimitsTest, TableMatchesTheConstants) {
  EXPECT_EQ(zorbel::kHardLimits[ZORBEL_LIMIT_COLUMN], 2000);
  EXPECT_EQ(zorbel::kHardLimits[ZORBEL_LIMIT_WORKER_THREADS], 8);
  EXPECT_EQ(zorbel::kHardLimits[ZORBEL_LIMIT_VARIABLE_NUMBER], 999);
}

}  // namespace
