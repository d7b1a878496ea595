// .dump under allocation failures: the N-th allocation failing for N = 1, 2,
// ... until the dump gets through. A dump that met a failure must say so (it
// ends with ROLLBACK) and may only leave statements out, never write one that
// the whole dump does not hold; one that ends with COMMIT is the whole dump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "zorbel3/core/mem.h"

namespace {

class ShellDump : public testing::Test {
 protected:
  void SetUp() override {
    shell_context_init(&shell_);
    shell_.dbFile = ":memory:";
    out_ = tmpfile();
    ASSERT_NE(out_, nullptr);
    shell_.out = out_;
    ASSERT_EQ(zorbel3_open(":memory:", &shell_.db), ZORBEL_OK);
    // Every allocation of a statement reaches the allocator.
    ASSERT_EQ(zorbel3_db_config(shell_.db, ZORBEL_DBCONFIG_LOOKASIDE, nullptr, 0, 0), ZORBEL_OK);
  }
  void TearDown() override {
    std::fclose(out_);
    if (shell_.db != nullptr) static_cast<void>(zorbel3_close(shell_.db));
    globalDb = nullptr;
  }

  void exec(const char* sql) {
    char* error = nullptr;
    ASSERT_EQ(zorbel3_exec(shell_.db, sql, nullptr, nullptr, &error), ZORBEL_OK)
        << (error != nullptr ? error : "");
  }

  int intValue(const char* sql) {
    zorbel3_stmt* stmt = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(shell_.db, sql, -1, &stmt, nullptr), ZORBEL_OK);
    int value = zorbel3_step(stmt) == ZORBEL_ROW ? zorbel3_column_int(stmt, 0) : -1;
    EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
    return value;
  }

  // Runs `line` and returns what it wrote to the output.
  std::string run(const char* line, int* rc = nullptr) {
    std::fflush(out_);
    static_cast<void>(ftruncate(fileno(out_), 0));
    std::rewind(out_);
    std::string copy = line;
    int result = do_meta_command(copy.data(), &shell_);
    if (rc != nullptr) *rc = result;
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, out_)) > 0;) text.append(chunk, n);
    return text;
  }

  ShellContext shell_;
  FILE* out_ = nullptr;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool isErrorComment(const std::string& line) {
  return line.rfind("/**** ERROR", 0) == 0 || line.rfind("/****** ", 0) == 0;
}

TEST_F(ShellDump, AllocationFailures) {
  exec(
      "CREATE TABLE t1 AS SELECT 1 AS a, 'one' AS b, x'01' AS c UNION ALL "
      "SELECT 2, NULL, 2.5 UNION ALL SELECT 3, 'it''s', x'';"
      "CREATE TABLE \"odd name\" AS SELECT 'x -- y' AS v;"
      "CREATE INDEX t1_b ON t1(b);"
      "CREATE VIEW v1 AS SELECT a FROM t1;");
  const std::string whole = run(".dump");
  const std::vector<std::string> wholeLines = linesOf(whole);
  ASSERT_EQ(wholeLines.back(), "COMMIT;");

  bool succeeded = false;
  for (int n = 1; n < 5000 && !succeeded; n++) {
    SCOPED_TRACE(n);
    zorbel::test::FailAllocationAt(n);
    int rc = -1;
    const std::string shown = run(".dump", &rc);
    const int failures = zorbel::test::StopFailingAllocations();
    // The dump's savepoint is gone and the catalog read-only again, whatever
    // failed.
    EXPECT_EQ(zorbel3_get_autocommit(shell_.db), 1);
    EXPECT_EQ(intValue("PRAGMA writable_schema"), 0);
    EXPECT_EQ(rc, 0);
    succeeded = failures == 0;
    const std::vector<std::string> lines = linesOf(shown);
    ASSERT_FALSE(lines.empty());
    if (lines.back() == "COMMIT;") {
      EXPECT_EQ(shown, whole);
      continue;
    }
    EXPECT_EQ(lines.back(), "ROLLBACK; -- due to errors") << shown;
    // What was written is the whole dump with pieces left out.
    size_t next = 0;
    for (size_t i = 0; i + 1 < lines.size(); i++) {
      if (isErrorComment(lines[i])) continue;
      while (next < wholeLines.size() && wholeLines[next] != lines[i]) next++;
      ASSERT_LT(next, wholeLines.size()) << "not in the whole dump: " << lines[i] << "\n" << shown;
      next++;
    }
  }
  EXPECT_TRUE(succeeded) << "the dump never got through";
  EXPECT_EQ(run(".dump"), whole);
}

}  // namespace
