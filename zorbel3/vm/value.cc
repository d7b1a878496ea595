// Value cells: set-up and release, the setters, buffer growth, private copies,
// zero-blob expansion and the copy and move operations.
//
// Ownership of the bytes a cell holds is told by its storage bits: an owned
// `buffer` (no bit), CELL_DYNAMIC (a caller's destructor), CELL_STATIC or
// CELL_EPHEMERAL (borrowed). Every setter releases the previous content first;
// the buffer itself is kept and reused until the cell is cleared, so that a
// register that is set again and again allocates only when it must grow.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/vm/vm_int.h"

namespace {

constexpr int kMinBufferBytes = 32;
constexpr int64_t kDefaultLengthLimit = 1000000000;

bool textInBuffer(const Mem* cell) { return cell->bufferSize > 0 && cell->text == cell->buffer; }

// Byte count of UTF-16 text before the first aligned pair of zero bytes. The
// scan stops once the count passes `limit`, so that a text longer than the
// limit is reported as too big (a scan that stopped at the limit itself would
// quietly cut the text and mark a terminator that is not there).
int64_t utf16TerminatedLength(const char* bytes, int64_t limit) {
  int64_t length = 0;
  while (length <= limit && (bytes[length] != 0 || bytes[length + 1] != 0)) length += 2;
  return length;
}

// Step 7 of setting a string: UTF-16 text that starts with a byte-order mark
// takes the order it names and loses the mark.
int vdbeMemHandleBom(Mem* cell) {
  if (cell->byteCount < 2) return ZORBEL_OK;
  const auto first = static_cast<uint8_t>(cell->text[0]);
  const auto second = static_cast<uint8_t>(cell->text[1]);
  uint8_t order = 0;
  if (first == 0xFE && second == 0xFF) order = ZORBEL_UTF16BE;
  if (first == 0xFF && second == 0xFE) order = ZORBEL_UTF16LE;
  if (order == 0) return ZORBEL_OK;
  if (int rc = zorbel3VdbeMemMakeWriteable(cell); rc != ZORBEL_OK) return rc;
  cell->byteCount -= 2;
  std::memmove(cell->text, cell->text + 2, static_cast<size_t>(cell->byteCount));
  cell->text[cell->byteCount] = 0;
  cell->text[cell->byteCount + 1] = 0;
  cell->encoding = order;
  cell->flags |= CELL_TERMINATED;
  return ZORBEL_OK;
}

}  // namespace

int64_t vdbeMemLengthLimit(const Mem* cell) {
  if (cell->db == nullptr) return kDefaultLengthLimit;
  return cell->db->aLimit[ZORBEL_LIMIT_LENGTH];
}

void zorbel3VdbeMemInit(Mem* cell, zorbel3* db, uint16_t flags) {
  std::memset(cell, 0, sizeof(*cell));
  cell->flags = flags;
  cell->db = db;
  cell->encoding = ZORBEL_UTF8;
}

Mem* zorbel3ValueNew(zorbel3* db) {
  auto* cell = static_cast<Mem*>(zorbel3DbMallocRaw(db, sizeof(Mem)));
  if (cell != nullptr) zorbel3VdbeMemInit(cell, db, CELL_NULL);
  return cell;
}

void zorbel3ValueFree(Mem* cell) {
  if (cell == nullptr) return;
  vdbeMemClear(cell);
  zorbel3DbFree(cell->db, cell);
}

void vdbeMemClearExternAndSetNull(Mem* cell) {
  if ((cell->flags & CELL_AGGREGATE) != 0) {
    // An accumulator released before it was finalised still runs its
    // finaliser; the result is not wanted, only the clean-up it does.
    zorbel::ignoreResult(zorbel3VdbeMemFinalize(cell, cell->value.aggregate));
  }
  if ((cell->flags & CELL_DYNAMIC) != 0) {
    ZORBEL_ASSERT(cell->destructor != nullptr, "dynamic text without destructor");
    cell->destructor(cell->text);
  } else if ((cell->flags & CELL_ROWSET) != 0) {
    zorbel3RowSetClear(cell->value.rowSet);
  } else if ((cell->flags & CELL_FRAME) != 0) {
    // Not freed here: frames are freed only when their program halts, when
    // none of them can still be running.
    zorbel3VdbeFrameMemDel(cell->value.frame);
  }
  cell->flags = CELL_NULL;
}

void vdbeMemClear(Mem* cell) {
  if ((cell->flags & kCellNeedsExternalRelease) != 0) vdbeMemClearExternAndSetNull(cell);
  if (cell->bufferSize != 0) {
    zorbel3DbFree(cell->db, cell->buffer);
    cell->bufferSize = 0;
  }
  cell->buffer = nullptr;
  cell->text = nullptr;
  cell->flags = CELL_NULL;
}

