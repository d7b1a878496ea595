// Trigger programs seen from inside: each trigger is compiled once per
// statement and conflict action however often and from wherever it fires;
// what CREATE TRIGGER, DROP TRIGGER and the statements of a trigger body ask
// the authorizer (the body's with the trigger's name as context), and what a
// denial leaves; the statement trace shows each body as it starts.
#include <string>
#include <vector>

#include "test/unit/change/change_test_util.h"

namespace changetest {
namespace {

class TriggerTest : public ChangeTest {
 protected:
  void SetUp() override {
    ChangeTest::SetUp();
    create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)", "CREATE TABLE x(v)", "CREATE TABLE y(v)",
            "CREATE TABLE z(v UNIQUE)"});
  }

  // The number of sub-programs of `sql` once compiled.
  int subPrograms(const std::string& sql) {
    zorbel3_stmt* stmt = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), ZORBEL_OK)
        << zorbel3_errmsg(db_);
    int count = 0;
    if (stmt == nullptr) return -1;
    for (SubProgram* sub = reinterpret_cast<Vdbe*>(stmt)->programs; sub != nullptr;
         sub = sub->next) {
      count++;
    }
    EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
    return count;
  }
};

TEST_F(TriggerTest, EachTriggerIsCompiledOncePerStatementAndAction) {
  // t fires x's and y's triggers, which both fire z's: four bodies.
  ASSERT_EQ(
      run("CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN"
          "  INSERT INTO x VALUES(new.b); INSERT INTO y VALUES(new.c); INSERT INTO x VALUES(1);"
          " END;"
          "CREATE TRIGGER x_ai AFTER INSERT ON x BEGIN INSERT INTO z VALUES(new.v); END;"
          "CREATE TRIGGER y_ai AFTER INSERT ON y BEGIN INSERT INTO z VALUES(new.v); END;"
          "CREATE TRIGGER z_ai AFTER INSERT ON z BEGIN SELECT 1; END"),
      "");
  EXPECT_EQ(subPrograms("INSERT INTO t(b, c) VALUES(1, 2), (3, 4)"), 4);
  // A step's own conflict action compiles the triggers it fires for it.
  ASSERT_EQ(run("CREATE TRIGGER t_au AFTER UPDATE ON t BEGIN"
                "  INSERT INTO z VALUES(new.b); INSERT OR IGNORE INTO z VALUES(new.c);"
                " END"),
            "");
  EXPECT_EQ(subPrograms("UPDATE t SET b = b + 1"), 3);
  // A statement's action reaches every body: REPLACE compiles t_au's steps
  // with REPLACE, and z_ai once, for REPLACE.
  EXPECT_EQ(subPrograms("UPDATE OR REPLACE t SET b = b + 1"), 2);
  // A trigger that fires itself is compiled once.
  ASSERT_EQ(run("CREATE TRIGGER y_self AFTER INSERT ON y WHEN new.v < 3 BEGIN"
                "  INSERT INTO y VALUES(new.v + 1);"
                " END"),
            "");
  EXPECT_EQ(subPrograms("INSERT INTO y VALUES(1)"), 3);
  EXPECT_EQ(run("PRAGMA recursive_triggers = 1; INSERT INTO y VALUES(1); SELECT count(*) FROM y"),
            "3");
}

