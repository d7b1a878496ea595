// .import under allocation failures, the N-th allocation failing for N = 1,
// 2, ... until the import gets through: rows may be missing only when the
// command said so on standard error, the rows that are there are the file's
// own in order, and no transaction of the import's is left open to swallow
// what the user types next.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "zorbel3/core/mem.h"

namespace {

class ShellImport : public testing::Test {
 protected:
  void SetUp() override {
    shell_context_init(&shell_);
    shell_.dbFile = ":memory:";
    ASSERT_EQ(zorbel3_open(":memory:", &shell_.db), ZORBEL_OK);
    // Every allocation of a statement reaches the allocator.
    ASSERT_EQ(zorbel3_db_config(shell_.db, ZORBEL_DBCONFIG_LOOKASIDE, nullptr, 0, 0), ZORBEL_OK);
    file_ = std::filesystem::temp_directory_path() /
            ("zorbel_shell_import_" + std::to_string(::getpid()) + ".csv");
  }
  void TearDown() override {
    if (shell_.db != nullptr) static_cast<void>(zorbel3_close(shell_.db));
    globalDb = nullptr;
    std::filesystem::remove(file_);
  }

  void exec(const char* sql) {
    ASSERT_EQ(zorbel3_exec(shell_.db, sql, nullptr, nullptr, nullptr), ZORBEL_OK)
        << zorbel3_errmsg(shell_.db);
  }

  std::vector<std::string> rows() {
    std::vector<std::string> result;
    zorbel3_stmt* stmt = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(shell_.db,
                                 "SELECT coalesce(a, 'NULL') || '|' || coalesce(b, 'NULL') FROM t "
                                 "ORDER BY rowid",
                                 -1, &stmt, nullptr),
              ZORBEL_OK);
    while (zorbel3_step(stmt) == ZORBEL_ROW) {
      const unsigned char* text = zorbel3_column_text(stmt, 0);
      EXPECT_NE(text, nullptr);
      result.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
    return result;
  }

  ShellContext shell_;
  std::filesystem::path file_;
};

TEST_F(ShellImport, AllocationFailures) {
  {
    std::ofstream out(file_, std::ios::binary);
    out << "1,one\n2,\"two, quoted\"\n3,\"three\nlines\"\n4,four\n5,five\n";
  }
  const std::vector<std::string> all = {"1|one", "2|two, quoted", "3|three\nlines", "4|four",
                                        "5|five"};
  exec("CREATE TABLE t(a, b)");
  std::string mode = ".mode csv";
  ASSERT_EQ(do_meta_command(mode.data(), &shell_), 0);
  const std::string line = ".import " + file_.string() + " t";
  bool succeeded = false;
  for (int n = 1; n < 5000 && !succeeded; n++) {
    SCOPED_TRACE(n);
    exec("DELETE FROM t");
    zorbel::test::FailAllocationAt(n);
    std::string copy = line;
    testing::internal::CaptureStderr();
    const int rc = do_meta_command(copy.data(), &shell_);
    const std::string errors = testing::internal::GetCapturedStderr();
    succeeded = zorbel::test::StopFailingAllocations() == 0;
    EXPECT_EQ(zorbel3_get_autocommit(shell_.db), 1) << errors;
    const std::vector<std::string> imported = rows();
    if (imported == all) continue;
    EXPECT_FALSE(errors.empty()) << "rows went missing without a word";
    // The rows there are the file's own, in its order.
    size_t next = 0;
    for (const std::string& row : imported) {
      while (next < all.size() && all[next] != row) next++;
      ASSERT_LT(next, all.size()) << "not in the file: " << row;
      next++;
    }
    if (rc == 0) {
      // Only a failed record before the last one leaves the result at 0.
      EXPECT_NE(errors.find("INSERT failed"), std::string::npos) << errors;
    }
  }
  EXPECT_TRUE(succeeded) << "the import never got through";
}

}  // namespace
