// Process-wide and per-connection configuration: zorbel3_config (accepted only
// before initialisation), zorbel3_db_config, and the two switches
// zorbel3_enable_load_extension and zorbel3_enable_shared_cache.
#include <cstdarg>
#include <cstdint>

#include "zorbel3/api/api.h"
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

namespace {

// Bytes the page cache adds to each page, as reported by
// ZORBEL_CONFIG_PCACHE_HDRSZ.
constexpr int kPageCacheHeaderBytes = 264;

// Upper bound of any memory-map size.
constexpr zorbel3_int64 kMaxMmapSize = 0x7FFF0000;

// Connection flag bits behind the on/off options 1002-1006, in option order.
struct FlagOption {
  int option;
  uint32_t mask;
};
// Rows are found by their option code, not by position, so a new on/off option needs only a new
// row.
constexpr FlagOption kFlagOptions[] = {
    {ZORBEL_DBCONFIG_ENABLE_FKEY, 0x00080000},
    {ZORBEL_DBCONFIG_ENABLE_TRIGGER, 0x01000000},
    {ZORBEL_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0x40000000},
    {ZORBEL_DBCONFIG_ENABLE_LOAD_EXTENSION, 0x00400000},
    {ZORBEL_DBCONFIG_NO_CKPT_ON_CLOSE, kFlagNoCheckpointOnClose},
};

// Flags of zorbel3_enable_load_extension: the C interface and the SQL function.
constexpr uint32_t kLoadExtensionFlags = 0x00400000 | 0x00800000;

// Reads the variable arguments in the order and with the exact types each option expects; a caller
// passing another type has undefined behaviour. A null structure or output pointer is answered
// with misuse before anything is changed.
int configure(int option, va_list args) {
  auto& config = zorbel3Config;
  switch (option) {
    case ZORBEL_CONFIG_SINGLETHREAD:
      // The two switches separate three modes: no mutexes at all, core mutexes only, or core and
      // connection mutexes together.
      config.coreMutex = 0;
      config.fullMutex = 0;
      return ZORBEL_OK;
    case ZORBEL_CONFIG_MULTITHREAD:
      config.coreMutex = 1;
      config.fullMutex = 0;
      return ZORBEL_OK;
    case ZORBEL_CONFIG_SERIALIZED:
      config.coreMutex = 1;
      config.fullMutex = 1;
      return ZORBEL_OK;
    case ZORBEL_CONFIG_MALLOC: {
      auto* methods = va_arg(args, zorbel3_mem_methods*);
      if (methods == nullptr) return ZORBEL_MISUSE_BKPT;
      // The method table is copied, so the caller's structure may go away after the call.
      config.allocator = *methods;
      return ZORBEL_OK;
    }
    case ZORBEL_CONFIG_GETMALLOC: {
      auto* out = va_arg(args, zorbel3_mem_methods*);
      if (out == nullptr) return ZORBEL_MISUSE_BKPT;
      // Without an allocator set so far, the default one is installed first, so the caller
      // receives a filled table that it can wrap and pass back through ZORBEL_CONFIG_MALLOC.
      if (config.allocator.xMalloc == nullptr) zorbel3MemSetDefault();
      *out = config.allocator;
      return ZORBEL_OK;
    }
    case ZORBEL_CONFIG_SCRATCH:
      // Only the pointer is kept, so the buffer must stay valid for as long as the library uses
      // it.
      config.scratchBuffer = va_arg(args, void*);
      config.scratchSlotSize = va_arg(args, int);
      config.scratchSlotCount = va_arg(args, int);
      return ZORBEL_OK;
    case ZORBEL_CONFIG_PAGECACHE:
      config.pageCacheBuffer = va_arg(args, void*);
      config.pageCacheSlotSize = va_arg(args, int);
      config.pageCacheSlotCount = va_arg(args, int);
      return ZORBEL_OK;
    case ZORBEL_CONFIG_MEMSTATUS:
      config.memStatus = va_arg(args, int);
      return ZORBEL_OK;
    case ZORBEL_CONFIG_MUTEX: {
      auto* methods = va_arg(args, zorbel3_mutex_methods*);
      if (methods == nullptr) return ZORBEL_MISUSE_BKPT;
      config.mutexMethods = *methods;
      return ZORBEL_OK;
    }
    case ZORBEL_CONFIG_GETMUTEX: {
      auto* out = va_arg(args, zorbel3_mutex_methods*);
      if (out == nullptr) return ZORBEL_MISUSE_BKPT;
      *out = config.mutexMethods;
      return ZORBEL_OK;
    }
    case ZORBEL_CONFIG_LOOKASIDE:
      config.lookasideSlotSize = va_arg(args, int);
      config.lookasideSlotCount = va_arg(args, int);
      return ZORBEL_OK;
    case 14:  // a retired option: accepted and ignored
      return ZORBEL_OK;
    case ZORBEL_CONFIG_LOG:
      config.logCallback = va_arg(args, zorbel::LogCallback);
      config.logArg = va_arg(args, void*);
      return ZORBEL_OK;
    case ZORBEL_CONFIG_URI:
      config.openUri = va_arg(args, int);
      return ZORBEL_OK;
    case ZORBEL_CONFIG_PCACHE2: {
      auto* methods = va_arg(args, zorbel3_pcache_methods2*);
      if (methods == nullptr) return ZORBEL_MISUSE_BKPT;
      config.pageCacheMethods = *methods;
      return ZORBEL_OK;
    }
    case ZORBEL_CONFIG_GETPCACHE2: {
      auto* out = va_arg(args, zorbel3_pcache_methods2*);
      if (out == nullptr) return ZORBEL_MISUSE_BKPT;
      // As for the allocator, an unset table is filled with the default before it is copied out.
      if (config.pageCacheMethods.xInit == nullptr) zorbel3PcacheSetDefault();
      *out = config.pageCacheMethods;
      return ZORBEL_OK;
    }
    case ZORBEL_CONFIG_COVERING_INDEX_SCAN:
      config.coveringIndexScan = va_arg(args, int);
      return ZORBEL_OK;
    case ZORBEL_CONFIG_MMAP_SIZE: {
      // Both sizes are read as 64-bit values, so callers must cast plain int constants.
      zorbel3_int64 defaultSize = va_arg(args, zorbel3_int64);
      zorbel3_int64 maximum = va_arg(args, zorbel3_int64);
      // The maximum is settled first because the default is then limited by it. A maximum of -1
      // becomes 0x7FFF0000; a default of 100 with a maximum of 50 becomes 50, and a default of -5
      // becomes 0.
      if (maximum < 0 || maximum > kMaxMmapSize) maximum = kMaxMmapSize;
      if (defaultSize < 0) defaultSize = 0;
      if (defaultSize > maximum) defaultSize = maximum;
      config.maxMmapSize = maximum;
      config.defaultMmapSize = defaultSize;
      return ZORBEL_OK;
    }
    case ZORBEL_CONFIG_PCACHE_HDRSZ: {
      int* out = va_arg(args, int*);
      if (out == nullptr) return ZORBEL_MISUSE_BKPT;
      *out = kPageCacheHeaderBytes;
      return ZORBEL_OK;
    }
    case ZORBEL_CONFIG_PMASZ:
      config.sorterPmaSize = va_arg(args, unsigned);
      return ZORBEL_OK;
    case ZORBEL_CONFIG_STMTJRNL_SPILL:
      config.stmtJournalSpill = va_arg(args, int);
      return ZORBEL_OK;
    // The arguments are left unread, since their types are unknown.
    default:  // ZORBEL_CONFIG_HEAP and every unknown option
      return ZORBEL_ERROR;
  }
}

// Handles the two options with arguments of their own, then looks the rest up in kFlagOptions. An
// option found in neither place changes nothing and yields ZORBEL_ERROR.
int configureConnection(zorbel3* db, int option, va_list args) {
  switch (option) {
    case ZORBEL_DBCONFIG_MAINDBNAME:
      // Only the pointer is stored, so the caller's string must outlive its use as the name of
      // slot 0.
      db->dbs[0].name = va_arg(args, const char*);
      return ZORBEL_OK;
    case ZORBEL_DBCONFIG_LOOKASIDE: {
      // Each argument is fetched in its own statement because C++ does not fix the order in which
      // call arguments are evaluated.
      void* buffer = va_arg(args, void*);
      int slotSize = va_arg(args, int);
      int count = va_arg(args, int);
      return setupLookaside(db, buffer, slotSize, count);
    }
    default:
      break;
  }
  for (const FlagOption& flag : kFlagOptions) {
    if (flag.option != option) continue;
    // Positive sets the flag, zero clears it, and a negative value only queries: with -1 the flags
    // stay as they are and `result` still receives the current 0 or 1.
    int onOff = va_arg(args, int);
    int* result = va_arg(args, int*);
    // Kept so that setting a flag to the value it already has does not force statements to be
    // recompiled.
    uint32_t before = db->flags;
    if (onOff > 0) {
      db->flags |= flag.mask;
    } else if (onOff == 0) {
      db->flags &= ~flag.mask;
    }
    // Statements compiled under the old flags must be recompiled.
    if (db->flags != before) zorbel3ExpirePreparedStatements(db, 0);
    // Reports the state after the change; callers that do not need it pass null.
    if (result != nullptr) *result = (db->flags & flag.mask) != 0 ? 1 : 0;
    return ZORBEL_OK;
  }
  return ZORBEL_ERROR;
}

}  // namespace