// A chain of triggers, each firing the next, is compiled one body inside the
// other. As long as the longest chain a program may run: 1000 bodies deep
// compile (and run, the connection's limit allowing); one more fails with
// the recursion error instead of exhausting the compiler's stack.
TEST_F(TriggerTest, ChainsOfBodiesNestAsDeepAsTheyCanRun) {
  constexpr int kLongest = 1000;
  std::string sql = "BEGIN;";
  for (int i = 0; i <= kLongest + 1; i++) sql += "CREATE TABLE c" + std::to_string(i) + "(v);";
  for (int i = 0; i < kLongest; i++) {
    sql += "CREATE TRIGGER g" + std::to_string(i) + " AFTER INSERT ON c" + std::to_string(i) +
           " BEGIN INSERT INTO c" + std::to_string(i + 1) + " VALUES(new.v + 1); END;";
  }
  sql += "COMMIT";
  ASSERT_EQ(run(sql), "");
  EXPECT_EQ(run("INSERT INTO c0 VALUES(0); SELECT v FROM c1000"), "1000");
  // The connection's lower limit stops the same chain when it runs.
  zorbel3_limit(db_, ZORBEL_LIMIT_TRIGGER_DEPTH, 10);
  EXPECT_EQ(run("INSERT INTO c0 VALUES(0)"), "error: too many levels of trigger recursion");
  EXPECT_EQ(run("SELECT count(*) FROM c0"), "1");
  zorbel3_limit(db_, ZORBEL_LIMIT_TRIGGER_DEPTH, 1000);
  ASSERT_EQ(
      run("CREATE TRIGGER g1000 AFTER INSERT ON c1000 BEGIN INSERT INTO c1001 VALUES(0); END"), "");
  EXPECT_EQ(run("INSERT INTO c0 VALUES(0)"), "error: too many levels of trigger recursion");
  EXPECT_EQ(run("SELECT count(*) FROM c0"), "1");
  // Starting further down the chain fits again.
  EXPECT_EQ(run("INSERT INTO c1 VALUES(0); SELECT count(*) FROM c1001"), "1");
}

// With triggers switched off for the connection none fires; back on, they
// fire again (statements are compiled anew after the switch).
TEST_F(TriggerTest, TriggersCanBeSwitchedOff) {
  ASSERT_EQ(run("CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN INSERT INTO x VALUES(new.b); END"),
            "");
  int enabled = -1;
  ASSERT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_ENABLE_TRIGGER, 0, &enabled), ZORBEL_OK);
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(run("INSERT INTO t(b) VALUES(1); SELECT count(*) FROM x"), "0");
  ASSERT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_ENABLE_TRIGGER, 1, &enabled), ZORBEL_OK);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(run("INSERT INTO t(b) VALUES(2); SELECT v FROM x"), "2");
}

// One prepared statement run again and again: each run calls the trigger
// afresh (its frame, its counters), and a run stopped in the middle of a
// statement whose trigger ran leaves nothing behind for the next.
TEST_F(TriggerTest, AStatementRunsItsTriggersEachTime) {
  ASSERT_EQ(run("CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN"
                "  INSERT INTO x VALUES(new.b); INSERT INTO y SELECT count(*) FROM x;"
                " END"),
            "");
  zorbel3_stmt* stmt = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db_, "INSERT INTO t(b) VALUES(?)", -1, &stmt, nullptr), ZORBEL_OK);
  for (int i = 1; i <= 50; i++) {
    ASSERT_EQ(zorbel3_bind_int(stmt, 1, i), ZORBEL_OK);
    ASSERT_EQ(zorbel3_step(stmt), ZORBEL_DONE);
    ASSERT_EQ(zorbel3_changes(db_), 1);
    ASSERT_EQ(zorbel3_reset(stmt), ZORBEL_OK);
  }
  ASSERT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  EXPECT_EQ(run("SELECT count(*), sum(v) FROM x"), "50|1275");
  EXPECT_EQ(run("SELECT count(*), max(v) FROM y"), "50|50");

  // A query whose rows a trigger-firing statement feeds is reset halfway.
  ASSERT_EQ(zorbel3_prepare_v2(db_, "SELECT b FROM t", -1, &stmt, nullptr), ZORBEL_OK);
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_EQ(run("INSERT INTO t(b) VALUES(100)"), "");
  ASSERT_EQ(zorbel3_reset(stmt), ZORBEL_OK);
  ASSERT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  EXPECT_EQ(run("SELECT count(*) FROM x"), "51");
}

struct Requests {
  std::vector<std::string> calls;
  int deny = -1;  // the action denied

  static int callback(void* arg, int action, const char* text1, const char* text2,
                      const char* database, const char* context) {
    auto* self = static_cast<Requests*>(arg);
    if (action == ZORBEL_READ || action == ZORBEL_SELECT || action == ZORBEL_UPDATE) {
      return ZORBEL_OK;
    }
    std::string line = std::to_string(action);
    for (const char* value : {text1, text2, database, context}) {
      line.append(" ").append(value != nullptr ? value : "NULL");
    }
    self->calls.push_back(line);
    return action == self->deny ? ZORBEL_DENY : ZORBEL_OK;
  }
};

