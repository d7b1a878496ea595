// The formatter's directives: exact output for each conversion, flag, width
// and precision, the SQL quoting conversions, the internal-only conversions,
// floating-point rendering, the SQL-argument mode, and seeded comparisons of
// the standard conversions against the C library's printf.
#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vm.h"

namespace {

// Takes a string from zorbel3_mprintf and frees it.
std::string take(char* text) {
  // A failed format returns null, which std::string cannot be built from. The lower-case text
  // shows up as a mismatch in the calling test and differs from the "(NULL)" that %q prints for a
  // null argument.
  if (text == nullptr) return "(null)";
  std::string result(text);
  zorbel3_free(text);
  return result;
}

// The expected text comes first so that the rows line up. The lambdas capture nothing, which lets
// them convert to a plain function pointer.
struct Case {
  const char* expected;
  char* (*make)();
};

void runCases(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); i++) {
    // The rows share one assertion line, so the trace is what tells which of them failed. The call
    // is made inside its scope and its result is freed by take before the next row runs.
    SCOPED_TRACE(testing::Message() << "row " << i << ", expected [" << cases[i].expected << "]");
    EXPECT_EQ(take(cases[i].make()), cases[i].expected);
  }
}

// Some rules differ from the C library. "%-05d" of 42 gives "00042", because zero padding wins
// over left justification. A precision of 0 still prints the digit 0. A letter that is not known
// ends the output, so "<%hd>" yields "<". As in C, "+" wins over a blank, zero gets no "#" prefix,
// and "%5.3d" first fills to three digits and then pads with blanks to five. Under "0" and "#" the
// prefix is not part of the width: "%#08x" of 255 prints eight digits after "0x".
TEST(Printf, IntegerDirectives) {
  runCases({
      {"42", [] { return zorbel3_mprintf("%d", 42); }},
      {"-42", [] { return zorbel3_mprintf("%i", -42); }},
      {"-2147483648", [] { return zorbel3_mprintf("%d", INT_MIN); }},
      {"-9223372036854775808", [] { return zorbel3_mprintf("%lld", LLONG_MIN); }},
      {"9223372036854775807", [] { return zorbel3_mprintf("%lld", LLONG_MAX); }},
      {"-1", [] { return zorbel3_mprintf("%ld", static_cast<int64_t>(-1)); }},
      {"4294967295", [] { return zorbel3_mprintf("%u", 0xFFFFFFFFu); }},
      {"18446744073709551615", [] { return zorbel3_mprintf("%llu", ~0ULL); }},
      {"ff FF 377", [] { return zorbel3_mprintf("%x %X %o", 255, 255, 255); }},
      {"0 0 0", [] { return zorbel3_mprintf("%#x %#o %#X", 0, 0, 0); }},
      {"010 0xff 0XFF", [] { return zorbel3_mprintf("%#o %#x %#X", 8, 255, 255); }},
      {"ABC 0xABC",
       [] {
         // The pointers are made-up numbers and are only printed, not followed. The digits are
         // upper case while the prefix that "#" adds stays "0x".
         return zorbel3_mprintf("%p %#p", reinterpret_cast<void*>(0xABC),
                                reinterpret_cast<void*>(0xABC));
       }},
      {"ffffffffffffffff", [] { return zorbel3_mprintf("%llx", -1LL); }},
      {"+5 +0 -5", [] { return zorbel3_mprintf("%+d %+d %+d", 5, 0, -5); }},
      {" 5 -5", [] { return zorbel3_mprintf("% d % d", 5, -5); }},
      {"+5", [] { return zorbel3_mprintf("% +d", 5); }},
      {"5", [] { return zorbel3_mprintf("%+u", 5); }},
      {"   42|42   |", [] { return zorbel3_mprintf("%5d|%-5d|", 42, 42); }},
      {"00042|-0042|+0042", [] { return zorbel3_mprintf("%05d|%05d|%+05d", 42, -42, 42); }},
      {"00042", [] { return zorbel3_mprintf("%-05d", 42); }},
      {"  042|-042", [] { return zorbel3_mprintf("%5.3d|%.3d", 42, -42); }},
      {"0x000000ff", [] { return zorbel3_mprintf("%#08x", 255); }},
      {"0|", [] { return zorbel3_mprintf("%.0d|", 0); }},
      {"<", [] { return zorbel3_mprintf("<%hd>", 1); }},  // "h" is no length letter: stops
      {"    7|7    ", [] { return zorbel3_mprintf("%*d|%*d", 5, 7, -5, 7); }},
      {"00007", [] { return zorbel3_mprintf("%.*d", 5, 7); }},
      {"00007", [] { return zorbel3_mprintf("%.*d", -5, 7); }},  // magnitude of a negative
      {"7", [] { return zorbel3_mprintf("%.*d", INT_MIN, 7); }},
      {"7", [] { return zorbel3_mprintf("%*d", INT_MIN, 7); }},
      {"42", [] { return zorbel3_mprintf("%2147483648d", 42); }},  // width kept to 31 bits: 0
  });
}

TEST(Printf, LargePrecisionUsesHeap) {
  // The precision counts digits: 57 zeros and "42" make 59.
  EXPECT_EQ(take(zorbel3_mprintf("%.59d", 42)), std::string(57, '0') + "42");
  EXPECT_EQ(take(zorbel3_mprintf("%.84d", 42)), std::string(82, '0') + "42");
  // A width counts the sign as well: one minus, 81 zeros and two digits make 84.
  EXPECT_EQ(take(zorbel3_mprintf("%084d", -42)), std::string("-").append(81, '0') + "42");
  // The precision covers the digits alone, so the prefix comes on top: 68 zeros and "ff" make 70,
  // and the text is 72 characters long.
  EXPECT_EQ(take(zorbel3_mprintf("%#.70x", 255)), std::string("0x").append(68, '0') + "ff");
  EXPECT_EQ(take(zorbel3_mprintf("%.70r", 2)), std::string(67, '0') + "2nd");  // the suffix counts
}

