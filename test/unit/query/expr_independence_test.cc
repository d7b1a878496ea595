// Expression code keeps each value to itself. Seeded random expressions over
// columns of every affinity, constants of every storage class and IN, CASE,
// BETWEEN, LIKE, row values and subqueries:
// - a result column has the same value whether the SELECT computes it alone
//   or next to other expressions (constants and cached columns are shared
//   registers; code that converts one in place changes the others);
// - WHERE e, WHERE NOT (e) and WHERE (e) IS NULL (the jump code) pick
//   exactly the rows whose value of e, stored in a table first, is true,
//   false and NULL.
//
// The suite runs 1000 expressions of each kind (about 0.2 s). A longer run:
//   ZORBEL_EXPR_ITERATIONS=20000 ZORBEL_EXPR_SEED=7
//     build/release/test/unit_query --gtest_filter='ExprIndependence*'
// (one command line; a failure names its seed and iteration).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test/unit/query/sql_test_util.h"

namespace {

class ExpressionGenerator {
 public:
  explicit ExpressionGenerator(uint32_t seed) : random_(seed) {}

  std::string expression(int depth) {
    if (depth <= 0 || below(4) == 0) return below(2) == 0 ? literal() : column();
    std::string a = expression(depth - 1);
    std::string b = expression(depth - 1);
    switch (below(28)) {
      case 0:
        return "(" + a + " = " + b + ")";
      case 1:
        return "(" + a + " < " + b + ")";
      case 2:
        return "(" + a + " IN (" + b + ", " + literal() + "))";
      case 3:
        return "(" + a + " IN (" + literal() + ", " + literal() + ", " + literal() + "))";
      case 4:
        return "(" + a + " IN (SELECT " + columnName() + " FROM u))";
      case 5:
        return "(" + a + " NOT IN (SELECT " + columnName() + " FROM u WHERE i IS NOT NULL))";
      case 6:
        return "(" + a + " BETWEEN " + b + " AND " + literal() + ")";
      case 7:
        return "CASE " + a + " WHEN " + b + " THEN " + literal() + " ELSE " + column() + " END";
      case 8:
        return "CASE WHEN " + a + " THEN " + b + " END";
      case 9:
        return "coalesce(" + a + ", " + b + ")";
      case 10:
        return "typeof(" + a + ")";
      case 11:
        return "(" + a + " || " + b + ")";
      case 12:
        return "(" + a + " + " + b + ")";
      case 13:
        return "(" + a + " AND " + b + ")";
      case 14:
        return "(" + a + " IS " + b + ")";
      case 15:
        return "(SELECT " + columnName() + " FROM u WHERE u.i = " + a + " ORDER BY 1 LIMIT 1)";
      case 16:
        return "CAST(" + a + (below(2) == 0 ? " AS TEXT)" : " AS INTEGER)");
      case 17:
        return "(" + a + " COLLATE NOCASE = " + b + ")";
      case 18:
        return "(" + a + " LIKE " + b + ")";
      case 19:
        return "abs(" + a + ")";
      case 20:
        return "nullif(" + a + ", " + b + ")";
      case 21:
        return "NOT " + a;
      case 22:
        return "((" + a + ", " + b + ") = (" + literal() + ", " + column() + "))";
      case 23:
        return "((" + a + ", " + b + ") < (" + literal() + ", " + column() + "))";
      case 24:
        return "EXISTS (SELECT 1 FROM u WHERE u.i = " + a + ")";
      case 25:
        return "(" + a + " NOT BETWEEN " + b + " AND " + literal() + ")";
      case 26:
        return "((" + a + ", " + b + ") IN (SELECT i, s FROM u))";
      default:
        return "(" + a + " OR " + b + ")";
    }
  }

  int below(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

 private:
  std::string literal() {
    static const char* const kLiterals[] = {"1",    "'1'", "2",     "'2'",  "1.0", "'x'",
                                            "NULL", "'X'", "x'31'", "'01'", "10",  "'10'"};
    return kLiterals[below(12)];
  }
  std::string columnName() {
    static const char* const kColumns[] = {"i", "s", "b", "n", "r", "nc"};
    return kColumns[below(6)];
  }
  std::string column() { return (below(4) == 0 ? "t." : "") + columnName(); }

  std::mt19937 random_;
};

class ExprIndependenceTest : public querytest::SqlTest {
 protected:
  void SetUp() override {
    querytest::SqlTest::SetUp();
    const char* schema =
        "CREATE TABLE t(i INTEGER, s TEXT, b, n NUMERIC, r REAL, nc TEXT COLLATE NOCASE);"
        "CREATE TABLE u(i INTEGER, s TEXT, b, n NUMERIC, r REAL, nc TEXT COLLATE NOCASE);"
        "CREATE INDEX us ON u(s); CREATE INDEX ub ON u(b); CREATE INDEX un ON u(n);"
        "INSERT INTO t VALUES (1, '1', '1', 1, 1, 'x'), (2, 'x', 2, '2', 2.5, 'X'),"
        "  (NULL, '10', x'31', 'a', NULL, '1'), (10, NULL, 'x', NULL, 1, NULL);"
        "INSERT INTO u VALUES (1, '1', 1, '1', 1.0, 'X'), (2, '2', '2', 2, 2, 'x'),"
        "  (10, 'x', '10', 10, NULL, '1')";
    ASSERT_EQ(zorbel3_exec(db_, schema, nullptr, nullptr, nullptr), ZORBEL_OK)
        << zorbel3_errmsg(db_);
    if (const char* text = std::getenv("ZORBEL_EXPR_SEED")) {
      seed_ = static_cast<uint32_t>(std::atol(text));
    }
    if (const char* text = std::getenv("ZORBEL_EXPR_ITERATIONS")) iterations_ = std::atoi(text);
  }

