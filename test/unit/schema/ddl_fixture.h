// Connections on the fault VFS for the tests of the definition statements:
// running SQL and reading rows as text, the catalog rows, the entries of an
// index read straight from its B-tree, rows written straight into a table's
// B-tree (until INSERT compiles), and the whole-file check that every page
// belongs to exactly one tree of the catalog and every index holds one entry
// per row of its table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "test/support/fault_vfs.h"
#include "test/support/value_text.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/paging/paging.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

namespace ddltest {

using Rows = std::vector<std::string>;

// A value as the SQL test runner prints it: NULL, 42, 1.5, 'text', x'0aff'.
inline std::string formatValue(zorbel3_value* value) {
  switch (zorbel3_value_type(value)) {
    case ZORBEL_NULL:
      return "NULL";
    case ZORBEL_INTEGER:
      return std::to_string(zorbel3_value_int64(value));
    case ZORBEL_FLOAT: {
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", zorbel3_value_double(value));
      std::string result = text;
      if (result.find_first_of(".en") == std::string::npos) result += ".0";
      return result;
    }
    case ZORBEL_TEXT: {
      std::string text(reinterpret_cast<const char*>(zorbel3_value_text(value)),
                       static_cast<size_t>(zorbel3_value_bytes(value)));
      std::string quoted = "'";
      for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      return quoted + "'";
    }
    default:
      return zorbel::test::BlobLiteral(value);
  }
}

class DdlTest : public ::testing::Test {
 public:
  static constexpr int kOpenFlags = ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE;

  void SetUp() override { ASSERT_EQ(zorbel3_vfs_register(vfs_.vfs(), 0), ZORBEL_OK); }
  void TearDown() override {
    for (zorbel3* db : open_) EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
    open_.clear();
    zorbel3_vfs_unregister(vfs_.vfs());
  }

  // A connection to `name` on the fault VFS. A new file gets `pageSize` and
  // the auto-vacuum `mode` (settings an existing file keeps its own of).
  zorbel3* Open(const char* name = "test.db", int pageSize = 512, int autoVacuum = 0) {
    zorbel3* db = nullptr;
    int rc = zorbel3_open_v2(name, &db, kOpenFlags, vfs_.vfs()->zName);
    EXPECT_EQ(rc, ZORBEL_OK);
    if (rc != ZORBEL_OK) {
      zorbel3_close(db);
      return nullptr;
    }
    open_.push_back(db);
    Btree* btree = db->dbs[0].btree;
    if (zorbel3BtreeSetPageSize(btree, pageSize, 0, false) == ZORBEL_OK) {
      EXPECT_EQ(zorbel3BtreeSetAutoVacuum(btree, autoVacuum), ZORBEL_OK);
    }
    return db;
  }
  void Close(zorbel3* db) {
    EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
    std::erase(open_, db);
  }

  // Runs `sql`; *error receives the message of a failure.
  static int Exec(zorbel3* db, const std::string& sql, std::string* error = nullptr) {
    char* message = nullptr;
    int rc = zorbel3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (error != nullptr) *error = message != nullptr ? message : "";
    zorbel3_free(message);
    return rc;
  }

  // The rows of `sql`, values joined by "|"; a failure is the one row
  // "error: <message>".
  static Rows Query(zorbel3* db, const std::string& sql) {
    Rows rows;
    zorbel3_stmt* stmt = nullptr;
    int rc = zorbel3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc == ZORBEL_OK) rc = ZORBEL_ROW;
    while (rc == ZORBEL_ROW && (rc = zorbel3_step(stmt)) == ZORBEL_ROW) {
      std::string row;
      for (int i = 0; i < zorbel3_column_count(stmt); i++) {
        if (i > 0) row += "|";
        row += formatValue(zorbel3_column_value(stmt, i));
      }
      rows.push_back(row);
    }
    zorbel3_finalize(stmt);
    if (rc != ZORBEL_DONE) return Rows{std::string("error: ") + zorbel3_errmsg(db)};
    return rows;
  }

  static Rows Catalog(zorbel3* db, const char* database = "main") {
    return Query(db, std::string("SELECT type, name, tbl_name, rootpage, sql FROM \"") + database +
                         "\".zorbel_master ORDER BY rowid");
  }

  // The key description of the tree at `root` of the main database: that of
  // the index (or WITHOUT ROWID table) whose root it is; null for tables.
  static KeyInfo* KeyInfoOfRoot(zorbel3* db, int root) {
    Schema* schema = db->dbs[0].schema;
    for (HashElem* elem = zorbel3HashFirst(&schema->indexes); elem != nullptr;
         elem = zorbel3HashNext(elem)) {
      auto* index = static_cast<Index*>(zorbel3HashData(elem));
      if (index->rootPage != root) continue;
      ParseContext parse;
      zorbel3ParseInit(&parse, db);
      KeyInfo* keyInfo = zorbel3KeyInfoOfIndex(&parse, index);
      zorbel3ParserReset(&parse);
      return keyInfo;
    }
    return nullptr;
  }

