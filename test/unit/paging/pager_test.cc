// Pager over the in-memory fault VFS: write-commit-reopen round trips, rollback,
// journal layout, journal modes, savepoints, hot-journal recovery, power cuts
// through a spilling transaction, I/O errors at every call and allocation
// failures. The power-cut matrix of every journal mode is pager_crash_test.cc.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "test/unit/paging/pager_fixture.h"
#include "zorbel3/core/global.h"

namespace pager_test {
namespace {

// Reading back through a second Open makes the comparison depend on what reached the file, not on
// pages the writing pager still had cached.
TEST_F(PagerTest, CommitSurvivesReopen) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 5, 1)), ZORBEL_OK);
  // Removing the journal is what finishes this commit. A journal left here with a valid header
  // would count as hot at the next Open and undo the pages just written.
  EXPECT_FALSE(vfs_.Exists(std::string(kDb) + "-journal"));
  ASSERT_EQ(Open(), ZORBEL_OK);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, ImageOf(5, 1));
  EXPECT_EQ(zorbel3PagerLockLevel(pager_), LOCK_NONE);  // released with the last page
}

// The counter rises once per commit, so two commits on a new file give 2. The second one changes
// page 2 alone, so the counter in page 1 reaches 2 only if the commit itself updates page 1.
TEST_F(PagerTest, CommitUpdatesChangeCounterAndVersion) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 2, 1)), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(2, 2, 2)), ZORBEL_OK);
  std::vector<unsigned char> file = vfs_.Content(kDb);
  // The last field read below starts at byte 96 and is four bytes wide, so the file must hold at
  // least 100 bytes.
  ASSERT_GE(file.size(), 100u);
  // The field at 92 holds the change counter for which the header's page count is valid; equal
  // values mark that page count as current.
  EXPECT_EQ(get4(file.data() + 24), get4(file.data() + 92));
  EXPECT_EQ(get4(file.data() + 24), 2u);
  EXPECT_EQ(get4(file.data() + 96), 3017000u);
}

TEST_F(PagerTest, RollbackRestoresBytes) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 6, 1)), ZORBEL_OK);
  // The transaction mixes two kinds of undo: pages 2 to 4 have originals to put back, while page 9
  // lies past the six-page file and has none, so it must vanish through the restored page count.
  // Comparing whole images checks both, because an image with extra pages is unequal too.
  auto changes = Pages(2, 4, 2);
  changes.emplace_back(9, pattern(9, 2));  // growth is undone as well
  ASSERT_EQ(Write(changes, /*commit=*/false), ZORBEL_OK);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, ImageOf(6, 1));
}

// Checks the raw bytes of a journal that has one record and has not been synced yet. A first
// transaction builds ten pages, so that the second has an original size and an original page 5 to
// record.
TEST_F(PagerTest, JournalLayoutBeforeSync) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  uint32_t size = 4096;
  ASSERT_EQ(zorbel3PagerSetPagesize(pager_, &size, -1), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  PageHeader* one = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
  for (uint32_t n = 1; n <= 10; n++) {
    PageHeader* page = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, n, &page, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerWrite(page), ZORBEL_OK);
    zorbel3PagerUnref(page);
  }
  ASSERT_EQ(zorbel3PagerCommitPhaseOne(pager_, nullptr, false), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerFinishCommit(pager_), ZORBEL_OK);
  // No new shared lock is needed: page 1 is still referenced, so the pager kept its read lock when
  // the commit finished.
  ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
  PageHeader* five = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 5, &five, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerWrite(five), ZORBEL_OK);
  std::vector<unsigned char> journal = vfs_.Content(std::string(kDb) + "-journal");
  // One 512-byte header sector, then one record made of the page number (4), the original content
  // (4096) and the checksum (4): 4616 bytes in all.
  EXPECT_EQ(journal.size(), 512u + 4 + 4096 + 4);
  // The magic (8 bytes) and the record count (4 bytes) stay zero until the journal is synced. A
  // crash before that leaves a journal whose first byte is zero, which is not hot, and that is
  // right because the database file is still untouched.
  EXPECT_TRUE(
      std::all_of(journal.begin(), journal.begin() + 12, [](unsigned char b) { return b == 0; }));
  // Offset 16 holds the database size in pages before the transaction, the size a rollback returns
  // to. The record's page number opens the first byte after the header sector.
  EXPECT_EQ(get4(journal.data() + 16), 10u);
  EXPECT_EQ(get4(journal.data() + 512), 5u);
  // The sum starts from the seed stored at offset 12 of the header. The content begins at 516,
  // after the page number, and the bytes sampled within it are 3896, 3696 and so on down to 96,
  // twenty in all.
  uint32_t checksum = get4(journal.data() + 12);
  for (int i = 4096 - 200; i > 0; i -= 200) checksum += journal[static_cast<size_t>(516 + i)];
  EXPECT_EQ(get4(journal.data() + 512 + 4 + 4096), checksum);
  // Page 5 is released before the rollback, and page 1 after it, so that a reference holds the
  // read lock until the transaction has ended.
  zorbel3PagerUnref(five);
  ASSERT_EQ(zorbel3PagerRollback(pager_), ZORBEL_OK);
  zorbel3PagerUnref(one);
}

// For a 1024-byte page the samples start at 1024 - 200 = 824 and step down by 200 to 24. Five
// sampled bytes of 1 on a seed of 100 give 105. The 50s at offsets 0 and 1000 are decoys: sampling
// either one would give 155.
TEST_F(PagerTest, ChecksumSamplesEvery200Bytes) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  std::vector<unsigned char> data(kPage, 0);
  for (int offset : {824, 624, 424, 224, 24}) data[static_cast<size_t>(offset)] = 1;
  data[0] = 50;
  data[1000] = 50;
  pager_->checksumSeed = 100;
  EXPECT_EQ(pagerCksum(pager_, data.data()), 105u);
}

