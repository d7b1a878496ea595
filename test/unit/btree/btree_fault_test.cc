// Faults: crafted corrupt files (bad page kinds, cell counts and pointers,
// child pointers out of range or looping, a tree deeper than 20 levels, broken
// and looping overflow chains, a looping or over-counted free list) that must
// end in ZORBEL_CORRUPT without a crash or hang; the power-cut matrix of every
// journal mode over the fault VFS's power-cut model, and an I/O error at every
// call, each followed by a reopen that finds the state before or after the
// transaction; an allocation failure at every allocation of a small
// workload, with memory counters balanced afterwards; and, on the real Unix
// VFS, a writer process killed with SIGKILL at each write of its commits.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include "test/unit/btree/btree_fixture.h"

namespace btree_test {
namespace {

// Must equal the page size BuildDatabase opens the tree with, since the offsets in this file are
// worked out on raw file bytes.
constexpr uint32_t kPage = 512;

class FaultTest : public BtreeTest {
 public:
  // Page numbers start at 1, so page 3 begins at byte 1024. There is no range check: number must
  // lie between 1 and the page count of the file.
  static uint8_t* Page(Bytes& file, uint32_t number) { return file.data() + (number - 1) * kPage; }

 protected:
  // A committed database: a 3-level table of 400 rows (every 25th spilling
  // onto overflow pages), an index of 150 keys (some spilling) and some free
  // pages.
  int CheckAll() { return Check({root_, index_}, {false, true}); }
  void BuildDatabase() {
    ASSERT_EQ(OpenBtree(kPage), ZORBEL_OK);
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    ASSERT_EQ(CreateTable(&root_), ZORBEL_OK);
    ASSERT_EQ(CreateTable(&index_, true), ZORBEL_OK);
    BtreeCursor* keys = Cursor(index_, true, true);
    ASSERT_NE(keys, nullptr);
    for (int i = 0; i < 150; i++) {
      // 37 shares no factor with 150, so the numeric suffixes take each value from 0 to 149 once
      // but out of order (0, 37, 74, 111, 148, 35), which spreads the inserts over the tree.
      ASSERT_EQ(InsertKey(keys, indexRecord(std::string(i % 11 == 0 ? 300 : 8, 'q') +
                                                std::to_string(i * 37 % 150),
                                            i)),
                ZORBEL_OK);
    }
    CloseCursor(keys);
    BtreeCursor* cursor = Cursor(root_, true);
    ASSERT_NE(cursor, nullptr);
    for (int64_t i = 1; i <= 400; i++) {
      ASSERT_EQ(InsertRow(cursor, i, rowData(i, i % 25 == 0 ? 1500 : 60)), ZORBEL_OK);
    }
    // Removes 61 rows, leaving 339 in the baseline. Rows 100, 125 and 150 had 1500-byte data, so
    // their overflow pages are released too. The free-list cases need this: they follow the first
    // trunk number in the header, which has to name a real page.
    for (int64_t i = 100; i <= 160; i++) {
      int result = 0;
      ASSERT_EQ(SeekRow(cursor, i, &result), ZORBEL_OK);
      ASSERT_EQ(zorbel3BtreeDelete(cursor, 0), ZORBEL_OK);
    }
    CloseCursor(cursor);
    ASSERT_EQ(CheckAll(), ZORBEL_OK);
    ASSERT_EQ(Commit(), ZORBEL_OK);
    ASSERT_EQ(Begin(0), ZORBEL_OK);
    ASSERT_EQ(ReadTable(root_, &baseline_), ZORBEL_OK);
    ASSERT_EQ(Commit(), ZORBEL_OK);
    CloseBtree();
    // Copied after the close, so this is the finished image that each test round starts from.
    file_ = vfs_.Content("test.db");
  }
  // The first page of the given kind reachable by following left children.
  uint32_t FirstPageOfKind(uint8_t kind) {
    // Starts at the root, so asking for an interior page returns root_ itself once the table has
    // outgrown a single leaf. The result is 0 when a leaf or unknown kind is met first, or after
    // ten levels.
    uint32_t number = root_;
    for (int depth = 0; depth < 10; depth++) {
      uint8_t* page = Page(file_, number);
      if (page[0] == kind) return number;
      if (page[0] != kPageTableInterior) return 0;
      // An interior page has a 12-byte header, so bytes 12 and 13 are the first cell pointer, high
      // byte first: 0x01 0xF0 means offset 496. The cell there opens with its 4-byte left child.
      uint32_t cell = (uint32_t{page[12]} << 8) | page[13];
      number = get4(page + cell);
    }
    return 0;
  }
  // The first overflow page of the first spilled row (row 25).
  uint32_t FirstOverflowPage() {
    // Uses EXPECT because ASSERT cannot return from a function with a result. The caller's check
    // against 0 catches a row that did not spill.
    EXPECT_EQ(OpenBtree(0), ZORBEL_OK);
    EXPECT_EQ(Begin(0), ZORBEL_OK);
    BtreeCursor* cursor = Cursor(root_, false);
    int result = 0;
    EXPECT_EQ(SeekRow(cursor, 25, &result), ZORBEL_OK);
    // The cell has to be parsed before cursor->info is read on the next line.
    EXPECT_EQ(btreeCursorParseCell(cursor), ZORBEL_OK);
    uint32_t overflow = zorbel3BtreeCellOverflowPage(cursor->info);
    CloseCursor(cursor);
    EXPECT_EQ(Commit(), ZORBEL_OK);
    CloseBtree();
    return overflow;
  }
  // Reads, checks and changes the damaged file; returns the first error.
  int Exercise(const Bytes& file) {
    vfs_.SetContent("test.db", file);
    if (int rc = OpenBtree(0); rc != ZORBEL_OK) return rc;
    int first = ZORBEL_OK;
    // Keeps the first error and lets the workout go on, so a corrupt read is still followed by
    // seeks, the checker and writes on the same damage. A later success never hides it.
    auto note = [&](int rc) {
      if (first == ZORBEL_OK) first = rc;
    };
    int rc = Begin(0);
    note(rc);
    if (rc == ZORBEL_OK) {
      Table table;
      note(ReadTable(root_, &table));
      std::vector<Bytes> keys;
      note(ReadIndex(index_, &keys));
      // Seeks with whatever keys the scan collected, even if it stopped early on an error. With
      // all 150 keys, steps of 7 give 22 seeks.
      if (!keys.empty()) {
        BtreeCursor* seeker = Cursor(index_, false, true);
        int result = 0;
        for (size_t k = 0; seeker != nullptr && k < keys.size(); k += 7) {
          note(SeekKey(seeker, keys[k], &result));
        }
        if (seeker != nullptr) CloseCursor(seeker);
      }
      note(CheckAll());
      note(Commit());
    }
    // The write half is tried even when the read half failed, because some damage matters just
    // when pages are allocated or balanced. The 400 inserts, 40 of them with 900-byte data, need
    // new pages and so reach the free list.
    rc = Begin(1);
    note(rc);
    if (rc == ZORBEL_OK) {
      BtreeCursor* cursor = Cursor(root_, true);
      for (int64_t i = 1000; cursor != nullptr && i < 1400; i++) {
        rc = InsertRow(cursor, i, rowData(i, i % 10 == 0 ? 900 : 40));
        if (rc != ZORBEL_OK) break;
      }
      note(rc);
      for (int64_t i = 1; cursor != nullptr && i < 400 && rc == ZORBEL_OK; i += 3) {
        int result = 0;
        rc = SeekRow(cursor, i, &result);
        // Rows 100 to 160 are already gone, so a seek for row 100, for example, finds no exact
        // match. Without the result test a neighbour would be deleted instead.
        if (rc == ZORBEL_OK && result == 0) rc = zorbel3BtreeDelete(cursor, 0);
      }
      note(rc);
      if (cursor != nullptr) CloseCursor(cursor);
      BtreeCursor* keys = Cursor(index_, true, true);
      for (int i = 0; keys != nullptr && rc == ZORBEL_OK && i < 100; i++) {
        rc = InsertKey(keys, indexRecord("new" + std::to_string(i), i));
      }
      note(rc);
      if (keys != nullptr) CloseCursor(keys);
      note(Rollback());
    }
    CloseBtree();
    return first;
  }

