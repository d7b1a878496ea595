// Placeholders for the statement builders of schema/ until they are built.
//
// Every placeholder frees what it was given (the grammar reports the call to
// its tests before, parse/builder_calls.cc). The builders that finish a
// statement (zorbel3VtabFinishParse) then record "<statement> is not
// supported yet"; the pieces that run while a statement is still being
// parsed (the virtual-table argument collection) record nothing, so that the
// whole statement is parsed and its trees are built before it fails.
#include "zorbel3/api/connection.h"
#include "zorbel3/parse/parse.h"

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
