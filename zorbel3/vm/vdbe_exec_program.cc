// Trigger sub-programs and their parameters, the foreign-key counters, the
// counters of LIMIT, OFFSET and loops, aggregate steps and finalisation, and
// row sets.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/rowset.h"
#include "zorbel3/vm/vdbe_int.h"
#include "zorbel3/vm/vdbe_ops.h"
#include "zorbel3/vm/vm.h"

namespace {

// Holds one less than the target because the advance to the next instruction adds one: with p2 =
// 7, pc becomes 6 and instruction 7 runs next.
void jump(VdbeOpState* state, const VdbeOp* op) { state->pc = op->p2 - 1; }

int64_t lengthLimit(const zorbel3* db) { return db->aLimit[ZORBEL_LIMIT_LENGTH]; }

}  // namespace

// ---------------------------------------------------------------------------
// Sub-programs

VdbeExit vdbeOpProgram(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  SubProgram* sub = op->p4.program;
  // With p5 set, the chain of running frames is searched for the same token. A match at any depth
  // skips the call, and the program goes on with the next instruction.
  if (op->p5 != 0) {
    // A trigger does not fire itself recursively unless recursion is on.
    for (VdbeFrame* frame = program->frame; frame != nullptr; frame = frame->parent) {
      if (frame->token == sub->token) return VdbeExit::kNone;
    }
  }
  // Checked before anything is changed, so the error leaves the caller's frame and registers as
  // they were. With a limit of 3, a call made while frameCount is 3 fails.
  if (program->frameCount >= db->aLimit[ZORBEL_LIMIT_TRIGGER_DEPTH]) {
    zorbel3VdbeError(program, "too many levels of trigger recursion");
    state->errorCode = ZORBEL_ERROR;
    return VdbeExit::kError;
  }
  // This register belongs to the caller, so it must be looked up before program->mem is switched
  // to the callee's registers below.
  Mem* holder = &program->mem[op->p3];
  VdbeFrame* frame;
  if ((holder->flags & CELL_FRAME) != 0) {
    // The same trigger fired for an earlier row: its frame is reused.
    frame = holder->value.frame;
  } else {
    // Allocated before the holder is released, so running out of memory leaves the register's old
    // value intact. The pc passed here belongs to this call; vdbeOpParam needs frame->pc to find
    // the call again.
    frame = vdbeFrameAllocate(program, sub, state->pc);
    if (frame == nullptr) return VdbeExit::kNoMem;
    zorbel3VdbeMemRelease(holder);
    holder->flags = CELL_FRAME;
    holder->value.frame = frame;
  }
  program->frameCount++;
  // These fields are refreshed on every entry, since a reused frame still carries the values of
  // its earlier run. The auxiliary data moves into the frame, and the callee starts with none and
  // with a change count of zero.
  frame->parent = program->frame;
  frame->lastRowid = db->lastRowid;
  frame->changeCount = program->changeCount;
  frame->dbChangeCount = db->changeCount;
  frame->auxData = program->auxData;
  program->auxData = nullptr;
  program->changeCount = 0;
  // From here on the program's registers, cursors and instructions are the callee's; anything
  // needed from the caller must have been read already.
  program->frame = frame;
  program->mem = vdbeFrameMem(frame);
  program->memCount = frame->childMemCount;
  program->cursors = vdbeFrameCursors(frame);
  program->cursorCount = frame->childCursorCount;
  program->ops = sub->ops;
  program->opCount = sub->opCount;
  // The callee may change any tree: no cached record header survives.
  program->cacheCtr = (program->cacheCtr + 2) | 1;
  // The advance turns -1 into 0, the callee's first instruction.
  state->pc = -1;
  return VdbeExit::kNone;
}

// Fetches a value from the caller's registers. The calling instruction's p1 is the base and this
// one's p1 the offset: 10 and 2 read the caller's register 12.
VdbeExit vdbeOpParam(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  VdbeFrame* frame = program->frame;
  ZORBEL_ASSERT(frame != nullptr, "Param outside a sub-program");
  const VdbeOp* call = &frame->ops[frame->pc];
  // The copy is shallow and marked ephemeral, so it relies on the caller's register staying
  // unchanged while it is used.
  zorbel3VdbeMemShallowCopy(&program->mem[op->p2], &frame->mem[op->p1 + call->p1], CELL_EPHEMERAL);
  return VdbeExit::kNone;
}

// ---------------------------------------------------------------------------
// Foreign-key counters

VdbeExit vdbeOpFkCounter(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  // The connection flag outranks p1: while it is set, even immediate violations go to a
  // connection-wide counter. p2 is added as it stands, so a negative one lowers the count.
  if ((db->flags & kDbFlagDeferForeignKeys) != 0) {
    db->deferredImmViolations += op->p2;
  } else if (op->p1 != 0) {
    db->deferredViolations += op->p2;
  } else {
    program->fkConstraintCount += op->p2;
  }
  return VdbeExit::kNone;
}

