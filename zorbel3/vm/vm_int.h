// Helpers shared by the files of vm/ only: the affinity routines the opcodes
// apply to registers, the terminator helper and the length limit of a cell.
#pragma once

#include <cstdint>

#include "zorbel3/vm/vm.h"

// Applies affinity letter `affinity` to `cell` as a value is stored or
// compared (TEXT renders numbers, NUMERIC and above convert numeric text).
// Returns ZORBEL_OK or ZORBEL_NOMEM from rendering a number.
[[nodiscard]] int applyAffinity(Mem* cell, char affinity, uint8_t encoding);
// For a TEXT cell without a number: adds INT or REAL when the whole text is a
// number; with `tryForInt` an integral real becomes an INT (dropping the text).
void applyNumericAffinity(Mem* cell, bool tryForInt);
// CELL_INT, CELL_REAL or 0: what the cell's text (or number) would become as
// a number. The cell does not change.
uint16_t computeNumericType(const Mem* cell);
// Applies the exact real-to-integer rule to a REAL cell: it becomes INT when
// the real is an integer strictly inside the 64-bit range.
void vdbeRealToIntIfExact(Mem* cell);

// Appends the two-byte terminator after the text of `cell` and sets
// CELL_TERMINATED. Returns ZORBEL_OK or ZORBEL_NOMEM.
[[nodiscard]] int vdbeMemAddTerminator(Mem* cell);
// Releases the cell and its buffer (`vdbeMemClear`).
void vdbeMemClear(Mem* cell);

// The longest string or blob `cell` may hold: the connection's length limit,
// or 1,000,000,000 without a connection.
int64_t vdbeMemLengthLimit(const Mem* cell);

// The text of `cell` in `encoding` after the conversions of a text view, or
// null (`valueToText`).
const void* valueToText(Mem* cell, uint8_t encoding);

// The integer of serial type 1 to 6 (big-endian two's complement of 1, 2, 3,
// 4, 6 or 8 bytes) at `bytes`, or of type 8 or 9 (no bytes).
inline int64_t vdbeRecordInt(const uint8_t* bytes, uint32_t serialType) {
  switch (serialType) {
    case 1:
      return static_cast<int8_t>(bytes[0]);
    case 2:
      return static_cast<int16_t>((bytes[0] << 8) | bytes[1]);
    case 3:
      return (static_cast<int8_t>(bytes[0]) * 65536) | (bytes[1] << 8) | bytes[2];
    case 4:
      return static_cast<int32_t>((uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                                  (uint32_t{bytes[2]} << 8) | bytes[3]);
    case 5: {
      uint64_t value = 0;
      for (int i = 0; i < 6; i++) value = (value << 8) | bytes[i];
      // Sign-extend from 48 bits.
      if ((value & 0x800000000000ULL) != 0) value |= 0xFFFF000000000000ULL;
      return static_cast<int64_t>(value);
    }
    case 8:
    case 9:
      return serialType - 8;
    default: {
      uint64_t value = 0;
      for (int i = 0; i < 8; i++) value = (value << 8) | bytes[i];
      return static_cast<int64_t>(value);
    }
  }
}

// Reads a varint from [in, end) like zorbel3GetVarintBounded, with the
// one-byte case (nearly every serial type and header size) inline.
inline uint8_t vdbeGetVarintBounded(const uint8_t* in, const uint8_t* end, uint64_t* value) {
  if (in < end && *in < 0x80) {
    *value = *in;
    return 1;
  }
  return zorbel3GetVarintBounded(in, end, value);
}
