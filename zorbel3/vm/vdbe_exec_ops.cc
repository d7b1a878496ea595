// The dispatcher of the opcodes that the interpreter loop does not run
// inline: one switch from the opcode to its implementation in the cursor,
// record, write, transaction, sub-program, sorter and virtual-table files.
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vdbe_ops.h"
#include "zorbel3/vm/vm.h"

// Turns a result code into the exit value a handler returns. Out of memory has an exit of its own,
// and on that path state->errorCode keeps whatever it held before. Any other code is stored first
// and reported as kError. ZORBEL_OK is not filtered out: it would be stored and still end in
// kError, so call this only once a step has failed.
VdbeExit vdbeFail(VdbeOpState* state, int rc) {
  if (rc == ZORBEL_NOMEM) return VdbeExit::kNoMem;
  state->errorCode = rc;
  return VdbeExit::kError;
}

// Ends the program with a message in place of running the opcode. The text goes to the program and
// the code to the state, so both are set before kError is returned.
VdbeExit vdbeNotSupported(VdbeOpState* state, const VdbeOp* op) {
  // The opcode is checked against kOpcodeCount before it indexes azName, because the number may be
  // one that has no name. An opcode equal to kOpcodeCount already prints as "?".
  zorbel3VdbeError(state->program, "opcode %s is not supported yet",
                   op->opcode < kOpcodeCount ? azName[op->opcode] : "?");
  state->errorCode = ZORBEL_ERROR;
  return VdbeExit::kError;
}

