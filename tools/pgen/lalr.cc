// The LALR(1) construction of pgen.
//
// States are built as sets of LR(0) items, identified by their kernels. While
// closing a state, each added item receives FIRST of what follows the
// non-terminal in the item that added it, and when that rest can derive the
// empty string, a propagation link from that item. Every transition links an
// item to its successor in the target state. Following the links to a fixed
// point gives each item exactly its LALR(1) lookahead set (the propagation
// scheme of the classic construction, done over all items rather than kernels
// only, which is simpler and fast enough for grammars of a few hundred rules).
#include "lalr.h"

#include <algorithm>

namespace pgen {

namespace {

using Kernel = std::vector<std::pair<int, int>>;

int terminalCodeOf(const Grammar& g, int symbol) { return g.symbols[symbol].code; }

}  // namespace

std::string itemText(const Grammar& g, int rule, int dot) {
  const Rule& r = g.rules[rule];
  std::string text = g.symbols[r.lhs].name + " ::=";
  for (size_t i = 0; i < r.rhs.size(); i++) {
    if (static_cast<int>(i) == dot) text += " .";
    text += " " + g.symbols[r.rhs[i]].name;
  }
  if (dot == static_cast<int>(r.rhs.size())) text += " .";
  return text;
}

int rulePrecedence(const Grammar& g, const Rule& r) {
  if (r.precedenceSymbol >= 0) return g.symbols[r.precedenceSymbol].precedence;
  for (int sym : r.rhs) {
    if (g.symbols[sym].terminal && g.symbols[sym].precedence >= 0) return g.symbols[sym].precedence;
  }
  return -1;
}

namespace {

void computeFirstSets(const Grammar& g, Automaton* a) {
  const size_t n = g.symbols.size();
  a->nullable.assign(n, false);
  a->first.assign(n, TerminalSet());
  for (size_t i = 0; i < n; i++) {
    if (g.symbols[i].terminal) a->first[i].set(g.symbols[i].code);
  }
  bool changed = true;
  while (changed) {
    changed = false;
    for (const Rule& r : g.rules) {
      TerminalSet before = a->first[r.lhs];
      bool allNullable = true;
      for (int sym : r.rhs) {
        a->first[r.lhs] |= a->first[sym];
        if (!a->nullable[sym]) {
          allNullable = false;
          break;
        }
      }
      if (allNullable && !a->nullable[r.lhs]) {
        a->nullable[r.lhs] = true;
        changed = true;
      }
      if (a->first[r.lhs] != before) changed = true;
    }
  }
}

class Builder {
 public:
  Builder(const Grammar& g, Automaton* a) : g_(g), a_(a) {
    rulesOf_.resize(g.symbols.size());
    for (const Rule& r : g.rules) rulesOf_[r.lhs].push_back(r.index);
  }

  void run();

 private:
  int stateFor(const Kernel& kernel);
  void close(int state);
  void propagate();
  void findActions();
  void resolve(int state, int terminalCode, Action* current, const Action& candidate,
               int currentItemRule, int currentDot, int candidateRule);

