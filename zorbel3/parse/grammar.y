// The SQL grammar and its rule actions. pgen (tools/pgen) turns it into the
// parser tables at build time; parse_driver.cc runs them.
//
// Terminals are the engine's token codes (tokens.h); the generated source
// checks every code below against that header. The start symbol is `script`.
//
// Values: terminals carry their Token; non-terminals the type named by their
// %type. A rule without an action passes the value of its first right-hand
// symbol on, so a typed left side of such a rule has the type of that first
// symbol. Inside an action `parse` is the parse context and
// `rhs[i].symbol` the code of the i-th right-hand token (for rules written
// with A|B alternatives).
//
// Ownership: a value that holds a tree is owned by its stack entry until an
// action consumes it; every action either hands each tree it receives on (as
// part of its own value, or to a builder, which takes it over) or frees it.
// If the stack unwinds on an error, the %destructor of the entry's symbol
// frees what it still owns. Actions run strictly left to right, each rule as
// soon as it is complete, so the builder of a column or a constraint runs
// before the rule of its statement.

%include {
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/parse/parse_int.h"
#include "zorbel3/parse/tokens.h"
}

%header {
#include "zorbel3/core/token.h"

struct Expr;
struct ExprList;
struct IdList;
struct Select;
struct SrcList;
struct TriggerStep;
struct With;

// An expression with the text it was parsed from: [start, end).
struct ExprSpan {
  Expr* expr;
  const char* start;
  const char* end;
};

// The LIMIT and OFFSET of a query (either may be null).
struct LimitClause {
  Expr* limit;
  Expr* offset;
};

// One ON DELETE / ON UPDATE clause: the bits it sets within `mask`.
struct ReferenceAction {
  int value;
  int mask;
};

// A trigger's event (TK_INSERT, TK_DELETE or TK_UPDATE) and its UPDATE OF
// column list (owned; null when none).
struct TriggerEvent {
  int event;
  IdList* columns;
};

// A LIKE, GLOB, REGEXP or MATCH operator word, negated by a NOT before it.
struct LikeOperator {
  Token word;
  int negated;
};
}

%token_prefix TK_.
%token_type {Token}
%start_symbol script.
%wildcard WILDCARD.

%token
  END_OF_INPUT 0 SEMICOLON 1 EXPLAIN 2 QUERY 3 PLAN 4 BEGIN 5 TRANSACTION 6 DEFERRED 7
  IMMEDIATE 8 EXCLUSIVE 9 COMMIT 10 END 11 ROLLBACK 12 SAVEPOINT 13 RELEASE 14 TO 15
  TABLE 16 CREATE 17 IF 18 NOT 19 EXISTS 20 TEMP 21 LEFT_PAREN 22 RIGHT_PAREN 23 AS 24
  WITHOUT 25 COMMA 26 OR 27 AND 28 IS 29 MATCH 30 LIKE_OPERATOR 31 BETWEEN 32 IN 33
  ISNULL 34 NOTNULL 35 NOT_EQUAL 36 EQUAL 37 GREATER 38 LESS_EQUAL 39 LESS 40
  GREATER_EQUAL 41 ESCAPE 42 BIT_AND 43 BIT_OR 44 SHIFT_LEFT 45 SHIFT_RIGHT 46 PLUS 47
  MINUS 48 STAR 49 SLASH 50 PERCENT 51 CONCAT 52 COLLATE 53 BIT_NOT 54 IDENTIFIER 55
  INDEXED 56 ABORT 57 ACTION 58 AFTER 59 ANALYZE 60 ASC 61 ATTACH 62 BEFORE 63 BY 64
  CASCADE 65 CAST 66 COLUMN 67 CONFLICT 68 DATABASE 69 DESC 70 DETACH 71 EACH 72 FAIL 73
  FOR 74 IGNORE 75 INITIALLY 76 INSTEAD 77 NO 78 KEY 79 OF 80 OFFSET 81 PRAGMA 82 RAISE 83
  RECURSIVE 84 REPLACE 85 RESTRICT 86 ROW 87 TRIGGER 88 VACUUM 89 VIEW 90 VIRTUAL 91
  WITH 92 REINDEX 93 RENAME 94 CURRENT_TIME_KEYWORD 95 WILDCARD 96 STRING_LITERAL 97
  JOIN_KEYWORD 98 CONSTRAINT 99 DEFAULT 100 NULL 101 PRIMARY 102 UNIQUE 103 CHECK 104
  REFERENCES 105 AUTOINCREMENT 106 ON 107 INSERT 108 DELETE 109 UPDATE 110 SET 111
  DEFERRABLE 112 FOREIGN 113 DROP 114 UNION 115 ALL 116 EXCEPT 117 INTERSECT 118
  SELECT 119 VALUES 120 DISTINCT 121 DOT 122 FROM 123 JOIN 124 USING 125 ORDER 126
  GROUP 127 HAVING 128 LIMIT 129 WHERE 130 INTO 131 FLOAT_LITERAL 132 BLOB_LITERAL 133
  INTEGER_LITERAL 134 PARAMETER 135 CASE 136 WHEN 137 THEN 138 ELSE 139 INDEX 140
  ALTER 141 ADD 142 UNUSED_TERMINAL 143.

// Non-reserved keywords: where one cannot be shifted, it is retried as a name.
%fallback IDENTIFIER
  EXPLAIN QUERY PLAN BEGIN DEFERRED IMMEDIATE EXCLUSIVE END ROLLBACK SAVEPOINT RELEASE IF
  TEMP WITHOUT MATCH LIKE_OPERATOR ABORT ACTION AFTER ANALYZE ASC ATTACH BEFORE BY CASCADE
  CAST COLUMN CONFLICT DATABASE DESC DETACH EACH FAIL FOR IGNORE INITIALLY INSTEAD NO KEY
  OF OFFSET PRAGMA RAISE RECURSIVE REPLACE RESTRICT ROW TRIGGER VACUUM VIEW VIRTUAL WITH
  REINDEX RENAME CURRENT_TIME_KEYWORD.

// Operator precedence, lowest first.
%left OR.
%left AND.
%right NOT.
%left IS MATCH LIKE_OPERATOR BETWEEN IN ISNULL NOTNULL NOT_EQUAL EQUAL.
%left GREATER LESS_EQUAL LESS GREATER_EQUAL.
%left ESCAPE.
%left BIT_AND BIT_OR SHIFT_LEFT SHIFT_RIGHT.
%left PLUS MINUS.
%left STAR SLASH PERCENT.
%left CONCAT.
%left COLLATE.
%right BIT_NOT.

