// Foreign keys under random changes and under allocation failures.
//
// The seeded test runs random batches of parent and child changes (inserts
// of rows whose parent may be missing, deletes and re-keys of parents with
// CASCADE, SET NULL, RESTRICT and deferred children, a self-referencing
// table), some batches inside a transaction. A statement either succeeds or
// fails with a constraint error and changes nothing; one on a table without
// actions that the checks refuse must leave a violation when run with
// foreign keys off (nothing is refused for nothing); after each batch
// PRAGMA foreign_key_check and a "no orphan" query per key find nothing, and
// every index agrees with its table. Inside a transaction COMMIT must fail
// exactly when a deferred violation is left (the counters are exact when
// foreign keys were never off), and succeed once the orphans are deleted.
//
// The suite runs a few hundred batches per seed. A longer run:
//   ZORBEL_FKEY_MODEL_ROUNDS=5000 build/release/test/unit_change
//       --gtest_filter='*FkeySeeds*'
//
// The allocation-failure test runs cascading statements with the Nth
// allocation failing, for N = 1, 2, ... until the statement succeeds: each
// failure reports "out of memory" and leaves every table as it was, and the
// first success leaves what a run without faults leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test/unit/change/change_test_util.h"
#include "test/unit/change/fault_sweep.h"
#include "zorbel3/core/core.h"

namespace changetest {
namespace {

const std::vector<std::string> kSchema = {
    "CREATE TABLE p(id INTEGER PRIMARY KEY, k INTEGER UNIQUE)",
    // Keys on the rowid and on the UNIQUE column, each action once.
    "CREATE TABLE cas(pid INTEGER REFERENCES p ON DELETE CASCADE ON UPDATE CASCADE, v)",
    "CREATE INDEX cas_pid ON cas(pid)",
    "CREATE TABLE nul(pk INTEGER REFERENCES p(k) ON DELETE SET NULL ON UPDATE CASCADE, v)",
    "CREATE TABLE res(pid INTEGER REFERENCES p ON DELETE RESTRICT ON UPDATE RESTRICT, v)",
    "CREATE TABLE def(pid INTEGER REFERENCES p DEFERRABLE INITIALLY DEFERRED, v)",
    "CREATE INDEX def_pid ON def(pid)",
    // A two-column key onto a WITHOUT ROWID parent.
    "CREATE TABLE wp(a INTEGER, b INTEGER, PRIMARY KEY(a, b)) WITHOUT ROWID",
    "CREATE TABLE wc(x INTEGER, y INTEGER, FOREIGN KEY(x, y) REFERENCES wp ON DELETE CASCADE"
    " ON UPDATE SET NULL)",
    // A tree whose nodes go with their parent.
    "CREATE TABLE tree(id INTEGER PRIMARY KEY, up INTEGER REFERENCES tree ON DELETE CASCADE)",
    // A WITHOUT ROWID tree whose key is a UNIQUE column, not the primary key.
    "CREATE TABLE wtree(a INTEGER PRIMARY KEY, u INTEGER UNIQUE, up INTEGER REFERENCES wtree(u))"
    " WITHOUT ROWID",
};

// Rows whose key names no parent, one query per key.
const std::vector<std::string> kOrphanQueries = {
    "SELECT count(*) FROM cas WHERE pid IS NOT NULL AND pid NOT IN (SELECT id FROM p)",
    "SELECT count(*) FROM nul WHERE pk IS NOT NULL AND pk NOT IN (SELECT k FROM p WHERE k IS NOT "
    "NULL)",
    "SELECT count(*) FROM res WHERE pid IS NOT NULL AND pid NOT IN (SELECT id FROM p)",
    "SELECT count(*) FROM def WHERE pid IS NOT NULL AND pid NOT IN (SELECT id FROM p)",
    "SELECT count(*) FROM wc WHERE x IS NOT NULL AND y IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
    "wp WHERE a = x AND b = y)",
    "SELECT count(*) FROM tree AS t WHERE up IS NOT NULL AND NOT EXISTS (SELECT 1 FROM tree "
    "WHERE id = t.up)",
    "SELECT count(*) FROM wtree AS t WHERE up IS NOT NULL AND NOT EXISTS (SELECT 1 FROM wtree "
    "WHERE u = t.up)",
};

const std::vector<std::string> kTables = {"p",  "cas", "nul",  "res",  "def",
                                          "wp", "wc",  "tree", "wtree"};

class FkeyTest : public FaultSweepTest {
 protected:
  void open() {
    create(kSchema);
    ASSERT_EQ(run("PRAGMA foreign_keys=ON"), "");
  }

