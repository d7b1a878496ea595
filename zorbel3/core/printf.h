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

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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

// ---------------------------------------------------------------------------
// Compile-time checking of formats
//
// The engine's printf-like functions (zorbel3MPrintf, zorbel3XPrintf,
// zorbel3ErrorWithMsg, zorbel3ErrorMsg, zorbel3VdbeError) take their format as
// a zorbel::FormatString, which a string literal converts to at compile time
// after checking each directive, the engine's own (%q, %Q, %w, %z, %r, %T, %S,
// the "!" flag) as much as the standard ones, against the type of the argument
// it reads, and the number of arguments against the number of directives. A
// mismatch fails the build with a call to one of the functions below, whose
// name says what is wrong. GCC's format attribute cannot do this: it knows
// only the C library's directives and would reject the engine's.
//
// A format chosen at run time (the printf() SQL function, tests) is passed as
// zorbel::RuntimeFormat{text} and is not checked.
namespace zorbel {

// Never defined: reached only while a format is checked at compile time.
void formatDirectiveReadsAnotherType();
void formatHasTooFewArguments();
void formatHasTooManyArguments();
void formatHasAnUnknownDirective();

// What a directive reads, and what an argument is.
enum class FormatArg : uint8_t {
  kUnsupported,  // no directive reads this type
  kInt,          // 32 bits or fewer (promoted to int)
  kInt64,
  kDouble,
  kText,  // a pointer to char, signed char or unsigned char
  kNull,  // nullptr: a missing text or pointer
  kPointer,
  kIntPointer,  // int*, for %n
  kToken,       // Token*, for %T
  kSrcList,     // SrcList*, for %S
};

template <typename T>
consteval FormatArg formatArgOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return FormatArg::kNull;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return sizeof(U) <= 4 ? FormatArg::kInt : FormatArg::kInt64;
  } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
    return FormatArg::kDouble;
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (std::is_same_v<P, char> || std::is_same_v<P, signed char> ||
                  std::is_same_v<P, unsigned char>) {
      return FormatArg::kText;
    } else if constexpr (std::is_same_v<P, int>) {
      return FormatArg::kIntPointer;
    } else if constexpr (std::is_same_v<P, Token>) {
      return FormatArg::kToken;
    } else if constexpr (std::is_same_v<P, SrcList>) {
      return FormatArg::kSrcList;
    } else {
      return FormatArg::kPointer;
    }
  } else {
    return FormatArg::kUnsupported;
  }
}

// What is wrong with a format for its arguments.
enum class FormatFault : uint8_t {
  kNone,
  kWrongType,         // a directive reads another type than its argument has
  kTooFewArguments,   // directives read more arguments than given
  kTooManyArguments,  // arguments left over
  kUnknownDirective,  // where the formatter would stop silently
};

// Walks `format` as zorbel3VXPrintf does and matches every argument a
// directive reads against `args`.
template <size_t N>
consteval FormatFault findFormatFault(const char* format, const std::array<FormatArg, N>& args) {
  if (format == nullptr) return N == 0 ? FormatFault::kNone : FormatFault::kTooManyArguments;
  size_t next = 0;
  // Whether the next argument is one of `wanted` (kUnsupported ends the list).
  auto fits = [&](FormatArg a, FormatArg b = FormatArg::kUnsupported,
                  FormatArg c = FormatArg::kUnsupported) {
    const FormatArg got = args[next++];
    return got != FormatArg::kUnsupported && (got == a || got == b || got == c);
  };
  for (const char* p = format; *p != 0;) {
    if (*p++ != '%') continue;
    if (*p == 0) break;  // a final "%" prints itself
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '!' || *p == '0') p++;
    // Width and precision: digits, or "*" for an int argument.
    for (int part = 0; part < 2; part++) {
      if (part == 1) {
        if (*p != '.') break;
        p++;
      }
      if (*p == '*') {
        if (next >= N) return FormatFault::kTooFewArguments;
        if (!fits(FormatArg::kInt)) return FormatFault::kWrongType;
        p++;
      } else {
        while (*p >= '0' && *p <= '9') p++;
      }
    }
    bool isLong = false;
    if (*p == 'l') {
      isLong = true;
      p++;
      if (*p == 'l') p++;
    }
    const char letter = *p++;
    if (letter == '%') continue;
    int reads = letter == 'S' ? 2 : 1;
    if (next + reads > N) {
      if (letter == 0) return FormatFault::kUnknownDirective;
      return FormatFault::kTooFewArguments;
    }
    bool ok;
    switch (letter) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'r':
        ok = fits(isLong ? FormatArg::kInt64 : FormatArg::kInt);
        break;
      case 'c':
        ok = fits(FormatArg::kInt);
        break;
      case 'f':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        ok = fits(FormatArg::kDouble);
        break;
      case 's':
      case 'z':
      case 'q':
      case 'Q':
      case 'w':
        ok = fits(FormatArg::kText, FormatArg::kNull);
        break;
      case 'p': {
        const FormatArg got = args[next++];
        ok = got == FormatArg::kPointer || got == FormatArg::kText || got == FormatArg::kNull ||
             got == FormatArg::kIntPointer || got == FormatArg::kToken ||
             got == FormatArg::kSrcList;
        break;
      }
      case 'n':
        ok = fits(FormatArg::kIntPointer, FormatArg::kNull);
        break;
      case 'T':
        ok = fits(FormatArg::kToken, FormatArg::kNull);
        break;
      case 'S':
        ok = fits(FormatArg::kSrcList, FormatArg::kNull) && fits(FormatArg::kInt);
        break;
      default:
        return FormatFault::kUnknownDirective;
    }
    if (!ok) return FormatFault::kWrongType;
  }
  return next == N ? FormatFault::kNone : FormatFault::kTooManyArguments;
}

