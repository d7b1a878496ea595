// One-shot execution and result tables: texts without statements, the error
// message handed back, and (once statements can be prepared) callbacks, abort,
// empty-result callbacks and the table layout.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test/support/fake_select.h"
#include "test/unit/api/api_test_util.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/assert.h"
#include "zorbel3/zorbel3.h"

namespace {

class ExecTest : public apitest::ConnectionTest {
 protected:
  // Skips the test while statements cannot be prepared yet.
  bool statementsAvailable() {
    zorbel3_stmt* stmt = nullptr;
    int rc = zorbel3_prepare_v2(db_, "SELECT 1", -1, &stmt, nullptr);
    // The probe is finalized at once so that no statement stays open on db_; the answer rests on
    // the prepare code alone.
    zorbel::ignoreResult(zorbel3_finalize(stmt));
    return rc == ZORBEL_OK;
  }
};

TEST_F(ExecTest, TextsWithoutStatements) {
  for (const char* sql : {"", " ", "\n\t  \r\n"}) {
    SCOPED_TRACE(sql);
    int calls = 0;
    char* message = reinterpret_cast<char*>(&calls);  // must be overwritten
    EXPECT_EQ(zorbel3_exec(
                  db_, sql,
                  [](void* arg, int, char**, char**) {
                    ++*static_cast<int*>(arg);
                    return 0;
                  },
                  &calls, &message),
              ZORBEL_OK);
    // The pointer started as the address of calls, so null proves that a successful run writes the
    // output too.
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(calls, 0);
  }
  // A null text counts as a text without statements, not as misuse.
  EXPECT_EQ(zorbel3_exec(db_, nullptr, nullptr, nullptr, nullptr), ZORBEL_OK);
}

TEST_F(ExecTest, FailureHandsBackACopyOfTheMessage) {
  char* message = nullptr;
  int rc = zorbel3_exec(db_, "this is not sql", nullptr, nullptr, &message);
  ASSERT_NE(rc, ZORBEL_OK);
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, zorbel3_errmsg(db_));
  // Equal text at a different address: the caller owns its copy, and freeing it leaves the
  // connection's own error state in place for the check of the code below.
  EXPECT_NE(message, zorbel3_errmsg(db_));
  zorbel3_free(message);
  EXPECT_EQ(zorbel3_errcode(db_), rc);
  // A later success clears the error.
  EXPECT_EQ(zorbel3_exec(db_, " ", nullptr, nullptr, nullptr), ZORBEL_OK);
  EXPECT_EQ(zorbel3_errcode(db_), ZORBEL_OK);
}

TEST_F(ExecTest, GetTableOfNothing) {
  char** table = nullptr;
  int rows = -1;
  int columns = -1;
  ASSERT_EQ(zorbel3_get_table(db_, "  ", &table, &rows, &columns, nullptr), ZORBEL_OK);
  // Even a result of 0 rows and 0 columns comes with a table, which the caller has to free.
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(columns, 0);
  zorbel3_free_table(table);
  zorbel3_free_table(nullptr);
  char* message = nullptr;
  EXPECT_NE(zorbel3_get_table(db_, "not sql", &table, &rows, &columns, &message), ZORBEL_OK);
  // table still held the pointer freed above, so null shows that the failing call reset it and
  // left nothing to free twice.
  EXPECT_EQ(table, nullptr);
  ASSERT_NE(message, nullptr);
  zorbel3_free(message);
  // Null output pointers are misuse, although a text without statements is otherwise accepted.
  EXPECT_EQ(zorbel3_get_table(db_, "", nullptr, nullptr, nullptr, nullptr), ZORBEL_MISUSE);
}

TEST_F(ExecTest, CallbackRowsAndAbort) {
  // Until SELECT compiles, the tests' stand-in compiles these constant rows.
  std::optional<zorbel::test::FakeSelect> standIn;
  if (!statementsAvailable()) standIn.emplace();
  std::vector<std::string> seen;
  auto collect = [](void* arg, int count, char** values, char** names) {
    auto* out = static_cast<std::vector<std::string>*>(arg);
    for (int i = 0; i < count; i++) {
      // An SQL NULL arrives as a null pointer, which must not be turned into a std::string, so the
      // word NULL is written instead.
      out->push_back(std::string(names[i]) + "=" + (values[i] != nullptr ? values[i] : "NULL"));
    }
    return 0;
  };
  // One call runs both statements, and the callback gets the names of the statement its row came
  // from: two entries from the first row, one from the second.
  ASSERT_EQ(zorbel3_exec(db_, "SELECT 1 AS a, NULL AS b; SELECT 'x' AS c", collect, &seen, nullptr),
            ZORBEL_OK);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=NULL", "c=x"}));

  char* message = nullptr;
  // A non-zero return from the callback ends the run with ZORBEL_ABORT and a fixed message.
  EXPECT_EQ(zorbel3_exec(
                db_, "SELECT 1; SELECT 2", [](void*, int, char**, char**) { return 1; }, nullptr,
                &message),
            ZORBEL_ABORT);
  EXPECT_STREQ(message, "callback requested query abort");
  zorbel3_free(message);
}

