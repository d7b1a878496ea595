// The parse context: the record in which one SQL statement is compiled, with
// its error recording, its program under construction, temporary registers
// and labels.
//
// Declared here, below the compilers, because the parse driver, the grammar's
// actions and every compiler work on it; statement preparation (schema/)
// owns its life and implements the functions below (schema/parse_context.cc).
//
// Statement preparation creates one for each statement text it compiles; the
// parse driver runs on it, the grammar actions record their results and
// errors in it, and nested parses of generated SQL save and restore its
// statement fields (the fields from `lastToken` to the end of the record,
// together with the builder's variable count and name list).
//
// Invariants:
//   1. `errorMessage` is null or the message of the last recorded error, in
//      the connection's memory; `errorCount` > 0 whenever `rc` is an error
//      recorded by zorbel3ErrorMsg.
//   2. The program's counters (registers, cursors, labels, variables) live in
//      `builder`, which `vdbe` was created with; registers 1 .. builder.memCount
//      are allocated.
//   3. `tempRegs[0 .. tempRegCount)` are free registers (at most 8, last in
//      first out); registers rangeFirst .. rangeFirst + rangeSize - 1 are a
//      free range. A register is never in both, and never held by the column
//      cache while in the pool.
//
// Thread rules: one thread, the one compiling, holding the connection mutex.
#pragma once

#include <cstdint>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vm.h"

struct ExprList;
struct Table;
struct Trigger;
struct Vdbe;
struct With;

// Size of the temporary-register pool.
inline constexpr int kTempRegPoolSize = 8;
// Entries of the column cache.
inline constexpr int kColumnCacheSize = 10;

// A column value the expression code generator keeps in a register.
struct ColumnCacheEntry {
  int table;        // cursor
  int16_t column;   // column index, -1 rowid
  uint8_t tempReg;  // give the register back to the pool when evicted
  int level;        // cache level at which the entry was made
  int reg;          // the register holding the value
  int lru;          // use counter at the last use
};

// A table lock to take in the program's head (shared-cache mode).
struct TableLockEntry {
  int database;           // database slot
  int rootPage;           // root page of the table
  uint8_t isWriteLock;    // 1 for a write lock
  const char* tableName;  // not owned
};

struct AutoIncRecord;  // pending AUTOINCREMENT bookkeeping (INSERT compilation)
struct SubProgram;

// A trigger compiled for one conflict action into a sub-program of the
// statement's program, kept on the outermost parse so that each trigger is
// compiled at most once per statement and action (change/ compiles them;
// zorbel3ParserReset frees the records, the program owns the sub-programs).
struct RowTriggerProgram {
  RowTriggerProgram* next;
  Trigger* trigger;     // the trigger (catalog or foreign-key action trigger)
  int action;           // conflict action the body was compiled for
  SubProgram* program;  // owned by the top-level program's sub-program list
  // Columns of the old ([0]) and new ([1]) row the program reads: bit j for
  // column j, every bit for a column past 31; all bits until compiled.
  uint32_t columnMasks[2];
};

struct ParseContext {
  zorbel3* db;         // the connection
  char* errorMessage;  // the last error's message (connection allocator), or null
  int rc;              // result code: 0, ZORBEL_DONE after a finished statement, or an error
  int errorCount;      // errors recorded so far

  Vdbe* vdbe;           // the program being built, created on first need
  VdbeBuilder builder;  // labels, register/cursor/variable counts, explain mode
  // The statement being compiled again after a schema change, whose bound
  // parameter values a plan may rely on (see Vdbe::expiryMask), or null.
  Vdbe* reprepare;

  uint8_t nested;          // number of nested parses in progress
  uint8_t checkSchema;     // a name lookup failed: re-check the cookies
  uint8_t columnNamesSet;  // result column names are set
  // Not read by anything: the program takes these two flags from
  // builder.mayAbort and builder.isMultiWrite when it is made ready, so code
  // that marks a statement sets those (on the outermost parse's builder).
  uint8_t mayAbort;                // the statement may abort after writing
  uint8_t isMultiWrite;            // the statement may write several rows
  uint8_t constantFactoringOk;     // constants may be moved into the head
  uint8_t hasCompound;             // a compound SELECT other than UNION ALL was seen
  uint16_t disableLookasideCount;  // lookaside disables to undo at reset

  // Temporary registers.
  uint8_t tempRegCount;            // registers in tempRegs
  int tempRegs[kTempRegPoolSize];  // free registers, last in first out
  int rangeSize;                   // size of the saved free range
  int rangeFirst;                  // its first register

  ExprList* constantExprs;  // factored constants; items carry their target register

  // Rows held in registers instead of a cursor (expression code generation):
  // a column reference with cursor -1 reads register selfTableBase + column
  // when selfTableBase is positive (CHECK constraints, generated rows), else
  // the cursor selfTableCursor (index expressions, partial indexes).
  int selfTableBase;
  int selfTableCursor;
  // The registers at selfTableBase hold the new row with the table's
  // affinities applied, which keeps a REAL column's integral value as an
  // integer: index keys computed from them read such a column as the real
  // every read of the stored row gives.
  bool selfTableStored;

  // Column cache (expression code generation).
  uint8_t columnCacheCount;  // valid entries
  int cacheLevel;            // current cache level
  int cacheUseCounter;       // use counter for the least-recently-used choice
  ColumnCacheEntry columnCache[kColumnCacheSize];

  uint32_t cookieMask;      // databases whose schema cookie the program checks
  uint32_t writeMask;       // databases the program writes
  int newRowidRegister;     // CREATE: register of the new catalog row's rowid
  int newRootPageRegister;  // CREATE: register of the new root page
  int createTableAddress;   // address of the pending create-table instruction

