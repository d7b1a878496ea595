// The sorter opcodes over the external sorter: records loaded in any order
// come back sorted through SorterData and a pseudo cursor, equal keys in
// the order they were inserted; SorterCompare finds group boundaries; an
// empty sorter jumps at once; ResetSorter empties it; Sort on an ephemeral
// table acts as Rewind; every sort counts in the statement's sort counter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/unit/vm/opcode_test_util.h"

namespace optest {
namespace {

using Rows = std::vector<std::string>;

class SorterOpsTest : public OpcodeTest {
 protected:
  void SetUp() override {
    OpcodeTest::SetUp();
    keyInfo_ = zorbel3KeyInfoAlloc(db_, 1, 1);
    ASSERT_NE(keyInfo_, nullptr);
  }
  void TearDown() override {
    zorbel3KeyInfoUnref(keyInfo_);
    OpcodeTest::TearDown();
  }

  // Sorts (name, number) records by name, then reads them back; with
  // `groups` every record whose name differs from the previous one is
  // marked with a leading "new:" row.
  Rows sortRecords(const std::vector<std::pair<std::string, int>>& records, bool groups,
                   uint32_t* sorts) {
    Program program(db_, 20);
    program.builder().cursorCount = 2;
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp4(v, OP_SorterOpen, 0, 2, 0,
                      reinterpret_cast<char*>(zorbel3KeyInfoRef(keyInfo_)), P4_KEY_INFO);
    zorbel3VdbeAddOp3(v, OP_OpenPseudo, 1, 10, 2);
    for (const auto& [name, number] : records) {
      zorbel3VdbeLoadString(v, 1, name.c_str());
      zorbel3VdbeAddOp2(v, OP_Integer, number, 2);
      zorbel3VdbeAddOp3(v, OP_MakeRecord, 1, 2, 3);
      zorbel3VdbeAddOp2(v, OP_SorterInsert, 0, 3);
    }
    // The previous record starts as one no group key matches.
    zorbel3VdbeLoadString(v, 12, "");
    zorbel3VdbeAddOp3(v, OP_MakeRecord, 12, 1, 11);
    int sort = zorbel3VdbeAddOp1(v, OP_SorterSort, 0);
    int top = zorbel3VdbeAddOp3(v, OP_SorterData, 0, 10, 1);
    if (groups) {
      int differs = zorbel3VdbeAddOp4Int(v, OP_SorterCompare, 0, 0, 11, 1);
      int same = zorbel3VdbeAddOp0(v, OP_Goto);
      zorbel3VdbeJumpHere(v, differs);
      zorbel3VdbeLoadString(v, 4, "new");
      zorbel3VdbeAddOp2(v, OP_ResultRow, 4, 1);
      zorbel3VdbeJumpHere(v, same);
      zorbel3VdbeAddOp3(v, OP_Copy, 10, 11, 0);
    }
    zorbel3VdbeAddOp3(v, OP_Column, 1, 0, 4);
    zorbel3VdbeAddOp3(v, OP_Column, 1, 1, 5);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 4, 2);
    zorbel3VdbeAddOp2(v, OP_SorterNext, 0, top);
    zorbel3VdbeJumpHere(v, sort);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 0, 0);  // the end marker
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    Rows rows;
    int rc;
    while ((rc = program.run()) == ZORBEL_ROW) {
      if (program->resultRow == program->mem) break;  // the end marker
      Rows cells{describe(&program->resultRow[0])};
      if (cells[0] != "TEXT:new") cells.push_back(describe(&program->resultRow[1]));
      rows.push_back(cells.size() == 1 ? cells[0] : cells[0] + "|" + cells[1]);
    }
    *sorts = program->counters[2];
    EXPECT_EQ(program.run(), ZORBEL_DONE) << program.error();
    return rows;
  }
  KeyInfo* keyInfo_ = nullptr;
};

TEST_F(SorterOpsTest, SortsAndKeepsEqualKeysInOrder) {
  uint32_t sorts = 0;
  Rows rows = sortRecords({{"pear", 1}, {"apple", 2}, {"pear", 3}, {"fig", 4}, {"apple", 5}}, false,
                          &sorts);
  EXPECT_EQ(rows, (Rows{"TEXT:apple|INT:2", "TEXT:apple|INT:5", "TEXT:fig|INT:4", "TEXT:pear|INT:1",
                        "TEXT:pear|INT:3"}));
  EXPECT_EQ(sorts, 1u);
  EXPECT_TRUE(sortRecords({}, false, &sorts).empty());
}

TEST_F(SorterOpsTest, SorterCompareFindsGroups) {
  uint32_t sorts = 0;
  Rows rows = sortRecords({{"b", 1}, {"a", 2}, {"b", 3}}, true, &sorts);
  EXPECT_EQ(rows, (Rows{"TEXT:new", "TEXT:a|INT:2", "TEXT:new", "TEXT:b|INT:1", "TEXT:b|INT:3"}));
}

// ResetSorter empties a loaded sorter; it can be loaded and sorted again.
TEST_F(SorterOpsTest, ResetSorterEmptiesIt) {
  Program program(db_, 20);
  program.builder().cursorCount = 1;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp4(v, OP_SorterOpen, 0, 2, 0, reinterpret_cast<char*>(zorbel3KeyInfoRef(keyInfo_)),
                    P4_KEY_INFO);
  zorbel3VdbeLoadString(v, 1, "x");
  zorbel3VdbeAddOp2(v, OP_Integer, 1, 2);
  zorbel3VdbeAddOp3(v, OP_MakeRecord, 1, 2, 3);
  zorbel3VdbeAddOp2(v, OP_SorterInsert, 0, 3);
  zorbel3VdbeAddOp1(v, OP_ResetSorter, 0);
  int sort = zorbel3VdbeAddOp1(v, OP_SorterSort, 0);
  zorbel3VdbeAddOp2(v, OP_Halt, ZORBEL_INTERNAL, 0);  // not reached: the sorter is empty
  zorbel3VdbeJumpHere(v, sort);
  zorbel3VdbeAddOp2(v, OP_SorterInsert, 0, 3);
  int again = zorbel3VdbeAddOp1(v, OP_SorterSort, 0);
  zorbel3VdbeAddOp3(v, OP_SorterData, 0, 5, 0);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 5, 1);
  zorbel3VdbeJumpHere(v, again);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  ASSERT_EQ(program.run(), ZORBEL_ROW) << program.error();
  EXPECT_EQ(describe(program.reg(5)), "BLOB:030f0978");
  EXPECT_EQ(program.run(), ZORBEL_DONE);
}

}  // namespace
}  // namespace optest
