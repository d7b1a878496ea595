// The catalog records and their lifecycle: obtaining a database's `Schema`,
// clearing and resetting catalogs, freeing tables, indexes and triggers,
// unlinking objects the program drops, the root-page fix-up after
// auto-vacuum, and compacting the connection's database list.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"

namespace {

void schemaInitHashes(Schema* schema) {
  zorbel3HashInit(&schema->tables);
  zorbel3HashInit(&schema->indexes);
  zorbel3HashInit(&schema->triggers);
  zorbel3HashInit(&schema->foreignKeys);
}

// Removes the element of `key` from `hash`; removing never allocates, so it
// cannot fail.
void hashRemove(Hash* hash, const char* key) {
  void* removed = zorbel3HashInsert(hash, key, nullptr);
  static_cast<void>(removed);
}

// True while the connection only measures what freeing would release (its
// measure sink is set): the catalog must then stay exactly as it is.
bool measuring(const zorbel3* db) { return db != nullptr && db->measureSink != nullptr; }

// Unlinks `key` from the foreign-key hash chain of its parent name and frees
// its cached action triggers. The key's own block is freed by the caller.
void unlinkForeignKey(zorbel3* db, ForeignKey* key) {
  Schema* schema = key->child != nullptr ? key->child->schema : nullptr;
  if (schema != nullptr && !measuring(db)) {
    if (key->prevSameParent != nullptr) {
      key->prevSameParent->nextSameParent = key->nextSameParent;
    } else {
      // The key heads its parent's chain: the entry moves to the next one,
      // whose parent-name text then serves as the hash key.
      ForeignKey* next = key->nextSameParent;
      const char* name = next != nullptr ? next->parentTable : key->parentTable;
      if (next != nullptr) {
        // Re-keying an existing element replaces its data; nothing is allocated.
        void* replaced = zorbel3HashInsert(&schema->foreignKeys, name, next);
        static_cast<void>(replaced);
      } else {
        hashRemove(&schema->foreignKeys, name);
      }
    }
    if (key->nextSameParent != nullptr) key->nextSameParent->prevSameParent = key->prevSameParent;
  }
  zorbel3DeleteTrigger(db, key->actionTriggers[0]);
  zorbel3DeleteTrigger(db, key->actionTriggers[1]);
}

void freeTableRecord(zorbel3* db, Table* table) {
  for (Index* index = table->indexes; index != nullptr;) {
    Index* next = index->next;
    if (!zorbel3IsVirtual(table) && table->schema != nullptr && !measuring(db)) {
      hashRemove(&table->schema->indexes, index->name);
    }
    zorbel3FreeIndex(db, index);
    index = next;
  }
  for (ForeignKey* key = table->foreignKeys; key != nullptr;) {
    ForeignKey* next = key->nextOfChild;
    unlinkForeignKey(db, key);
    zorbel3DbFree(db, key);
    key = next;
  }
  for (int i = 0; i < table->columnCount; i++) {
    Column* column = &table->columns[i];
    zorbel3DbFree(db, column->name);
    zorbel3ExprDelete(db, column->defaultValue);
    zorbel3DbFree(db, column->collation);
  }
  zorbel3DbFree(db, table->columns);
  zorbel3DbFree(db, table->name);
  zorbel3DbFree(db, table->columnAffinity);
  zorbel3SelectDelete(db, table->select);
  zorbel3ExprListDelete(db, table->checks);
  // TODO: disconnect the table's virtual-table instances once virtual tables
  // exist; nothing creates them before then.
  for (int i = 0; i < table->moduleArgCount; i++) zorbel3DbFree(db, table->moduleArgs[i]);
  zorbel3DbFree(db, table->moduleArgs);
  zorbel3DbFree(db, table);
}

}  // namespace

// ---------------------------------------------------------------------------
// Objects

