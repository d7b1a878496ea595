// The SQL test runner's own behaviour: what passes, and what each failed
// expectation reports (file, line, the difference). Queries are compiled by
// the stand-in SELECT compiler of test/support until SELECT compiles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "test/sql/runner_core.h"
#include "test/support/fake_select.h"

namespace {

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zorbel-runner-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    options_.directory = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(options_.directory, ignored);
  }

  // Runs `script`; returns the report, with the failure count in *failures.
  std::string run(const std::string& script, int* failures) {
    std::string report;
    *failures = sqltest::runScriptText("t.test", script, options_, &report);
    return report;
  }

  sqltest::RunOptions options_;
  zorbel::test::FakeSelect fakeSelect_;
};

TEST_F(RunnerTest, PassingScriptReportsNothing) {
  int failures = -1;
  const std::string report =
      run("# every storage class is visible in the rows\n"
          "query names\n"
          "SELECT 1 AS i, 2.5 AS r, 'it''s' AS t, x'00ff' AS b, NULL AS n, -7, 1e300, 3.0;\n"
          "----\n"
          "i | r | t | b | n | -7 | 1e300 | 3.0\n"
          "1 | 2.5 | 'it''s' | x'00ff' | NULL | -7 | 1.0e+300 | 3.0\n"
          "\n"
          "query sorted\n"
          "SELECT 2; SELECT 1;\n"
          "----\n"
          "1\n"
          "2\n"
          "\n"
          "statement ok changes 0\n"
          "SELECT 1;\n"
          "\n"
          "statement error ERROR: near \"x\": syntax error\n"
          "x;\n"
          "\n"
          "connection other\n"
          "\n"
          "query\n"
          "SELECT 'second connection';\n"
          "----\n"
          "'second connection'\n"
          "\n"
          "close other\n"
          "\n"
          "autocommit 1\n"
          "\n"
          "statement ok\n"
          "BEGIN;\n"
          "\n"
          "autocommit 0\n",
          &failures);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(report, "");
}

