// Row-trigger programs: which triggers fire for a statement, the columns of
// the old and new row their bodies read, and the code that runs them.
//
// A trigger body is compiled once per statement and conflict action into a
// sub-program of the statement's program (a SubProgram on the top-level
// program's list). The data-change code calls it with Program once per row,
// passing the first register of a block of 2 x (n + 1) registers for a table
// of n columns: old rowid, old columns 0..n-1, new rowid, new columns
// 0..n-1. Inside the body, old.c and new.c are Param instructions that read
// that block (k = which x (n + 1) + 1 + c, which 0 for old and 1 for new).
//
// The compiled bodies are kept as RowTriggerProgram records on the
// outermost parse, so that a trigger that fires again (for another row, from
// another trigger, or recursively through its own body) reuses the same
// sub-program. A record is made before its body is compiled: a body that
// fires its own trigger finds the record and calls the sub-program that is
// still being built.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/change/change_int.h"

namespace {

// Every column bit: the mask of a program that is not compiled yet.
constexpr uint32_t kAllColumns = 0xffffffffu;

// The largest value the trigger-depth limit can be set to.
constexpr int kMaxCompileNesting = 1000;

ParseContext* outermostParse(ParseContext* parse) {
  return parse->outermost != nullptr ? parse->outermost : parse;
}

// True when `trigger`'s UPDATE OF list (null: every column) names one of
// the targets of `changes` (null: every column), case-insensitively.
bool checkColumnOverlap(const IdList* columns, const ExprList* changes) {
  if (columns == nullptr || changes == nullptr) return true;
  for (int i = 0; i < changes->count; i++) {
    if (zorbel3IdListIndex(columns, changes->items[i].name) >= 0) return true;
  }
  return false;
}

// The FROM list naming a step's target: qualified with the trigger's
// database, unless the trigger lives in the temporary database, whose
// triggers find their targets by the ordinary search (temporary, main, the
// attached databases). Null when out of memory.
SrcList* targetSrcList(ParseContext* parse, const TriggerStep* step) {
  zorbel3* db = parse->db;
  // The target is already dequoted: it is stored as is, not appended from
  // a token (a second dequoting would change a name that itself looks
  // quoted).
  const Token placeholder{"x", 1};
  SrcList* list = zorbel3SrcListAppend(db, nullptr, &placeholder, nullptr);
  if (list == nullptr) return nullptr;
  SrcItem* item = &list->items[0];
  zorbel3DbFree(db, item->name);
  item->name = zorbel3DbStrDup(db, step->target);
  const int slot = zorbel3SchemaToIndex(db, step->trigger->schema);
  if (slot != 1 && slot >= 0) item->database = zorbel3DbStrDup(db, db->dbs[slot].name);
  if (item->name == nullptr || (slot != 1 && slot >= 0 && item->database == nullptr)) {
    zorbel3SrcListDelete(db, list);
    return nullptr;
  }
  return list;
}

// Codes the steps of a trigger body into `parse` (the body's own parse).
// `action` is the conflict action the caller fires the trigger with: it
// replaces each step's own unless it is the default.
void codeTriggerSteps(ParseContext* parse, TriggerStep* steps, int action) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  for (TriggerStep* step = steps; step != nullptr; step = step->next) {
    if (parse->errorCount > 0 || db->oomRaised) return;
    const int stepAction = action == kConflictDefault ? step->onError : action;
    // Nothing of `step` is read once a step has been coded with an error:
    // the statement fails, and after a failed allocation what the step
    // belongs to (a generated trigger, say) need not have outlived it.
    const int event = step->event;
    switch (event) {
      case TK_UPDATE:
        zorbel3Update(parse, targetSrcList(parse, step), zorbel3ExprListDup(db, step->setList, 0),
                      zorbel3ExprDup(db, step->where, 0), stepAction);
        break;
      case TK_INSERT:
        zorbel3Insert(parse, targetSrcList(parse, step), zorbel3SelectDup(db, step->select, 0),
                      zorbel3IdListDup(db, step->columns), stepAction);
        break;
      case TK_DELETE:
        zorbel3DeleteFrom(parse, targetSrcList(parse, step), zorbel3ExprDup(db, step->where, 0));
        break;
      default: {
        // A SELECT step runs for its side effects (functions, RAISE).
        Select* select = zorbel3SelectDup(db, step->select, 0);
        SelectTarget target;
        zorbel3SelectDestInit(&target, SelectDest::kDiscard, 0);
        zorbel::ignoreResult(zorbel3Select(parse, select, &target));  // errors are in `parse`
        zorbel3SelectDelete(db, select);
        break;
      }
    }
    if (parse->errorCount > 0 || db->oomRaised) return;
    if (event != TK_SELECT) zorbel3VdbeAddOp0(program, OP_ResetCount);
  }
}

