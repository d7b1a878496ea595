// The write-ahead log over the fault VFS: the log and index formats byte for
// byte (checked against an independent checksum), hash collisions and chunk
// boundaries of the index, snapshots of two pagers, every checkpoint mode
// against a busy reader, restarting and limiting the log, recovery of damaged
// and cut logs, allocation failures during recovery, rollbacks and savepoints
// over spilled frames, and the index in heap memory in exclusive locking mode.
#include <cstring>
#include <string>
#include <vector>

#include "test/unit/paging/pager_fixture.h"

namespace pager_test {
namespace {

constexpr const char* kWal = "test.db-wal";
constexpr int kFrame = kPage + 24;

uint32_t be32(const std::vector<unsigned char>& bytes, size_t at) {
  return get4(bytes.data() + at);
}

// The log checksum, written out again from its definition: pairs of
// little-endian 32-bit words, s1 += x0 + s2 then s2 += x1 + s1.
void logChecksum(const unsigned char* data, size_t bytes, uint32_t* s1, uint32_t* s2) {
  for (size_t i = 0; i < bytes; i += 8) {
    uint32_t x0 = 0;
    uint32_t x1 = 0;
    for (int b = 3; b >= 0; b--) {
      x0 = (x0 << 8) | data[i + static_cast<size_t>(b)];
      x1 = (x1 << 8) | data[i + 4 + static_cast<size_t>(b)];
    }
    *s1 += x0 + *s2;
    *s2 += x1 + *s1;
  }
}

// Checks every frame of a log image against the checksum chain; returns the
// page numbers of the frames and the commit size of each.
::testing::AssertionResult checkLog(const std::vector<unsigned char>& log,
                                    std::vector<std::pair<uint32_t, uint32_t>>* frames) {
  frames->clear();
  if (log.size() < 32) return ::testing::AssertionFailure() << "no header";
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  logChecksum(log.data(), 24, &s1, &s2);
  if (be32(log, 24) != s1 || be32(log, 28) != s2) {
    return ::testing::AssertionFailure() << "header checksum";
  }
  for (size_t at = 32; at + kFrame <= log.size(); at += kFrame) {
    if (std::memcmp(log.data() + at + 8, log.data() + 16, 8) != 0) break;  // another salt
    logChecksum(log.data() + at, 8, &s1, &s2);
    logChecksum(log.data() + at + 24, kPage, &s1, &s2);
    if (be32(log, at + 16) != s1 || be32(log, at + 20) != s2) {
      return ::testing::AssertionFailure() << "checksum of frame " << frames->size() + 1;
    }
    frames->emplace_back(be32(log, at), be32(log, at + 4));
  }
  return ::testing::AssertionSuccess();
}

class WalTest : public PagerTest {
 protected:
  // A database whose page 1 was written in rollback mode (as the B-tree
  // writes the header that asks for WAL), switched to WAL mode.
  int OpenWal() {
    int rc = Open();
    if (rc == ZORBEL_OK) rc = Write(Pages(1, 1, 0));
    if (rc == ZORBEL_OK) rc = EnterWal();
    return rc;
  }
  // A view of chunk `chunk` of the pager's index.
  volatile unsigned char* Chunk(int chunk) {
    void volatile* region = nullptr;
    EXPECT_EQ(zorbel3OsShmMap(zorbel3PagerFile(pager_), chunk, 32768, 0, &region), ZORBEL_OK);
    return static_cast<volatile unsigned char*>(region);
  }
  WalIndexHeader IndexHeader() {
    WalIndexHeader header;
    std::memcpy(&header, const_cast<const unsigned char*>(Chunk(0)), sizeof(header));
    return header;
  }
  WalCheckpointInfo CheckpointInfo() {
    WalCheckpointInfo info;
    std::memcpy(&info, const_cast<const unsigned char*>(Chunk(0)) + 96, sizeof(info));
    return info;
  }
  int Checkpoint(Pager* pager, int mode, int* log = nullptr, int* copied = nullptr) {
    int logFrames = -1;
    int copiedFrames = -1;
    int rc = zorbel3PagerRunCheckpoint(pager, nullptr, mode, &logFrames, &copiedFrames);
    if (log != nullptr) *log = logFrames;
    if (copied != nullptr) *copied = copiedFrames;
    return rc;
  }
  // A reader holding the snapshot of `pager` until released.
  struct Reader {
    Pager* pager = nullptr;
    PageHeader* one = nullptr;
    int Begin() {
      int rc = zorbel3PagerSharedLock(pager);
      if (rc == ZORBEL_OK) rc = zorbel3PagerGetPage(pager, 1, &one, 0);
      return rc;
    }
    std::vector<unsigned char> Page(uint32_t number) {
      PageHeader* page = nullptr;
      std::vector<unsigned char> bytes;
      if (zorbel3PagerGetPage(pager, number, &page, 0) == ZORBEL_OK) {
        bytes.assign(static_cast<unsigned char*>(page->data),
                     static_cast<unsigned char*>(page->data) + kPage);
        std::memset(bytes.data() + 24, 0, 16);
        std::memset(bytes.data() + 92, 0, 8);
        zorbel3PagerUnref(page);
      }
      return bytes;
    }
    void End() {
      zorbel3PagerUnref(one);
      one = nullptr;
    }
  };
};

TEST_F(WalTest, LogFormatByteForByte) {
  ASSERT_EQ(OpenWal(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 4, 1)), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(3, 6, 2)), ZORBEL_OK);
  const std::vector<unsigned char> log = vfs_.Content(kWal);
  ASSERT_EQ(log.size(), 32u + 8u * kFrame);
  EXPECT_EQ(be32(log, 0), 0x377f0682u);
  EXPECT_EQ(be32(log, 4), 3007000u);
  EXPECT_EQ(be32(log, 8), static_cast<uint32_t>(kPage));
  EXPECT_EQ(be32(log, 12), 0u);  // checkpoint sequence of a new log
  std::vector<std::pair<uint32_t, uint32_t>> frames;
  ASSERT_TRUE(checkLog(log, &frames));
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{1, 0}, {2, 0}, {3, 0}, {4, 4},
                                                               {3, 0}, {4, 0}, {5, 0}, {6, 6}};
  EXPECT_EQ(frames, expected);
  for (size_t i = 0; i < frames.size(); i++) {
    std::vector<unsigned char> content(log.begin() + 32 + static_cast<long>(i) * kFrame + 24,
                                       log.begin() + 32 + static_cast<long>(i + 1) * kFrame);
    std::memset(content.data() + 24, 0, 16);
    std::memset(content.data() + 92, 0, 8);
    EXPECT_EQ(content, pattern(frames[i].first, i < 4 ? 1 : 2)) << "frame " << i + 1;
  }
  // The database file is untouched until a checkpoint.
  EXPECT_EQ(vfs_.Content(kDb).size(), static_cast<size_t>(kPage));
  // The index header: both copies equal, with a native-word checksum.
  WalIndexHeader header = IndexHeader();
  WalIndexHeader copy;
  std::memcpy(&copy, const_cast<const unsigned char*>(Chunk(0)) + 48, sizeof(copy));
  EXPECT_EQ(std::memcmp(&header, &copy, sizeof(header)), 0);
  EXPECT_EQ(header.version, 3007000u);
  EXPECT_EQ(header.isInit, 1);
  EXPECT_EQ(header.bigEndianChecksum, 0);
  EXPECT_EQ(walDecodePageSize(header.pageSizeBits), static_cast<uint32_t>(kPage));
  EXPECT_EQ(header.lastFrame, 8u);
  EXPECT_EQ(header.pageCount, 6u);
  EXPECT_EQ(header.change, 2u);
  EXPECT_EQ(std::memcmp(header.salt, log.data() + 16, 8), 0);
  EXPECT_EQ(header.frameChecksum[0], be32(log, 32 + 7 * kFrame + 16));
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  logChecksum(reinterpret_cast<const unsigned char*>(&header), 40, &s1, &s2);
  EXPECT_EQ(header.checksum[0], s1);
  EXPECT_EQ(header.checksum[1], s2);
  const WalCheckpointInfo info = CheckpointInfo();
  EXPECT_EQ(info.backfill, 0u);
  // The page-number array of chunk 0 starts after the 136 header bytes.
  const volatile uint32_t* pages = reinterpret_cast<const volatile uint32_t*>(Chunk(0) + 136);
  EXPECT_EQ(pages[0], 1u);
  EXPECT_EQ(pages[4], 3u);
  EXPECT_EQ(pages[7], 6u);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  Image after = ImageOf(6, 2);
  after[0] = pattern(1, 1);
  after[1] = pattern(2, 1);
  EXPECT_EQ(image, after);
}

