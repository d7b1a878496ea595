// The opcodes that change trees: new rowids, table and index insertion and
// deletion with their change counts and update hook, and creating, clearing
// and dropping whole trees.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vdbe_ops.h"
#include "zorbel3/vm/vm.h"

namespace {

// P5 bits of Insert, InsertInt and IdxInsert (the first also P2 of Delete).
constexpr uint16_t kCountChange = 0x01;
constexpr uint16_t kIsUpdate = 0x04;
constexpr uint16_t kUseSeekResult = 0x10;
constexpr uint16_t kLastRowid = 0x20;
// The bits handed to the B-tree.
constexpr uint16_t kInsertBtreeFlags = BTREE_SAVEPOSITION | BTREE_APPEND;
// P5 also carries bits meant for the instruction itself, so Delete and Insert mask it before
// passing it on. IdxDelete does not use the mask and passes BTREE_AUXDELETE alone.
constexpr uint16_t kDeleteBtreeFlags = BTREE_SAVEPOSITION | BTREE_AUXDELETE;

// Random rowids tried before the table counts as full.
constexpr int kRandomRowidTries = 100;

VdbeCursor* cursorAt(VdbeOpState* state, int index) { return state->program->cursors[index]; }

Btree* btreeOf(VdbeOpState* state, int database) {
  zorbel3* db = state->program->db;
  ZORBEL_ASSERT(database >= 0 && database < db->dbCount, "database index out of range");
  return db->dbs[database].btree;
}

// The update hook after a change of a row of the table in P4.
void updateHook(VdbeOpState* state, const VdbeOp* op, const VdbeCursor* cursor, int operation,
                int64_t rowid) {
  zorbel3* db = state->program->db;
  const Table* table = op->p4.table;
  const char* database = cursor->database >= 0 ? db->dbs[cursor->database].name : "";
  db->updateCallback(db->updateArg, operation, database, zorbel3TableName(table), rowid);
}

}  // namespace

