// The transaction statements while other statements of the connection are
// running: what a running reader allows (COMMIT) and what it does not
// (VACUUM), what a running writer forbids (opening, releasing and committing
// savepoints and transactions, each with ZORBEL_BUSY), and what ROLLBACK
// does to the running readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorbel3/zorbel3.h"

namespace {

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zorbel3_open(":memory:", &db_), ZORBEL_OK);
    ASSERT_EQ(exec("CREATE TABLE t(a); INSERT INTO t VALUES(1), (2), (3)"), ZORBEL_OK);
  }
  void TearDown() override { EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK); }

  int exec(const std::string& sql) {
    return zorbel3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  std::string message() { return zorbel3_errmsg(db_); }

  // A statement of `sql` stepped once (it has produced its first row).
  zorbel3_stmt* started(const char* sql) {
    zorbel3_stmt* stmt = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(db_, sql, -1, &stmt, nullptr), ZORBEL_OK);
    EXPECT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
    return stmt;
  }

  zorbel3* db_ = nullptr;
};

TEST_F(TransactionTest, RunningReaderAllowsCommitButNotVacuum) {
  zorbel3_stmt* reader = started("SELECT a FROM t ORDER BY a");
  EXPECT_EQ(exec("VACUUM"), ZORBEL_ERROR);
  EXPECT_EQ(message(), "cannot VACUUM - SQL statements in progress");
  ASSERT_EQ(exec("BEGIN; INSERT INTO t VALUES(4)"), ZORBEL_OK) << message();
  EXPECT_EQ(exec("COMMIT"), ZORBEL_OK) << message();
  EXPECT_EQ(zorbel3_get_autocommit(db_), 1);
  // The reader goes on where it was.
  EXPECT_EQ(zorbel3_step(reader), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_column_int(reader, 0), 2);
  EXPECT_EQ(zorbel3_finalize(reader), ZORBEL_OK);
  EXPECT_EQ(exec("VACUUM"), ZORBEL_OK) << message();
}

// A reader survives a ROLLBACK that undid rows only, and reads the rows as
// they are after it; a ROLLBACK that undid a definition aborts it.
TEST_F(TransactionTest, RollbackKeepsReadersUnlessDefinitionsWereUndone) {
  ASSERT_EQ(exec("BEGIN; INSERT INTO t VALUES(4)"), ZORBEL_OK);
  zorbel3_stmt* reader = started("SELECT a FROM t ORDER BY rowid");
  EXPECT_EQ(exec("ROLLBACK"), ZORBEL_OK) << message();
  std::vector<int> rest;
  int rc = ZORBEL_OK;
  while ((rc = zorbel3_step(reader)) == ZORBEL_ROW) rest.push_back(zorbel3_column_int(reader, 0));
  EXPECT_EQ(rc, ZORBEL_DONE);
  EXPECT_EQ(rest, (std::vector<int>{2, 3}));
  EXPECT_EQ(zorbel3_finalize(reader), ZORBEL_OK);

  ASSERT_EQ(exec("BEGIN; CREATE TABLE u(b)"), ZORBEL_OK);
  reader = started("SELECT a FROM t");
  EXPECT_EQ(exec("ROLLBACK"), ZORBEL_OK) << message();
  EXPECT_EQ(zorbel3_step(reader), ZORBEL_ABORT);
  EXPECT_EQ(zorbel3_extended_errcode(db_), ZORBEL_ABORT_ROLLBACK);
  EXPECT_EQ(message(), "abort due to ROLLBACK");
  EXPECT_EQ(zorbel3_finalize(reader), ZORBEL_ABORT);
  EXPECT_EQ(exec("SELECT * FROM u"), ZORBEL_ERROR);
  EXPECT_EQ(message(), "no such table: u");
}

// While a writing statement runs, a function it calls cannot end or nest the
// transaction: each attempt fails with ZORBEL_BUSY and its message, and the
// writer finishes normally.
struct Nested {
  zorbel3* db;
  std::string sql;
  int code = -1;
  std::string message;
};

void runNested(zorbel3_context* context, int, zorbel3_value**) {
  auto* nested = static_cast<Nested*>(zorbel3_user_data(context));
  nested->code = zorbel3_exec(nested->db, nested->sql.c_str(), nullptr, nullptr, nullptr);
  nested->message = zorbel3_errmsg(nested->db);
  zorbel3_result_int(context, 0);
}

