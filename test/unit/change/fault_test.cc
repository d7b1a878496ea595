// Data changes under faults: a sequence of INSERT, UPDATE, REPLACE, DELETE
// and transfer statements over a table with a UNIQUE index, a plain index
// and rows with overflow pages, and inserts into an AUTOINCREMENT table, each run with the Nth
// allocation failing, the Nth I/O call failing, and the power cut after the Nth write, for every N
// until it succeeds. Every failure must report its code and leave the tables exactly as before the
// statement (or, past its commit, as after it), with every index agreeing with its table; every
// statement that ran must leave what a run without faults leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/fault_vfs.h"
#include "test/unit/change/change_test_util.h"
#include "test/unit/change/fault_sweep.h"
#include "zorbel3/core/core.h"

namespace changetest {
namespace {

const std::vector<std::string> kSchema = {
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c)",      "CREATE INDEX tc ON t(c)",
    "CREATE TABLE s(a INTEGER PRIMARY KEY, b UNIQUE, c)",      "CREATE INDEX sc ON s(c)",
    "CREATE TABLE ai(a INTEGER PRIMARY KEY AUTOINCREMENT, b)",
};

// Twenty rows; every fifth holds text long enough for overflow pages.
std::string setupRows() {
  std::string sql = "INSERT INTO t VALUES";
  for (int i = 1; i <= 20; i++) {
    std::string c =
        i % 5 == 0 ? std::string(3000, static_cast<char>('a' + i)) : "c" + std::to_string(i);
    sql +=
        (i > 1 ? ", (" : " (") + std::to_string(i) + ", 'b" + std::to_string(i) + "', '" + c + "')";
  }
  return sql;
}

const std::vector<std::string> kStatements = {
    "INSERT INTO t(b, c) SELECT b || '-new', c FROM t WHERE a <= 10",
    "UPDATE t SET c = c || 'u', b = b || 'u' WHERE a % 2 = 0",
    "INSERT OR REPLACE INTO t VALUES(3, 'b5', 'r')",
    "UPDATE t SET a = a + 100 WHERE a > 20",
    "DELETE FROM t WHERE a % 3 = 0",
    "INSERT INTO s SELECT * FROM t",
    "INSERT INTO ai(b) SELECT b FROM t WHERE a % 2 = 1",
    "DELETE FROM ai WHERE a > 3",
    "INSERT INTO ai(b) VALUES('after')",
    "DELETE FROM t",
};

class FaultTest : public FaultSweepTest {
 protected:
  FaultTest() : FaultSweepTest("change-faults") {}

  // The tables, and a note when an index disagrees with its table.
  std::string state() { return tablesState({"t", "s", "ai", "zorbel_sequence"}, {"t", "s"}); }
  StateFunction stateFunction() {
    return [this] { return state(); };
  }

  // The state after each statement of kStatements, from a run without
  // faults on a database of its own.
  std::vector<std::string> referenceStates() {
    return FaultSweepTest::referenceStates(kSchema, setupRows(), kStatements, stateFunction());
  }
};

TEST_F(FaultTest, AllocationFailures) {
  const std::vector<std::string> expected = referenceStates();
  create(kSchema);
  ASSERT_EQ(run(setupRows()), "");
  int failedRuns = 0;
  ASSERT_NO_FATAL_FAILURE(sweepAllocationFailures(kStatements, expected, stateFunction(), 5000,
                                                  OnFailure::kBeforeOrAfter, &failedRuns));
  EXPECT_GT(failedRuns, 100);
}

// Inside a transaction a statement that runs out of memory or meets an I/O
// error is undone alone, keeping the transaction's earlier work, or, when
// it cannot be undone alone, takes the whole transaction with it; never
// half of it.
TEST_F(FaultTest, FailuresInsideATransaction) {
  useFaultVfs();
  zorbel::test::FaultVfs& faults = this->faults();
  create(kSchema);
  ASSERT_EQ(run(setupRows()), "");
  zorbel3LookasideDisable(db_);
  const std::string start = state();
  int statementsUndone = 0;
  int transactionsUndone = 0;
  for (const bool io : {false, true}) {
    for (size_t i = 0; i < kStatements.size(); i++) {
      SCOPED_TRACE(std::string(io ? "I/O: " : "memory: ") + kStatements[i]);
      bool done = false;
      for (int n = 1; n < 3000 && !done; n++) {
        ASSERT_EQ(run("BEGIN; INSERT INTO t VALUES(1000, 'earlier', 'work')"), "");
        const std::string before = state();
        if (io) {
          faults.FailAt(n);
        } else {
          zorbel::test::FailAllocationAt(n);
        }
        const std::string result = run(kStatements[i]);
        const bool failed = io ? faults.faultFired() : zorbel::test::StopFailingAllocations() > 0;
        faults.FailAt(0);
        if (result.empty()) {
          done = true;
        } else {
          ASSERT_TRUE(failed) << result;
          const std::string now = state();
          if (zorbel3_get_autocommit(db_) != 0) {
            ASSERT_EQ(now, start) << "failure " << n << ": " << result;
            transactionsUndone++;
            continue;
          }
          ASSERT_EQ(now, before) << "failure " << n << ": " << result;
          statementsUndone++;
        }
        ASSERT_EQ(run("ROLLBACK"), "");
        ASSERT_EQ(state(), start);
      }
      ASSERT_TRUE(done);
    }
  }
  zorbel3LookasideEnable(db_);
  EXPECT_GT(statementsUndone, 100);
  EXPECT_GT(transactionsUndone, 0);
}

TEST_F(FaultTest, IoErrors) {
  useFaultVfs();
  const std::vector<std::string> expected = referenceStates();
  create(kSchema);
  ASSERT_EQ(run(setupRows()), "");
  int failedRuns = 0;
  ASSERT_NO_FATAL_FAILURE(sweepIoErrors(kStatements, expected, stateFunction(), 2000, &failedRuns));
  EXPECT_GT(failedRuns, 50);
}

TEST_F(FaultTest, PowerCuts) {
  useFaultVfs();
  const std::vector<std::string> expected = referenceStates();
  create(kSchema);
  makeDurable();
  ASSERT_EQ(run(setupRows()), "");
  int cuts = 0;
  ASSERT_NO_FATAL_FAILURE(sweepPowerCuts(kStatements, expected, stateFunction(), 2000, &cuts));
  EXPECT_GT(cuts, 50);
}

}  // namespace
}  // namespace changetest
