// The definition statements against the file they write: what each kind of
// index holds once CREATE INDEX has filled it, a UNIQUE index over rows that
// break it, the catalog a fresh connection builds compared with the one the
// creating connection read back, REINDEX by collation, table and index,
// DROP TABLE with its triggers and statistics rows, and dropping tables in
// an auto-vacuum file. Rows come straight from the B-tree layer or from
// CREATE TABLE ... AS, since INSERT does not compile yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "test/unit/schema/ddl_fixture.h"

namespace ddltest {
namespace {

using V = DdlTest::Value;

V I(int64_t value) { return V{V::kInt, value, nullptr}; }
V T(const char* text) { return V{V::kText, 0, text}; }
V N() { return V{V::kNull, 0, nullptr}; }

// The table most index tests index: rowid | a | b | c.
const std::vector<DdlTest::Row> kRows = {
    {1, {I(5), T("b"), T("Bob")}},  {2, {I(3), T("a"), T("alice")}},
    {3, {I(5), T("c"), T("carl")}}, {4, {I(1), T("a"), T("Alice")}},
    {5, {I(2), N(), T("dave")}},    {6, {I(4), T("b"), T("bob")}},
};

struct IndexCase {
  const char* sql;
  Rows entries;  // every column of each entry, in the index's order
};

TEST_F(DdlTest, IndexEntriesAreTheKeysOfTheRowsInOrder) {
  const IndexCase cases[] = {
      {"CREATE INDEX i ON t(a)", {"1|4", "2|5", "3|2", "4|6", "5|1", "5|3"}},
      {"CREATE INDEX i ON t(a DESC)", {"5|1", "5|3", "4|6", "3|2", "2|5", "1|4"}},
      {"CREATE INDEX i ON t(b, a)",
       {"NULL|2|5", "'a'|1|4", "'a'|3|2", "'b'|4|6", "'b'|5|1", "'c'|5|3"}},
      {"CREATE INDEX i ON t(c)",
       {"'Alice'|4", "'Bob'|1", "'alice'|2", "'bob'|6", "'carl'|3", "'dave'|5"}},
      {"CREATE INDEX i ON t(c COLLATE NOCASE)",
       {"'alice'|2", "'Alice'|4", "'Bob'|1", "'bob'|6", "'carl'|3", "'dave'|5"}},
      {"CREATE INDEX i ON t(b COLLATE NOCASE DESC, c DESC)",
       {"'c'|'carl'|3", "'b'|'bob'|6", "'b'|'Bob'|1", "'a'|'alice'|2", "'a'|'Alice'|4",
        "NULL|'dave'|5"}},
      {"CREATE INDEX i ON t(a) WHERE b IS NOT NULL AND a > 2", {"3|2", "4|6", "5|1", "5|3"}},
      {"CREATE INDEX i ON t(a % 2, upper(b))",
       {"0|NULL|5", "0|'B'|6", "1|'A'|2", "1|'A'|4", "1|'B'|1", "1|'C'|3"}},
      {"CREATE UNIQUE INDEX i ON t(c)",
       {"'Alice'|4", "'Bob'|1", "'alice'|2", "'bob'|6", "'carl'|3", "'dave'|5"}},
      {"CREATE INDEX i ON t('b')", {"NULL|5", "'a'|2", "'a'|4", "'b'|1", "'b'|6", "'c'|3"}},
  };
  zorbel3* db = Open();
  ASSERT_EQ(Exec(db, "CREATE TABLE t(a, b, c)"), ZORBEL_OK);
  InsertRows(db, "t", kRows);
  for (const IndexCase& test : cases) {
    SCOPED_TRACE(test.sql);
    std::string error;
    ASSERT_EQ(Exec(db, test.sql, &error), ZORBEL_OK) << error;
    EXPECT_EQ(IndexEntries(db, "i"), test.entries);
    EXPECT_EQ(CheckFile(db), "");
    // A fresh connection finds the same index and entries.
    zorbel3* other = Open();
    EXPECT_EQ(IndexEntries(other, "i"), test.entries);
    Close(other);
    ASSERT_EQ(Exec(db, "DROP INDEX i"), ZORBEL_OK);
    EXPECT_EQ(CheckFile(db), "");
  }
}

// The trailing columns of an index: a WITHOUT ROWID table's primary key, and
// the rowid (stored once more for an index on the rowid alias).
TEST_F(DdlTest, IndexesOfWithoutRowidAndIntegerKeyTables) {
  zorbel3* db = Open();
  ASSERT_EQ(Exec(db, "CREATE TABLE w(k TEXT, v, x, PRIMARY KEY(x, k)) WITHOUT ROWID"), ZORBEL_OK);
  // A WITHOUT ROWID row is stored as its primary key's entry: x, k, then v.
  InsertRows(db, "w",
             {{0, {I(1), T("b"), I(2)}}, {0, {I(1), T("a"), I(1)}}, {0, {I(0), T("c"), I(2)}}});
  ASSERT_EQ(Exec(db, "CREATE INDEX wv ON w(v)"), ZORBEL_OK);
  EXPECT_EQ(IndexEntries(db, "wv"), (Rows{"1|1|'a'", "2|0|'c'", "2|1|'b'"}));
  ASSERT_EQ(Exec(db, "CREATE UNIQUE INDEX wk ON w(k, x)"), ZORBEL_OK);
  EXPECT_EQ(IndexEntries(db, "wk"), (Rows{"'a'|1", "'b'|1", "'c'|0"}));

  ASSERT_EQ(Exec(db, "CREATE TABLE u(x INTEGER PRIMARY KEY, y)"), ZORBEL_OK);
  InsertRows(db, "u", {{20, {N(), T("p")}}, {10, {N(), T("q")}}});
  ASSERT_EQ(Exec(db, "CREATE INDEX uyx ON u(y, x)"), ZORBEL_OK);
  EXPECT_EQ(IndexEntries(db, "uyx"), (Rows{"'p'|20|20", "'q'|10|10"}));
  EXPECT_EQ(CheckFile(db), "");
}

// A UNIQUE index over duplicate keys fails with the constraint's message and
// leaves neither a catalog row nor a page behind; NULLs are never duplicates.
TEST_F(DdlTest, UniqueIndexOverDuplicatesLeavesNothing) {
  zorbel3* db = Open();
  ASSERT_EQ(Exec(db, "CREATE TABLE t(a, b, c)"), ZORBEL_OK);
  InsertRows(db, "t", kRows);
  const Rows before = Catalog(db);
  struct Failure {
    const char* sql;
    const char* message;
  };
  const Failure failures[] = {
      {"CREATE UNIQUE INDEX u ON t(a)", "UNIQUE constraint failed: t.a"},
      {"CREATE UNIQUE INDEX u ON t(c COLLATE NOCASE)", "UNIQUE constraint failed: t.c"},
      {"CREATE UNIQUE INDEX u ON t(b, c COLLATE NOCASE)", "UNIQUE constraint failed: t.b, t.c"},
      {"CREATE UNIQUE INDEX u ON t(a % 2)", "UNIQUE constraint failed: index 'u'"},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.sql);
    std::string error;
    EXPECT_EQ(Exec(db, failure.sql, &error), ZORBEL_CONSTRAINT);
    EXPECT_EQ(zorbel3_extended_errcode(db), ZORBEL_CONSTRAINT_UNIQUE);
    EXPECT_EQ(error, failure.message);
    EXPECT_EQ(Catalog(db), before);
    EXPECT_EQ(zorbel3FindIndex(db, "u", nullptr), nullptr);
    EXPECT_EQ(CheckFile(db), "");
  }
  zorbel3* other = Open();
  EXPECT_EQ(Catalog(other), before);
  EXPECT_EQ(CheckFile(other), "");
  // Rows that differ only where the other has NULL are distinct.
  ASSERT_EQ(Exec(db, "CREATE TABLE n(a, b)"), ZORBEL_OK);
  InsertRows(db, "n", {{1, {N(), I(1)}}, {2, {N(), I(1)}}, {3, {I(1), I(1)}}});
  std::string error;
  EXPECT_EQ(Exec(db, "CREATE UNIQUE INDEX nab ON n(a, b)", &error), ZORBEL_OK) << error;
  EXPECT_EQ(IndexEntries(db, "nab"), (Rows{"NULL|1|1", "NULL|1|2", "1|1|3"}));
}

// Everything about the tables and indexes of the main catalog that a
// definition decides, one line per object.
Rows describeCatalog(zorbel3* db) {
  EXPECT_EQ(DdlTest::Exec(db, "SELECT 1 FROM zorbel_master LIMIT 0"), ZORBEL_OK);
  Rows lines;
  Schema* schema = db->dbs[0].schema;
  for (HashElem* elem = zorbel3HashFirst(&schema->tables); elem != nullptr;
       elem = zorbel3HashNext(elem)) {
    auto* table = static_cast<Table*>(zorbel3HashData(elem));
    std::ostringstream line;
    line << "table " << table->name << " root " << table->rootPage << " flags " << int{table->flags}
         << " key " << table->integerKey << " conflict " << int{table->keyConflict} << " checks "
         << (table->checks != nullptr ? table->checks->count : 0) << " width "
         << table->rowSizeEstimate << " addColumn " << table->addColumnOffset << ":";
    for (int i = 0; i < table->columnCount; i++) {
      const Column& column = table->columns[i];
      line << " [" << column.name << " " << zorbel3ColumnType(&column, "-") << " "
           << column.affinity << int{column.sizeEstimate} << " nn" << int{column.notNull} << " "
           << (column.collation != nullptr ? column.collation : "-") << " f" << int{column.flags}
           << " default " << (column.defaultValue != nullptr ? column.defaultValue->u.token : "-")
           << "]";
    }
    for (ForeignKey* key = table->foreignKeys; key != nullptr; key = key->nextOfChild) {
      line << " fk->" << key->parentTable << " " << int{key->actions[0]} << "/"
           << int{key->actions[1]} << " deferred " << int{key->deferred};
    }
    lines.push_back(line.str());
    for (Index* index = table->indexes; index != nullptr; index = index->next) {
      std::ostringstream entry;
      entry << "  index " << index->name << " root " << index->rootPage << " kind " << index->kind
            << " onError " << int{index->onError} << " unn " << index->uniqueNotNull << " covering "
            << index->covering << " partial " << (index->partialWhere != nullptr) << " width "
            << index->rowSizeEstimate << " keys " << index->keyColumnCount << ":";
      for (int i = 0; i < index->columnCount; i++) {
        entry << " " << index->columns[i] << "/" << index->collations[i] << "/"
              << int{index->sortOrders[i]};
      }
      entry << " est";
      for (int i = 0; i <= index->keyColumnCount; i++) entry << " " << index->rowEstimates[i];
      lines.push_back(entry.str());
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What the creating connection reads back into its catalog while the
// statement runs is what a fresh connection loads from the file.
TEST_F(DdlTest, FreshConnectionsLoadTheSameCatalog) {
  const char* definitions[] = {
      "CREATE TABLE plain(a, b TEXT, c INTEGER PRIMARY KEY DESC, d VARCHAR(10) NOT NULL)",
      "CREATE TABLE alias(id INTEGER PRIMARY KEY ON CONFLICT REPLACE AUTOINCREMENT, v REAL)",
      "CREATE TABLE cons(a UNIQUE ON CONFLICT IGNORE, b DEFAULT 'x' COLLATE NOCASE, "
      "c DEFAULT -7 CHECK (c < 0), CONSTRAINT named CHECK (a <> b), PRIMARY KEY (b, a DESC), "
      "UNIQUE (b) ON CONFLICT REPLACE, FOREIGN KEY (a) REFERENCES plain(a) ON DELETE CASCADE "
      "DEFERRABLE INITIALLY DEFERRED)",
      "CREATE TABLE \"quoted \"\"name\"\"\"([a b] FLOATING POINT, \"c\" CHARINT, `d` BLOB)",
      "CREATE TABLE wr(k TEXT PRIMARY KEY, v UNIQUE, w) WITHOUT ROWID",
      "CREATE TABLE wr2(id INTEGER PRIMARY KEY DESC, v) WITHOUT ROWID",
      "CREATE TABLE intpk(x INT PRIMARY KEY, y)",
      "CREATE INDEX pd ON plain(d COLLATE NOCASE DESC, a) WHERE a IS NOT NULL",
      "CREATE UNIQUE INDEX pe ON plain(lower(d), b)",
      "CREATE INDEX cover ON plain(a, b, c, d)",
      "CREATE INDEX wrw ON wr(w)",
      "CREATE TABLE copy AS SELECT a, b AS \"B b\", c * 2 AS twice FROM plain",
      "CREATE VIEW v(x, y) AS SELECT a, b FROM plain",
  };
  zorbel3* db = Open();
  for (const char* sql : definitions) {
    std::string error;
    ASSERT_EQ(Exec(db, sql, &error), ZORBEL_OK) << sql << ": " << error;
  }
  const Rows created = describeCatalog(db);
  zorbel3* fresh = Open();
  EXPECT_EQ(describeCatalog(fresh), created);
  EXPECT_EQ(Catalog(fresh), Catalog(db));
  EXPECT_EQ(CheckFile(fresh), "");
  // Spot checks of what the definitions mean.
  Table* plain = zorbel3FindTable(fresh, "plain", "main");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->integerKey, -1) << "INTEGER PRIMARY KEY DESC is no rowid alias";
  EXPECT_EQ(plain->columns[3].affinity, AFFINITY_TEXT);
  EXPECT_EQ(plain->columns[3].sizeEstimate, 3) << "VARCHAR(10)";
  EXPECT_EQ(zorbel3FindTable(fresh, "intpk", "main")->integerKey, -1) << "INT is not INTEGER";
  Table* alias = zorbel3FindTable(fresh, "alias", "main");
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias->integerKey, 0);
  EXPECT_NE(alias->flags & kTableAutoincrement, 0);
  EXPECT_NE(zorbel3FindTable(fresh, "zorbel_sequence", "main"), nullptr);
  Table* quoted = zorbel3FindTable(fresh, "quoted \"name\"", "main");
  ASSERT_NE(quoted, nullptr);
  EXPECT_EQ(quoted->columns[0].affinity, AFFINITY_INTEGER) << "FLOATING POINT has \"int\"";
  EXPECT_EQ(quoted->columns[1].affinity, AFFINITY_INTEGER);
  EXPECT_EQ(quoted->columns[2].affinity, AFFINITY_BLOB);
  Index* cover = zorbel3FindIndex(fresh, "cover", "main");
  ASSERT_NE(cover, nullptr);
  EXPECT_EQ(cover->covering, 1);
  EXPECT_STREQ(zorbel3IndexAffinityStr(fresh, cover), "ABDBD");
  Index* pe = zorbel3FindIndex(fresh, "pe", "main");
  ASSERT_NE(pe, nullptr);
  EXPECT_STREQ(zorbel3IndexAffinityStr(fresh, pe), "ABD");
  EXPECT_EQ(pe->rowEstimates[pe->keyColumnCount], 0) << "a unique key matches one row";
}

// A collation whose order a test can turn around.
int gFlipSign = 1;
int flipCompare(void* sign, int length1, const void* bytes1, int length2, const void* bytes2) {
  const int common = std::min(length1, length2);
  int result = std::memcmp(bytes1, bytes2, static_cast<size_t>(common));
  if (result == 0) result = length1 - length2;
  return *static_cast<int*>(sign) * result;
}

// REINDEX with a collation's name rebuilds exactly the indexes that use it;
// with a table's name all of that table's; with an index's name that one.
TEST_F(DdlTest, ReindexRebuildsWhatItNames) {
  zorbel3* db = Open();
  int flopSign = 1;
  ASSERT_EQ(zorbel3_create_collation(db, "flip", ZORBEL_UTF8, &gFlipSign, flipCompare), ZORBEL_OK);
  ASSERT_EQ(zorbel3_create_collation(db, "flop", ZORBEL_UTF8, &flopSign, flipCompare), ZORBEL_OK);
  ASSERT_EQ(Exec(db, "CREATE TABLE t(a, b, c)"), ZORBEL_OK);
  ASSERT_EQ(Exec(db, "CREATE TABLE u(x)"), ZORBEL_OK);
  InsertRows(db, "t", kRows);
  InsertRows(db, "u", {{1, {T("m")}}, {2, {T("k")}}});
  ASSERT_EQ(Exec(db, "CREATE INDEX tc ON t(c COLLATE flip)"), ZORBEL_OK);
  ASSERT_EQ(Exec(db, "CREATE INDEX tb ON t(b COLLATE flop)"), ZORBEL_OK);
  ASSERT_EQ(Exec(db, "CREATE INDEX ux ON u(x COLLATE flip)"), ZORBEL_OK);
  const Rows cUp = {"'Alice'|4", "'Bob'|1", "'alice'|2", "'bob'|6", "'carl'|3", "'dave'|5"};
  const Rows cDown = {"'dave'|5", "'carl'|3", "'bob'|6", "'alice'|2", "'Bob'|1", "'Alice'|4"};
  const Rows bUp = {"NULL|5", "'a'|2", "'a'|4", "'b'|1", "'b'|6", "'c'|3"};
  const Rows bDown = {"NULL|5", "'c'|3", "'b'|1", "'b'|6", "'a'|2", "'a'|4"};
  EXPECT_EQ(IndexEntries(db, "tc"), cUp);
  EXPECT_EQ(IndexEntries(db, "tb"), bUp);

  gFlipSign = -1;
  flopSign = -1;
  ASSERT_EQ(Exec(db, "REINDEX flip"), ZORBEL_OK);
  EXPECT_EQ(IndexEntries(db, "tc"), cDown);
  EXPECT_EQ(IndexEntries(db, "ux"), (Rows{"'m'|1", "'k'|2"}));
  EXPECT_EQ(IndexEntries(db, "tb"), bUp) << "flop is not flip";
  ASSERT_EQ(Exec(db, "REINDEX main.tb"), ZORBEL_OK);
  EXPECT_EQ(IndexEntries(db, "tb"), bDown);

  gFlipSign = 1;
  flopSign = 1;
  ASSERT_EQ(Exec(db, "REINDEX t"), ZORBEL_OK);
  EXPECT_EQ(IndexEntries(db, "tc"), cUp);
  EXPECT_EQ(IndexEntries(db, "tb"), bUp);
  EXPECT_EQ(IndexEntries(db, "ux"), (Rows{"'m'|1", "'k'|2"})) << "u is another table";
  ASSERT_EQ(Exec(db, "REINDEX"), ZORBEL_OK);
  EXPECT_EQ(IndexEntries(db, "ux"), (Rows{"'k'|2", "'m'|1"}));
  EXPECT_EQ(CheckFile(db), "");
  gFlipSign = 1;
}

// DROP TABLE takes the table's triggers (its own and the temporary ones on
// it) and statistics rows with it; DROP INDEX the index's statistics rows.
TEST_F(DdlTest, DropsTakeTriggersAndStatisticsRows) {
  zorbel3* db = Open();
  ASSERT_EQ(Exec(db, "CREATE TABLE t(a, b); CREATE INDEX ta ON t(a); CREATE TABLE u(x)"),
            ZORBEL_OK);
  // The statistics table is the engine's own: made here as ANALYZE would.
  db->flags |= kFlagWritableSchema;
  ASSERT_EQ(Exec(db,
                 "CREATE TABLE zorbel_stat1 AS SELECT 't' AS tbl, 'ta' AS idx, '6 1' AS stat "
                 "UNION ALL SELECT 'u', NULL, '2' UNION ALL SELECT 't', NULL, '6'"),
            ZORBEL_OK);
  db->flags &= ~kFlagWritableSchema;
  // Triggers, written into the catalogs as CREATE TRIGGER would.
  InsertRows(db, "zorbel_master",
             {{100,
               {T("trigger"), T("tr"), T("t"), I(0),
                T("CREATE TRIGGER tr AFTER DELETE ON t BEGIN SELECT 1; END")}},
              {101,
               {T("trigger"), T("ur"), T("u"), I(0),
                T("CREATE TRIGGER ur AFTER DELETE ON u BEGIN SELECT 1; END")}}});
  Close(db);
  db = Open();
  ASSERT_EQ(Exec(db, "CREATE TEMP TABLE scratch(x)"), ZORBEL_OK);
  InsertRows(db, "zorbel_temp_master",
             {{100,
               {T("trigger"), T("temptr"), T("t"), I(0),
                T("CREATE TRIGGER temptr AFTER DELETE ON main.t BEGIN SELECT 1; END")}}},
             1);
  zorbel3ResetOneSchema(db, 1);
  EXPECT_EQ(Query(db, "SELECT name FROM zorbel_temp_master ORDER BY name"),
            (Rows{"'scratch'", "'temptr'"}));

  ASSERT_EQ(Exec(db, "DROP INDEX ta"), ZORBEL_OK);
  EXPECT_EQ(Query(db, "SELECT tbl, idx FROM zorbel_stat1"), (Rows{"'u'|NULL", "'t'|NULL"}));
  std::string error;
  ASSERT_EQ(Exec(db, "DROP TABLE t", &error), ZORBEL_OK) << error;
  EXPECT_EQ(Query(db, "SELECT tbl, idx FROM zorbel_stat1"), (Rows{"'u'|NULL"}));
  EXPECT_EQ(Query(db, "SELECT name FROM zorbel_master WHERE type = 'trigger'"), (Rows{"'ur'"}));
  EXPECT_EQ(Query(db, "SELECT name FROM zorbel_temp_master"), (Rows{"'scratch'"}));
  EXPECT_EQ(zorbel3FindTable(db, "t", nullptr), nullptr);
  EXPECT_EQ(CheckFile(db), "");
  zorbel3* fresh = Open();
  EXPECT_EQ(Query(fresh, "SELECT type, name FROM zorbel_master ORDER BY rowid"),
            (Rows{"'table'|'u'", "'table'|'zorbel_stat1'", "'trigger'|'ur'"}));
  EXPECT_EQ(CheckFile(fresh), "");
  // A statistics table is the one engine table that may be dropped.
  ASSERT_EQ(Exec(fresh, "DROP TABLE zorbel_stat1", &error), ZORBEL_OK) << error;
  EXPECT_EQ(Exec(fresh, "DROP TABLE zorbel_master", &error), ZORBEL_ERROR);
  EXPECT_EQ(error, "table zorbel_master may not be dropped");
  EXPECT_EQ(CheckFile(fresh), "");
}

// In an auto-vacuum file each destroyed root page is filled with the last
// one; the catalog follows every move, whichever table goes.
TEST_F(DdlTest, DropsInAnAutoVacuumFileKeepRootPagesRight) {
  for (const char* victim : {"t1", "t2", "t4"}) {
    SCOPED_TRACE(victim);
    vfs_.Remove("av.db");
    zorbel3* db = Open("av.db", 512, 1);
    for (int i = 1; i <= 4; i++) {
      const std::string name = "t" + std::to_string(i);
      std::string error;
      ASSERT_EQ(
          Exec(db,
               "CREATE TABLE " + name +
                   " AS WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                   "WHERE n < 40) SELECT n AS a, printf('%0100d', n) AS b FROM c;"
                   "CREATE UNIQUE INDEX " +
                   name + "a ON " + name + "(a); CREATE INDEX " + name + "b ON " + name + "(b)",
               &error),
          ZORBEL_OK)
          << error;
    }
    ASSERT_EQ(CheckFile(db), "");
    std::string error;
    ASSERT_EQ(Exec(db, std::string("DROP TABLE ") + victim, &error), ZORBEL_OK) << error;
    EXPECT_EQ(CheckFile(db), "");
    zorbel3* fresh = Open("av.db");
    EXPECT_EQ(CheckFile(fresh), "");
    for (int i = 1; i <= 4; i++) {
      const std::string name = "t" + std::to_string(i);
      const Rows expected = name == victim ? Rows{"error: no such table: " + name} : Rows{"40|820"};
      EXPECT_EQ(Query(fresh, "SELECT count(*), sum(a) FROM " + name), expected);
    }
    Close(fresh);
    Close(db);
  }
}

// CREATE TABLE ... AS over more rows than a page holds, in a temporary table
// too, and its rows read back.
TEST_F(DdlTest, CreateTableAsCopiesEveryRow) {
  zorbel3* db = Open();
  std::string error;
  ASSERT_EQ(Exec(db,
                 "CREATE TABLE big AS WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
                 "FROM c WHERE n < 500) SELECT n, n * n AS sq, printf('%050d', n) AS pad FROM c",
                 &error),
            ZORBEL_OK)
      << error;
  ASSERT_EQ(Exec(db, "CREATE TEMP TABLE small AS SELECT n FROM big WHERE n % 100 = 0", &error),
            ZORBEL_OK)
      << error;
  EXPECT_EQ(Query(db, "SELECT count(*), sum(n), sum(sq), max(length(pad)) FROM big"),
            (Rows{"500|125250|41791750|50"}));
  EXPECT_EQ(Query(db, "SELECT group_concat(n) FROM small"), (Rows{"'100,200,300,400,500'"}));
  EXPECT_EQ(Query(db, "SELECT sql FROM zorbel_temp_master"), (Rows{"'CREATE TABLE small(n)'"}));
  EXPECT_EQ(CheckFile(db), "");
  // A query that fails while it runs leaves no table.
  EXPECT_NE(Exec(db, "CREATE TABLE bad AS SELECT abs(-9223372036854775807 - n) FROM big", &error),
            ZORBEL_OK);
  EXPECT_EQ(error, "integer overflow");
  EXPECT_EQ(zorbel3FindTable(db, "bad", nullptr), nullptr);
  EXPECT_EQ(Query(db, "SELECT count(*) FROM zorbel_master WHERE name = 'bad'"), (Rows{"0"}));
  EXPECT_EQ(CheckFile(db), "");
}

}  // namespace
}  // namespace ddltest