// Helpers of the rule actions. They follow the builders' ownership rule: each
// takes over the trees it is given and frees them on every path.
%include {
namespace {

// `expr` with the text span of `token`.
ExprSpan parserTokenSpan(Expr* expr, const Token& token) {
  return ExprSpan{expr, token.text, token.text + token.length};
}

// A leaf node of kind `op` over the (dequoted) text of `token`.
ExprSpan parserSpanExpr(ParseContext* parse, int op, const Token& token) {
  return parserTokenSpan(zorbel3ExprAlloc(parse->db, op, &token, 1), token);
}

// A binary node over two operands, spanning both.
ExprSpan parserBinary(ParseContext* parse, int op, const ExprSpan& left, const ExprSpan& right) {
  return ExprSpan{zorbel3PExpr(parse, op, left.expr, right.expr), left.start, right.end};
}

// A unary node of kind `op` over `operand`, written after it (ISNULL, NOTNULL)
// and ending with `last`.
ExprSpan parserPostfix(ParseContext* parse, int op, const ExprSpan& operand, const Token& last) {
  return ExprSpan{zorbel3PExpr(parse, op, operand.expr, nullptr), operand.start,
                  last.text + last.length};
}

// A unary node of kind `op` over `operand`, written after the operator token.
ExprSpan parserPrefix(ParseContext* parse, int op, const Token& operatorToken,
                      const ExprSpan& operand) {
  return ExprSpan{zorbel3PExpr(parse, op, operand.expr, nullptr), operatorToken.text, operand.end};
}

// Wraps the expression of `span` in NOT when `negated`.
void parserNot(ParseContext* parse, int negated, ExprSpan* span) {
  if (negated) span->expr = zorbel3PExpr(parse, TK_NOT, span->expr, nullptr);
}

// A node of kind `op` with `left` and the list `list` (ROW_VALUE, BETWEEN,
// CASE, IN); both are freed when the node cannot be made.
Expr* parserListNode(ParseContext* parse, int op, Expr* left, ExprList* list) {
  Expr* node = zorbel3PExpr(parse, op, left, nullptr);
  if (node == nullptr) {
    zorbel3ExprListDelete(parse->db, list);
    return nullptr;
  }
  node->x.list = list;
  zorbel3ExprSetHeightAndFlags(parse, node);
  return node;
}

// x IS NULL and x IS NOT NULL become the unary tests: when the right operand
// of the IS node `node` is the NULL literal, `node` turns into `op` over its
// left operand alone.
void parserBinaryToUnaryIfNull(ParseContext* parse, const Expr* right, Expr* node, int op) {
  if (node != nullptr && right != nullptr && right->op == TK_NULL) {
    node->op = static_cast<uint8_t>(op);
    zorbel3ExprDelete(parse->db, node->right);
    node->right = nullptr;
  }
}

// x LIKE y [ESCAPE z]: the function named by the operator word over (y, x
// [, z]), negated when written NOT LIKE; the outermost node is marked as a
// function written as an operator.
ExprSpan parserLike(ParseContext* parse, const ExprSpan& left, const LikeOperator& op,
                    const ExprSpan& right, const ExprSpan* escape) {
  ExprList* arguments = zorbel3ExprListAppend(parse->db, nullptr, right.expr);
  arguments = zorbel3ExprListAppend(parse->db, arguments, left.expr);
  if (escape != nullptr) arguments = zorbel3ExprListAppend(parse->db, arguments, escape->expr);
  ExprSpan result{zorbel3ExprFunction(parse, arguments, &op.word), left.start,
                  escape != nullptr ? escape->end : right.end};
  parserNot(parse, op.negated, &result);
  if (result.expr != nullptr) result.expr->flags |= kExprInfixFunction;
  return result;
}

// x [NOT] IN (list). An empty list is the constant 0 (IN) or 1 (NOT IN)
// whatever x is; a single value is compared with = or <> (ignoring its
// affinity and collation, as IN would); otherwise an IN node over the list.
ExprSpan parserInList(ParseContext* parse, const ExprSpan& left, int negated, ExprList* list,
                      const Token& last) {
  ExprSpan result{nullptr, left.start, last.text + last.length};
  if (list == nullptr) {
    zorbel3ExprDelete(parse->db, left.expr);
    result.expr = zorbel3Expr(parse->db, TK_INTEGER_LITERAL, negated ? "1" : "0");
  } else if (list->count == 1) {
    Expr* value = list->items[0].expr;
    list->items[0].expr = nullptr;
    zorbel3ExprListDelete(parse->db, list);
    if (value != nullptr) {
      value->flags &= ~kExprHasCollate;
      value->flags |= kExprGeneric;
    }
    result.expr = zorbel3PExpr(parse, negated ? TK_NOT_EQUAL : TK_EQUAL, left.expr, value);
  } else {
    result.expr = parserListNode(parse, TK_IN, left.expr, list);
    parserNot(parse, negated, &result);
  }
  return result;
}

// x [NOT] IN table: the subquery SELECT * FROM table, with `arguments` as the
// arguments of a table-valued function when given.
ExprSpan parserInTable(ParseContext* parse, const ExprSpan& left, int negated, const Token* name,
                       const Token* second, ExprList* arguments) {
  SrcList* from = zorbel3SrcListAppend(parse->db, nullptr, name, second);
  Select* select = zorbel3SelectNew(parse, nullptr, from, nullptr, nullptr, nullptr, nullptr, 0,
                                    nullptr, nullptr);
  // Without the SELECT its FROM list is gone too; the arguments are then freed.
  if (arguments != nullptr) {
    zorbel3SrcListFuncArgs(parse, select != nullptr ? from : nullptr, arguments);
  }
  const Token& last = second->length > 0 ? *second : *name;
  ExprSpan result{zorbel3PExpr(parse, TK_IN, left.expr, nullptr), left.start,
                  last.text + last.length};
  zorbel3PExprAddSelect(parse, result.expr, select);
  parserNot(parse, negated, &result);
  return result;
}

// A host parameter. "#N" names a register and is allowed only in the SQL
// that the engine generates for itself (nested parses); every other form is
// a PARAMETER node numbered by zorbel3ExprAssignVarNumber.
ExprSpan parserParameter(ParseContext* parse, const Token& token) {
  const auto* text = reinterpret_cast<const unsigned char*>(token.text);
  if (!(token.length >= 2 && text[0] == '#' && zorbel3Isdigit(text[1]))) {
    ExprSpan result = parserTokenSpan(zorbel3ExprAlloc(parse->db, TK_PARAMETER, &token, 0), token);
    if (result.expr != nullptr) zorbel3ExprAssignVarNumber(parse, result.expr, token.length);
    return result;
  }
  if (parse->nested == 0) {
    zorbel3ErrorMsg(parse, "near \"%T\": syntax error", &token);
    return parserTokenSpan(nullptr, token);
  }
  ExprSpan result = parserTokenSpan(zorbel3PExpr(parse, TK_REGISTER_REF, nullptr, nullptr), token);
  if (result.expr != nullptr) {
    // The token is a span of the statement text, not NUL-terminated: read the
    // digits after '#' one by one.
    int reg = 0;
    for (unsigned int i = 1; i < token.length && zorbel3Isdigit(text[i]) && reg < 100000000; i++) {
      reg = reg * 10 + (text[i] - '0');
    }
    result.expr->table = reg;
  }
  return result;
}

// Stores the source text of the expression of `span` as the span of the last
// item of `list`.
void parserSetSpan(ParseContext* parse, ExprList* list, const ExprSpan& span) {
  zorbel3ExprListSetSpan(parse, list, span.start, span.end);
}

// An item of a column-name list written where an index column is allowed by
// the syntax but not by the meaning (view columns, foreign-key columns, CTE
// columns): an unnamed item named by `name`. A COLLATE or ASC/DESC there is an
// error, except while a catalog is loaded (old catalogs may hold them).
ExprList* parserAddExprIdListTerm(ParseContext* parse, ExprList* list, const Token* name,
                                  int hasCollate, int sortOrder) {
  ExprList* result = zorbel3ExprListAppend(parse->db, list, nullptr);
  if ((hasCollate || sortOrder != -1) && parse->db->initState.busy == 0) {
    zorbel3ErrorMsg(parse, "syntax error after column name \"%.*s\"",
                    static_cast<int>(name->length), name->text);
  }
  zorbel3ExprListSetName(parse, result, name, 1);
  return result;
}

// Links the members of the finished compound `select` to their successors and
// marks them as compound members; a chain longer than the compound-select
// limit is an error unless it is a multi-row VALUES.
void parserDoubleLinkSelect(ParseContext* parse, Select* select) {
  if (select->prior == nullptr) return;
  Select* next = nullptr;
  int members = 0;
  for (Select* member = select; member != nullptr; member = member->prior) {
    member->next = next;
    member->flags |= kSelectIsCompound;
    next = member;
    members++;
  }
  const int limit = parse->db->aLimit[ZORBEL_LIMIT_COMPOUND_SELECT];
  if ((select->flags & kSelectMultiValue) == 0 && limit > 0 && members > limit) {
    zorbel3ErrorMsg(parse, "too many terms in compound SELECT");
  }
}

// left <op> right. A multi-row VALUES on the right is first made a subquery
// of its own (SELECT * FROM (VALUES ...)), so that the compound operator
// applies to all of its rows.
Select* parserCompound(ParseContext* parse, Select* left, int op, Select* right) {
  if (right != nullptr && right->prior != nullptr) {
    parserDoubleLinkSelect(parse, right);
    Token noAlias{nullptr, 0};
    SrcList* from = zorbel3SrcListAppendFromTerm(parse, nullptr, nullptr, nullptr, &noAlias, right,
                                                 nullptr, nullptr);
    right = zorbel3SelectNew(parse, nullptr, from, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                             nullptr);
  }
  if (right == nullptr) {
    zorbel3SelectDelete(parse->db, left);
    return nullptr;
  }
  right->op = static_cast<uint8_t>(op);
  right->prior = left;
  if (left != nullptr) left->flags &= ~kSelectMultiValue;
  right->flags &= ~kSelectMultiValue;
  if (op != TK_ALL) parse->hasCompound = 1;
  return right;
}

// The next row of a VALUES list: a one-row SELECT joined to the rows so far
// by UNION ALL, marked as the last row of a multi-row VALUES.
Select* parserValuesRow(ParseContext* parse, Select* rows, ExprList* values) {
  Select* row = zorbel3SelectNew(parse, values, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 kSelectValues | kSelectMultiValue, nullptr, nullptr);
  if (rows != nullptr) rows->flags &= ~kSelectMultiValue;
  if (row == nullptr) return rows;
  row->op = TK_ALL;
  row->prior = rows;
  return row;
}

// Stores the join type on the last item of `list` (the join with the item
// that follows; zorbel3SrcListShiftJoinType moves it on later).
void parserSetLastJoinType(SrcList* list, int joinType) {
  if (list != nullptr && list->count > 0) {
    list->items[list->count - 1].joinType = static_cast<uint8_t>(joinType);
  }
}

// A parenthesised join "( items ) alias ON ... USING ..." after `prefix`.
// Without alias, ON, USING or anything before it, the inner list simply stands
// for itself. A single inner item moves into a new item of the outer list.
// Otherwise the inner list becomes a nested SELECT * subquery.
SrcList* parserParenthesisedJoin(ParseContext* parse, SrcList* prefix, SrcList* inner,
                                 const Token* alias, Expr* on, IdList* usingList) {
  if (prefix == nullptr && alias->length == 0 && on == nullptr && usingList == nullptr) {
    return inner;
  }
  if (inner != nullptr && inner->count == 1) {
    SrcList* result = zorbel3SrcListAppendFromTerm(parse, prefix, nullptr, nullptr, alias, nullptr,
                                                   on, usingList);
    if (result != nullptr) {
      SrcItem* moved = &result->items[result->count - 1];
      SrcItem* old = &inner->items[0];
      moved->name = old->name;
      moved->database = old->database;
      moved->select = old->select;
      old->name = nullptr;
      old->database = nullptr;
      old->select = nullptr;
      // A table-valued function keeps its arguments, and an INDEXED BY its
      // index, through the parentheses.
      moved->flags.notIndexed = old->flags.notIndexed;
      if (old->flags.isTableFunction || old->flags.isIndexedBy) {
        moved->u = old->u;
        moved->flags.isTableFunction = old->flags.isTableFunction;
        moved->flags.isIndexedBy = old->flags.isIndexedBy;
        old->u.functionArgs = nullptr;
        old->flags.isTableFunction = 0;
        old->flags.isIndexedBy = 0;
      }
    }
    zorbel3SrcListDelete(parse->db, inner);
    return result;
  }
  zorbel3SrcListShiftJoinType(inner);
  Select* nested = zorbel3SelectNew(parse, nullptr, inner, nullptr, nullptr, nullptr, nullptr,
                                    kSelectNestedFrom, nullptr, nullptr);
  return zorbel3SrcListAppendFromTerm(parse, prefix, nullptr, nullptr, alias, nested, on,
                                      usingList);
}

// Makes `with` the innermost WITH clause of the parse for the statement that
// is compiled next; parserWithPop takes it off again and frees it.
void parserWithPush(ParseContext* parse, With* with) {
  if (with == nullptr) return;
  with->outer = parse->withStack;
  parse->withStack = with;
}

void parserWithPop(ParseContext* parse, With* with) {
  if (with == nullptr) return;
  parse->withStack = with->outer;
  with->outer = nullptr;
  zorbel3WithDelete(parse->db, with);
}

// The pending CONSTRAINT name names the next CHECK constraint or index the
// table builders make; it is reset at each new column and at each comma
// between table constraints.
void parserSetConstraintName(ParseContext* parse, const Token& name) {
  parse->constraintName = name;
}
void parserClearConstraintName(ParseContext* parse) { parse->constraintName = Token{}; }

// The column definition of ALTER TABLE ... ADD COLUMN: from the column's name
// `name` to the end of the statement's last real token. The driver's last
// token may be the closing ";" or trailing blanks and comments; they are left
// out here, because the definition is pasted into the stored CREATE TABLE text
// before its closing parenthesis, where a trailing "--" comment would hide
// that parenthesis and leave a catalog that no longer parses. The tokens are
// cut again from the name on, so they fall exactly as the driver cut them.
Token parserColumnDefinition(const ParseContext* parse, const Token& name) {
  const char* end = parse->lastToken.text + parse->lastToken.length;
  const char* definitionEnd = name.text + name.length;
  const char* position = name.text + name.length;
  while (position < end) {
    int code = 0;
    position += zorbel3GetToken(reinterpret_cast<const unsigned char*>(position), &code);
    if (code != TK_WHITESPACE && code != TK_SEMICOLON) definitionEnd = position;
  }
  return Token{name.text, static_cast<unsigned int>(definitionEnd - name.text)};
}

}  // namespace
}

