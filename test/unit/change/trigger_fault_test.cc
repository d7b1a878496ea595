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

#include "test/unit/change/change_test_util.h"
#include "test/unit/change/fault_sweep.h"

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

class TriggerFaultTest : public FaultSweepTest {
 protected:
  TriggerFaultTest() : FaultSweepTest("trigger-faults") {}

  // The tables and the catalog, and a note when an index disagrees with
  // its table.
  std::string state() {
    return tablesState({"t", "audit", "total"}, {"t", "total"}) + "\n#\n" +
           run("SELECT type, name FROM zorbel_master ORDER BY 2");
  }
  StateFunction stateFunction() {
    return [this] { return state(); };
  }

  std::vector<std::string> referenceStates() {
    return FaultSweepTest::referenceStates(kSchema, "", kStatements, stateFunction());
  }

  // The vetoing trigger refuses, and nothing of the statement stays. Run
  // once a sweep has left the state after the last statement.
  void expectVetoRefused() {
    const std::string before = state();
    EXPECT_EQ(run("UPDATE t SET b = 'no', c = 'veto'"), "error: vetoed");
    EXPECT_EQ(state(), before);
  }
};

TEST_F(TriggerFaultTest, AllocationFailures) {
  const std::vector<std::string> expected = referenceStates();
  create(kSchema);
  int failedRuns = 0;
  ASSERT_NO_FATAL_FAILURE(sweepAllocationFailures(kStatements, expected, stateFunction(), 5000,
                                                  OnFailure::kBeforeOrAfter, &failedRuns));
  EXPECT_GT(failedRuns, 100);
  expectVetoRefused();
}

TEST_F(TriggerFaultTest, IoErrors) {
  useFaultVfs();
  const std::vector<std::string> expected = referenceStates();
  create(kSchema);
  int failedRuns = 0;
  ASSERT_NO_FATAL_FAILURE(sweepIoErrors(kStatements, expected, stateFunction(), 2000, &failedRuns));
  EXPECT_GT(failedRuns, 20);
  expectVetoRefused();
}

// The cuts land inside one statement at a time, and the file the disk kept
// holds the statement with everything its triggers wrote, or none of it.
TEST_F(TriggerFaultTest, PowerCuts) {
  useFaultVfs();
  const std::vector<std::string> expected = referenceStates();
  create(kSchema);
  makeDurable();
  // A durable commit first: the journal of the last definition, deleted
  // without a sync of its directory, would otherwise come back with a cut.
  ASSERT_EQ(run("UPDATE total SET n = n"), "");
  int cuts = 0;
  ASSERT_NO_FATAL_FAILURE(sweepPowerCuts(kStatements, expected, stateFunction(), 2000, &cuts));
  EXPECT_GT(cuts, 20);
  expectVetoRefused();
}

}  // namespace
}  // namespace changetest
