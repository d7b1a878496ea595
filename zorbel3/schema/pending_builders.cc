// Placeholders for the statement builders of schema/ until they are built.
//
// Every placeholder frees what it was given (the grammar reports the call to
// its tests before, parse/builder_calls.cc). The builders that finish a statement (zorbel3EndTable,
// zorbel3CreateView, zorbel3DropTable, ...) then record "<statement> is not
// supported yet"; the pieces that run while a statement is still being parsed
// (zorbel3StartTable, the column and constraint builders, the first half of
// ALTER TABLE ... ADD COLUMN, the virtual-table argument collection) record
// nothing, so that the whole statement is parsed and its trees are built
// before it fails.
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

// TODO: the catalog objects (Table, Column, Index, ForeignKey) and the CREATE
// TABLE code are not built yet; the pieces below only free what they are given and
// zorbel3EndTable fails the statement.
void zorbel3StartTable(ParseContext* /*parse*/, const Token* /*name1*/, const Token* /*name2*/,
                       int /*isTemp*/, int /*isView*/, int /*isVirtual*/, int /*noError*/) {}

void zorbel3AddColumn(ParseContext* /*parse*/, const Token* /*name*/, const Token* /*type*/) {}

void zorbel3AddNotNull(ParseContext* /*parse*/, int /*onError*/) {}

void zorbel3AddDefaultValue(ParseContext* parse, Expr* expr, const char* /*start*/,
                            const char* /*end*/) {
  zorbel3ExprDelete(parse->db, expr);
}

void zorbel3AddPrimaryKey(ParseContext* parse, ExprList* columns, int /*onError*/,
                          int /*autoIncrement*/, int /*sortOrder*/) {
  zorbel3ExprListDelete(parse->db, columns);
}

void zorbel3AddCheckConstraint(ParseContext* parse, Expr* expr) {
  zorbel3ExprDelete(parse->db, expr);
}

void zorbel3AddCollateType(ParseContext* /*parse*/, const Token* /*name*/) {}

void zorbel3CreateForeignKey(ParseContext* parse, ExprList* fromColumns, const Token* /*toTable*/,
                             ExprList* toColumns, int /*actions*/) {
  zorbel3ExprListDelete(parse->db, fromColumns);
  zorbel3ExprListDelete(parse->db, toColumns);
}

void zorbel3DeferForeignKey(ParseContext* /*parse*/, int /*isDeferred*/) {}

void zorbel3EndTable(ParseContext* parse, const Token* /*columnsEnd*/, const Token* /*end*/,
                     int /*options*/, const Select* /*select*/) {
  zorbel3PendingStatement(parse, "CREATE TABLE");
}

// TODO: CREATE VIEW (the view's Table and catalog row) and DROP TABLE/VIEW are
// not built yet. The refusal of host parameters needs no catalog and is made
// here already: a view's SELECT is compiled again whenever the view is used,
// long after the values bound to this statement are gone.
void zorbel3CreateView(ParseContext* parse, const Token* /*begin*/, const Token* /*name1*/,
                       const Token* /*name2*/, ExprList* columns, Select* select, int /*isTemp*/,
                       int /*noError*/) {
  if (parse->builder.varCount > 0 && parse->errorCount == 0) {
    zorbel3ErrorMsg(parse, "parameters are not allowed in views");
  }
  zorbel3ExprListDelete(parse->db, columns);
  zorbel3SelectDelete(parse->db, select);
  zorbel3PendingStatement(parse, "CREATE VIEW");
}

void zorbel3DropTable(ParseContext* parse, SrcList* name, int isView, int /*ifExists*/) {
  zorbel3SrcListDelete(parse->db, name);
  zorbel3PendingStatement(parse, isView ? "DROP VIEW" : "DROP TABLE");
}

// TODO: indexes (CREATE INDEX, constraint indexes, DROP INDEX, REINDEX) are
// not built yet. A constraint index is part of a CREATE TABLE, which fails at
// zorbel3EndTable, so only CREATE INDEX itself records the error here.
void zorbel3CreateIndex(ParseContext* parse, const Token* /*name1*/, const Token* /*name2*/,
                        SrcList* table, ExprList* columns, int /*onError*/, const Token* /*start*/,
                        Expr* where, int /*sortOrder*/, int /*ifNotExists*/, int kind) {
  zorbel3SrcListDelete(parse->db, table);
  zorbel3ExprListDelete(parse->db, columns);
  zorbel3ExprDelete(parse->db, where);
  if (kind == kIndexKindCreated) zorbel3PendingStatement(parse, "CREATE INDEX");
}

void zorbel3DropIndex(ParseContext* parse, SrcList* name, int /*ifExists*/) {
  zorbel3SrcListDelete(parse->db, name);
  zorbel3PendingStatement(parse, "DROP INDEX");
}

void zorbel3Reindex(ParseContext* parse, const Token* /*name1*/, const Token* /*name2*/) {
  zorbel3PendingStatement(parse, "REINDEX");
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
