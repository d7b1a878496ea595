// The aggregate functions, stepped row by row and finalised as the
// interpreter does: empty groups, NULLs, mixed types, integer overflow, the
// skip flag of min() and max(), collations, group_concat's separators and
// length limit, statements that stop before the final step, and allocation
// failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/unit/func/func_test_util.h"

namespace {

using functest::Arg;
using functest::Blob;
using functest::Int;
using functest::integer;
using functest::Null;
using functest::Real;
using functest::real;
using functest::Text;
using functest::text;

// The ends of the 64-bit range, where adding one more step in the same direction overflows an
// integer sum.
constexpr int64_t kLargest = INT64_MAX;
constexpr int64_t kSmallest = INT64_MIN;

using Rows = std::vector<std::vector<Arg>>;

// One argument per row.
Rows column(std::vector<Arg> values) {
  // For example, Int(1) and Null() become two rows of one argument each.
  Rows rows;
  for (Arg& value : values) rows.push_back({std::move(value)});
  return rows;
}

// One call and the printed form of its result: a value with its type, NULL, or an error code with
// its message. Because the type is part of the string, integer 1 and real 1.0 do not match.
struct Case {
  const char* name;
  Rows rows;
  std::string expected;
};

class AggregateTest : public functest::FuncCallTest {
 protected:
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " over " + std::to_string(c.rows.size()) + " rows");
      // The argument count comes from the first row, so the rows of a case need equal widths. An
      // empty group has no row to measure and gets one argument, except for the label count*,
      // which stands for count called with none.
      int argc = c.rows.empty() ? (std::string(c.name) == "count*" ? 0 : 1)
                                : static_cast<int>(c.rows[0].size());
      const char* name = std::string(c.name) == "count*" ? "count" : c.name;
      EXPECT_EQ(aggregate(name, argc, c.rows), c.expected);
    }
  }
};

// No row is stepped here, so these results come from the final step alone. Only total and the two
// forms of count give a number; the others give NULL.
TEST_F(AggregateTest, EmptyGroups) {
  check({
      {"sum", {}, "NULL"},
      {"total", {}, real(0.0)},
      {"avg", {}, "NULL"},
      {"count", {}, integer(0)},
      {"count*", {}, integer(0)},
      {"min", {}, "NULL"},
      {"max", {}, "NULL"},
      {"group_concat", {}, "NULL"},
  });
}

// NULL rows are left out of both the sum and the divisor: avg of 1, NULL and 3 is 4 / 2. Text that
// is not a number adds 0 but is still counted, so avg of 'x' and 4 is also 4 / 2. The sum stays an
// integer only while its inputs are integers or text that reads exactly as one.
TEST_F(AggregateTest, SumTotalAvg) {
  check({
      {"sum", column({Int(1), Int(2), Int(3)}), integer(6)},
      {"sum", column({Int(1), Real(2.5)}), real(3.5)},
      {"sum", column({Null(), Int(1), Null()}), integer(1)},
      {"sum", column({Null(), Null()}), "NULL"},
      {"total", column({Null(), Null()}), real(0.0)},
      {"avg", column({Null(), Null()}), "NULL"},
      {"sum", column({Text("abc")}), real(0.0)},
      {"sum", column({Text("3"), Int(4)}), integer(7)},  // numeric text is its number
      {"sum", column({Text("3.5")}), real(3.5)},
      {"sum", column({Text(" 12 ")}), real(12)},  // not exactly an integer
      {"sum", column({Blob("\x01")}), real(0.0)},
      {"sum", column({Int(kLargest), Int(-1)}), integer(kLargest - 1)},
      {"sum", column({Int(kSmallest), Int(1)}), integer(kSmallest + 1)},
      {"sum", column({Int(kLargest), Int(1)}), "error 1: integer overflow"},
      {"sum", column({Int(kSmallest), Int(-1)}), "error 1: integer overflow"},
      // The overflow stays even when later rows would bring the sum back.
      {"sum", column({Int(kLargest), Int(1), Int(-1)}), "error 1: integer overflow"},
      // After a real value the sum is approximate and no longer overflows.
      {"sum", column({Real(0.5), Int(kLargest), Int(kLargest)}),
       real(0.5 + 2 * static_cast<double>(kLargest))},
      {"total", column({Int(kLargest), Int(1)}), real(static_cast<double>(kLargest) + 1)},
      {"total", column({Int(1), Int(2)}), real(3.0)},
      {"avg", column({Int(1), Int(2)}), real(1.5)},
      {"avg", column({Int(1), Null(), Int(3)}), real(2.0)},
      {"avg", column({Text("x"), Int(4)}), real(2.0)},
  });
}

