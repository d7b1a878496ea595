// Placeholders for the data-change builders until they are built: INSERT,
// UPDATE, DELETE and DROP TRIGGER. Each frees what it was given and records
// that the statement is not supported yet.
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/query/query.h"

// TODO: INSERT compilation is not built yet.
void zorbel3Insert(ParseContext* parse, SrcList* table, Select* select, IdList* columns,
                   int /*onError*/) {
  zorbel3SrcListDelete(parse->db, table);
  zorbel3SelectDelete(parse->db, select);
  zorbel3IdListDelete(parse->db, columns);
  zorbel3PendingStatement(parse, "INSERT");
}

// TODO: UPDATE compilation is not built yet.
void zorbel3Update(ParseContext* parse, SrcList* table, ExprList* setList, Expr* where,
                   int /*onError*/) {
  zorbel3SrcListDelete(parse->db, table);
  zorbel3ExprListDelete(parse->db, setList);
  zorbel3ExprDelete(parse->db, where);
  zorbel3PendingStatement(parse, "UPDATE");
}

// TODO: DELETE compilation is not built yet.
void zorbel3DeleteFrom(ParseContext* parse, SrcList* table, Expr* where) {
  zorbel3SrcListDelete(parse->db, table);
  zorbel3ExprDelete(parse->db, where);
  zorbel3PendingStatement(parse, "DELETE");
}

// TODO: DROP TRIGGER (its catalog row and DropTrigger) is not built yet.
void zorbel3DropTrigger(ParseContext* parse, SrcList* name, int /*noError*/) {
  zorbel3SrcListDelete(parse->db, name);
  zorbel3PendingStatement(parse, "DROP TRIGGER");
}
