// The connection record (`struct zorbel3`, the public database handle).
//
// Every layer reads and updates parts of the connection: the allocator its
// lookaside and out-of-memory mark, the compilers its limits and flags, the
// interpreter its interrupt flag. The record is therefore defined here, as a
// shared data type, even though the functions that open and close a connection
// live at the top of the engine. Lower layers include this header for the
// record and the record-level helpers declared at its end; they call nothing
// else in api/.
//
// Each group of fields belongs to the layer named in its comment; that layer
// keeps the group's invariants.
//
// Besides the record, the end of this header declares the few record-level
// helpers every layer needs (error recording, the safety checks, the busy
// handler, the deferred close of a zombie). They are implemented in api/ but
// touch nothing above the record, so lower layers may call them.
//
// Thread rules: with a connection mutex (serialized mode) every field is read
// and written with `mutex` held, except `interrupted`, which any thread may set.
// Without one the caller uses the connection from one thread at a time.
#pragma once

#include <cstdint>

#include "zorbel3/core/hash.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/printf.h"
#include "zorbel3/zorbel3.h"

// Number of run-time limit categories (ZORBEL_LIMIT_LENGTH ... _WORKER_THREADS).
inline constexpr int kLimitCount = 12;

// Types owned by lower layers; the connection holds pointers to them only.
struct Vdbe;       // a prepared statement (vm/)
struct Btree;      // a B-tree handle (btree/)
struct Schema;     // the catalog of one database (below)
struct Table;      // a table of a catalog (schema/)
struct CollSeq;    // a collating sequence (func registry)
struct Savepoint;  // an open savepoint (schema/)

// One database slot of the connection (the catalog layer, schema/, keeps the
// list): slot 0 "main", slot 1 "temp", slots 2 and up attached databases. The
// connection embeds the two built-in ones and points at a larger array once
// more are attached.
struct DbEntry {
  const char* name;        // "main", "temp" (static) or the ATTACH name (owned)
  Btree* btree;            // null when the file is not open (slot 1 until first needed)
  uint8_t safetyLevel;     // 1 off, 2 normal, 3 full (PRAGMA synchronous)
  uint8_t safetyLevelSet;  // the level was set explicitly
  Schema* schema;          // the catalog of this file (schema/catalog.h)
};

// Schema::flags.
inline constexpr uint16_t kSchemaLoaded = 0x01;      // the catalog table has been read
inline constexpr uint16_t kSchemaResetViews = 0x02;  // views need their column lists reset
inline constexpr uint16_t kSchemaEmpty = 0x04;       // the file is empty (encoding meta value 0)

// The catalog of one database file (schema/catalog.h has its objects and
// operations; the catalog layer keeps the invariants). Shared by every
// connection of a shared B-tree cache (the B-tree's schema block), otherwise
// owned by its slot.
struct Schema {
  int cookie;            // schema cookie (meta value 1) as read when loaded
  int generation;        // incremented each time a loaded catalog is cleared
  Hash tables;           // name -> Table (tables and views)
  Hash indexes;          // name -> Index
  Hash triggers;         // name -> Trigger
  Hash foreignKeys;      // referenced table name -> first ForeignKey referring to it
  Table* sequenceTable;  // zorbel_sequence of this database, once created
  uint8_t fileFormat;    // schema format number (meta value 2), 1 to 4; 0 before loading
  uint8_t encoding;      // 1 UTF-8, 2 UTF-16le, 3 UTF-16be
  uint16_t flags;        // kSchema* bits
  int cacheSize;         // page-cache size in effect for this file (0 = not yet set)
};

// Safety states of a connection (`magic`).
inline constexpr uint32_t kMagicOpen = 0xA029A697;    // usable
inline constexpr uint32_t kMagicBusy = 0xF03B7906;    // being opened
inline constexpr uint32_t kMagicSick = 0x4B771290;    // open failed, handle kept for its error
inline constexpr uint32_t kMagicZombie = 0x64CFFC7F;  // close requested, statements remain
inline constexpr uint32_t kMagicError = 0xB5357930;   // being torn down
inline constexpr uint32_t kMagicClosed = 0x9F3C2D33;  // closed

// The trace callback as stored: the legacy form (argument, SQL) when the mask
// is 0x80, else the event form of zorbel3_trace_v2.
union TraceCallback {
  void (*legacy)(void* arg, const char* sql);
  int (*events)(unsigned event, void* arg, void* p, void* x);
};
inline constexpr uint8_t kTraceLegacy = 0x80;  // traceMask bit of zorbel3_trace

