// The SQL tokenizer: cuts SQL text into tokens, one call per token.
//
// zorbel3GetToken looks at the first byte of the token through a 256-entry
// class table and then scans the token by the rules of its class. It never
// allocates and never copies: the caller keeps the text and a token is the
// pair (start, length) into it. The text must be NUL-terminated; no scan
// reads beyond the terminator, because every look-ahead past a byte is made
// only after that byte was found to be something other than NUL.
#include <array>
#include <cstdint>

#include "zorbel3/core/core.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/parse/tokens.h"

namespace {

// Character classes of the first byte of a token.
enum CharClass : uint8_t {
  kClassX = 0,         // X x: blob literal or identifier
  kClassKeyword = 1,   // other letters and _: keyword or identifier
  kClassIdent = 2,     // 0x80-0xFF: identifier
  kClassDigit = 3,     // number
  kClassDollar = 4,    // $: parameter
  kClassVarAlpha = 5,  // # : @: parameter
  kClassVarNum = 6,    // ?: parameter
  kClassSpace = 7,
  kClassQuote = 8,   // ' " `
  kClassQuote2 = 9,  // [
  kClassPipe = 10,
  kClassMinus = 11,
  kClassLess = 12,
  kClassGreater = 13,
  kClassEqual = 14,
  kClassBang = 15,
  kClassSlash = 16,
  kClassLeftParen = 17,
  kClassRightParen = 18,
  kClassSemicolon = 19,
  kClassPlus = 20,
  kClassStar = 21,
  kClassPercent = 22,
  kClassComma = 23,
  kClassAmpersand = 24,
  kClassTilde = 25,
  kClassDot = 26,
  kClassIllegal = 27,
};

// The class of each byte that is not a letter, a digit or >= 0x80.
struct ByteClass {
  char byte;
  uint8_t cls;
};
constexpr ByteClass kByteClasses[] = {
    {'$', kClassDollar},    {'#', kClassVarAlpha},  {':', kClassVarAlpha},   {'@', kClassVarAlpha},
    {'?', kClassVarNum},    {'\t', kClassSpace},    {'\n', kClassSpace},     {'\f', kClassSpace},
    {'\r', kClassSpace},    {' ', kClassSpace},     {'\'', kClassQuote},     {'"', kClassQuote},
    {'`', kClassQuote},     {'[', kClassQuote2},    {'|', kClassPipe},       {'-', kClassMinus},
    {'<', kClassLess},      {'>', kClassGreater},   {'=', kClassEqual},      {'!', kClassBang},
    {'/', kClassSlash},     {'(', kClassLeftParen}, {')', kClassRightParen}, {';', kClassSemicolon},
    {'+', kClassPlus},      {'*', kClassStar},      {'%', kClassPercent},    {',', kClassComma},
    {'&', kClassAmpersand}, {'~', kClassTilde},     {'.', kClassDot},        {'_', kClassKeyword},
};

constexpr std::array<uint8_t, 256> buildClassTable() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; c++) {
    uint8_t cls = kClassIllegal;
    if (c == 'X' || c == 'x') {
      cls = kClassX;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      cls = kClassKeyword;
    } else if (c >= 0x80) {
      cls = kClassIdent;
    } else if (c >= '0' && c <= '9') {
      cls = kClassDigit;
    }
    table[c] = cls;
  }
  for (const ByteClass& entry : kByteClasses)
    table[static_cast<unsigned char>(entry.byte)] = entry.cls;
  return table;
}

// The class of every byte value.
constexpr std::array<uint8_t, 256> aiClass = buildClassTable();
static_assert(aiClass[0] == kClassIllegal && aiClass[0x0B] == kClassIllegal);
static_assert(aiClass['x'] == kClassX && aiClass['_'] == kClassKeyword &&
              aiClass[0xFF] == kClassIdent);
static_assert(aiClass['\\'] == kClassIllegal && aiClass[0x7F] == kClassIllegal);

