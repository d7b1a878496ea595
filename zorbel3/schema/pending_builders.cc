// Placeholders for the statement builders of schema/ until they are built,
// and the builder-call reports that the grammar's tests read.
//
// Every placeholder reports its call (schema/builders.h) and frees what it
// was given. The builders that finish a statement (zorbel3EndTable,
// zorbel3CreateView, zorbel3DropTable, ...) then record "<statement> is not
// supported yet"; the pieces that run while a statement is still being parsed
// (zorbel3StartTable, the column and constraint builders, the first half of
// ALTER TABLE ... ADD COLUMN, the virtual-table argument collection) record
// nothing, so that the whole statement is parsed and its trees are built
// before it fails.
#include "zorbel3/api/connection.h"
#include "zorbel3/query/query.h"
#include "zorbel3/schema/builders.h"
#include "zorbel3/schema/parse_context.h"

namespace {

// The installed report hook. Plain pointers: no constructor, no destructor.
BuilderCallHook gBuilderCallHook = nullptr;
void* gBuilderCallHookContext = nullptr;

}  // namespace

void zorbel3SetBuilderCallHook(BuilderCallHook hook, void* context) {
  gBuilderCallHook = hook;
  gBuilderCallHookContext = context;
}

void zorbel3ReportBuilderCall(const BuilderCall* call) {
  if (gBuilderCallHook != nullptr) gBuilderCallHook(gBuilderCallHookContext, call);
}

void zorbel3PendingStatement(ParseContext* parse, const char* kind) {
  if (parse->errorCount > 0 || parse->db->oomRaised) return;
  zorbel3ErrorMsg(parse, "%s is not supported yet", kind);
}

// TODO: the transaction statements (authorisation, Transaction and AutoCommit
// code) are not built yet.
void zorbel3BeginTransaction(ParseContext* parse, int kind) {
  zorbel::BuilderCallReport(parse, "zorbel3BeginTransaction").addInt("kind", kind);
  zorbel3PendingStatement(parse, "BEGIN");
}

void zorbel3CommitTransaction(ParseContext* parse) {
  zorbel::BuilderCallReport(parse, "zorbel3CommitTransaction");
  zorbel3PendingStatement(parse, "COMMIT");
}

void zorbel3RollbackTransaction(ParseContext* parse) {
  zorbel::BuilderCallReport(parse, "zorbel3RollbackTransaction");
  zorbel3PendingStatement(parse, "ROLLBACK");
}

// TODO: savepoints (the Savepoint instruction and its authorisation) are not
// built yet.
void zorbel3Savepoint(ParseContext* parse, int operation, const Token* name) {
  zorbel::BuilderCallReport(parse, "zorbel3Savepoint")
      .addInt("operation", operation)
      .add("name", name);
  static const char* const kKinds[] = {"SAVEPOINT", "RELEASE", "ROLLBACK TO"};
  zorbel3PendingStatement(parse, kKinds[operation >= 0 && operation <= 2 ? operation : 0]);
}

// TODO: the catalog objects (Table, Column, Index, ForeignKey) and the CREATE
// TABLE code are not built yet; the pieces below only report their calls and
// zorbel3EndTable fails the statement.
void zorbel3StartTable(ParseContext* parse, const Token* name1, const Token* name2, int isTemp,
                       int isView, int isVirtual, int noError) {
  zorbel::BuilderCallReport(parse, "zorbel3StartTable")
      .add("name1", name1)
      .add("name2", name2)
      .addInt("isTemp", isTemp)
      .addInt("isView", isView)
      .addInt("isVirtual", isVirtual)
      .addInt("noError", noError);
}

void zorbel3AddColumn(ParseContext* parse, const Token* name, const Token* type) {
  zorbel::BuilderCallReport(parse, "zorbel3AddColumn").add("name", name).add("type", type);
}

void zorbel3AddNotNull(ParseContext* parse, int onError) {
  zorbel::BuilderCallReport(parse, "zorbel3AddNotNull").addInt("onError", onError);
}

void zorbel3AddDefaultValue(ParseContext* parse, Expr* expr, const char* start, const char* end) {
  zorbel::BuilderCallReport(parse, "zorbel3AddDefaultValue")
      .add("expr", expr)
      .addText("text", start, end)
      .report();
  zorbel3ExprDelete(parse->db, expr);
}

