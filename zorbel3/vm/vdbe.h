// Programs of the virtual machine and their execution: the instruction record
// (`VdbeOp`) and the kinds of its fourth operand, the program object (`Vdbe`,
// also the statement handle `zorbel3_stmt`), the builder operations the code
// generators call, making a program ready, releasing it, the EXPLAIN listing,
// the interpreter (`zorbel3VdbeExec`) and the function-call context.
//
// Included by vm.h; other subsystems include vm.h.
//
// Invariants of a program:
//   1. `ops[0 .. opCount)` are valid instructions; `opCapacity` >= opCount.
//   2. Each instruction owns its P4 as its kind says (zorbel3VdbeFreeP4); a P4 is
//      never shared by two instructions except static texts, collations,
//      table definitions and sub-programs (owned by `programs`).
//   3. Before making ready, `parse` is the builder state it was created
//      with; afterwards `parse` is null and the register, parameter, argument
//      and cursor arrays exist (sized by the counts) or, out of memory, all
//      counts are 0.
//   4. Labels are negative (label k is -1 - k); after making ready no jump
//      opcode has a negative P2 except for labels that were never resolved.
// Thread rules: a program is used by one thread at a time, with the
// connection's mutex held.
#pragma once

#include <cstdint>

#include "zorbel3/api/func.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/coll_seq.h"
#include "zorbel3/vm/mem_cell.h"
#include "zorbel3/vm/opcodes.h"
#include "zorbel3/zorbel3.h"

struct KeyInfo;
struct BtreeCursor;  // a B-tree cursor (btree/)
struct VdbeCursor;   // a program cursor (the cursor opcodes)
struct VdbeFrame;    // a running trigger sub-program (the trigger opcodes)
struct VTable;       // a virtual-table instance (vtab/)
struct Table;        // a table definition (schema/)
struct VList;        // the variable-name list (core/vlist.h)

// ---------------------------------------------------------------------------
// Instructions

// Kinds of P4 (stored negative; part of the EXPLAIN program format).
inline constexpr int8_t P4_NONE = 0;
inline constexpr int8_t P4_TEXT_OWNED = -1;
inline constexpr int8_t P4_TEXT_STATIC = -2;
inline constexpr int8_t P4_COLLATION = -3;
inline constexpr int8_t P4_FUNCTION = -4;
inline constexpr int8_t P4_KEY_INFO = -5;
inline constexpr int8_t P4_VALUE = -7;
inline constexpr int8_t P4_VTABLE = -8;
inline constexpr int8_t P4_REAL_VALUE = -9;
inline constexpr int8_t P4_INT64_VALUE = -10;
inline constexpr int8_t P4_INT32_VALUE = -11;
inline constexpr int8_t P4_INT_ARRAY = -12;
inline constexpr int8_t P4_PROGRAM = -13;
inline constexpr int8_t P4_STEP_FUNCTION = -14;
inline constexpr int8_t P4_TABLE_DEF = -15;
inline constexpr int8_t P4_FUNCTION_CONTEXT = -16;

struct SubProgram;

// The B-tree's cursor step functions (zorbel3BtreeNext / zorbel3BtreePrevious)
// as stored in P4 of the cursor loop opcodes.
using CursorStepFunction = int (*)(BtreeCursor* cursor, int* atEnd);

// The fourth operand.
union P4Union {
  int32_t intValue;          // P4_INT32_VALUE
  void* pointer;             // any pointer kind
  char* text;                // P4_TEXT_OWNED / P4_TEXT_STATIC
  int64_t* int64Value;       // P4_INT64_VALUE
  double* realValue;         // P4_REAL_VALUE
  KeyInfo* keyInfo;          // P4_KEY_INFO
  Funcdef* function;         // P4_FUNCTION
  zorbel3_context* context;  // P4_FUNCTION_CONTEXT
  CollSeq* collation;        // P4_COLLATION
  Mem* cell;                 // P4_VALUE
  VTable* vtable;            // P4_VTABLE
  SubProgram* program;       // P4_PROGRAM
  int* intArray;             // P4_INT_ARRAY: element 0 is the count
  Table* table;              // P4_TABLE_DEF
  CursorStepFunction step;   // P4_STEP_FUNCTION
};

