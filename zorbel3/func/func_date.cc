// The date and time functions: julianday, date, time, datetime, strftime and
// current_date, current_time, current_timestamp, with their table
// (aDateTimeFuncs).
//
// Every function parses its arguments into one DateTime: the first argument
// is a time value (a date and time text, a time alone, "now", or a number,
// which is a Julian day unless 'unixepoch' follows it), each further argument
// a modifier applied in order. Any text that is not a valid time, and any
// result outside 0000-01-01 .. 9999-12-31, makes the result NULL.
//
// The calendar is the proleptic Gregorian one. The conversions between
// Julian milliseconds and calendar parts use floor division, so that every
// Julian day of the range maps to a real date, before year 400 and for
// negative years too (truncating divisions would produce 0300-02-29 for Julian
// day 1830692).
//
// The current time is read from the connection's VFS once per statement run
// and kept in the program (Vdbe::currentTime), so every row of a statement
// sees the same 'now'.
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "zorbel3/core/core.h"
#include "zorbel3/func/func.h"
#include "zorbel3/func/func_int.h"
#include "zorbel3/os/os.h"

namespace {

using zorbel::func::dateComputeHMS;
using zorbel::func::dateComputeJD;
using zorbel::func::dateComputeYMD;
using zorbel::func::DateTime;
using zorbel::func::kMaxJulianMs;

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kHalfDayMs = 43200000;
// Julian milliseconds of 1970-01-01 00:00:00 and its Julian seconds.
constexpr int64_t kUnixEpochMs = 210866760000000;
constexpr int64_t kUnixEpochSeconds = 210866760000;
// Numbers below this are taken as Julian day numbers.
constexpr double kJulianDayLimit = 5373484.5;

// Floor division and its remainder (the quotient rounds towards minus infinity).
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  int64_t quotient = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) quotient--;
  return quotient;
}
static_assert(floorDiv(-1, 4) == -1 && floorDiv(-4, 4) == -1 && floorDiv(7, 4) == 1);

bool validJulianMs(int64_t julianMs) { return julianMs >= 0 && julianMs <= kMaxJulianMs; }

// Zeroes the record and marks it out of range.
void setError(DateTime* p) {
  std::memset(p, 0, sizeof(*p));
  p->isError = 1;
}

void clearParts(DateTime* p) {
  p->validYMD = 0;
  p->validHMS = 0;
  p->validTZ = 0;
}

void computeYMDHMS(DateTime* p) {
  dateComputeYMD(p);
  dateComputeHMS(p);
}

// Reads fixed-width decimal fields described by `fields`, four characters per
// field: digit count, smallest value, largest value (a letter indexing
// kFieldMax), and the character that must follow (which is skipped), or the
// end of `fields` for none. Stores the values in `values` and returns how many
// fields were read before the first one that did not fit.
constexpr int kFieldMax[] = {12, 14, 24, 31, 59, 9999};

int getDigits(const unsigned char* text, const char* fields, int* values) {
  int count = 0;
  while (fields[0] != 0) {
    const int digits = fields[0] - '0';
    const int smallest = fields[1] - '0';
    const int largest = kFieldMax[fields[2] - 'a'];
    const char next = fields[3];
    int value = 0;
    for (int i = 0; i < digits; i++) {
      if (!zorbel3Isdigit(*text)) return count;
      value = value * 10 + (*text++ - '0');
    }
    if (value < smallest || value > largest) return count;
    if (next != 0) {
      if (*text != static_cast<unsigned char>(next)) return count;
      text++;
    }
    values[count++] = value;
    if (next == 0) break;
    fields += 4;
  }
  return count;
}

// Parses the zone suffix after a time: nothing, "Z", or "+HH:MM" / "-HH:MM",
// then only blanks. Returns false when something else follows.
bool parseTimezone(const unsigned char* text, DateTime* p) {
  while (zorbel3Isspace(*text)) text++;
  p->tzMinutes = 0;
  int sign;
  if (*text == '-') {
    sign = -1;
  } else if (*text == '+') {
    sign = 1;
  } else if (*text == 'Z' || *text == 'z') {
    text++;
    sign = 0;
  } else {
    return *text == 0;
  }
  if (sign != 0) {
    int values[2];
    if (getDigits(text + 1, "20b:20e", values) != 2) return false;
    p->tzMinutes = sign * (values[0] * 60 + values[1]);
    text += 6;
  }
  while (zorbel3Isspace(*text)) text++;
  p->tzApplied = 1;
  return *text == 0;
}

