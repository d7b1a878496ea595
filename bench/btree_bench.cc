// B-tree hot paths over an in-memory database of 4096-byte pages: appending
// rows in row-id order (the quick-append path), inserting in random order
// (redistribution), point lookups by row id, a full forward scan, and index
// inserts and seeks on short text keys compared in place.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/vm/vm.h"

namespace {

// Each benchmark works on a Database, which holds an in-memory B-tree inside one open write
// transaction and a single write cursor. openTable must come first, because it creates the tree
// and points the cursor at it; inserts, lookups and scans then all go through that cursor. The
// insert benchmarks start each iteration from an empty database built while timing is paused,
// whereas lookups and the scan fill one tree up front and then just read it. Result codes pass
// through check, which aborts, so a failing call cannot be timed as a fast one.
void check(int rc) {
  if (rc != ZORBEL_OK) std::abort();
}

// Owns everything it points to and releases it in the destructor, so an instance must not be
// copied.
struct Database {
  Database() {
    check(zorbel3_initialize());
    check(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr));
    check(zorbel3BtreeOpen(zorbel3_vfs_find(nullptr), ":memory:\0", db, &bt, 0,
                           ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB));
    check(zorbel3BtreeSetPageSize(bt, 4096, 0, false));
    check(zorbel3BtreeBeginTrans(bt, 1));
    keyInfo = zorbel3KeyInfoAlloc(db, 1, 1);
    // The cursor's size is known only at run time, hence the raw buffer. Its uint64_t elements
    // give 8-byte alignment, and resize fills it with zeros, which matters because openTable
    // closes the cursor before it has ever been opened.
    cursorMemory.resize(static_cast<size_t>(zorbel3BtreeCursorSize()));
    cursor = reinterpret_cast<BtreeCursor*>(cursorMemory.data());
  }
  // Teardown runs from user to provider: the cursor goes before the tree it walks, the key info
  // after the cursor that was given it, and the connection last.
  ~Database() {
    zorbel3BtreeCloseCursor(cursor);
    check(zorbel3BtreeCommit(bt));
    check(zorbel3BtreeClose(bt));
    zorbel3KeyInfoUnref(keyInfo);
    check(zorbel3_close(db));
  }
  // The cursor is closed first because its memory is reused for the new one. An index tree orders
  // its entries through keyInfo; a table tree is keyed by integer and gets none.
  void openTable(bool index) {
    zorbel3BtreeCloseCursor(cursor);
    check(zorbel3BtreeCreateTable(bt, &root, index ? BTREE_BLOBKEY : BTREE_INTKEY));
    check(zorbel3BtreeCursor(bt, root, BTREE_WRCSR, index ? keyInfo : nullptr, cursor));
  }
  // For a table row the integer key travels in keyBytes and the key pointer stays null. Index
  // entries use the same struct differently: there keyBytes is the length of the key.
  void insert(int64_t rowid, const std::vector<uint8_t>& data) {
    InsertPayload payload{};
    payload.keyBytes = rowid;
    payload.data = data.data();
    payload.dataBytes = static_cast<int>(data.size());
    check(zorbel3BtreeInsert(cursor, &payload, 0, 0));
  }
  zorbel3* db = nullptr;
  Btree* bt = nullptr;
  KeyInfo* keyInfo = nullptr;
  uint32_t root = 0;
  std::vector<uint64_t> cursorMemory;
  BtreeCursor* cursor = nullptr;
};

std::vector<uint8_t> row(size_t size) { return std::vector<uint8_t>(size, 0x5A); }

// Builds a one-column record: a header size of 2, the type code for text, then the characters. A
// 5-character text gets code 5 * 2 + 13 = 23. The code must fit in one byte of the header, which
// holds up to 57 characters (code 127); the longest key made below has 17.
std::vector<uint8_t> textRecord(const std::string& text) {
  std::vector<uint8_t> record{2, static_cast<uint8_t>(text.size() * 2 + 13)};
  record.insert(record.end(), text.begin(), text.end());
  return record;
}

void BM_AppendRows(benchmark::State& state) {
  const auto data = row(100);
  for (auto _ : state) {
    state.PauseTiming();
    Database database;
    database.openTable(false);
    state.ResumeTiming();
    for (int64_t i = 1; i <= state.range(0); i++) database.insert(i, data);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendRows)->Arg(10000);

void BM_RandomInserts(benchmark::State& state) {
  const auto data = row(100);
  std::vector<int64_t> keys(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < keys.size(); i++) keys[i] = static_cast<int64_t>(i) + 1;
  // The keys are a permutation of 1 to n, so no insert meets an existing row. The fixed seed
  // repeats the same order on each run.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  for (auto _ : state) {
    state.PauseTiming();
    Database database;
    database.openTable(false);
    state.ResumeTiming();
    for (int64_t key : keys) database.insert(key, data);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RandomInserts)->Arg(10000);

void BM_PointLookups(benchmark::State& state) {
  Database database;
  database.openTable(false);
  const auto data = row(100);
  const int64_t rows = state.range(0);
  for (int64_t i = 1; i <= rows; i++) database.insert(i, data);
  std::mt19937 rng(3);
  for (auto _ : state) {
    int result = 0;
    // The remainder lies between 0 and rows - 1, so adding 1 picks a row id that exists. The row
    // count must not be zero.
    const int64_t key = static_cast<int64_t>(rng() % static_cast<uint32_t>(rows)) + 1;
    check(zorbel3BtreeMovetoUnpacked(database.cursor, nullptr, key, 0, &result));
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointLookups)->Arg(100000);

void BM_Scan(benchmark::State& state) {
  Database database;
  database.openTable(false);
  const auto data = row(100);
  for (int64_t i = 1; i <= state.range(0); i++) database.insert(i, data);
  for (auto _ : state) {
    int atEnd = 0;
    check(zorbel3BtreeMoveFirst(database.cursor, &atEnd));
    int64_t sum = 0;
    while (!atEnd) {
      sum += zorbel3BtreeRowKey(database.cursor);
      check(zorbel3BtreeNext(database.cursor, &atEnd));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Scan)->Arg(100000);

void BM_IndexInsertAndSeek(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> records;
  std::mt19937 rng(5);
  for (int i = 0; i < state.range(0); i++) {
    records.push_back(textRecord("key" + std::to_string(rng()) + std::to_string(i)));
  }
  for (auto _ : state) {
    state.PauseTiming();
    Database database;
    database.openTable(true);
    state.ResumeTiming();
    for (const auto& record : records) {
      InsertPayload payload{};
      payload.key = record.data();
      payload.keyBytes = static_cast<int64_t>(record.size());
      check(zorbel3BtreeInsert(database.cursor, &payload, 0, 0));
    }
    UnpackedRecord* key = zorbel3VdbeAllocUnpackedRecord(database.keyInfo);
    for (const auto& record : records) {
      zorbel3VdbeRecordUnpack(database.keyInfo, {record.data(), record.size()}, key);
      int result = 0;
      check(zorbel3BtreeMovetoUnpacked(database.cursor, key, 0, 0, &result));
      // A result of 0 means an exact match. Each record was inserted just above, so anything else
      // is a wrong answer and stops the run.
      if (result != 0) std::abort();
    }
    zorbel3VdbeFreeUnpackedRecord(key);
  }
  // Each record counts twice, once for its insert and once for its seek: 10000 records make 20000
  // items.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_IndexInsertAndSeek)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