  uint32_t root_ = 0;
  uint32_t index_ = 0;
  // The committed rows, which later tests compare with what a reopen finds after a failed
  // transaction.
  Table baseline_;
  Bytes file_;
};

TEST_F(FaultTest, CorruptPagesEndInCorrupt) {
  BuildDatabase();
  const uint32_t leaf = FirstPageOfKind(kPageTableLeaf);
  const uint32_t interior = FirstPageOfKind(kPageTableInterior);
  const uint32_t overflow = FirstOverflowPage();
  ASSERT_NE(leaf, 0u);
  ASSERT_NE(interior, 0u);
  ASSERT_NE(overflow, 0u);
  const uint32_t pages = static_cast<uint32_t>(file_.size() / kPage);
  struct Case {
    const char* name;
    void (*damage)(FaultTest* test, Bytes& file, uint32_t leaf, uint32_t interior,
                   uint32_t overflow, uint32_t pages);
  };
  const Case cases[] = {
      {"bad page kind", [](FaultTest* t, Bytes& f, uint32_t l, uint32_t, uint32_t,
                           uint32_t) { t->Page(f, l)[0] = 0x07; }},
      {"cell count too large", [](FaultTest* t, Bytes& f, uint32_t l, uint32_t, uint32_t,
                                  uint32_t) { t->Page(f, l)[3] = 0x7F; }},
      {"cell pointer past the page",
       [](FaultTest* t, Bytes& f, uint32_t l, uint32_t, uint32_t, uint32_t) {
         uint8_t* p = t->Page(f, l);
         p[8] = 0x01;
         p[9] = 0xFF;
       }},
      {"cell pointer into the page header",
       [](FaultTest* t, Bytes& f, uint32_t l, uint32_t, uint32_t, uint32_t) {
         uint8_t* p = t->Page(f, l);
         p[8] = 0x00;
         p[9] = 0x02;
       }},
      {"interior cell pointer into the pointer array",
       [](FaultTest* t, Bytes& f, uint32_t, uint32_t i, uint32_t, uint32_t) {
         uint8_t* p = t->Page(f, i);
         p[12] = 0x00;
         p[13] = 0x0C;
       }},
      {"child beyond the file",
       [](FaultTest* t, Bytes& f, uint32_t, uint32_t i, uint32_t, uint32_t) {
         uint8_t* p = t->Page(f, i);
         put4(p + ((uint32_t{p[12]} << 8) | p[13]), 99999);
       }},
      {"child loops to its parent",
       [](FaultTest* t, Bytes& f, uint32_t, uint32_t i, uint32_t, uint32_t) {
         uint8_t* p = t->Page(f, i);
         put4(p + 8, i);
       }},
      {"right child is page 1", [](FaultTest* t, Bytes& f, uint32_t, uint32_t i, uint32_t,
                                   uint32_t) { put4(t->Page(f, i) + 8, 1); }},
      {"overflow chain loops", [](FaultTest* t, Bytes& f, uint32_t, uint32_t, uint32_t o,
                                  uint32_t) { put4(t->Page(f, o), o); }},
      {"overflow chain ends early", [](FaultTest* t, Bytes& f, uint32_t, uint32_t, uint32_t o,
                                       uint32_t) { put4(t->Page(f, o), 0); }},
      {"free list loops",
       [](FaultTest* t, Bytes& f, uint32_t, uint32_t, uint32_t, uint32_t) {
         uint32_t trunk = get4(f.data() + kHeaderFirstTrunk);
         put4(t->Page(f, trunk), trunk);
         put4(t->Page(f, trunk) + 4, 0);
         put4(f.data() + kHeaderFreePageCount, 50);
       }},
      {"free count above the size",
       [](FaultTest*, Bytes& f, uint32_t, uint32_t, uint32_t, uint32_t n) {
         put4(f.data() + kHeaderFreePageCount, n + 5);
       }},
      {"free-list leaf beyond the file",
       [](FaultTest* t, Bytes& f, uint32_t, uint32_t, uint32_t, uint32_t) {
         uint32_t trunk = get4(f.data() + kHeaderFirstTrunk);
         put4(t->Page(f, trunk) + 8, 77777);
       }},
      {"trunk with too many leaves",
       [](FaultTest* t, Bytes& f, uint32_t, uint32_t, uint32_t, uint32_t) {
         uint32_t trunk = get4(f.data() + kHeaderFirstTrunk);
         put4(t->Page(f, trunk) + 4, 200);
       }},
      {"header page count beyond the file",
       [](FaultTest*, Bytes& f, uint32_t, uint32_t, uint32_t, uint32_t n) {
         put4(f.data() + kHeaderPageCount, n + 10);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = file_;
    c.damage(this, file, leaf, interior, overflow, pages);
    EXPECT_EQ(Exercise(file), ZORBEL_CORRUPT);
  }
  // The undamaged file passes the same workout.
  EXPECT_EQ(Exercise(file_), ZORBEL_OK);

  // Every cell pointer of a leaf at the last valid offset (U - 4), over
  // continuation bytes: a row-id search there must stop at the end of the
  // usable area, not read past it.
  Bytes file = file_;
  uint8_t* p = Page(file, leaf);
  const uint32_t count = (uint32_t{p[3]} << 8) | p[4];
  const uint32_t at = kPage - 4;
  for (uint32_t c = 0; c < count; c++) {
    p[8 + 2 * c] = static_cast<uint8_t>(at >> 8);
    p[9 + 2 * c] = static_cast<uint8_t>(at);
  }
  std::memset(p + at, 0xFF, 4);
  vfs_.SetContent("test.db", file);
  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  BtreeCursor* cursor = Cursor(root_, false);
  int result = 0;
  EXPECT_EQ(SeekRow(cursor, 1, &result), ZORBEL_CORRUPT);
  CloseCursor(cursor);
  ASSERT_EQ(Commit(), ZORBEL_OK);
  CloseBtree();
}

TEST_F(FaultTest, RandomDamageNeverCrashes) {
  // Random bytes of random pages overwritten: any result is fine as long as
  // nothing reads out of bounds, loops or asserts (run under the sanitizers).
  // BTREE_DAMAGE_ROUNDS=n runs more rounds by hand.
  BuildDatabase();
  // The fixed seed makes a failing round repeatable: the traced round number is enough to find it
  // again.
  std::mt19937 rng(2024);
  const uint32_t pages = static_cast<uint32_t>(file_.size() / kPage);
  int corrupt = 0;
  const char* more = std::getenv("BTREE_DAMAGE_ROUNDS");  // longer runs by hand
  // The variable has to hold a positive number. Text that is no number gives 0 rounds, and then
  // the final check on corrupt fails.
  const int rounds = more != nullptr ? std::atoi(more) : 150;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    Bytes file = file_;
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < flips; f++) {
      const uint32_t page = 1 + rng() % pages;
      // Five writes in six fall in the first 64 bytes, where the page header and first cell
      // pointers are; uniform positions would mostly hit row data.
      const uint32_t at = rng() % 24 < 20 ? rng() % 64 : rng() % kPage;  // mostly headers
      file[(page - 1) * kPage + at] = static_cast<uint8_t>(rng());
    }
    const int rc = Exercise(file);
    if (rc == ZORBEL_CORRUPT) corrupt++;
    // ZORBEL_ERROR: the fixture saw forward and backward scans disagree on
    // a tree whose damage the scans themselves cannot notice.
    EXPECT_TRUE(rc == ZORBEL_OK || rc == ZORBEL_CORRUPT || rc == ZORBEL_ERROR ||
                rc == ZORBEL_NOTADB || rc == ZORBEL_READONLY)
        << rc;
  }
  // Guards against an empty pass, in which no damage was ever noticed.
  EXPECT_GT(corrupt, 0);
}

TEST_F(FaultTest, TreeDeeperThanTwentyLevelsIsCorrupt) {
  // A hand-made chain of 22 interior pages over one leaf.
  constexpr uint32_t kLevels = 22;
  // 24 pages: page 1 for the file header, pages 2 to 23 as the interior chain, page 24 as the
  // leaf.
  Bytes file(kPage * (kLevels + 2), 0);
  zorbel3BtreeInitNewHeader({file.data(), kPage}, kPage, 0, false, false);
  put4(file.data() + kHeaderPageCount, kLevels + 2);
  for (uint32_t n = 2; n < kLevels + 2; n++) {
    PageLayout layout;
    uint8_t* page = Page(file, n);
    zorbel3BtreeZeroPage({page, kPage}, n, kPage, kPageTableInterior, false, &layout);
    // The interior pages have no cells, so every descent must take the right child, and the depth
    // is the one thing wrong with the chain.
    put4(page + kPageHeaderRightChild, n + 1);
  }
  PageLayout layout;
  uint8_t* leaf = Page(file, kLevels + 2);
  zorbel3BtreeZeroPage({leaf, kPage}, kLevels + 2, kPage, kPageTableLeaf, false, &layout);
  root_ = 2;
  EXPECT_EQ(Exercise(file), ZORBEL_CORRUPT);
}

// The power-cut matrix, per journal mode and the settings that change what it
// promises: the transaction is cut after each of its mutating I/O calls in
// turn, the fault VFS resolves every unsynced change (directory entries,
// truncations, each unsynced sector whole, torn or lost) under two seeds, and
// the reopened file must hold:
//  - durable: the rows before the transaction or, if it finished, after it,
//    passing the deep check;
//  - atomic only (DELETE at synchronous FULL, whose journal deletion is not
//    synced): either state;
//  - unjournaled (OFF, MEMORY): the rows after a finished transaction, the
//    rows before when the cut came before the first database write, and in
//    between at worst ZORBEL_CORRUPT (nothing can undo a half-written file).
enum class Promise { kDurable, kAtomic, kUnjournaled };

struct CrashConfig {
  const char* name;
  int journalMode;
  unsigned syncFlags;
  int device;
  int sectorSize;
  Promise promise;
};

void PrintTo(const CrashConfig& config, std::ostream* out) { *out << config.name; }

constexpr int kPsow = ZORBEL_IOCAP_POWERSAFE_OVERWRITE;

const CrashConfig kCrashConfigs[] = {
    {"delete, extra", JOURNAL_MODE_DELETE, PAGER_SYNCHRONOUS_EXTRA, kPsow, 512, Promise::kDurable},
    {"delete, full", JOURNAL_MODE_DELETE, PAGER_SYNCHRONOUS_FULL, kPsow, 512, Promise::kAtomic},
    {"persist", JOURNAL_MODE_PERSIST, PAGER_SYNCHRONOUS_FULL, kPsow, 512, Promise::kDurable},
    {"truncate", JOURNAL_MODE_TRUNCATE, PAGER_SYNCHRONOUS_FULL, kPsow, 512, Promise::kDurable},
    {"truncate, 4096-byte sectors without power-safe overwrite", JOURNAL_MODE_TRUNCATE,
     PAGER_SYNCHRONOUS_FULL, 0, 4096, Promise::kDurable},
    {"memory", JOURNAL_MODE_MEMORY, PAGER_SYNCHRONOUS_FULL, kPsow, 512, Promise::kUnjournaled},
    {"off", JOURNAL_MODE_OFF, PAGER_SYNCHRONOUS_FULL, kPsow, 512, Promise::kUnjournaled},
    // A file whose header asks for WAL; the close after the commit (its
    // checkpoint) is cut too.
    {"wal", JOURNAL_MODE_WAL, PAGER_SYNCHRONOUS_FULL, kPsow, 512, Promise::kDurable},
    {"wal, 4096-byte sectors without power-safe overwrite", JOURNAL_MODE_WAL,
     PAGER_SYNCHRONOUS_FULL, 0, 4096, Promise::kDurable},
};

class CrashTest : public FaultTest, public ::testing::WithParamInterface<CrashConfig> {
 protected:
  int OpenConfigured() {
    int rc = OpenBtree(0);
    if (rc != ZORBEL_OK) return rc;
    zorbel3BtreeSetPagerFlags(bt_, GetParam().syncFlags);
    if (!Wal()) zorbel3PagerSetJournalMode(zorbel3BtreePager(bt_), GetParam().journalMode);
    return ZORBEL_OK;
  }
  static bool Wal() { return GetParam().journalMode == JOURNAL_MODE_WAL; }
  // The committed database the transaction starts from; for WAL its header
  // asks for the log (read and write versions 2).
  Bytes Baseline() const {
    Bytes file = file_;
    if (Wal()) {
      file[kHeaderWriteVersion] = 2;
      file[kHeaderReadVersion] = 2;
    }
    return file;
  }
};

TEST_P(CrashTest, PowerCutAtEveryStep) {
  const CrashConfig& config = GetParam();
  BuildDatabase();
  vfs_.SetDeviceCharacteristics(config.device);
  vfs_.SetSectorSize(config.sectorSize);
  Table after = baseline_;
  for (int64_t i = 500; i < 700; i++) after[i] = rowData(i, i % 9 == 0 ? 800 : 50);
  for (int64_t i = 200; i < 260; i++) after.erase(i);
  constexpr int kSeeds = 2;
  bool finished = false;
  for (int cut = 1; !finished; cut++) {
    ASSERT_LT(cut, 2000);
    for (int seed = 0; seed < kSeeds && !finished; seed++) {
      SCOPED_TRACE(testing::Message() << "cut " << cut << " seed " << seed);
      vfs_.SetContent("test.db", Baseline());
      vfs_.Remove("test.db-journal");
      vfs_.Remove("test.db-wal");
      vfs_.SetSeed(static_cast<uint64_t>(cut * kSeeds + seed));
      ASSERT_EQ(OpenConfigured(), ZORBEL_OK);
      vfs_.StartLog();
      vfs_.CutPowerAfter(cut);
      int rc = Begin(1);
      BtreeCursor* cursor = rc == ZORBEL_OK ? Cursor(root_, true) : nullptr;
      for (int64_t i = 500; cursor != nullptr && rc == ZORBEL_OK && i < 700; i++) {
        rc = InsertRow(cursor, i, rowData(i, i % 9 == 0 ? 800 : 50));
      }
      for (int64_t i = 200; cursor != nullptr && rc == ZORBEL_OK && i < 260; i++) {
        int result = 0;
        rc = SeekRow(cursor, i, &result);
        if (rc == ZORBEL_OK) rc = zorbel3BtreeDelete(cursor, 0);
      }
      if (cursor != nullptr) CloseCursor(cursor);
      if (rc == ZORBEL_OK) rc = Commit();
      const bool committed = rc == ZORBEL_OK;
      CloseBtree();
      finished = !vfs_.faultFired();
      if (finished) {
        EXPECT_EQ(rc, ZORBEL_OK);
      }
      bool databaseWritten = false;
      for (const std::string& entry : vfs_.StopLog()) {
        if (entry == "write test.db") databaseWritten = true;
      }
      vfs_.Crash();
      ASSERT_EQ(OpenConfigured(), ZORBEL_OK);
      rc = Begin(0);
      if (rc == ZORBEL_OK && Wal()) {
        EXPECT_TRUE(zorbel3PagerUseWal(zorbel3BtreePager(bt_)));
      }
      Table table;
      if (rc == ZORBEL_OK) rc = ReadTable(root_, &table);
      if (rc == ZORBEL_OK) rc = CheckAll();
      if (config.promise == Promise::kUnjournaled && databaseWritten && !committed) {
        EXPECT_TRUE(rc == ZORBEL_OK || rc == ZORBEL_CORRUPT || rc == ZORBEL_ERROR) << rc;
      } else {
        ASSERT_EQ(rc, ZORBEL_OK);
        if (committed && config.promise != Promise::kAtomic) {
          EXPECT_TRUE(table == after);
        } else if (config.promise == Promise::kUnjournaled) {
          EXPECT_TRUE(table == baseline_);
        } else {
          EXPECT_TRUE(table == baseline_ || table == after);
        }
      }
      zorbel::ignoreResult(Commit());  // ends the read transaction, if one began
      CloseBtree();
    }
  }
}

// "delete, extra" becomes "deleteextra": test names take letters and digits only.
std::string configName(const ::testing::TestParamInfo<CrashConfig>& param) {
  std::string name;
  for (const char* c = param.param.name; *c != '\0'; c++) {
    if ((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9')) name += *c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(JournalModes, CrashTest, ::testing::ValuesIn(kCrashConfigs), configName);

// A power cut that tears page 1 while the database is written leaves a header
// that claims auto-vacuum; the hot journal puts page 1 back, and the B-tree
// must take its vacuum settings from the recovered page, not from the torn
// one it read when it opened the file (found by the matrix above with
// 4096-byte sectors).
TEST_F(FaultTest, HotJournalRecoveryResetsTheVacuumSettings) {
  BuildDatabase();
  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  ASSERT_EQ(Begin(1), ZORBEL_OK);
  BtreeCursor* cursor = Cursor(root_, true);
  ASSERT_NE(cursor, nullptr);
  for (int64_t i = 500; i < 540; i++) ASSERT_EQ(InsertRow(cursor, i, rowData(i, 50)), ZORBEL_OK);
  CloseCursor(cursor);
  // Phase one leaves the synced journal hot until phase two finalises it.
  ASSERT_EQ(zorbel3BtreeCommitPhaseOne(bt_, nullptr), ZORBEL_OK);
  const Bytes journal = vfs_.Content("test.db-journal");
  ASSERT_FALSE(journal.empty());
  CloseBtree();
  Bytes torn = file_;
  put4(torn.data() + zorbel3BtreeMetaOffset(kMetaLargestRootPage), 7);
  vfs_.SetContent("test.db", torn);
  vfs_.SetContent("test.db-journal", journal);

  ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
  ASSERT_EQ(Begin(0), ZORBEL_OK);
  EXPECT_EQ(zorbel3BtreeGetAutoVacuum(bt_), 0);
  Table table;
  ASSERT_EQ(ReadTable(root_, &table), ZORBEL_OK);
  EXPECT_TRUE(table == baseline_);
  EXPECT_EQ(CheckAll(), ZORBEL_OK);
  ASSERT_EQ(Commit(), ZORBEL_OK);
}

TEST_F(FaultTest, IoErrorAtEveryCall) {
  BuildDatabase();
  for (int call = 1;; call++) {
    SCOPED_TRACE(call);
    vfs_.SetContent("test.db", file_);
    vfs_.Remove("test.db-journal");
    ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
    vfs_.FailAt(call);
    int rc = Begin(1);
    BtreeCursor* cursor = rc == ZORBEL_OK ? Cursor(root_, true) : nullptr;
    for (int64_t i = 500; cursor != nullptr && rc == ZORBEL_OK && i < 600; i++) {
      rc = InsertRow(cursor, i, rowData(i, 70));
    }
    if (cursor != nullptr) CloseCursor(cursor);
    if (rc == ZORBEL_OK) rc = Commit();
    const bool fired = vfs_.faultFired();
    // Disarmed so that the rollback, close and reopen run without an injected error.
    vfs_.FailAt(0);
    if (rc != ZORBEL_OK) {
      // The low byte holds the primary code, so the mask also covers extended codes. A failed call
      // must not be mistaken for a damaged file.
      EXPECT_NE(rc & 0xFF, ZORBEL_CORRUPT);
      zorbel::ignoreResult(Rollback());  // the pager may be in its error state
    }
    CloseBtree();
    ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
    ASSERT_EQ(Begin(0), ZORBEL_OK);
    Table table;
    ASSERT_EQ(ReadTable(root_, &table), ZORBEL_OK);
    // Rows 500 to 599 are all new, so counts suffice: 439 after success, 339 after failure.
    EXPECT_EQ(table.size(), rc == ZORBEL_OK ? baseline_.size() + 100 : baseline_.size());
    EXPECT_EQ(CheckAll(), ZORBEL_OK);
    ASSERT_EQ(Commit(), ZORBEL_OK);
    CloseBtree();
    if (!fired) break;
    ASSERT_LT(call, 3000);
  }
}

TEST_F(FaultTest, AllocationFailureAtEveryAllocation) {
  BuildDatabase();
  Table after = baseline_;
  for (int64_t i = 600; i < 660; i++) after[i] = rowData(i, i % 7 == 0 ? 700 : 45);
  for (int64_t i = 300; i < 320; i++) after.erase(i);
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    vfs_.SetContent("test.db", file_);
    const int64_t memoryBefore = zorbel3_memory_used();
    // Armed before the open, unlike the I/O tests, so failures inside OpenBtree are covered too.
    // That is why bt_ can be null at the rollback.
    zorbel::test::FailAllocationAt(n);
    int rc = OpenBtree(0);
    if (rc == ZORBEL_OK) rc = Begin(1);
    BtreeCursor* cursor = nullptr;
    // Passing &rc matters: with a null cursor and rc still OK, the loops would be skipped and an
    // empty transaction committed as a success.
    if (rc == ZORBEL_OK) cursor = Cursor(root_, true, false, &rc);
    for (int64_t i = 600; cursor != nullptr && rc == ZORBEL_OK && i < 660; i++) {
      rc = InsertRow(cursor, i, rowData(i, i % 7 == 0 ? 700 : 45));
    }
    for (int64_t i = 300; cursor != nullptr && rc == ZORBEL_OK && i < 320; i++) {
      int result = 0;
      rc = SeekRow(cursor, i, &result);
      if (rc == ZORBEL_OK) rc = zorbel3BtreeDelete(cursor, 0);
    }
    if (cursor != nullptr) CloseCursor(cursor);
    if (rc == ZORBEL_OK) rc = Commit();
    const int injected = zorbel::test::StopFailingAllocations();
    if (rc != ZORBEL_OK) {
      EXPECT_EQ(rc & 0xFF, ZORBEL_NOMEM);
      if (bt_ != nullptr) zorbel::ignoreResult(Rollback());
    }
    CloseBtree();
    // Both readings are taken with the tree closed, so any difference is memory the failed run did
    // not release.
    EXPECT_EQ(zorbel3_memory_used(), memoryBefore);
    ASSERT_EQ(OpenBtree(0), ZORBEL_OK);
    ASSERT_EQ(Begin(0), ZORBEL_OK);
    Table table;
    ASSERT_EQ(ReadTable(root_, &table), ZORBEL_OK);
    // A run may survive an injected failure and return OK, but then it must have made every
    // change.
    EXPECT_TRUE(rc == ZORBEL_OK ? table == after : table == baseline_);
    EXPECT_EQ(CheckAll(), ZORBEL_OK);
    ASSERT_EQ(Commit(), ZORBEL_OK);
    CloseBtree();
    // No injection means n exceeded the number of allocations, so the whole workload has been
    // covered.
    if (injected == 0) break;
    ASSERT_LT(n, 5000);
  }
}

// A writer process on the real Unix VFS is killed with SIGKILL in the middle
// of its commits: the child replaces the VFS's "write", "ftruncate" and
// "unlink" calls with one that counts them and, at the chosen count, tells the
// parent and waits to be killed. The parent kills it there, at every fourth
// call of three transactions in each journal mode (WAL included: its
// recovery rebuilds the index from the log), then reopens the database
// (recovering the hot journal the child left) and checks that it holds the
// rows of the last commit the child reported or of the one after it. A killed
// process loses no written byte, so this checks atomicity across a real crash
// of the process, locks and descriptors included; the power-cut model above
// covers what a power failure adds.
namespace killed {

int pipeOut = -1;
long callsLeft = 0;

void report(char what) {
  ssize_t wrote = write(pipeOut, &what, 1);
  static_cast<void>(wrote);
}

void countCall() {
  if (--callsLeft != 0) return;
  report('k');
  for (;;) pause();  // until the parent's SIGKILL
}

ssize_t countedWrite(int fd, const void* buffer, size_t count) {
  countCall();
  return write(fd, buffer, count);
}
int countedFtruncate(int fd, off_t size) {
  countCall();
  return ftruncate(fd, size);
}
int countedUnlink(const char* path) {
  countCall();
  return unlink(path);
}

// Transaction `t` (1-based) of the child, applied to the B-tree or the model.
void applyToModel(int t, Table* table) {
  for (int64_t i = 0; i < 30; i++) {
    const int64_t rowid = t * 1000 + i;
    (*table)[rowid] = rowData(rowid, i % 7 == 0 ? 900 : 60, t);
  }
  for (int64_t rowid = 1 + t; rowid <= 200; rowid += 9) table->erase(rowid);
  for (int64_t rowid = 201; rowid <= 205; rowid++) (*table)[rowid] = rowData(rowid, 70, t);
}

}  // namespace killed

std::string fileBytes(const std::string& path) {
  std::string bytes;
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return bytes;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), in)) > 0) bytes.append(buffer, got);
  std::fclose(in);
  return bytes;
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
}

TEST_F(FaultTest, WriterKilledMidCommitOnTheUnixVfs) {
  const char* base = std::getenv("TMPDIR");
  std::string dirPattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zorbel_kill_XXXXXX";
  std::vector<char> dirBuffer(dirPattern.begin(), dirPattern.end());
  dirBuffer.push_back('\0');
  ASSERT_NE(mkdtemp(dirBuffer.data()), nullptr);
  const std::string dir = dirBuffer.data();
  std::string name = dir + "/kill.db";
  name.push_back('\0');  // the empty URI parameter block
  zorbel3_vfs* unix = zorbel3_vfs_find("unix");
  ASSERT_NE(unix, nullptr);
  auto openUnix = [&]() {
    CloseBtree();
    return zorbel3BtreeOpen(unix, name.c_str(), db_, &bt_, 0, kOpenFlags);
  };
  auto removeFiles = [&]() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      unlink((dir + "/kill.db" + suffix).c_str());
    }
  };
  // Applies transaction `t` through the B-tree and commits it.
  auto applyToBtree = [&](int t) {
    int rc = Begin(1);
    BtreeCursor* cursor = rc == ZORBEL_OK ? Cursor(root_, true) : nullptr;
    if (cursor == nullptr) return rc == ZORBEL_OK ? ZORBEL_ERROR : rc;
    for (int64_t i = 0; rc == ZORBEL_OK && i < 30; i++) {
      const int64_t rowid = t * 1000 + i;
      rc = InsertRow(cursor, rowid, rowData(rowid, i % 7 == 0 ? 900 : 60, t));
    }
    for (int64_t rowid = 1 + t; rc == ZORBEL_OK && rowid <= 200; rowid += 9) {
      int result = 0;
      rc = SeekRow(cursor, rowid, &result);
      if (rc == ZORBEL_OK && result == 0) rc = zorbel3BtreeDelete(cursor, 0);
    }
    for (int64_t rowid = 201; rc == ZORBEL_OK && rowid <= 205; rowid++) {
      rc = InsertRow(cursor, rowid, rowData(rowid, 70, t));
    }
    CloseCursor(cursor);
    return rc == ZORBEL_OK ? Commit() : rc;
  };

  constexpr int kTransactions = 3;
  for (int mode :
       {JOURNAL_MODE_DELETE, JOURNAL_MODE_PERSIST, JOURNAL_MODE_TRUNCATE, JOURNAL_MODE_WAL}) {
    // The database before the child starts: 200 rows (in a file whose header
    // asks for WAL, for the WAL round).
    removeFiles();
    Table initial;
    ASSERT_EQ(openUnix(), ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeSetPageSize(bt_, 1024, 0, false), ZORBEL_OK);
    ASSERT_EQ(Begin(1), ZORBEL_OK);
    ASSERT_EQ(CreateTable(&root_), ZORBEL_OK);
    BtreeCursor* cursor = Cursor(root_, true);
    ASSERT_NE(cursor, nullptr);
    for (int64_t rowid = 1; rowid <= 200; rowid++) {
      initial[rowid] = rowData(rowid, rowid % 13 == 0 ? 1500 : 60);
      ASSERT_EQ(InsertRow(cursor, rowid, initial[rowid]), ZORBEL_OK);
    }
    CloseCursor(cursor);
    ASSERT_EQ(Commit(), ZORBEL_OK);
    if (mode == JOURNAL_MODE_WAL) {
      ASSERT_EQ(zorbel3BtreeSetVersion(bt_, 2), ZORBEL_OK);
      ASSERT_EQ(Commit(), ZORBEL_OK);
    }
    CloseBtree();
    const std::string image = fileBytes(dir + "/kill.db");

    std::vector<Table> states{initial};
    for (int t = 1; t <= kTransactions; t++) {
      states.push_back(states.back());
      killed::applyToModel(t, &states.back());
    }

    bool childFinished = false;
    for (long killAt = 1; !childFinished; killAt += 4) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " kill at call " << killAt);
      ASSERT_LT(killAt, 3000);
      removeFiles();
      writeFileBytes(dir + "/kill.db", image);
      int channel[2];
      ASSERT_EQ(pipe(channel), 0);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(channel[0]);
        killed::pipeOut = channel[1];
        killed::callsLeft = killAt;
        char code = 'e';
        if (openUnix() == ZORBEL_OK) {
          if (mode != JOURNAL_MODE_WAL) zorbel3PagerSetJournalMode(zorbel3BtreePager(bt_), mode);
          unix->xSetSystemCall(unix, "write",
                               reinterpret_cast<zorbel3_syscall_ptr>(&killed::countedWrite));
          unix->xSetSystemCall(unix, "ftruncate",
                               reinterpret_cast<zorbel3_syscall_ptr>(&killed::countedFtruncate));
          unix->xSetSystemCall(unix, "unlink",
                               reinterpret_cast<zorbel3_syscall_ptr>(&killed::countedUnlink));
          code = 'd';
          for (int t = 1; t <= kTransactions; t++) {
            if (applyToBtree(t) != ZORBEL_OK) {
              code = 'e';
              break;
            }
            killed::report(static_cast<char>('0' + t));
          }
        }
        killed::report(code);
        _exit(0);
      }
      close(channel[1]);
      int committed = 0;
      char what = 0;
      while (read(channel[0], &what, 1) == 1) {
        if (what >= '1' && what <= '9') committed = what - '0';
        if (what == 'k') ::kill(child, SIGKILL);
        if (what == 'k' || what == 'd' || what == 'e') break;
      }
      close(channel[0]);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_NE(what, 'e') << "the child's transactions failed";
      childFinished = what == 'd';
      if (!childFinished) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      }

      ASSERT_EQ(openUnix(), ZORBEL_OK);
      ASSERT_EQ(Begin(0), ZORBEL_OK);
      EXPECT_EQ(zorbel3PagerUseWal(zorbel3BtreePager(bt_)), mode == JOURNAL_MODE_WAL);
      Table table;
      ASSERT_EQ(ReadTable(root_, &table), ZORBEL_OK);
      EXPECT_EQ(Check({root_}), ZORBEL_OK);
      const bool atCommitted = table == states[static_cast<size_t>(committed)];
      const bool atNext =
          committed < kTransactions && table == states[static_cast<size_t>(committed) + 1];
      EXPECT_TRUE(atCommitted || atNext) << "committed " << committed;
      if (childFinished) {
        EXPECT_TRUE(atCommitted);
      }
      ASSERT_EQ(Commit(), ZORBEL_OK);
      CloseBtree();
    }
  }
  removeFiles();
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace btree_test
