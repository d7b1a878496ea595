// Parsing a text on its own: a fresh parse context, the parse driver in its
// syntax-only mode, and the outcome, for callers that need the grammar without
// preparing a statement (the grammar's tests, and tools that check whether a
// text parses). No rule action runs, so no tree is built and no builder is
// called.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/parse/parse_int.h"

int zorbel3ParseCheck(zorbel3* db, const char* sql, char** errorMessage, int* tailOffset) {
  ParseContext parse;
  std::memset(&parse, 0, sizeof parse);
  parse.db = db;
  *errorMessage = nullptr;
  zorbel::ignoreResult(parserRunSyntaxOnly(&parse, sql, errorMessage));  // rc tells the outcome
  *tailOffset = static_cast<int>(parse.tail - sql);
  return parse.rc;
}
