// ALTER TABLE ... RENAME TO and ALTER TABLE ... ADD COLUMN.
//
// Neither touches a table's rows. RENAME rewrites the stored CREATE texts of
// the table, its indexes and its triggers (and, with foreign keys enforced,
// the REFERENCES clauses of its child tables) with UPDATE statements on the
// catalog table, through the rename functions of alter_functions.cc. ADD
// COLUMN splices the new column's definition into the stored CREATE TABLE
// text; rows written before it read the column's default, since a record
// shorter than its table reads its missing columns as their defaults.
//
// Both end by dropping the affected objects from the in-memory catalog and
// reading their rows again (reloadTableSchema), all inside the statement's
// write transaction: a failure or a power cut before the commit leaves the
// stored catalog as it was, and the schema cookie change makes every other
// connection read the new one.
#include <cstring>
#include <optional>

#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/utf.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"

namespace {

// Connection flag: foreign keys are enforced.
constexpr uint32_t kFlagForeignKeys = 0x00080000;

// The working table of ADD COLUMN is named with this prefix and the real
// table's name.
constexpr char kAlterTablePrefix[] = "zorbel_altertab_";
constexpr int kAlterTablePrefixBytes = sizeof(kAlterTablePrefix) - 1;
static_assert(kAlterTablePrefixBytes == 16);

// Its column array grows in steps of this many columns, as the column
// builder expects of every table under construction.
constexpr int kColumnStep = 8;

// The file-format meta value (2) that a table with an added column needs at
// least.
constexpr int kAddColumnFormat = 3;

// Refuses the tables of the engine itself ("zorbel_..."): 1 after recording
// "table %s may not be altered", else 0.
int isSystemTable(ParseContext* parse, const char* name) {
  if (std::strlen(name) >= 7 && zorbel3_strnicmp(name, "zorbel_", 7) == 0) {
    zorbel3ErrorMsg(parse, "table %s may not be altered", name);
    return 1;
  }
  return 0;
}

// `where` (a condition, or null) extended by "name=<name>" with OR. Takes
// over `where`; null when out of memory.
char* whereOrName(zorbel3* db, char* where, const char* name) {
  char* extended = where == nullptr ? zorbel3MPrintf(db, "name=%Q", name)
                                    : zorbel3MPrintf(db, "%s OR name=%Q", where, name);
  zorbel3DbFree(db, where);
  return extended;
}

// Calls `visit(trigger)` for every trigger of the temporary database that
// fires on `table` of another database.
template <typename Visit>
void forEachTempTrigger(zorbel3* db, const Table* table, Visit visit) {
  Schema* temp = db->dbs[1].schema;
  if (temp == nullptr || table->schema == temp) return;
  for (HashElem* elem = zorbel3HashFirst(&temp->triggers); elem != nullptr;
       elem = zorbel3HashNext(elem)) {
    auto* trigger = static_cast<Trigger*>(zorbel3HashData(elem));
    if (trigger->tableSchema == table->schema &&
        zorbel3_stricmp(trigger->table, table->name) == 0) {
      visit(trigger);
    }
  }
}

// The condition selecting the catalog rows of the temporary triggers on
// `table` ("type='trigger' AND (name=... OR ...)"), or null when it has none.
char* whereTempTriggers(ParseContext* parse, const Table* table) {
  zorbel3* db = parse->db;
  char* names = nullptr;
  bool failed = false;
  forEachTempTrigger(db, table, [&](const Trigger* trigger) {
    if (failed) return;
    names = whereOrName(db, names, trigger->name);
    failed = names == nullptr;
  });
  if (names == nullptr) return nullptr;
  char* where = zorbel3MPrintf(db, "type='trigger' AND (%s)", names);
  zorbel3DbFree(db, names);
  return where;
}

// The condition selecting the catalog rows of the tables whose foreign keys
// refer to `table` by name, or null when there are none.
char* whereForeignKeys(ParseContext* parse, const Table* table) {
  zorbel3* db = parse->db;
  char* where = nullptr;
  auto* first = static_cast<ForeignKey*>(zorbel3HashFind(&table->schema->foreignKeys, table->name));
  for (ForeignKey* key = first; key != nullptr; key = key->nextSameParent) {
    where = whereOrName(db, where, key->child->name);
    if (where == nullptr) return nullptr;
  }
  return where;
}

// Emits the code that drops `table` and its triggers from the in-memory
// catalog and reads their catalog rows again, under the table name `name`.
void reloadTableSchema(ParseContext* parse, Table* table, const char* name) {
  zorbel3* db = parse->db;
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  const int slot = zorbel3SchemaToIndex(db, table->schema);
  for (Trigger* trigger = table->triggers; trigger != nullptr; trigger = trigger->next) {
    zorbel::ignoreResult(zorbel3VdbeAddOp4(program, OP_DropTrigger,
                                           zorbel3SchemaToIndex(db, trigger->schema), 0, 0,
                                           trigger->name, 0));
  }
  forEachTempTrigger(db, table, [&](const Trigger* trigger) {
    zorbel::ignoreResult(zorbel3VdbeAddOp4(program, OP_DropTrigger, 1, 0, 0, trigger->name, 0));
  });
  zorbel::ignoreResult(zorbel3VdbeAddOp4(program, OP_DropTable, slot, 0, 0, table->name, 0));
  char* where = zorbel3MPrintf(db, "tbl_name=%Q", name);
  if (where == nullptr) return;
  zorbel3VdbeAddParseSchemaOp(program, slot, where);
  if (char* temp = whereTempTriggers(parse, table); temp != nullptr) {
    zorbel3VdbeAddParseSchemaOp(program, 1, temp);
  }
}

// Sets the connection's prefer-built-in flag for the rest of a builder and
// gives it back its earlier value when the builder returns (the other flags
// are left as they are then).
class PreferBuiltins {
 public:
  explicit PreferBuiltins(zorbel3* db) : db_(db), wasSet_((db->flags & kFlagPreferBuiltin) != 0) {
    db->flags |= kFlagPreferBuiltin;
  }
  PreferBuiltins(const PreferBuiltins&) = delete;
  PreferBuiltins& operator=(const PreferBuiltins&) = delete;
  ~PreferBuiltins() {
    if (!wasSet_) db_->flags &= ~kFlagPreferBuiltin;
  }