  // The rows of `sql` (every value, one line per row), or "error: ...".
  std::vector<std::string> rows(const std::string& sql) {
    std::string text = run(sql.c_str());
    std::vector<std::string> lines;
    if (text.rfind("error:", 0) == 0) return {text};
    size_t start = 0;
    while (!text.empty()) {
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  // The `index`th value of each row of `lines` (values joined by "|"; the
  // values used here never hold one).
  static std::vector<std::string> column(const std::vector<std::string>& lines, int index) {
    std::vector<std::string> values;
    for (const std::string& line : lines) {
      size_t start = 0;
      for (int i = 0; i < index; i++) start = line.find('|', start) + 1;
      values.push_back(line.substr(start, line.find('|', start) - start));
    }
    return values;
  }

  uint32_t seed_ = 4;
  int iterations_ = 1000;
};

TEST_F(ExprIndependenceTest, AColumnHasItsValueWhateverStandsBesideIt) {
  ExpressionGenerator generator(seed_);
  int compared = 0;
  for (int iteration = 0; iteration < iterations_; iteration++) {
    std::vector<std::string> expressions(2 + static_cast<size_t>(generator.below(4)));
    for (std::string& expression : expressions) expression = generator.expression(3);
    std::string where = generator.below(2) == 0 ? "" : " WHERE " + generator.expression(2);
    std::string all;
    for (const std::string& expression : expressions) all += (all.empty() ? "" : ", ") + expression;
    std::vector<std::string> together =
        rows("SELECT " + all + " FROM t" + where + " ORDER BY rowid");
    if (!together.empty() && together[0].rfind("error:", 0) == 0) continue;  // e.g. a row value
    compared++;
    for (size_t i = 0; i < expressions.size(); i++) {
      std::string alone = "SELECT " + expressions[i] + " FROM t" + where + " ORDER BY rowid";
      ASSERT_EQ(column(together, static_cast<int>(i)), rows(alone))
          << "seed " << seed_ << " iteration " << iteration << " column " << i << "\n"
          << "SELECT " << all << " FROM t" << where << "\n"
          << alone;
    }
  }
  EXPECT_GT(compared, iterations_ / 2);
}

TEST_F(ExprIndependenceTest, WherePicksTheRowsWhoseValueIsTrue) {
  ExpressionGenerator generator(seed_ + 1);
  int compared = 0;
  for (int iteration = 0; iteration < iterations_; iteration++) {
    std::string e = generator.expression(3);
    std::string made =
        run(("CREATE TABLE vals AS SELECT rowid AS id, (" + e + ") AS v FROM t").c_str());
    if (made.rfind("error:", 0) == 0) continue;
    compared++;
    auto ids = [&](const std::string& sql) {
      std::string out;
      for (const std::string& line : rows(sql)) out += line + ",";
      return out;
    };
    // The truth of a stored value, read by the simplest jump there is.
    std::string isTrue = ids("SELECT id FROM vals WHERE v ORDER BY id");
    std::string isFalse = ids("SELECT id FROM vals WHERE NOT v ORDER BY id");
    std::string isNull = ids("SELECT id FROM vals WHERE v IS NULL ORDER BY id");
    const std::string where = "SELECT rowid FROM t WHERE ";
    const std::string context =
        "seed " + std::to_string(seed_ + 1) + " iteration " + std::to_string(iteration) + ": " + e;
    EXPECT_EQ(ids(where + "(" + e + ") ORDER BY rowid"), isTrue) << context;
    EXPECT_EQ(ids(where + "NOT (" + e + ") ORDER BY rowid"), isFalse) << context;
    EXPECT_EQ(ids(where + "(" + e + ") IS NULL ORDER BY rowid"), isNull) << context;
    EXPECT_EQ(ids(where + "1 AND (" + e + ") AND rowid > 0 ORDER BY rowid"), isTrue) << context;
    EXPECT_EQ(ids(where + "NOT ((" + e + ") OR 0) ORDER BY rowid"), isFalse) << context;
    ASSERT_EQ(run("DROP TABLE vals"), "");
    if (HasFailure()) return;
  }
  EXPECT_GT(compared, iterations_ / 2);
}

}  // namespace
