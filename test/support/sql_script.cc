// The generator and runner of sql_script.h.
#include "test/support/sql_script.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "test/support/fault_vfs.h"
#include "test/support/value_text.h"

namespace zorbel::test {

// Draws a number from 0 to n - 1, from the random generator when seeded and otherwise from the
// data bytes. An n of 0 or 1 gives 0 and uses up no input, so a pick from a single candidate costs
// nothing. Once the bytes run out, zeros stand in for them, and calls still return a number in
// range.
uint32_t Choices::Below(uint32_t n) {
  if (n <= 1) return 0;
  if (seeded_) return static_cast<uint32_t>(random_() % n);
  uint32_t value = 0;
  // Takes just enough bytes to cover n: one up to 256, two up to 65536, three at most. For n = 300
  // the bytes 0x01 0x2D make 301, and 301 % 300 gives 1. Beyond 2^24 the larger results are out of
  // reach.
  for (uint32_t span = 1; span < n && span < (1u << 24); span <<= 8) {
    value = (value << 8) | (at_ < size_ ? data_[at_++] : 0);
  }
  return value % n;
}

// ---------------------------------------------------------------------------
// The generator.

namespace {

// The name is wrapped but not escaped, so it must not hold a double quote itself. The names made
// below are a letter and a number.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// `prefix` followed by `number`. (Written out: GCC 12 warns wrongly of an
// overlapping copy in numbered("literal", number).)
std::string numbered(const char* prefix, int64_t number) {
  std::string out(prefix);
  out += std::to_string(number);
  return out;
}

// Runs `sql` and returns the text of column `column` of every row.
std::vector<std::string> column(zorbel3* db, const std::string& sql, int column) {
  std::vector<std::string> out;
  zorbel3_stmt* stmt = nullptr;
  if (zorbel3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != ZORBEL_OK) return out;
  while (stmt != nullptr && zorbel3_step(stmt) == ZORBEL_ROW) {
    const unsigned char* text = zorbel3_column_text(stmt, column);
    out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  zorbel3_finalize(stmt);
  return out;
}

// Expr appends one parenthesised argument to the entry. That makes `zeroblob(0)||` a concatenation
// with the argument rather than a call.
const char* const kScalarFunctions1[] = {"abs",     "length", "lower", "upper",         "hex",
                                         "quote",   "typeof", "trim",  "ltrim",         "rtrim",
                                         "unicode", "likely", "round", "zeroblob(0)||", "unlikely"};
// Expr calls these with exactly two arguments, so an entry has to accept two.
const char* const kScalarFunctions2[] = {"ifnull", "nullif", "instr", "substr",
                                         "round",  "max",    "min",   "coalesce",
                                         "like",   "glob",   "trim",  "printf"};
// Called with one argument. min and max are also in kScalarFunctions2, where the second argument
// makes them scalar functions.
const char* const kAggregates[] = {"count", "sum", "total", "avg", "min", "max", "group_concat"};
const char* const kBinaryOperators[] = {"+",  "-",      "*", "/",  "%",  "||", "=",    "==",
                                        "!=", "<>",     "<", "<=", ">",  ">=", "AND",  "OR",
                                        "IS", "IS NOT", "&", "|",  "<<", ">>", "LIKE", "GLOB"};
// These follow OR in the INSERT and UPDATE statements.
const char* const kConflicts[] = {"ROLLBACK", "ABORT", "FAIL", "IGNORE", "REPLACE"};

}  // namespace

// The pointer leads into tables_ and holds only until the next Refresh clears that list. It is
// null when nothing qualifies, which callers must handle, mostly by creating a table instead.
const ModelTable* SqlGenerator::AnyTable(bool viewsToo) {
  std::vector<const ModelTable*> candidates;
  for (const ModelTable& table : tables_) {
    if (viewsToo || !table.isView) candidates.push_back(&table);
  }
  if (candidates.empty()) return nullptr;
  return candidates[Below(static_cast<uint32_t>(candidates.size()))];
}

// Rebuilds the model from the schema the engine reports, instead of following the generated
// statements, since any of those may fail or be rolled back. Only the main schema is read, so TEMP
// tables stay unknown to the generator. Ordering by name makes the same choices pick the same
// table for the same schema.
void SqlGenerator::Refresh(zorbel3* db) {
  tables_.clear();
  indexes_.clear();
  zorbel3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT type, name FROM main.zorbel_master WHERE type IN ('table', 'view', 'index') "
      "AND name NOT LIKE 'zorbel_%' ORDER BY name";
  // The lists are already cleared here, so a failure leaves an empty model and Next goes back to
  // creating tables, mostly.
  if (zorbel3_prepare_v2(db, sql, -1, &stmt, nullptr) != ZORBEL_OK) return;
  std::vector<std::pair<std::string, std::string>> objects;
  while (zorbel3_step(stmt) == ZORBEL_ROW) {
    const unsigned char* type = zorbel3_column_text(stmt, 0);
    const unsigned char* name = zorbel3_column_text(stmt, 1);
    if (type == nullptr || name == nullptr) continue;
    objects.emplace_back(reinterpret_cast<const char*>(type), reinterpret_cast<const char*>(name));
  }
  // The names are collected and this statement is finalized before the loop below runs further
  // queries on the same connection.
  zorbel3_finalize(stmt);
  for (const auto& [type, name] : objects) {
    if (type == "index") {
      indexes_.push_back(name);
      continue;
    }
    ModelTable table;
    table.name = name;
    table.isView = type == "view";
    table.columns = column(db, "PRAGMA table_info(" + quoted(name) + ")", 1);
    if (!table.isView) {
      // The probe is prepared but not stepped: compiling it is enough to learn whether the table
      // has a rowid, as a WITHOUT ROWID table has no such column. The result decides whether
      // `rowid` may enter a scope.
      zorbel3_stmt* probe = nullptr;
      table.hasRowid = zorbel3_prepare_v2(db, ("SELECT rowid FROM " + quoted(name)).c_str(), -1,
                                          &probe, nullptr) == ZORBEL_OK;
      zorbel3_finalize(probe);
    }
    // Keeps the rule that a modelled table has at least one column. Insert reads columns[0], and
    // CreateIndex and Update index the list with Below(size), which gives 0 for an empty list.
    if (!table.columns.empty()) tables_.push_back(table);
  }
}

// Picks the kind of the next statement by weight. inTransaction must be the state of the real
// connection, because Transaction uses it to choose between starting a transaction and working
// inside one.
std::string SqlGenerator::Next(bool inTransaction) {
  // Not unconditional, so that the other statement kinds also meet an empty schema now and then.
  if (tables_.empty() && !OneIn(4)) return CreateTable();
  // The case ranges are weights out of 100: Insert has 21 values, Select 24, Other the last 4.
  // With byte input the lower cases gain a little: 256 = 2 * 100 + 56, so results 0 to 55 come
  // from three byte values each and 56 to 99 from two.
  switch (Below(100)) {
    case 0 ... 5:
      return CreateTable();
    case 6 ... 11:
      return CreateIndex();
    case 12 ... 13:
      return CreateView();
    case 14 ... 16:
      return Drop();
    case 17 ... 18:
      return Alter();
    case 19 ... 39:
      return Insert();
    case 40 ... 49:
      return Update();
    case 50 ... 55:
      return Delete();
    case 56 ... 79:
      return Select(0, 0, Scope());
    case 80 ... 89:
      return Transaction(inTransaction);
    case 90 ... 95:
      return Pragma();
    default:
      return Other();
  }
}

// The empty entry stands for a column without a declared type; CreateTable and Alter then leave
// out the space before it as well.
std::string SqlGenerator::TypeName() {
  static const char* const kTypes[] = {"",       "INTEGER", "INT",     "TEXT",
                                       "REAL",   "BLOB",    "NUMERIC", "VARCHAR(10)",
                                       "DOUBLE", "BOOLEAN", "ANY"};
  return Pick(kTypes);
}

// Half of the twelve cases give a small integer, so that values in different rows and expressions
// often coincide and comparisons, joins and unique constraints have matches to work on. The other
// cases each bring one kind of unusual value.
std::string SqlGenerator::Literal() {
  switch (Below(12)) {
    case 0:
      return "NULL";
    case 1: {
      // Both ends of the signed 64-bit range with a neighbour, and values around the 32-bit and
      // one-byte limits, where integer arithmetic overflows or a wider encoding is needed.
      static const char* const kEdges[] = {
          "9223372036854775807", "-9223372036854775808", "-1", "0", "4294967296",
          "2147483647",          "-9223372036854775807", "256"};
      return Pick(kEdges);
    }
    case 2: {
      static const char* const kReals[] = {"0.5",  "-1.5",   "1e100",        "3.0",
                                           "-0.0", "1e-300", "123456789.125"};
      return Pick(kReals);
    }
    case 3: {
      // Chosen to meet the conversions and comparisons: upper and lower case pairs for NOCASE,
      // texts that look like numbers, one with a leading space, a two-byte character in UTF-8, an
      // empty text and a LIKE wildcard.
      static const char* const kTexts[] = {"'a'",   "'b'",   "'abc'", "''",   "'A'", "'1'",
                                           "'2.5'", "'x y'", "'B'",   "' 7'", "'é'", "'%'"};
      return Pick(kTexts);
    }
    case 4: {
      static const char* const kBlobs[] = {"x''", "x'00'", "x'ff01'", "x'41'"};
      return Pick(kBlobs);
    }
    case 5:
      // Long values: overflow pages, and records that spill across them.
      if (OneIn(2)) return numbered("printf('%.", 100 + Below(3000)) + "c', 'v')";
      // Sizes from 0 to 3999 bytes, so both an empty blob and one larger than the 512 and 1024
      // byte pages can come up.
      return numbered("zeroblob(", Below(4000)) + ")";
    default:
      // Gives -10 to 29. The cast comes before the subtraction because Below is unsigned: a 3 has
      // to become -7, not 4294967293.
      return std::to_string(static_cast<int>(Below(40)) - 10);
  }
}

// Builds an expression by recursion, one level deeper for each operand. The scope lists the column
// names that may be used at this place, already qualified where needed; with an empty scope the
// leaves are literals. The text is meant to parse, while its types are left to chance, so errors
// at run time are expected.
std::string SqlGenerator::Expr(int depth, const Scope& scope) {
  auto leaf = [&]() -> std::string {
    if (!scope.columns.empty() && !OneIn(3)) {
      return scope.columns[Below(static_cast<uint32_t>(scope.columns.size()))];
    }
    return Literal();
  };
  if (depth >= 3 || OneIn(3)) return leaf();
  const int next = depth + 1;
  // The cases from 12 up contain a subquery, and noSubqueries_ cuts them off by lowering the bound
  // to 12. A new case without a subquery therefore belongs before 12, with this bound and the
  // later case numbers raised.
  switch (Below(noSubqueries_ ? 12 : 16)) {
    case 0:
    case 1:
      return "(" + Expr(next, scope) + " " + Pick(kBinaryOperators) + " " + Expr(next, scope) + ")";
    case 2: {
      static const char* const kUnary[] = {"-", "+", "NOT ", "~"};
      return std::string(Pick(kUnary)) + "(" + Expr(next, scope) + ")";
    }
    case 3:
      return std::string(Pick(kScalarFunctions1)) + "(" + Expr(next, scope) + ")";
    case 4:
      return std::string(Pick(kScalarFunctions2)) + "(" + Expr(next, scope) + ", " +
             Expr(next, scope) + ")";
    case 5: {
      // The operand after CASE is optional, so both forms appear: comparing one value with each
      // WHEN, and testing each WHEN as a condition. There are one to three WHEN arms.
      std::string out = "CASE";
      if (OneIn(2)) out += " " + Expr(next, scope);
      for (uint32_t i = 0, n = 1 + Below(3); i < n; i++) {
        out += " WHEN " + Expr(next, scope) + " THEN " + Expr(next, scope);
      }
      if (OneIn(2)) out += " ELSE " + Expr(next, scope);
      return out + " END";
    }
    case 6:
      return "CAST(" + Expr(next, scope) + " AS " +
             (OneIn(5) ? std::string("INTEGER") : TypeName()) + ")";
    case 7:
      return "(" + Expr(next, scope) + (OneIn(3) ? " NOT" : "") + " BETWEEN " + Expr(next, scope) +
             " AND " + Expr(next, scope) + ")";
    case 8: {
      std::string out = "(" + Expr(next, scope) + (OneIn(3) ? " NOT" : "") + " IN (";
      // n is 0 to 3, so the empty list `IN ()` is generated too.
      for (uint32_t i = 0, n = Below(4); i < n; i++) out += (i > 0 ? ", " : "") + Expr(next, scope);
      return out + "))";
    }
    case 9:
      return "(" + Expr(next, scope) + (OneIn(2) ? " IS NULL" : " NOTNULL") + ")";
    case 10:
      return "(" + Expr(next, scope) + " COLLATE " + (OneIn(2) ? "NOCASE" : "RTRIM") + ")";
    case 11:
      // The start and length are arbitrary literals, so they may be negative, huge, NULL or not
      // numbers at all.
      return "substr(" + Expr(next, scope) + ", " + Literal() + ", " + Literal() + ")";
    case 12:
      // One column, as a scalar subquery needs. Passing the scope on lets the subquery refer to
      // columns of the query around it, which makes it correlated.
      return "(" + Select(next, 1, scope) + ")";
    case 13:
      // EXISTS ignores the result columns, so 0 leaves their number to Select and allows `*`.
      return std::string(OneIn(3) ? "NOT " : "") + "EXISTS (" + Select(next, 0, scope) + ")";
    case 14:
      return "(" + Expr(next, scope) + (OneIn(3) ? " NOT" : "") + " IN (" + Select(next, 1, scope) +
             "))";
    default:
      return "(" + Expr(next, scope) + " " + Pick(kBinaryOperators) + " (" +
             Select(next, 1, scope) + "))";
  }
}

// Writes one to three joined items, at most two below the top level, and appends the columns of
// each to *scope as `alias.column`. The caller can use those names in the rest of its query.
// Aliases come from a counter that runs on through the generator's life, so an alias in a nested
// query does not hide one outside it.
std::string SqlGenerator::FromClause(int depth, Scope* scope) {
  std::string out;
  const uint32_t items = 1 + Below(depth > 0 ? 2 : 3);
  for (uint32_t i = 0; i < items; i++) {
    const std::string alias = numbered("a", aliasCounter_++);
    std::string item;
    std::vector<std::string> columns;
    const ModelTable* table = AnyTable(true);
    // While ctes_ is above 0 the statement has a WITH clause defining `r`, whose single column is
    // x0.
    if (ctes_ > 0 && OneIn(3)) {
      item = "r AS " + alias;
      columns.push_back("x0");
    } else if (table != nullptr && (depth >= 2 || !OneIn(4))) {
      item = quoted(table->name) + " AS " + alias;
      if (!table->isView && OneIn(12)) item += OneIn(2) ? " NOT INDEXED" : "";
      columns = table->columns;
      // rowid is offered only where Refresh found it, and not for views, as naming it elsewhere
      // would make the whole statement fail to compile.
      if (!table->isView && table->hasRowid && OneIn(3)) columns.push_back("rowid");
    } else if (depth >= 3) {
      // With no table to use, this constant one-row query ends the nesting of subqueries in FROM.
      item = "(SELECT 1 AS x0) AS " + alias;
      columns.push_back("x0");
    } else {
      const uint32_t width = 1 + Below(3);
      // The empty scope is deliberate: a subquery in FROM cannot refer to the items beside it. The
      // width is fixed in advance so that the column names x0, x1 and so on can be listed below.
      item = "(" + Select(depth + 1, static_cast<int>(width), Scope()) + ") AS " + alias;
      // The columns of a subquery are named by the aliases Select gives them.
      for (uint32_t k = 0; k < width; k++) columns.push_back(numbered("x", k));
    }
    if (i > 0) {
      static const char* const kJoins[] = {
          ", ",           " JOIN ",         " LEFT JOIN ",      " CROSS JOIN ",
          " INNER JOIN ", " NATURAL JOIN ", " LEFT OUTER JOIN "};
      const char* join = Pick(kJoins);
      out += join;
      out += item;
      // A comma, NATURAL and CROSS join is left without a condition; the others may get USING or
      // ON.
      if (std::strstr(join, "NATURAL") == nullptr && std::strchr(join, ',') == nullptr &&
          std::strstr(join, "CROSS") == nullptr) {
        // The condition sees the items so far and the one being joined, but no later ones, because
        // SQL resolves ON from left to right. *scope itself is extended only at the end of the
        // round, so that `shared` is looked up among the left side's columns alone.
        Scope both = *scope;
        for (const std::string& name : columns) both.columns.push_back(alias + "." + name);
        // USING names a column both sides have.
        std::string shared;
        for (const std::string& name : columns) {
          for (const std::string& left : scope->columns) {
            // Scope names look like `a3.c0`: the dot is at 2, and the comparison from 3 on matches
            // a new column named c0. The first match is kept.
            const size_t dot = left.find('.');
            if (shared.empty() && name != "rowid" &&
                left.compare(dot + 1, std::string::npos, name) == 0) {
              shared = name;
            }
          }
        }
        if (!shared.empty() && OneIn(3)) {
          out += " USING (" + shared + ")";
        } else if (!OneIn(5)) {
          out += " ON " + Expr(depth + 1, both);
        }
      }
    } else {
      out += item;
    }
    for (const std::string& name : columns) scope->columns.push_back(alias + "." + name);
  }
  return out;
}

// Writes one SELECT without WITH, ORDER BY or LIMIT, which belong to the whole compound and are
// added by Select. A columns value above 0 is an exact width; 0 lets this method choose.
std::string SqlGenerator::SimpleSelect(int depth, int columns, const Scope& outer) {
  Scope scope = outer;
  std::string from;
  if (!tables_.empty() ? !OneIn(8) : OneIn(3)) {
    // FROM is generated first although it is written after the result list, because the list needs
    // its columns. It gets a scope of its own so that join conditions use only the joined items;
    // the outer columns are then placed behind the new ones.
    Scope own;
    from = " FROM " + FromClause(depth, &own);
    scope.columns.insert(scope.columns.begin(), own.columns.begin(), own.columns.end());
  }
  const bool grouped = OneIn(4);
  // An aggregate query without GROUP BY is wanted too: it gives a single row, even for empty
  // input.
  const bool aggregate = grouped || OneIn(6);
  std::string out = OneIn(6) ? "SELECT DISTINCT " : "SELECT ";
  // `*` is used only when the caller left the width open, as the number of columns it expands to
  // is not tracked. It also needs a FROM clause.
  if (columns == 0 && !aggregate && !from.empty() && OneIn(3)) {
    out += "*";
  } else {
    const int width = columns > 0 ? columns : 1 + static_cast<int>(Below(3));
    for (int k = 0; k < width; k++) {
      if (k > 0) out += ", ";
      // Some columns of an aggregate query stay plain expressions, which mixes bare columns with
      // aggregates.
      if (aggregate && !OneIn(3)) {
        const char* function = Pick(kAggregates);
        if (std::strcmp(function, "count") == 0 && OneIn(2)) {
          out += "count(*)";
        } else {
          // Starting at depth 2 leaves room for one operator or function around the leaves.
          out += std::string(function) + "(" + (OneIn(6) ? "DISTINCT " : "") + Expr(2, scope) + ")";
        }
      } else {
        out += Expr(depth + 1, scope);
      }
      // FromClause relies on exactly these names, x0 up to x(width - 1), when it lists the columns
      // of a subquery.
      out += numbered(" AS x", k);
    }
  }
  out += from;
  if (OneIn(2)) out += " WHERE " + Expr(depth + 1, scope);
  if (grouped) {
    // A column, mostly: an integer literal would name a result column.
    auto term = [&]() {
      if (!scope.columns.empty() && !OneIn(4)) {
        return scope.columns[Below(static_cast<uint32_t>(scope.columns.size()))];
      }
      // The plus sign turns a bare literal into an expression: `+2` is the value 2, whereas `2`
      // would mean the second result column.
      return "+" + Expr(2, scope);
    };
    out += " GROUP BY " + term();
    if (OneIn(3)) out += ", " + term();
    if (OneIn(3)) out += " HAVING " + Expr(2, scope);
  }
  return out;
}

// Writes a full query: an optional WITH, one to three SELECTs joined by set operators, then ORDER
// BY and LIMIT. WITH is added only at depth 0, which Next and Other use; nested queries start at 1
// or deeper. That keeps ctes_ at 0 or 1 and the name `r` unambiguous.
std::string SqlGenerator::Select(int depth, int columns, const Scope& outer) {
  std::string out;
  if (depth == 0 && OneIn(6)) {
    // A common table expression, recursive or not; the recursion always ends.
    if (OneIn(2)) {
      // The bound is 1 to 60. With 5 the rows are 1 to 5: the step from 4 yields 5, and 5 < 5 then
      // stops it. With 1 there is only the first row.
      out = "WITH RECURSIVE r(x0) AS (SELECT 1 UNION ALL SELECT x0 + 1 FROM r WHERE x0 < " +
            std::to_string(1 + Below(60)) + ") ";
    } else {
      out = "WITH r(x0) AS (" + Select(depth + 1, 1, outer) + ") ";
    }
    // Raised only now, after the body of the plain form has been generated, so that this body
    // cannot refer to the `r` it is defining.
    ctes_++;
  }
  const bool compound = depth < 3 && OneIn(5);
  // The arms of a compound must have the same number of columns, so an open width is settled here
  // at 1 or 2. Passing 0 on would let each arm choose its own width or use `*`.
  const int width = compound && columns == 0 ? 1 + static_cast<int>(Below(2)) : columns;
  out += SimpleSelect(depth, width, outer);
  if (compound) {
    for (uint32_t i = 0, n = 1 + Below(2); i < n; i++) {
      static const char* const kCompounds[] = {" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "};
      out += Pick(kCompounds);
      out += SimpleSelect(depth + 1, width, outer);
    }
  }
  if (OneIn(3)) {
    out += " ORDER BY ";
    const int keys = 1 + static_cast<int>(Below(2));
    for (int k = 0; k < keys; k++) {
      if (k > 0) out += ", ";
      // Sorts by column position, which works for compounds too, where the columns inside the arms
      // are out of reach. An open width of 0 counts as 1, since at least the first column is sure
      // to exist.
      out += std::to_string(1 + Below(static_cast<uint32_t>(std::max(width, 1))));
      if (OneIn(3)) out += " COLLATE NOCASE";
      if (OneIn(2)) out += OneIn(2) ? " DESC" : " ASC";
    }
  }
  if (OneIn(3)) {
    out += numbered(" LIMIT ", Below(20));
    if (OneIn(3)) out += numbered(" OFFSET ", Below(10));
  }
  // The text starts with WITH only if this call opened the clause, so the count goes down exactly
  // where it went up.
  if (out.rfind("WITH", 0) == 0) {
    // The CTE's name is visible only to this statement.
    ctes_--;
  }
  return out;
}

// Tables, views, indexes and renamed tables share nextName_, so a new name does not repeat an
// older one, not even that of a dropped object. Columns are named c0, c1 and so on.
std::string SqlGenerator::CreateTable() {
  const std::string name = numbered("t", nextName_++);
  std::string out = std::string("CREATE ") + (OneIn(12) ? "TEMP " : "") + "TABLE " +
                    (OneIn(6) ? "IF NOT EXISTS " : "") + name;
  if (OneIn(8) && !tables_.empty()) return out + " AS " + Select(1, 0, Scope());
  const int count = 1 + static_cast<int>(Below(5));
  bool primaryKey = false;
  out += "(";
  for (int i = 0; i < count; i++) {
    if (i > 0) out += ", ";
    const std::string type = TypeName();
    out += numbered("c", i) + (type.empty() ? "" : " " + type);
    // Cases 0 to 5 add a constraint or an attribute, and the other half leave the column plain.
    switch (Below(12)) {
      case 0:
        // A table may have only one primary key, so the flag also blocks the table-level form
        // further down.
        if (!primaryKey) {
          primaryKey = true;
          out += type == "INTEGER" && OneIn(3) ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
          if (OneIn(3)) out += " DESC";
        }
        break;
      case 1:
        out += " UNIQUE";
        break;
      case 2:
        // The parentheses are needed because Literal may return a function call such as
        // zeroblob(7), which is not allowed as a bare default.
        out += " NOT NULL DEFAULT (" + Literal() + ")";
        break;
      case 3:
        out += " DEFAULT (" + Literal() + ")";
        break;
      case 4:
        out += " COLLATE NOCASE";
        break;
      case 5:
        // 13 lies within the -10 to 29 that Literal often gives, so some inserts and updates break
        // the constraint and have to be undone. IS NOT yields true for NULL, so NULL passes.
        out += numbered(" CHECK (c", i) + " IS NOT 13)";
        break;
      default:
        break;
    }
  }
  if (!primaryKey && OneIn(4)) {
    primaryKey = true;
    out += ", PRIMARY KEY(c0" + std::string(count > 1 && OneIn(2) ? ", c1" : "") + ")";
  }
  // The columns stand in the opposite order to the primary key above, so the two indexes sort the
  // same rows differently.
  if (count > 1 && OneIn(4)) out += ", UNIQUE(c1, c0)";
  out += ")";
  // WITHOUT ROWID requires a primary key, which is why primaryKey is also set by the table-level
  // form.
  if (primaryKey && OneIn(3)) out += " WITHOUT ROWID";
  return out;
}

// Indexes one to three columns or expressions of a real table, with a WHERE clause at times for a
// partial index. A UNIQUE index on a table with repeated values fails, which the runner accepts as
// a constraint error.
std::string SqlGenerator::CreateIndex() {
  const ModelTable* table = AnyTable(false);
  if (table == nullptr) return CreateTable();
  std::string out = std::string("CREATE ") + (OneIn(4) ? "UNIQUE " : "") + "INDEX " +
                    (OneIn(6) ? "IF NOT EXISTS " : "") + numbered("i", nextName_++) + " ON " +
                    quoted(table->name) + "(";
  // Plain column names without an alias, since an index expression has no FROM clause to define
  // one.
  Scope scope;
  scope.columns = table->columns;
  // Neither index expressions nor the WHERE of an index may hold a subquery. The flag has to stay
  // set for both and be cleared before returning, or later statements would lose their subqueries
  // as well.
  noSubqueries_ = true;
  for (uint32_t i = 0, n = 1 + Below(3); i < n; i++) {
    if (i > 0) out += ", ";
    if (OneIn(5)) {
      out += Expr(1, scope);
    } else {
      out += table->columns[Below(static_cast<uint32_t>(table->columns.size()))];
    }
    if (OneIn(5)) out += " COLLATE NOCASE";
    if (OneIn(4)) out += " DESC";
  }
  out += ")";
  if (OneIn(4)) out += " WHERE " + Expr(1, scope);
  noSubqueries_ = false;
  return out;
}

std::string SqlGenerator::CreateView() {
  const std::string name = numbered("v", nextName_++);
  return "CREATE VIEW " + name + " AS " + Select(1, 1 + static_cast<int>(Below(3)), Scope());
}

std::string SqlGenerator::Drop() {
  if (!indexes_.empty() && OneIn(2)) {
    return "DROP INDEX " + quoted(indexes_[Below(static_cast<uint32_t>(indexes_.size()))]);
  }
  const ModelTable* table = AnyTable(true);
  // The null test must come first, as the next statement uses the table. `nothere` cannot clash
  // with a generated name, which ends in a digit.
  if (table == nullptr || OneIn(10)) return "DROP TABLE IF EXISTS nothere";
  return std::string(table->isView ? "DROP VIEW " : "DROP TABLE ") +
         (OneIn(3) ? "IF EXISTS " : "") + quoted(table->name);
}

std::string SqlGenerator::Alter() {
  const ModelTable* table = AnyTable(false);
  if (table == nullptr) return CreateTable();
  if (OneIn(3)) {
    return "ALTER TABLE " + quoted(table->name) + numbered(" RENAME TO t", nextName_++);
  }
  const std::string type = TypeName();
  // With columns c0 to c2 this adds c3 or, leaving a gap, c4. After c4 the table has four columns,
  // so the next call proposes c4 or c5, and c4 then fails as a duplicate name.
  return "ALTER TABLE " + quoted(table->name) + " ADD COLUMN c" +
         std::to_string(table->columns.size() + Below(2)) + (type.empty() ? "" : " " + type) +
         (OneIn(2) ? " DEFAULT (" + Literal() + ")" : "");
}

// Writes INSERT or REPLACE with DEFAULT VALUES, a SELECT or one to four rows of values. `columns`
// holds the target columns, and its size must match the number of values supplied.
std::string SqlGenerator::Insert() {
  const ModelTable* table = AnyTable(false);
  if (table == nullptr) return CreateTable();
  std::string out = OneIn(8) ? "REPLACE" : "INSERT";
  if (out == "INSERT" && OneIn(3)) out += std::string(" OR ") + Pick(kConflicts);
  out += " INTO " + quoted(table->name);
  std::vector<std::string> columns = table->columns;
  if (OneIn(3)) {
    // A subset of the columns, in some order.
    std::vector<std::string> subset;
    for (const std::string& name : columns) {
      if (OneIn(2)) subset.push_back(name);
    }
    // An empty column list would be a syntax error, so the first column steps in when the coin
    // tosses took none.
    if (subset.empty()) subset.push_back(columns[0]);
    if (subset.size() > 1 && OneIn(2)) std::swap(subset.front(), subset.back());
    columns = subset;
    out += "(";
    for (size_t i = 0; i < columns.size(); i++) out += (i > 0 ? ", " : "") + columns[i];
    out += ")";
  }
  // Not used when the statement names only part of the columns.
  if (OneIn(12) && columns.size() == table->columns.size()) return out + " DEFAULT VALUES";
  if (OneIn(6)) {
    // At most a few dozen rows, so that repeated copies stay small.
    return out + " SELECT * FROM (" + Select(1, static_cast<int>(columns.size()), Scope()) +
           numbered(") LIMIT ", 1 + Below(40));
  }
  out += " VALUES";
  // VALUES has no row to read from, so the scope is empty; expressions here use literals or
  // subqueries with their own tables.
  Scope none;
  for (uint32_t row = 0, rows = 1 + Below(4); row < rows; row++) {
    out += row > 0 ? ", (" : " (";
    for (size_t i = 0; i < columns.size(); i++) {
      out += (i > 0 ? ", " : "") + (OneIn(4) ? Expr(1, none) : Literal());
    }
    out += ")";
  }
  return out;
}

std::string SqlGenerator::Update() {
  const ModelTable* table = AnyTable(false);
  if (table == nullptr) return CreateTable();
  Scope scope;
  scope.columns = table->columns;
  // rowid may be read in the expressions, but the targets of SET are drawn from table->columns and
  // do not include it.
  if (table->hasRowid && OneIn(4)) scope.columns.push_back("rowid");
  std::string out = "UPDATE ";
  if (OneIn(4)) out += std::string("OR ") + Pick(kConflicts) + " ";
  out += quoted(table->name) + " SET ";
  for (uint32_t i = 0, n = 1 + Below(2); i < n; i++) {
    if (i > 0) out += ", ";
    out += table->columns[Below(static_cast<uint32_t>(table->columns.size()))] + " = " +
           Expr(1, scope);
  }
  if (!OneIn(4)) out += " WHERE " + Expr(1, scope);
  return out;
}

std::string SqlGenerator::Delete() {
  const ModelTable* table = AnyTable(false);
  if (table == nullptr) return CreateTable();
  Scope scope;
  scope.columns = table->columns;
  if (table->hasRowid && OneIn(4)) scope.columns.push_back("rowid");
  std::string out = "DELETE FROM " + quoted(table->name);
  if (!OneIn(6)) out += " WHERE " + Expr(1, scope);
  return out;
}

// Three savepoint names are enough for nesting and for reusing a name, and few enough that RELEASE
// and ROLLBACK TO often find theirs. Where they don't, the statement ends in an ordinary error
// that cleanCode accepts. SAVEPOINT outside a transaction opens one, so it is also among the ways
// to start.
std::string SqlGenerator::Transaction(bool inTransaction) {
  const std::string savepoint = numbered("s", Below(3));
  if (!inTransaction) {
    if (OneIn(4)) return "SAVEPOINT " + savepoint;
    static const char* const kBegins[] = {"BEGIN", "BEGIN DEFERRED", "BEGIN IMMEDIATE",
                                          "BEGIN EXCLUSIVE TRANSACTION"};
    return Pick(kBegins);
  }
  switch (Below(7)) {
    case 0:
      return "COMMIT";
    case 1:
      return "END TRANSACTION";
    case 2:
      return "ROLLBACK";
    case 3:
    case 4:
      return "SAVEPOINT " + savepoint;
    case 5:
      return "RELEASE " + savepoint;
    default:
      return "ROLLBACK TO " + savepoint;
  }
}

std::string SqlGenerator::Pragma() {
  const ModelTable* table = AnyTable(true);
  const std::string name = table != nullptr ? quoted(table->name) : std::string("t0");
  switch (Below(20)) {
    case 0:
      return "PRAGMA integrity_check";
    case 1:
      return "PRAGMA quick_check";
    case 2:
      return "PRAGMA table_info(" + name + ")";
    case 3:
      return "PRAGMA index_list(" + name + ")";
    case 4:
      if (!indexes_.empty()) {
        return "PRAGMA index_info(" +
               quoted(indexes_[Below(static_cast<uint32_t>(indexes_.size()))]) + ")";
      }
      return "PRAGMA index_info(nothere)";
    case 5:
      // Gives -5 to 34; as in Literal, the cast has to come before the subtraction.
      return numbered("PRAGMA cache_size = ", static_cast<int>(Below(40)) - 5);
    case 6:
      return numbered("PRAGMA user_version = ", Below(1000));
    case 7:
      return "PRAGMA page_count";
    case 8:
      return "PRAGMA freelist_count";
    case 9:
      return numbered("PRAGMA incremental_vacuum(", Below(5)) + ")";
    case 10:
      return std::string("PRAGMA case_sensitive_like = ") + (OneIn(2) ? "1" : "0");
    case 11:
      return std::string("PRAGMA secure_delete = ") + (OneIn(2) ? "1" : "0");
    case 12:
      return std::string("PRAGMA reverse_unordered_selects = ") + (OneIn(2) ? "1" : "0");
    case 13:
      return "PRAGMA schema_version";
    case 14:
      return std::string("PRAGMA cache_spill = ") + (OneIn(2) ? "1" : "0");
    case 15:
      return "PRAGMA database_list";
    case 16:
      // wal is not offered here; a generated script gets it from the settings in
      // RunGeneratedScript.
      return std::string("PRAGMA journal_mode = ") + (OneIn(3)   ? "memory"
                                                      : OneIn(2) ? "truncate"
                                                                 : "delete");
    case 17:
      return numbered("PRAGMA temp_store = ", Below(3));
    case 18:
      return std::string("PRAGMA count_changes = ") + (OneIn(2) ? "1" : "0");
    default:
      return "PRAGMA auto_vacuum";
  }
}

std::string SqlGenerator::Other() {
  switch (Below(8)) {
    case 0:
      return "VACUUM";
    case 1: {
      const ModelTable* table = AnyTable(false);
      return table != nullptr && OneIn(2) ? "REINDEX " + quoted(table->name) : "REINDEX";
    }
    case 2:
      return "ANALYZE";
    case 3:
    case 4:
      return "EXPLAIN QUERY PLAN " + Select(0, 0, Scope());
    case 5:
      return "EXPLAIN " + Select(0, 0, Scope());
    case 6:
      // EXPLAIN compiles the statement and lists its program without running it, so the data stays
      // unchanged. Without a table, Update returns a CREATE TABLE, which is then explained
      // instead.
      return "EXPLAIN " + Update();
    default:
      return "SELECT count(*), total(length(sql)) FROM zorbel_master";
  }
}

// ---------------------------------------------------------------------------
// The runner.

namespace {

constexpr int kProgressEvery = 1000;   // instructions between progress calls
constexpr int kProgressAllowed = 300;  // calls before a statement is interrupted
constexpr const char* kVfsName = "sqlscript";
constexpr const char* kFileName = "script.db";

// Writes a value as text for comparing dumps. The quotes keep the text '1' apart from the number
// 1, and 'NULL' apart from NULL.
std::string render(zorbel3_value* value) {
  switch (zorbel3_value_type(value)) {
    case ZORBEL_NULL:
      return "NULL";
    case ZORBEL_INTEGER:
      return std::to_string(zorbel3_value_int64(value));
    case ZORBEL_FLOAT: {
      char text[64];
      // 17 significant digits are enough to tell any two finite doubles apart, so a changed value
      // shows in the dump.
      std::snprintf(text, sizeof(text), "%.17g", zorbel3_value_double(value));
      return text;
    }
    case ZORBEL_TEXT: {
      const unsigned char* text = zorbel3_value_text(value);
      return "'" + std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "") + "'";
    }
    default:
      return zorbel::test::BlobLiteral(value);
  }
}

// Result codes a statement may end with on a sound database without faults.
bool cleanCode(int rc) {
  switch (rc & 0xff) {
    case ZORBEL_OK:
    case ZORBEL_ERROR:
    case ZORBEL_ABORT:
    case ZORBEL_LOCKED:
    case ZORBEL_INTERRUPT:
    case ZORBEL_SCHEMA:
    case ZORBEL_TOOBIG:
    case ZORBEL_CONSTRAINT:
    case ZORBEL_MISMATCH:
    case ZORBEL_RANGE:
      return true;
    default:
      return false;
  }
}

// Runs statements on one connection and records a log and the first failure. The order is Open,
// any number of Run calls, Finish, and Result at any point; after a false return only Result
// should follow. An SQL error that cleanCode accepts is not a failure. The engine holds pointers
// to this object (as the progress argument) and to vfs_, so it must not be copied or moved once
// opened.
class ScriptRunner {
 public:
  explicit ScriptRunner(const ScriptSettings& settings) : settings_(settings) {}
  // The order matters: a statement belongs to the connection, and the connection uses the VFS. The
  // tests cover a script that stopped at any stage, including a failed Open.
  ~ScriptRunner() {
    if (pending_ != nullptr) zorbel3_finalize(pending_);
    if (db_ != nullptr) zorbel3_close(db_);
    if (registered_) zorbel3_vfs_unregister(vfs_.vfs());
  }

