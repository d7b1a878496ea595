// ATTACH and DETACH.
//
// Both statements compile into the call of an internal SQL function, so that
// the file name and the database name may be any expression (a parameter, a
// concatenation) and are only known when the statement runs: ATTACH calls
// "zorbel_attach" (file, name, key) and DETACH "zorbel_detach" (name). The
// two definitions are not in the function registry, so SQL text cannot call
// them by name. Their errors are the function's error, which ends the
// statement with that message.
#include <cstring>

#include "zorbel3/api/api.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"

namespace {

// Pager flags of every attached file: synchronous FULL, plus the
// connection's full-fsync, checkpoint-full-fsync and cache-spill bits.
constexpr unsigned kAttachedSyncFlags = PAGER_SYNCHRONOUS_FULL;
constexpr uint32_t kInheritedPagerFlags = 0x38;
constexpr uint8_t kAttachedSafetyLevel = 3;

// DETACH's messages are cut to this many bytes, terminator included.
constexpr int kDetachMessageBytes = 128;

// The text of argument `value`, or "" for NULL.
const char* argumentText(zorbel3_value* value) {
  const auto* text = reinterpret_cast<const char*>(zorbel3_value_text(value));
  return text != nullptr ? text : "";
}

// A new slot at the end of the connection's database list, zeroed, or null
// when out of memory. The two built-in slots move to the heap the first time.
DbEntry* growDatabaseList(zorbel3* db) {
  DbEntry* grown = nullptr;
  const auto bytes = (static_cast<uint64_t>(db->dbCount) + 1) * sizeof(DbEntry);
  if (db->dbs == db->builtinDbs) {
    grown = static_cast<DbEntry*>(zorbel3DbMallocRaw(db, bytes));
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, db->builtinDbs, sizeof(db->builtinDbs));
  } else {
    grown = static_cast<DbEntry*>(zorbel3DbRealloc(db, db->dbs, bytes));
    if (grown == nullptr) return nullptr;
  }
  db->dbs = grown;
  DbEntry* slot = &grown[db->dbCount];
  std::memset(slot, 0, sizeof(DbEntry));
  return slot;
}

// Opens the file of slot `slot` (already counted) and loads the catalogs.
// On failure *message may receive a message (connection memory).
int openAttached(zorbel3* db, int slot, const char* file, const char* name, char** message) {
  zorbel::ParsedUri parsed{};
  int rc =
      zorbel3ParseUri(db->vfs != nullptr ? db->vfs->zName : nullptr, file, db->openFlags, &parsed);
  if (rc != ZORBEL_OK) {
    if (parsed.errorMessage != nullptr) {
      *message = zorbel3MPrintf(db, "%s", parsed.errorMessage);
      zorbel3_free(parsed.errorMessage);
    }
    return rc;
  }
  DbEntry* entry = &db->dbs[slot];
  rc = zorbel3BtreeOpen(parsed.vfs, parsed.fileName, db, &entry->btree, 0,
                        static_cast<int>(parsed.flags | ZORBEL_OPEN_MAIN_DB));
  zorbel3_free(parsed.fileName);
  if (rc == ZORBEL_CONSTRAINT) {
    // This connection shares that file's cache already.
    *message = zorbel3MPrintf(db, "database is already attached");
    return ZORBEL_ERROR;
  }
  if (rc != ZORBEL_OK) return rc;

  zorbel3BtreeEnter(entry->btree);
  entry->schema = zorbel3SchemaGet(db, entry->btree);
  if (entry->schema == nullptr) {
    rc = ZORBEL_NOMEM;
  } else if (entry->schema->fileFormat != 0 && entry->schema->encoding != db->encoding) {
    *message =
        zorbel3MPrintf(db, "attached databases must use the same text encoding as main database");
    rc = ZORBEL_ERROR;
  }
  Pager* pager = zorbel3BtreePager(entry->btree);
  zorbel::ignoreResult(zorbel3PagerSetLockingMode(pager, db->lockModeDefault));
  zorbel::ignoreResult(
      zorbel3BtreeSecureDelete(entry->btree, zorbel3BtreeSecureDelete(db->dbs[0].btree, -1)));
  zorbel3BtreeSetPagerFlags(entry->btree, kAttachedSyncFlags | (db->flags & kInheritedPagerFlags));
  zorbel3BtreeLeave(entry->btree);
  entry->safetyLevel = kAttachedSafetyLevel;
  entry->name = zorbel3DbStrDup(db, name);
  if (rc == ZORBEL_OK && entry->name == nullptr) rc = ZORBEL_NOMEM;
  if (rc != ZORBEL_OK) return rc;

  zorbel3BtreeEnterAll(db);
  rc = zorbel3Init(db, message);
  zorbel3BtreeLeaveAll(db);
  return rc;
}

