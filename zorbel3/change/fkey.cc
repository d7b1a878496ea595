// Foreign-key enforcement, compiled into the program of the statement that
// changes a table: the lookup of the parent row for each child row written,
// the scan of the children for each parent row removed or re-keyed, the
// counters of outstanding violations, the ON DELETE / ON UPDATE actions (small
// built-in triggers, built on first use and cached in the key) and the check
// DROP TABLE makes before a table goes.
//
// Counting. A violation found is counted up, one resolved is counted down:
// FkCounter P1 0 counts in the statement (checked when it ends), P1 1 in the
// connection (checked at COMMIT); with PRAGMA defer_foreign_keys every count
// goes to the connection. Removing or re-keying a child row first tests
// whether its old key was a violation (counting down when its parent is
// missing); inserting a parent row counts down for every child waiting for
// it. The counts balance because each is made under the same condition that
// made the opposite one.
//
// Rows in registers. The data-change code passes a row block B: B the rowid,
// B + 1 + i column i. A key column that is the table's INTEGER PRIMARY KEY is
// read from B itself.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/change/change_int.h"

namespace {

// Connection flag: every foreign-key count is deferred to COMMIT.
constexpr uint32_t kFlagDeferForeignKeys = 0x02000000;

// The column mask bit of column `column` (columns past 31 share all bits).
uint32_t columnMaskBit(int column) { return column > 31 ? 0xffffffffu : uint32_t{1} << column; }

// The register of column `column` of `table` in the row block at `base`: the
// rowid for the integer key (or a negative column), else base + 1 + column.
int rowRegister(const Table* table, int base, int column) {
  if (column < 0 || column == table->integerKey) return base;
  return base + 1 + column;
}

// The child column that matches key column `i`: from `map` (parent-index
// order) when there is one, else the key's own single column.
int childColumnOf(const ForeignKey* key, const int* map, int i) {
  return map != nullptr ? map[i] : key->columns[i].childColumn;
}

bool deferringAll(const zorbel3* db) { return (db->flags & kFlagDeferForeignKeys) != 0; }

// True when a violation of `key` in this statement may halt at once: the key
// is immediate, nothing defers it, and the statement is a top-level one that
// writes a single row (so nothing it wrote earlier could still fix it).
bool haltsAtOnce(ParseContext* parse, const ForeignKey* key) {
  return key->deferred == 0 && !deferringAll(parse->db) && parse->outermost == nullptr &&
         parse->builder.isMultiWrite == 0;
}

// True when a child column of `key` is among the changed ones (the rowid
// counts for the integer key when `rowidChanged`).
bool childColumnsChanged(const Table* table, const ForeignKey* key, const int* changed,
                         bool rowidChanged) {
  for (int i = 0; i < key->columnCount; i++) {
    const int column = key->columns[i].childColumn;
    if (changed[column] >= 0) return true;
    if (column == table->integerKey && rowidChanged) return true;
  }
  return false;
}

// True when a parent column of `key` (a key referring to `table`) is among
// the changed ones: a column named by the key, or any primary-key column
// when the key names none.
bool parentColumnsChanged(const Table* table, const ForeignKey* key, const int* changed,
                          bool rowidChanged) {
  for (int i = 0; i < key->columnCount; i++) {
    const char* name = key->columns[i].parentColumn;
    for (int column = 0; column < table->columnCount; column++) {
      if (changed[column] < 0 && !(column == table->integerKey && rowidChanged)) continue;
      const Column* candidate = &table->columns[column];
      if (name != nullptr) {
        if (zorbel3_stricmp(candidate->name, name) == 0) return true;
      } else if ((candidate->flags & kColumnPrimaryKey) != 0) {
        return true;
      }
    }
  }
  return false;
}

void setIndexKeyInfo(ParseContext* parse, Index* index) {
  KeyInfo* keyInfo = zorbel3KeyInfoOfIndex(parse, index);
  if (keyInfo != nullptr) {
    zorbel3VdbeChangeP4(parse->vdbe, -1, reinterpret_cast<const char*>(keyInfo), P4_KEY_INFO);
  }
}

// Frees the column map zorbel3FkLocateIndex allocated when it goes out of
// scope.
struct ColumnMap {
  zorbel3* db;
  int* map = nullptr;
  ~ColumnMap() { zorbel3DbFree(db, map); }
};

// True while the program being compiled is the SET NULL action of `key`:
// its UPDATE of the children sets their key to NULL, which needs no parent.
// Bodies compile one inside the other, so the innermost one in progress is
// the newest record whose program is not finished yet.
bool compilingSetNullAction(ParseContext* parse, const ForeignKey* key) {
  ParseContext* top = parse->outermost != nullptr ? parse->outermost : parse;
  for (RowTriggerProgram* record = top->triggerPrograms; record != nullptr; record = record->next) {
    if (record->program == nullptr || record->program->ops != nullptr) continue;
    for (int which = 0; which < 2; which++) {
      if (record->trigger == key->actionTriggers[which] &&
          key->actions[which] == kForeignKeySetNull) {
        return true;
      }
    }
    return false;
  }
  return false;
}

// The lookup of the parent row of the child row at `base` (a row of
// key->child): when it is missing, the counter of `key` moves by
// `increment` (or, for an immediate key in a single-row statement, the
// statement halts at once). `index` is the parent key's index (null: the
// parent's rowid), `map` its column map, `cursor` the cursor to read the
// parent with. `ignore`: the authorizer hid a parent column; the parent
// then counts as missing.
void lookupParent(ParseContext* parse, int slot, Table* parent, Index* index, ForeignKey* key,
                  const int* map, int base, int increment, bool ignore, int cursor) {
  Vdbe* program = parse->vdbe;
  Table* child = key->child;
  const int ok = zorbel3VdbeMakeLabel(program);
  const int count = key->columnCount;

  // Nothing to resolve while no violation is outstanding.
  if (increment < 0) zorbel3VdbeAddOp2(program, OP_FkIfZero, key->deferred, ok);
  // A key with a NULL in it needs no parent.
  for (int i = 0; i < count; i++) {
    zorbel3VdbeAddOp2(program, OP_IsNull, rowRegister(child, base, childColumnOf(key, map, i)), ok);
  }

  if (!ignore) {
    if (index == nullptr) {
      // The parent key is the parent's rowid.
      const int value = zorbel3GetTempReg(parse);
      zorbel3VdbeAddOp2(program, OP_SCopy, rowRegister(child, base, childColumnOf(key, map, 0)),
                        value);
      // A value that is no integer names no row.
      const int notInteger = zorbel3VdbeAddOp2(program, OP_MustBeInt, value, 0);
      if (parent == child && increment == 1) {
        // A row that refers to itself is its own parent.
        zorbel3VdbeAddOp3(program, OP_Eq, base, ok, value);
        zorbel3VdbeChangeP5(program, CMP_NULL_EQ | CMP_JUMP_IF_NULL);
      }
      zorbel3OpenTable(parse, cursor, slot, parent, OP_OpenRead);
      const int missing = zorbel3VdbeAddOp3(program, OP_NotExists, cursor, 0, value);
      zorbel3VdbeAddOp2(program, OP_Goto, 0, ok);
      zorbel3VdbeJumpHere(program, missing);
      zorbel3VdbeJumpHere(program, notInteger);
      zorbel3ReleaseTempReg(parse, value);
    } else {
      const int values = zorbel3GetTempRange(parse, count);
      const int record = zorbel3GetTempReg(parse);
      zorbel3VdbeAddOp3(program, OP_OpenRead, cursor, index->rootPage, slot);
      setIndexKeyInfo(parse, index);
      for (int i = 0; i < count; i++) {
        zorbel3VdbeAddOp2(program, OP_Copy, rowRegister(child, base, childColumnOf(key, map, i)),
                          values + i);
      }
      if (parent == child && increment == 1) {
        // A row whose key equals its own parent-key columns refers to itself.
        const int lookup = zorbel3VdbeCurrentAddr(program) + count + 1;
        for (int i = 0; i < count; i++) {
          const int own = rowRegister(parent, base, index->columns[i]);
          zorbel3VdbeAddOp3(program, OP_Ne, rowRegister(child, base, childColumnOf(key, map, i)),
                            lookup, own);
          zorbel3VdbeChangeP5(program, CMP_JUMP_IF_NULL);
        }
        zorbel3VdbeAddOp2(program, OP_Goto, 0, ok);
      }
      zorbel3VdbeAddOp3(program, OP_MakeRecord, values, count, record);
      const char* affinity = zorbel3IndexAffinityStr(parse->db, index);
      if (affinity != nullptr) zorbel3VdbeChangeP4(program, -1, affinity, count);
      zorbel3VdbeAddOp4Int(program, OP_Found, cursor, ok, record, 0);
      zorbel3ReleaseTempReg(parse, record);
      zorbel3ReleaseTempRange(parse, values, count);
    }
  }

  // No parent row.
  if (haltsAtOnce(parse, key)) {
    // Nothing of the statement's single row is written yet: it fails now.
    zorbel3HaltConstraint(parse, ZORBEL_CONSTRAINT_FOREIGNKEY, kConflictAbort, nullptr, P4_NONE,
                          kConstraintForeignKey);
  } else {
    if (increment > 0 && key->deferred == 0) zorbel3NoteMayAbort(parse);
    zorbel3VdbeAddOp2(program, OP_FkCounter, key->deferred, increment);
  }
  zorbel3VdbeResolveLabel(program, ok);
  zorbel3VdbeAddOp1(program, OP_Close, cursor);
}

// A reference to column `column` of the row of `table` held in the block at
// `base`, with the column's affinity and collation (the rowid: integer
// affinity).
Expr* registerColumn(ParseContext* parse, Table* table, int base, int column) {
  zorbel3* db = parse->db;
  Expr* expr = zorbel3Expr(db, TK_REGISTER_REF, nullptr);
  if (expr == nullptr) return nullptr;
  if (column >= 0 && column != table->integerKey) {
    const Column* record = &table->columns[column];
    expr->table = base + 1 + column;
    expr->affinity = record->affinity;
    const char* collation = record->collation != nullptr ? record->collation : "BINARY";
    expr = zorbel3ExprAddCollateString(parse, expr, collation);
  } else {
    expr->table = base;
    expr->affinity = AFFINITY_INTEGER;
  }
  return expr;
}

// The scan of the children of the parent row at `base` (a row of `parent`):
// the counter of `key` moves by `increment` for every child row whose key
// equals the row's parent key. `children` is a one-item list naming
// key->child with its cursor; the WHERE loop uses an index on the child key
// when there is one.
void scanChildren(ParseContext* parse, SrcList* children, Table* parent, Index* index,
                  ForeignKey* key, const int* map, int base, int increment) {
  zorbel3* db = parse->db;
  Vdbe* program = parse->vdbe;
  Table* child = key->child;
  int skip = -1;
  // Nothing to resolve while no violation is outstanding.
  if (increment < 0) skip = zorbel3VdbeAddOp2(program, OP_FkIfZero, key->deferred, 0);

  // parent column = child column, for each column of the key; the parent's
  // affinity and collation apply.
  Expr* where = nullptr;
  for (int i = 0; i < key->columnCount; i++) {
    const int parentColumn = index != nullptr ? index->columns[i] : -1;
    Expr* left = registerColumn(parse, parent, base, parentColumn);
    Expr* right = zorbel3Expr(db, TK_IDENTIFIER, child->columns[childColumnOf(key, map, i)].name);
    where = zorbel3ExprAnd(db, where, zorbel3PExpr(parse, TK_EQUAL, left, right));
  }

  if (parent == child && increment > 0) {
    // The parent row is no child of itself, whatever its key.
    Expr* self;
    if (zorbel3HasRowid(parent)) {
      Expr* left = registerColumn(parse, parent, base, -1);
      Expr* right = zorbel3Expr(db, TK_COLUMN_REF, nullptr);
      if (right != nullptr) {
        right->table = children->items[0].cursor;
        right->column = -1;
        right->tableRecord = parent;
        right->affinity = AFFINITY_INTEGER;
      }
      self = zorbel3PExpr(parse, TK_NOT_EQUAL, left, right);
    } else {
      // The primary key identifies the row.
      Index* primaryKey = zorbel3PrimaryKeyIndex(parent);
      Expr* same = nullptr;
      for (int i = 0; primaryKey != nullptr && i < primaryKey->keyColumnCount; i++) {
        const int column = primaryKey->columns[i];
        Expr* left = registerColumn(parse, parent, base, column);
        Expr* right = zorbel3Expr(db, TK_IDENTIFIER, parent->columns[column].name);
        same = zorbel3ExprAnd(db, same, zorbel3PExpr(parse, TK_IS, left, right));
      }
      self = zorbel3PExpr(parse, TK_NOT, same, nullptr);
    }
    where = zorbel3ExprAnd(db, where, self);
  }

  NameScope scope{};
  scope.parse = parse;
  scope.from = children;
  if (!db->oomRaised && zorbel3ResolveExprNames(&scope, where) == 0) {
    WhereInfo* info = zorbel3WhereBegin(parse, children, where, nullptr, nullptr, 0, 0);
    if (increment > 0 && key->deferred == 0) zorbel3NoteMayAbort(parse);
    zorbel3VdbeAddOp2(program, OP_FkCounter, key->deferred, increment);
    if (info != nullptr) zorbel3WhereEnd(info);
  }
  zorbel3ExprDelete(db, where);
  if (skip >= 0) zorbel3VdbeJumpHere(program, skip);
}

// A one-item FROM list naming `table` (with a reference on it) and a fresh
// cursor; null when out of memory.
SrcList* singleTableList(ParseContext* parse, Table* table) {
  zorbel3* db = parse->db;
  SrcList* list = zorbel3SrcListAppend(db, nullptr, nullptr, nullptr);
  if (list == nullptr) return nullptr;
  SrcItem* item = &list->items[0];
  item->name = zorbel3DbStrDup(db, table->name);
  if (item->name == nullptr) {
    zorbel3SrcListDelete(db, list);
    return nullptr;
  }
  item->schema = table->schema;
  item->table = table;
  table->refCount++;
  item->cursor = zorbel3NewCursor(parse);
  return list;
}

// `table`.`column` of the trigger's old or new row: old.P or new.P.
Expr* rowColumn(ParseContext* parse, const char* which, const char* column) {
  zorbel3* db = parse->db;
  return zorbel3PExpr(parse, TK_DOT, zorbel3Expr(db, TK_IDENTIFIER, which),
                      zorbel3Expr(db, TK_IDENTIFIER, column));
}

// A one-item FROM list naming the table `name` as it is (no dequoting).
SrcList* namedTableList(zorbel3* db, const char* name) {
  const Token placeholder{"x", 1};
  SrcList* list = zorbel3SrcListAppend(db, nullptr, &placeholder, nullptr);
  if (list == nullptr) return nullptr;
  zorbel3DbFree(db, list->items[0].name);
  list->items[0].name = zorbel3DbStrDup(db, name);
  if (list->items[0].name == nullptr) {
    zorbel3SrcListDelete(db, list);
    return nullptr;
  }
  return list;
}

// Disables the connection's lookaside while it lives: an action trigger is
// cached in the catalog, which outlives the statement and may be shared.
class LookasideOff {
 public:
  explicit LookasideOff(zorbel3* db) : db_(db) { zorbel3LookasideDisable(db); }
  ~LookasideOff() { zorbel3LookasideEnable(db_); }
  LookasideOff(const LookasideOff&) = delete;
  LookasideOff& operator=(const LookasideOff&) = delete;

