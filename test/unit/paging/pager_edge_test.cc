// Pager edges: configuration tables (sync levels, page sizes, journal modes and
// limits), a moved database file, malformed and cut-short journals, the page
// that holds the pending byte, and the page store's memory pool.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test/unit/paging/pager_fixture.h"
#include "zorbel3/core/mem.h"

namespace pager_test {
namespace {

// One open pager goes through the whole table, so each call has to set all the fields again. The
// OFF row leaves noSync true and the NORMAL row after it expects false, which would expose a value
// carried over.
TEST_F(PagerTest, SyncLevelsSetTheSyncFlags) {
  struct Case {
    unsigned flags;
    bool noSync, fullSync, extraSync;
    uint8_t syncFlags, ckptSyncFlags, walSyncFlags;
    bool spillOff;
  };
  // In each row the low digit of walSyncFlags equals syncFlags, and 0x20 is added exactly where
  // fullSync is set: FULL gives 0x22, with PAGER_FULLFSYNC 0x23. PAGER_FULLFSYNC raises syncFlags
  // and ckptSyncFlags to 0x03, PAGER_CKPT_FULLFSYNC ckptSyncFlags alone.
  const Case cases[] = {
      {PAGER_SYNCHRONOUS_OFF, true, false, false, 0, 0, 0, true},
      {PAGER_SYNCHRONOUS_NORMAL | PAGER_CACHESPILL, false, false, false, 0x02, 0x02, 0x02, false},
      {PAGER_SYNCHRONOUS_FULL | PAGER_CACHESPILL, false, true, false, 0x02, 0x02, 0x22, false},
      {PAGER_SYNCHRONOUS_EXTRA, false, true, true, 0x02, 0x02, 0x22, true},
      {PAGER_SYNCHRONOUS_FULL | PAGER_FULLFSYNC, false, true, false, 0x03, 0x03, 0x23, true},
      {PAGER_SYNCHRONOUS_NORMAL | PAGER_CKPT_FULLFSYNC, false, false, false, 0x02, 0x03, 0x02,
       true},
  };
  ASSERT_EQ(Open(), ZORBEL_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    zorbel3PagerSetSyncFlags(pager_, c.flags);
    EXPECT_EQ(pager_->noSync, c.noSync);
    EXPECT_EQ(pager_->fullSync, c.fullSync);
    EXPECT_EQ(pager_->extraSync, c.extraSync);
    EXPECT_EQ(pager_->syncFlags, c.syncFlags);
    EXPECT_EQ(pager_->ckptSyncFlags, c.ckptSyncFlags);
    EXPECT_EQ(pager_->walSyncFlags, c.walSyncFlags);
    // Only bit 0x01 follows PAGER_CACHESPILL, and inverted: it is set when the flag is absent. The
    // mask keeps other reasons not to spill out of the comparison.
    EXPECT_EQ((pager_->doNotSpill & 0x01) != 0, c.spillOff);
  }
}

TEST_F(PagerTest, PageSizeChangesOnlyWhenAllowed) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  struct Case {
    uint32_t requested;
    bool holdPage;
    uint32_t result;
  };
  // The cases build on each other: 2048 takes effect, 0 changes nothing and reports 2048, 4096 is
  // refused because page 1 is held, and 512 works once that page is released.
  for (Case c : {Case{2048, false, 2048}, Case{0, false, 2048}, Case{4096, true, 2048},
                 Case{512, false, 512}}) {
    SCOPED_TRACE(c.requested);
    PageHeader* held = nullptr;
    if (c.holdPage) {
      ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
      ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &held, 0), ZORBEL_OK);
    }
    // The size goes in as the request and comes back as the size in force. A refusal still returns
    // ZORBEL_OK, so it shows only in this value.
    uint32_t size = c.requested;
    EXPECT_EQ(zorbel3PagerSetPagesize(pager_, &size, -1), ZORBEL_OK);
    EXPECT_EQ(size, c.result);
    EXPECT_EQ(zorbel3PagerPageSize(pager_), static_cast<int>(c.result));
    zorbel3PagerUnref(held);
  }
}

