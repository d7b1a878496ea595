// The program builder: appending and growing, labels and their resolution,
// op lists with relative jumps, fourth operands and their ownership, making
// ready (register counts, the spare-tail allocation, per-opcode set-up),
// result-column names, release, swap and expiry, the EXPLAIN rendering and
// listing, and allocation failure at every step of building a program.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "test/unit/vm/vdbe_test_util.h"
#include "zorbel3/btree/btree.h"

namespace {

using vdbetest::describe;
using vdbetest::Program;

// The tests call the builder functions directly on a Program, which pairs a builder with the Vdbe
// created from it, and check the instruction array and fields that result. A typical test appends
// instructions, calls ready() to turn the builder's counts into registers, variables and cursors,
// and runs the program only where execution or EXPLAIN output matters. Ownership is checked
// indirectly: Program clears the builder and then deletes the Vdbe on scope exit, and the fixture
// compares memory totals after closing the connection. Where allocations are made to fail,
// lookaside is switched off first so that the failures are counted on the real allocator.
class BuilderTest : public vdbetest::VdbeTest {};

// Programs hang on the connection in a doubly linked list with new ones pushed at the head.
// Deleting the middle, then the head, then the last one covers each unlinking case: both
// neighbours patched, the head moved, and the list left empty.
TEST_F(BuilderTest, CreateLinksNewestFirstAndDeleteUnlinks) {
  auto first = std::make_unique<Program>(db_);
  auto second = std::make_unique<Program>(db_);
  auto third = std::make_unique<Program>(db_);
  EXPECT_EQ(db_->stmtList, third->get());
  EXPECT_EQ((*third)->next, second->get());
  EXPECT_EQ((*second)->next, first->get());
  EXPECT_EQ((*first)->magic, kVdbeMagicInit);
  second.reset();
  EXPECT_EQ((*third)->next, first->get());
  EXPECT_EQ((*first)->prev, third->get());
  third.reset();
  EXPECT_EQ(db_->stmtList, first->get());
  EXPECT_EQ((*first)->prev, nullptr);
  first.reset();
  EXPECT_EQ(db_->stmtList, nullptr);
}

// Each append returns the index of the new instruction, and that index stays valid while the array
// grows. Pointers into the array do not have that guarantee, so the checks go through program->ops
// after the last append.
TEST_F(BuilderTest, AddressesAreSequentialAcrossGrowth) {
  Program program(db_);
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(zorbel3VdbeAddOp3(program.get(), OP_Integer, i, 1, 0), i);
  }
  EXPECT_EQ(program->opCount, 1000);
  EXPECT_GE(program->opCapacity, 1000);
  EXPECT_EQ(program->ops[0].p4Kind, P4_NONE);
  EXPECT_EQ(program->ops[999].p1, 999);
  EXPECT_EQ(zorbel3VdbeCurrentAddr(program.get()), 1000);
}

// The upper bound leaves room for a first block somewhat larger than the minimum, but fails if the
// first step already doubles it.
TEST_F(BuilderTest, FirstAllocationHoldsAtLeast42Instructions) {
  Program program(db_);
  zorbel3VdbeAddOp0(program.get(), OP_Noop);
  EXPECT_GE(program->opCapacity, kInitialOpCapacity);
  EXPECT_LT(program->opCapacity, 2 * kInitialOpCapacity);
}

// Labels are negative numbers, -1 minus their index, so a P2 holding one cannot be mistaken for an
// address. Resolving a label records the current address, and ready() then replaces the label in
// the P2 of jump instructions.
TEST_F(BuilderTest, LabelsResolveForwardAndBackward) {
  Program program(db_);
  Vdbe* v = program.get();
  std::vector<int> labels;
  for (int i = 0; i < 100; i++) labels.push_back(zorbel3VdbeMakeLabel(v));
  EXPECT_EQ(labels[0], -1);
  EXPECT_EQ(labels[99], -100);
  int forward = zorbel3VdbeAddOp2(v, OP_Goto, 0, labels[7]);
  int never = zorbel3VdbeAddOp2(v, OP_Goto, 0, labels[8]);
  // The next instruction gets address 2, so this label resolves to 2 and the Goto appended below
  // jumps to itself.
  zorbel3VdbeResolveLabel(v, labels[9]);
  int backward = zorbel3VdbeAddOp2(v, OP_Goto, 0, labels[9]);
  zorbel3VdbeAddOp0(v, OP_Noop);
  // Four instructions exist by now, so label 7 becomes address 4. The Goto at address 0 was added
  // before that was known and is patched in ready().
  zorbel3VdbeResolveLabel(v, labels[7]);
  int nonJump = zorbel3VdbeAddOp2(v, OP_Integer, 0, labels[7]);  // P2 is a register here
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  EXPECT_EQ(program->ops[forward].p2, 4);
  EXPECT_EQ(program->ops[never].p2, -1) << "an unresolved label stays -1";
  EXPECT_EQ(program->ops[backward].p2, 2);
  EXPECT_EQ(program->ops[nonJump].p2, labels[7]) << "only jump opcodes are resolved";
  EXPECT_EQ(program.builder().labels, nullptr) << "the label array is freed";
}