TEST_F(WalTest, HashCollisionsTakeTheNextSlot) {
  ASSERT_EQ(OpenWal(), ZORBEL_OK);
  // Page 1 hashes to slot 383, and so does page 8193, which takes 384.
  auto pages = Pages(1, 1, 1);
  pages.emplace_back(8193, pattern(8193, 1));
  ASSERT_EQ(Write(pages), ZORBEL_OK);
  const volatile uint16_t* hash = reinterpret_cast<const volatile uint16_t*>(Chunk(0) + 16384);
  EXPECT_EQ(hash[383], 1);
  EXPECT_EQ(hash[384], 2);
  const volatile uint32_t* numbers = reinterpret_cast<const volatile uint32_t*>(Chunk(0) + 136);
  EXPECT_EQ(numbers[1], 8193u);
  Reader reader{pager_};
  ASSERT_EQ(reader.Begin(), ZORBEL_OK);
  EXPECT_EQ(reader.Page(8193), pattern(8193, 1));
  EXPECT_EQ(reader.Page(1), pattern(1, 1));
  EXPECT_EQ(reader.Page(4000), std::vector<unsigned char>(kPage, 0));
  reader.End();
}

TEST_F(WalTest, FramesCrossIntoTheSecondChunk) {
  ASSERT_EQ(OpenWal(), ZORBEL_OK);
  zorbel3PagerSetCachesize(pager_, 100);
  // 4062 frames fill chunk 0; frame 4063 is local index 1 of chunk 1.
  ASSERT_EQ(Write(Pages(1, 4000, 1)), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(4001, 4062, 1)), ZORBEL_OK);
  EXPECT_EQ(IndexHeader().lastFrame, 4062u);
  auto changes = Pages(10, 12, 2);
  changes.emplace_back(5000, pattern(5000, 2));
  ASSERT_EQ(Write(changes), ZORBEL_OK);
  const volatile uint32_t* second = reinterpret_cast<const volatile uint32_t*>(Chunk(1));
  EXPECT_EQ(second[0], 10u);  // frame 4063
  EXPECT_EQ(second[3], 5000u);
  const volatile uint16_t* hash = reinterpret_cast<const volatile uint16_t*>(Chunk(1) + 16384);
  EXPECT_EQ(hash[(10 * 383) & 8191], 1);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  ASSERT_EQ(image.size(), 5000u);
  EXPECT_EQ(image[9], pattern(10, 2));
  EXPECT_EQ(image[12], pattern(13, 1));
  EXPECT_EQ(image[4999], pattern(5000, 2));
  // The checkpoint visits both chunks in page order, newest frames winning.
  int log = 0;
  int copied = 0;
  ASSERT_EQ(Checkpoint(pager_, ZORBEL_CHECKPOINT_PASSIVE, &log, &copied), ZORBEL_OK);
  EXPECT_EQ(log, 4066);
  EXPECT_EQ(copied, 4066);
  const std::vector<unsigned char> file = vfs_.Content(kDb);
  ASSERT_EQ(file.size(), 5000u * kPage);
  for (uint32_t page : {1u, 10u, 12u, 13u, 4062u, 5000u}) {
    std::vector<unsigned char> bytes(file.begin() + (page - 1) * kPage,
                                     file.begin() + page * kPage);
    std::memset(bytes.data() + 24, 0, 16);
    std::memset(bytes.data() + 92, 0, 8);
    EXPECT_EQ(bytes, pattern(page, page >= 10 && page <= 12 ? 2 : page == 5000 ? 2 : 1)) << page;
  }
}

