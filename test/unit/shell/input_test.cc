// The shell's argument parsers, escape handling, white-space test and line reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/shell.h"

namespace {

// A decimal suffix multiplies by powers of 1000 and an "iB" suffix by powers of 1024, in either
// case, so "-2k" is -2000 and "1kib" is 1024. Digits are read up to the first character that does
// not fit: "12abc" gives 12, and the space in "5 K" keeps the suffix from applying. Only a
// lower-case "0x" starts hexadecimal, so "0X10" stops after its zero.
TEST(ShellArgs, IntegerValue) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"0", 0},       {"42", 42},        {"-2k", -2000},
      {"+7", 7},      {"0x10", 16},      {"0xfF", 255},
      {"-0x10", -16}, {"12abc", 12},     {"1KiB", 1024},
      {"1kib", 1024}, {"2MiB", 2097152}, {"1GiB", 1073741824},
      {"3KB", 3000},  {"3MB", 3000000},  {"3GB", 3000000000},
      {"5K", 5000},   {"5M", 5000000},   {"5G", 5000000000},
      {"5 K", 5},     {"", 0},           {"abc", 0},
      {"0X10", 0},    {"-", 0},          {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(integerValue(c.text), c.value);
  }
  // Overflow wraps instead of trapping.
  static_cast<void>(integerValue("99999999999999999999999999"));
  // More than 16 hex digits overflow 64 bits before the suffix multiplies. The result is
  // discarded; only returning normally matters.
  static_cast<void>(integerValue("0xffffffffffffffffffffGiB"));
}

// Numbers collapse to 0 or 1, so "2" gives 1. 4294967296 is 2^32, whose low 32 bits are all zero,
// so narrowing it to 32 bits before the test would wrongly give 0.
TEST(ShellArgs, BooleanValue) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"1", 1},   {"0", 0},   {"2", 2},   {"0x1", 1}, {"0x0", 0}, {"on", 1},         {"ON", 1},
      {"yes", 1}, {"Yes", 1}, {"off", 0}, {"no", 0},  {"NO", 0},  {"4294967296", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(booleanValue(c.text), c.value);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(booleanValue("maybe"), 0);
  EXPECT_EQ(booleanValue(""), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Not a boolean value: \"maybe\". Assuming \"no\".\n"
            "ERROR: Not a boolean value: \"\". Assuming \"no\".\n");
}

// One or two leading dashes are accepted; the rest must equal the name exactly, including case.
TEST(ShellArgs, OptionMatch) {
  EXPECT_TRUE(optionMatch("-new", "new"));
  EXPECT_TRUE(optionMatch("--new", "new"));
  EXPECT_FALSE(optionMatch("---new", "new"));
  EXPECT_FALSE(optionMatch("-New", "new"));
  EXPECT_FALSE(optionMatch("-ne", "new"));
}

// An octal escape takes at most three digits: "\1234" is octal 123, 'S', followed by a plain '4'.
// "\777" is 511, of which the low byte 0xFF is kept. An unknown escape loses its backslash, but a
// trailing one stays.
TEST(ShellEscapes, ResolveBackslashes) {
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"a\\tb", "a\tb"},
      {"\\a\\b\\t\\n\\v\\f\\r", "\a\b\t\n\v\f\r"},
      {"\\\"\\'\\\\", "\"'\\"},
      {"\\101\\60x", "A0x"},
      {"\\1234", std::string("S4")},
      {"\\777", std::string(1, static_cast<char>(0xFF))},
      {"\\q", "q"},
      {"end\\", "end\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string buffer = c.text;
    resolve_backslashes(buffer.data());
    // The text is rewritten in place, so `buffer` keeps its old size; going through c_str()
    // compares only up to the new terminator.
    EXPECT_EQ(std::string(buffer.c_str()), c.expected);
  }
}

// Comments count as white space, and a "--" comment may end with the text, but an unclosed block
// comment does not count.
TEST(ShellWhitespace, AllWhitespace) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"", 1},        {"  \t\n", 1},         {"-- comment", 1},
      {"/* c */", 1}, {"/* c */ -- d\n", 1}, {"/* unclosed", 0},
      {"x", 0},       {" /* */ x", 0},       {"-", 0},
      {"/", 0},       {"-- a\n b", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_all_whitespace(c.text), c.expected);
  }
}

// Reads every line of `input` with local_getline, reusing the buffer.
std::vector<std::string> readAllLines(const std::string& input) {
  FILE* in = tmpfile();
  EXPECT_NE(in, nullptr);
  fwrite(input.data(), 1, input.size(), in);
  // A stream open for update must be repositioned between writing and reading.
  rewind(in);
  std::vector<std::string> lines;
  // Each result is handed back as the next call's buffer, so the loop copies the text first.
  char* line = nullptr;
  while ((line = local_getline(line, in)) != nullptr) lines.emplace_back(line);
  fclose(in);
  return lines;
}

// Just one carriage return is dropped before a newline, and a last line needs no terminator.
TEST(ShellLineReader, Terminators) {
  EXPECT_EQ(readAllLines(""), std::vector<std::string>{});
  EXPECT_EQ(readAllLines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readAllLines("a\r\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readAllLines("\n\n"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(readAllLines("a\r\r\n"), (std::vector<std::string>{"a\r"}));
}

TEST(ShellLineReader, LongLinesAreJoined) {
  std::string longLine(10000, 'x');
  std::string veryLong(1 << 20, 'y');
  EXPECT_EQ(readAllLines(longLine + "\nshort\n" + veryLong),
            (std::vector<std::string>{longLine, "short", veryLong}));
}

TEST(ShellLineReader, NulBytesCutTheLineButKeepLineBreaks) {
  // Explicit lengths are needed because a plain literal would end at its first NUL.
  std::string input = std::string("ab\0cd\nnext\n", 11) + std::string("\0\n", 2);
  EXPECT_EQ(readAllLines(input), (std::vector<std::string>{"ab", "next", ""}));
  // A NUL far into a long line: the rest of that line is still consumed.
  std::string longLine = std::string(5000, 'x') + std::string(1, '\0') + std::string(5000, 'z');
  EXPECT_EQ(readAllLines(longLine + "\nafter\n"),
            (std::vector<std::string>{std::string(5000, 'x'), "after"}));
}

}  // namespace
