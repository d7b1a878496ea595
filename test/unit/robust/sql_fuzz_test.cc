// The grammar-aware SQL sweep: seeded scripts of the generator in
// test/support/sql_script.h (random schemas, DDL, DML, SELECT with every
// clause, transactions, savepoints, pragmas) run on fresh databases, each
// checked as the runner describes: only clean result codes, every error
// with its message, a clean integrity check after the script, engine memory
// balanced after closing, and a reopened file equal to what was closed. The
// test/fuzz/sql_script target runs the same generator from fuzz inputs.
//
// A failing seed is reproduced alone with ZORBEL_ROBUST_SEED=<seed>
// (ZORBEL_SCRIPT_TRACE=1 prints each statement before it runs), and its
// printed log, saved from the settings line on, replays alone with
// ZORBEL_ROBUST_REPLAY=<file> --gtest_filter=SqlFuzz.ReplayLoggedScript; the
// long run is ZORBEL_ROBUST_SCALE=N (robust_env.h).
//
// The faults the sweep found are kept below as fixed scripts named after
// them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "test/support/sql_script.h"
#include "test/unit/robust/robust_env.h"

namespace {

using zorbel::test::Choices;
using zorbel::test::RunFixedScript;
using zorbel::test::RunGeneratedScript;
using zorbel::test::ScriptResult;
using zorbel::test::ScriptSettings;

constexpr int kScripts = 60;
constexpr int kStatementsPerScript = 80;

TEST(SqlFuzz, SeededScripts) {
  const uint64_t first = robust::firstSeed();
  const int scripts = kScripts * robust::scale();
  int statements = 0;
  for (int i = 0; i < scripts; i++) {
    const uint64_t seed = first + static_cast<uint64_t>(i);
    Choices choices(seed);
    const ScriptResult result = RunGeneratedScript(&choices, kStatementsPerScript);
    statements += result.statements;
    ASSERT_EQ(result.failure, "") << "seed " << seed << "\n" << result.log;
  }
  RecordProperty("statements", statements);
}

// Replays the log of a failed script saved to the file named by
// ZORBEL_ROBUST_REPLAY (the lines the failure printed from the database's
// settings on); without it there is nothing to do.
TEST(SqlFuzz, ReplayLoggedScript) {
  const char* path = std::getenv("ZORBEL_ROBUST_REPLAY");
  if (path == nullptr || *path == 0) GTEST_SKIP() << "ZORBEL_ROBUST_REPLAY names no log";
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  const ScriptResult result = zorbel::test::RunLoggedScript(text.str());
  EXPECT_EQ(result.failure, "") << result.log;
}

// Each fault the sweep found, as the script that shows it.
struct FoundFault {
  const char* name;
  ScriptSettings settings;
  const char* script;
};

ScriptSettings inMemory() {
  ScriptSettings settings;
  settings.inMemory = true;
  return settings;
}

ScriptSettings fileSettings(int pageSize, int autoVacuum, const char* journalMode, int cacheSize) {
  ScriptSettings settings;
  settings.pageSize = pageSize;
  settings.autoVacuum = autoVacuum;
  settings.journalMode = journalMode;
  settings.cacheSize = cacheSize;
  return settings;
}

const FoundFault kFoundFaults[] = {
    // An automatic index on more than three equality terms: growing the
    // loop's term array copied only the terms it had counted before.
    {"AutomaticIndexOnFourTerms", inMemory(),
     "CREATE TABLE a(c0, c1, c2, c3, c4);"
     "CREATE TABLE b(c0, c1, c2, c3, c4);"
     "INSERT INTO a VALUES(1, 2, 3, 4, 5), (2, 3, 4, 5, 6);"
     "INSERT INTO b VALUES(1, 2, 3, 4, 5), (2, 3, 4, 5, 6);"
     "SELECT count(*) FROM a, b WHERE a.c0 = b.c0 AND a.c1 = b.c1 AND a.c2 = b.c2"
     " AND a.c3 = b.c3 AND a.c4 = b.c4;"},
    // The integrity check of a table with three indexes, after a table
    // with one: the row key was built in a register that counted the
    // entries of the third index, and the check reported rows missing.
    {"IntegrityCheckKeyOverCountRegister", inMemory(),
     "CREATE TABLE t2(x UNIQUE);"
     "CREATE TABLE t0(a UNIQUE, b UNIQUE, c);"
     "CREATE INDEX i1 ON t0(c);"
     "INSERT INTO t0 VALUES(1, 2, 3), (NULL, NULL, NULL);"
     "INSERT INTO t2 VALUES(1);"},
    // A REAL column given an integer no real holds exactly: an UPDATE of
    // another column rewrote it as the real it reads back as, while its
    // index entry kept the integer.
    {"RealColumnKeepsItsIndexEntryThroughUpdate", inMemory(),
     "CREATE TABLE t(a REAL UNIQUE, b, c REAL);"
     "CREATE INDEX tc ON t(c);"
     "INSERT INTO t VALUES(9007199254740993, 1, 9223372036854775807),"
     " (123456789012345678, 2, '-9223372036854775807'), (-5, 3, 2.5);"
     "UPDATE t SET b = b + 1;"
     "UPDATE OR REPLACE t SET b = b + 1;"},
    // OR REPLACE on a NOT NULL column whose DEFAULT is NULL stored the NULL.
    {"ReplaceWithNullDefaultIsRefused", inMemory(),
     "CREATE TABLE t(a, b NOT NULL DEFAULT NULL, c NOT NULL DEFAULT (NULL + 1));"
     "INSERT OR REPLACE INTO t VALUES(1, NULL, 2);"
     "INSERT OR REPLACE INTO t VALUES(2, 3, NULL);"
     "INSERT INTO t VALUES(3, 4, 5);"
     "UPDATE OR REPLACE t SET b = NULL;"
     "UPDATE OR REPLACE t SET c = NULL;"},
    // A WITHOUT ROWID table whose INTEGER key is also UNIQUE: the UNIQUE
    // index became the primary key but kept a B-tree of its own, and the
    // table's B-tree stayed empty ("Page 2 is never used").
    {"WithoutRowidKeyNamedUniqueFirst", inMemory(),
     "CREATE TABLE t(a INTEGER UNIQUE, b, PRIMARY KEY(a)) WITHOUT ROWID;"
     "CREATE TABLE u(a INTEGER UNIQUE, b UNIQUE, PRIMARY KEY(b)) WITHOUT ROWID;"
     "INSERT INTO t VALUES(1, 2), (3, 4);"
     "INSERT INTO u VALUES(1, 2), (3, 4);"},
    // An aggregate of a subquery whose argument uses an outer column
    // directly and the subquery's own column only through a nested
    // subquery: it was given to the outer query, which read the inner
    // table's cursor without having it open.
    {"AggregateOwnedThroughNestedSubquery", inMemory(),
     "CREATE TABLE t(a, b);"
     "INSERT INTO t VALUES(1, 10), (2, 20);"
     "SELECT (SELECT total(o.a + (SELECT i.b)) FROM t AS i) FROM t AS o;"
     "SELECT (SELECT total(o.a + (SELECT i.b FROM t AS n)) FROM t AS i) FROM t AS o;"},
    // An index expression (or partial-index WHERE) over a REAL column saw
    // the new row's integral value as an integer while every read sees a
    // real: the entry INSERT made differed from the one the table gives.
    {"IndexExpressionOnRealColumnSeesReal", inMemory(),
     "CREATE TABLE t(x REAL, y);"
     "CREATE INDEX i ON t(instr(x, '.'));"
     "CREATE INDEX j ON t(typeof(x)) WHERE x > 0;"
     "INSERT INTO t VALUES(7, 1), (' 8', 2), (NULL, 3);"
     "UPDATE t SET y = y + 1;"
     "UPDATE t SET x = 9 WHERE x = 8;"},
    // An UPDATE of another column: the unchanged REAL column was read into
    // the new row's registers, the affinity turned 22.0 into 22 there, and
    // the old index key, built later from the column cache, read 22: the
    // old entry ('22.0') was not found, so not deleted.
    {"OldIndexKeyReadsRowNotAffinityRegisters", inMemory(),
     "CREATE TABLE t(c0 REAL, c1 REAL);"
     "CREATE INDEX i ON t(rtrim(c0), CASE WHEN c1 THEN 1 ELSE c0 END);"
     "INSERT INTO t VALUES(22, 1), (2.5, 0);"
     "UPDATE t SET c1 = NULL;"},
    // A CREATE INDEX whose expression failed on a row inside a transaction
    // ran without a statement journal: its new root page stayed allocated
    // ("Page 3 is never used").
    {"FailedIndexBuildInTransactionGivesItsPageBack", fileSettings(1024, 0, "wal", 6),
     "CREATE TABLE t(a, b);"
     "BEGIN;"
     "INSERT INTO t VALUES('a', 1), (5, 2);"
     "CREATE INDEX i ON t(b, abs(-9223372036854775808));"
     "CREATE INDEX j ON t(a) WHERE abs(-9223372036854775807 - b) > 0;"
     "COMMIT;"},
    // The integrity check of a table after one whose checks left a column
    // cache entry: dropping the entry gave its register back to the pool
    // after the check had claimed it as the count of an index, and an index
    // expression's temporary overwrote the count.
    {"IntegrityCheckCountOverCachedRegister", fileSettings(1024, 1, "truncate", 9),
     "CREATE TABLE t1(c0 REAL UNIQUE, c1 INT, c2 ANY, c3 REAL UNIQUE, c4 REAL);"
     "CREATE TABLE t2(c0 INTEGER NOT NULL DEFAULT (x'00'), PRIMARY KEY(c0)) WITHOUT ROWID;"
     "CREATE TABLE t6(c0 NUMERIC, c1 TEXT NOT NULL DEFAULT (2), c2 REAL NOT NULL DEFAULT (4),"
     " c3 ANY, c4 TEXT DEFAULT (8));"
     "CREATE VIEW v7 AS SELECT group_concat(DISTINCT (a23.c0 + a23.c0)) AS x0,"
     " group_concat(('B' COLLATE RTRIM)) AS x1 FROM t2 AS a23"
     " GROUP BY +(a23.c0 BETWEEN a23.c0 AND a23.c0) LIMIT 14;"
     "CREATE VIEW v9 AS SELECT (1 AND a27.c0) AS x0, (3.0 NOT BETWEEN a27.c0 AND a27.c0) AS x1,"
     " (5 < a27.c0) AS x2 FROM t2 AS a27 LIMIT 7;"
     "ALTER TABLE t6 ADD COLUMN c6 DOUBLE;"
     "CREATE VIEW v10 AS SELECT (a60.c0 NOT IN (SELECT -9223372036854775807 AS x0 FROM t1 AS a61"
     " WHERE a61.c2)) AS x0, 24 AS x1 FROM t6 AS a60 LIMIT 12;"
     "CREATE TABLE t11(c0, c1 COLLATE NOCASE, c2 CHECK (c2 IS NOT 13), c3 INTEGER UNIQUE,"
     " UNIQUE(c1, c0));"
     "INSERT OR IGNORE INTO t11(c1) VALUES (25), (' 7');"
     "CREATE INDEX IF NOT EXISTS i14 ON t6(c2, c6, (c1 != nullif(c2, 23))) WHERE c3;"
     "CREATE INDEX i15 ON t11((c0 NOTNULL));"
     "CREATE VIEW v16 AS SELECT a104.x1 AS x0 FROM (SELECT a106.x0 AS x0, a106.x0 AS x1"
     " FROM v10 AS a105 INNER JOIN v7 AS a106 ON a105.x1) AS a104"
     " ORDER BY 1 COLLATE NOCASE, 1 LIMIT 10;"
     "CREATE VIEW v17 AS SELECT DISTINCT -(a107.x0) AS x0, (a107.x0 NOT IN (SELECT DISTINCT"
     " a108.c1 AS x0 FROM t2 AS a108 LIMIT 14 OFFSET 5)) AS x1, a107.x0 AS x2"
     " FROM v16 AS a107 LIMIT 17;"
     "DROP TABLE t1;"},
};

void PrintTo(const FoundFault& fault, std::ostream* out) { *out << fault.name; }

class SqlFuzzFound : public testing::TestWithParam<FoundFault> {};

TEST_P(SqlFuzzFound, ScriptRunsClean) {
  const ScriptResult result = RunFixedScript(GetParam().settings, GetParam().script);
  EXPECT_EQ(result.failure, "") << result.log;
}

INSTANTIATE_TEST_SUITE_P(Faults, SqlFuzzFound, testing::ValuesIn(kFoundFaults),
                         [](const testing::TestParamInfo<FoundFault>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
