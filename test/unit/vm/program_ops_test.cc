// Trigger sub-programs and their frames (Program, Param, the return at
// Halt, RAISE(IGNORE), the recursion check and the depth limit, errors inside
// a frame), the foreign-key counters, the LIMIT/OFFSET counters, aggregate
// steps and finalisation, and row sets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test/unit/vm/opcode_test_util.h"
#include "zorbel3/api/func.h"

namespace optest {
namespace {

using Rows = std::vector<std::string>;

// Builds trigger bodies by hand instead of compiling SQL: op and withInt produce instruction
// values, addSubProgram copies them into a SubProgram tied to the calling program, and emitCall
// adds the Program instruction that enters it. Jump targets inside a body count from its own first
// instruction, so Init with P2 1 simply goes on to the next one.
class ProgramOpsTest : public OpcodeTest {
 protected:
  // A sub-program of `top` with the instructions `ops` (absolute jump
  // targets), owned by `top` like a compiled trigger.
  SubProgram* addSubProgram(Vdbe* top, const std::vector<VdbeOp>& ops, int registers, int cursors,
                            void* token) {
    // Callers pass a braced list that dies with the call, so the instructions need their own copy
    // in connection memory. The SubProgram is zeroed, which leaves any field not set below at
    // zero.
    auto* copy = static_cast<VdbeOp*>(zorbel3DbMallocRaw(db_, sizeof(VdbeOp) * ops.size()));
    auto* sub = static_cast<SubProgram*>(zorbel3DbMallocZero(db_, sizeof(SubProgram)));
    EXPECT_NE(copy, nullptr);
    EXPECT_NE(sub, nullptr);
    // A bitwise copy: a pointer held in an instruction's P4 is shared with the original, not
    // duplicated.
    std::memcpy(static_cast<void*>(copy), ops.data(), sizeof(VdbeOp) * ops.size());
    sub->ops = copy;
    sub->opCount = static_cast<int>(ops.size());
    sub->memCount = registers;
    sub->cursorCount = cursors;
    // Callers pass the address of a local int; nothing is stored through it here.
    sub->token = token;
    // Pushes onto the head of the program's list. The old head has to be saved in next before it
    // is overwritten, or sub-programs added earlier would drop off the list.
    sub->next = top->programs;
    top->programs = sub;
    return sub;
  }
  // Value-initialised first, so P4 and its kind stay zero unless the caller fills them in.
  static VdbeOp op(uint8_t opcode, int p1 = 0, int p2 = 0, int p3 = 0, uint16_t p5 = 0) {
    VdbeOp instruction{};
    instruction.opcode = opcode;
    instruction.p1 = p1;
    instruction.p2 = p2;
    instruction.p3 = p3;
    instruction.p5 = p5;
    return instruction;
  }
  // Works on a copy and returns it, so it can wrap op() inside an initialiser list. The kind and
  // the matching P4 member are set together because the kind tells which member holds the operand.
  static VdbeOp withInt(VdbeOp instruction, int value) {
    instruction.p4Kind = P4_INT32_VALUE;
    instruction.p4.intValue = value;
    return instruction;
  }
  // The Program instruction calling `sub` with parameters from `first`.
  static void emitCall(Vdbe* v, SubProgram* sub, int first, int ignoreTarget, int frameRegister,
                       uint16_t recursionCheck = 0) {
    // ignoreTarget goes into P2 and may be a label that is resolved later. The two calls below
    // take no address and act on the instruction added last, so nothing may be emitted between the
    // three.
    zorbel3VdbeAddOp3(v, OP_Program, first, ignoreTarget, frameRegister);
    zorbel3VdbeAppendP4(v, sub, P4_PROGRAM);
    zorbel3VdbeChangeP5(v, recursionCheck);
  }
};

// Each call of the "trigger" inserts its parameter into a second table with
// a counted change and a new last rowid; the frame is allocated once and
// reused, the caller's change count and last rowid come back, and the
// trigger's changes join the connection's total.
TEST_F(ProgramOpsTest, FramesRunPerRowAndRestoreTheCaller) {
  // createTree commits before returning, so the root page exists by the time the program below
  // opens it.
  uint32_t target = createTree();
  Program program(db_, 10);
  Vdbe* v = program.get();
  int token = 0;
  // Registers 1 to 3 and cursor 0 belong to the frame, not to the caller: r1 receives the
  // parameter, r2 the record and r3 the new rowid. That is why the caller can use its own r1 and
  // r2 for the loop and declares no cursor.
  SubProgram* sub = addSubProgram(
      v,
      {op(OP_Init, 0, 1), withInt(op(OP_OpenWrite, 0, static_cast<int>(target), 0), 1),
       op(OP_Param, 0, 1), op(OP_MakeRecord, 1, 1, 2), op(OP_NewRowid, 0, 3),
       op(OP_Insert, 0, 2, 3, 0x21), op(OP_Halt)},
      3, 1, &token);
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  // The write transaction is started here because the sub-program has no Transaction instruction
  // of its own, yet opens a cursor for writing.
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
  // Counts 3, 2, 1, so the parameters are 9, 4 and 1. They land under rowids 1, 2 and 3 in that
  // order, which is what the final scan expects.
  zorbel3VdbeAddOp2(v, OP_Integer, 3, 2);  // loop counter
  int top = zorbel3VdbeCurrentAddr(v);
  zorbel3VdbeAddOp3(v, OP_Multiply, 2, 2, 1);  // r1 = r2 * r2: the parameter
  // The parameters start at r1, and r5 holds the frame between calls, so the loop must leave r5
  // alone. The ignore target 0 is not taken, since this body ends with a plain Halt.
  emitCall(v, sub, 1, 0, 5);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  zorbel3VdbeAddOp2(v, OP_AddImm, 2, -1);
  // Jumps back while r2 is nonzero, giving three rows before the Halt.
  zorbel3VdbeAddOp3(v, OP_If, 2, top, 0);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  // 77 differs from the rowids 1 to 3 that the trigger generates, so a rowid leaking out of the
  // frame would show.
  db_->lastRowid = 77;
  // The total runs for the life of the connection, so the test compares a difference rather than
  // an absolute value.
  int64_t totalBefore = db_->totalChanges;
  VdbeFrame* frame = nullptr;
  for (int call = 0; call < 3; call++) {
    ASSERT_EQ(program.run(), ZORBEL_ROW) << program.error();
    // The flag is checked before value.frame is read, because the cell's value means a frame only
    // while it is set.
    ASSERT_NE(program.reg(5)->flags & CELL_FRAME, 0);
    if (frame == nullptr) frame = program.reg(5)->value.frame;
    EXPECT_EQ(program.reg(5)->value.frame, frame) << "the frame is reused";
    // The row comes from the caller's own ResultRow, so by then the frame has been left and no
    // frame is current, though r5 still keeps it.
    EXPECT_EQ(program->frame, nullptr);
    EXPECT_EQ(db_->lastRowid, 77) << "the caller's last rowid comes back";
    EXPECT_EQ(program->changeCount, 0);
  }
  EXPECT_EQ(program.run(), ZORBEL_DONE);
  // The scan is a separate program, so the inserts are committed first.
  commit();
  EXPECT_EQ(db_->totalChanges - totalBefore, 3);
  EXPECT_EQ(scanTable(target, 1), (Rows{"INT:1|INT:9", "INT:2|INT:4", "INT:3|INT:1"}));
}

// A trigger that fires itself: with the recursion check it does not recurse;
// without it the depth limit stops it with its message, and every frame is
// freed.
TEST_F(ProgramOpsTest, RecursionCheckAndDepthLimit) {
  // A low limit lets the unchecked recursion end after a few frames.
  zorbel3_limit(db_, ZORBEL_LIMIT_TRIGGER_DEPTH, 6);
  for (uint16_t check : {1, 0}) {
    SCOPED_TRACE(check ? "with the recursion check" : "without it");
    Program program(db_, 10);
    Vdbe* v = program.get();
    int token = 0;
    // P3 is 1, so each frame keeps the frame it calls in its own r1; nested calls form a chain of
    // frames, each held by a register of the one above. Two registers are enough for the body: r1
    // for that frame and r2 for the AddImm.
    VdbeOp call = op(OP_Program, 1, 0, 1, check);
    call.p4Kind = P4_PROGRAM;
    SubProgram* sub =
        addSubProgram(v, {op(OP_Init, 0, 1), op(OP_AddImm, 2, 1), call, op(OP_Halt)}, 2, 0, &token);
    // The self-reference can be set only once the SubProgram exists, and it must go into the
    // stored copy; changing the local call would have no effect. Index 2 is the Program
    // instruction in the list above.
    sub->ops[2].p4.program = sub;  // the trigger calls itself
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    emitCall(v, sub, 1, 0, 3, check);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    if (check) {
      EXPECT_EQ(program.run(), ZORBEL_DONE) << program.error();
    } else {
      EXPECT_EQ(program.run(), ZORBEL_ERROR);
      EXPECT_EQ(program->rc, ZORBEL_ERROR);
      EXPECT_EQ(program.error(), "too many levels of trigger recursion");
      // Nothing of the abandoned frames may remain reachable: none current, none counted and none
      // waiting for deletion.
      EXPECT_EQ(program->frame, nullptr);
      EXPECT_EQ(program->frameCount, 0);
      EXPECT_EQ(program->deleteFrames, nullptr);
    }
  }
}

// RAISE(IGNORE): Halt with code 0 and IGNORE continues at the calling
// Program's P2; a failing Halt inside a frame fails the whole statement.
TEST_F(ProgramOpsTest, IgnoreAndErrorsInsideAFrame) {
  struct Case {
    int code;
    uint8_t action;
    int expectedRc;
    const char* expected;
  };
  // A plain return falls through to the instruction after Program, which loads 2; IGNORE lands on
  // the label, which loads 1. The failing case has run() return ZORBEL_ERROR although the Halt
  // carries ZORBEL_CONSTRAINT, and with P5 3 and no P4 the message is the CHECK one.
  const Case cases[] = {
      {ZORBEL_OK, OE_Abort, ZORBEL_ROW, "INT:2"},
      {ZORBEL_OK, OE_Ignore, ZORBEL_ROW, "INT:1"},
      {ZORBEL_CONSTRAINT, OE_Abort, ZORBEL_ERROR, "CHECK constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Program program(db_, 10);
    Vdbe* v = program.get();
    int token = 0;
    SubProgram* sub =
        addSubProgram(v, {op(OP_Init, 0, 1), op(OP_Halt, c.code, c.action, 0, c.code != 0 ? 3 : 0)},
                      1, 0, &token);
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    // The target lies further down and has no address yet, so a label stands in for it until it is
    // resolved below.
    int skipped = zorbel3VdbeMakeLabel(v);
    emitCall(v, sub, 1, skipped, 2);
    zorbel3VdbeAddOp2(v, OP_Integer, 2, 1);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    // Keeps the normal path from running on into the instructions of the ignore path.
    zorbel3VdbeAddOp0(v, OP_Halt);
    zorbel3VdbeResolveLabel(v, skipped);
    zorbel3VdbeAddOp2(v, OP_Integer, 1, 1);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    program.ready();
    // One step is enough: each case ends in its first row or in its error.
    int rc = program.run();
    EXPECT_EQ(rc, c.expectedRc);
    if (rc == ZORBEL_ROW) {
      EXPECT_EQ(describe(program.reg(1)), c.expected);
    } else {
      EXPECT_EQ(program.error(), c.expected);
      EXPECT_EQ(program->frame, nullptr);
    }
  }
}

// The immediate counter goes 0 + 2 - 2 = 0 and the deferred one reaches 3. So the first FkIfZero
// jumps and the second does not, and the program then adds one immediate violation and fails at
// ResultRow. The two Halts with ZORBEL_INTERNAL are traps: a wrong branch ends there with a
// different code.
TEST_F(ProgramOpsTest, ForeignKeyCounters) {
  Program program(db_, 10);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_FkCounter, 0, 2);   // immediate: the statement's
  zorbel3VdbeAddOp2(v, OP_FkCounter, 1, 3);   // deferred: the connection's
  zorbel3VdbeAddOp2(v, OP_FkCounter, 0, -2);  // repaired
  int ifZero = zorbel3VdbeAddOp2(v, OP_FkIfZero, 0, 0);
  zorbel3VdbeAddOp2(v, OP_Halt, ZORBEL_INTERNAL, 0);
  zorbel3VdbeJumpHere(v, ifZero);
  int deferredZero = zorbel3VdbeAddOp2(v, OP_FkIfZero, 1, 0);
  zorbel3VdbeAddOp2(v, OP_FkCounter, 0, 1);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 0);  // fails: a violation is pending
  zorbel3VdbeJumpHere(v, deferredZero);
  zorbel3VdbeAddOp2(v, OP_Halt, ZORBEL_INTERNAL, 0);
  program.ready();
  EXPECT_EQ(program.run(), ZORBEL_ERROR);
  // run() gives the general code, while the statement's rc field keeps the specific one.
  EXPECT_EQ(program->rc, ZORBEL_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(program.error(), "FOREIGN KEY constraint failed");
  // The connection's count outlives the failed statement.
  EXPECT_EQ(db_->deferredViolations, 3);
  // With foreign keys deferred by setting, immediate ones go to the
  // connection's deferred-immediate counter.
  db_->deferredViolations = 0;
  db_->flags |= 0x02000000;
  Program deferred(db_, 4);
  v = deferred.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_FkCounter, 0, 4);
  zorbel3VdbeAddOp0(v, OP_Halt);
  deferred.ready();
  // Four violations are pending, yet the statement succeeds, because they are counted on the
  // connection and not against the statement.
  EXPECT_EQ(deferred.run(), ZORBEL_DONE);
  EXPECT_EQ(db_->deferredImmViolations, 4);
  // The counter and the flag belong to the connection and outlast both programs, so they are put
  // back by hand.
  db_->deferredImmViolations = 0;
  db_->flags &= ~0x02000000u;
}

// The LIMIT/OFFSET counters, each on its own: whether it jumps and what it
// leaves in its register. LIMIT 0 makes IfNotZero and DecrJumpZero loops run
// zero times; a negative OFFSET counts as none.
TEST_F(ProgramOpsTest, LimitOffsetCounters) {
  struct Case {
    int opcode;
    int64_t value;
    int p3;
    bool jumps;
    int64_t after;
  };
  // IfPos jumps on a positive value and subtracts P3: 5 - 3 leaves 2. IfNotZero jumps on any
  // nonzero value but decrements just positive ones, so -1 stays -1. DecrJumpZero decrements first
  // and jumps if the result is 0: 1 jumps, while 0 becomes -1 and does not. The smallest integer
  // is left as it is, since decrementing it would overflow.
  const Case cases[] = {
      {OP_IfPos, 3, 1, true, 2},
      {OP_IfPos, 5, 3, true, 2},
      {OP_IfPos, 0, 1, false, 0},
      {OP_IfPos, -5, 1, false, -5},
      {OP_IfNotZero, 2, 0, true, 1},
      {OP_IfNotZero, 0, 0, false, 0},
      {OP_IfNotZero, -1, 0, true, -1},
      {OP_DecrJumpZero, 1, 0, true, 0},
      {OP_DecrJumpZero, 5, 0, false, 4},
      {OP_DecrJumpZero, 0, 0, false, -1},
      {OP_DecrJumpZero, INT64_MIN, 0, false, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(azName[c.opcode]) + " " + std::to_string(c.value));
    Program program(db_, 10);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp4Dup8(v, OP_Int64, 0, 1, 0, &c.value, P4_INT64_VALUE);
    // r2 records the branch: it stays 0 when the tested instruction falls through to the Goto and
    // becomes 1 when it jumps. The case with value 5 and P3 3 therefore yields "INT:2|INT:1".
    zorbel3VdbeAddOp2(v, OP_Integer, 0, 2);
    int test = zorbel3VdbeAddOp3(v, c.opcode, 1, 0, c.p3);
    int over = zorbel3VdbeAddOp0(v, OP_Goto);
    zorbel3VdbeJumpHere(v, test);
    zorbel3VdbeAddOp2(v, OP_Integer, 1, 2);
    zorbel3VdbeJumpHere(v, over);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 2);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    Rows rows;
    EXPECT_EQ(runRows(program, 2, &rows), ZORBEL_DONE);
    EXPECT_EQ(rows, Rows{"INT:" + std::to_string(c.after) + "|INT:" + (c.jumps ? "1" : "0")});
  }
  struct Sum {
    int64_t limit;
    int64_t offset;
    int64_t combined;
  };
  // The sum is the number of rows to visit, and -1 means no bound. A limit of zero or less gives
  // -1 whatever the offset, a negative offset counts as 0 (5 and -5 give 5), and a sum that would
  // overflow also gives -1.
  const Sum sums[] = {{3, 2, 5}, {0, 7, -1}, {-1, 3, -1}, {5, -5, 5}, {INT64_MAX, 1, -1}};
  for (const Sum& c : sums) {
    SCOPED_TRACE("OffsetLimit " + std::to_string(c.limit) + " " + std::to_string(c.offset));
    Program program(db_, 10);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp4Dup8(v, OP_Int64, 0, 1, 0, &c.limit, P4_INT64_VALUE);
    zorbel3VdbeAddOp4Dup8(v, OP_Int64, 0, 3, 0, &c.offset, P4_INT64_VALUE);
    // Reads the limit from r1 and the offset from r3, and writes the sum to r2.
    zorbel3VdbeAddOp3(v, OP_OffsetLimit, 1, 2, 3);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    Rows rows;
    EXPECT_EQ(runRows(program, 1, &rows), ZORBEL_DONE);
    EXPECT_EQ(rows, Rows{"INT:" + std::to_string(c.combined)});
  }
}

