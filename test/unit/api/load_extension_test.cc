// Extension loading: the enable switch (off by default) and its message, a
// missing library, a library file the loader refuses, the entry point derived from the file name, a
// failing entry point, the keep-loaded result, the table of functions handed to extensions, and the
// automatic extensions run for every new connection.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "test/unit/api/api_test_util.h"
#include "test/unit/vm/vdbe_test_util.h"

namespace {

using vdbetest::Program;

// Loads a shared library, named by ZORBEL_TEST_EXTENSION, and checks the code, the message and the
// effect on the connection. load() folds code and message into one string, and call() shows
// whether a function became usable by running it in a small hand-built program. Loading has to be
// enabled on the connection first. The automatic extension test instead registers functions of
// this program for the whole process, so it has to clear them before it ends.
class LoadExtensionTest : public vdbetest::VdbeTest {
 protected:
  // Loads `file` with `entry`; returns "rc: message" and frees the message.
  std::string load(const char* file, const char* entry) {
    // Starts as null so that a load which sets no message yields "(none)".
    char* message = nullptr;
    int rc = zorbel3_load_extension(db_, file, entry, &message);
    std::string result = std::to_string(rc) + ": " + (message != nullptr ? message : "(none)");
    zorbel3_free(message);
    return result;
  }

  // Calls the SQL function `name` with no arguments through a program.
  std::string call(const char* name) {
    Funcdef* function = zorbel3FindFunction(db_, name, 0, ZORBEL_UTF8, false);
    // Stops before a null function could be put into the program as an operand.
    if (function == nullptr) return "no such function";
    Program program(db_);
    Vdbe* v = program.get();
    // Init sits at address 0 and jumps to 1, the function call. The call leaves its result in
    // register 2, which ResultRow then returns as a row of one register.
    zorbel3VdbeAddOp2(v, OP_Init, 0, 1);
    zorbel3VdbeAddOp4(v, OP_Function0, 0, 1, 2, reinterpret_cast<char*>(function), P4_FUNCTION);
    zorbel3VdbeAddOp2(v, OP_ResultRow, 2, 1);
    zorbel3VdbeAddOp0(v, OP_Halt);
    program.ready();
    // The run stops at the row, before Halt, so register 2 can still be read.
    if (program.run() != ZORBEL_ROW) return "error: " + program.error();
    return vdbetest::describe(program.reg(2));
  }
};

TEST_F(LoadExtensionTest, DisabledByDefault) {
  EXPECT_EQ(load(ZORBEL_TEST_EXTENSION, nullptr), "1: not authorized");
  EXPECT_EQ(zorbel3_load_extension(db_, ZORBEL_TEST_EXTENSION, nullptr, nullptr), ZORBEL_ERROR)
      << "the message output is optional";
  // The db_config switch enables the C interface alone.
  int state = -1;
  ASSERT_EQ(zorbel3_db_config(db_, ZORBEL_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, &state), ZORBEL_OK);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(load(ZORBEL_TEST_EXTENSION, nullptr), "0: (none)");
  EXPECT_EQ(load(nullptr, nullptr).substr(0, 3), "21:");
  EXPECT_EQ(zorbel3_load_extension(nullptr, "x", nullptr, nullptr), ZORBEL_MISUSE);
}

TEST_F(LoadExtensionTest, MissingLibrary) {
  // Without the switch the code would also be 1, with "not authorized", so loading is enabled
  // before the missing file is tried.
  ASSERT_EQ(zorbel3_enable_load_extension(db_, 1), ZORBEL_OK);
  std::string result = load("/nonexistent/libnothing", nullptr);
  EXPECT_EQ(result.substr(0, 3), "1: ");
  // The loader's own text replaces ours when it has one.
  EXPECT_NE(result.find("nothing"), std::string::npos) << result;
}

// A file that exists but does not load is reported with the loader's reason
// for that file, whichever of the two names tried was the one that exists:
// the name as given when it ends in ".so", else the name with ".so" added.
TEST_F(LoadExtensionTest, RefusedLibraryIsReportedUnderItsOwnName) {
  ASSERT_EQ(zorbel3_enable_load_extension(db_, 1), ZORBEL_OK);
  apitest::TempDir dir;
  const std::string withSuffix = dir.createEmptyFile("empty.so");
  const std::string withoutSuffix = dir.createEmptyFile("plain.so");
  struct Case {
    std::string given;
    std::string reported;  // the name the loader's text must be about
  };
  const Case cases[] = {
      {withSuffix, withSuffix},
      {withoutSuffix.substr(0, withoutSuffix.size() - 3), withoutSuffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::string result = load(c.given.c_str(), nullptr);
    EXPECT_EQ(result.substr(0, 3), "1: ");
    EXPECT_NE(result.find(c.reported + ":"), std::string::npos) << result;
    EXPECT_EQ(result.find(".so.so"), std::string::npos) << result;
  }
  // Without a message output nothing is kept for it.
  EXPECT_EQ(zorbel3_load_extension(db_, withSuffix.c_str(), nullptr, nullptr), ZORBEL_ERROR);
}

TEST_F(LoadExtensionTest, DerivedEntryPointRegistersAFunction) {
  ASSERT_EQ(zorbel3_enable_load_extension(db_, 1), ZORBEL_OK);
  EXPECT_EQ(call("ext_answer"), "no such function");
  // No zorbel3_extension_init in the library: zorbel3_testext_init is derived
  // from "libTestExt-2.so".
  EXPECT_EQ(load(ZORBEL_TEST_EXTENSION, nullptr), "0: (none)");
  // Loads are counted, not libraries: loading the same library again below raises this to 2.
  EXPECT_EQ(db_->extensionCount, 1);
  EXPECT_EQ(call("ext_answer"), "INT:42");
  // The ".so" suffix is added when the name without it does not open.
  std::string withoutSuffix = ZORBEL_TEST_EXTENSION;
  // Cuts the three characters of ".so". The entry point is named in the next call, so that load
  // tests the suffix alone.
  withoutSuffix.resize(withoutSuffix.size() - 3);
  EXPECT_EQ(load(withoutSuffix.c_str(), "zorbel3_testext_init"), "0: (none)");
  EXPECT_EQ(db_->extensionCount, 2);
}

TEST_F(LoadExtensionTest, EntryPointResults) {
  ASSERT_EQ(zorbel3_enable_load_extension(db_, 1), ZORBEL_OK);
  EXPECT_EQ(load(ZORBEL_TEST_EXTENSION, "ext_fail_init"),
            "1: error during initialization: deliberate failure");
  EXPECT_EQ(db_->extensionCount, 0);
  EXPECT_EQ(load(ZORBEL_TEST_EXTENSION, "ext_keep_init"), "0: (none)");
  EXPECT_EQ(db_->extensionCount, 0) << "kept loaded but not recorded";
  std::string missing = load(ZORBEL_TEST_EXTENSION, "no_such_entry");
  EXPECT_EQ(missing.substr(0, 3), "1: ");
  EXPECT_NE(missing.find("no_such_entry"), std::string::npos) << missing;
}

TEST_F(LoadExtensionTest, ApiTableHoldsTheRoutinesByPosition) {
  const void* const* table = zorbel3ApiRoutines();
  struct Case {
    int slot;
    const void* function;
  };
  const Case cases[] = {
      {0, reinterpret_cast<const void*>(&zorbel3_aggregate_context)},
      {43, reinterpret_cast<const void*>(&zorbel3_create_collation)},
      {45, reinterpret_cast<const void*>(&zorbel3_create_function)},
      {68, reinterpret_cast<const void*>(&zorbel3_malloc)},
      {82, reinterpret_cast<const void*>(&zorbel3_result_int)},
      {115, reinterpret_cast<const void*>(&zorbel3_overload_function)},
      {162, reinterpret_cast<const void*>(&zorbel3_create_function_v2)},
      {196, reinterpret_cast<const void*>(&zorbel3_load_extension)},
      {23, nullptr},
      {32, nullptr},
      {35, nullptr},
      {63, nullptr},
      {172, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(table[c.slot], c.function);
  }
  // Every other slot holds a function: none is left to a symbol that might
  // be missing.
  const std::set<int> empty = {23, 24, 32, 33, 34, 35, 63, 172};
  for (int slot = 0; slot < 216; slot++) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(table[slot] == nullptr, empty.count(slot) == 1);
  }
}

// An entry point receives no user data, so the count is a global, reset by the test that uses it.
int autoCalls = 0;
int autoEntry(zorbel3* db, char**, const zorbel3_api_routines*) {
  autoCalls++;
  return zorbel3_create_function(
      db, "auto_fn", 0, ZORBEL_UTF8, nullptr,
      [](zorbel3_context* context, int, zorbel3_value**) { zorbel3_result_int(context, 7); },
      nullptr, nullptr);
}
int failingAutoEntry(zorbel3*, char** message, const zorbel3_api_routines*) {
  *message = zorbel3_mprintf("no luck");
  return ZORBEL_ERROR;
}
// Registration and cancelling both take this generic pointer type, so both go through the same
// cast.
void (*asEntry(int (*entry)(zorbel3*, char**, const zorbel3_api_routines*)))(void) {
  return reinterpret_cast<void (*)(void)>(entry);
}

TEST_F(LoadExtensionTest, AutomaticExtensionsRunForEveryNewConnection) {
  autoCalls = 0;
  ASSERT_EQ(zorbel3_auto_extension(asEntry(autoEntry)), ZORBEL_OK);
  ASSERT_EQ(zorbel3_auto_extension(asEntry(autoEntry)), ZORBEL_OK);  // once only
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
            ZORBEL_OK);
  EXPECT_EQ(autoCalls, 1);
  EXPECT_NE(zorbel3FindFunction(db, "auto_fn", 0, ZORBEL_UTF8, false), nullptr);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);

  // autoEntry is still registered, so the next open runs both, which is why the count reaches 2
  // although the open ends in an error.
  ASSERT_EQ(zorbel3_auto_extension(asEntry(failingAutoEntry)), ZORBEL_OK);
  db = nullptr;
  zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr);
  // The handle exists despite the error. It carries the message and has to be closed.
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(zorbel3_errcode(db), ZORBEL_ERROR);
  EXPECT_STREQ(zorbel3_errmsg(db), "automatic extension loading failed: no luck");
  EXPECT_EQ(autoCalls, 2);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);

  EXPECT_EQ(zorbel3_cancel_auto_extension(asEntry(autoEntry)), 1);
  // The second cancel finds nothing, since the double registration above was kept as one entry.
  EXPECT_EQ(zorbel3_cancel_auto_extension(asEntry(autoEntry)), 0);
  // Registrations outlive the connection, so without this the failing entry point would spoil
  // later opens in the process.
  zorbel3_reset_auto_extension();
  EXPECT_EQ(zorbel3_cancel_auto_extension(asEntry(failingAutoEntry)), 0);
  db = nullptr;
  ASSERT_EQ(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
            ZORBEL_OK);
  EXPECT_EQ(autoCalls, 2);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

}  // namespace
