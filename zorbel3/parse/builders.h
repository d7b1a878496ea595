// The entry points the grammar's actions call in the compilers: the statement
// builders of schema/ (CREATE and DROP of tables, views and indexes, REINDEX,
// the transaction statements, ATTACH and DETACH, ALTER TABLE, VACUUM, the
// declaration of virtual tables), of query/ (SELECT), of change/ (INSERT,
// UPDATE, DELETE, CREATE and DROP TRIGGER) and of admin/ (PRAGMA, ANALYZE);
// the end of each statement; and the builder-call reports through which the
// grammar's tests see which builder a statement reached.
//
// They are declared here, below the compilers, so that parse/ includes
// nothing above itself: each compiler includes parse/parse.h and defines its
// own builders. A compiler that needs another one above it (the catalog
// compiling CREATE TABLE ... AS SELECT, say) calls it through these
// declarations too.
//
// Ownership: every builder takes over the trees it is given (Expr, ExprList,
// IdList, SrcList, Select, TriggerStep) and frees them on every path unless
// it keeps them; tokens are spans of the statement text and are never owned.
// A builder called after an error was recorded (or with the connection out of
// memory) only frees what it was given. Errors go into the parse context
// through zorbel3ErrorMsg.
//
// Thread rules: builders run inside one parse, under the connection's mutex.
// The builder-call hook is process-wide test control: set it only while no
// other thread parses.
//
// Requires (every builder): `parse` is the context of a parse in progress.
#pragma once

#include <cstdint>

#include "zorbel3/core/core.h"

struct Expr;
struct ExprList;
struct IdList;
struct Index;
struct ParseContext;
struct Select;
struct SrcList;
struct Table;
struct Trigger;
struct TriggerStep;

// Conflict actions (ON CONFLICT, OR ..., and the action of RAISE).
inline constexpr int kConflictNone = 0;
inline constexpr int kConflictRollback = 1;
inline constexpr int kConflictAbort = 2;
inline constexpr int kConflictFail = 3;
inline constexpr int kConflictIgnore = 4;
inline constexpr int kConflictReplace = 5;
inline constexpr int kConflictDefault = 10;  // none written: the statement's or the table's

// ---------------------------------------------------------------------------
// The end of every statement (schema/)

// Finishes the program of the statement just reduced (the action of
// `statement_body`; nothing inside a nested parse): appends Halt and, when
// the statement uses a database or factored constants, the program's head
// (a Transaction with the cookie check per database used, the table locks,
// then a jump back to the body); makes the program ready and sets parse->rc
// to ZORBEL_DONE. After an error, or with the connection out of memory, the
// result code becomes ZORBEL_ERROR if it is still 0.
void zorbel3FinishCoding(ParseContext* parse);

// ---------------------------------------------------------------------------
// Transactions and savepoints (schema/)

// BEGIN with `kind` TK_DEFERRED, TK_IMMEDIATE or TK_EXCLUSIVE.
void zorbel3BeginTransaction(ParseContext* parse, int kind);
// COMMIT and END.
void zorbel3CommitTransaction(ParseContext* parse);
// ROLLBACK (without TO).
void zorbel3RollbackTransaction(ParseContext* parse);

// Savepoint operations for zorbel3Savepoint.
inline constexpr int kSavepointBegin = 0;
inline constexpr int kSavepointRelease = 1;
inline constexpr int kSavepointRollback = 2;

// SAVEPOINT, RELEASE and ROLLBACK TO of the savepoint `name`.
void zorbel3Savepoint(ParseContext* parse, int operation, const Token* name);

// ---------------------------------------------------------------------------
// CREATE TABLE, CREATE VIEW, DROP TABLE and DROP VIEW (schema/)

// Table options of zorbel3EndTable.
inline constexpr int kTableOptionWithoutRowid = 0x20;
inline constexpr int kTableOptionNoVisibleRowid = 0x40;

// Foreign-key actions (ON DELETE in the low byte of an actions value, ON
// UPDATE in the next byte).
inline constexpr int kForeignKeyNoAction = 0;
inline constexpr int kForeignKeyRestrict = 6;
inline constexpr int kForeignKeySetNull = 7;
inline constexpr int kForeignKeySetDefault = 8;
inline constexpr int kForeignKeyCascade = 9;

