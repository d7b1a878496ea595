// The planner's own records and the functions its files share: the WHERE
// clause split into terms (WhereClause, WhereTerm), the candidate access
// paths of each FROM item (WhereLoop), the partial join orders of the path
// solver (WherePath), the chosen loops in nesting order (NestLevel) and the
// plan as a whole (WhereInfo).
//
// Files: where_expr.cc (splitting and term analysis, usage masks, the scan
// of usable terms), where_loop.cc (B-tree candidates, OR candidates, keeping
// the best), where_vtab.cc (virtual-table candidates), where_path.cc (the
// short-cut, the path solver, ORDER BY and DISTINCT), where.cc
// (zorbel3WhereBegin, zorbel3WhereEnd, the answers), where_code.cc (the loop
// code), where_explain.cc (EXPLAIN QUERY PLAN and the automatic index).
// Only query/ includes this header.
//
// Invariants:
//   1. FROM item i of the WhereInfo's list owns mask bit i (maskBit(i)); the
//      mask set maps cursors to those bits. A mask with bit i set names
//      item i, so "every table to the left of item i" is maskBit(i) - 1.
//   2. A clause's terms live in `terms[0 .. termCount)`, at first the
//      clause's own static slots; the array moves when it grows, so code
//      that adds a term re-reads every WhereTerm pointer it held into it.
//   3. A term's `parent` is an index into the same clause; a parent's
//      `childCount` counts its children not yet disabled.
//   4. Terms flagged kTermDynamic own their expression; the others point
//      into the caller's WHERE tree, which outlives the WhereInfo.
//   5. Loops on the candidate list own their term arrays (when not their
//      static slots) and, for virtual tables with freeIndexString set, their
//      index string. A loop never points at the rowid pseudo-index (its
//      `index` is null then; kLoopIpk tells the kind).
//   6. A NestLevel's labels are resolved by zorbel3WhereEnd, except the
//      innermost continue label, which the caller may resolve first.
//
// Thread rules: one compilation at a time.
#pragma once

#include <cstdint>

#include "zorbel3/query/expr.h"
#include "zorbel3/query/where.h"
#include "zorbel3/schema/schema.h"

struct WhereAndInfo;
struct WhereClause;
struct WhereInfo;
struct WhereLoop;
struct WhereOrInfo;

// ---------------------------------------------------------------------------
// Table masks

using Bitmask = uint64_t;
inline constexpr int kBitmaskBits = 64;
inline constexpr Bitmask kAllBits = ~Bitmask{0};
inline constexpr Bitmask maskBit(int i) { return Bitmask{1} << i; }

// The cursors of the FROM items, in FROM order: cursor k owns maskBit(k).
struct WhereMaskSet {
  int count;
  int cursors[kBitmaskBits];
};

// ---------------------------------------------------------------------------
// Terms

// WhereTerm::flags.
inline constexpr uint16_t kTermDynamic = 0x001;  // derived; its expression is freed with the clause
inline constexpr uint16_t kTermVirtual = 0x002;  // derived; never coded itself
inline constexpr uint16_t kTermCoded = 0x004;    // coded or disabled
inline constexpr uint16_t kTermCopied = 0x008;   // has derived copies
inline constexpr uint16_t kTermOrInfo = 0x010;   // sub.orInfo is set
inline constexpr uint16_t kTermAndInfo = 0x020;  // sub.andInfo is set
inline constexpr uint16_t kTermOrOk = 0x040;     // a candidate for the OR-to-IN rewrite
inline constexpr uint16_t kTermLikeOpt = 0x100;  // lower or upper bound of a LIKE range
inline constexpr uint16_t kTermLikeCond = 0x200;  // LIKE tested on one pass of the double pass
inline constexpr uint16_t kTermLike = 0x400;      // case-insensitive LIKE whose bounds were derived
inline constexpr uint16_t kTermIs = 0x800;        // comes from IS
inline constexpr uint16_t kTermConstant = 0x1000;  // constant: coded as an early exit first

