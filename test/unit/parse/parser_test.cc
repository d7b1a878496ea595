// The parse driver and engine over the real grammar: a corpus of statements
// that must parse, near misses with the exact syntax-error token, keywords
// used as names, the stack limit, the tail, limits, interrupts, allocation
// failures and random text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test/unit/parse/corpus.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/zorbel3.h"

namespace {

struct Outcome {
  int rc;
  std::string message;  // "" when none
  int tail;
};

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zorbel3_open(":memory:", &db_), ZORBEL_OK); }
  void TearDown() override { zorbel3_close(db_); }

  Outcome parse(const std::string& sql) {
    char* message = nullptr;
    int tail = -1;
    const int rc = zorbel3ParseCheck(db_, sql.c_str(), &message, &tail);
    Outcome out{rc, message != nullptr ? message : "", tail};
    zorbel3DbFree(db_, message);
    return out;
  }

  zorbel3* db_ = nullptr;
};

TEST_F(ParserTest, CorpusParses) {
  for (const char* sql : parsetest::kCorpus) {
    SCOPED_TRACE(sql);
    Outcome out = parse(sql);
    EXPECT_EQ(out.rc, ZORBEL_DONE);
    EXPECT_EQ(out.message, "");
  }
}

struct NearMiss {
  const char* sql;
  const char* message;
};

// Texts one step away from valid SQL, with the exact error.
const NearMiss kNearMisses[] = {
    {"SELECT * FROM", "near \"FROM\": syntax error"},
    {"SELECT * FROM   ", "near \"   \": syntax error"},
    {"SELECT 1 +", "near \"+\": syntax error"},
    {"SELECT (1", "near \"1\": syntax error"},
    {"SELECT 1)", "near \")\": syntax error"},
    {"SELEC 1", "near \"SELEC\": syntax error"},
    {"SELECT select FROM t", "near \"select\": syntax error"},
    {"SELECT a FROM select", "near \"select\": syntax error"},
    {"CREATE TABLE t(select)", "near \"select\": syntax error"},
    {"CREATE TABLE t(from INT)", "near \"from\": syntax error"},
    {"CREATE TABLE t(a) WITHOUT", "near \"WITHOUT\": syntax error"},
    {"CREATE TABLE", "near \"TABLE\": syntax error"},
    {"INSERT INTO t VALUES", "near \"VALUES\": syntax error"},
    {"INSERT t VALUES (1)", "near \"t\": syntax error"},
    {"UPDATE t SET", "near \"SET\": syntax error"},
    {"DELETE t", "near \"t\": syntax error"},
    {"DROP t", "near \"t\": syntax error"},
    {"SELECT a NOT b", "near \"b\": syntax error"},
    {"SELECT a IS NOT", "near \"NOT\": syntax error"},
    {"SELECT CASE END", "near \"END\": syntax error"},
    {"SELECT CAST(a)", "near \")\": syntax error"},
    {"SELECT 1 UNION", "near \"UNION\": syntax error"},
    {"SELECT * FROM t LIMIT", "near \"LIMIT\": syntax error"},
    {"SELECT * FROM t ORDER a", "near \"a\": syntax error"},
    {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1 END", "near \"END\": syntax error"},
    {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN END", "near \"END\": syntax error"},
    {"PRAGMA x = -y", "near \"y\": syntax error"},
    {"EXPLAIN", "near \"EXPLAIN\": syntax error"},
    {"ATTACH 'f'", "near \"'f'\": syntax error"},
    {"SELECT 1 2", "near \"2\": syntax error"},
    {"SELECT a.", "near \".\": syntax error"},
    {"SELECT @", "unrecognized token: \"@\""},
    {"SELECT 'abc", "unrecognized token: \"'abc\""},
    {"SELECT 12abc", "unrecognized token: \"12abc\""},
    {"SELECT x'ABC'", "unrecognized token: \"x'ABC'\""},
    {"SELECT [a", "unrecognized token: \"[a\""},
    {"SELECT 1 ! 2", "unrecognized token: \"!\""},
    {"SELECT \\", "unrecognized token: \"\\\""},
    {"SELECT $a(b c)", "unrecognized token: \"$a(b\""},
};

TEST_F(ParserTest, NearMissesReportTheToken) {
  for (const NearMiss& c : kNearMisses) {
    SCOPED_TRACE(c.sql);
    Outcome out = parse(c.sql);
    EXPECT_EQ(out.rc, ZORBEL_ERROR);
    EXPECT_EQ(out.message, c.message);
  }
}

