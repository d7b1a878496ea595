// The statement interface: preparation (byte counts, tails, UTF-16, empty
// text, limits, EXPLAIN columns), stepping with the automatic reset,
// bindings and their names, result columns, expanded SQL, the statement
// queries, misuse of every function as one table, a schema changed by
// another connection under a prepared statement, and allocation failure at
// every step of prepare, step and finalize. Until SELECT compiles, the
// statements are compiled by the stand-in of test/support/fake_select.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "test/support/fake_select.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/zorbel3.h"

namespace {

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zorbel3_open(":memory:", &db_), ZORBEL_OK); }
  void TearDown() override {
    zorbel::test::StopFailingAllocations();
    EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK);
  }

  zorbel3_stmt* prepare(const char* sql) {
    zorbel3_stmt* stmt = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(db_, sql, -1, &stmt, nullptr), ZORBEL_OK) << zorbel3_errmsg(db_);
    return stmt;
  }

  static std::string text(zorbel3_stmt* stmt, int column) {
    const unsigned char* value = zorbel3_column_text(stmt, column);
    return value != nullptr ? reinterpret_cast<const char*>(value) : "(null)";
  }

  zorbel3* db_ = nullptr;
  zorbel::test::FakeSelect fakeSelect_;
};

TEST_F(StatementTest, StepRowsColumnsAndTheAutomaticReset) {
  zorbel3_stmt* stmt = prepare("SELECT 1 AS one, 'two', 3.5, x'0102', NULL");
  ASSERT_NE(stmt, nullptr);
  EXPECT_EQ(zorbel3_column_count(stmt), 5);
  EXPECT_STREQ(zorbel3_column_name(stmt, 0), "one");
  EXPECT_STREQ(zorbel3_column_name(stmt, 1), "'two'");
  EXPECT_EQ(zorbel3_column_name(stmt, 5), nullptr);
  EXPECT_EQ(zorbel3_column_decltype(stmt, 0), nullptr);
  EXPECT_EQ(zorbel3_stmt_readonly(stmt), 1);
  EXPECT_EQ(zorbel3_data_count(stmt), 0);
  EXPECT_EQ(zorbel3_stmt_busy(stmt), 0);
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
    EXPECT_EQ(zorbel3_stmt_busy(stmt), 1);
    EXPECT_EQ(zorbel3_data_count(stmt), 5);
    EXPECT_EQ(zorbel3_column_type(stmt, 0), ZORBEL_INTEGER);
    EXPECT_EQ(zorbel3_column_int64(stmt, 0), 1);
    EXPECT_EQ(text(stmt, 1), "two");
    EXPECT_EQ(zorbel3_column_bytes(stmt, 1), 3);
    EXPECT_EQ(zorbel3_column_type(stmt, 2), ZORBEL_FLOAT);
    EXPECT_DOUBLE_EQ(zorbel3_column_double(stmt, 2), 3.5);
    EXPECT_EQ(zorbel3_column_type(stmt, 3), ZORBEL_BLOB);
    EXPECT_EQ(zorbel3_column_bytes(stmt, 3), 2);
    EXPECT_EQ(std::memcmp(zorbel3_column_blob(stmt, 3), "\x01\x02", 2), 0);
    EXPECT_EQ(zorbel3_column_type(stmt, 4), ZORBEL_NULL);
    // The value form of a column of the row.
    zorbel3_value* value = zorbel3_column_value(stmt, 1);
    EXPECT_EQ(zorbel3_value_type(value), ZORBEL_TEXT);
    // Beyond the row: NULL and ZORBEL_RANGE.
    EXPECT_EQ(zorbel3_column_text(stmt, 5), nullptr);
    EXPECT_EQ(zorbel3_errcode(db_), ZORBEL_RANGE);
    EXPECT_EQ(zorbel3_column_type(stmt, -1), ZORBEL_NULL);
    // The end, then (next run) a step after the end starts over.
    EXPECT_EQ(zorbel3_step(stmt), ZORBEL_DONE);
    EXPECT_EQ(zorbel3_data_count(stmt), 0);
    EXPECT_EQ(zorbel3_stmt_busy(stmt), 0);
  }
  EXPECT_GT(zorbel3_stmt_status(stmt, ZORBEL_STMTSTATUS_VM_STEP, 1), 0);
  EXPECT_EQ(zorbel3_stmt_status(stmt, ZORBEL_STMTSTATUS_VM_STEP, 0), 0);
  EXPECT_EQ(zorbel3_stmt_status(stmt, 99, 0), 0);
  EXPECT_EQ(zorbel3_reset(stmt), ZORBEL_OK);
  EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
}