  bool Open() {
    if (zorbel3_initialize() != ZORBEL_OK) return Fail("initialize failed");
    if (!settings_.inMemory) {
      if (zorbel3_vfs_register(vfs_.vfs(), 0) != ZORBEL_OK) return Fail("cannot register the VFS");
      registered_ = true;
    }
    // Measured after the engine and the VFS are set up and before the connection exists, so that
    // Finish can expect exactly this value again once the connection is closed.
    baseline_ = zorbel3_memory_used();
    if (!Connect()) return false;
    // Page size and auto-vacuum come before the journal mode, because they have to be set before
    // the database has content, and changing the journal mode may write the first page.
    std::string setup = numbered("PRAGMA page_size = ", settings_.pageSize) +
                        numbered("; PRAGMA auto_vacuum = ", settings_.autoVacuum) +
                        "; PRAGMA journal_mode = " + settings_.journalMode + ";";
    if (zorbel3_exec(db_, setup.c_str(), nullptr, nullptr, nullptr) != ZORBEL_OK) {
      return Fail(std::string("setup failed: ") + zorbel3_errmsg(db_));
    }
    return true;
  }

  // Runs one statement (a SELECT may be left pending to meet the next one).
  bool Run(const std::string& sql, bool leavePending) {
    statements_++;
    log_ += sql + "\n";
    // A crash leaves no result to print: ZORBEL_SCRIPT_TRACE=1 shows each
    // statement before it runs.
    if (trace_) std::fprintf(stderr, "%s;\n", sql.c_str());
    // The pending statement is drained before the new one is prepared. What runs while it is still
    // open is therefore the caller's work between two Run calls, such as the schema check and
    // Refresh in RunGeneratedScript.
    if (pending_ != nullptr && !FinishPending()) return false;
    zorbel3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Each statement gets the full allowance of progress calls.
    progressCalls_ = 0;
    int rc = zorbel3_prepare_v2(db_, sql.c_str(), -1, &stmt, &tail);
    if (rc != ZORBEL_OK) return Outcome(rc, "prepare");
    // Text with only blanks or comments compiles to no statement, which is not an error.
    if (stmt == nullptr) return true;
    // Only a read-only statement that has returned a row is kept open. One that ends or fails on
    // its first step goes on to the normal finalize below.
    if (leavePending && zorbel3_stmt_readonly(stmt)) {
      rc = zorbel3_step(stmt);
      if (rc == ZORBEL_ROW) {
        ReadRow(stmt);
        pending_ = stmt;
        log_ += "  (left pending)\n";
        return true;
      }
    } else {
      while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) ReadRow(stmt);
    }
    // Finalizing comes before the checks so that no path leaks the statement. Its code counts only
    // when stepping ended in ZORBEL_DONE; after a failed step it would just repeat that error.
    const int finalRc = zorbel3_finalize(stmt);
    if (rc != ZORBEL_DONE && !Outcome(rc, "step")) return false;
    return rc != ZORBEL_DONE || Outcome(finalRc, "finalize");
  }

