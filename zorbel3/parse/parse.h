// The SQL front end: statement completeness, tokenizer, keywords and the parse
// driver; and, declared here below the compilers, everything the grammar's
// actions work with.
//
// This is the only header of parse/ that other subsystems include. The
// completeness test is public (zorbel3_complete in zorbel3.h); the tokenizer,
// the keyword recogniser and the parse driver are used by statement
// preparation, by SQL expansion with bound values, by the ALTER TABLE rename
// functions and by the code that quotes generated identifiers.
//
// Through this header every compiler also sees:
//   tokens.h        the token codes (shared with the expression trees);
//   parse_context.h the record in which one statement is compiled;
//   expr_tree.h, select_tree.h, trigger_step.h
//                   the syntax trees the actions build;
//   builders.h      the entry points the actions call in the compilers.
// Their implementations live with the compilers that own them (schema/,
// query/, change/, admin/), which include this header: parse/ itself includes
// nothing above vm/, so the compilers can depend on it without a cycle.
#pragma once

#include "zorbel3/core/core.h"
#include "zorbel3/parse/builders.h"
#include "zorbel3/parse/expr_tree.h"
#include "zorbel3/parse/parse_context.h"
#include "zorbel3/parse/select_tree.h"
#include "zorbel3/parse/tokens.h"
#include "zorbel3/parse/trigger_step.h"

// Cuts the next token from `z`, which points at the next unread byte of a
// NUL-terminated text (never at the terminator itself).
// Sets *tokenCode to the token's code (a TokenCode; TK_WHITESPACE for blanks and
// comments, TK_ILLEGAL_TOKEN for unrecognised bytes and malformed literals) and
// returns the token's length in bytes, at least 1. Quoted strings and names keep
// their quotes. Never reads past the terminator; allocates nothing.
int zorbel3GetToken(const unsigned char* z, int* tokenCode);

// Looks up the `length` bytes at `text` as a keyword, ignoring ASCII letter
// case. When they spell one, sets *code to its token code; otherwise leaves
// *code as it was (callers preset it to TK_IDENTIFIER). Words shorter than two
// bytes are never keywords. Returns `length`.
int keywordCode(const char* text, int length, int* code);

// Number of keywords, and the upper-case spelling of keyword `index` (0-based)
// with its length in *length; null and 0 for an index out of range. The text is
// not NUL-terminated.
int zorbel3KeywordCount();
const char* zorbel3KeywordName(int index, int* length);

// Compiles the SQL text `sql` (NUL-terminated; it may hold several statements)
// into `parse`, running the grammar's actions as rules are reduced. Parsing
// stops after the first complete statement, at the first error, or at the end
// of the text; `parse->tail` is then the position where it stopped.
// Requires: `parse->db` is set; the caller holds the connection's mutex.
// Returns the number of errors (0 or 1). On an error *errorMessage receives the
// message, allocated from the connection's allocator and owned by the caller
// (it is logged too), and `parse->rc` holds the result code; otherwise
// *errorMessage is left untouched. `parse->rc` is ZORBEL_DONE when a statement
// was completed, 0 when the text held no statement.
int zorbel3RunParser(ParseContext* parse, const char* sql, char** errorMessage);

// The parser stack's capacity in entries (entry 0 included). Deeper nesting is
// reported as "parser stack overflow".
inline constexpr int kParserStackDepth = 100;

// Parses `sql` (NUL-terminated) on a fresh parse context of `db` as a syntax
// check: none of the grammar's actions runs, so no tree is built, no builder is
// called and nothing but an error message is allocated. For the grammar's
// tests and for tools that need to know whether a text parses.
// Returns the context's result code: ZORBEL_OK when the text held no
// statement, ZORBEL_DONE after the first complete statement, or the error's
// code. *errorMessage receives the error message (free with zorbel3DbFree on
// `db`) or null; *tailOffset the byte offset in `sql` where parsing stopped.
[[nodiscard]] int zorbel3ParseCheck(zorbel3* db, const char* sql, char** errorMessage,
                                    int* tailOffset);