// The suffix follows the last digit of the magnitude, except that last two digits of 11, 12 or 13
// take "th". So 101 gives "101st" but 111 gives "111th", and -12 gives "-12th".
TEST(Printf, Ordinals) {
  struct Row {
    int value;
    const char* expected;
  } rows[] = {{1, "1st"},     {2, "2nd"},      {3, "3rd"},     {4, "4th"},   {11, "11th"},
              {12, "12th"},   {13, "13th"},    {21, "21st"},   {22, "22nd"}, {23, "23rd"},
              {111, "111th"}, {112, "112th"},  {101, "101st"}, {0, "0th"},   {-1, "-1st"},
              {-12, "-12th"}, {1000, "1000th"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(take(zorbel3_mprintf("%r", row.value)), row.expected);
  }
  // The suffix is part of the padded text: "2nd" is three characters, so width 6 adds three
  // blanks.
  EXPECT_EQ(take(zorbel3_mprintf("[%6r|%-6r]", 2, 3)), "[   2nd|3rd   ]");
}

// For text the precision cuts first and the width pads the result: "%5.2s" of "abcdef" gives three
// blanks and "ab". For %c the precision is a repeat count, so "%5.3c" of 'd' gives two blanks and
// "ddd". A null string prints as nothing. A directive with an unknown or absent letter ends the
// output and drops whatever follows it, so "x%y%d" gives "x".
TEST(Printf, StringsAndCharacters) {
  runCases({
      {"hello", [] { return zorbel3_mprintf("%s", "hello"); }},
      {"", [] { return zorbel3_mprintf("%s", static_cast<char*>(nullptr)); }},
      {"   ab", [] { return zorbel3_mprintf("%5.2s", "abcdef"); }},
      {"ab   |", [] { return zorbel3_mprintf("%-5.2s|", "abcdef"); }},
      {"abc", [] { return zorbel3_mprintf("%.10s", "abc"); }},
      {"|", [] { return zorbel3_mprintf("%.0s|", "abc"); }},
      {"a", [] { return zorbel3_mprintf("%.*s", 1, "abc"); }},
      {"x", [] { return zorbel3_mprintf("%c", 'x'); }},
      {"    a|b  |", [] { return zorbel3_mprintf("%5c|%-3c|", 'a', 'b'); }},
      {"ccc|  ddd|eee  |", [] { return zorbel3_mprintf("%.3c|%5.3c|%-5.3c|", 'c', 'd', 'e'); }},
      {"A", [] { return zorbel3_mprintf("%c", 0x141); }},  // low byte only
      {"50%", [] { return zorbel3_mprintf("%d%%", 50); }},
      {"  %", [] { return zorbel3_mprintf("%3%"); }},
      {"100%", [] { return zorbel3_mprintf("100%"); }},
      {"x", [] { return zorbel3_mprintf("x%y%d", 5); }},
      {"x", [] { return zorbel3_mprintf("x%-5"); }},
      {"x", [] { return zorbel3_mprintf("x%.5l"); }},
      {"", [] { return zorbel3_mprintf(""); }},
      {"a\xC3\xA9z", [] { return zorbel3_mprintf("a%sz", "\xC3\xA9"); }},
  });
}

// %q doubles single quotes, %w doubles double quotes, and %Q also wraps the text in quotes, except
// that null becomes a bare NULL. The precision counts input characters before doubling: "%.3q" of
// a''bcd takes a'' and prints a''''. It also cuts the substitute text, so "%.2Q" of null gives
// "NU". The width counts the finished text: "%6Q" of x adds three blanks before 'x'.
TEST(Printf, SqlQuoting) {
  runCases({
      {"it''s", [] { return zorbel3_mprintf("%q", "it's"); }},
      {"''''", [] { return zorbel3_mprintf("%q", "''"); }},
      {"(NULL)", [] { return zorbel3_mprintf("%q", static_cast<char*>(nullptr)); }},
      {"'it''s'", [] { return zorbel3_mprintf("%Q", "it's"); }},
      {"NULL", [] { return zorbel3_mprintf("%Q", static_cast<char*>(nullptr)); }},
      {"''", [] { return zorbel3_mprintf("%Q", ""); }},
      {"a\"\"b'c", [] { return zorbel3_mprintf("%w", "a\"b'c"); }},
      {"(NULL)", [] { return zorbel3_mprintf("%w", static_cast<char*>(nullptr)); }},
      {"a''''", [] { return zorbel3_mprintf("%.3q", "a''bcd"); }},
      {"'a'''", [] { return zorbel3_mprintf("%.2Q", "a'bcd"); }},
      {"NU", [] { return zorbel3_mprintf("%.2Q", static_cast<char*>(nullptr)); }},
      {"   'x'|'y'   |", [] { return zorbel3_mprintf("%6Q|%-6Q|", "x", "y"); }},
      {"INSERT INTO \"t\"\"x\" VALUES('O''Brien')",
       [] { return zorbel3_mprintf("INSERT INTO \"%w\" VALUES(%Q)", "t\"x", "O'Brien"); }},
  });
  // Long input takes the heap path; every quote is doubled.
  std::string input(500, 'a');
  // Quotes go to positions 0, 7, 14 up to 497, which makes 72 of them. The escaped text is
  // therefore 572 characters long, and the first character already needs doubling.
  for (size_t i = 0; i < input.size(); i += 7) input[i] = '\'';
  std::string expected;
  for (char c : input) expected += c == '\'' ? std::string("''") : std::string(1, c);
  EXPECT_EQ(take(zorbel3_mprintf("%q", input.c_str())), expected);
  EXPECT_EQ(take(zorbel3_mprintf("%Q", input.c_str())), "'" + expected + "'");
}

TEST(Printf, OwnedStringIsFreed) {
  const zorbel3_int64 before = zorbel3_memory_used();
  char* owned = zorbel3_mprintf("%s", "owned text");
  ASSERT_NE(owned, nullptr);
  // %z prints like %s and then frees its argument, so the pointer must not be used or freed after
  // this call.
  EXPECT_EQ(take(zorbel3_mprintf("<%z>", owned)), "<owned text>");
  // The precision shortens what is printed, but the whole string is still released, as the memory
  // count at the end confirms.
  EXPECT_EQ(take(zorbel3_mprintf("<%.3z>", zorbel3_mprintf("abcdef"))), "<abc>");
  EXPECT_EQ(take(zorbel3_mprintf("<%z>", static_cast<char*>(nullptr))), "<>");
  EXPECT_EQ(zorbel3_memory_used(), before);
}

// Without "!" the digits stop after 16 and zeros follow: "%.20f" of 0.1 prints a 1 and 19 zeros,
// while "%!.22f" shows the real digits. "!" also keeps one digit after the point, so 3.0 stays
// "3.0". %g chooses its form after rounding: at two digits 9.96 becomes 10 and prints plainly, but
// 99.6 becomes 100, whose exponent 2 is not below the precision, so it prints "1e+02". NaN takes
// no sign, and zero padding turns into blanks for it.
TEST(Printf, FloatDirectives) {
  runCases({
      {"0.1", [] { return zorbel3_mprintf("%.1f", 0.05); }},
      {"3.141593", [] { return zorbel3_mprintf("%f", 3.14159265358979); }},
      {"3", [] { return zorbel3_mprintf("%.0f", 3.14159); }},
      {"3.", [] { return zorbel3_mprintf("%#.0f", 3.14159); }},
      {"100000", [] { return zorbel3_mprintf("%g", 100000.0); }},
      {"1e+06", [] { return zorbel3_mprintf("%g", 1000000.0); }},
      {"1.000000e+00", [] { return zorbel3_mprintf("%e", 1.0); }},
      {"1.234568E+04", [] { return zorbel3_mprintf("%E", 12345.678); }},
      {"0.1", [] { return zorbel3_mprintf("%!.15g", 0.1); }},
      {"3.0", [] { return zorbel3_mprintf("%!.15g", 3.0); }},
      {"-2.0", [] { return zorbel3_mprintf("%!.15g", -2.0); }},
      {"0.333333333333333", [] { return zorbel3_mprintf("%!.15g", 1.0 / 3); }},
      {"1.23456789012346e+17", [] { return zorbel3_mprintf("%!.15g", 123456789012345678.0); }},
      {"1.0e+20", [] { return zorbel3_mprintf("%!.15g", 1e20); }},
      {"100000000000000.0", [] { return zorbel3_mprintf("%!.15g", 1e14); }},
      {"1.0e+15", [] { return zorbel3_mprintf("%!.15g", 1e15); }},
      {"0.0", [] { return zorbel3_mprintf("%!.15g", 0.0); }},
      {"Inf", [] { return zorbel3_mprintf("%f", std::numeric_limits<double>::infinity()); }},
      {"-Inf", [] { return zorbel3_mprintf("%g", -std::numeric_limits<double>::infinity()); }},
      {"+Inf", [] { return zorbel3_mprintf("%+e", std::numeric_limits<double>::infinity()); }},
      {" Inf", [] { return zorbel3_mprintf("% g", std::numeric_limits<double>::infinity()); }},
      {"NaN", [] { return zorbel3_mprintf("%f", std::nan("")); }},
      {"NaN", [] { return zorbel3_mprintf("%+g", -std::nan("")); }},
      {"  NaN", [] { return zorbel3_mprintf("%05g", std::nan("")); }},
      {"0", [] { return zorbel3_mprintf("%g", 0.0); }},
      {"0.000000", [] { return zorbel3_mprintf("%f", 0.0); }},
      {"0.000000e+00", [] { return zorbel3_mprintf("%e", 0.0); }},
      {"1e-05", [] { return zorbel3_mprintf("%g", 1e-5); }},
      {"0.0001", [] { return zorbel3_mprintf("%g", 1e-4); }},
      {"123457", [] { return zorbel3_mprintf("%g", 123456.7); }},
      {"1.5e-300", [] { return zorbel3_mprintf("%g", 1.5e-300); }},
      {"1e+100", [] { return zorbel3_mprintf("%g", 1e100); }},
      {"1.797693e+308", [] { return zorbel3_mprintf("%e", 1.7976931348623157e308); }},
      {"4.940656e-324", [] { return zorbel3_mprintf("%e", 4.9406564584124654e-324); }},
      {"-00003.142", [] { return zorbel3_mprintf("%010.3f", -3.14159); }},
      {"+0003.142", [] { return zorbel3_mprintf("%+09.3f", 3.14159); }},
      {"2.50e+00  |", [] { return zorbel3_mprintf("%-10.2e|", 2.5); }},
      {"     2.500", [] { return zorbel3_mprintf("%10.3f", 2.5); }},
      {"1.50000", [] { return zorbel3_mprintf("%#g", 1.5); }},
      {"1.5", [] { return zorbel3_mprintf("%!f", 1.5); }},
      {"2.0", [] { return zorbel3_mprintf("%!f", 2.0); }},
      {"1.5e+00", [] { return zorbel3_mprintf("%!e", 1.5); }},
      {"0.10000000000000000000", [] { return zorbel3_mprintf("%.20f", 0.1); }},
      {"0.1000000000000000055511", [] { return zorbel3_mprintf("%!.22f", 0.1); }},
      {"1e+01", [] { return zorbel3_mprintf("%.0e", 9.6); }},
      {"2e+01", [] { return zorbel3_mprintf("%.0g", 15.0); }},
      {"10", [] { return zorbel3_mprintf("%.2g", 9.96); }},
      {"1e+02", [] { return zorbel3_mprintf("%.2g", 99.6); }},
      {"1.000000e+100", [] { return zorbel3_mprintf("%e", 1e100); }},
      {"1.000000e-100", [] { return zorbel3_mprintf("%e", 1e-100); }},
      {"1e-07", [] { return zorbel3_mprintf("%g", 1e-7); }},
      {"1.23457e-07", [] { return zorbel3_mprintf("%g", 1.23456789e-7); }},
      {"0.001234", [] { return zorbel3_mprintf("%f", 0.00123449); }},
      {"123456789012345600000000000000.000000",
       [] { return zorbel3_mprintf("%.6f", 123456789012345678901234567890.0); }},
  });
}

TEST(Printf, FloatHugePrecisionUsesHeap) {
  std::string text = take(zorbel3_mprintf("%.500f", 1.0 / 3));
  // "0." and 500 decimals make 502 characters. Sixteen threes end at position 18, and the
  // remaining 484 decimals are zeros.
  ASSERT_EQ(text.size(), 502u);
  EXPECT_EQ(text.substr(0, 18), "0.3333333333333333");
  EXPECT_EQ(text.substr(18), std::string(484, '0'));
  std::string wide = take(zorbel3_mprintf("%0100.2f", -1.5));
  ASSERT_EQ(wide.size(), 100u);
  EXPECT_EQ(wide.front(), '-');
  // The minus sign comes before the padding zeros and counts in the width, so 95 zeros follow it
  // and the text ends in "1.50".
  EXPECT_EQ(wide.substr(95), "01.50");
  EXPECT_EQ(take(zorbel3_mprintf("%.1e", std::numeric_limits<double>::infinity())), "Inf");
  std::string big = take(zorbel3_mprintf("%f", 1e300));
  EXPECT_EQ(big.substr(0, 17), "10000000000000000");
  // 1e300 has 301 digits before the point; the point and the six default decimals add 7.
  EXPECT_EQ(big.size(), 301u + 7u);
}

TEST(Printf, HugeWidthOrPrecisionFailsCleanly) {
  const zorbel3_int64 before = zorbel3_memory_used();
  // Past its significant digits the value has only zeros, which %g removes.
  EXPECT_EQ(take(zorbel3_mprintf("%.2147483647g", 0.001)), "0.001");
  // The padding here would be real output, unlike the zeros %g removes above. It passes the size
  // limit, so the call gives null and not a shortened text.
  EXPECT_EQ(zorbel3_mprintf("%.2147483647d", 5), nullptr);
  EXPECT_EQ(zorbel3_mprintf("%2147483647d", 5), nullptr);  // beyond the size limit
  EXPECT_EQ(zorbel3_mprintf("%.*f", INT_MAX, 1.0), nullptr);
  char buf[8];
  // A caller's fixed buffer is cut instead: "ab", five blanks of the padding and the terminator
  // fill the 8 bytes.
  EXPECT_STREQ(zorbel3_snprintf(sizeof(buf), buf, "ab%2147483647d", 5), "ab     ");
  EXPECT_EQ(zorbel3_memory_used(), before);
}

// The argument each row of the bounded-work test formats.
enum class BoundArg { kOne, kThird, kBig, kInt, kHex, kText, kChar };

// Variadic arguments need their types fixed when the code is compiled, while the rows choose a
// format at run time. The enum therefore selects a call with the matching argument, and
// RuntimeFormat passes the format without the compile-time check. A new enumerator needs its own
// case with a type that its directives read.
void formatBoundArg(StrAccum* acc, const char* format, BoundArg arg) {
  switch (arg) {
    case BoundArg::kOne:
      return zorbel3XPrintf(acc, zorbel::RuntimeFormat{format}, 1.0);
    case BoundArg::kThird:
      return zorbel3XPrintf(acc, zorbel::RuntimeFormat{format}, 1.0 / 3);
    case BoundArg::kBig:
      return zorbel3XPrintf(acc, zorbel::RuntimeFormat{format}, 1e300);
    case BoundArg::kInt:
      return zorbel3XPrintf(acc, zorbel::RuntimeFormat{format}, -5);
    case BoundArg::kHex:
      return zorbel3XPrintf(acc, zorbel::RuntimeFormat{format}, 255);
    case BoundArg::kText:
      return zorbel3XPrintf(acc, zorbel::RuntimeFormat{format}, "it's");
    case BoundArg::kChar:
      return zorbel3XPrintf(acc, zorbel::RuntimeFormat{format}, 'x');
  }
}

// A width or precision of up to 2^31 costs no more work or memory than the
// accumulator can take: "%2026723285E" into a 256-byte buffer once reserved
// about 2 GB, and "%.900000000f" took 880 MB and most of a second. Each row
// gives the whole text when it is short, else the bytes the full output
// begins with; both a fixed 256-byte buffer and a text that may grow to
// 100000 bytes stay within a few kilobytes of memory.
TEST(Printf, WorkAndMemoryAreBoundedByTheOutput) {
  struct Row {
    const char* format;
    BoundArg arg;
    std::string expected;  // the whole output, or its first 255 bytes
    bool isWhole;          // the output is short
  };
  const std::string third = "3333333333333333";  // the 16 significant digits of 1/3
  // The expected prefixes are 255 bytes long because one of the 256 is kept for the terminator:
  // "3.", 15 more threes and 238 zeros add up to that. Rows marked whole end early because %g and
  // the "!" flag remove trailing zeros, or because the precision only cuts a text or counts input
  // characters. For floats "-" wins over "0", so that row pads with blanks on the right.
  const Row rows[] = {
      {"%2026723285E", BoundArg::kOne, std::string(255, ' '), false},
      {"%.900000000f", BoundArg::kOne, "1." + std::string(253, '0'), false},
      {"%.900000000e", BoundArg::kThird, "3." + third.substr(1) + std::string(238, '0'), false},
      {"%#.900000000g", BoundArg::kThird, "0." + third + std::string(237, '0'), false},
      {"%.2147483647g", BoundArg::kThird, "0." + third, true},
      {"%!.900000000f", BoundArg::kThird, "0.33333333333333331482961625", true},
      {"%!.900000000e", BoundArg::kThird, "3.3333333333333331482961625e-01", true},
      {"%.900000000f", BoundArg::kBig, "1" + std::string(254, '0'), false},
      {"%0900000000.2f", BoundArg::kOne, std::string(255, '0'), false},
      {"%-0900000000.2f|", BoundArg::kOne, "1.00" + std::string(251, ' '), false},
      {"%0900000000d", BoundArg::kInt, "-" + std::string(254, '0'), false},
      {"%.900000000d", BoundArg::kInt, "-" + std::string(254, '0'), false},
      {"%.900000000x", BoundArg::kHex, std::string(255, '0'), false},
      {"%#.900000000x", BoundArg::kHex, "0x" + std::string(253, '0'), false},
      {"%900000000r", BoundArg::kInt, std::string(255, ' '), false},
      {"%900000000s", BoundArg::kText, std::string(255, ' '), false},
      {"%-900000000s|", BoundArg::kText, "it's" + std::string(251, ' '), false},
      {"%900000000q", BoundArg::kText, std::string(255, ' '), false},
      {"%.900000000Q", BoundArg::kText, "'it''s'", true},
      {"%.900000000c", BoundArg::kChar, std::string(255, 'x'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    const zorbel3_int64 start = zorbel3_memory_used();

    // The argument 1 resets the peak to the current use, so the reading after the call covers this
    // one format alone.
    zorbel3_memory_highwater(1);
    char buf[256];
    StrAccum fixed;
    // The last argument 0 forbids growth. The accumulator keeps what fits in the buffer and
    // records the rest as too big.
    zorbel3StrAccumInit(&fixed, nullptr, buf, sizeof(buf), 0);
    formatBoundArg(&fixed, row.format, row.arg);
    // The text is taken by its length, because the accumulator has not been finished and so its
    // terminator is not relied on.
    EXPECT_EQ(std::string(buf, fixed.len), row.expected);
    EXPECT_EQ(fixed.error, row.isWhole ? 0 : kStrAccumTooBig);
    // A padding buffer as large as the requested width would take hundreds of megabytes, so 4096
    // bytes leaves room only for small helpers.
    EXPECT_LT(zorbel3_memory_highwater(0) - start, 4096);

    zorbel3_memory_highwater(1);
    char initial[kPrintfStackBytes];
    StrAccum growing;
    // This accumulator starts in the stack array and may move to the heap, up to 100000 bytes.
    zorbel3StrAccumInit(&growing, nullptr, initial, sizeof(initial), 100000);
    formatBoundArg(&growing, row.format, row.arg);
    char* text = zorbel3StrAccumFinish(&growing);
    if (row.isWhole) {
      EXPECT_EQ(growing.error, 0);
      EXPECT_EQ(take(text), row.expected);
    } else {
      // Output over the limit is dropped as a whole: finishing returns null instead of a shortened
      // text, and the memory check below shows that nothing stays allocated.
      EXPECT_EQ(growing.error, kStrAccumTooBig);
      EXPECT_EQ(text, nullptr);
    }
    EXPECT_LT(zorbel3_memory_highwater(0) - start, 4096);
    // The whole texts have already been freed by take, so any difference here is memory the
    // formatter kept.
    EXPECT_EQ(zorbel3_memory_used(), start);
  }
  // The review's own call.
  char buf[256];
  // The public entry point must give the same prefix: 255 blanks of left padding, with the number
  // itself far beyond the end of the buffer.
  EXPECT_EQ(std::string(zorbel3_snprintf(sizeof(buf), buf, "%2026723285E", 1.0)),
            std::string(255, ' '));
}

// Long runs of padding and zeros that fit the limit are written in full.
TEST(Printf, LongRunsWithinTheLimit) {
  std::string third = take(zorbel3_mprintf("%.100000f", 1.0 / 3));
  // "0." takes two characters and the decimals 100000.
  ASSERT_EQ(third.size(), 100002u);
  EXPECT_EQ(third.substr(0, 18), "0.3333333333333333");
  EXPECT_EQ(third.find_first_not_of('0', 18), std::string::npos);
  // The sign, 99992 zeros and the seven characters of "2.5e+01" fill the width of 100000, and the
  // bar follows outside it.
  EXPECT_EQ(take(zorbel3_mprintf("%+0100000.1e|", 25.0)),
            "+" + std::string(100000 - 8, '0') + "2.5e+01|");
  // The width comes from the first argument. 8 is 10 in octal, "#" puts a 0 in front, and 99997
  // blanks complete the field on the right.
  EXPECT_EQ(take(zorbel3_mprintf("%#-*o|", 100000, 8)), "010" + std::string(99997, ' ') + "|");
  EXPECT_EQ(take(zorbel3_mprintf("%.*r", 100000, 3)), std::string(99997, '0') + "3rd");
  const std::string quotes(50000, '\'');
  // The width applies after doubling: 50000 quotes become 100000 characters, so a width of 100001
  // adds a single blank.
  EXPECT_EQ(take(zorbel3_mprintf("%100001q|", quotes.c_str())),
            " " + std::string(100000, '\'') + "|");
  EXPECT_EQ(take(zorbel3_mprintf("%Q", quotes.c_str())), "'" + std::string(100000, '\'') + "'");
}

// The compile-time check of the engine's formats (zorbel::FormatString): the
// compiler evaluates every row while it builds this file.
TEST(Printf, FormatsAreCheckedAgainstTheirArguments) {
  using zorbel::formatFault;
  using Fault = zorbel::FormatFault;
  // Standard directives, widths and precisions from arguments.
  static_assert(formatFault<int>("%d") == Fault::kNone);
  // The "ll" length pairs with the 64-bit types. Lines further down reject the mix in both
  // directions.
  static_assert(formatFault<int64_t, uint64_t>("%lld|%llu") == Fault::kNone);
  // Small integer types are promoted to int when passed as variadic arguments, so char and bool
  // satisfy directives that read an int.
  static_assert(formatFault<char, bool, unsigned>("%c%d%u") == Fault::kNone);
  // Each "*" reads an int before the value itself, so the argument order is width, precision,
  // value.
  static_assert(formatFault<int, int, double>("%-*.*f") == Fault::kNone);
  static_assert(formatFault<int*, void*, const char*>("%n%p%p") == Fault::kNone);
  // "%%" and a "%" at the very end read no argument and are accepted.
  static_assert(formatFault<>("100%% of nothing, %") == Fault::kNone);
  static_assert(formatFault<>(nullptr) == Fault::kNone);  // no message at all
  // The engine's own directives and flag.
  static_assert(formatFault<const char*, std::nullptr_t, char*>("%q %Q %w") == Fault::kNone);
  static_assert(formatFault<char*, int, double>("%z %r %!.15g") == Fault::kNone);
  // %S reads two arguments, a source list and an int. The mismatch and count checks below break
  // each half of that pair.
  static_assert(formatFault<const Token*, const SrcList*, int>("%T %S") == Fault::kNone);
  static_assert(formatFault<const unsigned char*>("%s") == Fault::kNone);
  // Mismatches: a 64-bit value for a 32-bit directive and back, a text for a
  // number, a number for a text or pointer, a type no directive reads.
  static_assert(formatFault<int64_t>("%d") == Fault::kWrongType);
  static_assert(formatFault<int>("%lld") == Fault::kWrongType);
  static_assert(formatFault<const char*>("%d") == Fault::kWrongType);
  static_assert(formatFault<int>("%s") == Fault::kWrongType);
  static_assert(formatFault<int>("%p") == Fault::kWrongType);
  static_assert(formatFault<int>("%g") == Fault::kWrongType);
  static_assert(formatFault<const char*>("%T") == Fault::kWrongType);
  static_assert(formatFault<const SrcList*, double>("%S") == Fault::kWrongType);
  // The value matches but the width does not: a "*" needs an int, not a 64-bit integer.
  static_assert(formatFault<int64_t, const char*>("%*s") == Fault::kWrongType);
  // A string object is not a character pointer; callers have to pass c_str().
  static_assert(formatFault<std::string>("%s") == Fault::kWrongType);
  static_assert(formatFault<long double>("%f") == Fault::kWrongType);
  // Counts, and letters the formatter does not know.
  static_assert(formatFault<>("%d") == Fault::kTooFewArguments);
  // The width takes the only argument, which leaves none for the value.
  static_assert(formatFault<int>("%*d") == Fault::kTooFewArguments);
  static_assert(formatFault<const SrcList*>("%S") == Fault::kTooFewArguments);
  static_assert(formatFault<int, int>("%d") == Fault::kTooManyArguments);
  // A null format reads nothing, so any argument is one too many.
  static_assert(formatFault<int>(nullptr) == Fault::kTooManyArguments);
  static_assert(formatFault<int>("%y") == Fault::kUnknownDirective);
  // Unlike the bare final "%" accepted above, a "%" followed by a width has begun a directive and
  // needs a letter.
  static_assert(formatFault<int>("%5") == Fault::kUnknownDirective);
  // A format chosen at run time goes through unchecked.
  char buf[16];
  StrAccum acc;
  zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), 0);
  const char* chosen = "%d-%s";
  // The wrapper takes a pointer the compiler cannot evaluate, so matching the format with its
  // arguments is left to the caller here.
  zorbel3XPrintf(&acc, zorbel::RuntimeFormat{chosen}, 7, "x");
  EXPECT_EQ(std::string(buf, acc.len), "7-x");
}

TEST(Printf, CharacterCount) {
  int count = -1;
  int later = -1;
  // %n prints nothing and stores the number of bytes written so far: 3 after "abc", and 8 once the
  // five-wide "1" is added.
  EXPECT_EQ(take(zorbel3_mprintf("abc%n%5d%n", &count, 1, &later)), "abc    1");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(later, 8);
  // A null target is skipped, the width adds no padding, and the output goes on with "y".
  EXPECT_EQ(take(zorbel3_mprintf("x%5ny", static_cast<int*>(nullptr))), "xy");
}

TEST(Printf, InternalDirectivesNeedAConnectionCall) {
  // A token is a pointer with a length, not a terminated string, so only the first 5 characters,
  // "token", may be printed.
  Token token{"tokentext", 5};
  // The public entry points do not allow %T and %S: output ends there.
  EXPECT_EQ(take(zorbel3_mprintf("before %T after", &token)), "before ");
  // The null and the 0 are the list and the index that %S would read; the output stops before they
  // matter.
  EXPECT_EQ(take(zorbel3_mprintf("before %S after", nullptr, 0)), "before ");

  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  char* text = zorbel3MPrintf(db, "near \"%T\": syntax error", &token);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "near \"token\": syntax error");
  // The text was made for this connection, so it goes back through the connection's own free
  // function, before the connection is closed.
  zorbel3DbFree(db, text);
  Token empty{nullptr, 0};
  // An empty token and a null token pointer both print as nothing, and the output continues after
  // them.
  text = zorbel3MPrintf(db, "[%T|%10T|%T]", &empty, &token, static_cast<Token*>(nullptr));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "[|token|]");  // width is ignored
  zorbel3DbFree(db, text);
  text = zorbel3MPrintf(db, "%s=%d", "x", 3);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "x=3");
  zorbel3DbFree(db, text);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
  // Without a connection the internal formatter uses the global allocator.
  text = zorbel3MPrintf(nullptr, "<%T>", &token);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "<token>");
  // A text made without a connection is released with the public free function instead.
  zorbel3_free(text);
}

