// PRAGMA: the builder the grammar calls (zorbel3Pragma), which resolves the
// names, asks the authorizer and the database file, finds the pragma in the
// table and hands it to the action of its kind; and the helpers every action
// uses to declare and emit its result.
//
// A pragma either changes its setting at once, while the statement is
// prepared, or emits a small program whose rows are its output. Either way
// the program runs once: a later step of the same statement recompiles it, so
// that a setting is applied again rather than a stale program replayed.
#include "zorbel3/admin/admin_int.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/os/os.h"
#include "zorbel3/paging/paging.h"

void setPragmaResultColumnNames(Vdbe* program, const PragmaName* pragma) {
  const int count = pragma->columnCount;
  zorbel3VdbeSetNumCols(program, count == 0 ? 1 : count);
  if (count == 0) {
    // Out of memory leaves no column; the statement fails through the fault.
    zorbel::ignoreResult(zorbel3VdbeSetColName(program, 0, 0, pragma->name, ZORBEL_STATIC));
    return;
  }
  for (int i = 0; i < count; i++) {
    zorbel::ignoreResult(
        zorbel3VdbeSetColName(program, i, 0, pragCName[pragma->firstColumn + i], ZORBEL_STATIC));
  }
}

void returnSingleInt(Vdbe* program, int64_t value) {
  zorbel3VdbeAddOp4Dup8(program, OP_Int64, 0, 1, 0, &value, P4_INT64_VALUE);
  zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 1);
}

void returnSingleText(Vdbe* program, const char* text) {
  zorbel3VdbeMultiLoad(program, 1, "s", text);
  zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 1);
}

void pragmaUseRegisters(PragmaRun* run, int count) {
  ParseContext* parse = run->parse;
  if (parse->builder.memCount < count) parse->builder.memCount = count;
  // Registers given back to the pool by earlier code may lie below `count`
  // and belong to the caller now: the pool must not hand them out again.
  // The column cache goes first, as its entries give their registers back
  // to the pool when they are dropped.
  zorbel3ExprCacheClear(parse);
  zorbel3ClearTempRegCache(parse);
}

void pragmaSetAllPagerFlags(zorbel3* db) {
  // Inside a transaction the pagers keep their flags until it ends: a sync
  // mode must not change under a commit that is half done.
  if (!db->autoCommit) return;
  constexpr uint32_t kPagerFlagBits = PAGER_FULLFSYNC | PAGER_CKPT_FULLFSYNC | PAGER_CACHESPILL;
  for (int i = 0; i < db->dbCount; i++) {
    Btree* btree = db->dbs[i].btree;
    if (btree == nullptr) continue;
    zorbel3BtreeSetPagerFlags(btree, db->dbs[i].safetyLevel | (db->flags & kPagerFlagBits));
  }
}

int pragmaFileControl(zorbel3* db, int slot, int operation, void* argument) {
  Btree* btree = db->dbs[slot].btree;
  if (btree == nullptr) return ZORBEL_NOTFOUND;
  zorbel3BtreeEnter(btree);
  zorbel3_file* file = zorbel3PagerFile(zorbel3BtreePager(btree));
  const int rc = file != nullptr && file->pMethods != nullptr
                     ? zorbel3OsFileControl(file, operation, argument)
                     : ZORBEL_NOTFOUND;
  zorbel3BtreeLeave(btree);
  return rc;
}

