// Fuzz target for whole database files: the input is a database image (and,
// optionally, a hot rollback journal beside it) that is opened through the
// B-tree layer over an in-memory VFS, walked, checked (the integrity check
// and the deep invariant checker, which must agree), then changed and
// committed, and walked again. Clang builds it with -fsanitize=fuzzer (./dev
// fuzz file_image); a build without libFuzzer replays corpus/file_image/.
//
// Input layout: byte 0 holds flags (bit 0: a journal follows the image; bit 1:
// check cell sizes at load; bits 2-3: cache size), bytes 1-4 the image length
// (big-endian, clipped to what is there), then the image, then the journal.
// fuzz_file_image_seeds writes the seed inputs (small valid images, some with
// a hot journal).
//
// Every call must end in a result code: no crash, no sanitizer report, no
// hang, no peak of engine memory larger than the file could explain, and no
// commit that grows the file far beyond what the changes made here can add.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "test/support/fault_vfs.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/btree/btree_int.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vm.h"

namespace {

constexpr const char* kName = "fuzz.db\0";
constexpr int kOpenFlags = ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB;
constexpr size_t kMaxRoots = 12;
constexpr int kMaxSteps = 3000;

using Bytes = std::vector<uint8_t>;

struct Root {
  uint32_t page;
  bool index;
};

// Reads the entry under `cursor` (at most 1 MiB of it) into `out`.
int readPayload(BtreeCursor* cursor, Bytes* out) {
  uint32_t length = zorbel3BtreePayloadLength(cursor);
  length = std::min<uint32_t>(length, 1u << 20);
  out->assign(length, 0);
  if (length == 0) return ZORBEL_OK;
  return zorbel3BtreePayloadChecked(cursor, 0, length, out->data());
}

// The integer in field `field` of a record, or -1.
int64_t recordInteger(const Bytes& record, int field) {
  uint64_t headerBytes = 0;
  const uint8_t* start = record.data();
  const uint8_t* end = start + record.size();
  if (record.empty()) return -1;
  uint32_t at = zorbel3GetVarintBounded(start, end, &headerBytes);
  if (at == 0 || headerBytes > record.size()) return -1;
  uint64_t body = headerBytes;
  for (int i = 0; at < headerBytes; i++) {
    uint64_t type = 0;
    const uint32_t bytes = zorbel3GetVarintBounded(start + at, start + headerBytes, &type);
    if (bytes == 0) return -1;
    at += bytes;
    static constexpr uint8_t kIntBytes[] = {0, 1, 2, 3, 4, 6, 8};
    const uint64_t size = type >= 12 ? (type - 12) / 2
                          : type < 7 ? kIntBytes[type]
                                     : 8 * (type == 7);
    if (i == field) {
      if (type == 8) return 0;
      if (type == 9) return 1;
      if (type < 1 || type > 6 || body + size > record.size()) return -1;
      int64_t value = static_cast<int8_t>(record[body]);
      for (uint64_t k = 1; k < size; k++) value = value * 256 + record[body + k];
      return value;
    }
    body += size;
  }
  return -1;
}

class FileImageRun {
 public:
  FileImageRun(const uint8_t* data, size_t size) : input_(data, data + size) {}
  ~FileImageRun() {
    CloseCursors();
    if (bt_ != nullptr) zorbel::ignoreResult(zorbel3BtreeClose(bt_));  // always succeeds
    zorbel3KeyInfoUnref(keyInfo_);
    if (db_ != nullptr) zorbel::ignoreResult(zorbel3_close(db_));
  }

