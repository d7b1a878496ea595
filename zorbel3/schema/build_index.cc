// Indexes: zorbel3CreateIndex for CREATE INDEX and for the UNIQUE and
// PRIMARY KEY constraints of a table, DROP INDEX, the default row estimates,
// the width estimate, the growth of an index's column arrays, and what other
// compilers derive from an index (its affinity string and key description).
//
// While a catalog is loaded the index is rebuilt from its stored text and
// linked into the catalog. Outside loading the index is checked and built,
// and the program that creates its B-tree and writes its catalog row is
// emitted; CREATE INDEX then fills the new index from its table (reindex.cc)
// and has the running program read the new row back into the catalog. A
// constraint index joins the table under construction.
#include <algorithm>
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/schema/schema_int.h"
#include "zorbel3/vm/vm.h"

namespace {

// Links `index` into its table's list: REPLACE indexes stay at the end, any
// other index goes first.
void linkIndex(Table* table, Index* index) {
  Index** link = &table->indexes;
  if (index->onError == kConflictReplace) {
    while (*link != nullptr && (*link)->onError != kConflictReplace) link = &(*link)->next;
  }
  index->next = *link;
  *link = index;
}

// The index of a constraint of the table under construction duplicates an
// existing one: the same key columns with the same collations.
Index* findDuplicateIndex(Table* table, const Index* index) {
  for (Index* other = table->indexes; other != nullptr; other = other->next) {
    if (other->keyColumnCount != index->keyColumnCount) continue;
    bool same = true;
    for (int k = 0; k < other->keyColumnCount && same; k++) {
      same = other->columns[k] == index->columns[k] &&
             zorbel3_stricmp(other->collations[k], index->collations[k]) == 0;
    }
    if (same) return other;
  }
  return nullptr;
}

// True when the index holds every column of the table but the rowid alias.
bool indexCoversTable(const Index* index, const Table* table) {
  if (index->columnCount < table->columnCount) return false;
  for (int j = 0; j < table->columnCount; j++) {
    if (j == table->integerKey) continue;
    if (!std::any_of(index->columns, index->columns + index->columnCount,
                     [j](int16_t column) { return column == j; })) {
      return false;
    }
  }
  return true;
}

}  // namespace

int zorbel3ResizeIndexObject(zorbel3* db, Index* index, int columnCount) {
  if (index->columnCount >= columnCount) return ZORBEL_OK;
  const auto count = static_cast<uint64_t>(columnCount);
  auto* block = static_cast<char*>(
      zorbel3DbMallocZero(db, count * (sizeof(char*) + sizeof(int16_t) + sizeof(uint8_t))));
  if (block == nullptr) return ZORBEL_NOMEM;
  const auto old = static_cast<size_t>(index->columnCount);
  auto* collations = reinterpret_cast<const char**>(block);
  auto* columns = reinterpret_cast<int16_t*>(block + count * sizeof(char*));
  auto* sortOrders = reinterpret_cast<uint8_t*>(block + count * (sizeof(char*) + sizeof(int16_t)));
  std::memcpy(collations, index->collations, old * sizeof(char*));
  std::memcpy(columns, index->columns, old * sizeof(int16_t));
  std::memcpy(sortOrders, index->sortOrders, old);
  if (index->resized) zorbel3DbFree(db, index->collations);
  index->collations = collations;
  index->columns = columns;
  index->sortOrders = sortOrders;
  index->resized = 1;
  index->columnCount = static_cast<uint16_t>(columnCount);
  return ZORBEL_OK;
}

void zorbel3EstimateIndexWidth(Index* index) {
  const Table* table = index->table;
  uint64_t width = 0;
  for (int i = 0; i < index->columnCount; i++) {
    const int16_t column = index->columns[i];
    width += column < 0 ? 1 : table->columns[column].sizeEstimate;
  }
  index->rowSizeEstimate = zorbel3LogEst(width * 4);
}

void zorbel3DefaultRowEst(Index* index) {
  // 10, 9, 8, 7, 6 rows per distinct prefix, then about 5.
  static constexpr LogEst kPrefixRows[] = {33, 32, 30, 28, 26};
  LogEst* estimates = index->rowEstimates;
  LogEst rows = index->table->rowEstimate;
  if (index->partialWhere != nullptr) rows -= 10;
  if (rows < 33) rows = 33;
  estimates[0] = rows;
  const int keyColumns = index->keyColumnCount;
  for (int i = 1; i <= keyColumns; i++) estimates[i] = i <= 5 ? kPrefixRows[i - 1] : 23;
  if (index->onError != kConflictNone) estimates[keyColumns] = 0;
}