extern "C" int zorbel3_config(int option, ...) {
  // Settings change only while nothing uses them.
  if (zorbel3IsInitialized()) return ZORBEL_MISUSE_BKPT;
  va_list args;
  va_start(args, option);
  int rc = configure(option, args);
  va_end(args);
  return rc;
}

// The result goes straight back to the caller and does not pass through zorbel3ApiExit as in the
// collation functions.
extern "C" int zorbel3_db_config(zorbel3* db, int option, ...) {
  if (!zorbel3SafetyCheckOk(db)) return ZORBEL_MISUSE_BKPT;
  zorbel::MutexGuard guard(db->mutex);
  va_list args;
  va_start(args, option);
  int rc = configureConnection(db, option, args);
  va_end(args);
  return rc;
}

// Switches both extension flags together, whereas ZORBEL_DBCONFIG_ENABLE_LOAD_EXTENSION changes
// only the 0x00400000 bit. Turning loading off here therefore also clears the SQL function's flag.
extern "C" int zorbel3_enable_load_extension(zorbel3* db, int on) {
  if (!zorbel3SafetyCheckOk(db)) return ZORBEL_MISUSE_BKPT;
  zorbel::MutexGuard guard(db->mutex);
  if (on) {
    db->flags |= kLoadExtensionFlags;
  } else {
    db->flags &= ~kLoadExtensionFlags;
  }
  return ZORBEL_OK;
}

// Unlike zorbel3_config, this is accepted after initialisation too. The setting is process-wide
// and is stored as given.
extern "C" int zorbel3_enable_shared_cache(int on) {
  zorbel3Config.sharedCacheEnabled = on;
  return ZORBEL_OK;
}
