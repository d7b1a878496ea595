// The authorizer: what the callback is asked for each statement (action code,
// the two texts, the database name and the context), and what each answer
// does: allow compiles the action, ignore compiles nothing (a column read
// becomes NULL), deny fails the statement with "not authorized" and
// ZORBEL_AUTH, any other answer with "authorizer malfunction".
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test/unit/schema/catalog_fixture.h"
#include "zorbel3/zorbel3.h"

namespace {

using catalogtest::kMakeRoot;

std::string textOrNull(const char* text) { return text != nullptr ? text : "NULL"; }

// Records every request as "ACTION text1 text2 database context" and answers
// from `answers` (by action code; allow for the others).
struct Recorder {
  std::vector<std::string> calls;
  std::map<int, int> answers;
  bool recordReads = true;

  static int callback(void* arg, int action, const char* text1, const char* text2,
                      const char* database, const char* context) {
    auto* self = static_cast<Recorder*>(arg);
    if (action != ZORBEL_READ || self->recordReads) {
      self->calls.push_back(std::to_string(action) + " " + textOrNull(text1) + " " +
                            textOrNull(text2) + " " + textOrNull(database) + " " +
                            textOrNull(context));
    }
    auto found = self->answers.find(action);
    return found != self->answers.end() ? found->second : ZORBEL_OK;
  }
};

class AuthorizerTest : public catalogtest::CatalogFileTest {
 protected:
  void SetUp() override {
    CatalogFileTest::SetUp();
    write({{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a, b)"},
           {"view", "v", "v", 0, "CREATE VIEW v AS SELECT a FROM t"}});
    db_ = open();
    ASSERT_EQ(zorbel3_set_authorizer(db_, Recorder::callback, &recorder_), ZORBEL_OK);
  }

  // Runs `sql`; returns its result code (the message is in errmsg).
  int exec(const std::string& sql) {
    return zorbel3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }

  std::string message() { return zorbel3_errmsg(db_); }

