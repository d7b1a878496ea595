// The parser generator: conflict reports, precedence and associativity,
// deterministic output, grammar-file errors, and the shapes that the real
// grammar gives to expressions at every precedence level (checked with a
// small LR interpreter over the uncompressed automaton).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// pgen is a host tool, not part of the engine: its sources are compiled into
// this test directly.
#include "test/unit/parse/corpus.h"
#include "tools/pgen/emit.cc"
#include "tools/pgen/grammar_reader.cc"
#include "tools/pgen/lalr.cc"
#include "zorbel3/core/core.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/zorbel3.h"

namespace {

const char* const kTinyTokens = "%token END_OF_INPUT 0 ID 1 PLUS 2 STAR 3 LP 4 RP 5.\n";

bool build(const std::string& text, pgen::Grammar* g, pgen::Automaton* a) {
  if (!pgen::readGrammar("test.y", text, g)) return false;
  *a = pgen::buildAutomaton(*g);
  return true;
}

TEST(Pgen, ReportsShiftReduceConflictWithBothItems) {
  pgen::Grammar g;
  pgen::Automaton a;
  ASSERT_TRUE(build(std::string(kTinyTokens) + "s ::= e. e ::= e PLUS e. e ::= ID.", &g, &a));
  ASSERT_EQ(a.conflicts.size(), 1u);
  const pgen::Conflict& c = a.conflicts[0];
  EXPECT_EQ(c.kind, "shift/reduce");
  EXPECT_EQ(g.symbols[c.symbol].name, "PLUS");
  EXPECT_EQ(c.first, "e ::= e . PLUS e");
  EXPECT_EQ(c.second, "e ::= e PLUS e .");
  EXPECT_GT(c.state, 0);
}

TEST(Pgen, ReportsReduceReduceConflict) {
  pgen::Grammar g;
  pgen::Automaton a;
  ASSERT_TRUE(build(std::string(kTinyTokens) + "s ::= x. s ::= y. x ::= ID. y ::= ID.", &g, &a));
  ASSERT_EQ(a.conflicts.size(), 1u);
  EXPECT_EQ(a.conflicts[0].kind, "reduce/reduce");
  EXPECT_EQ(a.conflicts[0].first, "x ::= ID .");
  EXPECT_EQ(a.conflicts[0].second, "y ::= ID .");
}

TEST(Pgen, PrecedenceAndAssociativityResolve) {
  struct Case {
    const char* declarations;
    size_t conflicts;
  };
  const Case cases[] = {
      {"%left PLUS. %left STAR.", 0},
      {"%right PLUS. %right STAR.", 0},
      {"%left PLUS STAR.", 0},
      {"%nonassoc PLUS. %nonassoc STAR.", 0},
      {"%left PLUS.", 3},  // STAR has none: every PLUS/STAR pair stays a conflict
      {"", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declarations);
    pgen::Grammar g;
    pgen::Automaton a;
    ASSERT_TRUE(build(std::string(kTinyTokens) + c.declarations +
                          " s ::= e. e ::= e PLUS e. e ::= e STAR e. e ::= LP e RP. e ::= ID.",
                      &g, &a));
    EXPECT_EQ(a.conflicts.size(), c.conflicts);
  }
}

TEST(Pgen, OutputIsDeterministicAndComplete) {
  const std::string text = std::string(kTinyTokens) +
                           "%token_prefix TK_. %token_type {int} %left PLUS. %left STAR.\n"
                           "%type e {long} %destructor e { release($$); }\n"
                           "s ::= e. e(A) ::= e(B) PLUS e(C). { A = B + C; } e ::= ID.";
  std::string first, second;
  for (std::string* out : {&first, &second}) {
    pgen::Grammar g;
    pgen::Automaton a;
    ASSERT_TRUE(build(text, &g, &a));
    pgen::Output o;
    ASSERT_TRUE(pgen::emitParser(g, a, "t.h", &o));
    *out = o.header + o.source + o.report;
  }
  EXPECT_EQ(first, second);
  EXPECT_NE(first.find("static_assert(TK_PLUS == 2"), std::string::npos);
  EXPECT_NE(first.find("lhs->value1 = rhs[0].value.value1 + rhs[2].value.value1;"),
            std::string::npos);
  EXPECT_NE(first.find("release(value->value1);"), std::string::npos);
  EXPECT_NE(first.find("State 0 (constructed as 0):"), std::string::npos);
}

TEST(Pgen, GrammarFileErrors) {
  const char* const bad[] = {
      "%token END_OF_INPUT 0. s ::= undefined_symbol.",
      "%token END_OF_INPUT 0 A 1 B 1. s ::= A B.",
      "%token END_OF_INPUT 0 A 1. A ::= s. s ::= A.",
      "%token END_OF_INPUT 0 A 1. s ::= A(X) A(X).",
      "%token END_OF_INPUT 0 A 1. s ::= A. [NOPE]",
      "%token END_OF_INPUT 0 A 1. %bogus. s ::= A.",
      "%token END_OF_INPUT 0 A 1. s ::= A. { unclosed",
      "%token END_OF_INPUT 0 A 1 B 2 C 3. %fallback A B. %fallback B C. s ::= A B C.",
      "%token END_OF_INPUT 0 A 1. s ::= A. t ::= s.",
      // Texts cut off inside a comment, a code block or a string in a code
      // block are reported, not read past their end.
      "%token END_OF_INPUT 0 A 1. s ::= A. /* open",
      "%token END_OF_INPUT 0 A 1. s ::= A. /*",
      "%token END_OF_INPUT 0 A 1. s ::= A. { /* open",
      "%token END_OF_INPUT 0 A 1. s ::= A. { \"open",
      "%token END_OF_INPUT 0 A 1. s ::= A. { '\\",
      "%token END_OF_INPUT 0 A 1. s ::= A. { x",
      // Token codes beyond a byte, however many digits.
      "%token END_OF_INPUT 0 A 255. s ::= A.",
      "%token END_OF_INPUT 0 A 99999999999999999999. s ::= A.",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    pgen::Grammar g;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pgen::readGrammar("bad.y", text, &g));
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  }
}

