// The in-memory journal: chunking, sequential and repeated reads, truncation,
// spilling to a real file at the threshold with the same bytes read back, a
// spill that cannot open its file, allocation failures, and a seeded model
// test against a std::string.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test/unit/os/os_test_util.h"

namespace {

using ostest::TempDir;

// Two setups drive the journal. Tests of the purely in-memory form lay a file record over a zeroed
// byte vector and open and close it by hand, while tests that may spill use Journal, which owns
// the record and closes it when it goes out of scope. Both then go through the zorbel3Os calls and
// compare what comes back with bytes from pattern, whose fixed seeds make a failing run
// repeatable. Failures are injected by a scoped failing allocator or by the failOpens counter,
// armed only around the writes under test so that the checks afterwards run undisturbed.
constexpr int kJournalFlags = ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_SUBJOURNAL;

// A journal record big enough for either form, closed at the end.
class Journal {
 public:
  // The size is taken from the parameter, not from vfs_, because bytes_ is declared first and so
  // is initialized before it.
  explicit Journal(zorbel3_vfs* vfs = ostest::unixVfs())
      : bytes_(zorbel3JournalSize(vfs), 0), vfs_(vfs) {}
  // Runs even when a failed ASSERT leaves the test early. A TempDir or wrapped VFS must be
  // declared before the Journal so that it outlives this close.
  ~Journal() { zorbel3OsClose(get()); }
  // A copy would share one open file, and both destructors would close it.
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The pointer stays valid for the object's life because bytes_ is never resized.
  zorbel3_file* get() { return reinterpret_cast<zorbel3_file*>(bytes_.data()); }
  int open(const char* name, int threshold) {
    return zorbel3JournalOpen(vfs_, name, get(), kJournalFlags, threshold);
  }
  // Starts at -1 so that a call that fails without setting the size cannot pass for an empty
  // journal.
  int64_t size() {
    int64_t value = -1;
    EXPECT_EQ(ZORBEL_OK, zorbel3OsFileSize(get(), &value));
    return value;
  }
  // The '#' fill makes bytes that the read left untouched show up in the caller's comparison.
  std::string read(int64_t offset, int amount, int* rc = nullptr) {
    std::string buffer(amount, '#');
    int result = zorbel3OsRead(get(), buffer.data(), amount, offset);
    if (rc != nullptr) {
      *rc = result;
    } else {
      EXPECT_EQ(ZORBEL_OK, result);
    }
    return buffer;
  }
  // Writes at the size the journal reports now, so a failed append that left the size alone can be
  // repeated with the same bytes.
  int append(const std::string& bytes) {
    return zorbel3OsWrite(get(), bytes.data(), static_cast<int>(bytes.size()), size());
  }

 private:
  std::vector<char> bytes_;
  zorbel3_vfs* vfs_;
};

// The same length and seed give the same bytes, and a shorter pattern is a prefix of a longer one
// with the same seed.
std::string pattern(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST(MemJournal, PureJournalChunksReadsAndTruncates) {
  std::vector<char> record(zorbel3JournalSize(nullptr), 0);
  auto* file = reinterpret_cast<zorbel3_file*>(record.data());
  zorbel3MemJournalOpen(file);
  EXPECT_TRUE(zorbel3JournalIsInMemory(file));
  EXPECT_EQ(nullptr, file->pMethods->xLock);
  EXPECT_EQ(1, file->pMethods->iVersion);

  std::string data = pattern(5000, 1);
  // Writes of assorted sizes straddling the 1016-byte chunks.
  size_t at = 0;
  // The writes end at 1, 1016, 1017, 2033, 4033 and 5000. The second fills the first chunk
  // exactly, the third starts the next one, and the fourth crosses the boundary at 2032 by a
  // single byte.
  for (size_t step : {1u, 1015u, 1u, 1016u, 2000u, 967u}) {
    ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file, data.data() + at, static_cast<int>(step),
                                        static_cast<int64_t>(at)));
    at += step;
  }
  ASSERT_EQ(data.size(), at);
  int64_t size = 0;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileSize(file, &size));
  EXPECT_EQ(5000, size);

  // Consecutive reads continue from the read point; a second pass from 0
  // gives the same bytes.
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass);
    std::string back;
    // 500 does not divide 1016, so some reads cross a chunk: the third covers 1000 to 1499. The
    // second pass also has to jump back from 5000 to 0.
    for (int64_t offset = 0; offset < 5000; offset += 500) {
      std::string piece(500, '#');
      ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(file, piece.data(), 500, offset));
      back += piece;
    }
    EXPECT_EQ(data, back);
  }
  // Random-offset reads, including exact chunk boundaries.
  for (int64_t offset : {1015, 1016, 2032, 3, 4999, 1017}) {
    // 1015 is the last byte of the first chunk, 1016 and 2032 are the first bytes of the next two.
    // The order goes backwards at 3 and 1017, so a read point that only moves forward would fail.
    SCOPED_TRACE(offset);
    char byte = 0;
    ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(file, &byte, 1, offset));
    EXPECT_EQ(data[static_cast<size_t>(offset)], byte);
  }
  // Reading past the end zero-fills and says so.
  std::string tail(10, '#');
  // Only 5 of the 10 bytes exist at 4995; the other five must come back as zeros, not as the '#'
  // fill.
  EXPECT_EQ(ZORBEL_IOERR_SHORT_READ, zorbel3OsRead(file, tail.data(), 10, 4995));
  EXPECT_EQ(data.substr(4995) + std::string(5, '\0'), tail);

  // Truncation: only to 0.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsTruncate(file, 100));
  // The call for 100 returned ZORBEL_OK but dropped nothing, so success from truncate does not
  // mean the in-memory journal shrank.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileSize(file, &size));
  EXPECT_EQ(5000, size);
  ASSERT_EQ(ZORBEL_OK, zorbel3OsTruncate(file, 0));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileSize(file, &size));
  EXPECT_EQ(0, size);
  // Emptying does not close the journal; it takes writes from offset 0 again.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file, "new", 3, 0));
  char back[3];
  ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(file, back, 3, 0));
  EXPECT_EQ(0, memcmp(back, "new", 3));
  EXPECT_EQ(ZORBEL_OK, zorbel3OsSync(file, ZORBEL_SYNC_NORMAL));
  zorbel3OsClose(file);
  EXPECT_FALSE(zorbel3JournalIsInMemory(file));
}

