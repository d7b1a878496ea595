// The formatting engine: the string accumulator (StrAccum) and the printf-style
// formatter that writes into it.
//
// The engine never uses the C library's printf: every formatted text (error
// messages, SQL built at run time, numbers rendered as text, the printf() SQL
// function, the log) goes through zorbel3VXPrintf, whose output is the same on
// every machine and in every locale. Besides the usual conversions it has %q,
// %Q and %w (quote text for SQL), %z (append and free a string), %r
// (ordinals), and, for internal callers only, %T (a token) and %S (a FROM-list
// item).
//
// Accumulator invariants:
//  - text[0 .. len) holds the text so far; len < capacity whenever capacity > 0,
//    so there is always room for the terminator that finishing writes.
//  - text is initialBuf until the first growth; then it is heap memory owned by
//    the accumulator (flag kPrintfMalloced) from db's allocator (the global one
//    when db is null). initialBuf is never freed here.
//  - once error is set (kStrAccumNoMem or kStrAccumTooBig), capacity is 0 and
//    every further append is ignored. With growth allowed (maxSize > 0) the text
//    was discarded when the error was recorded; with a fixed buffer
//    (maxSize == 0) it keeps what fitted.
// Thread rules: the formatter keeps no global state; an accumulator belongs to
// one thread (and to its connection's thread when db is set).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "zorbel3/core/token.h"
#include "zorbel3/zorbel3.h"

struct SrcList;  // FROM list of a query (query layer); only printed by "%S"

// Values of StrAccum::error.
inline constexpr uint8_t kStrAccumNoMem = 1;   // an allocation failed
inline constexpr uint8_t kStrAccumTooBig = 2;  // the text would exceed maxSize

// Bits of StrAccum::flags.
inline constexpr uint8_t kPrintfInternal = 0x01;  // %T and %S are allowed
inline constexpr uint8_t kPrintfSqlFunc = 0x02;   // arguments come from SQL values
inline constexpr uint8_t kPrintfMalloced = 0x04;  // text is heap memory owned here

// Size of the stack buffer the formatting entry points start in; short results
// never touch the heap until the final copy.
inline constexpr int kPrintfStackBytes = 70;
// Size of the fixed buffer zorbel3_log formats into (longer messages are cut).
inline constexpr int kLogBufferBytes = 210;
// Largest text zorbel3_mprintf and zorbel3_vmprintf build.
inline constexpr int kMprintfMaxBytes = 1000000000;

struct StrAccum {
  zorbel3* db;        // allocator and length limit; null means the global allocator
  char* initialBuf;   // buffer given at initialisation; never freed here
  char* text;         // current text: initialBuf until the first growth
  uint32_t len;       // bytes of text so far (no terminator counted)
  uint32_t capacity;  // bytes available in text; 0 once an error is recorded
  uint32_t maxSize;   // largest size text may grow to; 0: fixed buffer, truncate
  uint8_t error;      // 0, kStrAccumNoMem or kStrAccumTooBig
  uint8_t flags;      // kPrintf* bits
};

// The SQL-argument cursor of the printf() SQL function: with kPrintfSqlFunc
// set in the accumulator's flags, the argument list of zorbel3VXPrintf holds
// exactly one item, a pointer to this record, and each directive takes the next
// value. Missing values read as 0, 0.0 or no text.
struct PrintfArguments {
  int argCount;            // number of values
  int usedCount;           // values already taken
  zorbel3_value** values;  // the values (owned by the caller)
};

// Sets up `acc` over `buffer` (`capacity` bytes, may be null with capacity 0).
// `maxSize` 0 makes a fixed buffer that silently truncates; otherwise the text
// grows through db's allocator (global for null `db`) up to `maxSize` bytes.
void zorbel3StrAccumInit(StrAccum* acc, zorbel3* db, char* buffer, int capacity, int maxSize);

// Appends the formatted text of `format` with `args` to `acc`. Never fails by
// code: an out-of-memory or too-big condition is recorded in acc->error, after
// which nothing more is appended (the arguments are still consumed, so every
// "%z" string is freed). A
// conversion letter the engine does not know (or the end of the format right
// after the flags, width and precision) ends the output silently, as do %T and
// %S without kPrintfInternal. A null format appends nothing.
// Requires: with kPrintfSqlFunc, args holds one PrintfArguments*.
void zorbel3VXPrintf(StrAccum* acc, const char* format, va_list args);
// As zorbel3VXPrintf with a variable argument list.
void zorbel3XPrintf(StrAccum* acc, const char* format, ...);

// Appends `length` bytes of `bytes` (as many as fit with a fixed buffer).
// Requires: length >= 0; `bytes` does not point into acc's own text.
void zorbel3StrAccumAppend(StrAccum* acc, const char* bytes, int length);
// Appends NUL-terminated `text`; null appends nothing.
void zorbel3StrAccumAppendAll(StrAccum* acc, const char* text);
// Appends `count` copies of `byte` (nothing when count <= 0).
void zorbel3AppendChar(StrAccum* acc, int count, char byte);

// Makes room for `needed` more bytes. Called by the appenders when len + needed
// would reach capacity. Returns how many of the bytes may now be written: all of
// them after a successful growth, what still fits (leaving room for the
// terminator) with a fixed buffer, which also records kStrAccumTooBig, or 0
// after an error (growth beyond maxSize resets the text and records
// kStrAccumTooBig; a failed allocation resets it and records kStrAccumNoMem).
int zorbel3StrAccumEnlarge(StrAccum* acc, int needed);

// Terminates the text and returns it. With growth allowed the result is heap
// memory from acc's allocator that the caller owns (free with zorbel3DbFree on
// acc->db, or zorbel3_free when db is null); with a fixed buffer it is the
// buffer itself. Returns null when the accumulator has no text (never had a
// buffer, or an error discarded it); a failed final copy records
// kStrAccumNoMem and returns null. Ownership of heap text passes to the caller
// (a later zorbel3StrAccumReset frees nothing); `acc` must not be appended to.
[[nodiscard]] char* zorbel3StrAccumFinish(StrAccum* acc);

// Frees heap text (never initialBuf) and forgets it: text becomes null, len and
// capacity 0. error and the other fields are kept.
void zorbel3StrAccumReset(StrAccum* acc);

// Formats into a new string from `db`'s allocator with the internal
// conversions allowed; the text may grow to the connection's length limit.
// Returns the string (free with zorbel3DbFree(db, ...)) or null; on out of
// memory the connection's fault is raised. A too-long result also gives null.
// A null `db` formats with the global allocator and the zorbel3_mprintf limit.
[[nodiscard]] char* zorbel3MPrintf(zorbel3* db, const char* format, ...);
[[nodiscard]] char* zorbel3VMPrintf(zorbel3* db, const char* format, va_list args);

// Names of item `index` of a FROM list, printed by "%S": the database qualifier
// (null when the item has none) and the table name (may be null). The query
// layer, which owns SrcList, defines it.
void zorbel3SrcListItemNames(const SrcList* list, int index, const char** database,
                             const char** table);