  zorbel3* db_ = nullptr;
  Recorder recorder_;
};

// Each statement asks for exactly these actions, in this order.
TEST_F(AuthorizerTest, EachStatementAsksForItsActions) {
  struct Case {
    const char* sql;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"BEGIN", {"22 BEGIN NULL NULL NULL"}},
      {"COMMIT", {"22 COMMIT NULL NULL NULL"}},
      {"BEGIN IMMEDIATE", {"22 BEGIN NULL NULL NULL"}},
      {"END", {"22 COMMIT NULL NULL NULL"}},
      {"BEGIN EXCLUSIVE", {"22 BEGIN NULL NULL NULL"}},
      {"ROLLBACK", {"22 ROLLBACK NULL NULL NULL"}},
      {"SAVEPOINT \"Sp 1\"", {"32 BEGIN Sp 1 NULL NULL"}},
      {"ROLLBACK TO [Sp 1]", {"32 ROLLBACK Sp 1 NULL NULL"}},
      {"RELEASE 'Sp 1'", {"32 RELEASE Sp 1 NULL NULL"}},
      {"ATTACH ':memory:' AS aux", {"24 :memory: NULL NULL NULL"}},
      {"DETACH aux", {"25 aux NULL NULL NULL"}},
      {"ATTACH ':mem' || 'ory:' AS 'a' || 'ux'", {"24 NULL NULL NULL NULL"}},
      {"DETACH 'a' || 'ux'", {"25 NULL NULL NULL NULL"}},
      {"ATTACH ':memory:' AS aux", {"24 :memory: NULL NULL NULL"}},
      {"DETACH DATABASE aux", {"25 aux NULL NULL NULL"}},
      // The constraint index is an index of its own.
      {"CREATE TABLE n(x UNIQUE)",
       {"18 zorbel_master NULL main NULL", "2 n NULL main NULL", "18 zorbel_master NULL main NULL",
        "1 zorbel_autoindex_n_1 n main NULL", "20 n x main NULL"}},
      {"CREATE TEMP TABLE tt(x)", {"18 zorbel_temp_master NULL temp NULL", "4 tt NULL temp NULL"}},
      {"CREATE VIEW nv AS SELECT x FROM n",
       {"18 zorbel_master NULL main NULL", "8 nv NULL main NULL"}},
      {"CREATE TEMP VIEW tv AS SELECT 1",
       {"18 zorbel_temp_master NULL temp NULL", "6 tv NULL temp NULL"}},
      {"CREATE INDEX ni ON n(x)",
       {"18 zorbel_master NULL main NULL", "1 ni n main NULL", "20 n x main NULL",
        "27 ni NULL main NULL"}},
      {"CREATE INDEX ti ON tt(x)",
       {"18 zorbel_temp_master NULL temp NULL", "3 ti tt temp NULL", "20 tt x temp NULL",
        "27 ti NULL temp NULL"}},
      {"REINDEX ni", {"27 ni NULL main NULL"}},
      {"DROP INDEX ni", {"9 zorbel_master NULL main NULL", "10 ni n main NULL"}},
      {"DROP INDEX ti", {"9 zorbel_temp_master NULL temp NULL", "12 ti tt temp NULL"}},
      {"DROP VIEW nv",
       {"9 zorbel_master NULL main NULL", "17 nv NULL main NULL", "9 nv NULL main NULL"}},
      {"DROP VIEW tv",
       {"9 zorbel_temp_master NULL temp NULL", "15 tv NULL temp NULL", "9 tv NULL temp NULL"}},
      {"DROP TABLE n",
       {"9 zorbel_master NULL main NULL", "11 n NULL main NULL", "9 n NULL main NULL"}},
      {"DROP TABLE tt",
       {"9 zorbel_temp_master NULL temp NULL", "13 tt NULL temp NULL", "9 tt NULL temp NULL"}},
      {"INSERT INTO t VALUES(1, 2)", {"18 t NULL main NULL"}},
      {"UPDATE t SET b = a WHERE a > 0",
       {"20 t a main NULL", "23 t b main NULL", "20 t a main NULL"}},
      {"DELETE FROM t WHERE b = 1", {"9 t NULL main NULL", "20 t b main NULL"}},
      {"PRAGMA user_version", {"19 user_version NULL NULL NULL"}},
      {"PRAGMA main.cache_size = -100", {"19 cache_size -100 main NULL"}},
      {"SELECT 1", {"21 NULL NULL NULL NULL"}},
      {"SELECT abs(-1)", {"21 NULL NULL NULL NULL", "31 NULL abs NULL NULL"}},
      {"SELECT a, b FROM t", {"21 NULL NULL NULL NULL", "20 t a main NULL", "20 t b main NULL"}},
      {"SELECT rowid FROM t", {"21 NULL NULL NULL NULL", "20 t ROWID main NULL"}},
      // The view's own reads are asked in the view's name.
      {"SELECT * FROM v",
       {"21 NULL NULL NULL NULL", "20 t a main v", "20 v a main NULL", "21 NULL NULL NULL v"}},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3) "
       "SELECT x FROM c",
       {"21 NULL NULL NULL NULL", "21 NULL NULL NULL NULL", "33 NULL NULL NULL NULL",
        "21 NULL NULL NULL NULL", "21 NULL NULL NULL NULL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    recorder_.calls.clear();
    EXPECT_EQ(exec(c.sql), ZORBEL_OK) << message();
    EXPECT_EQ(recorder_.calls, c.calls);
  }
}

