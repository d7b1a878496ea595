// Schema and definitions: the catalog of every open database and its loading
// (catalog.h), statement preparation with the cookie checks, write marks,
// table locks, nested parses and the finishing code of a program, and the
// builders of the definition statements (declared with the other grammar
// entry points in parse/builders.h).
//
// This is the only header of schema/ that other subsystems include. schema/
// sits right above parse/: it includes parse/ and the layers below, never
// query/, change/ or admin/. What it needs from those is declared below it
// (parse/builders.h, and the "services of the compilers above" at the end of
// catalog.h) and defined by them.
//
// Thread rules: everything here runs with the connection's mutex held.
#pragma once

#include <cstdint>

#include "zorbel3/parse/parse.h"
#include "zorbel3/schema/catalog.h"

// ---------------------------------------------------------------------------
// Preparation

// Compiles the first statement of `sql` (`byteCount` bytes, or up to the
// terminator when negative) into a new statement: the safety check, the
// connection mutex and the B-tree mutexes around zorbel3Prepare, and one
// retry when the compilation finds the schema changed. With `keepSql` the
// statement keeps its SQL text and is a version-2 statement (recompiled
// transparently after a schema change). `reprepare` is the statement being
// compiled again, or null. *stmt receives the statement (null on failure and for text
// without a statement); *tail, when given, the end of the statement compiled.
// Returns the result code masked as the connection's exit path does.
[[nodiscard]] int zorbel3LockAndPrepare(zorbel3* db, const char* sql, int byteCount, int keepSql,
                                        Vdbe* reprepare, zorbel3_stmt** stmt, const char** tail);

// ---------------------------------------------------------------------------
// What code generators record while compiling

// Records that the program checks the schema cookie of slot `slot` (on the
// outermost parse); the first use of slot 1 opens the temporary database.
void zorbel3CodeVerifySchema(ParseContext* parse, int slot);

// zorbel3CodeVerifySchema for every open database named `database` (every
// open database when it is null).
void zorbel3CodeVerifyNamedSchema(ParseContext* parse, const char* database);

// Records a write to slot `slot`: the cookie check, the write-mask bit and,
// with `statementJournal`, that the statement may write several rows.
void zorbel3BeginWriteOperation(ParseContext* parse, int statementJournal, int slot);

// Emits SetCookie of slot `slot`'s schema cookie to the loaded cookie + 1.
void zorbel3ChangeCookie(ParseContext* parse, int slot);

// Records a table lock (shared cache only; ignored for slot 1 and for
// B-trees that are not shared): an entry for the same slot and root page gets
// `isWriteLock` ORed in, else a new one is appended. `tableName` is not
// copied and must outlive the compilation.
void zorbel3TableLock(ParseContext* parse, int slot, int rootPage, uint8_t isWriteLock,
                      const char* tableName);

// Compiles the SQL formatted from `format` into the program being built (the
// same registers and cursors), saving and restoring the statement fields of
// `parse` around it, with the authorizer switched off (the caller asked it
// for what the statement does). Does nothing once an error was counted or
// when the text cannot be formatted. The nested text's own error message is
// dropped; its error count stays in `parse`.
void zorbel3NestedParse(ParseContext* parse, const char* format, ...);

// ---------------------------------------------------------------------------
// The authorizer (auth.cc)
//
// Every code generator asks before it compiles an action; the action codes
// (ZORBEL_CREATE_INDEX ... ZORBEL_RECURSIVE) and the answers ZORBEL_OK,
// ZORBEL_DENY and ZORBEL_IGNORE are those of zorbel3.h. The callback also
// receives the parse's authorization context (parse->authContext: the trigger
// or view whose code is generated, or null).

// Asks the authorizer whether `action` may be compiled, with the two texts
// and the database name the action's caller documents (each may be null).
// Without a callback, while a catalog is loaded and while a virtual table
// declares its columns the answer is ZORBEL_OK. A denial records "not
// authorized" with parse->rc = ZORBEL_AUTH; an answer other than the three
// records "authorizer malfunction" (ZORBEL_ERROR); both return ZORBEL_DENY.
// Returns ZORBEL_OK, ZORBEL_IGNORE (compile nothing for the action, silently)
// or ZORBEL_DENY. Callers treat any non-zero answer as a refusal.
[[nodiscard]] int zorbel3AuthCheck(ParseContext* parse, int action, const char* text1,
                                   const char* text2, const char* database);

