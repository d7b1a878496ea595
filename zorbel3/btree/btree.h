// B-tree storage: the database file format (format.h), B-tree handles and the
// shared B-tree, transactions, shared-cache table locks, cursors, insertion,
// deletion and balancing, and the invariant checker.
//
// This is the only header of btree/ that other subsystems include.
//
// Thread rules: every call on a handle, or on a cursor of it, runs between
// zorbel3BtreeEnter and zorbel3BtreeLeave (the public entry points here enter
// themselves where the connection does not hold the handle already). Handles
// that are not sharable have no mutex. `zorbel3SharedCacheList` is guarded by
// the static master mutex.
//
// Ownership: a connection owns its handles (zorbel3BtreeOpen / Close); a
// handle owns a reference to its BtreeShared, which owns the pager. Cursors
// live in memory the caller provides (zorbel3BtreeCursorSize bytes), are set up
// by zorbel3BtreeCursor and must be closed with zorbel3BtreeCloseCursor before
// their handle closes.
#pragma once

#include <cstdint>

#include "zorbel3/btree/format.h"
#include "zorbel3/zorbel3.h"

struct Btree;
struct BtreeShared;
struct BtreeCursor;
struct KeyInfo;
struct UnpackedRecord;
struct Pager;
using Mem = zorbel3_value;  // the value cell (vm/mem_cell.h)

// Flags of zorbel3BtreeOpen (B-tree flags).
inline constexpr int BTREE_OMIT_JOURNAL = 0x01;  // no rollback journal
inline constexpr int BTREE_MEMORY = 0x02;        // an in-memory database
inline constexpr int BTREE_SINGLE = 0x04;        // never shared

// Transaction states of a handle and of a shared B-tree.
inline constexpr uint8_t TRANS_NONE = 0;
inline constexpr uint8_t TRANS_READ = 1;
inline constexpr uint8_t TRANS_WRITE = 2;

// Flags of zorbel3BtreeCreateTable.
inline constexpr int BTREE_INTKEY = 0x01;   // a table tree (row id keys)
inline constexpr int BTREE_BLOBKEY = 0x02;  // an index tree

// Cursor write flags of zorbel3BtreeCursor (any non-zero value opens a write cursor).
inline constexpr int BTREE_WRCSR = 0x04;
inline constexpr int BTREE_FORDELETE = 0x08;

// Cursor hints, stored by the virtual machine into the cursor.
inline constexpr uint8_t BTREE_BULKLOAD = 0x01;
inline constexpr uint8_t BTREE_SEEK_EQ = 0x02;

// Insert and delete flags.
inline constexpr int BTREE_SAVEPOSITION = 0x02;
inline constexpr int BTREE_AUXDELETE = 0x04;
inline constexpr int BTREE_APPEND = 0x08;

// Savepoint operations of zorbel3BtreeSavepoint.
inline constexpr int BTREE_SAVEPOINT_RELEASE = 1;
inline constexpr int BTREE_SAVEPOINT_ROLLBACK = 2;

// Table-lock kinds of zorbel3BtreeLockTable.
inline constexpr uint8_t READ_LOCK = 1;
inline constexpr uint8_t WRITE_LOCK = 2;

// The connection's behaviour flags this layer reads.
inline constexpr uint32_t kBtreeDbFlagRecovery = 0x00010000;         // tolerate a short file
inline constexpr uint32_t kBtreeDbFlagReadUncommitted = 0x00004000;  // shared cache
inline constexpr uint32_t kBtreeDbFlagCellSizeCheck = 0x20000000;    // check cells on load

// Most levels a tree may have; a deeper tree is corrupt.
inline constexpr int kBtreeMaxDepth = 20;

// The process-wide list of sharable B-trees (guarded by the master mutex).
extern BtreeShared* zorbel3SharedCacheList;

// ---------------------------------------------------------------------------
// The payload of one insertion.
struct InsertPayload {
  const void* key;      // index: the record bytes; table: null
  int64_t keyBytes;     // index: the record length; table: the row id
  const void* data;     // table: the row's record
  int dataBytes;        // table: bytes at `data`
  int zeroBytes;        // table: zero bytes appended after the data
  Mem* unpackedFields;  // index: the key already unpacked, or null
  uint16_t unpackedCount;
};

// ---------------------------------------------------------------------------
// Handles