Index* zorbel3AllocateIndexObject(zorbel3* db, int columnCount, int extraBytes, char** extra) {
  // The record, the collation pointers, then the estimates, column numbers
  // and sort orders rounded up together to 8 bytes, then the caller's bytes.
  const auto round8 = [](uint64_t bytes) { return (bytes + 7) & ~uint64_t{7}; };
  const uint64_t count = static_cast<uint64_t>(columnCount);
  const uint64_t recordBytes = round8(sizeof(Index));
  const uint64_t collationBytes = round8(sizeof(char*) * count);
  const uint64_t arrayBytes =
      round8(sizeof(LogEst) * (count + 1) + sizeof(int16_t) * count + sizeof(uint8_t) * count);
  const uint64_t total =
      recordBytes + collationBytes + arrayBytes + static_cast<uint64_t>(extraBytes);
  auto* block = static_cast<char*>(zorbel3DbMallocZero(db, total));
  if (block == nullptr) {
    if (extra != nullptr) *extra = nullptr;
    return nullptr;
  }
  auto* index = reinterpret_cast<Index*>(block);
  char* cursor = block + recordBytes;
  index->collations = reinterpret_cast<const char**>(cursor);
  cursor += collationBytes;
  index->rowEstimates = reinterpret_cast<LogEst*>(cursor);
  cursor += sizeof(LogEst) * (count + 1);
  index->columns = reinterpret_cast<int16_t*>(cursor);
  cursor += sizeof(int16_t) * count;
  index->sortOrders = reinterpret_cast<uint8_t*>(cursor);
  index->columnCount = static_cast<uint16_t>(columnCount);
  index->keyColumnCount = static_cast<uint16_t>(columnCount - 1);
  if (extra != nullptr) *extra = block + recordBytes + collationBytes + arrayBytes;
  return index;
}

void zorbel3FreeIndex(zorbel3* db, Index* index) {
  if (index == nullptr) return;
  zorbel3ExprDelete(db, index->partialWhere);
  zorbel3ExprListDelete(db, index->columnExprs);
  zorbel3DbFree(db, index->columnAffinity);
  if (index->resized) zorbel3DbFree(db, index->collations);
  zorbel3DbFree(db, index);
}

void zorbel3DeleteTrigger(zorbel3* db, Trigger* trigger) {
  if (trigger == nullptr) return;
  zorbel3DeleteTriggerStep(db, trigger->steps);
  zorbel3DbFree(db, trigger->name);
  zorbel3DbFree(db, trigger->table);
  zorbel3ExprDelete(db, trigger->when);
  zorbel3IdListDelete(db, trigger->columns);
  zorbel3DbFree(db, trigger);
}

void zorbel3DeleteTable(zorbel3* db, Table* table) {
  if (table == nullptr) return;
  // While the connection only measures (zorbel3_db_status) the count is not
  // consulted, so that every table of the catalog is counted.
  if (!measuring(db)) {
    if (table->refCount > 1) {
      table->refCount--;
      return;
    }
  }
  freeTableRecord(db, table);
}

// ---------------------------------------------------------------------------
// Catalogs

Schema* zorbel3SchemaGet(zorbel3* db, Btree* btree) {
  Schema* schema = nullptr;
  if (btree != nullptr) {
    schema = static_cast<Schema*>(zorbel3BtreeSchema(btree, sizeof(Schema), zorbel3SchemaClear));
  } else {
    schema = static_cast<Schema*>(zorbel3MallocZero(sizeof(Schema)));
  }
  if (schema == nullptr) {
    if (db != nullptr) zorbel3OomFault(db);
    return nullptr;
  }
  if (schema->fileFormat == 0) {
    schemaInitHashes(schema);
    schema->encoding = ZORBEL_UTF8;
  }
  return schema;
}

void zorbel3SchemaClear(void* block) {
  auto* schema = static_cast<Schema*>(block);
  // The hashes are detached first: deleting a table looks its indexes up in
  // the index hash, and a trigger may name a table being freed.
  Hash triggers = schema->triggers;
  Hash tables = schema->tables;
  zorbel3HashInit(&schema->triggers);
  zorbel3HashInit(&schema->tables);
  zorbel3HashClear(&schema->indexes);
  for (HashElem* elem = zorbel3HashFirst(&triggers); elem != nullptr;
       elem = zorbel3HashNext(elem)) {
    zorbel3DeleteTrigger(nullptr, static_cast<Trigger*>(zorbel3HashData(elem)));
  }
  zorbel3HashClear(&triggers);
  for (HashElem* elem = zorbel3HashFirst(&tables); elem != nullptr; elem = zorbel3HashNext(elem)) {
    auto* table = static_cast<Table*>(zorbel3HashData(elem));
    // The catalog's own reference; the index hash is already empty, so only
    // the foreign-key hash is still consulted while the table goes.
    zorbel3DeleteTable(nullptr, table);
  }
  zorbel3HashClear(&tables);
  zorbel3HashClear(&schema->foreignKeys);
  schema->sequenceTable = nullptr;
  if ((schema->flags & kSchemaLoaded) != 0) {
    schema->generation++;
    schema->flags &= static_cast<uint16_t>(~kSchemaLoaded);
  }
}