// Non-reserved keywords parse as names wherever a name may stand; reserved
// ones do not.
TEST_F(ParserTest, FallbackKeywordsAsNames) {
  const char* const fallbackWords[] = {
      "explain",   "query",     "plan",      "begin",        "deferred",     "immediate",
      "exclusive", "end",       "rollback",  "savepoint",    "release",      "if",
      "temp",      "temporary", "without",   "match",        "like",         "glob",
      "regexp",    "abort",     "action",    "after",        "analyze",      "asc",
      "attach",    "before",    "by",        "cascade",      "cast",         "column",
      "conflict",  "database",  "desc",      "detach",       "each",         "fail",
      "for",       "ignore",    "initially", "instead",      "no",           "key",
      "of",        "offset",    "pragma",    "raise",        "recursive",    "replace",
      "restrict",  "row",       "trigger",   "vacuum",       "view",         "virtual",
      "with",      "reindex",   "rename",    "current_date", "current_time", "current_timestamp"};
  for (const char* word : fallbackWords) {
    SCOPED_TRACE(word);
    const std::string column = std::string("CREATE TABLE t(x, ") + word + " INT)";
    EXPECT_EQ(parse(column).rc, ZORBEL_DONE) << parse(column).message;
    const std::string table = std::string("INSERT INTO ") + word + " VALUES (1)";
    EXPECT_EQ(parse(table).rc, ZORBEL_DONE) << parse(table).message;
    const std::string qualified = std::string("SELECT t.") + word + " FROM t";
    EXPECT_EQ(parse(qualified).rc, ZORBEL_DONE) << parse(qualified).message;
  }
  const char* const reserved[] = {"select",  "from",    "where",  "table",  "create",
                                  "not",     "null",    "and",    "or",     "in",
                                  "is",      "on",      "set",    "values", "union",
                                  "default", "primary", "unique", "check",  "references"};
  for (const char* word : reserved) {
    SCOPED_TRACE(word);
    const std::string column = std::string("CREATE TABLE t(") + word + " INT)";
    Outcome out = parse(column);
    EXPECT_EQ(out.rc, ZORBEL_ERROR);
    EXPECT_EQ(out.message, std::string("near \"") + word + "\": syntax error");
  }
}

TEST_F(ParserTest, EmptyTextsAndEmptyStatements) {
  const char* const texts[] = {"", "   ", "-- only a comment", "/* c */", ";", ";;", " ; ; "};
  for (const char* sql : texts) {
    SCOPED_TRACE(sql);
    Outcome out = parse(sql);
    EXPECT_EQ(out.rc, ZORBEL_OK);
    EXPECT_EQ(out.message, "");
    EXPECT_EQ(out.tail, static_cast<int>(std::string(sql).size()));
  }
}

TEST_F(ParserTest, TailIsAfterTheFirstStatement) {
  struct Case {
    const char* sql;
    int tail;
  };
  const Case cases[] = {
      {"SELECT 1; SELECT 2", 9},
      {"SELECT 1;", 9},
      {"SELECT 1", 8},
      {";; SELECT 1; x", 12},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END; SELECT 3", 55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Outcome out = parse(c.sql);
    EXPECT_EQ(out.rc, ZORBEL_DONE);
    EXPECT_EQ(out.tail, c.tail);
  }
}

// Nesting beyond the 100-entry stack is reported; nesting within it parses.
TEST_F(ParserTest, StackLimit) {
  auto nested = [](int depth) {
    return "SELECT " + std::string(depth, '(') + "1" + std::string(depth, ')');
  };
  Outcome deep = parse(nested(100));
  EXPECT_EQ(deep.rc, ZORBEL_ERROR);
  EXPECT_EQ(deep.message, "parser stack overflow");
  Outcome shallow = parse(nested(30));
  EXPECT_EQ(shallow.rc, ZORBEL_DONE) << shallow.message;
  // The limit is exact: find the deepest nesting that parses, then one more fails.
  int deepest = 0;
  for (int depth = 30; depth <= 100; depth++) {
    if (parse(nested(depth)).rc != ZORBEL_DONE) break;
    deepest = depth;
  }
  EXPECT_GT(deepest, 30);
  EXPECT_EQ(parse(nested(deepest + 1)).message, "parser stack overflow");
  // A left-recursive list never deepens the stack.
  std::string longList = "SELECT 1";
  for (int i = 0; i < 2000; i++) longList += ", 1";
  EXPECT_EQ(parse(longList).rc, ZORBEL_DONE);
}

