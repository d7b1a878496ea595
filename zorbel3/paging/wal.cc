// The write-ahead log: its file format with the frame checksums, the index in
// shared memory (header copies, page-number arrays and hash tables), the lock
// slots, rebuilding the index from the log, read and write transactions,
// appending frames at commit (with the checksum rewrite, sector padding and
// the size limit), restarting the log, undo and savepoints.
//
// The index header is written copy 2 first, then copy 1, with a barrier in
// between, and read copy 1 first: a reader that finds them equal and their
// checksum right has a header no writer was halfway through. Frames of a
// transaction become visible only when the commit writes the header.
#include <bit>
#include <cstring>

#include "zorbel3/core/assert.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/paging/paging_int.h"

namespace {

constexpr int kShmLock = ZORBEL_SHM_LOCK;
constexpr int kShmUnlock = ZORBEL_SHM_UNLOCK;
constexpr int kShmShared = ZORBEL_SHM_SHARED;
constexpr int kShmExclusive = ZORBEL_SHM_EXCLUSIVE;
constexpr int kWalSyncTransactions = 0x20;  // WAL sync flags: sync at each commit
constexpr int kWalSyncMask = 0x13;          // what of the WAL sync flags a file sync takes
constexpr int kMaxReadAttempts = 100;

// Two running sums over pairs of 32-bit words, each feeding the other, so the order of the words
// matters. sum is both input and output, which lets calls be chained. bytes must be a multiple of
// 8. Starting from 0 and 0, the words 1 and 2 give 1 and 3.
template <bool kBigEndian>
void checksumWords(const unsigned char* data, int bytes, uint32_t* sum) {
  uint32_t s1 = sum[0];
  uint32_t s2 = sum[1];
  for (const unsigned char* end = data + bytes; data < end; data += 8) {
    uint32_t x0;
    uint32_t x1;
    std::memcpy(&x0, data, 4);
    std::memcpy(&x1, data + 4, 4);
    // Swaps when the requested byte order is not the machine's own, so a log gives the same sums
    // on any host.
    if constexpr (kBigEndian != (std::endian::native == std::endian::big)) {
      x0 = __builtin_bswap32(x0);
      x1 = __builtin_bswap32(x1);
    }
    s1 += x0 + s2;
    s2 += x1 + s1;
  }
  sum[0] = s1;
  sum[1] = s2;
}

constexpr bool kNativeBigEndian = std::endian::native == std::endian::big;

// 65536 does not fit in 16 bits and is stored as 1, a value no valid page size has; 4096 is stored
// unchanged.
uint16_t encodePageSize(uint32_t pageSize) {
  return static_cast<uint16_t>((pageSize & 0xff00u) | ((pageSize >> 16) & 1u));
}

// The index header copies in chunk 0 (only once chunk 0 is mapped).
volatile WalIndexHeader* headerCopy(Wal* wal, int copy) {
  return reinterpret_cast<volatile WalIndexHeader*>(wal->chunks[0]) + copy;
}

// Other connections read and write these bytes without a lock (the copies
// and checksums catch a torn read), so they move a word at a time.
void copyFromShared(void* out, const volatile void* in, size_t bytes) {
  const auto* from = static_cast<const volatile uint32_t*>(in);
  auto* to = static_cast<unsigned char*>(out);
  // Whole words only: a size that is not a multiple of 4 would lose its tail.
  for (size_t i = 0; i < bytes / 4; i++) {
    const uint32_t word = walShmLoad(from + i);
    std::memcpy(to + 4 * i, &word, 4);
  }
}
void copyToShared(volatile void* out, const void* in, size_t bytes) {
  auto* to = static_cast<volatile uint32_t*>(out);
  const auto* from = static_cast<const unsigned char*>(in);
  for (size_t i = 0; i < bytes / 4; i++) {
    uint32_t word;
    std::memcpy(&word, from + 4 * i, 4);
    walShmStore(to + i, word);
  }
}

// Reads the index header (`walIndexTryHdr`). Returns false when the copies
// differ, it is not initialised, or its checksum is wrong. Otherwise the
// cached header is replaced and *changed set when they differ.
bool walIndexTryHdr(Wal* wal, bool* changed) {
  WalIndexHeader first;
  WalIndexHeader second;
  copyFromShared(&first, headerCopy(wal, 0), sizeof(first));
  zorbel3OsShmBarrier(wal->dbFile);
  copyFromShared(&second, headerCopy(wal, 1), sizeof(second));
  if (std::memcmp(&first, &second, sizeof(first)) != 0) return false;
  if (first.isInit == 0) return false;
  uint32_t sum[2] = {0, 0};
  // Covers the fields in front of the checksum, the same range walIndexWriteHdr sums.
  walChecksumBytes(kNativeBigEndian, reinterpret_cast<const unsigned char*>(&first),
                   offsetof(WalIndexHeader, checksum), sum);
  if (sum[0] != first.checksum[0] || sum[1] != first.checksum[1]) return false;
  if (std::memcmp(&wal->hdr, &first, sizeof(first)) != 0) {
    *changed = true;
    wal->hdr = first;
    wal->pageSize = walDecodePageSize(first.pageSizeBits);
  }
  return true;
}

// Clears from the index every entry past the last valid frame: what a
// rolled-back write left in the chunk that holds that frame.
int walCleanupHash(Wal* wal) {
  if (wal->hdr.lastFrame == 0) return ZORBEL_OK;
  WalChunk chunk;
  int rc = walChunkGet(wal, walFrameChunk(wal->hdr.lastFrame), &chunk);
  if (rc != ZORBEL_OK) return rc;
  // Positions within a chunk count from 1, so limit is the position of the last valid frame. With
  // zero at 0 and lastFrame 7, positions from 8 on are cleared.
  const uint32_t limit = wal->hdr.lastFrame - chunk.zero;
  // Clearing these entries cannot cut a probe sequence short for a valid one: later frames were
  // inserted after the valid ones and so sit behind them in any sequence they share.
  for (int i = 0; i < kWalHashSlots; i++) {
    if (walShmLoad(&chunk.hash[i]) > limit) walShmStore(&chunk.hash[i], 0);
  }
  const uint32_t capacity =
      walFrameChunk(wal->hdr.lastFrame) == 0 ? kWalChunk0Frames : kWalChunkFrames;
  for (uint32_t j = limit + 1; j <= capacity; j++) walShmStore(&chunk.pages[j], 0);
  return ZORBEL_OK;
}

// The mask stands in for a remainder and needs kWalHashSlots to be a power of two, as does the
// wrap in walNextHash.
constexpr int walHash(uint32_t pageNumber) {
  return static_cast<int>((pageNumber * 383u) & (kWalHashSlots - 1));
}
constexpr int walNextHash(int slot) { return (slot + 1) & (kWalHashSlots - 1); }

// Adds frame `frame` of page `pageNumber` to the index (`walIndexAppend`).
int walIndexAppend(Wal* wal, uint32_t frame, uint32_t pageNumber) {
  const int k = walFrameChunk(frame);
  WalChunk chunk;
  int rc = walChunkGet(wal, k, &chunk);
  if (rc != ZORBEL_OK) return rc;
  const uint32_t j = frame - chunk.zero;
  if (j == 1) {
    // A chunk's first frame: whatever the chunk held is stale.
    const uint32_t capacity = k == 0 ? kWalChunk0Frames : kWalChunkFrames;
    for (uint32_t i = 1; i <= capacity; i++) walShmStore(&chunk.pages[i], 0);
    for (int i = 0; i < kWalHashSlots; i++) walShmStore(&chunk.hash[i], 0);
  }
  // An entry in use at this position was left behind by frames that were rolled back, so the chunk
  // is cleaned before the position is filled.
  if (walShmLoad(&chunk.pages[j]) != 0) {
    rc = walCleanupHash(wal);
    if (rc != ZORBEL_OK) return rc;
  }
  // Position j has at most j - 1 valid entries before it, so meeting more than j occupied slots
  // means the table is damaged. The limit also keeps the loop from running for ever.
  uint32_t probes = j;
  int slot = walHash(pageNumber);
  while (walShmLoad(&chunk.hash[slot]) != 0) {
    if (probes-- == 0) return zorbel::corruptError();
    slot = walNextHash(slot);
  }
  walShmStore(&chunk.pages[j], pageNumber);
  walShmStore(&chunk.hash[slot], static_cast<uint16_t>(j));
  return ZORBEL_OK;
}

// Returns 0 when the chunk cannot be had; walDecodeFrame accepts no frame with that page number.
uint32_t walFramePage(Wal* wal, uint32_t frame) {
  WalChunk chunk;
  if (walChunkGet(wal, walFrameChunk(frame), &chunk) != ZORBEL_OK) return 0;
  return walShmLoad(&chunk.pages[frame - chunk.zero]);
}

// Checks frame header `header` (24 bytes) with page `data` against the log
// and, when valid, advances the running checksum in wal->hdr.
bool walDecodeFrame(Wal* wal, uint32_t* pageNumber, uint32_t* commitPages,
                    const unsigned char* data, const unsigned char* header) {
  // The salts change when the log restarts, so frames left in the file from before the restart
  // fail here.
  if (std::memcmp(&wal->hdr.salt, header + 8, 8) != 0) return false;
  const uint32_t number = get4(header);
  if (number == 0) return false;
  // Summed on a copy, so a rejected frame leaves the chain as it was. The sum covers the first 8
  // header bytes and the page, continuing from the frame before; a frame is therefore valid only
  // after its predecessors.
  uint32_t sum[2] = {wal->hdr.frameChecksum[0], wal->hdr.frameChecksum[1]};
  const bool bigEndian = wal->hdr.bigEndianChecksum != 0;
  walChecksumBytes(bigEndian, header, 8, sum);
  walChecksumBytes(bigEndian, data, static_cast<int>(wal->pageSize), sum);
  if (sum[0] != get4(header + 16) || sum[1] != get4(header + 20)) return false;
  wal->hdr.frameChecksum[0] = sum[0];
  wal->hdr.frameChecksum[1] = sum[1];
  *pageNumber = number;
  *commitPages = get4(header + 4);
  return true;
}

// Fills frame header `header` for page `data`, continuing the running checksum.
void walEncodeFrame(Wal* wal, uint32_t pageNumber, uint32_t commitPages, const unsigned char* data,
                    unsigned char* header) {
  put4(header, pageNumber);
  put4(header + 4, commitPages);
  std::memcpy(header + 8, &wal->hdr.salt, 8);
  // The chain in wal->hdr is advanced in place, so frames must be encoded in log order, starting
  // from the checksum of the frame before.
  uint32_t* sum = wal->hdr.frameChecksum;
  const bool bigEndian = wal->hdr.bigEndianChecksum != 0;
  walChecksumBytes(bigEndian, header, 8, sum);
  walChecksumBytes(bigEndian, data, static_cast<int>(wal->pageSize), sum);
  put4(header + 16, sum[0]);
  put4(header + 20, sum[1]);
}

bool validPageSize(uint32_t pageSize) {
  return pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0;
}

// Rebuilds the index from the log (`walIndexRecover`). Requires the writer
// slot; takes slots 1 (unless held already) to 7 as well.
int walIndexRecover(Wal* wal) {
  // If this connection already holds the checkpoint slot, the range starts at slot 2, so that slot
  // is neither requested again nor released at the end.
  const int first = kWalCheckpointLock + (wal->checkpointLock ? 1 : 0);
  const int count = ZORBEL_SHM_NLOCK - first;
  int rc = walLockExclusive(wal, first, count);
  if (rc != ZORBEL_OK) return rc;
  std::memset(&wal->hdr, 0, sizeof(wal->hdr));
  int64_t logBytes = 0;
  rc = zorbel3OsFileSize(wal->walFile, &logBytes);
  uint32_t frames = 0;
  if (rc == ZORBEL_OK && logBytes > kWalHeaderBytes) {
    unsigned char header[kWalHeaderBytes];
    rc = zorbel3OsRead(wal->walFile, header, kWalHeaderBytes, 0);
    const uint32_t magic = get4(header);
    const uint32_t pageSize = get4(header + 8);
    // A header that fails these tests, or the checksum below, is no error: the log counts as empty
    // and recovery goes on. An unknown version in an otherwise valid header does fail the call.
    bool usable = rc == ZORBEL_OK && (magic == kWalMagic || magic == kWalMagicBigEndian) &&
                  validPageSize(pageSize);
    if (usable) {
      wal->hdr.bigEndianChecksum = static_cast<uint8_t>(magic & 1);
      wal->pageSize = pageSize;
      wal->checkpointSequence = get4(header + 12);
      std::memcpy(&wal->hdr.salt, header + 16, 8);
      uint32_t sum[2] = {0, 0};
      // The sum over the first 24 bytes is stored in the header and is also the starting value of
      // the frame chain.
      walChecksumBytes(wal->hdr.bigEndianChecksum != 0, header, 24, sum);
      usable = sum[0] == get4(header + 24) && sum[1] == get4(header + 28);
      wal->hdr.frameChecksum[0] = sum[0];
      wal->hdr.frameChecksum[1] = sum[1];
    }
    if (usable && get4(header + 4) != kWalVersion) {
      rc = zorbel::cantOpenError();
      usable = false;
    }
    if (usable) {
      const int64_t frameBytes = pageSize + kWalFrameHeaderBytes;
      auto* buffer = static_cast<unsigned char*>(zorbel3Malloc(static_cast<uint64_t>(frameBytes)));
      if (buffer == nullptr) rc = ZORBEL_NOMEM;
      // The state at the latest commit frame. The running values in wal->hdr go on past it and are
      // put back after the scan.
      uint32_t committedChecksum[2] = {wal->hdr.frameChecksum[0], wal->hdr.frameChecksum[1]};
      uint32_t committedPages = 0;
      uint32_t frame = 0;
      // A frame cut off by the end of the file is not read, and the first invalid frame ends the
      // scan without an error.
      for (int64_t offset = kWalHeaderBytes; rc == ZORBEL_OK && offset + frameBytes <= logBytes;
           offset += frameBytes) {
        frame++;
        rc = zorbel3OsRead(wal->walFile, buffer, static_cast<int>(frameBytes), offset);
        if (rc != ZORBEL_OK) break;
        uint32_t pageNumber = 0;
        uint32_t commitPages = 0;
        if (!walDecodeFrame(wal, &pageNumber, &commitPages, buffer + kWalFrameHeaderBytes,
                            buffer)) {
          break;
        }
        rc = walIndexAppend(wal, frame, pageNumber);
        if (rc == ZORBEL_OK && commitPages != 0) {
          frames = frame;
          committedPages = commitPages;
          committedChecksum[0] = wal->hdr.frameChecksum[0];
          committedChecksum[1] = wal->hdr.frameChecksum[1];
        }
      }
      zorbel3_free(buffer);
      // Ten valid frames with commits at 4 and 7 give lastFrame 7. Frames 8 to 10 belong to an
      // unfinished transaction; they may be in the index, but lookups ignore positions past
      // lastFrame.
      wal->hdr.lastFrame = frames;
      wal->hdr.pageCount = committedPages;
      wal->hdr.pageSizeBits = encodePageSize(pageSize);
      wal->hdr.frameChecksum[0] = committedChecksum[0];
      wal->hdr.frameChecksum[1] = committedChecksum[1];
    }
  }
  if (rc == ZORBEL_OK) {
    walIndexWriteHdr(wal);
    volatile WalCheckpointInfo* info = walCheckpointInfo(wal);
    walShmStore(&info->backfill, 0);
    walShmStore(&info->backfillAttempted, wal->hdr.lastFrame);
    // Mark 0 is for readers of the database file alone. Mark 1 is set to the last frame below, so
    // the next reader finds a fitting mark at once, and the others start out unused. The reader
    // slots are held exclusively here, so no reader loses its mark.
    walShmStore(&info->readMark[0], 0);
    for (int i = 1; i < kWalReaders; i++) walShmStore(&info->readMark[i], kWalReadMarkUnused);
    if (wal->hdr.lastFrame != 0) walShmStore(&info->readMark[1], wal->hdr.lastFrame);
    if (wal->hdr.pageCount != 0) {
      zorbel3_log(ZORBEL_NOTICE_RECOVER_WAL, "recovered %d frames from WAL file %s",
                  static_cast<int>(wal->hdr.lastFrame), wal->walName);
    }
  }
  walUnlockExclusive(wal, first, count);
  return rc;
}

// Writes `bytes` of `data` at `offset` of the log; a write that crosses
// `syncPoint` is split there and the log synced in between.
int walWriteToLog(Wal* wal, const unsigned char* data, int bytes, int64_t offset, int64_t syncPoint,
                  int syncFlags, bool* synced) {
  // A 4120-byte frame at offset 8272 with the sync point at 12288 is written as 4016 bytes, a
  // sync, and the remaining 104 bytes.
  if (offset < syncPoint && offset + bytes >= syncPoint) {
    const int before = static_cast<int>(syncPoint - offset);
    int rc = zorbel3OsWrite(wal->walFile, data, before, offset);
    if (rc != ZORBEL_OK) return rc;
    offset += before;
    data += before;
    bytes -= before;
    rc = zorbel3OsSync(wal->walFile, syncFlags & kWalSyncMask);
    if (rc != ZORBEL_OK) return rc;
    *synced = true;
    if (bytes == 0) return ZORBEL_OK;
  }
  return zorbel3OsWrite(wal->walFile, data, bytes, offset);
}

// Recomputes the checksums of every frame from wal->recalcFrame to `last`
// after frames were overwritten in place.
int walRewriteChecksums(Wal* wal, uint32_t last) {
  const int frameBytes = static_cast<int>(wal->pageSize) + kWalFrameHeaderBytes;
  auto* buffer = static_cast<unsigned char*>(zorbel3Malloc(static_cast<uint64_t>(frameBytes)));
  if (buffer == nullptr) return ZORBEL_NOMEM;
  // The chain resumes from the checksum before the first changed frame: at byte 24 of the log
  // header when that is frame 1, otherwise at byte 16 of the previous frame's header.
  const int64_t checksumAt =
      wal->recalcFrame == 1 ? 24 : walFrameOffset(wal->recalcFrame - 1, wal->pageSize) + 16;
  int rc = zorbel3OsRead(wal->walFile, buffer, 8, checksumAt);
  wal->hdr.frameChecksum[0] = get4(buffer);
  wal->hdr.frameChecksum[1] = get4(buffer + 4);
  uint32_t frame = wal->recalcFrame;
  wal->recalcFrame = 0;
  for (; rc == ZORBEL_OK && frame <= last; frame++) {
    const int64_t offset = walFrameOffset(frame, wal->pageSize);
    rc = zorbel3OsRead(wal->walFile, buffer, frameBytes, offset);
    if (rc != ZORBEL_OK) break;
    // The page number and commit size are kept from the frame as it stands; just the 24-byte
    // header is written back, since the page data is already in place.
    walEncodeFrame(wal, get4(buffer), get4(buffer + 4), buffer + kWalFrameHeaderBytes, buffer);
    rc = zorbel3OsWrite(wal->walFile, buffer, kWalFrameHeaderBytes, offset);
  }
  zorbel3_free(buffer);
  return rc;
}

// A writer that reads from the database file only may start the log over
// once every frame was copied back, then starts reading from the log.
int walRestartLog(Wal* wal) {
  // Any other read slot means this connection reads from the log, so the log must go on growing.
  if (wal->readLock != 0) return ZORBEL_OK;
  volatile WalCheckpointInfo* info = walCheckpointInfo(wal);
  if (walShmLoad(&info->backfill) > 0) {
    uint32_t salt1 = 0;
    zorbel3_randomness(4, &salt1);
    // Holding the reader slots other than 0 shows that no one reads from the log. If one is busy
    // the log is not restarted and new frames go at its end.
    int rc = walLockExclusive(wal, walReadLock(1), kWalReaders - 1);
    if (rc == ZORBEL_OK) {
      walRestartHdr(wal, salt1);
      walUnlockExclusive(wal, walReadLock(1), kWalReaders - 1);
    } else if (rc != ZORBEL_BUSY) {
      return rc;
    }
  }
  // Slot 0 is given up whether or not the log restarted: zorbel3WalFindFrame skips the log for a
  // slot 0 reader, and this writer will have to find its own frames there.
  walUnlockShared(wal, walReadLock(0));
  wal->readLock = -1;
  int rc;
  int attempt = 0;
  bool changed = false;
  do {
    // Passing true keeps slot 0 from being chosen again and works from the cached header instead
    // of reading it anew.
    rc = walTryBeginRead(wal, &changed, true, ++attempt);
  } while (rc == kWalRetry);
  return rc;
}

// Truncates the log to `limit` bytes when it is longer; a failure is logged.
void walLimitSize(Wal* wal, int64_t limit) {
  zorbel3BeginBenignMalloc();
  int64_t bytes = 0;
  int rc = zorbel3OsFileSize(wal->walFile, &bytes);
  if (rc == ZORBEL_OK && bytes > limit) rc = zorbel3OsTruncate(wal->walFile, limit);
  zorbel3EndBenignMalloc();
  if (rc != ZORBEL_OK) zorbel3_log(rc, "cannot limit WAL size: %s", wal->walName);
}

}  // namespace