 private:
  zorbel3* db_;
};

// Builds the action of `key` (referring to `parent`) for DELETE or, with
// `isUpdate`, UPDATE of a parent row: a trigger on the parent with one step
// over the children whose key equals the old parent key (old.P = C for each
// column):
//   CASCADE on DELETE  DELETE FROM child WHERE ...
//   CASCADE on UPDATE  UPDATE child SET C = new.P WHERE ...
//   SET NULL           UPDATE child SET C = NULL WHERE ...
//   SET DEFAULT        UPDATE child SET C = <C's default, or NULL> WHERE ...
//   RESTRICT           SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed')
//                      FROM child WHERE ...
// For UPDATE the trigger runs only when the key really changes: WHEN NOT
// (old.P IS new.P AND ...). Null when out of memory or the parent key cannot
// be located (that error is recorded).
Trigger* buildActionTrigger(ParseContext* parse, Table* parent, ForeignKey* key, int action,
                            bool isUpdate) {
  zorbel3* db = parse->db;
  Index* index = nullptr;
  ColumnMap map{db};
  if (zorbel3FkLocateIndex(parse, parent, key, &index, &map.map) != 0) return nullptr;
  Table* child = key->child;
  LookasideOff lookasideOff(db);

  Expr* where = nullptr;
  Expr* unchanged = nullptr;
  ExprList* setList = nullptr;
  for (int i = 0; i < key->columnCount; i++) {
    const int parentColumn = index != nullptr ? index->columns[i] : parent->integerKey;
    const char* parentName = parent->columns[parentColumn].name;
    const Column* childColumn = &child->columns[childColumnOf(key, map.map, i)];
    // The old parent value on the left: its affinity and collation apply.
    where = zorbel3ExprAnd(db, where,
                           zorbel3PExpr(parse, TK_EQUAL, rowColumn(parse, "old", parentName),
                                        zorbel3Expr(db, TK_IDENTIFIER, childColumn->name)));
    if (isUpdate) {
      unchanged = zorbel3ExprAnd(db, unchanged,
                                 zorbel3PExpr(parse, TK_IS, rowColumn(parse, "old", parentName),
                                              rowColumn(parse, "new", parentName)));
    }
    if (action == kForeignKeyRestrict || (action == kForeignKeyCascade && !isUpdate)) continue;
    Expr* value;
    if (action == kForeignKeyCascade) {
      value = rowColumn(parse, "new", parentName);
    } else if (action == kForeignKeySetDefault && childColumn->defaultValue != nullptr) {
      value = zorbel3ExprDup(db, childColumn->defaultValue, 0);
    } else {
      value = zorbel3Expr(db, TK_NULL, nullptr);
    }
    setList = zorbel3ExprListAppend(db, setList, value);
    if (setList != nullptr) {
      ExprListItem* item = &setList->items[setList->count - 1];
      item->name = zorbel3DbStrDup(db, childColumn->name);
    }
  }

  TriggerStep* step = nullptr;
  const Token target{child->name, static_cast<unsigned>(std::strlen(child->name))};
  if (action == kForeignKeyRestrict) {
    Expr* raise = zorbel3Expr(db, TK_RAISE, "FOREIGN KEY constraint failed");
    if (raise != nullptr) raise->affinity = static_cast<char>(kConflictAbort);
    Select* select = zorbel3SelectNew(parse, zorbel3ExprListAppend(db, nullptr, raise),
                                      namedTableList(db, child->name), where, nullptr, nullptr,
                                      nullptr, 0, nullptr, nullptr);
    where = nullptr;
    step = zorbel3TriggerSelectStep(db, select);
  } else if (action == kForeignKeyCascade && !isUpdate) {
    step = zorbel3TriggerDeleteStep(db, &target, where);
    where = nullptr;
  } else {
    step = zorbel3TriggerUpdateStep(db, &target, setList, where, kConflictDefault);
    setList = nullptr;
    where = nullptr;
  }
  // The step's target is the child's name as it is, not dequoted.
  if (step != nullptr && step->target != nullptr) std::strcpy(step->target, child->name);

  auto* trigger = static_cast<Trigger*>(zorbel3DbMallocZero(db, sizeof(Trigger)));
  if (trigger != nullptr) {
    trigger->event = static_cast<uint8_t>(isUpdate ? TK_UPDATE : TK_DELETE);
    trigger->timing = kTriggerAfter;
    trigger->schema = parent->schema;
    trigger->tableSchema = parent->schema;
    trigger->steps = step;
    step = nullptr;
    if (trigger->steps != nullptr) trigger->steps->trigger = trigger;
    if (unchanged != nullptr) {
      trigger->when = zorbel3PExpr(parse, TK_NOT, unchanged, nullptr);
      unchanged = nullptr;
    }
  }
  zorbel3ExprDelete(db, unchanged);
  zorbel3DeleteTriggerStep(db, step);
  if (trigger == nullptr || db->oomRaised || trigger->steps == nullptr ||
      (isUpdate && trigger->when == nullptr)) {
    zorbel3DeleteTrigger(db, trigger);
    return nullptr;
  }
  return trigger;
}

// The action trigger of `key` for this statement (built on first use and
// cached in the key), or null when the key's action is NO ACTION, or
// RESTRICT while PRAGMA defer_foreign_keys is on.
Trigger* actionTrigger(ParseContext* parse, Table* parent, ForeignKey* key, bool isUpdate) {
  const int which = isUpdate ? 1 : 0;
  const int action = key->actions[which];
  if (action == kForeignKeyNoAction) return nullptr;
  if (action == kForeignKeyRestrict && deferringAll(parse->db)) return nullptr;
  if (key->actionTriggers[which] == nullptr) {
    key->actionTriggers[which] = buildActionTrigger(parse, parent, key, action, isUpdate);
  }
  return key->actionTriggers[which];
}

}  // namespace

