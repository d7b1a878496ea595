// The pager's life: opening a database file into a pager, its configuration
// (page size, sync level, journal and locking modes, limits), the lock calls on
// the database file, the error state, and closing.
#include <cstring>

#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/paging/paging_int.h"

namespace {

// Adding 7 and clearing the low three bits gives the next multiple of 8: 13 becomes 20 and then
// 16, while 16 becomes 23 and then 16 again. zorbel3PagerCreate sizes the objects in its single
// block with it, so each starts at a multiple of 8 from the block's beginning.
constexpr size_t roundUp8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Length of the URI parameter block following a terminated file name: pairs of
// terminated strings ending with an empty string (the terminator included).
size_t uriParameterBytes(const char* name) {
  const char* p = name + std::strlen(name) + 1;
  const char* start = p;
  // An empty key is the sole thing that stops this loop, so a name without parameters must still
  // be followed by a second zero byte.
  while (*p != '\0') {
    p += std::strlen(p) + 1;  // key
    p += std::strlen(p) + 1;  // value
  }
  // With the one parameter nolock=1 the block holds 7 bytes of key, 2 of value and the closing
  // zero, so the result is 10; without parameters it is 1.
  return static_cast<size_t>(p - start) + 1;
}

// Boolean URI parameter `key` of a name followed by its parameters.
bool uriBoolean(const char* name, const char* key, bool fallback) {
  const char* p = name + std::strlen(name) + 1;
  while (*p != '\0') {
    const char* value = p + std::strlen(p) + 1;
    // The first matching key decides; a later duplicate is not looked at.
    if (std::strcmp(p, key) == 0) {
      const char* truths[] = {"1", "yes", "true", "on"};
      const char* falses[] = {"0", "no", "false", "off"};
      for (const char* t : truths) {
        if (zorbel3_stricmp(value, t) == 0) return true;
      }
      for (const char* f : falses) {
        if (zorbel3_stricmp(value, f) == 0) return false;
      }
      // A value found in neither list ends the search with the fallback, just as a missing key
      // does.
      return fallback;
    }
    p = value + std::strlen(value) + 1;
  }
  return fallback;
}

// Installed by setGetterMethod while errCode is set, so that a page request fails with the stored
// error and a null page before it touches the cache or the file.
int getPageError(Pager* pager, uint32_t /*pageNumber*/, PageHeader** page, int /*flags*/) {
  *page = nullptr;
  return pager->errCode;
}

}  // namespace

// Pages are numbered from 1, hence the added one: if the pending byte were at offset 8192, then
// with 4096-byte pages it would lie in page 8192 / 4096 + 1 = 3.
uint32_t zorbel3PendingBytePage(int pageSize) {
  return pagerPendingByte() / static_cast<uint32_t>(pageSize) + 1;
}

// Has to run again after each change of errCode or useMmap, since the getter is a cached choice.
// The error is tested first, so a failed pager does not serve mapped pages either.
void setGetterMethod(Pager* pager) {
  if (pager->errCode != ZORBEL_OK) {
    pager->getter = getPageError;
  } else if (pager->useMmap) {
    pager->getter = pagerGetPageMmap;
  } else {
    pager->getter = pagerGetPageNormal;
  }
}

// Makes disk-full and I/O errors stick. The low byte of a code is its primary code, so extended
// I/O codes are caught too, and errCode keeps the full code. Other results, ZORBEL_OK and
// ZORBEL_BUSY among them, pass through and leave the pager usable, which is why callers can return
// through here unconditionally.
int pagerError(Pager* pager, int rc) {
  int primary = rc & 0xff;
  if (primary == ZORBEL_FULL || primary == ZORBEL_IOERR) {
    pager->errCode = rc;
    pager->state = PAGER_FAILED;
    setGetterMethod(pager);
  }
  return rc;
}

