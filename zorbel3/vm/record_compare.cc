// Comparison of values and records: the total order of two cells, blob order,
// collated text comparison, a stored record against an unpacked search key
// (the general routine and the fast paths for integer and binary-text first
// fields), and the choice between them.
//
// Records are compared field by field straight from their bytes, without
// building cells, and each field's body is checked to lie inside the record
// before it is read. A malformed record compares equal and leaves
// ZORBEL_CORRUPT in the key's error code, which the B-tree search reports.
#include <cstring>

#include "zorbel3/api/func.h"
#include "zorbel3/vm/vm_int.h"

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

int sign(int64_t difference) { return difference < 0 ? -1 : (difference > 0 ? 1 : 0); }

int compareInts(int64_t left, int64_t right) { return left < right ? -1 : (left > right ? 1 : 0); }

int compareReals(double left, double right) {
  if (left < right) return -1;
  if (left > right) return 1;
  return 0;  // equal, or a NaN on either side
}

// Compares integer `integer` with real `real` exactly as mathematical values.
// Any real that is not an integer lies strictly between two integers, so the
// truncation of the real decides unless it equals `integer`; then the
// fraction does.
int compareIntReal(int64_t integer, double real) {
  if (real != real) return 0;
  if (real < -kTwoPow63) return 1;
  if (real >= kTwoPow63) return -1;
  const auto truncated = static_cast<int64_t>(real);
  if (integer != truncated) return integer < truncated ? -1 : 1;
  const auto whole = static_cast<double>(truncated);
  if (real > whole) return -1;
  if (real < whole) return 1;
  return 0;
}