// Picks an unused rowid in one of two ways: the largest key plus one, or random probing once the
// largest key is INT64_MAX. An empty table gives 1, and a last key of 7 gives 8. The choice is
// stored in the cursor's flags, so later calls on this cursor go straight to probing.
VdbeExit vdbeOpNewRowid(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  BtreeCursor* btree = cursor->uc.btree;
  int64_t rowid = 0;
  if ((cursor->flags & kCursorRandomRowids) == 0) {
    int empty = 1;
    if (int rc = zorbel3BtreeLast(btree, &empty); rc != ZORBEL_OK) return vdbeFail(state, rc);
    if (empty) {
      rowid = 1;
    } else {
      rowid = zorbel3BtreeRowKey(btree);
      // Adding one here would overflow. The rowid stays at INT64_MAX until the random branch below
      // replaces it.
      if (rowid >= INT64_MAX) {
        cursor->flags |= kCursorRandomRowids;
      } else {
        rowid++;
      }
    }
  }
  if (op->p3 != 0) {
    // The autoincrement high-water mark, kept by the top-level program.
    Mem* highest = &vdbeOutermostMem(program)[op->p3];
    // The register may not hold an integer yet, and the lines below read intValue directly, so it
    // is converted in place first.
    zorbel3VdbeMemSetInt64(highest, zorbel3VdbeIntValue(highest));
    // A random rowid could fall below the mark, so autoincrement reports a full table instead of
    // probing. The same test keeps the additions below from overflowing.
    if (highest->value.intValue == INT64_MAX || (cursor->flags & kCursorRandomRowids) != 0) {
      return vdbeFail(state, ZORBEL_FULL);
    }
    // The new rowid must pass both the last key and the mark. With last key 5 and mark 9, the
    // candidate 6 is raised to 10 and the mark becomes 10; with last key 12, rowid and mark both
    // become 13.
    if (rowid < highest->value.intValue + 1) rowid = highest->value.intValue + 1;
    highest->value.intValue = rowid;
  }
  if ((cursor->flags & kCursorRandomRowids) != 0) {
    int result = 0;
    int tries = 0;
    do {
      uint64_t random = 0;
      zorbel3_randomness(sizeof(random), &random);
      // The mask keeps 62 bits and the addition excludes zero, so candidates run from 1 to 2^62
      // and are never negative.
      rowid = static_cast<int64_t>(random & (0x7FFFFFFFFFFFFFFFULL >> 1)) + 1;
      // A result of 0 means the key exists already, so the loop draws again.
      if (int rc = zorbel3BtreeMovetoUnpacked(btree, nullptr, rowid, 0, &result); rc != ZORBEL_OK) {
        return vdbeFail(state, rc);
      }
    } while (result == 0 && ++tries < kRandomRowidTries);
    if (result == 0) return vdbeFail(state, ZORBEL_FULL);
  }
  // Looking for the rowid moved the cursor, so a postponed seek or cached row no longer matches
  // its position.
  cursor->deferredSeek = 0;
  cursor->cacheStatus = kCacheStale;
  zorbel3VdbeMemSetInt64(&program->mem[op->p2], rowid);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpInsert(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  const Mem* record = &program->mem[op->p2];
  // InsertInt has the rowid in P3 itself, while Insert names a register. That register is read
  // without conversion, so it must hold an integer already.
  const int64_t key = op->opcode == OP_InsertInt ? op->p3 : program->mem[op->p3].value.intValue;
  InsertPayload payload{};
  payload.keyBytes = key;
  if ((record->flags & (CELL_BLOB | CELL_TEXT)) != 0) {
    payload.data = record->text;
    payload.dataBytes = record->byteCount;
    // The zero tail is passed as a length and is not written out in the register, unlike in
    // vdbeOpIdxInsert, which expands it.
    if ((record->flags & CELL_ZERO_TAIL) != 0) payload.zeroBytes = record->value.zeroTail;
  }
  const int seekResult = (op->p5 & kUseSeekResult) != 0 ? cursor->seekResult : 0;
  int rc = zorbel3BtreeInsert(cursor->uc.btree, &payload, op->p5 & kInsertBtreeFlags, seekResult);
  // Cleared before the return code is looked at, so a failed insert leaves no stale row cached
  // either. Counts, last rowid and hook follow only after success.
  cursor->deferredSeek = 0;
  cursor->cacheStatus = kCacheStale;
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  if ((op->p5 & kCountChange) != 0) program->changeCount++;
  if ((op->p5 & kLastRowid) != 0) db->lastRowid = key;
  if (db->updateCallback != nullptr && op->p4Kind == P4_TABLE_DEF) {
    updateHook(state, op, cursor, (op->p5 & kIsUpdate) != 0 ? ZORBEL_UPDATE : ZORBEL_INSERT, key);
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpDelete(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  BtreeCursor* btree = cursor->uc.btree;
  // The hook needs a rowid, so a delete through an index cursor does not prepare for it.
  const bool hook = db->updateCallback != nullptr && op->p4Kind == P4_TABLE_DEF && cursor->isTable;
  int64_t rowid = 0;
  if (hook) {
    // Taken before the delete: with the keep-position flag the cursor may
    // move on.
    if (int rc = vdbeCursorRestore(cursor); rc != ZORBEL_OK) return vdbeFail(state, rc);
    // If the cursor is still stale after the restore, there is no row to read a key from and the
    // rowid stays 0.
    if (!zorbel3BtreeCursorStale(btree)) rowid = zorbel3BtreeRowKey(btree);
  }
  int rc = zorbel3BtreeDelete(btree, op->p5 & kDeleteBtreeFlags);
  cursor->cacheStatus = kCacheStale;
  cursor->seekResult = 0;
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  // The count bit sits in P2 because P5 holds the B-tree flags. The hook call is nested here, so
  // an uncounted delete does not trigger it.
  if ((op->p2 & kCountChange) != 0) {
    program->changeCount++;
    if (hook && zorbel3TableHasRowid(op->p4.table))
      updateHook(state, op, cursor, ZORBEL_DELETE, rowid);
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpResetCount(VdbeOpState* state, VdbeOp* op) {
  static_cast<void>(op);
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  // The connection's count is replaced while its total accumulates: a program count of 3 and a
  // total of 10 become 3 and 13. Zeroing the program's count keeps these rows from being added to
  // the total again at the halt.
  db->changeCount = program->changeCount;
  db->totalChanges += program->changeCount;
  program->changeCount = 0;
  return VdbeExit::kNone;
}

VdbeExit vdbeOpIdxInsert(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  Mem* record = &program->mem[op->p2];
  // The record serves as the key and no separate zero count is passed for it, so the tail must be
  // real bytes before byteCount is read.
  if ((record->flags & CELL_ZERO_TAIL) != 0 && zorbel3VdbeMemExpandBlob(record) != ZORBEL_OK) {
    return VdbeExit::kNoMem;
  }
  InsertPayload payload{};
  if ((record->flags & (CELL_BLOB | CELL_TEXT)) != 0) {
    payload.key = record->text;
    payload.keyBytes = record->byteCount;
  }
  // P4 gives the number of registers from P3 on that hold the same key unpacked. Without a
  // positive count, only the packed record is passed.
  if (op->p4Kind == P4_INT32_VALUE && op->p4.intValue > 0) {
    payload.unpackedFields = &program->mem[op->p3];
    payload.unpackedCount = static_cast<uint16_t>(op->p4.intValue);
  }
  const int seekResult = (op->p5 & kUseSeekResult) != 0 ? cursor->seekResult : 0;
  int rc = zorbel3BtreeInsert(cursor->uc.btree, &payload, op->p5 & kInsertBtreeFlags, seekResult);
  cursor->cacheStatus = kCacheStale;
  cursor->deferredSeek = 0;
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  if ((op->p5 & kCountChange) != 0) program->changeCount++;
  return VdbeExit::kNone;
}

VdbeExit vdbeOpIdxDelete(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  UnpackedRecord key{};
  key.keyInfo = cursor->keyInfo;
  key.fields = &program->mem[op->p2];
  key.fieldCount = static_cast<uint16_t>(op->p3);
  key.defaultResult = 0;
  int result = 0;
  int rc = zorbel3BtreeMovetoUnpacked(cursor->uc.btree, &key, 0, 0, &result);
  // A missing entry is not an error: a nonzero result skips the delete and the instruction still
  // succeeds. The change count is not touched.
  if (rc == ZORBEL_OK && result == 0) rc = zorbel3BtreeDelete(cursor->uc.btree, BTREE_AUXDELETE);
  cursor->cacheStatus = kCacheStale;
  cursor->seekResult = 0;
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpDestroy(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  Mem* out = &program->mem[op->p2];
  // Set first, so that the output register reads NULL when the drop is refused or fails.
  zorbel3VdbeMemSetNull(out);
  // Another statement reading this connection could still walk the tree.
  if (db->readingStmts > db->pendingVtabDestroy + 1) {
    // Inside an explicit transaction, this action makes zorbel3VdbeHalt roll back the statement
    // alone and leave the transaction open.
    program->errorAction = OE_Abort;
    return vdbeFail(state, ZORBEL_LOCKED);
  }
  uint32_t moved = 0;
  if (int rc =
          zorbel3BtreeRemoveTable(btreeOf(state, op->p3), static_cast<uint32_t>(op->p1), &moved);
      rc != ZORBEL_OK) {
    return vdbeFail(state, rc);
  }
  // Holds 0 when no page moved, otherwise the former page number of the moved root.
  zorbel3VdbeMemSetInt64(out, moved);
  if (moved != 0) {
    // Auto-vacuum moved the last root into the freed page: the catalog
    // follows, and is read again if the statement fails after all.
    zorbel3RootPageMoved(db, op->p3, static_cast<int>(moved), op->p1);
    // Stored plus one, so that 0 can mean no reset: database 0 is recorded as 1.
    program->resetSchemaOnFault = static_cast<uint8_t>(op->p3 + 1);
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpClear(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  int64_t changes = 0;
  if (int rc = zorbel3BtreeClearTable(btreeOf(state, op->p2), static_cast<uint32_t>(op->p1),
                                      op->p3 != 0 ? &changes : nullptr);
      rc != ZORBEL_OK) {
    return vdbeFail(state, rc);
  }
  // P3 has three cases: 0 asks for no count, a negative value adds the rows to the program's count
  // only, and a positive one also adds them to that register. The register accumulates: 4 rows on
  // top of 6 give 10.
  if (op->p3 != 0) {
    program->changeCount += static_cast<int>(changes);
    if (op->p3 > 0) {
      Mem* counter = &program->mem[op->p3];
      zorbel3VdbeMemSetInt64(counter, zorbel3VdbeIntValue(counter) + changes);
    }
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpCreateTree(VdbeOpState* state, VdbeOp* op) {
  uint32_t root = 0;
  // Tables are keyed by integer rowid; any other opcode handled here gets a tree keyed by record
  // bytes.
  const int flags = op->opcode == OP_CreateTable ? BTREE_INTKEY : BTREE_BLOBKEY;
  if (int rc = zorbel3BtreeCreateTable(btreeOf(state, op->p1), &root, flags); rc != ZORBEL_OK) {
    return vdbeFail(state, rc);
  }
  zorbel3VdbeMemSetInt64(&state->program->mem[op->p2], root);
  return VdbeExit::kNone;
}
