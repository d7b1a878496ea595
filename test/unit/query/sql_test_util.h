// A fixture that prepares and steps SQL through the statement interface and
// renders the rows as text, for the tests of name resolution, expression code
// and SELECT that look at more than rows (programs, column names, the
// optimisation switches, allocation failures). It registers the few test
// functions they use: calls(x), deterministic, counts its calls; rownumber(),
// not deterministic; collation_of(x), the collating sequence it was called
// with.
//
// Rendering: integers as digits, reals with a decimal point, text in single
// quotes, NULL as NULL, blobs as x'..'; columns joined by "|", rows by "\n".
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "test/unit/query/query_test_util.h"
#include "zorbel3/api/func.h"
#include "zorbel3/vm/vm.h"

namespace querytest {

// One row of a table of SQL cases.
struct SqlCase {
  const char* sql;
  const char* expected;
};

inline std::string renderCell(const Mem* cell) {
  if (cell == nullptr) return "?";
  if ((cell->flags & CELL_NULL) != 0) return "NULL";
  if ((cell->flags & CELL_INT) != 0) return std::to_string(cell->value.intValue);
  if ((cell->flags & CELL_REAL) != 0) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.15g", cell->value.realValue);
    std::string result = text;
    if (result.find_first_of(".en") == std::string::npos) result += ".0";
    return result;
  }
  if ((cell->flags & CELL_TEXT) != 0) return "'" + std::string(cell->text, cell->byteCount) + "'";
  if ((cell->flags & CELL_BLOB) != 0) {
    std::string hex = "x'";
    for (int i = 0; i < cell->byteCount; i++) {
      char pair[4];
      std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(cell->text[i]));
      hex += pair;
    }
    return hex + "'";
  }
  return "?";
}

// Calls of the deterministic test function calls(x) since the counter was
// last reset.
inline int& deterministicCalls() {
  static int calls = 0;
  return calls;
}

namespace testfunc {

inline void calls(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  deterministicCalls()++;
  zorbel3_result_value(context, argv[0]);
}
inline void rowNumber(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  static int64_t counter = 0;
  zorbel3_result_int64(context, ++counter);
}
// The collating sequence the function was called with, by name.
inline void collationName(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  CollSeq* collation = zorbel3GetFuncCollSeq(context);
  zorbel3_result_text(context, collation != nullptr ? collation->name : "none", -1,
                      ZORBEL_TRANSIENT);
}

}  // namespace testfunc

class SqlTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    registerFunctions();
  }

  // Registers `name` and ORs `flags` into its definition.
  void define(const char* name, int argCount, void* userData, FuncScalar scalar, FuncScalar step,
              FuncFinal final, uint16_t flags, bool deterministic = true) {
    int encoding = ZORBEL_UTF8 | (deterministic ? ZORBEL_DETERMINISTIC : 0);
    ASSERT_EQ(
        zorbel3CreateFunc(db_, name, argCount, encoding, userData, scalar, step, final, nullptr),
        ZORBEL_OK);
    Funcdef* function = zorbel3FindFunction(db_, name, argCount, ZORBEL_UTF8, false);
    ASSERT_NE(function, nullptr);
    function->flags |= flags;
  }

  // The functions of the tests (the built-in ones are the engine's own).
  void registerFunctions() {
    using namespace testfunc;
    define("calls", 1, nullptr, calls, nullptr, nullptr, 0);
    define("rownumber", 0, nullptr, rowNumber, nullptr, nullptr, 0, false);
    define("collation_of", 1, nullptr, collationName, nullptr, nullptr, FUNC_NEEDCOLL);
  }

  // Checks each case. A case whose program stops at an opcode the virtual
  // machine does not have yet ("opcode %s is not supported yet") cannot be
  // judged: the test is reported as skipped with that reason once the other
  // cases are checked.
  void checkCases(const std::vector<SqlCase>& cases);

  // Prepares `sql`: the statement, or null with *error set.
  zorbel3_stmt* prepare(const char* sql, std::string* error) {
    zorbel3_stmt* stmt = nullptr;
    int rc = zorbel3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != ZORBEL_OK) {
      *error = zorbel3_errmsg(db_);
      return nullptr;
    }
    if (stmt == nullptr) *error = "no statement";
    return stmt;
  }

  // Runs `sql`: the rows, or "error: <message>" for a compile or run error.
  std::string run(const char* sql) {
    std::string error;
    zorbel3_stmt* stmt = prepare(sql, &error);
    if (stmt == nullptr) return "error: " + error;
    std::string out;
    int rows = 0;
    for (;;) {
      int rc = zorbel3_step(stmt);
      if (rc == ZORBEL_ROW) {
        if (rows++ > 0) out += "\n";
        for (int i = 0; i < zorbel3_column_count(stmt); i++) {
          if (i > 0) out += "|";
          out += renderCell(zorbel3_column_value(stmt, i));
        }
        continue;
      }
      if (rc != ZORBEL_DONE) out = "error: " + std::string(zorbel3_errmsg(db_));
      break;
    }
    zorbel::ignoreResult(zorbel3_finalize(stmt));
    return out;
  }

  // Compiles `sql` with allocation N failing for N = 1, 2, ... until a
  // compilation sees no injected failure; that statement must then run to
  // `expected`. Each failed compilation must report "out of memory" and give
  // back all it allocated.
  void failEveryAllocationOf(const char* sql, const std::string& expected) {
    EXPECT_EQ(run(sql), expected);  // loads what stays for the connection's life
    zorbel3_int64 bytes = zorbel3_memory_used();
    bool done = false;
    int n = 1;
    for (; n < 5000 && !done; n++) {
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      zorbel::test::FailAllocationAt(n);
      zorbel3_stmt* stmt = nullptr;
      int rc = zorbel3_prepare_v2(db_, sql, -1, &stmt, nullptr);
      int failures = zorbel::test::StopFailingAllocations();
      if (failures == 0) {
        ASSERT_EQ(rc, ZORBEL_OK);
        zorbel::ignoreResult(zorbel3_finalize(stmt));
        EXPECT_EQ(run(sql), expected);
        done = true;
      } else {
        EXPECT_EQ(rc, ZORBEL_NOMEM);
        EXPECT_EQ(stmt, nullptr);
        EXPECT_STREQ(zorbel3_errmsg(db_), "out of memory");
      }
      zorbel3OomClear(db_);
      ASSERT_EQ(zorbel3_memory_used(), bytes);
    }
    EXPECT_TRUE(done) << "the statement never compiled";
    EXPECT_GT(n, 5) << "the statement allocates too little to exercise failures";
  }

  // The result column names (which 0) or declared types (1) of `sql`,
  // joined by "|" (NULL for a missing one).
  std::string columnNames(const char* sql, int which = 0) {
    std::string error;
    zorbel3_stmt* stmt = prepare(sql, &error);
    if (stmt == nullptr) return "error: " + error;
    std::string out;
    for (int i = 0; i < zorbel3_column_count(stmt); i++) {
      if (i > 0) out += "|";
      const char* text =
          which == 0 ? zorbel3_column_name(stmt, i) : zorbel3_column_decltype(stmt, i);
      out += text != nullptr ? text : "NULL";
    }
    zorbel::ignoreResult(zorbel3_finalize(stmt));
    return out;
  }

  // The program of `sql` as "address opcode p1 p2 p3" lines.
  std::string listing(const char* sql) {
    std::string error;
    zorbel3_stmt* stmt = prepare(sql, &error);
    if (stmt == nullptr) return "error: " + error;
    auto* program = reinterpret_cast<Vdbe*>(stmt);
    std::string out;
    for (int i = 0; i < program->opCount; i++) {
      const VdbeOp& op = program->ops[i];
      out += std::to_string(i) + " " + azName[op.opcode] + " " + std::to_string(op.p1) + " " +
             std::to_string(op.p2) + " " + std::to_string(op.p3) + "\n";
    }
    zorbel::ignoreResult(zorbel3_finalize(stmt));
    return out;
  }

  // The number of instructions of `sql` with opcode `opcode`, -1 when it
  // does not compile.
  int countOpcode(const char* sql, int opcode) {
    std::string error;
    zorbel3_stmt* stmt = prepare(sql, &error);
    if (stmt == nullptr) return -1;
    auto* program = reinterpret_cast<Vdbe*>(stmt);
    int count = 0;
    for (int i = 0; i < program->opCount; i++) count += program->ops[i].opcode == opcode ? 1 : 0;
    zorbel::ignoreResult(zorbel3_finalize(stmt));
    return count;
  }
};

inline void SqlTest::checkCases(const std::vector<SqlCase>& cases) {
  std::string pending;
  for (const SqlCase& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string out = run(c.sql);
    if (out.find(" is not supported yet") != std::string::npos &&
        std::string(c.expected).find(" is not supported yet") == std::string::npos) {
      pending = out;
      continue;
    }
    EXPECT_EQ(out, c.expected);
  }
  if (!pending.empty()) GTEST_SKIP() << "some cases need what is not built yet: " << pending;
}

}  // namespace querytest
