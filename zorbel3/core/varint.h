// Variable-length integers ("varints") of the file format.
//
// A varint is 1 to 9 bytes, most significant group first. In bytes 1 to 8 the
// high bit says that another byte follows and the low 7 bits are payload; a
// ninth byte, when reached, contributes all 8 bits. Values up to 0x7F take one
// byte, up to 0x3FFF two, and so on in steps of 7 bits up to 2^56 - 1 in 8
// bytes; anything larger takes 9. Writers always use the shortest form.
//
// The plain readers trust that the varint lies within the buffer (at most 9
// bytes are read); code reading bytes of a file that may be cut short uses
// zorbel3GetVarintBounded, which never reads past the given end.
//
// All functions are pure: no allocation, no global state, any thread.
#pragma once

#include <cstdint>

// Largest number of bytes of one varint.
inline constexpr int kMaxVarintBytes = 9;

// Writes `value` at `out` in the shortest form and returns its length (1 to 9).
// Requires: `out` has room for 9 bytes.
int zorbel3PutVarint(unsigned char* out, uint64_t value);

// Reads the varint at `in` into *value and returns its length (1 to 9).
uint8_t zorbel3GetVarint(const unsigned char* in, uint64_t* value);

// Reads the varint at `in` into *value, which gets 0xFFFFFFFF when the value
// does not fit in 32 bits; returns the varint's full length (1 to 9). Callers
// usually decode one-byte varints inline (zorbel3GetVarint32Fast).
uint8_t zorbel3GetVarint32(const unsigned char* in, uint32_t* value);

// As zorbel3GetVarint32 with the one-byte case inline.
inline uint8_t zorbel3GetVarint32Fast(const unsigned char* in, uint32_t* value) {
  if (in[0] < 0x80) {
    *value = in[0];
    return 1;
  }
  return zorbel3GetVarint32(in, value);
}

// As zorbel3GetVarint with the forms of one to three bytes inline: payload
// sizes and record headers are almost always one or two bytes, and row ids
// up to two million three.
inline uint8_t zorbel3GetVarintFast(const unsigned char* in, uint64_t* value) {
  if (in[0] < 0x80) {
    *value = in[0];
    return 1;
  }
  if (in[1] < 0x80) {
    *value = (uint64_t{in[0] & 0x7Fu} << 7) | in[1];
    return 2;
  }
  if (in[2] < 0x80) {
    *value = (uint64_t{in[0] & 0x7Fu} << 14) | (uint64_t{in[1] & 0x7Fu} << 7) | in[2];
    return 3;
  }
  return zorbel3GetVarint(in, value);
}

// Reads a varint from [in, end) without reading past `end`. Returns its length,
// or 0 (with *value set to 0) when the bytes end before the varint does.
uint8_t zorbel3GetVarintBounded(const unsigned char* in, const unsigned char* end, uint64_t* value);

// As zorbel3GetVarintBounded with the short forms inline: with nine bytes
// or more before `end` no bound can be hit, and zorbel3GetVarintFast applies.
inline uint8_t zorbel3GetVarintBoundedFast(const unsigned char* in, const unsigned char* end,
                                           uint64_t* value) {
  if (end - in >= kMaxVarintBytes) return zorbel3GetVarintFast(in, value);
  if (in < end && in[0] < 0x80) {
    *value = in[0];
    return 1;
  }
  return zorbel3GetVarintBounded(in, end, value);
}

// Number of bytes zorbel3PutVarint writes for `value` (1 to 9).
int zorbel3VarintLen(uint64_t value);
