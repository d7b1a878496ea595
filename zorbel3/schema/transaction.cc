// The transaction statements: BEGIN, COMMIT (and END), ROLLBACK, SAVEPOINT,
// RELEASE and ROLLBACK TO, and the compile side of VACUUM.
//
// Each compiles to a few instructions whose run-time behaviour belongs to the
// interpreter: AutoCommit ends or starts the explicit transaction (with the
// messages "cannot start a transaction within a transaction", "cannot commit -
// no transaction is active", ...), Savepoint keeps the connection's savepoint
// stack, Vacuum rebuilds the file. None of them checks a schema cookie: they
// read no catalog.
#include "zorbel3/api/connection.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"

namespace {

// Kinds of the Transaction instruction (P2).
constexpr int kTransactionWrite = 1;
constexpr int kTransactionExclusive = 2;

// Emits AutoCommit `autoCommit`, `rollback` after the TRANSACTION check with
// `verb`; nothing when the authorizer refuses.
void codeAutoCommit(ParseContext* parse, const char* verb, int autoCommit, int rollback) {
  if (zorbel3AuthCheck(parse, ZORBEL_TRANSACTION, verb, nullptr, nullptr) != ZORBEL_OK) return;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  zorbel::ignoreResult(zorbel3VdbeAddOp2(program, OP_AutoCommit, autoCommit, rollback));
}

}  // namespace

void zorbel3BeginTransaction(ParseContext* parse, int kind) {
  zorbel3* db = parse->db;
  if (zorbel3AuthCheck(parse, ZORBEL_TRANSACTION, "BEGIN", nullptr, nullptr) != ZORBEL_OK) return;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  if (kind != TK_DEFERRED) {
    // IMMEDIATE and EXCLUSIVE take their locks now, on every open file; a
    // deferred transaction takes them at its first read or write.
    const int lock = kind == TK_EXCLUSIVE ? kTransactionExclusive : kTransactionWrite;
    for (int slot = 0; slot < db->dbCount && slot < 32; slot++) {
      zorbel::ignoreResult(zorbel3VdbeAddOp2(program, OP_Transaction, slot, lock));
      zorbel3VdbeUsesBtree(program, slot);
    }
  }
  zorbel::ignoreResult(zorbel3VdbeAddOp2(program, OP_AutoCommit, 0, 0));
}

void zorbel3CommitTransaction(ParseContext* parse) { codeAutoCommit(parse, "COMMIT", 1, 0); }

void zorbel3RollbackTransaction(ParseContext* parse) { codeAutoCommit(parse, "ROLLBACK", 1, 1); }

void zorbel3Savepoint(ParseContext* parse, int operation, const Token* name) {
  static constexpr const char* kVerbs[] = {"BEGIN", "RELEASE", "ROLLBACK"};
  static_assert(kSavepointBegin == 0 && kSavepointRelease == 1 && kSavepointRollback == 2);
  zorbel3* db = parse->db;
  char* savepoint = zorbel3NameFromToken(db, name);
  if (savepoint == nullptr) return;  // out of memory: the connection's fault fails the statement
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr || zorbel3AuthCheck(parse, ZORBEL_SAVEPOINT, kVerbs[operation], savepoint,
                                             nullptr) != ZORBEL_OK) {
    zorbel3DbFree(db, savepoint);
    return;
  }
  zorbel::ignoreResult(
      zorbel3VdbeAddOp4(program, OP_Savepoint, operation, 0, 0, savepoint, P4_TEXT_OWNED));
}

void zorbel3Vacuum(ParseContext* parse, const Token* name) {
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  int slot = 0;
  if (name != nullptr && name->length > 0) {
    // The name is a database name: as the first part of a two-part name it
    // must name an open database ("unknown database %T").
    const Token* unqualified = nullptr;
    slot = zorbel3TwoPartName(parse, name, name, &unqualified);
  }
  // The temporary database is rebuilt by nobody: it goes with the connection.
  if (slot < 0 || slot == 1 || parse->errorCount > 0) return;
  zorbel::ignoreResult(zorbel3VdbeAddOp1(program, OP_Vacuum, slot));
  zorbel3VdbeUsesBtree(program, slot);
}