struct VdbeOp {
  uint8_t opcode;
  int8_t p4Kind;
  uint16_t p5;
  int32_t p1;
  int32_t p2;  // the jump target of jump opcodes
  int32_t p3;
  P4Union p4;
};
static_assert(sizeof(VdbeOp) == 24);

// One entry of zorbel3VdbeAddOpList: {opcode, P1, P2, P3} as signed bytes.
struct VdbeOpList {
  uint8_t opcode;
  int8_t p1;
  int8_t p2;
  int8_t p3;
};

// A trigger sub-program: instructions owned by the top-level program. Its
// first instruction is Init, so that Once blocks run once per call.
struct SubProgram {
  VdbeOp* ops;
  int opCount;
  int memCount;
  int cursorCount;
  void* token;  // identifies the trigger and its action
  SubProgram* next;
};

// ---------------------------------------------------------------------------
// Builder state kept by the compiler while a program is built (the parse
// context embeds one and passes it to zorbel3VdbeCreate).
struct VdbeBuilder {
  zorbel3* db;
  int* labels;  // address of each label, -1 while unresolved
  int labelCount;
  int memCount;          // registers used (1-based: registers 1 .. memCount)
  int cursorCount;       // cursors used
  int varCount;          // parameters
  int maxArgs;           // largest argument count of a function call
  VList* varNames;       // variable-name list, handed to the program at make-ready
  uint8_t explain;       // 0 none, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
  uint8_t isMultiWrite;  // the statement may write several rows
  uint8_t mayAbort;      // the statement may abort after writing
};

// ---------------------------------------------------------------------------
// Function calls

// Auxiliary data attached by a function to one of its arguments.
struct AuxData {
  int instruction;  // address of the calling instruction
  int argument;     // argument index
  void* data;
  void (*destructor)(void*);
  AuxData* next;
};

struct zorbel3_context {
  Mem* output;         // receives the result
  Funcdef* function;   // the definition called
  Mem* accumulator;    // aggregates: the accumulator cell
  Vdbe* program;       // the running program
  int instruction;     // address of the calling instruction
  int errorCode;       // non-zero after the function reported an error
  uint8_t skipFlag;    // set by an aggregate step to make the caller skip
  uint8_t errorOrAux;  // an error was reported or auxiliary data attached
  uint8_t argCount;
  Mem* args[1];  // argCount pointers to the argument registers
};

// ---------------------------------------------------------------------------
// The program

// State words.
inline constexpr uint32_t kVdbeMagicInit = 0x16BCEAA5;
inline constexpr uint32_t kVdbeMagicRun = 0x2DF20DA3;
inline constexpr uint32_t kVdbeMagicHalt = 0x319C2973;
inline constexpr uint32_t kVdbeMagicReset = 0x48FA9F76;
inline constexpr uint32_t kVdbeMagicDead = 0x5606C3C8;

// Conflict actions (error action of a program, P2 of Halt).
inline constexpr uint8_t OE_None = 0;
inline constexpr uint8_t OE_Rollback = 1;
inline constexpr uint8_t OE_Abort = 2;
inline constexpr uint8_t OE_Fail = 3;
inline constexpr uint8_t OE_Ignore = 4;
inline constexpr uint8_t OE_Replace = 5;

// P5 of Affinity: the registers are a row about to be stored. A value that
// numeric affinity made a number keeps only the number, as the record stores
// it: index keys and partial-index WHERE clauses computed from the registers
// then see what every later read of the row sees (7, not the ' 7' it came
// from). Comparisons apply Affinity without it and keep the text.
inline constexpr uint16_t kAffinityAsStored = 0x01;

