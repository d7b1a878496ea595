// Records and helpers shared by the files of the Unix VFS (os_unix_*.cc).
//
// A UnixFile is the file record of every Unix VFS variant. Files that lock
// (main database files of "unix" and "unix-excl") point to a UnixInode, one per
// (device, inode) open in this process, kept in `inodeList`. POSIX record locks
// belong to the process, not to a descriptor, and closing any descriptor of a
// file drops all of the process's locks on it; the inode record therefore counts
// the locks and shared holders of every connection of the process and parks
// descriptors of closed files on its deferred list until the last lock goes.
//
// Invariants (all under the static VFS1 mutex, taken with unixMutex()):
//  - inode->lockLevel is the strongest level held by any file on the inode;
//    inode->sharedCount counts files holding LOCK_SHARED or more;
//    inode->lockCount counts POSIX locks held (plus one for the process lock).
//  - inode->refCount counts open UnixFiles on the inode; at 0 the record and
//    every deferred descriptor go.
//  - A UnixFile's `deferred` record is owned by the file until the file is
//    closed while locks remain, then by the inode's deferred list.
//
// Every system call goes through the replaceable table `aSyscall`; the typed
// wrappers below (osOpen, osRead, ...) call the current entry.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <source_location>

#include "zorbel3/core/mutex.h"
#include "zorbel3/os/os.h"
#include "zorbel3/zorbel3.h"