  // Reads the entries of the tree at `root` of the main database with
  // `fields` fields each, in tree order, formatted "v1|v2|...", calling
  // nothing but the B-tree layer. Requires: a transaction is open.
  static Rows ReadTree(zorbel3* db, int root, int fields, bool isIndex) {
    Btree* btree = db->dbs[0].btree;
    std::vector<char> bytes(static_cast<size_t>(zorbel3BtreeCursorSize()));
    auto* cursor = reinterpret_cast<BtreeCursor*>(bytes.data());
    zorbel3BtreeCursorZero(cursor);
    Rows rows;
    KeyInfo* keyInfo = isIndex ? KeyInfoOfRoot(db, root) : nullptr;
    EXPECT_EQ(zorbel3BtreeCursor(btree, static_cast<uint32_t>(root), 0, keyInfo, cursor),
              ZORBEL_OK);
    int atEnd = 0;
    EXPECT_EQ(zorbel3BtreeMoveFirst(cursor, &atEnd), ZORBEL_OK);
    Mem payload;
    Mem field;
    zorbel3VdbeMemInit(&payload, db, CELL_NULL);
    zorbel3VdbeMemInit(&field, db, CELL_NULL);
    while (!atEnd) {
      EXPECT_EQ(zorbel3VdbeMemFromBtree(cursor, 0, zorbel3BtreePayloadLength(cursor), &payload),
                ZORBEL_OK);
      std::span<const uint8_t> record(reinterpret_cast<const uint8_t*>(payload.text),
                                      static_cast<size_t>(payload.byteCount));
      std::string row = isIndex ? "" : std::to_string(zorbel3BtreeRowKey(cursor)) + ":";
      for (int i = 0; i < fields; i++) {
        EXPECT_EQ(zorbel3VdbeRecordColumn(record, static_cast<uint32_t>(i), ZORBEL_UTF8, &field),
                  ZORBEL_OK);
        if (i > 0) row += "|";
        row += formatValue(&field);
        zorbel3VdbeMemRelease(&field);
      }
      rows.push_back(row);
      EXPECT_EQ(zorbel3BtreeNext(cursor, &atEnd), ZORBEL_OK);
    }
    zorbel3VdbeMemRelease(&payload);
    zorbel3BtreeCloseCursor(cursor);
    zorbel3KeyInfoUnref(keyInfo);
    return rows;
  }

  // The entries of index `name` (main database), every column of each.
  static Rows IndexEntries(zorbel3* db, const char* name) {
    EXPECT_EQ(Exec(db, "SELECT 1 FROM zorbel_master LIMIT 0"), ZORBEL_OK);  // loads the catalog
    Index* index = zorbel3FindIndex(db, name, "main");
    if (index == nullptr) return Rows{"no such index"};
    Btree* btree = db->dbs[0].btree;
    zorbel3BtreeEnter(btree);
    EXPECT_EQ(zorbel3BtreeBeginTrans(btree, 0), ZORBEL_OK);
    Rows rows = ReadTree(db, index->rootPage, index->columnCount, true);
    EXPECT_EQ(zorbel3BtreeCommit(btree), ZORBEL_OK);
    zorbel3BtreeLeave(btree);
    return rows;
  }

  // Writes rows straight into the B-tree of table `name` of slot `slot`: each
  // row a rowid (ignored for WITHOUT ROWID tables) and its values, in one
  // transaction. The catalog is not told.
  struct Value {
    enum Kind { kNull, kInt, kText } kind;
    int64_t integer = 0;
    const char* text = nullptr;
  };
  struct Row {
    int64_t rowid;
    std::vector<Value> values;
  };
  static void InsertRows(zorbel3* db, const char* name, const std::vector<Row>& rows,
                         int slot = 0) {
    ASSERT_EQ(Exec(db, "SELECT 1 FROM zorbel_master LIMIT 0"), ZORBEL_OK);
    Table* table = zorbel3FindTable(db, name, db->dbs[slot].name);
    ASSERT_NE(table, nullptr);
    Btree* btree = db->dbs[slot].btree;
    zorbel3BtreeEnter(btree);
    ASSERT_EQ(zorbel3BtreeBeginTrans(btree, 1), ZORBEL_OK);
    std::vector<char> bytes(static_cast<size_t>(zorbel3BtreeCursorSize()));
    auto* cursor = reinterpret_cast<BtreeCursor*>(bytes.data());
    zorbel3BtreeCursorZero(cursor);
    KeyInfo* keyInfo = zorbel3HasRowid(table) ? nullptr : KeyInfoOfRoot(db, table->rootPage);
    ASSERT_EQ(zorbel3BtreeCursor(btree, static_cast<uint32_t>(table->rootPage), BTREE_WRCSR,
                                 keyInfo, cursor),
              ZORBEL_OK);
    for (const Row& row : rows) {
      std::vector<Mem> fields(row.values.size());
      for (size_t i = 0; i < row.values.size(); i++) {
        zorbel3VdbeMemInit(&fields[i], db, CELL_NULL);
        const Value& value = row.values[i];
        if (value.kind == Value::kInt) zorbel3VdbeMemSetInt64(&fields[i], value.integer);
        if (value.kind == Value::kText) {
          ASSERT_EQ(zorbel3VdbeMemSetStr(&fields[i], value.text, -1, ZORBEL_UTF8, ZORBEL_STATIC),
                    ZORBEL_OK);
        }
      }
      Mem record;
      zorbel3VdbeMemInit(&record, db, CELL_NULL);
      ASSERT_EQ(zorbel3VdbeMakeRecord(fields.data(), static_cast<int>(fields.size()), nullptr, 4,
                                      &record),
                ZORBEL_OK);
      InsertPayload payload{};
      if (keyInfo == nullptr) {
        payload.keyBytes = row.rowid;
        payload.data = record.text;
        payload.dataBytes = record.byteCount;
      } else {
        payload.key = record.text;
        payload.keyBytes = record.byteCount;
      }
      ASSERT_EQ(zorbel3BtreeInsert(cursor, &payload, 0, 0), ZORBEL_OK);
      zorbel3VdbeMemRelease(&record);
      for (Mem& field : fields) zorbel3VdbeMemRelease(&field);
    }
    zorbel3BtreeCloseCursor(cursor);
    zorbel3KeyInfoUnref(keyInfo);
    ASSERT_EQ(zorbel3BtreeCommit(btree), ZORBEL_OK);
    zorbel3BtreeLeave(btree);
  }