// Parses "HH:MM", "HH:MM:SS" or "HH:MM:SS.fff..." with an optional zone.
bool parseHhMmSs(const unsigned char* text, DateTime* p) {
  int values[2];
  if (getDigits(text, "20c:20e", values) != 2) return false;
  text += 5;
  double seconds = 0;
  if (*text == ':') {
    int whole;
    if (getDigits(text + 1, "20e", &whole) != 1) return false;
    text += 3;
    seconds = whole;
    if (*text == '.' && zorbel3Isdigit(text[1])) {
      // Digits past the eighteenth cannot change a double's value; they are
      // read but not added, so that no run of digits overflows the scale.
      double fraction = 0;
      double scale = 1;
      int used = 0;
      for (text++; zorbel3Isdigit(*text); text++) {
        if (used++ < 18) {
          fraction = fraction * 10 + (*text - '0');
          scale *= 10;
        }
      }
      seconds += fraction / scale;
    }
  }
  p->validJD = 0;
  p->rawNumber = 0;
  p->validHMS = 1;
  p->hour = values[0];
  p->minute = values[1];
  p->seconds = seconds;
  if (!parseTimezone(text, p)) return false;
  p->validTZ = p->tzMinutes != 0;
  return true;
}

// Parses "[-]YYYY-MM-DD" with an optional time after it (separated by blanks
// or 'T').
bool parseYyyyMmDd(const unsigned char* text, DateTime* p) {
  bool negative = false;
  if (*text == '-') {
    text++;
    negative = true;
  }
  int values[3];
  if (getDigits(text, "40f-21a-21d", values) != 3) return false;
  text += 10;
  while (zorbel3Isspace(*text) || *text == 'T') text++;
  if (!parseHhMmSs(text, p)) {
    if (*text != 0) return false;
    p->validHMS = 0;
  }
  p->validJD = 0;
  p->validYMD = 1;
  p->year = negative ? -values[0] : values[0];
  p->month = values[1];
  p->day = values[2];
  if (p->validTZ) dateComputeJD(p);
  return true;
}

// Sets `p` to the statement's current time.
bool setDateTimeToCurrent(zorbel3_context* context, DateTime* p) {
  Vdbe* program = context->program;
  int64_t now = program != nullptr ? program->currentTime : 0;
  if (now <= 0) {
    zorbel3* db = funcDb(context);
    if (zorbel3OsCurrentTimeInt64(db->vfs, &now) != ZORBEL_OK) return false;
    if (now <= 0) return false;
    if (program != nullptr) program->currentTime = now;
  }
  p->julianMs = now;
  p->validJD = 1;
  return true;
}

// A number as the time value: a Julian day number when in range; kept raw
// for 'unixepoch' in any case.
void setRawNumber(DateTime* p, double value) {
  p->seconds = value;
  p->rawNumber = 1;
  if (value >= 0 && value < kJulianDayLimit) {
    p->julianMs = static_cast<int64_t>(value * kMsPerDay + 0.5);
    p->validJD = 1;
  }
}

// Parses a text time value. Each form is tried on a fresh record.
bool parseDateOrTime(zorbel3_context* context, const unsigned char* text, int bytes, DateTime* p) {
  std::memset(p, 0, sizeof(*p));
  if (parseYyyyMmDd(text, p)) return true;
  std::memset(p, 0, sizeof(*p));
  if (parseHhMmSs(text, p)) return true;
  std::memset(p, 0, sizeof(*p));
  if (zorbel3_stricmp(reinterpret_cast<const char*>(text), "now") == 0) {
    return setDateTimeToCurrent(context, p);
  }
  double value;
  if (zorbel3AtoF(reinterpret_cast<const char*>(text), &value, bytes, ZORBEL_UTF8) != 0) {
    setRawNumber(p, value);
    return true;
  }
  return false;
}