namespace {

// The database file may answer a pragma itself (a VFS of the caller's that
// has settings of its own). Returns true when it did, or when it failed and
// the statement ends.
bool offerToFile(PragmaRun* run) {
  ParseContext* parse = run->parse;
  zorbel3* db = run->db;
  // {result or error message, pragma name, value, unused}
  char* request[4] = {nullptr, const_cast<char*>(run->name), const_cast<char*>(run->value),
                      nullptr};
  db->busyHandler.count = 0;
  const int rc = pragmaFileControl(db, run->qualified ? run->slot : 0, ZORBEL_FCNTL_PRAGMA,
                                   static_cast<void*>(request));
  if (rc == ZORBEL_NOTFOUND) return false;
  if (rc == ZORBEL_OK) {
    Vdbe* program = run->program;
    zorbel3VdbeSetNumCols(program, 1);
    // Out of memory leaves the column unnamed; the fault fails the statement.
    zorbel::ignoreResult(zorbel3VdbeSetColName(program, 0, 0, request[0], ZORBEL_TRANSIENT));
    returnSingleText(program, request[0]);
  } else {
    if (request[0] != nullptr) zorbel3ErrorMsg(parse, "%s", request[0]);
    // A file may fail without a message: the statement still fails.
    if (parse->errorCount == 0) parse->errorCount++;
    parse->rc = rc;
  }
  zorbel3_free(request[0]);
  return true;
}

void runAction(PragmaRun* run) {
  switch (static_cast<PragmaKind>(run->pragma->kind)) {
    case PragmaKind::kHeaderValue:
      return pragmaHeaderValue(run);
    case PragmaKind::kAutoVacuum:
      return pragmaAutoVacuum(run);
    case PragmaKind::kFlag:
      return pragmaFlag(run);
    case PragmaKind::kBusyTimeout:
      return pragmaBusyTimeout(run);
    case PragmaKind::kCacheSize:
      return pragmaCacheSize(run);
    case PragmaKind::kCacheSpill:
      return pragmaCacheSpill(run);
    case PragmaKind::kCaseSensitiveLike:
      return pragmaCaseSensitiveLike(run);
    case PragmaKind::kCollationList:
      return pragmaCollationList(run);
    case PragmaKind::kCompileOptions:
      return pragmaCompileOptions(run);
    case PragmaKind::kDatabaseList:
      return pragmaDatabaseList(run);
    case PragmaKind::kDefaultCacheSize:
      return pragmaDefaultCacheSize(run);
    case PragmaKind::kEncoding:
      return pragmaEncoding(run);
    case PragmaKind::kForeignKeyCheck:
      return pragmaForeignKeyCheck(run);
    case PragmaKind::kForeignKeyList:
      return pragmaForeignKeyList(run);
    case PragmaKind::kIncrementalVacuum:
      return pragmaIncrementalVacuum(run);
    case PragmaKind::kIndexInfo:
      return pragmaIndexInfo(run);
    case PragmaKind::kIndexList:
      return pragmaIndexList(run);
    case PragmaKind::kIntegrityCheck:
      return pragmaIntegrityCheck(run);
    case PragmaKind::kJournalMode:
      return pragmaJournalMode(run);
    case PragmaKind::kJournalSizeLimit:
      return pragmaJournalSizeLimit(run);
    case PragmaKind::kLockingMode:
      return pragmaLockingMode(run);
    case PragmaKind::kPageCount:
      return pragmaPageCount(run);
    case PragmaKind::kMmapSize:
      return pragmaMmapSize(run);
    case PragmaKind::kPageSize:
      return pragmaPageSize(run);
    case PragmaKind::kSecureDelete:
      return pragmaSecureDelete(run);
    case PragmaKind::kShrinkMemory:
      return pragmaShrinkMemory(run);
    case PragmaKind::kSoftHeapLimit:
      return pragmaSoftHeapLimit(run);
    case PragmaKind::kStats:
      return pragmaStats(run);
    case PragmaKind::kSynchronous:
      return pragmaSynchronous(run);
    case PragmaKind::kTableInfo:
      return pragmaTableInfo(run);
    case PragmaKind::kTempStore:
      return pragmaTempStore(run);
    case PragmaKind::kTempStoreDirectory:
      return pragmaTempStoreDirectory(run);
    case PragmaKind::kThreads:
      return pragmaThreads(run);
    case PragmaKind::kWalAutocheckpoint:
      return pragmaWalAutocheckpoint(run);
    case PragmaKind::kWalCheckpoint:
      return pragmaWalCheckpoint(run);
  }
  ZORBEL_UNREACHABLE();
}

}  // namespace

void zorbel3Pragma(ParseContext* parse, const Token* name1, const Token* name2, const Token* value,
                   int minus) {
  zorbel3* db = parse->db;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  program->runOnlyOnce = 1;
  PragmaRun run{};
  run.parse = parse;
  run.db = db;
  run.program = program;
  pragmaUseRegisters(&run, 2);

  const Token* id = nullptr;
  const int slot = zorbel3TwoPartName(parse, name1, name2, &id);
  if (slot < 0) return;
  if (slot == 1 && zorbel3OpenTempDatabase(parse) != 0) return;
  run.slot = slot;
  run.qualified = name2 != nullptr && name2->length > 0;
  run.database = run.qualified ? db->dbs[slot].name : nullptr;

  char* name = zorbel3NameFromToken(db, id);
  if (name == nullptr) return;
  char* valueText = nullptr;
  if (value != nullptr) {
    valueText = minus ? zorbel3MPrintf(db, "-%T", value) : zorbel3NameFromToken(db, value);
    if (valueText == nullptr) {
      zorbel3DbFree(db, name);
      return;
    }
  }
  run.name = name;
  run.value = valueText;

  // A refusal (or an answer to ignore the pragma) ends the statement.
  if (zorbel3AuthCheck(parse, ZORBEL_PRAGMA, name, valueText, run.database) == ZORBEL_OK &&
      !offerToFile(&run)) {
    run.pragma = pragmaLocate(name);
    // An unknown pragma is no error: the statement does nothing.
    if (run.pragma != nullptr &&
        ((run.pragma->flags & kPragFlagNeedSchema) == 0 || zorbel3ReadSchema(parse) == ZORBEL_OK)) {
      const uint8_t flags = run.pragma->flags;
      if ((flags & kPragFlagNoColumns) == 0 &&
          ((flags & kPragFlagNoColumns1) == 0 || valueText == nullptr)) {
        setPragmaResultColumnNames(program, run.pragma);
      }
      runAction(&run);
    }
  }
  zorbel3DbFree(db, valueText);
  zorbel3DbFree(db, name);
}
