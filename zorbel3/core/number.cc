// Numeric text to 64-bit integers, 32-bit integers and doubles.
//
// The text parsers walk a NumericText view instead of raw pointers: it hides
// the UTF-16 stepping (the low byte of each unit, every other byte) and answers
// 0 past the end, so no parser can read outside the bytes it was given.
#include "zorbel3/core/number.h"

#include <cmath>
#include <limits>

#include "zorbel3/core/ctype.h"
#include "zorbel3/core/text.h"

namespace {

constexpr int64_t kLargestInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kSmallestInt64 = std::numeric_limits<int64_t>::min();

// The numeric characters of a text in one of the three encodings.
class NumericText {
 public:
  NumericText(const char* text, int length, uint8_t encoding) {
    bytes_ = reinterpret_cast<const unsigned char*>(text);
    if (length < 0 || text == nullptr) length = 0;
    if (encoding == 1 || encoding == 0) {
      step_ = 1;
      pos_ = 0;
      end_ = length;
      return;
    }
    // UTF-16: the text ends at the first unit whose high byte is not zero; such a
    // unit before the end makes the text not numeric. Little-endian units have
    // their high byte at odd offsets, big-endian ones at even offsets.
    step_ = 2;
    const int highFirst = encoding == 2 ? 1 : 0;
    int high = highFirst;
    while (high < length && bytes_[high] == 0) high += 2;
    notNumeric_ = high < length;
    int unitsKept = (high - highFirst) / 2;
    if (unitsKept > length / 2) unitsKept = length / 2;  // an odd last byte has no partner
    pos_ = encoding == 2 ? 0 : 1;                        // the low byte of the first unit
    end_ = pos_ + 2 * unitsKept;
  }

  bool atEnd() const { return pos_ >= end_; }
  // The current character, 0 at the end.
  unsigned char peek() const { return pos_ < end_ ? bytes_[pos_] : 0; }
  void advance() { pos_ += step_; }
  bool notNumeric() const { return notNumeric_; }

  void skipSpaces() {
    while (!atEnd() && zorbel3Isspace(peek())) advance();
  }
  bool digitHere() const { return !atEnd() && zorbel3Isdigit(peek()); }

 private:
  const unsigned char* bytes_ = nullptr;
  int pos_ = 0;
  int end_ = 0;
  int step_ = 1;
  bool notNumeric_ = false;
};

// Significand * 10^exponent, the exponent given as its sign and its magnitude
// (not 0), in extended precision, so that the one rounding to double happens
// last.
double scaleSignificand(int64_t significand, int exponentSign, int magnitude) {
  const long double s = static_cast<long double>(significand);
  long double scale = 1.0L;
  if (magnitude < 308) {
    while (magnitude % 22 != 0) {
      scale *= 1.0e+1L;
      magnitude--;
    }
    while (magnitude > 0) {
      scale *= 1.0e+22L;
      magnitude -= 22;
    }
    return static_cast<double>(exponentSign < 0 ? s / scale : s * scale);
  }
  if (magnitude < 342) {
    while (magnitude % 308 != 0) {
      scale *= 1.0e+1L;
      magnitude--;
    }
    // The last factor of 1e308 is applied in double precision, where it
    // overflows or underflows exactly as a double computation should.
    double partial = static_cast<double>(exponentSign < 0 ? s / scale : s * scale);
    return exponentSign < 0 ? partial / 1.0e+308 : partial * 1.0e+308;
  }
  return exponentSign < 0
             ? 0.0 * static_cast<double>(significand)
             : static_cast<double>(significand) * std::numeric_limits<double>::infinity();
}

// Compares 19 decimal digits with 9223372036854775808 (2^63): negative when
// smaller, 0 when equal, positive when larger.
int compareWithTwoToThe63(const unsigned char digits[19]) {
  static constexpr char kPow63[] = "9223372036854775808";
  for (int i = 0; i < 19; i++) {
    const int diff = digits[i] - kPow63[i];
    if (diff != 0) return diff;
  }
  return 0;
}

}  // namespace

