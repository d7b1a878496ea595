// Internals shared by the files of paging/: the pager record, the savepoint
// record, the journal constants and the functions the pager's files share.
//
// Nothing outside paging/ includes this header.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zorbel3/core/bitvec.h"
#include "zorbel3/core/global.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/os/os.h"
#include "zorbel3/paging/paging.h"

// ---------------------------------------------------------------------------
// Journal format constants.

inline constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
inline constexpr int kJournalHeaderBytes = 28;
// Fields of a journal header, after the 8-byte magic.
inline constexpr int kJournalHeaderRecords = 8;     // page records in the segment
inline constexpr int kJournalHeaderSeed = 12;       // checksum initialiser
inline constexpr int kJournalHeaderOrigPages = 16;  // database size when the transaction began
inline constexpr int kJournalHeaderSectorSize = 20;
inline constexpr int kJournalHeaderPageSize = 24;
// A page record of the journal is the page number, the content and the
// checksum: the content and this many bytes.
inline constexpr int kJournalRecordExtra = 8;

// The fields of the database file header (on page 1) that the pager itself
// reads or writes.
inline constexpr int kDbHeaderReserve = 20;          // reserved bytes at the end of each page
inline constexpr int kDbHeaderChangeCounter = 24;    // file change counter
inline constexpr int kDbHeaderPageCount = 28;        // database size in pages
inline constexpr int kDbHeaderVersionValidFor = 92;  // change counter the page count is valid for
inline constexpr int kDbHeaderWriterVersion = 96;    // library version of the last writer
// The change counter and the 12 bytes after it (page count, first free-list
// trunk, free-page count): what `fileChangeBytes` keeps to notice that
// another connection changed the file.
inline constexpr int kDbHeaderChangeBytes = 16;
inline constexpr int kDefaultPageSize = 4096;
inline constexpr int kMaxDefaultPageSize = 8192;
inline constexpr int kMaxPageSize = 65536;
inline constexpr uint32_t kDefaultMaxPageNumber = 0x3fffffff;
inline constexpr int kMemJournalChunkPayload = 1016;
inline constexpr uint32_t kLibraryVersionNumber = 3017000;

// Open flags used by the pager.
inline constexpr int kOpenMainJournalRw = 0x806;  // main journal, read-write, create
inline constexpr int kOpenMainJournalRo = 0x801;  // main journal, read-only
inline constexpr int kOpenMainJournalRwNoCreate = 0x802;
inline constexpr int kOpenTempJournal = 0x100E;  // temp journal, rw, create, delete-on-close
inline constexpr int kOpenSubjournal = 0x201E;   // subjournal, rw, create, doc, exclusive
inline constexpr int kOpenTempDbExtra = 0x1E;    // rw, create, delete-on-close, exclusive
inline constexpr int kOpenMasterJournalRo = 0x4001;

// Spill-prevention flags (Pager::doNotSpill).
inline constexpr uint8_t SPILLFLAG_OFF = 0x01;
inline constexpr uint8_t SPILLFLAG_ROLLBACK = 0x02;
inline constexpr uint8_t SPILLFLAG_NOSYNC = 0x04;

// The byte offset of the lock bytes in every database file.
inline uint32_t pagerPendingByte() { return static_cast<uint32_t>(zorbel3PendingByte); }

