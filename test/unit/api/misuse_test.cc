// Misuse detection: public functions given a null, closed, never-opened or
// foreign connection pointer return ZORBEL_MISUSE and log the reason, without
// reading the memory behind a pointer that is not a live connection (the
// sanitizer build would report such a read).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test/unit/api/api_test_util.h"
#include "zorbel3/api/api.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/zorbel3.h"

namespace {

using apitest::LogCapture;

// Every public entry point that takes a connection and returns a result code,
// each called on `db`.
struct EntryPoint {
  const char* name;
  std::function<int(zorbel3*)> call;
};

std::vector<EntryPoint> entryPoints() {
  return {
      {"exec", [](zorbel3* db) { return zorbel3_exec(db, "", nullptr, nullptr, nullptr); }},
      {"get_table",
       [](zorbel3* db) {
         char** table = nullptr;
         return zorbel3_get_table(db, "", &table, nullptr, nullptr, nullptr);
       }},
      {"busy_handler", [](zorbel3* db) { return zorbel3_busy_handler(db, nullptr, nullptr); }},
      {"busy_timeout", [](zorbel3* db) { return zorbel3_busy_timeout(db, 10); }},
      {"trace_v2", [](zorbel3* db) { return zorbel3_trace_v2(db, 0, nullptr, nullptr); }},
      {"wal_autocheckpoint", [](zorbel3* db) { return zorbel3_wal_autocheckpoint(db, 5); }},
      {"db_config",
       [](zorbel3* db) { return zorbel3_db_config(db, ZORBEL_DBCONFIG_ENABLE_FKEY, -1, nullptr); }},
      {"extended_result_codes", [](zorbel3* db) { return zorbel3_extended_result_codes(db, 1); }},
      {"enable_load_extension", [](zorbel3* db) { return zorbel3_enable_load_extension(db, 1); }},
      {"prepare_v2",
       [](zorbel3* db) {
         zorbel3_stmt* stmt = nullptr;
         return zorbel3_prepare_v2(db, "", -1, &stmt, nullptr);
       }},
      {"prepare",
       [](zorbel3* db) {
         zorbel3_stmt* stmt = nullptr;
         return zorbel3_prepare(db, "", -1, &stmt, nullptr);
       }},
      {"prepare16_v2",
       [](zorbel3* db) {
         zorbel3_stmt* stmt = nullptr;
         return zorbel3_prepare16_v2(db, u"", -1, &stmt, nullptr);
       }},
      {"file_control", [](zorbel3* db) { return zorbel3_file_control(db, "main", 0, nullptr); }},
      {"blob_open",
       [](zorbel3* db) {
         zorbel3_blob* blob = nullptr;
         return zorbel3_blob_open(db, "main", "t", "c", 1, 0, &blob);
       }},
      {"create_module",
       [](zorbel3* db) { return zorbel3_create_module(db, "m", nullptr, nullptr); }},
      {"declare_vtab", [](zorbel3* db) { return zorbel3_declare_vtab(db, "CREATE TABLE x(a)"); }},
      {"vtab_config", [](zorbel3* db) { return zorbel3_vtab_config(db, 1, 1); }},
      {"set_authorizer", [](zorbel3* db) { return zorbel3_set_authorizer(db, nullptr, nullptr); }},
      {"table_column_metadata",
       [](zorbel3* db) {
         return zorbel3_table_column_metadata(db, nullptr, "t", nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
       }},
      {"wal_checkpoint", [](zorbel3* db) { return zorbel3_wal_checkpoint(db, nullptr); }},
      {"db_cacheflush", [](zorbel3* db) { return zorbel3_db_cacheflush(db); }},
      {"db_release_memory", [](zorbel3* db) { return zorbel3_db_release_memory(db); }},
  };
}

// Calls that report misuse through a neutral result instead of a code.
void expectNeutralResults(zorbel3* db) {
  EXPECT_EQ(zorbel3_limit(db, ZORBEL_LIMIT_LENGTH, -1), -1);
  EXPECT_EQ(zorbel3_changes(db), 0);
  EXPECT_EQ(zorbel3_total_changes(db), 0);
  EXPECT_EQ(zorbel3_last_insert_rowid(db), 0);
  EXPECT_EQ(zorbel3_get_autocommit(db), 0);
  EXPECT_EQ(zorbel3_db_mutex(db), nullptr);
  EXPECT_EQ(zorbel3_db_filename(db, "main"), nullptr);
  EXPECT_EQ(zorbel3_db_readonly(db, "main"), -1);
  EXPECT_EQ(zorbel3_next_stmt(db, nullptr), nullptr);
  EXPECT_EQ(zorbel3_commit_hook(db, nullptr, nullptr), nullptr);
  EXPECT_EQ(zorbel3_rollback_hook(db, nullptr, nullptr), nullptr);
  EXPECT_EQ(zorbel3_update_hook(db, nullptr, nullptr), nullptr);
  EXPECT_EQ(zorbel3_trace(db, nullptr, nullptr), nullptr);
  EXPECT_EQ(zorbel3_profile(db, nullptr, nullptr), nullptr);
  EXPECT_EQ(zorbel3_wal_hook(db, nullptr, nullptr), nullptr);
  zorbel3_progress_handler(db, 1, nullptr, nullptr);
  zorbel3_interrupt(db);
}

class MisuseTest : public testing::Test {
 protected:
  void SetUp() override {
    apitest::ensureLogCapture();
    LogCapture::instance().clear();
  }

  // Every entry point rejects `db`; the log names it as `kind`.
  void expectRejected(zorbel3* db, const char* kind) {
    std::string expected = std::string("API call with ") + kind + " database connection pointer";
    for (const EntryPoint& entry : entryPoints()) {
      SCOPED_TRACE(entry.name);
      LogCapture::instance().clear();
      EXPECT_EQ(entry.call(db), ZORBEL_MISUSE);
      EXPECT_TRUE(LogCapture::instance().contains(ZORBEL_MISUSE, expected));
      EXPECT_TRUE(LogCapture::instance().contains(ZORBEL_MISUSE, "misuse at line "));
    }
    expectNeutralResults(db);
  }
};

TEST_F(MisuseTest, NullConnection) { expectRejected(nullptr, "NULL"); }

TEST_F(MisuseTest, ClosedConnectionIsNotRead) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
  // The record is freed: the checks must answer from the registry alone.
  EXPECT_FALSE(zorbel3RegistryContains(db));
  expectRejected(db, "invalid");
  EXPECT_EQ(zorbel3_errcode(db), ZORBEL_MISUSE);
  EXPECT_STREQ(zorbel3_errmsg(db), "library routine called out of sequence");
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(zorbel3_errmsg16(db))),
            u"library routine called out of sequence");
  EXPECT_EQ(zorbel3_close(db), ZORBEL_MISUSE);
  EXPECT_EQ(zorbel3_close_v2(db), ZORBEL_MISUSE);
}

