// Every definition statement, ALTER TABLE and VACUUM included, is atomic: a
// power cut after each write, sync or delete it makes (each cut resolved two
// ways), an I/O error at each call of the file, and an allocation failure at
// each allocation, each leave a file that a fresh connection loads with the
// catalog and the rows either as before the statement or as after it, every
// page in exactly one tree and every index holding one entry per row of its
// table; in each journal mode.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "test/unit/schema/ddl_fixture.h"

namespace ddltest {
namespace {

// The database every statement starts from: a table over several pages with
// an index, a small table with a constraint index, and a view.
constexpr const char* kBaseSql =
    "CREATE TABLE src AS WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
    "WHERE n < 60) SELECT n, n % 7 AS m, printf('%060d', n) AS pad FROM c;"
    "CREATE INDEX sm ON src(m);"
    "CREATE TABLE u(x UNIQUE, y);"
    "CREATE VIEW w AS SELECT n FROM src WHERE m = 0;";

struct Scenario {
  const char* name;
  const char* sql;    // the statement under test
  const char* check;  // a query whose rows tell the before and after states apart
  int autoVacuum;
  int result = ZORBEL_OK;  // what the statement returns without faults
};

const Scenario kScenarios[] = {
    {"CreateTable",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c CHECK (c > 0), UNIQUE(b, c))",
     "SELECT count(*) FROM t", 0},
    {"CreateTableAs", "CREATE TABLE copy AS SELECT * FROM src WHERE n > 5",
     "SELECT count(*), sum(n), max(pad) FROM copy", 0},
    {"CreateIndex", "CREATE INDEX sp ON src(pad, m)", "SELECT 1", 0},
    {"CreateUniqueIndex", "CREATE UNIQUE INDEX sn ON src(n)", "SELECT 1", 0},
    {"FailedUniqueIndex", "CREATE UNIQUE INDEX bad ON src(m)", "SELECT 1", 0, ZORBEL_CONSTRAINT},
    {"CreateView", "CREATE VIEW v AS SELECT pad FROM src", "SELECT count(*) FROM v", 0},
    {"DropIndex", "DROP INDEX sm", "SELECT 1", 0},
    {"DropTable", "DROP TABLE src", "SELECT count(*) FROM src", 0},
    {"DropTableAutoVacuum", "DROP TABLE src", "SELECT count(*), sum(n) FROM src", 1},
    {"DropView", "DROP VIEW w", "SELECT count(*) FROM w", 0},
    {"Reindex", "REINDEX", "SELECT 1", 0},
    {"RenameTable", "ALTER TABLE src RENAME TO renamed", "SELECT count(*), sum(n) FROM renamed", 0},
    {"AddColumn", "ALTER TABLE u ADD COLUMN z DEFAULT 'zz'", "SELECT count(z) FROM u", 0},
    {"Vacuum", "VACUUM", "SELECT count(*), sum(n), max(pad) FROM src", 0},
    {"VacuumAutoVacuum", "VACUUM", "SELECT count(*), sum(n) FROM src WHERE m = 3", 1},
};

class DdlFaultTest : public DdlTest,
                     public ::testing::WithParamInterface<std::tuple<Scenario, const char*>> {
 protected:
  static const Scenario& scenario() { return std::get<0>(GetParam()); }
  static const char* journalMode() { return std::get<1>(GetParam()); }

  void SetUp() override {
    DdlTest::SetUp();
    zorbel3* db = Open("test.db", 512, scenario().autoVacuum);
    std::string error;
    ASSERT_EQ(Exec(db, kBaseSql, &error), ZORBEL_OK) << error;
    Close(db);
    base_ = vfs_.Content("test.db");
    db = OpenInMode();
    beforeCatalog_ = Catalog(db);
    beforeRows_ = Query(db, scenario().check);
    Exec(db, scenario().sql);
    afterCatalog_ = Catalog(db);
    afterRows_ = Query(db, scenario().check);
    Close(db);
  }

  // A connection in the journal mode of the test.
  zorbel3* OpenInMode() {
    zorbel3* db = Open();
    EXPECT_EQ(Query(db, std::string("PRAGMA journal_mode=") + journalMode()),
              (Rows{std::string("'") + journalMode() + "'"}));
    return db;
  }

  void Reset() {
    vfs_.SetContent("test.db", base_);
    for (const char* name : {"test.db-journal", "test.db-wal", "test.db-shm"}) vfs_.Remove(name);
  }

  // The file as a fresh connection sees it: the whole-file check passes and
  // the catalog and rows are those before or after the statement (after,
  // when `mustBeAfter`: the statement reported success and no power cut
  // followed).
  void ExpectBeforeOrAfter(bool mustBeAfter) {
    zorbel3* db = Open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(CheckFile(db), "");
    const Rows catalog = Catalog(db);
    const Rows rows = Query(db, scenario().check);
    if (catalog == afterCatalog_) {
      EXPECT_EQ(rows, afterRows_);
    } else {
      EXPECT_FALSE(mustBeAfter) << "the statement succeeded, its change must last";
      EXPECT_EQ(catalog, beforeCatalog_);
      EXPECT_EQ(rows, beforeRows_);
    }
    Close(db);
  }

  std::vector<unsigned char> base_;
  Rows beforeCatalog_, afterCatalog_, beforeRows_, afterRows_;
};

TEST_P(DdlFaultTest, PowerCutAtEveryStep) {
  constexpr int kSeeds = 2;
  bool finished = false;
  for (int step = 0; !finished; step++) {
    const int cut = 1 + step / kSeeds;
    ASSERT_LT(cut, 1000);
    SCOPED_TRACE(testing::Message() << "cut " << cut << " seed " << step);
    Reset();
    vfs_.SetSeed(static_cast<uint64_t>(step));
    zorbel3* db = OpenInMode();
    vfs_.CutPowerAfter(cut);
    const int rc = Exec(db, scenario().sql);
    finished = !vfs_.faultFired();
    zorbel::ignoreResult(zorbel3_close_v2(db));  // the power is out: the close may fail
    std::erase(open_, db);
    vfs_.Crash();
    // Even a statement that finished may be undone: the deletion of the
    // journal that commits it lasts only once its directory is synced.
    if (finished) {
      EXPECT_EQ(rc, scenario().result);
    }
    ExpectBeforeOrAfter(false);
  }
}

TEST_P(DdlFaultTest, IoErrorAtEveryCall) {
  bool finished = false;
  for (int n = 1; !finished; n++) {
    ASSERT_LT(n, 2000);
    SCOPED_TRACE(n);
    Reset();
    zorbel3* db = OpenInMode();
    vfs_.FailAt(n);
    const int rc = Exec(db, scenario().sql);
    finished = !vfs_.faultFired();
    vfs_.FailAt(0);
    // The connection goes on working, with the state the file has.
    EXPECT_EQ(CheckFile(db), "");
    const Rows catalog = Catalog(db);
    EXPECT_TRUE(catalog == beforeCatalog_ || catalog == afterCatalog_);
    if (rc == ZORBEL_OK) {
      EXPECT_EQ(catalog, afterCatalog_);
    }
    Close(db);
    ExpectBeforeOrAfter(rc == ZORBEL_OK);
  }
}

TEST_P(DdlFaultTest, AllocationFailureAtEveryStep) {
  const int expected = scenario().result;
  for (int n = 1;; n++) {
    ASSERT_LT(n, 20000);
    SCOPED_TRACE(n);
    Reset();
    const zorbel3_int64 memoryBefore = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
    zorbel3* db = OpenInMode();
    ASSERT_EQ(Exec(db, "SELECT 1 FROM zorbel_master LIMIT 0"), ZORBEL_OK);
    // Every allocation goes to the allocator, none to the lookaside slots.
    zorbel3LookasideDisable(db);
    zorbel::test::FailAllocationAt(n);
    const int rc = Exec(db, scenario().sql);
    const int injected = zorbel::test::StopFailingAllocations();
    if (injected == 0) {
      EXPECT_EQ(rc, expected);
      zorbel3LookasideEnable(db);
      Close(db);
      break;
    }
    EXPECT_TRUE(rc == expected || rc == ZORBEL_NOMEM) << rc;
    // The connection goes on working.
    const Rows catalog = Catalog(db);
    EXPECT_EQ(catalog, rc == ZORBEL_OK ? afterCatalog_ : beforeCatalog_);
    EXPECT_EQ(CheckFile(db), "");
    zorbel3LookasideEnable(db);
    Close(db);
    EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), memoryBefore) << "memory leaked";
    ExpectBeforeOrAfter(rc == ZORBEL_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statements, DdlFaultTest,
    ::testing::Combine(::testing::ValuesIn(kScenarios),
                       ::testing::Values("delete", "truncate", "persist", "wal")),
    [](const ::testing::TestParamInfo<std::tuple<Scenario, const char*>>& param) {
      return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param);
    });

}  // namespace
}  // namespace ddltest
