// The pragmas that report on the catalog and the connection: table_info,
// index_list, index_info and index_xinfo, foreign_key_list, stats,
// database_list, collation_list and compile_options. Each emits its rows as
// constants while the statement is prepared: the catalog it describes is the
// one the statement was compiled against.
//
// A name that finds no table or index is no error: the report is empty.
#include "zorbel3/admin/admin_int.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/paging/paging.h"

namespace {

// The name of a foreign-key action as the report shows it.
const char* actionName(int action) {
  switch (action) {
    case kForeignKeySetNull:
      return "SET NULL";
    case kForeignKeySetDefault:
      return "SET DEFAULT";
    case kForeignKeyCascade:
      return "CASCADE";
    case kForeignKeyRestrict:
      return "RESTRICT";
    default:
      return "NO ACTION";
  }
}

// Loads the 64-bit `value` into register `reg`.
void loadInt64(Vdbe* program, int reg, int64_t value) {
  zorbel3VdbeAddOp4Dup8(program, OP_Int64, 0, reg, 0, &value, P4_INT64_VALUE);
}

// The position (1-based) of column `column` in the primary key of `table`:
// 0 for a column outside it, 1 when the key has no index of its own (an
// INTEGER PRIMARY KEY).
int primaryKeyPosition(Table* table, Index* primaryKey, int column) {
  if ((table->columns[column].flags & kColumnPrimaryKey) == 0) return 0;
  if (primaryKey == nullptr) return 1;
  int position = 1;
  while (position <= primaryKey->keyColumnCount && primaryKey->columns[position - 1] != column) {
    position++;
  }
  return position;
}

}  // namespace

void pragmaTableInfo(PragmaRun* run) {
  if (run->value == nullptr) return;
  ParseContext* parse = run->parse;
  Table* table = zorbel3LocateTable(parse, kLocateNoError, run->value, run->database);
  if (table == nullptr) return;
  Vdbe* program = run->program;
  pragmaUseRegisters(run, 6);
  // A view's columns are known once its SELECT has been resolved.
  if (zorbel3ViewGetColumnNames(parse, table) != 0) return;
  Index* primaryKey = zorbel3PrimaryKeyIndex(table);
  int shown = 0;
  for (int i = 0; i < table->columnCount; i++) {
    const Column* column = &table->columns[i];
    if ((column->flags & kColumnHidden) != 0) continue;
    const char* defaultText =
        column->defaultValue != nullptr ? column->defaultValue->u.token : nullptr;
    zorbel3VdbeMultiLoad(program, 1, "issisi", shown++, column->name, zorbel3ColumnType(column, ""),
                         column->notNull != 0 ? 1 : 0, defaultText,
                         primaryKeyPosition(table, primaryKey, i));
    zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 6);
  }
}

void pragmaIndexList(PragmaRun* run) {
  if (run->value == nullptr) return;
  Table* table = zorbel3FindTable(run->db, run->value, run->database);
  if (table == nullptr) return;
  Vdbe* program = run->program;
  pragmaUseRegisters(run, 5);
  static const char* const kOrigins[] = {"c", "u", "pk"};
  int seq = 0;
  for (Index* index = table->indexes; index != nullptr; index = index->next) {
    zorbel3VdbeMultiLoad(program, 1, "isisi", seq++, index->name, index->onError != 0 ? 1 : 0,
                         kOrigins[index->kind <= 2 ? index->kind : 0],
                         index->partialWhere != nullptr ? 1 : 0);
    zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 5);
  }
}

void pragmaIndexInfo(PragmaRun* run) {
  if (run->value == nullptr) return;
  Index* index = zorbel3FindIndex(run->db, run->value, run->database);
  if (index == nullptr) return;
  Vdbe* program = run->program;
  const bool extended = run->pragma->argument != 0;
  const int columns = extended ? 6 : 3;
  pragmaUseRegisters(run, columns);
  Table* table = index->table;
  const int count = extended ? index->columnCount : index->keyColumnCount;
  for (int i = 0; i < count; i++) {
    const int column = index->columns[i];
    zorbel3VdbeMultiLoad(program, 1, "iis", i, column,
                         column >= 0 ? table->columns[column].name : nullptr);
    if (extended) {
      zorbel3VdbeMultiLoad(program, 4, "isi", index->sortOrders[i], index->collations[i],
                           i < index->keyColumnCount ? 1 : 0);
    }
    zorbel3VdbeAddOp2(program, OP_ResultRow, 1, columns);
  }
}

