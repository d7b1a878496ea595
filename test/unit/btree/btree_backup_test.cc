// Online backup through the public interface: copies in steps with the
// remaining and page counts, an empty source, differing page sizes, a source
// busy with a write, writes to the source between steps from the same and from
// another connection, another process writing throughout, the argument
// errors and the destination's error state, a source connection closed while
// a backup reads it, I/O errors during a step, and the whole-file copy.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "test/unit/btree/btree_fixture.h"

namespace btree_test {
namespace {

constexpr int kConnectionFlags = ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE;

class BackupTest : public BtreeTest {
 protected:
  void SetUp() override {
    BtreeTest::SetUp();
    ASSERT_EQ(zorbel3_vfs_register(vfs_.vfs(), 0), ZORBEL_OK);
  }
  void TearDown() override {
    for (zorbel3* db : connections_) EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
    connections_.clear();
    zorbel3_vfs_unregister(vfs_.vfs());
    BtreeTest::TearDown();
  }

  // A connection to `name` on the fault VFS; a new file gets `pageSize` and
  // the auto-vacuum `mode`.
  zorbel3* Connect(const char* name, int pageSize = 1024, int mode = 0,
                   const char* vfs = "faultvfs") {
    zorbel3* db = nullptr;
    EXPECT_EQ(zorbel3_open_v2(name, &db, kConnectionFlags, vfs), ZORBEL_OK);
    connections_.push_back(db);
    Btree* handle = db->dbs[0].btree;
    const int rc = zorbel3BtreeSetPageSize(handle, pageSize, 0, false);
    EXPECT_TRUE(rc == ZORBEL_OK || rc == ZORBEL_READONLY);  // an existing file keeps its size
    if (rc == ZORBEL_OK) {
      EXPECT_EQ(zorbel3BtreeSetAutoVacuum(handle, mode), ZORBEL_OK);
    }
    return db;
  }
  void Disconnect(zorbel3* db) {
    EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
    std::erase(connections_, db);
  }
  static Btree* Main(zorbel3* db) { return db->dbs[0].btree; }

  // Runs `body` with the fixture's helpers working on `handle`.
  void With(Btree* handle, const std::function<void()>& body) {
    bt_ = handle;
    body();
    bt_ = nullptr;
  }
  // Writes rows 1..rows of `version` into table `*root` (created when 0).
  void WriteRows(zorbel3* db, uint32_t* root, int64_t rows, int version, size_t bytes = 120) {
    With(Main(db), [&] {
      ASSERT_EQ(Begin(1), ZORBEL_OK);
      if (*root == 0) {
        ASSERT_EQ(CreateTable(root), ZORBEL_OK);
      }
      BtreeCursor* cursor = Cursor(*root, true);
      ASSERT_NE(cursor, nullptr);
      for (int64_t row = 1; row <= rows; row++) {
        ASSERT_EQ(InsertRow(cursor, row, rowData(row, row % 13 == 0 ? 3000 : bytes, version)),
                  ZORBEL_OK);
      }
      CloseCursor(cursor);
      ASSERT_EQ(Commit(), ZORBEL_OK);
    });
  }
  Table ReadRows(zorbel3* db, uint32_t root) {
    Table rows;
    With(Main(db), [&] {
      ASSERT_EQ(Begin(0), ZORBEL_OK);
      EXPECT_EQ(ReadTable(root, &rows), ZORBEL_OK);
      EXPECT_EQ(Check({root}), ZORBEL_OK);
      ASSERT_EQ(Commit(), ZORBEL_OK);
    });
    return rows;
  }
  static Table Expected(int64_t rows, int version, size_t bytes = 120) {
    Table table;
    for (int64_t row = 1; row <= rows; row++) {
      table[row] = rowData(row, row % 13 == 0 ? 3000 : bytes, version);
    }
    return table;
  }
  // Steps until done (retrying busy steps); returns the last result.
  static int StepToEnd(zorbel3_backup* backup, int pages) {
    int rc = ZORBEL_OK;
    for (int steps = 0; steps < 100000; steps++) {
      rc = zorbel3_backup_step(backup, pages);
      if (rc != ZORBEL_OK && rc != ZORBEL_BUSY && rc != ZORBEL_LOCKED) break;
    }
    return rc;
  }

