// PRAGMA on database files written below the SQL layer: the journal mode
// switched through every mode with the rows read back after each switch, the
// WAL switch refused while another statement reads, the integrity check on
// sound, damaged and inconsistent files, incremental vacuum, the data
// version seen by two connections, and the reports over a catalog.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test/unit/admin/pragma_test_util.h"
#include "zorbel3/api/connection.h"

namespace {

using catalogtest::kMakeIndexRoot;
using catalogtest::kMakeRoot;
using catalogtest::Row;
using pragmatest::I;
using pragmatest::N;
using pragmatest::PragmaFileTest;
using pragmatest::Record;
using pragmatest::run;
using pragmatest::T;

class PragmaFile : public PragmaFileTest {
 protected:
  // Table t(a INTEGER, b TEXT) with `rows` rows (a = 1 .. rows, b = "row<a>").
  void writeTable(int rows) {
    std::vector<Record> records;
    for (int a = 1; a <= rows; a++)
      records.push_back({I(a), T(("row" + std::to_string(a)).c_str())});
    const int root = makeTree(true, records);
    write({{"table", "t", "t", root, "CREATE TABLE t(a INTEGER, b TEXT)"}});
  }
  // The rows `sql` returns (they have no columns).
  static int rowCount(zorbel3* db, const char* sql) {
    zorbel3_stmt* stmt = nullptr;
    if (zorbel3_prepare_v2(db, sql, -1, &stmt, nullptr) != ZORBEL_OK) return -1;
    int rows = 0;
    int rc;
    while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) {
      EXPECT_EQ(zorbel3_column_count(stmt), 0);
      rows++;
    }
    zorbel3_finalize(stmt);
    return rc == ZORBEL_DONE ? rows : -1;
  }
  bool exists(const char* suffix) const { return std::filesystem::exists(path_ + suffix); }
};

TEST_F(PragmaFile, JournalModeSwitchesKeepTheRows) {
  writeTable(300);
  zorbel3* db = open();
  const std::string sums = "300|45150";
  ASSERT_EQ(run(db, "SELECT count(*), sum(a) FROM t"), sums);
  struct Step {
    const char* mode;
    const char* result;
  };
  const Step steps[] = {
      {"wal", "wal"}, {"delete", "delete"},   {"wal", "wal"}, {"truncate", "truncate"},
      {"wal", "wal"}, {"persist", "persist"}, {"wal", "wal"}, {"memory", "memory"},
      {"wal", "wal"}, {"off", "off"},         {"wal", "wal"}, {"delete", "delete"},
  };
  int version = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.mode);
    EXPECT_EQ(run(db, std::string("PRAGMA journal_mode = ") + step.mode), step.result);
    EXPECT_EQ(run(db, "SELECT count(*), sum(a) FROM t"), sums);
    // A write in the new mode, read back by a second connection.
    version++;
    EXPECT_EQ(run(db, "PRAGMA user_version = " + std::to_string(version)), "");
    const bool wal = std::string(step.result) == "wal";
    EXPECT_EQ(exists("-wal"), wal);
    zorbel3* other = nullptr;
    ASSERT_EQ(zorbel3_open(path_.c_str(), &other), ZORBEL_OK);
    EXPECT_EQ(run(other, "SELECT count(*), sum(a) FROM t"), sums);
    EXPECT_EQ(run(other, "PRAGMA user_version"), std::to_string(version));
    // The file itself says whether it is in WAL mode.
    EXPECT_EQ(run(other, "PRAGMA journal_mode"), wal ? "wal" : "delete");
    EXPECT_EQ(zorbel3_close(other), ZORBEL_OK);
    EXPECT_EQ(run(db, "PRAGMA integrity_check"), "ok");
  }
  EXPECT_FALSE(exists("-wal"));
  EXPECT_FALSE(exists("-shm"));
}

// shrink_memory gives back the pages the cache holds but nothing uses.
TEST_F(PragmaFile, ShrinkMemoryEmptiesThePageCache) {
  writeTable(3000);
  zorbel3* db = open();
  ASSERT_EQ(run(db, "SELECT count(*) FROM t"), "3000");
  const zorbel3_int64 cached = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
  EXPECT_EQ(run(db, "PRAGMA shrink_memory"), "");
  EXPECT_LT(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), cached - 4 * 4096);
  EXPECT_EQ(run(db, "SELECT count(*) FROM t"), "3000");
}