// Values that own parse trees, and how an unwinding stack frees them.
%destructor select_statement { zorbel3SelectDelete(parse->db, $$); }
%destructor compound_select { zorbel3SelectDelete(parse->db, $$); }
%destructor simple_select { zorbel3SelectDelete(parse->db, $$); }
%destructor values_list { zorbel3SelectDelete(parse->db, $$); }
%destructor simple_term { zorbel3ExprDelete(parse->db, $$.expr); }
%destructor expression { zorbel3ExprDelete(parse->db, $$.expr); }
%destructor where_clause_opt { zorbel3ExprDelete(parse->db, $$); }
%destructor having_clause_opt { zorbel3ExprDelete(parse->db, $$); }
%destructor join_condition_opt { zorbel3ExprDelete(parse->db, $$); }
%destructor case_operand_opt { zorbel3ExprDelete(parse->db, $$); }
%destructor case_else_opt { zorbel3ExprDelete(parse->db, $$); }
%destructor when_opt { zorbel3ExprDelete(parse->db, $$); }
%destructor attach_key_opt { zorbel3ExprDelete(parse->db, $$); }
%destructor paren_name_list_opt { zorbel3ExprListDelete(parse->db, $$); }
%destructor sort_list { zorbel3ExprListDelete(parse->db, $$); }
%destructor indexed_name_list { zorbel3ExprListDelete(parse->db, $$); }
%destructor result_columns { zorbel3ExprListDelete(parse->db, $$); }
%destructor group_by_opt { zorbel3ExprListDelete(parse->db, $$); }
%destructor order_by_opt { zorbel3ExprListDelete(parse->db, $$); }
%destructor expr_list_nonempty { zorbel3ExprListDelete(parse->db, $$); }
%destructor expr_list { zorbel3ExprListDelete(parse->db, $$); }
%destructor result_columns_prefix { zorbel3ExprListDelete(parse->db, $$); }
%destructor set_list { zorbel3ExprListDelete(parse->db, $$); }
%destructor paren_expr_list_opt { zorbel3ExprListDelete(parse->db, $$); }
%destructor case_when_list { zorbel3ExprListDelete(parse->db, $$); }
%destructor qualified_name { zorbel3SrcListDelete(parse->db, $$); }
%destructor from_opt { zorbel3SrcListDelete(parse->db, $$); }
%destructor from_items { zorbel3SrcListDelete(parse->db, $$); }
%destructor from_items_prefix { zorbel3SrcListDelete(parse->db, $$); }
%destructor with_opt { zorbel3WithDelete(parse->db, $$); }
%destructor cte_list { zorbel3WithDelete(parse->db, $$); }
%destructor using_clause_opt { zorbel3IdListDelete(parse->db, $$); }
%destructor name_list { zorbel3IdListDelete(parse->db, $$); }
%destructor column_names_opt { zorbel3IdListDelete(parse->db, $$); }
%destructor trigger_operation { zorbel3IdListDelete(parse->db, $$.columns); }
%destructor trigger_body { zorbel3DeleteTriggerStep(parse->db, $$); }
%destructor trigger_step { zorbel3DeleteTriggerStep(parse->db, $$); }
// Always reduced at once into its query, but freed like the others should an
// error ever find it on the stack.
%destructor limit_clause_opt {
  zorbel3ExprDelete(parse->db, $$.limit);
  zorbel3ExprDelete(parse->db, $$.offset);
}

%type explain_prefix {int}
%type transaction_kind {int}
%type name {Token}
%type second_name_opt {Token}
%type qualified_name {SrcList*}
%type if_exists_opt {int}
%type if_not_exists_opt {int}
%type temp_opt {int}
%type create_keyword {Token}
%type table_option_opt {int}
%type column_name {Token}
%type type_opt {Token}
%type type_name {Token}
%type signed_number {Token}
%type plus_number {Token}
%type minus_number {Token}
%type on_conflict_opt {int}
%type or_conflict_opt {int}
%type conflict_resolution {int}
%type raise_kind {int}
%type autoincrement_opt {int}
%type sort_order_opt {int}
%type paren_name_list_opt {ExprList*}
%type indexed_name_list {ExprList*}
%type collate_opt {int}
%type reference_actions {int}
%type reference_action {ReferenceAction}
%type reference_action_kind {int}
%type deferrable_clause {int}
%type deferrable_opt {int}
%type initially_opt {int}
%type table_constraints_opt {Token}
%type select_statement {Select*}
%type compound_select {Select*}
%type compound_operator {int}
%type simple_select {Select*}
%type values_list {Select*}
%type distinct_opt {int}
%type result_columns {ExprList*}
%type result_columns_prefix {ExprList*}
%type alias_opt {Token}
%type from_opt {SrcList*}
%type from_items {SrcList*}
%type from_items_prefix {SrcList*}
%type join_operator {int}
%type index_hint_opt {Token}
%type join_condition_opt {Expr*}
%type using_clause_opt {IdList*}
%type where_clause_opt {Expr*}
%type group_by_opt {ExprList*}
%type having_clause_opt {Expr*}
%type order_by_opt {ExprList*}
%type sort_list {ExprList*}
%type limit_clause_opt {LimitClause}
%type with_opt {With*}
%type cte_list {With*}
%type simple_term {ExprSpan}
%type expression {ExprSpan}
%type like_operator {LikeOperator}
%type between_operator {int}
%type in_operator {int}
%type paren_expr_list_opt {ExprList*}
%type case_operand_opt {Expr*}
%type case_when_list {ExprList*}
%type case_else_opt {Expr*}
%type expr_list {ExprList*}
%type expr_list_nonempty {ExprList*}
%type insert_command {int}
%type column_names_opt {IdList*}
%type name_list {IdList*}
%type set_list {ExprList*}
%type unique_opt {int}
%type pragma_value {Token}
%type attach_key_opt {Expr*}
%type trigger_head {Token}
%type trigger_timing {int}
%type trigger_operation {TriggerEvent}
%type when_opt {Expr*}
%type trigger_body {TriggerStep*}
%type trigger_step {TriggerStep*}
%type trigger_target {Token}

// ---------------------------------------------------------------------------
// Statements

script ::= statement_list.

statement_list ::= statement_list statement_or_empty.
statement_list ::= statement_or_empty.