// Moves the error of the body's parse `inner` into `parse` unless `parse`
// already has one.
void transferError(ParseContext* parse, ParseContext* inner) {
  if (inner->checkSchema != 0) parse->checkSchema = 1;
  if (inner->errorCount == 0 || parse->errorCount > 0) return;
  zorbel3DbFree(parse->db, parse->errorMessage);
  parse->errorMessage = inner->errorMessage;
  inner->errorMessage = nullptr;
  parse->errorCount = inner->errorCount;
  parse->rc = inner->rc;
}

// How many trigger bodies are being compiled one inside the other for the
// statement of `top`: every level is a parse whose outermost is `top`,
// reached through the records still being compiled (program->ops null).
int compileNesting(ParseContext* top) {
  int depth = 0;
  for (RowTriggerProgram* record = top->triggerPrograms; record != nullptr; record = record->next) {
    if (record->program != nullptr && record->program->ops == nullptr) depth++;
  }
  return depth;
}

// Compiles `trigger` (firing on `table`) for conflict action `action` into a
// new sub-program and returns its record, or null after an error (recorded
// in `parse`) or when out of memory.
RowTriggerProgram* codeRowTrigger(ParseContext* parse, Trigger* trigger, Table* table, int action) {
  zorbel3* db = parse->db;
  ParseContext* top = outermostParse(parse);
  Vdbe* topProgram = zorbel3GetVdbe(top);
  if (topProgram == nullptr || db->oomRaised) return nullptr;
  // Bodies that fire other triggers are compiled one inside the other, each
  // level a few stack frames deep. No program can run a chain longer than
  // the largest trigger-depth limit, so a longer chain of bodies fails here
  // with the recursion error instead of exhausting the compiler's stack.
  // (The connection's own, lower limit is left to the run: a chain may
  // stop early through WHEN.)
  if (compileNesting(top) >= kMaxCompileNesting) {
    if (parse->errorCount == 0) zorbel3ErrorMsg(parse, "too many levels of trigger recursion");
    return nullptr;
  }
  auto* sub = static_cast<SubProgram*>(zorbel3DbMallocZero(db, sizeof(SubProgram)));
  if (sub == nullptr) return nullptr;
  auto* record =
      static_cast<RowTriggerProgram*>(zorbel3DbMallocZero(db, sizeof(RowTriggerProgram)));
  if (record == nullptr) {
    zorbel3DbFree(db, sub);
    return nullptr;
  }
  zorbel3VdbeLinkSubProgram(topProgram, sub);
  sub->token = trigger;
  record->trigger = trigger;
  record->action = action;
  record->program = sub;
  record->columnMasks[0] = kAllColumns;
  record->columnMasks[1] = kAllColumns;
  record->next = top->triggerPrograms;
  top->triggerPrograms = record;

  // The body's own parse: on the heap, since bodies nest.
  auto* inner = static_cast<ParseContext*>(zorbel3DbMallocZero(db, sizeof(ParseContext)));
  if (inner == nullptr) return nullptr;
  zorbel3ParseInit(inner, db);
  inner->outermost = top;
  inner->triggerTable = table;
  inner->authContext = trigger->name;
  inner->triggerEvent = trigger->event;
  inner->estimatedRuns = parse->estimatedRuns;
  Vdbe* program = zorbel3GetVdbe(inner);
  if (program != nullptr) {
    if (trigger->name != nullptr) {
      char* comment = zorbel3MPrintf(db, "-- TRIGGER %s", trigger->name);
      if (comment != nullptr) zorbel3VdbeChangeP4(program, 0, comment, P4_TEXT_OWNED);
    }
    int endOfBody = 0;
    if (trigger->when != nullptr) {
      // A copy is resolved and coded: the stored tree stays as it is.
      Expr* when = zorbel3ExprDup(db, trigger->when, 0);
      NameScope scope{};
      scope.parse = inner;
      if (!db->oomRaised && zorbel3ResolveExprNames(&scope, when) == 0) {
        endOfBody = zorbel3VdbeMakeLabel(program);
        zorbel3ExprIfFalse(inner, when, endOfBody, kJumpIfNull);
      }
      zorbel3ExprDelete(db, when);
    }
    if (inner->errorCount == 0) codeTriggerSteps(inner, trigger->steps, action);
    if (endOfBody != 0) zorbel3VdbeResolveLabel(program, endOfBody);
    zorbel3VdbeAddOp0(program, OP_Halt);
    if (inner->constantExprs != nullptr && inner->errorCount == 0 && !db->oomRaised) {
      // Constants the body's queries factored out are computed once per
      // call in a head that Init jumps to, as in a top-level program.
      zorbel3VdbeJumpHere(program, 0);
      zorbel3CodeFactoredConstants(inner);
      zorbel3VdbeAddOp2(program, OP_Goto, 0, 1);
    }
  }
  transferError(parse, inner);
  if (program != nullptr && !db->oomRaised && inner->errorCount == 0) {
    sub->ops =
        zorbel3VdbeTakeOpArray(program, &inner->builder, &sub->opCount, &top->builder.maxArgs);
    sub->memCount = inner->builder.memCount;
    sub->cursorCount = inner->builder.cursorCount;
    record->columnMasks[0] = inner->oldColumnMask;
    record->columnMasks[1] = inner->newColumnMask;
  }
  zorbel3ParserReset(inner);
  zorbel3VdbeDelete(inner->vdbe);
  zorbel3DbFree(db, inner);
  if (sub->ops == nullptr) return nullptr;
  return record;
}

