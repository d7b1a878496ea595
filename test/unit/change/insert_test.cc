// INSERT: the sources of values (VALUES, SELECT, DEFAULT VALUES), column
// lists and their errors, the rowid rules, AUTOINCREMENT, the transfer of
// whole records, the tables that refuse changes, and the counts.
#include "test/unit/change/change_test_util.h"

namespace changetest {
namespace {

// Connection flags: CHECK constraints ignored, row counts returned.
constexpr uint32_t kFlagIgnoreChecks = 0x00002000;
// Or-ed into db_->flags directly. It stays on for the whole connection, so a test that goes on to
// compare plain results has to clear it again.
constexpr uint32_t kFlagCountRows = 0x00000080;

// The opcodes of the program of `sql`, one name per instruction, joined by
// spaces.
std::string opcodes(zorbel3* db, const std::string& sql) {
  // Each name goes in behind a space and the return adds one at the end, so two instructions A and
  // B give " A B ". hasOpcode relies on a space on both sides of every name, the first and last
  // included.
  std::string out;
  zorbel3_stmt* stmt = nullptr;
  // A statement that does not compile gives its message in place of a listing, so a check that
  // prints the listing shows why it failed.
  if (zorbel3_prepare_v2(db, ("EXPLAIN " + sql).c_str(), -1, &stmt, nullptr) != ZORBEL_OK) {
    return "error: " + std::string(zorbel3_errmsg(db));
  }
  while (zorbel3_step(stmt) == ZORBEL_ROW) {
    out += " ";
    // Column 1 of an EXPLAIN row is the opcode name; column 0 is the instruction's address.
    out += reinterpret_cast<const char*>(zorbel3_column_text(stmt, 1));
  }
  zorbel::ignoreResult(zorbel3_finalize(stmt));
  return out + " ";
}

// Matches whole names only: the spaces around `name` keep "Delete" from being found inside
// "IdxDelete", which the truncate and update tests depend on.
bool hasOpcode(const std::string& listing, const char* name) {
  return listing.find(std::string(" ") + name + " ") != std::string::npos;
}

// One row of the table-driven test. `name` becomes part of the test's name, so it must be unique
// and made of letters and digits, and `ddl` must create a table t, because the test reads t back
// whatever the statement names.
struct InsertCase {
  const char* name;
  std::vector<std::string> ddl;
  const char* statement;
  const char* result;  // "" or "error: ..."
  const char* rows;    // the rows of t afterwards
};

class InsertCaseTest : public ChangeTest, public ::testing::WithParamInterface<InsertCase> {};

// The rows and indexes are compared after refused statements too, so an error case also proves
// that nothing was left behind. EXPECT rather than ASSERT lets one run report a wrong message and
// wrong rows together.
TEST_P(InsertCaseTest, RowsAndIndexes) {
  const InsertCase& c = GetParam();
  create(c.ddl);
  EXPECT_EQ(run(c.statement), c.result);
  EXPECT_EQ(rows("t"), c.rows);
  EXPECT_EQ(checkIndexes("t"), "");
}

// Expected rows are joined by newlines and columns by '|', with text in quotes, so '7' and 7
// differ. In ColumnAffinity the INTEGER column turns '5' into 5, the TEXT column turns 6 into '6',
// and the untyped column keeps '7' as text. In SelectWithOrderBy the values arrive as 3, 2, 1 and
// take keys 1, 2, 3, which shows that the order of the SELECT decides the rowids. The CASE in
// NullIntegerKeyGetsANewRowid yields its NULL from an expression, not a bare literal.
const InsertCase kInsertCases[] = {
    {"DefaultValues",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b DEFAULT 7, c DEFAULT 'x', d)"},
     "INSERT INTO t DEFAULT VALUES; INSERT INTO t DEFAULT VALUES",
     "",
     "1|7|'x'|NULL\n2|7|'x'|NULL"},
    {"ColumnListInAnyOrder",
     {"CREATE TABLE t(a, b, c)", "CREATE INDEX tcb ON t(c, b)"},
     "INSERT INTO t(c, a) VALUES(3, 1); INSERT INTO t(b) SELECT 'y'",
     "",
     "1|NULL|3\nNULL|'y'|NULL"},
    {"ColumnNamesIgnoreCase",
     {"CREATE TABLE t(Alpha, Beta)"},
     "INSERT INTO t(BETA, alpha) VALUES(2, 1)",
     "",
     "1|2"},
    {"RowidAliasesInTheColumnList",
     {"CREATE TABLE t(b)"},
     "INSERT INTO t(rowid, b) VALUES(10, 'a'); INSERT INTO t(oid, b) VALUES(20, 'b');"
     "INSERT INTO t(_rowid_, b) VALUES(30, 'c'); INSERT INTO t(b) VALUES('d')",
     "",
     "'a'\n'b'\n'c'\n'd'"},
    {"NullIntegerKeyGetsANewRowid",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)"},
     "INSERT INTO t VALUES(5, 'a'); INSERT INTO t VALUES(NULL, 'b'); "
     "INSERT INTO t VALUES(CASE WHEN 1 THEN NULL END, 'c')",
     "",
     "5|'a'\n6|'b'\n7|'c'"},
    {"IntegerKeyTakesIntegerText",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)"},
     "INSERT INTO t VALUES('12', 'a')",
     "",
     "12|'a'"},
    {"IntegerKeyRefusesText",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)"},
     "INSERT INTO t VALUES('twelve', 'a')",
     "error: datatype mismatch",
     ""},
    {"ColumnAffinity",
     {"CREATE TABLE t(a INTEGER, b TEXT, c)", "CREATE INDEX tab ON t(a, b)"},
     "INSERT INTO t VALUES('5', 6, '7')",
     "",
     "5|'6'|'7'"},
    {"SelectIntoItself",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)"},
     "INSERT INTO t(b) VALUES(1), (2); INSERT INTO t(b) SELECT b + 10 FROM t",
     "",
     "1|1\n2|2\n3|11\n4|12"},
    {"SelectWithOrderBy",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)"},
     "INSERT INTO t(b) SELECT x FROM (SELECT 3 AS x UNION ALL SELECT 1 UNION ALL SELECT 2) "
     "ORDER BY x DESC",
     "",
     "1|3\n2|2\n3|1"},
    {"EmptySelectInsertsNothing",
     {"CREATE TABLE t(a, b)"},
     "INSERT INTO t SELECT 1, 2 WHERE 0",
     "",
     ""},
    {"NoSuchColumn",
     {"CREATE TABLE t(a, b)"},
     "INSERT INTO t(a, z) VALUES(1, 2)",
     "error: table t has no column named z",
     ""},
    {"TooManyValues",
     {"CREATE TABLE t(a, b)"},
     "INSERT INTO t VALUES(1, 2, 3)",
     "error: table t has 2 columns but 3 values were supplied",
     ""},
    {"TooFewSelectColumns",
     {"CREATE TABLE t(a, b)"},
     "INSERT INTO t SELECT 1",
     "error: table t has 2 columns but 1 values were supplied",
     ""},
    {"ValuesForTheColumnList",
     {"CREATE TABLE t(a, b)"},
     "INSERT INTO t(a) VALUES(1, 2)",
     "error: 2 values for 1 columns",
     ""},
    {"ValuesCannotNameColumns",
     {"CREATE TABLE t(a, b)"},
     "INSERT INTO t VALUES(a, 1)",
     "error: no such column: a",
     ""},
    {"NoSuchTable",
     {"CREATE TABLE t(a, b)"},
     "INSERT INTO nowhere VALUES(1, 2)",
     "error: no such table: nowhere",
     ""},
};

