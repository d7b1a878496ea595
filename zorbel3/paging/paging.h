// Paging: the page cache over a replaceable page store, and the pager that turns
// one database file into numbered pages with atomic, durable commits through a
// rollback journal.
//
// This is the only header of paging/ that other subsystems include.
//
// Invariants and thread rules:
// - A Pcache and its Pager are used by one thread at a time, under the mutex of
//   the B-tree that owns the pager. Page-store groups shared between caches are
//   guarded by their group mutex inside the store.
// - Exactly one of PAGE_CLEAN and PAGE_DIRTY is set on every cached page; a page
//   is on the dirty list exactly when PAGE_DIRTY is set.
// - Pages handed out by the pager are reference-counted; a page must be made
//   writable with zorbel3PagerWrite before its bytes change.
#pragma once

#include <cstdint>

#include "zorbel3/core/core.h"

struct Pager;
struct Pcache;
struct Wal;

// ---------------------------------------------------------------------------
// Page handles

// Page flags (PageHeader::flags).
inline constexpr uint16_t PAGE_CLEAN = 0x01;       // not on the dirty list
inline constexpr uint16_t PAGE_DIRTY = 0x02;       // on the dirty list
inline constexpr uint16_t PAGE_WRITEABLE = 0x04;   // journaled in this transaction
inline constexpr uint16_t PAGE_NEED_SYNC = 0x08;   // journal must be synced first
inline constexpr uint16_t PAGE_DONT_WRITE = 0x10;  // dirty, but content not needed
inline constexpr uint16_t PAGE_MMAP = 0x20;        // content is a memory-map view
inline constexpr uint16_t PAGE_WAL_APPEND = 0x40;  // already in the WAL this transaction

// One cached page. Lives at the start of the page store's extra area; the
// client's extra bytes (the B-tree's per-page record) follow it directly.
struct PageHeader {
  zorbel3_pcache_page* storePage;  // the store's record of this page
  void* data;                      // page content, page-size bytes
  void* extra;                     // client extra area, just behind this header
  PageHeader* writeNext;           // link of sorted dirty lists and write paths
  Pager* pager;                    // owning pager; null until content is loaded
  uint32_t pageNumber;             // 1-based
  uint16_t flags;                  // PAGE_*
  int16_t refCount;                // outstanding references
  Pcache* cache;                   // owning cache
  PageHeader* dirtyNext;           // towards the tail (older)
  PageHeader* dirtyPrev;           // towards the head (newer)
};

// ---------------------------------------------------------------------------
// Page cache (one per pager)

// Stress callback: asked to write out a dirty, unreferenced page early.
using PcacheStressFn = int (*)(void* arg, PageHeader* page);

struct Pcache {
  PageHeader* dirtyHead;  // most recently dirtied
  PageHeader* dirtyTail;  // oldest
  PageHeader* synced;     // spill search starts here, towards the head
  int64_t totalRefs;      // sum of every page's reference count
  int cacheSize;          // >0 pages, <0 -kibibytes, as configured
  int spillSize;          // pages
  int pageSize;
  int extraSize;          // client bytes per page
  bool purgeable;         // false for in-memory databases
  uint8_t createMode;     // 1 or 2
  PcacheStressFn stress;  // null when not purgeable
  void* stressArg;
  zorbel3_pcache* store;  // the store instance
};

// Process-wide set-up of the page store in zorbel3Config.pageCacheMethods
// (the built-in store is installed first when none is configured). Returns
// ZORBEL_OK or the store's init error.
[[nodiscard]] int zorbel3PcacheInitialize();
void zorbel3PcacheShutdown();

// The built-in page store's method record (version 1).
const zorbel3_pcache_methods2* zorbel3PcacheDefaultMethods();
// Installs the built-in store into zorbel3Config.pageCacheMethods.
void zorbel3PcacheSetDefault();

// Sets up the built-in store's page-memory pool over `buffer`: `count` slots of
// `slotSize` bytes (rounded down to a multiple of 8). A null buffer or no slots
// means no pool. Requires: the store is initialised and no cache exists.
void zorbel3PCacheBufferSetup(void* buffer, int slotSize, int count);

// Bytes the page cache adds to each page for its own records.
int zorbel3HeaderSizePcache();

// Bytes of a Pcache record, for callers that embed one in a larger block.
int zorbel3PcacheSize();

