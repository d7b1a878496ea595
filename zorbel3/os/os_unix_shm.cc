// Shared memory and memory mapping of Unix files.
//
// Shared memory: every connection of every process that has a database in WAL
// mode shares one block, kept in the file named by the database path plus
// "-shm" and mapped into each process in regions. A process has one
// UnixShmSegment per inode (the inode record points to it) and one UnixShm per
// connection that attached. Eight lock slots live on bytes 120-127 of the
// file: within the process the per-connection masks arbitrate between
// connections, POSIX record locks arbitrate between processes, so a request
// another connection of the process already covers makes no system call.
// Byte 128 is the liveness byte: every process that has the file open holds a
// read lock on it, so the first one to open it finds the byte free and resets
// the file, which is what makes a block left over from a crash harmless. A
// "unix-excl" file that holds its process lock keeps the block in heap memory
// instead: no file and no file lock.
//
// Memory mapping: `unixFetch` hands out pointers into one read-only shared
// mapping of the whole file (up to the map limit), so reading a page copies
// nothing; `unixRead` copies from the same mapping. The mapping only changes
// size while no fetched page is outstanding, and a failure to map switches
// mapping off for the file (the limit drops to 0): reads then go through the
// descriptor, and no error reaches the caller.
//
// Locks: the static VFS mutex guards segment creation, the inode-to-segment
// link, reference counts and purging; each segment's own mutex guards its
// regions and connection list. The two are never held together.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/os/os_unix_int.h"