int pagerLockDb(Pager* pager, int level) {
  int rc = ZORBEL_OK;
  // A level already held needs no call to the OS. LOCK_UNKNOWN says nothing reliable about the
  // file, so then the request is made whatever the level.
  if (pager->lock < level || pager->lock == LOCK_UNKNOWN) {
    rc = pager->noLock ? ZORBEL_OK : zorbel3OsLock(pager->fd, level);
    // From the unknown state, just an exclusive lock makes the recorded level known again; a lower
    // one is granted but not recorded.
    if (rc == ZORBEL_OK && (pager->lock != LOCK_UNKNOWN || level == LOCK_EXCLUSIVE)) {
      pager->lock = static_cast<uint8_t>(level);
    }
  }
  return rc;
}

int pagerUnlockDb(Pager* pager, int level) {
  int rc = ZORBEL_OK;
  if (isOpen(pager->fd)) {
    rc = pager->noLock ? ZORBEL_OK : zorbel3OsUnlock(pager->fd, level);
    // The lower level is recorded whatever rc says, but an unknown level stays unknown.
    if (pager->lock != LOCK_UNKNOWN) pager->lock = static_cast<uint8_t>(level);
  }
  return rc;
}

// Repeats the request while the file is busy and the handler returns non-zero. Without a handler
// there is one attempt, and ZORBEL_BUSY goes back to the caller.
int pagerWaitOnLock(Pager* pager, int level) {
  int rc = ZORBEL_OK;
  do {
    rc = pagerLockDb(pager, level);
  } while (rc == ZORBEL_BUSY && pager->busy != nullptr && pager->busy(pager->busyArg) != 0);
  return rc;
}

void pagerSetSectorSize(Pager* pager) {
  // The temporary case is tested first because such a pager may not have an open file yet, and the
  // device call needs one.
  if (pager->tempFile ||
      (zorbel3OsDeviceCharacteristics(pager->fd) & ZORBEL_IOCAP_POWERSAFE_OVERWRITE) != 0) {
    pager->sectorSize = 512;
    return;
  }
  int size = zorbel3OsSectorSize(pager->fd);
  // Sizes below 32, zero and negative ones included, are replaced by 512 rather than raised to 32;
  // sizes above kMaxPageSize are cut to it.
  if (size < 32) size = 512;
  if (size > kMaxPageSize) size = kMaxPageSize;
  pager->sectorSize = static_cast<uint32_t>(size);
}

// Forgets everything cached about the file. The new data version tells users of this pager that
// content they derived from its pages may be stale, and running backups are restarted because
// their copied pages may be too.
void pagerReset(Pager* pager) {
  pager->dataVersion++;
  pagerBackupRestart(pager);
  zorbel3PcacheDropAll(pager->cache);
}

zorbel3_backup** zorbel3PagerBackupPtr(Pager* pager) { return &pager->backups; }

void zorbel3PagerSetBackupHooks(Pager* pager, const PagerBackupHooks* hooks) {
  pager->backupHooks = hooks;
}

int pagerPagecount(Pager* pager, uint32_t* pages) {
  // A non-zero size from the log takes precedence over the file, which may not yet contain pages
  // that are still in the log. Zero means the log has no answer and the file length decides.
  uint32_t count = pager->wal != nullptr ? zorbel3WalDbsize(pager->wal) : 0;
  if (count != 0) {
    if (count > pager->maxPageNumber) pager->maxPageNumber = count;
    *pages = count;
    return ZORBEL_OK;
  }
  int64_t bytes = 0;
  if (isOpen(pager->fd)) {
    int rc = zorbel3OsFileSize(pager->fd, &bytes);
    if (rc != ZORBEL_OK) return rc;
  }
  // A partial last page counts as a whole one: 4097 bytes with 4096-byte pages give 8192 / 4096 =
  // 2. A file that is not open gives 0.
  count = static_cast<uint32_t>((bytes + pager->pageSize - 1) / pager->pageSize);
  // The limit is raised to the size found, so it is not below that of a database that already
  // exists.
  if (count > pager->maxPageNumber) pager->maxPageNumber = count;
  *pages = count;
  return ZORBEL_OK;
}