void zorbel3VdbeMemRelease(Mem* cell) { vdbeMemClear(cell); }

void vdbeReleaseAndSetInt64(Mem* cell, int64_t value) {
  vdbeMemClearExternAndSetNull(cell);
  cell->value.intValue = value;
  cell->flags = CELL_INT;
}

int zorbel3VdbeMemGrow(Mem* cell, int size, bool keep) {
  if (cell->bufferSize < size) {
    if (size < kMinBufferBytes) size = kMinBufferBytes;
    char* fresh = nullptr;
    if (keep && textInBuffer(cell)) {
      fresh = static_cast<char*>(zorbel3DbReallocOrFree(cell->db, cell->buffer, size));
      if (fresh == nullptr) {
        // The old buffer is gone with the failed resize.
        cell->bufferSize = 0;
        cell->buffer = nullptr;
        vdbeMemClear(cell);
        return ZORBEL_NOMEM;
      }
      cell->text = fresh;
    } else {
      // The new buffer is taken before the old one goes, so text that lies
      // anywhere (even inside the old buffer) can still be copied below.
      fresh = static_cast<char*>(zorbel3DbMallocRaw(cell->db, size));
      if (fresh == nullptr) {
        vdbeMemClear(cell);
        return ZORBEL_NOMEM;
      }
      if (keep && cell->text != nullptr && cell->byteCount > 0) {
        std::memcpy(fresh, cell->text, static_cast<size_t>(cell->byteCount));
      }
      if (cell->bufferSize != 0) zorbel3DbFree(cell->db, cell->buffer);
    }
    cell->buffer = fresh;
    cell->bufferSize = zorbel3DbMallocSize(cell->db, fresh);
  } else if (keep && cell->text != nullptr && cell->text != cell->buffer && cell->byteCount > 0) {
    std::memmove(cell->buffer, cell->text, static_cast<size_t>(cell->byteCount));
  }
  if ((cell->flags & CELL_DYNAMIC) != 0) cell->destructor(cell->text);
  cell->text = cell->buffer;
  cell->flags &= static_cast<uint16_t>(~(CELL_DYNAMIC | CELL_STATIC | CELL_EPHEMERAL));
  return ZORBEL_OK;
}

int zorbel3VdbeMemClearAndResize(Mem* cell, int size) {
  if ((cell->flags & (CELL_ROWSET | CELL_FRAME | CELL_AGGREGATE)) != 0) {
    vdbeMemClearExternAndSetNull(cell);
  }
  if (cell->bufferSize < size) return zorbel3VdbeMemGrow(cell, size, false);
  if ((cell->flags & CELL_DYNAMIC) != 0) cell->destructor(cell->text);
  cell->text = cell->buffer;
  cell->flags &= CELL_NULL | CELL_INT | CELL_REAL;
  return ZORBEL_OK;
}

int vdbeMemAddTerminator(Mem* cell) {
  if (int rc = zorbel3VdbeMemGrow(cell, cell->byteCount + 2, true); rc != ZORBEL_OK) return rc;
  cell->text[cell->byteCount] = 0;
  cell->text[cell->byteCount + 1] = 0;
  cell->flags |= CELL_TERMINATED;
  return ZORBEL_OK;
}

int zorbel3VdbeMemMakeWriteable(Mem* cell) {
  if ((cell->flags & (CELL_TEXT | CELL_BLOB)) != 0) {
    if ((cell->flags & CELL_ZERO_TAIL) != 0) {
      if (int rc = zorbel3VdbeMemExpandBlob(cell); rc != ZORBEL_OK) return rc;
    }
    if (!textInBuffer(cell)) {
      if (int rc = vdbeMemAddTerminator(cell); rc != ZORBEL_OK) return rc;
    }
  }
  cell->flags &= static_cast<uint16_t>(~CELL_EPHEMERAL);
  return ZORBEL_OK;
}

int zorbel3VdbeMemExpandBlob(Mem* cell) {
  if ((cell->flags & CELL_ZERO_TAIL) == 0) return ZORBEL_OK;
  int64_t total = int64_t{cell->byteCount} + cell->value.zeroTail;
  if (total > vdbeMemLengthLimit(cell) || total > 0x7FFFFFF0) return ZORBEL_TOOBIG;
  int size = total > 0 ? static_cast<int>(total) : 1;
  if (int rc = zorbel3VdbeMemGrow(cell, size, true); rc != ZORBEL_OK) return rc;
  std::memset(cell->text + cell->byteCount, 0, static_cast<size_t>(cell->value.zeroTail));
  cell->byteCount = static_cast<int32_t>(total);
  cell->flags &= static_cast<uint16_t>(~(CELL_ZERO_TAIL | CELL_TERMINATED));
  return ZORBEL_OK;
}