namespace zorbel {

struct UnixShm;

struct UnixShmSegment {
  UnixInode* inode;
  zorbel3_mutex* mutex;  // null when core mutexes are off
  char* fileName;        // the "-shm" path, in the same allocation
  int fd;                // -1: regions live in heap memory
  int regionSize;        // as last requested
  uint16_t regionCount;  // regions mapped so far
  uint8_t readOnly;      // the file was opened read-only
  char** regions;        // start of each region
  int refCount;          // connections of this process attached
  UnixShm* connections;  // newest first
};

struct UnixShm {
  UnixShmSegment* segment;
  UnixShm* next;
  uint16_t sharedMask;  // slots held shared
  uint16_t exclMask;    // slots held exclusively
};

namespace {

UnixFile* unixFileOf(zorbel3_file* handle) { return reinterpret_cast<UnixFile*>(handle); }

// Region size the mapping unit is counted in, whatever size the caller asks.
constexpr int kShmUnitBase = 32768;
constexpr int kShmLockBase = 120;  // byte of lock slot 0
constexpr int kShmLiveness = 128;  // the liveness byte
constexpr int kShmLockSlots = 8;
constexpr int kShmGrowBlock = 4096;  // the file grows one byte per block of this size

// Regions mapped at a time: a whole system page when pages exceed 32 KiB.
int regionsPerUnit() {
  int page = osGetpagesize();
  return page < kShmUnitBase ? 1 : page / kShmUnitBase;
}

void* osMmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return syscallOf<void* (*)(void*, size_t, int, int, int, off_t)>(Sys::kMmap)(
      address, length, protection, flags, fd, offset);
}
int osMunmap(void* address, size_t length) {
  return syscallOf<int (*)(void*, size_t)>(Sys::kMunmap)(address, length);
}
void* osMremap(void* address, size_t oldLength, size_t newLength, int flags) {
  return syscallOf<void* (*)(void*, size_t, size_t, int, ...)>(Sys::kMremap)(address, oldLength,
                                                                             newLength, flags);
}

// A POSIX lock of `type` (F_RDLCK, F_WRLCK or F_UNLCK) on `count` bytes from
// `offset` of the segment's file, never waiting. Heap segments have nothing
// to lock. Returns ZORBEL_OK or ZORBEL_BUSY.
int unixShmSystemLock(UnixShmSegment* segment, short type, int offset, int count) {
  if (segment->fd < 0) return ZORBEL_OK;
  struct flock lock;
  std::memset(&lock, 0, sizeof(lock));
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = count;
  return osFcntl(segment->fd, F_SETLK, &lock) == 0 ? ZORBEL_OK : ZORBEL_BUSY;
}

// Frees a segment no connection uses any more: its mappings or heap regions,
// the region array and the descriptor. Requires unixMutex().
void unixShmPurge(UnixShmSegment* segment) {
  if (segment == nullptr || segment->refCount != 0) return;
  zorbel3MutexFree(segment->mutex);
  const int unit = regionsPerUnit();
  for (int i = 0; i < segment->regionCount; i += unit) {
    if (segment->fd >= 0) {
      osMunmap(segment->regions[i], static_cast<size_t>(segment->regionSize) * unit);
    } else {
      zorbel3_free(segment->regions[i]);
    }
  }
  zorbel3_free(segment->regions);
  if (segment->fd >= 0) {
    robustClose(nullptr, segment->fd, __LINE__);
    segment->fd = -1;
  }
  segment->inode->shmNode = nullptr;
  zorbel3_free(segment);
}

// Opens the "-shm" file of a new segment and settles its liveness lock.
// Requires unixMutex().
int unixShmOpenFile(UnixFile* file, UnixShmSegment* segment, const struct stat& database) {
  const bool hasUri = (file->ctrlFlags & kUnixUri) != 0;
  if (hasUri && zorbel3_uri_boolean(file->path, "readonly_shm", 0) != 0) {
    segment->fd = robustOpen(segment->fileName, O_RDONLY, database.st_mode & 0777);
    segment->readOnly = 1;
  } else {
    segment->fd = robustOpen(segment->fileName, O_RDWR | O_CREAT, database.st_mode & 0777);
  }
  if (segment->fd < 0) return unixCantOpen("open", segment->fileName);
  // A root process keeps the database's owner on the file, so that the
  // database's usual users can still open it. Failures change nothing.
  if (osGeteuid() == 0) osFchown(segment->fd, database.st_uid, database.st_gid);
  if (unixShmSystemLock(segment, F_WRLCK, kShmLiveness, 1) == ZORBEL_OK) {
    // Nobody else has the file open: whatever it holds is left over.
    if (robustFtruncate(segment->fd, 0) != 0) {
      return ZORBEL_UNIX_LOG_ERROR(ZORBEL_IOERR_SHMOPEN, "ftruncate", segment->fileName);
    }
  }
  return unixShmSystemLock(segment, F_RDLCK, kShmLiveness, 1);
}

// Attaches `file` to its inode's segment, creating the segment first.
int unixOpenSharedMemory(UnixFile* file) {
  auto* shm = static_cast<UnixShm*>(zorbel3MallocZero(sizeof(UnixShm)));
  if (shm == nullptr) return ZORBEL_NOMEM;
  UnixShmSegment* segment = nullptr;
  {
    MutexGuard guard(unixMutex());
    UnixInode* node = file->inode;
    segment = static_cast<UnixShmSegment*>(node->shmNode);
    if (segment == nullptr) {
      struct stat database;
      if (osFstat(file->fd, &database) != 0) {
        zorbel3_free(shm);
        return ZORBEL_IOERR_FSTAT;
      }
      const char* path = file->path != nullptr ? file->path : "";
      size_t nameBytes = std::strlen(path) + 6;
      segment = static_cast<UnixShmSegment*>(zorbel3MallocZero(sizeof(UnixShmSegment) + nameBytes));
      if (segment == nullptr) {
        zorbel3_free(shm);
        return ZORBEL_NOMEM;
      }
      segment->fileName = reinterpret_cast<char*>(segment + 1);
      zorbel3_snprintf(static_cast<int>(nameBytes), segment->fileName, "%s-shm", path);
      segment->fd = -1;
      segment->inode = node;
      node->shmNode = segment;
      int rc = ZORBEL_OK;
      if (zorbel3Config.coreMutex) {
        segment->mutex = zorbel3MutexAlloc(ZORBEL_MUTEX_FAST);
        if (segment->mutex == nullptr) rc = ZORBEL_NOMEM;
      }
      if (rc == ZORBEL_OK && !node->processLock) rc = unixShmOpenFile(file, segment, database);
      if (rc != ZORBEL_OK) {
        unixShmPurge(segment);
        zorbel3_free(shm);
        return rc;
      }
    }
    shm->segment = segment;
    segment->refCount++;
    file->shm = shm;
  }
  MutexGuard guard(segment->mutex);
  shm->next = segment->connections;
  segment->connections = shm;
  return ZORBEL_OK;
}

// Grows the "-shm" file to at least `bytes` by writing one zero byte at the
// end of each 4096-byte block, so the blocks exist before they are mapped.
int unixShmGrowFile(UnixShmSegment* segment, int64_t currentBytes, int64_t bytes) {
  for (int64_t block = currentBytes / kShmGrowBlock; block < bytes / kShmGrowBlock; block++) {
    const off_t at = static_cast<off_t>(block * kShmGrowBlock + kShmGrowBlock - 1);
    ssize_t wrote = -1;
    if (::lseek(segment->fd, at, SEEK_SET) == at) {
      do {
        wrote = osWrite(segment->fd, "", 1);
      } while (wrote < 0 && errno == EINTR);
    }
    if (wrote != 1) return ZORBEL_UNIX_LOG_ERROR(ZORBEL_IOERR_SHMSIZE, "write", segment->fileName);
  }
  return ZORBEL_OK;
}

}  // namespace