TEST(MemJournal, WritesAwayFromTheEndAreHonoured) {
  std::vector<char> record(zorbel3JournalSize(nullptr), 0);
  auto* file = reinterpret_cast<zorbel3_file*>(record.data());
  zorbel3MemJournalOpen(file);
  ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file, "abcdef", 6, 0));
  // A gap past the end reads back as zeros; a rewrite inside stays in place.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file, "XY", 2, 2000));
  // Overwrites "bcd" and must not cut the journal off after the rewritten bytes: the size stays
  // 2000 + 2.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file, "123", 3, 1));
  int64_t size = 0;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileSize(file, &size));
  EXPECT_EQ(2002, size);
  std::string back(2002, '#');
  ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(file, back.data(), 2002, 0));
  // 6 bytes of text, zeros from 6 to 1999, then the 2 bytes at 2000.
  EXPECT_EQ("a123ef" + std::string(1994, '\0') + "XY", back);
  char byte;
  // A negative offset is refused with the I/O error of its direction.
  EXPECT_EQ(ZORBEL_IOERR_WRITE, zorbel3OsWrite(file, "z", 1, -1));
  EXPECT_EQ(ZORBEL_IOERR_READ, zorbel3OsRead(file, &byte, 1, -1));
  zorbel3OsClose(file);
}

TEST(MemJournal, ChunkAllocationCounts) {
  // 1016 bytes use one chunk; the 1017th byte allocates a second.
  std::vector<char> record(zorbel3JournalSize(nullptr), 0);
  auto* file = reinterpret_cast<zorbel3_file*>(record.data());
  zorbel3MemJournalOpen(file);
  std::string data = pattern(1017, 2);
  {
    // With 0 nothing fails here and the allocator just counts. It starts after the open, so only
    // allocations made by the writes are counted.
    ostest::FailingAllocator counting(0);
    ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file, data.data(), 1016, 0));
    EXPECT_EQ(1, ostest::FailingAllocator::calls());
    ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file, data.data() + 1016, 1, 1016));
    EXPECT_EQ(2, ostest::FailingAllocator::calls());
  }
  zorbel3OsClose(file);
}

TEST(MemJournal, OutOfMemoryKeepsEarlierBytes) {
  std::vector<char> record(zorbel3JournalSize(nullptr), 0);
  auto* file = reinterpret_cast<zorbel3_file*>(record.data());
  zorbel3MemJournalOpen(file);
  std::string data = pattern(3000, 3);
  int rc;
  {
    ostest::FailingAllocator failing(2);  // the second chunk fails
    rc = zorbel3OsWrite(file, data.data(), 3000, 0);
  }
  EXPECT_EQ(ZORBEL_IOERR_NOMEM, rc);
  int64_t size = 0;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileSize(file, &size));
  // A failed write may still grow this journal: the first chunk was filled before the second could
  // not be had. The retry below therefore starts at 1016 with the remaining 1984 bytes.
  EXPECT_EQ(1016, size);
  std::string back(1016, '#');
  ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(file, back.data(), 1016, 0));
  EXPECT_EQ(data.substr(0, 1016), back);
  // It goes on once memory is back.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file, data.data() + 1016, 1984, 1016));
  std::string all(3000, '#');
  ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(file, all.data(), 3000, 0));
  EXPECT_EQ(data, all);
  zorbel3OsClose(file);
}

