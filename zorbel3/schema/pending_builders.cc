// Placeholders for the statement builders of schema/ until they are built.
//
// Every placeholder frees what it was given (the grammar reports the call to
// its tests before, parse/builder_calls.cc). The builders that finish a
// statement (zorbel3Attach, ...) then record "<statement>
// is not supported yet"; the pieces that run while a statement is still being
// parsed (the first half of ALTER TABLE ... ADD COLUMN, the virtual-table
// argument collection) record nothing, so that the whole statement is parsed
// and its trees are built before it fails.
#include "zorbel3/api/connection.h"
#include "zorbel3/parse/parse.h"

// TODO: the transaction statements (authorisation, Transaction and AutoCommit
// code) are not built yet.
void zorbel3BeginTransaction(ParseContext* parse, int /*kind*/) {
  zorbel3PendingStatement(parse, "BEGIN");
}

void zorbel3CommitTransaction(ParseContext* parse) { zorbel3PendingStatement(parse, "COMMIT"); }

void zorbel3RollbackTransaction(ParseContext* parse) { zorbel3PendingStatement(parse, "ROLLBACK"); }

// TODO: savepoints (the Savepoint instruction and its authorisation) are not
// built yet.
void zorbel3Savepoint(ParseContext* parse, int operation, const Token* /*name*/) {
  static const char* const kKinds[] = {"SAVEPOINT", "RELEASE", "ROLLBACK TO"};
  zorbel3PendingStatement(parse, kKinds[operation >= 0 && operation <= 2 ? operation : 0]);
}

// TODO: ATTACH and DETACH (the attach and detach functions and their calls)
// are not built yet.
void zorbel3Attach(ParseContext* parse, Expr* file, Expr* schema, Expr* key) {
  zorbel3ExprDelete(parse->db, file);
  zorbel3ExprDelete(parse->db, schema);
  zorbel3ExprDelete(parse->db, key);
  zorbel3PendingStatement(parse, "ATTACH");
}

void zorbel3Detach(ParseContext* parse, Expr* schema) {
  zorbel3ExprDelete(parse->db, schema);
  zorbel3PendingStatement(parse, "DETACH");
}

// TODO: VACUUM is not built yet.
void zorbel3Vacuum(ParseContext* parse, const Token* /*name*/) {
  zorbel3PendingStatement(parse, "VACUUM");
}

// TODO: ALTER TABLE is not built yet.
void zorbel3AlterRenameTable(ParseContext* parse, SrcList* table, const Token* /*newName*/) {
  zorbel3SrcListDelete(parse->db, table);
  zorbel3PendingStatement(parse, "ALTER TABLE");
}

void zorbel3AlterBeginAddColumn(ParseContext* parse, SrcList* table) {
  zorbel3SrcListDelete(parse->db, table);
}

void zorbel3AlterFinishAddColumn(ParseContext* parse, const Token* /*definition*/) {
  zorbel3PendingStatement(parse, "ALTER TABLE");
}

// TODO: virtual tables (modules, the argument list of the Table, the catalog
// row) are not built yet; these belong to the virtual-table layer when it
// lands.
void zorbel3VtabBeginParse(ParseContext* /*parse*/, const Token* /*name1*/, const Token* /*name2*/,
                           const Token* /*module*/, int /*ifNotExists*/) {}

void zorbel3VtabArgInit(ParseContext* /*parse*/) {}

void zorbel3VtabArgExtend(ParseContext* /*parse*/, const Token* /*token*/) {}

void zorbel3VtabFinishParse(ParseContext* parse, const Token* /*end*/) {
  zorbel3PendingStatement(parse, "CREATE VIRTUAL TABLE");
}
