// Statement preparation: zorbel3LockAndPrepare with its one retry after a
// schema change, the compiler proper (parsing into a fresh parse context, the
// cookie re-check after a failed lookup, the EXPLAIN columns, the saved SQL
// text), recompilation of an expired statement, the finishing code of every
// program (Halt and the head of transactions, cookie checks and table locks),
// what code generators record (cookie checks, write marks, table locks), and
// nested parses of generated SQL.
#include <bit>
#include <cstdarg>
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"

namespace {

// Holds every B-tree mutex of the connection for a compilation, unless the
// connection shares no cache.
class CompileLocks {
 public:
  explicit CompileLocks(zorbel3* db) : db_(db) {
    if (db_->skipBtreeMutex == 0) zorbel3BtreeEnterAll(db_);
  }
  ~CompileLocks() {
    if (db_->skipBtreeMutex == 0) zorbel3BtreeLeaveAll(db_);
  }
  CompileLocks(const CompileLocks&) = delete;
  CompileLocks& operator=(const CompileLocks&) = delete;

 private:
  zorbel3* db_;
};

// After a name lookup failed: every database whose stored schema cookie no
// longer matches its loaded catalog has the catalog reset and the parse's
// result becomes ZORBEL_SCHEMA, so that the statement is compiled again.
void checkSchemaCookies(ParseContext* parse) {
  zorbel3* db = parse->db;
  for (int slot = 0; slot < db->dbCount; slot++) {
    Btree* btree = db->dbs[slot].btree;
    if (btree == nullptr) continue;
    bool opened = false;
    if (zorbel3BtreeTxnState(btree) == TRANS_NONE) {
      int rc = zorbel3BtreeBeginTrans(btree, 0);
      if (rc == ZORBEL_NOMEM || rc == ZORBEL_IOERR_NOMEM) zorbel3OomFault(db);
      if (rc != ZORBEL_OK) return;
      opened = true;
    }
    uint32_t cookie = 0;
    zorbel3BtreeGetMeta(btree, kMetaSchemaCookie, &cookie);
    if (static_cast<int>(cookie) != db->dbs[slot].schema->cookie) {
      zorbel3ResetOneSchema(db, slot);
      parse->rc = ZORBEL_SCHEMA;
    }
    if (opened) zorbel::ignoreResult(zorbel3BtreeCommit(btree));  // a read transaction
  }
}

// Names of the result columns of EXPLAIN and of EXPLAIN QUERY PLAN.
constexpr const char* kExplainColumns[] = {"addr",     "opcode", "p1",   "p2",
                                           "p3",       "p4",     "p5",   "comment",
                                           "selectid", "order",  "from", "detail"};

void setExplainColumns(Vdbe* program, int explain) {
  const int first = explain == 2 ? 8 : 0;
  const int last = explain == 2 ? 12 : 8;
  zorbel3VdbeSetNumCols(program, last - first);
  for (int i = first; i < last; i++) {
    zorbel::ignoreResult(  // an allocation failure is the connection's fault, seen below
        zorbel3VdbeSetColName(program, i - first, 0, kExplainColumns[i], ZORBEL_STATIC));
  }
}

// The compiler proper, run by zorbel3LockAndPrepare under the locks.
int prepareOnce(zorbel3* db, const char* sql, int byteCount, int keepSql, Vdbe* reprepare,
                zorbel3_stmt** stmt, const char** tail) {
  ParseContext parse;
  zorbel3ParseInit(&parse, db);
  parse.reprepare = reprepare;
  int rc = ZORBEL_OK;
  char* message = nullptr;

  // A catalog another connection of a shared cache is writing cannot be read.
  for (int slot = 0; slot < db->dbCount; slot++) {
    Btree* btree = db->dbs[slot].btree;
    if (btree == nullptr) continue;
    rc = zorbel3BtreeSchemaLocked(btree);
    if (rc != ZORBEL_OK) {
      zorbel3ErrorWithMsg(db, rc, "database schema is locked: %s", db->dbs[slot].name);
      zorbel3ParserReset(&parse);
      return zorbel3ApiExit(db, rc);
    }
  }
  // TODO: release the connection's pending virtual-table unlock list once
  // virtual tables exist; nothing fills it before then.

  if (byteCount >= 0 && (byteCount == 0 || sql[byteCount - 1] != 0)) {
    if (byteCount > db->aLimit[ZORBEL_LIMIT_SQL_LENGTH]) {
      zorbel3ErrorWithMsg(db, ZORBEL_TOOBIG, "statement too long");
      zorbel3ParserReset(&parse);
      return zorbel3ApiExit(db, ZORBEL_TOOBIG);
    }
    char* copy = zorbel3DbStrNDup(db, sql, static_cast<uint64_t>(byteCount));
    if (copy != nullptr) {
      zorbel::ignoreResult(zorbel3RunParser(&parse, copy, &message));  // parse.rc tells
      parse.tail = sql + (parse.tail - copy);
      zorbel3DbFree(db, copy);
    } else {
      parse.tail = sql + byteCount;
    }
  } else {
    zorbel::ignoreResult(zorbel3RunParser(&parse, sql, &message));  // parse.rc tells
  }
  if (parse.rc == ZORBEL_DONE) parse.rc = ZORBEL_OK;
  if (parse.checkSchema != 0) checkSchemaCookies(&parse);
  if (db->oomRaised) parse.rc = ZORBEL_NOMEM;
  if (tail != nullptr) *tail = parse.tail;
  rc = parse.rc;

  Vdbe* program = parse.vdbe;
  if (rc == ZORBEL_OK && program != nullptr && parse.explain != 0) {
    setExplainColumns(program, parse.explain);
  }
  if (program != nullptr && !db->initState.busy && reprepare == nullptr) {
    // A recompiled program keeps the text of the one it replaces (swap).
    program->sql = zorbel3DbStrNDup(db, sql, static_cast<uint64_t>(parse.tail - sql));
    program->prepareV2 = static_cast<uint8_t>(keepSql != 0);
  }
  if (program != nullptr && (rc != ZORBEL_OK || db->oomRaised)) {
    zorbel3VdbeDelete(program);
    program = nullptr;
  }
  parse.vdbe = nullptr;
  *stmt = reinterpret_cast<zorbel3_stmt*>(program);
  if (message != nullptr) {
    zorbel3ErrorWithMsg(db, rc, "%s", message);
    zorbel3DbFree(db, message);
  } else {
    zorbel3Error(db, rc);
  }
  zorbel3ParserReset(&parse);
  return zorbel3ApiExit(db, rc);
}

}  // namespace