TEST_F(ExecTest, EmptyResultCallbacks) {
  if (!statementsAvailable()) GTEST_SKIP() << "SELECT does not compile yet";
  struct Seen {
    int calls = 0;
    bool valuesAbsent = false;
  } seen;
  auto callback = [](void* arg, int, char** values, char**) {
    auto* s = static_cast<Seen*>(arg);
    s->calls++;
    s->valuesAbsent = values == nullptr;
    return 0;
  };
  ASSERT_EQ(zorbel3_exec(db_, "SELECT 1 WHERE 0", callback, &seen, nullptr), ZORBEL_OK);
  EXPECT_EQ(seen.calls, 0);
  // With this bit set, the query that made no callback before makes exactly one, although it still
  // has no rows.
  db_->flags |= 0x100;
  ASSERT_EQ(zorbel3_exec(db_, "SELECT 1 WHERE 0", callback, &seen, nullptr), ZORBEL_OK);
  EXPECT_EQ(seen.calls, 1);
  // That one call carries a null values array, so a callback that indexes values unchecked would
  // fail here.
  EXPECT_TRUE(seen.valuesAbsent);
}

TEST_F(ExecTest, GetTableLayoutAndIncompatibleQueries) {
  if (!statementsAvailable()) GTEST_SKIP() << "SELECT does not compile yet";
  char** table = nullptr;
  int rows = 0;
  int columns = 0;
  ASSERT_EQ(zorbel3_get_table(db_, "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, NULL", &table,
                              &rows, &columns, nullptr),
            ZORBEL_OK);
  ASSERT_EQ(rows, 2);
  ASSERT_EQ(columns, 2);
  // The table is one flat array, column names first and then the rows. With 2 columns, column c of
  // row r (both from 0) is at (r + 1) * 2 + c, so the NULL in the second row is at (1 + 1) * 2 + 1
  // = 5.
  EXPECT_STREQ(table[0], "a");
  EXPECT_STREQ(table[1], "b");
  EXPECT_STREQ(table[2], "1");
  EXPECT_STREQ(table[3], "x");
  EXPECT_STREQ(table[4], "2");
  EXPECT_EQ(table[5], nullptr);
  zorbel3_free_table(table);

  char* message = nullptr;
  // The table has one width for all statements, so a 1-column result followed by a 2-column one is
  // an error.
  EXPECT_EQ(zorbel3_get_table(db_, "SELECT 1; SELECT 1, 2", &table, &rows, &columns, &message),
            ZORBEL_ERROR);
  EXPECT_STREQ(message, "zorbel3_get_table() called with two or more incompatible queries");
  zorbel3_free(message);
}

// A statement that itself fails with ZORBEL_ABORT is a failure of
// zorbel3_get_table, not a success without a table: only the collector's own
// stop takes the abort branch.
TEST_F(ExecTest, GetTableReportsAStatementAbort) {
  if (!statementsAvailable()) GTEST_SKIP() << "SELECT does not compile yet";
  auto abortNow = [](zorbel3_context* context, int, zorbel3_value**) {
    zorbel3_result_error_code(context, ZORBEL_ABORT);
  };
  ASSERT_EQ(zorbel3_create_function(db_, "abort_now", 0, ZORBEL_UTF8, nullptr, abortNow, nullptr,
                                    nullptr),
            ZORBEL_OK);
  char** table = reinterpret_cast<char**>(&table);  // must be overwritten
  int rows = -1;
  int columns = -1;
  char* message = nullptr;
  // The first statement delivers a row before the second fails, so the checks below also show that
  // rows already collected are not handed out.
  int rc =
      zorbel3_get_table(db_, "SELECT 1; SELECT abort_now()", &table, &rows, &columns, &message);
  // The mask keeps the low byte, the primary code, so an extended abort code passes as well.
  EXPECT_EQ(rc & 0xFF, ZORBEL_ABORT);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(columns, 0);
  EXPECT_NE(message, nullptr);
  zorbel3_free(message);
  EXPECT_EQ(zorbel3_errcode(db_) & 0xFF, ZORBEL_ABORT);
}

}  // namespace