TEST_F(PagerTest, LeavingPersistDeletesTheJournal) {
  ASSERT_EQ(Open(JOURNAL_MODE_PERSIST), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 3, 1)), ZORBEL_OK);
  // The journal has to outlive the commit here, or its absence after the mode change would prove
  // nothing.
  ASSERT_TRUE(vfs_.Exists("test.db-journal"));
  EXPECT_EQ(zorbel3PagerSetJournalMode(pager_, JOURNAL_MODE_DELETE), JOURNAL_MODE_DELETE);
  EXPECT_FALSE(vfs_.Exists("test.db-journal"));
  EXPECT_EQ(zorbel3PagerLockLevel(pager_), LOCK_NONE);
}

// The limit applies when a transaction ends, cutting the journal that PERSIST would otherwise
// leave at full length.
TEST_F(PagerTest, JournalSizeLimitTruncatesPersistentJournal) {
  ASSERT_EQ(Open(JOURNAL_MODE_PERSIST), ZORBEL_OK);
  EXPECT_EQ(zorbel3PagerSetJournalLimit(pager_, -5), -1);  // below -1 only queries
  EXPECT_EQ(zorbel3PagerSetJournalLimit(pager_, 2000), 2000);
  ASSERT_EQ(Write(Pages(1, 8, 1)), ZORBEL_OK);
  // The first transaction fills an empty database; this one changes eight existing pages, whose
  // originals are journaled. At 1032 bytes a record (page number, 1024 bytes, checksum) that is
  // 8256 bytes even without a header, so the 2000-byte limit really cuts.
  ASSERT_EQ(Write(Pages(1, 8, 2)), ZORBEL_OK);
  EXPECT_EQ(vfs_.Content("test.db-journal").size(), 2000u);
  EXPECT_EQ(zorbel3PagerSetJournalLimit(pager_, 0), 0);
  ASSERT_EQ(Write(Pages(1, 8, 3)), ZORBEL_OK);
  EXPECT_TRUE(vfs_.Content("test.db-journal").empty());
}

TEST_F(PagerTest, MovedDatabaseRefusesWrites) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 2, 1)), ZORBEL_OK);
  vfs_.SetMoved(true);
  EXPECT_EQ(Write(Pages(2, 2, 2)), ZORBEL_READONLY_DBMOVED);
  vfs_.SetMoved(false);
  // The same pager reads on without being reopened, so the refused write must have left both the
  // file and the pager's own state as they were.
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, ImageOf(2, 1));
}

// The database holds version 2 on all four pages and the journal holds version 1 of pages 2 and 3,
// so each page shows whether its record was played back.
TEST_F(PagerTest, MalformedHotJournals) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<unsigned char>* journal);
    bool page2Restored;
    bool page3Restored;
  };
  // Records are 1032 bytes after a 512-byte header, so page 3's starts at 1544. The checksum
  // samples only content bytes 824, 624, 424, 224 and 24; the flip hits 424 because a change
  // between samples would go unnoticed. Cutting at 2144 leaves page 2's record whole and 600 bytes
  // of page 3's. A zero page number in the first record also stops the intact second one from
  // being played.
  const Case cases[] = {
      {"page size not a power of two",
       [](std::vector<unsigned char>* j) { put4(j->data() + 24, 1000); }, false, false},
      {"sector size too small", [](std::vector<unsigned char>* j) { put4(j->data() + 20, 16); },
       false, false},
      {"bad checksum ends the segment",
       [](std::vector<unsigned char>* j) { (*j)[512 + 1032 + 4 + 424] ^= 0xff; }, true, false},
      {"page number 0 ends the segment",
       [](std::vector<unsigned char>* j) { put4(j->data() + 512, 0); }, false, false},
      {"cut short inside the second record",
       [](std::vector<unsigned char>* j) { j->resize(512 + 1032 + 600); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Close();
    vfs_.Remove(kDb);
    ASSERT_EQ(Open(), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(1, 4, 2)), ZORBEL_OK);
    Close();
    std::vector<unsigned char> journal = handJournal(4, 2, {2, 3}, true);
    c.damage(&journal);
    vfs_.SetContent("test.db-journal", journal);
    ASSERT_EQ(Open(), ZORBEL_OK);
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    Image expected = ImageOf(4, 2);
    if (c.page2Restored) expected[1] = pattern(2, 1);
    if (c.page3Restored) expected[2] = pattern(3, 1);
    EXPECT_EQ(image, expected);
    // Even a journal that restored nothing is removed, so that a later open does not meet it
    // again.
    EXPECT_FALSE(vfs_.Exists("test.db-journal"));
  }
}

