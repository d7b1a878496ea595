// One prepared INSERT run again and again inside a transaction (bind, step,
// reset per row), the bulk-loading loop that keeps the statement's table
// cursor open from one run to the next. Whatever runs in between (other
// statements on the same table, savepoints, schema changes, the end of the
// transaction, another connection, closing) must see and leave exactly what
// fresh statements would: the right new rowids, every index agreeing with its
// table, the locks released at the end of the transaction, and a failing row
// (a constraint, an allocation, an I/O error) undoing exactly its own
// statement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/fault_vfs.h"
#include "test/unit/change/change_test_util.h"
#include "zorbel3/core/core.h"

namespace changetest {
namespace {

const std::vector<std::string> kSchema = {
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)",
    "CREATE TABLE u(a INTEGER PRIMARY KEY, b UNIQUE, c NOT NULL)",
    "CREATE INDEX uc ON u(c)",
};

class PreparedInsertTest : public ChangeTest {
 protected:
  void TearDown() override {
    for (zorbel3_stmt* stmt : statements_) EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
    statements_.clear();
    ChangeTest::TearDown();
  }

  zorbel3_stmt* prepare(const std::string& sql, zorbel3* db = nullptr) {
    zorbel3_stmt* stmt = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(db != nullptr ? db : db_, sql.c_str(), -1, &stmt, nullptr),
              ZORBEL_OK)
        << sql;
    if (stmt != nullptr) statements_.push_back(stmt);
    return stmt;
  }

  void forget(zorbel3_stmt* stmt) { std::erase(statements_, stmt); }

  // Binds `values` (integers, or text when not all digits; "NULL" is NULL),
  // steps once and resets: "" on success, else "error: <message>".
  static std::string insert(zorbel3_stmt* stmt, const std::vector<std::string>& values) {
    for (size_t i = 0; i < values.size(); i++) {
      const int column = static_cast<int>(i) + 1;
      const std::string& value = values[i];
      int rc;
      if (value == "NULL") {
        rc = zorbel3_bind_null(stmt, column);
      } else if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
        rc = zorbel3_bind_int64(stmt, column, std::stoll(value));
      } else {
        // The values outlive the step and the reset below.
        rc = zorbel3_bind_text(stmt, column, value.c_str(), -1, ZORBEL_STATIC);
      }
      if (rc != ZORBEL_OK) return "error: bind " + std::to_string(rc);
    }
    const int rc = zorbel3_step(stmt);
    std::string result;
    if (rc != ZORBEL_DONE)
      result = "error: " + std::string(zorbel3_errmsg(zorbel3_db_handle(stmt)));
    zorbel::ignoreResult(zorbel3_reset(stmt));  // the step's code is in the result
    return result;
  }

  std::vector<zorbel3_stmt*> statements_;
};

// What runs between two batches of rows from the same prepared statement,
// and what a fresh statement per row leaves.
struct Interleaving {
  const char* between;
  const char* expected;  // rows of t after BEGIN, 3 rows, `between`, 3 rows, COMMIT
};

