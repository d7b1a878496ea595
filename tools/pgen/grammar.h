// pgen's model of a grammar: symbols, rules, precedence, and the reader that
// builds it from a grammar file.
//
// A grammar file is a list of statements, each ending in a period:
//
//   %include { code }            copied to the top of the generated source
//   %header { code }             copied to the top of the generated header
//   %token_prefix TK_.           prefix of the terminal constants checked against
//   %token SEMICOLON 1 ...       terminals with their fixed codes
//   %token_type {Token}          the semantic value of every terminal
//   %type name {Type}            the semantic value of a non-terminal
//   %destructor name { code }    frees a value of `name` ($$) when the stack unwinds
//   %fallback IDENTIFIER A B.    A and B are retried as IDENTIFIER where they have no action
//   %wildcard WILDCARD.          the terminal that matches any token
//   %left A B.  %right C.  %nonassoc D.   precedence levels, lowest first
//   %start_symbol script.
//   lhs(A) ::= x(B) Y|Z w. [PREC] { code }
//
// `Y|Z` at one position means either terminal; the reader expands it into one
// rule per choice. `(A)` names a symbol's value inside the action code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pgen {

enum class Assoc { kNone, kLeft, kRight, kNonAssoc };

struct Symbol {
  std::string name;
  bool terminal = false;
  int code = -1;        // terminals: the fixed token code; non-terminals: assigned
  int precedence = -1;  // -1: none
  Assoc assoc = Assoc::kNone;
  int fallback = -1;  // index of the fallback terminal, or -1
  std::string type;   // semantic value type ("" = none)
  std::string destructor;
  int destructorLine = 0;
  int firstLine = 0;  // where it was first mentioned
};

struct Rule {
  int index = 0;
  int lhs = 0;           // symbol index
  std::vector<int> rhs;  // symbol indices
  std::string lhsAlias;
  std::vector<std::string> rhsAlias;
  int precedenceSymbol = -1;  // symbol whose precedence the rule has, or -1
  std::string code;           // action code ("" = none)
  int codeLine = 0;
  int line = 0;
};

struct Grammar {
  std::vector<Symbol> symbols;
  std::map<std::string, int> byName;
  std::vector<Rule> rules;
  std::string include;
  std::string header;  // %header: copied into the generated header
  int includeLine = 0;
  std::string tokenPrefix;
  std::string tokenType;
  int startSymbol = -1;
  int wildcard = -1;
  std::string fileName;

  int terminalCount() const;  // highest terminal code + 1
};

// Reads the grammar in `text` (from `fileName`, for messages). On failure
// prints "file:line: message" lines to standard error and returns false.
bool readGrammar(const std::string& fileName, const std::string& text, Grammar* grammar);

}  // namespace pgen