void walChecksumBytes(bool bigEndian, const unsigned char* data, int bytes, uint32_t* sum) {
  if (bigEndian) {
    checksumWords<true>(data, bytes, sum);
  } else {
    checksumWords<false>(data, bytes, sum);
  }
}

// ---------------------------------------------------------------------------
// Index chunks and locks.

int walIndexPage(Wal* wal, int chunk, volatile uint32_t** out) {
  *out = nullptr;
  // The array grows to reach the requested chunk; null entries stand for chunks not mapped yet.
  if (chunk >= wal->chunkCount) {
    const int count = chunk + 1;
    auto* grown = static_cast<volatile uint32_t**>(
        zorbel3Realloc(wal->chunks, sizeof(uint32_t*) * static_cast<uint64_t>(count)));
    if (grown == nullptr) return ZORBEL_NOMEM;
    for (int i = wal->chunkCount; i < count; i++) grown[i] = nullptr;
    wal->chunks = grown;
    wal->chunkCount = count;
  }
  int rc = ZORBEL_OK;
  if (wal->chunks[chunk] == nullptr) {
    // Mode 2 keeps the index in this connection's heap; other modes map shared memory. The mapping
    // may come back null without an error, which the callers test for.
    if (wal->exclusiveMode == 2) {
      wal->chunks[chunk] = static_cast<volatile uint32_t*>(zorbel3MallocZero(kWalChunkBytes));
      if (wal->chunks[chunk] == nullptr) rc = ZORBEL_NOMEM;
    } else {
      void volatile* region = nullptr;
      rc = zorbel3OsShmMap(wal->dbFile, chunk, kWalChunkBytes, wal->writeLock ? 1 : 0, &region);
      wal->chunks[chunk] = static_cast<volatile uint32_t*>(region);
      // A read-only mapping still serves lookups. The flag makes later code avoid setting read
      // marks or rebuilding the index.
      if (rc == ZORBEL_READONLY) {
        wal->shmReadOnly = true;
        rc = ZORBEL_OK;
      }
    }
  }
  *out = wal->chunks[chunk];
  return rc;
}

