// Query compilation: name resolution, expression code generation, SELECT
// compilation and its output, and the planner with its WHERE-loop code
// (where.h), over the expression and query trees declared in parse/
// (parse/expr_tree.h, parse/select_tree.h).
//
// This is the only header of query/ that other subsystems include. query/
// sits above schema/ (it resolves names against the catalog) and below
// change/; it implements the tree functions declared in parse/ and the
// SELECT entry point of parse/builders.h.
//
// Thread rules: everything here runs inside one compilation, with the
// connection's mutex held.
#pragma once

#include <cstdint>

#include "zorbel3/parse/parse.h"
#include "zorbel3/query/expr.h"
#include "zorbel3/query/tree_view.h"
#include "zorbel3/query/where.h"
#include "zorbel3/schema/schema.h"

struct AggregateInfo;
struct Funcdef;

// ---------------------------------------------------------------------------
// Name resolution (resolve.cc)

// NameScope::flags.
inline constexpr uint16_t kScopeAllowAggregates = 0x0001;
inline constexpr uint16_t kScopePartialIndex = 0x0002;  // resolving a partial-index WHERE
inline constexpr uint16_t kScopeCheck = 0x0004;         // resolving a CHECK constraint
inline constexpr uint16_t kScopeHasAggregate = 0x0010;  // an aggregate belongs to this level
inline constexpr uint16_t kScopeIndexExpr = 0x0020;     // resolving an index expression
inline constexpr uint16_t kScopeCorrelated = 0x0040;    // a correlated subquery was seen
inline constexpr uint16_t kScopeMinMaxAggregate = 0x1000;

// The names visible at one query level; scopes chain outward.
struct NameScope {
  ParseContext* parse;
  SrcList* from;           // items whose columns are visible here, or null
  ExprList* resultList;    // result columns whose AS names may be used, or null
  AggregateInfo* aggInfo;  // for aggregate analysis
  NameScope* outer;        // the enclosing query level
  int refCount;            // names resolved at this level or through it
  int errorCount;
  uint16_t flags;  // kScope*
};

// Resolves every name in `expr` against `scope` (and its outer scopes).
// Returns 0, or 1 when an error was recorded in the parse (the root then
// carries kExprError). A null `expr` is 0.
[[nodiscard]] int zorbel3ResolveExprNames(NameScope* scope, Expr* expr);

// zorbel3ResolveExprNames for each item: 0, or 2 (abort) after an error.
[[nodiscard]] int zorbel3ResolveExprListNames(NameScope* scope, ExprList* list);

// Replaces every ORDER BY ("ORDER") or GROUP BY ("GROUP") term of `list`
// that was bound to a result column of `select` by a copy of that column.
// Returns 0, or 1 after an error ("too many terms in %s BY clause", out of
// range).
[[nodiscard]] int zorbel3ResolveOrderGroupBy(ParseContext* parse, Select* select, ExprList* list,
                                             const char* type);

// True when `span` ("database.table.column", parts optional from the left)
// matches the given column, table and database (each null: any).
bool zorbel3MatchSpanName(const char* span, const char* column, const char* table,
                          const char* database);

// Prepares `select` for code generation: FROM expansion (tables, views,
// common table expressions, subqueries, joins, *), name resolution with
// `outer` as the enclosing scope (may be null), then the column types of its
// subqueries. Errors are recorded in `parse`.
void zorbel3SelectPrep(ParseContext* parse, Select* select, NameScope* outer);

// Resolves the names of `select` (already expanded) with `outer` as the
// enclosing scope.
void zorbel3ResolveSelectNames(ParseContext* parse, Select* select, NameScope* outer);

// ---------------------------------------------------------------------------
// SELECT services (select*.cc; zorbel3ResultSetOfSelect and
// zorbel3ViewGetColumnNames are declared in parse/builders.h with
// zorbel3ResolveSelfReference and zorbel3CodeFactoredConstants, for the
// compilers below query/)

// Column records with unique names for the result list `list` (an item's AS
// name, else the column it reads, else its source text, else "column<N>"):
// *columns receives an array of *count columns (connection memory, names
// owned).
// Returns ZORBEL_OK, or ZORBEL_NOMEM with *columns null and *count 0.
[[nodiscard]] int zorbel3ColumnsFromExprList(ParseContext* parse, ExprList* list, int16_t* count,
                                             Column** columns);

// Sets the declared types, affinities and collations of the columns of
// `table` from the result list of `select` (resolved).
void zorbel3SelectAddColumnTypeAndCollation(ParseContext* parse, Table* table, Select* select);

// Resolves the INDEXED BY name of `item` to an index of its table: 0, or 1
// after "no such index: %s".
[[nodiscard]] int zorbel3IndexedByLookup(ParseContext* parse, SrcItem* item);

// For INSERT, UPDATE and DELETE: the table of the one item of `list`
// (located, its reference taken by the item) with its INDEXED BY resolved;
// null after an error.
Table* zorbel3SrcListLookup(ParseContext* parse, SrcList* list);

// ---------------------------------------------------------------------------
// Aggregate analysis (select_aggregate.cc)

// Turns the column references of `expr` on the FROM list of `scope` into
// AGG_COLUMN_REF and records the aggregates of this level in scope->aggInfo.
void zorbel3ExprAnalyzeAggregates(NameScope* scope, Expr* expr);
void zorbel3ExprAnalyzeAggList(NameScope* scope, ExprList* list);