// Names each instance after its case, as in Insert/InsertCaseTest.RowsAndIndexes/DefaultValues,
// instead of by its index in the array.
INSTANTIATE_TEST_SUITE_P(Insert, InsertCaseTest, ::testing::ValuesIn(kInsertCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ChangeTest, ExplicitNullKeyBecomesNewRowidWithoutATest) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b)"});
  // The literal NULL is known when the statement is compiled, so the program can go straight to
  // NewRowid. The parameter below has no value until it is bound, so its program needs NotNull to
  // choose between a new rowid and the given one, and MustBeInt to refuse a key that is not an
  // integer.
  const std::string listing = opcodes(db_, "INSERT INTO t VALUES(NULL, 1)");
  EXPECT_TRUE(hasOpcode(listing, "NewRowid")) << listing;
  EXPECT_FALSE(hasOpcode(listing, "NotNull")) << listing;
  // A value that may be NULL is tested.
  const std::string tested = opcodes(db_, "INSERT INTO t VALUES(?, 1)");
  EXPECT_TRUE(hasOpcode(tested, "NotNull")) << tested;
  EXPECT_TRUE(hasOpcode(tested, "MustBeInt")) << tested;
}

TEST_F(ChangeTest, SelectFromTheTargetGoesThroughAnEphemeralTable) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "CREATE TABLE u(a INTEGER PRIMARY KEY, b)"});
  // Only the program is inspected here; the two statements differ in nothing but the source table,
  // so the ephemeral table must come from reading the target itself.
  EXPECT_TRUE(hasOpcode(opcodes(db_, "INSERT INTO t(b) SELECT b FROM t"), "OpenEphemeral"));
  EXPECT_FALSE(hasOpcode(opcodes(db_, "INSERT INTO t(b) SELECT b FROM u"), "OpenEphemeral"));
  ASSERT_EQ(run("INSERT INTO t(b) VALUES('x'), ('y')"), "");
  // Reading rows it just wrote would never end.
  for (int i = 0; i < 3; i++) ASSERT_EQ(run("INSERT INTO t(b) SELECT b FROM t"), "");
  // Two rows doubled three times: 2, 4, 8, 16.
  EXPECT_EQ(run("SELECT count(*) FROM t"), "16");
}

