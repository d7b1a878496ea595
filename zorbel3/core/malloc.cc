// The global allocator: the default allocation methods, the counted
// zorbel3Malloc/zorbel3Realloc/zorbel3_free path, the soft heap limit, scratch
// buffers, and the public zorbel3_malloc family.
//
// With memory statistics on (the default), every request is rounded up by the
// methods' roundup, counted under the static memory mutex and the block's
// usable size is what the counters add and subtract, so the counters are exact
// whatever the methods round to. With statistics off the methods are called
// directly, without a mutex.
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "zorbel3/core/assert.h"
#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mem_int.h"
#include "zorbel3/core/mutex.h"

namespace zorbel::mem {

// Serves heap and scratch memory through a replaceable method table in zorbel3Config.allocator,
// falling back to std::malloc with a size header when none is installed. An acquire load of
// mem0.ready leads either straight to the methods or first through ensureAllocator, so a request
// may come before zorbel3MallocInit. mem0 is the shared state: the mutex, the soft limit and its
// nearlyFull flag, and the scratch free list. Start, stop and lazy set-up exclude each other
// through lazySetupMutex, while mem0.mutex guards the counters and the free list. Scratch requests
// try a fixed slot first and then the heap.
constinit MemGlobal mem0 = {};

namespace {

// Guards the first, lazy set-up of the allocator when memory is requested
// before the library is initialised.
constinit pthread_mutex_t lazySetupMutex = PTHREAD_MUTEX_INITIALIZER;

// Bytes of the size header the default methods put before each block.
constexpr size_t kHeaderBytes = 8;

void* defaultMalloc(int bytes) {
  // Widening to size_t before adding the header keeps the sum from overflowing int. A 24-byte
  // request takes 32 bytes from std::malloc, and the caller's pointer starts 8 bytes in.
  auto* raw = static_cast<int64_t*>(std::malloc(static_cast<size_t>(bytes) + kHeaderBytes));
  if (raw == nullptr) {
    // With statistics on, this log call runs while mem0.mutex is held, because mallocWithAlarm
    // calls xMalloc under it.
    zorbel3_log(ZORBEL_NOMEM, "failed to allocate %u bytes of memory",
                static_cast<unsigned>(bytes));
    return nullptr;
  }
  raw[0] = bytes;
  return raw + 1;
}

// Steps back over the header to the pointer std::malloc returned. A null block must be filtered
// out by the caller, as zorbel3_free and zorbel3ScratchFree do.
void defaultFree(void* block) { std::free(static_cast<int64_t*>(block) - 1); }

int defaultSize(void* block) {
  if (block == nullptr) return 0;
  // The header holds the length passed to the last malloc or resize, so the result is exactly that
  // length and not what the C library may have reserved.
  return static_cast<int>(static_cast<int64_t*>(block)[-1]);
}

void* defaultRealloc(void* block, int bytes) {
  // Read before std::realloc, which may release the old block and its header; the value is needed
  // only for the failure message.
  int oldBytes = defaultSize(block);
  auto* raw = static_cast<int64_t*>(
      std::realloc(static_cast<int64_t*>(block) - 1, static_cast<size_t>(bytes) + kHeaderBytes));
  // A failed std::realloc leaves the old block and its header intact, so the caller still owns it.
  if (raw == nullptr) {
    zorbel3_log(ZORBEL_NOMEM, "failed memory resize %u to %u bytes",
                static_cast<unsigned>(oldBytes), static_cast<unsigned>(bytes));
    return nullptr;
  }
  // The header carried over from the old block still has the old length and must be rewritten, or
  // defaultSize would misreport the block.
  raw[0] = bytes;
  return raw + 1;
}

// Rounds up to a multiple of 8: 13 becomes 20 & ~7 = 16, while 16 stays 16.
int defaultRoundup(int bytes) { return (bytes + 7) & ~7; }
int defaultInit(void* /*appData*/) { return ZORBEL_OK; }
void defaultShutdown(void* /*appData*/) {}

// Lets other threads run while the heap is near the soft limit. Nothing is
// freed here: the soft limit is advisory and never fails a request.
void softLimitAlarm() {
  // Requires mem0.mutex held, and it is held again on return. Other threads may change the
  // counters and the free list in between, so values read from them before the call can be stale.
  zorbel3MutexLeave(mem0.mutex);
  zorbel3MutexEnter(mem0.mutex);
}

void setUpScratch() {
  GlobalConfig& config = zorbel3Config;
  // An area with slots under 100 bytes, or with no slots, is treated as absent, and the else
  // branch then clears its settings.
  if (config.scratchBuffer != nullptr && config.scratchSlotSize >= 100 &&
      config.scratchSlotCount >= 1) {
    // Rounding down keeps slots at multiples of 8 from the buffer start: 100 becomes 96. The
    // reduced size is stored back because zorbel3ScratchMalloc compares requests against it.
    int slotBytes = config.scratchSlotSize & ~7;
    config.scratchSlotSize = slotBytes;
    auto* bytes = static_cast<char*>(config.scratchBuffer);
    // Link in address order so the first request gets the lowest slot.
    ScratchSlot* next = nullptr;
    for (int i = config.scratchSlotCount - 1; i >= 0; i--) {
      auto* slot = reinterpret_cast<ScratchSlot*>(bytes + static_cast<size_t>(i) * slotBytes);
      slot->next = next;
      next = slot;
    }
    mem0.scratchFree = next;
    mem0.scratchFreeCount = config.scratchSlotCount;
    mem0.scratchStart = bytes;
    mem0.scratchEnd = bytes + static_cast<size_t>(slotBytes) * config.scratchSlotCount;
  } else {
    // With both bounds null, the range test in zorbel3ScratchFree matches no block, so every
    // scratch block is returned to the allocator.
    mem0.scratchStart = nullptr;
    mem0.scratchEnd = nullptr;
    mem0.scratchFree = nullptr;
    mem0.scratchFreeCount = 0;
    config.scratchBuffer = nullptr;
    config.scratchSlotSize = 0;
    config.scratchSlotCount = 0;
  }
}

// Counted allocation. Requires: mem0.mutex held.
void* mallocWithAlarm(uint64_t bytes) {
  const zorbel3_mem_methods& methods = zorbel3Config.allocator;
  int fullBytes = methods.xRoundup(static_cast<int>(bytes));
  // Records the size as asked for, before rounding, whereas MEMORY_USED below counts usable sizes.
  zorbel3StatusHighwater(ZORBEL_STATUS_MALLOC_SIZE, static_cast<zorbel3_int64>(bytes));
  if (mem0.softLimit > 0) {
    // Tests whether this request would reach the limit. With a limit of 1000 and a 20-byte request
    // rounded to 24 by the default methods, the alarm goes off from 976 bytes in use.
    if (zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED) >= mem0.softLimit - fullBytes) {
      mem0.nearlyFull = 1;
      softLimitAlarm();
    } else {
      mem0.nearlyFull = 0;
    }
  }
  // A simulated failure returns before the counters are touched, just as a real one does.
  if (injectAllocationFault()) return nullptr;
  void* block = methods.xMalloc(fullBytes);
  if (block != nullptr) {
    zorbel3StatusUp(ZORBEL_STATUS_MEMORY_USED, methods.xSize(block));
    zorbel3StatusUp(ZORBEL_STATUS_MALLOC_COUNT, 1);
  }
  return block;
}

}  // namespace

