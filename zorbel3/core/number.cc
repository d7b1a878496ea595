// Numeric text to 64-bit integers, 32-bit integers and doubles.
//
// The text parsers walk a NumericText view instead of raw pointers: it hides
// the UTF-16 stepping (the low byte of each unit, every other byte) and answers
// 0 past the end, so no parser can read outside the bytes it was given.
#include "zorbel3/core/number.h"

#include <cmath>
#include <limits>

#include "zorbel3/core/assert.h"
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

// Text to double is exact: the digits kept (at most 19, so the significand is
// below 2^63) times a power of ten is rounded once, to the nearest double, ties
// to even, as IEEE arithmetic would round it. That is what lets every double
// the engine writes with 17 significant digits read back as itself. Three
// steps get there:
//   - a significand of at most 53 bits with a power of ten up to 10^22 is one
//     exact double operation (both operands are exact doubles);
//   - otherwise an estimate in extended precision, off by a few parts in 2^64,
//     settles the result when its bits below a double's precision are far
//     from a midpoint between two doubles (nearly always);
//   - otherwise exact integer comparisons of the decimal value with the
//     midpoints between the rounded estimate and its neighbours move it to the
//     right double.
// Rounding the estimate alone, the cheap alternative, is off by one ulp near
// midpoints and, in the subnormal range, where the estimate is rounded twice,
// by whole values (the smallest subnormal read as zero).

// A nonnegative integer of up to kBigLimbs 32-bit limbs (1280 bits), little
// end first: enough for the comparisons below, whose largest operand is a
// 55-bit midpoint times 10^342 (1192 bits) or a 63-bit significand times
// 2^1076 (1139 bits).
constexpr int kBigLimbs = 40;

class BigUnsigned {
 public:
  explicit BigUnsigned(uint64_t value) {
    limbs_[0] = static_cast<uint32_t>(value);
    limbs_[1] = static_cast<uint32_t>(value >> 32);
    used_ = limbs_[1] != 0 ? 2 : limbs_[0] != 0 ? 1 : 0;
  }

  void multiply(uint32_t factor) {
    uint64_t carry = 0;
    for (int i = 0; i < used_; i++) {
      const uint64_t product = uint64_t{limbs_[i]} * factor + carry;
      limbs_[i] = static_cast<uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0) push(static_cast<uint32_t>(carry));
  }

  void multiplyByPowerOfTen(int exponent) {
    static constexpr uint32_t kSmallPowers[9] = {1,      10,      100,      1000,     10000,
                                                 100000, 1000000, 10000000, 100000000};
    for (; exponent >= 9; exponent -= 9) multiply(1000000000);
    if (exponent > 0) multiply(kSmallPowers[exponent]);
  }

  void shiftLeft(int bits) {
    if (used_ == 0) return;
    const int part = bits % 32;
    if (part != 0) {
      uint32_t carry = 0;
      for (int i = 0; i < used_; i++) {
        const uint32_t limb = limbs_[i];
        limbs_[i] = (limb << part) | carry;
        carry = limb >> (32 - part);
      }
      if (carry != 0) push(carry);
    }
    const int whole = bits / 32;
    if (whole != 0) {
      ZORBEL_ASSERT(used_ + whole <= kBigLimbs, "big integer too small for the conversion");
      std::memmove(limbs_ + whole, limbs_, sizeof(uint32_t) * static_cast<size_t>(used_));
      std::memset(limbs_, 0, sizeof(uint32_t) * static_cast<size_t>(whole));
      used_ += whole;
    }
  }