// Single-byte tokens of classes kClassLeftParen .. kClassTilde, in class order.
constexpr int kSingleByteCodes[] = {TK_LEFT_PAREN, TK_RIGHT_PAREN, TK_SEMICOLON, TK_PLUS,   TK_STAR,
                                    TK_PERCENT,    TK_COMMA,       TK_BIT_AND,   TK_BIT_NOT};
static_assert(sizeof(kSingleByteCodes) / sizeof(kSingleByteCodes[0]) ==
              kClassTilde - kClassLeftParen + 1);

bool isIdChar(unsigned char c) { return zorbel3IsIdChar(c); }

// A number starting at z (a digit, or "." followed by a digit).
int scanNumber(const unsigned char* z, int* tokenCode) {
  *tokenCode = TK_INTEGER_LITERAL;
  if (z[0] == '0' && (z[1] == 'x' || z[1] == 'X') && zorbel3Isxdigit(z[2])) {
    int i = 3;
    while (zorbel3Isxdigit(z[i])) i++;
    return i;
  }
  int i = 0;
  while (zorbel3Isdigit(z[i])) i++;
  if (z[i] == '.') {
    i++;
    while (zorbel3Isdigit(z[i])) i++;
    *tokenCode = TK_FLOAT_LITERAL;
  }
  if ((z[i] == 'e' || z[i] == 'E') &&
      (zorbel3Isdigit(z[i + 1]) ||
       ((z[i + 1] == '+' || z[i + 1] == '-') && zorbel3Isdigit(z[i + 2])))) {
    i += 2;
    while (zorbel3Isdigit(z[i])) i++;
    *tokenCode = TK_FLOAT_LITERAL;
  }
  // Letters glued to a number make the whole run one malformed token.
  while (isIdChar(z[i])) {
    *tokenCode = TK_ILLEGAL_TOKEN;
    i++;
  }
  return i;
}

// A named parameter ($, @, :, #) starting at z.
int scanNamedParameter(const unsigned char* z, int* tokenCode) {
  *tokenCode = TK_PARAMETER;
  int nameBytes = 0;
  int i = 1;
  for (;;) {
    const unsigned char c = z[i];
    if (isIdChar(c)) {
      nameBytes++;
      i++;
    } else if (c == '(' && nameBytes > 0) {
      // A parenthesised suffix, as in $a(b): it must close before any space.
      do {
        i++;
      } while (z[i] != 0 && !zorbel3Isspace(z[i]) && z[i] != ')');
      if (z[i] == ')') {
        i++;
      } else {
        *tokenCode = TK_ILLEGAL_TOKEN;
      }
      break;
    } else if (c == ':' && z[i + 1] == ':') {
      i += 2;
    } else {
      break;
    }
  }
  if (nameBytes == 0) *tokenCode = TK_ILLEGAL_TOKEN;
  return i;
}

}  // namespace

