// Opening and closing B-tree handles, the process-wide list of sharable B-trees,
// the mutex discipline of shared handles, and the settings and schema block of
// a shared B-tree.
//
// A sharable open looks its file up in zorbel3SharedCacheList by full path and
// VFS and takes a reference on the object found; otherwise it makes a new
// BtreeShared with its own pager. The connection keeps its sharable handles in
// a list ordered by BtreeShared address so that their mutexes are always taken
// in one order (zorbel3BtreeEnter).
#include <cstring>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree_int.h"
#include "zorbel3/os/os.h"

// Connects each connection to its database through two levels: a per-connection handle, and a
// BtreeShared that owns the pager and is freed when its last handle closes. An open builds or
// finds the shared object, points the handle at it and links sharable handles into their
// connection's ordered list. The settings below then run between zorbel3BtreeEnter and
// zorbel3BtreeLeave, which lock only sharable handles but in both cases set bt->db to the calling
// connection. This list and the reference counts of its entries are changed under the static
// master mutex, not under the mutex of an entry.
BtreeShared* zorbel3SharedCacheList = nullptr;

namespace {

constexpr int kDefaultCacheSize = -2000;

// The pager is given the shared object rather than a connection, so the handler that runs belongs
// to whichever connection entered last. With no connection set it returns 0 without calling a
// handler.
int btreeInvokeBusyHandler(void* arg) {
  auto* bt = static_cast<BtreeShared*>(arg);
  if (bt->db == nullptr) return 0;
  return zorbel3InvokeBusyHandler(bt->db);
}

bool isMemoryName(const char* name) {
  return name != nullptr && std::strcmp(name, ":memory:") == 0;
}

// Does connection `db` already have a handle on `bt`?
bool connectionHasShared(zorbel3* db, BtreeShared* bt) {
  if (db->dbs == nullptr) return false;
  for (int i = 0; i < db->dbCount; i++) {
    Btree* other = db->dbs[i].btree;
    if (other != nullptr && other->bt == bt) return true;
  }
  return false;
}

// Inserts a sharable `handle` into its connection's list, ordered by the
// address of the shared object.
void linkSharable(Btree* handle) {
  zorbel3* db = handle->db;
  if (db->dbs == nullptr) return;
  // The first sharable sibling found is enough, because its prev and next links lead to the rest
  // of the list. With no such sibling the handle stays a list of one, both links null.
  for (int i = 0; i < db->dbCount; i++) {
    Btree* sibling = db->dbs[i].btree;
    if (sibling == nullptr || !sibling->sharable || sibling == handle) continue;
    while (sibling->prev != nullptr) sibling = sibling->prev;
    // `sibling` is now the head; find the first entry with a larger address.
    if (reinterpret_cast<uintptr_t>(handle->bt) < reinterpret_cast<uintptr_t>(sibling->bt)) {
      handle->next = sibling;
      sibling->prev = handle;
      return;
    }
    // With entries at addresses 100 and 300 and a new one at 200, the walk stops at 100, since 300
    // is not below 200, and the handle goes between them. Equal addresses do not arise from an
    // open, which refuses a second handle of one connection on the same object.
    while (sibling->next != nullptr && reinterpret_cast<uintptr_t>(sibling->next->bt) <
                                           reinterpret_cast<uintptr_t>(handle->bt)) {
      sibling = sibling->next;
    }
    handle->next = sibling->next;
    handle->prev = sibling;
    if (sibling->next != nullptr) sibling->next->prev = handle;
    sibling->next = handle;
    return;
  }
}

// Works from the handle's own links and never reads handle->bt, so zorbel3BtreeClose can call it
// after the shared object has been freed.
void unlinkSharable(Btree* handle) {
  if (handle->prev != nullptr) handle->prev->next = handle->next;
  if (handle->next != nullptr) handle->next->prev = handle->prev;
  handle->prev = handle->next = nullptr;
}

// Drops one reference; at 0 removes `bt` from the shared list. Returns true
// when the caller must free the object.
bool removeFromSharingList(BtreeShared* bt) {
  zorbel3_mutex* master = zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_MASTER);
  zorbel3MutexEnter(master);
  // The count is dropped and the entry unlinked in one master section. Otherwise an open scanning
  // the list could take a reference on an object that is about to be freed.
  bool last = --bt->refCount <= 0;
  if (last && bt->mutex != nullptr) {
    if (zorbel3SharedCacheList == bt) {
      zorbel3SharedCacheList = bt->next;
    } else {
      for (BtreeShared* list = zorbel3SharedCacheList; list != nullptr; list = list->next) {
        if (list->next == bt) {
          list->next = bt->next;
          break;
        }
      }
    }
  }
  zorbel3MutexLeave(master);
  return last;
}