// Initialises `cache` (caller-owned memory of zorbel3PcacheSize bytes) with an
// empty store of `pageSize`-byte pages. Returns ZORBEL_OK or ZORBEL_NOMEM.
[[nodiscard]] int zorbel3PcacheCreate(int pageSize, int extraSize, bool purgeable,
                                      PcacheStressFn stress, void* stressArg, Pcache* cache);
// Changes the page size. Requires: the cache holds no page. Returns ZORBEL_OK or
// ZORBEL_NOMEM with the old store kept.
[[nodiscard]] int zorbel3PcacheSetPageSize(Pcache* cache, int pageSize);
// Looks page `pageNumber` up in the store, creating it when `createFlag` allows
// cheaply. Returns the store page or null.
zorbel3_pcache_page* zorbel3PcacheFetchStart(Pcache* cache, uint32_t pageNumber, bool createFlag);
// After FetchStart gave null: spills one dirty page if that helps, then creates
// the page at any cost. Returns ZORBEL_OK with `*out` set, ZORBEL_NOMEM, or the
// stress callback's error (then `*out` is null).
[[nodiscard]] int zorbel3PcacheFetchWithSpill(Pcache* cache, uint32_t pageNumber,
                                              zorbel3_pcache_page** out);
// Turns a store page into a referenced page handle.
PageHeader* zorbel3PcacheFetchFinish(Pcache* cache, uint32_t pageNumber,
                                     zorbel3_pcache_page* storePage);
void zorbel3PcacheAddRef(PageHeader* page);
void zorbel3PcacheRelease(PageHeader* page);
// Removes a page holding exactly one reference from the cache altogether.
void zorbel3PcacheDrop(PageHeader* page);
void zorbel3PcacheMakeDirty(PageHeader* page);
void zorbel3PcacheMakeClean(PageHeader* page);
void zorbel3PcacheMakeAllClean(Pcache* cache);
void zorbel3PcacheResetWriteable(Pcache* cache);
void zorbel3PcacheResetNeedSync(Pcache* cache);
void zorbel3PcacheMove(PageHeader* page, uint32_t newNumber);
// Drops every page numbered above `limit`; page 1 survives a truncation to 0
// while referenced, zero-filled.
void zorbel3PcacheTruncate(Pcache* cache, uint32_t limit);
// All dirty pages linked through writeNext in ascending page number. Allocates
// nothing. Returns null when nothing is dirty.
PageHeader* zorbel3PcacheSortedDirtyList(Pcache* cache);
// Dirty pages linked through writeNext in dirty-list order (head first).
PageHeader* zorbel3PcacheDirtyList(Pcache* cache);
void zorbel3PcacheDestroy(Pcache* cache);
void zorbel3PcacheDropAll(Pcache* cache);
int64_t zorbel3PcacheTotalRefs(Pcache* cache);
int zorbel3PcachePageTotal(Pcache* cache);
// Number of pages the cache may hold, from its configured size.
int zorbel3PcachePageLimit(Pcache* cache);
void zorbel3PcacheSetCacheLimit(Pcache* cache, int size);
int zorbel3PcacheSetSpillLimit(Pcache* cache, int size);
void zorbel3PcacheShrinkMemory(Pcache* cache);
// Number of dirty pages (walks the list).
int zorbel3PcacheDirtyCount(Pcache* cache);

// ---------------------------------------------------------------------------
// Pager

// Pager states.
inline constexpr uint8_t PAGER_IDLE = 0;
inline constexpr uint8_t PAGER_READ = 1;
inline constexpr uint8_t PAGER_WRITE_LOCKED = 2;
inline constexpr uint8_t PAGER_WRITE_CACHE = 3;
inline constexpr uint8_t PAGER_WRITE_FILE = 4;
inline constexpr uint8_t PAGER_WRITE_DONE = 5;
inline constexpr uint8_t PAGER_FAILED = 6;

// The pager's lock: the VFS lock levels plus "don't know".
inline constexpr uint8_t LOCK_NONE = ZORBEL_LOCK_NONE;
inline constexpr uint8_t LOCK_SHARED = ZORBEL_LOCK_SHARED;
inline constexpr uint8_t LOCK_RESERVED = ZORBEL_LOCK_RESERVED;
inline constexpr uint8_t LOCK_PENDING = ZORBEL_LOCK_PENDING;
inline constexpr uint8_t LOCK_EXCLUSIVE = ZORBEL_LOCK_EXCLUSIVE;
inline constexpr uint8_t LOCK_UNKNOWN = 5;