// Opens `fileName` (null or "" for a temporary database, ":memory:" for an
// in-memory one) as a B-tree for connection `db` through `vfs`. `btreeFlags`
// are BTREE_*; `openFlags` the ZORBEL_OPEN_* flags. A sharable open of a file
// another connection has open shares its BtreeShared. A named file must be
// followed by its URI parameter block (as for the pager).
// Returns ZORBEL_OK with `*out` set; ZORBEL_CONSTRAINT when this connection
// already shares that file; ZORBEL_NOMEM, ZORBEL_CANTOPEN or an I/O error
// with `*out` null and everything released.
[[nodiscard]] int zorbel3BtreeOpen(zorbel3_vfs* vfs, const char* fileName, zorbel3* db, Btree** out,
                                   int btreeFlags, int openFlags);
// Closes the handle's cursors (which the caller should have closed), rolls
// back, drops the reference to the shared B-tree (closing the pager with the
// last one; a WAL log is checkpointed then unless the handle's connection
// has kFlagNoCheckpointOnClose) and frees the handle. Always succeeds.
int zorbel3BtreeClose(Btree* handle);

// Takes and drops the shared B-tree's mutex (sharable handles only; nested).
void zorbel3BtreeEnter(Btree* handle);
void zorbel3BtreeLeave(Btree* handle);
// The same for every handle of the connection, in shared-object address order.
void zorbel3BtreeEnterAll(zorbel3* db);
void zorbel3BtreeLeaveAll(zorbel3* db);

// Transaction state of the handle (TRANS_*).
uint8_t zorbel3BtreeTxnState(const Btree* handle);
// The handle's pager.
Pager* zorbel3BtreePager(const Btree* handle);
// True when the handle may be shared with other connections.
bool zorbel3BtreeSharable(const Btree* handle);

// ---------------------------------------------------------------------------
// Settings

// Cache size for the pager's page cache (n < 0: -n KiB).
void zorbel3BtreeSetCacheSize(Btree* handle, int size);
// The cache size in effect, as it was last set: pages when positive, -KiB
// when negative (the B-tree's default until a setting is given).
int zorbel3BtreeGetCacheSize(Btree* handle);
// Spill size; 0 only asks. Returns the larger of the spill and cache limits in pages.
int zorbel3BtreeSetSpillSize(Btree* handle, int size);
// The pager's synchronous flags (PAGER_SYNCHRONOUS_* and friends).
void zorbel3BtreeSetPagerFlags(Btree* handle, unsigned flags);
// Sets the page size and reserve (reserve < 0 keeps the current one); with
// `fix` the size becomes fixed. Returns ZORBEL_READONLY when the size is fixed
// already, else the pager's result.
[[nodiscard]] int zorbel3BtreeSetPageSize(Btree* handle, int pageSize, int reserve, bool fix);
int zorbel3BtreeGetPageSize(Btree* handle);
int zorbel3BtreeGetReserve(Btree* handle);
// Secure delete: on < 0 only asks. Returns the setting in force (0 or 1); a
// null handle answers 0.
int zorbel3BtreeSecureDelete(Btree* handle, int on);
// Auto-vacuum setting (0 none, 1 full, 2 incremental) for a database whose
// page size is not fixed yet. Returns ZORBEL_OK or ZORBEL_READONLY.
[[nodiscard]] int zorbel3BtreeSetAutoVacuum(Btree* handle, int mode);
int zorbel3BtreeGetAutoVacuum(Btree* handle);
// One incremental-vacuum step: frees the last page of the file (moving it into
// a free slot first when it is in use), together with the pointer-map and
// lock-byte pages right below it. Returns ZORBEL_OK (a step was done),
// ZORBEL_DONE (not an auto-vacuum database, or no free page), ZORBEL_CORRUPT,
// ZORBEL_NOMEM or an I/O error.
// Requires: a write transaction.
[[nodiscard]] int zorbel3BtreeVacuumStep(Btree* handle);
// The shared schema block: allocated zero-filled with `bytes` bytes at the
// first call with a non-zero size (remembering `destructor`), the same block
// afterwards. Null when out of memory or never allocated.
void* zorbel3BtreeSchema(Btree* handle, int bytes, void (*destructor)(void*));

// ---------------------------------------------------------------------------
// Transactions

