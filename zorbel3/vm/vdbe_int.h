// Helpers shared by the program and interpreter files of vm/ only: register
// array release, the expression opcodes the interpreter loop dispatches to,
// and the interface of the opcodes implemented outside the loop.
#pragma once

#include <cstdint>

#include "zorbel3/vm/vdbe_cursor.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/vm/vm_int.h"

// Releases `count` cells at `cells` (null is ignored), leaving them NULL.
void vdbeReleaseMemArray(Mem* cells, int count);

// r[P3] = r[P2] op r[P1] for Add, Subtract, Multiply, Divide and Remainder.
void vdbeArithmetic(uint8_t opcode, const Mem* right, const Mem* left, Mem* out);
// Eq, Ne, Lt, Le, Gt, Ge on `op`; sets *jump when the instruction jumps and
// updates program->iCompare. Returns ZORBEL_OK or ZORBEL_NOMEM.
[[nodiscard]] int vdbeCompare(Vdbe* program, const VdbeOp* op, bool* jump);
// And / Or: r[P3] = r[P1] op r[P2] in three-valued logic.
void vdbeLogic(uint8_t opcode, const Mem* first, const Mem* second, Mem* out);
// BitAnd, BitOr, ShiftLeft, ShiftRight: r[P3] = r[P2] op r[P1].
void vdbeBitOperation(uint8_t opcode, const Mem* right, const Mem* left, Mem* out);
// Concat: r[P3] = r[P2] || r[P1]. Returns ZORBEL_OK, ZORBEL_NOMEM or ZORBEL_TOOBIG.
[[nodiscard]] int vdbeConcat(zorbel3* db, Mem* right, Mem* left, Mem* out);
// Compare: sets program->iCompare from P3 register pairs.
void vdbeCompareVectors(Vdbe* program, const VdbeOp* op, const int* permutation);

// ---------------------------------------------------------------------------
// Opcodes implemented outside the interpreter loop (the cursor, record,
// transaction, schema, trigger, aggregate, sorter and maintenance opcodes).

// How an instruction leaves the interpreter loop.
enum class VdbeExit : uint8_t {
  kNone,       // continue with the next instruction (or the jump target)
  kReturn,     // return `result` as it stands (row, done, busy, halt error)
  kError,      // error exit with `errorCode`
  kNoMem,      // out-of-memory exit
  kTooBig,     // too-big exit
  kInterrupt,  // interrupt exit
};

// What an opcode implemented outside the loop may change. The loop reloads
// its instruction and register arrays from the program afterwards (a
// sub-program call or return switches them).
struct VdbeOpState {
  Vdbe* program;
  int pc;          // the instruction's address; a jump stores target - 1
  int errorCode;   // the code of an error exit
  int result;      // the loop's result with VdbeExit::kReturn
  bool checkJump;  // a loop jumped back: run the interrupt and progress checks
};

// Sets the error exit for a result code from a lower layer: out of memory
// takes the out-of-memory exit, anything else the error exit with `rc`.
VdbeExit vdbeFail(VdbeOpState* state, int rc);

// The error exit of an opcode whose layer is not built yet: "opcode %s is
// not supported yet" with ZORBEL_ERROR.
VdbeExit vdbeNotSupported(VdbeOpState* state, const VdbeOp* op);

// Runs one opcode implemented outside the loop. An opcode that none of them
// knows fails with "opcode %s is not supported yet".
VdbeExit vdbeExecOtherOp(VdbeOpState* state, VdbeOp* op);
// The hot cursor opcodes the loop calls directly: Column, and Next/Prev with
// their IfOpen forms.
VdbeExit vdbeOpColumn(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpNext(VdbeOpState* state, VdbeOp* op);

// Returns from the running sub-program at a Halt with code 0: the frame's
// changes join the connection's totals, the caller's state comes back and
// execution continues after the calling Program instruction (at its P2 when
// `ignore`). Returns the address to continue at, minus one.
int vdbeReturnFromSubProgram(Vdbe* program, bool ignore);