TEST_F(TriggerTest, AuthorizerQuestions) {
  Requests requests;
  ASSERT_EQ(zorbel3_set_authorizer(db_, Requests::callback, &requests), ZORBEL_OK);
  EXPECT_EQ(run("CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO x VALUES(new.b); END"), "");
  EXPECT_EQ(requests.calls,
            (std::vector<std::string>{"7 tr t main NULL", "18 zorbel_master NULL main NULL"}));
  requests.calls.clear();
  // The statements of the body are asked about with the trigger as context.
  EXPECT_EQ(run("INSERT INTO t VALUES(1, 2, 3)"), "");
  EXPECT_EQ(requests.calls, (std::vector<std::string>{"18 t NULL main NULL", "18 x NULL main tr"}));
  requests.calls.clear();
  EXPECT_EQ(run("CREATE TEMP TRIGGER tt AFTER DELETE ON t BEGIN SELECT 1; END"), "");
  EXPECT_EQ(requests.calls,
            (std::vector<std::string>{"5 tt t temp NULL", "18 zorbel_master NULL main NULL"}));
  requests.calls.clear();
  EXPECT_EQ(run("DROP TRIGGER tt"), "");
  EXPECT_EQ(requests.calls,
            (std::vector<std::string>{"14 tt t temp NULL", "9 zorbel_temp_master NULL temp NULL"}));
  requests.calls.clear();

  // A denial fails the statement and writes nothing.
  requests.deny = ZORBEL_DROP_TRIGGER;
  EXPECT_EQ(run("DROP TRIGGER tr"), "error: not authorized");
  requests.deny = ZORBEL_CREATE_TRIGGER;
  EXPECT_EQ(run("CREATE TRIGGER tr2 AFTER DELETE ON t BEGIN SELECT 1; END"),
            "error: not authorized");
  // DROP TABLE asks about each of its triggers.
  requests.deny = ZORBEL_DROP_TRIGGER;
  EXPECT_EQ(run("DROP TABLE t"), "error: not authorized");
  // A body's statement that is denied fails the statement that fires it.
  requests.deny = ZORBEL_INSERT;
  EXPECT_EQ(run("DELETE FROM t"), "");
  EXPECT_EQ(run("INSERT INTO t VALUES(2, 2, 2)"), "error: not authorized");
  ASSERT_EQ(zorbel3_set_authorizer(db_, nullptr, nullptr), ZORBEL_OK);
  EXPECT_EQ(run("SELECT name FROM zorbel_master WHERE type = 'trigger'"), "'tr'");
  EXPECT_EQ(run("SELECT count(*) FROM t"), "0");
}

TEST_F(TriggerTest, TraceShowsEachBody) {
  ASSERT_EQ(run("CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN INSERT INTO x VALUES(new.b); END;"
                "CREATE TRIGGER x_ai AFTER INSERT ON x BEGIN INSERT INTO y VALUES(new.v); END"),
            "");
  std::vector<std::string> traced;
  auto callback = [](unsigned int, void* arg, void*, void* text) -> int {
    static_cast<std::vector<std::string>*>(arg)->push_back(static_cast<const char*>(text));
    return 0;
  };
  ASSERT_EQ(zorbel3_trace_v2(db_, ZORBEL_TRACE_STMT, callback, &traced), ZORBEL_OK);
  EXPECT_EQ(run("INSERT INTO t(b) VALUES(1), (2)"), "");
  ASSERT_EQ(zorbel3_trace_v2(db_, 0, nullptr, nullptr), ZORBEL_OK);
  EXPECT_EQ(traced,
            (std::vector<std::string>{"INSERT INTO t(b) VALUES(1), (2)", "-- TRIGGER t_ai",
                                      "-- TRIGGER x_ai", "-- TRIGGER t_ai", "-- TRIGGER x_ai"}));
}

}  // namespace
}  // namespace changetest
