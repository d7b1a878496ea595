// Opening and closing: flag validation, the defaults of a new connection,
// zorbel3_open16, close refused while statements live, close_v2 leaving a
// zombie that goes with its last statement, and allocation failure at every
// allocation of open and close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "test/unit/api/api_test_util.h"
#include "zorbel3/api/api.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/core/mutex.h"
#include "zorbel3/zorbel3.h"

namespace {

using apitest::LogCapture;

// Follows a connection from open to close and checks its fields, the registry of live connections
// and the log. An open that fails with misuse or out of memory gives no handle, while the other
// failures tested here give a sick handle that reports its error and still has to be closed.
// Statements are simulated by setting stmtList to a non-null value, which has to be reset before
// the connection can go. Several tests therefore depend on the connection's internal fields, not
// just on the public calls.
class OpenCloseTest : public testing::Test {
 protected:
  void SetUp() override {
    apitest::ensureLogCapture();
    LogCapture::instance().clear();
  }
};

TEST_F(OpenCloseTest, AccessFlagsMustBeOneOfThreeCombinations) {
  struct Case {
    int flags;
    int rc;
  };
  const Case cases[] = {
      {0, ZORBEL_MISUSE},
      {ZORBEL_OPEN_READONLY, ZORBEL_OK},
      {ZORBEL_OPEN_READWRITE, ZORBEL_OK},
      {ZORBEL_OPEN_READONLY | ZORBEL_OPEN_READWRITE, ZORBEL_MISUSE},
      {ZORBEL_OPEN_CREATE, ZORBEL_MISUSE},
      {ZORBEL_OPEN_READONLY | ZORBEL_OPEN_CREATE, ZORBEL_MISUSE},
      {ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, ZORBEL_OK},
      {7, ZORBEL_MISUSE},
      // Internal file-kind bits are removed, not refused.
      {ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_MAIN_JOURNAL | ZORBEL_OPEN_WAL |
           ZORBEL_OPEN_DELETEONCLOSE,
       ZORBEL_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    zorbel3* db = reinterpret_cast<zorbel3*>(&db);  // must be overwritten
    // Cleared for each row, so that the misuse line found below comes from this call.
    LogCapture::instance().clear();
    EXPECT_EQ(zorbel3_open_v2(":memory:", &db, c.flags, nullptr), c.rc);
    if (c.rc == ZORBEL_MISUSE) {
      EXPECT_EQ(db, nullptr);
      EXPECT_TRUE(LogCapture::instance().contains(ZORBEL_MISUSE, "misuse at line "));
      continue;
    }
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->openFlags & zorbel::kFileKindFlags, 0u);
    EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
  }
  // Valid flags do not help when there is no place to store the handle.
  EXPECT_EQ(zorbel3_open_v2(":memory:", nullptr, ZORBEL_OPEN_READWRITE, nullptr), ZORBEL_MISUSE);
}

TEST_F(OpenCloseTest, UnknownVfsLeavesASickHandle) {
  zorbel3* db = nullptr;
  EXPECT_EQ(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE, "nosuch"), ZORBEL_ERROR);
  ASSERT_NE(db, nullptr);
  // The failed open still produced a connection, marked sick so that it can report its message
  // until it is closed.
  EXPECT_EQ(db->magic, kMagicSick);
  EXPECT_STREQ(zorbel3_errmsg(db), "no such vfs: nosuch");
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
  ASSERT_EQ(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE, "unix-none"), ZORBEL_OK);
  EXPECT_STREQ(db->vfs->zName, "unix-none");
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

TEST_F(OpenCloseTest, NewConnectionDefaults) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  EXPECT_EQ(db->magic, kMagicOpen);
  EXPECT_EQ(db->errMask, 0xFF);
  EXPECT_EQ(db->dbCount, 2);
  EXPECT_EQ(db->dbs, db->builtinDbs);
  EXPECT_STREQ(db->dbs[0].name, "main");
  EXPECT_EQ(db->dbs[0].safetyLevel, 3);
  EXPECT_STREQ(db->dbs[1].name, "temp");
  EXPECT_EQ(db->dbs[1].safetyLevel, 1);
  // Compares the whole word, so a change to one default bit is enough to fail here.
  EXPECT_EQ(db->flags, 0x01100060u);
  EXPECT_EQ(db->autoCommit, 1);
  EXPECT_EQ(db->nextAutovac, -1);
  EXPECT_EQ(db->sorterMmapMax, 2147483647);
  EXPECT_EQ(db->encoding, ZORBEL_UTF8);
  EXPECT_EQ(db->openFlags, static_cast<uint32_t>(ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE));
  EXPECT_NE(db->vfs, nullptr);
  EXPECT_EQ(zorbel3_get_autocommit(db), 1);
  EXPECT_EQ(zorbel3_changes(db), 0);
  EXPECT_EQ(zorbel3_total_changes(db), 0);
  EXPECT_EQ(zorbel3_last_insert_rowid(db), 0);
  EXPECT_EQ(zorbel3_next_stmt(db, nullptr), nullptr);
  EXPECT_EQ(zorbel3_db_handle(nullptr), nullptr);
  // The built-in collations are in place, BINARY for UTF-8 the default.
  EXPECT_NE(db->defaultColl, nullptr);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

