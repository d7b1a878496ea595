// Transaction and schema opcodes: Transaction (with the statement journal
// and the schema-cookie check), AutoCommit, Savepoint, the cookie reads and
// writes, the catalog maintenance opcodes, statement expiry, shared-cache
// table locks, page counts, journal modes, checkpoints and the vacuum and
// integrity-check opcodes.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vdbe_ops.h"
#include "zorbel3/vm/vm.h"

namespace {

// P1 of Savepoint: the savepoint builder's operations; release and rollback
// are also the B-tree's.
constexpr int kSavepointOpBegin = 0;
constexpr int kSavepointOpRelease = BTREE_SAVEPOINT_RELEASE;
constexpr int kSavepointOpRollback = BTREE_SAVEPOINT_ROLLBACK;

// Journal modes (P3 of JournalMode) and their names.
constexpr int kJournalModeQuery = -1;
constexpr int kJournalModeOff = 2;
constexpr int kJournalModeMemory = 4;
constexpr int kJournalModeWal = 5;
constexpr const char* kJournalModeNames[] = {"delete",   "persist", "off",
                                             "truncate", "memory",  "wal"};

void jump(VdbeOpState* state, const VdbeOp* op) { state->pc = op->p2 - 1; }

VdbeExit failWith(VdbeOpState* state, int code, const char* message) {
  zorbel3VdbeError(state->program, "%s", message);
  state->errorCode = code;
  return VdbeExit::kError;
}

Btree* btreeOf(const Vdbe* program, int database) {
  const zorbel3* db = program->db;
  ZORBEL_ASSERT(database >= 0 && database < db->dbCount, "database index out of range");
  return db->dbs[database].btree;
}

// The step ends at once with `code` and the instruction is retried by the
// next step (a busy lock).
VdbeExit retryLater(VdbeOpState* state, int code) {
  Vdbe* program = state->program;
  program->pc = state->pc;
  program->rc = code;
  state->result = code;
  return VdbeExit::kReturn;
}

// Pending deferred foreign-key violations stop a commit without halting:
// the step returns ZORBEL_ERROR with the program's code 787, and the
// transaction stays open so that the violations can still be repaired.
bool deferredViolationsPending(VdbeOpState* state) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  if (db->deferredViolations + db->deferredImmViolations <= 0) return false;
  program->rc = ZORBEL_CONSTRAINT_FOREIGNKEY;
  program->errorAction = OE_Abort;
  zorbel3VdbeError(program, "FOREIGN KEY constraint failed");
  program->pc = state->pc;
  state->result = ZORBEL_ERROR;
  return true;
}

// The virtual-table side of savepoints and statement journals.
// TODO: begin, release and roll back the savepoints of the virtual tables in
// the connection's transaction list once virtual tables exist; until then no
// virtual table can be in a transaction.
int virtualSavepoint(zorbel3* db, int operation, int index) {
  static_cast<void>(db);
  static_cast<void>(operation);
  static_cast<void>(index);
  return ZORBEL_OK;
}

}  // namespace

void zorbel3CloseSavepoints(zorbel3* db) {
  while (db->savepoints != nullptr) {
    Savepoint* savepoint = db->savepoints;
    db->savepoints = savepoint->next;
    zorbel3DbFree(db, savepoint);
  }
  db->savepointCount = 0;
  db->stmtJournalCount = 0;
  db->savepointIsTxn = 0;
}

// ---------------------------------------------------------------------------
// Transactions

