// Finding things in the catalogs: tables and indexes by name (temporary
// database first), databases by name, qualified names, the reserved-name
// test, locating a table for a statement with its "no such table" report,
// opening the temporary database on demand, and the public column-metadata
// query.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/schema/schema.h"

namespace {

// Slots in lookup order: 1 (temp), 0 (main), then 2, 3, ...
int lookupSlot(int step) { return step < 2 ? 1 - step : step; }

// The open flags of the temporary database: read-write, create, exclusive,
// delete-on-close and temp-database.
constexpr int kTempDatabaseOpenFlags = 0x21E;

}  // namespace

// Case-insensitive test for the three rowid spellings. It looks at no table, so a caller must
// first rule out a declared column of the same name, as zorbel3_table_column_metadata does.
bool zorbel3IsRowid(const char* name) {
  return zorbel3_stricmp(name, "_ROWID_") == 0 || zorbel3_stricmp(name, "ROWID") == 0 ||
         zorbel3_stricmp(name, "OID") == 0;
}

// Returns the first match in slot order, or null. With a null database, a table in slot 1 hides
// one of the same name in slot 0, which hides those in slots 2 and up. At most two passes run: the
// second happens only when the catalog name was qualified with slot 1's name.
Table* zorbel3FindTable(zorbel3* db, const char* name, const char* database) {
  for (;;) {
    for (int step = 0; step < db->dbCount; step++) {
      // Step 0 reads slot 1, so the array must hold slots 0 and 1 whenever the count is above
      // zero.
      int slot = lookupSlot(step);
      const DbEntry& entry = db->dbs[slot];
      if (entry.schema == nullptr) continue;
      if (database != nullptr && zorbel3_stricmp(database, entry.name) != 0) continue;
      auto* table = static_cast<Table*>(zorbel3HashFind(&entry.schema->tables, name));
      if (table != nullptr) return table;
    }
    // The temporary catalog table answers to the ordinary name only when
    // qualified with the temporary database's name.
    if (zorbel3_stricmp(name, kMasterName) != 0 || database == nullptr ||
        zorbel3_stricmp(database, db->dbs[1].name) != 0) {
      return nullptr;
    }
    // The new name no longer equals kMasterName, so a miss on the next pass returns null instead
    // of looping again.
    name = kTempMasterName;
  }
}

Index* zorbel3FindIndex(zorbel3* db, const char* name, const char* database) {
  for (int step = 0; step < db->dbCount; step++) {
    int slot = lookupSlot(step);
    const DbEntry& entry = db->dbs[slot];
    if (entry.schema == nullptr) continue;
    if (database != nullptr && zorbel3_stricmp(database, entry.name) != 0) continue;
    auto* index = static_cast<Index*>(zorbel3HashFind(&entry.schema->indexes, name));
    if (index != nullptr) return index;
  }
  return nullptr;
}

// Searches from the highest slot down, so the later slot wins if two share a name. A null name
// gives -1, which also covers a token whose copy could not be allocated.
int zorbel3FindDbName(zorbel3* db, const char* name) {
  if (name == nullptr) return -1;
  for (int slot = db->dbCount - 1; slot >= 0; slot--) {
    if (db->dbs[slot].name != nullptr && zorbel3_stricmp(db->dbs[slot].name, name) == 0) {
      return slot;
    }
  }
  // Slot 0 still answers to "main" when its entry carries another name or none.
  return zorbel3_stricmp(name, "main") == 0 ? 0 : -1;
}

int zorbel3FindDb(zorbel3* db, const Token* name) {
  char* text = zorbel3NameFromToken(db, name);
  int slot = zorbel3FindDbName(db, text);
  zorbel3DbFree(db, text);
  return slot;
}

// The caller owns the returned copy and frees it with zorbel3DbFree. Null means either no token
// text or a failed allocation.
char* zorbel3NameFromToken(zorbel3* db, const Token* token) {
  if (token == nullptr || token->text == nullptr) return nullptr;
  char* name = zorbel3DbStrNDup(db, token->text, token->length);
  if (name != nullptr) zorbel3Dequote(name);
  return name;
}

