// The opcode table: numbers shared with the parser's operator tokens, the
// name table used by EXPLAIN, the property bytes, and the rule that every
// jump opcode is numbered below the first non-jump block.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zorbel3/parse/parse.h"
#include "zorbel3/vm/vm.h"

namespace {

// The name column does double duty: it labels the trace and is the text azName must hold at that
// opcode. Renumbering a token without its opcode, or moving a name in the table, fails on the row
// concerned.
TEST(OpcodesTest, OperatorOpcodesShareTheTokenNumbers) {
  struct Case {
    int opcode;
    int token;
    const char* name;
  };
  const Case cases[] = {
      {OP_Not, TK_NOT, "Not"},
      {OP_Or, TK_OR, "Or"},
      {OP_And, TK_AND, "And"},
      {OP_IsNull, TK_ISNULL, "IsNull"},
      {OP_NotNull, TK_NOTNULL, "NotNull"},
      {OP_Ne, TK_NOT_EQUAL, "Ne"},
      {OP_Eq, TK_EQUAL, "Eq"},
      {OP_Gt, TK_GREATER, "Gt"},
      {OP_Le, TK_LESS_EQUAL, "Le"},
      {OP_Lt, TK_LESS, "Lt"},
      {OP_Ge, TK_GREATER_EQUAL, "Ge"},
      {OP_BitAnd, TK_BIT_AND, "BitAnd"},
      {OP_BitOr, TK_BIT_OR, "BitOr"},
      {OP_ShiftLeft, TK_SHIFT_LEFT, "ShiftLeft"},
      {OP_ShiftRight, TK_SHIFT_RIGHT, "ShiftRight"},
      {OP_Add, TK_PLUS, "Add"},
      {OP_Subtract, TK_MINUS, "Subtract"},
      {OP_Multiply, TK_STAR, "Multiply"},
      {OP_Divide, TK_SLASH, "Divide"},
      {OP_Remainder, TK_PERCENT, "Remainder"},
      {OP_Concat, TK_CONCAT, "Concat"},
      {OP_BitNot, TK_BIT_NOT, "BitNot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.opcode, c.token);
    // Compares characters, because the table and the test hold separate string literals.
    EXPECT_STREQ(azName[c.opcode], c.name);
  }
}

TEST(OpcodesTest, NamesAreCompleteAndUnique) {
  std::set<std::string> names;
  for (int op = 0; op < kOpcodeCount; op++) {
    // Fatal on purpose: the next line builds a std::string from this pointer, which is undefined
    // for null.
    ASSERT_NE(azName[op], nullptr) << op;
    // The second member of insert's result is false when the name is already in the set, so a
    // duplicate is reported with its text.
    EXPECT_TRUE(names.insert(azName[op]).second) << azName[op];
  }
  struct Case {
    int opcode;
    const char* name;
  };
  for (const Case& c :
       {Case{OP_Savepoint, "Savepoint"}, Case{OP_Goto, "Goto"}, Case{OP_Init, "Init"},
        Case{OP_Return, "Return"}, Case{OP_ResultRow, "ResultRow"}, Case{OP_Real, "Real"},
        Case{OP_AggFinal, "AggFinal"}, Case{OP_Noop, "Noop"}, Case{OP_Explain, "Explain"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(azName[c.opcode], c.name);
  }
}

TEST(OpcodesTest, PropertyBytes) {
  struct Case {
    int opcode;
    uint8_t properties;
  };
  // Properties are bit sets, so a row pins a combination: 0x0B for Eq is 0x08, 0x02 and 0x01
  // together, and 0x00 for Halt means no property at all.
  const Case cases[] = {
      {OP_Goto, 0x01},      {OP_Init, 0x01},       {OP_Next, 0x01},        {OP_Return, 0x02},
      {OP_Cast, 0x02},      {OP_If, 0x03},         {OP_IfPos, 0x03},       {OP_IdxInsert, 0x04},
      {OP_RowSetAdd, 0x06}, {OP_HaltIfNull, 0x08}, {OP_SeekGE, 0x09},      {OP_NotExists, 0x09},
      {OP_Eq, 0x0B},        {OP_RowSetTest, 0x0B}, {OP_Integer, 0x10},     {OP_MaxPgcnt, 0x10},
      {OP_Not, 0x12},       {OP_BitNot, 0x12},     {OP_OffsetLimit, 0x1A}, {OP_RowSetRead, 0x23},
      {OP_Add, 0x26},       {OP_Concat, 0x26},     {OP_Halt, 0x00},        {OP_Copy, 0x00},
      {OP_Explain, 0x00},   {OP_Function, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(azName[c.opcode]);
    EXPECT_EQ(zorbel3OpcodeProperty[c.opcode], c.properties);
  }
  int jumps = 0;
  for (int op = 0; op < kOpcodeCount; op++) {
    // The numbering rule runs one way: an opcode with the jump bit must lie below the limit, but
    // one without it is skipped wherever it lies.
    if ((zorbel3OpcodeProperty[op] & OPFLG_JUMP) == 0) continue;
    jumps++;
    EXPECT_LT(op, kFirstNonJumpOpcode) << azName[op];
  }
  // The loop cannot notice an opcode that lost its jump bit, since it would just be skipped. The
  // fixed total of 51 catches that, and has to change whenever a jump opcode is added or removed.
  EXPECT_EQ(jumps, 25 + 9 + 9 + 7 + 1);  // the rows of the table with bit 0x01
}

}  // namespace