// Each mode ends a transaction in its own way, which shows in what is left on disk: no file for
// DELETE, MEMORY and OFF, a file with a zeroed header for PERSIST, and an empty file for TRUNCATE.
TEST_F(PagerTest, JournalModesFinishTheJournal) {
  struct Case {
    int mode;
    bool journalExists;
  };
  for (Case c : {Case{JOURNAL_MODE_DELETE, false}, Case{JOURNAL_MODE_PERSIST, true},
                 Case{JOURNAL_MODE_TRUNCATE, true}, Case{JOURNAL_MODE_MEMORY, false},
                 Case{JOURNAL_MODE_OFF, false}}) {
    SCOPED_TRACE(c.mode);
    vfs_.Remove(kDb);
    vfs_.Remove(std::string(kDb) + "-journal");
    ASSERT_EQ(Open(c.mode), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(1, 3, 1)), ZORBEL_OK);
    // The second transaction overwrites pages that already exist, so there are originals to
    // journal, and it runs on top of whatever the first one left behind as a journal.
    ASSERT_EQ(Write(Pages(2, 3, 2)), ZORBEL_OK);
    std::string journalName = std::string(kDb) + "-journal";
    EXPECT_EQ(vfs_.Exists(journalName), c.journalExists);
    std::vector<unsigned char> journal = vfs_.Content(journalName);
    if (c.mode == JOURNAL_MODE_PERSIST) {
      // The old records may stay in a persistent journal; zeroing its 28 header bytes is enough to
      // keep it from being played back over the committed pages.
      ASSERT_GE(journal.size(), 28u);
      EXPECT_TRUE(std::all_of(journal.begin(), journal.begin() + 28,
                              [](unsigned char b) { return b == 0; }));
    }
    if (c.mode == JOURNAL_MODE_TRUNCATE) {
      EXPECT_TRUE(journal.empty());
    }
    ASSERT_EQ(Open(c.mode), ZORBEL_OK);
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    // Page 1 was written by the first transaction alone, while pages 2 and 3 carry the content of
    // the second.
    Image expected = ImageOf(3, 1);
    expected[1] = pattern(2, 2);
    expected[2] = pattern(3, 2);
    EXPECT_EQ(image, expected);
  }
}

// A torn sector write can damage neighbouring pages, so a write to one page journals every
// existing page of its sector. With 4096-byte sectors and 1024-byte pages a group has four pages,
// and page 6 belongs to pages 5 to 8.
TEST_F(PagerTest, LargeSectorJournalsWholeGroup) {
  // Power-safe overwrite has to be off: with it the pager works with 512-byte sectors and ignores
  // the larger size set on the next line.
  vfs_.SetDeviceCharacteristics(0);
  vfs_.SetSectorSize(4096);
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 12, 1)), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  PageHeader* one = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
  PageHeader* six = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 6, &six, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerWrite(six), ZORBEL_OK);
  for (uint32_t n = 1; n <= 12; n++) {
    SCOPED_TRACE(n);
    // Both edges are tested: pages 5 and 8 have to be in the set, pages 4 and 9 must stay out.
    EXPECT_EQ(zorbel3BitvecTest(pager_->journaledPages, n) != 0, n >= 5 && n <= 8);
  }
  zorbel3PagerUnref(six);
  ASSERT_EQ(zorbel3PagerRollback(pager_), ZORBEL_OK);
  zorbel3PagerUnref(one);
}

TEST_F(PagerTest, SavepointsNest) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 4, 1)), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  PageHeader* one = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
  // The order inside matters: zorbel3PagerWrite saves the original for the journals, so it has to
  // run before the new bytes are copied in. Copying first would make the changed content the one a
  // rollback restores.
  auto set = [&](uint32_t n, int version) {
    PageHeader* page = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, n, &page, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerWrite(page), ZORBEL_OK);
    std::memcpy(page->data, pattern(n, version).data(), kPage);
    zorbel3PagerUnref(page);
  };
  auto get = [&](uint32_t n) {
    PageHeader* page = nullptr;
    EXPECT_EQ(zorbel3PagerGetPage(pager_, n, &page, 0), ZORBEL_OK);
    std::vector<unsigned char> bytes(static_cast<unsigned char*>(page->data),
                                     static_cast<unsigned char*>(page->data) + kPage);
    zorbel3PagerUnref(page);
    return bytes;
  };
  // The argument is the number of savepoints that should be open afterwards, not how many to add.
  // This call opens index 0, and the later call with 2 opens index 1.
  ASSERT_EQ(zorbel3PagerAddSavepoints(pager_, 1), ZORBEL_OK);
  set(2, 2);
  ASSERT_EQ(zorbel3PagerAddSavepoints(pager_, 2), ZORBEL_OK);
  set(2, 3);
  set(3, 3);
  set(5, 3);
  // Going back to index 1 undoes what was done since it was opened: page 2 returns to version 2,
  // which was set before that savepoint, page 3 to its committed content, and page 5 disappears,
  // leaving four pages.
  ASSERT_EQ(zorbel3PagerSavepoint(pager_, SAVEPOINT_ROLLBACK, 1), ZORBEL_OK);
  EXPECT_EQ(zorbel3PagerSavepointCount(pager_), 2);  // the savepoint itself survives
  EXPECT_EQ(get(2), pattern(2, 2));
  EXPECT_EQ(get(3), pattern(3, 1));
  EXPECT_EQ(zorbel3PagerPagecount(pager_), 4u);
  set(4, 4);
  // A release keeps the changes but hands them to the enclosing savepoint. The rollback to index 0
  // that follows must therefore also undo page 4, although it was changed under index 1.
  ASSERT_EQ(zorbel3PagerSavepoint(pager_, SAVEPOINT_RELEASE, 1), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerSavepoint(pager_, SAVEPOINT_ROLLBACK, 0), ZORBEL_OK);
  EXPECT_EQ(get(2), pattern(2, 1));
  EXPECT_EQ(get(4), pattern(4, 1));
  set(3, 5);
  // Savepoint 0 is still open after the rollback to it, so the new change to page 3 belongs to it.
  // Releasing it leaves that change in the transaction, and it is the one difference the commit
  // stores.
  ASSERT_EQ(zorbel3PagerSavepoint(pager_, SAVEPOINT_RELEASE, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerCommitPhaseOne(pager_, nullptr, false), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerFinishCommit(pager_), ZORBEL_OK);
  zorbel3PagerUnref(one);
  ASSERT_EQ(Open(), ZORBEL_OK);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  Image expected = ImageOf(4, 1);
  expected[2] = pattern(3, 5);
  EXPECT_EQ(image, expected);
}

