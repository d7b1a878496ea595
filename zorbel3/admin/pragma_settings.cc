// The pragmas that read or change a setting: of the connection (its flags,
// busy timeout, temporary storage, worker threads, automatic checkpoints), of
// one database (header values, page and cache sizes, synchronous level,
// journal and locking modes, memory map, auto-vacuum) or of the library (soft
// heap limit, temporary directory).
//
// Settings kept in memory change while the statement is prepared; those kept
// in the database file (header values, the default cache size, the journal
// mode) are changed by the statement's program when it runs.
#include "zorbel3/admin/admin_int.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/global.h"
#include "zorbel3/func/func.h"
#include "zorbel3/os/os.h"
#include "zorbel3/paging/paging.h"

namespace {

// Connection flag bits some settings treat specially.
constexpr uint32_t kFlagCacheSpill = 0x00000020;
constexpr uint32_t kFlagForeignKeys = 0x00080000;
constexpr uint32_t kFlagDeferForeignKeys = 0x02000000;

// The native UTF-16 byte order, which "UTF-16" and "UTF16" stand for.
constexpr uint8_t kUtf16Native = ZORBEL_UTF16LE;

// The encoding names a database may be given; reading the encoding reports
// entry e for encoding e.
struct EncodingName {
  const char* name;
  uint8_t encoding;  // 0: the native UTF-16 order
};
constexpr EncodingName encnames[] = {
    {"UTF8", ZORBEL_UTF8},
    {"UTF-8", ZORBEL_UTF8},
    {"UTF-16le", ZORBEL_UTF16LE},
    {"UTF-16be", ZORBEL_UTF16BE},
    {"UTF16le", ZORBEL_UTF16LE},
    {"UTF16be", ZORBEL_UTF16BE},
    {"UTF-16", 0},
    {"UTF16", 0},
};
static_assert(encnames[ZORBEL_UTF8].encoding == ZORBEL_UTF8 &&
              encnames[ZORBEL_UTF16LE].encoding == ZORBEL_UTF16LE &&
              encnames[ZORBEL_UTF16BE].encoding == ZORBEL_UTF16BE);

Btree* btreeOf(const PragmaRun* run) { return run->db->dbs[run->slot].btree; }

// An auto-vacuum mode: "none", "full", "incremental", or its number; any
// other number means none.
int autoVacuumMode(const char* text) {
  if (zorbel3_stricmp(text, "none") == 0) return 0;
  if (zorbel3_stricmp(text, "full") == 0) return 1;
  if (zorbel3_stricmp(text, "incremental") == 0) return 2;
  const int mode = pragmaAtoi(text);
  return mode >= 0 && mode <= 2 ? mode : 0;
}

// A locking mode word, or PAGER_LOCKINGMODE_QUERY for any other text.
int lockingModeOf(const char* text) {
  if (text == nullptr) return PAGER_LOCKINGMODE_QUERY;
  if (zorbel3_stricmp(text, "exclusive") == 0) return PAGER_LOCKINGMODE_EXCLUSIVE;
  if (zorbel3_stricmp(text, "normal") == 0) return PAGER_LOCKINGMODE_NORMAL;
  return PAGER_LOCKINGMODE_QUERY;
}

// The temp_store value of `text`: '0' to '2' as numbers, "file" 1, "memory" 2,
// anything else 0.
uint8_t tempStoreOf(const char* text) {
  if (text[0] >= '0' && text[0] <= '2') return static_cast<uint8_t>(text[0] - '0');
  if (zorbel3_stricmp(text, "file") == 0) return 1;
  if (zorbel3_stricmp(text, "memory") == 0) return 2;
  return 0;
}

// A 32-bit count given as the absolute value of `text` (the smallest integer
// has none and becomes the largest).
int absoluteCount(const char* text) {
  const int value = pragmaAtoi(text);
  if (value == INT32_MIN) return INT32_MAX;
  return value < 0 ? -value : value;
}

// Closes the temporary database so that it reopens with a new setting.
// Returns 0, or 1 after recording why it cannot be closed now.
int invalidateTempStorage(PragmaRun* run) {
  zorbel3* db = run->db;
  DbEntry* temp = &db->dbs[1];
  if (temp->btree == nullptr) return 0;
  if (!db->autoCommit || zorbel3BtreeTxnState(temp->btree) != TRANS_NONE) {
    zorbel3ErrorMsg(run->parse, "temporary storage cannot be changed from within a transaction");
    return 1;
  }
  zorbel::ignoreResult(zorbel3BtreeClose(temp->btree));  // always closes
  temp->btree = nullptr;
  zorbel3ResetAllSchemasOfConnection(db);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Header values

void pragmaHeaderValue(PragmaRun* run) {
  Vdbe* program = run->program;
  const int cookie = static_cast<int>(run->pragma->argument);
  zorbel3VdbeUsesBtree(program, run->slot);
  if (run->value != nullptr && (run->pragma->flags & kPragFlagReadOnly) == 0) {
    zorbel3VdbeAddOp2(program, OP_Transaction, run->slot, 1);
    zorbel3VdbeAddOp3(program, OP_SetCookie, run->slot, cookie, pragmaAtoi(run->value));
    return;
  }
  zorbel3VdbeAddOp2(program, OP_Transaction, run->slot, 0);
  zorbel3VdbeAddOp3(program, OP_ReadCookie, run->slot, 1, cookie);
  zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 1);
  // Reading a header value changes nothing: the statement may run again.
  program->runOnlyOnce = 0;
}

void pragmaAutoVacuum(PragmaRun* run) {
  Btree* btree = btreeOf(run);
  Vdbe* program = run->program;
  if (run->value == nullptr) {
    returnSingleInt(program, btree != nullptr ? zorbel3BtreeGetAutoVacuum(btree) : 0);
    return;
  }
  const int mode = autoVacuumMode(run->value);
  run->db->nextAutovac = static_cast<int8_t>(mode);
  if (btree == nullptr || zorbel3BtreeSetAutoVacuum(btree, mode) != ZORBEL_OK) return;
  if (mode != 1 && mode != 2) return;
  // Record whether the vacuum is incremental, in a database that has
  // auto-vacuum at all (its largest root page is set).
  const int slot = run->slot;
  zorbel3VdbeUsesBtree(program, slot);
  zorbel3VdbeAddOp2(program, OP_Transaction, slot, 1);
  zorbel3VdbeAddOp3(program, OP_ReadCookie, slot, 1, kMetaLargestRootPage);
  const int test = zorbel3VdbeAddOp1(program, OP_If, 1);
  zorbel3VdbeAddOp2(program, OP_Halt, ZORBEL_OK, OE_Abort);
  zorbel3VdbeJumpHere(program, test);
  zorbel3VdbeAddOp3(program, OP_SetCookie, slot, kMetaIncrementalVacuum, mode - 1);
}

void pragmaDefaultCacheSize(PragmaRun* run) {
  Vdbe* program = run->program;
  const int slot = run->slot;
  if (run->value == nullptr) {
    // The stored value, made positive; none stored means 2000 pages.
    zorbel3VdbeUsesBtree(program, slot);
    zorbel3VdbeAddOp2(program, OP_Transaction, slot, 0);
    zorbel3VdbeAddOp3(program, OP_ReadCookie, slot, 1, kMetaDefaultCacheSize);
    const int positive = zorbel3VdbeAddOp1(program, OP_IfPos, 1);
    zorbel3VdbeAddOp2(program, OP_Integer, 0, 2);
    zorbel3VdbeAddOp3(program, OP_Subtract, 1, 2, 1);
    const int negated = zorbel3VdbeAddOp1(program, OP_IfPos, 1);
    zorbel3VdbeAddOp2(program, OP_Integer, 2000, 1);
    zorbel3VdbeJumpHere(program, positive);
    zorbel3VdbeJumpHere(program, negated);
    zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 1);
    return;
  }
  const int size = absoluteCount(run->value);
  zorbel3BeginWriteOperation(run->parse, 0, slot);
  zorbel3VdbeAddOp3(program, OP_SetCookie, slot, kMetaDefaultCacheSize, size);
  run->db->dbs[slot].schema->cacheSize = size;
  if (Btree* btree = btreeOf(run); btree != nullptr) zorbel3BtreeSetCacheSize(btree, size);
}

