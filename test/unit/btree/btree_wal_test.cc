// B-trees in WAL mode: switching a database to WAL through its header,
// handles of two connections on one file (each with its own pager, as two
// processes) whose readers keep their snapshots across commits and
// checkpoints, checkpoints refused inside a transaction, a seeded model of a
// writer, readers started at random moments and checkpoints of every mode;
// and, on the Unix VFS, forked reader, writer and checkpointer processes.
//
// BTREE_WAL_ROUNDS=n runs n times the model's rounds by hand.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test/unit/btree/btree_fixture.h"
#include "zorbel3/os/os_unix_int.h"

namespace btree_test {
namespace {

constexpr const char* kWal = "test.db-wal";

// The rows of state `k` of the tests below: rows 1-60 carry version k, and
// rows 1000 + i for every i up to k were added along the way.
Table stateOf(int k) {
  Table table;
  for (int64_t rowid = 1; rowid <= 60; rowid++) {
    table[rowid] = rowData(rowid, rowid % 17 == 0 ? 700 : 40, k);
  }
  for (int i = 1; i <= k; i++) table[1000 + i] = rowData(1000 + i, 30, i);
  return table;
}

class WalBtreeTest : public BtreeTest {
 protected:
  // Another connection with its own B-tree (and so its own pager) on the file.
  struct Other {
    zorbel3* db = nullptr;
    Btree* bt = nullptr;
  };
  int OpenOther(Other* other, zorbel3_vfs* vfs, const char* name) {
    int rc = zorbel3_open_v2(":memory:", &other->db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE,
                             nullptr);
    if (rc == ZORBEL_OK) rc = zorbel3BtreeOpen(vfs, name, other->db, &other->bt, 0, kOpenFlags);
    return rc;
  }
  void CloseOther(Other* other) {
    if (other->bt != nullptr) {
      EXPECT_EQ(zorbel3BtreeClose(other->bt), ZORBEL_OK);
    }
    if (other->db != nullptr) {
      EXPECT_EQ(zorbel3_close(other->db), ZORBEL_OK);
    }
    *other = Other{};
  }
  // Runs `body` with `other` standing in as the fixture's handle.
  template <typename Body>
  auto As(Other* other, Body body) {
    std::swap(bt_, other->bt);
    auto result = body();
    std::swap(bt_, other->bt);
    return result;
  }