// The database holds version 2 in all four pages and the journal holds version 1 of pages 2 and 3,
// so the image read afterwards tells whether the journal was played back.
TEST_F(PagerTest, HotJournalCases) {
  struct Case {
    const char* what;
    // records is the count written into the journal header, not the number of records present;
    // every case has the same two. The value 0xffffffff gives no count, and playback then runs to
    // the end of the file.
    bool validMagic;
    uint32_t records;
    bool masterMissing;
    bool restored;
  };
  const Case cases[] = {
      {"valid with count", true, 2, false, true},
      {"count 0xFFFFFFFF plays to the end", true, 0xffffffffu, false, true},
      {"invalid magic is empty", false, 0, false, false},
      {"missing master journal means committed", true, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Close();
    vfs_.Remove(kDb);
    ASSERT_EQ(Open(), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(1, 4, 2)), ZORBEL_OK);
    Close();
    std::vector<unsigned char> journal = handJournal(4, c.records, {2, 3}, c.validMagic);
    // Appends the master journal trailer: a page number, the name, its length, its checksum and
    // the magic. For the 11 characters of gone-master that is 4 + 11 + 4 + 4 + 8 = 31 bytes.
    // Length, checksum and magic form a fixed 16-byte tail, so the name can be found from the end
    // of the file.
    if (c.masterMissing) {
      std::string master = "gone-master";
      std::vector<unsigned char> record(4);
      // The page that contains the pending byte holds no data, so its number cannot be mistaken
      // for the start of an ordinary page record.
      put4(record.data(), zorbel3PendingBytePage(kPage));
      journal.insert(journal.end(), record.begin(), record.end());
      journal.insert(journal.end(), master.begin(), master.end());
      put4(record.data(), static_cast<uint32_t>(master.size()));
      journal.insert(journal.end(), record.begin(), record.end());
      uint32_t sum = 0;
      // The checksum adds the characters as signed values, so bytes above 127 would lower the sum.
      // The casts give the same result whether or not plain char is signed.
      for (char ch : master) sum += static_cast<uint32_t>(static_cast<signed char>(ch));
      put4(record.data(), sum);
      journal.insert(journal.end(), record.begin(), record.end());
      journal.insert(journal.end(), kJournalMagic, kJournalMagic + 8);
    }
    vfs_.SetContent(std::string(kDb) + "-journal", journal);
    ASSERT_EQ(Open(), ZORBEL_OK);
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    Image expected = ImageOf(4, 2);
    if (c.restored) {
      expected[1] = pattern(2, 1);
      expected[2] = pattern(3, 1);
    }
    EXPECT_EQ(image, expected);
    // The journal has to go in the unrestored cases as well. If it stayed, the next reader would
    // find it and go through recovery again.
    EXPECT_FALSE(vfs_.Exists(std::string(kDb) + "-journal"));
  }
}

// Uses the same journal that restores pages 2 and 3 when its header is intact, with the first byte
// changed to zero. That byte alone decides that it is not hot, so the pages keep version 2 and the
// file is left in place, unlike the invalid-magic case, which deletes it.
TEST_F(PagerTest, JournalWithZeroFirstByteIsNotHot) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 4, 2)), ZORBEL_OK);
  Close();
  std::vector<unsigned char> journal = handJournal(4, 2, {2, 3}, true);
  journal[0] = 0;
  vfs_.SetContent(std::string(kDb) + "-journal", journal);
  ASSERT_EQ(Open(), ZORBEL_OK);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, ImageOf(4, 2));
  EXPECT_TRUE(vfs_.Exists(std::string(kDb) + "-journal"));
}

// A database of zero bytes has nothing to restore, so its journal is removed rather than played
// back. This happens while the shared lock is taken, before a page is asked for, and the record
// for page 1 must not make the file grow.
TEST_F(PagerTest, HotJournalOfEmptyDatabaseIsDeleted) {
  vfs_.SetContent(kDb, {});
  vfs_.SetContent(std::string(kDb) + "-journal", handJournal(0, 1, {1}, true));
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  EXPECT_EQ(zorbel3PagerPagecount(pager_), 0u);
  EXPECT_FALSE(vfs_.Exists(std::string(kDb) + "-journal"));
  // Page 1 can be fetched although the file is empty. Dropping this sole reference also ends the
  // read transaction that the shared lock began.
  PageHeader* one = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
  zorbel3PagerUnref(one);
}

TEST_F(PagerTest, ReadOnlyPagerMeetingHotJournal) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 4, 2)), ZORBEL_OK);
  Close();
  vfs_.SetContent(std::string(kDb) + "-journal", handJournal(4, 2, {2, 3}, true));
  ASSERT_EQ(zorbel3PagerCreate(vfs_.vfs(), &pager_, kDb, 16, 0, ZORBEL_OPEN_READONLY, nullptr),
            ZORBEL_OK);
  pager_->readOnly = true;  // the test VFS reports the flags it was given
  // The hot journal would have to be written back into the database, which a read-only pager
  // cannot do. The lock call therefore fails instead of letting half-committed pages be read, and
  // the pager falls back to idle.
  EXPECT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_READONLY_ROLLBACK);
  EXPECT_EQ(zorbel3PagerState(pager_), PAGER_IDLE);
}

// Separates two kinds of refusal. Numbers that can't name a data page (0, the pending-byte page,
// anything above 0x7fffffff) are reported as corruption, while a valid number above the configured
// limit means the database is full.
TEST_F(PagerTest, GetPageRejectsBadNumbers) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 2, 1)), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  PageHeader* one = nullptr;
  // This reference is kept through the loop, so releasing a case's page does not drop the read
  // lock between cases.
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
  struct Case {
    uint32_t page;
    int rc;
  };
  // With the limit at 100, page 101 is refused and page 100 is the last one allowed, even though
  // the file has just two pages.
  zorbel3PagerSetMaxPages(pager_, 100);
  for (Case c : {Case{0, ZORBEL_CORRUPT}, Case{zorbel3PendingBytePage(kPage), ZORBEL_CORRUPT},
                 Case{0x80000000u, ZORBEL_CORRUPT}, Case{101, ZORBEL_FULL}, Case{100, ZORBEL_OK}}) {
    SCOPED_TRACE(c.page);
    PageHeader* page = nullptr;
    EXPECT_EQ(zorbel3PagerGetPage(pager_, c.page, &page, 0), c.rc);
    // A failed fetch leaves the pointer null, and the release below is then called with null,
    // which it has to accept.
    EXPECT_EQ(page != nullptr, c.rc == ZORBEL_OK);
    zorbel3PagerUnref(page);
  }
  zorbel3PagerUnref(one);
}