namespace zorbel {

// Control flags of a UnixFile.
inline constexpr uint16_t kUnixExcl = 0x01;           // opened through "unix-excl"
inline constexpr uint16_t kUnixReadonly = 0x02;       // open read-only
inline constexpr uint16_t kUnixPersistWal = 0x04;     // keep the WAL at last close
inline constexpr uint16_t kUnixDirSync = 0x08;        // sync the directory at next sync (new
                                                      // journal, WAL or database file)
inline constexpr uint16_t kUnixPsow = 0x10;           // power-safe overwrite
inline constexpr uint16_t kUnixDeleteOnClose = 0x20;  // name removed at open
inline constexpr uint16_t kUnixUri = 0x40;            // name carries URI parameters
inline constexpr uint16_t kUnixNoLock = 0x80;         // not a main database: no locking

// Longest path any Unix VFS produces.
inline constexpr int kUnixMaxPathname = 512;
// Bytes of the shared lock range.
inline constexpr int kSharedSize = 510;

inline int64_t pendingByte() { return zorbel3PendingByte; }
inline int64_t reservedByte() { return int64_t{zorbel3PendingByte} + 1; }
inline int64_t sharedFirst() { return int64_t{zorbel3PendingByte} + 2; }

// A descriptor whose close is deferred, and the flags it was opened with.
struct UnixDeferredFd {
  int fd;
  int flags;
  UnixDeferredFd* next;
};

// Identity of a file: device and inode, compared as one 16-byte block.
struct UnixInodeKey {
  uint64_t device;
  uint64_t inode;
};
static_assert(sizeof(UnixInodeKey) == 16, "the inode key is compared as 16 bytes");

struct UnixInode {
  UnixInodeKey key;
  int sharedCount;            // files of this process holding SHARED or more
  unsigned char lockLevel;    // strongest level held in this process
  unsigned char processLock;  // "unix-excl": the whole shared range is write-locked
  int refCount;               // open UnixFiles on this inode
  int lockCount;              // POSIX locks held by this process (+1 for processLock)
  UnixDeferredFd* deferred;   // descriptors waiting for the last lock to go
  void* shmNode;              // UnixShmSegment of this inode, or null
  UnixInode* next;
  UnixInode* prev;
};

struct UnixFile {
  const zorbel3_file_methods* pMethods;  // the zorbel3_file header
  zorbel3_vfs* vfs;
  UnixInode* inode;          // null for files that do not lock
  int fd;                    // -1 when closed
  unsigned char lockLevel;   // level held through this record
  uint16_t ctrlFlags;        // kUnix* bits
  int lastErrno;             // saved for ZORBEL_FCNTL_LAST_ERRNO
  char* lockPath;            // "unix-dotfile": the lock directory
  void* shm;                 // UnixShm of this connection, or null
  const char* path;          // as given to open; null for a temporary file
  UnixDeferredFd* deferred;  // pre-allocated deferred-close record (main databases)
  int chunkSize;             // grow and truncate in multiples of this; 0 = none
  int mmapRefs;              // fetched pages not yet returned
  int64_t mmapSize;          // bytes usable through the map
  int64_t mmapSizeActual;    // bytes actually mapped
  int64_t mmapSizeMax;       // the map limit
  void* mapAddress;          // start of the map, or null
  int64_t filePos;           // the descriptor's offset after our last read or write; -1 unknown
};

// One replaceable system call.
struct UnixSyscall {
  const char* name;
  zorbel3_syscall_ptr current;
  zorbel3_syscall_ptr saved;  // default, saved the first time the entry is set
  bool isSaved;               // `saved` holds the default (which may be null)
};

inline constexpr int kSyscallCount = 28;
extern UnixSyscall aSyscall[kSyscallCount];

// Indexes of aSyscall.
enum class Sys : int {
  kOpen = 0,
  kClose,
  kAccess,
  kGetcwd,
  kStat,
  kFstat,
  kFtruncate,
  kFcntl,
  kRead,
  kPread,
  kPread64,
  kWrite,
  kPwrite,
  kPwrite64,
  kFchmod,
  kFallocate,
  kUnlink,
  kOpenDirectory,
  kMkdir,
  kRmdir,
  kFchown,
  kGeteuid,
  kMmap,
  kMunmap,
  kMremap,
  kGetpagesize,
  kReadlink,
  kLstat,
};
static_assert(static_cast<int>(Sys::kLstat) == kSyscallCount - 1, "one index per entry");

template <typename Fn>
inline Fn syscallOf(Sys which) {
  return reinterpret_cast<Fn>(aSyscall[static_cast<int>(which)].current);
}

// True while "read" and "write" are the functions the table started with,
// whose effect on the descriptor's offset is known.
inline bool osReadWriteAreDefault() {
  const UnixSyscall& read = aSyscall[static_cast<int>(Sys::kRead)];
  const UnixSyscall& write = aSyscall[static_cast<int>(Sys::kWrite)];
  return (!read.isSaved || read.current == read.saved) &&
         (!write.isSaved || write.current == write.saved);
}

inline int osOpen(const char* path, int flags, int mode) {
  return syscallOf<int (*)(const char*, int, int)>(Sys::kOpen)(path, flags, mode);
}
inline int osClose(int fd) { return syscallOf<int (*)(int)>(Sys::kClose)(fd); }
inline int osAccess(const char* path, int mode) {
  return syscallOf<int (*)(const char*, int)>(Sys::kAccess)(path, mode);
}
inline char* osGetcwd(char* buffer, size_t size) {
  return syscallOf<char* (*)(char*, size_t)>(Sys::kGetcwd)(buffer, size);
}
inline int osStat(const char* path, struct stat* info) {
  return syscallOf<int (*)(const char*, struct stat*)>(Sys::kStat)(path, info);
}
inline int osFstat(int fd, struct stat* info) {
  return syscallOf<int (*)(int, struct stat*)>(Sys::kFstat)(fd, info);
}
inline int osFtruncate(int fd, off_t size) {
  return syscallOf<int (*)(int, off_t)>(Sys::kFtruncate)(fd, size);
}
inline int osFcntl(int fd, int op, struct flock* lock) {
  return syscallOf<int (*)(int, int, ...)>(Sys::kFcntl)(fd, op, lock);
}
inline ssize_t osRead(int fd, void* buffer, size_t count) {
  return syscallOf<ssize_t (*)(int, void*, size_t)>(Sys::kRead)(fd, buffer, count);
}
inline ssize_t osWrite(int fd, const void* buffer, size_t count) {
  return syscallOf<ssize_t (*)(int, const void*, size_t)>(Sys::kWrite)(fd, buffer, count);
}
inline int osFchmod(int fd, mode_t mode) {
  return syscallOf<int (*)(int, mode_t)>(Sys::kFchmod)(fd, mode);
}
inline int osUnlink(const char* path) {
  return syscallOf<int (*)(const char*)>(Sys::kUnlink)(path);
}
inline int osOpenDirectory(const char* path, int* fd) {
  return syscallOf<int (*)(const char*, int*)>(Sys::kOpenDirectory)(path, fd);
}
inline int osMkdir(const char* path, mode_t mode) {
  return syscallOf<int (*)(const char*, mode_t)>(Sys::kMkdir)(path, mode);
}
inline int osRmdir(const char* path) { return syscallOf<int (*)(const char*)>(Sys::kRmdir)(path); }
inline int osFchown(int fd, uid_t owner, gid_t group) {
  return syscallOf<int (*)(int, uid_t, gid_t)>(Sys::kFchown)(fd, owner, group);
}
inline uid_t osGeteuid() { return syscallOf<uid_t (*)()>(Sys::kGeteuid)(); }
inline int osGetpagesize() { return syscallOf<int (*)()>(Sys::kGetpagesize)(); }
inline ssize_t osReadlink(const char* path, char* buffer, size_t size) {
  return syscallOf<ssize_t (*)(const char*, char*, size_t)>(Sys::kReadlink)(path, buffer, size);
}
inline int osLstat(const char* path, struct stat* info) {
  return syscallOf<int (*)(const char*, struct stat*)>(Sys::kLstat)(path, info);
}

// The static mutex guarding inodeList, every inode record, the deferred lists
// and the loader's error text (null when core mutexes are off).
inline zorbel3_mutex* unixMutex() { return zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_VFS1); }