TEST_F(BuilderTest, OpListJumpsAreRelativeToTheFirstEntry) {
  Program program(db_);
  Vdbe* v = program.get();
  // Two fillers make the list start at address 2; at address 0 a relative and an absolute P2 would
  // look the same.
  zorbel3VdbeAddOp0(v, OP_Noop);
  zorbel3VdbeAddOp0(v, OP_Noop);
  static const VdbeOpList kList[] = {
      {OP_Integer, 5, 1, 0},  // not a jump: P2 stays
      {OP_If, 1, 3, 0},       // jump: 3 becomes 2 + 3
      {OP_Goto, 0, 0, 0},     // jump with P2 0 keeps 0
      {OP_IfNot, 1, -1, 0},   // negative P2 is not relative
  };
  VdbeOp* first = zorbel3VdbeAddOpList(v, 4, kList);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, &program->ops[2]);
  EXPECT_EQ(program->ops[2].p2, 1);
  // Only this entry is shifted: it is a jump with a positive P2, so 3 plus the start address 2
  // gives 5.
  EXPECT_EQ(program->ops[3].p2, 5);
  EXPECT_EQ(program->ops[4].p2, 0);
  EXPECT_EQ(program->ops[5].p2, -1);
  EXPECT_EQ(program->opCount, 6);
}

// The last argument of the P4 functions is either a length or a kind. A positive length copies
// that many bytes, 0 copies up to the terminator, and a P4_ constant says what the pointer is and
// so how it is released.
TEST_F(BuilderTest, FourthOperandKindsAndReplacement) {
  Program program(db_);
  Vdbe* v = program.get();
  // Length 5 cuts the copy after "hello", and the copy gets its own terminator, which the string
  // comparison below relies on.
  int text = zorbel3VdbeAddOp4(v, OP_String8, 0, 1, 0, "hello world", 5);
  EXPECT_EQ(program->ops[text].p4Kind, P4_TEXT_OWNED);
  EXPECT_STREQ(program->ops[text].p4.text, "hello");
  zorbel3VdbeChangeP4(v, text, "replacement", 0);  // the old copy is released
  EXPECT_STREQ(program->ops[text].p4.text, "replacement");

  int integer = zorbel3VdbeAddOp4Int(v, OP_Noop, 0, 0, 0, -77);
  EXPECT_EQ(program->ops[integer].p4Kind, P4_INT32_VALUE);
  EXPECT_EQ(program->ops[integer].p4.intValue, -77);

  int64_t big = INT64_MIN;
  // Eight bytes are copied into memory owned by the program, so the local variable may go out of
  // scope. The pointer comparison below proves that it is a copy.
  int dup = zorbel3VdbeAddOp4Dup8(v, OP_Int64, 0, 2, 0, &big, P4_INT64_VALUE);
  EXPECT_EQ(*program->ops[dup].p4.int64Value, INT64_MIN);
  EXPECT_NE(program->ops[dup].p4.int64Value, &big);

  Mem* value = zorbel3ValueNew(db_);
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(zorbel3VdbeMemSetStr(value, "kept", -1, ZORBEL_UTF8, ZORBEL_TRANSIENT), ZORBEL_OK);
  zorbel3VdbeAddOp0(v, OP_Noop);
  // Appending attaches the P4 to the last instruction added, here the Noop just above, and hands
  // the value over to the program. The test therefore never frees it.
  zorbel3VdbeAppendP4(v, value, P4_VALUE);

  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db_, 1, 0);
  ASSERT_NE(keyInfo, nullptr);
  int keyed = zorbel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, reinterpret_cast<char*>(keyInfo), P4_KEY_INFO);
  // Replacing a P4 of a pointer kind releases the old one (the key info here).
  zorbel3VdbeChangeP4(v, keyed, "static", P4_TEXT_STATIC);
  EXPECT_EQ(program->ops[keyed].p4Kind, P4_TEXT_STATIC);

  int noop = zorbel3VdbeAddOp4(v, OP_String8, 0, 1, 0, "gone", 0);
  // Turning an instruction into a Noop also drops its P4, so the copied text has to be released
  // here; program deletion can no longer find it.
  EXPECT_TRUE(zorbel3VdbeChangeToNoop(v, noop));
  EXPECT_EQ(program->ops[noop].opcode, OP_Noop);
  EXPECT_EQ(program->ops[noop].p4Kind, P4_NONE);
  // Everything still attached is released with the program (checked by the
  // fixture's memory balance).
}