int zorbel3PagerCreate(zorbel3_vfs* vfs, Pager** out, const char* fileName, int extraBytes,
                       int btreeFlags, int openFlags, PagerReinitFn reinit) {
  *out = nullptr;
  // Three ways to ask for memory: the open flag, the name ":memory:", or no name together with
  // PAGER_MEMORY. No name without that flag means a temporary file instead.
  bool memDb = (openFlags & ZORBEL_OPEN_MEMORY) != 0 ||
               (fileName != nullptr && std::strcmp(fileName, ":memory:") == 0) ||
               ((fileName == nullptr || fileName[0] == '\0') && (btreeFlags & PAGER_MEMORY) != 0);
  bool named = fileName != nullptr && fileName[0] != '\0';
  // Without a file of its own the database cannot be a main database for the VFS, so it is opened
  // as a temporary one.
  if ((memDb || !named) && (openFlags & ZORBEL_OPEN_MAIN_DB) != 0) {
    openFlags = (openFlags & ~ZORBEL_OPEN_MAIN_DB) | ZORBEL_OPEN_TEMP_DB;
  }

  // The path (full path of a file, the name as given for an in-memory database)
  // and the URI parameters copied behind it.
  char* path = nullptr;
  size_t pathBytes = 0;
  size_t uriBytes = 0;
  if (named) {
    uriBytes = uriParameterBytes(fileName);
    if (memDb) {
      pathBytes = std::strlen(fileName);
      path = static_cast<char*>(zorbel3Malloc(pathBytes + 1));
      if (path == nullptr) return ZORBEL_NOMEM;
      std::memcpy(path, fileName, pathBytes + 1);
    } else {
      int bufferBytes = 2 * vfs->mxPathname + 2;
      path = static_cast<char*>(zorbel3Malloc(static_cast<uint64_t>(bufferBytes)));
      if (path == nullptr) return ZORBEL_NOMEM;
      path[0] = '\0';
      int rc = zorbel3OsFullPathname(vfs, fileName, bufferBytes, path);
      pathBytes = std::strlen(path);
      // The eight bytes of "-journal" must still fit under the VFS limit. With mxPathname 512, a
      // path of 503 bytes passes (511) and one of 504 is refused (512).
      if (rc == ZORBEL_OK && static_cast<int>(pathBytes) + 8 >= vfs->mxPathname) {
        rc = zorbel::cantOpenError();
      }
      if (rc != ZORBEL_OK) {
        zorbel3_free(path);
        return rc;
      }
    }
  }

  int journalFileBytes = zorbel3JournalSize(vfs);
  size_t pagerBytes = roundUp8(sizeof(Pager));
  size_t cacheBytes = roundUp8(static_cast<size_t>(zorbel3PcacheSize()));
  size_t fdBytes = roundUp8(static_cast<size_t>(vfs->szOsFile));
  size_t jfdBytes = roundUp8(static_cast<size_t>(journalFileBytes));
  // The path, its terminator and the parameter block. For an unnamed database both lengths are 0
  // and one zero byte remains, which reads as an empty name.
  size_t nameBytes = pathBytes + 1 + uriBytes;
  size_t journalNameBytes = pathBytes + 8 + 1;
  size_t walNameBytes = pathBytes + 4 + 1;
  size_t total = pagerBytes + cacheBytes + fdBytes + 2 * jfdBytes + nameBytes + journalNameBytes +
                 walNameBytes;
  // Pager, cache, the three file objects and the three names share this block, so one free
  // releases them all. Zeroed memory also matters: it terminates the names copied below, makes the
  // files count as not open and gives fields not set here their start value.
  auto* block = static_cast<unsigned char*>(zorbel3MallocZero(total));
  if (block == nullptr) {
    zorbel3_free(path);
    return ZORBEL_NOMEM;
  }
  auto* pager = reinterpret_cast<Pager*>(block);
  unsigned char* cursor = block + pagerBytes;
  pager->cache = reinterpret_cast<Pcache*>(cursor);
  cursor += cacheBytes;
  pager->fd = reinterpret_cast<zorbel3_file*>(cursor);
  cursor += fdBytes;
  pager->sjfd = reinterpret_cast<zorbel3_file*>(cursor);
  cursor += jfdBytes;
  pager->jfd = reinterpret_cast<zorbel3_file*>(cursor);
  cursor += jfdBytes;
  pager->fileName = reinterpret_cast<char*>(cursor);
  cursor += nameBytes;
  pager->journalName = reinterpret_cast<char*>(cursor);
  cursor += journalNameBytes;
  pager->walName = reinterpret_cast<char*>(cursor);
  if (path != nullptr) {
    std::memcpy(pager->fileName, path, pathBytes);
    // The parameters go directly behind the name's terminator, the layout uriBoolean expects: for
    // a 4-byte path they start at offset 5.
    std::memcpy(pager->fileName + pathBytes + 1, fileName + std::strlen(fileName) + 1, uriBytes);
    std::memcpy(pager->journalName, path, pathBytes);
    std::memcpy(pager->journalName + pathBytes, "-journal", 8);
    std::memcpy(pager->walName, path, pathBytes);
    std::memcpy(pager->walName + pathBytes, "-wal", 4);
    zorbel3_free(path);
  }
  pager->vfs = vfs;
  pager->openFlags = openFlags;
  pager->memDb = memDb;

  bool actLikeTemp = false;
  bool readOnly = false;
  int rc = ZORBEL_OK;
  uint32_t pageSize = kDefaultPageSize;
  if (named && !memDb) {
    int outFlags = 0;
    rc = zorbel3OsOpen(vfs, pager->fileName, pager->fd, openFlags, &outFlags);
    readOnly = (outFlags & ZORBEL_OPEN_READONLY) != 0;
    if (rc == ZORBEL_OK && !readOnly) {
      pagerSetSectorSize(pager);
      // A page smaller than a sector would share that sector with its neighbours when written, so
      // the default grows to the sector size, up to kMaxDefaultPageSize.
      if (pager->sectorSize > kDefaultPageSize) {
        pageSize =
            pager->sectorSize > kMaxDefaultPageSize ? kMaxDefaultPageSize : pager->sectorSize;
      }
    }
    if (rc == ZORBEL_OK) {
      pager->noLock = uriBoolean(pager->fileName, "nolock", false);
      // Either the device or the URI can declare the file immutable; both lead to the same
      // lock-free, read-only pager.
      if ((zorbel3OsDeviceCharacteristics(pager->fd) & ZORBEL_IOCAP_IMMUTABLE) != 0 ||
          uriBoolean(pager->fileName, "immutable", false)) {
        // An immutable file is read without locks and its journal would live in
        // memory only, so writing it could not survive a crash or another
        // reader: it is read-only whatever the open flags ask.
        actLikeTemp = true;
        readOnly = true;
      }
    }
  } else {
    // No file is opened here. If a temporary database has to write pages, pagerOpenTempIfNeeded
    // opens one then.
    actLikeTemp = true;
    readOnly = (openFlags & ZORBEL_OPEN_READONLY) != 0;
  }
  if (actLikeTemp) {
    pager->tempFile = true;
    pager->state = PAGER_READ;
    // Recording the highest lock from the start makes pagerLockDb find each level already held,
    // and noLock keeps both lock functions from calling the OS.
    pager->lock = LOCK_EXCLUSIVE;
    pager->noLock = true;
  }
  pager->readOnly = readOnly;
  // Every pager needs a sector size, a temporary one included: journal headers
  // occupy one sector each.
  if (rc == ZORBEL_OK) pagerSetSectorSize(pager);
  pager->extraBytes = static_cast<int>(roundUp8(static_cast<size_t>(extraBytes)));
  if (rc == ZORBEL_OK) {
    // An in-memory database has no file to write pages to, so its cache gets no spill callback.
    rc = zorbel3PcacheCreate(1, pager->extraBytes, !memDb, memDb ? nullptr : pagerStress, pager,
                             pager->cache);
    if (rc == ZORBEL_OK) {
      // The real size below replaces the store made for the placeholder size.
      pager->pageSize = 0;
      // The reserve of -1 leaves reservedBytes alone.
      rc = zorbel3PagerSetPagesize(pager, &pageSize, -1);
    }
  }
  if (rc != ZORBEL_OK) {
    zorbel3OsClose(pager->fd);
    zorbel3PcacheDestroy(pager->cache);
    zorbel3_free(pager->tmpSpace);
    zorbel3_free(pager);
    return rc;
  }

  pager->useJournal = (btreeFlags & PAGER_OMIT_JOURNAL) == 0;
  pager->maxPageNumber = kDefaultMaxPageNumber;
  // A temporary pager shares its file with nobody and need not survive a crash: it keeps its lock,
  // treats the change counter as already done and does not sync.
  pager->exclusiveMode = pager->tempFile;
  pager->changeCountDone = pager->tempFile;
  pager->noSync = pager->tempFile;
  if (pager->noSync) {
    pager->fullSync = false;
    pager->extraSync = false;
    pager->syncFlags = 0;
    pager->walSyncFlags = 0;
    pager->ckptSyncFlags = 0;
  } else {
    pager->fullSync = true;
    pager->extraSync = false;
    pager->syncFlags = ZORBEL_SYNC_NORMAL;
    pager->walSyncFlags = ZORBEL_SYNC_NORMAL | 0x20;
    pager->ckptSyncFlags = ZORBEL_SYNC_NORMAL;
  }
  pager->journalSizeLimit = -1;
  if (!pager->useJournal) {
    pager->journalMode = JOURNAL_MODE_OFF;
  } else if (memDb) {
    pager->journalMode = JOURNAL_MODE_MEMORY;
  } else {
    pager->journalMode = JOURNAL_MODE_DELETE;
  }
  pager->reinit = reinit;
  // Needed although zorbel3PagerSetMmapLimit chooses a getter too: that function does so just for
  // an open file with version 3 methods.
  setGetterMethod(pager);
  // New files start with the process-wide default map size; the connection
  // applies its own setting through zorbel3PagerSetMmapLimit.
  zorbel3PagerSetMmapLimit(pager, zorbel3Config.defaultMmapSize);
  *out = pager;
  return ZORBEL_OK;
}

