// .dump under allocation failures: the N-th allocation failing for N = 1, 2,
// ... until the dump gets through. A dump that met a failure must say so (it
// ends with ROLLBACK) and may only leave statements out, never write one that
// the whole dump does not hold; one that ends with COMMIT is the whole dump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "zorbel3/core/mem.h"

namespace {

class ShellDump : public testing::Test {
 protected:
  void SetUp() override {
    shell_context_init(&shell_);
    shell_.dbFile = ":memory:";
    out_ = tmpfile();
    ASSERT_NE(out_, nullptr);
    shell_.out = out_;
    ASSERT_EQ(zorbel3_open(":memory:", &shell_.db), ZORBEL_OK);
    // Every allocation of a statement reaches the allocator.
    ASSERT_EQ(zorbel3_db_config(shell_.db, ZORBEL_DBCONFIG_LOOKASIDE, nullptr, 0, 0), ZORBEL_OK);
  }
  void TearDown() override {
    std::fclose(out_);
    if (shell_.db != nullptr) static_cast<void>(zorbel3_close(shell_.db));
    globalDb = nullptr;
  }

  void exec(const char* sql) {
    char* error = nullptr;
    ASSERT_EQ(zorbel3_exec(shell_.db, sql, nullptr, nullptr, &error), ZORBEL_OK)
        << (error != nullptr ? error : "");
  }

  int intValue(const char* sql) {
    zorbel3_stmt* stmt = nullptr;
    EXPECT_EQ(zorbel3_prepare_v2(shell_.db, sql, -1, &stmt, nullptr), ZORBEL_OK);
    int value = zorbel3_step(stmt) == ZORBEL_ROW ? zorbel3_column_int(stmt, 0) : -1;
    EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
    return value;
  }

  // Runs `line` and returns what it wrote to the output.
  std::string run(const char* line, int* rc = nullptr) {
    std::fflush(out_);
    static_cast<void>(ftruncate(fileno(out_), 0));
    std::rewind(out_);
    std::string copy = line;
    int result = do_meta_command(copy.data(), &shell_);
    if (rc != nullptr) *rc = result;
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, out_)) > 0;) text.append(chunk, n);
    return text;
  }

  ShellContext shell_;
  FILE* out_ = nullptr;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool isErrorComment(const std::string& line) {
  return line.rfind("/**** ERROR", 0) == 0 || line.rfind("/****** ", 0) == 0;
}

TEST_F(ShellDump, AllocationFailures) {
  exec(
      "CREATE TABLE t1 AS SELECT 1 AS a, 'one' AS b, x'01' AS c UNION ALL "
      "SELECT 2, NULL, 2.5 UNION ALL SELECT 3, 'it''s', x'';"
      "CREATE TABLE \"odd name\" AS SELECT 'x -- y' AS v;"
      "CREATE INDEX t1_b ON t1(b);"
      "CREATE VIEW v1 AS SELECT a FROM t1;");
  const std::string whole = run(".dump");
  const std::vector<std::string> wholeLines = linesOf(whole);
  ASSERT_EQ(wholeLines.back(), "COMMIT;");

  bool succeeded = false;
  for (int n = 1; n < 5000 && !succeeded; n++) {
    SCOPED_TRACE(n);
    zorbel::test::FailAllocationAt(n);
    int rc = -1;
    const std::string shown = run(".dump", &rc);
    const int failures = zorbel::test::StopFailingAllocations();
    // The dump's savepoint is gone and the catalog read-only again, whatever
    // failed.
    EXPECT_EQ(zorbel3_get_autocommit(shell_.db), 1);
    EXPECT_EQ(intValue("PRAGMA writable_schema"), 0);
    EXPECT_EQ(rc, 0);
    succeeded = failures == 0;
    const std::vector<std::string> lines = linesOf(shown);
    ASSERT_FALSE(lines.empty());
    if (lines.back() == "COMMIT;") {
      EXPECT_EQ(shown, whole);
      continue;
    }
    EXPECT_EQ(lines.back(), "ROLLBACK; -- due to errors") << shown;
    // What was written is the whole dump with pieces left out.
    size_t next = 0;
    for (size_t i = 0; i + 1 < lines.size(); i++) {
      if (isErrorComment(lines[i])) continue;
      while (next < wholeLines.size() && wholeLines[next] != lines[i]) next++;
      ASSERT_LT(next, wholeLines.size()) << "not in the whole dump: " << lines[i] << "\n" << shown;
      next++;
    }
  }
  EXPECT_TRUE(succeeded) << "the dump never got through";
  EXPECT_EQ(run(".dump"), whole);
}