// The fault of `format` for arguments of the types `Args`.
template <typename... Args>
consteval FormatFault formatFault(const char* format) {
  return findFormatFault(format, std::array<FormatArg, sizeof...(Args)>{formatArgOf<Args>()...});
}

// A format given in the code: a run-time format must say so.
struct RuntimeFormat {
  const char* text;
};

// A format checked at compile time against the argument types `Args`.
template <typename... Args>
class FormatString {
 public:
  // Implicit: a literal converts to a checked format.
  consteval FormatString(const char* text) : text_(text) {
    switch (formatFault<Args...>(text)) {
      case FormatFault::kNone:
        break;
      case FormatFault::kWrongType:
        formatDirectiveReadsAnotherType();
        break;
      case FormatFault::kTooFewArguments:
        formatHasTooFewArguments();
        break;
      case FormatFault::kTooManyArguments:
        formatHasTooManyArguments();
        break;
      case FormatFault::kUnknownDirective:
        formatHasAnUnknownDirective();
        break;
    }
  }
  FormatString(RuntimeFormat format) : text_(format.text) {}
  const char* text() const { return text_; }

 private:
  const char* text_;
};

// The formats of a call whose arguments are `Args`; the arguments alone
// decide the types (as for std::format).
template <typename... Args>
using Format = FormatString<std::type_identity_t<Args>...>;

namespace detail {
// The variadic bodies behind the checked functions below.
[[nodiscard]] char* mprintf(zorbel3* db, const char* format, ...);
void xprintf(StrAccum* acc, const char* format, ...);
}  // namespace detail

}  // namespace zorbel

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
// As zorbel3VXPrintf with a variable argument list; the format is checked
// against the arguments at compile time (see FormatString).
template <typename... Args>
void zorbel3XPrintf(StrAccum* acc, zorbel::Format<Args...> format, Args... args) {
  zorbel::detail::xprintf(acc, format.text(), args...);
}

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
// The format is checked against the arguments at compile time (FormatString).
template <typename... Args>
[[nodiscard]] char* zorbel3MPrintf(zorbel3* db, zorbel::Format<Args...> format, Args... args) {
  return zorbel::detail::mprintf(db, format.text(), args...);
}
[[nodiscard]] char* zorbel3VMPrintf(zorbel3* db, const char* format, va_list args);

// The engine's own log lines use only the directives of the C library's
// printf, so the compiler checks them as such. The public header leaves
// zorbel3_log unchecked: callers outside the engine may use the engine's
// other directives.
extern "C" void zorbel3_log(int code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Names of item `index` of a FROM list, printed by "%S": the database qualifier
// (null when the item has none) and the table name (may be null). The query
// layer, which owns SrcList, defines it.
void zorbel3SrcListItemNames(const SrcList* list, int index, const char** database,
                             const char** table);