void zorbel3AddPrimaryKey(ParseContext* parse, ExprList* columns, int onError, int autoIncrement,
                          int sortOrder) {
  zorbel::BuilderCallReport(parse, "zorbel3AddPrimaryKey")
      .add("columns", columns)
      .addInt("onError", onError)
      .addInt("autoIncrement", autoIncrement)
      .addInt("sortOrder", sortOrder)
      .report();
  zorbel3ExprListDelete(parse->db, columns);
}

void zorbel3AddCheckConstraint(ParseContext* parse, Expr* expr) {
  zorbel::BuilderCallReport(parse, "zorbel3AddCheckConstraint").add("expr", expr).report();
  zorbel3ExprDelete(parse->db, expr);
}

void zorbel3AddCollateType(ParseContext* parse, const Token* name) {
  zorbel::BuilderCallReport(parse, "zorbel3AddCollateType").add("name", name);
}

void zorbel3CreateForeignKey(ParseContext* parse, ExprList* fromColumns, const Token* toTable,
                             ExprList* toColumns, int actions) {
  zorbel::BuilderCallReport(parse, "zorbel3CreateForeignKey")
      .add("fromColumns", fromColumns)
      .add("toTable", toTable)
      .add("toColumns", toColumns)
      .addInt("actions", actions)
      .report();
  zorbel3ExprListDelete(parse->db, fromColumns);
  zorbel3ExprListDelete(parse->db, toColumns);
}

void zorbel3DeferForeignKey(ParseContext* parse, int isDeferred) {
  zorbel::BuilderCallReport(parse, "zorbel3DeferForeignKey").addInt("isDeferred", isDeferred);
}

void zorbel3EndTable(ParseContext* parse, const Token* columnsEnd, const Token* end, int options,
                     const Select* select) {
  zorbel::BuilderCallReport(parse, "zorbel3EndTable")
      .add("columnsEnd", columnsEnd)
      .add("end", end)
      .addInt("options", options)
      .add("select", select)
      .report();
  zorbel3PendingStatement(parse, "CREATE TABLE");
}

// TODO: CREATE VIEW (the view's Table and catalog row) and DROP TABLE/VIEW are
// not built yet. The refusal of host parameters needs no catalog and is made
// here already: a view's SELECT is compiled again whenever the view is used,
// long after the values bound to this statement are gone.
void zorbel3CreateView(ParseContext* parse, const Token* begin, const Token* name1,
                       const Token* name2, ExprList* columns, Select* select, int isTemp,
                       int noError) {
  zorbel::BuilderCallReport(parse, "zorbel3CreateView")
      .add("begin", begin)
      .add("name1", name1)
      .add("name2", name2)
      .add("columns", columns)
      .add("select", select)
      .addInt("isTemp", isTemp)
      .addInt("noError", noError)
      .report();
  if (parse->builder.varCount > 0 && parse->errorCount == 0) {
    zorbel3ErrorMsg(parse, "parameters are not allowed in views");
  }
  zorbel3ExprListDelete(parse->db, columns);
  zorbel3SelectDelete(parse->db, select);
  zorbel3PendingStatement(parse, "CREATE VIEW");
}

void zorbel3DropTable(ParseContext* parse, SrcList* name, int isView, int ifExists) {
  zorbel::BuilderCallReport(parse, "zorbel3DropTable")
      .add("name", name)
      .addInt("isView", isView)
      .addInt("ifExists", ifExists)
      .report();
  zorbel3SrcListDelete(parse->db, name);
  zorbel3PendingStatement(parse, isView ? "DROP VIEW" : "DROP TABLE");
}

// TODO: indexes (CREATE INDEX, constraint indexes, DROP INDEX, REINDEX) are
// not built yet. A constraint index is part of a CREATE TABLE, which fails at
// zorbel3EndTable, so only CREATE INDEX itself records the error here.
void zorbel3CreateIndex(ParseContext* parse, const Token* name1, const Token* name2, SrcList* table,
                        ExprList* columns, int onError, const Token* start, Expr* where,
                        int sortOrder, int ifNotExists, int kind) {
  zorbel::BuilderCallReport(parse, "zorbel3CreateIndex")
      .add("name1", name1)
      .add("name2", name2)
      .add("table", table)
      .add("columns", columns)
      .addInt("onError", onError)
      .add("start", start)
      .add("where", where)
      .addInt("sortOrder", sortOrder)
      .addInt("ifNotExists", ifNotExists)
      .addInt("kind", kind)
      .report();
  zorbel3SrcListDelete(parse->db, table);
  zorbel3ExprListDelete(parse->db, columns);
  zorbel3ExprDelete(parse->db, where);
  if (kind == kIndexKindCreated) zorbel3PendingStatement(parse, "CREATE INDEX");
}

