// The record opcodes: Column (reading one field of the current row through
// the cursor's cached record header), Affinity and MakeRecord.
//
// Column is the hot path of every query. The header of the current row is
// parsed once per row and only as far as the highest column asked for; a
// field whose bytes lie on the page is decoded from there; overflow pages are
// read only for the fields that need them, and not at all for the arguments
// of length() on blobs and of typeof(). Nothing is allocated in the steady
// state: text and blobs are copied into the output register's buffer, which
// is reused from row to row.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vdbe_ops.h"
#include "zorbel3/vm/vm.h"

namespace {

// P5 bits of Column.
constexpr uint16_t kColumnLengthArg = 0x40;
constexpr uint16_t kColumnTypeofArg = 0x80;

// A record header larger than this is corrupt when it is not all local: no
// valid record of the largest column count needs more.
constexpr uint32_t kMaxHeaderBytes = 98307;

// Decoding source for the fields whose bodies are never read.
constexpr uint8_t kZeroBytes[8] = {};

int64_t lengthLimit(const zorbel3* db) { return db->aLimit[ZORBEL_LIMIT_LENGTH]; }

// Copies a text or blob field of serial type `serialType` (`length` bytes at
// `bytes`) into `out`'s own buffer, reused when large enough, with two NUL
// bytes after it.
VdbeExit copyStringField(Mem* out, const uint8_t* bytes, uint32_t length, uint32_t serialType,
                         uint8_t encoding) {
  if (length > lengthLimit(out->db)) return VdbeExit::kTooBig;
  zorbel3VdbeMemSetNull(out);
  if (out->bufferSize < static_cast<int64_t>(length) + 2) {
    if (zorbel3VdbeMemGrow(out, static_cast<int>(length) + 2, false) != ZORBEL_OK) {
      return VdbeExit::kNoMem;
    }
  }
  out->text = out->buffer;
  if (length > 0) std::memcpy(out->text, bytes, length);
  out->text[length] = 0;
  out->text[length + 1] = 0;
  out->byteCount = static_cast<int32_t>(length);
  if ((serialType & 1) != 0) {
    out->flags = CELL_TEXT | CELL_TERMINATED;
    out->encoding = encoding;
  } else {
    out->flags = CELL_BLOB;
    out->encoding = ZORBEL_UTF8;
  }
  return VdbeExit::kNone;
}

// Decodes a field of serial type `serialType` below 12 (NULL, integers, a
// real) from `bytes` into `out`: the common cases inline, the rest through
// the record codec.
inline void decodeNumberField(const uint8_t* bytes, uint32_t serialType, Mem* out) {
  if ((serialType >= 1 && serialType <= 6) || serialType == 8 || serialType == 9) {
    zorbel3VdbeMemSetInt64(out, vdbeRecordInt(bytes, serialType));
    return;
  }
  zorbel3VdbeSerialGet(bytes, serialType, ZORBEL_UTF8, out);
}

// Re-reads the current row of `cursor` for the header cache: the payload
// size, the local bytes and the header size. Returns ZORBEL_OK with the cache
// valid for the program's counter, ZORBEL_TOOBIG, or ZORBEL_CORRUPT.
int loadRow(Vdbe* program, VdbeCursor* cursor) {
  if (cursor->kind == CURTYPE_PSEUDO) {
    Mem* record = &program->mem[cursor->uc.pseudoRegister];
    if ((record->flags & CELL_ZERO_TAIL) != 0) {
      if (int rc = zorbel3VdbeMemExpandBlob(record); rc != ZORBEL_OK) return rc;
    }
    if ((record->flags & (CELL_BLOB | CELL_TEXT)) != 0 && record->byteCount > 0) {
      cursor->row = reinterpret_cast<const uint8_t*>(record->text);
      cursor->payloadSize = cursor->rowSize = static_cast<uint32_t>(record->byteCount);
    } else {
      cursor->row = nullptr;
      cursor->payloadSize = cursor->rowSize = 0;
    }
  } else {
    BtreeCursor* btree = cursor->uc.btree;
    cursor->payloadSize = zorbel3BtreePayloadLength(btree);
    uint32_t available = 0;
    cursor->row = static_cast<const uint8_t*>(zorbel3BtreeLocalPayload(btree, &available));
    // The cursor is on an entry, so only a cell that does not parse comes
    // back without local bytes.
    if (cursor->row == nullptr) return zorbel::corruptError();
    if (available > cursor->payloadSize) available = cursor->payloadSize;
    cursor->rowSize = available;
    if (cursor->payloadSize > available && cursor->payloadSize > lengthLimit(program->db)) {
      return ZORBEL_TOOBIG;
    }
  }
  cursor->fieldsParsed = 0;
  cursor->headerOffset = 0;
  cursor->offsets[0] = 0;
  if (cursor->payloadSize == 0) {
    // An empty payload is a record without fields.
    cursor->cacheStatus = program->cacheCtr;
    return ZORBEL_OK;
  }
  uint64_t headerBytes = 0;
  uint8_t sizeBytes =
      cursor->row != nullptr
          ? vdbeGetVarintBounded(cursor->row, cursor->row + cursor->rowSize, &headerBytes)
          : 0;
  if (sizeBytes == 0) {
    // The size varint itself is cut by the page: read it from the payload.
    if (cursor->kind != CURTYPE_BTREE) return zorbel::corruptError();
    uint8_t head[9];
    const uint32_t take = cursor->payloadSize < sizeof(head) ? cursor->payloadSize : sizeof(head);
    if (int rc = zorbel3BtreePayloadChecked(cursor->uc.btree, 0, take, head); rc != ZORBEL_OK) {
      return rc;
    }
    sizeBytes = zorbel3GetVarintBounded(head, head + take, &headerBytes);
    if (sizeBytes == 0) return zorbel::corruptError();
  }
  // A header that ends before its own size, or reaches past the record, lies.
  if (headerBytes < sizeBytes || headerBytes > cursor->payloadSize) return zorbel::corruptError();
  if (headerBytes > cursor->rowSize) {
    // The header is not all on the page: it will be loaded when parsed.
    if (headerBytes > kMaxHeaderBytes) return zorbel::corruptError();
    cursor->row = nullptr;
    cursor->rowSize = 0;
  }
  if (headerBytes == sizeBytes && headerBytes != cursor->payloadSize) {
    // No fields, yet bytes follow the header.
    return zorbel::corruptError();
  }
  cursor->offsets[0] = static_cast<uint32_t>(headerBytes);
  cursor->headerOffset = sizeBytes;
  cursor->cacheStatus = program->cacheCtr;
  return ZORBEL_OK;
}

// Parses serial types of the current row's header from where the last parse
// stopped up to field `column` (or the end of the header, or the cursor's
// field count). Returns ZORBEL_OK, ZORBEL_NOMEM, an I/O error or
// ZORBEL_CORRUPT.
int parseHeader(Vdbe* program, VdbeCursor* cursor, uint32_t column) {
  const uint32_t headerBytes = cursor->offsets[0];
  const uint8_t* data = cursor->row;
  // The header is loaded into a cell only when it is not on the page.
  Mem loaded;
  loaded.flags = CELL_NULL;
  loaded.bufferSize = 0;
  if (data == nullptr) {
    zorbel3VdbeMemInit(&loaded, program->db, CELL_NULL);
    if (int rc = zorbel3VdbeMemFromBtree(cursor->uc.btree, 0, headerBytes, &loaded);
        rc != ZORBEL_OK) {
      vdbeMemClear(&loaded);
      return rc;
    }
    data = reinterpret_cast<const uint8_t*>(loaded.text);
  }
  const uint8_t* headerEnd = data + headerBytes;
  const uint8_t* at = data + cursor->headerOffset;
  uint32_t field = cursor->fieldsParsed;
  const uint32_t fieldCount = static_cast<uint32_t>(cursor->fieldCount);
  uint64_t offset = cursor->offsets[field];
  int rc = ZORBEL_OK;
  while (field <= column && field < fieldCount && at < headerEnd) {
    uint64_t serialType;
    const uint8_t length = vdbeGetVarintBounded(at, headerEnd, &serialType);
    // A serial type that runs past the end of the header.
    if (length == 0 || serialType > 0xFFFFFFFFu) {
      rc = zorbel::corruptError();
      break;
    }
    at += length;
    cursor->serialTypes[field] = static_cast<uint32_t>(serialType);
    offset += zorbel3VdbeSerialTypeLen(static_cast<uint32_t>(serialType));
    if (offset > cursor->payloadSize) {
      rc = zorbel::corruptError();
      break;
    }
    cursor->offsets[++field] = static_cast<uint32_t>(offset);
  }
  // At the end of the header the fields must account for the whole record.
  if (rc == ZORBEL_OK && at >= headerEnd && offset != cursor->payloadSize) {
    rc = zorbel::corruptError();
  }
  if (loaded.bufferSize != 0) vdbeMemClear(&loaded);
  if (rc != ZORBEL_OK) {
    cursor->cacheStatus = kCacheStale;
    return rc;
  }
  cursor->fieldsParsed = static_cast<uint16_t>(field);
  cursor->headerOffset = static_cast<uint32_t>(at - data);
  return ZORBEL_OK;
}

}  // namespace