ForeignKey* zorbel3FkReferences(const Table* table) {
  return static_cast<ForeignKey*>(zorbel3HashFind(&table->schema->foreignKeys, table->name));
}

int zorbel3FkLocateIndex(ParseContext* parse, Table* parent, ForeignKey* key, Index** indexOut,
                         int** mapOut) {
  *indexOut = nullptr;
  if (mapOut != nullptr) *mapOut = nullptr;
  const int count = key->columnCount;
  const char* firstName = key->columns[0].parentColumn;

  // A one-column key on the parent's INTEGER PRIMARY KEY needs no index.
  if (count == 1 && parent->integerKey >= 0 &&
      (firstName == nullptr ||
       zorbel3_stricmp(parent->columns[parent->integerKey].name, firstName) == 0)) {
    return 0;
  }

  int* map = nullptr;
  if (count > 1 && mapOut != nullptr) {
    map = static_cast<int*>(zorbel3DbMallocRawNN(parse->db, sizeof(int) * count));
    if (map == nullptr) return 1;
  }
  Index* found = nullptr;
  for (Index* index = parent->indexes; index != nullptr && found == nullptr; index = index->next) {
    if (index->keyColumnCount != count || index->onError == 0 || index->partialWhere != nullptr) {
      continue;
    }
    if (firstName == nullptr) {
      // The key names no columns: it refers to the primary key.
      if (!zorbel3IsPrimaryKeyIndex(index)) continue;
      if (map != nullptr) {
        for (int i = 0; i < count; i++) map[i] = key->columns[i].childColumn;
      }
      found = index;
      break;
    }
    // Every index column must be a named parent column (in any order) with
    // the column's own collation.
    int i = 0;
    for (; i < count; i++) {
      const int column = index->columns[i];
      if (column < 0) break;
      const Column* record = &parent->columns[column];
      const char* collation = record->collation != nullptr ? record->collation : "BINARY";
      const char* indexCollation =
          index->collations[i] != nullptr ? index->collations[i] : "BINARY";
      if (zorbel3_stricmp(indexCollation, collation) != 0) break;
      int j = 0;
      for (; j < count; j++) {
        if (zorbel3_stricmp(key->columns[j].parentColumn, record->name) == 0) {
          if (map != nullptr) map[i] = key->columns[j].childColumn;
          break;
        }
      }
      if (j == count) break;
    }
    if (i == count) found = index;
  }

  if (found == nullptr) {
    if (parse->disableTriggers == 0) {
      zorbel3ErrorMsg(parse, "foreign key mismatch - \"%w\" referencing \"%w\"", key->child->name,
                      key->parentTable);
    }
    zorbel3DbFree(parse->db, map);
    return 1;
  }
  *indexOut = found;
  if (mapOut != nullptr) *mapOut = map;
  return 0;
}

