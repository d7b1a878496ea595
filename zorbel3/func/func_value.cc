// The scalar functions on values, numbers and blobs: typeof, abs, round, hex,
// quote, random, randomblob, zeroblob, nullif, and min()/max() with two or
// more arguments.
#include <cmath>
#include <cstring>

#include "zorbel3/core/core.h"
#include "zorbel3/func/func_int.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Writes two upper-case hexadecimal digits per byte.
char* appendHex(char* out, const unsigned char* bytes, int64_t count) {
  for (int64_t i = 0; i < count; i++) {
    *out++ = kHexDigits[bytes[i] >> 4];
    *out++ = kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

constexpr int64_t kLargestInt64 = INT64_MAX;

}  // namespace

namespace zorbel::func {

void typeofFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  static const char* const kNames[] = {"integer", "real", "text", "blob", "null"};
  int type = zorbel3_value_type(argv[0]);  // 1 .. 5
  zorbel3_result_text(context, kNames[type - 1], -1, ZORBEL_STATIC);
}

// abs(X): integers stay integers; every other non-NULL value is taken as a
// real without looking at what its text would convert to.
void absFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  switch (zorbel3_value_type(argv[0])) {
    case ZORBEL_INTEGER: {
      int64_t value = zorbel3_value_int64(argv[0]);
      if (value < 0) {
        if (value == INT64_MIN) {
          zorbel3_result_error(context, "integer overflow", -1);
          return;
        }
        value = -value;
      }
      zorbel3_result_int64(context, value);
      return;
    }
    case ZORBEL_NULL:
      zorbel3_result_null(context);
      return;
    default: {
      double value = zorbel3_value_double(argv[0]);
      if (value < 0) value = -value;
      zorbel3_result_double(context, value);
      return;
    }
  }
}

// round(X [, N]): half away from zero. N = 0 within the 64-bit range rounds
// through an integer, which is exact; everything else goes through decimal
// text with N digits and back.
void roundFunc(zorbel3_context* context, int argc, zorbel3_value** argv) {
  int64_t digits = 0;
  if (argc == 2) {
    if (zorbel3_value_type(argv[1]) == ZORBEL_NULL) return;
    digits = zorbel3_value_int64(argv[1]);
    if (digits > 30) digits = 30;
    if (digits < 0) digits = 0;
  }
  if (zorbel3_value_type(argv[0]) == ZORBEL_NULL) return;
  double value = zorbel3_value_double(argv[0]);
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo52 = 4503599627370496.0;
  if (std::isinf(value) || std::fabs(value) >= kTwo52) {
    // From 2^52 on every double is a whole number, so it is its own rounding
    // at any number of digits; the trip through text would lose its lower
    // digits (the formatter writes 16 significant ones), and an infinity's
    // text ("Inf") would not read back at all.
    zorbel3_result_double(context, value);
    return;
  }
  if (digits == 0 && value >= 0 && value < kTwo63) {
    value = static_cast<double>(static_cast<int64_t>(value + 0.5));
  } else if (digits == 0 && value < 0 && -value < kTwo63) {
    value = -static_cast<double>(static_cast<int64_t>(0.5 - value));
  } else {
    char* text = zorbel3_mprintf("%.*f", static_cast<int>(digits), value);
    if (text == nullptr) {
      zorbel3_result_error_nomem(context);
      return;
    }
    zorbel::ignoreResult(  // a partial number still stores its value
        zorbel3AtoF(text, &value, zorbel3Strlen30(text), ZORBEL_UTF8));
    zorbel3_free(text);
  }
  zorbel3_result_double(context, value);
}

// hex(X): the bytes of a blob, or of the UTF-8 text of anything else.
void hexFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  const unsigned char* bytes;
  if (zorbel3_value_type(argv[0]) == ZORBEL_BLOB) {
    bytes = static_cast<const unsigned char*>(zorbel3_value_blob(argv[0]));
  } else {
    bytes = zorbel3_value_text(argv[0]);
  }
  int64_t count = zorbel3_value_bytes(argv[0]);
  if (funcConversionFailed(context)) return;
  auto* out = static_cast<char*>(funcContextMalloc(context, count * 2 + 1));
  if (out == nullptr) return;
  char* end = appendHex(out, bytes, count);
  *end = 0;
  funcResultOwnedText(context, out, end - out);
}

