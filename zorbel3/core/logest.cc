// Logarithmic estimates: conversion from integers and doubles, and addition.
#include "zorbel3/core/logest.h"

#include <cstring>

LogEst zorbel3LogEst(uint64_t value) {
  // Eight entries give 10 * log2 of 8..15 relative to 8 (rounded), which with
  // the power-of-two part y is all the precision a cost needs.
  static constexpr LogEst kFraction[] = {0, 2, 3, 5, 6, 7, 8, 9};
  if (value < 2) return 0;
  int y = 40;
  if (value < 8) {
    while (value < 8) {
      y -= 10;
      value <<= 1;
    }
  } else {
    while (value > 255) {
      y += 40;
      value >>= 4;
    }
    while (value > 15) {
      y += 10;
      value >>= 1;
    }
  }
  return static_cast<LogEst>(kFraction[value & 7] + y - 10);
}

LogEst zorbel3LogEstAdd(LogEst a, LogEst b) {
  // kCorrection[d] is 10 * log2(1 + 2^(-d/10)), rounded: what the smaller term
  // adds to the larger when they are d apart.
  static constexpr unsigned char kCorrection[] = {10, 10, 9, 9, 8, 8, 7, 7, 7, 6, 6, 6, 5, 5, 5, 4,
                                                  4,  4,  4, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2};
  static_assert(sizeof(kCorrection) == 32);
  const int larger = a >= b ? a : b;
  const int difference = a >= b ? a - b : b - a;
  if (difference > 49) return static_cast<LogEst>(larger);
  if (difference > 31) return static_cast<LogEst>(larger + 1);
  return static_cast<LogEst>(larger + kCorrection[difference]);
}

LogEst zorbel3LogEstFromDouble(double value) {
  if (!(value > 1.0)) return 0;  // also NaN
  if (value <= 2000000000.0) return zorbel3LogEst(static_cast<uint64_t>(value));
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  const int exponentField = static_cast<int>((bits >> 52) & 0x7FF);
  return static_cast<LogEst>((exponentField - 1022) * 10);
}

uint64_t zorbel3LogEstToInt(LogEst estimate) {
  if (estimate < 0) return 0;
  // 2^(e/10) = 2^(e div 10) * 2^((e mod 10)/10); the second factor times 8 is
  // tabulated (8 * 2^(k/10) rounded down), then the power of two shifts it.
  static constexpr uint64_t kEighths[] = {8, 8, 9, 9, 10, 11, 12, 12, 13, 14};
  const int whole = estimate / 10;
  const uint64_t mantissa = kEighths[estimate % 10];
  if (whole > 62) return 0x7FFFFFFFFFFFFFFFULL;
  return whole >= 3 ? mantissa << (whole - 3) : mantissa >> (3 - whole);
}
