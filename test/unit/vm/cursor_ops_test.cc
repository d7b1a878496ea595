// The cursor and record opcodes on real B-trees: rows written with
// NewRowid/MakeRecord/Insert and read back with Rewind/Column/Next; every
// kind of seek on tables and indexes; deferred seeks through an index;
// deletes, counts, rowid rules, pseudo and ephemeral cursors; and the header
// cache of Column.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/unit/vm/opcode_test_util.h"
#include "zorbel3/schema/schema.h"

namespace optest {
namespace {

using Rows = std::vector<std::string>;

class CursorOpsTest : public OpcodeTest {};

TEST_F(CursorOpsTest, RowsOfEveryTypeRoundTrip) {
  uint32_t root = createTree();
  std::string longText(3000, 'x');  // spills onto overflow pages
  insertRows(root, {{"i:1", "r:2.5", "t:abc", "b:00ff10", "n"},
                    {"i:-9223372036854775808", "r:-0.5", "t:", "b:", "i:0"},
                    {"i:127", "i:128", "t:" + longText, "i:1", "i:32768"}});
  Rows rows = scanTable(root, 5);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "INT:1|INT:1|REAL:2.5|TEXT:abc|BLOB:00ff10|NULL");
  EXPECT_EQ(rows[1], "INT:2|INT:-9223372036854775808|REAL:-0.5|TEXT:|BLOB:|INT:0");
  EXPECT_EQ(rows[2], "INT:3|INT:127|INT:128|TEXT:" + longText + "|INT:1|INT:32768");
}

// A record with fewer fields than the column asked for reads the P4 default
// (a column added later) or NULL.
TEST_F(CursorOpsTest, ColumnBeyondTheRecordReadsItsDefault) {
  uint32_t root = createTree();
  insertRows(root, {{"i:7"}});
  Program program(db_, 10);
  program.builder().cursorCount = 1;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
  zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(root), 0, 3);
  zorbel3VdbeAddOp1(v, OP_Rewind, 0);
  zorbel3VdbeAddOp3(v, OP_Column, 0, 0, 1);
  zorbel3VdbeAddOp3(v, OP_Column, 0, 1, 2);
  Mem* fallback = zorbel3ValueNew(db_);
  ASSERT_NE(fallback, nullptr);
  ASSERT_EQ(zorbel3VdbeMemSetStr(fallback, "dflt", -1, ZORBEL_UTF8, ZORBEL_STATIC), ZORBEL_OK);
  zorbel3VdbeAddOp4(v, OP_Column, 0, 2, 3, reinterpret_cast<char*>(fallback), P4_VALUE);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 3);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  Rows rows;
  EXPECT_EQ(runRows(program, 3, &rows), ZORBEL_DONE) << program.error();
  EXPECT_EQ(rows, Rows{"INT:7|NULL|TEXT:dflt"});
  commit();
}

// Reads the columns of each row in a scrambled order, twice: the cached
// header must serve columns below the parsed count and extend past it.
TEST_F(CursorOpsTest, HeaderCacheServesAnyColumnOrder) {
  uint32_t root = createTree();
  insertRows(root, {{"i:1", "t:a", "r:1.5", "n", "i:5"}, {"i:2", "t:bb", "r:2.5", "i:9", "n"}});
  Program program(db_, 20);
  program.builder().cursorCount = 1;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
  zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(root), 0, 5);
  int rewind = zorbel3VdbeAddOp1(v, OP_Rewind, 0);
  int top = zorbel3VdbeCurrentAddr(v);
  const int order[] = {3, 1, 4, 0, 2, 4, 0};
  for (int i = 0; i < 7; i++) zorbel3VdbeAddOp3(v, OP_Column, 0, order[i], 1 + i);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 7);
  zorbel3VdbeAddOp2(v, OP_Next, 0, top);
  zorbel3VdbeJumpHere(v, rewind);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  Rows rows;
  EXPECT_EQ(runRows(program, 7, &rows), ZORBEL_DONE) << program.error();
  EXPECT_EQ(rows, (Rows{"NULL|TEXT:a|INT:5|INT:1|REAL:1.5|INT:5|INT:1",
                        "INT:9|TEXT:bb|NULL|INT:2|REAL:2.5|NULL|INT:2"}));
  commit();
}