// Closes the pager and frees `bt`. `checkpoint` false leaves a WAL database's
// log without the checkpoint its last user would otherwise run.
void freeShared(BtreeShared* bt, bool checkpoint = true) {
  if (bt->pager != nullptr) {
    zorbel::ignoreResult(zorbel3PagerClose(bt->pager, checkpoint));  // always frees
  }
  if (bt->freeSchema != nullptr && bt->schema != nullptr) bt->freeSchema(bt->schema);
  zorbel3_free(bt->schema);
  btreeFreeTempSpace(bt);
  zorbel3MutexFree(bt->mutex);
  zorbel3_free(bt->fullPath);
  zorbel3_free(bt);
}

// Makes a new shared object over a new pager.
int openShared(zorbel3_vfs* vfs, const char* fileName, zorbel3* db, int btreeFlags, int openFlags,
               bool sharable, const char* fullPath, BtreeShared** out) {
  *out = nullptr;
  auto* bt = static_cast<BtreeShared*>(zorbel3MallocZero(sizeof(BtreeShared)));
  if (bt == nullptr) return ZORBEL_NOMEM;
  bt->db = db;
  bt->vfs = vfs;
  int pagerFlags = 0;
  if (btreeFlags & BTREE_OMIT_JOURNAL) pagerFlags |= PAGER_OMIT_JOURNAL;
  if (btreeFlags & BTREE_MEMORY) pagerFlags |= PAGER_MEMORY;
  // The extra area of each page is sized for one BtreePage, which is what lets btreePageOf cast
  // page->extra to the record.
  int rc = zorbel3PagerCreate(vfs, &bt->pager, fileName, static_cast<int>(sizeof(BtreePage)),
                              pagerFlags, openFlags, btreePageReinit);
  uint8_t header[kFileHeaderBytes] = {};
  if (rc == ZORBEL_OK) {
    // Installed before the header is read, so that a lock conflict during that first read can
    // already reach the connection's busy handler.
    zorbel3PagerSetBusyHandler(bt->pager, btreeInvokeBusyHandler, bt);
    zorbel3_file* file = zorbel3PagerFile(bt->pager);
    if (file != nullptr && file->pMethods != nullptr) {
      zorbel3OsFileControlHint(file, ZORBEL_FCNTL_BUSYHANDLER, &bt->db);
    }
    rc = zorbel3PagerReadFileheader(bt->pager, kFileHeaderBytes, header);
  }
  if (rc != ZORBEL_OK) {
    freeShared(bt);
    return rc;
  }
  bt->openFlags = static_cast<uint8_t>(btreeFlags);
  if (zorbel3PagerIsReadonly(bt->pager)) bt->flags |= BTS_READ_ONLY;
  uint32_t pageSize =
      zorbel3BtreeDecodePageSize(header[kHeaderPageSize], header[kHeaderPageSize + 1]);
  int reserve = 0;
  if (pageSize == 0) {
    // Not a valid size: the pager's default applies and, for a named file,
    // auto-vacuum and incremental vacuum start off.
    pageSize = static_cast<uint32_t>(zorbel3PagerPageSize(bt->pager));
    bt->autoVacuum = false;
    bt->incrVacuum = false;
  } else {
    // The reserve is a single header byte, so 0 to 255. A page size of 4096 with a reserve of 32
    // gives a usable size of 4064.
    reserve = header[kHeaderReserve];
    // The stored size is now binding: from here zorbel3BtreeSetPageSize returns ZORBEL_READONLY,
    // and auto-vacuum can no longer be switched on or off.
    bt->flags |= BTS_PAGESIZE_FIXED;
    bt->autoVacuum = zorbel::btreeGet4(header + zorbel3BtreeMetaOffset(kMetaLargestRootPage)) != 0;
    bt->incrVacuum =
        zorbel::btreeGet4(header + zorbel3BtreeMetaOffset(kMetaIncrementalVacuum)) != 0;
  }
  rc = zorbel3PagerSetPagesize(bt->pager, &pageSize, reserve);
  if (rc != ZORBEL_OK) {
    freeShared(bt);
    return rc;
  }
  // Taken from `pageSize` after the call, since the pager receives its address and can put the
  // size it really uses there.
  bt->pageSize = pageSize;
  bt->usableSize = pageSize - static_cast<uint32_t>(reserve);
  bt->refCount = 1;
  // A private object gets neither mutex nor path. Both removeFromSharingList and the lookup test
  // these members for null. The path is copied, so the caller still owns and frees its own buffer.
  if (sharable) {
    bt->mutex = zorbel3MutexAlloc(ZORBEL_MUTEX_FAST);
    size_t pathBytes = std::strlen(fullPath) + 1;
    bt->fullPath = static_cast<char*>(zorbel3Malloc(pathBytes));
    if (bt->mutex == nullptr || bt->fullPath == nullptr) {
      freeShared(bt);
      return ZORBEL_NOMEM;
    }
    std::memcpy(bt->fullPath, fullPath, pathBytes);
  }
  *out = bt;
  return ZORBEL_OK;
}

}  // namespace

