// A fixture that compiles SQL through the parser and the query compiler and
// runs the program, for the SQL-level tests of name resolution, expression
// code and SELECT before statement preparation exists: it finishes the
// program the way preparation does (Halt, then a head that computes the
// factored constants and jumps back to the body), makes it ready and steps
// it, rendering each row as text. Also registers the SQL functions the
// tests use (count, sum, min, max, coalesce, likelihood and friends), since
// no built-in function exists yet, with the flags the compiler looks at.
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

inline void countStep(zorbel3_context* context, int argc, zorbel3_value** argv) {
  auto* count = static_cast<int64_t*>(zorbel3_aggregate_context(context, sizeof(int64_t)));
  if (count != nullptr && (argc == 0 || zorbel3_value_type(argv[0]) != ZORBEL_NULL)) (*count)++;
}
inline void countFinal(zorbel3_context* context) {
  auto* count = static_cast<int64_t*>(zorbel3_aggregate_context(context, 0));
  zorbel3_result_int64(context, count != nullptr ? *count : 0);
}

struct SumState {
  double real;
  int64_t integer;
  int64_t count;
  bool approximate;
};
inline void sumStep(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  auto* state = static_cast<SumState*>(zorbel3_aggregate_context(context, sizeof(SumState)));
  int type = zorbel3_value_numeric_type(argv[0]);
  if (state == nullptr || type == ZORBEL_NULL) return;
  state->count++;
  if (type == ZORBEL_INTEGER) {
    int64_t value = zorbel3_value_int64(argv[0]);
    state->real += static_cast<double>(value);
    state->integer += value;
  } else {
    state->real += zorbel3_value_double(argv[0]);
    state->approximate = true;
  }
}
inline void sumFinal(zorbel3_context* context) {
  auto* state = static_cast<SumState*>(zorbel3_aggregate_context(context, 0));
  if (state == nullptr || state->count == 0) return;
  if (state->approximate) {
    zorbel3_result_double(context, state->real);
  } else {
    zorbel3_result_int64(context, state->integer);
  }
}

inline void minMaxStep(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  Mem* argument = argv[0];
  Mem* best = static_cast<Mem*>(zorbel3_aggregate_context(context, sizeof(Mem)));
  if (best == nullptr) return;
  if (zorbel3_value_type(argument) == ZORBEL_NULL) {
    if (best->flags != 0) context->skipFlag = 1;
  } else if (best->flags != 0) {
    bool isMax = zorbel3_user_data(context) != nullptr;
    int compare = zorbel3MemCompare(best, argument, zorbel3GetFuncCollSeq(context));
    if ((isMax && compare < 0) || (!isMax && compare > 0)) {
      zorbel::ignoreResult(zorbel3VdbeMemCopy(best, argument));
    } else {
      context->skipFlag = 1;
    }
  } else {
    best->db = zorbel3_context_db_handle(context);
    zorbel::ignoreResult(zorbel3VdbeMemCopy(best, argument));
  }
}
inline void minMaxFinal(zorbel3_context* context) {
  Mem* best = static_cast<Mem*>(zorbel3_aggregate_context(context, 0));
  if (best == nullptr) return;
  if (best->flags != 0) zorbel3_result_value(context, best);
  zorbel3VdbeMemRelease(best);
}