  void Run() {
    if (input_.size() < 5) return;
    const uint8_t flags = input_[0];
    const size_t imageBytes =
        std::min<size_t>(zorbel::btreeGet4(input_.data() + 1), input_.size() - 5);
    Bytes image(input_.begin() + 5, input_.begin() + 5 + static_cast<long>(imageBytes));
    Bytes journal(input_.begin() + 5 + static_cast<long>(imageBytes), input_.end());
    if (image.size() > (8u << 20) || journal.size() > (8u << 20)) return;
    vfs_.SetContent("fuzz.db", image);
    if ((flags & 1) != 0) {
      // A hot journal's playback sets the file to the size its header
      // claims, zero-filled: the in-memory files here would hold all of it.
      // Keep the claim of the first header within reach.
      if (journal.size() >= 28) {
        const uint64_t claimed = uint64_t{zorbel::btreeGet4(journal.data() + 16)} *
                                 std::max<uint32_t>(zorbel::btreeGet4(journal.data() + 24), 512);
        if (claimed > (64u << 20)) zorbel::btreePut4(journal.data() + 16, 1);
      }
      vfs_.SetContent("fuzz.db-journal", journal);
    }
    // The largest file the changes below can make: the input plus a bounded
    // number of new pages of at most 64 KiB.
    limit_ = image.size() + journal.size() + (600u << 16);

    if (zorbel3_open_v2(":memory:", &db_, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr) !=
        ZORBEL_OK) {
      return;
    }
    if ((flags & 2) != 0) db_->flags |= kBtreeDbFlagCellSizeCheck;
    keyInfo_ = zorbel3KeyInfoAlloc(db_, 1, 1);
    if (keyInfo_ == nullptr) return;
    if (zorbel3BtreeOpen(vfs_.vfs(), kName, db_, &bt_, 0, kOpenFlags) != ZORBEL_OK) return;
    static constexpr int kCacheSizes[] = {-2000, 10, 3, 100};
    zorbel3BtreeSetCacheSize(bt_, kCacheSizes[(flags >> 2) & 3]);

    if (zorbel3BtreeBeginTrans(bt_, 0) == ZORBEL_OK) {
      FindRoots();
      for (const Root& root : roots_) Walk(root);
      Check();
      ignore(zorbel3BtreeCommit(bt_));
    }
    Change();
    if (zorbel3BtreeBeginTrans(bt_, 0) == ZORBEL_OK) {
      for (const Root& root : roots_) Walk(root);
      Check();
      ignore(zorbel3BtreeCommit(bt_));
    }
  }

 private:
  static void ignore(int /*rc*/) {}

  BtreeCursor* OpenCursor(uint32_t root, bool write, bool index) {
    auto* cursor = static_cast<BtreeCursor*>(std::malloc(zorbel3BtreeCursorSize()));
    zorbel3BtreeCursorZero(cursor);
    if (zorbel3BtreeCursor(bt_, root, write ? BTREE_WRCSR : 0, index ? keyInfo_ : nullptr,
                           cursor) != ZORBEL_OK) {
      std::free(cursor);
      return nullptr;
    }
    cursors_.push_back(cursor);
    return cursor;
  }
  void CloseCursors() {
    for (BtreeCursor* cursor : cursors_) {
      zorbel3BtreeCloseCursor(cursor);
      std::free(cursor);
    }
    cursors_.clear();
  }

  void AddRoot(uint32_t page, bool index) {
    if (page < 1 || roots_.size() >= kMaxRoots) return;
    for (const Root& root : roots_) {
      if (root.page == page) return;
    }
    roots_.push_back({page, index});
  }

  // The schema table at page 1 names the other roots (field 3 of its
  // records); which of them are indexes shows when a cursor first loads it.
  void FindRoots() {
    AddRoot(1, false);
    BtreeCursor* schema = OpenCursor(1, false, false);
    if (schema == nullptr) return;
    int atEnd = 0;
    int rc = zorbel3BtreeMoveFirst(schema, &atEnd);
    for (int steps = 0; rc == ZORBEL_OK && !atEnd && steps < 100; steps++) {
      Bytes record;
      if (readPayload(schema, &record) != ZORBEL_OK) break;
      const int64_t page = recordInteger(record, 3);
      if (page > 1 && page < (int64_t{1} << 31)) AddRoot(static_cast<uint32_t>(page), false);
      rc = zorbel3BtreeNext(schema, &atEnd);
    }
    CloseCursors();
    for (Root& root : roots_) {
      BtreePage* page = nullptr;
      if (btreeGetAndInitPage(bt_->bt, root.page, &page, PAGER_GET_READONLY) == ZORBEL_OK) {
        root.index = !page->layout.intKey;
        btreeReleasePageNotNull(page);
      }
    }
  }