void zorbel3FkCheck(ParseContext* parse, Table* table, int oldRow, int newRow, const int* changed,
                    bool keyChanged) {
  zorbel3* db = parse->db;
  if ((db->flags & kFlagForeignKeys) == 0 || zorbel3IsVirtual(table)) return;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  const int slot = changeTableSlot(db, table);
  const char* database = db->dbs[slot].name;

  // The table as a child: its row needs a parent. The keys that halt at
  // once go first: a single-row statement has no statement journal, so a
  // halt after a deferred key had counted the row would leave that count
  // behind for a row that was never written.
  for (int pass = 0; pass < 2; pass++) {
    for (ForeignKey* key = table->foreignKeys; key != nullptr; key = key->nextOfChild) {
      if (haltsAtOnce(parse, key) != (pass == 0)) continue;
      if (changed != nullptr && zorbel3_stricmp(table->name, key->parentTable) != 0 &&
          !childColumnsChanged(table, key, changed, keyChanged)) {
        continue;
      }
      // The drop check finds tables without reporting them: a missing parent
      // is an empty one there.
      Table* parent = parse->disableTriggers != 0
                          ? zorbel3FindTable(db, key->parentTable, database)
                          : zorbel3LocateTable(parse, 0, key->parentTable, database);
      Index* index = nullptr;
      ColumnMap map{db};
      if (parent == nullptr || zorbel3FkLocateIndex(parse, parent, key, &index, &map.map) != 0) {
        if (parse->disableTriggers == 0 || db->oomRaised) return;
        if (parent == nullptr && oldRow != 0 && key->deferred != 0) {
          // Each old row with a complete key was an outstanding deferred
          // violation. An immediate key's rows were never counted in this
          // statement: counting them down would leave the statement's count
          // below zero and fail the drop for nothing.
          const int done = zorbel3VdbeMakeLabel(program);
          for (int i = 0; i < key->columnCount; i++) {
            zorbel3VdbeAddOp2(program, OP_IsNull,
                              rowRegister(table, oldRow, key->columns[i].childColumn), done);
          }
          zorbel3VdbeAddOp2(program, OP_FkCounter, key->deferred, -1);
          zorbel3VdbeResolveLabel(program, done);
        }
        continue;
      }

      bool ignore = false;
      if (db->authCallback != nullptr) {
        for (int i = 0; i < key->columnCount; i++) {
          const int parentColumn = index != nullptr ? index->columns[i] : parent->integerKey;
          if (parentColumn < 0) continue;
          const int answer =
              zorbel3AuthReadCol(parse, parent->name, parent->columns[parentColumn].name, slot);
          ignore = ignore || answer == ZORBEL_IGNORE;
        }
      }

      zorbel3TableLock(parse, slot, parent->rootPage, 0, parent->name);
      const int cursor = zorbel3NewCursor(parse);
      if (oldRow != 0) {
        lookupParent(parse, slot, parent, index, key, map.map, oldRow, -1, ignore, cursor);
      }
      if (newRow != 0 && !compilingSetNullAction(parse, key)) {
        lookupParent(parse, slot, parent, index, key, map.map, newRow, 1, ignore, cursor);
      }
    }
  }

  // The table as a parent: its row's children need it.
  for (ForeignKey* key = zorbel3FkReferences(table); key != nullptr; key = key->nextSameParent) {
    if (changed != nullptr && !parentColumnsChanged(table, key, changed, keyChanged)) continue;
    // Inserting one parent row in a single-row statement can neither cause
    // nor resolve an immediate violation.
    if (haltsAtOnce(parse, key)) continue;
    Index* index = nullptr;
    ColumnMap map{db};
    if (zorbel3FkLocateIndex(parse, table, key, &index, &map.map) != 0) {
      if (parse->disableTriggers == 0 || db->oomRaised) return;
      continue;
    }
    SrcList* children = singleTableList(parse, key->child);
    if (children == nullptr) return;
    if (newRow != 0) scanChildren(parse, children, table, index, key, map.map, newRow, -1);
    if (oldRow != 0) {
      scanChildren(parse, children, table, index, key, map.map, oldRow, 1);
      // CASCADE and SET NULL actions resolve what the scan counted before
      // the statement ends.
      const int action = key->actions[changed != nullptr ? 1 : 0];
      if (key->deferred == 0 && action != kForeignKeyCascade && action != kForeignKeySetNull) {
        zorbel3NoteMayAbort(parse);
      }
    }
    zorbel3SrcListDelete(db, children);
  }
}