TEST_F(ParserTest, SqlLengthLimit) {
  zorbel3_limit(db_, ZORBEL_LIMIT_SQL_LENGTH, 20);
  EXPECT_EQ(parse("SELECT 1").rc, ZORBEL_DONE);
  Outcome out = parse("SELECT 1234567890 + 12345");
  EXPECT_EQ(out.rc, ZORBEL_TOOBIG);
  EXPECT_EQ(out.message, zorbel3_errstr(ZORBEL_TOOBIG));
  // Only what is consumed counts: a long tail after the first statement is fine.
  EXPECT_EQ(parse("SELECT 1; SELECT 1234567890 + 12345").rc, ZORBEL_DONE);
}

TEST_F(ParserTest, InterruptIsSeenAtWhitespaceOnly) {
  // With no statement running the driver clears the flag first.
  zorbel3_interrupt(db_);
  EXPECT_EQ(parse("SELECT 1").rc, ZORBEL_DONE);
  db_->activeStmts = 1;
  zorbel3_interrupt(db_);
  Outcome out = parse("SELECT 1");
  EXPECT_EQ(out.rc, ZORBEL_INTERRUPT);
  EXPECT_EQ(out.message, zorbel3_errstr(ZORBEL_INTERRUPT));
  EXPECT_EQ(out.tail, 7);                         // stopped at the blank
  EXPECT_EQ(parse("SELECT(1)").rc, ZORBEL_DONE);  // no whitespace, no check
  db_->interrupted = 0;
  db_->activeStmts = 0;
}

// Every allocation of a failing parse (its error message) fails in turn: the
// result is an out-of-memory report, never a crash, and memory balances.
TEST_F(ParserTest, AllocationFailures) {
  struct Case {
    const char* sql;
    bool allocates;  // only an error message needs memory
  };
  const Case cases[] = {
      {"SELECT * FROM", true}, {"SELECT @", true}, {"SELECT 1", false}, {"", false}};
  // Lookaside slots never reach the allocation methods that fail.
  zorbel3LookasideDisable(db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Outcome baseline = parse(c.sql);
    int failuresSeen = 0;
    for (int n = 1; n < 20; n++) {
      const zorbel3_int64 before = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
      zorbel::test::FailAllocationAt(n);
      Outcome out = parse(c.sql);
      const int injected = zorbel::test::StopFailingAllocations();
      EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), before);
      if (injected == 0) {
        // The run that no longer reaches the failing allocation ends as normal.
        EXPECT_EQ(out.rc, baseline.rc);
        EXPECT_EQ(out.message, baseline.message);
        break;
      }
      failuresSeen++;
      EXPECT_EQ(out.rc, ZORBEL_NOMEM);
      EXPECT_NE(out.message, baseline.message);
      zorbel3OomClear(db_);
    }
    EXPECT_EQ(failuresSeen > 0, c.allocates);
  }
  zorbel3LookasideEnable(db_);
}

// Random token soup and random bytes never crash the parser; every outcome is
// one of the documented codes with a message exactly when it is an error.
TEST_F(ParserTest, RandomTextNeverCrashes) {
  std::mt19937 random(8675309);
  const std::vector<std::string> words = {
      "SELECT", "FROM",    "WHERE",  "(",    ")",     ",",      ";",       "a",
      "1",      "'s'",     "+",      "-",    "*",     "=",      "NOT",     "NULL",
      "IN",     "CASE",    "WHEN",   "THEN", "END",   "CREATE", "TABLE",   "TRIGGER",
      "BEGIN",  "AS",      "JOIN",   "ON",   "LEFT",  "VALUES", "INSERT",  "INTO",
      "UPDATE", "SET",     "DELETE", "WITH", "UNION", ".",      "?",       "LIKE",
      "ESCAPE", "BETWEEN", "AND",    "OR",   "IS",    "CAST",   "VIRTUAL", "USING",
      "ORDER",  "BY",      "LIMIT",  "key",  "x'00'", "@",      "[q]"};
  for (int round = 0; round < 1500; round++) {
    std::string sql;
    const int count = static_cast<int>(random() % 30);
    for (int i = 0; i < count; i++) {
      if (random() % 10 == 0) {
        sql += static_cast<char>(random() % 255 + 1);
      } else {
        sql += words[random() % words.size()];
      }
      sql += ' ';
    }
    Outcome out = parse(sql);
    SCOPED_TRACE(sql);
    ASSERT_TRUE(out.rc == ZORBEL_OK || out.rc == ZORBEL_DONE || out.rc == ZORBEL_ERROR);
    EXPECT_EQ(out.rc == ZORBEL_ERROR, !out.message.empty());
    ASSERT_GE(out.tail, 0);
    ASSERT_LE(out.tail, static_cast<int>(sql.size()));
  }
}

}  // namespace
