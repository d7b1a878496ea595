// The end of a statement's run (zorbel3VdbeHalt): the autocommit commit of
// a statement writing two database files, with a master journal when both
// need one and without when only one does; the deferred foreign-key check
// and the commit hook's veto, which roll everything back. The programs are
// built by hand and run through zorbel3_step; the second database is put
// into the connection's list directly until ATTACH exists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zorbel3/api/connection.h"
#include "zorbel3/btree/btree.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/vm/vm.h"
#include "zorbel3/zorbel3.h"

namespace {

// A VFS over the default one that records the flags of every open and the
// names it deletes.
struct Recorder {
  zorbel3_vfs vfs;
  zorbel3_vfs* base;
  std::vector<std::pair<std::string, int>> opens;
  std::vector<std::string> deletes;
};
Recorder gRecorder;

int recordOpen(zorbel3_vfs* vfs, const char* name, zorbel3_file* file, int flags, int* out) {
  gRecorder.opens.emplace_back(name != nullptr ? name : "", flags);
  zorbel3_vfs* base = static_cast<Recorder*>(vfs->pAppData)->base;
  return base->xOpen(base, name, file, flags, out);
}

int recordDelete(zorbel3_vfs* vfs, const char* name, int syncDir) {
  gRecorder.deletes.emplace_back(name);
  zorbel3_vfs* base = static_cast<Recorder*>(vfs->pAppData)->base;
  return base->xDelete(base, name, syncDir);
}

constexpr int kMasterJournalFlag = 0x4000;

class HaltTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gRecorder.base = zorbel3_vfs_find(nullptr);
    gRecorder.vfs = *gRecorder.base;
    gRecorder.vfs.zName = "halt-recorder";
    gRecorder.vfs.pAppData = &gRecorder;
    gRecorder.vfs.xOpen = recordOpen;
    gRecorder.vfs.xDelete = recordDelete;
    ASSERT_EQ(zorbel3_vfs_register(&gRecorder.vfs, 0), ZORBEL_OK);
  }
  static void TearDownTestSuite() { zorbel3_vfs_unregister(&gRecorder.vfs); }

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorbel-halt-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(zorbel3_open_v2((dir_ + "/main.db").c_str(), &db_,
                              ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, "halt-recorder"),
              ZORBEL_OK);
    attachSecond();
    gRecorder.opens.clear();
    gRecorder.deletes.clear();
  }
  void TearDown() override {
    EXPECT_EQ(zorbel3_close(db_), ZORBEL_OK);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Slot 2 "aux" on a file of its own.
  void attachSecond() {
    std::string name = dir_ + "/aux.db";
    name.push_back('\0');  // the empty parameter block after the name
    Btree* btree = nullptr;
    ASSERT_EQ(zorbel3BtreeOpen(db_->vfs, name.c_str(), db_, &btree, 0,
                               ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB),
              ZORBEL_OK);
    auto* slots = static_cast<DbEntry*>(zorbel3DbMallocZero(db_, 3 * sizeof(DbEntry)));
    ASSERT_NE(slots, nullptr);
    std::memcpy(slots, db_->dbs, 2 * sizeof(DbEntry));
    slots[2].name = zorbel3DbStrDup(db_, "aux");
    slots[2].btree = btree;
    slots[2].safetyLevel = 3;
    slots[2].schema = zorbel3SchemaGet(db_, btree);
    db_->dbs = slots;
    db_->dbCount = 3;
  }

  // A program that writes the schema cookie of main (to `mainCookie`) and
  // aux (to `auxCookie`), counting `deferredViolations` deferred foreign-key
  // violations before its Halt.
  zorbel3_stmt* program(int mainCookie, int auxCookie, int deferredViolations = 0) {
    VdbeBuilder builder{};
    builder.db = db_;
    Vdbe* v = zorbel3VdbeCreate(&builder);
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 0, 1);
    zorbel3VdbeAddOp2(v, OP_Transaction, 2, 1);
    zorbel3VdbeAddOp3(v, OP_SetCookie, 0, kMetaSchemaCookie, mainCookie);
    zorbel3VdbeAddOp3(v, OP_SetCookie, 2, kMetaSchemaCookie, auxCookie);
    if (deferredViolations > 0) zorbel3VdbeAddOp2(v, OP_FkCounter, 1, deferredViolations);
    zorbel3VdbeAddOp0(v, OP_Halt);
    zorbel3VdbeUsesBtree(v, 0);
    zorbel3VdbeUsesBtree(v, 2);
    zorbel3VdbeMakeReady(v, &builder);
    return reinterpret_cast<zorbel3_stmt*>(v);
  }

  // The schema cookie stored in `file` of the test directory.
  uint32_t cookieOf(const char* file) {
    zorbel3* reader = nullptr;
    EXPECT_EQ(zorbel3_open((dir_ + "/" + file).c_str(), &reader), ZORBEL_OK);
    Btree* btree = reader->dbs[0].btree;
    zorbel3BtreeEnter(btree);
    uint32_t cookie = 0;
    EXPECT_EQ(zorbel3BtreeBeginTrans(btree, 0), ZORBEL_OK);
    zorbel3BtreeGetMeta(btree, kMetaSchemaCookie, &cookie);
    EXPECT_EQ(zorbel3BtreeCommit(btree), ZORBEL_OK);
    zorbel3BtreeLeave(btree);
    zorbel3_close(reader);
    return cookie;
  }

  int masterJournalOpens() const {
    int count = 0;
    for (const auto& [name, flags] : gRecorder.opens) {
      if ((flags & kMasterJournalFlag) != 0) {
        count++;
        EXPECT_NE(name.find("main.db-mj"), std::string::npos) << name;
        EXPECT_NE(std::find(gRecorder.deletes.begin(), gRecorder.deletes.end(), name),
                  gRecorder.deletes.end())
            << "the master journal " << name << " stays behind";
      }
    }
    return count;
  }

  std::string dir_;
  zorbel3* db_ = nullptr;
};