// Starts the table (or view, or virtual table) named `name1` or, when
// `name2` is not empty, `name1`.`name2`; `noError` is IF NOT EXISTS.
void zorbel3StartTable(ParseContext* parse, const Token* name1, const Token* name2, int isTemp,
                       int isView, int isVirtual, int noError);
// Adds a column `name` with the declared type text `type` (may be empty) to
// the table under construction.
void zorbel3AddColumn(ParseContext* parse, const Token* name, const Token* type);
// NOT NULL on the last column, with its ON CONFLICT action.
void zorbel3AddNotNull(ParseContext* parse, int onError);
// DEFAULT of the last column: `expr` (taken over) written as the text from
// `start` to `end`.
void zorbel3AddDefaultValue(ParseContext* parse, Expr* expr, const char* start, const char* end);
// PRIMARY KEY: on the last column when `columns` is null, else on the listed
// columns (taken over). `sortOrder` is 0, 1 (DESC) or -1 (not given).
void zorbel3AddPrimaryKey(ParseContext* parse, ExprList* columns, int onError, int autoIncrement,
                          int sortOrder);
// CHECK constraint `expr` (taken over), named by the pending constraint name.
void zorbel3AddCheckConstraint(ParseContext* parse, Expr* expr);
// COLLATE `name` on the last column.
void zorbel3AddCollateType(ParseContext* parse, const Token* name);
// REFERENCES / FOREIGN KEY: child columns (null: the last column), the parent
// table, its columns (null: its primary key), and the ON DELETE (low byte) and
// ON UPDATE (next byte) actions. Both lists are taken over.
void zorbel3CreateForeignKey(ParseContext* parse, ExprList* fromColumns, const Token* toTable,
                             ExprList* toColumns, int actions);
// DEFERRABLE clause of the newest foreign key: 1 deferred, 0 not.
void zorbel3DeferForeignKey(ParseContext* parse, int isDeferred);
// Finishes the table under construction: `columnsEnd` is the comma before the
// table constraints (empty when there are none), `end` the closing
// parenthesis, `options` 0 or kTableOptionWithoutRowid | kTableOptionNoVisibleRowid. For CREATE
// TABLE ... AS both tokens are null and `select` is the query, which is compiled (and so
// prepared in place); the caller keeps `select` and deletes it afterwards.
void zorbel3EndTable(ParseContext* parse, const Token* columnsEnd, const Token* end, int options,
                     Select* select);
// CREATE VIEW: `begin` is the CREATE keyword, the name as for
// zorbel3StartTable, `columns` the declared column names or null; `columns`
// and `select` are taken over.
void zorbel3CreateView(ParseContext* parse, const Token* begin, const Token* name1,
                       const Token* name2, ExprList* columns, Select* select, int isTemp,
                       int noError);
// DROP TABLE and DROP VIEW of the one item of `name` (taken over); `ifExists`
// is IF EXISTS.
void zorbel3DropTable(ParseContext* parse, SrcList* name, int isView, int ifExists);

// ---------------------------------------------------------------------------
// Indexes (schema/)

// Index kinds.
inline constexpr int kIndexKindCreated = 0;     // CREATE INDEX
inline constexpr int kIndexKindUnique = 1;      // UNIQUE constraint
inline constexpr int kIndexKindPrimaryKey = 2;  // PRIMARY KEY constraint

// Creates an index. CREATE INDEX passes the name tokens, the table as a
// one-item FROM list, the key columns, its conflict action (0, or 2 for
// UNIQUE), the CREATE keyword as `start`, the partial-index WHERE, sort order
// 0, IF NOT EXISTS and kind 0. Constraints pass no names, no table (the table
// under construction), their columns or null (the last column), their ON
// CONFLICT action, no start token, no WHERE, the implied sort order and kind 1
// or 2. `table`, `columns` and `where` are taken over.
void zorbel3CreateIndex(ParseContext* parse, const Token* name1, const Token* name2, SrcList* table,
                        ExprList* columns, int onError, const Token* start, Expr* where,
                        int sortOrder, int ifNotExists, int kind);
// DROP INDEX of the one item of `name` (taken over).
void zorbel3DropIndex(ParseContext* parse, SrcList* name, int ifExists);
// REINDEX: both tokens null for every index, else a collation, table or index
// name (`name1`, or `name1`.`name2`).
void zorbel3Reindex(ParseContext* parse, const Token* name1, const Token* name2);

