// Opening a connection: zorbel3_open, zorbel3_open_v2 and zorbel3_open16.
//
// A connection is born busy, becomes open once its databases are in place,
// and is left sick when opening fails for any reason other than memory, so that
// the caller can still read the error and must close it. When memory runs out
// the half-built connection is torn down and no handle is returned.
#include <bit>
#include <cstdint>
#include <cstring>

#include "zorbel3/api/api.h"
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/zorbel3.h"

namespace {

// Default WAL auto-checkpoint threshold in frames.
constexpr int kDefaultWalAutocheckpoint = 1000;

// Largest memory-map size a sorter file may use.
constexpr int kSorterMmapMax = 0x7FFFFFFF;

// Safety levels of the built-in databases: "main" full, "temp" off.
constexpr uint8_t kMainSafetyLevel = 3;
constexpr uint8_t kTempSafetyLevel = 1;

constexpr int kNativeUtf16 =
    std::endian::native == std::endian::little ? ZORBEL_UTF16LE : ZORBEL_UTF16BE;

// Whether the new connection gets its own recursive mutex.
bool wantsMutex(uint32_t flags) {
  if (!zorbel3Config.coreMutex) return false;
  if (flags & ZORBEL_OPEN_NOMUTEX) return false;
  if (flags & ZORBEL_OPEN_FULLMUTEX) return true;
  return zorbel3Config.fullMutex != 0;
}

// Sets the fields of a zero-filled record to their defaults (step "defaults"
// of opening). Nothing here can fail.
void setDefaults(zorbel3* db, uint32_t flags) {
  zorbel3LookasideInitDisabled(db);
  db->errMask = 0xFF;
  db->dbs = db->builtinDbs;
  db->dbCount = 2;
  db->magic = kMagicBusy;
  for (int i = 0; i < kLimitCount; i++) db->aLimit[i] = zorbel::kHardLimits[i];
  db->aLimit[ZORBEL_LIMIT_WORKER_THREADS] = 0;
  db->autoCommit = 1;
  db->nextAutovac = -1;
  db->mmapSize = zorbel3Config.defaultMmapSize;
  db->sorterMmapMax = kSorterMmapMax;
  db->flags |= kDefaultFlags;
  db->encoding = ZORBEL_UTF8;
  zorbel3HashInit(&db->functions);
  zorbel3HashInit(&db->collations);
  zorbel3HashInit(&db->modules);
  db->openFlags = flags;
}

// Everything of opening that runs with the connection's mutex held. Records
// any failure on the connection.
void openUnderMutex(zorbel3* db, const char* fileName, uint32_t flags, const char* vfsName) {
  // BINARY for the three encodings, NOCASE and RTRIM; defaultColl is BINARY
  // for UTF-8 afterwards.
  if (zorbel3RegisterBuiltinCollations(db) != ZORBEL_OK || db->oomRaised) {
    zorbel3OomFault(db);
    return;
  }

  zorbel::ParsedUri parsed;
  int rc = zorbel3ParseUri(vfsName, fileName, flags, &parsed);
  if (rc != ZORBEL_OK) {
    if (rc == ZORBEL_NOMEM) zorbel3OomFault(db);
    if (parsed.errorMessage != nullptr) {
      zorbel3ErrorWithMsg(db, rc, "%s", parsed.errorMessage);
    } else {
      zorbel3Error(db, rc);
    }
    zorbel3_free(parsed.errorMessage);
    return;
  }
  db->vfs = parsed.vfs;

  // The pager keeps its own copy of the name and its URI parameters.
  rc = zorbel3BtreeOpen(parsed.vfs, parsed.fileName, db, &db->dbs[0].btree, 0,
                        static_cast<int>(parsed.flags | ZORBEL_OPEN_MAIN_DB));
  zorbel3_free(parsed.fileName);
  if (rc != ZORBEL_OK) {
    if (rc == ZORBEL_IOERR_NOMEM) rc = ZORBEL_NOMEM;
    zorbel3Error(db, rc);
    return;
  }
  // The main database's catalog lives with its B-tree (shared by a shared
  // cache); the temporary database's is the connection's own.
  zorbel3BtreeEnter(db->dbs[0].btree);
  db->dbs[0].schema = zorbel3SchemaGet(db, db->dbs[0].btree);
  if (!db->oomRaised) db->encoding = db->dbs[0].schema->encoding;
  zorbel3BtreeLeave(db->dbs[0].btree);
  db->dbs[1].schema = zorbel3SchemaGet(db, nullptr);

  db->dbs[0].name = "main";
  db->dbs[0].safetyLevel = kMainSafetyLevel;
  db->dbs[1].name = "temp";
  db->dbs[1].safetyLevel = kTempSafetyLevel;
  db->magic = kMagicOpen;

  if (!db->oomRaised) {
    zorbel3Error(db, ZORBEL_OK);
    // A failure here can only be out of memory, which raises the fault.
    if (zorbel3_overload_function(db, "MATCH", 2) == ZORBEL_NOMEM) zorbel3OomFault(db);
  }
  if (db->errCode == ZORBEL_OK && !db->oomRaised) zorbel3AutoLoadExtensions(db);

  if (db->lookaside.slotsOut == 0) {
    // A pool that cannot be had leaves lookaside disabled; opening goes on.
    zorbel::ignoreResult(setupLookaside(db, nullptr, zorbel3Config.lookasideSlotSize,
                                        zorbel3Config.lookasideSlotCount));
  }
  zorbel::ignoreResult(zorbel3_wal_autocheckpoint(db, kDefaultWalAutocheckpoint));  // always OK
}

int openDatabase(const char* fileName, zorbel3** out, uint32_t flags, const char* vfsName) {
  if (out == nullptr) return ZORBEL_MISUSE_BKPT;
  *out = nullptr;
  if (int rc = zorbel3_initialize(); rc != ZORBEL_OK) return rc;

  // Of the low three bits only read-only, read-write and read-write-create
  // make sense.
  if (((1u << (flags & 7)) & 0x46) == 0) return ZORBEL_MISUSE_BKPT;

  bool withMutex = wantsMutex(flags);
  if (flags & ZORBEL_OPEN_PRIVATECACHE) {
    flags &= ~static_cast<uint32_t>(ZORBEL_OPEN_SHAREDCACHE);
  } else if (zorbel3Config.sharedCacheEnabled) {
    flags |= ZORBEL_OPEN_SHAREDCACHE;
  }
  flags &= ~(zorbel::kFileKindFlags | ZORBEL_OPEN_NOMUTEX | ZORBEL_OPEN_FULLMUTEX);

  auto* db = static_cast<zorbel3*>(zorbel3MallocZero(sizeof(zorbel3)));
  if (db == nullptr) return ZORBEL_NOMEM;
  if (withMutex) {
    db->mutex = zorbel3MutexAlloc(ZORBEL_MUTEX_RECURSIVE);
    if (db->mutex == nullptr) {
      zorbel3_free(db);
      return ZORBEL_NOMEM;
    }
  }
  setDefaults(db, flags);
  if (zorbel3RegistryAdd(db) != ZORBEL_OK) {
    zorbel3MutexFree(db->mutex);
    zorbel3_free(db);
    return ZORBEL_NOMEM;
  }

  zorbel3MutexEnter(db->mutex);
  openUnderMutex(db, fileName, flags, vfsName);
  int rc = db->oomRaised ? ZORBEL_NOMEM : db->errCode;
  zorbel3MutexLeave(db->mutex);

  if ((rc & 0xFF) == ZORBEL_NOMEM) {
    zorbel::ignoreResult(zorbel3_close(db));  // a busy or open record always closes
    return ZORBEL_NOMEM;
  }
  if (rc != ZORBEL_OK) db->magic = kMagicSick;
  *out = db;
  return rc & 0xFF;
}

}  // namespace

