// Shared fixture for the cursor, record, transaction and sub-program opcode
// tests: programs built with the builder and run against the connection's
// real main B-tree, with helpers that load values into registers, create
// trees, insert rows and read every row of a tree back as text.
//
// The statement interface does not commit yet, so the helpers commit the
// main database's transaction themselves after a writing program.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test/unit/vm/vdbe_test_util.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/vm/vdbe_cursor.h"

namespace optest {

using vdbetest::describe;
using vdbetest::Program;

// A value to load into a register: "i:5", "r:4.5", "t:abc", "b:0aff" (hex)
// or "n" (NULL).
using Value = std::string;

// Emits the instruction that loads `value` into register `reg`.
inline void emitValue(Vdbe* v, const Value& value, int reg) {
  const std::string body = value.size() > 2 ? value.substr(2) : "";
  switch (value[0]) {
    case 'i': {
      int64_t integer = std::stoll(body);
      zorbel3VdbeAddOp4Dup8(v, OP_Int64, 0, reg, 0, &integer, P4_INT64_VALUE);
      break;
    }
    case 'r': {
      double real = std::stod(body);
      zorbel3VdbeAddOp4Dup8(v, OP_Real, 0, reg, 0, &real, P4_REAL_VALUE);
      break;
    }
    case 't':
      zorbel3VdbeLoadString(v, reg, body.c_str());
      break;
    case 'b': {
      std::string bytes;
      for (size_t i = 0; i + 1 < body.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(body.substr(i, 2), nullptr, 16)));
      }
      int address = zorbel3VdbeAddOp2(v, OP_Blob, static_cast<int>(bytes.size()), reg);
      // The program owns a copy of the bytes.
      zorbel3VdbeChangeP4(v, address, bytes.data(), static_cast<int>(bytes.size()));
      break;
    }
    default:
      zorbel3VdbeAddOp2(v, OP_Null, 0, reg);
      break;
  }
}

class OpcodeTest : public vdbetest::VdbeTest {
 protected:
  Btree* mainBtree() { return db_->dbs[0].btree; }

  // Commits the main database's transaction (the statement interface's job
  // once it exists).
  void commit() {
    if (zorbel3BtreeTxnState(mainBtree()) != TRANS_NONE) {
      ASSERT_EQ(zorbel3BtreeCommit(mainBtree()), ZORBEL_OK);
    }
  }

  // Runs `program` to its end; each result row of `columns` cells becomes
  // their descriptions joined with "|". Returns the last result code.
  static int runRows(Program& program, int columns, std::vector<std::string>* rows) {
    int rc;
    while ((rc = program.run()) == ZORBEL_ROW) {
      std::string row;
      for (int i = 0; i < columns; i++) {
        if (i > 0) row += "|";
        row += describe(&program->resultRow[i]);
      }
      rows->push_back(row);
    }
    return rc;
  }

  // Creates a table (or index) tree in the main database and commits.
  uint32_t createTree(bool index = false) {
    Program program(db_);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
    zorbel3VdbeAddOp2(v, index ? OP_CreateIndex : OP_CreateTable, 0, 1);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    EXPECT_EQ(program.run(), ZORBEL_ROW);
    auto root = static_cast<uint32_t>(program.reg(1)->value.intValue);
    EXPECT_EQ(program.run(), ZORBEL_DONE);
    commit();
    return root;
  }

  // Appends every row of `rows` to table `root` with new rowids (values in
  // registers 1..n, the record in 30, the rowid in 31) and commits.
  void insertRows(uint32_t root, const std::vector<std::vector<Value>>& rows) {
    Program program(db_, 40);
    program.builder().cursorCount = 1;
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
    zorbel3VdbeAddOp4Int(v, OP_OpenWrite, 0, static_cast<int>(root), 0, 8);
    for (const auto& row : rows) {
      int count = static_cast<int>(row.size());
      for (int i = 0; i < count; i++) emitValue(v, row[i], 1 + i);
      zorbel3VdbeAddOp2(v, OP_NewRowid, 0, 31);
      zorbel3VdbeAddOp3(v, OP_MakeRecord, 1, count, 30);
      zorbel3VdbeAddOp3(v, OP_Insert, 0, 30, 31);
      zorbel3VdbeChangeP5(v, 0x01);
    }
    zorbel3VdbeAddOp1(v, OP_Close, 0);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    ASSERT_EQ(program.run(), ZORBEL_DONE) << program.error();
    commit();
  }

  // Reads every row of table `root` with `columns` columns: "rowid:" then
  // the columns, "|"-separated.
  std::vector<std::string> scanTable(uint32_t root, int columns) {
    Program program(db_, 40);
    program.builder().cursorCount = 1;
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
    zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(root), 0, columns);
    int rewind = zorbel3VdbeAddOp1(v, OP_Rewind, 0);
    int top = zorbel3VdbeCurrentAddr(v);
    zorbel3VdbeAddOp2(v, OP_Rowid, 0, 1);
    for (int i = 0; i < columns; i++) zorbel3VdbeAddOp3(v, OP_Column, 0, i, 2 + i);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, columns + 1);
    zorbel3VdbeAddOp2(v, OP_Next, 0, top);
    zorbel3VdbeJumpHere(v, rewind);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    std::vector<std::string> rows;
    EXPECT_EQ(runRows(program, columns + 1, &rows), ZORBEL_DONE) << program.error();
    commit();
    return rows;
  }
};

}  // namespace optest
