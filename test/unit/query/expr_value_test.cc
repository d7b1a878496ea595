// Compile-time values of constant expressions (column defaults): literals of
// every kind, a minus folded into a numeric literal, NEGATE and CAST of other
// constants, wrappers, the requested affinity and encoding; anything else has
// no value and is no error; memory running out at any step is ZORBEL_NOMEM
// with nothing left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/unit/query/query_test_util.h"

namespace {

class ExprValueTest : public querytest::TreeTest {
 protected:
  // The value of `expr` (deleted afterwards) as "type:text", or "none".
  std::string value(Expr* expr, char affinity, uint8_t encoding = ZORBEL_UTF8) {
    Mem* cell = nullptr;
    const int rc = zorbel3ValueFromExpr(db_, expr, encoding, affinity, &cell);
    zorbel3ExprDelete(db_, expr);
    EXPECT_EQ(rc, ZORBEL_OK);
    if (cell == nullptr) return "none";
    // Before the text is read, which converts it.
    if (encoding != ZORBEL_UTF8 && (cell->flags & CELL_TEXT) != 0) {
      EXPECT_EQ(cell->encoding, encoding);
    }
    static const char* const kTypes[] = {"", "int", "real", "text", "blob", "null"};
    std::string out = kTypes[zorbel3_value_type(cell)];
    if (zorbel3_value_type(cell) == ZORBEL_BLOB) {
      static const char kHex[] = "0123456789abcdef";
      const auto* bytes = static_cast<const unsigned char*>(zorbel3_value_blob(cell));
      out += ":";
      for (int i = 0; i < zorbel3_value_bytes(cell); i++) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
      }
    } else if (zorbel3_value_type(cell) != ZORBEL_NULL) {
      out += std::string(":") + reinterpret_cast<const char*>(zorbel3_value_text(cell));
    }
    zorbel3ValueFree(cell);
    return out;
  }

  Expr* text(const char* literal) { return leaf(TK_STRING_LITERAL, literal, 1); }
  Expr* real(const char* literal) { return leaf(TK_FLOAT_LITERAL, literal); }
  Expr* negate(Expr* operand) { return binary(TK_NEGATE, operand, nullptr); }
  Expr* cast(Expr* operand, const char* type) {
    Expr* node = leaf(TK_CAST, type, 0);
    node->left = operand;
    return node;
  }
};

TEST_F(ExprValueTest, ConstantsHaveTheirValues) {
  struct Case {
    Expr* expr;
    char affinity;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {num("42"), AFFINITY_BLOB, "int:42"},
      {num("9223372036854775807"), AFFINITY_BLOB, "int:9223372036854775807"},
      {real("1.5"), AFFINITY_BLOB, "real:1.5"},
      {real("2.0"), AFFINITY_INTEGER, "int:2"},
      {text("'abc'"), AFFINITY_BLOB, "text:abc"},
      {text("'12'"), AFFINITY_BLOB, "text:12"},
      {text("'12'"), AFFINITY_INTEGER, "int:12"},
      {num("7"), AFFINITY_TEXT, "text:7"},
      {leaf(TK_NULL, "NULL"), AFFINITY_BLOB, "null"},
      {leaf(TK_BLOB_LITERAL, "x'00fF10'"), AFFINITY_BLOB, "blob:00ff10"},
      {leaf(TK_BLOB_LITERAL, "x''"), AFFINITY_BLOB, "blob:"},
      // The minus belongs to the literal: the smallest integer stays one.
      {negate(num("5")), AFFINITY_BLOB, "int:-5"},
      {negate(num("9223372036854775808")), AFFINITY_BLOB, "int:-9223372036854775808"},
      {negate(real("0.25")), AFFINITY_BLOB, "real:-0.25"},
      // NEGATE of anything else negates its value.
      {negate(text("'3'")), AFFINITY_BLOB, "int:-3"},
      {negate(negate(num("4"))), AFFINITY_BLOB, "int:4"},
      {negate(negate(num("9223372036854775808"))), AFFINITY_BLOB, "real:9.22337203685478e+18"},
      {negate(text("'x'")), AFFINITY_BLOB, "int:0"},
      {binary(TK_UNARY_PLUS, num("8"), nullptr), AFFINITY_BLOB, "int:8"},
      {cast(text("'17abc'"), "INTEGER"), AFFINITY_BLOB, "int:17"},
      {cast(num("3"), "TEXT"), AFFINITY_BLOB, "text:3"},
      {cast(real("2.5"), "INT"), AFFINITY_TEXT, "text:2"},
      // Not constants at compile time: no value and no error.
      {id("a"), AFFINITY_BLOB, "none"},
      {binary(TK_PLUS, num("1"), num("2")), AFFINITY_BLOB, "none"},
      {negate(id("a")), AFFINITY_BLOB, "none"},
      {cast(id("a"), "TEXT"), AFFINITY_BLOB, "none"},
      {leaf(TK_CURRENT_TIME_KEYWORD, "CURRENT_TIME"), AFFINITY_BLOB, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ASSERT_NE(c.expr, nullptr);
    EXPECT_EQ(value(c.expr, c.affinity), c.expected);
  }
  EXPECT_EQ(value(nullptr, AFFINITY_BLOB), "none");
}

TEST_F(ExprValueTest, TextComesInTheRequestedEncoding) {
  EXPECT_EQ(value(text("'hi'"), AFFINITY_BLOB, ZORBEL_UTF16LE), "text:hi");
  EXPECT_EQ(value(num("5"), AFFINITY_TEXT, ZORBEL_UTF16BE), "text:5");
}

TEST_F(ExprValueTest, AllocationFailureAtEveryStep) {
  int failures = 0;
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    Expr* expr = cast(negate(text("'12'")), "TEXT");
    ASSERT_NE(expr, nullptr);
    Mem* cell = nullptr;
    zorbel::test::FailAllocationAt(n);
    const int rc = zorbel3ValueFromExpr(db_, expr, ZORBEL_UTF16LE, AFFINITY_BLOB, &cell);
    const int injected = zorbel::test::StopFailingAllocations();
    zorbel3ExprDelete(db_, expr);
    if (injected == 0) {
      ASSERT_EQ(rc, ZORBEL_OK);
      ASSERT_NE(cell, nullptr);
      zorbel3ValueFree(cell);
      break;
    }
    failures++;
    EXPECT_EQ(rc, ZORBEL_NOMEM);
    EXPECT_EQ(cell, nullptr);
    EXPECT_NE(db_->oomRaised, 0);
    zorbel3OomClear(db_);
    ASSERT_LT(n, 100);
  }
  EXPECT_GT(failures, 1);
}

}  // namespace