// WhereTerm::operators. The comparison bits are kWoEq shifted by the
// distance of the token code from TK_EQUAL.
inline constexpr uint16_t kWoIn = 0x001;
inline constexpr uint16_t kWoEq = 0x002;
inline constexpr uint16_t kWoGt = kWoEq << (TK_GREATER - TK_EQUAL);
inline constexpr uint16_t kWoLe = kWoEq << (TK_LESS_EQUAL - TK_EQUAL);
inline constexpr uint16_t kWoLt = kWoEq << (TK_LESS - TK_EQUAL);
inline constexpr uint16_t kWoGe = kWoEq << (TK_GREATER_EQUAL - TK_EQUAL);
inline constexpr uint16_t kWoMatch = 0x040;
inline constexpr uint16_t kWoIs = 0x080;
inline constexpr uint16_t kWoIsNull = 0x100;
inline constexpr uint16_t kWoOr = 0x200;
inline constexpr uint16_t kWoAnd = 0x400;
inline constexpr uint16_t kWoEquiv = 0x800;  // column = column, usable transitively
inline constexpr uint16_t kWoNoop = 0x1000;
inline constexpr uint16_t kWoAll = 0x1fff;
inline constexpr uint16_t kWoSingle = 0x01ff;  // one indexable comparison
static_assert(kWoGt == 0x004 && kWoLe == 0x008 && kWoLt == 0x010 && kWoGe == 0x020);

// Constraint codes of derived MATCH terms (also the operator codes handed to
// a virtual table's best-index method).
inline constexpr uint8_t kMatchOpMatch = 64;
inline constexpr uint8_t kMatchOpLike = 65;
inline constexpr uint8_t kMatchOpGlob = 66;
inline constexpr uint8_t kMatchOpRegexp = 67;

// Left column of a term on an index expression.
inline constexpr int kColumnExpr = -2;

struct WhereTerm {
  Expr* expr;           // the term, past wrapper nodes
  WhereClause* clause;  // the clause it belongs to
  LogEst truthProb;     // <= 0 when likelihood() gave one; 1 when unknown
  uint16_t flags;       // kTerm* bits
  uint16_t operators;   // kWo* bits
  uint8_t matchOp;      // derived MATCH terms: kMatchOp*
  uint8_t childCount;   // children not yet disabled
  int parent;           // index of the term it was derived from, or -1
  int leftCursor;       // cursor of the indexed side, -1 when none
  int leftColumn;       // its column (-1 rowid, kColumnExpr an index expression)
  int vectorField;      // member of a row-value IN: 1-based, else 0
  union {
    WhereOrInfo* orInfo;    // kTermOrInfo
    WhereAndInfo* andInfo;  // kTermAndInfo
  } sub;
  Bitmask prereqRight;  // tables used by the other side
  Bitmask prereqAll;    // tables used anywhere in the term
};

inline constexpr int kWhereClauseStaticTerms = 8;

struct WhereClause {
  WhereInfo* info;
  WhereClause* outer;  // the enclosing clause of a sub-clause, or null
  uint8_t op;          // TK_AND or TK_OR: what the clause was split on
  int termCount;
  int capacity;
  WhereTerm* terms;  // staticTerms until it grows
  WhereTerm staticTerms[kWhereClauseStaticTerms];
};

// The branches of an OR term, and the tables every branch can index.
struct WhereOrInfo {
  WhereClause clause;
  Bitmask indexable;
};

// The conjuncts of an AND branch inside an OR term.
struct WhereAndInfo {
  WhereClause clause;
};

// ---------------------------------------------------------------------------
// Candidate loops

