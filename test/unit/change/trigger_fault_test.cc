// Statements that fire triggers, run with the Nth allocation failing and with
// the Nth I/O call failing, and with the power cut after the Nth write, for
// every N until they succeed: a multi-row
// INSERT whose AFTER trigger writes two more tables, an INSERT ... SELECT,
// an UPDATE OF with BEFORE and AFTER triggers, an INSTEAD OF trigger on a
// view, DELETE with BEFORE triggers, and CREATE TRIGGER / DROP TRIGGER
// themselves. A failure must report its code and leave every table (and
// the catalog) exactly as before the statement or as after it, with every
// index agreeing with its table; the trigger's writes never survive without
// the row that fired them.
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
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c)",
    "CREATE INDEX tc ON t(c)",
    "CREATE TABLE audit(n INTEGER PRIMARY KEY, what, a, b)",
    "CREATE TABLE total(k PRIMARY KEY, n)",
    "INSERT INTO total VALUES('rows', 0), ('updates', 0)",
    "CREATE VIEW v AS SELECT b, c FROM t",
    "CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN"
    "  INSERT INTO audit VALUES(NULL, 'insert', new.a, new.b);"
    "  UPDATE total SET n = n + 1 WHERE k = 'rows';"
    " END",
    "CREATE TRIGGER t_bu BEFORE UPDATE OF b ON t WHEN new.c = 'veto' BEGIN"
    "  SELECT RAISE(ABORT, 'vetoed');"
    " END",
    "CREATE TRIGGER t_au AFTER UPDATE OF b ON t BEGIN"
    "  INSERT INTO audit VALUES(NULL, 'update ' || old.b, new.a, new.b);"
    "  UPDATE total SET n = n + 1 WHERE k = 'updates';"
    " END",
    "CREATE TRIGGER t_bd BEFORE DELETE ON t BEGIN"
    "  INSERT INTO audit VALUES(NULL, 'delete', old.a, old.b);"
    "  UPDATE total SET n = n - 1 WHERE k = 'rows';"
    " END",
    "CREATE TRIGGER v_ii INSTEAD OF INSERT ON v BEGIN"
    "  INSERT INTO t(b, c) VALUES(new.b || '-v', new.c);"
    " END",
};

const std::vector<std::string> kStatements = {
    "INSERT INTO t(b, c) VALUES('x1', 'c1'), ('x2', 'c2'), ('x3', 'c3'), ('x4', 'c4')",
    "INSERT INTO t(b, c) SELECT b || '-n', c FROM t",
    "UPDATE t SET b = b || 'u' WHERE a % 2 = 0",
    "INSERT INTO v VALUES('vb', 'vc'), ('vb2', 'vc2')",
    "DELETE FROM t WHERE a % 3 = 0",
    "CREATE TRIGGER late AFTER DELETE ON t BEGIN"
    "  INSERT INTO audit VALUES(NULL, 'late', old.a, old.b);"
    " END",
    "DELETE FROM t WHERE a < 5",
    "DROP TRIGGER late",
    "UPDATE t SET b = b || 'w', c = 'x'",
};

class TriggerFaultTest : public ChangeTest {
 protected:
  void TearDown() override {
    ChangeTest::TearDown();
    if (registered_) zorbel::ignoreResult(zorbel3_vfs_unregister(faults_.vfs()));
  }

  void useFaultVfs() {
    ASSERT_EQ(zorbel3_vfs_register(faults_.vfs(), 0), ZORBEL_OK);
    registered_ = true;
    vfs_ = "trigger-faults";
  }

  std::string state() {
    std::string out = rows("t") + "\n#\n" + rows("audit") + "\n#\n" + rows("total") + "\n#\n" +
                      run("SELECT type, name FROM zorbel_master ORDER BY 2");
    for (const char* table : {"t", "total"}) {
      std::string check = checkIndexes(table);
      if (!check.empty()) out += "\n" + check;
    }
    return out;
  }

