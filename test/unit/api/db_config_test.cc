// Connection configuration: the flag options with their on/off/query forms,
// the main database name, the lookaside option, unknown options, and
// zorbel3_enable_load_extension.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test/unit/api/api_test_util.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/zorbel3.h"

namespace {

// Changes settings of one open connection through zorbel3_db_config and
// zorbel3_enable_load_extension, then compares the reported results with the connection's own
// fields. The tests work on the db_ handle from the base fixture. Pointers handed over as settings
// refer to static storage, because the connection keeps the address.
class DbConfigTest : public apitest::ConnectionTest {};

TEST_F(DbConfigTest, FlagOptionsTable) {
  struct Option {
    int code;
    // The mask the option is expected to move in the connection's flags, written as a number so
    // that the test pins the bit's position.
    uint32_t bit;
    bool initiallyOn;
  };
  const Option options[] = {
      {ZORBEL_DBCONFIG_ENABLE_FKEY, 0x00080000, false},
      {ZORBEL_DBCONFIG_ENABLE_TRIGGER, 0x01000000, true},
      {ZORBEL_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0x40000000, false},
      {ZORBEL_DBCONFIG_ENABLE_LOAD_EXTENSION, 0x00400000, false},
      {ZORBEL_DBCONFIG_NO_CKPT_ON_CLOSE, 0x80000000, false},
  };
  struct Step {
    int onOff;
    int expectedOut;
  };
  for (const Option& option : options) {
    SCOPED_TRACE(option.code);
    int out = -1;
    // A negative argument only queries. Since out starts at -1, a result that was never written
    // could not pass for 0 or 1.
    ASSERT_EQ(zorbel3_db_config(db_, option.code, -1, &out), ZORBEL_OK);
    EXPECT_EQ(out, option.initiallyOn ? 1 : 0);
    // Any positive value sets the bit, zero clears it and a negative value leaves it: 5 reports 1,
    // and -7 after a 0 still reports 0. The repeated values check that setting or clearing twice
    // changes nothing.
    const Step steps[] = {{1, 1}, {-1, 1}, {5, 1}, {0, 0}, {-7, 0}, {0, 0}, {1, 1}};
    for (const Step& step : steps) {
      SCOPED_TRACE(step.onOff);
      uint32_t others = db_->flags & ~option.bit;
      out = -1;
      ASSERT_EQ(zorbel3_db_config(db_, option.code, step.onOff, &out), ZORBEL_OK);
      EXPECT_EQ(out, step.expectedOut);
      EXPECT_EQ((db_->flags & option.bit) != 0, step.expectedOut == 1);
      EXPECT_EQ(db_->flags & ~option.bit, others);  // no other bit moves
    }
    // The result pointer is optional.
    EXPECT_EQ(zorbel3_db_config(db_, option.code, 0, nullptr), ZORBEL_OK);
    // The last step left the bit on, so finding it clear shows that the call took effect without a
    // result pointer.
    EXPECT_EQ(db_->flags & option.bit, 0u);
  }
}

TEST_F(DbConfigTest, MainDatabaseName) {
  static const char kName[] = "primary";
  ASSERT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_MAINDBNAME, kName), ZORBEL_OK);
  // This compares addresses, not text: the connection stores the caller's pointer, so the string
  // must outlive its use there.
  EXPECT_EQ(db_->dbs[0].name, kName);
  // Both the new name and "main" reach database 0. The in-memory database has an empty file name,
  // which EXPECT_STREQ tells apart from a null result.
  EXPECT_STREQ(zorbel3_db_filename(db_, "primary"), "");
  EXPECT_STREQ(zorbel3_db_filename(db_, "main"), "");
  // The result 0 means found and writable, and the upper-case spelling shows that names match
  // without regard to case.
  EXPECT_EQ(zorbel3_db_readonly(db_, "PRIMARY"), 0);
}

TEST_F(DbConfigTest, LookasideIsBusyWhileSlotsAreOut) {
  void* slot = zorbel3DbMallocRaw(db_, 16);
  ASSERT_NE(slot, nullptr);
  // The BUSY check below means something only if the 16 bytes really came from a lookaside slot
  // and not from the heap.
  ASSERT_TRUE(zorbel3IsLookaside(db_, slot));
  EXPECT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_LOOKASIDE, nullptr, 256, 10), ZORBEL_BUSY);
  zorbel3DbFree(db_, slot);
  EXPECT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_LOOKASIDE, nullptr, 256, 10), ZORBEL_OK);
  EXPECT_EQ(db_->lookaside.slotSize, 256);
  // A caller buffer, then lookaside off.
  alignas(8) static char buffer[64 * 8];
  // The buffer holds exactly 8 slots of 64 bytes, 512 in all.
  EXPECT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_LOOKASIDE, buffer, 64, 8), ZORBEL_OK);
  EXPECT_EQ(db_->lookaside.start, static_cast<void*>(buffer));
  EXPECT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_LOOKASIDE, nullptr, 0, 0), ZORBEL_OK);
  EXPECT_EQ(db_->lookaside.slotSize, 0);
}

TEST_F(DbConfigTest, UnknownOptionsAreErrors) {
  // Here -1 stands in the place of the option code, so it is not the query form used above.
  for (int option : {0, 999, 1007, 2000, -1}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(zorbel3_db_config(db_, option, 0, nullptr), ZORBEL_ERROR);
  }
}

TEST_F(DbConfigTest, EnableLoadExtensionSetsBothBits) {
  ASSERT_EQ(zorbel3_enable_load_extension(db_, 1), ZORBEL_OK);
  // The mask joins 0x00400000, the bit of the db_config option, with 0x00800000; this function
  // moves the two together.
  EXPECT_EQ(db_->flags & 0x00C00000u, 0x00C00000u);
  ASSERT_EQ(zorbel3_enable_load_extension(db_, 0), ZORBEL_OK);
  EXPECT_EQ(db_->flags & 0x00C00000u, 0u);
  // The db_config option moves only the C-interface bit.
  int out = 0;
  ASSERT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, &out), ZORBEL_OK);
  EXPECT_EQ(db_->flags & 0x00C00000u, 0x00400000u);
}

}  // namespace
