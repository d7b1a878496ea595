// Fixture for the data-change tests: a database file with the tables and
// indexes of CREATE statements, SQL run through the public interface with
// the rows rendered as text, the rows of a table and the entries of its
// indexes read straight from the B-trees, and a check that every index holds
// exactly the entries its table's rows give it.
//
// Rendering: integers as digits, reals with a point, text in single quotes,
// NULL, blobs as x'..'; columns joined by "|", rows by "\n"; an error as
// "error: <message>".
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test/support/value_text.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

namespace changetest {

inline std::string renderValue(zorbel3_value* value) {
  switch (zorbel3_value_type(value)) {
    case ZORBEL_NULL:
      return "NULL";
    case ZORBEL_INTEGER:
      return std::to_string(zorbel3_value_int64(value));
    case ZORBEL_FLOAT: {
      char text[64];
      std::snprintf(text, sizeof(text), "%.15g", zorbel3_value_double(value));
      std::string result = text;
      if (result.find_first_of(".en") == std::string::npos) result += ".0";
      return result;
    }
    case ZORBEL_TEXT: {
      // Appended piece by piece: "'" + text + "'" trips a false -Wrestrict
      // of GCC 12 at -O3 in some translation units.
      std::string quoted = "'";
      quoted.append(reinterpret_cast<const char*>(zorbel3_value_text(value))).append("'");
      return quoted;
    }
    default:
      return zorbel::test::BlobLiteral(value);
  }
}

inline std::string renderValue(zorbel3_stmt* stmt, int column) {
  return renderValue(zorbel3_column_value(stmt, column));
}

// Runs every statement of `sql` on `db`: the rows of all of them, or
// "error: <message>" at the first failure.
inline std::string run(zorbel3* db, const std::string& sql) {
  std::string out;
  const char* text = sql.c_str();
  while (*text != 0) {
    zorbel3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (zorbel3_prepare_v2(db, text, -1, &stmt, &tail) != ZORBEL_OK) {
      return "error: " + std::string(zorbel3_errmsg(db));
    }
    text = tail;
    if (stmt == nullptr) continue;
    int rc;
    while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) {
      if (!out.empty()) out += "\n";
      for (int i = 0; i < zorbel3_column_count(stmt); i++) {
        if (i > 0) out += "|";
        out += renderValue(stmt, i);
      }
    }
    std::string message = zorbel3_errmsg(db);
    int finalRc = zorbel3_finalize(stmt);
    if (rc != ZORBEL_DONE) return "error: " + message;
    if (finalRc != ZORBEL_OK) return "error: " + std::string(zorbel3_errmsg(db));
  }
  return out;
}

// Opens `path` through the VFS `vfs` (null: the default one).
inline int openDatabase(const std::string& path, const char* vfs, zorbel3** db) {
  return zorbel3_open_v2(path.c_str(), db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, vfs);
}

// Runs the CREATE statements `ddl` on the database at `path`.
inline void makeSchema(const std::string& path, const std::vector<std::string>& ddl,
                       const char* vfs = nullptr) {
  zorbel3* db = nullptr;
  ASSERT_EQ(openDatabase(path, vfs, &db), ZORBEL_OK);
  for (const std::string& sql : ddl) ASSERT_EQ(run(db, sql), "") << sql;
  ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
}

// One entry of a B-tree: the rowid of a table entry (0 for an index) and
// the fields of its record, rendered.
struct Entry {
  int64_t rowid = 0;
  std::vector<std::string> fields;
};

