// Loading catalogs from real database files: the objects every kind of row
// builds, files with many objects, damaged catalogs (each with its code and
// message, never a crash), the header's meta values, the lookup order of
// the temporary database, and allocation failure at every step of a load.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test/unit/schema/catalog_fixture.h"
#include "zorbel3/core/core.h"

namespace {

using catalogtest::CatalogFileTest;
using catalogtest::kMakeIndexRoot;
using catalogtest::kMakeRoot;
using catalogtest::kNoRoot;
using catalogtest::Meta;
using catalogtest::Row;

class CatalogLoadTest : public CatalogFileTest {};

TEST_F(CatalogLoadTest, EveryKindOfRowBuildsItsObject) {
  write({
      {"table", "t1", "t1", kMakeRoot,
       "CREATE TABLE t1(a INTEGER PRIMARY KEY AUTOINCREMENT, b VARCHAR(10) NOT NULL DEFAULT 'x' "
       "COLLATE nocase, c REAL UNIQUE, d REFERENCES p(x) ON DELETE CASCADE)"},
      {"index", "zorbel_autoindex_t1_1", "t1", kMakeIndexRoot, nullptr},
      {"index", "i1", "t1", kMakeIndexRoot, "CREATE INDEX i1 ON t1(b DESC, c)"},
      {"view", "v1", "v1", 0, "CREATE VIEW v1(x) AS SELECT 1"},
      {"trigger", "r1", "t1", 0, "CREATE TRIGGER r1 AFTER INSERT ON t1 BEGIN SELECT 1; END"},
      {"table", "t2", "t2", kMakeIndexRoot,
       "CREATE TABLE t2(x TEXT, y, z, PRIMARY KEY(y, x)) WITHOUT ROWID"},
  });
  zorbel3* db = open();
  std::string message;
  ASSERT_EQ(load(db, &message), ZORBEL_OK) << message;

  Table* t1 = zorbel3FindTable(db, "T1", nullptr);
  ASSERT_NE(t1, nullptr);
  EXPECT_EQ(t1->columnCount, 4);
  EXPECT_EQ(t1->integerKey, 0);
  EXPECT_NE(t1->flags & kTableAutoincrement, 0);
  EXPECT_GE(t1->rootPage, 2);
  EXPECT_EQ(t1->columns[1].affinity, AFFINITY_TEXT);
  EXPECT_EQ(t1->columns[1].sizeEstimate, 3);
  EXPECT_STREQ(zorbel3ColumnType(&t1->columns[1], ""), "VARCHAR(10)");
  EXPECT_STREQ(t1->columns[1].collation, "nocase");
  EXPECT_NE(t1->columns[1].notNull, 0);
  EXPECT_NE(t1->columns[1].defaultValue, nullptr);
  EXPECT_EQ(t1->columns[2].affinity, AFFINITY_REAL);
  EXPECT_EQ(t1->columns[3].affinity, AFFINITY_BLOB);
  ASSERT_NE(t1->foreignKeys, nullptr);
  EXPECT_STREQ(t1->foreignKeys->parentTable, "p");
  EXPECT_EQ(t1->foreignKeys->actions[0], kForeignKeyCascade);
  EXPECT_EQ(zorbel3HashFind(&db->dbs[0].schema->foreignKeys, "P"), t1->foreignKeys);
  // ADD COLUMN appends before the closing parenthesis of the stored text.
  EXPECT_GT(t1->addColumnOffset, 13);

  Index* unique = zorbel3FindIndex(db, "zorbel_autoindex_t1_1", "main");
  ASSERT_NE(unique, nullptr);
  EXPECT_EQ(unique->table, t1);
  EXPECT_EQ(unique->kind, static_cast<unsigned>(kIndexKindUnique));
  EXPECT_GE(unique->rootPage, 2);  // from its own row
  EXPECT_EQ(unique->columns[0], 2);
  EXPECT_EQ(unique->columns[1], kIndexColumnRowid);

  Index* i1 = zorbel3FindIndex(db, "i1", nullptr);
  ASSERT_NE(i1, nullptr);
  EXPECT_EQ(i1->keyColumnCount, 2);
  EXPECT_EQ(i1->columnCount, 3);
  EXPECT_EQ(i1->sortOrders[0], 1);  // DESC in format 4
  EXPECT_STREQ(i1->collations[0], "nocase");
  EXPECT_STREQ(i1->collations[1], "BINARY");
  EXPECT_EQ(i1->rowEstimates[0], kDefaultRowEstimate);

  Table* v1 = zorbel3FindTable(db, "v1", "main");
  ASSERT_NE(v1, nullptr);
  EXPECT_TRUE(zorbel3IsView(v1));
  ASSERT_NE(v1->checks, nullptr);  // the declared column names
  EXPECT_EQ(v1->rootPage, 0);

  auto* r1 = static_cast<Trigger*>(zorbel3HashFind(&db->dbs[0].schema->triggers, "r1"));
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(t1->triggers, r1);
  EXPECT_EQ(r1->timing, kTriggerAfter);
  EXPECT_EQ(r1->event, TK_INSERT);
  ASSERT_NE(r1->steps, nullptr);
  EXPECT_EQ(r1->steps->trigger, r1);

  Table* t2 = zorbel3FindTable(db, "t2", nullptr);
  ASSERT_NE(t2, nullptr);
  EXPECT_FALSE(zorbel3HasRowid(t2));
  Index* pk = zorbel3PrimaryKeyIndex(t2);
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(pk->rootPage, t2->rootPage);
  EXPECT_EQ(pk->keyColumnCount, 2);
  EXPECT_EQ(pk->columnCount, 3);  // the key, then the rest of the row
  EXPECT_EQ(pk->columns[0], 1);
  EXPECT_EQ(pk->columns[1], 0);
  EXPECT_EQ(pk->columns[2], 2);
  EXPECT_NE(t2->columns[0].notNull, 0);  // key columns of a WITHOUT ROWID table

  // The catalog table itself.
  Table* master = zorbel3FindTable(db, "zorbel_master", "main");
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->rootPage, 1);
  EXPECT_NE(master->flags & kTableReadOnly, 0);
  EXPECT_EQ(db->dbs[0].schema->cookie, 1);
  EXPECT_EQ(db->dbs[0].schema->fileFormat, 4);
  // Loading is not a change of the catalog.
  EXPECT_EQ(db->flags & kFlagSchemaChanged, 0u);
}