  // Forward and back through the tree, then seeks for keys met on the way.
  void Walk(const Root& root) {
    BtreeCursor* cursor = OpenCursor(root.page, false, root.index);
    if (cursor == nullptr) return;
    std::vector<int64_t> rowids;
    std::vector<Bytes> keys;
    int atEnd = 0;
    int rc = zorbel3BtreeMoveFirst(cursor, &atEnd);
    for (int steps = 0; rc == ZORBEL_OK && !atEnd && steps < kMaxSteps; steps++) {
      Bytes payload;
      if (readPayload(cursor, &payload) != ZORBEL_OK) break;
      if (steps % 97 == 0) {
        if (root.index) {
          keys.push_back(payload);
        } else {
          rowids.push_back(zorbel3BtreeRowKey(cursor));
        }
      }
      rc = zorbel3BtreeNext(cursor, &atEnd);
    }
    rc = zorbel3BtreeLast(cursor, &atEnd);
    for (int steps = 0; rc == ZORBEL_OK && !atEnd && steps < 200; steps++) {
      rc = zorbel3BtreePrevious(cursor, &atEnd);
    }
    int result = 0;
    for (int64_t rowid : rowids) {
      ignore(zorbel3BtreeMovetoUnpacked(cursor, nullptr, rowid, 0, &result));
      ignore(zorbel3BtreeMovetoUnpacked(cursor, nullptr, rowid + 1, 1, &result));
    }
    for (const Bytes& key : keys) {
      UnpackedRecord* unpacked = zorbel3VdbeAllocUnpackedRecord(keyInfo_);
      if (unpacked == nullptr) break;
      zorbel3VdbeRecordUnpack(keyInfo_, {key.data(), key.size()}, unpacked);
      if (unpacked->fieldCount > 0) {
        ignore(zorbel3BtreeMovetoUnpacked(cursor, unpacked, 0, 0, &result));
      }
      zorbel3VdbeFreeUnpackedRecord(unpacked);
    }
    int64_t count = 0;
    ignore(zorbel3BtreeCountEntries(cursor, &count));
    CloseCursors();
  }

  // The integrity check, then the deep invariant checker: when the first
  // finds nothing wrong, the second (without key descriptions, which the
  // integrity check has none of either) must not find anything either.
  void Check() {
    std::vector<uint32_t> pages;
    std::vector<KeyInfo*> infos;
    for (const Root& root : roots_) {
      pages.push_back(root.page);
      infos.push_back(root.index ? keyInfo_ : nullptr);
    }
    int errors = 0;
    char* report = zorbel3BtreeCheckIntegrity(bt_, pages.data(), static_cast<int>(pages.size()),
                                              1000000, &errors);
    if ((report == nullptr) != (errors == 0) && errors != 1) std::abort();
    zorbel3_free(report);
    ignore(zorbel3BtreeCheckTrees(bt_, pages.data(), static_cast<int>(pages.size()), infos.data(),
                                  false, nullptr));
    if (errors == 0 && bt_->bt->pageCount > 0) {
      const int rc = zorbel3BtreeCheckTrees(bt_, pages.data(), static_cast<int>(pages.size()),
                                            nullptr, false, nullptr);
      if (rc == ZORBEL_CORRUPT) std::abort();
    }
  }

  // Runs `body` in a write transaction, committed when it succeeded and
  // rolled back otherwise, so that each kind of change reaches the file on its
  // own.
  template <typename Body>
  void InTransaction(Body body) {
    if (zorbel3BtreeBeginTrans(bt_, 1) != ZORBEL_OK) return;
    int rc = body();
    CloseCursors();
    if (rc == ZORBEL_OK) rc = zorbel3BtreeCommit(bt_);
    if (rc != ZORBEL_OK) ignore(zorbel3BtreeRollback(bt_, ZORBEL_OK, false));
    if (vfs_.Content("fuzz.db").size() > limit_) std::abort();
  }