// Returns the slot and points *unqualified at the token holding the object name. For "aux.t1" that
// is the second token, with the first looked up as a database; for plain "t1" the second token is
// empty and the first is used.
int zorbel3TwoPartName(ParseContext* parse, const Token* first, const Token* second,
                       const Token** unqualified) {
  zorbel3* db = parse->db;
  if (second == nullptr || second->length == 0) {
    *unqualified = first;
    // The slot being loaded; outside loading it is 0 (main), except while
    // VACUUM directs the definitions it replays into its new database.
    return db->initState.iDb;
  }
  // This return leaves *unqualified unset, so callers must test for a negative slot before using
  // it.
  if (db->initState.busy) {
    zorbel3ErrorMsg(parse, "corrupt database");
    return -1;
  }
  *unqualified = second;
  int slot = zorbel3FindDb(db, first);
  if (slot < 0) zorbel3ErrorMsg(parse, "unknown database %T", first);
  return slot;
}

// Returns 1 with an error recorded, or 0 if the name may be used. The seven-character prefix is
// compared without case, so "Zorbel_x" is refused and "zorbelx" passes. Schema loading, nested
// parses and the writable-schema flag are exempt because they must name internal objects.
int zorbel3CheckObjectName(ParseContext* parse, const char* name) {
  zorbel3* db = parse->db;
  if (!db->initState.busy && parse->nested == 0 && (db->flags & kFlagWritableSchema) == 0 &&
      zorbel3_strnicmp(name, "zorbel_", 7) == 0) {
    zorbel3ErrorMsg(parse, "object name reserved for internal use: %s", name);
    return 1;
  }
  return 0;
}

Table* zorbel3LocateTable(ParseContext* parse, int flags, const char* name, const char* database) {
  zorbel3* db = parse->db;
  // A failed catalog load returns null without a "no such" message, as the lookup was never made.
  if (zorbel3ReadSchema(parse) != ZORBEL_OK) return nullptr;
  Table* table = zorbel3FindTable(db, name, database);
  if (table != nullptr) return table;
  // TODO: an eponymous virtual table (a registered module of that name, or a
  // pragma_* table-valued function) is tried here for unqualified names and
  // names in main once virtual tables exist.
  if ((flags & kLocateNoError) != 0) return nullptr;
  const char* what = (flags & kLocateView) != 0 ? "no such view" : "no such table";
  if (database != nullptr) {
    zorbel3ErrorMsg(parse, "%s: %s.%s", what, database, name);
  } else {
    zorbel3ErrorMsg(parse, "%s: %s", what, name);
  }
  // Makes prepareOnce compare the schema cookies after parsing. If a catalog proves stale, the
  // result becomes ZORBEL_SCHEMA and the statement is compiled once more, so the table may yet be
  // found. The kLocateNoError return above skips this.
  parse->checkSchema = 1;
  return nullptr;
}

Table* zorbel3LocateTableItem(ParseContext* parse, int flags, SrcItem* item) {
  const char* database = item->database;
  // A schema already bound to the item takes precedence over its written database name. It is
  // turned back into the name of the slot holding it, because zorbel3LocateTable searches by name.
  if (item->schema != nullptr) {
    zorbel3* db = parse->db;
    for (int slot = 0; slot < db->dbCount; slot++) {
      if (db->dbs[slot].schema == item->schema) {
        database = db->dbs[slot].name;
        break;
      }
    }
  }
  return zorbel3LocateTable(parse, flags, item->name, database);
}

