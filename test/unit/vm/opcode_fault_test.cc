// The cursor, record, write and sub-program opcodes under faults: one
// workload program (rows with overflow text inserted into a table and an
// index, a scan through the index with deferred seeks, a trigger frame per
// row, a delete) run with the Nth allocation failing for every N until it
// succeeds, and on a file whose Nth I/O call fails for every N. Each failure
// must end with the right code, memory balanced and the data as it was
// before the workload (or, past the commit point, as after it).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test/support/fault_vfs.h"
#include "test/unit/vm/opcode_test_util.h"
#include "zorbel3/schema/schema.h"

namespace optest {
namespace {

constexpr int kRows = 30;

class OpcodeFaultTest : public OpcodeTest {
 protected:
  void SetUp() override {
    OpcodeTest::SetUp();
    keyInfo_ = zorbel3KeyInfoAlloc(db_, 1, 1);
    ASSERT_NE(keyInfo_, nullptr);
  }
  void TearDown() override {
    zorbel3KeyInfoUnref(keyInfo_);
    OpcodeTest::TearDown();
  }

  // The workload: inserts kRows rows (every 7th with 1500 bytes of text)
  // into the table and (name, rowid) into the index, calls a trigger frame
  // per row that counts it in r20 of the caller, then scans the index with
  // deferred seeks summing the numbers, sorts the names through a sorter,
  // deletes the rows with even numbers and returns (rows left, sum, trigger
  // calls, names sorted).
  std::unique_ptr<Program> workload() {
    auto program = std::make_unique<Program>(db_, 30);
    program->builder().cursorCount = 3;
    Vdbe* v = program->get();
    static int token = 0;
    // The "trigger": r20 of the top-level program grows by its parameter.
    auto* ops = static_cast<VdbeOp*>(zorbel3DbMallocZero(db_, 4 * sizeof(VdbeOp)));
    auto* sub = static_cast<SubProgram*>(zorbel3DbMallocZero(db_, sizeof(SubProgram)));
    EXPECT_NE(ops, nullptr);
    EXPECT_NE(sub, nullptr);
    ops[0].opcode = OP_Init;
    ops[0].p2 = 1;
    ops[1].opcode = OP_Param;  // r1 = the caller's r20 + 1 (MemMax on the outermost)
    ops[1].p1 = 0;
    ops[1].p2 = 1;
    ops[2].opcode = OP_MemMax;
    ops[2].p1 = 20;
    ops[2].p2 = 1;
    ops[3].opcode = OP_Halt;
    sub->ops = ops;
    sub->opCount = 4;
    sub->memCount = 2;
    sub->token = &token;
    sub->next = v->programs;
    v->programs = sub;

    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
    zorbel3VdbeAddOp4Int(v, OP_OpenWrite, 0, static_cast<int>(table_), 0, 2);
    zorbel3VdbeAddOp4(v, OP_OpenWrite, 1, static_cast<int>(index_), 0,
                      reinterpret_cast<char*>(zorbel3KeyInfoRef(keyInfo_)), P4_KEY_INFO);
    zorbel3VdbeAddOp2(v, OP_Integer, 0, 20);
    zorbel3VdbeAddOp2(v, OP_Integer, 1, 2);  // the row number
    int top = zorbel3VdbeCurrentAddr(v);
    // The name: "k<number>", padded to 1500 bytes for every 7th row.
    zorbel3VdbeLoadString(v, 5, "k");
    zorbel3VdbeAddOp3(v, OP_Concat, 2, 5, 1);
    zorbel3VdbeAddOp2(v, OP_Integer, 7, 6);
    zorbel3VdbeAddOp3(v, OP_Remainder, 6, 2, 7);
    int plain = zorbel3VdbeAddOp3(v, OP_If, 7, 0, 0);
    zorbel3VdbeLoadString(v, 8, std::string(1500, 'p').c_str());
    zorbel3VdbeAddOp3(v, OP_Concat, 8, 1, 1);
    zorbel3VdbeJumpHere(v, plain);
    zorbel3VdbeAddOp3(v, OP_MakeRecord, 1, 2, 3);
    zorbel3VdbeAddOp2(v, OP_NewRowid, 0, 4);
    zorbel3VdbeAddOp3(v, OP_Insert, 0, 3, 4);
    zorbel3VdbeChangeP5(v, 0x01);
    zorbel3VdbeAddOp2(v, OP_SCopy, 4, 9);
    zorbel3VdbeAddOp2(v, OP_SCopy, 1, 8);
    zorbel3VdbeAddOp3(v, OP_MakeRecord, 8, 2, 3);
    zorbel3VdbeAddOp4Int(v, OP_IdxInsert, 1, 3, 8, 2);
    zorbel3VdbeAddOp2(v, OP_SCopy, 20, 10);
    zorbel3VdbeAddOp2(v, OP_AddImm, 10, 1);
    zorbel3VdbeAddOp3(v, OP_Program, 10, 0, 21);
    zorbel3VdbeAppendP4(v, sub, P4_PROGRAM);
    zorbel3VdbeAddOp2(v, OP_AddImm, 2, 1);
    zorbel3VdbeAddOp2(v, OP_Integer, kRows, 6);
    zorbel3VdbeAddOp3(v, OP_Le, 6, top, 2);
    // The scan: sum the numbers through the index and the table.
    zorbel3VdbeAddOp2(v, OP_Integer, 0, 11);
    int rewind = zorbel3VdbeAddOp1(v, OP_Rewind, 1);
    int scan = zorbel3VdbeAddOp3(v, OP_Seek, 1, 0, 0);
    zorbel3VdbeAddOp3(v, OP_Column, 0, 1, 12);
    zorbel3VdbeAddOp3(v, OP_Add, 12, 11, 11);
    zorbel3VdbeAddOp2(v, OP_Next, 1, scan);
    zorbel3VdbeJumpHere(v, rewind);
    // Sort the names; count them as they come back.
    zorbel3VdbeAddOp4(v, OP_SorterOpen, 2, 2, 0,
                      reinterpret_cast<char*>(zorbel3KeyInfoRef(keyInfo_)), P4_KEY_INFO);
    int rewindNames = zorbel3VdbeAddOp1(v, OP_Rewind, 0);
    int names = zorbel3VdbeAddOp3(v, OP_Column, 0, 0, 8);
    zorbel3VdbeAddOp2(v, OP_Rowid, 0, 9);
    zorbel3VdbeAddOp3(v, OP_MakeRecord, 8, 2, 3);
    zorbel3VdbeAddOp2(v, OP_SorterInsert, 2, 3);
    zorbel3VdbeAddOp2(v, OP_Next, 0, names);
    zorbel3VdbeJumpHere(v, rewindNames);
    zorbel3VdbeAddOp2(v, OP_Integer, 0, 16);
    int sorted = zorbel3VdbeAddOp1(v, OP_SorterSort, 2);
    int next = zorbel3VdbeAddOp3(v, OP_SorterData, 2, 3, 0);
    zorbel3VdbeAddOp2(v, OP_AddImm, 16, 1);
    zorbel3VdbeAddOp2(v, OP_SorterNext, 2, next);
    zorbel3VdbeJumpHere(v, sorted);
    // Delete the even numbers.
    int rewindTable = zorbel3VdbeAddOp1(v, OP_Rewind, 0);
    int loop = zorbel3VdbeAddOp3(v, OP_Column, 0, 1, 12);
    zorbel3VdbeAddOp2(v, OP_Integer, 2, 6);
    zorbel3VdbeAddOp3(v, OP_Remainder, 6, 12, 7);
    int odd = zorbel3VdbeAddOp3(v, OP_If, 7, 0, 0);
    zorbel3VdbeAddOp2(v, OP_Delete, 0, 0x01);
    zorbel3VdbeChangeP5(v, BTREE_SAVEPOSITION);
    zorbel3VdbeJumpHere(v, odd);
    zorbel3VdbeAddOp2(v, OP_Next, 0, loop);
    zorbel3VdbeJumpHere(v, rewindTable);
    zorbel3VdbeAddOp2(v, OP_Count, 0, 13);
    zorbel3VdbeAddOp2(v, OP_SCopy, 11, 14);
    zorbel3VdbeAddOp2(v, OP_SCopy, 20, 15);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 13, 4);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program->ready();
    return program;
  }