// The state holding the complete item of `rule`, or -1.
int stateCompleting(const pgen::Grammar& g, const pgen::Automaton& a, int rule) {
  for (size_t s = 0; s < a.states.size(); s++) {
    for (const pgen::StateItem& item : a.states[s].items) {
      if (item.rule == rule && item.dot == static_cast<int>(g.rules[rule].rhs.size())) {
        return static_cast<int>(s);
      }
    }
  }
  return -1;
}

// A rule of a non-associative level turns the shift of its token into an
// error; a rule that binds tighter and reduces on the same token in the same
// state must still win, whichever of the two rules the grammar lists first.
TEST(Pgen, NonAssociativeErrorDoesNotHideATighterReduction) {
  const std::string tokens = "%token END_OF_INPUT 0 ID 1 EQ 2 B 3. %nonassoc EQ. %left B.\n";
  const std::string equal = "e ::= e EQ e. ";
  const std::string between = "e ::= e B e EQ e. [B] ";
  for (bool betweenFirst : {false, true}) {
    SCOPED_TRACE(betweenFirst ? "tighter rule first" : "tighter rule last");
    pgen::Grammar g;
    pgen::Automaton a;
    ASSERT_TRUE(build(
        tokens + "s ::= e. " + (betweenFirst ? between + equal : equal + between) + "e ::= ID.", &g,
        &a));
    EXPECT_TRUE(a.conflicts.empty());
    const int betweenRule = betweenFirst ? 1 : 2;
    ASSERT_EQ(pgen::itemText(g, betweenRule, -1), "e ::= e B e EQ e");
    const int state = stateCompleting(g, a, betweenRule);
    ASSERT_GE(state, 0);
    const auto& actions = a.states[state].terminalActions;
    ASSERT_TRUE(actions.count(2));
    EXPECT_EQ(actions.at(2).kind, pgen::ActionKind::kReduce);
    EXPECT_EQ(actions.at(2).target, betweenRule);
  }
  // Without the tighter rule, a EQ b EQ c stays an error.
  pgen::Grammar g;
  pgen::Automaton a;
  ASSERT_TRUE(build(tokens + "s ::= e. " + equal + "e ::= ID.", &g, &a));
  EXPECT_TRUE(a.conflicts.empty());
  const int state = stateCompleting(g, a, 1);
  ASSERT_GE(state, 0);
  ASSERT_TRUE(a.states[state].terminalActions.count(2));
  EXPECT_EQ(a.states[state].terminalActions.at(2).kind, pgen::ActionKind::kError);
}

