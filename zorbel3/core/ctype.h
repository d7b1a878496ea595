// Locale-independent character classes and ASCII case folding.
//
// Every byte value has a fixed set of class bits in zorbel3CtypeMap; nothing here
// consults the C library's locale, so SQL text lexes the same everywhere.
#pragma once

#include <array>
#include <cstdint>

// Class bits of zorbel3CtypeMap.
inline constexpr unsigned char kCtypeSpace = 0x01;       // 0x09-0x0D and space
inline constexpr unsigned char kCtypeAlpha = 0x02;       // A-Z, a-z
inline constexpr unsigned char kCtypeDigit = 0x04;       // 0-9
inline constexpr unsigned char kCtypeHexDigit = 0x08;    // 0-9, A-F, a-f
inline constexpr unsigned char kCtypeLower = 0x20;       // a-z
inline constexpr unsigned char kCtypeIdentExtra = 0x40;  // $, _, and 0x80-0xFF
inline constexpr unsigned char kCtypeQuote = 0x80;       // " ' [ `

namespace zorbel::detail {

constexpr std::array<unsigned char, 256> buildCtypeMap() {
  std::array<unsigned char, 256> map{};
  for (int c = 0; c < 256; c++) {
    unsigned char bits = 0;
    if ((c >= 0x09 && c <= 0x0D) || c == ' ') bits |= kCtypeSpace;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) bits |= kCtypeAlpha;
    if (c >= '0' && c <= '9') bits |= kCtypeDigit | kCtypeHexDigit;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) bits |= kCtypeHexDigit;
    if (c >= 'a' && c <= 'z') bits |= kCtypeLower;
    if (c == '$' || c == '_' || c >= 0x80) bits |= kCtypeIdentExtra;
    if (c == '"' || c == '\'' || c == '[' || c == '`') bits |= kCtypeQuote;
    map[c] = bits;
  }
  return map;
}

constexpr std::array<unsigned char, 256> buildUpperToLower() {
  std::array<unsigned char, 256> map{};
  for (int c = 0; c < 256; c++) {
    map[c] = static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
  }
  return map;
}

}  // namespace zorbel::detail

// Class bits of every byte value, computed at compile time.
inline constexpr std::array<unsigned char, 256> zorbel3CtypeMap = zorbel::detail::buildCtypeMap();
// Maps A-Z to a-z and every other byte to itself; only ASCII letters fold.
inline constexpr std::array<unsigned char, 256> zorbel3UpperToLower =
    zorbel::detail::buildUpperToLower();

static_assert(zorbel3CtypeMap['a'] == (kCtypeAlpha | kCtypeHexDigit | kCtypeLower));
static_assert(zorbel3CtypeMap[0x80] == kCtypeIdentExtra && zorbel3CtypeMap['['] == kCtypeQuote);
static_assert(zorbel3UpperToLower['Z'] == 'z' && zorbel3UpperToLower[0xC4] == 0xC4);

inline bool zorbel3Isspace(unsigned char c) { return (zorbel3CtypeMap[c] & kCtypeSpace) != 0; }
inline bool zorbel3Isalpha(unsigned char c) { return (zorbel3CtypeMap[c] & kCtypeAlpha) != 0; }
inline bool zorbel3Isdigit(unsigned char c) { return (zorbel3CtypeMap[c] & kCtypeDigit) != 0; }
inline bool zorbel3Isxdigit(unsigned char c) { return (zorbel3CtypeMap[c] & kCtypeHexDigit) != 0; }
inline bool zorbel3Isalnum(unsigned char c) {
  return (zorbel3CtypeMap[c] & (kCtypeAlpha | kCtypeDigit)) != 0;
}
inline bool zorbel3Isquote(unsigned char c) { return (zorbel3CtypeMap[c] & kCtypeQuote) != 0; }
// True for bytes that may appear in an identifier: letters, digits, "_", "$" and
// every byte of a multi-byte UTF-8 sequence.
inline bool zorbel3IsIdChar(unsigned char c) {
  return (zorbel3CtypeMap[c] & (kCtypeAlpha | kCtypeDigit | kCtypeIdentExtra)) != 0;
}
inline unsigned char zorbel3Tolower(unsigned char c) { return zorbel3UpperToLower[c]; }
inline unsigned char zorbel3Toupper(unsigned char c) {
  return static_cast<unsigned char>(c & ~(zorbel3CtypeMap[c] & kCtypeLower));
}