// Builds a table of rowids 1..5 and runs one table seek of `opcode` with
// `key`; returns the rowid found or "none".
class TableSeekTest : public OpcodeTest {
 protected:
  std::string seek(int opcode, const Value& key) {
    Program program(db_, 10);
    program.builder().cursorCount = 1;
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
    zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(root_), 0, 1);
    emitValue(v, key, 1);
    int seekAt = zorbel3VdbeAddOp3(v, opcode, 0, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Rowid, 0, 2);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    zorbel3VdbeLoadString(v, 2, "none");
    zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
    zorbel3VdbeChangeP2(v, seekAt, seekAt + 4);
    program.ready();
    Rows rows;
    EXPECT_EQ(runRows(program, 1, &rows), ZORBEL_DONE) << program.error();
    commit();
    return rows.empty() ? "?" : rows[0];
  }
  void SetUp() override {
    OpcodeTest::SetUp();
    root_ = createTree();
    insertRows(root_, {{"i:10"}, {"i:20"}, {"i:30"}, {"i:40"}, {"i:50"}});
  }
  uint32_t root_ = 0;
};

TEST_F(TableSeekTest, KeysOfEveryTypeAndOperator) {
  struct Case {
    int opcode;
    Value key;
    const char* expected;
  };
  const Case cases[] = {
      {OP_SeekGE, "i:3", "INT:3"},
      {OP_SeekGT, "i:3", "INT:4"},
      {OP_SeekLE, "i:3", "INT:3"},
      {OP_SeekLT, "i:3", "INT:2"},
      {OP_SeekGE, "r:4.5", "INT:5"},
      {OP_SeekGT, "r:5.0", "TEXT:none"},
      {OP_SeekLE, "r:4.5", "INT:4"},
      {OP_SeekLT, "r:4.5", "INT:4"},
      {OP_SeekGT, "r:-0.5", "INT:1"},
      {OP_SeekLE, "r:-0.5", "TEXT:none"},
      // Every rowid is below a text that is no number: nothing at or above
      // it, the last row below it.
      {OP_SeekGE, "t:abc", "TEXT:none"},
      {OP_SeekLT, "t:abc", "INT:5"},
      {OP_SeekLE, "t:abc", "INT:5"},
      {OP_SeekLT, "n", "TEXT:none"},
      {OP_SeekGE, "t:2", "INT:2"},
      {OP_SeekGE, "n", "TEXT:none"},
      {OP_SeekGE, "i:6", "TEXT:none"},
      {OP_SeekLT, "i:1", "TEXT:none"},
      {OP_SeekLE, "i:99", "INT:5"},
      {OP_SeekGE, "r:1e30", "TEXT:none"},
      {OP_SeekLE, "r:1e30", "INT:5"},
      {OP_SeekGE, "r:-1e30", "INT:1"},
      {OP_SeekRowid, "i:4", "INT:4"},
      {OP_SeekRowid, "t:4", "INT:4"},
      {OP_SeekRowid, "r:4.0", "INT:4"},
      {OP_SeekRowid, "r:4.5", "TEXT:none"},
      {OP_SeekRowid, "t:x", "TEXT:none"},
      {OP_NotExists, "i:9", "TEXT:none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(azName[c.opcode]) + " " + c.key);
    EXPECT_EQ(seek(c.opcode, c.key), c.expected);
  }
}

TEST_F(TableSeekTest, NotExistsWithoutJumpTargetReportsCorruption) {
  Program program(db_, 10);
  program.builder().cursorCount = 1;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
  zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(root_), 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 99, 1);
  zorbel3VdbeAddOp3(v, OP_NotExists, 0, 0, 1);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  EXPECT_EQ(program.run(), ZORBEL_ERROR);
  EXPECT_EQ(program->rc, ZORBEL_CORRUPT);
  EXPECT_EQ(program.error(), "database disk image is malformed");
  commit();
}

// Walks the table backwards with Last and Prev, and forwards from a seek.
TEST_F(TableSeekTest, LastPrevAndEmptyTables) {
  Program program(db_, 10);
  program.builder().cursorCount = 1;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
  zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(root_), 0, 1);
  int last = zorbel3VdbeAddOp1(v, OP_Last, 0);
  int top = zorbel3VdbeCurrentAddr(v);
  zorbel3VdbeAddOp3(v, OP_Column, 0, 0, 1);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  zorbel3VdbeAddOp2(v, OP_Prev, 0, top);
  zorbel3VdbeJumpHere(v, last);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  Rows rows;
  EXPECT_EQ(runRows(program, 1, &rows), ZORBEL_DONE);
  EXPECT_EQ(rows, (Rows{"INT:50", "INT:40", "INT:30", "INT:20", "INT:10"}));
  commit();

  uint32_t empty = createTree();
  EXPECT_TRUE(scanTable(empty, 1).empty());
  // Count on an empty table is 0, on the full one 5.
  Program count(db_, 10);
  count.builder().cursorCount = 1;
  v = count.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
  zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(empty), 0, 1);
  zorbel3VdbeAddOp2(v, OP_Count, 0, 1);
  zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(root_), 0, 1);
  zorbel3VdbeAddOp2(v, OP_Count, 0, 2);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 2);
  zorbel3VdbeAddOp0(v, OP_Halt);
  count.ready();
  rows.clear();
  EXPECT_EQ(runRows(count, 2, &rows), ZORBEL_DONE) << count.error();
  EXPECT_EQ(rows, Rows{"INT:0|INT:5"});
  commit();
}

