// The string accumulator: fixed buffers that truncate, growth up to the
// limit, the failure states, finishing and resetting, growth through a
// connection's lookaside, amortised growth, and allocation failures at every
// step of a workload.
#include <gtest/gtest.h>

#include <string>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"

namespace {

// Builds the string from the length, so it can look at an accumulator before finishing has
// terminated the text. "(none)" tells a null text from an empty one.
std::string textOf(const StrAccum& acc) {
  return acc.text != nullptr ? std::string(acc.text, acc.len) : std::string("(none)");
}

TEST(StrAccum, FixedBufferTruncates) {
  char buf[10];
  StrAccum acc;
  // A limit of 0 makes the buffer fixed: text that doesn't fit is cut instead of moving to the
  // heap.
  zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), 0);
  zorbel3StrAccumAppend(&acc, "abcd", 4);
  EXPECT_EQ(acc.error, 0);
  // Four of the ten bytes are used and one is reserved, so five of these ten characters fit:
  // "efghi".
  zorbel3StrAccumAppend(&acc, "efghijklmn", 10);
  EXPECT_EQ(acc.error, kStrAccumTooBig);
  EXPECT_EQ(acc.capacity, 0u);
  EXPECT_EQ(textOf(acc), "abcdefghi");  // one byte kept for the terminator
  // The error is sticky. Each of the three ways of adding text is tried, and none may change what
  // was kept.
  zorbel3StrAccumAppend(&acc, "z", 1);
  zorbel3AppendChar(&acc, 3, 'y');
  zorbel3XPrintf(&acc, "%d", 5);
  EXPECT_EQ(textOf(acc), "abcdefghi");
  char* result = zorbel3StrAccumFinish(&acc);
  // A fixed accumulator returns the caller's own buffer, so there is nothing to free.
  EXPECT_EQ(result, buf);
  EXPECT_STREQ(buf, "abcdefghi");
}

TEST(StrAccum, EnlargeReturnValues) {
  char buf[8];
  StrAccum acc;
  zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), 0);
  zorbel3StrAccumAppend(&acc, "abc", 3);
  // The result is the number of bytes that can be added. A fixed buffer grants what is left, here
  // 4 of the 10 requested, and records the error at once.
  EXPECT_EQ(zorbel3StrAccumEnlarge(&acc, 10), 4);  // 8 - 3 - 1
  EXPECT_EQ(acc.error, kStrAccumTooBig);
  EXPECT_EQ(zorbel3StrAccumEnlarge(&acc, 1), 0);

  // Initialising again clears the error. With a limit of 100 the same small buffer may now be
  // exchanged for heap memory.
  zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), 100);
  EXPECT_EQ(zorbel3StrAccumEnlarge(&acc, 50), 50);
  // The text is still empty, so 50 requested bytes and the terminator need at least 51.
  EXPECT_GE(acc.capacity, 51u);
  EXPECT_TRUE(acc.flags & kPrintfMalloced);
  EXPECT_EQ(zorbel3StrAccumEnlarge(&acc, 100), 0);  // beyond maxSize
  EXPECT_EQ(acc.error, kStrAccumTooBig);
  // Passing the limit of a growing accumulator discards the text and frees its heap block, unlike
  // the fixed buffer, which keeps the truncated part.
  EXPECT_EQ(acc.text, nullptr);
  EXPECT_FALSE(acc.flags & kPrintfMalloced);
}

TEST(StrAccum, GrowthUpToTheLimit) {
  struct Row {
    int appended;
    // The limit of 100 counts the terminator: 99 characters need exactly 100 bytes and fit, while
    // 100 characters need 101 and fail.
    bool fits;
  } rows[] = {{5, true}, {69, true}, {70, true}, {99, true}, {100, false}, {500, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.appended);
    // Taken for each row, so that both the freed result and the discarded text must bring memory
    // use back to this value.
    const zorbel3_int64 before = zorbel3_memory_used();
    char buf[kPrintfStackBytes];
    StrAccum acc;
    zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), 100);
    const std::string text(row.appended, 'x');
    zorbel3StrAccumAppend(&acc, text.data(), row.appended);
    char* result = zorbel3StrAccumFinish(&acc);
    if (row.fits) {
      ASSERT_NE(result, nullptr);
      EXPECT_NE(result, buf) << "a growing accumulator hands out heap memory";
      EXPECT_EQ(std::string(result), text);
      zorbel3_free(result);
    } else {
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(acc.error, kStrAccumTooBig);
    }
    EXPECT_EQ(zorbel3_memory_used(), before);
  }
}