struct zorbel3 {
  // --- Connection lifecycle (api/) ---
  zorbel3_vfs* vfs;         // OS interface for the connection's files
  Vdbe* stmtList;           // every prepared statement (vm/ links them)
  Vdbe* parkedProgram;      // the halted program whose table cursors stay open (vm/)
  CollSeq* defaultColl;     // BINARY for UTF-8
  zorbel3_mutex* mutex;     // recursive; null without a connection mutex
  DbEntry* dbs;             // attached databases: builtinDbs until more are attached
  int dbCount;              // entries in use in dbs (2 at open)
  uint32_t flags;           // behaviour flags (kDefaultFlags at open)
  zorbel3_int64 lastRowid;  // last inserted rowid
  zorbel3_int64 mmapSize;   // memory-map size for new files
  uint32_t openFlags;       // flags given at open, after filtering
  int errCode;              // last result code, extended
  int errMask;              // 0xFF, or all ones with extended result codes
  int sysErrno;             // OS error number saved with the last I/O error
  uint16_t optFlags;        // disabled query-planner optimisations
  uint8_t encoding;         // text encoding of the main database
  uint8_t autoCommit;       // 1 while no explicit transaction is open
  uint8_t tempStore;        // temporary-storage setting
  uint8_t lockModeDefault;  // default locking mode for new databases
  int8_t nextAutovac;       // pending auto-vacuum setting, -1 for none
  uint8_t suppressErr;      // compilers: do not record errors
  uint8_t vtabOnConflict;   // conflict mode of the running virtual-table update
  uint8_t savepointIsTxn;   // the outermost savepoint opened the transaction
  uint8_t traceMask;        // ZORBEL_TRACE_* events wanted, or kTraceLegacy
  uint8_t skipBtreeMutex;   // B-tree locks are unnecessary (no shared cache)
  int nextPageSize;         // page size for the next new database, 0 for default
  volatile uint32_t magic;  // safety state, kMagic*
  int changeCount;          // rows changed by the last statement
  int totalChanges;         // rows changed since open

  // --- Run-time limits (api/, set through zorbel3_limit) ---
  // Indexed by ZORBEL_LIMIT_*. Every layer reads them; only api/ writes them.
  int aLimit[kLimitCount];
  int sorterMmapMax;  // largest memory map for sorter files

  // --- Schema loading state (schema/) ---
  struct {
    uint32_t newTnum;       // root page of the object being loaded
    uint8_t iDb;            // database being loaded
    uint8_t busy;           // a schema is being loaded
    uint8_t orphanTrigger;  // the last trigger loaded has no table
    uint8_t imposterTable;  // the next table built is an imposter
  } initState;

  // --- Statement counters (vm/) ---
  int activeStmts;         // statements between their first step and reset
  int readingStmts;        // of those, statements that read
  int writingStmts;        // of those, statements that write
  int execDepth;           // nesting of zorbel3_exec-like runs
  int pendingVtabDestroy;  // virtual tables waiting to be destroyed

  // --- Extensions (func registry) ---
  int extensionCount;  // loaded shared libraries
  void** extensions;   // their handles, closed with the connection

  // --- Hooks (api/, set by the hook setters; callers below invoke them) ---
  TraceCallback traceCallback;
  void* traceArg;
  void (*profileCallback)(void* arg, const char* sql, zorbel3_uint64 nanoseconds);
  void* profileArg;
  int (*commitCallback)(void* arg);
  void* commitArg;
  void (*rollbackCallback)(void* arg);
  void* rollbackArg;
  void (*updateCallback)(void* arg, int operation, const char* database, const char* table,
                         zorbel3_int64 rowid);
  void* updateArg;
  int (*walCallback)(void* arg, zorbel3* db, const char* database, int frames);
  void* walArg;
  void (*collNeeded)(void* arg, zorbel3* db, int encoding, const char* name);
  void (*collNeeded16)(void* arg, zorbel3* db, int encoding, const void* name);
  void* collNeededArg;

  // --- Last error message (api/) ---
  // The message of the last failure, UTF-8 in the connection's memory, or null
  // for the standard message of errCode; errMsg16 caches its UTF-16 form (also
  // the connection's memory) for zorbel3_errmsg16 and is dropped whenever
  // errMsg changes. Written only through zorbel3Error / zorbel3ErrorWithMsg.
  char* errMsg;
  void* errMsg16;
  // Set by zorbel3_interrupt from any thread (an atomic store, no mutex);
  // running statements stop. Readers without the mutex use __atomic_load_n.
  volatile int interrupted;

