// The LIKE and GLOB matcher: a plain prefix pattern, and patterns with many
// wildcards over texts of growing length, which a backtracking matcher would
// take exponential time on; the cost here should grow with the text length
// times the number of wildcards. Also the calendar conversions of the date
// functions.
#include <benchmark/benchmark.h>

#include <string>

#include "zorbel3/func/func.h"
#include "zorbel3/func/func_int.h"

namespace {

void BM_LikePrefix(benchmark::State& state) {
  const std::string text = "customer_" + std::string(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorbel3_strlike("CUSTOMER%", text.c_str(), 0));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LikePrefix)->Arg(16)->Arg(4096);

// range(0): text length; range(1): wildcards in the pattern.
void BM_LikeManyWildcards(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  std::string pattern;
  for (int64_t i = 0; i < state.range(1); i++) pattern += "%a";
  pattern += "%b";
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorbel3_strlike(pattern.c_str(), text.c_str(), 0));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LikeManyWildcards)->Args({1000, 4})->Args({100000, 4})->Args({100000, 32});

void BM_GlobSetsAfterWildcards(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  const std::string pattern = "*a*a*a*[0-9]";
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorbel3_strglob(pattern.c_str(), text.c_str()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GlobSetsAfterWildcards)->Arg(1000)->Arg(100000);

void BM_JulianDayToDate(benchmark::State& state) {
  int64_t day = 2451545;
  for (auto _ : state) {
    zorbel::func::DateTime value{};
    value.julianMs = day * 86400000;
    value.validJD = 1;
    zorbel::func::dateComputeYMD(&value);
    benchmark::DoNotOptimize(value.day);
    day = day < 5373484 ? day + 1 : 0;
  }
}
BENCHMARK(BM_JulianDayToDate);

}  // namespace

BENCHMARK_MAIN();