// The public column-metadata query over a loaded file.
TEST_F(CatalogLoadTest, ColumnMetadata) {
  write({{"table", "t", "t", kMakeRoot,
          "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL COLLATE "
          "nocase, plain)"}});
  zorbel3* db = open();
  struct Case {
    const char* column;
    int rc;
    const char* type;
    const char* collation;
    int notNull, primaryKey, autoincrement;
  };
  const Case cases[] = {
      {"id", ZORBEL_OK, "INTEGER", "BINARY", 0, 1, 1},
      {"NAME", ZORBEL_OK, "TEXT", "nocase", 1, 0, 0},
      {"plain", ZORBEL_OK, nullptr, "BINARY", 0, 0, 0},
      {"rowid", ZORBEL_OK, "INTEGER", "BINARY", 0, 1, 1},  // the rowid alias
      {nullptr, ZORBEL_OK, "INTEGER", "BINARY", 0, 1, 0},  // the table exists
      {"nothing", ZORBEL_ERROR, nullptr, nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column != nullptr ? c.column : "(table)");
    const char* type = "unset";
    const char* collation = "unset";
    int notNull = -1, primaryKey = -1, autoincrement = -1;
    EXPECT_EQ(zorbel3_table_column_metadata(db, nullptr, "t", c.column, &type, &collation, &notNull,
                                            &primaryKey, &autoincrement),
              c.rc);
    if (c.rc != ZORBEL_OK) {
      EXPECT_STREQ(zorbel3_errmsg(db), "no such table column: t.nothing");
      continue;
    }
    EXPECT_STREQ(type, c.type);
    EXPECT_STREQ(collation, c.collation);
    EXPECT_EQ(notNull, c.notNull);
    EXPECT_EQ(primaryKey, c.primaryKey);
    EXPECT_EQ(autoincrement, c.autoincrement);
  }
  EXPECT_EQ(zorbel3_table_column_metadata(db, "main", "none", nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr),
            ZORBEL_ERROR);
  EXPECT_STREQ(zorbel3_errmsg(db), "no such table column: none.");
  EXPECT_EQ(zorbel3_table_column_metadata(db, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr),
            ZORBEL_MISUSE);
}