TEST_F(ChangeTest, RowidsAfterTheLargestAndAtTheMaximum) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b)"});
  ASSERT_EQ(run("INSERT INTO t VALUES(100, 'a'); INSERT INTO t(b) VALUES('b')"), "");
  EXPECT_EQ(zorbel3_last_insert_rowid(db_), 101);
  // Without AUTOINCREMENT a deleted largest rowid is used again.
  ASSERT_EQ(run("DELETE FROM t WHERE a = 101; INSERT INTO t(b) VALUES('c')"), "");
  EXPECT_EQ(zorbel3_last_insert_rowid(db_), 101);
  // At the largest rowid new rows get random unused ones.
  ASSERT_EQ(run("INSERT INTO t VALUES(9223372036854775807, 'max')"), "");
  ASSERT_EQ(run("INSERT INTO t(b) VALUES('d'), ('e')"), "");
  // The five rows are 100, 101, the maximum and the two just added. Equal counts show that no
  // rowid was given twice, and the next query that the random ones are positive.
  EXPECT_EQ(run("SELECT count(DISTINCT a), count(*) FROM t"), "5|5");
  EXPECT_EQ(run("SELECT count(*) FROM t WHERE a > 0"), "5");
}

TEST_F(ChangeTest, AutoincrementNeverReusesARowid) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY AUTOINCREMENT, b)",
          "CREATE TABLE u(a INTEGER PRIMARY KEY AUTOINCREMENT, b)"});
  ASSERT_EQ(run("INSERT INTO t(b) VALUES('a'), ('b'), ('c')"), "");
  // The counter holds the largest rowid given so far, and u has no row yet because nothing was
  // inserted into it.
  EXPECT_EQ(run("SELECT name, seq FROM zorbel_sequence"), "'t'|3");
  ASSERT_EQ(run("DELETE FROM t WHERE a = 3; INSERT INTO t(b) VALUES('d')"), "");
  EXPECT_EQ(rows("t"), "1|'a'\n2|'b'\n4|'d'");
  // An explicit rowid above the counter raises it; one below leaves it.
  ASSERT_EQ(run("INSERT INTO t VALUES(10, 'e'); INSERT INTO t VALUES(7, 'f')"), "");
  // The counter stands at 10 here. Both explicit rows are deleted first, so the 11 that follows
  // can only come from the counter: the largest rowid left in the table is 4.
  ASSERT_EQ(run("DELETE FROM t WHERE a >= 7; INSERT INTO t(b) VALUES('g')"), "");
  EXPECT_EQ(zorbel3_last_insert_rowid(db_), 11);
  // Emptying the table does not reset the counter.
  ASSERT_EQ(run("DELETE FROM t; INSERT INTO t(b) VALUES('h')"), "");
  EXPECT_EQ(rows("t"), "12|'h'");
  // Each AUTOINCREMENT table has its row, made at its first insert.
  ASSERT_EQ(run("INSERT INTO u(b) VALUES('x')"), "");
  EXPECT_EQ(run("SELECT name, seq FROM zorbel_sequence ORDER BY name"), "'t'|12\n'u'|1");
  // A failed statement leaves the counter where it was.
  ASSERT_EQ(run("INSERT INTO t VALUES(50, 'i'), (12, 'dup')"),
            "error: UNIQUE constraint failed: t.a");
  // Row 50 would have raised the counter to 50, but 12 is already the key of 'h', so the second
  // row fails and the whole statement is undone, counter included.
  EXPECT_EQ(run("SELECT seq FROM zorbel_sequence WHERE name = 't'"), "12");
}