// The offset of local time from UTC at the time `p`, in milliseconds. A time
// outside 1971 .. 2037 uses the offset of 2000-01-01. Returns false when the
// value is out of range (no message), or with "local time unavailable" on the
// call when the system cannot convert (`*failed` then set).
bool localtimeOffset(const DateTime* p, zorbel3_context* context, int64_t* offset, bool* failed) {
  DateTime x = *p;
  computeYMDHMS(&x);
  if (x.isError) return false;
  if (x.year >= 1971 && x.year <= 2037) {
    x.seconds = static_cast<int>(x.seconds + 0.5);
  } else {
    x.year = 2000;
    x.month = 1;
    x.day = 1;
    x.hour = 0;
    x.minute = 0;
    x.seconds = 0.0;
  }
  x.tzMinutes = 0;
  x.validTZ = 0;
  x.rawNumber = 0;
  x.validJD = 0;
  dateComputeJD(&x);
  const time_t seconds = static_cast<time_t>(x.julianMs / 1000 - kUnixEpochSeconds);

  struct tm local;
  bool converted;
  {
    // The C library keeps the zone rules in process-wide state.
    zorbel::MutexGuard master(
        zorbel3Config.coreMutex ? zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_MASTER) : nullptr);
    converted = zorbel3Config.localtimeFault == 0 && localtime_r(&seconds, &local) != nullptr;
  }
  if (!converted) {
    zorbel3_result_error(context, "local time unavailable", -1);
    *failed = true;
    return false;
  }
  DateTime y{};
  y.year = local.tm_year + 1900;
  y.month = local.tm_mon + 1;
  y.day = local.tm_mday;
  y.hour = local.tm_hour;
  y.minute = local.tm_min;
  y.seconds = local.tm_sec;
  y.validYMD = 1;
  y.validHMS = 1;
  dateComputeJD(&y);
  if (y.isError) return false;
  *offset = y.julianMs - x.julianMs;
  return true;
}

// The units of the "+N unit" modifiers.
struct TransformUnit {
  uint8_t kind;  // 0 fixed length, 1 months, 2 years
  uint8_t nameBytes;
  const char* name;
  double limit;  // |N| must stay below it
  double msPerUnit;
};
constexpr TransformUnit aXformType[] = {
    {0, 6, "second", 464269060800.0, 1000.0}, {0, 6, "minute", 7737817680.0, 60000.0},
    {0, 4, "hour", 128963628.0, 3600000.0},   {0, 3, "day", 5373485.0, 86400000.0},
    {1, 5, "month", 176546.0, 2592000000.0},  {2, 4, "year", 14713.0, 31536000000.0},
};
static_assert(sizeof(aXformType) / sizeof(aXformType[0]) == 6);

// "+N unit", "-N unit", "N unit" with N of `numberBytes` bytes at the start
// of `text` and converted to `amount`.
bool applyAmount(const unsigned char* text, int bytes, int numberBytes, double amount,
                 DateTime* p) {
  const unsigned char* unit = text + numberBytes;
  while (zorbel3Isspace(*unit)) unit++;
  int unitBytes = bytes - static_cast<int>(unit - text);
  if (unitBytes > 10 || unitBytes < 3) return false;
  if (zorbel3Tolower(unit[unitBytes - 1]) == 's') unitBytes--;
  dateComputeJD(p);
  if (p->isError) return false;
  for (const TransformUnit& row : aXformType) {
    if (row.nameBytes != unitBytes ||
        zorbel3_strnicmp(row.name, reinterpret_cast<const char*>(unit), unitBytes) != 0 ||
        !(amount > -row.limit && amount < row.limit)) {
      continue;
    }
    if (row.kind == 1) {
      computeYMDHMS(p);
      p->month += static_cast<int>(amount);
      int years = (p->month > 0 ? p->month - 1 : p->month - 12) / 12;
      p->year += years;
      p->month -= years * 12;
      p->validJD = 0;
      amount -= static_cast<int>(amount);
      dateComputeJD(p);
    } else if (row.kind == 2) {
      computeYMDHMS(p);
      p->year += static_cast<int>(amount);
      p->validJD = 0;
      amount -= static_cast<int>(amount);
      dateComputeJD(p);
    }
    if (p->isError) return false;
    p->julianMs += static_cast<int64_t>(amount * row.msPerUnit + (amount < 0 ? -0.5 : 0.5));
    clearParts(p);
    return true;
  }
  return false;
}

