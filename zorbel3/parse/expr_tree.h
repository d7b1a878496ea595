// Expression trees: the expression node (Expr), expression lists (ExprList)
// and identifier lists (IdList), with their constructors, destructors and
// copies, the height limit, host-parameter numbering and the row-value
// helpers, and the structural properties of a tree (wrapper skipping,
// comparison, implication, constant tests).
//
// The grammar's actions build these trees and every compiler reads them, so
// they are declared here, below the compilers; query/ implements them
// (expr.cc, expr_list.cc, expr_props.cc) and adds the properties the code generators ask of
// a tree (query/expr.h).
//
// Invariants of a tree:
//   1. A node owns its left and right children and its list or subquery,
//      except that the left child of a SUBQUERY_COLUMN is shared (the SELECT
//      node owned as the right child of the first SUBQUERY_COLUMN of the same
//      vector assignment).
//   2. A node allocated in reduced size has the fields up to `height`; a
//      token-only node the fields up to `u`. Only copies made with the reduce
//      flag have them, and kExprReduced / kExprTokenOnly say which. Code that
//      reads a field past a node's size first checks these flags.
//   3. A node's token text lives in the node's own allocation, right after the
//      node, unless kExprSeparateToken is set (then it is freed separately).
//      With kExprIntValue the node holds an integer instead of text.
//   4. kExprNotOwned nodes live inside the block of another node and are never
//      freed on their own.
//   5. kExprHasCollate and kExprHasSubquery of a child are ORed into every
//      ancestor when it is attached.
//   6. `height` is 1 for a leaf, else 1 + the greatest height below it.
//
// Thread rules: a tree belongs to the one compilation that built it; every
// allocation goes through the connection's allocator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorbel3/core/core.h"
#include "zorbel3/parse/tokens.h"

struct AggregateInfo;  // aggregate bookkeeping of a query (aggregate compilation)
struct CollSeq;
struct ExprList;
struct IdList;
struct ParseContext;
struct Select;
struct Table;

// ---------------------------------------------------------------------------
// Node flags (Expr::flags)

inline constexpr uint32_t kExprFromJoin = 0x1;           // term of an ON clause
inline constexpr uint32_t kExprHasAggregate = 0x2;       // contains an aggregate function
inline constexpr uint32_t kExprResolved = 0x4;           // names resolved
inline constexpr uint32_t kExprError = 0x8;              // an error was found in this subtree
inline constexpr uint32_t kExprDistinct = 0x10;          // aggregate called with DISTINCT
inline constexpr uint32_t kExprCorrelated = 0x20;        // subquery refers to outer names
inline constexpr uint32_t kExprDoubleQuoted = 0x40;      // token was a double-quoted string
inline constexpr uint32_t kExprInfixFunction = 0x80;     // LIKE, GLOB, MATCH, REGEXP as operator
inline constexpr uint32_t kExprHasCollate = 0x100;       // subtree has an explicit COLLATE
inline constexpr uint32_t kExprGeneric = 0x200;          // ignore affinity and collation
inline constexpr uint32_t kExprIntValue = 0x400;         // u.intValue holds the value
inline constexpr uint32_t kExprIsSelect = 0x800;         // x holds a Select
inline constexpr uint32_t kExprSkip = 0x1000;            // wrapper to skip (COLLATE, likely(), ...)
inline constexpr uint32_t kExprReduced = 0x2000;         // reduced-size node
inline constexpr uint32_t kExprTokenOnly = 0x4000;       // token-only node
inline constexpr uint32_t kExprNotOwned = 0x8000;        // node memory is not freed
inline constexpr uint32_t kExprSeparateToken = 0x10000;  // token text allocated separately
inline constexpr uint32_t kExprLikelihood = 0x40000;     // skip wrapper is a likelihood function
inline constexpr uint32_t kExprConstFunction = 0x80000;  // deterministic function call
inline constexpr uint32_t kExprCanBeNull = 0x100000;     // NOT NULL column from a LEFT JOIN
inline constexpr uint32_t kExprHasSubquery = 0x200000;   // subtree contains a subquery
inline constexpr uint32_t kExprAlias = 0x400000;         // put in place by alias substitution
inline constexpr uint32_t kExprLeaf = 0x800000;          // node has no children

// Flags that travel from a child to every ancestor.
inline constexpr uint32_t kExprPropagate = kExprHasCollate | kExprHasSubquery;

// ---------------------------------------------------------------------------
// The node