// WhereLoop::flags.
inline constexpr uint32_t kLoopColumnEq = 0x0001;
inline constexpr uint32_t kLoopColumnRange = 0x0002;
inline constexpr uint32_t kLoopColumnIn = 0x0004;
inline constexpr uint32_t kLoopColumnNull = 0x0008;
inline constexpr uint32_t kLoopConstraint = 0x000f;
inline constexpr uint32_t kLoopTopLimit = 0x0010;
inline constexpr uint32_t kLoopBtmLimit = 0x0020;
inline constexpr uint32_t kLoopBothLimit = 0x0030;
inline constexpr uint32_t kLoopIdxOnly = 0x0040;
inline constexpr uint32_t kLoopIpk = 0x0100;
inline constexpr uint32_t kLoopIndexed = 0x0200;
inline constexpr uint32_t kLoopVirtualTable = 0x0400;
inline constexpr uint32_t kLoopInAble = 0x0800;
inline constexpr uint32_t kLoopOneRow = 0x1000;
inline constexpr uint32_t kLoopMultiOr = 0x2000;
inline constexpr uint32_t kLoopAutoIndex = 0x4000;
inline constexpr uint32_t kLoopSkipScan = 0x8000;
inline constexpr uint32_t kLoopUniqueNeeded = 0x10000;
inline constexpr uint32_t kLoopPartialIndex = 0x20000;

inline constexpr int kLoopStaticTerms = 3;

struct WhereLoop {
  Bitmask prereq;      // tables that must be in outer loops
  Bitmask maskSelf;    // the item's bit
  uint8_t item;        // FROM index
  uint8_t sortIndex;   // 1-based candidate index that may serve ORDER BY, 0 none
  LogEst setupCost;    // one-time cost (an automatic index)
  LogEst runCost;      // one full run of the loop
  LogEst outputRows;   // rows per run
  uint32_t flags;      // kLoop* bits
  uint16_t termCount;  // entries used in `terms`
  uint16_t termCapacity;
  WhereTerm** terms;  // the terms the loop uses (null for a skip-scan slot)
  union {
    struct {
      uint16_t eqCount;      // equality columns (skipped ones included)
      uint16_t lowerVector;  // columns of the lower bound (row values)
      uint16_t upperVector;  // columns of the upper bound
      uint16_t skipCount;    // skipped leading columns
      Index* index;          // null for the rowid and for multi-index OR loops
    } btree;
    struct {
      int indexNumber;
      uint8_t freeIndexString;  // the loop owns `indexString`
      int8_t orderedCount;      // ORDER BY terms the module consumed, else 0
      uint16_t omitMask;        // bit k: argument k + 1 need not be re-tested
      char* indexString;
    } vtab;
  } u;
  WhereLoop* next;  // next candidate
  WhereTerm* staticTerms[kLoopStaticTerms];
};

// One entry of the cost set of an OR branch.
struct WhereOrCost {
  Bitmask prereq;
  LogEst runCost;
  LogEst outputRows;
};
inline constexpr int kWhereOrCosts = 3;
struct WhereOrSet {
  uint16_t count;
  WhereOrCost entries[kWhereOrCosts];
};

// State while the candidates of one FROM item are built.
struct WhereLoopBuilder {
  WhereInfo* info;
  WhereClause* clause;  // the terms to use
  ExprList* orderBy;    // ORDER BY to help, or null
  WhereLoop* newLoop;   // the loop under construction
  WhereOrSet* orSet;    // while building an OR branch: where its costs go
  Index* rowidIndex;    // the rowid pseudo-index of the item being built
};

// ---------------------------------------------------------------------------
// Paths and levels

struct WherePath {
  Bitmask maskLoop;  // levels in the path
  Bitmask revLoop;   // levels to run backwards
  LogEst outputRows;
  LogEst cost;
  LogEst unsortedCost;  // cost without the sort
  int8_t ordered;       // -1 unknown, else ORDER BY terms satisfied
  WhereLoop** loops;
};

// One loop of an IN operator driving an index column.
struct WhereInLoop {
  int cursor;
  int topAddress;
  uint8_t endOpcode;  // OP_NextIfOpen, OP_PrevIfOpen or OP_Noop
};

