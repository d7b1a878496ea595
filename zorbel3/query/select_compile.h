// SELECT compilation's entry point and its row destination (SelectTarget).
//
// The grammar compiles a top-level SELECT through zorbel3Select with the
// Output destination; the other destinations serve subqueries, INSERT ...
// SELECT, views and compound members. Thread rules: inside one parse, under
// the connection's mutex.
#pragma once

#include <cstdint>

struct ExprList;
struct ParseContext;
struct Select;

// Destination kinds (SelectTarget::kind).
enum class SelectDest : uint8_t {
  kUnion = 1,
  kExcept = 2,
  kExists = 3,
  kDiscard = 4,
  kFifo = 5,
  kDistFifo = 6,
  kQueue = 7,
  kDistQueue = 8,
  kOutput = 9,
  kMem = 10,
  kSet = 11,
  kEphemeralTable = 12,
  kCoroutine = 13,
  kTable = 14,
};

// Where the rows of a query go.
struct SelectTarget {
  SelectDest kind;
  const char* affinity;  // for kSet: the affinity string applied to the key (not owned)
  int param;             // a cursor or a register, depending on the kind
  int firstRegister;     // first result register, 0 until allocated
  int registerCount;     // number of result registers
  ExprList* orderBy;     // for the queue kinds (not owned)
};

// Sets up `target` for `kind` with `param`; everything else zero.
void zorbel3SelectDestInit(SelectTarget* target, SelectDest kind, int param);

// Compiles `select` so that its rows go to `target`. The caller keeps
// `select` and deletes it afterwards. Returns 0, or 1 after an error was
// recorded in `parse`.
[[nodiscard]] int zorbel3Select(ParseContext* parse, Select* select, SelectTarget* target);