 private:
  zorbel3* db_;
  bool wasSet_;
};

// A copy of `column` for the working table: the name (with its declared
// type, which shares its allocation) and the settings, without default or
// collation. Returns false when out of memory.
bool copyColumn(zorbel3* db, const Column& column, Column* copy) {
  *copy = column;
  copy->defaultValue = nullptr;
  copy->collation = nullptr;
  size_t bytes = std::strlen(column.name) + 1;
  if ((column.flags & kColumnHasType) != 0) bytes += std::strlen(column.name + bytes) + 1;
  copy->name = static_cast<char*>(zorbel3DbMallocRaw(db, bytes));
  if (copy->name == nullptr) return false;
  std::memcpy(copy->name, column.name, bytes);
  return true;
}

}  // namespace

void zorbel3AlterRenameTable(ParseContext* parse, SrcList* source, const Token* newName) {
  zorbel3* db = parse->db;
  std::optional<PreferBuiltins> preferBuiltins;
  char* name = nullptr;
  do {
    if (db->oomRaised || source == nullptr || source->count < 1) break;
    Table* table = zorbel3LocateTableItem(parse, 0, &source->items[0]);
    if (table == nullptr) break;
    const int slot = zorbel3SchemaToIndex(db, table->schema);
    const char* database = db->dbs[slot].name;
    // The nested statements call the rename functions: never a caller's
    // function of the same name.
    preferBuiltins.emplace(db);
    name = zorbel3NameFromToken(db, newName);
    if (name == nullptr) break;

    if (zorbel3FindTable(db, name, database) != nullptr ||
        zorbel3FindIndex(db, name, database) != nullptr) {
      zorbel3ErrorMsg(parse, "there is already another table or index with this name: %s", name);
      break;
    }
    if (isSystemTable(parse, table->name) != 0) break;
    if (zorbel3CheckObjectName(parse, name) != 0) break;
    if (zorbel3IsView(table)) {
      zorbel3ErrorMsg(parse, "view %s may not be altered", table->name);
      break;
    }
    if (zorbel3AuthCheck(parse, ZORBEL_ALTER_TABLE, database, table->name, nullptr) != ZORBEL_OK) {
      break;
    }
    if (zorbel3ViewGetColumnNames(parse, table) != 0) break;
    Vdbe* program = zorbel3GetVdbe(parse);
    if (program == nullptr) break;
    // TODO: a virtual table whose module has a rename method is renamed by
    // the module too (VRename, with a statement journal) once virtual-table
    // modules exist; until then a virtual table is renamed in the catalog
    // only, as one whose module has no rename method.
    zorbel3BeginWriteOperation(parse, 0, slot);
    zorbel3ChangeCookie(parse, slot);

    const int oldLength = zorbel3Utf8CharLen(table->name, -1);
    const char* master = zorbel3MasterName(slot);
    const bool foreignKeys = (db->flags & kFlagForeignKeys) != 0;
    if (foreignKeys) {
      if (char* where = whereForeignKeys(parse, table); where != nullptr) {
        zorbel3NestedParse(parse,
                           "UPDATE \"%w\".%s SET sql = zorbel_rename_parent(sql, %Q, %Q) WHERE %s;",
                           database, master, table->name, name, where);
        zorbel3DbFree(db, where);
      }
    }
    // The table, its constraint indexes (which keep their number and take
    // the new name) and its triggers.
    zorbel3NestedParse(
        parse,
        "UPDATE %Q.%s SET sql = CASE WHEN type = 'trigger' THEN zorbel_rename_trigger(sql, %Q)"
        "ELSE zorbel_rename_table(sql, %Q) END, tbl_name = %Q, name = CASE WHEN type='table' "
        "THEN %Q WHEN name LIKE 'zorbel_autoindex%%' AND type='index' THEN 'zorbel_autoindex_' "
        "|| %Q || substr(name,%d+18) ELSE name END WHERE tbl_name=%Q COLLATE nocase AND "
        "(type='table' OR type='index' OR type='trigger');",
        database, master, name, name, name, name, name, oldLength, table->name);
    if (zorbel3FindTable(db, "zorbel_sequence", database) != nullptr) {
      zorbel3NestedParse(parse, "UPDATE \"%w\".zorbel_sequence set name = %Q WHERE name = %Q",
                         database, name, table->name);
    }
    if (slot != 1) {
      if (char* where = whereTempTriggers(parse, table); where != nullptr) {
        zorbel3NestedParse(parse,
                           "UPDATE zorbel_temp_master SET sql = zorbel_rename_trigger(sql, %Q), "
                           "tbl_name = %Q WHERE %s;",
                           name, name, where);
        zorbel3DbFree(db, where);
      }
    }
    if (foreignKeys) {
      auto* first =
          static_cast<ForeignKey*>(zorbel3HashFind(&table->schema->foreignKeys, table->name));
      for (ForeignKey* key = first; key != nullptr; key = key->nextSameParent) {
        if (key->child != table) reloadTableSchema(parse, key->child, key->child->name);
      }
    }
    reloadTableSchema(parse, table, name);
  } while (false);
  zorbel3SrcListDelete(db, source);
  zorbel3DbFree(db, name);
}

