// Opening and closing the write-ahead log, and checkpoints: copying the
// newest frame of each page back into the database file in page order, never
// past a frame some reader's mark may still need, then (for the stronger
// modes) waiting for the readers and starting the log over.
#include <algorithm>
#include <cstring>

#include "zorbel3/core/assert.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/paging/paging_int.h"

namespace {

constexpr int kOpenWalFlags = ZORBEL_OPEN_WAL | ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE;

// Visits the frames of the log in increasing page order, each page once with
// its newest frame: per chunk the local indices sorted by page number with
// only the latest frame of a page kept, and across chunks the smallest page
// not yet returned, a later chunk winning ties.
struct WalIterator {
  struct Segment {
    volatile uint32_t* pages;  // the chunk's page numbers, pages[j] for j >= 1
    uint16_t* order;           // local indices sorted by page number
    int count;                 // entries of `order`
    int next;                  // next entry to look at
    uint32_t zero;             // frame number of local index 0
  };
  uint32_t prior;  // last page returned
  int segmentCount;
  Segment* segments;
};

void walIteratorFree(WalIterator* iterator) { zorbel3_free(iterator); }

int walIteratorInit(Wal* wal, uint32_t lastFrame, WalIterator** out) {
  *out = nullptr;
  const int segments = walFrameChunk(lastFrame) + 1;
  const uint64_t bytes = sizeof(WalIterator) + sizeof(WalIterator::Segment) * segments +
                         sizeof(uint16_t) * static_cast<uint64_t>(lastFrame);
  auto* iterator = static_cast<WalIterator*>(zorbel3MallocZero(bytes));
  if (iterator == nullptr) return ZORBEL_NOMEM;
  iterator->segmentCount = segments;
  iterator->segments = reinterpret_cast<WalIterator::Segment*>(iterator + 1);
  auto* indices = reinterpret_cast<uint16_t*>(iterator->segments + segments);
  for (int k = 0; k < segments; k++) {
    WalChunk chunk;
    int rc = walChunkGet(wal, k, &chunk);
    if (rc != ZORBEL_OK) {
      walIteratorFree(iterator);
      return rc;
    }
    const uint32_t capacity = k == 0 ? kWalChunk0Frames : kWalChunkFrames;
    const uint32_t entries =
        k + 1 == segments ? lastFrame - chunk.zero : std::min(capacity, lastFrame - chunk.zero);
    for (uint32_t j = 0; j < entries; j++) indices[j] = static_cast<uint16_t>(j + 1);
    volatile uint32_t* pages = chunk.pages;
    // By page, the later frame first; then only the first of each page stays.
    std::sort(indices, indices + entries, [pages](uint16_t a, uint16_t b) {
      const uint32_t pageA = walShmLoad(&pages[a]);
      const uint32_t pageB = walShmLoad(&pages[b]);
      return pageA != pageB ? pageA < pageB : a > b;
    });
    uint32_t kept = 0;
    for (uint32_t i = 0; i < entries; i++) {
      if (kept == 0 || walShmLoad(&pages[indices[i]]) != walShmLoad(&pages[indices[kept - 1]]))
        indices[kept++] = indices[i];
    }
    WalIterator::Segment& segment = iterator->segments[k];
    segment.pages = pages;
    segment.order = indices;
    segment.count = static_cast<int>(kept);
    segment.zero = chunk.zero;
    indices += entries;
  }
  *out = iterator;
  return ZORBEL_OK;
}

// The next page and its newest frame; false at the end.
bool walIteratorNext(WalIterator* iterator, uint32_t* page, uint32_t* frame) {
  const uint32_t prior = iterator->prior;
  uint32_t best = 0xffffffffu;
  for (int i = iterator->segmentCount - 1; i >= 0; i--) {
    WalIterator::Segment& segment = iterator->segments[i];
    while (segment.next < segment.count) {
      const uint32_t candidate = walShmLoad(&segment.pages[segment.order[segment.next]]);
      if (candidate > prior) {
        if (candidate < best) {
          best = candidate;
          *frame = segment.zero + segment.order[segment.next];
        }
        break;
      }
      segment.next++;
    }
  }
  iterator->prior = best;
  *page = best;
  return best != 0xffffffffu;
}

// Takes `count` slots from `slot` exclusively, asking the busy handler while
// they are busy.
int walBusyLock(Wal* wal, PagerBusyFn busy, void* busyArg, int slot, int count) {
  int rc;
  do {
    rc = walLockExclusive(wal, slot, count);
  } while (busy != nullptr && rc == ZORBEL_BUSY && busy(busyArg) != 0);
  return rc;
}

bool interrupted(const PagerInterrupt* interrupt, int* rc) {
  if (interrupt == nullptr) return false;
  if (interrupt->outOfMemory != nullptr && *interrupt->outOfMemory != 0) {
    *rc = ZORBEL_NOMEM;
    return true;
  }
  if (interrupt->interrupted != nullptr &&
      __atomic_load_n(interrupt->interrupted, __ATOMIC_RELAXED) != 0) {
    *rc = ZORBEL_INTERRUPT;
    return true;
  }
  return false;
}

// Copies frames back (`walCheckpoint`); then, for the stronger modes, waits
// for the log to be wholly copied and free of readers.
int walCheckpoint(Wal* wal, const PagerInterrupt* interrupt, int mode, PagerBusyFn busy,
                  void* busyArg, int syncFlags, unsigned char* buffer) {
  const uint32_t pageSize = wal->pageSize;
  volatile WalCheckpointInfo* info = walCheckpointInfo(wal);
  int rc = ZORBEL_OK;
  if (walShmLoad(&info->backfill) < wal->hdr.lastFrame) {
    WalIterator* iterator = nullptr;
    rc = walIteratorInit(wal, wal->hdr.lastFrame, &iterator);
    if (rc != ZORBEL_OK) return rc;
    // No frame past a mark some reader still holds may be copied: such a
    // reader may still need the database page that frame would overwrite.
    uint32_t safeFrame = wal->hdr.lastFrame;
    const uint32_t pageCount = wal->hdr.pageCount;
    for (int i = 1; rc == ZORBEL_OK && i < kWalReaders; i++) {
      const uint32_t mark = walShmLoad(&info->readMark[i]);
      if (safeFrame <= mark) continue;
      rc = walBusyLock(wal, busy, busyArg, walReadLock(i), 1);
      if (rc == ZORBEL_OK) {
        walShmStore(&info->readMark[i], i == 1 ? safeFrame : kWalReadMarkUnused);
        walUnlockExclusive(wal, walReadLock(i), 1);
      } else if (rc == ZORBEL_BUSY) {
        safeFrame = mark;
        busy = nullptr;
        rc = ZORBEL_OK;
      }
    }
    if (rc == ZORBEL_OK && walShmLoad(&info->backfill) < safeFrame) {
      rc = walBusyLock(wal, busy, busyArg, walReadLock(0), 1);
      if (rc == ZORBEL_OK) {
        const uint32_t backfilled = walShmLoad(&info->backfill);
        walShmStore(&info->backfillAttempted, safeFrame);
        if (syncFlags != 0) rc = zorbel3OsSync(wal->walFile, syncFlags);
        if (rc == ZORBEL_OK) {
          // Allocate the whole database up front rather than page by page.
          const int64_t wanted = static_cast<int64_t>(pageCount) * pageSize;
          int64_t size = 0;
          rc = zorbel3OsFileSize(wal->dbFile, &size);
          if (rc == ZORBEL_OK && size < wanted) {
            zorbel3_int64 hint = wanted;
            zorbel3OsFileControlHint(wal->dbFile, ZORBEL_FCNTL_SIZE_HINT, &hint);
          }
        }
        uint32_t page = 0;
        uint32_t frame = 0;
        while (rc == ZORBEL_OK && walIteratorNext(iterator, &page, &frame)) {
          if (interrupted(interrupt, &rc)) break;
          if (frame <= backfilled || frame > safeFrame || page > pageCount) continue;
          rc = zorbel3OsRead(wal->walFile, buffer, static_cast<int>(pageSize),
                             walFrameOffset(frame, pageSize) + kWalFrameHeaderBytes);
          if (rc == ZORBEL_OK) {
            rc = zorbel3OsWrite(wal->dbFile, buffer, static_cast<int>(pageSize),
                                static_cast<int64_t>(page - 1) * pageSize);
          }
        }
        if (rc == ZORBEL_OK) {
          if (safeFrame == wal->hdr.lastFrame) {
            rc = zorbel3OsTruncate(wal->dbFile, static_cast<int64_t>(pageCount) * pageSize);
            if (rc == ZORBEL_OK && syncFlags != 0) rc = zorbel3OsSync(wal->dbFile, syncFlags);
          }
          if (rc == ZORBEL_OK) walShmStore(&info->backfill, safeFrame);
        }
        walUnlockExclusive(wal, walReadLock(0), 1);
      }
      if (rc == ZORBEL_BUSY) rc = ZORBEL_OK;
    }
    walIteratorFree(iterator);
  }
  if (rc == ZORBEL_OK && mode != ZORBEL_CHECKPOINT_PASSIVE) {
    if (walShmLoad(&info->backfill) < wal->hdr.lastFrame) {
      rc = ZORBEL_BUSY;
    } else if (mode >= ZORBEL_CHECKPOINT_RESTART) {
      uint32_t salt1 = 0;
      zorbel3_randomness(4, &salt1);
      rc = walBusyLock(wal, busy, busyArg, walReadLock(1), kWalReaders - 1);
      if (rc == ZORBEL_OK) {
        if (mode == ZORBEL_CHECKPOINT_TRUNCATE) {
          walRestartHdr(wal, salt1);
          rc = zorbel3OsTruncate(wal->walFile, 0);
        }
        walUnlockExclusive(wal, walReadLock(1), kWalReaders - 1);
      }
    }
  }
  return rc;
}

}  // namespace

