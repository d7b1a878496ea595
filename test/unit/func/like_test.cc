// LIKE and GLOB: tables of patterns through like() and glob() (case folding,
// escapes, sets, multi-byte and malformed UTF-8, NULL), their errors, the
// public zorbel3_strlike and zorbel3_strglob, a model test of LIKE against a
// straightforward matcher, patterns that would take exponential time to a
// backtracking matcher, and the per-connection registration of PRAGMA
// case_sensitive_like.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "test/unit/func/func_test_util.h"

namespace {

using functest::Arg;
using functest::Int;
using functest::integer;
using functest::Null;
using functest::Text;

const std::string kEuro = "\xE2\x82\xAC";  // U+20AC

class LikeTest : public functest::FuncCallTest {
 protected:
  // S LIKE P [ESCAPE E] calls like(P, S [, E]).
  std::string like(const std::string& text, const std::string& pattern) {
    return call("like", {Text(pattern), Text(text)});
  }
  std::string likeEscape(const std::string& text, const std::string& pattern, Arg escape) {
    return call("like", {Text(pattern), Text(text), std::move(escape)});
  }
  std::string glob(const std::string& text, const std::string& pattern) {
    return call("glob", {Text(pattern), Text(text)});
  }
};

struct PatternCase {
  std::string text;
  std::string pattern;
  int expected;
};

TEST_F(LikeTest, LikeFoldsAsciiCaseOnly) {
  const std::vector<PatternCase> cases = {
      {"ABC", "abc", 1},
      {"abc", "ABC", 1},
      {"abc", "abd", 0},
      {"", "", 1},
      {"", "%", 1},
      {"", "_", 0},
      {"abc", "a%", 1},
      {"abc", "%c", 1},
      {"abc", "%B%", 1},
      {"abc", "a_c", 1},
      {"ac", "a_c", 0},
      {"abc", "%%%", 1},
      {"abc", "_%_", 1},
      {"ab", "___", 0},
      {"abc", "ab", 0},
      {"a" + kEuro + "c", "a_c", 1},  // '_' takes a whole character
      {"a" + kEuro, "%" + kEuro, 1},
      {"\xC3\xA9", "\xC3\x89", 0},  // non-ASCII letters keep their case
      {"\xC3\xA4x", "\xC3\x84%", 0},
      {"Abc", "a%C", 1},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE("'" + c.text + "' LIKE '" + c.pattern + "'");
    EXPECT_EQ(like(c.text, c.pattern), integer(c.expected));
  }
}

TEST_F(LikeTest, GlobIsCaseSensitiveAndHasSets) {
  const std::vector<PatternCase> cases = {
      {"ABC", "abc", 0},
      {"abc", "abc", 1},
      {"abc", "a*", 1},
      {"abc", "*c", 1},
      {"abc", "a?c", 1},
      {"a" + kEuro + "c", "a?c", 1},
      {"x" + kEuro + "y", "*" + kEuro + "*", 1},
      {"x", "[a-z]", 1},
      {"x", "[^a-z]", 0},
      {"X", "[^a-z]", 1},
      {"]", "[]]", 1},
      {"a", "[]]", 0},
      {"]", "[^]]", 0},
      {"x", "[a-", 0},   // unterminated
      {"-", "[a-]", 1},  // '-' before ']' is a member
      {"b", "[a-]", 0},
      {"-", "[-a]", 1},  // '-' without a previous member
      {"c", "[a-ce-g]", 1},
      {"d", "[a-ce-g]", 0},
      {kEuro, "[" + kEuro + "]", 1},
      {"abc5", "*[0-9]", 1},
      {"abc", "*[0-9]", 0},
      {"a1b2x", "*[0-9]x", 1},
      {"a1b2y", "*[0-9]x", 0},
      {"*", "[*]", 1},
      {"a*", "a[*]", 1},
      {"ab", "a[*]", 0},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE("'" + c.text + "' GLOB '" + c.pattern + "'");
    EXPECT_EQ(glob(c.text, c.pattern), integer(c.expected));
  }
}

TEST_F(LikeTest, EscapeCharacter) {
  EXPECT_EQ(likeEscape("a_c", "a\\_c", Text("\\")), integer(1));
  EXPECT_EQ(likeEscape("abc", "a\\_c", Text("\\")), integer(0));
  EXPECT_EQ(likeEscape("ab%", "%\\%", Text("\\")), integer(1));
  EXPECT_EQ(likeEscape("ab", "%\\%", Text("\\")), integer(0));
  EXPECT_EQ(likeEscape("a\\b", "a\\\\b", Text("\\")), integer(1));
  EXPECT_EQ(likeEscape("a", "a\\", Text("\\")), integer(0));  // escape at the end
  EXPECT_EQ(likeEscape("a%b", "a" + kEuro + "%b", Text(kEuro)), integer(1));
  EXPECT_EQ(likeEscape("axb", "a" + kEuro + "%b", Text(kEuro)), integer(0));
  EXPECT_EQ(likeEscape("a_c", "a\\_c", Null()), "NULL");
  const std::string error = "error 1: ESCAPE expression must be a single character";
  EXPECT_EQ(likeEscape("a", "a", Text("")), error);
  EXPECT_EQ(likeEscape("a", "a", Text("ab")), error);
  EXPECT_EQ(likeEscape("a", "a", Text(kEuro + "x")), error);
  EXPECT_EQ(likeEscape("a", "a", Int(5)), integer(1));  // '5' is one character
}

TEST_F(LikeTest, NullOperandsAndPatternLimit) {
  EXPECT_EQ(call("like", {Null(), Text("a")}), "NULL");
  EXPECT_EQ(call("like", {Text("a"), Null()}), "NULL");
  EXPECT_EQ(call("glob", {Null(), Text("a")}), "NULL");
  EXPECT_EQ(call("like", {Int(12), Int(12)}), integer(1));
  const std::string longest(50000, '%');
  EXPECT_EQ(call("like", {Text(longest), Text("abc")}), integer(1));
  const std::string tooLong(50001, '%');
  const std::string error = "error 1: LIKE or GLOB pattern too complex";
  EXPECT_EQ(call("like", {Text(tooLong), Text("abc")}), error);
  EXPECT_EQ(call("glob", {Text(tooLong), Null()}), error) << "checked before NULL";
  zorbel3_limit(db_, ZORBEL_LIMIT_LIKE_PATTERN_LENGTH, 3);
  EXPECT_EQ(call("like", {Text("abc"), Text("abc")}), integer(1));
  EXPECT_EQ(call("like", {Text("abcd"), Text("abcd")}), error);
}

// A character whose UTF-8 form ends in the byte 0x80 is searched for whole:
// U+0100 (C4 80) must not be taken for U+0080 (C2 80) after a wildcard.
TEST_F(LikeTest, WildcardSearchComparesWholeCharacters) {
  const std::string u0080 = "\xC2\x80";
  const std::string u0100 = "\xC4\x80";
  EXPECT_EQ(glob(u0100 + "x", "*" + u0080 + "x"), integer(0));
  EXPECT_EQ(like(u0100 + "x", "%" + u0080 + "x"), integer(0));
  EXPECT_EQ(glob("a" + u0080 + "x", "*" + u0080 + "x"), integer(1));
  EXPECT_EQ(like("a" + u0100 + "x", "%" + u0100 + "x"), integer(1));
}

TEST_F(LikeTest, MalformedUtf8NeverReadsPastTheText) {
  const std::vector<std::string> pieces = {"\xC3", "\x80", "\xE2\x82", "\xFF", "\xF4\x90\x80\x80",
                                           "a",    "%",    "_",        "[",    "]"};
  std::mt19937 random(7);
  for (int i = 0; i < 300; i++) {
    std::string pattern;
    std::string text;
    for (int k = random() % 6; k > 0; k--) pattern += pieces[random() % pieces.size()];
    for (int k = random() % 6; k > 0; k--) text += pieces[random() % pieces.size()];
    std::string viaLike = like(text, pattern);
    std::string viaGlob = glob(text, pattern);
    EXPECT_TRUE(viaLike == integer(0) || viaLike == integer(1)) << viaLike;
    EXPECT_TRUE(viaGlob == integer(0) || viaGlob == integer(1)) << viaGlob;
  }
  // The same malformed byte matches itself.
  EXPECT_EQ(like("\xC3", "\xC3"), integer(1));
  EXPECT_EQ(like("a\xFF", "%\xFF"), integer(1));
}

// The straightforward meaning of a LIKE pattern, by dynamic programming over
// positions (ASCII only): '%' any run, '_' one character, letters without case.
bool modelLike(const std::string& pattern, const std::string& text) {
  const size_t p = pattern.size();
  const size_t t = text.size();
  std::vector<std::vector<char>> match(p + 1, std::vector<char>(t + 1, 0));
  match[p][t] = 1;
  for (size_t i = p; i-- > 0;) {
    for (size_t j = t + 1; j-- > 0;) {
      char c = pattern[i];
      if (c == '%') {
        match[i][j] = match[i + 1][j] || (j < t && match[i][j + 1]);
      } else if (j < t && (c == '_' || std::tolower(c) == std::tolower(text[j]))) {
        match[i][j] = match[i + 1][j + 1];
      }
    }
  }
  return match[0][0] != 0;
}

TEST_F(LikeTest, AgreesWithTheModelOnRandomPatterns) {
  std::mt19937 random(11);
  const char patternAlphabet[] = "aAb%_";
  const char textAlphabet[] = "aAbB";
  for (int i = 0; i < 2000; i++) {
    std::string pattern;
    std::string text;
    for (int k = random() % 8; k > 0; k--) pattern += patternAlphabet[random() % 5];
    for (int k = random() % 8; k > 0; k--) text += textAlphabet[random() % 4];
    SCOPED_TRACE("'" + text + "' LIKE '" + pattern + "'");
    int expected = modelLike(pattern, text) ? 0 : 1;
    ASSERT_EQ(zorbel3_strlike(pattern.c_str(), text.c_str(), 0), expected);
  }
}

// Patterns with many wildcards over long texts: a matcher that backtracks
// through every way of placing the wildcards would need more steps than
// there are atoms in the universe; this one needs about one pass of the text
// per wildcard, so these finish at once.
TEST_F(LikeTest, ManyWildcardsDoNotBacktrackExponentially) {
  const std::string text(20000, 'a');
  std::string likePattern;
  std::string globPattern;
  std::string mixedPattern;
  for (int i = 0; i < 30; i++) {
    likePattern += "%a";
    globPattern += "*a";
    mixedPattern += "%a_";
  }
  EXPECT_EQ(like(text, likePattern + "%b"), integer(0));
  EXPECT_EQ(like(text + "b", likePattern + "%b"), integer(1));
  EXPECT_EQ(like(text + "c", likePattern + "b"), integer(0));
  EXPECT_EQ(like(text, mixedPattern + "%c"), integer(0));
  EXPECT_EQ(glob(text, globPattern + "*b"), integer(0));
  EXPECT_EQ(glob(text, globPattern + "*[b]"), integer(0));
  EXPECT_EQ(glob(text + "b", globPattern + "*[b]"), integer(1));
  EXPECT_EQ(zorbel3_strglob((globPattern + "*b").c_str(), text.c_str()), 1);
}

TEST_F(LikeTest, PublicMatchers) {
  struct Case {
    const char* pattern;
    const char* text;
    unsigned escape;
    int likeResult;  // zorbel3_strlike: 0 is a match
  };
  const std::vector<Case> cases = {
      {"A%", "abc", 0, 0},  {"a\\%", "a%", '\\', 0}, {"a\\%", "ab", '\\', 1},
      {"a_c", "abc", 0, 0}, {"abc", "abd", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    EXPECT_EQ(zorbel3_strlike(c.pattern, c.text, c.escape) == 0, c.likeResult == 0);
  }
  EXPECT_EQ(zorbel3_strglob("a*", "abc"), 0);
  EXPECT_NE(zorbel3_strglob("A*", "abc"), 0);
  EXPECT_EQ(zorbel3_strglob("[a-c]?", "bz"), 0);
  EXPECT_NE(zorbel3_strglob(nullptr, "a"), 0);
  EXPECT_NE(zorbel3_strglob("a", nullptr), 0);
  EXPECT_NE(zorbel3_strlike(nullptr, "a", 0), 0);
}

TEST_F(LikeTest, CaseSensitiveLikeIsRegisteredPerConnection) {
  ASSERT_EQ(zorbel3RegisterLikeFunctions(db_, true), ZORBEL_OK);
  EXPECT_EQ(like("ABC", "abc"), integer(0));
  EXPECT_EQ(like("abc", "abc"), integer(1));
  EXPECT_EQ(likeEscape("A_C", "A\\_C", Text("\\")), integer(1));
  EXPECT_EQ(find("like", 2)->flags & (FUNC_LIKE | FUNC_CASE), FUNC_LIKE | FUNC_CASE);
  EXPECT_EQ(find("glob", 2)->flags & (FUNC_LIKE | FUNC_CASE), FUNC_LIKE | FUNC_CASE);
  EXPECT_EQ(find("like", 2)->userData, &zorbel3LikeInfoAlt);

  ASSERT_EQ(zorbel3RegisterLikeFunctions(db_, false), ZORBEL_OK);
  EXPECT_EQ(like("ABC", "abc"), integer(1));
  EXPECT_EQ(find("like", 2)->flags & (FUNC_LIKE | FUNC_CASE), FUNC_LIKE);
  EXPECT_EQ(glob("ABC", "abc"), integer(0));

  // The built-in definitions are never changed.
  Funcdef* builtin = zorbel3FindBuiltinFunction("like");
  for (; builtin != nullptr; builtin = builtin->nextSameName) {
    EXPECT_EQ(builtin->flags, 0x0805);
    EXPECT_EQ(builtin->userData, &zorbel3LikeInfoNorm);
  }

  // Another connection keeps the built-in behaviour.
  zorbel3* other = nullptr;
  ASSERT_EQ(zorbel3_open_v2(":memory:", &other, ZORBEL_OPEN_READWRITE, nullptr), ZORBEL_OK);
  EXPECT_EQ(zorbel3FindFunction(other, "like", 2, ZORBEL_UTF8, false)->userData,
            &zorbel3LikeInfoNorm);
  EXPECT_EQ(zorbel3_close(other), ZORBEL_OK);
}

}  // namespace