// ---------------------------------------------------------------------------
// Connection settings

void pragmaFlag(PragmaRun* run) {
  zorbel3* db = run->db;
  uint32_t mask = run->pragma->argument;
  if (run->value == nullptr) {
    returnSingleInt(run->program, (db->flags & mask) != 0 ? 1 : 0);
    return;
  }
  // Foreign-key enforcement may not change in the middle of a transaction.
  if (!db->autoCommit) mask &= ~kFlagForeignKeys;
  if (getBoolean(run->value, false)) {
    db->flags |= mask;
  } else {
    db->flags &= ~mask;
    if (mask == kFlagDeferForeignKeys) db->deferredImmViolations = 0;
  }
  // Every prepared statement may have been compiled under the old setting.
  zorbel3VdbeAddOp2(run->program, OP_Expire, 0, 0);
  pragmaSetAllPagerFlags(db);
}

void pragmaBusyTimeout(PragmaRun* run) {
  zorbel3* db = run->db;
  if (run->value != nullptr) {
    zorbel::ignoreResult(zorbel3_busy_timeout(db, pragmaAtoi(run->value)));  // db is live
  }
  returnSingleInt(run->program, db->busyTimeout);
}

void pragmaCaseSensitiveLike(PragmaRun* run) {
  if (run->value == nullptr) return;
  zorbel3* db = run->db;
  const int rc = zorbel3RegisterLikeFunctions(db, getBoolean(run->value, false));
  if (rc == ZORBEL_OK) {
    // Replacing the definitions expired every statement, this one too; it was
    // compiled after the change and stays valid.
    run->program->expired = 0;
    return;
  }
  if (rc == ZORBEL_NOMEM) {
    zorbel3OomFault(db);
    return;
  }
  // A statement running the old definitions keeps them from being replaced.
  zorbel3ErrorMsg(run->parse, "%s", db->errMsg != nullptr ? db->errMsg : zorbel3_errstr(rc));
  run->parse->rc = rc;
}

