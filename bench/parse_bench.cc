// Tokenizer and parser throughput: cutting a long statement into tokens, and
// parsing statements of a few typical shapes (the grammar alone, no actions).
#include <benchmark/benchmark.h>

#include <string>

#include "zorbel3/core/core.h"
#include "zorbel3/parse/parse.h"
#include "zorbel3/zorbel3.h"

namespace {

// Times the tokenizer and the grammar check separately on fixed SQL. The tokenizer walks twenty
// copies of the SELECT held in one string, while the parser handles one captured statement per
// iteration on a connection opened once beforehand.
const char* const kSelect =
    "SELECT a.x, b.y AS why, count(*) FROM t1 AS a LEFT JOIN t2 b ON a.id = b.id "
    "WHERE a.x > 10 AND b.y LIKE 'abc%' OR a.z IN (1, 2, 3) GROUP BY a.x ORDER BY 2 DESC LIMIT 5";
const char* const kCreate =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x', c REAL CHECK (c > 0), "
    "d REFERENCES p(id) ON DELETE CASCADE, UNIQUE (b, c))";

void BM_Tokenize(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 20; i++) text += std::string(kSelect) + ";\n";
  const auto* z = reinterpret_cast<const unsigned char*>(text.c_str());
  for (auto _ : state) {
    int tokens = 0;
    // zorbel3GetToken returns the length of the token it read, so adding it moves to the next one.
    // The loop ends only if each length is positive.
    for (size_t pos = 0; pos < text.size();) {
      int code = 0;
      pos += zorbel3GetToken(z + pos, &code);
      tokens++;
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Tokenize);

void BM_Parse(benchmark::State& state, const char* sql) {
  zorbel3* db = nullptr;
  if (zorbel3_open(":memory:", &db) != ZORBEL_OK) {
    state.SkipWithError("cannot open a connection");
    return;
  }
  for (auto _ : state) {
    // The message starts as null in each iteration and is released through the same connection, so
    // error texts do not pile up.
    char* message = nullptr;
    int tail = 0;
    benchmark::DoNotOptimize(zorbel3ParseCheck(db, sql, &message, &tail));
    zorbel3DbFree(db, message);
  }
  zorbel3_close(db);
}
BENCHMARK_CAPTURE(BM_Parse, select, kSelect);
BENCHMARK_CAPTURE(BM_Parse, create_table, kCreate);

}  // namespace

BENCHMARK_MAIN();