  // "rows|sum|calls" of one run, or "error <code>".
  static std::string runWorkload(Program& program) {
    int rc = program.run();
    if (rc != ZORBEL_ROW) return "error " + std::to_string(program->rc);
    std::string result = describe(program.reg(13)) + "|" + describe(program.reg(14)) + "|" +
                         describe(program.reg(15)) + "|" + describe(program.reg(16));
    rc = program.run();
    if (rc != ZORBEL_DONE) return "error " + std::to_string(program->rc);
    return result;
  }

  // Entries of the table and the index, read in a fresh read transaction.
  std::string contents() {
    Program program(db_, 10);
    program.builder().cursorCount = 2;
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
    zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(table_), 0, 2);
    zorbel3VdbeAddOp4(v, OP_OpenRead, 1, static_cast<int>(index_), 0,
                      reinterpret_cast<char*>(zorbel3KeyInfoRef(keyInfo_)), P4_KEY_INFO);
    zorbel3VdbeAddOp2(v, OP_Count, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Count, 1, 2);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 2);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    std::vector<std::string> rows;
    int rc = runRows(program, 2, &rows);
    if (zorbel3BtreeTxnState(mainBtree()) != TRANS_NONE) {
      EXPECT_EQ(zorbel3BtreeCommit(mainBtree()), ZORBEL_OK);
    }
    if (rc != ZORBEL_DONE || rows.size() != 1) return "error " + std::to_string(program->rc);
    return rows[0];
  }

  KeyInfo* keyInfo_ = nullptr;
  uint32_t table_ = 0;
  uint32_t index_ = 0;
};