// A denial fails the statement before anything of it runs; an ignored
// transaction statement compiles to nothing.
TEST_F(AuthorizerTest, DenyFailsAndIgnoreCompilesNothing) {
  struct Case {
    int action;
    int answer;
    const char* sql;
    int code;
    const char* message;
    int autocommitAfter;
  };
  const Case cases[] = {
      {ZORBEL_TRANSACTION, ZORBEL_DENY, "BEGIN", ZORBEL_AUTH, "not authorized", 1},
      {ZORBEL_TRANSACTION, ZORBEL_IGNORE, "BEGIN", ZORBEL_OK, "not an error", 1},
      {ZORBEL_SAVEPOINT, ZORBEL_DENY, "SAVEPOINT a", ZORBEL_AUTH, "not authorized", 1},
      {ZORBEL_SAVEPOINT, ZORBEL_IGNORE, "SAVEPOINT a", ZORBEL_OK, "not an error", 1},
      {ZORBEL_TRANSACTION, 5, "BEGIN", ZORBEL_ERROR, "authorizer malfunction", 1},
      {ZORBEL_TRANSACTION, -1, "BEGIN", ZORBEL_ERROR, "authorizer malfunction", 1},
      {ZORBEL_SELECT, ZORBEL_DENY, "SELECT 1", ZORBEL_AUTH, "not authorized", 1},
      {ZORBEL_PRAGMA, ZORBEL_DENY, "PRAGMA user_version = 7", ZORBEL_AUTH, "not authorized", 1},
      {ZORBEL_ATTACH, ZORBEL_DENY, "ATTACH ':memory:' AS aux", ZORBEL_AUTH, "not authorized", 1},
      {ZORBEL_CREATE_TRIGGER, ZORBEL_DENY, "CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END",
       ZORBEL_AUTH, "not authorized", 1},
      {ZORBEL_CREATE_TEMP_TRIGGER, ZORBEL_DENY,
       "CREATE TEMP TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END", ZORBEL_AUTH, "not authorized",
       1},
      {ZORBEL_ATTACH, ZORBEL_IGNORE, "ATTACH ':memory:' AS aux", ZORBEL_OK, "not an error", 1},
      {ZORBEL_FUNCTION, ZORBEL_DENY, "SELECT abs(1)", ZORBEL_ERROR,
       "not authorized to use function: abs", 1},
      {ZORBEL_READ, ZORBEL_DENY, "SELECT b FROM t", ZORBEL_AUTH, "access to t.b is prohibited", 1},
      {ZORBEL_READ, 7, "SELECT b FROM t", ZORBEL_ERROR, "authorizer malfunction", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql + std::string(" answered ") + std::to_string(c.answer));
    recorder_.answers = {{c.action, c.answer}};
    EXPECT_EQ(exec(c.sql), c.code);
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(zorbel3_get_autocommit(db_), c.autocommitAfter);
    EXPECT_EQ(db_->dbCount, 2);  // nothing was attached
    recorder_.answers.clear();
    if (zorbel3_get_autocommit(db_) == 0) {
      ASSERT_EQ(exec("ROLLBACK"), ZORBEL_OK);
    }
  }
}

// A denial inside an open transaction leaves the transaction and its
// savepoints as they were.
TEST_F(AuthorizerTest, DenyInsideATransactionChangesNothing) {
  ASSERT_EQ(exec("BEGIN; SAVEPOINT a"), ZORBEL_OK);
  recorder_.answers = {{ZORBEL_TRANSACTION, ZORBEL_DENY}, {ZORBEL_SAVEPOINT, ZORBEL_DENY}};
  EXPECT_EQ(exec("COMMIT"), ZORBEL_AUTH);
  EXPECT_EQ(exec("ROLLBACK"), ZORBEL_AUTH);
  EXPECT_EQ(exec("RELEASE a"), ZORBEL_AUTH);
  EXPECT_EQ(zorbel3_get_autocommit(db_), 0);
  recorder_.answers.clear();
  EXPECT_EQ(exec("RELEASE a"), ZORBEL_OK) << message();
  EXPECT_EQ(exec("COMMIT"), ZORBEL_OK) << message();
  EXPECT_EQ(zorbel3_get_autocommit(db_), 1);
}

