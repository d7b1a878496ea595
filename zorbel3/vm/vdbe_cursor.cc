// Program cursors and trigger frames: allocating a cursor inside its
// register, closing cursors of every kind, completing deferred seeks and
// restoring moved cursors, returning from and freeing sub-program frames,
// and the clean-up that starts every halt.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vm.h"

namespace {

constexpr int64_t roundUp8(int64_t bytes) { return (bytes + 7) & ~int64_t{7}; }

// Bytes of the frame header before its child registers.
constexpr int64_t kFrameHeaderBytes = roundUp8(sizeof(VdbeFrame));

// The largest register buffer a parked program keeps for its next run.
constexpr int kParkedBufferBytes = 4096;

}  // namespace

Mem* vdbeFrameMem(VdbeFrame* frame) {
  return reinterpret_cast<Mem*>(reinterpret_cast<char*>(frame) + kFrameHeaderBytes);
}

VdbeCursor** vdbeFrameCursors(VdbeFrame* frame) {
  return reinterpret_cast<VdbeCursor**>(vdbeFrameMem(frame) + frame->childMemCount);
}

VdbeCursor* vdbeAllocateCursor(Vdbe* program, int index, int fieldCount, int database,
                               uint8_t kind) {
  ZORBEL_ASSERT(index >= 0 && index < program->cursorCount, "cursor number out of range");
  ZORBEL_ASSERT(fieldCount >= 0 && fieldCount <= 32767, "field count out of range");
  // Cursor i > 0 lives in the register i places from the top, cursor 0 in
  // register 0, which the program itself never uses.
  Mem* cell = index > 0 ? &program->mem[program->memCount - index] : &program->mem[0];
  if (program->cursors[index] != nullptr) {
    vdbeFreeCursor(program, program->cursors[index]);
    program->cursors[index] = nullptr;
  }
  const int64_t recordBytes = roundUp8(sizeof(VdbeCursor));
  const int64_t arrayBytes = roundUp8(int64_t{sizeof(uint32_t)} * (2 * int64_t{fieldCount} + 1));
  const int64_t btreeBytes = kind == CURTYPE_BTREE ? zorbel3BtreeCursorSize() : 0;
  const int64_t bytes = recordBytes + arrayBytes + btreeBytes;
  // The register's buffer is reused when it is large enough, so a program
  // that runs again usually opens its cursors without allocating.
  if (zorbel3VdbeMemClearAndResize(cell, static_cast<int>(bytes)) != ZORBEL_OK) return nullptr;
  cell->flags = CELL_NULL;
  char* block = cell->buffer;
  std::memset(block, 0, static_cast<size_t>(recordBytes));
  auto* cursor = reinterpret_cast<VdbeCursor*>(block);
  cursor->kind = kind;
  cursor->database = static_cast<int8_t>(database);
  cursor->nullRow = 1;
  cursor->fieldCount = static_cast<int16_t>(fieldCount);
  cursor->cacheStatus = kCacheStale;
  cursor->serialTypes = reinterpret_cast<uint32_t*>(block + recordBytes);
  cursor->offsets = cursor->serialTypes + fieldCount;
  if (kind == CURTYPE_BTREE) {
    cursor->uc.btree = reinterpret_cast<BtreeCursor*>(block + recordBytes + arrayBytes);
    zorbel3BtreeCursorZero(cursor->uc.btree);
  }
  program->cursors[index] = cursor;
  return cursor;
}

VdbeCursor* vdbeReuseTableCursor(Vdbe* program, int index, int fieldCount, int database,
                                 uint32_t root, uint8_t writeFlag) {
  VdbeCursor* cursor = program->cursors[index];
  if (cursor == nullptr || (cursor->flags & kCursorParked) == 0) return nullptr;
  if (cursor->kind != CURTYPE_BTREE || cursor->keyInfo != nullptr || cursor->rootPage != root ||
      cursor->database != database || cursor->writeFlag != writeFlag ||
      cursor->fieldCount != fieldCount || zorbel3BtreeCursorTripped(cursor->uc.btree)) {
    return nullptr;
  }
  BtreeCursor* btree = cursor->uc.btree;
  uint32_t* serialTypes = cursor->serialTypes;
  uint32_t* offsets = cursor->offsets;
  // Everything the program knows of the cursor starts again, as after an
  // open; only the B-tree cursor's position (and its pages) carry over.
  std::memset(static_cast<void*>(cursor), 0, sizeof(VdbeCursor));
  cursor->kind = CURTYPE_BTREE;
  cursor->database = static_cast<int8_t>(database);
  cursor->nullRow = 1;
  cursor->fieldCount = static_cast<int16_t>(fieldCount);
  cursor->cacheStatus = kCacheStale;
  cursor->serialTypes = serialTypes;
  cursor->offsets = offsets;
  cursor->uc.btree = btree;
  return cursor;
}