void expectCanonicalLookaheads(const pgen::Grammar& g, const pgen::Automaton& a);

// Textbook grammars that tell LALR(1) lookaheads from coarser and finer ones.
TEST(Pgen, LalrLookaheadsOnTextbookGrammars) {
  struct Case {
    const char* name;
    const char* rules;
    size_t conflicts;
    const char* kind;  // of the conflicts, when there are any
  };
  const Case cases[] = {
      // Not SLR(1) (FOLLOW(R) holds EQ), but LALR(1).
      {"assignment", "s ::= l EQ r. s ::= r. l ::= STAR r. l ::= ID. r ::= l.", 0, ""},
      // LR(1) but not LALR(1): merging the two states of "ID ." mixes the lookaheads.
      {"merged cores", "s ::= A e C. s ::= A f D. s ::= B f C. s ::= B e D. e ::= ID. f ::= ID.", 2,
       "reduce/reduce"},
      // Lookaheads carried through empty symbols and propagated between states.
      {"nullable chain", "s ::= x y C. x ::= . x ::= A. y ::= . y ::= B. s ::= A D.", 0, ""},
      // Ambiguous, no precedence to settle it.
      {"dangling else", "p ::= s. s ::= IF s. s ::= IF s ELSE s. s ::= ID.", 1, "shift/reduce"},
  };
  const std::string tokens =
      "%token END_OF_INPUT 0 ID 1 EQ 2 STAR 3 A 4 B 5 C 6 D 7 IF 8 ELSE 9.\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pgen::Grammar g;
    pgen::Automaton a;
    ASSERT_TRUE(build(tokens + c.rules, &g, &a));
    EXPECT_EQ(a.conflicts.size(), c.conflicts);
    for (const pgen::Conflict& conflict : a.conflicts) EXPECT_EQ(conflict.kind, c.kind);
    expectCanonicalLookaheads(g, a);
  }
}

// The reference for LALR(1) lookaheads: the canonical LR(1) automaton, built
// directly with a lookahead set per item, whose states are then merged by
// their LR(0) kernels. Returns, per kernel, the merged lookahead of every item.
using CoreItem = std::pair<int, int>;  // (rule, dot)
using Lr1State = std::map<CoreItem, pgen::TerminalSet>;

