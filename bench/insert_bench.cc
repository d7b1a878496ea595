// Data changes through SQL against the B-tree they end in, on in-memory
// databases of 4096-byte pages, a million rows per run:
//   BtreeAppend           the B-tree alone appending 100-byte records in rowid
//                         order (the floor a prepared INSERT is measured
//                         against);
//   InsertNewRowid        INSERT INTO t(b, c) VALUES(?, ?) in one transaction,
//                         the rowid chosen by the insert (an append), bound,
//                         stepped and reset per row;
//   InsertNewRowidTransient  the same with the text bound ZORBEL_TRANSIENT
//                         (copied at each bind, as most callers bind);
//   InsertAscendingRowid  INSERT INTO t VALUES(?, ?, ?) with rowids in order:
//                         the uniqueness seek, whose position the write reuses;
//   InsertWithIndex       the same with an index on a column of random values;
//   InsertSelectTransfer  INSERT INTO u SELECT * FROM t into an empty compatible
//                         table (records copied whole) and, for comparison,
//   InsertSelectRows      the same into a table whose affinity differs (row by
//                         row);
//   UpdateAll, DeleteWhere, DeleteAll  every row changed, deleted one by one,
//                         and all at once.
// The rows are 100 bytes of payload in both the B-tree and the SQL tables.
// BtreeAppendFile and InsertNewRowidFile are the first two on a database file
// in TMPDIR (else /tmp) in the default rollback-journal mode, each ending
// with its durable commit: the floor and the prepared loop as a bulk load
// pays them. Run: ./dev bench Insert (or ./build/release/bench/bench_insert).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "zorbel3/btree/btree.h"
#include "zorbel3/core/core.h"
#include "zorbel3/zorbel3.h"

namespace {

constexpr int kRows = 1000000;
// The text of each row: with the integer and the record header the payload
// is 100 bytes, as in the B-tree run.
const std::string kText(92, 'x');

void check(int rc) {
  if (rc != ZORBEL_OK && rc != ZORBEL_DONE && rc != ZORBEL_ROW) std::abort();
}

zorbel3* openMemory() {
  zorbel3* db = nullptr;
  check(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr));
  check(zorbel3_exec(db, "PRAGMA page_size = 4096", nullptr, nullptr, nullptr));
  return db;
}

void exec(zorbel3* db, const char* sql) { check(zorbel3_exec(db, sql, nullptr, nullptr, nullptr)); }