TEST_F(PagerTest, PendingBytePageIsSkipped) {
  int saved = zorbel3PendingByte;
  // Pages 1 to 8 cover offsets 0 to 8191, so offset 8192 is the first byte of page 9.
  zorbel3PendingByte = 8 * kPage;  // page 9 holds the lock bytes
  ASSERT_EQ(Open(), ZORBEL_OK);
  EXPECT_EQ(zorbel3PendingBytePage(kPage), 9u);
  ASSERT_EQ(Write(Pages(1, 8, 1)), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  PageHeader* one = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
  PageHeader* nine = nullptr;
  EXPECT_EQ(zorbel3PagerGetPage(pager_, 9, &nine, 0), ZORBEL_CORRUPT);
  ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerWrite(one), ZORBEL_OK);
  zorbel3PagerShrinkImage(pager_, 9);  // the image ends on the pending-byte page
  ASSERT_EQ(zorbel3PagerCommitPhaseOne(pager_, nullptr, false), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerFinishCommit(pager_), ZORBEL_OK);
  zorbel3PagerUnref(one);
  EXPECT_EQ(vfs_.Content(kDb).size(), 8u * kPage);  // one page less
  Close();
  // The setting is global and shared with other tests. It goes back only after the close, so this
  // pager sees one value throughout its life.
  zorbel3PendingByte = saved;
}

TEST_F(PagerTest, NoContentPagesOutsideAJournal) {
  for (int mode : {JOURNAL_MODE_OFF, JOURNAL_MODE_DELETE}) {
    SCOPED_TRACE(mode);
    Close();
    vfs_.Remove(kDb);
    ASSERT_EQ(Open(mode), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(1, 3, 1)), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
    PageHeader* page = nullptr;
    // Page 2 has nonzero contents from the commit above, so an all-zero buffer shows that neither
    // the file nor the cache supplied them.
    ASSERT_EQ(zorbel3PagerGetPage(pager_, 2, &page, PAGER_GET_NOCONTENT), ZORBEL_OK);
    auto* bytes = static_cast<unsigned char*>(page->data);
    EXPECT_TRUE(std::all_of(bytes, bytes + kPage, [](unsigned char b) { return b == 0; }));
    zorbel3PagerUnref(page);
    // Page 2 was the only page held, so the lock is requested again instead of relying on it to
    // outlast that release.
    ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
    PageHeader* one = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerWrite(one), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerGetPage(pager_, 3, &page, PAGER_GET_NOCONTENT), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerWrite(page), ZORBEL_OK);
    // All 1024 bytes are replaced, because a page fetched without content has no old bytes worth
    // keeping.
    std::memcpy(page->data, pattern(3, 4).data(), kPage);
    zorbel3PagerUnref(page);
    ASSERT_EQ(zorbel3PagerCommitPhaseOne(pager_, nullptr, false), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerFinishCommit(pager_), ZORBEL_OK);
    zorbel3PagerUnref(one);
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    ASSERT_EQ(image.size(), 3u);
    EXPECT_EQ(image[2], pattern(3, 4));
  }
}

