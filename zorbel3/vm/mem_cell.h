// The value cell `Mem` (the public `zorbel3_value`): its layout, flag bits,
// affinity letters and the inline halves of the hot setters.
//
// Invariants of a cell:
//   1. At most one of CELL_DYNAMIC, CELL_STATIC, CELL_EPHEMERAL is set.
//   2. When none of them is set and the cell holds text or a blob, `text` lies
//      inside `buffer`.
//   3. `bufferSize` is non-zero exactly when the cell owns `buffer`.
//   4. A cell never holds both CELL_DYNAMIC and CELL_ROWSET.
//   5. `encoding` is 1, 2 or 3 (never 0) whenever text is held. Blobs carry 1,
//      except a text cast to a blob, which keeps the encoding its bytes are in.
// A cell belongs to one statement or one caller and is used by one thread at a
// time. Its memory comes from `db`'s allocator (the global allocator when `db`
// is null, as for cells made by zorbel3_value_dup).
#pragma once

#include <cstdint>

#include "zorbel3/core/mem.h"
#include "zorbel3/zorbel3.h"

namespace zorbel {
struct RowSet;
}  // namespace zorbel
struct VdbeFrame;  // a sub-program frame (the trigger and sub-program opcodes)
struct Funcdef;    // a function definition (the function registry)

struct zorbel3_value {
  union {
    double realValue;          // CELL_REAL
    int64_t intValue;          // CELL_INT
    int32_t zeroTail;          // CELL_ZERO_TAIL: zero bytes after `text`
    zorbel::RowSet* rowSet;    // CELL_ROWSET: owned, lives in `buffer`
    VdbeFrame* frame;          // CELL_FRAME
    const Funcdef* aggregate;  // CELL_AGGREGATE: the aggregate function
  } value;
  uint16_t flags;             // CELL_* bits
  uint8_t encoding;           // ZORBEL_UTF8, ZORBEL_UTF16LE or ZORBEL_UTF16BE
  uint8_t subtype;            // valid with CELL_SUBTYPE
  int32_t byteCount;          // bytes at `text`, terminator not counted
  char* text;                 // string or blob bytes
  char* buffer;               // heap buffer owned by the cell, or null
  int32_t bufferSize;         // usable size of `buffer`; 0 = owns no buffer
  uint32_t scratch;           // serial type between the two passes of the record encoder
  zorbel3* db;                // connection whose allocator and limits apply, or null
  void (*destructor)(void*);  // releases `text`; only with CELL_DYNAMIC
};
using Mem = zorbel3_value;

// Datatype bits (several may be set at once).
inline constexpr uint16_t CELL_NULL = 0x0001;
inline constexpr uint16_t CELL_TEXT = 0x0002;
inline constexpr uint16_t CELL_INT = 0x0004;
inline constexpr uint16_t CELL_REAL = 0x0008;
inline constexpr uint16_t CELL_BLOB = 0x0010;
// Other contents.
inline constexpr uint16_t CELL_ROWSET = 0x0020;
inline constexpr uint16_t CELL_FRAME = 0x0040;
inline constexpr uint16_t CELL_UNDEFINED = 0x0080;
inline constexpr uint16_t CELL_CLEARED = 0x0100;
// Storage of `text`.
inline constexpr uint16_t CELL_TERMINATED = 0x0200;
inline constexpr uint16_t CELL_DYNAMIC = 0x0400;
inline constexpr uint16_t CELL_STATIC = 0x0800;
inline constexpr uint16_t CELL_EPHEMERAL = 0x1000;
inline constexpr uint16_t CELL_AGGREGATE = 0x2000;
inline constexpr uint16_t CELL_ZERO_TAIL = 0x4000;
inline constexpr uint16_t CELL_SUBTYPE = 0x8000;

inline constexpr uint16_t kCellTypeMask = 0x001F;
// Contents that must be released by calling out (vdbeMemClearExternAndSetNull).
inline constexpr uint16_t kCellNeedsExternalRelease =
    CELL_AGGREGATE | CELL_DYNAMIC | CELL_FRAME | CELL_ROWSET;
// Bits kept when the type of a cell is set.
inline constexpr uint16_t kCellStorageMask =
    CELL_TERMINATED | CELL_DYNAMIC | CELL_STATIC | CELL_EPHEMERAL | CELL_AGGREGATE;
static_assert(kCellNeedsExternalRelease == 0x2460);
static_assert(kCellStorageMask == 0x3E00);

// Sets the datatype of `cell` to `type`, dropping every other datatype bit,
// CELL_ZERO_TAIL and CELL_SUBTYPE.
inline void zorbel3VdbeMemSetTypeFlag(Mem* cell, uint16_t type) {
  cell->flags = static_cast<uint16_t>((cell->flags & kCellStorageMask) | type);
}

// Affinity letters; the order matters ("numeric or above").
inline constexpr char AFFINITY_BLOB = 'A';
inline constexpr char AFFINITY_TEXT = 'B';
inline constexpr char AFFINITY_NUMERIC = 'C';
inline constexpr char AFFINITY_INTEGER = 'D';
inline constexpr char AFFINITY_REAL = 'E';

// The ZORBEL_DYNAMIC destructor marker of the set-string interfaces: bytes from
// the engine allocator whose ownership passes to the cell as its `buffer`. The
// address of the allocator's size function serves, since it is never a
// destructor anybody passes.
#define ZORBEL_DYNAMIC \
  (reinterpret_cast<zorbel3_destructor_type>(reinterpret_cast<void (*)()>(&zorbel3MallocSize)))

// The out-of-line halves of the inline setters below.
void vdbeMemClearExternAndSetNull(Mem* cell);
void vdbeReleaseAndSetInt64(Mem* cell, int64_t value);

// Sets `cell` to the integer `value`, releasing its old content.
inline void zorbel3VdbeMemSetInt64(Mem* cell, int64_t value) {
  if ((cell->flags & kCellNeedsExternalRelease) != 0) {
    vdbeReleaseAndSetInt64(cell, value);
    return;
  }
  cell->value.intValue = value;
  cell->flags = CELL_INT;
}

// Sets `cell` to NULL, releasing content that needs it but keeping `buffer`.
inline void zorbel3VdbeMemSetNull(Mem* cell) {
  if ((cell->flags & kCellNeedsExternalRelease) != 0) {
    vdbeMemClearExternAndSetNull(cell);
  } else {
    cell->flags = CELL_NULL;
  }
}
