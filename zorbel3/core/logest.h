// Logarithmic estimates ("LogEst"), the unit of every planner cost.
//
// A LogEst L is a 16-bit signed number that stands for 2^(L/10): 0 is 1, 10 is
// 2, 33 is about 10, 66 about 100, and negative values stand for fractions.
// Multiplying estimates is adding LogEsts; zorbel3LogEstAdd gives the LogEst of
// a sum. The conversions are coarse by design (about 7% error) and exact on
// powers of two.
//
// All functions are pure: no allocation, no global state, any thread.
#pragma once

#include <cstdint>

using LogEst = int16_t;

// LogEst of `value`; 0 for values below 2.
LogEst zorbel3LogEst(uint64_t value);

// LogEst of the sum of the numbers that `a` and `b` stand for.
LogEst zorbel3LogEstAdd(LogEst a, LogEst b);

// LogEst of a non-negative double: 0 at most 1, the LogEst of its integer part
// up to 2e9, and above that 10 x (its binary exponent field - 1022).
LogEst zorbel3LogEstFromDouble(double value);

// The integer that `estimate` stands for, rounded down (0 for estimates below
// 0, the largest 64-bit integer when it would not fit).
uint64_t zorbel3LogEstToInt(LogEst estimate);
