// The interpreter: arithmetic, bit, logic, comparison and concatenation
// tables with their overflow, NULL and affinity rules; control flow (jumps,
// subroutines, co-routines, Once, Halt); register opcodes; function calls
// through the registry with auxiliary data; the interrupt and progress
// checks; the error exits and their log line; allocation failures during a run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "test/unit/vm/vdbe_test_util.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/btree/btree_int.h"

namespace {

using vdbetest::describe;
using vdbetest::Program;

// An operand's value before it is in a register. The fields are filled by position, so a REAL
// skips the integer field, as in {kReal, 0, value}, and text or a blob skips both number fields.
// The text pointer is borrowed, and the tests here pass string literals, which outlive every
// program.
struct Operand {
  enum Kind { kNull, kInt, kReal, kText, kBlob } kind;
  int64_t intValue = 0;
  double realValue = 0;
  const char* text = nullptr;
};
Operand Null() { return {Operand::kNull}; }
Operand Int(int64_t value) { return {Operand::kInt, value}; }
Operand Real(double value) { return {Operand::kReal, 0, value}; }
Operand Text(const char* text) { return {Operand::kText, 0, 0, text}; }
Operand Blob(const char* bytes) { return {Operand::kBlob, 0, 0, bytes}; }

// Emits the instruction that puts the operand in register `reg` when the program runs; nothing is
// evaluated here. Integers take the 64-bit constant form, because the tables use INT64_MIN and
// INT64_MAX, which would not fit a 32-bit instruction operand.
void load(Program& program, int reg, const Operand& operand) {
  Vdbe* v = program.get();
  switch (operand.kind) {
    case Operand::kNull:
      zorbel3VdbeAddOp2(v, OP_Null, 0, reg);
      break;
    case Operand::kInt:
      zorbel3VdbeAddOp4Dup8(v, OP_Int64, 0, reg, 0, &operand.intValue, P4_INT64_VALUE);
      break;
    case Operand::kReal:
      zorbel3VdbeAddOp4Dup8(v, OP_Real, 0, reg, 0, &operand.realValue, P4_REAL_VALUE);
      break;
    case Operand::kText:
      zorbel3VdbeLoadString(v, reg, operand.text);
      break;
    case Operand::kBlob:
      // The length comes from strlen, so a blob operand ends at its first zero byte. A test that
      // needs an inner zero has to emit OP_Blob itself with an explicit length, as RegisterOpcodes
      // does.
      zorbel3VdbeAddOp4(v, OP_Blob, static_cast<int>(std::strlen(operand.text)), reg, 0,
                        operand.text, P4_TEXT_STATIC);
      break;
  }
}

// Runs two-operand opcodes for the tables below. Each call to binary() builds a fresh program on
// the fixture's connection, so one case cannot leave registers or rewritten instructions behind
// for the next.
class ExecTest : public vdbetest::VdbeTest {
 protected:
  // Runs "r1 = a; r2 = b; r3 = r2 op r1" (P1 = 1, P2 = 2, P3 = 3) and returns r3.
  std::string binary(uint8_t opcode, const Operand& right, const Operand& left) {
    Program program(db_);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    load(program, 1, right);
    load(program, 2, left);
    // P1 is the right operand and P2 the left one, which matters for the opcodes that do not
    // commute. For 10 - 3, r1 holds 3, r2 holds 10 and r3 becomes 7.
    zorbel3VdbeAddOp3(v, opcode, 1, 2, 3);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 3, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    int rc = program.run();
    // A failing run comes back as text instead of failing the test, so a table can expect an error
    // such as "rc=1 string or blob too big". There is no row to step past in that case, hence the
    // early return.
    if (rc != ZORBEL_ROW) return "rc=" + std::to_string(rc) + " " + program.error();
    // The result is described before the second run, since the registers belong to the row only
    // until the program continues.
    std::string result = describe(program.reg(3));
    EXPECT_EQ(program.run(), ZORBEL_DONE);
    return result;
  }
};

// --- Arithmetic -------------------------------------------------------------

TEST_F(ExecTest, ArithmeticFollowsOverflowAndTypeRules) {
  constexpr int64_t kMax = INT64_MAX;
  constexpr int64_t kMin = INT64_MIN;
  struct Case {
    uint8_t opcode;
    Operand left, right;  // r[P2], r[P1]
    std::string expected;
  };
  // INT64_MAX + 1 does not fit, so the sum is computed in doubles and prints as
  // 9.2233720368547758e+18, which is 2^63. A zero divisor gives NULL for integers and reals alike.
  // Remainder works on integer parts: 7.5 % 2 is 7 % 2 = 1, reported as REAL because an operand
  // was REAL, and 7.5 % 0.5 has the divisor 0 and so gives NULL. Text without a leading number
  // counts as 0, so "abc" + 1 is 1.
  const std::vector<Case> cases = {
      {OP_Add, Int(2), Int(3), "INT:5"},
      {OP_Add, Int(kMax), Int(1), "REAL:9.2233720368547758e+18"},
      {OP_Subtract, Int(kMin), Int(1), "REAL:-9.2233720368547758e+18"},
      {OP_Subtract, Int(10), Int(3), "INT:7"},
      {OP_Multiply, Int(kMax), Int(2), "REAL:1.8446744073709552e+19"},
      {OP_Multiply, Int(-4), Int(5), "INT:-20"},
      {OP_Divide, Int(7), Int(2), "INT:3"},
      {OP_Divide, Int(-7), Int(2), "INT:-3"},
      {OP_Divide, Int(kMin), Int(-1), "REAL:9.2233720368547758e+18"},
      {OP_Divide, Int(5), Int(0), "NULL"},
      {OP_Divide, Real(5.0), Int(0), "NULL"},
      {OP_Divide, Int(7), Real(2.0), "REAL:3.5"},
      {OP_Divide, Real(1.0), Real(4.0), "REAL:0.25"},
      {OP_Remainder, Int(5), Int(0), "NULL"},
      {OP_Remainder, Int(-7), Int(3), "INT:-1"},
      {OP_Remainder, Int(7), Int(-1), "INT:0"},
      {OP_Remainder, Int(kMin), Int(-1), "INT:0"},
      {OP_Remainder, Real(7.5), Int(2), "REAL:1"},
      {OP_Remainder, Real(7.5), Real(0.5), "NULL"},
      {OP_Add, Text("abc"), Int(1), "INT:1"},
      {OP_Add, Text("12"), Text("30"), "INT:42"},
      {OP_Add, Text("1.5"), Int(1), "REAL:2.5"},
      {OP_Multiply, Real(2.0), Int(3), "REAL:6"},
      {OP_Add, Null(), Int(1), "NULL"},
      {OP_Subtract, Int(1), Null(), "NULL"},
      {OP_Multiply, Null(), Null(), "NULL"},
      {OP_Add, Blob("7"), Int(1), "INT:8"},
  };
  for (const Case& c : cases) {
    // The trace names the opcode and the expected result, because a failure inside the loop would
    // otherwise point at the same line for every case.
    SCOPED_TRACE(std::string(azName[c.opcode]) + " expecting " + c.expected);
    EXPECT_EQ(binary(c.opcode, c.right, c.left), c.expected);
  }
}

// Seeded random integer pairs against a 128-bit reference: a result that
// fits is an INT, an overflow is the REAL of the double computation.
TEST_F(ExecTest, IntegerArithmeticMatchesAWideReference) {
  // The fixed seed makes each run test the same pairs, so a failure can be repeated. The values
  // are reduced with plain remainders and shifts rather than library distributions, whose output
  // may differ between standard libraries.
  std::mt19937_64 random(20261221);
  // Mixes four kinds of values, since uniform 64-bit numbers would hardly ever be small or sit at
  // the edges. Small values from -1000 to 1000 give results that fit and an occasional zero
  // divisor, and values within 2 of either end provoke overflow in addition and subtraction.
  auto pick = [&]() -> int64_t {
    switch (random() % 4) {
      case 0:
        return static_cast<int64_t>(random() % 2001) - 1000;
      case 1:
        return static_cast<int64_t>(random());
      case 2:
        // Near the ends of the range, staying inside it.
        return random() % 2 == 0 ? INT64_MAX - static_cast<int64_t>(random() % 3)
                                 : INT64_MIN + static_cast<int64_t>(random() % 3);
      default:
        // A shift of 0 to 63 bits spreads the values over all magnitudes. Only a shift of 0 can
        // leave the top bit set and so give a negative number.
        return static_cast<int64_t>(random() >> (random() % 64));
    }
  };
  const uint8_t opcodes[] = {OP_Add, OP_Subtract, OP_Multiply, OP_Divide, OP_Remainder};
  for (int i = 0; i < 300; i++) {
    int64_t a = pick();
    int64_t b = pick();
    uint8_t opcode = opcodes[random() % 5];
    std::string expected;
    // 128 bits hold every exact result here: the largest product, INT64_MIN times itself, is
    // 2^126, and INT64_MIN / -1 is 2^63. The reference therefore cannot overflow where the
    // interpreter has to detect that it would.
    __int128 wide = 0;
    bool isNull = false;
    double real = 0;
    switch (opcode) {
      case OP_Add:
        wide = static_cast<__int128>(a) + b;
        // The double result is computed from the converted operands, not from the wide sum.
        // Rounding the exact sum once could differ in the last digit from converting both operands
        // first and then adding.
        real = static_cast<double>(a) + static_cast<double>(b);
        break;
      case OP_Subtract:
        wide = static_cast<__int128>(a) - b;
        real = static_cast<double>(a) - static_cast<double>(b);
        break;
      case OP_Multiply:
        wide = static_cast<__int128>(a) * b;
        real = static_cast<double>(a) * static_cast<double>(b);
        break;
      case OP_Divide:
        isNull = b == 0;
        // Division by zero is undefined for integers, so the wide quotient is skipped and the
        // isNull branch below decides the outcome. The double quotient on the next line is then
        // ignored.
        if (!isNull) wide = static_cast<__int128>(a) / b;
        real = static_cast<double>(a) / static_cast<double>(b);
        break;
      default:
        isNull = b == 0;
        // Every integer is divisible by -1, so this remainder is 0 without a computation. The
        // double result stays unset for Remainder, as a remainder is smaller in magnitude than its
        // divisor and so fits.
        if (!isNull) wide = b == -1 ? 0 : static_cast<__int128>(a) % b;
        break;
    }
    // NULL is tested first because `wide` still holds its initial 0 after a zero divisor and would
    // otherwise be reported as INT:0.
    if (isNull) {
      expected = "NULL";
    } else if (wide >= INT64_MIN && wide <= INT64_MAX) {
      // The cast is needed since std::to_string has no overload for 128-bit integers, and the
      // range test above makes it lossless.
      expected = "INT:" + std::to_string(static_cast<int64_t>(wide));
    } else {
      char text[64];
      // Seventeen significant digits tell any two doubles apart, so comparing the texts amounts to
      // comparing the values.
      std::snprintf(text, sizeof(text), "REAL:%.17g", real);
      expected = text;
    }
    SCOPED_TRACE(std::to_string(a) + " " + azName[opcode] + " " + std::to_string(b));
    // binary() takes the right operand first, so b comes before a.
    EXPECT_EQ(binary(opcode, Int(b), Int(a)), expected);
  }
}

TEST_F(ExecTest, BitOperationsAndShifts) {
  struct Case {
    uint8_t opcode;
    Operand left, right;
    std::string expected;
  };
  // A negative count shifts the other way: 8 >> -1 is 8 << 1 = 16, and -8 << -1 is -8 >> 1 = -4.
  // From 64 bits on, a left shift gives 0 and a right shift gives the sign, 0 or -1. The count
  // INT64_MIN has no positive counterpart in 64 bits, so the rows with it check that reversing the
  // direction does not rely on negating it. Text and reals become integers first: "3" | 4.9 is 3 |
  // 4 = 7.
  const std::vector<Case> cases = {
      {OP_ShiftLeft, Int(1), Int(64), "INT:0"},
      {OP_ShiftLeft, Int(1), Int(-64), "INT:0"},
      {OP_ShiftRight, Int(-1), Int(64), "INT:-1"},
      {OP_ShiftRight, Int(8), Int(-1), "INT:16"},
      {OP_ShiftLeft, Int(-8), Int(-1), "INT:-4"},
      {OP_ShiftLeft, Int(3), Int(2), "INT:12"},
      {OP_ShiftRight, Int(-16), Int(2), "INT:-4"},
      {OP_ShiftLeft, Int(1), Int(63), "INT:" + std::to_string(INT64_MIN)},
      {OP_ShiftRight, Int(5), Int(INT64_MIN), "INT:0"},
      {OP_ShiftLeft, Int(-5), Int(INT64_MIN), "INT:-1"},
      {OP_BitAnd, Int(12), Int(10), "INT:8"},
      {OP_BitOr, Int(12), Int(10), "INT:14"},
      {OP_BitAnd, Null(), Int(1), "NULL"},
      {OP_ShiftLeft, Int(1), Null(), "NULL"},
      {OP_BitOr, Text("3"), Real(4.9), "INT:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(azName[c.opcode]) + " expecting " + c.expected);
    EXPECT_EQ(binary(c.opcode, c.right, c.left), c.expected);
  }
}

// Runs all nine operand pairs through And and Or. True is 7 rather than 1, so the expected INT:1
// also shows that the result is a truth value and not one of the operands.
TEST_F(ExecTest, ThreeValuedLogicTables) {
  // Operands indexed 0 false, 1 true, 2 NULL; rows are r[P1], columns r[P2].
  const Operand values[3] = {Int(0), Int(7), Null()};
  // The index is 3 * first + second. False decides an And even against NULL, so entry 2 (false,
  // NULL) is 0, while entry 5 (true, NULL) stays NULL.
  const char* andTable[9] = {"INT:0", "INT:0", "INT:0", "INT:0", "INT:1",
                             "NULL",  "INT:0", "NULL",  "NULL"};
  // True decides an Or even against NULL, so entry 5 (true, NULL) is 1, while entry 2 (false,
  // NULL) stays NULL.
  const char* orTable[9] = {"INT:0", "INT:1", "NULL",  "INT:1", "INT:1",
                            "INT:1", "NULL",  "INT:1", "NULL"};
  for (int first = 0; first < 3; first++) {
    for (int second = 0; second < 3; second++) {
      SCOPED_TRACE("operands " + std::to_string(first) + "," + std::to_string(second));
      // And/Or read r[P1] and r[P2]: P1 = 1 (right), P2 = 2 (left).
      EXPECT_EQ(binary(OP_And, values[first], values[second]), andTable[3 * first + second]);
      EXPECT_EQ(binary(OP_Or, values[first], values[second]), orTable[3 * first + second]);
    }
  }
}

TEST_F(ExecTest, UnaryNotAndBitNot) {
  struct Case {
    uint8_t opcode;
    Operand input;
    std::string expected;
  };
  // Not looks at the integer part, so 0.5 counts as false and gives 1. The conditional jumps
  // differ: in ConditionalJumps, If takes its branch on 0.5.
  const std::vector<Case> cases = {
      {OP_Not, Int(0), "INT:1"},   {OP_Not, Int(5), "INT:0"},     {OP_Not, Real(0.5), "INT:1"},
      {OP_Not, Null(), "NULL"},    {OP_BitNot, Int(0), "INT:-1"}, {OP_BitNot, Int(-6), "INT:5"},
      {OP_BitNot, Null(), "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(azName[c.opcode]) + " expecting " + c.expected);
    Program program(db_);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    load(program, 1, c.input);
    // Unary opcodes read r[P1] and write r[P2], so the layout of binary(), which writes r[P3],
    // does not serve here.
    zorbel3VdbeAddOp2(v, c.opcode, 1, 2);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    ASSERT_EQ(program.run(), ZORBEL_ROW);
    EXPECT_EQ(describe(program.reg(2)), c.expected);
  }
}

// --- Comparison -------------------------------------------------------------

class ComparisonOpTest : public ExecTest {
 protected:
  // Compares r3 (left) with r1 (right) by `opcode` with `p5`; returns
  // "jump"/"next" or, with CMP_STORE_P2, the stored r2 and iCompare.
  std::string compare(uint8_t opcode, const Operand& left, const Operand& right, uint16_t p5,
                      std::string* leftAfter = nullptr) {
    // The instructions from the comparison at address c on are: c + 1 sets r4 to 0, c + 2 goes to
    // c + 4, c + 3 sets r4 to 1, and c + 4 emits the row. Falling through and jumping thus reach
    // the same row with different values in r4.
    Program program(db_);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    load(program, 1, right);
    load(program, 3, left);
    // 99 is a value that no comparison stores, so finding it afterwards proves that r2 was left
    // alone. The CMP_KEEP_NULL cases depend on this.
    zorbel3VdbeAddOp2(v, OP_Integer, 99, 2);
    // P2 is a placeholder here because its meaning depends on p5: a jump address normally, a
    // destination register with CMP_STORE_P2. It is filled in once the jump target has been
    // emitted.
    int compareAddr = zorbel3VdbeAddOp3(v, opcode, 1, 0, 3);
    // The call names no address and applies to the instruction just added, so nothing may be
    // emitted between the comparison and this line.
    zorbel3VdbeChangeP5(v, p5);
    zorbel3VdbeAddOp2(v, OP_Integer, 0, 4);  // fell through
    zorbel3VdbeAddOp2(v, OP_Goto, 0, compareAddr + 4);
    int jumpAddr = zorbel3VdbeAddOp2(v, OP_Integer, 1, 4);  // jumped
    // The row spans r2 to r4: the stored result, the left operand and the branch marker.
    zorbel3VdbeAddOp3(v, OP_ResultRow, 2, 3, 0);
    zorbel3VdbeAddOp0(v, OP_Halt);
    if ((p5 & CMP_STORE_P2) != 0) {
      zorbel3VdbeChangeP2(v, compareAddr, 2);
    } else {
      zorbel3VdbeChangeP2(v, compareAddr, jumpAddr);
    }
    program.ready();
    int rc = program.run();
    if (rc != ZORBEL_ROW) return "rc=" + std::to_string(rc);
    if (leftAfter != nullptr) *leftAfter = describe(program.reg(3));
    if ((p5 & CMP_STORE_P2) != 0) {
      // iCompare is read from the program itself. It keeps the sign of the last comparison, which
      // OP_Jump and OP_ElseNotEq act on later.
      return describe(program.reg(2)) + " iCompare=" + std::to_string(program->iCompare);
    }
    return program.reg(4)->value.intValue == 1 ? "jump" : "next";
  }
};

TEST_F(ComparisonOpTest, OutcomesNullsAndAffinity) {
  const uint16_t kNumeric = AFFINITY_NUMERIC;
  const uint16_t kText = AFFINITY_TEXT;
  struct Case {
    uint8_t opcode;
    Operand left, right;
    uint16_t p5;
    std::string expected;
  };
  // Without flags a NULL operand means no jump. CMP_JUMP_IF_NULL makes it jump whatever the
  // operator, and CMP_NULL_EQ treats NULL as an ordinary value equal to itself. With CMP_STORE_P2
  // the outcome goes to r2, NULL included. Adding CMP_KEEP_NULL writes r2 only when the operands
  // differ: 3 against 3 leaves 99 for both Eq and Ne, whereas 3 against 4 stores 0 for Eq and 1
  // for Ne.
  const std::vector<Case> cases = {
      {OP_Eq, Int(1), Int(1), 0, "jump"},
      {OP_Ne, Int(1), Int(1), 0, "next"},
      {OP_Lt, Int(1), Int(2), 0, "jump"},
      {OP_Le, Int(2), Int(2), 0, "jump"},
      {OP_Gt, Int(2), Int(1), 0, "jump"},
      {OP_Ge, Int(1), Int(2), 0, "next"},
      {OP_Lt, Real(1.5), Int(2), 0, "jump"},
      {OP_Lt, Int(5), Text("1"), 0, "jump"},  // numbers sort before text
      {OP_Eq, Int(1), Text("1"), 0, "next"},
      {OP_Eq, Int(1), Text("1"), kNumeric, "jump"},
      {OP_Eq, Text("1.0"), Int(1), kNumeric, "jump"},
      {OP_Eq, Int(1), Text("1"), kText, "jump"},
      {OP_Lt, Int(10), Text("9"), kText, "jump"},  // as text, "10" < "9"
      {OP_Eq, Null(), Null(), 0, "next"},
      {OP_Eq, Null(), Int(1), CMP_JUMP_IF_NULL, "jump"},
      {OP_Ne, Null(), Int(1), CMP_JUMP_IF_NULL, "jump"},
      {OP_Eq, Null(), Null(), CMP_NULL_EQ, "jump"},
      {OP_Ne, Null(), Int(1), CMP_NULL_EQ, "jump"},
      {OP_Eq, Null(), Int(1), CMP_NULL_EQ, "next"},
      {OP_Eq, Int(1), Int(1), CMP_STORE_P2, "INT:1 iCompare=0"},
      {OP_Lt, Int(1), Int(2), CMP_STORE_P2, "INT:1 iCompare=-1"},
      {OP_Gt, Int(1), Int(2), CMP_STORE_P2, "INT:0 iCompare=-1"},
      {OP_Eq, Null(), Int(2), CMP_STORE_P2, "NULL iCompare=1"},
      {OP_Eq, Int(3), Int(3), CMP_STORE_P2 | CMP_KEEP_NULL, "INT:99 iCompare=0"},
      {OP_Eq, Int(3), Int(4), CMP_STORE_P2 | CMP_KEEP_NULL, "INT:0 iCompare=-1"},
      {OP_Ne, Int(3), Int(3), CMP_STORE_P2 | CMP_KEEP_NULL, "INT:99 iCompare=0"},
      {OP_Ne, Int(3), Int(4), CMP_STORE_P2 | CMP_KEEP_NULL, "INT:1 iCompare=-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(azName[c.opcode]) + " p5=" + std::to_string(c.p5) + " expecting " +
                 c.expected);
    EXPECT_EQ(compare(c.opcode, c.left, c.right, c.p5), c.expected);
  }
}

// Affinity converts an operand for the comparison alone. The left register is described after the
// run, once as text compared as a number and once as a number compared as text, and has to show
// its original type both times.
TEST_F(ComparisonOpTest, ConversionsForComparingKeepOperandTypes) {
  std::string leftAfter;
  EXPECT_EQ(compare(OP_Eq, Text("1"), Int(1), AFFINITY_NUMERIC, &leftAfter), "jump");
  EXPECT_EQ(leftAfter, "TEXT:1");
  EXPECT_EQ(compare(OP_Eq, Int(12), Text("12"), AFFINITY_TEXT, &leftAfter), "jump");
  EXPECT_EQ(leftAfter, "INT:12");
}

TEST_F(ComparisonOpTest, CollationFromP4) {
  // The last argument asks for a lookup without creating the collation, so the assertion below
  // also proves that NOCASE is registered on the connection.
  CollSeq* nocase = zorbel3FindCollSeq(db_, ZORBEL_UTF8, "NOCASE", false);
  ASSERT_NE(nocase, nullptr);
  for (bool withCollation : {false, true}) {
    SCOPED_TRACE(withCollation ? "NOCASE" : "BINARY");
    Program program(db_);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeLoadString(v, 1, "abc");
    zorbel3VdbeLoadString(v, 3, "ABC");
    // r4 is preset to 0, the answer for "not equal"; the instruction at eq + 2 changes it to 1
    // when the comparison jumps.
    zorbel3VdbeAddOp2(v, OP_Integer, 0, 4);
    int eq = zorbel3VdbeAddOp3(v, OP_Eq, 1, 0, 3);
    // Address -1 means the last instruction, so this has to come directly after Eq. Without a P4
    // collation the bytes are compared and "ABC" differs from "abc".
    if (withCollation) zorbel3VdbeChangeP4(v, -1, reinterpret_cast<char*>(nocase), P4_COLLATION);
    zorbel3VdbeAddOp2(v, OP_Goto, 0, eq + 3);
    zorbel3VdbeAddOp2(v, OP_Integer, 1, 4);
    zorbel3VdbeJumpHere(v, eq);
    // A match goes to eq + 2, which sets r4 to 1. Otherwise the Goto at eq + 1 skips that
    // instruction and lands on the row at eq + 3.
    zorbel3VdbeChangeP2(v, eq, eq + 2);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 4, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    ASSERT_EQ(program.run(), ZORBEL_ROW);
    EXPECT_EQ(program.reg(4)->value.intValue, withCollation ? 1 : 0);
  }
}

// --- Concatenation ------------------------------------------------------------

TEST_F(ExecTest, ConcatenationRules) {
  struct Case {
    Operand left, right;
    std::string expected;
  };
  // NULL on either side makes the result NULL, while an empty string does not. Numbers are
  // rendered as text first, so 1 || 2 is "12", and a blob joined with text gives TEXT.
  const std::vector<Case> cases = {
      {Text("abc"), Null(), "NULL"},       {Null(), Text("abc"), "NULL"},
      {Int(1), Int(2), "TEXT:12"},         {Text("ab"), Text("cd"), "TEXT:abcd"},
      {Real(1.5), Text("x"), "TEXT:1.5x"}, {Text(""), Text(""), "TEXT:"},
      {Blob("xy"), Text("z"), "TEXT:xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(binary(OP_Concat, c.right, c.left), c.expected);
  }
}

TEST_F(ExecTest, ConcatenationOverTheLengthLimitIsTooBig) {
  // The limit belongs to the connection and is inclusive: "de" || "abc" has 5 bytes and passes,
  // and "de" with one byte more on the right has 6 and fails.
  zorbel3_limit(db_, ZORBEL_LIMIT_LENGTH, 5);
  EXPECT_EQ(binary(OP_Concat, Text("abc"), Text("de")), "TEXT:deabc");
  EXPECT_EQ(binary(OP_Concat, Text("abc"), Text("def")), "rc=1 string or blob too big");
}

TEST_F(ExecTest, ConcatenationIntoItsOwnOperands) {
  // r1 = r1 || r1, then r2 = r1 || r2 with the output being the second operand.
  Program program(db_);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeLoadString(v, 1, "ab");
  zorbel3VdbeLoadString(v, 2, "xyz");
  // Source and destination are one register, so the result may not overwrite the bytes while they
  // are still being read. A careless in-place append would lose or repeat part of "ab".
  zorbel3VdbeAddOp3(v, OP_Concat, 1, 1, 1);
  // The output is the right operand this time. Its "xyz" has to move behind the four bytes of
  // "abab", so writing the left part first would destroy it.
  zorbel3VdbeAddOp3(v, OP_Concat, 2, 1, 2);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 2);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  ASSERT_EQ(program.run(), ZORBEL_ROW);
  EXPECT_EQ(describe(program.reg(1)), "TEXT:abab");
  EXPECT_EQ(describe(program.reg(2)), "TEXT:ababxyz");
}

// A number operand is read as text for the concatenation but keeps its own
// type afterwards: its register may be a constant shared by other uses, and a
// later comparison under TEXT affinity would see the borrowed text.
TEST_F(ExecTest, ConcatenationLeavesNumberOperandsNumbers) {
  Program program(db_);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 7, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 8, 2);
  zorbel3VdbeAddOp3(v, OP_Concat, 1, 2, 3);  // r3 = r2 || r1
  zorbel3VdbeAddOp3(v, OP_Concat, 1, 1, 4);  // r4 = r1 || r1
  // r2 is read a second time, after an earlier concatenation already rendered it as text. The
  // digits must come out the same: "8" || "87" is "887".
  zorbel3VdbeAddOp3(v, OP_Concat, 3, 2, 5);  // r5 = r2 || r3
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 5);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  ASSERT_EQ(program.run(), ZORBEL_ROW);
  for (int reg : {1, 2}) {
    // The flags are checked besides the description, so text left in the cell next to the integer
    // is caught as well.
    EXPECT_EQ(program.reg(reg)->flags & (CELL_TEXT | CELL_BLOB), 0) << "r" << reg;
  }
  EXPECT_EQ(describe(program.reg(1)), "INT:7");
  EXPECT_EQ(describe(program.reg(2)), "INT:8");
  EXPECT_EQ(describe(program.reg(3)), "TEXT:87");
  EXPECT_EQ(describe(program.reg(4)), "TEXT:77");
  EXPECT_EQ(describe(program.reg(5)), "TEXT:887");
}

// --- Control flow -------------------------------------------------------------

TEST_F(ExecTest, LabelsGosubAndReturn) {
  Program program(db_);
  Vdbe* v = program.get();
  // Labels stand in for addresses that are not known yet. Both are used as jump targets before
  // zorbel3VdbeResolveLabel ties them to a position, which has to happen before the program is
  // made ready.
  int subroutine = zorbel3VdbeMakeLabel(v);
  int end = zorbel3VdbeMakeLabel(v);
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 1, 2);
  // Gosub keeps the return address in r1, and Return reads it there. Using the same register for
  // both calls works because the first has returned before the second starts. r2 goes from 1 to 2
  // to 4.
  zorbel3VdbeAddOp2(v, OP_Gosub, 1, subroutine);
  zorbel3VdbeAddOp2(v, OP_Gosub, 1, subroutine);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
  // Jumps over the subroutine. Without it the main path would fall into the body and reach Return
  // with a stale address in r1.
  zorbel3VdbeAddOp2(v, OP_Goto, 0, end);
  zorbel3VdbeResolveLabel(v, subroutine);
  zorbel3VdbeAddOp3(v, OP_Add, 2, 2, 2);  // doubles r2
  zorbel3VdbeAddOp1(v, OP_Return, 1);
  zorbel3VdbeResolveLabel(v, end);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  ASSERT_EQ(program.run(), ZORBEL_ROW);
  EXPECT_EQ(describe(program.reg(2)), "INT:4");
  EXPECT_EQ(program.run(), ZORBEL_DONE);
}