// The expected result: 15 rows left (the odd numbers), the sum 1..30 = 465,
// the trigger called once per row, every name sorted.
constexpr const char* kExpected = "INT:15|INT:465|INT:30|INT:30";

TEST_F(OpcodeFaultTest, AllocationFailureAtEveryStep) {
  table_ = createTree();
  index_ = createTree(true);
  const std::string before = contents();
  ASSERT_EQ(before, "INT:0|INT:0");
  zorbel3LookasideDisable(db_);
  bool succeeded = false;
  int failures = 0;
  for (int n = 1; n < 5000 && !succeeded; n++) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    std::unique_ptr<Program> program = workload();
    ASSERT_FALSE(db_->oomRaised);
    zorbel::test::FailAllocationAt(n);
    std::string result = runWorkload(*program);
    const int injected = zorbel::test::StopFailingAllocations();
    if (injected == 0) {
      EXPECT_EQ(result, kExpected);
      succeeded = true;
    } else if (result == kExpected) {
      // A failure a lower layer absorbs (a spill or a journal write in
      // memory retried or given up without harm): the run is complete.
      program.reset();
      clearFault();
      ASSERT_EQ(zorbel3BtreeRollback(mainBtree(), ZORBEL_OK, false), ZORBEL_OK);
      ASSERT_EQ(contents(), before);
    } else {
      failures++;
      // The page cache reports its allocation failures as the I/O code
      // for out of memory, which the connection also takes as out of memory.
      EXPECT_TRUE(result == "error " + std::to_string(ZORBEL_NOMEM) ||
                  result == "error " + std::to_string(ZORBEL_IOERR_NOMEM))
          << result;
      program.reset();
      clearFault();
      ASSERT_EQ(zorbel3BtreeRollback(mainBtree(), ZORBEL_OK, false), ZORBEL_OK);
      ASSERT_EQ(contents(), before);
    }
    program.reset();
    clearFault();
  }
  zorbel3LookasideEnable(db_);
  EXPECT_TRUE(succeeded);
  EXPECT_GT(failures, 20) << "the workload allocates on many paths";
  commit();
  EXPECT_EQ(contents(), "INT:15|INT:30");
}