// MultiLoad emits one load per format letter into consecutive registers from the given one: 's'
// gives a String8, or a Null when the pointer is null, and 'i' gives an Integer. The letters "sis"
// thus fill registers 1 to 3 at addresses 1 to 3.
TEST_F(BuilderTest, MultiLoadAndLoadString) {
  Program program(db_);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeMultiLoad(v, 1, "sis", "first", 42, nullptr);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 3);
  zorbel3VdbeAddOp0(v, OP_Halt);
  EXPECT_EQ(program->ops[1].opcode, OP_String8);
  EXPECT_EQ(program->ops[2].opcode, OP_Integer);
  EXPECT_EQ(program->ops[3].opcode, OP_Null);
  program.ready();
  // Execution pauses at ResultRow, before Halt, so the registers still hold the loaded values when
  // they are read.
  ASSERT_EQ(program.run(), ZORBEL_ROW);
  EXPECT_EQ(describe(program.reg(1)), "TEXT:first");
  EXPECT_EQ(describe(program.reg(2)), "INT:42");
  EXPECT_EQ(describe(program.reg(3)), "NULL");
}

// The register total is the registers plus the cursors, with one more when there are registers but
// no cursors. EXPLAIN then raises the total to at least ten. With 2 registers the sum is 3 and
// becomes 10, while 20 registers give 21 and stay; adding the extra one after the minimum would
// give 11 in the first case.
TEST_F(BuilderTest, MakeReadyCountsRegisters) {
  struct Case {
    int registers;
    int cursors;
    int variables;
    uint8_t explain;
    int expectedRegisters;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0},                     // neither registers nor cursors: none
      {5, 0, 0, 0, 6},                     // registers without cursors: one more for register 0
      {5, 2, 0, 0, 7},                     // each cursor has a register
      {0, 3, 1, 0, 3},  {2, 0, 0, 1, 10},  // EXPLAIN needs ten
      {2, 0, 0, 2, 10}, {20, 0, 4, 1, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.registers) + " registers, " + std::to_string(c.cursors) +
                 " cursors, explain " + std::to_string(c.explain));
    Program program(db_, c.registers);
    program.builder().cursorCount = c.cursors;
    program.builder().varCount = c.variables;
    program.builder().explain = c.explain;
    zorbel3VdbeAddOp0(program.get(), OP_Halt);
    program.ready();
    EXPECT_EQ(program->memCount, c.expectedRegisters);
    EXPECT_EQ(program->cursorCount, c.cursors);
    EXPECT_EQ(program->varCount, c.variables);
    EXPECT_EQ(program->explain, c.explain);
    EXPECT_EQ(program->magic, kVdbeMagicRun);
    EXPECT_EQ(program->pc, -1);
    EXPECT_EQ(program->errorAction, OE_Abort);
    EXPECT_EQ(program->cacheCtr, 1u);
    EXPECT_EQ(program->minWriteFileFormat, 255);
    // Registers start undefined but variables start as NULL, since a parameter that was never
    // bound reads as NULL.
    for (int i = 0; i < program->memCount; i++) EXPECT_EQ(program.reg(i)->flags, CELL_UNDEFINED);
    for (int i = 0; i < program->varCount; i++) EXPECT_EQ(program->vars[i].flags, CELL_NULL);
    for (int i = 0; i < program->cursorCount; i++) EXPECT_EQ(program->cursors[i], nullptr);
  }
}

// Registers are placed in the unused end of the instruction array when they fit there, between
// opCount and opCapacity. Only a program that needs more gets a separate block, recorded in
// extraAllocation.
TEST_F(BuilderTest, SmallProgramsNeedNoAllocationBeyondTheirInstructions) {
  Program small(db_, 3);
  zorbel3VdbeAddOp0(small.get(), OP_Halt);
  small.ready();
  EXPECT_EQ(small->extraAllocation, nullptr);
  auto* tailStart = reinterpret_cast<char*>(small->ops + small->opCount);
  auto* tailEnd = reinterpret_cast<char*>(small->ops + small->opCapacity);
  EXPECT_GE(reinterpret_cast<char*>(small->mem), tailStart);
  EXPECT_LE(reinterpret_cast<char*>(small->mem + small->memCount), tailEnd);

  // 501 registers and 50 variables cannot fit behind a single instruction in the first block, so
  // the second allocation is forced.
  Program large(db_, 500);
  large.builder().varCount = 50;
  zorbel3VdbeAddOp0(large.get(), OP_Halt);
  large.ready();
  EXPECT_NE(large->extraAllocation, nullptr);
  EXPECT_EQ(large->memCount, 501);
  // Writing every cell touches both arrays from end to end, so a block sized too small shows up
  // under a memory checker.
  for (int i = 0; i < large->memCount; i++) zorbel3VdbeMemSetInt64(large.reg(i), i);
  for (int i = 0; i < large->varCount; i++) zorbel3VdbeMemSetInt64(&large->vars[i], i);
}