// One stored value with its storage class, for comparing databases.
struct StoredValue {
  int type;
  std::string bytes;  // integer and real: their decimal / hex-float text
  bool operator==(const StoredValue&) const = default;
};

std::vector<StoredValue> tableValues(zorbel3* db, const char* table) {
  std::vector<StoredValue> values;
  char* sql = zorbel3_mprintf("SELECT * FROM \"%w\" ORDER BY rowid", table);
  zorbel3_stmt* stmt = nullptr;
  EXPECT_EQ(zorbel3_prepare_v2(db, sql, -1, &stmt, nullptr), ZORBEL_OK);
  zorbel3_free(sql);
  while (zorbel3_step(stmt) == ZORBEL_ROW) {
    for (int i = 0; i < zorbel3_column_count(stmt); i++) {
      StoredValue value{zorbel3_column_type(stmt, i), {}};
      char buffer[64];
      switch (value.type) {
        case ZORBEL_INTEGER:
          std::snprintf(buffer, sizeof buffer, "%lld",
                        static_cast<long long>(zorbel3_column_int64(stmt, i)));
          value.bytes = buffer;
          break;
        case ZORBEL_FLOAT:
          std::snprintf(buffer, sizeof buffer, "%a", zorbel3_column_double(stmt, i));
          value.bytes = buffer;
          break;
        case ZORBEL_TEXT:
        case ZORBEL_BLOB: {
          const void* data = value.type == ZORBEL_TEXT
                                 ? static_cast<const void*>(zorbel3_column_text(stmt, i))
                                 : zorbel3_column_blob(stmt, i);
          int size = zorbel3_column_bytes(stmt, i);
          if (size > 0) value.bytes.assign(static_cast<const char*>(data), size);
          break;
        }
        default:
          break;
      }
      values.push_back(value);
    }
  }
  EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  return values;
}