statement_or_empty ::= SEMICOLON.
statement_or_empty ::= explain_prefix statement_body SEMICOLON.

explain_prefix ::= EXPLAIN. { parse->explain = 1; }
explain_prefix ::= EXPLAIN QUERY PLAN. { parse->explain = 2; }
explain_prefix ::= .

statement_body ::= statement. { zorbel3FinishCoding(parse); }

statement ::= BEGIN transaction_kind(K) transaction_word_opt. {
  parserCallBeginTransaction(parse, K);
}
statement ::= COMMIT transaction_word_opt. { parserCallCommitTransaction(parse); }
statement ::= END transaction_word_opt. { parserCallCommitTransaction(parse); }
statement ::= ROLLBACK transaction_word_opt. { parserCallRollbackTransaction(parse); }
statement ::= SAVEPOINT name(N). { parserCallSavepoint(parse, kSavepointBegin, &N); }
statement ::= RELEASE savepoint_word_opt name(N). {
  parserCallSavepoint(parse, kSavepointRelease, &N);
}
statement ::= ROLLBACK transaction_word_opt TO savepoint_word_opt name(N). {
  parserCallSavepoint(parse, kSavepointRollback, &N);
}
statement ::= DROP TABLE if_exists_opt(E) qualified_name(X). {
  parserCallDropTable(parse, X, 0, E);
}
statement ::= create_keyword(B) temp_opt(T) VIEW if_not_exists_opt(E) name(Y) second_name_opt(Z)
              paren_name_list_opt(C) AS select_statement(S). {
  parserCallCreateView(parse, &B, &Y, &Z, C, S, T, E);
}
statement ::= DROP VIEW if_exists_opt(E) qualified_name(X). { parserCallDropTable(parse, X, 1, E); }
statement ::= select_statement(X). {
  SelectTarget target;
  zorbel3SelectDestInit(&target, SelectDest::kOutput, 0);
  zorbel::ignoreResult(parserCallSelect(parse, X, &target));  // errors are in the context
  zorbel3SelectDelete(parse->db, X);
}
statement ::= with_opt(C) DELETE FROM qualified_name(X) index_hint_opt(I) where_clause_opt(W). {
  parserWithPush(parse, C);
  zorbel3SrcListIndexedBy(parse, X, &I);
  parserCallDeleteFrom(parse, X, W);
  parserWithPop(parse, C);
}
statement ::= with_opt(C) UPDATE or_conflict_opt(R) qualified_name(X) index_hint_opt(I) SET
              set_list(Y) where_clause_opt(W). {
  parserWithPush(parse, C);
  zorbel3SrcListIndexedBy(parse, X, &I);
  zorbel3ExprListCheckLength(parse, Y, "set list");
  parserCallUpdate(parse, X, Y, W, R);
  parserWithPop(parse, C);
}
statement ::= with_opt(W) insert_command(R) INTO qualified_name(X) column_names_opt(F)
              select_statement(S). {
  parserWithPush(parse, W);
  parserCallInsert(parse, X, S, F, R);
  parserWithPop(parse, W);
}
statement ::= with_opt(W) insert_command(R) INTO qualified_name(X) column_names_opt(F) DEFAULT
              VALUES. {
  parserWithPush(parse, W);
  parserCallInsert(parse, X, nullptr, F, R);
  parserWithPop(parse, W);
}
statement ::= create_keyword(S) unique_opt(U) INDEX if_not_exists_opt(NE) name(X)
              second_name_opt(D) ON name(Y) LEFT_PAREN sort_list(Z) RIGHT_PAREN
              where_clause_opt(W). {
  parserCallCreateIndex(parse, &X, &D, zorbel3SrcListAppend(parse->db, nullptr, &Y, nullptr), Z, U,
                        &S, W, 0, NE, kIndexKindCreated);
}
statement ::= DROP INDEX if_exists_opt(E) qualified_name(X). { parserCallDropIndex(parse, X, E); }
statement ::= VACUUM. { parserCallVacuum(parse, nullptr); }
statement ::= VACUUM name(N). { parserCallVacuum(parse, &N); }
statement ::= PRAGMA name(X) second_name_opt(Z). { parserCallPragma(parse, &X, &Z, nullptr, 0); }
statement ::= PRAGMA name(X) second_name_opt(Z) EQUAL pragma_value(Y). {
  parserCallPragma(parse, &X, &Z, &Y, 0);
}
statement ::= PRAGMA name(X) second_name_opt(Z) LEFT_PAREN pragma_value(Y) RIGHT_PAREN. {
  parserCallPragma(parse, &X, &Z, &Y, 0);
}
statement ::= PRAGMA name(X) second_name_opt(Z) EQUAL minus_number(Y). {
  parserCallPragma(parse, &X, &Z, &Y, 1);
}
statement ::= PRAGMA name(X) second_name_opt(Z) LEFT_PAREN minus_number(Y) RIGHT_PAREN. {
  parserCallPragma(parse, &X, &Z, &Y, 1);
}
statement ::= create_keyword trigger_head(A) BEGIN trigger_body(S) END(Z). {
  // The stored text runs from the trigger's name to END.
  Token all;
  all.text = A.text;
  all.length = static_cast<unsigned int>(Z.text - A.text) + Z.length;
  parserCallFinishTrigger(parse, S, &all);
}
statement ::= DROP TRIGGER if_exists_opt(NOERR) qualified_name(X). {
  parserCallDropTrigger(parse, X, NOERR);
}
statement ::= ATTACH database_keyword_opt expression(F) AS expression(D) attach_key_opt(K). {
  parserCallAttach(parse, F.expr, D.expr, K);
}
statement ::= DETACH database_keyword_opt expression(D). { parserCallDetach(parse, D.expr); }
statement ::= REINDEX. { parserCallReindex(parse, nullptr, nullptr); }
statement ::= REINDEX name(X) second_name_opt(Y). { parserCallReindex(parse, &X, &Y); }
statement ::= ANALYZE. { parserCallAnalyze(parse, nullptr, nullptr); }
statement ::= ANALYZE name(X) second_name_opt(Y). { parserCallAnalyze(parse, &X, &Y); }
statement ::= ALTER TABLE qualified_name(X) RENAME TO name(Z). {
  parserCallAlterRenameTable(parse, X, &Z);
}
statement ::= ALTER TABLE add_column_head ADD column_keyword_opt column_name(Y)
              column_constraints. {
  // The definition runs from the column's name to the end of the statement.
  const Token definition = parserColumnDefinition(parse, Y);
  parserCallAlterFinishAddColumn(parse, &definition);
}
statement ::= create_virtual_head. { parserCallVtabFinishParse(parse, nullptr); }
statement ::= create_virtual_head LEFT_PAREN module_arguments RIGHT_PAREN(X). {
  parserCallVtabFinishParse(parse, &X);
}
statement ::= create_table_head create_table_body.

// ---------------------------------------------------------------------------
// Transactions

transaction_kind(A) ::= . { A = TK_DEFERRED; }
transaction_kind(A) ::= DEFERRED. { A = TK_DEFERRED; }
transaction_kind(A) ::= IMMEDIATE. { A = TK_IMMEDIATE; }
transaction_kind(A) ::= EXCLUSIVE. { A = TK_EXCLUSIVE; }

transaction_word_opt ::= .
transaction_word_opt ::= TRANSACTION.
transaction_word_opt ::= TRANSACTION name.

savepoint_word_opt ::= SAVEPOINT.
savepoint_word_opt ::= .

// ---------------------------------------------------------------------------
// Names

name ::= IDENTIFIER|INDEXED.
name ::= STRING_LITERAL.
name ::= JOIN_KEYWORD.

// Empty: a token without text, which the builders read as "none".
second_name_opt(A) ::= . { A.text = nullptr; A.length = 0; }
second_name_opt(A) ::= DOT name(X). { A = X; }

qualified_name(A) ::= name(X) second_name_opt(Y). {
  A = zorbel3SrcListAppend(parse->db, nullptr, &X, &Y);
}

if_exists_opt(A) ::= IF EXISTS. { A = 1; }
if_exists_opt(A) ::= . { A = 0; }

if_not_exists_opt(A) ::= . { A = 0; }
if_not_exists_opt(A) ::= IF NOT EXISTS. { A = 1; }

temp_opt(A) ::= TEMP. { A = 1; }
temp_opt(A) ::= . { A = 0; }

// Objects built by a CREATE live on in a catalog, so they must not come from
// the lookaside pool; the builders that finish the statement turn it back on.
create_keyword(A) ::= CREATE(X). {
  zorbel3ParseDisableLookaside(parse);
  A = X;
}

// ---------------------------------------------------------------------------
// CREATE TABLE

create_table_head ::= create_keyword temp_opt(T) TABLE if_not_exists_opt(E) name(Y)
                      second_name_opt(Z). {
  parserCallStartTable(parse, &Y, &Z, T, 0, 0, E);
}

create_table_body ::= LEFT_PAREN column_list table_constraints_opt(X) RIGHT_PAREN(E)
                      table_option_opt(F). {
  parserCallEndTable(parse, &X, &E, F, nullptr);
}
create_table_body ::= AS select_statement(S). {
  parserCallEndTable(parse, nullptr, nullptr, 0, S);
  zorbel3SelectDelete(parse->db, S);
}

