// CREATE TRIGGER and DROP TRIGGER. The first half of CREATE TRIGGER builds
// the Trigger record (its database, table, timing, event, WHEN and UPDATE OF
// columns) with the checks on its table; the second half attaches the body
// and either writes the catalog row (the in-memory trigger is then built
// again by the catalog re-read the program ends with) or, while a catalog is
// loaded, links the trigger into its catalog and its table. DROP TRIGGER
// finds the trigger (temporary database first) and removes its row.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/change/change.h"

void zorbel3BeginTrigger(ParseContext* parse, const Token* name1, const Token* name2, int timing,
                         int event, IdList* columns, SrcList* table, Expr* when, int isTemp,
                         int noError) {
  zorbel3* db = parse->db;
  char* name = nullptr;
  auto done = [&]() {
    zorbel3DbFree(db, name);
    zorbel3SrcListDelete(db, table);
    zorbel3IdListDelete(db, columns);
    zorbel3ExprDelete(db, when);
  };
  int slot = 0;
  const Token* nameToken = name1;
  if (isTemp != 0) {
    if (name2 != nullptr && name2->length > 0) {
      zorbel3ErrorMsg(parse, "temporary trigger may not have qualified name");
      return done();
    }
    slot = 1;
  } else {
    slot = zorbel3TwoPartName(parse, name1, name2, &nameToken);
    if (slot < 0) return done();
  }
  if (table == nullptr || db->oomRaised) return done();
  SrcItem* item = &table->items[0];
  // A stored trigger names its table without a database: the one it lives in.
  if (db->initState.busy && slot != 1) {
    zorbel3DbFree(db, item->database);
    item->database = nullptr;
  }
  if (!db->initState.busy && (name2 == nullptr || name2->length == 0)) {
    // An unqualified trigger on a table of the temporary database lives there.
    Table* probe = zorbel3LocateTableItem(parse, 0, item);
    if (probe != nullptr && probe->schema == db->dbs[1].schema) slot = 1;
  }
  if (db->oomRaised) return done();
  DbFixer fixer;
  zorbel3FixInit(&fixer, parse, slot, "trigger", nameToken);
  if (zorbel3FixSrcList(&fixer, table) != 0) return done();
  Table* target = zorbel3LocateTableItem(parse, 0, item);
  if (target == nullptr) {
    // A temporary trigger whose table is gone is ignored while loading.
    if (db->initState.busy && slot == 1) db->initState.orphanTrigger = 1;
    return done();
  }
  if (zorbel3IsVirtual(target)) {
    zorbel3ErrorMsg(parse, "cannot create triggers on virtual tables");
    return done();
  }
  name = zorbel3NameFromToken(db, nameToken);
  if (name == nullptr || zorbel3CheckObjectName(parse, name) != 0) return done();
  if (zorbel3HashFind(&db->dbs[slot].schema->triggers, name) != nullptr) {
    if (noError == 0) {
      zorbel3ErrorMsg(parse, "trigger %T already exists", nameToken);
    } else {
      zorbel3CodeVerifySchema(parse, slot);
    }
    return done();
  }
  if (zorbel3_strnicmp(target->name, "zorbel_", 7) == 0) {
    zorbel3ErrorMsg(parse, "cannot create trigger on system table");
    return done();
  }
  if (zorbel3IsView(target) && timing != TK_INSTEAD) {
    zorbel3ErrorMsg(parse, "cannot create %s trigger on view: %S",
                    timing == TK_BEFORE ? "BEFORE" : "AFTER", table, 0);
    return done();
  }
  if (!zorbel3IsView(target) && timing == TK_INSTEAD) {
    zorbel3ErrorMsg(parse, "cannot create INSTEAD OF trigger on table: %S", table, 0);
    return done();
  }
  {
    // Making the trigger, then writing the catalog row of its table's
    // database.
    const int tableSlot = zorbel3SchemaToIndex(db, target->schema);
    const bool temp = slot == 1 || tableSlot == 1;
    if (zorbel3AuthCheck(parse, temp ? ZORBEL_CREATE_TEMP_TRIGGER : ZORBEL_CREATE_TRIGGER, name,
                         target->name, db->dbs[slot].name) != ZORBEL_OK ||
        zorbel3AuthCheck(parse, ZORBEL_INSERT, zorbel3MasterName(tableSlot), nullptr,
                         db->dbs[tableSlot].name) != ZORBEL_OK) {
      return done();
    }
  }

  auto* trigger = static_cast<Trigger*>(zorbel3DbMallocZero(db, sizeof(Trigger)));
  if (trigger == nullptr) return done();
  trigger->name = name;
  name = nullptr;
  trigger->table = zorbel3DbStrDup(db, item->name);
  trigger->schema = db->dbs[slot].schema;
  trigger->tableSchema = target->schema;
  trigger->event = static_cast<uint8_t>(event);
  // INSTEAD OF is allowed only on views, where BEFORE is not: it is kept as
  // BEFORE.
  trigger->timing = timing == TK_AFTER ? kTriggerAfter : kTriggerBefore;
  trigger->when = zorbel3ExprDup(db, when, 1);
  trigger->columns = zorbel3IdListDup(db, columns);
  zorbel3DeleteTrigger(db, parse->newTrigger);
  parse->newTrigger = trigger;
  done();
}