// The order of durable steps of a commit: journal records, journal sync with
// its directory, the record count, another sync, the database pages, the
// database sync, and only then the step that invalidates the journal.
TEST_F(PagerTest, CommitKeepsDurabilityOrder) {
  struct Case {
    int mode;
    std::vector<std::string> finish;
  };
  const std::string j = "test.db-journal";
  const std::string d = "test.db";
  const Case cases[] = {
      {JOURNAL_MODE_DELETE, {"delete " + j}},
      {JOURNAL_MODE_PERSIST, {"write " + j, "sync " + j}},
      {JOURNAL_MODE_TRUNCATE, {"truncate " + j, "sync " + j}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Close();
    vfs_.Remove(kDb);
    vfs_.Remove(j);
    ASSERT_EQ(Open(c.mode), ZORBEL_OK);
    // This transaction stays out of the log, so the one recorded next works on existing pages that
    // have originals to journal.
    ASSERT_EQ(Write(Pages(1, 6, 1)), ZORBEL_OK);
    vfs_.StartLog();
    ASSERT_EQ(Write(Pages(2, 4, 2)), ZORBEL_OK);
    std::vector<std::string> log = vfs_.StopLog();
    // Runs of equal neighbours shrink to one entry, so the expected list does not depend on how
    // many records or pages were written. Entries that return later stay separate: the second
    // write to the journal, the record count, still shows after the first sync.
    log.erase(std::unique(log.begin(), log.end()), log.end());
    // The journal is created (or opened with create) for each transaction, so
    // its first sync also makes its directory entry durable before the
    // database is written.
    std::vector<std::string> expected = {"write " + j, "sync " + j,  "dirsync .", "write " + j,
                                         "sync " + j,  "write " + d, "sync " + d};
    // The steps up to the database sync are the same for the three modes; only the way the journal
    // is made invalid differs.
    expected.insert(expected.end(), c.finish.begin(), c.finish.end());
    EXPECT_EQ(log, expected);
  }
}

// A commit that shrinks the file cuts pages whose old content only the file
// holds. The end of the journal must last before the cut, whatever the sync
// level: were the cut kept and the journal brought back by a power cut, its
// playback would leave the restored pages pointing at zeros.
TEST_F(PagerTest, ShrinkingCommitEndsTheJournalDurablyBeforeTheCut) {
  struct Case {
    int mode;
    unsigned syncFlags;
    std::vector<std::string> finish;
  };
  const std::string j = "test.db-journal";
  const std::string d = "test.db";
  const Case cases[] = {
      {JOURNAL_MODE_DELETE, PAGER_SYNCHRONOUS_FULL, {"delete " + j, "dirsync .", "truncate " + d}},
      {JOURNAL_MODE_TRUNCATE,
       PAGER_SYNCHRONOUS_NORMAL,
       {"truncate " + j, "sync " + j, "truncate " + d}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Close();
    vfs_.Remove(kDb);
    vfs_.Remove(j);
    ASSERT_EQ(Open(c.mode), ZORBEL_OK);
    // The levels differ on purpose: the journal's end must be made durable at NORMAL as well as at
    // FULL. For DELETE that takes a directory sync after the delete, for TRUNCATE a sync of the
    // journal itself.
    zorbel3PagerSetSyncFlags(pager_, c.syncFlags);
    ASSERT_EQ(Write(Pages(1, 6, 1)), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
    PageHeader* one = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerWrite(one), ZORBEL_OK);
    // Shrinks the image from six pages to three. The file itself keeps its length until the commit
    // is finished.
    zorbel3PagerShrinkImage(pager_, 3);
    ASSERT_EQ(zorbel3PagerCommitPhaseOne(pager_, nullptr, false), ZORBEL_OK);
    // Logging starts after phase one, so the list holds just the closing steps, with the cut of
    // the database file among them. It is compared entry by entry without merging repeats.
    vfs_.StartLog();
    ASSERT_EQ(zorbel3PagerFinishCommit(pager_), ZORBEL_OK);
    const std::vector<std::string> log = vfs_.StopLog();
    zorbel3PagerUnref(one);
    EXPECT_EQ(log, c.finish);
    EXPECT_EQ(vfs_.Content(d).size(), 3u * kPage);
  }
}

// Each page record of the journal (number, content, checksum) reaches the
// file in one write call, after the one write of the segment header.
TEST_F(PagerTest, EachJournalRecordIsOneWrite) {
  const std::string j = "test.db-journal";
  // PERSIST leaves the records in the journal file after the commit, so the number of records can
  // be worked out from the file's size.
  ASSERT_EQ(Open(JOURNAL_MODE_PERSIST), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 6, 1)), ZORBEL_OK);
  vfs_.StartLog();
  ASSERT_EQ(Write(Pages(2, 4, 2)), ZORBEL_OK);
  std::vector<std::string> log = vfs_.StopLog();
  int writes = 0;
  for (const std::string& entry : log) {
    // Counting stops at the first sync, because later writes to the journal fill in the record
    // count and clear the header. An entry for a directory sync begins with "dirsync" and does not
    // match this prefix.
    if (entry.rfind("sync ", 0) == 0) break;
    if (entry == "write " + j) writes++;
  }
  // The header takes one sector (512 bytes with power-safe overwrite); every
  // record is page size + 8 bytes.
  const size_t bytes = vfs_.Content(j).size();
  ASSERT_GT(bytes, 512u);
  const size_t records = (bytes - 512) / (kPage + 8);
  // A remainder would mean a partial record. Three records, for example, make 512 + 3 * 1032 =
  // 3608 bytes and must have taken four writes, one of them for the header.
  EXPECT_EQ((bytes - 512) % (kPage + 8), 0u);
  EXPECT_GE(records, 3u);
  // The transaction changes three pages, but the commit may journal page 1 as well to update the
  // change counter, so the count is derived from the file and not fixed at three.
  EXPECT_EQ(writes, static_cast<int>(1 + records));
}