// The process-wide list of inode records (guarded by unixMutex()).
extern UnixInode* inodeList;

// Reports a failed system call `call` on `path` as
// "os_unix:<line>: (<errno>) <call>(<path>) - " with result code `code`, and
// returns `code`.
int unixLogErrorAtLine(int code, const char* call, const char* path, int line);
#define ZORBEL_UNIX_LOG_ERROR(code, call, path) \
  ::zorbel::unixLogErrorAtLine((code), (call), (path), __LINE__)

// Reports an open failure of system call `call` on `path`: first the
// "cannot open file" report every ZORBEL_CANTOPEN gets, then the failed call.
// Returns ZORBEL_CANTOPEN.
int unixCantOpen(const char* call, const char* path,
                 std::source_location where = std::source_location::current());

// Opens `path` with `flags` | O_CLOEXEC and `mode` (0 means 0644), retrying
// after signals and never returning descriptors 0, 1 or 2. Returns the
// descriptor or -1 (errno set).
int robustOpen(const char* path, int flags, mode_t mode);
// Closes `fd`, logging (never returning) a failure against `file`'s path.
void robustClose(const UnixFile* file, int fd, int line);
// ftruncate retried after signals.
int robustFtruncate(int fd, int64_t size);
// Opens the directory that holds `path` read-only into *fd. Returns ZORBEL_OK
// or ZORBEL_CANTOPEN (logged). This is the default of the "openDirectory" entry.
int openDirectory(const char* path, int* fd);

// Maps a failed lock call's errno to a result code: contention gives
// ZORBEL_BUSY, EPERM gives ZORBEL_PERM, anything else `ioerr`.
int lockErrorFromErrno(int error, int ioerr);

// Writes a temporary file name of at most `size` bytes (including the
// terminator) into `buffer`. Returns ZORBEL_OK, ZORBEL_IOERR_GETTEMPPATH when no
// directory is usable, or ZORBEL_ERROR when the name does not fit or no free
// name was found.
[[nodiscard]] int unixGetTempname(int size, char* buffer);
// Sets `*directory` to a copy of the temporary directory that would be used
// now (from the global allocator; the caller frees it), or to null when no
// candidate is usable. Returns ZORBEL_OK, or ZORBEL_NOMEM with `*directory`
// null.
[[nodiscard]] int unixTempFileDir(char** directory);

// Releases `file`'s reference to its inode record (under unixMutex()); at the
// last reference closes the deferred descriptors and frees the record.
void releaseInode(UnixFile* file);
// Finds or creates the inode record for `file`'s descriptor and takes a reference.
// Requires unixMutex(). Returns ZORBEL_OK, ZORBEL_IOERR (fstat failed; errno saved)
// or ZORBEL_NOMEM.
[[nodiscard]] int findInode(UnixFile* file);
// Closes every deferred descriptor of `file`'s inode. Requires unixMutex().
void closePendingFds(UnixFile* file);
// Checks that the file is still what its name says; logs warnings only.
void verifyDbFile(UnixFile* file);
// Common close: drops the map, closes the descriptor, frees the deferred-close
// record if still owned and zeroes the record. Returns ZORBEL_OK.
int closeUnixFile(zorbel3_file* file);