// Every entry of the B-tree at `root` of database `slot`, in B-tree order,
// read directly (no SQL). *error is set when the tree cannot be read.
inline std::vector<Entry> readBtree(zorbel3* db, int slot, uint32_t root, bool isTable,
                                    std::string* error) {
  std::vector<Entry> entries;
  Btree* btree = db->dbs[slot].btree;
  zorbel3BtreeEnter(btree);
  const bool ownTransaction = zorbel3BtreeTxnState(btree) == 0;
  if (ownTransaction && zorbel3BtreeBeginTrans(btree, 0) != ZORBEL_OK) {
    *error = "cannot read";
    zorbel3BtreeLeave(btree);
    return entries;
  }
  std::vector<char> cursorBytes(static_cast<size_t>(zorbel3BtreeCursorSize()));
  auto* cursor = reinterpret_cast<BtreeCursor*>(cursorBytes.data());
  zorbel3BtreeCursorZero(cursor);
  KeyInfo* keyInfo = isTable ? nullptr : zorbel3KeyInfoAlloc(db, 1, 0);
  if (zorbel3BtreeCursor(btree, root, 0, keyInfo, cursor) == ZORBEL_OK) {
    int atEnd = 0;
    if (zorbel3BtreeMoveFirst(cursor, &atEnd) != ZORBEL_OK) *error = "cannot move";
    while (error->empty() && !atEnd) {
      Entry entry;
      if (isTable) entry.rowid = zorbel3BtreeRowKey(cursor);
      std::vector<uint8_t> payload(zorbel3BtreePayloadLength(cursor));
      if (zorbel3BtreePayloadChecked(cursor, 0, static_cast<uint32_t>(payload.size()),
                                     payload.data()) != ZORBEL_OK) {
        *error = "cannot read an entry";
        break;
      }
      RecordHeader header{};
      if (zorbel3VdbeRecordHeader(payload, &header) != ZORBEL_OK) {
        *error = "corrupt entry";
        break;
      }
      for (uint32_t i = 0; i < header.fieldCount; i++) {
        Mem cell;
        zorbel3VdbeMemInit(&cell, db, CELL_NULL);
        if (zorbel3VdbeRecordColumn(payload, i, ZORBEL_UTF8, &cell) != ZORBEL_OK) {
          *error = "corrupt field";
        }
        entry.fields.push_back(renderValue(&cell));
        zorbel3VdbeMemRelease(&cell);
      }
      entries.push_back(entry);
      if (zorbel3BtreeNext(cursor, &atEnd) != ZORBEL_OK) *error = "cannot step";
    }
    zorbel3BtreeCloseCursor(cursor);
  } else {
    *error = "cannot open the tree";
  }
  if (keyInfo != nullptr) zorbel3KeyInfoUnref(keyInfo);
  if (ownTransaction) zorbel::ignoreResult(zorbel3BtreeCommit(btree));
  zorbel3BtreeLeave(btree);
  return entries;
}

inline std::string joinFields(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += "|";
    out += fields[i];
  }
  return out;
}

// The rows of table `name` in storage order (rowid, or primary key), each
// as its columns in table order; a rowid table's INTEGER PRIMARY KEY column
// shows the rowid. With `withRowid`, a rowid table's rows start with the
// rowid. Read from the B-trees directly.
inline std::vector<std::vector<std::string>> tableRowFields(zorbel3* db, const std::string& name,
                                                            bool withRowid, std::string* error) {
  std::vector<std::vector<std::string>> rows;
  char* message = nullptr;
  if (zorbel3Init(db, &message) != ZORBEL_OK) {
    *error = "cannot load the catalog: " + std::string(message != nullptr ? message : "");
    zorbel3DbFree(db, message);
    return rows;
  }
  Table* table = zorbel3FindTable(db, name.c_str(), "main");
  if (table == nullptr) {
    *error = "no table " + name;
    return rows;
  }
  const int columnCount = table->columnCount;
  if (zorbel3HasRowid(table)) {
    for (Entry& entry : readBtree(db, 0, static_cast<uint32_t>(table->rootPage), true, error)) {
      std::vector<std::string> row;
      if (withRowid) row.push_back(std::to_string(entry.rowid));
      for (int i = 0; i < columnCount; i++) {
        if (i == table->integerKey) {
          row.push_back(std::to_string(entry.rowid));
        } else {
          row.push_back(i < static_cast<int>(entry.fields.size()) ? entry.fields[i] : "NULL");
        }
      }
      rows.push_back(row);
    }
    return rows;
  }
  Index* primaryKey = zorbel3PrimaryKeyIndex(table);
  for (Entry& entry : readBtree(db, 0, static_cast<uint32_t>(primaryKey->rootPage), false, error)) {
    std::vector<std::string> row(static_cast<size_t>(columnCount), "NULL");
    for (int i = 0; i < primaryKey->columnCount && i < static_cast<int>(entry.fields.size()); i++) {
      row[static_cast<size_t>(primaryKey->columns[i])] = entry.fields[i];
    }
    rows.push_back(row);
  }
  return rows;
}