TEST_F(CatalogLoadTest, FileWithManyObjects) {
  std::vector<std::string> texts;
  std::vector<Row> rows;
  constexpr int kTables = 300;
  texts.reserve(4 * kTables);
  for (int i = 0; i < kTables; i++) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "t%d", i);
    texts.emplace_back(buffer);
    std::snprintf(buffer, sizeof buffer, "CREATE TABLE t%d(a PRIMARY KEY, b, c UNIQUE)", i);
    texts.emplace_back(buffer);
    std::snprintf(buffer, sizeof buffer, "i%d", i);
    texts.emplace_back(buffer);
    std::snprintf(buffer, sizeof buffer, "CREATE INDEX i%d ON t%d(b)", i, i);
    texts.emplace_back(buffer);
  }
  for (int i = 0; i < kTables; i++) {
    const char* name = texts[4 * i].c_str();
    rows.push_back({"table", name, name, kMakeRoot, texts[4 * i + 1].c_str()});
    rows.push_back(
        {"index", texts[4 * i + 2].c_str(), name, kMakeIndexRoot, texts[4 * i + 3].c_str()});
  }
  write(rows);
  zorbel3* db = open();
  std::string message;
  ASSERT_EQ(load(db, &message), ZORBEL_OK) << message;
  const Schema* schema = db->dbs[0].schema;
  EXPECT_EQ(schema->tables.count, kTables + 1u);   // with the catalog table
  EXPECT_EQ(schema->indexes.count, 3u * kTables);  // two constraints and one CREATE INDEX
  Table* last = zorbel3FindTable(db, "T299", nullptr);
  ASSERT_NE(last, nullptr);
  int indexes = 0;
  for (Index* index = last->indexes; index != nullptr; index = index->next) indexes++;
  EXPECT_EQ(indexes, 3);
}