int zorbel3WalOpen(zorbel3_vfs* vfs, zorbel3_file* dbFile, const char* walName, bool heapMemory,
                   int64_t sizeLimit, Wal** out) {
  *out = nullptr;
  const size_t walBytes = (sizeof(Wal) + 7) & ~size_t{7};
  auto* wal = static_cast<Wal*>(zorbel3MallocZero(walBytes + static_cast<uint64_t>(vfs->szOsFile)));
  if (wal == nullptr) return ZORBEL_NOMEM;
  wal->vfs = vfs;
  wal->dbFile = dbFile;
  wal->walFile = reinterpret_cast<zorbel3_file*>(reinterpret_cast<unsigned char*>(wal) + walBytes);
  wal->walName = walName;
  wal->sizeLimit = sizeLimit;
  wal->readLock = -1;
  wal->syncHeader = true;
  wal->padToSector = true;
  wal->exclusiveMode = heapMemory ? 2 : 0;
  int flags = kOpenWalFlags;
  int rc = zorbel3OsOpen(vfs, walName, wal->walFile, flags, &flags);
  if (rc != ZORBEL_OK) {
    zorbel3_free(wal);
    return rc;
  }
  if ((flags & ZORBEL_OPEN_READONLY) != 0) wal->readOnly = true;
  const int device = zorbel3OsDeviceCharacteristics(dbFile);
  if ((device & ZORBEL_IOCAP_SEQUENTIAL) != 0) wal->syncHeader = false;
  if ((device & ZORBEL_IOCAP_POWERSAFE_OVERWRITE) != 0) wal->padToSector = false;
  *out = wal;
  return ZORBEL_OK;
}

