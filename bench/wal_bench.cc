// WAL commits on the real disk, side by side with the machine's raw cost of
// durability. Every benchmark works in a temporary directory (TMPDIR, else
// /tmp; point TMPDIR at the disk to measure):
//  - RawWriteFdatasync: the floor, a loop of (write 4 KiB, fdatasync), at the
//    end of a growing file (/1) and over the first 4 MiB of one (/0);
//  - WalCommit: a durable commit (synchronous FULL) of one small row change
//    in a B-tree of 4096-byte pages in WAL mode: one frame and one sync of the
//    log, with a passive checkpoint every 1000 commits as the default WAL hook
//    would run;
//  - RollbackCommit: the same change in DELETE journal mode, for comparison;
//  - WalPointRead and MappedPointRead: a read transaction and a point lookup
//    through the log's index, without and with memory-mapped reads.
// Run: ./dev bench Wal (or ./build/release/bench/bench_wal).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/paging/paging.h"

namespace {

void check(int rc) {
  if (rc != ZORBEL_OK) std::abort();
}

std::string tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zorbel_walbench_XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  return buffer.data();
}

void removeDir(const std::string& dir) {
  for (const char* name :
       {"/bench.db", "/bench.db-wal", "/bench.db-shm", "/bench.db-journal", "/raw"}) {
    unlink((dir + name).c_str());
  }
  rmdir(dir.c_str());
}

// The raw loop, appending to a growing file (range(0) = 1) or cycling over
// the first 4 MiB of it (0), as a log does once it restarts: there a sync
// has no file size to make durable.
void RawWriteFdatasync(benchmark::State& state) {
  const bool growing = state.range(0) != 0;
  const std::string dir = tempDir();
  const std::string path = dir + "/raw";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  std::vector<char> page(4096, 'w');
  const off_t cycle = off_t{4} << 20;
  if (!growing) {
    for (off_t at = 0; at < cycle; at += 4096) {
      if (pwrite(fd, page.data(), page.size(), at) != static_cast<ssize_t>(page.size())) {
        std::abort();
      }
    }
    if (fsync(fd) != 0) std::abort();
  }
  off_t offset = 0;
  for (auto _ : state) {
    if (pwrite(fd, page.data(), page.size(), offset) != static_cast<ssize_t>(page.size())) {
      std::abort();
    }
    if (fdatasync(fd) != 0) std::abort();
    offset += static_cast<off_t>(page.size());
    if (!growing && offset >= cycle) offset = 0;
  }
  close(fd);
  removeDir(dir);
}
BENCHMARK(RawWriteFdatasync)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// A database of 200 rows on the Unix VFS, in WAL or DELETE mode.
struct DiskDatabase {
  explicit DiskDatabase(bool wal, int64_t mmapLimit = 0) : dir(tempDir()) {
    check(zorbel3_initialize());
    check(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr));
    name = dir + "/bench.db";
    name.push_back('\0');
    check(zorbel3BtreeOpen(zorbel3_vfs_find("unix"), name.c_str(), db, &bt, 0,
                           ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB));
    check(zorbel3BtreeSetPageSize(bt, 4096, 0, false));
    zorbel3BtreeSetPagerFlags(bt, PAGER_SYNCHRONOUS_FULL | PAGER_CACHESPILL);
    if (mmapLimit > 0) zorbel3PagerSetMmapLimit(zorbel3BtreePager(bt), mmapLimit);
    cursorMemory.resize(static_cast<size_t>(zorbel3BtreeCursorSize()) / 8 + 1);
    cursor = reinterpret_cast<BtreeCursor*>(cursorMemory.data());
    check(zorbel3BtreeBeginTrans(bt, 1));
    check(zorbel3BtreeCreateTable(bt, &root, BTREE_INTKEY));
    openCursor(true);
    for (int64_t rowid = 1; rowid <= 200; rowid++) put(rowid, 0);
    zorbel3BtreeCloseCursor(cursor);
    if (wal) check(zorbel3BtreeSetVersion(bt, 2));
    check(zorbel3BtreeCommit(bt));
  }
  ~DiskDatabase() {
    check(zorbel3BtreeClose(bt));
    check(zorbel3_close(db));
    removeDir(dir);
  }
  void openCursor(bool write) {
    zorbel3BtreeCursorZero(cursor);
    check(zorbel3BtreeCursor(bt, root, write ? BTREE_WRCSR : 0, nullptr, cursor));
  }
  void put(int64_t rowid, int version) {
    uint8_t data[40];
    std::memset(data, version & 0xff, sizeof(data));
    InsertPayload payload{};
    payload.keyBytes = rowid;
    payload.data = data;
    payload.dataBytes = sizeof(data);
    check(zorbel3BtreeInsert(cursor, &payload, 0, 0));
  }
  // One transaction that overwrites one row.
  void commitOne(int64_t rowid, int version) {
    check(zorbel3BtreeBeginTrans(bt, 1));
    openCursor(true);
    put(rowid, version);
    zorbel3BtreeCloseCursor(cursor);
    check(zorbel3BtreeCommit(bt));
  }

  std::string dir;
  std::string name;
  zorbel3* db = nullptr;
  Btree* bt = nullptr;
  uint32_t root = 0;
  std::vector<uint64_t> cursorMemory;
  BtreeCursor* cursor = nullptr;
};

void WalCommit(benchmark::State& state) {
  DiskDatabase database(true);
  int version = 0;
  int sinceCheckpoint = 0;
  for (auto _ : state) {
    database.commitOne(1 + version % 200, version);
    version++;
    if (++sinceCheckpoint == 1000) {
      int rc = zorbel3BtreeCheckpoint(database.bt, ZORBEL_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (rc != ZORBEL_OK && rc != ZORBEL_BUSY) std::abort();
      sinceCheckpoint = 0;
    }
  }
}
BENCHMARK(WalCommit)->Unit(benchmark::kMicrosecond);

void RollbackCommit(benchmark::State& state) {
  DiskDatabase database(false);
  int version = 0;
  for (auto _ : state) {
    database.commitOne(1 + version % 200, version);
    version++;
  }
}
BENCHMARK(RollbackCommit)->Unit(benchmark::kMicrosecond);

void pointReads(benchmark::State& state, int64_t mmapLimit) {
  DiskDatabase database(true, mmapLimit);
  for (int i = 0; i < 50; i++) database.commitOne(1 + i * 4, i);  // pages in the log
  int64_t rowid = 1;
  for (auto _ : state) {
    check(zorbel3BtreeBeginTrans(database.bt, 0));
    database.openCursor(false);
    int result = 0;
    check(zorbel3BtreeMovetoUnpacked(database.cursor, nullptr, rowid, 0, &result));
    uint32_t amount = 0;
    benchmark::DoNotOptimize(zorbel3BtreeLocalPayload(database.cursor, &amount));
    zorbel3BtreeCloseCursor(database.cursor);
    check(zorbel3BtreeCommit(database.bt));
    rowid = rowid % 200 + 1;
  }
}

void WalPointRead(benchmark::State& state) { pointReads(state, 0); }
BENCHMARK(WalPointRead)->Unit(benchmark::kMicrosecond);

void MappedPointRead(benchmark::State& state) { pointReads(state, 1 << 26); }
BENCHMARK(MappedPointRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
