// UTF-8 and UTF-16 decoding, encoding, measuring and conversion.
#include "zorbel3/core/utf.h"

namespace {

// The decoded value of a sequence that is not a valid character.
inline uint32_t replaceInvalid(uint32_t c) {
  // Callers pass only values built from a lead byte of 0xC0 or more, so a result below 0x80 is an
  // overlong form; a plain ASCII value given here would be replaced too. The two masks match
  // 0xD800-0xDFFF and the pair 0xFFFE, 0xFFFF.
  if (c < 0x80 || (c & 0xFFFFF800U) == 0xD800 || (c & 0xFFFFFFFEU) == 0xFFFE) {
    return kUtf8Replacement;
  }
  return c;
}

inline bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Assembles the unit byte by byte, so the text needs no alignment and the host's byte order does
// not matter. Any encoding other than 3 is read as little-endian.
inline uint32_t readUnit(const unsigned char* p, int encoding) {
  return encoding == 3 ? (static_cast<uint32_t>(p[0]) << 8) | p[1]
                       : (static_cast<uint32_t>(p[1]) << 8) | p[0];
}

inline void writeUnit(unsigned char* out, uint32_t unit, int encoding) {
  if (encoding == 3) {
    out[0] = static_cast<unsigned char>(unit >> 8);
    out[1] = static_cast<unsigned char>(unit);
  } else {
    out[0] = static_cast<unsigned char>(unit);
    out[1] = static_cast<unsigned char>(unit >> 8);
  }
}

}  // namespace

uint32_t zorbel3Utf8Read(const unsigned char** cursor) {
  const unsigned char* p = *cursor;
  uint32_t c = *p++;
  if (c >= 0xC0) {
    // The table strips the length marker and each continuation byte adds six bits: E2 82 AC goes
    // 0x2, 0x82, 0x20AC.
    c = zorbel3Utf8Trans1[c - 0xC0];
    // The terminator is not a continuation byte, so this stops there.
    while (isContinuation(*p)) c = (c << 6) + (*p++ & 0x3F);
    c = replaceInvalid(c);
  }
  *cursor = p;
  return c;
}

// The first byte is read before `end` is tested. A character cut off by `end` is decoded from the
// bytes present: E2 82 alone gives 0x82.
uint32_t zorbel3Utf8ReadLimited(const unsigned char** cursor, const unsigned char* end) {
  const unsigned char* p = *cursor;
  uint32_t c = *p++;
  if (c >= 0xC0) {
    c = zorbel3Utf8Trans1[c - 0xC0];
    while (p < end && isContinuation(*p)) c = (c << 6) + (*p++ & 0x3F);
    c = replaceInvalid(c);
  }
  *cursor = p;
  return c;
}

uint32_t zorbel3Utf16Read(const unsigned char** cursor, const unsigned char* end, int encoding) {
  const unsigned char* p = *cursor;
  uint32_t c = readUnit(p, encoding);
  p += 2;
  if (c >= 0xD800 && c <= 0xDFFF && end - p >= 2) {
    const uint32_t second = readUnit(p, encoding);
    p += 2;
    // Masking both units keeps the result within 0x10000-0x10FFFF whatever the second unit is.
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    c = 0x10000 + ((c & 0x3FF) << 10) + (second & 0x3FF);
  }
  *cursor = p;
  return c;
}

int zorbel3Utf8Write(unsigned char* out, uint32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  // Surrogate values are not rejected here, so a lone one read from UTF-16 is written as three
  // bytes.
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | ((c >> 18) & 0x07));
  out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

int zorbel3Utf16Write(unsigned char* out, uint32_t c, int encoding) {
  if (c <= 0xFFFF) {
    writeUnit(out, c, encoding);
    return 2;
  }
  // Code points above 0x10FFFF keep only what a pair can carry.
  const uint32_t offset = (c - 0x10000) & 0xFFFFF;
  // For 0x1F600 the offset is 0xF600, whose upper ten bits are 0x3D and lower ten 0x200, giving
  // D83D DE00.
  writeUnit(out, 0xD800 + (offset >> 10), encoding);
  writeUnit(out + 2, 0xDC00 + (offset & 0x3FF), encoding);
  return 4;
}