// Applies one modifier. Returns false when it does not apply; `*failed` is set
// when it also raised an error on the call.
bool parseModifier(zorbel3_context* context, const unsigned char* text, int bytes, DateTime* p,
                   bool* failed) {
  const auto* name = reinterpret_cast<const char*>(text);
  const bool isUnixepoch = zorbel3_stricmp(name, "unixepoch") == 0;
  // Only 'unixepoch' reinterprets a raw number; every other modifier takes it
  // as the Julian day it already is. A number that is no Julian day stays raw
  // and makes the time invalid once a modifier needs its parts.
  if (!isUnixepoch && p->validJD) p->rawNumber = 0;

  switch (zorbel3Tolower(text[0])) {
    case 'l': {
      if (zorbel3_stricmp(name, "localtime") != 0) return false;
      dateComputeJD(p);
      if (p->isError) return false;
      int64_t offset;
      if (!localtimeOffset(p, context, &offset, failed)) return false;
      p->julianMs += offset;
      clearParts(p);
      // The value is local time now, so a later 'utc' converts it back.
      p->tzApplied = 0;
      return true;
    }
    case 'u': {
      if (isUnixepoch) {
        if (!p->rawNumber) return false;
        double ms = p->seconds * 1000.0 + static_cast<double>(kUnixEpochMs);
        if (!(ms >= 0 && ms < static_cast<double>(kMaxJulianMs + 1))) return false;
        clearParts(p);
        p->julianMs = static_cast<int64_t>(ms);
        p->validJD = 1;
        p->rawNumber = 0;
        return true;
      }
      if (zorbel3_stricmp(name, "utc") != 0) return false;
      if (p->tzApplied) return true;
      dateComputeJD(p);
      if (p->isError) return false;
      int64_t first;
      if (!localtimeOffset(p, context, &first, failed)) return false;
      p->julianMs -= first;
      clearParts(p);
      int64_t second;
      if (!localtimeOffset(p, context, &second, failed)) return false;
      p->julianMs += first - second;
      p->tzApplied = 1;
      return true;
    }
    case 'w': {
      constexpr int kPrefix = 8;  // "weekday "
      if (bytes <= kPrefix || zorbel3_strnicmp(name, "weekday ", kPrefix) != 0) return false;
      double weekday;
      if (zorbel3AtoF(name + kPrefix, &weekday, bytes - kPrefix, ZORBEL_UTF8) == 0) return false;
      if (!(weekday >= 0 && weekday < 7) || weekday != static_cast<int>(weekday)) return false;
      const int wanted = static_cast<int>(weekday);
      computeYMDHMS(p);
      if (p->isError) return false;
      p->validTZ = 0;
      p->validJD = 0;
      dateComputeJD(p);
      if (p->isError) return false;
      clearParts(p);
      int64_t day = ((p->julianMs + 129600000) / kMsPerDay) % 7;
      if (day > wanted) day -= 7;
      p->julianMs += (wanted - day) * kMsPerDay;
      return true;
    }
    case 's': {
      constexpr int kPrefix = 9;  // "start of "
      if (bytes <= kPrefix || zorbel3_strnicmp(name, "start of ", kPrefix) != 0) return false;
      dateComputeYMD(p);
      if (p->isError) return false;
      p->validHMS = 1;
      p->hour = 0;
      p->minute = 0;
      p->seconds = 0;
      p->validTZ = 0;
      p->validJD = 0;
      const char* unit = name + kPrefix;
      if (zorbel3_stricmp(unit, "month") == 0) {
        p->day = 1;
      } else if (zorbel3_stricmp(unit, "year") == 0) {
        p->month = 1;
        p->day = 1;
      } else if (zorbel3_stricmp(unit, "day") != 0) {
        return false;
      }
      return true;
    }
    case '+':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      int numberBytes = 1;
      while (numberBytes < bytes && text[numberBytes] != ':' &&
             !zorbel3Isspace(text[numberBytes])) {
        numberBytes++;
      }
      double amount;
      if (zorbel3AtoF(name, &amount, numberBytes, ZORBEL_UTF8) == 0) return false;
      if (text[numberBytes] != ':') return applyAmount(text, bytes, numberBytes, amount, p);

      // A signed time of day: "+HH:MM[:SS[.fff]]".
      const unsigned char* time = text;
      if (!zorbel3Isdigit(*time)) time++;
      DateTime span{};
      if (!parseHhMmSs(time, &span)) return false;
      dateComputeJD(&span);
      if (span.isError) return false;
      int64_t shift = (span.julianMs - kHalfDayMs) % kMsPerDay;
      if (text[0] == '-') shift = -shift;
      dateComputeJD(p);
      if (p->isError) return false;
      clearParts(p);
      p->julianMs += shift;
      return true;
    }
    default:
      return false;
  }
}

