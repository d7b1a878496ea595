// Trigger steps: the statements of a CREATE TRIGGER body as the grammar builds
// them, with their constructors and destructor.
//
// Declared here, below the compilers, for the grammar's actions and for the
// catalog (a Trigger owns its steps); change/trigger_step.cc implements them.
//
// Ownership: the constructors take over the trees they are given and free
// them on every path. Thread rules: inside one parse, under the connection's
// mutex.
#pragma once

#include <cstdint>

#include "zorbel3/core/core.h"

struct Expr;
struct ExprList;
struct IdList;
struct Select;
struct Trigger;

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
