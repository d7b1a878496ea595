// Transaction, savepoint, cookie, expiry, lock, page-count, journal-mode,
// checkpoint, vacuum and tree-maintenance opcodes on real B-trees: the
// messages of BEGIN/COMMIT/ROLLBACK misuse, savepoints that undo exactly
// their part, the schema-cookie check, busy retries between two
// connections, statement journals, and shared-cache table locks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test/unit/vm/opcode_test_util.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/schema/schema.h"

namespace optest {
namespace {

using Rows = std::vector<std::string>;

// Runs a one-instruction program (after Init) and returns its result code;
// `message` receives its error message.
int runOne(zorbel3* db, int opcode, int p1, int p2, int p3, const char* p4 = nullptr,
           std::string* message = nullptr) {
  Program program(db, 10);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  if (p4 != nullptr) {
    zorbel3VdbeAddOp4(v, opcode, p1, p2, p3, p4, 0);
  } else {
    zorbel3VdbeAddOp3(v, opcode, p1, p2, p3);
  }
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  int rc = program.run();
  if (message != nullptr) *message = program.error();
  if (rc == ZORBEL_ERROR) rc = program->rc;
  return rc;
}

class TxnOpsTest : public OpcodeTest {
 protected:
  int begin(std::string* message = nullptr) {
    return runOne(db_, OP_AutoCommit, 0, 0, 0, nullptr, message);
  }
  int commitStatement(std::string* message = nullptr) {
    return runOne(db_, OP_AutoCommit, 1, 0, 0, nullptr, message);
  }
  int rollbackStatement(std::string* message = nullptr) {
    return runOne(db_, OP_AutoCommit, 1, 1, 0, nullptr, message);
  }
  int savepoint(int operation, const char* name, std::string* message = nullptr) {
    return runOne(db_, OP_Savepoint, operation, 0, 0, name, message);
  }
  // Inserts one row holding `value` without committing.
  void insertOne(uint32_t root, int value) {
    Program program(db_, 10);
    program.builder().cursorCount = 1;
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
    zorbel3VdbeAddOp4Int(v, OP_OpenWrite, 0, static_cast<int>(root), 0, 1);
    zorbel3VdbeAddOp2(v, OP_Integer, value, 1);
    zorbel3VdbeAddOp3(v, OP_MakeRecord, 1, 1, 2);
    zorbel3VdbeAddOp2(v, OP_NewRowid, 0, 3);
    zorbel3VdbeAddOp3(v, OP_Insert, 0, 2, 3);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    ASSERT_EQ(program.run(), ZORBEL_DONE) << program.error();
  }
  // The values of table `root`, read inside the open transaction.
  std::vector<int> values(uint32_t root) {
    Program program(db_, 10);
    program.builder().cursorCount = 1;
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
    zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(root), 0, 1);
    int rewind = zorbel3VdbeAddOp1(v, OP_Rewind, 0);
    int top = zorbel3VdbeAddOp3(v, OP_Column, 0, 0, 1);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    zorbel3VdbeAddOp2(v, OP_Next, 0, top);
    zorbel3VdbeJumpHere(v, rewind);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    std::vector<int> result;
    int rc;
    while ((rc = program.run()) == ZORBEL_ROW) {
      result.push_back(static_cast<int>(program.reg(1)->value.intValue));
    }
    EXPECT_EQ(rc, ZORBEL_DONE) << program.error();
    return result;
  }
};

TEST_F(TxnOpsTest, BeginCommitRollbackMisuse) {
  std::string message;
  EXPECT_EQ(commitStatement(&message), ZORBEL_ERROR);
  EXPECT_EQ(message, "cannot commit - no transaction is active");
  EXPECT_EQ(rollbackStatement(&message), ZORBEL_ERROR);
  EXPECT_EQ(message, "cannot rollback - no transaction is active");
  EXPECT_EQ(begin(), ZORBEL_DONE);
  EXPECT_EQ(db_->autoCommit, 0);
  EXPECT_EQ(begin(&message), ZORBEL_ERROR);
  EXPECT_EQ(message, "cannot start a transaction within a transaction");
  // Another statement still writing keeps COMMIT out.
  db_->writingStmts = 1;
  EXPECT_EQ(commitStatement(&message), ZORBEL_BUSY);
  EXPECT_EQ(message, "cannot commit transaction - SQL statements in progress");
  db_->writingStmts = 0;
  EXPECT_EQ(db_->autoCommit, 0);
  EXPECT_EQ(commitStatement(), ZORBEL_DONE);
  EXPECT_EQ(db_->autoCommit, 1);
}

// COMMIT with deferred foreign-key violations fails without ending the
// transaction; once they are repaired it commits.
TEST_F(TxnOpsTest, CommitWaitsForDeferredViolations) {
  ASSERT_EQ(begin(), ZORBEL_DONE);
  db_->deferredViolations = 2;
  std::string message;
  EXPECT_EQ(commitStatement(&message), ZORBEL_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(db_->autoCommit, 0) << "the transaction stays open";
  db_->deferredViolations = 0;
  EXPECT_EQ(commitStatement(), ZORBEL_DONE);
  EXPECT_EQ(db_->autoCommit, 1);
}

TEST_F(TxnOpsTest, RollbackUndoesTheTransaction) {
  uint32_t root = createTree();
  insertRows(root, {{"i:1"}});
  ASSERT_EQ(begin(), ZORBEL_DONE);
  insertOne(root, 2);
  EXPECT_EQ(values(root), (std::vector<int>{1, 2}));
  EXPECT_EQ(rollbackStatement(), ZORBEL_DONE);
  EXPECT_EQ(db_->autoCommit, 1);
  EXPECT_EQ(values(root), std::vector<int>{1});
  commit();
}

// SAVEPOINT outside a transaction opens one; ROLLBACK TO undoes the changes
// since the savepoint and keeps it; RELEASE of the outermost ends the
// transaction.
TEST_F(TxnOpsTest, SavepointsUndoExactlyTheirPart) {
  uint32_t root = createTree();
  std::string message;
  ASSERT_EQ(savepoint(0, "a"), ZORBEL_DONE);
  EXPECT_EQ(db_->autoCommit, 0);
  EXPECT_EQ(db_->savepointIsTxn, 1);
  EXPECT_EQ(db_->savepointCount, 0);
  insertOne(root, 1);
  ASSERT_EQ(savepoint(0, "B"), ZORBEL_DONE);
  EXPECT_EQ(db_->savepointCount, 1);
  insertOne(root, 2);
  ASSERT_EQ(savepoint(0, "c"), ZORBEL_DONE);
  insertOne(root, 3);
  EXPECT_EQ(values(root), (std::vector<int>{1, 2, 3}));
  // Names compare without regard to case; the newer savepoint c goes too.
  ASSERT_EQ(savepoint(2, "b"), ZORBEL_DONE);
  EXPECT_EQ(values(root), std::vector<int>{1});
  EXPECT_EQ(db_->savepointCount, 1) << "ROLLBACK TO keeps b";
  EXPECT_EQ(savepoint(1, "c", &message), ZORBEL_ERROR);
  EXPECT_EQ(message, "no such savepoint: c");
  insertOne(root, 4);
  ASSERT_EQ(savepoint(1, "b"), ZORBEL_DONE);
  EXPECT_EQ(db_->savepointCount, 0);
  EXPECT_EQ(values(root), (std::vector<int>{1, 4}));
  // Rolling back to the transaction savepoint undoes everything but keeps
  // the transaction.
  ASSERT_EQ(savepoint(2, "a"), ZORBEL_DONE);
  EXPECT_TRUE(values(root).empty());
  EXPECT_EQ(db_->autoCommit, 0);
  insertOne(root, 5);
  ASSERT_EQ(savepoint(1, "a"), ZORBEL_DONE);
  EXPECT_EQ(db_->autoCommit, 1);
  EXPECT_EQ(db_->savepoints, nullptr);
  EXPECT_EQ(db_->savepointIsTxn, 0);
  commit();
  EXPECT_EQ(values(root), std::vector<int>{5});
  commit();
}

// Savepoints still open when the connection closes go with it (the
// fixture checks that memory balances).
TEST_F(TxnOpsTest, OpenSavepointsGoWithTheConnection) {
  ASSERT_EQ(savepoint(0, "outer"), ZORBEL_DONE);
  ASSERT_EQ(savepoint(0, "inner"), ZORBEL_DONE);
  EXPECT_NE(db_->savepoints, nullptr);
}

TEST_F(TxnOpsTest, SavepointsWhileOthersWrite) {
  std::string message;
  db_->writingStmts = 1;
  EXPECT_EQ(savepoint(0, "a", &message), ZORBEL_BUSY);
  EXPECT_EQ(message, "cannot open savepoint - SQL statements in progress");
  db_->writingStmts = 0;
  ASSERT_EQ(savepoint(0, "a"), ZORBEL_DONE);
  db_->writingStmts = 1;
  EXPECT_EQ(savepoint(1, "a", &message), ZORBEL_BUSY);
  EXPECT_EQ(message, "cannot release savepoint - SQL statements in progress");
  db_->writingStmts = 0;
  // A RELEASE of the transaction savepoint with deferred violations pending
  // returns as COMMIT does.
  db_->deferredViolations = 1;
  EXPECT_EQ(savepoint(1, "a", &message), ZORBEL_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(db_->autoCommit, 0);
  db_->deferredViolations = 0;
  EXPECT_EQ(savepoint(1, "a"), ZORBEL_DONE);
  EXPECT_EQ(db_->autoCommit, 1);
}

// Transaction refuses writes when the connection is query-only, checks the
// schema cookie, and opens a statement journal inside a larger transaction.
TEST_F(TxnOpsTest, TransactionChecks) {
  db_->flags |= 0x04000000;  // query only
  EXPECT_EQ(runOne(db_, OP_Transaction, 0, 1, 0), ZORBEL_READONLY);
  EXPECT_EQ(runOne(db_, OP_Transaction, 0, 0, 0), ZORBEL_DONE);
  db_->flags &= ~0x04000000u;
  commit();

  // The cookie: set to 7, read back; a check against another value fails
  // with ZORBEL_SCHEMA and expires the program.
  EXPECT_EQ(runOne(db_, OP_Transaction, 0, 1, 0), ZORBEL_DONE);
  EXPECT_EQ(runOne(db_, OP_SetCookie, 0, 1, 7), ZORBEL_DONE);
  commit();
  Program read(db_, 10);
  Vdbe* v = read.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp3(v, OP_Transaction, 0, 0, 7);
  zorbel3VdbeChangeP5(v, 1);
  zorbel3VdbeAddOp3(v, OP_ReadCookie, 0, 1, 1);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  zorbel3VdbeAddOp0(v, OP_Halt);
  read.ready();
  ASSERT_EQ(read.run(), ZORBEL_ROW) << read.error();
  EXPECT_EQ(describe(read.reg(1)), "INT:7");
  EXPECT_EQ(read.run(), ZORBEL_DONE);
  commit();

  Program stale(db_, 10);
  v = stale.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp3(v, OP_Transaction, 0, 0, 6);
  zorbel3VdbeChangeP5(v, 1);
  zorbel3VdbeAddOp0(v, OP_Halt);
  stale.ready();
  EXPECT_EQ(stale.run(), ZORBEL_ERROR);
  EXPECT_EQ(stale->rc, ZORBEL_SCHEMA);
  EXPECT_EQ(stale.error(), "database schema has changed");
  EXPECT_EQ(stale->expired, 1);
  commit();

  // A multi-write statement that may abort, inside BEGIN: a statement
  // journal (a B-tree savepoint of its own).
  ASSERT_EQ(begin(), ZORBEL_DONE);
  Program journaled(db_, 10);
  journaled.builder().isMultiWrite = 1;
  journaled.builder().mayAbort = 1;
  v = journaled.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 0);
  zorbel3VdbeAddOp0(v, OP_Halt);
  journaled.ready();
  ASSERT_EQ(journaled.run(), ZORBEL_ROW) << journaled.error();
  EXPECT_EQ(journaled->statementId, 1);
  EXPECT_EQ(db_->stmtJournalCount, 1);
  EXPECT_EQ(zorbel3PagerSavepointCount(zorbel3BtreePager(mainBtree())), 1);
  db_->stmtJournalCount = 0;
  EXPECT_EQ(rollbackStatement(), ZORBEL_DONE);
}

TEST_F(TxnOpsTest, ExpireMarksStatements) {
  Program other(db_, 4);
  other.ready();
  EXPECT_EQ(runOne(db_, OP_Expire, 1, 0, 0), ZORBEL_DONE);
  EXPECT_EQ(other->expired, 0) << "P1 = 1 expires only the running program";
  EXPECT_EQ(runOne(db_, OP_Expire, 0, 0, 0), ZORBEL_DONE);
  EXPECT_EQ(other->expired, 1);
}

// CreateTable, CreateIndex, Clear (counting) and Destroy; page counts.
TEST_F(TxnOpsTest, TreeMaintenance) {
  uint32_t root = createTree();
  insertRows(root, {{"i:1"}, {"i:2"}, {"i:3"}});
  Program program(db_, 10);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 10, 1);
  zorbel3VdbeAddOp3(v, OP_Clear, static_cast<int>(root), 0, 1);
  zorbel3VdbeAddOp2(v, OP_CreateIndex, 0, 2);
  zorbel3VdbeAddOp3(v, OP_Destroy, 0, 3, 0);
  zorbel3VdbeAddOp2(v, OP_Pagecount, 0, 4);
  zorbel3VdbeAddOp3(v, OP_MaxPgcnt, 0, 5, 1);  // never below the file's size
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 5);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  // Destroy drops the index just made: its root is P1.
  program->ops[5].p1 = static_cast<int>(root) + 1;
  ASSERT_EQ(program.run(), ZORBEL_ROW) << program.error();
  EXPECT_EQ(describe(program.reg(1)), "INT:13");
  EXPECT_EQ(describe(program.reg(2)), "INT:" + std::to_string(root + 1));
  EXPECT_EQ(describe(program.reg(3)), "INT:0");
  EXPECT_GE(program.reg(4)->value.intValue, 2);
  EXPECT_EQ(program.reg(5)->value.intValue, program.reg(4)->value.intValue);
  EXPECT_EQ(program->changeCount, 3);
  EXPECT_EQ(program.run(), ZORBEL_DONE);
  commit();
  EXPECT_TRUE(scanTable(root, 1).empty());
  // Destroy while another statement reads the connection is refused.
  db_->readingStmts = 3;
  EXPECT_EQ(runOne(db_, OP_Destroy, static_cast<int>(root), 1, 0), ZORBEL_LOCKED);
  db_->readingStmts = 0;
  commit();
}

