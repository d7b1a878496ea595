// The OS interface: the VFS registry, the forwarding layer through which every
// other subsystem reaches files, locks, clocks and randomness, and the
// in-memory journal.
//
// Nothing above this layer calls the operating system. The pager, the WAL, the
// sorter and the master-journal code call the zorbel3Os* functions below; each
// passes its arguments to the matching slot of the file's method record or of
// the VFS record and returns the slot's result. The forwarding layer never calls
// through a null method pointer: a file record whose pMethods is null is not
// open, and every operation on it answers ZORBEL_MISUSE (or a harmless default,
// as documented per function). Slots beyond a record's version, and null slots,
// get the documented default instead of a call.
//
// This is the only header of os/ that other subsystems include.
//
// Thread rules: the registry functions (zorbel3_vfs_find/_register/_unregister,
// declared in zorbel3.h) take the static master mutex. A file record is used by
// one thread at a time (its connection's or shared B-tree's mutex); the Unix VFS
// guards its process-wide state with the static VFS1 mutex.
#pragma once

#include <cstdint>

#include "zorbel3/zorbel3.h"

// Every VFS open slot is called with the flags masked by this value: it removes
// ZORBEL_OPEN_MEMORY and the four connection-level flags.
inline constexpr int kOsOpenFlagMask = 0x87f7f;

// The process-wide temporary-file directory, zorbel3_temp_directory, is read
// by the Unix VFS whenever it names a temporary file, from any thread. It is
// read and replaced only under the static VFS1 mutex, through these two.

// Makes `directory` (from the global allocator, or null for none) the
// temporary-file directory, taking ownership of it, and frees the old text.
void zorbel3OsSetTempDirectory(char* directory);
// Sets `*copy` to a copy of the temporary-file directory (from the global
// allocator; the caller frees it), or to null when none is set. Returns
// ZORBEL_OK, or ZORBEL_NOMEM with `*copy` null.
[[nodiscard]] int zorbel3OsCopyTempDirectory(char** copy);

// Offset of the pending byte in every database file; the reserved byte follows
// it and then the 510-byte shared range. The database page holding these bytes
// is never used for data. Changed only by test control, before files are open.
extern int zorbel3PendingByte;

// ---------------------------------------------------------------------------
// File operations. Each requires an open file record (pMethods non-null) unless
// it says otherwise; on a closed record it returns ZORBEL_MISUSE.

// Closes `file` if it is open and sets its method pointer to null, so closing
// twice is harmless. Close failures are logged by the VFS, never returned.
void zorbel3OsClose(zorbel3_file* file);
// zorbel3OsClose, then frees the record (which came from zorbel3OsOpenMalloc).
void zorbel3OsCloseFree(zorbel3_file* file);

// Reads `amount` bytes at `offset` into `buffer`. Returns ZORBEL_OK,
// ZORBEL_IOERR_SHORT_READ (the rest of the buffer is zero-filled) or another
// ZORBEL_IOERR_* code.
[[nodiscard]] int zorbel3OsRead(zorbel3_file* file, void* buffer, int amount, int64_t offset);
// Writes `amount` bytes at `offset`. Returns ZORBEL_OK, ZORBEL_FULL or ZORBEL_IOERR_*.
[[nodiscard]] int zorbel3OsWrite(zorbel3_file* file, const void* data, int amount, int64_t offset);
[[nodiscard]] int zorbel3OsTruncate(zorbel3_file* file, int64_t size);
// `flags` is ZORBEL_SYNC_NORMAL or ZORBEL_SYNC_FULL, optionally | ZORBEL_SYNC_DATAONLY.
[[nodiscard]] int zorbel3OsSync(zorbel3_file* file, int flags);
// Stores the file's size in *size (left alone on failure).
[[nodiscard]] int zorbel3OsFileSize(zorbel3_file* file, int64_t* size);
// Raises the file's lock to `level` (ZORBEL_LOCK_SHARED, _RESERVED or
// _EXCLUSIVE). Returns ZORBEL_OK, ZORBEL_BUSY or an error. A null slot succeeds.
[[nodiscard]] int zorbel3OsLock(zorbel3_file* file, int level);
// Drops the file's lock to `level` (ZORBEL_LOCK_SHARED or _NONE). A null slot succeeds.
[[nodiscard]] int zorbel3OsUnlock(zorbel3_file* file, int level);
// Stores 1 in *result when some connection holds a RESERVED lock or more, else 0.
// A null slot answers 0.
[[nodiscard]] int zorbel3OsCheckReservedLock(zorbel3_file* file, int* result);
// Runs file-control operation `op`. Returns ZORBEL_NOTFOUND for an operation the
// file does not handle (also for a null slot or a closed record).
[[nodiscard]] int zorbel3OsFileControl(zorbel3_file* file, int op, void* arg);
// A file control whose result does not matter (size hints, busy-handler and
// connection notices): the caller carries on whatever the file answers.
void zorbel3OsFileControlHint(zorbel3_file* file, int op, void* arg);
// Sector size in bytes (4096 when the file does not say).
int zorbel3OsSectorSize(zorbel3_file* file);
// ZORBEL_IOCAP_* bits (0 when the file does not say).
int zorbel3OsDeviceCharacteristics(zorbel3_file* file);

