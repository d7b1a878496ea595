// Dequoting, hex text to blob and the bounded string length.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zorbel3/core/core.h"

namespace {

// The first character decides the closing quote, with "[" closed by "]". Inside, a doubled closing
// quote stands for one, so in four single quotes the middle two yield one quote character.
TEST(Dequote, QuoteKinds) {
  struct Row {
    const char* input;
    const char* expected;
  } rows[] = {
      {"'abc'", "abc"},
      {"\"abc\"", "abc"},
      {"`abc`", "abc"},
      {"[abc]", "abc"},
      {"'it''s'", "it's"},
      {"\"a\"\"b\"", "a\"b"},
      {"[a]]b]", "a]b"},  // a doubled closing bracket becomes one
      {"[a[b]", "a[b"},
      {"'a'rest", "a"},  // stops at the first single closing quote
      {"''", ""},
      {"''''", "'"},
      {"abc", "abc"},  // not quoted: untouched
      {"a'b'", "a'b'"},
      {"", ""},
      {"'unterminated", "unterminated"},
      {"'ends in doubled''", "ends in doubled'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    // Dequoting rewrites the text in place, so each literal is copied to a writable buffer,
    // terminator included.
    std::vector<char> buf(row.input, row.input + std::strlen(row.input) + 1);
    zorbel3Dequote(buf.data());
    EXPECT_STREQ(buf.data(), row.expected);
  }
  // A null pointer must be accepted and ignored.
  zorbel3Dequote(nullptr);
}

TEST(HexToBlob, Conversion) {
  struct Row {
    const char* hex;
    std::vector<unsigned char> bytes;
  } rows[] = {{"", {}},
              {"00", {0x00}},
              {"0aFf", {0x0A, 0xFF}},
              {"DEADbeef", {0xDE, 0xAD, 0xBE, 0xEF}},
              {"123", {0x12}}};  // an odd last character is ignored
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    const int length = static_cast<int>(std::strlen(row.hex));
    auto* blob = static_cast<unsigned char*>(zorbel3HexToBlob(nullptr, row.hex, length));
    // Empty hex text still gives a block, holding just the terminator, so null can only mean
    // failure.
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(blob, blob + row.bytes.size()), row.bytes);
    // A zero byte follows the blob: "123" gives 0x12 and then 0.
    EXPECT_EQ(blob[row.bytes.size()], 0);
    zorbel3DbFree(nullptr, blob);
  }
}

TEST(HexToBlob, OutOfMemoryRaisesTheFault) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  // A blob this small could be served from lookaside, where the injected failure wouldn't reach
  // it. The matching enable call follows below.
  zorbel3LookasideDisable(db);
  zorbel::test::FailAllocationAt(1);
  EXPECT_EQ(zorbel3HexToBlob(db, "abcd", 4), nullptr);
  zorbel::test::StopFailingAllocations();
  // The fault is cleared before the connection is used again and closed.
  zorbel3OomClear(db);
  zorbel3LookasideEnable(db);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

TEST(Strlen30, Lengths) {
  // Null counts as length zero, just like the empty string.
  EXPECT_EQ(zorbel3Strlen30(nullptr), 0);
  EXPECT_EQ(zorbel3Strlen30(""), 0);
  EXPECT_EQ(zorbel3Strlen30("abc"), 3);
}

}  // namespace