int zorbel3VdbeMemSetStr(Mem* cell, const char* bytes, int byteCount, uint8_t encoding,
                         void (*destructor)(void*)) {
  if (bytes == nullptr) {
    zorbel3VdbeMemSetNull(cell);
    return ZORBEL_OK;
  }
  // Native UTF-16 is little-endian on every machine this engine runs on.
  if (encoding == ZORBEL_UTF16) encoding = ZORBEL_UTF16LE;
  const int64_t limit = vdbeMemLengthLimit(cell);
  uint16_t flags = encoding == 0 ? CELL_BLOB : CELL_TEXT;
  int64_t length = byteCount;
  int64_t copyBytes = byteCount;
  if (byteCount < 0) {
    if (encoding == 0) {
      // A blob has no terminator to look for.
      length = 0;
      copyBytes = 0;
    } else {
      if (encoding == ZORBEL_UTF8) {
        length = static_cast<int64_t>(strnlen(bytes, static_cast<size_t>(limit) + 1)) & 0x3FFFFFFF;
      } else {
        length = utf16TerminatedLength(bytes, limit);
      }
      flags |= CELL_TERMINATED;
      copyBytes = length + (encoding == ZORBEL_UTF8 ? 1 : 2);
    }
  }

  if (destructor == ZORBEL_TRANSIENT) {
    if (length > limit) return ZORBEL_TOOBIG;
    int size = static_cast<int>(copyBytes < kMinBufferBytes ? kMinBufferBytes : copyBytes);
    if (int rc = zorbel3VdbeMemClearAndResize(cell, size); rc != ZORBEL_OK) return rc;
    if (copyBytes > 0) std::memcpy(cell->buffer, bytes, static_cast<size_t>(copyBytes));
  } else if (destructor == ZORBEL_DYNAMIC) {
    vdbeMemClear(cell);
    cell->buffer = cell->text = const_cast<char*>(bytes);
    cell->bufferSize = zorbel3DbMallocSize(cell->db, bytes);
  } else {
    vdbeMemClear(cell);
    cell->text = const_cast<char*>(bytes);
    cell->destructor = destructor;
    flags |= destructor == ZORBEL_STATIC ? CELL_STATIC : CELL_DYNAMIC;
  }
  cell->byteCount = static_cast<int32_t>(length);
  cell->flags = flags;
  cell->encoding = encoding == 0 ? ZORBEL_UTF8 : encoding;

  if (cell->encoding != ZORBEL_UTF8) {
    if (int rc = vdbeMemHandleBom(cell); rc != ZORBEL_OK) return rc;
  }
  if (length > limit) return ZORBEL_TOOBIG;
  return ZORBEL_OK;
}

void zorbel3VdbeMemSetZeroBlob(Mem* cell, int count) {
  vdbeMemClear(cell);
  cell->flags = CELL_BLOB | CELL_ZERO_TAIL;
  cell->byteCount = 0;
  cell->value.zeroTail = count > 0 ? count : 0;
  cell->encoding = ZORBEL_UTF8;
  cell->text = nullptr;
}

void zorbel3VdbeMemSetDouble(Mem* cell, double value) {
  zorbel3VdbeMemSetNull(cell);
  if (value != value) return;  // NaN reads as NULL
  cell->value.realValue = value;
  cell->flags = CELL_REAL;
}

int zorbel3VdbeMemSetRowSet(Mem* cell) {
  vdbeMemClear(cell);
  // The row set lives in the cell's buffer; the rest of the buffer holds its
  // first entries before it needs chunks of its own.
  constexpr int kRowSetSpaceBytes = 1016;
  if (int rc = zorbel3VdbeMemGrow(cell, kRowSetSpaceBytes, false); rc != ZORBEL_OK) return rc;
  cell->value.rowSet =
      zorbel3RowSetInit(cell->db, cell->buffer, static_cast<unsigned>(cell->bufferSize));
  cell->flags = CELL_ROWSET;
  return ZORBEL_OK;
}

void zorbel3VdbeMemSetSubtype(Mem* cell, uint8_t subtype) {
  cell->subtype = subtype;
  cell->flags |= CELL_SUBTYPE;
}