// The rows of `name` as "a|b|c" lines (see tableRowFields), or the error.
inline std::string tableRows(zorbel3* db, const std::string& name) {
  std::string error;
  std::string out;
  for (const auto& row : tableRowFields(db, name, false, &error)) {
    if (!out.empty()) out += "\n";
    out += joinFields(row);
  }
  return error.empty() ? out : "error: " + error;
}

// Compares every index of `tableName` with the rows of the table: for each
// row the entry it gives the index (the index's columns of the row, then
// its rowid or primary key), against the entries the index holds. Returns ""
// when all agree, else the first difference. Indexes on expressions and
// partial indexes are only checked not to hold more entries than rows.
inline std::string checkIndexes(zorbel3* db, const std::string& tableName) {
  std::string error;
  const auto rows = tableRowFields(db, tableName, true, &error);
  if (!error.empty()) return tableName + ": " + error;
  Table* table = zorbel3FindTable(db, tableName.c_str(), "main");
  const bool rowid = zorbel3HasRowid(table);
  const int offset = rowid ? 1 : 0;
  for (Index* index = table->indexes; index != nullptr; index = index->next) {
    if (!rowid && zorbel3IsPrimaryKeyIndex(index)) continue;  // the rows themselves
    std::vector<std::string> actual;
    for (Entry& entry : readBtree(db, 0, static_cast<uint32_t>(index->rootPage), false, &error)) {
      actual.push_back(joinFields(entry.fields));
    }
    if (!error.empty()) return std::string(index->name) + ": " + error;
    std::sort(actual.begin(), actual.end());
    if (index->partialWhere != nullptr || index->columnExprs != nullptr) {
      if (actual.size() > rows.size()) return std::string(index->name) + ": too many entries";
      continue;
    }
    std::vector<std::string> expected;
    for (const auto& row : rows) {
      std::vector<std::string> key;
      for (int i = 0; i < index->columnCount; i++) {
        const int column = index->columns[i];
        key.push_back(column < 0 ? row[0] : row[static_cast<size_t>(column + offset)]);
      }
      expected.push_back(joinFields(key));
    }
    std::sort(expected.begin(), expected.end());
    if (expected != actual) {
      std::string message = std::string(index->name) + " differs from its table:\n  expected:";
      for (const auto& entry : expected) message += " [" + entry + "]";
      message += "\n  actual:  ";
      for (const auto& entry : actual) message += " [" + entry + "]";
      return message;
    }
  }
  return "";
}

class ChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zorbel-change-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/test.db";
  }
  void TearDown() override {
    if (db_ != nullptr) {
      EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Makes the schema and opens the connection of the test on it.
  void create(const std::vector<std::string>& ddl) {
    makeSchema(path_, ddl, vfs_);
    ASSERT_EQ(openDatabase(path_, vfs_, &db_), ZORBEL_OK);
  }

  std::string run(const std::string& sql) { return changetest::run(db_, sql); }
  std::string rows(const std::string& table) { return tableRows(db_, table); }

  // The entries every index of `table` should hold, and those it holds,
  // compared as rendered rows: "" when they agree, else a description.
  std::string checkIndexes(const std::string& table) {
    return changetest::checkIndexes(db_, table);
  }

  std::string dir_;
  std::string path_;
  const char* vfs_ = nullptr;  // the VFS the database is opened with (null: the default)
  zorbel3* db_ = nullptr;
};

}  // namespace changetest