struct Expr {
  uint8_t op;      // node kind (a TokenCode)
  char affinity;   // own affinity letter; for RAISE the conflict action; 0 none
  uint32_t flags;  // kExpr* bits
  union {
    char* token;   // literal text, name, function/collation/type name
    int intValue;  // the value, when kExprIntValue is set
  } u;
  // ----- end of a token-only node
  Expr* left;   // left operand; for SUBQUERY_COLUMN the shared SELECT node
  Expr* right;  // right operand
  union {
    ExprList* list;  // arguments, IN list, CASE arms, vector members
    Select* select;  // the subquery (kExprIsSelect)
  } x;
  int height;  // 1 for a leaf
  // ----- end of a reduced node
  int table;               // cursor, register, probability x 2^27, ... (see the node kind)
  int16_t column;          // column index (-1 rowid), variable number, member index
  int16_t aggIndex;        // index into the aggregate information, -1 when not set
  int16_t rightJoinTable;  // cursor of the right table of the join whose ON holds this
  uint8_t op2;             // REGISTER_REF: kind replaced; AGG_FUNCTION_CALL: depth; hint
  AggregateInfo* aggInfo;  // set on aggregate nodes
  Table* tableRecord;      // COLUMN_REF / TRIGGER: the table
};

// Sizes of the three node forms.
inline constexpr int kExprFullSize = sizeof(Expr);
inline constexpr int kExprReducedSize = offsetof(Expr, table);
inline constexpr int kExprTokenOnlySize = offsetof(Expr, left);

// True when the node has every field (neither reduced nor token-only).
inline bool zorbel3ExprIsFullSize(const Expr* expr) {
  return (expr->flags & (kExprReduced | kExprTokenOnly)) == 0;
}
// True when the node may have children (left, right, list or select).
inline bool zorbel3ExprMayHaveChildren(const Expr* expr) {
  return (expr->flags & (kExprTokenOnly | kExprLeaf)) == 0;
}

// ---------------------------------------------------------------------------
// Lists

struct ExprListItem {
  Expr* expr;         // owned
  char* name;         // AS name, or a column name for INSERT/UPDATE (owned)
  char* span;         // text as written, or "table.column" for an expanded * (owned)
  uint8_t sortOrder;  // 0 ascending, 1 descending
  unsigned done : 1;  // already handled by the code generator
  unsigned spanIsTableAndColumn : 1;
  unsigned reusable : 1;  // a factored constant that can be reused
  union {
    struct {
      uint16_t orderByColumn;  // 1-based result column an ORDER BY/GROUP BY term names, 0 none
      uint16_t alias;          // alias number
    } x;
    int constantRegister;  // register of a factored constant
  } u;
};

// The items array has room for the next power of two >= count (at least 1),
// so appending doubles it whenever count is a power of two.
struct ExprList {
  int count;
  ExprListItem* items;
};

struct IdListItem {
  char* name;  // owned
  int index;   // column index, or -1
};

// The items array grows like an ExprList's (zorbel3ArrayAllocate).
struct IdList {
  IdListItem* items;
  int count;
};

// ---------------------------------------------------------------------------
// Construction. Every constructor takes ownership of the trees it is given and
// frees them on every path; on allocation failure it returns null with the
// connection's out-of-memory fault raised.

// A new node of kind `op`. Without `token` (or with a null one) a zeroed full
// node. With a token: an INTEGER_LITERAL whose text fits 32 bits stores the
// value (kExprIntValue); otherwise the text is copied behind the node and,
// with `dequote` and a leading quote character, dequoted (a double quote also
// sets kExprDoubleQuoted). Literal and parameter nodes made from a token carry
// kExprLeaf. Height 1, aggIndex -1. Null when out of memory.
[[nodiscard]] Expr* zorbel3ExprAlloc(zorbel3* db, int op, const Token* token, int dequote);

// zorbel3ExprAlloc over NUL-terminated `text` (may be null), not dequoted.
[[nodiscard]] Expr* zorbel3Expr(zorbel3* db, int op, const char* text);

// Attaches `left` and `right` to `root`, ORs their propagating flags into it
// and recomputes its height. With a null `root` both children are deleted.
void zorbel3ExprAttachSubtrees(zorbel3* db, Expr* root, Expr* left, Expr* right);

// A binary (or unary, with a null `right`) node of kind `op` over the
// operands. AND while no error was counted is zorbel3ExprAnd. The result's
// height is checked against the expression-depth limit: above it the error
// "Expression tree is too large (maximum depth %d)" is recorded in `parse`
// (the node is still returned; the statement fails through its error count).
[[nodiscard]] Expr* zorbel3PExpr(ParseContext* parse, int op, Expr* left, Expr* right);

