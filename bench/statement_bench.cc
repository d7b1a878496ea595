// The floor under every statement: prepare + step + finalize of a constant
// SELECT, and reset + bind + step of a prepared one.
//
// The Real variants compile through the SELECT compiler and report an error
// until it exists. The StandIn variants use the stand-in SELECT compiler of
// the tests (test/support/fake_select), so that everything but the query
// compiler itself (tokenizing, parsing, the parse context, finishing and
// making the program ready, the statement lifecycle, halting) is measured
// already.
#include <benchmark/benchmark.h>

#include <memory>

#include "test/support/fake_select.h"
#include "zorbel3/zorbel3.h"

namespace {

struct Connection {
  Connection() { open = zorbel3_open(":memory:", &db) == ZORBEL_OK; }
  ~Connection() { zorbel3_close_v2(db); }
  zorbel3* db = nullptr;
  bool open = false;
};

void prepareStepFinalize(benchmark::State& state, bool standIn) {
  std::unique_ptr<zorbel::test::FakeSelect> fake;
  if (standIn) fake = std::make_unique<zorbel::test::FakeSelect>();
  Connection connection;
  if (!connection.open) return state.SkipWithError("open failed");
  for (auto _ : state) {
    zorbel3_stmt* stmt = nullptr;
    if (zorbel3_prepare_v2(connection.db, "SELECT 1", -1, &stmt, nullptr) != ZORBEL_OK) {
      return state.SkipWithError(zorbel3_errmsg(connection.db));
    }
    if (zorbel3_step(stmt) != ZORBEL_ROW) return state.SkipWithError("no row");
    benchmark::DoNotOptimize(zorbel3_column_int(stmt, 0));
    zorbel3_finalize(stmt);
  }
}

void resetBindStep(benchmark::State& state, bool standIn) {
  std::unique_ptr<zorbel::test::FakeSelect> fake;
  if (standIn) fake = std::make_unique<zorbel::test::FakeSelect>();
  Connection connection;
  if (!connection.open) return state.SkipWithError("open failed");
  zorbel3_stmt* stmt = nullptr;
  if (zorbel3_prepare_v2(connection.db, "SELECT ?1", -1, &stmt, nullptr) != ZORBEL_OK) {
    return state.SkipWithError(zorbel3_errmsg(connection.db));
  }
  int value = 0;
  for (auto _ : state) {
    zorbel3_reset(stmt);
    zorbel3_bind_int(stmt, 1, ++value);
    if (zorbel3_step(stmt) != ZORBEL_ROW) {
      zorbel3_finalize(stmt);
      return state.SkipWithError("no row");
    }
    benchmark::DoNotOptimize(zorbel3_column_int(stmt, 0));
  }
  zorbel3_finalize(stmt);
}

void BM_PrepareStepFinalize_Real(benchmark::State& state) { prepareStepFinalize(state, false); }
void BM_PrepareStepFinalize_StandIn(benchmark::State& state) { prepareStepFinalize(state, true); }
void BM_ResetBindStep_Real(benchmark::State& state) { resetBindStep(state, false); }
void BM_ResetBindStep_StandIn(benchmark::State& state) { resetBindStep(state, true); }

BENCHMARK(BM_PrepareStepFinalize_Real);
BENCHMARK(BM_PrepareStepFinalize_StandIn);
BENCHMARK(BM_ResetBindStep_Real);
BENCHMARK(BM_ResetBindStep_StandIn);

}  // namespace

BENCHMARK_MAIN();