table_option_opt(A) ::= . { A = 0; }
table_option_opt(A) ::= WITHOUT name(X). {
  if (X.length == 5 && zorbel3_strnicmp(X.text, "rowid", 5) == 0) {
    A = kTableOptionWithoutRowid | kTableOptionNoVisibleRowid;
  } else {
    A = 0;
    zorbel3ErrorMsg(parse, "unknown table option: %.*s", static_cast<int>(X.length), X.text);
  }
}

column_list ::= column_list COMMA column_name column_constraints.
column_list ::= column_name column_constraints.

column_name(A) ::= name(X) type_opt(Y). {
  parserCallAddColumn(parse, &X, &Y);
  parserClearConstraintName(parse);
  A = X;
}

type_opt(A) ::= . { A.text = nullptr; A.length = 0; }
type_opt(A) ::= type_name(X) LEFT_PAREN signed_number RIGHT_PAREN(Y). {
  A.text = X.text;
  A.length = static_cast<unsigned int>(Y.text + Y.length - X.text);
}
type_opt(A) ::= type_name(X) LEFT_PAREN signed_number COMMA signed_number RIGHT_PAREN(Y). {
  A.text = X.text;
  A.length = static_cast<unsigned int>(Y.text + Y.length - X.text);
}
type_opt ::= type_name.

type_name(A) ::= type_name(X) IDENTIFIER|STRING_LITERAL(Y). {
  A.text = X.text;
  A.length = static_cast<unsigned int>(Y.text + Y.length - X.text);
}
type_name ::= IDENTIFIER|STRING_LITERAL.

signed_number ::= plus_number.
signed_number ::= minus_number.

plus_number(A) ::= PLUS FLOAT_LITERAL|INTEGER_LITERAL(X). { A = X; }
plus_number ::= FLOAT_LITERAL|INTEGER_LITERAL.

// The sign is left to the caller, which knows the number is negative.
minus_number(A) ::= MINUS FLOAT_LITERAL|INTEGER_LITERAL(X). { A = X; }

column_constraints ::= column_constraints column_constraint.
column_constraints ::= .

column_constraint ::= CONSTRAINT name(X). { parserSetConstraintName(parse, X); }
column_constraint ::= DEFAULT simple_term(X). {
  parserCallAddDefaultValue(parse, X.expr, X.start, X.end);
}
// The default's text is the expression's own span, without the parentheses
// and the blanks inside them.
column_constraint ::= DEFAULT LEFT_PAREN expression(X) RIGHT_PAREN. {
  parserCallAddDefaultValue(parse, X.expr, X.start, X.end);
}
column_constraint ::= DEFAULT PLUS simple_term(X). {
  parserCallAddDefaultValue(parse, X.expr, X.start, X.end);
}
column_constraint ::= DEFAULT MINUS(A) simple_term(X). {
  Expr* negated = zorbel3PExpr(parse, TK_NEGATE, X.expr, nullptr);
  parserCallAddDefaultValue(parse, negated, A.text, X.end);
}
// A bare word as a default is a string; a quoted one ("abc", [abc]) is the
// string without its quotes, as 'abc' would be.
column_constraint ::= DEFAULT IDENTIFIER|INDEXED(X). {
  Expr* text = zorbel3ExprAlloc(parse->db, TK_STRING_LITERAL, &X, 1);
  parserCallAddDefaultValue(parse, text, X.text, X.text + X.length);
}
column_constraint ::= NOT NULL on_conflict_opt(R). { parserCallAddNotNull(parse, R); }
column_constraint ::= PRIMARY KEY sort_order_opt(Z) on_conflict_opt(R) autoincrement_opt(I). {
  parserCallAddPrimaryKey(parse, nullptr, R, I, Z);
}
column_constraint ::= UNIQUE on_conflict_opt(R). {
  parserCallCreateIndex(parse, nullptr, nullptr, nullptr, nullptr, R, nullptr, nullptr, 0, 0,
                        kIndexKindUnique);
}
column_constraint ::= CHECK LEFT_PAREN expression(X) RIGHT_PAREN. {
  parserCallAddCheckConstraint(parse, X.expr);
}
column_constraint ::= REFERENCES name(T) paren_name_list_opt(TA) reference_actions(R). {
  parserCallCreateForeignKey(parse, nullptr, &T, TA, R);
}
column_constraint ::= deferrable_clause(D). { parserCallDeferForeignKey(parse, D); }
column_constraint ::= COLLATE IDENTIFIER|STRING_LITERAL(C). { parserCallAddCollateType(parse, &C); }
column_constraint ::= NULL on_conflict_opt.

on_conflict_opt(A) ::= . { A = kConflictDefault; }
on_conflict_opt(A) ::= ON CONFLICT conflict_resolution(X). { A = X; }

or_conflict_opt(A) ::= . { A = kConflictDefault; }
or_conflict_opt(A) ::= OR conflict_resolution(X). { A = X; }

conflict_resolution(A) ::= IGNORE. { A = kConflictIgnore; }
conflict_resolution(A) ::= REPLACE. { A = kConflictReplace; }
conflict_resolution ::= raise_kind.

raise_kind(A) ::= ROLLBACK. { A = kConflictRollback; }
raise_kind(A) ::= ABORT. { A = kConflictAbort; }
raise_kind(A) ::= FAIL. { A = kConflictFail; }

autoincrement_opt(A) ::= . { A = 0; }
autoincrement_opt(A) ::= AUTOINCREMENT. { A = 1; }

sort_order_opt(A) ::= ASC. { A = 0; }
sort_order_opt(A) ::= DESC. { A = 1; }
sort_order_opt(A) ::= . { A = -1; }

paren_name_list_opt(A) ::= . { A = nullptr; }
paren_name_list_opt(A) ::= LEFT_PAREN indexed_name_list(X) RIGHT_PAREN. { A = X; }

indexed_name_list(A) ::= indexed_name_list(P) COMMA name(Y) collate_opt(C) sort_order_opt(Z). {
  A = parserAddExprIdListTerm(parse, P, &Y, C, Z);
}
indexed_name_list(A) ::= name(Y) collate_opt(C) sort_order_opt(Z). {
  A = parserAddExprIdListTerm(parse, nullptr, &Y, C, Z);
}

collate_opt(A) ::= . { A = 0; }
collate_opt(A) ::= COLLATE IDENTIFIER|STRING_LITERAL. { A = 1; }

reference_actions(A) ::= . { A = 0; }
reference_actions(A) ::= reference_actions(X) reference_action(Y). {
  A = (X & ~Y.mask) | Y.value;
}

reference_action(A) ::= MATCH name. { A.value = 0; A.mask = 0; }
reference_action(A) ::= ON INSERT reference_action_kind. { A.value = 0; A.mask = 0; }
reference_action(A) ::= ON DELETE reference_action_kind(X). { A.value = X; A.mask = 0x00FF; }
reference_action(A) ::= ON UPDATE reference_action_kind(X). {
  A.value = X << 8;
  A.mask = 0xFF00;
}

reference_action_kind(A) ::= SET NULL. { A = kForeignKeySetNull; }
reference_action_kind(A) ::= SET DEFAULT. { A = kForeignKeySetDefault; }
reference_action_kind(A) ::= CASCADE. { A = kForeignKeyCascade; }
reference_action_kind(A) ::= RESTRICT. { A = kForeignKeyRestrict; }
reference_action_kind(A) ::= NO ACTION. { A = kForeignKeyNoAction; }

deferrable_clause(A) ::= NOT DEFERRABLE initially_opt. { A = 0; }
deferrable_clause(A) ::= DEFERRABLE initially_opt(X). { A = X; }

deferrable_opt(A) ::= . { A = 0; }
deferrable_opt ::= deferrable_clause.

initially_opt(A) ::= . { A = 0; }
initially_opt(A) ::= INITIALLY DEFERRED. { A = 1; }
initially_opt(A) ::= INITIALLY IMMEDIATE. { A = 0; }

// The comma marks where the column definitions end.
table_constraints_opt(A) ::= . { A.text = nullptr; A.length = 0; }
table_constraints_opt(A) ::= COMMA(X) table_constraint_list. { A = X; }

table_constraint_list ::= table_constraint_list constraint_separator table_constraint.
table_constraint_list ::= table_constraint.

constraint_separator ::= COMMA. { parserClearConstraintName(parse); }
constraint_separator ::= .

table_constraint ::= CONSTRAINT name(X). { parserSetConstraintName(parse, X); }
table_constraint ::= PRIMARY KEY LEFT_PAREN sort_list(X) autoincrement_opt(I) RIGHT_PAREN
                     on_conflict_opt(R). {
  parserCallAddPrimaryKey(parse, X, R, I, 0);
}
table_constraint ::= UNIQUE LEFT_PAREN sort_list(X) RIGHT_PAREN on_conflict_opt(R). {
  parserCallCreateIndex(parse, nullptr, nullptr, nullptr, X, R, nullptr, nullptr, 0, 0,
                        kIndexKindUnique);
}
table_constraint ::= CHECK LEFT_PAREN expression(E) RIGHT_PAREN on_conflict_opt. {
  parserCallAddCheckConstraint(parse, E.expr);
}
table_constraint ::= FOREIGN KEY LEFT_PAREN indexed_name_list(FA) RIGHT_PAREN REFERENCES name(T)
                     paren_name_list_opt(TA) reference_actions(R) deferrable_opt(D). {
  parserCallCreateForeignKey(parse, FA, &T, TA, R);
  parserCallDeferForeignKey(parse, D);
}

