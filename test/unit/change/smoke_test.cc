/*
 * Takes one indexed table through insert, rejected duplicate, update and delete, checking rows and
 * indexes as it goes; each step builds on the rows left before it.
 */
#include "test/unit/change/change_test_util.h"

namespace changetest {
namespace {

TEST_F(ChangeTest, Smoke) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c)", "CREATE INDEX tc ON t(c)"});
  EXPECT_EQ(run("INSERT INTO t VALUES(1, 'x', 10)"), "");
  // With a omitted, the key follows the largest one present, 1, giving 2.
  EXPECT_EQ(run("INSERT INTO t(b, c) VALUES('y', 20)"), "");
  EXPECT_EQ(run("SELECT * FROM t"), "1|'x'|10\n2|'y'|20");
  EXPECT_EQ(checkIndexes("t"), "");
  EXPECT_EQ(run("INSERT INTO t VALUES(3, 'x', 30)"), "error: UNIQUE constraint failed: t.b");
  EXPECT_EQ(run("UPDATE t SET c = c + 1 WHERE a = 1"), "");
  EXPECT_EQ(run("SELECT * FROM t"), "1|'x'|11\n2|'y'|20");
  EXPECT_EQ(checkIndexes("t"), "");
  EXPECT_EQ(run("DELETE FROM t WHERE b = 'y'"), "");
  EXPECT_EQ(run("SELECT * FROM t"), "1|'x'|11");
  EXPECT_EQ(checkIndexes("t"), "");
  EXPECT_EQ(run("DELETE FROM t"), "");
  // Only row 1 is left by now, so the unfiltered DELETE counts one change.
  EXPECT_EQ(zorbel3_changes(db_), 1);
  EXPECT_EQ(run("SELECT * FROM t"), "");
  EXPECT_EQ(checkIndexes("t"), "");
}

}  // namespace
}  // namespace changetest