bool zorbel3FkRequired(ParseContext* parse, Table* table, const int* changed, bool keyChanged) {
  if ((parse->db->flags & kFlagForeignKeys) == 0 || zorbel3IsVirtual(table)) return false;
  if (changed == nullptr) {
    return table->foreignKeys != nullptr || zorbel3FkReferences(table) != nullptr;
  }
  for (ForeignKey* key = table->foreignKeys; key != nullptr; key = key->nextOfChild) {
    if (childColumnsChanged(table, key, changed, keyChanged)) return true;
  }
  for (ForeignKey* key = zorbel3FkReferences(table); key != nullptr; key = key->nextSameParent) {
    if (parentColumnsChanged(table, key, changed, keyChanged)) return true;
  }
  return false;
}

uint32_t zorbel3FkOldmask(ParseContext* parse, Table* table) {
  if ((parse->db->flags & kFlagForeignKeys) == 0) return 0;
  uint32_t mask = 0;
  for (ForeignKey* key = table->foreignKeys; key != nullptr; key = key->nextOfChild) {
    for (int i = 0; i < key->columnCount; i++) mask |= columnMaskBit(key->columns[i].childColumn);
  }
  for (ForeignKey* key = zorbel3FkReferences(table); key != nullptr; key = key->nextSameParent) {
    Index* index = nullptr;
    zorbel::ignoreResult(zorbel3FkLocateIndex(parse, table, key, &index, nullptr));
    if (index == nullptr) continue;  // the rowid is always at hand
    for (int i = 0; i < index->keyColumnCount; i++) {
      if (index->columns[i] >= 0) mask |= columnMaskBit(index->columns[i]);
    }
    // The scan of a self-referencing WITHOUT ROWID table tells the row from
    // its children by its primary key.
    if (key->child == table && !zorbel3HasRowid(table)) {
      if (Index* primaryKey = zorbel3PrimaryKeyIndex(table); primaryKey != nullptr) {
        for (int i = 0; i < primaryKey->keyColumnCount; i++) {
          mask |= columnMaskBit(primaryKey->columns[i]);
        }
      }
    }
  }
  return mask;
}