// Starts a read (`writeFlag` 0), write (1) or exclusive (2 or more)
// transaction, retrying busy locks through the busy handler while the shared
// B-tree has no transaction. Returns ZORBEL_OK, ZORBEL_BUSY,
// ZORBEL_READONLY, ZORBEL_NOTADB, ZORBEL_CORRUPT, ZORBEL_LOCKED_SHAREDCACHE,
// ZORBEL_NOMEM or an I/O error.
[[nodiscard]] int zorbel3BtreeBeginTrans(Btree* handle, int writeFlag);
// Commits in two phases; `masterName` names the master journal (or null).
// With `cleanup` phase two's error is not reported.
[[nodiscard]] int zorbel3BtreeCommitPhaseOne(Btree* handle, const char* masterName);
[[nodiscard]] int zorbel3BtreeCommitPhaseTwo(Btree* handle, bool cleanup);
[[nodiscard]] int zorbel3BtreeCommit(Btree* handle);
// Rolls back. With a non-zero `tripCode` every cursor is tripped with it;
// otherwise positions are saved (a failure trips with that error). With
// `writeOnly` read cursors keep their saved positions.
[[nodiscard]] int zorbel3BtreeRollback(Btree* handle, int tripCode, bool writeOnly);
// Opens the pager savepoints up to number `index` (a statement journal's
// savepoint) when fewer are open. Requires: a write transaction.
// Returns ZORBEL_OK or ZORBEL_NOMEM.
[[nodiscard]] int zorbel3BtreeBeginStmt(Btree* handle, int index);
// Releases (BTREE_SAVEPOINT_RELEASE) or rolls back to savepoint `index`.
// A handle without a write transaction answers ZORBEL_OK.
[[nodiscard]] int zorbel3BtreeSavepoint(Btree* handle, int op, int index);
// Puts every cursor of the shared B-tree in the fault state with `error` (with
// `writeOnly`, read cursors save their positions instead).
[[nodiscard]] int zorbel3BtreeTripAllCursors(Btree* handle, int error, bool writeOnly);
// Meta value `index` (0 to 8 stored, 15 the data version).
// Requires: a transaction is open.
void zorbel3BtreeGetMeta(Btree* handle, int index, uint32_t* value);
// Stores meta value `index` (1 to 8). Requires: a write transaction.
[[nodiscard]] int zorbel3BtreeUpdateMeta(Btree* handle, int index, uint32_t value);
// Sets the file's read and write versions to `version` (1 rollback, 2 WAL).
[[nodiscard]] int zorbel3BtreeSetVersion(Btree* handle, int version);
// Checkpoints the write-ahead log in mode ZORBEL_CHECKPOINT_PASSIVE ...
// _TRUNCATE (see zorbel3PagerRunCheckpoint; the connection's interrupt stops
// it). Stores the frames in the log and those copied back when the pointers
// are not null. A database without a log does nothing. Returns ZORBEL_OK,
// ZORBEL_BUSY, ZORBEL_LOCKED when the shared B-tree is in a transaction, or
// an error.
[[nodiscard]] int zorbel3BtreeCheckpoint(Btree* handle, int mode, int* logFrames,
                                         int* checkpointedFrames);
// Whether a read lock on the catalog (page 1) could be taken now: ZORBEL_OK,
// or ZORBEL_LOCKED_SHAREDCACHE when another connection of the shared cache
// holds a conflicting lock on it. Always ZORBEL_OK for a handle that is not
// sharable. Takes no lock.
[[nodiscard]] int zorbel3BtreeSchemaLocked(Btree* handle);
// Takes a shared-cache table lock (READ_LOCK or WRITE_LOCK) on `root`.
// Returns ZORBEL_OK, ZORBEL_LOCKED_SHAREDCACHE or ZORBEL_NOMEM.
// Requires: a transaction is open.
[[nodiscard]] int zorbel3BtreeLockTable(Btree* handle, uint32_t root, uint8_t kind);

// ---------------------------------------------------------------------------
// Cursors

// Bytes of a cursor; the caller provides the memory.
int zorbel3BtreeCursorSize();
// Makes `cursor` (zorbel3BtreeCursorSize bytes) an unopened cursor.
void zorbel3BtreeCursorZero(BtreeCursor* cursor);
// Opens `cursor` on the tree rooted at `root`. `writeFlag` 0 opens a read
// cursor, non-zero a write cursor. `keyInfo` describes index keys (null for
// table trees); the cursor does not take a reference.
// Requires: a transaction (a write transaction for write cursors).
// Returns ZORBEL_OK, ZORBEL_CORRUPT (root 0) or ZORBEL_NOMEM.
[[nodiscard]] int zorbel3BtreeCursor(Btree* handle, uint32_t root, int writeFlag, KeyInfo* keyInfo,
                                     BtreeCursor* cursor);
// Closes an opened cursor (an unopened one is ignored).
void zorbel3BtreeCloseCursor(BtreeCursor* cursor);
// Whether a write cursor is open on the tree rooted at `root`.
[[nodiscard]] bool zorbel3BtreeHasWriteCursor(Btree* handle, uint32_t root);
// Sets and reads the cursor hints (BTREE_BULKLOAD, BTREE_SEEK_EQ).
void zorbel3BtreeCursorHints(BtreeCursor* cursor, uint8_t hints);
uint8_t zorbel3BtreeCursorHintsOf(const BtreeCursor* cursor);

