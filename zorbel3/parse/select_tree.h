// Query trees: one member of a (possibly compound) SELECT (Select), the FROM
// list (SrcList with its SrcItems), the WITH clause (With) and the join-type
// bits, with their constructors (the grammar actions' builders), copies and
// destructors.
//
// Declared here, below the compilers, for the grammar's actions and every
// compiler; query/select_tree.cc implements them.
//
// Invariants:
//   1. A compound is a chain of members linked through `prior` to the left
//      neighbour; deleting or copying a member takes the whole chain to its
//      left. `next` is a back link set when the chain is complete (not owned).
//   2. `from` is never null in a Select built by zorbel3SelectNew (a query
//      without FROM has an empty list).
//   3. A SrcList's `items` has room for `capacity` items; `count` are in use.
//      Each item owns its texts, subquery, ON expression, USING list and the
//      INDEXED BY name or table-function arguments (the flags say which).
//   4. A With owns its common table expressions; `outer` is a borrowed link
//      while the With is on the parse's WITH stack.
//
// Thread rules: as for expression trees (expr_tree.h).
#pragma once

#include <cstdint>

#include "zorbel3/core/core.h"
#include "zorbel3/parse/expr_tree.h"

struct Index;   // an index definition (schema catalog)
struct Schema;  // the catalog of one database (schema catalog)
struct With;

// ---------------------------------------------------------------------------
// Select

inline constexpr uint32_t kSelectDistinct = 0x00001;
inline constexpr uint32_t kSelectAll = 0x00002;
inline constexpr uint32_t kSelectResolved = 0x00004;
inline constexpr uint32_t kSelectAggregate = 0x00008;
inline constexpr uint32_t kSelectUsesEphemeral = 0x00020;  // cleared in copies
inline constexpr uint32_t kSelectExpanded = 0x00040;
inline constexpr uint32_t kSelectHasTypeInfo = 0x00080;
inline constexpr uint32_t kSelectIsCompound = 0x00100;
inline constexpr uint32_t kSelectValues = 0x00200;
inline constexpr uint32_t kSelectMultiValue = 0x00400;
inline constexpr uint32_t kSelectNestedFrom = 0x00800;
inline constexpr uint32_t kSelectMinMaxAggregate = 0x01000;
inline constexpr uint32_t kSelectRecursive = 0x02000;
inline constexpr uint32_t kSelectFixedLimit = 0x04000;
inline constexpr uint32_t kSelectConverted = 0x10000;
inline constexpr uint32_t kSelectIncludeHidden = 0x20000;

struct SrcList;

struct Select {
  ExprList* resultList;   // result columns; an ALL_COLUMNS item stands for *
  uint8_t op;             // TK_SELECT, or TK_UNION / TK_ALL / TK_EXCEPT / TK_INTERSECT
  int16_t estimatedRows;  // LogEst of the output rows
  uint32_t flags;         // kSelect* bits
  int limitRegister;      // 0 until allocated
  int offsetRegister;     // 0 until allocated
  int ephemeralOpen[2];   // OpenEphemeral addresses to fill in later, -1 when none
  SrcList* from;          // never null after construction
  Expr* where;
  ExprList* groupBy;
  Expr* having;
  ExprList* orderBy;
  Select* prior;  // left neighbour in a compound (owned)
  Select* next;   // right neighbour (not owned)
  Expr* limit;
  Expr* offset;
  With* with;  // common table expressions of this SELECT
};

// ---------------------------------------------------------------------------
// FROM lists

// Join-type bits (SrcItem::joinType).
inline constexpr uint8_t kJoinInner = 0x01;
inline constexpr uint8_t kJoinCross = 0x02;
inline constexpr uint8_t kJoinNatural = 0x04;
inline constexpr uint8_t kJoinLeft = 0x08;
inline constexpr uint8_t kJoinRight = 0x10;
inline constexpr uint8_t kJoinOuter = 0x20;
inline constexpr uint8_t kJoinError = 0x40;

struct SrcItem {
  Schema* schema;      // catalog of the table once located (not owned)
  char* database;      // database qualifier as written (owned)
  char* name;          // table name as written; null for a subquery (owned)
  char* alias;         // AS name (owned)
  Table* table;        // the located or synthesised table (one reference)
  Select* select;      // subquery or view body (owned)
  int fillAddress;     // start of the subroutine or co-routine that fills it
  int returnRegister;  // register of that subroutine or co-routine
  int resultRegister;  // first register of a co-routine's output row
  uint8_t joinType;    // kJoin* bits: the join with the item to the left
  struct {
    unsigned notIndexed : 1;       // NOT INDEXED
    unsigned isIndexedBy : 1;      // u.indexedBy holds the INDEXED BY name
    unsigned isTableFunction : 1;  // u.functionArgs holds the arguments
    unsigned isCorrelated : 1;
    unsigned viaCoroutine : 1;
    unsigned isRecursive : 1;
  } flags;
  int selectNumber;      // subquery number for EXPLAIN QUERY PLAN
  int cursor;            // program cursor, -1 until assigned
  Expr* on;              // owned
  IdList* usingList;     // owned
  uint64_t columnsUsed;  // bit i for column i (63 and up share bit 63)
  union {
    char* indexedBy;         // flags.isIndexedBy (owned)
    ExprList* functionArgs;  // flags.isTableFunction (owned)
  } u;
  Index* indexedByIndex;  // resolved INDEXED BY index (not owned)
};