TEST(Printf, InternalFormatHonoursLengthLimit) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  // The call sets the new limit and returns the old one, so a positive result shows that a limit
  // was in force before.
  const int oldLimit = zorbel3_limit(db, ZORBEL_LIMIT_LENGTH, 100);
  ASSERT_GT(oldLimit, 0);
  // The terminator counts towards the limit: 99 characters need exactly 100 bytes and fit, while
  // 100 characters do not.
  std::string fits(99, 'x');
  char* text = zorbel3MPrintf(db, "%s", fits.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), fits);
  zorbel3DbFree(db, text);
  std::string tooLong(100, 'y');
  EXPECT_EQ(zorbel3MPrintf(db, "%s", tooLong.c_str()), nullptr);
  EXPECT_EQ(db->oomRaised, 0) << "too big is not out of memory";
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

TEST(Printf, SqlArgumentMode) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  Mem* cells[4];
  // The loop variable is a reference, so each new value is stored in the array, which owns the
  // cells until they are freed at the end.
  for (Mem*& cell : cells) {
    cell = zorbel3ValueNew(db);
    ASSERT_NE(cell, nullptr);
  }
  ASSERT_EQ(zorbel3VdbeMemSetStr(cells[0], "-42", -1, ZORBEL_UTF8, ZORBEL_STATIC), ZORBEL_OK);
  zorbel3VdbeMemSetDouble(cells[1], 2.5);
  ASSERT_EQ(zorbel3VdbeMemSetStr(cells[2], "it's", -1, ZORBEL_UTF8, ZORBEL_STATIC), ZORBEL_OK);
  ASSERT_EQ(zorbel3VdbeMemSetStr(cells[3], "17", -1, ZORBEL_UTF8, ZORBEL_STATIC), ZORBEL_OK);
  zorbel3_value* values[4] = {cells[0], cells[1], cells[2], cells[3]};

  // Values convert to what each directive asks for: 2.5 becomes 2 under %d, "it's" becomes 0, and
  // "17" under %x gives 11. %c takes the first character of the value's text. Values past the
  // fourth read as 0, as an empty string, or as NULL for %Q. %n does not use up a value, so "%n%d"
  // still prints -42, and %T ends the output as it does for the public functions.
  struct Row {
    const char* format;
    const char* expected;
  } rows[] = {
      {"%d|%.2f|%s|%d", "-42|2.50|it's|17"},
      {"%q %Q", "-42 '2.5'"},
      {"%s %s %Q %x", "-42 2.5 'it''s' 11"},
      {"%c%c%c%c", "-2i1"},
      {"%*d|", nullptr},  // filled in below
      {"%d %d %d %d %d %s %Q|", "-42 2 0 17 0  NULL|"},
      {"%n%d", "-42"},
      {"%T", ""},
  };
  // The width comes from the first value (-42: left-justified, 42 wide).
  const std::string widthRow = std::string("2").append(41, ' ') + "|";
  // The index must stay in step with the row whose expectation is null. The pointer refers into
  // widthRow, so that string has to live until the loop is done. The value printed is 2, from 2.5,
  // followed by 41 blanks.
  rows[4].expected = widthRow.c_str();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    // The arguments are rebuilt for each row, so every format starts again at the first value.
    PrintfArguments args{4, 0, values};
    StrAccum acc;
    char buf[kPrintfStackBytes];
    zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), kMprintfMaxBytes);
    // With this flag the formatter reads from the argument object instead of the variadic list, so
    // it must be set before the format call.
    acc.flags = kPrintfSqlFunc;
    zorbel3XPrintf(&acc, zorbel::RuntimeFormat{row.format}, &args);
    // The %T row expects an empty text and not a null one: take would turn null into "(null)" and
    // the row would fail.
    EXPECT_EQ(take(zorbel3StrAccumFinish(&acc)), row.expected);
  }
  for (Mem* cell : cells) zorbel3_value_free(cell);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

