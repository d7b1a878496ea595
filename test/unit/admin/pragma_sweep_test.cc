// Every pragma of the table with every kind of value, unqualified and with
// each schema prefix, plain and under EXPLAIN, on a file with a schema and on
// an in-memory database: each ends with a result or a clean error (never a
// crash, a hang or an unexpected code), and the database is sound afterwards.
#include <gtest/gtest.h>

#include <string>

#include "test/unit/admin/pragma_test_util.h"
#include "zorbel3/admin/admin.h"

namespace {

using pragmatest::run;

class PragmaSweep : public catalogtest::CatalogFileTest {
 protected:
  // `modes`: the locking and journal modes asked back for at the end.
  void sweep(zorbel3* db, const char* modes) {
    const char* values[] = {nullptr, "0", "1", "-1", "'x'", "full", "2147483648", "''"};
    const char* prefixes[] = {"", "main.", "temp."};
    for (const char* explain : {"", "EXPLAIN "}) {
      for (const PragmaName& pragma : aPragmaName) {
        // The directory of temporary files is process-wide: only read it.
        const bool readOnly = std::string(pragma.name) == "temp_store_directory";
        for (const char* prefix : prefixes) {
          for (const char* value : values) {
            if (readOnly && value != nullptr) continue;
            std::string sql = std::string(explain) + "PRAGMA " + prefix + pragma.name;
            if (value != nullptr) sql += std::string(" = ") + value;
            SCOPED_TRACE(sql);
            const std::string result = run(db, sql);
            if (result.find("error") == std::string::npos) continue;
            const std::string error = result.substr(result.find("error"));
            // The errors a pragma may end with on these values.
            const bool expected =
                error.rfind("error 1: ", 0) == 0 || error.rfind("error 5: ", 0) == 0 ||
                error.rfind("error 6: ", 0) == 0 || error.rfind("error 262: ", 0) == 0;
            EXPECT_TRUE(expected) << result;
          }
        }
      }
    }
    EXPECT_EQ(run(db, "PRAGMA soft_heap_limit = 0"), "0");
    EXPECT_EQ(run(db, "PRAGMA locking_mode = normal; PRAGMA journal_mode = delete"), modes);
    EXPECT_EQ(run(db, "PRAGMA integrity_check"), "ok");
  }
};

TEST_F(PragmaSweep, EveryPragmaOnAFileWithASchema) {
  write({{"table", "t", "t", catalogtest::kMakeRoot, "CREATE TABLE t(a PRIMARY KEY, b NOT NULL)"},
         {"index", "zorbel_autoindex_t_1", "t", catalogtest::kMakeIndexRoot, nullptr}});
  zorbel3* db = open();
  sweep(db, "normal\ndelete");
  EXPECT_EQ(run(db, "SELECT count(*) FROM t"), "0");
}

TEST_F(PragmaSweep, EveryPragmaOnAnInMemoryDatabase) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  // An in-memory database is always exclusive, and never has a journal file.
  sweep(db, "exclusive\nmemory");
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

}  // namespace
