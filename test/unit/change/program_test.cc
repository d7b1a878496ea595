// What the programs of INSERT, UPDATE and DELETE are made of where that is
// the point (a new rowid without a NULL test, the copy of a SELECT that reads
// its target, the truncate shortcut, one-pass loops, indexes left alone), the
// change counts on every path (failed statements included) and the update
// hook. Results are tested by the SQL scripts test/sql/change_*.test.
#include "test/unit/change/change_test_util.h"

namespace changetest {
namespace {

// The opcodes of the program of `sql`, one name per instruction, joined by
// spaces.
std::string opcodes(zorbel3* db, const std::string& sql) {
  std::string out;
  zorbel3_stmt* stmt = nullptr;
  if (zorbel3_prepare_v2(db, ("EXPLAIN " + sql).c_str(), -1, &stmt, nullptr) != ZORBEL_OK) {
    return "error: " + std::string(zorbel3_errmsg(db));
  }
  while (zorbel3_step(stmt) == ZORBEL_ROW) {
    out += " ";
    out += reinterpret_cast<const char*>(zorbel3_column_text(stmt, 1));
  }
  zorbel::ignoreResult(zorbel3_finalize(stmt));
  return out + " ";
}

bool hasOpcode(const std::string& listing, const char* name) {
  return listing.find(std::string(" ") + name + " ") != std::string::npos;
}

TEST_F(ChangeTest, ExplicitNullKeyBecomesNewRowidWithoutATest) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b)"});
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
  EXPECT_TRUE(hasOpcode(opcodes(db_, "INSERT INTO t(b) SELECT b FROM t"), "OpenEphemeral"));
  EXPECT_FALSE(hasOpcode(opcodes(db_, "INSERT INTO t(b) SELECT b FROM u"), "OpenEphemeral"));
  ASSERT_EQ(run("INSERT INTO t(b) VALUES('x'), ('y')"), "");
  // Reading rows it just wrote would never end.
  for (int i = 0; i < 3; i++) ASSERT_EQ(run("INSERT INTO t(b) SELECT b FROM t"), "");
  EXPECT_EQ(run("SELECT count(*) FROM t"), "16");
}

TEST_F(ChangeTest, TransferCopiesRecordsWithoutDecodingThem) {
  create({"CREATE TABLE src(a INTEGER PRIMARY KEY, b, c)", "CREATE INDEX srcb ON src(b)",
          "CREATE TABLE dst(a INTEGER PRIMARY KEY, b, c)", "CREATE INDEX dstb ON dst(b)",
          "CREATE TABLE odd(a INTEGER PRIMARY KEY, b TEXT, c)", "CREATE TABLE plain(a, b, c)",
          "CREATE INDEX plainb ON plain(b)", "CREATE TABLE copy(a, b, c)",
          "CREATE INDEX copyb ON copy(b)"});
  // With an integer key the copy checks each rowid and may go into any
  // table.
  const std::string keyed = opcodes(db_, "INSERT INTO dst SELECT * FROM src");
  EXPECT_TRUE(hasOpcode(keyed, "RowData")) << keyed;
  EXPECT_TRUE(hasOpcode(keyed, "NotExists")) << keyed;
  EXPECT_FALSE(hasOpcode(keyed, "Column")) << keyed;
  // Index entries carrying the old rowids only go into an empty table: the
  // row-by-row code follows the test for it.
  const std::string rowids = opcodes(db_, "INSERT INTO copy SELECT * FROM plain");
  EXPECT_TRUE(hasOpcode(rowids, "RowData")) << rowids;
  EXPECT_TRUE(hasOpcode(rowids, "Column")) << rowids;
  // A column of another affinity: row by row only.
  const std::string other = opcodes(db_, "INSERT INTO odd SELECT * FROM src");
  EXPECT_FALSE(hasOpcode(other, "RowData")) << other;

  ASSERT_EQ(
      run("INSERT INTO src VALUES(1, 'x', 1), (2, 'y', 2); INSERT INTO dst VALUES(5, 'v', 5)"), "");
  ASSERT_EQ(run("INSERT INTO dst SELECT * FROM src"), "");
  EXPECT_EQ(zorbel3_changes(db_), 2);
  EXPECT_EQ(rows("dst"), "1|'x'|1\n2|'y'|2\n5|'v'|5");
  EXPECT_EQ(checkIndexes("dst"), "");
  EXPECT_EQ(run("INSERT INTO dst SELECT * FROM src"), "error: UNIQUE constraint failed: dst.a");
  ASSERT_EQ(run("INSERT INTO plain VALUES(1, 'x', 1), (2, 'y', 2)"), "");
  for (int round = 0; round < 2; round++) {
    // Into the empty table the entries are copied, into the filled one the
    // rows are inserted one by one.
    ASSERT_EQ(run("INSERT INTO copy SELECT * FROM plain"), "");
    EXPECT_EQ(zorbel3_changes(db_), 2);
    EXPECT_EQ(checkIndexes("copy"), "");
  }
  EXPECT_EQ(run("SELECT count(*), count(DISTINCT rowid) FROM copy"), "4|4");
}