// File methods shared by the three method records.
int unixClose(zorbel3_file* file);
int unixRead(zorbel3_file* file, void* buffer, int amount, zorbel3_int64 offset);
int unixWrite(zorbel3_file* file, const void* data, int amount, zorbel3_int64 offset);
int unixTruncate(zorbel3_file* file, zorbel3_int64 size);
int unixSync(zorbel3_file* file, int flags);
int unixFileSize(zorbel3_file* file, zorbel3_int64* size);
int unixFileControl(zorbel3_file* file, int op, void* arg);
int unixSectorSize(zorbel3_file* file);
int unixDeviceCharacteristics(zorbel3_file* file);

int unixLock(zorbel3_file* file, int level);
int unixUnlock(zorbel3_file* file, int level);
int unixCheckReservedLock(zorbel3_file* file, int* result);

int nolockClose(zorbel3_file* file);
int nolockLock(zorbel3_file* file, int level);
int nolockUnlock(zorbel3_file* file, int level);
int nolockCheckReservedLock(zorbel3_file* file, int* result);

int dotlockClose(zorbel3_file* file);
int dotlockLock(zorbel3_file* file, int level);
int dotlockUnlock(zorbel3_file* file, int level);
int dotlockCheckReservedLock(zorbel3_file* file, int* result);

// Shared memory and memory mapping.
int unixShmMap(zorbel3_file* file, int region, int regionSize, int extend, void volatile** pointer);
int unixShmLock(zorbel3_file* file, int offset, int count, int flags);
void unixShmBarrier(zorbel3_file* file);
int unixShmUnmap(zorbel3_file* file, int deleteFlag);
int unixFetch(zorbel3_file* file, zorbel3_int64 offset, int amount, void** pointer);
int unixUnfetch(zorbel3_file* file, zorbel3_int64 offset, void* pointer);
// Drops `file`'s memory map, if any.
void unixUnmapfile(UnixFile* file);
// Maps `file` to `size` bytes (-1: its current size), capped by the map
// limit; does nothing while fetched pages are outstanding. A failure to map
// is logged and switches mapping off for the file. Returns ZORBEL_OK, or
// ZORBEL_IOERR_FSTAT when the size cannot be read.
int unixMapfile(UnixFile* file, int64_t size);

// VFS operations.
int unixOpen(zorbel3_vfs* vfs, const char* name, zorbel3_file* file, int flags, int* outFlags);
int unixDelete(zorbel3_vfs* vfs, const char* name, int syncDir);
int unixAccess(zorbel3_vfs* vfs, const char* name, int kind, int* result);
int unixFullPathname(zorbel3_vfs* vfs, const char* name, int outSize, char* out);
void* unixDlOpen(zorbel3_vfs* vfs, const char* path);
void unixDlError(zorbel3_vfs* vfs, int bufferSize, char* buffer);
void (*unixDlSym(zorbel3_vfs* vfs, void* library, const char* symbol))(void);
void unixDlClose(zorbel3_vfs* vfs, void* library);
int unixRandomness(zorbel3_vfs* vfs, int count, char* buffer);
int unixSleep(zorbel3_vfs* vfs, int microseconds);
int unixCurrentTime(zorbel3_vfs* vfs, double* julianDay);
int unixGetLastError(zorbel3_vfs* vfs, int bufferSize, char* buffer);
int unixCurrentTimeInt64(zorbel3_vfs* vfs, zorbel3_int64* milliseconds);
int unixSetSystemCall(zorbel3_vfs* vfs, const char* name, zorbel3_syscall_ptr function);
zorbel3_syscall_ptr unixGetSystemCall(zorbel3_vfs* vfs, const char* name);
const char* unixNextSystemCall(zorbel3_vfs* vfs, const char* name);

// The process that last drew random bytes or opened a file; a forked child
// notices it is someone else and re-keys the generator.
extern pid_t randomnessPid;

// Method records and the finder that picks one for a new main database file.
extern const zorbel3_file_methods posixIoMethods;
extern const zorbel3_file_methods nolockIoMethods;
extern const zorbel3_file_methods dotlockIoMethods;
using IoFinder = const zorbel3_file_methods* (*)(const char* path, UnixFile* file);

// The four Unix VFS records, in registration order ("unix", "unix-none",
// "unix-dotfile", "unix-excl"); 0 <= index < kUnixVfsCount.
inline constexpr int kUnixVfsCount = 4;
zorbel3_vfs* unixVfsRecord(int index);

}  // namespace zorbel