int zorbel3BtreeOpen(zorbel3_vfs* vfs, const char* fileName, zorbel3* db, Btree** out,
                     int btreeFlags, int openFlags) {
  *out = nullptr;
  const bool emptyName = fileName == nullptr || fileName[0] == 0;
  // Three ways lead to a memory database: the special name, the open flag, or an empty name while
  // tempStore is 2.
  const bool inMemory = isMemoryName(fileName) || (openFlags & ZORBEL_OPEN_MEMORY) != 0 ||
                        (emptyName && db->tempStore == 2);
  if (inMemory) btreeFlags |= BTREE_MEMORY;
  // A database without a name is temporary, so the VFS must be told it opens a temp file and not a
  // main database.
  if (emptyName && (openFlags & ZORBEL_OPEN_MAIN_DB) != 0) {
    openFlags = (openFlags & ~ZORBEL_OPEN_MAIN_DB) | ZORBEL_OPEN_TEMP_DB;
  }
  const bool viaUri = (openFlags & ZORBEL_OPEN_URI) != 0;
  // A nameless database has no key to be found by, so it is never shared. A memory database is
  // shared only when it was opened through a URI, and BTREE_SINGLE rules sharing out altogether.
  const bool sharable = (openFlags & ZORBEL_OPEN_SHAREDCACHE) != 0 && !emptyName &&
                        (!inMemory || viaUri) && (btreeFlags & BTREE_SINGLE) == 0;

  auto* handle = static_cast<Btree*>(zorbel3MallocZero(sizeof(Btree)));
  if (handle == nullptr) return ZORBEL_NOMEM;
  handle->db = db;
  handle->inTrans = TRANS_NONE;
  // The schema-table lock is embedded in the handle and filled in once, so taking it later needs
  // no allocation. Root 1 is the schema table's root page.
  handle->lock.handle = handle;
  handle->lock.root = 1;
  handle->lock.kind = READ_LOCK;

  BtreeShared* bt = nullptr;
  char* fullPath = nullptr;
  if (sharable) {
    int pathBytes = vfs->mxPathname + 1;
    if (pathBytes < 2) pathBytes = 2;
    fullPath = static_cast<char*>(zorbel3Malloc(static_cast<uint64_t>(pathBytes)));
    if (fullPath == nullptr) {
      zorbel3_free(handle);
      return ZORBEL_NOMEM;
    }
    int rc = ZORBEL_OK;
    // A memory database has no file to resolve, so its name serves as the key unchanged. strncpy
    // leaves no terminator when the name fills the buffer, hence the explicit zero in the last
    // byte.
    if (inMemory) {
      std::strncpy(fullPath, fileName, static_cast<size_t>(pathBytes) - 1);
      fullPath[pathBytes - 1] = 0;
    } else {
      fullPath[0] = 0;
      rc = zorbel3OsFullPathname(vfs, fileName, pathBytes, fullPath);
    }
    if (rc != ZORBEL_OK) {
      zorbel3_free(fullPath);
      zorbel3_free(handle);
      return rc;
    }
    zorbel3_mutex* master = zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_MASTER);
    zorbel3_mutex* openMutex = zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_OPEN);
    // The open mutex stays held from the search until a new object is listed, so two threads
    // opening the same file cannot both miss it and build two objects. It is taken before the
    // master mutex, which is held only for the list work and not during the file access in
    // openShared.
    zorbel3MutexEnter(openMutex);
    zorbel3MutexEnter(master);
    for (BtreeShared* list = zorbel3SharedCacheList; list != nullptr; list = list->next) {
      if (list->vfs == vfs && list->fullPath != nullptr &&
          std::strcmp(list->fullPath, fullPath) == 0) {
        // Two handles of one connection on the same object would each try to take the same mutex,
        // and the address order of the list would be undefined for them. The open fails before the
        // reference count is touched, so nothing has to be undone.
        if (connectionHasShared(db, list)) {
          zorbel3MutexLeave(master);
          zorbel3MutexLeave(openMutex);
          zorbel3_free(fullPath);
          zorbel3_free(handle);
          return ZORBEL_CONSTRAINT;
        }
        list->refCount++;
        bt = list;
        break;
      }
    }
    zorbel3MutexLeave(master);
    if (bt == nullptr) {
      int openRc = openShared(vfs, fileName, db, btreeFlags, openFlags, true, fullPath, &bt);
      if (openRc == ZORBEL_OK) {
        zorbel3MutexEnter(master);
        // The object is listed only once it is complete, so other threads never find one without a
        // pager, page size or path.
        bt->next = zorbel3SharedCacheList;
        zorbel3SharedCacheList = bt;
        zorbel3MutexLeave(master);
      }
      zorbel3MutexLeave(openMutex);
      zorbel3_free(fullPath);
      if (openRc != ZORBEL_OK) {
        zorbel3_free(handle);
        return openRc;
      }
    } else {
      zorbel3MutexLeave(openMutex);
      zorbel3_free(fullPath);
    }
    handle->sharable = true;
  } else {
    int rc = openShared(vfs, emptyName ? nullptr : fileName, db, btreeFlags, openFlags, false,
                        nullptr, &bt);
    if (rc != ZORBEL_OK) {
      zorbel3_free(handle);
      return rc;
    }
  }
  handle->bt = bt;
  if (handle->sharable) linkSharable(handle);
  // An object that already carries a schema is in use by others, and its cache size is left as
  // they set it.
  if (bt->schema == nullptr) zorbel3PagerSetCachesize(bt->pager, kDefaultCacheSize);
  zorbel3_file* file = zorbel3PagerFile(bt->pager);
  if (file != nullptr && file->pMethods != nullptr) {
    zorbel3OsFileControlHint(file, ZORBEL_FCNTL_DB_HANDLE, &bt->db);
  }
  *out = handle;
  return ZORBEL_OK;
}

