// The parse context: error recording (message, count, result code, the
// suppress-errors count, out of memory), the program created on first need
// and its labels, register and cursor counters, the temporary-register pool
// and saved range (checked against a simple model over seeded random
// operations), interplay with the column cache, and reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "test/unit/vm/vdbe_test_util.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/query/query.h"

namespace {

class ParseContextTest : public vdbetest::VdbeTest {
 protected:
  void SetUp() override {
    vdbetest::VdbeTest::SetUp();
    zorbel3ParseInit(&parse_, db_);
  }
  void TearDown() override {
    zorbel::test::StopFailingAllocations();
    reset();
    vdbetest::VdbeTest::TearDown();
  }
  void reset() {
    zorbel3ParserReset(&parse_);
    if (parse_.vdbe != nullptr) zorbel3VdbeDelete(parse_.vdbe);
    zorbel3ParseInit(&parse_, db_);
  }
  std::string error() const { return parse_.errorMessage != nullptr ? parse_.errorMessage : ""; }

  ParseContext parse_{};
};

TEST_F(ParseContextTest, ErrorMessages) {
  EXPECT_EQ(parse_.db, db_);
  EXPECT_EQ(parse_.rc, ZORBEL_OK);
  Token token{"frob", 4};
  zorbel3ErrorMsg(&parse_, "near \"%T\": syntax error", &token);
  EXPECT_EQ(error(), "near \"frob\": syntax error");
  EXPECT_EQ(parse_.errorCount, 1);
  EXPECT_EQ(parse_.rc, ZORBEL_ERROR);
  // A later error replaces the message and is counted.
  zorbel3ErrorMsg(&parse_, "no such table: %s", "t");
  EXPECT_EQ(error(), "no such table: t");
  EXPECT_EQ(parse_.errorCount, 2);
  // While errors are suppressed nothing is recorded.
  db_->suppressErr++;
  zorbel3ErrorMsg(&parse_, "ignored %d", 1);
  db_->suppressErr--;
  EXPECT_EQ(error(), "no such table: t");
  EXPECT_EQ(parse_.errorCount, 2);
  reset();
  EXPECT_EQ(parse_.errorMessage, nullptr);
  EXPECT_EQ(parse_.errorCount, 0);
}

TEST_F(ParseContextTest, ErrorMessageOutOfMemory) {
  zorbel3LookasideDisable(db_);
  zorbel::test::FailAllocationAt(1, true);
  zorbel3ErrorMsg(&parse_, "message %s", "text");
  zorbel::test::StopFailingAllocations();
  EXPECT_EQ(parse_.errorMessage, nullptr);
  EXPECT_EQ(parse_.errorCount, 1);
  EXPECT_EQ(parse_.rc, ZORBEL_ERROR);
  EXPECT_TRUE(db_->oomRaised != 0);
  clearFault();
  zorbel3LookasideEnable(db_);
}

TEST_F(ParseContextTest, ProgramAndLabels) {
  parse_.explain = 1;
  Vdbe* program = zorbel3GetVdbe(&parse_);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(zorbel3GetVdbe(&parse_), program);
  EXPECT_EQ(parse_.builder.explain, 1);
  // The program opens with Init, jumping to the body at address 1.
  ASSERT_EQ(program->opCount, 1);
  EXPECT_EQ(program->ops[0].opcode, OP_Init);
  EXPECT_EQ(program->ops[0].p1, 0);
  EXPECT_EQ(program->ops[0].p2, 1);
  int first = zorbel3ParseMakeLabel(&parse_);
  int second = zorbel3ParseMakeLabel(&parse_);
  EXPECT_LT(first, 0);
  EXPECT_EQ(second, first - 1);
  EXPECT_EQ(parse_.builder.labelCount, 2);
  EXPECT_EQ(zorbel3NewRegister(&parse_), 1);
  EXPECT_EQ(zorbel3NewRegisters(&parse_, 3), 2);
  EXPECT_EQ(zorbel3NewRegister(&parse_), 5);
  EXPECT_EQ(zorbel3NewCursor(&parse_), 0);
  EXPECT_EQ(zorbel3NewCursor(&parse_), 1);
  EXPECT_EQ(parse_.builder.cursorCount, 2);
  // Reset frees the labels and the constant list, not the program.
  parse_.constantExprs = zorbel3ExprListAppend(db_, nullptr, zorbel3Expr(db_, TK_NULL, "NULL"));
  zorbel3ParserReset(&parse_);
  EXPECT_EQ(parse_.builder.labels, nullptr);
  EXPECT_EQ(parse_.constantExprs, nullptr);
  EXPECT_EQ(parse_.vdbe, program);
}

TEST_F(ParseContextTest, LookasideDisablesUndoneAtReset) {
  int before = db_->lookaside.disableCount;
  zorbel3ParseDisableLookaside(&parse_);
  zorbel3ParseDisableLookaside(&parse_);
  EXPECT_EQ(db_->lookaside.disableCount, before + 2);
  zorbel3ParseEnableLookaside(&parse_);
  EXPECT_EQ(db_->lookaside.disableCount, before + 1);
  zorbel3ParserReset(&parse_);
  EXPECT_EQ(db_->lookaside.disableCount, before);
  zorbel3ParseEnableLookaside(&parse_);  // nothing left to undo
  EXPECT_EQ(db_->lookaside.disableCount, before);
}

TEST_F(ParseContextTest, TempRegisterPool) {
  struct Step {
    char op;  // 'g' get, 'r' release, 'G' get range, 'R' release range
    int arg1, arg2;
    int expected;  // result of a get
  };
  const std::vector<Step> steps = {
      {'g', 0, 0, 1}, {'g', 0, 0, 2}, {'r', 1, 0, 0},  {'r', 2, 0, 0}, {'g', 0, 0, 2},
      {'g', 0, 0, 1}, {'g', 0, 0, 3}, {'r', 0, 0, 0},  {'G', 4, 0, 4}, {'R', 4, 4, 0},
      {'G', 2, 0, 4}, {'G', 2, 0, 6}, {'G', 1, 0, 8},  {'G', 3, 0, 9}, {'R', 9, 3, 0},
      {'R', 4, 2, 0}, {'G', 3, 0, 9}, {'G', 1, 0, 12},
  };
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.op) {
      case 'g':
        EXPECT_EQ(zorbel3GetTempReg(&parse_), step.expected);
        break;
      case 'r':
        zorbel3ReleaseTempReg(&parse_, step.arg1);
        break;
      case 'G':
        EXPECT_EQ(zorbel3GetTempRange(&parse_, step.arg1), step.expected);
        break;
      case 'R':
        zorbel3ReleaseTempRange(&parse_, step.arg1, step.arg2);
        break;
    }
  }
  // The pool holds at most 8 registers.
  zorbel3ClearTempRegCache(&parse_);
  for (int reg = 100; reg < 110; reg++) zorbel3ReleaseTempReg(&parse_, reg);
  EXPECT_EQ(parse_.tempRegCount, kTempRegPoolSize);
  EXPECT_EQ(zorbel3GetTempReg(&parse_), 107);
  zorbel3ClearTempRegCache(&parse_);
  EXPECT_EQ(parse_.tempRegCount, 0);
  EXPECT_EQ(parse_.rangeSize, 0);
}