  int InsertSome(const Root& root, uint32_t seed) {
    BtreeCursor* cursor = OpenCursor(root.page, true, root.index);
    if (cursor == nullptr) return ZORBEL_ERROR;
    int rc = ZORBEL_OK;
    for (int i = 0; i < 40 && rc == ZORBEL_OK; i++) {
      const uint32_t size = (seed >> (i % 16)) % 7 == 0 ? 3000 + i * 50 : 10 + (i * 13) % 90;
      Bytes data(size, static_cast<uint8_t>(i));
      InsertPayload payload{};
      if (root.index) {
        // A record of a 50-byte blob and a one-byte integer.
        data.resize(54);
        data[0] = 3;
        data[1] = 12 + 2 * 50;
        data[2] = 1;
        data[53] = static_cast<uint8_t>(i);
        payload.key = data.data();
        payload.keyBytes = static_cast<int64_t>(data.size());
      } else {
        payload.keyBytes = static_cast<int64_t>((seed + i * 7919u) % 5000);
        payload.data = data.data();
        payload.dataBytes = static_cast<int>(data.size());
      }
      rc = zorbel3BtreeInsert(cursor, &payload, (i % 5 == 0) ? BTREE_SAVEPOSITION : 0, 0);
    }
    return rc;
  }

  int DeleteSome(const Root& root) {
    BtreeCursor* cursor = OpenCursor(root.page, true, root.index);
    if (cursor == nullptr) return ZORBEL_ERROR;
    int atEnd = 0;
    int rc = zorbel3BtreeMoveFirst(cursor, &atEnd);
    for (int i = 0; rc == ZORBEL_OK && !atEnd && i < 60; i++) {
      if (i % 3 == 0) {
        rc = zorbel3BtreeDelete(cursor, i % 2 == 0 ? BTREE_SAVEPOSITION : 0);
        if (rc == ZORBEL_OK) rc = zorbel3BtreeMoveFirst(cursor, &atEnd);
      } else {
        rc = zorbel3BtreeNext(cursor, &atEnd);
      }
    }
    return rc;
  }

  // Inserts, replaces and deletes in the trees found, creates a table and
  // fills it, clears a tree and drops the new table, each in a transaction
  // of its own.
  void Change() {
    const uint32_t seed =
        input_.size() > 8 ? zorbel::btreeGet4(input_.data() + input_.size() - 4) : 7;
    for (size_t i = 0; i < roots_.size() && i < 3; i++) {
      InTransaction([&] { return InsertSome(roots_[i], seed); });
      InTransaction([&] { return DeleteSome(roots_[i]); });
    }
    uint32_t created = 0;
    InTransaction([&] {
      int rc = zorbel3BtreeCreateTable(bt_, &created, BTREE_INTKEY);
      BtreeCursor* cursor = rc == ZORBEL_OK ? OpenCursor(created, true, false) : nullptr;
      Bytes data(700, 0x5A);
      for (int i = 1; cursor != nullptr && i <= 30 && rc == ZORBEL_OK; i++) {
        InsertPayload payload{};
        payload.keyBytes = i;
        payload.data = data.data();
        payload.dataBytes = static_cast<int>(data.size());
        rc = zorbel3BtreeInsert(cursor, &payload, 0, 0);
      }
      if (rc != ZORBEL_OK) created = 0;
      return rc;
    });
    if (roots_.size() > 1) {
      InTransaction([&] {
        int64_t changes = 0;
        return zorbel3BtreeClearTable(bt_, roots_.back().page, &changes);
      });
    }
    if (created != 0) {
      InTransaction([&] {
        uint32_t moved = 0;
        return zorbel3BtreeRemoveTable(bt_, created, &moved);
      });
    }
  }

  Bytes input_;
  zorbel::test::FaultVfs vfs_{"fuzzvfs"};
  zorbel3* db_ = nullptr;
  Btree* bt_ = nullptr;
  KeyInfo* keyInfo_ = nullptr;
  std::vector<Root> roots_;
  std::vector<BtreeCursor*> cursors_;
  size_t limit_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialized = zorbel3_initialize() == ZORBEL_OK;
  if (!initialized) std::abort();
  zorbel3_memory_highwater(1);
  {
    FileImageRun run(data, size);
    run.Run();
  }
  // Nothing the walk or the changes do needs more than a few caches of the
  // largest pages beside copies of the input: a larger peak is an allocation
  // sized from damaged bytes.
  if (zorbel3_memory_highwater(0) > (int64_t{64} << 20) + 4 * static_cast<int64_t>(size)) {
    std::abort();
  }
  return 0;
}