void zorbel3AlterBeginAddColumn(ParseContext* parse, SrcList* source) {
  zorbel3* db = parse->db;
  do {
    if (db->oomRaised || source == nullptr || source->count < 1) break;
    Table* table = zorbel3LocateTableItem(parse, 0, &source->items[0]);
    if (table == nullptr) break;
    if (zorbel3IsVirtual(table)) {
      zorbel3ErrorMsg(parse, "virtual tables may not be altered");
      break;
    }
    if (zorbel3IsView(table)) {
      zorbel3ErrorMsg(parse, "Cannot add a column to a view");
      break;
    }
    if (isSystemTable(parse, table->name) != 0) break;
    const int slot = zorbel3SchemaToIndex(db, table->schema);

    // The working copy: the ordinary column builders add the new column to
    // it, and it is freed with the parse.
    auto* copy = static_cast<Table*>(zorbel3DbMallocZero(db, sizeof(Table)));
    if (copy == nullptr) break;
    parse->newTable = copy;
    copy->refCount = 1;
    copy->integerKey = -1;
    copy->schema = db->dbs[slot].schema;
    copy->addColumnOffset = table->addColumnOffset;
    copy->rowEstimate = table->rowEstimate;
    copy->name = zorbel3MPrintf(db, "%s%s", kAlterTablePrefix, table->name);
    const int capacity = ((table->columnCount - 1) / kColumnStep) * kColumnStep + kColumnStep;
    copy->columns = static_cast<Column*>(
        zorbel3DbMallocZero(db, static_cast<uint64_t>(capacity) * sizeof(Column)));
    if (copy->name == nullptr || copy->columns == nullptr) break;
    for (int i = 0; i < table->columnCount; i++) {
      if (!copyColumn(db, table->columns[i], &copy->columns[i])) break;
      copy->columnCount++;
    }
    if (copy->columnCount < table->columnCount) break;
    zorbel3BeginWriteOperation(parse, 0, slot);
    zorbel3ChangeCookie(parse, slot);
  } while (false);
  zorbel3SrcListDelete(db, source);
}