int unixShmMap(zorbel3_file* handle, int region, int regionSize, int extend,
               void volatile** pointer) {
  UnixFile* file = unixFileOf(handle);
  *pointer = nullptr;
  if (file->inode == nullptr) return ZORBEL_IOERR_SHMOPEN;
  if (file->shm == nullptr) {
    if (int rc = unixOpenSharedMemory(file); rc != ZORBEL_OK) return rc;
  }
  auto* shm = static_cast<UnixShm*>(file->shm);
  UnixShmSegment* segment = shm->segment;
  MutexGuard guard(segment->mutex);
  const int unit = regionsPerUnit();
  const int wanted = unit * ((region + unit) / unit);
  int rc = ZORBEL_OK;
  if (segment->regionCount < wanted) {
    segment->regionSize = regionSize;
    bool mapMore = true;
    if (segment->fd >= 0) {
      struct stat info;
      if (osFstat(segment->fd, &info) != 0) {
        rc = ZORBEL_IOERR_SHMSIZE;
        mapMore = false;
      } else if (static_cast<int64_t>(info.st_size) < int64_t{wanted} * regionSize) {
        if (extend == 0) {
          mapMore = false;  // report what is mapped: the region does not exist yet
        } else {
          rc = unixShmGrowFile(segment, info.st_size, int64_t{wanted} * regionSize);
          mapMore = rc == ZORBEL_OK;
        }
      }
    }
    if (mapMore) {
      auto* regions = static_cast<char**>(
          zorbel3Realloc(segment->regions, sizeof(char*) * static_cast<uint64_t>(wanted)));
      if (regions == nullptr) {
        rc = ZORBEL_IOERR_NOMEM;
      } else {
        segment->regions = regions;
      }
    }
    while (rc == ZORBEL_OK && mapMore && segment->regionCount < wanted) {
      const size_t unitBytes = static_cast<size_t>(regionSize) * unit;
      char* start = nullptr;
      if (segment->fd >= 0) {
        const int protection = segment->readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
        void* mapped =
            osMmap(nullptr, unitBytes, protection, MAP_SHARED, segment->fd,
                   static_cast<off_t>(segment->regionCount) * static_cast<off_t>(regionSize));
        if (mapped == MAP_FAILED) {
          rc = ZORBEL_UNIX_LOG_ERROR(ZORBEL_IOERR_SHMMAP, "mmap", segment->fileName);
          break;
        }
        start = static_cast<char*>(mapped);
      } else {
        start = static_cast<char*>(zorbel3Malloc(unitBytes));
        if (start == nullptr) {
          rc = ZORBEL_NOMEM;
          break;
        }
        std::memset(start, 0, unitBytes);
      }
      for (int i = 0; i < unit; i++) {
        segment->regions[segment->regionCount + i] = start + static_cast<size_t>(regionSize) * i;
      }
      segment->regionCount = static_cast<uint16_t>(segment->regionCount + unit);
    }
  }
  if (segment->regionCount > region) *pointer = segment->regions[region];
  if (segment->readOnly && rc == ZORBEL_OK) rc = ZORBEL_READONLY;
  return rc;
}

