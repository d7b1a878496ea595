// The keyword recogniser: the 124 SQL keywords and the hash tables that find
// them.
//
// The tables are computed by the compiler from the keyword list below: the
// spellings are packed, upper case, into one string in which a keyword that
// already occurs in the string is reused and a new one overlaps the tail of
// the string where it can; each keyword has its offset, length and token code,
// and the keywords are chained by a hash of their first and last letters and
// their length into 127 buckets. Building them with constexpr code rather than
// a generator program keeps the list the only thing to edit and lets
// static_asserts check the packing at compile time.
#include <array>
#include <cstdint>

#include "zorbel3/core/core.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/parse/tokens.h"

namespace {

struct KeywordSpec {
  const char* text;  // upper case
  uint8_t code;
};

constexpr KeywordSpec kKeywords[] = {
    {"REINDEX", TK_REINDEX},
    {"INDEXED", TK_INDEXED},
    {"INDEX", TK_INDEX},
    {"DESC", TK_DESC},
    {"ESCAPE", TK_ESCAPE},
    {"EACH", TK_EACH},
    {"CHECK", TK_CHECK},
    {"KEY", TK_KEY},
    {"BEFORE", TK_BEFORE},
    {"FOREIGN", TK_FOREIGN},
    {"FOR", TK_FOR},
    {"IGNORE", TK_IGNORE},
    {"REGEXP", TK_LIKE_OPERATOR},
    {"EXPLAIN", TK_EXPLAIN},
    {"INSTEAD", TK_INSTEAD},
    {"ADD", TK_ADD},
    {"DATABASE", TK_DATABASE},
    {"AS", TK_AS},
    {"SELECT", TK_SELECT},
    {"TABLE", TK_TABLE},
    {"LEFT", TK_JOIN_KEYWORD},
    {"THEN", TK_THEN},
    {"END", TK_END},
    {"DEFERRABLE", TK_DEFERRABLE},
    {"ELSE", TK_ELSE},
    {"EXCEPT", TK_EXCEPT},
    {"TRANSACTION", TK_TRANSACTION},
    {"ACTION", TK_ACTION},
    {"ON", TK_ON},
    {"NATURAL", TK_JOIN_KEYWORD},
    {"ALTER", TK_ALTER},
    {"RAISE", TK_RAISE},
    {"EXCLUSIVE", TK_EXCLUSIVE},
    {"EXISTS", TK_EXISTS},
    {"SAVEPOINT", TK_SAVEPOINT},
    {"INTERSECT", TK_INTERSECT},
    {"TRIGGER", TK_TRIGGER},
    {"REFERENCES", TK_REFERENCES},
    {"CONSTRAINT", TK_CONSTRAINT},
    {"INTO", TK_INTO},
    {"OFFSET", TK_OFFSET},
    {"OF", TK_OF},
    {"SET", TK_SET},
    {"TEMPORARY", TK_TEMP},
    {"TEMP", TK_TEMP},
    {"OR", TK_OR},
    {"UNIQUE", TK_UNIQUE},
    {"QUERY", TK_QUERY},
    {"ATTACH", TK_ATTACH},
    {"HAVING", TK_HAVING},
    {"GROUP", TK_GROUP},
    {"UPDATE", TK_UPDATE},
    {"BEGIN", TK_BEGIN},
    {"INNER", TK_JOIN_KEYWORD},
    {"RECURSIVE", TK_RECURSIVE},
    {"BETWEEN", TK_BETWEEN},
    {"NOTNULL", TK_NOTNULL},
    {"NOT", TK_NOT},
    {"NO", TK_NO},
    {"NULL", TK_NULL},
    {"LIKE", TK_LIKE_OPERATOR},
    {"CASCADE", TK_CASCADE},
    {"ASC", TK_ASC},
    {"DELETE", TK_DELETE},
    {"CASE", TK_CASE},
    {"COLLATE", TK_COLLATE},
    {"CREATE", TK_CREATE},
    {"CURRENT_DATE", TK_CURRENT_TIME_KEYWORD},
    {"DETACH", TK_DETACH},
    {"IMMEDIATE", TK_IMMEDIATE},
    {"JOIN", TK_JOIN},
    {"INSERT", TK_INSERT},
    {"MATCH", TK_MATCH},
    {"PLAN", TK_PLAN},
    {"ANALYZE", TK_ANALYZE},
    {"PRAGMA", TK_PRAGMA},
    {"ABORT", TK_ABORT},
    {"VALUES", TK_VALUES},
    {"VIRTUAL", TK_VIRTUAL},
    {"LIMIT", TK_LIMIT},
    {"WHEN", TK_WHEN},
    {"WHERE", TK_WHERE},
    {"RENAME", TK_RENAME},
    {"AFTER", TK_AFTER},
    {"REPLACE", TK_REPLACE},
    {"AND", TK_AND},
    {"DEFAULT", TK_DEFAULT},
    {"AUTOINCREMENT", TK_AUTOINCREMENT},
    {"TO", TK_TO},
    {"IN", TK_IN},
    {"CAST", TK_CAST},
    {"COLUMN", TK_COLUMN},
    {"COMMIT", TK_COMMIT},
    {"CONFLICT", TK_CONFLICT},
    {"CROSS", TK_JOIN_KEYWORD},
    {"CURRENT_TIMESTAMP", TK_CURRENT_TIME_KEYWORD},
    {"CURRENT_TIME", TK_CURRENT_TIME_KEYWORD},
    {"PRIMARY", TK_PRIMARY},
    {"DEFERRED", TK_DEFERRED},
    {"DISTINCT", TK_DISTINCT},
    {"IS", TK_IS},
    {"DROP", TK_DROP},
    {"FAIL", TK_FAIL},
    {"FROM", TK_FROM},
    {"FULL", TK_JOIN_KEYWORD},
    {"GLOB", TK_LIKE_OPERATOR},
    {"BY", TK_BY},
    {"IF", TK_IF},
    {"ISNULL", TK_ISNULL},
    {"ORDER", TK_ORDER},
    {"RESTRICT", TK_RESTRICT},
    {"OUTER", TK_JOIN_KEYWORD},
    {"RIGHT", TK_JOIN_KEYWORD},
    {"ROLLBACK", TK_ROLLBACK},
    {"ROW", TK_ROW},
    {"UNION", TK_UNION},
    {"USING", TK_USING},
    {"VACUUM", TK_VACUUM},
    {"VIEW", TK_VIEW},
    {"INITIALLY", TK_INITIALLY},
    {"ALL", TK_ALL},
    {"WITH", TK_WITH},
    {"WITHOUT", TK_WITHOUT},
    {"RELEASE", TK_RELEASE},
};

constexpr int kKeywordCount = static_cast<int>(sizeof(kKeywords) / sizeof(kKeywords[0]));
static_assert(kKeywordCount == 124, "the SQL dialect has 124 keywords");

constexpr int kBucketCount = 127;
// Room for the packed text; the static_assert below checks it was enough.
constexpr int kPackedCapacity = 1024;

constexpr int constLength(const char* text) {
  int length = 0;
  while (text[length] != 0) length++;
  return length;
}

constexpr unsigned char asciiLower(unsigned char c) {
  return static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
}

// The bucket of a word of `length` >= 2 bytes with the given first and last bytes.
constexpr int keywordHash(unsigned char first, unsigned char last, int length) {
  return ((asciiLower(first) * 4) ^ (asciiLower(last) * 3) ^ length) % kBucketCount;
}

constexpr int keywordHash(const char* word, int length) {
  return keywordHash(static_cast<unsigned char>(word[0]),
                     static_cast<unsigned char>(word[length - 1]), length);
}

struct KeywordTables {
  char packed[kPackedCapacity];
  int packedLength;
  uint16_t offset[kKeywordCount];
  uint8_t length[kKeywordCount];
  uint8_t code[kKeywordCount];
  uint8_t next[kKeywordCount];  // 1-based index of the next keyword in the chain, 0 ends it
  uint8_t head[kBucketCount];   // 1-based index of the first keyword of each bucket
};

// Finds `word` of `length` bytes in the first `haystackLength` bytes of `haystack`.
constexpr int findIn(const char* haystack, int haystackLength, const char* word, int length) {
  for (int start = 0; start + length <= haystackLength; start++) {
    int j = 0;
    while (j < length && haystack[start + j] == word[j]) j++;
    if (j == length) return start;
  }
  return -1;
}

constexpr KeywordTables buildKeywordTables() {
  KeywordTables tables{};
  for (int i = 0; i < kKeywordCount; i++) {
    const char* word = kKeywords[i].text;
    const int length = constLength(word);
    int at = findIn(tables.packed, tables.packedLength, word, length);
    if (at < 0) {
      // Overlap the longest tail of the packed text that starts this word.
      int overlap = length - 1 < tables.packedLength ? length - 1 : tables.packedLength;
      while (overlap > 0 &&
             findIn(tables.packed + tables.packedLength - overlap, overlap, word, overlap) != 0) {
        overlap--;
      }
      at = tables.packedLength - overlap;
      for (int j = overlap; j < length; j++) tables.packed[tables.packedLength++] = word[j];
    }
    tables.offset[i] = static_cast<uint16_t>(at);
    tables.length[i] = static_cast<uint8_t>(length);
    tables.code[i] = kKeywords[i].code;
  }
  // Chain each bucket in list order.
  for (int i = kKeywordCount - 1; i >= 0; i--) {
    const int bucket = keywordHash(kKeywords[i].text, tables.length[i]);
    tables.next[i] = tables.head[bucket];
    tables.head[bucket] = static_cast<uint8_t>(i + 1);
  }
  return tables;
}

constexpr KeywordTables kTables = buildKeywordTables();
static_assert(kTables.packedLength < kPackedCapacity);

// Every keyword is found at its own entry through its bucket.
constexpr bool everyKeywordReachable() {
  for (int i = 0; i < kKeywordCount; i++) {
    const char* word = kKeywords[i].text;
    bool found = false;
    for (int k = kTables.head[keywordHash(word, kTables.length[i])]; k != 0;
         k = kTables.next[k - 1]) {
      if (k - 1 == i) found = true;
    }
    if (!found) return false;
    for (int j = 0; j < kTables.length[i]; j++) {
      if (kTables.packed[kTables.offset[i] + j] != kKeywords[i].text[j]) return false;
    }
  }
  return true;
}
static_assert(everyKeywordReachable());

// Lookups stay short: no bucket chains more than four keywords.
constexpr int longestChain() {
  int longest = 0;
  for (int bucket = 0; bucket < kBucketCount; bucket++) {
    int length = 0;
    for (int k = kTables.head[bucket]; k != 0; k = kTables.next[k - 1]) length++;
    if (length > longest) longest = length;
  }
  return longest;
}
static_assert(longestChain() <= 4);

// No spelling appears twice (a duplicate would shadow its twin in the chain).
constexpr bool keywordsDistinct() {
  for (int i = 0; i < kKeywordCount; i++) {
    for (int j = i + 1; j < kKeywordCount; j++) {
      const int length = constLength(kKeywords[i].text);
      if (length == constLength(kKeywords[j].text) &&
          findIn(kKeywords[i].text, length, kKeywords[j].text, length) == 0) {
        return false;
      }
    }
  }
  return true;
}
static_assert(keywordsDistinct());

}  // namespace

int keywordCode(const char* text, int length, int* code) {
  if (length < 2) return length;
  const auto* word = reinterpret_cast<const unsigned char*>(text);
  for (int k = kTables.head[keywordHash(word[0], word[length - 1], length)]; k != 0;
       k = kTables.next[k - 1]) {
    const int i = k - 1;
    if (kTables.length[i] != length) continue;
    const char* spelling = kTables.packed + kTables.offset[i];
    int j = 0;
    // Folding with the ASCII table rather than by clearing bit 0x20 keeps bytes
    // such as 0x7F from matching "_".
    while (j < length && zorbel3Toupper(word[j]) == static_cast<unsigned char>(spelling[j])) j++;
    if (j == length) {
      *code = kTables.code[i];
      break;
    }
  }
  return length;
}

int zorbel3KeywordCount() { return kKeywordCount; }

const char* zorbel3KeywordName(int index, int* length) {
  if (index < 0 || index >= kKeywordCount) {
    *length = 0;
    return nullptr;
  }
  *length = kTables.length[index];
  return kTables.packed + kTables.offset[index];
}
