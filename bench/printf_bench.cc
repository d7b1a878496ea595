// Hot paths of the formatting engine: short results built in the stack buffer,
// the number renderings the value cells use ("%lld", "%!.15g"), SQL quoting and
// long texts that grow through the heap.
#include <benchmark/benchmark.h>

#include <string>

#include "zorbel3/core/core.h"

namespace {

// Each benchmark repeats one core routine: formatting into a stack buffer or heap text, reading a
// number, or finding a hash key. Heap results are freed within the iteration, so their cost
// includes the release.
void BM_ShortInteger(benchmark::State& state) {
  char buf[32];
  int64_t value = 1234567890123LL;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorbel3_snprintf(sizeof(buf), buf, "%lld", value++));
  }
}
BENCHMARK(BM_ShortInteger);

void BM_RealAsText(benchmark::State& state) {
  char buf[32];
  double value = 3.141592653589793;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorbel3_snprintf(sizeof(buf), buf, "%!.15g", value));
    // Nudges the value so that the digits change between calls, from 3.14159265 to about
    // 3.14159297 after the first.
    value *= 1.0000001;
  }
}
BENCHMARK(BM_RealAsText);

void BM_MprintfQuoted(benchmark::State& state) {
  for (auto _ : state) {
    char* text = zorbel3_mprintf("INSERT INTO %Q VALUES(%d,%Q);", "table", 42, "it's a value");
    benchmark::DoNotOptimize(text);
    zorbel3_free(text);
  }
}
BENCHMARK(BM_MprintfQuoted);

void BM_LongText(benchmark::State& state) {
  const std::string chunk(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    char* text =
        zorbel3_mprintf("%s%s%s%s", chunk.c_str(), chunk.c_str(), chunk.c_str(), chunk.c_str());
    benchmark::DoNotOptimize(text);
    zorbel3_free(text);
  }
  // The chunk is written four times, so an argument of 16 counts as 64 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_LongText)->Arg(16)->Arg(1024)->Arg(65536);

void BM_AtoF(benchmark::State& state) {
  const char text[] = "12345.678901e-3";
  double value = 0;
  for (auto _ : state) {
    // The length leaves out the terminating NUL: 15 characters of a 16-byte array.
    benchmark::DoNotOptimize(zorbel3AtoF(text, &value, sizeof(text) - 1, 1));
  }
}
BENCHMARK(BM_AtoF);

void BM_HashFind(benchmark::State& state) {
  Hash hash;
  zorbel3HashInit(&hash);
  // A fixed array, so the key texts and element addresses handed to the table stay valid while it
  // is in use.
  std::string keys[100];
  for (int i = 0; i < 100; i++) {
    keys[i] = "table_" + std::to_string(i);
    benchmark::DoNotOptimize(zorbel3HashInsert(&hash, keys[i].c_str(), &keys[i]));
  }
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorbel3HashFind(&hash, keys[i].c_str()));
    i = (i + 1) % 100;
  }
  zorbel3HashClear(&hash);
}
BENCHMARK(BM_HashFind);

}  // namespace

BENCHMARK_MAIN();
