// A plan changes speed, never rows. Seeded random schemas, data and queries:
// each query runs over tables with their indexes and over copies of the same
// tables and rows without any index, and again over the indexed tables with
// the planner's optimisations switched off, automatic indexes off and
// unordered scans reversed; the rows must agree. And ternary-logic
// partitioning: the rows of Q are the rows of Q WHERE p, Q WHERE NOT p and
// Q WHERE p IS NULL together. Random UPDATEs and DELETEs, whose WHERE the
// planner plans too, change the same rows of a table and of its copy, and
// leave each index holding the table's rows (each rolled back afterwards).
//
// The suite runs a few seeds. A long run by hand (about 0.1 s a seed):
//   ZORBEL_WHERE_SEEDS=2000 ZORBEL_WHERE_FIRST_SEED=100
//     build/release/test/unit_query --gtest_filter='WhereMetamorphic*'
// (one command line). The run stops at the first seed with a failure, so
// split a long run into blocks (say 500 seeds each, FIRST_SEED stepping by
// 500) to see every failing block.
// A failure reports its seed and query; each one found is kept as a fixed
// case in where_fixed_test.cc. One seed replays with
//   ZORBEL_WHERE_SEEDS=1 ZORBEL_WHERE_FIRST_SEED=<seed> (same command).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "test/unit/query/where_test_util.h"

namespace {

using wheretest::Value;

enum class Type { kInteger, kText, kReal, kNone, kNocase };

struct ColumnSpec {
  std::string name;
  Type type;
  bool distinct = false;  // values unique (or NULL): a UNIQUE index may cover it
};

struct TableSpec {
  std::vector<ColumnSpec> columns;
  bool integerKey = false;    // c0 is INTEGER PRIMARY KEY
  bool withoutRowid = false;  // PRIMARY KEY(c0) WITHOUT ROWID
  std::vector<std::string> indexes;
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  int below(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }

  std::vector<TableSpec> schema() {
    std::vector<TableSpec> tables(2 + below(2));
    for (size_t t = 0; t < tables.size(); t++) {
      TableSpec& table = tables[t];
      int columns = 2 + below(3);
      for (int c = 0; c < columns; c++) {
        Type type = static_cast<Type>(below(5));
        table.columns.push_back({wheretest::numbered("c", c), type});
      }
      if (chance(30)) {
        table.integerKey = true;
        table.columns[0].type = Type::kInteger;
      } else if (chance(20)) {
        table.withoutRowid = true;
        table.columns[0].type = Type::kInteger;
      }
      if (table.columns[1].type == Type::kInteger && chance(40)) table.columns[1].distinct = true;
      std::string name = wheretest::numbered("t", static_cast<long long>(t));
      int indexes = below(4);
      for (int i = 0; i < indexes; i++) {
        std::string sql =
            "CREATE INDEX " + name + wheretest::numbered("i", i) + " ON " + name + "(";
        int parts = 1 + below(3);
        for (int p = 0; p < parts; p++) {
          const ColumnSpec& column = table.columns[below(columns)];
          if (p > 0) sql += ", ";
          sql += column.name;
          if ((column.type == Type::kText || column.type == Type::kNone) && chance(25)) {
            sql += " COLLATE NOCASE";
          }
          if (chance(30)) sql += " DESC";
        }
        sql += ")";
        if (chance(15)) sql += " WHERE " + table.columns[below(columns)].name + " IS NOT NULL";
        table.indexes.push_back(sql);
      }
      if (table.columns[1].distinct) {
        table.indexes.push_back("CREATE UNIQUE INDEX " + name + "u ON " + name + "(c1)");
      }
    }
    return tables;
  }

  static std::string createTable(const TableSpec& table, const std::string& name) {
    std::string sql = "CREATE TABLE " + name + "(";
    for (size_t c = 0; c < table.columns.size(); c++) {
      const ColumnSpec& column = table.columns[c];
      if (c > 0) sql += ", ";
      sql += column.name;
      switch (column.type) {
        case Type::kInteger:
          sql += " INTEGER";
          break;
        case Type::kText:
          sql += " TEXT";
          break;
        case Type::kReal:
          sql += " REAL";
          break;
        case Type::kNone:
          break;
        case Type::kNocase:
          sql += " TEXT COLLATE NOCASE";
          break;
      }
      if (c == 0 && table.integerKey) sql += " PRIMARY KEY";
      if (c == 0 && table.withoutRowid) sql += " NOT NULL";
    }
    if (table.withoutRowid) sql += ", PRIMARY KEY(c0)";
    sql += ")";
    if (table.withoutRowid) sql += " WITHOUT ROWID";
    return sql;
  }