bool allZero(const char* bytes, int64_t count) {
  for (int64_t i = 0; i < count; i++) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The byte string a blob cell stands for: its materialised bytes followed by
// `zeros` zero bytes.
struct BlobView {
  const char* bytes;
  int64_t materialised;
  int64_t zeros;
};

BlobView blobViewOf(const Mem* cell) {
  BlobView view{cell->text, cell->byteCount, 0};
  if ((cell->flags & CELL_ZERO_TAIL) != 0) view.zeros = cell->value.zeroTail;
  return view;
}

int compareBlobViews(const BlobView& a, const BlobView& b) {
  const int64_t common = a.materialised < b.materialised ? a.materialised : b.materialised;
  if (common > 0) {
    int c = std::memcmp(a.bytes, b.bytes, static_cast<size_t>(common));
    if (c != 0) return c;
  }
  const int64_t lengthA = a.materialised + a.zeros;
  const int64_t lengthB = b.materialised + b.zeros;
  // Past the common part one side reads zeros; the other side's materialised
  // bytes within the shorter total length decide if any of them is non-zero.
  if (a.materialised < b.materialised) {
    int64_t stop = lengthA < b.materialised ? lengthA : b.materialised;
    if (stop > common && !allZero(b.bytes + common, stop - common)) return -1;
  } else if (b.materialised < a.materialised) {
    int64_t stop = lengthB < a.materialised ? lengthB : a.materialised;
    if (stop > common && !allZero(a.bytes + common, stop - common)) return 1;
  }
  return sign(lengthA - lengthB);
}

int compareBytes(const void* a, int64_t lengthA, const void* b, int64_t lengthB) {
  const int64_t common = lengthA < lengthB ? lengthA : lengthB;
  if (common > 0) {
    int c = std::memcmp(a, b, static_cast<size_t>(common));
    if (c != 0) return c;
  }
  return sign(lengthA - lengthB);
}

// Collated comparison of two TEXT cells (`vdbeCompareMemString`).
int vdbeCompareMemString(const Mem* a, const Mem* b, const CollSeq* collation, uint8_t* errorCode) {
  const uint8_t encoding = collation->encoding & static_cast<uint8_t>(~ZORBEL_UTF16_ALIGNED);
  // A collation registered as aligned is promised 2-byte aligned text; text
  // read from a page may start at an odd address and then goes through the
  // copies below, which align it.
  const bool aligned =
      (collation->encoding & ZORBEL_UTF16_ALIGNED) == 0 ||
      ((reinterpret_cast<uintptr_t>(a->text) | reinterpret_cast<uintptr_t>(b->text)) & 1) == 0;
  if (a->encoding == encoding && b->encoding == encoding && aligned) {
    return collation->compare(collation->userData, a->byteCount, a->text, b->byteCount, b->text);
  }
  Mem copyA;
  Mem copyB;
  zorbel3VdbeMemInit(&copyA, a->db, CELL_NULL);
  zorbel3VdbeMemInit(&copyB, a->db, CELL_NULL);
  zorbel3VdbeMemShallowCopy(&copyA, a, CELL_EPHEMERAL);
  zorbel3VdbeMemShallowCopy(&copyB, b, CELL_EPHEMERAL);
  const void* textA = zorbel3ValueText(&copyA, collation->encoding);
  const int lengthA = textA != nullptr ? copyA.byteCount : 0;
  const void* textB = zorbel3ValueText(&copyB, collation->encoding);
  const int lengthB = textB != nullptr ? copyB.byteCount : 0;
  const int result = collation->compare(collation->userData, lengthA, textA != nullptr ? textA : "",
                                        lengthB, textB != nullptr ? textB : "");
  vdbeMemClear(&copyA);
  vdbeMemClear(&copyB);
  if ((textA == nullptr || textB == nullptr) && errorCode != nullptr) *errorCode = ZORBEL_NOMEM;
  return result;
}

// Records a malformed record found while comparing with `key`.
int recordCorrupt(UnpackedRecord* key) {
  key->errorCode = static_cast<uint8_t>(zorbel::corruptError());
  return 0;
}

CollSeq* fieldCollation(const KeyInfo* keyInfo, uint32_t field) {
  const uint32_t fields = uint32_t{keyInfo->keyFieldCount} + keyInfo->extraFieldCount;
  return field < fields ? keyInfo->collations[field] : nullptr;
}

// Whether `collation` is the built-in BINARY sequence (not a replacement
// registered under its name; RTRIM shares its function with user data 1) for
// text in `encoding`: then comparing the bytes gives its answer. (In another
// encoding it would compare the bytes of converted text, in another order.)
bool isBuiltinBinary(const CollSeq* collation, uint8_t encoding) {
  return collation->compare == zorbel3BinaryCollate && collation->userData == nullptr &&
         (collation->encoding & ~kCollAlignedBit) == encoding;
}

// Whether text compared under `collation` (not null), with the key's text in
// `keyEncoding` and the record's in the key information's encoding, can be
// compared here byte by byte, as with no collation: the built-in BINARY
// sequence for that encoding, and both sides in it. The call through the
// sequence would give the same answer after building a cell for the record's
// text, at every probe of every page of an index search.
bool comparesAsBytes(const CollSeq* collation, uint8_t keyEncoding, const KeyInfo* keyInfo) {
  return isBuiltinBinary(collation, keyEncoding) && keyEncoding == keyInfo->encoding;
}

bool fieldDescending(const KeyInfo* keyInfo, uint32_t field) {
  const uint32_t fields = uint32_t{keyInfo->keyFieldCount} + keyInfo->extraFieldCount;
  return field < fields && keyInfo->sortOrders[field] != 0;
}

bool isIntegerType(uint32_t serialType) {
  return (serialType >= 1 && serialType <= 6) || serialType == 8 || serialType == 9;
}

int64_t recordInt(const uint8_t* body, uint32_t serialType) {
  return vdbeRecordInt(body, serialType);
}

double recordReal(const uint8_t* body) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; i++) bits = (bits << 8) | body[i];
  double real;
  std::memcpy(&real, &bits, sizeof(real));
  return real;
}

