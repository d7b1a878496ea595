// Each conflict action against each kind of constraint, for INSERT and
// UPDATE, given in the statement (OR ...) and in the table definition (ON
// CONFLICT ...): the statement's result and code, the rows left, the
// change count, and every index agreeing with its table afterwards. The
// statements change several rows so that the one in the middle conflicts:
// ABORT and ROLLBACK undo the rows before it, FAIL keeps them, IGNORE skips
// the conflicting row, REPLACE removes what is in its way.
#include "test/unit/change/change_test_util.h"

namespace changetest {
namespace {

// Connection flags: CHECK constraints ignored, row counts returned.
constexpr uint32_t kFlagIgnoreChecks = 0x00002000;
constexpr uint32_t kFlagCountRows = 0x00000080;

// One table entry of a parameterized test. The entries below are brace-initialized by position, so
// the field order is part of their meaning: a field added or moved here must be added or moved in
// each entry of all the case tables, or values land in the wrong field.
struct ConflictCase {
  // Becomes the last part of the test's name, so it has to be unique within its case table and
  // hold only letters, digits or underscores, as GoogleTest demands of parameter names.
  const char* name;
  // Has to create a table called t, since the test body reads and checks that name whatever the
  // case is about.
  std::vector<std::string> ddl;
  // Must succeed in full. It also leaves a nonzero change count behind, so an expected count of 0
  // shows that the tested statement reset it.
  const char* setup;      // rows there before
  const char* statement;  // the statement under test
  // The message alone can't tell the constraints apart: an index, an INTEGER PRIMARY KEY and a
  // bare rowid all report "UNIQUE constraint failed", and only the extended code separates UNIQUE,
  // PRIMARYKEY and ROWID.
  int code;               // its extended result code (ZORBEL_OK: it succeeds)
  // Written without the "error: " prefix, which the test adds. It is not read when code is
  // ZORBEL_OK, and such entries pass an empty string.
  const char* message;    // the message of a failure
  // Columns are joined by | and rows by a newline, with text quoted and NULL bare. Storage order
  // is key order, not the order of insertion: RowidReplace writes rowid 2 and then 1, and expects
  // 'z' (rowid 1) before 'y'.
  const char* rows;       // the rows of t afterwards, in storage order
  // Counts rows inserted or updated, not those REPLACE deletes to make room: the INSERT case
  // UniqueReplace loses row 1 and still expects 3 for its three new rows. FAIL counts the rows it
  // keeps; an aborted statement counts 0.
  int changes;            // zorbel3_changes() afterwards
};

// Gives a row two separate ways to conflict: a is the rowid itself, so a duplicate is met in the
// table, while a duplicate b is met in the index.
const char* const kUniqueTable = "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)";
// The usual INSERT against these rows is (3, 'z'), (4, 'x'), (5, 'w'): the key 4 is free, but 'x'
// belongs to row 1, so only the index on b conflicts.
const char* const kUniqueRows = "INSERT INTO t VALUES(1, 'x'), (2, 'y')";
// Names the indexed column; cases that collide on the integer key spell out t.a instead.
const char* const kUniqueMessage = "UNIQUE constraint failed: t.b";

// WithParamInterface adds the parameter to the existing ChangeTest fixture; TestWithParam would
// bring in a second ::testing::Test base.
class ConflictTest : public ChangeTest, public ::testing::WithParamInterface<ConflictCase> {};

// Runs one case from an empty table to the final checks. The checks after the statement are
// EXPECTs, so one wrong result still shows the rows and the index state that go with it.
TEST_P(ConflictTest, ResultRowsAndIndexes) {
  const ConflictCase& c = GetParam();
  create(c.ddl);
  // An ASSERT, because with the starting rows missing there would be nothing to conflict with and
  // the later checks would mislead.
  ASSERT_EQ(run(c.setup), "");
  // run() gives an empty string on success and "error: " followed by the message on failure, which
  // is what both branches below compare with.
  std::string result = run(c.statement);
  if (c.code == ZORBEL_OK) {
    EXPECT_EQ(result, "");
  } else {
    EXPECT_EQ(result, std::string("error: ") + c.message);
    // Read before rows() and checkIndexes() use the same connection, so that the code is still the
    // one the tested statement left.
    EXPECT_EQ(zorbel3_extended_errcode(db_), c.code);
  }
  EXPECT_EQ(zorbel3_changes(db_), c.changes);
  EXPECT_EQ(rows("t"), c.rows);
  // Correct rows are not enough: a REPLACE that deleted row 1 but left its 'x' entry in the index
  // would pass the comparison above and be caught only here.
  EXPECT_EQ(checkIndexes("t"), "");
}

// Some entries pin down where an action gives way. REPLACE on NOT NULL stores the default, and
// aborts if there is none; REPLACE on CHECK aborts. In KeyReplaceWaitsForAnIgnoringIndex, (1, 'y')
// meets row 1 on a and row 2 on b: the IGNORE on b must be settled before the REPLACE on a deletes
// anything, or row 1 would be lost for a row that is then skipped. In WithoutRowidKeyIgnore, (1,
// 'z') is skipped for its key and (3, 'x') for its b, leaving a change count of 2.
const ConflictCase kInsertCases[] = {
    // A UNIQUE index.
    {"UniqueAbort",
     {kUniqueTable},
     kUniqueRows,
     "INSERT INTO t VALUES(3, 'z'), (4, 'x'), (5, 'w')",
     ZORBEL_CONSTRAINT_UNIQUE,
     kUniqueMessage,
     "1|'x'\n2|'y'",
     0},
    {"UniqueRollback",
     {kUniqueTable},
     kUniqueRows,
     "INSERT OR ROLLBACK INTO t VALUES(3, 'z'), (4, 'x'), (5, 'w')",
     ZORBEL_CONSTRAINT_UNIQUE,
     kUniqueMessage,
     "1|'x'\n2|'y'",
     0},
    {"UniqueFail",
     {kUniqueTable},
     kUniqueRows,
     "INSERT OR FAIL INTO t VALUES(3, 'z'), (4, 'x'), (5, 'w')",
     ZORBEL_CONSTRAINT_UNIQUE,
     kUniqueMessage,
     "1|'x'\n2|'y'\n3|'z'",
     1},
    {"UniqueIgnore",
     {kUniqueTable},
     kUniqueRows,
     "INSERT OR IGNORE INTO t VALUES(3, 'z'), (4, 'x'), (5, 'w')",
     ZORBEL_OK,
     "",
     "1|'x'\n2|'y'\n3|'z'\n5|'w'",
     2},
    {"UniqueReplace",
     {kUniqueTable},
     kUniqueRows,
     "INSERT OR REPLACE INTO t VALUES(3, 'z'), (4, 'x'), (5, 'w')",
     ZORBEL_OK,
     "",
     "2|'y'\n3|'z'\n4|'x'\n5|'w'",
     3},
    {"UniqueOnConflictIgnoreInTheTable",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE ON CONFLICT IGNORE)"},
     kUniqueRows,
     "INSERT INTO t VALUES(3, 'z'), (4, 'x'), (5, 'w')",
     ZORBEL_OK,
     "",
     "1|'x'\n2|'y'\n3|'z'\n5|'w'",
     2},
    {"StatementActionOverridesTheTable",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE ON CONFLICT IGNORE)"},
     kUniqueRows,
     "INSERT OR ABORT INTO t VALUES(3, 'z'), (4, 'x'), (5, 'w')",
     ZORBEL_CONSTRAINT_UNIQUE,
     kUniqueMessage,
     "1|'x'\n2|'y'",
     0},
    {"UniqueOverTwoColumnsNamesBoth",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b, c, UNIQUE(b, c))"},
     "INSERT INTO t VALUES(1, 'x', 1)",
     "INSERT INTO t VALUES(2, 'x', 2), (3, 'x', 1)",
     ZORBEL_CONSTRAINT_UNIQUE,
     "UNIQUE constraint failed: t.b, t.c",
     "1|'x'|1",
     0},
    {"UniqueLetsNullsRepeat",
     {kUniqueTable},
     kUniqueRows,
     "INSERT INTO t VALUES(3, NULL), (4, NULL)",
     ZORBEL_OK,
     "",
     "1|'x'\n2|'y'\n3|NULL\n4|NULL",
     2},

    // The INTEGER PRIMARY KEY.
    {"IntegerKeyAbort",
     {kUniqueTable},
     kUniqueRows,
     "INSERT INTO t VALUES(3, 'z'), (1, 'v'), (5, 'w')",
     ZORBEL_CONSTRAINT_PRIMARYKEY,
     "UNIQUE constraint failed: t.a",
     "1|'x'\n2|'y'",
     0},
    {"IntegerKeyFail",
     {kUniqueTable},
     kUniqueRows,
     "INSERT OR FAIL INTO t VALUES(3, 'z'), (1, 'v'), (5, 'w')",
     ZORBEL_CONSTRAINT_PRIMARYKEY,
     "UNIQUE constraint failed: t.a",
     "1|'x'\n2|'y'\n3|'z'",
     1},
    {"IntegerKeyIgnore",
     {kUniqueTable},
     kUniqueRows,
     "INSERT OR IGNORE INTO t VALUES(3, 'z'), (1, 'v'), (5, 'w')",
     ZORBEL_OK,
     "",
     "1|'x'\n2|'y'\n3|'z'\n5|'w'",
     2},
    {"IntegerKeyReplace",
     {kUniqueTable},
     kUniqueRows,
     "INSERT OR REPLACE INTO t VALUES(3, 'z'), (1, 'v'), (5, 'w')",
     ZORBEL_OK,
     "",
     "1|'v'\n2|'y'\n3|'z'\n5|'w'",
     3},
    {"ReplaceOfKeyAndUniqueDeletesBothRows",
     {kUniqueTable},
     kUniqueRows,
     "INSERT OR REPLACE INTO t VALUES(1, 'y')",
     ZORBEL_OK,
     "",
     "1|'y'",
     1},
    {"KeyReplaceWaitsForAnIgnoringIndex",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY ON CONFLICT REPLACE, b UNIQUE ON CONFLICT IGNORE)"},
     kUniqueRows,
     "INSERT INTO t VALUES(1, 'y')",
     ZORBEL_OK,
     "",
     "1|'x'\n2|'y'",
     0},

    // The rowid of a table without an INTEGER PRIMARY KEY.
    {"RowidAbort",
     {"CREATE TABLE t(b)"},
     "INSERT INTO t(rowid, b) VALUES(1, 'x')",
     "INSERT INTO t(rowid, b) VALUES(2, 'y'), (1, 'z')",
     ZORBEL_CONSTRAINT_ROWID,
     "UNIQUE constraint failed: t.rowid",
     "'x'",
     0},
    {"RowidReplace",
     {"CREATE TABLE t(b)", "CREATE INDEX tb ON t(b)"},
     "INSERT INTO t(rowid, b) VALUES(1, 'x')",
     "INSERT OR REPLACE INTO t(rowid, b) VALUES(2, 'y'), (1, 'z')",
     ZORBEL_OK,
     "",
     "'z'\n'y'",
     2},

    // NOT NULL.
    {"NotNullAbort",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b NOT NULL)"},
     "INSERT INTO t VALUES(1, 'x')",
     "INSERT INTO t VALUES(2, 'y'), (3, NULL)",
     ZORBEL_CONSTRAINT_NOTNULL,
     "NOT NULL constraint failed: t.b",
     "1|'x'",
     0},
    {"NotNullFail",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b NOT NULL)"},
     "INSERT INTO t VALUES(1, 'x')",
     "INSERT OR FAIL INTO t VALUES(2, 'y'), (3, NULL), (4, 'z')",
     ZORBEL_CONSTRAINT_NOTNULL,
     "NOT NULL constraint failed: t.b",
     "1|'x'\n2|'y'",
     1},
    {"NotNullIgnore",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b NOT NULL)"},
     "INSERT INTO t VALUES(1, 'x')",
     "INSERT OR IGNORE INTO t VALUES(2, 'y'), (3, NULL), (4, 'z')",
     ZORBEL_OK,
     "",
     "1|'x'\n2|'y'\n4|'z'",
     2},
    {"NotNullReplaceStoresTheDefault",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b NOT NULL DEFAULT 'dflt')"},
     "INSERT INTO t VALUES(1, 'x')",
     "INSERT OR REPLACE INTO t VALUES(2, NULL)",
     ZORBEL_OK,
     "",
     "1|'x'\n2|'dflt'",
     1},
    {"NotNullReplaceWithoutDefaultAborts",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b NOT NULL)"},
     "INSERT INTO t VALUES(1, 'x')",
     "INSERT OR REPLACE INTO t VALUES(2, 'y'), (3, NULL)",
     ZORBEL_CONSTRAINT_NOTNULL,
     "NOT NULL constraint failed: t.b",
     "1|'x'",
     0},
    {"NotNullOnConflictInTheColumn",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b NOT NULL ON CONFLICT IGNORE)"},
     "INSERT INTO t VALUES(1, 'x')",
     "INSERT INTO t VALUES(2, NULL), (3, 'z')",
     ZORBEL_OK,
     "",
     "1|'x'\n3|'z'",
     1},

    // CHECK.
    {"CheckAbortNamesTheTable",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b CHECK(b > 0))"},
     "INSERT INTO t VALUES(1, 1)",
     "INSERT INTO t VALUES(2, 2), (3, -3)",
     ZORBEL_CONSTRAINT_CHECK,
     "CHECK constraint failed: t",
     "1|1",
     0},
    {"CheckNamedConstraint",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b, CONSTRAINT positive CHECK(b > 0))"},
     "INSERT INTO t VALUES(1, 1)",
     "INSERT OR FAIL INTO t VALUES(2, 2), (3, -3)",
     ZORBEL_CONSTRAINT_CHECK,
     "CHECK constraint failed: positive",
     "1|1\n2|2",
     1},
    {"CheckIgnore",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b CHECK(b > 0))"},
     "INSERT INTO t VALUES(1, 1)",
     "INSERT OR IGNORE INTO t VALUES(2, 2), (3, -3), (4, 4)",
     ZORBEL_OK,
     "",
     "1|1\n2|2\n4|4",
     2},
    {"CheckReplaceActsAsAbort",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b CHECK(b > 0))"},
     "INSERT INTO t VALUES(1, 1)",
     "INSERT OR REPLACE INTO t VALUES(2, 2), (3, -3)",
     ZORBEL_CONSTRAINT_CHECK,
     "CHECK constraint failed: t",
     "1|1",
     0},
    {"CheckThatIsNullPasses",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b CHECK(b > 0))"},
     "INSERT INTO t VALUES(1, 1)",
     "INSERT INTO t VALUES(2, NULL)",
     ZORBEL_OK,
     "",
     "1|1\n2|NULL",
     1},
    {"CheckReadsTheRowid",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b CHECK(b = a * 10))"},
     "INSERT INTO t VALUES(1, 10)",
     "INSERT INTO t VALUES(2, 20), (3, 31)",
     ZORBEL_CONSTRAINT_CHECK,
     "CHECK constraint failed: t",
     "1|10",
     0},

    // The primary key of a WITHOUT ROWID table.
    {"WithoutRowidKeyAbort",
     {"CREATE TABLE t(a PRIMARY KEY, b UNIQUE) WITHOUT ROWID"},
     "INSERT INTO t VALUES(1, 'x')",
     "INSERT INTO t VALUES(2, 'y'), (1, 'z')",
     ZORBEL_CONSTRAINT_PRIMARYKEY,
     "UNIQUE constraint failed: t.a",
     "1|'x'",
     0},
    {"WithoutRowidKeyIgnore",
     {"CREATE TABLE t(a PRIMARY KEY, b UNIQUE) WITHOUT ROWID"},
     "INSERT INTO t VALUES(1, 'x')",
     "INSERT OR IGNORE INTO t VALUES(2, 'y'), (1, 'z'), (3, 'x'), (4, 'w')",
     ZORBEL_OK,
     "",
     "1|'x'\n2|'y'\n4|'w'",
     2},
    {"WithoutRowidKeyReplace",
     {"CREATE TABLE t(a PRIMARY KEY, b UNIQUE) WITHOUT ROWID"},
     "INSERT INTO t VALUES(1, 'x'), (2, 'y')",
     "INSERT OR REPLACE INTO t VALUES(1, 'z'), (3, 'y')",
     ZORBEL_OK,
     "",
     "1|'z'\n3|'y'",
     2},
    {"WithoutRowidOnlyIndexReplaceIsTheWriteItself",
     {"CREATE TABLE t(a PRIMARY KEY ON CONFLICT REPLACE, b) WITHOUT ROWID"},
     "INSERT INTO t VALUES(1, 'x'), (2, 'y')",
     "INSERT INTO t VALUES(1, 'z'), (3, 'w')",
     ZORBEL_OK,
     "",
     "1|'z'\n2|'y'\n3|'w'",
     2},
};

