// The public functions whose capability is not built yet: each links, checks
// its connection, and fails through the normal error path (result code and
// the connection's message), disposing of what it was handed. A row goes when
// its capability lands.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zorbel3/zorbel3.h"

namespace {

class PlaceholderTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zorbel3_open(":memory:", &db_), ZORBEL_OK); }
  void TearDown() override { EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK); }
  zorbel3* db_ = nullptr;
};

int destructorCalls = 0;
void countDestructor(void*) { destructorCalls++; }

TEST_F(PlaceholderTest, ConnectionFunctionsFailWithAMessage) {
  struct Row {
    const char* name;
    std::function<int(zorbel3*)> call;
  };
  const Row rows[] = {
      {"file_control", [](zorbel3* db) { return zorbel3_file_control(db, "main", 99, nullptr); }},
      {"blob_open",
       [](zorbel3* db) {
         zorbel3_blob* blob = reinterpret_cast<zorbel3_blob*>(&destructorCalls);
         const int rc = zorbel3_blob_open(db, "main", "t", "c", 1, 0, &blob);
         EXPECT_EQ(blob, nullptr);
         return rc;
       }},
      {"create_module",
       [](zorbel3* db) { return zorbel3_create_module(db, "m", nullptr, nullptr); }},
      {"db_cacheflush", [](zorbel3* db) { return zorbel3_db_cacheflush(db); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(db_), ZORBEL_ERROR);
    EXPECT_EQ(zorbel3_errcode(db_), ZORBEL_ERROR);
    EXPECT_NE(std::string(zorbel3_errmsg(db_)).find("not supported yet"), std::string::npos)
        << zorbel3_errmsg(db_);
  }
}

TEST_F(PlaceholderTest, WhatIsHandedOverIsDisposedOf) {
  destructorCalls = 0;
  EXPECT_EQ(zorbel3_create_module_v2(db_, "m", nullptr, &destructorCalls, countDestructor),
            ZORBEL_ERROR);
  EXPECT_EQ(destructorCalls, 1);
  // Calls valid only inside a module's methods, and handles that cannot exist.
  EXPECT_EQ(zorbel3_declare_vtab(db_, "CREATE TABLE x(a)"), ZORBEL_MISUSE);
  EXPECT_EQ(zorbel3_blob_close(nullptr), ZORBEL_OK);
  EXPECT_EQ(zorbel3_test_control(4), 0);  // outside 5 to 25: always 0
  zorbel3_thread_cleanup();
}

}  // namespace