int zorbel3WalClose(Wal* wal, int syncFlags, int pageSize, unsigned char* buffer) {
  if (wal == nullptr) return ZORBEL_OK;
  bool deleteLog = false;
  int rc = ZORBEL_OK;
  // Only the last connection (of any process) can lock the database file
  // exclusively: it checkpoints the whole log and removes it.
  if (buffer != nullptr && zorbel3OsLock(wal->dbFile, ZORBEL_LOCK_EXCLUSIVE) == ZORBEL_OK) {
    if (wal->exclusiveMode == 0) wal->exclusiveMode = 1;
    rc = zorbel3WalCheckpoint(wal, nullptr, ZORBEL_CHECKPOINT_PASSIVE, nullptr, nullptr, syncFlags,
                              pageSize, buffer, nullptr, nullptr);
    if (rc == ZORBEL_OK) {
      int persist = -1;
      zorbel3OsFileControlHint(wal->dbFile, ZORBEL_FCNTL_PERSIST_WAL, &persist);
      if (persist != 1) {
        deleteLog = true;
      } else if (wal->sizeLimit >= 0) {
        zorbel3BeginBenignMalloc();
        if (zorbel3OsTruncate(wal->walFile, 0) != ZORBEL_OK) {
          zorbel3_log(ZORBEL_IOERR_TRUNCATE, "cannot limit WAL size: %s", wal->walName);
        }
        zorbel3EndBenignMalloc();
      }
    }
  }
  if (wal->exclusiveMode == 2) {
    for (int i = 0; i < wal->chunkCount; i++) {
      zorbel3_free(const_cast<uint32_t*>(wal->chunks[i]));
    }
  } else {
    zorbel::ignoreResult(zorbel3OsShmUnmap(wal->dbFile, deleteLog ? 1 : 0));  // always OK
  }
  zorbel3OsClose(wal->walFile);
  if (deleteLog) {
    zorbel3BeginBenignMalloc();
    zorbel::ignoreResult(zorbel3OsDelete(wal->vfs, wal->walName, 0));  // the log is obsolete
    zorbel3EndBenignMalloc();
  }
  zorbel3_free(wal->chunks);
  zorbel3_free(wal->frameBuffer);
  zorbel3_free(wal);
  return rc;
}