  int tableLockCount;
  TableLockEntry* tableLocks;  // connection memory

  AutoIncRecord* autoincrements;
  ParseContext* outermost;             // set in parses that compile trigger programs
  RowTriggerProgram* triggerPrograms;  // on the outermost parse, newest first
  // While set no trigger fires (the foreign-key check of DROP TABLE deletes
  // every row without them); foreign-key lookups then tolerate missing
  // parents and mismatched keys.
  uint8_t disableTriggers;
  Table* triggerTable;     // while a trigger program is compiled
  uint8_t triggerEvent;    // TK_DELETE, TK_INSERT or TK_UPDATE
  uint32_t oldColumnMask;  // columns of the old row the trigger program reads
  uint32_t newColumnMask;  // columns of the new row it reads

  int16_t estimatedRuns;  // LogEst of how often the current code runs
  int selectCounter;      // select numbers handed out (EXPLAIN QUERY PLAN)
  int selectNumber;       // number of the select being coded
  int resolveHeight;      // running expression height during name resolution

  // Statement fields: a nested parse saves and clears them, then restores them.
  Token lastToken;          // the last token the tokenizer returned
  uint8_t explain;          // 0 none, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
  uint8_t primaryKeyOrder;  // sort order of the primary key of the table being built
  uint8_t declareVtab;      // compiling the declaration of a virtual table
  int exprHeight;           // expression height
  int vtabLockCount;        // pending virtual-table locks
  Table** vtabLocks;
  Table* newTable;          // the table under construction
  Trigger* newTrigger;      // the trigger under construction
  const char* authContext;  // authorization context text (not owned)
  Token nameToken;          // name of the object being created
  Token constraintName;     // CONSTRAINT name of the constraint being parsed, or empty
  const char* tail;         // where parsing stopped: after the first complete statement
  With* withStack;          // innermost active WITH clause
};

// ---------------------------------------------------------------------------
// Errors

// Records an error in `parse`: formats the message with the formatting engine
// (internal directives such as %T allowed), replaces any earlier message,
// counts one error and sets the result code to ZORBEL_ERROR. While the
// connection's suppress-errors count is raised the message is only freed.
// A message that cannot be allocated is recorded as null (the connection's
// out-of-memory fault is raised then). The format is checked against the
// arguments at compile time.
namespace zorbel::detail {
void errorMsg(ParseContext* parse, const char* format, ...);
}  // namespace zorbel::detail
template <typename... Args>
void zorbel3ErrorMsg(ParseContext* parse, zorbel::Format<Args...> format, Args... args) {
  zorbel::detail::errorMsg(parse, format.text(), args...);
}

// ---------------------------------------------------------------------------
// Set-up and clean-up

// Clears every field of `parse` and attaches it to `db`.
void zorbel3ParseInit(ParseContext* parse, zorbel3* db);

// Frees what the compilation left in `parse` besides the program: the label
// array and variable-name list of the builder, the constant-expression list,
// the table-lock list, the error message, the row-trigger program records
// and the definitions under construction (zorbel3ParseReleaseDefinitions);
// re-enables lookaside as often as the compilation disabled it. The program
// itself (parse->vdbe) is not freed.
void zorbel3ParserReset(ParseContext* parse);

// Frees the definitions a statement left under construction: the Table
// (unless a virtual table's declaration owns it) and the Trigger. Part of
// zorbel3ParserReset; nested parses call it for their own statement.
void zorbel3ParseReleaseDefinitions(ParseContext* parse);

// Disables lookaside for the rest of the compilation (undone by
// zorbel3ParserReset, or earlier by zorbel3ParseEnableLookaside).
void zorbel3ParseDisableLookaside(ParseContext* parse);
void zorbel3ParseEnableLookaside(ParseContext* parse);

// ---------------------------------------------------------------------------
// The program under construction

// The program being built, created (with `parse->builder`, explain mode from
// `parse->explain`) on first call, with its first instruction `Init` 0 1 (the
// jump to the body, pointed at the program head when the statement is
// finished). Null when out of memory.
[[nodiscard]] Vdbe* zorbel3GetVdbe(ParseContext* parse);

// A new label of the program (see zorbel3VdbeMakeLabel); creates the program
// when needed. An unusable label (0) when out of memory.
[[nodiscard]] int zorbel3ParseMakeLabel(ParseContext* parse);

// ---------------------------------------------------------------------------
// Registers and cursors

// A new register (highest + 1), not from the pool.
[[nodiscard]] int zorbel3NewRegister(ParseContext* parse);
// `count` new consecutive registers; returns the first.
[[nodiscard]] int zorbel3NewRegisters(ParseContext* parse, int count);
// The next cursor number.
[[nodiscard]] int zorbel3NewCursor(ParseContext* parse);

// A temporary register: from the pool when it holds one (last in, first out),
// else a new one.
[[nodiscard]] int zorbel3GetTempReg(ParseContext* parse);

// Gives a temporary register back. Register 0 is ignored; a register held by
// the column cache is marked to return to the pool when evicted; otherwise it
// joins the pool unless the pool is full.
void zorbel3ReleaseTempReg(ParseContext* parse, int reg);

// `count` consecutive temporary registers (count 1: zorbel3GetTempReg): the
// front of the saved range when it holds enough, else new registers.
[[nodiscard]] int zorbel3GetTempRange(ParseContext* parse, int count);

// Gives back `count` registers from `first` (count 1: zorbel3ReleaseTempReg):
// they leave the column cache, and become the saved range when larger than it.
void zorbel3ReleaseTempRange(ParseContext* parse, int first, int count);

// Forgets the pool and the saved range (after code whose registers must not
// be reused).
void zorbel3ClearTempRegCache(ParseContext* parse);