TEST_F(OpenCloseTest, Open16ConvertsTheNameAndUsesUtf16) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open16(u":memory:", &db), ZORBEL_OK);
  // Opening by a 16-bit name also sets the database encoding, where zorbel3_open leaves UTF-8.
  EXPECT_EQ(db->encoding, ZORBEL_UTF16LE);
  EXPECT_STREQ(zorbel3_db_filename(db, "main"), "");
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
  // An absent name counts as empty (a temporary database).
  ASSERT_EQ(zorbel3_open16(nullptr, &db), ZORBEL_OK);
  EXPECT_STREQ(zorbel3_db_filename(db, "main"), "");
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
  // Non-ASCII names survive the conversion.
  apitest::TempDir dir;
  std::string path = dir.path() + "/caf\xC3\xA9.db";
  // Turns each byte of the directory path into one UTF-16 unit, which is right for ASCII
  // characters. The accented letter is added separately: it is the two bytes C3 A9 in UTF-8 but
  // the single unit 00E9 in UTF-16.
  std::u16string widePath(dir.path().begin(), dir.path().end());
  widePath += u"/caf\u00E9.db";
  ASSERT_EQ(zorbel3_open16(widePath.c_str(), &db), ZORBEL_OK);
  EXPECT_STREQ(zorbel3_db_filename(db, "main"), path.c_str());
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
  EXPECT_EQ(zorbel3_open16(u"x", nullptr), ZORBEL_MISUSE);
}

// A UTF-16 name is read as bytes: it need not be aligned for char16_t.
TEST_F(OpenCloseTest, Open16AcceptsAnUnalignedName) {
  static constexpr char16_t kName[] = u":memory:";
  // The name takes 9 units with its terminator, 18 bytes, and the extra byte makes room for the
  // shift. The buffer is aligned to 4, so buffer + 1 is certain to be an odd address.
  alignas(4) unsigned char buffer[sizeof(kName) + 1];
  std::memcpy(buffer + 1, kName, sizeof(kName));
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open16(buffer + 1, &db), ZORBEL_OK);
  EXPECT_STREQ(zorbel3_db_filename(db, "main"), "");
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