// Journal modes (values used by PRAGMA journal_mode).
inline constexpr int JOURNAL_MODE_QUERY = -1;
inline constexpr int JOURNAL_MODE_DELETE = 0;
inline constexpr int JOURNAL_MODE_PERSIST = 1;
inline constexpr int JOURNAL_MODE_OFF = 2;
inline constexpr int JOURNAL_MODE_TRUNCATE = 3;
inline constexpr int JOURNAL_MODE_MEMORY = 4;
inline constexpr int JOURNAL_MODE_WAL = 5;

// Locking modes.
inline constexpr int PAGER_LOCKINGMODE_QUERY = -1;
inline constexpr int PAGER_LOCKINGMODE_NORMAL = 0;
inline constexpr int PAGER_LOCKINGMODE_EXCLUSIVE = 1;

// B-tree flags of zorbel3PagerCreate.
inline constexpr int PAGER_OMIT_JOURNAL = 0x0001;  // no rollback journal at all
inline constexpr int PAGER_MEMORY = 0x0002;        // an unnamed database lives in memory

// Flags of zorbel3PagerGetPage.
inline constexpr int PAGER_GET_NOCONTENT = 0x01;  // caller overwrites the whole page
inline constexpr int PAGER_GET_READONLY = 0x02;   // caller will not write

// Savepoint operations.
inline constexpr int SAVEPOINT_RELEASE = 1;
inline constexpr int SAVEPOINT_ROLLBACK = 2;

// Flags of zorbel3PagerSetSyncFlags (low three bits: the synchronous level).
inline constexpr unsigned PAGER_SYNCHRONOUS_OFF = 0x01;
inline constexpr unsigned PAGER_SYNCHRONOUS_NORMAL = 0x02;
inline constexpr unsigned PAGER_SYNCHRONOUS_FULL = 0x03;
inline constexpr unsigned PAGER_SYNCHRONOUS_EXTRA = 0x04;
inline constexpr unsigned PAGER_SYNCHRONOUS_MASK = 0x07;
inline constexpr unsigned PAGER_FULLFSYNC = 0x08;
inline constexpr unsigned PAGER_CKPT_FULLFSYNC = 0x10;
inline constexpr unsigned PAGER_CACHESPILL = 0x20;

// The page number that holds the lock bytes (the pending byte) for
// `pageSize`-byte pages; that page never holds content.
uint32_t zorbel3PendingBytePage(int pageSize);

// What a long pager operation (a checkpoint) checks between steps: the
// connection's interrupt flag and its out-of-memory mark; either may be null.
struct PagerInterrupt {
  const volatile int* interrupted;
  const uint8_t* outOfMemory;
};

// The B-tree's page re-initialiser, called after a page's content was replaced.
using PagerReinitFn = void (*)(PageHeader* page);
// Busy handler: returns non-zero to ask for another attempt.
using PagerBusyFn = int (*)(void* arg);

// Opens a pager on `fileName` (null or "" for a temporary database; ":memory:"
// for an in-memory one) through `vfs`. `extraBytes` client bytes follow every
// page; `btreeFlags` are PAGER_OMIT_JOURNAL / PAGER_MEMORY; `openFlags` are the
// VFS open flags. A non-empty `fileName` must be followed by its URI parameter
// block: pairs of terminated strings ending with an empty string, so a name
// without parameters ends with two terminators ("test.db\0").
// Returns ZORBEL_OK with `*out` set, or ZORBEL_NOMEM, ZORBEL_CANTOPEN or the
// VFS's error with `*out` null. The caller owns the pager: zorbel3PagerClose.
[[nodiscard]] int zorbel3PagerCreate(zorbel3_vfs* vfs, Pager** out, const char* fileName,
                                     int extraBytes, int btreeFlags, int openFlags,
                                     PagerReinitFn reinit);
// Closes the pager, rolling back an open transaction, and frees it. In WAL
// mode the log is checkpointed and deleted when this is its last user and
// `checkpoint` is true; with `checkpoint` false the log and its index file
// stay as they are (the next opener recovers from them). Always frees;
// returns ZORBEL_OK (errors met on the way are not reportable).
[[nodiscard]] int zorbel3PagerClose(Pager* pager, bool checkpoint);

// Reads the first `count` bytes of the database file into `buffer` (zeros past
// the end). Returns ZORBEL_OK or the read error.
[[nodiscard]] int zorbel3PagerReadFileheader(Pager* pager, int count, unsigned char* buffer);

