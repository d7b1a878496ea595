// PRAGMA and the connection around it: the authorizer asked for every
// pragma, a database file that answers a pragma itself, statements expired
// by a setting, pragma statements stepped again, the settings that reach the
// library (temporary directory, memory map), and allocation failures while a
// pragma is compiled and run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test/unit/admin/pragma_test_util.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/mem.h"

namespace {

using pragmatest::run;

std::string textOrNull(const char* text) { return text != nullptr ? text : "NULL"; }

class PragmaConnection : public catalogtest::CatalogFileTest {};

// ---------------------------------------------------------------------------
// The authorizer

struct Recorder {
  std::vector<std::string> calls;
  int answer = ZORBEL_OK;
  static int callback(void* arg, int action, const char* text1, const char* text2,
                      const char* database, const char* context) {
    auto* self = static_cast<Recorder*>(arg);
    self->calls.push_back(std::to_string(action) + " " + textOrNull(text1) + " " +
                          textOrNull(text2) + " " + textOrNull(database) + " " +
                          textOrNull(context));
    return self->answer;
  }
};

TEST_F(PragmaConnection, AuthorizerIsAskedWithTheNameValueAndSchema) {
  zorbel3* db = open();
  Recorder recorder;
  ASSERT_EQ(zorbel3_set_authorizer(db, Recorder::callback, &recorder), ZORBEL_OK);
  struct Case {
    const char* sql;
    const char* call;
  };
  const Case cases[] = {
      {"PRAGMA page_size", "19 page_size NULL NULL NULL"},
      {"PRAGMA main.cache_size = -5", "19 cache_size -5 main NULL"},
      {"PRAGMA TEMP.user_version", "19 user_version NULL temp NULL"},
      {"PRAGMA table_info('x y')", "19 table_info x y NULL NULL"},
      {"PRAGMA NoSuch(on)", "19 NoSuch on NULL NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    recorder.calls.clear();
    run(db, c.sql);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0], c.call);
  }

  // A denial fails the statement and changes nothing; an answer to ignore
  // makes the statement do nothing, silently.
  recorder.answer = ZORBEL_DENY;
  EXPECT_EQ(run(db, "PRAGMA cache_size = 7"), "error 23: not authorized");
  EXPECT_EQ(run(db, "PRAGMA page_size"), "error 23: not authorized");
  recorder.answer = ZORBEL_IGNORE;
  EXPECT_EQ(run(db, "PRAGMA cache_size = 7"), "");
  EXPECT_EQ(run(db, "PRAGMA cache_size"), "");
  recorder.answer = ZORBEL_OK;
  EXPECT_EQ(run(db, "PRAGMA cache_size"), "-5");
}

// ---------------------------------------------------------------------------
// A file that answers pragmas: the default VFS, with files whose file control
// knows ZORBEL_FCNTL_PRAGMA.

const zorbel3_file_methods* gRealMethods = nullptr;
zorbel3_file_methods gShimMethods;
zorbel3_vfs gShimVfs;
std::vector<std::string> gFileRequests;

int shimFileControl(zorbel3_file* file, int op, void* arg) {
  if (op == ZORBEL_FCNTL_PRAGMA) {
    auto** request = static_cast<char**>(arg);
    gFileRequests.push_back(textOrNull(request[1]) + "=" + textOrNull(request[2]));
    const std::string name = request[1];
    if (name == "vfs_answer") {
      request[0] = zorbel3_mprintf("answer %s", request[2] != nullptr ? request[2] : "none");
      return ZORBEL_OK;
    }
    if (name == "vfs_refusal") {
      request[0] = zorbel3_mprintf("the file refuses %s", request[2]);
      return ZORBEL_ERROR;
    }
    if (name == "vfs_silent_refusal") return ZORBEL_READONLY;
  }
  return gRealMethods->xFileControl(file, op, arg);
}

int shimOpen(zorbel3_vfs* vfs, const char* name, zorbel3_file* file, int flags, int* outFlags) {
  auto* real = static_cast<zorbel3_vfs*>(vfs->pAppData);
  const int rc = real->xOpen(real, name, file, flags, outFlags);
  if (rc == ZORBEL_OK && file->pMethods != nullptr) {
    if (gRealMethods == nullptr) {
      gRealMethods = file->pMethods;
      gShimMethods = *gRealMethods;
      gShimMethods.xFileControl = shimFileControl;
    }
    if (file->pMethods == gRealMethods) file->pMethods = &gShimMethods;
  }
  return rc;
}

