// Fixture for the planner's unit tests: a database file whose catalog holds
// the tables and indexes a test names, loaded into a connection; SELECT
// texts parsed into trees (the SELECT builder is kept out through the
// builder-call hook) whose names a small resolver of this file binds to the
// FROM items; and the planning half of the WHERE loop run over them, with
// its plan rendered as the EXPLAIN QUERY PLAN lines of its levels.
//
// The resolver knows plain and table-qualified column names, the rowid
// names, LEFT JOIN ON clauses, likely()/unlikely()/likelihood() and the
// columns of the subqueries of IN; it is no substitute for name resolution,
// only enough to give the planner resolved trees.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "test/unit/schema/catalog_fixture.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/query/query.h"
#include "zorbel3/query/query_int.h"
#include "zorbel3/query/where_int.h"

namespace wheretest {

// One value of a row written into a table: NULL, an integer, a real or a
// text.
struct Value {
  enum class Kind { kNull, kInt, kReal, kText, kBlob } kind = Kind::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string text;
  static Value null() { return {}; }
  static Value of(int64_t v) {
    Value value;
    value.kind = Kind::kInt;
    value.integer = v;
    return value;
  }
  static Value of(double v) {
    Value value;
    value.kind = Kind::kReal;
    value.real = v;
    return value;
  }
  static Value of(const char* v) {
    Value value;
    value.kind = Kind::kText;
    value.text = v;
    return value;
  }
  static Value of(const std::string& v) { return of(v.c_str()); }
  static Value blob(const char* v) {
    Value value = of(v);
    value.kind = Kind::kBlob;
    return value;
  }
};
using Row = std::vector<Value>;

// "<prefix><n>" (kept out of operator+ on a literal, which GCC 12 warns
// about wrongly at -O3).
inline std::string numbered(const char* prefix, long long n) {
  char text[64];
  std::snprintf(text, sizeof(text), "%s%lld", prefix, n);
  return text;
}

// "NULL", digits, reals with a point, text in quotes; "|" between columns.
inline std::string renderValue(zorbel3_value* cell) {
  switch (zorbel3_value_type(cell)) {
    case ZORBEL_NULL:
      return "NULL";
    case ZORBEL_INTEGER:
      return std::to_string(zorbel3_value_int64(cell));
    case ZORBEL_FLOAT: {
      char text[64];
      std::snprintf(text, sizeof(text), "%.15g", zorbel3_value_double(cell));
      std::string result = text;
      if (result.find_first_of(".en") == std::string::npos) result += ".0";
      return result;
    }
    default: {
      const unsigned char* text = zorbel3_value_text(cell);
      return "'" + std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "") + "'";
    }
  }
}

// The word after the first occurrence of `keyword` in `sql` (a name made of
// letters, digits and underscores).
inline std::string wordAfter(const char* sql, const char* keyword) {
  const char* at = std::strstr(sql, keyword);
  EXPECT_NE(at, nullptr) << sql;
  if (at == nullptr) return "";
  at += std::strlen(keyword);
  while (*at == ' ') at++;
  std::string word;
  while (std::isalnum(static_cast<unsigned char>(*at)) || *at == '_') word += *at++;
  return word;
}

// A catalog row for a CREATE TABLE / CREATE INDEX text (the names are taken
// from the text); a constraint index of `table` numbered `n`.
inline catalogtest::Row tableRow(const char* sql) {
  static std::deque<std::string> names;  // the rows keep pointers into these
  names.push_back(wordAfter(sql, "TABLE "));
  const char* name = names.back().c_str();
  bool withoutRowid = std::strstr(sql, "WITHOUT ROWID") != nullptr;
  return {"table", name, name, withoutRowid ? catalogtest::kMakeIndexRoot : catalogtest::kMakeRoot,
          sql};
}
inline catalogtest::Row indexRow(const char* sql) {
  static std::deque<std::string> names;  // the rows keep pointers into these
  names.push_back(wordAfter(sql, "INDEX "));
  const char* name = names.back().c_str();
  names.push_back(wordAfter(sql, " ON "));
  const char* table = names.back().c_str();
  return {"index", name, table, catalogtest::kMakeIndexRoot, sql};
}
inline catalogtest::Row autoIndexRow(const char* table, int n) {
  static std::deque<std::string> names;  // the rows keep pointers into these
  names.push_back(std::string("zorbel_autoindex_") + table + "_" + std::to_string(n));
  return {"index", names.back().c_str(), table, catalogtest::kMakeIndexRoot, nullptr};
}