int walChunkGet(Wal* wal, int chunk, WalChunk* out) {
  volatile uint32_t* base = nullptr;
  int rc = walIndexPage(wal, chunk, &base);
  if (rc != ZORBEL_OK) return rc;
  if (base == nullptr) return wal->shmReadOnly ? ZORBEL_READONLY_RECOVERY : ZORBEL_IOERR_SHMMAP;
  // The hash table lies behind kWalChunkFrames words of the chunk. pages is moved back by one
  // entry so that positions start at 1, which leaves 0 free to mark an empty hash slot.
  out->hash = reinterpret_cast<volatile uint16_t*>(base + kWalChunkFrames);
  if (chunk == 0) {
    out->pages = base + kWalIndexHeaderArea / 4 - 1;
    out->zero = 0;
  } else {
    out->pages = base - 1;
    // Chunk 0 has less room because of the headers. zero is therefore kWalChunk0Frames for chunk
    // 1, and kWalChunk0Frames + kWalChunkFrames for chunk 2.
    out->zero =
        static_cast<uint32_t>(chunk) * kWalChunkFrames - (kWalChunkFrames - kWalChunk0Frames);
  }
  return ZORBEL_OK;
}

volatile WalCheckpointInfo* walCheckpointInfo(Wal* wal) {
  // This record follows the two header copies, so chunk 0 must be mapped before the call.
  return reinterpret_cast<volatile WalCheckpointInfo*>(
      reinterpret_cast<volatile unsigned char*>(wal->chunks[0]) + 2 * sizeof(WalIndexHeader));
}