// ---------------------------------------------------------------------------
// ATTACH, DETACH, VACUUM, ALTER TABLE (schema/)

// ATTACH `file` AS `schema` KEY `key` (key may be null); all taken over.
void zorbel3Attach(ParseContext* parse, Expr* file, Expr* schema, Expr* key);
// DETACH `schema` (taken over).
void zorbel3Detach(ParseContext* parse, Expr* schema);
// VACUUM of the database `name`, or of main when `name` is null.
void zorbel3Vacuum(ParseContext* parse, const Token* name);
// ALTER TABLE `table` RENAME TO `newName`; `table` is taken over.
void zorbel3AlterRenameTable(ParseContext* parse, SrcList* table, const Token* newName);
// ALTER TABLE ... ADD COLUMN, first half: the table (taken over), before the
// column definition is parsed.
void zorbel3AlterBeginAddColumn(ParseContext* parse, SrcList* table);
// Second half: `definition` spans the column definition, from the column name
// to the end of the statement.
void zorbel3AlterFinishAddColumn(ParseContext* parse, const Token* definition);

// ---------------------------------------------------------------------------
// CREATE VIRTUAL TABLE (schema/: the argument collection of the virtual-table layer)

// Starts the declaration of virtual table `name1`[.`name2`] USING `module`.
void zorbel3VtabBeginParse(ParseContext* parse, const Token* name1, const Token* name2,
                           const Token* module, int ifNotExists);
// Closes the current module argument and starts an empty one.
void zorbel3VtabArgInit(ParseContext* parse);
// Extends the current module argument's text over `token`.
void zorbel3VtabArgExtend(ParseContext* parse, const Token* token);
// Finishes the declaration; `end` is the closing parenthesis of the module
// arguments, or null when there are none.
void zorbel3VtabFinishParse(ParseContext* parse, const Token* end);

// ---------------------------------------------------------------------------
// SELECT (query/)

// Destination kinds (SelectTarget::kind).
enum class SelectDest : uint8_t {
  kUnion = 1,
  kExcept = 2,
  kExists = 3,
  kDiscard = 4,
  kFifo = 5,
  kDistFifo = 6,
  kQueue = 7,
  kDistQueue = 8,
  kOutput = 9,
  kMem = 10,
  kSet = 11,
  kEphemeralTable = 12,
  kCoroutine = 13,
  kTable = 14,
};

// Where the rows of a query go.
struct SelectTarget {
  SelectDest kind;
  const char* affinity;  // for kSet: the affinity string applied to the key (not owned)
  int param;             // a cursor or a register, depending on the kind
  int firstRegister;     // first result register, 0 until allocated
  int registerCount;     // number of result registers
  ExprList* orderBy;     // for the queue kinds (not owned)
};

// Sets up `target` for `kind` with `param`; everything else zero.
void zorbel3SelectDestInit(SelectTarget* target, SelectDest kind, int param);

// Compiles `select` so that its rows go to `target`. The grammar compiles a
// top-level SELECT with the kOutput destination; the other destinations
// serve subqueries, INSERT ... SELECT, views and compound members. The caller
// keeps `select` and deletes it afterwards. Returns 0, or 1 after an error
// was recorded in `parse`.
[[nodiscard]] int zorbel3Select(ParseContext* parse, Select* select, SelectTarget* target);

// Services of query/ for the compilers below it (statement preparation, the
// definition builders).

// Codes the expressions factored out of the statement (parse->constantExprs)
// into the program head, each into its register, with factoring switched
// off. For the finishing code of a statement.
void zorbel3CodeFactoredConstants(ParseContext* parse);

// Resolves `expr` (may be null) with no table in scope, as the arguments of
// ATTACH and DETACH are: a column name is an error. Returns 0, or 1 after an
// error was recorded in `parse`.
[[nodiscard]] int zorbel3ResolveStandaloneExpr(ParseContext* parse, Expr* expr);

// Codes `expr` (null: NULL) so that its value is in register `target` (also
// declared with the other expression code generators in query/query.h).
void zorbel3ExprCode(ParseContext* parse, Expr* expr, int target);

