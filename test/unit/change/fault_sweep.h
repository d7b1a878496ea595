// Fault sweeps for the data-change tests: a list of statements run one after
// another, each with the Nth allocation failing, the Nth I/O call failing, or
// the power cut after the Nth mutating call, for N = 1, 2, ... until the
// statement goes through. The caller gives a state function (what the
// statements change, rendered, with a note when an index disagrees with its
// table) and the state after each statement from a run without faults.
// Every failure must report its code and leave the state before the
// statement, or, past its commit, the state after it; the sweep of a
// statement ends with the state after it.
//
// Each sweep stops at the first failed assertion, and returns through
// *failedRuns the number of runs a fault made fail. Call it inside
// ASSERT_NO_FATAL_FAILURE so the test stops with it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test/support/fault_vfs.h"
#include "test/unit/change/change_test_util.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/paging/paging.h"

namespace changetest {

using StateFunction = std::function<std::string()>;

// What a run that failed may leave.
enum class OnFailure {
  kBeforeOrAfter,  // the state before the statement, or the one after it
  kBefore,         // the state before the statement, always
};

class FaultSweepTest : public ChangeTest {
 protected:
  explicit FaultSweepTest(const char* vfsName = "change-faults")
      : vfsName_(vfsName), faults_(vfsName) {}

  void TearDown() override {
    ChangeTest::TearDown();
    if (registered_) zorbel::ignoreResult(zorbel3_vfs_unregister(faults_.vfs()));
  }

  // Opens the test's database through the fault-injecting VFS.
  void useFaultVfs() {
    ASSERT_EQ(zorbel3_vfs_register(faults_.vfs(), 0), ZORBEL_OK);
    registered_ = true;
    vfs_ = vfsName_;
  }

  // At synchronous EXTRA every commit is durable, the deleted journal
  // included, so the power cuts land inside one statement at a time.
  void makeDurable() { zorbel3BtreeSetPagerFlags(db_->dbs[0].btree, PAGER_SYNCHRONOUS_EXTRA); }

  // The state after each of `statements`, run without faults on a database
  // of its own made by `schema` and `setup`.
  std::vector<std::string> referenceStates(const std::vector<std::string>& schema,
                                           const std::string& setup,
                                           const std::vector<std::string>& statements,
                                           const StateFunction& state) {
    std::vector<std::string> states;
    const std::string path = dir_ + "/reference.db";
    makeSchema(path, schema);
    zorbel3* reference = nullptr;
    EXPECT_EQ(zorbel3_open(path.c_str(), &reference), ZORBEL_OK);
    EXPECT_EQ(changetest::run(reference, setup), "");
    std::swap(reference, db_);
    for (const std::string& sql : statements) {
      EXPECT_EQ(run(sql), "") << sql;
      states.push_back(state());
    }
    std::swap(reference, db_);
    EXPECT_EQ(zorbel3_close(reference), ZORBEL_OK);
    return states;
  }

  // The rows of each of `tables`, then a note for each of `indexed` whose
  // indexes disagree with its rows.
  std::string tablesState(const std::vector<std::string>& tables,
                          const std::vector<std::string>& indexed) {
    std::string out;
    for (size_t i = 0; i < tables.size(); i++) {
      if (i > 0) out += "\n#\n";
      out += rows(tables[i]);
    }
    for (const std::string& table : indexed) {
      std::string check = checkIndexes(table);
      if (!check.empty()) out += "\n" + check;
    }
    return out;
  }

  // Each statement with the Nth allocation failing, N below `limit`. Every
  // failure reports "out of memory". The lookaside is off, so every
  // allocation reaches the allocator and its failures.
  void sweepAllocationFailures(const std::vector<std::string>& statements,
                               const std::vector<std::string>& expected, const StateFunction& state,
                               int limit, OnFailure allowed, int* failedRuns) {
    zorbel3LookasideDisable(db_);
    sweep(statements, expected, state, limit, allowed, "allocation ", failedRuns,
          [this](const std::string& sql, int n, bool* failed) {
            zorbel::test::FailAllocationAt(n);
            const std::string result = run(sql);
            const int failures = zorbel::test::StopFailingAllocations();
            // An empty result is done, possibly past failures the engine
            // could do without (a cache that did not grow).
            if (result.empty()) return;
            ASSERT_GT(failures, 0) << result;
            ASSERT_EQ(result, "error: out of memory") << "allocation " << n;
            *failed = true;
          });
    zorbel3LookasideEnable(db_);
  }