int zorbel3LockAndPrepare(zorbel3* db, const char* sql, int byteCount, int keepSql, Vdbe* reprepare,
                          zorbel3_stmt** stmt, const char** tail) {
  *stmt = nullptr;
  if (!zorbel3SafetyCheckOk(db) || sql == nullptr) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  CompileLocks locks(db);
  int rc = prepareOnce(db, sql, byteCount, keepSql, reprepare, stmt, tail);
  if (rc == ZORBEL_SCHEMA) {
    // The catalogs were reset by the cookie check: once more, on fresh ones.
    zorbel::ignoreResult(zorbel3_finalize(*stmt));  // null after a failure
    *stmt = nullptr;
    rc = prepareOnce(db, sql, byteCount, keepSql, reprepare, stmt, tail);
  }
  return rc;
}

int zorbel3Reprepare(Vdbe* program) {
  zorbel3* db = program->db;
  zorbel3_stmt* fresh = nullptr;
  int rc =
      zorbel3LockAndPrepare(db, program->sql, -1, program->prepareV2, program, &fresh, nullptr);
  if (rc != ZORBEL_OK) {
    if (rc == ZORBEL_NOMEM) zorbel3OomFault(db);
    return rc;
  }
  auto* replacement = reinterpret_cast<Vdbe*>(fresh);
  // The caller's handle now holds the new program; the old one, left in
  // `replacement`, gives up its bound values and goes.
  zorbel3VdbeSwap(replacement, program);
  zorbel3TransferBindings(replacement, program);
  zorbel3VdbeResetStepResult(replacement);
  zorbel3VdbeFinalizeProgram(replacement);
  return ZORBEL_OK;
}