// Sets the page size (see the pager README). `*pageSize` is set to the size in
// force on return. Returns ZORBEL_OK, ZORBEL_NOMEM, or an I/O error.
[[nodiscard]] int zorbel3PagerSetPagesize(Pager* pager, uint32_t* pageSize, int reserve);
int zorbel3PagerPageSize(Pager* pager);
void zorbel3PagerSetBusyHandler(Pager* pager, PagerBusyFn handler, void* arg);
void zorbel3PagerSetCachesize(Pager* pager, int size);
// The cache size last given to zorbel3PagerSetCachesize (>0 pages, <0 -KiB).
int zorbel3PagerCacheSize(const Pager* pager);
int zorbel3PagerSetSpillsize(Pager* pager, int size);
void zorbel3PagerSetSyncFlags(Pager* pager, unsigned flags);
int zorbel3PagerSetJournalMode(Pager* pager, int mode);
int zorbel3PagerJournalModeOf(Pager* pager);
int zorbel3PagerSetLockingMode(Pager* pager, int mode);
int64_t zorbel3PagerSetJournalLimit(Pager* pager, int64_t limit);
uint32_t zorbel3PagerSetMaxPages(Pager* pager, uint32_t pages);
// Stores the memory-map size limit and re-chooses the page getter.
void zorbel3PagerSetMmapLimit(Pager* pager, int64_t limit);

// Starts a read transaction, recovering a hot journal first if one is found.
// Returns ZORBEL_OK, ZORBEL_BUSY, ZORBEL_READONLY_ROLLBACK, ZORBEL_CORRUPT or an
// I/O error; on failure the pager is unlocked.
[[nodiscard]] int zorbel3PagerSharedLock(Pager* pager);
// Gets a reference to page `pageNumber` (flags PAGER_GET_*). Requires: a read
// transaction (zorbel3PagerSharedLock). Returns ZORBEL_OK with `*page` set, or
// ZORBEL_CORRUPT, ZORBEL_FULL, ZORBEL_NOMEM, an I/O error or the saved error
// with `*page` null. Release with zorbel3PagerUnref.
[[nodiscard]] int zorbel3PagerGetPage(Pager* pager, uint32_t pageNumber, PageHeader** page,
                                      int flags);
// The page if cached (a new reference), else null; never reads.
PageHeader* zorbel3PagerLookup(Pager* pager, uint32_t pageNumber);
void zorbel3PagerAddRef(PageHeader* page);
void zorbel3PagerUnref(PageHeader* page);  // null is allowed
void zorbel3PagerUnrefNotNull(PageHeader* page);
// The number of pages the transaction sees.
uint32_t zorbel3PagerPagecount(Pager* pager);

// Starts a write transaction. Requires: PAGER_READ. Returns ZORBEL_OK,
// ZORBEL_BUSY or an I/O error.
[[nodiscard]] int zorbel3PagerBeginWrite(Pager* pager, bool exclusive, bool subjournalInMemory);
// Journals the page and makes it writable. Returns ZORBEL_OK, ZORBEL_NOMEM,
// ZORBEL_READONLY_DBMOVED, the saved error or an I/O error.
[[nodiscard]] int zorbel3PagerWrite(PageHeader* page);
bool zorbel3PagerIswriteable(PageHeader* page);
void zorbel3PagerSkipWrite(PageHeader* page);
// Takes the exclusive lock ahead of a commit. Returns ZORBEL_OK, ZORBEL_BUSY, or
// the saved error.
[[nodiscard]] int zorbel3PagerExclusiveLock(Pager* pager);
[[nodiscard]] int zorbel3PagerCommitPhaseOne(Pager* pager, const char* masterName, bool noSync);
[[nodiscard]] int zorbel3PagerFinishCommit(Pager* pager);
[[nodiscard]] int zorbel3PagerRollback(Pager* pager);
[[nodiscard]] int zorbel3PagerSync(Pager* pager, const char* masterName);
// Spills every unreferenced dirty page (zorbel3_db_cacheflush for one pager).
[[nodiscard]] int zorbel3PagerFlush(Pager* pager);

[[nodiscard]] int zorbel3PagerAddSavepoints(Pager* pager, int count);
[[nodiscard]] int zorbel3PagerSavepoint(Pager* pager, int op, int index);
int zorbel3PagerSavepointCount(Pager* pager);

// Moves `page` to number `newNumber` (auto-vacuum). Returns ZORBEL_OK or an error.
[[nodiscard]] int zorbel3PagerRelocatePage(Pager* pager, PageHeader* page, uint32_t newNumber,
                                           bool isCommit);
