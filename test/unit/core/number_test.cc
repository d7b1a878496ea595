// Numeric text: zorbel3Atoi64, zorbel3AtoF, zorbel3GetInt32 and
// zorbel3DecOrHexToI64 at every range edge, with blanks, signs, exponents,
// very long digit strings, UTF-16 input and seeded comparisons with the C
// library's exact conversions.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zorbel3/core/core.h"

namespace {

// These are 2^63 - 1 = 9223372036854775807 and -2^63 = -9223372036854775808, the two values an
// out-of-range integer text saturates to in the rows below.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The UTF-16 form of ASCII text in the given byte order (2 little, 3 big).
std::string toUtf16(const std::string& ascii, int encoding) {
  // Each character becomes two bytes, one of them zero, so the result contains NUL bytes. Callers
  // must pass size(), in bytes, as the length; strlen would stop early.
  std::string out;
  for (char c : ascii) {
    // Any encoding other than 2 takes the big-endian branch.
    if (encoding == 2) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

// In these rows 0 means the whole text is an integer in range, and 2 marks exactly
// 9223372036854775808 without a minus sign, one past the maximum. Every other problem gives 1: no
// digits, text after the digits (a blank counts, as in "42 "), or any other overflow. The value is
// written in each case: the digits read so far, 0 if there are none, or the nearer limit on
// overflow.
TEST(Atoi64, RangeEdgesAndForms) {
  struct Row {
    const char* text;
    int result;
    int64_t value;
  } rows[] = {
      {"0", 0, 0},
      {"123", 0, 123},
      {"-123", 0, -123},
      {"+7", 0, 7},
      {"  \t\n42", 0, 42},
      {"9223372036854775807", 0, kMax},
      {"9223372036854775808", 2, kMax},
      {"-9223372036854775808", 0, kMin},
      {"-9223372036854775809", 1, kMin},
      {"9223372036854775809", 1, kMax},
      {"18446744073709551615", 1, kMax},
      // More than 19 digits saturate like any other overflow; accumulating
      // them modulo 2^64 would give 7766279631452241919, 0 and 7766279631452241920.
      {"99999999999999999999", 1, kMax},
      {"-99999999999999999999", 1, kMin},
      {"18446744073709551616", 1, kMax},
      {"-18446744073709551616", 1, kMin},
      {"100000000000000000000", 1, kMax},
      {"00099999999999999999999", 1, kMax},
      {"123456789012345678901234567890x", 1, kMax},
      {"1000000000000000000", 0, 1000000000000000000},  // 19 digits below 2^63
      {"000000000000000000000000000000123", 0, 123},    // 30 leading zeros
      {"-0000000000000000000000009223372036854775808", 0, kMin},
      {"00000", 0, 0},
      {"-0", 0, 0},
      {"42 ", 1, 42},
      {"42x", 1, 42},
      {"4.2", 1, 4},
      {"", 1, 0},
      {"   ", 1, 0},
      {"-", 1, 0},
      {"+", 1, 0},
      {"x", 1, 0},
      {"--1", 1, 0},
      {"0x10", 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // No row expects -999, so a call that leaves the output untouched fails the comparison.
    int64_t value = -999;
    EXPECT_EQ(zorbel3Atoi64(row.text, &value, static_cast<int>(std::strlen(row.text)), 1),
              row.result);
    EXPECT_EQ(value, row.value);
    // The same text in either byte order must give the same code and value as the one-byte form.
    // "123" goes in as 6 bytes here, because the length argument counts bytes, not characters.
    for (int encoding : {2, 3}) {
      SCOPED_TRACE(encoding);
      std::string wide = toUtf16(row.text, encoding);
      int64_t wideValue = -999;
      EXPECT_EQ(zorbel3Atoi64(wide.data(), &wideValue, static_cast<int>(wide.size()),
                              static_cast<uint8_t>(encoding)),
                row.result);
      EXPECT_EQ(wideValue, row.value);
    }
  }
}

// The length decides where the text ends, not a terminator. With length 3, "12345" reads as 123
// with code 0, so the digits past the bound do not even count as trailing text.
TEST(Atoi64, LengthBoundsTheText) {
  int64_t value = 0;
  EXPECT_EQ(zorbel3Atoi64("12345", &value, 3, 1), 0);
  EXPECT_EQ(value, 123);
  // The literal is split because "\05" would be read as one octal escape. Joined this way the four
  // bytes are '1', '2', NUL and '5'.
  EXPECT_EQ(zorbel3Atoi64("12\0"
                          "5",
                          &value, 4, 1),
            1);  // the NUL is text after the digits
  // A zero length gives the same code as an empty string, and a null text gives it too even though
  // the length says 5.
  EXPECT_EQ(zorbel3Atoi64("99", &value, 0, 1), 1);
  EXPECT_EQ(zorbel3Atoi64(nullptr, &value, 5, 1), 1);
}

TEST(Atoi64, Utf16WithNonAsciiUnitIsNotNumeric) {
  // "12" then U+0131: the text stops before the unit and is marked not numeric.
  const char little[] = {'1', 0, '2', 0, 0x31, 0x01};
  int64_t value = 0;
  // The last unit's low byte, 0x31, is the digit '1', so a reader that looked at low bytes alone
  // would return 121 with code 0. The array has no terminator, so sizeof is exactly the 6 bytes of
  // text.
  EXPECT_EQ(zorbel3Atoi64(little, &value, sizeof(little), 2), 1);
  EXPECT_EQ(value, 12);
  const char big[] = {0, '1', 0, '2', 0x01, 0x31};
  EXPECT_EQ(zorbel3Atoi64(big, &value, sizeof(big), 3), 1);
  EXPECT_EQ(value, 12);
  // An odd trailing byte is ignored.
  const char odd[] = {0, '7', 0};
  // Three bytes make one whole unit, '7', and a leftover. Code 0 shows that the leftover byte does
  // not count as text after the number.
  EXPECT_EQ(zorbel3Atoi64(odd, &value, sizeof(odd), 3), 0);
  EXPECT_EQ(value, 7);
}

// The result codes run the other way from the integer parser: 1 means the whole text is a number
// and 0 that it is not. Blanks on both sides are accepted, so " 1.5 " gives 1. A bad tail still
// stores the number before it: "1e+" gives 0 with the value 1.0. Going out of range is not an
// error: "1e99999999999" gives 1 with infinity, and "1e-400" gives 1 with zero.
TEST(AtoF, FormsAndResults) {
  struct Row {
    const char* text;
    int result;
    double value;
  } rows[] = {
      {"0", 1, 0.0},
      {"1", 1, 1.0},
      {"-1", 1, -1.0},
      {"+2.5", 1, 2.5},
      {" 1.5 ", 1, 1.5},
      {"\t1.5\n", 1, 1.5},
      {"1.", 1, 1.0},
      {".5", 1, 0.5},
      {".", 0, 0.0},
      {"", 0, 0.0},
      {"   ", 0, 0.0},
      {"-", 0, 0.0},
      {"1e", 0, 1.0},
      {"1e+", 0, 1.0},
      {"1e-", 0, 1.0},
      {"1E3", 1, 1000.0},
      {"1e-3", 1, 0.001},
      {"2.5e+2", 1, 250.0},
      {"1.5x", 0, 1.5},
      {"1 2", 0, 1.0},
      {"0x10", 0, 0.0},
      {"123456789012345678", 1, 123456789012345678.0},
      {"1e308", 1, 1e308},
      {"1.7976931348623157e308", 1, 1.7976931348623157e308},
      {"2.2250738585072014e-308", 1, 2.2250738585072014e-308},
      {"4.9406564584124654e-324", 1, 4.9406564584124654e-324},
      {"1e-400", 1, 0.0},
      {"0.1", 1, 0.1},
      {"3.14159265358979323846", 1, 3.14159265358979323846},
      {"1e22", 1, 1e22},
      {"1e23", 1, 1e23},
      {"123e-2", 1, 1.23},
      {"1e99999999999", 1, std::numeric_limits<double>::infinity()},
      {"1e-99999999999", 1, 0.0},
      // The bottom of the range: the smallest subnormal from 21 digits (19
      // kept), its neighbours, and both sides of half of it.
      {"4.94065645841246544288e-324", 1, std::numeric_limits<double>::denorm_min()},
      {"4940656458412465442e-342", 1, std::numeric_limits<double>::denorm_min()},
      {"9.8813129168249309e-324", 1, 2 * std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062328e-324", 1, std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062327e-324", 1, 0.0},
      {"2.2250738585072009e-308", 1, 2.2250738585072009e-308},
      {"1.0000000000000001e-300", 1, 1.0000000000000001e-300},
      // Exact ties between two doubles go to the even one.
      {"4503599627370496.5", 1, 4503599627370496.0},
      {"4503599627370497.5", 1, 4503599627370498.0},
      // The top: the largest double, and a text past its rounding interval.
      {"1.7976931348623158e308", 1, std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", 1, std::numeric_limits<double>::infinity()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    double value = -999.0;
    EXPECT_EQ(zorbel3AtoF(row.text, &value, static_cast<int>(std::strlen(row.text)), 1),
              row.result);
    // The comparison is exact, with no tolerance, so a result one unit off in the last place
    // fails. It cannot tell -0.0 from 0.0, which is why the sign of zero has its own test below.
    EXPECT_EQ(value, row.value);
    std::string wide = toUtf16(row.text, 2);
    double wideValue = -999.0;
    EXPECT_EQ(zorbel3AtoF(wide.data(), &wideValue, static_cast<int>(wide.size()), 2), row.result);
    EXPECT_EQ(wideValue, row.value);
  }
}

TEST(AtoF, InfinityZeroAndSign) {
  double value = 0;
  EXPECT_EQ(zorbel3AtoF("1e400", &value, 5, 1), 1);
  EXPECT_TRUE(std::isinf(value) && value > 0);
  EXPECT_EQ(zorbel3AtoF("-1e400", &value, 6, 1), 1);
  EXPECT_TRUE(std::isinf(value) && value < 0);
  EXPECT_EQ(zorbel3AtoF("-0", &value, 2, 1), 1);
  EXPECT_EQ(value, 0.0);
  // -0.0 == 0.0 holds, so the sign bit has to be read separately. The sign must survive a zero
  // written with digits and an exponent, and also an underflow such as -1e-400.
  EXPECT_TRUE(std::signbit(value));
  EXPECT_EQ(zorbel3AtoF("-0.000e5", &value, 8, 1), 1);
  EXPECT_TRUE(std::signbit(value));
  EXPECT_EQ(zorbel3AtoF("-1e-400", &value, 7, 1), 1);
  EXPECT_EQ(value, 0.0);
  EXPECT_TRUE(std::signbit(value));
  // The variable still holds -0.0 from the previous call, so this also shows that a plain "0"
  // stores a positive zero.
  EXPECT_EQ(zorbel3AtoF("0", &value, 1, 1), 1);
  EXPECT_FALSE(std::signbit(value));
}

TEST(AtoF, VeryLongDigitStrings) {
  // 400 digits: the first 18 or 19 are kept and the rest scale.
  std::string digits = std::string("1").append(399, '0');
  double value = 0;
  EXPECT_EQ(zorbel3AtoF(digits.c_str(), &value, static_cast<int>(digits.size()), 1), 1);
  EXPECT_TRUE(std::isinf(value));  // 1e399
  // 29 digits plus 270 sevens make 299 digits, so the value is about 1.23e298 and still finite.
  std::string longer = std::string("12345678901234567890123456789").append(270, '7');
  EXPECT_EQ(zorbel3AtoF(longer.c_str(), &value, static_cast<int>(longer.size()), 1), 1);
  // EXPECT_DOUBLE_EQ accepts a difference of up to 4 units in the last place, which leaves room
  // for the digits that were not kept.
  EXPECT_DOUBLE_EQ(value, 1.2345678901234568e298);
  // This is 1e-501, far below half the smallest subnormal, so it reads as zero and still counts as
  // a valid number.
  std::string fraction = std::string("0.").append(500, '0') + "1";
  EXPECT_EQ(zorbel3AtoF(fraction.c_str(), &value, static_cast<int>(fraction.size()), 1), 1);
  EXPECT_EQ(value, 0.0);
  // The 2000 nines alone would overflow and the exponent -2000 alone would underflow. The digits
  // that are not kept must be added to the exponent before scaling, which gives a value just under
  // 1.
  std::string many = std::string(2000, '9') + "e-2000";
  EXPECT_EQ(zorbel3AtoF(many.c_str(), &value, static_cast<int>(many.size()), 1), 1);
  EXPECT_NEAR(value, 1.0, 1e-15);
}

TEST(AtoF, ExactConversionMatchesTheCLibrary) {
  // Decimal texts with up to 18 significant digits and exponents across the
  // whole range, the subnormal one and beyond both ends included, convert to
  // the nearest double, like strtod.
  std::mt19937_64 rng(3141);
  for (int i = 0; i < 20000; i++) {
    const int digitCount = 1 + static_cast<int>(rng() % 18);
    std::string text;
    for (int d = 0; d < digitCount; d++) text.push_back(static_cast<char>('0' + rng() % 10));
    // The position runs from 1 to the full length, so the point never comes first but may come
    // last, as in "12.e5", which must still parse.
    if (rng() % 2 == 0) text.insert(text.begin() + static_cast<long>(1 + rng() % text.size()), '.');
    // The exponent runs from -365 to 334. With up to 18 digits in front, the low end underflows to
    // zero and the high end overflows to infinity, and strtod must agree on both.
    const int exponent = static_cast<int>(rng() % 700) - 365;
    text += std::string("e").append(std::to_string(exponent));
    double ours = 0;
    EXPECT_EQ(zorbel3AtoF(text.c_str(), &ours, static_cast<int>(text.size()), 1), 1) << text;
    EXPECT_EQ(ours, std::strtod(text.c_str(), nullptr)) << text;
  }
}

// Every finite double written with 17 significant digits, by the C library or
// by the engine's own formatter, reads back as the same bits: seeded values of
// every magnitude, subnormals and the edges of each range, both signs.
TEST(AtoF, SeventeenDigitsReadBackAsTheSameDouble) {
  // 17 significant digits are enough to tell any two doubles apart, so a correct reader must
  // recover the exact bits. The literal 9007199254740993 is 2^53 + 1, which no double holds, so it
  // is stored as 2^53.
  std::vector<double> values = {
      std::numeric_limits<double>::denorm_min(),
      2 * std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      std::nextafter(std::numeric_limits<double>::min(), 0.0),
      std::nextafter(std::numeric_limits<double>::min(), 1.0),
      std::numeric_limits<double>::max(),
      std::nextafter(std::numeric_limits<double>::max(), 0.0),
      1.0,
      std::nextafter(1.0, 2.0),
      std::nextafter(1.0, 0.0),
      0.1,
      1e-289,
      1e-300,
      1e23,
      9007199254740993.0,
  };
  std::mt19937_64 rng(2718);
  for (int i = 0; i < 40000; i++) {
    uint64_t bits = rng();
    switch (i % 4) {
      case 0:  // any exponent
        break;
      case 1:  // subnormal
        // The mask keeps the sign and the 52 fraction bits and clears the exponent, which makes
        // the value subnormal or zero.
        bits &= 0x800FFFFFFFFFFFFFULL;
        break;
      case 2:  // the lowest normal binades
        // The exponent field becomes 0 to 63, so a few of these values are subnormal as well.
        bits = (bits & 0x800FFFFFFFFFFFFFULL) | ((rng() % 64) << 52);
        break;
      default:  // the highest finite binades
        // 2046 is the largest exponent field of a finite double, since 2047 marks infinity and
        // NaN. Subtracting 0 to 63 stays in the top 64 binades.
        bits = (bits & 0x800FFFFFFFFFFFFFULL) | ((2046 - rng() % 64) << 52);
        break;
    }
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    // Only the unmasked patterns of case 0 can have the exponent field 2047. Those are infinities
    // and NaNs, which have no decimal digits to read back.
    if (std::isfinite(value)) values.push_back(value);
  }
  for (double value : values) {
    for (double signedValue : {value, -value}) {
      char ours[64];
      char theirs[64];
      // The "!" flag is needed here: without it the engine's formatter keeps 16 significant
      // digits, one too few to identify every double.
      zorbel3_snprintf(sizeof(ours), ours, "%!.17g", signedValue);
      std::snprintf(theirs, sizeof(theirs), "%.17g", signedValue);
      for (const char* text : {ours, theirs}) {
        double back = 0;
        ASSERT_EQ(zorbel3AtoF(text, &back, static_cast<int>(std::strlen(text)), 1), 1) << text;
        // Comparing bytes rather than values also catches a lost sign on zero.
        ASSERT_EQ(std::memcmp(&back, &signedValue, sizeof(back)), 0) << text << " read as " << back;
      }
    }
  }
}

// Here 1 means the number fits in 32 bits and 0 that it does not. Text after the digits is ignored
// ("12abc" gives 12), and text without digits gives 1 with the value 0. Hexadecimal must stay
// within 0x7fffffff and is not wrapped to a negative number; its leading zeros do not count
// towards the size.
TEST(GetInt32, Edges) {
  struct Row {
    const char* text;
    int result;
    int value;
  } rows[] = {
      {"2147483647", 1, 2147483647},
      {"2147483648", 0, 0},
      {"-2147483648", 1, -2147483647 - 1},
      {"-2147483649", 0, 0},
      {"0x7fffffff", 1, 0x7FFFFFFF},
      {"0X7FFFFFFF", 1, 0x7FFFFFFF},
      {"0x80000000", 0, 0},
      {"0x000000000001", 1, 1},
      {"0x123456789", 0, 0},
      {"0xg", 1, 0},
      {"0x", 1, 0},
      {"12abc", 1, 12},
      {"", 1, 0},
      {"abc", 1, 0},
      {"+15", 1, 15},
      {"-0", 1, 0},
      {"00000000000000000042", 1, 42},
      {"99999999999", 0, 0},
      {"9999999999", 0, 0},
      {"-0x10", 1, 0},  // a sign rules out hexadecimal
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    int value = 0;
    EXPECT_EQ(zorbel3GetInt32(row.text, &value), row.result);
    // The value is compared only on success; the zeros in the failing rows are placeholders.
    if (row.result == 1) {
      EXPECT_EQ(value, row.value);
    }
  }
}

// Hexadecimal is taken as a 64-bit pattern, so sixteen F digits give -1, while a seventeenth
// significant digit fails. Decimal text follows the integer parser and does not wrap:
// 9223372036854775808 fails. Unlike the 32-bit reader, trailing text such as "0x1g" is a failure.
TEST(DecOrHexToI64, Forms) {
  struct Row {
    const char* text;
    bool ok;
    int64_t value;
  } rows[] = {
      {"0x10", true, 16},
      {"0XfF", true, 255},
      {"0x", true, 0},
      {"0x0000000000000000000001", true, 1},
      {"0xFFFFFFFFFFFFFFFF", true, -1},
      {"0x7FFFFFFFFFFFFFFF", true, kMax},
      {"0x10000000000000000", false, 0},
      {"0x1g", false, 0},
      {"0x1 ", false, 0},
      {"123", true, 123},
      {"-9223372036854775808", true, kMin},
      {"9223372036854775808", false, kMax},
      {"12 ", false, 12},
      {"", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    int64_t value = 0;
    const int rc = zorbel3DecOrHexToI64(row.text, &value);
    // Any nonzero return counts as a failure, and the values listed in the failing rows are not
    // compared.
    EXPECT_EQ(rc == 0, row.ok);
    if (row.ok) {
      EXPECT_EQ(value, row.value);
    }
  }
}

TEST(Atoi64, RandomIntegersRoundTrip) {
  std::mt19937_64 rng(77);
  for (int i = 0; i < 5000; i++) {
    // Shifting by 0 to 63 bits spreads the values over every length from one digit to 19, where
    // plain random bits would nearly all be huge.
    const auto expected = static_cast<int64_t>(rng() >> (rng() % 64));
    const int64_t signedValue = rng() % 2 == 0 ? expected : -expected;
    const std::string text = std::to_string(signedValue);
    int64_t value = 0;
    ASSERT_EQ(zorbel3Atoi64(text.c_str(), &value, static_cast<int>(text.size()), 1), 0) << text;
    ASSERT_EQ(value, signedValue);
    double real = 0;
    ASSERT_EQ(zorbel3AtoF(text.c_str(), &real, static_cast<int>(text.size()), 1), 1);
    // Integers above 2^53 may not fit a double exactly. The cast rounds to the nearest one, so the
    // parser has to round the same decimal text the same way.
    ASSERT_EQ(real, static_cast<double>(signedValue)) << text;
  }
}

TEST(Number, HexToIntAndNaN) {
  const char digits[] = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  // The loop stops at the string's terminator, so the 22 digits pair up with the 22 values. The
  // upper-case letters map to 10 to 15 again.
  for (int i = 0; digits[i] != 0; i++) EXPECT_EQ(zorbel3HexToInt(digits[i]), values[i]);
  EXPECT_TRUE(zorbel3IsNaN(std::nan("")));
  // Infinity has the same all-ones exponent field as NaN and differs only in its fraction bits, so
  // a test of the exponent alone would fail here.
  EXPECT_FALSE(zorbel3IsNaN(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(zorbel3IsNaN(0.0));
}

}  // namespace
