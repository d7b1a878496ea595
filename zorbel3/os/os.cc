// The VFS registry: the process-wide list `vfsList` whose head is the default
// VFS, its three public functions, and the OS layer's start and end, which
// register the four Unix VFS records.
//
// The list is guarded by the static master mutex. Registering never copies a
// record: the caller keeps it alive for as long as it is registered or used.
#include "zorbel3/os/os.h"

#include <cstring>

#include "zorbel3/core/mutex.h"
#include "zorbel3/os/os_unix_int.h"

namespace {

zorbel3_vfs* vfsList = nullptr;

zorbel3_mutex* masterMutex() { return zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_MASTER); }

// Initialises the library (which registers the built-in VFSes through
// zorbel3_os_init). Inside initialisation this returns at once.
int initializeForRegistry() { return zorbel3_initialize(); }

// Removes `vfs` from the list if it is there. Requires the master mutex.
void vfsUnlink(zorbel3_vfs* vfs) {
  if (vfs == nullptr || vfsList == nullptr) return;
  if (vfsList == vfs) {
    vfsList = vfs->pNext;
    return;
  }
  for (zorbel3_vfs* item = vfsList; item->pNext != nullptr; item = item->pNext) {
    if (item->pNext == vfs) {
      item->pNext = vfs->pNext;
      return;
    }
  }
}

}  // namespace

extern "C" zorbel3_vfs* zorbel3_vfs_find(const char* name) {
  if (initializeForRegistry() != ZORBEL_OK) return nullptr;
  zorbel::MutexGuard guard(masterMutex());
  zorbel3_vfs* vfs = vfsList;
  if (name == nullptr) return vfs;
  for (; vfs != nullptr; vfs = vfs->pNext) {
    if (vfs->zName != nullptr && std::strcmp(name, vfs->zName) == 0) return vfs;
  }
  return nullptr;
}

extern "C" int zorbel3_vfs_register(zorbel3_vfs* vfs, int makeDefault) {
  int rc = initializeForRegistry();
  if (rc != ZORBEL_OK) return rc;
  if (vfs == nullptr) return ZORBEL_MISUSE;
  zorbel::MutexGuard guard(masterMutex());
  vfsUnlink(vfs);
  if (makeDefault != 0 || vfsList == nullptr) {
    vfs->pNext = vfsList;
    vfsList = vfs;
  } else {
    vfs->pNext = vfsList->pNext;
    vfsList->pNext = vfs;
  }
  return ZORBEL_OK;
}

extern "C" int zorbel3_vfs_unregister(zorbel3_vfs* vfs) {
  zorbel::MutexGuard guard(masterMutex());
  vfsUnlink(vfs);
  return ZORBEL_OK;
}

extern "C" int zorbel3_os_init(void) {
  for (int i = 0; i < zorbel::kUnixVfsCount; i++) {
    // Registering fails only when initialisation does; say so rather than
    // start without the built-in VFSes.
    int rc = zorbel3_vfs_register(zorbel::unixVfsRecord(i), i == 0 ? 1 : 0);
    if (rc != ZORBEL_OK) return rc;
  }
  return ZORBEL_OK;
}

extern "C" int zorbel3_os_end(void) { return ZORBEL_OK; }
