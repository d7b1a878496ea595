// The formatter: zorbel3VXPrintf walks a format and appends each directive's
// text to a string accumulator.
//
// Every directive is rendered into a 70-byte stack buffer, except a float with
// more integer digits or zeros after the point than fit there (a few hundred
// bytes at most), which takes a heap buffer for that directive only; so short
// results never touch the heap. The zeros and blanks that a width or precision
// asks for are appended as runs, never held in a buffer. Floating-point values are
// rendered digit by digit in extended precision by our own generator, so the
// output depends on neither the C library nor the locale.
#include "zorbel3/core/printf.h"

#include <cstdint>
#include <cstring>

#include "zorbel3/core/mem.h"
#include "zorbel3/core/number.h"
#include "zorbel3/zorbel3.h"

namespace {

enum class Kind : uint8_t {
  kRadix,       // integers: d i u o x X
  kFloat,       // f
  kExp,         // e E
  kGeneric,     // g G
  kSize,        // n: store the characters so far
  kString,      // s
  kDynString,   // z: string freed after use
  kPercent,     // %%
  kChar,        // c
  kSqlEscape,   // q: double apostrophes
  kSqlEscape2,  // Q: double apostrophes and enclose in them; NULL for none
  kSqlEscape3,  // w: double double quotes
  kToken,       // T: a Token (internal only)
  kSrcList,     // S: an item of a FROM list (internal only)
  kPointer,     // p
  kOrdinal,     // r: 1st, 2nd, 3rd, 4th ...
};

constexpr uint8_t kFlagSigned = 0x01;

// One row of the directive table: six bytes, searched in order.
struct FmtInfo {
  char letter;
  uint8_t base;
  uint8_t flags;
  Kind kind;
  uint8_t charset;  // offset into kDigits of the digit set or exponent letter
  uint8_t prefix;   // offset into kPrefix of the "#" prefix, 0 for none
};
static_assert(sizeof(FmtInfo) == 6);

constexpr char kDigits[] = "0123456789ABCDEF0123456789abcdef";
static_assert(sizeof(kDigits) == 33);
// Prefixes are written backwards in front of the digits, from an offset up to
// the next NUL: offset 2 gives "0", 1 gives "0x", 4 gives "0X".
constexpr char kPrefix[] = "-x0\000X0";
static_assert(sizeof(kPrefix) == 7);

constexpr FmtInfo kFmtInfo[] = {
    {'d', 10, kFlagSigned, Kind::kRadix, 0, 0},
    {'s', 0, 0, Kind::kString, 0, 0},
    {'g', 0, kFlagSigned, Kind::kGeneric, 30, 0},
    {'z', 0, 0, Kind::kDynString, 0, 0},
    {'q', 0, 0, Kind::kSqlEscape, 0, 0},
    {'Q', 0, 0, Kind::kSqlEscape2, 0, 0},
    {'w', 0, 0, Kind::kSqlEscape3, 0, 0},
    {'c', 0, 0, Kind::kChar, 0, 0},
    {'o', 8, 0, Kind::kRadix, 0, 2},
    {'u', 10, 0, Kind::kRadix, 0, 0},
    {'x', 16, 0, Kind::kRadix, 16, 1},
    {'X', 16, 0, Kind::kRadix, 0, 4},
    {'f', 0, kFlagSigned, Kind::kFloat, 0, 0},
    {'e', 0, kFlagSigned, Kind::kExp, 30, 0},
    {'E', 0, kFlagSigned, Kind::kExp, 14, 0},
    {'G', 0, kFlagSigned, Kind::kGeneric, 14, 0},
    {'i', 10, kFlagSigned, Kind::kRadix, 0, 0},
    {'n', 0, 0, Kind::kSize, 0, 0},
    {'%', 0, 0, Kind::kPercent, 0, 0},
    {'p', 16, 0, Kind::kPointer, 0, 1},
    {'T', 0, 0, Kind::kToken, 0, 0},
    {'S', 0, 0, Kind::kSrcList, 0, 0},
    {'r', 10, kFlagSigned, Kind::kOrdinal, 0, 0},
};
static_assert(sizeof(kFmtInfo) / sizeof(kFmtInfo[0]) == 23);

constexpr int kBufBytes = kPrintfStackBytes;

// The value accessors of the printf() SQL function's arguments: the public
// ones, which read a cell as a number or as UTF-8 text without changing its
// value.
int64_t sqlValueInt(zorbel3_value* value) { return zorbel3_value_int64(value); }
double sqlValueDouble(zorbel3_value* value) { return zorbel3_value_double(value); }
const char* sqlValueText(zorbel3_value* value) {
  return reinterpret_cast<const char*>(zorbel3_value_text(value));
}

// Where the directives take their arguments from: the C argument list, or the
// SQL values of the printf() function.
struct ArgSource {
  va_list* ap;
  PrintfArguments* sql;  // non-null in SQL-function mode