TEST_F(HaltTest, TwoFilesCommitThroughAMasterJournal) {
  zorbel3_stmt* stmt = program(5, 6);
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_DONE) << zorbel3_errmsg(db_);
  EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  EXPECT_EQ(masterJournalOpens(), 1);
  EXPECT_EQ(db_->activeStmts, 0);
  EXPECT_EQ(db_->writingStmts, 0);
  EXPECT_EQ(cookieOf("main.db"), 5u);
  EXPECT_EQ(cookieOf("aux.db"), 6u);
  // No master journal is left in the directory.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find("-mj"), std::string::npos);
  }
}

TEST_F(HaltTest, OneFileThatNeedsAJournalCommitsSimply) {
  db_->dbs[2].safetyLevel = 1;  // synchronous OFF: no master journal for aux
  zorbel3_stmt* stmt = program(7, 8);
  ASSERT_EQ(zorbel3_step(stmt), ZORBEL_DONE) << zorbel3_errmsg(db_);
  EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  EXPECT_EQ(masterJournalOpens(), 0);
  EXPECT_EQ(cookieOf("main.db"), 7u);
  EXPECT_EQ(cookieOf("aux.db"), 8u);
}

TEST_F(HaltTest, DeferredForeignKeyViolationsRollBack) {
  zorbel3_stmt* stmt = program(9, 9, /*deferredViolations=*/1);
  EXPECT_EQ(zorbel3_step(stmt), ZORBEL_ERROR);
  EXPECT_EQ(zorbel3_reset(stmt), ZORBEL_CONSTRAINT);  // without extended codes
  EXPECT_EQ(zorbel3_extended_errcode(db_), ZORBEL_CONSTRAINT_FOREIGNKEY);
  EXPECT_STREQ(zorbel3_errmsg(db_), "FOREIGN KEY constraint failed");
  EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  EXPECT_EQ(db_->autoCommit, 1);
  EXPECT_EQ(db_->deferredViolations, 0);
  EXPECT_EQ(cookieOf("main.db"), 0u);  // nothing committed
  EXPECT_EQ(cookieOf("aux.db"), 0u);
}

TEST_F(HaltTest, CommitHookVetoRollsBack) {
  int calls = 0;
  zorbel3_commit_hook(
      db_,
      [](void* arg) {
        ++*static_cast<int*>(arg);
        return 1;
      },
      &calls);
  int rollbacks = 0;
  zorbel3_rollback_hook(
      db_, [](void* arg) { ++*static_cast<int*>(arg); }, &rollbacks);
  zorbel3_stmt* stmt = program(3, 4);
  EXPECT_EQ(zorbel3_step(stmt), ZORBEL_ERROR);
  EXPECT_EQ(zorbel3_reset(stmt), ZORBEL_CONSTRAINT);
  EXPECT_EQ(zorbel3_extended_errcode(db_), ZORBEL_CONSTRAINT_COMMITHOOK);
  EXPECT_EQ(zorbel3_finalize(stmt), ZORBEL_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rollbacks, 1);
  zorbel3_commit_hook(db_, nullptr, nullptr);
  zorbel3_rollback_hook(db_, nullptr, nullptr);
  EXPECT_EQ(cookieOf("main.db"), 0u);
  EXPECT_EQ(cookieOf("aux.db"), 0u);
}

}  // namespace