// Comparison flags in P5 of Eq, Ne, Lt, Le, Gt, Ge.
inline constexpr uint16_t CMP_AFFINITY_MASK = 0x47;
inline constexpr uint16_t CMP_KEEP_NULL = 0x08;
inline constexpr uint16_t CMP_JUMP_IF_NULL = 0x10;
inline constexpr uint16_t CMP_STORE_P2 = 0x20;
inline constexpr uint16_t CMP_NULL_EQ = 0x80;

// Indexes of the status counters (zorbel3_stmt_status).
inline constexpr int kStmtStatusCounters = 5;
inline constexpr int kStmtStatusVmSteps = 4;

// Instructions of the first allocation.
inline constexpr int kInitialOpCapacity = 42;

struct Vdbe {
  // Connection and list links.
  zorbel3* db;
  Vdbe* prev;          // newer program in the connection's list
  Vdbe* next;          // older program
  VdbeBuilder* parse;  // while being built

  // Instructions.
  VdbeOp* ops;
  int opCount;
  int opCapacity;

  // Registers, cursors, parameters, virtual-table arguments.
  int memCount;
  Mem* mem;
  int cursorCount;
  VdbeCursor** cursors;
  int varCount;
  Mem* vars;
  VList* varNames;
  int argCount;
  Mem** args;

  // Result columns.
  uint16_t resultColumnCount;
  Mem* columnNames;  // 2 x resultColumnCount: names, then declared types
  Mem* resultRow;    // the current row (into `mem`), or null

  // Execution state.
  uint32_t magic;
  int pc;
  int rc;
  char* errMsg;
  uint8_t errorAction;
  uint8_t minWriteFileFormat;
  int changeCount;
  uint32_t cacheCtr;
  int statementId;
  int64_t fkConstraintCount;  // pending immediate foreign-key violations
  int64_t savedDeferredCons;
  int64_t savedDeferredImmCons;
  int64_t currentTime;  // current time for this run (cleared at rewind), 0 when unset
  int iCompare;         // kept across calls with the program counter

  // Flags.
  uint8_t expired;  // 0, 1 (recompile) or 2 (already stale)
  uint8_t explain;
  uint8_t usesStmtJournal;
  uint8_t readOnly;
  uint8_t isReader;
  uint8_t prepareV2;
  uint8_t changeCountOn;
  uint8_t isRerun;
  uint8_t runOnlyOnce;  // expire after the first run (set by the compiler)
  // The table cursors of the last run are still open (the program is
  // db->parkedProgram): its next run reopens them without a descent.
  uint8_t cursorsParked;
  // The program may open, commit or roll back a transaction itself (it has
  // an AutoCommit or Savepoint instruction).
  uint8_t controlsTransaction;
  // Database + 1 whose catalog the error exit of this run resets (Destroy
  // moved a root page the catalog was told about), or 0.
  uint8_t resetSchemaOnFault;

  uint32_t btreeMask;  // databases used
  uint32_t lockMask;   // databases whose B-tree mutexes are entered
  uint32_t expiryMask;

  uint32_t counters[kStmtStatusCounters];
  int64_t startTime;
  char* sql;

  SubProgram* programs;
  VdbeFrame* frame;
  VdbeFrame* deleteFrames;
  int frameCount;
  AuxData* auxData;
  void* extraAllocation;
};

// ---------------------------------------------------------------------------
// Savepoints

// An open savepoint, on the connection's stack (db->savepoints, newest
// first). The name is stored after the record.
struct Savepoint {
  char* name;
  int64_t deferredViolations;  // the connection's counters when it opened
  int64_t deferredImmViolations;
  Savepoint* next;
};

// Frees every savepoint of `db` and clears the savepoint count and the
// transaction-savepoint flag (the end of a transaction).
void zorbel3CloseSavepoints(zorbel3* db);

// ---------------------------------------------------------------------------
// Building (vdbe_build.cc)

// A new empty program for `builder` (its db must be set), linked at the head
// of the connection's list, in state "created". Null when out of memory.
[[nodiscard]] Vdbe* zorbel3VdbeCreate(VdbeBuilder* builder);