std::map<std::vector<CoreItem>, Lr1State> canonicalMergedLookaheads(const pgen::Grammar& g,
                                                                    const pgen::Automaton& a) {
  std::vector<std::vector<int>> rulesOf(g.symbols.size());
  for (const pgen::Rule& r : g.rules) rulesOf[r.lhs].push_back(r.index);
  auto closure = [&](Lr1State state) {
    for (bool changed = true; changed;) {
      changed = false;
      const Lr1State snapshot = state;
      for (const auto& [item, lookahead] : snapshot) {
        const pgen::Rule& r = g.rules[item.first];
        if (item.second >= static_cast<int>(r.rhs.size())) continue;
        const int next = r.rhs[item.second];
        if (g.symbols[next].terminal) continue;
        pgen::TerminalSet follow;
        bool restNullable = true;
        for (size_t k = item.second + 1; k < r.rhs.size() && restNullable; k++) {
          follow |= a.first[r.rhs[k]];
          restNullable = a.nullable[r.rhs[k]];
        }
        if (restNullable) follow |= lookahead;
        for (int added : rulesOf[next]) {
          auto [slot, inserted] = state.try_emplace({added, 0});
          if (inserted || (slot->second | follow) != slot->second) {
            slot->second |= follow;
            changed = true;
          }
        }
      }
    }
    return state;
  };
  auto key = [](const Lr1State& state) {
    std::string text;
    for (const auto& [item, lookahead] : state) {
      text += std::to_string(item.first) + "." + std::to_string(item.second) + ":" +
              lookahead.to_string() + ";";
    }
    return text;
  };
  Lr1State start;
  for (int r : rulesOf[g.startSymbol]) start[{r, 0}].set(0);
  std::vector<Lr1State> states{closure(start)};
  std::set<std::string> seen{key(states[0])};
  for (size_t i = 0; i < states.size(); i++) {
    std::map<int, Lr1State> successors;
    for (const auto& [item, lookahead] : states[i]) {
      const pgen::Rule& r = g.rules[item.first];
      if (item.second < static_cast<int>(r.rhs.size())) {
        successors[r.rhs[item.second]][{item.first, item.second + 1}] |= lookahead;
      }
    }
    for (auto& [symbol, kernel] : successors) {
      Lr1State next = closure(kernel);
      if (seen.insert(key(next)).second) states.push_back(next);
    }
  }
  std::map<std::vector<CoreItem>, Lr1State> merged;
  for (const Lr1State& state : states) {
    std::vector<CoreItem> kernel;
    for (const auto& [item, lookahead] : state) {
      if (item.second > 0 || g.rules[item.first].lhs == g.startSymbol) kernel.push_back(item);
    }
    for (const auto& [item, lookahead] : state) merged[kernel][item] |= lookahead;
  }
  return merged;
}

// Every item of every state has exactly the lookahead that the merged
// canonical LR(1) automaton gives it.
void expectCanonicalLookaheads(const pgen::Grammar& g, const pgen::Automaton& a) {
  const auto merged = canonicalMergedLookaheads(g, a);
  EXPECT_EQ(merged.size(), a.states.size());
  for (const pgen::LrState& state : a.states) {
    std::vector<CoreItem> kernel;
    for (int i = 0; i < state.kernelCount; i++) {
      kernel.push_back({state.items[i].rule, state.items[i].dot});
    }
    std::sort(kernel.begin(), kernel.end());
    auto found = merged.find(kernel);
    ASSERT_NE(found, merged.end());
    EXPECT_EQ(state.items.size(), found->second.size());
    for (const pgen::StateItem& item : state.items) {
      SCOPED_TRACE(pgen::itemText(g, item.rule, item.dot));
      auto reference = found->second.find({item.rule, item.dot});
      ASSERT_NE(reference, found->second.end());
      EXPECT_EQ(item.follow, reference->second);
    }
  }
}

// Seeded random grammars, with empty rules, left and right recursion and
// unproductive symbols: the lookaheads match the reference on each.
TEST(Pgen, RandomGrammarLookaheadsMatchCanonicalLr1) {
  std::mt19937 random(1221);
  const char* const symbols[] = {"a", "b", "c", "n0", "n1", "n2", "n3"};
  for (int round = 0; round < 300; round++) {
    std::string text = "%token END_OF_INPUT 0 a 1 b 2 c 3.\ns ::= n0.\n";
    for (int lhs = 0; lhs < 4; lhs++) {
      const int alternatives = 1 + static_cast<int>(random() % 3);
      for (int k = 0; k < alternatives; k++) {
        text += 'n';
        text += std::to_string(lhs) + " ::=";
        const int length = static_cast<int>(random() % 4);
        for (int j = 0; j < length; j++) text += std::string(" ") + symbols[random() % 7];
        text += ".\n";
      }
    }
    SCOPED_TRACE(text);
    pgen::Grammar g;
    pgen::Automaton a;
    ASSERT_TRUE(build(text, &g, &a));
    expectCanonicalLookaheads(g, a);
    if (HasFatalFailure() || HasFailure()) return;  // one grammar's report is enough
  }
}

