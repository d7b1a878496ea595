// Fuzz target for SQL text: the tokenizer and the parse driver over arbitrary
// bytes. Clang builds it with -fsanitize=fuzzer; a build without libFuzzer
// replays the files of corpus/sql_parse/ through the same entry point.
//
// Every input must end in a documented outcome (no statement, a finished
// statement, or an error with a message) without crashing, hanging or reading
// outside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zorbel3/parse/parse.h"
#include "zorbel3/zorbel3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zorbel3* db = [] {
    zorbel3* handle = nullptr;
    if (zorbel3_open(":memory:", &handle) != ZORBEL_OK) std::abort();
    return handle;
  }();
  // The text ends at its first NUL, as every caller of the parser sees it.
  std::vector<char> text(data, data + size);
  text.push_back(0);
  const auto* z = reinterpret_cast<const unsigned char*>(text.data());
  const size_t length = std::strlen(text.data());
  for (size_t pos = 0; pos < length;) {
    int code = 0;
    const int n = zorbel3GetToken(z + pos, &code);
    if (n < 1 || pos + n > length) std::abort();
    pos += n;
  }
  char* message = nullptr;
  int tail = 0;
  const int rc = zorbel3ParseCheck(db, text.data(), &message, &tail);
  const bool failed = rc != ZORBEL_OK && rc != ZORBEL_DONE;
  if (failed != (message != nullptr) || tail < 0 || static_cast<size_t>(tail) > length) {
    std::abort();
  }
  zorbel3DbFree(db, message);
  return 0;
}