// Appends an instruction with P4 none and P5 0; returns its address. When the
// instruction array cannot grow nothing is added and 1 is returned (the
// connection's out-of-memory fault is raised).
int zorbel3VdbeAddOp3(Vdbe* program, int opcode, int p1, int p2, int p3);
int zorbel3VdbeAddOp0(Vdbe* program, int opcode);
int zorbel3VdbeAddOp1(Vdbe* program, int opcode, int p1);
int zorbel3VdbeAddOp2(Vdbe* program, int opcode, int p1, int p2);
// Appends with P4 = `p4` of kind `kind` (as zorbel3VdbeChangeP4 with kind).
int zorbel3VdbeAddOp4(Vdbe* program, int opcode, int p1, int p2, int p3, const char* p4, int kind);
// Appends with P4 = the integer `value` as P4_INT32_VALUE.
int zorbel3VdbeAddOp4Int(Vdbe* program, int opcode, int p1, int p2, int p3, int value);
// Appends with P4 = a new copy of the 8 bytes at `value` (kind
// P4_INT64_VALUE or P4_REAL_VALUE).
int zorbel3VdbeAddOp4Dup8(Vdbe* program, int opcode, int p1, int p2, int p3, const void* value,
                          int kind);
// Appends String8 into `reg` with a copy of `text`.
int zorbel3VdbeLoadString(Vdbe* program, int reg, const char* text);
// For each letter of `types`, loads the next argument into the next register
// from `firstReg`: 's' a text (const char*, null loads NULL), 'i' an int.
void zorbel3VdbeMultiLoad(Vdbe* program, int firstReg, const char* types, ...);
// Appends `count` instructions from `list`; a positive P2 of a jump opcode is
// relative to the first one. Returns the first new instruction, or null when
// out of memory.
VdbeOp* zorbel3VdbeAddOpList(Vdbe* program, int count, const VdbeOpList* list);

// Sets P4 of instruction `address` (negative: the last one). `count` is a
// P4 kind (< 0), or >= 0 to copy `count` bytes of text (0: up to the
// terminator) as P4_TEXT_OWNED. The program takes the value as the kind says;
// while out of memory the value is released at once instead.
void zorbel3VdbeChangeP4(Vdbe* program, int address, const char* value, int count);
// Sets P4 of the last instruction to `value` of kind `kind` without copying.
void zorbel3VdbeAppendP4(Vdbe* program, void* value, int kind);
void zorbel3VdbeChangeOpcode(Vdbe* program, int address, uint8_t opcode);
void zorbel3VdbeChangeP1(Vdbe* program, int address, int value);
void zorbel3VdbeChangeP2(Vdbe* program, int address, int value);
void zorbel3VdbeChangeP3(Vdbe* program, int address, int value);
void zorbel3VdbeChangeP5(Vdbe* program, uint16_t value);  // the last instruction
// Releases the P4 of `address` and makes it Noop (not while out of memory).
// Returns true when changed.
bool zorbel3VdbeChangeToNoop(Vdbe* program, int address);
// The instruction at `address` (negative: the last one). While out of memory
// (no instructions) a static dummy instruction is returned.
VdbeOp* zorbel3VdbeGetOp(Vdbe* program, int address);
// Address of the next instruction to be added.
int zorbel3VdbeCurrentAddr(const Vdbe* program);

// A new label (negative), or an unusable label while out of memory.
int zorbel3VdbeMakeLabel(Vdbe* program);
// Resolves `label` to the address of the next instruction.
void zorbel3VdbeResolveLabel(Vdbe* program, int label);
// Sets P2 of instruction `address` to the address of the next instruction.
void zorbel3VdbeJumpHere(Vdbe* program, int address);

// Records that the program uses database `slot` (0 main, 1 temp, ...): its
// bit joins the B-tree mask and, for a sharable B-tree other than temp's, the
// lock mask whose B-tree mutexes the interpreter enters.
// Requires: 0 <= slot < 32.
void zorbel3VdbeUsesBtree(Vdbe* program, int slot);
// Emits ParseSchema for database `slot` with the WHERE text `where`, which the
// program takes over (connection memory; freed at once while out of memory),
// and marks every database of the connection as used.
void zorbel3VdbeAddParseSchemaOp(Vdbe* program, int slot, char* where);