  int64_t nextInt() {
    if (sql->usedCount >= sql->argCount) return 0;
    return sqlValueInt(sql->values[sql->usedCount++]);
  }
  double nextDouble() {
    if (sql->usedCount >= sql->argCount) return 0.0;
    return sqlValueDouble(sql->values[sql->usedCount++]);
  }
  const char* nextText() {
    if (sql->usedCount >= sql->argCount) return nullptr;
    return sqlValueText(sql->values[sql->usedCount++]);
  }
  int nextIntArg() { return sql != nullptr ? static_cast<int>(nextInt()) : va_arg(*ap, int); }
};

// The parsed flags, width and precision of one directive.
struct Conversion {
  bool leftJustify = false;
  bool plusSign = false;
  bool blankSign = false;
  bool alternate = false;   // "#"
  bool alternate2 = false;  // "!"
  bool zeroPad = false;
  bool isLong = false;  // "l" or "ll": 64-bit arguments
  int width = 0;
  int precision = -1;  // -1: none
  char signPrefix() const { return plusSign ? '+' : blankSign ? ' ' : 0; }
};

// A heap buffer used by one directive, and the string a "%z" directive took
// over; both are freed when the directive is done. The buffer comes from the
// global allocator; the "%z" string belongs to the accumulator's connection.
class ScratchText {
 public:
  explicit ScratchText(zorbel3* db) : db_(db) {}
  ScratchText(const ScratchText&) = delete;
  ScratchText& operator=(const ScratchText&) = delete;
  ~ScratchText() {
    zorbel3_free(buffer_);
    zorbel3DbFree(db_, adopted_);
  }
  char* allocate(int64_t bytes) {
    buffer_ = bytes > 0 ? zorbel3Malloc(static_cast<uint64_t>(bytes)) : nullptr;
    return static_cast<char*>(buffer_);
  }
  void adopt(void* block) { adopted_ = block; }

 private:
  zorbel3* db_;
  void* buffer_ = nullptr;
  void* adopted_ = nullptr;
};

// Records an out-of-memory failure in the accumulator. The walk over the
// format goes on without output (every append is now ignored) so that the
// strings of later "%z" directives are still freed.
void setNoMem(StrAccum* acc) {
  acc->error = kStrAccumNoMem;
  if (acc->maxSize > 0) zorbel3StrAccumReset(acc);
  acc->capacity = 0;
}

// Yields the next significant digit of `value` (in [0, 10)) and moves on to
// the following one; after `remaining` digits only zeros come, since a double
// carries no more.
char nextDigit(long double* value, int* remaining) {
  if (*remaining <= 0) return '0';
  (*remaining)--;
  // Truncating an extended value directly makes the x87 unit switch rounding
  // modes for every digit, which costs more than the rest of the rendering;
  // going through double is cheap, and the one case where rounding to double
  // crosses an integer (a value just below it) is corrected by the test.
  int digit = static_cast<int>(static_cast<double>(*value));
  if (static_cast<long double>(digit) > *value) digit--;
  if (digit > 9) digit = 9;  // a remainder rounded up to exactly 10
  *value = (*value - static_cast<long double>(digit)) * 10.0L;
  return static_cast<char>('0' + digit);
}

// Output of one directive, in pieces appended in this order: `head` (a sign or
// a "#" prefix), `zeros` zeros, the `length` bytes at `text` (with every
// `quote` byte doubled when `quote` is set), `trailingZeros` zeros, and `tail`
// (an exponent or a closing quote).
//
// The zeros of a large width or precision are counted rather than written into
// a buffer: whatever the directive asks for, no directive needs more than a few
// hundred bytes of its own, and the runs are appended only as far as the
// accumulator takes them. So the work and the memory of a directive are
// bounded by what the accumulator can hold (a fixed buffer's size, or the
// growth limit), not by a width or precision of up to 2^31.
struct Field {
  char head[4] = {};
  int headLength = 0;
  int64_t zeros = 0;
  const char* text = nullptr;
  int64_t length = 0;
  char quote = 0;
  int64_t quoteCount = 0;  // quote bytes among the text, each appended twice
  int64_t trailingZeros = 0;
  const char* tail = nullptr;
  int tailLength = 0;