TEST_F(ChangeTest, AutoincrementAtTheLargestRowidIsFull) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY AUTOINCREMENT, b)"});
  ASSERT_EQ(run("INSERT INTO t VALUES(9223372036854775807, 'max')"), "");
  // A table without AUTOINCREMENT would look for a random unused rowid here; this one may not go
  // below its counter, so the insert fails.
  EXPECT_EQ(run("INSERT INTO t(b) VALUES('next')"), "error: database or disk is full");
  // Read right after the failing statement, since the next call on the connection replaces the
  // code.
  EXPECT_EQ(zorbel3_errcode(db_), ZORBEL_FULL);
  ASSERT_EQ(run("DELETE FROM t"), "");
  // The table is empty now, yet the counter still stands at the maximum, so the table stays full.
  EXPECT_EQ(run("INSERT INTO t(b) VALUES('next')"), "error: database or disk is full");
  EXPECT_EQ(rows("t"), "");
}

TEST_F(ChangeTest, TablesThatRefuseChanges) {
  create({"CREATE TABLE t(a, b)", "CREATE VIEW v AS SELECT a FROM t"});
  EXPECT_EQ(run("INSERT INTO zorbel_master VALUES('table', 'x', 'x', 0, '')"),
            "error: table zorbel_master may not be modified");
  EXPECT_EQ(run("DELETE FROM zorbel_master"), "error: table zorbel_master may not be modified");
  EXPECT_EQ(run("UPDATE zorbel_master SET name = 'y'"),
            "error: table zorbel_master may not be modified");
  EXPECT_EQ(run("INSERT INTO v VALUES(1)"), "error: cannot modify v because it is a view");
  EXPECT_EQ(run("DELETE FROM v"), "error: cannot modify v because it is a view");
  EXPECT_EQ(run("UPDATE v SET a = 1"), "error: cannot modify v because it is a view");
}

TEST_F(ChangeTest, CountChangesReturnsTheRowCount) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)"});
  // Set before the prepare, because the flag shapes the compiled program: it gains a result column
  // and a final row with the count.
  db_->flags |= kFlagCountRows;
  zorbel3_stmt* stmt = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db_, "INSERT OR IGNORE INTO t VALUES(1, 'a'), (2, 'a'), (3, 'b')",
                               -1, &stmt, nullptr),
            ZORBEL_OK);
  ASSERT_EQ(zorbel3_column_count(stmt), 1);
  EXPECT_STREQ(zorbel3_column_name(stmt, 0), "rows inserted");
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  // Row 2 is ignored because 'a' is already taken in b, so only rows 1 and 3 count.
  EXPECT_EQ(zorbel3_column_int(stmt, 0), 2);
  EXPECT_EQ(zorbel3_step(stmt), ZORBEL_DONE);
  ASSERT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  EXPECT_EQ(run("UPDATE t SET b = b || '!'"), "2");
  EXPECT_EQ(run("DELETE FROM t WHERE a = 1"), "1");
  // Row 3 is the only one left, and a DELETE without a WHERE clause must return its count as well.
  EXPECT_EQ(run("DELETE FROM t"), "1");
  db_->flags &= ~kFlagCountRows;
  EXPECT_EQ(run("INSERT INTO t VALUES(1, 'a')"), "");
}

