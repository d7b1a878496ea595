// The public interface on values (zorbel3_value_*): type queries, numeric and
// text views in each encoding, blobs, subtypes, and independent copies.
//
// A value handed out through this interface is a cell of a statement or a
// function call; the accessors may convert it in place (a number gains its
// text, text gains another encoding), as the cell's type rules allow, and the
// pointers they return stay valid until the value is next converted or changed.
#include <cstring>

#include "zorbel3/vm/vm_int.h"

namespace {

// Public datatype of each combination of the five datatype bits: NULL, then
// INT, then REAL, then TEXT win; a blob or no datatype bit at all is BLOB.
constexpr uint8_t typeOfFlags(unsigned bits) {
  if ((bits & CELL_NULL) != 0) return ZORBEL_NULL;
  if ((bits & CELL_INT) != 0) return ZORBEL_INTEGER;
  if ((bits & CELL_REAL) != 0) return ZORBEL_FLOAT;
  if ((bits & CELL_TEXT) != 0) return ZORBEL_TEXT;
  return ZORBEL_BLOB;
}

constexpr auto buildTypeTable() {
  struct Table {
    uint8_t types[32];
  } table{};
  for (unsigned bits = 0; bits < 32; bits++) table.types[bits] = typeOfFlags(bits);
  return table;
}

constexpr auto aType = buildTypeTable();
static_assert(aType.types[CELL_INT | CELL_TEXT] == ZORBEL_INTEGER);
static_assert(aType.types[CELL_INT | CELL_REAL] == ZORBEL_INTEGER);
static_assert(aType.types[0] == ZORBEL_BLOB && aType.types[CELL_BLOB] == ZORBEL_BLOB);

}  // namespace

// Every accessor treats a null value as SQL NULL rather than crashing.
extern "C" int zorbel3_value_type(zorbel3_value* value) {
  if (value == nullptr) return ZORBEL_NULL;
  return aType.types[value->flags & kCellTypeMask];
}

extern "C" int zorbel3_value_numeric_type(zorbel3_value* value) {
  int type = zorbel3_value_type(value);
  if (type == ZORBEL_TEXT) {
    applyNumericAffinity(value, false);
    type = zorbel3_value_type(value);
  }
  return type;
}

extern "C" double zorbel3_value_double(zorbel3_value* value) {
  return value != nullptr ? zorbel3VdbeRealValue(value) : 0.0;
}

extern "C" int zorbel3_value_int(zorbel3_value* value) {
  return value != nullptr ? static_cast<int>(zorbel3VdbeIntValue(value)) : 0;
}

extern "C" zorbel3_int64 zorbel3_value_int64(zorbel3_value* value) {
  return value != nullptr ? zorbel3VdbeIntValue(value) : 0;
}

extern "C" const unsigned char* zorbel3_value_text(zorbel3_value* value) {
  return static_cast<const unsigned char*>(zorbel3ValueText(value, ZORBEL_UTF8));
}

extern "C" const void* zorbel3_value_text16(zorbel3_value* value) {
  // UTF-16 in native order: this engine runs on little-endian machines.
  return zorbel3ValueText(value, ZORBEL_UTF16LE);
}

extern "C" const void* zorbel3_value_text16le(zorbel3_value* value) {
  return zorbel3ValueText(value, ZORBEL_UTF16LE);
}

extern "C" const void* zorbel3_value_text16be(zorbel3_value* value) {
  return zorbel3ValueText(value, ZORBEL_UTF16BE);
}

extern "C" const void* zorbel3_value_blob(zorbel3_value* value) {
  if (value == nullptr) return nullptr;
  if ((value->flags & (CELL_BLOB | CELL_TEXT)) != 0) {
    if (zorbel3VdbeMemExpandBlob(value) != ZORBEL_OK) return nullptr;
    value->flags |= CELL_BLOB;
    return value->byteCount != 0 ? value->text : nullptr;
  }
  return zorbel3_value_text(value);
}

extern "C" int zorbel3_value_bytes(zorbel3_value* value) {
  return value != nullptr ? zorbel3ValueBytes(value, ZORBEL_UTF8) : 0;
}

extern "C" int zorbel3_value_bytes16(zorbel3_value* value) {
  return value != nullptr ? zorbel3ValueBytes(value, ZORBEL_UTF16LE) : 0;
}

extern "C" unsigned int zorbel3_value_subtype(zorbel3_value* value) {
  return value != nullptr && (value->flags & CELL_SUBTYPE) != 0 ? value->subtype : 0;
}

extern "C" zorbel3_value* zorbel3_value_dup(const zorbel3_value* value) {
  if (value == nullptr) return nullptr;
  auto* copy = static_cast<Mem*>(zorbel3Malloc(sizeof(Mem)));
  if (copy == nullptr) return nullptr;
  std::memcpy(static_cast<void*>(copy), value, sizeof(Mem));
  copy->db = nullptr;
  copy->buffer = nullptr;
  copy->bufferSize = 0;
  copy->flags &= static_cast<uint16_t>(~CELL_DYNAMIC);
  if ((copy->flags & (CELL_ROWSET | CELL_FRAME | CELL_AGGREGATE)) != 0) {
    // Those contents have a single owner; a copy of such a cell is a NULL.
    copy->flags = CELL_NULL;
    copy->text = nullptr;
    return copy;
  }
  if ((copy->flags & (CELL_TEXT | CELL_BLOB)) != 0) {
    copy->flags &= static_cast<uint16_t>(~(CELL_STATIC | CELL_DYNAMIC));
    copy->flags |= CELL_EPHEMERAL;
    if (zorbel3VdbeMemMakeWriteable(copy) != ZORBEL_OK) {
      zorbel3ValueFree(copy);
      return nullptr;
    }
  }
  return copy;
}

extern "C" void zorbel3_value_free(zorbel3_value* value) { zorbel3ValueFree(value); }
