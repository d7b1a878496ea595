// Allocator state shared by the files of the memory layer (malloc.cc,
// lookaside.cc, mem_status.cc, fault.cc). Not for use outside core/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zorbel3/zorbel3.h"

namespace zorbel::mem {

// One free scratch slot; the free list runs through the first bytes.
struct ScratchSlot {
  ScratchSlot* next;
};

// Global allocator state (`mem0`). The mutex guards the soft limit, the
// nearly-full flag and the scratch free list; the rest is set up once.
struct MemGlobal {
  int ready;                 // methods installed and mutex chosen (atomic access)
  zorbel3_mutex* mutex;      // the static memory mutex, null without core mutexes
  zorbel3_int64 softLimit;   // 0 = none
  int nearlyFull;            // usage reached the soft limit at the last request
  char* scratchStart;        // the scratch area, null when disabled
  char* scratchEnd;          // one past its last slot
  ScratchSlot* scratchFree;  // free scratch slots
  int scratchFreeCount;
};

extern constinit MemGlobal mem0;

// Installs the default methods (if none) and chooses the mutex when memory is
// requested before the library is initialised.
void ensureAllocator();

// Counts one allocation attempt; true when fault injection says it must fail.
bool injectAllocationFault();

// Debug builds overwrite freed memory so that a use after free reads garbage
// that tests notice, instead of the old, still plausible contents.
inline void poisonFreed(void* block, int bytes) {
#if defined(ZORBEL_DEBUG) && ZORBEL_DEBUG
  if (block != nullptr && bytes > 0) std::memset(block, 0xA5, static_cast<size_t>(bytes));
#else
  static_cast<void>(block);
  static_cast<void>(bytes);
#endif
}

}  // namespace zorbel::mem