// ---------------------------------------------------------------------------
// SELECT

select_statement(A) ::= with_opt(W) compound_select(X). {
  if (X != nullptr) {
    X->with = W;
    parserDoubleLinkSelect(parse, X);
  } else {
    zorbel3WithDelete(parse->db, W);
  }
  A = X;
}

compound_select(A) ::= compound_select(L) compound_operator(Y) simple_select(R). {
  A = parserCompound(parse, L, Y, R);
}
compound_select ::= simple_select.

compound_operator(A) ::= UNION. { A = TK_UNION; }
compound_operator(A) ::= UNION ALL. { A = TK_ALL; }
compound_operator(A) ::= EXCEPT|INTERSECT. { A = rhs[0].symbol; }

simple_select(A) ::= SELECT distinct_opt(D) result_columns(W) from_opt(X) where_clause_opt(Y)
                     group_by_opt(P) having_clause_opt(Q) order_by_opt(Z) limit_clause_opt(L). {
  A = zorbel3SelectNew(parse, W, X, Y, P, Q, Z, static_cast<uint32_t>(D), L.limit, L.offset);
}
simple_select ::= values_list.

values_list(A) ::= VALUES LEFT_PAREN expr_list_nonempty(X) RIGHT_PAREN. {
  A = zorbel3SelectNew(parse, X, nullptr, nullptr, nullptr, nullptr, nullptr, kSelectValues,
                       nullptr, nullptr);
}
values_list(A) ::= values_list(L) COMMA LEFT_PAREN expr_list(Y) RIGHT_PAREN. {
  A = parserValuesRow(parse, L, Y);
}

distinct_opt(A) ::= DISTINCT. { A = kSelectDistinct; }
distinct_opt(A) ::= ALL. { A = kSelectAll; }
distinct_opt(A) ::= . { A = 0; }

result_columns(A) ::= result_columns_prefix(P) expression(X) alias_opt(Y). {
  A = zorbel3ExprListAppend(parse->db, P, X.expr);
  if (Y.length > 0) zorbel3ExprListSetName(parse, A, &Y, 1);
  parserSetSpan(parse, A, X);
}
result_columns(A) ::= result_columns_prefix(P) STAR. {
  A = zorbel3ExprListAppend(parse->db, P, zorbel3Expr(parse->db, TK_ALL_COLUMNS, nullptr));
}
result_columns(A) ::= result_columns_prefix(P) name(X) DOT STAR. {
  Expr* table = zorbel3ExprAlloc(parse->db, TK_IDENTIFIER, &X, 1);
  Expr* all = zorbel3Expr(parse->db, TK_ALL_COLUMNS, nullptr);
  A = zorbel3ExprListAppend(parse->db, P, zorbel3PExpr(parse, TK_DOT, table, all));
}

result_columns_prefix(A) ::= . { A = nullptr; }
result_columns_prefix ::= result_columns COMMA.

alias_opt(A) ::= AS name(X). { A = X; }
alias_opt(A) ::= . { A.text = nullptr; A.length = 0; }
alias_opt ::= IDENTIFIER|STRING_LITERAL.

// zorbel3SelectNew turns a missing FROM into an empty list.
from_opt(A) ::= . { A = nullptr; }
from_opt(A) ::= FROM from_items(X). {
  A = X;
  zorbel3SrcListShiftJoinType(A);
}

from_items(A) ::= from_items_prefix(P) name(X) second_name_opt(Y) alias_opt(Z) index_hint_opt(I)
                  join_condition_opt(N) using_clause_opt(U). {
  A = zorbel3SrcListAppendFromTerm(parse, P, &X, &Y, &Z, nullptr, N, U);
  zorbel3SrcListIndexedBy(parse, A, &I);
}
from_items(A) ::= from_items_prefix(P) name(X) second_name_opt(Y) LEFT_PAREN expr_list(E)
                  RIGHT_PAREN alias_opt(Z) join_condition_opt(N) using_clause_opt(U). {
  A = zorbel3SrcListAppendFromTerm(parse, P, &X, &Y, &Z, nullptr, N, U);
  zorbel3SrcListFuncArgs(parse, A, E);
}
from_items(A) ::= from_items_prefix(P) LEFT_PAREN select_statement(S) RIGHT_PAREN alias_opt(Z)
                  join_condition_opt(N) using_clause_opt(U). {
  A = zorbel3SrcListAppendFromTerm(parse, P, nullptr, nullptr, &Z, S, N, U);
}
from_items(A) ::= from_items_prefix(P) LEFT_PAREN from_items(F) RIGHT_PAREN alias_opt(Z)
                  join_condition_opt(N) using_clause_opt(U). {
  A = parserParenthesisedJoin(parse, P, F, &Z, N, U);
}

from_items_prefix(A) ::= from_items(X) join_operator(Y). {
  A = X;
  parserSetLastJoinType(A, Y);
}
from_items_prefix(A) ::= . { A = nullptr; }

join_operator(A) ::= COMMA|JOIN. { A = kJoinInner; }
join_operator(A) ::= JOIN_KEYWORD(X) JOIN. { A = zorbel3JoinType(parse, &X, nullptr, nullptr); }
join_operator(A) ::= JOIN_KEYWORD(X) name(Y) JOIN. { A = zorbel3JoinType(parse, &X, &Y, nullptr); }
join_operator(A) ::= JOIN_KEYWORD(X) name(Y) name(Z) JOIN. {
  A = zorbel3JoinType(parse, &X, &Y, &Z);
}

index_hint_opt(A) ::= . { A.text = nullptr; A.length = 0; }
index_hint_opt(A) ::= INDEXED BY name(X). { A = X; }
// NOT INDEXED: a one-byte token without text.
index_hint_opt(A) ::= NOT INDEXED. { A.text = nullptr; A.length = 1; }

join_condition_opt(A) ::= ON expression(X). { A = X.expr; }
join_condition_opt(A) ::= . { A = nullptr; }

using_clause_opt(A) ::= USING LEFT_PAREN name_list(X) RIGHT_PAREN. { A = X; }
using_clause_opt(A) ::= . { A = nullptr; }

where_clause_opt(A) ::= . { A = nullptr; }
where_clause_opt(A) ::= WHERE expression(X). { A = X.expr; }

group_by_opt(A) ::= . { A = nullptr; }
group_by_opt(A) ::= GROUP BY expr_list_nonempty(X). { A = X; }

having_clause_opt(A) ::= . { A = nullptr; }
having_clause_opt(A) ::= HAVING expression(X). { A = X.expr; }

order_by_opt(A) ::= . { A = nullptr; }
order_by_opt(A) ::= ORDER BY sort_list(X). { A = X; }

sort_list(A) ::= sort_list(P) COMMA expression(Y) sort_order_opt(Z). {
  A = zorbel3ExprListAppend(parse->db, P, Y.expr);
  zorbel3ExprListSetSortOrder(A, Z);
}
sort_list(A) ::= expression(Y) sort_order_opt(Z). {
  A = zorbel3ExprListAppend(parse->db, nullptr, Y.expr);
  zorbel3ExprListSetSortOrder(A, Z);
}

limit_clause_opt(A) ::= . { A.limit = nullptr; A.offset = nullptr; }
limit_clause_opt(A) ::= LIMIT expression(X). { A.limit = X.expr; A.offset = nullptr; }
limit_clause_opt(A) ::= LIMIT expression(X) OFFSET expression(Y). {
  A.limit = X.expr;
  A.offset = Y.expr;
}
// LIMIT a, b means OFFSET a LIMIT b.
limit_clause_opt(A) ::= LIMIT expression(X) COMMA expression(Y). {
  A.limit = Y.expr;
  A.offset = X.expr;
}

with_opt(A) ::= . { A = nullptr; }
with_opt(A) ::= WITH cte_list(W). { A = W; }
with_opt(A) ::= WITH RECURSIVE cte_list(W). { A = W; }

cte_list(A) ::= name(X) paren_name_list_opt(Y) AS LEFT_PAREN select_statement(Z) RIGHT_PAREN. {
  A = zorbel3WithAdd(parse, nullptr, &X, Y, Z);
}
cte_list(A) ::= cte_list(W) COMMA name(X) paren_name_list_opt(Y) AS LEFT_PAREN
                select_statement(Z) RIGHT_PAREN. {
  A = zorbel3WithAdd(parse, W, &X, Y, Z);
}

// ---------------------------------------------------------------------------
// Expressions

simple_term(A) ::= NULL(X). { A = parserSpanExpr(parse, TK_NULL, X); }
simple_term(A) ::= FLOAT_LITERAL|BLOB_LITERAL(X). { A = parserSpanExpr(parse, rhs[0].symbol, X); }
simple_term(A) ::= STRING_LITERAL(X). { A = parserSpanExpr(parse, TK_STRING_LITERAL, X); }
simple_term(A) ::= INTEGER_LITERAL(X). { A = parserSpanExpr(parse, TK_INTEGER_LITERAL, X); }
simple_term(A) ::= CURRENT_TIME_KEYWORD(X). {
  A.expr = zorbel3ExprFunction(parse, nullptr, &X);
  A.start = X.text;
  A.end = X.text + X.length;
}