// Result for the record's field (serial type `serialType`, body at `body`)
// against key cell `keyCell`, before the sort order. Sets `*corrupt` when the
// field's body does not fit.
int compareField(const uint8_t* record, uint64_t recordSize, uint64_t bodyOffset,
                 uint32_t serialType, const Mem* keyCell, const KeyInfo* keyInfo, uint32_t field,
                 UnpackedRecord* key, bool* corrupt) {
  const uint32_t length = zorbel3VdbeSerialTypeLen(serialType);
  if (bodyOffset + length > recordSize) {
    *corrupt = true;
    return 0;
  }
  const uint8_t* body = record + bodyOffset;
  const uint16_t flags = keyCell->flags;
  if ((flags & CELL_INT) != 0) {
    if (serialType == 0) return -1;
    if (serialType == 7) return -compareIntReal(keyCell->value.intValue, recordReal(body));
    if (serialType >= 10) return 1;
    return compareInts(recordInt(body, serialType), keyCell->value.intValue);
  }
  if ((flags & CELL_REAL) != 0) {
    if (serialType == 0) return -1;
    if (serialType >= 10) return 1;
    if (serialType == 7) return compareReals(recordReal(body), keyCell->value.realValue);
    return compareIntReal(recordInt(body, serialType), keyCell->value.realValue);
  }
  if ((flags & CELL_TEXT) != 0) {
    if (serialType < 12) return -1;
    if ((serialType & 1) == 0) return 1;
    const CollSeq* collation = fieldCollation(keyInfo, field);
    if (collation != nullptr && !comparesAsBytes(collation, keyCell->encoding, keyInfo)) {
      Mem text;
      zorbel3VdbeMemInit(&text, keyInfo->db, CELL_NULL);
      text.flags = CELL_TEXT | CELL_EPHEMERAL;
      text.encoding = keyInfo->encoding;
      text.text = const_cast<char*>(reinterpret_cast<const char*>(body));
      text.byteCount = static_cast<int32_t>(length);
      return vdbeCompareMemString(&text, keyCell, collation, &key->errorCode);
    }
    return compareBytes(body, length, keyCell->text, keyCell->byteCount);
  }
  if ((flags & CELL_BLOB) != 0) {
    if (serialType < 12 || (serialType & 1) != 0) return -1;
    BlobView recordBlob{reinterpret_cast<const char*>(body), length, 0};
    return compareBlobViews(recordBlob, blobViewOf(keyCell));
  }
  // The key field is NULL.
  return serialType == 0 ? 0 : 1;
}

int vdbeRecordCompareInt(int size, const void* record, UnpackedRecord* key);
int vdbeRecordCompareString(int size, const void* record, UnpackedRecord* key);

}  // namespace

int zorbel3BlobCompare(const Mem* a, const Mem* b) {
  return compareBlobViews(blobViewOf(a), blobViewOf(b));
}

int zorbel3MemCompare(const Mem* a, const Mem* b, const CollSeq* collation, uint8_t* errorCode) {
  const uint16_t flagsA = a->flags;
  const uint16_t flagsB = b->flags;
  const uint16_t combined = flagsA | flagsB;
  if ((combined & CELL_NULL) != 0) {
    return static_cast<int>(flagsB & CELL_NULL) - static_cast<int>(flagsA & CELL_NULL);
  }
  if ((combined & (CELL_INT | CELL_REAL)) != 0) {
    if ((flagsA & flagsB & CELL_INT) != 0) return compareInts(a->value.intValue, b->value.intValue);
    if ((flagsA & flagsB & CELL_REAL) != 0) {
      return compareReals(a->value.realValue, b->value.realValue);
    }
    if ((flagsA & CELL_INT) != 0) {
      if ((flagsB & CELL_REAL) != 0) return compareIntReal(a->value.intValue, b->value.realValue);
      return -1;
    }
    if ((flagsA & CELL_REAL) != 0) {
      if ((flagsB & CELL_INT) != 0) return -compareIntReal(b->value.intValue, a->value.realValue);
      return -1;
    }
    return 1;
  }
  if ((combined & CELL_TEXT) != 0) {
    if ((flagsA & CELL_TEXT) == 0) return 1;
    if ((flagsB & CELL_TEXT) == 0) return -1;
    if (collation != nullptr && collation->compare != nullptr &&
        !(a->encoding == b->encoding && isBuiltinBinary(collation, a->encoding))) {
      return vdbeCompareMemString(a, b, collation, errorCode);
    }
  }
  return zorbel3BlobCompare(a, b);
}

int zorbel3VdbeRecordCompareWithSkip(int size, const void* record, UnpackedRecord* key,
                                     bool skipFirst) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  if (size <= 0) return recordCorrupt(key);
  const uint64_t recordSize = static_cast<uint64_t>(size);
  uint64_t headerBytes;
  uint32_t at = vdbeGetVarintBounded(bytes, bytes + recordSize, &headerBytes);
  if (at == 0 || headerBytes < at || headerBytes > recordSize) return recordCorrupt(key);
  const uint8_t* headerEnd = bytes + headerBytes;
  const KeyInfo* keyInfo = key->keyInfo;

  uint64_t body = headerBytes;
  uint32_t field = 0;
  if (skipFirst) {
    uint64_t serialType;
    uint8_t length = vdbeGetVarintBounded(bytes + at, headerEnd, &serialType);
    if (length == 0 || serialType > 0xFFFFFFFFu) return recordCorrupt(key);
    at += length;
    body += zorbel3VdbeSerialTypeLen(static_cast<uint32_t>(serialType));
    field = 1;
  }

  while (field < key->fieldCount && bytes + at < headerEnd && body <= recordSize) {
    uint64_t serialType64;
    uint8_t length = vdbeGetVarintBounded(bytes + at, headerEnd, &serialType64);
    if (length == 0 || serialType64 > 0xFFFFFFFFu) return recordCorrupt(key);
    const auto serialType = static_cast<uint32_t>(serialType64);
    bool corrupt = false;
    int result = compareField(bytes, recordSize, body, serialType, &key->fields[field], keyInfo,
                              field, key, &corrupt);
    if (corrupt) return recordCorrupt(key);
    if (result != 0) return fieldDescending(keyInfo, field) ? -result : result;
    at += length;
    body += zorbel3VdbeSerialTypeLen(serialType);
    field++;
  }
  key->equalSeen = 1;
  return key->defaultResult;
}