void pragmaTempStore(PragmaRun* run) {
  zorbel3* db = run->db;
  if (run->value == nullptr) {
    returnSingleInt(run->program, db->tempStore);
    return;
  }
  const uint8_t setting = tempStoreOf(run->value);
  if (setting == db->tempStore) return;
  if (invalidateTempStorage(run) != 0) return;
  db->tempStore = setting;
}

void pragmaTempStoreDirectory(PragmaRun* run) {
  zorbel3* db = run->db;
  if (run->value == nullptr) {
    // Another connection may replace the directory meanwhile: report a copy.
    char* copy = nullptr;
    if (zorbel3OsCopyTempDirectory(&copy) != ZORBEL_OK) {
      zorbel3OomFault(db);
      return;
    }
    returnSingleText(run->program, copy);
    zorbel3_free(copy);
    return;
  }
  const char* directory = run->value;
  if (directory[0] != 0) {
    int writable = 0;
    if (zorbel3OsAccess(db->vfs, directory, ZORBEL_ACCESS_READWRITE, &writable) != ZORBEL_OK ||
        writable == 0) {
      zorbel3ErrorMsg(run->parse, "not a writable directory");
      return;
    }
  }
  // A temporary database on file keeps using the old directory: close it. If
  // it cannot be closed now the directory stays as it was.
  if (db->tempStore <= 1 && invalidateTempStorage(run) != 0) return;
  char* copy = nullptr;
  if (directory[0] != 0) {
    copy = zorbel3_mprintf("%s", directory);
    if (copy == nullptr) {
      zorbel3OomFault(db);
      return;
    }
  }
  zorbel3OsSetTempDirectory(copy);
}

void pragmaThreads(PragmaRun* run) {
  zorbel3* db = run->db;
  int64_t threads = 0;
  if (run->value != nullptr && zorbel3DecOrHexToI64(run->value, &threads) == 0 && threads >= 0) {
    // The limit clamps the count to its hard maximum.
    zorbel::ignoreResult(
        zorbel3_limit(db, ZORBEL_LIMIT_WORKER_THREADS, static_cast<int>(threads & 0x7FFFFFFF)));
  }
  returnSingleInt(run->program, zorbel3_limit(db, ZORBEL_LIMIT_WORKER_THREADS, -1));
}