int zorbel3PagerReadFileheader(Pager* pager, int count, unsigned char* buffer) {
  std::memset(buffer, 0, static_cast<size_t>(count));
  if (!isOpen(pager->fd)) return ZORBEL_OK;
  int rc = zorbel3OsRead(pager->fd, buffer, count, 0);
  // A file shorter than `count`, a new empty one for instance, is no error: the bytes that are
  // missing read as the zeros set above.
  return rc == ZORBEL_IOERR_SHORT_READ ? ZORBEL_OK : rc;
}

int zorbel3PagerSetPagesize(Pager* pager, uint32_t* pageSize, int reserve) {
  uint32_t requested = *pageSize;
  // The size can change while no page is referenced, and for an in-memory database while it is
  // empty, because its pages exist nowhere else. A request of 0 or of the current size changes
  // nothing but still lets `reserve` take effect.
  bool usable = (!pager->memDb || pager->dbPages == 0) &&
                zorbel3PcacheTotalRefs(pager->cache) == 0 && requested != 0 &&
                requested != static_cast<uint32_t>(pager->pageSize);
  int rc = ZORBEL_OK;
  if (usable) {
    int64_t fileBytes = 0;
    // At PAGER_IDLE the file size is not asked for, and dbPages below becomes 0.
    if (pager->state > PAGER_IDLE && isOpen(pager->fd)) {
      rc = zorbel3OsFileSize(pager->fd, &fileBytes);
    }
    unsigned char* buffer = nullptr;
    if (rc == ZORBEL_OK) {
      // Allocated before anything is changed, so that running out of memory leaves the old page
      // size and buffer in place.
      buffer = static_cast<unsigned char*>(zorbel3MallocZero(requested + kJournalRecordExtra));
      if (buffer == nullptr) rc = ZORBEL_NOMEM;
    }
    if (rc == ZORBEL_OK) {
      pagerReset(pager);
      rc = zorbel3PcacheSetPageSize(pager->cache, static_cast<int>(requested));
    }
    if (rc == ZORBEL_OK) {
      zorbel3_free(pager->tmpSpace);
      pager->tmpSpace = buffer;
      pager->pageSize = static_cast<int>(requested);
      // Rounded up as in pagerPagecount: 10000 bytes at 4096 per page give 14095 / 4096 = 3 pages.
      pager->dbPages = static_cast<uint32_t>((fileBytes + requested - 1) / requested);
    } else {
      zorbel3_free(buffer);
    }
  }
  *pageSize = static_cast<uint32_t>(pager->pageSize);
  // The caller has just been given the size in force, which differs from its request when that was
  // refused, so it must read it back.
  if (rc == ZORBEL_OK) {
    if (reserve >= 0) pager->reservedBytes = static_cast<int16_t>(reserve);
    zorbel3PagerSetMmapLimit(pager, pager->mmapLimit);
  }
  return rc;
}