expression(A) ::= LEFT_PAREN(B) expression(X) RIGHT_PAREN(E). {
  A.expr = X.expr;
  A.start = B.text;
  A.end = E.text + E.length;
}
expression(A) ::= IDENTIFIER|INDEXED(X). { A = parserSpanExpr(parse, TK_IDENTIFIER, X); }
expression(A) ::= JOIN_KEYWORD(X). { A = parserSpanExpr(parse, TK_IDENTIFIER, X); }
expression(A) ::= name(X) DOT name(Y). {
  Expr* table = zorbel3ExprAlloc(parse->db, TK_IDENTIFIER, &X, 1);
  Expr* column = zorbel3ExprAlloc(parse->db, TK_IDENTIFIER, &Y, 1);
  A.expr = zorbel3PExpr(parse, TK_DOT, table, column);
  A.start = X.text;
  A.end = Y.text + Y.length;
}
expression(A) ::= name(X) DOT name(Y) DOT name(Z). {
  Expr* database = zorbel3ExprAlloc(parse->db, TK_IDENTIFIER, &X, 1);
  Expr* table = zorbel3ExprAlloc(parse->db, TK_IDENTIFIER, &Y, 1);
  Expr* column = zorbel3ExprAlloc(parse->db, TK_IDENTIFIER, &Z, 1);
  Expr* tail = zorbel3PExpr(parse, TK_DOT, table, column);
  A.expr = zorbel3PExpr(parse, TK_DOT, database, tail);
  A.start = X.text;
  A.end = Z.text + Z.length;
}
expression(A) ::= PARAMETER(X). { A = parserParameter(parse, X); }
expression(A) ::= expression(X) COLLATE IDENTIFIER|STRING_LITERAL(C). {
  A.expr = zorbel3ExprAddCollateToken(parse, X.expr, &C, 1);
  A.start = X.start;
  A.end = C.text + C.length;
}
expression(A) ::= CAST(X) LEFT_PAREN expression(E) AS type_opt(T) RIGHT_PAREN(Y). {
  A.expr = zorbel3ExprAlloc(parse->db, TK_CAST, &T, 1);
  zorbel3ExprAttachSubtrees(parse->db, A.expr, E.expr, nullptr);
  A.start = X.text;
  A.end = Y.text + Y.length;
}
expression(A) ::= IDENTIFIER|INDEXED(X) LEFT_PAREN distinct_opt(D) expr_list(Y) RIGHT_PAREN(E). {
  if (Y != nullptr && Y->count > parse->db->aLimit[ZORBEL_LIMIT_FUNCTION_ARG]) {
    zorbel3ErrorMsg(parse, "too many arguments on function %T", &X);
  }
  A.expr = zorbel3ExprFunction(parse, Y, &X);
  if (D == static_cast<int>(kSelectDistinct) && A.expr != nullptr) A.expr->flags |= kExprDistinct;
  A.start = X.text;
  A.end = E.text + E.length;
}
expression(A) ::= IDENTIFIER|INDEXED(X) LEFT_PAREN STAR RIGHT_PAREN(E). {
  A.expr = zorbel3ExprFunction(parse, nullptr, &X);
  A.start = X.text;
  A.end = E.text + E.length;
}
expression(A) ::= LEFT_PAREN(L) expr_list_nonempty(X) COMMA expression(Y) RIGHT_PAREN(R). {
  ExprList* members = zorbel3ExprListAppend(parse->db, X, Y.expr);
  A.expr = parserListNode(parse, TK_ROW_VALUE, nullptr, members);
  A.start = L.text;
  A.end = R.text + R.length;
}
expression(A) ::= expression(X) AND expression(Y). { A = parserBinary(parse, TK_AND, X, Y); }
expression(A) ::= expression(X) OR expression(Y). { A = parserBinary(parse, TK_OR, X, Y); }
expression(A) ::= expression(X) GREATER|LESS_EQUAL|LESS|GREATER_EQUAL expression(Y). {
  A = parserBinary(parse, rhs[1].symbol, X, Y);
}
expression(A) ::= expression(X) NOT_EQUAL|EQUAL expression(Y). {
  A = parserBinary(parse, rhs[1].symbol, X, Y);
}
expression(A) ::= expression(X) BIT_AND|BIT_OR|SHIFT_LEFT|SHIFT_RIGHT expression(Y). {
  A = parserBinary(parse, rhs[1].symbol, X, Y);
}
expression(A) ::= expression(X) PLUS|MINUS expression(Y). {
  A = parserBinary(parse, rhs[1].symbol, X, Y);
}
expression(A) ::= expression(X) STAR|SLASH|PERCENT expression(Y). {
  A = parserBinary(parse, rhs[1].symbol, X, Y);
}
expression(A) ::= expression(X) CONCAT expression(Y). { A = parserBinary(parse, TK_CONCAT, X, Y); }
// LIKE with an ESCAPE clause is still the LIKE operator towards its neighbours.
expression(A) ::= expression(X) like_operator(OP) expression(Y). [LIKE_OPERATOR] {
  A = parserLike(parse, X, OP, Y, nullptr);
}
expression(A) ::= expression(X) like_operator(OP) expression(Y) ESCAPE expression(E).
                  [LIKE_OPERATOR] {
  A = parserLike(parse, X, OP, Y, &E);
}
expression(A) ::= expression(X) ISNULL|NOTNULL(E). {
  A = parserPostfix(parse, rhs[1].symbol, X, E);
}
expression(A) ::= expression(X) NOT NULL(E). [NOTNULL] {
  A = parserPostfix(parse, TK_NOTNULL, X, E);
}
expression(A) ::= expression(X) IS expression(Y). {
  A = parserBinary(parse, TK_IS, X, Y);
  parserBinaryToUnaryIfNull(parse, Y.expr, A.expr, TK_ISNULL);
}
expression(A) ::= expression(X) IS NOT expression(Y). {
  A = parserBinary(parse, TK_IS_NOT, X, Y);
  parserBinaryToUnaryIfNull(parse, Y.expr, A.expr, TK_NOTNULL);
}
expression(A) ::= NOT(B) expression(X). { A = parserPrefix(parse, TK_NOT, B, X); }
expression(A) ::= BIT_NOT(B) expression(X). { A = parserPrefix(parse, TK_BIT_NOT, B, X); }
expression(A) ::= MINUS(B) expression(X). [BIT_NOT] { A = parserPrefix(parse, TK_NEGATE, B, X); }
expression(A) ::= PLUS(B) expression(X). [BIT_NOT] {
  A = parserPrefix(parse, TK_UNARY_PLUS, B, X);
}
expression(A) ::= expression(W) between_operator(N) expression(X) AND expression(Y). [BETWEEN] {
  ExprList* bounds = zorbel3ExprListAppend(parse->db, nullptr, X.expr);
  bounds = zorbel3ExprListAppend(parse->db, bounds, Y.expr);
  A.expr = parserListNode(parse, TK_BETWEEN, W.expr, bounds);
  A.start = W.start;
  A.end = Y.end;
  parserNot(parse, N, &A);
}
expression(A) ::= expression(X) in_operator(N) LEFT_PAREN expr_list(Y) RIGHT_PAREN(E). [IN] {
  A = parserInList(parse, X, N, Y, E);
}
expression(A) ::= LEFT_PAREN(B) select_statement(X) RIGHT_PAREN(E). {
  A.expr = zorbel3PExpr(parse, TK_SELECT, nullptr, nullptr);
  zorbel3PExprAddSelect(parse, A.expr, X);
  A.start = B.text;
  A.end = E.text + E.length;
}
expression(A) ::= expression(X) in_operator(N) LEFT_PAREN select_statement(Y) RIGHT_PAREN(E). [IN] {
  A.expr = zorbel3PExpr(parse, TK_IN, X.expr, nullptr);
  zorbel3PExprAddSelect(parse, A.expr, Y);
  A.start = X.start;
  A.end = E.text + E.length;
  parserNot(parse, N, &A);
}
expression(A) ::= expression(X) in_operator(N) name(Y) second_name_opt(Z)
                  paren_expr_list_opt(E). [IN] {
  A = parserInTable(parse, X, N, &Y, &Z, E);
}
expression(A) ::= EXISTS(B) LEFT_PAREN select_statement(Y) RIGHT_PAREN(E). {
  A.expr = zorbel3PExpr(parse, TK_EXISTS, nullptr, nullptr);
  zorbel3PExprAddSelect(parse, A.expr, Y);
  A.start = B.text;
  A.end = E.text + E.length;
}
expression(A) ::= CASE(C) case_operand_opt(X) case_when_list(Y) case_else_opt(Z) END(E). {
  ExprList* arms = Z != nullptr ? zorbel3ExprListAppend(parse->db, Y, Z) : Y;
  A.expr = parserListNode(parse, TK_CASE, X, arms);
  A.start = C.text;
  A.end = E.text + E.length;
}
expression(A) ::= RAISE(X) LEFT_PAREN IGNORE RIGHT_PAREN(Y). {
  A.expr = zorbel3PExpr(parse, TK_RAISE, nullptr, nullptr);
  if (A.expr != nullptr) A.expr->affinity = static_cast<char>(kConflictIgnore);
  A.start = X.text;
  A.end = Y.text + Y.length;
}
expression(A) ::= RAISE(X) LEFT_PAREN raise_kind(T) COMMA name(Z) RIGHT_PAREN(Y). {
  A.expr = zorbel3ExprAlloc(parse->db, TK_RAISE, &Z, 1);
  if (A.expr != nullptr) A.expr->affinity = static_cast<char>(T);
  A.start = X.text;
  A.end = Y.text + Y.length;
}
expression ::= simple_term.

