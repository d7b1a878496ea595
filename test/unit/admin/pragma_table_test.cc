// The pragma table and the words pragma values are written in: the lookup
// finds every pragma in any letter case and nothing else, each row's result
// columns are those a statement declares, and the boolean and level words
// read as documented.
#include <gtest/gtest.h>

#include <string>

#include "test/unit/admin/pragma_test_util.h"
#include "zorbel3/admin/admin_int.h"

namespace {

TEST(PragmaTableTest, LocateFindsEveryNameInAnyCaseAndNothingElse) {
  for (const PragmaName& row : aPragmaName) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pragmaLocate(row.name), &row);
    std::string upper = row.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(pragmaLocate(upper.c_str()), &row);
  }
  for (const char* name : {"", "a", "zzz", "page", "page_sizes", "table_inf", "journal_mode "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pragmaLocate(name), nullptr);
  }
}

// A statement declares the row's column names, or one column named after the
// pragma; the column names are what a reader of the pragma sees.
TEST(PragmaTableTest, StatementsDeclareTheRowsColumns) {
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open(":memory:", &db), ZORBEL_OK);
  struct Case {
    const char* sql;
    const char* columns;
  };
  const Case cases[] = {
      {"PRAGMA table_info(x)", "cid,name,type,notnull,dflt_value,pk"},
      {"PRAGMA index_info(x)", "seqno,cid,name"},
      {"PRAGMA index_xinfo(x)", "seqno,cid,name,desc,coll,key"},
      {"PRAGMA index_list(x)", "seq,name,unique,origin,partial"},
      {"PRAGMA foreign_key_list(x)", "id,seq,table,from,to,on_update,on_delete,match"},
      {"PRAGMA database_list", "seq,name,file"},
      {"PRAGMA collation_list", "seq,name"},
      {"PRAGMA stats", "table,index,width,height"},
      {"PRAGMA wal_checkpoint", "busy,log,checkpointed"},
      {"PRAGMA busy_timeout", "timeout"},
      {"PRAGMA default_cache_size", "cache_size"},
      {"PRAGMA compile_options", "compile_options"},
      {"PRAGMA integrity_check", "integrity_check"},
      {"PRAGMA page_size", "page_size"},
      {"PRAGMA page_size = 1024", ""},  // no columns once a value is given
      {"PRAGMA journal_mode = off", "journal_mode"},
      {"PRAGMA case_sensitive_like = 1", ""},
      {"PRAGMA shrink_memory", ""},
      {"PRAGMA incremental_vacuum", ""},
      {"PRAGMA nosuch", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    zorbel3_stmt* stmt = nullptr;
    ASSERT_EQ(zorbel3_prepare_v2(db, c.sql, -1, &stmt, nullptr), ZORBEL_OK) << zorbel3_errmsg(db);
    std::string columns;
    for (int i = 0; i < zorbel3_column_count(stmt); i++) {
      if (i > 0) columns += ",";
      columns += zorbel3_column_name(stmt, i);
    }
    EXPECT_EQ(columns, c.columns);
    zorbel3_finalize(stmt);
  }
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

TEST(PragmaTableTest, SafetyLevelAndBooleanWords) {
  struct Case {
    const char* text;
    int level;    // getSafetyLevel(text, false, 9)
    int boolean;  // getSafetyLevel(text, true, 9)
  };
  const Case cases[] = {
      {"on", 1, 1},  {"ON", 1, 1},          {"yes", 1, 1},  {"true", 1, 1},  {"no", 0, 0},
      {"off", 0, 0}, {"False", 0, 0},       {"full", 2, 9}, {"EXTRA", 3, 9}, {"normal", 9, 9},
      {"o", 9, 9},   {"onn", 9, 9},         {"", 9, 9},     {"0", 0, 0},     {"1", 1, 1},
      {"2", 2, 2},   {"255", 255, 255},     {"256", 0, 0},  {"257", 1, 1},   {"3abc", 3, 3},
      {"-1", 9, 9},  {"99999999999", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(getSafetyLevel(c.text, false, 9), c.level);
    EXPECT_EQ(getSafetyLevel(c.text, true, 9), c.boolean);
  }
  EXPECT_TRUE(getBoolean("yes", false));
  EXPECT_FALSE(getBoolean("full", false));
  EXPECT_TRUE(getBoolean("whatever", true));
}

}  // namespace