// ready() scans the instructions once they are complete. A Transaction counts as a reader and ends
// read-only status when its P2 is nonzero; JournalMode does both whatever its P2. VFilter takes
// its argument count from P1 of the instruction directly before it, and VUpdate from its own P2,
// so 3 and 5 give 5.
TEST_F(BuilderTest, ReadyComputesReaderFlagsAndVtabArguments) {
  struct Case {
    std::vector<VdbeOpList> ops;
    bool readOnly;
    bool reader;
    int argCount;
  };
  const std::vector<Case> cases = {
      {{{OP_Init, 0, 1, 0}, {OP_Halt, 0, 0, 0}}, true, false, 0},
      {{{OP_Transaction, 0, 0, 0}}, true, true, 0},
      {{{OP_Transaction, 0, 1, 0}}, false, true, 0},
      {{{OP_AutoCommit, 1, 0, 0}}, true, true, 0},
      {{{OP_JournalMode, 0, 1, 0}}, false, true, 0},
      {{{OP_Integer, 3, 1, 0}, {OP_VFilter, 0, 0, 0}, {OP_VUpdate, 0, 5, 0}}, true, false, 5},
      {{{OP_Integer, 7, 1, 0}, {OP_VFilter, 0, 0, 0}}, true, false, 7},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE("case " + std::to_string(i));
    Program program(db_);
    // The list starts at address 0, so relative jump targets come out unchanged. These programs
    // are only made ready, never run, which is why several lack a Halt.
    zorbel3VdbeAddOpList(program.get(), static_cast<int>(cases[i].ops.size()), cases[i].ops.data());
    program.ready();
    EXPECT_EQ(program->readOnly != 0, cases[i].readOnly);
    EXPECT_EQ(program->isReader != 0, cases[i].reader);
    EXPECT_EQ(program->argCount, cases[i].argCount);
  }
  // The cursor loops get the B-tree's step function in the direction they walk.
  struct Loop {
    uint8_t opcode;
    CursorStepFunction step;
  };
  const Loop kLoops[] = {{OP_Next, zorbel3BtreeNext},
                         {OP_NextIfOpen, zorbel3BtreeNext},
                         {OP_SorterNext, zorbel3BtreeNext},
                         {OP_Prev, zorbel3BtreePrevious},
                         {OP_PrevIfOpen, zorbel3BtreePrevious}};
  Program loops(db_);
  // No P4 is given here; ready() fills in the step function from the opcode. Instruction i matches
  // table row i because the program starts empty.
  for (const Loop& loop : kLoops) zorbel3VdbeAddOp2(loops.get(), loop.opcode, 0, 0);
  loops.ready();
  for (size_t i = 0; i < std::size(kLoops); i++) {
    SCOPED_TRACE(azName[kLoops[i].opcode]);
    EXPECT_EQ(loops->ops[i].p4Kind, P4_STEP_FUNCTION);
    EXPECT_EQ(loops->ops[i].p4.step, kLoops[i].step);
  }
}

// Names are stored as one array of cells, indexed by column plus kind times column count. With 2
// columns, kind 1 of column 1 lands at 1 + 1 * 2 = 3, and cell 2 stays NULL because kind 1 of
// column 0 is never set.
TEST_F(BuilderTest, ResultColumnNames) {
  Program program(db_);
  zorbel3VdbeSetNumCols(program.get(), 2);
  ASSERT_EQ(program->resultColumnCount, 2);
  ASSERT_EQ(zorbel3VdbeSetColName(program.get(), 0, 0, "id", ZORBEL_STATIC), ZORBEL_OK);
  ASSERT_EQ(zorbel3VdbeSetColName(program.get(), 1, 0, "name", ZORBEL_TRANSIENT), ZORBEL_OK);
  ASSERT_EQ(zorbel3VdbeSetColName(program.get(), 1, 1, "TEXT", ZORBEL_STATIC), ZORBEL_OK);
  EXPECT_EQ(describe(&program->columnNames[0]), "TEXT:id");
  EXPECT_EQ(describe(&program->columnNames[1]), "TEXT:name");
  EXPECT_EQ(describe(&program->columnNames[2]), "NULL");
  EXPECT_EQ(describe(&program->columnNames[3]), "TEXT:TEXT");
  // Changing the column count changes where each kind begins, so the array is built anew and names
  // have to be set again.
  zorbel3VdbeSetNumCols(program.get(), 3);  // the old names are released
  EXPECT_EQ(program->resultColumnCount, 3);
  EXPECT_EQ(describe(&program->columnNames[0]), "NULL");
}