TEST_F(PragmaConnection, TheDatabaseFileMayAnswerAPragma) {
  zorbel3_vfs* real = zorbel3_vfs_find(nullptr);
  ASSERT_NE(real, nullptr);
  gShimVfs = *real;
  gShimVfs.zName = "pragma-shim";
  gShimVfs.pAppData = real;
  gShimVfs.xOpen = shimOpen;
  ASSERT_EQ(zorbel3_vfs_register(&gShimVfs, 0), ZORBEL_OK);
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open_v2(path_.c_str(), &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE,
                            "pragma-shim"),
            ZORBEL_OK);
  open_.push_back(db);

  // The file's answer is one row in a column named after it.
  zorbel3_stmt* stmt = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db, "PRAGMA vfs_answer = 'x'", -1, &stmt, nullptr), ZORBEL_OK);
  ASSERT_EQ(zorbel3_column_count(stmt), 1);
  EXPECT_STREQ(zorbel3_column_name(stmt, 0), "answer x");
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(zorbel3_column_text(stmt, 0)), "answer x");
  EXPECT_EQ(zorbel3_step(stmt), ZORBEL_DONE);
  zorbel3_finalize(stmt);

  // Its refusal fails the statement with the file's code and message.
  EXPECT_EQ(run(db, "PRAGMA vfs_refusal = 3"), "error 1: the file refuses 3");
  EXPECT_EQ(run(db, "PRAGMA vfs_silent_refusal"), "error 8: attempt to write a readonly database");
  // What the file does not know goes on to the pragma table.
  gFileRequests.clear();
  EXPECT_EQ(run(db, "PRAGMA main.user_version = -2; PRAGMA user_version"), "-2");
  EXPECT_EQ(gFileRequests, (std::vector<std::string>{"user_version=-2", "user_version=NULL"}));

  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
  open_.clear();
  EXPECT_EQ(zorbel3_vfs_unregister(&gShimVfs), ZORBEL_OK);
}

// ---------------------------------------------------------------------------
// Statements

TEST_F(PragmaConnection, AFlagChangeExpiresEveryPreparedStatement) {
  zorbel3* db = open();
  zorbel3_stmt* stmt = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db, "SELECT 1", -1, &stmt, nullptr), ZORBEL_OK);
  EXPECT_EQ(run(db, "PRAGMA cache_size = 10"), "");
  EXPECT_EQ(zorbel3_expired(stmt), 0);
  EXPECT_EQ(run(db, "PRAGMA reverse_unordered_selects = 1"), "");
  EXPECT_EQ(zorbel3_expired(stmt), 1);
  // An expired version-2 statement is compiled again when stepped.
  EXPECT_EQ(zorbel3_step(stmt), ZORBEL_ROW);
  zorbel3_finalize(stmt);
}

// A pragma that changes a setting applies it again when stepped again (it
// is compiled afresh); a read of a header value reads the current value.
TEST_F(PragmaConnection, PragmaStatementsSteppedAgain) {
  zorbel3* db = open();
  zorbel3_stmt* set = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db, "PRAGMA cache_size = 10", -1, &set, nullptr), ZORBEL_OK);
  EXPECT_EQ(run(db, "PRAGMA cache_size"), "10");
  EXPECT_EQ(zorbel3_step(set), ZORBEL_DONE);
  EXPECT_EQ(run(db, "PRAGMA cache_size = 20; PRAGMA cache_size"), "20");
  ASSERT_EQ(zorbel3_reset(set), ZORBEL_OK);
  EXPECT_EQ(zorbel3_step(set), ZORBEL_DONE);
  EXPECT_EQ(run(db, "PRAGMA cache_size"), "10");
  zorbel3_finalize(set);

  zorbel3_stmt* read = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db, "PRAGMA user_version", -1, &read, nullptr), ZORBEL_OK);
  for (int version : {0, 4, -9}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(run(db, "PRAGMA user_version = " + std::to_string(version)), "");
    ASSERT_EQ(zorbel3_step(read), ZORBEL_ROW);
    EXPECT_EQ(zorbel3_column_int(read, 0), version);
    EXPECT_EQ(zorbel3_step(read), ZORBEL_DONE);
    ASSERT_EQ(zorbel3_reset(read), ZORBEL_OK);
  }
  zorbel3_finalize(read);
}