void pragmaSoftHeapLimit(PragmaRun* run) {
  int64_t limit = 0;
  if (run->value != nullptr && zorbel3DecOrHexToI64(run->value, &limit) == 0) {
    zorbel::ignoreResult(zorbel3_soft_heap_limit64(limit));  // the previous limit
  }
  returnSingleInt(run->program, zorbel3_soft_heap_limit64(-1));
}

void pragmaShrinkMemory(PragmaRun* run) {
  zorbel::ignoreResult(zorbel3_db_release_memory(run->db));  // always 0
}

void pragmaWalAutocheckpoint(PragmaRun* run) {
  zorbel3* db = run->db;
  if (run->value != nullptr) {
    zorbel::ignoreResult(zorbel3_wal_autocheckpoint(db, pragmaAtoi(run->value)));  // always OK
  }
  returnSingleInt(run->program, zorbel3WalAutocheckpointFrames(db));
}

// ---------------------------------------------------------------------------
// Database settings

void pragmaCacheSize(PragmaRun* run) {
  Schema* schema = run->db->dbs[run->slot].schema;
  if (run->value == nullptr) {
    returnSingleInt(run->program, schema->cacheSize);
    return;
  }
  const int size = pragmaAtoi(run->value);
  schema->cacheSize = size;
  if (Btree* btree = btreeOf(run); btree != nullptr) zorbel3BtreeSetCacheSize(btree, size);
}

void pragmaCacheSpill(PragmaRun* run) {
  zorbel3* db = run->db;
  Btree* btree = btreeOf(run);
  if (run->value == nullptr) {
    const bool spills = (db->flags & kFlagCacheSpill) != 0 && btree != nullptr;
    returnSingleInt(run->program, spills ? zorbel3BtreeSetSpillSize(btree, 0) : 0);
    return;
  }
  int size = 1;
  if (zorbel3GetInt32(run->value, &size) != 0 && btree != nullptr) {
    zorbel::ignoreResult(zorbel3BtreeSetSpillSize(btree, size));  // the limit in force
  }
  // A number turns spilling on unless it is 0 (all of it, not its low byte as
  // for other booleans: a spill size of 256 pages must not switch it off).
  const bool on = zorbel3Isdigit(static_cast<unsigned char>(run->value[0]))
                      ? size != 0
                      : getBoolean(run->value, size != 0);
  if (on) {
    db->flags |= kFlagCacheSpill;
  } else {
    db->flags &= ~kFlagCacheSpill;
  }
  pragmaSetAllPagerFlags(db);
}

void pragmaPageSize(PragmaRun* run) {
  zorbel3* db = run->db;
  Btree* btree = btreeOf(run);
  if (run->value == nullptr) {
    returnSingleInt(run->program, btree != nullptr ? zorbel3BtreeGetPageSize(btree) : 0);
    return;
  }
  // The size applies to a database that has no pages yet; for one that has,
  // the B-tree refuses it and the size waits for VACUUM.
  db->nextPageSize = pragmaAtoi(run->value);
  if (btree != nullptr &&
      zorbel3BtreeSetPageSize(btree, db->nextPageSize, -1, false) == ZORBEL_NOMEM) {
    zorbel3OomFault(db);
  }
}

void pragmaSecureDelete(PragmaRun* run) {
  zorbel3* db = run->db;
  int on = -1;
  if (run->value != nullptr) on = getBoolean(run->value, false) ? 1 : 0;
  if (!run->qualified && on >= 0) {
    for (int i = 0; i < db->dbCount; i++) {
      zorbel::ignoreResult(zorbel3BtreeSecureDelete(db->dbs[i].btree, on));  // the new setting
    }
  }
  returnSingleInt(run->program, zorbel3BtreeSecureDelete(btreeOf(run), on));
}