// zorbel_attach(file, name, key): attaches `file` as `name`. The key is
// accepted and not used: this engine does not encrypt.
void attachFunc(zorbel3_context* context, int /*argCount*/, zorbel3_value** args) {
  zorbel3* db = zorbel3_context_db_handle(context);
  const char* file = argumentText(args[0]);
  const char* name = argumentText(args[1]);
  if (db->dbCount >= db->aLimit[ZORBEL_LIMIT_ATTACHED] + 2) {
    char* message = zorbel3MPrintf(db, "too many attached databases - max %d",
                                   db->aLimit[ZORBEL_LIMIT_ATTACHED]);
    zorbel3_result_error(context, message != nullptr ? message : "out of memory", -1);
    zorbel3DbFree(db, message);
    return;
  }
  if (!db->autoCommit) {
    zorbel3_result_error(context, "cannot ATTACH database within transaction", -1);
    return;
  }
  for (int i = 0; i < db->dbCount; i++) {
    if (db->dbs[i].name != nullptr && zorbel3_stricmp(db->dbs[i].name, name) == 0) {
      char* message = zorbel3MPrintf(db, "database %s is already in use", name);
      zorbel3_result_error(context, message != nullptr ? message : "out of memory", -1);
      zorbel3DbFree(db, message);
      return;
    }
  }
  if (growDatabaseList(db) == nullptr) {
    zorbel3_result_error_nomem(context);
    return;
  }
  const int slot = db->dbCount++;
  char* message = nullptr;
  int rc = openAttached(db, slot, file, name, &message);
  if (rc == ZORBEL_OK) return;

  // Back to the list as it was; every catalog is read again on demand.
  DbEntry* entry = &db->dbs[slot];
  if (entry->btree != nullptr) {
    zorbel::ignoreResult(zorbel3BtreeClose(entry->btree));  // always succeeds
    entry->btree = nullptr;
    entry->schema = nullptr;
  }
  zorbel3ResetAllSchemasOfConnection(db);  // frees the slot, which has no B-tree now
  if (rc == ZORBEL_NOMEM || rc == ZORBEL_IOERR_NOMEM) {
    zorbel3OomFault(db);
    zorbel3DbFree(db, message);
    zorbel3_result_error_nomem(context);
    return;
  }
  if (message == nullptr) message = zorbel3MPrintf(db, "unable to open database: %s", file);
  zorbel3_result_error(context, message != nullptr ? message : "out of memory", -1);
  zorbel3DbFree(db, message);
  zorbel3_result_error_code(context, rc);
}

