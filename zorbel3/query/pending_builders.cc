// Placeholder for the SELECT compiler until it is built: zorbel3Select
// records that SELECT is not supported yet, so that a query parses, builds
// its trees and fails cleanly.
#include "zorbel3/parse/parse.h"

void zorbel3SelectDestInit(SelectTarget* target, SelectDest kind, int param) {
  target->kind = kind;
  target->affinity = nullptr;
  target->param = param;
  target->firstRegister = 0;
  target->registerCount = 0;
  target->orderBy = nullptr;
}

// TODO: SELECT compilation (FROM expansion, name resolution, the planner and
// the result loop) is not built yet.
int zorbel3Select(ParseContext* parse, Select* /*select*/, SelectTarget* /*target*/) {
  zorbel3PendingStatement(parse, "SELECT");
  return 1;
}