// An alias is replaced in an action only where it stands on its own.
TEST(Pgen, AliasesAreNotReplacedAsMembers) {
  const std::string text = std::string(kTinyTokens) +
                           "%token_type {int} %type e {long}\n"
                           "s ::= e. e(A) ::= ID(B). { A = B + x.B + p->B + ns::B; }";
  pgen::Grammar g;
  pgen::Automaton a;
  ASSERT_TRUE(build(text, &g, &a));
  pgen::Output o;
  ASSERT_TRUE(pgen::emitParser(g, a, "t.h", &o));
  EXPECT_NE(o.source.find("lhs->value1 = rhs[0].value.token + x.B + p->B + ns::B;"),
            std::string::npos)
      << o.source;
}

// --- The real grammar --------------------------------------------------------

std::string grammarPath() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("test/unit/parse/")) + "zorbel3/parse/grammar.y";
}

// What the parse driver would do with a text, worked out on the uncompressed
// automaton: no default actions, no table packing, no shift-reduce states.
struct Interpretation {
  enum Kind { kNone, kDone, kSyntaxError, kIllegal } kind = kNone;
  std::string errorToken;   // the token of a syntax error, or the illegal token
  std::string firstColumn;  // shape of the first result column ("" when none)
  int tail = 0;
  std::set<int> rules;  // rules reduced
};