TEST_F(WalTest, ReadersKeepTheirSnapshot) {
  ASSERT_EQ(OpenWal(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 5, 1)), ZORBEL_OK);
  Pager* other = nullptr;
  ASSERT_EQ(OpenOther(&other), ZORBEL_OK);
  Reader reader{other};
  ASSERT_EQ(reader.Begin(), ZORBEL_OK);
  EXPECT_TRUE(zorbel3PagerUseWal(other));  // it found the log and uses it
  EXPECT_EQ(reader.Page(3), pattern(3, 1));
  // A commit while the reader holds its snapshot: the reader sees none of it.
  ASSERT_EQ(Write(Pages(2, 7, 2)), ZORBEL_OK);
  EXPECT_EQ(reader.Page(3), pattern(3, 1));
  EXPECT_EQ(zorbel3PagerPagecount(other), 5u);
  // Writing on the stale snapshot would lose that commit.
  EXPECT_EQ(zorbel3PagerBeginWrite(other, false, false), ZORBEL_BUSY_SNAPSHOT);
  reader.End();
  Image image;
  ASSERT_EQ(ReadFrom(other, &image), ZORBEL_OK);
  Image after = ImageOf(7, 2);
  after[0] = pattern(1, 1);
  EXPECT_EQ(image, after);
  // A new snapshot writes fine; the first pager sees that commit in turn.
  ASSERT_EQ(WriteTo(other, Pages(7, 8, 3)), ZORBEL_OK);
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  after[6] = pattern(7, 3);
  after.push_back(pattern(8, 3));
  EXPECT_EQ(image, after);
  // Two writers: the second waits for the writer slot.
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  PageHeader* one = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
  EXPECT_EQ(WriteTo(other, Pages(2, 2, 4)), ZORBEL_BUSY);
  ASSERT_EQ(zorbel3PagerRollback(pager_), ZORBEL_OK);
  zorbel3PagerUnref(one);
  ASSERT_EQ(WriteTo(other, Pages(2, 2, 4)), ZORBEL_OK);
  EXPECT_EQ(zorbel3PagerClose(other, true), ZORBEL_OK);
  // The other pager could not checkpoint at close (this one still reads): the
  // log stays; this pager's close is the last and removes it.
  EXPECT_TRUE(vfs_.Exists(kWal));
  Close();
  EXPECT_FALSE(vfs_.Exists(kWal));
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  after[1] = pattern(2, 4);
  EXPECT_EQ(image, after);
}

