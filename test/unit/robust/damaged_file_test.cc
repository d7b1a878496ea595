// Damaged database files through SQL: every byte of a small database is
// flipped in turn, and larger databases (rollback and WAL) get random
// multi-byte damage; each damaged file is opened, read (every table, through
// its indexes too), written (insert, update, delete, an index built, a
// VACUUM) and checked. Every statement must end in a clean code (success, a
// constraint or plain SQL error, "database disk image is malformed", "file
// is not a database", ...), never a crash, a hang (a progress handler
// interrupts statements that run far longer than the undamaged ones), an
// error without a message or leaked engine memory. A hot journal beside a
// shrunk file grows it back only as far as the journal justifies.
//
// The suite damages every byte of a three-page file and kDamagedFiles
// larger ones; ZORBEL_ROBUST_SCALE=K multiplies the larger ones and
// ZORBEL_ROBUST_SEED picks their first seed (robust_env.h), e.g.
//   ZORBEL_ROBUST_SCALE=100 build/release/test/unit_robust --gtest_filter='DamagedFile*'
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "test/support/fault_vfs.h"
#include "test/unit/robust/robust_db.h"
#include "test/unit/robust/robust_env.h"

namespace {

constexpr const char* kVfsName = "robust-damage";
constexpr const char* kFile = "damaged.db";
constexpr int kDamagedFiles = 150;
constexpr int kProgressEvery = 1000;
constexpr int kProgressAllowed = 2000;

const char* const kStatements[] = {
    "SELECT * FROM zorbel_master",
    "SELECT count(*), total(length(b)) FROM t",
    "SELECT a, b FROM t ORDER BY b",
    "SELECT * FROM t WHERE b > 'k' ORDER BY b DESC",
    "SELECT * FROM u",
    "SELECT count(*) FROM u WHERE k BETWEEN 5 AND 50",
    "PRAGMA integrity_check",
    "PRAGMA quick_check",
    "INSERT INTO t(b, c) VALUES('new', zeroblob(700))",
    "UPDATE t SET c = length(c) WHERE a % 2 = 0",
    "DELETE FROM t WHERE a % 3 = 0",
    "INSERT INTO u SELECT k + 1000, v FROM u",
    "CREATE INDEX tc ON t(c)",
    "DROP TABLE IF EXISTS u",
    "VACUUM",
    "PRAGMA integrity_check",
};

bool cleanCode(int rc) {
  switch (rc & 0xff) {
    case ZORBEL_OK:
    case ZORBEL_ERROR:
    case ZORBEL_CORRUPT:
    case ZORBEL_NOTADB:
    case ZORBEL_CONSTRAINT:
    case ZORBEL_INTERRUPT:
    case ZORBEL_TOOBIG:
    case ZORBEL_SCHEMA:
    case ZORBEL_RANGE:
    case ZORBEL_ABORT:
    case ZORBEL_READONLY:  // a header asking for a newer write format
      return true;
    default:
      return false;
  }
}

int progress(void* calls) { return ++*static_cast<int*>(calls) > kProgressAllowed ? 1 : 0; }

class DamagedFile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
    ASSERT_EQ(zorbel3_vfs_register(vfs_.vfs(), 0), ZORBEL_OK);
  }
  void TearDown() override { zorbel3_vfs_unregister(vfs_.vfs()); }

  zorbel3* open() {
    zorbel3* db = nullptr;
    if (zorbel3_open_v2(kFile, &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, kVfsName) !=
        ZORBEL_OK) {
      zorbel3_close(db);
      return nullptr;
    }
    zorbel3_extended_result_codes(db, 1);
    return db;
  }

  // Builds the database: `rows` rows in t (some with overflow pages) and u.
  void build(int pageSize, int rows, const char* mode) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      vfs_.Remove(std::string(kFile) + suffix);
    zorbel3* db = open();
    ASSERT_NE(db, nullptr);
    const std::string sql =
        "PRAGMA page_size = " + std::to_string(pageSize) + "; PRAGMA journal_mode = " + mode +
        "; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c);"
        "CREATE TABLE u(k, v, PRIMARY KEY(k)) WITHOUT ROWID;"
        "CREATE INDEX tb ON t(b, c);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO t SELECT i, printf('k%03d', i * 7 % 1000), CASE WHEN i % 5 = 0"
        " THEN zeroblob(900) ELSE i END FROM n;"
        "INSERT INTO u SELECT a, b FROM t;";
    ASSERT_EQ(robust::runAll(db, sql), ZORBEL_OK) << zorbel3_errmsg(db);
    // In WAL mode the pages stay in the log (no checkpoint at close).
    if (std::string(mode) == "wal") {
      zorbel3_db_config(db, ZORBEL_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
  }

  // Opens the damaged files and runs every statement; fails the test on an
  // unclean outcome. Returns the statements run.
  int exercise(const std::string& what) {
    const int64_t baseline = zorbel3_memory_used();
    int statements = 0;
    zorbel3* db = open();
    if (db == nullptr) {
      ADD_FAILURE() << what << ": open failed";
      return 0;
    }
    int calls = 0;
    zorbel3_progress_handler(db, kProgressEvery, progress, &calls);
    for (const char* sql : kStatements) {
      calls = 0;
      statements++;
      const int rc = robust::runAll(db, sql);
      const std::string message = zorbel3_errmsg(db);
      EXPECT_TRUE(cleanCode(rc)) << what << ": " << sql << " returned " << rc << " " << message;
      if (rc != ZORBEL_OK) {
        EXPECT_FALSE(message.empty() || message == "not an error") << what << ": " << sql;
      }
      if (zorbel3_get_autocommit(db) == 0) robust::runAll(db, "ROLLBACK");
      if (testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(zorbel3_close(db), ZORBEL_OK) << what;
    EXPECT_EQ(zorbel3_memory_used(), baseline) << what << ": engine memory not balanced";
    return statements;
  }

  zorbel::test::FaultVfs vfs_{kVfsName};
};

TEST_F(DamagedFile, EveryByteOfASmallFileFlipped) {
  ASSERT_NO_FATAL_FAILURE(build(512, 6, "delete"));
  const std::vector<unsigned char> image = vfs_.Content(kFile);
  ASSERT_GE(image.size(), 3u * 512);
  int statements = 0;
  for (size_t at = 0; at < image.size(); at++) {
    std::vector<unsigned char> damaged = image;
    // Alternating patterns: all bits, and the low bits only (a count or a
    // pointer off by a little).
    damaged[at] ^= at % 2 == 0 ? 0xff : 0x03;
    vfs_.SetContent(kFile, damaged);
    vfs_.Remove(std::string(kFile) + "-journal");
    statements += exercise("byte " + std::to_string(at));
    if (HasFailure()) break;
  }
  RecordProperty("files", static_cast<int>(image.size()));
  RecordProperty("statements", statements);
}

TEST_F(DamagedFile, RandomDamageOfLargerFiles) {
  int statements = 0;
  const int files = kDamagedFiles * robust::scale();
  for (int i = 0; i < files && !HasFailure(); i++) {
    const uint64_t seed = robust::firstSeed() + static_cast<uint64_t>(i);
    std::mt19937_64 random(seed);
    const bool wal = random() % 3 == 0;
    const int pageSize = random() % 2 == 0 ? 1024 : 4096;
    ASSERT_NO_FATAL_FAILURE(
        build(pageSize, 60 + static_cast<int>(random() % 200), wal ? "wal" : "delete"));
    // The damage lands in the database, or in the log of a WAL database.
    const std::string target = wal && random() % 2 == 0 ? std::string(kFile) + "-wal" : kFile;
    std::vector<unsigned char> bytes = vfs_.Content(target);
    if (bytes.empty()) continue;
    const int hits = 1 + static_cast<int>(random() % 8);
    for (int h = 0; h < hits; h++) {
      const size_t at = random() % bytes.size();
      const size_t run = 1 + random() % 4;
      for (size_t k = at; k < at + run && k < bytes.size(); k++) {
        bytes[k] = static_cast<unsigned char>(random());
      }
    }
    vfs_.SetContent(target, bytes);
    statements += exercise("seed " + std::to_string(seed) + (wal ? " wal " : " ") + target);
  }
  RecordProperty("files", files);
  RecordProperty("statements", statements);
}

// A hot journal as a writer that cuts the file before it ends its journal
// leaves it: a header for `origPages` pages of `pageSize` bytes, then the
// given pages of `image`.
std::vector<unsigned char> hotJournal(const std::vector<unsigned char>& image, int pageSize,
                                      uint32_t origPages, const std::vector<uint32_t>& pages) {
  const unsigned char magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  auto put4 = [](unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; i++) at[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  constexpr uint32_t kSeed = 12345;
  std::vector<unsigned char> journal(512, 0);
  std::copy(magic, magic + 8, journal.begin());
  put4(&journal[8], 0xffffffffu);
  put4(&journal[12], kSeed);
  put4(&journal[16], origPages);
  put4(&journal[20], 512);
  put4(&journal[24], static_cast<uint32_t>(pageSize));
  for (uint32_t page : pages) {
    std::vector<unsigned char> record(static_cast<size_t>(pageSize) + 8);
    put4(record.data(), page);
    const unsigned char* content = &image[static_cast<size_t>(page - 1) * pageSize];
    std::copy(content, content + pageSize, record.begin() + 4);
    uint32_t checksum = kSeed;
    for (int i = pageSize - 200; i > 0; i -= 200) checksum += content[i];
    put4(&record[4 + static_cast<size_t>(pageSize)], checksum);
    journal.insert(journal.end(), record.begin(), record.end());
  }
  return journal;
}

// Recovery grows the file back as far as the hot journal justifies: the
// whole file a shrinking commit cut (also when the header's size is damaged
// upwards), and not a page for a header that only claims a huge size.
TEST_F(DamagedFile, HotJournalGrowsTheFileOnlyAsFarAsItJustifies) {
  constexpr int kPageSize = 1024;
  for (const char* suffix : {"", "-journal"}) vfs_.Remove(std::string(kFile) + suffix);
  zorbel3* db = open();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(robust::runAll(db,
                           "PRAGMA page_size = 1024; PRAGMA auto_vacuum = INCREMENTAL;"
                           "CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
                           "CREATE INDEX tb ON t(b);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                           " WHERE i < 120) INSERT INTO t SELECT i, printf('%0300d', i) FROM n;"
                           "DELETE FROM t WHERE a % 4 <> 0;"),
            ZORBEL_OK)
      << zorbel3_errmsg(db);
  const std::string content = robust::contentOf(db);
  ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
  const std::vector<unsigned char> before = vfs_.Content(kFile);
  const auto beforePages = static_cast<uint32_t>(before.size() / kPageSize);

  db = open();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(robust::runAll(db, "PRAGMA incremental_vacuum"), ZORBEL_OK) << zorbel3_errmsg(db);
  ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
  const std::vector<unsigned char> after = vfs_.Content(kFile);
  const auto afterPages = static_cast<uint32_t>(after.size() / kPageSize);
  ASSERT_LT(afterPages, beforePages);

  std::vector<uint32_t> allPages;
  for (uint32_t page = 1; page <= beforePages; page++) allPages.push_back(page);
  struct Case {
    const char* what;
    std::vector<unsigned char> file;
    std::vector<unsigned char> journal;
    const std::vector<unsigned char>* expected;
  };
  const Case cases[] = {
      {"the rollback of a shrinking commit", after,
       hotJournal(before, kPageSize, beforePages, allPages), &before},
      {"the same with a damaged size", after, hotJournal(before, kPageSize, 0x7fffffffu, allPages),
       &before},
      {"a huge size beside the shrunk file", after, hotJournal(after, kPageSize, 0xfffffff0u, {1}),
       &after},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vfs_.SetContent(kFile, c.file);
    vfs_.SetContent(std::string(kFile) + "-journal", c.journal);
    db = open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(robust::integrityOf(db), "ok");
    EXPECT_EQ(robust::contentOf(db), content);
    ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
    EXPECT_FALSE(vfs_.Exists(std::string(kFile) + "-journal"));
    EXPECT_EQ(vfs_.Content(kFile).size(), c.expected->size());
    EXPECT_TRUE(vfs_.Content(kFile) == *c.expected);
  }
}

}  // namespace