TEST_F(PreparedInsertTest, OtherWorkBetweenRunsIsSeen) {
  const Interleaving cases[] = {
      {"SELECT 1", "1|'r1'|1\n2|'r2'|2\n3|'r3'|3\n4|'r4'|4\n5|'r5'|5\n6|'r6'|6"},
      // The row the kept cursor stood on goes: the next rowid comes from
      // the new last row.
      {"DELETE FROM t WHERE a = 3", "1|'r1'|1\n2|'r2'|2\n3|'r4'|4\n4|'r5'|5\n5|'r6'|6"},
      {"DELETE FROM t", "1|'r4'|4\n2|'r5'|5\n3|'r6'|6"},
      {"INSERT INTO t VALUES(100, 'jump', 0)",
       "1|'r1'|1\n2|'r2'|2\n3|'r3'|3\n100|'jump'|0\n101|'r4'|4\n102|'r5'|5\n103|'r6'|6"},
      {"UPDATE t SET a = 50 WHERE a = 1",
       "2|'r2'|2\n3|'r3'|3\n50|'r1'|1\n51|'r4'|4\n52|'r5'|5\n53|'r6'|6"},
      {"ROLLBACK TO s0", "1|'r4'|4\n2|'r5'|5\n3|'r6'|6"},
      {"SAVEPOINT s1; INSERT INTO t VALUES(10, 'gone', 0); ROLLBACK TO s1; RELEASE s1",
       "1|'r1'|1\n2|'r2'|2\n3|'r3'|3\n4|'r4'|4\n5|'r5'|5\n6|'r6'|6"},
      // Schema changes make the statement compile again.
      {"CREATE INDEX tc ON t(c)", "1|'r1'|1\n2|'r2'|2\n3|'r3'|3\n4|'r4'|4\n5|'r5'|5\n6|'r6'|6"},
      {"DROP TABLE t; CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)", "1|'r4'|4\n2|'r5'|5\n3|'r6'|6"},
      {"ALTER TABLE t ADD COLUMN d",
       "1|'r1'|1|NULL\n2|'r2'|2|NULL\n3|'r3'|3|NULL\n4|'r4'|4|NULL\n5|'r5'|5|NULL\n6|'r6'|6|NULL"},
      // The transaction ends in between, and another begins.
      {"COMMIT; BEGIN", "1|'r1'|1\n2|'r2'|2\n3|'r3'|3\n4|'r4'|4\n5|'r5'|5\n6|'r6'|6"},
      {"ROLLBACK; BEGIN", "1|'r4'|4\n2|'r5'|5\n3|'r6'|6"},
  };
  create(kSchema);
  for (const Interleaving& c : cases) {
    SCOPED_TRACE(c.between);
    ASSERT_EQ(run("DROP TABLE t; CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)"), "");
    zorbel3_stmt* stmt = prepare("INSERT INTO t(b, c) VALUES(?, ?)");
    ASSERT_EQ(run("BEGIN; SAVEPOINT s0"), "");
    for (int i = 1; i <= 3; i++) {
      ASSERT_EQ(insert(stmt, {"r" + std::to_string(i), std::to_string(i)}), "");
    }
    ASSERT_EQ(run(c.between).rfind("error", 0), std::string::npos);
    for (int i = 4; i <= 6; i++) {
      ASSERT_EQ(insert(stmt, {"r" + std::to_string(i), std::to_string(i)}), "");
    }
    ASSERT_EQ(run("COMMIT"), "");
    EXPECT_EQ(rows("t"), c.expected);
    EXPECT_EQ(checkIndexes("t"), "");
    EXPECT_EQ(run("PRAGMA integrity_check"), "'ok'");
    ASSERT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
    forget(stmt);
  }
}

// Two statements taking turns on one table, and a query stepping through it
// between rows: each sees the other's rows.
TEST_F(PreparedInsertTest, StatementsTakingTurns) {
  create(kSchema);
  zorbel3_stmt* first = prepare("INSERT INTO t(b, c) VALUES(?, 1)");
  zorbel3_stmt* second = prepare("INSERT INTO t(b, c) VALUES(?, 2)");
  zorbel3_stmt* scan = prepare("SELECT a FROM t ORDER BY a");
  ASSERT_EQ(run("BEGIN"), "");
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(insert(i % 3 == 2 ? second : first, {"x" + std::to_string(i)}), "");
    if (i == 100) {
      ASSERT_EQ(zorbel3_step(scan), ZORBEL_ROW);
    }
  }
  ASSERT_EQ(zorbel3_column_int64(scan, 0), 1);
  int seen = 1;
  while (zorbel3_step(scan) == ZORBEL_ROW) seen++;
  EXPECT_EQ(seen, 200);
  ASSERT_EQ(zorbel3_reset(scan), ZORBEL_OK);
  ASSERT_EQ(run("COMMIT"), "");
  EXPECT_EQ(run("SELECT count(*), min(a), max(a), sum(c) FROM t"), "200|1|200|266");
  EXPECT_EQ(run("SELECT count(*) FROM t WHERE b <> 'x' || (a - 1)"), "0");
}

