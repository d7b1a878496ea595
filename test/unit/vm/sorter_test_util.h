// Shared pieces of the sorter tests: a thread-safe in-memory VFS whose files
// never move in memory (so it can hand out real mappings, like a memory map of
// a file, and fail writes on request), a fixture that opens sorters on a bare
// connection record with a chosen budget and thread count, seeded random
// records of every serial type, and the reference order they are checked
// against (fields decoded and compared one by one with zorbel3MemCompare).
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "test/unit/vm/vm_test_util.h"
#include "zorbel3/api/func.h"
#include "zorbel3/vm/sorter_int.h"

namespace sortertest {

// ---------------------------------------------------------------------------
// MapVfs: files in fixed reservations of address space, so that a pointer
// handed out by fetch stays valid while the file grows, as with a real map.

class MapVfs {
 public:
  explicit MapVfs(bool mappable, const char* name = "sorter-mapvfs") : mappable_(mappable) {
    vfs_.iVersion = 1;
    vfs_.szOsFile = static_cast<int>(sizeof(Handle));
    vfs_.mxPathname = 512;
    vfs_.zName = name;
    vfs_.pAppData = this;
    vfs_.xOpen = open;
  }
  ~MapVfs() { EXPECT_EQ(openFiles_, 0) << "temporary files left open"; }
  MapVfs(const MapVfs&) = delete;
  MapVfs& operator=(const MapVfs&) = delete;

  zorbel3_vfs* vfs() { return &vfs_; }

  // The `n`-th write from now (n >= 1) fails with `code` without writing.
  void FailWriteAt(int n, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    failWriteAt_ = n > 0 ? writes_ + n : 0;
    failCode_ = code;
  }
  // Writes that would take the bytes of all files past `bytes` write what
  // fits and fail with ZORBEL_FULL (a full disk). 0 lifts the limit.
  void LimitDiskBytes(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    diskLimit_ = bytes;
  }

  int openFiles() const { return openFiles_; }
  int filesOpened() const { return filesOpened_; }
  int fetches() const { return fetches_; }
  int outstandingFetches() const { return outstanding_; }
  int sizeHints() const { return sizeHints_; }
  int writes() const { return writes_; }
  // Fetches still outstanding when their file was closed.
  int fetchesLeftAtClose() const { return leftAtClose_; }

 private:
  static constexpr size_t kReservation = size_t{256} << 20;

  struct Handle {
    zorbel3_file base;
    MapVfs* owner;
    uint8_t* bytes;  // kReservation bytes of address space
    int64_t size;
    int outstanding;
    int chunk;
  };

  static Handle* handleOf(zorbel3_file* file) { return reinterpret_cast<Handle*>(file); }