TEST_F(PragmaFile, WalSwitchIsRefusedWhileAnotherStatementReads) {
  writeTable(3);
  zorbel3* db = open();
  zorbel3_stmt* reader = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db, "SELECT a FROM t", -1, &reader, nullptr), ZORBEL_OK);
  ASSERT_EQ(zorbel3_step(reader), ZORBEL_ROW);
  EXPECT_EQ(run(db, "PRAGMA journal_mode = wal"),
            "error 1: cannot change into wal mode from within a transaction");
  // Modes outside WAL change under a reader's feet without harm.
  EXPECT_EQ(run(db, "PRAGMA journal_mode = truncate"), "truncate");
  zorbel3_finalize(reader);
  EXPECT_EQ(run(db, "PRAGMA journal_mode = wal"), "wal");

  ASSERT_EQ(zorbel3_prepare_v2(db, "SELECT a FROM t", -1, &reader, nullptr), ZORBEL_OK);
  ASSERT_EQ(zorbel3_step(reader), ZORBEL_ROW);
  EXPECT_EQ(run(db, "PRAGMA journal_mode = delete"),
            "error 1: cannot change out of wal mode from within a transaction");
  EXPECT_EQ(run(db, "PRAGMA journal_mode"), "wal");
  zorbel3_finalize(reader);
  EXPECT_EQ(run(db, "PRAGMA journal_mode = delete"), "delete");
  EXPECT_EQ(run(db, "SELECT count(*) FROM t"), "3");
}

// The data version changes when another connection commits, not when this
// one does; a value is ignored.
TEST_F(PragmaFile, DataVersionCountsOtherConnectionsCommits) {
  writeTable(1);
  zorbel3* db = open();
  zorbel3* other = open();
  const std::string first = run(db, "PRAGMA data_version");
  EXPECT_EQ(run(db, "PRAGMA user_version = 5"), "");
  EXPECT_EQ(run(db, "PRAGMA data_version = 77"), first);
  EXPECT_EQ(run(other, "PRAGMA user_version = 6"), "");
  const std::string second = run(db, "PRAGMA data_version");
  EXPECT_NE(second, first);
  EXPECT_EQ(run(db, "PRAGMA data_version"), second);
  EXPECT_EQ(run(db, "PRAGMA user_version"), "6");
}