TEST_F(WalTest, CheckpointModesAgainstABusyReader) {
  ASSERT_EQ(OpenWal(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 4, 1)), ZORBEL_OK);  // frames 1-4
  Pager* other = nullptr;
  ASSERT_EQ(OpenOther(&other), ZORBEL_OK);
  Reader reader{other};
  ASSERT_EQ(reader.Begin(), ZORBEL_OK);         // its mark: frame 4
  ASSERT_EQ(Write(Pages(2, 3, 2)), ZORBEL_OK);  // frames 5-6
  struct Case {
    int mode;
    int rc;
  };
  // The reader's snapshot may still need the database pages frames 5 and 6
  // would overwrite: every mode copies frames 1-4 only; the stronger ones say
  // so with ZORBEL_BUSY.
  const Case cases[] = {{ZORBEL_CHECKPOINT_PASSIVE, ZORBEL_OK},
                        {ZORBEL_CHECKPOINT_FULL, ZORBEL_BUSY},
                        {ZORBEL_CHECKPOINT_RESTART, ZORBEL_BUSY},
                        {ZORBEL_CHECKPOINT_TRUNCATE, ZORBEL_BUSY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    int log = 0;
    int copied = 0;
    EXPECT_EQ(Checkpoint(pager_, c.mode, &log, &copied), c.rc);
    EXPECT_EQ(log, 6);
    EXPECT_EQ(copied, 4);
  }
  EXPECT_EQ(vfs_.Content(kDb).size(), 4u * kPage);
  EXPECT_EQ(reader.Page(2), pattern(2, 1));
  reader.End();
  // Without the reader a full checkpoint copies everything.
  int log = 0;
  int copied = 0;
  EXPECT_EQ(Checkpoint(pager_, ZORBEL_CHECKPOINT_FULL, &log, &copied), ZORBEL_OK);
  EXPECT_EQ(log, 6);
  EXPECT_EQ(copied, 6);
  // The next writer starts the log over from frame 1, with the first salt
  // raised by one and the next checkpoint sequence.
  const std::vector<unsigned char> before = vfs_.Content(kWal);
  ASSERT_EQ(Write(Pages(4, 4, 3)), ZORBEL_OK);
  const std::vector<unsigned char> restarted = vfs_.Content(kWal);
  EXPECT_EQ(be32(restarted, 12), be32(before, 12) + 1);
  EXPECT_EQ(be32(restarted, 16), be32(before, 16) + 1);
  EXPECT_EQ(IndexHeader().lastFrame, 1u);
  std::vector<std::pair<uint32_t, uint32_t>> frames;
  ASSERT_TRUE(checkLog(restarted, &frames));
  EXPECT_EQ(frames.front(), (std::pair<uint32_t, uint32_t>{4, 4}));
  // A truncating checkpoint empties the log file.
  EXPECT_EQ(Checkpoint(pager_, ZORBEL_CHECKPOINT_TRUNCATE, &log, &copied), ZORBEL_OK);
  EXPECT_EQ(log, 0);
  EXPECT_TRUE(vfs_.Content(kWal).empty());
  ASSERT_EQ(Write(Pages(1, 1, 5)), ZORBEL_OK);
  Image image;
  ASSERT_EQ(ReadFrom(other, &image), ZORBEL_OK);
  Image expected = ImageOf(4, 1);
  expected[0] = pattern(1, 5);
  expected[1] = pattern(2, 2);
  expected[2] = pattern(3, 2);
  expected[3] = pattern(4, 3);
  EXPECT_EQ(image, expected);
  EXPECT_EQ(zorbel3PagerClose(other, true), ZORBEL_OK);
}