int zorbel3PagerPageSize(Pager* pager) { return pager->pageSize; }

void zorbel3PagerSetBusyHandler(Pager* pager, PagerBusyFn handler, void* arg) {
  pager->busy = handler;
  pager->busyArg = arg;
}

void zorbel3PagerSetCachesize(Pager* pager, int size) {
  zorbel3PcacheSetCacheLimit(pager->cache, size);
}

int zorbel3PagerCacheSize(const Pager* pager) { return pager->cache->cacheSize; }

int zorbel3PagerSetSpillsize(Pager* pager, int size) {
  return zorbel3PcacheSetSpillLimit(pager->cache, size);
}

void zorbel3PagerSetSyncFlags(Pager* pager, unsigned flags) {
  unsigned level = flags & PAGER_SYNCHRONOUS_MASK;
  if (pager->tempFile) {
    pager->noSync = true;
    pager->fullSync = false;
    pager->extraSync = false;
  } else {
    pager->noSync = level == PAGER_SYNCHRONOUS_OFF;
    pager->fullSync = level >= PAGER_SYNCHRONOUS_FULL;
    pager->extraSync = level == PAGER_SYNCHRONOUS_EXTRA;
  }
  if (pager->noSync) {
    pager->syncFlags = 0;
    pager->ckptSyncFlags = 0;
  } else if (flags & PAGER_FULLFSYNC) {
    // PAGER_FULLFSYNC asks for full syncs everywhere, while PAGER_CKPT_FULLFSYNC below raises
    // checkpoints alone.
    pager->syncFlags = ZORBEL_SYNC_FULL;
    pager->ckptSyncFlags = ZORBEL_SYNC_FULL;
  } else if (flags & PAGER_CKPT_FULLFSYNC) {
    pager->syncFlags = ZORBEL_SYNC_NORMAL;
    pager->ckptSyncFlags = ZORBEL_SYNC_FULL;
  } else {
    pager->syncFlags = ZORBEL_SYNC_NORMAL;
    pager->ckptSyncFlags = ZORBEL_SYNC_NORMAL;
  }
  pager->walSyncFlags = pager->syncFlags;
  if (pager->fullSync) pager->walSyncFlags |= 0x20;
  if (flags & PAGER_CACHESPILL) {
    // Just this one bit is cleared; other reasons not to spill, such as SPILLFLAG_ROLLBACK, stay
    // in force.
    pager->doNotSpill &= static_cast<uint8_t>(~SPILLFLAG_OFF);
  } else {
    pager->doNotSpill |= SPILLFLAG_OFF;
  }
}