  static int close(zorbel3_file* file) {
    Handle* h = handleOf(file);
    MapVfs* owner = h->owner;
    std::lock_guard<std::mutex> lock(owner->mutex_);
    owner->leftAtClose_ += h->outstanding;
    owner->outstanding_ -= h->outstanding;
    owner->diskUsed_ -= h->size;
    munmap(h->bytes, kReservation);
    owner->openFiles_--;
    return ZORBEL_OK;
  }
  static int read(zorbel3_file* file, void* buffer, int amount, zorbel3_int64 offset) {
    Handle* h = handleOf(file);
    std::lock_guard<std::mutex> lock(h->owner->mutex_);
    int64_t have = std::max<int64_t>(0, std::min<int64_t>(amount, h->size - offset));
    if (have > 0) std::memcpy(buffer, h->bytes + offset, static_cast<size_t>(have));
    if (have < amount) {
      std::memset(static_cast<uint8_t*>(buffer) + have, 0, static_cast<size_t>(amount - have));
      return ZORBEL_IOERR_SHORT_READ;
    }
    return ZORBEL_OK;
  }
  // Grows `h` to `end` bytes within the disk limit; returns the bytes allowed.
  static int64_t grow(Handle* h, int64_t end) {
    MapVfs* owner = h->owner;
    if (end <= h->size) return end;
    int64_t allowed = std::min<int64_t>(end, static_cast<int64_t>(kReservation));
    if (owner->diskLimit_ > 0) {
      allowed =
          std::min(allowed, h->size + std::max<int64_t>(0, owner->diskLimit_ - owner->diskUsed_));
    }
    if (allowed > h->size) {
      owner->diskUsed_ += allowed - h->size;
      h->size = allowed;
    }
    return std::max(allowed, h->size);
  }
  static int write(zorbel3_file* file, const void* data, int amount, zorbel3_int64 offset) {
    Handle* h = handleOf(file);
    MapVfs* owner = h->owner;
    std::lock_guard<std::mutex> lock(owner->mutex_);
    owner->writes_++;
    if (owner->failWriteAt_ != 0 && owner->writes_ == owner->failWriteAt_) return owner->failCode_;
    const int64_t end = grow(h, offset + amount);
    const int64_t count = std::max<int64_t>(0, end - offset);
    if (count > 0) std::memcpy(h->bytes + offset, data, static_cast<size_t>(count));
    return count < amount ? ZORBEL_FULL : ZORBEL_OK;
  }
  static int truncate(zorbel3_file*, zorbel3_int64) { return ZORBEL_OK; }
  static int sync(zorbel3_file*, int) { return ZORBEL_OK; }
  static int fileSize(zorbel3_file* file, zorbel3_int64* size) {
    Handle* h = handleOf(file);
    std::lock_guard<std::mutex> lock(h->owner->mutex_);
    *size = h->size;
    return ZORBEL_OK;
  }
  static int lock(zorbel3_file*, int) { return ZORBEL_OK; }
  static int checkReserved(zorbel3_file*, int* result) {
    *result = 0;
    return ZORBEL_OK;
  }
  static int fileControl(zorbel3_file* file, int op, void* arg) {
    Handle* h = handleOf(file);
    std::lock_guard<std::mutex> lock(h->owner->mutex_);
    switch (op) {
      case ZORBEL_FCNTL_CHUNK_SIZE:
        h->chunk = *static_cast<int*>(arg);
        return ZORBEL_OK;
      case ZORBEL_FCNTL_SIZE_HINT: {
        h->owner->sizeHints_++;
        int64_t size = *static_cast<int64_t*>(arg);
        if (h->chunk > 0) size = (size + h->chunk - 1) / h->chunk * h->chunk;
        grow(h, size);  // pre-allocation that does not fit is simply not made
        return ZORBEL_OK;
      }
      case ZORBEL_FCNTL_MMAP_SIZE:
        return ZORBEL_OK;
      default:
        return ZORBEL_NOTFOUND;
    }
  }
  static int sectorSize(zorbel3_file*) { return 4096; }
  static int deviceCharacteristics(zorbel3_file*) { return 0; }
  static int fetch(zorbel3_file* file, zorbel3_int64 offset, int amount, void** pointer) {
    Handle* h = handleOf(file);
    MapVfs* owner = h->owner;
    std::lock_guard<std::mutex> lock(owner->mutex_);
    *pointer = nullptr;
    if (offset + amount <= h->size) {
      *pointer = h->bytes + offset;
      h->outstanding++;
      owner->outstanding_++;
      owner->fetches_++;
    }
    return ZORBEL_OK;
  }
  static int unfetch(zorbel3_file* file, zorbel3_int64, void* pointer) {
    Handle* h = handleOf(file);
    std::lock_guard<std::mutex> lock(h->owner->mutex_);
    if (pointer != nullptr) {
      h->outstanding--;
      h->owner->outstanding_--;
    }
    return ZORBEL_OK;
  }

  static int open(zorbel3_vfs* vfs, const char* name, zorbel3_file* file, int flags,
                  int* outFlags) {
    auto* owner = static_cast<MapVfs*>(vfs->pAppData);
    file->pMethods = nullptr;
    // Only the sorter's temporary files live here.
    if (name != nullptr || (flags & ZORBEL_OPEN_DELETEONCLOSE) == 0) return ZORBEL_CANTOPEN;
    void* bytes = mmap(nullptr, kReservation, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bytes == MAP_FAILED) return ZORBEL_CANTOPEN;
    std::lock_guard<std::mutex> lock(owner->mutex_);
    Handle* h = handleOf(file);
    h->owner = owner;
    h->bytes = static_cast<uint8_t*>(bytes);
    h->size = 0;
    h->outstanding = 0;
    h->chunk = 0;
    h->base.pMethods = owner->mappable_ ? &kMappable : &kPlain;
    owner->openFiles_++;
    owner->filesOpened_++;
    if (outFlags != nullptr) *outFlags = flags;
    return ZORBEL_OK;
  }