// case_sensitive_like replaces the connection's LIKE functions; while a
// statement runs it cannot, and says so.
TEST_F(PragmaConnection, CaseSensitiveLikeWaitsForRunningStatements) {
  zorbel3* db = open();
  EXPECT_EQ(run(db, "PRAGMA case_sensitive_like = 1; SELECT 'a' LIKE 'A'"), "0");
  zorbel3_stmt* running = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db, "SELECT 1 UNION ALL SELECT 2", -1, &running, nullptr),
            ZORBEL_OK);
  ASSERT_EQ(zorbel3_step(running), ZORBEL_ROW);
  EXPECT_EQ(run(db, "PRAGMA case_sensitive_like = 0"),
            "error 5: unable to delete/modify user-function due to active statements");
  zorbel3_finalize(running);
  EXPECT_EQ(run(db, "SELECT 'a' LIKE 'A'"), "0");
  EXPECT_EQ(run(db, "PRAGMA case_sensitive_like = 0; SELECT 'a' LIKE 'A'"), "1");
}

// EXPLAIN lists the program of a pragma without running it.
TEST_F(PragmaConnection, ExplainListsThePragmasProgram) {
  zorbel3* db = open();
  const std::string listing = run(db, "EXPLAIN PRAGMA user_version");
  EXPECT_NE(listing.find("ReadCookie"), std::string::npos) << listing;
  EXPECT_NE(listing.find("ResultRow"), std::string::npos) << listing;
  EXPECT_EQ(run(db, "EXPLAIN PRAGMA user_version = 3").find("SetCookie") != std::string::npos,
            true);
  EXPECT_EQ(run(db, "PRAGMA user_version"), "0");
}

// ---------------------------------------------------------------------------
// Settings of the library and of the database file

TEST_F(PragmaConnection, TempStoreDirectoryMustBeWritable) {
  zorbel3* db = open();
  EXPECT_EQ(run(db, "PRAGMA temp_store_directory"), "NULL");
  EXPECT_EQ(run(db, "PRAGMA temp_store_directory = '" + dir_ + "'"), "");
  EXPECT_EQ(run(db, "PRAGMA temp_store_directory"), dir_);
  EXPECT_EQ(run(db, "PRAGMA temp_store_directory = '" + dir_ + "/missing'"),
            "error 1: not a writable directory");
  EXPECT_EQ(run(db, "PRAGMA temp_store_directory"), dir_);
  // A temporary database opened now has its file there (and removes it).
  EXPECT_EQ(run(db, "PRAGMA temp.user_version = 1; PRAGMA temp.user_version"), "1");
  EXPECT_EQ(run(db, "PRAGMA temp_store_directory = ''"), "");
  EXPECT_EQ(run(db, "PRAGMA temp_store_directory"), "NULL");
  EXPECT_EQ(zorbel3_temp_directory, nullptr);
  // The temporary database was closed for the change: it starts afresh.
  EXPECT_EQ(run(db, "PRAGMA temp.user_version"), "0");
}

TEST_F(PragmaConnection, MemoryMapSizeOfTheFile) {
  zorbel3* db = open();
  EXPECT_EQ(run(db, "PRAGMA mmap_size"), "0");
  EXPECT_EQ(run(db, "PRAGMA mmap_size = 0x100000"), "1048576");
  EXPECT_EQ(run(db, "PRAGMA main.mmap_size"), "1048576");
  EXPECT_EQ(db->mmapSize, 1048576);
  EXPECT_EQ(run(db, "PRAGMA main.mmap_size = 4096"), "4096");
  EXPECT_EQ(db->mmapSize, 1048576);  // a qualified size is the database's only
  EXPECT_EQ(run(db, "PRAGMA mmap_size = -1"), "0");
  EXPECT_EQ(run(db, "PRAGMA user_version = 3; PRAGMA user_version"), "3");
}

TEST_F(PragmaConnection, DatabaseListNamesTheFiles) {
  zorbel3* db = open();
  EXPECT_EQ(run(db, "PRAGMA database_list"), "0|main|" + path_);
  EXPECT_EQ(run(db, "ATTACH ':memory:' AS aux; PRAGMA temp.user_version; PRAGMA database_list"),
            "0\n0|main|" + path_ + "\n1|temp|\n2|aux|");
}