void pragmaSynchronous(PragmaRun* run) {
  zorbel3* db = run->db;
  DbEntry* entry = &db->dbs[run->slot];
  if (run->value == nullptr) {
    returnSingleInt(run->program, entry->safetyLevel - 1);
    return;
  }
  if (!db->autoCommit) {
    zorbel3ErrorMsg(run->parse, "Safety level may not be changed inside a transaction");
    return;
  }
  int level = (getSafetyLevel(run->value, false, 1) + 1) & PAGER_SYNCHRONOUS_MASK;
  if (level == 0) level = 1;
  entry->safetyLevel = static_cast<uint8_t>(level);
  entry->safetyLevelSet = 1;
  pragmaSetAllPagerFlags(db);
}

void pragmaJournalMode(PragmaRun* run) {
  Vdbe* program = run->program;
  zorbel3* db = run->db;
  int mode = JOURNAL_MODE_QUERY;
  if (run->value != nullptr) {
    const int length = zorbel3Strlen30(run->value);
    for (int i = 0; i < 6; i++) {
      if (zorbel3_strnicmp(run->value, azModeName[i], length) == 0) {
        mode = i;
        break;
      }
    }
  }
  // A query without a schema asks the main database only; a change without
  // one applies to every database.
  int slot = run->slot;
  bool all = !run->qualified;
  if (mode == JOURNAL_MODE_QUERY && all) {
    slot = 0;
    all = false;
  }
  for (int i = db->dbCount - 1; i >= 0; i--) {
    if (db->dbs[i].btree == nullptr || (i != slot && !all)) continue;
    zorbel3VdbeUsesBtree(program, i);
    zorbel3VdbeAddOp3(program, OP_JournalMode, i, 1, mode);
  }
  zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 1);
}

void pragmaJournalSizeLimit(PragmaRun* run) {
  Btree* btree = btreeOf(run);
  int64_t limit = -2;  // only asks
  if (run->value != nullptr) {
    int64_t wanted = 0;
    // A value that is no number changes nothing.
    if (zorbel3DecOrHexToI64(run->value, &wanted) == 0) limit = wanted < -1 ? -1 : wanted;
  }
  if (btree != nullptr) {
    zorbel3BtreeEnter(btree);
    limit = zorbel3PagerSetJournalLimit(zorbel3BtreePager(btree), limit);
    zorbel3BtreeLeave(btree);
  } else {
    limit = -1;
  }
  returnSingleInt(run->program, limit);
}

void pragmaLockingMode(PragmaRun* run) {
  zorbel3* db = run->db;
  int mode = lockingModeOf(run->value);
  if (!run->qualified && mode == PAGER_LOCKINGMODE_QUERY) {
    // The connection's default, which may differ from the main database's.
    mode = db->lockModeDefault;
  } else {
    if (!run->qualified) {
      // Every attached database takes it, and so will those attached later.
      for (int i = 2; i < db->dbCount; i++) {
        Btree* btree = db->dbs[i].btree;
        if (btree == nullptr) continue;
        zorbel3BtreeEnter(btree);
        zorbel::ignoreResult(zorbel3PagerSetLockingMode(zorbel3BtreePager(btree), mode));
        zorbel3BtreeLeave(btree);
      }
      db->lockModeDefault = static_cast<uint8_t>(mode);
    }
    // The pager keeps its mode for temporary files and for a log whose index
    // lives in heap memory, and reports the mode it has.
    Btree* btree = btreeOf(run);
    if (btree != nullptr) {
      zorbel3BtreeEnter(btree);
      mode = zorbel3PagerSetLockingMode(zorbel3BtreePager(btree), mode);
      zorbel3BtreeLeave(btree);
    } else {
      mode = PAGER_LOCKINGMODE_NORMAL;
    }
  }
  returnSingleText(run->program, mode == PAGER_LOCKINGMODE_EXCLUSIVE ? "exclusive" : "normal");
}

void pragmaPageCount(PragmaRun* run) {
  Vdbe* program = run->program;
  // The count is the one the statement's read transaction sees.
  zorbel3CodeVerifySchema(run->parse, run->slot);
  const int reg = zorbel3NewRegister(run->parse);
  if (zorbel3Tolower(run->name[0]) == 'p') {
    zorbel3VdbeAddOp2(program, OP_Pagecount, run->slot, reg);
  } else {
    const int maximum = run->value != nullptr ? absoluteCount(run->value) : 0;
    zorbel3VdbeAddOp3(program, OP_MaxPgcnt, run->slot, reg, maximum);
  }
  zorbel3VdbeAddOp2(program, OP_ResultRow, reg, 1);
}

