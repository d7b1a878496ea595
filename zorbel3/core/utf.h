// UTF-8 and UTF-16 decoding, encoding, measuring and conversion.
//
// Decoding is lenient and never fails: bytes that do not form a valid character
// still decode to something (a stray continuation byte decodes to itself; an
// overlong form, a surrogate, U+FFFE and U+FFFF decode to U+FFFD), so any byte
// string can be read as text. A lead byte takes every continuation byte that
// follows it (there is no limit on their number). UTF-16 readers combine a unit
// in 0xD800-0xDFFF with the next unit as a pair without testing that the second
// one is a low surrogate; a surrogate that is the last unit stands alone.
//
// Encodings are the numbers of the text encodings: 1 UTF-8, 2 UTF-16LE,
// 3 UTF-16BE (ZORBEL_UTF8, ZORBEL_UTF16LE, ZORBEL_UTF16BE).
//
// All functions are pure: no allocation, no global state, any thread.
#pragma once

#include <array>
#include <cstdint>

namespace zorbel::detail {

constexpr std::array<unsigned char, 64> buildUtf8Trans1() {
  std::array<unsigned char, 64> table{};
  for (int i = 0; i < 64; i++) {
    const int lead = 0xC0 + i;
    if (lead <= 0xDF) {
      table[i] = static_cast<unsigned char>(lead - 0xC0);
    } else if (lead <= 0xEF) {
      table[i] = static_cast<unsigned char>(lead - 0xE0);
    } else if (lead <= 0xF7) {
      table[i] = static_cast<unsigned char>(lead - 0xF0);
    } else if (lead <= 0xFB) {
      table[i] = static_cast<unsigned char>(lead - 0xF8);
    } else if (lead <= 0xFD) {
      table[i] = static_cast<unsigned char>(lead - 0xFC);
    } else {
      table[i] = 0;
    }
  }
  return table;
}

}  // namespace zorbel::detail

// Payload bits of a UTF-8 lead byte, indexed by lead byte - 0xC0.
inline constexpr std::array<unsigned char, 64> zorbel3Utf8Trans1 =
    zorbel::detail::buildUtf8Trans1();
static_assert(zorbel3Utf8Trans1[0] == 0 && zorbel3Utf8Trans1[0x1F] == 31);
static_assert(zorbel3Utf8Trans1[0x20] == 0 && zorbel3Utf8Trans1[0x2F] == 15);
static_assert(zorbel3Utf8Trans1[0x37] == 7 && zorbel3Utf8Trans1[0x3B] == 3);
static_assert(zorbel3Utf8Trans1[0x3D] == 1 && zorbel3Utf8Trans1[0x3F] == 0);

// The replacement character that invalid sequences decode to.
inline constexpr uint32_t kUtf8Replacement = 0xFFFD;

// Decodes one character of NUL-terminated UTF-8 text at *cursor and advances
// the cursor past it (continuation bytes stop at the terminator).
// Requires: **cursor is not the terminator.
uint32_t zorbel3Utf8Read(const unsigned char** cursor);

// As zorbel3Utf8Read, but never reads at or past `end` (NUL bytes are ordinary).
// Requires: *cursor < end.
uint32_t zorbel3Utf8ReadLimited(const unsigned char** cursor, const unsigned char* end);

// Decodes one character of UTF-16 text at *cursor in the byte order of
// `encoding` (2 or 3) and advances past it (2 or 4 bytes), never reading at or
// past `end`. Requires: end - *cursor >= 2.
uint32_t zorbel3Utf16Read(const unsigned char** cursor, const unsigned char* end, int encoding);

// Writes `codePoint` as UTF-8 (1 to 4 bytes; values above 0x10FFFF are written
// as 4 bytes of their low 21 bits) and returns the byte count.
// Requires: `out` has room for 4 bytes.
int zorbel3Utf8Write(unsigned char* out, uint32_t codePoint);

// Writes `codePoint` as UTF-16 in the byte order of `encoding` (2 or 3): one
// unit up to 0xFFFF, else a surrogate pair. Returns the byte count (2 or 4).
// Requires: `out` has room for 4 bytes.
int zorbel3Utf16Write(unsigned char* out, uint32_t codePoint, int encoding);

// Number of characters in the first `byteCount` bytes of UTF-8 text (up to the
// first NUL when byteCount < 0). A character that starts inside the range is
// counted even when its continuation bytes run past it.
int zorbel3Utf8CharLen(const char* text, int byteCount);

// Number of bytes taken by the first `charCount` characters of UTF-16 text in
// the byte order of `encoding`, reading at most `byteCount` bytes (a pair
// counts as one character).
int zorbel3Utf16ByteLen(const void* text, int byteCount, int charCount, int encoding);

// True when the `byteCount` bytes are well-formed UTF-8: shortest forms only, no
// surrogates, no U+FFFE or U+FFFF, nothing above U+10FFFF, no stray or missing
// continuation bytes.
bool zorbel3Utf8IsValid(const unsigned char* text, int byteCount);

// Largest output of the converters below for `byteCount` input bytes,
// terminator included.
constexpr int64_t zorbel3Utf8ToUtf16Bound(int64_t byteCount) { return 2 * byteCount + 2; }
constexpr int64_t zorbel3Utf16ToUtf8Bound(int64_t byteCount) { return 2 * byteCount + 1; }

// Converts `byteCount` bytes of UTF-8 into UTF-16 in the byte order of
// `encoding` (2 or 3). Invalid sequences become U+FFFD (stray continuation
// bytes pass through as units of the same value). Writes two NUL bytes after
// the text and returns its byte count (terminator not counted).
// Requires: `out` holds zorbel3Utf8ToUtf16Bound(byteCount) bytes.
int zorbel3Utf8ToUtf16(const unsigned char* in, int byteCount, unsigned char* out, int encoding);

// Converts UTF-16 text in the byte order of `encoding` (2 or 3) into UTF-8;
// `byteCount` is rounded down to even. Writes one NUL byte after the text and
// returns its byte count (terminator not counted).
// Requires: `out` holds zorbel3Utf16ToUtf8Bound(byteCount) bytes.
int zorbel3Utf16ToUtf8(const unsigned char* in, int byteCount, unsigned char* out, int encoding);
