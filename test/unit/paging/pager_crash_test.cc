// The power-cut matrix of the pager: for each journal mode (and the settings
// that change what it promises) a transaction, and the close after it, is cut
// after each of its mutating I/O calls in turn, the fault VFS's power-cut model resolves every
// unsynced change (directory entries, truncations, each unsynced sector whole,
// torn or lost) under a few seeds, and a fresh pager must find a state that
// the configuration promises:
//  - durable: the state before the transaction or, if it committed, after it;
//  - atomic only (DELETE at synchronous FULL, whose journal deletion is not
//    synced, so the last commit may be undone): one of the committed states;
//  - unjournaled (OFF, MEMORY): a committed transaction survives, and a cut
//    before the first database write leaves the state before it (in between
//    the file may be a mix: nothing can undo it).
#include <ostream>
#include <string>
#include <vector>

#include "test/unit/paging/pager_fixture.h"

namespace pager_test {
namespace {

enum class Promise { kDurable, kAtomic, kUnjournaled };

struct CrashConfig {
  const char* name;
  int journalMode;
  unsigned syncFlags;
  int device;
  int sectorSize;
  Promise promise;
};

constexpr int kPsow = ZORBEL_IOCAP_POWERSAFE_OVERWRITE;
constexpr int kSeedsPerStep = 3;

const CrashConfig kConfigs[] = {
    {"delete, extra", JOURNAL_MODE_DELETE, PAGER_SYNCHRONOUS_EXTRA, kPsow, 512, Promise::kDurable},
    {"delete, full", JOURNAL_MODE_DELETE, PAGER_SYNCHRONOUS_FULL, kPsow, 512, Promise::kAtomic},
    {"persist", JOURNAL_MODE_PERSIST, PAGER_SYNCHRONOUS_FULL, kPsow, 512, Promise::kDurable},
    {"truncate", JOURNAL_MODE_TRUNCATE, PAGER_SYNCHRONOUS_FULL, kPsow, 512, Promise::kDurable},
    // Without power-safe overwrite a torn sector garbles its unwritten bytes;
    // 4096-byte sectors hold four pages, journaled together.
    {"delete, extra, 4096-byte sectors without power-safe overwrite", JOURNAL_MODE_DELETE,
     PAGER_SYNCHRONOUS_EXTRA, 0, 4096, Promise::kDurable},
    {"persist without power-safe overwrite", JOURNAL_MODE_PERSIST, PAGER_SYNCHRONOUS_FULL, 0, 512,
     Promise::kDurable},
    {"memory", JOURNAL_MODE_MEMORY, PAGER_SYNCHRONOUS_FULL, kPsow, 512, Promise::kUnjournaled},
    // WAL: the commit is one sync of the log; the checkpoint at close is cut
    // too. Without power-safe overwrite commits are padded to a sector.
    {"wal", JOURNAL_MODE_WAL, PAGER_SYNCHRONOUS_FULL, kPsow, 512, Promise::kDurable},
    {"wal, 4096-byte sectors without power-safe overwrite", JOURNAL_MODE_WAL,
     PAGER_SYNCHRONOUS_FULL, 0, 4096, Promise::kDurable},
    // At NORMAL the log is not synced at commit: a commit may be lost, never
    // half kept.
    {"wal, normal", JOURNAL_MODE_WAL, PAGER_SYNCHRONOUS_NORMAL, kPsow, 512, Promise::kAtomic},
    {"off", JOURNAL_MODE_OFF, PAGER_SYNCHRONOUS_FULL, kPsow, 512, Promise::kUnjournaled},
};

void PrintTo(const CrashConfig& config, std::ostream* out) { *out << config.name; }

class PagerCrashTest : public PagerTest, public ::testing::WithParamInterface<CrashConfig> {
 protected:
  // Opens the pager; a WAL configuration finds its log when there is one
  // (its first transaction, before the log exists, runs in TRUNCATE mode,
  // which keeps it at synchronous FULL).
  int OpenConfigured() {
    const CrashConfig& config = GetParam();
    int rc = Open(Wal() ? JOURNAL_MODE_TRUNCATE : config.journalMode);
    if (rc == ZORBEL_OK) zorbel3PagerSetSyncFlags(pager_, config.syncFlags);
    return rc;
  }
  static bool Wal() { return GetParam().journalMode == JOURNAL_MODE_WAL; }
};

TEST_P(PagerCrashTest, PowerCutAtEveryStep) {
  const CrashConfig& config = GetParam();
  vfs_.SetDeviceCharacteristics(config.device);
  vfs_.SetSectorSize(config.sectorSize);
  const Image before = ImageOf(8, 1);
  Image after = ImageOf(9, 1);
  for (uint32_t n = 2; n <= 5; n++) after[n - 1] = pattern(n, 2);
  after[8] = pattern(9, 2);
  auto changes = Pages(2, 5, 2);
  changes.emplace_back(9, pattern(9, 2));

  bool finished = false;
  int step = 1;
  for (; !finished && step < 200; step++) {
    for (int seed = 0; seed < kSeedsPerStep; seed++) {
      SCOPED_TRACE(testing::Message() << "step " << step << " seed " << seed);
      Close();
      vfs_.Remove(kDb);
      vfs_.Remove(std::string(kDb) + "-journal");
      vfs_.Remove(std::string(kDb) + "-wal");
      vfs_.SetSeed(static_cast<uint64_t>(step * kSeedsPerStep + seed));
      ASSERT_EQ(OpenConfigured(), ZORBEL_OK);
      ASSERT_EQ(Write(Pages(1, 8, 1)), ZORBEL_OK);
      if (Wal()) {
        ASSERT_EQ(EnterWal(), ZORBEL_OK);
      }
      vfs_.StartLog();
      vfs_.CutPowerAfter(step);
      int rc = Write(changes);
      const std::vector<std::string> log = vfs_.StopLog();
      bool databaseWritten = false;
      for (const std::string& entry : log) {
        if (entry == std::string("write ") + kDb) databaseWritten = true;
      }
      // The cut may also come in the close (a WAL's checkpoint).
      Close();
      finished = !vfs_.faultFired();
      if (finished) {
        EXPECT_EQ(rc, ZORBEL_OK);
      }
      vfs_.Crash();
      ASSERT_EQ(OpenConfigured(), ZORBEL_OK);
      Image image;
      ASSERT_EQ(Read(&image), ZORBEL_OK);
      switch (config.promise) {
        case Promise::kDurable:
          EXPECT_TRUE(rc == ZORBEL_OK ? image == after : (image == before || image == after));
          break;
        case Promise::kAtomic:
          EXPECT_TRUE(image.empty() || image == before || image == after);
          break;
        case Promise::kUnjournaled:
          if (rc == ZORBEL_OK) {
            EXPECT_EQ(image, after);
          } else if (!databaseWritten) {
            EXPECT_EQ(image, before);
          }
          break;
      }
      // Whatever was found, the recovered file takes the next transaction.
      ASSERT_EQ(Write(Pages(1, 3, 3)), ZORBEL_OK);
      ASSERT_EQ(Read(&image), ZORBEL_OK);
      ASSERT_GE(image.size(), 3u);
      EXPECT_EQ(image[2], pattern(3, 3));
      if (finished) break;
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(step, 5);  // the transaction has several steps; each was cut
}

// Power cut at every step of each checkpoint mode, and of the commit after it
// (which starts the log over once everything was copied back), and of the
// close: every committed transaction survives, the one in flight is all or
// nothing, and the recovered database takes the next commit.
TEST_F(PagerTest, PowerCutDuringCheckpoints) {
  struct Case {
    const char* name;
    int mode;
    int device;
    int sectorSize;
  };
  const Case cases[] = {
      {"passive", ZORBEL_CHECKPOINT_PASSIVE, kPsow, 512},
      {"full", ZORBEL_CHECKPOINT_FULL, kPsow, 512},
      {"restart", ZORBEL_CHECKPOINT_RESTART, kPsow, 512},
      {"truncate", ZORBEL_CHECKPOINT_TRUNCATE, kPsow, 512},
      {"full, 4096-byte sectors without power-safe overwrite", ZORBEL_CHECKPOINT_FULL, 0, 4096},
  };
  Image committed = ImageOf(9, 1);
  for (uint32_t n = 2; n <= 5; n++) committed[n - 1] = pattern(n, 2);
  committed[8] = pattern(9, 2);
  Image next = committed;
  next[2] = pattern(3, 3);
  next[3] = pattern(4, 3);
  for (const Case& c : cases) {
    vfs_.SetDeviceCharacteristics(c.device);
    vfs_.SetSectorSize(c.sectorSize);
    bool finished = false;
    int step = 1;
    for (; !finished; step++) {
      ASSERT_LT(step, 300);
      for (int seed = 0; seed < kSeedsPerStep && !finished; seed++) {
        SCOPED_TRACE(testing::Message() << c.name << " step " << step << " seed " << seed);
        Close();
        vfs_.Remove(kDb);
        vfs_.Remove(std::string(kDb) + "-journal");
        vfs_.Remove(std::string(kDb) + "-wal");
        vfs_.SetSeed(static_cast<uint64_t>(step * kSeedsPerStep + seed));
        ASSERT_EQ(Open(JOURNAL_MODE_TRUNCATE), ZORBEL_OK);
        ASSERT_EQ(Write(Pages(1, 8, 1)), ZORBEL_OK);
        ASSERT_EQ(EnterWal(), ZORBEL_OK);
        auto changes = Pages(2, 5, 2);
        changes.emplace_back(9, pattern(9, 2));
        ASSERT_EQ(Write(changes), ZORBEL_OK);
        vfs_.CutPowerAfter(step);
        int log = 0;
        int copied = 0;
        const int checkpoint = zorbel3PagerRunCheckpoint(pager_, nullptr, c.mode, &log, &copied);
        if (checkpoint == ZORBEL_OK) {
          EXPECT_EQ(copied, log);
        }
        const int rc = Write(Pages(3, 4, 3));
        Close();
        finished = !vfs_.faultFired();
        if (finished) {
          EXPECT_EQ(checkpoint, ZORBEL_OK);
          EXPECT_EQ(rc, ZORBEL_OK);
        }
        vfs_.Crash();
        ASSERT_EQ(Open(), ZORBEL_OK);
        Image image;
        ASSERT_EQ(Read(&image), ZORBEL_OK);
        EXPECT_TRUE(rc == ZORBEL_OK ? image == next : (image == committed || image == next));
        ASSERT_EQ(Write(Pages(1, 1, 4)), ZORBEL_OK);
        ASSERT_EQ(Read(&image), ZORBEL_OK);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(image[0], pattern(1, 4));
      }
    }
    EXPECT_GT(step, 10);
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

INSTANTIATE_TEST_SUITE_P(JournalModes, PagerCrashTest, ::testing::ValuesIn(kConfigs), configName);

}  // namespace
}  // namespace pager_test
