// Column over records that lie: header sizes beyond the payload or below
// their own varint, serial types running past the header, field bodies past
// the end, sizes that do not add up. Each is read through a table cursor
// (the record stored as a row) and through a pseudo cursor (the record in a
// register of exactly its size, so that the sanitizer build sees any read
// outside it), and must end in ZORBEL_CORRUPT or the right value, never a
// crash. Also the slow paths: a header too large to be on the page, and a
// header size that the page cuts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/unit/vm/opcode_test_util.h"

namespace optest {
namespace {

std::string hexOf(const std::vector<uint8_t>& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

class ColumnCorruptTest : public OpcodeTest {
 protected:
  // Reads column `column` of the record `hex`: stored as a row when
  // `stored`, else from a pseudo cursor. Returns the value's description or
  // "error <code>".
  std::string readColumn(const std::string& hex, int column, bool stored, int fieldCount = 8) {
    Program program(db_, 10);
    program.builder().cursorCount = 1;
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    emitValue(v, "b:" + hex, 1);
    if (stored) {
      uint32_t root = root_;
      zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
      zorbel3VdbeAddOp4Int(v, OP_OpenWrite, 0, static_cast<int>(root), 0, fieldCount);
      zorbel3VdbeAddOp3(v, OP_InsertInt, 0, 1, 1);
      zorbel3VdbeAddOp1(v, OP_Rewind, 0);
    } else {
      zorbel3VdbeAddOp3(v, OP_OpenPseudo, 0, 1, fieldCount);
    }
    zorbel3VdbeAddOp3(v, OP_Column, 0, column, 2);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    int rc = program.run();
    std::string result =
        rc == ZORBEL_ROW ? describe(program.reg(2)) : "error " + std::to_string(program->rc);
    if (rc == ZORBEL_ROW) {
      EXPECT_EQ(program.run(), ZORBEL_DONE);
    }
    if (stored) {
      EXPECT_EQ(zorbel3BtreeRollback(mainBtree(), ZORBEL_OK, false), ZORBEL_OK);
    }
    return result;
  }
  void SetUp() override {
    OpcodeTest::SetUp();
    root_ = createTree();
  }
  uint32_t root_ = 0;
};

TEST_F(ColumnCorruptTest, LyingHeadersAreCorrupt) {
  const std::string corrupt = "error " + std::to_string(ZORBEL_CORRUPT);
  struct Case {
    const char* name;
    const char* hex;
    int column;
    std::string expected;
  };
  const Case cases[] = {
      {"valid one-byte integer", "02012a", 0, "INT:42"},
      {"valid record read past its fields", "02012a", 3, "NULL"},
      {"header only", "01", 0, "NULL"},
      {"header size beyond the payload", "05012a", 0, corrupt},
      {"header size below its own varint", "00012a", 0, corrupt},
      {"body missing", "0201", 0, corrupt},
      {"bytes after the last field", "02012a07", 0, corrupt},
      {"serial type running past the header", "030181ff05", 1, corrupt},
      {"text longer than the record", "021b6162", 0, corrupt},
      {"huge serial type", "068fffffff7f61", 0, corrupt},
      {"second field past the end", "0301070000000000000000", 1, corrupt},
      {"header size varint cut", "8180", 0, corrupt},
  };
  for (const Case& c : cases) {
    for (bool stored : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stored ? " (stored)" : " (pseudo)"));
      EXPECT_EQ(readColumn(c.hex, c.column, stored), c.expected);
    }
  }
}

// Fields before the lie still read: the header is parsed only as far as the
// column asked for.
TEST_F(ColumnCorruptTest, FieldsBeforeTheLieStillRead) {
  Program program(db_, 10);
  program.builder().cursorCount = 1;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  emitValue(v, "b:0301070000", 1);  // an integer, then a REAL the record lacks
  zorbel3VdbeAddOp3(v, OP_OpenPseudo, 0, 1, 4);
  zorbel3VdbeAddOp3(v, OP_Column, 0, 0, 2);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
  zorbel3VdbeAddOp3(v, OP_Column, 0, 1, 3);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  ASSERT_EQ(program.run(), ZORBEL_ROW);
  EXPECT_EQ(describe(program.reg(2)), "INT:0");
  EXPECT_EQ(program.run(), ZORBEL_ERROR);
  EXPECT_EQ(program->rc, ZORBEL_CORRUPT);
}

// A record with 6000 fields has a header larger than the part of the row on
// the page: the header is loaded from the overflow pages and every field is
// still found; a header claiming more than any record needs is corrupt.
TEST_F(ColumnCorruptTest, HeadersBeyondThePage) {
  std::vector<uint8_t> wide;
  const int fields = 6000;
  uint32_t headerBytes = fields + 2;  // a two-byte size varint
  wide.push_back(static_cast<uint8_t>(0x80 | (headerBytes >> 7)));
  wide.push_back(static_cast<uint8_t>(headerBytes & 0x7F));
  for (int i = 0; i < fields; i++) wide.push_back(i == fields - 1 ? 0x01 : 0x09);
  wide.push_back(0x55);  // the body of the last field
  const std::string hex = hexOf(wide);
  EXPECT_EQ(readColumn(hex, 0, true, fields), "INT:1");
  EXPECT_EQ(readColumn(hex, fields - 1, true, fields), "INT:85");
  EXPECT_EQ(readColumn(hex, fields - 1, false, fields), "INT:85");

  std::vector<uint8_t> huge(100000, 0);
  huge[0] = 0x86;  // header size 100000 (above 98307)
  huge[1] = 0x8d;
  huge[2] = 0x20;
  EXPECT_EQ(readColumn(hexOf(huge), 0, true), "error " + std::to_string(ZORBEL_CORRUPT));
}

}  // namespace
}  // namespace optest