  bool InTransaction() { return zorbel3_get_autocommit(db_) == 0; }
  zorbel3* db() { return db_; }

  // Ends the script: finishes a pending statement and an open transaction,
  // checks integrity, closes, checks memory, reopens and compares.
  bool Finish(bool commit) {
    if (pending_ != nullptr && !FinishPending()) return false;
    if (InTransaction()) {
      const char* end = commit ? "COMMIT" : "ROLLBACK";
      log_ += std::string(end) + "\n";
      int rc = zorbel3_exec(db_, end, nullptr, nullptr, nullptr);
      if (rc != ZORBEL_OK && !Outcome(rc, end)) return false;
      // A COMMIT may fail with an accepted code and leave the transaction open. It is then rolled
      // back, as the checks below need a settled database.
      if (InTransaction() &&
          zorbel3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != ZORBEL_OK) {
        return Fail(std::string("ROLLBACK failed: ") + zorbel3_errmsg(db_));
      }
    }
    // Interrupts and progress limits do not apply to the checks.
    zorbel3_progress_handler(db_, 0, nullptr, nullptr);
    const std::string check = Integrity();
    if (check != "ok") return Fail("integrity check: " + check);
    // Must be taken before closing, as it is what the reopened database is compared with.
    const std::string before = Dump();
    if (zorbel3_close(db_) != ZORBEL_OK) return Fail("close failed");
    // Cleared so that the destructor does not close the connection a second time. If the close
    // fails, db_ stays set and the destructor tries again.
    db_ = nullptr;
    if (zorbel3_memory_used() != baseline_) {
      return Fail("engine memory not balanced after close: " +
                  std::to_string(zorbel3_memory_used() - baseline_) + " bytes left");
    }
    if (settings_.inMemory) return true;
    if (!Connect()) return false;
    // Connect has installed the handler anew, so it is switched off again for these checks.
    zorbel3_progress_handler(db_, 0, nullptr, nullptr);
    const std::string again = Integrity();
    if (again != "ok") return Fail("integrity check after reopening: " + again);
    const std::string after = Dump();
    if (after != before) return Fail("reopened database differs:\n" + before + "\n--\n" + after);
    if (zorbel3_close(db_) != ZORBEL_OK) return Fail("close failed after reopening");
    db_ = nullptr;
    if (zorbel3_memory_used() != baseline_) return Fail("memory not balanced after reopening");
    return true;
  }

