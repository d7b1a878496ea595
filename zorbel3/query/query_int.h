// Shared internals of query/: the tree walker, the aggregate bookkeeping of
// a query (`AggregateInfo`), the sort and DISTINCT contexts of the result
// loop, the helpers the SELECT compiler's files share, and the stand-ins for
// services of other subsystems that are not built yet (pending_services.cc).
//
// Only files of query/ include this header.
//
// Invariants of an AggregateInfo:
//   1. Registers firstRegister .. lastRegister hold every accumulator and
//      bare-column register of the query; they are cleared together.
//   2. columns[0 .. accumulatorCount) are the bare columns of the result list,
//      ORDER BY and HAVING; the entries after them were found only inside
//      aggregate arguments.
//   3. An AGG_COLUMN_REF node's aggIndex indexes `columns`, an
//      AGG_FUNCTION_CALL node's indexes `functions`; both point back at the
//      AggregateInfo through Expr::aggInfo.
//
// Thread rules: one compilation at a time, like the trees.
#pragma once

#include <cstdint>

#include "zorbel3/parse/parse.h"
#include "zorbel3/query/query.h"

struct Funcdef;
struct KeyInfo;

// ---------------------------------------------------------------------------
// The tree walker

// Answers of walker callbacks.
inline constexpr int kWalkContinue = 0;
inline constexpr int kWalkPrune = 1;
inline constexpr int kWalkAbort = 2;

// Visits expression trees and SELECTs. The expression callback runs before a
// node's children (left, right, then the list or the SELECT); a SELECT member
// is visited as: select callback, result list, WHERE, GROUP BY, HAVING, ORDER
// BY, LIMIT, OFFSET, each FROM item's subquery and table-function arguments,
// after-callback; then the member to its left. A select callback that prunes
// or aborts ends the walk of that compound chain.
struct Walker {
  ParseContext* parse;
  int (*exprCallback)(Walker* walker, Expr* expr);
  int (*selectCallback)(Walker* walker, Select* select);  // may be null
  void (*selectAfter)(Walker* walker, Select* select);    // may be null
  int selectDepth;                                        // number of SELECTs being walked
  union {
    NameScope* scope;
    int count;
    void* pointer;
  } u;
};

// Walk functions: kWalkAbort when a callback aborted, else kWalkContinue.
int zorbel3WalkExpr(Walker* walker, Expr* expr);
int zorbel3WalkExprList(Walker* walker, ExprList* list);
int zorbel3WalkSelect(Walker* walker, Select* select);
// The expressions of one SELECT member, and the subqueries of its FROM items.
int zorbel3WalkSelectExpr(Walker* walker, Select* select);
int zorbel3WalkSelectFrom(Walker* walker, Select* select);
// An expression callback that only continues.
int zorbel3WalkExprNoop(Walker* walker, Expr* expr);

// ---------------------------------------------------------------------------
// Expression code shared between its files

// Codes the scalar or vector `expr` into consecutive registers; returns the
// first. *temp receives a temporary register to release, or 0.
int zorbel3ExprCodeVector(ParseContext* parse, Expr* expr, int* temp);

// Emits comparison `op` of registers `left` and `right` (the values of the
// expressions `leftExpr` and `rightExpr`, which decide collation and
// affinity) with P2 `dest` and the P5 `flags`. Returns its address.
int codeCompare(ParseContext* parse, Expr* leftExpr, Expr* rightExpr, int op, int left, int right,
                int dest, uint16_t flags);

// The row-value comparison `expr` with operator `op` (EQUAL for IS and
// NOT_EQUAL for IS NOT, with `p5` CMP_NULL_EQ), result stored in `dest`.
void zorbel3CodeVectorCompare(ParseContext* parse, Expr* expr, int dest, int op, uint16_t p5);

// BETWEEN: a jump through `jump` to `dest`, or without `jump` the value
// into `dest`.
void zorbel3ExprCodeBetween(ParseContext* parse, Expr* expr, int dest,
                            void (*jump)(ParseContext*, Expr*, int, int), int nullFlag);

// ---------------------------------------------------------------------------
// Aggregates

