// Fault sweeps through SQL: each script of a small corpus (DDL, bulk and
// single-row changes, index builds, VACUUM) runs in rollback-journal and WAL
// mode on the fault-injecting VFS, once with the N-th allocation failing,
// once with the N-th I/O call failing and once with the power cut after the
// N-th mutating I/O call, for N over the whole script. The run stops at the
// first failing statement, which must report the fault's code (out of
// memory; an I/O error, or a file that cannot be opened). Then the
// connection closes, engine memory must be back where it was, and the
// database reopened (after the power cut, the crash resolved) must hold
// exactly the content after a prefix of the script's transactions: all
// those that committed, plus the failing one when the failure hit its
// commit; and pass the integrity check.
//
// The suite steps N by a stride that gives each script and fault about
// kPointsPerSweep runs; ZORBEL_ROBUST_FULL=1 takes every N, and
// ZORBEL_ROBUST_SCALE=K multiplies the points (robust_env.h), for example
//   ZORBEL_ROBUST_FULL=1 build/release/test/unit_robust --gtest_filter='SqlFault*'
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "test/support/fault_vfs.h"
#include "test/unit/robust/robust_db.h"
#include "test/unit/robust/robust_env.h"
#include "zorbel3/core/mem.h"

namespace {

constexpr int kPointsPerSweep = 40;
constexpr const char* kVfsName = "robust-faults";
constexpr const char* kFile = "faults.db";

using Transaction = std::vector<std::string>;

struct Script {
  const char* name;
  std::vector<Transaction> transactions;
};

std::string rowsCte(int count, const char* select) {
  return "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
         std::to_string(count) + ") " + select;
}

const std::vector<Script>& corpus() {
  static const std::vector<Script> scripts = {
      {"Ddl",
       {{"CREATE TABLE a(x INTEGER PRIMARY KEY, y TEXT, z)"},
        {"CREATE INDEX ay ON a(y)", "CREATE VIEW av AS SELECT x, y FROM a WHERE x > 2"},
        {"INSERT INTO a VALUES(1, 'one', 1.5), (2, 'two', x'00'), (3, 'three', NULL)"},
        {"ALTER TABLE a ADD COLUMN w DEFAULT 7"},
        {"CREATE TABLE b(k PRIMARY KEY, v) WITHOUT ROWID", "INSERT INTO b SELECT y, x FROM a"},
        {"DROP VIEW av"},
        {"ALTER TABLE b RENAME TO c"},
        {"DROP INDEX ay", "CREATE UNIQUE INDEX az ON a(z)"},
        {"DROP TABLE c"}}},
      {"BulkChanges",
       {{"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c)", "CREATE INDEX tc ON t(c)"},
        {rowsCte(300, "INSERT INTO t SELECT n, 'b' || n, printf('%.*c', n % 7 * 400, 'x') FROM c")},
        {"UPDATE t SET c = substr(c, 1, 10) || a WHERE a % 3 = 0"},
        {"DELETE FROM t WHERE a % 4 = 1"},
        {"INSERT INTO t(b, c) SELECT b || '-2', c FROM t WHERE a < 100",
         "UPDATE t SET b = b || '+' WHERE a > 250"},
        {"DELETE FROM t"}}},
      {"SingleRows",
       {{"CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT UNIQUE, n)"},
        {"INSERT INTO s(v, n) VALUES('a', 1)"},
        {"INSERT INTO s(v, n) VALUES('b', 2)"},
        {"UPDATE s SET n = n + 10 WHERE v = 'a'"},
        {"INSERT OR REPLACE INTO s(id, v, n) VALUES(1, 'b', 3)"},
        {"INSERT INTO s(v, n) VALUES('c', zeroblob(3000))"},
        {"DELETE FROM s WHERE v = 'c'"},
        {"INSERT INTO s(v, n) VALUES('d', 4)", "INSERT INTO s(v, n) VALUES('e', 5)",
         "UPDATE s SET n = -n"},
        {"SAVEPOINT p", "INSERT INTO s(v, n) VALUES('f', 6)", "ROLLBACK TO p",
         "INSERT INTO s(v, n) VALUES('g', 7)", "RELEASE p"}}},
      {"IndexesAndVacuum",
       {{"CREATE TABLE v(a, b, c)",
         rowsCte(400, "INSERT INTO v SELECT n, n % 17, printf('%.*c', 50 + n % 300, 'q') FROM c")},
        {"CREATE INDEX vb ON v(b, a)"},
        {"CREATE INDEX vc ON v(substr(c, 1, 20), length(c)) WHERE a % 2 = 0"},
        {"DELETE FROM v WHERE a % 3 != 0"},
        {"VACUUM"},
        {"REINDEX vb"},
        {"DROP INDEX vb", "UPDATE v SET b = b * 2"},
        {"VACUUM"}}},
  };
  return scripts;
}

enum class Fault { kAllocation, kIo, kPowerCut };

const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::kAllocation:
      return "allocation";
    case Fault::kIo:
      return "io";
    default:
      return "power cut";
  }
}