inline void coalesce(zorbel3_context* context, int argc, zorbel3_value** argv) {
  for (int i = 0; i < argc; i++) {
    if (zorbel3_value_type(argv[i]) != ZORBEL_NULL) {
      zorbel3_result_value(context, argv[i]);
      return;
    }
  }
}
inline void firstArgument(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  zorbel3_result_value(context, argv[0]);
}
inline void calls(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  deterministicCalls()++;
  zorbel3_result_value(context, argv[0]);
}
inline void rowNumber(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  static int64_t counter = 0;
  zorbel3_result_int64(context, ++counter);
}
inline void length(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  if (zorbel3_value_type(argv[0]) == ZORBEL_NULL) return;
  zorbel3_result_int(context, zorbel3_value_bytes(argv[0]));
}
inline void typeOf(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  static const char* const kNames[] = {"", "integer", "real", "text", "blob", "null"};
  zorbel3_result_text(context, kNames[zorbel3_value_type(argv[0])], -1, ZORBEL_STATIC);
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

  void registerFunctions() {
    using namespace testfunc;
    static int maxTag = 1;
    define("count", 0, nullptr, nullptr, countStep, countFinal, FUNC_COUNT);
    define("count", 1, nullptr, nullptr, countStep, countFinal, 0);
    define("sum", 1, nullptr, nullptr, sumStep, sumFinal, 0);
    define("min", 1, nullptr, nullptr, minMaxStep, minMaxFinal, FUNC_MINMAX | FUNC_NEEDCOLL);
    define("max", 1, &maxTag, nullptr, minMaxStep, minMaxFinal, FUNC_MINMAX | FUNC_NEEDCOLL);
    define("coalesce", -1, nullptr, coalesce, nullptr, nullptr, FUNC_COALESCE);
    define("ifnull", 2, nullptr, coalesce, nullptr, nullptr, FUNC_COALESCE);
    define("likely", 1, nullptr, firstArgument, nullptr, nullptr, FUNC_UNLIKELY);
    define("unlikely", 1, nullptr, firstArgument, nullptr, nullptr, FUNC_UNLIKELY);
    define("likelihood", 2, nullptr, firstArgument, nullptr, nullptr, FUNC_UNLIKELY);
    define("calls", 1, nullptr, calls, nullptr, nullptr, 0);
    define("rownumber", 0, nullptr, rowNumber, nullptr, nullptr, 0, false);
    define("length", 1, nullptr, length, nullptr, nullptr, FUNC_LENGTH);
    define("typeof", 1, nullptr, typeOf, nullptr, nullptr, FUNC_TYPEOF);
    define("collation_of", 1, nullptr, collationName, nullptr, nullptr, FUNC_NEEDCOLL);
  }

  // Checks each case. A case whose program stops at an opcode the virtual
  // machine does not have yet ("opcode %s is not supported yet") cannot be
  // judged: the test is reported as skipped with that reason once the other
  // cases are checked.
  void checkCases(const std::vector<SqlCase>& cases);

  // Compiles `sql` and finishes the program as preparation does. Returns the
  // program, or null with *error set to the compile error.
  Vdbe* compile(const char* sql, ParseContext* parse, std::string* error) {
    zorbel3ParseInit(parse, db_);
    char* message = nullptr;
    int errors = zorbel3RunParser(parse, sql, &message);
    if (errors != 0 || parse->vdbe == nullptr || parse->errorCount > 0) {
      *error = message != nullptr
                   ? message
                   : (parse->errorMessage != nullptr ? parse->errorMessage : "no program");
      zorbel3DbFree(db_, message);
      if (parse->vdbe != nullptr) zorbel3VdbeDelete(parse->vdbe);
      parse->vdbe = nullptr;
      zorbel3ParserReset(parse);
      return nullptr;
    }
    Vdbe* program = parse->vdbe;
    zorbel3VdbeAddOp0(program, OP_Halt);
    if (parse->constantExprs != nullptr) {
      zorbel3VdbeChangeP2(program, 0, zorbel3VdbeCurrentAddr(program));
      parse->constantFactoringOk = 0;
      ExprList* constants = parse->constantExprs;
      for (int i = 0; i < constants->count; i++) {
        zorbel3ExprCode(parse, constants->items[i].expr, constants->items[i].u.constantRegister);
      }
      zorbel3VdbeAddOp2(program, OP_Goto, 0, 1);
    }
    if (db_->oomRaised || parse->errorCount > 0) {
      *error = parse->errorMessage != nullptr ? parse->errorMessage : "out of memory";
      zorbel3VdbeDelete(program);
      parse->vdbe = nullptr;
      zorbel3ParserReset(parse);
      return nullptr;
    }
    zorbel3VdbeMakeReady(program, &parse->builder);
    return program;
  }

  // Runs `sql`: the rows, or "error: <message>" for a compile or run error.
  std::string run(const char* sql) {
    ParseContext parse{};
    std::string error;
    Vdbe* program = compile(sql, &parse, &error);
    if (program == nullptr) return "error: " + error;
    std::string out = runProgram(program);
    zorbel3VdbeDelete(program);
    parse.vdbe = nullptr;
    zorbel3ParserReset(&parse);
    return out;
  }

  std::string runProgram(Vdbe* program) {
    std::string out;
    int rows = 0;
    for (;;) {
      int rc = zorbel3VdbeRun(program);
      if (rc == ZORBEL_ROW) {
        if (rows++ > 0) out += "\n";
        for (int i = 0; i < program->resultColumnCount; i++) {
          if (i > 0) out += "|";
          out += renderCell(&program->resultRow[i]);
        }
        continue;
      }
      if (rc != ZORBEL_DONE) {
        out = "error: " + std::string(program->errMsg != nullptr ? program->errMsg : "?");
      }
      break;
    }
    return out;
  }

  // The result column names of `sql`, joined by "|".
  std::string columnNames(const char* sql, int which = 0) {
    ParseContext parse{};
    std::string error;
    Vdbe* program = compile(sql, &parse, &error);
    if (program == nullptr) return "error: " + error;
    std::string out;
    for (int i = 0; i < program->resultColumnCount; i++) {
      if (i > 0) out += "|";
      Mem* cell = &program->columnNames[i + which * program->resultColumnCount];
      out += (cell->flags & CELL_TEXT) != 0 ? std::string(cell->text, cell->byteCount) : "NULL";
    }
    zorbel3VdbeDelete(program);
    parse.vdbe = nullptr;
    zorbel3ParserReset(&parse);
    return out;
  }

  // The EXPLAIN listing of `sql` as "opcode p1 p2 p3" lines.
  std::string listing(const char* sql) {
    ParseContext parse{};
    std::string error;
    Vdbe* program = compile(sql, &parse, &error);
    if (program == nullptr) return "error: " + error;
    std::string out;
    for (int i = 0; i < program->opCount; i++) {
      const VdbeOp& op = program->ops[i];
      out += std::to_string(i) + " " + azName[op.opcode] + " " + std::to_string(op.p1) + " " +
             std::to_string(op.p2) + " " + std::to_string(op.p3) + "\n";
    }
    zorbel3VdbeDelete(program);
    parse.vdbe = nullptr;
    zorbel3ParserReset(&parse);
    return out;
  }

  // The number of instructions of `sql` with opcode `opcode`.
  int countOpcode(const char* sql, int opcode) {
    ParseContext parse{};
    std::string error;
    Vdbe* program = compile(sql, &parse, &error);
    if (program == nullptr) return -1;
    int count = 0;
    for (int i = 0; i < program->opCount; i++) count += program->ops[i].opcode == opcode ? 1 : 0;
    zorbel3VdbeDelete(program);
    parse.vdbe = nullptr;
    zorbel3ParserReset(&parse);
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