volatile WalIndexHeader* walIndexHdr(Wal* wal) { return headerCopy(wal, 0); }

int walLockShared(Wal* wal, int slot) {
  // The slots are used in normal mode only; in the other modes this succeeds at once and leaves
  // lastLockBusy as it was.
  if (wal->exclusiveMode != 0) return ZORBEL_OK;
  int rc = zorbel3OsShmLock(wal->dbFile, slot, 1, kShmLock | kShmShared);
  wal->lastLockBusy = rc == ZORBEL_BUSY;
  return rc;
}

void walUnlockShared(Wal* wal, int slot) {
  if (wal->exclusiveMode != 0) return;
  zorbel::ignoreResult(zorbel3OsShmLock(wal->dbFile, slot, 1, kShmUnlock | kShmShared));
}

int walLockExclusive(Wal* wal, int slot, int count) {
  if (wal->exclusiveMode != 0) return ZORBEL_OK;
  int rc = zorbel3OsShmLock(wal->dbFile, slot, count, kShmLock | kShmExclusive);
  wal->lastLockBusy = rc == ZORBEL_BUSY;
  return rc;
}

void walUnlockExclusive(Wal* wal, int slot, int count) {
  if (wal->exclusiveMode != 0) return;
  zorbel::ignoreResult(zorbel3OsShmLock(wal->dbFile, slot, count, kShmUnlock | kShmExclusive));
}