  std::vector<std::string> referenceStates() {
    std::vector<std::string> states;
    const std::string path = dir_ + "/reference.db";
    makeSchema(path, kSchema);
    zorbel3* reference = nullptr;
    EXPECT_EQ(zorbel3_open(path.c_str(), &reference), ZORBEL_OK);
    std::swap(reference, db_);
    for (const std::string& sql : kStatements) {
      EXPECT_EQ(run(sql), "") << sql;
      states.push_back(state());
    }
    // The vetoing trigger refuses, and nothing of the statement stays.
    const std::string before = state();
    EXPECT_EQ(run("UPDATE t SET b = 'no', c = 'veto'"), "error: vetoed");
    EXPECT_EQ(state(), before);
    std::swap(reference, db_);
    EXPECT_EQ(zorbel3_close(reference), ZORBEL_OK);
    return states;
  }

  zorbel::test::FaultVfs faults_{"trigger-faults"};
  bool registered_ = false;
};

TEST_F(TriggerFaultTest, AllocationFailures) {
  const std::vector<std::string> expected = referenceStates();
  create(kSchema);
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

TEST_F(TriggerFaultTest, IoErrors) {
  useFaultVfs();
  const std::vector<std::string> expected = referenceStates();
  create(kSchema);
  int failedRuns = 0;
  for (size_t i = 0; i < kStatements.size(); i++) {
    SCOPED_TRACE(kStatements[i]);
    const std::string before = state();
    bool done = false;
    for (int n = 1; n < 2000 && !done; n++) {
      faults_.FailAt(n);
      const std::string result = run(kStatements[i]);
      const bool fired = faults_.faultFired();
      const int code = zorbel3_errcode(db_) & 0xff;
      faults_.FailAt(0);
      const std::string now = state();
      if (!fired) {
        ASSERT_EQ(result, "");
        done = true;
      } else {
        ASSERT_NE(result, "") << "I/O call " << n << " failed silently";
        ASSERT_TRUE(code == ZORBEL_IOERR || code == ZORBEL_CANTOPEN) << result;
        failedRuns++;
        ASSERT_TRUE(now == before || now == expected[i]) << "I/O call " << n << "\n" << now;
        if (now == expected[i]) done = true;
      }
    }
    ASSERT_TRUE(done);
    ASSERT_EQ(state(), expected[i]);
  }
  EXPECT_GT(failedRuns, 20);
}

// At synchronous EXTRA every commit is durable; the cuts land inside one
// statement at a time, and the file the disk kept holds the statement with
// everything its triggers wrote, or none of it.
TEST_F(TriggerFaultTest, PowerCuts) {
  useFaultVfs();
  const std::vector<std::string> expected = referenceStates();
  create(kSchema);
  auto makeDurable = [this] {
    zorbel3BtreeSetPagerFlags(db_->dbs[0].btree, PAGER_SYNCHRONOUS_EXTRA);
  };
  makeDurable();
  // A durable commit first: the journal of the last definition, deleted
  // without a sync of its directory, would otherwise come back with a cut.
  ASSERT_EQ(run("UPDATE total SET n = n"), "");
  int cuts = 0;
  for (size_t i = 0; i < kStatements.size(); i++) {
    SCOPED_TRACE(kStatements[i]);
    const std::string before = state();
    bool done = false;
    for (int n = 1; n < 2000 && !done; n++) {
      faults_.SetSeed(static_cast<uint64_t>(n));
      faults_.CutPowerAfter(n);
      const std::string result = run(kStatements[i]);
      const bool fired = faults_.faultFired();
      faults_.CutPowerAfter(0);
      if (!fired) {
        ASSERT_EQ(result, "");
        done = true;
        continue;
      }
      faults_.Crash();
      cuts++;
      zorbel::ignoreResult(zorbel3_close(db_));
      db_ = nullptr;
      ASSERT_EQ(openDatabase(path_, vfs_, &db_), ZORBEL_OK);
      makeDurable();
      const std::string now = state();
      ASSERT_TRUE(now == before || now == expected[i]) << "cut after " << n << "\n" << now;
      if (now == expected[i]) done = true;
    }
    ASSERT_TRUE(done);
    ASSERT_EQ(state(), expected[i]);
  }
  EXPECT_GT(cuts, 20);
}

}  // namespace
}  // namespace changetest
