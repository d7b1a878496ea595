// Key-value workloads on Zorbel's B-tree beside LMDB and RocksDB, one thread,
// 8-byte integer keys and 100-byte values, every answer checked:
//  - load_ordered, load_random: a million rows in key order and in a shuffled
//    order, one transaction (one write batch per 10,000 rows for RocksDB,
//    whose memtable is then flushed), made durable at the end;
//  - lookups: 100,000 random point lookups on the ordered database, after one
//    untimed pass that warms every cache;
//  - scan: a full ordered scan of it;
//  - txn_nosync, txn_sync: 10,000 transactions of one new row each on a fresh
//    database, without and with a sync per commit. Zorbel runs them in WAL
//    mode (a passive checkpoint every 1000 commits, as the default WAL hook
//    does) and in the default rollback-journal mode (DELETE).
// "disk" is a directory under TMPDIR (else /tmp); "memory" is Zorbel's
// in-memory database, LMDB on /dev/shm and RocksDB's in-memory environment.
// Zorbel is given a page cache and RocksDB a block cache that hold the whole
// database (LMDB reads through the map); RocksDB's files are compacted before
// the lookups, outside the timing.
//
// The table ends with each Zorbel time divided by LMDB's and by RocksDB's,
// all from this one run. The peers are benchmark-only dependencies: this
// program is built only when liblmdb-dev and librocksdb-dev are installed
// ("./dev bench" installs them when run as root).
//
// Run: ./dev bench kv (or ./build/release/bench/bench_kv). Options:
// --rows=N (default 1000000), --lookups=N (100000), --txns=N (10000),
// --repeat=N (3: every measurement is taken N times, the best one counts),
// --engines=LIST (a comma-separated subset of zorbel,lmdb,rocksdb, for
// profiles) and --benchmark_filter=REGEX to run only the workloads whose
// "kv/workload/medium" name matches (Zorbel's two journal modes on disk are
// "kv/txn_sync/disk wal" and "kv/txn_sync/disk delete", and so on).
#include <fcntl.h>
#include <lmdb.h>
#include <rocksdb/c.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/paging/paging.h"