TEST_F(MisuseTest, ForeignPointerIsNotRead) {
  // Memory that is not a connection, with a valid-looking state word.
  alignas(zorbel3) unsigned char bytes[sizeof(zorbel3)] = {};
  auto* fake = reinterpret_cast<zorbel3*>(bytes);
  uint32_t open = kMagicOpen;
  std::memcpy(bytes + offsetof(zorbel3, magic), &open, sizeof(open));
  expectRejected(fake, "invalid");
  EXPECT_EQ(zorbel3_close(fake), ZORBEL_MISUSE);
}

// A connection whose open failed is sick: it reports its error and closes,
// everything else is misuse with "unopened".
TEST_F(MisuseTest, SickConnection) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open_v2("file:x?mode=bogus", &db,
                            ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_URI, nullptr),
            ZORBEL_ERROR);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(zorbel3_errcode(db), ZORBEL_ERROR);
  EXPECT_STREQ(zorbel3_errmsg(db), "no such access mode: bogus");
  expectRejected(db, "unopened");
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

// A zombie (closed with close_v2 while a statement lives) rejects every call.
TEST_F(MisuseTest, ZombieConnection) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  // Stands in for a live statement; nothing dereferences it.
  db->stmtList = reinterpret_cast<Vdbe*>(&db);
  ASSERT_EQ(zorbel3_close_v2(db), ZORBEL_OK);
  expectRejected(db, "invalid");
  EXPECT_EQ(zorbel3_close(db), ZORBEL_MISUSE);
  // The statement finishes: the zombie goes.
  db->stmtList = nullptr;
  zorbel3MutexEnter(db->mutex);
  zorbel3LeaveMutexAndCloseZombie(db);
  EXPECT_FALSE(zorbel3RegistryContains(db));
}

TEST_F(MisuseTest, MisuseLineFormat) {
  LogCapture::instance().clear();
  EXPECT_EQ(zorbel3MisuseAt(1234), ZORBEL_MISUSE);
  auto lines = LogCapture::instance().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, ZORBEL_MISUSE);
  EXPECT_EQ(lines[0].second,
            "misuse at line 1234 of [" + std::string(zorbel3_sourceid(), 10) + "]");
}

TEST_F(MisuseTest, RegistryTracksManyConnections) {
  // Enough connections to grow the registry several times, closed in an
  // interleaved order so that removal has to repair probe runs.
  std::vector<zorbel3*> dbs(100, nullptr);
  int before = zorbel3RegistryCount();
  for (auto& db : dbs) ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  EXPECT_EQ(zorbel3RegistryCount(), before + 100);
  for (size_t i = 0; i < dbs.size(); i += 2) ASSERT_EQ(zorbel3_close(dbs[i]), ZORBEL_OK);
  for (size_t i = 0; i < dbs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(zorbel3RegistryContains(dbs[i]), i % 2 == 1);
  }
  for (size_t i = 1; i < dbs.size(); i += 2) ASSERT_EQ(zorbel3_close(dbs[i]), ZORBEL_OK);
  EXPECT_EQ(zorbel3RegistryCount(), before);
}

TEST_F(MisuseTest, CloseOfNullIsANoOp) {
  EXPECT_EQ(zorbel3_close(nullptr), ZORBEL_OK);
  EXPECT_EQ(zorbel3_close_v2(nullptr), ZORBEL_OK);
  EXPECT_TRUE(LogCapture::instance().lines().empty());
}

}  // namespace
