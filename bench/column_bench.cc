// The scan loop of every query: Rewind, Column for some columns of each row,
// Next, over a table of 100,000 rows of six columns (integers, a real, short
// texts and a blob) in an in-memory database. Reports nanoseconds per row for
// one column, three columns, all six, and the last column alone (the header
// parsed to its end).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

namespace {

constexpr int kRows = 100000;
constexpr int kColumns = 6;

// A program built and made ready on `db`, deleted with the object.
class Program {
 public:
  Program(zorbel3* db, int registers, int cursors) {
    builder_.db = db;
    builder_.memCount = registers;
    builder_.cursorCount = cursors;
    vdbe_ = zorbel3VdbeCreate(&builder_);
  }
  ~Program() {
    zorbel3VdbeBuilderClear(&builder_);
    zorbel3VdbeDelete(vdbe_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  Vdbe* get() { return vdbe_; }
  void ready() { zorbel3VdbeMakeReady(vdbe_, &builder_); }

 private:
  VdbeBuilder builder_{};
  Vdbe* vdbe_ = nullptr;
};

// The shared table: created once for every benchmark of the process.
struct Fixture {
  zorbel3* db = nullptr;
  uint32_t root = 0;
  bool ok = false;

  Fixture() {
    if (zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr) !=
        ZORBEL_OK) {
      return;
    }
    Program create(db, 4, 0);
    Vdbe* v = create.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
    zorbel3VdbeAddOp2(v, OP_CreateTable, 0, 1);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 1, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    create.ready();
    if (zorbel3VdbeRun(v) != ZORBEL_ROW) return;
    root = static_cast<uint32_t>(v->mem[1].value.intValue);
    if (zorbel3VdbeRun(v) != ZORBEL_DONE) return;

    // r1 counts rows; r2..r7 are the columns; r8 the record; r9 the rowid.
    Program fill(db, 12, 1);
    v = fill.get();
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
    zorbel3VdbeAddOp4Int(v, OP_OpenWrite, 0, static_cast<int>(root), 0, kColumns);
    zorbel3VdbeAddOp2(v, OP_Integer, kRows, 1);
    int top = zorbel3VdbeCurrentAddr(v);
    zorbel3VdbeAddOp3(v, OP_Copy, 1, 2, 0);
    double real = 3.25;
    zorbel3VdbeAddOp4Dup8(v, OP_Real, 0, 3, 0, &real, P4_REAL_VALUE);
    zorbel3VdbeLoadString(v, 4, "a short name of text");
    zorbel3VdbeAddOp2(v, OP_Integer, 1234567, 5);
    zorbel3VdbeLoadString(v, 6, "another text value");
    zorbel3VdbeAddOp4(v, OP_Blob, 12, 7, 0, "0123456789ab", 12);
    zorbel3VdbeAddOp3(v, OP_MakeRecord, 2, kColumns, 8);
    zorbel3VdbeAddOp2(v, OP_NewRowid, 0, 9);
    zorbel3VdbeAddOp3(v, OP_Insert, 0, 8, 9);
    zorbel3VdbeChangeP5(v, BTREE_APPEND);
    zorbel3VdbeAddOp2(v, OP_AddImm, 1, -1);
    zorbel3VdbeAddOp3(v, OP_If, 1, top, 0);
    zorbel3VdbeAddOp0(v, OP_Halt);
    fill.ready();
    if (zorbel3VdbeRun(v) != ZORBEL_DONE) return;
    if (zorbel3BtreeCommit(db->dbs[0].btree) != ZORBEL_OK) return;
    ok = true;
  }
  ~Fixture() { zorbel3_close(db); }
};

Fixture& fixture() {
  static Fixture* shared = new Fixture();  // lives for the process
  return *shared;
}

void scan(benchmark::State& state, const std::vector<int>& columns) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("building the table failed");
    return;
  }
  Program program(f.db, 12, 1);
  Vdbe* v = program.get();
  zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
  zorbel3VdbeAddOp2(v, OP_Transaction, 0, 0);
  zorbel3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(f.root), 0, kColumns);
  int rewind = zorbel3VdbeAddOp1(v, OP_Rewind, 0);
  int top = zorbel3VdbeCurrentAddr(v);
  for (size_t i = 0; i < columns.size(); i++) {
    zorbel3VdbeAddOp3(v, OP_Column, 0, columns[i], 1 + static_cast<int>(i));
  }
  zorbel3VdbeAddOp2(v, OP_Next, 0, top);
  zorbel3VdbeJumpHere(v, rewind);
  zorbel3VdbeAddOp0(v, OP_Halt);
  program.ready();
  for (auto _ : state) {
    int rc = zorbel3VdbeRun(v);
    if (rc != ZORBEL_DONE) {
      state.SkipWithError("the scan failed");
      break;
    }
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // Seconds per row, shown with an SI prefix ("25n" is 25 ns).
  state.counters["time_per_row"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_ScanOneColumn(benchmark::State& state) { scan(state, {0}); }
void BM_ScanThreeColumns(benchmark::State& state) { scan(state, {0, 2, 4}); }
void BM_ScanAllColumns(benchmark::State& state) { scan(state, {0, 1, 2, 3, 4, 5}); }
void BM_ScanLastColumn(benchmark::State& state) { scan(state, {5}); }

BENCHMARK(BM_ScanOneColumn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanThreeColumns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAllColumns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLastColumn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
