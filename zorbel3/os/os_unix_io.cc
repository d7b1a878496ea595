// Data operations of a Unix file: reads and writes at offsets (a seek followed
// by read or write, through the system-call table, the seek left out when the
// descriptor is already there; reads copy what lies in the memory map from it), truncation, sync
// with the one-time directory sync of a new file, the file size, file control, and the sector size
// and device characteristics.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "zorbel3/core/assert.h"
#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/os/os_unix_int.h"

namespace zorbel {
namespace {

UnixFile* unixFileOf(zorbel3_file* handle) { return reinterpret_cast<UnixFile*>(handle); }

// Moves the descriptor's offset to `offset`. The seek is left out when the
// last read or write of this record ended there, which is where the next
// journal record, WAL frame or page of a commit usually starts: one system
// call per I/O instead of two. The remembered offset is trusted only while
// "read" and "write" are the table's own functions, and it is forgotten on
// every failure. Returns false with errno saved when the seek fails.
bool seekTo(UnixFile* file, int64_t offset) {
  if (file->filePos == offset && osReadWriteAreDefault()) return true;
  file->filePos = -1;
  if (::lseek(file->fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    file->lastErrno = errno;
    return false;
  }
  file->filePos = offset;
  return true;
}

// Reads up to `count` bytes at `offset`, continuing after partial reads and
// signals until all are read, a read returns 0 or one fails. Returns the bytes
// read, or -1 on failure (errno saved in the file).
int seekAndRead(UnixFile* file, int64_t offset, void* buffer, int count) {
  auto* out = static_cast<unsigned char*>(buffer);
  int total = 0;
  while (count > 0) {
    if (!seekTo(file, offset)) return -1;
    ssize_t got = osRead(file->fd, out, static_cast<size_t>(count));
    if (got < 0) {
      file->filePos = -1;
      if (errno == EINTR) continue;
      file->lastErrno = errno;
      return -1;
    }
    if (got == 0) break;
    total += static_cast<int>(got);
    count -= static_cast<int>(got);
    offset += got;
    out += got;
    file->filePos = offset;
  }
  return total;
}

// Writes up to `count` bytes at `offset` with one write call (retried after
// signals). Returns the bytes written, or -1 (errno saved in the file).
int seekAndWrite(UnixFile* file, int64_t offset, const void* data, int count) {
  if (!seekTo(file, offset)) return -1;
  ssize_t wrote;
  do {
    wrote = osWrite(file->fd, data, static_cast<size_t>(count));
  } while (wrote < 0 && errno == EINTR);
  if (wrote < 0) {
    file->lastErrno = errno;
    file->filePos = -1;
  } else {
    file->filePos = offset + wrote;
  }
  return static_cast<int>(wrote);
}

// Largest amount handed to one write call.
constexpr int kMaxWriteChunk = 0x1ffff;

// Pre-allocates the blocks of a file that is to grow to `size` bytes (rounded
// up to the chunk size), and grows the file for the memory map.
int fcntlSizeHint(UnixFile* file, int64_t size) {
  if (file->chunkSize > 0) {
    struct stat info;
    if (osFstat(file->fd, &info) != 0) return ZORBEL_IOERR_FSTAT;
    int64_t chunk = file->chunkSize;
    int64_t target = ((size + chunk - 1) / chunk) * chunk;
    if (target > static_cast<int64_t>(info.st_size)) {
      int64_t block = info.st_blksize > 0 ? static_cast<int64_t>(info.st_blksize) : 4096;
      // One zero byte at the end of every block from the current end on makes
      // the file system allocate them now rather than at commit.
      for (int64_t at = (static_cast<int64_t>(info.st_size) / block + 1) * block - 1; at < target;
           at += block) {
        if (seekAndWrite(file, at, "", 1) != 1) return ZORBEL_IOERR_WRITE;
      }
      if (seekAndWrite(file, target - 1, "", 1) != 1) return ZORBEL_IOERR_WRITE;
    }
  }
  if (file->mmapSizeMax > 0 && size > file->mmapSize) {
    if (file->chunkSize <= 0) {
      // The file is extended for the map, never cut: a hint below the current
      // size (the map is smaller than the file, or there is none yet) must not
      // truncate data away.
      struct stat info;
      if (osFstat(file->fd, &info) != 0) {
        file->lastErrno = errno;
        return ZORBEL_IOERR_FSTAT;
      }
      if (static_cast<int64_t>(info.st_size) < size && robustFtruncate(file->fd, size) != 0) {
        file->lastErrno = errno;
        return ZORBEL_UNIX_LOG_ERROR(ZORBEL_IOERR_TRUNCATE, "ftruncate", file->path);
      }
    }
    if (file->mmapRefs == 0) {
      int64_t mapped = size < file->mmapSizeMax ? size : file->mmapSizeMax;
      return unixMapfile(file, mapped);
    }
  }
  return ZORBEL_OK;
}

// The int in/out convention of the persist-WAL and power-safe-overwrite
// controls: negative queries, 0 clears, positive sets.
void modeBit(UnixFile* file, uint16_t mask, int* arg) {
  if (*arg < 0) {
    *arg = (file->ctrlFlags & mask) != 0;
  } else if (*arg == 0) {
    file->ctrlFlags = static_cast<uint16_t>(file->ctrlFlags & ~mask);
  } else {
    file->ctrlFlags = static_cast<uint16_t>(file->ctrlFlags | mask);
  }
}

bool fileHasMoved(const UnixFile* file) {
  if (file->inode == nullptr || file->path == nullptr) return false;
  struct stat info;
  return osStat(file->path, &info) != 0 ||
         static_cast<uint64_t>(info.st_ino) != file->inode->key.inode;
}

}  // namespace

int unixRead(zorbel3_file* handle, void* buffer, int amount, zorbel3_int64 offset) {
  UnixFile* file = unixFileOf(handle);
  if (amount < 0) return ZORBEL_IOERR_READ;
  if (offset < file->mmapSize) {
    // The part of the range inside the memory map is copied from it.
    int64_t inside = file->mmapSize - offset;
    if (inside >= amount) {
      std::memcpy(buffer, static_cast<const char*>(file->mapAddress) + offset,
                  static_cast<size_t>(amount));
      return ZORBEL_OK;
    }
    std::memcpy(buffer, static_cast<const char*>(file->mapAddress) + offset,
                static_cast<size_t>(inside));
    buffer = static_cast<char*>(buffer) + inside;
    amount -= static_cast<int>(inside);
    offset += inside;
  }
  int got = seekAndRead(file, offset, buffer, amount);
  if (got == amount) return ZORBEL_OK;
  if (got < 0) return ZORBEL_IOERR_READ;
  file->lastErrno = 0;
  std::memset(static_cast<unsigned char*>(buffer) + got, 0, static_cast<size_t>(amount - got));
  return ZORBEL_IOERR_SHORT_READ;
}

int unixWrite(zorbel3_file* handle, const void* data, int amount, zorbel3_int64 offset) {
  UnixFile* file = unixFileOf(handle);
  if (amount < 0) return ZORBEL_IOERR_WRITE;
  auto* in = static_cast<const unsigned char*>(data);
  int wrote = 0;
  while (amount > 0) {
    // Each call writes at most 131071 bytes; the loop does the rest. Not
    // `amount & 0x1ffff`: for a multiple of 131072 that is 0 bytes, which
    // would read as a full disk.
    wrote = seekAndWrite(file, offset, in, amount < kMaxWriteChunk ? amount : kMaxWriteChunk);
    if (wrote <= 0) break;
    amount -= wrote;
    offset += wrote;
    in += wrote;
  }
  if (amount <= 0) return ZORBEL_OK;
  if (wrote < 0 && file->lastErrno != ENOSPC) return ZORBEL_IOERR_WRITE;
  file->lastErrno = 0;
  return ZORBEL_FULL;
}

int unixTruncate(zorbel3_file* handle, zorbel3_int64 size) {
  UnixFile* file = unixFileOf(handle);
  if (file->chunkSize > 0) {
    int64_t chunk = file->chunkSize;
    size = ((size + chunk - 1) / chunk) * chunk;
  }
  if (robustFtruncate(file->fd, size) != 0) {
    file->lastErrno = errno;
    return ZORBEL_UNIX_LOG_ERROR(ZORBEL_IOERR_TRUNCATE, "ftruncate", file->path);
  }
  if (size < file->mmapSize) file->mmapSize = size;
  return ZORBEL_OK;
}

int unixSync(zorbel3_file* handle, int /*flags*/) {
  UnixFile* file = unixFileOf(handle);
  if (::fsync(file->fd) != 0) {
    file->lastErrno = errno;
    return ZORBEL_UNIX_LOG_ERROR(ZORBEL_IOERR_FSYNC, "full_fsync", file->path);
  }
  if ((file->ctrlFlags & kUnixDirSync) != 0) {
    // A new journal is only durable once its directory entry is: sync the
    // directory once, at the file's first sync. Failures here are not the
    // file's; they are ignored.
    int dirFd = -1;
    if (file->path != nullptr && osOpenDirectory(file->path, &dirFd) == ZORBEL_OK && dirFd >= 0) {
      ::fsync(dirFd);
      robustClose(file, dirFd, __LINE__);
    }
    file->ctrlFlags = static_cast<uint16_t>(file->ctrlFlags & ~kUnixDirSync);
  }
  return ZORBEL_OK;
}

int unixFileSize(zorbel3_file* handle, zorbel3_int64* size) {
  UnixFile* file = unixFileOf(handle);
  struct stat info;
  if (osFstat(file->fd, &info) != 0) {
    file->lastErrno = errno;
    return ZORBEL_IOERR_FSTAT;
  }
  *size = static_cast<zorbel3_int64>(info.st_size);
  // A 1-byte file is what some tools leave as a placeholder; no database or
  // journal is 1 byte long, so it counts as empty.
  if (*size == 1) *size = 0;
  return ZORBEL_OK;
}

int unixFileControl(zorbel3_file* handle, int op, void* arg) {
  UnixFile* file = unixFileOf(handle);
  switch (op) {
    case ZORBEL_FCNTL_LOCKSTATE:
      *static_cast<int*>(arg) = file->lockLevel;
      return ZORBEL_OK;
    case ZORBEL_FCNTL_LAST_ERRNO:
      *static_cast<int*>(arg) = file->lastErrno;
      return ZORBEL_OK;
    case ZORBEL_FCNTL_SIZE_HINT:
      return fcntlSizeHint(file, *static_cast<zorbel3_int64*>(arg));
    case ZORBEL_FCNTL_CHUNK_SIZE:
      file->chunkSize = *static_cast<int*>(arg);
      return ZORBEL_OK;
    case ZORBEL_FCNTL_PERSIST_WAL:
      modeBit(file, kUnixPersistWal, static_cast<int*>(arg));
      return ZORBEL_OK;
    case ZORBEL_FCNTL_POWERSAFE_OVERWRITE:
      modeBit(file, kUnixPsow, static_cast<int*>(arg));
      return ZORBEL_OK;
    case ZORBEL_FCNTL_VFSNAME:
      *static_cast<char**>(arg) = zorbel3_mprintf("%s", file->vfs->zName);
      return ZORBEL_OK;
    case ZORBEL_FCNTL_TEMPFILENAME: {
      char** out = static_cast<char**>(arg);
      *out = nullptr;
      int size = file->vfs->mxPathname;
      auto* name = static_cast<char*>(zorbel3MallocZero(static_cast<uint64_t>(size)));
      if (name == nullptr) return ZORBEL_OK;
      int rc = unixGetTempname(size, name);
      if (rc != ZORBEL_OK) {
        // Handing out a buffer without a name in it would be worse than none.
        zorbel3_free(name);
        return rc;
      }
      *out = name;
      return ZORBEL_OK;
    }
    case ZORBEL_FCNTL_MMAP_SIZE: {
      auto* limit = static_cast<zorbel3_int64*>(arg);
      int64_t newLimit = *limit;
      if (newLimit > zorbel3Config.maxMmapSize) newLimit = zorbel3Config.maxMmapSize;
      *limit = file->mmapSizeMax;
      if (newLimit >= 0 && newLimit != file->mmapSizeMax && file->mmapRefs == 0) {
        file->mmapSizeMax = newLimit;
        if (file->mmapSize > 0) {
          unixUnmapfile(file);
          return unixMapfile(file, -1);
        }
      }
      return ZORBEL_OK;
    }
    case ZORBEL_FCNTL_HAS_MOVED:
      *static_cast<int*>(arg) = fileHasMoved(file) ? 1 : 0;
      return ZORBEL_OK;
    default:
      return ZORBEL_NOTFOUND;
  }
}

int unixSectorSize(zorbel3_file* /*handle*/) { return 4096; }

int unixDeviceCharacteristics(zorbel3_file* handle) {
  UnixFile* file = unixFileOf(handle);
  return (file->ctrlFlags & kUnixPsow) != 0 ? ZORBEL_IOCAP_POWERSAFE_OVERWRITE : 0;
}

}  // namespace zorbel