// ---------------------------------------------------------------------------
// Expression code (expr_code.cc, expr_code_in.cc, expr_jump.cc)

// Flags of zorbel3ExprCodeExprList.
inline constexpr uint8_t kCodeListCopy = 0x01;     // Copy instead of SCopy
inline constexpr uint8_t kCodeListFactor = 0x02;   // factor constant items
inline constexpr uint8_t kCodeListRef = 0x04;      // items bound to a result column come from src
inline constexpr uint8_t kCodeListOmitRef = 0x08;  // ... and are left out altogether

// NULL handling of the jump generators: jump when the value is NULL.
inline constexpr int kJumpIfNull = 0x10;

// Codes `expr` (null: NULL) so that its value is in a register, preferably
// `target`; returns that register.
int zorbel3ExprCodeTarget(ParseContext* parse, Expr* expr, int target);
// Codes `expr` so that its value is in `target`.
void zorbel3ExprCode(ParseContext* parse, Expr* expr, int target);
// Codes a private copy of `expr` into `target` (for trees shared elsewhere).
void zorbel3ExprCodeCopy(ParseContext* parse, Expr* expr, int target);
// Codes `expr` into a register: returns it; *tempReg receives the temporary
// register the caller must release, or 0.
int zorbel3ExprCodeTemp(ParseContext* parse, Expr* expr, int* tempReg);
// Factors `expr` into the program head when constant, else codes it in place.
void zorbel3ExprCodeFactorable(ParseContext* parse, Expr* expr, int target);
// Factors `expr` into the program head: into `target`, or (target -1) into a
// reusable register; returns the register.
int zorbel3ExprCodeAtInit(ParseContext* parse, Expr* expr, int target);
// Moves `count` registers from `from` to `to` and drops them from the cache.
void zorbel3ExprCodeMove(ParseContext* parse, int from, int to, int count);
// Codes the items of `list` into `first` + i; returns the number coded.
int zorbel3ExprCodeExprList(ParseContext* parse, ExprList* list, int first, int source,
                            uint8_t flags);

// Jump to `dest` when `expr` is true (zorbel3ExprIfTrue) or false
// (zorbel3ExprIfFalse); with `nullFlag` kJumpIfNull also when it is NULL.
void zorbel3ExprIfTrue(ParseContext* parse, Expr* expr, int dest, int nullFlag);
void zorbel3ExprIfFalse(ParseContext* parse, Expr* expr, int dest, int nullFlag);
// zorbel3ExprIfFalse on a private copy of `expr`.
void zorbel3ExprIfFalseDup(ParseContext* parse, Expr* expr, int dest, int nullFlag);

// IN strategies of zorbel3FindInIndex.
inline constexpr int kInIndexRowid = 1;
inline constexpr int kInIndexEphemeral = 2;
inline constexpr int kInIndexAscending = 3;
inline constexpr int kInIndexDescending = 4;
inline constexpr int kInIndexNoTable = 5;
// Request flags of zorbel3FindInIndex.
inline constexpr int kInNoTableOk = 0x01;
inline constexpr int kInMembership = 0x02;
inline constexpr int kInLoop = 0x04;

// Chooses and codes the table that an IN tests membership in (or the caller
// loops over). *hasNullRegister (when given) receives a register that holds
// 1 when the right side holds a NULL, or 0 when none is needed; columnMap
// (when given, one entry per left member) the column of the table that
// serves each member. Returns the strategy; in->table is its cursor.
int zorbel3FindInIndex(ParseContext* parse, Expr* in, int flags, int* hasNullRegister,
                       int* columnMap);
// Codes the IN test `in`: jumps to `falseLabel` when false, `nullLabel`
// when NULL, falls through when true.
void zorbel3ExprCodeIN(ParseContext* parse, Expr* in, int falseLabel, int nullLabel);
// Codes the subquery of `expr` (EXISTS, scalar SELECT or IN): returns the
// first result register (scalar and EXISTS) or 0 (IN, into in->table).
int zorbel3CodeSubselect(ParseContext* parse, Expr* expr, int hasNullRegister, bool rowidTable);

// Column reads with the column cache: returns the register holding column
// `column` (-1 rowid) of `table` on `cursor`, preferably `target`.
int zorbel3ExprCodeGetColumn(ParseContext* parse, Table* table, int column, int cursor, int target,
                             uint8_t p5);
// The same, with the value always ending in `target`.
void zorbel3ExprCodeGetColumnToReg(ParseContext* parse, Table* table, int column, int cursor,
                                   int target);
// The bare read (no cache).
void zorbel3ExprCodeGetColumnOfTable(Vdbe* program, Table* table, int cursor, int column,
                                     int target);
// Attaches the DEFAULT of the column to the last read and applies REAL
// affinity.
void zorbel3ColumnDefault(Vdbe* program, Table* table, int column, int reg);

// Column-cache maintenance.
void zorbel3ExprCacheStore(ParseContext* parse, int cursor, int column, int reg);
void zorbel3ExprCachePush(ParseContext* parse);
void zorbel3ExprCachePop(ParseContext* parse);
void zorbel3ExprCacheRemove(ParseContext* parse, int first, int count);
void zorbel3ExprCacheClear(ParseContext* parse);

// The affinity string of an IN: per left member, the comparison affinity of
// the member with the right side's column. Connection memory, null when out
// of memory.
[[nodiscard]] char* zorbel3ExprInAffinity(ParseContext* parse, Expr* in);