// Returns the mode in force afterwards. A refused request, out of range or on an in-memory
// database for a mode that needs a file, returns the old mode, so callers must compare.
int zorbel3PagerSetJournalMode(Pager* pager, int mode) {
  int old = pager->journalMode;
  if (mode < JOURNAL_MODE_DELETE || mode > JOURNAL_MODE_WAL) return old;
  if (pager->memDb && mode != JOURNAL_MODE_MEMORY && mode != JOURNAL_MODE_OFF) return old;
  if (mode == old) return old;
  pager->journalMode = static_cast<uint8_t>(mode);
  // The masks work on the numeric modes: (old & 5) == 1 holds for 1 and 3 but not for 5, the
  // write-ahead log, and (mode & 1) == 0 selects the even modes.
  if (!pager->exclusiveMode && (old & 5) == 1 && (mode & 1) == 0) {
    // Leaving PERSIST or TRUNCATE for DELETE, OFF or MEMORY: the journal file
    // left behind would otherwise look like an old journal forever.
    zorbel3OsClose(pager->jfd);
    if (pager->lock >= LOCK_RESERVED) {
      zorbel::ignoreResult(zorbel3OsDelete(pager->vfs, pager->journalName, 0));  // best effort
    } else {
      int rc = ZORBEL_OK;
      uint8_t state = pager->state;
      // Without a reserved lock the journal on disk might belong to another connection's running
      // transaction. The lock is therefore taken for the deletion, starting with a shared lock if
      // the pager was idle.
      if (state == PAGER_IDLE) rc = zorbel3PagerSharedLock(pager);
      if (pager->state == PAGER_READ) rc = pagerLockDb(pager, LOCK_RESERVED);
      if (rc == ZORBEL_OK) {
        zorbel::ignoreResult(zorbel3OsDelete(pager->vfs, pager->journalName, 0));  // best effort
      }
      // The pager goes back to the lock it came with: shared if it was reading, none if it was
      // idle, the latter also when locking failed.
      if (rc == ZORBEL_OK && state == PAGER_READ) {
        zorbel::ignoreResult(pagerUnlockDb(pager, LOCK_SHARED));  // failures are ignored
      } else if (state == PAGER_IDLE) {
        pagerUnlock(pager);
      }
    }
  } else if (mode == JOURNAL_MODE_OFF) {
    zorbel3OsClose(pager->jfd);
  }
  return pager->journalMode;
}

