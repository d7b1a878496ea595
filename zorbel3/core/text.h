// Small text helpers: SQL dequoting, hex text to blob, bounded string length.
//
// Thread rules: pure functions (zorbel3HexToBlob allocates through the given
// connection).
#pragma once

#include <cstring>

#include "zorbel3/zorbel3.h"

// Removes the SQL quotes around `text` in place when its first byte is a quote
// character (', ", ` or [, closed by ]): the text after the opening quote is
// moved to the start, each doubled closing character becomes one, and the text
// ends at the first single closing character. Text that does not start with a
// quote, and null, are left alone. An unterminated quoted text keeps everything
// up to its terminator.
void zorbel3Dequote(char* text);

// Converts `length` characters of hex text into a new blob of length / 2 bytes
// from `db`'s allocator (global for null `db`), followed by one 0 byte; an odd
// last character is ignored. Returns null (with db's fault raised) when out of
// memory. The caller frees it with zorbel3DbFree(db, ...).
// Requires: the characters are hex digits (others convert to unspecified bytes).
[[nodiscard]] void* zorbel3HexToBlob(zorbel3* db, const char* text, int length);

// Length of NUL-terminated `text` kept to 30 bits (0 for null), the largest
// length any engine text can have.
inline int zorbel3Strlen30(const char* text) {
  if (text == nullptr) return 0;
  return static_cast<int>(std::strlen(text) & 0x3FFFFFFF);
}
