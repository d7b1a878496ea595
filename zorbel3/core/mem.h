// The engine allocator: the global counted allocator, the connection-aware
// allocator with its lookaside pool, scratch buffers, usage counters, the soft
// heap limit, the sticky out-of-memory fault and the fault-injection hooks.
//
// Every byte of engine memory comes from here. The global allocator calls the
// allocation methods of the configuration record (zorbel3Config.allocator) and,
// with memory statistics on, keeps exact counters: after any sequence of
// allocations and frees that returns every block, the "bytes in use" and "live
// allocations" counters are back where they started.
//
// A connection-aware call takes the connection (or null for the global
// allocator). Small requests are served from the connection's lookaside pool,
// a fixed set of equal slots where allocation and free are a pointer swap. A
// failed allocation through a connection raises its sticky out-of-memory fault
// (unless benign failures are expected), which the public interface reports as
// ZORBEL_NOMEM once and then clears.
//
// Thread rules: the global allocator is thread-safe (the counters are guarded by
// the static memory mutex when core mutexes are on). Everything that touches a
// connection's lookaside, fault state or measuring mode requires that the
// caller is the one thread using the connection (holds its mutex if it has one).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorbel3/zorbel3.h"

namespace zorbel {

// One free lookaside slot; the free list runs through the first 8 bytes of each.
struct LookasideSlot {
  LookasideSlot* next;
};

// A connection's lookaside pool and its statistics (the connection's field
// `lookaside`). Invariants: start <= every slot < end; a block p is a slot
// exactly when start <= p < end; slotsOut counts slots not on the free list;
// the pool serves requests only while disableCount is 0. A disabled pool has
// start == end == the connection's address, slotSize 0, disableCount >= 1.
struct Lookaside {
  int disableCount;         // the pool is used only when 0
  uint16_t slotSize;        // bytes per slot (a multiple of 8)
  uint8_t ownsBuffer;       // 1 when the pool's memory was allocated by setupLookaside
  int slotsOut;             // slots currently handed out
  int slotsOutMax;          // high-water mark of slotsOut
  uint32_t hits;            // requests served from the pool
  uint32_t sizeMisses;      // requests larger than a slot
  uint32_t fullMisses;      // requests that fit but found no free slot
  LookasideSlot* freeList;  // free slots, highest address first after set-up
  void* start;              // first byte of the pool
  void* end;                // one past the last slot
};

// Largest request the allocator accepts; anything above gives null without
// calling the allocation methods.
inline constexpr uint64_t kMaxAllocationBytes = 0x7FFFFEFF;

// Number of process-wide usage counters (ZORBEL_STATUS_MEMORY_USED ...
// ZORBEL_STATUS_MALLOC_COUNT).
inline constexpr int kStatusCounterCount = 10;

}  // namespace zorbel

// ---------------------------------------------------------------------------
// Allocator lifecycle (called by library initialisation and shutdown)

// Installs the default allocation methods (system malloc with an 8-byte size
// header) into zorbel3Config.allocator.
void zorbel3MemSetDefault();

// Initialises the allocator: installs the default methods when none are
// configured, allocates the memory mutex when core mutexes are on, sets up the
// scratch area (or clears its settings when they are unusable), drops an
// unusable page-cache buffer setting, and calls the methods' init.
// Requires: the mutex layer is initialised; called once per library start.
// Returns ZORBEL_OK or the init method's failure code (nothing is kept then).
[[nodiscard]] int zorbel3MallocInit();

// Calls the methods' shutdown and zeroes the allocator state (soft limit,
// scratch area, nearly-full flag). The counters are left as they are.
void zorbel3MallocEnd();

// ---------------------------------------------------------------------------
// Global allocator (no connection)

// Allocates `bytes` through the allocation methods. A size of 0 or above
// kMaxAllocationBytes gives null. With statistics on, updates counters 0, 5, 9
// and applies the soft heap limit test (which never makes a request fail).
// Returns the block (8-byte aligned, at least `bytes` usable) or null. The
// caller frees it with zorbel3_free (or zorbel3DbFree with a null connection).
[[nodiscard]] void* zorbel3Malloc(uint64_t bytes);