TEST_F(TxnOpsTest, JournalModeCheckpointAndVacuum) {
  struct Case {
    int mode;
    const char* expected;
  };
  // An in-memory database keeps its memory journal.
  for (const Case& c : {Case{-1, "memory"}, Case{5, "memory"}, Case{0, "memory"}, Case{2, "off"},
                        Case{4, "memory"}}) {
    SCOPED_TRACE(c.mode);
    Program program(db_, 10);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp3(v, OP_JournalMode, 0, 1, c.mode);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    ASSERT_EQ(program.run(), ZORBEL_ROW) << program.error();
    EXPECT_EQ(describe(program.reg(1)), std::string("TEXT:") + c.expected);
    EXPECT_EQ(program.run(), ZORBEL_DONE);
  }
  // No write-ahead log: nothing to checkpoint.
  Program checkpoint(db_, 10);
  Vdbe* v = checkpoint.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp3(v, OP_Checkpoint, 0, 0, 1);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 3);
  zorbel3VdbeAddOp0(v, OP_Halt);
  checkpoint.ready();
  Rows rows;
  EXPECT_EQ(runRows(checkpoint, 3, &rows), ZORBEL_DONE);
  EXPECT_EQ(rows, Rows{"INT:0|INT:-1|INT:-1"});

  std::string message;
  ASSERT_EQ(begin(), ZORBEL_DONE);
  EXPECT_EQ(runOne(db_, OP_Vacuum, 0, 0, 0, nullptr, &message), ZORBEL_ERROR);
  EXPECT_EQ(message, "cannot VACUUM from within a transaction");
  EXPECT_EQ(rollbackStatement(), ZORBEL_DONE);
}