// The size includes the terminator. The full text has 12 characters, so size 13 holds it, size 12
// drops the last digit, and size 1 leaves room for the terminator alone.
TEST(Snprintf, TruncatesAndTerminates) {
  char buf[16];
  struct Row {
    int size;
    const char* expected;
  } rows[] = {{16, "abcdefgh-123"},
              {13, "abcdefgh-123"},
              {12, "abcdefgh-12"},
              {5, "abcd"},
              {2, "a"},
              {1, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    // Filling the buffer first makes a write beyond the given size visible.
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(zorbel3_snprintf(row.size, buf, "%s-%d", "abcdefgh", 123), buf);
    EXPECT_STREQ(buf, row.expected);
    // For size 16 the next byte would lie outside the array, so that row has no such check.
    if (row.size < 16) {
      EXPECT_EQ(buf[row.size], 'Z') << "wrote past the given size";
    }
  }
  std::memset(buf, 'Z', sizeof(buf));
  // With a size of zero or less nothing is written, not even a terminator, so the first byte keeps
  // its fill.
  zorbel3_snprintf(0, buf, "%s", "abc");
  zorbel3_snprintf(-1, buf, "%s", "abc");
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(zorbel3_snprintf(4, nullptr, "%s", "abc"), nullptr);
  // A temporary buffer that cannot be had keeps what fitted before it. Only
  // a float with more digits than the stack buffer holds takes one.
  zorbel::test::FailAllocationAt(1);
  // 1e300 has 301 digits before the point. When their buffer cannot be allocated the format stops
  // there, so "ab" stays and "cd" after the number is not written.
  EXPECT_STREQ(zorbel3_snprintf(16, buf, "ab%fcd", 1e300), "ab");
  EXPECT_EQ(zorbel::test::StopFailingAllocations(), 1);
  // The same value with a working allocator fills the buffer: 15 digits and the terminator.
  EXPECT_STREQ(zorbel3_snprintf(16, buf, "%f", 1e300), "100000000000000");
  EXPECT_STREQ(zorbel3_snprintf(16, buf, "%.100f", 1.0), "1.0000000000000");
}

TEST(Mprintf, NullFormatGivesNull) {
  EXPECT_EQ(zorbel3_mprintf(nullptr), nullptr);
  char buf[4] = "abc";
  // The old content is replaced by an empty string, so a caller does not read stale text after a
  // null format.
  EXPECT_STREQ(zorbel3_snprintf(sizeof(buf), buf, nullptr), "");
}

TEST(Mprintf, LongResultsGrowThroughTheHeap) {
  std::string expected;
  StrAccum acc;
  char buf[kPrintfStackBytes];
  // One accumulator collects the output of 2000 separate calls, so each growth must carry over the
  // text written before it. The numbers and commas add up to 20 + 270 + 3600 + 5000 = 8890 bytes.
  zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), kMprintfMaxBytes);
  for (int i = 0; i < 2000; i++) {
    zorbel3XPrintf(&acc, "%d,", i);
    expected += std::to_string(i) + ",";
  }
  EXPECT_EQ(acc.error, 0);
  EXPECT_EQ(take(zorbel3StrAccumFinish(&acc)), expected);
  std::string big(100000, 'q');
  EXPECT_EQ(take(zorbel3_mprintf("<%s>", big.c_str())), "<" + big + ">");
}

