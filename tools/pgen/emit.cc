// pgen's emitter: compresses the LALR(1) actions into the parser tables and
// writes them out with the actions and destructors.
//
// Action encoding (S states, R rules):
//   0 .. S-1            shift and go to that state
//   S .. S+R-1          shift, then reduce by rule (value - S) at once; the
//                       state reached is never materialised
//   S+R .. S+2R-1       reduce by rule (value - S - R)
//   S+2R                syntax error
//   S+2R+1              accept
// A state whose every action is one and the same reduction is replaced by the
// shift-reduce actions that lead into it.
//
// Each state has a row of explicit (terminal, action) entries and a default
// action (its most frequent reduction, else error). A terminal is left to the
// default only when that cannot change the parse: never when it has a
// fallback (the parser would retry it as its fallback first) and never in a
// state with a wildcard action (the wildcard would take it). Rows of terminal
// actions and of gotos are packed into one action table with a parallel
// lookahead table; every row gets a distinct offset, so an entry found at
// offset + symbol belongs to the row exactly when its lookahead is the symbol.
#include "emit.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

namespace pgen {

namespace {

constexpr int kEmptySlot = 255;  // lookahead of an unused table slot

std::string escapeComment(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/') {
      out += "* /";
      i++;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Replaces whole identifiers of `code` found in `names` by their mapping,
// leaving string and character literals and comments alone.
std::string substitute(const std::string& code, const std::map<std::string, std::string>& names) {
  std::string out;
  size_t i = 0;
  while (i < code.size()) {
    char c = code[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < code.size() && code[j] != c) {
        if (code[j] == '\\') j++;
        j++;
      }
      out += code.substr(i, j + 1 - i);
      i = j + 1;
    } else if (code.compare(i, 2, "//") == 0) {
      size_t j = code.find('\n', i);
      if (j == std::string::npos) j = code.size();
      out += code.substr(i, j - i);
      i = j;
    } else if (code.compare(i, 2, "/*") == 0) {
      size_t j = code.find("*/", i + 2);
      j = j == std::string::npos ? code.size() : j + 2;
      out += code.substr(i, j - i);
      i = j;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < code.size() && isIdentChar(code[j])) j++;
      std::string word = code.substr(i, j - i);
      auto it = names.find(word);
      // A member or a qualified name (x.A, p->A, ns::A) is not an alias.
      const bool qualified = (i >= 1 && code[i - 1] == '.') ||
                             (i >= 2 && code.compare(i - 2, 2, "->") == 0) ||
                             (i >= 2 && code.compare(i - 2, 2, "::") == 0);
      out += it != names.end() && !qualified ? it->second : word;
      i = j;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

struct Row {
  int state = 0;
  bool terminals = true;                     // else the goto row
  std::vector<std::pair<int, int>> entries;  // (symbol code, action), sorted by symbol
};

class Emitter {
 public:
  Emitter(const Grammar& g, const Automaton& a, const std::string& headerName, Output* out)
      : g_(g), a_(a), headerName_(headerName), out_(out) {}
  bool run();

 private:
  void numberStates();
  int encode(const Action& action) const;
  void buildRows();
  bool pack();
  void assignMembers();
  void writeHeader();
  void writeSource();
  void writeReport();
  std::string member(int symbol) const;

  const Grammar& g_;
  const Automaton& a_;
  std::string headerName_;
  Output* out_;

  std::vector<int> pureRule_;  // by original state: the rule of a pure-reduce state, or -1
  std::vector<int> newIndex_;  // by original state: materialised number, or -1
  std::vector<int> original_;  // by materialised number: original state
  int gotoStateCount_ = 0;     // states 0 .. gotoStateCount_-1 have goto rows
  int stateCount_ = 0;
  int ruleCount_ = 0;
  std::vector<int> defaults_;  // by materialised state
  std::vector<Row> rows_;
  std::vector<int> shiftOffset_, reduceOffset_;
  std::vector<int> action_, lookahead_;
  std::map<std::string, std::string> typeMember_;  // type text -> union member
  std::vector<int> nonterminalCode_;               // by symbol index
  int symbolCount_ = 0;
};

void Emitter::numberStates() {
  const int n = static_cast<int>(a_.states.size());
  pureRule_.assign(n, -1);
  for (int s = 1; s < n; s++) {
    const LrState& st = a_.states[s];
    if (!st.gotos.empty() || st.terminalActions.empty()) continue;
    int rule = -1;
    bool pure = true;
    for (const auto& [code, action] : st.terminalActions) {
      if (action.kind != ActionKind::kReduce || (rule >= 0 && action.target != rule)) {
        pure = false;
        break;
      }
      rule = action.target;
    }
    if (pure) pureRule_[s] = rule;
  }
  newIndex_.assign(n, -1);
  // State 0 first, then the states that have gotos, then the rest, so that
  // the goto offsets need only cover a prefix of the states.
  for (int pass = 0; pass < 2; pass++) {
    for (int s = 0; s < n; s++) {
      if (pureRule_[s] >= 0 || newIndex_[s] >= 0) continue;
      const bool hasGotos = !a_.states[s].gotos.empty();
      if (pass == 0 && !(s == 0 || hasGotos)) continue;
      newIndex_[s] = static_cast<int>(original_.size());
      original_.push_back(s);
      if (pass == 0) gotoStateCount_ = static_cast<int>(original_.size());
    }
  }
  stateCount_ = static_cast<int>(original_.size());
  ruleCount_ = static_cast<int>(g_.rules.size());
}

int Emitter::encode(const Action& action) const {
  switch (action.kind) {
    case ActionKind::kShift:
      if (pureRule_[action.target] >= 0) return stateCount_ + pureRule_[action.target];
      return newIndex_[action.target];
    case ActionKind::kReduce:
      return stateCount_ + ruleCount_ + action.target;
    case ActionKind::kError:
      return stateCount_ + 2 * ruleCount_;
    case ActionKind::kAccept:
      return stateCount_ + 2 * ruleCount_ + 1;
  }
  return 0;
}

void Emitter::buildRows() {
  std::set<int> fallbackCodes;
  std::map<int, int> fallbackTarget;  // terminal code -> code of its fallback
  for (const Symbol& s : g_.symbols) {
    if (s.terminal && s.fallback >= 0) {
      fallbackCodes.insert(s.code);
      fallbackTarget[s.code] = g_.symbols[s.fallback].code;
    }
  }
  const int wildcardCode = g_.wildcard >= 0 ? g_.symbols[g_.wildcard].code : -1;
  defaults_.assign(stateCount_, 0);
  for (int ns = 0; ns < stateCount_; ns++) {
    const LrState& st = a_.states[original_[ns]];
    std::map<int, int> reduceCounts;
    for (const auto& [code, action] : st.terminalActions) {
      if (action.kind == ActionKind::kReduce) reduceCounts[action.target]++;
    }
    int best = -1, bestCount = 0;
    for (const auto& [rule, count] : reduceCounts) {
      if (count > bestCount) {
        best = rule;
        bestCount = count;
      }
    }
    const int defaultAction =
        best >= 0 ? encode({ActionKind::kReduce, best}) : encode({ActionKind::kError, 0});
    defaults_[ns] = defaultAction;
    const bool hasWildcard = wildcardCode >= 0 && st.terminalActions.count(wildcardCode) > 0;
    Row row;
    row.state = ns;
    row.terminals = true;
    std::map<int, int> explicitEntries;
    for (const auto& [code, action] : st.terminalActions) {
      const int value = encode(action);
      if (!fallbackCodes.count(code) && (value != defaultAction || hasWildcard)) {
        explicitEntries[code] = value;
      }
    }
    // A keyword with a fallback may be left out only when the lookup of its
    // fallback would find the same action.
    for (const auto& [code, action] : st.terminalActions) {
      if (!fallbackCodes.count(code)) continue;
      const int value = encode(action);
      int viaFallback = defaultAction;
      auto found = explicitEntries.find(fallbackTarget.at(code));
      if (found != explicitEntries.end()) {
        viaFallback = found->second;
      } else if (hasWildcard && code != 0) {
        viaFallback = encode(st.terminalActions.at(wildcardCode));
      }
      if (value != viaFallback) explicitEntries[code] = value;
    }
    for (const auto& entry : explicitEntries) row.entries.push_back(entry);
    rows_.push_back(row);
    if (!st.gotos.empty()) {
      Row gotoRow;
      gotoRow.state = ns;
      gotoRow.terminals = false;
      for (const auto& [sym, action] : st.gotos) {
        gotoRow.entries.push_back({nonterminalCode_[sym], encode(action)});
      }
      std::sort(gotoRow.entries.begin(), gotoRow.entries.end());
      rows_.push_back(gotoRow);
    }
  }
}

bool Emitter::pack() {
  shiftOffset_.assign(stateCount_, 0);
  reduceOffset_.assign(gotoStateCount_, 0);
  std::vector<int> order(rows_.size());
  for (size_t i = 0; i < rows_.size(); i++) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return rows_[x].entries.size() > rows_[y].entries.size(); });
  std::set<int> usedOffsets;
  // An offset that can never find anything: every index lands below 0.
  const int kNoEntries = -(symbolCount_ + 1);
  for (int index : order) {
    const Row& row = rows_[index];
    int offset = kNoEntries;
    if (!row.entries.empty()) {
      for (offset = -row.entries.front().first;; offset++) {
        if (usedOffsets.count(offset)) continue;
        bool fits = true;
        for (const auto& [sym, value] : row.entries) {
          const int slot = offset + sym;
          if (slot < static_cast<int>(lookahead_.size()) && lookahead_[slot] != kEmptySlot) {
            fits = false;
            break;
          }
        }
        if (fits) break;
      }
      usedOffsets.insert(offset);
      for (const auto& [sym, value] : row.entries) {
        const int slot = offset + sym;
        if (slot >= static_cast<int>(lookahead_.size())) {
          lookahead_.resize(slot + 1, kEmptySlot);
          action_.resize(slot + 1, stateCount_ + 2 * ruleCount_);
        }
        lookahead_[slot] = sym;
        action_[slot] = value;
      }
    }
    if (row.terminals) {
      shiftOffset_[row.state] = offset;
    } else {
      reduceOffset_[row.state] = offset;
    }
  }
  const int maxAction = stateCount_ + 2 * ruleCount_ + 1;
  if (maxAction > 65535 || symbolCount_ >= kEmptySlot) {
    std::fprintf(stderr, "%s: the grammar is too large for the table types\n", g_.fileName.c_str());
    return false;
  }
  for (const std::vector<int>* offsets : {&shiftOffset_, &reduceOffset_}) {
    for (int o : *offsets) {
      if (o < -32768 || o > 32767) {
        std::fprintf(stderr, "%s: a row offset does not fit 16 bits\n", g_.fileName.c_str());
        return false;
      }
    }
  }
  return true;
}

void Emitter::assignMembers() {
  nonterminalCode_.assign(g_.symbols.size(), -1);
  int next = g_.terminalCount();
  for (size_t i = 0; i < g_.symbols.size(); i++) {
    if (!g_.symbols[i].terminal) nonterminalCode_[i] = next++;
  }
  symbolCount_ = next;
  int count = 0;
  for (const Symbol& s : g_.symbols) {
    if (!s.type.empty() && !typeMember_.count(s.type)) {
      typeMember_[s.type] = "value" + std::to_string(++count);
    }
  }
}

std::string Emitter::member(int symbol) const {
  const Symbol& s = g_.symbols[symbol];
  if (s.terminal) return "token";
  if (s.type.empty()) return "";
  return typeMember_.at(s.type);
}

std::string symbolCode(const Grammar& g, const std::vector<int>& nonterminalCode, int symbol) {
  return std::to_string(g.symbols[symbol].terminal ? g.symbols[symbol].code
                                                   : nonterminalCode[symbol]);
}

void Emitter::writeHeader() {
  std::string& h = out_->header;
  h += "// The SQL parser's tables and entry points, generated by pgen from " +
       baseName(g_.fileName) +
       ".\n// Do not edit: change the grammar and rebuild.\n#pragma once\n\n#include <cstdint>\n";
  h += g_.header + "\n";
  h += "struct ParseContext;\n\n";
  auto constant = [&](const char* name, long value) {
    h += "inline constexpr int " + std::string(name) + " = " + std::to_string(value) + ";\n";
  };
  constant("kParserStateCount", stateCount_);
  constant("kParserRuleCount", ruleCount_);
  constant("kParserShiftReduceMin", stateCount_);
  constant("kParserReduceMin", stateCount_ + ruleCount_);
  constant("kParserErrorAction", stateCount_ + 2 * ruleCount_);
  constant("kParserAcceptAction", stateCount_ + 2 * ruleCount_ + 1);
  constant("kParserActionCount", static_cast<long>(action_.size()));
  constant("kParserTerminalCount", g_.terminalCount());
  constant("kParserSymbolCount", symbolCount_);
  constant("kParserGotoStateCount", gotoStateCount_);
  int fallbackCount = 0;
  for (const Symbol& s : g_.symbols) {
    if (s.terminal && s.fallback >= 0) fallbackCount = std::max(fallbackCount, s.code + 1);
  }
  constant("kParserFallbackCount", fallbackCount);
  constant("kParserWildcard", g_.wildcard >= 0 ? g_.symbols[g_.wildcard].code : -1);
  h += "\n// The semantic value of a parser stack entry.\nunion ParserValue {\n";
  h += "  " + g_.tokenType + " token;\n";
  for (const auto& [type, name] : typeMember_) h += "  " + type + " " + name + ";\n";
  h += "};\n\n";
  h += "// One entry of the parser stack: a state (or a pending reduce action), the\n"
       "// symbol that was shifted or reduced into it, and that symbol's value.\n"
       "struct ParserStackEntry {\n  uint16_t state;\n  uint8_t symbol;\n  ParserValue "
       "value;\n};\n\n";
  h += "struct ParserRuleInfo {\n  uint8_t lhs;       // left-hand non-terminal\n"
       "  uint8_t rhsCount;  // number of right-hand symbols\n};\n\n";
  h += "extern const uint16_t yyAction[kParserActionCount];\n";
  h += "extern const uint8_t yyLookahead[kParserActionCount];\n";
  h += "extern const int16_t yyShiftOffset[kParserStateCount];\n";
  h += "extern const int16_t yyReduceOffset[kParserGotoStateCount];\n";
  h += "extern const uint16_t yyDefault[kParserStateCount];\n";
  h += "extern const ParserRuleInfo yyRuleInfo[kParserRuleCount];\n";
  h += "extern const uint8_t yyFallback[kParserFallbackCount > 0 ? kParserFallbackCount : 1];\n";
  h += "extern const char* const yySymbolName[kParserSymbolCount];\n\n";
  h += "// Runs the action of `rule` with its right-hand entries at rhs[0 ..] and\n"
       "// leaves the left-hand value in *lhs (zeroed by the caller). A rule without\n"
       "// an action passes the value of its first right-hand symbol on.\n";
  h += "void parserReduceAction(ParseContext* parse, int rule, ParserStackEntry* rhs, "
       "ParserValue* lhs);\n\n";
  h += "// Frees what `value`, the value of `symbol`, owns (symbols without a\n"
       "// destructor own nothing).\n";
  h += "void parserDestroyValue(ParseContext* parse, int symbol, ParserValue* value);\n";
}

void Emitter::writeSource() {
  std::string& c = out_->source;
  c += "// The SQL parser's tables, actions and destructors, generated by pgen from " +
       baseName(g_.fileName) + ".\n// Do not edit: change the grammar and rebuild.\n";
  c += "#include \"" + headerName_ + "\"\n\n";
  if (!g_.include.empty()) c += g_.include + "\n";
  // The grammar's terminal codes must be the engine's token codes.
  for (const Symbol& s : g_.symbols) {
    if (s.terminal && !g_.tokenPrefix.empty()) {
      c += "static_assert(" + g_.tokenPrefix + s.name + " == " + std::to_string(s.code) +
           ", \"token code of " + s.name + "\");\n";
    }
  }
  auto writeArray = [&](const std::string& decl, const std::vector<int>& values) {
    c += "\n" + decl + " = {";
    for (size_t i = 0; i < values.size(); i++) {
      c += (i % 12 == 0) ? "\n    " : " ";
      c += std::to_string(values[i]) + ",";
    }
    c += "\n};\n";
  };
  writeArray("const uint16_t yyAction[kParserActionCount]", action_);
  writeArray("const uint8_t yyLookahead[kParserActionCount]", lookahead_);
  writeArray("const int16_t yyShiftOffset[kParserStateCount]", shiftOffset_);
  writeArray("const int16_t yyReduceOffset[kParserGotoStateCount]", reduceOffset_);
  writeArray("const uint16_t yyDefault[kParserStateCount]", defaults_);
  c += "\nconst ParserRuleInfo yyRuleInfo[kParserRuleCount] = {\n";
  for (const Rule& r : g_.rules) {
    c += "    {" + std::to_string(nonterminalCode_[r.lhs]) + ", " + std::to_string(r.rhs.size()) +
         "},  // " + escapeComment(itemText(g_, r.index, -1)) + "\n";
  }
  c += "};\n";
  std::vector<int> fallback;
  for (const Symbol& s : g_.symbols) {
    if (s.terminal && s.fallback >= 0) {
      if (static_cast<int>(fallback.size()) <= s.code) fallback.resize(s.code + 1, 0);
      fallback[s.code] = g_.symbols[s.fallback].code;
    }
  }
  if (fallback.empty()) fallback.push_back(0);
  writeArray("const uint8_t yyFallback[kParserFallbackCount > 0 ? kParserFallbackCount : 1]",
             fallback);
  std::vector<std::string> names(symbolCount_, "?");
  for (size_t i = 0; i < g_.symbols.size(); i++) {
    names[std::stoi(symbolCode(g_, nonterminalCode_, static_cast<int>(i)))] = g_.symbols[i].name;
  }
  c += "\nconst char* const yySymbolName[kParserSymbolCount] = {\n";
  for (int i = 0; i < symbolCount_; i++) c += "    \"" + names[i] + "\",\n";
  c += "};\n";

  c += "\nvoid parserReduceAction(ParseContext* parse, int rule, ParserStackEntry* rhs, "
       "ParserValue* lhs) {\n  static_cast<void>(parse);\n  switch (rule) {\n";
  for (const Rule& r : g_.rules) {
    if (r.code.find_first_not_of(" \t\n") == std::string::npos) continue;
    std::map<std::string, std::string> names2;
    if (!r.lhsAlias.empty()) names2[r.lhsAlias] = "lhs->" + member(r.lhs);
    for (size_t i = 0; i < r.rhs.size(); i++) {
      if (!r.rhsAlias[i].empty()) {
        names2[r.rhsAlias[i]] = "rhs[" + std::to_string(i) + "].value." + member(r.rhs[i]);
      }
    }
    c += "    case " + std::to_string(r.index) + ": {  // " +
         escapeComment(itemText(g_, r.index, -1)) + "\n";
    c += "      // " + baseName(g_.fileName) + ":" + std::to_string(r.codeLine) + "\n";
    c += substitute(r.code, names2) + "\n";
    c += "      break;\n    }\n";
  }
  c += "    default:\n      if (yyRuleInfo[rule].rhsCount > 0) *lhs = rhs[0].value;\n"
       "      break;\n  }\n}\n";

  c += "\nvoid parserDestroyValue(ParseContext* parse, int symbol, ParserValue* value) {\n"
       "  static_cast<void>(parse);\n  static_cast<void>(value);\n  switch (symbol) {\n";
  for (size_t i = 0; i < g_.symbols.size(); i++) {
    const Symbol& s = g_.symbols[i];
    if (s.destructor.empty() || s.terminal) continue;
    c += "    case " + symbolCode(g_, nonterminalCode_, static_cast<int>(i)) + ": {  // " + s.name +
         "\n";
    std::string code = s.destructor;
    std::string replacement = "value->" + member(static_cast<int>(i));
    for (size_t pos = code.find("$$"); pos != std::string::npos; pos = code.find("$$", pos)) {
      code.replace(pos, 2, replacement);
    }
    c += code + "\n      break;\n    }\n";
  }
  c += "    default:\n      break;\n  }\n}\n";
}

std::string actionText(const Grammar& g, int value, int states, int rules) {
  if (value < states) return "shift " + std::to_string(value);
  if (value < states + rules) {
    return "shift-reduce " + std::to_string(value - states) + "  (" +
           itemText(g, value - states, -1) + ")";
  }
  if (value < states + 2 * rules) {
    return "reduce " + std::to_string(value - states - rules) + "  (" +
           itemText(g, value - states - rules, -1) + ")";
  }
  if (value == states + 2 * rules) return "error";
  return "accept";
}

void Emitter::writeReport() {
  std::string& r = out_->report;
  r += "Parser states of " + baseName(g_.fileName) + ": " + std::to_string(stateCount_) +
       " states, " + std::to_string(ruleCount_) + " rules, " + std::to_string(action_.size()) +
       " action-table entries.\n";
  for (int ns = 0; ns < stateCount_; ns++) {
    const LrState& st = a_.states[original_[ns]];
    r += "\nState " + std::to_string(ns) + " (constructed as " + std::to_string(original_[ns]) +
         "):\n";
    for (size_t i = 0; i < st.items.size(); i++) {
      const StateItem& item = st.items[i];
      const bool complete = item.dot == static_cast<int>(g_.rules[item.rule].rhs.size());
      if (static_cast<int>(i) >= st.kernelCount && !complete) continue;  // closure items
      r += "    " + itemText(g_, item.rule, item.dot);
      r += "    [rule " + std::to_string(item.rule) + "]\n";
    }
    r += "\n";
    for (const auto& [code, action] : st.terminalActions) {
      std::string name;
      for (const Symbol& s : g_.symbols) {
        if (s.terminal && s.code == code) name = s.name;
      }
      char buf[40];
      std::snprintf(buf, sizeof buf, "    %-22s ", name.c_str());
      r += buf + actionText(g_, encode(action), stateCount_, ruleCount_) + "\n";
    }
    for (const auto& [sym, action] : st.gotos) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "    %-22s ", g_.symbols[sym].name.c_str());
      r += std::string(buf) + "goto " + actionText(g_, encode(action), stateCount_, ruleCount_) +
           "\n";
    }
    r += "    (default)              " + actionText(g_, defaults_[ns], stateCount_, ruleCount_) +
         "\n";
    for (const std::string& note : st.resolutions) r += "    resolved: " + note + "\n";
    for (const Conflict& c : a_.conflicts) {
      if (c.state != original_[ns]) continue;
      r += "    CONFLICT (" + c.kind + ") on " + g_.symbols[c.symbol].name + ": " + c.first +
           " against " + c.second + "\n";
    }
  }
}

bool Emitter::run() {
  assignMembers();
  numberStates();
  buildRows();
  if (!pack()) return false;
  writeHeader();
  writeSource();
  writeReport();
  return true;
}

}  // namespace

bool emitParser(const Grammar& grammar, const Automaton& automaton, const std::string& headerName,
                Output* out) {
  Emitter emitter(grammar, automaton, headerName, out);
  return emitter.run();
}

}  // namespace pgen