void zorbel3AlterFinishAddColumn(ParseContext* parse, const Token* definition) {
  zorbel3* db = parse->db;
  Table* copy = parse->newTable;
  if (parse->errorCount > 0 || db->oomRaised || copy == nullptr || copy->columnCount < 1) return;
  const int slot = zorbel3SchemaToIndex(db, copy->schema);
  const char* database = db->dbs[slot].name;
  const char* tableName = copy->name + kAlterTablePrefixBytes;
  Table* table = zorbel3FindTable(db, tableName, database);
  if (table == nullptr) return;
  if (zorbel3AuthCheck(parse, ZORBEL_ALTER_TABLE, database, table->name, nullptr) != ZORBEL_OK) {
    return;
  }

  const Column* column = &copy->columns[copy->columnCount - 1];
  const Expr* defaultValue = column->defaultValue;
  // DEFAULT NULL is no default. The column keeps its default under a SPAN
  // node holding the text as written.
  if (defaultValue != nullptr) {
    const Expr* literal = defaultValue->op == TK_SPAN ? defaultValue->left : defaultValue;
    if (literal == nullptr || literal->op == TK_NULL) defaultValue = nullptr;
  }
  if ((column->flags & kColumnPrimaryKey) != 0) {
    zorbel3ErrorMsg(parse, "Cannot add a PRIMARY KEY column");
    return;
  }
  if (copy->indexes != nullptr) {
    zorbel3ErrorMsg(parse, "Cannot add a UNIQUE column");
    return;
  }
  if ((db->flags & kFlagForeignKeys) != 0 && copy->foreignKeys != nullptr &&
      defaultValue != nullptr) {
    zorbel3ErrorMsg(parse, "Cannot add a REFERENCES column with non-NULL default value");
    return;
  }
  if (column->notNull != 0 && defaultValue == nullptr) {
    zorbel3ErrorMsg(parse, "Cannot add a NOT NULL column with default value NULL");
    return;
  }
  if (defaultValue != nullptr) {
    // Rows already stored read the default from the catalog: it must be a
    // value, not an expression to evaluate per row.
    Mem* value = nullptr;
    const int rc = zorbel3ValueFromExpr(db, defaultValue, ZORBEL_UTF8, AFFINITY_BLOB, &value);
    if (rc == ZORBEL_NOMEM || db->oomRaised) {
      zorbel3ValueFree(value);
      return;
    }
    if (value == nullptr) {
      zorbel3ErrorMsg(parse, "Cannot add a column with non-constant default");
      return;
    }
    zorbel3ValueFree(value);
  }

  char* text = zorbel3DbStrNDup(db, definition->text, definition->length);
  if (text == nullptr) return;
  for (size_t end = std::strlen(text);
       end > 0 && (text[end - 1] == ';' || zorbel3Isspace(text[end - 1])); end--) {
    text[end - 1] = 0;
  }
  {
    PreferBuiltins preferBuiltins(db);
    zorbel3NestedParse(
        parse,
        "UPDATE \"%w\".%s SET sql = substr(sql,1,%d) || ', ' || %Q || substr(sql,%d) "
        "WHERE type = 'table' AND name = %Q",
        database, zorbel3MasterName(slot), copy->addColumnOffset, text, copy->addColumnOffset + 1,
        tableName);
  }
  zorbel3DbFree(db, text);

  // The file format becomes at least 3, the first that knows added columns.
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return;
  const int format = zorbel3GetTempReg(parse);
  zorbel::ignoreResult(zorbel3VdbeAddOp3(program, OP_ReadCookie, slot, format, kMetaSchemaFormat));
  zorbel3VdbeUsesBtree(program, slot);
  zorbel::ignoreResult(zorbel3VdbeAddOp2(program, OP_AddImm, format, -(kAddColumnFormat - 1)));
  const int skip = zorbel3VdbeAddOp2(program, OP_IfPos, format, 0);
  zorbel::ignoreResult(
      zorbel3VdbeAddOp3(program, OP_SetCookie, slot, kMetaSchemaFormat, kAddColumnFormat));
  zorbel3VdbeJumpHere(program, skip);
  zorbel3ReleaseTempReg(parse, format);

  reloadTableSchema(parse, table, table->name);
}