// IncrVacuum moves pages of an incremental auto-vacuum database until none
// is free; IntegrityCk reports what is wrong with the trees it is given and
// counts it against the allowance.
TEST_F(TxnOpsTest, IncrementalVacuumAndIntegrityCheck) {
  ASSERT_EQ(zorbel3BtreeSetAutoVacuum(mainBtree(), 2), ZORBEL_OK);
  uint32_t root = createTree();
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 40; i++)
    rows.push_back({"t:" + std::string(900, static_cast<char>('a' + i % 26))});
  insertRows(root, rows);
  auto pageCount = [&]() {
    Program program(db_, 10);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
    zorbel3VdbeAddOp2(v, OP_Pagecount, 0, 1);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    EXPECT_EQ(program.run(), ZORBEL_ROW);
    int64_t pages = program.reg(1)->value.intValue;
    EXPECT_EQ(program.run(), ZORBEL_DONE);
    commit();
    return pages;
  };
  const int64_t full = pageCount();
  EXPECT_EQ(runOne(db_, OP_Transaction, 0, 1, 0), ZORBEL_DONE);
  EXPECT_EQ(runOne(db_, OP_Clear, static_cast<int>(root), 0, 0), ZORBEL_DONE);
  commit();
  EXPECT_EQ(pageCount(), full) << "an incremental database keeps its free pages";

  Program vacuum(db_, 10);
  Vdbe* v = vacuum.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 0, 1);
  int top = zorbel3VdbeAddOp2(v, OP_IncrVacuum, 0, 0);
  zorbel3VdbeAddOp2(v, OP_AddImm, 1, 1);
  zorbel3VdbeAddOp2(v, OP_Goto, 0, top);
  zorbel3VdbeJumpHere(v, top);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  zorbel3VdbeAddOp0(v, OP_Halt);
  vacuum.ready();
  ASSERT_EQ(vacuum.run(), ZORBEL_ROW) << vacuum.error();
  const int64_t steps = vacuum.reg(1)->value.intValue;
  EXPECT_GT(steps, 0);
  EXPECT_EQ(vacuum.run(), ZORBEL_DONE);
  commit();
  EXPECT_LT(pageCount(), full);

  // The trees check out; a root that is no tree page is reported.
  struct Case {
    std::vector<int> roots;
    bool clean;
  };
  for (const Case& c : {Case{{1, static_cast<int>(root)}, true}, Case{{1, 9999}, false}}) {
    SCOPED_TRACE(c.clean ? "clean" : "broken");
    Program check(db_, 10);
    v = check.get();
    auto* array = static_cast<int*>(zorbel3DbMallocRaw(db_, sizeof(int) * (c.roots.size() + 1)));
    ASSERT_NE(array, nullptr);
    array[0] = static_cast<int>(c.roots.size());
    for (size_t i = 0; i < c.roots.size(); i++) array[i + 1] = c.roots[i];
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
    zorbel3VdbeAddOp2(v, OP_Integer, 100, 2);
    zorbel3VdbeAddOp4(v, OP_IntegrityCk, 1, static_cast<int>(c.roots.size()), 2,
                      reinterpret_cast<char*>(array), P4_INT_ARRAY);
    zorbel3VdbeChangeP5(v, 0);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 2);
    zorbel3VdbeAddOp0(v, OP_Halt);
    check.ready();
    ASSERT_EQ(check.run(), ZORBEL_ROW) << check.error();
    if (c.clean) {
      EXPECT_EQ(describe(check.reg(1)), "NULL");
      EXPECT_EQ(describe(check.reg(2)), "INT:100");
    } else {
      EXPECT_NE(check.reg(1)->flags & CELL_TEXT, 0) << describe(check.reg(1));
      EXPECT_LT(check.reg(2)->value.intValue, 100);
    }
    EXPECT_EQ(check.run(), ZORBEL_DONE);
    commit();
  }
}