TEST_F(ExecTest, CoroutineYieldsRowsUntilItEnds) {
  // A co-routine producing 10, 20, 30; the caller emits a row per value.
  Program program(db_);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  // Both addresses are unknown at this point. P2, where the caller continues, is set by the
  // JumpHere after the body, and P3, where the body starts, by the ChangeP3 after that.
  int init = zorbel3VdbeAddOp3(v, OP_InitCoroutine, 1, 0, 0);
  int body = zorbel3VdbeCurrentAddr(v);
  for (int value : {10, 20, 30}) {
    zorbel3VdbeAddOp2(v, OP_Integer, value, 2);
    // Each Yield swaps the current position with the one kept in r1. Control returns to the
    // caller, and the next Yield of the caller resumes the body at the following value.
    zorbel3VdbeAddOp1(v, OP_Yield, 1);
  }
  zorbel3VdbeAddOp1(v, OP_EndCoroutine, 1);
  zorbel3VdbeJumpHere(v, init);
  zorbel3VdbeChangeP3(v, init, body);
  // P2 of the caller's Yield is where control goes once the co-routine has ended. It is patched
  // below to the Halt behind the loop; until then each resumption falls through to ResultRow.
  int loop = zorbel3VdbeAddOp2(v, OP_Yield, 1, 0);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
  zorbel3VdbeAddOp2(v, OP_Goto, 0, loop);
  zorbel3VdbeJumpHere(v, loop);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  std::vector<int64_t> rows;
  int rc;
  while ((rc = program.run()) == ZORBEL_ROW) rows.push_back(program.reg(2)->value.intValue);
  EXPECT_EQ(rc, ZORBEL_DONE);
  EXPECT_EQ(rows, (std::vector<int64_t>{10, 20, 30}));
}