int zorbel3BtreeClose(Btree* handle) {
  if (handle == nullptr) return ZORBEL_OK;
  BtreeShared* bt = handle->bt;
  zorbel3BtreeEnter(handle);
  for (BtreeCursor* cursor = bt->cursors; cursor != nullptr;) {
    BtreeCursor* next = cursor->next;
    if (cursor->btree == handle) zorbel3BtreeCloseCursor(cursor);
    cursor = next;
  }
  // Errors of the rollback cannot be reported by a close; the pager discards
  // its state when it closes anyway.
  zorbel::ignoreResult(zorbel3BtreeRollback(handle, ZORBEL_OK, false));
  zorbel3BtreeLeave(handle);
  bool last = handle->sharable ? removeFromSharingList(bt) : --bt->refCount <= 0;
  // The connection closing the last handle decides whether its WAL log is
  // checkpointed.
  if (last) freeShared(bt, (handle->db->flags & kFlagNoCheckpointOnClose) == 0);
  unlinkSharable(handle);
  zorbel3_free(handle);
  return ZORBEL_OK;
}

// ---------------------------------------------------------------------------
// Mutexes

namespace {

// Blocks until the mutex is free and leaves wantToLock alone, so zorbel3BtreeEnter can drop and
// retake a handle's mutex without disturbing its nesting count.
void lockShared(Btree* handle) {
  zorbel3MutexEnter(handle->bt->mutex);
  handle->bt->db = handle->db;
  handle->locked = true;
}

void unlockShared(Btree* handle) {
  handle->locked = false;
  zorbel3MutexLeave(handle->bt->mutex);
}

}  // namespace