struct AggregateColumn {
  Table* table;      // the column's table (not owned)
  int cursor;        // the FROM item's cursor
  int column;        // the column, -1 for the rowid
  int sorterColumn;  // its column in the GROUP BY sorter, -1 when not stored
  int reg;           // the register holding its value for the current group
  Expr* expr;        // the first node that refers to it (not owned)
};

struct AggregateFunction {
  Expr* expr;          // the AGG_FUNCTION_CALL node (not owned)
  Funcdef* function;   // its definition
  int reg;             // the accumulator register
  int distinctCursor;  // ephemeral index of a DISTINCT aggregate, or -1
};

struct AggregateInfo {
  uint8_t directMode;       // AGG_COLUMN_REF reads the table column itself
  uint8_t useSortingIndex;  // GROUP BY rows come from the sorter
  int sortingCursor;        // the GROUP BY sorter
  int sortingPseudoCursor;  // the pseudo cursor reading the sorter's rows
  int sortingColumnCount;   // GROUP BY terms plus the extra sorter columns
  int accumulatorCount;     // columns copied on each step (bare columns)
  ExprList* groupBy;        // not owned
  AggregateColumn* columns;
  int columnCount;
  AggregateFunction* functions;
  int functionCount;
  int firstRegister;
  int lastRegister;
};

// Releases the arrays of `info` (not the record, which callers keep on the
// stack).
void zorbel3AggregateInfoClear(zorbel3* db, AggregateInfo* info);

// ---------------------------------------------------------------------------
// The result loop (select_output.cc)

// Sort context of a SELECT with ORDER BY.
struct SortContext {
  ExprList* orderBy;   // null when no sorting is needed
  int satisfiedCount;  // leading ORDER BY terms the WHERE loop delivers in order
  int cursor;          // the sorter or ephemeral index
  int returnRegister;  // return register of the flush subroutine of a partial sort
  int flushLabel;      // that subroutine, 0 when there is none
  int openAddress;     // address of the sorter's open instruction, -1 when none
  int doneLabel;       // reached when the sorting loop is done
  uint8_t useSorter;   // the external sorter (not an ephemeral index)
  uint8_t orderedInnerLoop;
};

struct DistinctContext {
  uint8_t isDistinct;  // the query said DISTINCT (also after DISTINCT became GROUP BY)
  uint8_t mode;        // kWhereDistinct* (where.h)
  int cursor;          // the ephemeral index of mode 3
  int openAddress;     // address of its OpenEphemeral
};

// The inner loop: computes one candidate row (from `sourceCursor` when it is
// not negative, else from `resultList`) and delivers it to `target`, with
// sorting and DISTINCT when their contexts are given. `continueLabel` skips
// the row, `breakLabel` ends the loop.
void selectInnerLoop(ParseContext* parse, Select* select, ExprList* resultList, int sourceCursor,
                     SortContext* sort, DistinctContext* distinct, SelectTarget* target,
                     int continueLabel, int breakLabel);

// The code after the loops that outputs the sorted rows.
void zorbel3GenerateSortTail(ParseContext* parse, Select* select, SortContext* sort,
                             int columnCount, SelectTarget* target);

// Computes the LIMIT and OFFSET registers of `select` (once); a constant
// LIMIT 0 jumps to `breakLabel`.
void computeLimitRegisters(ParseContext* parse, Select* select, int breakLabel);

// IfPos OFFSET register, continue label, 1 (nothing without an OFFSET).
void codeOffset(Vdbe* program, int offsetRegister, int continueLabel);

// Found in the ephemeral index `cursor` jumps to `skipLabel`; otherwise the
// `count` registers from `first` are inserted as a key.
void codeDistinct(ParseContext* parse, int cursor, int skipLabel, int count, int first);

// Key information over the terms of `list` from `start` on (collations and
// sort orders) with `extra` more fields. Null when out of memory.
[[nodiscard]] KeyInfo* zorbel3KeyInfoFromExprList(ParseContext* parse, ExprList* list, int start,
                                                  int extra);

// "USE TEMP B-TREE FOR %s" under EXPLAIN QUERY PLAN.
void explainTempTable(ParseContext* parse, const char* usage);

// ---------------------------------------------------------------------------
// Aggregate code (select_aggregate.cc)

// Codes the body of the aggregate query `select` (with or without GROUP BY).
// Returns 0, or 1 after an error.
int zorbel3SelectAggregate(ParseContext* parse, Select* select, SelectTarget* target,
                           SortContext* sort, DistinctContext* distinct);

