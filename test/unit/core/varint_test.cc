// Varints: the exact bytes at each length boundary, round trips of every
// length, the 32-bit reader's saturation and the bounded reader on cut input.
// The inline fast readers must agree with the general ones everywhere.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "zorbel3/core/core.h"

namespace {

// Each length is tested from both sides. The largest value that fits goes through the general and
// the fast reader, and the first value that does not fit goes through the general one. Length 1
// gives 127 and then 128, length 2 gives 16383 and then 16384.
TEST(Varint, BoundariesOfEachLength) {
  // The largest value of each length n (7n bits; 64 for nine bytes) and the
  // next one, which needs one more byte.
  for (int length = 1; length <= 9; length++) {
    SCOPED_TRACE(length);
    // Nine bytes hold eight groups of 7 bits and a last byte of 8, which makes 64; the shift
    // formula would stop at 2^63 - 1 there.
    const uint64_t largest = length == 9 ? ~0ULL : (1ULL << (7 * length)) - 1;
    unsigned char buf[kMaxVarintBytes + 1] = {};
    EXPECT_EQ(zorbel3PutVarint(buf, largest), length);
    EXPECT_EQ(zorbel3VarintLen(largest), length);
    uint64_t back = 0;
    EXPECT_EQ(zorbel3GetVarint(buf, &back), length);
    EXPECT_EQ(back, largest);
    // Cleared so that a fast reader that leaves the output untouched cannot pass on the general
    // reader's result.
    back = 0;
    EXPECT_EQ(zorbel3GetVarintFast(buf, &back), length);
    EXPECT_EQ(back, largest);
    // After nine bytes there is no next value: adding one to ~0 wraps to 0.
    if (length < 9) {
      const uint64_t next = largest + 1;
      const int nextLength = length == 8 ? 9 : length + 1;
      EXPECT_EQ(zorbel3PutVarint(buf, next), nextLength);
      EXPECT_EQ(zorbel3VarintLen(next), nextLength);
      EXPECT_EQ(zorbel3GetVarint(buf, &back), nextLength);
      EXPECT_EQ(back, next);
    }
  }
}

// Groups of 7 bits are stored most significant first, with the high bit set on every byte but the
// last. So 128 is one 128 and no ones: 0x81, 0x00. In the nine-byte form the last byte is a plain
// 8 bits, so 1 << 56 puts its bit in the second byte, 0xC0.
TEST(Varint, ExactBytes) {
  struct Row {
    uint64_t value;
    std::vector<unsigned char> bytes;
  } rows[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {0x3FFF, {0xFF, 0x7F}},
      {0x4000, {0x81, 0x80, 0x00}},
      {1ULL << 56, {0x80, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {(1ULL << 56) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {~0ULL, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x8000000000000000ULL, {0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {0x0123456789ABCDEFULL, {0x80, 0xC8, 0xE8, 0xD6, 0xBC, 0xA6, 0xD7, 0xCD, 0xEF}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    unsigned char buf[kMaxVarintBytes] = {};
    const int length = zorbel3PutVarint(buf, row.value);
    ASSERT_EQ(length, static_cast<int>(row.bytes.size()));
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + length), row.bytes);
    uint64_t back = 0;
    EXPECT_EQ(zorbel3GetVarint(row.bytes.data(), &back), length);
    EXPECT_EQ(back, row.value);
    back = 0;
    EXPECT_EQ(zorbel3GetVarintFast(row.bytes.data(), &back), length);
    EXPECT_EQ(back, row.value);
    back = 0;
    // The end is exactly where the encoding ends, so the bounded reader has to accept a varint
    // that fills its range.
    EXPECT_EQ(zorbel3GetVarintBoundedFast(row.bytes.data(), row.bytes.data() + length, &back),
              length);
    EXPECT_EQ(back, row.value);
  }
}

TEST(Varint, Reads32BitWithSaturation) {
  struct Row {
    uint64_t value;
    uint32_t expected;
  } rows[] = {{0, 0},
              {127, 127},
              {128, 128},
              {0xFFFFFFFFULL, 0xFFFFFFFFU},
              {0x100000000ULL, 0xFFFFFFFFU},
              {0x7FFFFFFFFULL, 0xFFFFFFFFU},
              {(1ULL << 35) - 1, 0xFFFFFFFFU},
              {1ULL << 40, 0xFFFFFFFFU},
              {~0ULL, 0xFFFFFFFFU},
              {0x12345678ULL, 0x12345678U}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    unsigned char buf[kMaxVarintBytes] = {};
    const int length = zorbel3PutVarint(buf, row.value);
    // 1 is not an expected value in any row, so a reader that writes nothing is caught.
    uint32_t value = 1;
    // The returned length is that of the whole encoding even when the value saturates, so a caller
    // can still step over it.
    EXPECT_EQ(zorbel3GetVarint32(buf, &value), length);
    EXPECT_EQ(value, row.expected);
    value = 1;
    EXPECT_EQ(zorbel3GetVarint32Fast(buf, &value), length);
    EXPECT_EQ(value, row.expected);
  }
}

TEST(Varint, BoundedReaderStopsAtTheEnd) {
  unsigned char buf[kMaxVarintBytes];
  for (int length = 1; length <= 9; length++) {
    SCOPED_TRACE(length);
    // Close to the top of each length but not on it: 125 for one byte, 16381 for two.
    const uint64_t value = length == 9 ? ~0ULL - 5 : (1ULL << (7 * length)) - 3;
    ASSERT_EQ(zorbel3PutVarint(buf, value), length);
    uint64_t back = 0;
    EXPECT_EQ(zorbel3GetVarintBounded(buf, buf + length, &back), length);
    EXPECT_EQ(back, value);
    back = 0;
    EXPECT_EQ(zorbel3GetVarintBoundedFast(buf, buf + length, &back), length);
    EXPECT_EQ(back, value);
    // The bytes after the cut are still in buf, so a reader that ignored the end would return the
    // full length instead of 0. Presetting 7 shows that the output is set to zero on failure.
    for (int cut = 0; cut < length; cut++) {
      back = 7;
      EXPECT_EQ(zorbel3GetVarintBounded(buf, buf + cut, &back), 0) << "cut at " << cut;
      EXPECT_EQ(back, 0u);
      back = 7;
      EXPECT_EQ(zorbel3GetVarintBoundedFast(buf, buf + cut, &back), 0) << "fast, cut at " << cut;
      EXPECT_EQ(back, 0u);
    }
    // A start past the end (a cell pointer at the very end of a page) reads
    // nothing.
    EXPECT_EQ(zorbel3GetVarintBoundedFast(buf + 1, buf, &back), 0);
  }
}

TEST(Varint, RandomRoundTrips) {
  std::mt19937_64 rng(42);
  std::vector<unsigned char> stream;
  std::vector<uint64_t> values;
  for (int i = 0; i < 20000; i++) {
    // The shift of 0 to 63 bits spreads the values over the lengths; unshifted, about 255 of 256
    // would need nine bytes.
    const uint64_t value = rng() >> (rng() % 64);
    values.push_back(value);
    unsigned char buf[kMaxVarintBytes];
    const int length = zorbel3PutVarint(buf, value);
    ASSERT_EQ(length, zorbel3VarintLen(value));
    stream.insert(stream.end(), buf, buf + length);
  }
  size_t offset = 0;
  for (uint64_t expected : values) {
    uint64_t value = 0;
    // The varints lie end to end without separators, so a wrong length shifts the reads that
    // follow it.
    offset +=
        zorbel3GetVarintBounded(stream.data() + offset, stream.data() + stream.size(), &value);
    ASSERT_EQ(value, expected);
  }
  EXPECT_EQ(offset, stream.size());
}

}  // namespace
