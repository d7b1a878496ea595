// The sorter opcodes: opening a sorter cursor, loading records, ending the
// load, walking the sorted records, comparing the current one with a record,
// and emptying the sorter. Sort and SorterSort on a B-tree cursor (an
// ephemeral table used as the sorter) act as Rewind.
#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vdbe_ops.h"
#include "zorbel3/vm/vm.h"

namespace {

// The index of the sort counter of zorbel3_stmt_status.
constexpr int kStmtStatusSort = 2;

VdbeCursor* cursorAt(VdbeOpState* state, int index) { return state->program->cursors[index]; }

void jump(VdbeOpState* state, const VdbeOp* op) { state->pc = op->p2 - 1; }

}  // namespace

void vdbeSorterCloseCursor(zorbel3* db, VdbeCursor* cursor) {
  zorbel3VdbeSorterClose(db, cursor->uc.sorter);
  cursor->uc.sorter = nullptr;
}

VdbeExit vdbeOpSorterOpen(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = vdbeAllocateCursor(program, op->p1, op->p2, -1, CURTYPE_SORTER);
  if (cursor == nullptr) return VdbeExit::kNoMem;
  cursor->keyInfo = op->p4.keyInfo;
  if (int rc = zorbel3VdbeSorterInit(program->db, op->p3, op->p4.keyInfo, &cursor->uc.sorter);
      rc != ZORBEL_OK) {
    return vdbeFail(state, rc);
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpSorterInsert(VdbeOpState* state, VdbeOp* op) {
  VdbeCursor* cursor = cursorAt(state, op->p1);
  int rc = zorbel3VdbeSorterWrite(cursor->uc.sorter, &state->program->mem[op->p2]);
  if (rc == ZORBEL_TOOBIG) return VdbeExit::kTooBig;
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpSorterSort(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  program->counters[kStmtStatusSort]++;
  // Rewind ends a sorter's load, or moves an ephemeral table to its first
  // entry.
  return vdbeOpRewind(state, op);
}

VdbeExit vdbeOpSorterNext(VdbeOpState* state, VdbeOp* op) {
  VdbeCursor* cursor = cursorAt(state, op->p1);
  bool atEnd = true;
  int rc = zorbel3VdbeSorterNext(cursor->uc.sorter, &atEnd);
  cursor->cacheStatus = kCacheStale;
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  // As for Next: the loop is checked for an interrupt and the progress
  // handler both ways.
  state->checkJump = true;
  cursor->nullRow = atEnd ? 1 : 0;
  if (!atEnd) jump(state, op);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpSorterData(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  if (zorbel3VdbeSorterRowkey(cursor->uc.sorter, &program->mem[op->p2]) != ZORBEL_OK) {
    return VdbeExit::kNoMem;
  }
  // The pseudo cursor that reads the record must parse it afresh.
  if (VdbeCursor* reader = program->cursors[op->p3]; reader != nullptr) {
    reader->cacheStatus = kCacheStale;
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpSorterCompare(VdbeOpState* state, VdbeOp* op) {
  VdbeCursor* cursor = cursorAt(state, op->p1);
  int result = 0;
  if (int rc = zorbel3VdbeSorterCompare(cursor->uc.sorter, &state->program->mem[op->p3],
                                        op->p4.intValue, &result);
      rc != ZORBEL_OK) {
    return vdbeFail(state, rc);
  }
  if (result != 0) jump(state, op);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpResetSorter(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  cursor->cacheStatus = kCacheStale;
  cursor->nullRow = 1;
  if (cursor->kind == CURTYPE_SORTER) {
    zorbel3VdbeSorterReset(program->db, cursor->uc.sorter);
    return VdbeExit::kNone;
  }
  Btree* btree =
      cursor->ownedBtree != nullptr ? cursor->ownedBtree : program->db->dbs[cursor->database].btree;
  if (int rc = zorbel3BtreeClearTable(btree, cursor->rootPage, nullptr); rc != ZORBEL_OK) {
    return vdbeFail(state, rc);
  }
  return VdbeExit::kNone;
}
