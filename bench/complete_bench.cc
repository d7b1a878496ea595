// Throughput of the statement-completeness test, which the shell runs on every
// line that may end a statement.
#include <benchmark/benchmark.h>

#include <string>

#include "zorbel3/zorbel3.h"

namespace {

// Times zorbel3_complete on SQL text built once before the loop, so string building is not
// measured. Both inputs hide semicolons inside quoted text, where they do not end a statement.
void BM_CompleteLongStatement(benchmark::State& state) {
  std::string sql = "INSERT INTO t VALUES";
  for (int i = 0; i < state.range(0); i++) sql += "(1, 'text; with semicolon', \"x\"),";
  sql += "(0);";
  for (auto _ : state) benchmark::DoNotOptimize(zorbel3_complete(sql.c_str()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sql.size());
}
BENCHMARK(BM_CompleteLongStatement)->Arg(10)->Arg(10000);

void BM_CompleteTrigger(benchmark::State& state) {
  std::string sql = "CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN ";
  // The literal contains both the word end and a semicolon, imitating the trigger's real ending.
  for (int i = 0; i < 100; i++) sql += "UPDATE t SET a = a + 1 WHERE b = 'end;'; ";
  sql += "END;";
  for (auto _ : state) benchmark::DoNotOptimize(zorbel3_complete(sql.c_str()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sql.size());
}
BENCHMARK(BM_CompleteTrigger);

}  // namespace

BENCHMARK_MAIN();