// List links must stay with each object, since its neighbours point at its address; swapping them
// would corrupt the connection's list. The SQL text likewise stays with its own statement.
TEST_F(BuilderTest, SwapExchangesContentButNotLinksOrSql) {
  Program a(db_);
  Program b(db_);
  // The text is allocated from the connection because the program owns it and releases it when
  // deleted.
  a->sql = zorbel3DbStrDup(db_, "select a");
  b->sql = zorbel3DbStrDup(db_, "select b");
  a->prepareV2 = 1;
  zorbel3VdbeAddOp0(a.get(), OP_Halt);
  zorbel3VdbeAddOp0(b.get(), OP_Noop);
  zorbel3VdbeAddOp0(b.get(), OP_Noop);
  Vdbe* aNext = a->next;
  Vdbe* bNext = b->next;
  zorbel3VdbeSwap(a.get(), b.get());
  EXPECT_EQ(a->opCount, 2);
  EXPECT_EQ(b->opCount, 1);
  EXPECT_STREQ(a->sql, "select a");
  EXPECT_STREQ(b->sql, "select b");
  EXPECT_EQ(a->next, aNext);
  EXPECT_EQ(b->next, bNext);
  // Only one program had the flag set before the swap, so equality here shows that the swap leaves
  // both with the same setting.
  EXPECT_EQ(b->prepareV2, a->prepareV2);
  // The builders follow their programs' contents.
  a->parse = &a.builder();
  // Locals are destroyed in reverse order, so b and its builder go before a. A pointer to b's
  // builder left in a would dangle by then.
  b->parse = &b.builder();
}

// ParseSchema takes over its WHERE text and marks every database as used; an
// unshared database never joins the lock mask. While out of memory the text
// is freed at once (the fixture's balance check catches a leak).
TEST_F(BuilderTest, ParseSchemaOpMarksEveryDatabaseUsed) {
  {
    Program program(db_);
    zorbel3VdbeAddParseSchemaOp(program.get(), 0, zorbel3DbStrDup(db_, "type='table'"));
    ASSERT_EQ(program->opCount, 1);
    EXPECT_EQ(program->ops[0].opcode, OP_ParseSchema);
    EXPECT_EQ(program->ops[0].p1, 0);
    EXPECT_EQ(program->ops[0].p4Kind, P4_TEXT_OWNED);
    EXPECT_STREQ(program->ops[0].p4.text, "type='table'");
    // One bit per attached database: with two databases this is (1 << 2) - 1 = 3, bits 0 and 1.
    EXPECT_EQ(program->btreeMask, (uint32_t{1} << db_->dbCount) - 1);
    EXPECT_EQ(program->lockMask, 0u);
  }
  // Small requests could otherwise be served from lookaside and never reach the allocator whose
  // calls are counted.
  zorbel3LookasideDisable(db_);
  {
    Program program(db_);
    char* where = zorbel3DbStrDup(db_, "name='x'");
    ASSERT_NE(where, nullptr);
    // Armed only after the program and the text exist, so the first allocation to fail is the one
    // made while adding the instruction.
    zorbel::test::FailAllocationAt(1);  // the instruction array
    zorbel3VdbeAddParseSchemaOp(program.get(), 0, where);
    // With no instruction added, nothing in the program can hold the text, so the call itself has
    // to dispose of it.
    EXPECT_EQ(program->opCount, 0);
  }
  clearFault();
  zorbel3LookasideEnable(db_);
}

// The stored state is the argument plus one: 0 gives 1 and 1 gives 2. The second call overwrites
// the first mark.
TEST_F(BuilderTest, ExpireMarksEveryProgram) {
  Program a(db_);
  Program b(db_);
  zorbel3ExpirePreparedStatements(db_, 0);
  EXPECT_EQ(a->expired, 1);
  EXPECT_EQ(b->expired, 1);
  zorbel3ExpirePreparedStatements(db_, 1);
  EXPECT_EQ(a->expired, 2);
}