class RealGrammar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in(grammarPath());
    ASSERT_TRUE(in) << grammarPath();
    std::stringstream text;
    text << in.rdbuf();
    grammar_ = new pgen::Grammar;
    ASSERT_TRUE(pgen::readGrammar("grammar.y", text.str(), grammar_));
    automaton_ = new pgen::Automaton(pgen::buildAutomaton(*grammar_));
    for (const pgen::Symbol& s : grammar_->symbols) {
      if (s.terminal && s.fallback >= 0) fallbackCodes_.insert(s.code);
    }
    for (const pgen::Rule& r : grammar_->rules) {
      const std::string text2 = pgen::itemText(*grammar_, r.index, -1);
      if (text2 == "result_columns ::= result_columns_prefix expression alias_opt") {
        resultRule_ = r.index;
      }
      if (grammar_->symbols[r.lhs].name == "statement_body") statementBodyRule_ = r.index;
    }
  }
  static void TearDownTestSuite() {
    delete automaton_;
    delete grammar_;
  }

  // The action for `code` in `state`: its own, else its fallback's, else the
  // wildcard's (never for the end of input), else none.
  const pgen::Action* actionFor(int state, int code) {
    const auto& actions = automaton_->states[state].terminalActions;
    auto it = actions.find(code);
    if (it == actions.end() && fallbackCodes_.count(code)) it = actions.find(TK_IDENTIFIER);
    if (it == actions.end() && code != TK_END_OF_INPUT) it = actions.find(TK_WILDCARD);
    return it == actions.end() ? nullptr : &it->second;
  }

  // Runs `sql` as the driver does. Every multi-symbol rule's value is its
  // children in parentheses; one-symbol rules pass values on.
  // With `wholeScript`, goes on after the first statement to the end of the text.
  Interpretation interpret(const std::string& sql, bool wholeScript = false) {
    Interpretation out;
    struct Entry {
      int state;
      std::string value;
    };
    std::vector<Entry> stack{{0, ""}};
    const auto* z = reinterpret_cast<const unsigned char*>(sql.c_str());
    size_t pos = 0;
    int lastFed = -1;
    std::string lastText;
    for (;;) {
      int code = 0;
      std::string text;
      if (pos < sql.size()) {
        const int n = zorbel3GetToken(z + pos, &code);
        text = lastText = sql.substr(pos, n);
        pos += n;
        if (code == TK_WHITESPACE) continue;
        if (code == TK_ILLEGAL_TOKEN) {
          out.kind = Interpretation::kIllegal;
          out.errorToken = text;
          out.tail = static_cast<int>(pos);
          return out;
        }
      } else {
        if (lastFed == TK_END_OF_INPUT) break;
        code = lastFed == TK_SEMICOLON ? TK_END_OF_INPUT : TK_SEMICOLON;
        text = lastText;
      }
      bool done = false;
      for (;;) {
        const pgen::Action* action = actionFor(stack.back().state, code);
        if (action == nullptr || action->kind == pgen::ActionKind::kError) {
          out.kind = Interpretation::kSyntaxError;
          out.errorToken = text;
          out.tail = static_cast<int>(pos);
          return out;
        }
        if (action->kind == pgen::ActionKind::kShift) {
          stack.push_back({action->target, text});
          break;
        }
        const pgen::Rule& rule = grammar_->rules[action->target];
        out.rules.insert(rule.index);
        std::string value;
        const size_t n = rule.rhs.size();
        if (n == 1) {
          value = stack.back().value;
        } else if (n > 1) {
          for (size_t i = stack.size() - n; i < stack.size(); i++) {
            if (stack[i].value.empty()) continue;
            value += (value.empty() ? "" : " ") + stack[i].value;
          }
          value = "(" + value + ")";
        }
        if (rule.index == resultRule_ && out.firstColumn.empty()) {
          out.firstColumn = stack[stack.size() - 2].value;
        }
        if (rule.index == statementBodyRule_) done = true;
        stack.resize(stack.size() - n);
        if (rule.lhs == grammar_->startSymbol) break;  // accept
        stack.push_back({automaton_->states[stack.back().state].transitions.at(rule.lhs), value});
      }
      if (done && !wholeScript) {
        out.kind = Interpretation::kDone;
        out.tail = static_cast<int>(pos);
        return out;
      }
      lastFed = code;
    }
    out.tail = static_cast<int>(pos);
    return out;
  }

  std::string shapeOf(const std::string& sql) {
    Interpretation result = interpret(sql);
    return result.kind == Interpretation::kDone ? result.firstColumn : "error";
  }

  static pgen::Grammar* grammar_;
  static pgen::Automaton* automaton_;
  static std::set<int> fallbackCodes_;
  static int resultRule_;
  static int statementBodyRule_;
};

pgen::Grammar* RealGrammar::grammar_ = nullptr;
pgen::Automaton* RealGrammar::automaton_ = nullptr;
std::set<int> RealGrammar::fallbackCodes_;
int RealGrammar::resultRule_ = -1;
int RealGrammar::statementBodyRule_ = -1;

// The corpus of the parser tests reduces every rule of the grammar.
TEST_F(RealGrammar, CorpusCoversEveryRule) {
  std::set<int> used;
  for (const char* sql : parsetest::kCorpus) {
    SCOPED_TRACE(sql);
    Interpretation result = interpret(sql, true);
    EXPECT_EQ(result.kind, Interpretation::kNone);  // the whole script was accepted
    used.insert(result.rules.begin(), result.rules.end());
  }
  // Empty statements, which no corpus text holds.
  const Interpretation empty = interpret(";;", true);
  used.insert(empty.rules.begin(), empty.rules.end());
  for (const pgen::Rule& r : grammar_->rules) {
    EXPECT_TRUE(used.count(r.index))
        << "no corpus text reduces " << pgen::itemText(*grammar_, r.index, -1);
  }
}

