// The process-wide configuration record, `zorbel3Config`.
//
// One static record holds every process-wide setting: the memory, mutex and
// page-cache method records, the defaults new connections copy (lookaside,
// memory-map sizes), the scratch and page-cache memory areas, the log and
// fault-simulation callbacks, and the library's initialisation state. It is
// initialised statically (no constructor runs), changed through zorbel3_config
// only while the library is uninitialised, and read everywhere afterwards.
//
// Thread rules: settings are written before initialisation, by one thread. The
// initialisation state (isInit, inProgress, the *Done flags, initMutexRefs,
// initMutex) is changed only by library start and stop, under the static master
// mutex and the recursive init mutex.
#pragma once

#include "zorbel3/zorbel3.h"

namespace zorbel {

// Callback of the error log: (argument, result code, message).
using LogCallback = void (*)(void* arg, int code, const char* message);
// Fault-simulation hook: answers non-zero to make the fault point `code` fail.
using FaultCallback = int (*)(int code);

// The configuration record. Fields are in the documented order.
struct GlobalConfig {
  int memStatus;                       // keep memory statistics
  int coreMutex;                       // mutexes for the library's shared state
  int fullMutex;                       // connections get their own mutex by default (serialized)
  int openUri;                         // interpret file names as URIs even without the URI flag
  int coveringIndexScan;               // allow full scans of covering indexes
  int lookasideSlotSize;               // default lookaside slot size for new connections
  int lookasideSlotCount;              // default lookaside slot count
  int stmtJournalSpill;                // statement-journal bytes kept in memory before spilling
  zorbel3_mem_methods allocator;       // allocation methods (empty until installed)
  zorbel3_mutex_methods mutexMethods;  // mutex methods (empty until installed)
  zorbel3_pcache_methods2 pageCacheMethods;  // page store methods (empty until installed)
  zorbel3_int64 defaultMmapSize;             // default memory-map size of new files
  zorbel3_int64 maxMmapSize;                 // upper bound of any memory-map size
  void* scratchBuffer;                       // scratch memory area, or null
  int scratchSlotSize;
  int scratchSlotCount;
  void* pageCacheBuffer;  // page-cache memory pool, or null
  int pageCacheSlotSize;
  int pageCacheSlotCount;
  int sharedCacheEnabled;       // new connections use shared cache
  unsigned sorterPmaSize;       // sorter in-memory run size in pages
  int isInit;                   // the library is initialised
  int inProgress;               // initialisation is running
  int mutexInitDone;            // the mutex layer is initialised
  int mallocInitDone;           // the allocator is initialised
  int pageCacheInitDone;        // the page cache is initialised
  int initMutexRefs;            // users of initMutex
  zorbel3_mutex* initMutex;     // recursive mutex serialising initialisation
  LogCallback logCallback;      // error log, or null
  void* logArg;                 // its first argument
  FaultCallback faultCallback;  // fault-simulation hook, or null
  int localtimeFault;           // makes local-time conversion fail
  int onceResetThreshold;       // Init/Once reset threshold of the interpreter
  int neverCorrupt;             // set by test control; read by nothing else
};

}  // namespace zorbel

// The one configuration record of the process (global.cc holds its initial values).
extern constinit zorbel::GlobalConfig zorbel3Config;

// Asks the fault-simulation hook whether the fault point `code` should fail.
// Returns the hook's answer, 0 when no hook is installed.
[[nodiscard]] int zorbel3FaultSim(int code);