  static constexpr zorbel3_file_methods kMappable = {3,
                                                     close,
                                                     read,
                                                     write,
                                                     truncate,
                                                     sync,
                                                     fileSize,
                                                     lock,
                                                     lock,
                                                     checkReserved,
                                                     fileControl,
                                                     sectorSize,
                                                     deviceCharacteristics,
                                                     nullptr,
                                                     nullptr,
                                                     nullptr,
                                                     nullptr,
                                                     fetch,
                                                     unfetch};
  static constexpr zorbel3_file_methods kPlain = {1,
                                                  close,
                                                  read,
                                                  write,
                                                  truncate,
                                                  sync,
                                                  fileSize,
                                                  lock,
                                                  lock,
                                                  checkReserved,
                                                  fileControl,
                                                  sectorSize,
                                                  deviceCharacteristics,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr};

  zorbel3_vfs vfs_{};
  bool mappable_;
  std::mutex mutex_;
  int failWriteAt_ = 0;
  int failCode_ = 0;
  int64_t diskLimit_ = 0;
  int64_t diskUsed_ = 0;
  int openFiles_ = 0;
  int filesOpened_ = 0;
  int fetches_ = 0;
  int outstanding_ = 0;
  int leftAtClose_ = 0;
  int sizeHints_ = 0;
  int writes_ = 0;
};

// ---------------------------------------------------------------------------
// Records and the reference order

// What the first field of the generated records may hold.
enum class FirstField { kMixed, kInteger, kText };

// Random values from small domains, so that equal keys (and so the order of
// equal keys) come up often, across every serial type.
class RecordMaker {
 public:
  RecordMaker(zorbel3* db, uint64_t seed) : db_(db), rng_(seed) {}

  // A record of `keyFields` random fields followed by a field unique to
  // `sequence` (an extra field that makes equal keys tell apart, scrambled so
  // that comparing it by mistake would not happen to keep insertion order).
  // The file format (1 or
  // 4) is drawn per record, so 0 and 1 appear both as one-byte integers and
  // as the constant types 8 and 9.
  std::string make(int keyFields, FirstField first, int64_t sequence) {
    std::vector<Mem> cells(static_cast<size_t>(keyFields) + 1);
    for (Mem& cell : cells) zorbel3VdbeMemInit(&cell, db_, CELL_NULL);
    for (int i = 0; i < keyFields; i++) {
      FirstField kind = i == 0 ? first : FirstField::kMixed;
      fill(&cells[static_cast<size_t>(i)], kind);
    }
    zorbel3VdbeMemSetInt64(&cells.back(), sequence * 7919 % 1000003);
    Mem out;
    zorbel3VdbeMemInit(&out, db_, CELL_NULL);
    const int format = pick(2) == 0 ? 1 : 4;
    EXPECT_EQ(
        zorbel3VdbeMakeRecord(cells.data(), static_cast<int>(cells.size()), nullptr, format, &out),
        ZORBEL_OK);
    std::string bytes(out.text, static_cast<size_t>(out.byteCount));
    zorbel3VdbeMemRelease(&out);
    for (Mem& cell : cells) zorbel3VdbeMemRelease(&cell);
    return bytes;
  }

  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  std::mt19937_64& rng() { return rng_; }