TEST_F(ExecTest, OnceRunsOncePerExecution) {
  // for r1 in 3 down to 1: Once { r2 += 100 }; r2 += 1; row r2.
  Program program(db_);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 3, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 0, 2);
  // P2 is the address to skip to when the block has already run in this execution. The JumpHere
  // after the block fills it in.
  int top = zorbel3VdbeAddOp2(v, OP_Once, 0, 0);
  zorbel3VdbeAddOp2(v, OP_AddImm, 2, 100);
  zorbel3VdbeJumpHere(v, top);
  zorbel3VdbeAddOp2(v, OP_AddImm, 2, 1);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
  zorbel3VdbeAddOp2(v, OP_AddImm, 1, -1);
  // Repeats while r1 is not zero, so counting down from 3 gives three turns. r2 is 0 + 100 + 1 =
  // 101 on the first turn and grows by 1 on each of the other two.
  zorbel3VdbeAddOp3(v, OP_If, 1, top, 0);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  // The second execution runs the same program again without rebuilding it. Getting 101 first once
  // more shows that the Once block is remembered per execution and not for the life of the
  // program.
  for (int execution = 0; execution < 2; execution++) {
    SCOPED_TRACE("execution " + std::to_string(execution));
    std::vector<int64_t> rows;
    int rc;
    while ((rc = program.run()) == ZORBEL_ROW) rows.push_back(program.reg(2)->value.intValue);
    EXPECT_EQ(rc, ZORBEL_DONE);
    EXPECT_EQ(rows, (std::vector<int64_t>{101, 102, 103}));
  }
}