// Deleting every other row while scanning with the keep-position flag, then
// counting the change and reading what is left.
TEST_F(TableSeekTest, DeleteWhileScanning) {
  Program program(db_, 10);
  program.builder().cursorCount = 1;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
  zorbel3VdbeAddOp4Int(v, OP_OpenWrite, 0, static_cast<int>(root_), 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 2, 2);
  int rewind = zorbel3VdbeAddOp1(v, OP_Rewind, 0);
  int top = zorbel3VdbeCurrentAddr(v);
  zorbel3VdbeAddOp2(v, OP_Rowid, 0, 1);
  zorbel3VdbeAddOp3(v, OP_Remainder, 2, 1, 3);  // r3 = rowid % 2
  int skip = zorbel3VdbeAddOp3(v, OP_IfNot, 3, 0, 0);
  zorbel3VdbeAddOp2(v, OP_Delete, 0, 0x01);
  zorbel3VdbeChangeP5(v, BTREE_SAVEPOSITION);
  zorbel3VdbeJumpHere(v, skip);
  zorbel3VdbeAddOp2(v, OP_Next, 0, top);
  zorbel3VdbeJumpHere(v, rewind);
  zorbel3VdbeAddOp0(v, OP_ResetCount);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  EXPECT_EQ(program.run(), ZORBEL_DONE) << program.error();
  commit();
  EXPECT_EQ(db_->changeCount, 3);
  EXPECT_EQ(scanTable(root_, 1), (Rows{"INT:2|INT:20", "INT:4|INT:40"}));
}

// A scan loop is checked for interrupts and the progress handler at every
// Next, whether or not it loops back.
int stopScan(void* arg) { return ++*static_cast<int*>(arg) >= 3 ? 1 : 0; }

TEST_F(TableSeekTest, NextChecksTheProgressHandler) {
  int calls = 0;
  zorbel3_progress_handler(db_, 4, stopScan, &calls);
  Program program(db_, 10);
  program.builder().cursorCount = 1;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
  zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(root_), 0, 1);
  int rewind = zorbel3VdbeAddOp1(v, OP_Rewind, 0);
  int top = zorbel3VdbeAddOp3(v, OP_Column, 0, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Next, 0, top);
  zorbel3VdbeJumpHere(v, rewind);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  EXPECT_EQ(program.run(), ZORBEL_ERROR);
  EXPECT_EQ(program->rc, ZORBEL_INTERRUPT);
  EXPECT_EQ(calls, 3);
  zorbel3_progress_handler(db_, 0, nullptr, nullptr);
  commit();
}

// NewRowid: the next after the largest; random once the largest rowid is
// taken, and ZORBEL_FULL with an autoincrement register.
TEST_F(CursorOpsTest, NewRowidRules) {
  uint32_t root = createTree();
  auto newRowid = [&](int64_t insertFirst, bool autoincrement, int64_t autoValue, int* rc) {
    Program program(db_, 10);
    program.builder().cursorCount = 1;
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
    zorbel3VdbeAddOp4Int(v, OP_OpenWrite, 0, static_cast<int>(root), 0, 1);
    if (insertFirst != 0) {
      zorbel3VdbeAddOp4Dup8(v, OP_Int64, 0, 1, 0, &insertFirst, P4_INT64_VALUE);
      zorbel3VdbeAddOp3(v, OP_MakeRecord, 1, 1, 2);
      zorbel3VdbeAddOp3(v, OP_Insert, 0, 2, 1);
    }
    zorbel3VdbeAddOp4Dup8(v, OP_Int64, 0, 5, 0, &autoValue, P4_INT64_VALUE);
    zorbel3VdbeAddOp3(v, OP_NewRowid, 0, 3, autoincrement ? 5 : 0);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 3, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    *rc = program.run();
    int64_t value = *rc == ZORBEL_ROW ? program.reg(3)->value.intValue : 0;
    if (*rc == ZORBEL_ERROR) *rc = program->rc;
    commit();
    return value;
  };
  int rc = 0;
  EXPECT_EQ(newRowid(0, false, 0, &rc), 1) << "an empty table starts at 1";
  EXPECT_EQ(newRowid(41, false, 0, &rc), 42);
  EXPECT_EQ(newRowid(0, true, 100, &rc), 101) << "autoincrement stays above its mark";
  EXPECT_EQ(newRowid(0, true, 5, &rc), 42);
  int64_t random = newRowid(INT64_MAX, false, 0, &rc);
  EXPECT_EQ(rc, ZORBEL_ROW);
  EXPECT_GT(random, 0);
  EXPECT_LE(random, int64_t{1} << 62);
  newRowid(0, true, 5, &rc);
  EXPECT_EQ(rc, ZORBEL_FULL) << "autoincrement after the largest rowid";
  newRowid(0, true, INT64_MAX, &rc);
  EXPECT_EQ(rc, ZORBEL_FULL);
}