TEST_F(TransactionTest, RunningWriterForbidsEndingTheTransaction) {
  struct Case {
    const char* before;  // run first, outside the writer
    const char* nested;  // run inside the writer
    const char* message;
  };
  const Case cases[] = {
      {"", "SAVEPOINT s", "cannot open savepoint - SQL statements in progress"},
      {"SAVEPOINT s", "RELEASE s", "cannot release savepoint - SQL statements in progress"},
      {"BEGIN", "COMMIT", "cannot commit transaction - SQL statements in progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nested);
    Nested nested{db_, c.nested, -1, ""};
    ASSERT_EQ(zorbel3_create_function(db_, "nested", 0, ZORBEL_UTF8, &nested, runNested, nullptr,
                                      nullptr),
              ZORBEL_OK);
    ASSERT_EQ(exec(c.before), ZORBEL_OK);
    EXPECT_EQ(exec("INSERT INTO t VALUES(nested())"), ZORBEL_OK) << message();
    EXPECT_EQ(nested.code, ZORBEL_BUSY);
    EXPECT_EQ(nested.message, c.message);
    if (zorbel3_get_autocommit(db_) == 0) {
      EXPECT_EQ(exec("COMMIT"), ZORBEL_OK) << message();
    }
  }
  zorbel3_stmt* count = started("SELECT count(*) FROM t");
  EXPECT_EQ(zorbel3_column_int(count, 0), 6);
  EXPECT_EQ(zorbel3_finalize(count), ZORBEL_OK);
}

// ROLLBACK run by a function inside a writer ends the transaction under it:
// the writer then fails with "abort due to ROLLBACK" and writes nothing,
// also through the cursor it opens only after the ROLLBACK (INSERT ...
// SELECT of its own table reads every row first). Before, that cursor
// wrote into pages of no transaction and the statement reported success.
void runNestedOnce(zorbel3_context* context, int, zorbel3_value**) {
  auto* nested = static_cast<Nested*>(zorbel3_user_data(context));
  if (nested->code == -1) {
    nested->code = zorbel3_exec(nested->db, nested->sql.c_str(), nullptr, nullptr, nullptr);
    nested->message = zorbel3_errmsg(nested->db);
  }
  zorbel3_result_int(context, 0);
}

TEST_F(TransactionTest, RollbackInsideAWriterAbortsIt) {
  struct Case {
    const char* before;
    const char* writer;
  };
  const Case cases[] = {
      {"BEGIN", "INSERT INTO t SELECT a + 10 + nested() FROM t"},
      {"SAVEPOINT s", "INSERT INTO t SELECT a + 10 + nested() FROM t"},
      {"BEGIN", "UPDATE t SET a = a + 10 + nested()"},
      {"BEGIN; INSERT INTO t VALUES(4)", "DELETE FROM t WHERE nested() = 0 AND a < 3"},
      // One row found by its rowid, deleted through the cursor the rollback
      // tripped.
      {"BEGIN", "DELETE FROM t WHERE rowid = 2 AND nested() = 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " / " + c.writer);
    Nested nested{db_, "ROLLBACK", -1, ""};
    ASSERT_EQ(zorbel3_create_function(db_, "nested", 0, ZORBEL_UTF8, &nested, runNestedOnce,
                                      nullptr, nullptr),
              ZORBEL_OK);
    ASSERT_EQ(exec(c.before), ZORBEL_OK) << message();
    EXPECT_EQ(exec(c.writer), ZORBEL_ABORT);
    EXPECT_EQ(zorbel3_extended_errcode(db_), ZORBEL_ABORT_ROLLBACK);
    EXPECT_EQ(nested.code, ZORBEL_OK) << nested.message;
    EXPECT_EQ(zorbel3_get_autocommit(db_), 1);
    zorbel3_stmt* rows = started("SELECT group_concat(a) FROM t");
    EXPECT_STREQ(reinterpret_cast<const char*>(zorbel3_column_text(rows, 0)), "1,2,3");
    EXPECT_EQ(zorbel3_finalize(rows), ZORBEL_OK);
  }
  // The connection writes as before.
  EXPECT_EQ(exec("INSERT INTO t VALUES(5)"), ZORBEL_OK) << message();
  zorbel3_stmt* check = started("PRAGMA integrity_check");
  EXPECT_STREQ(reinterpret_cast<const char*>(zorbel3_column_text(check, 0)), "ok");
  EXPECT_EQ(zorbel3_finalize(check), ZORBEL_OK);
}

// ROLLBACK TO run by a function inside a writer undoes the writer's own
// statement savepoint with the rest: the writer must then write nothing
// more. Before, the INSERT ... SELECT below wrote its rows after the
// ROLLBACK TO, and when it failed on a later row its own undo found no
// savepoint left, so its first rows stayed in the transaction.
TEST_F(TransactionTest, RollbackToInsideAWriterAbortsIt) {
  const char* writers[] = {
      "INSERT INTO k SELECT a + 20 + nested() FROM k",
      // Fails on its fourth row (a = 1 again).
      "INSERT INTO k SELECT CASE WHEN a = 5 THEN 1 ELSE a + 20 END + nested() FROM k",
  };
  for (const char* writer : writers) {
    SCOPED_TRACE(writer);
    Nested nested{db_, "ROLLBACK TO s", -1, ""};
    ASSERT_EQ(zorbel3_create_function(db_, "nested", 0, ZORBEL_UTF8, &nested, runNestedOnce,
                                      nullptr, nullptr),
              ZORBEL_OK);
    ASSERT_EQ(exec("DROP TABLE IF EXISTS k; CREATE TABLE k(a INTEGER PRIMARY KEY);"
                   "INSERT INTO k VALUES(1), (2), (3); BEGIN; INSERT INTO k VALUES(5);"
                   "SAVEPOINT s; INSERT INTO k VALUES(10)"),
              ZORBEL_OK)
        << message();
    EXPECT_EQ(exec(writer), ZORBEL_ABORT) << message();
    EXPECT_EQ(nested.code, ZORBEL_OK) << nested.message;
    // The transaction and the savepoint stay; only the writer is gone.
    EXPECT_EQ(zorbel3_get_autocommit(db_), 0);
    EXPECT_EQ(exec("RELEASE s; COMMIT"), ZORBEL_OK) << message();
    zorbel3_stmt* rows = started("SELECT group_concat(a) FROM k");
    EXPECT_STREQ(reinterpret_cast<const char*>(zorbel3_column_text(rows, 0)), "1,2,3,5");
    EXPECT_EQ(zorbel3_finalize(rows), ZORBEL_OK);
  }
}

}  // namespace