int zorbel3VdbeRecordCompare(int size, const void* record, UnpackedRecord* key) {
  return zorbel3VdbeRecordCompareWithSkip(size, record, key, false);
}

namespace {

// First field an integer key: records whose first field is an integer are
// decided here from the first two bytes of the header.
int vdbeRecordCompareInt(int size, const void* record, UnpackedRecord* key) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  if (size < 2 || bytes[0] >= 64 || bytes[0] < 2 || !isIntegerType(bytes[1])) {
    return zorbel3VdbeRecordCompare(size, record, key);
  }
  const uint32_t serialType = bytes[1];
  const uint32_t start = bytes[0];
  if (start + zorbel3SmallTypeSizes[serialType] > static_cast<uint32_t>(size)) {
    return recordCorrupt(key);
  }
  const int64_t value = recordInt(bytes + start, serialType);
  const int64_t wanted = key->fields[0].value.intValue;
  if (value < wanted) return key->resultSmaller;
  if (value > wanted) return key->resultLarger;
  if (key->fieldCount > 1) return zorbel3VdbeRecordCompareWithSkip(size, record, key, true);
  key->equalSeen = 1;
  return key->defaultResult;
}

// First field a text key compared by bytes.
int vdbeRecordCompareString(int size, const void* record, UnpackedRecord* key) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  if (size < 2 || bytes[0] >= 64 || bytes[0] < 2) {
    return zorbel3VdbeRecordCompare(size, record, key);
  }
  if (bytes[0] > size) return recordCorrupt(key);
  const uint8_t* headerEnd = bytes + bytes[0];
  uint64_t serialType;
  if (vdbeGetVarintBounded(bytes + 1, headerEnd, &serialType) == 0) return recordCorrupt(key);
  // The body is checked before the type decides, as the general routine does,
  // so that a malformed record gives the same answer on both paths.
  const uint64_t start = bytes[0];
  const uint64_t length =
      serialType < 128 ? zorbel3SmallTypeSizes[serialType] : (serialType - 12) / 2;
  if (start + length > static_cast<uint64_t>(size)) return recordCorrupt(key);
  if (serialType < 12) return key->resultSmaller;
  if ((serialType & 1) == 0) return key->resultLarger;
  const Mem& wanted = key->fields[0];
  int result =
      compareBytes(bytes + start, static_cast<int64_t>(length), wanted.text, wanted.byteCount);
  if (result < 0) return key->resultSmaller;
  if (result > 0) return key->resultLarger;
  if (key->fieldCount > 1) return zorbel3VdbeRecordCompareWithSkip(size, record, key, true);
  key->equalSeen = 1;
  return key->defaultResult;
}

}  // namespace

RecordCompare zorbel3VdbeFindCompare(UnpackedRecord* key) {
  const KeyInfo* keyInfo = key->keyInfo;
  if (uint32_t{keyInfo->keyFieldCount} + keyInfo->extraFieldCount <= 13 && key->fieldCount > 0) {
    const uint16_t flags = key->fields[0].flags;
    if (fieldDescending(keyInfo, 0)) {
      key->resultSmaller = 1;
      key->resultLarger = -1;
    } else {
      key->resultSmaller = -1;
      key->resultLarger = 1;
    }
    if ((flags & CELL_INT) != 0) return vdbeRecordCompareInt;
    const CollSeq* collation = fieldCollation(keyInfo, 0);
    if ((flags & (CELL_REAL | CELL_NULL | CELL_BLOB)) == 0 && (flags & CELL_TEXT) != 0 &&
        (collation == nullptr || comparesAsBytes(collation, key->fields[0].encoding, keyInfo))) {
      return vdbeRecordCompareString;
    }
  }
  return zorbel3VdbeRecordCompare;
}