  // --- Authorizer (schema/) ---
  int (*authCallback)(void* arg, int action, const char* text1, const char* text2,
                      const char* database, const char* context);
  void* authArg;

  // --- Progress handler (api/ sets it, vm/ calls it) ---
  int (*progressCallback)(void* arg);
  void* progressArg;
  int progressOps;  // instructions between calls; 0 when removed

  // --- Virtual tables (vtab/) ---
  // TODO: the virtual-table transaction list and context, with vtab/.
  int vtabTxnCount;
  Hash modules;  // virtual-table modules by name

  // --- Function and collation registry (func registry) ---
  Hash functions;   // user functions by name
  Hash collations;  // collating sequences by name

  // --- Busy handler (api/ sets it; pager and B-tree invoke it) ---
  struct {
    int (*callback)(void* arg, int count);
    void* arg;
    int count;  // calls during the current wait; -1 once it gave up
  } busyHandler;
  int busyTimeout;  // milliseconds, 0 when no timeout is set

  // --- Built-in databases, savepoints, foreign keys (schema/, change/) ---
  DbEntry builtinDbs[2];  // "main" and "temp"
  Savepoint* savepoints;
  int savepointCount;
  int stmtJournalCount;
  zorbel3_int64 deferredViolations;     // deferred foreign-key violations
  zorbel3_int64 deferredImmViolations;  // immediate ones deferred by PRAGMA defer_foreign_keys

  // --- Memory (core/: connection allocator, lookaside, out-of-memory mark) ---
  // Changed only by core/mem; see core README "memory rules".
  uint8_t oomRaised;            // the out-of-memory fault is raised
  uint8_t benignOom;            // while nonzero, failed allocations do not raise the fault
  int* measureSink;             // while set, frees through the connection only add sizes here
  zorbel::Lookaside lookaside;  // the lookaside pool and its statistics
};

// ---------------------------------------------------------------------------
// Record-level helpers shared by every layer (implemented in api/).

// The behaviour flags of a new connection: cache spill, short column names,
// automatic indexes and triggers.
inline constexpr uint32_t kDefaultFlags = 0x01100060;

// Behaviour flags that several layers read or write.
// The in-memory catalog was changed in this transaction (reset it on rollback).
inline constexpr uint32_t kFlagSchemaChanged = 0x00000002;
// The catalog table may be written (PRAGMA writable_schema).
inline constexpr uint32_t kFlagWritableSchema = 0x00000800;
// New databases use the legacy file format.
inline constexpr uint32_t kFlagLegacyFileFormat = 0x00008000;
// Catalog loading tolerates rows that fail (PRAGMA writable_schema).
inline constexpr uint32_t kFlagIgnoreSchemaErrors = 0x00010000;
// Scans without ORDER BY run backwards (PRAGMA reverse_unordered_selects).
inline constexpr uint32_t kFlagReverseOrder = 0x00020000;
// The planner may build automatic indexes (PRAGMA automatic_index).
inline constexpr uint32_t kFlagAutomaticIndex = 0x00100000;
// Closing the connection leaves its WAL databases' logs as they are, without
// the checkpoint that would fold them into the database file
// (ZORBEL_DBCONFIG_NO_CKPT_ON_CLOSE).
inline constexpr uint32_t kFlagNoCheckpointOnClose = 0x80000000;

// Optimisation switches (bits of optFlags; a set bit disables the
// optimisation; set through ZORBEL_TESTCTRL_OPTIMIZATIONS).
inline constexpr uint16_t kOptQueryFlattener = 0x0001;
inline constexpr uint16_t kOptColumnCache = 0x0002;
inline constexpr uint16_t kOptGroupByOrder = 0x0004;
inline constexpr uint16_t kOptFactorConstants = 0x0008;
inline constexpr uint16_t kOptDistinct = 0x0020;
inline constexpr uint16_t kOptCoveringIndexScan = 0x0040;
inline constexpr uint16_t kOptOrderByIndexJoin = 0x0080;
inline constexpr uint16_t kOptCoroutines = 0x0100;
inline constexpr uint16_t kOptTransitive = 0x0200;
inline constexpr uint16_t kOptOmitNoopJoin = 0x0400;

// True when optimisation `switchBit` (kOpt*) is enabled on `db`.
inline bool zorbel3OptimizationEnabled(const zorbel3* db, uint16_t switchBit) {
  return (db->optFlags & switchBit) == 0;
}