TEST_F(ExecTest, OnceFlagsResetAtTheThreshold) {
  // The threshold is global configuration, so the old value is kept and put back at the end for
  // the tests that run later in this process.
  int saved = zorbel3Config.onceResetThreshold;
  zorbel3Config.onceResetThreshold = 2;
  Program program(db_);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 0, 2);
  int once = zorbel3VdbeAddOp2(v, OP_Once, 0, 0);
  zorbel3VdbeAddOp2(v, OP_Integer, 1, 2);
  zorbel3VdbeJumpHere(v, once);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  // Five executions against a threshold of 2 pass the reset point more than once, so the
  // executions before, at and after a reset are all covered.
  for (int execution = 0; execution < 5; execution++) {
    SCOPED_TRACE("execution " + std::to_string(execution));
    ASSERT_EQ(program.run(), ZORBEL_ROW);
    // r2 is set to 0 at the start of each execution, so a 1 can only come from the Once block of
    // this very execution.
    EXPECT_EQ(program.reg(2)->value.intValue, 1) << "the Once block runs on every execution";
    ASSERT_EQ(program.run(), ZORBEL_DONE);
  }
  zorbel3Config.onceResetThreshold = saved;
}

TEST_F(ExecTest, ConditionalJumps) {
  struct Case {
    uint8_t opcode;
    Operand input;
    int p3;
    bool jumps;
  };
  // P3 is the answer for NULL: with 0 the program falls through and with 1 it jumps, for If and
  // IfNot alike. Text is judged by its numeric value, so "2" is true and "x", which counts as 0,
  // is false.
  const std::vector<Case> cases = {
      {OP_If, Int(1), 0, true},        {OP_If, Int(0), 0, false},     {OP_If, Real(0.5), 0, true},
      {OP_If, Null(), 0, false},       {OP_If, Null(), 1, true},      {OP_IfNot, Int(0), 0, true},
      {OP_IfNot, Real(0.5), 0, false}, {OP_IfNot, Null(), 1, true},   {OP_IfNot, Null(), 0, false},
      {OP_IsNull, Null(), 0, true},    {OP_IsNull, Int(0), 0, false}, {OP_NotNull, Int(0), 0, true},
      {OP_NotNull, Null(), 0, false},  {OP_If, Text("2"), 0, true},   {OP_If, Text("x"), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(azName[c.opcode]) + " " + std::to_string(c.p3));
    Program program(db_);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    load(program, 1, c.input);
    zorbel3VdbeAddOp2(v, OP_Integer, 0, 2);
    int jump = zorbel3VdbeAddOp3(v, c.opcode, 1, 0, c.p3);
    zorbel3VdbeAddOp2(v, OP_Goto, 0, jump + 3);
    zorbel3VdbeAddOp2(v, OP_Integer, 1, 2);
    // The tested opcode jumps to jump + 2, which sets r2 to 1. If it falls through, the Goto at
    // jump + 1 skips that and r2 keeps its 0.
    zorbel3VdbeChangeP2(v, jump, jump + 2);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    ASSERT_EQ(program.run(), ZORBEL_ROW);
    EXPECT_EQ(program.reg(2)->value.intValue, c.jumps ? 1 : 0);
  }
}

TEST_F(ExecTest, JumpAndElseNotEqFollowTheLastComparison) {
  struct Case {
    Operand left, right;
    int64_t expected;  // 1 less, 2 equal, 3 greater
  };
  for (const Case& c :
       std::vector<Case>{{Int(1), Int(2), 1}, {Int(2), Int(2), 2}, {Int(3), Int(2), 3}}) {
    SCOPED_TRACE(c.expected);
    Program program(db_);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    load(program, 1, c.right);
    load(program, 3, c.left);
    // With CMP_STORE_P2 the 5 is a register and not an address, so Lt does not branch itself. It
    // leaves its sign in iCompare for the two opcodes under test.
    zorbel3VdbeAddOp3(v, OP_Lt, 1, 5, 3);
    zorbel3VdbeChangeP5(v, CMP_STORE_P2);
    int jump = zorbel3VdbeAddOp3(v, OP_Jump, 0, 0, 0);
    int less = zorbel3VdbeAddOp2(v, OP_Integer, 1, 2);
    // The three branches take five instructions from `less` on, two with a Goto and the last one
    // falling through, so less + 5 is the point where they meet.
    zorbel3VdbeAddOp2(v, OP_Goto, 0, less + 5);
    int equal = zorbel3VdbeAddOp2(v, OP_Integer, 2, 2);
    zorbel3VdbeAddOp2(v, OP_Goto, 0, less + 5);
    int greater = zorbel3VdbeAddOp2(v, OP_Integer, 3, 2);
    // OP_Jump has three targets: P1 for less, P2 for equal and P3 for greater. They are set
    // afterwards since all three branches lie behind the jump.
    zorbel3VdbeChangeP1(v, jump, less);
    zorbel3VdbeChangeP2(v, jump, equal);
    zorbel3VdbeChangeP3(v, jump, greater);
    zorbel3VdbeAddOp2(v, OP_Integer, 0, 6);
    // The current address is read before the instruction is added, so it is the address of
    // ElseNotEq itself, and + 2 skips the instruction that sets r6 to 1. r6 is therefore 1 only
    // for equal operands. Several instructions lie between Lt and this point, so the comparison
    // result has to survive them.
    zorbel3VdbeAddOp2(v, OP_ElseNotEq, 0, zorbel3VdbeCurrentAddr(v) + 2);
    zorbel3VdbeAddOp2(v, OP_Integer, 1, 6);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    ASSERT_EQ(program.run(), ZORBEL_ROW);
    EXPECT_EQ(program.reg(2)->value.intValue, c.expected);
    EXPECT_EQ(program.reg(6)->value.intValue, c.expected == 2 ? 1 : 0) << "ElseNotEq";
  }
}