// Entries nest: wantToLock counts them, while `locked` tells whether the mutex is held right now.
// After two enters the first leave keeps the mutex and the second releases it. When the mutex is
// contended, later handles are unlocked for a while, so their shared objects may have been changed
// by other connections by the time this returns.
void zorbel3BtreeEnter(Btree* handle) {
  if (!handle->sharable) {
    handle->bt->db = handle->db;
    return;
  }
  handle->wantToLock++;
  if (handle->locked) return;
  // Trying cannot deadlock whatever else is held, so the costly release and retake below is needed
  // only when the mutex is taken.
  if (zorbel3MutexTry(handle->bt->mutex) == ZORBEL_OK) {
    handle->bt->db = handle->db;
    handle->locked = true;
    return;
  }
  // Someone else holds it: release every later handle of this connection,
  // take this one blocking, then re-take the others in address order.
  for (Btree* later = handle->next; later != nullptr; later = later->next) {
    if (later->locked) unlockShared(later);
  }
  lockShared(handle);
  for (Btree* later = handle->next; later != nullptr; later = later->next) {
    // A count above 0 marks the handles that were entered before, including those just unlocked;
    // handles nobody entered stay unlocked.
    if (later->wantToLock > 0) lockShared(later);
  }
}

void zorbel3BtreeLeave(Btree* handle) {
  if (!handle->sharable) return;
  ZORBEL_ASSERT(handle->wantToLock > 0, "unbalanced B-tree leave");
  if (--handle->wantToLock == 0) unlockShared(handle);
}

// Both take the unshared B-trees (the usual case, and nothing to lock) in
// line: every statement's end passes here.
void zorbel3BtreeEnterAll(zorbel3* db) {
  if (db->dbs == nullptr) return;
  for (int i = 0; i < db->dbCount; i++) {
    Btree* handle = db->dbs[i].btree;
    if (handle == nullptr) continue;
    if (!handle->sharable) {
      handle->bt->db = handle->db;
    } else {
      zorbel3BtreeEnter(handle);
    }
  }
}

void zorbel3BtreeLeaveAll(zorbel3* db) {
  if (db->dbs == nullptr) return;
  for (int i = 0; i < db->dbCount; i++) {
    Btree* handle = db->dbs[i].btree;
    if (handle != nullptr && handle->sharable) zorbel3BtreeLeave(handle);
  }
}

uint8_t zorbel3BtreeTxnState(const Btree* handle) {
  return handle == nullptr ? TRANS_NONE : handle->inTrans;
}
Pager* zorbel3BtreePager(const Btree* handle) { return handle->bt->pager; }
bool zorbel3BtreeSharable(const Btree* handle) { return handle->sharable; }

// ---------------------------------------------------------------------------
// Settings

void zorbel3BtreeSetCacheSize(Btree* handle, int size) {
  zorbel3BtreeEnter(handle);
  zorbel3PagerSetCachesize(handle->bt->pager, size);
  zorbel3BtreeLeave(handle);
}

int zorbel3BtreeGetCacheSize(Btree* handle) {
  zorbel3BtreeEnter(handle);
  const int size = zorbel3PagerCacheSize(handle->bt->pager);
  zorbel3BtreeLeave(handle);
  return size;
}

int zorbel3BtreeSetSpillSize(Btree* handle, int size) {
  zorbel3BtreeEnter(handle);
  int result = zorbel3PagerSetSpillsize(handle->bt->pager, size);
  zorbel3BtreeLeave(handle);
  return result;
}

void zorbel3BtreeSetPagerFlags(Btree* handle, unsigned flags) {
  zorbel3BtreeEnter(handle);
  zorbel3PagerSetSyncFlags(handle->bt->pager, flags);
  zorbel3BtreeLeave(handle);
}

