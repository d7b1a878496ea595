// Declarations shared by the files of parse/ only: what the grammar's actions
// call in the driver, and the driver's syntax-only mode.
#pragma once

struct ParseContext;

// Ends the statement just reduced: the action of `statement_body`.
// Sets parse->rc to ZORBEL_DONE when the statement compiled without error (so
// the driver stops after it), to ZORBEL_ERROR when errors were counted or the
// connection ran out of memory; does nothing inside a nested parse.
void parserFinishStatement(ParseContext* parse);

// Parses `sql` like zorbel3RunParser but runs none of the grammar's actions:
// only the language is recognised (syntax errors, illegal tokens, the stack
// and length limits, interrupts), no tree is built and no builder is called.
// A reduced statement sets parse->rc to ZORBEL_DONE and ends the parse.
// Returns the error count; *errorMessage as for zorbel3RunParser.
int parserRunSyntaxOnly(ParseContext* parse, const char* sql, char** errorMessage);