// Every allocation of a formatting workload fails in turn: each run gives null
// (or the full text once the failure point is past the workload) and leaves the
// memory counters where they were.
TEST(Mprintf, AllocationFailureAtEveryStep) {
  const std::string big(300, 'w');
  const std::string expected = "it''s " + big + " 3.50 " + big;
  const zorbel3_int64 usedBefore = zorbel3_memory_used();
  bool succeeded = false;
  // The failure point moves one allocation further in each round until a run needs fewer
  // allocations than that. The bound of 50 only stops the loop if no run ever succeeds.
  for (int n = 1; n < 50 && !succeeded; n++) {
    SCOPED_TRACE(n);
    // Each round needs a fresh string because %z takes it over. It is made before the failure is
    // armed, so only the formatter's own allocations are counted.
    char* owned = zorbel3_mprintf("%s", big.c_str());
    ASSERT_NE(owned, nullptr);
    zorbel::test::FailAllocationAt(n);
    char* text = zorbel3_mprintf("%q %s %.2f %z", "it's", big.c_str(), 3.5, owned);
    const int injected = zorbel::test::StopFailingAllocations();
    if (text != nullptr) {
      // A finished text means the failure point was never reached, and a null means it was hit
      // exactly once.
      EXPECT_EQ(injected, 0);
      EXPECT_EQ(std::string(text), expected);
      zorbel3_free(text);
      succeeded = true;
    } else {
      EXPECT_EQ(injected, 1);
    }
    // This holds for failed rounds too, so %z must release its string even when an earlier
    // directive has already failed.
    EXPECT_EQ(zorbel3_memory_used(), usedBefore);
  }
  EXPECT_TRUE(succeeded);
}