// A transaction larger than the cache spills pages into the file before the
// commit; the journal then has several segments, and a rollback or a crash at
// any step must still restore the old state.
TEST_F(PagerTest, SpillingTransactionRollsBackAndRecovers) {
  // A cache of 10 pages against transactions of about 30 forces spilling. The settings belong to
  // the pager, so they have to be applied again after each Open.
  auto openSmall = [&]() {
    ASSERT_EQ(Open(), ZORBEL_OK);
    zorbel3PagerSetCachesize(pager_, 10);
    // EXTRA: the journal's deletion is synced too, so a finished commit
    // must survive the power cut.
    zorbel3PagerSetSyncFlags(pager_, PAGER_SYNCHRONOUS_EXTRA | PAGER_CACHESPILL);
  };
  openSmall();
  ASSERT_EQ(Write(Pages(1, 30, 1)), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(2, 30, 2), /*commit=*/false), ZORBEL_OK);
  // Guards the test itself: without a spill, the rollback below would not have to repair the
  // database file.
  EXPECT_GT(zorbel3PagerCacheStat(pager_, PAGER_STAT_SPILL, false), 0u);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, ImageOf(30, 1));

  bool finished = false;
  int step = 1;
  // Moves the cut three steps further each round until a round completes without reaching it. The
  // bound of 400 keeps the loop finite should that never happen.
  for (; !finished && step < 400; step += 3) {
    SCOPED_TRACE(step);
    Close();
    vfs_.Remove(kDb);
    openSmall();
    ASSERT_EQ(Write(Pages(1, 30, 1)), ZORBEL_OK);
    vfs_.CutPowerAfter(step);
    // Changes 29 existing pages and adds five, so recovery has to restore content and also cut the
    // file back to 30 pages.
    int rc = Write(Pages(2, 35, 2));
    finished = !vfs_.faultFired();
    if (finished) {
      EXPECT_EQ(rc, ZORBEL_OK);
    }
    Close();
    vfs_.Crash();
    openSmall();
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    // Page 1 is not part of the second transaction and keeps version 1 in the new state as well.
    Image after = ImageOf(35, 2);
    after[0] = pattern(1, 1);
    EXPECT_TRUE(image == ImageOf(30, 1) || image == after);
    // When the cut was not reached, the commit was reported as done, so the old state is no longer
    // acceptable.
    if (finished) {
      EXPECT_EQ(image, after);
    }
  }
  EXPECT_TRUE(finished);
  // step is 1 + 3 * rounds, so a value above 30 proves that at least ten cut positions were tried.
  EXPECT_GT(step, 30);
}

// The counter behind arg shows whether the pager consulted its handler before it reported busy.
int countBusy(void* arg) {
  ++*static_cast<int*>(arg);
  return 0;  // give up at once
}

TEST_F(PagerTest, TwoPagersExcludeEachOther) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 4, 1)), ZORBEL_OK);
  Pager* reader = nullptr;
  ASSERT_EQ(zorbel3PagerCreate(vfs_.vfs(), &reader, kDb, 16, 0,
                               ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_MAIN_DB, nullptr),
            ZORBEL_OK);
  uint32_t size = kPage;
  ASSERT_EQ(zorbel3PagerSetPagesize(reader, &size, -1), ZORBEL_OK);
  int busyCalls = 0;
  zorbel3PagerSetBusyHandler(pager_, countBusy, &busyCalls);
  // Copies the bytes out before the release, since the page may not be used afterwards. The page
  // is the only one this call holds, so the release also ends the read transaction, and the next
  // call has to take the lock and check for changes again.
  auto readPage = [&](Pager* p, uint32_t n) {
    PageHeader* page = nullptr;
    EXPECT_EQ(zorbel3PagerSharedLock(p), ZORBEL_OK);
    EXPECT_EQ(zorbel3PagerGetPage(p, n, &page, 0), ZORBEL_OK);
    std::vector<unsigned char> bytes(static_cast<unsigned char*>(page->data),
                                     static_cast<unsigned char*>(page->data) + kPage);
    zorbel3PagerUnref(page);
    return bytes;
  };
  EXPECT_EQ(readPage(reader, 3), pattern(3, 1));  // caches page 3, then unlocks

  // The writer changes page 3 but cannot commit while the reader holds a lock.
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  PageHeader* one = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
  PageHeader* three = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 3, &three, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerWrite(three), ZORBEL_OK);
  std::memcpy(three->data, pattern(3, 2).data(), kPage);
  zorbel3PagerUnref(three);

  PageHeader* held = nullptr;
  ASSERT_EQ(zorbel3PagerSharedLock(reader), ZORBEL_OK);  // the journal is not hot: reserved is held
  ASSERT_EQ(zorbel3PagerGetPage(reader, 1, &held, 0), ZORBEL_OK);
  // Only one pager can hold the reserved lock, so a second writer is turned away at once, while
  // reading next to the first writer is still allowed.
  EXPECT_EQ(zorbel3PagerBeginWrite(reader, false, false), ZORBEL_BUSY);
  // The commit needs the file to itself before it writes pages, and the reader's shared lock
  // prevents that. The transaction stays open after this busy result, which is why the same call
  // can simply be repeated once the reader has let go.
  EXPECT_EQ(zorbel3PagerCommitPhaseOne(pager_, nullptr, false), ZORBEL_BUSY);
  EXPECT_GT(busyCalls, 0);
  zorbel3PagerUnref(held);  // the reader lets go; the commit can proceed
  ASSERT_EQ(zorbel3PagerCommitPhaseOne(pager_, nullptr, false), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerFinishCommit(pager_), ZORBEL_OK);
  zorbel3PagerUnref(one);

  // The reader's cached page 3 is stale; the change counter tells it so.
  EXPECT_EQ(readPage(reader, 3), pattern(3, 2));
  // The second pager is local to this test, so the test has to close it itself.
  EXPECT_EQ(zorbel3PagerClose(reader, true), ZORBEL_OK);
}