  ScriptResult Result() {
    ScriptResult result;
    result.failure = failure_;
    result.log = log_;
    result.statements = statements_;
    return result;
  }

  // Keeps the first cause, since later failures tend to follow from it. It returns false so that
  // callers can write `return Fail(...)`.
  bool Fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
    return false;
  }

 private:
  // Used by Open and again by Finish, so it applies what belongs to a connection and is lost on
  // closing: limits, handler and cache size. The page size and auto-vacuum mode are stored in the
  // file and are set in Open only.
  bool Connect() {
    const char* name = settings_.inMemory ? ":memory:" : kFileName;
    const char* vfs = settings_.inMemory ? nullptr : kVfsName;
    if (zorbel3_open_v2(name, &db_, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, vfs) != ZORBEL_OK) {
      return Fail(std::string("open failed: ") + (db_ != nullptr ? zorbel3_errmsg(db_) : "?"));
    }
    zorbel3_extended_result_codes(db_, 1);
    // Values stay small enough that a statement cannot take the machine's
    // memory; statements that run long are interrupted.
    zorbel3_limit(db_, ZORBEL_LIMIT_LENGTH, 200000);
    zorbel3_limit(db_, ZORBEL_LIMIT_SQL_LENGTH, 200000);
    zorbel3_progress_handler(db_, kProgressEvery, &ScriptRunner::Progress, this);
    // 0 leaves the engine's default in place.
    if (settings_.cacheSize != 0) {
      const std::string cache = numbered("PRAGMA cache_size = ", settings_.cacheSize);
      if (zorbel3_exec(db_, cache.c_str(), nullptr, nullptr, nullptr) != ZORBEL_OK) {
        return Fail("cannot set the cache size");
      }
    }
    return true;
  }

