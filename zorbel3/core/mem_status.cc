// The process-wide usage counters (`zorbel3Stat`) and the status queries
// zorbel3_status, zorbel3_status64 and zorbel3_db_status.
//
// Each counter has a current value and a high-water mark. Counters 1, 2 and 7
// describe the page-cache memory pool and are guarded by its mutex; the others
// by the memory mutex. Readers take the same mutex, so a query sees a value
// and its high-water mark from one moment.
#include "zorbel3/api/connection.h"
#include "zorbel3/core/assert.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mem_int.h"
#include "zorbel3/core/mutex.h"

namespace {

struct StatCounters {
  zorbel3_int64 nowValue[zorbel::kStatusCounterCount];
  zorbel3_int64 mxValue[zorbel::kStatusCounterCount];
};
constinit StatCounters zorbel3Stat = {};

// 1 when the counter is guarded by the page-cache memory mutex.
constexpr bool kPageCacheGuard[zorbel::kStatusCounterCount] = {
    false, true, true, false, false, false, false, true, false, false,
};

bool validOp(int op) { return op >= 0 && op < zorbel::kStatusCounterCount; }

}  // namespace

zorbel3_int64 zorbel3StatusValue(int op) {
  ZORBEL_ASSERT(validOp(op), "status counter out of range");
  return zorbel3Stat.nowValue[op];
}

void zorbel3StatusUp(int op, zorbel3_int64 n) {
  ZORBEL_ASSERT(validOp(op), "status counter out of range");
  zorbel3Stat.nowValue[op] += n;
  if (zorbel3Stat.nowValue[op] > zorbel3Stat.mxValue[op]) {
    zorbel3Stat.mxValue[op] = zorbel3Stat.nowValue[op];
  }
}

void zorbel3StatusDown(int op, zorbel3_int64 n) {
  ZORBEL_ASSERT(validOp(op), "status counter out of range");
  ZORBEL_ASSERT(n >= 0, "status decrement is negative");
  zorbel3Stat.nowValue[op] -= n;
}

void zorbel3StatusHighwater(int op, zorbel3_int64 value) {
  ZORBEL_ASSERT(validOp(op), "status counter out of range");
  if (value > zorbel3Stat.mxValue[op]) zorbel3Stat.mxValue[op] = value;
}

zorbel3_mutex* zorbel3StatusMutex(int op) {
  if (validOp(op) && kPageCacheGuard[op]) return zorbel3MutexAlloc(ZORBEL_MUTEX_STATIC_PMEM);
  if (__atomic_load_n(&zorbel::mem::mem0.ready, __ATOMIC_ACQUIRE) == 0) {
    zorbel::mem::ensureAllocator();
  }
  return zorbel::mem::mem0.mutex;
}

extern "C" int zorbel3_status64(int op, zorbel3_int64* current, zorbel3_int64* highwater,
                                int reset) {
  if (!validOp(op) || current == nullptr || highwater == nullptr) return zorbel::misuseError();
  zorbel::MutexGuard guard(zorbel3StatusMutex(op));
  *current = zorbel3Stat.nowValue[op];
  *highwater = zorbel3Stat.mxValue[op];
  if (reset) zorbel3Stat.mxValue[op] = zorbel3Stat.nowValue[op];
  return ZORBEL_OK;
}

extern "C" int zorbel3_status(int op, int* current, int* highwater, int reset) {
  zorbel3_int64 current64 = 0;
  zorbel3_int64 highwater64 = 0;
  if (current == nullptr || highwater == nullptr) return zorbel::misuseError();
  int rc = zorbel3_status64(op, &current64, &highwater64, reset);
  if (rc == ZORBEL_OK) {
    *current = static_cast<int>(current64);
    *highwater = static_cast<int>(highwater64);
  }
  return rc;
}

extern "C" int zorbel3_db_status(zorbel3* db, int op, int* current, int* highwater, int reset) {
  if (db == nullptr || current == nullptr || highwater == nullptr) return zorbel::misuseError();
  zorbel::MutexGuard guard(db->mutex);
  zorbel::Lookaside& lookaside = db->lookaside;
  switch (op) {
    case ZORBEL_DBSTATUS_LOOKASIDE_USED:
      *current = lookaside.slotsOut;
      *highwater = lookaside.slotsOutMax;
      if (reset) lookaside.slotsOutMax = lookaside.slotsOut;
      return ZORBEL_OK;
    case ZORBEL_DBSTATUS_LOOKASIDE_HIT:
    case ZORBEL_DBSTATUS_LOOKASIDE_MISS_SIZE:
    case ZORBEL_DBSTATUS_LOOKASIDE_MISS_FULL: {
      uint32_t* statistic = op == ZORBEL_DBSTATUS_LOOKASIDE_HIT         ? &lookaside.hits
                            : op == ZORBEL_DBSTATUS_LOOKASIDE_MISS_SIZE ? &lookaside.sizeMisses
                                                                        : &lookaside.fullMisses;
      *current = 0;
      *highwater = static_cast<int>(*statistic);
      if (reset) *statistic = 0;
      return ZORBEL_OK;
    }
    case ZORBEL_DBSTATUS_CACHE_USED:
    case ZORBEL_DBSTATUS_SCHEMA_USED:
    case ZORBEL_DBSTATUS_STMT_USED:
    case ZORBEL_DBSTATUS_CACHE_HIT:
    case ZORBEL_DBSTATUS_CACHE_MISS:
    case ZORBEL_DBSTATUS_CACHE_WRITE:
    case ZORBEL_DBSTATUS_DEFERRED_FKS:
    case ZORBEL_DBSTATUS_CACHE_USED_SHARED:
      // TODO: pager cache sizes and counters, schema and statement sizes and
      // pending foreign-key violations come with the pager, schema, VM and
      // foreign-key layers; until then these report 0.
      *current = 0;
      *highwater = 0;
      return ZORBEL_OK;
    default:
      return ZORBEL_ERROR;
  }
}