// The engine on the compressed tables (default reductions, packed rows,
// shift-reduce states, fallback and wildcard lookups) decides every text as
// the plain automaton does, down to the token of a syntax error and the tail.
TEST_F(RealGrammar, CompressedTablesAgreeWithTheAutomaton) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  std::mt19937 random(424242);
  const std::vector<std::string> words = {
      "SELECT", "FROM",     "WHERE",  "(",    ")",       ",",       ";",       "a",
      "1",      "'s'",      "+",      "-",    "*",       "=",       "NOT",     "NULL",
      "IN",     "CASE",     "WHEN",   "THEN", "END",     "CREATE",  "TABLE",   "TRIGGER",
      "BEGIN",  "AS",       "JOIN",   "ON",   "LEFT",    "VALUES",  "INSERT",  "INTO",
      "UPDATE", "SET",      "DELETE", "WITH", "UNION",   ".",       "?",       "LIKE",
      "ESCAPE", "BETWEEN",  "AND",    "OR",   "IS",      "CAST",    "VIRTUAL", "USING",
      "ORDER",  "BY",       "LIMIT",  "key",  "replace", "DEFAULT", "PRIMARY", "KEY",
      "INDEX",  "UNIQUE",   "DROP",   "IF",   "EXISTS",  "PRAGMA",  "ALTER",   "ADD",
      "RAISE",  "ROLLBACK", "x"};
  // Texts built from corpus statements with one token changed, and random soup.
  std::vector<std::string> texts;
  for (const char* sql : parsetest::kCorpus) texts.push_back(sql);
  for (int round = 0; round < 1500; round++) {
    std::string sql;
    if (round % 2 == 0) {
      std::string base = parsetest::kCorpus[random() % std::size(parsetest::kCorpus)];
      size_t cut = random() % (base.size() + 1);
      sql = base.substr(0, cut) + " " + words[random() % words.size()] + " " +
            base.substr(std::min(base.size(), cut + random() % 8));
    } else {
      const int count = static_cast<int>(random() % 20);
      for (int i = 0; i < count; i++) sql += words[random() % words.size()] + " ";
    }
    texts.push_back(sql);
  }
  for (const std::string& sql : texts) {
    SCOPED_TRACE(sql);
    char* message = nullptr;
    int tail = -1;
    const int rc = zorbel3ParseCheck(db, sql.c_str(), &message, &tail);
    const std::string got = message != nullptr ? message : "";
    zorbel3DbFree(db, message);
    if (got == "parser stack overflow") continue;  // the automaton has no depth limit
    Interpretation expected = interpret(sql);
    switch (expected.kind) {
      case Interpretation::kNone:
        EXPECT_EQ(rc, ZORBEL_OK);
        break;
      case Interpretation::kDone:
        EXPECT_EQ(rc, ZORBEL_DONE);
        break;
      case Interpretation::kSyntaxError:
        EXPECT_EQ(rc, ZORBEL_ERROR);
        EXPECT_EQ(got, "near \"" + expected.errorToken + "\": syntax error");
        break;
      case Interpretation::kIllegal:
        EXPECT_EQ(rc, ZORBEL_ERROR);
        EXPECT_EQ(got, "unrecognized token: \"" + expected.errorToken + "\"");
        break;
    }
    EXPECT_EQ(tail, expected.tail);
  }
  zorbel3_close(db);
}

TEST_F(RealGrammar, HasNoConflictsAndExactTerminals) {
  EXPECT_TRUE(automaton_->conflicts.empty());
  EXPECT_EQ(grammar_->terminalCount(), 144);
  int fallbacks = 0;
  for (const pgen::Symbol& s : grammar_->symbols) {
    if (s.terminal && s.fallback >= 0) {
      fallbacks++;
      EXPECT_LT(s.code, 96) << s.name;
      EXPECT_EQ(grammar_->symbols[s.fallback].name, "IDENTIFIER");
    }
  }
  EXPECT_EQ(fallbacks, 55);  // 60 words; TEMPORARY, GLOB, REGEXP and two CURRENT_ share codes
}