int zorbel3VdbeMemFinalize(Mem* cell, const Funcdef* function) {
  if (function == nullptr || function->finalize == nullptr) return ZORBEL_OK;
  Mem result;
  zorbel3VdbeMemInit(&result, cell->db, CELL_NULL);
  zorbel3_context context;
  std::memset(&context, 0, sizeof(context));
  context.output = &result;
  context.accumulator = cell;
  context.function = const_cast<Funcdef*>(function);
  function->finalize(&context);
  ZORBEL_ASSERT((cell->flags & CELL_DYNAMIC) == 0, "dynamic text in an accumulator");
  // The accumulator's context memory goes; the result takes the cell's place.
  if (cell->bufferSize != 0) zorbel3DbFree(cell->db, cell->buffer);
  std::memcpy(static_cast<void*>(cell), &result, sizeof(Mem));
  return context.errorCode;
}

int zorbel3VdbeMemFromBtree(BtreeCursor* cursor, uint32_t offset, uint32_t length, Mem* cell) {
  uint32_t available = 0;
  const auto* local = static_cast<const char*>(zorbel3BtreeLocalPayload(cursor, &available));
  zorbel3VdbeMemSetNull(cell);
  if (local != nullptr && uint64_t{offset} + length <= available) {
    // All on the current page: point at it rather than copy.
    cell->text = const_cast<char*>(local + offset);
    cell->byteCount = static_cast<int32_t>(length);
    cell->encoding = ZORBEL_UTF8;
    cell->flags = CELL_BLOB | CELL_EPHEMERAL;
    return ZORBEL_OK;
  }
  // A length no cell can hold (only a damaged payload size gets here) is
  // refused before the buffer size below could overflow.
  if (length > static_cast<uint32_t>(0x7FFFFFF0)) return ZORBEL_TOOBIG;
  if (int rc = zorbel3VdbeMemClearAndResize(cell, static_cast<int>(length) + 2); rc != ZORBEL_OK) {
    return rc;
  }
  if (int rc = zorbel3BtreePayloadChecked(cursor, offset, length, cell->text); rc != ZORBEL_OK) {
    vdbeMemClear(cell);
    return rc;
  }
  cell->text[length] = 0;
  cell->text[length + 1] = 0;
  cell->byteCount = static_cast<int32_t>(length);
  cell->encoding = ZORBEL_UTF8;
  cell->flags = CELL_BLOB | CELL_TERMINATED;
  return ZORBEL_OK;
}

void zorbel3VdbeMemShallowCopy(Mem* dst, const Mem* src, uint16_t kind) {
  ZORBEL_ASSERT(kind == CELL_EPHEMERAL || kind == CELL_STATIC, "bad shallow-copy kind");
  ZORBEL_ASSERT((src->flags & (CELL_ROWSET | CELL_FRAME | CELL_AGGREGATE)) == 0,
                "shallow copy of an owning cell");
  if ((dst->flags & kCellNeedsExternalRelease) != 0) vdbeMemClearExternAndSetNull(dst);
  dst->value = src->value;
  dst->flags = src->flags;
  dst->encoding = src->encoding;
  dst->subtype = src->subtype;
  dst->byteCount = src->byteCount;
  dst->text = src->text;
  if ((src->flags & CELL_STATIC) == 0) {
    dst->flags &= static_cast<uint16_t>(~(CELL_DYNAMIC | CELL_STATIC | CELL_EPHEMERAL));
    dst->flags |= kind;
  }
}

int zorbel3VdbeMemCopy(Mem* dst, const Mem* src) {
  ZORBEL_ASSERT((src->flags & (CELL_ROWSET | CELL_FRAME | CELL_AGGREGATE)) == 0,
                "copy of an owning cell");
  if ((dst->flags & kCellNeedsExternalRelease) != 0) vdbeMemClearExternAndSetNull(dst);
  dst->value = src->value;
  dst->flags = static_cast<uint16_t>(src->flags & ~CELL_DYNAMIC);
  dst->encoding = src->encoding;
  dst->subtype = src->subtype;
  dst->byteCount = src->byteCount;
  dst->text = src->text;
  if ((dst->flags & (CELL_TEXT | CELL_BLOB)) != 0 && (src->flags & CELL_STATIC) == 0) {
    dst->flags |= CELL_EPHEMERAL;
    return zorbel3VdbeMemMakeWriteable(dst);
  }
  return ZORBEL_OK;
}

void zorbel3VdbeMemMove(Mem* dst, Mem* src) {
  vdbeMemClear(dst);
  std::memcpy(static_cast<void*>(dst), src, sizeof(Mem));
  src->flags = CELL_NULL;
  src->bufferSize = 0;
  src->buffer = nullptr;
  src->text = nullptr;
}
