// The grammar-file reader of pgen: a small lexer and a statement parser that
// fill a Grammar and check it (every symbol defined, terminal codes unique,
// aliases used consistently).
#include <cctype>
#include <cstdio>
#include <set>

#include "grammar.h"

namespace pgen {

// One more than the highest terminal code, not how many terminals there are: codes 1, 2 and 9 give
// 10. Gaps count as used, so the emitter can number the non-terminals from this value without
// meeting a terminal code. A grammar without terminals gives 0.
int Grammar::terminalCount() const {
  int count = 0;
  for (const Symbol& s : symbols) {
    if (s.terminal && s.code + 1 > count) count = s.code + 1;
  }
  return count;
}

namespace {

// Only kWord, kNumber, kDirective, kCode and kError lexemes carry text; for the rest the kind says
// it all. kEnd is returned again on each later call, which is what ends the loops that read up to
// a period.
enum class Lex {
  kEnd,
  kWord,
  kNumber,
  kDirective,
  kDerives,
  kPeriod,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kBar,
  kCode,
  kError
};

struct Lexeme {
  Lex kind = Lex::kEnd;
  std::string text;
  int line = 0;
};

// A recursive-descent reader with one lexeme of lookahead. run() takes a lexeme, hands a directive
// to directive() and a word to rule(), and both pull the rest of their statement through next(),
// peek() and expect(). Names become symbol indices on first mention, so a statement may use
// symbols declared further down; whatever depends on the complete grammar is checked after the
// last statement. Errors are counted, not thrown, so one run can report several.
class Reader {
 public:
  Reader(const std::string& fileName, const std::string& text, Grammar* grammar)
      : fileName_(fileName), text_(text), g_(grammar) {}

  bool run();

 private:
  Lexeme next();
  Lexeme peek();
  void error(int line, const std::string& message);
  int symbolFor(const std::string& name, int line);
  bool directive(const Lexeme& d);
  bool rule(const Lexeme& first);
  bool expect(Lex kind, const char* what, Lexeme* out = nullptr);
  void skipToPeriod();