class WhereTest : public catalogtest::CatalogFileTest {
 protected:
  void TearDown() override {
    release();
    if (db_ != nullptr) zorbel3ParserReset(&parse_);
    if (db_ != nullptr && parse_.vdbe != nullptr) zorbel3VdbeDelete(parse_.vdbe);
    parse_.vdbe = nullptr;
    if (db_ != nullptr) zorbel3LookasideEnable(db_);
    catalogtest::CatalogFileTest::TearDown();
  }

  // Writes the catalog, opens and loads it.
  void schema(const std::vector<catalogtest::Row>& rows) {
    write(rows);
    db_ = open();
    std::string message;
    ASSERT_EQ(load(db_, &message), ZORBEL_OK) << message;
    // Every allocation reaches the allocator, so that failures can be injected.
    zorbel3LookasideDisable(db_);
    zorbel3ParseInit(&parse_, db_);
    for (int slot = 0; slot < db_->dbCount; slot++) {
      Schema* catalog = db_->dbs[slot].schema;
      if (catalog == nullptr) continue;
      for (HashElem* e = catalog->tables.first; e != nullptr; e = e->next) {
        Table* table = static_cast<Table*>(e->data);
        for (Index* index = table->indexes; index != nullptr; index = index->next) {
          resolveSelf(table, index->partialWhere);
          if (index->columnExprs != nullptr) {
            for (int i = 0; i < index->columnExprs->count; i++) {
              resolveSelf(table, index->columnExprs->items[i].expr);
            }
          }
        }
      }
    }
  }

