// The sorter under failure: an I/O error at each I/O call in turn and a full
// disk on the temporary files (the fault VFS, no threads); write failures and
// a full disk with worker threads; allocation failure at every N with and
// without threads; and a sort far larger than its memory budget, which must
// stay within bounded memory. Each failing run must end with the code of the
// failure, and closing the sorter must remove its temporary files and give
// back every byte.
#include "test/support/fault_vfs.h"
#include "test/unit/vm/sorter_test_util.h"

namespace {

using sortertest::SorterTest;
using sortertest::SortOptions;

std::string bigEndian(uint64_t value, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; i--) {
    out[static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return out;
}

// A record of about 100 bytes: an 8-byte integer key and an 88-byte blob
// (serial type 12 + 2 x 88 = 188, a two-byte varint).
std::string hundredByteRecord(int64_t key, uint64_t fill) {
  std::string record("\x04\x06\x81\x3C", 4);
  record += bigEndian(static_cast<uint64_t>(key), 8);
  for (int i = 0; i < 11; i++) record += bigEndian(fill * 0x9E3779B97F4A7C15ULL + i, 8);
  return record;
}

class SorterFaults : public SorterTest {
 protected:
  void SetUp() override {
    SorterTest::SetUp();
    makeKeyInfo(1);
    // Enough fixed records for 20 runs of 4: a two-level merge tree.
    std::mt19937_64 rng(11);
    for (int i = 0; i < 80; i++) {
      records_.push_back(hundredByteRecord(static_cast<int64_t>(rng() % 30), i));
    }
    baselineBytes_ = zorbel3_memory_used();
    baselineCount_ = vmtest::liveAllocations();
  }

  SortOptions workload(int threads) {
    SortOptions options;
    options.threads = threads;
    options.maxPmaBytes = 4 * 120;  // four entries of 100 + 16 bytes, rounded to 8
    return options;
  }

  // Sorts the workload: the first error, or ZORBEL_OK with the output checked.
  int runWorkload(const SortOptions& options) {
    int rc = open(options);
    std::vector<std::string> out;
    if (rc == ZORBEL_OK) rc = sortAll(records_, &out);
    if (rc == ZORBEL_OK) {
      EXPECT_EQ(out.size(), records_.size());
      for (size_t i = 1; i < out.size(); i++)
        EXPECT_LE(out[i - 1].substr(4, 8), out[i].substr(4, 8));
    }
    zorbel3VdbeSorterClose(db_, sorter_);
    sorter_ = nullptr;
    return rc;
  }

  void expectMemoryBack() {
    EXPECT_EQ(zorbel3_memory_used(), baselineBytes_) << "memory not given back";
    EXPECT_EQ(vmtest::liveAllocations(), baselineCount_) << "allocations not given back";
  }

  std::vector<std::string> records_;
  zorbel3_int64 baselineBytes_ = 0;
  zorbel3_int64 baselineCount_ = 0;
};

TEST_F(SorterFaults, IoErrorAtEachCallGivesItsCodeAndRemovesTheFiles) {
  for (bool mmap : {false, true}) {
    zorbel::test::FaultVfs fault("sorter-faultvfs");
    fault.EnableMmap(mmap);
    SortOptions options = workload(0);
    options.vfs = fault.vfs();
    int n = 1;
    for (; n < 1000; n++) {
      SCOPED_TRACE(std::string(mmap ? "mapped" : "read") + ", failing I/O call " +
                   std::to_string(n));
      fault.FailAt(n);
      const int rc = runWorkload(options);
      const bool fired = fault.faultFired();
      const int injected = fault.firstInjected();
      fault.FailAt(0);
      EXPECT_EQ(fault.OpenHandles(), 0);
      EXPECT_EQ(fault.outstandingMaps(), 0);
      EXPECT_TRUE(fault.entries_.empty()) << "a temporary file was left behind";
      expectMemoryBack();
      if (!fired) {
        EXPECT_EQ(rc, ZORBEL_OK);
        break;
      }
      EXPECT_EQ(rc, injected);
    }
    // Mapped files are read without read calls, so that sweep is shorter.
    EXPECT_GT(n, mmap ? 20 : 40) << "the workload should make many I/O calls";
    EXPECT_LT(n, 1000) << "the workload never succeeded";
  }
}

TEST_F(SorterFaults, FullDiskGivesFullAndRemovesTheFiles) {
  zorbel::test::FaultVfs fault("sorter-faultvfs");
  SortOptions options = workload(0);
  options.vfs = fault.vfs();
  fault.ShortWrites(100);
  EXPECT_EQ(runWorkload(options), ZORBEL_FULL);
  EXPECT_EQ(fault.OpenHandles(), 0);
  EXPECT_TRUE(fault.entries_.empty());
}

TEST_F(SorterFaults, WriteFailuresWithWorkerThreads) {
  for (int threads : {1, 2, 4}) {
    for (int n : {1, 2, 3, 7, 15, 30, 60}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, write " + std::to_string(n));
      mapVfs_.FailWriteAt(n, ZORBEL_IOERR_WRITE);
      const int rc = runWorkload(workload(threads));
      mapVfs_.FailWriteAt(0, 0);
      // Later writes may not be reached when the workload needs fewer.
      if (mapVfs_.writes() >= n) {
        EXPECT_EQ(rc, ZORBEL_IOERR_WRITE);
      }
      EXPECT_EQ(mapVfs_.openFiles(), 0);
      expectMemoryBack();
    }
    mapVfs_.LimitDiskBytes(3000);
    EXPECT_EQ(runWorkload(workload(threads)), ZORBEL_FULL);
    mapVfs_.LimitDiskBytes(0);
    EXPECT_EQ(mapVfs_.openFiles(), 0);
  }
}

TEST_F(SorterFaults, AllocationFailureAtEveryN) {
  for (bool mmap : {false, true}) {
    SortOptions options = workload(0);
    options.mmap = mmap;
    int n = 1;
    for (; n < 5000; n++) {
      SCOPED_TRACE(std::string(mmap ? "mapped" : "read") + ", allocation " + std::to_string(n));
      zorbel::test::FailAllocationAt(n);
      const int rc = runWorkload(options);
      const int injected = zorbel::test::StopFailingAllocations();
      zorbel3OomClear(db_);
      EXPECT_EQ(mapVfs_.openFiles() + plainVfs_.openFiles(), 0);
      expectMemoryBack();
      if (injected == 0) {
        EXPECT_EQ(rc, ZORBEL_OK);
        break;
      }
      EXPECT_EQ(rc, ZORBEL_NOMEM);
    }
    EXPECT_GT(n, 50);
    EXPECT_LT(n, 5000);
  }
}

// With threads the failing allocation falls on whichever thread asks first;
// whatever it hits, the result is out of memory or success, and nothing leaks.
TEST_F(SorterFaults, AllocationFailureWithWorkerThreads) {
  int successes = 0;
  for (int n = 1; n < 400 && successes < 3; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    zorbel::test::FailAllocationAt(n);
    const int rc = runWorkload(workload(2));
    const int injected = zorbel::test::StopFailingAllocations();
    zorbel3OomClear(db_);
    EXPECT_EQ(mapVfs_.openFiles(), 0);
    expectMemoryBack();
    if (injected == 0) {
      EXPECT_EQ(rc, ZORBEL_OK);
      successes++;
    } else {
      EXPECT_EQ(rc, ZORBEL_NOMEM);
    }
  }
  EXPECT_GT(successes, 0);
}

// A record whose header claims more bytes than it has is reported when a
// comparison meets it, in memory and through runs, and nothing breaks.
TEST_F(SorterFaults, MalformedRecordIsReportedAsCorrupt) {
  std::vector<std::string> records = records_;
  records.insert(records.begin() + 40, std::string("\x7F\x06\x01", 3));
  records.insert(records.begin() + 10, std::string("\x02\x06\x01", 3));  // body cut short
  for (int budget : {0, 4 * 120}) {
    for (int threads : {0, 2}) {
      SCOPED_TRACE(std::to_string(budget) + " " + std::to_string(threads));
      SortOptions options;
      options.threads = threads;
      options.maxPmaBytes = budget;
      ASSERT_EQ(open(options), ZORBEL_OK);
      std::vector<std::string> out;
      EXPECT_EQ(sortAll(records, &out), ZORBEL_CORRUPT);
      zorbel3VdbeSorterClose(db_, sorter_);
      sorter_ = nullptr;
      EXPECT_EQ(mapVfs_.openFiles(), 0);
      expectMemoryBack();
    }
  }
}

// 16 MB through a 256 KiB budget: about 70 runs merged, with the engine's
// memory at its peak far below the data size.
TEST_F(SorterFaults, LargeSortStaysInBoundedMemory) {
  constexpr int kRecords = 160000;
  constexpr int kBudget = 256 * 1024;
  for (int threads : {0, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    SortOptions options;
    options.threads = threads;
    options.mmap = false;  // reads through page buffers, the larger footprint
    options.maxPmaBytes = kBudget;
    ASSERT_EQ(open(options), ZORBEL_OK);
    zorbel3_int64 current = 0;
    zorbel3_int64 peak = 0;
    ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_MEMORY_USED, &current, &peak, 1), ZORBEL_OK);
    const zorbel3_int64 before = current;

    std::mt19937_64 rng(77);
    uint64_t keySum = 0;
    for (int i = 0; i < kRecords; i++) {
      const int64_t key = static_cast<int64_t>(rng() >> 1);
      keySum += static_cast<uint64_t>(key);
      ASSERT_EQ(insert(hundredByteRecord(key, static_cast<uint64_t>(i))), ZORBEL_OK);
    }
    bool atEnd = false;
    ASSERT_EQ(zorbel3VdbeSorterRewind(sorter_, &atEnd), ZORBEL_OK);
    EXPECT_GT(runCount(), 60);
    vmtest::Cell row(db_);
    int count = 0;
    uint64_t sum = 0;
    std::string previous;
    while (!atEnd) {
      ASSERT_EQ(zorbel3VdbeSorterRowkey(sorter_, row.get()), ZORBEL_OK);
      std::string key(row->text + 4, 8);
      ASSERT_LE(previous, key);
      uint64_t value = 0;
      for (char byte : key) value = (value << 8) | static_cast<uint8_t>(byte);
      sum += value;
      previous = key;
      count++;
      ASSERT_EQ(zorbel3VdbeSorterNext(sorter_, &atEnd), ZORBEL_OK);
    }
    EXPECT_EQ(count, kRecords);
    EXPECT_EQ(sum, keySum);
    ASSERT_EQ(zorbel3_status64(ZORBEL_STATUS_MEMORY_USED, &current, &peak, 0), ZORBEL_OK);
    const int64_t used = peak - before;
    const int64_t data = int64_t{kRecords} * 100;
    EXPECT_LT(used, data / 8) << "peak " << used << " bytes for " << data << " bytes sorted";
    zorbel3VdbeSorterClose(db_, sorter_);
    sorter_ = nullptr;
  }
}

}  // namespace
