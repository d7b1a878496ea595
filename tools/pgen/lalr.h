// pgen's LALR(1) construction: the LR(0) automaton, lookaheads propagated
// between items, and the action of every state on every symbol with conflicts
// resolved by precedence and associativity.
#pragma once

#include <bitset>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "grammar.h"

namespace pgen {

using TerminalSet = std::bitset<256>;

struct StateItem {
  int rule = 0;
  int dot = 0;
  TerminalSet follow;
  std::vector<std::pair<int, int>> links;  // (state, item) that receive this item's follow set
};

enum class ActionKind { kShift, kReduce, kError, kAccept };

struct Action {
  ActionKind kind = ActionKind::kError;
  int target = 0;  // state for kShift, rule for kReduce
  bool operator==(const Action& other) const {
    return kind == other.kind && target == other.target;
  }
};

struct Conflict {
  int state = 0;
  int symbol = 0;
  std::string kind;   // "shift/reduce" or "reduce/reduce"
  std::string first;  // the item that won
  std::string second;
};

struct LrState {
  std::vector<StateItem> items;  // kernel items first
  int kernelCount = 0;
  std::map<int, int> transitions;         // symbol index -> state
  std::map<int, Action> terminalActions;  // terminal code -> action (absent = error)
  std::map<int, Action> gotos;            // non-terminal symbol index -> action
  std::vector<std::string> resolutions;   // notes on precedence decisions, for the report
};

struct Automaton {
  std::vector<LrState> states;
  std::vector<Conflict> conflicts;
  std::vector<bool> nullable;      // by symbol index
  std::vector<TerminalSet> first;  // by symbol index (terminal codes)
};

// Builds the LALR(1) automaton of `grammar`. Never fails; unresolved conflicts
// are listed in the result (the action kept is the shift, or the earlier rule).
Automaton buildAutomaton(const Grammar& grammar);

// "lhs ::= a b . c" for an item.
std::string itemText(const Grammar& grammar, int rule, int dot);

// Precedence of a rule: its [X] symbol, else its leftmost terminal with a
// precedence; -1 when it has none.
int rulePrecedence(const Grammar& grammar, const Rule& rule);

}  // namespace pgen
