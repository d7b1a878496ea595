// Pager faults found in review, each kept with the test that shows it: the
// journal left by a failed commit in exclusive locking mode, the data version
// of a commit that changed nothing, the statement-journal spill threshold, the
// sector group of a sector that is not a power-of-two multiple of the page, the
// sync point of a rollback on a safe-append device, the file size and
// statement-record count kept after recovery and release, and the file size
// a hot journal may grow the database back to.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test/unit/paging/pager_fixture.h"
#include "zorbel3/core/global.h"

namespace pager_test {
namespace {

// In exclusive locking mode the pager keeps its lock and its journal after an
// I/O error. Releasing the last page clears the error and discards the cache,
// but the database file may hold half of the failed commit: the next read must
// roll the journal back before it reads anything, on the same pager.
TEST_F(PagerTest, FailedCommitInExclusiveModeIsRolledBackOnTheSamePager) {
  for (int mode : {JOURNAL_MODE_DELETE, JOURNAL_MODE_PERSIST}) {
    bool finished = false;
    int n = 1;
    for (; !finished && n < 300; n++) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " call " << n);
      Close();
      vfs_.Remove(kDb);
      vfs_.Remove(std::string(kDb) + "-journal");
      ASSERT_EQ(Open(mode), ZORBEL_OK);
      ASSERT_EQ(zorbel3PagerSetLockingMode(pager_, PAGER_LOCKINGMODE_EXCLUSIVE),
                PAGER_LOCKINGMODE_EXCLUSIVE);
      ASSERT_EQ(Write(Pages(1, 6, 1)), ZORBEL_OK);
      vfs_.FailAt(n);
      int rc = Write(Pages(2, 7, 2));
      finished = !vfs_.faultFired();
      vfs_.FailAt(0);
      Image before = ImageOf(6, 1);
      Image after = ImageOf(7, 2);
      after[0] = pattern(1, 1);
      Image image;
      ASSERT_EQ(Read(&image), ZORBEL_OK);  // the same pager, still in exclusive mode
      EXPECT_TRUE(image == before || image == after);
      if (rc == ZORBEL_OK) {
        EXPECT_EQ(image, after);
      }
      // The pager goes on working, and what it shows is what the file holds.
      ASSERT_EQ(Write(Pages(3, 3, 3)), ZORBEL_OK);
      image[2] = pattern(3, 3);
      ASSERT_EQ(Open(mode), ZORBEL_OK);
      Image reread;
      ASSERT_EQ(Read(&reread), ZORBEL_OK);
      EXPECT_EQ(reread, image);
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(n, 20);
  }
}

// A temporary database in the error state keeps its journal open; its next
// read transaction must undo the failed transaction from that journal.
TEST_F(PagerTest, FailedSpillOfTemporaryDatabaseIsUndoneFromItsJournal) {
  ASSERT_EQ(
      zorbel3PagerCreate(vfs_.vfs(), &pager_, nullptr, 16, 0,
                         ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB, nullptr),
      ZORBEL_OK);
  uint32_t size = kPage;
  ASSERT_EQ(zorbel3PagerSetPagesize(pager_, &size, -1), ZORBEL_OK);
  zorbel3PagerSetCachesize(pager_, 10);
  zorbel3PagerSetSyncFlags(pager_, PAGER_SYNCHRONOUS_NORMAL | PAGER_CACHESPILL);
  PageHeader* anchor = nullptr;
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &anchor, 0), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 30, 1)), ZORBEL_OK);  // more than 25 % dirty: the file is written
  zorbel3PagerUnref(anchor);

  // The second transaction changes a few pages, then a spill fails.
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  PageHeader* one = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
  int rc = ZORBEL_OK;
  for (uint32_t n = 2; rc == ZORBEL_OK && n <= 30; n++) {
    if (n == 8) vfs_.CutPowerAfter(1);  // one more write, then every write fails
    PageHeader* page = nullptr;
    rc = zorbel3PagerGetPage(pager_, n, &page, 0);
    if (rc == ZORBEL_OK) rc = zorbel3PagerWrite(page);
    if (rc == ZORBEL_OK) std::memcpy(page->data, pattern(n, 2).data(), kPage);
    zorbel3PagerUnref(page);
    if (rc == ZORBEL_OK) rc = zorbel3PagerErrorCode(pager_);
  }
  EXPECT_NE(rc, ZORBEL_OK);
  EXPECT_EQ(zorbel3PagerState(pager_), PAGER_FAILED);
  vfs_.CutPowerAfter(0);
  zorbel3PagerUnref(one);
  EXPECT_EQ(zorbel3PagerErrorCode(pager_), ZORBEL_OK);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, ImageOf(30, 1));
}