TEST_F(ParseContextTest, ColumnCacheKeepsItsRegisters) {
  parse_.columnCacheCount = 2;
  parse_.columnCache[0].reg = 5;
  parse_.columnCache[1].reg = 9;
  zorbel3ReleaseTempReg(&parse_, 5);
  EXPECT_EQ(parse_.tempRegCount, 0);
  EXPECT_EQ(parse_.columnCache[0].tempReg, 1);
  // Releasing a range drops the cache entries inside it.
  zorbel3ReleaseTempRange(&parse_, 8, 3);
  EXPECT_EQ(parse_.columnCacheCount, 1);
  EXPECT_EQ(parse_.columnCache[0].reg, 5);
  EXPECT_EQ(parse_.rangeFirst, 8);
  EXPECT_EQ(parse_.rangeSize, 3);
}

// Random gets and releases never hand out a register that is still in use.
TEST_F(ParseContextTest, RandomUseNeverSharesARegister) {
  std::mt19937 random(99);
  std::vector<std::pair<int, int>> held;  // {first, count}
  int requested = 0;
  auto inUse = [&](int reg) {
    for (auto [first, count] : held) {
      if (reg >= first && reg < first + count) return true;
    }
    return false;
  };
  for (int i = 0; i < 3000; i++) {
    SCOPED_TRACE("operation " + std::to_string(i));
    if (held.empty() || random() % 2 == 0) {
      int count = random() % 3 == 0 ? 1 + static_cast<int>(random() % 5) : 1;
      int first = count == 1 ? zorbel3GetTempReg(&parse_) : zorbel3GetTempRange(&parse_, count);
      for (int reg = first; reg < first + count; reg++) ASSERT_FALSE(inUse(reg)) << reg;
      ASSERT_LE(first + count - 1, parse_.builder.memCount);
      held.push_back({first, count});
      requested += count;
    } else {
      size_t index = random() % held.size();
      auto [first, count] = held[index];
      held.erase(held.begin() + static_cast<long>(index));
      if (count == 1) {
        zorbel3ReleaseTempReg(&parse_, first);
      } else {
        zorbel3ReleaseTempRange(&parse_, first, count);
      }
    }
  }
  // Reuse keeps the register count well below one register per request.
  EXPECT_LT(parse_.builder.memCount, requested / 2);
}

}  // namespace