// Moves to the first or last entry; `*empty` reports an empty tree.
[[nodiscard]] int zorbel3BtreeMoveFirst(BtreeCursor* cursor, int* empty);
[[nodiscard]] int zorbel3BtreeLast(BtreeCursor* cursor, int* empty);
// Steps forward or back; `*atEnd` reports moving off the tree.
[[nodiscard]] int zorbel3BtreeNext(BtreeCursor* cursor, int* atEnd);
[[nodiscard]] int zorbel3BtreePrevious(BtreeCursor* cursor, int* atEnd);
// Searches for `key` (index trees) or `intKey` (table trees, key null).
// `*result`: 0 on an equal entry, < 0 on a smaller one, > 0 on a larger one;
// -1 with the cursor invalid for an empty tree.
[[nodiscard]] int zorbel3BtreeMovetoUnpacked(BtreeCursor* cursor, UnpackedRecord* key,
                                             int64_t intKey, int biasRight, int* result);
// True when the cursor points at no entry.
bool zorbel3BtreeEof(const BtreeCursor* cursor);
// True when the cursor is not in the valid state.
bool zorbel3BtreeCursorStale(const BtreeCursor* cursor);
// True when a rollback tripped the cursor: every later use returns its fault.
bool zorbel3BtreeCursorTripped(const BtreeCursor* cursor);
// Forgets the cursor's position and saved key: it points at no entry until
// it is moved again. A tripped cursor keeps its fault.
void zorbel3BtreeClearCursor(BtreeCursor* cursor);
// Restores a saved cursor; `*differentRow` is set when it is not valid afterwards.
[[nodiscard]] int zorbel3BtreeCursorReseek(BtreeCursor* cursor, int* differentRow);
// Marks an incremental-blob cursor.
void zorbel3BtreeMarkIncrblob(BtreeCursor* cursor);
// Counts the entries of the cursor's tree; the cursor ends on the root.
[[nodiscard]] int zorbel3BtreeCountEntries(BtreeCursor* cursor, int64_t* count);

// Accessors of a valid cursor.
int64_t zorbel3BtreeRowKey(BtreeCursor* cursor);
uint32_t zorbel3BtreePayloadLength(BtreeCursor* cursor);
// Pointer to the local payload on the page; `*amount` its usable length.
const void* zorbel3BtreeLocalPayload(BtreeCursor* cursor, uint32_t* amount);
// Copies `amount` payload bytes from `offset` into `buffer`. An invalid cursor
// is ZORBEL_ABORT; a saved one is restored first.
[[nodiscard]] int zorbel3BtreePayloadChecked(BtreeCursor* cursor, uint32_t offset, uint32_t amount,
                                             void* buffer);
// Overwrites `amount` payload bytes at `offset` (incremental blob writes).
// Returns ZORBEL_ABORT for an invalid cursor, ZORBEL_READONLY for a read cursor.
[[nodiscard]] int zorbel3BtreePutData(BtreeCursor* cursor, uint32_t offset, uint32_t amount,
                                      const void* data);

// ---------------------------------------------------------------------------
// Changing trees

// Inserts (or replaces) an entry at the key of `payload`. `flags` are
// BTREE_SAVEPOSITION and BTREE_APPEND; `seekResult` the result of a search the
// caller just made at this key (0 = none). Afterwards the cursor is invalid,
// or saved on the new entry with BTREE_SAVEPOSITION.
// Requires: a write cursor in a write transaction.
[[nodiscard]] int zorbel3BtreeInsert(BtreeCursor* cursor, const InsertPayload* payload, int flags,
                                     int seekResult);
// Deletes the entry under the cursor. With BTREE_SAVEPOSITION the cursor stays
// usable for the next Next/Previous.
// Requires: a valid write cursor in a write transaction.
[[nodiscard]] int zorbel3BtreeDelete(BtreeCursor* cursor, int flags);
// Creates an empty tree (BTREE_INTKEY: a table, else an index) and sets `*root`.
[[nodiscard]] int zorbel3BtreeCreateTable(Btree* handle, uint32_t* root, int flags);
// Removes every entry of the tree at `root`; `*changes` (may be null) grows by
// the number of entries removed.
[[nodiscard]] int zorbel3BtreeClearTable(Btree* handle, uint32_t root, int64_t* changes);
// Drops the tree at `root`; `*moved` is the root moved into its place (0 = none).
[[nodiscard]] int zorbel3BtreeRemoveTable(Btree* handle, uint32_t root, uint32_t* moved);