// MemMax keeps the larger value in its P1 register. The text "5" in r1 is compared as an integer
// with 9 and becomes 9; r2 already holds 9, so 3 does not change it.
TEST_F(ProgramOpsTest, MemMaxAndDecrementAtTheSmallestInteger) {
  Program program(db_, 10);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeLoadString(v, 1, "5");
  zorbel3VdbeAddOp2(v, OP_Integer, 9, 2);
  zorbel3VdbeAddOp2(v, OP_MemMax, 1, 2);
  zorbel3VdbeAddOp2(v, OP_Integer, 3, 3);
  zorbel3VdbeAddOp2(v, OP_MemMax, 2, 3);
  int64_t smallest = INT64_MIN;
  zorbel3VdbeAddOp4Dup8(v, OP_Int64, 0, 4, 0, &smallest, P4_INT64_VALUE);
  // Must neither jump nor change r4. A jump to address 0 would start the program over at Init.
  zorbel3VdbeAddOp2(v, OP_DecrJumpZero, 4, 0);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 4);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  Rows rows;
  EXPECT_EQ(runRows(program, 4, &rows), ZORBEL_DONE);
  EXPECT_EQ(rows, Rows{"INT:9|INT:9|INT:3|INT:-9223372036854775808"});
}

// A user aggregate over the rows 1..4: the accumulator counts its steps,
// errors in the step and the finaliser carry their messages, and the skip
// flag sets the register of the CollSeq before the step.
struct AggregateState {
  // Nothing here initialises this field, so sumStep depends on the first zorbel3_aggregate_context
  // call returning zeroed memory.
  int64_t sum;
};
void sumStep(zorbel3_context* context, int, zorbel3_value** args) {
  auto* state =
      static_cast<AggregateState*>(zorbel3_aggregate_context(context, sizeof(AggregateState)));
  if (state == nullptr) return;
  int64_t value = zorbel3_value_int64(args[0]);
  // The value 13 here and the total 999 in sumFinal are arbitrary triggers that let the test
  // choose which callback fails.
  if (value == 13) {
    zorbel3_result_error(context, "thirteen", -1);
    return;
  }
  state->sum += value;
}
void sumFinal(zorbel3_context* context) {
  // Size 0 asks for the existing state without creating one. A group with no steps has none, so
  // the null case must yield a sum of 0.
  auto* state = static_cast<AggregateState*>(zorbel3_aggregate_context(context, 0));
  int64_t sum = state != nullptr ? state->sum : 0;
  if (sum == 999) {
    zorbel3_result_error(context, "bad total", -1);
    return;
  }
  // The string is a temporary that dies at the end of this statement, so ZORBEL_TRANSIENT is
  // passed to have it copied.
  zorbel3_result_text(context, ("sum=" + std::to_string(sum)).c_str(), -1, ZORBEL_TRANSIENT);
}