namespace ddltest {
namespace {

// A file of the legacy schema format keeps every index ascending, DESC or
// not, in the building connection and in a fresh one.
TEST_F(DdlTest, LegacyFormatIndexesAreAscending) {
  zorbel3* db = Open();
  db->flags |= kFlagLegacyFileFormat;
  ASSERT_EQ(Exec(db, "CREATE TABLE t(a, b, c)"), ZORBEL_OK);
  EXPECT_EQ(db->dbs[0].schema->fileFormat, 1);
  InsertRows(db, "t", kRows);
  ASSERT_EQ(Exec(db, "CREATE INDEX i ON t(a DESC)"), ZORBEL_OK);
  const Rows ascending = {"1|4", "2|5", "3|2", "4|6", "5|1", "5|3"};
  EXPECT_EQ(IndexEntries(db, "i"), ascending);
  zorbel3* fresh = Open();
  EXPECT_EQ(IndexEntries(fresh, "i"), ascending);
  EXPECT_EQ(zorbel3FindIndex(fresh, "i", "main")->sortOrders[0], 0);
  EXPECT_EQ(CheckFile(fresh), "");
}

// The sequence table a CREATE TABLE compiles without running is never the
// catalog's: the draft is freed with the statement.
TEST_F(DdlTest, AnUnrunSequenceTableIsNotKept) {
  zorbel3* db = Open();
  ASSERT_EQ(Exec(db, "CREATE TABLE t(a)"), ZORBEL_OK);
  db->flags |= kFlagWritableSchema;
  zorbel3_stmt* stmt = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db, "CREATE TABLE zorbel_sequence(name, seq)", -1, &stmt, nullptr),
            ZORBEL_OK);
  ASSERT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  db->flags &= ~kFlagWritableSchema;
  EXPECT_EQ(db->dbs[0].schema->sequenceTable, nullptr);
  ASSERT_EQ(Exec(db, "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT)"), ZORBEL_OK);
  ASSERT_NE(db->dbs[0].schema->sequenceTable, nullptr);
  EXPECT_STREQ(db->dbs[0].schema->sequenceTable->name, "zorbel_sequence");
}

}  // namespace
}  // namespace ddltest