TEST_F(PragmaConnection, SettingsReachTheConnection) {
  zorbel3* db = open();
  EXPECT_EQ(run(db, "PRAGMA busy_timeout = 1500"), "1500");
  EXPECT_EQ(db->busyTimeout, 1500);
  EXPECT_EQ(zorbel3_busy_timeout(db, 0), ZORBEL_OK);
  EXPECT_EQ(run(db, "PRAGMA busy_timeout"), "0");
  EXPECT_EQ(run(db, "PRAGMA threads = 3"), "3");
  EXPECT_EQ(zorbel3_limit(db, ZORBEL_LIMIT_WORKER_THREADS, -1), 3);
  EXPECT_EQ(run(db, "PRAGMA page_size = 2048"), "");
  EXPECT_EQ(db->nextPageSize, 2048);
  EXPECT_EQ(run(db, "PRAGMA auto_vacuum = incremental"), "");
  EXPECT_EQ(db->nextAutovac, 2);
  EXPECT_EQ(run(db, "PRAGMA defer_foreign_keys = 1"), "");
  db->deferredImmViolations = 3;
  EXPECT_EQ(run(db, "PRAGMA defer_foreign_keys = 0"), "");
  EXPECT_EQ(db->deferredImmViolations, 0);
  EXPECT_EQ(run(db, "PRAGMA fullfsync = 1; PRAGMA fullfsync"), "1");
  EXPECT_EQ(db->flags & 0x08u, 0x08u);
  EXPECT_EQ(run(db, "PRAGMA soft_heap_limit = 5000000"), "5000000");
  EXPECT_EQ(zorbel3_soft_heap_limit64(-1), 5000000);
  EXPECT_EQ(run(db, "PRAGMA soft_heap_limit = 0"), "0");
}

// ---------------------------------------------------------------------------
// Allocation failures: each attempt either succeeds as without failures or
// fails with ZORBEL_NOMEM, and every failure gives all its memory back.

TEST_F(PragmaConnection, AllocationFailuresWhileAPragmaCompilesAndRuns) {
  write({{"table", "t", "t", catalogtest::kMakeRoot, "CREATE TABLE t(a, b NOT NULL)"},
         {"index", "ti", "t", catalogtest::kMakeIndexRoot, "CREATE INDEX ti ON t(b, a)"}});
  zorbel3* db = open();
  zorbel3LookasideDisable(db);
  const char* statements[] = {
      "PRAGMA page_size",
      "PRAGMA cache_size = 77",
      "PRAGMA user_version = 5",
      "PRAGMA main.user_version",
      "PRAGMA table_info(t)",
      "PRAGMA index_xinfo(ti)",
      "PRAGMA index_list(t)",
      "PRAGMA collation_list",
      "PRAGMA compile_options",
      "PRAGMA journal_mode = truncate",
      "PRAGMA integrity_check",
      "PRAGMA quick_check(3)",
      "PRAGMA case_sensitive_like = 1",
      "PRAGMA stats",
      "PRAGMA database_list",
      "PRAGMA encoding",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    const std::string expected = run(db, sql);
    ASSERT_EQ(expected.find("error"), std::string::npos) << expected;
    int failures = 0;
    for (int n = 1;; n++) {
      SCOPED_TRACE(n);
      const zorbel3_int64 before = zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED);
      const bool loadedBefore = (db->dbs[0].schema->flags & kSchemaLoaded) != 0;
      zorbel::test::FailAllocationAt(n);
      const std::string got = run(db, sql);
      const int injected = zorbel::test::StopFailingAllocations();
      zorbel3Error(db, ZORBEL_OK);
      if (injected == 0) {
        EXPECT_EQ(got, expected);
        break;
      }
      if (got != expected) {
        failures++;
        EXPECT_NE(got.find("error 7: out of memory"), std::string::npos) << got;
      }
      // A failure may reset the catalog, whose memory comes back when it is
      // read again: memory balances across attempts that keep it loaded.
      if (loadedBefore && (db->dbs[0].schema->flags & kSchemaLoaded) != 0) {
        EXPECT_EQ(zorbel3StatusValue(ZORBEL_STATUS_MEMORY_USED), before) << got;
      }
      ASSERT_LT(n, 3000);
    }
    EXPECT_GT(failures, 0);
  }
  zorbel3LookasideEnable(db);
}

}  // namespace
