// pgen's output: the compressed parser tables, the semantic-value union, the
// rule actions and destructors as C++ source, and the readable state report.
#pragma once

#include <string>

#include "grammar.h"
#include "lalr.h"

namespace pgen {

struct Output {
  std::string header;  // the generated .h
  std::string source;  // the generated .cc
  std::string report;  // the state report
};

// Generates the parser for `grammar` and its `automaton`. `headerName` is the
// include name of the generated header (used by the generated source).
// On failure (a table that does not fit its type) prints a message to
// standard error and returns false.
bool emitParser(const Grammar& grammar, const Automaton& automaton, const std::string& headerName,
                Output* out);

}  // namespace pgen