namespace {

// Not a multiple of 8, so code that handles the value in 8-byte words has a short last word:
// twelve full words reach byte 96 and the thirteenth has room for 4 bytes.
constexpr int kValueBytes = 100;

// Ends the process through std::exit, which does not unwind the stack: stores alive at that moment
// are not destroyed, and their temporary directories stay on disk. Callers rely on it not
// returning and go on without an else branch.
[[noreturn]] void fail(const char* what, long long detail) {
  std::fprintf(stderr, "bench_kv: %s (%lld)\n", what, detail);
  std::exit(1);
}

// Accepts ZORBEL_OK alone. A call with another acceptable answer tests its code itself, as the
// checkpoint in smallTxns does with ZORBEL_BUSY.
void check(int rc, const char* what) {
  if (rc != ZORBEL_OK) fail(what, rc);
}

// Each step (adding a constant, xor with a right shift, multiplying by an odd number) can be
// undone modulo 2^64, so different inputs give different outputs. That makes the first word of a
// value, splitmix(key), unique to its key.
uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The value of key k: 100 bytes from a generator seeded by k. Its first 8
// bytes name the key, so a lookup checks that it found the right row; the
// last 8 feed a checksum of the whole scan.
struct Values {
  // Builds every value up front, so the timed code only copies bytes and does not generate them.
  // Keys count from 1 and key k starts at byte (k - 1) * 100; a million rows take 100 MB.
  explicit Values(uint64_t rows) : bytes(rows * kValueBytes) {
    for (uint64_t key = 1; key <= rows; key++) {
      uint8_t* out = &bytes[(key - 1) * kValueBytes];
      uint64_t state = key;
      for (int i = 0; i < kValueBytes; i += 8) {
        state = splitmix(state);
        // With i = 96 only min(8, 4) = 4 bytes are copied, which keeps the last word from running
        // into the next key's value or past the end of the vector.
        std::memcpy(out + i, &state, std::min(8, kValueBytes - i));
      }
    }
  }
  // The key must lie in 1..rows; nothing here checks it. The pointer stays good as long as the
  // Values object, whose vector is not resized after construction.
  const uint8_t* of(uint64_t key) const { return &bytes[(key - 1) * kValueBytes]; }
  uint64_t tag(uint64_t key) const {
    uint64_t head;
    // memcpy rather than a cast to uint64_t*, because values start at multiples of 100: key 2
    // begins at byte 100, which is not a multiple of 8.
    std::memcpy(&head, of(key), 8);
    return head;
  }
  uint64_t tail(uint64_t key) const {
    uint64_t last;
    // Bytes 92 to 99 of the value: the second half of the twelfth generated word and the 4 bytes
    // kept of the thirteenth.
    std::memcpy(&last, of(key) + kValueBytes - 8, 8);
    return last;
  }
  std::vector<uint8_t> bytes;
};

// Checks one answer: a value of 100 bytes that begins with the key's tag.
void checkValue(const Values& values, uint64_t key, const void* data, size_t size) {
  uint64_t head;
  // The size comes first, so the 8-byte read below stays inside the data the engine returned. The
  // comparison covers the length and the first 8 bytes, not the bytes between head and tail.
  if (size != kValueBytes) fail("wrong value size", static_cast<long long>(size));
  std::memcpy(&head, data, 8);
  if (head != values.tag(key)) fail("wrong value for key", static_cast<long long>(key));
}

// Most significant byte first, so that comparing keys byte by byte, the default order in LMDB and
// RocksDB, gives numeric order. With the low byte first, 256 (00 01 ...) would sort before 1 (01
// 00 ...) and the scans would report rows out of order.
void bigEndian(uint64_t key, char out[8]) {
  for (int i = 7; i >= 0; i--) {
    out[i] = static_cast<char>(key & 0xff);
    key >>= 8;
  }
}

// The inverse of bigEndian: each step moves the bytes read so far up by 8 bits and adds the next
// one below. It reads exactly 8 bytes.
uint64_t fromBigEndian(const void* bytes) {
  const auto* in = static_cast<const uint8_t*>(bytes);
  uint64_t key = 0;
  for (int i = 0; i < 8; i++) key = (key << 8) | in[i];
  return key;
}

// An unset or empty TMPDIR falls back to /tmp. Each call makes a new directory, so stores do not
// meet each other's files, and the caller has to remove it with removeTree.
std::string makeDir(bool memory) {
  const char* base = memory ? "/dev/shm" : std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  std::string pattern = std::string(base) + "/zorbel_kvbench_XXXXXX";
  // mkdtemp writes the chosen name over the XXXXXX, so it needs a writable, NUL-terminated copy of
  // the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) fail("cannot make a temporary directory", errno);
  return buffer.data();
}

void removeTree(const std::string& dir) {
  // The quotes keep a path that contains spaces one argument for the shell.
  std::string command = "rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0) fail("cannot remove a temporary directory", 0);
}

// What every workload runs against: one database of one engine.
class Store {
 public:
  // Virtual because the driver holds each engine's store as a unique_ptr<Store>, and it is the
  // derived destructor that closes the database and removes its directory.
  virtual ~Store() = default;
  // Stores all rows and returns when they are committed or flushed; the driver times the whole
  // call, so the cost of making them durable is part of the result.
  virtual void load(const std::vector<uint64_t>& keys, const Values& values) = 0;
  // Looks every key up and checks its value.
  virtual void lookups(const std::vector<uint64_t>& keys, const Values& values) = 0;
  // Scans in key order; returns the number of rows and the checksum of the
  // values' tails.
  virtual uint64_t scan(const Values& values, uint64_t* checksum) = 0;
  // One transaction per key, each inserting that key's row.
  virtual void smallTxns(const std::vector<uint64_t>& keys, const Values& values) = 0;
  // Work that readers of a loaded database would see done (RocksDB's
  // compaction), outside the timing.
  virtual void settle() {}
};

// ---------------------------------------------------------------------------
// Zorbel

enum class ZorbelMode { kRollback, kWal };

// Works on the B-tree layer directly, without SQL. Each workload follows the same order: begin a
// transaction, open the cursor on the table's root, do the work, close the cursor, commit. One
// block of cursor memory serves them all, so at most one cursor is open at a time.
class ZorbelStore final : public Store {
 public:
  ZorbelStore(bool memory, bool durable, ZorbelMode mode, uint64_t rows)
      : memory_(memory), durable_(durable), wal_(mode == ZorbelMode::kWal) {
    check(zorbel3_initialize(), "initialize");
    // This connection is in memory for disk runs too. It is there to be handed to
    // zorbel3BtreeOpen; the rows go into the separately opened bt_.
    check(zorbel3_open_v2(":memory:", &db_, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
          "open connection");
    if (memory_) {
      name_ = ":memory:";
    } else {
      dir_ = makeDir(false);
      name_ = dir_ + "/zorbel.db";
    }
    name_.push_back('\0');  // the empty list of URI parameters
    check(zorbel3BtreeOpen(zorbel3_vfs_find("unix"), name_.c_str(), db_, &bt_, 0,
                           ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB),
          "open B-tree");
    check(zorbel3BtreeSetPageSize(bt_, 4096, 0, false), "page size");
    // A cache that holds the whole database: about 130 bytes of page per row.
    const int64_t cacheKib = static_cast<int64_t>(rows) * 160 / 1024 + 4096;
    // The size is passed negated, as an amount in KiB. For 1,000,000 rows it is 156250 + 4096 =
    // 160346 KiB, and for a store of 10,000 transactions 1562 + 4096 = 5658 KiB.
    zorbel3BtreeSetCacheSize(bt_, -static_cast<int>(cacheKib));
    // The durable flag becomes the pager's synchronous level, which is the one difference between
    // a txn_sync and a txn_nosync store of the same mode.
    zorbel3BtreeSetPagerFlags(
        bt_, (durable_ ? PAGER_SYNCHRONOUS_FULL : PAGER_SYNCHRONOUS_OFF) | PAGER_CACHESPILL);
    // The cursor's size is known only at run time, so its memory is a vector of 8-byte words,
    // which also aligns it. Dividing by 8 and adding 1 rounds up: 300 bytes would give 38 words,
    // or 304 bytes.
    cursorMemory_.resize(static_cast<size_t>(zorbel3BtreeCursorSize()) / 8 + 1);
    cursor_ = reinterpret_cast<BtreeCursor*>(cursorMemory_.data());
    zorbel3BtreeCursorZero(cursor_);
    // The table is made and committed in a transaction of its own, before any timing starts; root_
    // then names it for all later cursors.
    check(zorbel3BtreeBeginTrans(bt_, 1), "begin");
    check(zorbel3BtreeCreateTable(bt_, &root_, BTREE_INTKEY), "create table");
    // Left out in memory, where there is no file to keep a log beside. smallTxns tests the same
    // pair of conditions before it checkpoints.
    if (wal_ && !memory_) check(zorbel3BtreeSetVersion(bt_, 2), "WAL mode");
    check(zorbel3BtreeCommit(bt_), "commit");
  }
  ~ZorbelStore() override {
    // Closed in the reverse order of opening: the cursor belongs to the B-tree and the B-tree was
    // opened with the connection. The directory goes last, once nothing has its files open.
    zorbel3BtreeCloseCursor(cursor_);
    check(zorbel3BtreeClose(bt_), "close B-tree");
    check(zorbel3_close(db_), "close connection");
    if (!dir_.empty()) removeTree(dir_);
  }

  void load(const std::vector<uint64_t>& keys, const Values& values) override {
    check(zorbel3BtreeBeginTrans(bt_, 1), "begin");
    openCursor(true);
    // Keys come in ascending or shuffled order through the same cursor and the same put, so the
    // two load workloads differ in nothing but the order of the keys.
    for (uint64_t key : keys) put(key, values);
    zorbel3BtreeCloseCursor(cursor_);
    check(zorbel3BtreeCommit(bt_), "commit");
  }

  void lookups(const std::vector<uint64_t>& keys, const Values& values) override {
    check(zorbel3BtreeBeginTrans(bt_, 0), "begin read");
    openCursor(false);
    for (uint64_t key : keys) {
      // Starts as "not found"; the seek sets it to 0 when the cursor stands exactly on the key,
      // and any other value means that there is no such row.
      int result = 1;
      check(zorbel3BtreeMovetoUnpacked(cursor_, nullptr, static_cast<int64_t>(key), 0, &result),
            "seek");
      if (result != 0) fail("key not found", static_cast<long long>(key));
      uint32_t amount = 0;
      // Gives the part of the row stored on the page itself, with its length in amount. A 100-byte
      // value on a 4096-byte page is expected to be there whole; if it were not, checkValue would
      // stop on the size.
      const void* data = zorbel3BtreeLocalPayload(cursor_, &amount);
      checkValue(values, key, data, amount);
    }
    zorbel3BtreeCloseCursor(cursor_);
    check(zorbel3BtreeCommit(bt_), "end read");
  }

  uint64_t scan(const Values& values, uint64_t* checksum) override {
    check(zorbel3BtreeBeginTrans(bt_, 0), "begin read");
    openCursor(false);
    uint64_t rows = 0;
    uint64_t sum = 0;
    int atEnd = 0;
    // On an empty table atEnd is set at once, the loop is skipped, and the result is 0 rows with
    // checksum 0.
    check(zorbel3BtreeMoveFirst(cursor_, &atEnd), "first");
    while (!atEnd) {
      const auto key = static_cast<uint64_t>(zorbel3BtreeRowKey(cursor_));
      uint32_t amount = 0;
      const void* data = zorbel3BtreeLocalPayload(cursor_, &amount);
      // Expects the keys 1, 2, 3 ... without gaps, which holds for the key lists the driver loads.
      // A missing, repeated or misplaced row therefore stops the scan at the first wrong key.
      if (key != rows + 1) fail("scan out of order at", static_cast<long long>(key));
      checkValue(values, key, data, amount);
      uint64_t last;
      // The tail is taken from what the engine returned, not from values, so that the checksum
      // says something about the stored bytes. The sum wraps modulo 2^64, as the expected one
      // does.
      std::memcpy(&last, static_cast<const uint8_t*>(data) + kValueBytes - 8, 8);
      sum += last;
      rows++;
      check(zorbel3BtreeNext(cursor_, &atEnd), "next");
    }
    zorbel3BtreeCloseCursor(cursor_);
    check(zorbel3BtreeCommit(bt_), "end read");
    *checksum = sum;
    return rows;
  }

  void smallTxns(const std::vector<uint64_t>& keys, const Values& values) override {
    int sinceCheckpoint = 0;
    for (uint64_t key : keys) {
      check(zorbel3BtreeBeginTrans(bt_, 1), "begin");
      openCursor(true);
      put(key, values);
      zorbel3BtreeCloseCursor(cursor_);
      check(zorbel3BtreeCommit(bt_), "commit");
      // Runs after the commit, with no transaction open, and inside the timed call. 10,000
      // transactions therefore pay for ten checkpoints.
      if (wal_ && !memory_ && ++sinceCheckpoint == 1000) {
        int rc = zorbel3BtreeCheckpoint(bt_, ZORBEL_CHECKPOINT_PASSIVE, nullptr, nullptr);
        // Busy is not a failure here: the rows are already committed, and another attempt follows
        // after the next 1000 commits.
        if (rc != ZORBEL_OK && rc != ZORBEL_BUSY) fail("checkpoint", rc);
        sinceCheckpoint = 0;
      }
    }
  }

 private:
  // Needs an open transaction, a write transaction when write is true. The caller closes the
  // cursor before it commits.
  void openCursor(bool write) {
    zorbel3BtreeCursorZero(cursor_);
    check(zorbel3BtreeCursor(bt_, root_, write ? BTREE_WRCSR : 0, nullptr, cursor_), "cursor");
  }
  void put(uint64_t key, const Values& values) {
    // In an integer-key table the key itself travels in keyBytes, and the record in data and
    // dataBytes. The cursor must have been opened for writing.
    InsertPayload payload{};
    payload.keyBytes = static_cast<int64_t>(key);
    payload.data = values.of(key);
    payload.dataBytes = kValueBytes;
    check(zorbel3BtreeInsert(cursor_, &payload, 0, 0), "insert");
  }

  bool memory_;
  bool durable_;
  bool wal_;
  std::string dir_;
  std::string name_;
  zorbel3* db_ = nullptr;
  Btree* bt_ = nullptr;
  uint32_t root_ = 0;
  // cursor_ points into this vector, so it must not be resized after the constructor has set the
  // pointer.
  std::vector<uint64_t> cursorMemory_;
  BtreeCursor* cursor_ = nullptr;
};

// ---------------------------------------------------------------------------
// LMDB

void lmdbCheck(int rc, const char* what) {
  // Treats MDB_NOTFOUND as an error like any other, which is right for a lookup of a loaded key;
  // the scan, where it marks the end, tests for it first.
  if (rc != MDB_SUCCESS) {
    std::fprintf(stderr, "bench_kv: lmdb %s: %s\n", what, mdb_strerror(rc));
    std::exit(1);
  }
}

// The medium is decided by the directory alone: in memory runs the same files lie on /dev/shm.
// Keys are stored big-endian because the database is opened without flags and so compares them as
// bytes.
class LmdbStore final : public Store {
 public:
  LmdbStore(bool memory, bool durable) : dir_(makeDir(memory)) {
    lmdbCheck(mdb_env_create(&env_), "env");
    // The map size is the upper limit of the database, here 8 GiB; a load that outgrows it fails
    // with an error from LMDB. The size_t matters, since 8 << 30 does not fit in an int.
    lmdbCheck(mdb_env_set_mapsize(env_, size_t{8} << 30), "map size");
    // Without durability neither the data nor the meta page is flushed at a commit; with flags 0
    // every commit waits for both.
    unsigned flags = durable ? 0 : MDB_NOSYNC | MDB_NOMETASYNC;
    lmdbCheck(mdb_env_open(env_, dir_.c_str(), flags, 0644), "open");
    MDB_txn* txn = nullptr;
    lmdbCheck(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    // The handle becomes usable by later transactions once the one that opened it has committed,
    // which is why this short transaction exists.
    lmdbCheck(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi");
    lmdbCheck(mdb_txn_commit(txn), "commit");
  }
  ~LmdbStore() override {
    mdb_env_close(env_);
    removeTree(dir_);
  }

  void load(const std::vector<uint64_t>& keys, const Values& values) override {
    MDB_txn* txn = nullptr;
    lmdbCheck(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    for (uint64_t key : keys) put(txn, key, values);
    lmdbCheck(mdb_txn_commit(txn), "commit");
  }

  void lookups(const std::vector<uint64_t>& keys, const Values& values) override {
    MDB_txn* txn = nullptr;
    lmdbCheck(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "begin read");
    for (uint64_t key : keys) {
      char bytes[8];
      bigEndian(key, bytes);
      MDB_val k{8, bytes};
      MDB_val v{};
      // v points into the memory map and not to a copy, so the value has to be checked before the
      // transaction ends.
      lmdbCheck(mdb_get(txn, dbi_, &k, &v), "get");
      checkValue(values, key, v.mv_data, v.mv_size);
    }
    // A read-only transaction has nothing to commit; aborting it releases its reader slot and its
    // snapshot.
    mdb_txn_abort(txn);
  }

  uint64_t scan(const Values& values, uint64_t* checksum) override {
    MDB_txn* txn = nullptr;
    lmdbCheck(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "begin read");
    MDB_cursor* cursor = nullptr;
    lmdbCheck(mdb_cursor_open(txn, dbi_, &cursor), "cursor");
    MDB_val k{};
    MDB_val v{};
    uint64_t rows = 0;
    uint64_t sum = 0;
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    while (rc == MDB_SUCCESS) {
      const uint64_t key = fromBigEndian(k.mv_data);
      if (key != rows + 1) fail("scan out of order at", static_cast<long long>(key));
      checkValue(values, key, v.mv_data, v.mv_size);
      uint64_t last;
      std::memcpy(&last, static_cast<const uint8_t*>(v.mv_data) + kValueBytes - 8, 8);
      sum += last;
      rows++;
      rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    }
    // The loop stops on any code but success. MDB_NOTFOUND is the normal end, or an empty
    // database; anything else must not pass for a complete scan.
    if (rc != MDB_NOTFOUND) lmdbCheck(rc, "next");
    // A cursor of a read-only transaction is not freed with the transaction and has to be closed
    // explicitly.
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    *checksum = sum;
    return rows;
  }

  void smallTxns(const std::vector<uint64_t>& keys, const Values& values) override {
    for (uint64_t key : keys) {
      MDB_txn* txn = nullptr;
      lmdbCheck(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
      put(txn, key, values);
      lmdbCheck(mdb_txn_commit(txn), "commit");
    }
  }

 private:
  void put(MDB_txn* txn, uint64_t key, const Values& values) {
    char bytes[8];
    bigEndian(key, bytes);
    MDB_val k{8, bytes};
    // MDB_val has no const form, hence the cast. mdb_put with flags 0 only reads these bytes.
    MDB_val v{kValueBytes, const_cast<uint8_t*>(values.of(key))};
    lmdbCheck(mdb_put(txn, dbi_, &k, &v, 0), "put");
  }

  std::string dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// ---------------------------------------------------------------------------
// RocksDB

void rocksCheck(char* error, const char* what) {
  // The C API sets the pointer on failure and leaves it alone on success, so callers must start it
  // at nullptr. The message is not freed because the process ends here.
  if (error != nullptr) {
    std::fprintf(stderr, "bench_kv: rocksdb %s: %s\n", what, error);
    std::exit(1);
  }
}

class RocksStore final : public Store {
 public:
  // The directory is made on disk in memory runs too: there it provides a unique name, and the
  // database files live in the in-memory environment set below.
  RocksStore(bool memory, bool durable, uint64_t rows) : dir_(makeDir(false)) {
    options_ = rocksdb_options_create();
    rocksdb_options_set_create_if_missing(options_, 1);
    if (memory) {
      env_ = rocksdb_create_mem_env();
      rocksdb_options_set_env(options_, env_);
    }
    // For 1,000,000 rows this is 200,000,000 + 67,108,864 bytes, about 267 MB for some 108 MB of
    // keys and values, so blocks read once can stay cached.
    cache_ = rocksdb_cache_create_lru(rows * 200 + (size_t{64} << 20));
    table_ = rocksdb_block_based_options_create();
    rocksdb_block_based_options_set_block_cache(table_, cache_);
    rocksdb_options_set_block_based_table_factory(options_, table_);
    char* error = nullptr;
    db_ = rocksdb_open(options_, dir_.c_str(), &error);
    rocksCheck(error, "open");
    write_ = rocksdb_writeoptions_create();
    // With sync off a put still goes to the write-ahead log but does not wait for it to reach the
    // disk. load uses write options of its own and is not affected by this.
    rocksdb_writeoptions_set_sync(write_, durable ? 1 : 0);
    read_ = rocksdb_readoptions_create();
  }
  ~RocksStore() override {
    // The database is closed before the options, cache and environment it uses are released; the
    // environment in particular must outlive it.
    rocksdb_close(db_);
    rocksdb_readoptions_destroy(read_);
    rocksdb_writeoptions_destroy(write_);
    rocksdb_block_based_options_destroy(table_);
    rocksdb_cache_destroy(cache_);
    rocksdb_options_destroy(options_);
    if (env_ != nullptr) rocksdb_env_destroy(env_);
    removeTree(dir_);
  }

  void load(const std::vector<uint64_t>& keys, const Values& values) override {
    rocksdb_writeoptions_t* bulk = rocksdb_writeoptions_create();
    // Skipping the log spares the bulk load from writing every row twice. In exchange nothing is
    // durable until the flush at the end has succeeded.
    rocksdb_writeoptions_disable_WAL(bulk, 1);
    rocksdb_writebatch_t* batch = rocksdb_writebatch_create();
    char* error = nullptr;
    size_t inBatch = 0;
    for (uint64_t key : keys) {
      char bytes[8];
      bigEndian(key, bytes);
      // The batch copies key and value, so the local key buffer may be reused for the next row.
      rocksdb_writebatch_put(batch, bytes, 8, reinterpret_cast<const char*>(values.of(key)),
                             kValueBytes);
      if (++inBatch == 10000) {
        rocksdb_write(db_, bulk, batch, &error);
        rocksCheck(error, "write");
        rocksdb_writebatch_clear(batch);
        inBatch = 0;
      }
    }
    // Writes what the loop left over: with 25,000 keys two batches go out above and 5,000 rows
    // here. When the count is a multiple of 10,000 the batch is empty and the write adds nothing.
    rocksdb_write(db_, bulk, batch, &error);
    rocksCheck(error, "write");
    rocksdb_writebatch_destroy(batch);
    rocksdb_writeoptions_destroy(bulk);
    // Without the log, the rows are durable once the memtable is flushed.
    rocksdb_flushoptions_t* flush = rocksdb_flushoptions_create();
    // Makes the flush block until it is finished, so that the timed load includes it and the rows
    // are in table files on return.
    rocksdb_flushoptions_set_wait(flush, 1);
    rocksdb_flush(db_, flush, &error);
    rocksCheck(error, "flush");
    rocksdb_flushoptions_destroy(flush);
  }

  // Null for both ends means the whole key range.
  void settle() override { rocksdb_compact_range(db_, nullptr, 0, nullptr, 0); }

  void lookups(const std::vector<uint64_t>& keys, const Values& values) override {
    for (uint64_t key : keys) {
      char bytes[8];
      bigEndian(key, bytes);
      char* error = nullptr;
      // A pinned read lends the value from the engine's memory without copying it. It stays valid
      // until the slice is destroyed, so the check comes first. A null result without an error
      // means that the key is absent.
      rocksdb_pinnableslice_t* value = rocksdb_get_pinned(db_, read_, bytes, 8, &error);
      rocksCheck(error, "get");
      if (value == nullptr) fail("key not found", static_cast<long long>(key));
      size_t size = 0;
      const char* data = rocksdb_pinnableslice_value(value, &size);
      checkValue(values, key, data, size);
      rocksdb_pinnableslice_destroy(value);
    }
  }

  uint64_t scan(const Values& values, uint64_t* checksum) override {
    rocksdb_iterator_t* it = rocksdb_create_iterator(db_, read_);
    uint64_t rows = 0;
    uint64_t sum = 0;
    for (rocksdb_iter_seek_to_first(it); rocksdb_iter_valid(it); rocksdb_iter_next(it)) {
      size_t keySize = 0;
      size_t valueSize = 0;
      // Key and value belong to the iterator and are valid until it moves, so each row is checked
      // and summed before the next step.
      const char* k = rocksdb_iter_key(it, &keySize);
      const char* v = rocksdb_iter_value(it, &valueSize);
      const uint64_t key = fromBigEndian(k);
      if (keySize != 8 || key != rows + 1)
        fail("scan out of order at", static_cast<long long>(key));
      checkValue(values, key, v, valueSize);
      uint64_t last;
      std::memcpy(&last, v + kValueBytes - 8, 8);
      sum += last;
      rows++;
    }
    char* error = nullptr;
    // The iterator also becomes invalid when a read fails, so the end of the loop alone does not
    // prove that the scan was complete.
    rocksdb_iter_get_error(it, &error);
    rocksCheck(error, "iterate");
    rocksdb_iter_destroy(it);
    *checksum = sum;
    return rows;
  }

  void smallTxns(const std::vector<uint64_t>& keys, const Values& values) override {
    for (uint64_t key : keys) {
      char bytes[8];
      bigEndian(key, bytes);
      char* error = nullptr;
      // A single put is atomic and serves as the whole transaction; write_ decides whether it
      // waits for a sync.
      rocksdb_put(db_, write_, bytes, 8, reinterpret_cast<const char*>(values.of(key)), kValueBytes,
                  &error);
      rocksCheck(error, "put");
    }
  }

 private:
  std::string dir_;
  rocksdb_options_t* options_ = nullptr;
  rocksdb_env_t* env_ = nullptr;
  rocksdb_cache_t* cache_ = nullptr;
  rocksdb_block_based_table_options_t* table_ = nullptr;
  rocksdb_t* db_ = nullptr;
  rocksdb_writeoptions_t* write_ = nullptr;
  rocksdb_readoptions_t* read_ = nullptr;
};

// ---------------------------------------------------------------------------
// The driver

struct Config {
  // The numbers must be positive: rows is used as a modulus and the operation counts as divisors.
  // count refuses 0 on the command line.
  uint64_t rows = 1000000;
  uint64_t lookups = 100000;
  uint64_t txns = 10000;
  // Empty runs every workload.
  std::string filter;
  std::string engines = "zorbel,lmdb,rocksdb";  // which engines run (for profiles)
  int repeat = 3;  // each measurement is taken this many times; the best counts
};

// The steady clock does not jump when the system time is changed. The call through std::function
// happens once per measurement, not once per operation, so its cost does not show.
double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One line of the table: a workload on one medium, with each engine's time.
struct Row {
  // A time left at 0 means that the engine was not run. Dividing a time by operations gives the
  // figure printed.
  std::string name;
  std::string zorbelVariant;  // which Zorbel configuration the Zorbel time is of
  double zorbel = 0;
  double lmdb = 0;
  double rocks = 0;
  uint64_t operations = 0;
};

// Zorbel appears twice because its journal mode is fixed when a store is made. Both values count
// as "zorbel" in the engine list and share one time in a Row.
enum class Engine { kZorbel, kZorbelWal, kLmdb, kRocks };

// Every call gives a new, empty database, which is destroyed with the returned pointer. rows only
// sizes the caches and should be the number of rows the caller is going to insert.
std::unique_ptr<Store> makeStore(Engine engine, bool memory, bool durable, uint64_t rows) {
  switch (engine) {
    case Engine::kZorbel:
      return std::make_unique<ZorbelStore>(memory, durable, ZorbelMode::kRollback, rows);
    case Engine::kZorbelWal:
      return std::make_unique<ZorbelStore>(memory, durable, ZorbelMode::kWal, rows);
    case Engine::kLmdb:
      return std::make_unique<LmdbStore>(memory, durable);
    case Engine::kRocks:
      return std::make_unique<RocksStore>(memory, durable, rows);
  }
  // Reached only by a value outside the enumeration, as every enumerator returns above.
  return nullptr;
}

// Prepares all keys and values once, runs every engine on the same data, collects a Row per
// workload and prints the table at the end. Each measurement is followed or preceded by a check of
// the contents, so a fast but wrong result ends the run instead of being reported.
class Driver {
 public:
  // Values must cover the larger of the two counts, because the transaction keys also start at 1:
  // with --rows=100 and 10,000 transactions, 10,000 values are needed.
  explicit Driver(const Config& config)
      : config_(config), values_(std::max(config.rows, config.txns)), filter_(config.filter) {
    ordered_.resize(config.rows);
    for (uint64_t i = 0; i < config.rows; i++) ordered_[i] = i + 1;
    shuffled_ = ordered_;
    // Fixed seeds here and for the probes give every engine and every round the same sequence.
    std::shuffle(shuffled_.begin(), shuffled_.end(), std::mt19937_64(42));
    std::mt19937_64 rng(7);
    probes_.resize(config.lookups);
    // The remainder plus 1 lies in 1..rows, so every probe finds a row. Keys can repeat among the
    // probes.
    for (auto& key : probes_) key = rng() % config.rows + 1;
    txnKeys_.resize(config.txns);
    for (uint64_t i = 0; i < config.txns; i++) txnKeys_[i] = i + 1;
    // Addition modulo 2^64 does not depend on order, so this one sum fits the ordered and the
    // shuffled load alike.
    for (uint64_t key = 1; key <= config.rows; key++) expectedSum_ += values_.tail(key);
  }

  void run() {
    for (bool memory : {false, true}) {
      const char* medium = memory ? "memory" : "disk";
      loads(medium, memory);
      smallTxns(medium, memory, false);
      // Synced commits are measured on disk only, since in memory there is no disk to wait for.
      if (!memory) smallTxns(medium, memory, true);
    }
    print();
  }

 private:
  bool runs(Engine engine) const {
    const char* name = engine == Engine::kLmdb    ? "lmdb"
                       : engine == Engine::kRocks ? "rocksdb"
                                                  : "zorbel";
    // A plain search for the name within the list, so the order of the engines and the separators
    // between them do not matter.
    return config_.engines.find(name) != std::string::npos;
  }

  bool wanted(const std::string& name) const {
    // Searches anywhere in the name: "scan" selects kv/scan/disk and kv/scan/memory, while
    // "scan/disk$" selects the first alone.
    return config_.filter.empty() || std::regex_search("kv/" + name, filter_);
  }

  // The two loads, and the lookups and the scan on the ordered database.
  void loads(const char* medium, bool memory) {
    const std::string suffix = std::string("/") + medium;
    const bool ordered = wanted("load_ordered" + suffix);
    const bool random = wanted("load_random" + suffix);
    const bool lookups = wanted("lookups" + suffix);
    const bool scan = wanted("scan" + suffix);
    Row loadOrdered{"load_ordered" + suffix, "", 0, 0, 0, config_.rows};
    Row loadRandom{"load_random" + suffix, "", 0, 0, 0, config_.rows};
    Row lookupRow{"lookups" + suffix, "", 0, 0, 0, config_.lookups};
    Row scanRow{"scan" + suffix, "", 0, 0, 0, config_.rows};
    // Zorbel takes part in its rollback mode only; the WAL variant is measured in smallTxns.
    for (Engine engine : {Engine::kZorbel, Engine::kLmdb, Engine::kRocks}) {
      if (!runs(engine)) continue;
      for (int round = 0; round < config_.repeat; round++) {
        // Lookups and the scan need a loaded database, so the ordered load runs when any of the
        // three is wanted. Its time is then taken as well, but its row is added below only if it
        // was asked for.
        if (ordered || lookups || scan) {
          auto store = makeStore(engine, memory, true, config_.rows);
          const double load = seconds([&] { store->load(ordered_, values_); });
          store->settle();
          uint64_t sum = 0;
          // This untimed scan does two jobs: it verifies the load, and it is the pass that warms
          // the caches for the timed work after it.
          if (store->scan(values_, &sum) != config_.rows || sum != expectedSum_) {
            fail("the loaded database is not what was loaded", 0);
          }
          const double look = lookups ? seconds([&] { store->lookups(probes_, values_); }) : 0;
          // Preset to the expected count, with sum still holding the first scan's result, so that
          // the check below also passes when the timed scan is skipped.
          uint64_t rows = config_.rows;
          const double full = scan ? seconds([&] { rows = store->scan(values_, &sum); }) : 0;
          if (rows != config_.rows || sum != expectedSum_) fail("scan checksum", 0);
          best(loadOrdered, engine, round, load);
          best(lookupRow, engine, round, look);
          best(scanRow, engine, round, full);
        }
        if (random) {
          // The ordered store went out of scope with its block, so its files and caches are gone
          // before this load is timed.
          auto store = makeStore(engine, memory, true, config_.rows);
          const double load = seconds([&] { store->load(shuffled_, values_); });
          uint64_t sum = 0;
          if (store->scan(values_, &sum) != config_.rows || sum != expectedSum_) {
            fail("the randomly loaded database is not what was loaded", 0);
          }
          best(loadRandom, engine, round, load);
        }
      }
    }
    if (ordered) rows_.push_back(loadOrdered);
    if (random) rows_.push_back(loadRandom);
    if (lookups) rows_.push_back(lookupRow);
    if (scan) rows_.push_back(scanRow);
  }

  void smallTxns(const char* medium, bool memory, bool durable) {
    const std::string name = std::string(durable ? "txn_sync/" : "txn_nosync/") + medium;
    // The disk names carry the journal mode, as in "txn_sync/disk wal". In memory there is one
    // Zorbel row, without a suffix.
    const bool wal = !memory && wanted(name + " wal");
    const bool rollback = memory ? wanted(name) : wanted(name + " delete");
    if (!wal && !rollback) return;
    const uint64_t count = config_.txns;
    // Returns the fastest round in seconds, or 0 for an engine that was not selected.
    auto timeOne = [&](Engine engine) {
      double fastest = 0;
      if (!runs(engine)) return fastest;
      for (int round = 0; round < config_.repeat; round++) {
        // A new store for each round, because every round inserts the same keys 1..count and must
        // start from an empty table. Making and destroying it lies outside the timing.
        auto store = makeStore(engine, memory, durable, count);
        const double time = seconds([&] { store->smallTxns(txnKeys_, values_); });
        uint64_t sum = 0;
        uint64_t expected = 0;
        for (uint64_t key : txnKeys_) expected += values_.tail(key);
        // Counts and sums what the transactions left behind; a commit that lost a row, or stored a
        // wrong tail, ends the run.
        if (store->scan(values_, &sum) != count || sum != expected) {
          fail("small transactions lost rows", 0);
        }
        if (round == 0 || time < fastest) fastest = time;
      }
      return fastest;
    };
    // The peers are timed once and their times used in both Zorbel rows, so the WAL and DELETE
    // lines are compared with the same figures.
    const double lmdb = timeOne(Engine::kLmdb);
    const double rocks = timeOne(Engine::kRocks);
    if (memory) {
      rows_.push_back({name, "", timeOne(Engine::kZorbel), lmdb, rocks, count});
      return;
    }
    if (wal) {
      rows_.push_back({name + " wal", "WAL", timeOne(Engine::kZorbelWal), lmdb, rocks, count});
    }
    if (rollback) {
      rows_.push_back({name + " delete", "DELETE", timeOne(Engine::kZorbel), lmdb, rocks, count});
    }
  }

  // Keeps the fastest of the rounds.
  static void best(Row& row, Engine engine, int round, double time) {
    double& kept = slot(row, engine);
    // The first round must replace the initial 0, as no measured time would be below it.
    if (round == 0 || time < kept) kept = time;
  }

  // Returns a reference into row, so that best can read and overwrite the time in place.
  static double& slot(Row& row, Engine engine) {
    switch (engine) {
      case Engine::kZorbel:
      case Engine::kZorbelWal:
        return row.zorbel;
      case Engine::kLmdb:
        return row.lmdb;
      case Engine::kRocks:
        return row.rocks;
    }
    return row.zorbel;
  }

  static std::string perOp(double secondsTaken, uint64_t operations) {
    char text[32];
    // For example 2.5 s over 1,000,000 rows is 2500 and prints as "2500 ns"; 0.5 s over 10,000
    // transactions is 50,000 and prints as "50.0 us".
    const double nanos = secondsTaken * 1e9 / static_cast<double>(operations);
    if (nanos >= 10000) {
      std::snprintf(text, sizeof(text), "%.1f us", nanos / 1000);
    } else {
      std::snprintf(text, sizeof(text), "%.0f ns", nanos);
    }
    return text;
  }

  void print() const {
    std::printf("rows %" PRIu64 ", lookups %" PRIu64 ", transactions %" PRIu64
                "; time per operation (the best of %d rounds), and Zorbel's time divided by "
                "each peer's\n\n",
                config_.rows, config_.lookups, config_.txns, config_.repeat);
    std::printf("| %-22s | %10s | %10s | %10s | %8s | %8s |\n", "workload", "Zorbel", "LMDB",
                "RocksDB", "/ LMDB", "/ RocksDB");
    // Each run of dashes is the column's width plus the two spaces around it. The last is 11
    // because "/ RocksDB" has 9 characters, one more than its %8s, and the figures below it match
    // with %8.2f and an x.
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(24, '-').c_str(), std::string(12, '-').c_str(),
                std::string(12, '-').c_str(), std::string(12, '-').c_str(),
                std::string(10, '-').c_str(), std::string(11, '-').c_str());
    for (const Row& row : rows_) {
      // A ratio below 1 means that Zorbel was faster. The divisions are in floating point, so an
      // engine that was not run shows "0 ns" and a ratio of inf or nan instead of stopping the
      // program.
      std::printf("| %-22s | %10s | %10s | %10s | %7.2fx | %8.2fx |\n", row.name.c_str(),
                  perOp(row.zorbel, row.operations).c_str(),
                  perOp(row.lmdb, row.operations).c_str(), perOp(row.rocks, row.operations).c_str(),
                  row.zorbel / row.lmdb, row.zorbel / row.rocks);
    }
    std::fflush(stdout);
  }

  // Members are initialized in the order declared here, whatever the order in the constructor's
  // list.
  Config config_;
  Values values_;
  std::regex filter_;
  std::vector<uint64_t> ordered_;
  std::vector<uint64_t> shuffled_;
  std::vector<uint64_t> probes_;
  std::vector<uint64_t> txnKeys_;
  uint64_t expectedSum_ = 0;
  std::vector<Row> rows_;
};

bool option(const char* arg, const char* name, std::string* value) {
  const size_t length = std::strlen(name);
  // Requires the '=' directly after the name, so "--rowsize=5" is not taken for --rows. When the
  // first length characters match, arg[length] is at worst the terminating NUL and may be read.
  // "--rows=" matches with an empty value.
  if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
  *value = arg + length + 1;
  return true;
}

uint64_t count(const std::string& text, const char* name) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // end stops at the first character that is not part of the number, so "10k" and "1e6" are
  // refused rather than read as 10 and 1.
  if (text.empty() || *end != '\0' || value == 0) {
    std::fprintf(stderr, "bench_kv: %s needs a positive whole number\n", name);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; i++) {
    std::string value;
    if (option(argv[i], "--rows", &value)) {
      config.rows = count(value, "--rows");
    } else if (option(argv[i], "--lookups", &value)) {
      config.lookups = count(value, "--lookups");
    } else if (option(argv[i], "--txns", &value)) {
      config.txns = count(value, "--txns");
    } else if (option(argv[i], "--repeat", &value)) {
      config.repeat = static_cast<int>(count(value, "--repeat"));
    } else if (option(argv[i], "--engines", &value)) {
      config.engines = value;
    } else if (option(argv[i], "--benchmark_filter", &value)) {
      config.filter = value;
    } else {
      // An unknown argument stops the program before any data is generated, with the same exit
      // status 2 as a bad number; failures during a run exit with 1.
      std::fprintf(stderr,
                   "usage: bench_kv [--rows=N] [--lookups=N] [--txns=N] "
                   "[--repeat=N] [--engines=zorbel,lmdb,rocksdb] [--benchmark_filter=REGEX]\n");
      return 2;
    }
  }
  // The constructor already generates all values and key lists, which takes time and memory in
  // proportion to the rows, before run measures anything.
  Driver driver(config);
  driver.run();
  return 0;
}