// A master journal ties the journals of several databases into one commit. While it exists, a
// child journal that names it is hot. Deleting it too early would make the remaining child look
// committed, so it may go only when no listed child still refers to it.
TEST_F(PagerTest, MasterJournalDeletedOnlyWhenNoChildNeedsIt) {
  struct Case {
    const char* what;
    bool otherChildNamesMaster;
    bool masterSurvives;
  };
  for (Case c :
       {Case{"other child still names it", true, true}, Case{"no child needs it", false, false}}) {
    SCOPED_TRACE(c.what);
    Close();
    vfs_.Remove(kDb);
    ASSERT_EQ(Open(), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(1, 4, 2)), ZORBEL_OK);
    Close();
    const std::string master = "db-mj01";
    // Adds the same trailer as in the hot-journal cases: pending-byte page number, name, length,
    // signed checksum, magic.
    auto withMaster = [&](std::vector<unsigned char> journal) {
      std::vector<unsigned char> word(4);
      put4(word.data(), zorbel3PendingBytePage(kPage));
      journal.insert(journal.end(), word.begin(), word.end());
      journal.insert(journal.end(), master.begin(), master.end());
      put4(word.data(), static_cast<uint32_t>(master.size()));
      journal.insert(journal.end(), word.begin(), word.end());
      uint32_t sum = 0;
      for (char ch : master) sum += static_cast<uint32_t>(static_cast<signed char>(ch));
      put4(word.data(), sum);
      journal.insert(journal.end(), word.begin(), word.end());
      journal.insert(journal.end(), kJournalMagic, kJournalMagic + 8);
      return journal;
    };
    // The master journal is a list of child journal names, each ended by a zero byte: 15 + 1 + 16
    // + 1 = 33 bytes. The zero bytes are added one by one because a plain literal converted to a
    // string would stop at the first.
    std::string children = std::string("test.db-journal") + '\0' + "other.db-journal" + '\0';
    vfs_.SetContent(master, std::vector<unsigned char>(children.begin(), children.end()));
    vfs_.SetContent("test.db-journal", withMaster(handJournal(4, 2, {2, 3}, true)));
    if (c.otherChildNamesMaster) {
      // This child has no page records; naming the master in its trailer is enough to keep the
      // master alive.
      vfs_.SetContent("other.db-journal", withMaster(handJournal(1, 0, {}, true)));
    } else {
      // Clears the journal that the previous case put there; otherwise the master would still be
      // needed.
      vfs_.Remove("other.db-journal");
    }
    ASSERT_EQ(Open(), ZORBEL_OK);
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    Image expected = ImageOf(4, 2);
    // Pages 2 and 3 are restored in both cases. What the other child holds affects the master's
    // fate, not this database's own recovery.
    expected[1] = pattern(2, 1);
    expected[2] = pattern(3, 1);
    EXPECT_EQ(image, expected);
    EXPECT_EQ(vfs_.Exists(master), c.masterSurvives);
  }
}

// In normal locking mode the same commit would release the lock and delete the journal. Exclusive
// mode keeps both and marks the transaction as finished by zeroing the 28-byte header.
TEST_F(PagerTest, ExclusiveModeKeepsLockAndJournal) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  EXPECT_EQ(zorbel3PagerSetLockingMode(pager_, PAGER_LOCKINGMODE_EXCLUSIVE),
            PAGER_LOCKINGMODE_EXCLUSIVE);
  ASSERT_EQ(Write(Pages(1, 3, 1)), ZORBEL_OK);
  EXPECT_GE(zorbel3PagerLockLevel(pager_), LOCK_SHARED);
  std::vector<unsigned char> journal = vfs_.Content("test.db-journal");
  ASSERT_GE(journal.size(), 28u);
  EXPECT_TRUE(
      std::all_of(journal.begin(), journal.begin() + 28, [](unsigned char b) { return b == 0; }));
  // A second transaction has to work with the lock and the journal file kept from the first.
  ASSERT_EQ(Write(Pages(2, 2, 2)), ZORBEL_OK);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  Image expected = ImageOf(3, 1);
  expected[1] = pattern(2, 2);
  EXPECT_EQ(image, expected);
}

TEST_F(PagerTest, TemporaryAndMemoryDatabases) {
  struct Case {
    const char* name;
    bool memory;
  };
  // A null name asks for a temporary database. The extra zero byte after ":memory:" ends the
  // parameter block that follows a name, here an empty one.
  for (Case c : {Case{nullptr, false}, Case{":memory:\0", true}}) {
    SCOPED_TRACE(c.memory);
    Close();
    ASSERT_EQ(zorbel3PagerCreate(vfs_.vfs(), &pager_, c.name, 16, 0,
                                 ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB,
                                 nullptr),
              ZORBEL_OK);
    EXPECT_TRUE(zorbel3PagerIsTemp(pager_));
    EXPECT_EQ(zorbel3PagerIsMemdb(pager_), c.memory);
    EXPECT_EQ(zorbel3PagerJournalModeOf(pager_),
              c.memory ? JOURNAL_MODE_MEMORY : JOURNAL_MODE_DELETE);
    // A memory database has no journal file to persist, so it refuses the change and goes on
    // reporting MEMORY. The temporary one accepts it and is set back to DELETE two lines on.
    EXPECT_EQ(zorbel3PagerSetJournalMode(pager_, JOURNAL_MODE_PERSIST),
              c.memory ? JOURNAL_MODE_MEMORY : JOURNAL_MODE_PERSIST);
    zorbel3PagerSetJournalMode(pager_, c.memory ? JOURNAL_MODE_MEMORY : JOURNAL_MODE_DELETE);
    uint32_t size = kPage;
    ASSERT_EQ(zorbel3PagerSetPagesize(pager_, &size, -1), ZORBEL_OK);
    PageHeader* anchor = nullptr;
    ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &anchor, 0), ZORBEL_OK);  // keeps the cache alive
    // Taken before the write, so that any file opened by the transaction, database or journal,
    // would show as a difference.
    int handles = vfs_.OpenHandles();
    ASSERT_EQ(Write(Pages(1, 5, 1)), ZORBEL_OK);
    EXPECT_EQ(vfs_.OpenHandles(), handles);  // below 25 % dirty: no file was made
    ASSERT_EQ(Write(Pages(2, 7, 2), /*commit=*/false), ZORBEL_OK);
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    // The abandoned transaction changed pages 2 to 5 and added 6 and 7. Both parts have to be
    // undone even though no database file holds the old content.
    EXPECT_EQ(image, ImageOf(5, 1));
    zorbel3PagerUnref(anchor);
  }
}