// ---------------------------------------------------------------------------
// The index header.

void walIndexWriteHdr(Wal* wal) {
  wal->hdr.isInit = 1;
  wal->hdr.version = kWalVersion;
  wal->hdr.checksum[0] = 0;
  wal->hdr.checksum[1] = 0;
  // Summed after the other fields are set: a later change to them would make readers reject both
  // copies.
  walChecksumBytes(kNativeBigEndian, reinterpret_cast<const unsigned char*>(&wal->hdr),
                   offsetof(WalIndexHeader, checksum), wal->hdr.checksum);
  copyToShared(headerCopy(wal, 1), &wal->hdr, sizeof(wal->hdr));
  zorbel3OsShmBarrier(wal->dbFile);
  copyToShared(headerCopy(wal, 0), &wal->hdr, sizeof(wal->hdr));
}

// Tries the header without a lock first. If that fails it takes the writer slot and tries again,
// since the header may merely have been caught in the middle of a write; the index is rebuilt only
// if the second try fails too. A writer slot taken here is released before returning.
int walIndexReadHdr(Wal* wal, bool* changed) {
  volatile uint32_t* first = nullptr;
  int rc = walIndexPage(wal, 0, &first);
  if (rc != ZORBEL_OK) return rc;
  bool good = first != nullptr && walIndexTryHdr(wal, changed);
  if (!good) {
    if (wal->shmReadOnly) {
      // The index cannot be rebuilt here; it must be valid already.
      if (wal->exclusiveMode == 0) {
        // Used as a probe for an active writer. A busy slot is reported as such, so the caller can
        // try again; a free one means the header really is unusable.
        rc = walLockShared(wal, kWalWriteLock);
        if (rc != ZORBEL_OK) return rc;
        walUnlockShared(wal, kWalWriteLock);
      }
      return ZORBEL_READONLY_RECOVERY;
    }
    const bool heldWriteLock = wal->writeLock;
    if (!heldWriteLock) {
      rc = walLockExclusive(wal, kWalWriteLock, 1);
      if (rc != ZORBEL_OK) return rc;
      wal->writeLock = true;
    }
    // Repeated now that writeLock is set, because walIndexPage passes that state on to
    // zorbel3OsShmMap.
    rc = walIndexPage(wal, 0, &first);
    if (rc == ZORBEL_OK && first == nullptr) rc = ZORBEL_IOERR_SHMMAP;
    if (rc == ZORBEL_OK && !walIndexTryHdr(wal, changed)) {
      rc = walIndexRecover(wal);
      *changed = true;
    }
    if (!heldWriteLock) {
      wal->writeLock = false;
      walUnlockExclusive(wal, kWalWriteLock, 1);
    }
  }
  if (rc == ZORBEL_OK && wal->hdr.version != kWalVersion) rc = zorbel::cantOpenError();
  return rc;
}

// Starts the log over in the index alone: the file is untouched until zorbel3WalFrames sees
// lastFrame 0 and writes a new log header. The first salt goes up by one and the second is
// replaced, so old frames no longer match. The caller must hold the reader slots from 1 on
// exclusively, because their marks are overwritten.
void walRestartHdr(Wal* wal, uint32_t salt1) {
  wal->checkpointSequence++;
  wal->hdr.lastFrame = 0;
  unsigned char* salt = reinterpret_cast<unsigned char*>(&wal->hdr.salt);
  put4(salt, get4(salt) + 1);
  std::memcpy(salt + 4, &salt1, 4);
  walIndexWriteHdr(wal);
  volatile WalCheckpointInfo* info = walCheckpointInfo(wal);
  walShmStore(&info->backfill, 0);
  walShmStore(&info->backfillAttempted, 0);
  walShmStore(&info->readMark[1], 0);
  for (int i = 2; i < kWalReaders; i++) walShmStore(&info->readMark[i], kWalReadMarkUnused);
}

// ---------------------------------------------------------------------------
// Opening and closing are in wal_checkpoint.cc; read transactions here.