  Value value(Type type) {
    static const char* const kTexts[] = {"a", "b", "ab", "abc", "B", "Ab", "x", ""};
    if (chance(10)) return Value::null();
    switch (type) {
      case Type::kInteger:
        return Value::of(static_cast<int64_t>(below(8) - 1));
      case Type::kReal: {
        static const double kReals[] = {0.5, 1.0, 1.5, 2.0, 3.25};
        return Value::of(kReals[below(5)]);
      }
      case Type::kNone:
        if (chance(50)) return Value::of(static_cast<int64_t>(below(6)));
        return Value::of(kTexts[below(8)]);
      default:
        return Value::of(kTexts[below(8)]);
    }
  }

  std::vector<wheretest::Row> rows(const TableSpec& table) {
    int count = below(40);
    std::vector<wheretest::Row> rows;
    std::vector<int64_t> keys;
    for (int i = 0; i < count; i++) keys.push_back(i * 2 + below(2) + 1);
    std::shuffle(keys.begin(), keys.end(), random_);
    for (int i = 0; i < count; i++) {
      wheretest::Row row;
      for (size_t c = 0; c < table.columns.size(); c++) {
        const ColumnSpec& column = table.columns[c];
        if (c == 0 && (table.integerKey || table.withoutRowid)) {
          row.push_back(Value::of(keys[i]));
        } else if (column.distinct) {
          row.push_back(chance(10) ? Value::null() : Value::of(static_cast<int64_t>(i * 3 - 7)));
        } else {
          row.push_back(value(column.type));
        }
      }
      rows.push_back(row);
    }
    return rows;
  }

  // One query over the tables `tables` ("$N" stands for table N, so that
  // the same text can name the indexed tables or their copies).
  struct Query {
    std::string select;   // "SELECT ... FROM ..."
    std::string where;    // the condition, or empty
    std::string orderBy;  // " ORDER BY ..." over every result column, or empty
    std::string limit;    // " LIMIT n" (only with orderBy), or empty
    bool aggregate = false;
  };

  Query query(const std::vector<TableSpec>& tables) {
    Query q;
    items_.clear();
    int count = 1 + below(3);
    std::string from;
    for (int i = 0; i < count; i++) {
      int table = below(static_cast<int>(tables.size()));
      std::string alias(1, static_cast<char>('a' + i));
      items_.push_back({alias, table});
      if (i == 0) {
        from = wheretest::numbered("$", table) + " AS " + alias;
      } else {
        int join = below(4);
        std::string on = " ON " + predicate(tables, 1, true);
        if (join == 0) {
          from += ", " + wheretest::numbered("$", table) + " AS " + alias;
        } else if (join == 1) {
          from += " LEFT JOIN " + wheretest::numbered("$", table) + " AS " + alias + on;
        } else if (join == 2) {
          from += " CROSS JOIN " + wheretest::numbered("$", table) + " AS " + alias;
        } else {
          from += " JOIN " + wheretest::numbered("$", table) + " AS " + alias + on;
        }
      }
    }
    std::vector<std::string> results;
    if (chance(10)) {
      q.aggregate = true;
      results.push_back(chance(50) ? "count(*)" : "sum(" + column(tables) + ")");
    } else {
      int resultCount = 1 + below(3);
      for (int i = 0; i < resultCount; i++) results.push_back(column(tables));
    }
    q.select = std::string("SELECT ") + (chance(15) && !q.aggregate ? "DISTINCT " : "");
    for (size_t i = 0; i < results.size(); i++) q.select += (i > 0 ? ", " : "") + results[i];
    q.select += " FROM " + from;
    if (chance(85)) q.where = predicate(tables, 3, false);
    if (!q.aggregate && chance(40)) {
      q.orderBy = " ORDER BY ";
      for (size_t i = 0; i < results.size(); i++) {
        q.orderBy += (i > 0 ? ", " : "") + std::to_string(i + 1) + (chance(40) ? " DESC" : "");
      }
      if (chance(40)) q.limit = " LIMIT " + std::to_string(1 + below(5));
    }
    return q;
  }

