// Loading catalogs: zorbel3Init over every database, zorbel3InitOne for one
// (its read transaction, the header's meta values, the rows of its catalog
// table), zorbel3InitCallback compiling one catalog row in loading mode, the
// report of a malformed catalog, and zorbel3ReadSchema for the compilers.
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"

namespace {

constexpr int kMaxSchemaFormat = 4;
constexpr int kDefaultCacheSize = -2000;  // 2000 KiB

bool isLoaded(const zorbel3* db, int slot) {
  const Schema* schema = db->dbs[slot].schema;
  return schema != nullptr && (schema->flags & kSchemaLoaded) != 0;
}

// Records that the catalog row `object` is malformed, with `detail` when
// given (see catalog.h, zorbel3InitCallback).
void corruptSchema(InitData* data, const char* object, const char* detail) {
  zorbel3* db = data->db;
  if (!db->oomRaised && (db->flags & kFlagIgnoreSchemaErrors) == 0) {
    char* message =
        zorbel3MPrintf(db, "malformed database schema (%s)", object != nullptr ? object : "?");
    if (message != nullptr && detail != nullptr) {
      message = zorbel3MPrintf(db, "%z - %s", message, detail);
    }
    zorbel3DbFree(db, *data->errorMessage);
    *data->errorMessage = message;
  }
  data->rc = db->oomRaised ? ZORBEL_NOMEM : zorbel::corruptError();
}

// A whole 32-bit integer in `text`, else false.
bool rootPageOf(const char* text, int* out) {
  return text != nullptr && zorbel3GetInt32(text, out);
}

// Reads the rows of slot `slot`'s catalog table in rowid order (the order in
// which they were written, so a table comes before its indexes and
// triggers) and hands each row's name, root page and SQL text to
// zorbel3InitCallback. Returns the query's result code; a message of its own
// (not one the callback recorded) goes to *data->errorMessage.
int scanCatalogRows(InitData* data) {
  zorbel3* db = data->db;
  const int slot = data->slot;
  char* sql = zorbel3MPrintf(db, "SELECT name, rootpage, sql FROM \"%w\".%s ORDER BY rowid",
                             db->dbs[slot].name, zorbel3MasterName(slot));
  if (sql == nullptr) return ZORBEL_NOMEM;
  char* message = nullptr;
  int rc = zorbel3_exec(db, sql, zorbel3InitCallback, data, &message);
  zorbel3DbFree(db, sql);
  if (rc != ZORBEL_OK && rc != ZORBEL_ABORT && data->rc == ZORBEL_OK && message != nullptr) {
    zorbel3DbFree(db, *data->errorMessage);
    *data->errorMessage = zorbel3DbStrDup(db, message);
  }
  zorbel3_free(message);
  // The load reports through its own message; the query's is not left on
  // the connection.
  zorbel3Error(db, ZORBEL_OK);
  if (rc == ZORBEL_NOMEM) zorbel3OomFault(db);
  return rc;
}

}  // namespace