VdbeExit vdbeOpColumn(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  Mem* out = &program->mem[op->p3];
  VdbeCursor* cursor = program->cursors[op->p1];
  auto column = static_cast<uint32_t>(op->p2);
  ZORBEL_ASSERT(cursor != nullptr, "Column on a closed cursor");

  // Make the cursor readable. While a seek is deferred, a column the index
  // also holds is read from the index cursor instead.
  for (;;) {
    if (cursor->kind != CURTYPE_BTREE) break;
    if (cursor->deferredSeek) {
      const int* map = cursor->alternateMap;
      if (map != nullptr && column < static_cast<uint32_t>(map[0]) && map[column + 1] > 0) {
        column = static_cast<uint32_t>(map[column + 1] - 1);
        cursor = cursor->alternateCursor;
        continue;
      }
      if (int rc = vdbeFinishSeek(cursor); rc != ZORBEL_OK) return vdbeFail(state, rc);
    } else if (zorbel3BtreeCursorStale(cursor->uc.btree)) {
      if (int rc = vdbeCursorRestore(cursor); rc != ZORBEL_OK) return vdbeFail(state, rc);
    }
    break;
  }

  if (cursor->cacheStatus != program->cacheCtr) {
    if (cursor->nullRow && cursor->kind != CURTYPE_PSEUDO) {
      zorbel3VdbeMemSetNull(out);
      return VdbeExit::kNone;
    }
    if (int rc = loadRow(program, cursor); rc != ZORBEL_OK) {
      cursor->cacheStatus = kCacheStale;
      if (rc == ZORBEL_TOOBIG) return VdbeExit::kTooBig;
      return vdbeFail(state, rc);
    }
  }

  if (column >= cursor->fieldsParsed) {
    if (cursor->headerOffset < cursor->offsets[0]) {
      if (int rc = parseHeader(program, cursor, column); rc != ZORBEL_OK) {
        return vdbeFail(state, rc);
      }
    }
    if (column >= cursor->fieldsParsed) {
      // The record has fewer fields: the column's default (a column added
      // later), else NULL.
      if (op->p4Kind == P4_VALUE) {
        zorbel3VdbeMemShallowCopy(out, op->p4.cell, CELL_STATIC);
      } else {
        zorbel3VdbeMemSetNull(out);
      }
      return VdbeExit::kNone;
    }
  }

  const uint32_t serialType = cursor->serialTypes[column];
  const uint32_t offset = cursor->offsets[column];
  const uint8_t encoding = db->encoding;
  if (cursor->rowSize >= cursor->offsets[column + 1]) {
    const uint8_t* bytes = cursor->row + offset;
    if (serialType < 12) {
      decodeNumberField(bytes, serialType, out);
      return VdbeExit::kNone;
    }
    return copyStringField(out, bytes, (serialType - 12) / 2, serialType, encoding);
  }

  // The field is not all on the page.
  const uint32_t length = zorbel3VdbeSerialTypeLen(serialType);
  const uint16_t argFlags = op->p5 & (kColumnLengthArg | kColumnTypeofArg);
  const bool blob = serialType >= 12 && (serialType & 1) == 0;
  if ((argFlags != 0 && blob) || argFlags == kColumnTypeofArg || length == 0) {
    // Only the type and length matter: nothing is read from the payload.
    if (blob) {
      zorbel3VdbeMemSetZeroBlob(out, static_cast<int>(length));
    } else if (serialType >= 12) {
      zorbel3VdbeSerialGet(kZeroBytes, 13, encoding, out);
    } else {
      zorbel3VdbeSerialGet(kZeroBytes, serialType, encoding, out);
    }
    return VdbeExit::kNone;
  }
  if (serialType >= 12 && length > lengthLimit(db)) return VdbeExit::kTooBig;
  if (int rc = zorbel3VdbeMemFromBtree(cursor->uc.btree, offset, length, out); rc != ZORBEL_OK) {
    if (rc == ZORBEL_TOOBIG) return VdbeExit::kTooBig;
    return vdbeFail(state, rc);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(out->text);
  if (serialType < 12) {
    zorbel3VdbeSerialGet(bytes, serialType, encoding, out);
    return VdbeExit::kNone;
  }
  if ((out->flags & CELL_EPHEMERAL) != 0) {
    // The bytes were on the page after all (the header was not): copy them.
    return copyStringField(out, bytes, length, serialType, encoding);
  }
  // The payload reader left a private, NUL-terminated copy in the buffer.
  out->byteCount = static_cast<int32_t>(length);
  if ((serialType & 1) != 0) {
    out->flags = CELL_TEXT | CELL_TERMINATED;
    out->encoding = encoding;
  } else {
    out->flags = CELL_BLOB | CELL_TERMINATED;
  }
  return VdbeExit::kNone;
}

// Affinity and MakeRecord.
VdbeExit vdbeOpAffinity(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  const char* affinities = op->p4.text;
  Mem* cell = &program->mem[op->p1];
  for (; affinities != nullptr && *affinities != 0; affinities++, cell++) {
    if (applyAffinity(cell, *affinities, program->db->encoding) != ZORBEL_OK) {
      return VdbeExit::kNoMem;
    }
    if ((op->p5 & kAffinityAsStored) != 0 && *affinities >= AFFINITY_NUMERIC &&
        (cell->flags & CELL_TEXT) != 0 && (cell->flags & (CELL_INT | CELL_REAL)) != 0) {
      zorbel3VdbeMemSetTypeFlag(cell, static_cast<uint16_t>(cell->flags & (CELL_INT | CELL_REAL)));
    }
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpMakeRecord(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  const char* affinities =
      op->p4Kind == P4_TEXT_OWNED || op->p4Kind == P4_TEXT_STATIC ? op->p4.text : nullptr;
  switch (zorbel3VdbeMakeRecord(&program->mem[op->p1], op->p2, affinities,
                                program->minWriteFileFormat, &program->mem[op->p3])) {
    case ZORBEL_OK:
      return VdbeExit::kNone;
    case ZORBEL_TOOBIG:
      return VdbeExit::kTooBig;
    default:
      return VdbeExit::kNoMem;
  }
}