// An empty blob and a real zero are values and are counted; of the five rows only the NULL is left
// out.
TEST_F(AggregateTest, Count) {
  check({
      {"count", column({Int(1), Null(), Text("a"), Blob(""), Real(0)}), integer(4)},
      {"count", column({Null()}), integer(0)},
  });
  // Five rows with empty argument lists: without an argument, rows are counted rather than values.
  EXPECT_EQ(aggregate("count", 0, Rows(5)), integer(5));
}

// Across types, numbers sort below text and text below blobs, while NULLs are ignored unless there
// is nothing else. The default comparison is by bytes, so 'B' (0x42) is less than 'a' (0x61).
TEST_F(AggregateTest, MinAndMax) {
  check({
      {"max", column({Int(1), Int(3), Int(2)}), integer(3)},
      {"min", column({Text("b"), Text("a"), Text("c")}), text("a")},
      {"max", column({Null(), Int(2), Null()}), integer(2)},
      {"max", column({Null(), Null()}), "NULL"},
      {"max", column({Int(1), Text("a"), Blob(std::string(1, '\0')), Real(2.5)}), "BLOB:00"},
      {"min", column({Text("a"), Real(2.5), Blob("x"), Int(3)}), real(2.5)},
      {"min", column({Int(1), Real(1.0)}), integer(1)},  // ties keep the earlier
      {"max", column({Real(1.0), Int(1)}), real(1.0)},
      {"max", column({Text("a"), Text("B")}), text("a")},
  });
  // NOCASE reverses the byte order of this pair, which shows that the collation reaches the
  // comparison.
  EXPECT_EQ(aggregate("max", 1, column({Text("a"), Text("B")}), "NOCASE"), text("B"));
  EXPECT_EQ(aggregate("min", 1, column({Text("B"), Text("a")}), "NOCASE"), text("a"));
}

// A row that does not become the extreme asks to be skipped, so that bare
// columns come from the row that set it.
TEST_F(AggregateTest, MinMaxSkipFlag) {
  std::vector<int> skips;
  EXPECT_EQ(aggregate("max", 1, column({Null(), Int(1), Int(3), Int(2), Null(), Int(3), Int(4)}),
                      nullptr, &skips),
            integer(4));
  // A leading NULL is not skipped because no extreme exists yet. Once 3 is held, the 2, the later
  // NULL and the equal 3 are skipped, and 4 takes over. An equal value counts as no change, in
  // step with ties keeping the earlier row.
  EXPECT_EQ(skips, (std::vector<int>{0, 0, 0, 1, 1, 1, 0}));
  skips.clear();
  EXPECT_EQ(aggregate("min", 1, column({Int(5), Int(5), Int(4)}), nullptr, &skips), integer(4));
  EXPECT_EQ(skips, (std::vector<int>{0, 1, 0}));
}