int zorbel3InitCallback(void* init, int /*columnCount*/, char** values, char** /*unused*/) {
  auto* data = static_cast<InitData*>(init);
  zorbel3* db = data->db;
  const int slot = data->slot;
  Schema* schema = db->dbs[slot].schema;
  schema->flags &= static_cast<uint16_t>(~kSchemaEmpty);
  if (db->oomRaised) {
    corruptSchema(data, values != nullptr ? values[0] : nullptr, nullptr);
    return 1;
  }
  if (values == nullptr) return 0;  // a callback for an empty result
  const char* name = values[0];
  const char* rootPage = values[1];
  const char* sql = values[2];
  if (rootPage == nullptr) {
    corruptSchema(data, name, nullptr);
  } else if (sql != nullptr && zorbel3_strnicmp(sql, "create ", 7) == 0) {
    const uint8_t savedSlot = db->initState.iDb;
    db->initState.iDb = static_cast<uint8_t>(slot);
    int root = 0;
    if (!zorbel3GetInt32(rootPage, &root)) root = 0;
    db->initState.newTnum = static_cast<uint32_t>(root);
    db->initState.orphanTrigger = 0;
    zorbel3_stmt* stmt = nullptr;
    zorbel::ignoreResult(zorbel3LockAndPrepare(db, sql, -1, 0, nullptr, &stmt, nullptr));
    int rc = db->errCode;  // what the compilation recorded
    db->initState.iDb = savedSlot;
    if (rc != ZORBEL_OK && db->initState.orphanTrigger == 0) {
      data->rc = rc;
      if (rc == ZORBEL_NOMEM) {
        zorbel3OomFault(db);
      } else if (rc != ZORBEL_INTERRUPT && (rc & 0xFF) != ZORBEL_LOCKED) {
        corruptSchema(data, name, zorbel3_errmsg(db));
      }
    }
    zorbel::ignoreResult(zorbel3_finalize(stmt));  // built in loading mode, never run
  } else if (name == nullptr || (sql != nullptr && sql[0] != 0)) {
    corruptSchema(data, name, nullptr);
  } else {
    // An index made by a UNIQUE or PRIMARY KEY constraint: its CREATE TABLE
    // built it already, the row only supplies the root page.
    Index* index = zorbel3FindIndex(db, name, db->dbs[slot].name);
    if (index != nullptr) {
      int root = 0;
      if (!rootPageOf(rootPage, &root)) {
        corruptSchema(data, name, "invalid rootpage");
      } else {
        index->rootPage = root;
      }
    }
  }
  return 0;
}

int zorbel3InitOne(zorbel3* db, int slot, char** errorMessage) {
  DbEntry* entry = &db->dbs[slot];
  InitData data{db, errorMessage, slot, ZORBEL_OK};

  // The catalog table's own definition comes first, as if it were a row.
  char masterName[24];
  std::memcpy(masterName, zorbel3MasterName(slot), std::strlen(zorbel3MasterName(slot)) + 1);
  char rootOne[] = "1";
  char masterSql[96];
  std::memcpy(masterSql, kMasterSchemaSql, std::strlen(kMasterSchemaSql) + 1);
  char* masterRow[3] = {masterName, rootOne, masterSql};
  zorbel::ignoreResult(zorbel3InitCallback(&data, 3, masterRow, nullptr));  // data.rc says
  if (data.rc != ZORBEL_OK) {
    if (data.rc == ZORBEL_NOMEM) zorbel3OomFault(db);
    return data.rc;
  }

  Schema* schema = entry->schema;
  Btree* btree = entry->btree;
  if (btree == nullptr) {
    // The temporary database before its file is first needed.
    schema->flags |= kSchemaLoaded;
    return ZORBEL_OK;
  }

  zorbel3BtreeEnter(btree);
  bool openedTransaction = false;
  int rc = ZORBEL_OK;
  if (zorbel3BtreeTxnState(btree) == TRANS_NONE) {
    rc = zorbel3BtreeBeginTrans(btree, 0);
    if (rc != ZORBEL_OK) {
      zorbel3DbFree(db, *errorMessage);
      *errorMessage = zorbel3DbStrDup(
          db, rc == ZORBEL_ABORT_ROLLBACK ? "abort due to ROLLBACK" : zorbel3_errstr(rc));
      if (rc == ZORBEL_NOMEM || rc == ZORBEL_IOERR_NOMEM) zorbel3OomFault(db);
      zorbel3BtreeLeave(btree);
      return rc;
    }
    openedTransaction = true;
  }

  uint32_t meta[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 5; i++) zorbel3BtreeGetMeta(btree, kMetaSchemaCookie + i, &meta[i]);
  const uint32_t cookie = meta[0];
  const uint32_t format = meta[1];
  const auto storedCacheSize = static_cast<int32_t>(meta[2]);
  const uint32_t encoding = meta[4];
  schema->cookie = static_cast<int>(cookie);

  if (encoding != 0) {
    if (slot == 0) {
      db->encoding = static_cast<uint8_t>(encoding & 3);
      if (db->encoding == 0) db->encoding = ZORBEL_UTF8;
    } else if (encoding != db->encoding) {
      zorbel3DbFree(db, *errorMessage);
      *errorMessage = zorbel3DbStrDup(
          db, "attached databases must use the same text encoding as main database");
      rc = ZORBEL_ERROR;
    }
  } else {
    schema->flags |= kSchemaEmpty;
  }
  if (rc == ZORBEL_OK) {
    schema->encoding = db->encoding;
    if (schema->cacheSize == 0) {
      int size = storedCacheSize;
      if (size < 0) size = size == INT32_MIN ? INT32_MAX : -size;
      if (size == 0) size = kDefaultCacheSize;
      schema->cacheSize = size;
      zorbel3BtreeSetCacheSize(btree, size);
    }
    schema->fileFormat = static_cast<uint8_t>(format == 0 ? 1 : format);
    if (format > kMaxSchemaFormat) {
      zorbel3DbFree(db, *errorMessage);
      *errorMessage = zorbel3DbStrDup(db, "unsupported file format");
      rc = ZORBEL_ERROR;
    } else if (slot == 0 && schema->fileFormat >= 4) {
      db->flags &= ~kFlagLegacyFileFormat;
    }
  }

  if (rc == ZORBEL_OK) {
    // The catalog's own statements are never subject to the authorizer.
    auto* savedAuth = db->authCallback;
    db->authCallback = nullptr;
    rc = scanCatalogRows(&data);
    db->authCallback = savedAuth;
    if (rc == ZORBEL_OK || rc == ZORBEL_ABORT) rc = data.rc;
    if (rc == ZORBEL_OK) zorbel::ignoreResult(zorbel3AnalysisLoad(db, slot));  // defaults stay
  }
  if (db->oomRaised) {
    rc = ZORBEL_NOMEM;
    zorbel3ResetAllSchemasOfConnection(db);
  }
  if (rc == ZORBEL_OK || (db->flags & kFlagIgnoreSchemaErrors) != 0) {
    schema->flags |= kSchemaLoaded;
    rc = ZORBEL_OK;
  }
  if (openedTransaction) zorbel::ignoreResult(zorbel3BtreeCommit(btree));  // a read transaction
  if (rc == ZORBEL_NOMEM || rc == ZORBEL_IOERR_NOMEM) zorbel3OomFault(db);
  zorbel3BtreeLeave(btree);
  return rc;
}