struct NestLevel {
  int leftJoinMatch;  // register set once the right side of a LEFT JOIN matched; 0 none
  int tableCursor;
  int indexCursor;
  int breakLabel;
  int nextLabel;     // next value of the IN loops; the break label until one is made
  int skipScanSeek;  // address of the skip-scan seek, 0 none
  int continueLabel;
  int firstBody;       // where the LEFT JOIN match flag is set
  int bodyAddress;     // first instruction of the level's loop code
  int likeCounter;     // register x 2 + low bit, for the LIKE double pass
  int likeRepeat;      // start of the second LIKE pass, 0 none
  uint8_t fromIndex;   // FROM item
  uint8_t stepOpcode;  // advances the loop in zorbel3WhereEnd; OP_Noop when none
  uint8_t stepP3;
  uint8_t stepP5;
  int stepP1;
  int stepP2;
  union {
    struct {
      int count;
      WhereInLoop* loops;
    } in;                  // IN loops (kLoopInAble)
    Index* coveringIndex;  // multi-index OR: the index common to every branch
  } u;
  WhereLoop* loop;   // the chosen loop
  Bitmask notReady;  // tables not available once this level's loop has started
};

struct WhereInfo {
  ParseContext* parse;
  SrcList* from;
  ExprList* orderBy;  // ORDER BY, GROUP BY, or the result list for DISTINCT
  ExprList* resultList;
  WhereLoop* loops;  // every candidate
  int breakLabel;
  int continueLabel;
  int auxiliary;         // auxiliary argument of zorbel3WhereBegin
  LogEst limitEstimate;  // with kWhereUseLimit
  uint16_t callerFlags;
  uint8_t levelCount;
  int8_t orderedCount;  // ORDER BY terms delivered in order
  uint8_t sorted;       // GROUP BY delivered in full by index order
  uint8_t onePass;      // kOnePass*
  uint8_t distinct;     // kWhereDistinct*
  uint8_t orderedInnerLoop;
  uint8_t untestedTerms;  // a term could not be tested where it was examined
  uint8_t forDelete;      // open the one-pass table cursor with the for-delete hint
  int onePassCursors[2];  // table and index cursors kept positioned, -1 none
  int topAddress;         // first instruction after the cursor opens
  Bitmask revMask;        // levels that run backwards
  LogEst outputRows;
  int16_t savedQueryLoop;  // the parse's query-loop estimate at the start
  // The planner's work so far: candidate loops compared when one is offered,
  // and (path, loop) extensions the solver weighed. Tests bound it to show
  // that planning a many-table join stays polynomial; nothing else reads it.
  uint64_t plannerWork;
  WhereClause clause;
  WhereMaskSet maskSet;
  NestLevel* levels;        // levelCount entries, in the same allocation
  WhereLoop* shortcutLoop;  // the template loop, in the same allocation
};

// ---------------------------------------------------------------------------
// The usable-term scan

inline constexpr int kScanMaxEquiv = 11;

struct WhereScan {
  WhereClause* originalClause;
  WhereClause* clause;        // the clause being searched (or an outer one)
  const char* collationName;  // the index column's collation, or null
  Expr* indexExpr;            // the index expression sought, or null
  char indexAffinity;         // the index column's affinity, 0 none
  uint8_t equivCount;         // entries of cursors/columns in use
  uint8_t equivIndex;         // the one being searched (1-based)
  uint32_t opMask;
  int next;  // next term to look at
  int cursors[kScanMaxEquiv];
  int16_t columns[kScanMaxEquiv];
};

// ---------------------------------------------------------------------------
// where_expr.cc

// Sets up an empty AND clause of `info`.
void whereClauseInit(WhereClause* clause, WhereInfo* info);
// Frees what `clause` owns: dynamic terms' expressions, sub-clauses, the term
// array when it grew. The clause itself is not freed.
void whereClauseClear(WhereClause* clause);

