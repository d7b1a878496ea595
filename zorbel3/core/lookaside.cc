// The connection-aware allocator: lookaside slots, the zorbel3Db* allocation
// family, string copies, and the connection's sticky out-of-memory fault.
//
// Lookaside is a fixed pool of equal slots per connection. A request that fits
// takes the head of the free list and a free pushes the slot back: a pointer
// swap, no mutex, no counters beyond three statistics. Anything else goes to
// the global allocator. A failed allocation raises the connection's fault,
// which turns lookaside off until the public interface has reported it.
#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "zorbel3/api/connection.h"
#include "zorbel3/core/assert.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mem_int.h"

namespace {

// Under AddressSanitizer free slots are poisoned, so a use of a lookaside block
// after its free is reported like one of a heap block. Elsewhere these vanish.
void poisonSlots(void* start, size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(start, bytes);
#else
  static_cast<void>(start);
  static_cast<void>(bytes);
#endif
}

void unpoisonSlots(void* start, size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(start, bytes);
#else
  static_cast<void>(start);
  static_cast<void>(bytes);
#endif
}

// Makes the whole pool addressable again before it is freed or given back.
void unpoisonPool(zorbel3* db) {
  zorbel::Lookaside& lookaside = db->lookaside;
  unpoisonSlots(lookaside.start, static_cast<size_t>(static_cast<char*>(lookaside.end) -
                                                     static_cast<char*>(lookaside.start)));
}

// Largest slot size the 16-bit slot-size field can hold (a multiple of 8).
constexpr int kMaxSlotBytes = 65528;

void disableLookaside(zorbel3* db) {
  zorbel::Lookaside& lookaside = db->lookaside;
  lookaside.start = db;
  lookaside.end = db;
  lookaside.freeList = nullptr;
  lookaside.slotSize = 0;
  lookaside.disableCount = 1;
  lookaside.ownsBuffer = 0;
}

// The slow path of an allocation: the global allocator, raising the fault on failure.
void* dbMallocRawFinish(zorbel3* db, uint64_t bytes) {
  void* block = zorbel3Malloc(bytes);
  if (block == nullptr) zorbel3OomFault(db);
  return block;
}

}  // namespace

bool zorbel3IsLookaside(const zorbel3* db, const void* block) {
  auto address = reinterpret_cast<uintptr_t>(block);
  return address >= reinterpret_cast<uintptr_t>(db->lookaside.start) &&
         address < reinterpret_cast<uintptr_t>(db->lookaside.end);
}

void* zorbel3DbMallocRawNN(zorbel3* db, uint64_t bytes) {
  ZORBEL_ASSERT(db != nullptr, "connection required");
  zorbel::Lookaside& lookaside = db->lookaside;
  if (lookaside.disableCount == 0) {
    if (bytes > lookaside.slotSize) {
      lookaside.sizeMisses++;
    } else if (zorbel::LookasideSlot* slot = lookaside.freeList; slot != nullptr) {
      unpoisonSlots(slot, lookaside.slotSize);
      lookaside.freeList = slot->next;
      lookaside.hits++;
      if (++lookaside.slotsOut > lookaside.slotsOutMax) lookaside.slotsOutMax = lookaside.slotsOut;
      return slot;
    } else {
      lookaside.fullMisses++;
    }
  } else if (db->oomRaised) {
    return nullptr;
  }
  return dbMallocRawFinish(db, bytes);
}

void* zorbel3DbMallocRaw(zorbel3* db, uint64_t bytes) {
  return db != nullptr ? zorbel3DbMallocRawNN(db, bytes) : zorbel3Malloc(bytes);
}