// Builds a program that owns one of each kind of P4, makes it ready and
// deletes it; every allocation fails in turn. Each attempt must leave the
// connection out of memory (or succeed) and give back all memory.
TEST_F(BuilderTest, AllocationFailureAtEveryStepOfBuildingLeaksNothing) {
  zorbel3LookasideDisable(db_);  // every allocation reaches the allocator
  bool succeeded = false;
  // Each round fails a later allocation, and the first round that finishes with no failure ends
  // the loop. The bound of 200 only stops a build that never succeeds. Memory is compared once in
  // TearDown, so a leak is reported for the whole test and not for a single round.
  for (int n = 1; n < 200 && !succeeded; n++) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    zorbel::test::FailAllocationAt(n);
    {
      Program program(db_, 30);
      Vdbe* v = program.get();
      // Creating the program can be the allocation that fails, and then there is nothing to build
      // on.
      if (v != nullptr) {
        int end = zorbel3VdbeMakeLabel(v);
        zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
        // Fifty rounds make the instruction array grow more than once, and the extra label per
        // round does the same for the label array, so failures in growth are covered along with
        // those in copying P4s.
        for (int i = 0; i < 50; i++) {
          zorbel3VdbeLoadString(v, 1, "some text to copy");
          int64_t wide = i;
          zorbel3VdbeAddOp4Dup8(v, OP_Int64, 0, 2, 0, &wide, P4_INT64_VALUE);
          zorbel3VdbeAddOp2(v, OP_If, 2, end);
          zorbel3VdbeMakeLabel(v);
        }
        Mem* value = zorbel3ValueNew(db_);
        zorbel3VdbeAddOp0(v, OP_Noop);
        // The value is passed on even if adding the Noop just failed. Disposing of it is then up
        // to AppendP4, as the test keeps no pointer to free.
        if (value != nullptr) zorbel3VdbeAppendP4(v, value, P4_VALUE);
        KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db_, 2, 0);
        zorbel3VdbeAddOp4(v, OP_Compare, 1, 2, 2, reinterpret_cast<char*>(keyInfo), P4_KEY_INFO);
        zorbel3VdbeResolveLabel(v, end);
        zorbel3VdbeAddOp0(v, OP_Halt);
        zorbel3VdbeSetNumCols(v, 2);
        zorbel::ignoreResult(zorbel3VdbeSetColName(v, 0, 0, "c", ZORBEL_TRANSIENT));
        program.builder().varCount = 40;
        program.ready();
      }
      // Zero means that no allocation was refused, so this round built the whole program. Stopping
      // here also keeps the deletion at the end of the scope free of injected failures.
      if (zorbel::test::StopFailingAllocations() == 0) {
        EXPECT_FALSE(db_->oomRaised);
        // Init is 1, each round adds a string load, an Int64 and an If, and Noop, Compare and Halt
        // make the last 3: 154 in all.
        EXPECT_EQ(program->opCount, 1 + 50 * 3 + 3);
        succeeded = true;
      } else {
        EXPECT_TRUE(db_->oomRaised);
        if (v != nullptr) {
          // ready() must not set up registers on a half-built program; a count of zero keeps later
          // clean-up from walking cells that do not exist.
          EXPECT_EQ(v->memCount, 0) << "made ready while out of memory";
        }
      }
    }
    // Runs after the program's scope has closed, so the program is deleted while the connection is
    // still marked out of memory, as it would be in real use.
    clearFault();
  }
  zorbel3LookasideEnable(db_);
  // Without this check the test would pass even if every round had failed and no complete build
  // had ever been tried.
  EXPECT_TRUE(succeeded);
}

// --- EXPLAIN ------------------------------------------------------------------