// The catalog opcodes over a loaded catalog: Transaction resets a catalog
// whose file cookie moved under it, the Drop opcodes remove objects, and
// ParseSchema reads catalog rows back in.
class CatalogOpsTest : public TxnOpsTest {
 protected:
  void SetUp() override {
    TxnOpsTest::SetUp();
    root_ = createTree();
    insertRows(
        1, {{"t:table", "t:t1", "t:t1", "i:" + std::to_string(root_), "t:CREATE TABLE t1(a, b)"}});
    // The catalog row was written behind the catalog's back: one cookie
    // change makes it read the file again.
    EXPECT_EQ(runOne(db_, OP_Transaction, 0, 1, 0), ZORBEL_DONE);
    EXPECT_EQ(runOne(db_, OP_SetCookie, 0, 1, 1), ZORBEL_DONE);
    commit();
    char* message = nullptr;
    ASSERT_EQ(zorbel3Init(db_, &message), ZORBEL_OK) << (message != nullptr ? message : "");
    zorbel3DbFree(db_, message);
    ASSERT_NE(zorbel3FindTable(db_, "t1", "main"), nullptr);
  }
  uint32_t root_ = 0;
};

TEST_F(CatalogOpsTest, TransactionResetsACatalogTheFileLeftBehind) {
  Schema* schema = db_->dbs[0].schema;
  ASSERT_NE(schema->flags & kSchemaLoaded, 0);
  // Another writer moved the cookie: the loaded catalog is stale.
  ASSERT_EQ(zorbel3BtreeBeginTrans(mainBtree(), 1), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeUpdateMeta(mainBtree(), 1, 5), ZORBEL_OK);
  commit();
  const int generation = schema->generation;
  Program program(db_, 10);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp4Int(v, OP_Transaction, 0, 0, 1, generation);
  zorbel3VdbeChangeP5(v, 1);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  EXPECT_EQ(program.run(), ZORBEL_ERROR);
  EXPECT_EQ(program->rc, ZORBEL_SCHEMA);
  EXPECT_EQ(schema->flags & kSchemaLoaded, 0) << "the catalog is read again";
  EXPECT_NE(schema->generation, generation);
  commit();
}