int unixShmLock(zorbel3_file* handle, int offset, int count, int flags) {
  UnixFile* file = unixFileOf(handle);
  auto* shm = static_cast<UnixShm*>(file->shm);
  if (shm == nullptr || offset < 0 || count < 1 || offset + count > kShmLockSlots) {
    return ZORBEL_MISUSE;
  }
  UnixShmSegment* segment = shm->segment;
  const auto mask = static_cast<uint16_t>((1u << (offset + count)) - (1u << offset));
  MutexGuard guard(segment->mutex);
  if ((flags & ZORBEL_SHM_UNLOCK) != 0) {
    uint16_t othersShared = 0;
    for (UnixShm* other = segment->connections; other != nullptr; other = other->next) {
      if (other != shm) othersShared = static_cast<uint16_t>(othersShared | other->sharedMask);
    }
    if ((othersShared & mask) == 0) {
      if (int rc = unixShmSystemLock(segment, F_UNLCK, kShmLockBase + offset, count);
          rc != ZORBEL_OK) {
        return rc;
      }
    }
    shm->sharedMask = static_cast<uint16_t>(shm->sharedMask & ~mask);
    shm->exclMask = static_cast<uint16_t>(shm->exclMask & ~mask);
    return ZORBEL_OK;
  }
  uint16_t allShared = 0;
  uint16_t allExcl = 0;
  for (UnixShm* other = segment->connections; other != nullptr; other = other->next) {
    allShared = static_cast<uint16_t>(allShared | other->sharedMask);
    allExcl = static_cast<uint16_t>(allExcl | other->exclMask);
  }
  if ((flags & ZORBEL_SHM_SHARED) != 0) {
    if ((allExcl & mask) != 0) return ZORBEL_BUSY;
    if ((allShared & mask) == 0) {
      if (int rc = unixShmSystemLock(segment, F_RDLCK, kShmLockBase + offset, count);
          rc != ZORBEL_OK) {
        return rc;
      }
    }
    shm->sharedMask = static_cast<uint16_t>(shm->sharedMask | mask);
    return ZORBEL_OK;
  }
  if (((allShared | allExcl) & mask) != 0) return ZORBEL_BUSY;
  if (int rc = unixShmSystemLock(segment, F_WRLCK, kShmLockBase + offset, count); rc != ZORBEL_OK) {
    return rc;
  }
  shm->exclMask = static_cast<uint16_t>(shm->exclMask | mask);
  return ZORBEL_OK;
}

void unixShmBarrier(zorbel3_file* /*handle*/) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  MutexGuard guard(unixMutex());
}

int unixShmUnmap(zorbel3_file* handle, int deleteFlag) {
  UnixFile* file = unixFileOf(handle);
  auto* shm = static_cast<UnixShm*>(file->shm);
  if (shm == nullptr) return ZORBEL_OK;
  UnixShmSegment* segment = shm->segment;
  {
    MutexGuard guard(segment->mutex);
    for (UnixShm** link = &segment->connections; *link != nullptr; link = &(*link)->next) {
      if (*link == shm) {
        *link = shm->next;
        break;
      }
    }
  }
  zorbel3_free(shm);
  file->shm = nullptr;
  MutexGuard guard(unixMutex());
  segment->refCount--;
  if (segment->refCount == 0) {
    if (deleteFlag != 0 && segment->fd >= 0) osUnlink(segment->fileName);
    unixShmPurge(segment);
  }
  return ZORBEL_OK;
}