TEST_F(ChangeTest, OnePassLoops) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)", "CREATE INDEX tb ON t(b)"});
  ASSERT_EQ(run("INSERT INTO t VALUES(1, 1, 'a'), (2, 2, 'b'), (3, 3, 'c'), (4, 4, 'd'), "
                "(5, 5, 'e')"),
            "");
  // One row by its rowid: changed where the loop finds it, no row set.
  for (const char* sql : {"DELETE FROM t WHERE a = 5", "UPDATE t SET c = 'z' WHERE a = 5",
                          "DELETE FROM t WHERE b > 2", "UPDATE t SET c = 'z' WHERE b > 2"}) {
    const std::string listing = opcodes(db_, sql);
    EXPECT_FALSE(hasOpcode(listing, "RowSetAdd")) << sql << listing;
  }
  // A changed rowid, or a changed column of the index the loop reads,
  // collects the rows first.
  for (const char* sql :
       {"UPDATE t SET a = a + 10 WHERE b > 2", "UPDATE t SET b = b + 1 WHERE b > 2"}) {
    const std::string listing = opcodes(db_, sql);
    EXPECT_TRUE(hasOpcode(listing, "RowSetAdd")) << sql << listing;
  }
  ASSERT_EQ(run("UPDATE t SET b = b + 10 WHERE b > 2"), "");
  EXPECT_EQ(zorbel3_changes(db_), 3);
  ASSERT_EQ(run("UPDATE t SET c = 'z' WHERE b > 10"), "");
  EXPECT_EQ(zorbel3_changes(db_), 3);
  ASSERT_EQ(run("DELETE FROM t WHERE b > 13"), "");
  EXPECT_EQ(zorbel3_changes(db_), 2);
  ASSERT_EQ(run("DELETE FROM t WHERE a = 1"), "");
  EXPECT_EQ(rows("t"), "2|2|'b'\n3|13|'z'");
  EXPECT_EQ(checkIndexes("t"), "");
}

struct HookCall {
  int operation;
  std::string table;
  int64_t rowid;
};

void recordHookCall(void* arg, int operation, const char* /*database*/, const char* table,
                    zorbel3_int64 rowid) {
  static_cast<std::vector<HookCall>*>(arg)->push_back({operation, table, rowid});
}

std::string describe(const std::vector<HookCall>& calls) {
  std::string out;
  for (const HookCall& call : calls) {
    out +=
        std::to_string(call.operation) + " " + call.table + " " + std::to_string(call.rowid) + "; ";
  }
  return out;
}

TEST_F(ChangeTest, UpdateHookSeesEveryRowChanged) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)",
          "CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID"});
  std::vector<HookCall> calls;
  zorbel3_update_hook(db_, recordHookCall, &calls);
  ASSERT_EQ(run("INSERT INTO t VALUES(1, 'x'), (2, 'y')"), "");
  EXPECT_EQ(describe(calls), "18 t 1; 18 t 2; ");
  calls.clear();
  ASSERT_EQ(run("UPDATE t SET b = b || '!' WHERE a = 2"), "");
  EXPECT_EQ(describe(calls), "23 t 2; ");
  calls.clear();
  // The row a REPLACE removes is not reported; the row written is.
  ASSERT_EQ(run("INSERT OR REPLACE INTO t VALUES(3, 'x')"), "");
  EXPECT_EQ(describe(calls), "18 t 3; ");
  calls.clear();
  ASSERT_EQ(run("DELETE FROM t WHERE a = 2"), "");
  EXPECT_EQ(describe(calls), "9 t 2; ");
  calls.clear();
  // Neither rows emptied at once nor WITHOUT ROWID tables are reported.
  ASSERT_EQ(run("INSERT INTO w VALUES(1, 'a'); DELETE FROM t"), "");
  EXPECT_EQ(describe(calls), "");
  zorbel3_update_hook(db_, nullptr, nullptr);
}

// Rows written by trigger bodies and by foreign-key actions are rows like any
// other: the hook hears of each, in the order they change.
TEST_F(ChangeTest, UpdateHookSeesRowsChangedByTriggersAndCascades) {
  create({"CREATE TABLE p(id INTEGER PRIMARY KEY, u UNIQUE)",
          "CREATE TABLE c(id INTEGER PRIMARY KEY, pid REFERENCES p(id) ON DELETE CASCADE "
          "ON UPDATE SET NULL)",
          "CREATE TABLE log(x)",
          "CREATE TRIGGER p_ai AFTER INSERT ON p BEGIN INSERT INTO log VALUES(new.id); END",
          "CREATE TRIGGER c_bd BEFORE DELETE ON c BEGIN UPDATE log SET x = -x; END"});
  ASSERT_EQ(run("PRAGMA foreign_keys = 1"), "");
  std::vector<HookCall> calls;
  zorbel3_update_hook(db_, recordHookCall, &calls);
  ASSERT_EQ(run("INSERT INTO p VALUES(1, 'a')"), "");
  EXPECT_EQ(describe(calls), "18 p 1; 18 log 1; ");
  ASSERT_EQ(run("INSERT INTO c VALUES(5, 1), (6, 1)"), "");
  calls.clear();
  // The cascade deletes each child after its BEFORE DELETE trigger ran.
  ASSERT_EQ(run("DELETE FROM p WHERE id = 1"), "");
  EXPECT_EQ(describe(calls), "9 p 1; 23 log 1; 9 c 5; 23 log 1; 9 c 6; ");
  calls.clear();
  ASSERT_EQ(run("INSERT INTO p VALUES(2, 'b'); INSERT INTO c VALUES(7, 2)"), "");
  calls.clear();
  ASSERT_EQ(run("UPDATE p SET id = 3"), "");
  EXPECT_EQ(describe(calls), "23 p 3; 23 c 7; ");
  EXPECT_EQ(run("SELECT pid FROM c"), "NULL");
  zorbel3_update_hook(db_, nullptr, nullptr);
}