namespace ddltest {
namespace {

std::string textOrNull(const char* text) { return text != nullptr ? text : "NULL"; }

// Records every request but column reads as "ACTION text1 text2 database"
// and answers `answer` to `action`, allow to the others.
struct AuthRecorder {
  Rows calls;
  int action = -1;
  int answer = ZORBEL_OK;

  static int callback(void* arg, int action, const char* text1, const char* text2,
                      const char* database, const char* /*context*/) {
    auto* self = static_cast<AuthRecorder*>(arg);
    if (action == ZORBEL_READ) return ZORBEL_OK;
    self->calls.push_back(std::to_string(action) + " " + textOrNull(text1) + " " +
                          textOrNull(text2) + " " + textOrNull(database));
    return action == self->action ? self->answer : ZORBEL_OK;
  }
};

struct AuthCase {
  const char* sql;
  Rows calls;  // every request of the statement, in order
};

// The statements in the order they run, each on what the one before left.
const AuthCase kAuthCases[] = {
    {"CREATE TABLE t2(a UNIQUE)",
     {"18 zorbel_master NULL main", "2 t2 NULL main", "18 zorbel_master NULL main",
      "1 zorbel_autoindex_t2_1 t2 main"}},
    {"CREATE TEMP VIEW v2 AS SELECT 1", {"18 zorbel_temp_master NULL temp", "6 v2 NULL temp"}},
    {"CREATE INDEX i ON t2(a)", {"18 zorbel_master NULL main", "1 i t2 main", "27 i NULL main"}},
    {"REINDEX t2", {"27 i NULL main", "27 zorbel_autoindex_t2_1 NULL main"}},
    {"DROP INDEX i", {"9 zorbel_master NULL main", "10 i t2 main"}},
    {"DROP VIEW v2", {"9 zorbel_temp_master NULL temp", "15 v2 NULL temp", "9 v2 NULL temp"}},
    {"CREATE TABLE c AS SELECT a FROM t2",
     {"18 zorbel_master NULL main", "2 c NULL main", "21 NULL NULL NULL"}},
    {"DROP TABLE c", {"9 zorbel_master NULL main", "11 c NULL main", "9 c NULL main"}},
    {"DROP TABLE t2", {"9 zorbel_master NULL main", "11 t2 NULL main", "9 t2 NULL main"}},
};

// The authorizer is asked for each action of a definition, with the names
// and database; a denial fails the statement with "not authorized" and an
// answer to ignore compiles nothing, both leaving the catalog as it was. An
// index that cannot be left out (a constraint's, or the filling of a new
// one) is refused when the answer is to ignore it.
TEST_F(DdlTest, DefinitionsAskTheAuthorizer) {
  zorbel3* db = Open();
  AuthRecorder recorder;
  ASSERT_EQ(zorbel3_set_authorizer(db, AuthRecorder::callback, &recorder), ZORBEL_OK);
  for (const AuthCase& test : kAuthCases) {
    SCOPED_TRACE(test.sql);
    for (const std::string& call : test.calls) {
      for (int answer : {ZORBEL_DENY, ZORBEL_IGNORE}) {
        SCOPED_TRACE(call + (answer == ZORBEL_DENY ? " denied" : " ignored"));
        const Rows main = Catalog(db);
        const Rows temp = Catalog(db, "temp");
        recorder.action = std::stoi(call);
        recorder.answer = answer;
        std::string error;
        const int rc = Exec(db, test.sql, &error);
        recorder.action = -1;
        const bool refused =
            answer == ZORBEL_DENY || call.rfind("1 zorbel_autoindex", 0) == 0 ||
            (std::string(test.sql).rfind("CREATE INDEX", 0) == 0 && call.rfind("27 ", 0) == 0);
        if (refused) {
          EXPECT_EQ(rc, ZORBEL_AUTH);
          EXPECT_EQ(error, "not authorized");
        } else {
          EXPECT_EQ(rc, ZORBEL_OK) << error;
        }
        if (answer == ZORBEL_IGNORE && call.rfind("21 ", 0) == 0) {
          // The query of CREATE TABLE ... AS compiled to nothing: the table
          // is made, without rows.
          EXPECT_EQ(Query(db, "SELECT count(*) FROM c"), (Rows{"0"}));
          ASSERT_EQ(zorbel3_set_authorizer(db, nullptr, nullptr), ZORBEL_OK);
          ASSERT_EQ(Exec(db, "DROP TABLE c"), ZORBEL_OK);
          ASSERT_EQ(zorbel3_set_authorizer(db, AuthRecorder::callback, &recorder), ZORBEL_OK);
        }
        EXPECT_EQ(Catalog(db), main);
        EXPECT_EQ(Catalog(db, "temp"), temp);
        EXPECT_EQ(CheckFile(db), "");
      }
    }
    recorder.calls.clear();
    std::string error;
    ASSERT_EQ(Exec(db, test.sql, &error), ZORBEL_OK) << error;
    EXPECT_EQ(recorder.calls, test.calls);
  }
}

}  // namespace
}  // namespace ddltest

