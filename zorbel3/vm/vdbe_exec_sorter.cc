// The sorter opcodes: opening a sorter cursor, loading records, ending the
// load, walking the sorted records and resetting. Sort and SorterSort on a
// B-tree cursor (an ephemeral table used as the sorter) act as Rewind.
#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vdbe_ops.h"
#include "zorbel3/vm/vm.h"

namespace {

// The index of the sort counter of zorbel3_stmt_status.
constexpr int kStmtStatusSort = 2;

}  // namespace

void vdbeSorterCloseCursor(zorbel3* db, VdbeCursor* cursor) {
  // TODO: close the cursor's sorter once the external sorter lands; until
  // then SorterOpen opens none.
  static_cast<void>(db);
  static_cast<void>(cursor);
}

VdbeExit vdbeOpSorterOpen(VdbeOpState* state, VdbeOp* op) {
  // TODO: the external sorter.
  return vdbeNotSupported(state, op);
}

VdbeExit vdbeOpSorterInsert(VdbeOpState* state, VdbeOp* op) {
  // TODO: the external sorter.
  return vdbeNotSupported(state, op);
}

VdbeExit vdbeOpSorterSort(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  program->counters[kStmtStatusSort]++;
  VdbeCursor* cursor = program->cursors[op->p1];
  if (cursor->kind == CURTYPE_BTREE) return vdbeOpRewind(state, op);
  // TODO: end the sorter's load once the external sorter lands.
  return vdbeNotSupported(state, op);
}

VdbeExit vdbeOpSorterNext(VdbeOpState* state, VdbeOp* op) {
  // TODO: the external sorter.
  return vdbeNotSupported(state, op);
}

VdbeExit vdbeOpSorterData(VdbeOpState* state, VdbeOp* op) {
  // TODO: the external sorter.
  return vdbeNotSupported(state, op);
}

VdbeExit vdbeOpSorterCompare(VdbeOpState* state, VdbeOp* op) {
  // TODO: the external sorter.
  return vdbeNotSupported(state, op);
}

VdbeExit vdbeOpResetSorter(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = program->cursors[op->p1];
  if (cursor->kind != CURTYPE_BTREE) {
    // TODO: empty the sorter once the external sorter lands.
    return vdbeNotSupported(state, op);
  }
  Btree* btree =
      cursor->ownedBtree != nullptr ? cursor->ownedBtree : program->db->dbs[cursor->database].btree;
  int rc = zorbel3BtreeClearTable(btree, cursor->rootPage, nullptr);
  cursor->cacheStatus = kCacheStale;
  cursor->nullRow = 1;
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  return VdbeExit::kNone;
}