TEST(MemJournal, SpillsAtTheThresholdWithTheSameBytes) {
  TempDir dir;
  std::string name = dir.file("stmt-journal");
  Journal journal;
  ASSERT_EQ(ZORBEL_OK, journal.open(name.c_str(), 65536));
  ASSERT_TRUE(zorbel3JournalIsInMemory(journal.get()));
  std::string data = pattern(65537, 4);
  // Exactly the threshold stays in memory.
  for (int64_t at = 0; at < 65536; at += 4096) {
    ASSERT_EQ(ZORBEL_OK, journal.append(data.substr(static_cast<size_t>(at), 4096)));
  }
  EXPECT_TRUE(zorbel3JournalIsInMemory(journal.get()));
  // Until the spill, no file exists under the name.
  EXPECT_NE(0, access(name.c_str(), F_OK));
  EXPECT_EQ(65536, journal.size());
  // The byte that would end at 65537 moves it to the real file.
  ASSERT_EQ(ZORBEL_OK, journal.append(data.substr(65536)));
  EXPECT_FALSE(zorbel3JournalIsInMemory(journal.get()));
  EXPECT_EQ(65537, journal.size());
  EXPECT_EQ(data, journal.read(0, 65537));
  // Reads the file by its path, which shows that the bytes reached it and not just the journal's
  // own view.
  EXPECT_EQ(data, ostest::readFile(name));
  // From now on it is an ordinary file.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsTruncate(journal.get(), 100));
  // The same call on an in-memory journal would have left the size alone.
  EXPECT_EQ(100, journal.size());
}

TEST(MemJournal, ThresholdZeroOpensTheFileAtOnce) {
  TempDir dir;
  std::string name = dir.file("direct");
  Journal journal;
  ASSERT_EQ(ZORBEL_OK, journal.open(name.c_str(), 0));
  EXPECT_FALSE(zorbel3JournalIsInMemory(journal.get()));
  // The file is there before anything has been written.
  EXPECT_EQ(0, access(name.c_str(), F_OK));
}

// A VFS over the Unix one whose open fails on demand.
int failOpens = 0;
// Each refused open uses up one count of failOpens, so a test sets exactly how many fail before
// opens work again. Others are forwarded with the real VFS as the argument, not the wrapper.
int failingOpen(zorbel3_vfs* vfs, const char* name, zorbel3_file* file, int flags, int* out) {
  if (failOpens > 0) {
    failOpens--;
    return ZORBEL_CANTOPEN;
  }
  zorbel3_vfs* real = ostest::unixVfs();
  static_cast<void>(vfs);
  return real->xOpen(real, name, file, flags, out);
}

TEST(MemJournal, SpillFailureKeepsTheJournalInMemory) {
  TempDir dir;
  std::string name = dir.file("spill");
  // A copy, so replacing xOpen leaves the shared Unix VFS untouched for other tests.
  zorbel3_vfs wrapped = *ostest::unixVfs();
  wrapped.zName = "failing-open";
  wrapped.pNext = nullptr;
  wrapped.xOpen = failingOpen;
  Journal journal(&wrapped);
  ASSERT_EQ(ZORBEL_OK, journal.open(name.c_str(), 1000));
  std::string data = pattern(1500, 5);
  ASSERT_EQ(ZORBEL_OK, journal.append(data.substr(0, 900)));
  // Armed just before the append that would end at 1500 and so pass the threshold of 1000.
  failOpens = 1;
  EXPECT_EQ(ZORBEL_CANTOPEN, journal.append(data.substr(900)));
  EXPECT_TRUE(zorbel3JournalIsInMemory(journal.get()));
  // None of the 600 refused bytes may remain, or the retry would land at the wrong offset.
  EXPECT_EQ(900, journal.size());
  EXPECT_EQ(data.substr(0, 900), journal.read(0, 900));
  // The next attempt spills.
  ASSERT_EQ(ZORBEL_OK, journal.append(data.substr(900)));
  EXPECT_FALSE(zorbel3JournalIsInMemory(journal.get()));
  EXPECT_EQ(data, journal.read(0, 1500));
}

// With no name the test has no path to look at, so it checks the bytes through the journal alone.
// The first 64 bytes just reach the threshold and the next 136 pass it.
TEST(MemJournal, SpillToATemporaryFile) {
  Journal journal;
  ASSERT_EQ(ZORBEL_OK, zorbel3JournalOpen(ostest::unixVfs(), nullptr, journal.get(),
                                          ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE |
                                              ZORBEL_OPEN_DELETEONCLOSE | ZORBEL_OPEN_EXCLUSIVE |
                                              ZORBEL_OPEN_SUBJOURNAL,
                                          64));
  std::string data = pattern(200, 6);
  ASSERT_EQ(ZORBEL_OK, journal.append(data.substr(0, 64)));
  ASSERT_EQ(ZORBEL_OK, journal.append(data.substr(64)));
  EXPECT_FALSE(zorbel3JournalIsInMemory(journal.get()));
  EXPECT_EQ(data, journal.read(0, 200));
}