// ---------------------------------------------------------------------------
// What code generators record

void zorbel3CodeVerifySchema(ParseContext* parse, int slot) {
  ParseContext* top = parse->outermost != nullptr ? parse->outermost : parse;
  const uint32_t bit = uint32_t{1} << slot;
  if ((top->cookieMask & bit) != 0) return;
  top->cookieMask |= bit;
  if (slot == 1) zorbel::ignoreResult(zorbel3OpenTempDatabase(top));  // errors are in `top`
}

void zorbel3CodeVerifyNamedSchema(ParseContext* parse, const char* database) {
  zorbel3* db = parse->db;
  for (int slot = 0; slot < db->dbCount; slot++) {
    const DbEntry& entry = db->dbs[slot];
    if (entry.btree == nullptr) continue;
    if (database == nullptr || zorbel3_stricmp(database, entry.name) == 0) {
      zorbel3CodeVerifySchema(parse, slot);
    }
  }
}

void zorbel3BeginWriteOperation(ParseContext* parse, int statementJournal, int slot) {
  ParseContext* top = parse->outermost != nullptr ? parse->outermost : parse;
  zorbel3CodeVerifySchema(parse, slot);
  top->writeMask |= uint32_t{1} << slot;
  top->builder.isMultiWrite |= static_cast<uint8_t>(statementJournal != 0);
}

void zorbel3ChangeCookie(ParseContext* parse, int slot) {
  zorbel3* db = parse->db;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  zorbel::ignoreResult(zorbel3VdbeAddOp3(program, OP_SetCookie, slot, kMetaSchemaCookie,
                                         db->dbs[slot].schema->cookie + 1));
}

void zorbel3TableLock(ParseContext* parse, int slot, int rootPage, uint8_t isWriteLock,
                      const char* tableName) {
  zorbel3* db = parse->db;
  if (slot == 1 || db->dbs[slot].btree == nullptr || !zorbel3BtreeSharable(db->dbs[slot].btree)) {
    return;
  }
  ParseContext* top = parse->outermost != nullptr ? parse->outermost : parse;
  for (int i = 0; i < top->tableLockCount; i++) {
    TableLockEntry& entry = top->tableLocks[i];
    if (entry.database == slot && entry.rootPage == rootPage) {
      entry.isWriteLock |= isWriteLock;
      return;
    }
  }
  auto* grown = static_cast<TableLockEntry*>(
      zorbel3DbRealloc(db, top->tableLocks,
                       (static_cast<uint64_t>(top->tableLockCount) + 1) * sizeof(TableLockEntry)));
  if (grown == nullptr) {
    zorbel3DbFree(db, top->tableLocks);
    top->tableLocks = nullptr;
    top->tableLockCount = 0;
    zorbel3OomFault(db);
    return;
  }
  top->tableLocks = grown;
  grown[top->tableLockCount++] = TableLockEntry{slot, rootPage, isWriteLock, tableName};
}

// ---------------------------------------------------------------------------
// The end of a statement