// zorbel3Malloc, then zeroes the requested bytes.
[[nodiscard]] void* zorbel3MallocZero(uint64_t bytes);

// Resizes `block` to `bytes`: a null block allocates; 0 frees and gives null;
// above kMaxAllocationBytes gives null and leaves the block untouched. A request
// that rounds to the block's current usable size returns the block itself.
// Returns the (possibly moved) block, or null on failure with `block` still valid
// and owned by the caller.
[[nodiscard]] void* zorbel3Realloc(void* block, uint64_t bytes);

// Usable bytes of a block from the global allocator (0 for null).
int zorbel3MallocSize(const void* block);

// True when the last counted allocation found usage at or past the soft heap
// limit (see zorbel3_soft_heap_limit64). Caches use it to recycle their own
// memory before asking for more. Read without the allocator mutex: a stale
// answer only delays that choice by one request.
bool zorbel3HeapNearlyFull();

// Large short-lived buffer: a scratch slot when one is free and big enough,
// else the general allocator. Returns null when out of memory. Freed with
// zorbel3ScratchFree only.
[[nodiscard]] void* zorbel3ScratchMalloc(int bytes);
void zorbel3ScratchFree(void* block);

// ---------------------------------------------------------------------------
// Usage counters (the `op` numbers of zorbel3_status)

// Current value of counter `op`.
zorbel3_int64 zorbel3StatusValue(int op);
// Adds `n` to / subtracts `n` from counter `op`, raising its high-water mark.
// Requires: the counter's guard (the memory mutex for 0, 3, 4, 5, 8, 9; the
// page-cache memory mutex for 1, 2, 7) is held, or core mutexes are off.
void zorbel3StatusUp(int op, zorbel3_int64 n);
void zorbel3StatusDown(int op, zorbel3_int64 n);
// Raises the high-water mark of counter `op` to `value` if below it (the
// high-water-only counters 5, 6, 7, 8). Same requirement.
void zorbel3StatusHighwater(int op, zorbel3_int64 value);
// The mutex that guards counter `op` (null when core mutexes are off).
zorbel3_mutex* zorbel3StatusMutex(int op);

// ---------------------------------------------------------------------------
// Connection-aware allocator. `db` may be null wherever it says "or null",
// meaning the global allocator. Memory from these functions is freed with
// zorbel3DbFree on the same connection.

// Allocates `bytes` for `db` (never null), from lookaside when possible. On
// failure raises the connection's out-of-memory fault and returns null.
[[nodiscard]] void* zorbel3DbMallocRawNN(zorbel3* db, uint64_t bytes);
// As zorbel3DbMallocRawNN; `db` may be null.
[[nodiscard]] void* zorbel3DbMallocRaw(zorbel3* db, uint64_t bytes);
// As zorbel3DbMallocRaw, with the requested bytes zeroed.
[[nodiscard]] void* zorbel3DbMallocZero(zorbel3* db, uint64_t bytes);

// Resizes a block of `db` (never null). A null block allocates; a lookaside
// block that still fits is returned unchanged; while the fault is raised gives
// null; a lookaside block that outgrows its slot moves to the heap. On failure
// raises the fault and returns null, leaving `block` valid and owned by the
// caller.
[[nodiscard]] void* zorbel3DbRealloc(zorbel3* db, void* block, uint64_t bytes);
// As zorbel3DbRealloc, but frees `block` when the resize fails.
[[nodiscard]] void* zorbel3DbReallocOrFree(zorbel3* db, void* block, uint64_t bytes);

// Frees a block of `db` (or null connection); a null block is ignored. In
// measuring mode only adds the block's size to *db->measureSink.
void zorbel3DbFree(zorbel3* db, void* block);
// As zorbel3DbFree for a block known to be non-null.
void zorbel3DbFreeNN(zorbel3* db, void* block);

// Usable bytes of a block of `db` (or null): the slot size for a lookaside slot.
int zorbel3DbMallocSize(zorbel3* db, const void* block);

