// The record format: serial types, encoding and decoding of single values,
// building a whole record from cells, and reading the header and single
// columns of a stored record.
//
// A record is a header (its size as a varint, then one serial-type varint per
// field) followed by the field bodies. Readers treat record bytes as hostile:
// every varint is read with the bounded reader and every body is checked to lie
// inside the record before a cell is pointed at it.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/vm/vm_int.h"

namespace {

// Returns the full header size, counting the size varint itself. Up to 126 type bytes, the total
// is at most 127 and its varint takes one byte.
uint32_t headerSizeFor(uint64_t serialTypeBytes) {
  if (serialTypeBytes <= 126) return static_cast<uint32_t>(serialTypeBytes + 1);
  const auto own = static_cast<uint32_t>(zorbel3VarintLen(serialTypeBytes));
  uint64_t header = serialTypeBytes + own;
  // Adding the varint's own length can push the total into a longer varint. With 127 type bytes,
  // own is 1 and the sum 128 needs two bytes, so the result is 129.
  if (static_cast<uint32_t>(zorbel3VarintLen(header)) > own) header++;
  return static_cast<uint32_t>(header);
}

}  // namespace

// The order of the flag tests decides how a cell with several datatype bits is stored: NULL wins,
// then integer, then real, so a cell holding both an integer and its text is written as the
// integer.
uint32_t zorbel3VdbeSerialType(const Mem* cell, int fileFormat, uint32_t* length) {
  const uint16_t flags = cell->flags;
  if ((flags & CELL_NULL) != 0) {
    *length = 0;
    return 0;
  }
  if ((flags & CELL_INT) != 0) {
    const int64_t value = cell->value.intValue;
    // Complementing a negative value makes one bound serve both signs: -128 becomes 127 and fits
    // type 1, while 128 needs type 2. It also avoids negating the smallest int64_t, which would
    // overflow.
    const uint64_t magnitude =
        value < 0 ? ~static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    if (magnitude <= 127) {
      // From file format 4 on, 0 and 1 are carried by types 8 and 9 alone and take no body bytes.
      if ((value == 0 || value == 1) && fileFormat >= 4) {
        *length = 0;
        return 8 + static_cast<uint32_t>(value);
      }
      *length = 1;
      return 1;
    }
    if (magnitude < (1ULL << 15)) return *length = 2, 2;
    if (magnitude < (1ULL << 23)) return *length = 3, 3;
    if (magnitude < (1ULL << 31)) return *length = 4, 4;
    if (magnitude < (1ULL << 47)) return *length = 6, 5;
    return *length = 8, 6;
  }
  if ((flags & CELL_REAL) != 0) {
    *length = 8;
    return 7;
  }
  uint32_t bytes = static_cast<uint32_t>(cell->byteCount);
  // The zero tail counts towards the type and length although its bytes are not at `text`;
  // zorbel3VdbeMakeRecord takes them off again when it leaves the tail unwritten.
  if ((flags & CELL_ZERO_TAIL) != 0) bytes += static_cast<uint32_t>(cell->value.zeroTail);
  *length = bytes;
  // Text gets odd types and blobs even ones: three bytes give 19 as text and 18 as a blob.
  return bytes * 2 + 12 + ((flags & CELL_TEXT) != 0 ? 1 : 0);
}

// Writes one field body and returns its size. `serialType` must come from zorbel3VdbeSerialType
// for this same cell, and `out` must have room, since nothing is checked here.
uint32_t zorbel3VdbeSerialPut(uint8_t* out, const Mem* cell, uint32_t serialType) {
  if (serialType >= 1 && serialType <= 7) {
    uint64_t bits;
    if (serialType == 7) {
      std::memcpy(&bits, &cell->value.realValue, sizeof(bits));
    } else {
      bits = static_cast<uint64_t>(cell->value.intValue);
    }
    const uint32_t length = zorbel3SmallTypeSizes[serialType];
    // Filling from the last byte backwards gives big-endian order: 258 as type 2 becomes 01 02.
    // The bits left over are only copies of the sign, because the type was chosen to fit the
    // value.
    for (uint32_t i = length; i > 0; i--) {
      out[i - 1] = static_cast<uint8_t>(bits);
      bits >>= 8;
    }
    return length;
  }
  if (serialType >= 12) {
    // A zero tail is not part of `byteCount`, so only the bytes really held are copied.
    const auto length = static_cast<uint32_t>(cell->byteCount);
    if (length > 0) std::memcpy(out, cell->text, length);
    return length;
  }
  return 0;
}