TEST_F(CatalogOpsTest, DropOpcodesRemoveObjects) {
  EXPECT_EQ(runOne(db_, OP_DropTable, 0, 0, 0, "t1"), ZORBEL_DONE);
  EXPECT_EQ(zorbel3FindTable(db_, "t1", "main"), nullptr);
  EXPECT_NE(db_->flags & kFlagSchemaChanged, 0u);
  db_->flags &= ~kFlagSchemaChanged;
}

TEST_F(CatalogOpsTest, ParseSchemaReadsRowsBackIn) {
  EXPECT_EQ(runOne(db_, OP_DropTable, 0, 0, 0, "t1"), ZORBEL_DONE);
  std::string message;
  EXPECT_EQ(runOne(db_, OP_ParseSchema, 0, 0, 0, "tbl_name='t1'", &message), ZORBEL_DONE)
      << message;
  EXPECT_NE(zorbel3FindTable(db_, "t1", "main"), nullptr);
  commit();
}

// A catalog query that fails leaves no half-read catalog: every catalog is
// reset and the statement fails.
TEST_F(CatalogOpsTest, ParseSchemaFailureResetsEveryCatalog) {
  std::string message;
  EXPECT_NE(runOne(db_, OP_ParseSchema, 0, 0, 0, "((( no such thing", &message), ZORBEL_DONE);
  EXPECT_EQ(db_->dbs[0].schema->flags & kSchemaLoaded, 0);
  EXPECT_EQ(zorbel3FindTable(db_, "t1", "main"), nullptr);
  EXPECT_EQ(db_->initState.busy, 0);
}