// Frees the builder's label array and variable-name list (the compiler's
// clean-up after a failed or finished compilation).
void zorbel3VdbeBuilderClear(VdbeBuilder* builder);

// Trigger sub-programs. zorbel3VdbeTakeOpArray resolves the labels of
// `program` (a program being built for a trigger body, never made ready)
// and hands its instruction array to the caller, who owns it from then on
// (a SubProgram's `ops`); the program keeps no instructions. *opCount
// receives their number; *maxArgs is raised to the largest virtual-table
// argument count they need. The builder's labels are freed.
[[nodiscard]] VdbeOp* zorbel3VdbeTakeOpArray(Vdbe* program, VdbeBuilder* builder, int* opCount,
                                             int* maxArgs);
// Links `sub` into the sub-program list of `program`, which owns it from
// then on (its instructions are released with the program).
void zorbel3VdbeLinkSubProgram(Vdbe* program, SubProgram* sub);

// Result columns: releases old names and allocates 2 x `count` NULL cells.
void zorbel3VdbeSetNumCols(Vdbe* program, int count);
// Sets name (`which` 0) or declared type (1) of column `column` to `text`
// (UTF-8) with `destructor` as for zorbel3VdbeMemSetStr. Returns a result code.
[[nodiscard]] int zorbel3VdbeSetColName(Vdbe* program, int column, int which, const char* text,
                                        void (*destructor)(void*));

// Makes a built program ready: resolves labels, allocates registers,
// parameters and cursors, takes the variable names and rewinds. Out of
// memory leaves a program with no registers that must not run.
void zorbel3VdbeMakeReady(Vdbe* program, VdbeBuilder* builder);
// Rewinds a ready program to its start (state ready, pc -1, rc 0, ...).
void zorbel3VdbeRewind(Vdbe* program);

// Releases everything the program owns (not the object itself).
void zorbel3VdbeClearObject(zorbel3* db, Vdbe* program);
// Releases, unlinks and frees the program; null is ignored.
void zorbel3VdbeDelete(Vdbe* program);
// Exchanges the contents of two programs (recompilation); each keeps its
// list links and SQL text; `b` takes `a`'s version-2 flag.
void zorbel3VdbeSwap(Vdbe* a, Vdbe* b);
// Marks every program of `db` expired (`mode` 1: already stale, 2).
void zorbel3ExpirePreparedStatements(zorbel3* db, int mode);

// Releases a P4 value of kind `kind` (freeing what the kind owns).
void zorbel3VdbeFreeP4(zorbel3* db, int kind, void* value);
// Renders P4 of `op` as EXPLAIN shows it into `buffer` (at least 100 bytes).
// Returns `buffer`.
const char* zorbel3VdbeDisplayP4(zorbel3* db, const VdbeOp* op, char* buffer, int capacity);

// Produces the next EXPLAIN row of a program in explain mode: ZORBEL_ROW (the
// row is in the result registers), ZORBEL_DONE, or ZORBEL_ERROR (interrupted
// or out of memory; the code is in program->rc).
[[nodiscard]] int zorbel3VdbeList(Vdbe* program);

// ---------------------------------------------------------------------------
// Execution (vdbe_exec.cc)

// Runs the ready program from its program counter until a row (ZORBEL_ROW;
// the row is program->resultRow[0 .. resultColumnCount)), the end
// (ZORBEL_DONE), a busy halt (ZORBEL_BUSY) or an error (ZORBEL_ERROR with the
// detailed code in program->rc and the message in program->errMsg).
// Requires: the connection's mutex is held; pc >= 0.
[[nodiscard]] int zorbel3VdbeExec(Vdbe* program);

// Runs a ready program one step for callers below the statement interface
// (tests, nested runs): a halted program is rewound first, a program not yet
// started starts at instruction 0, and a program in explain mode produces its
// listing. Returns as zorbel3VdbeExec.
[[nodiscard]] int zorbel3VdbeRun(Vdbe* program);