TEST_F(WalTest, LimitAndHookFrameCount) {
  ASSERT_EQ(OpenWal(), ZORBEL_OK);
  EXPECT_EQ(zorbel3PagerWalCallback(pager_), 0);
  ASSERT_EQ(Write(Pages(1, 10, 1)), ZORBEL_OK);
  EXPECT_EQ(zorbel3PagerWalCallback(pager_), 10);
  EXPECT_EQ(zorbel3PagerWalCallback(pager_), 0);  // read and cleared
  ASSERT_EQ(Write(Pages(2, 3, 2)), ZORBEL_OK);
  EXPECT_EQ(zorbel3PagerWalCallback(pager_), 12);
  EXPECT_EQ(vfs_.Content(kWal).size(), 32u + 12u * kFrame);
  // With a size limit, the first commit after a restart cuts the log file
  // back to the larger of the limit and what it uses.
  zorbel3PagerSetJournalLimit(pager_, 3 * kFrame);
  ASSERT_EQ(Checkpoint(pager_, ZORBEL_CHECKPOINT_FULL), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(4, 4, 3)), ZORBEL_OK);
  EXPECT_EQ(vfs_.Content(kWal).size(), 3u * kFrame);
  EXPECT_EQ(zorbel3PagerWalCallback(pager_), 1);
}

TEST_F(WalTest, RollbackForgetsTheFramesOfSpilledPages) {
  ASSERT_EQ(OpenWal(), ZORBEL_OK);
  zorbel3PagerSetCachesize(pager_, 10);
  ASSERT_EQ(Write(Pages(1, 30, 1)), ZORBEL_OK);
  const uint32_t committed = IndexHeader().lastFrame;
  // A transaction larger than the cache spills into the log, then rolls back.
  ASSERT_EQ(Write(Pages(2, 40, 2), /*commit=*/false), ZORBEL_OK);
  EXPECT_GT(zorbel3PagerCacheStat(pager_, PAGER_STAT_SPILL, false), 0u);
  EXPECT_GT(vfs_.Content(kWal).size(), 32u + committed * kFrame);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, ImageOf(30, 1));
  EXPECT_EQ(IndexHeader().lastFrame, committed);
  // The next commit overwrites the forgotten frames; it commits whole, pages
  // spilled twice included.
  ASSERT_EQ(Write(Pages(2, 35, 3)), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(5, 6, 4)), ZORBEL_OK);
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  Image after = ImageOf(35, 3);
  after[0] = pattern(1, 1);
  after[4] = pattern(5, 4);
  after[5] = pattern(6, 4);
  EXPECT_EQ(image, after);
  std::vector<std::pair<uint32_t, uint32_t>> frames;
  EXPECT_TRUE(checkLog(vfs_.Content(kWal), &frames));
  Close();
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, after);
}

TEST_F(WalTest, SavepointsOverSpilledFrames) {
  ASSERT_EQ(OpenWal(), ZORBEL_OK);
  zorbel3PagerSetCachesize(pager_, 10);
  ASSERT_EQ(Write(Pages(1, 30, 1)), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerSharedLock(pager_), ZORBEL_OK);
  PageHeader* one = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 1, &one, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerBeginWrite(pager_, false, false), ZORBEL_OK);
  auto change = [&](uint32_t first, uint32_t last, int version) {
    for (uint32_t n = first; n <= last; n++) {
      PageHeader* page = nullptr;
      ASSERT_EQ(zorbel3PagerGetPage(pager_, n, &page, 0), ZORBEL_OK);
      ASSERT_EQ(zorbel3PagerWrite(page), ZORBEL_OK);
      std::memcpy(page->data, pattern(n, version).data(), kPage);
      zorbel3PagerUnref(page);
    }
  };
  change(2, 20, 2);
  ASSERT_EQ(zorbel3PagerAddSavepoints(pager_, 1), ZORBEL_OK);
  change(10, 40, 3);  // spills frames after the savepoint
  ASSERT_EQ(zorbel3PagerSavepoint(pager_, SAVEPOINT_ROLLBACK, 0), ZORBEL_OK);
  change(21, 22, 4);
  ASSERT_EQ(zorbel3PagerCommitPhaseOne(pager_, nullptr, false), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerFinishCommit(pager_), ZORBEL_OK);
  zorbel3PagerUnref(one);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  Image expected = ImageOf(30, 1);
  for (uint32_t n = 2; n <= 20; n++) expected[n - 1] = pattern(n, 2);
  expected[20] = pattern(21, 4);
  expected[21] = pattern(22, 4);
  EXPECT_EQ(image, expected);
  Close();
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, expected);
}