// Two connections on one file: a write transaction on a file another
// connection holds exclusively is busy, and the step can be retried from the
// same instruction once the other commits. The journal mode of a file
// database changes between the rollback-journal modes.
class TwoConnectionTest : public OpcodeTest {
 protected:
  void SetUp() override {
    OpcodeTest::SetUp();
    path_ = testing::TempDir() + "opcodes_two.db";
    std::remove(path_.c_str());
    for (zorbel3** db : {&first_, &second_}) {
      ASSERT_EQ(zorbel3_open_v2(
                    path_.c_str(), db,
                    ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_SHAREDCACHE, nullptr),
                ZORBEL_OK);
    }
  }
  void TearDown() override {
    for (zorbel3* db : {first_, second_}) {
      db->activeStmts = 0;
      EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
    }
    std::remove(path_.c_str());
    OpcodeTest::TearDown();
  }
  std::string path_;
  zorbel3* first_ = nullptr;
  zorbel3* second_ = nullptr;
};

TEST_F(TwoConnectionTest, TableLocksOfTheSharedCache) {
  // Both connections share one cache: a write lock on table 2 by the first
  // keeps the second from reading it.
  Program writer(first_, 10);
  Vdbe* v = writer.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
  zorbel3VdbeAddOp4(v, OP_TableLock, 0, 2, 1, "t1", 0);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 0);
  zorbel3VdbeAddOp0(v, OP_Halt);
  writer.ready();
  ASSERT_EQ(writer.run(), ZORBEL_ROW) << writer.error();

  Program reader(second_, 10);
  v = reader.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
  zorbel3VdbeAddOp4(v, OP_TableLock, 0, 2, 0, "t1", 0);
  zorbel3VdbeAddOp0(v, OP_Halt);
  reader.ready();
  EXPECT_EQ(reader.run(), ZORBEL_ERROR);
  EXPECT_EQ(reader->rc, ZORBEL_LOCKED_SHAREDCACHE);
  EXPECT_EQ(reader.error(), "database table is locked: t1");
  EXPECT_EQ(zorbel3BtreeRollback(second_->dbs[0].btree, ZORBEL_OK, false), ZORBEL_OK);
  // A read lock is not taken while reading uncommitted data.
  second_->flags |= 0x00004000;
  Program uncommitted(second_, 10);
  v = uncommitted.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
  zorbel3VdbeAddOp4(v, OP_TableLock, 0, 2, 0, "t1", 0);
  zorbel3VdbeAddOp0(v, OP_Halt);
  uncommitted.ready();
  EXPECT_EQ(uncommitted.run(), ZORBEL_DONE) << uncommitted.error();
  EXPECT_EQ(zorbel3BtreeRollback(second_->dbs[0].btree, ZORBEL_OK, false), ZORBEL_OK);
  EXPECT_EQ(writer.run(), ZORBEL_DONE);
  EXPECT_EQ(zorbel3BtreeCommit(first_->dbs[0].btree), ZORBEL_OK);
}