// A refused definition changes nothing: with each of its actions denied, and
// with each ignored, the catalog reads as before.
TEST_F(AuthorizerTest, RefusedDefinitionsChangeNothing) {
  ASSERT_EQ(exec("CREATE TABLE d(x); CREATE INDEX di ON d(x); CREATE TEMP TABLE dt(y)"), ZORBEL_OK)
      << message();
  auto catalog = [&]() {
    std::string rows;
    zorbel3_stmt* stmt = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(db_,
                                 "SELECT name FROM zorbel_master UNION ALL "
                                 "SELECT name FROM temp.zorbel_master",
                                 -1, &stmt, nullptr),
              ZORBEL_OK);
    while (zorbel3_step(stmt) == ZORBEL_ROW) {
      rows += reinterpret_cast<const char*>(zorbel3_column_text(stmt, 0));
      rows += " ";
    }
    EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
    return rows;
  };
  recorder_.recordReads = false;
  const std::string before = catalog();
  struct Case {
    const char* sql;
    std::vector<int> actions;  // each is refused in turn
  };
  const Case cases[] = {
      {"CREATE TABLE n(x)", {ZORBEL_INSERT, ZORBEL_CREATE_TABLE}},
      {"CREATE TEMP TABLE n(x)", {ZORBEL_INSERT, ZORBEL_CREATE_TEMP_TABLE}},
      {"CREATE VIEW n AS SELECT 1", {ZORBEL_INSERT, ZORBEL_CREATE_VIEW}},
      {"CREATE INDEX n ON d(x)", {ZORBEL_INSERT, ZORBEL_CREATE_INDEX}},
      {"DROP INDEX di", {ZORBEL_DELETE, ZORBEL_DROP_INDEX}},
      {"DROP TABLE d", {ZORBEL_DELETE, ZORBEL_DROP_TABLE}},
      {"DROP TABLE dt", {ZORBEL_DELETE, ZORBEL_DROP_TEMP_TABLE}},
      {"DROP VIEW v", {ZORBEL_DELETE, ZORBEL_DROP_VIEW}},
  };
  for (const Case& c : cases) {
    for (int action : c.actions) {
      for (int answer : {ZORBEL_DENY, ZORBEL_IGNORE}) {
        SCOPED_TRACE(c.sql + (" refusing " + std::to_string(action)) + " with " +
                     std::to_string(answer));
        recorder_.answers = {{action, answer}};
        const int rc = exec(c.sql);
        recorder_.answers.clear();
        if (answer == ZORBEL_DENY) {
          EXPECT_EQ(rc, ZORBEL_AUTH);
          EXPECT_EQ(message(), "not authorized");
        }
        EXPECT_EQ(catalog(), before);
      }
    }
  }
}

// CREATE INDEX also asks to fill the new index (REINDEX). A denial fails the
// statement, and so does an ignore: the new index cannot be left empty over
// the rows of its table. REINDEX itself, ignored, leaves the index as it is.
TEST_F(AuthorizerTest, NewIndexIsNeverLeftEmpty) {
  ASSERT_EQ(exec("CREATE TABLE r AS SELECT 1 AS x UNION ALL SELECT 2 UNION ALL SELECT 3"),
            ZORBEL_OK)
      << message();
  recorder_.answers = {{ZORBEL_REINDEX, ZORBEL_DENY}};
  EXPECT_EQ(exec("CREATE INDEX ri ON r(x)"), ZORBEL_AUTH);
  recorder_.answers = {{ZORBEL_REINDEX, ZORBEL_IGNORE}};
  EXPECT_EQ(exec("CREATE INDEX ri ON r(x)"), ZORBEL_AUTH);
  recorder_.answers.clear();
  ASSERT_EQ(exec("CREATE INDEX ri ON r(x)"), ZORBEL_OK) << message();
  recorder_.answers = {{ZORBEL_REINDEX, ZORBEL_IGNORE}};
  EXPECT_EQ(exec("REINDEX ri"), ZORBEL_OK) << message();
  recorder_.answers.clear();
  zorbel3_stmt* stmt = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db_, "SELECT count(*) FROM r INDEXED BY ri WHERE x > 0", -1, &stmt,
                               nullptr),
            ZORBEL_OK)
      << message();
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_column_int(stmt, 0), 3);
  EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  ASSERT_EQ(zorbel3_prepare_v2(db_, "PRAGMA integrity_check", -1, &stmt, nullptr), ZORBEL_OK);
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(zorbel3_column_text(stmt, 0)), "ok");
  EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
}