int zorbel3PagerJournalModeOf(Pager* pager) { return pager->journalMode; }

int zorbel3PagerSetLockingMode(Pager* pager, int mode) {
  // A WAL whose index lives in heap memory has no shared index for other
  // connections to use: it stays exclusive.
  if ((mode == PAGER_LOCKINGMODE_NORMAL || mode == PAGER_LOCKINGMODE_EXCLUSIVE) &&
      !pager->tempFile && !zorbel3WalHeapMemory(pager->wal)) {
    pager->exclusiveMode = mode == PAGER_LOCKINGMODE_EXCLUSIVE;
  }
  // Reports the mode in force, so a value that is neither mode serves as a query.
  return pager->exclusiveMode ? PAGER_LOCKINGMODE_EXCLUSIVE : PAGER_LOCKINGMODE_NORMAL;
}

int64_t zorbel3PagerSetJournalLimit(Pager* pager, int64_t limit) {
  // Values below -1 merely query. As zeroJournalHdr applies the limit, -1 leaves a kept journal at
  // its length, 0 empties it and a positive value cuts it to that many bytes.
  if (limit >= -1) {
    pager->journalSizeLimit = limit;
    if (pager->wal != nullptr) zorbel3WalLimit(pager->wal, limit);
  }
  return pager->journalSizeLimit;
}

uint32_t zorbel3PagerSetMaxPages(Pager* pager, uint32_t pages) {
  if (pages > 0) pager->maxPageNumber = pages;
  return pager->maxPageNumber;
}

void zorbel3PagerSetMmapLimit(Pager* pager, int64_t limit) {
  // Kept even when no file is open, because zorbel3PagerSetPagesize applies it again later.
  pager->mmapLimit = limit;
  // The mapping methods belong to version 3 of the method record, so files with older records are
  // read without a map.
  if (isOpen(pager->fd) && pager->fd->pMethods->iVersion >= 3) {
    pager->useMmap = limit > 0;
    setGetterMethod(pager);
    zorbel3_int64 size = limit;
    zorbel3OsFileControlHint(pager->fd, ZORBEL_FCNTL_MMAP_SIZE, &size);
  }
}