void pragmaMmapSize(PragmaRun* run) {
  zorbel3* db = run->db;
  if (run->value != nullptr) {
    int64_t size = -1;
    if (zorbel3DecOrHexToI64(run->value, &size) != 0 || size < 0) {
      size = zorbel3Config.defaultMmapSize;
    }
    if (!run->qualified) db->mmapSize = size;
    for (int i = db->dbCount - 1; i >= 0; i--) {
      Btree* btree = db->dbs[i].btree;
      if (btree == nullptr || (i != run->slot && run->qualified)) continue;
      zorbel3BtreeEnter(btree);
      zorbel3PagerSetMmapLimit(zorbel3BtreePager(btree), size);
      zorbel3BtreeLeave(btree);
    }
  }
  zorbel3_int64 size = -1;
  const int rc =
      pragmaFileControl(db, run->qualified ? run->slot : 0, ZORBEL_FCNTL_MMAP_SIZE, &size);
  if (rc == ZORBEL_OK) {
    returnSingleInt(run->program, size);
  } else if (rc != ZORBEL_NOTFOUND) {
    run->parse->errorCount++;
    run->parse->rc = rc;
  }
}

void pragmaIncrementalVacuum(PragmaRun* run) {
  Vdbe* program = run->program;
  int limit = 0;
  if (run->value == nullptr || zorbel3GetInt32(run->value, &limit) == 0 || limit <= 0) {
    limit = INT32_MAX;
  }
  zorbel3BeginWriteOperation(run->parse, 0, run->slot);
  // Each step frees one page and reports an empty row, until the limit or
  // nothing is left to free.
  zorbel3VdbeAddOp2(program, OP_Integer, limit, 1);
  const int step = zorbel3VdbeAddOp1(program, OP_IncrVacuum, run->slot);
  zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 0);
  zorbel3VdbeAddOp2(program, OP_AddImm, 1, -1);
  zorbel3VdbeAddOp2(program, OP_IfPos, 1, step);
  zorbel3VdbeJumpHere(program, step);
}

void pragmaWalCheckpoint(PragmaRun* run) {
  Vdbe* program = run->program;
  const int database = run->qualified ? run->slot : kCheckpointAllDatabases;
  int mode = ZORBEL_CHECKPOINT_PASSIVE;
  if (run->value != nullptr) {
    if (zorbel3_stricmp(run->value, "full") == 0) {
      mode = ZORBEL_CHECKPOINT_FULL;
    } else if (zorbel3_stricmp(run->value, "restart") == 0) {
      mode = ZORBEL_CHECKPOINT_RESTART;
    } else if (zorbel3_stricmp(run->value, "truncate") == 0) {
      mode = ZORBEL_CHECKPOINT_TRUNCATE;
    }
  }
  pragmaUseRegisters(run, 3);
  zorbel3VdbeAddOp3(program, OP_Checkpoint, database, mode, 1);
  zorbel3VdbeAddOp2(program, OP_ResultRow, 1, 3);
}

void pragmaEncoding(PragmaRun* run) {
  zorbel3* db = run->db;
  if (run->value == nullptr) {
    if (zorbel3ReadSchema(run->parse) != ZORBEL_OK) return;
    returnSingleText(run->program, encnames[db->encoding].name);
    return;
  }
  // The encoding of a database with content is fixed.
  Schema* main = db->dbs[0].schema;
  if ((main->flags & kSchemaLoaded) != 0 && (main->flags & kSchemaEmpty) == 0) return;
  for (const EncodingName& entry : encnames) {
    if (zorbel3_stricmp(run->value, entry.name) == 0) {
      const uint8_t encoding = entry.encoding != 0 ? entry.encoding : kUtf16Native;
      db->encoding = encoding;
      main->encoding = encoding;
      return;
    }
  }
  zorbel3ErrorMsg(run->parse, "unsupported encoding: %s", run->value);
}