// Returns 0 on success and 1 on failure. Under EXPLAIN it also returns 0 without opening anything,
// so success does not imply that slot 1 has a btree.
int zorbel3OpenTempDatabase(ParseContext* parse) {
  zorbel3* db = parse->db;
  if (db->dbs[1].btree != nullptr || parse->explain != 0) return 0;
  Btree* btree = nullptr;
  int rc = zorbel3BtreeOpen(db->vfs, nullptr, db, &btree, 0, kTempDatabaseOpenFlags);
  if (rc != ZORBEL_OK) {
    zorbel3ErrorMsg(parse, "unable to open a temporary database file for storing temporary tables");
    parse->rc = rc;
    return 1;
  }
  // Stored before the page size is set, so the connection still holds the btree if that step
  // fails.
  db->dbs[1].btree = btree;
  // Only running out of memory counts as failure here; other results are ignored.
  if (zorbel3BtreeSetPageSize(btree, db->nextPageSize, -1, false) == ZORBEL_NOMEM) {
    zorbel3OomFault(db);
    return 1;
  }
  return 0;
}

extern "C" int zorbel3_table_column_metadata(zorbel3* db, const char* databaseName,
                                             const char* tableName, const char* columnName,
                                             const char** declaredType, const char** collationName,
                                             int* notNull, int* primaryKey, int* autoincrement) {
  if (!zorbel3SafetyCheckOk(db) || tableName == nullptr) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  zorbel3BtreeEnterAll(db);
  char* message = nullptr;
  int rc = zorbel3Init(db, &message);
  const char* type = nullptr;
  const char* collation = nullptr;
  int isNotNull = 0;
  int isPrimaryKey = 0;
  int isAutoincrement = 0;
  if (rc == ZORBEL_OK) {
    Table* table = zorbel3FindTable(db, tableName, databaseName);
    const Column* column = nullptr;
    // Views are treated as missing and end in the same error as an unknown table.
    bool found = table != nullptr && !zorbel3IsView(table);
    if (found && columnName == nullptr) {
      // Only the table's existence is asked.
      type = "INTEGER";
      collation = "BINARY";
      isPrimaryKey = 1;
    } else if (found) {
      int index = -1;
      for (int i = 0; i < table->columnCount; i++) {
        if (zorbel3_stricmp(table->columns[i].name, columnName) == 0) {
          index = i;
          break;
        }
      }
      // Reached only when no declared column matched, so a real column called "rowid" is described
      // as itself.
      if (index < 0 && zorbel3HasRowid(table) && zorbel3IsRowid(columnName)) {
        // A negative integerKey means no column stands for the rowid, and fixed values are
        // reported. With integerKey 2, the answer describes columns[2] instead.
        index = table->integerKey;
        if (index < 0) {
          type = "INTEGER";
          collation = "BINARY";
          isPrimaryKey = 1;
        }
      } else if (index < 0) {
        found = false;
      }
      if (index >= 0) column = &table->columns[index];
      if (column != nullptr) {
        type = zorbel3ColumnType(column, nullptr);
        collation = column->collation != nullptr ? column->collation : "BINARY";
        isNotNull = column->notNull != 0;
        isPrimaryKey = (column->flags & kColumnPrimaryKey) != 0;
        isAutoincrement = table->integerKey == index && (table->flags & kTableAutoincrement) != 0;
      }
    }
    // Any message from zorbel3Init is freed before its pointer is overwritten.
    if (!found) {
      zorbel3DbFree(db, message);
      message = zorbel3MPrintf(db, "no such table column: %s.%s", tableName,
                               columnName != nullptr ? columnName : "");
      rc = ZORBEL_ERROR;
    }
  }
  zorbel3BtreeLeaveAll(db);
  // Outputs are written on failure too, as null and 0, and each pointer may be null. The misuse
  // return at the top leaves them untouched.
  if (declaredType != nullptr) *declaredType = type;
  if (collationName != nullptr) *collationName = collation;
  if (notNull != nullptr) *notNull = isNotNull;
  if (primaryKey != nullptr) *primaryKey = isPrimaryKey;
  if (autoincrement != nullptr) *autoincrement = isAutoincrement;
  if (rc == ZORBEL_OK && !db->oomRaised) {
    zorbel3DbFree(db, message);
    zorbel3Error(db, ZORBEL_OK);
  } else {
    if (message != nullptr) {
      zorbel3ErrorWithMsg(db, rc, "%s", message);
    } else {
      zorbel3Error(db, rc);
    }
    zorbel3DbFree(db, message);
  }
  return zorbel3ApiExit(db, rc);
}