TEST_F(PragmaFile, IntegrityCheckOfASoundFile) {
  writeTable(500);
  zorbel3* db = open();
  EXPECT_EQ(run(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(run(db, "PRAGMA main.integrity_check(3)"), "ok");
  EXPECT_EQ(run(db, "PRAGMA quick_check"), "ok");
  EXPECT_EQ(run(db, "PRAGMA main.quick_check"), "ok");
  EXPECT_EQ(run(db, "PRAGMA temp.integrity_check"), "ok");
  EXPECT_EQ(run(db, "PRAGMA nowhere.integrity_check"), "error 1: unknown database nowhere");
}

// Damage to the structure is reported as one row per database, prefixed
// with its name; the budget limits the lines.
TEST_F(PragmaFile, IntegrityCheckReportsADamagedFile) {
  writeTable(500);
  // A free-page count that the free list does not have.
  patchFile(36, {0, 0, 0, 9});
  zorbel3* db = open();
  const std::string report = run(db, "PRAGMA integrity_check");
  EXPECT_EQ(report.rfind("*** in database main ***\n", 0), 0u) << report;
  EXPECT_NE(report.find("Main freelist: "), std::string::npos) << report;
  EXPECT_EQ(run(db, "PRAGMA quick_check"), report);
  // One error allowed: one line, and nothing after it.
  const std::string one = run(db, "PRAGMA integrity_check(1)");
  EXPECT_EQ(one.rfind("*** in database main ***\n", 0), 0u) << one;
  EXPECT_EQ(one.find('\n', std::string("*** in database main ***\n").size()), std::string::npos)
      << one;
  // A budget below 1 is the default one.
  EXPECT_EQ(run(db, "PRAGMA integrity_check(0)"), report);
  EXPECT_EQ(run(db, "PRAGMA integrity_check(-4)"), report);
}

TEST_F(PragmaFile, IntegrityCheckReportsAGarbledPage) {
  writeTable(2000);
  const auto bytes = fileBytes();
  const long pageSize = 4096;
  ASSERT_GT(static_cast<long>(bytes.size()), 4 * pageSize);
  // Garble the cell pointers of page 3, a leaf of the table.
  patchFile(2 * pageSize + 8, std::vector<unsigned char>(64, 0xA5));
  zorbel3* db = open();
  const std::string report = run(db, "PRAGMA integrity_check");
  EXPECT_EQ(report.rfind("*** in database main ***\n", 0), 0u) << report;
  EXPECT_NE(report, "ok");
}

// The full check reads every row: NULLs in NOT NULL columns, rows an index
// lacks, duplicates in a UNIQUE index, and indexes of the wrong size. The
// quick check sees only the structure, which is sound.
TEST_F(PragmaFile, FullCheckFindsRowsTheIndexesDisagreeWith) {
  const int table = makeTree(true, {{I(1), T("x")}, {I(2), N()}, {I(3), T("y")}, {I(4), T("y")}});
  // i on a: row 3 missing, and entries for rows 9 and 10 that do not exist.
  const int indexA =
      makeTree(false, {{I(1), I(1)}, {I(2), I(2)}, {I(4), I(4)}, {I(9), I(9)}, {I(10), I(10)}});
  // u on b (UNIQUE): every row present, 'y' twice.
  const int indexB = makeTree(false, {{N(), I(2)}, {T("x"), I(1)}, {T("y"), I(3)}, {T("y"), I(4)}});
  write({{"table", "t", "t", table, "CREATE TABLE t(a, b NOT NULL)"},
         {"index", "i", "t", indexA, "CREATE INDEX i ON t(a)"},
         {"index", "u", "t", indexB, "CREATE UNIQUE INDEX u ON t(b)"}});
  zorbel3* db = open();
  // Each row is checked against the table's indexes in their list order (the
  // index made last comes first).
  const std::string all =
      "NULL value in t.b\n"
      "non-unique entry in index u\n"
      "row 3 missing from index i\n"
      "wrong # of entries in index i";
  EXPECT_EQ(run(db, "PRAGMA integrity_check"), all);
  EXPECT_EQ(run(db, "PRAGMA integrity_check(2)"),
            "NULL value in t.b\n"
            "non-unique entry in index u");
  EXPECT_EQ(run(db, "PRAGMA quick_check"), "ok");
}

// A partial index holds only the rows its WHERE accepts; an index on an
// expression holds the expression's values.
TEST_F(PragmaFile, FullCheckOfPartialAndExpressionIndexes) {
  // t(a, b): p on b WHERE a > 1 holds rows 2 and 3; e on a + b.
  const int table = makeTree(true, {{I(1), I(10)}, {I(2), I(20)}, {I(3), I(30)}});
  const int partial = makeTree(false, {{I(20), I(2)}, {I(30), I(3)}});
  const int expression = makeTree(false, {{I(11), I(1)}, {I(22), I(2)}, {I(33), I(3)}});
  write({{"table", "t", "t", table, "CREATE TABLE t(a, b)"},
         {"index", "p", "t", partial, "CREATE INDEX p ON t(b) WHERE a > 1"},
         {"index", "e", "t", expression, "CREATE INDEX e ON t(a + b)"}});
  zorbel3* db = open();
  EXPECT_EQ(run(db, "PRAGMA integrity_check"), "ok");
}

TEST_F(PragmaFile, FullCheckFindsWhatPartialAndExpressionIndexesLack) {
  const int table = makeTree(true, {{I(1), I(10)}, {I(2), I(20)}, {I(3), I(30)}});
  // p also holds row 1, which its WHERE rejects; e has a wrong value for row 3.
  const int partial = makeTree(false, {{I(10), I(1)}, {I(20), I(2)}, {I(30), I(3)}});
  const int expression = makeTree(false, {{I(11), I(1)}, {I(22), I(2)}, {I(34), I(3)}});
  write({{"table", "t", "t", table, "CREATE TABLE t(a, b)"},
         {"index", "p", "t", partial, "CREATE INDEX p ON t(b) WHERE a > 1"},
         {"index", "e", "t", expression, "CREATE INDEX e ON t(a + b)"}});
  zorbel3* db = open();
  EXPECT_EQ(run(db, "PRAGMA integrity_check"),
            "row 3 missing from index e\n"
            "wrong # of entries in index p");
}

TEST_F(PragmaFile, FullCheckOfAWithoutRowidTable) {
  // w(k PRIMARY KEY, v NOT NULL) WITHOUT ROWID: its rows are the entries (k, v)
  // of its primary key; wv on v holds (v, k) and one entry too many.
  const int rows = makeTree(false, {{T("a"), I(1)}, {T("b"), I(2)}, {T("c"), N()}});
  const int byValue =
      makeTree(false, {{I(1), T("a")}, {I(2), T("b")}, {I(3), T("c")}, {I(4), T("d")}});
  write({{"table", "w", "w", rows, "CREATE TABLE w(k PRIMARY KEY, v NOT NULL) WITHOUT ROWID"},
         {"index", "zorbel_autoindex_w_1", "w", rows, nullptr},
         {"index", "wv", "w", byValue, "CREATE INDEX wv ON w(v)"}});
  zorbel3* db = open();
  EXPECT_EQ(run(db, "PRAGMA integrity_check"),
            "NULL value in w.v\n"
            "row 3 missing from index wv\n"
            "wrong # of entries in index wv");
  EXPECT_EQ(run(db, "PRAGMA quick_check"), "ok");
}

TEST_F(PragmaFile, IncrementalVacuumFreesPagesAtTheEnd) {
  zorbel3* db = open();
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum"), "0");
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum = incremental"), "");
  EXPECT_EQ(run(db, "PRAGMA user_version = 1"), "");
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum"), "2");
  // Once the file has pages the mode no longer changes between none and on.
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum = none"), "");
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(run(db, "PRAGMA incremental_vacuum"), "");
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
  open_.clear();

  // Fill a tree and empty it again: its pages go to the free list.
  std::vector<Record> records;
  for (int a = 0; a < 400; a++) records.push_back({I(a), T(std::string(100, 'x').c_str())});
  const int root = makeTree(true, records);
  {
    zorbel3* writer = nullptr;
    ASSERT_EQ(zorbel3_open(path_.c_str(), &writer), ZORBEL_OK);
    Btree* btree = writer->dbs[0].btree;
    zorbel3BtreeEnter(btree);
    ASSERT_EQ(zorbel3BtreeBeginTrans(btree, 1), ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeClearTable(btree, static_cast<uint32_t>(root), nullptr), ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeCommit(btree), ZORBEL_OK);
    zorbel3BtreeLeave(btree);
    ASSERT_EQ(zorbel3_close(writer), ZORBEL_OK);
  }
  write({{"table", "t", "t", root, "CREATE TABLE t(a, b)"}});
  db = open();
  const int freePages = std::stoi(run(db, "PRAGMA freelist_count"));
  const int pages = std::stoi(run(db, "PRAGMA page_count"));
  ASSERT_GT(freePages, 5);
  // Two steps: two empty rows, two pages fewer.
  EXPECT_EQ(rowCount(db, "PRAGMA incremental_vacuum(2)"), 2);
  EXPECT_EQ(run(db, "PRAGMA freelist_count"), std::to_string(freePages - 2));
  EXPECT_EQ(run(db, "PRAGMA page_count"), std::to_string(pages - 2));
  // No limit (or one below 1): everything.
  EXPECT_EQ(rowCount(db, "PRAGMA incremental_vacuum(0)"), freePages - 2);
  EXPECT_EQ(run(db, "PRAGMA freelist_count"), "0");
  EXPECT_EQ(run(db, "PRAGMA page_count"), std::to_string(pages - freePages));
  EXPECT_EQ(run(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(run(db, "SELECT count(*) FROM t"), "0");
}

TEST_F(PragmaFile, AutoVacuumFullOnANewFile) {
  zorbel3* db = open();
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum = 1"), "");
  EXPECT_EQ(run(db, "PRAGMA user_version = 1"), "");
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum"), "1");
  // Switching between full and incremental is always possible.
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum = 2"), "");
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum = FULL"), "");
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum"), "1");
  // A number out of range means none, which a file with pages refuses.
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum = 7"), "");
  EXPECT_EQ(db->nextAutovac, 0);
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum"), "1");
  EXPECT_EQ(run(db, "PRAGMA integrity_check"), "ok");
}

// Turning auto-vacuum on writes the header of a new file at once; a mode out
// of range is none, which writes nothing.
TEST_F(PragmaFile, AutoVacuumOutOfRangeIsNone) {
  zorbel3* db = open();
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum = 7"), "");
  EXPECT_EQ(db->nextAutovac, 0);
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum"), "0");
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum = -1; PRAGMA auto_vacuum"), "0");
  EXPECT_EQ(run(db, "PRAGMA page_count"), "0");
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum = 'Incremental'; PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(run(db, "PRAGMA page_count"), "1");
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum = 'none'; PRAGMA auto_vacuum"), "2");
}

// writable_schema lets a catalog with a row that does not compile load the
// objects that do.
TEST_F(PragmaFile, WritableSchemaToleratesABrokenCatalogRow) {
  write({{"table", "good", "good", kMakeRoot, "CREATE TABLE good(a, b)"},
         {"table", "bad", "bad", kMakeRoot, "CREATE TABLE bad(a, a)"}});
  zorbel3* db = open();
  EXPECT_EQ(run(db, "PRAGMA table_info(good)"),
            "error 11: malformed database schema (bad) - duplicate column name: a");
  EXPECT_EQ(run(db, "PRAGMA writable_schema = ON"), "");
  EXPECT_EQ(run(db, "PRAGMA table_info(good)"), "0|a||0|NULL|0\n1|b||0|NULL|0");
  EXPECT_EQ(run(db, "PRAGMA table_info(bad)"), "");
  EXPECT_EQ(run(db, "PRAGMA writable_schema = OFF; PRAGMA writable_schema"), "0");
}

// The reports over a catalog: columns with their types, defaults and key
// positions; indexes with their origin and columns; foreign keys.
TEST_F(PragmaFile, ReportsDescribeTheCatalog) {
  // A WITHOUT ROWID table's rows are its primary-key index: one tree for both.
  const int rows = makeTree(false, {});
  write({{"table", "p", "p", kMakeRoot,
          "CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x y', code UNIQUE)"},
         {"index", "zorbel_autoindex_p_1", "p", kMakeIndexRoot, nullptr},
         {"table", "c", "c", kMakeRoot,
          "CREATE TABLE c(x, y REFERENCES p(id) ON DELETE CASCADE, z,"
          " FOREIGN KEY(x, z) REFERENCES p(name, code) ON UPDATE SET NULL)"},
         {"index", "ci", "c", kMakeIndexRoot,
          "CREATE INDEX ci ON c(z DESC, x COLLATE NOCASE) WHERE z > 0"},
         {"table", "w", "w", rows, "CREATE TABLE w(k TEXT, v, PRIMARY KEY(v, k)) WITHOUT ROWID"},
         {"index", "zorbel_autoindex_w_1", "w", rows, nullptr},
         {"view", "pv", "pv", 0, "CREATE VIEW pv AS SELECT id, name AS label FROM p"}});
  zorbel3* db = open();
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {"PRAGMA table_info(p)", "0|id|INTEGER|0|NULL|1\n1|name|TEXT|1|'x y'|0\n2|code||0|NULL|0"},
      // The primary key of a WITHOUT ROWID table is NOT NULL.
      {"PRAGMA main.table_info('W')", "0|k|TEXT|1|NULL|2\n1|v||1|NULL|1"},
      {"PRAGMA table_info(pv)", "0|id|INTEGER|0|NULL|0\n1|label|TEXT|0|NULL|0"},
      {"PRAGMA table_info(nosuch)", ""},
      {"PRAGMA table_info", ""},
      {"PRAGMA temp.table_info(p)", ""},
      {"PRAGMA index_list(p)", "0|zorbel_autoindex_p_1|1|u|0"},
      {"PRAGMA index_list(c)", "0|ci|0|c|1"},
      {"PRAGMA index_list(w)", "0|zorbel_autoindex_w_1|1|pk|0"},
      {"PRAGMA index_list(nosuch)", ""},
      {"PRAGMA index_info(ci)", "0|2|z\n1|0|x"},
      {"PRAGMA index_xinfo(ci)", "0|2|z|1|BINARY|1\n1|0|x|0|NOCASE|1\n2|-1|NULL|0|BINARY|0"},
      {"PRAGMA index_xinfo(zorbel_autoindex_w_1)", "0|1|v|0|BINARY|1\n1|0|k|0|BINARY|1"},
      {"PRAGMA index_info(nosuch)", ""},
      {"PRAGMA foreign_key_list(c)",
       "0|0|p|x|name|SET NULL|NO ACTION|NONE\n0|1|p|z|code|SET NULL|NO ACTION|NONE\n"
       "1|0|p|y|id|NO ACTION|CASCADE|NONE"},
      {"PRAGMA foreign_key_list(p)", ""},
      // No unique index of p covers (name, code): the key cannot be checked.
      {"PRAGMA foreign_key_check", "error 1: foreign key mismatch - \"c\" referencing \"p\""},
      {"PRAGMA foreign_key_check(w)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(run(db, c.sql), c.rows);
  }
  const std::string stats = run(db, "PRAGMA stats");
  EXPECT_NE(stats.find("p|NULL|"), std::string::npos) << stats;
  EXPECT_NE(stats.find("p|zorbel_autoindex_p_1|"), std::string::npos) << stats;
  EXPECT_NE(stats.find("c|ci|"), std::string::npos) << stats;
}

}  // namespace