// Splits `expr` on `op` (TK_AND or TK_OR) into terms of `clause`, looking
// through wrapper nodes; the terms point into `expr` (not copied).
void zorbel3WhereSplit(WhereClause* clause, Expr* expr, int op);

// Adds `expr` as a term with `flags` (kTerm*). Returns its index, or 0 when
// the array cannot grow (a kTermDynamic expression is then freed).
int whereClauseInsert(WhereClause* clause, Expr* expr, uint16_t flags);

// Analyses term `index` of `clause` (prerequisites, operators, derived
// terms), and every term of a clause from the last to the first.
void exprAnalyze(SrcList* from, WhereClause* clause, int index);
void whereExprAnalyzeAll(SrcList* from, WhereClause* clause);

// Adds the arguments of a table-valued function item as equality terms on
// its hidden columns. Error: "too many arguments on %s() - max %d".
void whereTabFuncArgs(ParseContext* parse, SrcItem* item, WhereClause* clause);

// Table masks.
void whereMaskSetInit(WhereMaskSet* set);
void whereMaskSetAdd(WhereMaskSet* set, int cursor);
Bitmask whereGetMask(const WhereMaskSet* set, int cursor);
Bitmask zorbel3WhereExprUsage(const WhereMaskSet* set, const Expr* expr);
Bitmask zorbel3WhereExprListUsage(const WhereMaskSet* set, const ExprList* list);
Bitmask exprSelectUsage(const WhereMaskSet* set, const Select* select);

// The scan of usable terms for column `column` of `cursor`, or for index
// column `column` of `index` when one is given (with its affinity and
// collation). Returns the first term, or null.
WhereTerm* whereScanInit(WhereScan* scan, WhereClause* clause, int cursor, int column,
                         uint32_t opMask, Index* index);
WhereTerm* whereScanNext(WhereScan* scan);

// A term of `clause` (or its outer clauses) constraining `column` of
// `cursor` (or index column `column` of `index`) with an operator in
// `opMask`, whose other side needs no table in `notReady`. An EQ or IS term
// against a constant is preferred. Null when there is none.
WhereTerm* zorbel3WhereFindTerm(WhereClause* clause, int cursor, int column, Bitmask notReady,
                                uint32_t opMask, Index* index);

// True when comparing by `expr` (a comparison node) can use an index column
// of affinity `indexAffinity`.
bool whereIndexAffinityOk(const Expr* expr, char indexAffinity);

// The position of table column `column` among the columns of `index`, or -1.
int whereColumnOfIndex(const Index* index, int column);

// The collation name of an expression, "BINARY" when it has none.
const char* whereCollationName(ParseContext* parse, const Expr* expr);

// ---------------------------------------------------------------------------
// where_loop.cc

void whereLoopInit(WhereLoop* loop);
// Frees what the loop owns (term array, virtual-table index string) and
// leaves it empty.
void whereLoopClear(zorbel3* db, WhereLoop* loop);
void whereLoopDelete(zorbel3* db, WhereLoop* loop);
// Makes room for `count` terms. Returns ZORBEL_OK or ZORBEL_NOMEM.
[[nodiscard]] int whereLoopResize(zorbel3* db, WhereLoop* loop, int count);

// Builds every candidate loop of every FROM item into info->loops.
[[nodiscard]] int whereLoopAddAll(WhereLoopBuilder* builder);

// Offers `loop` to the candidate list (or the OR set). Returns ZORBEL_OK or
// ZORBEL_NOMEM.
[[nodiscard]] int whereLoopInsert(WhereLoopBuilder* builder, WhereLoop* loop);

// Adds {prereq, run cost, output} to `set`; true when it was kept.
bool whereOrInsert(WhereOrSet* set, Bitmask prereq, LogEst runCost, LogEst outputRows);