// A row that breaks a constraint undoes only its own statement; the rows of
// the runs before and after it stay, and the indexes agree.
TEST_F(PreparedInsertTest, FailingRowUndoesOnlyItself) {
  struct Case {
    std::vector<std::string> bad;
    const char* message;
  };
  const Case cases[] = {
      {{"2", "dup-rowid", "c"}, "error: UNIQUE constraint failed: u.a"},
      {{"NULL", "b1", "c"}, "error: UNIQUE constraint failed: u.b"},
      {{"NULL", "fresh", "NULL"}, "error: NOT NULL constraint failed: u.c"},
  };
  create(kSchema);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_EQ(run("DELETE FROM u"), "");
    zorbel3_stmt* stmt = prepare("INSERT INTO u VALUES(?, ?, ?)");
    ASSERT_EQ(run("BEGIN"), "");
    for (int i = 1; i <= 3; i++) {
      ASSERT_EQ(insert(stmt, {std::to_string(i), "b" + std::to_string(i), "c"}), "");
    }
    EXPECT_EQ(insert(stmt, c.bad), c.message);
    EXPECT_EQ(zorbel3_get_autocommit(db_), 0);
    ASSERT_EQ(insert(stmt, {"NULL", "b4", "c"}), "");
    ASSERT_EQ(run("COMMIT"), "");
    EXPECT_EQ(rows("u"), "1|'b1'|'c'\n2|'b2'|'c'\n3|'b3'|'c'\n4|'b4'|'c'");
    EXPECT_EQ(checkIndexes("u"), "");
    ASSERT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
    forget(stmt);
  }
}

// The end of the transaction lets go of everything: another connection
// writes at once, and the kept statement then appends after its row.
TEST_F(PreparedInsertTest, CommitReleasesTheFile) {
  create(kSchema);
  zorbel3* other = nullptr;
  ASSERT_EQ(openDatabase(path_, nullptr, &other), ZORBEL_OK);
  zorbel3_stmt* stmt = prepare("INSERT INTO t(b) VALUES(?)");
  ASSERT_EQ(run("BEGIN"), "");
  for (int i = 0; i < 50; i++) ASSERT_EQ(insert(stmt, {"mine"}), "");
  EXPECT_EQ(changetest::run(other, "INSERT INTO t(b) VALUES('theirs')"),
            "error: database is locked");
  ASSERT_EQ(run("COMMIT"), "");
  EXPECT_EQ(changetest::run(other, "INSERT INTO t(b) VALUES('theirs')"), "");
  EXPECT_EQ(changetest::run(other, "BEGIN; INSERT INTO t(b) VALUES('theirs'); COMMIT"), "");
  ASSERT_EQ(insert(stmt, {"mine again"}), "");
  EXPECT_EQ(run("SELECT a, b FROM t WHERE a > 50"), "51|'theirs'\n52|'theirs'\n53|'mine again'");
  // And the same after a ROLLBACK.
  ASSERT_EQ(run("BEGIN"), "");
  for (int i = 0; i < 5; i++) ASSERT_EQ(insert(stmt, {"undone"}), "");
  ASSERT_EQ(run("ROLLBACK"), "");
  EXPECT_EQ(changetest::run(other, "INSERT INTO t(b) VALUES('theirs')"), "");
  EXPECT_EQ(changetest::run(other, "SELECT count(*), max(a) FROM t"), "54|54");
  EXPECT_EQ(zorbel3_close(other), ZORBEL_OK);
}

// A savepoint opened between two runs of the loop covers the rows of the
// later runs only: rolling back to it undoes exactly those, and the loop
// carries on from the last row kept.
TEST_F(PreparedInsertTest, SavepointBetweenRunsUndoesTheLaterRows) {
  create(kSchema);
  zorbel3_stmt* stmt = prepare("INSERT INTO t(b, c) VALUES(?, ?)");
  ASSERT_EQ(run("BEGIN"), "");
  for (int i = 1; i <= 3; i++) ASSERT_EQ(insert(stmt, {"kept", std::to_string(i)}), "");
  ASSERT_EQ(run("SAVEPOINT a"), "");
  for (int i = 4; i <= 6; i++) ASSERT_EQ(insert(stmt, {"undone", std::to_string(i)}), "");
  ASSERT_EQ(run("ROLLBACK TO a"), "");
  ASSERT_EQ(insert(stmt, {"late", "7"}), "");
  ASSERT_EQ(run("RELEASE a; COMMIT"), "");
  EXPECT_EQ(rows("t"), "1|'kept'|1\n2|'kept'|2\n3|'kept'|3\n4|'late'|7");
  EXPECT_EQ(run("PRAGMA integrity_check"), "'ok'");
}