void zorbel3CreateIndex(ParseContext* parse, const Token* name1, const Token* name2, SrcList* from,
                        ExprList* columns, int onError, const Token* start, Expr* where,
                        int sortOrder, int ifNotExists, int kind) {
  zorbel3* db = parse->db;
  char* name = nullptr;
  Index* index = nullptr;
  auto done = [&]() {
    zorbel3FreeIndex(db, index);
    zorbel3ExprDelete(db, where);
    zorbel3ExprListDelete(db, columns);
    zorbel3SrcListDelete(db, from);
    zorbel3DbFree(db, name);
  };
  if (db->oomRaised || parse->errorCount > 0) return done();
  if (parse->declareVtab != 0 && kind != kIndexKindPrimaryKey) return done();
  if (zorbel3ReadSchema(parse) != ZORBEL_OK) return done();

  Table* table = nullptr;
  int slot = 0;
  const Token* nameToken = nullptr;
  if (from != nullptr) {
    // CREATE INDEX: the database comes from the name, the table from FROM.
    slot = zorbel3TwoPartName(parse, name1, name2, &nameToken);
    if (slot < 0) return done();
    if (!db->initState.busy && (name2 == nullptr || name2->length == 0)) {
      Table* probe = zorbel3LocateTableItem(parse, 0, &from->items[0]);
      if (probe != nullptr && probe->schema == db->dbs[1].schema) slot = 1;
    }
    DbFixer fixer;
    zorbel3FixInit(&fixer, parse, slot, "index", nameToken);
    if (zorbel3FixSrcList(&fixer, from) != 0) return done();
    table = zorbel3LocateTableItem(parse, 0, &from->items[0]);
    if (table == nullptr) return done();
    if (slot == 1 && db->dbs[slot].schema != table->schema) {
      zorbel3ErrorMsg(parse, "cannot create a TEMP index on non-TEMP table \"%s\"", table->name);
      return done();
    }
  } else {
    table = parse->newTable;
    if (table == nullptr) return done();
    slot = zorbel3SchemaToIndex(db, table->schema);
  }
  Schema* schema = db->dbs[slot].schema;

  if (zorbel3_strnicmp(table->name, "zorbel_", 7) == 0 && !db->initState.busy &&
      zorbel3_strnicmp(&table->name[7], "altertab_", 9) != 0) {
    zorbel3ErrorMsg(parse, "table %s may not be indexed", table->name);
    return done();
  }
  if (zorbel3IsView(table)) {
    zorbel3ErrorMsg(parse, "views may not be indexed");
    return done();
  }
  if (zorbel3IsVirtual(table)) {
    zorbel3ErrorMsg(parse, "virtual tables may not be indexed");
    return done();
  }

  if (nameToken != nullptr) {
    name = zorbel3NameFromToken(db, nameToken);
    if (name == nullptr) return done();
    if (zorbel3CheckObjectName(parse, name) != 0) return done();
    if (!db->initState.busy && zorbel3FindTable(db, name, nullptr) != nullptr) {
      zorbel3ErrorMsg(parse, "there is already a table named %s", name);
      return done();
    }
    if (zorbel3FindIndex(db, name, db->dbs[slot].name) != nullptr) {
      if (ifNotExists == 0) {
        zorbel3ErrorMsg(parse, "index %s already exists", name);
      } else {
        zorbel3CodeVerifySchema(parse, slot);
      }
      return done();
    }
  } else {
    int count = 1;
    for (Index* other = table->indexes; other != nullptr; other = other->next) count++;
    name = zorbel3MPrintf(db, "zorbel_autoindex_%s_%d", table->name, count);
    if (name == nullptr) return done();
    // A virtual table's declaration names its indexes apart.
    if (parse->declareVtab != 0) name[7]++;
  }
  {
    // Writing the catalog row, then making the index.
    const char* database = db->dbs[slot].name;
    const int action = slot == 1 ? ZORBEL_CREATE_TEMP_INDEX : ZORBEL_CREATE_INDEX;
    int answer = zorbel3AuthCheck(parse, ZORBEL_INSERT, zorbel3MasterName(slot), nullptr, database);
    if (answer == ZORBEL_OK) answer = zorbel3AuthCheck(parse, action, name, table->name, database);
    if (answer != ZORBEL_OK) {
      // The table being created declares this index and would be loaded
      // with it: leaving the index out is no way to make the table.
      if (answer == ZORBEL_IGNORE && from == nullptr) schemaAuthRefuse(parse);
      return done();
    }
  }

  if (columns == nullptr) {
    // A column constraint: the table's last column.
    Token last{table->columns[table->columnCount - 1].name, 0};
    last.length = static_cast<unsigned>(std::strlen(last.text));
    columns = zorbel3ExprListAppend(db, nullptr, zorbel3ExprAlloc(db, TK_IDENTIFIER, &last, 0));
    if (columns == nullptr) return done();
    zorbel3ExprListSetSortOrder(columns, sortOrder);
  } else {
    zorbel3ExprListCheckLength(parse, columns, "index");
    if (parse->errorCount > 0) return done();
  }

  // The terms name columns or are expressions of the table's columns. A
  // string literal names a column ('a' is the column a), also under COLLATE.
  for (int i = 0; i < columns->count; i++) {
    Expr* term = columns->items[i].expr;
    if (term == nullptr) {
      // An item by name only (a column-level constraint list).
      const char* itemName = columns->items[i].name;
      zorbel3ErrorMsg(parse, "no such column: %s", itemName != nullptr ? itemName : "");
      return done();
    }
    if (term->op == TK_STRING_LITERAL) term->op = TK_IDENTIFIER;
    if (term->op == TK_COLLATE && term->left != nullptr && term->left->op == TK_STRING_LITERAL) {
      term->left->op = TK_IDENTIFIER;
    }
    zorbel3ResolveSelfReference(parse, table, kResolveIndexExpression, term, nullptr);
    if (parse->errorCount > 0 || db->oomRaised) return done();
  }

  // Room behind the record for the name and the COLLATE names.
  uint64_t extraBytes = std::strlen(name) + 1;
  for (int i = 0; i < columns->count; i++) {
    const Expr* expr = columns->items[i].expr;
    if (expr->op == TK_COLLATE) extraBytes += std::strlen(expr->u.token) + 1;
  }
  const Index* primaryKey = zorbel3HasRowid(table) ? nullptr : zorbel3PrimaryKeyIndex(table);
  const int trailing = primaryKey != nullptr ? primaryKey->keyColumnCount : 1;
  char* extra = nullptr;
  index = zorbel3AllocateIndexObject(db, columns->count + trailing, static_cast<int>(extraBytes),
                                     &extra);
  if (index == nullptr) return done();
  index->name = extra;
  std::memcpy(extra, name, std::strlen(name) + 1);
  extra += std::strlen(name) + 1;
  index->table = table;
  index->onError = static_cast<uint8_t>(onError);
  index->uniqueNotNull = onError != kConflictNone;
  index->kind = static_cast<unsigned>(kind) & 3;
  index->schema = schema;
  index->keyColumnCount = static_cast<uint16_t>(columns->count);
  if (where != nullptr) {
    zorbel3ResolveSelfReference(parse, table, kResolvePartialIndex, where, nullptr);
    if (parse->errorCount > 0 || db->oomRaised) return done();
    index->partialWhere = where;
    where = nullptr;
  }
  // Descending keys need schema format 4; older files sort every key up.
  const bool descendingAllowed = schema->fileFormat >= 4;

  for (int i = 0; i < columns->count; i++) {
    ExprListItem* item = &columns->items[i];
    Expr* term = item->expr;
    const Expr* bare = zorbel3ExprSkipCollate(term);
    int16_t column = kIndexColumnExpression;
    if (bare->op == TK_COLUMN_REF) {
      // Resolution gives the rowid alias as -1: the index stores its column.
      column = bare->column >= 0 ? bare->column : table->integerKey;
      if (column >= 0 && table->columns[column].notNull == 0) index->uniqueNotNull = 0;
    } else {
      if (kind != kIndexKindCreated) {
        zorbel3ErrorMsg(parse, "expressions prohibited in PRIMARY KEY and UNIQUE constraints");
        return done();
      }
      if (index->columnExprs == nullptr) {
        index->columnExprs = zorbel3ExprListDup(db, columns, 0);
        if (index->columnExprs == nullptr) return done();
      }
      index->uniqueNotNull = 0;
    }
    index->columns[i] = column;
    const char* collation = nullptr;
    if (term->op == TK_COLLATE) {
      size_t bytes = std::strlen(term->u.token) + 1;
      std::memcpy(extra, term->u.token, bytes);
      collation = extra;
      extra += bytes;
    } else if (column >= 0) {
      collation = table->columns[column].collation;
    }
    if (collation == nullptr) collation = "BINARY";
    if (!db->initState.busy && zorbel3LocateCollSeq(parse, collation) == nullptr) return done();
    index->collations[i] = collation;
    index->sortOrders[i] = descendingAllowed ? static_cast<uint8_t>(item->sortOrder & 1) : 0;
  }

  // The trailing columns: the rowid, or the primary-key columns not yet there.
  if (primaryKey == nullptr) {
    const int at = columns->count;
    index->columns[at] = kIndexColumnRowid;
    index->collations[at] = "BINARY";
    index->sortOrders[at] = 0;
  } else {
    int next = columns->count;
    for (int k = 0; k < primaryKey->keyColumnCount; k++) {
      const int16_t column = primaryKey->columns[k];
      if (std::any_of(index->columns, index->columns + columns->count,
                      [column](int16_t c) { return c == column; })) {
        index->columnCount--;
        continue;
      }
      index->columns[next] = column;
      index->collations[next] = primaryKey->collations[k];
      index->sortOrders[next] = primaryKey->sortOrders[k];
      next++;
    }
  }
  zorbel3DefaultRowEst(index);
  if (parse->newTable == nullptr) zorbel3EstimateIndexWidth(index);
  if (kind == kIndexKindCreated) index->covering = indexCoversTable(index, table);

  if (table == parse->newTable) {
    // Two constraints on the same columns make one index.
    if (Index* same = findDuplicateIndex(table, index); same != nullptr) {
      if (same->onError != index->onError) {
        const bool bothSet =
            same->onError != kConflictDefault && index->onError != kConflictDefault;
        if (bothSet) {
          zorbel3ErrorMsg(parse, "conflicting ON CONFLICT clauses specified");
        } else if (same->onError == kConflictDefault) {
          same->onError = index->onError;
        }
      }
      if (kind == kIndexKindPrimaryKey) same->kind = kIndexKindPrimaryKey;
      return done();
    }
  }

  if (db->initState.busy) {
    if (zorbel3HashInsert(&schema->indexes, index->name, index) != nullptr) {
      zorbel3OomFault(db);
      return done();
    }
    db->flags |= kFlagSchemaChanged;
    if (from != nullptr) index->rootPage = static_cast<int>(db->initState.newTnum);
    linkIndex(table, index);
    index = nullptr;
    return done();
  }

  // A constraint index of a WITHOUT ROWID table made at the end of CREATE
  // TABLE (the rowid alias turned primary key) lives in the table's B-tree.
  if (from != nullptr || zorbel3HasRowid(table)) {
    Vdbe* program = zorbel3GetVdbe(parse);
    if (program == nullptr) return done();
    const int slotOfIndex = zorbel3SchemaToIndex(db, schema);
    const int rootRegister = zorbel3NewRegister(parse);
    zorbel3BeginWriteOperation(parse, 1, slotOfIndex);
    // The end of CREATE TABLE turns this Noop into a jump over the index's
    // code when the index becomes a WITHOUT ROWID table's own B-tree.
    const int noop = zorbel3VdbeAddOp0(program, OP_Noop);
    index->rootPage = noop;
    zorbel3VdbeAddOp2(program, OP_CreateIndex, slotOfIndex, rootRegister);
    char* sql = nullptr;
    if (start != nullptr) {
      // From the index name, without its database, to the statement's end.
      const char* text = nameToken->text;
      const char* stop = schemaStatementEnd(parse, text);
      sql = zorbel3MPrintf(db, "CREATE%s INDEX %.*s", onError != kConflictNone ? " UNIQUE" : "",
                           static_cast<int>(stop - text), text);
      if (sql == nullptr) return done();
    }
    schemaCodeWriteCatalogRow(parse, slotOfIndex, 0, "index", index->name, table->name,
                              rootRegister, sql);
    zorbel3DbFree(db, sql);
    if (from != nullptr) {
      zorbel3RefillIndex(parse, index, rootRegister);
      zorbel3ChangeCookie(parse, slotOfIndex);
      zorbel3VdbeAddParseSchemaOp(program, slotOfIndex,
                                  zorbel3MPrintf(db, "name='%q' AND type='index'", index->name));
      zorbel3VdbeAddOp2(program, OP_Expire, 0, 0);
    }
    zorbel3VdbeJumpHere(program, noop);
  }
  if (from == nullptr) {
    // A constraint index joins the table under construction; CREATE INDEX's
    // own object is only a draft, rebuilt from the catalog row when the
    // program runs.
    linkIndex(table, index);
    index = nullptr;
  }
  done();
}