int zorbel3Utf8CharLen(const char* text, int byteCount) {
  if (text == nullptr) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  int count = 0;
  if (byteCount < 0) {
    while (*p != 0) {
      count++;
      // Stepping over the first byte unconditionally guarantees progress even on a stray
      // continuation byte; a run of those counts as one character, so 80 80 41 counts 2.
      p++;
      while (isContinuation(*p)) p++;
    }
    return count;
  }
  const unsigned char* end = p + byteCount;
  while (p < end) {
    count++;
    p++;
    while (p < end && isContinuation(*p)) p++;
  }
  return count;
}

int zorbel3Utf16ByteLen(const void* text, int byteCount, int charCount, int encoding) {
  if (text == nullptr || byteCount < 2) return 0;
  const auto* start = static_cast<const unsigned char*>(text);
  const unsigned char* p = start;
  const unsigned char* end = start + (byteCount & ~1);
  for (int n = 0; n < charCount && end - p >= 2; n++) {
    const uint32_t unit = readUnit(p, encoding);
    p += 2;
    // Must pair units exactly as zorbel3Utf16Read does, or the measured length would split a
    // character that the reader joins.
    if (unit >= 0xD800 && unit <= 0xDFFF && end - p >= 2) p += 2;
  }
  return static_cast<int>(p - start);
}

bool zorbel3Utf8IsValid(const unsigned char* text, int byteCount) {
  if (byteCount <= 0) return true;
  const unsigned char* p = text;
  const unsigned char* end = text + byteCount;
  while (p < end) {
    const unsigned char lead = *p++;
    if (lead < 0x80) continue;
    int more;
    uint32_t c;
    uint32_t smallest;
    // C0 and C1 are left out because they could only encode values below 0x80.
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
      c = lead & 0x1F;
      smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      c = lead & 0x0F;
      smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      c = lead & 0x07;
      smallest = 0x10000;
    } else {
      return false;  // stray continuation byte, overlong 2-byte lead, or 5/6-byte lead
    }
    // Checked before the loop, which indexes p[i] without testing `end`.
    if (end - p < more) return false;
    for (int i = 0; i < more; i++) {
      if (!isContinuation(p[i])) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    p += more;
    // Rejects what the lead ranges let through: E0 80 80 gives 0, below 0x800, and F4 90 80 80
    // gives 0x110000. A genuine U+FFFD passes, since replaceInvalid returns it unchanged.
    if (c < smallest || c > 0x10FFFF || replaceInvalid(c) != c) return false;
  }
  return true;
}

int zorbel3Utf8ToUtf16(const unsigned char* in, int byteCount, unsigned char* out, int encoding) {
  unsigned char* start = out;
  if (byteCount > 0) {
    const unsigned char* end = in + byteCount;
    while (in < end) {
      // Bytes below 0xC0 pass through as one unit each, stray continuation
      // bytes included.
      uint32_t c = zorbel3Utf8ReadLimited(&in, end);
      // Four output bytes need a value above 0xFFFF, which takes at least three input bytes, so
      // output never exceeds twice the input.
      out += zorbel3Utf16Write(out, c, encoding);
    }
  }
  out[0] = 0;
  out[1] = 0;
  return static_cast<int>(out - start);
}

int zorbel3Utf16ToUtf8(const unsigned char* in, int byteCount, unsigned char* out, int encoding) {
  unsigned char* start = out;
  if (byteCount > 1) {
    // Rounding down meets zorbel3Utf16Read's need for two readable bytes on each pass. One unit
    // can grow to three bytes, so `out` must not overlap `in`.
    const unsigned char* end = in + (byteCount & ~1);
    while (in < end) out += zorbel3Utf8Write(out, zorbel3Utf16Read(&in, end, encoding));
  }
  *out = 0;
  return static_cast<int>(out - start);
}