// A commit that found nothing changed (exclusive mode, PERSIST journal, still
// write-locked) must not announce a new data version; any other commit does.
TEST_F(PagerTest, DataVersionRisesOnlyWhenACommitEndsATransaction) {
  struct Case {
    const char* what;
    bool exclusive;
    int mode;
    bool change;
    bool rises;
  };
  const Case cases[] = {
      {"exclusive persist, nothing changed", true, JOURNAL_MODE_PERSIST, false, false},
      {"exclusive persist, a page changed", true, JOURNAL_MODE_PERSIST, true, true},
      {"normal persist, nothing changed", false, JOURNAL_MODE_PERSIST, false, true},
      {"exclusive delete, nothing changed", true, JOURNAL_MODE_DELETE, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Close();
    vfs_.Remove(kDb);
    vfs_.Remove(std::string(kDb) + "-journal");
    ASSERT_EQ(Open(c.mode), ZORBEL_OK);
    if (c.exclusive) zorbel3PagerSetLockingMode(pager_, PAGER_LOCKINGMODE_EXCLUSIVE);
    ASSERT_EQ(Write(Pages(1, 3, 1)), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
    PageHeader* one = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
    if (c.change) {
      ASSERT_EQ(zorbel3PagerWrite(one), ZORBEL_OK);
    }
    uint32_t version = zorbel3PagerDataVersion(pager_);
    ASSERT_EQ(zorbel3PagerCommitPhaseOne(pager_, nullptr, false), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerFinishCommit(pager_), ZORBEL_OK);
    EXPECT_EQ(zorbel3PagerDataVersion(pager_) != version, c.rises);
    EXPECT_EQ(zorbel3PagerState(pager_), PAGER_READ);
    zorbel3PagerUnref(one);
  }
}

// The statement journal keeps the configured threshold: 0 puts it in a real
// file at once, a negative one keeps it in memory, a positive one spills past
// that many bytes.
TEST_F(PagerTest, StatementJournalHonoursTheSpillThreshold) {
  struct Case {
    int threshold;
    int pagesJournaled;
    bool realFile;
  };
  const Case cases[] = {
      {0, 1, true},
      {-1, 8, false},
      {65536, 8, false},
      {4 * (kPage + 4), 5, true},
  };
  int saved = zorbel3Config.stmtJournalSpill;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "threshold " << c.threshold << " pages " << c.pagesJournaled);
    zorbel3Config.stmtJournalSpill = c.threshold;
    Close();
    vfs_.Remove(kDb);
    ASSERT_EQ(Open(), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(1, 10, 1)), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
    PageHeader* one = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
    auto change = [&](int version) {
      for (uint32_t n = 2; n < 2 + static_cast<uint32_t>(c.pagesJournaled); n++) {
        PageHeader* page = nullptr;
        ASSERT_EQ(zorbel3PagerGetPage(pager_, n, &page, 0), ZORBEL_OK);
        ASSERT_EQ(zorbel3PagerWrite(page), ZORBEL_OK);
        std::memcpy(page->data, pattern(n, version).data(), kPage);
        zorbel3PagerUnref(page);
      }
    };
    change(2);  // in the main journal before the savepoint
    ASSERT_EQ(zorbel3PagerAddSavepoints(pager_, 1), ZORBEL_OK);
    int handles = vfs_.OpenHandles();
    change(3);  // so the savepoint needs them in the statement journal
    EXPECT_EQ(pager_->stmtRecordCount, static_cast<uint32_t>(c.pagesJournaled));
    EXPECT_EQ(vfs_.OpenHandles() - handles, c.realFile ? 1 : 0);
    ASSERT_EQ(zorbel3PagerSavepoint(pager_, SAVEPOINT_ROLLBACK, 0), ZORBEL_OK);
    PageHeader* two = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, 2, &two, 0), ZORBEL_OK);
    EXPECT_EQ(0, std::memcmp(two->data, pattern(2, 2).data(), kPage));
    zorbel3PagerUnref(two);
    ASSERT_EQ(zorbel3PagerRollback(pager_), ZORBEL_OK);
    zorbel3PagerUnref(one);
  }
  zorbel3Config.stmtJournalSpill = saved;
}