// Parses the time value and the modifiers of a call into `p`. Returns false
// for a NULL result: invalid text, a failing modifier, or a result out of
// range (and when an error was raised on the call).
bool isDate(zorbel3_context* context, int argc, zorbel3_value** argv, DateTime* p) {
  std::memset(p, 0, sizeof(*p));
  if (argc == 0) return setDateTimeToCurrent(context, p);
  int type = zorbel3_value_type(argv[0]);
  if (type == ZORBEL_INTEGER || type == ZORBEL_FLOAT) {
    setRawNumber(p, zorbel3_value_double(argv[0]));
  } else {
    const unsigned char* text = zorbel3_value_text(argv[0]);
    if (text == nullptr) {
      funcTextFailed(context, argv[0]);
      return false;
    }
    if (!parseDateOrTime(context, text, zorbel3_value_bytes(argv[0]), p)) return false;
  }
  for (int i = 1; i < argc; i++) {
    const unsigned char* modifier = zorbel3_value_text(argv[i]);
    if (modifier == nullptr) {
      funcTextFailed(context, argv[i]);
      return false;
    }
    bool failed = false;
    if (!parseModifier(context, modifier, zorbel3_value_bytes(argv[i]), p, &failed)) return false;
  }
  dateComputeJD(p);
  if (p->isError || !validJulianMs(p->julianMs)) return false;
  // The parts are taken from the Julian milliseconds again: a day past the end
  // of its month ('2013-02-30') or the hour 24 carries into what follows, so
  // that only a date and time that exist are ever shown.
  p->validYMD = 0;
  p->validHMS = 0;
  return true;
}

// Formats `format` with the arguments into a 100-byte buffer as the result.
void resultFormatted(zorbel3_context* context, const char* format, ...) {
  char buffer[100];
  StrAccum accumulator;
  zorbel3StrAccumInit(&accumulator, nullptr, buffer, sizeof(buffer), 0);
  va_list args;
  va_start(args, format);
  zorbel3VXPrintf(&accumulator, format, args);
  va_end(args);
  zorbel3_result_text(context, buffer, static_cast<int>(accumulator.len), ZORBEL_TRANSIENT);
}

void juliandayFunc(zorbel3_context* context, int argc, zorbel3_value** argv) {
  DateTime x;
  if (!isDate(context, argc, argv, &x)) return;
  dateComputeJD(&x);
  zorbel3_result_double(context, static_cast<double>(x.julianMs) / 86400000.0);
}

void datetimeFunc(zorbel3_context* context, int argc, zorbel3_value** argv) {
  DateTime x;
  if (!isDate(context, argc, argv, &x)) return;
  computeYMDHMS(&x);
  resultFormatted(context, "%04d-%02d-%02d %02d:%02d:%02d", x.year, x.month, x.day, x.hour,
                  x.minute, static_cast<int>(x.seconds));
}

void timeFunc(zorbel3_context* context, int argc, zorbel3_value** argv) {
  DateTime x;
  if (!isDate(context, argc, argv, &x)) return;
  dateComputeHMS(&x);
  resultFormatted(context, "%02d:%02d:%02d", x.hour, x.minute, static_cast<int>(x.seconds));
}

void dateFunc(zorbel3_context* context, int argc, zorbel3_value** argv) {
  DateTime x;
  if (!isDate(context, argc, argv, &x)) return;
  dateComputeYMD(&x);
  resultFormatted(context, "%04d-%02d-%02d", x.year, x.month, x.day);
}

