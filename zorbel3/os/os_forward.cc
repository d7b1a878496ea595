// The forwarding layer: one function per VFS slot and per file method, each
// passing its arguments to the slot and returning its result. The only rules
// beyond a pass-through are the open-flag mask, the closing of a record exactly
// once, the version and null-slot checks, and the millisecond clock's fallback
// to the Julian-day clock.
#include <cmath>
#include <cstring>

#include "zorbel3/core/assert.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/os/os.h"

namespace {

// Folds a null file pointer and a closed record into one null result, so each forward needs a
// single test before it looks at a slot.
const zorbel3_file_methods* methodsOf(const zorbel3_file* file) {
  return file != nullptr ? file->pMethods : nullptr;
}

}  // namespace

void zorbel3OsClose(zorbel3_file* file) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr) return;
  if (methods->xClose != nullptr) {
    // A close failure has been logged by the file; the record is closed all the same.
    zorbel::ignoreResult(methods->xClose(file));
  }
  // Cleared only after xClose, and needed even when that succeeds: memjrnlClose, for one, frees
  // its chunks but leaves pMethods set, so without this line the record would still count as open.
  file->pMethods = nullptr;
}

void zorbel3OsCloseFree(zorbel3_file* file) {
  if (file == nullptr) return;
  // Closing comes first because xClose works on the record. A record that is already closed passes
  // straight through to the free.
  zorbel3OsClose(file);
  zorbel3_free(file);
}

int zorbel3OsRead(zorbel3_file* file, void* buffer, int amount, int64_t offset) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr || methods->xRead == nullptr) return ZORBEL_MISUSE;
  // A result other than ZORBEL_OK can still come with a usable buffer. With a 100-byte in-memory
  // journal, reading 16 bytes at offset 90 copies 10, zeroes 6 and returns
  // ZORBEL_IOERR_SHORT_READ.
  return methods->xRead(file, buffer, amount, offset);
}

int zorbel3OsWrite(zorbel3_file* file, const void* data, int amount, int64_t offset) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr || methods->xWrite == nullptr) return ZORBEL_MISUSE;
  // An in-memory journal that spills during this call turns the record into another VFS's file
  // with a different method table, so a table loaded before a write must not be reused after it.
  return methods->xWrite(file, data, amount, offset);
}

int zorbel3OsTruncate(zorbel3_file* file, int64_t size) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr || methods->xTruncate == nullptr) return ZORBEL_MISUSE;
  // ZORBEL_OK does not prove that the size changed: the in-memory journal accepts any size but
  // acts only on 0.
  return methods->xTruncate(file, size);
}

int zorbel3OsSync(zorbel3_file* file, int flags) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr || methods->xSync == nullptr) return ZORBEL_MISUSE;
  return methods->xSync(file, flags);
}

int zorbel3OsFileSize(zorbel3_file* file, int64_t* size) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr || methods->xFileSize == nullptr) return ZORBEL_MISUSE;
  zorbel3_int64 value = 0;
  int rc = methods->xFileSize(file, &value);
  // The slot fills a local of its own parameter type, and the copy happens only on success, so the
  // caller's old value survives an error.
  if (rc == ZORBEL_OK) *size = value;
  return rc;
}

int zorbel3OsLock(zorbel3_file* file, int level) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr) return ZORBEL_MISUSE;
  // A missing lock slot means there is nothing to lock, not misuse. In-memory journals depend on
  // this, as their table leaves the slot null.
  if (methods->xLock == nullptr) return ZORBEL_OK;
  return methods->xLock(file, level);
}

int zorbel3OsUnlock(zorbel3_file* file, int level) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr) return ZORBEL_MISUSE;
  if (methods->xUnlock == nullptr) return ZORBEL_OK;
  return methods->xUnlock(file, level);
}