  // Each statement with the Nth I/O call failing, N below `limit`. Every
  // failure reports an I/O error, or, for a journal that cannot be created,
  // that a file cannot be opened. Needs useFaultVfs().
  void sweepIoErrors(const std::vector<std::string>& statements,
                     const std::vector<std::string>& expected, const StateFunction& state,
                     int limit, int* failedRuns) {
    ASSERT_TRUE(registered_);
    sweep(statements, expected, state, limit, OnFailure::kBeforeOrAfter, "I/O call ", failedRuns,
          [this](const std::string& sql, int n, bool* failed) {
            faults_.FailAt(n);
            const std::string result = run(sql);
            const bool fired = faults_.faultFired();
            const int code = zorbel3_errcode(db_) & 0xff;
            faults_.FailAt(0);
            if (!fired) {
              ASSERT_EQ(result, "");
              return;
            }
            ASSERT_NE(result, "") << "I/O call " << n << " failed silently";
            ASSERT_TRUE(code == ZORBEL_IOERR || code == ZORBEL_CANTOPEN) << result;
            *failed = true;
          });
  }

  // Each statement with the power cut after the Nth mutating call, N below
  // `limit`, each cut with a seed of its own; after a cut a new connection
  // finds the file as the disk kept it. *cuts counts the cuts. Needs
  // useFaultVfs() and makeDurable().
  void sweepPowerCuts(const std::vector<std::string>& statements,
                      const std::vector<std::string>& expected, const StateFunction& state,
                      int limit, int* cuts) {
    ASSERT_TRUE(registered_);
    sweep(statements, expected, state, limit, OnFailure::kBeforeOrAfter, "cut after ", cuts,
          [this](const std::string& sql, int n, bool* failed) {
            faults_.SetSeed(static_cast<uint64_t>(n));
            faults_.CutPowerAfter(n);
            const std::string result = run(sql);
            const bool fired = faults_.faultFired();
            faults_.CutPowerAfter(0);
            if (!fired) {
              ASSERT_EQ(result, "");
              return;
            }
            // The machine goes down.
            faults_.Crash();
            *failed = true;
            zorbel::ignoreResult(zorbel3_close(db_));
            db_ = nullptr;
            ASSERT_EQ(openDatabase(path_, vfs_, &db_), ZORBEL_OK);
            makeDurable();
          });
  }

  zorbel::test::FaultVfs& faults() { return faults_; }

 private:
  // Runs `sql` with fault number `n`; sets *failed when the fault made it
  // fail, after checking how.
  using FaultedRun = std::function<void(const std::string& sql, int n, bool* failed)>;

  // The loop of the sweeps above: each statement with fault 1, 2, ...
  // below `limit` until it goes through or a failure leaves the state after
  // it, every failure leaving what `allowed` allows.
  void sweep(const std::vector<std::string>& statements, const std::vector<std::string>& expected,
             const StateFunction& state, int limit, OnFailure allowed, const char* faultName,
             int* failedRuns, const FaultedRun& runWithFault) {
    *failedRuns = 0;
    ASSERT_EQ(expected.size(), statements.size());
    for (size_t i = 0; i < statements.size(); i++) {
      SCOPED_TRACE(statements[i]);
      const std::string before = state();
      bool done = false;
      for (int n = 1; n < limit && !done; n++) {
        bool failed = false;
        ASSERT_NO_FATAL_FAILURE(runWithFault(statements[i], n, &failed));
        if (!failed) {
          done = true;
          break;
        }
        (*failedRuns)++;
        ASSERT_NO_FATAL_FAILURE(checkAfterFailure(state(), before, expected[i], allowed,
                                                  faultName + std::to_string(n), &done));
      }
      ASSERT_TRUE(done);
      ASSERT_EQ(state(), expected[i]);
    }
  }

  // The state `now` a failed run left against the state `before` the
  // statement and the one `after` it; reaching `after` ends the sweep of
  // the statement.
  static void checkAfterFailure(const std::string& now, const std::string& before,
                                const std::string& after, OnFailure allowed,
                                const std::string& fault, bool* done) {
    if (allowed == OnFailure::kBefore) {
      ASSERT_EQ(now, before) << fault;
      return;
    }
    ASSERT_TRUE(now == before || now == after) << fault << "\n" << now;
    if (now == after) *done = true;
  }

  const char* vfsName_;
  zorbel::test::FaultVfs faults_;
  bool registered_ = false;
};

}  // namespace changetest
