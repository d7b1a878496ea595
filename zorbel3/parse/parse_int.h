// Declarations shared by the files of parse/ only: what the grammar's actions
// call in the driver.
#pragma once

struct ParseContext;

// Ends the statement just reduced: the action of `statement_body`.
// Sets parse->rc to ZORBEL_DONE when the statement compiled without error (so
// the driver stops after it), to ZORBEL_ERROR when errors were counted or the
// connection ran out of memory; does nothing inside a nested parse.
void parserFinishStatement(ParseContext* parse);