void zorbel3DropIndex(ParseContext* parse, SrcList* name, int ifExists) {
  zorbel3* db = parse->db;
  auto done = [&]() { zorbel3SrcListDelete(db, name); };
  if (db->oomRaised || name == nullptr) return done();
  if (zorbel3ReadSchema(parse) != ZORBEL_OK) return done();
  SrcItem* item = &name->items[0];
  Index* index = zorbel3FindIndex(db, item->name, item->database);
  if (index == nullptr) {
    if (ifExists == 0) {
      zorbel3ErrorMsg(parse, "no such index: %S", static_cast<const SrcList*>(name), 0);
    } else {
      zorbel3CodeVerifyNamedSchema(parse, item->database);
    }
    parse->checkSchema = 1;
    return done();
  }
  if (index->kind != kIndexKindCreated) {
    zorbel3ErrorMsg(parse,
                    "index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped");
    return done();
  }
  const int slot = zorbel3SchemaToIndex(db, index->schema);
  {
    // Deleting the catalog row, then dropping the index: an index of the
    // temporary database is a temporary index, one of any other database
    // (attached ones included) is not.
    const char* database = db->dbs[slot].name;
    const int action = slot == 1 ? ZORBEL_DROP_TEMP_INDEX : ZORBEL_DROP_INDEX;
    if (zorbel3AuthCheck(parse, ZORBEL_DELETE, zorbel3MasterName(slot), nullptr, database) !=
            ZORBEL_OK ||
        zorbel3AuthCheck(parse, action, index->name, index->table->name, database) != ZORBEL_OK) {
      return done();
    }
  }
  Vdbe* program = zorbel3GetVdbe(parse);
  if (program == nullptr) return done();
  zorbel3BeginWriteOperation(parse, 1, slot);
  zorbel3NestedParse(parse, "DELETE FROM %Q.%s WHERE name=%Q AND type='index'", db->dbs[slot].name,
                     kMasterName, index->name);
  schemaCodeDeleteStatistics(parse, slot, "idx", index->name);
  zorbel3ChangeCookie(parse, slot);
  schemaCodeDestroyRootPage(parse, slot, index->rootPage);
  zorbel3VdbeAddOp4(program, OP_DropIndex, slot, 0, 0, index->name, 0);
  done();
}