// With 3072-byte sectors and 1024-byte pages a sector holds three pages: page 5
// lies in the sector of pages 4 to 6.
TEST_F(PagerTest, SectorGroupsNeedNotBePowersOfTwo) {
  vfs_.SetDeviceCharacteristics(0);
  vfs_.SetSectorSize(3072);
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 12, 1)), ZORBEL_OK);
  struct Case {
    uint32_t page;
    uint32_t first;
    uint32_t last;
  };
  for (Case c : {Case{5, 4, 6}, Case{7, 7, 9}, Case{12, 10, 12}, Case{14, 13, 14}}) {
    SCOPED_TRACE(c.page);
    ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
    PageHeader* one = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
    PageHeader* page = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, c.page, &page, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerWrite(page), ZORBEL_OK);
    for (uint32_t n = 1; n <= 14; n++) {
      SCOPED_TRACE(n);
      PageHeader* cached = zorbel3PagerLookup(pager_, n);
      bool writable = cached != nullptr && zorbel3PagerIswriteable(cached);
      zorbel3PagerUnref(cached);
      EXPECT_EQ(writable, n >= c.first && n <= c.last);
      // Only pages that existed at the start have an original to journal.
      EXPECT_EQ(zorbel3BitvecTest(pager_->journaledPages, n) != 0,
                n >= c.first && n <= c.last && n <= 12);
    }
    zorbel3PagerUnref(page);
    ASSERT_EQ(zorbel3PagerRollback(pager_), ZORBEL_OK);
    zorbel3PagerUnref(one);
  }
}

// On a safe-append device a journal sync writes no new header: the sync point
// is the end of the last synced record, where the next record starts. That
// record is not synced, so a rollback must not copy it into the database file
// (its page was never written there); only the synced one is.
TEST_F(PagerTest, RollbackWritesOnlyRecordsThatEndedBeforeTheSync) {
  vfs_.SetDeviceCharacteristics(ZORBEL_IOCAP_POWERSAFE_OVERWRITE | ZORBEL_IOCAP_SAFE_APPEND);
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 4, 1)), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  PageHeader* one = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
  auto change = [&](uint32_t n) {
    PageHeader* page = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, n, &page, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerWrite(page), ZORBEL_OK);
    std::memcpy(page->data, pattern(n, 2).data(), kPage);
    zorbel3PagerUnref(page);
  };
  change(2);
  ASSERT_EQ(zorbel3PagerFlush(pager_), ZORBEL_OK);  // syncs the journal, writes page 2
  EXPECT_EQ(zorbel3PagerState(pager_), PAGER_WRITE_FILE);
  change(3);  // its record starts exactly at the sync point
  vfs_.StartLog();
  ASSERT_EQ(zorbel3PagerRollback(pager_), ZORBEL_OK);
  std::vector<std::string> log = vfs_.StopLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "write test.db"), 1);
  zorbel3PagerUnref(one);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, ImageOf(4, 1));
}