TEST_F(WalTest, ExclusiveModeKeepsTheIndexInHeapMemory) {
  ASSERT_EQ(Open(), ZORBEL_OK);
  zorbel3PagerSetLockingMode(pager_, PAGER_LOCKINGMODE_EXCLUSIVE);
  ASSERT_EQ(EnterWal(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 6, 1)), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(2, 3, 2)), ZORBEL_OK);
  EXPECT_EQ(vfs_.ShmAttached(kDb), 0);
  EXPECT_EQ(zorbel3PagerLockLevel(pager_), LOCK_EXCLUSIVE);
  EXPECT_EQ(zorbel3PagerSetLockingMode(pager_, PAGER_LOCKINGMODE_NORMAL),
            PAGER_LOCKINGMODE_EXCLUSIVE);
  // Nobody else gets in.
  Pager* other = nullptr;
  ASSERT_EQ(OpenOther(&other), ZORBEL_OK);
  EXPECT_EQ(zorbel3PagerSharedLock(other), ZORBEL_BUSY);
  EXPECT_EQ(zorbel3PagerClose(other, true), ZORBEL_OK);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  Image expected = ImageOf(6, 1);
  expected[1] = pattern(2, 2);
  expected[2] = pattern(3, 2);
  EXPECT_EQ(image, expected);
  Close();
  EXPECT_FALSE(vfs_.Exists(kWal));
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, expected);
}

TEST_F(WalTest, LeavingWalCheckpointsAndRemovesTheLog) {
  ASSERT_EQ(OpenWal(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 5, 1)), ZORBEL_OK);
  ASSERT_EQ(zorbel3PagerLeaveWal(pager_), ZORBEL_OK);
  EXPECT_FALSE(vfs_.Exists(kWal));
  EXPECT_FALSE(zorbel3PagerUseWal(pager_));
  zorbel3PagerSetJournalMode(pager_, JOURNAL_MODE_DELETE);
  ASSERT_EQ(Write(Pages(2, 2, 2)), ZORBEL_OK);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  Image expected = ImageOf(5, 1);
  expected[1] = pattern(2, 2);
  EXPECT_EQ(image, expected);
  EXPECT_FALSE(vfs_.Exists(kWal));
}

TEST_F(WalTest, MappedReadsTakeLoggedPagesFromTheLog) {
  vfs_.EnableMmap(true);
  ASSERT_EQ(Open(), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(1, 4, 1)), ZORBEL_OK);
  ASSERT_EQ(EnterWal(), ZORBEL_OK);
  zorbel3PagerSetMmapLimit(pager_, 1 << 20);
  ASSERT_EQ(Write(Pages(3, 3, 2)), ZORBEL_OK);  // page 3's newest image is in the log
  Reader reader{pager_};
  ASSERT_EQ(reader.Begin(), ZORBEL_OK);
  struct Case {
    uint32_t page;
    bool mapped;
    int version;
  };
  for (Case c : {Case{2, true, 1}, Case{3, false, 2}, Case{4, true, 1}}) {
    SCOPED_TRACE(c.page);
    PageHeader* page = nullptr;
    ASSERT_EQ(zorbel3PagerGetPage(pager_, c.page, &page, PAGER_GET_READONLY), ZORBEL_OK);
    EXPECT_EQ((page->flags & PAGE_MMAP) != 0, c.mapped);
    std::vector<unsigned char> bytes(static_cast<unsigned char*>(page->data),
                                     static_cast<unsigned char*>(page->data) + kPage);
    EXPECT_EQ(bytes, pattern(c.page, c.version));
    zorbel3PagerUnref(page);
  }
  reader.End();
  EXPECT_EQ(vfs_.outstandingMaps(), 0);
  // After a checkpoint the page comes from the file, mapped.
  ASSERT_EQ(Checkpoint(pager_, ZORBEL_CHECKPOINT_FULL), ZORBEL_OK);
  ASSERT_EQ(Write(Pages(4, 4, 3)), ZORBEL_OK);  // restarts the log
  ASSERT_EQ(reader.Begin(), ZORBEL_OK);
  PageHeader* page = nullptr;
  ASSERT_EQ(zorbel3PagerGetPage(pager_, 3, &page, PAGER_GET_READONLY), ZORBEL_OK);
  EXPECT_NE(page->flags & PAGE_MMAP, 0);
  std::vector<unsigned char> bytes(static_cast<unsigned char*>(page->data),
                                   static_cast<unsigned char*>(page->data) + kPage);
  std::memset(bytes.data() + 24, 0, 16);
  EXPECT_EQ(bytes, pattern(3, 2));
  zorbel3PagerUnref(page);
  reader.End();
  EXPECT_EQ(vfs_.outstandingMaps(), 0);
}