void pragmaForeignKeyList(PragmaRun* run) {
  if (run->value == nullptr) return;
  Table* table = zorbel3FindTable(run->db, run->value, run->database);
  if (table == nullptr) return;
  Vdbe* program = run->program;
  pragmaUseRegisters(run, 8);
  int id = 0;
  for (ForeignKey* key = table->foreignKeys; key != nullptr; key = key->nextOfChild, id++) {
    for (int j = 0; j < key->columnCount; j++) {
      const ForeignKeyColumn& column = key->columns[j];
      zorbel3VdbeMultiLoad(program, 1, "iissssss", id, j, key->parentTable,
                           table->columns[column.childColumn].name, column.parentColumn,
                           actionName(key->actions[1]), actionName(key->actions[0]), "NONE");
      zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 8);
    }
  }
}

void pragmaStats(PragmaRun* run) {
  Vdbe* program = run->program;
  pragmaUseRegisters(run, 4);
  zorbel3CodeVerifySchema(run->parse, run->slot);
  const Schema* schema = run->db->dbs[run->slot].schema;
  for (HashElem* element = zorbel3HashFirst(&schema->tables); element != nullptr;
       element = zorbel3HashNext(element)) {
    auto* table = static_cast<Table*>(zorbel3HashData(element));
    zorbel3VdbeMultiLoad(program, 1, "s", table->name);
    zorbel3VdbeAddOp2(program, OP_Null, 0, 2);
    loadInt64(program, 3, static_cast<int64_t>(zorbel3LogEstToInt(table->rowSizeEstimate)));
    loadInt64(program, 4, static_cast<int64_t>(zorbel3LogEstToInt(table->rowEstimate)));
    zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 4);
    // The index rows keep the table's name in the first column.
    for (Index* index = table->indexes; index != nullptr; index = index->next) {
      zorbel3VdbeMultiLoad(program, 2, "s", index->name);
      loadInt64(program, 3, static_cast<int64_t>(zorbel3LogEstToInt(index->rowSizeEstimate)));
      loadInt64(program, 4, static_cast<int64_t>(zorbel3LogEstToInt(index->rowEstimates[0])));
      zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 4);
    }
  }
}

void pragmaDatabaseList(PragmaRun* run) {
  zorbel3* db = run->db;
  Vdbe* program = run->program;
  pragmaUseRegisters(run, 3);
  for (int i = 0; i < db->dbCount; i++) {
    Btree* btree = db->dbs[i].btree;
    if (btree == nullptr) continue;
    // A database without a file of its own (in memory, temporary) shows "".
    Pager* pager = zorbel3BtreePager(btree);
    const char* file =
        zorbel3PagerIsMemdb(pager) || zorbel3PagerIsTemp(pager) ? "" : zorbel3PagerFilename(pager);
    zorbel3VdbeMultiLoad(program, 1, "iss", i, db->dbs[i].name, file != nullptr ? file : "");
    zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 3);
  }
}

void pragmaCollationList(PragmaRun* run) {
  Vdbe* program = run->program;
  pragmaUseRegisters(run, 2);
  int seq = 0;
  for (HashElem* element = zorbel3HashFirst(&run->db->collations); element != nullptr;
       element = zorbel3HashNext(element)) {
    const auto* collation = static_cast<const CollSeq*>(zorbel3HashData(element));
    zorbel3VdbeMultiLoad(program, 1, "is", seq++, collation->name);
    zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 2);
  }
}

void pragmaCompileOptions(PragmaRun* run) {
  Vdbe* program = run->program;
  for (int i = 0; const char* option = zorbel3_compileoption_get(i); i++) {
    zorbel3VdbeLoadString(program, 1, option);
    zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 1);
  }
  // The list never changes: the statement may run again.
  program->runOnlyOnce = 0;
}