// Copies of text in `db`'s memory (or the global allocator for null). A null
// text gives null. zorbel3DbStrNDup copies `n` bytes and adds a terminator.
// Null is also returned (with the fault raised) when out of memory.
[[nodiscard]] char* zorbel3DbStrDup(zorbel3* db, const char* text);
[[nodiscard]] char* zorbel3DbStrNDup(zorbel3* db, const char* text, uint64_t n);

// ---------------------------------------------------------------------------
// Lookaside pool

// (Re)configures `db`'s lookaside pool: `buffer` (caller-owned, or null to
// allocate the pool here), `slotSize` bytes per slot (rounded down to a
// multiple of 8), `count` slots. A slot size of 8 or less or a count of 0 or
// less disables the pool. Returns ZORBEL_BUSY, changing nothing, while slots
// are out; else ZORBEL_OK (a failed allocation of the pool only disables it).
[[nodiscard]] int setupLookaside(zorbel3* db, void* buffer, int slotSize, int count);

// Puts `db`'s lookaside into the disabled state with no pool (used when a
// connection record is first set up, before setupLookaside).
void zorbel3LookasideInitDisabled(zorbel3* db);

// Frees the pool `db` allocated itself and disables lookaside. Called when the
// connection is closed. Requires: no slot is out.
void zorbel3LookasideEnd(zorbel3* db);

// True when `block` lies in `db`'s lookaside pool.
bool zorbel3IsLookaside(const zorbel3* db, const void* block);

// Turns lookaside off / back on for a stretch of work whose allocations must
// outlive the pool's normal users (nests; counts in disableCount).
void zorbel3LookasideDisable(zorbel3* db);
void zorbel3LookasideEnable(zorbel3* db);

// ---------------------------------------------------------------------------
// Out-of-memory fault of a connection

// Raises `db`'s out-of-memory fault unless it is already raised or benign
// failures are expected (benignOom > 0): marks the connection, stops its
// running statements and disables lookaside while the fault lasts.
void zorbel3OomFault(zorbel3* db);

// Clears `db`'s raised fault (and the interrupt flag it set), re-enabling
// lookaside. Does nothing when the fault is not raised.
void zorbel3OomClear(zorbel3* db);

// The memory part of a public call's exit path: when `db`'s fault is raised
// or `rc` is ZORBEL_IOERR_NOMEM, clears the fault unless statements are still
// running (`runningStatements` > 0, normally db->activeStmts; the fault then
// stays raised until they finish) and returns ZORBEL_NOMEM; otherwise returns
// `rc`. The caller records the returned code as the connection's error (with
// no message for ZORBEL_NOMEM).
[[nodiscard]] int zorbel3OomExit(zorbel3* db, int rc, int runningStatements);

// Expected-failure bracket for a connection: while benignOom > 0 a failed
// allocation does not raise the fault.
void zorbel3OomBenignBegin(zorbel3* db);
void zorbel3OomBenignEnd(zorbel3* db);

// ---------------------------------------------------------------------------
// Process-wide benign-failure hooks (test control "benign_malloc_hooks").
// Code that can cope with a failed allocation brackets it with these; the
// installed hooks let a fault-injecting test know that a failure there is benign.

void zorbel3BenignMallocHooks(void (*begin)(void), void (*end)(void));
void zorbel3BeginBenignMalloc();
void zorbel3EndBenignMalloc();

// ---------------------------------------------------------------------------
// Allocation-failure injection for tests. Counts calls of the allocation
// methods (malloc and realloc) made through zorbel3Malloc,
// zorbel3Realloc and everything above them; while armed, the chosen ones fail
// without calling the methods, so counters stay exact.
namespace zorbel::test {

// Makes the `n`-th allocation from now fail (n >= 1); with `repeat`, every
// allocation from the n-th on fails. n <= 0 disarms.
void FailAllocationAt(int n, bool repeat = false);
// Disarms injection; returns how many allocations were made to fail.
int StopFailingAllocations();
// Allocations made to fail since the last FailAllocationAt.
int InjectedAllocationFailures();
// Allocations counted since the last FailAllocationAt (or process start).
int AllocationsSinceArmed();
// Number of benign brackets currently open (zorbel3BeginBenignMalloc depth).
int BenignDepth();

}  // namespace zorbel::test