// Each kind of failed expectation names the file, the record's line and what
// differs; rows come as a line diff.
TEST_F(RunnerTest, FailuresReportLineAndDifference) {
  struct Case {
    const char* script;
    const char* report;
  };
  const Case cases[] = {
      {"\nquery\nSELECT 1, 'a';\n----\n1 | 'b'\n",
       "t.test:2: query rows differ (- expected, + actual):\n- 1 | 'b'\n+ 1 | 'a'\n"},
      {"query\nSELECT 1; SELECT 3;\n----\n1\n2\n",
       "t.test:1: query rows differ (- expected, + actual):\n  1\n- 2\n+ 3\n"},
      {"statement error ERROR: no such thing\nx;\n",
       "t.test:1: error differs:\n  expected ERROR (1): no such thing\n  actual   ERROR (1): "
       "near \"x\": syntax error\n"},
      {"statement error CONSTRAINT_UNIQUE\nx;\n",
       "t.test:1: error differs:\n  expected CONSTRAINT_UNIQUE (2067)\n  actual   ERROR (1): "
       "near \"x\": syntax error\n"},
      {"statement error\nSELECT 1;\n", "t.test:1: statement succeeded, expected an error\n"},
      {"statement ok\nx;\n", "t.test:1: statement failed: ERROR (1): near \"x\": syntax error\n"},
      {"statement ok changes 2\nSELECT 1;\n", "t.test:1: changes differ: expected 2, got 0\n"},
      {"query\nx;\n----\n", "t.test:1: query failed: ERROR (1): near \"x\": syntax error\n"},
      {"frobnicate\n", "t.test:1: unknown directive \"frobnicate\"\n"},
      {"statement ok\n", "t.test:1: record without SQL\n"},
      {"statement error NOSUCHCODE\nx;\n", "t.test:1: unknown result code NOSUCHCODE\n"},
      {"close nobody\n", "t.test:1: no connection nobody\n"},
      {"autocommit 0\n", "t.test:1: autocommit is 1, expected 0\n"},
      {"autocommit yes\n", "t.test:1: expected: autocommit 0|1\n"},
      {"limit LENGTH\n", "t.test:1: expected: limit NAME VALUE\n"},
      {"limit WIDTH 5\n", "t.test:1: unknown limit WIDTH\n"},
      {"limit LENGTH five\n", "t.test:1: limit value five is not a number\n"},
      {"timezone\n", "t.test:1: expected: timezone TZ\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    int failures = 0;
    EXPECT_EQ(run(c.script, &failures), c.report);
    EXPECT_EQ(failures, 1);
  }
}

// "${dir}" in SQL stands for the run's directory, where a script may keep
// further database files.
TEST_F(RunnerTest, DirectoryPlaceholderNamesTheRunsDirectory) {
  int failures = -1;
  const std::string report =
      run("query\nSELECT '${dir}' = '" + options_.directory + "', '${dir}' || '/x' = '" +
              options_.directory + "/x';\n" + "----\n1 | 1\n",
          &failures);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(report, "");
}

// A matrix runs the script once per value, each run on a fresh database,
// and labels what fails in each run.
TEST_F(RunnerTest, MatrixRunsEveryValue) {
  int failures = 0;
  const std::string report =
      run("matrix cache_size 10 20\n"
          "\n"
          "query\n"
          "SELECT 1;\n"
          "----\n"
          "2\n",
          &failures);
  EXPECT_NE(report.find("[cache_size=10] query rows differ"), std::string::npos) << report;
  EXPECT_NE(report.find("[cache_size=20] query rows differ"), std::string::npos) << report;
  EXPECT_EQ(failures, 2);
}

// Settings and matrix values are applied as PRAGMA to every connection,
// also to those opened later in the script.
TEST_F(RunnerTest, SettingsReachEveryConnection) {
  int failures = 0;
  const std::string report =
      run("matrix cache_size 10 20\n"
          "setting synchronous OFF\n"
          "\n"
          "query\n"
          "SELECT 1;\n"
          "----\n"
          "1\n"
          "\n"
          "connection other\n"
          "\n"
          "query\n"
          "PRAGMA synchronous;\n"
          "----\n"
          "0\n"
          "\n"
          "query\n"
          "PRAGMA cache_size;\n"
          "----\n"
          "10\n",
          &failures);
  // Only the run with cache_size 20 differs, once.
  EXPECT_EQ(failures, 1) << report;
  EXPECT_NE(report.find("[cache_size=20] query rows differ"), std::string::npos) << report;
  EXPECT_EQ(report.find("setting"), std::string::npos) << report;
}

// "limit" sets a run-time limit of the current connection only.
TEST_F(RunnerTest, LimitSetsTheCurrentConnectionsLimit) {
  int failures = -1;
  const std::string report =
      run("limit LENGTH 10\n"
          "\n"
          "statement error TOOBIG: string or blob too big\n"
          "SELECT '12345678901';\n"
          "\n"
          "connection other\n"
          "\n"
          "query\n"
          "SELECT length('12345678901');\n"
          "----\n"
          "11\n",
          &failures);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(report, "");
}

// "timezone" sets the local time zone for the rest of the run; the zone the
// run started with is back afterwards.
TEST_F(RunnerTest, TimezoneLastsForTheRun) {
  const char* before = std::getenv("TZ");
  const std::string saved = before != nullptr ? before : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  int failures = -1;
  const std::string report =
      run("timezone XYZ-3\n"
          "\n"
          "query\n"
          "SELECT datetime(0, 'unixepoch', 'localtime');\n"
          "----\n"
          "'1970-01-01 03:00:00'\n"
          "\n"
          "timezone XYZ5\n"
          "\n"
          "query\n"
          "SELECT datetime(0, 'unixepoch', 'localtime');\n"
          "----\n"
          "'1969-12-31 19:00:00'\n",
          &failures);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(report, "");
  ASSERT_NE(std::getenv("TZ"), nullptr);
  EXPECT_STREQ(std::getenv("TZ"), "UTC0");
  if (before != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
