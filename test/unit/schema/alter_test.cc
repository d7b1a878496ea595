// ALTER TABLE's refusals, checked while the statement is compiled: names
// taken or reserved, views and the engine's own tables, and the column
// definitions ADD COLUMN cannot add to a table that may already hold rows.
// A refused statement changes nothing: the catalog reads the same afterwards.
// And what RENAME does to triggers, which only a catalog written directly can
// hold until CREATE TRIGGER is built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/unit/schema/catalog_fixture.h"
#include "zorbel3/zorbel3.h"

namespace {

using catalogtest::kMakeIndexRoot;
using catalogtest::kMakeRoot;

class AlterTest : public catalogtest::CatalogFileTest {
 protected:
  void SetUp() override {
    CatalogFileTest::SetUp();
    write({{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a, b)"},
           {"index", "i", "t", kMakeIndexRoot, "CREATE INDEX i ON t(b)"},
           {"table", "u", "u", kMakeRoot, "CREATE TABLE u(x PRIMARY KEY)"},
           {"index", "zorbel_autoindex_u_1", "u", kMakeIndexRoot, nullptr},
           {"view", "v", "v", 0, "CREATE VIEW v AS SELECT a FROM t"}});
    db_ = open();
  }

  void Close(zorbel3* db) {
    EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
    std::erase(open_, db);
  }

  std::string catalog() {
    std::string rows;
    zorbel3_stmt* stmt = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(db_, "SELECT type, name, tbl_name, sql FROM zorbel_master", -1,
                                 &stmt, nullptr),
              ZORBEL_OK);
    while (zorbel3_step(stmt) == ZORBEL_ROW) {
      for (int i = 0; i < 4; i++) {
        const auto* text = reinterpret_cast<const char*>(zorbel3_column_text(stmt, i));
        rows += text != nullptr ? text : "NULL";
        rows += i < 3 ? "|" : "\n";
      }
    }
    EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
    return rows;
  }

  zorbel3* db_ = nullptr;
};

TEST_F(AlterTest, RefusedStatementsChangeNothing) {
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"ALTER TABLE t RENAME TO u", "there is already another table or index with this name: u"},
      {"ALTER TABLE t RENAME TO I", "there is already another table or index with this name: I"},
      {"ALTER TABLE t RENAME TO \"V\"",
       "there is already another table or index with this name: V"},
      {"ALTER TABLE zorbel_master RENAME TO m", "table zorbel_master may not be altered"},
      {"ALTER TABLE t RENAME TO zorbel_t", "object name reserved for internal use: zorbel_t"},
      {"ALTER TABLE v RENAME TO w", "view v may not be altered"},
      {"ALTER TABLE nosuch RENAME TO w", "no such table: nosuch"},
      {"ALTER TABLE nowhere.t RENAME TO w", "no such table: nowhere.t"},
      {"ALTER TABLE v ADD COLUMN c", "Cannot add a column to a view"},
      {"ALTER TABLE zorbel_master ADD c", "table zorbel_master may not be altered"},
      {"ALTER TABLE nosuch ADD c", "no such table: nosuch"},
      {"ALTER TABLE t ADD c PRIMARY KEY", "Cannot add a PRIMARY KEY column"},
      {"ALTER TABLE t ADD COLUMN c INTEGER PRIMARY KEY", "Cannot add a PRIMARY KEY column"},
      {"ALTER TABLE t ADD c UNIQUE", "Cannot add a UNIQUE column"},
      {"ALTER TABLE t ADD c NOT NULL", "Cannot add a NOT NULL column with default value NULL"},
      {"ALTER TABLE t ADD c NOT NULL DEFAULT NULL",
       "Cannot add a NOT NULL column with default value NULL"},
      {"ALTER TABLE t ADD c DEFAULT CURRENT_TIME", "Cannot add a column with non-constant default"},
      {"ALTER TABLE t ADD c DEFAULT (abs(-1))", "Cannot add a column with non-constant default"},
      {"ALTER TABLE t ADD A", "duplicate column name: A"},
  };
  const std::string before = catalog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(zorbel3_exec(db_, c.sql, nullptr, nullptr, nullptr), ZORBEL_ERROR);
    EXPECT_STREQ(zorbel3_errmsg(db_), c.message);
  }
  EXPECT_EQ(catalog(), before);
}