int zorbel3AtoF(const char* text, double* result, int length, uint8_t encoding) {
  *result = 0.0;
  NumericText z(text, length, encoding);
  z.skipSpaces();
  if (z.atEnd()) return 0;

  int sign = 1;
  if (z.peek() == '-') {
    sign = -1;
    z.advance();
  } else if (z.peek() == '+') {
    z.advance();
  }

  // The significand takes digits while another one cannot overflow it; the
  // rest only move the decimal exponent.
  constexpr int64_t kSignificandBound = (kLargestInt64 - 9) / 10;
  int64_t significand = 0;
  int digitCount = 0;
  int adjustment = 0;
  while (z.digitHere() && significand < kSignificandBound) {
    significand = significand * 10 + (z.peek() - '0');
    z.advance();
    digitCount++;
  }
  while (z.digitHere()) {
    z.advance();
    digitCount++;
    adjustment++;
  }
  if (!z.atEnd() && z.peek() == '.') {
    z.advance();
    while (z.digitHere() && significand < kSignificandBound) {
      significand = significand * 10 + (z.peek() - '0');
      z.advance();
      digitCount++;
      adjustment--;
    }
    while (z.digitHere()) {
      z.advance();
      digitCount++;
    }
  }

  int exponent = 0;
  int exponentSign = 1;
  bool exponentValid = true;
  if (!z.atEnd() && (z.peek() == 'e' || z.peek() == 'E')) {
    z.advance();
    exponentValid = false;
    if (!z.atEnd() && z.peek() == '-') {
      exponentSign = -1;
      z.advance();
    } else if (!z.atEnd() && z.peek() == '+') {
      z.advance();
    }
    while (z.digitHere()) {
      exponent = exponent < 10000 ? exponent * 10 + (z.peek() - '0') : 10000;
      z.advance();
      exponentValid = true;
    }
  }
  z.skipSpaces();

  // |exponent| <= 10000 and |adjustment| <= the text length, so this fits.
  int64_t total = static_cast<int64_t>(exponent) * exponentSign + adjustment;
  if (significand == 0) {
    *result = sign < 0 ? -0.0 : 0.0;
  } else {
    // Move powers of ten between the exponent and the significand while that
    // is exact, so that small exponents need no floating-point scaling.
    while (total > 0 && significand < kLargestInt64 / 10) {
      significand *= 10;
      total--;
    }
    while (total < 0 && significand % 10 == 0) {
      significand /= 10;
      total++;
    }
    significand *= sign;
    if (total == 0) {
      *result = static_cast<double>(significand);
    } else {
      const int64_t magnitude64 = total < 0 ? -total : total;
      const int magnitude = magnitude64 > 100000 ? 100000 : static_cast<int>(magnitude64);
      *result = scaleSignificand(significand, total < 0 ? -1 : 1, magnitude);
    }
  }
  return z.atEnd() && digitCount > 0 && exponentValid && !z.notNumeric() ? 1 : 0;
}

int zorbel3Atoi64(const char* text, int64_t* result, int length, uint8_t encoding) {
  NumericText z(text, length, encoding);
  z.skipSpaces();
  bool negative = false;
  if (!z.atEnd()) {
    if (z.peek() == '-') {
      negative = true;
      z.advance();
    } else if (z.peek() == '+') {
      z.advance();
    }
  }
  bool sawZero = false;
  while (!z.atEnd() && z.peek() == '0') {
    z.advance();
    sawZero = true;
  }
  uint64_t value = 0;
  int digits = 0;
  unsigned char first19[19];
  while (z.digitHere()) {
    // Nineteen digits always fit in 64 unsigned bits; a twentieth makes the
    // value at least 10^19, beyond every 64-bit integer, so the digits after
    // it only need counting. Accumulating them would wrap the value around.
    if (digits < 19) {
      first19[digits] = z.peek();
      value = value * 10 + static_cast<uint64_t>(z.peek() - '0');
    }
    digits++;
    z.advance();
  }
  if (digits > 19 || value > static_cast<uint64_t>(kLargestInt64)) {
    *result = negative ? kSmallestInt64 : kLargestInt64;
  } else if (negative) {
    *result = -static_cast<int64_t>(value);
  } else {
    *result = static_cast<int64_t>(value);
  }
  if (!z.atEnd() || (digits == 0 && !sawZero) || digits > 19 || z.notNumeric()) return 1;
  if (digits < 19) return 0;
  const int comparison = compareWithTwoToThe63(first19);
  if (comparison < 0) return 0;
  if (comparison > 0) return 1;
  return negative ? 0 : 2;
}

int zorbel3GetInt32(const char* text, int* result) {
  if (text == nullptr) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  bool negative = false;
  if (p[0] == '-') {
    negative = true;
    p++;
  } else if (p[0] == '+') {
    p++;
  } else if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && zorbel3Isxdigit(p[2])) {
    p += 2;
    while (p[0] == '0') p++;
    uint32_t value = 0;
    int i = 0;
    for (; i < 8 && zorbel3Isxdigit(p[i]); i++) value = value * 16 + zorbel3HexToInt(p[i]);
    if ((value & 0x80000000U) != 0 || zorbel3Isxdigit(p[i])) return 0;
    *result = static_cast<int>(value);
    return 1;
  }
  while (p[0] == '0') p++;
  int64_t value = 0;
  int i = 0;
  for (; i < 11 && zorbel3Isdigit(p[i]); i++) value = value * 10 + (p[i] - '0');
  if (i > 10) return 0;
  if (value - (negative ? 1 : 0) > 2147483647) return 0;
  *result = static_cast<int>(negative ? -value : value);
  return 1;
}

int zorbel3DecOrHexToI64(const char* text, int64_t* result) {
  if (text == nullptr) return 1;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    int start = 2;
    while (p[start] == '0') start++;
    uint64_t value = 0;
    int k = start;
    for (; zorbel3Isxdigit(p[k]); k++) value = value * 16 + zorbel3HexToInt(p[k]);
    *result = static_cast<int64_t>(value);  // two's complement: 0xFFFF... is -1
    return p[k] == 0 && k - start <= 16 ? 0 : 1;
  }
  return zorbel3Atoi64(text, result, zorbel3Strlen30(text), 1);
}