 private:
  int64_t randomInteger() {
    switch (pick(4)) {
      case 0:
        return pick(7) - 3;  // -3 .. 3: types 1, 8, 9
      case 1: {
        // Every width: a magnitude of 0 to 62 bits and a sign.
        const int bits = pick(63);
        const int64_t magnitude = static_cast<int64_t>(rng_() >> (64 - std::max(bits, 1)));
        return pick(2) == 0 ? magnitude : -magnitude - 1;
      }
      case 2:
        return pick(3) == 0 ? INT64_MIN + pick(2) : INT64_MAX - pick(2);
      default:
        return pick(40) * 1000 - 20000;
    }
  }
  std::string randomText() {
    static const char kAlphabet[] = "aAbB z";
    const int length = pick(10) == 0 ? 150 + pick(200) : pick(6);
    std::string text;
    for (int i = 0; i < length; i++) text += kAlphabet[pick(6)];
    return text;
  }
  void fill(Mem* cell, FirstField kind) {
    if (kind == FirstField::kInteger) {
      zorbel3VdbeMemSetInt64(cell, randomInteger());
      return;
    }
    if (kind == FirstField::kText) {
      setString(cell, randomText(), ZORBEL_UTF8);
      return;
    }
    switch (pick(6)) {
      case 0:
        zorbel3VdbeMemSetNull(cell);
        break;
      case 1:
        zorbel3VdbeMemSetInt64(cell, randomInteger());
        break;
      case 2: {
        // Reals, some of them equal to small integers.
        const double values[] = {-2.5, -1.0, 0.0, 0.5, 1.0, 2.0, 1e300, -1e-300, 9.2e18};
        zorbel3VdbeMemSetDouble(cell, values[pick(9)]);
        break;
      }
      case 3:
      case 4:
        setString(cell, randomText(), ZORBEL_UTF8);
        break;
      default: {
        std::string blob;
        const int length = pick(5);
        for (int i = 0; i < length; i++) blob += static_cast<char>(pick(3) * 0x7F);
        setString(cell, blob, 0);
        break;
      }
    }
  }
  static void setString(Mem* cell, const std::string& bytes, uint8_t encoding) {
    EXPECT_EQ(zorbel3VdbeMemSetStr(cell, bytes.data(), static_cast<int>(bytes.size()), encoding,
                                   ZORBEL_TRANSIENT),
              ZORBEL_OK);
  }

  zorbel3* db_;
  std::mt19937_64 rng_;
};

// The order the sorter must produce, computed independently of the record
// comparison routines: each key field is decoded into a cell and compared
// with zorbel3MemCompare under its collation and sort order.
class ReferenceOrder {
 public:
  ReferenceOrder(zorbel3* db, const KeyInfo* keyInfo) : db_(db), keyInfo_(keyInfo) {}

  int compare(const std::string& a, const std::string& b) const {
    for (int i = 0; i < keyInfo_->keyFieldCount; i++) {
      Mem left;
      Mem right;
      zorbel3VdbeMemInit(&left, db_, CELL_NULL);
      zorbel3VdbeMemInit(&right, db_, CELL_NULL);
      EXPECT_EQ(column(a, i, &left), ZORBEL_OK);
      EXPECT_EQ(column(b, i, &right), ZORBEL_OK);
      int c = zorbel3MemCompare(&left, &right, keyInfo_->collations[i]);
      zorbel3VdbeMemRelease(&left);
      zorbel3VdbeMemRelease(&right);
      if (c != 0) return keyInfo_->sortOrders[i] != 0 ? -c : c;
    }
    return 0;
  }
  std::vector<std::string> sorted(std::vector<std::string> records) const {
    std::stable_sort(
        records.begin(), records.end(),
        [this](const std::string& a, const std::string& b) { return compare(a, b) < 0; });
    return records;
  }

 private:
  int column(const std::string& record, int field, Mem* cell) const {
    return zorbel3VdbeRecordColumn(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(record.data()), record.size()),
        static_cast<uint32_t>(field), keyInfo_->encoding, cell);
  }
  zorbel3* db_;
  const KeyInfo* keyInfo_;
};

// ---------------------------------------------------------------------------
// The fixture

