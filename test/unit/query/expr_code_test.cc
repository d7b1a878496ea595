// Expression code generation, run end to end on SELECTs without FROM:
// literals and integer limits, arithmetic, three-valued logic, comparisons
// across storage classes, affinities and collations, IS, BETWEEN, CASE,
// CAST, IN with lists and subqueries and its NULL rules, row values, the
// coalesce and likelihood functions, and the errors of the expression code.
// Constant factoring and the column cache are checked on the programs.
#include <gtest/gtest.h>

#include "test/unit/query/sql_test_util.h"

namespace {

using querytest::SqlCase;

// Each case pairs one SQL text with the exact text its run must give: columns joined by "|", text
// values in quotes, a failure as "error: " and its message. Most tests hand a table of such cases
// to check. The rest call run directly or go through helpers, and the factoring test also counts
// function calls and opcodes. That test works on two pieces of shared state, the call counter and
// the connection's optFlags, so its steps depend on their order.
class ExprCodeTest : public querytest::SqlTest {
 protected:
  void check(const std::vector<SqlCase>& cases) { checkCases(cases); }
};

// 9223372036854775808 is one past the largest signed 64-bit integer and turns real, yet with a
// minus in front it is the smallest integer and stays exact. Hex digits give the 64-bit pattern
// itself, so sixteen f's are -1, and a seventeenth digit is an error. With no column to match, the
// double-quoted "abc" is read as a string.
TEST_F(ExprCodeTest, Literals) {
  check({
      {"SELECT 1, -2, 2147483647, 2147483648, -2147483648",
       "1|-2|2147483647|2147483648|-2147483648"},
      {"SELECT 9223372036854775807, -9223372036854775808",
       "9223372036854775807|-9223372036854775808"},
      {"SELECT 9223372036854775808", "9.22337203685478e+18"},
      {"SELECT 0x10, -0x10, 0xffffffffffffffff", "16|-16|-1"},
      {"SELECT -0x8000000000000000", "error: hex literal too big: -0x8000000000000000"},
      {"SELECT 0x10000000000000000", "error: hex literal too big: 0x10000000000000000"},
      {"SELECT 1.5, -1.5, 1e3, .5", "1.5|-1.5|1000.0|0.5"},
      {"SELECT 'abc', '', 'it''s'", "'abc'|''|'it's'"},
      {"SELECT x'0aFF', x''", "x'0aff'|x''"},
      {"SELECT NULL", "NULL"},
      {"SELECT \"abc\"", "'abc'"},
  });
}

// Integer division truncates toward zero, so -7%3 is -1. Dividing by zero gives NULL, not an
// error, and integer overflow moves to real. Text without leading digits counts as 0, which makes
// 'abc'+1 equal 1. A shift by 64 pushes out every bit: 1<<64 is 0, while -1>>64 stays -1 because
// the sign fills in. NULL AND 0 is 0, since no value in place of the NULL could make it true.
TEST_F(ExprCodeTest, ArithmeticAndLogic) {
  check({
      {"SELECT 1+2*3, (1+2)*3, 7/2, 7%3, -7%3, 7/2.0", "7|9|3|1|-1|3.5"},
      {"SELECT 5/0, 5%0, 5.0/0, NULL+1", "NULL|NULL|NULL|NULL"},
      {"SELECT 9223372036854775807+1", "9.22337203685478e+18"},
      {"SELECT 'abc'+1, '3'+'4', 1||2, 'a'||NULL", "1|7|'12'|NULL"},
      {"SELECT 1<<3, 8>>1, 1<<64, -1>>64, 6&3, 6|3, ~0", "8|4|0|-1|2|7|-1"},
      {"SELECT NULL AND 0, NULL AND 1, NULL OR 1, NULL OR 0, 0 OR 0", "0|NULL|1|NULL|0"},
      {"SELECT NOT 0, NOT 1, NOT NULL, NOT 0.5", "1|0|NULL|1"},
      {"SELECT -'3', +'3', -NULL, - -5", "-3|'3'|NULL|5"},
  });
}

// Numbers sort before text and text before blobs, whatever their contents. Bare literals have no
// affinity, so 1 = '1' compares a number with text and is 0. CAST(10 AS TEXT) < 9 compares '10'
// with '9' and is 1, because '1' sorts before '9'.
TEST_F(ExprCodeTest, ComparisonsAcrossStorageClasses) {
  check({
      {"SELECT 1 < 2, 2 < 1, 1 = 1.0, 1 = '1', '1' = 1", "1|0|1|0|0"},
      {"SELECT 1 < 'a', 'a' < x'00', NULL < 1, 2 > NULL", "1|1|NULL|NULL"},
      {"SELECT 'abc' < 'abd', 'B' < 'a', 'b' = 'B'", "1|1|0"},
      {"SELECT NULL = NULL, NULL IS NULL, 1 IS NULL, NULL IS NOT NULL, 1 IS 1, 1 IS NOT 2",
       "NULL|1|0|0|1|1"},
      {"SELECT 1 ISNULL, NULL ISNULL, NULL NOTNULL, 1 NOT NULL", "0|1|0|1"},
      // CAST gives its operand an affinity: the other side is converted.
      {"SELECT CAST(1 AS TEXT) = '1', CAST('1' AS INTEGER) = 1, CAST(' 2 ' AS INTEGER)", "1|1|2"},
      {"SELECT CAST('1.5' AS REAL), CAST(2.7 AS INTEGER), CAST(12 AS BLOB), CAST(NULL AS TEXT)",
       "1.5|2|x'3132'|NULL"},
      {"SELECT CAST('12abc' AS NUMERIC), CAST('3.0' AS NUMERIC), CAST(x'41' AS TEXT)", "12|3|'A'"},
      // TEXT affinity on one side makes the comparison textual.
      {"SELECT CAST(10 AS TEXT) < 9, 10 < 9, CAST(3 AS REAL) = 3", "1|0|1"},
  });
}

// The BETWEEN case shows the collation reaching both bounds: by bytes 'b' (0x62) lies above 'C'
// (0x43) and the result would be 0. For IN, the collation on the left side governs the match with
// the list.
TEST_F(ExprCodeTest, Collations) {
  check({
      {"SELECT 'a' = 'A' COLLATE nocase, 'a' COLLATE nocase = 'A', 'a' = 'A'", "1|1|0"},
      {"SELECT 'abc ' = 'abc' COLLATE rtrim, 'abc ' = 'abc'", "1|0"},
      // The left operand's explicit collation wins over the right's.
      {"SELECT 'a' COLLATE binary = 'A' COLLATE nocase", "0"},
      {"SELECT 'a' COLLATE nocase = 'A' COLLATE binary", "1"},
      {"SELECT 'b' COLLATE nocase BETWEEN 'A' AND 'C'", "1"},
      {"SELECT 'A' IN ('a', 'b') , 'A' COLLATE nocase IN ('a', 'b')", "0|1"},
      {"SELECT collation_of('x' COLLATE nocase), collation_of('x')", "'NOCASE'|'BINARY'"},
      {"SELECT 'a' = 'b' COLLATE nosuch", "error: no such collation sequence: nosuch"},
  });
}

// BETWEEN acts as two comparisons joined by AND. 1 BETWEEN NULL AND 0 is NULL AND 0, hence 0; with
// an upper bound of 2 it is NULL AND 1, hence NULL. CASE with an operand compares by =, so NULL
// never matches WHEN NULL and the ELSE is taken.
TEST_F(ExprCodeTest, BetweenAndCase) {
  check({
      {"SELECT 2 BETWEEN 1 AND 3, 4 BETWEEN 1 AND 3, NULL BETWEEN 1 AND 3, 2 NOT BETWEEN 1 AND 3",
       "1|0|NULL|0"},
      {"SELECT 1 BETWEEN NULL AND 0, 1 BETWEEN NULL AND 2", "0|NULL"},
      {"SELECT CASE 1 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", "'a'"},
      {"SELECT CASE 3 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", "NULL"},
      {"SELECT CASE NULL WHEN NULL THEN 1 ELSE 2 END", "2"},
      {"SELECT CASE WHEN 0 THEN 'a' WHEN NULL THEN 'b' ELSE 'c' END", "'c'"},
      {"SELECT CASE WHEN 1 > 0 THEN 'pos' ELSE 'neg' END", "'pos'"},
      {"SELECT CASE 'a' COLLATE nocase WHEN 'A' THEN 'match' ELSE 'no' END", "'match'"},
  });
}

// A match wins even if the list holds a NULL; without a match, one NULL makes the answer NULL, for
// NOT IN as well. An empty list matches nothing, so 1 NOT IN () is 1. As a CASE condition, a NULL
// result counts as not true and gives 'n'.
TEST_F(ExprCodeTest, InWithListsAndItsNullRules) {
  check({
      {"SELECT 1 IN (1, 2), 3 IN (1, 2), 1 NOT IN (1, 2), 3 NOT IN (1, 2)", "1|0|0|1"},
      {"SELECT NULL IN (1), NULL IN (1, 2), 1 IN (NULL, 2), 3 IN (NULL, 2), 2 IN (NULL, 2)",
       "NULL|NULL|NULL|NULL|1"},
      {"SELECT 3 IN (1, 2, 3), 4 IN (1, 2, 3), 4 IN (1, NULL, 3), 1 IN (1, NULL, 3)", "1|0|NULL|1"},
      {"SELECT 4 NOT IN (1, NULL, 3), 1 NOT IN ()", "NULL|1"},
      // The left side's affinity applies to the list: '1' matches 1 only with it.
      {"SELECT '1' IN (1, 2, 3), CAST('1' AS INTEGER) IN (1, 2, 3), 1 IN ('1', '2', '3')", "0|1|0"},
      {"SELECT CASE WHEN 2 IN (1, 2, 3) THEN 'y' ELSE 'n' END, CASE WHEN NULL IN (1, 2, 3) THEN "
       "'y' ELSE 'n' END",
       "'y'|'n'"},
  });
}

// For row values a definite mismatch outranks NULL: (1, 3) against (1, 2) is 0, but (1, NULL)
// leaves the second column undecided and is NULL. A scalar subquery gives its first row, or NULL
// when it has none.
TEST_F(ExprCodeTest, InWithSubqueries) {
  check({
      {"SELECT 2 IN (SELECT 1 UNION SELECT 2), 5 IN (SELECT 1 UNION SELECT 2)", "1|0"},
      {"SELECT 5 IN (SELECT 1 UNION SELECT NULL), 1 IN (SELECT 1 UNION SELECT NULL)", "NULL|1"},
      {"SELECT (1, 2) IN (SELECT 1, 2), (1, 3) IN (SELECT 1, 2), (1, NULL) IN (SELECT 1, 2)",
       "1|0|NULL"},
      {"SELECT 1 IN (SELECT 1, 2)", "error: sub-select returns 2 columns - expected 1"},
      {"SELECT (1, 2) IN (1, 2)", "error: row value misused"},
      {"SELECT EXISTS (SELECT 1), EXISTS (SELECT 1 WHERE 0), NOT EXISTS (SELECT 1 WHERE 0)",
       "1|0|1"},
      {"SELECT (SELECT 7), (SELECT 1 WHERE 0), (SELECT 1 UNION ALL SELECT 2)", "7|NULL|1"},
      {"SELECT (SELECT 1, 2)", "error: sub-select returns 2 columns - expected 1"},
  });
}

// Columns are compared left to right, and the first that differs decides: (2, 0) > (1, 9) holds on
// 2 > 1 alone. (2, NULL) = (1, 2) is 0 since 2 and 1 already differ, while (1, NULL) = (1, 2)
// rests on the NULL. IS treats two NULLs as equal and so never gives NULL.
TEST_F(ExprCodeTest, RowValues) {
  check({
      {"SELECT (1, 2) < (1, 3), (1, 2) = (1, 2), (1, 2) <> (1, 2), (2, 0) > (1, 9)", "1|1|0|1"},
      {"SELECT (1, NULL) = (1, 2), (2, NULL) = (1, 2), (1, NULL) <> (2, 2), (NULL, 1) < (2, 2)",
       "NULL|0|1|NULL"},
      {"SELECT (1, 2) <= (1, 2), (1, 2) >= (1, 3), (1, 2, 3) < (1, 2, 4)", "1|0|1"},
      {"SELECT (1, 2) IS (1, 2), (1, NULL) IS (1, NULL), (1, NULL) IS NOT (1, 2)", "1|1|1"},
      {"SELECT (1, 2) = (SELECT 1, 2), (SELECT 1, 3) > (1, 2)", "1|1"},
      {"SELECT (1, 2) = 1", "error: row value misused"},
      {"SELECT 1 BETWEEN (1, 2) AND 3", "error: row value misused"},
      {"SELECT (1, 2)", "error: row value misused"},
      {"SELECT (1, 2) BETWEEN (1, 1) AND (1, 3)", "1"},
  });
}

// likely, unlikely and likelihood return their first argument unchanged. The integer 1 is refused
// as a probability although it lies within the range named in the message. Without FROM an
// aggregate sees a single row, so sum(1) + count(2) is 1 + 1.
TEST_F(ExprCodeTest, FunctionsCodedInline) {
  check({
      {"SELECT coalesce(NULL, NULL, 3, 4), coalesce(NULL, NULL), ifnull(NULL, 'x')", "3|NULL|'x'"},
      {"SELECT likely(5), unlikely(NULL), likelihood(3, 0.5)", "5|NULL|3"},
      {"SELECT likelihood(3, 2.0)",
       "error: second argument to likelihood() must be a constant between 0.0 and 1.0"},
      {"SELECT likelihood(3, 1)",
       "error: second argument to likelihood() must be a constant between 0.0 and 1.0"},
      {"SELECT typeof(1), typeof(1.5), typeof('a'), typeof(x'00'), typeof(NULL)",
       "'integer'|'real'|'text'|'blob'|'null'"},
      {"SELECT nosuch(1)", "error: no such function: nosuch"},
      {"SELECT length(1, 2)", "error: wrong number of arguments to function length()"},
      {"SELECT count(*)", "1"},
      {"SELECT sum(1) + count(2)", "2"},
  });
}

// No value is bound here, and an unbound parameter of any of these spellings reads as NULL.
TEST_F(ExprCodeTest, ParametersAreNull) {
  check({
      {"SELECT ?, ?5, :name, @x, $y", "NULL|NULL|NULL|NULL|NULL"},
      {"SELECT ?0", "error: variable number must be between ?1 and ?999"},
  });
}

TEST_F(ExprCodeTest, RaiseOutsideTrigger) {
  EXPECT_EQ(run("SELECT RAISE(IGNORE)"),
            "error: RAISE() may only be used within a trigger-program");
}

// A deterministic function of constants runs once per execution, however
// often it is written and however many rows use it; a non-deterministic one
// runs each time.
TEST_F(ExprCodeTest, ConstantsAreFactoredIntoTheHead) {
  // The counter is shared and keeps its total between queries, so it must be cleared before a
  // count is checked.
  querytest::deterministicCalls() = 0;
  // calls(2) gives back 2, hence 2+2 and 2*10. Three uses over three rows would make nine calls if
  // each were evaluated in place.
  EXPECT_EQ(run("SELECT calls(2) + calls(2), calls(2) * 10 FROM (VALUES (1), (2), (3))"),
            "4|20\n4|20\n4|20");
  EXPECT_EQ(querytest::deterministicCalls(), 1);
  // If the two calls were merged into one shared constant, the comparison would give 1.
  EXPECT_EQ(run("SELECT rownumber() = rownumber()"), "0");
  // The head holds the constant: one Function0 for calls(2), coded after
  // the Halt that ends the body.
  std::string program = listing("SELECT calls(2), calls(2)");
  size_t halt = program.find(" Halt ");
  size_t call = program.find(" Function0 ");
  // Both names must be found before their positions are compared: npos is the largest size_t, so a
  // missing Function0 would pass the check for coming after Halt.
  ASSERT_NE(halt, std::string::npos);
  ASSERT_NE(call, std::string::npos);
  EXPECT_GT(call, halt) << program;
  // find saw only the first Function0; the count rules out a second one.
  EXPECT_EQ(countOpcode("SELECT calls(2), calls(2)", OP_Function0), 1);
  // Without factoring the calls stay in the body, one per use.
  db_->optFlags |= 0x0008;
  EXPECT_EQ(countOpcode("SELECT calls(2), calls(2)", OP_Function0), 2);
  // The bit set in optFlags stays on, so this run is unfactored too: two rows with one use each
  // make two calls, where factoring would make one.
  querytest::deterministicCalls() = 0;
  EXPECT_EQ(run("SELECT calls(2) FROM (VALUES (1), (2))"), "2\n2");
  EXPECT_EQ(querytest::deterministicCalls(), 2);
}

TEST_F(ExprCodeTest, AllocationFailuresLeaveNothingBehind) {
  // The expected row follows the columns in order: the CASE yields (1,2) < (1,3), which is 1, 4 IN
  // (1,2,3) is 0, and the subquery's 3 lies between 1 and 5.
  failEveryAllocationOf(
      "SELECT CASE 1 WHEN 1 THEN (1,2) < (1,3) END, 1 IN (1,2), 4 IN (1,2,3), coalesce(NULL, 'a'), "
      "'a' || 'b', (SELECT 3) BETWEEN 1 AND 5, 2 IN (SELECT 1 UNION SELECT 2)",
      "1|1|0|'a'|'ab'|1|1");
}

}  // namespace