// On a write-ahead-log database the log hook hears each commit once, at the
// end of the statement that committed, however many rows the prepared loop
// ran inside the transaction before it; a commit whose statement ended in
// an error is heard at the end of the next statement, even when that one
// opens a transaction.
TEST_F(PreparedInsertTest, LogHookHearsEachCommitOnce) {
  create(kSchema);
  ASSERT_EQ(run("PRAGMA journal_mode = wal"), "'wal'");
  std::vector<int> heard;
  auto hook = [](void* arg, zorbel3*, const char* name, int frames) {
    EXPECT_STREQ(name, "main");
    static_cast<std::vector<int>*>(arg)->push_back(frames);
    return ZORBEL_OK;
  };
  zorbel3_wal_hook(db_, hook, &heard);
  zorbel3_stmt* stmt = prepare("INSERT INTO t(b, c) VALUES(?, ?)");

  ASSERT_EQ(run("BEGIN"), "");
  for (int i = 0; i < 300; i++) ASSERT_EQ(insert(stmt, {"inside", std::to_string(i)}), "");
  EXPECT_TRUE(heard.empty());
  ASSERT_EQ(run("COMMIT"), "");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_GT(heard[0], 0);

  // Autocommit: each run commits and is heard.
  heard.clear();
  for (int i = 0; i < 3; i++) ASSERT_EQ(insert(stmt, {"alone", "0"}), "");
  ASSERT_EQ(heard.size(), 3u);

  // A savepoint opening the transaction, and its release committing it.
  heard.clear();
  ASSERT_EQ(run("SAVEPOINT s"), "");
  for (int i = 0; i < 3; i++) ASSERT_EQ(insert(stmt, {"saved", "0"}), "");
  EXPECT_TRUE(heard.empty());
  ASSERT_EQ(run("RELEASE s"), "");
  EXPECT_EQ(heard.size(), 1u);

  // OR FAIL keeps the rows before the failing one and commits them, but its
  // statement ends in the error: BEGIN, the next to end, reports the commit.
  heard.clear();
  EXPECT_EQ(run("INSERT OR FAIL INTO u VALUES(1, 'k', 1), (2, 'k', 2)"),
            "error: UNIQUE constraint failed: u.b");
  EXPECT_TRUE(heard.empty());
  ASSERT_EQ(run("BEGIN"), "");
  EXPECT_EQ(heard.size(), 1u);
  ASSERT_EQ(insert(stmt, {"late", "0"}), "");
  EXPECT_EQ(heard.size(), 1u);
  ASSERT_EQ(run("COMMIT"), "");
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(run("SELECT count(*) FROM t"), "307");
  EXPECT_EQ(run("SELECT a, b FROM u"), "1|'k'");
}

// Finalizing the statement or closing the connection while the transaction
// is open leaves nothing behind (the sanitizer build reports leaks), and
// nothing of the transaction is committed.
TEST_F(PreparedInsertTest, FinalizeAndCloseInsideTheTransaction) {
  create(kSchema);
  zorbel3_stmt* stmt = prepare("INSERT INTO t(b) VALUES(?)");
  ASSERT_EQ(run("BEGIN"), "");
  for (int i = 0; i < 20; i++) ASSERT_EQ(insert(stmt, {"a"}), "");
  ASSERT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  forget(stmt);
  EXPECT_EQ(run("SELECT count(*) FROM t"), "20");
  stmt = prepare("INSERT INTO t(b) VALUES(?)");
  for (int i = 0; i < 20; i++) ASSERT_EQ(insert(stmt, {"b"}), "");
  // A zombie connection until its last statement goes.
  EXPECT_EQ(zorbel3_close_v2(db_), ZORBEL_OK);
  db_ = nullptr;
  ASSERT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  forget(stmt);
  ASSERT_EQ(openDatabase(path_, nullptr, &db_), ZORBEL_OK);
  EXPECT_EQ(run("SELECT count(*) FROM t"), "0");
  EXPECT_EQ(run("PRAGMA integrity_check"), "'ok'");
}