// Replaces the program's error message with a formatted one; the format is
// checked against the arguments at compile time.
namespace zorbel::detail {
void vdbeError(Vdbe* program, const char* format, ...);
}  // namespace zorbel::detail
template <typename... Args>
void zorbel3VdbeError(Vdbe* program, zorbel::Format<Args...> format, Args... args) {
  zorbel::detail::vdbeError(program, format.text(), args...);
}

// Halts the program at the end of a run (vdbe_halt.cc): releases registers
// and auxiliary data; for a program that ran, settles its work: the
// statement journal is released or rolled back, or, in autocommit mode for
// the last writer, the transaction is committed (across several files with a
// master journal) or rolled back; the change counts are updated and the
// connection's counters of active, reading and writing statements drop. The
// state word becomes halted.
// Returns ZORBEL_BUSY when a read-only statement's commit found the database
// busy (it may be retried; the program stays ready), ZORBEL_ERROR when a
// read-only statement hit deferred foreign-key violations, else ZORBEL_OK;
// the statement's own code is program->rc.
// Requires: the connection's mutex is held.
[[nodiscard]] int zorbel3VdbeHalt(Vdbe* program);

// The first step of halting (and of deleting a program in mid-run): restores
// the outermost frame of a running trigger sub-program, closes every cursor,
// releases the registers, frees the frames on the delete list and destroys
// the auxiliary data.
void zorbel3VdbeCloseCursorsAndFrames(Vdbe* program);
// Closes the table cursors that a program halted inside an explicit
// transaction kept open for its next run (db->parkedProgram), if any.
// Every path that may change a tree or end a transaction outside that
// program's own run calls this first: the start of any other program's run,
// a rollback of the connection, and deleting or swapping the program.
// Requires: the connection's mutex is held.
void zorbel3VdbeUnparkCursors(zorbel3* db);
// The release of a CELL_FRAME cell: the frame goes on its program's delete
// list (zorbel3VdbeCloseCursorsAndFrames frees it).
void zorbel3VdbeFrameMemDel(VdbeFrame* frame);

// ---------------------------------------------------------------------------
// The statement lifecycle (vdbe_api.cc, vdbe_halt.cc)

// Rolls back the transaction of every database, tripping the cursors of
// other statements with `tripCode` (0: none). Expires every statement and
// resets every catalog when the catalog was changed in the transaction;
// clears the deferred foreign-key counters; calls the rollback hook when a
// transaction was open. Allocation failures inside are harmless.
void zorbel3RollbackAll(zorbel3* db, int tripCode);
// After a rollback of the whole transaction, or ROLLBACK TO (which takes
// the running writers' own statement savepoints with it), that aborts the
// other statements: marks every other writer still running expired, so that a
// cursor it opens from now on fails with "abort due to ROLLBACK" (code 516)
// like the cursors the rollback tripped, rather than write outside any
// transaction (a function's ROLLBACK inside an INSERT ... SELECT of its own
// table, which opens its table cursor only after reading every row).
void zorbel3ExpireOtherWriters(Vdbe* self);

// Halts the program if it is ready or halted and leaves it reset: its code
// and message go to the connection when it had started (a run-only-once
// statement is then expired). Returns the program's code masked by the
// connection's error mask.
[[nodiscard]] int zorbel3VdbeReset(Vdbe* program);

// zorbel3VdbeReset when the program is ready or halted, then frees it.
// Returns the code of the reset (ZORBEL_OK otherwise).
int zorbel3VdbeFinalizeProgram(Vdbe* program);

// Copies the program's code and message to the connection.
void zorbel3VdbeTransferError(Vdbe* program);

// Moves every parameter value of `from` into `to` (same count); marks a
// version-2 statement expired when its plan depended on a parameter.
void zorbel3TransferBindings(Vdbe* from, Vdbe* to);

// Forgets the program's code (after recompilation moved it elsewhere).
void zorbel3VdbeResetStepResult(Vdbe* program);

