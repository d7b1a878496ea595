// Fuzz target for the text and number utilities: arbitrary bytes read as
// numeric text in each encoding, as UTF-8 and UTF-16, as varints, as a quoted
// name, and as a format (with SQL arguments that are all missing). Clang builds it with
// -fsanitize=fuzzer; a build without libFuzzer replays the files of
// corpus/text_number/ through the same entry point.
//
// Nothing may read outside the bytes; conversions must round-trip where the
// rules say they do; formatting may not take more memory than its output can
// use (the format_huge_* inputs once reserved gigabytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zorbel3/core/core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  // Exact-size copies, so that a read past the end is caught by the sanitizer.
  std::vector<uint8_t> bytes(data, data + size);
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  const int length = static_cast<int>(size);

  for (uint8_t encoding = 1; encoding <= 3; encoding++) {
    double real = 0;
    int64_t integer = 0;
    const int isReal = zorbel3AtoF(text, &real, length, encoding);
    const int isInteger = zorbel3Atoi64(text, &integer, length, encoding);
    if (isReal != 0 && isReal != 1) std::abort();
    if (isInteger < 0 || isInteger > 2) std::abort();
    if (isInteger == 0 && isReal == 0) std::abort();  // an exact integer is a number
  }

  const unsigned char* end = bytes.data() + size;
  for (const unsigned char* p = bytes.data(); p < end;) {
    const unsigned char* before = p;
    (void)zorbel3Utf8ReadLimited(&p, end);  // every 32-bit value is a possible result
    if (p <= before || p > end) std::abort();
  }
  std::vector<unsigned char> wide(static_cast<size_t>(zorbel3Utf8ToUtf16Bound(length)));
  const int wideBytes = zorbel3Utf8ToUtf16(bytes.data(), length, wide.data(), 2);
  if (wideBytes < 0 || wideBytes + 2 > static_cast<int>(wide.size())) std::abort();
  std::vector<unsigned char> narrow(static_cast<size_t>(zorbel3Utf16ToUtf8Bound(length)));
  const int narrowBytes = zorbel3Utf16ToUtf8(bytes.data(), length, narrow.data(), 3);
  if (narrowBytes < 0 || narrowBytes + 1 > static_cast<int>(narrow.size())) std::abort();

  for (const unsigned char* p = bytes.data(); p < end;) {
    uint64_t value = 0;
    const uint8_t n = zorbel3GetVarintBounded(p, end, &value);
    if (n == 0) break;
    unsigned char buf[kMaxVarintBytes];
    if (zorbel3PutVarint(buf, value) > n) std::abort();  // the shortest form is never longer
    p += n;
  }

  std::string terminated(text, size);  // NUL-terminated copies for the C-string readers
  int small = 0;
  int64_t wideValue = 0;
  zorbel::ignoreResult(zorbel3GetInt32(terminated.c_str(), &small));  // only safety matters
  zorbel::ignoreResult(zorbel3DecOrHexToI64(terminated.c_str(), &wideValue));
  std::vector<char> quoted(terminated.c_str(), terminated.c_str() + terminated.size() + 1);
  zorbel3Dequote(quoted.data());
  if (std::strlen(quoted.data()) > terminated.size()) std::abort();

  // As a format, in SQL-argument mode with no values: every directive reads a
  // missing value (0, 0.0 or no text), so any format is safe to run.
  // However large a width or precision, a directive may cost no more memory
  // than the accumulator can hold: the growing text below is limited to 100000
  // bytes, and a directive of its own needs a few hundred.
  constexpr zorbel3_int64 kFormatMemoryBound = 100000 + 16384;
  zorbel3_memory_highwater(1);
  const zorbel3_int64 memoryBefore = zorbel3_memory_used();
  PrintfArguments none{0, 0, nullptr};
  char out[256];
  StrAccum fixed;
  zorbel3StrAccumInit(&fixed, nullptr, out, sizeof(out), 0);
  fixed.flags = kPrintfSqlFunc;
  zorbel3XPrintf(&fixed, zorbel::RuntimeFormat{terminated.c_str()}, &none);
  if (fixed.len >= sizeof(out)) std::abort();
  char start[kPrintfStackBytes];
  StrAccum growing;
  zorbel3StrAccumInit(&growing, nullptr, start, sizeof(start), 100000);
  growing.flags = kPrintfSqlFunc;
  none.usedCount = 0;
  zorbel3XPrintf(&growing, zorbel::RuntimeFormat{terminated.c_str()}, &none);
  char* result = zorbel3StrAccumFinish(&growing);
  if (result == nullptr && growing.error == 0) std::abort();
  zorbel3_free(result);
  if (zorbel3_memory_highwater(0) - memoryBefore > kFormatMemoryBound) std::abort();
  return 0;
}