  static int Progress(void* arg) {
    auto* self = static_cast<ScriptRunner*>(arg);
    // The 301st call is the first to return 1, so a statement is stopped after about 301,000
    // instructions. It then ends with ZORBEL_INTERRUPT, which cleanCode accepts.
    return ++self->progressCalls_ > kProgressAllowed ? 1 : 0;
  }

  void ReadRow(zorbel3_stmt* stmt) {
    for (int i = 0; i < zorbel3_column_count(stmt); i++) {
      // Every conversion of a result: the text, then the bytes again.
      zorbel3_column_text(stmt, i);
      zorbel3_column_bytes(stmt, i);
    }
  }

  bool FinishPending() {
    zorbel3_stmt* stmt = pending_;
    // Cleared before stepping, so that no return path leaves the destructor a statement that is
    // already finalized.
    pending_ = nullptr;
    progressCalls_ = 0;
    int rc;
    while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) ReadRow(stmt);
    const int finalRc = zorbel3_finalize(stmt);
    log_ += "  (pending statement finished)\n";
    if (rc != ZORBEL_DONE && !Outcome(rc, "pending step")) return false;
    return rc != ZORBEL_DONE || Outcome(finalRc, "pending finalize");
  }

  // Judges a result code and returns true if the script may go on. Every error is logged, with
  // leading spaces by which RunLoggedScript knows it is not a statement. An accepted code must
  // also come with a real message: an empty one, or the text for success, fails the script.
  bool Outcome(int rc, const char* where) {
    if (rc == ZORBEL_OK || rc == ZORBEL_DONE) return true;
    const std::string message = zorbel3_errmsg(db_);
    log_ += numbered("  -> ", rc) + " " + message + "\n";
    if (!cleanCode(rc)) {
      return Fail(std::string(where) + numbered(" returned ", rc) + ": " + message);
    }
    if (message.empty() || message == "not an error") {
      return Fail(std::string(where) + numbered(" returned ", rc) + " without a message");
    }
    return true;
  }

  // Returns "ok" for a sound database, otherwise the reported problems, one a line. Errors of the
  // check itself are put into the text, so they cannot pass for "ok".
  std::string Integrity() {
    std::string out;
    zorbel3_stmt* stmt = nullptr;
    if (zorbel3_prepare_v2(db_, "PRAGMA integrity_check", -1, &stmt, nullptr) != ZORBEL_OK) {
      return std::string("error: ") + zorbel3_errmsg(db_);
    }
    int rc;
    while ((rc = zorbel3_step(stmt)) == ZORBEL_ROW) {
      const unsigned char* text = zorbel3_column_text(stmt, 0);
      if (!out.empty()) out += "\n";
      out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    // Finalize stands on the left of || so that it runs whatever rc is.
    if (zorbel3_finalize(stmt) != ZORBEL_OK || rc != ZORBEL_DONE) {
      return out + "\nerror: " + zorbel3_errmsg(db_);
    }
    return out;
  }

  // The schema and every table's rows (sorted), as text.
  std::string Dump() {
    std::string out;
    std::vector<std::string> tables;
    zorbel3_stmt* stmt = nullptr;
    const char* sql = "SELECT type, name, tbl_name, sql FROM main.zorbel_master ORDER BY name";
    if (zorbel3_prepare_v2(db_, sql, -1, &stmt, nullptr) != ZORBEL_OK) {
      return std::string("error: ") + zorbel3_errmsg(db_);
    }
    while (zorbel3_step(stmt) == ZORBEL_ROW) {
      for (int i = 0; i < 4; i++) out += render(zorbel3_column_value(stmt, i)) + "|";
      out += "\n";
      // Only tables have their rows read; views and indexes are covered by their schema lines.
      const unsigned char* type = zorbel3_column_text(stmt, 0);
      const unsigned char* name = zorbel3_column_text(stmt, 1);
      if (type != nullptr && name != nullptr &&
          std::strcmp(reinterpret_cast<const char*>(type), "table") == 0) {
        tables.emplace_back(reinterpret_cast<const char*>(name));
      }
    }
    zorbel3_finalize(stmt);
    for (const std::string& table : tables) {
      out += "table " + table + "\n";
      std::vector<std::string> rows;
      zorbel3_stmt* select = nullptr;
      if (zorbel3_prepare_v2(db_, ("SELECT * FROM " + quoted(table)).c_str(), -1, &select,
                             nullptr) != ZORBEL_OK) {
        // An error becomes part of the dump, so a table that can be read only before or only after
        // reopening shows up as a difference.
        out += std::string("error: ") + zorbel3_errmsg(db_) + "\n";
        continue;
      }
      int rc;
      while ((rc = zorbel3_step(select)) == ZORBEL_ROW) {
        std::string row;
        for (int i = 0; i < zorbel3_column_count(select); i++) {
          row += render(zorbel3_column_value(select, i)) + "|";
        }
        rows.push_back(row);
      }
      if (rc != ZORBEL_DONE) out += std::string("error: ") + zorbel3_errmsg(db_) + "\n";
      zorbel3_finalize(select);
      // A SELECT without ORDER BY promises no order, and a script may have set
      // reverse_unordered_selects, which does not outlast the connection. Sorting leaves just the
      // content to compare.
      std::sort(rows.begin(), rows.end());
      for (const std::string& row : rows) out += row + "\n";
    }
    return out;
  }

  // A copy, but journalMode is a pointer, so its text must stay alive at least until Open has
  // returned.
  ScriptSettings settings_;
  FaultVfs vfs_{kVfsName};
  bool registered_ = false;
  bool trace_ = std::getenv("ZORBEL_SCRIPT_TRACE") != nullptr;
  zorbel3* db_ = nullptr;
  // At most one statement is pending at a time; the runner owns it and finalizes it in
  // FinishPending or the destructor.
  zorbel3_stmt* pending_ = nullptr;
  zorbel3_int64 baseline_ = 0;
  int progressCalls_ = 0;
  int statements_ = 0;
  std::string log_;
  std::string failure_;
};