void zorbel3FinishCoding(ParseContext* parse) {
  zorbel3* db = parse->db;
  if (parse->nested > 0) return;
  if (db->oomRaised || parse->errorCount > 0) {
    if (parse->rc == ZORBEL_OK) parse->rc = ZORBEL_ERROR;
    return;
  }
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program != nullptr) {
    zorbel::ignoreResult(zorbel3VdbeAddOp0(program, OP_Halt));
    if (!db->oomRaised && (parse->cookieMask != 0 || parse->constantExprs != nullptr)) {
      // The head: Init jumps here, the head ends with a jump back to the body.
      zorbel3VdbeJumpHere(program, 0);
      for (int slot = 0; slot < db->dbCount && slot < 32; slot++) {
        if ((parse->cookieMask & (uint32_t{1} << slot)) == 0) continue;
        zorbel3VdbeUsesBtree(program, slot);
        const Schema* schema = db->dbs[slot].schema;
        zorbel::ignoreResult(zorbel3VdbeAddOp4Int(program, OP_Transaction, slot,
                                                  static_cast<int>((parse->writeMask >> slot) & 1),
                                                  schema->cookie, schema->generation));
        if (!db->initState.busy) zorbel3VdbeChangeP5(program, 1);
      }
      // TODO: one VBegin per pending virtual-table lock once virtual tables
      // exist; nothing adds one before then.
      for (int i = 0; i < parse->tableLockCount; i++) {
        const TableLockEntry& entry = parse->tableLocks[i];
        zorbel::ignoreResult(zorbel3VdbeAddOp4(program, OP_TableLock, entry.database,
                                               entry.rootPage, entry.isWriteLock, entry.tableName,
                                               P4_TEXT_STATIC));
      }
      zorbel3AutoincPrologue(parse);
      zorbel3CodeFactoredConstants(parse);
      zorbel::ignoreResult(zorbel3VdbeAddOp2(program, OP_Goto, 0, 1));
    }
  }
  if (program != nullptr && parse->errorCount == 0 && !db->oomRaised) {
    if (parse->autoincrements != nullptr && parse->builder.cursorCount == 0) {
      parse->builder.cursorCount = 1;
    }
    zorbel3VdbeMakeReady(program, &parse->builder);
    parse->rc = ZORBEL_DONE;
  } else {
    parse->rc = ZORBEL_ERROR;
  }
}

// ---------------------------------------------------------------------------
// Nested parses

void zorbel3NestedParse(ParseContext* parse, const char* format, ...) {
  zorbel3* db = parse->db;
  if (parse->errorCount > 0) return;
  va_list args;
  va_start(args, format);
  char* sql = zorbel3VMPrintf(db, format, args);
  va_end(args);
  if (sql == nullptr) return;  // out of memory: the connection's fault fails the statement

  // The statement fields run from lastToken to the end of the record; the
  // builder's parameter count and names belong to them too.
  constexpr size_t kStart = offsetof(ParseContext, lastToken);
  constexpr size_t kBytes = sizeof(ParseContext) - kStart;
  alignas(ParseContext) unsigned char saved[kBytes];
  std::memcpy(saved, reinterpret_cast<unsigned char*>(parse) + kStart, kBytes);
  const int savedVarCount = parse->builder.varCount;
  VList* savedVarNames = parse->builder.varNames;
  std::memset(reinterpret_cast<unsigned char*>(parse) + kStart, 0, kBytes);
  parse->builder.varCount = 0;
  parse->builder.varNames = nullptr;

  parse->nested++;
  // The engine's own statements are not the user's actions: the statement
  // that makes them asked the authorizer for what it does, and an answer to
  // ignore part of a catalog write would leave the catalog malformed.
  auto* savedAuth = db->authCallback;
  db->authCallback = nullptr;
  char* message = nullptr;
  zorbel::ignoreResult(zorbel3RunParser(parse, sql, &message));  // counted in parse
  db->authCallback = savedAuth;
  zorbel3DbFree(db, message);
  zorbel3ParseReleaseDefinitions(parse);
  zorbel3DbFree(db, parse->builder.varNames);
  zorbel3DbFree(db, sql);
  std::memcpy(reinterpret_cast<unsigned char*>(parse) + kStart, saved, kBytes);
  parse->builder.varCount = savedVarCount;
  parse->builder.varNames = savedVarNames;
  parse->nested--;
}
