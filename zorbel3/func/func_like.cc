// LIKE and GLOB: the pattern matcher, the like() and glob() SQL functions
// (likeFunc), the public zorbel3_strglob and zorbel3_strlike built on the
// matcher, and the per-connection re-registration that PRAGMA
// case_sensitive_like asks for.
//
// The matcher walks the pattern once, recursing only at a wildcard to try the
// rest of the pattern at each place where its next character occurs. It never
// backtracks exponentially: a recursive call that gets as far as a further
// wildcard either matches or reports kPatternNoWildcardMatch, which ends every
// enclosing scan at once (if the rest cannot match from here, it cannot match
// from any later place either). Only calls that fail on a literal part before
// the next wildcard report a plain no-match, and those cost no more than that
// part. So '%a%a%a%a%b' over a long text costs about one pass per wildcard.
#include <cstring>

#include "zorbel3/core/core.h"
#include "zorbel3/func/func.h"
#include "zorbel3/func/func_int.h"

constinit const PatternInfo zorbel3GlobInfo = {'*', '?', '[', 0};
constinit const PatternInfo zorbel3LikeInfoNorm = {'%', '_', 0, 1};
constinit const PatternInfo zorbel3LikeInfoAlt = {'%', '_', 0, 0};

namespace {

// The next character of NUL-terminated text, advancing past it; 0 (without
// advancing) at the terminator.
inline uint32_t nextChar(const unsigned char** cursor) {
  if (**cursor == 0) return 0;
  if (**cursor < 0x80) return *(*cursor)++;
  return zorbel3Utf8Read(cursor);
}

// Advances past one character of NUL-terminated text (a lead byte and its
// continuation bytes). Requires: not at the terminator.
inline void skipChar(const unsigned char** cursor) {
  const unsigned char* p = *cursor;
  if (*p++ >= 0xC0) {
    while ((*p & 0xC0) == 0x80) p++;
  }
  *cursor = p;
}

// Matches one text character `c` against the set whose opening '[' has been
// read; `*pattern` is just after it and is left after the closing ']'.
// Returns true when the set matched, false when it did not or is unterminated
// (the caller reports no match in both cases).
bool matchSet(const unsigned char** pattern, uint32_t c) {
  const unsigned char* p = *pattern;
  bool invert = false;
  bool seen = false;
  uint32_t previous = 0;
  uint32_t ch = nextChar(&p);
  if (ch == '^') {
    invert = true;
    ch = nextChar(&p);
  }
  if (ch == ']') {
    // A ']' first in the set is a member, not the end.
    if (c == ']') seen = true;
    ch = nextChar(&p);
  }
  while (ch != 0 && ch != ']') {
    if (ch == '-' && previous != 0 && *p != ']' && *p != 0) {
      uint32_t last = nextChar(&p);
      if (c >= previous && c <= last) seen = true;
      previous = 0;
    } else {
      if (c == ch) seen = true;
      previous = ch;
    }
    ch = nextChar(&p);
  }
  *pattern = p;
  if (ch == 0) return false;  // unterminated
  return seen != invert;
}

}  // namespace

int zorbel3PatternCompare(const unsigned char* pattern, const unsigned char* text,
                          const PatternInfo* info, uint32_t escape) {
  const uint32_t matchOne = info->matchOne;
  const uint32_t matchAll = info->matchAll;
  const bool noCase = info->noCase != 0;
  const bool hasSets = info->matchSet != 0;
  // Just past the last escaped pattern character: that character is a literal
  // even when it is the match-one character.
  const unsigned char* escapedEnd = nullptr;

  uint32_t c;
  while ((c = nextChar(&pattern)) != 0) {
    if (c == matchAll) {
      // Runs of wildcards collapse; each match-one in the run takes a character.
      while ((c = nextChar(&pattern)) == matchAll || c == matchOne) {
        if (c == matchOne && nextChar(&text) == 0) return kPatternNoWildcardMatch;
      }
      if (c == 0) return kPatternMatch;  // a trailing wildcard matches the rest
      if (c == escape) {
        if (hasSets) {
          // A set right after the wildcard: try the rest of the pattern, from
          // its '[', at every remaining place of the text.
          const unsigned char* fromSet = pattern - 1;
          while (*text != 0) {
            int result = zorbel3PatternCompare(fromSet, text, info, escape);
            if (result != kPatternNoMatch) return result;
            skipChar(&text);
          }
          return kPatternNoWildcardMatch;
        }
        c = nextChar(&pattern);
        if (c == 0) return kPatternNoWildcardMatch;
      }

      // `c` is the literal that follows the wildcard: find each place where it
      // occurs and try the rest of the pattern after it.
      if (c < 0x80) {
        // An ASCII byte never occurs inside a multi-byte character, so the
        // text can be searched byte by byte.
        unsigned char lower =
            noCase ? zorbel3Tolower(static_cast<unsigned char>(c)) : static_cast<unsigned char>(c);
        unsigned char upper =
            noCase ? zorbel3Toupper(static_cast<unsigned char>(c)) : static_cast<unsigned char>(c);
        for (; *text != 0; text++) {
          if (*text != lower && *text != upper) continue;
          int result = zorbel3PatternCompare(pattern, text + 1, info, escape);
          if (result != kPatternNoMatch) return result;
        }
      } else {
        // Other characters are compared whole: a byte search for U+0080's
        // last byte would also stop inside U+0100, U+0140 and the like.
        uint32_t s;
        while ((s = nextChar(&text)) != 0) {
          if (s != c) continue;
          int result = zorbel3PatternCompare(pattern, text, info, escape);
          if (result != kPatternNoMatch) return result;
        }
      }
      return kPatternNoWildcardMatch;
    }

    if (c == escape) {
      if (hasSets) {
        uint32_t s = nextChar(&text);
        if (s == 0) return kPatternNoMatch;
        if (!matchSet(&pattern, s)) return kPatternNoMatch;
        continue;
      }
      c = nextChar(&pattern);
      if (c == 0) return kPatternNoMatch;
      escapedEnd = pattern;
    }

    uint32_t s = nextChar(&text);
    if (c == s) continue;
    if (noCase && c < 0x80 && s < 0x80 &&
        zorbel3Tolower(static_cast<unsigned char>(c)) ==
            zorbel3Tolower(static_cast<unsigned char>(s))) {
      continue;
    }
    if (c == matchOne && pattern != escapedEnd && s != 0) continue;
    return kPatternNoMatch;
  }
  return *text == 0 ? kPatternMatch : kPatternNoMatch;
}