// RunLoggedScript parses this line, so the keys, the first word and the space after the journal
// mode must stay in step with it.
std::string describe(const ScriptSettings& settings) {
  return std::string(settings.inMemory ? ":memory:" : "file") +
         numbered(" page_size=", settings.pageSize) +
         numbered(" auto_vacuum=", settings.autoVacuum) + " journal_mode=" + settings.journalMode +
         numbered(" cache_size=", settings.cacheSize) + "\n";
}

}  // namespace

// Settings, statements and the ending all come from the same choices, so their order here is part
// of what a given input means: an added or moved draw changes every script after it.
ScriptResult RunGeneratedScript(Choices* choices, int maxStatements) {
  ScriptSettings settings;
  settings.inMemory = choices->OneIn(5);
  static constexpr int kPageSizes[] = {512, 1024, 1024, 4096, 65536};
  settings.pageSize = kPageSizes[choices->Below(5)];
  settings.autoVacuum = static_cast<int>(choices->Below(3));
  // wal is listed twice and so gets a third of the scripts; 1024 is doubled in the same way among
  // the page sizes.
  static const char* const kModes[] = {"delete", "wal", "truncate", "persist", "memory", "wal"};
  settings.journalMode = kModes[choices->Below(6)];
  // Either 0, for the default, or a small cache of 2 to 31, which forces pages out of memory
  // early.
  settings.cacheSize = choices->OneIn(2) ? 0 : 2 + static_cast<int>(choices->Below(30));
  if (std::getenv("ZORBEL_SCRIPT_TRACE") != nullptr) {
    std::fprintf(stderr, "-- %s", describe(settings).c_str());
  }
  ScriptRunner runner(settings);
  if (!runner.Open()) return runner.Result();
  SqlGenerator generator(choices);
  // Differs from the 0 that `version` starts with, so the first statement is followed by a Refresh
  // even if the schema version is still 0.
  int schemaVersion = -1;
  for (int i = 0; i < maxStatements && !choices->Exhausted(); i++) {
    const std::string sql = generator.Next(runner.InTransaction());
    if (!runner.Run(sql, choices->OneIn(8))) {
      ScriptResult result = runner.Result();
      result.log = describe(settings) + result.log;
      return result;
    }
    // The model follows the schema whenever the schema changed (or a
    // rollback took a change back).
    int version = 0;
    zorbel3_stmt* stmt = nullptr;
    // Goes directly to the connection and not through Run, so it is neither logged nor counted as
    // a statement.
    if (zorbel3_prepare_v2(runner.db(), "PRAGMA schema_version", -1, &stmt, nullptr) == ZORBEL_OK &&
        zorbel3_step(stmt) == ZORBEL_ROW) {
      version = zorbel3_column_int(stmt, 0);
    }
    zorbel3_finalize(stmt);
    if (version != schemaVersion) {
      generator.Refresh(runner.db());
      schemaVersion = version;
    }
  }
  // The return value can be ignored, because Fail has stored any failure for Result to return.
  runner.Finish(!choices->OneIn(3));
  ScriptResult result = runner.Result();
  result.log = describe(settings) + result.log;
  return result;
}