// Lowers a loop's output by the terms it does not use itself.
void whereLoopOutputAdjust(WhereClause* clause, WhereLoop* loop, LogEst tableRows);

// Whether `term` can be a key column of an automatic index on `item`.
bool termCanDriveIndex(const WhereTerm* term, const SrcItem* item, Bitmask notReady);

// The mask of table columns (below 63) held by `index`.
Bitmask whereColumnsInIndex(const Index* index);

// LogEst(N) - 33 for N > 10 (stands for log N), else 0.
LogEst whereEstLog(LogEst rows);

// ---------------------------------------------------------------------------
// where_vtab.cc

[[nodiscard]] int whereLoopAddVirtual(WhereLoopBuilder* builder, Bitmask prereq, Bitmask unusable);

// ---------------------------------------------------------------------------
// where_path.cc

// The single-item short-cut: a rowid or unique-index equality. True when it
// planned level 0.
bool whereShortCut(WhereLoopBuilder* builder);

// Chooses the nesting order and one loop per level. `sortRows` is the row
// estimate used for sorting costs (0: ignore ORDER BY). Returns ZORBEL_OK,
// ZORBEL_NOMEM, or ZORBEL_ERROR with "no query solution".
[[nodiscard]] int wherePathSolver(WhereInfo* info, LogEst sortRows);

// How many ORDER BY terms the loops of `path` (its first `loopCount`) plus
// `last` deliver in order: the term count, a satisfied prefix length, 0, or
// -1 when it depends on loops yet to come. Sets bits of *revMask.
int8_t wherePathSatisfiesOrderBy(WhereInfo* info, ExprList* orderBy, const WherePath* path,
                                 uint16_t flags, uint16_t loopCount, WhereLoop* last,
                                 Bitmask* revMask);

// True when the result list of a one-item query is known to be distinct.
bool whereIsDistinctRedundant(ParseContext* parse, SrcList* from, WhereClause* clause,
                              ExprList* resultList);

// ---------------------------------------------------------------------------
// where_code.cc

// Emits the start of the loop of level `levelIndex` (whose outer levels are
// coded) and the terms testable there. `notReady` names the tables not yet
// available before it; returns the mask once this level's table is.
Bitmask zorbel3WhereCodeOneLoopStart(WhereInfo* info, int levelIndex, Bitmask notReady);

// ---------------------------------------------------------------------------
// where_explain.cc

// The EXPLAIN QUERY PLAN text of `level` (connection memory, owned by the
// caller; null when out of memory).
[[nodiscard]] char* whereExplainText(ParseContext* parse, SrcList* from, const NestLevel* level,
                                     uint16_t callerFlags);

// Appends " AND " (with `andPrefix`), then the names of `termCount` index
// columns from `firstColumn` (in parentheses when several), `op`, and as many
// "?" (likewise).
void explainAppendTerm(StrAccum* text, const Index* index, int termCount, int firstColumn,
                       bool andPrefix, const char* op);

// In EXPLAIN QUERY PLAN mode, emits the `Explain` instruction of `level`
// (P1 the select number, P2 `levelNumber`, P3 `fromIndex`); nothing for a
// multi-index OR level or inside an OR branch. Returns its address or 0.
int zorbel3WhereExplainOneScan(ParseContext* parse, SrcList* from, const NestLevel* level,
                               int levelNumber, int fromIndex, uint16_t callerFlags);

// ---------------------------------------------------------------------------
// where.cc

// The planning half of zorbel3WhereBegin: every step up to the coding of the
// loops (no instruction is emitted). Returns the WhereInfo, or null after an
// error (nothing to free).
[[nodiscard]] WhereInfo* whereBeginPlan(ParseContext* parse, SrcList* from, Expr* where,
                                        ExprList* orderBy, ExprList* resultList, uint16_t flags,
                                        int auxiliary);

// Frees the plan: the levels' IN-loop arrays, the clause, every candidate.
void whereInfoFree(zorbel3* db, WhereInfo* info);
