// Shared memory and memory mapping of Unix files.
//
// TODO: shared memory for WAL mode (the "-shm" index with its eight lock
// slots) and memory-mapped page reads are not built yet. Until they are, a
// shared-memory map fails with ZORBEL_IOERR_SHMOPEN through the ordinary error
// path (so WAL mode cannot be entered with shared memory), and fetching a page
// always hands back null, which tells the caller to read the page through
// unixRead, exactly as when mapping is switched off.
#include <atomic>

#include "zorbel3/os/os_unix_int.h"

namespace zorbel {

int unixShmMap(zorbel3_file* /*handle*/, int /*region*/, int /*regionSize*/, int /*extend*/,
               void volatile** pointer) {
  *pointer = nullptr;
  return ZORBEL_IOERR_SHMOPEN;
}

int unixShmLock(zorbel3_file* /*handle*/, int /*offset*/, int /*count*/, int /*flags*/) {
  return ZORBEL_IOERR_SHMOPEN;
}

void unixShmBarrier(zorbel3_file* /*handle*/) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  MutexGuard guard(unixMutex());
}

int unixShmUnmap(zorbel3_file* /*handle*/, int /*deleteFlag*/) { return ZORBEL_OK; }

int unixFetch(zorbel3_file* /*handle*/, zorbel3_int64 /*offset*/, int /*amount*/, void** pointer) {
  *pointer = nullptr;
  return ZORBEL_OK;
}

int unixUnfetch(zorbel3_file* /*handle*/, zorbel3_int64 /*offset*/, void* /*pointer*/) {
  return ZORBEL_OK;
}

void unixUnmapfile(UnixFile* file) {
  file->mapAddress = nullptr;
  file->mmapSize = 0;
  file->mmapSizeActual = 0;
}

}  // namespace zorbel
