// ATTACH and DETACH over files whose catalogs are written through the B-tree
// layer: the attached catalog is loaded and its tables are found by qualified
// and unqualified names; a file that cannot be attached (another text
// encoding, a damaged catalog, memory running out at any step) leaves the
// database list and the other catalogs as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test/unit/schema/catalog_fixture.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/zorbel3.h"

namespace {

using catalogtest::kMakeRoot;
using catalogtest::Meta;

class AttachTest : public catalogtest::CatalogFileTest {
 protected:
  void SetUp() override {
    CatalogFileTest::SetUp();
    auxPath_ = dir_ + "/aux.db";
  }

  // Writes the catalog rows `rows` into the file `path` (as write() does for
  // the main test file).
  void writeFile(const std::string& path, const std::vector<catalogtest::Row>& rows,
                 const Meta& meta = Meta{}) {
    const std::string saved = path_;
    path_ = path;
    write(rows, meta);
    path_ = saved;
  }

  int exec(zorbel3* db, const std::string& sql) {
    return zorbel3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }

  // The first column of the first row of `sql`, as text ("NULL" for NULL,
  // "error: <message>" on failure).
  std::string scalar(zorbel3* db, const std::string& sql) {
    zorbel3_stmt* stmt = nullptr;
    if (zorbel3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != ZORBEL_OK) {
      return std::string("error: ") + zorbel3_errmsg(db);
    }
    std::string value = "no row";
    if (zorbel3_step(stmt) == ZORBEL_ROW) {
      const auto* text = reinterpret_cast<const char*>(zorbel3_column_text(stmt, 0));
      value = text != nullptr ? text : "NULL";
    }
    if (zorbel3_finalize(stmt) != ZORBEL_OK) return std::string("error: ") + zorbel3_errmsg(db);
    return value;
  }

  std::string auxPath_;
};

// The attached file's catalog is loaded with the ATTACH; its tables are
// found qualified, and unqualified after main's.
TEST_F(AttachTest, AttachedCatalogIsLoadedAndSearchedAfterMain) {
  write({{"table", "shared", "shared", kMakeRoot, "CREATE TABLE shared(m)"}});
  writeFile(auxPath_, {{"table", "shared", "shared", kMakeRoot, "CREATE TABLE shared(a)"},
                       {"table", "own", "own", kMakeRoot, "CREATE TABLE own(x, y)"},
                       {"index", "own_x", "own", catalogtest::kMakeIndexRoot,
                        "CREATE INDEX own_x ON own(x)"}});
  zorbel3* db = open();
  ASSERT_EQ(exec(db, "ATTACH '" + auxPath_ + "' AS aux"), ZORBEL_OK) << zorbel3_errmsg(db);
  ASSERT_EQ(db->dbCount, 3);
  EXPECT_NE(db->dbs[2].schema->flags & kSchemaLoaded, 0);
  EXPECT_NE(zorbel3FindTable(db, "own", "aux"), nullptr);
  EXPECT_NE(zorbel3FindIndex(db, "own_x", "aux"), nullptr);
  // Unqualified: main wins over the attached database.
  Table* shared = zorbel3FindTable(db, "shared", nullptr);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->schema, db->dbs[0].schema);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM own"), "0");
  EXPECT_EQ(scalar(db, "SELECT count(x) FROM aux.own"), "0");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM aux.zorbel_master"), "3");
  EXPECT_EQ(scalar(db, "SELECT count(a) FROM aux.shared"), "0");
  EXPECT_EQ(scalar(db, "SELECT count(m) FROM shared"), "0");
  EXPECT_EQ(zorbel3_db_filename(db, "aux"), std::filesystem::canonical(auxPath_).string());

  ASSERT_EQ(exec(db, "DETACH aux"), ZORBEL_OK) << zorbel3_errmsg(db);
  EXPECT_EQ(db->dbCount, 2);
  EXPECT_EQ(db->dbs, db->builtinDbs);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM own"), "error: no such table: own");
}

// A bare identifier is the file name itself, relative to the working
// directory.
TEST_F(AttachTest, BareIdentifierIsTheFileName) {
  const std::string saved = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  zorbel3* db = open();
  const int rc = exec(db, "ATTACH bareword AS other");
  const std::string message = zorbel3_errmsg(db);
  const char* file = zorbel3_db_filename(db, "other");
  const std::string fileName = file != nullptr ? file : "";
  ASSERT_EQ(chdir(saved.c_str()), 0);
  ASSERT_EQ(rc, ZORBEL_OK) << message;
  EXPECT_EQ(std::filesystem::path(fileName).filename(), "bareword");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/bareword"));
  EXPECT_EQ(zorbel3_db_filename(db, "bareword"), nullptr);
}

