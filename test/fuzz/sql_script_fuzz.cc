// Fuzz target for whole SQL scripts: the input's bytes are the choices of
// the grammar-aware generator of test/support/sql_script.h, which writes
// statements over a schema it builds as it goes (DDL, INSERT, UPDATE and
// DELETE, SELECT with every clause, transactions, savepoints, pragmas) and
// runs them on a fresh database: in a file of the in-memory test VFS with a
// page size, auto-vacuum setting, journal mode and cache size chosen by the
// input, or in memory. Clang builds it with -fsanitize=fuzzer (./dev fuzz
// sql_script); a build without libFuzzer replays corpus/sql_script/.
//
// A crash, a sanitizer report, a hang, a statement ending in a code no sound
// database gives (corruption, an I/O error, out of memory, misuse, an
// internal error) or an error without a message, a failed integrity check
// after the script, engine memory left after closing, or a reopened file
// that differs from what was closed aborts, printing the script.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "test/support/sql_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorbel::test::Choices choices(data, size);
  const zorbel::test::ScriptResult result = zorbel::test::RunGeneratedScript(&choices, 400);
  if (!result.failure.empty()) {
    std::fprintf(stderr, "%s\n--- the script:\n%s", result.failure.c_str(), result.log.c_str());
    std::abort();
  }
  return 0;
}