void vdbeFreeCursor(Vdbe* program, VdbeCursor* cursor) {
  if (cursor == nullptr) return;
  switch (cursor->kind) {
    case CURTYPE_BTREE:
      zorbel3BtreeCloseCursor(cursor->uc.btree);
      if (cursor->ownedBtree != nullptr) {
        // Closing the private B-tree deletes its temporary file.
        zorbel::ignoreResult(zorbel3BtreeClose(cursor->ownedBtree));  // always succeeds
        cursor->ownedBtree = nullptr;
      }
      break;
    case CURTYPE_SORTER:
      vdbeSorterCloseCursor(program->db, cursor);
      break;
    case CURTYPE_VTAB:
      // TODO: close the module cursor and drop the table's open-cursor count
      // once virtual tables exist; VOpen cannot open one until then.
      break;
    default:
      break;
  }
}

void vdbeCloseCursorArray(Vdbe* program) {
  if (program->cursors == nullptr) return;
  for (int i = 0; i < program->cursorCount; i++) {
    if (program->cursors[i] != nullptr) {
      vdbeFreeCursor(program, program->cursors[i]);
      program->cursors[i] = nullptr;
    }
  }
}

int vdbeFinishSeek(VdbeCursor* cursor) {
  int result = 0;
  if (int rc =
          zorbel3BtreeMovetoUnpacked(cursor->uc.btree, nullptr, cursor->targetRowid, 0, &result);
      rc != ZORBEL_OK) {
    return rc;
  }
  // The index entry named a row that the table does not hold.
  if (result != 0) return zorbel::corruptError();
  cursor->deferredSeek = 0;
  cursor->cacheStatus = kCacheStale;
  return ZORBEL_OK;
}

int vdbeCursorRestore(VdbeCursor* cursor) {
  if (cursor->kind != CURTYPE_BTREE) return ZORBEL_OK;
  if (cursor->deferredSeek) return vdbeFinishSeek(cursor);
  if (!zorbel3BtreeCursorStale(cursor->uc.btree)) return ZORBEL_OK;
  int differentRow = 0;
  int rc = zorbel3BtreeCursorReseek(cursor->uc.btree, &differentRow);
  cursor->cacheStatus = kCacheStale;
  if (differentRow) cursor->nullRow = 1;
  return rc;
}

// ---------------------------------------------------------------------------
// Frames

VdbeFrame* vdbeFrameAllocate(Vdbe* program, const SubProgram* sub, int pc) {
  zorbel3* db = program->db;
  // As for a top-level program: each cursor keeps its record in a register
  // at the top, and register 0 exists when there are no cursors.
  const int childMem = sub->memCount + sub->cursorCount + (sub->cursorCount == 0 ? 1 : 0);
  const uint64_t bytes = static_cast<uint64_t>(kFrameHeaderBytes) +
                         static_cast<uint64_t>(childMem) * sizeof(Mem) +
                         static_cast<uint64_t>(sub->cursorCount) * sizeof(VdbeCursor*);
  auto* frame = static_cast<VdbeFrame*>(zorbel3DbMallocZero(db, bytes));
  if (frame == nullptr) return nullptr;
  frame->program = program;
  frame->ops = program->ops;
  frame->opCount = program->opCount;
  frame->mem = program->mem;
  frame->memCount = program->memCount;
  frame->cursors = program->cursors;
  frame->cursorCount = program->cursorCount;
  frame->pc = pc;
  frame->token = sub->token;
  frame->childMemCount = childMem;
  frame->childCursorCount = sub->cursorCount;
  Mem* cells = vdbeFrameMem(frame);
  for (int i = 0; i < childMem; i++) zorbel3VdbeMemInit(&cells[i], db, CELL_UNDEFINED);
  return frame;
}

int vdbeFrameRestore(VdbeFrame* frame) {
  Vdbe* program = frame->program;
  zorbel3* db = program->db;
  vdbeCloseCursorArray(program);
  program->ops = frame->ops;
  program->opCount = frame->opCount;
  program->mem = frame->mem;
  program->memCount = frame->memCount;
  program->cursors = frame->cursors;
  program->cursorCount = frame->cursorCount;
  db->lastRowid = frame->lastRowid;
  program->changeCount = frame->changeCount;
  db->changeCount = frame->dbChangeCount;
  zorbel3VdbeDeleteAuxData(db, &program->auxData, -1, 0);
  program->auxData = frame->auxData;
  frame->auxData = nullptr;
  return frame->pc;
}

void vdbeFrameDelete(VdbeFrame* frame) {
  Vdbe* program = frame->program;
  zorbel3* db = program->db;
  VdbeCursor** cursors = vdbeFrameCursors(frame);
  // Cursors first: their records live in the registers released below.
  for (int i = 0; i < frame->childCursorCount; i++) {
    vdbeFreeCursor(program, cursors[i]);
    cursors[i] = nullptr;
  }
  vdbeReleaseMemArray(vdbeFrameMem(frame), frame->childMemCount);
  zorbel3VdbeDeleteAuxData(db, &frame->auxData, -1, 0);
  zorbel3DbFree(db, frame);
}

