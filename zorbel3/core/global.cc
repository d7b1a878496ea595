// The static initial values of the process-wide configuration record.
//
// The record is constant-initialised (constinit): no constructor runs before
// main and none at exit, so it is usable from any static-initialisation order.
#include "zorbel3/core/global.h"

constinit zorbel::GlobalConfig zorbel3Config = {
    /*memStatus=*/1,
    /*coreMutex=*/1,
    /*fullMutex=*/1,
    /*openUri=*/0,
    /*coveringIndexScan=*/1,
    /*lookasideSlotSize=*/1200,
    /*lookasideSlotCount=*/100,
    /*stmtJournalSpill=*/65536,
    /*allocator=*/{},
    /*mutexMethods=*/{},
    /*pageCacheMethods=*/{},
    /*defaultMmapSize=*/0,
    /*maxMmapSize=*/0x7FFF0000,
    /*scratchBuffer=*/nullptr,
    /*scratchSlotSize=*/0,
    /*scratchSlotCount=*/0,
    /*pageCacheBuffer=*/nullptr,
    /*pageCacheSlotSize=*/0,
    /*pageCacheSlotCount=*/20,
    /*sharedCacheEnabled=*/0,
    /*sorterPmaSize=*/250,
    /*isInit=*/0,
    /*inProgress=*/0,
    /*mutexInitDone=*/0,
    /*mallocInitDone=*/0,
    /*pageCacheInitDone=*/0,
    /*initMutexRefs=*/0,
    /*initMutex=*/nullptr,
    /*logCallback=*/nullptr,
    /*logArg=*/nullptr,
    /*faultCallback=*/nullptr,
    /*localtimeFault=*/0,
    /*onceResetThreshold=*/0x7FFFFFFE,
    /*neverCorrupt=*/0,
};

int zorbel3FaultSim(int code) {
  zorbel::FaultCallback hook = zorbel3Config.faultCallback;
  return hook != nullptr ? hook(code) : 0;
}