// An index of (text, rowid) entries: seeks with an unpacked key, the range
// loop with IdxGT, IdxRowid, a deferred seek of the table through the index
// with a column read from the index, Found, NotFound and NoConflict.
class IndexOpsTest : public OpcodeTest {
 protected:
  void SetUp() override {
    OpcodeTest::SetUp();
    keyInfo_ = zorbel3KeyInfoAlloc(db_, 1, 1);
    ASSERT_NE(keyInfo_, nullptr);
    table_ = createTree();
    index_ = createTree(true);
    insertRows(table_, {{"t:pear", "i:1"},
                        {"t:apple", "i:2"},
                        {"t:fig", "i:3"},
                        {"t:kiwi", "i:4"},
                        {"t:date", "i:5"}});
    // The index holds (name, rowid) for every row.
    Program program(db_, 20);
    program.builder().cursorCount = 2;
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
    zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(table_), 0, 2);
    zorbel3VdbeAddOp4(v, OP_OpenWrite, 1, static_cast<int>(index_), 0,
                      reinterpret_cast<char*>(zorbel3KeyInfoRef(keyInfo_)), P4_KEY_INFO);
    int rewind = zorbel3VdbeAddOp1(v, OP_Rewind, 0);
    int top = zorbel3VdbeCurrentAddr(v);
    zorbel3VdbeAddOp3(v, OP_Column, 0, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Rowid, 0, 2);
    zorbel3VdbeAddOp3(v, OP_MakeRecord, 1, 2, 3);
    zorbel3VdbeAddOp4Int(v, OP_IdxInsert, 1, 3, 1, 2);
    zorbel3VdbeAddOp2(v, OP_Next, 0, top);
    zorbel3VdbeJumpHere(v, rewind);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    ASSERT_EQ(program.run(), ZORBEL_DONE) << program.error();
    commit();
  }
  void TearDown() override {
    zorbel3KeyInfoUnref(keyInfo_);
    OpcodeTest::TearDown();
  }
  // Opens cursor 0 on the table and 1 on the index (read).
  void openBoth(Vdbe* v) {
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
    zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(table_), 0, 2);
    zorbel3VdbeAddOp4(v, OP_OpenRead, 1, static_cast<int>(index_), 0,
                      reinterpret_cast<char*>(zorbel3KeyInfoRef(keyInfo_)), P4_KEY_INFO);
  }
  KeyInfo* keyInfo_ = nullptr;
  uint32_t table_ = 0;
  uint32_t index_ = 0;
};