// Double-checked set-up: callers test mem0.ready without the lock, and the second test here stops
// a thread that waited on the lock from repeating the work. The release store comes last so that
// whoever sees ready set also sees the method table and the mutex. Scratch slots are not linked
// here, so until zorbel3MallocInit runs scratch requests come from the heap.
void ensureAllocator() {
  pthread_mutex_lock(&lazySetupMutex);
  if (__atomic_load_n(&mem0.ready, __ATOMIC_ACQUIRE) == 0) {
    if (zorbel3Config.allocator.xMalloc == nullptr) zorbel3MemSetDefault();
    mem0.mutex = zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_MEM);
    __atomic_store_n(&mem0.ready, 1, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&lazySetupMutex);
}

}  // namespace zorbel::mem

using zorbel::mem::ensureAllocator;
using zorbel::mem::mem0;

void zorbel3MemSetDefault() {
  static constexpr zorbel3_mem_methods kDefaultMethods = {
      zorbel::mem::defaultMalloc,   zorbel::mem::defaultFree,
      zorbel::mem::defaultRealloc,  zorbel::mem::defaultSize,
      zorbel::mem::defaultRoundup,  zorbel::mem::defaultInit,
      zorbel::mem::defaultShutdown, nullptr,
  };
  zorbel3Config.allocator = kDefaultMethods;
}