  int64_t size() const {
    return headLength + zeros + length + quoteCount + trailingZeros + tailLength;
  }
};

// Appends `count` bytes, which may exceed what one append takes.
void appendBytes(StrAccum* acc, const char* bytes, int64_t count) {
  constexpr int64_t kPiece = int64_t{1} << 30;
  while (count > 0 && acc->error == 0) {
    const int64_t piece = count < kPiece ? count : kPiece;
    zorbel3StrAccumAppend(acc, bytes, static_cast<int>(piece));
    bytes += piece;
    count -= piece;
  }
}

// Appends `count` copies of `byte`. More than fits in an int fails the same
// way as the whole run would (no accumulator grows that far), so the count is
// clamped.
void appendRun(StrAccum* acc, int64_t count, char byte) {
  if (count <= 0) return;
  zorbel3AppendChar(acc, count < INT32_MAX ? static_cast<int>(count) : INT32_MAX, byte);
}

void appendField(StrAccum* acc, const Field& field) {
  zorbel3StrAccumAppend(acc, field.head, field.headLength);
  appendRun(acc, field.zeros, '0');
  if (field.quote == 0) {
    appendBytes(acc, field.text, field.length);
  } else {
    // Runs up to and including each quote, then the quote once more; nothing
    // is gained by going on once the accumulator refuses more.
    const char* p = field.text;
    const char* end = field.text + field.length;
    while (p < end && acc->error == 0) {
      const void* found = std::memchr(p, field.quote, static_cast<size_t>(end - p));
      const char* stop = found != nullptr ? static_cast<const char*>(found) + 1 : end;
      appendBytes(acc, p, stop - p);
      if (found != nullptr) zorbel3StrAccumAppend(acc, &field.quote, 1);
      p = stop;
    }
  }
  appendRun(acc, field.trailingZeros, '0');
  zorbel3StrAccumAppend(acc, field.tail, field.tailLength);
}

// Renders an integer, pointer or ordinal: the digits (and an ordinal's
// suffix) in `buf`, the zeros of the precision as a run, the sign or the "#"
// prefix as the head.
void renderRadix(const FmtInfo& info, const Conversion& conv, ArgSource& args, char* buf,
                 Field* out) {
  uint64_t magnitude;
  char sign = 0;
  if ((info.flags & kFlagSigned) != 0) {
    int64_t v;
    if (args.sql != nullptr) {
      v = args.nextInt();
    } else if (conv.isLong) {
      v = va_arg(*args.ap, int64_t);
    } else {
      v = va_arg(*args.ap, int);
    }
    if (v < 0) {
      // The most negative value has no positive counterpart; its bit pattern
      // read as unsigned is the magnitude.
      magnitude = static_cast<uint64_t>(0) - static_cast<uint64_t>(v);
      sign = '-';
    } else {
      magnitude = static_cast<uint64_t>(v);
      sign = conv.signPrefix();
    }
  } else if (args.sql != nullptr) {
    magnitude = static_cast<uint64_t>(args.nextInt());
  } else if (conv.isLong || info.kind == Kind::kPointer) {
    magnitude = va_arg(*args.ap, uint64_t);
  } else {
    magnitude = va_arg(*args.ap, unsigned int);
  }
  const bool alternate = conv.alternate && magnitude != 0;
  int64_t precision = conv.precision;
  if (conv.zeroPad && precision < conv.width - (sign != 0)) precision = conv.width - (sign != 0);

  // 22 octal digits and a two-letter suffix at most.
  char* const end = buf + kBufBytes - 1;
  char* p = end;
  if (info.kind == Kind::kOrdinal) {
    static constexpr char kOrdinalSuffix[] = "thstndrd";
    int last = static_cast<int>(magnitude % 10);
    if (last >= 4 || (magnitude / 10) % 10 == 1) last = 0;
    *(--p) = kOrdinalSuffix[last * 2 + 1];
    *(--p) = kOrdinalSuffix[last * 2];
  }
  const char* digitSet = &kDigits[info.charset];
  do {
    *(--p) = digitSet[magnitude % info.base];
    magnitude /= info.base;
  } while (magnitude > 0);
  out->text = p;
  out->length = end - p;
  out->zeros = precision > out->length ? precision - out->length : 0;
  if (sign != 0) out->head[out->headLength++] = sign;
  if (alternate && info.prefix != 0) {
    // The prefix bytes run backwards from the row's offset.
    int n = info.prefix;
    while (kPrefix[n] != 0) n++;
    while (n > info.prefix) out->head[out->headLength++] = kPrefix[--n];
  }
}

// Renders a float in fixed, exponent or general form. Returns false when out
// of memory.
bool renderFloat(StrAccum* acc, const FmtInfo& info, Conversion& conv, ArgSource& args, char* buf,
                 ScratchText& scratch, Field* out) {
  const double argument = args.sql != nullptr ? args.nextDouble() : va_arg(*args.ap, double);
  long double value = argument;
  // 64 bits: the general form can add up to 4 to a precision near 2^31.
  int64_t precision = conv.precision < 0 ? 6 : conv.precision;
  char sign;
  if (value < 0.0L) {
    value = -value;
    sign = '-';
  } else {
    sign = conv.signPrefix();
  }
  Kind kind = info.kind;
  if (kind == Kind::kGeneric && precision > 0) precision--;
  double rounder = 0.5;
  for (int64_t i = precision & 0xFFF; i > 0; i--) rounder *= 0.1;
  if (kind == Kind::kFloat) value += rounder;

  if (zorbel3IsNaN(argument)) {
    out->text = "NaN";
    out->length = 3;
    return true;
  }
  // Normalise the value into [1, 10) and find its decimal exponent.
  int exponent = 0;
  if (value > 0.0L) {
    long double scale = 1.0L;
    while (value >= 1e100L * scale && exponent <= 350) {
      scale *= 1e100L;
      exponent += 100;
    }
    while (value >= 1e10L * scale && exponent <= 350) {
      scale *= 1e10L;
      exponent += 10;
    }
    while (value >= 10.0L * scale && exponent <= 350) {
      scale *= 10.0L;
      exponent++;
    }
    value /= scale;
    while (value < 1e-8L) {
      value *= 1e8L;
      exponent -= 8;
    }
    while (value < 1.0L) {
      value *= 10.0L;
      exponent--;
    }
    if (exponent > 350) {
      int n = 0;
      if (sign != 0) buf[n++] = sign;
      std::memcpy(buf + n, "Inf", 3);
      out->text = buf;
      out->length = n + 3;
      return true;
    }
  }
  if (kind != Kind::kFloat) {
    value += rounder;
    if (value >= 10.0L) {
      value *= 0.1L;
      exponent++;
    }
  }
  bool removeTrailingZeros;
  if (kind == Kind::kGeneric) {
    removeTrailingZeros = !conv.alternate;
    if (exponent < -4 || exponent > precision) {
      kind = Kind::kExp;
    } else {
      precision -= exponent;
      kind = Kind::kFloat;
    }
  } else {
    removeTrailingZeros = conv.alternate2;
  }
  int e2 = kind == Kind::kExp ? 0 : exponent;
  int remaining = 16 + (conv.alternate2 ? 10 : 0);
  // Past the zeros that follow the point of a small value (at most a few
  // hundred: the exponent of a double is at least -324) and the significant
  // digits, the generator yields only zeros: those are counted, not written.
  const int64_t leadingZeros = e2 < -1 ? -1 - e2 : 0;
  const int64_t need =
      (e2 > 0 ? e2 : 0) + leadingZeros + (precision < remaining ? precision : remaining);
  char* zOut = buf;
  if (need > kBufBytes - 15) {
    zOut = scratch.allocate(need + 15);
    if (zOut == nullptr) {
      setNoMem(acc);
      return false;
    }
  }
  char* p = zOut;
  const bool decimalPoint = precision > 0 || conv.alternate || conv.alternate2;
  if (sign != 0) out->head[out->headLength++] = sign;
  if (e2 < 0) {
    *p++ = '0';
  } else {
    for (; e2 >= 0; e2--) *p++ = nextDigit(&value, &remaining);
  }
  if (decimalPoint) *p++ = '.';
  // Zeros between the point and the first significant digit count against the
  // precision.
  for (e2++; e2 < 0; precision--, e2++) *p++ = '0';
  for (; precision > 0 && remaining > 0; precision--) *p++ = nextDigit(&value, &remaining);
  int64_t trailingZeros = precision > 0 ? precision : 0;
  if (removeTrailingZeros && decimalPoint) {
    trailingZeros = 0;
    while (p[-1] == '0') p--;
    if (p[-1] == '.') {
      if (conv.alternate2) {
        *p++ = '0';
      } else {
        p--;
      }
    }
  }
  char* const bodyEnd = p;
  if (kind == Kind::kExp) {
    *p++ = kDigits[info.charset];
    if (exponent < 0) {
      *p++ = '-';
      exponent = -exponent;
    } else {
      *p++ = '+';
    }
    if (exponent >= 100) {
      *p++ = static_cast<char>('0' + exponent / 100);
      exponent %= 100;
    }
    *p++ = static_cast<char>('0' + exponent / 10);
    *p++ = static_cast<char>('0' + exponent % 10);
  }
  out->text = zOut;
  out->length = bodyEnd - zOut;
  out->trailingZeros = trailingZeros;
  out->tail = bodyEnd;
  out->tailLength = static_cast<int>(p - bodyEnd);
  // With zero padding the zeros go after the sign.
  if (conv.zeroPad && !conv.leftJustify && out->size() < conv.width) {
    out->zeros = conv.width - out->size();
  }
  return true;
}

// Renders %q, %Q and %w. The quotes are doubled as the text is appended
// (appendField), so the input is never copied.
void renderSqlEscape(Kind kind, const Conversion& conv, ArgSource& args, Field* out) {
  const char quote = kind == Kind::kSqlEscape3 ? '"' : '\'';
  const char* input = args.sql != nullptr ? args.nextText() : va_arg(*args.ap, const char*);
  const bool missing = input == nullptr;
  if (missing) input = kind == Kind::kSqlEscape2 ? "NULL" : "(NULL)";
  // Count the input bytes taken (at most the precision) and the quotes among them.
  int64_t taken = 0;
  int64_t quotes = 0;
  for (int64_t limit = conv.precision; limit != 0 && input[taken] != 0; taken++, limit--) {
    if (input[taken] == quote) quotes++;
  }
  out->text = input;
  out->length = taken;
  out->quote = quote;
  out->quoteCount = quotes;
  if (!missing && kind == Kind::kSqlEscape2) {
    static constexpr char kApostrophe = '\'';
    out->head[out->headLength++] = kApostrophe;
    out->tail = &kApostrophe;
    out->tailLength = 1;
  }
}

// Parses a run of decimal digits at *cursor into a 31-bit value.
int parseNumber(const char** cursor) {
  uint32_t value = 0;
  const char* p = *cursor;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    p++;
  }
  *cursor = p;
  return static_cast<int>(value & 0x7FFFFFFF);
}

