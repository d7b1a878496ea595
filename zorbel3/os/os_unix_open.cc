// Opening and closing files of the Unix VFS: the open algorithm with its
// file-kind rules and permissions, the robust open that never lands on
// descriptors 0 to 2, the per-inode records shared by every connection of the
// process, deferred closing of descriptors, verification of a database file's
// identity, and the logging of failed system calls.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "zorbel3/core/assert.h"
#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/os/os_unix_int.h"

namespace zorbel {

UnixInode* inodeList = nullptr;
pid_t randomnessPid = 0;

int unixLogErrorAtLine(int code, const char* call, const char* path, int line) {
  int error = errno;
  zorbel3_log(code, "os_unix:%d: (%d) %s(%s) - %s", line, error, call, path != nullptr ? path : "",
              "");
  errno = error;
  return code;
}

int unixCantOpen(const char* call, const char* path, std::source_location where) {
  int error = errno;
  int rc = cantOpenError(where);
  errno = error;
  return unixLogErrorAtLine(rc, call, path, static_cast<int>(where.line()));
}

int robustOpen(const char* path, int flags, mode_t mode) {
  mode_t openMode = mode != 0 ? mode : 0644;
  int fd;
  for (;;) {
    fd = osOpen(path, flags | O_CLOEXEC, static_cast<int>(openMode));
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fd > 2) break;
    // A database on standard input, output or error would be written by the
    // first stray printf. Park /dev/null on the low number and try again. It is
    // opened without O_CREAT/O_EXCL: an exclusive create of /dev/null would
    // always fail and take the real open down with it.
    osClose(fd);
    zorbel3_log(ZORBEL_WARNING, "attempt to open \"%s\" as file descriptor %d", path, fd);
    fd = -1;
    // An exclusive create has just made the file: retried as it was, the open
    // would fail on its own file and leave it behind. The retry opens what
    // was created, still without following a symbolic link.
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) flags &= ~O_EXCL;
    if (osOpen("/dev/null", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), static_cast<int>(openMode)) <
        0) {
      break;
    }
  }
  if (fd >= 0 && mode != 0) {
    // A new file gets the mode it asked for whatever the umask says.
    struct stat info;
    if (osFstat(fd, &info) == 0 && info.st_size == 0 && (info.st_mode & 0777) != mode) {
      osFchmod(fd, mode);
    }
  }
  return fd;
}

void robustClose(const UnixFile* file, int fd, int line) {
  if (osClose(fd) != 0) {
    unixLogErrorAtLine(ZORBEL_IOERR_CLOSE, "close", file != nullptr ? file->path : nullptr, line);
  }
}

