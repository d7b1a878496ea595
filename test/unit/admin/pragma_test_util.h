// Database files for the PRAGMA tests, written below the SQL layer: B-trees
// filled with the records given (table rows and index entries, consistent or
// deliberately not), a catalog naming them (catalogtest::CatalogFileTest),
// and a runner that prepares and steps SQL and renders its rows.
//
// Rendering: integers as digits, text as is, NULL as NULL; columns joined by
// "|", rows by "\n"; a failure as "error <code>: <message>".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/unit/schema/catalog_fixture.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

namespace pragmatest {

// One field of a record.
struct Field {
  enum Kind { kNull, kInt, kText } kind = kNull;
  int64_t number = 0;
  std::string text;
};
inline Field I(int64_t number) { return Field{Field::kInt, number, {}}; }
inline Field T(const char* text) { return Field{Field::kText, 0, text}; }
inline Field N() { return Field{}; }
using Record = std::vector<Field>;

// Runs every statement of `sql` on `db` and renders the rows of all of them.
inline std::string run(zorbel3* db, const std::string& sql) {
  std::string out;
  const char* next = sql.c_str();
  while (*next != 0) {
    zorbel3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = zorbel3_prepare_v2(db, next, -1, &stmt, &tail);
    if (rc != ZORBEL_OK) {
      return out + "error " + std::to_string(zorbel3_extended_errcode(db)) + ": " +
             zorbel3_errmsg(db);
    }
    next = tail;
    if (stmt == nullptr) continue;
    while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) {
      if (!out.empty()) out += "\n";
      for (int i = 0; i < zorbel3_column_count(stmt); i++) {
        if (i > 0) out += "|";
        const auto* text = reinterpret_cast<const char*>(zorbel3_column_text(stmt, i));
        out += text != nullptr ? text : "NULL";
      }
    }
    zorbel3_finalize(stmt);
    if (rc != ZORBEL_DONE) {
      return out + (out.empty() ? "" : "\n") + "error " +
             std::to_string(zorbel3_extended_errcode(db)) + ": " + zorbel3_errmsg(db);
    }
  }
  return out;
}

class PragmaFileTest : public catalogtest::CatalogFileTest {
 protected:
  // Creates a table B-tree (rows get rowids `rowids`, or 1, 2, ...) or an
  // index B-tree (`records` are whole keys, rowid last) in the test file,
  // filled with `records`; returns its root page.
  int makeTree(bool table, const std::vector<Record>& records, std::vector<int64_t> rowids = {}) {
    zorbel3* db = nullptr;
    EXPECT_EQ(zorbel3_open(path_.c_str(), &db), ZORBEL_OK);
    Btree* btree = db->dbs[0].btree;
    zorbel3BtreeEnter(btree);
    uint32_t root = 0;
    KeyInfo* keyInfo = nullptr;
    std::vector<char> cursorBytes(static_cast<size_t>(zorbel3BtreeCursorSize()));
    auto* cursor = reinterpret_cast<BtreeCursor*>(cursorBytes.data());
    zorbel3BtreeCursorZero(cursor);
    EXPECT_EQ(zorbel3BtreeBeginTrans(btree, 1), ZORBEL_OK);
    EXPECT_EQ(zorbel3BtreeCreateTable(btree, &root, table ? BTREE_INTKEY : BTREE_BLOBKEY),
              ZORBEL_OK);
    if (!table) {
      const int fields = records.empty() ? 1 : static_cast<int>(records[0].size());
      keyInfo = zorbel3KeyInfoAlloc(db, fields - 1, 1);
    }
    EXPECT_EQ(zorbel3BtreeCursor(btree, root, BTREE_WRCSR, keyInfo, cursor), ZORBEL_OK);
    for (size_t k = 0; k < records.size(); k++) {
      std::vector<Mem> fields(records[k].size());
      for (size_t i = 0; i < fields.size(); i++) {
        zorbel3VdbeMemInit(&fields[i], db, CELL_NULL);
        const Field& field = records[k][i];
        if (field.kind == Field::kInt) zorbel3VdbeMemSetInt64(&fields[i], field.number);
        if (field.kind == Field::kText) {
          EXPECT_EQ(zorbel3VdbeMemSetStr(&fields[i], field.text.c_str(), -1, ZORBEL_UTF8,
                                         ZORBEL_TRANSIENT),
                    ZORBEL_OK);
        }
      }
      Mem record;
      zorbel3VdbeMemInit(&record, db, CELL_NULL);
      EXPECT_EQ(zorbel3VdbeMakeRecord(fields.data(), static_cast<int>(fields.size()), nullptr, 4,
                                      &record),
                ZORBEL_OK);
      InsertPayload payload{};
      if (table) {
        payload.keyBytes = rowids.empty() ? static_cast<int64_t>(k + 1) : rowids[k];
        payload.data = record.text;
        payload.dataBytes = record.byteCount;
      } else {
        payload.key = record.text;
        payload.keyBytes = record.byteCount;
      }
      EXPECT_EQ(zorbel3BtreeInsert(cursor, &payload, 0, 0), ZORBEL_OK);
      zorbel3VdbeMemRelease(&record);
      for (Mem& field : fields) zorbel3VdbeMemRelease(&field);
    }
    zorbel3BtreeCloseCursor(cursor);
    zorbel3KeyInfoUnref(keyInfo);
    EXPECT_EQ(zorbel3BtreeCommit(btree), ZORBEL_OK);
    zorbel3BtreeLeave(btree);
    EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
    return static_cast<int>(root);
  }

  // The bytes of the test file.
  std::vector<unsigned char> fileBytes() const {
    std::vector<unsigned char> bytes;
    if (FILE* file = std::fopen(path_.c_str(), "rb"); file != nullptr) {
      int c;
      while ((c = std::fgetc(file)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
      std::fclose(file);
    }
    return bytes;
  }
  // Overwrites `bytes` at `offset` of the test file.
  void patchFile(long offset, const std::vector<unsigned char>& bytes) const {
    FILE* file = std::fopen(path_.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fseek(file, offset, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
  }
};

}  // namespace pragmatest