TEST_F(ExecTest, MustBeIntConvertsJumpsOrFails) {
  struct Case {
    Operand input;
    bool withJump;
    std::string expected;
  };
  // Text and reals are accepted when they stand for a whole number, as "12" and 3.0 do. For
  // others, P2 decides: an address is jumped to, and 0 means the run fails with a datatype
  // mismatch.
  const std::vector<Case> cases = {
      {Text("12"), false, "INT:12"},
      {Real(3.0), false, "INT:3"},
      {Text("abc"), true, "jumped"},
      {Real(2.5), true, "jumped"},
      {Text("abc"), false, "rc=1 20 datatype mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Program program(db_);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    load(program, 1, c.input);
    int must = zorbel3VdbeAddOp2(v, OP_MustBeInt, 1, 0);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    // This part is reached through the jump alone, because the Halt before it ends the normal
    // path. The value -1 marks it, as none of the inputs converts to -1.
    int jumped = zorbel3VdbeAddOp2(v, OP_Integer, -1, 1);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    if (c.withJump) zorbel3VdbeChangeP2(v, must, jumped);
    program.ready();
    int rc = program.run();
    std::string outcome;
    if (rc != ZORBEL_ROW) {
      // Both codes are recorded. run() returns the general code 1, and the specific one, 20, stays
      // in the program's rc.
      outcome =
          "rc=" + std::to_string(rc) + " " + std::to_string(program->rc) + " " + program.error();
    } else if (program.reg(1)->flags == CELL_INT && program.reg(1)->value.intValue == -1) {
      outcome = "jumped";
    } else {
      outcome = describe(program.reg(1));
      // The cell has to be an integer alone. A text or real representation left beside it would
      // make later opcodes see two types.
      EXPECT_EQ(program.reg(1)->flags & kCellTypeMask, CELL_INT) << "INT only";
    }
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST_F(ExecTest, HaltMessagesByConstraintKind) {
  struct Case {
    int p1;
    uint16_t p5;
    const char* p4;
    int expectedResult;
    std::string message;
  };
  // P5 picks the constraint kind, 1 to 4, and P4 is added as the detail when there is one: kind 1
  // with "t.a" reads "NOT NULL constraint failed: t.a". With P5 = 0, P4 is the entire message.
  const std::vector<Case> cases = {
      {ZORBEL_OK, 0, nullptr, ZORBEL_DONE, ""},
      {ZORBEL_CONSTRAINT, 1, "t.a", ZORBEL_ERROR, "NOT NULL constraint failed: t.a"},
      {ZORBEL_CONSTRAINT, 2, "t.b", ZORBEL_ERROR, "UNIQUE constraint failed: t.b"},
      {ZORBEL_CONSTRAINT, 3, nullptr, ZORBEL_ERROR, "CHECK constraint failed"},
      {ZORBEL_CONSTRAINT, 4, nullptr, ZORBEL_ERROR, "FOREIGN KEY constraint failed"},
      {ZORBEL_ERROR, 0, "custom text", ZORBEL_ERROR, "custom text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The captured log is shared between cases, so it is emptied first. Otherwise a line from an
    // earlier case could satisfy the check at the end.
    apitest::LogCapture::instance().clear();
    Program program(db_);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp4(v, OP_Halt, c.p1, OE_Abort, 0, c.p4, 0);
    zorbel3VdbeChangeP5(v, c.p5);
    program.ready();
    EXPECT_EQ(program.run(), c.expectedResult);
    // run() answers ZORBEL_ERROR for each failing kind, and the code given in P1 is found in the
    // program's rc.
    EXPECT_EQ(program->rc, c.p1);
    EXPECT_EQ(program.error(), c.message);
    EXPECT_EQ(program->magic, kVdbeMagicHalt);
    if (c.p1 != ZORBEL_OK) {
      // The 1 in the log line is the address of the Halt, which follows Init at address 0. A
      // successful Halt is not checked for a log line.
      EXPECT_TRUE(apitest::LogCapture::instance().contains(c.p1, "abort at 1 in []: " + c.message));
    }
  }
}

TEST_F(ExecTest, HaltIfNullHaltsOnlyOnNull) {
  for (bool isNull : {false, true}) {
    SCOPED_TRACE(isNull);
    Program program(db_);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    load(program, 1, isNull ? Null() : Int(1));
    // P3 names the tested register, while P1, P2, P4 and P5 mean the same as for Halt. A value
    // that is not NULL lets the program go on to its row.
    zorbel3VdbeAddOp4(v, OP_HaltIfNull, ZORBEL_CONSTRAINT, OE_Abort, 1, "t.x", 0);
    zorbel3VdbeChangeP5(v, 1);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    EXPECT_EQ(program.run(), isNull ? ZORBEL_ERROR : ZORBEL_ROW);
    if (isNull) {
      EXPECT_EQ(program.error(), "NOT NULL constraint failed: t.x");
    }
  }
}

// --- Registers ----------------------------------------------------------------

TEST_F(ExecTest, RegisterOpcodes) {
  Program program(db_, 20);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeLoadString(v, 1, "hello");
  zorbel3VdbeAddOp2(v, OP_Integer, 7, 2);
  zorbel3VdbeAddOp3(v, OP_Copy, 1, 3, 1);   // r3, r4 = deep copies of r1, r2
  // A shallow copy may share the bytes of r1, so r1 has to stay unchanged while r5 is in use. No
  // later instruction writes to r1.
  zorbel3VdbeAddOp2(v, OP_SCopy, 1, 5);     // r5 = shallow copy of r1
  zorbel3VdbeAddOp2(v, OP_IntCopy, 2, 6);   // r6 = 7
  zorbel3VdbeAddOp2(v, OP_AddImm, 6, 5);    // r6 = 12
  // P3 counts differently in the two opcodes: Move takes the number of registers, here 2, while
  // Copy above takes the number of additional ones, so its 1 also means two registers.
  zorbel3VdbeAddOp3(v, OP_Move, 3, 7, 2);   // r7, r8 = r3, r4; r3, r4 NULL
  // P1 = 1 asks for the cleared mark on the NULLs, which is checked through CELL_CLEARED below, as
  // the description alone shows just "NULL".
  zorbel3VdbeAddOp3(v, OP_Null, 1, 9, 11);  // r9..r11 = NULL, cleared
  double half = 0.5;
  zorbel3VdbeAddOp4Dup8(v, OP_Real, 0, 12, 0, &half, P4_REAL_VALUE);
  zorbel3VdbeAddOp2(v, OP_Integer, 3, 13);
  zorbel3VdbeAddOp1(v, OP_RealAffinity, 13);  // r13 = 3.0
  // The explicit length 3 keeps the byte after the inner zero, giving 61 00 62.
  zorbel3VdbeAddOp4(v, OP_Blob, 3, 14, 0, "a\0b", P4_TEXT_STATIC);
  zorbel3VdbeLoadString(v, 15, "42");
  zorbel3VdbeAddOp2(v, OP_Cast, 15, AFFINITY_INTEGER);
  zorbel3VdbeAddOp2(v, OP_CollSeq, 16, 0);  // r16 = 0
  zorbel3VdbeAddOp1(v, OP_SoftNull, 17);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 17);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  ASSERT_EQ(program.run(), ZORBEL_ROW);
  const std::vector<std::string> expected = {
      "TEXT:hello", "INT:7",       "NULL",   "NULL",  "TEXT:hello", "INT:12",
      "TEXT:hello", "INT:7",       "NULL",   "NULL",  "NULL",       "REAL:0.5",
      "REAL:3",     "BLOB:610062", "INT:42", "INT:0", "NULL"};
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(i + 1);  // the register
    EXPECT_EQ(describe(program.reg(static_cast<int>(i) + 1)), expected[i]);
  }
  EXPECT_NE(program.reg(9)->flags & CELL_CLEARED, 0);
  // SoftNull leaves an ordinary NULL, so the register may appear in a result row. A cell still
  // marked undefined would describe as NULL too, hence the separate look at the flag.
  EXPECT_EQ(program.reg(17)->flags & CELL_UNDEFINED, 0);
  EXPECT_EQ(program.reg(1)->text[program.reg(1)->byteCount], 0) << "result text is terminated";
}

TEST_F(ExecTest, StringAsBlobWhenP3MatchesP5) {
  Program program(db_);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 9, 3);
  // P1 is the byte length, P2 the destination and P3 the register compared with P5. r3 holds 9, so
  // the string with P5 = 9 becomes a blob and the one with P5 = 8 stays text.
  zorbel3VdbeAddOp4(v, OP_String, 2, 1, 3, "ab", P4_TEXT_STATIC);
  zorbel3VdbeChangeP5(v, 9);
  zorbel3VdbeAddOp4(v, OP_String, 2, 2, 3, "cd", P4_TEXT_STATIC);
  zorbel3VdbeChangeP5(v, 8);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 2);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  ASSERT_EQ(program.run(), ZORBEL_ROW);
  EXPECT_EQ(describe(program.reg(1)), "BLOB:6162");
  EXPECT_EQ(describe(program.reg(2)), "TEXT:cd");
}

// Empty constants without bytes: an empty blob stays a BLOB (not NULL) and an
// empty String8 is an empty, terminated TEXT with a real pointer.
TEST_F(ExecTest, EmptyConstantsWithoutBytes) {
  Program program(db_);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Blob, 0, 1);
  zorbel3VdbeAddOp2(v, OP_String8, 0, 2);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 2);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  ASSERT_EQ(program.run(), ZORBEL_ROW);
  EXPECT_EQ(describe(program.reg(1)), "BLOB:");
  EXPECT_EQ(describe(program.reg(2)), "TEXT:");
  ASSERT_NE(program.reg(2)->text, nullptr);
  EXPECT_EQ(program.reg(2)->text[0], 0);
  EXPECT_EQ(program.run(), ZORBEL_DONE);
}

TEST_F(ExecTest, String8TranslatesOnceForUtf16Connections) {
  // The encoding is switched directly on the open connection so that string constants need
  // translating; the test sets it back before it ends.
  db_->encoding = ZORBEL_UTF16LE;
  Program program(db_);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  int load = zorbel3VdbeLoadString(v, 1, "hi");
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  // The first run translates the constant and rewrites the instruction from String8 to String. The
  // second run starts from the rewritten instruction and has to give the same bytes, which would
  // fail if it translated them again.
  for (int run = 0; run < 2; run++) {
    ASSERT_EQ(program.run(), ZORBEL_ROW);
    EXPECT_EQ(program.reg(1)->encoding, ZORBEL_UTF16LE);
    // Two characters of two bytes each. The length is asserted before the comparison so that
    // memcmp does not read past a shorter result.
    ASSERT_EQ(program.reg(1)->byteCount, 4);
    EXPECT_EQ(std::memcmp(program.reg(1)->text, "h\0i\0", 4), 0);
    EXPECT_EQ(program->ops[load].opcode, OP_String);
    EXPECT_EQ(program.run(), ZORBEL_DONE);
  }
  db_->encoding = ZORBEL_UTF8;
}

