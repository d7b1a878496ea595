// Data-change compilation: INSERT, UPDATE and DELETE, constraint checks and
// index maintenance, triggers and foreign keys.
//
// This is the only header of change/ that other subsystems include. So far it
// declares the statement builders that the grammar's actions call and the
// trigger-step list that the grammar builds for a CREATE TRIGGER body.
//
// Ownership: the builders take over the trees they are given (SrcList,
// Select, ExprList, Expr, IdList, TriggerStep) and free them on every path
// unless they keep them. Tokens are spans of the statement text, never owned.
// Thread rules: everything runs inside one parse, under the connection's mutex.
#pragma once

#include <cstdint>

#include "zorbel3/core/core.h"

struct Expr;
struct ExprList;
struct IdList;
struct ParseContext;
struct Select;
struct SrcList;
struct Trigger;

// Conflict actions (ON CONFLICT, OR ..., and the action of RAISE).
inline constexpr int kConflictNone = 0;
inline constexpr int kConflictRollback = 1;
inline constexpr int kConflictAbort = 2;
inline constexpr int kConflictFail = 3;
inline constexpr int kConflictIgnore = 4;
inline constexpr int kConflictReplace = 5;
inline constexpr int kConflictDefault = 10;  // none written: the statement's or the table's

// One statement of a trigger body. A body is a list linked through `next`;
// while it is parsed the first step's `last` points at the list's last step,
// so that appending is cheap (the other steps' `last` is unused).
// Invariants: `target` is null for a SELECT step and points into the step's
// own allocation otherwise; `select` is set for INSERT and SELECT steps,
// `setList` for UPDATE steps, `columns` only for INSERT steps.
struct TriggerStep {
  uint8_t event;      // TK_UPDATE, TK_INSERT, TK_DELETE or TK_SELECT
  uint8_t onError;    // conflict action: the OR clause, 10 (default) otherwise
  Trigger* trigger;   // the owning trigger, once the body is attached to one
  Select* select;     // INSERT source or SELECT-step query (owned)
  char* target;       // table changed, dequoted (same allocation as the step)
  Expr* where;        // UPDATE and DELETE steps (owned)
  ExprList* setList;  // UPDATE steps (owned)
  IdList* columns;    // INSERT steps (owned)
  TriggerStep* next;  // next step of the body
  TriggerStep* last;  // in the first step while parsing: the last step
};

// Trigger steps. Each returns a new step (owned by the caller; free with
// zorbel3DeleteTriggerStep), or null when out of memory (the connection's
// fault is raised). The UPDATE and DELETE steps keep reduced copies of their
// SET list and WHERE and free the originals; the INSERT step keeps a copy of
// its SELECT (freeing the original) and takes over its column list; the
// SELECT step takes over its query. Everything given is freed on failure.
[[nodiscard]] TriggerStep* zorbel3TriggerUpdateStep(zorbel3* db, const Token* target,
                                                    ExprList* setList, Expr* where, int onError);
[[nodiscard]] TriggerStep* zorbel3TriggerInsertStep(zorbel3* db, const Token* target,
                                                    IdList* columns, Select* select, int onError);
[[nodiscard]] TriggerStep* zorbel3TriggerDeleteStep(zorbel3* db, const Token* target, Expr* where);
[[nodiscard]] TriggerStep* zorbel3TriggerSelectStep(zorbel3* db, Select* select);

// Frees the step list `steps` (null is ignored) and the trees it owns.
void zorbel3DeleteTriggerStep(zorbel3* db, TriggerStep* steps);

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