TEST_F(IndexOpsTest, RangeScanWithDeferredSeek) {
  // SELECT name, number FROM t WHERE name >= 'date' AND name <= 'kiwi'
  // through the index; the name comes from the index (map), the number from
  // the table once the deferred seek completes.
  Program program(db_, 20);
  program.builder().cursorCount = 2;
  Vdbe* v = program.get();
  openBoth(v);
  zorbel3VdbeLoadString(v, 5, "date");
  zorbel3VdbeLoadString(v, 6, "kiwi");
  int seek = zorbel3VdbeAddOp4Int(v, OP_SeekGE, 1, 0, 5, 1);
  int top = zorbel3VdbeCurrentAddr(v);
  int end = zorbel3VdbeAddOp4Int(v, OP_IdxGT, 1, 0, 6, 1);
  auto* map = static_cast<int*>(zorbel3DbMallocRaw(db_, 3 * sizeof(int)));
  ASSERT_NE(map, nullptr);
  map[0] = 2;
  map[1] = 1;  // table column 0 is index column 0
  map[2] = 0;
  zorbel3VdbeAddOp4(v, OP_Seek, 1, 0, 0, reinterpret_cast<char*>(map), P4_INT_ARRAY);
  zorbel3VdbeAddOp3(v, OP_Column, 0, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Rowid, 0, 2);
  zorbel3VdbeAddOp3(v, OP_Column, 0, 1, 3);
  zorbel3VdbeAddOp2(v, OP_IdxRowid, 1, 4);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 4);
  zorbel3VdbeAddOp2(v, OP_Next, 1, top);
  zorbel3VdbeJumpHere(v, seek);
  zorbel3VdbeJumpHere(v, end);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  Rows rows;
  EXPECT_EQ(runRows(program, 4, &rows), ZORBEL_DONE) << program.error();
  EXPECT_EQ(rows, (Rows{"TEXT:date|INT:5|INT:5|INT:5", "TEXT:fig|INT:3|INT:3|INT:3",
                        "TEXT:kiwi|INT:4|INT:4|INT:4"}));
  commit();
}

TEST_F(IndexOpsTest, IndexSeeksAndComparisons) {
  struct Case {
    int opcode;
    const char* key;
    const char* expected;  // IdxRowid of the entry found, or none
  };
  const Case cases[] = {
      {OP_SeekGE, "fig", "INT:3"}, {OP_SeekGT, "fig", "INT:4"}, {OP_SeekLE, "fig", "INT:3"},
      {OP_SeekLT, "fig", "INT:5"}, {OP_SeekGE, "g", "INT:4"},   {OP_SeekLT, "apple", "none"},
      {OP_SeekGT, "pear", "none"}, {OP_SeekLE, "zzz", "INT:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(azName[c.opcode]) + " " + c.key);
    Program program(db_, 20);
    program.builder().cursorCount = 2;
    Vdbe* v = program.get();
    openBoth(v);
    zorbel3VdbeLoadString(v, 5, c.key);
    int seek = zorbel3VdbeAddOp4Int(v, c.opcode, 1, 0, 5, 1);
    zorbel3VdbeAddOp2(v, OP_IdxRowid, 1, 1);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    zorbel3VdbeJumpHere(v, seek);
    zorbel3VdbeLoadString(v, 1, "none");
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    program.ready();
    Rows rows;
    EXPECT_EQ(runRows(program, 1, &rows), ZORBEL_DONE) << program.error();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], std::string(c.expected) == "none" ? "TEXT:none" : c.expected);
    commit();
  }
}

// An index entry whose row is gone: the deferred seek finds no row and the
// column read reports corruption.
TEST_F(IndexOpsTest, DeferredSeekToAMissingRowIsCorrupt) {
  Program remove(db_, 10);
  remove.builder().cursorCount = 1;
  Vdbe* v = remove.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
  zorbel3VdbeAddOp4Int(v, OP_OpenWrite, 0, static_cast<int>(table_), 0, 2);
  zorbel3VdbeAddOp2(v, OP_Integer, 2, 1);  // apple's row
  zorbel3VdbeAddOp3(v, OP_NotExists, 0, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Delete, 0, 0);
  zorbel3VdbeAddOp0(v, OP_Halt);
  remove.ready();
  ASSERT_EQ(remove.run(), ZORBEL_DONE) << remove.error();
  commit();

  Program program(db_, 20);
  program.builder().cursorCount = 2;
  v = program.get();
  openBoth(v);
  zorbel3VdbeAddOp1(v, OP_Rewind, 1);  // apple, the first entry
  zorbel3VdbeAddOp3(v, OP_Seek, 1, 0, 0);
  zorbel3VdbeAddOp2(v, OP_Rowid, 0, 1);  // the target, without a seek
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  zorbel3VdbeAddOp3(v, OP_Column, 0, 1, 2);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  ASSERT_EQ(program.run(), ZORBEL_ROW) << program.error();
  EXPECT_EQ(describe(program.reg(1)), "INT:2");
  EXPECT_EQ(program.run(), ZORBEL_ERROR);
  EXPECT_EQ(program->rc, ZORBEL_CORRUPT);
  commit();
}