  std::string fileName_;
  // A reference, so the caller's text has to outlive the Reader.
  const std::string& text_;
  Grammar* g_;
  size_t pos_ = 0;
  // The line the scan has reached. After a peek() it may already be past the lexeme being handled,
  // so messages take their line from a Lexeme instead.
  int line_ = 1;
  bool havePeeked_ = false;
  Lexeme peeked_;
  int errors_ = 0;
  int precedenceLevel_ = 0;
};

void Reader::error(int line, const std::string& message) {
  std::fprintf(stderr, "%s:%d: %s\n", fileName_.c_str(), line, message.c_str());
  errors_++;
}

// Leaves the lexeme in the one-slot buffer for the following next(). Repeated peeks return the
// same lexeme without moving the scan.
Lexeme Reader::peek() {
  if (!havePeeked_) {
    peeked_ = next();
    havePeeked_ = true;
  }
  return peeked_;
}

// Hands out the buffered lexeme if there is one, else scans a new one. Each path that returns an
// error lexeme has moved pos_ forward or to the end of the text, so a caller that keeps reading
// after errors still terminates.
Lexeme Reader::next() {
  if (havePeeked_) {
    havePeeked_ = false;
    return peeked_;
  }
  // Goes round again after each comment, because more blanks or another comment may follow it.
  for (;;) {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
      if (text_[pos_] == '\n') line_++;
      pos_++;
    }
    if (text_.compare(pos_, 2, "//") == 0) {
      while (pos_ < text_.size() && text_[pos_] != '\n') pos_++;
      continue;
    }
    if (text_.compare(pos_, 2, "/*") == 0) {
      // Kept so that an unterminated comment is reported where it opens, not at the end of the
      // text.
      const int startLine = line_;
      pos_ += 2;
      while (pos_ < text_.size() && text_.compare(pos_, 2, "*/") != 0) {
        if (text_[pos_] == '\n') line_++;
        pos_++;
      }
      if (pos_ >= text_.size()) {
        Lexeme open;
        open.kind = Lex::kError;
        open.text = "unterminated comment";
        open.line = startLine;
        return open;
      }
      pos_ += 2;
      continue;
    }
    break;
  }
  Lexeme lx;
  // Set before the token is scanned, so a code block spanning several lines carries the line of
  // its opening brace.
  lx.line = line_;
  if (pos_ >= text_.size()) return lx;
  const char c = text_[pos_];
  auto isWord = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
  if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '%') {
    size_t start = pos_++;
    while (pos_ < text_.size() && isWord(text_[pos_])) pos_++;
    lx.kind = c == '%' ? Lex::kDirective : Lex::kWord;
    lx.text = text_.substr(start, pos_ - start);
    return lx;
  }
  if (std::isdigit(static_cast<unsigned char>(c))) {
    size_t start = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) pos_++;
    lx.kind = Lex::kNumber;
    lx.text = text_.substr(start, pos_ - start);
    return lx;
  }
  if (text_.compare(pos_, 3, "::=") == 0) {
    pos_ += 3;
    lx.kind = Lex::kDerives;
    return lx;
  }
  if (c == '{') {
    // A code block: balanced braces, skipping strings, characters and comments.
    size_t start = ++pos_;
    // Starts at 1 for the brace already consumed. For { a { b } c } it goes 1, 2, 1, 0 and the
    // loop stops just after the outer closing brace.
    int depth = 1;
    while (pos_ < text_.size() && depth > 0) {
      char ch = text_[pos_];
      if (ch == '\n') line_++;
      // A brace inside a literal must not change the depth. The scan stops on the closing quote,
      // which the shared increment at the bottom of the loop then steps over; a backslash skips
      // the character after it, so an escaped quote does not end the literal.
      if (ch == '"' || ch == '\'') {
        pos_++;
        while (pos_ < text_.size() && text_[pos_] != ch) {
          if (text_[pos_] == '\\') pos_++;
          pos_++;
        }
      } else if (text_.compare(pos_, 2, "//") == 0) {
        while (pos_ < text_.size() && text_[pos_] != '\n') pos_++;
        // pos_ is already on the newline, and skipping the shared increment lets the next round
        // count that line.
        continue;
      } else if (text_.compare(pos_, 2, "/*") == 0) {
        pos_ += 2;
        while (pos_ < text_.size() && text_.compare(pos_, 2, "*/") != 0) {
          if (text_[pos_] == '\n') line_++;
          pos_++;
        }
        // Steps over the star; the shared increment takes the slash.
        pos_++;
      } else if (ch == '{') {
        depth++;
      } else if (ch == '}') {
        depth--;
      }
      pos_++;
    }
    if (depth != 0) {
      // A string or comment left open may have stepped past the end.
      pos_ = text_.size();
      lx.kind = Lex::kError;
      lx.text = "unterminated code block";
      return lx;
    }
    lx.kind = Lex::kCode;
    // Leaves out both outer braces. With {ab} at offset 10, start is 11 and pos_ ends at 14, so
    // the length is 14 - 1 - 11 = 2.
    lx.text = text_.substr(start, pos_ - 1 - start);
    return lx;
  }
  pos_++;
  switch (c) {
    case '.':
      lx.kind = Lex::kPeriod;
      break;
    case '(':
      lx.kind = Lex::kLParen;
      break;
    case ')':
      lx.kind = Lex::kRParen;
      break;
    case '[':
      lx.kind = Lex::kLBracket;
      break;
    case ']':
      lx.kind = Lex::kRBracket;
      break;
    case '|':
      lx.kind = Lex::kBar;
      break;
    default:
      lx.kind = Lex::kError;
      lx.text = std::string("unexpected character '") + c + "'";
      break;
  }
  return lx;
}

// Consumes one lexeme whether or not it matches, so a caller cannot try another kind after a
// failure; optional parts are tested with peek() first. *out is written only on success.
bool Reader::expect(Lex kind, const char* what, Lexeme* out) {
  Lexeme lx = next();
  if (lx.kind != kind) {
    error(lx.line, std::string("expected ") + what);
    return false;
  }
  if (out != nullptr) *out = lx;
  return true;
}

// Error recovery: drops the rest of a broken statement so reading can resume at the next one.
// Periods inside code blocks and comments do not stop it, since next() never returns those as
// kPeriod.
void Reader::skipToPeriod() {
  for (;;) {
    Lexeme lx = next();
    if (lx.kind == Lex::kPeriod || lx.kind == Lex::kEnd) return;
  }
}