struct SortOptions {
  int threads = 0;             // the connection's worker_threads limit
  int maxPmaBytes = 0;         // 0: the budget the sorter computes itself
  bool arena = true;           // false: one allocation per record
  uint8_t tempStore = 0;       // 2: temporary storage in memory
  int keyFieldHint = 0;        // P3 of SorterOpen
  bool mmap = true;            // the fixture's VFS hands out mappings
  zorbel3_vfs* vfs = nullptr;  // another VFS instead of the fixture's
};

class SorterTest : public vmtest::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    db_->aLimit[ZORBEL_LIMIT_WORKER_THREADS] = 0;
    db_->sorterMmapMax = 0x7FFFFFFF;
    db_->vfs = mapVfs_.vfs();
  }
  void TearDown() override {
    zorbel3VdbeSorterClose(db_, sorter_);
    sorter_ = nullptr;
    zorbel3KeyInfoUnref(keyInfo_);
    keyInfo_ = nullptr;
    VmTest::TearDown();
  }

  // A key description of `keyFields` key fields and one extra field.
  KeyInfo* makeKeyInfo(int keyFields, int extraFields = 1) {
    zorbel3KeyInfoUnref(keyInfo_);
    keyInfo_ = zorbel3KeyInfoAlloc(db_, keyFields, extraFields);
    return keyInfo_;
  }

  // Opens sorter_ over keyInfo_ with `options`.
  int open(const SortOptions& options) {
    db_->aLimit[ZORBEL_LIMIT_WORKER_THREADS] = options.threads;
    db_->tempStore = options.tempStore;
    db_->vfs = options.vfs != nullptr ? options.vfs
               : options.mmap         ? mapVfs_.vfs()
                                      : plainVfs_.vfs();
    int rc = zorbel3VdbeSorterInit(db_, options.keyFieldHint, keyInfo_, &sorter_);
    if (rc != ZORBEL_OK) return rc;
    if (options.maxPmaBytes > 0) {
      sorter_->maxPmaBytes = options.maxPmaBytes;
      sorter_->minPmaBytes = options.maxPmaBytes / 2;
    }
    if (!options.arena) {
      zorbel3_free(sorter_->pending.arena);
      sorter_->pending.arena = nullptr;
      sorter_->arenaSize = 0;
    }
    return ZORBEL_OK;
  }

  int insert(const std::string& record) {
    Mem cell;
    zorbel3VdbeMemInit(&cell, db_, CELL_NULL);
    int rc = zorbel3VdbeMemSetStr(&cell, record.data(), static_cast<int>(record.size()), 0,
                                  ZORBEL_STATIC);
    if (rc == ZORBEL_OK) rc = zorbel3VdbeSorterWrite(sorter_, &cell);
    zorbel3VdbeMemRelease(&cell);
    return rc;
  }

  // Inserts every record, rewinds and reads everything back into *out.
  // Returns the first error.
  int sortAll(const std::vector<std::string>& records, std::vector<std::string>* out) {
    out->clear();
    for (const std::string& record : records) {
      if (int rc = insert(record); rc != ZORBEL_OK) return rc;
    }
    bool atEnd = false;
    if (int rc = zorbel3VdbeSorterRewind(sorter_, &atEnd); rc != ZORBEL_OK) return rc;
    Mem cell;
    zorbel3VdbeMemInit(&cell, db_, CELL_NULL);
    int rc = ZORBEL_OK;
    while (!atEnd) {
      if (rc = zorbel3VdbeSorterRowkey(sorter_, &cell); rc != ZORBEL_OK) break;
      out->emplace_back(cell.text, static_cast<size_t>(cell.byteCount));
      if (rc = zorbel3VdbeSorterNext(sorter_, &atEnd); rc != ZORBEL_OK) break;
    }
    zorbel3VdbeMemRelease(&cell);
    return rc;
  }

  // Runs written so far over every task.
  int runCount() const {
    int runs = 0;
    for (int i = 0; i < sorter_->taskCount; i++) runs += sorter_->tasks[i].pmaCount;
    return runs;
  }

  MapVfs mapVfs_{true, "sorter-mapvfs"};
  MapVfs plainVfs_{false, "sorter-plainvfs"};
  KeyInfo* keyInfo_ = nullptr;
  VdbeSorter* sorter_ = nullptr;
};

}  // namespace sortertest
