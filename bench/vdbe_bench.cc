// Interpreter hot paths: a counting loop of arithmetic, comparison and jumps,
// and a loop calling a registered SQL function, each run to completion.
#include <benchmark/benchmark.h>

#include "zorbel3/api/connection.h"
#include "zorbel3/api/func.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

namespace {

// runLoop assembles a small program by hand, prepares it once and runs it in each iteration.
// Register 1 counts the turns down, register 2 carries the running value and register 3 holds the
// constant 3. The two benchmarks differ only in the loop body: three arithmetic instructions, or a
// call to addOne through its registered name.
void addOne(zorbel3_context* context, int, zorbel3_value** argv) {
  zorbel3_result_int64(context, zorbel3_value_int64(argv[0]) + 1);
}

// r1 counts down from `turns`; the body runs `body` (arithmetic or a call).
void runLoop(benchmark::State& state, bool callFunction) {
  zorbel3* db = nullptr;
  if (zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  if (zorbel3_create_function(db, "add_one", 1, ZORBEL_UTF8, nullptr, addOne, nullptr, nullptr) !=
      0) {
    state.SkipWithError("registration failed");
    return;
  }
  Funcdef* function = zorbel3FindFunction(db, "add_one", 1, ZORBEL_UTF8, false);
  const int turns = static_cast<int>(state.range(0));
  VdbeBuilder builder{};
  builder.db = db;
  builder.memCount = 8;
  Vdbe* v = zorbel3VdbeCreate(&builder);
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, turns, 1);
  zorbel3VdbeAddOp2(v, OP_Integer, 0, 2);
  zorbel3VdbeAddOp2(v, OP_Integer, 3, 3);
  int top = zorbel3VdbeCurrentAddr(v);
  if (callFunction) {
    // Register 2 is both argument and result, so each call increments the previous value.
    zorbel3VdbeAddOp4(v, OP_Function0, 0, 2, 2, reinterpret_cast<char*>(function), P4_FUNCTION);
    zorbel3VdbeChangeP5(v, 1);
  } else {
    // The remainder keeps register 2 from growing: starting at 0, it becomes 0 * 3 + 3 = 3, then 3
    // % 3 = 0.
    zorbel3VdbeAddOp3(v, OP_Multiply, 3, 2, 4);
    zorbel3VdbeAddOp3(v, OP_Add, 3, 4, 2);
    zorbel3VdbeAddOp3(v, OP_Remainder, 3, 2, 2);
  }
  zorbel3VdbeAddOp2(v, OP_AddImm, 1, -1);
  // The count drops before this test, so turns must be at least 1; starting from 0 it would
  // already be -1 here and the loop would go on.
  zorbel3VdbeAddOp3(v, OP_If, 1, top, 0);
  zorbel3VdbeAddOp0(v, OP_Halt);
  zorbel3VdbeMakeReady(v, &builder);
  for (auto _ : state) {
    int rc = zorbel3VdbeRun(v);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations() * turns);
  zorbel3VdbeDelete(v);
  zorbel3_close(db);
}

void BM_ArithmeticLoop(benchmark::State& state) { runLoop(state, false); }
void BM_FunctionCallLoop(benchmark::State& state) { runLoop(state, true); }

BENCHMARK(BM_ArithmeticLoop)->Arg(10000);
BENCHMARK(BM_FunctionCallLoop)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