TEST_F(ExecTest, VariableCopiesAParameter) {
  Program program(db_);
  // The number of parameters is set before ready(), which prepares the program for running; the
  // cell vars[1] used below exists only after that.
  program.builder().varCount = 2;
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  // Parameter numbers start at 1 and the array at 0, so parameter 2 is vars[1]. Parameter 1 is
  // left unset and reads as NULL.
  zorbel3VdbeAddOp2(v, OP_Variable, 2, 1);
  zorbel3VdbeAddOp2(v, OP_Variable, 1, 2);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 2);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  ASSERT_EQ(zorbel3VdbeMemSetStr(&program->vars[1], "param", -1, ZORBEL_UTF8, ZORBEL_TRANSIENT),
            ZORBEL_OK);
  ASSERT_EQ(program.run(), ZORBEL_ROW);
  EXPECT_EQ(describe(program.reg(1)), "TEXT:param");
  EXPECT_EQ(describe(program.reg(2)), "NULL");
}

TEST_F(ExecTest, CompareWithPermutationAndDescendingField) {
  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db_, 2, 0);
  ASSERT_NE(keyInfo, nullptr);
  keyInfo->sortOrders[1] = 1;  // the second field descends
  struct Case {
    int64_t a0, a1, b0, b1;
    bool permute;
    int expected;
  };
  // The second sort order is descending, so (1,6) against (1,5) gives -1 although 6 is larger.
  // Sort orders go by position in the comparison and not by register. With the permutation, (1,5)
  // against (2,5) compares the fives first, finds them equal, then compares 1 with 2 under the
  // descending order and gives 1.
  const std::vector<Case> cases = {
      {1, 5, 1, 5, false, 0}, {1, 5, 2, 5, false, -1}, {1, 6, 1, 5, false, -1},
      {1, 4, 1, 5, false, 1}, {1, 5, 2, 5, true, 1},   {3, 5, 1, 5, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a0) + "," + std::to_string(c.a1) +
                 (c.permute ? " permuted" : ""));
    Program program(db_);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Integer, static_cast<int>(c.a0), 1);
    zorbel3VdbeAddOp2(v, OP_Integer, static_cast<int>(c.a1), 2);
    zorbel3VdbeAddOp2(v, OP_Integer, static_cast<int>(c.b0), 3);
    zorbel3VdbeAddOp2(v, OP_Integer, static_cast<int>(c.b1), 4);
    if (c.permute) {
      // Field order: (1, 0), so field 0 of the comparison is register +1.
      auto* permutation = static_cast<int*>(zorbel3DbMallocRaw(db_, 3 * sizeof(int)));
      ASSERT_NE(permutation, nullptr);
      // The first element is the number of fields and the field indexes follow. The array is
      // handed to the instruction as its P4, so the test does not free it.
      permutation[0] = 2;
      permutation[1] = 1;
      permutation[2] = 0;
      zorbel3VdbeAddOp0(v, OP_Permutation);
      zorbel3VdbeAppendP4(v, permutation, P4_INT_ARRAY);
    }
    // Each program takes a reference of its own to the key description, which goes with the
    // instruction. The test's first reference keeps it alive across all cases and is dropped after
    // the loop.
    zorbel3VdbeAddOp4(v, OP_Compare, 1, 3, 2, reinterpret_cast<char*>(zorbel3KeyInfoRef(keyInfo)),
                      P4_KEY_INFO);
    // P5 = 1 tells Compare to use the permutation of the instruction before it, so the two have to
    // stay next to each other.
    if (c.permute) zorbel3VdbeChangeP5(v, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    ASSERT_EQ(program.run(), ZORBEL_DONE);
    // Only the sign is defined, so the value is reduced to -1, 0 or 1 before it is compared.
    EXPECT_EQ(program->iCompare < 0 ? -1 : (program->iCompare > 0 ? 1 : 0), c.expected);
  }
  zorbel3KeyInfoUnref(keyInfo);
}

// --- Functions ----------------------------------------------------------------

struct CallLog {
  int calls = 0;
  int auxFound = 0;
  int auxDestroyed = 0;
};

// With the arguments that emitCallLoop() loads, 1, 2 and 3, the sum is 6.
void sumFunction(zorbel3_context* context, int argc, zorbel3_value** argv) {
  int64_t total = 0;
  for (int i = 0; i < argc; i++) total += zorbel3_value_int64(argv[i]);
  zorbel3_result_int64(context, total);
}

void failingFunction(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  zorbel3_result_error(context, "it went wrong", -1);
}

// Frees nothing, because the data is the test's own CallLog. It writes to that log, so the log has
// to outlive every program that still holds the data.
void destroyAux(void* data) { static_cast<CallLog*>(data)->auxDestroyed++; }

// Attaches auxiliary data to argument 0 and counts when it sees it again.
void auxFunction(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  auto* log = static_cast<CallLog*>(zorbel3_user_data(context));
  log->calls++;
  if (zorbel3_get_auxdata(context, 0) != nullptr) {
    log->auxFound++;
  } else {
    // The data is attached only when none was found, so the number of destructions can be compared
    // with the number of times it was attached.
    zorbel3_set_auxdata(context, 0, log, destroyAux);
  }
  zorbel3_result_int(context, log->calls);
}

class FunctionCallTest : public ExecTest {
 protected:
  // Emits Function0 calling `name` on `argCount` arguments from r1 into r10,
  // with P1 = `constantMask`, looping `rows` times over a result row.
  void emitCallLoop(Program& program, const char* name, int argCount, int constantMask, int rows) {
    Vdbe* v = program.get();
    Funcdef* function = zorbel3FindFunction(db_, name, argCount, ZORBEL_UTF8, false);
    ASSERT_NE(function, nullptr);
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Integer, rows, 9);
    int top = zorbel3VdbeCurrentAddr(v);
    // The arguments are loaded inside the loop, on every turn, with the value i + 1 in register 1
    // + i. The counter in r9 and the result in r10 lie above them, which leaves room for up to
    // eight arguments.
    for (int i = 0; i < argCount; i++) zorbel3VdbeAddOp2(v, OP_Integer, i + 1, 1 + i);
    zorbel3VdbeAddOp4(v, OP_Function0, constantMask, 1, 10, reinterpret_cast<char*>(function),
                      P4_FUNCTION);
    // P5 carries the argument count. It applies to the instruction just added, so it has to follow
    // the Function0 directly.
    zorbel3VdbeChangeP5(v, static_cast<uint16_t>(argCount));
    zorbel3VdbeAddOp2(v, OP_ResultRow, 10, 1);
    zorbel3VdbeAddOp2(v, OP_AddImm, 9, -1);
    zorbel3VdbeAddOp3(v, OP_If, 9, top, 0);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
  }
};

TEST_F(FunctionCallTest, CallsThroughTheRegistry) {
  ASSERT_EQ(
      zorbel3_create_function(db_, "sum3", 3, ZORBEL_UTF8, nullptr, sumFunction, nullptr, nullptr),
      ZORBEL_OK);
  Program program(db_);
  emitCallLoop(program, "sum3", 3, 0, 2);
  for (int row = 0; row < 2; row++) {
    ASSERT_EQ(program.run(), ZORBEL_ROW);
    EXPECT_EQ(describe(program.reg(10)), "INT:6");
    // Index 5 is the call: Init and the row counter come first, then three argument loads. The
    // second row runs the already rewritten instruction and must give the same sum.
    EXPECT_EQ(program->ops[2 + 3].opcode, OP_Function) << "Function0 turns itself into Function";
  }
  EXPECT_EQ(program.run(), ZORBEL_DONE);
}

TEST_F(FunctionCallTest, AFunctionErrorStopsTheProgramWithItsMessage) {
  ASSERT_EQ(zorbel3_create_function(db_, "boom", 0, ZORBEL_UTF8, nullptr, failingFunction, nullptr,
                                    nullptr),
            ZORBEL_OK);
  Program program(db_);
  emitCallLoop(program, "boom", 0, 0, 1);
  EXPECT_EQ(program.run(), ZORBEL_ERROR);
  EXPECT_EQ(program->rc, ZORBEL_ERROR);
  EXPECT_EQ(program.error(), "it went wrong");
  // The call has no arguments to load, so it stands at address 2, after Init and the row counter.
  // The log line has to name that address.
  EXPECT_TRUE(apitest::LogCapture::instance().contains(ZORBEL_ERROR,
                                                       "statement aborts at 2: [] it went wrong"));
}

TEST_F(FunctionCallTest, AuxiliaryDataLivesWhileTheArgumentIsConstant) {
  struct Case {
    int constantMask;
    int expectedFound;
    int destroyedDuringRun;
  };
  // Three rows: with a constant argument the data is seen on rows 2 and 3;
  // otherwise it is destroyed after each call.
  for (const Case& c : std::vector<Case>{{1, 2, 0}, {0, 0, 3}}) {
    SCOPED_TRACE("mask " + std::to_string(c.constantMask));
    // Declared outside the block that holds the program, because the destructor of the auxiliary
    // data may run as late as the program's own destruction and then still counts in this log.
    CallLog log;
    ASSERT_EQ(
        zorbel3_create_function(db_, "aux", 1, ZORBEL_UTF8, &log, auxFunction, nullptr, nullptr),
        ZORBEL_OK);
    {
      Program program(db_);
      emitCallLoop(program, "aux", 1, c.constantMask, 3);
      for (int row = 0; row < 3; row++) ASSERT_EQ(program.run(), ZORBEL_ROW);
      EXPECT_EQ(log.auxFound, c.expectedFound);
      EXPECT_EQ(log.auxDestroyed, c.destroyedDuringRun);
      EXPECT_EQ(program.run(), ZORBEL_DONE);
    }
    EXPECT_EQ(log.auxDestroyed, c.destroyedDuringRun == 0 ? 1 : 3) << "all data destroyed once";
  }
}

TEST_F(FunctionCallTest, OverloadedFunctionFailsInContext) {
  // This registers a name without an implementation, so the lookup in emitCallLoop() succeeds and
  // the error does not appear until the call is executed.
  ASSERT_EQ(zorbel3_overload_function(db_, "shadowed", 1), ZORBEL_OK);
  Program program(db_);
  emitCallLoop(program, "shadowed", 1, 0, 1);
  EXPECT_EQ(program.run(), ZORBEL_ERROR);
  EXPECT_EQ(program.error(), "unable to use function shadowed in the requested context");
}

