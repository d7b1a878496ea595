// Internals shared by the files of paging/: the pager record, the savepoint
// record, the journal constants and the functions the pager's files share.
//
// Nothing outside paging/ includes this header.
#pragma once

#include <cstdint>
#include <cstring>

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

// The fields of the database file header (on page 1) that the pager itself
// reads or writes.
inline constexpr int kDbHeaderReserve = 20;          // reserved bytes at the end of each page
inline constexpr int kDbHeaderChangeCounter = 24;    // file change counter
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
  unsigned char* tmpSpace;
  Pcache* cache;
  void* wal;  // TODO: the write-ahead log object; always null until it exists
};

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
// Releases every mapping of the database file (after another process changed it).
void pagerReleaseAllMappings(Pager* pager);
void pagerReleaseMapPage(PageHeader* page);
int pagerPlaybackSavepoint(Pager* pager, PagerSavepoint* savepoint);