// Installs the default methods only if none are set, then prepares the scratch slots and checks
// the page-cache area before starting the allocator. A failing xInit leaves mem0.ready at 0 and
// its code is returned.
int zorbel3MallocInit() {
  pthread_mutex_lock(&zorbel::mem::lazySetupMutex);
  if (zorbel3Config.allocator.xMalloc == nullptr) zorbel3MemSetDefault();
  mem0.mutex = zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_MEM);
  zorbel::mem::setUpScratch();
  zorbel::GlobalConfig& config = zorbel3Config;
  if (config.pageCacheBuffer == nullptr || config.pageCacheSlotSize < 512 ||
      config.pageCacheSlotCount < 1) {
    // Only the buffer is dropped: without one, the page cache still reads the
    // slot count to size its first bulk allocation.
    config.pageCacheBuffer = nullptr;
    config.pageCacheSlotSize = 0;
  }
  // Called without a null test, unlike xShutdown, so an installed method table must supply xInit.
  int rc = config.allocator.xInit(config.allocator.pAppData);
  if (rc == ZORBEL_OK) {
    __atomic_store_n(&mem0.ready, 1, __ATOMIC_RELEASE);
  } else {
    mem0.ready = 0;
  }
  pthread_mutex_unlock(&zorbel::mem::lazySetupMutex);
  return rc;
}

// Clearing mem0.ready sends the next allocation back through ensureAllocator, which keeps the
// method table still in the configuration. The soft limit does not survive a stop and must be set
// again.
void zorbel3MallocEnd() {
  pthread_mutex_lock(&zorbel::mem::lazySetupMutex);
  const zorbel3_mem_methods& methods = zorbel3Config.allocator;
  if (methods.xShutdown != nullptr) methods.xShutdown(methods.pAppData);
  // The counters stay: blocks still live (a leak, or memory a caller frees
  // after shutdown) must still balance when they are freed.
  __atomic_store_n(&mem0.ready, 0, __ATOMIC_RELEASE);
  mem0.mutex = nullptr;
  mem0.softLimit = 0;
  mem0.nearlyFull = 0;
  mem0.scratchStart = nullptr;
  mem0.scratchEnd = nullptr;
  mem0.scratchFree = nullptr;
  mem0.scratchFreeCount = 0;
  pthread_mutex_unlock(&zorbel::mem::lazySetupMutex);
}

void* zorbel3Malloc(uint64_t bytes) {
  // The upper bound must stay within int, since the size is narrowed to int for the methods
  // further on.
  if (bytes == 0 || bytes > zorbel::kMaxAllocationBytes) return nullptr;
  if (__atomic_load_n(&mem0.ready, __ATOMIC_ACQUIRE) == 0) [[unlikely]] {
    ensureAllocator();
  }
  if (zorbel3Config.memStatus) {
    zorbel::MutexGuard guard(mem0.mutex);
    return zorbel::mem::mallocWithAlarm(bytes);
  }
  if (zorbel::mem::injectAllocationFault()) return nullptr;
  // Without statistics the size goes to xMalloc unrounded.
  return zorbel3Config.allocator.xMalloc(static_cast<int>(bytes));
}

void* zorbel3MallocZero(uint64_t bytes) {
  void* block = zorbel3Malloc(bytes);
  // Clears only the bytes asked for; a tail added by rounding, such as 4 bytes when 20 become 24,
  // is left as it was.
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

int zorbel3MallocSize(const void* block) {
  if (block == nullptr) return 0;
  return zorbel3Config.allocator.xSize(const_cast<void*>(block));
}

// Null means failure, with the old block still valid and owned by the caller, except when `bytes`
// is 0: then the block has been freed.
void* zorbel3Realloc(void* block, uint64_t bytes) {
  if (block == nullptr) return zorbel3Malloc(bytes);
  if (bytes == 0) {
    zorbel3_free(block);
    return nullptr;
  }
  if (bytes > zorbel::kMaxAllocationBytes) return nullptr;
  const zorbel3_mem_methods& methods = zorbel3Config.allocator;
  int oldBytes = methods.xSize(block);
  int newBytes = methods.xRoundup(static_cast<int>(bytes));
  // No work is needed when the rounded size matches. With the default methods, a 24-byte block
  // resized to 22 rounds to 24 and comes back unchanged.
  if (oldBytes == newBytes) return block;
  if (!zorbel3Config.memStatus) {
    if (zorbel::mem::injectAllocationFault()) return nullptr;
    return methods.xRealloc(block, newBytes);
  }
  zorbel::MutexGuard guard(mem0.mutex);
  zorbel3StatusHighwater(ZORBEL_STATUS_MALLOC_SIZE, static_cast<zorbel3_int64>(bytes));
  int growth = newBytes - oldBytes;
  if (growth > 0 && mem0.softLimit > 0 &&
      zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED) >= mem0.softLimit - growth) {
    zorbel::mem::softLimitAlarm();
  }
  if (zorbel::mem::injectAllocationFault()) return nullptr;
  void* moved = methods.xRealloc(block, newBytes);
  // With a soft limit set, a failed resize is tried once more after other threads have had a
  // chance to take the mutex and free memory.
  if (moved == nullptr && mem0.softLimit > 0) {
    zorbel::mem::softLimitAlarm();
    moved = methods.xRealloc(block, newBytes);
  }
  if (moved != nullptr) {
    // The block count stays the same, so only the change in usable size is booked: growing from 24
    // to 40 adds 16, and shrinking back subtracts 16.
    int delta = methods.xSize(moved) - oldBytes;
    if (delta > 0) {
      zorbel3StatusUp(ZORBEL_STATUS_MEMORY_USED, delta);
    } else {
      zorbel3StatusDown(ZORBEL_STATUS_MEMORY_USED, -delta);
    }
  }
  return moved;
}