TEST_F(StatementTest, PreparationTextsAndTails) {
  // Text without a statement prepares to none.
  for (const char* sql : {"", "   ", "-- only a comment", "/* block */ ;"}) {
    SCOPED_TRACE(sql);
    zorbel3_stmt* stmt = reinterpret_cast<zorbel3_stmt*>(1);
    const char* tail = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(db_, sql, -1, &stmt, &tail), ZORBEL_OK);
    EXPECT_EQ(stmt, nullptr);
  }
  // The tail follows the first statement.
  const char* sql = "SELECT 1; SELECT 2";
  zorbel3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db_, sql, -1, &stmt, &tail), ZORBEL_OK);
  EXPECT_EQ(tail, sql + 9);
  EXPECT_STREQ(zorbel3_sql(stmt), "SELECT 1;");
  zorbel3_finalize(stmt);
  // A byte count that cuts the text compiles a copy; the tail is in the
  // caller's text.
  const char* longer = "SELECT 123456";
  ASSERT_EQ(zorbel3_prepare_v2(db_, longer, 9, &stmt, &tail), ZORBEL_OK);
  EXPECT_EQ(tail, longer + 9);
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_column_int(stmt, 0), 12);
  zorbel3_finalize(stmt);
  // A byte count that includes the terminator parses in place.
  const char exact[] = "SELECT 7";
  ASSERT_EQ(zorbel3_prepare_v2(db_, exact, sizeof exact, &stmt, &tail), ZORBEL_OK);
  EXPECT_EQ(tail, exact + 8);
  zorbel3_finalize(stmt);
  // Legacy statements keep no text for zorbel3_sql.
  ASSERT_EQ(zorbel3_prepare(db_, "SELECT 1", -1, &stmt, nullptr), ZORBEL_OK);
  EXPECT_EQ(zorbel3_sql(stmt), nullptr);
  zorbel3_finalize(stmt);
  // Longer than the SQL-length limit.
  const int old = zorbel3_limit(db_, ZORBEL_LIMIT_SQL_LENGTH, 5);
  EXPECT_EQ(zorbel3_prepare_v2(db_, longer, 9, &stmt, &tail), ZORBEL_TOOBIG);
  EXPECT_STREQ(zorbel3_errmsg(db_), "statement too long");
  zorbel3_limit(db_, ZORBEL_LIMIT_SQL_LENGTH, old);
  // A syntax error leaves no statement and the message.
  EXPECT_EQ(zorbel3_prepare_v2(db_, "SELEC 1", -1, &stmt, &tail), ZORBEL_ERROR);
  EXPECT_EQ(stmt, nullptr);
  EXPECT_STREQ(zorbel3_errmsg(db_), "near \"SELEC\": syntax error");
}

TEST_F(StatementTest, Utf16PreparationMapsTheTail) {
  const char16_t sql[] = u"SELECT 'é'; SELECT 2";
  zorbel3_stmt* stmt = nullptr;
  const void* tail = nullptr;
  ASSERT_EQ(zorbel3_prepare16_v2(db_, sql, -1, &stmt, &tail), ZORBEL_OK);
  EXPECT_EQ(tail, static_cast<const void*>(sql + 11));
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_EQ(text(stmt, 0), "é");
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(zorbel3_column_text16(stmt, 0))), u"é");
  zorbel3_finalize(stmt);
  // The byte count is cut at the first zero unit.
  const char16_t cut[] = u"SELECT 4\0 garbage";
  ASSERT_EQ(zorbel3_prepare16(db_, cut, sizeof cut, &stmt, nullptr), ZORBEL_OK);
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_column_int(stmt, 0), 4);
  zorbel3_finalize(stmt);
}