// Each I/O call of a WAL commit and the checkpoint after it fails in turn:
// the call reports the injected error (or succeeds), and a fresh pager finds
// the state before or after the commit.
TEST_F(WalTest, IoErrorAtEveryCallOfACommitAndCheckpoint) {
  Image before = ImageOf(6, 1);
  before[0] = pattern(1, 0);
  Image after = before;
  for (uint32_t n = 2; n <= 4; n++) after[n - 1] = pattern(n, 2);
  after.push_back(pattern(7, 2));
  auto changes = Pages(2, 4, 2);
  changes.emplace_back(7, pattern(7, 2));
  bool finished = false;
  for (int n = 1; !finished; n++) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 300);
    Close();
    vfs_.Remove(kDb);
    vfs_.Remove(kWal);
    ASSERT_EQ(OpenWal(), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(2, 6, 1)), ZORBEL_OK);
    vfs_.FailAt(n);
    int rc = Write(changes);
    if (rc == ZORBEL_OK) rc = Checkpoint(pager_, ZORBEL_CHECKPOINT_TRUNCATE);
    finished = !vfs_.faultFired();
    if (rc != ZORBEL_OK) {
      EXPECT_EQ(rc, vfs_.firstInjected());
    }
    vfs_.FailAt(0);
    Close();
    ASSERT_EQ(Open(), ZORBEL_OK);
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    EXPECT_TRUE(image == before || image == after);
    if (finished) {
      EXPECT_EQ(image, after);
    }
  }
}

TEST_F(WalTest, AllocationFailureAtEveryAllocationOfACommit) {
  Image after = ImageOf(6, 2);
  after[0] = pattern(1, 0);
  after[1] = pattern(2, 1);
  bool finished = false;
  for (int n = 1; !finished; n++) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 300);
    Close();
    vfs_.Remove(kDb);
    vfs_.Remove(kWal);
    const int64_t memory = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
    ASSERT_EQ(OpenWal(), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(2, 3, 1)), ZORBEL_OK);
    zorbel::test::FailAllocationAt(n);
    int rc = Write(Pages(3, 6, 2));
    if (rc == ZORBEL_OK) rc = Checkpoint(pager_, ZORBEL_CHECKPOINT_FULL);
    finished = zorbel::test::StopFailingAllocations() == 0;
    if (rc != ZORBEL_OK) {
      EXPECT_EQ(rc, ZORBEL_NOMEM);
    }
    Close();
    EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), memory);  // nothing leaked
    ASSERT_EQ(Open(), ZORBEL_OK);
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    Image before = ImageOf(3, 1);
    before[0] = pattern(1, 0);
    EXPECT_TRUE(image == before || image == after);
    if (rc == ZORBEL_OK) {
      EXPECT_EQ(image, after);
    }
  }
  Close();
  EXPECT_EQ(vfs_.OpenHandles(), 0);
}

// ---------------------------------------------------------------------------
// Recovery.

class WalRecoveryTest : public WalTest {
 protected:
  // A database file and a log of three commits, as a crash would leave them:
  // commit 1 writes pages 1-4 (frames 1-4), commit 2 pages 2-3 (frames 5-6),
  // commit 3 pages 4-5 (frames 7-8).
  void SetUp() override {
    WalTest::SetUp();
    ASSERT_EQ(OpenWal(), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(1, 4, 1)), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(2, 3, 2)), ZORBEL_OK);
    ASSERT_EQ(Write(Pages(4, 5, 3)), ZORBEL_OK);
    log_ = vfs_.Content(kWal);
    database_ = vfs_.Content(kDb);
    ASSERT_EQ(log_.size(), 32u + 8u * kFrame);
    Close();
    states_.push_back(ImageOf(1, 0));  // page 1, written before the log
    states_.push_back(ImageOf(4, 1));
    states_.push_back(states_.back());
    states_[2][1] = pattern(2, 2);
    states_[2][2] = pattern(3, 2);
    states_.push_back(states_.back());
    states_[3][3] = pattern(4, 3);
    states_[3].push_back(pattern(5, 3));
  }
  // Puts the crash image back, the log replaced by `log`.
  void Restore(const std::vector<unsigned char>& log) {
    Close();
    vfs_.SetContent(kDb, database_);
    vfs_.SetContent(kWal, log);
  }

  std::vector<unsigned char> log_;
  std::vector<unsigned char> database_;
  std::vector<Image> states_;  // after 0, 1, 2 and 3 commits
};