// ValuesIn makes one test per entry, and the lambda names it after the entry instead of its index,
// as in Insert/ConflictTest.ResultRowsAndIndexes/UniqueAbort.
INSTANTIATE_TEST_SUITE_P(Insert, ConflictTest, ::testing::ValuesIn(kInsertCases),
                         [](const auto& test) { return std::string(test.param.name); });

// UPDATE: rows 1 and 2 change, the second one meets row 3.
const char* const kUpdateRows = "INSERT INTO t VALUES(1, 'a'), (2, 'b'), (3, 'z')";

// The CASE gives row 1 the free value 'q' and row 2 the 'z' that row 3 holds, so FAIL keeps one
// change and REPLACE deletes row 3 and counts two. A row never conflicts with its own old entry,
// hence SameValueIsNoConflict. Uniqueness is tested row by row, not at the end of the statement:
// in ConsecutiveKeysShiftUp, moving key 1 to 2 fails because row 2 is still there, although the
// final keys 2, 3, 4 would be distinct.
const ConflictCase kUpdateCases[] = {
    {"UniqueAbort",
     {kUniqueTable},
     kUpdateRows,
     "UPDATE t SET b = CASE a WHEN 1 THEN 'q' ELSE 'z' END WHERE a < 3",
     ZORBEL_CONSTRAINT_UNIQUE,
     kUniqueMessage,
     "1|'a'\n2|'b'\n3|'z'",
     0},
    {"UniqueFail",
     {kUniqueTable},
     kUpdateRows,
     "UPDATE OR FAIL t SET b = CASE a WHEN 1 THEN 'q' ELSE 'z' END WHERE a < 3",
     ZORBEL_CONSTRAINT_UNIQUE,
     kUniqueMessage,
     "1|'q'\n2|'b'\n3|'z'",
     1},
    {"UniqueIgnore",
     {kUniqueTable},
     kUpdateRows,
     "UPDATE OR IGNORE t SET b = CASE a WHEN 1 THEN 'q' ELSE 'z' END WHERE a < 3",
     ZORBEL_OK,
     "",
     "1|'q'\n2|'b'\n3|'z'",
     1},
    {"UniqueReplace",
     {kUniqueTable},
     kUpdateRows,
     "UPDATE OR REPLACE t SET b = CASE a WHEN 1 THEN 'q' ELSE 'z' END WHERE a < 3",
     ZORBEL_OK,
     "",
     "1|'q'\n2|'z'",
     2},
    {"SameValueIsNoConflict",
     {kUniqueTable},
     kUpdateRows,
     "UPDATE t SET b = b",
     ZORBEL_OK,
     "",
     "1|'a'\n2|'b'\n3|'z'",
     3},
    {"KeyChangeMovesRowsOnce",
     {kUniqueTable},
     kUpdateRows,
     "UPDATE t SET a = a + 10 WHERE a = 1 OR a = 2",
     ZORBEL_OK,
     "",
     "3|'z'\n11|'a'\n12|'b'",
     2},
    {"KeyChangeConflict",
     {kUniqueTable},
     kUpdateRows,
     "UPDATE t SET a = 3 WHERE a = 2",
     ZORBEL_CONSTRAINT_PRIMARYKEY,
     "UNIQUE constraint failed: t.a",
     "1|'a'\n2|'b'\n3|'z'",
     0},
    {"KeyChangeReplace",
     {kUniqueTable},
     kUpdateRows,
     "UPDATE OR REPLACE t SET a = 3 WHERE a = 2",
     ZORBEL_OK,
     "",
     "1|'a'\n3|'b'",
     1},
    {"ConsecutiveKeysShiftUp",
     {kUniqueTable},
     kUpdateRows,
     "UPDATE t SET a = a + 1",
     ZORBEL_CONSTRAINT_PRIMARYKEY,
     "UNIQUE constraint failed: t.a",
     "1|'a'\n2|'b'\n3|'z'",
     0},
    {"NotNull",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b NOT NULL)"},
     kUpdateRows,
     "UPDATE OR FAIL t SET b = CASE a WHEN 1 THEN 'q' ELSE NULL END",
     ZORBEL_CONSTRAINT_NOTNULL,
     "NOT NULL constraint failed: t.b",
     "1|'q'\n2|'b'\n3|'z'",
     1},
};