TEST_F(ChangeTest, ChangeCountsOnEveryPath) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)", "CREATE INDEX tb ON t(b)",
          "CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID"});
  const int before = zorbel3_total_changes(db_);
  ASSERT_EQ(run("INSERT INTO t VALUES(1, 'a'), (2, 'b'), (3, 'c')"), "");
  EXPECT_EQ(zorbel3_changes(db_), 3);
  // REPLACE counts the row written, not the row it removed.
  ASSERT_EQ(run("INSERT OR REPLACE INTO t VALUES(4, 'a')"), "");
  EXPECT_EQ(zorbel3_changes(db_), 1);
  ASSERT_EQ(run("UPDATE t SET b = b || b"), "");
  EXPECT_EQ(zorbel3_changes(db_), 3);
  ASSERT_EQ(run("DELETE FROM t WHERE a = 2"), "");
  EXPECT_EQ(zorbel3_changes(db_), 1);
  // The truncate shortcut counts the rows it removes although no row counter
  // is kept.
  ASSERT_EQ(run("DELETE FROM t"), "");
  EXPECT_EQ(zorbel3_changes(db_), 2);
  EXPECT_EQ(zorbel3_total_changes(db_) - before, 10);
  ASSERT_EQ(run("INSERT INTO w VALUES(1, 'a'), (2, 'b'), (3, 'c')"), "");
  EXPECT_EQ(zorbel3_changes(db_), 3);
  ASSERT_EQ(run("DELETE FROM w"), "");
  EXPECT_EQ(zorbel3_changes(db_), 3);
  EXPECT_EQ(rows("w"), "");
  // A failed statement counts what it leaves: nothing after ABORT, the rows
  // before the failure after FAIL; IGNORE counts the rows written.
  ASSERT_EQ(run("INSERT INTO t VALUES(1, 'a')"), "");
  EXPECT_NE(run("INSERT INTO t VALUES(2, 'b'), (3, 'a')"), "");
  EXPECT_EQ(zorbel3_changes(db_), 0);
  EXPECT_NE(run("INSERT OR FAIL INTO t VALUES(2, 'b'), (3, 'c'), (4, 'a')"), "");
  EXPECT_EQ(zorbel3_changes(db_), 2);
  ASSERT_EQ(run("INSERT OR IGNORE INTO t VALUES(5, 'a'), (6, 'f')"), "");
  EXPECT_EQ(zorbel3_changes(db_), 1);
  EXPECT_NE(run("UPDATE OR FAIL t SET b = CASE a WHEN 1 THEN 'q' ELSE 'f' END"), "");
  EXPECT_EQ(zorbel3_changes(db_), 1);
}

TEST_F(ChangeTest, TruncateClearsTheTableAndEveryIndex) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c)", "CREATE INDEX tc ON t(c)"});
  const std::string listing = opcodes(db_, "DELETE FROM t");
  EXPECT_TRUE(hasOpcode(listing, "Clear")) << listing;
  EXPECT_FALSE(hasOpcode(listing, "Delete")) << listing;
  ASSERT_EQ(run("INSERT INTO t VALUES(1, 'a', 1), (2, 'b', 2), (3, 'c', 3)"), "");
  ASSERT_EQ(run("DELETE FROM t"), "");
  EXPECT_EQ(zorbel3_changes(db_), 3);
  EXPECT_EQ(rows("t"), "");
  EXPECT_EQ(checkIndexes("t"), "");
  // The rows go one by one when the statement has a WHERE clause.
  EXPECT_TRUE(hasOpcode(opcodes(db_, "DELETE FROM t WHERE 1"), "Delete"));
}

TEST_F(ChangeTest, UpdateOfAnUnindexedColumnTouchesNoIndex) {
  create({"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c)", "CREATE INDEX tb ON t(b)"});
  const std::string listing = opcodes(db_, "UPDATE t SET c = 1");
  EXPECT_FALSE(hasOpcode(listing, "IdxInsert")) << listing;
  EXPECT_FALSE(hasOpcode(listing, "IdxDelete")) << listing;
  const std::string indexed = opcodes(db_, "UPDATE t SET b = 1");
  EXPECT_TRUE(hasOpcode(indexed, "IdxInsert")) << indexed;
  EXPECT_TRUE(hasOpcode(indexed, "IdxDelete")) << indexed;
}

}  // namespace
}  // namespace changetest