// An equality seek on a cursor with the equality hint jumps at once when no
// entry is equal and otherwise skips the range check that follows.
TEST_F(IndexOpsTest, EqualitySeekHint) {
  for (const char* key : {"fig", "figs"}) {
    SCOPED_TRACE(key);
    Program program(db_, 20);
    program.builder().cursorCount = 2;
    Vdbe* v = program.get();
    openBoth(v);
    zorbel3VdbeChangeP5(v, 0x02);  // the index cursor's equality hint
    zorbel3VdbeLoadString(v, 5, key);
    int seek = zorbel3VdbeAddOp4Int(v, OP_SeekGE, 1, 0, 5, 1);
    // Skipped by the hint: jumping would report "missed".
    int check = zorbel3VdbeAddOp4Int(v, OP_IdxGT, 1, 0, 5, 1);
    zorbel3VdbeAddOp2(v, OP_IdxRowid, 1, 1);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    zorbel3VdbeJumpHere(v, seek);
    zorbel3VdbeJumpHere(v, check);
    zorbel3VdbeLoadString(v, 1, "missed");
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    program.ready();
    Rows rows;
    EXPECT_EQ(runRows(program, 1, &rows), ZORBEL_DONE) << program.error();
    EXPECT_EQ(rows, Rows{std::string(key) == "fig" ? "INT:3" : "TEXT:missed"});
    commit();
  }
}

TEST_F(IndexOpsTest, FoundNotFoundAndNoConflict) {
  struct Case {
    int opcode;
    Value key;
    bool packed;  // the key as one record instead of registers
    bool jumps;
  };
  const Case cases[] = {
      {OP_Found, "t:kiwi", false, true},       {OP_Found, "t:lime", false, false},
      {OP_NotFound, "t:kiwi", false, false},   {OP_NotFound, "t:lime", false, true},
      {OP_NoConflict, "t:kiwi", false, false}, {OP_NoConflict, "t:lime", false, true},
      {OP_NoConflict, "n", false, true},       {OP_Found, "t:fig", true, true},
      {OP_NotFound, "t:figs", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(azName[c.opcode]) + " " + c.key + (c.packed ? " packed" : ""));
    Program program(db_, 20);
    program.builder().cursorCount = 2;
    Vdbe* v = program.get();
    openBoth(v);
    emitValue(v, c.key, 5);
    int test;
    if (c.packed) {
      zorbel3VdbeAddOp3(v, OP_MakeRecord, 5, 1, 6);
      test = zorbel3VdbeAddOp4Int(v, c.opcode, 1, 0, 6, 0);
    } else {
      test = zorbel3VdbeAddOp4Int(v, c.opcode, 1, 0, 5, 1);
    }
    zorbel3VdbeAddOp2(v, OP_Integer, 0, 1);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    zorbel3VdbeJumpHere(v, test);
    zorbel3VdbeAddOp2(v, OP_Integer, 1, 1);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    program.ready();
    Rows rows;
    EXPECT_EQ(runRows(program, 1, &rows), ZORBEL_DONE) << program.error();
    EXPECT_EQ(rows, Rows{c.jumps ? "INT:1" : "INT:0"});
    commit();
  }
}

// IdxDelete removes exactly the entry of the key; a missing key is no error.
TEST_F(IndexOpsTest, IdxDeleteRemovesTheEntry) {
  Program program(db_, 20);
  program.builder().cursorCount = 2;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
  zorbel3VdbeAddOp4(v, OP_OpenWrite, 1, static_cast<int>(index_), 0,
                    reinterpret_cast<char*>(zorbel3KeyInfoRef(keyInfo_)), P4_KEY_INFO);
  zorbel3VdbeLoadString(v, 1, "fig");
  zorbel3VdbeAddOp2(v, OP_Integer, 3, 2);
  zorbel3VdbeAddOp3(v, OP_IdxDelete, 1, 1, 2);
  zorbel3VdbeLoadString(v, 1, "nothing");
  zorbel3VdbeAddOp3(v, OP_IdxDelete, 1, 1, 2);
  zorbel3VdbeAddOp2(v, OP_Count, 1, 3);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 3, 1);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  Rows rows;
  EXPECT_EQ(runRows(program, 1, &rows), ZORBEL_DONE) << program.error();
  EXPECT_EQ(rows, Rows{"INT:4"});
  commit();
}