// Allocation failures at every allocation of a hot-journal recovery and of a
// transaction with savepoints: each run ends with ZORBEL_NOMEM or success, the
// memory counters return to where they were, and the data is intact.
TEST_F(PagerTest, AllocationFailuresDuringRecoveryAndSavepoints) {
  // Run n makes the nth allocation fail. The loop ends with the first run that completes before
  // reaching its nth allocation, so no failure was injected.
  bool finished = false;
  int n = 1;
  for (; !finished && n < 400; n++) {
    SCOPED_TRACE(n);
    Close();
    vfs_.Remove(kDb);
    ASSERT_EQ(Open(), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(1, 4, 2)), ZORBEL_OK);
    Close();
    vfs_.SetContent("test.db-journal", handJournal(4, 2, {2, 3}, true));
    int64_t baseline = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
    // Armed only after the setup and the baseline, so that n counts allocations of the recovery
    // and the transaction alone.
    zorbel::test::FailAllocationAt(n);
    int rc = Open();
    Image image;
    if (rc == ZORBEL_OK) rc = Read(&image);
    PageHeader* one = nullptr;
    if (rc == ZORBEL_OK) rc = zorbel3PagerSharedLock(pager_);
    if (rc == ZORBEL_OK) rc = zorbel3PagerGetPage(pager_, 1, &one, 0);
    if (rc == ZORBEL_OK) rc = zorbel3PagerBeginWrite(pager_, false, false);
    if (rc == ZORBEL_OK) rc = zorbel3PagerAddSavepoints(pager_, 2);
    // Pages 2 to 4 exist and 5 and 6 extend the file, so the savepoint rollback meets both kinds.
    for (uint32_t page = 2; rc == ZORBEL_OK && page <= 6; page++) {
      PageHeader* p = nullptr;
      rc = zorbel3PagerGetPage(pager_, page, &p, 0);
      if (rc == ZORBEL_OK) rc = zorbel3PagerWrite(p);
      if (rc == ZORBEL_OK) std::memcpy(p->data, pattern(page, 9).data(), kPage);
      zorbel3PagerUnref(p);
    }
    if (rc == ZORBEL_OK) rc = zorbel3PagerSavepoint(pager_, SAVEPOINT_ROLLBACK, 0);
    // Reached after success too: nothing is ever committed, so version 9 must not show up in the
    // final image. The null check covers an open that failed.
    if (pager_ != nullptr && zorbel3PagerState(pager_) >= PAGER_WRITE_LOCKED) {
      zorbel::ignoreResult(zorbel3PagerRollback(pager_));  // any outcome is checked below
    }
    zorbel3PagerUnref(one);
    // Failures stop before the close and the reopening below, which have to succeed.
    int injected = zorbel::test::StopFailingAllocations();
    finished = injected == 0;
    if (rc != ZORBEL_OK) {
      EXPECT_EQ(rc, ZORBEL_NOMEM);
    }
    if (finished) {
      EXPECT_EQ(rc, ZORBEL_OK);
    }
    Close();
    EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), baseline);
    // If the failure interrupted the recovery, this open completes it; either way pages 2 and 3
    // end at version 1.
    ASSERT_EQ(Open(), ZORBEL_OK);
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    Image expected = ImageOf(4, 2);
    expected[1] = pattern(2, 1);
    expected[2] = pattern(3, 1);
    EXPECT_EQ(image, expected);
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(n, 10);
}

TEST_F(PagerTest, WalFileBesideDatabase) {
  // Beside an empty database a WAL file is stale and removed.
  vfs_.SetContent("test.db-wal", std::vector<unsigned char>(32, 1));
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  EXPECT_FALSE(vfs_.Exists("test.db-wal"));
  ASSERT_EQ(Write(Pages(1, 2, 1)), ZORBEL_OK);
  // Beside a database with pages it is used: this one holds no valid frame,
  // so the pages come from the database file.
  vfs_.SetContent("test.db-wal", std::vector<unsigned char>(4096, 1));
  // Open closes the previous pager first. That one ran in DELETE mode and leaves the log in place.
  ASSERT_EQ(Open(), ZORBEL_OK);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, ImageOf(2, 1));
  // Open asked for DELETE; the log beside the database overrides that.
  EXPECT_EQ(zorbel3PagerJournalModeOf(pager_), JOURNAL_MODE_WAL);
  EXPECT_TRUE(zorbel3PagerUseWal(pager_));
  // A file without shared memory cannot use the log outside exclusive
  // locking mode: an error, never a silent read of possibly stale pages.
  Close();
  vfs_.EnableShm(false);
  vfs_.SetContent("test.db-wal", std::vector<unsigned char>(4096, 1));
  ASSERT_EQ(Open(), ZORBEL_OK);
  EXPECT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_CANTOPEN);
  // The failed lock must leave nothing behind, since the same pager is used again below.
  EXPECT_EQ(zorbel3PagerState(pager_), PAGER_IDLE);
  EXPECT_EQ(zorbel3PagerLockLevel(pager_), LOCK_NONE);
  // In exclusive locking mode the index lives in heap memory instead.
  zorbel3PagerSetLockingMode(pager_, PAGER_LOCKINGMODE_EXCLUSIVE);
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, ImageOf(2, 1));
  // The call returns the mode in force: with its index in private heap memory the pager cannot go
  // back to sharing the log.
  EXPECT_EQ(zorbel3PagerSetLockingMode(pager_, PAGER_LOCKINGMODE_NORMAL),
            PAGER_LOCKINGMODE_EXCLUSIVE);
  Close();
  vfs_.EnableShm(true);
}

