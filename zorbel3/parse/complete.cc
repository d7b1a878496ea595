// The statement-completeness test behind zorbel3_complete.
//
// The shell asks it whether the lines collected so far end a statement. It is a
// small lexer feeding an eight-state automaton rather than the parser, so it
// needs no connection and no initialised library, and it copes with trigger
// bodies, whose inner semicolons do not end the CREATE TRIGGER statement.
#include <bit>
#include <cstdint>

#include "zorbel3/core/core.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/vm/vm.h"

namespace {

// Token classes: the columns of trans.
enum TokenClass : uint8_t {
  kSemicolon = 0,
  kWhiteSpace = 1,  // also comments
  kOther = 2,
  kExplain = 3,
  kCreate = 4,
  kTemp = 5,  // TEMP or TEMPORARY
  kTrigger = 6,
  kEnd = 7,
};

// States, the rows of trans:
//   0 start, nothing seen          4 after CREATE (and TEMP)
//   1 after a closing semicolon    5 inside a trigger body
//   2 inside a statement           6 in a trigger body, after ";"
//   3 after EXPLAIN                7 in a trigger body, after ";" END
constexpr uint8_t kCompleteState = 1;
constexpr uint8_t trans[8][8] = {
    /*           ;  ws  oth EXP CRE TMP TRG END */
    /* 0 */ {1, 0, 2, 3, 4, 2, 2, 2},
    /* 1 */ {1, 1, 2, 3, 4, 2, 2, 2},
    /* 2 */ {1, 2, 2, 2, 2, 2, 2, 2},
    /* 3 */ {1, 3, 3, 2, 4, 2, 2, 2},
    /* 4 */ {1, 4, 2, 2, 2, 4, 5, 2},
    /* 5 */ {6, 5, 5, 5, 5, 5, 5, 5},
    /* 6 */ {6, 6, 5, 5, 5, 5, 5, 7},
    /* 7 */ {1, 7, 5, 5, 5, 5, 5, 5},
};

bool wordIs(const char* word, int length, const char* keyword, int keywordLength) {
  return length == keywordLength && zorbel3_strnicmp(word, keyword, length) == 0;
}

// The class of the identifier-like word at `word` of `length` bytes.
TokenClass classifyWord(const char* word, int length) {
  switch (word[0]) {
    case 'c':
    case 'C':
      if (wordIs(word, length, "create", 6)) return kCreate;
      break;
    case 't':
    case 'T':
      if (wordIs(word, length, "trigger", 7)) return kTrigger;
      if (wordIs(word, length, "temp", 4) || wordIs(word, length, "temporary", 9)) return kTemp;
      break;
    case 'e':
    case 'E':
      if (wordIs(word, length, "end", 3)) return kEnd;
      if (wordIs(word, length, "explain", 7)) return kExplain;
      break;
    default:
      break;
  }
  return kOther;
}

}  // namespace

extern "C" int zorbel3_complete(const char* sql) {
  if (sql == nullptr) return 0;
  uint8_t state = 0;
  const char* p = sql;
  while (*p != 0) {
    TokenClass tokenClass;
    switch (*p) {
      case ';':
        tokenClass = kSemicolon;
        break;
      case ' ':
      case '\r':
      case '\t':
      case '\n':
      case '\f':
        tokenClass = kWhiteSpace;
        break;
      case '/':
        if (p[1] != '*') {
          tokenClass = kOther;
          break;
        }
        p += 2;
        while (p[0] != 0 && (p[0] != '*' || p[1] != '/')) p++;
        if (p[0] == 0) return 0;  // an unclosed comment is incomplete
        p++;                      // now on the closing "/"
        tokenClass = kWhiteSpace;
        break;
      case '-':
        if (p[1] != '-') {
          tokenClass = kOther;
          break;
        }
        while (*p != 0 && *p != '\n') p++;
        // A comment running to the end of the text leaves the state as it was.
        if (*p == 0) return state == kCompleteState ? 1 : 0;
        tokenClass = kWhiteSpace;
        break;
      case '[':
        p++;
        while (*p != 0 && *p != ']') p++;
        if (*p == 0) return 0;
        tokenClass = kOther;
        break;
      case '`':
      case '"':
      case '\'': {
        const char quote = *p;
        p++;
        while (*p != 0 && *p != quote) p++;
        if (*p == 0) return 0;
        tokenClass = kOther;
        break;
      }
      default:
        if (zorbel3IsIdChar(static_cast<unsigned char>(*p))) {
          int length = 1;
          while (zorbel3IsIdChar(static_cast<unsigned char>(p[length]))) length++;
          tokenClass = classifyWord(p, length);
          p += length - 1;  // now on the word's last byte
        } else {
          tokenClass = kOther;
        }
        break;
    }
    state = trans[state][tokenClass];
    p++;
  }
  return state == kCompleteState ? 1 : 0;
}

// The same test for UTF-16 text in the machine's byte order. The text goes
// through a value cell, which owns the UTF-8 copy for the length of the test.
extern "C" int zorbel3_complete16(const void* sql) {
  if (int rc = zorbel3_initialize(); rc != ZORBEL_OK) return rc;
  if (sql == nullptr) return 0;  // as for the UTF-8 test: no text, no statement
  Mem* cell = zorbel3ValueNew(nullptr);
  if (cell == nullptr) return ZORBEL_NOMEM;
  constexpr uint8_t kNativeUtf16 =
      std::endian::native == std::endian::little ? ZORBEL_UTF16LE : ZORBEL_UTF16BE;
  int answer = ZORBEL_NOMEM;
  if (zorbel3VdbeMemSetStr(cell, static_cast<const char*>(sql), -1, kNativeUtf16, ZORBEL_STATIC) ==
      ZORBEL_OK) {
    if (const void* text = zorbel3ValueText(cell, ZORBEL_UTF8); text != nullptr) {
      answer = zorbel3_complete(static_cast<const char*>(text));
    }
  }
  zorbel3ValueFree(cell);
  return answer;
}