  // The whole-file check of the main database: the catalog table and every
  // tree its rows name use each page of the file exactly once, every index
  // tree is in key order, and every index that is not partial has one entry
  // per row of its table. Returns "" or what is wrong.
  static std::string CheckFile(zorbel3* db) {
    if (Exec(db, "SELECT 1 FROM zorbel_master LIMIT 0") != ZORBEL_OK) {
      return std::string("the catalog does not load: ") + zorbel3_errmsg(db);
    }
    Schema* schema = db->dbs[0].schema;
    std::vector<uint32_t> roots{1};
    std::vector<KeyInfo*> keyInfos{nullptr};
    std::vector<uint32_t> tableRoots;
    for (const std::string& row :
         Query(db, "SELECT rootpage FROM zorbel_master WHERE rootpage > 0")) {
      roots.push_back(static_cast<uint32_t>(std::stoul(row)));
      keyInfos.push_back(KeyInfoOfRoot(db, static_cast<int>(roots.back())));
    }
    Btree* btree = db->dbs[0].btree;
    zorbel3BtreeEnter(btree);
    std::string problem;
    if (zorbel3BtreeBeginTrans(btree, 0) != ZORBEL_OK) problem = "no read transaction";
    // A file no statement has written yet has no pages to check.
    const bool empty = zorbel3PagerPagecount(zorbel3BtreePager(btree)) == 0;
    if (problem.empty() && !empty) {
      int rc = zorbel3BtreeCheckTrees(btree, roots.data(), static_cast<int>(roots.size()),
                                      keyInfos.data(), true, nullptr);
      if (rc != ZORBEL_OK) problem = "the file check failed with " + std::to_string(rc);
    }
    // One entry per row in each full index.
    for (HashElem* elem = zorbel3HashFirst(&schema->indexes); problem.empty() && elem != nullptr;
         elem = zorbel3HashNext(elem)) {
      auto* index = static_cast<Index*>(zorbel3HashData(elem));
      if (index->partialWhere != nullptr || !zorbel3HasRowid(index->table)) continue;
      uint32_t treeRoots[2] = {static_cast<uint32_t>(index->rootPage),
                               static_cast<uint32_t>(index->table->rootPage)};
      BtreeCheckStats indexStats{};
      BtreeCheckStats tableStats{};
      if (zorbel3BtreeCheckTrees(btree, &treeRoots[0], 1, nullptr, false, &indexStats) !=
              ZORBEL_OK ||
          zorbel3BtreeCheckTrees(btree, &treeRoots[1], 1, nullptr, false, &tableStats) !=
              ZORBEL_OK) {
        problem = std::string("cannot check index ") + index->name;
      } else if (indexStats.entries != tableStats.entries) {
        problem = std::string("index ") + index->name + " has " +
                  std::to_string(indexStats.entries) + " entries for " +
                  std::to_string(tableStats.entries) + " rows";
      }
    }
    zorbel::ignoreResult(zorbel3BtreeCommit(btree));  // the read transaction
    zorbel3BtreeLeave(btree);
    for (KeyInfo* keyInfo : keyInfos) zorbel3KeyInfoUnref(keyInfo);
    return problem;
  }

  zorbel::test::FaultVfs vfs_{"ddl-faultvfs"};
  std::vector<zorbel3*> open_;
};

}  // namespace ddltest