uint32_t zorbel3PagerPageTotal(Pager* pager);
void zorbel3PagerShrinkImage(Pager* pager, uint32_t pages);

// Online backups reading from a pager. The backup code (btree/) keeps its
// objects on the list whose head zorbel3PagerBackupPtr gives and sets the
// hooks with zorbel3PagerSetBackupHooks. While the list is not empty the pager
// passes every page it writes to the database file to `update` (with the
// first backup of the list) and calls `restart` when the file changed in a way
// those updates do not cover: a temporary database whose commit stayed in the
// cache, a cache discarded because another connection changed the file.
struct zorbel3_backup;
struct PagerBackupHooks {
  void (*update)(zorbel3_backup* first, uint32_t pageNumber, const void* data);
  void (*restart)(zorbel3_backup* first);
};
zorbel3_backup** zorbel3PagerBackupPtr(Pager* pager);
// `hooks` must outlive the pager (a static record).
void zorbel3PagerSetBackupHooks(Pager* pager, const PagerBackupHooks* hooks);

// ---------------------------------------------------------------------------
// Write-ahead log

// Whether the database can use a WAL: it locks, and its file offers shared
// memory or the pager is in exclusive locking mode (the index then lives in
// heap memory).
bool zorbel3PagerWalSupported(Pager* pager);
// Switches the pager to WAL mode (the journal mode becomes WAL, the state
// PAGER_IDLE). *alreadyOpen is set, and nothing done, for a temporary pager
// or one in WAL mode already. Returns ZORBEL_OK, ZORBEL_CANTOPEN when WAL is
// not supported, or the open error.
[[nodiscard]] int zorbel3PagerOpenWal(Pager* pager, bool* alreadyOpen);
// Leaves WAL mode: opens the log if it exists and this pager has not, takes
// the exclusive lock, checkpoints and closes the log (removing it). The
// caller then sets the new journal mode. Requires: no transaction. Returns
// ZORBEL_OK, ZORBEL_BUSY, or an error.
[[nodiscard]] int zorbel3PagerLeaveWal(Pager* pager);
// Runs a checkpoint of mode ZORBEL_CHECKPOINT_PASSIVE ... _TRUNCATE (the
// busy handler only for the stronger modes). Stores the frames in the log and
// the frames copied back when the pointers are not null. A pager without a
// WAL does nothing. Returns ZORBEL_OK, ZORBEL_BUSY (a partial checkpoint), or
// an error (ZORBEL_INTERRUPT and ZORBEL_NOMEM through `interrupt`, which may
// be null).
[[nodiscard]] int zorbel3PagerRunCheckpoint(Pager* pager, const PagerInterrupt* interrupt, int mode,
                                            int* logFrames, int* checkpointedFrames);
// Takes and clears the number of frames in the log after the last commit (0
// without a WAL, or when nothing was committed since the last call).
int zorbel3PagerWalCallback(Pager* pager);
bool zorbel3PagerUseWal(Pager* pager);
// The WAL file when a WAL is open, else the journal file.
zorbel3_file* zorbel3PagerJournalFile(Pager* pager);

// Inspection.
uint8_t zorbel3PagerState(Pager* pager);
uint8_t zorbel3PagerLockLevel(Pager* pager);
int zorbel3PagerErrorCode(Pager* pager);
bool zorbel3PagerIsReadonly(Pager* pager);
bool zorbel3PagerIsMemdb(Pager* pager);
bool zorbel3PagerIsTemp(Pager* pager);
// True for a database file opened without locking ("nolock" URI parameter).
bool zorbel3PagerNoLocking(Pager* pager);
const char* zorbel3PagerFilename(Pager* pager);
const char* zorbel3PagerJournalname(Pager* pager);
zorbel3_file* zorbel3PagerFile(Pager* pager);
zorbel3_vfs* zorbel3PagerVfs(Pager* pager);
Pcache* zorbel3PagerCache(Pager* pager);
uint32_t zorbel3PagerDataVersion(Pager* pager);
int64_t zorbel3PagerRefcount(Pager* pager);

// Statistics of zorbel3PagerCacheStat.
inline constexpr int PAGER_STAT_HIT = 0;
inline constexpr int PAGER_STAT_MISS = 1;
inline constexpr int PAGER_STAT_WRITE = 2;
inline constexpr int PAGER_STAT_SPILL = 3;
// Returns statistic `which`; with `reset` sets it back to 0.
uint64_t zorbel3PagerCacheStat(Pager* pager, int which, bool reset);
