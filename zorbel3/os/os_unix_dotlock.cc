// Dot-file locking ("unix-dotfile"): the lock is a directory named after the
// database file plus ".lock". Creating a directory is atomic on every file
// system, including those without working record locks. There is only one
// lock: any level above NONE holds the directory, and connections of the same
// process exclude each other as other processes do.
#include <errno.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "zorbel3/core/assert.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/os/os_unix_int.h"

namespace zorbel {
namespace {

UnixFile* unixFileOf(zorbel3_file* handle) { return reinterpret_cast<UnixFile*>(handle); }

}  // namespace

int dotlockLock(zorbel3_file* handle, int level) {
  UnixFile* file = unixFileOf(handle);
  if (file->lockLevel > ZORBEL_LOCK_NONE) {
    file->lockLevel = static_cast<unsigned char>(level);
    // Freshen the lock's times so tools that clear stale locks by age leave a
    // live one alone; a failure changes nothing.
    ::utimes(file->lockPath, nullptr);
    return ZORBEL_OK;
  }
  if (osMkdir(file->lockPath, 0777) < 0) {
    int error = errno;
    if (error == EEXIST) return ZORBEL_BUSY;
    int rc = lockErrorFromErrno(error, ZORBEL_IOERR_LOCK);
    if (rc != ZORBEL_BUSY) file->lastErrno = error;
    return rc;
  }
  file->lockLevel = static_cast<unsigned char>(level);
  return ZORBEL_OK;
}

int dotlockUnlock(zorbel3_file* handle, int level) {
  UnixFile* file = unixFileOf(handle);
  // Also covers a request to "unlock" up to a level not held: nothing to drop.
  if (file->lockLevel <= level) return ZORBEL_OK;
  if (level == ZORBEL_LOCK_SHARED) {
    file->lockLevel = ZORBEL_LOCK_SHARED;
    return ZORBEL_OK;
  }
  if (osRmdir(file->lockPath) < 0) {
    int error = errno;
    if (error != ENOENT) {
      file->lastErrno = error;
      return ZORBEL_IOERR_UNLOCK;
    }
  }
  file->lockLevel = ZORBEL_LOCK_NONE;
  return ZORBEL_OK;
}

int dotlockCheckReservedLock(zorbel3_file* handle, int* result) {
  UnixFile* file = unixFileOf(handle);
  *result = osAccess(file->lockPath, F_OK) == 0;
  return ZORBEL_OK;
}

int dotlockClose(zorbel3_file* handle) {
  UnixFile* file = unixFileOf(handle);
  // The directory must go whatever else happens; a failure was saved in the file.
  zorbel::ignoreResult(dotlockUnlock(handle, ZORBEL_LOCK_NONE));
  zorbel3_free(file->lockPath);
  file->lockPath = nullptr;
  return closeUnixFile(handle);
}

}  // namespace zorbel