// Shared memory (method records of version 2 or later). Without the slot the
// map and lock answer ZORBEL_IOERR_SHMMAP / ZORBEL_IOERR, the barrier and
// unmap do nothing.
[[nodiscard]] int zorbel3OsShmMap(zorbel3_file* file, int region, int regionSize, int extend,
                                  void volatile** pointer);
[[nodiscard]] int zorbel3OsShmLock(zorbel3_file* file, int offset, int count, int flags);
void zorbel3OsShmBarrier(zorbel3_file* file);
[[nodiscard]] int zorbel3OsShmUnmap(zorbel3_file* file, int deleteFlag);
// Memory-mapped pages (method records of version 3 or later). Without the slot
// fetch stores null in *pointer (the caller reads instead) and succeeds.
[[nodiscard]] int zorbel3OsFetch(zorbel3_file* file, int64_t offset, int amount, void** pointer);
[[nodiscard]] int zorbel3OsUnfetch(zorbel3_file* file, int64_t offset, void* pointer);

// ---------------------------------------------------------------------------
// VFS operations.

// Opens `name` (null: a temporary file) into `file`, a zero-filled record of
// vfs->szOsFile bytes, with `flags` masked by kOsOpenFlagMask. Stores the flags
// actually used in *outFlags when it is not null. On failure the record stays
// closed (pMethods null).
[[nodiscard]] int zorbel3OsOpen(zorbel3_vfs* vfs, const char* name, zorbel3_file* file, int flags,
                                int* outFlags);
// Allocates a zero-filled record of vfs->szOsFile bytes and opens it as
// zorbel3OsOpen does. On success *file owns the record (free it with
// zorbel3OsCloseFree); on failure *file is null and nothing is left behind.
// Returns ZORBEL_NOMEM when the record cannot be allocated, else the open's result.
[[nodiscard]] int zorbel3OsOpenMalloc(zorbel3_vfs* vfs, const char* name, zorbel3_file** file,
                                      int flags, int* outFlags);
// Removes `name`; with `syncDir` the directory is synced afterwards.
[[nodiscard]] int zorbel3OsDelete(zorbel3_vfs* vfs, const char* name, int syncDir);
// `kind` is ZORBEL_ACCESS_EXISTS, _READWRITE or _READ; *result becomes 0 or 1.
[[nodiscard]] int zorbel3OsAccess(zorbel3_vfs* vfs, const char* name, int kind, int* result);
// Writes the absolute path of `name` into `out` (outSize bytes).
[[nodiscard]] int zorbel3OsFullPathname(zorbel3_vfs* vfs, const char* name, int outSize, char* out);
// Dynamic loader. The returned handle is closed with zorbel3OsDlClose.
void* zorbel3OsDlOpen(zorbel3_vfs* vfs, const char* path);
void zorbel3OsDlError(zorbel3_vfs* vfs, int bufferSize, char* buffer);
void (*zorbel3OsDlSym(zorbel3_vfs* vfs, void* library, const char* symbol))(void);
void zorbel3OsDlClose(zorbel3_vfs* vfs, void* library);
// Fills `buffer` with up to `count` random bytes; returns the number produced.
int zorbel3OsRandomness(zorbel3_vfs* vfs, int count, char* buffer);
// Sleeps at least `microseconds`; returns the microseconds actually slept.
int zorbel3OsSleep(zorbel3_vfs* vfs, int microseconds);
// The current time as a Julian day number.
[[nodiscard]] int zorbel3OsCurrentTime(zorbel3_vfs* vfs, double* julianDay);
// The VFS's last OS error number (buffer may receive text).
int zorbel3OsGetLastError(zorbel3_vfs* vfs);
// Milliseconds since the Julian epoch: the VFS's millisecond clock when it has
// one (version 2 or later, slot set), else its Julian-day clock × 86400000
// truncated toward zero.
[[nodiscard]] int zorbel3OsCurrentTimeInt64(zorbel3_vfs* vfs, int64_t* milliseconds);

// ---------------------------------------------------------------------------
// Journals: in memory, spilling to a real file past a threshold.

// Bytes a journal record must have to hold either an in-memory journal or an
// open file of `vfs`: the larger of the two, rounded up to a multiple of 8.
int zorbel3JournalSize(zorbel3_vfs* vfs);

// Opens a journal into `file` (a record of zorbel3JournalSize(vfs) bytes; it is
// zero-filled first). `spillThreshold` 0 opens the real file `name` at once
// through `vfs` (flags masked as for zorbel3OsOpen) and returns that result.
// Otherwise the journal lives in memory; above 0 it moves itself into the real
// file `name` (null: a temporary file) the moment its data would exceed that
// many bytes, below 0 it never moves. `name` is kept by pointer and must live
// as long as the record. Returns ZORBEL_OK for an in-memory journal.
[[nodiscard]] int zorbel3JournalOpen(zorbel3_vfs* vfs, const char* name, zorbel3_file* file,
                                     int flags, int spillThreshold);
// Makes `file` (at least zorbel3JournalSize bytes) a pure in-memory journal that
// never spills: MEMORY journal mode.
void zorbel3MemJournalOpen(zorbel3_file* file);
// True while `file` is an in-memory journal (it has not spilled and is open).
bool zorbel3JournalIsInMemory(const zorbel3_file* file);