// A pseudo cursor reads the record in its register; Sequence counts; a null
// row reads NULL; RowData copies the whole payload.
TEST_F(CursorOpsTest, PseudoCursorSequenceNullRowAndRowData) {
  uint32_t root = createTree();
  insertRows(root, {{"i:5", "t:five"}});
  Program program(db_, 20);
  program.builder().cursorCount = 2;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
  zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(root), 0, 2);
  zorbel3VdbeAddOp1(v, OP_Rewind, 0);
  zorbel3VdbeAddOp3(v, OP_RowData, 0, 10, 0);
  zorbel3VdbeAddOp3(v, OP_OpenPseudo, 1, 10, 2);
  zorbel3VdbeAddOp3(v, OP_Column, 1, 1, 1);
  zorbel3VdbeAddOp3(v, OP_Column, 1, 0, 2);
  zorbel3VdbeAddOp2(v, OP_Sequence, 0, 3);
  zorbel3VdbeAddOp2(v, OP_Sequence, 0, 4);
  zorbel3VdbeAddOp1(v, OP_NullRow, 0);
  zorbel3VdbeAddOp3(v, OP_Column, 0, 0, 5);
  zorbel3VdbeAddOp2(v, OP_Rowid, 0, 6);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 6);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  Rows rows;
  EXPECT_EQ(runRows(program, 6, &rows), ZORBEL_DONE) << program.error();
  EXPECT_EQ(rows, Rows{"TEXT:five|INT:5|INT:0|INT:1|NULL|NULL"});
  commit();
}

// Ephemeral tables of both kinds: an index-like one that keeps records in
// key order, and a table of rowids; SequenceTest jumps only the first time.
TEST_F(CursorOpsTest, EphemeralTables) {
  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db_, 1, 0);
  ASSERT_NE(keyInfo, nullptr);
  Program program(db_, 20);
  program.builder().cursorCount = 2;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp4(v, OP_OpenEphemeral, 0, 1, 0, reinterpret_cast<char*>(keyInfo), P4_KEY_INFO);
  zorbel3VdbeAddOp2(v, OP_OpenEphemeral, 1, 1);
  for (const char* word : {"cherry", "apple", "banana"}) {
    zorbel3VdbeLoadString(v, 1, word);
    zorbel3VdbeAddOp3(v, OP_MakeRecord, 1, 1, 2);
    zorbel3VdbeAddOp4Int(v, OP_IdxInsert, 0, 2, 1, 1);
    zorbel3VdbeAddOp2(v, OP_NewRowid, 1, 3);
    zorbel3VdbeAddOp3(v, OP_Insert, 1, 2, 3);
  }
  int first = zorbel3VdbeAddOp2(v, OP_SequenceTest, 1, 0);
  zorbel3VdbeAddOp2(v, OP_Halt, ZORBEL_INTERNAL, 0);
  zorbel3VdbeJumpHere(v, first);
  int again = zorbel3VdbeAddOp2(v, OP_SequenceTest, 1, 0);
  int rewind = zorbel3VdbeAddOp1(v, OP_Rewind, 0);
  int top = zorbel3VdbeCurrentAddr(v);
  zorbel3VdbeAddOp3(v, OP_Column, 0, 0, 1);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  zorbel3VdbeAddOp2(v, OP_Next, 0, top);
  zorbel3VdbeJumpHere(v, rewind);
  zorbel3VdbeAddOp2(v, OP_Count, 1, 4);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 4, 1);
  zorbel3VdbeAddOp1(v, OP_ResetSorter, 1);
  zorbel3VdbeAddOp2(v, OP_Count, 1, 4);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 4, 1);
  zorbel3VdbeAddOp0(v, OP_Halt);
  zorbel3VdbeJumpHere(v, again);
  zorbel3VdbeAddOp2(v, OP_Halt, ZORBEL_INTERNAL, 0);
  program.ready();
  Rows rows;
  EXPECT_EQ(runRows(program, 1, &rows), ZORBEL_DONE) << program.error();
  EXPECT_EQ(rows, (Rows{"TEXT:apple", "TEXT:banana", "TEXT:cherry", "INT:3", "INT:0"}));
}