// strftime(F, ...): F with its %-directives replaced.
void strftimeFunc(zorbel3_context* context, int argc, zorbel3_value** argv) {
  if (argc == 0) return;
  const unsigned char* format = zorbel3_value_text(argv[0]);
  if (format == nullptr) {
    funcTextFailed(context, argv[0]);
    return;
  }
  DateTime x;
  if (!isDate(context, argc - 1, argv + 1, &x)) return;

  // The largest output the directives can produce, terminator included.
  int64_t size = 1;
  for (int64_t i = 0; format[i] != 0; i++, size++) {
    if (format[i] != '%') continue;
    switch (format[i + 1]) {
      case 'd':
      case 'H':
      case 'm':
      case 'M':
      case 'S':
      case 'W':
        size++;
        break;
      case 'w':
      case '%':
        break;
      case 'f':
      case 'Y':
        size += 8;
        break;
      case 'j':
        size += 3;
        break;
      case 'J':
      case 's':
        size += 50;
        break;
      default:
        return;  // an unknown directive (or a '%' at the end): NULL
    }
    i++;
    size++;
  }
  char local[100];
  char* buffer = local;
  if (size >= static_cast<int64_t>(sizeof(local))) {
    buffer = static_cast<char*>(funcContextMalloc(context, size));
    if (buffer == nullptr) return;
  }

  dateComputeJD(&x);
  computeYMDHMS(&x);
  StrAccum out;
  zorbel3StrAccumInit(&out, nullptr, buffer, static_cast<int>(size), 0);
  for (const unsigned char* p = format; *p != 0; p++) {
    if (*p != '%') {
      zorbel3StrAccumAppend(&out, reinterpret_cast<const char*>(p), 1);
      continue;
    }
    p++;
    switch (*p) {
      case 'd':
        zorbel3XPrintf(&out, "%02d", x.day);
        break;
      case 'f': {
        double seconds = x.seconds;
        if (seconds > 59.999) seconds = 59.999;
        zorbel3XPrintf(&out, "%06.3f", seconds);
        break;
      }
      case 'H':
        zorbel3XPrintf(&out, "%02d", x.hour);
        break;
      case 'W':
      case 'j': {
        DateTime january = x;
        january.validJD = 0;
        january.month = 1;
        january.day = 1;
        dateComputeJD(&january);
        int64_t dayOfYear = (x.julianMs - january.julianMs + kHalfDayMs) / kMsPerDay;
        if (*p == 'W') {
          int64_t weekday = ((x.julianMs + kHalfDayMs) / kMsPerDay) % 7;  // 0 = Monday
          zorbel3XPrintf(&out, "%02d", static_cast<int>((dayOfYear + 7 - weekday) / 7));
        } else {
          zorbel3XPrintf(&out, "%03d", static_cast<int>(dayOfYear + 1));
        }
        break;
      }
      case 'J':
        zorbel3XPrintf(&out, "%.16g", static_cast<double>(x.julianMs) / 86400000.0);
        break;
      case 'm':
        zorbel3XPrintf(&out, "%02d", x.month);
        break;
      case 'M':
        zorbel3XPrintf(&out, "%02d", x.minute);
        break;
      case 's':
        zorbel3XPrintf(&out, "%lld", static_cast<long long>(x.julianMs / 1000 - kUnixEpochSeconds));
        break;
      case 'S':
        zorbel3XPrintf(&out, "%02d", static_cast<int>(x.seconds));
        break;
      case 'w':
        zorbel3AppendChar(&out, 1,
                          static_cast<char>('0' + ((x.julianMs + 129600000) / kMsPerDay) % 7));
        break;
      case 'Y':
        zorbel3XPrintf(&out, "%04d", x.year);
        break;
      default:  // '%'
        zorbel3AppendChar(&out, 1, '%');
        break;
    }
  }
  int64_t length = out.len;
  if (buffer == local) {
    zorbel3_result_text(context, local, static_cast<int>(length), ZORBEL_TRANSIENT);
  } else {
    buffer[length] = 0;
    funcResultOwnedText(context, buffer, length);
  }
}

void ctimeFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  timeFunc(context, 0, nullptr);
}

void cdateFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  dateFunc(context, 0, nullptr);
}

void ctimestampFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  datetimeFunc(context, 0, nullptr);
}

constexpr uint16_t kDateFlags = ZORBEL_UTF8 | FUNC_SLOW_CHANGE;

constexpr Funcdef dateFunction(const char* name, int argCount, FuncScalar function) {
  return Funcdef{static_cast<int8_t>(argCount),
                 kDateFlags,
                 nullptr,
                 nullptr,
                 function,
                 nullptr,
                 name,
                 {nullptr}};
}

