// The opcodes that the interpreter loop runs through vdbeExecOtherOp, one
// function each (or one per family sharing its semantics), grouped by the
// file that implements them. For vm/ only.
//
// Each takes the loop's state and the instruction, and returns how the
// instruction leaves the loop (VdbeExit); a jump stores its target - 1 in
// state->pc. Operand meanings are those of the opcode table in each file.
#pragma once

#include <cstdint>

#include "zorbel3/vm/vdbe_int.h"

// Connection behaviour flags read and changed by the opcodes.
inline constexpr uint32_t kDbFlagSchemaChanged = 0x00000002;  // the catalog has uncommitted changes
inline constexpr uint32_t kDbFlagReadUncommitted = 0x00004000;
inline constexpr uint32_t kDbFlagDeferForeignKeys = 0x02000000;
inline constexpr uint32_t kDbFlagQueryOnly = 0x04000000;
inline constexpr uint32_t kDbFlagVacuum = 0x10000000;

// Record opcodes (vdbe_exec_column.cc).
VdbeExit vdbeOpAffinity(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpMakeRecord(VdbeOpState* state, VdbeOp* op);

// Opening, moving and reading cursors (vdbe_exec_cursor.cc).
VdbeExit vdbeOpOpen(VdbeOpState* state, VdbeOp* op);           // OpenRead, OpenWrite, ReopenIdx
VdbeExit vdbeOpOpenEphemeral(VdbeOpState* state, VdbeOp* op);  // and OpenAutoindex
VdbeExit vdbeOpOpenPseudo(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpClose(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpRewind(VdbeOpState* state, VdbeOp* op);  // and Sort/SorterSort on B-trees
VdbeExit vdbeOpLast(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpSeekCompare(VdbeOpState* state, VdbeOp* op);  // SeekLT, SeekLE, SeekGE, SeekGT
VdbeExit vdbeOpSeekRowid(VdbeOpState* state, VdbeOp* op);    // and NotExists
VdbeExit vdbeOpFound(VdbeOpState* state, VdbeOp* op);        // Found, NotFound, NoConflict
VdbeExit vdbeOpSeek(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpIdxCompare(VdbeOpState* state, VdbeOp* op);  // IdxLE, IdxGT, IdxLT, IdxGE
VdbeExit vdbeOpRowid(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpIdxRowid(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpNullRow(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpSequence(VdbeOpState* state, VdbeOp* op);  // and SequenceTest
VdbeExit vdbeOpCount(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpRowData(VdbeOpState* state, VdbeOp* op);

// Changing trees (vdbe_exec_write.cc).
VdbeExit vdbeOpNewRowid(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpInsert(VdbeOpState* state, VdbeOp* op);  // and InsertInt
VdbeExit vdbeOpDelete(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpResetCount(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpIdxInsert(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpIdxDelete(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpDestroy(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpClear(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpCreateTree(VdbeOpState* state, VdbeOp* op);  // CreateTable, CreateIndex

// Transactions, schema and maintenance (vdbe_exec_txn.cc).
VdbeExit vdbeOpTransaction(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpAutoCommit(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpSavepoint(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpReadCookie(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpSetCookie(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpParseSchema(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpLoadAnalysis(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpDropObject(VdbeOpState* state, VdbeOp* op);  // DropTable, DropIndex, DropTrigger
VdbeExit vdbeOpExpire(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpTableLock(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpPagecount(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpMaxPgcnt(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpJournalMode(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpCheckpoint(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpVacuum(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpIncrVacuum(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpIntegrityCk(VdbeOpState* state, VdbeOp* op);

// Sub-programs, constraints, counters, aggregates and row sets
// (vdbe_exec_program.cc).
VdbeExit vdbeOpProgram(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpParam(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpFkCounter(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpFkIfZero(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpIfPos(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpIfNotZero(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpDecrJumpZero(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpOffsetLimit(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpMemMax(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpAggStep(VdbeOpState* state, VdbeOp* op);  // AggStep0, AggStep
VdbeExit vdbeOpAggFinal(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpRowSetAdd(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpRowSetRead(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpRowSetTest(VdbeOpState* state, VdbeOp* op);

// The sorter (vdbe_exec_sorter.cc).
VdbeExit vdbeOpSorterOpen(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpSorterInsert(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpSorterSort(VdbeOpState* state, VdbeOp* op);  // SorterSort, Sort
VdbeExit vdbeOpSorterNext(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpSorterData(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpSorterCompare(VdbeOpState* state, VdbeOp* op);
VdbeExit vdbeOpResetSorter(VdbeOpState* state, VdbeOp* op);

// Virtual tables (vdbe_exec_vtab.cc).
VdbeExit vdbeOpVirtual(VdbeOpState* state, VdbeOp* op);  // VBegin ... VRename

// The rebuild of VACUUM (vdbe_vacuum.cc): writes database slot `slot` afresh
// into a temporary database and copies it back over the file. On failure
// *errorMessage may receive a message (connection memory, owned by the
// caller). Restores the connection's flags, change counts and tracing, and
// leaves the connection in autocommit mode with every catalog reset.
// Returns ZORBEL_OK or the first error.
// Requires: autocommit mode, no other statement active.
[[nodiscard]] int zorbel3RunVacuum(zorbel3* db, int slot, char** errorMessage);