TEST_F(RealGrammar, OperatorPrecedenceAndAssociativity) {
  struct Case {
    const char* expression;
    const char* shape;
  };
  const Case cases[] = {
      {"a OR b AND c", "(a OR (b AND c))"},
      {"a AND b OR c", "((a AND b) OR c)"},
      {"NOT a AND b", "((NOT a) AND b)"},
      {"NOT a = b", "(NOT (a = b))"},
      {"NOT NOT a", "(NOT (NOT a))"},
      {"a = b < c", "(a = (b < c))"},
      {"a < b = c", "((a < b) = c)"},
      {"a = b IS c", "((a = b) IS c)"},
      {"a IS NOT b = c", "((a IS NOT b) = c)"},
      {"a = b ISNULL", "((a = b) ISNULL)"},
      {"a NOT NULL AND b", "((a NOT NULL) AND b)"},
      {"a LIKE b = c", "((a LIKE b) = c)"},
      {"a LIKE b < c", "(a LIKE (b < c))"},
      {"a LIKE b ESCAPE c || d", "(a LIKE b ESCAPE (c || d))"},
      {"a NOT LIKE b", "(a (NOT LIKE) b)"},
      {"NOT a NOT LIKE b", "(NOT (a (NOT LIKE) b))"},
      {"a BETWEEN b AND c AND d", "((a BETWEEN b AND c) AND d)"},
      {"a NOT BETWEEN b + 1 AND c", "(a (NOT BETWEEN) (b + 1) AND c)"},
      {"a < b & c", "(a < (b & c))"},
      {"a & b | c << d >> e", "((((a & b) | c) << d) >> e)"},
      {"a & b + c", "(a & (b + c))"},
      {"a + b * c", "(a + (b * c))"},
      {"a - b - c", "((a - b) - c)"},
      {"a * b / c % d", "(((a * b) / c) % d)"},
      {"a * b || c", "(a * (b || c))"},
      {"a || b || c", "((a || b) || c)"},
      {"a || b COLLATE x", "(a || (b COLLATE x))"},
      {"-a COLLATE x", "((- a) COLLATE x)"},
      {"-a * b", "((- a) * b)"},
      {"~a + b", "((~ a) + b)"},
      {"- - a", "(- (- a))"},
      {"+a || b", "((+ a) || b)"},
      {"a IN (1) = b", "((a IN ( 1 )) = b)"},
      {"a = b IN t", "((a = b) IN t)"},
      {"NOT a IS NULL", "(NOT (a IS NULL))"},
      {"NOT a NOT NULL", "(NOT (a NOT NULL))"},
      {"a AND b NOT NULL", "(a AND (b NOT NULL))"},
      {"a < b NOT NULL", "((a < b) NOT NULL)"},
      {"a = b NOT LIKE c", "((a = b) (NOT LIKE) c)"},
      {"a OR b NOT IN (c)", "(a OR (b (NOT IN) ( c )))"},
      {"a IS NOT b", "(a IS NOT b)"},
      {"a IS NOT NULL OR b", "((a IS NOT NULL) OR b)"},
      {"a IS NOT NOT b", "(a IS NOT (NOT b))"},
      {"a IS b IS c", "((a IS b) IS c)"},
      {"a = b = c", "((a = b) = c)"},
      {"a < b BETWEEN c AND d", "((a < b) BETWEEN c AND d)"},
      {"a BETWEEN b < c AND d", "(a BETWEEN (b < c) AND d)"},
      {"a BETWEEN b AND c OR d", "((a BETWEEN b AND c) OR d)"},
      {"a LIKE b ESCAPE c = d", "((a LIKE b ESCAPE c) = d)"},
      {"a COLLATE x || b", "((a COLLATE x) || b)"},
      {"~a COLLATE x", "((~ a) COLLATE x)"},
      {"a COLLATE x COLLATE y", "((a COLLATE x) COLLATE y)"},
      {"a + b << c", "((a + b) << c)"},
      {"a << b < c", "((a << b) < c)"},
      {"a % b + c", "((a % b) + c)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(shapeOf(std::string("SELECT ") + c.expression), c.shape);
  }
}

}  // namespace