TEST_F(WalRecoveryTest, LogsCutAtEveryFrame) {
  // Cut at each frame end and in the middle of each frame: recovery keeps
  // the commits whose frames are all there.
  const int commitsAfterFrame[] = {0, 0, 0, 0, 1, 1, 2, 2, 3};
  for (int frames = 0; frames <= 8; frames++) {
    for (int extra : {0, kFrame / 2}) {
      if (frames == 8 && extra != 0) continue;
      SCOPED_TRACE(testing::Message() << frames << " frames + " << extra << " bytes");
      const size_t length = 32u + static_cast<size_t>(frames) * kFrame + static_cast<size_t>(extra);
      Restore(std::vector<unsigned char>(log_.begin(), log_.begin() + static_cast<long>(length)));
      ASSERT_EQ(Open(), ZORBEL_OK);
      Image image;
      ASSERT_EQ(Read(&image), ZORBEL_OK);
      EXPECT_EQ(image, states_[static_cast<size_t>(commitsAfterFrame[frames])]);
      // The recovered log takes new commits after the last valid frame.
      ASSERT_EQ(Write(Pages(1, 1, 9)), ZORBEL_OK);
      ASSERT_EQ(Read(&image), ZORBEL_OK);
      ASSERT_FALSE(image.empty());
      EXPECT_EQ(image[0], pattern(1, 9));
    }
  }
}

TEST_F(WalRecoveryTest, DamagedLogs) {
  struct Case {
    const char* name;
    size_t offset;  // byte changed
    int commits;    // commits recovered
  };
  const Case cases[] = {
      {"last frame's checksum", 32 + 7 * kFrame + 20, 2},
      {"last frame's content", 32 + 7 * kFrame + 24 + 100, 2},
      {"salt of frame 5", 32 + 4 * kFrame + 8, 1},
      {"page number of frame 3", 32 + 2 * kFrame + 1, 0},
      {"header checksum", 27, 0},
      {"magic", 3, 0},
      {"page size", 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> log = log_;
    log[c.offset] ^= 0x5a;
    Restore(log);
    ASSERT_EQ(Open(), ZORBEL_OK);
    Image image;
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    EXPECT_EQ(image, states_[static_cast<size_t>(c.commits)]);
  }
  // A frame whose page number is 0 ends the log too.
  std::vector<unsigned char> log = log_;
  put4(log.data() + 32 + 6 * kFrame, 0);
  Restore(log);
  ASSERT_EQ(Open(), ZORBEL_OK);
  Image image;
  ASSERT_EQ(Read(&image), ZORBEL_OK);
  EXPECT_EQ(image, states_[2]);
  // A log of another format version cannot be used.
  log = log_;
  put4(log.data() + 4, 3007001);
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  logChecksum(log.data(), 24, &s1, &s2);
  put4(log.data() + 24, s1);
  put4(log.data() + 28, s2);
  Restore(log);
  ASSERT_EQ(Open(), ZORBEL_OK);
  EXPECT_EQ(Read(&image), ZORBEL_CANTOPEN);
}

std::vector<std::pair<int, std::string>>* walLog = nullptr;
void captureWalLog(void* /*arg*/, int code, const char* message) {
  if (walLog != nullptr) walLog->emplace_back(code, message);
}

TEST_F(WalRecoveryTest, RecoveryIsLogged) {
  Restore(log_);
  std::vector<std::pair<int, std::string>> messages;
  walLog = &messages;
  zorbel3Config.logCallback = captureWalLog;
  ASSERT_EQ(Open(), ZORBEL_OK);
  Image image;
  EXPECT_EQ(Read(&image), ZORBEL_OK);
  zorbel3Config.logCallback = nullptr;
  walLog = nullptr;
  const std::vector<std::pair<int, std::string>> expected = {
      {ZORBEL_NOTICE_RECOVER_WAL, "recovered 8 frames from WAL file test.db-wal"}};
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(image, states_[3]);
}

TEST_F(WalRecoveryTest, AllocationFailureAtEveryStepOfRecovery) {
  bool finished = false;
  for (int n = 1; !finished; n++) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 300);
    Restore(log_);
    const int64_t before = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
    zorbel::test::FailAllocationAt(n);
    int rc = Open();
    Image image;
    if (rc == ZORBEL_OK) rc = Read(&image);
    finished = zorbel::test::StopFailingAllocations() == 0;
    if (rc == ZORBEL_OK) {
      EXPECT_EQ(image, states_[3]);
    } else {
      EXPECT_EQ(rc, ZORBEL_NOMEM);
    }
    Close();
    EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), before);
    // Whatever failed, a later open recovers the whole log.
    Restore(log_);
    ASSERT_EQ(Open(), ZORBEL_OK);
    ASSERT_EQ(Read(&image), ZORBEL_OK);
    EXPECT_EQ(image, states_[3]);
    Close();
  }
  EXPECT_EQ(vfs_.OpenHandles(), 0);
}

}  // namespace
}  // namespace pager_test