// Both cases also require deferredImmViolations to be zero, because vdbeOpFkCounter may have
// counted violations of either kind there.
VdbeExit vdbeOpFkIfZero(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  bool zero;
  if (op->p1 != 0) {
    zero = db->deferredViolations == 0 && db->deferredImmViolations == 0;
  } else {
    zero = program->fkConstraintCount == 0 && db->deferredImmViolations == 0;
  }
  if (zero) jump(state, op);
  return VdbeExit::kNone;
}

// ---------------------------------------------------------------------------
// Counters

VdbeExit vdbeOpIfPos(VdbeOpState* state, VdbeOp* op) {
  Mem* counter = &state->program->mem[op->p1];
  // The value is read without conversion, so the register must already hold an integer. The
  // subtraction is not clamped: 3 with p3 = 5 leaves -2 and still jumps, while zero or less falls
  // through unchanged.
  if (counter->value.intValue > 0) {
    counter->value.intValue -= op->p3;
    jump(state, op);
  }
  return VdbeExit::kNone;
}

// A counter of 2 jumps twice, leaving 1 and then 0, and falls through the third time. A negative
// counter jumps every time and never changes, so it acts as no limit.
VdbeExit vdbeOpIfNotZero(VdbeOpState* state, VdbeOp* op) {
  Mem* counter = &state->program->mem[op->p1];
  if (counter->value.intValue != 0) {
    if (counter->value.intValue > 0) counter->value.intValue--;
    jump(state, op);
  }
  return VdbeExit::kNone;
}

// A counter of 1 drops to 0 and jumps. One that starts at 0 or below moves away from zero and
// never jumps; the guard keeps INT64_MIN from overflowing.
VdbeExit vdbeOpDecrJumpZero(VdbeOpState* state, VdbeOp* op) {
  Mem* counter = &state->program->mem[op->p1];
  if (counter->value.intValue > INT64_MIN) counter->value.intValue--;
  if (counter->value.intValue == 0) jump(state, op);
  return VdbeExit::kNone;
}

// Computes how many rows cover both offset and limit, with -1 for no bound: limit 10 and offset 5
// give 15. A negative offset counts as 0.
VdbeExit vdbeOpOffsetLimit(VdbeOpState* state, VdbeOp* op) {
  Mem* mem = state->program->mem;
  const int64_t limit = mem[op->p1].value.intValue;
  const int64_t offset = mem[op->p3].value.intValue > 0 ? mem[op->p3].value.intValue : 0;
  int64_t sum = 0;
  // Overflow gives -1 too, and so does a limit of 0, so the result alone does not tell zero from
  // unlimited.
  if (limit <= 0 || __builtin_add_overflow(limit, offset, &sum)) sum = -1;
  zorbel3VdbeMemSetInt64(&mem[op->p2], sum);
  return VdbeExit::kNone;
}

// The target lies in the outermost program's registers and the other value in the current frame's,
// so a sub-program can raise a top-level maximum. Both registers are rewritten as integers before
// the comparison.
VdbeExit vdbeOpMemMax(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  Mem* target = &vdbeOutermostMem(program)[op->p1];
  Mem* other = &program->mem[op->p2];
  zorbel3VdbeMemSetInt64(target, zorbel3VdbeIntValue(target));
  zorbel3VdbeMemSetInt64(other, zorbel3VdbeIntValue(other));
  if (target->value.intValue < other->value.intValue) {
    target->value.intValue = other->value.intValue;
  }
  return VdbeExit::kNone;
}

// ---------------------------------------------------------------------------
// Aggregates