int walTryBeginRead(Wal* wal, bool* changed, bool useLog, int attempt) {
  // Attempts 1 to 5 do not wait, 6 to 9 sleep for 1, attempt 10 for 39 and attempt 11 for 156.
  // After attempt 100 the call fails instead of retrying for ever.
  if (attempt > 5) {
    if (attempt > kMaxReadAttempts) return ZORBEL_PROTOCOL;
    const int delay = attempt >= 10 ? (attempt - 9) * (attempt - 9) * 39 : 1;
    zorbel3OsSleep(wal->vfs, delay);
  }
  int rc = ZORBEL_OK;
  if (!useLog) {
    rc = walIndexReadHdr(wal, changed);
    if (rc == ZORBEL_BUSY) {
      // Another connection is rebuilding the index, or just took the writer
      // slot. While the index is not even mapped, or when the rebuild
      // cannot be waited for, try again later.
      if (wal->chunks == nullptr || wal->chunks[0] == nullptr) return kWalRetry;
      rc = walLockShared(wal, kWalRecoverLock);
      if (rc == ZORBEL_OK) {
        walUnlockShared(wal, kWalRecoverLock);
        return kWalRetry;
      }
      return rc == ZORBEL_BUSY ? ZORBEL_BUSY_RECOVERY : rc;
    }
    if (rc != ZORBEL_OK) return rc;
  }
  volatile WalCheckpointInfo* info = walCheckpointInfo(wal);
  if (!useLog && walShmLoad(&info->backfill) == wal->hdr.lastFrame) {
    // Everything was copied back: read the database file alone.
    rc = walLockShared(wal, walReadLock(0));
    zorbel3OsShmBarrier(wal->dbFile);
    if (rc == ZORBEL_OK) {
      // Compared with the slot held: a commit between reading the header and taking the lock would
      // have made the snapshot out of date.
      WalIndexHeader now;
      copyFromShared(&now, walIndexHdr(wal), sizeof(now));
      if (std::memcmp(&now, &wal->hdr, sizeof(now)) != 0) {
        walUnlockShared(wal, walReadLock(0));
        return kWalRetry;
      }
      wal->readLock = 0;
      return ZORBEL_OK;
    }
    // A busy slot 0 is not fatal; the reader goes on with one of the log slots.
    if (rc != ZORBEL_BUSY) return rc;
  }

  uint32_t bestMark = 0;
  int best = 0;
  const uint32_t lastFrame = wal->hdr.lastFrame;
  // Picks the highest mark not past the snapshot: of the marks 50, 80 and 120 with lastFrame 100,
  // slot 2 with mark 80 wins.
  for (int i = 1; i < kWalReaders; i++) {
    const uint32_t mark = walShmLoad(&info->readMark[i]);
    if (bestMark <= mark && mark <= lastFrame) {
      bestMark = mark;
      best = i;
    }
  }
  // If no mark equals lastFrame, a slot that no one holds is set to it; the exclusive lock shows
  // that no reader depends on the old mark. If all slots are busy, the older mark found above
  // still serves, since lookups go by hdr.lastFrame and not by the mark.
  if (!wal->shmReadOnly && (bestMark < lastFrame || best == 0)) {
    for (int i = 1; i < kWalReaders; i++) {
      rc = walLockExclusive(wal, walReadLock(i), 1);
      if (rc == ZORBEL_OK) {
        walShmStore(&info->readMark[i], lastFrame);
        bestMark = lastFrame;
        best = i;
        walUnlockExclusive(wal, walReadLock(i), 1);
        break;
      }
      if (rc != ZORBEL_BUSY) return rc;
    }
  }
  if (best == 0) {
    if (!wal->shmReadOnly) return kWalRetry;
    return wal->lastLockBusy ? kWalRetry : ZORBEL_READONLY_CANTLOCK;
  }
  rc = walLockShared(wal, walReadLock(best));
  if (rc != ZORBEL_OK) return rc == ZORBEL_BUSY ? kWalRetry : rc;
  // Frames up to backfill are already in the database file, so lookups start with the one after.
  // With 40 frames copied back, minFrame is 41.
  wal->minFrame = walShmLoad(&info->backfill) + 1;
  zorbel3OsShmBarrier(wal->dbFile);
  WalIndexHeader now;
  copyFromShared(&now, walIndexHdr(wal), sizeof(now));
  // The mark or the header may have changed between choosing the slot and locking it. Both are
  // compared with the lock held, and a difference starts the attempt over.
  if (walShmLoad(&info->readMark[best]) != bestMark ||
      std::memcmp(&now, &wal->hdr, sizeof(now)) != 0) {
    walUnlockShared(wal, walReadLock(best));
    return kWalRetry;
  }
  wal->readLock = static_cast<int16_t>(best);
  return ZORBEL_OK;
}

int zorbel3WalBeginReadTransaction(Wal* wal, bool* changed) {
  *changed = false;
  int rc;
  int attempt = 0;
  do {
    rc = walTryBeginRead(wal, changed, false, ++attempt);
  } while (rc == kWalRetry);
  return rc;
}

void zorbel3WalEndReadTransaction(Wal* wal) {
  // The write transaction goes first, because it builds on the snapshot that the read slot
  // protects.
  zorbel3WalEndWriteTransaction(wal);
  if (wal->readLock >= 0) {
    walUnlockShared(wal, walReadLock(wal->readLock));
    wal->readLock = -1;
  }
}

// Finds the newest frame of the page within the snapshot; 0 means the page comes from the database
// file. Chunks are searched from the newest down to the one holding minFrame, so the first chunk
// with a match settles it.
int zorbel3WalFindFrame(Wal* wal, uint32_t pageNumber, uint32_t* frame) {
  *frame = 0;
  const uint32_t last = wal->hdr.lastFrame;
  if (last == 0 || wal->readLock == 0) return ZORBEL_OK;
  const int lowest = walFrameChunk(wal->minFrame);
  for (int k = walFrameChunk(last); k >= lowest; k--) {
    WalChunk chunk;
    int rc = walChunkGet(wal, k, &chunk);
    if (rc != ZORBEL_OK) return rc;
    uint32_t found = 0;
    int probes = kWalHashSlots;
    for (int slot = walHash(pageNumber);; slot = walNextHash(slot)) {
      const uint32_t j = walShmLoad(&chunk.hash[slot]);
      if (j == 0) break;
      if (j > kWalChunkFrames) return zorbel::corruptError();
      const uint32_t candidate = j + chunk.zero;
      // Within a chunk, a page's entries are met in the order they were added, so the search goes
      // on after a match and the last one counts: frames 5 and 9 of a page give 9. Frames past
      // last belong to later commits or unfinished writes.
      if (candidate <= last && candidate >= wal->minFrame &&
          walShmLoad(&chunk.pages[j]) == pageNumber) {
        found = candidate;
      }
      // A full circle without an empty slot means a damaged table; without this count the loop
      // would not end.
      if (--probes == 0) return zorbel::corruptError();
    }
    if (found != 0) {
      *frame = found;
      return ZORBEL_OK;
    }
  }
  return ZORBEL_OK;
}

int zorbel3WalReadFrame(Wal* wal, uint32_t frame, int bytes, unsigned char* out) {
  const int pageSize = static_cast<int>(wal->pageSize);
  const int64_t offset = walFrameOffset(frame, wal->pageSize) + kWalFrameHeaderBytes;
  return zorbel3OsRead(wal->walFile, out, bytes < pageSize ? bytes : pageSize, offset);
}

uint32_t zorbel3WalDbsize(Wal* wal) { return wal->readLock >= 0 ? wal->hdr.pageCount : 0; }

// ---------------------------------------------------------------------------
// Write transactions.

int zorbel3WalBeginWriteTransaction(Wal* wal) {
  if (wal->readOnly) return ZORBEL_READONLY;
  int rc = walLockExclusive(wal, kWalWriteLock, 1);
  if (rc != ZORBEL_OK) return rc;
  wal->writeLock = true;
  WalIndexHeader now;
  copyFromShared(&now, walIndexHdr(wal), sizeof(now));
  if (std::memcmp(&now, &wal->hdr, sizeof(now)) != 0) {
    // Someone committed since this snapshot began: writing on it would lose
    // their commit.
    walUnlockExclusive(wal, kWalWriteLock, 1);
    wal->writeLock = false;
    return ZORBEL_BUSY_SNAPSHOT;
  }
  return ZORBEL_OK;
}