TEST_F(FunctionCallTest, ContextAllocationFailureIsOutOfMemory) {
  ASSERT_EQ(
      zorbel3_create_function(db_, "sum3", 3, ZORBEL_UTF8, nullptr, sumFunction, nullptr, nullptr),
      ZORBEL_OK);
  Program program(db_);
  emitCallLoop(program, "sum3", 3, 0, 1);
  zorbel3LookasideDisable(db_);  // so that the allocation reaches the allocator
  // Armed after the program is built, so the first allocation of the run itself is the one that
  // fails.
  zorbel::test::FailAllocationAt(1);
  EXPECT_EQ(program.run(), ZORBEL_ERROR);
  EXPECT_EQ(program->rc, ZORBEL_NOMEM);
  EXPECT_EQ(program.error(), "out of memory");
  clearFault();
  zorbel3LookasideEnable(db_);
}

// Kept at file level because the destructor receives just the bytes and no place for a counter.
// Each case sets it back to 0.
int resultDestroyed = 0;
void countResultDestroy(void*) { resultDestroyed++; }

TEST_F(FunctionCallTest, ResultSettersAndErrors) {
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, which lets them convert to a plain function
    // pointer.
    FuncScalar implementation;
    std::string expected;  // the result cell, or the error code and message
  };
  const std::vector<Case> cases = {
      {"text",
       [](zorbel3_context* c, int, zorbel3_value**) {
         zorbel3_result_text(c, "abc", -1, ZORBEL_TRANSIENT);
       },
       "TEXT:abc"},
      {"text_prefix",
       [](zorbel3_context* c, int, zorbel3_value**) {
         zorbel3_result_text(c, "abcdef", 2, ZORBEL_STATIC);
       },
       "TEXT:ab"},
      {"text16le",
       [](zorbel3_context* c, int, zorbel3_value**) {
         // Lengths are in bytes and not characters, also for UTF-16, so two characters make 4. The
         // result is expected as ordinary text, converted to the connection's encoding.
         zorbel3_result_text16le(c, "h\0i\0", 4, ZORBEL_STATIC);
       },
       "TEXT:hi"},
      {"text16be",
       [](zorbel3_context* c, int, zorbel3_value**) {
         zorbel3_result_text16be(c, "\0h\0i", 4, ZORBEL_TRANSIENT);
       },
       "TEXT:hi"},
      {"text64_utf16",
       [](zorbel3_context* c, int, zorbel3_value**) {
         zorbel3_result_text64(c, reinterpret_cast<const char*>(u"ok"), 4, ZORBEL_TRANSIENT,
                               ZORBEL_UTF16);
       },
       "TEXT:ok"},
      {"blob",
       [](zorbel3_context* c, int, zorbel3_value**) {
         zorbel3_result_blob(c, "\x01\x02", 2, ZORBEL_TRANSIENT);
       },
       "BLOB:0102"},
      {"int64",
       [](zorbel3_context* c, int, zorbel3_value**) { zorbel3_result_int64(c, INT64_MIN); },
       "INT:-9223372036854775808"},
      {"nan",
       [](zorbel3_context* c, int, zorbel3_value**) { zorbel3_result_double(c, std::nan("")); },
       "NULL"},
      {"value",
       [](zorbel3_context* c, int, zorbel3_value** argv) { zorbel3_result_value(c, argv[0]); },
       "INT:1"},
      {"null",
       [](zorbel3_context* c, int, zorbel3_value**) {
         zorbel3_result_int(c, 5);
         zorbel3_result_null(c);
       },
       "NULL"},
      {"blob64_too_long",
       [](zorbel3_context* c, int, zorbel3_value**) {
         // The low 32 bits of 2^32 are all zero, so a length cut to 32 bits would pass as an empty
         // blob. The source has just the bytes of "x", so the length must be refused before
         // anything is read.
         zorbel3_result_blob64(c, "x", uint64_t{1} << 32, countResultDestroy);
       },
       "error 18: string or blob too big"},
      {"text64_too_long",
       [](zorbel3_context* c, int, zorbel3_value**) {
         // 2^31 is one more than the largest signed 32-bit value and would turn negative if it
         // were narrowed before the check.
         zorbel3_result_text64(c, "x", uint64_t{1} << 31, countResultDestroy, ZORBEL_UTF8);
       },
       "error 18: string or blob too big"},
      {"text64_too_long_engine_memory",
       [](zorbel3_context* c, int, zorbel3_value**) {
         // Engine memory handed over is freed, not leaked (the fixture's
         // balance check catches a leak).
         void* bytes = zorbel3DbMallocRaw(zorbel3_context_db_handle(c), 8);
         zorbel3_result_text64(c, static_cast<const char*>(bytes), uint64_t{1} << 31,
                               ZORBEL_DYNAMIC, ZORBEL_UTF8);
       },
       "error 18: string or blob too big"},
      {"error",
       [](zorbel3_context* c, int, zorbel3_value**) {
         // The length 9 cuts the message after "bad thing", so the rest must not show up.
         zorbel3_result_error(c, "bad thing happened", 9);
       },
       "error 1: bad thing"},
      {"error16",
       [](zorbel3_context* c, int, zorbel3_value**) { zorbel3_result_error16(c, u"wide", -1); },
       "error 1: wide"},
      {"error_code",
       [](zorbel3_context* c, int, zorbel3_value**) {
         zorbel3_result_error_code(c, ZORBEL_ABORT_ROLLBACK);
       },
       "error 516: abort due to ROLLBACK"},
      {"error_code_keeps_text",
       [](zorbel3_context* c, int, zorbel3_value**) {
         zorbel3_result_error(c, "mine", -1);
         // Setting a code after a message changes the code and leaves the text; without a message,
         // as in the case before, the code supplies its standard text.
         zorbel3_result_error_code(c, ZORBEL_CONSTRAINT);
       },
       "error 19: mine"},
      {"toobig", [](zorbel3_context* c, int, zorbel3_value**) { zorbel3_result_error_toobig(c); },
       "error 18: string or blob too big"},
      {"nomem", [](zorbel3_context* c, int, zorbel3_value**) { zorbel3_result_error_nomem(c); },
       "error 7: out of memory"},
      {"zeroblob64_over_limit",
       [](zorbel3_context* c, int, zorbel3_value**) {
         // The refusal is reported through the return value. The function then sets an ordinary
         // integer result, so the run gives a row with 18 instead of an error.
         int rc = zorbel3_result_zeroblob64(c, uint64_t{2000000000});
         zorbel3_result_int(c, rc);
       },
       "INT:18"},
      {"user_data_and_db",
       [](zorbel3_context* c, int, zorbel3_value**) {
         // The function is registered without user data, and a scalar call has no aggregate state,
         // so both pointers have to be null while the connection is present.
         bool ok = zorbel3_user_data(c) == nullptr && zorbel3_context_db_handle(c) != nullptr &&
                   zorbel3_aggregate_context(c, 16) == nullptr;
         zorbel3_result_int(c, ok ? 1 : 0);
       },
       "INT:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resultDestroyed = 0;
    // Each function takes one argument, which emitCallLoop() sets to 1. That is the value the
    // "value" case hands back.
    ASSERT_EQ(zorbel3_create_function(db_, c.name, 1, ZORBEL_UTF8, nullptr, c.implementation,
                                      nullptr, nullptr),
              ZORBEL_OK);
    std::string outcome;
    {
      Program program(db_);
      emitCallLoop(program, c.name, 1, 0, 1);
      int rc = program.run();
      if (rc == ZORBEL_ROW) {
        outcome = describe(program.reg(10));
      } else {
        outcome = "error " + std::to_string(program->rc) + ": " + program.error();
      }
    }
    // The out-of-memory case leaves its mark on the connection, so it is removed before the next
    // function is registered.
    clearFault();
    EXPECT_EQ(outcome, c.expected);
    // Cases that pass countResultDestroy are recognised by name. The one with engine memory has no
    // counting destructor, so it is left out here. A new too-long case has to follow this naming.
    if (std::string(c.name).find("too_long") != std::string::npos &&
        std::string(c.name).find("engine_memory") == std::string::npos) {
      EXPECT_EQ(resultDestroyed, 1) << "the bytes go back to their destructor";
    }
  }
}

TEST_F(FunctionCallTest, SubtypeAndZeroblobResults) {
  ASSERT_EQ(zorbel3_create_function(
                db_, "sub", 1, ZORBEL_UTF8, nullptr,
                [](zorbel3_context* c, int, zorbel3_value**) {
                  zorbel3_result_zeroblob(c, 3);
                  // A subtype is one byte, so 0x174 is stored as 0x74.
                  zorbel3_result_subtype(c, 0x174);
                },
                nullptr, nullptr),
            ZORBEL_OK);
  Program program(db_);
  emitCallLoop(program, "sub", 1, 0, 1);
  ASSERT_EQ(program.run(), ZORBEL_ROW);
  const Mem* out = program.reg(10);
  EXPECT_NE(out->flags & CELL_BLOB, 0);
  // The three zero bytes are kept as a count instead of being written out, so code that reads this
  // blob has to take the zero tail into account.
  EXPECT_NE(out->flags & CELL_ZERO_TAIL, 0);
  EXPECT_EQ(out->value.zeroTail, 3);
  EXPECT_NE(out->flags & CELL_SUBTYPE, 0);
  EXPECT_EQ(out->subtype, 0x74);
}

// --- Interrupt, progress and errors ----------------------------------------------

TEST_F(ExecTest, InterruptStopsAtEntryAndAtBackwardJumps) {
  Program program(db_);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  int loop = zorbel3VdbeAddOp2(v, OP_AddImm, 1, 1);
  // The loop has no exit, so the program ends only if the interrupt is noticed.
  zorbel3VdbeAddOp2(v, OP_Goto, 0, loop);
  program.ready();
  db_->interrupted = 1;
  EXPECT_EQ(program.run(), ZORBEL_ERROR);
  EXPECT_EQ(program->rc, ZORBEL_INTERRUPT);
  EXPECT_EQ(program.error(), "interrupted");
  // The flag belongs to the connection and would stop later programs on it, too.
  db_->interrupted = 0;
}