TEST(StrAccum, NoInitialBuffer) {
  StrAccum acc;
  zorbel3StrAccumInit(&acc, nullptr, nullptr, 0, 1000);
  // Finishing without any append gives null, not an empty string.
  EXPECT_EQ(zorbel3StrAccumFinish(&acc), nullptr) << "no text at all";
  zorbel3StrAccumInit(&acc, nullptr, nullptr, 0, 1000);
  // A null string appends nothing and raises no error.
  zorbel3StrAccumAppendAll(&acc, nullptr);
  zorbel3StrAccumAppendAll(&acc, "hello");
  // Repeat counts of zero and below add nothing, so only the call with 3 contributes to
  // "hello!!!".
  zorbel3AppendChar(&acc, 0, '!');
  zorbel3AppendChar(&acc, -4, '!');
  zorbel3AppendChar(&acc, 3, '!');
  char* result = zorbel3StrAccumFinish(&acc);
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result, "hello!!!");
  zorbel3_free(result);
}

TEST(StrAccum, FinishHandsOverOwnership) {
  const zorbel3_int64 before = zorbel3_memory_used();
  char buf[8];
  StrAccum acc;
  zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), 1000);
  // A hundred characters can't stay in the 8-byte buffer, so the text is on the heap before
  // finishing.
  zorbel3AppendChar(&acc, 100, 'o');
  char* result = zorbel3StrAccumFinish(&acc);
  ASSERT_NE(result, nullptr);
  zorbel3StrAccumReset(&acc);  // must not free the caller's text
  EXPECT_EQ(std::string(result), std::string(100, 'o'));
  zorbel3_free(result);
  EXPECT_EQ(zorbel3_memory_used(), before);
}

TEST(StrAccum, ResetFreesHeapText) {
  const zorbel3_int64 before = zorbel3_memory_used();
  char buf[16];
  StrAccum acc;
  zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), 10000);
  zorbel3AppendChar(&acc, 500, 'r');
  // Shows that the text really went to the heap; otherwise the balance check after the reset would
  // prove nothing.
  EXPECT_GT(zorbel3_memory_used(), before);
  zorbel3StrAccumReset(&acc);
  EXPECT_EQ(acc.text, nullptr);
  EXPECT_EQ(acc.len, 0u);
  EXPECT_EQ(zorbel3_memory_used(), before);
  // Resetting while still in the caller's buffer frees nothing.
  zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), 10000);
  zorbel3StrAccumAppend(&acc, "ab", 2);
  zorbel3StrAccumReset(&acc);
  EXPECT_EQ(zorbel3_memory_used(), before);
}

TEST(StrAccum, GrowthIsAmortised) {
  char buf[kPrintfStackBytes];
  StrAccum acc;
  zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), kMprintfMaxBytes);
  zorbel::test::FailAllocationAt(1 << 30);  // count allocations without failing any
  // Appending single bytes is the worst case for growth. Doubling from even one byte passes 200000
  // after 18 steps (2^18 is 262144), so a bound of 20 leaves a little room.
  for (int i = 0; i < 200000; i++) zorbel3StrAccumAppend(&acc, "x", 1);
  const int allocations = zorbel::test::AllocationsSinceArmed();
  zorbel::test::StopFailingAllocations();
  EXPECT_LE(allocations, 20) << "growth must at least double";
  EXPECT_EQ(acc.len, 200000u);
  zorbel3StrAccumReset(&acc);
}

TEST(StrAccum, AllocationFailureDiscardsTheText) {
  const zorbel3_int64 before = zorbel3_memory_used();
  char buf[8];
  StrAccum acc;
  zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), 1000);
  zorbel3StrAccumAppend(&acc, "abcdef", 6);
  zorbel3StrAccumAppend(&acc, "0123456789", 10);  // grows once
  // Armed only after the first growth, so the failure hits an accumulator that already owns heap
  // text. That block must be freed as well, which the final memory check confirms.
  zorbel::test::FailAllocationAt(1);
  zorbel3StrAccumAppend(&acc, std::string(100, 'z').c_str(), 100);
  zorbel::test::StopFailingAllocations();
  EXPECT_EQ(acc.error, kStrAccumNoMem);
  EXPECT_EQ(acc.capacity, 0u);
  EXPECT_EQ(acc.text, nullptr);
  // Appending after the failure must be ignored: the text pointer is null and the capacity zero.
  zorbel3StrAccumAppend(&acc, "more", 4);
  EXPECT_EQ(zorbel3StrAccumFinish(&acc), nullptr);
  EXPECT_EQ(zorbel3_memory_used(), before);
}

