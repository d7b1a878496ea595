// Replays the saved corpus of the SQL fuzz target through its entry point, so
// every build runs the inputs that the fuzzer found interesting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test/fuzz/sql_parse_fuzz.cc"

namespace {

TEST(SqlParseFuzz, ReplaysTheCorpus) {
  const std::string here = __FILE__;
  const std::filesystem::path corpus =
      here.substr(0, here.rfind("test/unit/parse/")) + "test/fuzz/corpus/sql_parse";
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string input = bytes.str();
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
              0);
    replayed++;
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