  std::vector<zorbel3*> connections_;
};

TEST_F(BackupTest, CopiesInStepsWithTheCounts) {
  zorbel3* source = Connect("source.db");
  uint32_t root = 0;
  WriteRows(source, &root, 200, 1);
  zorbel3* dest = Connect("dest.db");
  uint32_t other = 0;
  WriteRows(dest, &other, 30, 9);  // overwritten by the copy
  const auto sourcePages = static_cast<int>(vfs_.Content("source.db").size() / 1024);
  zorbel3_backup* backup = zorbel3_backup_init(dest, "main", source, "main");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(zorbel3_backup_remaining(backup), 0);  // no step yet
  int expectedRemaining = sourcePages;
  int rc = ZORBEL_OK;
  while ((rc = zorbel3_backup_step(backup, 7)) == ZORBEL_OK) {
    expectedRemaining -= 7;
    EXPECT_EQ(zorbel3_backup_pagecount(backup), sourcePages);
    EXPECT_EQ(zorbel3_backup_remaining(backup), expectedRemaining);
  }
  ASSERT_EQ(rc, ZORBEL_DONE);
  EXPECT_EQ(zorbel3_backup_remaining(backup), 0);
  EXPECT_EQ(zorbel3_backup_step(backup, 7), ZORBEL_DONE);  // done stays done
  EXPECT_EQ(zorbel3_backup_finish(backup), ZORBEL_OK);
  EXPECT_EQ(zorbel3_errcode(dest), ZORBEL_OK);
  EXPECT_EQ(ReadRows(dest, root), Expected(200, 1));
  // The copy equals the source but for the schema cookie, raised by one.
  Bytes copied = vfs_.Content("dest.db");
  Bytes original = vfs_.Content("source.db");
  ASSERT_EQ(copied.size(), original.size());
  EXPECT_EQ(get4(copied.data() + 40), get4(original.data() + 40) + 1);
  for (int at : {24, 40, 92}) {  // change counters and the cookie
    std::memset(copied.data() + at, 0, 4);
    std::memset(original.data() + at, 0, 4);
  }
  EXPECT_TRUE(copied == original);
  // A negative count copies everything in one step.
  zorbel3* again = Connect("again.db");
  backup = zorbel3_backup_init(again, "main", source, "main");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(zorbel3_backup_step(backup, -1), ZORBEL_DONE);
  EXPECT_EQ(zorbel3_backup_finish(backup), ZORBEL_OK);
  EXPECT_EQ(ReadRows(again, root), Expected(200, 1));
}

TEST_F(BackupTest, EmptySourceGivesAnEmptyOnePageDatabase) {
  zorbel3* source = Connect("empty.db", 4096);
  zorbel3* dest = Connect("dest.db", 1024);
  uint32_t root = 0;
  WriteRows(dest, &root, 100, 1);
  zorbel3_backup* backup = zorbel3_backup_init(dest, "main", source, "main");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(zorbel3_backup_step(backup, -1), ZORBEL_DONE);
  EXPECT_EQ(zorbel3_backup_finish(backup), ZORBEL_OK);
  const Bytes file = vfs_.Content("dest.db");
  ASSERT_EQ(file.size(), 1024u);
  EXPECT_EQ(std::memcmp(file.data(), zMagicHeader, 16), 0);
  EXPECT_EQ(get4(file.data() + kHeaderPageCount), 1u);
  With(Main(dest), [&] {
    ASSERT_EQ(Begin(0), ZORBEL_OK);
    EXPECT_EQ(Check({}), ZORBEL_OK);
    ASSERT_EQ(Commit(), ZORBEL_OK);
  });
}

TEST_F(BackupTest, PageSizesMayDiffer) {
  for (auto [sourceSize, destSize] : {std::pair{1024, 4096}, std::pair{4096, 1024}}) {
    SCOPED_TRACE(testing::Message() << sourceSize << " into " << destSize);
    vfs_.Remove("source.db");
    vfs_.Remove("dest.db");
    zorbel3* source = Connect("source.db", sourceSize);
    uint32_t root = 0;
    WriteRows(source, &root, 300, 2);
    zorbel3* dest = Connect("dest.db", destSize);
    uint32_t other = 0;
    WriteRows(dest, &other, 400, 5);  // larger than the copy: cut back
    zorbel3_backup* backup = zorbel3_backup_init(dest, "main", source, "main");
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(StepToEnd(backup, 3), ZORBEL_DONE);
    EXPECT_EQ(zorbel3_backup_finish(backup), ZORBEL_OK);
    EXPECT_EQ(vfs_.Content("dest.db").size(), vfs_.Content("source.db").size());
    EXPECT_EQ(ReadRows(dest, root), Expected(300, 2));
    EXPECT_EQ(zorbel3BtreeGetPageSize(Main(dest)), sourceSize);
    Disconnect(dest);
    Disconnect(source);
  }
}

TEST_F(BackupTest, BusySourceWriterAndWritesBetweenSteps) {
  zorbel3* source = Connect("source.db");
  uint32_t root = 0;
  WriteRows(source, &root, 300, 1);
  zorbel3* dest = Connect("dest.db");
  zorbel3_backup* backup = zorbel3_backup_init(dest, "main", source, "main");
  ASSERT_NE(backup, nullptr);
  ASSERT_EQ(zorbel3_backup_step(backup, 10), ZORBEL_OK);
  // A write transaction of the source connection makes the step busy, and
  // the backup stays usable.
  With(Main(source), [&] { ASSERT_EQ(Begin(1), ZORBEL_OK); });
  EXPECT_EQ(zorbel3_backup_step(backup, 10), ZORBEL_BUSY);
  With(Main(source), [&] { ASSERT_EQ(Rollback(), ZORBEL_OK); });
  ASSERT_EQ(zorbel3_backup_step(backup, 10), ZORBEL_OK);
  // The source connection rewrites every row, pages already copied among
  // them: its pager passes those to the backup, which carries on.
  WriteRows(source, &root, 300, 2);
  EXPECT_EQ(StepToEnd(backup, 10), ZORBEL_DONE);
  EXPECT_EQ(zorbel3_backup_finish(backup), ZORBEL_OK);
  EXPECT_EQ(ReadRows(dest, root), Expected(300, 2));
}

TEST_F(BackupTest, AnotherConnectionWritingRestartsTheCopy) {
  zorbel3* source = Connect("source.db");
  uint32_t root = 0;
  WriteRows(source, &root, 200, 1);
  zorbel3* writer = Connect("source.db");  // its own pager on the same file
  zorbel3* dest = Connect("dest.db");
  zorbel3_backup* backup = zorbel3_backup_init(dest, "main", source, "main");
  ASSERT_NE(backup, nullptr);
  int version = 1;
  int rc = ZORBEL_OK;
  for (int step = 0; (rc = zorbel3_backup_step(backup, 5)) == ZORBEL_OK; step++) {
    // The backup cannot see these writes page by page: its source pager
    // finds the file changed and the backup starts over.
    if (step < 6) WriteRows(writer, &root, 200, ++version, 100 + static_cast<size_t>(step));
  }
  ASSERT_EQ(rc, ZORBEL_DONE);
  EXPECT_EQ(zorbel3_backup_finish(backup), ZORBEL_OK);
  EXPECT_EQ(ReadRows(dest, root), Expected(200, version, 105));
}

TEST_F(BackupTest, ArgumentErrorsAndTheDestinationsErrorState) {
  zorbel3* source = Connect("source.db");
  uint32_t root = 0;
  WriteRows(source, &root, 20, 1);
  zorbel3* dest = Connect("dest.db");
  EXPECT_EQ(zorbel3_backup_init(source, "main", source, "main"), nullptr);
  EXPECT_EQ(zorbel3_errcode(source), ZORBEL_ERROR);
  EXPECT_STREQ(zorbel3_errmsg(source), "source and destination must be distinct");
  EXPECT_EQ(zorbel3_backup_init(dest, "main", source, "nosuch"), nullptr);
  EXPECT_STREQ(zorbel3_errmsg(dest), "unknown database nosuch");
  EXPECT_EQ(zorbel3_backup_init(dest, "elsewhere", source, "main"), nullptr);
  EXPECT_STREQ(zorbel3_errmsg(dest), "unknown database elsewhere");
  With(Main(dest), [&] { ASSERT_EQ(Begin(0), ZORBEL_OK); });
  EXPECT_EQ(zorbel3_backup_init(dest, "main", source, "main"), nullptr);
  EXPECT_STREQ(zorbel3_errmsg(dest), "destination database is in use");
  With(Main(dest), [&] { ASSERT_EQ(Commit(), ZORBEL_OK); });
  EXPECT_EQ(zorbel3_backup_finish(nullptr), ZORBEL_OK);
  // A step's failure is the destination's error after finish.
  zorbel3_backup* backup = zorbel3_backup_init(dest, "main", source, "MAIN");
  ASSERT_NE(backup, nullptr);
  vfs_.FailAt(1, true);
  const int rc = zorbel3_backup_step(backup, 1);
  vfs_.FailAt(0);
  EXPECT_NE(rc, ZORBEL_OK);
  EXPECT_NE(rc, ZORBEL_DONE);
  if ((rc & 0xFF) != ZORBEL_BUSY && (rc & 0xFF) != ZORBEL_LOCKED) {
    EXPECT_EQ(zorbel3_backup_step(backup, 1), rc);  // sticky
  }
  EXPECT_EQ(zorbel3_backup_finish(backup), rc);
  EXPECT_EQ(zorbel3_errcode(dest), rc & 0xFF);
}

// The temporary database is opened when a backup names it.
TEST_F(BackupTest, TemporaryDatabaseIsOpenedOnDemand) {
  zorbel3* source = Connect("source.db");
  uint32_t root = 0;
  WriteRows(source, &root, 80, 2);
  zorbel3* dest = Connect("dest.db");
  ASSERT_EQ(dest->dbs[1].btree, nullptr);
  zorbel3_backup* backup = zorbel3_backup_init(dest, "temp", source, "main");
  ASSERT_NE(backup, nullptr);
  ASSERT_NE(dest->dbs[1].btree, nullptr);
  EXPECT_EQ(zorbel3_backup_step(backup, -1), ZORBEL_DONE);
  EXPECT_EQ(zorbel3_backup_finish(backup), ZORBEL_OK);
  Table rows;
  With(dest->dbs[1].btree, [&] {
    ASSERT_EQ(Begin(0), ZORBEL_OK);
    EXPECT_EQ(ReadTable(root, &rows), ZORBEL_OK);
    ASSERT_EQ(Commit(), ZORBEL_OK);
  });
  EXPECT_EQ(rows, Expected(80, 2));
}

TEST_F(BackupTest, SourceClosedWhileABackupReadsIt) {
  zorbel3* source = Connect("source.db");
  uint32_t root = 0;
  WriteRows(source, &root, 50, 1);
  zorbel3* dest = Connect("dest.db");
  zorbel3_backup* backup = zorbel3_backup_init(dest, "main", source, "main");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(zorbel3_close(source), ZORBEL_BUSY);
  EXPECT_STREQ(zorbel3_errmsg(source),
               "unable to close due to unfinalized statements or unfinished backups");
  // close_v2 leaves a zombie that the backup's finish frees.
  EXPECT_EQ(zorbel3_close_v2(source), ZORBEL_OK);
  std::erase(connections_, source);
  EXPECT_EQ(zorbel3_backup_step(backup, -1), ZORBEL_DONE);
  EXPECT_EQ(zorbel3_backup_finish(backup), ZORBEL_OK);
  EXPECT_EQ(ReadRows(dest, root), Expected(50, 1));
}

// An I/O error in the middle of a step: the destination keeps what it had.
TEST_F(BackupTest, IoErrorDuringAStepLeavesTheDestinationAsItWas) {
  zorbel3* source = Connect("source.db");
  uint32_t root = 0;
  WriteRows(source, &root, 200, 1);
  zorbel3* dest = Connect("dest.db");
  uint32_t other = 0;
  WriteRows(dest, &other, 40, 3);
  const Bytes before = vfs_.Content("dest.db");
  bool sawFailure = false;
  for (int failAt = 1; failAt < 400; failAt++) {
    SCOPED_TRACE(failAt);
    zorbel3_backup* backup = zorbel3_backup_init(dest, "main", source, "main");
    ASSERT_NE(backup, nullptr);
    vfs_.FailAt(failAt);
    const int rc = StepToEnd(backup, 20);
    const bool fired = vfs_.faultFired();
    vfs_.FailAt(0);
    const int finished = zorbel3_backup_finish(backup);
    if (rc == ZORBEL_DONE) {
      EXPECT_EQ(finished, ZORBEL_OK);
      EXPECT_EQ(ReadRows(dest, root), Expected(200, 1));
      if (!fired) break;
    } else {
      sawFailure = true;
      EXPECT_EQ(finished, rc);
      // A failure while the file was being written leaves a hot journal,
      // which the next read plays back.
      EXPECT_EQ(ReadRows(dest, other), Expected(40, 3));
      EXPECT_EQ(vfs_.Content("dest.db"), before);
    }
    // Start the next round from the original destination again.
    Disconnect(dest);
    vfs_.SetContent("dest.db", before);
    vfs_.Remove("dest.db-journal");
    dest = Connect("dest.db");
  }
  EXPECT_TRUE(sawFailure);
}

// A destination opened before the copy keeps its B-tree: the auto-vacuum
// setting of the copied file must take over at its next read, or its next
// writes would not keep the pointer map.
TEST_F(BackupTest, DestinationTakesTheCopiedVacuumSetting) {
  zorbel3* source = Connect("source.db", 1024, 1);
  uint32_t root = 0;
  WriteRows(source, &root, 150, 1);
  zorbel3* dest = Connect("dest.db", 1024, 0);
  uint32_t other = 0;
  WriteRows(dest, &other, 10, 1);
  zorbel3_backup* backup = zorbel3_backup_init(dest, "main", source, "main");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(zorbel3_backup_step(backup, -1), ZORBEL_DONE);
  EXPECT_EQ(zorbel3_backup_finish(backup), ZORBEL_OK);
  WriteRows(dest, &root, 400, 2);  // grows the file, moving rows around
  EXPECT_EQ(zorbel3BtreeGetAutoVacuum(Main(dest)), 1);
  EXPECT_EQ(ReadRows(dest, root), Expected(400, 2));  // the check covers the pointer map
}

// WAL mode: a WAL destination keeps WAL and takes a copy of its own page
// size, but refuses another page size; a WAL source's writes between steps,
// from the same connection (frames passed on) or another one (the copy
// starts over), end in an exact copy.
TEST_F(BackupTest, WalSourcesAndDestinations) {
  auto makeWal = [&](zorbel3* db) {
    With(Main(db), [&] {
      ASSERT_EQ(Begin(1), ZORBEL_OK);
      ASSERT_EQ(zorbel3BtreeSetVersion(bt_, 2), ZORBEL_OK);
      ASSERT_EQ(Commit(), ZORBEL_OK);
    });
  };
  zorbel3* source = Connect("source.db", 1024);
  uint32_t root = 0;
  WriteRows(source, &root, 150, 1);
  // Another page size into a WAL destination.
  zorbel3* wide = Connect("wide.db", 4096);
  uint32_t other = 0;
  WriteRows(wide, &other, 10, 1);
  makeWal(wide);
  zorbel3_backup* backup = zorbel3_backup_init(wide, "main", source, "main");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(zorbel3_backup_step(backup, -1), ZORBEL_READONLY);
  EXPECT_EQ(zorbel3_backup_step(backup, -1), ZORBEL_READONLY);  // sticky
  EXPECT_EQ(zorbel3_backup_finish(backup), ZORBEL_READONLY);
  EXPECT_EQ(ReadRows(wide, other), Expected(10, 1));
  // The same page size: the copy stays in WAL mode.
  zorbel3* same = Connect("same.db", 1024);
  uint32_t sameRoot = 0;
  WriteRows(same, &sameRoot, 10, 1);
  makeWal(same);
  // The source in WAL mode too, written between steps by its own connection
  // and by another one.
  makeWal(source);
  zorbel3* writer = Connect("source.db", 1024);
  backup = zorbel3_backup_init(same, "main", source, "main");
  ASSERT_NE(backup, nullptr);
  int rc = ZORBEL_OK;
  for (int step = 0; (rc = zorbel3_backup_step(backup, 4)) == ZORBEL_OK; step++) {
    if (step == 2) WriteRows(source, &root, 150, 2);
    if (step == 4) WriteRows(writer, &root, 150, 3);
  }
  EXPECT_EQ(rc, ZORBEL_DONE);
  EXPECT_EQ(zorbel3_backup_finish(backup), ZORBEL_OK);
  EXPECT_EQ(ReadRows(same, root), Expected(150, 3));
  const Bytes header = vfs_.Content("same.db");
  EXPECT_EQ(header[kHeaderWriteVersion], 2);
  EXPECT_EQ(header[kHeaderReadVersion], 2);
}

TEST_F(BackupTest, WholeFileCopy) {
  zorbel3* source = Connect("source.db", 2048);
  uint32_t root = 0;
  WriteRows(source, &root, 250, 4);
  zorbel3* dest = Connect("dest.db", 1024);
  uint32_t other = 0;
  WriteRows(dest, &other, 20, 1);
  With(Main(source), [&] { ASSERT_EQ(Begin(0), ZORBEL_OK); });
  With(Main(dest), [&] { ASSERT_EQ(Begin(1), ZORBEL_OK); });
  EXPECT_EQ(zorbel3BtreeCopyDatabase(Main(dest), Main(source)), ZORBEL_OK);
  With(Main(source), [&] { ASSERT_EQ(Commit(), ZORBEL_OK); });
  EXPECT_EQ(Main(dest)->inTrans, TRANS_NONE);  // the copy committed
  EXPECT_EQ(ReadRows(dest, root), Expected(250, 4));
}

// Two processes: a child rewrites every row of the source again and again
// while the parent backs it up a page or two at a time on the real file
// system. The copy is some committed state: every row of one version.
TEST_F(BackupTest, ConcurrentWriterInAnotherProcess) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/zorbel_backup_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string sourceName = dir + "/source.db";
  const std::string destName = dir + "/dest.db";
  uint32_t root = 0;
  {
    zorbel3* source = nullptr;
    ASSERT_EQ(zorbel3_open_v2(sourceName.c_str(), &source, kConnectionFlags, nullptr), ZORBEL_OK);
    connections_.push_back(source);
    WriteRows(source, &root, 300, 0);
    Disconnect(source);
  }
  constexpr int kVersions = 25;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer: its own connection, a busy timeout, a commit every few
    // milliseconds. Exits without running the parent's test machinery.
    zorbel3* db = nullptr;
    int status =
        zorbel3_open_v2(sourceName.c_str(), &db, kConnectionFlags, nullptr) == ZORBEL_OK ? 0 : 2;
    zorbel3_busy_timeout(db, 5000);
    Btree* handle = Main(db);
    Bytes cursorMemory(static_cast<size_t>(zorbel3BtreeCursorSize()));
    auto* cursor = reinterpret_cast<BtreeCursor*>(cursorMemory.data());
    for (int version = 1; status == 0 && version <= kVersions; version++) {
      int rc = zorbel3BtreeBeginTrans(handle, 1);
      zorbel3BtreeCursorZero(cursor);
      if (rc == ZORBEL_OK) rc = zorbel3BtreeCursor(handle, root, BTREE_WRCSR, nullptr, cursor);
      for (int64_t row = 1; rc == ZORBEL_OK && row <= 300; row++) {
        rc = InsertRow(cursor, row, rowData(row, row % 13 == 0 ? 3000 : 120, version));
      }
      zorbel3BtreeCloseCursor(cursor);
      if (rc == ZORBEL_OK) rc = zorbel3BtreeCommit(handle);
      if (rc != ZORBEL_OK) status = 3;
      usleep(3000);
    }
    zorbel::ignoreResult(zorbel3_close(db));  // the exit status tells the parent
    _exit(status);
  }
  zorbel3* source = nullptr;
  ASSERT_EQ(zorbel3_open_v2(sourceName.c_str(), &source, kConnectionFlags, nullptr), ZORBEL_OK);
  connections_.push_back(source);
  zorbel3_busy_timeout(source, 5000);
  zorbel3* dest = nullptr;
  ASSERT_EQ(zorbel3_open_v2(destName.c_str(), &dest, kConnectionFlags, nullptr), ZORBEL_OK);
  connections_.push_back(dest);
  zorbel3_backup* backup = zorbel3_backup_init(dest, "main", source, "main");
  ASSERT_NE(backup, nullptr);
  int rc = ZORBEL_OK;
  for (int steps = 0; steps < 200000; steps++) {
    rc = zorbel3_backup_step(backup, 2);
    if (rc != ZORBEL_OK && rc != ZORBEL_BUSY && rc != ZORBEL_LOCKED) break;
    usleep(200);
  }
  EXPECT_EQ(rc, ZORBEL_DONE);
  EXPECT_EQ(zorbel3_backup_finish(backup), ZORBEL_OK);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const Table copied = ReadRows(dest, root);
  ASSERT_EQ(copied.size(), 300u);
  int version = -1;
  for (int v = 0; v <= kVersions && version < 0; v++) {
    if (copied == Expected(300, v)) version = v;
  }
  EXPECT_GE(version, 0) << "the copy is no committed state of the source";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace btree_test
