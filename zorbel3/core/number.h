// Conversion of numeric text to 64-bit integers, 32-bit integers and doubles.
//
// The parsers are exact and locale-independent. The text is given as bytes with
// a length and an encoding (1 UTF-8, 2 UTF-16LE, 3 UTF-16BE); UTF-16 text is
// read through the low byte of each unit and ends at the first unit whose high
// byte is nonzero, which also marks the whole text as not numeric. No parser
// reads outside the bytes it is given (the NUL-terminated ones stop at the
// terminator).
//
// All functions are pure: no allocation, no global state, any thread.
#pragma once

#include <cstdint>
#include <cstring>

// Text to double. Stores the value of the longest numeric prefix in *result
// (0.0 when there is none) and returns 1 only when the whole text (blanks
// around the number allowed) is a well-formed number: at least one digit, an
// exponent with digits when "e" is present. The value is the double nearest
// to the significant digits kept (the first 18 or 19; later ones only count
// as powers of ten) times their power of ten, ties to the even one, so that
// any double written with 17 significant digits reads back as itself.
// Overflow gives an infinity, underflow a signed zero.
[[nodiscard]] int zorbel3AtoF(const char* text, double* result, int length, uint8_t encoding);

// Text to 64-bit integer. Leading blanks and one sign are skipped, then leading
// zeros; the digits are accumulated. Stores the value (clamped to the 64-bit
// range when it does not fit) and returns:
//   0  the text is exactly an integer that fits;
//   1  trailing text (blanks included), no digits at all, more than 19
//      significant digits, a value beyond the range, or UTF-16 text that is not
//      numeric;
//   2  exactly 9223372036854775808 without a minus sign (stored as the largest
//      64-bit integer), which fits only when negated.
[[nodiscard]] int zorbel3Atoi64(const char* text, int64_t* result, int length, uint8_t encoding);

// NUL-terminated text that begins with an integer fitting in 32 bits (optional
// sign; without a sign "0x"/"0X" and a hex digit selects at most 8 hex digits
// with bit 31 clear). Text after the number is ignored; no digits read as 0.
// Returns 1 and stores the value, or 0 (nothing stored) when it does not fit.
[[nodiscard]] int zorbel3GetInt32(const char* text, int* result);

// NUL-terminated decimal (through zorbel3Atoi64 over the whole text) or
// hexadecimal ("0x"/"0X", at most 16 significant digits, two's complement,
// nothing after them) text to a 64-bit integer. Returns 0 on success with the
// value stored, nonzero otherwise (the value stored is then unspecified).
[[nodiscard]] int zorbel3DecOrHexToI64(const char* text, int64_t* result);

// Value of a hexadecimal digit (0-9, a-f, A-F); other bytes give their low four
// bits after the same mapping.
inline uint8_t zorbel3HexToInt(int digit) {
  digit += 9 * (1 & (digit >> 6));
  return static_cast<uint8_t>(digit & 0xF);
}

// True for a NaN (tested on the bit pattern, so it holds under any
// floating-point optimisation setting).
inline bool zorbel3IsNaN(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return (bits & 0x7FF0000000000000ULL) == 0x7FF0000000000000ULL &&
         (bits & 0x000FFFFFFFFFFFFFULL) != 0;
}
