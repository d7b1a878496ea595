// Allocation costs: a lookaside slot against the counted heap path and the
// system allocator, for the small short-lived blocks of statement preparation.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"

namespace {

struct Connection {
  Connection(int slotSize, int count) : record(std::make_unique<zorbel3>()) {
    zorbel3LookasideInitDisabled(record.get());
    if (setupLookaside(record.get(), nullptr, slotSize, count) != ZORBEL_OK) std::abort();
  }
  ~Connection() { zorbel3LookasideEnd(record.get()); }
  std::unique_ptr<zorbel3> record;
};

void BM_LookasideAllocFree(benchmark::State& state) {
  if (zorbel3_initialize() != ZORBEL_OK) std::abort();
  Connection connection(1200, 100);
  for (auto _ : state) {
    void* block =
        zorbel3DbMallocRaw(connection.record.get(), static_cast<uint64_t>(state.range(0)));
    benchmark::DoNotOptimize(block);
    zorbel3DbFree(connection.record.get(), block);
  }
}
BENCHMARK(BM_LookasideAllocFree)->Arg(64)->Arg(512);

void BM_CountedHeapAllocFree(benchmark::State& state) {
  if (zorbel3_initialize() != ZORBEL_OK) std::abort();
  Connection connection(0, 0);  // lookaside disabled: every request goes to the heap
  for (auto _ : state) {
    void* block =
        zorbel3DbMallocRaw(connection.record.get(), static_cast<uint64_t>(state.range(0)));
    benchmark::DoNotOptimize(block);
    zorbel3DbFree(connection.record.get(), block);
  }
}
BENCHMARK(BM_CountedHeapAllocFree)->Arg(64)->Arg(512);

void BM_SystemMallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* block = std::malloc(static_cast<size_t>(state.range(0)));
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}
BENCHMARK(BM_SystemMallocFree)->Arg(64)->Arg(512);

// Many live blocks at once, as while a statement is being compiled.
void BM_LookasideBurst(benchmark::State& state) {
  if (zorbel3_initialize() != ZORBEL_OK) std::abort();
  Connection connection(static_cast<int>(state.range(0)) != 0 ? 1200 : 0, 100);
  void* blocks[64];
  for (auto _ : state) {
    for (void*& block : blocks) block = zorbel3DbMallocRaw(connection.record.get(), 96);
    for (void* block : blocks) zorbel3DbFree(connection.record.get(), block);
  }
}
BENCHMARK(BM_LookasideBurst)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