// Finds or creates the symbol. A new one starts as a non-terminal without a code, and only %token
// changes that. Indices stay valid as the grammar grows, but adding a symbol may reallocate the
// vector, so a Symbol reference must not be held across a call.
int Reader::symbolFor(const std::string& name, int line) {
  auto it = g_->byName.find(name);
  if (it != g_->byName.end()) return it->second;
  Symbol s;
  s.name = name;
  s.firstLine = line;
  g_->symbols.push_back(s);
  int index = static_cast<int>(g_->symbols.size()) - 1;
  g_->byName[name] = index;
  return index;
}

// The result tells whether the statement was read to its end; run() ignores it and relies on the
// error count.
bool Reader::directive(const Lexeme& d) {
  const std::string& name = d.text;
  if (name == "%include") {
    Lexeme code;
    if (!expect(Lex::kCode, "a code block after %include", &code)) return false;
    // Repeated blocks are joined in file order, while includeLine keeps the line of the last one.
    g_->include += code.text;
    g_->includeLine = code.line;
    return true;
  }
  if (name == "%header") {
    Lexeme code;
    if (!expect(Lex::kCode, "a code block after %header", &code)) return false;
    g_->header += code.text;
    return true;
  }
  if (name == "%token_type") {
    Lexeme code;
    if (!expect(Lex::kCode, "a type in braces", &code)) return false;
    g_->tokenType = code.text;
    return true;
  }
  if (name == "%token_prefix" || name == "%start_symbol" || name == "%wildcard") {
    Lexeme word;
    if (!expect(Lex::kWord, "a name", &word)) return false;
    if (name == "%token_prefix") g_->tokenPrefix = word.text;
    if (name == "%start_symbol") g_->startSymbol = symbolFor(word.text, word.line);
    if (name == "%wildcard") g_->wildcard = symbolFor(word.text, word.line);
    return expect(Lex::kPeriod, "a period");
  }
  if (name == "%token") {
    for (;;) {
      Lexeme lx = next();
      if (lx.kind == Lex::kPeriod) return true;
      Lexeme number;
      if (lx.kind != Lex::kWord || !expect(Lex::kNumber, "a token code", &number)) {
        error(lx.line, "expected NAME CODE pairs after %token");
        skipToPeriod();
        return false;
      }
      int index = symbolFor(lx.text, lx.line);
      Symbol& s = g_->symbols[index];
      if (s.terminal) error(lx.line, "terminal " + lx.text + " declared twice");
      s.terminal = true;
      // Codes must fit a byte; longer digit strings are out of range (checked
      // in run()) without overflowing a conversion.
      s.code = number.text.size() > 3 ? 9999 : std::stoi(number.text);
    }
  }
  if (name == "%type" || name == "%destructor") {
    Lexeme word, code;
    if (!expect(Lex::kWord, "a symbol name", &word)) return false;
    if (!expect(Lex::kCode, "a code block", &code)) return false;
    Symbol& s = g_->symbols[symbolFor(word.text, word.line)];
    if (name == "%type") {
      s.type = code.text;
    } else {
      s.destructor = code.text;
      s.destructorLine = code.line;
    }
    return true;
  }
  if (name == "%fallback") {
    Lexeme target;
    if (!expect(Lex::kWord, "the fallback terminal", &target)) return false;
    // Held as an index because the loop below may add symbols and move the vector.
    int targetIndex = symbolFor(target.text, target.line);
    for (;;) {
      Lexeme lx = next();
      if (lx.kind == Lex::kPeriod) return true;
      if (lx.kind != Lex::kWord) {
        error(lx.line, "expected terminal names after %fallback");
        skipToPeriod();
        return false;
      }
      Symbol& s = g_->symbols[symbolFor(lx.text, lx.line)];
      if (s.fallback >= 0) error(lx.line, "second fallback for " + lx.text);
      s.fallback = targetIndex;
    }
  }
  if (name == "%left" || name == "%right" || name == "%nonassoc") {
    // The first precedence statement gets level 1 and each later one a higher level, so their
    // order in the file is significant. Names within one statement share a level.
    precedenceLevel_++;
    Assoc assoc = name == "%left"    ? Assoc::kLeft
                  : name == "%right" ? Assoc::kRight
                                     : Assoc::kNonAssoc;
    for (;;) {
      Lexeme lx = next();
      if (lx.kind == Lex::kPeriod) return true;
      if (lx.kind != Lex::kWord) {
        error(lx.line, "expected terminal names after " + name);
        skipToPeriod();
        return false;
      }
      Symbol& s = g_->symbols[symbolFor(lx.text, lx.line)];
      if (s.precedence >= 0) error(lx.line, "second precedence for " + lx.text);
      s.precedence = precedenceLevel_;
      s.assoc = assoc;
    }
  }
  error(d.line, "unknown directive " + name);
  skipToPeriod();
  return false;
}