TEST_F(BuilderTest, DisplayP4RendersEveryKind) {
  Program program(db_);
  Vdbe* v = program.get();
  std::vector<std::pair<int, std::string>> expected;
  // Addresses are recorded rather than instruction pointers, because later appends may move the
  // array. Rendering waits until all instructions are in place.
  auto expect = [&](int address, std::string text) {
    expected.emplace_back(address, std::move(text));
  };

  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db_, 2, 0);
  ASSERT_NE(keyInfo, nullptr);
  // A nonzero sort order puts a minus before the collation name, and BINARY is shortened to B.
  keyInfo->sortOrders[0] = 1;
  keyInfo->collations[0] = zorbel3FindCollSeq(db_, ZORBEL_UTF8, "NOCASE", false);
  keyInfo->collations[1] = zorbel3FindCollSeq(db_, ZORBEL_UTF8, "BINARY", false);
  expect(zorbel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, reinterpret_cast<char*>(keyInfo), P4_KEY_INFO),
         "k(2,-NOCASE,B)");
  // Its collation is left unset, which renders as nothing after the comma.
  KeyInfo* plain = zorbel3KeyInfoAlloc(db_, 1, 0);
  ASSERT_NE(plain, nullptr);
  expect(zorbel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, reinterpret_cast<char*>(plain), P4_KEY_INFO),
         "k(1,)");
  expect(zorbel3VdbeAddOp4(
             v, OP_Noop, 0, 0, 0,
             reinterpret_cast<char*>(zorbel3FindCollSeq(db_, ZORBEL_UTF8, "RTRIM", false)),
             P4_COLLATION),
         "(RTRIM)");
  Funcdef* function = zorbel3FindFunction(db_, "MATCH", 2, ZORBEL_UTF8, false);
  ASSERT_NE(function, nullptr);
  expect(zorbel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, reinterpret_cast<char*>(function), P4_FUNCTION),
         "MATCH(2)");
  // A long name is rendered whole while it fits the buffer.
  const std::string longName(80, 'f');
  ASSERT_EQ(zorbel3_create_function(
                db_, longName.c_str(), 1, ZORBEL_UTF8, nullptr,
                [](zorbel3_context*, int, zorbel3_value**) {}, nullptr, nullptr),
            ZORBEL_OK);
  Funcdef* longFunction = zorbel3FindFunction(db_, longName.c_str(), 1, ZORBEL_UTF8, false);
  ASSERT_NE(longFunction, nullptr);
  expect(zorbel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, reinterpret_cast<char*>(longFunction), P4_FUNCTION),
         longName + "(1)");
  int64_t wide = -1234567890123LL;
  expect(zorbel3VdbeAddOp4Dup8(v, OP_Noop, 0, 0, 0, &wide, P4_INT64_VALUE), "-1234567890123");
  expect(zorbel3VdbeAddOp4Int(v, OP_Noop, 0, 0, 0, 17), "17");
  double real = 0.1;
  // The same eight-byte copy serves integers and reals; the kind alone decides how the bytes are
  // read back.
  expect(zorbel3VdbeAddOp4Dup8(v, OP_Noop, 0, 0, 0, &real, P4_REAL_VALUE), "0.1");
  struct ValueCase {
    const char* text;
    int64_t integer;
    int kind;  // 0 text, 1 int, 2 real, 3 null, 4 blob
    std::string expected;
  };
  for (const ValueCase& c : {ValueCase{"txt", 0, 0, "txt"}, ValueCase{nullptr, 9, 1, "9"},
                             ValueCase{nullptr, 0, 2, "2.5"}, ValueCase{nullptr, 0, 3, "NULL"},
                             ValueCase{"b", 0, 4, "(blob)"}}) {
    // A new value starts as NULL, so kind 3 needs no setter below.
    Mem* cell = zorbel3ValueNew(db_);
    ASSERT_NE(cell, nullptr);
    int rc = ZORBEL_OK;
    if (c.kind == 0) rc = zorbel3VdbeMemSetStr(cell, c.text, -1, ZORBEL_UTF8, ZORBEL_STATIC);
    if (c.kind == 1) zorbel3VdbeMemSetInt64(cell, c.integer);
    if (c.kind == 2) zorbel3VdbeMemSetDouble(cell, 2.5);
    // Encoding 0 stores the bytes as a blob, and the length must be given as there is no text
    // terminator to rely on.
    if (c.kind == 4) rc = zorbel3VdbeMemSetStr(cell, c.text, 1, 0, ZORBEL_STATIC);
    ASSERT_EQ(rc, ZORBEL_OK);
    expect(zorbel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, reinterpret_cast<char*>(cell), P4_VALUE),
           c.expected);
  }
  auto* array = static_cast<int*>(zorbel3DbMallocRaw(db_, 4 * sizeof(int)));
  ASSERT_NE(array, nullptr);
  // The first element holds the number of entries after it, so 3 is not rendered itself. The raw
  // allocation is not zeroed, hence all four are set.
  array[0] = 3;
  array[1] = 4;
  array[2] = 0;
  array[3] = -2;
  expect(zorbel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, reinterpret_cast<char*>(array), P4_INT_ARRAY),
         "[4,0,-2]");
  expect(zorbel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, "plain", P4_TEXT_STATIC), "plain");
  expect(zorbel3VdbeAddOp0(v, OP_Noop), "");
  std::string longText(300, 'x');
  // The text is cut to fit the 100-byte buffer: 99 characters and the terminator.
  expect(zorbel3VdbeAddOp4(v, OP_Noop, 0, 0, 0, longText.c_str(), 0), std::string(99, 'x'));

  for (const auto& [address, text] : expected) {
    SCOPED_TRACE("instruction " + std::to_string(address));
    char buffer[100];
    EXPECT_EQ(zorbel3VdbeDisplayP4(db_, &program->ops[address], buffer, sizeof(buffer)), text);
  }
}