void* zorbel3DbMallocZero(zorbel3* db, uint64_t bytes) {
  void* block = zorbel3DbMallocRaw(db, bytes);
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

int zorbel3DbMallocSize(zorbel3* db, const void* block) {
  if (db != nullptr && zorbel3IsLookaside(db, block)) return db->lookaside.slotSize;
  return zorbel3MallocSize(block);
}

void zorbel3DbFreeNN(zorbel3* db, void* block) {
  ZORBEL_ASSERT(block != nullptr, "block required");
  if (db != nullptr) {
    if (db->measureSink != nullptr) {
      *db->measureSink += zorbel3DbMallocSize(db, block);
      return;
    }
    if (zorbel3IsLookaside(db, block)) {
      zorbel::Lookaside& lookaside = db->lookaside;
      zorbel::mem::poisonFreed(block, lookaside.slotSize);
      auto* slot = static_cast<zorbel::LookasideSlot*>(block);
      slot->next = lookaside.freeList;
      lookaside.freeList = slot;
      lookaside.slotsOut--;
      poisonSlots(block, lookaside.slotSize);
      return;
    }
  }
  zorbel3_free(block);
}

void zorbel3DbFree(zorbel3* db, void* block) {
  if (block != nullptr) zorbel3DbFreeNN(db, block);
}

void* zorbel3DbRealloc(zorbel3* db, void* block, uint64_t bytes) {
  ZORBEL_ASSERT(db != nullptr, "connection required");
  if (block == nullptr) return zorbel3DbMallocRawNN(db, bytes);
  bool inLookaside = zorbel3IsLookaside(db, block);
  if (inLookaside && bytes <= db->lookaside.slotSize) return block;
  if (db->oomRaised) return nullptr;
  if (inLookaside) {
    void* moved = zorbel3DbMallocRawNN(db, bytes);
    if (moved != nullptr) {
      std::memcpy(moved, block, db->lookaside.slotSize);
      zorbel3DbFreeNN(db, block);
    }
    return moved;
  }
  void* moved = zorbel3Realloc(block, bytes);
  if (moved == nullptr) zorbel3OomFault(db);
  return moved;
}

void* zorbel3DbReallocOrFree(zorbel3* db, void* block, uint64_t bytes) {
  void* moved = zorbel3DbRealloc(db, block, bytes);
  if (moved == nullptr) zorbel3DbFree(db, block);
  return moved;
}

char* zorbel3DbStrDup(zorbel3* db, const char* text) {
  if (text == nullptr) return nullptr;
  size_t bytes = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(zorbel3DbMallocRaw(db, bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

char* zorbel3DbStrNDup(zorbel3* db, const char* text, uint64_t n) {
  if (text == nullptr) return nullptr;
  auto* copy = static_cast<char*>(zorbel3DbMallocRaw(db, n + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text, n);
    copy[n] = 0;
  }
  return copy;
}

// ---------------------------------------------------------------------------
// The pool

void zorbel3LookasideInitDisabled(zorbel3* db) {
  disableLookaside(db);
  db->lookaside.slotsOut = 0;
  db->lookaside.slotsOutMax = 0;
  db->lookaside.hits = 0;
  db->lookaside.sizeMisses = 0;
  db->lookaside.fullMisses = 0;
}

int setupLookaside(zorbel3* db, void* buffer, int slotSize, int count) {
  zorbel::Lookaside& lookaside = db->lookaside;
  if (lookaside.slotsOut != 0) return ZORBEL_BUSY;
  unpoisonPool(db);
  if (lookaside.ownsBuffer) zorbel3_free(lookaside.start);
  // Slots are handed out as 8-byte aligned objects: a caller's buffer that is
  // not aligned gives up its first partial slot rather than misalign them all.
  if (buffer != nullptr && count > 0) {
    uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
    if ((address & 7) != 0) {
      buffer = reinterpret_cast<void*>((address + 7) & ~static_cast<uintptr_t>(7));
      count--;
    }
  }
  slotSize &= ~7;
  if (slotSize > kMaxSlotBytes) slotSize = kMaxSlotBytes;
  void* start = nullptr;
  if (slotSize > 8 && count > 0) {
    if (buffer == nullptr) {
      zorbel3BeginBenignMalloc();
      start = zorbel3Malloc(static_cast<uint64_t>(slotSize) * static_cast<uint64_t>(count));
      zorbel3EndBenignMalloc();
      if (start != nullptr) count = zorbel3MallocSize(start) / slotSize;
    } else {
      start = buffer;
    }
  }
  if (start == nullptr) {
    disableLookaside(db);
  } else {
    auto* bytes = static_cast<char*>(start);
    zorbel::LookasideSlot* head = nullptr;
    for (int i = 0; i < count; i++) {
      auto* slot =
          reinterpret_cast<zorbel::LookasideSlot*>(bytes + static_cast<size_t>(i) * slotSize);
      slot->next = head;
      head = slot;
    }
    lookaside.freeList = head;  // the highest-addressed slot first
    lookaside.start = start;
    lookaside.end = bytes + static_cast<size_t>(slotSize) * count;
    lookaside.slotSize = static_cast<uint16_t>(slotSize);
    lookaside.disableCount = 0;
    lookaside.ownsBuffer = buffer == nullptr ? 1 : 0;
    poisonSlots(start, static_cast<size_t>(slotSize) * count);
  }
  // A raised fault keeps lookaside off until it is cleared, whatever the pool.
  if (db->oomRaised) lookaside.disableCount++;
  return ZORBEL_OK;
}

void zorbel3LookasideEnd(zorbel3* db) {
  ZORBEL_ASSERT(db->lookaside.slotsOut == 0, "lookaside slots still in use at close");
  unpoisonPool(db);
  if (db->lookaside.ownsBuffer) zorbel3_free(db->lookaside.start);
  disableLookaside(db);
}

void zorbel3LookasideDisable(zorbel3* db) { db->lookaside.disableCount++; }

void zorbel3LookasideEnable(zorbel3* db) {
  ZORBEL_ASSERT(db->lookaside.disableCount > 0, "lookaside enabled more often than disabled");
  db->lookaside.disableCount--;
}

// ---------------------------------------------------------------------------
// Out-of-memory fault

void zorbel3OomFault(zorbel3* db) {
  if (db == nullptr || db->oomRaised || db->benignOom != 0) return;
  db->oomRaised = 1;
  if (db->activeStmts > 0) __atomic_store_n(&db->interrupted, 1, __ATOMIC_RELAXED);
  db->lookaside.disableCount++;
}

void zorbel3OomClear(zorbel3* db) {
  if (db == nullptr || !db->oomRaised) return;
  db->oomRaised = 0;
  __atomic_store_n(&db->interrupted, 0, __ATOMIC_RELAXED);
  db->lookaside.disableCount--;
}

int zorbel3OomExit(zorbel3* db, int rc, int runningStatements) {
  if (db == nullptr) return rc;
  if (db->oomRaised || rc == ZORBEL_IOERR_NOMEM) {
    if (runningStatements == 0) zorbel3OomClear(db);
    return ZORBEL_NOMEM;
  }
  return rc;
}

void zorbel3OomBenignBegin(zorbel3* db) {
  if (db != nullptr) db->benignOom++;
}

void zorbel3OomBenignEnd(zorbel3* db) {
  if (db == nullptr) return;
  ZORBEL_ASSERT(db->benignOom > 0, "benign bracket not open");
  db->benignOom--;
}