// ---------------------------------------------------------------------------
// Online backup (the public zorbel3_backup_* functions live in api/)

// A backup in progress: zero-filled by zorbel3_backup_init, or on the stack
// for the whole-file copy. Fields are those of the interface's contract.
struct zorbel3_backup {
  zorbel3* destDb;             // null for the whole-file copy
  Btree* dest;                 // the destination database
  uint32_t destSchemaVersion;  // meta 1 of the destination when it was locked
  int destLocked;              // this backup holds a write transaction on dest
  uint32_t nextPage;           // next source page to copy, from 1
  zorbel3* srcDb;              // the source connection
  Btree* src;                  // the source database
  int rc;                      // result of the last step (ZORBEL_DONE when complete)
  int remaining;               // source pages not yet copied, as of the last step
  int pageCount;               // source size in pages, as of the last step
  int attached;                // on the source pager's list of backups
  zorbel3_backup* nextBackup;  // that list
};

// One step: copies up to `pages` source pages (all of them when negative)
// into the destination, locking it (a write transaction) at the first step and
// committing it at the step that copies the last page, which sets
// `*completed`. A step beginning a read transaction on the source ends it
// again. Returns ZORBEL_OK (more to copy), ZORBEL_DONE (complete, and on every
// later step), ZORBEL_BUSY or ZORBEL_LOCKED (try again later), ZORBEL_READONLY
// (page sizes that cannot be reconciled), or another error, which every later
// step returns too. The result is also kept in backup->rc.
// Requires: the caller holds the source and destination connections' mutexes.
[[nodiscard]] int zorbel3BtreeBackupStep(zorbel3_backup* backup, int pages, bool* completed);
// Ends a backup: takes it off the source pager's list, rolls back what the
// destination holds uncommitted, and returns the last result (ZORBEL_DONE as
// ZORBEL_OK). Does not free `backup`.
int zorbel3BtreeBackupFinish(zorbel3_backup* backup);
// Counts a backup reading from `source` (change +1 at its start, -1 at its end).
void zorbel3BtreeCountBackup(Btree* source, int change);
// True while a backup reads from the handle (its connection must not close).
bool zorbel3BtreeIsInBackup(const Btree* handle);
// Copies the whole of `src` over `dest` (VACUUM): one backup step of every
// page, committed. On failure the destination's cache is dropped (unless it is
// in memory). Returns ZORBEL_OK or the error.
[[nodiscard]] int zorbel3BtreeCopyDatabase(Btree* dest, Btree* src);

// ---------------------------------------------------------------------------
// Integrity check

// Walks the free list and the trees at `roots` (zeros are skipped) and reports
// every violation of the file format found, one message per line, such as
// "Page 7 is never used" or "On tree page 3 cell 2: Rowid 9 out of order", at
// most `allowance` of them; then every page that nothing reached. Never
// changes a page. Sets `*errorCount` to the number of problems found. Returns
// the report (engine memory: free with zorbel3_free), or null when there was
// no problem, or when memory ran out (then `*errorCount` counts that too).
// Requires: a transaction is open.
[[nodiscard]] char* zorbel3BtreeCheckIntegrity(Btree* handle, const uint32_t* roots, int rootCount,
                                               int allowance, int* errorCount);

// ---------------------------------------------------------------------------
// Invariant checker

// Result of a deep check.
struct BtreeCheckStats {
  uint32_t pagesInTrees;   // B-tree pages reached from the given roots
  uint32_t overflowPages;  // overflow pages reached from their cells
  uint32_t freePages;      // trunks and leaves of the free list
  uint64_t entries;        // entries of all given trees
};
// Checks the trees at `roots` and the free list: page layout, key order,
// bounds against parent dividers, equal leaf depth, overflow chains, the free
// list (counts, cycles), in auto-vacuum databases the pointer-map entry of
// every page reached (root, child, overflow and free pages with their parents),
// and that every page of the file is used exactly once (with `wholeFile`,
// which requires `roots` to name every tree). `keyInfos`
// (may be null, or hold nulls) gives the key description of each index tree;
// index keys are ordered only where one is given. Fills `stats` (may be null).
// Returns ZORBEL_OK, ZORBEL_CORRUPT, ZORBEL_NOMEM or an I/O error.
// Requires: a transaction is open.
[[nodiscard]] int zorbel3BtreeCheckTrees(Btree* handle, const uint32_t* roots, int rootCount,
                                         KeyInfo* const* keyInfos, bool wholeFile,
                                         BtreeCheckStats* stats);