int zorbel3GetToken(const unsigned char* z, int* tokenCode) {
  switch (aiClass[z[0]]) {
    case kClassSpace: {
      int i = 1;
      while (zorbel3Isspace(z[i])) i++;
      *tokenCode = TK_WHITESPACE;
      return i;
    }
    case kClassMinus: {
      if (z[1] == '-') {
        int i = 2;
        while (z[i] != 0 && z[i] != '\n') i++;
        *tokenCode = TK_WHITESPACE;
        return i;
      }
      *tokenCode = TK_MINUS;
      return 1;
    }
    case kClassLeftParen:
    case kClassRightParen:
    case kClassSemicolon:
    case kClassPlus:
    case kClassStar:
    case kClassPercent:
    case kClassComma:
    case kClassAmpersand:
    case kClassTilde:
      *tokenCode = kSingleByteCodes[aiClass[z[0]] - kClassLeftParen];
      return 1;
    case kClassSlash: {
      if (z[1] != '*' || z[2] == 0) {
        *tokenCode = TK_SLASH;
        return 1;
      }
      int i = 2;
      while (z[i] != 0 && !(z[i] == '*' && z[i + 1] == '/')) i++;
      if (z[i] != 0) i += 2;  // an unclosed comment runs to the end of the text
      *tokenCode = TK_WHITESPACE;
      return i;
    }
    case kClassEqual:
      *tokenCode = TK_EQUAL;
      return z[1] == '=' ? 2 : 1;
    case kClassLess:
      switch (z[1]) {
        case '=':
          *tokenCode = TK_LESS_EQUAL;
          return 2;
        case '>':
          *tokenCode = TK_NOT_EQUAL;
          return 2;
        case '<':
          *tokenCode = TK_SHIFT_LEFT;
          return 2;
        default:
          *tokenCode = TK_LESS;
          return 1;
      }
    case kClassGreater:
      switch (z[1]) {
        case '=':
          *tokenCode = TK_GREATER_EQUAL;
          return 2;
        case '>':
          *tokenCode = TK_SHIFT_RIGHT;
          return 2;
        default:
          *tokenCode = TK_GREATER;
          return 1;
      }
    case kClassBang:
      if (z[1] == '=') {
        *tokenCode = TK_NOT_EQUAL;
        return 2;
      }
      *tokenCode = TK_ILLEGAL_TOKEN;
      return 1;
    case kClassPipe:
      if (z[1] == '|') {
        *tokenCode = TK_CONCAT;
        return 2;
      }
      *tokenCode = TK_BIT_OR;
      return 1;
    case kClassQuote: {
      const unsigned char delimiter = z[0];
      int i = 1;
      for (;;) {
        const unsigned char c = z[i];
        if (c == 0) {
          *tokenCode = TK_ILLEGAL_TOKEN;
          return i;
        }
        if (c == delimiter) {
          if (z[i + 1] != delimiter) break;
          i += 2;  // a doubled delimiter is part of the content
        } else {
          i++;
        }
      }
      *tokenCode = delimiter == '\'' ? TK_STRING_LITERAL : TK_IDENTIFIER;
      return i + 1;
    }
    case kClassQuote2: {
      int i = 1;
      while (z[i] != 0 && z[i] != ']') i++;
      if (z[i] == ']') {
        *tokenCode = TK_IDENTIFIER;
        return i + 1;
      }
      *tokenCode = TK_ILLEGAL_TOKEN;
      return i;
    }
    case kClassDot:
      if (!zorbel3Isdigit(z[1])) {
        *tokenCode = TK_DOT;
        return 1;
      }
      return scanNumber(z, tokenCode);
    case kClassDigit:
      return scanNumber(z, tokenCode);
    case kClassVarNum: {
      int i = 1;
      while (zorbel3Isdigit(z[i])) i++;
      *tokenCode = TK_PARAMETER;
      return i;
    }
    case kClassDollar:
    case kClassVarAlpha:
      return scanNamedParameter(z, tokenCode);
    case kClassKeyword: {
      int i = 1;
      while (aiClass[z[i]] <= kClassKeyword) i++;
      if (!isIdChar(z[i])) {
        *tokenCode = TK_IDENTIFIER;
        return keywordCode(reinterpret_cast<const char*>(z), i, tokenCode);
      }
      // A digit, "$" or a byte >= 0x80 follows: an identifier, never a keyword.
      while (isIdChar(z[i])) i++;
      *tokenCode = TK_IDENTIFIER;
      return i;
    }
    case kClassX:
      if (z[1] == '\'') {
        int i = 2;
        while (zorbel3Isxdigit(z[i])) i++;
        if (z[i] == '\'' && (i - 2) % 2 == 0) {
          *tokenCode = TK_BLOB_LITERAL;
          return i + 1;
        }
        while (z[i] != 0 && z[i] != '\'') i++;
        if (z[i] != 0) i++;
        *tokenCode = TK_ILLEGAL_TOKEN;
        return i;
      }
      [[fallthrough]];
    case kClassIdent: {
      int i = 1;
      while (isIdChar(z[i])) i++;
      *tokenCode = TK_IDENTIFIER;
      return i;
    }
    default:
      *tokenCode = TK_ILLEGAL_TOKEN;
      return 1;
  }
}