// An empty string is a value, so two of them still get a separator between them. A NULL row is
// dropped together with its separator, which is why '+' does not appear, and a NULL separator adds
// nothing.
TEST_F(AggregateTest, GroupConcat) {
  check({
      {"group_concat", column({Text("a"), Null(), Text("b")}), text("a,b")},
      {"group_concat", column({Null(), Null()}), "NULL"},
      {"group_concat", column({Text("")}), text("")},
      {"group_concat", column({Text(""), Text("")}), text(",")},
      {"group_concat", column({Int(1), Real(2.5), Blob("x")}), text("1,2.5,x")},
      {"group_concat", {{Text("a"), Null()}, {Text("b"), Null()}}, text("ab")},
      {"group_concat",
       {{Text("a"), Text("-")}, {Null(), Text("+")}, {Text("b"), Text("-")}},
       text("a-b")},
      // The separator is read on the row that adds it.
      {"group_concat",
       {{Text("a"), Text("x")}, {Text("b"), Text("y")}, {Text("c"), Text("z")}},
       text("aybzc")},
      {"group_concat", {{Text("a"), Int(0)}, {Text("b"), Int(0)}}, text("a0b")},
  });
}

TEST_F(AggregateTest, GroupConcatStopsAtTheLengthLimit) {
  // The separator counts towards the limit: 3 + 1 + 3 is exactly 7 and passes, one more byte
  // fails.
  zorbel3_limit(db_, ZORBEL_LIMIT_LENGTH, 7);
  EXPECT_EQ(aggregate("group_concat", 1, column({Text("abc"), Text("def")})), text("abc,def"));
  EXPECT_EQ(aggregate("group_concat", 1, column({Text("abc"), Text("defg")})),
            "error 18: string or blob too big");
}

// A statement that stops before the final step releases the accumulator
// through the finaliser: nothing leaks (the fixture checks the balance).
TEST_F(AggregateTest, StoppedStatementsReleaseTheirState) {
  // The last argument stops the run before the final step. The 5000-byte strings give the
  // accumulator real memory to release; the sum below covers a state without text.
  EXPECT_EQ(aggregate("group_concat", 1, column({Text(std::string(5000, 'a')), Text("b")}), nullptr,
                      nullptr, true),
            "stopped");
  EXPECT_EQ(aggregate("max", 1, column({Text(std::string(5000, 'a'))}), nullptr, nullptr, true),
            "stopped");
  EXPECT_EQ(aggregate("sum", 1, column({Int(1)}), nullptr, nullptr, true), "stopped");
}

TEST_F(AggregateTest, AllocationFailures) {
  // Lookaside is switched off so that small allocations also go through the general allocator,
  // where the fault is injected.
  ASSERT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_LOOKASIDE, nullptr, 0, 0), ZORBEL_OK);
  struct FaultCase {
    const char* name;
    Rows rows;
    std::string expected;
  };
  const std::vector<FaultCase> cases = {
      {"group_concat", column({Text(std::string(300, 'a')), Text(std::string(300, 'b'))}),
       text(std::string(300, 'a') + "," + std::string(300, 'b'))},
      {"max", column({Text(std::string(300, 'a')), Text(std::string(300, 'b'))}),
       text(std::string(300, 'b'))},
      {"sum", column({Int(1), Int(2)}), integer(3)},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    int failures = 0;
    bool succeeded = false;
    // Each pass fails a later allocation until a run ends before its fault is reached. With three
    // allocations, passes 1 to 3 report an error and pass 4 must give the full result.
    for (int failAt = 1; failAt < 50 && !succeeded; failAt++) {
      std::string result = aggregate(c.name, 1, c.rows, nullptr, nullptr, false, failAt);
      if (lastInjected_ == 0) {
        EXPECT_EQ(result, c.expected);
        succeeded = true;
      } else {
        // rfind from position 0 is a prefix test: 0 means that the text starts with the error
        // code.
        EXPECT_EQ(result.rfind("error 7", 0), 0u) << "at " << failAt << ": " << result;
        failures++;
      }
    }
    EXPECT_TRUE(succeeded);
    // Without at least one injected failure the error paths would not have been exercised.
    EXPECT_GT(failures, 0);
  }
}

}  // namespace