like_operator(A) ::= MATCH|LIKE_OPERATOR(X). { A.word = X; A.negated = 0; }
like_operator(A) ::= NOT MATCH|LIKE_OPERATOR(X). { A.word = X; A.negated = 1; }

between_operator(A) ::= BETWEEN. { A = 0; }
between_operator(A) ::= NOT BETWEEN. { A = 1; }

in_operator(A) ::= IN. { A = 0; }
in_operator(A) ::= NOT IN. { A = 1; }

paren_expr_list_opt(A) ::= . { A = nullptr; }
paren_expr_list_opt(A) ::= LEFT_PAREN expr_list(X) RIGHT_PAREN. { A = X; }

case_operand_opt(A) ::= expression(X). { A = X.expr; }
case_operand_opt(A) ::= . { A = nullptr; }

case_when_list(A) ::= case_when_list(P) WHEN expression(Y) THEN expression(Z). {
  A = zorbel3ExprListAppend(parse->db, P, Y.expr);
  A = zorbel3ExprListAppend(parse->db, A, Z.expr);
}
case_when_list(A) ::= WHEN expression(Y) THEN expression(Z). {
  A = zorbel3ExprListAppend(parse->db, nullptr, Y.expr);
  A = zorbel3ExprListAppend(parse->db, A, Z.expr);
}

case_else_opt(A) ::= ELSE expression(X). { A = X.expr; }
case_else_opt(A) ::= . { A = nullptr; }

expr_list(A) ::= . { A = nullptr; }
expr_list ::= expr_list_nonempty.

expr_list_nonempty(A) ::= expr_list_nonempty(P) COMMA expression(Y). {
  A = zorbel3ExprListAppend(parse->db, P, Y.expr);
}
expr_list_nonempty(A) ::= expression(Y). { A = zorbel3ExprListAppend(parse->db, nullptr, Y.expr); }

// ---------------------------------------------------------------------------
// INSERT, UPDATE, DELETE

insert_command(A) ::= INSERT or_conflict_opt(R). { A = R; }
insert_command(A) ::= REPLACE. { A = kConflictReplace; }

column_names_opt(A) ::= . { A = nullptr; }
column_names_opt(A) ::= LEFT_PAREN name_list(X) RIGHT_PAREN. { A = X; }

name_list(A) ::= name_list(P) COMMA name(Y). { A = zorbel3IdListAppend(parse->db, P, &Y); }
name_list(A) ::= name(Y). { A = zorbel3IdListAppend(parse->db, nullptr, &Y); }

set_list(A) ::= set_list(P) COMMA name(X) EQUAL expression(Y). {
  A = zorbel3ExprListAppend(parse->db, P, Y.expr);
  zorbel3ExprListSetName(parse, A, &X, 1);
}
set_list(A) ::= set_list(P) COMMA LEFT_PAREN name_list(X) RIGHT_PAREN EQUAL expression(Y). {
  A = zorbel3ExprListAppendVector(parse, P, X, Y.expr);
}
set_list(A) ::= name(X) EQUAL expression(Y). {
  A = zorbel3ExprListAppend(parse->db, nullptr, Y.expr);
  zorbel3ExprListSetName(parse, A, &X, 1);
}
set_list(A) ::= LEFT_PAREN name_list(X) RIGHT_PAREN EQUAL expression(Y). {
  A = zorbel3ExprListAppendVector(parse, nullptr, X, Y.expr);
}

// ---------------------------------------------------------------------------
// Indexes, PRAGMA, ATTACH, ALTER

unique_opt(A) ::= UNIQUE. { A = kConflictAbort; }
unique_opt(A) ::= . { A = kConflictNone; }

pragma_value ::= name.
pragma_value ::= plus_number.
pragma_value ::= ON.
pragma_value ::= DELETE.
pragma_value ::= DEFAULT.

database_keyword_opt ::= DATABASE.
database_keyword_opt ::= .

attach_key_opt(A) ::= . { A = nullptr; }
attach_key_opt(A) ::= KEY expression(X). { A = X.expr; }

// The working copy of the table lives on in the catalog: no lookaside.
add_column_head ::= qualified_name(X). {
  zorbel3ParseDisableLookaside(parse);
  parserCallAlterBeginAddColumn(parse, X);
}

column_keyword_opt ::= .
column_keyword_opt ::= COLUMN.

// ---------------------------------------------------------------------------
// Triggers

// The value is the trigger's name token (the second name when qualified),
// where the stored text of the trigger begins.
trigger_head(A) ::= temp_opt(T) TRIGGER if_not_exists_opt(NOERR) name(B) second_name_opt(Z)
                    trigger_timing(C) trigger_operation(D) ON qualified_name(E) for_each_row_opt
                    when_opt(G). {
  parserCallBeginTrigger(parse, &B, &Z, C, D.event, D.columns, E, G, T, NOERR);
  A = Z.length == 0 ? B : Z;
}

trigger_timing(A) ::= BEFORE. { A = TK_BEFORE; }
trigger_timing(A) ::= AFTER. { A = TK_AFTER; }
trigger_timing(A) ::= INSTEAD OF. { A = TK_INSTEAD; }
trigger_timing(A) ::= . { A = TK_BEFORE; }

trigger_operation(A) ::= INSERT|DELETE. { A.event = rhs[0].symbol; A.columns = nullptr; }
trigger_operation(A) ::= UPDATE. { A.event = TK_UPDATE; A.columns = nullptr; }
trigger_operation(A) ::= UPDATE OF name_list(X). { A.event = TK_UPDATE; A.columns = X; }

for_each_row_opt ::= .
for_each_row_opt ::= FOR EACH ROW.

when_opt(A) ::= . { A = nullptr; }
when_opt(A) ::= WHEN expression(X). { A = X.expr; }

// The first step keeps a pointer to the last one, so appending is cheap.
trigger_body(A) ::= trigger_body(P) trigger_step(X) SEMICOLON. {
  A = P;
  if (A == nullptr) {
    A = X;
    if (A != nullptr) A->last = A;
  } else if (X != nullptr) {
    A->last->next = X;
    A->last = X;
  }
}
trigger_body(A) ::= trigger_step(X) SEMICOLON. {
  A = X;
  if (A != nullptr) A->last = A;
}

trigger_step(A) ::= UPDATE or_conflict_opt(R) trigger_target(X) trigger_indexed_opt SET
                    set_list(Y) where_clause_opt(Z). {
  A = zorbel3TriggerUpdateStep(parse->db, &X, Y, Z, R);
}
trigger_step(A) ::= insert_command(R) INTO trigger_target(X) column_names_opt(F)
                    select_statement(S). {
  A = zorbel3TriggerInsertStep(parse->db, &X, F, S, R);
}
trigger_step(A) ::= DELETE FROM trigger_target(X) trigger_indexed_opt where_clause_opt(Y). {
  A = zorbel3TriggerDeleteStep(parse->db, &X, Y);
}
trigger_step(A) ::= select_statement(X). { A = zorbel3TriggerSelectStep(parse->db, X); }

trigger_target(A) ::= name DOT name(X). {
  A = X;
  zorbel3ErrorMsg(parse,
                  "qualified table names are not allowed on INSERT, UPDATE, and DELETE "
                  "statements within triggers");
}
trigger_target ::= name.

trigger_indexed_opt ::= INDEXED BY name. {
  zorbel3ErrorMsg(parse,
                  "the INDEXED BY clause is not allowed on UPDATE or DELETE statements within "
                  "triggers");
}
trigger_indexed_opt ::= NOT INDEXED. {
  zorbel3ErrorMsg(parse,
                  "the NOT INDEXED clause is not allowed on UPDATE or DELETE statements within "
                  "triggers");
}
trigger_indexed_opt ::= .

// ---------------------------------------------------------------------------
// Virtual tables

create_virtual_head ::= create_keyword VIRTUAL TABLE if_not_exists_opt(E) name(X)
                        second_name_opt(Y) USING name(Z). {
  parserCallVtabBeginParse(parse, &X, &Y, &Z, E);
}

module_arguments ::= module_argument.
module_arguments ::= module_arguments COMMA module_argument.

module_argument ::= . { parserCallVtabArgInit(parse); }
module_argument ::= module_argument module_argument_token.

module_argument_token ::= WILDCARD(X). { parserCallVtabArgExtend(parse, &X); }
module_argument_token ::= left_paren_token nested_tokens RIGHT_PAREN(X). {
  parserCallVtabArgExtend(parse, &X);
}

left_paren_token ::= LEFT_PAREN(X). { parserCallVtabArgExtend(parse, &X); }

nested_tokens ::= .
nested_tokens ::= nested_tokens LEFT_PAREN nested_tokens RIGHT_PAREN.
nested_tokens ::= nested_tokens WILDCARD.