// Records `code` as the connection's last result and clears its message. For
// I/O and can't-open errors (but not ZORBEL_IOERR_NOMEM) also saves the VFS's
// last OS error number in sysErrno.
// Requires: `db` is a live connection; its mutex is held when it has one.
void zorbel3Error(zorbel3* db, int code);

// The slow part of zorbel3Error, for callers that already stored `code` in
// errCode: saves the OS error number for I/O and can't-open errors and drops
// the connection's message.
void zorbel3ErrorFinish(zorbel3* db, int code);

namespace zorbel::detail {
void errorWithMsg(zorbel3* db, int code, const char* format, ...);
}  // namespace zorbel::detail

// As zorbel3Error, then stores the message formatted from `format` (null: no
// message), which is checked against the arguments at compile time. For I/O
// and can't-open errors the format is ignored. If the message cannot be
// allocated the connection's out-of-memory fault is raised and no message is
// left.
template <typename... Args>
void zorbel3ErrorWithMsg(zorbel3* db, int code, zorbel::Format<Args...> format, Args... args) {
  zorbel::detail::errorWithMsg(db, code, format.text(), args...);
}

// Clears the connection's error and message after a public call succeeds when
// an earlier error is still recorded: ZORBEL_OK stays ZORBEL_OK.
void zorbel3ErrorClear(zorbel3* db);

// The full safety check: true when `db` is a live, open connection. Otherwise
// logs "API call with %s database connection pointer" (code ZORBEL_MISUSE) and
// returns false. Never reads memory of a connection already freed.
[[nodiscard]] bool zorbel3SafetyCheckOk(zorbel3* db);

// The relaxed check used by close and the error readers: accepts open, sick and
// busy connections; otherwise logs as zorbel3SafetyCheckOk and returns false.
[[nodiscard]] bool zorbel3SafetyCheckSickOrOk(zorbel3* db);

// Logs "misuse at line %d of [%.10s]" (code ZORBEL_MISUSE) for the check at
// `line` and returns ZORBEL_MISUSE.
[[nodiscard]] int zorbel3MisuseAt(int line);

// The exit path of a public function: with the out-of-memory fault raised, or
// for ZORBEL_IOERR_NOMEM, reports ZORBEL_NOMEM (clearing the fault when no
// statement runs); otherwise returns `rc` masked with errMask.
// Requires: `db` is live; its mutex is held when it has one.
[[nodiscard]] int zorbel3ApiExit(zorbel3* db, int rc);

// The database slot value of zorbel3Checkpoint that selects every database.
inline constexpr int kCheckpointAllDatabases = 10;

// Checkpoints the write-ahead log of database slot `database` (or of every
// database, kCheckpointAllDatabases) in mode ZORBEL_CHECKPOINT_*, in slot
// order. The frames in the log and those copied back are stored (when the
// pointers are not null) for the first database checkpointed. A database in a
// transaction answers ZORBEL_LOCKED, one without a log nothing. A busy
// database does not stop the others: ZORBEL_BUSY is returned at the end; any
// other error stops at once and is returned.
// Requires: the connection's mutex is held when it has one.
[[nodiscard]] int zorbel3Checkpoint(zorbel3* db, int database, int mode, int* logFrames,
                                    int* checkpointedFrames);

// The frame count at which commits checkpoint the write-ahead log, when the
// WAL hook is the one zorbel3_wal_autocheckpoint installs; 0 when another
// hook or none is installed.
// Requires: the connection's mutex is held when it has one.
int zorbel3WalAutocheckpointFrames(const zorbel3* db);

// Called by the pager and B-tree layers when a lock is busy. Returns non-zero
// to retry, 0 to give up (also once the handler gave up during this wait).
[[nodiscard]] int zorbel3InvokeBusyHandler(zorbel3* db);

// Reports the run time of a timed statement that finished or was reset: the
// elapsed time since *startMilliseconds on the VFS's millisecond clock, in
// nanoseconds, goes to the legacy profile callback (with `sql`) and, when the
// trace mask has ZORBEL_TRACE_PROFILE, to the trace callback (with `stmt` and
// a pointer to the nanoseconds). *startMilliseconds is cleared.
// Requires: the connection's mutex is held when it has one.
void zorbel3InvokeProfile(zorbel3* db, zorbel3_stmt* stmt, const char* sql,
                          zorbel3_int64* startMilliseconds);

// Frees the connection if it is a zombie with no statement or backup left,
// else only leaves its mutex. Called with the mutex held, by close and by
// statement finalization and backup finish; `db` may be gone afterwards.
void zorbel3LeaveMutexAndCloseZombie(zorbel3* db);
