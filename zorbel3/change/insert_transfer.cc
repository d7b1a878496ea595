// The transfer optimisation of INSERT INTO t1 SELECT * FROM t2: when both
// tables store their rows and index entries in the same form (same columns,
// affinities, collations, integer key, and an index of t2 for every index of
// t1), the records are copied from B-tree to B-tree without being decoded.
// This is how VACUUM rebuilds a database.
//
// When the copy could break a constraint of t1 (t1 not empty while it has a
// UNIQUE index, a conflict action other than ABORT or ROLLBACK, or indexes
// without an integer key whose entries carry rowids), the copy runs only
// into an empty t1; the code tests that first and otherwise jumps to the
// ordinary row-by-row INSERT that follows it.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/change/change_int.h"

namespace {

// Collation names compare ignoring case; both absent counts as equal.
bool sameCollation(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return zorbel3_stricmp(a, b) == 0;
}

// The DEFAULT texts of two columns, as written (both absent counts as equal).
bool sameDefault(const Column* a, const Column* b) {
  if ((a->defaultValue == nullptr) != (b->defaultValue == nullptr)) return false;
  if (a->defaultValue == nullptr) return true;
  const char* left = a->defaultValue->u.token;
  const char* right = b->defaultValue->u.token;
  if (left == nullptr || right == nullptr) return left == right;
  return std::strcmp(left, right) == 0;
}

// The statement has the form INSERT INTO ... SELECT * FROM table.
bool isPlainCopy(const ParseContext* parse, const Select* select) {
  if (select == nullptr || parse->withStack != nullptr || select->with != nullptr) return false;
  const SrcList* from = select->from;
  if (from == nullptr || from->count != 1 || from->items[0].select != nullptr) return false;
  if (select->where != nullptr || select->orderBy != nullptr || select->groupBy != nullptr ||
      select->limit != nullptr || select->prior != nullptr ||
      (select->flags & kSelectDistinct) != 0) {
    return false;
  }
  const ExprList* result = select->resultList;
  return result != nullptr && result->count == 1 && result->items[0].expr != nullptr &&
         result->items[0].expr->op == TK_ALL_COLUMNS;
}

// The tables store their rows in the same form.
bool compatibleTables(zorbel3* db, const Table* destination, const Table* source) {
  if (source == destination) return false;
  if (zorbel3HasRowid(destination) != zorbel3HasRowid(source)) return false;
  if (zorbel3IsVirtual(source) || zorbel3IsView(source)) return false;
  if (destination->columnCount != source->columnCount) return false;
  if (destination->integerKey != source->integerKey) return false;
  for (int i = 0; i < destination->columnCount; i++) {
    const Column* to = &destination->columns[i];
    const Column* from = &source->columns[i];
    if (to->affinity != from->affinity) return false;
    if (!sameCollation(to->collation, from->collation)) return false;
    if (to->notNull != 0 && from->notNull == 0) return false;
    if (i > 0 && !sameDefault(to, from)) return false;
  }
  for (const Index* index = destination->indexes; index != nullptr; index = index->next) {
    const Index* match = source->indexes;
    while (match != nullptr && !xferCompatibleIndex(index, match)) match = match->next;
    if (match == nullptr) return false;
  }
  if (destination->checks != nullptr &&
      zorbel3ExprListCompare(source->checks, destination->checks, -1) != 0) {
    return false;
  }
  // While keys are enforced a child row must find its parent, and a new
  // parent row may satisfy children still counted as violations (deferred
  // keys): both need the row-by-row checks.
  if ((db->flags & kFlagForeignKeys) != 0 &&
      (destination->foreignKeys != nullptr || zorbel3FkReferences(destination) != nullptr)) {
    return false;
  }
  return (db->flags & kFlagCountRows) == 0;
}

// Every collation of `index` is BINARY: its entries are in the byte order a
// new copy would sort them in.
bool allBinary(const Index* index) {
  for (int i = 0; i < index->columnCount; i++) {
    if (index->collations[i] != nullptr && zorbel3_stricmp(index->collations[i], "BINARY") != 0) {
      return false;
    }
  }
  return true;
}

void setKeyInfo(ParseContext* parse, Index* index) {
  KeyInfo* keyInfo = zorbel3KeyInfoOfIndex(parse, index);
  if (keyInfo != nullptr) {
    zorbel3VdbeChangeP4(parse->vdbe, -1, reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
  }
}

}  // namespace

bool xferCompatibleIndex(const Index* destination, const Index* source) {
  if (destination->keyColumnCount != source->keyColumnCount) return false;
  if (destination->onError != source->onError) return false;
  for (int i = 0; i < source->keyColumnCount; i++) {
    if (source->columns[i] != destination->columns[i]) return false;
    if (source->columns[i] == kIndexColumnExpression &&
        zorbel3ExprCompare(source->columnExprs->items[i].expr,
                           destination->columnExprs->items[i].expr, -1) != 0) {
      return false;
    }
    if (source->sortOrders[i] != destination->sortOrders[i]) return false;
    if (!sameCollation(source->collations[i], destination->collations[i])) return false;
  }
  if ((source->partialWhere == nullptr) != (destination->partialWhere == nullptr)) return false;
  return source->partialWhere == nullptr ||
         zorbel3ExprCompare(source->partialWhere, destination->partialWhere, -1) == 0;
}

bool xferOptimization(ParseContext* parse, Table* destination, Select* select, int onError,
                      int slot) {
  zorbel3* db = parse->db;
  if (!isPlainCopy(parse, select)) return false;
  if (zorbel3TriggerList(parse, destination) != nullptr) return false;
  if (zorbel3IsVirtual(destination)) return false;
  if (onError == kConflictDefault) {
    if (destination->integerKey >= 0) onError = destination->keyConflict;
    if (onError == kConflictDefault) onError = kConflictAbort;
  }
  Table* source = zorbel3LocateTableItem(parse, 0, &select->from->items[0]);
  if (source == nullptr || !compatibleTables(db, destination, source)) return false;

  bool hasUnique = false;
  for (const Index* index = destination->indexes; index != nullptr; index = index->next) {
    if (index->onError != kConflictNone) hasUnique = true;
  }
  const bool vacuum = (db->flags & kFlagVacuum) != 0;
  const bool onlyIntoEmpty =
      !vacuum && ((destination->integerKey < 0 && destination->indexes != nullptr) || hasUnique ||
                  (onError != kConflictAbort && onError != kConflictRollback));
  // The copy into an empty table ends the program with a Halt when it ran;
  // inside a trigger program that would end the trigger, and a nested
  // statement is not the end of the program either.
  if (onlyIntoEmpty && (parse->nested != 0 || parse->triggerTable != nullptr)) return false;

  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return false;
  const int sourceSlot = changeTableSlot(db, source);
  zorbel3CodeVerifySchema(parse, sourceSlot);
  const int sourceCursor = zorbel3NewCursor(parse);
  const int destinationCursor = zorbel3NewCursor(parse);
  const int counter = autoIncBegin(parse, slot, destination);
  const int data = zorbel3GetTempReg(parse);
  const int rowid = zorbel3GetTempReg(parse);
  zorbel3OpenTable(parse, destinationCursor, slot, destination, OP_OpenWrite);

  int notEmptyJump = 0;
  if (onlyIntoEmpty) {
    const int empty = zorbel3VdbeAddOp1(program, OP_Rewind, destinationCursor);
    notEmptyJump = zorbel3VdbeAddOp0(program, OP_Goto);
    zorbel3VdbeJumpHere(program, empty);
  }

  int emptySourceJump = 0;
  if (zorbel3HasRowid(source)) {
    zorbel3OpenTable(parse, sourceCursor, sourceSlot, source, OP_OpenRead);
    emptySourceJump = zorbel3VdbeAddOp1(program, OP_Rewind, sourceCursor);
    int loop;
    if (destination->integerKey >= 0) {
      loop = zorbel3VdbeAddOp2(program, OP_Rowid, sourceCursor, rowid);
      const int unique = zorbel3VdbeAddOp3(program, OP_NotExists, destinationCursor, 0, rowid);
      zorbel3RowidConstraint(parse, onError, destination);
      zorbel3VdbeJumpHere(program, unique);
      autoIncStep(parse, counter, rowid);
    } else if (destination->indexes == nullptr) {
      loop = zorbel3VdbeAddOp2(program, OP_NewRowid, destinationCursor, rowid);
    } else {
      // The index entries copied below carry the old rowids.
      loop = zorbel3VdbeAddOp2(program, OP_Rowid, sourceCursor, rowid);
    }
    uint16_t flags = 0x01 | 0x08 | 0x20;  // count, append, remember the rowid
    if (vacuum) {
      zorbel3VdbeAddOp3(program, OP_Last, destinationCursor, 0, -1);
      flags |= 0x10;  // the position Last found
    }
    zorbel3VdbeAddOp3(program, OP_RowData, sourceCursor, data, 1);
    zorbel3VdbeAddOp3(program, OP_Insert, destinationCursor, data, rowid);
    zorbel3VdbeAppendP4(program, destination, P4_TABLE_DEF);
    zorbel3VdbeChangeP5(program, flags);
    zorbel3VdbeAddOp2(program, OP_Next, sourceCursor, loop);
    zorbel3VdbeAddOp1(program, OP_Close, sourceCursor);
    zorbel3VdbeAddOp1(program, OP_Close, destinationCursor);
  } else {
    zorbel3TableLock(parse, slot, destination->rootPage, 1, destination->name);
    zorbel3TableLock(parse, sourceSlot, source->rootPage, 0, source->name);
  }

  for (Index* index = destination->indexes; index != nullptr; index = index->next) {
    Index* match = source->indexes;
    while (match != nullptr && !xferCompatibleIndex(index, match)) match = match->next;
    if (match == nullptr) break;  // compatibleTables found one for every index
    zorbel3VdbeAddOp3(program, OP_OpenRead, sourceCursor, match->rootPage, sourceSlot);
    setKeyInfo(parse, match);
    zorbel3VdbeAddOp3(program, OP_OpenWrite, destinationCursor, index->rootPage, slot);
    setKeyInfo(parse, index);
    zorbel3VdbeChangeP5(program, 0x01);  // bulk load
    const int empty = zorbel3VdbeAddOp1(program, OP_Rewind, sourceCursor);
    zorbel3VdbeAddOp3(program, OP_RowData, sourceCursor, data, 1);
    uint16_t flags = 0x08;  // append
    if (vacuum && allBinary(match)) {
      // The entries arrive in the order the index keeps: each goes after the
      // last one.
      zorbel3VdbeAddOp3(program, OP_Last, destinationCursor, 0, -1);
      flags |= 0x10;
    }
    if (!zorbel3HasRowid(source) && zorbel3IsPrimaryKeyIndex(index)) flags |= 0x01;
    zorbel3VdbeAddOp2(program, OP_IdxInsert, destinationCursor, data);
    zorbel3VdbeChangeP5(program, flags);
    zorbel3VdbeAddOp2(program, OP_Next, sourceCursor, empty + 1);
    zorbel3VdbeJumpHere(program, empty);
    zorbel3VdbeAddOp1(program, OP_Close, sourceCursor);
    zorbel3VdbeAddOp1(program, OP_Close, destinationCursor);
  }
  if (emptySourceJump != 0) zorbel3VdbeJumpHere(program, emptySourceJump);
  zorbel3ReleaseTempReg(parse, rowid);
  zorbel3ReleaseTempReg(parse, data);
  if (notEmptyJump == 0) return true;
  // The destination held rows: the ordinary INSERT follows.
  autoIncrementEnd(parse);
  zorbel3VdbeAddOp2(program, OP_Halt, ZORBEL_OK, 0);
  zorbel3VdbeJumpHere(program, notEmptyJump);
  zorbel3VdbeAddOp1(program, OP_Close, destinationCursor);
  return false;
}