  // Closes the database and deletes its file, for a fresh schema().
  void dropDatabase() {
    release();
    if (db_ == nullptr) return;
    zorbel3ParserReset(&parse_);
    if (parse_.vdbe != nullptr) zorbel3VdbeDelete(parse_.vdbe);
    parse_.vdbe = nullptr;
    zorbel3LookasideEnable(db_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == db_) {
        open_.erase(it);
        break;
      }
    }
    EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK);
    db_ = nullptr;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    std::filesystem::remove(path_ + "-journal", ignored);
  }

  Table* table(const char* name) { return zorbel3FindTable(db_, name, nullptr); }
  Index* index(const char* name) { return zorbel3FindIndex(db_, name, nullptr); }

  // Parses `sql` (one SELECT) and resolves its names; the trees stay in
  // select_ until the next query or the end of the test.
  void query(const char* sql) {
    release();
    parse_.builder.cursorCount = 0;
    zorbel3SetBuilderCallHook(&WhereTest::captureSelect, this);
    zorbel3_stmt* stmt = nullptr;
    int rc = zorbel3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    zorbel3SetBuilderCallHook(nullptr, nullptr);
    zorbel3_finalize(stmt);
    ASSERT_EQ(rc, ZORBEL_OK) << zorbel3_errmsg(db_);
    ASSERT_NE(select_, nullptr) << sql;
    resolveSelect(select_, nullptr);
  }

  // Plans the query of the last query() with `flags`. Null on an error
  // (the message is in parse_).
  WhereInfo* plan(uint16_t flags = 0, bool useOrderBy = true, int auxiliary = 0) {
    freeInfo();
    ExprList* orderBy = useOrderBy ? select_->orderBy : nullptr;
    if ((flags & kWhereGroupBy) != 0) orderBy = select_->groupBy;
    info_ = whereBeginPlan(&parse_, select_->from, select_->where, orderBy, select_->resultList,
                           flags, auxiliary);
    return info_;
  }

  // The EXPLAIN QUERY PLAN lines of the planned levels, one per line.
  std::string eqp() {
    std::string text;
    if (info_ == nullptr) return "(no plan) " + error();
    for (int i = 0; i < info_->levelCount; i++) {
      char* line = whereExplainText(&parse_, info_->from, &info_->levels[i], info_->callerFlags);
      if ((info_->levels[i].loop->flags & kLoopMultiOr) != 0) {
        text += std::string("MULTI-INDEX OR TABLE ") +
                info_->from->items[info_->levels[i].fromIndex].name;
      } else {
        text += line != nullptr ? line : "(null)";
      }
      zorbel3DbFree(db_, line);
      if (i + 1 < info_->levelCount) text += "\n";
    }
    return text;
  }
  std::string planText(const char* sql, uint16_t flags = 0) {
    query(sql);
    plan(flags);
    return eqp();
  }

  // A fresh parse context (its program, error and counters dropped).
  void resetParse() {
    zorbel3ParserReset(&parse_);
    if (parse_.vdbe != nullptr) zorbel3VdbeDelete(parse_.vdbe);
    zorbel3ParseInit(&parse_, db_);
  }

  // Writes `rows` into `tableName` (and every index of it) directly through
  // the B-tree layer, in one transaction. Values are stored as given (the
  // caller gives them in their columns' affinities). A rowid table with an
  // INTEGER PRIMARY KEY takes that column as the rowid; others number their
  // rows from one more than the largest rowid.
  void insert(const char* tableName, const std::vector<Row>& rows) {
    Table* target = table(tableName);
    ASSERT_NE(target, nullptr) << tableName;
    Btree* btree = db_->dbs[0].btree;
    zorbel3BtreeEnter(btree);
    ASSERT_EQ(zorbel3BtreeBeginTrans(btree, 1), ZORBEL_OK);
    std::vector<std::vector<char>> cursorBytes;
    std::vector<BtreeCursor*> cursors;
    std::vector<KeyInfo*> keyInfos;
    std::vector<Index*> indexes;
    auto openCursor = [&](uint32_t root, KeyInfo* keyInfo) {
      cursorBytes.emplace_back(static_cast<size_t>(zorbel3BtreeCursorSize()));
      auto* cursor = reinterpret_cast<BtreeCursor*>(cursorBytes.back().data());
      zorbel3BtreeCursorZero(cursor);
      EXPECT_EQ(zorbel3BtreeCursor(btree, root, BTREE_WRCSR, keyInfo, cursor), ZORBEL_OK);
      cursors.push_back(cursor);
    };
    bool rowid = zorbel3HasRowid(target);
    for (Index* index = target->indexes; index != nullptr; index = index->next) {
      KeyInfo* keyInfo = zorbel3KeyInfoOfIndex(&parse_, index);
      ASSERT_NE(keyInfo, nullptr);
      keyInfos.push_back(keyInfo);
      indexes.push_back(index);
      openCursor(static_cast<uint32_t>(index->rootPage), keyInfo);
    }
    if (rowid) openCursor(static_cast<uint32_t>(target->rootPage), nullptr);
    int64_t nextRowid = 1;
    if (rowid) {
      int empty = 0;
      ASSERT_EQ(zorbel3BtreeLast(cursors.back(), &empty), ZORBEL_OK);
      if (!empty) nextRowid = zorbel3BtreeRowKey(cursors.back()) + 1;
    }
    for (const Row& row : rows) {
      ASSERT_EQ(static_cast<int>(row.size()), target->columnCount);
      int64_t key = nextRowid;
      if (rowid && target->integerKey >= 0 && row[target->integerKey].kind == Value::Kind::kInt) {
        key = row[target->integerKey].integer;
      }
      if (key >= nextRowid) nextRowid = key + 1;
      auto cell = [&](Mem* out, int column) {
        if (column < 0 || column == target->integerKey) {
          zorbel3VdbeMemSetInt64(out, key);
          return;
        }
        const Value& v = row[column];
        switch (v.kind) {
          case Value::Kind::kNull:
            zorbel3VdbeMemSetNull(out);
            break;
          case Value::Kind::kInt:
            zorbel3VdbeMemSetInt64(out, v.integer);
            break;
          case Value::Kind::kReal:
            zorbel3VdbeMemSetDouble(out, v.real);
            break;
          case Value::Kind::kText:
            EXPECT_EQ(zorbel3VdbeMemSetStr(out, v.text.c_str(), -1, ZORBEL_UTF8, ZORBEL_TRANSIENT),
                      ZORBEL_OK);
            break;
          case Value::Kind::kBlob:
            EXPECT_EQ(zorbel3VdbeMemSetStr(out, v.text.c_str(), static_cast<int>(v.text.size()), 0,
                                           ZORBEL_TRANSIENT),
                      ZORBEL_OK);
            break;
        }
      };
      auto makeRecord = [&](const std::vector<int>& columns, Mem* record) {
        std::vector<Mem> fields(columns.size());
        for (size_t i = 0; i < columns.size(); i++) {
          zorbel3VdbeMemInit(&fields[i], db_, CELL_NULL);
          cell(&fields[i], columns[i]);
        }
        zorbel3VdbeMemInit(record, db_, CELL_NULL);
        EXPECT_EQ(zorbel3VdbeMakeRecord(fields.data(), static_cast<int>(fields.size()), nullptr, 4,
                                        record),
                  ZORBEL_OK);
        for (Mem& field : fields) zorbel3VdbeMemRelease(&field);
      };
      for (size_t i = 0; i < indexes.size(); i++) {
        Index* index = indexes[i];
        if (index->partialWhere != nullptr) {
          // Only partial indexes on "column IS NOT NULL" are filled here.
          const Expr* where = index->partialWhere;
          bool known =
              where->op == TK_NOTNULL && where->left != nullptr && where->left->op == TK_COLUMN_REF;
          EXPECT_TRUE(known) << "partial index condition not supported by the fixture";
          if (!known) continue;
          int column = where->left->column;
          if (column >= 0 && row[column].kind == Value::Kind::kNull) continue;
        }
        std::vector<int> columns(index->columnCount);
        for (int j = 0; j < index->columnCount; j++) columns[j] = index->columns[j];
        Mem record;
        makeRecord(columns, &record);
        InsertPayload payload{};
        payload.key = record.text;
        payload.keyBytes = record.byteCount;
        EXPECT_EQ(zorbel3BtreeInsert(cursors[i], &payload, 0, 0), ZORBEL_OK);
        zorbel3VdbeMemRelease(&record);
      }
      if (rowid) {
        std::vector<int> columns(static_cast<size_t>(target->columnCount));
        for (int j = 0; j < target->columnCount; j++) columns[j] = j;
        std::vector<Mem> fields(columns.size());
        for (size_t j = 0; j < columns.size(); j++) {
          zorbel3VdbeMemInit(&fields[j], db_, CELL_NULL);
          if (static_cast<int>(j) != target->integerKey) cell(&fields[j], static_cast<int>(j));
        }
        Mem record;
        zorbel3VdbeMemInit(&record, db_, CELL_NULL);
        EXPECT_EQ(zorbel3VdbeMakeRecord(fields.data(), static_cast<int>(fields.size()), nullptr, 4,
                                        &record),
                  ZORBEL_OK);
        for (Mem& field : fields) zorbel3VdbeMemRelease(&field);
        InsertPayload payload{};
        payload.keyBytes = key;
        payload.data = record.text;
        payload.dataBytes = record.byteCount;
        EXPECT_EQ(zorbel3BtreeInsert(cursors.back(), &payload, 0, 0), ZORBEL_OK);
        zorbel3VdbeMemRelease(&record);
      }
    }
    for (BtreeCursor* cursor : cursors) zorbel3BtreeCloseCursor(cursor);
    for (KeyInfo* keyInfo : keyInfos) zorbel3KeyInfoUnref(keyInfo);
    ASSERT_EQ(zorbel3BtreeCommit(btree), ZORBEL_OK);
    zorbel3BtreeLeave(btree);
  }

  // Runs `sql` through the statement interface: its rows ("|" between
  // columns, "\n" between rows), or "error: <message>".
  std::string run(const std::string& sql) {
    zorbel3_stmt* stmt = nullptr;
    int rc = zorbel3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    if (rc != ZORBEL_OK) return "error: " + std::string(zorbel3_errmsg(db_));
    if (stmt == nullptr) return "error: no statement";
    std::string out;
    int rows = 0;
    while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) {
      if (rows++ > 0) out += "\n";
      int columns = zorbel3_column_count(stmt);
      // EXPLAIN QUERY PLAN rows: only the text.
      bool plan = columns == 4 && std::strcmp(zorbel3_column_name(stmt, 3), "detail") == 0;
      for (int i = plan ? 3 : 0; i < columns; i++) {
        if (i > (plan ? 3 : 0)) out += "|";
        out += plan ? std::string(reinterpret_cast<const char*>(zorbel3_column_text(stmt, i)))
                    : renderValue(zorbel3_column_value(stmt, i));
      }
    }
    if (rc != ZORBEL_DONE) out = "error: " + std::string(zorbel3_errmsg(db_));
    zorbel3_finalize(stmt);
    return out;
  }

  std::string error() const { return parse_.errorMessage != nullptr ? parse_.errorMessage : ""; }

  WhereLoop* loop(int level) { return info_->levels[level].loop; }

  void freeInfo() {
    if (info_ != nullptr) whereInfoFree(db_, info_);
    info_ = nullptr;
  }
  void release() {
    freeInfo();
    // The trees do not release tables yet: the references the resolver took
    // are dropped here.
    for (SrcItem* item : bound_) {
      zorbel3DeleteTable(db_, item->table);
      item->table = nullptr;
    }
    bound_.clear();
    if (select_ != nullptr) zorbel3SelectDelete(db_, select_);
    select_ = nullptr;
  }

  // A WhereInfo for analysis tests: the FROM list of the last query, an
  // empty clause, masks for every item. Freed by freeInfo().
  WhereInfo* bareInfo() {
    freeInfo();
    info_ =
        static_cast<WhereInfo*>(zorbel3DbMallocZero(db_, sizeof(WhereInfo) + sizeof(WhereLoop)));
    info_->parse = &parse_;
    info_->from = select_->from;
    info_->shortcutLoop = reinterpret_cast<WhereLoop*>(info_ + 1);
    whereLoopInit(info_->shortcutLoop);
    whereMaskSetInit(&info_->maskSet);
    whereClauseInit(&info_->clause, info_);
    for (int i = 0; i < select_->from->count; i++) {
      whereMaskSetAdd(&info_->maskSet, select_->from->items[i].cursor);
    }
    return info_;
  }

  zorbel3* db_ = nullptr;
  ParseContext parse_{};
  Select* select_ = nullptr;
  WhereInfo* info_ = nullptr;
  std::vector<SrcItem*> bound_;

 private:
  static int captureSelect(void* context, const BuilderCall* call) {
    auto* self = static_cast<WhereTest*>(context);
    if (std::strcmp(call->builder, "zorbel3Select") != 0) return 0;
    for (int i = 0; i < call->argCount; i++) {
      if (call->args[i].kind == BuilderArgKind::kSelect && self->select_ == nullptr) {
        self->select_ = zorbel3SelectDup(self->db_, call->args[i].select, 0);
      }
    }
    return 1;
  }

  // Index expressions and partial WHEREs: columns of the table, cursor -1.
  void resolveSelf(Table* owner, Expr* expr) {
    if (expr == nullptr) return;
    if (expr->op == TK_IDENTIFIER) {
      for (int j = 0; j < owner->columnCount; j++) {
        if (zorbel3_stricmp(expr->u.token, owner->columns[j].name) == 0) {
          toColumn(expr, -1, j == owner->integerKey ? -1 : j, owner);
          return;
        }
      }
      return;
    }
    if (!zorbel3ExprMayHaveChildren(expr)) return;
    resolveSelf(owner, expr->left);
    resolveSelf(owner, expr->right);
    if ((expr->flags & kExprIsSelect) == 0 && expr->x.list != nullptr) {
      for (int i = 0; i < expr->x.list->count; i++) resolveSelf(owner, expr->x.list->items[i].expr);
    }
  }

  static void toColumn(Expr* expr, int cursor, int column, Table* owner) {
    // Identifiers' text lives in the node; DOT children are freed by the caller.
    expr->op = TK_COLUMN_REF;
    expr->table = cursor;
    expr->column = static_cast<int16_t>(column);
    expr->tableRecord = owner;
    expr->flags |= kExprResolved;
  }

  struct Scope {
    SrcList* from;
    const Scope* outer;
  };

  bool bind(const Scope* scope, const char* tableName, const char* columnName, Expr* expr) {
    for (; scope != nullptr; scope = scope->outer) {
      for (int i = 0; i < scope->from->count; i++) {
        SrcItem* item = &scope->from->items[i];
        if (item->table == nullptr) continue;
        if (tableName != nullptr) {
          const char* itemName = item->alias != nullptr ? item->alias : item->name;
          if (zorbel3_stricmp(tableName, itemName) != 0) continue;
        }
        Table* owner = item->table;
        int column = -2;
        for (int j = 0; j < owner->columnCount; j++) {
          if (zorbel3_stricmp(columnName, owner->columns[j].name) == 0) {
            column = j == owner->integerKey ? -1 : j;
            break;
          }
        }
        if (column == -2 && zorbel3IsRowid(columnName) && zorbel3HasRowid(owner)) column = -1;
        if (column == -2) continue;
        toColumn(expr, item->cursor, column, owner);
        if ((item->joinType & kJoinLeft) != 0) expr->flags |= kExprCanBeNull;
        if (column >= 0) item->columnsUsed |= maskBit(column < 63 ? column : 63);
        return true;
      }
    }
    ADD_FAILURE() << "no such column: " << columnName;
    return false;
  }

  void resolveExpr(const Scope* scope, Expr* expr) {
    if (expr == nullptr) return;
    if (expr->op == TK_IDENTIFIER) {
      bind(scope, nullptr, expr->u.token, expr);
      return;
    }
    if (expr->op == TK_DOT) {
      Expr* left = expr->left;
      Expr* right = expr->right;
      if (bind(scope, left->u.token, right->u.token, expr)) {
        expr->left = expr->right = nullptr;
        zorbel3ExprDelete(db_, left);
        zorbel3ExprDelete(db_, right);
      }
      return;
    }
    if (!zorbel3ExprMayHaveChildren(expr)) return;
    resolveExpr(scope, expr->left);
    resolveExpr(scope, expr->right);
    if ((expr->flags & kExprIsSelect) != 0) {
      resolveSelect(expr->x.select, scope);
    } else if (expr->x.list != nullptr) {
      for (int i = 0; i < expr->x.list->count; i++) resolveExpr(scope, expr->x.list->items[i].expr);
    }
    if (expr->op == TK_FUNCTION_CALL && (expr->flags & kExprIntValue) == 0) {
      const char* name = expr->u.token;
      int args = expr->x.list != nullptr ? expr->x.list->count : 0;
      if (zorbel3_stricmp(name, "likelihood") == 0 && args == 2) {
        expr->flags |= kExprSkip | kExprLikelihood;
        expr->table =
            static_cast<int>(std::atof(expr->x.list->items[1].expr->u.token) * 134217728.0);
      } else if ((zorbel3_stricmp(name, "likely") == 0 || zorbel3_stricmp(name, "unlikely") == 0) &&
                 args == 1) {
        expr->flags |= kExprSkip | kExprLikelihood;
        expr->table = name[0] == 'u' || name[0] == 'U' ? 8388608 : 125829120;
      } else {
        expr->flags |= kExprConstFunction;
      }
    }
    expr->flags |= kExprResolved;
  }

  // Marks the nodes of an ON clause of a LEFT JOIN (operands and function
  // arguments, not other lists or subqueries).
  static void markOn(Expr* expr, int cursor) {
    if (expr == nullptr) return;
    expr->flags |= kExprFromJoin;
    expr->rightJoinTable = static_cast<int16_t>(cursor);
    if (!zorbel3ExprMayHaveChildren(expr)) return;
    markOn(expr->left, cursor);
    markOn(expr->right, cursor);
    if (expr->op == TK_FUNCTION_CALL && (expr->flags & kExprIsSelect) == 0 &&
        expr->x.list != nullptr) {
      for (int i = 0; i < expr->x.list->count; i++) markOn(expr->x.list->items[i].expr, cursor);
    }
  }

  void resolveSelect(Select* select, const Scope* outer) {
    SrcList* from = select->from;
    for (int i = 0; i < from->count; i++) {
      SrcItem* item = &from->items[i];
      ASSERT_NE(item->name, nullptr) << "subqueries in FROM are not supported here";
      item->table = zorbel3FindTable(db_, item->name, nullptr);
      ASSERT_NE(item->table, nullptr) << item->name;
      item->table->refCount++;
      bound_.push_back(item);
      item->cursor = zorbel3NewCursor(&parse_);
      if (item->flags.isIndexedBy) {
        item->indexedByIndex = zorbel3FindIndex(db_, item->u.indexedBy, nullptr);
      }
    }
    Scope scope{from, outer};
    for (int i = 0; i < from->count; i++) {
      SrcItem* item = &from->items[i];
      if (item->on == nullptr) continue;
      resolveExpr(&scope, item->on);
      if ((item->joinType & kJoinLeft) != 0) markOn(item->on, item->cursor);
      select->where = zorbel3ExprAnd(db_, item->on, select->where);
      item->on = nullptr;
    }
    resolveExpr(&scope, select->where);
    if (select->resultList != nullptr) {
      bool star = false;
      for (int i = 0; i < select->resultList->count; i++) {
        if (select->resultList->items[i].expr->op == TK_ALL_COLUMNS) star = true;
      }
      if (star) {
        for (int i = 0; i < from->count; i++) from->items[i].columnsUsed = ~uint64_t{0};
        zorbel3ExprListDelete(db_, select->resultList);
        select->resultList = nullptr;
      } else {
        for (int i = 0; i < select->resultList->count; i++) {
          resolveExpr(&scope, select->resultList->items[i].expr);
        }
      }
    }
    for (ExprList* list : {select->orderBy, select->groupBy}) {
      if (list == nullptr) continue;
      for (int i = 0; i < list->count; i++) resolveExpr(&scope, list->items[i].expr);
    }
  }
};

}  // namespace wheretest