TEST(Mprintf, ConnectionFormatRaisesFaultOnFailure) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  zorbel3LookasideDisable(db);  // make every allocation reach the allocator
  const std::string big(500, 'k');
  bool succeeded = false;
  for (int n = 1; n < 20 && !succeeded; n++) {
    SCOPED_TRACE(n);
    zorbel::test::FailAllocationAt(n);
    char* text = zorbel3MPrintf(db, "%s/%s", big.c_str(), big.c_str());
    // The injection is switched off before the results are looked at, so the checks and the
    // cleanup can allocate again.
    zorbel::test::StopFailingAllocations();
    if (text != nullptr) {
      EXPECT_EQ(std::string(text), big + "/" + big);
      zorbel3DbFree(db, text);
      succeeded = true;
    } else {
      // A failed allocation on a connection is recorded there as well as giving null. The mark
      // must be cleared before the next round, or that round would start from the old failure.
      EXPECT_EQ(db->oomRaised, 1);
      zorbel3OomClear(db);
    }
  }
  // Without this the test would also pass if every round failed and the loop simply ran out.
  EXPECT_TRUE(succeeded);
  zorbel3LookasideEnable(db);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

// --- Seeded comparisons against the C library for the standard conversions --

std::string libcFormat(const char* format, ...) {
  // The tests below use widths of at most 29 and small precisions, so 512 bytes hold every
  // reference text without cutting it.
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof(buf), format, args);  // the reference model
  va_end(args);
  return buf;
}