// The statements of a transaction as run: several are wrapped in BEGIN and
// COMMIT. The last statement is the transaction's commit point.
std::vector<std::string> statementsOf(const Transaction& transaction) {
  if (transaction.size() == 1) return transaction;
  std::vector<std::string> out{"BEGIN"};
  out.insert(out.end(), transaction.begin(), transaction.end());
  out.push_back("COMMIT");
  return out;
}

class SqlFault : public testing::TestWithParam<std::tuple<int, const char*>> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
    ASSERT_EQ(zorbel3_vfs_register(vfs_.vfs(), 0), ZORBEL_OK);
  }
  void TearDown() override {
    zorbel::test::StopFailingAllocations();
    zorbel3_vfs_unregister(vfs_.vfs());
  }

  const Script& script() { return corpus()[static_cast<size_t>(std::get<0>(GetParam()))]; }
  const char* mode() { return std::get<1>(GetParam()); }

  zorbel3* open() {
    zorbel3* db = nullptr;
    const int rc =
        zorbel3_open_v2(kFile, &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, kVfsName);
    if (rc != ZORBEL_OK) {
      zorbel3_close(db);
      return nullptr;
    }
    zorbel3_extended_result_codes(db, 1);
    return db;
  }

  // A fresh database in the journal mode, with the page size small enough
  // that the scripts span many pages. A commit lasts through a power cut
  // only when the deletion of its rollback journal is made durable too
  // (EXTRA); a WAL commit is durable at FULL.
  zorbel3* fresh() {
    vfs_.Remove(kFile);
    vfs_.Remove(std::string(kFile) + "-journal");
    vfs_.Remove(std::string(kFile) + "-wal");
    vfs_.Remove(std::string(kFile) + "-shm");
    zorbel3* db = open();
    if (db == nullptr) return nullptr;
    const std::string setup = std::string("PRAGMA page_size = 1024; PRAGMA cache_size = 20;") +
                              "PRAGMA journal_mode = " + mode() + "; PRAGMA synchronous = " +
                              (std::string(mode()) == "wal" ? "FULL;" : "EXTRA;");
    if (robust::runAll(db, setup) != ZORBEL_OK) {
      zorbel3_close(db);
      return nullptr;
    }
    return db;
  }

  // The content after each prefix of the transactions (0: none), and the
  // number of counted events (allocations, I/O calls, mutating calls) of a
  // run without faults.
  void reference(std::vector<std::string>* states, int* allocations, int* ioCalls, int* mutating) {
    zorbel3* db = fresh();
    ASSERT_NE(db, nullptr);
    states->push_back(robust::contentOf(db));
    // Armed far beyond the run, the injection only counts.
    zorbel::test::FailAllocationAt(std::numeric_limits<int>::max());
    const int ioBefore = vfs_.ioCalls();
    const int mutatingBefore = vfs_.mutatingCalls();
    for (const Transaction& transaction : script().transactions) {
      for (const std::string& sql : statementsOf(transaction)) {
        ASSERT_EQ(robust::runAll(db, sql), ZORBEL_OK) << sql << ": " << zorbel3_errmsg(db);
      }
      states->push_back(robust::contentOf(db));
    }
    // The counts leave out the content reads.
    *allocations = zorbel::test::AllocationsSinceArmed();
    zorbel::test::StopFailingAllocations();
    *ioCalls = vfs_.ioCalls() - ioBefore;
    *mutating = vfs_.mutatingCalls() - mutatingBefore;
    ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
  }

  // One run with the fault at `n`; returns false when the script ran
  // through without meeting it.
  bool runWithFault(Fault fault, int n, const std::vector<std::string>& states,
                    int* faultsInjected) {
    const std::string where = std::string(script().name) + " " + mode() + " " + faultName(fault) +
                              " at " + std::to_string(n);
    const int64_t baseline = zorbel3_memory_used();
    zorbel3* db = fresh();
    EXPECT_NE(db, nullptr) << where;
    if (db == nullptr) return false;
    switch (fault) {
      case Fault::kAllocation:
        zorbel::test::FailAllocationAt(n);
        break;
      case Fault::kIo:
        vfs_.FailAt(n);
        break;
      case Fault::kPowerCut:
        vfs_.CutPowerAfter(n);
        break;
    }
    size_t committed = 0;
    bool atCommit = false;
    int failedRc = ZORBEL_OK;
    std::string failedSql;
    for (const Transaction& transaction : script().transactions) {
      const std::vector<std::string> statements = statementsOf(transaction);
      for (size_t i = 0; i < statements.size() && failedRc == ZORBEL_OK; i++) {
        const int rc = robust::runAll(db, statements[i]);
        if (rc != ZORBEL_OK) {
          failedRc = rc;
          failedSql = statements[i];
          atCommit = i + 1 == statements.size();
        }
      }
      if (failedRc != ZORBEL_OK) break;
      committed++;
    }
    const bool injected = fault == Fault::kAllocation
                              ? zorbel::test::InjectedAllocationFailures() > 0
                              : vfs_.faultFired();
    zorbel::test::StopFailingAllocations();
    if (fault == Fault::kIo) vfs_.FailAt(0);
    if (failedRc != ZORBEL_OK) {
      const int primary = failedRc & 0xff;
      const bool right =
          fault == Fault::kAllocation
              ? failedRc == ZORBEL_NOMEM
              : primary == ZORBEL_IOERR || primary == ZORBEL_CANTOPEN || primary == ZORBEL_FULL;
      EXPECT_TRUE(right) << where << ": " << failedSql << " returned " << failedRc << " "
                         << zorbel3_errmsg(db);
      EXPECT_TRUE(injected) << where << ": " << failedSql << " failed without a fault";
      std::string message = zorbel3_errmsg(db);
      EXPECT_FALSE(message.empty() || message == "not an error") << where;
    }
    if (injected) ++*faultsInjected;
    // The application gives up the transaction and the connection. After
    // the power cut nothing more reaches the disk.
    if (zorbel3_get_autocommit(db) == 0) robust::runAll(db, "ROLLBACK");
    EXPECT_EQ(zorbel3_close(db), ZORBEL_OK) << where;
    if (fault == Fault::kPowerCut) {
      vfs_.SetSeed(static_cast<uint64_t>(n));
      vfs_.Crash();
    }
    EXPECT_EQ(zorbel3_memory_used(), baseline) << where << ": engine memory not balanced";

    db = open();
    EXPECT_NE(db, nullptr) << where << ": cannot reopen";
    if (db == nullptr) return failedRc != ZORBEL_OK;
    EXPECT_EQ(robust::integrityOf(db), "ok") << where;
    const std::string content = robust::contentOf(db);
    const bool prefix =
        content == states[committed] ||
        (atCommit && committed + 1 < states.size() && content == states[committed + 1]);
    EXPECT_TRUE(prefix) << where << ": " << committed << " transactions committed"
                        << (atCommit ? ", the failure at a commit" : "") << ", content:\n"
                        << content << "\nexpected:\n"
                        << states[committed];
    EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
    return failedRc != ZORBEL_OK || injected;
  }

  void sweep(Fault fault) {
    std::vector<std::string> states;
    int allocations = 0;
    int ioCalls = 0;
    int mutating = 0;
    ASSERT_NO_FATAL_FAILURE(reference(&states, &allocations, &ioCalls, &mutating));
    const int events = fault == Fault::kAllocation ? allocations
                       : fault == Fault::kIo       ? ioCalls
                                                   : mutating;
    const int points = kPointsPerSweep * robust::scale();
    const int stride = robust::fullSweep() ? 1 : std::max(1, events / points);
    int runs = 0;
    int injected = 0;
    // Past the counted events the script runs through; a few more show it.
    for (int n = 1; n <= events + stride; n += stride) {
      runs++;
      if (!runWithFault(fault, n, states, &injected) && n > events) break;
      if (testing::Test::HasFailure()) break;
    }
    RecordProperty("events", events);
    RecordProperty("runs", runs);
    RecordProperty("faults", injected);
    EXPECT_GT(injected, 0);
  }

  zorbel::test::FaultVfs vfs_{kVfsName};
};

TEST_P(SqlFault, AllocationFailureAtEveryStep) { sweep(Fault::kAllocation); }
TEST_P(SqlFault, IoErrorAtEveryCall) { sweep(Fault::kIo); }
TEST_P(SqlFault, PowerCutAtEveryWrite) { sweep(Fault::kPowerCut); }

INSTANTIATE_TEST_SUITE_P(
    Corpus, SqlFault,
    testing::Combine(testing::Range(0, static_cast<int>(corpus().size())),
                     testing::Values("delete", "wal")),
    [](const testing::TestParamInfo<std::tuple<int, const char*>>& param) {
      return std::string(corpus()[static_cast<size_t>(std::get<0>(param.param))].name) + "_" +
             std::get<1>(param.param);
    });

}  // namespace