void zorbel3DropIndex(ParseContext* parse, SrcList* name, int ifExists) {
  zorbel::BuilderCallReport(parse, "zorbel3DropIndex")
      .add("name", name)
      .addInt("ifExists", ifExists)
      .report();
  zorbel3SrcListDelete(parse->db, name);
  zorbel3PendingStatement(parse, "DROP INDEX");
}

void zorbel3Reindex(ParseContext* parse, const Token* name1, const Token* name2) {
  zorbel::BuilderCallReport(parse, "zorbel3Reindex").add("name1", name1).add("name2", name2);
  zorbel3PendingStatement(parse, "REINDEX");
}

// TODO: ATTACH and DETACH (the attach and detach functions and their calls)
// are not built yet.
void zorbel3Attach(ParseContext* parse, Expr* file, Expr* schema, Expr* key) {
  zorbel::BuilderCallReport(parse, "zorbel3Attach")
      .add("file", file)
      .add("schema", schema)
      .add("key", key)
      .report();
  zorbel3ExprDelete(parse->db, file);
  zorbel3ExprDelete(parse->db, schema);
  zorbel3ExprDelete(parse->db, key);
  zorbel3PendingStatement(parse, "ATTACH");
}

void zorbel3Detach(ParseContext* parse, Expr* schema) {
  zorbel::BuilderCallReport(parse, "zorbel3Detach").add("schema", schema).report();
  zorbel3ExprDelete(parse->db, schema);
  zorbel3PendingStatement(parse, "DETACH");
}

// TODO: VACUUM is not built yet.
void zorbel3Vacuum(ParseContext* parse, const Token* name) {
  zorbel::BuilderCallReport(parse, "zorbel3Vacuum").add("name", name);
  zorbel3PendingStatement(parse, "VACUUM");
}

// TODO: ALTER TABLE is not built yet.
void zorbel3AlterRenameTable(ParseContext* parse, SrcList* table, const Token* newName) {
  zorbel::BuilderCallReport(parse, "zorbel3AlterRenameTable")
      .add("table", table)
      .add("newName", newName)
      .report();
  zorbel3SrcListDelete(parse->db, table);
  zorbel3PendingStatement(parse, "ALTER TABLE");
}

void zorbel3AlterBeginAddColumn(ParseContext* parse, SrcList* table) {
  zorbel::BuilderCallReport(parse, "zorbel3AlterBeginAddColumn").add("table", table).report();
  zorbel3SrcListDelete(parse->db, table);
}

void zorbel3AlterFinishAddColumn(ParseContext* parse, const Token* definition) {
  zorbel::BuilderCallReport(parse, "zorbel3AlterFinishAddColumn").add("definition", definition);
  zorbel3PendingStatement(parse, "ALTER TABLE");
}

// TODO: virtual tables (modules, the argument list of the Table, the catalog
// row) are not built yet; these belong to the virtual-table layer when it
// lands.
void zorbel3VtabBeginParse(ParseContext* parse, const Token* name1, const Token* name2,
                           const Token* module, int ifNotExists) {
  zorbel::BuilderCallReport(parse, "zorbel3VtabBeginParse")
      .add("name1", name1)
      .add("name2", name2)
      .add("module", module)
      .addInt("ifNotExists", ifNotExists);
}

void zorbel3VtabArgInit(ParseContext* parse) {
  zorbel::BuilderCallReport(parse, "zorbel3VtabArgInit");
}

void zorbel3VtabArgExtend(ParseContext* parse, const Token* token) {
  zorbel::BuilderCallReport(parse, "zorbel3VtabArgExtend").add("token", token);
}

void zorbel3VtabFinishParse(ParseContext* parse, const Token* end) {
  zorbel::BuilderCallReport(parse, "zorbel3VtabFinishParse").add("end", end);
  zorbel3PendingStatement(parse, "CREATE VIRTUAL TABLE");
}
