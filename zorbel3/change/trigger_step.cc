// Trigger steps: the records the grammar builds for each statement of a
// CREATE TRIGGER body (UPDATE, INSERT, DELETE and SELECT steps), and their
// deletion. The steps keep reduced copies of the expression trees they are
// given, so that a stored trigger holds compact trees; the step and its
// target name are one allocation.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/change/change.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/query/query.h"

namespace {

// Copies are made in the reduced single-allocation form.
constexpr int kReduceCopy = 1;

// A zeroed step of kind `event` whose target is the dequoted text of `target`
// (no target when null), or null when out of memory.
TriggerStep* triggerStepAllocate(zorbel3* db, uint8_t event, const Token* target) {
  const uint64_t nameBytes = target != nullptr ? target->length + 1 : 0;
  auto* step = static_cast<TriggerStep*>(zorbel3DbMallocZero(db, sizeof(TriggerStep) + nameBytes));
  if (step == nullptr) return nullptr;
  step->event = event;
  step->onError = kConflictDefault;
  if (target != nullptr) {
    char* name = reinterpret_cast<char*>(step + 1);
    if (target->length > 0) std::memcpy(name, target->text, target->length);
    name[target->length] = 0;
    zorbel3Dequote(name);
    step->target = name;
  }
  return step;
}

}  // namespace

TriggerStep* zorbel3TriggerUpdateStep(zorbel3* db, const Token* target, ExprList* setList,
                                      Expr* where, int onError) {
  TriggerStep* step = triggerStepAllocate(db, TK_UPDATE, target);
  if (step != nullptr) {
    step->setList = zorbel3ExprListDup(db, setList, kReduceCopy);
    step->where = zorbel3ExprDup(db, where, kReduceCopy);
    step->onError = static_cast<uint8_t>(onError);
  }
  zorbel3ExprListDelete(db, setList);
  zorbel3ExprDelete(db, where);
  return step;
}

TriggerStep* zorbel3TriggerInsertStep(zorbel3* db, const Token* target, IdList* columns,
                                      Select* select, int onError) {
  TriggerStep* step = triggerStepAllocate(db, TK_INSERT, target);
  if (step != nullptr) {
    step->select = zorbel3SelectDup(db, select, kReduceCopy);
    step->columns = columns;
    step->onError = static_cast<uint8_t>(onError);
  } else {
    zorbel3IdListDelete(db, columns);
  }
  zorbel3SelectDelete(db, select);
  return step;
}

TriggerStep* zorbel3TriggerDeleteStep(zorbel3* db, const Token* target, Expr* where) {
  TriggerStep* step = triggerStepAllocate(db, TK_DELETE, target);
  if (step != nullptr) step->where = zorbel3ExprDup(db, where, kReduceCopy);
  zorbel3ExprDelete(db, where);
  return step;
}

TriggerStep* zorbel3TriggerSelectStep(zorbel3* db, Select* select) {
  TriggerStep* step = triggerStepAllocate(db, TK_SELECT, nullptr);
  if (step == nullptr) {
    zorbel3SelectDelete(db, select);
    return nullptr;
  }
  step->select = select;
  return step;
}

void zorbel3DeleteTriggerStep(zorbel3* db, TriggerStep* steps) {
  while (steps != nullptr) {
    TriggerStep* next = steps->next;
    zorbel3ExprDelete(db, steps->where);
    zorbel3ExprListDelete(db, steps->setList);
    zorbel3SelectDelete(db, steps->select);
    zorbel3IdListDelete(db, steps->columns);
    zorbel3DbFree(db, steps);
    steps = next;
  }
}