TEST_F(StatementTest, ExplainHasItsColumns) {
  zorbel3_stmt* stmt = prepare("EXPLAIN SELECT 1");
  ASSERT_NE(stmt, nullptr);
  const char* const names[] = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
  ASSERT_EQ(zorbel3_column_count(stmt), 8);
  for (int i = 0; i < 8; i++) EXPECT_STREQ(zorbel3_column_name(stmt, i), names[i]);
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_EQ(text(stmt, 1), "Init");
  int rows = 1;
  while (zorbel3_step(stmt) == ZORBEL_ROW) rows++;
  EXPECT_GE(rows, 3);
  zorbel3_finalize(stmt);
  stmt = prepare("EXPLAIN QUERY PLAN SELECT 1");
  ASSERT_EQ(zorbel3_column_count(stmt), 4);
  EXPECT_STREQ(zorbel3_column_name(stmt, 0), "selectid");
  EXPECT_STREQ(zorbel3_column_name(stmt, 3), "detail");
  zorbel3_finalize(stmt);
}

TEST_F(StatementTest, BindingsNamesAndExpandedSql) {
  zorbel3_stmt* stmt = prepare("SELECT ?, :a, ?5, ?");
  ASSERT_NE(stmt, nullptr);
  EXPECT_EQ(zorbel3_bind_parameter_count(stmt), 6);
  EXPECT_EQ(zorbel3_bind_parameter_name(stmt, 1), nullptr);
  EXPECT_STREQ(zorbel3_bind_parameter_name(stmt, 2), ":a");
  EXPECT_STREQ(zorbel3_bind_parameter_name(stmt, 5), "?5");
  EXPECT_EQ(zorbel3_bind_parameter_index(stmt, ":a"), 2);
  EXPECT_EQ(zorbel3_bind_parameter_index(stmt, "?5"), 5);
  EXPECT_EQ(zorbel3_bind_parameter_index(stmt, ":none"), 0);

  EXPECT_EQ(zorbel3_bind_int(stmt, 1, 1), ZORBEL_OK);
  EXPECT_EQ(zorbel3_bind_text(stmt, 2, "x'y", -1, ZORBEL_STATIC), ZORBEL_OK);
  EXPECT_EQ(zorbel3_bind_null(stmt, 5), ZORBEL_OK);
  EXPECT_EQ(zorbel3_bind_blob(stmt, 6, "\x00\xff", 2, ZORBEL_TRANSIENT), ZORBEL_OK);
  char* expanded = zorbel3_expanded_sql(stmt);
  ASSERT_NE(expanded, nullptr);
  EXPECT_STREQ(expanded, "SELECT 1, 'x''y', NULL, x'00ff'");
  zorbel3_free(expanded);

  // Out of range, and while running: the specified codes.
  EXPECT_EQ(zorbel3_bind_int(stmt, 0, 1), ZORBEL_RANGE);
  EXPECT_EQ(zorbel3_bind_int(stmt, 7, 1), ZORBEL_RANGE);
  EXPECT_EQ(zorbel3_errcode(db_), ZORBEL_RANGE);
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_column_int(stmt, 0), 1);
  EXPECT_EQ(text(stmt, 1), "x'y");
  EXPECT_EQ(zorbel3_column_type(stmt, 2), ZORBEL_NULL);
  EXPECT_EQ(zorbel3_column_bytes(stmt, 3), 2);
  EXPECT_EQ(zorbel3_bind_int(stmt, 1, 2), ZORBEL_MISUSE);
  EXPECT_EQ(zorbel3_reset(stmt), ZORBEL_OK);

  // Every other form of bind, read back through the row.
  EXPECT_EQ(zorbel3_bind_int64(stmt, 1, INT64_MIN), ZORBEL_OK);
  EXPECT_EQ(zorbel3_bind_double(stmt, 2, 2.25), ZORBEL_OK);
  EXPECT_EQ(zorbel3_bind_text16(stmt, 5, u"wide", -1, ZORBEL_TRANSIENT), ZORBEL_OK);
  EXPECT_EQ(zorbel3_bind_zeroblob(stmt, 6, 3), ZORBEL_OK);
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_column_int64(stmt, 0), INT64_MIN);
  EXPECT_DOUBLE_EQ(zorbel3_column_double(stmt, 1), 2.25);
  EXPECT_EQ(text(stmt, 2), "wide");
  EXPECT_EQ(zorbel3_column_bytes(stmt, 3), 3);
  zorbel3_reset(stmt);
  expanded = zorbel3_expanded_sql(stmt);
  EXPECT_STREQ(expanded, "SELECT -9223372036854775808, 2.25, 'wide', zeroblob(3)");
  zorbel3_free(expanded);

  // The 64-bit forms refuse what no value can hold, and hand the bytes to
  // their destructor.
  static int destroyed = 0;
  auto destructor = [](void*) { destroyed++; };
  EXPECT_EQ(zorbel3_bind_blob64(stmt, 1, "x", 0x80000000ull, destructor), ZORBEL_TOOBIG);
  EXPECT_EQ(zorbel3_bind_text64(stmt, 1, "x", 0x80000000ull, destructor, ZORBEL_UTF8),
            ZORBEL_TOOBIG);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(zorbel3_bind_text(stmt, 99, "x", 1, destructor), ZORBEL_RANGE);
  EXPECT_EQ(destroyed, 3);  // a failing bind still lets the bytes go
  EXPECT_EQ(zorbel3_bind_zeroblob64(stmt, 1, 0xFFFFFFFFFFull), ZORBEL_TOOBIG);

  // Values move between statements with the same parameter count.
  zorbel3_stmt* other = prepare("SELECT ?, :b, ?5, ?");
  zorbel3_stmt* smaller = prepare("SELECT ?");
  EXPECT_EQ(zorbel3_transfer_bindings(stmt, other), ZORBEL_OK);
  EXPECT_EQ(zorbel3_transfer_bindings(stmt, smaller), ZORBEL_ERROR);
  ASSERT_EQ(zorbel3_step(other), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_column_int64(other, 0), INT64_MIN);
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_column_type(stmt, 0), ZORBEL_NULL);  // moved away
  zorbel3_reset(other);
  // zorbel3_bind_value copies a value of another statement's row.
  zorbel3_reset(stmt);
  EXPECT_EQ(zorbel3_bind_text(stmt, 1, "kept", -1, ZORBEL_STATIC), ZORBEL_OK);
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_bind_value(other, 1, zorbel3_column_value(stmt, 0)), ZORBEL_OK);
  ASSERT_EQ(zorbel3_step(other), ZORBEL_ROW);
  EXPECT_EQ(text(other, 0), "kept");
  zorbel3_reset(other);
  EXPECT_EQ(zorbel3_clear_bindings(other), ZORBEL_OK);
  ASSERT_EQ(zorbel3_step(other), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_column_type(other, 0), ZORBEL_NULL);
  zorbel3_finalize(smaller);
  zorbel3_finalize(other);
  zorbel3_finalize(stmt);
}