int zorbel3WalCheckpoint(Wal* wal, const PagerInterrupt* interrupt, int mode, PagerBusyFn busy,
                         void* busyArg, int syncFlags, int pageSize, unsigned char* buffer,
                         int* logFrames, int* checkpointedFrames) {
  if (wal->readOnly) return ZORBEL_READONLY;
  int rc = walLockExclusive(wal, kWalCheckpointLock, 1);
  if (rc != ZORBEL_OK) return rc;
  wal->checkpointLock = true;
  int effectiveMode = mode;
  PagerBusyFn effectiveBusy = busy;
  if (mode != ZORBEL_CHECKPOINT_PASSIVE) {
    // The stronger modes keep writers out while they work. When they cannot,
    // the checkpoint does what a passive one can, and reports busy.
    rc = walBusyLock(wal, busy, busyArg, kWalWriteLock, 1);
    if (rc == ZORBEL_OK) {
      wal->writeLock = true;
    } else if (rc == ZORBEL_BUSY) {
      effectiveMode = ZORBEL_CHECKPOINT_PASSIVE;
      effectiveBusy = nullptr;
      rc = ZORBEL_OK;
    }
  }
  bool changed = false;
  if (rc == ZORBEL_OK) {
    rc = walIndexReadHdr(wal, &changed);
    if (changed && wal->dbFile->pMethods->iVersion >= 3) {
      zorbel::ignoreResult(zorbel3OsUnfetch(wal->dbFile, 0, nullptr));  // drop the stale map
    }
  }
  if (rc == ZORBEL_OK) {
    if (wal->hdr.lastFrame != 0 && wal->pageSize != static_cast<uint32_t>(pageSize)) {
      rc = zorbel::corruptError();
    } else {
      rc = walCheckpoint(wal, interrupt, effectiveMode, effectiveBusy, busyArg, syncFlags, buffer);
    }
    if (rc == ZORBEL_OK || rc == ZORBEL_BUSY) {
      if (logFrames != nullptr) *logFrames = static_cast<int>(wal->hdr.lastFrame);
      if (checkpointedFrames != nullptr) {
        *checkpointedFrames = static_cast<int>(walCheckpointInfo(wal)->backfill);
      }
    }
  }
  // A header read here is not a snapshot this connection holds: forget it.
  if (changed) std::memset(&wal->hdr, 0, sizeof(wal->hdr));
  zorbel3WalEndWriteTransaction(wal);
  walUnlockExclusive(wal, kWalCheckpointLock, 1);
  wal->checkpointLock = false;
  return rc == ZORBEL_OK && effectiveMode != mode ? ZORBEL_BUSY : rc;
}
