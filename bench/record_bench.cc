// Record hot paths: building a record, reading one column of a wide record,
// and comparing records with search keys through the general routine and the
// integer and binary-text fast paths.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vm.h"

namespace {

struct Connection {
  Connection() : record(std::make_unique<zorbel3>()) {
    if (zorbel3_initialize() != ZORBEL_OK) std::abort();
    zorbel3LookasideInitDisabled(record.get());
    record->aLimit[ZORBEL_LIMIT_LENGTH] = 1000000000;
    record->encoding = ZORBEL_UTF8;
  }
  ~Connection() { zorbel3LookasideEnd(record.get()); }
  std::unique_ptr<zorbel3> record;
};

// `count` fields alternating integers and short texts.
std::vector<Mem> makeFields(zorbel3* db, int count) {
  std::vector<Mem> fields(count);
  for (int i = 0; i < count; i++) {
    zorbel3VdbeMemInit(&fields[i], db, CELL_NULL);
    if (i % 2 == 0) {
      zorbel3VdbeMemSetInt64(&fields[i], i * 1000);
    } else if (zorbel3VdbeMemSetStr(&fields[i], "some text", -1, ZORBEL_UTF8, ZORBEL_STATIC) !=
               ZORBEL_OK) {
      std::abort();
    }
  }
  return fields;
}

void BM_MakeRecord(benchmark::State& state) {
  Connection connection;
  auto fields = makeFields(connection.record.get(), static_cast<int>(state.range(0)));
  Mem record;
  zorbel3VdbeMemInit(&record, connection.record.get(), CELL_NULL);
  for (auto _ : state) {
    if (zorbel3VdbeMakeRecord(fields.data(), static_cast<int>(fields.size()), nullptr, 4,
                              &record) != ZORBEL_OK) {
      std::abort();
    }
    benchmark::DoNotOptimize(record.text);
  }
  zorbel3VdbeMemRelease(&record);
}
BENCHMARK(BM_MakeRecord)->Arg(4)->Arg(32);

void BM_RecordLastColumn(benchmark::State& state) {
  Connection connection;
  auto fields = makeFields(connection.record.get(), static_cast<int>(state.range(0)));
  Mem record;
  zorbel3VdbeMemInit(&record, connection.record.get(), CELL_NULL);
  if (zorbel3VdbeMakeRecord(fields.data(), static_cast<int>(fields.size()), nullptr, 4, &record) !=
      ZORBEL_OK) {
    std::abort();
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(record.text),
                                       static_cast<size_t>(record.byteCount));
  Mem cell;
  zorbel3VdbeMemInit(&cell, connection.record.get(), CELL_NULL);
  const auto last = static_cast<uint32_t>(state.range(0) - 1);
  for (auto _ : state) {
    if (zorbel3VdbeRecordColumn(bytes, last, ZORBEL_UTF8, &cell) != ZORBEL_OK) std::abort();
    benchmark::DoNotOptimize(cell.text);
  }
  zorbel3VdbeMemRelease(&record);
}
BENCHMARK(BM_RecordLastColumn)->Arg(4)->Arg(32);

// Compares a two-field index record (key, row id) with a key whose first field
// is an integer (first argument 0) or a text (1), through the general routine
// (second argument 0) or the chosen fast path (1); the third argument 1 makes
// the first fields differ, so that the first field decides.
void BM_RecordCompare(benchmark::State& state) {
  Connection connection;
  zorbel3* db = connection.record.get();
  const bool text = state.range(0) == 1;
  const bool fastPath = state.range(1) == 1;
  const bool differ = state.range(2) == 1;
  Mem fields[2];
  zorbel3VdbeMemInit(&fields[0], db, CELL_NULL);
  zorbel3VdbeMemInit(&fields[1], db, CELL_NULL);
  if (text) {
    if (zorbel3VdbeMemSetStr(&fields[0], "customer-000123", -1, ZORBEL_UTF8, ZORBEL_STATIC) !=
        ZORBEL_OK) {
      std::abort();
    }
  } else {
    zorbel3VdbeMemSetInt64(&fields[0], 123456);
  }
  zorbel3VdbeMemSetInt64(&fields[1], 42);
  Mem record;
  zorbel3VdbeMemInit(&record, db, CELL_NULL);
  if (zorbel3VdbeMakeRecord(fields, 2, nullptr, 4, &record) != ZORBEL_OK) std::abort();
  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db, 1, 1);
  UnpackedRecord* key = zorbel3VdbeAllocUnpackedRecord(keyInfo);
  if (key == nullptr) std::abort();
  zorbel3VdbeMemShallowCopy(&key->fields[0], &fields[0], CELL_STATIC);
  if (differ && text) key->fields[0].byteCount--;
  if (differ && !text) key->fields[0].value.intValue++;
  zorbel3VdbeMemSetInt64(&key->fields[1], 42);
  key->fieldCount = 2;
  RecordCompare compare = fastPath ? zorbel3VdbeFindCompare(key) : zorbel3VdbeRecordCompare;
  for (auto _ : state) {
    benchmark::DoNotOptimize(compare(record.byteCount, record.text, key));
  }
  zorbel3VdbeFreeUnpackedRecord(key);
  zorbel3KeyInfoUnref(keyInfo);
  zorbel3VdbeMemRelease(&record);
}
BENCHMARK(BM_RecordCompare)->ArgsProduct({{0, 1}, {0, 1}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