  const Grammar& g_;
  Automaton* a_;
  std::vector<std::vector<int>> rulesOf_;
  std::map<Kernel, int> stateOfKernel_;
};

int Builder::stateFor(const Kernel& kernel) {
  auto it = stateOfKernel_.find(kernel);
  if (it != stateOfKernel_.end()) return it->second;
  LrState s;
  for (const auto& [rule, dot] : kernel) {
    StateItem item;
    item.rule = rule;
    item.dot = dot;
    s.items.push_back(item);
  }
  s.kernelCount = static_cast<int>(kernel.size());
  a_->states.push_back(s);
  int index = static_cast<int>(a_->states.size()) - 1;
  stateOfKernel_[kernel] = index;
  return index;
}

void Builder::close(int state) {
  std::map<std::pair<int, int>, int> indexOf;
  for (size_t i = 0; i < a_->states[state].items.size(); i++) {
    const StateItem& it = a_->states[state].items[i];
    indexOf[{it.rule, it.dot}] = static_cast<int>(i);
  }
  for (size_t i = 0; i < a_->states[state].items.size(); i++) {
    const int rule = a_->states[state].items[i].rule;
    const int dot = a_->states[state].items[i].dot;
    const Rule& r = g_.rules[rule];
    if (dot >= static_cast<int>(r.rhs.size())) continue;
    const int next = r.rhs[dot];
    if (g_.symbols[next].terminal) continue;
    // FIRST of the rest of the rule after `next`, and whether it can vanish.
    TerminalSet restFirst;
    bool restNullable = true;
    for (size_t k = dot + 1; k < r.rhs.size(); k++) {
      restFirst |= a_->first[r.rhs[k]];
      if (!a_->nullable[r.rhs[k]]) {
        restNullable = false;
        break;
      }
    }
    for (int added : rulesOf_[next]) {
      auto [pos, inserted] =
          indexOf.try_emplace({added, 0}, static_cast<int>(a_->states[state].items.size()));
      if (inserted) {
        StateItem item;
        item.rule = added;
        a_->states[state].items.push_back(item);
      }
      a_->states[state].items[pos->second].follow |= restFirst;
      if (restNullable) a_->states[state].items[i].links.push_back({state, pos->second});
    }
  }
}

void Builder::run() {
  computeFirstSets(g_, a_);
  Kernel start;
  for (int r : rulesOf_[g_.startSymbol]) start.push_back({r, 0});
  std::sort(start.begin(), start.end());
  int s0 = stateFor(start);
  int endCode = 0;  // the end-of-input terminal has code 0
  for (StateItem& item : a_->states[s0].items) item.follow.set(endCode);

  for (size_t s = 0; s < a_->states.size(); s++) {
    close(static_cast<int>(s));
    // Group the items by the symbol after the dot, in order of first appearance.
    std::vector<int> order;
    std::map<int, Kernel> kernels;
    for (const StateItem& item : a_->states[s].items) {
      const Rule& r = g_.rules[item.rule];
      if (item.dot >= static_cast<int>(r.rhs.size())) continue;
      int sym = r.rhs[item.dot];
      if (!kernels.count(sym)) order.push_back(sym);
      kernels[sym].push_back({item.rule, item.dot + 1});
    }
    for (int sym : order) {
      Kernel kernel = kernels[sym];
      std::sort(kernel.begin(), kernel.end());
      kernel.erase(std::unique(kernel.begin(), kernel.end()), kernel.end());
      int target = stateFor(kernel);
      a_->states[s].transitions[sym] = target;
      for (size_t i = 0; i < a_->states[s].items.size(); i++) {
        const StateItem& item = a_->states[s].items[i];
        const Rule& r = g_.rules[item.rule];
        if (item.dot >= static_cast<int>(r.rhs.size()) || r.rhs[item.dot] != sym) continue;
        auto pos =
            std::lower_bound(kernel.begin(), kernel.end(), std::make_pair(item.rule, item.dot + 1));
        a_->states[s].items[i].links.push_back({target, static_cast<int>(pos - kernel.begin())});
      }
    }
  }
  propagate();
  findActions();
}

void Builder::propagate() {
  bool changed = true;
  while (changed) {
    changed = false;
    for (LrState& s : a_->states) {
      for (StateItem& item : s.items) {
        for (const auto& [state, index] : item.links) {
          TerminalSet& target = a_->states[state].items[index].follow;
          TerminalSet merged = target | item.follow;
          if (merged != target) {
            target = merged;
            changed = true;
          }
        }
      }
    }
  }
}

void Builder::resolve(int state, int terminalCode, Action* current, const Action& candidate,
                      int currentRule, int currentDot, int candidateRule) {
  LrState& s = a_->states[state];
  const Rule& cand = g_.rules[candidateRule];
  const std::string candText = itemText(g_, candidateRule, static_cast<int>(cand.rhs.size()));
  int terminalSymbol = -1;
  for (size_t i = 0; i < g_.symbols.size(); i++) {
    if (g_.symbols[i].terminal && g_.symbols[i].code == terminalCode) {
      terminalSymbol = static_cast<int>(i);
    }
  }
  const std::string termName = g_.symbols[terminalSymbol].name;
  if (current->kind == ActionKind::kShift) {
    const Symbol& t = g_.symbols[terminalSymbol];
    const int rprec = rulePrecedence(g_, cand);
    const std::string shiftText = itemText(g_, currentRule, currentDot);
    if (t.precedence < 0 || rprec < 0) {
      a_->conflicts.push_back({state, terminalSymbol, "shift/reduce", shiftText, candText});
      return;
    }
    std::string decision;
    if (rprec > t.precedence) {
      *current = candidate;
      decision = "reduce (rule binds tighter)";
    } else if (rprec < t.precedence) {
      decision = "shift (token binds tighter)";
    } else {
      Assoc assoc = t.assoc;
      if (assoc == Assoc::kLeft) {
        *current = candidate;
        decision = "reduce (left associative)";
      } else if (assoc == Assoc::kRight) {
        decision = "shift (right associative)";
      } else {
        current->kind = ActionKind::kError;
        decision = "error (non-associative)";
      }
    }
    s.resolutions.push_back(termName + ": " + shiftText + " against " + candText + " -> " +
                            decision);
    return;
  }
  if (current->kind == ActionKind::kReduce) {
    const Rule& cur = g_.rules[current->target];
    const int p1 = rulePrecedence(g_, cur);
    const int p2 = rulePrecedence(g_, cand);
    const std::string curText = itemText(g_, cur.index, static_cast<int>(cur.rhs.size()));
    if (p1 < 0 || p2 < 0 || p1 == p2) {
      a_->conflicts.push_back({state, terminalSymbol, "reduce/reduce", curText, candText});
      return;
    }
    if (p2 > p1) *current = candidate;
    s.resolutions.push_back(termName + ": " + curText + " against " + candText + " -> reduce " +
                            (p2 > p1 ? candText : curText) + " (higher precedence)");
    return;
  }
  // A shift made an error by a non-associative rule of the token's level. A
  // later reduction is weighed against the token as the shift would have
  // been: one that binds tighter still wins, so the outcome does not depend
  // on which of the rules came first.
  const Symbol& t = g_.symbols[terminalSymbol];
  const int rprec = rulePrecedence(g_, cand);
  if (rprec < 0) {
    a_->conflicts.push_back(
        {state, terminalSymbol, "shift/reduce", "error (non-associative)", candText});
    return;
  }
  if (rprec > t.precedence) {
    *current = candidate;
    s.resolutions.push_back(termName + ": error (non-associative) against " + candText +
                            " -> reduce (rule binds tighter)");
  } else {
    s.resolutions.push_back(termName + ": error (non-associative) against " + candText +
                            " -> error");
  }
}

void Builder::findActions() {
  for (size_t s = 0; s < a_->states.size(); s++) {
    LrState& st = a_->states[s];
    // Which item each shift came from, for conflict reports.
    std::map<int, std::pair<int, int>> shiftItem;
    for (const StateItem& item : st.items) {
      const Rule& r = g_.rules[item.rule];
      if (item.dot < static_cast<int>(r.rhs.size())) {
        int sym = r.rhs[item.dot];
        if (g_.symbols[sym].terminal) {
          int code = terminalCodeOf(g_, sym);
          st.terminalActions[code] = {ActionKind::kShift, st.transitions[sym]};
          shiftItem.try_emplace(code, item.rule, item.dot);
        } else {
          st.gotos[sym] = {ActionKind::kShift, st.transitions[sym]};
        }
      }
    }
    // Reductions, in rule order so that decisions do not depend on item order.
    std::vector<const StateItem*> complete;
    for (const StateItem& item : st.items) {
      if (item.dot == static_cast<int>(g_.rules[item.rule].rhs.size())) complete.push_back(&item);
    }
    std::sort(complete.begin(), complete.end(),
              [](const StateItem* x, const StateItem* y) { return x->rule < y->rule; });
    for (const StateItem* item : complete) {
      for (int code = 0; code < 256; code++) {
        if (!item->follow.test(code)) continue;
        Action reduce{ActionKind::kReduce, item->rule};
        auto it = st.terminalActions.find(code);
        if (it == st.terminalActions.end()) {
          st.terminalActions[code] = reduce;
          continue;
        }
        int curRule = 0, curDot = 0;
        if (it->second.kind == ActionKind::kShift) {
          curRule = shiftItem[code].first;
          curDot = shiftItem[code].second;
        }
        resolve(static_cast<int>(s), code, &it->second, reduce, curRule, curDot, item->rule);
      }
    }
  }
  // The start symbol, reduced with nothing below it, accepts.
  a_->states[0].gotos[g_.startSymbol] = {ActionKind::kAccept, 0};
}

}  // namespace

Automaton buildAutomaton(const Grammar& grammar) {
  Automaton a;
  Builder builder(grammar, &a);
  builder.run();
  return a;
}

}  // namespace pgen