int zorbel3PagerClose(Pager* pager, bool checkpoint) {
  // With exclusive mode still set, pagerEndTransaction would keep the file locked.
  pager->exclusiveMode = false;
  // The log is checkpointed and removed when this is its last user; its
  // errors cannot be reported from here. Without the checkpoint buffer the
  // log is only closed.
  zorbel3BeginBenignMalloc();
  zorbel::ignoreResult(zorbel3WalClose(pager->wal, pager->ckptSyncFlags, pager->pageSize,
                                       checkpoint ? pager->tmpSpace : nullptr));
  zorbel3EndBenignMalloc();
  pager->wal = nullptr;
  // Runs before the rollback, so that no cached page outlives the transaction being abandoned.
  pagerReset(pager);
  if (pager->memDb) {
    pagerUnlock(pager);
  } else {
    // Make the journal durable before the rollback below starts overwriting
    // database pages, so that a crash midway leaves a journal that is still hot.
    if (isOpen(pager->jfd) && !pager->noSync && !isMemJournal(pager->jfd)) {
      int rc = zorbel3OsSync(pager->jfd, ZORBEL_SYNC_NORMAL);
      // A failed sync puts the pager in the error state before the rollback starts, since the
      // journal may then not be durable.
      if (rc != ZORBEL_OK) pagerError(pager, rc);
    }
    pagerUnlockAndRollback(pager);
  }
  zorbel3OsClose(pager->jfd);
  zorbel3OsClose(pager->fd);
  zorbel3OsClose(pager->sjfd);
  zorbel3BitvecDestroy(pager->journaledPages);
  pager->journaledPages = nullptr;
  while (pager->mmapFree != nullptr) {
    // The link is read before the header that holds it is freed.
    PageHeader* next = pager->mmapFree->writeNext;
    zorbel3_free(pager->mmapFree);
    pager->mmapFree = next;
  }
  zorbel3_free(pager->savepoints);
  zorbel3_free(pager->tmpSpace);
  // The cache object lies inside the pager's block, so it is destroyed before that block is freed.
  zorbel3PcacheDestroy(pager->cache);
  zorbel3_free(pager);
  return ZORBEL_OK;
}

uint8_t zorbel3PagerState(Pager* pager) { return pager->state; }
uint8_t zorbel3PagerLockLevel(Pager* pager) { return pager->lock; }
int zorbel3PagerErrorCode(Pager* pager) { return pager->errCode; }
bool zorbel3PagerIsReadonly(Pager* pager) { return pager->readOnly; }
bool zorbel3PagerIsMemdb(Pager* pager) { return pager->memDb; }
bool zorbel3PagerIsTemp(Pager* pager) { return pager->tempFile; }
bool zorbel3PagerNoLocking(Pager* pager) { return pager->noLock; }
const char* zorbel3PagerFilename(Pager* pager) { return pager->fileName; }
const char* zorbel3PagerJournalname(Pager* pager) { return pager->journalName; }
zorbel3_file* zorbel3PagerFile(Pager* pager) { return pager->fd; }
zorbel3_vfs* zorbel3PagerVfs(Pager* pager) { return pager->vfs; }
Pcache* zorbel3PagerCache(Pager* pager) { return pager->cache; }
uint32_t zorbel3PagerDataVersion(Pager* pager) { return pager->dataVersion; }
int64_t zorbel3PagerRefcount(Pager* pager) { return zorbel3PcacheTotalRefs(pager->cache); }
uint32_t zorbel3PagerPagecount(Pager* pager) { return pager->dbPages; }
uint32_t zorbel3PagerPageTotal(Pager* pager) { return pager->dbPages; }
// Changes the size in memory alone; the file is cut in pagerEndTransaction once the journal has
// been ended.
void zorbel3PagerShrinkImage(Pager* pager, uint32_t pages) { pager->dbPages = pages; }

uint64_t zorbel3PagerCacheStat(Pager* pager, int which, bool reset) {
  // An index out of range returns 0 and resets nothing.
  if (which < 0 || which > PAGER_STAT_SPILL) return 0;
  uint64_t value = pager->stats[which];
  if (reset) pager->stats[which] = 0;
  return value;
}