void zorbel3WalEndWriteTransaction(Wal* wal) {
  if (wal->writeLock) {
    walUnlockExclusive(wal, kWalWriteLock, 1);
    wal->writeLock = false;
    wal->recalcFrame = 0;
    wal->truncateOnCommit = false;
  }
}

// Returns to the last commit, as the shared header records it, and reports each page written since
// then. With 12 frames appended and 9 committed, undo is called for frames 10, 11 and 12. The
// index is cleaned after the loop, because the page numbers are read from it.
int zorbel3WalUndo(Wal* wal, int (*undo)(void* arg, uint32_t pageNumber), void* arg) {
  if (!wal->writeLock) return ZORBEL_OK;
  const uint32_t appended = wal->hdr.lastFrame;
  copyFromShared(&wal->hdr, walIndexHdr(wal), sizeof(wal->hdr));
  int rc = ZORBEL_OK;
  for (uint32_t frame = wal->hdr.lastFrame + 1; rc == ZORBEL_OK && frame <= appended; frame++) {
    rc = undo(arg, walFramePage(wal, frame));
  }
  if (appended != wal->hdr.lastFrame) {
    int rc2 = walCleanupHash(wal);
    if (rc == ZORBEL_OK) rc = rc2;
  }
  return rc;
}

// The last frame and its checksum are what the log needs to continue from this point; the sequence
// number shows whether it was restarted in between.
void zorbel3WalSavepoint(Wal* wal, uint32_t* state) {
  state[0] = wal->hdr.lastFrame;
  state[1] = wal->hdr.frameChecksum[0];
  state[2] = wal->hdr.frameChecksum[1];
  state[3] = wal->checkpointSequence;
}

int zorbel3WalSavepointUndo(Wal* wal, uint32_t* state) {
  if (state[3] != wal->checkpointSequence) {
    // The log restarted since the savepoint: none of its frames survive.
    state[0] = 0;
    state[3] = wal->checkpointSequence;
  }
  if (state[0] < wal->hdr.lastFrame) {
    // Just the cached header and the index go back. The frames stay in the file until later ones
    // overwrite them.
    wal->hdr.lastFrame = state[0];
    wal->hdr.frameChecksum[0] = state[1];
    wal->hdr.frameChecksum[1] = state[2];
    return walCleanupHash(wal);
  }
  return ZORBEL_OK;
}