// The conjunction of `left` and `right`: a missing side yields the other; when
// either is always false (integer 0 not from an ON clause) both are deleted and
// the integer literal 0 is returned.
[[nodiscard]] Expr* zorbel3ExprAnd(zorbel3* db, Expr* left, Expr* right);

// A FUNCTION_CALL node named by the dequoted `name` over `arguments` (null for
// a call written with a star or without arguments). While no error was
// counted, height and flags are set and checked.
[[nodiscard]] Expr* zorbel3ExprFunction(ParseContext* parse, ExprList* arguments,
                                        const Token* name);

// Stores `select` in `expr` as its subquery (sets kExprIsSelect and
// kExprHasSubquery, then height and flags). A null `expr` deletes `select`.
void zorbel3PExprAddSelect(ParseContext* parse, Expr* expr, Select* select);

// Wraps `expr` in a COLLATE node named by `name` (flags kExprHasCollate and
// kExprSkip). An empty or missing name returns `expr` unchanged; so does an
// allocation failure (the fault is raised). The new node's height is checked
// against the expression-depth limit like zorbel3PExpr's.
[[nodiscard]] Expr* zorbel3ExprAddCollateToken(ParseContext* parse, Expr* expr, const Token* name,
                                               int dequote);
// As zorbel3ExprAddCollateToken with a NUL-terminated name (not dequoted).
[[nodiscard]] Expr* zorbel3ExprAddCollateString(ParseContext* parse, Expr* expr, const char* name);

// Recomputes the height and the propagated flags of `expr` and checks the
// height limit. Does nothing once an error was counted.
void zorbel3ExprSetHeightAndFlags(ParseContext* parse, Expr* expr);

// Checks `height` against the expression-depth limit; records the error and
// returns ZORBEL_ERROR when it is exceeded, else ZORBEL_OK.
[[nodiscard]] int zorbel3ExprCheckHeight(ParseContext* parse, int height);

// Gives the PARAMETER node `expr` (whose token is the parameter's text,
// `length` bytes) its number in `expr->column`, using and extending the
// parse's variable count and name list. Errors: "variable number must be
// between ?1 and ?%d", "too many SQL variables".
void zorbel3ExprAssignVarNumber(ParseContext* parse, Expr* expr, uint32_t length);

// Frees `expr` and everything it owns (null is ignored).
void zorbel3ExprDelete(zorbel3* db, Expr* expr);

// A copy of `expr` (null for null). With `reduce` 0 every node is full size;
// with 1 the tree is laid out in one allocation of reduced and token-only
// nodes (lists and subqueries are still copied separately). Null when out of
// memory (nothing is leaked).
[[nodiscard]] Expr* zorbel3ExprDup(zorbel3* db, const Expr* expr, int reduce);

// ---------------------------------------------------------------------------
// Expression lists

// Appends `expr` (may be null) to `list` (null: a new list). On allocation
// failure `expr` and the whole list are deleted and null is returned.
[[nodiscard]] ExprList* zorbel3ExprListAppend(zorbel3* db, ExprList* list, Expr* expr);

// For the assignment (names) = vector of UPDATE: appends one item per name
// whose expression is member i of `vector` and whose name is taken from
// `names`. Unless `vector` is a SELECT its size must equal the name count,
// else "%d columns assigned %d values" and nothing is appended. A SELECT
// becomes the right child (owned) of the first new SUBQUERY_COLUMN item.
// Takes ownership of `names` and `vector`. On allocation failure the list is
// deleted and null returned.
[[nodiscard]] ExprList* zorbel3ExprListAppendVector(ParseContext* parse, ExprList* list,
                                                    IdList* names, Expr* vector);

// Names the last item of `list` with a copy of `name`, dequoted when asked.
// Null or empty lists are ignored; out of memory leaves the item unnamed.
void zorbel3ExprListSetName(ParseContext* parse, ExprList* list, const Token* name, int dequote);

// Sets the span of the last item to a copy of the text from `start` to `end`.
void zorbel3ExprListSetSpan(ParseContext* parse, ExprList* list, const char* start,
                            const char* end);

// Stores `sortOrder` (0 or 1) on the last item; -1 (not written) is ignored.
void zorbel3ExprListSetSortOrder(ExprList* list, int sortOrder);

// Records "too many columns in %s" (with `what`) when `list` has more items
// than the column limit.
void zorbel3ExprListCheckLength(ParseContext* parse, const ExprList* list, const char* what);

// Frees `list` with every item's expression, name and span (null is ignored).
void zorbel3ExprListDelete(zorbel3* db, ExprList* list);