// After a recovery that left the file at the size the journal names, the pager
// knows that size.
TEST_F(PagerTest, RecoveryRecordsTheFileSize) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 4, 2)), ZORBEL_OK);
  Close();
  vfs_.SetContent(std::string(kDb) + "-journal", handJournal(4, 2, {2, 3}, true));
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  EXPECT_EQ(pager_->filePages, 4u);
  EXPECT_EQ(zorbel3PagerPagecount(pager_), 4u);
  EXPECT_FALSE(vfs_.Exists(std::string(kDb) + "-journal"));
}

// Releasing the outermost savepoint starts the statement journal over, in
// every journal mode (with journal mode OFF no record is written, but they are
// still counted).
TEST_F(PagerTest, ReleasingTheOutermostSavepointResetsTheStatementRecords) {
  for (int mode : {JOURNAL_MODE_DELETE, JOURNAL_MODE_OFF, JOURNAL_MODE_MEMORY}) {
    SCOPED_TRACE(mode);
    Close();
    vfs_.Remove(kDb);
    ASSERT_EQ(Open(mode), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(1, 4, 1)), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
    PageHeader* one = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
    PageHeader* two = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, 2, &two, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerWrite(two), ZORBEL_OK);  // journaled before the savepoints
    ASSERT_EQ(zorbel3PagerAddSavepoints(pager_, 2), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerWrite(two), ZORBEL_OK);
    zorbel3PagerUnref(two);
    EXPECT_EQ(pager_->stmtRecordCount, 1u);
    ASSERT_EQ(zorbel3PagerSavepoint(pager_, SAVEPOINT_RELEASE, 1), ZORBEL_OK);
    EXPECT_EQ(pager_->stmtRecordCount, 1u);  // an outer savepoint still needs it
    ASSERT_EQ(zorbel3PagerSavepoint(pager_, SAVEPOINT_RELEASE, 0), ZORBEL_OK);
    EXPECT_EQ(pager_->stmtRecordCount, 0u);
    ASSERT_EQ(zorbel3PagerCommitPhaseOne(pager_, nullptr, false), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerFinishCommit(pager_), ZORBEL_OK);
    zorbel3PagerUnref(one);
  }
}

// An immutable database is read without locks and would keep its journal in
// memory; it is opened read-only even when the open flags ask for writing.
TEST_F(PagerTest, ImmutableDatabaseIsReadOnly) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 3, 1)), ZORBEL_OK);
  Close();
  struct Case {
    const char* what;
    const char* name;  // followed by its URI parameter block
    int device;
    bool immutable;
  };
  static constexpr char kImmutable[] =
      "test.db\0immutable\0"
      "1\0";
  static constexpr char kMutable[] =
      "test.db\0immutable\0"
      "0\0";
  const Case cases[] = {
      {"uri parameter", kImmutable, ZORBEL_IOCAP_POWERSAFE_OVERWRITE, true},
      {"uri parameter false", kMutable, ZORBEL_IOCAP_POWERSAFE_OVERWRITE, false},
      {"device", kDb, ZORBEL_IOCAP_POWERSAFE_OVERWRITE | ZORBEL_IOCAP_IMMUTABLE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vfs_.SetDeviceCharacteristics(c.device);
    Close();
    ASSERT_EQ(zorbel3PagerCreate(vfs_.vfs(), &pager_, c.name, 16, 0,
                                 ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_MAIN_DB, nullptr),
              ZORBEL_OK);
    uint32_t size = kPage;
    ASSERT_EQ(zorbel3PagerSetPagesize(pager_, &size, -1), ZORBEL_OK);
    EXPECT_EQ(zorbel3PagerIsReadonly(pager_), c.immutable);
    EXPECT_EQ(zorbel3PagerIsTemp(pager_), c.immutable);
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    EXPECT_EQ(image, ImageOf(3, 1));
  }
  vfs_.SetDeviceCharacteristics(ZORBEL_IOCAP_POWERSAFE_OVERWRITE);
}