// Resolves `expr` and then `list` (each may be null) against the single table
// `table` with cursor -1, as a CHECK constraint (0x0004), a partial-index
// WHERE (0x0002) or an index expression (0x0020, the `kind`). Errors are
// recorded in `parse`.
void zorbel3ResolveSelfReference(ParseContext* parse, Table* table, int kind, Expr* expr,
                                 ExprList* list);

// A transient table describing the result of `select` (prepared here, with
// short column names), for views and CREATE TABLE ... AS. Owned by the
// caller (one reference, released with zorbel3DeleteTable). Null after an
// error.
[[nodiscard]] Table* zorbel3ResultSetOfSelect(ParseContext* parse, Select* select);

// Makes sure the columns of the view or virtual table `table` are known: a
// view's names come from its declared column list (kept in Table::checks)
// or from its SELECT. Returns 0, or 1 after an error ("view %s is circularly
// defined", ...).
[[nodiscard]] int zorbel3ViewGetColumnNames(ParseContext* parse, Table* table);

// The affinity letter of `expr`, or 0 for none (for the index affinity
// strings of the catalog).
char zorbel3ExprAffinity(const Expr* expr);

// ---------------------------------------------------------------------------
// INSERT, UPDATE, DELETE and triggers (change/)

// INSERT into the one table of `table`, from `select` (null: DEFAULT VALUES),
// with the column list `columns` (null: every column) and conflict action
// `onError`.
void zorbel3Insert(ParseContext* parse, SrcList* table, Select* select, IdList* columns,
                   int onError);
// UPDATE the one table of `table`: SET items named by column, WHERE (may be
// null), conflict action.
void zorbel3Update(ParseContext* parse, SrcList* table, ExprList* setList, Expr* where,
                   int onError);
// DELETE FROM the one table of `table` WHERE `where` (may be null).
void zorbel3DeleteFrom(ParseContext* parse, SrcList* table, Expr* where);

// CREATE TRIGGER, first half: the name (`name1`, or `name1`.`name2`), timing
// (TK_BEFORE, TK_AFTER or TK_INSTEAD), event (TK_INSERT, TK_DELETE or
// TK_UPDATE) with its UPDATE OF columns (or null), the table as a one-item
// FROM list, the WHEN expression (or null), TEMP and IF NOT EXISTS. The lists
// and the expression are taken over.
void zorbel3BeginTrigger(ParseContext* parse, const Token* name1, const Token* name2, int timing,
                         int event, IdList* columns, SrcList* table, Expr* when, int isTemp,
                         int noError);
// CREATE TRIGGER, second half: the body `steps` (taken over) and `all`, the
// statement text from the trigger name to END.
void zorbel3FinishTrigger(ParseContext* parse, TriggerStep* steps, const Token* all);
// DROP TRIGGER of the one item of `name` (taken over).
void zorbel3DropTrigger(ParseContext* parse, SrcList* name, int noError);

// Services of change/ for the compilers below it (the index builds of the
// catalog, statement preparation).

// Codes the key of `index` for the current row of `cursor` (a cursor on the
// index's table) into a temporary range of registers and returns its first
// register: all the index's columns, or only its key columns when
// `prefixOnly` is set and the index is unique and NOT NULL. With
// `outRegister` the key is also made into a record there. For a partial
// index and a non-null `partialLabel`, *partialLabel receives a label that
// the code jumps to when the row is not in the index (resolve it with
// zorbel3ResolvePartialIndexLabel); otherwise it is set to 0. `prior` and
// `priorRegister`: the index whose key was coded last into the same range
// (or null), whose identical plain columns are not loaded again.
int zorbel3GenerateIndexKey(ParseContext* parse, Index* index, int cursor, int outRegister,
                            int prefixOnly, int* partialLabel, Index* prior, int priorRegister);

// Resolves the label zorbel3GenerateIndexKey gave (nothing for 0).
void zorbel3ResolvePartialIndexLabel(ParseContext* parse, int label);

// Emits the halt of a UNIQUE constraint failure of `index` with the conflict
// action `onError`: code PRIMARYKEY for a primary-key index, else UNIQUE,
// with the index's columns ("t.a, t.b", or "index 'i'" for an index on
// expressions) as the detail. Exactly one instruction.
void zorbel3UniqueConstraint(ParseContext* parse, int onError, Index* index);

// The AUTOINCREMENT head of the statement: for each AUTOINCREMENT table the
// statement writes, loads its zorbel_sequence counter into its registers.
// Called by the finishing code while it builds the program head.
void zorbel3AutoincPrologue(ParseContext* parse);