namespace ddltest {
namespace {

// An index of an attached database is no temporary index: dropping it asks
// for DROP INDEX, as in main; only the temporary database's ask for DROP
// TEMP INDEX.
TEST_F(DdlTest, DropIndexOfAnAttachedDatabaseAsksForDropIndex) {
  zorbel3* db = Open();
  std::string error;
  ASSERT_EQ(Exec(db,
                 "ATTACH 'aux.db' AS aux; CREATE TABLE aux.t(a); CREATE INDEX aux.ta ON t(a);"
                 "CREATE TEMP TABLE tt(a); CREATE INDEX tta ON tt(a)",
                 &error),
            ZORBEL_OK)
      << error;
  AuthRecorder recorder;
  ASSERT_EQ(zorbel3_set_authorizer(db, AuthRecorder::callback, &recorder), ZORBEL_OK);
  ASSERT_EQ(Exec(db, "DROP INDEX aux.ta; DROP INDEX tta", &error), ZORBEL_OK) << error;
  EXPECT_EQ(recorder.calls, (Rows{"9 zorbel_master NULL aux", "10 ta t aux",
                                  "9 zorbel_temp_master NULL temp", "12 tta tt temp"}));
}

}  // namespace
}  // namespace ddltest

namespace ddltest {
namespace {

// The engine's own statements on its catalog are not asked for: an
// authorizer that ignores every UPDATE (the one that fills a new table's
// catalog row) still leaves a catalog that loads, with the rows the
// definitions wrote.
TEST_F(DdlTest, CatalogWritesAreNotTheUsersActions) {
  zorbel3* db = Open();
  struct Ignorer {
    static int callback(void*, int action, const char*, const char*, const char*, const char*) {
      return action == ZORBEL_UPDATE ? ZORBEL_IGNORE : ZORBEL_OK;
    }
  };
  ASSERT_EQ(zorbel3_set_authorizer(db, Ignorer::callback, nullptr), ZORBEL_OK);
  std::string error;
  ASSERT_EQ(Exec(db, "CREATE TABLE t(a UNIQUE, b); CREATE INDEX tb ON t(b); DROP INDEX tb", &error),
            ZORBEL_OK)
      << error;
  zorbel3* fresh = Open();
  EXPECT_EQ(Catalog(fresh), (Rows{"'table'|'t'|'t'|2|'CREATE TABLE t(a UNIQUE, b)'",
                                  "'index'|'zorbel_autoindex_t_1'|'t'|3|NULL"}));
  EXPECT_EQ(CheckFile(fresh), "");
}

}  // namespace
}  // namespace ddltest