// The Update prefix keeps these tests apart from the INSERT ones, so names such as UniqueAbort can
// appear in both tables.
INSTANTIATE_TEST_SUITE_P(Update, ConflictTest, ::testing::ValuesIn(kUpdateCases),
                         [](const auto& test) { return std::string(test.param.name); });

// UPDATE of a WITHOUT ROWID table.
const ConflictCase kUpdateWithoutRowidCases[] = {
    {"WithoutRowidKeyChange",
     {"CREATE TABLE t(a PRIMARY KEY, b UNIQUE) WITHOUT ROWID"},
     kUpdateRows,
     "UPDATE t SET a = a * 10 WHERE a < 3",
     ZORBEL_OK,
     "",
     "3|'z'\n10|'a'\n20|'b'",
     2},
    {"WithoutRowidUniqueFail",
     {"CREATE TABLE t(a PRIMARY KEY, b UNIQUE) WITHOUT ROWID"},
     kUpdateRows,
     "UPDATE OR FAIL t SET b = CASE a WHEN 1 THEN 'q' ELSE 'z' END WHERE a < 3",
     ZORBEL_CONSTRAINT_UNIQUE,
     kUniqueMessage,
     "1|'q'\n2|'b'\n3|'z'",
     1},
    {"WithoutRowidSameValueIsNoConflict",
     {"CREATE TABLE t(a PRIMARY KEY, b UNIQUE) WITHOUT ROWID"},
     kUpdateRows,
     "UPDATE t SET b = b, a = a",
     ZORBEL_OK,
     "",
     "1|'a'\n2|'b'\n3|'z'",
     3},
};