void zorbel3FkActions(ParseContext* parse, Table* table, ExprList* changes, int oldRow,
                      const int* changed, bool keyChanged) {
  if ((parse->db->flags & kFlagForeignKeys) == 0) return;
  for (ForeignKey* key = zorbel3FkReferences(table); key != nullptr; key = key->nextSameParent) {
    if (changes != nullptr && !parentColumnsChanged(table, key, changed, keyChanged)) continue;
    Trigger* action = actionTrigger(parse, table, key, changes != nullptr);
    if (action != nullptr) {
      zorbel3CodeRowTriggerDirect(parse, action, table, oldRow, kConflictAbort, 0);
    }
    // A failed allocation may have cleared the catalog the key list lives in
    // (the child tables hold no reference of this statement).
    if (parse->errorCount > 0 || parse->db->oomRaised) return;
  }
}

void zorbel3FkDropTable(ParseContext* parse, SrcList* name, Table* table) {
  zorbel3* db = parse->db;
  if ((db->flags & kFlagForeignKeys) == 0 || zorbel3IsVirtual(table) || zorbel3IsView(table)) {
    return;
  }
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  int skip = 0;
  if (zorbel3FkReferences(table) == nullptr) {
    // Only a child: the drop can resolve deferred violations, never cause
    // one, and there is nothing to do unless some are outstanding.
    ForeignKey* key = table->foreignKeys;
    while (key != nullptr && key->deferred == 0 && !deferringAll(db)) key = key->nextOfChild;
    if (key == nullptr) return;
    skip = zorbel3VdbeMakeLabel(program);
    zorbel3VdbeAddOp2(program, OP_FkIfZero, 1, skip);
  }
  // Deleting every row runs the checks of both sides for each of them,
  // without firing triggers and with missing parents counting as empty.
  SrcList* copy = zorbel3SrcListDup(db, name, 0);
  parse->disableTriggers = 1;
  zorbel3DeleteFrom(parse, copy, nullptr);
  parse->disableTriggers = 0;
  if (!deferringAll(db)) {
    zorbel3VdbeAddOp2(program, OP_FkIfZero, 0, zorbel3VdbeCurrentAddr(program) + 2);
    zorbel3HaltConstraint(parse, ZORBEL_CONSTRAINT_FOREIGNKEY, kConflictAbort, nullptr, P4_NONE,
                          kConstraintForeignKey);
  }
  if (skip != 0) zorbel3VdbeResolveLabel(program, skip);
}
