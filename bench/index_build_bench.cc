// Building an index over a million rows: CREATE INDEX on a table of 1,000,000
// rows (rowid, a pseudo-random 64-bit integer, a 16-byte text, 4 KiB pages,
// the default 2 MiB cache) keyed by the integer, by the text, and UNIQUE.
// CREATE INDEX reads the table in rowid order, sorts the keys through the
// external sorter and appends them to the new B-tree in key order, so every
// page is written once and full. Beside it, for scale, the same keys
// inserted one by one in table order (random places) into an index B-tree
// through the B-tree layer, which is what an index build must not do.
// Counters: rows per second and the pages of the index built (random inserts
// leave pages part empty, so they also make the larger index).
//
//   ./dev bench IndexBuild
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

namespace {

constexpr int kRows = 1000000;

void check(int rc, zorbel3* db) {
  if (rc != ZORBEL_OK) {
    std::fprintf(stderr, "bench: %d %s\n", rc, db != nullptr ? zorbel3_errmsg(db) : "");
    std::abort();
  }
}

void exec(zorbel3* db, const std::string& sql) {
  check(zorbel3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
}

// The database with the million-row table, made once per process in a
// temporary directory.
const std::string& databasePath() {
  static const std::string* path = [] {
    auto* p = new std::string(
        (std::filesystem::temp_directory_path() / "zorbel-index-build-bench.db").string());
    std::filesystem::remove(*p);
    std::filesystem::remove(*p + "-journal");
    zorbel3* db = nullptr;
    check(zorbel3_open(p->c_str(), &db), db);
    exec(db,
         "CREATE TABLE t AS WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
         "WHERE n < " +
             std::to_string(kRows) +
             ") SELECT n AS id, (n * 2654435761) % 4294967311 * 2147483647 AS k, "
             "printf('%08x%08x', (n * 40503) % 65521, n) AS s FROM c");
    check(zorbel3_close(db), nullptr);
    return p;
  }();
  return *path;
}

// Entries and pages of index `name`, from the B-tree.
void measureIndex(zorbel3* db, const char* name, uint64_t* entries, uint32_t* pages) {
  Index* index = zorbel3FindIndex(db, name, "main");
  if (index == nullptr) std::abort();
  Btree* btree = db->dbs[0].btree;
  zorbel3BtreeEnter(btree);
  check(zorbel3BtreeBeginTrans(btree, 0), db);
  auto root = static_cast<uint32_t>(index->rootPage);
  BtreeCheckStats stats{};
  check(zorbel3BtreeCheckTrees(btree, &root, 1, nullptr, false, &stats), db);
  check(zorbel3BtreeCommit(btree), db);
  zorbel3BtreeLeave(btree);
  *entries = stats.entries;
  *pages = stats.pagesInTrees + stats.overflowPages;
}

void runCreateIndex(benchmark::State& state, const char* createSql) {
  zorbel3* db = nullptr;
  check(zorbel3_open(databasePath().c_str(), &db), db);
  uint32_t pages = 0;
  for (auto _ : state) {
    exec(db, createSql);
    state.PauseTiming();
    uint64_t entries = 0;
    measureIndex(db, "i", &entries, &pages);
    if (entries != static_cast<uint64_t>(kRows)) {
      std::fprintf(stderr, "bench: the index has %llu entries\n",
                   static_cast<unsigned long long>(entries));
      std::abort();
    }
    exec(db, "DROP INDEX i");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["index_pages"] = pages;
  check(zorbel3_close(db), nullptr);
}

void BM_IndexBuildInteger(benchmark::State& state) {
  runCreateIndex(state, "CREATE INDEX i ON t(k)");
}
BENCHMARK(BM_IndexBuildInteger)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IndexBuildText(benchmark::State& state) { runCreateIndex(state, "CREATE INDEX i ON t(s)"); }
BENCHMARK(BM_IndexBuildText)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IndexBuildUnique(benchmark::State& state) {
  runCreateIndex(state, "CREATE UNIQUE INDEX i ON t(k, id)");
}
BENCHMARK(BM_IndexBuildUnique)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same keys (k, rowid) inserted in table order, each where it belongs,
// into a new index B-tree in one transaction.
void BM_IndexBuildRandomInserts(benchmark::State& state) {
  zorbel3* db = nullptr;
  check(zorbel3_open(databasePath().c_str(), &db), db);
  // The keys, read once through SQL in table order.
  std::vector<std::pair<int64_t, int64_t>> keys;
  keys.reserve(kRows);
  zorbel3_stmt* stmt = nullptr;
  check(zorbel3_prepare_v2(db, "SELECT k, rowid FROM t", -1, &stmt, nullptr), db);
  while (zorbel3_step(stmt) == ZORBEL_ROW) {
    keys.emplace_back(zorbel3_column_int64(stmt, 0), zorbel3_column_int64(stmt, 1));
  }
  check(zorbel3_finalize(stmt), db);
  Btree* btree = db->dbs[0].btree;
  KeyInfo* keyInfo = zorbel3KeyInfoAlloc(db, 2, 0);
  std::vector<char> cursorBytes(static_cast<size_t>(zorbel3BtreeCursorSize()));
  auto* cursor = reinterpret_cast<BtreeCursor*>(cursorBytes.data());
  uint32_t pages = 0;
  for (auto _ : state) {
    zorbel3BtreeEnter(btree);
    check(zorbel3BtreeBeginTrans(btree, 1), db);
    uint32_t root = 0;
    check(zorbel3BtreeCreateTable(btree, &root, BTREE_BLOBKEY), db);
    zorbel3BtreeCursorZero(cursor);
    check(zorbel3BtreeCursor(btree, root, BTREE_WRCSR, keyInfo, cursor), db);
    Mem fields[2];
    Mem record;
    for (Mem& field : fields) zorbel3VdbeMemInit(&field, db, CELL_NULL);
    zorbel3VdbeMemInit(&record, db, CELL_NULL);
    for (const auto& [key, rowid] : keys) {
      zorbel3VdbeMemSetInt64(&fields[0], key);
      zorbel3VdbeMemSetInt64(&fields[1], rowid);
      check(zorbel3VdbeMakeRecord(fields, 2, nullptr, 4, &record), db);
      InsertPayload payload{};
      payload.key = record.text;
      payload.keyBytes = record.byteCount;
      payload.unpackedFields = fields;
      payload.unpackedCount = 2;
      check(zorbel3BtreeInsert(cursor, &payload, 0, 0), db);
    }
    zorbel3VdbeMemRelease(&record);
    zorbel3BtreeCloseCursor(cursor);
    state.PauseTiming();
    BtreeCheckStats stats{};
    check(zorbel3BtreeCheckTrees(btree, &root, 1, nullptr, false, &stats), db);
    pages = stats.pagesInTrees;
    // Undone: the next iteration starts from the same file.
    check(zorbel3BtreeRollback(btree, ZORBEL_OK, false), db);
    zorbel3BtreeLeave(btree);
    state.ResumeTiming();
  }
  zorbel3KeyInfoUnref(keyInfo);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["index_pages"] = pages;
  check(zorbel3_close(db), nullptr);
}
BENCHMARK(BM_IndexBuildRandomInserts)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
