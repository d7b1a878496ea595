// Program cursors (`VdbeCursor`), trigger sub-program frames (`VdbeFrame`)
// and the helpers that the cursor, record, trigger and halt code of vm/ share.
// For vm/ only (included through vdbe_int.h).
//
// Invariants of a cursor:
//   1. The record lives in the buffer of the register cell reserved for it
//      (cursor i > 0 in register memCount - i, cursor 0 in register 0), so
//      releasing the registers releases the memory. A cursor is therefore
//      always closed (vdbeFreeCursor) before its register is released; the
//      halt path does both in that order (zorbel3VdbeCloseCursorsAndFrames).
//   2. `serialTypes` has `fieldCount` entries and `offsets` fieldCount + 1;
//      the first `fieldsParsed` serial types and fieldsParsed + 1 offsets are
//      valid while `cacheStatus` equals the program's cache counter. Every
//      move of the cursor sets `cacheStatus` to kCacheStale (0), which the
//      odd counter never equals.
//   3. A B-tree cursor's BtreeCursor follows the record in the same block;
//      an ephemeral cursor also owns `ownedBtree`, closed with it.
//   4. While `deferredSeek` is set the B-tree cursor is not on `targetRowid`
//      yet; readers complete the seek first (vdbeFinishSeek), or read the
//      column from `alternateCursor` through `alternateMap`.
//
// Invariants of a frame:
//   1. A frame is owned by the register cell (CELL_FRAME) of the calling
//      program that its Program instruction names; releasing that cell puts
//      the frame on the program's delete list, which halting empties.
//   2. While a frame runs, program->mem, cursors and ops are the frame's
//      child arrays; the frame keeps the caller's, restored on return.
#pragma once

#include <cstdint>

#include "zorbel3/vm/vm.h"

struct Btree;
struct BtreeCursor;
struct VdbeSorter;           // the external sorter
struct zorbel3_vtab_cursor;  // a virtual-table cursor (vtab/)

// Cursor kinds.
inline constexpr uint8_t CURTYPE_BTREE = 0;
inline constexpr uint8_t CURTYPE_SORTER = 1;
inline constexpr uint8_t CURTYPE_VTAB = 2;
inline constexpr uint8_t CURTYPE_PSEUDO = 3;

// Cursor flags.
inline constexpr uint8_t kCursorEphemeral = 0x01;
inline constexpr uint8_t kCursorRandomRowids = 0x02;
inline constexpr uint8_t kCursorOrdered = 0x04;
// A table cursor left open by the last run (vdbeReuseTableCursor).
inline constexpr uint8_t kCursorParked = 0x08;

// The cache status of a cursor whose parsed header is not valid.
inline constexpr uint32_t kCacheStale = 0;

struct VdbeCursor {
  uint8_t kind;                 // CURTYPE_*
  int8_t database;              // database index, -1 for temporary structures
  uint8_t nullRow;              // not on a row: columns read as NULL
  uint8_t deferredSeek;         // a seek to targetRowid is pending
  uint8_t isTable;              // integer keys (a table), not record keys (an index)
  uint8_t flags;                // kCursor* bits
  uint8_t writeFlag;            // what the B-tree cursor was opened with (0 = read)
  int16_t fieldCount;           // columns; sizes serialTypes and offsets
  uint16_t fieldsParsed;        // serial types cached for the current row
  uint32_t cacheStatus;         // the program's cache counter while the header is valid
  int seekResult;               // result of the last seek (0 = exactly on the key)
  uint32_t headerOffset;        // bytes of the record header parsed so far
  uint32_t rootPage;            // of the B-tree
  uint32_t rowSize;             // bytes at `row`
  uint32_t payloadSize;         // the whole record
  int64_t sequence;             // Sequence / SequenceTest counter
  int64_t targetRowid;          // rowid of a deferred seek
  Btree* ownedBtree;            // ephemeral cursors: the private B-tree
  const int* alternateMap;      // Seek's P4: table column -> index column + 1
  VdbeCursor* alternateCursor;  // the index cursor of a deferred seek
  union {
    BtreeCursor* btree;         // CURTYPE_BTREE
    VdbeSorter* sorter;         // CURTYPE_SORTER
    zorbel3_vtab_cursor* vtab;  // CURTYPE_VTAB
    int pseudoRegister;         // CURTYPE_PSEUDO: the register holding the row
  } uc;
  KeyInfo* keyInfo;       // index and sorter cursors (not owned)
  const uint8_t* row;     // the record bytes available locally, or null
  uint32_t* serialTypes;  // fieldCount entries
  uint32_t* offsets;      // fieldCount + 1 entries; offsets[0] is the header size
};

