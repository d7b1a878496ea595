// The built-in SQL functions: the core scalar and aggregate functions, the
// LIKE and GLOB pattern matcher behind them, and the date and time functions.
//
// The functions are described by static tables of `Funcdef` records that
// library initialisation inserts into the built-in function registry
// (api/func.h); after that the tables are only read. The implementations are
// reached through the interpreter's function-call and aggregate opcodes and
// report through the function-context interface (zorbel3_result_*).
//
// This is the only header of func/ that other subsystems include.
//
// Thread rules: the registration functions run during library
// initialisation under the init mutex (zorbel3RegisterLikeFunctions under the
// connection's mutex); the implementations run inside a statement under the
// connection's mutex.
#pragma once

#include <cstdint>

#include "zorbel3/api/func.h"
#include "zorbel3/zorbel3.h"

// What a LIKE-style pattern function matches with: the user data of every
// definition that carries FUNC_LIKE points to one of these (the query planner
// reads the wildcard characters from it to derive index ranges).
struct PatternInfo {
  uint8_t matchAll;  // '%' or '*'
  uint8_t matchOne;  // '_' or '?'
  uint8_t matchSet;  // '[' for GLOB's character sets; 0 for LIKE (no sets)
  uint8_t noCase;    // ASCII letters compare without regard to case
};

// The GLOB, case-insensitive LIKE and case-sensitive LIKE pattern information.
extern const PatternInfo zorbel3GlobInfo;
extern const PatternInfo zorbel3LikeInfoNorm;
extern const PatternInfo zorbel3LikeInfoAlt;

// Results of zorbel3PatternCompare.
inline constexpr int kPatternMatch = 0;
inline constexpr int kPatternNoMatch = 1;
// No match, and none is possible at any later starting point of the string
// either: the callers scanning for a wildcard's continuation stop at once.
inline constexpr int kPatternNoWildcardMatch = 2;

// Matches the NUL-terminated UTF-8 `text` against `pattern` under `info`, with
// `escape` as LIKE's escape character (a code point; 0 for none) or, for GLOB,
// the set-opening character '['. Malformed UTF-8 is read leniently and never
// past the terminator. The work is bounded by about (pattern length) x (text
// length) character steps whatever the pattern: a scan for what follows a
// wildcard that reaches the end of the text ends every enclosing scan too.
// Returns kPatternMatch, kPatternNoMatch or kPatternNoWildcardMatch.
int zorbel3PatternCompare(const unsigned char* pattern, const unsigned char* text,
                          const PatternInfo* info, uint32_t escape);

// Inserts the core built-in functions (the 59 definitions of "abs" ... "zorbel_version")
// into the built-in function registry.
// Requires: library initialisation, with the init mutex held and the registry
// reset; called after zorbel3RegisterDateTimeFunctions.
void zorbel3RegisterCoreFunctions();

// Inserts the eight date and time functions (julianday, date, time, datetime,
// strftime, current_time, current_timestamp, current_date) into the built-in
// function registry. Requires: as zorbel3RegisterCoreFunctions.
void zorbel3RegisterDateTimeFunctions();

// PRAGMA case_sensitive_like: registers "like" (2 and 3 arguments) and "glob"
// (2 arguments) as functions of `db` with case-sensitive (`caseSensitive`) or
// case-insensitive LIKE pattern information, and marks the connection's
// 2-argument definitions as LIKE-style (FUNC_LIKE | FUNC_CASE on "glob";
// FUNC_LIKE, plus FUNC_CASE when case-sensitive, on "like") for the planner.
// Returns ZORBEL_OK, ZORBEL_BUSY (a statement is active; message set) or
// ZORBEL_NOMEM. Requires: the connection's mutex is held.
[[nodiscard]] int zorbel3RegisterLikeFunctions(zorbel3* db, bool caseSensitive);