void zorbel3ResetOneSchema(zorbel3* db, int slot) {
  if (slot >= 0 && slot < db->dbCount && db->dbs[slot].schema != nullptr) {
    zorbel3SchemaClear(db->dbs[slot].schema);
  }
  if (slot != 1 && db->dbCount > 1 && db->dbs[1].schema != nullptr) {
    zorbel3SchemaClear(db->dbs[1].schema);
  }
}

void zorbel3ResetAllSchemasOfConnection(zorbel3* db) {
  zorbel3BtreeEnterAll(db);
  for (int i = 0; i < db->dbCount; i++) {
    if (db->dbs[i].schema != nullptr) zorbel3SchemaClear(db->dbs[i].schema);
  }
  db->flags &= ~kFlagSchemaChanged;
  // TODO: release the pending virtual-table unlock list once virtual tables
  // exist; nothing fills it before then.
  zorbel3BtreeLeaveAll(db);
  zorbel3CollapseDatabaseArray(db);
}

void zorbel3CollapseDatabaseArray(zorbel3* db) {
  int kept = 2;
  for (int i = 2; i < db->dbCount; i++) {
    DbEntry* entry = &db->dbs[i];
    if (entry->btree == nullptr) {
      zorbel3DbFree(db, const_cast<char*>(entry->name));
      entry->name = nullptr;
      continue;
    }
    if (kept < i) db->dbs[kept] = *entry;
    kept++;
  }
  db->dbCount = kept;
  if (db->dbCount <= 2 && db->dbs != db->builtinDbs) {
    std::memcpy(db->builtinDbs, db->dbs, 2 * sizeof(DbEntry));
    zorbel3DbFree(db, db->dbs);
    db->dbs = db->builtinDbs;
  }
}

// ---------------------------------------------------------------------------
// Objects the running program drops

void zorbel3UnlinkAndDeleteTable(zorbel3* db, int slot, const char* name) {
  Schema* schema = db->dbs[slot].schema;
  auto* table = static_cast<Table*>(zorbel3HashInsert(&schema->tables, name, nullptr));
  zorbel3DeleteTable(db, table);
  db->flags |= kFlagSchemaChanged;
}

void zorbel3UnlinkAndDeleteIndex(zorbel3* db, int slot, const char* name) {
  Schema* schema = db->dbs[slot].schema;
  auto* index = static_cast<Index*>(zorbel3HashInsert(&schema->indexes, name, nullptr));
  if (index != nullptr) {
    Table* table = index->table;
    if (table->indexes == index) {
      table->indexes = index->next;
    } else {
      Index* before = table->indexes;
      while (before != nullptr && before->next != index) before = before->next;
      if (before != nullptr) before->next = index->next;
    }
    zorbel3FreeIndex(db, index);
  }
  db->flags |= kFlagSchemaChanged;
}

void zorbel3UnlinkAndDeleteTrigger(zorbel3* db, int slot, const char* name) {
  Schema* schema = db->dbs[slot].schema;
  auto* trigger = static_cast<Trigger*>(zorbel3HashInsert(&schema->triggers, name, nullptr));
  if (trigger != nullptr) {
    if (trigger->schema == trigger->tableSchema) {
      auto* table =
          static_cast<Table*>(zorbel3HashFind(&trigger->tableSchema->tables, trigger->table));
      if (table != nullptr) {
        Trigger** link = &table->triggers;
        while (*link != nullptr && *link != trigger) link = &(*link)->next;
        if (*link != nullptr) *link = trigger->next;
      }
    }
    zorbel3DeleteTrigger(db, trigger);
  }
  db->flags |= kFlagSchemaChanged;
}

void zorbel3RootPageMoved(zorbel3* db, int slot, int from, int to) {
  Schema* schema = db->dbs[slot].schema;
  for (HashElem* elem = zorbel3HashFirst(&schema->tables); elem != nullptr;
       elem = zorbel3HashNext(elem)) {
    auto* table = static_cast<Table*>(zorbel3HashData(elem));
    if (table->rootPage == from) table->rootPage = to;
  }
  for (HashElem* elem = zorbel3HashFirst(&schema->indexes); elem != nullptr;
       elem = zorbel3HashNext(elem)) {
    auto* index = static_cast<Index*>(zorbel3HashData(elem));
    if (index->rootPage == from) index->rootPage = to;
  }
}

const char* zorbel3TableName(const Table* table) { return table->name; }

bool zorbel3TableHasRowid(const Table* table) { return zorbel3HasRowid(table); }
