// Database files with a catalog written directly through the B-tree layer,
// for the tests of catalog loading: the rows of zorbel_master as given, a
// B-tree for each root page they name, and the header's meta values.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

namespace catalogtest {

// One row of the catalog table. A root of 0 stores 0; kNoRoot stores NULL;
// kMakeRoot creates a table B-tree and stores its page; a null text stores
// NULL. `rootText`, when set, is stored as the root page instead.
inline constexpr int kNoRoot = -1;
inline constexpr int kMakeRoot = -2;
inline constexpr int kMakeIndexRoot = -3;
struct Row {
  const char* type;
  const char* name;
  const char* table;
  int root;
  const char* sql;
  const char* rootText = nullptr;
};

struct Meta {
  uint32_t cookie = 1;
  uint32_t format = 4;
  int32_t cacheSize = 0;
  uint32_t encoding = 1;
};

class CatalogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zorbel-catalog-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/test.db";
  }
  void TearDown() override {
    for (zorbel3* db : open_) zorbel3_close_v2(db);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  zorbel3* open() {
    zorbel3* db = nullptr;
    EXPECT_EQ(zorbel3_open(path_.c_str(), &db), ZORBEL_OK);
    open_.push_back(db);
    return db;
  }

  // Writes `rows` into the catalog of the test file (appended after those
  // already there) and sets the meta values, in one write transaction of a
  // connection of its own.
  void write(const std::vector<Row>& rows, const Meta& meta = Meta{}) {
    zorbel3* db = nullptr;
    ASSERT_EQ(zorbel3_open(path_.c_str(), &db), ZORBEL_OK);
    Btree* btree = db->dbs[0].btree;
    zorbel3BtreeEnter(btree);
    ASSERT_EQ(zorbel3BtreeBeginTrans(btree, 1), ZORBEL_OK);
    std::vector<char> cursorBytes(static_cast<size_t>(zorbel3BtreeCursorSize()));
    auto* cursor = reinterpret_cast<BtreeCursor*>(cursorBytes.data());
    zorbel3BtreeCursorZero(cursor);
    ASSERT_EQ(zorbel3BtreeCursor(btree, 1, BTREE_WRCSR, nullptr, cursor), ZORBEL_OK);
    int empty = 0;
    ASSERT_EQ(zorbel3BtreeLast(cursor, &empty), ZORBEL_OK);
    int64_t rowid = empty ? 0 : zorbel3BtreeRowKey(cursor);
    for (const Row& row : rows) {
      int root = row.root;
      uint32_t page = 0;
      if (root == kMakeRoot || root == kMakeIndexRoot) {
        ASSERT_EQ(
            zorbel3BtreeCreateTable(btree, &page, root == kMakeRoot ? BTREE_INTKEY : BTREE_BLOBKEY),
            ZORBEL_OK);
        root = static_cast<int>(page);
      }
      Mem fields[5];
      for (Mem& field : fields) zorbel3VdbeMemInit(&field, db, CELL_NULL);
      const char* texts[3] = {row.type, row.name, row.table};
      for (int i = 0; i < 3; i++) {
        if (texts[i] != nullptr) {
          ASSERT_EQ(zorbel3VdbeMemSetStr(&fields[i], texts[i], -1, ZORBEL_UTF8, ZORBEL_STATIC),
                    ZORBEL_OK);
        }
      }
      if (row.rootText != nullptr) {
        ASSERT_EQ(zorbel3VdbeMemSetStr(&fields[3], row.rootText, -1, ZORBEL_UTF8, ZORBEL_STATIC),
                  ZORBEL_OK);
      } else if (root != kNoRoot) {
        zorbel3VdbeMemSetInt64(&fields[3], root);
      }
      if (row.sql != nullptr) {
        ASSERT_EQ(zorbel3VdbeMemSetStr(&fields[4], row.sql, -1, ZORBEL_UTF8, ZORBEL_STATIC),
                  ZORBEL_OK);
      }
      Mem record;
      zorbel3VdbeMemInit(&record, db, CELL_NULL);
      ASSERT_EQ(zorbel3VdbeMakeRecord(fields, 5, nullptr, 4, &record), ZORBEL_OK);
      InsertPayload payload{};
      payload.keyBytes = ++rowid;
      payload.data = record.text;
      payload.dataBytes = record.byteCount;
      ASSERT_EQ(zorbel3BtreeInsert(cursor, &payload, 0, 0), ZORBEL_OK);
      zorbel3VdbeMemRelease(&record);
      for (Mem& field : fields) zorbel3VdbeMemRelease(&field);
    }
    zorbel3BtreeCloseCursor(cursor);
    ASSERT_EQ(zorbel3BtreeUpdateMeta(btree, kMetaSchemaCookie, meta.cookie), ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeUpdateMeta(btree, kMetaSchemaFormat, meta.format), ZORBEL_OK);
    ASSERT_EQ(
        zorbel3BtreeUpdateMeta(btree, kMetaDefaultCacheSize, static_cast<uint32_t>(meta.cacheSize)),
        ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeUpdateMeta(btree, kMetaTextEncoding, meta.encoding), ZORBEL_OK);
    ASSERT_EQ(zorbel3BtreeCommit(btree), ZORBEL_OK);
    zorbel3BtreeLeave(btree);
    ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
  }

  // Loads the catalogs of `db`; *message receives the load's message.
  int load(zorbel3* db, std::string* message = nullptr) {
    char* text = nullptr;
    int rc = zorbel3Init(db, &text);
    if (message != nullptr) *message = text != nullptr ? text : "";
    zorbel3DbFree(db, text);
    return rc;
  }

  std::string dir_;
  std::string path_;
  std::vector<zorbel3*> open_;
};

}  // namespace catalogtest