void zorbel3VdbeFrameMemDel(VdbeFrame* frame) {
  Vdbe* program = frame->program;
  frame->parent = program->deleteFrames;
  program->deleteFrames = frame;
}

int vdbeReturnFromSubProgram(Vdbe* program, bool ignore) {
  zorbel3* db = program->db;
  VdbeFrame* frame = program->frame;
  program->frame = frame->parent;
  program->frameCount--;
  // The sub-program's changes count for the connection; the caller's own
  // counts come back with the frame.
  db->changeCount = program->changeCount;
  db->totalChanges += program->changeCount;
  int pc = vdbeFrameRestore(frame);
  if (ignore) pc = program->ops[pc].p2 - 1;
  return pc;
}

Mem* vdbeOutermostMem(Vdbe* program) {
  VdbeFrame* frame = program->frame;
  if (frame == nullptr) return program->mem;
  while (frame->parent != nullptr) frame = frame->parent;
  return frame->mem;
}

namespace {

// Keeps the table cursors of `program` open for its next run and closes
// every other cursor. Returns false (all closed) when none could be kept.
bool parkTableCursors(Vdbe* program) {
  zorbel3* db = program->db;
  bool kept = false;
  for (int i = 0; i < program->cursorCount; i++) {
    VdbeCursor* cursor = program->cursors[i];
    if (cursor == nullptr) continue;
    // A shared B-tree may be changed by other connections, which know
    // nothing of this program; index cursors are positioned by their
    // callers' seeks, which a cursor left from another run would not match.
    const bool keep = cursor->kind == CURTYPE_BTREE && cursor->ownedBtree == nullptr &&
                      cursor->keyInfo == nullptr && cursor->database >= 0 &&
                      !zorbel3BtreeSharable(db->dbs[cursor->database].btree) &&
                      !zorbel3BtreeCursorTripped(cursor->uc.btree);
    if (keep) {
      cursor->flags |= kCursorParked;
      kept = true;
    } else {
      vdbeFreeCursor(program, cursor);
      program->cursors[i] = nullptr;
    }
  }
  return kept;
}

}  // namespace

bool vdbeCloseCursorsAndFramesParking(Vdbe* program, bool park) {
  zorbel3* db = program->db;
  if (program->frame != nullptr) {
    VdbeFrame* outermost = program->frame;
    while (outermost->parent != nullptr) outermost = outermost->parent;
    // The cursors of the running frame are closed by the restore; those of
    // the frames between are closed when the frames are freed below.
    vdbeFrameRestore(outermost);  // the address it returns is not needed: the run ends
    program->frame = nullptr;
    program->frameCount = 0;
  }
  if (park) park = program->frame == nullptr && parkTableCursors(program);
  if (park) {
    // The records of cursors live in register 0 and the registers above
    // memCount - cursorCount; the program's own registers are between. They
    // keep small buffers for the next run (the record built for each row,
    // say), which is released with the cursors.
    Mem* cells = program->mem + 1;
    const int count = program->memCount - program->cursorCount;
    for (int i = 0; i < count; i++) {
      Mem* cell = &cells[i];
      if ((cell->flags & kCellNeedsExternalRelease) != 0) vdbeMemClearExternAndSetNull(cell);
      if (cell->bufferSize > kParkedBufferBytes) {
        vdbeMemClear(cell);
      } else {
        cell->text = nullptr;
        cell->flags = CELL_NULL;
      }
    }
  } else {
    vdbeCloseCursorArray(program);
    vdbeReleaseMemArray(program->mem, program->memCount);
  }
  // Releasing registers (also those of frames being freed) puts frames on
  // the delete list; empty it until no frame is left.
  while (program->deleteFrames != nullptr) {
    VdbeFrame* frame = program->deleteFrames;
    program->deleteFrames = frame->parent;
    vdbeFrameDelete(frame);
  }
  if (program->auxData != nullptr) zorbel3VdbeDeleteAuxData(db, &program->auxData, -1, 0);
  return park;
}

void zorbel3VdbeCloseCursorsAndFrames(Vdbe* program) {
  zorbel3* db = program->db;
  if (db->parkedProgram == program) {
    db->parkedProgram = nullptr;
    program->cursorsParked = 0;
  }
  zorbel::ignoreResult(vdbeCloseCursorsAndFramesParking(program, false));  // nothing is kept
}

void zorbel3VdbeUnparkCursors(zorbel3* db) {
  Vdbe* program = db->parkedProgram;
  if (program == nullptr) return;
  db->parkedProgram = nullptr;
  program->cursorsParked = 0;
  vdbeCloseCursorArray(program);
  vdbeReleaseMemArray(program->mem, program->memCount);
}