const FmtInfo* findDirective(char letter) {
  for (const FmtInfo& info : kFmtInfo) {
    if (info.letter == letter) return &info;
  }
  return nullptr;
}

void formatAll(StrAccum* acc, const char* format, ArgSource& args) {
  const char* fmt = format;
  for (;;) {
    // Copy the literal run up to the next "%" in one append.
    const char* run = fmt;
    while (*fmt != 0 && *fmt != '%') fmt++;
    if (fmt > run) zorbel3StrAccumAppend(acc, run, static_cast<int>(fmt - run));
    if (*fmt == 0) return;
    fmt++;
    if (*fmt == 0) {
      zorbel3StrAccumAppend(acc, "%", 1);
      return;
    }

    Conversion conv;
    for (bool more = true; more;) {
      switch (*fmt) {
        case '-':
          conv.leftJustify = true;
          break;
        case '+':
          conv.plusSign = true;
          break;
        case ' ':
          conv.blankSign = true;
          break;
        case '#':
          conv.alternate = true;
          break;
        case '!':
          conv.alternate2 = true;
          break;
        case '0':
          conv.zeroPad = true;
          break;
        default:
          more = false;
          continue;
      }
      fmt++;
    }
    if (*fmt == '*') {
      int width = args.nextIntArg();
      if (width < 0) {
        conv.leftJustify = true;
        width = width >= -2147483647 ? -width : 0;
      }
      conv.width = width;
      fmt++;
    } else {
      conv.width = parseNumber(&fmt);
    }
    if (*fmt == '.') {
      fmt++;
      if (*fmt == '*') {
        int precision = args.nextIntArg();
        if (precision < 0) precision = precision >= -2147483647 ? -precision : -1;
        conv.precision = precision;
        fmt++;
      } else {
        conv.precision = parseNumber(&fmt);
      }
    }
    if (*fmt == 'l') {
      conv.isLong = true;
      fmt++;
      if (*fmt == 'l') fmt++;
    }
    const FmtInfo* info = *fmt != 0 ? findDirective(*fmt) : nullptr;
    if (info == nullptr) return;  // unknown letter or end of format: stop silently
    fmt++;

    char buf[kBufBytes];
    ScratchText scratch(acc->db);
    Field field;
    switch (info->kind) {
      case Kind::kRadix:
      case Kind::kPointer:
      case Kind::kOrdinal:
        renderRadix(*info, conv, args, buf, &field);
        break;
      case Kind::kFloat:
      case Kind::kExp:
      case Kind::kGeneric:
        if (!renderFloat(acc, *info, conv, args, buf, scratch, &field)) field = Field{};
        break;
      case Kind::kSize:
        if (args.sql == nullptr) {
          int* target = va_arg(*args.ap, int*);
          if (target != nullptr) *target = static_cast<int>(acc->len);
        }
        conv.width = 0;
        break;
      case Kind::kPercent:
        field.text = "%";
        field.length = 1;
        break;
      case Kind::kChar: {
        char c;
        if (args.sql != nullptr) {
          const char* text = args.nextText();
          c = text != nullptr ? text[0] : 0;
        } else {
          c = static_cast<char>(va_arg(*args.ap, int));
        }
        if (conv.precision > 1) {
          conv.width -= conv.precision - 1;
          if (conv.width > 1 && !conv.leftJustify) {
            zorbel3AppendChar(acc, conv.width - 1, ' ');
            conv.width = 0;
          }
          zorbel3AppendChar(acc, conv.precision - 1, c);
        }
        buf[0] = c;
        field.text = buf;
        field.length = 1;
        break;
      }
      case Kind::kString:
      case Kind::kDynString: {
        const char* text;
        if (args.sql != nullptr) {
          text = args.nextText();  // owned by the value: never freed here
        } else {
          text = va_arg(*args.ap, const char*);
          if (text != nullptr && info->kind == Kind::kDynString) {
            scratch.adopt(const_cast<char*>(text));
          }
        }
        if (text == nullptr) text = "";
        int length = 0;
        if (conv.precision >= 0) {
          while (length < conv.precision && text[length] != 0) length++;
        } else {
          length = static_cast<int>(std::strlen(text) & 0x3FFFFFFF);
        }
        field.text = text;
        field.length = length;
        break;
      }
      case Kind::kSqlEscape:
      case Kind::kSqlEscape2:
      case Kind::kSqlEscape3:
        renderSqlEscape(info->kind, conv, args, &field);
        break;
      case Kind::kToken: {
        if ((acc->flags & kPrintfInternal) == 0 || args.sql != nullptr) return;
        const Token* token = va_arg(*args.ap, const Token*);
        if (token != nullptr && token->text != nullptr && token->length != 0) {
          zorbel3StrAccumAppend(acc, token->text, static_cast<int>(token->length & 0x7FFFFFFF));
        }
        conv.width = 0;
        break;
      }
      case Kind::kSrcList: {
        if ((acc->flags & kPrintfInternal) == 0 || args.sql != nullptr) return;
        const SrcList* list = va_arg(*args.ap, const SrcList*);
        const int index = va_arg(*args.ap, int);
        const char* database = nullptr;
        const char* table = nullptr;
        if (list != nullptr) zorbel3SrcListItemNames(list, index, &database, &table);
        if (database != nullptr) {
          zorbel3StrAccumAppendAll(acc, database);
          zorbel3StrAccumAppend(acc, ".", 1);
        }
        zorbel3StrAccumAppendAll(acc, table);
        conv.width = 0;
        break;
      }
    }

    // Pad to the width with blanks on the chosen side.
    const int64_t padding = conv.width - field.size();
    if (padding > 0 && !conv.leftJustify) appendRun(acc, padding, ' ');
    appendField(acc, field);
    if (padding > 0 && conv.leftJustify) appendRun(acc, padding, ' ');
  }
}

}  // namespace

void zorbel3VXPrintf(StrAccum* acc, const char* format, va_list args) {
  if (format == nullptr) return;
  va_list ap;
  va_copy(ap, args);
  ArgSource source{&ap, nullptr};
  if ((acc->flags & kPrintfSqlFunc) != 0) {
    source.sql = va_arg(ap, PrintfArguments*);
    if (source.sql == nullptr) {
      va_end(ap);
      return;
    }
  }
  formatAll(acc, format, source);
  va_end(ap);
}

void zorbel::detail::xprintf(StrAccum* acc, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zorbel3VXPrintf(acc, format, args);
  va_end(args);
}