// The program's SQL with its bound parameter values written in (as
// zorbel3_expanded_sql returns it): a new text in the global allocator that
// the caller frees, or null when out of memory or without SQL text.
[[nodiscard]] char* zorbel3VdbeExpandSql(Vdbe* program, const char* sql);

// Destroys the auxiliary data of `program` whose instruction is `instruction`
// (all entries when negative) and whose argument index is 32 or more or has
// its bit clear in `mask`.
void zorbel3VdbeDeleteAuxData(zorbel3* db, AuxData** list, int instruction, int mask);

// The collating sequence of a function call: the P4 of the CollSeq
// instruction just before the calling instruction, or null.
CollSeq* zorbel3GetFuncCollSeq(zorbel3_context* context);

// A new function context for `argCount` arguments, from the connection's
// memory; null when out of memory.
[[nodiscard]] zorbel3_context* zorbel3VdbeContextAlloc(zorbel3* db, Funcdef* function,
                                                       Vdbe* program, int instruction,
                                                       int argCount);

// ---------------------------------------------------------------------------
// Catalog services the interpreter and the statement lifecycle call. They
// are declared here, below the catalog, so that vm/ includes nothing above
// itself; schema/ (catalog.cc, init.cc) defines them.

// Compiles the SQL of the expired statement `program` again (zorbel3_step's
// recompilation, schema/prepare.cc): the new program takes the old one's
// place in the caller's handle, with its bound values; the old program is
// freed. Returns ZORBEL_OK, or the compilation's code (its message left in
// the connection).
[[nodiscard]] int zorbel3Reprepare(Vdbe* program);

// Clears slot `slot`'s catalog and, unless `slot` is 1, the temporary
// database's too (its triggers may refer to any database).
void zorbel3ResetOneSchema(zorbel3* db, int slot);

// Clears every catalog, clears the connection's catalog-changed flag, releases
// the pending virtual-table unlock list and compacts the database list.
void zorbel3ResetAllSchemasOfConnection(zorbel3* db);

// What zorbel3InitCallback works with while one catalog is read.
struct InitData {
  zorbel3* db;
  char** errorMessage;  // receives the load's message (connection memory)
  int slot;             // the database being loaded
  int rc;               // the load's result so far
};

// Compiles one catalog row in loading mode: `values` holds the row's name,
// root page and SQL text (each may be null), `columnCount` is 3. `init` is an
// InitData*. Returns 0 to continue, 1 to stop (the connection is out of
// memory); a row that fails is recorded in init->rc and *init->errorMessage.
// The signature is that of a zorbel3_exec callback so that the rows of
// "SELECT name, rootpage, sql FROM ..." can be fed to it directly.
int zorbel3InitCallback(void* init, int columnCount, char** values, char** unused);

// Removes the table `name` from slot `slot`'s catalog and drops the
// catalog's reference on it; sets the catalog-changed flag.
void zorbel3UnlinkAndDeleteTable(zorbel3* db, int slot, const char* name);

// Removes the index `name` from slot `slot`'s catalog and from its table's
// list, and frees it; sets the catalog-changed flag.
void zorbel3UnlinkAndDeleteIndex(zorbel3* db, int slot, const char* name);

// Removes the trigger `name` from slot `slot`'s catalog and from its table's
// list, and frees it; sets the catalog-changed flag.
void zorbel3UnlinkAndDeleteTrigger(zorbel3* db, int slot, const char* name);

// After auto-vacuum moved the root page `from` of slot `slot` into `to`:
// every table and index of that catalog whose root page is `from` gets `to`.
void zorbel3RootPageMoved(zorbel3* db, int slot, int from, int to);

// The name of `table`, and whether it has a rowid (is not WITHOUT ROWID):
// what the update hook of Insert and Delete reports about the table of P4.
const char* zorbel3TableName(const Table* table);
bool zorbel3TableHasRowid(const Table* table);

// Loads the ANALYZE statistics of slot `slot` into its catalog (the
// LoadAnalysis opcode; admin/ defines it). Returns a result code.
[[nodiscard]] int zorbel3AnalysisLoad(zorbel3* db, int slot);