struct SrcList {
  int count;
  int capacity;
  SrcItem* items;
};

// ---------------------------------------------------------------------------
// WITH clauses

struct CommonTableExpr {
  char* name;                 // owned
  ExprList* columns;          // column names or null (owned)
  Select* select;             // owned
  const char* expandMessage;  // message while it is being expanded, else null (static)
};

struct With {
  int count;
  With* outer;  // enclosing With while this one is on the parse's stack (not owned)
  CommonTableExpr* ctes;
};

// ---------------------------------------------------------------------------
// Select construction

// A new simple SELECT (op TK_SELECT) over the given parts, all taken over. A
// null `resultList` becomes a single ALL_COLUMNS item, a null `from` an empty
// list. `flags` are kSelect* bits. On allocation failure everything is freed
// and null returned.
[[nodiscard]] Select* zorbel3SelectNew(ParseContext* parse, ExprList* resultList, SrcList* from,
                                       Expr* where, ExprList* groupBy, Expr* having,
                                       ExprList* orderBy, uint32_t flags, Expr* limit,
                                       Expr* offset);

// Frees `select` and every member to its left (null is ignored).
void zorbel3SelectDelete(zorbel3* db, Select* select);

// A copy of the whole compound chain of `select`: every member's parts, op,
// estimate and flags (without kSelectUsesEphemeral), LIMIT/OFFSET registers
// 0, ephemeral-open addresses -1, the WITH clause copied deeply; `next` links
// rebuilt. Null for null or when out of memory.
[[nodiscard]] Select* zorbel3SelectDup(zorbel3* db, const Select* select, int reduce);

// ---------------------------------------------------------------------------
// FROM-list construction

// Makes room for `k` new zeroed items (cursor -1) at `position` of `list`,
// moving the later items up. Grows the array to twice the count plus k when
// needed (the capacity becomes what the allocation holds). Returns ZORBEL_OK,
// or ZORBEL_NOMEM with `list` unchanged (fault raised).
[[nodiscard]] int zorbel3SrcListEnlarge(zorbel3* db, SrcList* list, int k, int position);

// Appends an item to `list` (null: a new list of capacity 1). With a non-empty
// `second`, `first` is the database name and `second` the table name;
// otherwise `first` is the table name. Names are dequoted copies. On
// allocation failure the list is deleted and null returned.
[[nodiscard]] SrcList* zorbel3SrcListAppend(zorbel3* db, SrcList* list, const Token* first,
                                            const Token* second);

// The FROM-term builder: appends an item named by `first`/`second` (as for
// zorbel3SrcListAppend; both may be null for a subquery) with the alias (when
// not empty), `subquery`, `on` and `usingList`, all taken over. An ON or USING
// without a term before it is "a JOIN clause is required before %s". On error
// or allocation failure everything passed (the list too) is freed and null
// returned.
[[nodiscard]] SrcList* zorbel3SrcListAppendFromTerm(ParseContext* parse, SrcList* list,
                                                    const Token* first, const Token* second,
                                                    const Token* alias, Select* subquery, Expr* on,
                                                    IdList* usingList);

// Applies INDEXED BY / NOT INDEXED to the last item: an empty token does
// nothing; the NOT INDEXED token (length 1, no text) sets notIndexed;
// otherwise the dequoted name is stored with isIndexedBy.
void zorbel3SrcListIndexedBy(ParseContext* parse, SrcList* list, const Token* indexName);

// Makes the last item a table-valued function call with `arguments` (taken
// over; deleted when the list is null or empty).
void zorbel3SrcListFuncArgs(ParseContext* parse, SrcList* list, ExprList* arguments);

// Moves each item's join type to the next item; the first item gets 0, so that
// a join type describes the join with the item to the left.
void zorbel3SrcListShiftJoinType(SrcList* list);

// Gives each item, from the first up to the first one that already has a
// cursor, the parse's next cursor number; an item's subquery's FROM list is
// numbered right after it.
void zorbel3SrcListAssignCursors(ParseContext* parse, SrcList* list);

// Frees `list` and everything its items own (null is ignored).
void zorbel3SrcListDelete(zorbel3* db, SrcList* list);

// A copy of `list` (texts, flags, cursors, addresses, subqueries, ON, USING,
// INDEXED BY or function arguments, used-column mask). Null for null or when
// out of memory.
[[nodiscard]] SrcList* zorbel3SrcListDup(zorbel3* db, const SrcList* list, int reduce);

// The join-type bits named by one to three keywords (`second`, `third` may be
// null). Errors (result kJoinInner): "unknown or unsupported join type: %T
// %T%s%T", "RIGHT and FULL OUTER JOINs are not currently supported".
int zorbel3JoinType(ParseContext* parse, const Token* first, const Token* second,
                    const Token* third);

// ---------------------------------------------------------------------------
// WITH construction

// Appends the common table expression `name` (columns, select: taken over) to
// `with` (null: a new With). A second one of the same name in one WITH is
// "duplicate WITH table name: %s" (it is still added). On allocation failure
// the new parts are freed and `with` is returned unchanged.
[[nodiscard]] With* zorbel3WithAdd(ParseContext* parse, With* with, const Token* name,
                                   ExprList* columns, Select* select);

// Frees `with` and its common table expressions (null is ignored).
void zorbel3WithDelete(zorbel3* db, With* with);

// A deep copy (names, column lists, SELECTs), null for null or out of memory.
[[nodiscard]] With* zorbel3WithDup(zorbel3* db, const With* with);
