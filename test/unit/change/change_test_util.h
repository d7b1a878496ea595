// Fixture for the data-change tests: a database file whose tables and
// indexes are made from CREATE statements by writing their catalog rows
// through the B-tree layer (with a B-tree for every root page, constraint
// indexes included) and loading them back, then SQL run through the public
// interface with the rows rendered as text, and a check that every index
// holds exactly the entries its table's rows give it.
//
// Rendering: integers as digits, reals with a point, text in single quotes,
// NULL, blobs as x'..'; columns joined by "|", rows by "\n"; an error as
// "error: <message>".
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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
    case ZORBEL_TEXT:
      return "'" + std::string(reinterpret_cast<const char*>(zorbel3_value_text(value))) + "'";
    default: {
      const auto* bytes = static_cast<const unsigned char*>(zorbel3_value_blob(value));
      std::string hex = "x'";
      for (int i = 0; i < zorbel3_value_bytes(value); i++) {
        char pair[4];
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        hex += pair;
      }
      return hex + "'";
    }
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

// One object of a schema: the name, the table it belongs to, its type.
struct SchemaObject {
  std::string type;
  std::string name;
  std::string table;
};

// The word after `keyword` (case-insensitive) in `sql`, up to a space or a
// parenthesis; empty when the keyword is absent.
inline std::string wordAfter(const std::string& sql, const std::string& keyword) {
  std::string upper = sql;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t at = upper.find(keyword);
  if (at == std::string::npos) return "";
  at += keyword.size();
  while (at < sql.size() && sql[at] == ' ') at++;
  size_t end = at;
  while (end < sql.size() && sql[end] != ' ' && sql[end] != '(') end++;
  return sql.substr(at, end - at);
}

inline bool containsWord(const std::string& sql, const char* word) {
  std::string upper = sql;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find(word) != std::string::npos;
}

// Writes catalog rows {type, name, table, root, sql} (root: a new table
// B-tree, a new index B-tree, or 0) into the file at `path`, appended to
// those there.
struct CatalogRow {
  std::string type;
  std::string name;
  std::string table;
  int rootKind;  // 0 none, 1 table B-tree, 2 index B-tree
  std::string sql;
  bool nullSql;
};

// Opens `path` through the VFS `vfs` (null: the default one).
inline int openDatabase(const std::string& path, const char* vfs, zorbel3** db) {
  return zorbel3_open_v2(path.c_str(), db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, vfs);
}

inline void writeCatalogRows(const std::string& path, const std::vector<CatalogRow>& rows,
                             const char* vfs) {
  zorbel3* db = nullptr;
  ASSERT_EQ(openDatabase(path, vfs, &db), ZORBEL_OK);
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
  for (const CatalogRow& row : rows) {
    uint32_t page = 0;
    if (row.rootKind != 0) {
      ASSERT_EQ(
          zorbel3BtreeCreateTable(btree, &page, row.rootKind == 1 ? BTREE_INTKEY : BTREE_BLOBKEY),
          ZORBEL_OK);
    }
    Mem fields[5];
    for (Mem& field : fields) zorbel3VdbeMemInit(&field, db, CELL_NULL);
    const std::string* texts[3] = {&row.type, &row.name, &row.table};
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(zorbel3VdbeMemSetStr(&fields[i], texts[i]->c_str(), -1, ZORBEL_UTF8, ZORBEL_STATIC),
                ZORBEL_OK);
    }
    zorbel3VdbeMemSetInt64(&fields[3], page);
    if (!row.nullSql) {
      ASSERT_EQ(zorbel3VdbeMemSetStr(&fields[4], row.sql.c_str(), -1, ZORBEL_UTF8, ZORBEL_STATIC),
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
  uint32_t cookie = 0;
  zorbel3BtreeGetMeta(btree, kMetaSchemaCookie, &cookie);
  ASSERT_EQ(zorbel3BtreeUpdateMeta(btree, kMetaSchemaCookie, cookie + 1), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeUpdateMeta(btree, kMetaSchemaFormat, 4), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeUpdateMeta(btree, kMetaTextEncoding, 1), ZORBEL_OK);
  ASSERT_EQ(zorbel3BtreeCommit(btree), ZORBEL_OK);
  zorbel3BtreeLeave(btree);
  ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
}

// Makes the schema `ddl` in the file at `path` as CREATE TABLE, CREATE
// INDEX and CREATE VIEW would: the statements' catalog rows, then a row
// with a B-tree for every index a constraint made.
inline void makeSchema(const std::string& path, const std::vector<std::string>& ddl,
                       const char* vfs = nullptr) {
  std::vector<CatalogRow> rows;
  bool sequence = false;
  for (const std::string& sql : ddl) {
    if (containsWord(sql, "CREATE VIEW")) {
      std::string name = wordAfter(sql, "CREATE VIEW");
      rows.push_back({"view", name, name, 0, sql, false});
    } else if (containsWord(sql, "INDEX")) {
      std::string name = wordAfter(sql, "INDEX");
      std::string table = wordAfter(sql, " ON ");
      rows.push_back({"index", name, table, 2, sql, false});
    } else {
      if (containsWord(sql, "AUTOINCREMENT") && !sequence) {
        sequence = true;
        rows.push_back({"table", "zorbel_sequence", "zorbel_sequence", 1,
                        "CREATE TABLE zorbel_sequence(name,seq)", false});
      }
      std::string name = wordAfter(sql, "CREATE TABLE");
      rows.push_back({"table", name, name, containsWord(sql, "WITHOUT ROWID") ? 2 : 1, sql, false});
    }
  }
  writeCatalogRows(path, rows, vfs);

  // The indexes made by constraints have no row yet: load the catalog to
  // learn their names.
  std::vector<CatalogRow> indexRows;
  {
    zorbel3* db = nullptr;
    ASSERT_EQ(openDatabase(path, vfs, &db), ZORBEL_OK);
    char* message = nullptr;
    ASSERT_EQ(zorbel3Init(db, &message), ZORBEL_OK) << (message != nullptr ? message : "");
    Schema* schema = db->dbs[0].schema;
    for (HashElem* element = zorbel3HashFirst(&schema->indexes); element != nullptr;
         element = zorbel3HashNext(element)) {
      auto* index = static_cast<Index*>(zorbel3HashData(element));
      if (index->rootPage != 0) continue;
      indexRows.push_back({"index", index->name, index->table->name, 2, "", true});
    }
    ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
  }
  if (!indexRows.empty()) writeCatalogRows(path, indexRows, vfs);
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