int zorbel3OsCheckReservedLock(zorbel3_file* file, int* result) {
  const zorbel3_file_methods* methods = methodsOf(file);
  *result = 0;
  // The zero stored above covers both early returns, so *result is defined even when the answer is
  // ZORBEL_MISUSE.
  if (methods == nullptr) return ZORBEL_MISUSE;
  if (methods->xCheckReservedLock == nullptr) return ZORBEL_OK;
  return methods->xCheckReservedLock(file, result);
}

int zorbel3OsFileControl(zorbel3_file* file, int op, void* arg) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr || methods->xFileControl == nullptr) return ZORBEL_NOTFOUND;
  return methods->xFileControl(file, op, arg);
}

void zorbel3OsFileControlHint(zorbel3_file* file, int op, void* arg) {
  // Hints and notices only: whatever the file answers, the caller carries on.
  zorbel::ignoreResult(zorbel3OsFileControl(file, op, arg));
}

int zorbel3OsSectorSize(zorbel3_file* file) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr || methods->xSectorSize == nullptr) return 4096;
  return methods->xSectorSize(file);
}

int zorbel3OsDeviceCharacteristics(zorbel3_file* file) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr || methods->xDeviceCharacteristics == nullptr) return 0;
  return methods->xDeviceCharacteristics(file);
}

int zorbel3OsShmMap(zorbel3_file* file, int region, int regionSize, int extend,
                    void volatile** pointer) {
  const zorbel3_file_methods* methods = methodsOf(file);
  *pointer = nullptr;
  // The order of the tests matters: evaluation stops at the version check, so a slot beyond the
  // table's stated version is never read.
  if (methods == nullptr || methods->iVersion < 2 || methods->xShmMap == nullptr) {
    return ZORBEL_IOERR_SHMMAP;
  }
  return methods->xShmMap(file, region, regionSize, extend, pointer);
}

int zorbel3OsShmLock(zorbel3_file* file, int offset, int count, int flags) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr || methods->iVersion < 2 || methods->xShmLock == nullptr) {
    return ZORBEL_IOERR;
  }
  return methods->xShmLock(file, offset, count, flags);
}

void zorbel3OsShmBarrier(zorbel3_file* file) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr || methods->iVersion < 2 || methods->xShmBarrier == nullptr) return;
  methods->xShmBarrier(file);
}

int zorbel3OsShmUnmap(zorbel3_file* file, int deleteFlag) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr || methods->iVersion < 2 || methods->xShmUnmap == nullptr) {
    // Mapping is refused under the same conditions, so there is nothing to release and success is
    // the right answer.
    return ZORBEL_OK;
  }
  return methods->xShmUnmap(file, deleteFlag);
}

int zorbel3OsFetch(zorbel3_file* file, int64_t offset, int amount, void** pointer) {
  const zorbel3_file_methods* methods = methodsOf(file);
  *pointer = nullptr;
  // ZORBEL_OK alone does not mean a page was mapped; callers must test *pointer. A version 1
  // table, such as the in-memory journal's, takes this path.
  if (methods == nullptr || methods->iVersion < 3 || methods->xFetch == nullptr) return ZORBEL_OK;
  return methods->xFetch(file, offset, amount, pointer);
}

int zorbel3OsUnfetch(zorbel3_file* file, int64_t offset, void* pointer) {
  const zorbel3_file_methods* methods = methodsOf(file);
  if (methods == nullptr || methods->iVersion < 3 || methods->xUnfetch == nullptr) {
    return ZORBEL_OK;
  }
  return methods->xUnfetch(file, offset, pointer);
}

// ---------------------------------------------------------------------------
// VFS operations.

int zorbel3OsOpen(zorbel3_vfs* vfs, const char* name, zorbel3_file* file, int flags,
                  int* outFlags) {
  // A failed open leaves the record closed whatever the VFS did to it.
  int rc = vfs->xOpen(vfs, name, file, flags & kOsOpenFlagMask, outFlags);
  // No xClose follows a failed open, so xOpen must itself release whatever it acquired before
  // failing. The journal's spill also relies on this: its zorbel3OsClose after a failed open then
  // does nothing.
  if (rc != ZORBEL_OK) file->pMethods = nullptr;
  return rc;
}

