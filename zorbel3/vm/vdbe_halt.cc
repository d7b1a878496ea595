// The end of a run: zorbel3VdbeHalt decides what becomes of the statement's
// work (its statement journal released or rolled back, the autocommit
// transaction committed or rolled back, the change counts), the commit
// itself across one or several database files (with a master journal when
// more than one file needs one), and the connection-wide rollback.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/os/os.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vm.h"

namespace {

// Error actions of a halt (Halt's P2).
constexpr uint8_t kActionFail = OE_Fail;

// The extended codes this file produces.
constexpr int kConstraintForeignKey = ZORBEL_CONSTRAINT | (3 << 8);  // 787
constexpr int kConstraintCommitHook = ZORBEL_CONSTRAINT | (2 << 8);  // 531

// Open flags of a master journal: read-write, create, exclusive, master.
constexpr int kMasterJournalOpenFlags = 0x4016;
// The device writes in order, so the master journal needs no sync.
constexpr int kDeviceSequential = 0x400;
// Consecutive name collisions after which the existing file is taken.
constexpr int kMasterJournalRetries = 100;

// Connection flag: foreign-key checks deferred to commit.
constexpr uint32_t kFlagDeferForeignKeys = 0x02000000;

void setProgramError(Vdbe* program, const char* text) {
  zorbel3DbFree(program->db, program->errMsg);
  program->errMsg = zorbel3DbStrDup(program->db, text);
}

// Immediate (`deferred` false) or deferred foreign-key violations are
// pending: the code becomes the foreign-key constraint failure.
int checkForeignKeys(Vdbe* program, bool deferred) {
  zorbel3* db = program->db;
  const bool pending = deferred ? db->deferredViolations + db->deferredImmViolations > 0
                                : program->fkConstraintCount > 0;
  if (!pending) return ZORBEL_OK;
  program->rc = kConstraintForeignKey;
  program->errorAction = OE_Abort;
  setProgramError(program, "FOREIGN KEY constraint failed");
  return ZORBEL_ERROR;
}

// The name of a new master journal for `mainFile`: "-mj" and 6 + 1 + 2
// characters from a random value, drawn again while a file of that name
// exists. Returns ZORBEL_OK with *out set (connection memory), or an error.
int chooseMasterJournalName(zorbel3* db, zorbel3_vfs* vfs, const char* mainFile, char** out) {
  *out = nullptr;
  // The buffer is formatted once with room for the random part.
  char* name = zorbel3MPrintf(db, "%s-mjXXXXXX9XXz", mainFile);
  if (name == nullptr) return ZORBEL_NOMEM;
  const size_t base = std::strlen(mainFile);
  for (int attempt = 0;; attempt++) {
    uint32_t random = 0;
    zorbel3_randomness(sizeof(random), &random);
    zorbel3_snprintf(13, name + base, "-mj%06X9%02X", (random >> 8) & 0xFFFFFF, random & 0xFF);
    int exists = 0;
    int rc = zorbel3OsAccess(vfs, name, ZORBEL_ACCESS_EXISTS, &exists);
    if (rc != ZORBEL_OK) {
      zorbel3DbFree(db, name);
      return rc;
    }
    if (!exists) break;
    if (attempt == 0) zorbel3_log(ZORBEL_FULL, "MJ collide: %s", name);
    if (attempt >= kMasterJournalRetries) {
      zorbel3_log(ZORBEL_FULL, "MJ delete: %s", name);
      zorbel::ignoreResult(zorbel3OsDelete(vfs, name, 0));  // the open below reports a failure
      break;
    }
  }
  *out = name;
  return ZORBEL_OK;
}

// Commits through a master journal every database in a write transaction.
int commitWithMasterJournal(zorbel3* db) {
  Btree* main = db->dbs[0].btree;
  zorbel3_vfs* vfs = db->vfs;
  char* name = nullptr;
  int rc = chooseMasterJournalName(db, vfs, zorbel3PagerFilename(zorbel3BtreePager(main)), &name);
  if (rc != ZORBEL_OK) return rc;
  zorbel3_file* master = nullptr;
  rc = zorbel3OsOpenMalloc(vfs, name, &master, kMasterJournalOpenFlags, nullptr);
  if (rc != ZORBEL_OK) {
    zorbel3DbFree(db, name);
    return rc;
  }
  // The journal names of the files in the transaction, back to back.
  int64_t offset = 0;
  for (int i = 0; i < db->dbCount && rc == ZORBEL_OK; i++) {
    Btree* btree = db->dbs[i].btree;
    if (btree == nullptr || zorbel3BtreeTxnState(btree) != TRANS_WRITE) continue;
    const char* journal = zorbel3PagerJournalname(zorbel3BtreePager(btree));
    if (journal == nullptr || journal[0] == 0) continue;
    const int bytes = static_cast<int>(std::strlen(journal)) + 1;
    rc = zorbel3OsWrite(master, journal, bytes, offset);
    offset += bytes;
  }
  if (rc == ZORBEL_OK && (zorbel3OsDeviceCharacteristics(master) & kDeviceSequential) == 0) {
    rc = zorbel3OsSync(master, ZORBEL_SYNC_NORMAL);
  }
  if (rc != ZORBEL_OK) {
    zorbel3OsCloseFree(master);
    zorbel::ignoreResult(zorbel3OsDelete(vfs, name, 0));  // the write failure is reported
    zorbel3DbFree(db, name);
    return rc;
  }
  for (int i = 0; i < db->dbCount && rc == ZORBEL_OK; i++) {
    Btree* btree = db->dbs[i].btree;
    if (btree != nullptr && zorbel3BtreeTxnState(btree) == TRANS_WRITE) {
      rc = zorbel3BtreeCommitPhaseOne(btree, name);
    }
  }
  zorbel3OsCloseFree(master);
  if (rc != ZORBEL_OK) {
    // The journals name the master journal: it stays for their recovery.
    zorbel3DbFree(db, name);
    return rc;
  }
  rc = zorbel3OsDelete(vfs, name, 1);
  zorbel3DbFree(db, name);
  if (rc != ZORBEL_OK) return rc;
  // Every file is committed once the master journal is gone; phase two only
  // tidies up, and a failed allocation there must not undo that.
  zorbel3BeginBenignMalloc();
  for (int i = 0; i < db->dbCount; i++) {
    Btree* btree = db->dbs[i].btree;
    if (btree != nullptr && zorbel3BtreeTxnState(btree) != TRANS_NONE) {
      zorbel::ignoreResult(zorbel3BtreeCommitPhaseTwo(btree, true));  // committed already
    }
  }
  zorbel3EndBenignMalloc();
  // TODO: commit the virtual tables of the transaction once they exist.
  return ZORBEL_OK;
}

// Commits the connection's transaction on every database.
int vdbeCommit(zorbel3* db) {
  // No cursor may outlive the transaction.
  zorbel3VdbeUnparkCursors(db);
  // TODO: the sync method of every virtual table in the transaction is
  // called first once virtual tables exist.
  bool needCommit = false;
  int needMaster = 0;
  for (int i = 0; i < db->dbCount; i++) {
    Btree* btree = db->dbs[i].btree;
    if (btree == nullptr || zorbel3BtreeTxnState(btree) == TRANS_NONE) continue;
    Pager* pager = zorbel3BtreePager(btree);
    needCommit = true;
    const int mode = zorbel3PagerJournalModeOf(pager);
    if (db->dbs[i].safetyLevel != 1 &&
        (mode == JOURNAL_MODE_DELETE || mode == JOURNAL_MODE_PERSIST ||
         mode == JOURNAL_MODE_TRUNCATE) &&
        zorbel3BtreeTxnState(btree) == TRANS_WRITE) {
      needMaster++;
    }
    // Every file written is locked before any is changed; a reader has
    // nothing to lock, and asking would make it wait for the other
    // connections' writers.
    if (zorbel3BtreeTxnState(btree) != TRANS_WRITE) continue;
    if (int rc = zorbel3PagerExclusiveLock(pager); rc != ZORBEL_OK) return rc;
  }
  if (needCommit && db->commitCallback != nullptr && db->commitCallback(db->commitArg) != 0) {
    return kConstraintCommitHook;
  }
  Btree* main = db->dbs[0].btree;
  const char* mainFile = main != nullptr ? zorbel3PagerFilename(zorbel3BtreePager(main)) : "";
  const bool mainInMemory = main == nullptr || mainFile == nullptr || mainFile[0] == 0 ||
                            zorbel3PagerIsMemdb(zorbel3BtreePager(main));
  if (mainInMemory || needMaster <= 1) {
    int rc = ZORBEL_OK;
    for (int i = 0; i < db->dbCount && rc == ZORBEL_OK; i++) {
      Btree* btree = db->dbs[i].btree;
      if (btree != nullptr && zorbel3BtreeTxnState(btree) == TRANS_WRITE) {
        rc = zorbel3BtreeCommitPhaseOne(btree, nullptr);
      }
    }
    for (int i = 0; i < db->dbCount && rc == ZORBEL_OK; i++) {
      Btree* btree = db->dbs[i].btree;
      if (btree != nullptr && zorbel3BtreeTxnState(btree) != TRANS_NONE) {
        rc = zorbel3BtreeCommitPhaseTwo(btree, false);
      }
    }
    // TODO: commit the virtual tables of the transaction once they exist.
    return rc;
  }
  return commitWithMasterJournal(db);
}

// Releases (or, with `rollback`, rolls back) the statement journal of
// `program`. Returns the statement's code, which a failure replaces.
int closeStatementJournal(Vdbe* program, bool rollback) {
  zorbel3* db = program->db;
  int rc = ZORBEL_OK;
  if (program->statementId == 0) return ZORBEL_OK;
  const int savepoint = program->statementId - 1;
  for (int i = 0; i < db->dbCount; i++) {
    Btree* btree = db->dbs[i].btree;
    if (btree == nullptr || zorbel3BtreeTxnState(btree) != TRANS_WRITE) continue;
    int step = ZORBEL_OK;
    if (rollback) step = zorbel3BtreeSavepoint(btree, BTREE_SAVEPOINT_ROLLBACK, savepoint);
    if (step == ZORBEL_OK) step = zorbel3BtreeSavepoint(btree, BTREE_SAVEPOINT_RELEASE, savepoint);
    if (rc == ZORBEL_OK) rc = step;
  }
  db->stmtJournalCount--;
  program->statementId = 0;
  // TODO: release or roll back the virtual tables' statement savepoint too
  // once virtual tables exist.
  if (rollback) {
    db->deferredViolations = program->savedDeferredCons;
    db->deferredImmViolations = program->savedDeferredImmCons;
  }
  return rc;
}

bool isPrimary(int code, int primary) { return (code & 0xFF) == primary; }

// The whole transaction goes: rolled back with "abort due to ROLLBACK" for
// the other statements of the connection, savepoints closed, autocommit
// restored.
void rollbackTransaction(Vdbe* program) {
  zorbel3* db = program->db;
  zorbel3RollbackAll(db, ZORBEL_ABORT_ROLLBACK);
  zorbel3ExpireOtherWriters(program);
  zorbel3CloseSavepoints(db);
  db->autoCommit = 1;
  program->changeCount = 0;
}

}  // namespace