// Here the row lives under its primary key, so changing a moves it: keys 1 and 2 become 10 and 20
// and sort after the untouched 3. Setting a = a must find the row's own key and not take it for a
// duplicate.
INSTANTIATE_TEST_SUITE_P(UpdateWithoutRowid, ConflictTest,
                         ::testing::ValuesIn(kUpdateWithoutRowidCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A CHECK that mentions no column the UPDATE changes is not evaluated: the
// row keeps a value the CHECK refuses (stored while CHECKs were ignored).
TEST_F(ChangeTest, UpdateSkipsChecksOfUnchangedColumns) {
  // The CHECK reads c alone, which leaves a and b as columns whose updates have no reason to
  // evaluate it.
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b, c CHECK(c <> 'bad'))"});
  // Set straight on the connection, and only around the INSERT, since 'bad' would be refused
  // otherwise.
  db_->flags |= kFlagIgnoreChecks;
  ASSERT_EQ(run("INSERT INTO t VALUES(1, 'a', 'bad')"), "");
  // Has to be cleared before the UPDATEs: with CHECKs still ignored they would all succeed, and
  // the test would say nothing about skipping.
  db_->flags &= ~kFlagIgnoreChecks;
  // Succeeds although the finished row violates the CHECK, because b is the only column assigned.
  EXPECT_EQ(run("UPDATE t SET b = 'x'"), "");
  EXPECT_EQ(rows("t"), "1|'x'|'bad'");
  // Being named in SET is what counts as a change, even when the value stays the same. This
  // failure also proves that CHECKs are enforced again, so the success above came from skipping.
  EXPECT_EQ(run("UPDATE t SET c = c"), "error: CHECK constraint failed: t");
  // Changing the key rewrites the row under a new rowid, yet the CHECK is still skipped because it
  // doesn't mention a. A CHECK such as b = a * 10 does read the key, so it would not qualify.
  EXPECT_EQ(run("UPDATE t SET a = 2"), "");
  // The row moved from key 1 to 2 with 'bad' intact, and the refused UPDATE in between left no
  // trace.
  EXPECT_EQ(rows("t"), "2|'x'|'bad'");
}

}  // namespace
}  // namespace changetest