// Frees the AUTOINCREMENT records of `parse` (its reset).
void zorbel3AutoincRelease(ParseContext* parse);

// The foreign-key check of DROP TABLE for `table`, the one table of `name`
// (not taken over), coded before the catalog is changed: with foreign keys
// enforced, deletes every row of the table without firing triggers (so the
// checks of both sides run for each row, missing parents counting as empty)
// and then, unless PRAGMA defer_foreign_keys is on, halts with "FOREIGN KEY
// constraint failed" when the statement left an immediate violation. Skipped
// at run time for a table that only has foreign keys of its own while no
// deferred violation is outstanding; no code when nothing can be violated.
void zorbel3FkDropTable(ParseContext* parse, SrcList* name, Table* table);

// DROP TABLE's part in triggers (the catalog's DROP TABLE calls it for each
// trigger of the table before it removes the table's catalog rows).
//
// Removes trigger `trigger` (found in a loaded catalog): asks the authorizer
// (DROP TRIGGER or DROP TEMP TRIGGER, then DELETE on the catalog table), then
// codes the deletion of its catalog row, the cookie change of its database
// and the removal of the in-memory trigger (DropTrigger) when the program
// runs. A refusal records its error and codes nothing.
void zorbel3DropTriggerPtr(ParseContext* parse, Trigger* trigger);

// ---------------------------------------------------------------------------
// PRAGMA and ANALYZE (admin/)

// PRAGMA `name1`[.`name2`] with `value` (null when none); `minus` is 1 when
// the value was written with a leading minus sign (the token then holds only
// the number).
void zorbel3Pragma(ParseContext* parse, const Token* name1, const Token* name2, const Token* value,
                   int minus);

// ANALYZE: both tokens null for every database, else a database, table or
// index name (`name1`, or `name1`.`name2`).
void zorbel3Analyze(ParseContext* parse, const Token* name1, const Token* name2);

// ---------------------------------------------------------------------------
// Builder-call reports (test control)
//
// The grammar's actions do not call the builders above directly: each goes
// through a thin caller of parse/builder_calls.cc that first describes the
// call in a BuilderCall and hands it to the installed hook, then calls the
// builder. So the grammar's tests see which builder a statement reached and
// with which trees, whether the builder is real or still a placeholder, and
// may keep the builders out entirely (see BuilderCallHook). Without a hook a
// report costs one test.

enum class BuilderArgKind : uint8_t {
  kInt,
  kToken,  // null: none
  kExpr,
  kExprList,
  kIdList,
  kSrcList,
  kSelect,
  kTriggerStep,
  kText,  // a NUL-terminated text span given as start and end
};

struct BuilderArg {
  const char* name;  // the parameter's name
  BuilderArgKind kind;
  bool
      owned;  // a tree the builder takes over (freed by the caller when the hook consumes the call)
  union {
    int64_t integer;
    const Token* token;
    const Expr* expr;
    const ExprList* exprList;
    const IdList* idList;
    const SrcList* srcList;
    const Select* select;
    const TriggerStep* step;
    struct {
      const char* start;
      const char* end;
    } text;
  };
};

inline constexpr int kMaxBuilderArgs = 12;

// One call of a builder: its name, the parse it was called in, and
// its arguments in order.
struct BuilderCall {
  const char* builder;
  const ParseContext* parse;
  int argCount;
  BuilderArg args[kMaxBuilderArgs];
};

// Receives every report; `context` is the pointer given with the hook.
// Returns 0 to let the builder run, non-zero to consume the call: the
// builder is then not called and the trees it would have taken over are
// freed (a consumed zorbel3Select returns 0), so that the grammar can be
// tested on its own.
using BuilderCallHook = int (*)(void* context, const BuilderCall* call);

// Installs `hook` (null removes it) with `context`.
void zorbel3SetBuilderCallHook(BuilderCallHook hook, void* context);

// ---------------------------------------------------------------------------
// Placeholders

// Records that the statement kind `kind` ("CREATE TABLE", "SELECT", ...) has
// no builder yet: "<kind> is not supported yet", unless an error was recorded
// already or the connection is out of memory. For the placeholders of
// builders that are not built yet.
void zorbel3PendingStatement(ParseContext* parse, const char* kind);