extern "C" int zorbel3_open(const char* filename, zorbel3** db) {
  return openDatabase(filename, db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr);
}

extern "C" int zorbel3_open_v2(const char* filename, zorbel3** db, int flags, const char* vfs) {
  return openDatabase(filename, db, static_cast<uint32_t>(flags), vfs);
}

extern "C" int zorbel3_open16(const void* filename, zorbel3** db) {
  if (db == nullptr) return ZORBEL_MISUSE_BKPT;
  *db = nullptr;
  if (int rc = zorbel3_initialize(); rc != ZORBEL_OK) return rc;
  static constexpr char16_t kEmpty[] = u"";
  // Read byte pairs rather than char16_t: a caller's name need not be aligned.
  const auto* units = static_cast<const unsigned char*>(filename != nullptr ? filename : kEmpty);
  size_t bytes = 0;
  while (units[bytes] != 0 || units[bytes + 1] != 0) bytes += 2;
  if (bytes > static_cast<size_t>(INT32_MAX / 2 - 1)) return ZORBEL_NOMEM;
  auto* name = static_cast<unsigned char*>(
      zorbel3Malloc(static_cast<uint64_t>(zorbel3Utf16ToUtf8Bound(static_cast<int64_t>(bytes)))));
  if (name == nullptr) return ZORBEL_NOMEM;
  zorbel::ignoreResult(zorbel3Utf16ToUtf8(units, static_cast<int>(bytes), name,
                                          kNativeUtf16));  // the length is not needed
  int rc = openDatabase(reinterpret_cast<const char*>(name), db,
                        ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr);
  zorbel3_free(name);
  if (rc == ZORBEL_OK) {
    // Only a database whose catalog is not loaded yet can still choose.
    zorbel::MutexGuard guard((*db)->mutex);
    Schema* schema = (*db)->dbs[0].schema;
    if (schema != nullptr && (schema->flags & kSchemaLoaded) == 0) {
      schema->encoding = ZORBEL_UTF16LE;
      (*db)->encoding = ZORBEL_UTF16LE;
    }
  }
  return rc & 0xFF;
}
