// The B-tree test fixture: a connection, a B-tree over the in-memory fault VFS,
// and helpers that insert, delete and read whole trees as std:: containers,
// build index records, and run the deep invariant checker.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "test/support/fault_vfs.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/btree/btree_int.h"
#include "zorbel3/core/core.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/vm/vm.h"

namespace btree_test {

using zorbel::test::FaultVfs;
using Bytes = std::vector<uint8_t>;
using Table = std::map<int64_t, Bytes>;

// Names handed to the B-tree carry an (empty) URI parameter block.
inline constexpr const char* kDb = "test.db\0";
inline constexpr int kOpenFlags = ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB;

inline uint32_t get4(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void put4(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Deterministic row content: `size` bytes derived from the row id and a version.
inline Bytes rowData(int64_t rowid, size_t size, int version = 0) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) {
    bytes[i] = static_cast<uint8_t>(rowid * 31 + static_cast<int64_t>(i) * 7 + version * 13);
  }
  return bytes;
}

// A record of one text field and one 8-byte integer field: the index key used
// by the tests, ordered by the text (BINARY) and then the integer.
inline Bytes indexRecord(const std::string& text, int64_t value) {
  Bytes record;
  uint8_t header[16];
  int textType = static_cast<int>(text.size()) * 2 + 13;
  int at = 1;
  at += zorbel3PutVarint(header + at, static_cast<uint64_t>(textType));
  header[at++] = 6;
  header[0] = static_cast<uint8_t>(at);
  record.insert(record.end(), header, header + at);
  record.insert(record.end(), text.begin(), text.end());
  for (int i = 7; i >= 0; i--)
    record.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
  return record;
}

class BtreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
    ASSERT_EQ(
        zorbel3_open_v2(":memory:", &db_, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
        ZORBEL_OK);
    keyInfo_ = zorbel3KeyInfoAlloc(db_, 1, 1);
    ASSERT_NE(keyInfo_, nullptr);
  }
  void TearDown() override {
    CloseBtree();
    zorbel3KeyInfoUnref(keyInfo_);
    EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK);
  }

  int OpenBtree(int pageSize = 512, int reserve = 0) {
    CloseBtree();
    int rc = zorbel3BtreeOpen(vfs_.vfs(), kDb, db_, &bt_, 0, kOpenFlags);
    if (rc != ZORBEL_OK) return rc;
    if (pageSize > 0) {
      rc = zorbel3BtreeSetPageSize(bt_, pageSize, reserve, false);
      if (rc == ZORBEL_READONLY) rc = ZORBEL_OK;  // an existing file keeps its size
    }
    return rc;
  }
  void CloseBtree() {
    for (BtreeCursor* cursor : cursors_) {
      zorbel3BtreeCloseCursor(cursor);
      delete[] reinterpret_cast<uint8_t*>(cursor);
    }
    cursors_.clear();
    if (bt_ != nullptr) {
      EXPECT_EQ(zorbel3BtreeClose(bt_), ZORBEL_OK);
    }
    bt_ = nullptr;
  }

  BtreeCursor* NewCursor() {
    auto* cursor = reinterpret_cast<BtreeCursor*>(new uint8_t[zorbel3BtreeCursorSize()]);
    zorbel3BtreeCursorZero(cursor);
    cursors_.push_back(cursor);
    return cursor;
  }
  void CloseCursor(BtreeCursor* cursor) {
    zorbel3BtreeCloseCursor(cursor);
    for (size_t i = 0; i < cursors_.size(); i++) {
      if (cursors_[i] == cursor) {
        delete[] reinterpret_cast<uint8_t*>(cursor);
        cursors_.erase(cursors_.begin() + static_cast<long>(i));
        return;
      }
    }
  }
  // Opens a cursor; null on failure (with the code in `*rc`).
  BtreeCursor* Cursor(uint32_t root, bool write, bool index = false, int* rc = nullptr) {
    BtreeCursor* cursor = NewCursor();
    int code =
        zorbel3BtreeCursor(bt_, root, write ? BTREE_WRCSR : 0, index ? keyInfo_ : nullptr, cursor);
    if (rc != nullptr) *rc = code;
    if (code != ZORBEL_OK) {
      CloseCursor(cursor);
      return nullptr;
    }
    return cursor;
  }

  int Begin(int write) { return zorbel3BtreeBeginTrans(bt_, write); }
  int Commit() { return zorbel3BtreeCommit(bt_); }
  int Rollback() { return zorbel3BtreeRollback(bt_, ZORBEL_OK, false); }

  int CreateTable(uint32_t* root, bool index = false) {
    return zorbel3BtreeCreateTable(bt_, root, index ? BTREE_BLOBKEY : BTREE_INTKEY);
  }

  static int InsertRow(BtreeCursor* cursor, int64_t rowid, const Bytes& data, int flags = 0,
                       int seekResult = 0) {
    InsertPayload payload{};
    payload.keyBytes = rowid;
    payload.data = data.data();
    payload.dataBytes = static_cast<int>(data.size());
    return zorbel3BtreeInsert(cursor, &payload, flags, seekResult);
  }
  static int InsertKey(BtreeCursor* cursor, const Bytes& record, int flags = 0) {
    InsertPayload payload{};
    payload.key = record.data();
    payload.keyBytes = static_cast<int64_t>(record.size());
    return zorbel3BtreeInsert(cursor, &payload, flags, 0);
  }
  // Seeks row `rowid`; `*result` as zorbel3BtreeMovetoUnpacked.
  static int SeekRow(BtreeCursor* cursor, int64_t rowid, int* result) {
    return zorbel3BtreeMovetoUnpacked(cursor, nullptr, rowid, 0, result);
  }
  int SeekKey(BtreeCursor* cursor, const Bytes& record, int* result) {
    UnpackedRecord* key = zorbel3VdbeAllocUnpackedRecord(keyInfo_);
    if (key == nullptr) return ZORBEL_NOMEM;
    zorbel3VdbeRecordUnpack(keyInfo_, {record.data(), record.size()}, key);
    int rc = zorbel3BtreeMovetoUnpacked(cursor, key, 0, 0, result);
    zorbel3VdbeFreeUnpackedRecord(key);
    return rc;
  }
  static int Payload(BtreeCursor* cursor, Bytes* out) {
    const uint32_t length = zorbel3BtreePayloadLength(cursor);
    // No test stores more than this; a larger size is a damaged cell, which
    // the engine reports when it walks the chain. Avoid the huge buffer.
    if (length > (1u << 22)) return ZORBEL_CORRUPT;
    out->resize(length);
    if (out->empty()) return ZORBEL_OK;
    return zorbel3BtreePayloadChecked(cursor, 0, static_cast<uint32_t>(out->size()), out->data());
  }

  // Reads the whole table at `root` forwards (and checks backwards agrees).
  int ReadTable(uint32_t root, Table* out) {
    out->clear();
    BtreeCursor* cursor = Cursor(root, false);
    if (cursor == nullptr) return ZORBEL_ERROR;
    int empty = 0;
    int rc = zorbel3BtreeMoveFirst(cursor, &empty);
    int atEnd = empty;
    while (rc == ZORBEL_OK && !atEnd) {
      Bytes data;
      rc = Payload(cursor, &data);
      if (rc != ZORBEL_OK) break;
      (*out)[zorbel3BtreeRowKey(cursor)] = data;
      rc = zorbel3BtreeNext(cursor, &atEnd);
    }
    if (rc == ZORBEL_OK) {
      std::vector<int64_t> backwards;
      rc = zorbel3BtreeLast(cursor, &empty);
      atEnd = empty;
      while (rc == ZORBEL_OK && !atEnd) {
        backwards.push_back(zorbel3BtreeRowKey(cursor));
        rc = zorbel3BtreePrevious(cursor, &atEnd);
      }
      if (rc == ZORBEL_OK && backwards.size() != out->size()) rc = ZORBEL_ERROR;
    }
    CloseCursor(cursor);
    return rc;
  }
  int ReadIndex(uint32_t root, std::vector<Bytes>* out) {
    out->clear();
    BtreeCursor* cursor = Cursor(root, false, true);
    if (cursor == nullptr) return ZORBEL_ERROR;
    int empty = 0;
    int rc = zorbel3BtreeMoveFirst(cursor, &empty);
    int atEnd = empty;
    while (rc == ZORBEL_OK && !atEnd) {
      Bytes key;
      rc = Payload(cursor, &key);
      if (rc != ZORBEL_OK) break;
      out->push_back(key);
      rc = zorbel3BtreeNext(cursor, &atEnd);
    }
    if (rc == ZORBEL_OK) {
      // Backwards gives the same keys in reverse.
      rc = zorbel3BtreeLast(cursor, &empty);
      atEnd = empty;
      size_t at = out->size();
      while (rc == ZORBEL_OK && !atEnd) {
        Bytes key;
        rc = Payload(cursor, &key);
        if (rc == ZORBEL_OK && (at == 0 || key != (*out)[--at])) rc = ZORBEL_ERROR;
        if (rc == ZORBEL_OK) rc = zorbel3BtreePrevious(cursor, &atEnd);
      }
      if (rc == ZORBEL_OK && at != 0) rc = ZORBEL_ERROR;
    }
    CloseCursor(cursor);
    return rc;
  }

  // Deep check of the given trees plus the schema table (page 1) and the free list.
  int Check(const std::vector<uint32_t>& roots, const std::vector<bool>& isIndex = {},
            bool wholeFile = true, BtreeCheckStats* stats = nullptr) {
    std::vector<uint32_t> all{1};
    std::vector<KeyInfo*> infos{nullptr};
    for (size_t i = 0; i < roots.size(); i++) {
      all.push_back(roots[i]);
      infos.push_back(i < isIndex.size() && isIndex[i] ? keyInfo_ : nullptr);
    }
    return zorbel3BtreeCheckTrees(bt_, all.data(), static_cast<int>(all.size()), infos.data(),
                                  wholeFile, stats);
  }

  FaultVfs vfs_;
  zorbel3* db_ = nullptr;
  Btree* bt_ = nullptr;
  KeyInfo* keyInfo_ = nullptr;
  std::vector<BtreeCursor*> cursors_;
};

}  // namespace btree_test