void* zorbel3ScratchMalloc(int bytes) {
  if (__atomic_load_n(&mem0.ready, __ATOMIC_ACQUIRE) == 0) [[unlikely]] {
    ensureAllocator();
  }
  {
    // Taken even with statistics off, because the free list is shared. The scope ends before
    // zorbel3Malloc, which locks the same mutex when statistics are on.
    zorbel::MutexGuard guard(mem0.mutex);
    zorbel3StatusHighwater(ZORBEL_STATUS_SCRATCH_SIZE, bytes);
    if (mem0.scratchFree != nullptr && zorbel3Config.scratchSlotSize >= bytes) {
      zorbel::mem::ScratchSlot* slot = mem0.scratchFree;
      mem0.scratchFree = slot->next;
      mem0.scratchFreeCount--;
      zorbel3StatusUp(ZORBEL_STATUS_SCRATCH_USED, 1);
      return slot;
    }
  }
  void* block = zorbel3Malloc(bytes > 0 ? static_cast<uint64_t>(bytes) : 0);
  if (block != nullptr && zorbel3Config.memStatus) {
    zorbel::MutexGuard guard(mem0.mutex);
    // Counts the usable size and not the request, matching what zorbel3ScratchFree subtracts.
    zorbel3StatusUp(ZORBEL_STATUS_SCRATCH_OVERFLOW, zorbel3MallocSize(block));
  }
  return block;
}

void zorbel3ScratchFree(void* block) {
  if (block == nullptr) return;
  auto* bytes = static_cast<char*>(block);
  // The address alone tells a slot from a heap block. A slot goes to the front of the list, so the
  // last one freed is the next handed out.
  if (bytes >= mem0.scratchStart && bytes < mem0.scratchEnd) {
    zorbel::MutexGuard guard(mem0.mutex);
    auto* slot = static_cast<zorbel::mem::ScratchSlot*>(block);
    slot->next = mem0.scratchFree;
    mem0.scratchFree = slot;
    mem0.scratchFreeCount++;
    zorbel3StatusDown(ZORBEL_STATUS_SCRATCH_USED, 1);
    return;
  }
  if (zorbel3Config.memStatus) {
    // Does the work of zorbel3_free inline, so that all three counters change under one lock;
    // calling it here would take mem0.mutex a second time.
    zorbel::MutexGuard guard(mem0.mutex);
    int size = zorbel3MallocSize(block);
    zorbel3StatusDown(ZORBEL_STATUS_SCRATCH_OVERFLOW, size);
    zorbel3StatusDown(ZORBEL_STATUS_MEMORY_USED, size);
    zorbel3StatusDown(ZORBEL_STATUS_MALLOC_COUNT, 1);
    zorbel::mem::poisonFreed(block, size);
    zorbel3Config.allocator.xFree(block);
  } else {
    zorbel::mem::poisonFreed(block, zorbel3MallocSize(block));
    zorbel3Config.allocator.xFree(block);
  }
}

// ---------------------------------------------------------------------------
// Public interface

extern "C" void* zorbel3_malloc(int size) {
  if (zorbel3_initialize() != ZORBEL_OK) return nullptr;
  return size > 0 ? zorbel3Malloc(static_cast<uint64_t>(size)) : nullptr;
}

