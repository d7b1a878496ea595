// Character classes, case folding and the case-insensitive comparisons.
#include <gtest/gtest.h>

#include "zorbel3/core/core.h"

namespace {

// Checks the byte classifiers against ASCII range tests over the 256 byte values, then two folding
// comparisons against expected signs. The ranges are spelled out, so a classifier that followed
// the locale would disagree on some byte. Null, empty and unequal-length strings are part of the
// comparison cases.
TEST(Ctype, ClassesAreLocaleIndependent) {
  for (int c = 0; c < 256; c++) {
    SCOPED_TRACE(c);
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_EQ(zorbel3Isspace(byte), (c >= 0x09 && c <= 0x0D) || c == ' ');
    EXPECT_EQ(zorbel3Isalpha(byte), (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    EXPECT_EQ(zorbel3Isdigit(byte), c >= '0' && c <= '9');
    EXPECT_EQ(zorbel3IsIdChar(byte), zorbel3Isalnum(byte) || c == '_' || c == '$' || c >= 0x80);
    EXPECT_EQ(zorbel3Isquote(byte), c == '"' || c == '\'' || c == '[' || c == '`');
    const unsigned char lower = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    EXPECT_EQ(zorbel3Tolower(byte), lower);
  }
  EXPECT_TRUE(zorbel3Isxdigit('f'));
  EXPECT_TRUE(zorbel3Isxdigit('F'));
  EXPECT_FALSE(zorbel3Isxdigit('g'));
  EXPECT_EQ(zorbel3Toupper('q'), 'Q');
  // 0xE9 is a letter in Latin-1, but folding stops at ASCII.
  EXPECT_EQ(zorbel3Toupper(0xE9), 0xE9);
}

TEST(Ctype, Stricmp) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"abc", "ABC", 0}, {"abc", "abd", -1},   {"b", "A", 1},         {"", "", 0},
      {"ab", "abc", -1}, {"abc", "ab", 1},     {nullptr, nullptr, 0}, {nullptr, "a", -1},
      {"a", nullptr, 1}, {"\xC4", "\xE4", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)"));
    int result = zorbel3_stricmp(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so its magnitude does not matter.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
}

TEST(Ctype, Strnicmp) {
  EXPECT_EQ(zorbel3_strnicmp("CREATEX", "create", 6), 0);
  EXPECT_NE(zorbel3_strnicmp("CREATEX", "create", 7), 0);
  EXPECT_EQ(zorbel3_strnicmp("abc", "xyz", 0), 0);
  // A negative length compares nothing, just like zero.
  EXPECT_EQ(zorbel3_strnicmp("abc", "xyz", -3), 0);
  // Both strings end before the limit, so the comparison has to stop at the terminator.
  EXPECT_EQ(zorbel3_strnicmp("ab", "AB", 10), 0);
  EXPECT_LT(zorbel3_strnicmp(nullptr, "a", 1), 0);
}

}  // namespace