// The public matchers answer 0 for a match and 1 otherwise; a missing pattern
// or text matches nothing.
extern "C" int zorbel3_strglob(const char* pattern, const char* text) {
  if (pattern == nullptr || text == nullptr) return 1;
  return zorbel3PatternCompare(reinterpret_cast<const unsigned char*>(pattern),
                               reinterpret_cast<const unsigned char*>(text), &zorbel3GlobInfo,
                               '[') == kPatternMatch
             ? 0
             : 1;
}

extern "C" int zorbel3_strlike(const char* pattern, const char* text, unsigned int escape) {
  if (pattern == nullptr || text == nullptr) return 1;
  return zorbel3PatternCompare(reinterpret_cast<const unsigned char*>(pattern),
                               reinterpret_cast<const unsigned char*>(text), &zorbel3LikeInfoNorm,
                               escape) == kPatternMatch
             ? 0
             : 1;
}

namespace zorbel::func {

// like(P, S [, E]) and glob(P, S): note the pattern comes first, as the
// operator forms S LIKE P [ESCAPE E] and S GLOB P call them.
void likeFunc(zorbel3_context* context, int argc, zorbel3_value** argv) {
  zorbel3* db = funcDb(context);
  const auto* info = static_cast<const PatternInfo*>(zorbel3_user_data(context));
  // The pattern's size is checked before anything else: a huge pattern is an
  // error even when the text is NULL.
  if (zorbel3_value_bytes(argv[0]) > db->aLimit[ZORBEL_LIMIT_LIKE_PATTERN_LENGTH]) {
    zorbel3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  uint32_t escape = info->matchSet;
  if (argc == 3) {
    const auto* escapeText = zorbel3_value_text(argv[2]);
    if (escapeText == nullptr) {
      funcTextFailed(context, argv[2]);
      return;
    }
    int escapeBytes = zorbel3_value_bytes(argv[2]);
    if (escapeBytes == 0 ||
        zorbel3Utf8CharLen(reinterpret_cast<const char*>(escapeText), escapeBytes) != 1) {
      zorbel3_result_error(context, "ESCAPE expression must be a single character", -1);
      return;
    }
    const unsigned char* cursor = escapeText;
    escape = zorbel3Utf8ReadLimited(&cursor, escapeText + escapeBytes);
  }
  const unsigned char* pattern = zorbel3_value_text(argv[0]);
  if (pattern == nullptr) {
    funcTextFailed(context, argv[0]);
    return;
  }
  const unsigned char* text = zorbel3_value_text(argv[1]);
  if (text == nullptr) {
    funcTextFailed(context, argv[1]);
    return;
  }
  zorbel3_result_int(context, zorbel3PatternCompare(pattern, text, info, escape) == kPatternMatch);
}

}  // namespace zorbel::func

int zorbel3RegisterLikeFunctions(zorbel3* db, bool caseSensitive) {
  const PatternInfo* likeInfo = caseSensitive ? &zorbel3LikeInfoAlt : &zorbel3LikeInfoNorm;
  void* likeData = const_cast<PatternInfo*>(likeInfo);
  void* globData = const_cast<PatternInfo*>(&zorbel3GlobInfo);
  const int flags = ZORBEL_UTF8 | ZORBEL_DETERMINISTIC;
  using zorbel::func::likeFunc;
  if (int rc =
          zorbel3CreateFunc(db, "like", 2, flags, likeData, likeFunc, nullptr, nullptr, nullptr);
      rc != ZORBEL_OK) {
    return rc;
  }
  if (int rc =
          zorbel3CreateFunc(db, "like", 3, flags, likeData, likeFunc, nullptr, nullptr, nullptr);
      rc != ZORBEL_OK) {
    return rc;
  }
  if (int rc =
          zorbel3CreateFunc(db, "glob", 2, flags, globData, likeFunc, nullptr, nullptr, nullptr);
      rc != ZORBEL_OK) {
    return rc;
  }
  // The planner reads these flags to decide whether an index can serve the
  // pattern. The lookup asks for the connection's own definitions (just made,
  // so they match perfectly): a plain lookup could return the static built-in
  // ones, whose flags must never change.
  Funcdef* glob = zorbel3FindFunction(db, "glob", 2, ZORBEL_UTF8, true);
  Funcdef* like = zorbel3FindFunction(db, "like", 2, ZORBEL_UTF8, true);
  if (glob == nullptr || like == nullptr) return ZORBEL_NOMEM;
  glob->flags |= FUNC_LIKE | FUNC_CASE;
  like->flags |= caseSensitive ? (FUNC_LIKE | FUNC_CASE) : FUNC_LIKE;
  return ZORBEL_OK;
}