TEST_F(ChangeTest, ChangeCountsOnEveryPath) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)", "CREATE INDEX tb ON t(b)",
          "CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID"});
  // The total runs over the life of the connection, so the test compares a difference.
  const int before = zorbel3_total_changes(db_);
  ASSERT_EQ(run("INSERT INTO t VALUES(1, 'a'), (2, 'b'), (3, 'c')"), "");
  EXPECT_EQ(zorbel3_changes(db_), 3);
  // REPLACE counts the row written, not the row it removed.
  ASSERT_EQ(run("INSERT OR REPLACE INTO t VALUES(4, 'a')"), "");
  // Row 4 takes 'a' from row 1, which goes; rows 2, 3 and 4 remain, hence the 3 changes of the
  // UPDATE below.
  EXPECT_EQ(zorbel3_changes(db_), 1);
  ASSERT_EQ(run("UPDATE t SET b = b || b"), "");
  EXPECT_EQ(zorbel3_changes(db_), 3);
  ASSERT_EQ(run("DELETE FROM t WHERE a = 2"), "");
  EXPECT_EQ(zorbel3_changes(db_), 1);
  // The truncate shortcut counts the rows it removes although no row counter
  // is kept.
  ASSERT_EQ(run("DELETE FROM t"), "");
  EXPECT_EQ(zorbel3_changes(db_), 2);
  // 3 inserted, 1 replaced, 3 updated, 1 deleted and 2 truncated make 10. Entries written to the
  // two indexes on b add nothing.
  EXPECT_EQ(zorbel3_total_changes(db_) - before, 10);
  ASSERT_EQ(run("INSERT INTO w VALUES(1, 'a'), (2, 'b'), (3, 'c')"), "");
  EXPECT_EQ(zorbel3_changes(db_), 3);
  ASSERT_EQ(run("DELETE FROM w"), "");
  EXPECT_EQ(zorbel3_changes(db_), 3);
  EXPECT_EQ(rows("w"), "");
}

TEST_F(ChangeTest, TruncateClearsTheTableAndEveryIndex) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c)", "CREATE INDEX tc ON t(c)"});
  // The listing is taken while t is still empty; the program is chosen from the form of the
  // statement, not from the rows.
  const std::string listing = opcodes(db_, "DELETE FROM t");
  EXPECT_TRUE(hasOpcode(listing, "Clear")) << listing;
  EXPECT_FALSE(hasOpcode(listing, "Delete")) << listing;
  ASSERT_EQ(run("INSERT INTO t VALUES(1, 'a', 1), (2, 'b', 2), (3, 'c', 3)"), "");
  ASSERT_EQ(run("DELETE FROM t"), "");
  EXPECT_EQ(zorbel3_changes(db_), 3);
  EXPECT_EQ(rows("t"), "");
  // Entries left in the UNIQUE index or in tc would show up here although the table itself reads
  // as empty.
  EXPECT_EQ(checkIndexes("t"), "");
  // The rows go one by one when the statement has a WHERE clause.
  EXPECT_TRUE(hasOpcode(opcodes(db_, "DELETE FROM t WHERE 1"), "Delete"));
}

TEST_F(ChangeTest, UpdateOfAnUnindexedColumnTouchesNoIndex) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c)", "CREATE INDEX tb ON t(b)"});
  const std::string listing = opcodes(db_, "UPDATE t SET c = 1");
  EXPECT_FALSE(hasOpcode(listing, "IdxInsert")) << listing;
  EXPECT_FALSE(hasOpcode(listing, "IdxDelete")) << listing;
  // b is in two indexes, the one behind UNIQUE and tb. A changed key means removing the old entry
  // and inserting a new one, so both opcodes must appear; the check looks for their presence, not
  // their number.
  const std::string indexed = opcodes(db_, "UPDATE t SET b = 1");
  EXPECT_TRUE(hasOpcode(indexed, "IdxInsert")) << indexed;
  EXPECT_TRUE(hasOpcode(indexed, "IdxDelete")) << indexed;
}

}  // namespace
}  // namespace changetest
