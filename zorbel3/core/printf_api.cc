// The formatting entry points: zorbel3_mprintf and its family, the internal
// zorbel3MPrintf pair, and the error log zorbel3_log.
#include <cstdarg>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/printf.h"
#include "zorbel3/zorbel3.h"

// Wraps one formatter, zorbel3VXPrintf, for callers that differ in where the text goes and how
// failure is reported. Each path sets up a StrAccum over a stack or caller buffer, formats into it
// and then ends the text; the variadic functions only open and close the va_list around that work.
// Here a null format and a failed initialization both give a null result.
extern "C" char* zorbel3_vmprintf(const char* format, va_list args) {
  if (format == nullptr) return nullptr;
  if (zorbel3_initialize() != ZORBEL_OK) return nullptr;
  char buf[kPrintfStackBytes];
  StrAccum acc;
  zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), kMprintfMaxBytes);
  zorbel3VXPrintf(&acc, format, args);
  return zorbel3StrAccumFinish(&acc);
}

extern "C" char* zorbel3_mprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = zorbel3_vmprintf(format, args);
  va_end(args);
  return text;
}

extern "C" char* zorbel3_vsnprintf(int size, char* buffer, const char* format, va_list args) {
  // With no room for even the terminator, the buffer is handed back untouched.
  if (size <= 0 || buffer == nullptr) return buffer;
  StrAccum acc;
  zorbel3StrAccumInit(&acc, nullptr, buffer, size, 0);
  zorbel3VXPrintf(&acc, format, args);
  // Terminates in place, so acc.len must be at most size - 1: with size 8, index 7 is the last
  // valid one.
  buffer[acc.len] = 0;
  return buffer;
}

extern "C" char* zorbel3_snprintf(int size, char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zorbel3_vsnprintf(size, buffer, format, args);
  va_end(args);
  return buffer;
}

char* zorbel3VMPrintf(zorbel3* db, const char* format, va_list args) {
  char buf[kPrintfStackBytes];
  StrAccum acc;
  zorbel3StrAccumInit(&acc, db, buf, sizeof(buf),
                      db != nullptr ? db->aLimit[ZORBEL_LIMIT_LENGTH] : kMprintfMaxBytes);
  // Must be set before formatting starts; the public entry points leave this flag alone.
  acc.flags = kPrintfInternal;
  zorbel3VXPrintf(&acc, format, args);
  char* text = zorbel3StrAccumFinish(&acc);
  // Tested after the finish call, so an error recorded in either step reaches the connection.
  // Without a connection, the return value is all the caller gets.
  if (acc.error == kStrAccumNoMem && db != nullptr) zorbel3OomFault(db);
  return text;
}

char* zorbel::detail::mprintf(zorbel3* db, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = zorbel3VMPrintf(db, format, args);
  va_end(args);
  return text;
}

extern "C" void zorbel3_log(int code, const char* format, ...) {
  // Read the callback once: formatting is skipped entirely when nobody listens.
  zorbel::LogCallback callback = zorbel3Config.logCallback;
  if (callback == nullptr) return;
  char buf[kLogBufferBytes];
  StrAccum acc;
  zorbel3StrAccumInit(&acc, nullptr, buf, sizeof(buf), 0);
  va_list args;
  va_start(args, format);
  zorbel3VXPrintf(&acc, format, args);
  va_end(args);
  // buf is local to this call, so the callback must copy any text it wants to keep.
  callback(zorbel3Config.logArg, code, zorbel3StrAccumFinish(&acc));
}