class TwoFileConnectionTest : public OpcodeTest {
 protected:
  void SetUp() override {
    OpcodeTest::SetUp();
    path_ = testing::TempDir() + "opcodes_busy.db";
    std::remove(path_.c_str());
    for (zorbel3** db : {&first_, &second_}) {
      ASSERT_EQ(
          zorbel3_open_v2(path_.c_str(), db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
          ZORBEL_OK);
    }
  }
  void TearDown() override {
    for (zorbel3* db : {first_, second_}) {
      db->activeStmts = 0;
      EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
    }
    std::remove(path_.c_str());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
    OpcodeTest::TearDown();
  }
  std::string path_;
  zorbel3* first_ = nullptr;
  zorbel3* second_ = nullptr;
};

TEST_F(TwoFileConnectionTest, BusyTransactionsAreRetried) {
  EXPECT_EQ(runOne(first_, OP_Transaction, 0, 2, 0), ZORBEL_DONE);  // exclusive, kept open
  Program program(second_, 10);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  int transaction = zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 5, 1);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  EXPECT_EQ(program.run(), ZORBEL_BUSY);
  EXPECT_EQ(program->pc, transaction) << "the step stops on the instruction";
  EXPECT_EQ(program->magic, kVdbeMagicRun) << "not halted";
  EXPECT_EQ(zorbel3BtreeCommit(first_->dbs[0].btree), ZORBEL_OK);
  EXPECT_EQ(zorbel3VdbeExec(program.get()), ZORBEL_ROW);
  EXPECT_EQ(describe(program.reg(1)), "INT:5");
  EXPECT_EQ(program.run(), ZORBEL_DONE);
  EXPECT_EQ(zorbel3BtreeRollback(second_->dbs[0].btree, ZORBEL_OK, false), ZORBEL_OK);

