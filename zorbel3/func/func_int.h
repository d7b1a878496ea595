// Helpers shared by the files of func/ only: buffers checked against the
// length limit, results in engine memory, and the implementations that the
// built-in table names.
#pragma once

#include <cstdint>

#include "zorbel3/api/connection.h"
#include "zorbel3/func/func.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

// The connection of a function call.
inline zorbel3* funcDb(zorbel3_context* context) { return zorbel3_context_db_handle(context); }

// The connection's string/blob length limit.
inline int64_t funcLengthLimit(zorbel3_context* context) {
  return funcDb(context)->aLimit[ZORBEL_LIMIT_LENGTH];
}

// `bytes` bytes of the call's connection memory for a result. Above the length
// limit the call gets "string or blob too big" (ZORBEL_TOOBIG); when the
// allocation fails, the out-of-memory error. Returns null in both cases.
[[nodiscard]] void* funcContextMalloc(zorbel3_context* context, int64_t bytes);

// Makes the call's result the `byteCount` bytes of UTF-8 `text`, which are
// connection memory from funcContextMalloc (or the connection's allocator);
// the result cell takes them over.
void funcResultOwnedText(zorbel3_context* context, char* text, int64_t byteCount);
// The same for a blob.
void funcResultOwnedBlob(zorbel3_context* context, void* bytes, int64_t byteCount);

// Reports out-of-memory for a value whose text could not be produced (a NULL
// value has no text and is not an error: nothing is reported then, unless the
// connection's out-of-memory fault is raised, as a failed conversion leaves
// the value NULL).
void funcTextFailed(zorbel3_context* context, zorbel3_value* value);

namespace zorbel::func {

// User data of the trim functions (a pointer to one of these bytes): the
// sides to trim.
inline constexpr uint8_t kTrimLeft = 1;
inline constexpr uint8_t kTrimRight = 2;
inline constexpr uint8_t kTrimBoth = kTrimLeft | kTrimRight;

// User data of min() and max() (a pointer to one of these bytes).
inline constexpr uint8_t kMinMaxMin = 0;
inline constexpr uint8_t kMinMaxMax = 1;

// True (with the out-of-memory error reported on the call) when a conversion
// of an argument failed for memory: the connection's fault is raised then.
// For the views that cannot say so themselves (byte counts, blobs, the
// values the formatter reads).
inline bool funcConversionFailed(zorbel3_context* context) {
  if (funcDb(context)->oomRaised == 0) return false;
  zorbel3_result_error_nomem(context);
  return true;
}

// Scalar functions on text (func_text.cc).
void trimFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void lengthFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void instrFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void substrFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void upperFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void lowerFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void replaceFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void unicodeFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void charFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void printfFunc(zorbel3_context* context, int argc, zorbel3_value** argv);

// Scalar functions on values, numbers and blobs (func_value.cc).
void typeofFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void absFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void roundFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void hexFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void quoteFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void randomFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void randomBlob(zorbel3_context* context, int argc, zorbel3_value** argv);
void zeroblobFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void nullifFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void minmaxFunc(zorbel3_context* context, int argc, zorbel3_value** argv);

// Functions about the library and the connection (func_system.cc).
void loadExt(zorbel3_context* context, int argc, zorbel3_value** argv);
void compileoptionusedFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void compileoptiongetFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void versionFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void sourceidFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void errlogFunc(zorbel3_context* context, int argc, zorbel3_value** argv);
void last_insert_rowid(zorbel3_context* context, int argc, zorbel3_value** argv);
void changes(zorbel3_context* context, int argc, zorbel3_value** argv);
void total_changes(zorbel3_context* context, int argc, zorbel3_value** argv);

// LIKE and GLOB (func_like.cc).
void likeFunc(zorbel3_context* context, int argc, zorbel3_value** argv);

// A point in time as the date and time functions work on it (func_date.cc):
// milliseconds since the Julian epoch (noon, 24 November 4714 BC, proleptic
// Gregorian), and the calendar parts, each group valid only when its flag says
// so. A call starts with every field zero.
struct DateTime {
  int64_t julianMs;  // Julian day x 86,400,000
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int tzMinutes;      // zone offset parsed from the text
  double seconds;     // with the fraction; also the raw number given as argument
  uint8_t validJD;    // julianMs is valid
  uint8_t rawNumber;  // the first argument was a number; `seconds` holds it
  uint8_t validYMD;   // year, month, day are valid
  uint8_t validHMS;   // hour, minute, seconds are valid
  uint8_t validTZ;    // tzMinutes is still to be applied
  uint8_t tzApplied;  // a zone suffix or "utc" has been applied
  uint8_t isError;    // the value is out of range
};

// Milliseconds of the largest time the functions accept, 9999-12-31
// 23:59:59.999; the smallest is 0 (Julian day 0).
inline constexpr int64_t kMaxJulianMs = 464269060799999;

// Computes julianMs from the calendar parts (2000-01-01 when the date is not
// valid); a year outside -4713 .. 9999, or a raw number that was no Julian
// day, sets isError instead. Nothing happens when julianMs is already valid.
void dateComputeJD(DateTime* p);
// Computes the date from julianMs (2000-01-01 without one); a julianMs outside
// 0 .. kMaxJulianMs sets isError. Nothing happens when the date is valid.
void dateComputeYMD(DateTime* p);
// Computes the time of day from julianMs (computing it first when needed).
void dateComputeHMS(DateTime* p);

// Aggregates (func_aggregate.cc).
void sumStep(zorbel3_context* context, int argc, zorbel3_value** argv);
void sumFinalize(zorbel3_context* context);
void totalFinalize(zorbel3_context* context);
void avgFinalize(zorbel3_context* context);
void countStep(zorbel3_context* context, int argc, zorbel3_value** argv);
void countFinalize(zorbel3_context* context);
void minmaxStep(zorbel3_context* context, int argc, zorbel3_value** argv);
void minMaxFinalize(zorbel3_context* context);
void groupConcatStep(zorbel3_context* context, int argc, zorbel3_value** argv);
void groupConcatFinalize(zorbel3_context* context);

}  // namespace zorbel::func