// zorbel_detach(name): closes the attached database `name`.
void detachFunc(zorbel3_context* context, int /*argCount*/, zorbel3_value** args) {
  zorbel3* db = zorbel3_context_db_handle(context);
  const char* name = argumentText(args[0]);
  char message[kDetachMessageBytes];
  int slot = -1;
  // The temporary database counts even before its file is opened, so that
  // DETACH temp is always refused as such.
  for (int i = 0; i < db->dbCount; i++) {
    if (zorbel3_stricmp(db->dbs[i].name, name) == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    zorbel3_snprintf(sizeof(message), message, "no such database: %s", name);
  } else if (slot < 2) {
    zorbel3_snprintf(sizeof(message), message, "cannot detach database %s", name);
  } else if (!db->autoCommit) {
    zorbel3_snprintf(sizeof(message), message, "cannot DETACH database within transaction");
  } else if (zorbel3BtreeTxnState(db->dbs[slot].btree) != TRANS_NONE ||
             zorbel3BtreeIsInBackup(db->dbs[slot].btree)) {
    zorbel3_snprintf(sizeof(message), message, "database %s is locked", name);
  } else {
    zorbel::ignoreResult(zorbel3BtreeClose(db->dbs[slot].btree));  // always succeeds
    db->dbs[slot].btree = nullptr;
    db->dbs[slot].schema = nullptr;
    // Temporary triggers may belong to tables of the file just closed: the
    // temporary catalog is read again before it is used.
    zorbel3ResetOneSchema(db, 1);
    zorbel3CollapseDatabaseArray(db);
    return;
  }
  zorbel3_result_error(context, message, -1);
}

// The two definitions; not in the registry, so not callable from SQL.
constinit Funcdef attachFuncdef = {3,          ZORBEL_UTF8, nullptr,         nullptr,
                                   attachFunc, nullptr,     "zorbel_attach", {nullptr}};
constinit Funcdef detachFuncdef = {1,          ZORBEL_UTF8, nullptr,         nullptr,
                                   detachFunc, nullptr,     "zorbel_detach", {nullptr}};

// Prepares one argument expression: a bare identifier is its own text (so
// ATTACH x AS y names the file "x" and the database "y"); anything else may
// not name a column. Returns 0, or 1 after an error.
int prepareArgument(ParseContext* parse, Expr* expr) {
  if (expr == nullptr) return 0;
  if (expr->op == TK_IDENTIFIER) {
    expr->op = TK_STRING_LITERAL;
    return 0;
  }
  return zorbel3ResolveStandaloneExpr(parse, expr);
}

// The code of ATTACH and DETACH: the call of `function` with `first`,
// `second` and `third` (null: NULL) as its last argCount arguments, after the
// authorization of `action` with `authArgument`'s text when it is a string.
// Takes over the three expressions.
void codeAttach(ParseContext* parse, int action, Funcdef* function, Expr* authArgument, Expr* first,
                Expr* second, Expr* third) {
  zorbel3* db = parse->db;
  Expr* expressions[3] = {first, second, third};
  bool ok = parse->errorCount == 0 && !db->oomRaised;
  for (Expr* expr : expressions) {
    if (ok && prepareArgument(parse, expr) != 0) ok = false;
  }
  if (ok) {
    const char* authText = authArgument != nullptr && authArgument->op == TK_STRING_LITERAL &&
                                   (authArgument->flags & kExprIntValue) == 0
                               ? authArgument->u.token
                               : nullptr;
    ok = zorbel3AuthCheck(parse, action, authText, nullptr, nullptr) == ZORBEL_OK;
  }
  Vdbe* program = ok ? zorbel3GetVdbe(parse) : nullptr;
  if (program != nullptr) {
    const int registers = zorbel3GetTempRange(parse, 4);
    for (int i = 0; i < 3; i++) zorbel3ExprCode(parse, expressions[i], registers + i);
    const int argCount = function->argCount;
    zorbel::ignoreResult(zorbel3VdbeAddOp4(program, OP_Function0, 0, registers + 3 - argCount,
                                           registers + 3, reinterpret_cast<const char*>(function),
                                           P4_FUNCTION));
    zorbel3VdbeChangeP5(program, static_cast<uint16_t>(argCount));
    // ATTACH leaves every other statement valid; after DETACH none may use
    // the database that went.
    zorbel::ignoreResult(zorbel3VdbeAddOp1(program, OP_Expire, action == ZORBEL_ATTACH ? 1 : 0));
  }
  for (Expr* expr : expressions) zorbel3ExprDelete(db, expr);
}

}  // namespace

void zorbel3Attach(ParseContext* parse, Expr* file, Expr* schema, Expr* key) {
  codeAttach(parse, ZORBEL_ATTACH, &attachFuncdef, file, file, schema, key);
}

void zorbel3Detach(ParseContext* parse, Expr* schema) {
  codeAttach(parse, ZORBEL_DETACH, &detachFuncdef, schema, nullptr, nullptr, schema);
}