  // An UPDATE or DELETE of one table ("$N" as in Query), whose WHERE the
  // planner plans as it does a query's. It never writes a column that a
  // constraint guards (the copies have no UNIQUE index to refuse a row).
  struct Change {
    int table = 0;
    std::string sql;
  };

  Change change(const std::vector<TableSpec>& tables) {
    Change c;
    c.table = below(static_cast<int>(tables.size()));
    const std::string name = wheretest::numbered("$", c.table);
    items_.assign(1, {name, c.table});
    const std::string where = chance(90) ? " WHERE " + predicate(tables, 2, false) : "";
    const TableSpec& table = tables[c.table];
    std::vector<size_t> writable;
    for (size_t i = 0; i < table.columns.size(); i++) {
      if (i == 0 && (table.integerKey || table.withoutRowid)) continue;
      if (!table.columns[i].distinct) writable.push_back(i);
    }
    if (writable.empty() || chance(35)) {
      c.sql = "DELETE FROM " + name + where;
      return c;
    }
    const ColumnSpec& target = table.columns[writable[below(static_cast<int>(writable.size()))]];
    std::string value = chance(50) ? constant() : column(tables) + (chance(50) ? " + 1" : "");
    c.sql = "UPDATE " + name + " SET " + target.name + " = " + value + where;
    return c;
  }

  // A condition over the items of the query so far.
  std::string predicate(const std::vector<TableSpec>& tables, int depth, bool join) {
    if (depth > 0 && chance(40)) {
      std::string left = predicate(tables, depth - 1, join);
      std::string right = predicate(tables, depth - 1, join);
      switch (below(4)) {
        case 0:
          return "(" + left + " OR " + right + ")";
        case 1:
          return "NOT (" + left + ")";
        default:
          return left + " AND " + right;
      }
    }
    std::string col = column(tables);
    static const char* const kOps[] = {"=", "<", ">", "<=", ">=", "<>", "IS", "IS NOT", "=="};
    switch (below(join ? 3 : 13)) {
      case 0:
        return col + " = " + column(tables);
      case 1:
        return col + " " + kOps[below(9)] + " " + constant();
      case 2:
        return col + " " + kOps[below(6)] + " " + column(tables);
      case 3:
        return col + " IN (" + constant() + ", " + constant() + ", " + constant() + ")";
      case 4:
        return col + " BETWEEN " + constant() + " AND " + constant();
      case 5:
        return col + (chance(50) ? " IS NULL" : " IS NOT NULL");
      case 6:
        return col + " LIKE '" + std::string(chance(50) ? "a" : "A") + "%'";
      case 7:
        return col + " GLOB 'a*'";
      case 8:
        return col + " IN (SELECT " + subqueryColumn(tables) + ")";
      case 9:
        return "(" + col + ", " + column(tables) + ") > (" + constant() + ", " + constant() + ")";
      case 10:
        return "likely(" + col + " = " + constant() + ")";
      case 11:
        return col + " = " + constant() + " OR " + col + " = " + constant();
      default:
        return col + " IN (" + constant() + ")";
    }
  }

  std::string column(const std::vector<TableSpec>& tables) {
    const auto& item = items_[below(static_cast<int>(items_.size()))];
    const TableSpec& table = tables[item.second];
    if (!table.withoutRowid && chance(8)) return item.first + ".rowid";
    return item.first + "." + table.columns[below(static_cast<int>(table.columns.size()))].name;
  }

  std::string subqueryColumn(const std::vector<TableSpec>& tables) {
    int t = below(static_cast<int>(tables.size()));
    const TableSpec& table = tables[t];
    std::string col = table.columns[below(static_cast<int>(table.columns.size()))].name;
    std::string sql = col + " FROM " + wheretest::numbered("$", t);
    if (chance(50)) sql += " WHERE " + col + " > " + constant();
    return sql;
  }

