// Placeholders for the data-change builders until they are built: INSERT,
// UPDATE, DELETE, CREATE TRIGGER and DROP TRIGGER. Each reports its call (see
// schema/builders.h), frees what it was given and records that the statement
// is not supported yet. zorbel3BeginTrigger records nothing, so that the
// trigger body is parsed and built before zorbel3FinishTrigger fails the
// statement.
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change.h"
#include "zorbel3/query/query.h"
#include "zorbel3/schema/builders.h"
#include "zorbel3/schema/parse_context.h"

// TODO: INSERT compilation is not built yet.
void zorbel3Insert(ParseContext* parse, SrcList* table, Select* select, IdList* columns,
                   int onError) {
  zorbel::BuilderCallReport(parse, "zorbel3Insert")
      .add("table", table)
      .add("select", select)
      .add("columns", columns)
      .addInt("onError", onError)
      .report();
  zorbel3SrcListDelete(parse->db, table);
  zorbel3SelectDelete(parse->db, select);
  zorbel3IdListDelete(parse->db, columns);
  zorbel3PendingStatement(parse, "INSERT");
}

// TODO: UPDATE compilation is not built yet.
void zorbel3Update(ParseContext* parse, SrcList* table, ExprList* setList, Expr* where,
                   int onError) {
  zorbel::BuilderCallReport(parse, "zorbel3Update")
      .add("table", table)
      .add("setList", setList)
      .add("where", where)
      .addInt("onError", onError)
      .report();
  zorbel3SrcListDelete(parse->db, table);
  zorbel3ExprListDelete(parse->db, setList);
  zorbel3ExprDelete(parse->db, where);
  zorbel3PendingStatement(parse, "UPDATE");
}

// TODO: DELETE compilation is not built yet.
void zorbel3DeleteFrom(ParseContext* parse, SrcList* table, Expr* where) {
  zorbel::BuilderCallReport(parse, "zorbel3DeleteFrom")
      .add("table", table)
      .add("where", where)
      .report();
  zorbel3SrcListDelete(parse->db, table);
  zorbel3ExprDelete(parse->db, where);
  zorbel3PendingStatement(parse, "DELETE");
}

// TODO: triggers (the Trigger record, its catalog row, DROP TRIGGER) are not
// built yet.
void zorbel3BeginTrigger(ParseContext* parse, const Token* name1, const Token* name2, int timing,
                         int event, IdList* columns, SrcList* table, Expr* when, int isTemp,
                         int noError) {
  zorbel::BuilderCallReport(parse, "zorbel3BeginTrigger")
      .add("name1", name1)
      .add("name2", name2)
      .addInt("timing", timing)
      .addInt("event", event)
      .add("columns", columns)
      .add("table", table)
      .add("when", when)
      .addInt("isTemp", isTemp)
      .addInt("noError", noError)
      .report();
  zorbel3IdListDelete(parse->db, columns);
  zorbel3SrcListDelete(parse->db, table);
  zorbel3ExprDelete(parse->db, when);
}

void zorbel3FinishTrigger(ParseContext* parse, TriggerStep* steps, const Token* all) {
  zorbel::BuilderCallReport(parse, "zorbel3FinishTrigger")
      .add("steps", steps)
      .add("all", all)
      .report();
  zorbel3DeleteTriggerStep(parse->db, steps);
  zorbel3PendingStatement(parse, "CREATE TRIGGER");
}

void zorbel3DropTrigger(ParseContext* parse, SrcList* name, int noError) {
  zorbel::BuilderCallReport(parse, "zorbel3DropTrigger")
      .add("name", name)
      .addInt("noError", noError)
      .report();
  zorbel3SrcListDelete(parse->db, name);
  zorbel3PendingStatement(parse, "DROP TRIGGER");
}