void zorbel3ExpireOtherWriters(Vdbe* self) {
  for (Vdbe* other = self->db->stmtList; other != nullptr; other = other->next) {
    if (other != self && other->magic == kVdbeMagicRun && other->pc >= 0 && !other->readOnly) {
      other->expired = 1;
    }
  }
}

void zorbel3RollbackAll(zorbel3* db, int tripCode) {
  zorbel3VdbeUnparkCursors(db);
  zorbel3BeginBenignMalloc();
  zorbel3BtreeEnterAll(db);
  const bool schemaChanged = (db->flags & kFlagSchemaChanged) != 0 && !db->initState.busy;
  bool inTransaction = false;
  for (int i = 0; i < db->dbCount; i++) {
    Btree* btree = db->dbs[i].btree;
    if (btree == nullptr) continue;
    if (zorbel3BtreeTxnState(btree) != TRANS_NONE) inTransaction = true;
    zorbel::ignoreResult(zorbel3BtreeRollback(btree, tripCode, !schemaChanged));  // undone anyway
  }
  // TODO: roll back the virtual tables of the transaction once they exist.
  zorbel3EndBenignMalloc();
  if (schemaChanged) {
    zorbel3ExpirePreparedStatements(db, 0);
    zorbel3ResetAllSchemasOfConnection(db);
  }
  zorbel3BtreeLeaveAll(db);
  db->deferredViolations = 0;
  db->deferredImmViolations = 0;
  db->flags &= ~kFlagDeferForeignKeys;
  if (db->rollbackCallback != nullptr && (inTransaction || db->autoCommit == 0)) {
    db->rollbackCallback(db->rollbackArg);
  }
}