TEST_F(PagerTest, ErrorStateHoldsUntilUnlockThenRecovers) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 6, 1)), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  PageHeader* one = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
  for (uint32_t n = 2; n <= 6; n++) {
    PageHeader* page = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, n, &page, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerWrite(page), ZORBEL_OK);
    std::memcpy(page->data, pattern(n, 2).data(), kPage);
    zorbel3PagerUnref(page);
  }
  // Let the journal sync succeed, then fail the database writes for good.
  vfs_.FailAt(8, /*sticky=*/true);  // records, sync, header, sync pass; page writes fail
  int rc = zorbel3PagerCommitPhaseOne(pager_, nullptr, false);
  EXPECT_EQ(rc, ZORBEL_IOERR_WRITE);
  // The first byte is non-zero once the header has been completed, so the later read will accept
  // this journal as hot and undo any page that did reach the file.
  EXPECT_NE(vfs_.Content("test.db-journal")[0], 0);  // synced and hot
  EXPECT_EQ(zorbel3PagerState(pager_), PAGER_FAILED);
  PageHeader* page = nullptr;
  // In the failed state the pager hands back the stored error, even for a page changed moments
  // ago, because the cache and the file may no longer agree.
  EXPECT_EQ(zorbel3PagerGetPage(pager_, 2, &page, 0), rc);
  EXPECT_EQ(page, nullptr);
  // Rollback does not repair anything in this state either; it returns the same code and leaves
  // the work to the journal at the next read.
  EXPECT_EQ(zorbel3PagerRollback(pager_), rc);
  // The faults are sticky, so they must be switched off before the recovery below can write to the
  // database.
  vfs_.FailAt(0);
  zorbel3PagerUnref(one);  // the last reference: unlock clears the error
  EXPECT_EQ(zorbel3PagerState(pager_), PAGER_IDLE);
  EXPECT_EQ(zorbel3PagerErrorCode(pager_), ZORBEL_OK);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);  // the journal left behind is hot
  EXPECT_EQ(image, ImageOf(6, 1));
  EXPECT_FALSE(vfs_.Exists("test.db-journal"));
}

TEST_F(PagerTest, MappedReadsAreViewsOfTheFile) {
  vfs_.EnableMmap(true);
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 4, 1)), ZORBEL_OK);
  // One MiB is far above the 4 KiB file, so the limit doesn't keep any existing page from being
  // mapped.
  zorbel3PagerSetMmapLimit(pager_, 1 << 20);
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  PageHeader* one = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
  EXPECT_EQ(one->flags & PAGE_MMAP, 0);  // page 1 always comes from the cache
  struct Case {
    uint32_t page;
    int flags;
    bool mapped;
  };
  // Outside a write transaction even a fetch without the read-only flag may be mapped, as page 3
  // shows. Page 9 lies past the four-page file, so there is nothing to map and it comes from the
  // cache.
  for (Case c : {Case{2, PAGER_GET_READONLY, true}, Case{3, 0, true},
                 Case{4, PAGER_GET_READONLY, true}, Case{9, 0, false}}) {
    SCOPED_TRACE(c.page);
    PageHeader* page = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, c.page, &page, c.flags), ZORBEL_OK);
    EXPECT_EQ((page->flags & PAGE_MMAP) != 0, c.mapped);
    if (c.page <= 4) {
      std::vector<unsigned char> bytes(static_cast<unsigned char*>(page->data),
                                       static_cast<unsigned char*>(page->data) + kPage);
      EXPECT_EQ(bytes, pattern(c.page, 1));
    }
    zorbel3PagerUnref(page);
  }
  // Each mapping fetched from the VFS has to be given back when its page is released; a count
  // above zero would mean a lost one.
  EXPECT_EQ(vfs_.outstandingMaps(), 0);
  // In a write transaction a page that will be written comes from the cache.
  ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
  PageHeader* two = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 2, &two, 0), ZORBEL_OK);
  // Page 2 was mapped in the loop above. The cached copy is needed here because its bytes may be
  // changed, and that must not reach the file before the journal protects it.
  EXPECT_EQ(two->flags & PAGE_MMAP, 0);
  zorbel3PagerUnref(two);
  ASSERT_EQ(zorbel3PagerRollback(pager_), ZORBEL_OK);
  zorbel3PagerUnref(one);
  EXPECT_EQ(vfs_.outstandingMaps(), 0);
}

// The log callback is a plain function, so it finds its target through this pointer. Null means
// that messages are dropped.
std::vector<std::pair<int, std::string>>* capturedLog = nullptr;
void captureLog(void* /*arg*/, int code, const char* message) {
  // The message is stored as a string of its own, so it stays valid whatever happens to the
  // caller's buffer.
  if (capturedLog != nullptr) capturedLog->emplace_back(code, message);
}

TEST_F(PagerTest, RecoveryLogsRecoveredPageCount) {
  struct Case {
    std::vector<uint32_t> pages;
    std::vector<std::pair<int, std::string>> expected;
  };
  const Case cases[] = {
      {{2, 3}, {{ZORBEL_NOTICE_RECOVER_ROLLBACK, "recovered 2 pages from test.db-journal"}}},
      {{}, {}},  // nothing played back: nothing logged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pages.size());
    Close();
    vfs_.Remove(kDb);
    ASSERT_EQ(Open(), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(1, 4, 2)), ZORBEL_OK);
    Close();
    vfs_.SetContent("test.db-journal",
                    handJournal(4, static_cast<uint32_t>(c.pages.size()), c.pages, true));
    std::vector<std::pair<int, std::string>> log;
    capturedLog = &log;
    zorbel3Config.logCallback = captureLog;
    ASSERT_EQ(Open(), ZORBEL_OK);
    Image image;
    // EXPECT lets the test carry on after a failed read, so the resets below still run before the
    // local log goes out of scope.
    EXPECT_EQ(Read(&image), ZORBEL_OK);
    zorbel3Config.logCallback = nullptr;
    capturedLog = nullptr;
    EXPECT_EQ(log, c.expected);
  }
}