// Every function of the interface given no statement: a documented result,
// never a crash.
TEST_F(StatementTest, MisuseOfEveryFunction) {
  zorbel3_stmt* none = nullptr;
  struct Case {
    const char* what;
    int result;
    int expected;
  };
  const Case cases[] = {
      {"step", zorbel3_step(none), ZORBEL_MISUSE},
      {"reset", zorbel3_reset(none), ZORBEL_OK},
      {"finalize", zorbel3_finalize(none), ZORBEL_OK},
      {"clear_bindings", zorbel3_clear_bindings(none), ZORBEL_MISUSE},
      {"bind_int", zorbel3_bind_int(none, 1, 1), ZORBEL_MISUSE},
      {"bind_null", zorbel3_bind_null(none, 1), ZORBEL_MISUSE},
      {"bind_text", zorbel3_bind_text(none, 1, "x", 1, ZORBEL_STATIC), ZORBEL_MISUSE},
      {"bind_zeroblob64", zorbel3_bind_zeroblob64(none, 1, 1), ZORBEL_MISUSE},
      {"transfer_bindings", zorbel3_transfer_bindings(none, none), ZORBEL_MISUSE},
      {"bind_parameter_count", zorbel3_bind_parameter_count(none), 0},
      {"bind_parameter_index", zorbel3_bind_parameter_index(none, ":a"), 0},
      {"column_count", zorbel3_column_count(none), 0},
      {"data_count", zorbel3_data_count(none), 0},
      {"column_type", zorbel3_column_type(none, 0), ZORBEL_NULL},
      {"column_int", zorbel3_column_int(none, 0), 0},
      {"column_bytes", zorbel3_column_bytes(none, 0), 0},
      {"stmt_readonly", zorbel3_stmt_readonly(none), 1},
      {"stmt_busy", zorbel3_stmt_busy(none), 0},
      {"expired", zorbel3_expired(none), 1},
      {"stmt_status", zorbel3_stmt_status(none, 1, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.expected);
  }
  EXPECT_EQ(zorbel3_bind_parameter_name(none, 1), nullptr);
  EXPECT_EQ(zorbel3_column_text(none, 0), nullptr);
  EXPECT_EQ(zorbel3_column_name(none, 0), nullptr);
  EXPECT_EQ(zorbel3_column_decltype16(none, 0), nullptr);
  EXPECT_EQ(zorbel3_sql(none), nullptr);
  EXPECT_EQ(zorbel3_expanded_sql(none), nullptr);
  EXPECT_EQ(zorbel3_db_handle(none), nullptr);
  EXPECT_EQ(zorbel3_prepare_v2(db_, "SELECT 1", -1, nullptr, nullptr), ZORBEL_MISUSE);
  zorbel3_stmt* stmt = reinterpret_cast<zorbel3_stmt*>(1);
  EXPECT_EQ(zorbel3_prepare_v2(db_, nullptr, -1, &stmt, nullptr), ZORBEL_MISUSE);
  EXPECT_EQ(stmt, nullptr);
  EXPECT_EQ(zorbel3_prepare_v2(nullptr, "SELECT 1", -1, &stmt, nullptr), ZORBEL_MISUSE);
}

// A connection with a live statement does not close; closed with close_v2
// it lives on until its last statement is finalized.
TEST_F(StatementTest, StatementsOutliveACloseRequest) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  zorbel3_stmt* stmt = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db, "SELECT 42", -1, &stmt, nullptr), ZORBEL_OK);
  EXPECT_EQ(zorbel3_next_stmt(db, nullptr), stmt);
  EXPECT_EQ(zorbel3_db_handle(stmt), db);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_BUSY);
  EXPECT_STREQ(zorbel3_errmsg(db),
               "unable to close due to unfinalized statements or unfinished backups");
  EXPECT_EQ(zorbel3_close_v2(db), ZORBEL_OK);
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_column_int(stmt, 0), 42);
  EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);  // and the connection goes
}