TEST(StrAccum, FailedFinalCopy) {
  char buf[kPrintfStackBytes];
  StrAccum acc;
  zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), 1000);
  // The five characters stay in the stack buffer, so nothing has been allocated yet. With a
  // non-zero limit, finishing has to copy them to the heap, and that copy is the allocation made
  // to fail.
  zorbel3StrAccumAppend(&acc, "short", 5);
  zorbel::test::FailAllocationAt(1);
  EXPECT_EQ(zorbel3StrAccumFinish(&acc), nullptr);
  zorbel::test::StopFailingAllocations();
  EXPECT_EQ(acc.error, kStrAccumNoMem);
  EXPECT_EQ(acc.capacity, 0u);
}

// Every allocation of a mixed workload fails in turn: the run ends with no
// text and the right error, or with the whole text once the failure point lies
// beyond the workload; memory is balanced after each run.
TEST(StrAccum, FailureAtEveryAllocation) {
  // Built with std::string alone, independently of the formatter. %Q puts the argument in single
  // quotes, so the first line is "row 0: ''"; the v's contain no quote that would need doubling.
  std::string expected;
  for (int i = 0; i < 60; i++)
    expected +=
        std::string("row ").append(std::to_string(i)) + std::string(": '").append(i, 'v') + "'\n";
  const zorbel3_int64 before = zorbel3_memory_used();
  bool completed = false;
  for (int n = 1; !completed; n++) {
    // Bounds the search, so a workload that never completes fails the test instead of looping
    // forever.
    ASSERT_LT(n, 100);
    SCOPED_TRACE(n);
    char buf[kPrintfStackBytes];
    StrAccum acc;
    zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), kMprintfMaxBytes);
    // Only allocation n fails. The remaining appends still run and must leave the failed
    // accumulator alone.
    zorbel::test::FailAllocationAt(n);
    for (int i = 0; i < 60; i++)
      zorbel3XPrintf(&acc, "row %d: %Q\n", i, std::string(i, 'v').c_str());
    char* result = zorbel3StrAccumFinish(&acc);
    // The number of failures injected: zero means the workload finished with fewer than n
    // allocations, which ends the loop.
    const int injected = zorbel::test::StopFailingAllocations();
    if (injected == 0) {
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(std::string(result), expected);
      zorbel3_free(result);
      completed = true;
    } else {
      // Text gathered before the failure isn't returned in part.
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(acc.error, kStrAccumNoMem);
    }
    EXPECT_EQ(zorbel3_memory_used(), before);
  }
}

TEST(StrAccum, GrowsThroughAConnection) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  // Compared again at the end, to show that every lookaside slot taken by the accumulator was
  // given back.
  const int slotsBefore = db->lookaside.slotsOut;
  char buf[kPrintfStackBytes];
  StrAccum acc;
  zorbel3StrAccumInit(&acc, db, buf, sizeof(buf), 100000);
  std::string expected;
  // The numbers and semicolons come to 13890 bytes (20 + 270 + 3600 + 10000), well below the limit
  // of 100000, so the text must grow without an error.
  for (int i = 0; i < 3000; i++) {
    zorbel3XPrintf(&acc, "%d;", i);
    expected += std::to_string(i) + ";";
  }
  EXPECT_EQ(acc.error, 0);
  char* result = zorbel3StrAccumFinish(&acc);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(std::string(result), expected);
  // The capacity is the size the allocator really provided, which may exceed the request. It has
  // to be compared before the block is freed.
  EXPECT_EQ(acc.capacity, static_cast<uint32_t>(zorbel3DbMallocSize(db, result)));
  // The text was allocated through the connection, so it must go back through it: the block may be
  // a lookaside slot rather than general heap memory.
  zorbel3DbFree(db, result);
  // A short text finished through the connection comes from its lookaside.
  zorbel3StrAccumInit(&acc, db, buf, sizeof(buf), 100000);
  zorbel3StrAccumAppend(&acc, "tiny", 4);
  result = zorbel3StrAccumFinish(&acc);
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result, "tiny");
  zorbel3DbFree(db, result);
  EXPECT_EQ(db->lookaside.slotsOut, slotsBefore);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

}  // namespace