const char* zorbel3IndexAffinityStr(zorbel3* db, Index* index) {
  if (index->columnAffinity != nullptr) return index->columnAffinity;
  // Kept with the index, which lives in the catalog: global memory, so that
  // clearing the catalog needs no connection.
  auto* text = static_cast<char*>(
      zorbel3DbMallocRaw(nullptr, static_cast<uint64_t>(index->columnCount) + 1));
  if (text == nullptr) {
    zorbel3OomFault(db);
    return nullptr;
  }
  const Table* table = index->table;
  for (int i = 0; i < index->columnCount; i++) {
    const int16_t column = index->columns[i];
    char affinity = AFFINITY_BLOB;
    if (column >= 0) {
      affinity = table->columns[column].affinity;
    } else if (column == kIndexColumnRowid) {
      affinity = AFFINITY_INTEGER;
    } else if (index->columnExprs != nullptr) {
      affinity = zorbel3ExprAffinity(index->columnExprs->items[i].expr);
      if (affinity == 0) affinity = AFFINITY_BLOB;
    }
    text[i] = affinity;
  }
  text[index->columnCount] = 0;
  index->columnAffinity = text;
  return text;
}

KeyInfo* zorbel3KeyInfoOfIndex(ParseContext* parse, Index* index) {
  if (parse->errorCount > 0) return nullptr;
  zorbel3* db = parse->db;
  const int count = index->columnCount;
  const int keyCount = index->keyColumnCount;
  // A unique index over NOT NULL columns is decided by its key columns; the
  // trailing rowid or primary-key columns only come along.
  KeyInfo* keyInfo = index->uniqueNotNull ? zorbel3KeyInfoAlloc(db, keyCount, count - keyCount)
                                          : zorbel3KeyInfoAlloc(db, count, 0);
  if (keyInfo == nullptr) return nullptr;
  for (int i = 0; i < count; i++) {
    const char* collation = index->collations[i];
    keyInfo->collations[i] = collation == nullptr || zorbel3_stricmp(collation, "BINARY") == 0
                                 ? nullptr
                                 : zorbel3LocateCollSeq(parse, collation);
    keyInfo->sortOrders[i] = index->sortOrders[i];
  }
  if (parse->errorCount > 0) {
    zorbel3KeyInfoUnref(keyInfo);
    return nullptr;
  }
  return keyInfo;
}