// Files that cannot be attached: the list and the loaded catalogs stay.
TEST_F(AttachTest, RefusedFileLeavesTheListAsItWas) {
  struct Case {
    const char* what;
    std::vector<catalogtest::Row> rows;
    Meta meta;
    int code;
    const char* message;
  };
  Meta utf16;
  utf16.encoding = 2;
  const Case cases[] = {
      {"another text encoding",
       {{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a)"}},
       utf16,
       ZORBEL_ERROR,
       "attached databases must use the same text encoding as main database"},
      {"a damaged catalog",
       {{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a"}},
       Meta{},
       ZORBEL_CORRUPT,
       "malformed database schema (t) - near \"a\": syntax error"},
  };
  write({{"table", "m", "m", kMakeRoot, "CREATE TABLE m(a)"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(auxPath_);
    writeFile(auxPath_, c.rows, c.meta);
    zorbel3* db = open();
    ASSERT_EQ(exec(db, "ATTACH ':memory:' AS first"), ZORBEL_OK);
    ASSERT_EQ(scalar(db, "SELECT count(*) FROM m"), "0");
    EXPECT_EQ(exec(db, "ATTACH '" + auxPath_ + "' AS aux"), c.code);
    EXPECT_EQ(std::string(zorbel3_errmsg(db)), c.message);
    EXPECT_EQ(db->dbCount, 3);
    EXPECT_EQ(zorbel3_db_filename(db, "aux"), nullptr);
    // The catalogs were reset and load again on demand.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM m"), "0");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM first.zorbel_master"), "0");
    EXPECT_EQ(exec(db, "ATTACH ':memory:' AS aux"), ZORBEL_OK) << zorbel3_errmsg(db);
  }
}

// DETACH refuses a database that a running statement is reading.
TEST_F(AttachTest, DetachRefusesADatabaseBeingRead) {
  writeFile(auxPath_, {{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a)"}});
  zorbel3* db = open();
  ASSERT_EQ(exec(db, "ATTACH '" + auxPath_ + "' AS aux"), ZORBEL_OK);
  zorbel3_stmt* reader = nullptr;
  ASSERT_EQ(zorbel3_prepare_v2(db, "SELECT name FROM aux.zorbel_master", -1, &reader, nullptr),
            ZORBEL_OK);
  ASSERT_EQ(zorbel3_step(reader), ZORBEL_ROW);
  EXPECT_EQ(exec(db, "DETACH aux"), ZORBEL_ERROR);
  EXPECT_STREQ(zorbel3_errmsg(db), "database aux is locked");
  EXPECT_EQ(zorbel3_finalize(reader), ZORBEL_OK);
  EXPECT_EQ(exec(db, "DETACH aux"), ZORBEL_OK) << zorbel3_errmsg(db);
}

// Memory running out at any allocation of an ATTACH ends it with
// ZORBEL_NOMEM, no slot added and nothing leaked; the connection stays
// usable and the next try succeeds.
TEST_F(AttachTest, AllocationFailureAtEveryStep) {
  writeFile(auxPath_,
            {{"table", "t", "t", kMakeRoot, "CREATE TABLE t(a, b)"},
             {"index", "ti", "t", catalogtest::kMakeIndexRoot, "CREATE INDEX ti ON t(b)"}});
  zorbel3* db = open();
  ASSERT_EQ(exec(db, "SELECT 1"), ZORBEL_OK);
  const std::string sql = "ATTACH '" + auxPath_ + "' AS aux";
  int failures = 0;
  for (int n = 1;; n++) {
    SCOPED_TRACE(n);
    zorbel::test::FailAllocationAt(n);
    const int rc = exec(db, sql);
    const int injected = zorbel::test::StopFailingAllocations();
    if (injected == 0) {
      ASSERT_EQ(rc, ZORBEL_OK) << zorbel3_errmsg(db);
      break;
    }
    if (rc == ZORBEL_OK) {
      // A failure the layers below absorb: the attach happened.
      ASSERT_EQ(exec(db, "DETACH aux"), ZORBEL_OK);
      continue;
    }
    failures++;
    EXPECT_EQ(rc, ZORBEL_NOMEM);
    EXPECT_EQ(db->dbCount, 2);
    EXPECT_EQ(db->dbs, db->builtinDbs);
    ASSERT_LT(n, 3000);
  }
  EXPECT_GT(failures, 10);
  EXPECT_EQ(scalar(db, "SELECT count(b) FROM aux.t"), "0");
  EXPECT_NE(zorbel3FindIndex(db, "ti", "aux"), nullptr);
}

}  // namespace