// ---------------------------------------------------------------------------
// Memory mapping.

void unixUnmapfile(UnixFile* file) {
  if (file->mapAddress != nullptr) {
    osMunmap(file->mapAddress, static_cast<size_t>(file->mmapSizeActual));
    file->mapAddress = nullptr;
    file->mmapSizeActual = 0;
  }
  file->mmapSize = 0;
}

namespace {

// Remaps `file` to `newSize` bytes (grown or shrunk), or maps it afresh.
// Failures are logged, switch mapping off for the file and are not returned.
void unixRemapfile(UnixFile* file, int64_t newSize) {
  const char* failed = nullptr;
  char* address = static_cast<char*>(file->mapAddress);
  if (address != nullptr) {
    if (file->mmapSizeActual > file->mmapSize) {
      osMunmap(address + file->mmapSize,
               static_cast<size_t>(file->mmapSizeActual - file->mmapSize));
    }
    void* moved = osMremap(address, static_cast<size_t>(file->mmapSize),
                           static_cast<size_t>(newSize), MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
      failed = "mremap";
      osMunmap(address, static_cast<size_t>(file->mmapSize));
      address = nullptr;
    } else {
      address = static_cast<char*>(moved);
    }
  }
  if (address == nullptr && failed == nullptr && newSize > 0) {
    void* mapped =
        osMmap(nullptr, static_cast<size_t>(newSize), PROT_READ, MAP_SHARED, file->fd, 0);
    if (mapped == MAP_FAILED) {
      failed = "mmap";
    } else {
      address = static_cast<char*>(mapped);
    }
  }
  if (failed != nullptr) {
    ZORBEL_UNIX_LOG_ERROR(ZORBEL_OK, failed, file->path);
    file->mmapSizeMax = 0;
    file->mapAddress = nullptr;
    file->mmapSize = 0;
    file->mmapSizeActual = 0;
    return;
  }
  file->mapAddress = address;
  file->mmapSize = address != nullptr ? newSize : 0;
  file->mmapSizeActual = file->mmapSize;
}

}  // namespace

int unixMapfile(UnixFile* file, int64_t size) {
  if (file->mmapRefs > 0) return ZORBEL_OK;
  if (size < 0) {
    struct stat info;
    if (osFstat(file->fd, &info) != 0) return ZORBEL_IOERR_FSTAT;
    size = static_cast<int64_t>(info.st_size);
  }
  if (size > file->mmapSizeMax) size = file->mmapSizeMax;
  if (size == file->mmapSize) return ZORBEL_OK;
  if (size <= 0) {
    unixUnmapfile(file);
    return ZORBEL_OK;
  }
  unixRemapfile(file, size);
  return ZORBEL_OK;
}

int unixFetch(zorbel3_file* handle, zorbel3_int64 offset, int amount, void** pointer) {
  UnixFile* file = unixFileOf(handle);
  *pointer = nullptr;
  if (file->mmapSizeMax <= 0) return ZORBEL_OK;
  if (file->mapAddress == nullptr && file->mmapRefs == 0) {
    if (int rc = unixMapfile(file, -1); rc != ZORBEL_OK) return rc;
  }
  if (file->mapAddress != nullptr && file->mmapSize >= offset + amount) {
    *pointer = static_cast<char*>(file->mapAddress) + offset;
    file->mmapRefs++;
  }
  return ZORBEL_OK;
}

int unixUnfetch(zorbel3_file* handle, zorbel3_int64 /*offset*/, void* pointer) {
  UnixFile* file = unixFileOf(handle);
  if (pointer != nullptr) {
    file->mmapRefs--;
  } else {
    unixUnmapfile(file);
  }
  return ZORBEL_OK;
}

}  // namespace zorbel