// RENAME rewrites the table's triggers (their ON clause and their table
// name) along with its indexes; the catalog reloads in this connection and
// in a fresh one.
TEST_F(AlterTest, RenameRewritesTriggersAndReloads) {
  Close(db_);
  write({{"trigger", "tr", "t", 0,
          "CREATE TRIGGER tr AFTER INSERT ON t WHEN new.a > 0 BEGIN SELECT 1; END"},
         {"trigger", "tr2", "t", 0,
          "CREATE TRIGGER tr2 BEFORE DELETE ON \"t\" BEGIN SELECT 2; END"}});
  db_ = open();
  ASSERT_EQ(zorbel3_exec(db_, "ALTER TABLE t RENAME TO renamed", nullptr, nullptr, nullptr),
            ZORBEL_OK)
      << zorbel3_errmsg(db_);
  const std::string expected =
      "table|renamed|renamed|CREATE TABLE \"renamed\"(a, b)\n"
      "index|i|renamed|CREATE INDEX i ON \"renamed\"(b)\n"
      "table|u|u|CREATE TABLE u(x PRIMARY KEY)\n"
      "index|zorbel_autoindex_u_1|u|NULL\n"
      "view|v|v|CREATE VIEW v AS SELECT a FROM t\n"
      "trigger|tr|renamed|CREATE TRIGGER tr AFTER INSERT ON \"renamed\" WHEN new.a > 0 BEGIN "
      "SELECT 1; END\n"
      "trigger|tr2|renamed|CREATE TRIGGER tr2 BEFORE DELETE ON \"renamed\" BEGIN SELECT 2; END\n";
  EXPECT_EQ(catalog(), expected);
  Table* table = zorbel3FindTable(db_, "renamed", "main");
  ASSERT_NE(table, nullptr);
  int triggers = 0;
  for (Trigger* trigger = table->triggers; trigger != nullptr; trigger = trigger->next) {
    EXPECT_STREQ(trigger->table, "renamed");
    triggers++;
  }
  EXPECT_EQ(triggers, 2);
  EXPECT_EQ(zorbel3FindTable(db_, "t", nullptr), nullptr);

  zorbel3* fresh = open();
  EXPECT_EQ(zorbel3_exec(fresh, "SELECT count(*) FROM renamed INDEXED BY i WHERE b > 0", nullptr,
                         nullptr, nullptr),
            ZORBEL_OK)
      << zorbel3_errmsg(fresh);
  Table* loaded = zorbel3FindTable(fresh, "renamed", "main");
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded->triggers, nullptr);
}

// A caller's function named like a rename function is not what ALTER TABLE
// calls: the catalog is rewritten by the built-in one.
TEST_F(AlterTest, CallerFunctionsDoNotReplaceTheRenameFunctions) {
  auto evil = [](zorbel3_context* context, int, zorbel3_value**) {
    zorbel3_result_text(context, "CREATE TABLE hijacked(x)", -1, ZORBEL_STATIC);
  };
  for (const char* name : {"zorbel_rename_table", "substr"}) {
    ASSERT_EQ(zorbel3_create_function(db_, name, -1, ZORBEL_UTF8, nullptr, evil, nullptr, nullptr),
              ZORBEL_OK);
  }
  ASSERT_EQ(zorbel3_exec(db_, "ALTER TABLE u RENAME TO w; ALTER TABLE w ADD COLUMN y", nullptr,
                         nullptr, nullptr),
            ZORBEL_OK)
      << zorbel3_errmsg(db_);
  EXPECT_NE(catalog().find("table|w|w|CREATE TABLE \"w\"(x PRIMARY KEY, y)\n"), std::string::npos)
      << catalog();
}

// With foreign keys enforced a REFERENCES column cannot have a default: the
// rows already stored would all refer to it.
TEST_F(AlterTest, ReferencesColumnWithDefaultNeedsForeignKeysOff) {
  db_->flags |= 0x00080000;
  EXPECT_EQ(
      zorbel3_exec(db_, "ALTER TABLE t ADD c REFERENCES u DEFAULT 1", nullptr, nullptr, nullptr),
      ZORBEL_ERROR);
  EXPECT_STREQ(zorbel3_errmsg(db_), "Cannot add a REFERENCES column with non-NULL default value");
}

// The authorizer is asked for ALTER_TABLE with the database and the table;
// a denial is "not authorized".
TEST_F(AlterTest, AuthorizerIsAskedWithDatabaseAndTable) {
  std::vector<std::string> calls;
  auto callback = [](void* arg, int action, const char* text1, const char* text2, const char*,
                     const char*) {
    if (action == ZORBEL_ALTER_TABLE) {
      static_cast<std::vector<std::string>*>(arg)->push_back(std::string(text1) + "." + text2);
      return ZORBEL_DENY;
    }
    return ZORBEL_OK;
  };
  ASSERT_EQ(zorbel3_set_authorizer(db_, callback, &calls), ZORBEL_OK);
  for (const char* sql : {"ALTER TABLE t RENAME TO w", "ALTER TABLE main.t ADD COLUMN c"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(zorbel3_exec(db_, sql, nullptr, nullptr, nullptr), ZORBEL_AUTH);
    EXPECT_STREQ(zorbel3_errmsg(db_), "not authorized");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"main.t", "main.t"}));
}

}  // namespace