// Picks a handler by opcode alone and returns its VdbeExit unchanged. No operand is read and no
// state is altered here, so errors, results and jumps are the handler's business. The op pointer
// is not const, which lets a handler modify the instruction in place.
VdbeExit vdbeExecOtherOp(VdbeOpState* state, VdbeOp* op) {
  switch (op->opcode) {
    case OP_Affinity:
      return vdbeOpAffinity(state, op);
    case OP_MakeRecord:
      return vdbeOpMakeRecord(state, op);

    // Opcodes that share a handler are not translated on the way: the handler receives the same op
    // and can tell them apart only by op->opcode. This holds for each grouped case below.
    case OP_OpenRead:
    case OP_OpenWrite:
    case OP_ReopenIdx:
      return vdbeOpOpen(state, op);
    case OP_OpenEphemeral:
    case OP_OpenAutoindex:
      return vdbeOpOpenEphemeral(state, op);
    case OP_OpenPseudo:
      return vdbeOpOpenPseudo(state, op);
    case OP_Close:
      return vdbeOpClose(state, op);
    case OP_Rewind:
      return vdbeOpRewind(state, op);
    case OP_Last:
      return vdbeOpLast(state, op);
    // The four seeks differ in direction and in whether an equal key counts, so the shared handler
    // has to derive both from op->opcode.
    case OP_SeekLT:
    case OP_SeekLE:
    case OP_SeekGE:
    case OP_SeekGT:
      return vdbeOpSeekCompare(state, op);
    case OP_SeekRowid:
    case OP_NotExists:
      return vdbeOpSeekRowid(state, op);
    case OP_Found:
    case OP_NotFound:
    case OP_NoConflict:
      return vdbeOpFound(state, op);
    case OP_Seek:
      return vdbeOpSeek(state, op);
    // As with the seeks, the opcode carries the comparison to make, and the handler must read it.
    case OP_IdxLE:
    case OP_IdxGT:
    case OP_IdxLT:
    case OP_IdxGE:
      return vdbeOpIdxCompare(state, op);
    case OP_Rowid:
      return vdbeOpRowid(state, op);
    case OP_IdxRowid:
      return vdbeOpIdxRowid(state, op);
    case OP_NullRow:
      return vdbeOpNullRow(state, op);
    case OP_Sequence:
    case OP_SequenceTest:
      return vdbeOpSequence(state, op);
    case OP_Count:
      return vdbeOpCount(state, op);
    case OP_RowData:
      return vdbeOpRowData(state, op);

    case OP_NewRowid:
      return vdbeOpNewRowid(state, op);
    case OP_Insert:
    case OP_InsertInt:
      return vdbeOpInsert(state, op);
    case OP_Delete:
      return vdbeOpDelete(state, op);
    case OP_ResetCount:
      return vdbeOpResetCount(state, op);
    case OP_IdxInsert:
      return vdbeOpIdxInsert(state, op);
    case OP_IdxDelete:
      return vdbeOpIdxDelete(state, op);
    case OP_Destroy:
      return vdbeOpDestroy(state, op);
    case OP_Clear:
      return vdbeOpClear(state, op);
    case OP_CreateTable:
    case OP_CreateIndex:
      return vdbeOpCreateTree(state, op);

    case OP_Transaction:
      return vdbeOpTransaction(state, op);
    case OP_AutoCommit:
      return vdbeOpAutoCommit(state, op);
    case OP_Savepoint:
      return vdbeOpSavepoint(state, op);
    case OP_ReadCookie:
      return vdbeOpReadCookie(state, op);
    case OP_SetCookie:
      return vdbeOpSetCookie(state, op);
    case OP_ParseSchema:
      return vdbeOpParseSchema(state, op);
    case OP_LoadAnalysis:
      return vdbeOpLoadAnalysis(state, op);
    case OP_DropTable:
    case OP_DropIndex:
    case OP_DropTrigger:
      return vdbeOpDropObject(state, op);
    case OP_Expire:
      return vdbeOpExpire(state, op);
    case OP_TableLock:
      return vdbeOpTableLock(state, op);
    case OP_Pagecount:
      return vdbeOpPagecount(state, op);
    case OP_MaxPgcnt:
      return vdbeOpMaxPgcnt(state, op);
    case OP_JournalMode:
      return vdbeOpJournalMode(state, op);
    case OP_Checkpoint:
      return vdbeOpCheckpoint(state, op);
    case OP_Vacuum:
      return vdbeOpVacuum(state, op);
    case OP_IncrVacuum:
      return vdbeOpIncrVacuum(state, op);
    case OP_IntegrityCk:
      return vdbeOpIntegrityCk(state, op);

    case OP_Program:
      return vdbeOpProgram(state, op);
    case OP_Param:
      return vdbeOpParam(state, op);
    case OP_FkCounter:
      return vdbeOpFkCounter(state, op);
    case OP_FkIfZero:
      return vdbeOpFkIfZero(state, op);
    case OP_IfPos:
      return vdbeOpIfPos(state, op);
    case OP_IfNotZero:
      return vdbeOpIfNotZero(state, op);
    case OP_DecrJumpZero:
      return vdbeOpDecrJumpZero(state, op);
    case OP_OffsetLimit:
      return vdbeOpOffsetLimit(state, op);
    case OP_MemMax:
      return vdbeOpMemMax(state, op);
    // Either form of the step opcode reaches the same handler, so an instruction that holds one or
    // the other runs through the same code.
    case OP_AggStep0:
    case OP_AggStep:
      return vdbeOpAggStep(state, op);
    case OP_AggFinal:
      return vdbeOpAggFinal(state, op);
    case OP_RowSetAdd:
      return vdbeOpRowSetAdd(state, op);
    case OP_RowSetRead:
      return vdbeOpRowSetRead(state, op);
    case OP_RowSetTest:
      return vdbeOpRowSetTest(state, op);

    case OP_SorterOpen:
      return vdbeOpSorterOpen(state, op);
    case OP_SorterInsert:
      return vdbeOpSorterInsert(state, op);
    // Both sort opcodes go to the sorter's handler, so a change there affects OP_Sort as well.
    case OP_SorterSort:
    case OP_Sort:
      return vdbeOpSorterSort(state, op);
    case OP_SorterNext:
      return vdbeOpSorterNext(state, op);
    case OP_SorterData:
      return vdbeOpSorterData(state, op);
    case OP_SorterCompare:
      return vdbeOpSorterCompare(state, op);
    case OP_ResetSorter:
      return vdbeOpResetSorter(state, op);

    // The virtual-table opcodes in this group are dispatched in two stages: this switch only
    // recognizes the group, and vdbeOpVirtual has to choose by op->opcode. A new member therefore
    // needs a label here as well as handling there.
    case OP_VBegin:
    case OP_VCreate:
    case OP_VDestroy:
    case OP_VOpen:
    case OP_VFilter:
    case OP_VNext:
    case OP_VColumn:
    case OP_VUpdate:
    case OP_VRename:
      return vdbeOpVirtual(state, op);

    // An opcode added without a case compiles without complaint and fails only when it is
    // executed, with kError and the message from vdbeNotSupported. The same happens to an opcode
    // meant for the loop, such as OP_Add, if it is passed here.
    default:
      // Every opcode has a case above or in the loop; an unknown number is
      // a compiler fault that stops the program cleanly.
      return vdbeNotSupported(state, op);
  }
}
