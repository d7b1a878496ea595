// Pieces of the text renderings of values that the test helpers share. The
// renderings differ elsewhere (digits of reals, quoting of text), each
// matching the expected outputs of its own tests; a blob reads the same in
// all of them.
#pragma once

#include <cstdio>
#include <string>

#include "zorbel3/zorbel3.h"

namespace zorbel::test {

// A blob value as an SQL literal: x'0aff'.
inline std::string BlobLiteral(zorbel3_value* value) {
  const auto* bytes = static_cast<const unsigned char*>(zorbel3_value_blob(value));
  std::string hex = "x'";
  for (int i = 0; i < zorbel3_value_bytes(value); i++) {
    char pair[4];
    std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
    hex += pair;
  }
  return hex + "'";
}

}  // namespace zorbel::test