// Writes the pages to the file first, then adds them to the index, and on a commit publishes the
// shared header last. Without a commit only the cached header moves on, so other connections do
// not see the frames, while this one can find and overwrite them. An error on the way leaves the
// shared header unpublished.
int zorbel3WalFrames(Wal* wal, int pageSize, PageHeader* list, uint32_t pageCount, bool isCommit,
                     int syncFlags) {
  ZORBEL_ASSERT(wal->writeLock, "frames written without the writer slot");
  // Frames past the shared header's last valid frame are this transaction's
  // own (spilled before), and may be overwritten in place.
  uint32_t firstOwn = 0;
  WalIndexHeader live;
  copyFromShared(&live, walIndexHdr(wal), sizeof(live));
  // The shared header still describes the last commit, so a difference shows frames spilled
  // earlier: with its lastFrame at 20, frames from 21 on are this transaction's.
  if (std::memcmp(&wal->hdr, &live, sizeof(live)) != 0) firstOwn = live.lastFrame + 1;

  // Comes before the test of lastFrame, which a restart sets to 0.
  int rc = walRestartLog(wal);
  if (rc != ZORBEL_OK) return rc;

  const uint32_t size = static_cast<uint32_t>(pageSize);
  if (wal->hdr.lastFrame == 0) {
    // A new log (or one started over): write its header first.
    unsigned char header[kWalHeaderBytes];
    put4(header, kWalMagic);
    put4(header + 4, kWalVersion);
    put4(header + 8, size);
    put4(header + 12, wal->checkpointSequence);
    // After a restart the salts were already set by walRestartHdr; just a log with sequence 0
    // needs fresh ones.
    if (wal->checkpointSequence == 0) zorbel3_randomness(8, &wal->hdr.salt);
    std::memcpy(header + 16, &wal->hdr.salt, 8);
    wal->hdr.bigEndianChecksum = 0;
    uint32_t sum[2] = {0, 0};
    walChecksumBytes(false, header, 24, sum);
    put4(header + 24, sum[0]);
    put4(header + 28, sum[1]);
    wal->pageSize = size;
    wal->hdr.frameChecksum[0] = sum[0];
    wal->hdr.frameChecksum[1] = sum[1];
    // The file may still have its length from before the restart, so the next commit trims it to
    // the size limit.
    wal->truncateOnCommit = true;
    rc = zorbel3OsWrite(wal->walFile, header, kWalHeaderBytes, 0);
    if (rc != ZORBEL_OK) return rc;
    if (wal->syncHeader && syncFlags != 0) {
      rc = zorbel3OsSync(wal->walFile, syncFlags & kWalSyncMask);
      if (rc != ZORBEL_OK) return rc;
    }
  }
  // A log holding frames of another page size is not this database's.
  if (wal->pageSize != size) return zorbel::corruptError();

  // One buffer holds a whole frame, so each frame is one write. It is made
  // once, at the log's first frames, not per transaction.
  const int frameBytes = pageSize + kWalFrameHeaderBytes;
  if (wal->frameBuffer == nullptr) {
    wal->frameBuffer =
        static_cast<unsigned char*>(zorbel3Malloc(static_cast<uint64_t>(frameBytes)));
    if (wal->frameBuffer == nullptr) return ZORBEL_NOMEM;
  }
  unsigned char* frameBuffer = wal->frameBuffer;

  uint32_t frame = wal->hdr.lastFrame;
  PageHeader* last = nullptr;
  bool synced = false;
  for (PageHeader* page = list; rc == ZORBEL_OK && page != nullptr; page = page->writeNext) {
    const bool isLastOfCommit = isCommit && page->writeNext == nullptr;
    // The last page of a commit is appended even if it already has a frame of its own, because the
    // commit mark must be in the transaction's final frame.
    if (firstOwn != 0 && !isLastOfCommit) {
      uint32_t existing = 0;
      rc = zorbel3WalFindFrame(wal, page->pageNumber, &existing);
      if (rc != ZORBEL_OK) break;
      if (existing >= firstOwn) {
        const int64_t at = walFrameOffset(existing, size) + kWalFrameHeaderBytes;
        // Overwriting page data breaks the checksum chain from that frame on, so the lowest such
        // frame is kept: overwriting 25 and then 22 leaves 22.
        if (wal->recalcFrame == 0 || existing < wal->recalcFrame) wal->recalcFrame = existing;
        rc = zorbel3OsWrite(wal->walFile, page->data, pageSize, at);
        page->flags &= static_cast<uint16_t>(~PAGE_WAL_APPEND);
        continue;
      }
    }
    frame++;
    // A page count other than 0 marks the commit frame; recovery relies on this to tell where a
    // transaction ends.
    walEncodeFrame(wal, page->pageNumber, isLastOfCommit ? pageCount : 0,
                   static_cast<const unsigned char*>(page->data), frameBuffer);
    std::memcpy(frameBuffer + kWalFrameHeaderBytes, page->data, static_cast<size_t>(pageSize));
    rc = zorbel3OsWrite(wal->walFile, frameBuffer, frameBytes, walFrameOffset(frame, size));
    page->flags |= PAGE_WAL_APPEND;
    last = page;
  }

  // Put off until the commit, so frames overwritten several times are summed once. It must come
  // before the padding, whose frames continue the chain from the last frame.
  if (rc == ZORBEL_OK && isCommit && wal->recalcFrame != 0) rc = walRewriteChecksums(wal, frame);

  uint32_t padding = 0;
  if (rc == ZORBEL_OK && isCommit && (syncFlags & kWalSyncTransactions) != 0) {
    if (wal->padToSector && last != nullptr) {
      // Pad with copies of the commit frame up to the sector boundary, so
      // that the next transaction never shares a sector with this one.
      int sector = zorbel3OsSectorSize(wal->walFile);
      if (sector < 32) sector = 512;
      if (sector > 65536) sector = 65536;
      int64_t offset = walFrameOffset(frame + 1, size);
      // Rounds up to the next sector boundary: offset 8272 with a sector of 4096 gives 12288,
      // which one frame of 4120 bytes covers. An offset already on a boundary needs no padding.
      const int64_t syncPoint = (offset + sector - 1) / sector * sector;
      while (rc == ZORBEL_OK && offset < syncPoint) {
        walEncodeFrame(wal, last->pageNumber, pageCount,
                       static_cast<const unsigned char*>(last->data), frameBuffer);
        std::memcpy(frameBuffer + kWalFrameHeaderBytes, last->data, static_cast<size_t>(pageSize));
        rc = walWriteToLog(wal, frameBuffer, frameBytes, offset, syncPoint, syncFlags, &synced);
        offset += frameBytes;
        padding++;
      }
    }
    // Skipped when walWriteToLog already synced at the sector boundary.
    if (rc == ZORBEL_OK && !synced) rc = zorbel3OsSync(wal->walFile, syncFlags & kWalSyncMask);
  }

  if (rc == ZORBEL_OK && isCommit && wal->truncateOnCommit && wal->sizeLimit >= 0) {
    // Counts the padding frames too, so trimming does not cut into what was just written, even if
    // that exceeds the limit.
    int64_t used = walFrameOffset(frame + padding + 1, size);
    walLimitSize(wal, used > wal->sizeLimit ? used : wal->sizeLimit);
    wal->truncateOnCommit = false;
  }

  // The index learns of the frames only now, in order.
  uint32_t indexed = wal->hdr.lastFrame;
  for (PageHeader* page = list; rc == ZORBEL_OK && page != nullptr; page = page->writeNext) {
    // A page overwritten in place kept its frame number and already has an index entry.
    if ((page->flags & PAGE_WAL_APPEND) == 0) continue;
    rc = walIndexAppend(wal, ++indexed, page->pageNumber);
  }
  for (; rc == ZORBEL_OK && padding > 0; padding--) {
    rc = walIndexAppend(wal, ++indexed, last->pageNumber);
  }
  if (rc == ZORBEL_OK) {
    wal->hdr.pageSizeBits = encodePageSize(size);
    wal->hdr.lastFrame = indexed;
    if (isCommit) {
      wal->hdr.change++;
      wal->hdr.pageCount = pageCount;
      walIndexWriteHdr(wal);
      wal->callbackFrames = indexed;
    }
  }
  return rc;
}

// Hands over the log size of the latest commit and clears it, so a second call without a commit in
// between returns 0.
int zorbel3WalCallback(Wal* wal) {
  if (wal == nullptr) return 0;
  const uint32_t frames = wal->callbackFrames;
  wal->callbackFrames = 0;
  return static_cast<int>(frames);
}

// op 0 asks for normal locking, a positive op for exclusive mode, and a negative one just queries.
// For op 0 the result is 1 if the mode was really left, and 0 if it was normal already or the read
// slot could not be taken again.
int zorbel3WalExclusiveMode(Wal* wal, int op) {
  if (op == 0) {
    if (wal->exclusiveMode == 0) return 0;
    // Back to normal locking: the snapshot's read mark must be held again,
    // which another connection may prevent.
    wal->exclusiveMode = 0;
    // The mode has to be 0 by now, because walLockShared would otherwise report success without
    // taking the slot.
    if (wal->readLock >= 0 && walLockShared(wal, walReadLock(wal->readLock)) != ZORBEL_OK) {
      wal->exclusiveMode = 1;
    }
    return wal->exclusiveMode == 0 ? 1 : 0;
  }
  if (op > 0) {
    if (wal->exclusiveMode == 0) {
      // Released while the mode is still 0, since walUnlockShared does nothing in the other modes.
      if (wal->readLock >= 0) walUnlockShared(wal, walReadLock(wal->readLock));
      wal->exclusiveMode = 1;
    }
    return 1;
  }
  return wal->exclusiveMode == 0 ? 1 : 0;
}

bool zorbel3WalHeapMemory(const Wal* wal) { return wal != nullptr && wal->exclusiveMode == 2; }

zorbel3_file* zorbel3WalFile(Wal* wal) { return wal->walFile; }

// A negative limit turns trimming off, as zorbel3WalFrames tests for 0 or more.
void zorbel3WalLimit(Wal* wal, int64_t limit) { wal->sizeLimit = limit; }