int zorbel3BtreeSetPageSize(Btree* handle, int pageSize, int reserve, bool fix) {
  BtreeShared* bt = handle->bt;
  zorbel3BtreeEnter(handle);
  if (bt->flags & BTS_PAGESIZE_FIXED) {
    zorbel3BtreeLeave(handle);
    return ZORBEL_READONLY;
  }
  const int oldReserve = static_cast<int>(bt->pageSize - bt->usableSize);
  if (reserve < 0) reserve = oldReserve;
  const bool validSize = pageSize >= 512 && pageSize <= 65536 && ((pageSize - 1) & pageSize) == 0;
  // The header keeps the reserve in one byte and a file needs 480 usable
  // bytes a page: refuse what could not be read back, before anything is
  // written with it.
  const int64_t resultingSize = validSize ? pageSize : static_cast<int64_t>(bt->pageSize);
  if (reserve > 255 || resultingSize - reserve < static_cast<int64_t>(kMinUsableSize)) {
    zorbel3BtreeLeave(handle);
    return zorbel::misuseError();
  }
  if (validSize) {
    bt->pageSize = static_cast<uint32_t>(pageSize);
    btreeFreeTempSpace(bt);
  }
  uint32_t size = bt->pageSize;
  int rc = zorbel3PagerSetPagesize(bt->pager, &size, reserve);
  if (size < static_cast<uint32_t>(reserve) + kMinUsableSize) {
    // The pager kept a smaller page than asked for, too small for this
    // reserve: keep the reserve that fits it.
    if (rc == ZORBEL_OK) rc = zorbel::misuseError();
    reserve = size < static_cast<uint32_t>(oldReserve) + kMinUsableSize ? 0 : oldReserve;
    zorbel::ignoreResult(zorbel3PagerSetPagesize(bt->pager, &size, reserve));  // same size
  }
  bt->pageSize = size;
  bt->usableSize = size - static_cast<uint32_t>(reserve);
  if (fix) bt->flags |= BTS_PAGESIZE_FIXED;
  zorbel3BtreeLeave(handle);
  return rc;
}

int zorbel3BtreeGetPageSize(Btree* handle) { return static_cast<int>(handle->bt->pageSize); }

int zorbel3BtreeGetReserve(Btree* handle) {
  return static_cast<int>(handle->bt->pageSize - handle->bt->usableSize);
}

// A negative `on` only queries. The result is the setting after any change, and 0 for a null
// handle.
int zorbel3BtreeSecureDelete(Btree* handle, int on) {
  if (handle == nullptr) return 0;
  zorbel3BtreeEnter(handle);
  if (on >= 0) {
    if (on) {
      handle->bt->flags |= BTS_SECURE_DELETE;
    } else {
      handle->bt->flags &= static_cast<uint16_t>(~BTS_SECURE_DELETE);
    }
  }
  int result = btreeSecureDelete(handle->bt) ? 1 : 0;
  zorbel3BtreeLeave(handle);
  return result;
}

int zorbel3BtreeSetAutoVacuum(Btree* handle, int mode) {
  BtreeShared* bt = handle->bt;
  zorbel3BtreeEnter(handle);
  int rc = ZORBEL_OK;
  bool on = mode != 0;
  // Only turning auto-vacuum on or off is barred once the page size is fixed. A change between
  // modes 1 and 2 leaves `on` equal to autoVacuum and still succeeds.
  if ((bt->flags & BTS_PAGESIZE_FIXED) && on != bt->autoVacuum) {
    rc = ZORBEL_READONLY;
  } else {
    bt->autoVacuum = on;
    bt->incrVacuum = mode == 2;
  }
  zorbel3BtreeLeave(handle);
  return rc;
}

int zorbel3BtreeGetAutoVacuum(Btree* handle) {
  zorbel3BtreeEnter(handle);
  int mode = !handle->bt->autoVacuum ? 0 : (handle->bt->incrVacuum ? 2 : 1);
  zorbel3BtreeLeave(handle);
  return mode;
}

// The first caller with a positive size creates the zeroed block, and every handle on the shared
// object then gets that same block. Passing 0 bytes just asks for it and may return null, as does
// a failed allocation. Later sizes and destructors are ignored while a block exists.
void* zorbel3BtreeSchema(Btree* handle, int bytes, void (*destructor)(void*)) {
  BtreeShared* bt = handle->bt;
  zorbel3BtreeEnter(handle);
  if (bt->schema == nullptr && bytes > 0) {
    bt->schema = zorbel3MallocZero(static_cast<uint64_t>(bytes));
    bt->freeSchema = destructor;
  }
  void* schema = bt->schema;
  zorbel3BtreeLeave(handle);
  return schema;
}
