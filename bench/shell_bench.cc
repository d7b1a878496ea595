// Printing a million result rows to a file: the shell's renderer in list,
// csv, column and insert modes, fed by a row source that hands out ready-made
// texts (so what is measured is the shell, not the engine), beside a plain
// fwrite of the same bytes as the floor; and a real query of a million rows
// through shell_exec beside the same statement stepped without printing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/row_source.h"
#include "shell/shell.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kDistinctRows = 1024;

// kRows rows of (integer, real, text) cycling through kDistinctRows
// precomputed ones, as the texts the engine would return.
class GeneratedRows final : public RowSource {
 public:
  GeneratedRows() {
    for (int i = 0; i < kDistinctRows; i++) {
      std::vector<std::string> row;
      row.push_back(std::to_string(100000 + i * 7919));
      row.push_back(std::to_string(i) + ".25");
      row.push_back("name number " + std::to_string(i));
      texts_.push_back(row);
    }
  }
  int step() override {
    if (row_ >= kRows) return ZORBEL_DONE;
    current_ = &texts_[row_ % kDistinctRows];
    row_++;
    return ZORBEL_ROW;
  }
  int reset() override {
    row_ = 0;
    return ZORBEL_OK;
  }
  int columnCount() override { return 3; }
  const char* columnName(int column) override {
    static const char* const kNames[] = {"id", "score", "label"};
    return kNames[column];
  }
  int columnType(int column) override {
    static const int kTypes[] = {ZORBEL_INTEGER, ZORBEL_FLOAT, ZORBEL_TEXT};
    return kTypes[column];
  }
  const char* columnText(int column) override { return (*current_)[column].c_str(); }
  int columnBytes(int column) override { return static_cast<int>((*current_)[column].size()); }
  const void* columnBlob(int column) override { return columnText(column); }
  int columnInt(int column) override { return std::atoi(columnText(column)); }
  const char* sql() override { return "SELECT id, score, label FROM t"; }

  // The bytes list mode writes for all rows, for the fwrite floor.
  std::string listText() const {
    std::string text;
    for (int i = 0; i < kRows; i++) {
      const std::vector<std::string>& row = texts_[i % kDistinctRows];
      text += row[0] + "|" + row[1] + "|" + row[2] + "\n";
    }
    return text;
  }

 private:
  std::vector<std::vector<std::string>> texts_;
  const std::vector<std::string>* current_ = nullptr;
  int row_ = 0;
};

void renderMillionRows(benchmark::State& state, const char* modeCommand) {
  ShellContext shell;
  shell_context_init(&shell);
  std::string command = modeCommand;
  if (do_meta_command(command.data(), &shell) != 0) state.SkipWithError("mode command failed");
  FILE* out = std::tmpfile();
  if (out == nullptr) {
    state.SkipWithError("no temporary file");
    return;
  }
  shell.out = out;
  GeneratedRows rows;
  long bytes = 0;
  for (auto _ : state) {
    std::rewind(out);
    static_cast<void>(rows.reset());
    shell.rowsShown = 0;
    if (render_statement_rows(&shell, &rows, rows.sql()) != ZORBEL_OK) {
      state.SkipWithError("rendering failed");
    }
    std::fflush(out);
    bytes = std::ftell(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * bytes);
  std::free(shell.insertTable);
  std::fclose(out);
}

void BM_ListModeMillionRows(benchmark::State& state) { renderMillionRows(state, ".mode list"); }
BENCHMARK(BM_ListModeMillionRows)->Unit(benchmark::kMillisecond);

void BM_CsvModeMillionRows(benchmark::State& state) { renderMillionRows(state, ".mode csv"); }
BENCHMARK(BM_CsvModeMillionRows)->Unit(benchmark::kMillisecond);

void BM_ColumnModeMillionRows(benchmark::State& state) { renderMillionRows(state, ".mode column"); }
BENCHMARK(BM_ColumnModeMillionRows)->Unit(benchmark::kMillisecond);

void BM_InsertModeMillionRows(benchmark::State& state) {
  renderMillionRows(state, ".mode insert t");
}
BENCHMARK(BM_InsertModeMillionRows)->Unit(benchmark::kMillisecond);

// The floor: the same bytes as list mode, written by one fwrite.
void BM_FwriteOfTheListText(benchmark::State& state) {
  GeneratedRows rows;
  const std::string text = rows.listText();
  FILE* out = std::tmpfile();
  if (out == nullptr) {
    state.SkipWithError("no temporary file");
    return;
  }
  for (auto _ : state) {
    std::rewind(out);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
  std::fclose(out);
}
BENCHMARK(BM_FwriteOfTheListText)->Unit(benchmark::kMillisecond);

// A real query of a million rows (integer, real, text) through shell_exec in
// list mode, and the same statement stepped with every column read as text
// but nothing printed: the difference is what the shell's printing costs.
constexpr char kMillionRowQuery[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1000000) "
    "SELECT x, x*0.5, 'name ' || x FROM c";

void BM_SelectListMode(benchmark::State& state) {
  ShellContext shell;
  shell_context_init(&shell);
  zorbel3* db = nullptr;
  FILE* out = std::tmpfile();
  if (zorbel3_open(":memory:", &db) != ZORBEL_OK || out == nullptr) {
    state.SkipWithError("no database or no temporary file");
    return;
  }
  shell.out = out;
  long bytes = 0;
  for (auto _ : state) {
    std::rewind(out);
    char* error = nullptr;
    if (shell_exec(db, kMillionRowQuery, &shell, &error) != ZORBEL_OK) {
      state.SkipWithError(error != nullptr ? error : "the query failed");
    }
    zorbel3_free(error);
    std::fflush(out);
    bytes = std::ftell(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * bytes);
  static_cast<void>(zorbel3_close(db));
  std::fclose(out);
}
BENCHMARK(BM_SelectListMode)->Unit(benchmark::kMillisecond);

void BM_SelectStepOnly(benchmark::State& state) {
  zorbel3* db = nullptr;
  if (zorbel3_open(":memory:", &db) != ZORBEL_OK) {
    state.SkipWithError("no database");
    return;
  }
  for (auto _ : state) {
    zorbel3_stmt* stmt = nullptr;
    if (zorbel3_prepare_v2(db, kMillionRowQuery, -1, &stmt, nullptr) != ZORBEL_OK) {
      state.SkipWithError("the query failed to prepare");
      break;
    }
    size_t bytes = 0;
    while (zorbel3_step(stmt) == ZORBEL_ROW) {
      for (int i = 0; i < 3; i++) {
        static_cast<void>(zorbel3_column_type(stmt, i));
        benchmark::DoNotOptimize(zorbel3_column_text(stmt, i));
        bytes += static_cast<size_t>(zorbel3_column_bytes(stmt, i));
      }
    }
    benchmark::DoNotOptimize(bytes);
    static_cast<void>(zorbel3_finalize(stmt));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  static_cast<void>(zorbel3_close(db));
}
BENCHMARK(BM_SelectStepOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
