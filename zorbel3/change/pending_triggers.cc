// The calls INSERT, UPDATE and DELETE make into trigger programs, which are
// not built yet.
//
// TODO: row-trigger programs (Program sub-programs with the OLD/NEW block,
// their column masks) replace these stand-ins. Until then a statement that
// would have to fire a trigger fails to compile with "triggers are not
// supported yet" instead of silently skipping the work; every other
// statement is compiled exactly as it will be once they exist (no trigger
// list).
#include "zorbel3/api/connection.h"
#include "zorbel3/change/change_int.h"

namespace {

// True when `trigger` fires for `event` and, for UPDATE with an UPDATE OF
// list, one of the SET targets is in that list.
bool triggerMatches(const Trigger* trigger, int event, const ExprList* changes) {
  if (trigger->event != event) return false;
  if (event != TK_UPDATE || trigger->columns == nullptr || changes == nullptr) return true;
  for (int i = 0; i < changes->count; i++) {
    if (zorbel3IdListIndex(trigger->columns, changes->items[i].name) >= 0) return true;
  }
  return false;
}

bool anyMatches(const Trigger* list, int event, const ExprList* changes) {
  for (const Trigger* trigger = list; trigger != nullptr; trigger = trigger->next) {
    if (triggerMatches(trigger, event, changes)) return true;
  }
  return false;
}

}  // namespace

Trigger* zorbel3TriggerList(ParseContext* parse, Table* table) {
  zorbel3* db = parse->db;
  if (table->triggers != nullptr) return table->triggers;
  Schema* temp = db->dbs[1].schema;
  if (temp == nullptr || temp == table->schema) return nullptr;
  for (HashElem* element = zorbel3HashFirst(&temp->triggers); element != nullptr;
       element = zorbel3HashNext(element)) {
    auto* trigger = static_cast<Trigger*>(zorbel3HashData(element));
    if (trigger->tableSchema == table->schema &&
        zorbel3_stricmp(trigger->table, table->name) == 0) {
      // TODO: the temporary database's triggers chained in front of the
      // table's own, as trigger programs need them; until those exist only
      // whether any trigger applies is asked.
      return trigger;
    }
  }
  return nullptr;
}

Trigger* zorbel3TriggersExist(ParseContext* parse, Table* table, int event, ExprList* changes,
                              int* timingMask) {
  if (timingMask != nullptr) *timingMask = 0;
  zorbel3* db = parse->db;
  if ((db->flags & kFlagEnableTriggers) == 0 || parse->disableTriggers != 0) return nullptr;
  bool found = anyMatches(table->triggers, event, changes);
  // Temporary triggers may fire on a table of another database.
  Schema* temp = db->dbs[1].schema;
  if (!found && temp != nullptr && temp != table->schema) {
    for (HashElem* element = zorbel3HashFirst(&temp->triggers); element != nullptr;
         element = zorbel3HashNext(element)) {
      const auto* trigger = static_cast<const Trigger*>(zorbel3HashData(element));
      if (trigger->tableSchema == table->schema &&
          zorbel3_stricmp(trigger->table, table->name) == 0 &&
          triggerMatches(trigger, event, changes)) {
        found = true;
        break;
      }
    }
  }
  if (found && parse->errorCount == 0) zorbel3ErrorMsg(parse, "triggers are not supported yet");
  return nullptr;
}

uint32_t zorbel3TriggerColmask(ParseContext* /*parse*/, Trigger* triggers, ExprList* /*changes*/,
                               int /*which*/, int /*timingMask*/, Table* /*table*/,
                               int /*action*/) {
  // No list can be non-null before trigger programs exist; a full mask is
  // the safe answer all the same.
  return triggers == nullptr ? 0 : 0xffffffffu;
}

void zorbel3CodeRowTrigger(ParseContext* parse, Trigger* triggers, int /*event*/,
                           ExprList* /*changes*/, int /*timing*/, Table* /*table*/,
                           int /*firstRegister*/, int /*action*/, int /*ignoreLabel*/) {
  if (triggers != nullptr && parse->errorCount == 0) {
    zorbel3ErrorMsg(parse, "triggers are not supported yet");
  }
}