VdbeExit vdbeOpAggStep(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  Mem* mem = program->mem;
  if (op->opcode == OP_AggStep0) {
    // The first run allocates the call's context once and becomes AggStep.
    zorbel3_context* context =
        zorbel3VdbeContextAlloc(db, op->p4.function, program, state->pc, op->p5);
    if (context == nullptr) return VdbeExit::kNoMem;
    // The context was built from p4's function before p4 is overwritten. Kind and opcode must
    // change with it, so that later runs take p4 as a context.
    op->p4.context = context;
    op->p4Kind = P4_FUNCTION_CONTEXT;
    op->opcode = OP_AggStep;
  }
  zorbel3_context* context = op->p4.context;
  Mem* accumulator = &mem[op->p3];
  // The argument pointers are kept between calls. A different accumulator address means a
  // different register array or target, so they are set again: p2 = 4 with two arguments gives
  // registers 4 and 5.
  if (context->accumulator != accumulator) {
    context->accumulator = accumulator;
    for (int i = 0; i < context->argCount; i++) context->args[i] = &mem[op->p2 + i];
  }
  // The accumulator's byte count counts the step calls.
  accumulator->byteCount++;
  Mem output;
  zorbel3VdbeMemInit(&output, db, CELL_NULL);
  context->output = &output;
  context->errorCode = ZORBEL_OK;
  context->errorOrAux = 0;
  context->skipFlag = 0;
  context->function->scalarOrStep(context, context->argCount, context->args);
  // The context outlives this call but output is a local, so the pointer must not remain.
  context->output = nullptr;
  if (context->errorOrAux != 0 && context->errorCode != ZORBEL_OK) {
    const auto* text = static_cast<const char*>(zorbel3ValueText(&output, ZORBEL_UTF8));
    zorbel3VdbeError(program, "%s", text != nullptr ? text : "");
    vdbeMemClear(&output);
    state->errorCode = context->errorCode;
    return VdbeExit::kError;
  }
  vdbeMemClear(&output);
  if (context->skipFlag != 0) {
    // The flag is passed on only through a CollSeq directly before this step, whose nonzero p1
    // names the register set to 1. The pc test avoids reading before the first instruction.
    const VdbeOp* previous = state->pc > 0 ? &program->ops[state->pc - 1] : nullptr;
    if (previous != nullptr && previous->opcode == OP_CollSeq && previous->p1 != 0) {
      zorbel3VdbeMemSetInt64(&mem[previous->p1], 1);
    }
    context->skipFlag = 0;
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpAggFinal(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  zorbel3* db = program->db;
  Mem* accumulator = &program->mem[op->p1];
  // Finalising works in place: the register then holds the result or, on failure, the error text.
  if (int rc = zorbel3VdbeMemFinalize(accumulator, op->p4.function); rc != ZORBEL_OK) {
    const auto* text = static_cast<const char*>(zorbel3ValueText(accumulator, ZORBEL_UTF8));
    zorbel3VdbeError(program, "%s", text != nullptr ? text : "");
    state->errorCode = rc;
    return rc == ZORBEL_NOMEM ? VdbeExit::kNoMem : VdbeExit::kError;
  }
  // Converted before the length check, because the encoding changes the byte count: 600 ASCII
  // bytes become 1200 in UTF-16.
  if ((accumulator->flags & CELL_TEXT) != 0 &&
      zorbel3VdbeChangeEncoding(accumulator, db->encoding) != ZORBEL_OK) {
    return VdbeExit::kNoMem;
  }
  if ((accumulator->flags & (CELL_TEXT | CELL_BLOB)) != 0) {
    int64_t length = accumulator->byteCount;
    // The zero tail is not part of byteCount: 10 bytes with a tail of 90 count as 100.
    if ((accumulator->flags & CELL_ZERO_TAIL) != 0) length += accumulator->value.zeroTail;
    if (length > lengthLimit(db)) return VdbeExit::kTooBig;
  }
  return VdbeExit::kNone;
}

// ---------------------------------------------------------------------------
// Row sets

VdbeExit vdbeOpRowSetAdd(VdbeOpState* state, VdbeOp* op) {
  Mem* mem = state->program->mem;
  Mem* set = &mem[op->p1];
  // The first insertion turns the register into a row set; later ones find the flag and add to the
  // same set.
  if ((set->flags & CELL_ROWSET) == 0 && zorbel3VdbeMemSetRowSet(set) != ZORBEL_OK) {
    return VdbeExit::kNoMem;
  }
  if (zorbel3RowSetInsert(set->value.rowSet, zorbel3VdbeIntValue(&mem[op->p2])) != ZORBEL_OK) {
    return VdbeExit::kNoMem;
  }
  return VdbeExit::kNone;
}

VdbeExit vdbeOpRowSetRead(VdbeOpState* state, VdbeOp* op) {
  Mem* mem = state->program->mem;
  Mem* set = &mem[op->p1];
  int64_t value = 0;
  // Set on both outcomes, as in vdbeOpSorterNext, so that the loop stays open to interrupts and
  // the progress handler.
  state->checkJump = true;
  if ((set->flags & CELL_ROWSET) == 0 || zorbel3RowSetNext(set->value.rowSet, &value) == 0) {
    // A register without a row set counts as an empty one. Setting it to null at the end lets a
    // later RowSetAdd start a new set.
    zorbel3VdbeMemSetNull(set);
    jump(state, op);
    return VdbeExit::kNone;
  }
  zorbel3VdbeMemSetInt64(&mem[op->p3], value);
  return VdbeExit::kNone;
}

VdbeExit vdbeOpRowSetTest(VdbeOpState* state, VdbeOp* op) {
  Vdbe* program = state->program;
  Mem* mem = program->mem;
  Mem* set = &mem[op->p1];
  if ((set->flags & CELL_ROWSET) == 0 && zorbel3VdbeMemSetRowSet(set) != ZORBEL_OK) {
    return VdbeExit::kNoMem;
  }
  // Without an integer P4 the batch is 0, which inserts without testing; a negative batch tests
  // without inserting, and a positive one does both.
  const int batch = op->p4Kind == P4_INT32_VALUE ? op->p4.intValue : 0;
  const int64_t value = zorbel3VdbeIntValue(&mem[op->p3]);
  // One call tests (batch != 0) and inserts (batch >= 0).
  const int seen = zorbel3RowSetTest(set->value.rowSet, batch, value);
  // The test's result has no error code, so a failed allocation shows only in this flag and must
  // be checked before seen is used.
  if (program->db->oomRaised) return VdbeExit::kNoMem;
  if (seen) jump(state, op);
  return VdbeExit::kNone;
}