int robustFtruncate(int fd, int64_t size) {
  int rc;
  do {
    rc = osFtruncate(fd, static_cast<off_t>(size));
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// ---------------------------------------------------------------------------
// Inode records.

namespace {

UnixInodeKey keyOf(const struct stat& info) {
  UnixInodeKey key;
  std::memset(&key, 0, sizeof(key));
  key.device = static_cast<uint64_t>(info.st_dev);
  key.inode = static_cast<uint64_t>(info.st_ino);
  return key;
}

UnixInode* lookupInode(const UnixInodeKey& key) {
  for (UnixInode* node = inodeList; node != nullptr; node = node->next) {
    if (std::memcmp(&node->key, &key, sizeof(key)) == 0) return node;
  }
  return nullptr;
}

}  // namespace

int findInode(UnixFile* file) {
  struct stat info;
  if (osFstat(file->fd, &info) != 0) {
    file->lastErrno = errno;
    return ZORBEL_IOERR;
  }
  UnixInodeKey key = keyOf(info);
  UnixInode* node = lookupInode(key);
  if (node == nullptr) {
    node = static_cast<UnixInode*>(zorbel3MallocZero(sizeof(UnixInode)));
    if (node == nullptr) return ZORBEL_NOMEM;
    node->key = key;
    node->next = inodeList;
    if (inodeList != nullptr) inodeList->prev = node;
    inodeList = node;
  }
  node->refCount++;
  file->inode = node;
  return ZORBEL_OK;
}

void closePendingFds(UnixFile* file) {
  UnixInode* node = file->inode;
  UnixDeferredFd* next;
  for (UnixDeferredFd* item = node->deferred; item != nullptr; item = next) {
    next = item->next;
    robustClose(file, item->fd, __LINE__);
    zorbel3_free(item);
  }
  node->deferred = nullptr;
}

void releaseInode(UnixFile* file) {
  UnixInode* node = file->inode;
  if (node == nullptr) return;
  node->refCount--;
  if (node->refCount == 0) {
    closePendingFds(file);
    if (node->prev != nullptr) {
      node->prev->next = node->next;
    } else {
      inodeList = node->next;
    }
    if (node->next != nullptr) node->next->prev = node->prev;
    zorbel3_free(node);
  }
  file->inode = nullptr;
}

void verifyDbFile(UnixFile* file) {
  if ((file->ctrlFlags & kUnixNoLock) != 0) return;
  struct stat info;
  if (osFstat(file->fd, &info) != 0) {
    zorbel3_log(ZORBEL_WARNING, "cannot fstat db file %s", file->path);
    return;
  }
  if (info.st_nlink == 0) {
    zorbel3_log(ZORBEL_WARNING, "file unlinked while open: %s", file->path);
    return;
  }
  if (info.st_nlink > 1) {
    zorbel3_log(ZORBEL_WARNING, "multiple links to file: %s", file->path);
    return;
  }
  if (file->inode == nullptr || file->path == nullptr) return;
  struct stat byName;
  if (osStat(file->path, &byName) != 0 ||
      static_cast<uint64_t>(byName.st_ino) != file->inode->key.inode) {
    zorbel3_log(ZORBEL_WARNING, "file renamed while open: %s", file->path);
  }
}

// ---------------------------------------------------------------------------
// Opening.

namespace {

// Looks for a descriptor of `path` parked on its inode's deferred list by an
// earlier close, opened with exactly `flags`. Unlinks and returns it, or null.
UnixDeferredFd* findReusableFd(const char* path, int flags) {
  struct stat info;
  if (osStat(path, &info) != 0) return nullptr;
  MutexGuard guard(unixMutex());
  UnixInode* node = lookupInode(keyOf(info));
  if (node == nullptr) return nullptr;
  for (UnixDeferredFd** link = &node->deferred; *link != nullptr; link = &(*link)->next) {
    if ((*link)->flags == flags) {
      UnixDeferredFd* found = *link;
      *link = found->next;
      found->next = nullptr;
      return found;
    }
  }
  return nullptr;
}

// Where the permission bits (and owner) of a new file come from.
struct CreateMode {
  mode_t mode = 0;  // 0: the default 0644
  // The mode came from the database of a journal or WAL, whose owner and group
  // the new file then takes too. A "modeof" file lends its bits only.
  bool fromDatabase = false;
  uid_t owner = 0;
  gid_t group = 0;
};

int statForMode(const char* path, bool isDatabase, CreateMode* out) {
  struct stat info;
  if (osStat(path, &info) != 0) return ZORBEL_IOERR_FSTAT;
  out->mode = info.st_mode & 0777;
  out->owner = info.st_uid;
  out->group = info.st_gid;
  out->fromDatabase = isDatabase;
  return ZORBEL_OK;
}

int findCreateFileMode(const char* path, int flags, CreateMode* out) {
  int type = flags & 0xFFFFFF00;
  if ((type & (ZORBEL_OPEN_MAIN_JOURNAL | ZORBEL_OPEN_WAL)) != 0 && path != nullptr) {
    // The database is named by the journal's name up to its last "-".
    const char* dash = std::strrchr(path, '-');
    if (dash == nullptr) return ZORBEL_OK;
    size_t length = static_cast<size_t>(dash - path);
    if (length + 1 > static_cast<size_t>(kUnixMaxPathname) + 1) return ZORBEL_OK;
    char database[kUnixMaxPathname + 2];
    std::memcpy(database, path, length);
    database[length] = '\0';
    return statForMode(database, true, out);
  }
  if ((flags & ZORBEL_OPEN_DELETEONCLOSE) != 0) {
    out->mode = 0600;
    return ZORBEL_OK;
  }
  if ((flags & ZORBEL_OPEN_URI) != 0 && path != nullptr) {
    const char* modeOf = zorbel3_uri_parameter(path, "modeof");
    if (modeOf != nullptr) return statForMode(modeOf, false, out);
  }
  return ZORBEL_OK;
}

const IoFinder* finderOf(const zorbel3_vfs* vfs) {
  return static_cast<const IoFinder*>(vfs->pAppData);
}

}  // namespace

int unixOpen(zorbel3_vfs* vfs, const char* name, zorbel3_file* handle, int flags, int* outFlags) {
  UnixFile* file = reinterpret_cast<UnixFile*>(handle);
  int type = flags & 0xFFFFFF00;
  bool isReadonly = (flags & ZORBEL_OPEN_READONLY) != 0;
  bool isReadWrite = (flags & ZORBEL_OPEN_READWRITE) != 0;
  bool isCreate = (flags & ZORBEL_OPEN_CREATE) != 0;
  bool isDelete = (flags & ZORBEL_OPEN_DELETEONCLOSE) != 0;
  bool isExclusive = (flags & ZORBEL_OPEN_EXCLUSIVE) != 0;
  bool isNewJournal = isCreate && (type == ZORBEL_OPEN_MAIN_JOURNAL ||
                                   type == ZORBEL_OPEN_MASTER_JOURNAL || type == ZORBEL_OPEN_WAL);

  // A forked child must not repeat its parent's random sequence (temporary
  // names, master-journal names).
  pid_t pid = ::getpid();
  if (randomnessPid != pid) {
    randomnessPid = pid;
    zorbel3_randomness(0, nullptr);
  }

  std::memset(file, 0, sizeof(UnixFile));
  file->fd = -1;

  // A database file this open creates is only durable once its directory
  // entry is: without that sync a power cut could lose the whole file, every
  // committed transaction with it (in WAL or a rollback mode its journal's
  // first sync covers the directory, with journal mode OFF or MEMORY nothing
  // would). Its first sync therefore syncs the directory too.
  struct stat existing;
  bool isNewDatabase = type == ZORBEL_OPEN_MAIN_DB && isCreate && !isDelete && name != nullptr &&
                       osStat(name, &existing) != 0 && errno == ENOENT;

  UnixDeferredFd* deferred = nullptr;
  int fd = -1;
  if (type == ZORBEL_OPEN_MAIN_DB) {
    if (name != nullptr) deferred = findReusableFd(name, flags);
    if (deferred != nullptr) {
      fd = deferred->fd;
    } else {
      deferred = static_cast<UnixDeferredFd*>(zorbel3MallocZero(sizeof(UnixDeferredFd)));
      if (deferred == nullptr) return ZORBEL_NOMEM;
      deferred->fd = -1;
    }
  }

  char tempName[kUnixMaxPathname + 2];
  const char* openName = name;
  if (name == nullptr) {
    int rc = unixGetTempname(
        vfs->mxPathname < kUnixMaxPathname + 2 ? vfs->mxPathname : kUnixMaxPathname + 2, tempName);
    if (rc != ZORBEL_OK) {
      zorbel3_free(deferred);
      return rc;
    }
    openName = tempName;
  }

  CreateMode createMode;
  if (fd < 0) {
    int openFlags = isReadWrite ? O_RDWR : O_RDONLY;
    if (isCreate) openFlags |= O_CREAT;
    if (isExclusive) openFlags |= O_EXCL | O_NOFOLLOW;
    int rc = findCreateFileMode(openName, flags, &createMode);
    if (rc != ZORBEL_OK) {
      zorbel3_free(deferred);
      return rc;
    }
    fd = robustOpen(openName, openFlags, createMode.mode);
    // A read-write open may fall back to read-only. Not for an exclusive
    // create: the file then exists already and belongs to someone else; opening
    // it (and, with delete-on-close, removing it) is never what was asked.
    if (fd < 0 && errno != EISDIR && isReadWrite && !isExclusive) {
      flags &= ~(ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE);
      flags |= ZORBEL_OPEN_READONLY;
      openFlags &= ~(O_RDWR | O_CREAT);
      openFlags |= O_RDONLY;
      isReadonly = true;
      fd = robustOpen(openName, openFlags, createMode.mode);
    }
    if (fd < 0) {
      rc = unixCantOpen("open", openName);
      zorbel3_free(deferred);
      return rc;
    }
    if (createMode.fromDatabase && osGeteuid() == 0) {
      // The journal of a root-run process keeps the database's owner so that
      // its usual users can still recover it. Errors change nothing.
      osFchown(fd, createMode.owner, createMode.group);
    }
  }

  if (outFlags != nullptr) *outFlags = flags;
  if (deferred != nullptr) {
    deferred->fd = fd;
    deferred->flags = flags;
  }
  if (isDelete) osUnlink(openName);

  file->fd = fd;
  file->vfs = vfs;
  file->path = name;
  file->deferred = deferred;
  uint16_t ctrl = 0;
  if (isReadonly) ctrl |= kUnixReadonly;
  if (isDelete) ctrl |= kUnixDeleteOnClose;
  if (type != ZORBEL_OPEN_MAIN_DB) ctrl |= kUnixNoLock;
  if (isNewJournal || (isNewDatabase && !isReadonly)) ctrl |= kUnixDirSync;
  bool hasUri = (flags & ZORBEL_OPEN_URI) != 0 && name != nullptr;
  if (hasUri) ctrl |= kUnixUri;
  // URI parameters may only be looked for when the name carries them: a plain
  // name has nothing after its terminator.
  if (!hasUri || zorbel3_uri_boolean(name, "psow", 1) != 0) ctrl |= kUnixPsow;
  if (vfs->zName != nullptr && std::strcmp(vfs->zName, "unix-excl") == 0) ctrl |= kUnixExcl;
  file->ctrlFlags = ctrl;
  file->mmapSizeMax = zorbel3Config.defaultMmapSize;
  // The first read or write seeks: a descriptor taken over from the deferred
  // list is wherever its last user left it, and a file that cannot seek (a
  // FIFO) must fail there rather than be read as a stream.
  file->filePos = -1;

  const zorbel3_file_methods* methods = &nolockIoMethods;
  if ((ctrl & kUnixNoLock) == 0) {
    const IoFinder* finder = finderOf(vfs);
    if (finder != nullptr && *finder != nullptr) methods = (*finder)(name, file);
  }
  if (methods == &posixIoMethods) {
    int rc;
    {
      MutexGuard guard(unixMutex());
      rc = findInode(file);
    }
    if (rc != ZORBEL_OK) {
      robustClose(file, fd, __LINE__);
      zorbel3_free(deferred);
      int saved = file->lastErrno;
      std::memset(file, 0, sizeof(UnixFile));
      file->lastErrno = saved;
      return rc;
    }
  } else if (methods == &dotlockIoMethods) {
    file->lockPath = name != nullptr ? zorbel3_mprintf("%s.lock", name) : nullptr;
    if (file->lockPath == nullptr) {
      robustClose(file, fd, __LINE__);
      zorbel3_free(deferred);
      std::memset(file, 0, sizeof(UnixFile));
      return ZORBEL_NOMEM;
    }
  }

  file->lastErrno = 0;
  file->pMethods = methods;
  verifyDbFile(file);
  return ZORBEL_OK;
}

// ---------------------------------------------------------------------------
// Closing.

int closeUnixFile(zorbel3_file* handle) {
  UnixFile* file = reinterpret_cast<UnixFile*>(handle);
  unixUnmapfile(file);
  if (file->fd >= 0) {
    robustClose(file, file->fd, __LINE__);
    file->fd = -1;
  }
  zorbel3_free(file->deferred);
  std::memset(file, 0, sizeof(UnixFile));
  file->fd = -1;
  return ZORBEL_OK;
}

int unixClose(zorbel3_file* handle) {
  UnixFile* file = reinterpret_cast<UnixFile*>(handle);
  verifyDbFile(file);
  // The unlock result does not stop the close: the descriptor must go either way.
  ignoreResult(unixUnlock(handle, ZORBEL_LOCK_NONE));
  // A connection closing without detaching from the shared memory first
  // (its WAL always detaches) still gives its slots back.
  ignoreResult(unixShmUnmap(handle, 0));  // always ZORBEL_OK
  MutexGuard guard(unixMutex());
  UnixInode* node = file->inode;
  if (node != nullptr && node->lockCount > 0 && file->fd >= 0) {
    // Other connections of this process still hold locks on the file, and
    // closing any descriptor would drop them all: park this one until the last
    // lock goes.
    UnixDeferredFd* parked = file->deferred;
    if (parked == nullptr) {
      parked = static_cast<UnixDeferredFd*>(zorbel3MallocZero(sizeof(UnixDeferredFd)));
    }
    if (parked != nullptr) {
      parked->fd = file->fd;
      parked->next = node->deferred;
      node->deferred = parked;
      file->fd = -1;
      file->deferred = nullptr;
    }
    // Every main database file gets its record at open, so the allocation
    // above is a fallback only; should it fail, the descriptor is closed below
    // and the process's other locks on the file go with it.
  }
  releaseInode(file);
  return closeUnixFile(handle);
}

}  // namespace zorbel
