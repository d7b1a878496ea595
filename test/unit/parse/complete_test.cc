// The statement-completeness test: which texts end a statement.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zorbel3/core/core.h"
#include "zorbel3/zorbel3.h"

namespace {

struct Case {
  const char* sql;
  int complete;
};

const Case kCases[] = {
    // Empty input and bare separators.
    {"", 0},
    {"   \n\t ", 0},
    {";", 1},
    {"  ;  ", 1},
    {";;", 1},
    // Ordinary statements.
    {"SELECT 1", 0},
    {"SELECT 1;", 1},
    {"SELECT 1; SELECT 2", 0},
    {"SELECT 1; SELECT 2;", 1},
    {"SELECT 1;\n", 1},
    // Comments after and around the semicolon.
    {"SELECT 1; -- trailing comment", 1},
    {"SELECT 1; -- trailing comment\n", 1},
    {"SELECT 1 -- comment; not a terminator", 0},
    {"SELECT 1 -- comment;\n;", 1},
    {"SELECT 1 /* ; */", 0},
    {"SELECT 1 /* ; */;", 1},
    {"SELECT 1; /* unclosed", 0},
    {"SELECT 1; /* closed */", 1},
    {"SELECT 1 / 2;", 1},
    {"SELECT 1 - 2;", 1},
    // Semicolons inside literals and quoted names.
    {"SELECT ';'", 0},
    {"SELECT ';';", 1},
    {"SELECT \";\"", 0},
    {"SELECT `;`", 0},
    {"SELECT [;]", 0},
    {"SELECT [a;b];", 1},
    {"SELECT 'it''s';", 1},
    {"SELECT 'unterminated;", 0},
    {"SELECT \"unterminated;", 0},
    {"SELECT [unterminated;", 0},
    {"SELECT 1; SELECT 'x", 0},
    // Triggers: inner semicolons do not end the statement.
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END", 0},
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; SELECT 2; END;", 1},
    {"create trigger t after insert on x begin select 1; end;", 1},
    {"CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
    {"CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
    {"CREATE TEMPORARY TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
    {"CREATE TEMPORARY TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
    {"CREATE TRIGGER t BEGIN SELECT 'END;'; END;", 1},
    {"CREATE TRIGGER t BEGIN SELECT 1; END x;", 0},
    {"CREATE TRIGGER t BEGIN SELECT 1; ENDING;", 0},
    {"CREATE TABLE t(a);", 1},
    {"CREATE TABLE trigger(a);", 1},
    {"CREATE TEMPS TRIGGER t BEGIN SELECT 1;", 1},
    // EXPLAIN in front of a trigger.
    {"EXPLAIN CREATE TRIGGER t BEGIN SELECT 1;", 0},
    {"EXPLAIN CREATE TRIGGER t BEGIN SELECT 1; END;", 1},
    {"EXPLAIN QUERY PLAN CREATE TRIGGER t BEGIN SELECT 1;", 0},
    {"EXPLAIN SELECT 1;", 1},
    {"EXPLAIN SELECT 1", 0},
    // Identifier bytes: UTF-8 lead bytes continue a word.
    {"SELECT \xC3\xA9;", 1},
    {"SELECT end\xC3\xA9; END;", 1},
};

TEST(Complete, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(zorbel3_complete(c.sql), c.complete);
  }
}

// UTF-16 in the machine's byte order, from UTF-8 (the cases hold only one- and
// two-byte sequences).
std::u16string toUtf16(const char* text) {
  std::u16string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
    if (*p < 0x80) {
      out += static_cast<char16_t>(*p);
    } else {
      out += static_cast<char16_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
      p++;
    }
  }
  return out;
}

TEST(Complete, Utf16AnswersAsUtf8) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(zorbel3_complete16(toUtf16(c.sql).c_str()), c.complete);
  }
  EXPECT_EQ(zorbel3_complete16(nullptr), 0);
}

TEST(Complete, Utf16ReportsExhaustedMemory) {
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
  std::u16string text = toUtf16("SELECT 'a long enough text to need a buffer';");
  zorbel::test::FailAllocationAt(1, true);
  int answer = zorbel3_complete16(text.c_str());
  zorbel::test::StopFailingAllocations();
  EXPECT_EQ(answer, ZORBEL_NOMEM);
  EXPECT_EQ(zorbel3_complete16(text.c_str()), 1);
}

TEST(Complete, KeywordsNeedTheirExactLength) {
  // A trigger body begins only after CREATE [TEMP] TRIGGER; longer words that
  // start with the keywords are ordinary words.
  EXPECT_EQ(zorbel3_complete("CREATEX TRIGGER t BEGIN SELECT 1;"), 1);
  EXPECT_EQ(zorbel3_complete("CREATE TRIGGERS t BEGIN SELECT 1;"), 1);
  EXPECT_EQ(zorbel3_complete("CREATE TRIGGER t BEGIN SELECT 1; ENDS;"), 0);
}

TEST(Complete, LongInputs) {
  std::string sql = "SELECT ";
  for (int i = 0; i < 100000; i++) sql += "'a;b',";
  sql += "1";
  EXPECT_EQ(zorbel3_complete(sql.c_str()), 0);
  sql += ";";
  EXPECT_EQ(zorbel3_complete(sql.c_str()), 1);
}

// Checks every cell of the automaton's transition table from outside. A text
// that leads to state S, then one token of class C, is followed by each probe
// below; the answers identify the state reached, since each state answers the
// probes differently. White space leaves every state as it is, so tokens are
// separated by blanks.
TEST(Complete, EveryTransition) {
  const char* const kProbes[] = {"",           ";",    "CREATE TRIGGER x;", "x CREATE TRIGGER x;",
                                 "TRIGGER x;", " END;"};
  // Answers of the probes, as bits (first probe is the highest), per state.
  const int kSignature[8] = {0b010111, 0b110111, 0b011111, 0b010011,
                             0b011101, 0b000000, 0b000001, 0b010000};
  const char* const kReach[8] = {
      "", ";", "x", "EXPLAIN", "CREATE", "CREATE TRIGGER", "CREATE TRIGGER;", "CREATE TRIGGER; END",
  };
  // Tokens of each class, in several spellings.
  const std::vector<std::vector<const char*>> kTokens = {
      {";"},
      {" ", "\t", "\n", "\r", "\f", "/* ; */", "-- ;\n"},
      {"x", "'a;b'", "\"q;\"", "`b;`", "[c;]", "(", "-", "/", "ENDS", "TEMPS", "CREATEX", "_end"},
      {"EXPLAIN", "explain", "ExPlAiN"},
      {"CREATE", "create"},
      {"TEMP", "temporary", "Temp"},
      {"TRIGGER", "trigger"},
      {"END", "end"},
  };
  const int kExpected[8][8] = {
      {1, 0, 2, 3, 4, 2, 2, 2}, {1, 1, 2, 3, 4, 2, 2, 2}, {1, 2, 2, 2, 2, 2, 2, 2},
      {1, 3, 3, 2, 4, 2, 2, 2}, {1, 4, 2, 2, 2, 4, 5, 2}, {6, 5, 5, 5, 5, 5, 5, 5},
      {6, 6, 5, 5, 5, 5, 5, 7}, {1, 7, 5, 5, 5, 5, 5, 5},
  };
  auto signatureOf = [&](const std::string& text) {
    int bits = 0;
    for (const char* probe : kProbes) {
      bits = bits * 2 + zorbel3_complete((text + " " + probe).c_str());
    }
    return bits;
  };
  for (int state = 0; state < 8; state++) {
    ASSERT_EQ(signatureOf(kReach[state]), kSignature[state]) << "state " << state;
  }
  for (int state = 0; state < 8; state++) {
    for (int tokenClass = 0; tokenClass < 8; tokenClass++) {
      for (const char* token : kTokens[tokenClass]) {
        std::string text = std::string(kReach[state]) + " " + token;
        SCOPED_TRACE(text);
        EXPECT_EQ(signatureOf(text), kSignature[kExpected[state][tokenClass]])
            << "state " << state << " class " << tokenClass;
      }
    }
  }
}

TEST(Complete, NullText) { EXPECT_EQ(zorbel3_complete(nullptr), 0); }

}  // namespace
