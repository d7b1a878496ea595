// Tokenizer and keyword recogniser: every literal kind and its malformed
// forms, punctuation, keywords in any case, and a random-bytes sweep.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zorbel3/parse/parse.h"

namespace {

using TokenList = std::vector<std::pair<int, std::string>>;

// The tokens of `text`, whitespace included.
TokenList tokenize(const std::string& text) {
  TokenList tokens;
  // The tokenizer gets only a pointer and no length, so it depends on the zero byte that c_str()
  // keeps after the text.
  const auto* z = reinterpret_cast<const unsigned char*>(text.c_str());
  size_t pos = 0;
  while (pos < text.size()) {
    // Preset to a value outside the range of token codes, so a call that leaves it unset shows up
    // in the compared list.
    int code = -1;
    int length = zorbel3GetToken(z + pos, &code);
    EXPECT_GE(length, 1);
    EXPECT_LE(pos + length, text.size()) << "token ran past the terminator";
    // The EXPECT checks above record a failure but do not stop the function. Without this break a
    // zero length would loop forever, and an overlong one would be stored as a clipped piece.
    if (length < 1 || pos + length > text.size()) break;
    tokens.emplace_back(code, text.substr(pos, length));
    pos += length;
  }
  return tokens;
}

// One row of the table: a text and its complete token list in order. Whitespace and comment tokens
// must be listed too, because tokenize() keeps them.
struct TokenCase {
  std::string text;
  TokenList expected;
};

TEST(Tokenizer, TableOfTexts) {
  const int W = TK_WHITESPACE, I = TK_ILLEGAL_TOKEN, ID = TK_IDENTIFIER;
  const std::vector<TokenCase> cases = {
      // punctuation and operators
      {"(),;+*%&~",
       {{TK_LEFT_PAREN, "("},
        {TK_RIGHT_PAREN, ")"},
        {TK_COMMA, ","},
        {TK_SEMICOLON, ";"},
        {TK_PLUS, "+"},
        {TK_STAR, "*"},
        {TK_PERCENT, "%"},
        {TK_BIT_AND, "&"},
        {TK_BIT_NOT, "~"}}},
      {"= == != <> < <= << > >= >> | || / -",
       {{TK_EQUAL, "="},          {W, " "}, {TK_EQUAL, "=="},       {W, " "},
        {TK_NOT_EQUAL, "!="},     {W, " "}, {TK_NOT_EQUAL, "<>"},   {W, " "},
        {TK_LESS, "<"},           {W, " "}, {TK_LESS_EQUAL, "<="},  {W, " "},
        {TK_SHIFT_LEFT, "<<"},    {W, " "}, {TK_GREATER, ">"},      {W, " "},
        {TK_GREATER_EQUAL, ">="}, {W, " "}, {TK_SHIFT_RIGHT, ">>"}, {W, " "},
        {TK_BIT_OR, "|"},         {W, " "}, {TK_CONCAT, "||"},      {W, " "},
        {TK_SLASH, "/"},          {W, " "}, {TK_MINUS, "-"}}},
      {"!", {{I, "!"}}},
      {"!=", {{TK_NOT_EQUAL, "!="}}},
      {"a.b", {{ID, "a"}, {TK_DOT, "."}, {ID, "b"}}},
      // whitespace and comments
      {" \t\n\f\r", {{W, " \t\n\f\r"}}},
      {"\x0b", {{I, "\x0b"}}},
      {" \x0b ", {{W, " \x0b "}}},
      {"--", {{W, "--"}}},
      {"-- c\nx", {{W, "-- c"}, {W, "\n"}, {ID, "x"}}},
      {"/* c */x", {{W, "/* c */"}, {ID, "x"}}},
      {"/* open", {{W, "/* open"}}},
      {"/*/", {{W, "/*/"}}},
      {"/*", {{TK_SLASH, "/"}, {TK_STAR, "*"}}},
      // strings and quoted names
      {"'it''s'", {{TK_STRING_LITERAL, "'it''s'"}}},
      {"''", {{TK_STRING_LITERAL, "''"}}},
      {"'abc", {{I, "'abc"}}},
      {"\"a\"\"b\"", {{ID, "\"a\"\"b\""}}},
      {"`x`", {{ID, "`x`"}}},
      {"\"open", {{I, "\"open"}}},
      {"[a]]", {{ID, "[a]"}, {I, "]"}}},
      {"[a b", {{I, "[a b"}}},
      {"[a\"]", {{ID, "[a\"]"}}},
      // blobs
      {"X''", {{TK_BLOB_LITERAL, "X''"}}},
      {"x'0aFf'", {{TK_BLOB_LITERAL, "x'0aFf'"}}},
      {"X'ABC'", {{I, "X'ABC'"}}},
      {"X'AG'", {{I, "X'AG'"}}},
      {"X'AB", {{I, "X'AB"}}},
      {"xyz", {{ID, "xyz"}}},
      {"X", {{ID, "X"}}},
      // numbers
      {"123", {{TK_INTEGER_LITERAL, "123"}}},
      {".5", {{TK_FLOAT_LITERAL, ".5"}}},
      {"5.", {{TK_FLOAT_LITERAL, "5."}}},
      {"1e10", {{TK_FLOAT_LITERAL, "1e10"}}},
      {"1E+5", {{TK_FLOAT_LITERAL, "1E+5"}}},
      {"2.5e-3", {{TK_FLOAT_LITERAL, "2.5e-3"}}},
      {"1e", {{I, "1e"}}},
      {"1e+", {{I, "1e"}, {TK_PLUS, "+"}}},
      {"12abc", {{I, "12abc"}}},
      {"0x", {{I, "0x"}}},
      {"0xFF", {{TK_INTEGER_LITERAL, "0xFF"}}},
      {"0x1G", {{TK_INTEGER_LITERAL, "0x1"}, {ID, "G"}}},
      {"1.2.3", {{TK_FLOAT_LITERAL, "1.2"}, {TK_FLOAT_LITERAL, ".3"}}},
      {"0X1f", {{TK_INTEGER_LITERAL, "0X1f"}}},
      {"0xg", {{I, "0xg"}}},
      {"0x1.5", {{TK_INTEGER_LITERAL, "0x1"}, {TK_FLOAT_LITERAL, ".5"}}},
      {"1.e5", {{TK_FLOAT_LITERAL, "1.e5"}}},
      {".5e-2x", {{I, ".5e-2x"}}},
      {"1$", {{I, "1$"}}},
      {"1\xc3\xa9", {{I, "1\xc3\xa9"}}},
      {"1e-", {{I, "1e"}, {TK_MINUS, "-"}}},
      {"1-2", {{TK_INTEGER_LITERAL, "1"}, {TK_MINUS, "-"}, {TK_INTEGER_LITERAL, "2"}}},
      {"5.x", {{I, "5.x"}}},
      // parameters
      {"?", {{TK_PARAMETER, "?"}}},
      {"?12", {{TK_PARAMETER, "?12"}}},
      {":a", {{TK_PARAMETER, ":a"}}},
      {"@b1", {{TK_PARAMETER, "@b1"}}},
      {"#c", {{TK_PARAMETER, "#c"}}},
      {"$a::b(c)", {{TK_PARAMETER, "$a::b(c)"}}},
      {"$a(b c)", {{I, "$a(b"}, {W, " "}, {ID, "c"}, {TK_RIGHT_PAREN, ")"}}},
      {"$a(b", {{I, "$a(b"}}},
      {"$", {{I, "$"}}},
      {":", {{I, ":"}}},
      {"@", {{I, "@"}}},
      {"$(x)", {{I, "$"}, {TK_LEFT_PAREN, "("}, {ID, "x"}, {TK_RIGHT_PAREN, ")"}}},
      {"?1a", {{TK_PARAMETER, "?1"}, {ID, "a"}}},
      {"??", {{TK_PARAMETER, "?"}, {TK_PARAMETER, "?"}}},
      {"#1", {{TK_PARAMETER, "#1"}}},
      {":a::", {{TK_PARAMETER, ":a::"}}},
      {"$::a", {{TK_PARAMETER, "$::a"}}},
      {"$::(x)", {{I, "$::"}, {TK_LEFT_PAREN, "("}, {ID, "x"}, {TK_RIGHT_PAREN, ")"}}},
      {"@a:b", {{TK_PARAMETER, "@a"}, {TK_PARAMETER, ":b"}}},
      {"$a()", {{TK_PARAMETER, "$a()"}}},
      {"$a(b\tc)", {{I, "$a(b"}, {W, "\t"}, {ID, "c"}, {TK_RIGHT_PAREN, ")"}}},
      {"$a$b", {{TK_PARAMETER, "$a$b"}}},
      {"$\xc3\xa9", {{TK_PARAMETER, "$\xc3\xa9"}}},
      // identifiers and keywords
      {"a$b", {{ID, "a$b"}}},
      {"_", {{ID, "_"}}},
      {"a", {{ID, "a"}}},
      {"select1", {{ID, "select1"}}},
      {"selectx", {{ID, "selectx"}}},
      {"SeLeCt", {{TK_SELECT, "SeLeCt"}}},
      {"current_timestamp", {{TK_CURRENT_TIME_KEYWORD, "current_timestamp"}}},
      {"\xc3\xa9t\xc3\xa9", {{ID, "\xc3\xa9t\xc3\xa9"}}},
      {"caf\xc3\xa9", {{ID, "caf\xc3\xa9"}}},
      {"\\", {{I, "\\"}}},
      {"_a1", {{ID, "_a1"}}},
      {"in_", {{ID, "in_"}}},
      {"IN", {{TK_IN, "IN"}}},
      {"x'", {{I, "x'"}}},
      {"X'0'", {{I, "X'0'"}}},
      {"x'AG'b", {{I, "x'AG'"}, {ID, "b"}}},
      {"x1", {{ID, "x1"}}},
      {"--a\r\nb", {{W, "--a\r"}, {W, "\n"}, {ID, "b"}}},
      {"/**/", {{W, "/**/"}}},
      {"/* a */ */", {{W, "/* a */"}, {W, " "}, {TK_STAR, "*"}, {TK_SLASH, "/"}}},
      {"'a\"b'", {{TK_STRING_LITERAL, "'a\"b'"}}},
      {"`a``b`", {{ID, "`a``b`"}}},
      {"'''", {{I, "'''"}}},
      {"<>=", {{TK_NOT_EQUAL, "<>"}, {TK_EQUAL, "="}}},
      {"===", {{TK_EQUAL, "=="}, {TK_EQUAL, "="}}},
      {"|||", {{TK_CONCAT, "||"}, {TK_BIT_OR, "|"}}},
      {"->", {{TK_MINUS, "-"}, {TK_GREATER, ">"}}},
      {"^{}", {{I, "^"}, {I, "{"}, {I, "}"}}},
  };
  // Comparing whole lists checks codes, boundaries and order at once, and the trace names the text
  // that failed.
  for (const TokenCase& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    EXPECT_EQ(tokenize(c.text), c.expected);
  }
}

// Every keyword spelling with its code, written out independently of the
// recogniser's table.
const std::map<std::string, int>& keywordCodes() {
  // The codes are plain numbers rather than TK_ names, so renumbering a token makes the keyword
  // test fail. Spellings may share a code: CROSS, FULL, INNER, LEFT, NATURAL, OUTER and RIGHT are
  // all 98. Keys must be upper case, because referenceToken() converts a word to upper case before
  // looking it up. The map is static, so it is built once and the returned reference stays valid.
  static const std::map<std::string, int> codes = {
      {"ABORT", 57},        {"ACTION", 58},       {"ADD", 142},
      {"AFTER", 59},        {"ALL", 116},         {"ALTER", 141},
      {"ANALYZE", 60},      {"AND", 28},          {"AS", 24},
      {"ASC", 61},          {"ATTACH", 62},       {"AUTOINCREMENT", 106},
      {"BEFORE", 63},       {"BEGIN", 5},         {"BETWEEN", 32},
      {"BY", 64},           {"CASCADE", 65},      {"CASE", 136},
      {"CAST", 66},         {"CHECK", 104},       {"COLLATE", 53},
      {"COLUMN", 67},       {"COMMIT", 10},       {"CONFLICT", 68},
      {"CONSTRAINT", 99},   {"CREATE", 17},       {"CROSS", 98},
      {"CURRENT_DATE", 95}, {"CURRENT_TIME", 95}, {"CURRENT_TIMESTAMP", 95},
      {"DATABASE", 69},     {"DEFAULT", 100},     {"DEFERRABLE", 112},
      {"DEFERRED", 7},      {"DELETE", 109},      {"DESC", 70},
      {"DETACH", 71},       {"DISTINCT", 121},    {"DROP", 114},
      {"EACH", 72},         {"ELSE", 139},        {"END", 11},
      {"ESCAPE", 42},       {"EXCEPT", 117},      {"EXCLUSIVE", 9},
      {"EXISTS", 20},       {"EXPLAIN", 2},       {"FAIL", 73},
      {"FOR", 74},          {"FOREIGN", 113},     {"FROM", 123},
      {"FULL", 98},         {"GLOB", 31},         {"GROUP", 127},
      {"HAVING", 128},      {"IF", 18},           {"IGNORE", 75},
      {"IMMEDIATE", 8},     {"IN", 33},           {"INDEX", 140},
      {"INDEXED", 56},      {"INITIALLY", 76},    {"INNER", 98},
      {"INSERT", 108},      {"INSTEAD", 77},      {"INTERSECT", 118},
      {"INTO", 131},        {"IS", 29},           {"ISNULL", 34},
      {"JOIN", 124},        {"KEY", 79},          {"LEFT", 98},
      {"LIKE", 31},         {"LIMIT", 129},       {"MATCH", 30},
      {"NATURAL", 98},      {"NO", 78},           {"NOT", 19},
      {"NOTNULL", 35},      {"NULL", 101},        {"OF", 80},
      {"OFFSET", 81},       {"ON", 107},          {"OR", 27},
      {"ORDER", 126},       {"OUTER", 98},        {"PLAN", 4},
      {"PRAGMA", 82},       {"PRIMARY", 102},     {"QUERY", 3},
      {"RAISE", 83},        {"RECURSIVE", 84},    {"REFERENCES", 105},
      {"REGEXP", 31},       {"REINDEX", 93},      {"RELEASE", 14},
      {"RENAME", 94},       {"REPLACE", 85},      {"RESTRICT", 86},
      {"RIGHT", 98},        {"ROLLBACK", 12},     {"ROW", 87},
      {"SAVEPOINT", 13},    {"SELECT", 119},      {"SET", 111},
      {"TABLE", 16},        {"TEMP", 21},         {"TEMPORARY", 21},
      {"THEN", 138},        {"TO", 15},           {"TRANSACTION", 6},
      {"TRIGGER", 88},      {"UNION", 115},       {"UNIQUE", 103},
      {"UPDATE", 110},      {"USING", 125},       {"VACUUM", 89},
      {"VALUES", 120},      {"VIEW", 90},         {"VIRTUAL", 91},
      {"WHEN", 137},        {"WHERE", 130},       {"WITH", 92},
      {"WITHOUT", 25},
  };
  return codes;
}

// Mode 0 keeps the word as it is, mode 1 makes it all lower case, and mode 2 lowers the letters at
// odd positions, so SELECT becomes SeLeCt.
std::string withCase(const std::string& word, int mode) {
  std::string out = word;
  for (size_t i = 0; i < out.size(); i++) {
    const bool lower = mode == 1 || (mode == 2 && i % 2 == 1);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    if (lower) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

TEST(Keywords, EveryKeywordInEveryCase) {
  const auto& codes = keywordCodes();
  // A map silently drops a repeated key, so this size check also catches a spelling entered twice
  // above. Adding a keyword means changing this count, the next one and the index used at the end
  // of the test.
  ASSERT_EQ(codes.size(), 124u);
  ASSERT_EQ(zorbel3KeywordCount(), 124);
  for (const auto& [word, code] : codes) {
    for (int mode = 0; mode < 3; mode++) {
      const std::string text = withCase(word, mode);
      SCOPED_TRACE(text);
      // keywordCode() leaves the code alone when the word is no keyword, so a missed keyword keeps
      // TK_IDENTIFIER and fails the comparison below.
      int got = TK_IDENTIFIER;
      EXPECT_EQ(keywordCode(text.c_str(), static_cast<int>(text.size()), &got),
                static_cast<int>(text.size()));
      EXPECT_EQ(got, code);
      // The same word also goes through the full tokenizer, which must return it as one token with
      // its original letter case kept.
      EXPECT_EQ(tokenize(text), (TokenList{{code, text}}));
    }
  }
  // The recogniser's own list holds exactly these spellings.
  for (int i = 0; i < zorbel3KeywordCount(); i++) {
    int length = 0;
    const char* name = zorbel3KeywordName(i, &length);
    ASSERT_NE(name, nullptr);
    // The name is built from pointer and length together, so the test does not rely on a
    // terminator after each name.
    EXPECT_EQ(codes.count(std::string(name, length)), 1u) << std::string(name, length);
  }
  // The length starts at 7 so that the reset to 0 can be seen. Index 124 is the first one past the
  // end of the list.
  int length = 7;
  EXPECT_EQ(zorbel3KeywordName(124, &length), nullptr);
  EXPECT_EQ(length, 0);
}

TEST(Keywords, NearMissesAreNames) {
  // The words are keywords cut short, keywords with something added, and single characters. The
  // byte 0x7f differs from the underscore 0x5f only in bit 0x20, the bit that separates upper from
  // lower case in ASCII letters, so folding case by that bit alone would accept it as
  // CURRENT_DATE. That literal is split in two because a hex escape would otherwise swallow the D
  // and A that follow it.
  const std::vector<std::string> words = {"SELEC",
                                          "SELECTS",
                                          "A",
                                          "X",
                                          "_",
                                          "ROWS",
                                          "INDEXE",
                                          "CURRENT_",
                                          "CURRENT\x7f"
                                          "DATE",
                                          "TEMPORAR",
                                          "TEMPS",
                                          "ON_",
                                          "EN",
                                          "ENDS"};
  for (const std::string& w : words) {
    SCOPED_TRACE(w);
    int code = TK_IDENTIFIER;
    keywordCode(w.c_str(), static_cast<int>(w.size()), &code);
    EXPECT_EQ(code, TK_IDENTIFIER);
  }
  // The code is left alone for a non-keyword, whatever it was preset to.
  int code = 12345;
  // The preset is a value that no keyword has, so any write to it would show. The second call does
  // the same for a single letter.
  keywordCode("zzz", 3, &code);
  EXPECT_EQ(code, 12345);
  keywordCode("s", 1, &code);
  EXPECT_EQ(code, 12345);
}

// Every single byte, as the whole text, gives one token of the class its first
// byte selects.
TEST(Tokenizer, EverySingleByte) {
  // Zero is left out because it marks the end of the text.
  for (int c = 1; c < 256; c++) {
    std::string text(1, static_cast<char>(c));
    SCOPED_TRACE(c);
    TokenList tokens = tokenize(text);
    ASSERT_EQ(tokens.size(), 1u);
    // Illegal is the starting assumption and the tests below override it. It stays for bytes that
    // only open something, such as a lone quote, '[' or '$', and for control characters that are
    // not whitespace.
    int expected = TK_ILLEGAL_TOKEN;
    if (std::isalpha(c) || c == '_' || c >= 0x80) expected = TK_IDENTIFIER;
    if (std::isdigit(c)) expected = TK_INTEGER_LITERAL;
    // A question mark is complete without a number, whereas '$', '@', ':' and '#' need a name
    // after them and so stay illegal here.
    if (c == '?') expected = TK_PARAMETER;
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') expected = TK_WHITESPACE;
    if (c == '-') expected = TK_MINUS;
    if (c == '/') expected = TK_SLASH;
    if (c == '.') expected = TK_DOT;
    if (c == '|') expected = TK_BIT_OR;
    if (c == '<') expected = TK_LESS;
    if (c == '>') expected = TK_GREATER;
    if (c == '=') expected = TK_EQUAL;
    static const std::map<int, int> singles = {
        {'(', TK_LEFT_PAREN}, {')', TK_RIGHT_PAREN}, {';', TK_SEMICOLON},
        {'+', TK_PLUS},       {'*', TK_STAR},        {'%', TK_PERCENT},
        {',', TK_COMMA},      {'&', TK_BIT_AND},     {'~', TK_BIT_NOT}};
    if (singles.count(c)) expected = singles.at(c);
    EXPECT_EQ(tokens[0].first, expected);
  }
}

// Random byte strings: every token is at least one byte long and stays
// within the text (the sanitizer build checks the reads).
TEST(Tokenizer, RandomBytesStayInBounds) {
  // The fixed seed makes a failure repeatable. The standard defines the exact output of
  // std::mt19937, and taking remainders avoids the distribution classes, whose results differ
  // between libraries.
  std::mt19937 random(20261221);
  const std::string alphabet = "'\"`[]xX0123456789.eE+-$:@#?()/*|<>=! \t\nab_\x80\xff";
  for (int round = 0; round < 3000; round++) {
    std::string text;
    const int length = static_cast<int>(random() % 24) + 1;
    for (int i = 0; i < length; i++) {
      if (random() % 4 == 0) {
        // The result runs from 1 to 255; a zero byte would end the text early.
        text += static_cast<char>(random() % 255 + 1);
      } else {
        text += alphabet[random() % alphabet.size()];
      }
    }
    // A heap copy of exact size, so an overrun is caught by the sanitizer.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    const auto* z = reinterpret_cast<const unsigned char*>(copy.data());
    size_t pos = 0;
    while (pos < text.size()) {
      int code = -1;
      const int n = zorbel3GetToken(z + pos, &code);
      // These checks are fatal because the loop could not go on sensibly: a length of zero would
      // repeat the same position forever.
      ASSERT_GE(n, 1);
      ASSERT_LE(pos + n, text.size());
      // The preset of -1 fails here if the tokenizer returns without setting a code.
      ASSERT_GE(code, 0);
      ASSERT_LT(code, kTokenCodeCount);
      pos += n;
    }
  }
}

// A plain reference tokenizer written rule by rule from the lexical rules,
// over std::string: returns (length, code) for the token at `pos`.
std::pair<size_t, int> referenceToken(const std::string& z, size_t pos) {
  // Reading past the end yields 0, which belongs to none of the character classes below. Lookahead
  // such as at(i + 2) therefore needs no bounds check, and the class loops stop at the end of the
  // text. Returning unsigned char keeps bytes from 0x80 up positive for the comparisons.
  auto at = [&](size_t i) -> unsigned char { return i < z.size() ? z[i] : 0; };
  // This range includes the vertical tab 0x0B, but the list of bytes that may start whitespace
  // further down does not. A vertical tab alone is therefore illegal, while " \x0b " is a single
  // whitespace token.
  auto isSpace = [](unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == ' '; };
  auto isDigit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  auto isHex = [&](unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  auto isLetter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isIdChar = [&](unsigned char c) {
    return isLetter(c) || isDigit(c) || c == '_' || c == '$' || c >= 0x80;
  };
  const unsigned char c = at(pos);
  // From here on i is the next unread position, so most branches return i - pos as the length.
  size_t i = pos + 1;
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
    while (isSpace(at(i))) i++;
    return {i - pos, TK_WHITESPACE};
  }
  if (c == '-') {
    // A line comment stops before its newline, which becomes a whitespace token of its own: "--
    // c\nx" gives "-- c", "\n" and "x".
    if (at(i) != '-') return {1, TK_MINUS};
    while (i < z.size() && z[i] != '\n') i++;
    return {i - pos, TK_WHITESPACE};
  }
  const std::string singles = "();+*%,&~";
  // The order must match the characters in singles, since the position found there is the index
  // here: '%' is at position 5 and so selects TK_PERCENT.
  const int singleCodes[] = {TK_LEFT_PAREN, TK_RIGHT_PAREN, TK_SEMICOLON, TK_PLUS,   TK_STAR,
                             TK_PERCENT,    TK_COMMA,       TK_BIT_AND,   TK_BIT_NOT};
  if (c != 0 && singles.find(static_cast<char>(c)) != std::string::npos) {
    return {1, singleCodes[singles.find(static_cast<char>(c))]};
  }
  if (c == '/') {
    if (at(i) != '*' || i + 1 >= z.size()) return {1, TK_SLASH};
    const size_t close = z.find("*/", i + 1);
    return {close == std::string::npos ? z.size() - pos : close + 2 - pos, TK_WHITESPACE};
  }
  if (c == '=') return {at(i) == '=' ? 2 : 1, TK_EQUAL};
  if (c == '<') {
    if (at(i) == '=') return {2, TK_LESS_EQUAL};
    if (at(i) == '>') return {2, TK_NOT_EQUAL};
    if (at(i) == '<') return {2, TK_SHIFT_LEFT};
    return {1, TK_LESS};
  }
  if (c == '>') {
    if (at(i) == '=') return {2, TK_GREATER_EQUAL};
    if (at(i) == '>') return {2, TK_SHIFT_RIGHT};
    return {1, TK_GREATER};
  }
  if (c == '!')
    return at(i) == '=' ? std::pair<size_t, int>{2, TK_NOT_EQUAL}
                        : std::pair<size_t, int>{1, TK_ILLEGAL_TOKEN};
  if (c == '|')
    return at(i) == '|' ? std::pair<size_t, int>{2, TK_CONCAT}
                        : std::pair<size_t, int>{1, TK_BIT_OR};
  if (c == '\'' || c == '"' || c == '`') {
    for (;; i++) {
      if (i >= z.size()) return {z.size() - pos, TK_ILLEGAL_TOKEN};
      if (at(i) == c) {
        // A doubled quote stands for one quote inside the text, so both are skipped and the scan
        // goes on. In 'it''s' the pair at 3 and 4 is passed over and the quote at 6 ends the
        // token, giving length 7. For three single quotes the last two form such a pair, so the
        // text ends unclosed and is illegal.
        if (at(i + 1) != c) break;
        i++;
      }
    }
    return {i + 1 - pos, c == '\'' ? TK_STRING_LITERAL : TK_IDENTIFIER};
  }
  if (c == '[') {
    // Brackets have no doubling rule, so the first ']' closes the name: "[a]]" is the name "[a]"
    // and then an illegal "]".
    const size_t close = z.find(']', i);
    if (close == std::string::npos) return {z.size() - pos, TK_ILLEGAL_TOKEN};
    return {close + 1 - pos, TK_IDENTIFIER};
  }
  // This must come before the number branch, which also accepts a leading dot and counts on a
  // digit following it.
  if (c == '.' && !isDigit(at(i))) return {1, TK_DOT};
  if (isDigit(c) || c == '.') {
    // At least one hex digit is required. "0x" alone falls through to the decimal rules, which
    // read "0" and then take the x as a trailing name character, making the whole illegal.
    if (c == '0' && (at(i) == 'x' || at(i) == 'X') && isHex(at(i + 1))) {
      i += 1;
      while (isHex(at(i))) i++;
      // Returning here skips the check for trailing name characters, so "0x1G" is the integer
      // "0x1" followed by the name "G", unlike "12abc", which is one illegal token.
      return {i - pos, TK_INTEGER_LITERAL};
    }
    int code = TK_INTEGER_LITERAL;
    // Scanning restarts at the first byte so that "5.", ".5" and "1.2" share one path; for ".5"
    // the first digit loop simply reads nothing.
    i = pos;
    while (isDigit(at(i))) i++;
    if (at(i) == '.') {
      code = TK_FLOAT_LITERAL;
      i++;
      while (isDigit(at(i))) i++;
    }
    // The exponent is taken only if a digit follows the e, directly or after a sign. Otherwise i
    // stays on the e, which the check for trailing name characters then turns into an illegal
    // token, leaving any sign for the next one.
    if ((at(i) == 'e' || at(i) == 'E') &&
        (isDigit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && isDigit(at(i + 2))))) {
      code = TK_FLOAT_LITERAL;
      // Steps over the e and, if present, the sign. In "2.5e-3" i goes from 3 to 5, and the digit
      // loop ends at 6.
      i += isDigit(at(i + 1)) ? 1 : 2;
      while (isDigit(at(i))) i++;
    }
    if (isIdChar(at(i))) {
      code = TK_ILLEGAL_TOKEN;
      while (isIdChar(at(i))) i++;
    }
    return {i - pos, code};
  }
  if (c == '?') {
    while (isDigit(at(i))) i++;
    return {i - pos, TK_PARAMETER};
  }
  if (c == '$' || c == '@' || c == ':' || c == '#') {
    int code = TK_PARAMETER;
    // Counts the name characters read. A double colon does not count, so "$::" is consumed but
    // still ends up illegal with named at 0.
    int named = 0;
    for (;;) {
      if (isIdChar(at(i))) {
        named++;
        i++;
      } else if (at(i) == '(' && named > 0) {
        i++;
        while (i < z.size() && at(i) != ')' && !isSpace(at(i))) i++;
        if (at(i) == ')') {
          i++;
        } else {
          code = TK_ILLEGAL_TOKEN;
        }
        break;
      } else if (at(i) == ':' && at(i + 1) == ':') {
        i += 2;
      } else {
        break;
      }
    }
    return {i - pos, named == 0 ? TK_ILLEGAL_TOKEN : code};
  }
  // This must be tested before the identifier branch, which would otherwise take the x as the
  // start of a name.
  if ((c == 'x' || c == 'X') && at(i) == '\'') {
    i++;
    const size_t digitsStart = i;
    while (isHex(at(i))) i++;
    // The digits must come in pairs, and none at all is allowed, so X'' is a valid blob. X'ABC'
    // has three digits and falls through; the scan is already at the closing quote, which is then
    // included in the illegal token of length 6.
    if (at(i) == '\'' && (i - digitsStart) % 2 == 0) return {i + 1 - pos, TK_BLOB_LITERAL};
    while (i < z.size() && at(i) != '\'') i++;
    if (i < z.size()) i++;
    return {i - pos, TK_ILLEGAL_TOKEN};
  }
  if (isLetter(c) || c == '_' || c >= 0x80) {
    // No keyword in the map starts with X, and keywords are pure ASCII, so these first bytes can
    // skip the lookup.
    const bool maybeKeyword = c != 'x' && c != 'X' && c < 0x80;
    while (isLetter(at(i)) || at(i) == '_') i++;
    // True when a digit, a '$' or a byte from 0x80 up follows the letters directly. The word is
    // then a plain name even if its first part is a keyword, as in "select1".
    const bool glued = isIdChar(at(i));
    while (isIdChar(at(i))) i++;
    int code = TK_IDENTIFIER;
    if (maybeKeyword && !glued) {
      std::string upper = z.substr(pos, i - pos);
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      auto found = keywordCodes().find(upper);
      if (found != keywordCodes().end()) code = found->second;
    }
    return {i - pos, code};
  }
  // What is left has no rule of its own, such as a backslash, '^', a brace or a stray ']', and is
  // illegal one byte at a time.
  return {1, TK_ILLEGAL_TOKEN};
}

// Random texts from a lexically rich alphabet tokenize exactly as the
// reference does, token by token.
TEST(Tokenizer, MatchesReferenceOnRandomTexts) {
  std::mt19937 random(5150);
  // The pieces are mostly fragments that change meaning when joined: "Se" and "lect" form a
  // keyword, and "/" next to "*" opens a comment. This reaches boundary cases far more often than
  // random bytes would.
  const std::vector<std::string> pieces = {
      "'",  "\"", "`", "[", "]",  "x",    "X",  "'0a'",     "0",    "1",    "9",
      "0x", ".",  "e", "E", "+",  "-",    "$",  ":",        "@",    "#",    "?",
      "(",  ")",  "*", "/", "|",  "<",    ">",  "=",        "!",    " ",    "\t",
      "\n", "\v", "a", "_", "Se", "lect", "IN", "current_", "\x80", "\xff", "\\",
      "^",  ";",  ",", "&", "~",  "%",    "::", "--",       "/*",   "*/",   "ab"};
  for (int round = 0; round < 20000; round++) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; i++) {
      if (random() % 8 == 0) {
        text += static_cast<char>(random() % 255 + 1);
      } else {
        text += pieces[random() % pieces.size()];
      }
    }
    // PrintToString escapes unprintable bytes, so the failing text can be read and copied from the
    // report.
    SCOPED_TRACE(testing::PrintToString(text));
    TokenList expected;
    // The reference returns a length of at least 1 on each path, so this loop reaches the end of
    // the text.
    for (size_t pos = 0; pos < text.size();) {
      const auto [length, code] = referenceToken(text, pos);
      expected.emplace_back(code, text.substr(pos, length));
      pos += length;
    }
    // A fatal check stops at the first text that differs, instead of repeating one fault over
    // thousands of rounds.
    ASSERT_EQ(tokenize(text), expected);
  }
}

}  // namespace