// Reads one rule statement and appends one Rule per combination of its alternatives. Nothing is
// appended if the statement is malformed, but symbols it mentioned remain, so run() may report
// them as undefined too.
bool Reader::rule(const Lexeme& first) {
  Rule r;
  r.line = first.line;
  r.lhs = symbolFor(first.text, first.line);
  if (peek().kind == Lex::kLParen) {
    next();
    Lexeme alias;
    if (!expect(Lex::kWord, "an alias", &alias) || !expect(Lex::kRParen, "')'")) return false;
    r.lhsAlias = alias.text;
  }
  if (!expect(Lex::kDerives, "'::='")) {
    skipToPeriod();
    return false;
  }
  // Each position holds one or more alternative symbols.
  std::vector<std::vector<int>> positions;
  for (;;) {
    Lexeme lx = next();
    if (lx.kind == Lex::kPeriod) break;
    if (lx.kind != Lex::kWord) {
      error(lx.line, "expected a symbol or '.' in rule");
      skipToPeriod();
      return false;
    }
    std::vector<int> choices{symbolFor(lx.text, lx.line)};
    while (peek().kind == Lex::kBar) {
      next();
      Lexeme alt;
      if (!expect(Lex::kWord, "a terminal after '|'", &alt)) return false;
      choices.push_back(symbolFor(alt.text, alt.line));
    }
    std::string alias;
    if (peek().kind == Lex::kLParen) {
      next();
      Lexeme a;
      if (!expect(Lex::kWord, "an alias", &a) || !expect(Lex::kRParen, "')'")) return false;
      alias = a.text;
    }
    positions.push_back(choices);
    // Pushed even when empty, to keep rhsAlias parallel to the right-hand symbols; the emitter
    // indexes both with the same position.
    r.rhsAlias.push_back(alias);
  }
  // The precedence and the code come after the period and are optional. If neither is there, the
  // peeked lexeme stays buffered and run() gets it as the start of the next statement.
  if (peek().kind == Lex::kLBracket) {
    next();
    Lexeme p;
    if (!expect(Lex::kWord, "a precedence symbol", &p) || !expect(Lex::kRBracket, "']'")) {
      return false;
    }
    r.precedenceSymbol = symbolFor(p.text, p.line);
  }
  if (peek().kind == Lex::kCode) {
    Lexeme code = next();
    r.code = code.text;
    r.codeLine = code.line;
  }
  // Expand multi-terminal positions into one rule per combination.
  std::vector<std::vector<int>> expansions{{}};
  // Each round extends every prefix by every choice of one position. For A|B C|D the list grows
  // from one empty prefix to A, B and then to A C, A D, B C, B D. An empty right side skips the
  // loop and keeps the single empty prefix, giving one empty rule.
  for (const auto& choices : positions) {
    std::vector<std::vector<int>> grown;
    for (const auto& prefix : expansions) {
      for (int choice : choices) {
        auto longer = prefix;
        longer.push_back(choice);
        grown.push_back(longer);
      }
    }
    expansions.swap(grown);
  }
  for (auto& rhs : expansions) {
    Rule copy = r;
    copy.rhs = rhs;
    // The index equals the rule's position in the vector. The emitter uses it both to look the
    // rule up and as its case label, so rules must not be reordered or removed afterwards.
    copy.index = static_cast<int>(g_->rules.size());
    g_->rules.push_back(copy);
  }
  return true;
}

