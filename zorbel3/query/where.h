// The query planner and the WHERE-loop code: the interface the compilers of
// SELECT, UPDATE, DELETE and the foreign-key child scan use to read the rows
// of a FROM list that satisfy a WHERE clause.
//
// A caller brackets its loop body between zorbel3WhereBegin and
// zorbel3WhereEnd:
//
//   WhereInfo* info = zorbel3WhereBegin(parse, from, where, orderBy, resultList,
//                                       flags, auxiliary);
//   if (info == nullptr) return;              // an error is in `parse`
//   ... code run once for each row that passes the WHERE clause ...
//   ... (may jump to zorbel3WhereContinueLabel(info) to skip to the next row,
//   ...  or to zorbel3WhereBreakLabel(info) to leave the loops) ...
//   zorbel3WhereEnd(info);                    // closes the loops, frees info
//
// zorbel3WhereBegin plans the nesting order and the access path of every FROM
// item (the WHERE analysis, candidate loops, costs and the path solver) and
// emits the code that opens the cursors and starts one loop per FROM item,
// outermost first. Between the two calls the caller asks the answers below
// (ORDER BY and DISTINCT satisfied, one-pass cursors, the output estimate).
//
// The planner's own records (WhereClause, WhereTerm, WhereLoop, WherePath,
// NestLevel and the body of WhereInfo) are private to query/ (where_int.h).
//
// Thread rules: one compilation at a time, on the thread that compiles.
#pragma once

#include <cstdint>

#include "zorbel3/core/core.h"
#include "zorbel3/parse/parse.h"

struct WhereInfo;

// ---------------------------------------------------------------------------
// Caller flags of zorbel3WhereBegin (u16)

inline constexpr uint16_t kWhereOrderByMin = 0x0001;  // optimise for min(): ORDER BY has one column
inline constexpr uint16_t kWhereOrderByMax = 0x0002;  // optimise for max()
inline constexpr uint16_t kWhereOnePassDesired = 0x0004;   // UPDATE/DELETE want one pass
inline constexpr uint16_t kWhereOnePassMultiRow = 0x0008;  // ... and it may touch several rows
inline constexpr uint16_t kWhereDuplicatesOk = 0x0010;     // a multi-index OR may repeat rows
inline constexpr uint16_t kWhereOrSubclause = 0x0020;      // planning one branch of an OR term
inline constexpr uint16_t kWhereGroupBy = 0x0040;          // the ORDER BY list is a GROUP BY
inline constexpr uint16_t kWhereDistinctBy = 0x0080;       // internal: DISTINCT through the order
inline constexpr uint16_t kWhereWantDistinct = 0x0100;     // the caller wants distinct rows
inline constexpr uint16_t kWhereSortByGroup = 0x0200;      // the ORDER BY equals the GROUP BY
inline constexpr uint16_t kWhereSeekTable = 0x0400;  // position the table row after an index seek
inline constexpr uint16_t kWhereOrderByLimit = 0x0800;  // internal: ORDER BY with LIMIT, inner loop
inline constexpr uint16_t kWhereSeekUniqTable = 0x1000;  // kWhereSeekTable in single-row one-pass
inline constexpr uint16_t kWhereUseLimit = 0x4000;       // `auxiliary` is a LIMIT row estimate

// DISTINCT modes (zorbel3WhereIsDistinct).
inline constexpr int kWhereDistinctNoop = 0;       // DISTINCT not handled by the loops
inline constexpr int kWhereDistinctUnique = 1;     // the rows are known distinct
inline constexpr int kWhereDistinctOrdered = 2;    // duplicates come out next to each other
inline constexpr int kWhereDistinctUnordered = 3;  // an ephemeral index is needed

// One-pass modes (zorbel3WhereOkOnePass).
inline constexpr int kOnePassOff = 0;     // two passes: collect keys, then change rows
inline constexpr int kOnePassSingle = 1;  // at most one row
inline constexpr int kOnePassMulti = 2;   // several rows, changed while the loop runs

// ---------------------------------------------------------------------------
// Planning and coding the loops

// Plans the loops over `from` for the rows where `where` holds and emits the
// code that opens their cursors and starts them, outermost first. The caller
// then emits the loop body and calls zorbel3WhereEnd.
//   `where`: the WHERE clause with the ON clauses already ANDed in, or null;
//     it stays owned by the caller and must outlive the WhereInfo (the
//     planner keeps pointers into it and may mark nodes; it never frees it).
//   `orderBy`: the ORDER BY (or GROUP BY with kWhereGroupBy) to satisfy by
//     index order where possible, or null. Not changed.
//   `resultList`: the result list, used for DISTINCT and for the columns
//     the loops must deliver, or null.
//   `flags`: kWhere* caller flags above.
//   `auxiliary`: with kWhereUseLimit the LogEst row-limit estimate; in an OR
//     branch (kWhereOrSubclause) the cursor of the covering index shared by
//     the branches, or 0; for one-pass callers the cursor of the table's
//     first index (the table cursor + 1), index i using auxiliary + i.
// Returns the WhereInfo, owned by the caller until zorbel3WhereEnd frees it,
// or null after an error was recorded in `parse` (among them "at most %d
// tables in a join", "no query solution", "ON clause references tables to
// its right") or when out of memory; nothing then needs freeing.
// Requires: the names of `from`, `where`, `orderBy` and `resultList` are
// resolved and every FROM item has its cursor and table.
[[nodiscard]] WhereInfo* zorbel3WhereBegin(ParseContext* parse, SrcList* from, Expr* where,
                                           ExprList* orderBy, ExprList* resultList, uint16_t flags,
                                           int auxiliary);

// Emits the end of every loop begun by zorbel3WhereBegin, from the innermost
// outwards: the step of each loop, the IN-operator loops, the NULL row of a
// LEFT JOIN without a match; resolves the break label; redirects the column
// reads of the body to covering indexes; then frees `info` (and everything
// the plan owns). `info` must not be used afterwards.
void zorbel3WhereEnd(WhereInfo* info);

// ---------------------------------------------------------------------------
// Answers read between zorbel3WhereBegin and zorbel3WhereEnd

// The number of leading ORDER BY terms the loops deliver in order (0 when
// none, the whole count when no sort is needed).
int zorbel3WhereIsOrdered(const WhereInfo* info);

// The DISTINCT mode: one of kWhereDistinct*.
int zorbel3WhereIsDistinct(const WhereInfo* info);

// The estimated number of rows the loops deliver (LogEst).
LogEst zorbel3WhereOutputRowCount(const WhereInfo* info);

// The label that leaves all the loops (resolved by zorbel3WhereEnd).
int zorbel3WhereBreakLabel(const WhereInfo* info);

// The label that moves the innermost loop to its next row (resolved by
// zorbel3WhereEnd unless the caller resolves it first).
int zorbel3WhereContinueLabel(const WhereInfo* info);

// The one-pass mode (kOnePass*). When it is not kOnePassOff, cursors[0]
// receives the table cursor and cursors[1] the index cursor the loop keeps
// positioned on the row (-1 for none); those cursors are open for writing.
int zorbel3WhereOkOnePass(const WhereInfo* info, int cursors[2]);

// True when only the innermost loop delivers the ORDER BY, so that a sorter
// with a LIMIT can stop early for each row of the outer loops.
bool zorbel3WhereOrderedInnerLoop(const WhereInfo* info);

// True when the GROUP BY (equal to the ORDER BY) is delivered by an index in
// full, so that the rows need no sorting for either.
bool zorbel3WhereIsSorted(const WhereInfo* info);