TEST_F(ProgramOpsTest, AggregateStepAndFinal) {
  ASSERT_EQ(
      zorbel3_create_function(db_, "mysum", 1, ZORBEL_UTF8, nullptr, nullptr, sumStep, sumFinal),
      ZORBEL_OK);
  // The aggregate instructions carry the function definition itself in P4, not its name, so it is
  // looked up once here.
  Funcdef* function = zorbel3FindFunction(db_, "mysum", 1, ZORBEL_UTF8, false);
  ASSERT_NE(function, nullptr);
  struct Case {
    std::vector<int64_t> values;
    int rc;
    const char* expected;  // the result, or the message
  };
  // The empty list finalises an accumulator that no step has touched. In the third case the step
  // for 13 fails, so the one for 2 is not reached; in the fourth the step succeeds and the
  // finaliser fails.
  const Case cases[] = {
      {{1, 2, 3, 4}, ZORBEL_ROW, "TEXT:sum=10"},
      {{}, ZORBEL_ROW, "TEXT:sum=0"},
      {{1, 13, 2}, ZORBEL_ERROR, "thirteen"},
      {{999}, ZORBEL_ERROR, "bad total"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Program program(db_, 20);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    // A NULL accumulator marks a group without steps.
    zorbel3VdbeAddOp2(v, OP_Null, 0, 5);
    // The steps are unrolled, one load and one call per value, instead of looping at run time. The
    // loop variable is gone when the program runs, so each instruction needs its own copy of the
    // eight bytes.
    for (int64_t value : c.values) {
      zorbel3VdbeAddOp4Dup8(v, OP_Int64, 0, 1, 0, &value, P4_INT64_VALUE);
      // The argument is in r1 and the accumulator in r5. P5, set next, is the argument count.
      zorbel3VdbeAddOp4(v, OP_AggStep0, 0, 1, 5, reinterpret_cast<char*>(function), P4_FUNCTION);
      zorbel3VdbeChangeP5(v, 1);
    }
    zorbel3VdbeAddOp4(v, OP_AggFinal, 5, 1, 0, reinterpret_cast<char*>(function), P4_FUNCTION);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 5, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    int rc = program.run();
    EXPECT_EQ(rc, c.rc);
    if (rc == ZORBEL_ROW) {
      EXPECT_EQ(describe(program.reg(5)), c.expected);
      EXPECT_EQ(program.run(), ZORBEL_DONE);
    } else {
      EXPECT_EQ(program->rc, ZORBEL_ERROR);
      EXPECT_EQ(program.error(), c.expected);
    }
  }
}

// The accumulator's byte count counts the step calls (zorbel3_aggregate_count)
// and the skip flag sets the register of the CollSeq before the step.
void countingStep(zorbel3_context* context, int, zorbel3_value** args) {
  // The eight bytes are never used; requesting them just gives the group an accumulator, and the
  // engine does the counting.
  static_cast<void>(zorbel3_aggregate_context(context, 8));
  if (zorbel3_value_int64(args[0]) > 100) context->skipFlag = 1;
}
void countingFinal(zorbel3_context* context) {
  zorbel3_result_int(context, zorbel3_aggregate_count(context));
}

TEST_F(ProgramOpsTest, AggregateCountAndSkipFlag) {
  ASSERT_EQ(zorbel3_create_function(db_, "steps", 1, ZORBEL_UTF8, nullptr, nullptr, countingStep,
                                    countingFinal),
            ZORBEL_OK);
  Funcdef* function = zorbel3FindFunction(db_, "steps", 1, ZORBEL_UTF8, false);
  ASSERT_NE(function, nullptr);
  Program program(db_, 20);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Null, 0, 5);
  zorbel3VdbeAddOp2(v, OP_Integer, 3, 2);
  int top = zorbel3VdbeAddOp2(v, OP_Integer, 7, 1);
  // Clears r6 to 0 and names it as the register that the following step sets when it raises the
  // skip flag, so the two instructions belong together.
  zorbel3VdbeAddOp1(v, OP_CollSeq, 6);
  zorbel3VdbeAddOp4(v, OP_AggStep0, 0, 1, 5, reinterpret_cast<char*>(function), P4_FUNCTION);
  zorbel3VdbeChangeP5(v, 1);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 6, 1);
  zorbel3VdbeAddOp2(v, OP_AddImm, 2, -1);
  zorbel3VdbeAddOp3(v, OP_If, 2, top, 0);
  // 700 is above the threshold of 100 in countingStep, while the 7 used in the loop is not.
  zorbel3VdbeAddOp2(v, OP_Integer, 700, 1);
  zorbel3VdbeAddOp1(v, OP_CollSeq, 6);
  zorbel3VdbeAddOp4(v, OP_AggStep0, 0, 1, 5, reinterpret_cast<char*>(function), P4_FUNCTION);
  zorbel3VdbeChangeP5(v, 1);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 6, 1);
  zorbel3VdbeAddOp4(v, OP_AggFinal, 5, 1, 0, reinterpret_cast<char*>(function), P4_FUNCTION);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 5, 1);
  // The next group starts its count afresh from a NULL accumulator.
  zorbel3VdbeAddOp2(v, OP_Null, 0, 5);
  zorbel3VdbeAddOp4(v, OP_AggStep0, 0, 1, 5, reinterpret_cast<char*>(function), P4_FUNCTION);
  zorbel3VdbeChangeP5(v, 1);
  zorbel3VdbeAddOp4(v, OP_AggFinal, 5, 1, 0, reinterpret_cast<char*>(function), P4_FUNCTION);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 5, 1);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  Rows rows;
  EXPECT_EQ(runRows(program, 1, &rows), ZORBEL_DONE) << program.error();
  // Three steps with 7 leave the flag at 0 and the step with 700 sets it to 1. The first group
  // then counts 4 steps, and the second counts 1.
  EXPECT_EQ(rows, (Rows{"INT:0", "INT:0", "INT:0", "INT:1", "INT:4", "INT:1"}));
}

