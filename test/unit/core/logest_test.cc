// LogEst conversions and addition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "zorbel3/core/core.h"

namespace {

// Checks LogEst, an integer scale of about ten times the base-2 logarithm, in both directions and
// under addition. Zero and one share the estimate 0, so the scale cannot tell them apart.
// Conversions truncate, so expected values are exact table entries or bounds, not rounded
// logarithms.
TEST(LogEst, KnownValues) {
  struct Row {
    uint64_t value;
    LogEst expected;
  } rows[] = {{0, 0},      {1, 0},         {2, 10},           {3, 16},     {4, 20},
              {8, 30},     {10, 33},       {16, 40},          {100, 66},   {1000, 99},
              {1024, 100}, {1000000, 199}, {1ULL << 32, 320}, {~0ULL, 639}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(zorbel3LogEst(row.value), row.expected);
  }
}

TEST(LogEst, StaysCloseToTenLog2) {
  // Visits 2, 4, 7, 11, 17 and so on, mixing powers of two with values between them.
  for (uint64_t value = 2; value < 100000; value = value * 3 / 2 + 1) {
    SCOPED_TRACE(value);
    const double exact = 10.0 * std::log2(static_cast<double>(value));
    EXPECT_NEAR(zorbel3LogEst(value), exact, 2.0);  // truncating shifts lose up to ~1.6
  }
}

TEST(LogEst, Add) {
  // Adds the numbers behind the estimates: 33 and 33 stand for 10 + 10, and doubling adds 10. A
  // gap of 50 leaves the larger one unchanged, gaps of 49 and 32 add 1, and 31 adds 2.
  struct Row {
    LogEst a;
    LogEst b;
    LogEst expected;
  } rows[] = {
      {0, 0, 10},     {33, 33, 43},   {66, 33, 67},   {100, 50, 100}, {100, 51, 101},
      {100, 68, 101}, {100, 69, 102}, {100, 99, 110}, {10, 20, 26},   {-10, -10, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.a << " + " << row.b);
    EXPECT_EQ(zorbel3LogEstAdd(row.a, row.b), row.expected);
    EXPECT_EQ(zorbel3LogEstAdd(row.b, row.a), row.expected);
  }
}

TEST(LogEst, FromDoubleAndToInt) {
  EXPECT_EQ(zorbel3LogEstFromDouble(0.5), 0);
  EXPECT_EQ(zorbel3LogEstFromDouble(1.0), 0);
  EXPECT_EQ(zorbel3LogEstFromDouble(std::nan("")), 0);
  EXPECT_EQ(zorbel3LogEstFromDouble(10.0), 33);
  EXPECT_EQ(zorbel3LogEstFromDouble(2000000000.0), zorbel3LogEst(2000000000));
  EXPECT_EQ(zorbel3LogEstFromDouble(4294967296.0), 330);  // exponent field 1055
  EXPECT_EQ(zorbel3LogEstFromDouble(1e300), (1023 + 996 - 1022) * 10);
  struct Row {
    LogEst estimate;
    uint64_t expected;
  } rows[] = {{-5, 0}, {0, 1}, {10, 2}, {20, 4}, {30, 8}, {33, 9}, {66, 96}, {100, 1024}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.estimate);
    // 33 converts to 9 although 10 has the estimate 33, so a round trip can lose value.
    EXPECT_EQ(zorbel3LogEstToInt(row.estimate), row.expected);
  }
  // Estimates too large for the result saturate at the largest signed 64-bit value.
  EXPECT_EQ(zorbel3LogEstToInt(32767), 0x7FFFFFFFFFFFFFFFULL);
  // Powers of two survive the round trip.
  for (int shift = 0; shift < 62; shift++) {
    EXPECT_EQ(zorbel3LogEstToInt(zorbel3LogEst(1ULL << shift)), 1ULL << shift) << shift;
  }
}

}  // namespace