TEST(MemJournal, AllocationFailuresDuringSpill) {
  // Each allocation of a write-and-spill workload fails in turn: the write
  // reports an error, and whatever was written before still reads back.
  TempDir dir;
  std::string data = pattern(3000, 7);
  // Ends at the first run in which no allocation was made to fail, since by then each one has had
  // its turn; 30 is just an upper bound.
  for (int failAt = 1; failAt < 30; failAt++) {
    SCOPED_TRACE(failAt);
    std::string name = dir.file("journal" + std::to_string(failAt));
    Journal journal;
    ASSERT_EQ(ZORBEL_OK, journal.open(name.c_str(), 2048));
    int64_t kept = 0;
    int rc = ZORBEL_OK;
    bool failed;
    {
      // Armed after the open, so the count covers only the appends. The fourth ends at 2000 and
      // stays in memory; the fifth would end at 2500, past 2048, and spills.
      ostest::FailingAllocator failing(failAt);
      for (int64_t at = 0; at < 3000 && rc == ZORBEL_OK; at += 500) {
        rc = journal.append(data.substr(static_cast<size_t>(at), 500));
        // Counts only appends that succeeded, so after a failure it is the size the journal must
        // still have.
        if (rc == ZORBEL_OK) kept = at + 500;
      }
      // Read while the allocator is still in scope; the checks below run after it has gone, so
      // their own allocations cannot fail.
      failed = ostest::FailingAllocator::failed();
    }
    if (rc != ZORBEL_OK) {
      EXPECT_TRUE(rc == ZORBEL_IOERR_NOMEM || rc == ZORBEL_NOMEM) << rc;
      EXPECT_EQ(kept, journal.size());
      EXPECT_EQ(data.substr(0, static_cast<size_t>(kept)), journal.read(0, static_cast<int>(kept)));
    } else {
      // Also reached when an allocation failed but the writes still succeeded; the data must then
      // be complete.
      EXPECT_EQ(data, journal.read(0, 3000));
    }
    if (!failed) break;
  }
}

TEST(MemJournal, ModelAgainstAString) {
  for (unsigned seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<char> record(zorbel3JournalSize(nullptr), 0);
    auto* file = reinterpret_cast<zorbel3_file*>(record.data());
    zorbel3MemJournalOpen(file);
    std::string model;
    for (int op = 0; op < 200; op++) {
      // 0 to 4 append, 5 rewrites, 6 to 8 read, and 9 truncates one time in four. While the model
      // is empty, 5 to 8 fall through to the truncation branch too.
      int kind = static_cast<int>(random() % 10);
      if (kind < 5) {
        // Sequential append, as callers do.
        std::string piece = pattern(random() % 3000 + 1, static_cast<unsigned>(random()));
        ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file, piece.data(), static_cast<int>(piece.size()),
                                            static_cast<int64_t>(model.size())));
        model += piece;
      } else if (kind < 6 && !model.empty()) {
        // Rewrite inside the data (a header updated in place).
        size_t at = random() % model.size();
        // The piece may run past the end: 30 bytes at 90 of 100 leave 120, and the model grows to
        // match.
        std::string piece = pattern(random() % 64 + 1, static_cast<unsigned>(random()));
        ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file, piece.data(), static_cast<int>(piece.size()),
                                            static_cast<int64_t>(at)));
        if (at + piece.size() > model.size()) model.resize(at + piece.size());
        model.replace(at, piece.size(), piece);
      } else if (kind < 9 && !model.empty()) {
        size_t at = random() % model.size();
        // At least 1 byte and never past the end, so each read must return ZORBEL_OK and not a
        // short read.
        size_t length = random() % (model.size() - at) + 1;
        std::string back(length, '#');
        ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(file, back.data(), static_cast<int>(length),
                                           static_cast<int64_t>(at)));
        ASSERT_EQ(model.substr(at, length), back);
      } else if (random() % 4 == 0) {
        ASSERT_EQ(ZORBEL_OK, zorbel3OsTruncate(file, 0));
        model.clear();
      }
      int64_t size = -1;
      ASSERT_EQ(ZORBEL_OK, zorbel3OsFileSize(file, &size));
      // Checked after every step, so a wrong size is caught at the operation that caused it.
      ASSERT_EQ(static_cast<int64_t>(model.size()), size);
    }
    zorbel3OsClose(file);
  }
}

}  // namespace