std::string ourFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The variadic list goes to the engine's va_list entry point, so both helpers take the same
  // format and arguments.
  std::string text = take(zorbel3_vmprintf(format, args));
  va_end(args);
  return text;
}

TEST(PrintfModel, IntegersMatchTheCLibrary) {
  std::mt19937_64 rng(20261221);
  const char letters[] = "diuxXo";
  for (int i = 0; i < 4000; i++) {
    std::string format = "%";
    const bool left = rng() % 4 == 0;
    // Zero padding is not combined with "-", precision or "#", because the engine departs from C
    // there. "%-05d" of 42 gives "00042", where C pads with blanks on the right. "%08.3d" gives
    // "00000042", where C ignores the "0". "%#08x" of 255 prints eight digits after the prefix,
    // where C counts the prefix in the width.
    const bool zero = !left && rng() % 4 == 0;
    const bool hasPrecision = !zero && rng() % 3 == 0;
    const bool alternate = !zero && rng() % 4 == 0;
    if (left) format.push_back('-');
    if (zero) format.push_back('0');
    if (alternate) format.push_back('#');
    if (rng() % 4 == 0) format.push_back('+');
    if (rng() % 4 == 0) format.push_back(' ');
    if (rng() % 2 == 0) format += std::to_string(rng() % 25);
    if (hasPrecision) format.append(".").append(std::to_string(rng() % 25));
    const bool wide = rng() % 2 == 0;
    // The length letters have to match the argument passed below: "ll" goes with the 64-bit value
    // and no letters with the 32-bit one.
    format += wide ? "ll" : "";
    const char letter = letters[rng() % 6];
    // The C library lets a precision's leading zero stand for the "#" prefix of
    // "%#o", and prints nothing for 0 at precision 0; the engine does neither.
    if (alternate && letter == 'o' && hasPrecision) continue;
    format.push_back(letter);
    const int shift = static_cast<int>(rng() % 64);
    // The shift varies the magnitude from 64 bits down to one, so short numbers that need padding
    // appear as often as long ones.
    const uint64_t bits = rng() >> shift;
    if (bits == 0 && hasPrecision) continue;
    SCOPED_TRACE(format + std::string(" of ").append(std::to_string(bits)));
    if (wide) {
      EXPECT_EQ(ourFormat(format.c_str(), bits), libcFormat(format.c_str(), bits));
    } else {
      // The low 32 bits are kept. Signed letters read the same bits as an int, so values with the
      // top bit set print as negative numbers.
      const auto narrow = static_cast<unsigned>(bits);
      EXPECT_EQ(ourFormat(format.c_str(), narrow), libcFormat(format.c_str(), narrow));
    }
  }
}