VdbeExit vdbeOpTransaction(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  if (op->p2 != 0 && (db->flags & kDbFlagQueryOnly) != 0) return vdbeFail(state, ZORBEL_READONLY);
  Btree* btree = btreeOf(program, op->p1);
  uint32_t cookie = 0;
  int generation = 0;
  if (btree != nullptr) {
    int rc = zorbel3BtreeBeginTrans(btree, op->p2);
    if ((rc & 0xFF) == ZORBEL_BUSY) return retryLater(state, rc);
    if (rc != ZORBEL_OK) return vdbeFail(state, rc);
    if (op->p2 != 0 && program->usesStmtJournal && (!db->autoCommit || db->readingStmts > 1)) {
      // A statement that may fail half-way inside a larger transaction gets
      // a savepoint of its own to undo just its changes.
      if (program->statementId == 0) {
        db->stmtJournalCount++;
        program->statementId = db->stmtJournalCount + db->savepointCount;
      }
      rc = virtualSavepoint(db, kSavepointOpBegin, program->statementId - 1);
      if (rc == ZORBEL_OK) rc = zorbel3BtreeBeginStmt(btree, program->statementId - 1);
      if (rc != ZORBEL_OK) return vdbeFail(state, rc);
      program->savedDeferredCons = db->deferredViolations;
      program->savedDeferredImmCons = db->deferredImmViolations;
    }
    zorbel3BtreeGetMeta(btree, kMetaSchemaCookie, &cookie);
    if (const Schema* schema = db->dbs[op->p1].schema; schema != nullptr) {
      generation = schema->generation;
    }
  }
  const int expectedGeneration = op->p4Kind == P4_INT32_VALUE ? op->p4.intValue : 0;
  if (op->p5 != 0 &&
      (cookie != static_cast<uint32_t>(op->p3) || generation != expectedGeneration)) {
    // The file changed under the loaded catalog: it is read again by the
    // recompilation.
    if (const Schema* schema = db->dbs[op->p1].schema;
        schema != nullptr && static_cast<uint32_t>(schema->cookie) != cookie) {
      zorbel3ResetOneSchema(db, op->p1);
    }
    program->expired = 1;
    return failWith(state, ZORBEL_SCHEMA, "database schema has changed");
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpAutoCommit(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  const auto desired = static_cast<uint8_t>(op->p1);
  const bool rollback = op->p2 != 0;
  if (desired == db->autoCommit) {
    if (!desired)
      return failWith(state, ZORBEL_ERROR, "cannot start a transaction within a transaction");
    if (rollback)
      return failWith(state, ZORBEL_ERROR, "cannot rollback - no transaction is active");
    return failWith(state, ZORBEL_ERROR, "cannot commit - no transaction is active");
  }
  if (rollback) {
    zorbel3RollbackAll(db, ZORBEL_ABORT_ROLLBACK);
    zorbel3ExpireOtherWriters(program);
    db->autoCommit = 1;
  } else if (desired && db->writingStmts > 0) {
    return failWith(state, ZORBEL_BUSY, "cannot commit transaction - SQL statements in progress");
  } else if (desired && deferredViolationsPending(state)) {
    return VdbeExit::kReturn;
  } else {
    db->autoCommit = desired;
  }
  // Halting commits when autocommit is now on.
  if (zorbel3VdbeHalt(program) == ZORBEL_BUSY) {
    db->autoCommit = static_cast<uint8_t>(1 - desired);
    return retryLater(state, ZORBEL_BUSY);
  }
  zorbel3CloseSavepoints(db);
  state->result = program->rc == ZORBEL_OK ? ZORBEL_DONE : ZORBEL_ERROR;
  return VdbeExit::kReturn;
}

VdbeExit vdbeOpSavepoint(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  const int operation = op->p1;
  const char* name = op->p4.text != nullptr ? op->p4.text : "";
  if (operation == kSavepointOpBegin) {
    if (db->writingStmts > 0) {
      return failWith(state, ZORBEL_BUSY, "cannot open savepoint - SQL statements in progress");
    }
    if (int rc = virtualSavepoint(db, kSavepointOpBegin, db->stmtJournalCount + db->savepointCount);
        rc != ZORBEL_OK) {
      return vdbeFail(state, rc);
    }
    const size_t nameBytes = std::strlen(name) + 1;
    auto* savepoint =
        static_cast<Savepoint*>(zorbel3DbMallocRaw(db, sizeof(Savepoint) + nameBytes));
    if (savepoint == nullptr) return VdbeExit::kNoMem;
    savepoint->name = reinterpret_cast<char*>(savepoint + 1);
    std::memcpy(savepoint->name, name, nameBytes);
    savepoint->deferredViolations = db->deferredViolations;
    savepoint->deferredImmViolations = db->deferredImmViolations;
    if (db->autoCommit) {
      // The outermost savepoint outside a transaction opens one.
      db->autoCommit = 0;
      db->savepointIsTxn = 1;
    } else {
      db->savepointCount++;
    }
    savepoint->next = db->savepoints;
    db->savepoints = savepoint;
    return VdbeExit::kNone;
  }

  int newer = 0;
  Savepoint* savepoint = db->savepoints;
  while (savepoint != nullptr && zorbel3_stricmp(savepoint->name, name) != 0) {
    savepoint = savepoint->next;
    newer++;
  }
  if (savepoint == nullptr) {
    zorbel3VdbeError(program, "no such savepoint: %s", name);
    state->errorCode = ZORBEL_ERROR;
    return VdbeExit::kError;
  }
  if (db->writingStmts > 0 && operation == kSavepointOpRelease) {
    return failWith(state, ZORBEL_BUSY, "cannot release savepoint - SQL statements in progress");
  }
  const bool isTransaction = savepoint->next == nullptr && db->savepointIsTxn;
  // Depth from the oldest counted savepoint; the transaction savepoint is -1,
  // which the B-tree takes as the whole transaction.
  const int index = db->savepointCount - newer - 1;
  if (isTransaction && operation == kSavepointOpRelease) {
    if (deferredViolationsPending(state)) return VdbeExit::kReturn;
    db->autoCommit = 1;
    if (zorbel3VdbeHalt(program) == ZORBEL_BUSY) {
      db->autoCommit = 0;
      return retryLater(state, ZORBEL_BUSY);
    }
    db->savepointIsTxn = 0;
  } else {
    bool schemaChanged = false;
    if (operation == kSavepointOpRollback) {
      schemaChanged = (db->flags & kDbFlagSchemaChanged) != 0;
      for (int i = 0; i < db->dbCount; i++) {
        Btree* btree = db->dbs[i].btree;
        if (btree == nullptr) continue;
        if (int rc = zorbel3BtreeTripAllCursors(btree, ZORBEL_ABORT_ROLLBACK, !schemaChanged);
            rc != ZORBEL_OK) {
          return vdbeFail(state, rc);
        }
      }
      // A writer still running loses its own statement savepoint, newer
      // than this one: it must write nothing more, or its later failure
      // could not undo what it wrote.
      zorbel3ExpireOtherWriters(program);
    }
    for (int i = 0; i < db->dbCount; i++) {
      Btree* btree = db->dbs[i].btree;
      if (btree == nullptr) continue;
      if (int rc = zorbel3BtreeSavepoint(btree, operation, index); rc != ZORBEL_OK) {
        return vdbeFail(state, rc);
      }
    }
    if (schemaChanged) {
      // The rollback undid catalog changes: no statement may use them.
      zorbel3ExpirePreparedStatements(db, 0);
      zorbel3ResetAllSchemasOfConnection(db);
      db->flags |= kDbFlagSchemaChanged;
    }
  }
  // The savepoints newer than the named one end either way.
  while (db->savepoints != savepoint) {
    Savepoint* gone = db->savepoints;
    db->savepoints = gone->next;
    zorbel3DbFree(db, gone);
    db->savepointCount--;
  }
  if (operation == kSavepointOpRelease) {
    db->savepoints = savepoint->next;
    zorbel3DbFree(db, savepoint);
    if (!isTransaction) db->savepointCount--;
  } else {
    db->deferredViolations = savepoint->deferredViolations;
    db->deferredImmViolations = savepoint->deferredImmViolations;
  }
  if (!isTransaction || operation == kSavepointOpRollback) {
    if (int rc = virtualSavepoint(db, operation, index); rc != ZORBEL_OK)
      return vdbeFail(state, rc);
  }
  return VdbeExit::kNone;
}

// ---------------------------------------------------------------------------
// Cookies and the catalog

VdbeExit vdbeOpReadCookie(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  uint32_t value = 0;
  if (Btree* btree = btreeOf(program, op->p1); btree != nullptr) {
    zorbel3BtreeGetMeta(btree, op->p3, &value);
  }
  // Meta values are signed 32-bit integers (a user version or a default cache
  // size may be negative).
  zorbel3VdbeMemSetInt64(&program->mem[op->p2], static_cast<int32_t>(value));
  return VdbeExit::kNone;
}

VdbeExit vdbeOpSetCookie(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  Btree* btree = btreeOf(program, op->p1);
  if (btree == nullptr) return vdbeFail(state, ZORBEL_INTERNAL);
  int rc = zorbel3BtreeUpdateMeta(btree, op->p2, static_cast<uint32_t>(op->p3));
  Schema* schema = db->dbs[op->p1].schema;
  if (op->p2 == kMetaSchemaCookie) {
    if (schema != nullptr) schema->cookie = op->p3;
    db->flags |= kDbFlagSchemaChanged;
  } else if (op->p2 == kMetaSchemaFormat && schema != nullptr) {
    schema->fileFormat = static_cast<uint8_t>(op->p3);
  }
  if (op->p1 == 1) {
    // A change of the temporary catalog invalidates every other statement.
    zorbel3ExpirePreparedStatements(db, 0);
    program->expired = 0;
  }
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpParseSchema(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  const int slot = op->p1;
  ZORBEL_ASSERT(slot >= 0 && slot < db->dbCount, "database index out of range");
  // The catalog table of slot 1 is the temporary database's own.
  const char* masterName = slot == 1 ? "zorbel_temp_master" : "zorbel_master";
  char* sql =
      zorbel3MPrintf(db, "SELECT name, rootpage, sql FROM '%q'.%s WHERE %s ORDER BY rowid",
                     db->dbs[slot].name, masterName, op->p4.text != nullptr ? op->p4.text : "1");
  if (sql == nullptr) return VdbeExit::kNoMem;
  InitData init{db, &program->errMsg, slot, ZORBEL_OK};
  db->initState.busy = 1;
  int rc = zorbel3_exec(db, sql, zorbel3InitCallback, &init, nullptr);
  if (rc == ZORBEL_OK) rc = init.rc;
  db->initState.busy = 0;
  zorbel3DbFree(db, sql);
  if (rc != ZORBEL_OK) {
    // A half-read catalog is never left behind.
    zorbel3ResetAllSchemasOfConnection(db);
    if (rc == ZORBEL_NOMEM || db->oomRaised) return VdbeExit::kNoMem;
    return vdbeFail(state, rc);
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpLoadAnalysis(VdbeOpState* state, VdbeOp* op) {
  if (int rc = zorbel3AnalysisLoad(state->program->db, op->p1); rc != ZORBEL_OK) {
    return vdbeFail(state, rc);
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpDropObject(VdbeOpState* state, VdbeOp* op) {
  zorbel3* db = state->program->db;
  const char* name = op->p4.text != nullptr ? op->p4.text : "";
  // Each removal sets the catalog-changed flag itself.
  switch (op->opcode) {
    case OP_DropTable:
      zorbel3UnlinkAndDeleteTable(db, op->p1, name);
      break;
    case OP_DropIndex:
      zorbel3UnlinkAndDeleteIndex(db, op->p1, name);
      break;
    default:
      zorbel3UnlinkAndDeleteTrigger(db, op->p1, name);
      break;
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpExpire(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  if (op->p1 == 0) {
    zorbel3ExpirePreparedStatements(program->db, 0);
  } else {
    program->expired = 1;
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpTableLock(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  const bool write = op->p3 != 0;
  if (!write && (db->flags & kDbFlagReadUncommitted) != 0) return VdbeExit::kNone;
  Btree* btree = btreeOf(program, op->p1);
  if (btree == nullptr) return VdbeExit::kNone;
  int rc =
      zorbel3BtreeLockTable(btree, static_cast<uint32_t>(op->p2), write ? WRITE_LOCK : READ_LOCK);
  if (rc == ZORBEL_OK) return VdbeExit::kNone;
  if ((rc & 0xFF) == ZORBEL_LOCKED) {
    zorbel3VdbeError(program, "database table is locked: %s",
                     op->p4.text != nullptr ? op->p4.text : "");
  }
  return vdbeFail(state, rc);
}

// ---------------------------------------------------------------------------
// Page counts, journal modes and checkpoints

VdbeExit vdbeOpPagecount(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  Btree* btree = btreeOf(program, op->p1);
  const uint32_t pages = btree != nullptr ? zorbel3PagerPagecount(zorbel3BtreePager(btree)) : 0;
  zorbel3VdbeMemSetInt64(&program->mem[op->p2], pages);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpMaxPgcnt(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  Btree* btree = btreeOf(program, op->p1);
  int64_t maximum = 0;
  if (btree != nullptr) {
    Pager* pager = zorbel3BtreePager(btree);
    uint32_t wanted = 0;
    if (op->p3 != 0) {
      // Never below what the file already holds.
      const uint32_t current = zorbel3PagerPagecount(pager);
      wanted = static_cast<uint32_t>(op->p3) > current ? static_cast<uint32_t>(op->p3) : current;
    }
    maximum = zorbel3PagerSetMaxPages(pager, wanted);
  }
  zorbel3VdbeMemSetInt64(&program->mem[op->p2], maximum);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpJournalMode(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  Btree* btree = btreeOf(program, op->p1);
  Pager* pager = btree != nullptr ? zorbel3BtreePager(btree) : nullptr;
  int mode = op->p3;
  int old = pager != nullptr ? zorbel3PagerJournalModeOf(pager) : 0;
  if (pager != nullptr && mode != kJournalModeQuery) {
    // A mode change is considered only while no write has begun beyond the
    // reserved state.
    if (zorbel3PagerState(pager) > PAGER_WRITE_LOCKED) mode = old;
    if (mode == kJournalModeWal) {
      const char* file = zorbel3PagerFilename(pager);
      const zorbel3_file* handle = zorbel3PagerFile(pager);
      const bool noShm = handle == nullptr || handle->pMethods == nullptr ||
                         handle->pMethods->iVersion < 2 || handle->pMethods->xShmMap == nullptr;
      if (zorbel3PagerIsMemdb(pager) || zorbel3PagerIsTemp(pager) || file == nullptr ||
          file[0] == 0 || zorbel3PagerNoLocking(pager) ||
          (noShm && zorbel3PagerSetLockingMode(pager, PAGER_LOCKINGMODE_QUERY) !=
                        PAGER_LOCKINGMODE_EXCLUSIVE)) {
        mode = old;
      }
    }
    if (old != mode && (old == kJournalModeWal || mode == kJournalModeWal)) {
      if (!db->autoCommit || db->readingStmts > 1) {
        zorbel3VdbeError(program, "cannot change %s wal mode from within a transaction",
                         mode == kJournalModeWal ? "into" : "out of");
        state->errorCode = ZORBEL_ERROR;
        return VdbeExit::kError;
      }
      if (old == kJournalModeWal) {
        // Leaving WAL checkpoints the log and closes it.
        int rc = zorbel3PagerLeaveWal(pager);
        if (rc != ZORBEL_OK) return vdbeFail(state, rc);
        zorbel3PagerSetJournalMode(pager, mode);
      } else {
        // Entering WAL from MEMORY passes through OFF.
        if (old == kJournalModeMemory) zorbel3PagerSetJournalMode(pager, kJournalModeOff);
      }
      if (int rc = zorbel3BtreeSetVersion(btree, mode == kJournalModeWal ? 2 : 1);
          rc != ZORBEL_OK) {
        return vdbeFail(state, rc);
      }
    }
    mode = zorbel3PagerSetJournalMode(pager, mode);
  } else {
    mode = old;
  }
  if (mode < 0 || mode > kJournalModeWal) mode = old;
  Mem* out = &program->mem[op->p2];
  if (zorbel3VdbeMemSetStr(out, kJournalModeNames[mode], -1, ZORBEL_UTF8, ZORBEL_STATIC) !=
          ZORBEL_OK ||
      zorbel3VdbeChangeEncoding(out, db->encoding) != ZORBEL_OK) {
    return VdbeExit::kNoMem;
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpCheckpoint(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  Mem* out = &program->mem[op->p3];
  // Unknown counts stay -1 (a database without a log reports none).
  int logFrames = -1;
  int checkpointed = -1;
  int busy = 0;
  // P1 is a database slot or kCheckpointAllDatabases, which no slot is: the
  // connection's checkpoint visits the databases it names.
  ZORBEL_ASSERT(op->p1 == kCheckpointAllDatabases || (op->p1 >= 0 && op->p1 < program->db->dbCount),
                "database index out of range");
  int rc = zorbel3Checkpoint(program->db, op->p1, op->p2, &logFrames, &checkpointed);
  if (rc == ZORBEL_BUSY) {
    busy = 1;  // a partial checkpoint is no error
  } else if (rc != ZORBEL_OK) {
    return vdbeFail(state, rc);
  }
  zorbel3VdbeMemSetInt64(&out[0], busy);
  zorbel3VdbeMemSetInt64(&out[1], logFrames);
  zorbel3VdbeMemSetInt64(&out[2], checkpointed);
  return VdbeExit::kNone;
}

// ---------------------------------------------------------------------------
// Vacuum and integrity

VdbeExit vdbeOpVacuum(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  if (!db->autoCommit)
    return failWith(state, ZORBEL_ERROR, "cannot VACUUM from within a transaction");
  if (db->activeStmts > 1)
    return failWith(state, ZORBEL_ERROR, "cannot VACUUM - SQL statements in progress");
  char* message = nullptr;
  const int rc = zorbel3RunVacuum(db, op->p1, &message);
  if (rc == ZORBEL_OK) {
    zorbel3DbFree(db, message);
    return VdbeExit::kNone;
  }
  if (message != nullptr) zorbel3VdbeError(program, "%s", message);
  zorbel3DbFree(db, message);
  return vdbeFail(state, rc);
}

VdbeExit vdbeOpIncrVacuum(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  Btree* btree = btreeOf(program, op->p1);
  if (btree == nullptr || zorbel3BtreeGetAutoVacuum(btree) == 0) {
    jump(state, op);
    return VdbeExit::kNone;
  }
  int rc = zorbel3BtreeVacuumStep(btree);
  if (rc == ZORBEL_DONE) {
    // Nothing is left to move.
    jump(state, op);
    return VdbeExit::kNone;
  }
  if (rc != ZORBEL_OK) return vdbeFail(state, rc);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpIntegrityCk(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  Mem* out = &program->mem[op->p1];
  Mem* allowance = &program->mem[op->p3];
  Btree* btree = btreeOf(program, op->p5);
  zorbel3VdbeMemSetNull(out);
  if (btree == nullptr) return VdbeExit::kNone;
  // The roots follow the count in P4; P2 says how many are checked.
  const int* roots = op->p4Kind == P4_INT_ARRAY ? op->p4.intArray + 1 : nullptr;
  const int rootCount = roots != nullptr ? op->p2 : 0;
  int errors = 0;
  char* report =
      zorbel3BtreeCheckIntegrity(btree, reinterpret_cast<const uint32_t*>(roots), rootCount,
                                 static_cast<int>(zorbel3VdbeIntValue(allowance)), &errors);
  zorbel3VdbeMemSetInt64(allowance, zorbel3VdbeIntValue(allowance) - errors);
  if (report == nullptr) {
    // Errors without a report: the check ran out of memory and threw its
    // report away. Answering "no problem" then would be a lie.
    if (errors > 0 || db->oomRaised) return VdbeExit::kNoMem;
    return VdbeExit::kNone;
  }
  if (zorbel3VdbeMemSetStr(out, report, -1, ZORBEL_UTF8, zorbel3_free) != ZORBEL_OK ||
      zorbel3VdbeChangeEncoding(out, db->encoding) != ZORBEL_OK) {
    return VdbeExit::kNoMem;
  }
  return VdbeExit::kNone;
}