// length() and typeof() arguments of fields on overflow pages are answered
// from the header alone: the blob comes back as a zero-blob of its length.
TEST_F(CursorOpsTest, LengthAndTypeofArgumentsSkipOverflowReads) {
  uint32_t root = createTree();
  std::string hex;
  for (int i = 0; i < 5000; i++) hex += "ab";
  insertRows(root, {{"b:" + hex, "t:" + std::string(4000, 'q'), "i:77"}});
  Program program(db_, 20);
  program.builder().cursorCount = 1;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
  zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(root), 0, 3);
  zorbel3VdbeAddOp1(v, OP_Rewind, 0);
  zorbel3VdbeAddOp3(v, OP_Column, 0, 0, 1);
  zorbel3VdbeChangeP5(v, 0x40);  // length() of a blob
  zorbel3VdbeAddOp3(v, OP_Column, 0, 1, 2);
  zorbel3VdbeChangeP5(v, 0x80);  // typeof() of a text
  zorbel3VdbeAddOp3(v, OP_Column, 0, 2, 3);
  zorbel3VdbeChangeP5(v, 0x80);  // typeof() of an integer past the page
  zorbel3VdbeAddOp3(v, OP_Column, 0, 1, 4);
  zorbel3VdbeChangeP5(v, 0x40);  // length() of a text reads it
  zorbel3VdbeAddOp3(v, OP_Column, 0, 0, 5);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 5);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  ASSERT_EQ(program.run(), ZORBEL_ROW) << program.error();
  EXPECT_EQ(program.reg(1)->flags & (CELL_BLOB | CELL_ZERO_TAIL), CELL_BLOB | CELL_ZERO_TAIL);
  EXPECT_EQ(zorbel3ValueBytes(program.reg(1), ZORBEL_UTF8), 5000);
  EXPECT_NE(program.reg(2)->flags & CELL_TEXT, 0);
  EXPECT_NE(program.reg(3)->flags & CELL_INT, 0);
  EXPECT_TRUE(describe(program.reg(4)) == "TEXT:" + std::string(4000, 'q'));
  EXPECT_EQ(program.reg(5)->byteCount, 5000);
  EXPECT_EQ(static_cast<unsigned char>(program.reg(5)->text[4999]), 0xab);
  EXPECT_EQ(program.run(), ZORBEL_DONE);
  commit();
}

// The update hook hears of every counted change of a table named in P4:
// inserts, updates (P5 0x04) and deletes, but not the deletes of a table
// without rowid; IdxInsert never calls it.
struct HookLog {
  std::vector<std::string> calls;
};
void recordChange(void* arg, int operation, const char* database, const char* table,
                  zorbel3_int64 rowid) {
  static_cast<HookLog*>(arg)->calls.push_back(std::to_string(operation) + " " + database + "." +
                                              table + " " + std::to_string(rowid));
}

TEST_F(CursorOpsTest, UpdateHookHearsOfTableChanges) {
  uint32_t root = createTree();
  HookLog log;
  zorbel3_update_hook(db_, recordChange, &log);
  Table table{};
  table.name = const_cast<char*>("t1");
  Table withoutRowid{};
  withoutRowid.name = const_cast<char*>("w1");
  withoutRowid.flags = kTableWithoutRowid;
  Program program(db_, 10);
  program.builder().cursorCount = 1;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
  zorbel3VdbeAddOp4Int(v, OP_OpenWrite, 0, static_cast<int>(root), 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 9, 1);
  zorbel3VdbeAddOp3(v, OP_MakeRecord, 1, 1, 2);
  zorbel3VdbeAddOp4(v, OP_InsertInt, 0, 2, 7, reinterpret_cast<char*>(&table), P4_TABLE_DEF);
  zorbel3VdbeChangeP5(v, 0x01 | 0x20);
  zorbel3VdbeAddOp4(v, OP_InsertInt, 0, 2, 7, reinterpret_cast<char*>(&table), P4_TABLE_DEF);
  zorbel3VdbeChangeP5(v, 0x01 | 0x04);
  zorbel3VdbeAddOp2(v, OP_Integer, 7, 3);
  zorbel3VdbeAddOp3(v, OP_NotExists, 0, 0, 3);
  zorbel3VdbeAddOp4(v, OP_Delete, 0, 0x01, 0, reinterpret_cast<char*>(&withoutRowid), P4_TABLE_DEF);
  zorbel3VdbeAddOp4(v, OP_InsertInt, 0, 2, 8, reinterpret_cast<char*>(&table), P4_TABLE_DEF);
  zorbel3VdbeAddOp2(v, OP_Integer, 8, 3);
  zorbel3VdbeAddOp3(v, OP_NotExists, 0, 0, 3);
  zorbel3VdbeAddOp4(v, OP_Delete, 0, 0x01, 0, reinterpret_cast<char*>(&table), P4_TABLE_DEF);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  EXPECT_EQ(program.run(), ZORBEL_DONE) << program.error();
  EXPECT_EQ(db_->lastRowid, 7);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"18 main.t1 7", "23 main.t1 7", "18 main.t1 8",
                                                 "9 main.t1 8"}));
  zorbel3_update_hook(db_, nullptr, nullptr);
  commit();
}

}  // namespace
}  // namespace optest