  std::string constant() {
    static const char* const kConstants[] = {"0",    "1",   "2",   "3",   "5",    "-1",
                                             "1.5",  "2.0", "'a'", "'b'", "'ab'", "'B'",
                                             "NULL", "'x'", "'3'", "0.5"};
    return kConstants[below(16)];
  }

 private:
  std::mt19937 random_;
  std::vector<std::pair<std::string, int>> items_;
};

// The lines of `a` missing from `b` (both sorted), at most a few.
std::string missingLines(const std::string& a, const std::string& b) {
  auto split = [](const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  std::vector<std::string> left = split(a);
  std::vector<std::string> right = split(b);
  std::vector<std::string> missing;
  std::set_difference(left.begin(), left.end(), right.begin(), right.end(),
                      std::back_inserter(missing));
  std::string text = std::to_string(missing.size()) + " of " + std::to_string(left.size());
  for (size_t i = 0; i < missing.size() && i < 8; i++) text += "\n  " + missing[i];
  return text;
}

class WhereMetamorphicTest : public wheretest::WhereTest {
 protected:
  // Builds the database of `seed` through SQL: tables tN with their indexes,
  // copies uN without any, the same rows in both.
  std::vector<TableSpec> build(Generator& generator) {
    dropDatabase();
    std::vector<TableSpec> tables = generator.schema();
    schema({});
    if (HasFatalFailure()) return tables;
    for (size_t t = 0; t < tables.size(); t++) {
      for (const char* prefix : {"t", "u"}) {
        const std::string name = wheretest::numbered(prefix, static_cast<long long>(t));
        EXPECT_EQ(run(Generator::createTable(tables[t], name)), "");
      }
      for (const std::string& index : tables[t].indexes) EXPECT_EQ(run(index), "");
    }
    for (size_t t = 0; t < tables.size(); t++) {
      const std::vector<wheretest::Row> data = generator.rows(tables[t]);
      if (data.empty()) continue;
      std::string values;
      for (const wheretest::Row& row : data) {
        values += values.empty() ? " VALUES(" : ", (";
        for (size_t c = 0; c < row.size(); c++) values += (c > 0 ? ", " : "") + literal(row[c]);
        values += ")";
      }
      for (const char* prefix : {"t", "u"}) {
        const std::string name = wheretest::numbered(prefix, static_cast<long long>(t));
        EXPECT_EQ(run("INSERT INTO " + name + values), "");
      }
    }
    return tables;
  }

  // `value` as an SQL literal.
  static std::string literal(const Value& value) {
    char text[64];
    switch (value.kind) {
      case Value::Kind::kNull:
        return "NULL";
      case Value::Kind::kInt:
        return std::to_string(value.integer);
      case Value::Kind::kReal:
        std::snprintf(text, sizeof(text), "%.17g", value.real);
        if (std::strpbrk(text, ".e") == nullptr) std::strcat(text, ".0");
        return text;
      case Value::Kind::kText:
        return "'" + value.text + "'";  // the generator's texts hold no quote
      case Value::Kind::kBlob:
        break;
    }
    return "NULL";
  }

  static std::string name(std::string sql, char prefix) {
    for (size_t at = sql.find('$'); at != std::string::npos; at = sql.find('$', at))
      sql[at] = prefix;
    return sql;
  }

  // The rows in the order they came, with each value as ORDER BY compares
  // it: text in lower case (a NOCASE column's 'B' and 'b' tie, and ties come
  // in any order), numbers as reals (2 and 2.0 tie).
  static std::string normalized(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find_first_of("|\n", start);
      if (end == std::string::npos) end = text.size();
      std::string value = text.substr(start, end - start);
      if (!value.empty() && value[0] == '\'') {
        for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (!value.empty() && value != "NULL") {
        char number[64];
        std::snprintf(number, sizeof(number), "%.15g", std::strtod(value.c_str(), nullptr));
        value = number;
      }
      out += value;
      if (end < text.size()) out += text[end];
      start = end + 1;
    }
    return out;
  }

  // The rows of `sql`: sorted, or with `ordered` in their order but
  // normalised (see above); with `normalize` always normalised (DISTINCT
  // keeps whichever of tied values it meets first).
  std::string rows(const std::string& sql, bool ordered, bool normalize = false) {
    std::string text = run(sql);
    if (text.rfind("error: ", 0) == 0) return text;
    if (ordered) return normalized(text);
    if (normalize) text = normalized(text);
    std::vector<std::string> lines;
    size_t start = 0;
    if (!text.empty()) {
      for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
      }
      lines.push_back(text.substr(start));
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines) sorted += line + "\n";
    return sorted;
  }

  // Checks one query; returns false (with a failure reported) on a mismatch.
  bool check(const Generator::Query& q, uint32_t seed) {
    std::string where = q.where.empty() ? "" : " WHERE " + q.where;
    std::string sql = q.select + where + q.orderBy + q.limit;
    bool ordered = !q.orderBy.empty();
    bool distinct = q.select.find("DISTINCT") != std::string::npos;
    std::string expected = rows(name(sql, 'u'), ordered, distinct);
    if (expected.rfind("error: ", 0) == 0) {
      // The generator made something the compiler refuses; both sides must.
      EXPECT_EQ(rows(name(sql, 't'), ordered), expected) << "seed " << seed << ": " << sql;
      return true;
    }
    std::string indexed = name(sql, 't');
    bool ok = true;
    auto compare = [&](const char* what) {
      std::string actual = rows(indexed, ordered, distinct);
      if (actual != expected) {
        ADD_FAILURE() << "seed " << seed << " (" << what << "): " << indexed << "\n"
                      << run("EXPLAIN QUERY PLAN " + indexed)
                      << "\nmissing: " << missingLines(expected, actual)
                      << "\nextra: " << missingLines(actual, expected)
                      << (ordered ? "\nexpected:\n" + expected + "\nactual:\n" + actual : "");
        ok = false;
      }
    };
    // With ORDER BY but no LIMIT the same rows must come too.
    std::string expectedSet =
        ordered && q.limit.empty() ? rows(name(sql, 'u'), false, distinct) : "";
    compare("indexed");
    if (!expectedSet.empty() && rows(indexed, false, distinct) != expectedSet) {
      ADD_FAILURE() << "seed " << seed << " (rows of an ordered query): " << indexed;
      ok = false;
    }
    db_->optFlags = 0xFFFF;
    compare("optimisations off");
    db_->optFlags = 0;
    db_->flags &= ~kFlagAutomaticIndex;
    compare("automatic indexes off");
    db_->flags |= kFlagAutomaticIndex | kFlagReverseOrder;
    compare("reversed unordered scans");
    db_->flags &= ~kFlagReverseOrder;
    return ok;
  }

  // Ternary-logic partitioning: the rows of Q (without LIMIT, DISTINCT or
  // aggregate) are those of Q with p, with NOT p and with p IS NULL.
  bool partition(const Generator::Query& q, const std::string& p, uint32_t seed) {
    std::string base = name(q.select, 't');
    std::string prefix = q.where.empty() ? " WHERE " : " WHERE (" + q.where + ") AND ";
    std::string all = rows(base + (q.where.empty() ? "" : " WHERE " + q.where), false);
    if (all.rfind("error: ", 0) == 0) return true;
    std::string parts = rows(base + prefix + "(" + name(p, 't') + ")", false) +
                        rows(base + prefix + "NOT (" + name(p, 't') + ")", false) +
                        rows(base + prefix + "(" + name(p, 't') + ") IS NULL", false);
    // Re-sort the union of the three partitions.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = parts.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(parts.substr(start, end - start));
    }
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const std::string& line : lines) joined += line + "\n";
    if (joined != all) {
      ADD_FAILURE() << "seed " << seed << " (partitions of " << p << "): " << base
                    << (q.where.empty() ? "" : " WHERE " + q.where)
                    << "\nmissing: " << missingLines(all, joined)
                    << "\nextra: " << missingLines(joined, all);
      return false;
    }
    return true;
  }

  // Runs one change over the indexed table and over its copy, in a
  // transaction rolled back afterwards: the same rows must change, and the
  // indexed table's indexes must still agree with it.
  bool checkChange(const Generator::Change& c, const std::vector<TableSpec>& tables,
                   uint32_t seed) {
    const std::string table = wheretest::numbered("$", c.table);
    const std::string contents = std::string("SELECT ") +
                                 (tables[c.table].withoutRowid ? "" : "rowid, ") + "* FROM " +
                                 table;
    EXPECT_EQ(run("BEGIN"), "");
    const std::string indexed = name(c.sql, 't');
    const std::string resultT = run(indexed);
    const int changesT = zorbel3_changes(db_);
    const std::string resultU = run(name(c.sql, 'u'));
    const int changesU = zorbel3_changes(db_);
    bool ok = true;
    if (resultT != resultU || changesT != changesU) {
      ADD_FAILURE() << "seed " << seed << ": " << indexed << "\n"
                    << run("EXPLAIN QUERY PLAN " + indexed) << "\nindexed: " << resultT << " ("
                    << changesT << " rows), copy: " << resultU << " (" << changesU << " rows)";
      ok = false;
    }
    const std::string expected = rows(name(contents, 'u'), false);
    const std::string actual = rows(name(contents, 't'), false);
    if (ok && actual != expected) {
      ADD_FAILURE() << "seed " << seed << " (rows after): " << indexed << "\n"
                    << run("EXPLAIN QUERY PLAN " + indexed)
                    << "\nmissing: " << missingLines(expected, actual)
                    << "\nextra: " << missingLines(actual, expected);
      ok = false;
    }
    // Each index of the table still holds exactly the table's rows.
    for (const std::string& index : tables[c.table].indexes) {
      if (!ok) break;
      const size_t at = index.find("INDEX ") + 6;
      const std::string indexName = index.substr(at, index.find(' ', at) - at);
      const size_t partial = index.find(" WHERE ");
      const std::string where = partial == std::string::npos ? "" : index.substr(partial);
      // Ordered by its first column, so that a full scan of the index is a
      // plan even when it does not cover the query.
      const size_t open = index.find('(') + 1;
      const std::string first = index.substr(open, index.find_first_of(" ,)", open) - open);
      const std::string through = rows(
          name("SELECT * FROM " + table + " INDEXED BY " + indexName + where + " ORDER BY " + first,
               't'),
          false);
      const std::string all = rows(name("SELECT * FROM " + table + where, 'u'), false);
      if (through != all) {
        ADD_FAILURE() << "seed " << seed << " (index " << indexName << " after): " << indexed
                      << "\nmissing: " << missingLines(all, through)
                      << "\nextra: " << missingLines(through, all);
        ok = false;
      }
    }
    EXPECT_EQ(run("ROLLBACK"), "");
    return ok;
  }

  void runSeeds(uint32_t first, uint32_t count, int queriesPerSeed, int changesPerSeed) {
    for (uint32_t seed = first; seed < first + count; seed++) {
      Generator generator(seed);
      std::vector<TableSpec> tables = build(generator);
      if (HasFatalFailure()) return;
      int failures = 0;
      for (int i = 0; i < queriesPerSeed && failures < 3; i++) {
        Generator::Query q = generator.query(tables);
        if (!check(q, seed)) failures++;
        if (q.limit.empty() && !q.aggregate && q.select.find("DISTINCT") == std::string::npos) {
          std::string p = generator.predicate(tables, 2, false);
          if (!partition(q, p, seed)) failures++;
        }
      }
      for (int i = 0; i < changesPerSeed && failures < 3; i++) {
        if (!checkChange(generator.change(tables), tables, seed)) failures++;
      }
      if (failures > 0) return;
    }
  }
};

TEST_F(WhereMetamorphicTest, RandomQueriesAgreeWithAndWithoutIndexes) {
  uint32_t first = 1;
  uint32_t count = 12;
  if (const char* env = std::getenv("ZORBEL_WHERE_SEEDS"))
    count = static_cast<uint32_t>(std::atoi(env));
  if (const char* env = std::getenv("ZORBEL_WHERE_FIRST_SEED")) {
    first = static_cast<uint32_t>(std::atoi(env));
  }
  runSeeds(first, count, 60, 15);
}

}  // namespace
