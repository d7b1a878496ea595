/*
** zorbel3.h: the public interface of the Zorbel SQL engine.
**
** This is the only header that Zorbel installs. It holds every constant a caller
** passes to or receives from the library, the opaque handle types, the records of
** function pointers through which a caller replaces or extends the engine (VFS,
** file methods, allocator, mutexes, page cache, virtual-table modules), and the
** declarations of the public functions.
**
** The header is plain C and compiles as C++ as well. It has no conditional parts
** that depend on how the library was built: every build exposes the same
** interface, so a program compiled against it links with any build.
**
** Constants are #defines rather than enums so that the extended result codes can
** be computed from their primary codes and tested by the preprocessor.
**
** Functions are declared here as their implementations land, so that a caller
** never compiles against a function the library does not have.
*/
#ifndef ZORBEL3_H
#define ZORBEL3_H

#include <stdarg.h> /* va_list, for the formatting functions */

#ifdef __cplusplus
extern "C" {
#endif

/* Library version: the text, the number (major * 1000000 + minor * 1000 +
** patch) and the source identifier (date, time and check-in hash, 60 chars). */
#define ZORBEL_VERSION "3.17.0"
#define ZORBEL_VERSION_NUMBER 3017000
#define ZORBEL_SOURCE_ID "2026-12-21 09:00:00 8e4b2c1d7f3a9e605b1c84d2f7a3e9c06d5b1f42"

/* 64-bit integer types used throughout the interface. */
typedef long long int zorbel3_int64;
typedef unsigned long long int zorbel3_uint64;

/* Opaque handles. */
typedef struct zorbel3 zorbel3;                 /* a database connection */
typedef struct zorbel3_stmt zorbel3_stmt;       /* a prepared statement */
typedef struct zorbel3_value zorbel3_value;     /* a dynamically typed value */
typedef struct zorbel3_context zorbel3_context; /* the context of one SQL function call */
typedef struct zorbel3_blob zorbel3_blob;       /* an open incremental blob handle */
typedef struct zorbel3_backup zorbel3_backup;   /* an online backup in progress */
typedef struct zorbel3_mutex zorbel3_mutex;     /* a mutex of the mutex layer */
typedef struct zorbel3_pcache zorbel3_pcache;   /* one instance of a page store */
/* The table of library functions handed to extension entry points; extensions
** index it by position, so it is opaque here. */
typedef struct zorbel3_api_routines zorbel3_api_routines;

/* Records of function pointers, defined below. */
typedef struct zorbel3_file zorbel3_file;
typedef struct zorbel3_file_methods zorbel3_file_methods;
typedef struct zorbel3_vfs zorbel3_vfs;
typedef struct zorbel3_mem_methods zorbel3_mem_methods;
typedef struct zorbel3_mutex_methods zorbel3_mutex_methods;
typedef struct zorbel3_pcache_page zorbel3_pcache_page;
typedef struct zorbel3_pcache_methods2 zorbel3_pcache_methods2;
typedef struct zorbel3_module zorbel3_module;
typedef struct zorbel3_vtab zorbel3_vtab;
typedef struct zorbel3_vtab_cursor zorbel3_vtab_cursor;
typedef struct zorbel3_index_constraint zorbel3_index_constraint;
typedef struct zorbel3_index_orderby zorbel3_index_orderby;
typedef struct zorbel3_index_constraint_usage zorbel3_index_constraint_usage;
typedef struct zorbel3_index_info zorbel3_index_info;

/* Callback types. */
/* Row callback of zorbel3_exec: (argument, column count, values, names). A
** nonzero return stops the statement with ZORBEL_ABORT. */
typedef int (*zorbel3_callback)(void*, int, char**, char**);
/* Releases caller data that the engine kept; see ZORBEL_STATIC and
** ZORBEL_TRANSIENT for the two reserved values. */
typedef void (*zorbel3_destructor_type)(void*);
/* A system call of the Unix VFS, as stored in its replaceable call table. */
typedef void (*zorbel3_syscall_ptr)(void);
/* Entry point of a loadable or automatic extension: (connection, place for an
** error message allocated with zorbel3_mprintf, table of library functions). */
typedef int (*zorbel3_loadext_entry)(zorbel3*, char**, const zorbel3_api_routines*);

/* Result codes: the low 8 bits of every result are one of these. */
#define ZORBEL_OK 0
#define ZORBEL_ERROR 1
#define ZORBEL_INTERNAL 2
#define ZORBEL_PERM 3
#define ZORBEL_ABORT 4
#define ZORBEL_BUSY 5
#define ZORBEL_LOCKED 6
#define ZORBEL_NOMEM 7
#define ZORBEL_READONLY 8
#define ZORBEL_INTERRUPT 9
#define ZORBEL_IOERR 10
#define ZORBEL_CORRUPT 11
#define ZORBEL_NOTFOUND 12
#define ZORBEL_FULL 13
#define ZORBEL_CANTOPEN 14
#define ZORBEL_PROTOCOL 15
#define ZORBEL_EMPTY 16
#define ZORBEL_SCHEMA 17
#define ZORBEL_TOOBIG 18
#define ZORBEL_CONSTRAINT 19
#define ZORBEL_MISMATCH 20
#define ZORBEL_MISUSE 21
#define ZORBEL_NOLFS 22
#define ZORBEL_AUTH 23
#define ZORBEL_FORMAT 24
#define ZORBEL_RANGE 25
#define ZORBEL_NOTADB 26
#define ZORBEL_NOTICE 27
#define ZORBEL_WARNING 28
#define ZORBEL_ROW 100
#define ZORBEL_DONE 101

/* Extended result codes: primary code + detail * 256. Reported in full after
** zorbel3_extended_result_codes(db, 1) and by zorbel3_extended_errcode. */
#define ZORBEL_IOERR_READ (ZORBEL_IOERR | (1 << 8))
#define ZORBEL_IOERR_SHORT_READ (ZORBEL_IOERR | (2 << 8))
#define ZORBEL_IOERR_WRITE (ZORBEL_IOERR | (3 << 8))
#define ZORBEL_IOERR_FSYNC (ZORBEL_IOERR | (4 << 8))
#define ZORBEL_IOERR_DIR_FSYNC (ZORBEL_IOERR | (5 << 8))
#define ZORBEL_IOERR_TRUNCATE (ZORBEL_IOERR | (6 << 8))
#define ZORBEL_IOERR_FSTAT (ZORBEL_IOERR | (7 << 8))
#define ZORBEL_IOERR_UNLOCK (ZORBEL_IOERR | (8 << 8))
#define ZORBEL_IOERR_RDLOCK (ZORBEL_IOERR | (9 << 8))
#define ZORBEL_IOERR_DELETE (ZORBEL_IOERR | (10 << 8))
#define ZORBEL_IOERR_NOMEM (ZORBEL_IOERR | (12 << 8))
#define ZORBEL_IOERR_ACCESS (ZORBEL_IOERR | (13 << 8))
#define ZORBEL_IOERR_CHECKRESERVEDLOCK (ZORBEL_IOERR | (14 << 8))
#define ZORBEL_IOERR_LOCK (ZORBEL_IOERR | (15 << 8))
#define ZORBEL_IOERR_CLOSE (ZORBEL_IOERR | (16 << 8))
#define ZORBEL_IOERR_SHMOPEN (ZORBEL_IOERR | (18 << 8))
#define ZORBEL_IOERR_SHMSIZE (ZORBEL_IOERR | (19 << 8))
#define ZORBEL_IOERR_SHMMAP (ZORBEL_IOERR | (21 << 8))
#define ZORBEL_IOERR_DELETE_NOENT (ZORBEL_IOERR | (23 << 8))
#define ZORBEL_IOERR_GETTEMPPATH (ZORBEL_IOERR | (25 << 8))
#define ZORBEL_LOCKED_SHAREDCACHE (ZORBEL_LOCKED | (1 << 8))
#define ZORBEL_BUSY_RECOVERY (ZORBEL_BUSY | (1 << 8))
#define ZORBEL_BUSY_SNAPSHOT (ZORBEL_BUSY | (2 << 8))
#define ZORBEL_READONLY_RECOVERY (ZORBEL_READONLY | (1 << 8))
#define ZORBEL_READONLY_CANTLOCK (ZORBEL_READONLY | (2 << 8))
#define ZORBEL_READONLY_ROLLBACK (ZORBEL_READONLY | (3 << 8))
#define ZORBEL_READONLY_DBMOVED (ZORBEL_READONLY | (4 << 8))
#define ZORBEL_ABORT_ROLLBACK (ZORBEL_ABORT | (2 << 8))
#define ZORBEL_CONSTRAINT_CHECK (ZORBEL_CONSTRAINT | (1 << 8))
#define ZORBEL_CONSTRAINT_COMMITHOOK (ZORBEL_CONSTRAINT | (2 << 8))
#define ZORBEL_CONSTRAINT_FOREIGNKEY (ZORBEL_CONSTRAINT | (3 << 8))
#define ZORBEL_CONSTRAINT_NOTNULL (ZORBEL_CONSTRAINT | (5 << 8))
#define ZORBEL_CONSTRAINT_PRIMARYKEY (ZORBEL_CONSTRAINT | (6 << 8))
#define ZORBEL_CONSTRAINT_TRIGGER (ZORBEL_CONSTRAINT | (7 << 8))
#define ZORBEL_CONSTRAINT_UNIQUE (ZORBEL_CONSTRAINT | (8 << 8))
#define ZORBEL_CONSTRAINT_ROWID (ZORBEL_CONSTRAINT | (10 << 8))
#define ZORBEL_NOTICE_RECOVER_WAL (ZORBEL_NOTICE | (1 << 8))
#define ZORBEL_NOTICE_RECOVER_ROLLBACK (ZORBEL_NOTICE | (2 << 8))
#define ZORBEL_WARNING_AUTOINDEX (ZORBEL_WARNING | (1 << 8))

/* Returned by an extension entry point to keep its library loaded without the
** connection recording (and later closing) it. */
#define ZORBEL_OK_LOAD_PERMANENTLY (ZORBEL_OK | (1 << 8))

/* Open flags: zorbel3_open_v2 takes the connection-level ones; a VFS open slot
** receives the file-kind ones (the memory and connection-level bits removed). */
#define ZORBEL_OPEN_READONLY 0x00000001
#define ZORBEL_OPEN_READWRITE 0x00000002
#define ZORBEL_OPEN_CREATE 0x00000004
#define ZORBEL_OPEN_DELETEONCLOSE 0x00000008
#define ZORBEL_OPEN_EXCLUSIVE 0x00000010
#define ZORBEL_OPEN_URI 0x00000040
#define ZORBEL_OPEN_MEMORY 0x00000080
#define ZORBEL_OPEN_MAIN_DB 0x00000100
#define ZORBEL_OPEN_TEMP_DB 0x00000200
#define ZORBEL_OPEN_TRANSIENT_DB 0x00000400
#define ZORBEL_OPEN_MAIN_JOURNAL 0x00000800
#define ZORBEL_OPEN_TEMP_JOURNAL 0x00001000
#define ZORBEL_OPEN_SUBJOURNAL 0x00002000
#define ZORBEL_OPEN_MASTER_JOURNAL 0x00004000
#define ZORBEL_OPEN_NOMUTEX 0x00008000
#define ZORBEL_OPEN_FULLMUTEX 0x00010000
#define ZORBEL_OPEN_SHAREDCACHE 0x00020000
#define ZORBEL_OPEN_PRIVATECACHE 0x00040000
#define ZORBEL_OPEN_WAL 0x00080000

/* Device characteristics reported by a file's device-characteristics slot. */
#define ZORBEL_IOCAP_SAFE_APPEND 0x00000200
#define ZORBEL_IOCAP_SEQUENTIAL 0x00000400
#define ZORBEL_IOCAP_UNDELETABLE_WHEN_OPEN 0x00000800
#define ZORBEL_IOCAP_POWERSAFE_OVERWRITE 0x00001000
#define ZORBEL_IOCAP_IMMUTABLE 0x00002000

/* Lock levels of a database file, in increasing strength. */
#define ZORBEL_LOCK_NONE 0
#define ZORBEL_LOCK_SHARED 1
#define ZORBEL_LOCK_RESERVED 2
#define ZORBEL_LOCK_PENDING 3
#define ZORBEL_LOCK_EXCLUSIVE 4

/* Flags of a file's sync slot; DATAONLY is or-ed with NORMAL or FULL. */
#define ZORBEL_SYNC_NORMAL 0x00002
#define ZORBEL_SYNC_FULL 0x00003
#define ZORBEL_SYNC_DATAONLY 0x00010

/* File-control operation codes (zorbel3_file_control and a file's
** file-control slot, which answers ZORBEL_NOTFOUND for codes it ignores). */
#define ZORBEL_FCNTL_LOCKSTATE 1
#define ZORBEL_FCNTL_LAST_ERRNO 4
#define ZORBEL_FCNTL_SIZE_HINT 5
#define ZORBEL_FCNTL_CHUNK_SIZE 6
#define ZORBEL_FCNTL_FILE_POINTER 7
#define ZORBEL_FCNTL_PERSIST_WAL 10
#define ZORBEL_FCNTL_OVERWRITE 11
#define ZORBEL_FCNTL_VFSNAME 12
#define ZORBEL_FCNTL_POWERSAFE_OVERWRITE 13
#define ZORBEL_FCNTL_PRAGMA 14
#define ZORBEL_FCNTL_BUSYHANDLER 15
#define ZORBEL_FCNTL_TEMPFILENAME 16
#define ZORBEL_FCNTL_MMAP_SIZE 18
#define ZORBEL_FCNTL_HAS_MOVED 20
#define ZORBEL_FCNTL_SYNC 21
#define ZORBEL_FCNTL_COMMIT_PHASETWO 22
#define ZORBEL_FCNTL_VFS_POINTER 27
#define ZORBEL_FCNTL_JOURNAL_POINTER 28
#define ZORBEL_FCNTL_DB_HANDLE 30

/* Kinds of check of a VFS access slot. */
#define ZORBEL_ACCESS_EXISTS 0
#define ZORBEL_ACCESS_READWRITE 1
#define ZORBEL_ACCESS_READ 2

/* Flags of a file's shared-memory lock slot: UNLOCK or LOCK, with SHARED or
** EXCLUSIVE; NLOCK is the number of lock slots. */
#define ZORBEL_SHM_UNLOCK 1
#define ZORBEL_SHM_LOCK 2
#define ZORBEL_SHM_SHARED 4
#define ZORBEL_SHM_EXCLUSIVE 8
#define ZORBEL_SHM_NLOCK 8

/* Process-wide configuration options of zorbel3_config (before initialisation). */
#define ZORBEL_CONFIG_SINGLETHREAD 1         /* no arguments */
#define ZORBEL_CONFIG_MULTITHREAD 2          /* no arguments */
#define ZORBEL_CONFIG_SERIALIZED 3           /* no arguments */
#define ZORBEL_CONFIG_MALLOC 4               /* zorbel3_mem_methods* */
#define ZORBEL_CONFIG_GETMALLOC 5            /* zorbel3_mem_methods* (out) */
#define ZORBEL_CONFIG_SCRATCH 6              /* void* buffer, int slot size, int count */
#define ZORBEL_CONFIG_PAGECACHE 7            /* void* buffer, int slot size, int count */
#define ZORBEL_CONFIG_HEAP 8                 /* not supported: ZORBEL_ERROR */
#define ZORBEL_CONFIG_MEMSTATUS 9            /* int */
#define ZORBEL_CONFIG_MUTEX 10               /* zorbel3_mutex_methods* */
#define ZORBEL_CONFIG_GETMUTEX 11            /* zorbel3_mutex_methods* (out) */
#define ZORBEL_CONFIG_LOOKASIDE 13           /* int slot size, int count */
#define ZORBEL_CONFIG_LOG 16                 /* void (*)(void*, int, const char*), void* */
#define ZORBEL_CONFIG_URI 17                 /* int */
#define ZORBEL_CONFIG_PCACHE2 18             /* zorbel3_pcache_methods2* */
#define ZORBEL_CONFIG_GETPCACHE2 19          /* zorbel3_pcache_methods2* (out) */
#define ZORBEL_CONFIG_COVERING_INDEX_SCAN 20 /* int */
#define ZORBEL_CONFIG_MMAP_SIZE 22           /* zorbel3_int64 default, zorbel3_int64 maximum */
#define ZORBEL_CONFIG_PCACHE_HDRSZ 24        /* int* (out) */
#define ZORBEL_CONFIG_PMASZ 25               /* unsigned int */
#define ZORBEL_CONFIG_STMTJRNL_SPILL 26      /* int */

/* Connection configuration options of zorbel3_db_config. */
#define ZORBEL_DBCONFIG_MAINDBNAME 1000            /* const char* */
#define ZORBEL_DBCONFIG_LOOKASIDE 1001             /* void* buffer, int slot size, int count */
#define ZORBEL_DBCONFIG_ENABLE_FKEY 1002           /* int on/off, int* result */
#define ZORBEL_DBCONFIG_ENABLE_TRIGGER 1003        /* int on/off, int* result */
#define ZORBEL_DBCONFIG_ENABLE_FTS3_TOKENIZER 1004 /* int on/off, int* result */
#define ZORBEL_DBCONFIG_ENABLE_LOAD_EXTENSION 1005 /* int on/off, int* result */
#define ZORBEL_DBCONFIG_NO_CKPT_ON_CLOSE 1006      /* int on/off, int* result */

/* Run-time limit categories of zorbel3_limit. */
#define ZORBEL_LIMIT_LENGTH 0
#define ZORBEL_LIMIT_SQL_LENGTH 1
#define ZORBEL_LIMIT_COLUMN 2
#define ZORBEL_LIMIT_EXPR_DEPTH 3
#define ZORBEL_LIMIT_COMPOUND_SELECT 4
#define ZORBEL_LIMIT_VDBE_OP 5
#define ZORBEL_LIMIT_FUNCTION_ARG 6
#define ZORBEL_LIMIT_ATTACHED 7
#define ZORBEL_LIMIT_LIKE_PATTERN_LENGTH 8
#define ZORBEL_LIMIT_VARIABLE_NUMBER 9
#define ZORBEL_LIMIT_TRIGGER_DEPTH 10
#define ZORBEL_LIMIT_WORKER_THREADS 11

/* Process-wide counters of zorbel3_status and zorbel3_status64. */
#define ZORBEL_STATUS_MEMORY_USED 0
#define ZORBEL_STATUS_PAGECACHE_USED 1
#define ZORBEL_STATUS_PAGECACHE_OVERFLOW 2
#define ZORBEL_STATUS_SCRATCH_USED 3
#define ZORBEL_STATUS_SCRATCH_OVERFLOW 4
#define ZORBEL_STATUS_MALLOC_SIZE 5
#define ZORBEL_STATUS_PARSER_STACK 6
#define ZORBEL_STATUS_PAGECACHE_SIZE 7
#define ZORBEL_STATUS_SCRATCH_SIZE 8
#define ZORBEL_STATUS_MALLOC_COUNT 9

/* Per-connection counters of zorbel3_db_status. */
#define ZORBEL_DBSTATUS_LOOKASIDE_USED 0
#define ZORBEL_DBSTATUS_CACHE_USED 1
#define ZORBEL_DBSTATUS_SCHEMA_USED 2
#define ZORBEL_DBSTATUS_STMT_USED 3
#define ZORBEL_DBSTATUS_LOOKASIDE_HIT 4
#define ZORBEL_DBSTATUS_LOOKASIDE_MISS_SIZE 5
#define ZORBEL_DBSTATUS_LOOKASIDE_MISS_FULL 6
#define ZORBEL_DBSTATUS_CACHE_HIT 7
#define ZORBEL_DBSTATUS_CACHE_MISS 8
#define ZORBEL_DBSTATUS_CACHE_WRITE 9
#define ZORBEL_DBSTATUS_DEFERRED_FKS 10
#define ZORBEL_DBSTATUS_CACHE_USED_SHARED 11

/* Per-statement counters of zorbel3_stmt_status. */
#define ZORBEL_STMTSTATUS_FULLSCAN_STEP 1
#define ZORBEL_STMTSTATUS_SORT 2
#define ZORBEL_STMTSTATUS_AUTOINDEX 3
#define ZORBEL_STMTSTATUS_VM_STEP 4

/* Datatype codes of zorbel3_value_type and zorbel3_column_type. */
#define ZORBEL_INTEGER 1
#define ZORBEL_FLOAT 2
#define ZORBEL_TEXT 3
#define ZORBEL_BLOB 4
#define ZORBEL_NULL 5

/* Text encodings. UTF16 is the machine's byte order; ANY registers a function
** for several encodings; UTF16_ALIGNED is a flag asking for 2-byte alignment. */
#define ZORBEL_UTF8 1
#define ZORBEL_UTF16LE 2
#define ZORBEL_UTF16BE 3
#define ZORBEL_UTF16 4
#define ZORBEL_ANY 5
#define ZORBEL_UTF16_ALIGNED 8

/* Function flag, or-ed into the encoding argument of zorbel3_create_function:
** the same arguments always give the same result. */
#define ZORBEL_DETERMINISTIC 0x800

/* Reserved destructors of the bind and result interfaces: STATIC bytes outlive
** the call and are not copied; TRANSIENT bytes are copied at once. */
#define ZORBEL_STATIC ((zorbel3_destructor_type)0)
#define ZORBEL_TRANSIENT ((zorbel3_destructor_type)-1)

/* Authorizer answers (besides ZORBEL_OK, which allows the action). */
#define ZORBEL_DENY 1   /* refuse the action: the statement fails with "not authorized" */
#define ZORBEL_IGNORE 2 /* compile nothing for the action; a column read becomes NULL */

/* Authorizer action codes: what the engine is about to compile. The callback
** also receives two texts describing the object, the database name and the
** name of the trigger or view being compiled (or NULL). ZORBEL_INSERT,
** ZORBEL_UPDATE and ZORBEL_DELETE are also the operations of the update hook. */
#define ZORBEL_CREATE_INDEX 1
#define ZORBEL_CREATE_TABLE 2
#define ZORBEL_CREATE_TEMP_INDEX 3
#define ZORBEL_CREATE_TEMP_TABLE 4
#define ZORBEL_CREATE_TEMP_TRIGGER 5
#define ZORBEL_CREATE_TEMP_VIEW 6
#define ZORBEL_CREATE_TRIGGER 7
#define ZORBEL_CREATE_VIEW 8
#define ZORBEL_DELETE 9
#define ZORBEL_DROP_INDEX 10
#define ZORBEL_DROP_TABLE 11
#define ZORBEL_DROP_TEMP_INDEX 12
#define ZORBEL_DROP_TEMP_TABLE 13
#define ZORBEL_DROP_TEMP_TRIGGER 14
#define ZORBEL_DROP_TEMP_VIEW 15
#define ZORBEL_DROP_TRIGGER 16
#define ZORBEL_DROP_VIEW 17
#define ZORBEL_INSERT 18
#define ZORBEL_PRAGMA 19
#define ZORBEL_READ 20
#define ZORBEL_SELECT 21
#define ZORBEL_TRANSACTION 22
#define ZORBEL_UPDATE 23
#define ZORBEL_ATTACH 24
#define ZORBEL_DETACH 25
#define ZORBEL_ALTER_TABLE 26
#define ZORBEL_REINDEX 27
#define ZORBEL_ANALYZE 28
#define ZORBEL_CREATE_VTABLE 29
#define ZORBEL_DROP_VTABLE 30
#define ZORBEL_FUNCTION 31
#define ZORBEL_SAVEPOINT 32
#define ZORBEL_RECURSIVE 33

/* Conflict resolution of the running statement, as zorbel3_vtab_on_conflict
** reports it (ZORBEL_IGNORE and ZORBEL_ABORT, defined above, complete the set). */
#define ZORBEL_ROLLBACK 1
#define ZORBEL_FAIL 3
#define ZORBEL_REPLACE 5

/* Events of zorbel3_trace_v2, or-ed into its mask. */
#define ZORBEL_TRACE_STMT 0x01    /* statement starts: P = statement, X = SQL text */
#define ZORBEL_TRACE_PROFILE 0x02 /* statement ends: P = statement, X = elapsed nanoseconds* */
#define ZORBEL_TRACE_ROW 0x04     /* a row is about to be returned: P = statement */
#define ZORBEL_TRACE_CLOSE 0x08   /* connection closes: P = connection */

/* Checkpoint modes of zorbel3_wal_checkpoint_v2. */
#define ZORBEL_CHECKPOINT_PASSIVE 0
#define ZORBEL_CHECKPOINT_FULL 1
#define ZORBEL_CHECKPOINT_RESTART 2
#define ZORBEL_CHECKPOINT_TRUNCATE 3

/* Mutex types of zorbel3_mutex_alloc: two kinds of new mutex, then the static
** mutexes (allocated once, never freed). APP and VFS ones are free for
** applications and VFS implementations; VFS1 is taken by the Unix VFS. */
#define ZORBEL_MUTEX_FAST 0
#define ZORBEL_MUTEX_RECURSIVE 1
#define ZORBEL_MUTEX_STATIC_MASTER 2
#define ZORBEL_MUTEX_STATIC_MEM 3
#define ZORBEL_MUTEX_STATIC_OPEN 4
#define ZORBEL_MUTEX_STATIC_PRNG 5
#define ZORBEL_MUTEX_STATIC_LRU 6
#define ZORBEL_MUTEX_STATIC_PMEM 7
#define ZORBEL_MUTEX_STATIC_APP1 8
#define ZORBEL_MUTEX_STATIC_APP2 9
#define ZORBEL_MUTEX_STATIC_APP3 10
#define ZORBEL_MUTEX_STATIC_VFS1 11
#define ZORBEL_MUTEX_STATIC_VFS2 12
#define ZORBEL_MUTEX_STATIC_VFS3 13

/* Operation codes of zorbel3_test_control. */
#define ZORBEL_TESTCTRL_PRNG_SAVE 5
#define ZORBEL_TESTCTRL_PRNG_RESTORE 6
#define ZORBEL_TESTCTRL_PRNG_RESET 7
#define ZORBEL_TESTCTRL_BITVEC_TEST 8
#define ZORBEL_TESTCTRL_FAULT_INSTALL 9
#define ZORBEL_TESTCTRL_BENIGN_MALLOC_HOOKS 10
#define ZORBEL_TESTCTRL_PENDING_BYTE 11
#define ZORBEL_TESTCTRL_ASSERT 12
#define ZORBEL_TESTCTRL_ALWAYS 13
#define ZORBEL_TESTCTRL_RESERVE 14
#define ZORBEL_TESTCTRL_OPTIMIZATIONS 15
#define ZORBEL_TESTCTRL_ISKEYWORD 16
#define ZORBEL_TESTCTRL_SCRATCHMALLOC 17
#define ZORBEL_TESTCTRL_LOCALTIME_FAULT 18
#define ZORBEL_TESTCTRL_ONCE_RESET_THRESHOLD 19
#define ZORBEL_TESTCTRL_NEVER_CORRUPT 20
#define ZORBEL_TESTCTRL_BYTEORDER 22
#define ZORBEL_TESTCTRL_ISINIT 23
#define ZORBEL_TESTCTRL_SORTER_MMAP 24
#define ZORBEL_TESTCTRL_IMPOSTER 25

/* Operators of a virtual-table constraint (zorbel3_index_constraint.op). */
#define ZORBEL_INDEX_CONSTRAINT_EQ 2
#define ZORBEL_INDEX_CONSTRAINT_GT 4
#define ZORBEL_INDEX_CONSTRAINT_LE 8
#define ZORBEL_INDEX_CONSTRAINT_LT 16
#define ZORBEL_INDEX_CONSTRAINT_GE 32
#define ZORBEL_INDEX_CONSTRAINT_MATCH 64
#define ZORBEL_INDEX_CONSTRAINT_LIKE 65
#define ZORBEL_INDEX_CONSTRAINT_GLOB 66
#define ZORBEL_INDEX_CONSTRAINT_REGEXP 67

/* Scan flags a best-index method sets in zorbel3_index_info.idxFlags. */
#define ZORBEL_INDEX_SCAN_UNIQUE 1 /* the scan returns at most one row */

/* Options of zorbel3_vtab_config (valid inside a module's create or connect). */
#define ZORBEL_VTAB_CONSTRAINT_SUPPORT 1 /* int: the module honours conflict modes */

/*
** An open file. Every VFS's file record begins with this header; the VFS sizes
** the whole record (zorbel3_vfs.szOsFile). A null pMethods means the file is
** not open, and nothing is called through it.
*/
struct zorbel3_file {
  const zorbel3_file_methods* pMethods;
};

/*
** The operations of an open file. Version 1 has the slots up to
** xDeviceCharacteristics, version 2 adds the four shared-memory slots and
** version 3 adds xFetch and xUnfetch. Any slot may be null; callers check the
** version and the slot first.
*/
struct zorbel3_file_methods {
  int iVersion;
  int (*xClose)(zorbel3_file*);
  int (*xRead)(zorbel3_file*, void* buffer, int amount, zorbel3_int64 offset);
  int (*xWrite)(zorbel3_file*, const void* data, int amount, zorbel3_int64 offset);
  int (*xTruncate)(zorbel3_file*, zorbel3_int64 size);
  int (*xSync)(zorbel3_file*, int flags);
  int (*xFileSize)(zorbel3_file*, zorbel3_int64* size);
  int (*xLock)(zorbel3_file*, int level);
  int (*xUnlock)(zorbel3_file*, int level);
  int (*xCheckReservedLock)(zorbel3_file*, int* result);
  int (*xFileControl)(zorbel3_file*, int op, void* arg);
  int (*xSectorSize)(zorbel3_file*);
  int (*xDeviceCharacteristics)(zorbel3_file*);
  int (*xShmMap)(zorbel3_file*, int region, int regionSize, int extend, void volatile** pointer);
  int (*xShmLock)(zorbel3_file*, int offset, int count, int flags);
  void (*xShmBarrier)(zorbel3_file*);
  int (*xShmUnmap)(zorbel3_file*, int deleteFlag);
  int (*xFetch)(zorbel3_file*, zorbel3_int64 offset, int amount, void** pointer);
  int (*xUnfetch)(zorbel3_file*, zorbel3_int64 offset, void* pointer);
};

/*
** A virtual file system: how the engine opens files and reaches the operating
** system. Registered with zorbel3_vfs_register; the registry owns pNext. Version
** 2 and later have xCurrentTimeInt64, version 3 and later the three system-call
** slots.
*/
struct zorbel3_vfs {
  int iVersion;       /* structure version */
  int szOsFile;       /* bytes of one open file record of this VFS */
  int mxPathname;     /* longest full path name the VFS produces */
  zorbel3_vfs* pNext; /* next VFS in the registry */
  const char* zName;  /* registry name */
  void* pAppData;     /* private to the VFS */
  int (*xOpen)(zorbel3_vfs*, const char* name, zorbel3_file*, int flags, int* outFlags);
  int (*xDelete)(zorbel3_vfs*, const char* name, int syncDir);
  int (*xAccess)(zorbel3_vfs*, const char* name, int kind, int* result);
  int (*xFullPathname)(zorbel3_vfs*, const char* name, int outSize, char* out);
  void* (*xDlOpen)(zorbel3_vfs*, const char* path);
  void (*xDlError)(zorbel3_vfs*, int bufferSize, char* buffer);
  void (*(*xDlSym)(zorbel3_vfs*, void* library, const char* symbol))(void);
  void (*xDlClose)(zorbel3_vfs*, void* library);
  int (*xRandomness)(zorbel3_vfs*, int count, char* buffer);
  int (*xSleep)(zorbel3_vfs*, int microseconds);
  int (*xCurrentTime)(zorbel3_vfs*, double* julianDay);
  int (*xGetLastError)(zorbel3_vfs*, int bufferSize, char* buffer);
  int (*xCurrentTimeInt64)(zorbel3_vfs*, zorbel3_int64* milliseconds);
  int (*xSetSystemCall)(zorbel3_vfs*, const char* name, zorbel3_syscall_ptr function);
  zorbel3_syscall_ptr (*xGetSystemCall)(zorbel3_vfs*, const char* name);
  const char* (*xNextSystemCall)(zorbel3_vfs*, const char* name);
};

/* The allocation methods (ZORBEL_CONFIG_MALLOC, ZORBEL_CONFIG_GETMALLOC). */
struct zorbel3_mem_methods {
  void* (*xMalloc)(int size);
  void (*xFree)(void* block);
  void* (*xRealloc)(void* block, int size);
  int (*xSize)(void* block); /* usable bytes of a block */
  int (*xRoundup)(int size); /* the size xMalloc would really give */
  int (*xInit)(void* appData);
  void (*xShutdown)(void* appData);
  void* pAppData;
};

/* The mutex methods (ZORBEL_CONFIG_MUTEX, ZORBEL_CONFIG_GETMUTEX). The two last
** slots are for debugging and may be null. */
struct zorbel3_mutex_methods {
  int (*xMutexInit)(void);
  int (*xMutexEnd)(void);
  zorbel3_mutex* (*xMutexAlloc)(int type);
  void (*xMutexFree)(zorbel3_mutex*);
  void (*xMutexEnter)(zorbel3_mutex*);
  int (*xMutexTry)(zorbel3_mutex*); /* ZORBEL_OK, or ZORBEL_BUSY when taken */
  void (*xMutexLeave)(zorbel3_mutex*);
  int (*xMutexHeld)(zorbel3_mutex*);
  int (*xMutexNotheld)(zorbel3_mutex*);
};

/* One page of a page store: its content and the client's extra bytes. */
struct zorbel3_pcache_page {
  void* pBuf;   /* page content */
  void* pExtra; /* extra bytes requested at xCreate */
};

/*
** A page store beneath the page cache (ZORBEL_CONFIG_PCACHE2,
** ZORBEL_CONFIG_GETPCACHE2). xFetch's create mode is 0 (lookup only), 1 (create
** if that is cheap) or 2 (create if at all possible).
*/
struct zorbel3_pcache_methods2 {
  int iVersion;
  void* pArg;
  int (*xInit)(void* arg);
  void (*xShutdown)(void* arg);
  zorbel3_pcache* (*xCreate)(int pageSize, int extraSize, int purgeable);
  void (*xCachesize)(zorbel3_pcache*, int pages);
  int (*xPagecount)(zorbel3_pcache*);
  zorbel3_pcache_page* (*xFetch)(zorbel3_pcache*, unsigned int key, int createMode);
  void (*xUnpin)(zorbel3_pcache*, zorbel3_pcache_page*, int discard);
  void (*xRekey)(zorbel3_pcache*, zorbel3_pcache_page*, unsigned int oldKey, unsigned int newKey);
  void (*xTruncate)(zorbel3_pcache*, unsigned int limit);
  void (*xDestroy)(zorbel3_pcache*);
  void (*xShrink)(zorbel3_pcache*);
};

/*
** A virtual-table module. xSavepoint, xRelease and xRollbackTo are used only
** when iVersion is 2 or more. A module whose xCreate is null or equal to
** xConnect can be used without CREATE VIRTUAL TABLE (an eponymous table).
*/
struct zorbel3_module {
  int iVersion;
  int (*xCreate)(zorbel3*, void* clientData, int argc, const char* const* argv, zorbel3_vtab** vtab,
                 char** errorMessage);
  int (*xConnect)(zorbel3*, void* clientData, int argc, const char* const* argv,
                  zorbel3_vtab** vtab, char** errorMessage);
  int (*xBestIndex)(zorbel3_vtab*, zorbel3_index_info*);
  int (*xDisconnect)(zorbel3_vtab*);
  int (*xDestroy)(zorbel3_vtab*);
  int (*xOpen)(zorbel3_vtab*, zorbel3_vtab_cursor** cursor);
  int (*xClose)(zorbel3_vtab_cursor*);
  int (*xFilter)(zorbel3_vtab_cursor*, int idxNum, const char* idxStr, int argc,
                 zorbel3_value** argv);
  int (*xNext)(zorbel3_vtab_cursor*);
  int (*xEof)(zorbel3_vtab_cursor*);
  int (*xColumn)(zorbel3_vtab_cursor*, zorbel3_context*, int column);
  int (*xRowid)(zorbel3_vtab_cursor*, zorbel3_int64* rowid);
  int (*xUpdate)(zorbel3_vtab*, int argc, zorbel3_value** argv, zorbel3_int64* rowid);
  int (*xBegin)(zorbel3_vtab*);
  int (*xSync)(zorbel3_vtab*);
  int (*xCommit)(zorbel3_vtab*);
  int (*xRollback)(zorbel3_vtab*);
  int (*xFindFunction)(zorbel3_vtab*, int argc, const char* name,
                       void (**function)(zorbel3_context*, int, zorbel3_value**), void** userData);
  int (*xRename)(zorbel3_vtab*, const char* newName);
  int (*xSavepoint)(zorbel3_vtab*, int savepoint);
  int (*xRelease)(zorbel3_vtab*, int savepoint);
  int (*xRollbackTo)(zorbel3_vtab*, int savepoint);
};

/* The head of every virtual-table instance; the module embeds it first. The
** engine sets pModule and nRef; zErrMsg (from zorbel3_mprintf) is taken over. */
struct zorbel3_vtab {
  const zorbel3_module* pModule;
  int nRef;
  char* zErrMsg;
};

/* The head of every virtual-table cursor. */
struct zorbel3_vtab_cursor {
  zorbel3_vtab* pVtab;
};

/* One WHERE term offered to a best-index method. */
struct zorbel3_index_constraint {
  int iColumn;          /* column, -1 for the rowid */
  unsigned char op;     /* ZORBEL_INDEX_CONSTRAINT_* */
  unsigned char usable; /* the term can be used in this plan */
  int iTermOffset;      /* used by the engine only */
};

/* One ORDER BY term offered to a best-index method. */
struct zorbel3_index_orderby {
  int iColumn;
  unsigned char desc;
};

/* The best-index method's answer for one constraint. */
struct zorbel3_index_constraint_usage {
  int argvIndex;      /* 1-based position among the filter arguments, 0 = unused */
  unsigned char omit; /* the engine need not test the term again */
};

/* The question and answer of a best-index call. The engine fills the inputs;
** the module fills the outputs (defaults: cost 5e98, 25 rows). */
struct zorbel3_index_info {
  /* Inputs. */
  int nConstraint;
  zorbel3_index_constraint* aConstraint;
  int nOrderBy;
  zorbel3_index_orderby* aOrderBy;
  /* Outputs. */
  zorbel3_index_constraint_usage* aConstraintUsage; /* one per constraint */
  int idxNum;                                       /* passed back to xFilter */
  char* idxStr;                                     /* passed back to xFilter */
  int needToFreeIdxStr;                             /* free idxStr with zorbel3_free */
  int orderByConsumed;                              /* rows come out in ORDER BY order */
  double estimatedCost;
  zorbel3_int64 estimatedRows;
  int idxFlags; /* ZORBEL_INDEX_SCAN_* */
  /* Input: columns of the table the statement uses (bit 63 stands for all
  ** columns from 63 on). */
  zorbel3_uint64 colUsed;
};

/*
** Functions. The first group is the table of library functions handed to
** extension entry points, in slot order (slot numbers in comments; slots 23, 24,
** 32-35, 63 and 172 are empty); the rest are outside that table.
*/
/* Shorthands for the callback types used in the declarations below. */
typedef void (*zorbel3_proto_func)(zorbel3_context*, int argc, zorbel3_value** argv);
typedef void (*zorbel3_proto_final)(zorbel3_context*);
typedef int (*zorbel3_proto_collate)(void* arg, int len1, const void* bytes1, int len2,
                                     const void* bytes2);

/* 0 */ void* zorbel3_aggregate_context(zorbel3_context* ctx, int nBytes);
/* 1 */ int zorbel3_aggregate_count(zorbel3_context* ctx); /* kept for old extensions */
/* 2 */ int zorbel3_bind_blob(zorbel3_stmt* stmt, int index, const void* data, int nBytes,
                              void (*destructor)(void*));
/* 3 */ int zorbel3_bind_double(zorbel3_stmt* stmt, int index, double value);
/* 4 */ int zorbel3_bind_int(zorbel3_stmt* stmt, int index, int value);
/* 5 */ int zorbel3_bind_int64(zorbel3_stmt* stmt, int index, zorbel3_int64 value);
/* 6 */ int zorbel3_bind_null(zorbel3_stmt* stmt, int index);
/* 7 */ int zorbel3_bind_parameter_count(zorbel3_stmt* stmt);
/* 8 */ int zorbel3_bind_parameter_index(zorbel3_stmt* stmt, const char* name);
/* 9 */ const char* zorbel3_bind_parameter_name(zorbel3_stmt* stmt, int index);
/* 10 */ int zorbel3_bind_text(zorbel3_stmt* stmt, int index, const char* text, int nBytes,
                               void (*destructor)(void*));
/* 11 */ int zorbel3_bind_text16(zorbel3_stmt* stmt, int index, const void* text, int nBytes,
                                 void (*destructor)(void*));
/* 12 */ int zorbel3_bind_value(zorbel3_stmt* stmt, int index, const zorbel3_value* value);
/* 13 */ int zorbel3_busy_handler(zorbel3* db, int (*callback)(void* arg, int count), void* arg);
/* 14 */ int zorbel3_busy_timeout(zorbel3* db, int milliseconds);
/* 15 */ int zorbel3_changes(zorbel3* db);
/* 16 */ int zorbel3_close(zorbel3* db);
/* 17 */ int zorbel3_collation_needed(zorbel3* db, void* arg,
                                      void (*callback)(void* arg, zorbel3* db, int encoding,
                                                       const char* name));
/* 18 */ int zorbel3_collation_needed16(zorbel3* db, void* arg,
                                        void (*callback)(void* arg, zorbel3* db, int encoding,
                                                         const void* name));
/* 19 */ const void* zorbel3_column_blob(zorbel3_stmt* stmt, int column);
/* 20 */ int zorbel3_column_bytes(zorbel3_stmt* stmt, int column);
/* 21 */ int zorbel3_column_bytes16(zorbel3_stmt* stmt, int column);
/* 22 */ int zorbel3_column_count(zorbel3_stmt* stmt);
/* 25 */ const char* zorbel3_column_decltype(zorbel3_stmt* stmt, int column);
/* 26 */ const void* zorbel3_column_decltype16(zorbel3_stmt* stmt, int column);
/* 27 */ double zorbel3_column_double(zorbel3_stmt* stmt, int column);
/* 28 */ int zorbel3_column_int(zorbel3_stmt* stmt, int column);
/* 29 */ zorbel3_int64 zorbel3_column_int64(zorbel3_stmt* stmt, int column);
/* 30 */ const char* zorbel3_column_name(zorbel3_stmt* stmt, int column);
/* 31 */ const void* zorbel3_column_name16(zorbel3_stmt* stmt, int column);
/* 36 */ const unsigned char* zorbel3_column_text(zorbel3_stmt* stmt, int column);
/* 37 */ const void* zorbel3_column_text16(zorbel3_stmt* stmt, int column);
/* 38 */ int zorbel3_column_type(zorbel3_stmt* stmt, int column);
/* 39 */ zorbel3_value* zorbel3_column_value(zorbel3_stmt* stmt, int column);
/* 40 */ void* zorbel3_commit_hook(zorbel3* db, int (*callback)(void* arg), void* arg);
/* 41 */ int zorbel3_complete(const char* sql);
/* 42 */ int zorbel3_complete16(const void* sql);
/* 43 */ int zorbel3_create_collation(zorbel3* db, const char* name, int encoding, void* arg,
                                      zorbel3_proto_collate compare);
/* 44 */ int zorbel3_create_collation16(zorbel3* db, const void* name, int encoding, void* arg,
                                        zorbel3_proto_collate compare);
/* 45 */ int zorbel3_create_function(zorbel3* db, const char* name, int nArg, int encoding,
                                     void* userData, zorbel3_proto_func scalar,
                                     zorbel3_proto_func step, zorbel3_proto_final final);
/* 46 */ int zorbel3_create_function16(zorbel3* db, const void* name, int nArg, int encoding,
                                       void* userData, zorbel3_proto_func scalar,
                                       zorbel3_proto_func step, zorbel3_proto_final final);
/* 47 */ int zorbel3_create_module(zorbel3* db, const char* name, const zorbel3_module* module,
                                   void* clientData);
/* 48 */ int zorbel3_data_count(zorbel3_stmt* stmt);
/* 49 */ zorbel3* zorbel3_db_handle(zorbel3_stmt* stmt);
/* 50 */ int zorbel3_declare_vtab(zorbel3* db, const char* createTableSql);
/* 51 */ int zorbel3_enable_shared_cache(int on);
/* 52 */ int zorbel3_errcode(zorbel3* db);
/* 53 */ const char* zorbel3_errmsg(zorbel3* db);
/* 54 */ const void* zorbel3_errmsg16(zorbel3* db);
/* 55 */ int zorbel3_exec(zorbel3* db, const char* sql, zorbel3_callback callback, void* arg,
                          char** errorMessage);
/* 56 */ int zorbel3_expired(zorbel3_stmt* stmt);
/* 57 */ int zorbel3_finalize(zorbel3_stmt* stmt);
/* 58 */ void zorbel3_free(void* block);
/* 59 */ void zorbel3_free_table(char** result);
/* 60 */ int zorbel3_get_autocommit(zorbel3* db);
/* 61 */ void* zorbel3_get_auxdata(zorbel3_context* ctx, int argument);
/* 62 */ int zorbel3_get_table(zorbel3* db, const char* sql, char*** result, int* rowCount,
                               int* columnCount, char** errorMessage);
/* 64 */ void zorbel3_interrupt(zorbel3* db);
/* 65 */ zorbel3_int64 zorbel3_last_insert_rowid(zorbel3* db);
/* 66 */ const char* zorbel3_libversion(void);
/* 67 */ int zorbel3_libversion_number(void);
/* 68 */ void* zorbel3_malloc(int size);
/* 69 */ char* zorbel3_mprintf(const char* format, ...);
/* 70 */ int zorbel3_open(const char* filename, zorbel3** db);
/* 71 */ int zorbel3_open16(const void* filename, zorbel3** db);
/* 72 */ int zorbel3_prepare(zorbel3* db, const char* sql, int nBytes, zorbel3_stmt** stmt,
                             const char** tail);
/* 73 */ int zorbel3_prepare16(zorbel3* db, const void* sql, int nBytes, zorbel3_stmt** stmt,
                               const void** tail);
/* 74 */ void* zorbel3_profile(zorbel3* db,
                               void (*callback)(void* arg, const char* sql,
                                                zorbel3_uint64 nanoseconds),
                               void* arg);
/* 75 */ void zorbel3_progress_handler(zorbel3* db, int instructions, int (*callback)(void* arg),
                                       void* arg);
/* 76 */ void* zorbel3_realloc(void* block, int size);
/* 77 */ int zorbel3_reset(zorbel3_stmt* stmt);
/* 78 */ void zorbel3_result_blob(zorbel3_context* ctx, const void* data, int nBytes,
                                  void (*destructor)(void*));
/* 79 */ void zorbel3_result_double(zorbel3_context* ctx, double value);
/* 80 */ void zorbel3_result_error(zorbel3_context* ctx, const char* message, int nBytes);
/* 81 */ void zorbel3_result_error16(zorbel3_context* ctx, const void* message, int nBytes);
/* 82 */ void zorbel3_result_int(zorbel3_context* ctx, int value);
/* 83 */ void zorbel3_result_int64(zorbel3_context* ctx, zorbel3_int64 value);
/* 84 */ void zorbel3_result_null(zorbel3_context* ctx);
/* 85 */ void zorbel3_result_text(zorbel3_context* ctx, const char* text, int nBytes,
                                  void (*destructor)(void*));
/* 86 */ void zorbel3_result_text16(zorbel3_context* ctx, const void* text, int nBytes,
                                    void (*destructor)(void*));
/* 87 */ void zorbel3_result_text16be(zorbel3_context* ctx, const void* text, int nBytes,
                                      void (*destructor)(void*));
/* 88 */ void zorbel3_result_text16le(zorbel3_context* ctx, const void* text, int nBytes,
                                      void (*destructor)(void*));
/* 89 */ void zorbel3_result_value(zorbel3_context* ctx, zorbel3_value* value);
/* 90 */ void* zorbel3_rollback_hook(zorbel3* db, void (*callback)(void* arg), void* arg);
/* 91 */ int zorbel3_set_authorizer(zorbel3* db,
                                    int (*callback)(void* arg, int action, const char* text1,
                                                    const char* text2, const char* database,
                                                    const char* context),
                                    void* arg);
/* 92 */ void zorbel3_set_auxdata(zorbel3_context* ctx, int argument, void* data,
                                  void (*destructor)(void*));
/* 93 */ char* zorbel3_snprintf(int size, char* buffer, const char* format, ...);
/* 94 */ int zorbel3_step(zorbel3_stmt* stmt);
/* 95 */ int zorbel3_table_column_metadata(zorbel3* db, const char* database, const char* table,
                                           const char* column, const char** declaredType,
                                           const char** collation, int* notNull, int* primaryKey,
                                           int* autoincrement);
/* 96 */ void zorbel3_thread_cleanup(void); /* kept for old extensions */
/* 97 */ int zorbel3_total_changes(zorbel3* db);
/* 98 */ void* zorbel3_trace(zorbel3* db, void (*callback)(void* arg, const char* sql), void* arg);
/* 99 */ int zorbel3_transfer_bindings(zorbel3_stmt* from, zorbel3_stmt* to);
/* 100 */ void* zorbel3_update_hook(zorbel3* db,
                                    void (*callback)(void* arg, int operation, const char* database,
                                                     const char* table, zorbel3_int64 rowid),
                                    void* arg);
/* 101 */ void* zorbel3_user_data(zorbel3_context* ctx);
/* 102 */ const void* zorbel3_value_blob(zorbel3_value* value);
/* 103 */ int zorbel3_value_bytes(zorbel3_value* value);
/* 104 */ int zorbel3_value_bytes16(zorbel3_value* value);
/* 105 */ double zorbel3_value_double(zorbel3_value* value);
/* 106 */ int zorbel3_value_int(zorbel3_value* value);
/* 107 */ zorbel3_int64 zorbel3_value_int64(zorbel3_value* value);
/* 108 */ int zorbel3_value_numeric_type(zorbel3_value* value);
/* 109 */ const unsigned char* zorbel3_value_text(zorbel3_value* value);
/* 110 */ const void* zorbel3_value_text16(zorbel3_value* value);
/* 111 */ const void* zorbel3_value_text16be(zorbel3_value* value);
/* 112 */ const void* zorbel3_value_text16le(zorbel3_value* value);
/* 113 */ int zorbel3_value_type(zorbel3_value* value);
/* 114 */ char* zorbel3_vmprintf(const char* format, va_list args);
/* 115 */ int zorbel3_overload_function(zorbel3* db, const char* name, int nArg);
/* 116 */ int zorbel3_prepare_v2(zorbel3* db, const char* sql, int nBytes, zorbel3_stmt** stmt,
                                 const char** tail);
/* 117 */ int zorbel3_prepare16_v2(zorbel3* db, const void* sql, int nBytes, zorbel3_stmt** stmt,
                                   const void** tail);
/* 118 */ int zorbel3_clear_bindings(zorbel3_stmt* stmt);
/* 119 */ int zorbel3_create_module_v2(zorbel3* db, const char* name, const zorbel3_module* module,
                                       void* clientData, void (*destructor)(void*));
/* 120 */ int zorbel3_bind_zeroblob(zorbel3_stmt* stmt, int index, int nBytes);
/* 121 */ int zorbel3_blob_bytes(zorbel3_blob* blob);
/* 122 */ int zorbel3_blob_close(zorbel3_blob* blob);
/* 123 */ int zorbel3_blob_open(zorbel3* db, const char* database, const char* table,
                                const char* column, zorbel3_int64 rowid, int flags,
                                zorbel3_blob** blob);
/* 124 */ int zorbel3_blob_read(zorbel3_blob* blob, void* buffer, int nBytes, int offset);
/* 125 */ int zorbel3_blob_write(zorbel3_blob* blob, const void* data, int nBytes, int offset);
/* 126 */ int zorbel3_create_collation_v2(zorbel3* db, const char* name, int encoding, void* arg,
                                          zorbel3_proto_collate compare, void (*destructor)(void*));
/* 127 */ int zorbel3_file_control(zorbel3* db, const char* database, int op, void* arg);
/* 128 */ zorbel3_int64 zorbel3_memory_highwater(int reset);
/* 129 */ zorbel3_int64 zorbel3_memory_used(void);
/* 130 */ zorbel3_mutex* zorbel3_mutex_alloc(int type);
/* 131 */ void zorbel3_mutex_enter(zorbel3_mutex* mutex);
/* 132 */ void zorbel3_mutex_free(zorbel3_mutex* mutex);
/* 133 */ void zorbel3_mutex_leave(zorbel3_mutex* mutex);
/* 134 */ int zorbel3_mutex_try(zorbel3_mutex* mutex);
/* 135 */ int zorbel3_open_v2(const char* filename, zorbel3** db, int flags, const char* vfs);
/* 136 */ int zorbel3_release_memory(int nBytes);
/* 137 */ void zorbel3_result_error_nomem(zorbel3_context* ctx);
/* 138 */ void zorbel3_result_error_toobig(zorbel3_context* ctx);
/* 139 */ int zorbel3_sleep(int milliseconds);
/* 140 */ void zorbel3_soft_heap_limit(int limit);
/* 141 */ zorbel3_vfs* zorbel3_vfs_find(const char* name);
/* 142 */ int zorbel3_vfs_register(zorbel3_vfs* vfs, int makeDefault);
/* 143 */ int zorbel3_vfs_unregister(zorbel3_vfs* vfs);
/* 144 */ int zorbel3_threadsafe(void);
/* 145 */ void zorbel3_result_zeroblob(zorbel3_context* ctx, int nBytes);
/* 146 */ void zorbel3_result_error_code(zorbel3_context* ctx, int code);
/* 147 */ int zorbel3_test_control(int op, ...);
/* 148 */ void zorbel3_randomness(int nBytes, void* buffer);
/* 149 */ zorbel3* zorbel3_context_db_handle(zorbel3_context* ctx);
/* 150 */ int zorbel3_extended_result_codes(zorbel3* db, int on);
/* 151 */ int zorbel3_limit(zorbel3* db, int category, int newValue);
/* 152 */ zorbel3_stmt* zorbel3_next_stmt(zorbel3* db, zorbel3_stmt* stmt);
/* 153 */ const char* zorbel3_sql(zorbel3_stmt* stmt);
/* 154 */ int zorbel3_status(int op, int* current, int* highwater, int reset);
/* 155 */ int zorbel3_backup_finish(zorbel3_backup* backup);
/* 156 */ zorbel3_backup* zorbel3_backup_init(zorbel3* destination, const char* destinationName,
                                              zorbel3* source, const char* sourceName);
/* 157 */ int zorbel3_backup_pagecount(zorbel3_backup* backup);
/* 158 */ int zorbel3_backup_remaining(zorbel3_backup* backup);
/* 159 */ int zorbel3_backup_step(zorbel3_backup* backup, int pages);
/* 160 */ const char* zorbel3_compileoption_get(int n);
/* 161 */ int zorbel3_compileoption_used(const char* name);
/* 162 */ int zorbel3_create_function_v2(zorbel3* db, const char* name, int nArg, int encoding,
                                         void* userData, zorbel3_proto_func scalar,
                                         zorbel3_proto_func step, zorbel3_proto_final final,
                                         void (*destructor)(void*));
/* 163 */ int zorbel3_db_config(zorbel3* db, int op, ...);
/* 164 */ zorbel3_mutex* zorbel3_db_mutex(zorbel3* db);
/* 165 */ int zorbel3_db_status(zorbel3* db, int op, int* current, int* highwater, int reset);
/* 166 */ int zorbel3_extended_errcode(zorbel3* db);
/* 167 */ void zorbel3_log(int code, const char* format, ...);
/* 168 */ zorbel3_int64 zorbel3_soft_heap_limit64(zorbel3_int64 limit);
/* 169 */ const char* zorbel3_sourceid(void);
/* 170 */ int zorbel3_stmt_status(zorbel3_stmt* stmt, int op, int reset);
/* 171 */ int zorbel3_strnicmp(const char* a, const char* b, int n);
/* 173 */ int zorbel3_wal_autocheckpoint(zorbel3* db, int frames);
/* 174 */ int zorbel3_wal_checkpoint(zorbel3* db, const char* database);
/* 175 */ void* zorbel3_wal_hook(zorbel3* db,
                                 int (*callback)(void* arg, zorbel3* db, const char* database,
                                                 int frames),
                                 void* arg);
/* 176 */ int zorbel3_blob_reopen(zorbel3_blob* blob, zorbel3_int64 rowid);
/* 177 */ int zorbel3_vtab_config(zorbel3* db, int op, ...);
/* 178 */ int zorbel3_vtab_on_conflict(zorbel3* db);
/* 179 */ int zorbel3_close_v2(zorbel3* db);
/* 180 */ const char* zorbel3_db_filename(zorbel3* db, const char* database);
/* 181 */ int zorbel3_db_readonly(zorbel3* db, const char* database);
/* 182 */ int zorbel3_db_release_memory(zorbel3* db);
/* 183 */ const char* zorbel3_errstr(int code);
/* 184 */ int zorbel3_stmt_busy(zorbel3_stmt* stmt);
/* 185 */ int zorbel3_stmt_readonly(zorbel3_stmt* stmt);
/* 186 */ int zorbel3_stricmp(const char* a, const char* b);
/* 187 */ int zorbel3_uri_boolean(const char* filename, const char* key, int defaultValue);
/* 188 */ zorbel3_int64 zorbel3_uri_int64(const char* filename, const char* key,
                                          zorbel3_int64 defaultValue);
/* 189 */ const char* zorbel3_uri_parameter(const char* filename, const char* key);
/* 190 */ char* zorbel3_vsnprintf(int size, char* buffer, const char* format, va_list args);
/* 191 */ int zorbel3_wal_checkpoint_v2(zorbel3* db, const char* database, int mode, int* logFrames,
                                        int* checkpointedFrames);
/* 192 */ int zorbel3_auto_extension(void (*entry)(void));
/* 193 */ int zorbel3_bind_blob64(zorbel3_stmt* stmt, int index, const void* data,
                                  zorbel3_uint64 nBytes, void (*destructor)(void*));
/* 194 */ int zorbel3_bind_text64(zorbel3_stmt* stmt, int index, const char* text,
                                  zorbel3_uint64 nBytes, void (*destructor)(void*),
                                  unsigned char encoding);
/* 195 */ int zorbel3_cancel_auto_extension(void (*entry)(void));
/* 196 */ int zorbel3_load_extension(zorbel3* db, const char* file, const char* entryPoint,
                                     char** errorMessage);
/* 197 */ void* zorbel3_malloc64(zorbel3_uint64 size);
/* 198 */ zorbel3_uint64 zorbel3_msize(void* block);
/* 199 */ void* zorbel3_realloc64(void* block, zorbel3_uint64 size);
/* 200 */ void zorbel3_reset_auto_extension(void);
/* 201 */ void zorbel3_result_blob64(zorbel3_context* ctx, const void* data, zorbel3_uint64 nBytes,
                                     void (*destructor)(void*));
/* 202 */ void zorbel3_result_text64(zorbel3_context* ctx, const char* text, zorbel3_uint64 nBytes,
                                     void (*destructor)(void*), unsigned char encoding);
/* 203 */ int zorbel3_strglob(const char* pattern, const char* text);
/* 204 */ zorbel3_value* zorbel3_value_dup(const zorbel3_value* value);
/* 205 */ void zorbel3_value_free(zorbel3_value* value);
/* 206 */ int zorbel3_result_zeroblob64(zorbel3_context* ctx, zorbel3_uint64 nBytes);
/* 207 */ int zorbel3_bind_zeroblob64(zorbel3_stmt* stmt, int index, zorbel3_uint64 nBytes);
/* 208 */ unsigned int zorbel3_value_subtype(zorbel3_value* value);
/* 209 */ void zorbel3_result_subtype(zorbel3_context* ctx, unsigned int subtype);
/* 210 */ int zorbel3_status64(int op, zorbel3_int64* current, zorbel3_int64* highwater, int reset);
/* 211 */ int zorbel3_strlike(const char* pattern, const char* text, unsigned int escape);
/* 212 */ int zorbel3_db_cacheflush(zorbel3* db);
/* 213 */ int zorbel3_system_errno(zorbel3* db);
/* 214 */ int zorbel3_trace_v2(zorbel3* db, unsigned int mask,
                               int (*callback)(unsigned int event, void* arg, void* p, void* x),
                               void* arg);
/* 215 */ char* zorbel3_expanded_sql(zorbel3_stmt* stmt);

/* ---- Public functions outside the API table ---- */
int zorbel3_initialize(void);
int zorbel3_shutdown(void);
int zorbel3_config(int option, ...);
int zorbel3_os_init(void);
int zorbel3_os_end(void);
int zorbel3_enable_load_extension(zorbel3* db, int on);
int zorbel3_global_recover(void);
/* Kept for old callers: returns 0 and does nothing. */
int zorbel3_memory_alarm(void (*callback)(void* arg, zorbel3_int64 used, int size), void* arg,
                         zorbel3_int64 threshold);

/* ---- Public global variables ---- */
extern char* zorbel3_temp_directory; /* temporary-file directory, or NULL */
extern char* zorbel3_data_directory; /* data directory, or NULL */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZORBEL3_H */