  // A database of state 0 in a file whose header asks for WAL.
  void CreateWalDatabase(uint32_t* root) {
    ASSERT_EQ(OpenBtree(1024), ZORBEL_OK);
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    ASSERT_EQ(CreateTable(root), ZORBEL_OK);
    ASSERT_EQ(WriteState(*root, 0), ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeSetVersion(bt_, 2), ZORBEL_OK);
    ASSERT_EQ(Commit(), ZORBEL_OK);
  }
  // Turns state k-1 into state k inside the open write transaction.
  int WriteState(uint32_t root, int k) {
    BtreeCursor* cursor = Cursor(root, true);
    if (cursor == nullptr) return ZORBEL_ERROR;
    int rc = ZORBEL_OK;
    for (int64_t rowid = 1; rc == ZORBEL_OK && rowid <= 60; rowid++) {
      rc = InsertRow(cursor, rowid, rowData(rowid, rowid % 17 == 0 ? 700 : 40, k));
    }
    if (rc == ZORBEL_OK && k > 0) rc = InsertRow(cursor, 1000 + k, rowData(1000 + k, 30, k));
    CloseCursor(cursor);
    return rc;
  }
  int CommitState(uint32_t root, int k) {
    int rc = Begin(1);
    if (rc == ZORBEL_OK) rc = WriteState(root, k);
    if (rc == ZORBEL_OK) return Commit();
    zorbel::ignoreResult(Rollback());  // the write failed already
    return rc;
  }
  // The state number a table shows (-1: none of them): the last row added
  // tells which it should be.
  static int StateShown(const Table& table) {
    if (table.empty()) return -1;
    const int64_t last = table.rbegin()->first;
    const int k = last > 1000 ? static_cast<int>(last - 1000) : 0;
    return table == stateOf(k) ? k : -1;
  }
};

TEST_F(WalBtreeTest, HeaderVersionTwoSwitchesTheDatabaseToWal) {
  uint32_t root = 0;
  CreateWalDatabase(&root);
  EXPECT_EQ(vfs_.Content("test.db")[18], 2);
  EXPECT_EQ(vfs_.Content("test.db")[19], 2);
  EXPECT_FALSE(zorbel3PagerUseWal(zorbel3BtreePager(bt_)));  // the switch comes at the next read
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  EXPECT_TRUE(zorbel3PagerUseWal(zorbel3BtreePager(bt_)));
  EXPECT_EQ(zorbel3PagerJournalModeOf(zorbel3BtreePager(bt_)), JOURNAL_MODE_WAL);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  const Bytes before = vfs_.Content("test.db");
  ASSERT_EQ(CommitState(root, 1), ZORBEL_OK);
  ASSERT_EQ(CommitState(root, 2), ZORBEL_OK);
  EXPECT_EQ(vfs_.Content("test.db"), before);  // commits go to the log only
  EXPECT_GT(vfs_.Content(kWal).size(), 32u);
  int log = -1;
  int copied = -1;
  ASSERT_EQ(zorbel3BtreeCheckpoint(bt_, ZORBEL_CHECKPOINT_PASSIVE, &log, &copied), ZORBEL_OK);
  EXPECT_GT(log, 0);
  EXPECT_EQ(copied, log);
  // Inside a transaction the checkpoint is refused.
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeCheckpoint(bt_, ZORBEL_CHECKPOINT_PASSIVE, nullptr, nullptr),
            ZORBEL_LOCKED);
  Table table;
  ASSERT_EQ(ReadTable(root, &table), ZORBEL_OK);
  EXPECT_EQ(StateShown(table), 2);
  EXPECT_EQ(Check({root}), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  CloseBtree();
  EXPECT_FALSE(vfs_.Exists(kWal));  // the last connection removes the log
  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  ASSERT_EQ(ReadTable(root, &table), ZORBEL_OK);
  EXPECT_EQ(StateShown(table), 2);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

TEST_F(WalBtreeTest, ReaderKeepsItsSnapshotAcrossCommitAndCheckpoint) {
  uint32_t root = 0;
  CreateWalDatabase(&root);
  ASSERT_EQ(CommitState(root, 1), ZORBEL_OK);
  Other reader;
  ASSERT_EQ(OpenOther(&reader, vfs_.vfs(), kDb), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeBeginTrans(reader.bt, 0), ZORBEL_OK);
  Table table;
  ASSERT_EQ(As(&reader, [&] { return ReadTable(root, &table); }), ZORBEL_OK);
  EXPECT_EQ(StateShown(table), 1);
  // The writer is not held up by the reader.
  ASSERT_EQ(CommitState(root, 2), ZORBEL_OK);
  ASSERT_EQ(CommitState(root, 3), ZORBEL_OK);
  int log = -1;
  int copied = -1;
  ASSERT_EQ(zorbel3BtreeCheckpoint(bt_, ZORBEL_CHECKPOINT_PASSIVE, &log, &copied), ZORBEL_OK);
  EXPECT_LT(copied, log);  // not past the reader's snapshot
  EXPECT_EQ(zorbel3BtreeCheckpoint(bt_, ZORBEL_CHECKPOINT_FULL, &log, &copied), ZORBEL_BUSY);
  ASSERT_EQ(As(&reader, [&] { return ReadTable(root, &table); }), ZORBEL_OK);
  EXPECT_EQ(StateShown(table), 1);
  EXPECT_EQ(As(&reader, [&] { return Check({root}); }), ZORBEL_OK);
  // The reader cannot write on its old snapshot.
  EXPECT_EQ(zorbel3BtreeBeginTrans(reader.bt, 1), ZORBEL_BUSY_SNAPSHOT);
  ASSERT_EQ(zorbel3BtreeCommit(reader.bt), ZORBEL_OK);
  // A new snapshot sees everything; now the checkpoint completes.
  ASSERT_EQ(zorbel3BtreeBeginTrans(reader.bt, 0), ZORBEL_OK);
  ASSERT_EQ(As(&reader, [&] { return ReadTable(root, &table); }), ZORBEL_OK);
  EXPECT_EQ(StateShown(table), 3);
  ASSERT_EQ(zorbel3BtreeCommit(reader.bt), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeCheckpoint(bt_, ZORBEL_CHECKPOINT_TRUNCATE, &log, &copied), ZORBEL_OK);
  EXPECT_EQ(log, 0);
  EXPECT_TRUE(vfs_.Content(kWal).empty());
  ASSERT_EQ(As(&reader, [&] { return CommitState(root, 4); }), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  ASSERT_EQ(ReadTable(root, &table), ZORBEL_OK);
  EXPECT_EQ(StateShown(table), 4);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  CloseOther(&reader);
}

// A writer commits states in turn; readers on other handles start at random
// moments and must see exactly the state committed before they started, for
// as long as they read, whatever commits and checkpoints of every mode happen
// meanwhile; the deep check passes on every snapshot.
TEST_F(WalBtreeTest, ModelOfWriterReadersAndCheckpoints) {
  const char* more = std::getenv("BTREE_WAL_ROUNDS");  // longer runs by hand
  const int rounds = 60 * (more != nullptr ? std::atoi(more) : 1);
  uint32_t root = 0;
  CreateWalDatabase(&root);
  zorbel3BtreeSetCacheSize(bt_, 8);  // small: commits spill into the log first
  constexpr int kReaders = 3;
  Other readers[kReaders];
  int snapshot[kReaders];
  for (int i = 0; i < kReaders; i++) {
    ASSERT_EQ(OpenOther(&readers[i], vfs_.vfs(), kDb), ZORBEL_OK);
    snapshot[i] = -1;
  }
  std::mt19937 rng(24);
  int committed = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    const int action = static_cast<int>(rng() % 10);
    const int who = static_cast<int>(rng() % kReaders);
    Other& reader = readers[who];
    if (action < 4) {
      const int rc = CommitState(root, committed + 1);
      if (rc == ZORBEL_OK) committed++;
      // Only a checkpoint holding the writer slot can keep the writer out.
      EXPECT_TRUE(rc == ZORBEL_OK) << rc;
    } else if (action < 7) {
      if (snapshot[who] < 0) {
        ASSERT_EQ(zorbel3BtreeBeginTrans(reader.bt, 0), ZORBEL_OK);
        snapshot[who] = committed;
      }
      Table table;
      ASSERT_EQ(As(&reader, [&] { return ReadTable(root, &table); }), ZORBEL_OK);
      EXPECT_EQ(StateShown(table), snapshot[who]);
      if (rng() % 4 == 0) {
        EXPECT_EQ(As(&reader, [&] { return Check({root}); }), ZORBEL_OK);
      }
    } else if (action < 9) {
      if (snapshot[who] >= 0) {
        ASSERT_EQ(zorbel3BtreeCommit(reader.bt), ZORBEL_OK);
        snapshot[who] = -1;
      }
    } else {
      const int mode = static_cast<int>(rng() % 4);
      int log = -1;
      int copied = -1;
      Btree* checkpointer = rng() % 2 == 0 || snapshot[who] >= 0 ? bt_ : reader.bt;
      const int rc = zorbel3BtreeCheckpoint(checkpointer, mode, &log, &copied);
      EXPECT_TRUE(rc == ZORBEL_OK || rc == ZORBEL_BUSY) << rc;
      // A passive checkpoint succeeds with what it could copy; the others
      // succeed only with everything copied.
      EXPECT_LE(copied, log);
      if (rc == ZORBEL_OK && mode != ZORBEL_CHECKPOINT_PASSIVE) {
        EXPECT_EQ(copied, log);
      }
      bool anyReader = false;
      for (int s : snapshot) anyReader = anyReader || s >= 0;
      if (!anyReader && mode == ZORBEL_CHECKPOINT_FULL) {
        EXPECT_EQ(rc, ZORBEL_OK);
      }
    }
  }
  for (Other& reader : readers) CloseOther(&reader);
  CloseBtree();
  EXPECT_FALSE(vfs_.Exists(kWal));
  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  Table table;
  ASSERT_EQ(ReadTable(root, &table), ZORBEL_OK);
  EXPECT_EQ(StateShown(table), committed);
  EXPECT_EQ(Check({root}), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

// ---------------------------------------------------------------------------
// Processes on the Unix VFS.

// Retries a busy lock for up to about two seconds.
int patientBusyHandler(void* /*arg*/, int count) {
  usleep(200);
  return count < 10000 ? 1 : 0;
}

class WalProcessTest : public WalBtreeTest {
 protected:
  void SetUp() override {
    WalBtreeTest::SetUp();
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zorbel_walproc_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    dir_ = buffer.data();
    name_ = dir_ + "/wal.db";
    name_.push_back('\0');  // the empty URI parameter block
    unix_ = zorbel3_vfs_find("unix");
    ASSERT_NE(unix_, nullptr);
  }
  void TearDown() override {
    WalBtreeTest::TearDown();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      unlink((dir_ + "/wal.db" + suffix).c_str());
    }
    rmdir(dir_.c_str());
  }
  bool Exists(const char* suffix) { return access((dir_ + "/wal.db" + suffix).c_str(), F_OK) == 0; }

  // Forks a process that opens its own connection and B-tree on the file and
  // runs `body` with them; what it writes to `report` is a failure.
  template <typename Body>
  pid_t Spawn(int report, Body body) {
    pid_t child = fork();
    if (child != 0) return child;
    Other self;
    std::string failure;
    if (OpenOther(&self, unix_, name_.c_str()) != ZORBEL_OK) {
      failure = "open failed";
    } else {
      zorbel::ignoreResult(zorbel3_busy_handler(self.db, patientBusyHandler, nullptr));
      failure = body(self);
      zorbel3BtreeClose(self.bt);
    }
    if (!failure.empty()) {
      failure += "\n";
      ssize_t wrote = write(report, failure.data(), failure.size());
      static_cast<void>(wrote);
    }
    _exit(failure.empty() ? 0 : 1);
  }
  // A reader loop: snapshot after snapshot until `stop` exists, checking that
  // each shows one committed state, that states never go backwards, and that
  // a snapshot read twice (with commits and checkpoints in between) shows the
  // same state both times.
  std::string ReadUntil(Other& self, uint32_t root, const std::string& stop) {
    int last = -1;
    for (int round = 0; access(stop.c_str(), F_OK) != 0; round++) {
      self.db->busyHandler.count = 0;
      int rc = zorbel3BtreeBeginTrans(self.bt, 0);
      if (rc != ZORBEL_OK) return "begin read: " + std::to_string(rc);
      Table table;
      rc = As(&self, [&] { return ReadTable(root, &table); });
      const int first = StateShown(table);
      if (rc != ZORBEL_OK || first < 0 || first < last) {
        return "snapshot shows no committed state in order: " + std::to_string(first);
      }
      usleep(300);
      rc = As(&self, [&] { return ReadTable(root, &table); });
      if (rc != ZORBEL_OK || StateShown(table) != first) return "the snapshot changed";
      if (round % 8 == 0 && As(&self, [&] { return Check({root}); }) != ZORBEL_OK) {
        return "the deep check failed";
      }
      last = first;
      rc = zorbel3BtreeCommit(self.bt);
      if (rc != ZORBEL_OK) return "end read: " + std::to_string(rc);
    }
    return "";
  }

  std::string dir_;
  std::string name_;
  zorbel3_vfs* unix_ = nullptr;
};

// One writer and two readers, then the same with a checkpointer running
// every mode in turn: readers never see a state other than a committed one,
// keep their snapshot, and never hold up the writer (without the
// checkpointer it never even waits); the writer's commits all arrive.
TEST_F(WalProcessTest, ReadersWriterAndCheckpointerProcesses) {
  constexpr int kCommitsPerPhase = 80;
  uint32_t root = 0;
  {
    Other creator;
    ASSERT_EQ(OpenOther(&creator, unix_, name_.c_str()), ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeSetPageSize(creator.bt, 1024, 0, false), ZORBEL_OK);
    ASSERT_EQ(As(&creator,
                 [&] {
                   int rc = Begin(1);
                   if (rc == ZORBEL_OK) rc = CreateTable(&root);
                   if (rc == ZORBEL_OK) rc = WriteState(root, 0);
                   if (rc == ZORBEL_OK) rc = zorbel3BtreeSetVersion(bt_, 2);
                   if (rc == ZORBEL_OK) rc = Commit();
                   return rc;
                 }),
              ZORBEL_OK);
    CloseOther(&creator);
  }
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  int committed = 0;
  for (int phase = 0; phase < 2; phase++) {
    SCOPED_TRACE(phase);
    const std::string stop = dir_ + "/stop" + std::to_string(phase);
    // The writer starts first and tells when its first commit is in: the
    // others then find the index built, as readers of a database in use do
    // (a reader that finds no index at all waits for whoever builds it).
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    const int first = committed;
    pid_t writer = Spawn(report[1], [&](Other& self) -> std::string {
      for (int k = first + 1; k <= first + kCommitsPerPhase; k++) {
        self.db->busyHandler.count = 0;
        const int rc = As(&self, [&] { return CommitState(root, k); });
        if (rc != ZORBEL_OK) return "commit " + std::to_string(k) + ": " + std::to_string(rc);
        if (phase == 0 && self.db->busyHandler.count != 0) return "the readers held the writer up";
        if (k == first + 1 && write(started[1], "s", 1) != 1) return "pipe";
        usleep(200);
      }
      return "";
    });
    char ready = 0;
    ASSERT_EQ(read(started[0], &ready, 1), 1);
    close(started[0]);
    close(started[1]);
    std::vector<pid_t> children;
    for (int r = 0; r < 2; r++) {
      children.push_back(
          Spawn(report[1], [&](Other& self) { return ReadUntil(self, root, stop); }));
    }
    if (phase == 1) {
      children.push_back(Spawn(report[1], [&](Other& self) -> std::string {
        for (int round = 0; access(stop.c_str(), F_OK) != 0; round++) {
          self.db->busyHandler.count = 0;
          int log = -1;
          int copied = -1;
          const int mode = round % 4;
          const int rc = zorbel3BtreeCheckpoint(self.bt, mode, &log, &copied);
          if (rc != ZORBEL_OK && rc != ZORBEL_BUSY) return "checkpoint: " + std::to_string(rc);
          if (copied > log) return "copied more frames than the log holds";
          usleep(500);
        }
        return "";
      }));
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    committed += kCommitsPerPhase;
    FILE* flag = std::fopen(stop.c_str(), "w");
    ASSERT_NE(flag, nullptr);
    std::fclose(flag);
    for (pid_t child : children) {
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    unlink(stop.c_str());
  }
  close(report[1]);
  std::string failures;
  char buffer[256];
  ssize_t got;
  while ((got = read(report[0], buffer, sizeof(buffer))) > 0) {
    failures.append(buffer, static_cast<size_t>(got));
  }
  close(report[0]);
  EXPECT_EQ(failures, "");
  // Every commit arrived; the last connection removes the log.
  Other last;
  ASSERT_EQ(OpenOther(&last, unix_, name_.c_str()), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeBeginTrans(last.bt, 0), ZORBEL_OK);
  Table table;
  ASSERT_EQ(As(&last, [&] { return ReadTable(root, &table); }), ZORBEL_OK);
  EXPECT_EQ(StateShown(table), committed);
  EXPECT_EQ(As(&last, [&] { return Check({root}); }), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeCommit(last.bt), ZORBEL_OK);
  CloseOther(&last);
  EXPECT_FALSE(Exists("-wal"));
  EXPECT_FALSE(Exists("-shm"));
}

// A reader in another process holds its snapshot while this process commits
// and checkpoints: the checkpoint stops at the reader's mark, reports busy in
// the stronger modes, and the reader still reads its state; once it ends, a
// truncating checkpoint empties the log.
TEST_F(WalProcessTest, CheckpointStopsAtAnotherProcessesSnapshot) {
  uint32_t root = 0;
  Other writer;
  ASSERT_EQ(OpenOther(&writer, unix_, name_.c_str()), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeSetPageSize(writer.bt, 1024, 0, false), ZORBEL_OK);
  ASSERT_EQ(As(&writer,
               [&] {
                 int rc = Begin(1);
                 if (rc == ZORBEL_OK) rc = CreateTable(&root);
                 if (rc == ZORBEL_OK) rc = WriteState(root, 0);
                 if (rc == ZORBEL_OK) rc = zorbel3BtreeSetVersion(bt_, 2);
                 if (rc == ZORBEL_OK) rc = Commit();
                 return rc;
               }),
            ZORBEL_OK);
  CloseOther(&writer);
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t reader = Spawn(toParent[1], [&](Other& self) -> std::string {
    char go = 0;
    if (zorbel3BtreeBeginTrans(self.bt, 0) != ZORBEL_OK) return "begin read";
    Table table;
    if (As(&self, [&] { return ReadTable(root, &table); }) != ZORBEL_OK) return "read";
    const int shown = StateShown(table);
    if (write(toParent[1], "r", 1) != 1 || read(toChild[0], &go, 1) != 1) return "pipe";
    if (As(&self, [&] { return ReadTable(root, &table); }) != ZORBEL_OK) return "read again";
    if (StateShown(table) != shown) return "the snapshot changed";
    if (zorbel3BtreeCommit(self.bt) != ZORBEL_OK) return "end read";
    if (write(toParent[1], "e", 1) != 1 || read(toChild[0], &go, 1) != 1) return "pipe";
    return "";
  });
  char message = 0;
  ASSERT_EQ(read(toParent[0], &message, 1), 1);
  ASSERT_EQ(message, 'r');
  ASSERT_EQ(OpenOther(&writer, unix_, name_.c_str()), ZORBEL_OK);
  ASSERT_EQ(As(&writer, [&] { return CommitState(root, 1); }), ZORBEL_OK);
  ASSERT_EQ(As(&writer, [&] { return CommitState(root, 2); }), ZORBEL_OK);
  int log = -1;
  int copied = -1;
  EXPECT_EQ(zorbel3BtreeCheckpoint(writer.bt, ZORBEL_CHECKPOINT_PASSIVE, &log, &copied), ZORBEL_OK);
  EXPECT_GT(log, 0);
  EXPECT_LT(copied, log);
  EXPECT_EQ(zorbel3BtreeCheckpoint(writer.bt, ZORBEL_CHECKPOINT_RESTART, &log, &copied),
            ZORBEL_BUSY);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  ASSERT_EQ(read(toParent[0], &message, 1), 1);
  ASSERT_EQ(message, 'e');
  EXPECT_EQ(zorbel3BtreeCheckpoint(writer.bt, ZORBEL_CHECKPOINT_TRUNCATE, &log, &copied),
            ZORBEL_OK);
  EXPECT_EQ(log, 0);
  struct stat info;
  ASSERT_EQ(stat((dir_ + "/wal.db-wal").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(zorbel3BtreeBeginTrans(writer.bt, 0), ZORBEL_OK);
  Table table;
  ASSERT_EQ(As(&writer, [&] { return ReadTable(root, &table); }), ZORBEL_OK);
  EXPECT_EQ(StateShown(table), 2);
  ASSERT_EQ(zorbel3BtreeCommit(writer.bt), ZORBEL_OK);
  CloseOther(&writer);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// A process with read-only shared memory ("readonly_shm") reads the
// snapshot another process's index describes; a log kept with
// ZORBEL_FCNTL_PERSIST_WAL survives the last close and is recovered.
TEST_F(WalProcessTest, ReadOnlySharedMemoryAndPersistentLog) {
  uint32_t root = 0;
  Other writer;
  ASSERT_EQ(OpenOther(&writer, unix_, name_.c_str()), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeSetPageSize(writer.bt, 1024, 0, false), ZORBEL_OK);
  ASSERT_EQ(As(&writer,
               [&] {
                 int rc = Begin(1);
                 if (rc == ZORBEL_OK) rc = CreateTable(&root);
                 if (rc == ZORBEL_OK) rc = WriteState(root, 0);
                 if (rc == ZORBEL_OK) rc = zorbel3BtreeSetVersion(bt_, 2);
                 if (rc == ZORBEL_OK) rc = Commit();
                 return rc;
               }),
            ZORBEL_OK);
  ASSERT_EQ(As(&writer, [&] { return CommitState(root, 1); }), ZORBEL_OK);
  ASSERT_EQ(As(&writer, [&] { return CommitState(root, 2); }), ZORBEL_OK);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t reader = fork();
  if (reader == 0) {
    std::string uri = dir_ + "/wal.db";
    uri.push_back('\0');
    uri += "readonly_shm";
    uri.push_back('\0');
    uri += "1";
    uri.push_back('\0');
    uri.push_back('\0');
    zorbel::inodeList = nullptr;  // nothing of the parent's file state holds here
    zorbel3* db = nullptr;
    Btree* bt = nullptr;
    char verdict = 'n';
    if (zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr) ==
            ZORBEL_OK &&
        zorbel3BtreeOpen(unix_, uri.c_str(), db, &bt, 0, kOpenFlags | ZORBEL_OPEN_URI) ==
            ZORBEL_OK &&
        zorbel3BtreeBeginTrans(bt, 0) == ZORBEL_OK) {
      Other self{db, bt};
      Table table;
      if (As(&self, [&] { return ReadTable(root, &table); }) == ZORBEL_OK &&
          StateShown(table) == 2) {
        verdict = 'y';
      }
      zorbel::ignoreResult(zorbel3BtreeCommit(bt));
    }
    ssize_t wrote = write(report[1], &verdict, 1);
    static_cast<void>(wrote);
    _exit(0);
  }
  char verdict = 0;
  ASSERT_EQ(read(report[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'y');
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  close(report[0]);
  close(report[1]);
  // Keep the log at the last close.
  int persist = 1;
  ASSERT_EQ(zorbel3OsFileControl(zorbel3PagerFile(zorbel3BtreePager(writer.bt)),
                                 ZORBEL_FCNTL_PERSIST_WAL, &persist),
            ZORBEL_OK);
  CloseOther(&writer);
  EXPECT_TRUE(Exists("-wal"));
  Other last;
  ASSERT_EQ(OpenOther(&last, unix_, name_.c_str()), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeBeginTrans(last.bt, 0), ZORBEL_OK);
  Table table;
  ASSERT_EQ(As(&last, [&] { return ReadTable(root, &table); }), ZORBEL_OK);
  EXPECT_EQ(StateShown(table), 2);
  ASSERT_EQ(zorbel3BtreeCommit(last.bt), ZORBEL_OK);
  CloseOther(&last);
  EXPECT_FALSE(Exists("-wal"));
}

}  // namespace
}  // namespace btree_test