// A hot journal whose header asks for more pages than the file holds grows
// the file only as far as the journal backs: the journaled page 1 recording
// that size (a commit that shrank the file, then lost the end of its
// journal), or the last page it holds. A damaged or crafted size alone grows
// nothing; a smaller one still cuts the file.
namespace hot_growth {

struct Record {
  uint32_t page;
  std::vector<unsigned char> content;
};

std::vector<unsigned char> journalOf(uint32_t origPages, const std::vector<Record>& records) {
  std::vector<unsigned char> journal = handJournal(origPages, 0xffffffffu, {}, true);
  for (const Record& r : records) {
    std::vector<unsigned char> record(8 + kPage);
    put4(record.data(), r.page);
    std::memcpy(record.data() + 4, r.content.data(), kPage);
    uint32_t checksum = 77;
    for (int i = kPage - 200; i > 0; i -= 200) checksum += r.content[static_cast<size_t>(i)];
    put4(record.data() + 4 + kPage, checksum);
    journal.insert(journal.end(), record.begin(), record.end());
  }
  return journal;
}

// Page 1 as a commit leaves it: its size field valid for its change counter
// unless `stale`.
std::vector<unsigned char> firstPage(uint32_t recordedPages, bool stale) {
  std::vector<unsigned char> page = pattern(1, 1);
  put4(page.data() + kDbHeaderChangeCounter, 5);
  put4(page.data() + kDbHeaderPageCount, recordedPages);
  put4(page.data() + kDbHeaderVersionValidFor, stale ? 4 : 5);
  return page;
}

}  // namespace hot_growth

TEST_F(PagerTest, HotJournalGrowsTheFileOnlyAsFarAsItJustifies) {
  using hot_growth::Record;
  struct Case {
    const char* what;
    uint32_t origPages;
    std::vector<Record> records;
    uint32_t filePages;  // after recovery; the file held 3
  };
  const Case cases[] = {
      {"page 1 records the size before a shrinking commit",
       7,
       {{1, hot_growth::firstPage(7, false)}, {2, pattern(2, 1)}},
       7},
      {"a huge size with nothing behind it",
       0x7fffffffu,
       {{1, hot_growth::firstPage(0, false)}, {2, pattern(2, 1)}},
       3},
      {"a huge size, page 1 recording a smaller one",
       0xfffffff0u,
       {{1, hot_growth::firstPage(6, false)}},
       6},
      {"a record past the end backs the file up to it",
       1000000,
       {{1, pattern(1, 1)}, {5, pattern(5, 1)}, {2, pattern(2, 1)}},
       5},
      {"page 1's size is stale", 7, {{1, hot_growth::firstPage(7, true)}}, 3},
      {"page 1 records more than the header", 7, {{1, hot_growth::firstPage(9, false)}}, 3},
      {"a smaller size cuts the file", 2, {{2, pattern(2, 1)}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Close();
    vfs_.Remove(kDb);
    ASSERT_EQ(Open(), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(1, 3, 2)), ZORBEL_OK);
    Close();
    vfs_.SetContent("test.db-journal", hot_growth::journalOf(c.origPages, c.records));
    ASSERT_EQ(Open(), ZORBEL_OK);
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    EXPECT_FALSE(vfs_.Exists("test.db-journal"));
    EXPECT_EQ(vfs_.Content(kDb).size(), static_cast<size_t>(c.filePages) * kPage);
    // Each page holds its journaled image, else what the file held, else zeros.
    Image expected = ImageOf(3, 2);
    expected.resize(c.filePages, std::vector<unsigned char>(kPage, 0));
    for (const Record& r : c.records) {
      std::vector<unsigned char> content = r.content;
      std::memset(content.data() + 24, 0, 16);
      std::memset(content.data() + 92, 0, 8);
      if (r.page <= c.filePages) expected[r.page - 1] = content;
    }
    EXPECT_EQ(image, expected);
    // The recovered file takes a new transaction.
    ASSERT_EQ(Write(Pages(2, 2, 3)), ZORBEL_OK);
  }
}

}  // namespace
}  // namespace pager_test
