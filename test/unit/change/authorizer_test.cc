// What INSERT, UPDATE and DELETE ask the authorizer, and what its answers
// do: a denial fails the statement and changes nothing; ignoring a SET
// column leaves that column as it was; ignoring a DELETE still deletes, row
// by row (the shortcut that empties the table is not taken).
#include <string>
#include <vector>

#include "test/unit/change/change_test_util.h"

namespace changetest {
namespace {

struct Requests {
  std::vector<std::string> calls;
  int action = -1;     // the action answered with `answer`; the others are allowed
  std::string column;  // when set, only this UPDATE column gets `answer`
  int answer = ZORBEL_OK;

  static int callback(void* arg, int action, const char* text1, const char* text2,
                      const char* database, const char* /*context*/) {
    auto* self = static_cast<Requests*>(arg);
    if (action == ZORBEL_READ) return ZORBEL_OK;
    self->calls.push_back(std::to_string(action) + " " + (text1 != nullptr ? text1 : "NULL") + " " +
                          (text2 != nullptr ? text2 : "NULL") + " " +
                          (database != nullptr ? database : "NULL"));
    if (action != self->action) return ZORBEL_OK;
    if (!self->column.empty() && (text2 == nullptr || self->column != text2)) return ZORBEL_OK;
    return self->answer;
  }
};

class ChangeAuthorizerTest : public ChangeTest {
 protected:
  void SetUp() override {
    ChangeTest::SetUp();
    create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)", "CREATE INDEX tb ON t(b)"});
    ASSERT_EQ(run("INSERT INTO t VALUES(1, 1, 'x'), (2, 2, 'y')"), "");
    ASSERT_EQ(zorbel3_set_authorizer(db_, Requests::callback, &requests_), ZORBEL_OK);
  }
  void TearDown() override {
    ASSERT_EQ(zorbel3_set_authorizer(db_, nullptr, nullptr), ZORBEL_OK);
    ChangeTest::TearDown();
  }

  Requests requests_;
};

TEST_F(ChangeAuthorizerTest, EachStatementAsksForItsActions) {
  EXPECT_EQ(run("INSERT INTO t(b) VALUES(3)"), "");
  EXPECT_EQ(requests_.calls, std::vector<std::string>{"18 t NULL main"});
  requests_.calls.clear();
  EXPECT_EQ(run("UPDATE t SET c = 'z', rowid = rowid + 10 WHERE a = 3"), "");
  EXPECT_EQ(requests_.calls, (std::vector<std::string>{"23 t c main", "23 t ROWID main"}));
  requests_.calls.clear();
  EXPECT_EQ(run("DELETE FROM t WHERE a = 13"), "");
  EXPECT_EQ(requests_.calls, std::vector<std::string>{"9 t NULL main"});
}

TEST_F(ChangeAuthorizerTest, DenialChangesNothing) {
  requests_.answer = ZORBEL_DENY;
  for (const auto& [action, sql] :
       std::vector<std::pair<int, const char*>>{{ZORBEL_INSERT, "INSERT INTO t VALUES(3, 3, 'z')"},
                                                {ZORBEL_UPDATE, "UPDATE t SET b = 0"},
                                                {ZORBEL_DELETE, "DELETE FROM t"}}) {
    requests_.action = action;
    EXPECT_EQ(run(sql), "error: not authorized") << sql;
    EXPECT_EQ(zorbel3_errcode(db_), ZORBEL_AUTH);
  }
  EXPECT_EQ(rows("t"), "1|1|'x'\n2|2|'y'");
}

TEST_F(ChangeAuthorizerTest, IgnoredColumnIsLeftAsItWas) {
  requests_.action = ZORBEL_UPDATE;
  requests_.column = "b";
  requests_.answer = ZORBEL_IGNORE;
  EXPECT_EQ(run("UPDATE t SET b = b + 10, c = c || '!'"), "");
  EXPECT_EQ(rows("t"), "1|1|'x!'\n2|2|'y!'");
  EXPECT_EQ(checkIndexes("t"), "");
}

TEST_F(ChangeAuthorizerTest, IgnoredDeleteStillDeletesRowByRow) {
  requests_.action = ZORBEL_DELETE;
  requests_.answer = ZORBEL_IGNORE;
  zorbel3_stmt* stmt = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db_, "EXPLAIN DELETE FROM t", -1, &stmt, nullptr), ZORBEL_OK);
  bool clears = false;
  while (zorbel3_step(stmt) == ZORBEL_ROW) {
    if (std::string(reinterpret_cast<const char*>(zorbel3_column_text(stmt, 1))) == "Clear") {
      clears = true;
    }
  }
  ASSERT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  EXPECT_FALSE(clears);
  EXPECT_EQ(run("DELETE FROM t"), "");
  EXPECT_EQ(zorbel3_changes(db_), 2);
  EXPECT_EQ(rows("t"), "");
}

// A foreign-key action changes the child table as a statement of its own:
// it is asked about like one, and a denial fails the statement that fired
// it, which then changes nothing.
TEST_F(ChangeAuthorizerTest, KeyActionsAreAskedAboutTheirChanges) {
  ASSERT_EQ(zorbel3_set_authorizer(db_, nullptr, nullptr), ZORBEL_OK);
  ASSERT_EQ(run("PRAGMA foreign_keys = 1;"
                "CREATE TABLE c(pid REFERENCES t(a) ON DELETE CASCADE ON UPDATE SET NULL);"
                "INSERT INTO c VALUES(1), (2)"),
            "");
  ASSERT_EQ(zorbel3_set_authorizer(db_, Requests::callback, &requests_), ZORBEL_OK);
  EXPECT_EQ(run("DELETE FROM t WHERE a = 1"), "");
  EXPECT_EQ(requests_.calls, (std::vector<std::string>{"9 t NULL main", "9 c NULL main"}));
  EXPECT_EQ(run("SELECT pid FROM c"), "2");
  requests_.calls.clear();
  EXPECT_EQ(run("UPDATE t SET a = 5 WHERE a = 2"), "");
  EXPECT_EQ(requests_.calls, (std::vector<std::string>{"23 t a main", "23 c pid main"}));
  EXPECT_EQ(run("SELECT pid FROM c"), "NULL");

  ASSERT_EQ(run("INSERT INTO c VALUES(5)"), "");
  // Only the action's column is denied: the parent stays as it was.
  requests_.action = ZORBEL_UPDATE;
  requests_.column = "pid";
  requests_.answer = ZORBEL_DENY;
  EXPECT_EQ(run("UPDATE t SET a = 6 WHERE a = 5"), "error: not authorized");
  EXPECT_EQ(rows("t"), "5|2|'y'");
  EXPECT_EQ(rows("c"), "NULL\n5");
}

}  // namespace
}  // namespace changetest