TEST(PrintfModel, FloatsMatchTheCLibrary) {
  std::mt19937_64 rng(1221);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  const char letters[] = "eEfgG";
  for (int i = 0; i < 4000; i++) {
    const char letter = letters[rng() % 5];
    const bool fixed = letter == 'f';
    // %f values stay between 10^-6 and 10^5. With at most six decimals that needs no more than 11
    // digits, well within the 16 the engine keeps. The exponent forms need at most 13, so they can
    // range from 10^-300 to 10^300.
    const int decimalExponent =
        fixed ? static_cast<int>(rng() % 11) - 6 : static_cast<int>(rng() % 600) - 300;
    // Values halfway between two decimals would differ: "%.0f" of 0.5 gives 1 in the engine and 0
    // in the C library's default rounding. Random factors make such ties very unlikely, and the
    // fixed seed keeps the set of values the same.
    double value = mantissa(rng) * std::pow(10.0, decimalExponent);
    if (rng() % 2 == 0) value = -value;
    const int precision = fixed ? static_cast<int>(rng() % 7) : static_cast<int>(rng() % 13);
    std::string format = "%";
    if (rng() % 4 == 0) format.push_back('+');
    if (rng() % 4 == 0) format.push_back('-');
    if (rng() % 4 == 0) format.push_back('#');
    if (rng() % 2 == 0) format += std::to_string(rng() % 30);
    format.append(".").append(std::to_string(precision));
    format.push_back(letter);
    // 17 digits identify the double exactly, so a failing value can be rebuilt from the trace.
    SCOPED_TRACE(format + " of " + libcFormat("%.17g", value));
    EXPECT_EQ(ourFormat(format.c_str(), value), libcFormat(format.c_str(), value));
  }
}

}  // namespace

// Width and precision taken from arguments, including the most negative int,
// and the padding rules of %c and of zero-padded integers with a prefix.
TEST(Printf, ArgumentWidthPrecisionAndPaddingEdges) {
  // A negative width argument left-justifies with its magnitude, and a negative precision argument
  // is used as its magnitude. INT_MIN has no positive counterpart, so it counts as not given:
  // "%*d|" prints "42|" and "%.*s" the whole string. A "." without digits is precision 0. Zero
  // padding goes on past the precision, so "%08.3d" of 42 gives eight digits. The sign counts in a
  // zero-padded width but the "0x" prefix does not. "%07r" of 11 gives "00011th", suffix included.
  runCases({
      {"42   |", [] { return zorbel3_mprintf("%*d|", -5, 42); }},
      {"42|", [] { return zorbel3_mprintf("%*d|", INT_MIN, 42); }},
      {"007", [] { return zorbel3_mprintf("%.*d", -3, 7); }},
      {"abcdef", [] { return zorbel3_mprintf("%.*s", INT_MIN, "abcdef"); }},
      {"", [] { return zorbel3_mprintf("%.s", "abcdef"); }},
      {"xxx", [] { return zorbel3_mprintf("%.3c", 'x'); }},
      {"  xxx", [] { return zorbel3_mprintf("%5.3c", 'x'); }},
      {"xxx  |", [] { return zorbel3_mprintf("%-5.3c|", 'x'); }},
      {"00000042", [] { return zorbel3_mprintf("%08.3d", 42); }},
      {"-0042", [] { return zorbel3_mprintf("%05d", -42); }},
      {"0x00000000ff", [] { return zorbel3_mprintf("%#010x", 255); }},
      {"0th -1st 00011th", [] { return zorbel3_mprintf("%r %r %07r", 0, -1, 11); }},
      {"1", [] { return zorbel3_mprintf("%.0f", 0.5); }},
      {"3.0", [] { return zorbel3_mprintf("%!.0f", 3.0); }},
      {"1E-10", [] { return zorbel3_mprintf("%G", 1e-10); }},
      {"+1.23e+04", [] { return zorbel3_mprintf("%+.2e", 12345.678); }},
      {"      'ab'", [] { return zorbel3_mprintf("%10Q", "ab"); }},
      {"a''b", [] { return zorbel3_mprintf("%.3q", "a'b'c"); }},
      {"(NULL) (NULL) NULL",
       [] {
         // %q and %w print a null as "(NULL)", while %Q leaves out the parentheses and its quotes,
         // so its result can stand in SQL as the NULL keyword.
         return zorbel3_mprintf("%q %w %Q", static_cast<const char*>(nullptr),
                                static_cast<const char*>(nullptr),
                                static_cast<const char*>(nullptr));
       }},
      {"a", [] { return zorbel3_mprintf("a%yb"); }},
      {"abc%", [] { return zorbel3_mprintf("abc%"); }},
  });
}
