// The external sorter on a million records of about 100 bytes, keyed by an
// integer or by a text, through a real connection (its default budget of
// 2 MiB, so about 50 runs in temporary files merged in two levels), with 0,
// 2 and 4 worker threads. Each iteration inserts every record, ends the load
// and reads every record back as SorterData does. Beside it, the floor:
// std::sort of the same keys in memory.
//
//   ./dev bench Sort
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "zorbel3/api/connection.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

namespace {

constexpr int kRecords = 1000000;

void check(int rc) {
  if (rc != ZORBEL_OK) std::abort();
}

std::string bigEndian(uint64_t value, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; i--) {
    out[static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return out;
}

// The records, built once: (key, 88-byte blob) with a random 64-bit integer
// key, or (key, 80-byte blob) with a random 12-letter text key; 100 bytes each.
struct Data {
  std::vector<std::string> records;
  std::vector<int64_t> integerKeys;
  std::vector<std::string> textKeys;
};

const Data& integerData() {
  static const Data* data = [] {
    auto* d = new Data;
    std::mt19937_64 rng(1);
    for (int i = 0; i < kRecords; i++) {
      const auto key = static_cast<int64_t>(rng());
      std::string record("\x04\x06\x81\x3C", 4);  // int64, blob of 88 bytes
      record += bigEndian(static_cast<uint64_t>(key), 8);
      for (int j = 0; j < 11; j++) record += bigEndian(rng(), 8);
      d->records.push_back(std::move(record));
      d->integerKeys.push_back(key);
    }
    return d;
  }();
  return *data;
}

const Data& textData() {
  static const Data* data = [] {
    auto* d = new Data;
    std::mt19937_64 rng(2);
    for (int i = 0; i < kRecords; i++) {
      std::string key;
      for (int j = 0; j < 12; j++) key += static_cast<char>('a' + rng() % 26);
      std::string record("\x04\x25\x81\x2C", 4);  // text of 12 bytes, blob of 80 bytes
      record += key;
      for (int j = 0; j < 10; j++) record += bigEndian(rng(), 8);
      d->records.push_back(std::move(record));
      d->textKeys.push_back(std::move(key));
    }
    return d;
  }();
  return *data;
}

void sortThroughSorter(benchmark::State& state, const Data& data) {
  zorbel3* db = nullptr;
  check(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr));
  zorbel3_limit(db, ZORBEL_LIMIT_WORKER_THREADS, static_cast<int>(state.range(0)));
  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db, 1, 1);
  Mem record;
  Mem row;
  zorbel3VdbeMemInit(&record, db, CELL_NULL);
  zorbel3VdbeMemInit(&row, db, CELL_NULL);
  for (auto _ : state) {
    VdbeSorter* sorter = nullptr;
    check(zorbel3VdbeSorterInit(db, 0, keyInfo, &sorter));
    for (const std::string& bytes : data.records) {
      check(zorbel3VdbeMemSetStr(&record, bytes.data(), static_cast<int>(bytes.size()), 0,
                                 ZORBEL_STATIC));
      check(zorbel3VdbeSorterWrite(sorter, &record));
    }
    bool atEnd = false;
    check(zorbel3VdbeSorterRewind(sorter, &atEnd));
    int64_t rows = 0;
    while (!atEnd) {
      check(zorbel3VdbeSorterRowkey(sorter, &row));
      rows++;
      check(zorbel3VdbeSorterNext(sorter, &atEnd));
    }
    if (rows != kRecords) std::abort();
    zorbel3VdbeSorterClose(db, sorter);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * int64_t{kRecords} * 100);
  zorbel3VdbeMemRelease(&record);
  zorbel3VdbeMemRelease(&row);
  zorbel3KeyInfoUnref(keyInfo);
  zorbel3_close(db);
}

void BM_SorterIntegerKey(benchmark::State& state) { sortThroughSorter(state, integerData()); }
void BM_SorterTextKey(benchmark::State& state) { sortThroughSorter(state, textData()); }

void BM_StdSortIntegerKeys(benchmark::State& state) {
  const Data& data = integerData();
  for (auto _ : state) {
    std::vector<int64_t> keys = data.integerKeys;
    std::sort(keys.begin(), keys.end());
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_StdSortTextKeys(benchmark::State& state) {
  const Data& data = textData();
  for (auto _ : state) {
    std::vector<std::string_view> keys(data.textKeys.begin(), data.textKeys.end());
    std::sort(keys.begin(), keys.end());
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

}  // namespace

BENCHMARK(BM_SorterIntegerKey)
    ->Arg(0)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SorterTextKey)->Arg(0)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdSortIntegerKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSortTextKeys)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
