// Assertions and error helpers shared by every layer of the engine.
//
// ZORBEL_ASSERT states a programmer's invariant: it is checked in the sanitizer
// (debug) build and compiled out of Release. It is never used on user input, file
// bytes or OS results; those are errors, reported with a result code. A corrupt
// file in particular is reported through zorbel::corruptError(), which records
// the source line of the check that found it.
#pragma once

#include <source_location>

#include "zorbel3/zorbel3.h"

namespace zorbel {

// Prints the failed condition and its location to standard error and aborts.
[[noreturn]] void assertFailed(const char* condition, const char* what, const char* file, int line);

// Reports an unreachable point that was reached; aborts in every build, since
// going on would run code on a state the program cannot be in.
[[noreturn]] void unreachable(const char* file, int line);

// Records a corruption, misuse or open failure found at `where` and returns the
// result code that reports it (ZORBEL_CORRUPT, ZORBEL_MISUSE, ZORBEL_CANTOPEN).
// Each report is logged as "<kind> at line <n> of [<source id>]".
[[nodiscard]] int corruptError(std::source_location where = std::source_location::current());
[[nodiscard]] int misuseError(std::source_location where = std::source_location::current());
[[nodiscard]] int cantOpenError(std::source_location where = std::source_location::current());

// The source line of the most recent report made by the three helpers above, 0
// before the first. Tests use it to check that a fault was detected where expected.
int lastReportedErrorLine();

// Marks a result code that is deliberately ignored. Every use carries a comment
// saying why ignoring it is safe.
inline void ignoreResult(int /*resultCode*/) {}

}  // namespace zorbel

#if defined(ZORBEL_DEBUG) && ZORBEL_DEBUG
#define ZORBEL_ASSERT(cond, what) \
  ((cond) ? static_cast<void>(0) : ::zorbel::assertFailed(#cond, what, __FILE__, __LINE__))
#else
// The condition stays visible to the compiler (no unused-variable warnings) but
// is never evaluated.
#define ZORBEL_ASSERT(cond, what) static_cast<void>(sizeof(static_cast<bool>(cond)))
#endif

#define ZORBEL_UNREACHABLE() ::zorbel::unreachable(__FILE__, __LINE__)