// A damaged catalog fails the load with the specified code and message, and
// leaves the catalog reset; the connection stays usable.
TEST_F(CatalogLoadTest, DamagedCatalogs) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    Meta meta;
    int rc;
    const char* message;  // a prefix of the message
  };
  const Case cases[] = {
      {"no root page",
       {{"table", "t", "t", kNoRoot, "CREATE TABLE t(a)"}},
       {},
       ZORBEL_CORRUPT,
       "malformed database schema (t)"},
      {"text that is no CREATE",
       {{"table", "x", "x", 2, "DROP TABLE x"}},
       {},
       ZORBEL_CORRUPT,
       "malformed database schema (x)"},
      {"no name",
       {{"index", nullptr, "t", 2, nullptr}},
       {},
       ZORBEL_CORRUPT,
       "malformed database schema (?)"},
      {"CREATE text that does not parse",
       {{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a"}},
       {},
       ZORBEL_CORRUPT,
       "malformed database schema (t) - "},
      {"two tables of one name",
       {{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a)"},
        {"table", "t", "t", kMakeRoot, "CREATE TABLE t(b)"}},
       {},
       ZORBEL_CORRUPT,
       "malformed database schema (t) - table t already exists"},
      {"a qualified name in a stored statement",
       {{"table", "t", "t", kMakeRoot, "CREATE TABLE main.t(a)"}},
       {},
       ZORBEL_CORRUPT,
       "malformed database schema (t) - corrupt database"},
      {"constraint index with a root page that is no number",
       {{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a UNIQUE)"},
        {"index", "zorbel_autoindex_t_1", "t", 0, nullptr, "99999999999"}},
       {},
       ZORBEL_CORRUPT,
       "malformed database schema (zorbel_autoindex_t_1) - invalid rootpage"},
      {"schema format 5",
       {{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a)"}},
       {1, 5, 0, 1},
       ZORBEL_ERROR,
       "unsupported file format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path_);
    write(c.rows, c.meta);
    zorbel3* db = open();
    std::string message;
    EXPECT_EQ(load(db, &message), c.rc);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_EQ(db->dbs[0].schema->flags & kSchemaLoaded, 0);
    EXPECT_EQ(db->dbs[0].schema->tables.count, 0u);
    // Through a statement the same failure is the statement's.
    zorbel3_stmt* stmt = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(db, "CREATE TABLE other(a)", -1, &stmt, nullptr), c.rc);
    EXPECT_EQ(stmt, nullptr);
    EXPECT_EQ(std::string(zorbel3_errmsg(db)).rfind(c.message, 0), 0u) << zorbel3_errmsg(db);
  }
}

// Rows that are only odd load without error: a constraint index the table
// does not have, and, with schema errors tolerated, the rows that compile.
TEST_F(CatalogLoadTest, RowsThatDoNotStopTheLoad) {
  write({{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a)"},
         {"index", "zorbel_autoindex_gone_1", "gone", 5, nullptr},
         {"table", "bad", "bad", kNoRoot, "CREATE TABLE bad(a)"},
         {"table", "u", "u", kMakeRoot, "CREATE TABLE u(b)"}});
  zorbel3* db = open();
  EXPECT_EQ(load(db), ZORBEL_CORRUPT);
  db->flags |= kFlagIgnoreSchemaErrors;
  EXPECT_EQ(load(db), ZORBEL_OK);
  EXPECT_NE(zorbel3FindTable(db, "t", nullptr), nullptr);
  EXPECT_NE(zorbel3FindTable(db, "u", nullptr), nullptr);
  EXPECT_EQ(zorbel3FindTable(db, "bad", nullptr), nullptr);
}

// A record that is not a record at all is corruption, not a crash.
TEST_F(CatalogLoadTest, GarbageRecordIsCorruption) {
  write({{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a)"}});
  {
    // Overwrite the row's payload with bytes that promise more than it has.
    zorbel3* db = nullptr;
    ASSERT_EQ(zorbel3_open(path_.c_str(), &db), ZORBEL_OK);
    Btree* btree = db->dbs[0].btree;
    zorbel3BtreeEnter(btree);
    ASSERT_EQ(zorbel3BtreeBeginTrans(btree, 1), ZORBEL_OK);
    std::vector<char> cursorBytes(static_cast<size_t>(zorbel3BtreeCursorSize()));
    auto* cursor = reinterpret_cast<BtreeCursor*>(cursorBytes.data());
    zorbel3BtreeCursorZero(cursor);
    ASSERT_EQ(zorbel3BtreeCursor(btree, 1, BTREE_WRCSR, nullptr, cursor), ZORBEL_OK);
    const unsigned char garbage[] = {0x7f, 0x81, 0x01, 0x55, 0x55};
    InsertPayload payload{};
    payload.keyBytes = 1;
    payload.data = garbage;
    payload.dataBytes = sizeof garbage;
    ASSERT_EQ(zorbel3BtreeInsert(cursor, &payload, 0, 0), ZORBEL_OK);
    zorbel3BtreeCloseCursor(cursor);
    ASSERT_EQ(zorbel3BtreeCommit(btree), ZORBEL_OK);
    zorbel3BtreeLeave(btree);
    ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
  }
  zorbel3* db = open();
  EXPECT_EQ(load(db), ZORBEL_CORRUPT);
}

TEST_F(CatalogLoadTest, HeaderMetaValues) {
  struct Case {
    int32_t stored;
    int expected;
  };
  const Case cases[] = {{0, -2000}, {-500, 500}, {INT32_MIN, INT32_MAX}, {300, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    std::filesystem::remove(path_);
    write({{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a)"}}, {7, 1, c.stored, 1});
    zorbel3* db = open();
    ASSERT_EQ(load(db), ZORBEL_OK);
    EXPECT_EQ(db->dbs[0].schema->cacheSize, c.expected);
    EXPECT_EQ(db->dbs[0].schema->cookie, 7);
    EXPECT_EQ(db->dbs[0].schema->fileFormat, 1);
  }
  // A file whose text-encoding value is 0 is empty and takes the
  // connection's encoding.
  std::filesystem::remove(path_);
  write({}, {0, 0, 0, 0});
  zorbel3* db = open();
  ASSERT_EQ(load(db), ZORBEL_OK);
  EXPECT_NE(db->dbs[0].schema->flags & kSchemaEmpty, 0);
  EXPECT_EQ(db->dbs[0].schema->encoding, ZORBEL_UTF8);
  EXPECT_EQ(db->dbs[0].schema->fileFormat, 1);
}

// The temporary database is searched first; its catalog table answers to
// the ordinary name only when qualified with "temp".
TEST_F(CatalogLoadTest, LookupOrderAndNames) {
  write({{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a)"}});
  zorbel3* db = open();
  ASSERT_EQ(load(db), ZORBEL_OK);
  Table* mainTable = zorbel3FindTable(db, "t", nullptr);
  ASSERT_NE(mainTable, nullptr);
  Table* tempMaster = zorbel3FindTable(db, "zorbel_master", "TEMP");
  ASSERT_NE(tempMaster, nullptr);
  EXPECT_STREQ(tempMaster->name, "zorbel_temp_master");
  EXPECT_EQ(zorbel3FindTable(db, "zorbel_master", nullptr),
            zorbel3FindTable(db, "zorbel_master", "main"));

  // A table of the temporary database hides one of main.
  Table hidden{};
  char name[] = "t";
  hidden.name = name;
  hidden.refCount = 2;  // never freed by the catalog
  hidden.schema = db->dbs[1].schema;
  ASSERT_EQ(zorbel3HashInsert(&db->dbs[1].schema->tables, name, &hidden), nullptr);
  EXPECT_EQ(zorbel3FindTable(db, "t", nullptr), &hidden);
  EXPECT_EQ(zorbel3FindTable(db, "t", "main"), mainTable);
  void* removed = zorbel3HashInsert(&db->dbs[1].schema->tables, name, nullptr);
  EXPECT_EQ(removed, &hidden);

  EXPECT_EQ(zorbel3FindDbName(db, "MAIN"), 0);
  EXPECT_EQ(zorbel3FindDbName(db, "Temp"), 1);
  EXPECT_EQ(zorbel3FindDbName(db, "other"), -1);
  EXPECT_EQ(zorbel3FindDbName(db, nullptr), -1);
  db->dbs[0].name = "renamed";
  EXPECT_EQ(zorbel3FindDbName(db, "main"), 0);  // "main" always names slot 0
  db->dbs[0].name = "main";
}

// Every allocation of a load fails in turn: each attempt reports
// ZORBEL_NOMEM with every catalog reset and memory back where it was (or,
// when the failure was one the page cache absorbs, loads completely).
TEST_F(CatalogLoadTest, AllocationFailureAtEveryStep) {
  write({{"table", "t", "t", kMakeRoot,
          "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c DEFAULT 5 CHECK (c > 0))"},
         {"index", "zorbel_autoindex_t_1", "t", kMakeIndexRoot, nullptr},
         {"index", "i", "t", kMakeIndexRoot, "CREATE INDEX i ON t(c, b)"},
         {"view", "v", "v", 0, "CREATE VIEW v AS SELECT 1"},
         {"trigger", "r", "t", 0, "CREATE TRIGGER r BEFORE DELETE ON t BEGIN SELECT 2; END"}});
  zorbel3* db = open();
  zorbel3LookasideDisable(db);
  int failures = 0;
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    const zorbel3_int64 before = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
    zorbel::test::FailAllocationAt(n);
    std::string message;
    int rc = load(db, &message);
    const int injected = zorbel::test::StopFailingAllocations();
    if (injected == 0) {
      EXPECT_EQ(rc, ZORBEL_OK) << message;
      break;
    }
    if (rc == ZORBEL_OK) {
      // A failure the layers below absorb (the page cache's bulk allocation)
      // leaves a complete catalog; start the next attempt without it.
      EXPECT_NE(zorbel3FindTable(db, "v", nullptr), nullptr);
      zorbel3ResetAllSchemasOfConnection(db);
      continue;
    }
    failures++;
    EXPECT_EQ(rc, ZORBEL_NOMEM);
    for (int slot = 0; slot < 2; slot++) {
      EXPECT_EQ(db->dbs[slot].schema->flags & kSchemaLoaded, 0);
      EXPECT_EQ(db->dbs[slot].schema->tables.count, 0u);
    }
    zorbel3OomClear(db);
    EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), before);
    ASSERT_LT(n, 5000);
  }
  EXPECT_GT(failures, 20);
  zorbel3LookasideEnable(db);
  EXPECT_NE(zorbel3FindTable(db, "v", nullptr), nullptr);
}

// The definition builders outside loading, every allocation failing in
// turn: each attempt ends with ZORBEL_NOMEM or the statement's own outcome,
// and the half-built definitions are freed (memory balances).
TEST_F(CatalogLoadTest, DefinitionsUnderAllocationFailure) {
  write({{"table", "p", "p", kMakeRoot, "CREATE TABLE p(x PRIMARY KEY)"}});
  zorbel3* db = open();
  ASSERT_EQ(load(db), ZORBEL_OK);
  zorbel3LookasideDisable(db);
  const char* const statements[] = {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE DEFAULT 'x', c REFERENCES p(x), "
      "CHECK (a > 0)) WITHOUT ROWID",
      "CREATE VIEW v(a) AS SELECT 1",
      "CREATE INDEX i ON p(x DESC)",
      "CREATE TRIGGER r AFTER DELETE ON p BEGIN SELECT 1; END",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    zorbel3_stmt* stmt = nullptr;
    const int baseline = zorbel3_prepare_v2(db, sql, -1, &stmt, nullptr);
    zorbel3_finalize(stmt);
    for (int n = 1;; n++) {
      SCOPED_TRACE(n);
      zorbel3Error(db, ZORBEL_OK);  // the connection's last message is not counted
      const zorbel3_int64 before = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
      zorbel::test::FailAllocationAt(n);
      const int rc = zorbel3_prepare_v2(db, sql, -1, &stmt, nullptr);
      const int injected = zorbel::test::StopFailingAllocations();
      zorbel3_finalize(stmt);
      stmt = nullptr;
      zorbel3OomClear(db);
      zorbel3Error(db, ZORBEL_OK);
      if (injected == 0) {
        EXPECT_EQ(rc, baseline);
        break;
      }
      EXPECT_TRUE(rc == ZORBEL_NOMEM || rc == baseline) << rc;
      EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), before);
      // The catalog read at the first attempt stays loaded; a failure may
      // have reset it, which the next attempt reloads.
      ASSERT_LT(n, 2000);
    }
  }
  zorbel3LookasideEnable(db);
}

// The temporary database's file is opened at the first statement that uses
// it, never for EXPLAIN.
TEST_F(CatalogLoadTest, TemporaryDatabaseOpensOnDemand) {
  zorbel3* db = open();
  ParseContext parse;
  zorbel3ParseInit(&parse, db);
  parse.explain = 1;
  zorbel3CodeVerifySchema(&parse, 1);
  EXPECT_EQ(db->dbs[1].btree, nullptr);
  EXPECT_NE(parse.cookieMask & 2u, 0u);
  zorbel3ParserReset(&parse);
  zorbel3ParseInit(&parse, db);
  zorbel3CodeVerifySchema(&parse, 1);
  EXPECT_NE(db->dbs[1].btree, nullptr);
  EXPECT_EQ(parse.errorCount, 0);
  zorbel3ParserReset(&parse);
  // Its catalog then loads from its (empty) file.
  ASSERT_EQ(load(db), ZORBEL_OK);
  EXPECT_NE(zorbel3FindTable(db, "zorbel_temp_master", nullptr), nullptr);
}

}  // namespace
