// The parse context: the record in which one SQL statement is compiled.
//
// Statement preparation creates one for each statement text it compiles; the
// parse driver runs on it, the grammar actions record their results and
// errors in it, and nested parses of generated SQL save and restore its
// statement fields. Only the fields the parse driver needs exist so far.
#pragma once

#include <cstdint>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"

struct ParseContext {
  zorbel3* db;         // the connection
  char* errorMessage;  // the first error's message (connection allocator), or null
  int rc;              // result code: 0, ZORBEL_DONE after a finished statement, or an error
  int errorCount;      // errors recorded so far
  uint8_t nested;      // number of nested parses in progress
  uint8_t explain;     // 0 none, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN

  // Statement fields: a nested parse saves and clears them, then restores them.
  Token lastToken;   // the last token the tokenizer returned (whitespace included)
  const char* tail;  // where parsing stopped: just after the first complete statement

  // TODO: the rest of the context (program being built, registers, labels,
  // cursors, column cache, cookie and write masks, table locks, triggers,
  // variable names, the Table and Trigger under construction, ...) arrives with
  // statement preparation.
};

// Records an error in `parse`: formats the message with the formatting engine
// (internal directives such as %T allowed), replaces any earlier message,
// counts one error and sets the result code to ZORBEL_ERROR. While the
// connection's suppress-errors count is raised the message is only freed.
// A message that cannot be allocated is recorded as null (the connection's
// out-of-memory fault is raised then).
void zorbel3ErrorMsg(ParseContext* parse, const char* format, ...);