// A denied or ignored PRAGMA that would write changes nothing.
TEST_F(AuthorizerTest, RefusedPragmaWritesNothing) {
  for (int answer : {ZORBEL_DENY, ZORBEL_IGNORE}) {
    SCOPED_TRACE(answer);
    recorder_.answers = {{ZORBEL_PRAGMA, answer}};
    EXPECT_EQ(exec("PRAGMA user_version = 7"), answer == ZORBEL_DENY ? ZORBEL_AUTH : ZORBEL_OK);
    recorder_.answers.clear();
    zorbel3_stmt* stmt = nullptr;
    ASSERT_EQ(zorbel3_prepare_v2(db_, "PRAGMA user_version", -1, &stmt, nullptr), ZORBEL_OK);
    ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
    EXPECT_EQ(zorbel3_column_int(stmt, 0), 0);
    EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  }
}

// An ignored column read makes the column NULL; the others still read.
TEST_F(AuthorizerTest, IgnoredColumnReadsAsNull) {
  recorder_.answers = {{ZORBEL_READ, ZORBEL_IGNORE}};
  zorbel3_stmt* stmt = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db_, "SELECT name, 42 FROM zorbel_master ORDER BY rowid", -1, &stmt,
                               nullptr),
            ZORBEL_OK)
      << message();
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_column_type(stmt, 0), ZORBEL_NULL);
  EXPECT_EQ(zorbel3_column_int(stmt, 1), 42);
  EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
}

// The read denial names the database once there is more than one to choose
// from, or when the table is not in main.
TEST_F(AuthorizerTest, ReadDenialNamesTheDatabaseWhenAmbiguous) {
  recorder_.answers = {{ZORBEL_READ, ZORBEL_DENY}};
  EXPECT_EQ(exec("SELECT type FROM zorbel_master"), ZORBEL_AUTH);
  EXPECT_EQ(message(), "access to zorbel_master.type is prohibited");
  EXPECT_EQ(exec("SELECT type FROM temp.zorbel_master"), ZORBEL_AUTH);
  EXPECT_EQ(message(), "access to temp.zorbel_temp_master.type is prohibited");
}

// Loading the catalog asks nothing: the stored definitions were authorised
// when they were created.
TEST_F(AuthorizerTest, CatalogLoadingIsNotAsked) {
  recorder_.answers = {{ZORBEL_SELECT, ZORBEL_DENY}, {ZORBEL_READ, ZORBEL_DENY}};
  EXPECT_EQ(exec("BEGIN"), ZORBEL_OK) << message();  // loads nothing, asks one TRANSACTION
  EXPECT_EQ(exec("COMMIT"), ZORBEL_OK) << message();
  recorder_.calls.clear();
  EXPECT_EQ(load(db_), ZORBEL_OK);
  EXPECT_TRUE(recorder_.calls.empty()) << recorder_.calls[0];
}

// Installing an authorizer expires every prepared statement, so each is
// compiled again, under the new authorizer, at its next step; removing it
// lets everything through again.
TEST_F(AuthorizerTest, InstallingExpiresPreparedStatements) {
  ASSERT_EQ(zorbel3_set_authorizer(db_, nullptr, nullptr), ZORBEL_OK);
  zorbel3_stmt* stmt = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db_, "SELECT a FROM t", -1, &stmt, nullptr), ZORBEL_OK);
  EXPECT_EQ(zorbel3_expired(stmt), 0);
  recorder_.answers = {{ZORBEL_READ, ZORBEL_DENY}};
  ASSERT_EQ(zorbel3_set_authorizer(db_, Recorder::callback, &recorder_), ZORBEL_OK);
  EXPECT_NE(zorbel3_expired(stmt), 0);
  EXPECT_EQ(zorbel3_step(stmt), ZORBEL_AUTH);
  EXPECT_EQ(message(), "access to t.a is prohibited");
  EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_AUTH);

  ASSERT_EQ(zorbel3_set_authorizer(db_, nullptr, nullptr), ZORBEL_OK);
  recorder_.calls.clear();
  EXPECT_EQ(exec("SELECT a FROM t"), ZORBEL_OK) << message();
  EXPECT_TRUE(recorder_.calls.empty());
}

}  // namespace