TEST_F(OpenCloseTest, MissingFileOpenedReadOnlyCannotOpen) {
  apitest::TempDir dir;
  std::string path = dir.path() + "/absent.db";
  zorbel3* db = nullptr;
  int rc = zorbel3_open_v2(path.c_str(), &db, ZORBEL_OPEN_READONLY, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(rc, ZORBEL_CANTOPEN);
  EXPECT_EQ(db->magic, kMagicSick);
  EXPECT_STREQ(zorbel3_errmsg(db), "unable to open database file");
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

TEST_F(OpenCloseTest, CloseWithLiveStatementIsBusy) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  db->stmtList = reinterpret_cast<Vdbe*>(&db);  // stands in for a prepared statement
  EXPECT_EQ(zorbel3_close(db), ZORBEL_BUSY);
  EXPECT_EQ(zorbel3_errcode(db), ZORBEL_BUSY);
  EXPECT_STREQ(zorbel3_errmsg(db),
               "unable to close due to unfinalized statements or unfinished backups");
  // Still open and usable.
  EXPECT_EQ(zorbel3_limit(db, ZORBEL_LIMIT_COLUMN, -1), 2000);
  // Needed before closing, since the marker would make this close busy too.
  db->stmtList = nullptr;
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

TEST_F(OpenCloseTest, CloseV2LeavesAZombieUntilTheLastStatementGoes) {
  // Compared relatively, because the registry is shared by the process.
  int before = zorbel3RegistryCount();
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  db->stmtList = reinterpret_cast<Vdbe*>(&db);
  EXPECT_EQ(zorbel3_close_v2(db), ZORBEL_OK);
  EXPECT_EQ(db->magic, kMagicZombie);
  EXPECT_EQ(zorbel3RegistryCount(), before + 1);
  // A statement finishing while others remain keeps the zombie.
  zorbel3MutexEnter(db->mutex);
  // Gives up the mutex itself, so the test enters it without a matching leave. stmtList is still
  // set, so the connection stays.
  zorbel3LeaveMutexAndCloseZombie(db);
  EXPECT_TRUE(zorbel3RegistryContains(db));
  // The last one frees it.
  db->stmtList = nullptr;
  zorbel3MutexEnter(db->mutex);
  zorbel3LeaveMutexAndCloseZombie(db);
  // db now points to freed memory. The registry check uses the pointer's value alone.
  EXPECT_FALSE(zorbel3RegistryContains(db));
  EXPECT_EQ(zorbel3RegistryCount(), before);
}

// Closing releases what the connection registered, calling each destructor
// once.
TEST_F(OpenCloseTest, CloseCallsRegistrationDestructors) {
  // Static, because the destructor is passed as a plain function pointer and so cannot capture.
  // The assignment below resets it when the test is repeated in one process.
  static int destroyed = 0;
  destroyed = 0;
  auto destructor = [](void*) { destroyed++; };
  auto compare = [](void*, int, const void*, int, const void*) { return 0; };
  auto scalar = [](zorbel3_context*, int, zorbel3_value**) {};
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  ASSERT_EQ(zorbel3_create_collation_v2(db, "mine", ZORBEL_UTF8, nullptr, compare, destructor),
            ZORBEL_OK);
  ASSERT_EQ(zorbel3_create_function_v2(db, "f", 1, ZORBEL_UTF8, nullptr, scalar, nullptr, nullptr,
                                       destructor),
            ZORBEL_OK);
  EXPECT_EQ(destroyed, 0);
  ASSERT_EQ(zorbel3_close(db), ZORBEL_OK);
  // One call for the collation and one for the function. A destructor run twice would make it 3.
  EXPECT_EQ(destroyed, 2);
}

TEST_F(OpenCloseTest, LeavingTheMutexOfAnOpenConnectionDoesNotCloseIt) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  zorbel3MutexEnter(db->mutex);
  zorbel3LeaveMutexAndCloseZombie(db);
  EXPECT_TRUE(zorbel3RegistryContains(db));
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

// Every allocation of open and close fails in turn: each open either
// succeeds or reports ZORBEL_NOMEM without a handle, and nothing leaks.
TEST_F(OpenCloseTest, AllocationFailureAtEveryStep) {
  apitest::TempDir dir;
  std::string path = dir.path() + "/plain.db";
  // The open below does not ask for creation, so the file has to exist.
  dir.createEmptyFile("plain.db");
  const std::string names[] = {":memory:", "file:" + path + "?mode=ro&cache=private&k=v", path};
  for (const std::string& name : names) {
    // Each pass lets a later allocation fail: the first with n = 1, the next with n = 2, and so on
    // until n is beyond the last allocation made by the open.
    for (int n = 1;; n++) {
      SCOPED_TRACE(name + " failing allocation " + std::to_string(n));
      zorbel3_int64 memoryBefore = zorbel3_memory_used();
      int registered = zorbel3RegistryCount();
      zorbel::test::FailAllocationAt(n);
      zorbel3* db = nullptr;
      int rc = zorbel3_open_v2(name.c_str(), &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_URI, nullptr);
      // Injection ends here, before the close and the checks, so those run with working
      // allocation.
      int failures = zorbel::test::StopFailingAllocations();
      if (n == 1) {
        EXPECT_GT(failures, 0);  // the workload does allocate
      }
      if (rc == ZORBEL_NOMEM) {
        EXPECT_EQ(db, nullptr);
      } else {
        // Success is possible even when an allocation failed, as long as the open could do without
        // it.
        ASSERT_EQ(rc, ZORBEL_OK);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(zorbel3_errcode(db), ZORBEL_OK);
        EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
      }
      EXPECT_EQ(zorbel3RegistryCount(), registered);
      EXPECT_EQ(zorbel3_memory_used(), memoryBefore);
      // Nothing was made to fail, so the open ran in full and this name is done. If an open makes
      // 20 allocations, passes 1 to 20 see a failure and pass 21 stops here.
      if (failures == 0) break;
      ASSERT_LT(n, 500);
    }
  }
}

}  // namespace

// Opening a connection opens its main database file through the B-tree: the
// file then exists, its name is the pager's, and a read-only open is read-only.
TEST(OpenDatabaseFileTest, OpensTheMainDatabaseThroughTheBtree) {
  apitest::TempDir dir;
  std::string path = dir.path() + "/main.db";
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(path.c_str(), &db), ZORBEL_OK);
  ASSERT_NE(db->dbs[0].btree, nullptr);
  const char* name = zorbel3_db_filename(db, "main");
  ASSERT_NE(name, nullptr);
  // Matches part of the name, as the connection may hold a longer form of the path.
  EXPECT_NE(std::string(name).find("main.db"), std::string::npos);
  EXPECT_EQ(zorbel3_db_readonly(db, "main"), 0);
  // An unknown database name gives -1, distinct from 0 for writable and 1 for read-only.
  EXPECT_EQ(zorbel3_db_readonly(db, "nosuch"), -1);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);

  // Relies on the file left by the first open, since a read-only open does not create one.
  ASSERT_EQ(zorbel3_open_v2(path.c_str(), &db, ZORBEL_OPEN_READONLY, nullptr), ZORBEL_OK);
  EXPECT_EQ(zorbel3_db_readonly(db, "main"), 1);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);

  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  EXPECT_STREQ(zorbel3_db_filename(db, "main"), "");
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}