// The program of `trigger` for conflict action `action`, compiled on first
// use; null after an error or when out of memory.
RowTriggerProgram* getRowTrigger(ParseContext* parse, Trigger* trigger, Table* table, int action) {
  ParseContext* top = outermostParse(parse);
  for (RowTriggerProgram* record = top->triggerPrograms; record != nullptr; record = record->next) {
    if (record->trigger == trigger && record->action == action) return record;
  }
  return codeRowTrigger(parse, trigger, table, action);
}

}  // namespace

Trigger* zorbel3TriggerList(ParseContext* parse, Table* table) {
  if (parse->disableTriggers != 0) return nullptr;
  zorbel3* db = parse->db;
  Schema* temp = db->dbCount > 1 ? db->dbs[1].schema : nullptr;
  if (temp == nullptr || temp == table->schema) return table->triggers;
  // The temporary triggers on a table of another database belong to no
  // table's list: their links are free to chain them in front of the
  // table's own.
  Trigger* list = table->triggers;
  for (HashElem* element = zorbel3HashFirst(&temp->triggers); element != nullptr;
       element = zorbel3HashNext(element)) {
    auto* trigger = static_cast<Trigger*>(zorbel3HashData(element));
    if (trigger->tableSchema == table->schema &&
        zorbel3_stricmp(trigger->table, table->name) == 0) {
      trigger->next = list;
      list = trigger;
    }
  }
  return list;
}

Trigger* zorbel3TriggersExist(ParseContext* parse, Table* table, int event, ExprList* changes,
                              int* timingMask) {
  int mask = 0;
  Trigger* list = nullptr;
  if ((parse->db->flags & kFlagEnableTriggers) != 0) {
    list = zorbel3TriggerList(parse, table);
    for (Trigger* trigger = list; trigger != nullptr; trigger = trigger->next) {
      if (trigger->event == event && checkColumnOverlap(trigger->columns, changes)) {
        mask |= trigger->timing;
      }
    }
  }
  if (timingMask != nullptr) *timingMask = mask;
  return mask != 0 ? list : nullptr;
}

uint32_t zorbel3TriggerColmask(ParseContext* parse, Trigger* triggers, ExprList* changes, int which,
                               int timingMask, Table* table, int action) {
  const int event = changes != nullptr ? TK_UPDATE : TK_DELETE;
  uint32_t mask = 0;
  for (Trigger* trigger = triggers; trigger != nullptr; trigger = trigger->next) {
    if (trigger->event != event || (trigger->timing & timingMask) == 0 ||
        !checkColumnOverlap(trigger->columns, changes)) {
      continue;
    }
    RowTriggerProgram* record = getRowTrigger(parse, trigger, table, action);
    // Without a program the statement fails; every column is the safe
    // answer meanwhile.
    mask |= record != nullptr ? record->columnMasks[which] : kAllColumns;
  }
  return mask;
}

void zorbel3CodeRowTrigger(ParseContext* parse, Trigger* triggers, int event, ExprList* changes,
                           int timing, Table* table, int firstRegister, int action,
                           int ignoreLabel) {
  for (Trigger* trigger = triggers; trigger != nullptr; trigger = trigger->next) {
    if (trigger->event == event && trigger->timing == timing &&
        checkColumnOverlap(trigger->columns, changes)) {
      zorbel3CodeRowTriggerDirect(parse, trigger, table, firstRegister, action, ignoreLabel);
    }
  }
}

void zorbel3CodeRowTriggerDirect(ParseContext* parse, Trigger* trigger, Table* table,
                                 int firstRegister, int action, int ignoreLabel) {
  zorbel3* db = parse->db;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  // A named trigger does not fire itself again unless recursive triggers
  // are on; an unnamed one (a foreign-key action) always may.
  const bool noRecursion = trigger->name != nullptr && (db->flags & kFlagRecursiveTriggers) == 0;
  RowTriggerProgram* record = getRowTrigger(parse, trigger, table, action);
  if (record == nullptr) return;
  // A call can fail after the statement wrote (the depth limit, an error in
  // the body): the statement must then be undone alone.
  zorbel3NoteMayAbort(parse);
  zorbel3VdbeAddOp4(program, OP_Program, firstRegister, ignoreLabel, zorbel3NewRegister(parse),
                    reinterpret_cast<const char*>(record->program), P4_PROGRAM);
  zorbel3VdbeChangeP5(program, noRecursion ? 1 : 0);
}
