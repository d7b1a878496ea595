// Placeholder for the SELECT compiler until it is built: zorbel3Select
// reports its call (see schema/builders.h) and records that SELECT is not
// supported yet, so that a query parses, builds its trees and fails cleanly.
#include "zorbel3/query/select_compile.h"
#include "zorbel3/schema/builders.h"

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
int zorbel3Select(ParseContext* parse, Select* select, SelectTarget* target) {
  zorbel::BuilderCallReport(parse, "zorbel3Select")
      .add("select", static_cast<const Select*>(select))
      .addInt("destination", static_cast<int>(target->kind))
      .addInt("param", target->param);
  zorbel3PendingStatement(parse, "SELECT");
  return 1;
}