void zorbel3FinishTrigger(ParseContext* parse, TriggerStep* steps, const Token* all) {
  zorbel3* db = parse->db;
  Trigger* trigger = parse->newTrigger;
  parse->newTrigger = nullptr;
  auto done = [&]() {
    zorbel3DeleteTrigger(db, trigger);
    zorbel3DeleteTriggerStep(db, steps);
  };
  if (parse->errorCount > 0 || trigger == nullptr) return done();
  const int slot = zorbel3SchemaToIndex(db, trigger->schema);
  trigger->steps = steps;
  steps = nullptr;
  for (TriggerStep* step = trigger->steps; step != nullptr; step = step->next) {
    step->trigger = trigger;
  }
  Token nameToken{trigger->name, static_cast<unsigned>(std::strlen(trigger->name))};
  DbFixer fixer;
  zorbel3FixInit(&fixer, parse, slot, "trigger", &nameToken);
  if (zorbel3FixTriggerStep(&fixer, trigger->steps) != 0 ||
      zorbel3FixExpr(&fixer, trigger->when) != 0) {
    return done();
  }
  if (!db->initState.busy) {
    // The catalog row keeps the text from the trigger's name to END, behind
    // "CREATE TRIGGER" (TEMP and IF NOT EXISTS are not kept).
    Vdbe* program = zorbel3GetVdbe(parse);
    if (program == nullptr) return done();
    zorbel3BeginWriteOperation(parse, 0, slot);
    char* text = zorbel3DbStrNDup(db, all->text, all->length);
    if (text == nullptr) return done();
    zorbel3NestedParse(parse, "INSERT INTO %Q.%s VALUES('trigger',%Q,%Q,0,'CREATE TRIGGER %q')",
                       db->dbs[slot].name, zorbel3MasterName(slot), trigger->name, trigger->table,
                       text);
    zorbel3DbFree(db, text);
    zorbel3ChangeCookie(parse, slot);
    zorbel3VdbeAddParseSchemaOp(program, slot,
                                zorbel3MPrintf(db, "type='trigger' AND name='%q'", trigger->name));
    return done();
  }
  Hash* hash = &db->dbs[slot].schema->triggers;
  if (zorbel3HashInsert(hash, trigger->name, trigger) != nullptr) {
    zorbel3OomFault(db);
    return done();
  }
  if (trigger->schema == trigger->tableSchema) {
    auto* table =
        static_cast<Table*>(zorbel3HashFind(&trigger->tableSchema->tables, trigger->table));
    if (table != nullptr) {
      trigger->next = table->triggers;
      table->triggers = trigger;
    }
  }
  trigger = nullptr;  // owned by the catalog now
  done();
}

void zorbel3DropTrigger(ParseContext* parse, SrcList* name, int noError) {
  zorbel3* db = parse->db;
  auto done = [&]() { zorbel3SrcListDelete(db, name); };
  if (db->oomRaised || name == nullptr) return done();
  if (zorbel3ReadSchema(parse) != ZORBEL_OK) return done();
  const SrcItem* item = &name->items[0];
  const char* database = item->database;
  Trigger* trigger = nullptr;
  // The temporary database first, then main, then the attached ones.
  for (int i = 0; i < db->dbCount && trigger == nullptr; i++) {
    const int slot = i < 2 ? i ^ 1 : i;
    const DbEntry& entry = db->dbs[slot];
    if (entry.schema == nullptr) continue;
    if (database != nullptr && zorbel3_stricmp(entry.name, database) != 0) continue;
    trigger = static_cast<Trigger*>(zorbel3HashFind(&entry.schema->triggers, item->name));
  }
  if (trigger == nullptr) {
    if (noError == 0) {
      zorbel3ErrorMsg(parse, "no such trigger: %S", name, 0);
    } else {
      zorbel3CodeVerifyNamedSchema(parse, database);
    }
    parse->checkSchema = 1;
    return done();
  }
  zorbel3DropTriggerPtr(parse, trigger);
  done();
}

void zorbel3DropTriggerPtr(ParseContext* parse, Trigger* trigger) {
  zorbel3* db = parse->db;
  const int slot = zorbel3SchemaToIndex(db, trigger->schema);
  if (slot < 0) return;
  const char* database = db->dbs[slot].name;
  const int action = slot == 1 ? ZORBEL_DROP_TEMP_TRIGGER : ZORBEL_DROP_TRIGGER;
  if (zorbel3AuthCheck(parse, action, trigger->name, trigger->table, database) != ZORBEL_OK ||
      zorbel3AuthCheck(parse, ZORBEL_DELETE, zorbel3MasterName(slot), nullptr, database) !=
          ZORBEL_OK) {
    return;
  }
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  zorbel3BeginWriteOperation(parse, 0, slot);
  zorbel3NestedParse(parse, "DELETE FROM %Q.%s WHERE name=%Q AND type='trigger'", database,
                     zorbel3MasterName(slot), trigger->name);
  zorbel3ChangeCookie(parse, slot);
  zorbel3VdbeAddOp4(program, OP_DropTrigger, slot, 0, 0, trigger->name, 0);
}