int reinitCalls = 0;
void countReinit(PageHeader* /*page*/) { reinitCalls++; }

TEST_F(PagerTest, PlaybackReinitialisesCachedPages) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 3, 1)), ZORBEL_OK);
  Close();
  // Created directly because Open passes no reinit callback.
  ASSERT_EQ(zorbel3PagerCreate(vfs_.vfs(), &pager_, kDb, 16, 0,
                               ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_MAIN_DB, countReinit),
            ZORBEL_OK);
  uint32_t size = kPage;
  ASSERT_EQ(zorbel3PagerSetPagesize(pager_, &size, -1), ZORBEL_OK);
  reinitCalls = 0;
  // Without a commit, Write rolls back while still holding page 1. That page was never changed, so
  // it is not counted.
  ASSERT_EQ(Write(Pages(2, 3, 2), /*commit=*/false), ZORBEL_OK);
  EXPECT_EQ(reinitCalls, 2);  // pages 2 and 3 were restored in the cache
}

TEST(PcachePoolTest, PoolSlotsServePagesAfterTheBulkBlock) {
  ASSERT_EQ(zorbel3PcacheInitialize(), ZORBEL_OK);
  std::vector<unsigned char> pool(10 * 2048);
  zorbel3PCacheBufferSetup(pool.data(), 2048, 10);
  // These counters are process-wide, so the checks compare against their values before the cache
  // existed.
  int64_t used = zorbel3StatusValue(ZORBEL_STATUS_PAGECACHE_USED);
  int64_t overflow = zorbel3StatusValue(ZORBEL_STATUS_PAGECACHE_OVERFLOW);
  Pcache cache{};
  ASSERT_EQ(zorbel3PcacheCreate(1024, 16, true, nullptr, nullptr, &cache), ZORBEL_OK);
  std::vector<PageHeader*> pages;
  for (uint32_t n = 1; n <= 40; n++) {
    zorbel3_pcache_page* store = zorbel3PcacheFetchStart(&cache, n, true);
    // A null result means that the first attempt gave no page; the second call tries harder.
    if (store == nullptr) {
      ASSERT_EQ(zorbel3PcacheFetchWithSpill(&cache, n, &store), ZORBEL_OK);
    }
    pages.push_back(zorbel3PcacheFetchFinish(&cache, n, store));
  }
  // The first pages come from the bulk block, then the ten pool slots, then
  // the general allocator.
  EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_PAGECACHE_USED) - used, 10);
  EXPECT_GT(zorbel3StatusValue(ZORBEL_STATUS_PAGECACHE_OVERFLOW), overflow);
  for (PageHeader* p : pages) zorbel3PcacheRelease(p);
  zorbel3PcacheDestroy(&cache);
  EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_PAGECACHE_USED), used);
  EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_PAGECACHE_OVERFLOW), overflow);
  // The pool is a local vector, so the page store must let go of it before the test returns.
  zorbel3PCacheBufferSetup(nullptr, 0, 0);
}

}  // namespace
}  // namespace pager_test
