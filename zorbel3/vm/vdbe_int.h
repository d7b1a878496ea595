// Helpers shared by the program and interpreter files of vm/ only: register
// array release and the expression opcodes the interpreter loop dispatches to.
#pragma once

#include <cstdint>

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