// Seeded random transactions (writes, growth, savepoints, rollbacks) through a
// tiny cache, checked against a plain map of page contents after each one and
// after reopening.
TEST_F(PagerTest, RandomTransactionsMatchModel) {
  // The seed is fixed, so a failing round can be repeated. Adding or removing a call to random()
  // anywhere, including in reopen, shifts every later choice.
  std::mt19937 random(20240611);
  // Holds the committed state, keyed by page number. Pages are added without gaps, so its size is
  // also the expected page count.
  std::map<uint32_t, std::vector<unsigned char>> model;
  auto reopen = [&]() {
    ASSERT_EQ(Open(random() % 2 ? JOURNAL_MODE_DELETE : JOURNAL_MODE_PERSIST), ZORBEL_OK);
    zorbel3PagerSetCachesize(pager_, 12);
  };
  auto check = [&]() {
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    ASSERT_EQ(image.size(), model.size());
    for (auto& [number, bytes] : model) {
      ASSERT_EQ(image[number - 1], bytes) << "page " << number;
    }
  };
  reopen();
  for (int round = 0; round < 150; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
    PageHeader* one = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
    // The transaction works on a copy. It replaces the model after a commit and is simply dropped
    // after a rollback.
    auto working = model;
    // saved[i] is the state at the moment savepoint i was opened, so the vector's length always
    // equals the number of open savepoints.
    std::vector<std::map<uint32_t, std::vector<unsigned char>>> saved;
    int writes = 1 + static_cast<int>(random() % 30);
    for (int w = 0; w < writes; w++) {
      uint32_t size = static_cast<uint32_t>(working.size());
      if (random() % 8 == 0) {
        saved.push_back(working);
        ASSERT_EQ(zorbel3PagerAddSavepoints(pager_, static_cast<int>(saved.size())), ZORBEL_OK);
      }
      if (!saved.empty() && random() % 10 == 0) {
        int index = static_cast<int>(random() % saved.size());
        ASSERT_EQ(zorbel3PagerSavepoint(pager_, SAVEPOINT_ROLLBACK, index), ZORBEL_OK);
        working = saved[static_cast<size_t>(index)];
        // The savepoint rolled back to stays open and the inner ones are gone. With three saved
        // states and index 1, two remain, and the next one opened asks for three again.
        saved.resize(static_cast<size_t>(index) + 1);
        continue;
      }
      uint32_t number = 1 + static_cast<uint32_t>(random() % (size + 2));
      // The draw reaches size + 2, so without this clamp a page could be skipped, leaving a hole
      // that the model does not describe. On an empty database it always yields page 1.
      if (number > size + 1) number = size + 1;  // grow by at most one page
      PageHeader* page = nullptr;
      ASSERT_EQ(zorbel3PagerGetPage(pager_, number, &page, 0), ZORBEL_OK);
      ASSERT_EQ(zorbel3PagerWrite(page), ZORBEL_OK);
      // A round makes at most 30 writes, so round * 100 + w is different for each write, and stale
      // content cannot pass for new.
      std::vector<unsigned char> bytes = pattern(number, round * 100 + w);
      std::memcpy(page->data, bytes.data(), kPage);
      working[number] = bytes;
      zorbel3PagerUnref(page);
    }
    if (random() % 4 == 0) {
      ASSERT_EQ(zorbel3PagerRollback(pager_), ZORBEL_OK);
    } else {
      ASSERT_EQ(zorbel3PagerCommitPhaseOne(pager_, nullptr, false), ZORBEL_OK);
      ASSERT_EQ(zorbel3PagerFinishCommit(pager_), ZORBEL_OK);
      model = working;
    }
    zorbel3PagerUnref(one);
    check();
    // Rounds 24, 49 and so on up to 149 also compare through a new pager, which has to find the
    // state in the files and not in its cache.
    if (round % 25 == 24) {
      reopen();
      check();
    }
  }
}

// Fail each I/O call in turn: the transaction fails with an I/O error (or
// succeeds), and a fresh pager sees the state before or after it.
TEST_F(PagerTest, IoErrorAtEveryCallLeavesRecoverableFile) {
  bool finished = false;
  int n = 1;
  for (; !finished && n < 300; n++) {
    SCOPED_TRACE(n);
    Close();
    vfs_.Remove(kDb);
    // The previous round may have left a journal behind, which would otherwise be taken as hot
    // against the new database.
    vfs_.Remove(std::string(kDb) + "-journal");
    ASSERT_EQ(Open(), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(1, 6, 1)), ZORBEL_OK);
    vfs_.FailAt(n);
    int rc = Write(Pages(2, 7, 2));
    // Once n passes the last I/O call of the transaction, no fault fires and the sweep is
    // complete.
    finished = !vfs_.faultFired();
    if (finished) {
      EXPECT_EQ(rc, ZORBEL_OK);
    } else if (rc != ZORBEL_OK) {
      EXPECT_EQ(rc, vfs_.firstInjected());  // the extended code of the failed call
    }
    // Injection ends here, so closing and the recovery in the next Open run without faults.
    vfs_.FailAt(0);
    Close();
    ASSERT_EQ(Open(), ZORBEL_OK);
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    Image before = ImageOf(6, 1);
    Image after = ImageOf(7, 2);
    after[0] = pattern(1, 1);
    EXPECT_TRUE(image == before || image == after);
    // A fault can be absorbed and the write still reported as done. In that case the new state is
    // required, not merely allowed.
    if (rc == ZORBEL_OK) {
      EXPECT_EQ(image, after);
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(n, 20);
}

TEST_F(PagerTest, AllocationFailureAtEveryAllocation) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 6, 1)), ZORBEL_OK);
  Close();
  // Measured with the pager closed, so a later difference at the same point means memory that a
  // failed call did not give back.
  int64_t baseline = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
  bool finished = false;
  int n = 1;
  for (; !finished && n < 300; n++) {
    SCOPED_TRACE(n);
    // Armed before Open, so the sweep covers the allocations made while opening as well as those
    // of the transaction.
    zorbel::test::FailAllocationAt(n);
    int rc = Open();
    if (rc == ZORBEL_OK) rc = Write(Pages(2, 8, 2));
    // Returns how many failures were injected; zero means the run needed fewer than n allocations
    // and every position has been tried.
    int injected = zorbel::test::StopFailingAllocations();
    finished = injected == 0;
    if (finished) {
      EXPECT_EQ(rc, ZORBEL_OK);
    } else if (rc != ZORBEL_OK) {
      EXPECT_EQ(rc, ZORBEL_NOMEM);
    }
    Close();
    // Checked after failed and successful rounds alike: whichever allocation failed, closing must
    // free everything the pager had taken.
    EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), baseline);
    ASSERT_EQ(Open(), ZORBEL_OK);
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    Image before = ImageOf(6, 1);
    Image after = ImageOf(8, 2);
    after[0] = pattern(1, 1);
    EXPECT_TRUE(image == before || image == after);
    if (rc == ZORBEL_OK) {
      EXPECT_EQ(image, after);
    }
    if (image == after) {
      ASSERT_EQ(Write(Pages(2, 6, 1)), ZORBEL_OK);  // back to the start for the next round
      Close();
      // Rewriting pages 2 to 6 leaves pages 7 and 8 in the file, so the file is removed and built
      // again with six pages.
      vfs_.Remove(kDb);
      ASSERT_EQ(Open(), ZORBEL_OK);
      ASSERT_EQ(Write(Pages(1, 6, 1)), ZORBEL_OK);
    }
    Close();
    // The next round is compared with this fresh value, taken after the check and any rebuild have
    // finished.
    baseline = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(n, 10);
  EXPECT_EQ(vfs_.OpenHandles(), 0);
}

}  // namespace
}  // namespace pager_test