// ---------------------------------------------------------------------------
// Compound queries (select_compound.cc)

// Codes a compound `select` (its `prior` is set) into `target`. Returns 0 or 1.
int multiSelect(ParseContext* parse, Select* select, SelectTarget* target);

// The name of a compound operator ("UNION", "UNION ALL", "EXCEPT",
// "INTERSECT"), or "SELECT".
const char* zorbel3SelectOpName(int op);

// ---------------------------------------------------------------------------
// Flattening and push-down (select_flatten.cc)

// Merges the subquery of FROM item `index` of `outer` into it when every
// flattening rule holds. Returns true when it did. The subquery's transient
// table is released, or, when this was its last reference, put on
// *zombies (linked through Table::nextZombie) for the caller to release
// once the code of `outer` is complete.
bool zorbel3FlattenSubquery(ParseContext* parse, Select* outer, int index, bool isAggregate,
                            bool subIsAggregate, Table** zombies);

// Copies the WHERE terms of `where` that refer only to the FROM item with
// `cursor` into every member of `subquery`. Returns the number of terms pushed.
int zorbel3PushDownWhereTerms(ParseContext* parse, Select* subquery, Expr* where, int cursor);

// ---------------------------------------------------------------------------
// Names and types of result columns (select_names.cc)

// Sets the result column names and declared types of the program for the
// output destination (nothing under EXPLAIN or when already set).
void generateColumnNames(ParseContext* parse, SrcList* from, ExprList* resultList);

// The declared type of the result expression `expr` of a query over `from`
// (and the scopes of `scope`), or null; *sizeEstimate receives the width.
const char* zorbel3ColumnDeclaredType(const SrcList* from, const NameScope* scope, const Expr* expr,
                                      uint8_t* sizeEstimate);

// ---------------------------------------------------------------------------
// Tables made by the compiler

// A new transient table named by a copy of `name` (may be null) with one
// reference, no integer key and a row estimate of 200. Null when out of
// memory.
[[nodiscard]] Table* zorbel3TransientTable(zorbel3* db, const char* name);

// The column of `table` named `name` (case-insensitive), or -1.
int zorbel3ColumnIndex(const Table* table, const char* name);

// The slot of the database whose catalog is `schema`, or -1 when none.
int zorbel3SchemaToSlot(const zorbel3* db, const Schema* schema);

// ---------------------------------------------------------------------------
// Services of other subsystems that are not built yet (pending_services.cc)

// The catalog table or view named by the FROM item, with the messages of
// the catalog lookup. Null after an error.
Table* queryLocateTable(ParseContext* parse, SrcItem* item);

// Drops one reference from `table`; the last frees it.
void queryReleaseTable(zorbel3* db, Table* table);

// Records the cookie check of database `slot` and a read lock on the table
// with root page `rootPage`.
void queryVerifyAndLock(ParseContext* parse, int slot, int rootPage, const char* tableName);

// The authorizer: 0 allow, 2 ignore, 1 deny (an error is recorded).
int queryAuthCheck(ParseContext* parse, int action, const char* text1, const char* text2,
                   const char* database);
// The read check of one column: 0 allow, 2 ignore, 1 deny.
int queryAuthReadColumn(ParseContext* parse, const char* table, const char* column, int slot);

// Connects a virtual table on first use: 0, or 1 after an error.
int queryVtabConnect(ParseContext* parse, Table* table);

// The definition to call for `function` with `argCount` arguments whose first
// is `first`: the one a virtual table overloads it with, or `function`.
Funcdef* queryVtabOverload(zorbel3* db, Funcdef* function, int argCount, Expr* first);

// Connection behaviour flags that decide result-column names.
inline constexpr uint32_t kFullColumnNamesFlag = 0x00000004;
inline constexpr uint32_t kShortColumnNamesFlag = 0x00000040;

// Authorizer action codes used by the query compiler.
inline constexpr int kAuthRead = 20;
inline constexpr int kAuthSelect = 21;
inline constexpr int kAuthFunction = 31;
inline constexpr int kAuthRecursive = 33;
inline constexpr int kAuthDeny = 1;
inline constexpr int kAuthIgnore = 2;
