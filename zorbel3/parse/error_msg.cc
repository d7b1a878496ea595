// Recording a compilation error in the parse context.
//
// TODO: this belongs with statement preparation in schema/, which owns the
// parse context; it lives here until that layer arrives because the parse
// driver is its first user.
#include <cstdarg>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/schema/parse_context.h"

void zorbel3ErrorMsg(ParseContext* parse, const char* format, ...) {
  zorbel3* db = parse->db;
  va_list args;
  va_start(args, format);
  char* message = zorbel3VMPrintf(db, format, args);
  va_end(args);
  if (db->suppressErr != 0) {
    zorbel3DbFree(db, message);
    return;
  }
  parse->errorCount++;
  zorbel3DbFree(db, parse->errorMessage);
  parse->errorMessage = message;
  parse->rc = ZORBEL_ERROR;
}