// A copy of `list` (names, spans, sort orders and flags kept); a
// SUBQUERY_COLUMN item's shared SELECT points at the copied SELECT. Null for
// null, and when out of memory.
[[nodiscard]] ExprList* zorbel3ExprListDup(zorbel3* db, const ExprList* list, int reduce);

// ---------------------------------------------------------------------------
// Identifier lists and growable arrays

// Makes room for one more zeroed entry of `entrySize` bytes in `array` (count
// in *count), reallocating to double size whenever the count is 0 or a power
// of two. Sets *index to the new entry and increments *count; on allocation
// failure sets *index to -1 and returns `array` unchanged (still owned by the
// caller). Returns the (possibly moved) array.
[[nodiscard]] void* zorbel3ArrayAllocate(zorbel3* db, void* array, int entrySize, int* count,
                                         int* index);

// Appends the dequoted `name` to `list` (null: a new list) as an item with
// index 0. On allocation failure the whole list is deleted and null returned.
[[nodiscard]] IdList* zorbel3IdListAppend(zorbel3* db, IdList* list, const Token* name);

// Position of `name` in `list` (case-insensitive), or -1.
int zorbel3IdListIndex(const IdList* list, const char* name);

// Frees the names, the array and the list (null is ignored).
void zorbel3IdListDelete(zorbel3* db, IdList* list);

// A copy (names and indexes), null for null or when out of memory.
[[nodiscard]] IdList* zorbel3IdListDup(zorbel3* db, const IdList* list);

// ---------------------------------------------------------------------------
// Row values (vectors)

// Member count of a ROW_VALUE, result-column count of a SELECT, 1 otherwise
// (a REGISTER_REF is measured by the kind it replaced).
int zorbel3ExprVectorSize(const Expr* expr);
// True when zorbel3ExprVectorSize(expr) > 1.
bool zorbel3ExprIsVector(const Expr* expr);

// Member `index` of a vector (of a SELECT: its result expression), or `expr`
// itself when it is not a vector. The result is not a copy.
Expr* zorbel3VectorFieldSubexpr(Expr* expr, int index);

// A new expression for member `index` of `vector`: for a SELECT a
// SUBQUERY_COLUMN node whose left is the shared SELECT node; otherwise a copy
// of the member (or of the scalar). Null when out of memory.
[[nodiscard]] Expr* zorbel3ExprForVectorField(ParseContext* parse, Expr* vector, int index);

// Checks the operand sizes of the IN node `in`: returns 0, or 1 with
// "sub-select returns %d columns - expected %d" or "row value misused"
// recorded.
int zorbel3ExprCheckIN(ParseContext* parse, const Expr* in);

// Records "sub-select returns %d columns - expected %d".
void zorbel3SubselectError(ParseContext* parse, int actual, int expected);
// Records the error for a vector used where a scalar is needed: a subquery
// gets zorbel3SubselectError with 1 expected, anything else "row value misused".
void zorbel3VectorErrorMsg(ParseContext* parse, const Expr* expr);

// ---------------------------------------------------------------------------
// Structural properties (pure; none of them allocates; query/expr_props.cc)

// `expr` past wrapper nodes (COLLATE, likely(), unlikely(), likelihood()).
Expr* zorbel3ExprSkipCollate(Expr* expr);
const Expr* zorbel3ExprSkipCollate(const Expr* expr);

// Structural comparison: 0 same, 1 differ only by COLLATE, 2 different. A
// negative cursor in `b` matches `cursor` in `a`.
int zorbel3ExprCompare(const Expr* a, const Expr* b, int cursor);
// 0 when both lists are missing or pairwise equal (sort orders included), else 1.
int zorbel3ExprListCompare(const ExprList* a, const ExprList* b, int cursor);

// True when `e1` being true implies `e2` being true (a conservative test).
bool zorbel3ExprImpliesExpr(const Expr* e1, const Expr* e2, int cursor);

// Constant tests (subqueries are never constant):
// level 1: no column references; parameters and deterministic functions allowed.
bool zorbel3ExprIsConstant(Expr* expr);
// level 2: as level 1, and no term of an ON clause.
bool zorbel3ExprIsConstantNotJoin(Expr* expr);
// level 3: column references only of table `cursor`.
bool zorbel3ExprIsTableConstant(Expr* expr, int cursor);
// levels 4 and 5: no column references, any function; parameters are not
// constant, except that while the catalog is loaded (`isInit`) they are
// rewritten to NULL.
bool zorbel3ExprIsConstantOrFunction(Expr* expr, uint8_t isInit);

// True (with *value set) when `expr` is a constant 32-bit integer.
bool zorbel3ExprIsInteger(const Expr* expr, int* value);
