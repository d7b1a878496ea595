// Administrative statements: PRAGMA, ANALYZE and the statistics tables.
//
// This is the only header of admin/ that other subsystems include. So far it
// declares the statement builders the grammar's actions call. Tokens are
// spans of the statement text, never owned; the builders run inside one
// parse, under the connection's mutex, and record errors in the parse context.
#pragma once

#include "zorbel3/core/core.h"

struct ParseContext;

// PRAGMA `name1`[.`name2`] with `value` (null when none); `minus` is 1 when
// the value was written with a leading minus sign (the token then holds only
// the number).
void zorbel3Pragma(ParseContext* parse, const Token* name1, const Token* name2, const Token* value,
                   int minus);

// ANALYZE: both tokens null for every database, else a database, table or
// index name (`name1`, or `name1`.`name2`).
void zorbel3Analyze(ParseContext* parse, const Token* name1, const Token* name2);