// Another connection changes the schema cookie under a prepared statement:
// a version-2 statement is compiled again and runs; a legacy one fails.
TEST(StatementSchemaTest, SchemaChangedByAnotherConnection) {
  zorbel::test::FakeSelect fakeSelect(/*readsMain=*/true);
  std::string pattern = (std::filesystem::temp_directory_path() / "zorbel-stmt-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string path = pattern + "/test.db";
  zorbel3* reader = nullptr;
  zorbel3* writer = nullptr;
  ASSERT_EQ(zorbel3_open(path.c_str(), &reader), ZORBEL_OK);
  ASSERT_EQ(zorbel3_open(path.c_str(), &writer), ZORBEL_OK);
  zorbel3_stmt* v2 = nullptr;
  zorbel3_stmt* legacy = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(reader, "SELECT 7", -1, &v2, nullptr), ZORBEL_OK);
  ASSERT_EQ(zorbel3_prepare(reader, "SELECT 8", -1, &legacy, nullptr), ZORBEL_OK);
  ASSERT_EQ(zorbel3_step(v2), ZORBEL_ROW);
  ASSERT_EQ(zorbel3_step(v2), ZORBEL_DONE);
  const int compiledBefore = fakeSelect.compiled();

  // The writer bumps the cookie in a transaction of its own.
  Btree* btree = writer->dbs[0].btree;
  zorbel3BtreeEnter(btree);
  ASSERT_EQ(zorbel3BtreeBeginTrans(btree, 1), ZORBEL_OK);
  uint32_t cookie = 0;
  zorbel3BtreeGetMeta(btree, kMetaSchemaCookie, &cookie);
  ASSERT_EQ(zorbel3BtreeUpdateMeta(btree, kMetaSchemaCookie, cookie + 1), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeCommit(btree), ZORBEL_OK);
  zorbel3BtreeLeave(btree);

  ASSERT_EQ(zorbel3_step(v2), ZORBEL_ROW);
  EXPECT_EQ(zorbel3_column_int(v2, 0), 7);
  EXPECT_EQ(fakeSelect.compiled(), compiledBefore + 1);  // compiled again
  EXPECT_STREQ(zorbel3_sql(v2), "SELECT 7");
  EXPECT_EQ(zorbel3_step(v2), ZORBEL_DONE);

  EXPECT_EQ(zorbel3_step(legacy), ZORBEL_ERROR);
  EXPECT_EQ(zorbel3_reset(legacy), ZORBEL_SCHEMA);
  EXPECT_STREQ(zorbel3_errmsg(reader), "database schema has changed");
  EXPECT_EQ(zorbel3_expired(legacy), 1);
  EXPECT_EQ(zorbel3_finalize(legacy), ZORBEL_OK);
  EXPECT_EQ(zorbel3_finalize(v2), ZORBEL_OK);
  EXPECT_EQ(zorbel3_close(reader), ZORBEL_OK);
  EXPECT_EQ(zorbel3_close(writer), ZORBEL_OK);
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
}