TEST_F(BuilderTest, ExplainListsInstructionsThenSubPrograms) {
  Program program(db_, 2);
  // Asking for a listing also raises the 2 registers to ten in ready(), which gives the
  // eight-column row its space.
  program.builder().explain = 1;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 3);
  zorbel3VdbeAddOp4(v, OP_String8, 0, 1, 0, "x", 0);
  // A sub-program with two instructions, referenced twice but listed once.
  auto* sub = static_cast<SubProgram*>(zorbel3DbMallocZero(db_, sizeof(SubProgram)));
  ASSERT_NE(sub, nullptr);
  sub->ops = static_cast<VdbeOp*>(zorbel3DbMallocZero(db_, 2 * sizeof(VdbeOp)));
  ASSERT_NE(sub->ops, nullptr);
  sub->opCount = 2;
  sub->ops[0].opcode = OP_Integer;
  sub->ops[0].p1 = 5;
  sub->ops[1].opcode = OP_Halt;
  // Linking the sub-program to the program makes the program its owner. The two P4s below only
  // refer to it, so it is released once despite both references.
  program->programs = sub;
  zorbel3VdbeAddOp4(v, OP_Program, 0, 0, 0, reinterpret_cast<char*>(sub), P4_PROGRAM);
  zorbel3VdbeAddOp4(v, OP_Program, 0, 0, 0, reinterpret_cast<char*>(sub), P4_PROGRAM);
  zorbel3VdbeAddOp2(v, OP_Halt, 0, 0);
  // Applies to the last instruction added, the Halt at address 4, whose P5 is listed in
  // hexadecimal as 1f.
  zorbel3VdbeChangeP5(v, 0x1f);
  program.ready();
  std::vector<std::string> rows;
  int rc;
  // Instructions are listed in address order and not executed, so the jump in Init has no effect.
  // Sub-program rows continue the numbering after the main program: its two instructions follow
  // address 4 as 5 and 6.
  while ((rc = program.run()) == ZORBEL_ROW) {
    const Mem* row = program->resultRow;
    std::string line;
    for (int i = 0; i < 8; i++) {
      if (i > 0) line += '|';
      line += describe(&row[i]);
    }
    rows.push_back(line);
  }
  EXPECT_EQ(rc, ZORBEL_DONE);
  const std::vector<std::string> expected = {
      "INT:0|TEXT:Init|INT:0|INT:3|INT:0|TEXT:|TEXT:00|NULL",
      "INT:1|TEXT:String8|INT:0|INT:1|INT:0|TEXT:x|TEXT:00|NULL",
      "INT:2|TEXT:Program|INT:0|INT:0|INT:0|TEXT:program|TEXT:00|NULL",
      "INT:3|TEXT:Program|INT:0|INT:0|INT:0|TEXT:program|TEXT:00|NULL",
      "INT:4|TEXT:Halt|INT:0|INT:0|INT:0|TEXT:|TEXT:1f|NULL",
      "INT:5|TEXT:Integer|INT:5|INT:0|INT:0|TEXT:|TEXT:00|NULL",
      "INT:6|TEXT:Halt|INT:0|INT:0|INT:0|TEXT:|TEXT:00|NULL",
  };
  EXPECT_EQ(rows, expected);
}

// Mode 2 returns one row per Explain instruction, made of its P1, P2, P3 and P4 text, and skips
// the rest. The second one, with operands 1, 0 and 2, becomes "INT:1|INT:0|INT:2|TEXT:SEARCH TABLE
// u".
TEST_F(BuilderTest, ExplainQueryPlanListsOnlyExplainInstructions) {
  Program program(db_, 2);
  program.builder().explain = 2;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp4(v, OP_Explain, 0, 0, 0, "SCAN TABLE t", 0);
  zorbel3VdbeAddOp2(v, OP_Integer, 1, 1);
  zorbel3VdbeAddOp4(v, OP_Explain, 1, 0, 2, "SEARCH TABLE u", 0);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  std::vector<std::string> rows;
  int rc;
  while ((rc = program.run()) == ZORBEL_ROW) {
    const Mem* row = program->resultRow;
    rows.push_back(describe(&row[0]) + "|" + describe(&row[1]) + "|" + describe(&row[2]) + "|" +
                   describe(&row[3]));
  }
  EXPECT_EQ(rc, ZORBEL_DONE);
  EXPECT_EQ(rows, (std::vector<std::string>{"INT:0|INT:0|INT:0|TEXT:SCAN TABLE t",
                                            "INT:1|INT:0|INT:2|TEXT:SEARCH TABLE u"}));
}

TEST_F(BuilderTest, ExplainStopsWhenInterrupted) {
  Program program(db_, 2);
  program.builder().explain = 1;
  zorbel3VdbeAddOp2(program.get(), OP_Init, 0, 1);
  zorbel3VdbeAddOp0(program.get(), OP_Halt);
  program.ready();
  ASSERT_EQ(program.run(), ZORBEL_ROW);
  // Set between two rows while Halt is still to be listed, so the next call would return a row if
  // the flag were not checked.
  db_->interrupted = 1;
  // The call itself returns the general error; the specific code is kept in the program's rc.
  EXPECT_EQ(program.run(), ZORBEL_ERROR);
  EXPECT_EQ(program->rc, ZORBEL_INTERRUPT);
  EXPECT_EQ(program.error(), "interrupted");
  db_->interrupted = 0;
}

}  // namespace