inline uint32_t get4(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void put4(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// ---------------------------------------------------------------------------
// The write-ahead log (wal.cc, wal_checkpoint.cc).
//
// Files: the log ("-wal": a 32-byte header, then frames of 24 header bytes and
// one page each, chained by a running checksum) and its index in shared
// memory (32768-byte chunks; chunk 0 opens with two copies of the index
// header, the checkpoint counters and the five read marks; each chunk holds
// the page numbers of its frames and a hash table over them).
//
// Locks (shared-memory slots): 0 writer, 1 checkpointer, 2 recovery, 3 + i
// read mark i. A reader holds one read mark shared for its snapshot; the
// writer holds slot 0 exclusively; a checkpoint holds slot 1 and copies no
// frame past any reader's mark; the log restarts only while read marks 1-4
// can all be locked exclusively. Read mark 0 means "reading the database file
// only" (every frame was copied back).
//
// A Wal belongs to one pager and is used under its B-tree's mutex. In heap
// memory mode (exclusive locking) the index is private and no lock is taken.

inline constexpr uint32_t kWalMagic = 0x377f0682;  // checksums over little-endian words
inline constexpr uint32_t kWalMagicBigEndian = 0x377f0683;
inline constexpr uint32_t kWalVersion = 3007000;
inline constexpr int kWalHeaderBytes = 32;
inline constexpr int kWalFrameHeaderBytes = 24;
inline constexpr int kWalReaders = 5;
inline constexpr uint32_t kWalReadMarkUnused = 0xffffffffu;
// Lock slots of the shared memory.
inline constexpr int kWalWriteLock = 0;
inline constexpr int kWalCheckpointLock = 1;
inline constexpr int kWalRecoverLock = 2;
constexpr int walReadLock(int i) { return 3 + i; }

// The index header, kept twice at the start of chunk 0 (native byte order).
struct WalIndexHeader {
  uint32_t version;  // kWalVersion
  uint32_t unused;
  uint32_t change;            // raised by every committing write
  uint8_t isInit;             // 1 once written
  uint8_t bigEndianChecksum;  // the log's checksums use big-endian words
  uint16_t pageSizeBits;      // page size & 0xff00, bit 0 standing for 65536
  uint32_t lastFrame;         // last valid (committed) frame
  uint32_t pageCount;         // database size in pages
  uint32_t frameChecksum[2];  // checksum of the last valid frame
  uint32_t salt[2];           // salt of the current log, as its bytes
  uint32_t checksum[2];       // over bytes 0-39, native words
};
static_assert(sizeof(WalIndexHeader) == 48, "the index header is 48 bytes");

// What follows the two header copies in chunk 0.
struct WalCheckpointInfo {
  uint32_t backfill;               // frames already copied back into the database
  uint32_t readMark[kWalReaders];  // kWalReadMarkUnused when free
  uint8_t locks[8];                // the lock slots' bytes: never read or written
  uint32_t backfillAttempted;      // last frame a checkpoint tried to copy back
  uint32_t unused;
};
static_assert(sizeof(WalCheckpointInfo) == 40, "the checkpoint counters take 40 bytes");
inline constexpr int kWalIndexHeaderArea = 2 * sizeof(WalIndexHeader) + sizeof(WalCheckpointInfo);
static_assert(kWalIndexHeaderArea == 136, "chunk 0 opens with 136 bytes of headers");

// Adds `bytes` (a multiple of 8) of `data` to the running checksum `sum`
// (two words), reading 32-bit words big-endian or little-endian.
void walChecksumBytes(bool bigEndian, const unsigned char* data, int bytes, uint32_t* sum);

// Returned by walTryBeginRead when the attempt must be repeated.
inline constexpr int kWalRetry = -1;

struct Wal {
  zorbel3_vfs* vfs;
  zorbel3_file* dbFile;
  zorbel3_file* walFile;        // in the same allocation, after the record
  const char* walName;          // the pager's "-wal" name
  int64_t sizeLimit;            // journal size limit, -1 none
  int chunkCount;               // entries of `chunks`
  volatile uint32_t** chunks;   // mapped index chunks, null where not mapped yet
  uint32_t pageSize;            // page size of the log's frames
  int16_t readLock;             // read mark held, -1 none, 0 database file only
  uint8_t exclusiveMode;        // 0 normal, 1 exclusive, 2 heap memory
  bool writeLock;               // holds the writer slot
  bool checkpointLock;          // holds the checkpointer slot
  bool readOnly;                // the log was opened read-only
  bool shmReadOnly;             // the shared memory is read-only
  bool truncateOnCommit;        // limit the log's size at the next commit
  bool syncHeader;              // sync a new log's header before its first frame
  bool padToSector;             // pad commits to a sector boundary
  bool lastLockBusy;            // the last read-mark lock attempt was busy
  WalIndexHeader hdr;           // last known copy of the index header
  uint32_t minFrame;            // first frame this reader must look at
  uint32_t recalcFrame;         // first frame whose checksum commit must redo, 0 none
  uint32_t callbackFrames;      // log frames after the last commit, for the WAL hook
  uint32_t checkpointSequence;  // checkpoint sequence number of the log
  unsigned char* frameBuffer;   // one frame (header and page), kept from commit to commit
};

// Opens the log `walName` of database file `dbFile`; the index lives in heap
// memory when `heapMemory`. Returns ZORBEL_OK with *out set, or ZORBEL_NOMEM
// or the open error with *out null. Free with zorbel3WalClose.
[[nodiscard]] int zorbel3WalOpen(zorbel3_vfs* vfs, zorbel3_file* dbFile, const char* walName,
                                 bool heapMemory, int64_t sizeLimit, Wal** out);
// Checkpoints and deletes the log when this is its last user (the database
// file can be locked exclusively), detaches from the index and frees `wal`.
// `buffer` is a page-size scratch buffer (null: no checkpoint).
int zorbel3WalClose(Wal* wal, int syncFlags, int pageSize, unsigned char* buffer);
void zorbel3WalLimit(Wal* wal, int64_t limit);
// Starts a read transaction: a snapshot pinned by a read mark. Sets *changed
// when the index header differs from the one cached (the cache is stale).
[[nodiscard]] int zorbel3WalBeginReadTransaction(Wal* wal, bool* changed);
// One attempt at starting a read transaction (`useLog`: keep the cached
// header and read from the log even when everything was copied back).
// Returns ZORBEL_OK, kWalRetry, or an error.
[[nodiscard]] int walTryBeginRead(Wal* wal, bool* changed, bool useLog, int attempt);
void zorbel3WalEndReadTransaction(Wal* wal);
// The newest frame of page `pageNumber` in the snapshot, or 0 (read the file).
[[nodiscard]] int zorbel3WalFindFrame(Wal* wal, uint32_t pageNumber, uint32_t* frame);
// Reads the page of `frame` into `out` (min of the log's and `bytes`).
[[nodiscard]] int zorbel3WalReadFrame(Wal* wal, uint32_t frame, int bytes, unsigned char* out);
// Database size in pages in the snapshot (0: ask the file).
uint32_t zorbel3WalDbsize(Wal* wal);
[[nodiscard]] int zorbel3WalBeginWriteTransaction(Wal* wal);
void zorbel3WalEndWriteTransaction(Wal* wal);
// Forgets the frames this write transaction appended, calling `undo` for
// the page of each.
[[nodiscard]] int zorbel3WalUndo(Wal* wal, int (*undo)(void* arg, uint32_t pageNumber), void* arg);
// Records (into state[4]) and restores the log position of a savepoint.
void zorbel3WalSavepoint(Wal* wal, uint32_t* state);
[[nodiscard]] int zorbel3WalSavepointUndo(Wal* wal, uint32_t* state);
// Appends the pages of `list` (sorted, linked through writeNext) as frames;
// a commit of `pageCount` pages when `isCommit`. Requires: the writer slot.
[[nodiscard]] int zorbel3WalFrames(Wal* wal, int pageSize, PageHeader* list, uint32_t pageCount,
                                   bool isCommit, int syncFlags);
// Copies frames back into the database (modes ZORBEL_CHECKPOINT_*).
[[nodiscard]] int zorbel3WalCheckpoint(Wal* wal, const PagerInterrupt* interrupt, int mode,
                                       PagerBusyFn busy, void* busyArg, int syncFlags, int pageSize,
                                       unsigned char* buffer, int* logFrames,
                                       int* checkpointedFrames);
// Takes and clears the frame count of the last commit (for the WAL hook).
int zorbel3WalCallback(Wal* wal);
// op > 0 enters exclusive mode, 0 tries to leave it, < 0 asks. Returns
// whether the log is in normal mode afterwards (op 0) or was (op < 0); for
// op > 0, 1.
int zorbel3WalExclusiveMode(Wal* wal, int op);
bool zorbel3WalHeapMemory(const Wal* wal);
zorbel3_file* zorbel3WalFile(Wal* wal);

// Internals shared by wal.cc and wal_checkpoint.cc.
int walIndexPage(Wal* wal, int chunk, volatile uint32_t** out);
int walIndexReadHdr(Wal* wal, bool* changed);
void walIndexWriteHdr(Wal* wal);
volatile WalCheckpointInfo* walCheckpointInfo(Wal* wal);
volatile WalIndexHeader* walIndexHdr(Wal* wal);
int walLockShared(Wal* wal, int slot);
void walUnlockShared(Wal* wal, int slot);
int walLockExclusive(Wal* wal, int slot, int count);
void walUnlockExclusive(Wal* wal, int slot, int count);
// Restarts the log after everything was copied back: new salts, frame 0.
void walRestartHdr(Wal* wal, uint32_t salt1);
// Frame `frame`'s chunk, and where its page-number array and hash table are.
struct WalChunk {
  volatile uint16_t* hash;   // 8192 slots
  volatile uint32_t* pages;  // pages[j] for local index j >= 1
  uint32_t zero;             // frame number of local index 0
};
// Other connections read and write the index in shared memory without a
// lock: readers probe a chunk's hash table while the writer appends to it, and
// copy the header and the checkpoint counters while others change them.
// Entries past a reader's last frame are ignored and a torn header fails its
// checksum, but the words themselves are shared, so every access to them is
// an atomic one (16-bit hash slots, 32-bit page numbers, header and counter
// words). Ordering comes from the header copies and the barriers, never from
// these accesses.
template <typename Word>
inline Word walShmLoad(const volatile Word* word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}
template <typename Word>
inline void walShmStore(volatile Word* word, std::type_identity_t<Word> value) {
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}
inline constexpr int kWalChunkBytes = 32768;
inline constexpr int kWalHashSlots = 8192;
inline constexpr uint32_t kWalChunkFrames = 4096;
// Chunk 0 loses 34 page-number entries to the 136 header bytes.
inline constexpr uint32_t kWalChunk0Frames = kWalChunkFrames - kWalIndexHeaderArea / 4;
inline int walFrameChunk(uint32_t frame) {
  return static_cast<int>((frame + kWalChunkFrames - kWalChunk0Frames - 1) / kWalChunkFrames);
}
// Maps chunk `chunk` and describes it. Returns ZORBEL_OK, or the map error
// (an unmapped chunk of read-only shared memory is ZORBEL_READONLY_RECOVERY).
int walChunkGet(Wal* wal, int chunk, WalChunk* out);
inline int64_t walFrameOffset(uint32_t frame, uint32_t pageSize) {
  return kWalHeaderBytes + static_cast<int64_t>(frame - 1) * (pageSize + kWalFrameHeaderBytes);
}
inline uint32_t walDecodePageSize(uint16_t bits) { return (bits & 0xfe00u) + ((bits & 1u) << 16); }

// ---------------------------------------------------------------------------
// Savepoints and the pager record.

struct PagerSavepoint {
  int64_t journalOffset;  // journalOffset when opened
  int64_t headerOffset;   // first header written after opening, 0 = none yet
  zorbel::Bitvec* pages;  // pages journaled since opening
  uint32_t origPages;     // dbPages when opened
  uint32_t stmtRecords;   // stmtRecordCount when opened
  uint32_t walState[4];   // WAL position when opened (WAL mode)
};

using PageGetter = int (*)(Pager* pager, uint32_t pageNumber, PageHeader** page, int flags);

struct Pager {
  zorbel3_vfs* vfs;
  bool exclusiveMode;
  uint8_t journalMode;
  bool useJournal;
  bool noSync;
  bool fullSync;
  bool extraSync;
  uint8_t ckptSyncFlags;
  uint8_t walSyncFlags;
  uint8_t syncFlags;
  bool tempFile;
  bool noLock;
  bool readOnly;
  bool memDb;
  uint8_t state;
  uint8_t lock;
  bool changeCountDone;
  bool setMaster;
  uint8_t doNotSpill;
  bool subjInMemory;
  bool useMmap;
  bool hasHeldSharedLock;
  uint32_t dbPages;
  uint32_t origPages;
  uint32_t filePages;
  uint32_t hintPages;
  int errCode;
  uint32_t recordCount;
  uint32_t checksumSeed;
  uint32_t stmtRecordCount;
  zorbel::Bitvec* journaledPages;
  zorbel3_file* fd;
  zorbel3_file* jfd;
  zorbel3_file* sjfd;
  int64_t journalOffset;
  int64_t segmentOffset;
  PagerSavepoint* savepoints;
  int savepointCount;
  uint32_t dataVersion;
  unsigned char fileChangeBytes[kDbHeaderChangeBytes];
  int mmapOut;
  int64_t mmapLimit;
  PageHeader* mmapFree;
  int extraBytes;
  int16_t reservedBytes;
  int openFlags;
  uint32_t sectorSize;
  int pageSize;
  uint32_t maxPageNumber;
  int64_t journalSizeLimit;
  char* fileName;
  char* journalName;
  char* walName;
  PagerBusyFn busy;
  void* busyArg;
  uint64_t stats[4];
  PagerReinitFn reinit;
  PageGetter getter;
  // Scratch of page size + kJournalRecordExtra bytes, so that a journal
  // record (number, content, checksum) is assembled and written in one call.
  unsigned char* tmpSpace;
  Pcache* cache;
  Wal* wal;                             // the write-ahead log; null outside WAL mode
  zorbel3_backup* backups;              // online backups reading this pager
  const PagerBackupHooks* backupHooks;  // set with the first backup
};

// Tells the pager's online backups about page `number`, just written with
// `data` (nothing to do without backups).
inline void pagerBackupUpdate(Pager* pager, uint32_t number, const void* data) {
  if (pager->backups != nullptr) pager->backupHooks->update(pager->backups, number, data);
}
// Asks the pager's online backups to start again from page 1.
inline void pagerBackupRestart(Pager* pager) {
  if (pager->backups != nullptr) pager->backupHooks->restart(pager->backups);
}

// Adds page `i` to a page set that may be absent (no journal, journal mode
// OFF) and ignores pages beyond the set's size (pages added after it was made).
[[nodiscard]] inline int pagerBitvecSet(zorbel::Bitvec* set, uint32_t i) {
  if (set == nullptr || i == 0 || i > zorbel3BitvecSize(set)) return ZORBEL_OK;
  return zorbel3BitvecSet(set, i);
}

inline bool pagerUseWal(const Pager* pager) { return pager->wal != nullptr; }
inline bool isOpen(const zorbel3_file* file) { return file->pMethods != nullptr; }
inline bool isMemJournal(const zorbel3_file* file) { return zorbel3JournalIsInMemory(file); }

// ---------------------------------------------------------------------------
// Functions shared between the pager's files.

// Error state: stores a FULL / IOERR code and enters PAGER_FAILED.
int pagerError(Pager* pager, int rc);
void setGetterMethod(Pager* pager);
int pagerWaitOnLock(Pager* pager, int level);
int pagerLockDb(Pager* pager, int level);
int pagerUnlockDb(Pager* pager, int level);
int pagerEndTransaction(Pager* pager, bool hasMaster, bool commit);
void pagerUnlock(Pager* pager);
void pagerUnlockAndRollback(Pager* pager);
void pagerUnlockIfUnused(Pager* pager);
int pagerPlayback(Pager* pager, bool isHot);
int readJournalHdr(Pager* pager, bool isHot, int64_t fileBytes, uint32_t* records,
                   uint32_t* origPages);
int pagerPlaybackOnePage(Pager* pager, int64_t* offset, zorbel::Bitvec* done, bool mainJournal,
                         bool isSavepoint);
int pagerTruncate(Pager* pager, uint32_t pages);
int pagerPagecount(Pager* pager, uint32_t* pages);
void pagerReset(Pager* pager);
uint32_t pagerCksum(const Pager* pager, const unsigned char* data);
int64_t journalHdrOffset(const Pager* pager);
int writeJournalHdr(Pager* pager);
int readMasterJournal(zorbel3_file* journal, char* buffer, uint32_t size);
int subjournalPageIfRequired(PageHeader* page);
bool subjRequiresPage(const PageHeader* page);
int addToSavepointBitvecs(Pager* pager, uint32_t pageNumber);
void releaseAllSavepoints(Pager* pager);
int pagerSyncJournal(Pager* pager, bool newHeader);
int pagerWritePagelist(Pager* pager, PageHeader* list);
int pagerStress(void* arg, PageHeader* page);
int pagerOpenTempIfNeeded(Pager* pager);
void pagerSetSectorSize(Pager* pager);
int readDbPage(PageHeader* page);
int pagerGetPageNormal(Pager* pager, uint32_t pageNumber, PageHeader** page, int flags);
int pagerGetPageMmap(Pager* pager, uint32_t pageNumber, PageHeader** page, int flags);
// Updates the change counter of page 1 as it is about to be written.
void pagerWriteChangecounter(PageHeader* page);
// WAL mode: starts a read transaction on a new snapshot of the log,
// discarding the cache when the log changed.
int pagerBeginReadTransaction(Pager* pager);
// WAL mode: appends `list` (sorted, through writeNext) to the log; a commit
// of `pageCount` pages when `isCommit`.
int pagerWalFrames(Pager* pager, PageHeader* list, uint32_t pageCount, bool isCommit);
// WAL mode: undoes the whole write transaction in the cache.
int pagerRollbackWal(Pager* pager);
// Releases every mapping of the database file (after another process changed it).
void pagerReleaseAllMappings(Pager* pager);
void pagerReleaseMapPage(PageHeader* page);
int pagerPlaybackSavepoint(Pager* pager, PagerSavepoint* savepoint);