struct VdbeFrame {
  Vdbe* program;      // the program running the frame
  VdbeFrame* parent;  // the frame of the caller, or null for the top level
  VdbeOp* ops;        // the caller's instructions
  int opCount;
  Mem* mem;  // the caller's registers
  int memCount;
  VdbeCursor** cursors;  // the caller's cursors
  int cursorCount;
  int pc;                // address of the calling Program instruction
  int64_t lastRowid;     // the connection's last inserted rowid at the call
  int changeCount;       // the caller's statement change count
  int dbChangeCount;     // the connection's change count at the call
  AuxData* auxData;      // the caller's auxiliary data
  void* token;           // identifies the trigger (the sub-program's token)
  int childMemCount;     // registers of the sub-program (its cursors' included)
  int childCursorCount;  // cursors of the sub-program
  // Followed by childMemCount cells, then childCursorCount cursor pointers.
};

// The child registers and cursor array of `frame`.
Mem* vdbeFrameMem(VdbeFrame* frame);
VdbeCursor** vdbeFrameCursors(VdbeFrame* frame);

// Opens cursor slot `index` of the running program as a new cursor of `kind`
// with `fieldCount` columns on database `database` (a B-tree cursor gets its
// BtreeCursor zeroed in the same block). An older cursor in the slot is
// closed first. Returns the cursor (null row, stale cache, everything else
// zero), or null when out of memory (the slot is then empty).
[[nodiscard]] VdbeCursor* vdbeAllocateCursor(Vdbe* program, int index, int fieldCount, int database,
                                             uint8_t kind);
// The B-tree cursor of a table (no key information) that the program's last
// run left open in slot `index` (its cursors were parked), when it was
// opened on the same tree of the same database with the same write flag and
// `fieldCount`: its program record is reset to a fresh cursor's (null row,
// stale cache, no seek result) and returned; the B-tree cursor keeps its
// position, so that an append finds the end of the tree without a descent.
// Null otherwise (the caller opens a new cursor, which closes the old one).
[[nodiscard]] VdbeCursor* vdbeReuseTableCursor(Vdbe* program, int index, int fieldCount,
                                               int database, uint32_t root, uint8_t writeFlag);
// Closes `cursor` by kind: its B-tree cursor (and an ephemeral B-tree), its
// sorter, or its virtual-table cursor. The memory stays with its register.
void vdbeFreeCursor(Vdbe* program, VdbeCursor* cursor);
// Closes every cursor of the current cursor array and empties the slots.
void vdbeCloseCursorArray(Vdbe* program);
// zorbel3VdbeCloseCursorsAndFrames for a halt; with `park`, the table
// cursors (see vdbeReuseTableCursor) stay open with their records, marked
// kCursorParked, and every other cursor is closed. Returns whether any
// cursor was kept; the caller then makes the program db->parkedProgram, or
// closes them with zorbel3VdbeUnparkCursors' steps.
bool vdbeCloseCursorsAndFramesParking(Vdbe* program, bool park);

// Closes a sorter cursor's sorter (the sorter opcodes' part of closing).
void vdbeSorterCloseCursor(zorbel3* db, VdbeCursor* cursor);

// Completes a deferred seek: moves the table cursor to `targetRowid`.
// Returns ZORBEL_OK, ZORBEL_CORRUPT when the row is not there, or the
// B-tree's error.
[[nodiscard]] int vdbeFinishSeek(VdbeCursor* cursor);
// Makes a B-tree cursor readable: completes a deferred seek, or restores a
// position the B-tree saved (a cursor no longer on a row, or one whose
// restore failed, becomes a null row). Returns ZORBEL_OK or the error.
[[nodiscard]] int vdbeCursorRestore(VdbeCursor* cursor);

// A new frame for running `sub` from the Program instruction at `pc`: the
// caller's current arrays are saved in it and every child register is
// CELL_UNDEFINED. Null when out of memory.
[[nodiscard]] VdbeFrame* vdbeFrameAllocate(Vdbe* program, const SubProgram* sub, int pc);
// Returns from the running frame to its caller: closes the frame's cursors
// and restores the caller's arrays, counters and auxiliary data. Returns the
// address of the calling Program instruction.
int vdbeFrameRestore(VdbeFrame* frame);
// Frees a frame that is no longer referenced: closes its cursors, releases
// its registers (which may put nested frames on the delete list) and its
// auxiliary data.
void vdbeFrameDelete(VdbeFrame* frame);

// The registers of the top-level program while a trigger frame runs (for
// the autoincrement and MemMax registers), else the current ones.
Mem* vdbeOutermostMem(Vdbe* program);