// quote(X): X as an SQL literal.
void quoteFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  switch (zorbel3_value_type(argv[0])) {
    case ZORBEL_INTEGER:
      zorbel3_result_value(context, argv[0]);
      return;
    case ZORBEL_FLOAT: {
      // Fifteen significant digits when they read back as the same double,
      // else enough (twenty) to be exact.
      double value = zorbel3_value_double(argv[0]);
      if (std::isinf(value)) {
        // The formatter writes an infinity as "Inf", which SQL reads as a
        // name, so a dump of it would not load. 1e999 overflows to the same
        // infinity when read back, as the shell's insert and quote modes
        // write it too.
        zorbel3_result_text(context, value < 0 ? "-1e999" : "1e999", -1, ZORBEL_STATIC);
        return;
      }
      char buffer[50];
      zorbel3_snprintf(sizeof(buffer), buffer, "%!.15g", value);
      double back = 0;
      int length = zorbel3Strlen30(buffer);
      zorbel::ignoreResult(  // a partial number still stores its value
          zorbel3AtoF(buffer, &back, length < 20 ? length : 20, ZORBEL_UTF8));
      if (back != value || zorbel3IsNaN(value) || zorbel3IsNaN(back)) {
        zorbel3_snprintf(sizeof(buffer), buffer, "%!.20e", value);
      }
      zorbel3_result_text(context, buffer, -1, ZORBEL_TRANSIENT);
      return;
    }
    case ZORBEL_TEXT: {
      const unsigned char* text = zorbel3_value_text(argv[0]);
      if (text == nullptr) {
        zorbel3_result_error_nomem(context);
        return;
      }
      int64_t length = 0;
      int64_t quotes = 0;
      for (; text[length] != 0; length++) {
        if (text[length] == '\'') quotes++;
      }
      auto* out = static_cast<char*>(funcContextMalloc(context, length + quotes + 3));
      if (out == nullptr) return;
      char* p = out;
      *p++ = '\'';
      for (int64_t i = 0; i < length; i++) {
        *p++ = static_cast<char>(text[i]);
        if (text[i] == '\'') *p++ = '\'';
      }
      *p++ = '\'';
      *p = 0;
      funcResultOwnedText(context, out, p - out);
      return;
    }
    case ZORBEL_BLOB: {
      const auto* bytes = static_cast<const unsigned char*>(zorbel3_value_blob(argv[0]));
      int64_t count = zorbel3_value_bytes(argv[0]);
      if (funcConversionFailed(context)) return;
      auto* out = static_cast<char*>(funcContextMalloc(context, count * 2 + 4));
      if (out == nullptr) return;
      char* p = out;
      *p++ = 'X';
      *p++ = '\'';
      p = appendHex(p, bytes, count);
      *p++ = '\'';
      *p = 0;
      funcResultOwnedText(context, out, p - out);
      return;
    }
    default:
      zorbel3_result_text(context, "NULL", 4, ZORBEL_STATIC);
      return;
  }
}

// random(): a 64-bit random integer; a negative draw keeps its magnitude
// without the sign bit, so the smallest integer (whose negation does not
// exist) can never come out.
void randomFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  int64_t value = 0;
  zorbel3_randomness(sizeof(value), &value);
  if (value < 0) value = -(value & kLargestInt64);
  zorbel3_result_int64(context, value);
}

void randomBlob(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  int64_t count = zorbel3_value_int64(argv[0]);
  if (count < 1) count = 1;
  auto* out = static_cast<unsigned char*>(funcContextMalloc(context, count));
  if (out == nullptr) return;
  zorbel3_randomness(static_cast<int>(count), out);
  funcResultOwnedBlob(context, out, count);
}

void zeroblobFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  int64_t count = zorbel3_value_int64(argv[0]);
  if (count < 0) count = 0;
  if (int rc = zorbel3_result_zeroblob64(context, static_cast<zorbel3_uint64>(count));
      rc != ZORBEL_OK) {
    zorbel3_result_error_code(context, rc);
  }
}

// nullif(X, Y): NULL when X equals Y under the call's collation, else X.
void nullifFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  const CollSeq* collation = zorbel3GetFuncCollSeq(context);
  uint8_t compareError = 0;
  int compared = zorbel3MemCompare(argv[0], argv[1], collation, &compareError);
  if (compareError != 0) {
    zorbel3_result_error_nomem(context);
    return;
  }
  if (compared != 0) zorbel3_result_value(context, argv[0]);
}

// min(X, Y, ...) and max(X, Y, ...): NULL as soon as a NULL argument is
// reached; otherwise a copy of the least (the last of equal ones) or the
// greatest (the first of equal ones) argument under the call's collation.
void minmaxFunc(zorbel3_context* context, int argc, zorbel3_value** argv) {
  const bool isMax = *static_cast<const uint8_t*>(zorbel3_user_data(context)) == kMinMaxMax;
  const CollSeq* collation = zorbel3GetFuncCollSeq(context);
  if (zorbel3_value_type(argv[0]) == ZORBEL_NULL) return;
  int best = 0;
  for (int i = 1; i < argc; i++) {
    if (zorbel3_value_type(argv[i]) == ZORBEL_NULL) return;
    uint8_t compareError = 0;
    int compared = zorbel3MemCompare(argv[best], argv[i], collation, &compareError);
    if (compareError != 0) {
      zorbel3_result_error_nomem(context);
      return;
    }
    if (isMax ? compared < 0 : compared >= 0) best = i;
  }
  zorbel3_result_value(context, argv[best]);
}

}  // namespace zorbel::func