int zorbel3OsOpenMalloc(zorbel3_vfs* vfs, const char* name, zorbel3_file** file, int flags,
                        int* outFlags) {
  *file = nullptr;
  auto* record =
      static_cast<zorbel3_file*>(zorbel3MallocZero(static_cast<uint64_t>(vfs->szOsFile)));
  if (record == nullptr) return ZORBEL_NOMEM;
  int rc = zorbel3OsOpen(vfs, name, record, flags, outFlags);
  if (rc != ZORBEL_OK) {
    // A plain free is enough, since the failed open left the record closed; *file is still null
    // from the start.
    zorbel3_free(record);
    return rc;
  }
  *file = record;
  return ZORBEL_OK;
}

int zorbel3OsDelete(zorbel3_vfs* vfs, const char* name, int syncDir) {
  // Unlike the file forwards, most VFS forwards call their slot untested, so `vfs` must be
  // non-null with that slot filled. Only the last-error and millisecond-clock slots may be null.
  return vfs->xDelete(vfs, name, syncDir);
}

int zorbel3OsAccess(zorbel3_vfs* vfs, const char* name, int kind, int* result) {
  *result = 0;
  return vfs->xAccess(vfs, name, kind, result);
}

int zorbel3OsFullPathname(zorbel3_vfs* vfs, const char* name, int outSize, char* out) {
  // Leaves an empty string if the slot fails before writing; a zero outSize has no room even for
  // the NUL.
  if (outSize > 0) out[0] = '\0';
  return vfs->xFullPathname(vfs, name, outSize, out);
}

void* zorbel3OsDlOpen(zorbel3_vfs* vfs, const char* path) { return vfs->xDlOpen(vfs, path); }

void zorbel3OsDlError(zorbel3_vfs* vfs, int bufferSize, char* buffer) {
  vfs->xDlError(vfs, bufferSize, buffer);
}

void (*zorbel3OsDlSym(zorbel3_vfs* vfs, void* library, const char* symbol))(void) {
  return vfs->xDlSym(vfs, library, symbol);
}

void zorbel3OsDlClose(zorbel3_vfs* vfs, void* library) { vfs->xDlClose(vfs, library); }

int zorbel3OsRandomness(zorbel3_vfs* vfs, int count, char* buffer) {
  return vfs->xRandomness(vfs, count, buffer);
}

int zorbel3OsSleep(zorbel3_vfs* vfs, int microseconds) { return vfs->xSleep(vfs, microseconds); }

int zorbel3OsCurrentTime(zorbel3_vfs* vfs, double* julianDay) {
  return vfs->xCurrentTime(vfs, julianDay);
}

int zorbel3OsGetLastError(zorbel3_vfs* vfs) {
  // Passes size 0 and a null buffer because only the number is wanted, so the slot must accept
  // that pair.
  return vfs->xGetLastError != nullptr ? vfs->xGetLastError(vfs, 0, nullptr) : 0;
}

int zorbel3OsCurrentTimeInt64(zorbel3_vfs* vfs, int64_t* milliseconds) {
  if (vfs->iVersion >= 2 && vfs->xCurrentTimeInt64 != nullptr) {
    zorbel3_int64 value = 0;
    int rc = vfs->xCurrentTimeInt64(vfs, &value);
    *milliseconds = value;
    // Both clock paths store *milliseconds even on failure, so the result code must be checked
    // before the time is used.
    return rc;
  }
  double julianDay = 0.0;
  // For example, day 2440587.5 (the Unix epoch) times 86400000 gives 210866760000000. Near such
  // values a double resolves about 0.04 ms, so a product just under a whole millisecond truncates
  // to the one before.
  int rc = vfs->xCurrentTime(vfs, &julianDay);
  *milliseconds = static_cast<int64_t>(std::trunc(julianDay * 86400000.0));
  return rc;
}