// Every allocation of the loop failing in turn, and every I/O call with a
// cache small enough to spill pages to the file during the loop: a failing
// row reports its code and takes the transaction with it (a single-row
// insert has no statement journal to undo it alone); the loop then starts
// again, and the table always agrees with its index.
class PreparedInsertFaultTest : public PreparedInsertTest {
 protected:
  void SetUp() override {
    PreparedInsertTest::SetUp();
    ASSERT_EQ(zorbel3_vfs_register(faults_.vfs(), 0), ZORBEL_OK);
    registered_ = true;
    vfs_ = "prepared-insert-faults";
  }
  void TearDown() override {
    PreparedInsertTest::TearDown();
    if (registered_) zorbel::ignoreResult(zorbel3_vfs_unregister(faults_.vfs()));
  }

  zorbel::test::FaultVfs faults_{"prepared-insert-faults"};
  bool registered_ = false;
};

TEST_F(PreparedInsertFaultTest, FaultsDuringTheLoop) {
  zorbel::test::FaultVfs& faults = faults_;
  create(kSchema);
  ASSERT_EQ(run("PRAGMA cache_size = 10"), "");
  zorbel3LookasideDisable(db_);
  const std::string big(600, 'v');
  constexpr int kRows = 60;
  int statementsUndone = 0;
  int transactionsUndone = 0;
  for (const bool io : {false, true}) {
    // Allocations: the Nth of every row of the second half fails. I/O: the
    // Nth call from the middle of the loop on. Until a pass meets no fault.
    bool faultMet = true;
    for (int n = 1; faultMet && n < 2000; n++) {
      SCOPED_TRACE(std::string(io ? "I/O call " : "allocation ") + std::to_string(n));
      faultMet = false;
      ASSERT_EQ(run("DELETE FROM u"), "");
      zorbel3_stmt* stmt = prepare("INSERT INTO u(b, c) VALUES(?, ?)");
      ASSERT_EQ(run("BEGIN"), "");
      int held = 0;  // rows the table must hold
      for (int i = 0; i < kRows; i++) {
        // Now and then another statement runs in between (outside the
        // faults), and the insert must open its cursor afresh.
        if (!io && i % 7 == 0) {
          ASSERT_EQ(run("SELECT count(*) FROM u WHERE a < 0"), "0");
        }
        if (i == kRows / 2 && io) faults.FailAt(n);
        if (i >= kRows / 2 && !io) zorbel::test::FailAllocationAt(n);
        const std::string result = insert(stmt, {"b" + std::to_string(i), big});
        bool failed = false;
        if (io) {
          failed = faults.faultFired();
          if (failed) faults.FailAt(0);
        } else {
          failed = zorbel::test::StopFailingAllocations() > 0;
        }
        faultMet = faultMet || failed;
        if (result.empty()) {
          held++;
          continue;
        }
        ASSERT_TRUE(failed) << result;
        if (zorbel3_get_autocommit(db_) != 0) {
          transactionsUndone++;
          held = 0;
          ASSERT_EQ(run("BEGIN"), "");
        } else {
          statementsUndone++;
        }
        ASSERT_EQ(run("SELECT count(*) FROM u"), std::to_string(held));
      }
      faults.FailAt(0);
      ASSERT_EQ(run("COMMIT"), "");
      ASSERT_EQ(run("SELECT count(*) FROM u"), std::to_string(held));
      ASSERT_EQ(checkIndexes("u"), "");
      ASSERT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
      forget(stmt);
    }
    ASSERT_FALSE(faultMet) << "the faults never ran out";
  }
  zorbel3LookasideEnable(db_);
  // A single-row insert has no statement journal: out of memory or an I/O
  // error takes the whole transaction with it.
  EXPECT_EQ(statementsUndone, 0);
  EXPECT_GT(transactionsUndone, 50);
  EXPECT_EQ(run("PRAGMA integrity_check"), "'ok'");
}

}  // namespace
}  // namespace changetest
