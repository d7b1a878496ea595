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
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/paging/paging.h"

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

class FaultTest : public ChangeTest {
 protected:
  void TearDown() override {
    ChangeTest::TearDown();
    if (registered_) zorbel::ignoreResult(zorbel3_vfs_unregister(faults_.vfs()));
  }

  // Opens the test's database through the fault-injecting VFS.
  void useFaultVfs() {
    ASSERT_EQ(zorbel3_vfs_register(faults_.vfs(), 0), ZORBEL_OK);
    registered_ = true;
    vfs_ = "change-faults";
  }

  // Both tables, and a note when an index disagrees with its table.
  std::string state() {
    std::string out =
        rows("t") + "\n#\n" + rows("s") + "\n#\n" + rows("ai") + "\n#\n" + rows("zorbel_sequence");
    for (const char* table : {"t", "s"}) {
      std::string check = checkIndexes(table);
      if (!check.empty()) out += "\n" + check;
    }
    return out;
  }

  // The state after each statement of kStatements, from a run without
  // faults on a database of its own.
  std::vector<std::string> referenceStates() {
    std::vector<std::string> states;
    const std::string path = dir_ + "/reference.db";
    makeSchema(path, kSchema);
    zorbel3* reference = nullptr;
    EXPECT_EQ(zorbel3_open(path.c_str(), &reference), ZORBEL_OK);
    EXPECT_EQ(changetest::run(reference, setupRows()), "");
    std::swap(reference, db_);
    for (const std::string& sql : kStatements) {
      EXPECT_EQ(run(sql), "") << sql;
      states.push_back(state());
    }
    std::swap(reference, db_);
    EXPECT_EQ(zorbel3_close(reference), ZORBEL_OK);
    return states;
  }

  zorbel::test::FaultVfs faults_{"change-faults"};
  bool registered_ = false;
};

TEST_F(FaultTest, AllocationFailures) {
  const std::vector<std::string> expected = referenceStates();
  create(kSchema);
  ASSERT_EQ(run(setupRows()), "");
  // Every allocation reaches the allocator (and its failures).
  zorbel3LookasideDisable(db_);
  int failedRuns = 0;
  for (size_t i = 0; i < kStatements.size(); i++) {
    SCOPED_TRACE(kStatements[i]);
    const std::string before = state();
    bool done = false;
    for (int n = 1; n < 5000 && !done; n++) {
      zorbel::test::FailAllocationAt(n);
      const std::string result = run(kStatements[i]);
      const int failures = zorbel::test::StopFailingAllocations();
      const std::string now = state();
      if (result.empty()) {
        // Done, possibly past failures the engine could do without (a
        // cache that did not grow).
        done = true;
      } else {
        ASSERT_GT(failures, 0) << result;
        ASSERT_EQ(result, "error: out of memory") << "allocation " << n;
        failedRuns++;
        ASSERT_TRUE(now == before || now == expected[i]) << "allocation " << n << "\n" << now;
        if (now == expected[i]) done = true;
      }
    }
    ASSERT_TRUE(done);
    ASSERT_EQ(state(), expected[i]);
  }
  zorbel3LookasideEnable(db_);
  EXPECT_GT(failedRuns, 100);
}

// Inside a transaction a statement that runs out of memory or meets an I/O
// error is undone alone, keeping the transaction's earlier work, or, when
// it cannot be undone alone, takes the whole transaction with it; never
// half of it.
TEST_F(FaultTest, FailuresInsideATransaction) {
  useFaultVfs();
  zorbel::test::FaultVfs& faults = faults_;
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
  zorbel::test::FaultVfs& faults = faults_;
  const std::vector<std::string> expected = referenceStates();
  create(kSchema);
  ASSERT_EQ(run(setupRows()), "");
  int failedRuns = 0;
  for (size_t i = 0; i < kStatements.size(); i++) {
    SCOPED_TRACE(kStatements[i]);
    const std::string before = state();
    bool done = false;
    for (int n = 1; n < 2000 && !done; n++) {
      faults.FailAt(n);
      const std::string result = run(kStatements[i]);
      const bool fired = faults.faultFired();
      faults.FailAt(0);
      const std::string now = state();
      if (!fired) {
        ASSERT_EQ(result, "");
        done = true;
      } else {
        ASSERT_NE(result, "") << "I/O call " << n << " failed silently";
        const int code = zorbel3_errcode(db_) & 0xff;
        // A journal that cannot be created reports that it cannot be opened.
        ASSERT_TRUE(code == ZORBEL_IOERR || code == ZORBEL_CANTOPEN) << result;
        failedRuns++;
        ASSERT_TRUE(now == before || now == expected[i]) << "I/O call " << n << "\n" << now;
        if (now == expected[i]) done = true;
      }
    }
    ASSERT_TRUE(done);
    ASSERT_EQ(state(), expected[i]);
  }
  EXPECT_GT(failedRuns, 50);
}

// At synchronous EXTRA every commit is durable, the deleted journal
// included; the cuts land inside one statement at a time.
void makeDurable(zorbel3* db) {
  zorbel3BtreeSetPagerFlags(db->dbs[0].btree, PAGER_SYNCHRONOUS_EXTRA);
}

TEST_F(FaultTest, PowerCuts) {
  useFaultVfs();
  zorbel::test::FaultVfs& faults = faults_;
  const std::vector<std::string> expected = referenceStates();
  create(kSchema);
  makeDurable(db_);
  ASSERT_EQ(run(setupRows()), "");
  int cuts = 0;
  for (size_t i = 0; i < kStatements.size(); i++) {
    SCOPED_TRACE(kStatements[i]);
    const std::string before = state();
    bool done = false;
    for (int n = 1; n < 2000 && !done; n++) {
      faults.SetSeed(static_cast<uint64_t>(n));
      faults.CutPowerAfter(n);
      const std::string result = run(kStatements[i]);
      const bool fired = faults.faultFired();
      faults.CutPowerAfter(0);
      if (!fired) {
        ASSERT_EQ(result, "");
        done = true;
        continue;
      }
      // The machine goes down; a new connection finds the file as the
      // disk kept it.
      faults.Crash();
      cuts++;
      zorbel::ignoreResult(zorbel3_close(db_));
      db_ = nullptr;
      ASSERT_EQ(openDatabase(path_, vfs_, &db_), ZORBEL_OK);
      makeDurable(db_);
      const std::string now = state();
      ASSERT_TRUE(now == before || now == expected[i]) << "cut after " << n << "\n" << now;
      if (now == expected[i]) done = true;
    }
    ASSERT_TRUE(done);
    ASSERT_EQ(state(), expected[i]);
  }
  EXPECT_GT(cuts, 50);
}

}  // namespace
}  // namespace changetest