// Reads all statements, then validates the result. The checks have to wait until the end because a
// symbol may be used before its %token line or its rules.
bool Reader::run() {
  for (;;) {
    Lexeme lx = next();
    if (lx.kind == Lex::kEnd) break;
    if (lx.kind == Lex::kDirective) {
      directive(lx);
    } else if (lx.kind == Lex::kWord) {
      rule(lx);
    } else {
      error(lx.line, lx.kind == Lex::kError ? lx.text : "expected a rule or a directive");
      skipToPeriod();
    }
  }
  // Checks: every non-terminal has a rule, terminals are never defined by rules.
  std::set<int> defined;
  for (const Rule& r : g_->rules) {
    if (g_->symbols[r.lhs].terminal) {
      error(r.line, "terminal " + g_->symbols[r.lhs].name + " on the left of a rule");
    }
    defined.insert(r.lhs);
  }
  std::map<int, std::string> codes;
  for (size_t i = 0; i < g_->symbols.size(); i++) {
    const Symbol& s = g_->symbols[i];
    if (s.terminal) {
      // 255 is excluded because the emitter marks unused lookahead slots with it. The 9999 stored
      // for an overlong number is caught here as well.
      if (s.code < 0 || s.code > 254) error(s.firstLine, "token code out of range: " + s.name);
      if (codes.count(s.code)) {
        error(s.firstLine, "terminals " + codes[s.code] + " and " + s.name + " share a code");
      }
      codes[s.code] = s.name;
    } else if (!defined.count(static_cast<int>(i))) {
      error(s.firstLine,
            "symbol " + s.name + " is neither a declared terminal nor defined by a rule");
    }
    // Fallbacks go one step only: the emitter compares a terminal with the entry of its direct
    // fallback. With A falling back to B and B to C, A is reported; so is a terminal that names
    // itself.
    if (s.fallback >= 0 && (!s.terminal || !g_->symbols[s.fallback].terminal)) {
      error(s.firstLine, "fallback between non-terminals: " + s.name);
    } else if (s.fallback >= 0 && g_->symbols[s.fallback].fallback >= 0) {
      error(s.firstLine, "the fallback of " + s.name + " has a fallback of its own");
    }
    if (s.precedence >= 0 && !s.terminal)
      error(s.firstLine, "precedence on non-terminal " + s.name);
  }
  // Without %start_symbol, the left side of the first rule is the start.
  if (g_->startSymbol < 0 && !g_->rules.empty()) g_->startSymbol = g_->rules[0].lhs;
  if (g_->startSymbol < 0 || g_->symbols[g_->startSymbol].terminal) {
    error(1, "no start symbol");
  }
  if (g_->wildcard >= 0 && !g_->symbols[g_->wildcard].terminal) {
    error(1, "the wildcard must be a terminal");
  }
  for (const Rule& r : g_->rules) {
    for (int sym : r.rhs) {
      // Repetition therefore needs a second non-terminal: with start symbol s, a rule s ::= s x is
      // rejected.
      if (sym == g_->startSymbol) error(r.line, "the start symbol may not appear on a right side");
    }
    if (r.precedenceSymbol >= 0 && g_->symbols[r.precedenceSymbol].precedence < 0) {
      error(r.line,
            "precedence symbol " + g_->symbols[r.precedenceSymbol].name + " has no precedence");
    }
    std::set<std::string> aliases;
    if (!r.lhsAlias.empty()) aliases.insert(r.lhsAlias);
    for (const auto& a : r.rhsAlias) {
      // The left alias shares the set with the right-hand ones, as the emitter maps each alias to
      // a single value. Rules expanded from one statement are checked separately, so one duplicate
      // can be reported several times.
      if (!a.empty() && !aliases.insert(a).second) error(r.line, "alias " + a + " used twice");
    }
  }
  return errors_ == 0;
}

}  // namespace

// Adds to *grammar without clearing it first, so symbols and rules already there would mix with
// the new ones. On failure it is left partly filled.
bool readGrammar(const std::string& fileName, const std::string& text, Grammar* grammar) {
  grammar->fileName = fileName;
  Reader reader(fileName, text, grammar);
  return reader.run();
}

}  // namespace pgen