// Written only by the registry (its chain links), at initialisation.
constinit Funcdef aDateTimeFuncs[] = {
    dateFunction("julianday", -1, juliandayFunc),
    dateFunction("date", -1, dateFunc),
    dateFunction("time", -1, timeFunc),
    dateFunction("datetime", -1, datetimeFunc),
    dateFunction("strftime", -1, strftimeFunc),
    dateFunction("current_time", 0, ctimeFunc),
    dateFunction("current_timestamp", 0, ctimestampFunc),
    dateFunction("current_date", 0, cdateFunc),
};
static_assert(sizeof(aDateTimeFuncs) / sizeof(aDateTimeFuncs[0]) == 8);

}  // namespace

namespace zorbel::func {

void dateComputeJD(DateTime* p) {
  if (p->validJD) return;
  int64_t year = 2000;
  int64_t month = 1;
  int64_t day = 1;
  if (p->validYMD) {
    year = p->year;
    month = p->month;
    day = p->day;
  }
  if (year < -4713 || year > 9999 || p->rawNumber) {
    setError(p);
    return;
  }
  if (month <= 2) {
    year--;
    month += 12;
  }
  const int64_t centuries = floorDiv(year, 100);
  const int64_t gregorian = 2 - centuries + floorDiv(centuries, 4);
  const int64_t yearDays = 36525 * (year + 4716) / 100;
  const int64_t monthDays = 306001 * (month + 1) / 10000;
  p->julianMs = static_cast<int64_t>(
      (static_cast<double>(yearDays + monthDays + day + gregorian) - 1524.5) * kMsPerDay);
  p->validJD = 1;
  if (p->validHMS) {
    p->julianMs += p->hour * int64_t{3600000} + p->minute * int64_t{60000} +
                   static_cast<int64_t>(p->seconds * 1000.0);
  }
  if (p->validTZ) {
    p->julianMs -= p->tzMinutes * int64_t{60000};
    clearParts(p);
  }
}

void dateComputeYMD(DateTime* p) {
  if (p->validYMD) return;
  if (!p->validJD) {
    p->year = 2000;
    p->month = 1;
    p->day = 1;
  } else {
    if (!validJulianMs(p->julianMs)) {
      setError(p);
      return;
    }
    const int64_t dayNumber = (p->julianMs + kHalfDayMs) / kMsPerDay;
    int64_t a =
        static_cast<int64_t>(std::floor((static_cast<double>(dayNumber) - 1867216.25) / 36524.25));
    a = dayNumber + 1 + a - floorDiv(a, 4);
    const int64_t b = a + 1524;
    const int64_t c = static_cast<int64_t>(std::floor((static_cast<double>(b) - 122.1) / 365.25));
    const int64_t d = (36525 * (c & 32767)) / 100;
    const int64_t e = static_cast<int64_t>(std::floor(static_cast<double>(b - d) / 30.6001));
    const int64_t x1 = static_cast<int64_t>(30.6001 * static_cast<double>(e));
    p->day = static_cast<int>(b - d - x1);
    p->month = static_cast<int>(e < 14 ? e - 1 : e - 13);
    p->year = static_cast<int>(p->month > 2 ? c - 4716 : c - 4715);
  }
  p->validYMD = 1;
}

void dateComputeHMS(DateTime* p) {
  if (p->validHMS) return;
  dateComputeJD(p);
  if (p->isError) return;
  if (!validJulianMs(p->julianMs)) {
    setError(p);
    return;
  }
  const int64_t msOfDay = (p->julianMs + kHalfDayMs) % kMsPerDay;
  const double seconds = static_cast<double>(msOfDay) / 1000.0;
  const int whole = static_cast<int>(seconds);
  p->hour = whole / 3600;
  p->minute = (whole % 3600) / 60;
  p->seconds = (whole % 60) + (seconds - whole);
  p->validHMS = 1;
  p->rawNumber = 0;
}

}  // namespace zorbel::func

void zorbel3RegisterDateTimeFunctions() {
  zorbel3InsertBuiltinFuncs(aDateTimeFuncs, sizeof(aDateTimeFuncs) / sizeof(aDateTimeFuncs[0]));
}
