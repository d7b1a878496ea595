// The four Unix VFS records ("unix", "unix-none", "unix-dotfile",
// "unix-excl"), their three file method records and the finders that choose a
// method record for a newly opened main database file.
//
// The records share every VFS slot and differ only in name and finder; the
// finder is reached through pAppData, which holds the address of a pointer to
// it. Files that are not main databases never lock and always get the
// lock-free methods.
#include "zorbel3/os/os_unix_int.h"

namespace zorbel {

const zorbel3_file_methods posixIoMethods = {
    3,
    unixClose,
    unixRead,
    unixWrite,
    unixTruncate,
    unixSync,
    unixFileSize,
    unixLock,
    unixUnlock,
    unixCheckReservedLock,
    unixFileControl,
    unixSectorSize,
    unixDeviceCharacteristics,
    unixShmMap,
    unixShmLock,
    unixShmBarrier,
    unixShmUnmap,
    unixFetch,
    unixUnfetch,
};

const zorbel3_file_methods nolockIoMethods = {
    3,
    nolockClose,
    unixRead,
    unixWrite,
    unixTruncate,
    unixSync,
    unixFileSize,
    nolockLock,
    nolockUnlock,
    nolockCheckReservedLock,
    unixFileControl,
    unixSectorSize,
    unixDeviceCharacteristics,
    nullptr,
    unixShmLock,
    unixShmBarrier,
    unixShmUnmap,
    unixFetch,
    unixUnfetch,
};

// Version 1: the slots past the twelfth are filled but callers must not use them.
const zorbel3_file_methods dotlockIoMethods = {
    1,
    dotlockClose,
    unixRead,
    unixWrite,
    unixTruncate,
    unixSync,
    unixFileSize,
    dotlockLock,
    dotlockUnlock,
    dotlockCheckReservedLock,
    unixFileControl,
    unixSectorSize,
    unixDeviceCharacteristics,
    nullptr,
    unixShmLock,
    unixShmBarrier,
    unixShmUnmap,
    unixFetch,
    unixUnfetch,
};

namespace {

const zorbel3_file_methods* posixIoFinderImpl(const char* /*path*/, UnixFile* /*file*/) {
  return &posixIoMethods;
}
const zorbel3_file_methods* nolockIoFinderImpl(const char* /*path*/, UnixFile* /*file*/) {
  return &nolockIoMethods;
}
const zorbel3_file_methods* dotlockIoFinderImpl(const char* path, UnixFile* /*file*/) {
  // A lock directory needs a name to be derived from.
  return path != nullptr ? &dotlockIoMethods : &nolockIoMethods;
}

const IoFinder posixIoFinder = posixIoFinderImpl;
const IoFinder nolockIoFinder = nolockIoFinderImpl;
const IoFinder dotlockIoFinder = dotlockIoFinderImpl;

constexpr zorbel3_vfs unixVfs(const char* name, const IoFinder* finder) {
  return zorbel3_vfs{
      3,
      static_cast<int>(sizeof(UnixFile)),
      kUnixMaxPathname,
      nullptr,
      name,
      const_cast<IoFinder*>(finder),
      unixOpen,
      unixDelete,
      unixAccess,
      unixFullPathname,
      unixDlOpen,
      unixDlError,
      unixDlSym,
      unixDlClose,
      unixRandomness,
      unixSleep,
      unixCurrentTime,
      unixGetLastError,
      unixCurrentTimeInt64,
      unixSetSystemCall,
      unixGetSystemCall,
      unixNextSystemCall,
  };
}

// Registered in this order: the first becomes the default, each later one goes
// directly behind the head.
zorbel3_vfs unixVfsRecords[kUnixVfsCount] = {
    unixVfs("unix", &posixIoFinder),
    unixVfs("unix-none", &nolockIoFinder),
    unixVfs("unix-dotfile", &dotlockIoFinder),
    unixVfs("unix-excl", &posixIoFinder),
};

}  // namespace

zorbel3_vfs* unixVfsRecord(int index) { return &unixVfsRecords[index]; }

}  // namespace zorbel
