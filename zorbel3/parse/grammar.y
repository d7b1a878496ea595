// The SQL grammar. pgen (tools/pgen) turns it into the parser tables at build
// time; parse_driver.cc runs them.
//
// Terminals are the engine's token codes (tokens.h); the generated source
// checks every code below against that header. The start symbol is `script`.
// Values: terminals carry their Token; a rule without an action passes the
// value of its first right-hand symbol on. The actions that build parse trees
// and call the statement builders are added beside their productions as the
// builders land; until then most rules only recognise their text.

%include {
#include <cstring>

#include "zorbel3/parse/parse_int.h"
#include "zorbel3/parse/tokens.h"
#include "zorbel3/schema/parse_context.h"
}

%header {
#include "zorbel3/core/token.h"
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

// Values that own parse trees, and how an unwinding stack frees them. The
// trees are not built yet, so the destructors have nothing to free; they keep
// the list of owners in one place for when the actions land.
%destructor select_statement {}
%destructor compound_select {}
%destructor simple_select {}
%destructor values_list {}
%destructor simple_term {}
%destructor expression {}
%destructor where_clause_opt {}
%destructor having_clause_opt {}
%destructor join_condition_opt {}
%destructor case_operand_opt {}
%destructor case_else_opt {}
%destructor when_opt {}
%destructor attach_key_opt {}
%destructor paren_name_list_opt {}
%destructor sort_list {}
%destructor indexed_name_list {}
%destructor result_columns {}
%destructor group_by_opt {}
%destructor order_by_opt {}
%destructor expr_list_nonempty {}
%destructor expr_list {}
%destructor result_columns_prefix {}
%destructor set_list {}
%destructor paren_expr_list_opt {}
%destructor case_when_list {}
%destructor qualified_name {}
%destructor from_opt {}
%destructor from_items {}
%destructor from_items_prefix {}
%destructor with_opt {}
%destructor cte_list {}
%destructor using_clause_opt {}
%destructor name_list {}
%destructor column_names_opt {}
%destructor trigger_operation {}
%destructor trigger_body {}
%destructor trigger_step {}

%type explain_prefix {int}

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

statement_body ::= statement. { parserFinishStatement(parse); }

statement ::= BEGIN transaction_kind transaction_word_opt.
statement ::= COMMIT transaction_word_opt.
statement ::= END transaction_word_opt.
statement ::= ROLLBACK transaction_word_opt.
statement ::= SAVEPOINT name.
statement ::= RELEASE savepoint_word_opt name.
statement ::= ROLLBACK transaction_word_opt TO savepoint_word_opt name.
statement ::= DROP TABLE if_exists_opt qualified_name.
statement ::= create_keyword temp_opt VIEW if_not_exists_opt name second_name_opt
              paren_name_list_opt AS select_statement.
statement ::= DROP VIEW if_exists_opt qualified_name.
statement ::= select_statement.
statement ::= with_opt DELETE FROM qualified_name index_hint_opt where_clause_opt.
statement ::= with_opt UPDATE or_conflict_opt qualified_name index_hint_opt SET set_list
              where_clause_opt.
statement ::= with_opt insert_command INTO qualified_name column_names_opt select_statement.
statement ::= with_opt insert_command INTO qualified_name column_names_opt DEFAULT VALUES.
statement ::= create_keyword unique_opt INDEX if_not_exists_opt name second_name_opt
              ON name LEFT_PAREN sort_list RIGHT_PAREN where_clause_opt.
statement ::= DROP INDEX if_exists_opt qualified_name.
statement ::= VACUUM.
statement ::= VACUUM name.
statement ::= PRAGMA name second_name_opt.
statement ::= PRAGMA name second_name_opt EQUAL pragma_value.
statement ::= PRAGMA name second_name_opt LEFT_PAREN pragma_value RIGHT_PAREN.
statement ::= PRAGMA name second_name_opt EQUAL minus_number.
statement ::= PRAGMA name second_name_opt LEFT_PAREN minus_number RIGHT_PAREN.
statement ::= create_keyword trigger_head BEGIN trigger_body END.
statement ::= DROP TRIGGER if_exists_opt qualified_name.
statement ::= ATTACH database_keyword_opt expression AS expression attach_key_opt.
statement ::= DETACH database_keyword_opt expression.
statement ::= REINDEX.
statement ::= REINDEX name second_name_opt.
statement ::= ANALYZE.
statement ::= ANALYZE name second_name_opt.
statement ::= ALTER TABLE qualified_name RENAME TO name.
statement ::= ALTER TABLE add_column_head ADD column_keyword_opt column_name column_constraints.
statement ::= create_virtual_head.
statement ::= create_virtual_head LEFT_PAREN module_arguments RIGHT_PAREN.
statement ::= create_table_head create_table_body.

// ---------------------------------------------------------------------------
// Transactions

transaction_kind ::= .
transaction_kind ::= DEFERRED.
transaction_kind ::= IMMEDIATE.
transaction_kind ::= EXCLUSIVE.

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

second_name_opt ::= .
second_name_opt ::= DOT name.

qualified_name ::= name second_name_opt.

if_exists_opt ::= IF EXISTS.
if_exists_opt ::= .

if_not_exists_opt ::= .
if_not_exists_opt ::= IF NOT EXISTS.

temp_opt ::= TEMP.
temp_opt ::= .

create_keyword ::= CREATE.

// ---------------------------------------------------------------------------
// CREATE TABLE

create_table_head ::= create_keyword temp_opt TABLE if_not_exists_opt name second_name_opt.

create_table_body ::= LEFT_PAREN column_list table_constraints_opt RIGHT_PAREN table_option_opt.
create_table_body ::= AS select_statement.

table_option_opt ::= .
table_option_opt ::= WITHOUT name.

column_list ::= column_list COMMA column_name column_constraints.
column_list ::= column_name column_constraints.

column_name ::= name type_opt.

type_opt ::= .
type_opt ::= type_name LEFT_PAREN signed_number RIGHT_PAREN.
type_opt ::= type_name LEFT_PAREN signed_number COMMA signed_number RIGHT_PAREN.
type_opt ::= type_name.

type_name ::= type_name IDENTIFIER|STRING_LITERAL.
type_name ::= IDENTIFIER|STRING_LITERAL.

signed_number ::= plus_number.
signed_number ::= minus_number.

plus_number ::= PLUS FLOAT_LITERAL|INTEGER_LITERAL.
plus_number ::= FLOAT_LITERAL|INTEGER_LITERAL.

minus_number ::= MINUS FLOAT_LITERAL|INTEGER_LITERAL.

column_constraints ::= column_constraints column_constraint.
column_constraints ::= .

column_constraint ::= CONSTRAINT name.
column_constraint ::= DEFAULT simple_term.
column_constraint ::= DEFAULT LEFT_PAREN expression RIGHT_PAREN.
column_constraint ::= DEFAULT PLUS simple_term.
column_constraint ::= DEFAULT MINUS simple_term.
column_constraint ::= DEFAULT IDENTIFIER|INDEXED.
column_constraint ::= NOT NULL on_conflict_opt.
column_constraint ::= PRIMARY KEY sort_order_opt on_conflict_opt autoincrement_opt.
column_constraint ::= UNIQUE on_conflict_opt.
column_constraint ::= CHECK LEFT_PAREN expression RIGHT_PAREN.
column_constraint ::= REFERENCES name paren_name_list_opt reference_actions.
column_constraint ::= deferrable_clause.
column_constraint ::= COLLATE IDENTIFIER|STRING_LITERAL.
column_constraint ::= NULL on_conflict_opt.

on_conflict_opt ::= .
on_conflict_opt ::= ON CONFLICT conflict_resolution.

or_conflict_opt ::= .
or_conflict_opt ::= OR conflict_resolution.

conflict_resolution ::= IGNORE.
conflict_resolution ::= REPLACE.
conflict_resolution ::= raise_kind.

raise_kind ::= ROLLBACK.
raise_kind ::= ABORT.
raise_kind ::= FAIL.

autoincrement_opt ::= .
autoincrement_opt ::= AUTOINCREMENT.

sort_order_opt ::= ASC.
sort_order_opt ::= DESC.
sort_order_opt ::= .

paren_name_list_opt ::= .
paren_name_list_opt ::= LEFT_PAREN indexed_name_list RIGHT_PAREN.

indexed_name_list ::= indexed_name_list COMMA name collate_opt sort_order_opt.
indexed_name_list ::= name collate_opt sort_order_opt.

collate_opt ::= .
collate_opt ::= COLLATE IDENTIFIER|STRING_LITERAL.

reference_actions ::= .
reference_actions ::= reference_actions reference_action.

reference_action ::= MATCH name.
reference_action ::= ON INSERT reference_action_kind.
reference_action ::= ON DELETE reference_action_kind.
reference_action ::= ON UPDATE reference_action_kind.

reference_action_kind ::= SET NULL.
reference_action_kind ::= SET DEFAULT.
reference_action_kind ::= CASCADE.
reference_action_kind ::= RESTRICT.
reference_action_kind ::= NO ACTION.

deferrable_clause ::= NOT DEFERRABLE initially_opt.
deferrable_clause ::= DEFERRABLE initially_opt.

deferrable_opt ::= .
deferrable_opt ::= deferrable_clause.

initially_opt ::= .
initially_opt ::= INITIALLY DEFERRED.
initially_opt ::= INITIALLY IMMEDIATE.

table_constraints_opt ::= .
table_constraints_opt ::= COMMA table_constraint_list.

table_constraint_list ::= table_constraint_list constraint_separator table_constraint.
table_constraint_list ::= table_constraint.

constraint_separator ::= COMMA.
constraint_separator ::= .

table_constraint ::= CONSTRAINT name.
table_constraint ::= PRIMARY KEY LEFT_PAREN sort_list autoincrement_opt RIGHT_PAREN on_conflict_opt.
table_constraint ::= UNIQUE LEFT_PAREN sort_list RIGHT_PAREN on_conflict_opt.
table_constraint ::= CHECK LEFT_PAREN expression RIGHT_PAREN on_conflict_opt.
table_constraint ::= FOREIGN KEY LEFT_PAREN indexed_name_list RIGHT_PAREN REFERENCES name
                     paren_name_list_opt reference_actions deferrable_opt.

// ---------------------------------------------------------------------------
// SELECT

select_statement ::= with_opt compound_select.

compound_select ::= compound_select compound_operator simple_select.
compound_select ::= simple_select.

compound_operator ::= UNION.
compound_operator ::= UNION ALL.
compound_operator ::= EXCEPT|INTERSECT.

simple_select ::= SELECT distinct_opt result_columns from_opt where_clause_opt group_by_opt
                  having_clause_opt order_by_opt limit_clause_opt.
simple_select ::= values_list.

values_list ::= VALUES LEFT_PAREN expr_list_nonempty RIGHT_PAREN.
values_list ::= values_list COMMA LEFT_PAREN expr_list RIGHT_PAREN.

distinct_opt ::= DISTINCT.
distinct_opt ::= ALL.
distinct_opt ::= .

result_columns ::= result_columns_prefix expression alias_opt.
result_columns ::= result_columns_prefix STAR.
result_columns ::= result_columns_prefix name DOT STAR.

result_columns_prefix ::= .
result_columns_prefix ::= result_columns COMMA.

alias_opt ::= AS name.
alias_opt ::= .
alias_opt ::= IDENTIFIER|STRING_LITERAL.

from_opt ::= .
from_opt ::= FROM from_items.

from_items ::= from_items_prefix name second_name_opt alias_opt index_hint_opt
               join_condition_opt using_clause_opt.
from_items ::= from_items_prefix name second_name_opt LEFT_PAREN expr_list RIGHT_PAREN alias_opt
               join_condition_opt using_clause_opt.
from_items ::= from_items_prefix LEFT_PAREN select_statement RIGHT_PAREN alias_opt
               join_condition_opt using_clause_opt.
from_items ::= from_items_prefix LEFT_PAREN from_items RIGHT_PAREN alias_opt
               join_condition_opt using_clause_opt.

from_items_prefix ::= from_items join_operator.
from_items_prefix ::= .

join_operator ::= COMMA|JOIN.
join_operator ::= JOIN_KEYWORD JOIN.
join_operator ::= JOIN_KEYWORD name JOIN.
join_operator ::= JOIN_KEYWORD name name JOIN.

index_hint_opt ::= .
index_hint_opt ::= INDEXED BY name.
index_hint_opt ::= NOT INDEXED.

join_condition_opt ::= ON expression.
join_condition_opt ::= .

using_clause_opt ::= USING LEFT_PAREN name_list RIGHT_PAREN.
using_clause_opt ::= .

where_clause_opt ::= .
where_clause_opt ::= WHERE expression.

group_by_opt ::= .
group_by_opt ::= GROUP BY expr_list_nonempty.

having_clause_opt ::= .
having_clause_opt ::= HAVING expression.

order_by_opt ::= .
order_by_opt ::= ORDER BY sort_list.

sort_list ::= sort_list COMMA expression sort_order_opt.
sort_list ::= expression sort_order_opt.

limit_clause_opt ::= .
limit_clause_opt ::= LIMIT expression.
limit_clause_opt ::= LIMIT expression OFFSET expression.
limit_clause_opt ::= LIMIT expression COMMA expression.

with_opt ::= .
with_opt ::= WITH cte_list.
with_opt ::= WITH RECURSIVE cte_list.

cte_list ::= name paren_name_list_opt AS LEFT_PAREN select_statement RIGHT_PAREN.
cte_list ::= cte_list COMMA name paren_name_list_opt AS LEFT_PAREN select_statement RIGHT_PAREN.

// ---------------------------------------------------------------------------
// Expressions

simple_term ::= NULL.
simple_term ::= FLOAT_LITERAL|BLOB_LITERAL.
simple_term ::= STRING_LITERAL.
simple_term ::= INTEGER_LITERAL.
simple_term ::= CURRENT_TIME_KEYWORD.

expression ::= LEFT_PAREN expression RIGHT_PAREN.
expression ::= IDENTIFIER|INDEXED.
expression ::= JOIN_KEYWORD.
expression ::= name DOT name.
expression ::= name DOT name DOT name.
expression ::= PARAMETER.
expression ::= expression COLLATE IDENTIFIER|STRING_LITERAL.
expression ::= CAST LEFT_PAREN expression AS type_opt RIGHT_PAREN.
expression ::= IDENTIFIER|INDEXED LEFT_PAREN distinct_opt expr_list RIGHT_PAREN.
expression ::= IDENTIFIER|INDEXED LEFT_PAREN STAR RIGHT_PAREN.
expression ::= LEFT_PAREN expr_list_nonempty COMMA expression RIGHT_PAREN.
expression ::= expression AND expression.
expression ::= expression OR expression.
expression ::= expression GREATER|LESS_EQUAL|LESS|GREATER_EQUAL expression.
expression ::= expression NOT_EQUAL|EQUAL expression.
expression ::= expression BIT_AND|BIT_OR|SHIFT_LEFT|SHIFT_RIGHT expression.
expression ::= expression PLUS|MINUS expression.
expression ::= expression STAR|SLASH|PERCENT expression.
expression ::= expression CONCAT expression.
// LIKE with an ESCAPE clause is still the LIKE operator towards its neighbours.
expression ::= expression like_operator expression. [LIKE_OPERATOR]
expression ::= expression like_operator expression ESCAPE expression. [LIKE_OPERATOR]
expression ::= expression ISNULL|NOTNULL.
expression ::= expression NOT NULL. [NOTNULL]
expression ::= expression IS expression.
expression ::= expression IS NOT expression.
expression ::= NOT expression.
expression ::= BIT_NOT expression.
expression ::= MINUS expression. [BIT_NOT]
expression ::= PLUS expression. [BIT_NOT]
expression ::= expression between_operator expression AND expression. [BETWEEN]
expression ::= expression in_operator LEFT_PAREN expr_list RIGHT_PAREN. [IN]
expression ::= LEFT_PAREN select_statement RIGHT_PAREN.
expression ::= expression in_operator LEFT_PAREN select_statement RIGHT_PAREN. [IN]
expression ::= expression in_operator name second_name_opt paren_expr_list_opt. [IN]
expression ::= EXISTS LEFT_PAREN select_statement RIGHT_PAREN.
expression ::= CASE case_operand_opt case_when_list case_else_opt END.
expression ::= RAISE LEFT_PAREN IGNORE RIGHT_PAREN.
expression ::= RAISE LEFT_PAREN raise_kind COMMA name RIGHT_PAREN.
expression ::= simple_term.

like_operator ::= MATCH|LIKE_OPERATOR.
like_operator ::= NOT MATCH|LIKE_OPERATOR.

between_operator ::= BETWEEN.
between_operator ::= NOT BETWEEN.

in_operator ::= IN.
in_operator ::= NOT IN.

paren_expr_list_opt ::= .
paren_expr_list_opt ::= LEFT_PAREN expr_list RIGHT_PAREN.

case_operand_opt ::= expression.
case_operand_opt ::= .

case_when_list ::= case_when_list WHEN expression THEN expression.
case_when_list ::= WHEN expression THEN expression.

case_else_opt ::= ELSE expression.
case_else_opt ::= .

expr_list ::= .
expr_list ::= expr_list_nonempty.

expr_list_nonempty ::= expr_list_nonempty COMMA expression.
expr_list_nonempty ::= expression.

// ---------------------------------------------------------------------------
// INSERT, UPDATE, DELETE

insert_command ::= INSERT or_conflict_opt.
insert_command ::= REPLACE.

column_names_opt ::= .
column_names_opt ::= LEFT_PAREN name_list RIGHT_PAREN.

name_list ::= name_list COMMA name.
name_list ::= name.

set_list ::= set_list COMMA name EQUAL expression.
set_list ::= set_list COMMA LEFT_PAREN name_list RIGHT_PAREN EQUAL expression.
set_list ::= name EQUAL expression.
set_list ::= LEFT_PAREN name_list RIGHT_PAREN EQUAL expression.

// ---------------------------------------------------------------------------
// Indexes, PRAGMA, ATTACH, ALTER

unique_opt ::= UNIQUE.
unique_opt ::= .

pragma_value ::= name.
pragma_value ::= plus_number.
pragma_value ::= ON.
pragma_value ::= DELETE.
pragma_value ::= DEFAULT.

database_keyword_opt ::= DATABASE.
database_keyword_opt ::= .

attach_key_opt ::= .
attach_key_opt ::= KEY expression.

add_column_head ::= qualified_name.

column_keyword_opt ::= .
column_keyword_opt ::= COLUMN.

// ---------------------------------------------------------------------------
// Triggers

trigger_head ::= temp_opt TRIGGER if_not_exists_opt name second_name_opt trigger_timing
                 trigger_operation ON qualified_name for_each_row_opt when_opt.

trigger_timing ::= BEFORE.
trigger_timing ::= AFTER.
trigger_timing ::= INSTEAD OF.
trigger_timing ::= .

trigger_operation ::= INSERT|DELETE.
trigger_operation ::= UPDATE.
trigger_operation ::= UPDATE OF name_list.

for_each_row_opt ::= .
for_each_row_opt ::= FOR EACH ROW.

when_opt ::= .
when_opt ::= WHEN expression.

trigger_body ::= trigger_body trigger_step SEMICOLON.
trigger_body ::= trigger_step SEMICOLON.

trigger_step ::= UPDATE or_conflict_opt trigger_target trigger_indexed_opt SET set_list
                 where_clause_opt.
trigger_step ::= insert_command INTO trigger_target column_names_opt select_statement.
trigger_step ::= DELETE FROM trigger_target trigger_indexed_opt where_clause_opt.
trigger_step ::= select_statement.

trigger_target ::= name DOT name.
trigger_target ::= name.

trigger_indexed_opt ::= INDEXED BY name.
trigger_indexed_opt ::= NOT INDEXED.
trigger_indexed_opt ::= .

// ---------------------------------------------------------------------------
// Virtual tables

create_virtual_head ::= create_keyword VIRTUAL TABLE if_not_exists_opt name second_name_opt
                        USING name.

module_arguments ::= module_argument.
module_arguments ::= module_arguments COMMA module_argument.

module_argument ::= .
module_argument ::= module_argument module_argument_token.

module_argument_token ::= WILDCARD.
module_argument_token ::= left_paren_token nested_tokens RIGHT_PAREN.

left_paren_token ::= LEFT_PAREN.

nested_tokens ::= .
nested_tokens ::= nested_tokens LEFT_PAREN nested_tokens RIGHT_PAREN.
nested_tokens ::= nested_tokens WILDCARD.