  // Negative, 0 or positive as this is below, equal to or above `other`.
  int compare(const BigUnsigned& other) const {
    if (used_ != other.used_) return used_ < other.used_ ? -1 : 1;
    for (int i = used_ - 1; i >= 0; i--) {
      if (limbs_[i] != other.limbs_[i]) return limbs_[i] < other.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

 private:
  void push(uint32_t limb) {
    ZORBEL_ASSERT(used_ < kBigLimbs, "big integer too small for the conversion");
    limbs_[used_++] = limb;
  }

  uint32_t limbs_[kBigLimbs];
  int used_;
};

// Compares significand * 10^exponent with multiple * 2^binaryExponent exactly.
int compareDecimalWithBinary(uint64_t significand, int exponent, uint64_t multiple,
                             int binaryExponent) {
  BigUnsigned decimal(significand);
  BigUnsigned binary(multiple);
  if (exponent >= 0) {
    decimal.multiplyByPowerOfTen(exponent);
  } else {
    binary.multiplyByPowerOfTen(-exponent);
  }
  if (binaryExponent >= 0) {
    binary.shiftLeft(binaryExponent);
  } else {
    decimal.shiftLeft(-binaryExponent);
  }
  return decimal.compare(binary);
}

// The smallest exponent for which significand * 10^exponent can round to a
// nonzero double: below it the value is under 2^63 * 10^-343, less than half
// the smallest subnormal (2^-1075, about 2.47e-324).
constexpr int kSmallestExponent = -342;
// The largest exponent for which it can stay finite: 10^309 is beyond the
// largest double for any significand of at least 1.
constexpr int kLargestExponent = 308;

constexpr uint64_t kHiddenBit = uint64_t{1} << 52;

// A positive finite double as mantissa * 2^exponent: mantissa below 2^53, and
// at least 2^52 unless the value is subnormal (exponent -1074 then).
struct BinaryValue {
  uint64_t mantissa;
  int exponent;
};

BinaryValue decompose(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  const int biased = static_cast<int>(bits >> 52);
  const uint64_t fraction = bits & (kHiddenBit - 1);
  if (biased == 0) return {fraction, -1074};
  return {fraction | kHiddenBit, biased - 1075};
}

// True when rounding `scaled`, an estimate in extended precision off by at
// most 16 units in its last place, gives the same double as rounding the
// exact value would: the estimate is a normal double's worth and its 11 bits
// below a double's precision are far from the midpoint between two doubles,
// so the exact value lies on the same side of it. That holds for all but
// about one estimate in sixteen, which then take the exact comparisons.
bool settledByEstimate(long double scaled) {
  if constexpr (std::numeric_limits<long double>::digits != 64) {
    return false;  // no extended precision: the estimate settles nothing
  } else {
    if (!(scaled >= static_cast<long double>(std::numeric_limits<double>::min()) &&
          scaled <= static_cast<long double>(std::numeric_limits<double>::max()))) {
      return false;  // subnormal, zero or beyond the range: rounded elsewhere
    }
    int binaryExponent;
    const long double fraction = std::frexp(scaled, &binaryExponent);
    const auto bits = static_cast<uint64_t>(std::ldexp(fraction, 64));
    constexpr int kMargin = 64;  // four times the error bound
    const int belowDouble = static_cast<int>(bits & 0x7FF);
    return belowDouble < 0x400 - kMargin || belowDouble > 0x400 + kMargin;
  }
}

// The double nearest to significand * 10^exponent (ties to even), for a
// significand of at least 1 and below 2^63 and an exponent other than 0.
double nearestDouble(uint64_t significand, int exponent) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  if (exponent < kSmallestExponent) return 0.0;
  if (exponent > kLargestExponent) return kInfinity;
  static constexpr double kExactPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (significand <= kHiddenBit * 2 && exponent >= -22 && exponent <= 22) {
    const double exact = static_cast<double>(significand);
    return exponent < 0 ? exact / kExactPowers[-exponent] : exact * kExactPowers[exponent];
  }

  // The estimate. Every power of ten up to 10^27 is exact in extended
  // precision, so the scale gathers at most 15 roundings of a part in 2^64.
  long double scale = 1.0L;
  int magnitude = exponent < 0 ? -exponent : exponent;
  for (; magnitude >= 22; magnitude -= 22) scale *= 1.0e+22L;
  scale *= static_cast<long double>(kExactPowers[magnitude]);
  const long double extended = static_cast<long double>(significand);
  const long double scaled = exponent < 0 ? extended / scale : extended * scale;
  if (settledByEstimate(scaled)) return static_cast<double>(scaled);
  double estimate = static_cast<double>(scaled);
  const double largest = std::numeric_limits<double>::max();
  const double smallest = std::numeric_limits<double>::denorm_min();
  if (estimate > largest) estimate = largest;
  if (estimate < smallest) estimate = smallest;

  // Walk to the double whose rounding interval holds the value. The estimate
  // is off by at most an ulp or two, so this takes a step or two at most.
  for (;;) {
    const BinaryValue here = decompose(estimate);
    const bool odd = (here.mantissa & 1) != 0;
    // The midpoint with the next double up is (2m + 1) * 2^(e - 1), also when
    // the next one starts a new binade.
    int above =
        compareDecimalWithBinary(significand, exponent, 2 * here.mantissa + 1, here.exponent - 1);
    if (above > 0 || (above == 0 && odd)) {
      if (estimate == largest) return kInfinity;
      estimate = std::nextafter(estimate, kInfinity);
      continue;
    }
    // The midpoint with the next double down; at the bottom of a binade of
    // normal values the one below has an exponent one lower.
    const bool binadeStart = here.mantissa == kHiddenBit && here.exponent > -1074;
    int below = binadeStart ? compareDecimalWithBinary(significand, exponent, 4 * here.mantissa - 1,
                                                       here.exponent - 2)
                            : compareDecimalWithBinary(significand, exponent, 2 * here.mantissa - 1,
                                                       here.exponent - 1);
    if (below < 0 || (below == 0 && odd)) {
      if (estimate == smallest) return 0.0;
      estimate = std::nextafter(estimate, 0.0);
      continue;
    }
    return estimate;
  }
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
    // is exact, so that small exponents need no scaling at all.
    while (total > 0 && significand < kLargestInt64 / 10) {
      significand *= 10;
      total--;
    }
    while (total < 0 && significand % 10 == 0) {
      significand /= 10;
      total++;
    }
    double magnitude;
    if (total == 0) {
      magnitude = static_cast<double>(significand);
    } else {
      // Far outside the range of doubles every exponent gives the same zero or
      // infinity, so clamping keeps it an int.
      const int clamped = total < -100000  ? -100000
                          : total > 100000 ? 100000
                                           : static_cast<int>(total);
      magnitude = nearestDouble(static_cast<uint64_t>(significand), clamped);
    }
    *result = sign < 0 ? -magnitude : magnitude;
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
