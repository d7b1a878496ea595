// Declarations shared by the files of schema/ only.
#pragma once

#include "zorbel3/schema/schema.h"

// Grows the column arrays of `index` (collations, column numbers, sort
// orders) to `columnCount` entries in one new zeroed block, keeping the old
// entries, and marks it resized. Nothing happens when it is large enough.
// Returns ZORBEL_OK or ZORBEL_NOMEM (the index unchanged).
[[nodiscard]] int zorbel3ResizeIndexObject(zorbel3* db, Index* index, int columnCount);

// Sets the row-size estimate of `index`: 4 x the sum of its columns' size
// estimates (1 for the rowid or an expression), as a LogEst.
void zorbel3EstimateIndexWidth(Index* index);

// ---------------------------------------------------------------------------
// Writing the catalog (catalog_rows.cc). Each compiles its statements into
// the program of `parse` (nested parses); errors are recorded in `parse`.

// Writes the catalog row {type, name, tableName, r[rootRegister], sql (null:
// NULL)} of slot `slot`: over the row whose rowid is in `rowidRegister`, or
// as a new row when it is 0.
void schemaCodeWriteCatalogRow(ParseContext* parse, int slot, int rowidRegister, const char* type,
                               const char* name, const char* tableName, int rootRegister,
                               const char* sql);

// Destroys the B-tree at `rootPage` of slot `slot` and repairs the catalog
// row of the object whose root page auto-vacuum moved into it.
void schemaCodeDestroyRootPage(ParseContext* parse, int slot, int rootPage);

// Deletes the rows of `name` from every statistics table of slot `slot`
// (zorbel_stat1 to zorbel_stat4, those that exist), matching it against the
// column `columnName` ("tbl" for a table, "idx" for an index).
void schemaCodeDeleteStatistics(ParseContext* parse, int slot, const char* columnName,
                                const char* name);

// ---------------------------------------------------------------------------
// Shared by the definition builders

// Marks the statement of `parse` as one that may abort after writing (its
// outermost parse), so that a statement journal can undo just it.
inline void schemaMayAbort(ParseContext* parse) {
  ParseContext* top = parse->outermost != nullptr ? parse->outermost : parse;
  top->builder.mayAbort = 1;
}

// Refuses the statement of `parse` as a denial by the authorizer does ("not
// authorized", ZORBEL_AUTH): for an answer to ignore an action that cannot be
// left out without leaving the file inconsistent.
inline void schemaAuthRefuse(ParseContext* parse) {
  zorbel3ErrorMsg(parse, "not authorized");
  parse->rc = ZORBEL_AUTH;
}

// Resolution kinds of zorbel3ResolveSelfReference.
inline constexpr int kResolvePartialIndex = 0x0002;
inline constexpr int kResolveCheck = 0x0004;
inline constexpr int kResolveIndexExpression = 0x0020;

// The end of the statement being parsed in `parse`, as a pointer into its
// text: the end of its last token that is not blank, a comment or the
// terminating ";", searched from `from` (which lies inside the statement).
const char* schemaStatementEnd(const ParseContext* parse, const char* from);
