// The five lock levels of a database file over POSIX advisory record locks,
// shared between every connection of the process through the inode record;
// the process-wide write lock of "unix-excl"; and the lock-free methods of
// "unix-none" and of every file that is not a main database.
//
// Byte ranges (see os_unix_int.h): SHARED is a read lock on the shared range;
// RESERVED adds a write lock on the reserved byte; PENDING a write lock on the
// pending byte (which new readers must read-lock on the way to SHARED, so a
// writer waiting for EXCLUSIVE keeps new readers out); EXCLUSIVE a write lock
// on the shared range. Lock calls never wait: contention is ZORBEL_BUSY and the
// busy handler above decides whether to try again.
#include <errno.h>
#include <fcntl.h>

#include <cstring>

#include "zorbel3/os/os_unix_int.h"

int zorbel3PendingByte = 0x40000000;

namespace zorbel {

int lockErrorFromErrno(int error, int ioerr) {
  switch (error) {
    case EINTR:
    case EAGAIN:
    case EACCES:
    case EBUSY:
    case ENOLCK:
    case ETIMEDOUT:
      return ZORBEL_BUSY;
    case EPERM:
      return ZORBEL_PERM;
    default:
      return ioerr;
  }
}

namespace {

UnixFile* unixFileOf(zorbel3_file* handle) { return reinterpret_cast<UnixFile*>(handle); }

struct flock rangeLock(short type, int64_t start, int64_t length) {
  struct flock lock;
  std::memset(&lock, 0, sizeof(lock));
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = static_cast<off_t>(length);
  return lock;
}

// Applies one range lock or unlock without waiting. For a writable "unix-excl"
// file every such call is replaced by the process lock: the whole shared range
// write-locked once, at the first call, and kept until the last close.
// Requires unixMutex(). Returns 0, or -1 with errno set.
int unixFileLock(UnixFile* file, struct flock* lock) {
  UnixInode* node = file->inode;
  if ((file->ctrlFlags & (kUnixExcl | kUnixReadonly)) == kUnixExcl) {
    if (node->processLock) return 0;
    struct flock whole = rangeLock(F_WRLCK, sharedFirst(), kSharedSize);
    int rc = osFcntl(file->fd, F_SETLK, &whole);
    if (rc < 0) return rc;
    node->processLock = 1;
    node->lockCount++;
    return 0;
  }
  return osFcntl(file->fd, F_SETLK, lock);
}

}  // namespace

int unixLock(zorbel3_file* handle, int level) {
  UnixFile* file = unixFileOf(handle);
  if (file->lockLevel >= level) return ZORBEL_OK;
  // Only SHARED, RESERVED and EXCLUSIVE are requested, and nothing above SHARED
  // without holding SHARED first; anything else would leave the inode's
  // counts inconsistent with the locks really held.
  if ((level != ZORBEL_LOCK_SHARED && level != ZORBEL_LOCK_RESERVED &&
       level != ZORBEL_LOCK_EXCLUSIVE) ||
      (level > ZORBEL_LOCK_SHARED && file->lockLevel == ZORBEL_LOCK_NONE)) {
    return ZORBEL_MISUSE;
  }
  MutexGuard guard(unixMutex());
  UnixInode* node = file->inode;

  // Another connection of this process is writing, or about to.
  if (file->lockLevel != node->lockLevel &&
      (node->lockLevel >= ZORBEL_LOCK_PENDING || level > ZORBEL_LOCK_SHARED)) {
    return ZORBEL_BUSY;
  }

  // The process already holds the shared range: join it without a system call.
  if (level == ZORBEL_LOCK_SHARED &&
      (node->lockLevel == ZORBEL_LOCK_SHARED || node->lockLevel == ZORBEL_LOCK_RESERVED)) {
    file->lockLevel = ZORBEL_LOCK_SHARED;
    node->sharedCount++;
    node->lockCount++;
    return ZORBEL_OK;
  }

  int rc = ZORBEL_OK;
  if (level == ZORBEL_LOCK_SHARED ||
      (level == ZORBEL_LOCK_EXCLUSIVE && file->lockLevel < ZORBEL_LOCK_PENDING)) {
    struct flock lock =
        rangeLock(level == ZORBEL_LOCK_SHARED ? F_RDLCK : F_WRLCK, pendingByte(), 1);
    if (unixFileLock(file, &lock) != 0) {
      int error = errno;
      rc = lockErrorFromErrno(error, ZORBEL_IOERR_LOCK);
      if (rc != ZORBEL_BUSY) file->lastErrno = error;
      return rc;
    }
  }

  if (level == ZORBEL_LOCK_SHARED) {
    int error = 0;
    struct flock lock = rangeLock(F_RDLCK, sharedFirst(), kSharedSize);
    if (unixFileLock(file, &lock) != 0) {
      error = errno;
      rc = lockErrorFromErrno(error, ZORBEL_IOERR_LOCK);
    }
    // The pending byte was only needed to get past a waiting writer.
    struct flock pending = rangeLock(F_UNLCK, pendingByte(), 1);
    if (unixFileLock(file, &pending) != 0 && rc == ZORBEL_OK) {
      error = errno;
      rc = ZORBEL_IOERR_UNLOCK;
    }
    if (rc != ZORBEL_OK) {
      if (rc != ZORBEL_BUSY) file->lastErrno = error;
      return rc;
    }
    file->lockLevel = ZORBEL_LOCK_SHARED;
    node->lockLevel = ZORBEL_LOCK_SHARED;
    node->lockCount++;
    node->sharedCount = 1;
    return ZORBEL_OK;
  }

  if (level == ZORBEL_LOCK_EXCLUSIVE && node->sharedCount > 1) {
    // Another connection of this process reads the file: keep PENDING so that
    // no new reader gets in, and let the busy handler wait for the others.
    rc = ZORBEL_BUSY;
  } else {
    struct flock lock = level == ZORBEL_LOCK_RESERVED
                            ? rangeLock(F_WRLCK, reservedByte(), 1)
                            : rangeLock(F_WRLCK, sharedFirst(), kSharedSize);
    if (unixFileLock(file, &lock) != 0) {
      int error = errno;
      rc = lockErrorFromErrno(error, ZORBEL_IOERR_LOCK);
      if (rc != ZORBEL_BUSY) file->lastErrno = error;
    }
  }

  if (rc == ZORBEL_OK) {
    file->lockLevel = static_cast<unsigned char>(level);
    node->lockLevel = static_cast<unsigned char>(level);
  } else if (level == ZORBEL_LOCK_EXCLUSIVE) {
    // The pending byte stays held.
    file->lockLevel = ZORBEL_LOCK_PENDING;
    node->lockLevel = ZORBEL_LOCK_PENDING;
  }
  return rc;
}

int unixUnlock(zorbel3_file* handle, int level) {
  UnixFile* file = unixFileOf(handle);
  if (file->lockLevel <= level) return ZORBEL_OK;
  if (level != ZORBEL_LOCK_SHARED && level != ZORBEL_LOCK_NONE) return ZORBEL_MISUSE;
  MutexGuard guard(unixMutex());
  UnixInode* node = file->inode;

  if (file->lockLevel > ZORBEL_LOCK_SHARED) {
    if (level == ZORBEL_LOCK_SHARED) {
      // Downgrade the shared range from write to read before giving up the
      // pending and reserved bytes, so no other writer slips in between.
      struct flock lock = rangeLock(F_RDLCK, sharedFirst(), kSharedSize);
      if (unixFileLock(file, &lock) != 0) {
        file->lastErrno = errno;
        return ZORBEL_IOERR_RDLOCK;
      }
    }
    struct flock lock = rangeLock(F_UNLCK, pendingByte(), 2);
    if (unixFileLock(file, &lock) != 0) {
      file->lastErrno = errno;
      return ZORBEL_IOERR_UNLOCK;
    }
    node->lockLevel = ZORBEL_LOCK_SHARED;
  }

  int rc = ZORBEL_OK;
  if (level == ZORBEL_LOCK_NONE) {
    node->sharedCount--;
    if (node->sharedCount == 0) {
      struct flock lock = rangeLock(F_UNLCK, 0, 0);
      if (unixFileLock(file, &lock) != 0) {
        file->lastErrno = errno;
        rc = ZORBEL_IOERR_UNLOCK;
        file->lockLevel = ZORBEL_LOCK_NONE;
      }
      node->lockLevel = ZORBEL_LOCK_NONE;
    }
    node->lockCount--;
    if (node->lockCount == 0) closePendingFds(file);
  }
  if (rc == ZORBEL_OK) file->lockLevel = static_cast<unsigned char>(level);
  return rc;
}

int unixCheckReservedLock(zorbel3_file* handle, int* result) {
  UnixFile* file = unixFileOf(handle);
  int reserved = 0;
  int rc = ZORBEL_OK;
  MutexGuard guard(unixMutex());
  UnixInode* node = file->inode;
  if (node->lockLevel > ZORBEL_LOCK_SHARED) reserved = 1;
  if (reserved == 0 && !node->processLock) {
    // F_GETLK does not see this process's own locks; the inode level above
    // covers those.
    struct flock lock = rangeLock(F_WRLCK, reservedByte(), 1);
    if (osFcntl(file->fd, F_GETLK, &lock) != 0) {
      file->lastErrno = errno;
      rc = ZORBEL_IOERR_CHECKRESERVEDLOCK;
    } else if (lock.l_type != F_UNLCK) {
      reserved = 1;
    }
  }
  *result = reserved;
  return rc;
}

// ---------------------------------------------------------------------------
// No locking.

int nolockClose(zorbel3_file* handle) { return closeUnixFile(handle); }

int nolockLock(zorbel3_file* /*handle*/, int /*level*/) { return ZORBEL_OK; }

int nolockUnlock(zorbel3_file* /*handle*/, int /*level*/) { return ZORBEL_OK; }

int nolockCheckReservedLock(zorbel3_file* /*handle*/, int* result) {
  *result = 0;
  return ZORBEL_OK;
}

}  // namespace zorbel