// Decodes one body and returns the bytes it used, so a caller can step to the next field. The
// caller must have checked that the body lies inside the record.
uint32_t zorbel3VdbeSerialGet(const uint8_t* bytes, uint32_t serialType, uint8_t encoding,
                              Mem* cell) {
  if ((cell->flags & kCellNeedsExternalRelease) != 0) vdbeMemClearExternAndSetNull(cell);
  switch (serialType) {
    case 0:
    case 10:
    case 11:
      cell->flags = CELL_NULL;
      return 0;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      cell->value.intValue = vdbeRecordInt(bytes, serialType);
      cell->flags = CELL_INT;
      return zorbel3SmallTypeSizes[serialType];
    case 7: {
      // Type 6 is also eight bytes wide, so its reader delivers the raw bit pattern of the double.
      const auto bits = static_cast<uint64_t>(vdbeRecordInt(bytes, 6));
      double real;
      std::memcpy(&real, &bits, sizeof(real));
      // A stored NaN reads as NULL, yet its eight bytes still count as used.
      if (zorbel3IsNaN(real)) {
        cell->flags = CELL_NULL;
      } else {
        cell->value.realValue = real;
        cell->flags = CELL_REAL;
      }
      return 8;
    }
    case 8:
    case 9:
      cell->value.intValue = serialType - 8;
      cell->flags = CELL_INT;
      return 0;
    default: {
      // Integer division drops the text bit, so 18 and 19 both give length 3.
      const uint32_t length = (serialType - 12) / 2;
      // Nothing is copied: the cell points into the record and is valid only while those bytes
      // stay in place and unchanged.
      cell->text = const_cast<char*>(reinterpret_cast<const char*>(bytes));
      cell->byteCount = static_cast<int32_t>(length);
      if ((serialType & 1) != 0) {
        cell->flags = CELL_TEXT | CELL_EPHEMERAL;
        cell->encoding = encoding;
      } else {
        cell->flags = CELL_BLOB | CELL_EPHEMERAL;
        cell->encoding = ZORBEL_UTF8;
      }
      return length;
    }
  }
}

// Works in two passes over the fields: the first settles types and sizes, the second writes into
// `out`. Affinities and blob expansion change the field cells in place, even if the call later
// fails.
int zorbel3VdbeMakeRecord(Mem* fields, int count, const char* affinities, int fileFormat,
                          Mem* out) {
  ZORBEL_ASSERT(count >= 0, "negative field count");
  ZORBEL_ASSERT(out < fields || out >= fields + count, "output cell among the fields");
  const uint8_t encoding =
      out->db != nullptr && out->db->encoding != 0 ? out->db->encoding : ZORBEL_UTF8;
  if (affinities != nullptr) {
    // The affinity string may be shorter than the field list; fields past its terminator keep
    // their values as they are.
    for (int i = 0; i < count && affinities[i] != 0; i++) {
      if (int rc = applyAffinity(&fields[i], affinities[i], encoding); rc != ZORBEL_OK) return rc;
    }
  }

  // Pass 1, last field first, so that a trailing run of zero-blobs is known
  // before the zero-blobs are reached.
  uint64_t bodyBytes = 0;
  uint64_t typeBytes = 0;
  uint64_t zeroTail = 0;
  for (int i = count - 1; i >= 0; i--) {
    Mem* field = &fields[i];
    uint32_t length;
    const uint32_t serialType = zorbel3VdbeSerialType(field, fileFormat, &length);
    field->scratch = serialType;
    if ((field->flags & CELL_ZERO_TAIL) != 0) {
      // Zeros can stay implicit only if no body bytes follow them; later fields with empty bodies,
      // such as NULL, do no harm. For a blob of 2 bytes plus 5 zeros in last place, the type is 26
      // (length 7), `length` drops to 2 and `zeroTail` becomes 5.
      if (bodyBytes != 0) {
        if (int rc = zorbel3VdbeMemExpandBlob(field); rc != ZORBEL_OK) return rc;
      } else {
        zeroTail += static_cast<uint32_t>(field->value.zeroTail);
        length -= static_cast<uint32_t>(field->value.zeroTail);
      }
    }
    bodyBytes += length;
    typeBytes += serialType < 0x80 ? 1 : static_cast<uint32_t>(zorbel3VarintLen(serialType));
  }
  const uint32_t headerBytes = headerSizeFor(typeBytes);
  const uint64_t totalBytes = headerBytes + bodyBytes;
  // The limit applies to the record with its zero tail expanded. The second bound keeps the
  // written size within an int for the casts below. Failing here leaves `out` untouched.
  if (totalBytes + zeroTail > static_cast<uint64_t>(vdbeMemLengthLimit(out)) ||
      totalBytes > 0x7FFFFFF0) {
    return ZORBEL_TOOBIG;
  }
  if (int rc = zorbel3VdbeMemClearAndResize(out, static_cast<int>(totalBytes)); rc != ZORBEL_OK) {
    return rc;
  }

  auto* bytes = reinterpret_cast<uint8_t*>(out->buffer);
  uint32_t at = static_cast<uint32_t>(zorbel3PutVarint(bytes, headerBytes));
  for (int i = 0; i < count; i++) {
    // Uses the type saved in pass 1, which the sizes were computed from; `scratch` must not change
    // between the passes.
    const uint32_t serialType = fields[i].scratch;
    if (serialType < 0x80) {
      bytes[at++] = static_cast<uint8_t>(serialType);
    } else {
      at += static_cast<uint32_t>(zorbel3PutVarint(bytes + at, serialType));
    }
  }
  ZORBEL_ASSERT(at == headerBytes, "header size mismatch");
  for (int i = 0; i < count; i++)
    at += zorbel3VdbeSerialPut(bytes + at, &fields[i], fields[i].scratch);
  ZORBEL_ASSERT(at == totalBytes, "body size mismatch");

  out->text = out->buffer;
  out->byteCount = static_cast<int32_t>(totalBytes);
  out->encoding = ZORBEL_UTF8;
  // With no storage bit set, `text` must lie in the cell's own buffer, which the assignment above
  // ensures.
  out->flags = CELL_BLOB;
  if (zeroTail != 0) {
    out->value.zeroTail = static_cast<int32_t>(zeroTail);
    out->flags |= CELL_ZERO_TAIL;
  }
  return ZORBEL_OK;
}