int zorbel3VdbeHalt(Vdbe* program) {
  zorbel3* db = program->db;
  if (db->oomRaised) program->rc = ZORBEL_NOMEM;
  if (program->magic != kVdbeMagicRun) {
    // A program halted already has released everything but the cursors it
    // parked, which stay for its next run.
    if (program->magic != kVdbeMagicHalt) zorbel3VdbeCloseCursorsAndFrames(program);
    return ZORBEL_OK;
  }
  // A successful run of a writer inside an explicit transaction leaves the
  // transaction open whatever follows below, so its table cursors may stay
  // open for the next run: a loop of single-row inserts through one
  // statement then appends without opening a cursor and descending the tree
  // every time. Any other program that runs first closes them
  // (zorbel3VdbeUnparkCursors), as does every rollback.
  const bool mayPark = program->pc >= 0 && program->rc == ZORBEL_OK && db->autoCommit == 0 &&
                       !program->readOnly && program->fkConstraintCount == 0;
  const bool parked = vdbeCloseCursorsAndFramesParking(program, mayPark);

  if (program->pc >= 0 && program->isReader) {
    zorbel3BtreeEnterAll(db);
    const int code = program->rc;
    const bool severe = isPrimary(code, ZORBEL_NOMEM) || isPrimary(code, ZORBEL_IOERR) ||
                        isPrimary(code, ZORBEL_INTERRUPT) || isPrimary(code, ZORBEL_FULL);
    // What becomes of the statement journal: 0 nothing, else released or
    // rolled back.
    int statementOp = 0;
    if (severe && !(program->readOnly && isPrimary(code, ZORBEL_INTERRUPT))) {
      if ((isPrimary(code, ZORBEL_NOMEM) || isPrimary(code, ZORBEL_FULL)) &&
          program->usesStmtJournal) {
        statementOp = BTREE_SAVEPOINT_ROLLBACK;
      } else {
        rollbackTransaction(program);
      }
    }
    if (program->rc == ZORBEL_OK) zorbel::ignoreResult(checkForeignKeys(program, false));

    // TODO: an inconsistent virtual-table transaction also keeps the
    // transaction open, once virtual tables exist.
    const int writers = program->readOnly ? 0 : 1;
    if (db->autoCommit != 0 && db->writingStmts == writers) {
      if (program->rc == ZORBEL_OK || (program->errorAction == kActionFail && !severe)) {
        int rc = checkForeignKeys(program, true);
        if (rc != ZORBEL_OK) {
          if (program->readOnly) {
            zorbel3BtreeLeaveAll(db);
            return ZORBEL_ERROR;
          }
          rc = kConstraintForeignKey;
        } else {
          rc = vdbeCommit(db);
        }
        if (rc == ZORBEL_BUSY && program->readOnly) {
          zorbel3BtreeLeaveAll(db);
          return ZORBEL_BUSY;
        }
        if (rc != ZORBEL_OK) {
          program->rc = rc;
          zorbel3RollbackAll(db, ZORBEL_OK);
          program->changeCount = 0;
        } else {
          db->deferredViolations = 0;
          db->deferredImmViolations = 0;
          db->flags &= ~(kFlagDeferForeignKeys | kFlagSchemaChanged);
        }
      } else {
        zorbel3RollbackAll(db, ZORBEL_OK);
        program->changeCount = 0;
      }
      db->stmtJournalCount = 0;
    } else if (statementOp == 0) {
      // Inside an explicit transaction, or with other writers: only this
      // statement's work is settled.
      if (program->rc == ZORBEL_OK || program->errorAction == kActionFail) {
        statementOp = BTREE_SAVEPOINT_RELEASE;
      } else if (program->errorAction == OE_Abort) {
        statementOp = BTREE_SAVEPOINT_ROLLBACK;
      } else {
        rollbackTransaction(program);
      }
    }
    if (statementOp != 0) {
      int rc = closeStatementJournal(program, statementOp == BTREE_SAVEPOINT_ROLLBACK);
      if (rc != ZORBEL_OK) {
        if (program->rc == ZORBEL_OK || isPrimary(program->rc, ZORBEL_CONSTRAINT)) {
          program->rc = rc;
          zorbel3DbFree(db, program->errMsg);
          program->errMsg = nullptr;
        }
        rollbackTransaction(program);
      }
    }
    const bool rolledBackStatement = statementOp == BTREE_SAVEPOINT_ROLLBACK;

    if (program->changeCountOn) {
      if (rolledBackStatement) {
        db->changeCount = 0;
      } else {
        db->changeCount = program->changeCount;
        db->totalChanges += program->changeCount;
      }
      program->changeCount = 0;
    }
    zorbel3BtreeLeaveAll(db);
  }

  if (parked) {
    if (program->rc == ZORBEL_OK && db->autoCommit == 0) {
      if (db->parkedProgram != program) zorbel3VdbeUnparkCursors(db);
      db->parkedProgram = program;
      program->cursorsParked = 1;
    } else {
      // Settling the statement failed (and rolled back): nothing stays open.
      vdbeCloseCursorArray(program);
      vdbeReleaseMemArray(program->mem, program->memCount);
    }
  }

  if (program->pc >= 0) {
    db->activeStmts--;
    if (!program->readOnly) db->writingStmts--;
    if (program->isReader) db->readingStmts--;
  }
  program->magic = kVdbeMagicHalt;
  if (db->oomRaised) program->rc = ZORBEL_NOMEM;
  return program->rc == ZORBEL_BUSY ? ZORBEL_BUSY : ZORBEL_OK;
}
