// Definitions run by a function while a statement of the same connection is
// writing: an index built over a table that the running statement goes on
// changing would miss the rows changed after it was built, so CREATE INDEX
// (and REINDEX) on that table fails with "database table is locked" and the
// file stays sound; on any other table it works as usual.
#include <gtest/gtest.h>

#include <string>

#include "zorbel3/zorbel3.h"

namespace {

// What the function run(sql) saw when it ran `sql` inside the statement.
struct NestedRun {
  zorbel3* db = nullptr;
  int code = -1;
  std::string message;
};

// run(sql): runs `sql` on the connection, records the first result, and
// returns the row's b value unchanged (its argument 2).
void runFunction(zorbel3_context* context, int, zorbel3_value** argv) {
  auto* run = static_cast<NestedRun*>(zorbel3_user_data(context));
  const char* sql = reinterpret_cast<const char*>(zorbel3_value_text(argv[0]));
  char* error = nullptr;
  const int rc = zorbel3_exec(run->db, sql, nullptr, nullptr, &error);
  if (run->code == -1) {
    run->code = rc;
    run->message = error != nullptr ? error : "";
  }
  zorbel3_free(error);
  zorbel3_result_value(context, argv[1]);
}

class NestedDdlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zorbel3_open(":memory:", &db_), ZORBEL_OK);
    run_.db = db_;
    ASSERT_EQ(
        zorbel3_create_function(db_, "run", 2, ZORBEL_UTF8, &run_, runFunction, nullptr, nullptr),
        ZORBEL_OK);
  }
  void TearDown() override { EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK); }

  int exec(const std::string& sql) {
    return zorbel3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  std::string message() { return zorbel3_errmsg(db_); }
  // The first column of every row, joined by ",".
  std::string text(const std::string& sql) {
    zorbel3_stmt* stmt = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), ZORBEL_OK) << message();
    std::string out;
    while (zorbel3_step(stmt) == ZORBEL_ROW) {
      const unsigned char* value = zorbel3_column_text(stmt, 0);
      if (!out.empty()) out += ",";
      out += value != nullptr ? reinterpret_cast<const char*>(value) : "NULL";
    }
    EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK) << message();
    return out;
  }

  zorbel3* db_ = nullptr;
  NestedRun run_;
};

struct NestedCase {
  const char* table;   // the definition of t
  const char* outer;   // the writing statement; %s is the nested SQL
  const char* nested;  // the definition run from inside it
  int code;            // the nested definition's result
};

// Before the fix, each CREATE INDEX on t left an index that missed the
// row the UPDATE changed after the index was built.
TEST_F(NestedDdlTest, IndexOverATableBeingWrittenIsRefused) {
  const NestedCase cases[] = {
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "UPDATE t SET b = run('%s', b) + 10 WHERE a = 1",
       "CREATE INDEX ti ON t(b)", ZORBEL_LOCKED},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "UPDATE t SET b = run('%s', b) + 10",
       "CREATE UNIQUE INDEX ti ON t(b)", ZORBEL_LOCKED},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "UPDATE t SET b = run('%s', b) + 10 WHERE a = 2",
       "CREATE INDEX ti ON t(b + 1) WHERE b > 0", ZORBEL_LOCKED},
      {"CREATE TABLE t(a PRIMARY KEY, b) WITHOUT ROWID",
       "UPDATE t SET b = run('%s', b) + 10 WHERE a = 1", "CREATE INDEX ti ON t(b)", ZORBEL_LOCKED},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE INDEX tb ON t(b)",
       "UPDATE t SET b = run('%s', b) + 10 WHERE a = 3", "REINDEX tb", ZORBEL_LOCKED},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)",
       "DELETE FROM t WHERE run('%s', b) IS NOT NULL AND a = 2", "CREATE INDEX ti ON t(b)",
       ZORBEL_LOCKED},
      // Another table: nothing is writing it.
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "UPDATE t SET b = run('%s', b) + 10 WHERE a = 1",
       "CREATE INDEX other ON u(x)", ZORBEL_OK},
  };
  for (const NestedCase& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " / " + c.outer + " / " + c.nested);
    run_ = NestedRun{db_, -1, ""};
    ASSERT_EQ(exec("DROP TABLE IF EXISTS t; DROP TABLE IF EXISTS u"), ZORBEL_OK) << message();
    ASSERT_EQ(exec(c.table), ZORBEL_OK) << message();
    ASSERT_EQ(exec("CREATE TABLE u(x); INSERT INTO t VALUES(1, 1), (2, 2), (3, 3)"), ZORBEL_OK);
    std::string outer = c.outer;
    outer.replace(outer.find("%s"), 2, c.nested);
    exec(outer);
    EXPECT_EQ(run_.code, c.code) << run_.message;
    if (c.code == ZORBEL_LOCKED) {
      EXPECT_EQ(run_.message, "database table is locked");
    }
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
    // The index, if made, answers as the table does.
    EXPECT_EQ(text("SELECT count(*) FROM t WHERE b > 0"), text("SELECT count(*) FROM t"));
  }
  // Once nothing is writing t, the same definition works.
  EXPECT_EQ(exec("CREATE INDEX ti ON t(b)"), ZORBEL_OK) << message();
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
}

// A reader of t does not stand in the way: the index is built from the rows
// as they are and the reader goes on.
TEST_F(NestedDdlTest, IndexOverATableBeingReadIsBuilt) {
  ASSERT_EQ(exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b); INSERT INTO t VALUES(1, 1), (2, 2)"),
            ZORBEL_OK);
  EXPECT_EQ(text("SELECT run('CREATE INDEX ti ON t(b)', a) FROM t"), "1,2");
  EXPECT_EQ(run_.code, ZORBEL_OK) << run_.message;
  EXPECT_EQ(text("SELECT name FROM zorbel_master WHERE type = 'index'"), "ti");
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
}

}  // namespace
