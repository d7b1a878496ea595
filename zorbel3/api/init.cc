// Library start and stop: zorbel3_initialize and zorbel3_shutdown.
//
// Initialisation runs in three stages, each remembered by a done-flag in the
// configuration record so that a failed stage is retried by the next call: the
// mutex layer, the allocator (both under the static master mutex), then, under
// a recursive init mutex that lives only while some thread is initialising,
// the function registry, the page cache, the VFSes and the page-cache memory
// pool. The recursive mutex and the inProgress flag let code run by
// initialisation call zorbel3_initialize again from the same thread: the
// nested call finds inProgress set and returns at once.
//
// isInit is read without a lock by every public entry point, so it is written
// last, with release order, once everything it promises is in place.
#include <atomic>

#include "zorbel3/api/api.h"
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/func.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/func/func.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/zorbel3.h"

// The temporary-file and data directories (PRAGMA temp_store_directory); reset
// by zorbel3_shutdown.
extern "C" {
char* zorbel3_temp_directory = nullptr;
char* zorbel3_data_directory = nullptr;
}

namespace {

std::atomic_ref<int> isInitFlag() { return std::atomic_ref<int>(zorbel3Config.isInit); }

// Stage 1 and 2 under the master mutex: the allocator and the init mutex.
int initAllocatorAndInitMutex() {
  zorbel::MutexGuard master(zorbel3Config.coreMutex ? zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_MASTER)
                                                    : nullptr);
  zorbel3Config.mutexInitDone = 1;
  if (!zorbel3Config.mallocInitDone) {
    if (int rc = zorbel3MallocInit(); rc != ZORBEL_OK) return rc;
  }
  zorbel3Config.mallocInitDone = 1;
  if (zorbel3Config.initMutex == nullptr) {
    zorbel3Config.initMutex = zorbel3MutexAlloc(ZORBEL_MUTEX_RECURSIVE);
    if (zorbel3Config.coreMutex && zorbel3Config.initMutex == nullptr) return ZORBEL_NOMEM;
  }
  zorbel3Config.initMutexRefs++;
  return ZORBEL_OK;
}

// Drops this thread's reference to the init mutex; the last user frees it.
void releaseInitMutex() {
  zorbel::MutexGuard master(zorbel3Config.coreMutex ? zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_MASTER)
                                                    : nullptr);
  zorbel3Config.initMutexRefs--;
  if (zorbel3Config.initMutexRefs <= 0) {
    zorbel3MutexFree(zorbel3Config.initMutex);
    zorbel3Config.initMutex = nullptr;
    zorbel3Config.initMutexRefs = 0;
  }
}

// Stage 3, under the init mutex.
int initRegistriesAndStorage() {
  zorbel3BuiltinFunctionsReset();
  zorbel3RegisterAlterFunctions();
  zorbel3RegisterDateTimeFunctions();
  zorbel3RegisterCoreFunctions();
  if (!zorbel3Config.pageCacheInitDone) {
    if (int rc = zorbel3PcacheInitialize(); rc != ZORBEL_OK) return rc;
  }
  zorbel3Config.pageCacheInitDone = 1;

  // The allocator must work before anything is built on it.
  void* probe = zorbel3Malloc(10);
  if (probe == nullptr) return ZORBEL_NOMEM;
  zorbel3_free(probe);

  if (int rc = zorbel3_os_init(); rc != ZORBEL_OK) return rc;
  zorbel3PCacheBufferSetup(zorbel3Config.pageCacheBuffer, zorbel3Config.pageCacheSlotSize,
                           zorbel3Config.pageCacheSlotCount);
  return ZORBEL_OK;
}

}  // namespace

int zorbel3IsInitialized() { return isInitFlag().load(std::memory_order_acquire); }

extern "C" int zorbel3_initialize(void) {
  if (zorbel3IsInitialized()) return ZORBEL_OK;

  if (int rc = zorbel3MutexInit(); rc != ZORBEL_OK) return rc;
  if (int rc = initAllocatorAndInitMutex(); rc != ZORBEL_OK) return rc;

  int rc = ZORBEL_OK;
  {
    zorbel::MutexGuard init(zorbel3Config.initMutex);
    if (!zorbel3Config.isInit && !zorbel3Config.inProgress) {
      zorbel3Config.inProgress = 1;
      rc = initRegistriesAndStorage();
      if (rc == ZORBEL_OK) isInitFlag().store(1, std::memory_order_release);
      zorbel3Config.inProgress = 0;
    }
  }
  releaseInitMutex();
  return rc;
}

extern "C" int zorbel3_shutdown(void) {
  if (zorbel3IsInitialized()) {
    zorbel3_reset_auto_extension();
    isInitFlag().store(0, std::memory_order_release);
  }
  if (zorbel3Config.pageCacheInitDone) {
    zorbel3PcacheShutdown();
    zorbel3Config.pageCacheInitDone = 0;
  }
  if (zorbel3Config.mallocInitDone) {
    // The directories hold engine memory (PRAGMA temp_store_directory sets
    // them with zorbel3_mprintf); they are given back while the allocator still
    // runs rather than only forgotten, which would leak them at every restart.
    zorbel3_free(zorbel3_data_directory);
    zorbel3_data_directory = nullptr;
    zorbel3_free(zorbel3_temp_directory);
    zorbel3_temp_directory = nullptr;
    zorbel3MallocEnd();
    zorbel3Config.mallocInitDone = 0;
  }
  if (zorbel3Config.mutexInitDone) {
    zorbel::ignoreResult(zorbel3MutexEnd());  // shutdown always succeeds
    zorbel3Config.mutexInitDone = 0;
  }
  return ZORBEL_OK;
}

// Kept for old extensions, which call it when a thread ends: the library keeps
// no per-thread state, so there is nothing to release.
extern "C" void zorbel3_thread_cleanup(void) {}
