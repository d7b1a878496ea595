// Version, source identifier, thread safety and compile options.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zorbel3/zorbel3.h"

namespace {

// Pins what the library reports about itself to exact values, so a changed version, threading mode
// or option list fails here until the expected values follow. Lookup by name and lookup by index
// describe one option list, so their expected values must be changed together.
TEST(VersionTest, VersionTexts) {
  EXPECT_STREQ(zorbel3_libversion(), "3.17.0");
  EXPECT_EQ(zorbel3_libversion_number(), 3017000);
  const char* id = zorbel3_sourceid();
  // 20 characters of date and time plus 40 digits make 60. A failure must end the test, because
  // the checks below index up to id[59].
  ASSERT_EQ(std::strlen(id), 60u);
  // Date, blank, time, blank, 40 hex digits.
  EXPECT_EQ(id[4], '-');
  EXPECT_EQ(id[7], '-');
  EXPECT_EQ(id[10], ' ');
  EXPECT_EQ(id[13], ':');
  EXPECT_EQ(id[16], ':');
  EXPECT_EQ(id[19], ' ');
  for (int i = 20; i < 60; i++) EXPECT_NE(std::strchr("0123456789abcdef", id[i]), nullptr) << i;
  EXPECT_EQ(zorbel3_threadsafe(), 1);
}

TEST(VersionTest, CompileOptionUsed) {
  struct Case {
    const char* name;
    int used;
  };
  const Case cases[] = {
      {"THREADSAFE", 1},
      {"threadsafe", 1},
      {"ZORBEL_THREADSAFE", 1},
      {"zorbel_threadsafe", 1},
      {"THREADSAFE=1", 1},
      {"THREADSAFE=", 0},  // the option goes on with a digit
      {"THREADSAFE=2", 0},
      {"THREADSAF", 0},  // the option continues with a letter
      {"SYSTEM_MALLOC", 1},
      {"SYSTEM", 0},  // "_" is an identifier character
      {"COMPILER", 1},
      {"COMPILER=gcc-5.4.0 20160609", 0},  // another compiler's name
      {"ZORBEL_", 0},
      {"", 0},
      {"NOSUCH", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zorbel3_compileoption_used(c.name), c.used);
  }
  EXPECT_EQ(zorbel3_compileoption_used(nullptr), 0);
}

TEST(VersionTest, CompileOptionGet) {
  // The compiler that built the library: the one building this test.
#if defined(__clang__)
  const std::string compiler = "COMPILER=clang-" + std::to_string(__clang_major__) + "." +
                               std::to_string(__clang_minor__) + "." +
                               std::to_string(__clang_patchlevel__);
#else
  const std::string compiler = std::string("COMPILER=gcc-") + __VERSION__;
#endif
  EXPECT_EQ(std::string(zorbel3_compileoption_get(0)), compiler);
  EXPECT_EQ(zorbel3_compileoption_used(compiler.c_str()), 1);
  EXPECT_STREQ(zorbel3_compileoption_get(1), "SYSTEM_MALLOC");
  EXPECT_STREQ(zorbel3_compileoption_get(2), "THREADSAFE=1");
  EXPECT_EQ(zorbel3_compileoption_get(3), nullptr);
  EXPECT_EQ(zorbel3_compileoption_get(-1), nullptr);
}

}  // namespace