// Counts its calls and returns nonzero from the third on, which asks the interpreter to stop.
int stopAfterThree(void* arg) {
  int* calls = static_cast<int*>(arg);
  return ++*calls >= 3;
}

TEST_F(ExecTest, ProgressHandlerInterruptsALoop) {
  int calls = 0;
  zorbel3_progress_handler(db_, 10, stopAfterThree, &calls);
  Program program(db_);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 0, 1);
  int loop = zorbel3VdbeAddOp2(v, OP_AddImm, 1, 1);
  zorbel3VdbeAddOp2(v, OP_Goto, 0, loop);
  program.ready();
  EXPECT_EQ(program.run(), ZORBEL_ERROR);
  EXPECT_EQ(program->rc, ZORBEL_INTERRUPT);
  EXPECT_EQ(calls, 3);
  // Checks are due every 10 instructions: about 15 loop turns ran.
  EXPECT_GE(program.reg(1)->value.intValue, 10);
  // The bounds leave some room, because the check falls due by instruction count while a loop turn
  // takes two instructions. Three checks at 10, 20 and 30 instructions come to 15 turns.
  EXPECT_LE(program.reg(1)->value.intValue, 20);
  // Removes the handler before `calls` goes out of scope, as the connection holds its address.
  zorbel3_progress_handler(db_, 0, nullptr, nullptr);
}

TEST_F(ExecTest, UnsupportedOpcodeFailsCleanly) {
  Program program(db_);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  // The virtual-table opcodes wait for their layer.
  zorbel3VdbeAddOp3(v, OP_VBegin, 0, 0, 0);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  EXPECT_EQ(program.run(), ZORBEL_ERROR);
  EXPECT_EQ(program->rc, ZORBEL_ERROR);
  EXPECT_EQ(program.error(), "opcode VBegin is not supported yet");
  // A failed program is halted like a finished one.
  EXPECT_EQ(program->magic, kVdbeMagicHalt);
}

TEST_F(ExecTest, RunningOffTheEndHaltsAndBadJumpsFail) {
  {
    // A program with no instructions at all is still valid and ends at once.
    Program empty(db_);
    empty.ready();
    EXPECT_EQ(empty.run(), ZORBEL_DONE);
  }
  {
    Program noHalt(db_);
    zorbel3VdbeAddOp2(noHalt.get(), OP_Integer, 1, 1);
    noHalt.ready();
    EXPECT_EQ(noHalt.run(), ZORBEL_DONE);
  }
  Program unresolved(db_);
  Vdbe* v = unresolved.get();
  // Using the label without resolving it leaves an address outside the program. The interpreter
  // has to check the jump instead of following it, and reports an internal error with the address.
  int label = zorbel3VdbeMakeLabel(v);
  zorbel3VdbeAddOp2(v, OP_Goto, 0, label);  // never resolved: P2 stays -1
  zorbel3VdbeAddOp0(v, OP_Halt);
  unresolved.ready();
  EXPECT_EQ(unresolved.run(), ZORBEL_ERROR);
  EXPECT_EQ(unresolved->rc, ZORBEL_INTERNAL);
  EXPECT_EQ(unresolved.error(), "jump to invalid address -1");
}

TEST_F(ExecTest, RunningAgainAfterTheEndStartsOver) {
  Program program(db_);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 5, 1);
  zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  for (int run = 0; run < 3; run++) {
    ASSERT_EQ(program.run(), ZORBEL_ROW);
    EXPECT_EQ(describe(program.reg(1)), "INT:5");
    ASSERT_EQ(program.run(), ZORBEL_DONE);
  }
  // Each execution runs four instructions: Init, Integer, ResultRow and Halt. The counter adds up
  // over the three executions, so starting over does not reset it.
  EXPECT_EQ(program->counters[kStmtStatusVmSteps], 3u * 4u);
}

// Every allocation of a run that concatenates and calls a function fails in
// turn; each failure ends in ZORBEL_NOMEM and nothing leaks.
TEST_F(FunctionCallTest, AllocationFailureAtEveryStepOfARun) {
  ASSERT_EQ(
      zorbel3_create_function(db_, "sum3", 3, ZORBEL_UTF8, nullptr, sumFunction, nullptr, nullptr),
      ZORBEL_OK);
  // Looked up once, before any failure is armed, so the loop fails allocations of the run and not
  // those of the lookup.
  Funcdef* function = zorbel3FindFunction(db_, "sum3", 3, ZORBEL_UTF8, false);
  ASSERT_NE(function, nullptr);
  zorbel3LookasideDisable(db_);  // every allocation reaches the allocator
  bool succeeded = false;
  // Each turn fails a later allocation, until a run completes without reaching the chosen one. The
  // bound of 50 stops the loop should that not happen.
  for (int n = 1; n < 50 && !succeeded; n++) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    Program program(db_);
    Vdbe* v = program.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeLoadString(v, 1, "abc");
    zorbel3VdbeLoadString(v, 2, "def");
    // r3 is r2 || r1, so "def" comes before "abc". The three integers below are 0, 1 and 2 in r4
    // to r6, and their sum 3 goes to r8, next to the copy in r7, so one row covers both.
    zorbel3VdbeAddOp3(v, OP_Concat, 1, 2, 3);
    zorbel3VdbeAddOp3(v, OP_Copy, 3, 7, 0);
    for (int i = 0; i < 3; i++) zorbel3VdbeAddOp2(v, OP_Integer, i, 4 + i);
    zorbel3VdbeAddOp4(v, OP_Function0, 0, 4, 8, reinterpret_cast<char*>(function), P4_FUNCTION);
    zorbel3VdbeChangeP5(v, 3);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 7, 2);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    // Guards the setup: a memory error left from the previous turn or raised while building would
    // be taken for one from the run.
    ASSERT_FALSE(db_->oomRaised);
    zorbel::test::FailAllocationAt(n);
    int rc = program.run();
    // Failing is switched off before any check, since describing the registers may allocate as
    // well. The count tells whether the chosen allocation was reached at all.
    int failures = zorbel::test::StopFailingAllocations();
    if (failures == 0) {
      EXPECT_EQ(rc, ZORBEL_ROW);
      EXPECT_EQ(describe(program.reg(7)), "TEXT:defabc");
      EXPECT_EQ(describe(program.reg(8)), "INT:3");
      succeeded = true;
    } else {
      EXPECT_EQ(rc, ZORBEL_ERROR);
      EXPECT_EQ(program->rc, ZORBEL_NOMEM);
    }
    // Clears the connection's memory error so that the next turn can build its program.
    clearFault();
  }
  zorbel3LookasideEnable(db_);
  // Without this the test would pass even if every turn had failed and the complete run had not
  // been seen.
  EXPECT_TRUE(succeeded);
}

}  // namespace

namespace {

// The B-tree mutexes of the lock mask are held while the interpreter runs and
// left when it returns: a function called by the program sees the main
// database's sharable handle entered once.
void lockDepthFunction(zorbel3_context* context, int, zorbel3_value**) {
  zorbel3* db = zorbel3_context_db_handle(context);
  // The count is read from inside the call, while the interpreter is running; from outside, the
  // test can only see the state between runs.
  zorbel3_result_int(context, db->dbs[0].btree->wantToLock);
}

TEST_F(ExecTest, LockMaskBtreesAreEnteredForTheRun) {
  std::string path = testing::TempDir() + "avdbe_lockmask.db";
  // A file left by an interrupted earlier run would be opened instead of a new one, so it is
  // removed first.
  std::remove(path.c_str());
  zorbel3* shared = nullptr;
  // A connection of its own is opened with a shared cache, because the B-tree handle has to be
  // sharable for its mutex to be tracked. The next checks confirm that it is.
  ASSERT_EQ(zorbel3_open_v2(path.c_str(), &shared,
                            ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_SHAREDCACHE,
                            nullptr),
            ZORBEL_OK);
  ASSERT_NE(shared->dbs[0].btree, nullptr);
  ASSERT_TRUE(zorbel3BtreeSharable(shared->dbs[0].btree));
  ASSERT_EQ(zorbel3_create_function(shared, "lockdepth", 0, ZORBEL_UTF8, nullptr, lockDepthFunction,
                                    nullptr, nullptr),
            ZORBEL_OK);
  {
    Program program(shared);
    Vdbe* v = program.get();
    zorbel3VdbeUsesBtree(v, 0);
    zorbel3VdbeUsesBtree(v, 1);  // temp is never locked
    // Bit i stands for database i. Both databases count as used, 1 + 2 = 3, but only main, bit 0,
    // is in the mask of those to lock.
    EXPECT_EQ(v->btreeMask, 3u);
    EXPECT_EQ(v->lockMask, 1u);
    Funcdef* function = zorbel3FindFunction(shared, "lockdepth", 0, ZORBEL_UTF8, false);
    ASSERT_NE(function, nullptr);
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp4(v, OP_Function0, 0, 1, 2, reinterpret_cast<char*>(function), P4_FUNCTION);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    ASSERT_EQ(program.run(), ZORBEL_ROW);
    EXPECT_EQ(describe(program.reg(2)), "INT:1");
    // Returning a row leaves the interpreter, so the mutex is not held while the caller looks at
    // the row. The next run enters and leaves it again, and the count has to be 0 afterwards.
    EXPECT_EQ(shared->dbs[0].btree->wantToLock, 0) << "left when the row is returned";
    EXPECT_EQ(program.run(), ZORBEL_DONE);
    EXPECT_EQ(shared->dbs[0].btree->wantToLock, 0);
  }
  // The block above ends the program's life before this point, so the connection has no statement
  // left when it closes. The file is removed after that.
  EXPECT_EQ(zorbel3_close(shared), ZORBEL_OK);
  std::remove(path.c_str());
}

}  // namespace