int zorbel3Init(zorbel3* db, char** errorMessage) {
  char* scratch = nullptr;
  if (errorMessage == nullptr) errorMessage = &scratch;
  // Once memory ran out, the statement being compiled fails anyway; a load
  // now would reset the catalogs (below and in zorbel3InitOne) under the
  // tables, indexes and triggers the compilation holds.
  if (db->oomRaised) return ZORBEL_NOMEM;
  const bool changedBefore = (db->flags & kFlagSchemaChanged) != 0;
  int rc = ZORBEL_OK;
  bool loadedAny = false;
  db->initState.busy = 1;
  if (db->dbs[0].schema != nullptr) db->encoding = db->dbs[0].schema->encoding;
  for (int slot = 0; rc == ZORBEL_OK && slot < db->dbCount; slot++) {
    if (slot == 1 || isLoaded(db, slot)) continue;
    loadedAny = true;
    rc = zorbel3InitOne(db, slot, errorMessage);
    if (rc != ZORBEL_OK) zorbel3ResetOneSchema(db, slot);
  }
  if (rc == ZORBEL_OK && db->dbCount > 1 && !isLoaded(db, 1)) {
    loadedAny = true;
    rc = zorbel3InitOne(db, 1, errorMessage);
    if (rc != ZORBEL_OK) zorbel3ResetOneSchema(db, 1);
  }
  db->initState.busy = 0;
  // Memory that ran out anywhere in the load leaves no catalog half-built,
  // whichever slot it hit; a call that loaded nothing leaves them alone.
  if (loadedAny && (rc == ZORBEL_NOMEM || db->oomRaised)) {
    rc = ZORBEL_NOMEM;
    zorbel3ResetAllSchemasOfConnection(db);
  }
  if (!changedBefore) db->flags &= ~kFlagSchemaChanged;
  zorbel3DbFree(db, scratch);
  return rc;
}

int zorbel3ReadSchema(ParseContext* parse) {
  zorbel3* db = parse->db;
  if (db->initState.busy) return ZORBEL_OK;
  int rc = zorbel3Init(db, &parse->errorMessage);
  if (rc != ZORBEL_OK) {
    parse->rc = rc;
    parse->errorCount++;
  }
  return rc;
}