// The same workload on a file of 512-byte pages with a tiny cache, each
// I/O call failing in turn (the commit included).
class OpcodeIoFaultTest : public OpcodeFaultTest {
 protected:
  void openFaultyMain() {
    closeMain();
    Btree* btree = nullptr;
    ASSERT_EQ(zorbel3BtreeOpen(vfs_.vfs(), "test.db\0", db_, &btree, 0,
                               ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB),
              ZORBEL_OK);
    int rc = zorbel3BtreeSetPageSize(btree, 512, 0, false);
    ASSERT_TRUE(rc == ZORBEL_OK || rc == ZORBEL_READONLY);
    zorbel3BtreeSetCacheSize(btree, 8);
    db_->dbs[0].btree = btree;
    // The catalog of a file lives with its B-tree.
    db_->dbs[0].schema = zorbel3SchemaGet(db_, btree);
    ASSERT_NE(db_->dbs[0].schema, nullptr);
  }
  void closeMain() {
    if (mainBtree() == nullptr) return;
    ASSERT_EQ(zorbel3BtreeClose(mainBtree()), ZORBEL_OK);
    db_->dbs[0].btree = nullptr;
    db_->dbs[0].schema = nullptr;
  }
  zorbel::test::FaultVfs vfs_{"opcodes-faultvfs"};
};

TEST_F(OpcodeIoFaultTest, IoFailureAtEveryCall) {
  openFaultyMain();
  table_ = createTree();
  index_ = createTree(true);
  const std::string before = contents();
  const std::string after = "INT:15|INT:30";
  closeMain();
  const std::vector<unsigned char> image = vfs_.Content("test.db");
  bool succeeded = false;
  int failures = 0;
  for (int n = 1; n < 3000 && !succeeded; n++) {
    SCOPED_TRACE("failing I/O call " + std::to_string(n));
    // Every run starts from the file as it was, with a cold cache.
    closeMain();
    vfs_.SetContent("test.db", image);
    vfs_.Remove("test.db-journal");
    openFaultyMain();
    std::unique_ptr<Program> program = workload();
    vfs_.FailAt(n);
    const std::string result = runWorkload(*program);
    const int commitRc = result == kExpected ? zorbel3BtreeCommit(mainBtree()) : ZORBEL_ERROR;
    const bool fired = vfs_.faultFired();
    vfs_.FailAt(0);
    program.reset();
    if (!fired) {
      EXPECT_EQ(result, kExpected);
      EXPECT_EQ(commitRc, ZORBEL_OK);
      succeeded = true;
      break;
    }
    failures++;
    if (result != kExpected) {
      ASSERT_EQ(result.rfind("error ", 0), 0u);
      const int code = std::stoi(result.substr(6));
      EXPECT_TRUE((code & 0xFF) == ZORBEL_IOERR || code == ZORBEL_CANTOPEN ||
                  code == ZORBEL_CORRUPT)
          << code;
    }
    if (commitRc != ZORBEL_OK) {
      zorbel::ignoreResult(zorbel3BtreeRollback(mainBtree(), ZORBEL_OK, false));  // may fail too
    }
    // Reopened (recovering a hot journal if one was left), the file holds
    // the state before the workload, or after it when the commit got
    // through.
    closeMain();
    openFaultyMain();
    const std::string now = contents();
    EXPECT_TRUE(now == before || now == after) << now;
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(failures, 10) << "the workload reads and writes the file";
}

}  // namespace
}  // namespace optest