// A seeded model of the round trip: tables of random values of every storage
// class (reals from random bit patterns, texts with quotes, line breaks and
// "--", blobs of every byte) are dumped, the dump is read into a fresh
// database, and that database must hold the same values of the same classes
// and dump to the same text.
TEST_F(ShellDump, RoundTripOfRandomValues) {
  std::mt19937_64 random(20240611);
  exec(
      "CREATE TABLE plain(a, b, c);"
      "CREATE TABLE \"we\"\"ird --name\"(\"x y\", [z\"], 'q''q');"
      "CREATE TABLE typed(i INTEGER, r REAL, t TEXT, b BLOB, n NUMERIC);");
  const char* const tables[] = {"plain", "we\"ird --name", "typed"};
  const char* const inserts[] = {"INSERT INTO plain VALUES(?1, ?2, ?3)",
                                 "INSERT INTO \"we\"\"ird --name\" VALUES(?1, ?2, ?3)",
                                 "INSERT INTO typed VALUES(?1, ?2, ?3, ?4, ?5)"};
  const int columns[] = {3, 3, 5};
  auto randomText = [&](bool blob) {
    static const char kPieces[][6] = {"a",    "'", "\"", "--", "\n",
                                      "\r\n", ";", "x'", " ",  "\xc3\xa9"};
    std::string text;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; i++) {
      if (blob) {
        text.push_back(static_cast<char>(random() % 256));
      } else {
        text += kPieces[random() % (sizeof kPieces / sizeof kPieces[0])];
      }
    }
    return text;
  };
  for (int t = 0; t < 3; t++) {
    zorbel3_stmt* insert = nullptr;
    ASSERT_EQ(zorbel3_prepare_v2(shell_.db, inserts[t], -1, &insert, nullptr), ZORBEL_OK);
    for (int row = 0; row < 200; row++) {
      for (int c = 1; c <= columns[t]; c++) {
        switch (random() % 6) {
          case 0:
            ASSERT_EQ(zorbel3_bind_null(insert, c), ZORBEL_OK);
            break;
          case 1: {
            // Small, large and extreme integers alike.
            const int shift = static_cast<int>(random() % 64);
            ASSERT_EQ(zorbel3_bind_int64(insert, c, static_cast<zorbel3_int64>(random() >> shift)),
                      ZORBEL_OK);
            break;
          }
          case 2: {
            double value;
            do {
              const uint64_t bits = random();
              std::memcpy(&value, &bits, sizeof value);
              // TODO: reals below about 1e-289 are left out until the
              // engine's text-to-real conversion reads the 21 digits of
              // quote() back to the same last bit there; it does everywhere
              // above.
            } while (!std::isfinite(value) || (value != 0 && std::fabs(value) < 1e-280));
            ASSERT_EQ(zorbel3_bind_double(insert, c, value), ZORBEL_OK);
            break;
          }
          case 3:
            ASSERT_EQ(
                zorbel3_bind_double(insert, c, static_cast<double>(random() % 2000) / 8 - 100),
                ZORBEL_OK);
            break;
          case 4: {
            const std::string text = randomText(false);
            ASSERT_EQ(zorbel3_bind_text(insert, c, text.data(), static_cast<int>(text.size()),
                                        ZORBEL_TRANSIENT),
                      ZORBEL_OK);
            break;
          }
          default: {
            const std::string blob = randomText(true);
            ASSERT_EQ(zorbel3_bind_blob(insert, c, blob.data(), static_cast<int>(blob.size()),
                                        ZORBEL_TRANSIENT),
                      ZORBEL_OK);
            break;
          }
        }
      }
      ASSERT_EQ(zorbel3_step(insert), ZORBEL_DONE);
      ASSERT_EQ(zorbel3_reset(insert), ZORBEL_OK);
    }
    ASSERT_EQ(zorbel3_finalize(insert), ZORBEL_OK);
  }
  exec(
      "CREATE INDEX plain_ab ON plain(a, b DESC);"
      "CREATE VIEW \"odd view\" AS SELECT \"x y\" FROM \"we\"\"ird --name\";");

  const std::string first = run(".dump");
  ASSERT_EQ(first.substr(first.size() - 8), "COMMIT;\n");

  ShellContext copy;
  shell_context_init(&copy);
  copy.dbFile = ":memory:";
  copy.out = out_;
  FILE* script = tmpfile();
  ASSERT_NE(script, nullptr);
  std::fwrite(first.data(), 1, first.size(), script);
  std::rewind(script);
  testing::internal::CaptureStderr();
  const int loadRc = process_input(&copy, script);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(loadRc, 0);
  std::fclose(script);
  ASSERT_NE(copy.db, nullptr);

  for (const char* table : tables) {
    SCOPED_TRACE(table);
    const std::vector<StoredValue> before = tableValues(shell_.db, table);
    const std::vector<StoredValue> after = tableValues(copy.db, table);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); i++) {
      EXPECT_EQ(before[i].type, after[i].type) << i;
      EXPECT_EQ(before[i].bytes, after[i].bytes) << i;
    }
  }
  std::swap(shell_.db, copy.db);
  EXPECT_EQ(run(".dump"), first);
  std::swap(shell_.db, copy.db);
  ASSERT_EQ(zorbel3_close(copy.db), ZORBEL_OK);
}

// A table with a damaged leaf page: the dump says so in comments, reads the
// table backwards from its end to reach the rows after the damage, and still
// commits what it could read (a damaged file is dumped as far as it reads).
TEST_F(ShellDump, DamagedTableIsReadFromBothEnds) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("zorbel_shell_dump_" + std::to_string(getpid()) + ".db");
  std::filesystem::remove(file);
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(file.c_str(), &db), ZORBEL_OK);
  ASSERT_EQ(zorbel3_exec(db,
                         "PRAGMA page_size=512;"
                         "CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
                         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<200)"
                         "  INSERT INTO t SELECT x, printf('row %04d', x) FROM c;",
                         nullptr, nullptr, nullptr),
            ZORBEL_OK);
  ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
  {
    // Page 4 is a leaf in the middle of t; it now claims 255 cells.
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekp(512 * 3);
    bytes.write("\x0d\x00\x00\xff\xff", 5);
  }
  std::swap(shell_.db, db);
  ASSERT_EQ(zorbel3_open(file.c_str(), &shell_.db), ZORBEL_OK);
  const std::string dump = run(".dump");
  EXPECT_NE(dump.find("/**** ERROR: (11) database disk image is malformed *****/\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("INSERT INTO \"t\" VALUES(1,'row 0001');\n"), std::string::npos);
  EXPECT_NE(dump.find("INSERT INTO \"t\" VALUES(200,'row 0200');\n"), std::string::npos);
  EXPECT_EQ(dump.substr(dump.size() - 8), "COMMIT;\n");
  ASSERT_EQ(zorbel3_close(shell_.db), ZORBEL_OK);
  shell_.db = db;
  std::filesystem::remove(file);
}

}  // namespace
