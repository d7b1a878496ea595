// pgen: the LALR(1) parser generator that turns the SQL grammar into the
// engine's parser tables.
//
//   pgen [-o OUTBASE] [-r REPORT] GRAMMAR
//
// writes OUTBASE.h and OUTBASE.cc (default: the grammar's name without its
// extension) and, with -r, a readable report of every state. Unresolved
// conflicts are printed with the state, the symbol and both items, and make
// pgen fail, so a build never uses an ambiguous table. The output depends only
// on the grammar.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "emit.h"
#include "grammar.h"
#include "lalr.h"

namespace {

bool readFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  return true;
}

// Writes every time, even unchanged text: the build compares timestamps, and
// an output older than the grammar would make it run pgen on every build.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "pgen: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string outBase, reportPath, grammarPath;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if ((arg == "-o" || arg == "-r") && i + 1 < argc) {
      (arg == "-o" ? outBase : reportPath) = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && grammarPath.empty()) {
      grammarPath = arg;
    } else {
      std::fprintf(stderr, "usage: pgen [-o OUTBASE] [-r REPORT] GRAMMAR\n");
      return 2;
    }
  }
  if (grammarPath.empty()) {
    std::fprintf(stderr, "usage: pgen [-o OUTBASE] [-r REPORT] GRAMMAR\n");
    return 2;
  }
  if (outBase.empty()) {
    outBase = grammarPath;
    size_t dot = outBase.find_last_of('.');
    if (dot != std::string::npos && dot > outBase.find_last_of('/') + 1) outBase.resize(dot);
  }
  std::string text;
  if (!readFile(grammarPath, &text)) {
    std::fprintf(stderr, "pgen: cannot read %s\n", grammarPath.c_str());
    return 1;
  }
  pgen::Grammar grammar;
  if (!pgen::readGrammar(grammarPath, text, &grammar)) return 1;
  pgen::Automaton automaton = pgen::buildAutomaton(grammar);
  pgen::Output out;
  if (!pgen::emitParser(grammar, automaton, baseName(outBase) + ".h", &out)) return 1;
  for (const pgen::Conflict& c : automaton.conflicts) {
    std::fprintf(stderr, "%s: %s conflict in state %d on %s between\n    %s\n    %s\n",
                 grammarPath.c_str(), c.kind.c_str(), c.state,
                 grammar.symbols[c.symbol].name.c_str(), c.first.c_str(), c.second.c_str());
  }
  if (!reportPath.empty() && !writeFile(reportPath, out.report)) return 1;
  if (!automaton.conflicts.empty()) {
    std::fprintf(stderr, "%s: %zu unresolved conflicts\n", grammarPath.c_str(),
                 automaton.conflicts.size());
    return 1;
  }
  if (!writeFile(outBase + ".h", out.header) || !writeFile(outBase + ".cc", out.source)) {
    return 1;
  }
  return 0;
}