// Checks the header and counts the fields without decoding a value. On error both outputs stay 0.
int zorbel3VdbeRecordHeader(std::span<const uint8_t> record, RecordHeader* out) {
  out->headerBytes = 0;
  out->fieldCount = 0;
  // An empty payload is a record without fields: every column reads as NULL.
  if (record.empty()) return ZORBEL_OK;
  const uint8_t* begin = record.data();
  uint64_t headerBytes;
  uint32_t at = vdbeGetVarintBounded(begin, begin + record.size(), &headerBytes);
  // The header size includes its own varint, so a value below `at` is impossible in a well-formed
  // record.
  if (at == 0 || headerBytes < at || headerBytes > record.size()) return zorbel::corruptError();
  const uint8_t* headerEnd = begin + headerBytes;
  uint64_t body = headerBytes;
  uint32_t fields = 0;
  while (begin + at < headerEnd) {
    uint64_t serialType;
    uint8_t length = vdbeGetVarintBounded(begin + at, headerEnd, &serialType);
    if (length == 0 || serialType > 0xFFFFFFFFu) return zorbel::corruptError();
    at += length;
    body += zorbel3VdbeSerialTypeLen(static_cast<uint32_t>(serialType));
    fields++;
  }
  // Only the sum of the bodies is checked; spare bytes after the last body are accepted.
  if (body > record.size()) return zorbel::corruptError();
  out->headerBytes = static_cast<uint32_t>(headerBytes);
  out->fieldCount = fields;
  return ZORBEL_OK;
}

// Walks the header up to `column`, adding up body lengths to find its offset. In the record 03 01
// 13 05 61 62 63, column 1 has type 19 and its three bytes start at offset 4. Damage after the
// wanted column goes unnoticed.
int zorbel3VdbeRecordColumn(std::span<const uint8_t> record, uint32_t column, uint8_t encoding,
                            Mem* cell) {
  zorbel3VdbeMemSetNull(cell);
  if (record.empty()) return ZORBEL_OK;
  const uint8_t* begin = record.data();
  uint64_t headerBytes;
  uint32_t at = vdbeGetVarintBounded(begin, begin + record.size(), &headerBytes);
  if (at == 0 || headerBytes < at || headerBytes > record.size()) return zorbel::corruptError();
  const uint8_t* headerEnd = begin + headerBytes;
  uint64_t body = headerBytes;
  for (uint32_t field = 0; begin + at < headerEnd; field++) {
    uint64_t serialType;
    uint8_t length = vdbeGetVarintBounded(begin + at, headerEnd, &serialType);
    if (length == 0 || serialType > 0xFFFFFFFFu) return zorbel::corruptError();
    at += length;
    const uint32_t bodyLength = zorbel3VdbeSerialTypeLen(static_cast<uint32_t>(serialType));
    if (body + bodyLength > record.size()) return zorbel::corruptError();
    if (field == column) {
      zorbel::ignoreResult(static_cast<int>(
          zorbel3VdbeSerialGet(begin + body, static_cast<uint32_t>(serialType), encoding, cell)));
      return ZORBEL_OK;
    }
    body += bodyLength;
  }
  // The record has fewer fields than asked for, so the cell keeps the NULL set at the start.
  return ZORBEL_OK;
}