// Asks the authorizer whether column `column` of table `table` in slot `slot`
// may be read (ZORBEL_READ; not while a catalog is loaded). A denial records
// "access to %s.%s.%s is prohibited" (database, table, column) when the
// connection has attached databases or the slot is not main, else "access to
// %s.%s is prohibited", with parse->rc = ZORBEL_AUTH; an unknown answer
// records "authorizer malfunction". Returns ZORBEL_OK, ZORBEL_IGNORE (the
// caller reads NULL in place of the column) or ZORBEL_DENY (also after a
// malfunction).
[[nodiscard]] int zorbel3AuthReadCol(ParseContext* parse, const char* table, const char* column,
                                     int slot);

// ---------------------------------------------------------------------------
// ALTER TABLE (alter.cc, alter_functions.cc)

// Inserts the three built-in functions that rewrite stored CREATE texts for
// ALTER TABLE ... RENAME TO (zorbel_rename_table, zorbel_rename_trigger and
// zorbel_rename_parent) into the built-in function registry.
// Requires: library initialisation, with the init mutex held and the registry
// reset; called before the other built-in functions are inserted.
void zorbel3RegisterAlterFunctions();

// ---------------------------------------------------------------------------
// The fixer: a stored statement (a view, a trigger, an index definition) may
// refer only to its own database

struct DbFixer {
  ParseContext* parse;
  Schema* schema;        // the object's catalog
  bool variablesOnly;    // a temporary object: only parameters are checked
  const char* database;  // the object's database name
  const char* kind;      // "view", "trigger" or "index"
  const Token* name;     // the object's name
};

// Sets up `fixer` for an object of kind `kind` named `name` in slot `slot`.
void zorbel3FixInit(DbFixer* fixer, ParseContext* parse, int slot, const char* kind,
                    const Token* name);

// Checks a tree: every FROM item that names a database must name the
// object's own ("%s %T cannot reference objects in database %s"; the
// qualifier is then replaced by a link to the catalog), and parameters are
// refused ("%s cannot use variables") except while loading, where they
// become NULL. Each returns 0, or 1 after recording an error.
int zorbel3FixSrcList(DbFixer* fixer, SrcList* list);
int zorbel3FixSelect(DbFixer* fixer, Select* select);
int zorbel3FixExpr(DbFixer* fixer, Expr* expr);
int zorbel3FixExprList(DbFixer* fixer, ExprList* list);
int zorbel3FixTriggerStep(DbFixer* fixer, TriggerStep* steps);

// ---------------------------------------------------------------------------
// Code for tables and indexes that other compilers share

// The affinity string of `table` (one letter per column, trailing BLOB
// letters left out; built once and kept with the table): emitted as Affinity
// over the registers from `reg` (with kAffinityAsStored: a text made a number
// keeps only the number, as the record stores it), or, with `reg` 0, set as
// P4 of the last instruction (a MakeRecord). Nothing when the string is
// empty. Out of
// memory raises the connection's fault and emits nothing.
void zorbel3TableAffinity(Vdbe* program, Table* table, int reg);

// The affinity string of `index`: one letter per index column, trailing
// columns included (a table column's affinity, INTEGER for the rowid, an
// expression's own or BLOB). Built on first use and kept with the index;
// null when out of memory (the connection's fault is raised).
const char* zorbel3IndexAffinityStr(zorbel3* db, Index* index);

// The key description of `index` for the compilation in `parse`: an index
// that is unique and NOT NULL compares its key columns (the trailing ones
// are extra fields), any other all its columns; BINARY is stored as none.
// Null when `parse` has errors, a collation is unknown (recorded) or memory
// runs out. The caller owns the one reference.
[[nodiscard]] KeyInfo* zorbel3KeyInfoOfIndex(ParseContext* parse, Index* index);

// Opens `cursor` on `table` of slot `slot` with `opcode` (OpenRead or
// OpenWrite): a rowid table as a table cursor of its column count, a
// WITHOUT ROWID table through its primary-key index. Takes the table lock
// (a write lock for OpenWrite).
void zorbel3OpenTable(ParseContext* parse, int cursor, int slot, Table* table, int opcode);

// Emits the code that fills `index` from its table: every row's key through
// the sorter, then appended in key order. `rootRegister` holds the root page
// of a new index; -1 rebuilds the index in place (its B-tree is cleared
// first). A UNIQUE index halts with the UNIQUE constraint failure (ABORT)
// when two rows share a key. The authorizer is asked for REINDEX first: a
// denial emits nothing (the error is recorded), and so does an ignore for an
// index rebuilt in place; an ignore for a new index, which would stay empty,
// is recorded as "not authorized".
void zorbel3RefillIndex(ParseContext* parse, Index* index, int rootRegister);
