// The cursor opcodes: opening cursors on tables, indexes, private temporary
// B-trees and pseudo-tables; moving them (Rewind, Last, Next, Prev and the
// seeks of every kind); deferred seeks through an index; index key
// comparisons; and reading rowids, whole payloads and entry counts.
//
// Every move makes the cursor's header cache stale. Before a B-tree cursor's
// entry is read, vdbeCursorRestore completes a deferred seek or restores a
// position that a change of the tree saved; a cursor left on no entry reads
// as a null row.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vdbe_ops.h"
#include "zorbel3/vm/vm.h"

namespace {

// P5 bits of OpenRead and OpenWrite.
constexpr uint16_t kOpenBulkLoad = 0x01;
constexpr uint16_t kOpenSeekEq = 0x02;
constexpr uint16_t kOpenForDelete = 0x08;
constexpr uint16_t kOpenRootInRegister = 0x10;
// OpenRead P5: the rows are read to build an index; another statement that
// is writing the table (a statement whose function runs CREATE INDEX) would
// go on changing rows the new index never hears of.
constexpr uint16_t kOpenRefuseWriters = 0x20;

// The B-tree flag of OpenEphemeral's P5 that asks for an unordered table.
constexpr int kBtreeUnordered = 0x08;

// Open flags of a private temporary B-tree.
constexpr int kEphemeralOpenFlags = ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE |
                                    ZORBEL_OPEN_EXCLUSIVE | ZORBEL_OPEN_DELETEONCLOSE |
                                    ZORBEL_OPEN_TRANSIENT_DB;

VdbeCursor* cursorAt(VdbeOpState* state, int index) { return state->program->cursors[index]; }

void jump(VdbeOpState* state, const VdbeOp* op) { state->pc = op->p2 - 1; }

// A cursor that has just been moved: its header cache and any deferred seek
// are gone.
void moved(VdbeCursor* cursor) {
  cursor->cacheStatus = kCacheStale;
  cursor->deferredSeek = 0;
}

// Makes a B-tree cursor readable and says whether it is on an entry.
int onEntry(VdbeCursor* cursor, bool* valid) {
  *valid = false;
  if (int rc = vdbeCursorRestore(cursor); rc != ZORBEL_OK) return rc;
  *valid = !cursor->nullRow && !zorbel3BtreeCursorStale(cursor->uc.btree);
  return ZORBEL_OK;
}

// The rowid at the end of the index entry under `btree` (the entry's last
// field, which must be an integer). Returns ZORBEL_OK, ZORBEL_CORRUPT,
// ZORBEL_NOMEM or an I/O error.
int indexEntryRowid(zorbel3* db, BtreeCursor* btree, int64_t* rowid) {
  const uint32_t size = zorbel3BtreePayloadLength(btree);
  Mem payload;
  zorbel3VdbeMemInit(&payload, db, CELL_NULL);
  if (int rc = zorbel3VdbeMemFromBtree(btree, 0, size, &payload); rc != ZORBEL_OK) {
    vdbeMemClear(&payload);
    return rc == ZORBEL_TOOBIG ? zorbel::corruptError() : rc;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.text);
  const auto length = static_cast<uint32_t>(payload.byteCount);
  int rc = ZORBEL_OK;
  uint64_t headerBytes = 0;
  if (length == 0 || vdbeGetVarintBounded(bytes, bytes + length, &headerBytes) == 0 ||
      headerBytes < 3 || headerBytes > length) {
    rc = zorbel::corruptError();
  } else {
    // The serial type of the last field is the last byte of the header.
    const uint32_t serialType = bytes[headerBytes - 1];
    if (serialType < 1 || serialType > 9 || serialType == 7) {
      rc = zorbel::corruptError();
    } else {
      const uint32_t rowidBytes = zorbel3SmallTypeSizes[serialType];
      if (length < headerBytes + rowidBytes) {
        rc = zorbel::corruptError();
      } else {
        *rowid = vdbeRecordInt(bytes + length - rowidBytes, serialType);
      }
    }
  }
  vdbeMemClear(&payload);
  return rc;
}

// A search key over `count` registers from `first`.
UnpackedRecord registerKey(VdbeCursor* cursor, Mem* first, int count, int8_t defaultResult) {
  UnpackedRecord key{};
  key.keyInfo = cursor->keyInfo;
  key.fields = first;
  key.fieldCount = static_cast<uint16_t>(count);
  key.defaultResult = defaultResult;
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and closing

VdbeExit vdbeOpOpen(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  if (op->opcode == OP_ReopenIdx) {
    VdbeCursor* open = cursorAt(state, op->p1);
    if (open != nullptr && open->kind == CURTYPE_BTREE &&
        open->rootPage == static_cast<uint32_t>(op->p2)) {
      zorbel3BtreeCursorHints(open->uc.btree,
                              static_cast<uint8_t>(op->p5 & (kOpenBulkLoad | kOpenSeekEq)));
      return VdbeExit::kNone;
    }
  }
  // An expired statement must not read a catalog that changed under it.
  if (program->expired == 1) return vdbeFail(state, ZORBEL_ABORT_ROLLBACK);

  const int database = op->p3;
  ZORBEL_ASSERT(database >= 0 && database < db->dbCount, "database index out of range");
  Btree* btree = db->dbs[database].btree;
  ZORBEL_ASSERT(btree != nullptr, "cursor on a database that is not open");
  if (btree == nullptr) return vdbeFail(state, ZORBEL_INTERNAL);
  int writeFlag = 0;
  if (op->opcode == OP_OpenWrite) {
    writeFlag = BTREE_WRCSR | (op->p5 & kOpenForDelete);
    // Records written to an older file must not use newer serial types.
    const Schema* schema = db->dbs[database].schema;
    if (schema != nullptr && schema->fileFormat != 0 &&
        schema->fileFormat < program->minWriteFileFormat) {
      program->minWriteFileFormat = schema->fileFormat;
    }
  }
  uint32_t root = static_cast<uint32_t>(op->p2);
  if ((op->p5 & kOpenRootInRegister) != 0) {
    root = static_cast<uint32_t>(zorbel3VdbeIntValue(&program->mem[op->p2]));
  }
  if ((op->p5 & kOpenRefuseWriters) != 0 && zorbel3BtreeHasWriteCursor(btree, root)) {
    program->errorAction = OE_Abort;
    return vdbeFail(state, ZORBEL_LOCKED);
  }
  KeyInfo* keyInfo = nullptr;
  int fieldCount = 0;
  if (op->p4Kind == P4_KEY_INFO) {
    keyInfo = op->p4.keyInfo;
    fieldCount = keyInfo->keyFieldCount + keyInfo->extraFieldCount;
  } else if (op->p4Kind == P4_INT32_VALUE) {
    fieldCount = op->p4.intValue;
  }
  if (keyInfo == nullptr) {
    // The table cursor this instruction opened in the program's last run,
    // still open and positioned (see vdbeReuseTableCursor).
    if (VdbeCursor* kept = vdbeReuseTableCursor(program, op->p1, fieldCount, database, root,
                                                static_cast<uint8_t>(writeFlag));
        kept != nullptr) {
      kept->flags |= kCursorOrdered;
      kept->isTable = 1;
      kept->rootPage = root;
      kept->writeFlag = static_cast<uint8_t>(writeFlag);
      zorbel3BtreeCursorHints(kept->uc.btree,
                              static_cast<uint8_t>(op->p5 & (kOpenBulkLoad | kOpenSeekEq)));
      return VdbeExit::kNone;
    }
  }
  VdbeCursor* cursor = vdbeAllocateCursor(program, op->p1, fieldCount, database, CURTYPE_BTREE);
  if (cursor == nullptr) return VdbeExit::kNoMem;
  cursor->flags |= kCursorOrdered;
  cursor->keyInfo = keyInfo;
  cursor->isTable = keyInfo == nullptr;
  cursor->rootPage = root;
  cursor->writeFlag = static_cast<uint8_t>(writeFlag);
  int rc = zorbel3BtreeCursor(btree, root, writeFlag, keyInfo, cursor->uc.btree);
  zorbel3BtreeCursorHints(cursor->uc.btree,
                          static_cast<uint8_t>(op->p5 & (kOpenBulkLoad | kOpenSeekEq)));
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpOpenEphemeral(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  VdbeCursor* cursor = vdbeAllocateCursor(program, op->p1, op->p2, -1, CURTYPE_BTREE);
  if (cursor == nullptr) return VdbeExit::kNoMem;
  cursor->flags |= kCursorEphemeral;
  int rc = zorbel3BtreeOpen(db->vfs, nullptr, db, &cursor->ownedBtree,
                            BTREE_OMIT_JOURNAL | BTREE_SINGLE | op->p5, kEphemeralOpenFlags);
  if (rc == ZORBEL_OK) rc = zorbel3BtreeBeginTrans(cursor->ownedBtree, 1);
  if (rc == ZORBEL_OK) {
    KeyInfo* keyInfo = op->p4Kind == P4_KEY_INFO ? op->p4.keyInfo : nullptr;
    uint32_t root = 1;  // a table of integer keys uses the first page
    if (keyInfo != nullptr)
      rc = zorbel3BtreeCreateTable(cursor->ownedBtree, &root, BTREE_BLOBKEY | op->p5);
    if (rc == ZORBEL_OK) {
      rc = zorbel3BtreeCursor(cursor->ownedBtree, root, BTREE_WRCSR, keyInfo, cursor->uc.btree);
    }
    cursor->keyInfo = keyInfo;
    cursor->isTable = keyInfo == nullptr;
    cursor->rootPage = root;
  }
  if (op->p5 != kBtreeUnordered) cursor->flags |= kCursorOrdered;
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpOpenPseudo(VdbeOpState* state, VdbeOp* op) {
  VdbeCursor* cursor = vdbeAllocateCursor(state->program, op->p1, op->p3, -1, CURTYPE_PSEUDO);
  if (cursor == nullptr) return VdbeExit::kNoMem;
  cursor->uc.pseudoRegister = op->p2;
  cursor->isTable = 1;
  return VdbeExit::kNone;
}

VdbeExit vdbeOpClose(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  vdbeFreeCursor(program, program->cursors[op->p1]);
  program->cursors[op->p1] = nullptr;
  return VdbeExit::kNone;
}

// ---------------------------------------------------------------------------
// Moving

VdbeExit vdbeOpRewind(VdbeOpState* state, VdbeOp* op) {
  VdbeCursor* cursor = cursorAt(state, op->p1);
  int empty = 1;
  int rc;
  if (cursor->kind == CURTYPE_SORTER) {
    // A sorter's rewind ends its load.
    bool none = true;
    rc = zorbel3VdbeSorterRewind(cursor->uc.sorter, &none);
    empty = none ? 1 : 0;
  } else {
    rc = zorbel3BtreeMoveFirst(cursor->uc.btree, &empty);
  }
  moved(cursor);
  cursor->nullRow = static_cast<uint8_t>(empty != 0);
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  if (empty) jump(state, op);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpLast(VdbeOpState* state, VdbeOp* op) {
  VdbeCursor* cursor = cursorAt(state, op->p1);
  BtreeCursor* btree = cursor->uc.btree;
  cursor->seekResult = op->p3;
  if (op->p3 != 0 && !zorbel3BtreeCursorStale(btree)) return VdbeExit::kNone;
  int empty = 1;
  int rc = zorbel3BtreeLast(btree, &empty);
  moved(cursor);
  cursor->nullRow = static_cast<uint8_t>(empty != 0);
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  if (op->p2 > 0 && empty) jump(state, op);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpNext(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = program->cursors[op->p1];
  if (cursor == nullptr) {
    ZORBEL_ASSERT(op->opcode == OP_NextIfOpen || op->opcode == OP_PrevIfOpen,
                  "Next on a closed cursor");
    return VdbeExit::kNone;
  }
  int atEnd = 1;
  int rc = op->p4.step(cursor->uc.btree, &atEnd);
  cursor->cacheStatus = kCacheStale;
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  // Both ways the loop is checked for an interrupt and the progress handler.
  state->checkJump = true;
  if (atEnd) {
    cursor->nullRow = 1;
    return VdbeExit::kNone;
  }
  cursor->nullRow = 0;
  if (op->p5 < kStmtStatusCounters) program->counters[op->p5]++;
  jump(state, op);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpSeekCompare(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  BtreeCursor* btree = cursor->uc.btree;
  uint8_t opcode = op->opcode;
  bool equalOnly = false;
  int result = 0;
  int rc;
  moved(cursor);
  cursor->nullRow = 0;
  if (cursor->isTable) {
    // The key is converted on a bitwise copy (numeric affinity only sets type
    // bits, so the copy owns nothing): the register may be a constant that
    // other instructions read as the text it is.
    Mem probe;
    std::memcpy(static_cast<void*>(&probe), &program->mem[op->p3], sizeof(Mem));
    Mem* key = &probe;
    if ((key->flags & (CELL_INT | CELL_REAL | CELL_TEXT)) == CELL_TEXT) {
      applyNumericAffinity(key, false);
    }
    if ((key->flags & (CELL_INT | CELL_REAL)) == 0) {
      // Not a number. Every rowid is below a text or a blob, so SeekLT and
      // SeekLE stop at the last row; nothing is above one, and nothing
      // compares with NULL.
      if ((key->flags & CELL_NULL) != 0 || opcode == OP_SeekGE || opcode == OP_SeekGT) {
        jump(state, op);
        return VdbeExit::kNone;
      }
      int empty = 0;
      rc = zorbel3BtreeLast(btree, &empty);
      if (rc != ZORBEL_OK) return vdbeFail(state, rc);
      if (empty) {
        cursor->nullRow = 1;
        jump(state, op);
      }
      return VdbeExit::kNone;
    }
    int64_t intKey = zorbel3VdbeIntValue(key);
    if ((key->flags & CELL_INT) == 0) {
      // A real key: seek its integer part with the operator adjusted so that
      // the same rows qualify.
      const double real = key->value.realValue;
      const auto truncated = static_cast<double>(intKey);
      if (real < truncated) {
        if (opcode == OP_SeekLE) opcode = OP_SeekLT;
        if (opcode == OP_SeekGT) opcode = OP_SeekGE;
      } else if (real > truncated) {
        if (opcode == OP_SeekLT) opcode = OP_SeekLE;
        if (opcode == OP_SeekGE) opcode = OP_SeekGT;
      }
    }
    rc = zorbel3BtreeMovetoUnpacked(btree, nullptr, intKey, 0, &result);
    cursor->targetRowid = intKey;
  } else {
    equalOnly = (zorbel3BtreeCursorHintsOf(btree) & BTREE_SEEK_EQ) != 0;
    const int8_t defaultResult = opcode == OP_SeekLT || opcode == OP_SeekGE ? 1 : -1;
    UnpackedRecord key = registerKey(cursor, &program->mem[op->p3], op->p4.intValue, defaultResult);
    rc = zorbel3BtreeMovetoUnpacked(btree, &key, 0, 0, &result);
    if (rc == ZORBEL_OK && equalOnly && key.equalSeen == 0) {
      // The cursor was asked only for equal entries and there is none.
      jump(state, op);
      return VdbeExit::kNone;
    }
  }
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);

  bool none;
  int atEnd = 0;
  if (opcode == OP_SeekGE || opcode == OP_SeekGT) {
    none = false;
    if (result < 0 || (result == 0 && opcode == OP_SeekGT)) {
      rc = zorbel3BtreeNext(btree, &atEnd);
      none = atEnd != 0;
    }
  } else if (result > 0 || (result == 0 && opcode == OP_SeekLT)) {
    rc = zorbel3BtreePrevious(btree, &atEnd);
    none = atEnd != 0;
  } else {
    none = zorbel3BtreeEof(btree);
  }
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  if (none) {
    jump(state, op);
  } else if (equalOnly) {
    // The range check after the seek (IdxGT or IdxLT) cannot fail.
    state->pc++;
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpSeekRowid(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  const Mem* key = &program->mem[op->p3];
  int64_t rowid;
  if (op->opcode == OP_SeekRowid && (key->flags & CELL_INT) == 0) {
    // Try the key as a number on a bitwise copy: numeric affinity only sets
    // type bits, so the copy owns nothing and the register stays as it is.
    Mem probe;
    std::memcpy(static_cast<void*>(&probe), key, sizeof(Mem));
    zorbel::ignoreResult(
        applyAffinity(&probe, AFFINITY_NUMERIC, program->db->encoding));  // cannot fail
    if ((probe.flags & CELL_INT) == 0) {
      jump(state, op);
      return VdbeExit::kNone;
    }
    rowid = probe.value.intValue;
  } else {
    rowid = key->value.intValue;
  }
  int result = 0;
  int rc = zorbel3BtreeMovetoUnpacked(cursor->uc.btree, nullptr, rowid, 0, &result);
  moved(cursor);
  cursor->nullRow = 0;
  cursor->targetRowid = rowid;
  cursor->seekResult = result;
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  if (result != 0) {
    // NotExists without a jump target is asked about a row that must exist.
    if (op->p2 == 0) return vdbeFail(state, zorbel::corruptError());
    jump(state, op);
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpFound(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  UnpackedRecord* unpacked = nullptr;
  UnpackedRecord key{};
  UnpackedRecord* search = &key;
  if (op->p4Kind == P4_INT32_VALUE && op->p4.intValue > 0) {
    key = registerKey(cursor, &program->mem[op->p3], op->p4.intValue, 0);
  } else {
    Mem* record = &program->mem[op->p3];
    if ((record->flags & CELL_ZERO_TAIL) != 0) {
      if (zorbel3VdbeMemExpandBlob(record) != ZORBEL_OK) return VdbeExit::kNoMem;
    }
    unpacked = zorbel3VdbeAllocUnpackedRecord(cursor->keyInfo);
    if (unpacked == nullptr) return VdbeExit::kNoMem;
    const bool bytes = (record->flags & (CELL_BLOB | CELL_TEXT)) != 0 && record->byteCount > 0;
    zorbel3VdbeRecordUnpack(cursor->keyInfo,
                            {reinterpret_cast<const uint8_t*>(bytes ? record->text : nullptr),
                             bytes ? static_cast<size_t>(record->byteCount) : 0},
                            unpacked);
    unpacked->defaultResult = 0;
    search = unpacked;
  }
  bool hasNull = false;
  if (op->opcode == OP_NoConflict) {
    for (int i = 0; i < search->fieldCount; i++) {
      if ((search->fields[i].flags & CELL_NULL) != 0) {
        hasNull = true;
        break;
      }
    }
  }
  int result = 0;
  int rc = zorbel3BtreeMovetoUnpacked(cursor->uc.btree, search, 0, 0, &result);
  zorbel3VdbeFreeUnpackedRecord(unpacked);
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  cursor->seekResult = result;
  const bool found = result == 0;
  cursor->nullRow = static_cast<uint8_t>(!found);
  moved(cursor);
  bool take;
  switch (op->opcode) {
    case OP_Found:
      take = found;
      break;
    case OP_NotFound:
      take = !found;
      break;
    default:
      take = hasNull || !found;
      break;
  }
  if (take) jump(state, op);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpSeek(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* index = cursorAt(state, op->p1);
  VdbeCursor* table = cursorAt(state, op->p3);
  bool valid = false;
  if (int rc = onEntry(index, &valid); rc != ZORBEL_OK) return vdbeFail(state, rc);
  table->cacheStatus = kCacheStale;
  if (!valid) {
    table->nullRow = 1;
    table->deferredSeek = 0;
    return VdbeExit::kNone;
  }
  int64_t rowid = 0;
  if (int rc = indexEntryRowid(program->db, index->uc.btree, &rowid); rc != ZORBEL_OK) {
    return vdbeFail(state, rc);
  }
  table->nullRow = 0;
  table->targetRowid = rowid;
  table->deferredSeek = 1;
  table->alternateCursor = index;
  table->alternateMap = op->p4Kind == P4_INT_ARRAY ? op->p4.intArray : nullptr;
  return VdbeExit::kNone;
}

VdbeExit vdbeOpIdxCompare(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  bool valid = false;
  if (int rc = onEntry(cursor, &valid); rc != ZORBEL_OK) return vdbeFail(state, rc);
  // The loop that compares has just positioned the cursor on an entry.
  if (!valid) return vdbeFail(state, zorbel::corruptError());
  BtreeCursor* btree = cursor->uc.btree;
  const uint32_t size = zorbel3BtreePayloadLength(btree);
  if (size == 0 || size > 0x7FFFFFF0u) return vdbeFail(state, zorbel::corruptError());
  const int8_t defaultResult = op->opcode == OP_IdxLE || op->opcode == OP_IdxGT ? -1 : 0;
  UnpackedRecord key = registerKey(cursor, &program->mem[op->p3], op->p4.intValue, defaultResult);
  Mem payload;
  zorbel3VdbeMemInit(&payload, program->db, CELL_NULL);
  if (int rc = zorbel3VdbeMemFromBtree(btree, 0, size, &payload); rc != ZORBEL_OK) {
    vdbeMemClear(&payload);
    return vdbeFail(state, rc == ZORBEL_TOOBIG ? ZORBEL_CORRUPT : rc);
  }
  int result = zorbel3VdbeRecordCompareWithSkip(payload.byteCount, payload.text, &key, false);
  vdbeMemClear(&payload);
  if (key.errorCode == ZORBEL_NOMEM) return VdbeExit::kNoMem;
  if (key.errorCode != 0) return vdbeFail(state, zorbel::corruptError());
  if (op->opcode == OP_IdxLE || op->opcode == OP_IdxLT) {
    result = -result;
  } else {
    result++;
  }
  if (result > 0) jump(state, op);
  return VdbeExit::kNone;
}

// ---------------------------------------------------------------------------
// Reading

VdbeExit vdbeOpRowid(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  Mem* out = &program->mem[op->p2];
  if (cursor->nullRow) {
    zorbel3VdbeMemSetNull(out);
    return VdbeExit::kNone;
  }
  if (cursor->deferredSeek) {
    zorbel3VdbeMemSetInt64(out, cursor->targetRowid);
    return VdbeExit::kNone;
  }
  if (cursor->kind == CURTYPE_VTAB) {
    // TODO: the module's rowid method once virtual tables exist; no virtual
    // cursor can be opened until then.
    return vdbeFail(state, ZORBEL_ERROR);
  }
  bool valid = false;
  if (int rc = onEntry(cursor, &valid); rc != ZORBEL_OK) return vdbeFail(state, rc);
  if (!valid) {
    zorbel3VdbeMemSetNull(out);
    return VdbeExit::kNone;
  }
  zorbel3VdbeMemSetInt64(out, zorbel3BtreeRowKey(cursor->uc.btree));
  return VdbeExit::kNone;
}

VdbeExit vdbeOpIdxRowid(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  Mem* out = &program->mem[op->p2];
  bool valid = false;
  if (int rc = onEntry(cursor, &valid); rc != ZORBEL_OK) return vdbeFail(state, rc);
  if (!valid) {
    zorbel3VdbeMemSetNull(out);
    return VdbeExit::kNone;
  }
  int64_t rowid = 0;
  if (int rc = indexEntryRowid(program->db, cursor->uc.btree, &rowid); rc != ZORBEL_OK) {
    return vdbeFail(state, rc);
  }
  zorbel3VdbeMemSetInt64(out, rowid);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpNullRow(VdbeOpState* state, VdbeOp* op) {
  VdbeCursor* cursor = cursorAt(state, op->p1);
  cursor->nullRow = 1;
  moved(cursor);
  if (cursor->kind == CURTYPE_BTREE) zorbel3BtreeClearCursor(cursor->uc.btree);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpSequence(VdbeOpState* state, VdbeOp* op) {
  VdbeCursor* cursor = cursorAt(state, op->p1);
  if (op->opcode == OP_Sequence) {
    zorbel3VdbeMemSetInt64(&state->program->mem[op->p2], cursor->sequence++);
  } else if (cursor->sequence++ == 0) {
    jump(state, op);
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpCount(VdbeOpState* state, VdbeOp* op) {
  VdbeCursor* cursor = cursorAt(state, op->p1);
  int64_t count = 0;
  int rc = zorbel3BtreeCountEntries(cursor->uc.btree, &count);
  moved(cursor);
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  zorbel3VdbeMemSetInt64(&state->program->mem[op->p2], count);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpRowData(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeCursor* cursor = cursorAt(state, op->p1);
  Mem* out = &program->mem[op->p2];
  bool valid = false;
  if (int rc = onEntry(cursor, &valid); rc != ZORBEL_OK) return vdbeFail(state, rc);
  if (!valid) {
    zorbel3VdbeMemSetNull(out);
    return VdbeExit::kNone;
  }
  const uint32_t size = zorbel3BtreePayloadLength(cursor->uc.btree);
  if (int64_t{size} > program->db->aLimit[ZORBEL_LIMIT_LENGTH]) return VdbeExit::kTooBig;
  if (int rc = zorbel3VdbeMemFromBtree(cursor->uc.btree, 0, size, out); rc != ZORBEL_OK) {
    if (rc == ZORBEL_TOOBIG) return VdbeExit::kTooBig;
    return vdbeFail(state, rc);
  }
  if (op->p3 == 0 && zorbel3VdbeMemMakeWriteable(out) != ZORBEL_OK) return VdbeExit::kNoMem;
  return VdbeExit::kNone;
}