  // Into WAL from within a transaction: refused.
  std::string message;
  EXPECT_EQ(runOne(second_, OP_AutoCommit, 0, 0, 0), ZORBEL_DONE);
  EXPECT_EQ(runOne(second_, OP_JournalMode, 0, 1, 5, nullptr, &message), ZORBEL_ERROR);
  EXPECT_EQ(message, "cannot change into wal mode from within a transaction");
  EXPECT_EQ(runOne(second_, OP_AutoCommit, 1, 1, 0), ZORBEL_DONE);
  // A file database changes between every mode, into WAL and out again.
  struct Case {
    int mode;
    const char* expected;
  };
  for (const Case& c : {Case{1, "persist"}, Case{3, "truncate"}, Case{5, "wal"}, Case{-1, "wal"},
                        Case{0, "delete"}, Case{-1, "delete"}}) {
    SCOPED_TRACE(c.mode);
    Program mode(second_, 10);
    v = mode.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp3(v, OP_JournalMode, 0, 1, c.mode);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    mode.ready();
    ASSERT_EQ(mode.run(), ZORBEL_ROW) << mode.error();
    EXPECT_EQ(describe(mode.reg(1)), std::string("TEXT:") + c.expected);
    EXPECT_EQ(mode.run(), ZORBEL_DONE);
    // The version bytes written for the change are committed by the halt.
    if (zorbel3BtreeTxnState(second_->dbs[0].btree) != TRANS_NONE) {
      EXPECT_EQ(zorbel3BtreeCommit(second_->dbs[0].btree), ZORBEL_OK);
    }
    if (c.mode == 5) {
      // The next read opens the log; a checkpoint then reports its frames.
      EXPECT_EQ(runOne(second_, OP_Transaction, 0, 0, 0), ZORBEL_DONE);
      EXPECT_EQ(zorbel3BtreeCommit(second_->dbs[0].btree), ZORBEL_OK);
      Program checkpoint(second_, 10);
      Vdbe* cv = checkpoint.get();
      zorbel3VdbeAddOp2(cv, OP_Init, 0, 1);
      zorbel3VdbeAddOp3(cv, OP_Checkpoint, 0, ZORBEL_CHECKPOINT_TRUNCATE, 1);
      zorbel3VdbeAddOp2(cv, OP_ResultRow, 1, 3);
      zorbel3VdbeAddOp0(cv, OP_Halt);
      checkpoint.ready();
      ASSERT_EQ(checkpoint.run(), ZORBEL_ROW) << checkpoint.error();
      EXPECT_EQ(describe(checkpoint.reg(1)), "INT:0");
      EXPECT_GE(checkpoint.reg(2)->value.intValue, 0);
      EXPECT_GE(checkpoint.reg(3)->value.intValue, 0);
    }
  }
}

}  // namespace
}  // namespace optest