// Every allocation of prepare, bind, step and finalize fails in turn: each
// attempt ends with ZORBEL_NOMEM (or succeeds once past the failure) and
// memory balances.
TEST_F(StatementTest, AllocationFailureAtEveryStep) {
  zorbel3LookasideDisable(db_);
  int failures = 0;
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    const zorbel3_int64 before = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
    zorbel::test::FailAllocationAt(n);
    zorbel3_stmt* stmt = nullptr;
    int rc = zorbel3_prepare_v2(db_, "SELECT ?1, 'constant', ?2", -1, &stmt, nullptr);
    if (rc == ZORBEL_OK) rc = zorbel3_bind_text(stmt, 1, "bound text", -1, ZORBEL_TRANSIENT);
    if (rc == ZORBEL_OK) rc = zorbel3_bind_int(stmt, 2, 5);
    std::string first;
    if (rc == ZORBEL_OK) {
      rc = zorbel3_step(stmt);
      if (rc == ZORBEL_ROW) {
        const unsigned char* value = zorbel3_column_text(stmt, 0);
        if (value != nullptr) first = reinterpret_cast<const char*>(value);
        rc = zorbel3_step(stmt);
      }
    }
    const int finalizeRc = zorbel3_finalize(stmt);
    const int injected = zorbel::test::StopFailingAllocations();
    if (injected == 0) {
      EXPECT_EQ(rc, ZORBEL_DONE);
      EXPECT_EQ(first, "bound text");
      break;
    }
    failures++;
    EXPECT_TRUE(rc == ZORBEL_NOMEM || finalizeRc == ZORBEL_NOMEM || rc == ZORBEL_DONE)
        << rc << " " << finalizeRc;
    zorbel3OomClear(db_);
    zorbel3Error(db_, ZORBEL_OK);
    EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), before);
    ASSERT_LT(n, 1000);
  }
  EXPECT_GT(failures, 5);
  zorbel3LookasideEnable(db_);
}

}  // namespace