// A fresh database file in a temporary directory: its path, and the files
// a run leaves removed.
class TempDatabase {
 public:
  TempDatabase() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/zorbel_insertbench_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) std::abort();
    dir_ = buffer.data();
    path_ = dir_ + "/bench.db";
  }
  ~TempDatabase() {
    clear();
    rmdir(dir_.c_str());
  }
  void clear() {
    unlink(path_.c_str());
    unlink((path_ + "-journal").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Fills t(a INTEGER PRIMARY KEY, b, c) with kRows rows through one prepared
// statement in one transaction; `explicitRowid` binds the rowid too, and
// `copyText` binds the text ZORBEL_TRANSIENT.
void fill(zorbel3* db, bool explicitRowid, std::mt19937_64* random, bool copyText = false) {
  zorbel3_stmt* stmt = nullptr;
  check(zorbel3_prepare_v2(
      db, explicitRowid ? "INSERT INTO t VALUES(?, ?, ?)" : "INSERT INTO t(b, c) VALUES(?, ?)", -1,
      &stmt, nullptr));
  exec(db, "BEGIN");
  for (int i = 1; i <= kRows; i++) {
    int column = 1;
    if (explicitRowid) zorbel3_bind_int64(stmt, column++, i);
    const int64_t b = random != nullptr ? static_cast<int64_t>((*random)() % 1000000) : i;
    zorbel3_bind_int64(stmt, column++, b);
    zorbel3_bind_text(stmt, column, kText.data(), static_cast<int>(kText.size()),
                      copyText ? ZORBEL_TRANSIENT : ZORBEL_STATIC);
    if (zorbel3_step(stmt) != ZORBEL_DONE) std::abort();
    check(zorbel3_reset(stmt));
  }
  exec(db, "COMMIT");
  check(zorbel3_finalize(stmt));
}

// The B-tree alone appending kRows rows in one transaction, on an in-memory
// database or, with `file`, on a database file (the commit included).
void btreeAppendRun(benchmark::State& state, TempDatabase* file) {
  const std::vector<uint8_t> data(100, 0x5A);
  for (auto _ : state) {
    state.PauseTiming();
    zorbel3* db = nullptr;
    check(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr));
    Btree* bt = nullptr;
    // The name is followed by an empty list of parameters (a second NUL).
    std::string name = file != nullptr ? file->path() : std::string(":memory:");
    name.push_back('\0');
    check(zorbel3BtreeOpen(zorbel3_vfs_find(nullptr), name.c_str(), db, &bt, 0,
                           ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB));
    check(zorbel3BtreeSetPageSize(bt, 4096, 0, false));
    check(zorbel3BtreeBeginTrans(bt, 1));
    uint32_t root = 0;
    check(zorbel3BtreeCreateTable(bt, &root, BTREE_INTKEY));
    std::vector<uint64_t> cursorMemory(static_cast<size_t>(zorbel3BtreeCursorSize()) / 8 + 1);
    auto* cursor = reinterpret_cast<BtreeCursor*>(cursorMemory.data());
    zorbel3BtreeCursorZero(cursor);
    check(zorbel3BtreeCursor(bt, root, BTREE_WRCSR, nullptr, cursor));
    state.ResumeTiming();
    for (int64_t i = 1; i <= kRows; i++) {
      InsertPayload payload{};
      payload.keyBytes = i;
      payload.data = data.data();
      payload.dataBytes = static_cast<int>(data.size());
      check(zorbel3BtreeInsert(cursor, &payload, 0, 0));
    }
    check(zorbel3BtreeCommit(bt));
    state.PauseTiming();
    zorbel3BtreeCloseCursor(cursor);
    check(zorbel3BtreeClose(bt));
    check(zorbel3_close(db));
    if (file != nullptr) file->clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BtreeAppend(benchmark::State& state) { btreeAppendRun(state, nullptr); }
BENCHMARK(BM_BtreeAppend)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BtreeAppendFile(benchmark::State& state) {
  TempDatabase file;
  btreeAppendRun(state, &file);
}
BENCHMARK(BM_BtreeAppendFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// The prepared loop over `schema`, on an in-memory database or, with
// `file`, on a database file (the COMMIT included).
void insertRun(benchmark::State& state, const char* schema, bool explicitRowid, bool randomB,
               bool copyText = false, TempDatabase* file = nullptr) {
  std::mt19937_64 random(42);
  for (auto _ : state) {
    state.PauseTiming();
    zorbel3* db = nullptr;
    if (file != nullptr) {
      check(zorbel3_open_v2(file->path().c_str(), &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE,
                            nullptr));
      exec(db, "PRAGMA page_size = 4096");
    } else {
      db = openMemory();
    }
    exec(db, schema);
    state.ResumeTiming();
    fill(db, explicitRowid, randomB ? &random : nullptr, copyText);
    state.PauseTiming();
    check(zorbel3_close(db));
    if (file != nullptr) file->clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_InsertNewRowid(benchmark::State& state) {
  insertRun(state, "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)", false, false);
}
BENCHMARK(BM_InsertNewRowid)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InsertNewRowidTransient(benchmark::State& state) {
  insertRun(state, "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)", false, false, true);
}
BENCHMARK(BM_InsertNewRowidTransient)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InsertNewRowidFile(benchmark::State& state) {
  TempDatabase file;
  insertRun(state, "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)", false, false, false, &file);
}
BENCHMARK(BM_InsertNewRowidFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InsertAscendingRowid(benchmark::State& state) {
  insertRun(state, "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)", true, false);
}
BENCHMARK(BM_InsertAscendingRowid)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InsertWithIndex(benchmark::State& state) {
  insertRun(state, "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c); CREATE INDEX tb ON t(b)", true,
            true);
}
BENCHMARK(BM_InsertWithIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

// Runs `sql` over a freshly filled t (untimed), `kRows` rows handled.
void statementOverFilledTable(benchmark::State& state, const char* schema, const char* sql) {
  for (auto _ : state) {
    state.PauseTiming();
    zorbel3* db = openMemory();
    exec(db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)");
    exec(db, schema);
    fill(db, false, nullptr);
    state.ResumeTiming();
    exec(db, sql);
    state.PauseTiming();
    if (zorbel3_changes(db) != kRows) std::abort();
    check(zorbel3_close(db));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_InsertSelectTransfer(benchmark::State& state) {
  statementOverFilledTable(state, "CREATE TABLE u(a INTEGER PRIMARY KEY, b, c)",
                           "INSERT INTO u SELECT * FROM t");
}
BENCHMARK(BM_InsertSelectTransfer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InsertSelectRows(benchmark::State& state) {
  statementOverFilledTable(state, "CREATE TABLE u(a INTEGER PRIMARY KEY, b INTEGER, c)",
                           "INSERT INTO u SELECT * FROM t");
}
BENCHMARK(BM_InsertSelectRows)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UpdateAll(benchmark::State& state) {
  statementOverFilledTable(state, "SELECT 1", "UPDATE t SET b = b + 1");
}
BENCHMARK(BM_UpdateAll)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DeleteWhere(benchmark::State& state) {
  statementOverFilledTable(state, "SELECT 1", "DELETE FROM t WHERE b > 0");
}
BENCHMARK(BM_DeleteWhere)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DeleteAll(benchmark::State& state) {
  statementOverFilledTable(state, "SELECT 1", "DELETE FROM t");
}
BENCHMARK(BM_DeleteAll)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
