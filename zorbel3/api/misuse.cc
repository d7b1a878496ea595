// Misuse detection: the registry of live connection records, the two safety
// checks every public entry point runs on its connection, and the misuse log
// line.
//
// A handle passed to a public function may be null, a connection that failed
// to open, one that was closed (its memory already given back), or not a
// connection at all. Reading `magic` through a freed pointer would itself be a
// fault, so the checks first look the address up in a process-wide registry of
// live records and read `magic` only for a registered one. The registry is an
// open-addressing hash set of addresses in engine memory.
//
// It has its own spin lock rather than the static master mutex: the checks run
// at the start of nearly every public call, including calls a log callback
// makes while some other layer holds the master mutex, and the lock is held
// only for a probe or a copy of the table, never across an allocation, a log
// line or a callback.
#include <sched.h>

#include <atomic>
#include <cstdint>

#include "zorbel3/api/api.h"
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/zorbel3.h"

namespace {

// The registry. Slots hold addresses; 0 marks an empty slot. The capacity is a
// power of two and the table is at most half full, so probes stay short.
struct Registry {
  uintptr_t* slots;
  uint32_t capacity;
  uint32_t count;
};

constinit Registry registry = {nullptr, 0, 0};
constinit std::atomic<bool> registryBusy{false};

constexpr uint32_t kInitialCapacity = 16;

// Holds the registry's spin lock.
class RegistryLock {
 public:
  RegistryLock() {
    while (registryBusy.exchange(true, std::memory_order_acquire)) sched_yield();
  }
  ~RegistryLock() { registryBusy.store(false, std::memory_order_release); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

uint32_t homeSlot(uintptr_t address, uint32_t capacity) {
  uint64_t hash = static_cast<uint64_t>(address >> 3) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(hash >> 32) & (capacity - 1);
}

// Index of `address` in the table, or of the empty slot where it would go.
// Requires: the table has slots.
uint32_t findSlot(const Registry& table, uintptr_t address) {
  uint32_t mask = table.capacity - 1;
  uint32_t i = homeSlot(address, table.capacity);
  while (table.slots[i] != 0 && table.slots[i] != address) i = (i + 1) & mask;
  return i;
}

bool contains(uintptr_t address) {
  if (address == 0) return false;
  RegistryLock lock;
  if (registry.count == 0) return false;
  return registry.slots[findSlot(registry, address)] == address;
}

// Moves every member of the registry into `slots` (zeroed, `capacity` slots)
// and returns the old slot array for the caller to free.
// Requires: the lock is held; capacity is a power of two above 2 * count.
uintptr_t* moveInto(uintptr_t* slots, uint32_t capacity) {
  Registry grown = {slots, capacity, registry.count};
  for (uint32_t i = 0; i < registry.capacity; i++) {
    if (registry.slots[i] != 0) grown.slots[findSlot(grown, registry.slots[i])] = registry.slots[i];
  }
  uintptr_t* old = registry.slots;
  registry = grown;
  return old;
}

}  // namespace

int zorbel3RegistryAdd(zorbel3* db) {
  auto address = reinterpret_cast<uintptr_t>(db);
  for (;;) {
    uint32_t wanted = 0;
    {
      RegistryLock lock;
      if (registry.slots != nullptr && (registry.count + 1) * 2 <= registry.capacity) {
        uint32_t i = findSlot(registry, address);
        if (registry.slots[i] == 0) {
          registry.slots[i] = address;
          registry.count++;
        }
        return ZORBEL_OK;
      }
      wanted = registry.capacity == 0 ? kInitialCapacity : registry.capacity * 2;
    }
    // Grow outside the lock: the allocator may log, and a log callback may
    // call back into the library.
    auto* slots = static_cast<uintptr_t*>(zorbel3MallocZero(uint64_t{wanted} * sizeof(uintptr_t)));
    if (slots == nullptr) return ZORBEL_NOMEM;
    uintptr_t* unused = nullptr;
    {
      RegistryLock lock;
      if (registry.capacity >= wanted) {
        unused = slots;  // another thread grew the table meanwhile
      } else {
        unused = moveInto(slots, wanted);
      }
    }
    zorbel3_free(unused);
  }
}

void zorbel3RegistryRemove(zorbel3* db) {
  auto address = reinterpret_cast<uintptr_t>(db);
  uintptr_t* emptied = nullptr;
  {
    RegistryLock lock;
    if (registry.count == 0) return;
    uint32_t mask = registry.capacity - 1;
    uint32_t hole = findSlot(registry, address);
    if (registry.slots[hole] != address) return;
    // Backward-shift deletion: move later members of the probe run into the
    // hole when the hole lies between their home slot and where they sit, so
    // that no tombstones are needed.
    registry.slots[hole] = 0;
    uint32_t i = (hole + 1) & mask;
    while (registry.slots[i] != 0) {
      uint32_t home = homeSlot(registry.slots[i], registry.capacity);
      if (((i - home) & mask) >= ((i - hole) & mask)) {
        registry.slots[hole] = registry.slots[i];
        registry.slots[i] = 0;
        hole = i;
      }
      i = (i + 1) & mask;
    }
    registry.count--;
    if (registry.count == 0) {
      // The last connection is gone: the table is given back, so that a
      // library shut down afterwards holds no memory of ours.
      emptied = registry.slots;
      registry = {nullptr, 0, 0};
    }
  }
  zorbel3_free(emptied);
}

bool zorbel3RegistryContains(const zorbel3* db) {
  return contains(reinterpret_cast<uintptr_t>(db));
}

int zorbel3RegistryCount() {
  RegistryLock lock;
  return static_cast<int>(registry.count);
}

namespace zorbel {

void logBadConnection(const zorbel3* db) {
  const char* kind = "invalid";
  if (db == nullptr) {
    kind = "NULL";
  } else if (zorbel3RegistryContains(db) && (db->magic == kMagicSick || db->magic == kMagicBusy)) {
    kind = "unopened";
  }
  zorbel3_log(ZORBEL_MISUSE, "API call with %s database connection pointer", kind);
}

}  // namespace zorbel

bool zorbel3SafetyCheckOk(zorbel3* db) {
  if (db != nullptr && zorbel3RegistryContains(db) && db->magic == kMagicOpen) return true;
  zorbel::logBadConnection(db);
  return false;
}

bool zorbel3SafetyCheckSickOrOk(zorbel3* db) {
  if (db != nullptr && zorbel3RegistryContains(db)) {
    uint32_t magic = db->magic;
    if (magic == kMagicOpen || magic == kMagicSick || magic == kMagicBusy) return true;
  }
  zorbel::logBadConnection(db);
  return false;
}

int zorbel3MisuseAt(int line) {
  zorbel3_log(ZORBEL_MISUSE, "%s at line %d of [%.10s]", "misuse", line, zorbel3_sourceid());
  return ZORBEL_MISUSE;
}
