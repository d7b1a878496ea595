// Placeholder for DROP TRIGGER until it is built: it frees what it was given
// and records that the statement is not supported yet.
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/query/query.h"

// TODO: DROP TRIGGER (its catalog row and DropTrigger) is not built yet.
void zorbel3DropTrigger(ParseContext* parse, SrcList* name, int /*noError*/) {
  zorbel3SrcListDelete(parse->db, name);
  zorbel3PendingStatement(parse, "DROP TRIGGER");
}