  // Every table's rows, and a note when an index disagrees with its table.
  std::string state() {
    std::string out;
    for (const std::string& table : kTables) {
      out += table + ":\n" + rows(table) + "\n";
      std::string check = checkIndexes(table);
      if (!check.empty()) out += check + "\n";
    }
    return out;
  }

  // "" when no key is violated, else what the checks found.
  std::string violations() {
    std::string out = run("PRAGMA foreign_key_check");
    for (const std::string& query : kOrphanQueries) {
      std::string count = run(query);
      if (count != "0") out += "\n" + query + ": " + count;
    }
    return out;
  }
};

// One random statement of the workload.
std::string randomStatement(std::mt19937& random) {
  auto pick = [&](int bound) { return static_cast<int>(random() % static_cast<unsigned>(bound)); };
  const std::string a = std::to_string(pick(12));
  const std::string b = std::to_string(pick(12));
  switch (pick(18)) {
    case 0:
    case 1:
      return "INSERT INTO p VALUES(" + a + ", " + b + ")";
    case 2:
      return "DELETE FROM p WHERE id = " + a;
    case 3:
      return "DELETE FROM p WHERE k BETWEEN " + a + " AND " + a + " + 2";
    case 4:
      return "UPDATE p SET id = " + b + " WHERE id = " + a;
    case 5:
      return "UPDATE p SET k = " + b + " WHERE k = " + a;
    case 6: {
      static const char* const kChildren[] = {"cas(pid, v)", "nul(pk, v)", "res(pid, v)",
                                              "def(pid, v)"};
      return std::string("INSERT INTO ") + kChildren[pick(4)] + " VALUES(" +
             (pick(6) == 0 ? "NULL" : a) + ", 'v" + b + "')";
    }
    case 7:
      return "INSERT INTO cas(pid, v) SELECT id, 'copy' FROM p WHERE id < " + a;
    case 8:
      return "UPDATE def SET pid = " + b + " WHERE pid = " + a;
    case 9:
      return "DELETE FROM res WHERE pid = " + a;
    case 10:
      return "INSERT INTO wp VALUES(" + std::to_string(pick(3)) + ", " + std::to_string(pick(3)) +
             ")";
    case 11:
      return "INSERT INTO wc VALUES(" + std::to_string(pick(3)) + ", " + std::to_string(pick(3)) +
             ")";
    case 12:
      return pick(2) == 0 ? "DELETE FROM wp WHERE a = " + std::to_string(pick(3))
                          : "UPDATE wp SET b = b + 1 WHERE a = " + std::to_string(pick(3));
    case 13:
      return "INSERT INTO tree VALUES(" + a + ", " + (pick(4) == 0 ? "NULL" : b) + ")";
    case 14:
      return "DELETE FROM tree WHERE id = " + a;
    case 15:
      return "INSERT INTO wtree VALUES(" + a + ", " + std::to_string(pick(6)) + ", " +
             (pick(3) == 0 ? "NULL" : std::to_string(pick(6))) + ")";
    case 16:
      return pick(2) == 0 ? "DELETE FROM wtree WHERE a = " + a
                          : "UPDATE wtree SET u = " + std::to_string(pick(6)) + " WHERE a = " + a;
    default:
      return "INSERT OR REPLACE INTO p VALUES(" + a + ", " + b + ")";
  }
}

// True when `sql` changes a table that no key with an ON DELETE or ON
// UPDATE action refers to: run with foreign keys off it changes exactly
// what it changes with them on, so its violations show what the checks
// refused.
bool withoutActions(const std::string& sql) {
  for (const char* table : {"cas", "nul", "res", "def", "wc", "wtree"}) {
    const std::string name = std::string(" ") + table;
    for (const char* verb : {"INSERT INTO", "UPDATE", "DELETE FROM"}) {
      const std::string head = verb + name;
      if (sql.compare(0, head.size(), head) == 0 &&
          (sql.size() == head.size() || sql[head.size()] == ' ' || sql[head.size()] == '(')) {
        return true;
      }
    }
  }
  return false;
}

int roundsFromEnvironment(int fallback) {
  const char* text = std::getenv("ZORBEL_FKEY_MODEL_ROUNDS");
  if (text == nullptr) return fallback;
  const int rounds = std::atoi(text);
  return rounds > 0 ? rounds : fallback;
}

class FkeySeeds : public FkeyTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(FkeySeeds, RandomChangesLeaveNoOrphans) {
  open();
  std::mt19937 random(GetParam());
  const int rounds = roundsFromEnvironment(150);
  int failures = 0;
  int commitFailures = 0;
  int foreignKeyRefusals = 0;
  for (int round = 0; round < rounds; round++) {
    const bool inTransaction = random() % 3 == 0;
    if (inTransaction) {
      ASSERT_EQ(run("BEGIN"), "");
    }
    for (int i = 0; i < 6; i++) {
      const std::string sql = randomStatement(random);
      SCOPED_TRACE("round " + std::to_string(round) + ": " + sql);
      const std::string before = state();
      const std::string result = run(sql);
      if (!result.empty()) {
        // A refused statement changes nothing.
        ASSERT_NE(result.find("constraint failed"), std::string::npos) << result;
        ASSERT_EQ(state(), before);
        failures++;
        if (!inTransaction && result == "error: FOREIGN KEY constraint failed" &&
            withoutActions(sql)) {
          // Refused for a reason: run unchecked, it leaves a violation.
          ASSERT_EQ(run("PRAGMA foreign_keys=OFF; SAVEPOINT unchecked"), "");
          ASSERT_EQ(run(sql), "");
          EXPECT_NE(violations(), "") << "refused for nothing";
          ASSERT_EQ(run("ROLLBACK TO unchecked; RELEASE unchecked; PRAGMA foreign_keys=ON"), "");
          foreignKeyRefusals++;
        }
      }
      if (!inTransaction) {
        ASSERT_EQ(violations(), "");
      }
    }
    if (inTransaction) {
      SCOPED_TRACE("round " + std::to_string(round) + ": COMMIT");
      // Only the deferred key can be violated inside the transaction.
      const std::string pending = violations();
      const std::string commit = run("COMMIT");
      if (commit.empty()) {
        ASSERT_EQ(pending, "");
      } else {
        ASSERT_EQ(commit, "error: FOREIGN KEY constraint failed");
        ASSERT_NE(pending, "");
        ASSERT_EQ(zorbel3_get_autocommit(db_), 0);
        commitFailures++;
        ASSERT_EQ(run("DELETE FROM def WHERE pid NOT IN (SELECT id FROM p)"), "");
        ASSERT_EQ(run("COMMIT"), "");
      }
      ASSERT_EQ(violations(), "");
    }
  }
  EXPECT_EQ(run("PRAGMA integrity_check"), "'ok'");
  // The workload reaches both outcomes.
  EXPECT_GT(failures, 0);
  EXPECT_GT(commitFailures, 0);
  EXPECT_GT(foreignKeyRefusals, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FkeySeeds, ::testing::Values(1u, 2u, 3u, 4u));

// Statements whose actions cascade through several tables.
const std::vector<std::string> kCascades = {
    "DELETE FROM p WHERE id <= 3",   "UPDATE p SET id = id + 100, k = k + 100 WHERE id > 3",
    "DELETE FROM wp WHERE a = 1",    "UPDATE wp SET b = b + 10",
    "DELETE FROM tree WHERE id = 1",
};

const char* const kCascadeRows =
    "INSERT INTO p VALUES(1, 1), (2, 2), (3, 3), (4, 4), (5, 5), (6, 6);"
    "INSERT INTO cas VALUES(1, 'a'), (2, 'b'), (4, 'c'), (5, 'd'), (5, 'e');"
    "INSERT INTO nul VALUES(1, 'a'), (3, 'b'), (4, 'c'), (6, 'd');"
    "INSERT INTO wp VALUES(1, 1), (1, 2), (2, 1);"
    "INSERT INTO wc VALUES(1, 1), (1, 2), (2, 1), (2, 1);"
    "INSERT INTO tree VALUES(1, NULL), (2, 1), (3, 2), (4, 3), (5, 2), (6, NULL), (7, 6)";

TEST_F(FkeyTest, AllocationFailuresInCascades) {
  auto checkedState = [this] { return state() + violations(); };
  // The states after each statement, from a run without faults.
  std::vector<std::string> expected;
  open();
  ASSERT_EQ(run(kCascadeRows), "");
  for (const std::string& sql : kCascades) {
    ASSERT_EQ(run(sql), "") << sql;
    ASSERT_EQ(violations(), "") << sql;
    expected.push_back(checkedState());
  }
  ASSERT_EQ(zorbel3_close(db_), ZORBEL_OK);
  db_ = nullptr;
  std::filesystem::remove(path_);

  open();
  ASSERT_EQ(run(kCascadeRows), "");
  // Every failure leaves the tables as they were before the statement.
  int failedRuns = 0;
  ASSERT_NO_FATAL_FAILURE(sweepAllocationFailures(kCascades, expected, checkedState, 20000,
                                                  OnFailure::kBefore, &failedRuns));
  EXPECT_GT(failedRuns, 50);
}

// The opcodes of the program of `sql` (EXPLAIN), one per line.
std::string opcodes(zorbel3* db, const std::string& sql) {
  std::string listing = run(db, "EXPLAIN " + sql);
  std::string out;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(start, end - start);
    const size_t first = line.find('|');
    const size_t second = line.find('|', first + 1);
    if (first != std::string::npos && second != std::string::npos) {
      out += line.substr(first + 2, second - first - 3) + "\n";
    }
    start = end + 1;
  }
  return out;
}

// The scan of the children of a deleted parent row seeks an index on the
// child key when there is one, and walks the whole child table otherwise.
TEST_F(FkeyTest, ChildScanUsesAnIndexOnTheChildKey) {
  create({"CREATE TABLE parent(id INTEGER PRIMARY KEY)",
          "CREATE TABLE indexed(pid INTEGER REFERENCES parent)", "CREATE INDEX ip ON indexed(pid)",
          "CREATE TABLE plain(pid INTEGER REFERENCES parent)"});
  ASSERT_EQ(run("PRAGMA foreign_keys=ON"), "");
  auto count = [](const std::string& listing, const std::string& opcode) {
    int n = 0;
    for (size_t at = listing.find(opcode + "\n"); at != std::string::npos;
         at = listing.find(opcode + "\n", at + 1)) {
      n++;
    }
    return n;
  };
  // One full scan (of `plain`), one seek (into `ip`).
  const std::string withIndex = opcodes(db_, "DELETE FROM parent WHERE id = 1");
  EXPECT_EQ(count(withIndex, "Rewind"), 1) << withIndex;
  EXPECT_EQ(count(withIndex, "SeekGE"), 1) << withIndex;
  ASSERT_EQ(run("DROP INDEX ip"), "");
  const std::string withoutIndex = opcodes(db_, "DELETE FROM parent WHERE id = 1");
  EXPECT_EQ(count(withoutIndex, "Rewind"), 2) << withoutIndex;
  EXPECT_EQ(count(withoutIndex, "SeekGE"), 0) << withoutIndex;
}

}  // namespace
}  // namespace changetest