// The set in r1 receives 5, 3, 9, 3, 1 and is read back as 1, 3, 5, 9: ascending, with the
// duplicate dropped.
TEST_F(ProgramOpsTest, RowSets) {
  Program program(db_, 20);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  for (int value : {5, 3, 9, 3, 1}) {
    zorbel3VdbeAddOp2(v, OP_Integer, value, 2);
    zorbel3VdbeAddOp2(v, OP_RowSetAdd, 1, 2);
  }
  int top = zorbel3VdbeCurrentAddr(v);
  // Takes the next value out into r3, or jumps past the loop once the set is empty; the target is
  // patched after the loop.
  int read = zorbel3VdbeAddOp3(v, OP_RowSetRead, 1, 0, 3);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 3, 1);
  zorbel3VdbeAddOp2(v, OP_Goto, 0, top);
  zorbel3VdbeJumpHere(v, read);
  // Batch tests: a value is seen only by later batches.
  const int probes[][2] = {{1, 10}, {1, 11}, {2, 10}, {2, 12}, {-1, 12}, {-1, 13}};
  // Each probe is a batch and a value, run against a second set in r6. Value 10 is new in batch 1
  // and found in batch 2; 12 is new in batch 2 and found in batch -1; 11 and 13 are not found. The
  // flags are therefore 0, 0, 1, 0, 1, 0.
  for (const auto& probe : probes) {
    zorbel3VdbeAddOp2(v, OP_Integer, probe[1], 4);
    zorbel3VdbeAddOp2(v, OP_Integer, 0, 5);
    // Jumps if the value in r4 was added by an earlier batch; otherwise the Goto below skips the
    // load of 1 and r5 stays 0.
    int seen = zorbel3VdbeAddOp4Int(v, OP_RowSetTest, 6, 0, 4, probe[0]);
    int after = zorbel3VdbeAddOp2(v, OP_Goto, 0, 0);
    zorbel3VdbeJumpHere(v, seen);
    zorbel3VdbeAddOp2(v, OP_Integer, 1, 5);
    zorbel3VdbeJumpHere(v, after);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 5, 1);
  }
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  Rows rows;
  EXPECT_EQ(runRows(program, 1, &rows), ZORBEL_DONE) << program.error();
  EXPECT_EQ(rows, (Rows{"INT:1", "INT:3", "INT:5", "INT:9", "INT:0", "INT:0", "INT:1", "INT:0",
                        "INT:1", "INT:0"}));
}

}  // namespace
}  // namespace optest