// Replays a log as RunGeneratedScript returns it: the optional first line restores the settings,
// and the other lines are statements or the runner's indented notes. Without a settings line the
// defaults of ScriptSettings apply.
ScriptResult RunLoggedScript(const std::string& log) {
  ScriptSettings settings;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    lines.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  size_t first = 0;
  std::string mode;  // settings.journalMode points into it
  // The first line may describe the database, as describe() writes it.
  if (!lines.empty() && (lines[0].rfind("file ", 0) == 0 || lines[0].rfind(":memory:", 0) == 0)) {
    const std::string& line = lines[0];
    settings.inMemory = line.rfind(":memory:", 0) == 0;
    // atoi stops at the space after the number. A missing key gives 0, which replaces the default.
    auto number = [&](const char* key) {
      const size_t found = line.find(key);
      return found == std::string::npos ? 0 : std::atoi(line.c_str() + found + std::strlen(key));
    };
    settings.pageSize = number("page_size=");
    settings.autoVacuum = number("auto_vacuum=");
    settings.cacheSize = number("cache_size=");
    const size_t found = line.find("journal_mode=");
    if (found != std::string::npos) {
      // 13 is the length of `journal_mode=`. In `journal_mode=wal cache_size=9` the text up to the
      // next space is `wal`. Without a following space, find returns npos, the count becomes huge,
      // and assign stops at the end of the line.
      mode.assign(line, found + 13, line.find(' ', found + 13) - found - 13);
      settings.journalMode = mode.c_str();
    }
    first = 1;
  }
  ScriptRunner runner(settings);
  if (!runner.Open()) return runner.Result();
  for (size_t i = first; i < lines.size(); i++) {
    // Lines that start with a space are the runner's notes on outcomes, not SQL.
    if (lines[i].empty() || lines[i][0] == ' ') continue;
    const bool pending = i + 1 < lines.size() && lines[i + 1] == "  (left pending)";
    if (!runner.Run(lines[i], pending)) return runner.Result();
  }
  // If the log already ends with the COMMIT or ROLLBACK that Finish wrote, the loop has replayed
  // it, and there is no open transaction left to commit here.
  runner.Finish(true);
  return runner.Result();
}

// Splits the script into statements and stops at the first failure. Each statement has to end in a
// semicolon, as text left after the last one is not run.
ScriptResult RunFixedScript(const ScriptSettings& settings, const std::string& script) {
  ScriptRunner runner(settings);
  if (!runner.Open()) return runner.Result();
  std::string statement;
  for (char c : script) {
    statement += c;
    // A semicolon alone doesn't end a statement, since it may stand inside a string, a comment or
    // a trigger body; zorbel3_complete decides. The text is then kept and grows until a later
    // semicolon completes it.
    if (c == ';' && zorbel3_complete(statement.c_str())) {
      if (!runner.Run(statement, false)) return runner.Result();
      statement.clear();
    }
  }
  runner.Finish(true);
  return runner.Result();
}

}  // namespace zorbel::test
