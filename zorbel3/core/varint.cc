// Reading and writing the varints of the file format.
#include "zorbel3/core/varint.h"

namespace {

// The general writer: the 9-byte form for values of 57 bits or more, else the
// 7-bit groups written least significant first into a scratch buffer and then
// reversed, which avoids computing the length first.
int putVarint64(unsigned char* out, uint64_t value) {
  if ((value & 0xFF00000000000000ULL) != 0) {
    out[8] = static_cast<unsigned char>(value);
    value >>= 8;
    for (int i = 7; i >= 0; i--) {
      out[i] = static_cast<unsigned char>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    return 9;
  }
  unsigned char groups[kMaxVarintBytes];
  int count = 0;
  do {
    groups[count++] = static_cast<unsigned char>((value & 0x7F) | 0x80);
    value >>= 7;
  } while (value != 0);
  groups[0] &= 0x7F;
  for (int i = 0; i < count; i++) out[i] = groups[count - 1 - i];
  return count;
}

}  // namespace

int zorbel3PutVarint(unsigned char* out, uint64_t value) {
  // One and two bytes cover almost every varint of a record header.
  if (value <= 0x7F) {
    out[0] = static_cast<unsigned char>(value);
    return 1;
  }
  if (value <= 0x3FFF) {
    out[0] = static_cast<unsigned char>(((value >> 7) & 0x7F) | 0x80);
    out[1] = static_cast<unsigned char>(value & 0x7F);
    return 2;
  }
  return putVarint64(out, value);
}

uint8_t zorbel3GetVarint(const unsigned char* in, uint64_t* value) {
  uint64_t result = 0;
  for (int i = 0; i < 8; i++) {
    result = (result << 7) | (in[i] & 0x7F);
    if ((in[i] & 0x80) == 0) {
      *value = result;
      return static_cast<uint8_t>(i + 1);
    }
  }
  // The ninth byte contributes all eight bits.
  *value = (result << 8) | in[8];
  return 9;
}

uint8_t zorbel3GetVarint32(const unsigned char* in, uint32_t* value) {
  // Up to five bytes fit 35 bits; decode those directly and fall back to the
  // 64-bit reader for longer forms.
  uint32_t result = 0;
  for (int i = 0; i < 5; i++) {
    if ((in[i] & 0x80) == 0) {
      uint64_t wide = (static_cast<uint64_t>(result) << 7) | in[i];
      *value = wide > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<uint32_t>(wide);
      return static_cast<uint8_t>(i + 1);
    }
    if (i < 4) result = (result << 7) | (in[i] & 0x7F);
  }
  uint64_t wide = 0;
  uint8_t length = zorbel3GetVarint(in, &wide);
  *value = wide > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<uint32_t>(wide);
  return length;
}

uint8_t zorbel3GetVarintBounded(const unsigned char* in, const unsigned char* end,
                                uint64_t* value) {
  *value = 0;
  if (in >= end) return 0;
  const auto available = static_cast<uint64_t>(end - in);
  if (available >= kMaxVarintBytes) return zorbel3GetVarint(in, value);
  uint64_t result = 0;
  for (uint64_t i = 0; i < available; i++) {
    result = (result << 7) | (in[i] & 0x7F);
    if ((in[i] & 0x80) == 0) {
      *value = result;
      return static_cast<uint8_t>(i + 1);
    }
  }
  return 0;  // fewer than 9 bytes and every one says "more follows"
}

int zorbel3VarintLen(uint64_t value) {
  if (value > 0x00FFFFFFFFFFFFFFULL) return 9;
  int length = 1;
  while ((value >>= 7) != 0) length++;
  return length;
}