extern "C" void* zorbel3_malloc64(zorbel3_uint64 size) {
  if (zorbel3_initialize() != ZORBEL_OK) return nullptr;
  return zorbel3Malloc(size);
}

extern "C" void* zorbel3_realloc(void* block, int size) {
  if (zorbel3_initialize() != ZORBEL_OK) return nullptr;
  // A negative size counts as 0, so it frees the block and returns null.
  return zorbel3Realloc(block, size < 0 ? 0 : static_cast<uint64_t>(size));
}

extern "C" void* zorbel3_realloc64(void* block, zorbel3_uint64 size) {
  if (zorbel3_initialize() != ZORBEL_OK) return nullptr;
  return zorbel3Realloc(block, size);
}

extern "C" void zorbel3_free(void* block) {
  if (block == nullptr) return;
  const zorbel3_mem_methods& methods = zorbel3Config.allocator;
  // The statistics setting must be the same when a block is allocated and when it is freed, or the
  // counters no longer balance.
  if (zorbel3Config.memStatus) {
    zorbel::MutexGuard guard(mem0.mutex);
    // The size must be read before xFree, since the default methods keep it in the block's own
    // header.
    int size = methods.xSize(block);
    zorbel3StatusDown(ZORBEL_STATUS_MEMORY_USED, size);
    zorbel3StatusDown(ZORBEL_STATUS_MALLOC_COUNT, 1);
    zorbel::mem::poisonFreed(block, size);
    methods.xFree(block);
  } else {
    zorbel::mem::poisonFreed(block, methods.xSize(block));
    methods.xFree(block);
  }
}

extern "C" zorbel3_uint64 zorbel3_msize(void* block) {
  return block != nullptr ? static_cast<zorbel3_uint64>(zorbel3MallocSize(block)) : 0;
}

// With statistics off, heap allocations are not counted, so the value does not follow them.
extern "C" zorbel3_int64 zorbel3_memory_used(void) {
  zorbel3_int64 current = 0;
  zorbel3_int64 highwater = 0;
  zorbel::ignoreResult(  // op 0 is always valid
      zorbel3_status64(ZORBEL_STATUS_MEMORY_USED, &current, &highwater, 0));
  return current;
}

extern "C" zorbel3_int64 zorbel3_memory_highwater(int reset) {
  zorbel3_int64 current = 0;
  zorbel3_int64 highwater = 0;
  zorbel::ignoreResult(  // op 0 is always valid
      zorbel3_status64(ZORBEL_STATUS_MEMORY_USED, &current, &highwater, reset));
  return highwater;
}

extern "C" zorbel3_int64 zorbel3_soft_heap_limit64(zorbel3_int64 limit) {
  if (zorbel3_initialize() != ZORBEL_OK) return -1;
  if (__atomic_load_n(&mem0.ready, __ATOMIC_ACQUIRE) == 0) ensureAllocator();
  zorbel::MutexGuard guard(mem0.mutex);
  zorbel3_int64 prior = mem0.softLimit;
  // A negative limit only queries the current one. Zero is stored and switches the limit off, as
  // the checks require a value above 0.
  if (limit < 0) return prior;
  mem0.softLimit = limit;
  // Updated at once instead of at the next allocation: setting a limit of 800 with 900 bytes in
  // use raises the flag immediately.
  mem0.nearlyFull = limit > 0 && zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED) >= limit;
  return prior;
}

extern "C" void zorbel3_soft_heap_limit(int limit) {
  // Here a negative limit becomes 0 and so removes the limit, whereas zorbel3_soft_heap_limit64
  // treats it as a query.
  zorbel::ignoreResult(zorbel3_soft_heap_limit64(limit < 0 ? 0 : limit));  // the prior limit
}

extern "C" int zorbel3_release_memory(int /*nBytes*/) { return 0; }

// Read without the mutex, so the answer is a hint. It reflects the latest counted allocation or
// limit change; zorbel3Realloc does not update the flag.
bool zorbel3HeapNearlyFull() { return zorbel::mem::mem0.nearlyFull != 0; }

// Accepts its arguments and ignores them: the callback is never called, and the result is 0
// whatever is passed.
extern "C" int zorbel3_memory_alarm(void (* /*callback*/)(void* arg, zorbel3_int64 used, int size),
                                    void* /*arg*/, zorbel3_int64 /*threshold*/) {
  return 0;
}
