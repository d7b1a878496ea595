// The function registry: best-match lookup by argument count and encoding,
// the built-in registry and the prefer-built-in flag, argument checks,
// replacement while statements run, statement expiry, zorbel3_overload_function,
// and the destructor of the user data called exactly once on every path,
// allocation failures included.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test/unit/vm/vdbe_test_util.h"

namespace {

using vdbetest::Program;

// Registers small C functions under various names, argument counts and encodings, then asks the
// registry which one it would pick. The implementations return different numbers, but tests tell
// them apart by address, through FuncTest::lookup. User data is a pointer to an int that
// countDestroy increments, so a test can count destructor calls for one registration. Tests that
// swap the global built-in registry save it first and put it back at the end, because other
// connections use it too.
void implA(zorbel3_context* context, int, zorbel3_value**) { zorbel3_result_int(context, 1); }
void implB(zorbel3_context* context, int, zorbel3_value**) { zorbel3_result_int(context, 2); }
void implC(zorbel3_context* context, int, zorbel3_value**) { zorbel3_result_int(context, 3); }
// The bodies are empty because only the addresses matter: the argument checks look at which of the
// pointers are set.
void stepImpl(zorbel3_context*, int, zorbel3_value**) {}
void finalImpl(zorbel3_context*) {}

int destroyed = 0;
// A counter passed as user data must outlive the connection, since the call may come as late as
// zorbel3_close.
void countDestroy(void* data) {
  destroyed++;
  if (data != nullptr) (*static_cast<int*>(data))++;
}

class FuncTest : public vdbetest::VdbeTest {
 protected:
  void SetUp() override {
    VdbeTest::SetUp();
    // The count is a global and would otherwise carry over from one test to the next.
    destroyed = 0;
  }
  // Returns null both when nothing matches and when the match has no implementation, so a deleted
  // function looks the same as one that never existed.
  FuncScalar lookup(const char* name, int argCount, uint8_t encoding) {
    Funcdef* found = zorbel3FindFunction(db_, name, argCount, encoding, false);
    return found != nullptr ? found->scalarOrStep : nullptr;
  }
};

TEST_F(FuncTest, LookupPrefersExactArgumentCountThenEncoding) {
  // f has an exact version (implA) and an any-count version (implB), g has two encodings of one
  // count, and h exists in a single encoding.
  ASSERT_EQ(zorbel3_create_function(db_, "f", 1, ZORBEL_UTF8, nullptr, implA, nullptr, nullptr), 0);
  ASSERT_EQ(zorbel3_create_function(db_, "f", -1, ZORBEL_UTF8, nullptr, implB, nullptr, nullptr),
            0);
  ASSERT_EQ(zorbel3_create_function(db_, "g", 2, ZORBEL_UTF16LE, nullptr, implA, nullptr, nullptr),
            0);
  ASSERT_EQ(zorbel3_create_function(db_, "g", 2, ZORBEL_UTF8, nullptr, implB, nullptr, nullptr), 0);
  ASSERT_EQ(zorbel3_create_function(db_, "h", 0, ZORBEL_UTF16BE, nullptr, implC, nullptr, nullptr),
            0);
  struct Case {
    const char* name;
    int argCount;
    uint8_t encoding;
    FuncScalar expected;
  };
  // An encoding mismatch only lowers the rank, while a count mismatch rules a definition out: f
  // with 0 arguments in UTF-16LE still gets the UTF-8 implB, but g with 1 argument gets nothing.
  const std::vector<Case> cases = {
      {"f", 1, ZORBEL_UTF8, implA},  // 6 against 3
      {"F", 1, ZORBEL_UTF8, implA},  // names ignore case
      {"f", 2, ZORBEL_UTF8, implB},  // only the any-count version fits
      {"f", 0, ZORBEL_UTF16LE, implB},
      {"f", -2, ZORBEL_UTF8, implB},    // probe: the newest with an implementation
      {"g", 2, ZORBEL_UTF16LE, implA},  // exact encoding
      {"g", 2, ZORBEL_UTF16BE, implA},  // both UTF-16 beats UTF-8
      {"g", 2, ZORBEL_UTF8, implB},
      {"g", 1, ZORBEL_UTF8, nullptr},  // no count matches
      {"h", 0, ZORBEL_UTF8, implC},    // any encoding will do
      {"nosuch", 1, ZORBEL_UTF8, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.argCount) + " enc " +
                 std::to_string(c.encoding));
    EXPECT_EQ(lookup(c.name, c.argCount, c.encoding), c.expected);
  }
}

TEST_F(FuncTest, CallerFunctionsOverrideBuiltinsUnlessPreferred) {
  // An empty registry: the real "upper" must neither answer the lookups nor
  // have its same-name chain linked to these test definitions.
  BuiltinFuncRegistry saved = zorbel3BuiltinFunctions;
  zorbel3BuiltinFunctionsReset();
  // Static because the registry keeps pointers to these entries and links them through their last
  // field, instead of copying them.
  static Funcdef builtins[] = {
      {1, ZORBEL_UTF8, nullptr, nullptr, implA, nullptr, "upper", {nullptr}},
      {2, ZORBEL_UTF8, nullptr, nullptr, implC, nullptr, "upper", {nullptr}},
  };
  zorbel3InsertBuiltinFuncs(builtins, 2);
  EXPECT_EQ(lookup("UPPER", 1, ZORBEL_UTF8), implA);
  EXPECT_EQ(lookup("upper", 2, ZORBEL_UTF8), implC) << "same-name chain of the built-ins";
  ASSERT_EQ(zorbel3_create_function(db_, "upper", 1, ZORBEL_UTF8, nullptr, implB, nullptr, nullptr),
            0);
  EXPECT_EQ(lookup("upper", 1, ZORBEL_UTF8), implB);
  EXPECT_EQ(lookup("upper", 2, ZORBEL_UTF8), implC) << "no caller version with 2 arguments";
  // The flag belongs to the connection and reverses the order: the built-in now wins although the
  // caller's version is still registered.
  db_->flags |= kFlagPreferBuiltin;
  EXPECT_EQ(lookup("upper", 1, ZORBEL_UTF8), implA);
  db_->flags &= ~kFlagPreferBuiltin;
  zorbel3BuiltinFunctions = saved;
}

TEST_F(FuncTest, BuiltinBucketsFollowTheHashRule) {
  BuiltinFuncRegistry saved = zorbel3BuiltinFunctions;
  zorbel3BuiltinFunctionsReset();
  static Funcdef builtins[] = {
      {1, ZORBEL_UTF8, nullptr, nullptr, implA, nullptr, "abs", {nullptr}},
      {1, ZORBEL_UTF8, nullptr, nullptr, implB, nullptr, "Ab", {nullptr}},
      {2, ZORBEL_UTF8, nullptr, nullptr, implC, nullptr, "ABS", {nullptr}},
  };
  zorbel3InsertBuiltinFuncs(builtins, 3);
  // (3 + 'a') % 23 and (2 + 'a') % 23.
  EXPECT_EQ(zorbel3BuiltinFunctions.buckets[(3 + 'a') % 23], &builtins[0]);
  // That is 100 % 23 = 8 for "abs" and 99 % 23 = 7 for "Ab": name length plus first letter, with
  // the letter folded to lower case.
  EXPECT_EQ(zorbel3BuiltinFunctions.buckets[(2 + 'a') % 23], &builtins[1]);
  // "ABS" is the same name as "abs", so it hangs behind that entry and takes no place of its own
  // in the bucket.
  EXPECT_EQ(builtins[0].nextSameName, &builtins[2]);
  // The search by name alone ignores case and returns the head of the same-name chain.
  EXPECT_EQ(zorbel3FindBuiltinFunction("aBs"), &builtins[0]);
  zorbel3BuiltinFunctions = saved;
}

TEST_F(FuncTest, InvalidRegistrationsAreMisuse) {
  // 255 bytes is the longest name accepted; the next string is one byte over.
  const std::string longest(255, 'n');
  const std::string tooLong(256, 'n');
  struct Case {
    const char* name;
    int argCount;
    // Valid combinations are a scalar alone, step and final together, or none of the three, which
    // deletes the definition.
    FuncScalar scalar, step;
    FuncFinal final;
    int expected;
  };
  // The rows run in order on one connection, so the last one removes the agg registered just
  // before it. Argument counts are valid from -1 (any number) to 127.
  const std::vector<Case> cases = {
      {"ok", 127, implA, nullptr, nullptr, ZORBEL_OK},
      {"ok", -1, implA, nullptr, nullptr, ZORBEL_OK},
      {longest.c_str(), 0, implA, nullptr, nullptr, ZORBEL_OK},
      {"bad", 128, implA, nullptr, nullptr, ZORBEL_MISUSE},
      {"bad", -2, implA, nullptr, nullptr, ZORBEL_MISUSE},
      {tooLong.c_str(), 0, implA, nullptr, nullptr, ZORBEL_MISUSE},
      {nullptr, 0, implA, nullptr, nullptr, ZORBEL_MISUSE},
      {"bad", 0, implA, stepImpl, nullptr, ZORBEL_MISUSE},
      {"bad", 0, implA, nullptr, finalImpl, ZORBEL_MISUSE},
      {"bad", 0, nullptr, stepImpl, nullptr, ZORBEL_MISUSE},
      {"bad", 0, nullptr, nullptr, finalImpl, ZORBEL_MISUSE},
      {"agg", 1, nullptr, stepImpl, finalImpl, ZORBEL_OK},
      {"agg", 1, nullptr, nullptr, nullptr, ZORBEL_OK},  // deletes it
  };
  for (const Case& c : cases) {
    // A null name must not reach std::string, and the cut to 8 characters keeps the very long
    // names readable in the trace.
    SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "(null)").substr(0, 8) + "/" +
                 std::to_string(c.argCount));
    EXPECT_EQ(zorbel3_create_function(db_, c.name, c.argCount, ZORBEL_UTF8, nullptr, c.scalar,
                                      c.step, c.final),
              c.expected);
  }
  EXPECT_EQ(lookup("agg", 1, ZORBEL_UTF8), nullptr) << "registered without implementation";
  EXPECT_EQ(lookup("bad", 0, ZORBEL_UTF8), nullptr);
  // Misuse is written to the log as well as returned.
  EXPECT_TRUE(apitest::LogCapture::instance().contains(ZORBEL_MISUSE, "misuse at line"));
}

TEST_F(FuncTest, EncodingCodesAnyAndDeterministic) {
  ASSERT_EQ(zorbel3_create_function(db_, "any", 1, ZORBEL_ANY | ZORBEL_DETERMINISTIC, nullptr,
                                    implA, nullptr, nullptr),
            ZORBEL_OK);
  // One ZORBEL_ANY registration creates a definition for each encoding. The encoding bits are
  // checked because a lookup could also succeed by falling back to a definition in another
  // encoding.
  for (uint8_t encoding : {ZORBEL_UTF8, ZORBEL_UTF16LE, ZORBEL_UTF16BE}) {
    SCOPED_TRACE(static_cast<int>(encoding));
    Funcdef* found = zorbel3FindFunction(db_, "any", 1, encoding, false);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->flags & FUNC_ENCODING_MASK, encoding);
    // ZORBEL_DETERMINISTIC at registration becomes FUNC_CONSTANT in the definition.
    EXPECT_NE(found->flags & FUNC_CONSTANT, 0);
  }
  ASSERT_EQ(zorbel3_create_function(db_, "wide", 0, ZORBEL_UTF16, nullptr, implA, nullptr, nullptr),
            ZORBEL_OK);
  // ZORBEL_UTF16 stands for the machine's own byte order. The little-endian lookup finds the
  // definition on either kind of machine, since the other UTF-16 order is accepted as a match.
  Funcdef* wide = zorbel3FindFunction(db_, "wide", 0, ZORBEL_UTF16LE, false);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->flags & FUNC_ENCODING_MASK, zorbel3NativeUtf16());
}

TEST_F(FuncTest, ReplacingWhileAStatementRunsIsBusyOtherwiseExpires) {
  ASSERT_EQ(zorbel3_create_function(db_, "f", 1, ZORBEL_UTF8, nullptr, implA, nullptr, nullptr), 0);
  // The program is never run; it is a statement of the connection whose expired mark can be
  // watched.
  Program program(db_);
  // Raising the counter by hand makes the connection look as if a statement were running.
  db_->activeStmts = 1;
  EXPECT_EQ(zorbel3_create_function(db_, "f", 1, ZORBEL_UTF8, nullptr, implB, nullptr, nullptr),
            ZORBEL_BUSY);
  EXPECT_STREQ(zorbel3_errmsg(db_),
               "unable to delete/modify user-function due to active statements");
  EXPECT_EQ(lookup("f", 1, ZORBEL_UTF8), implA);
  // Another count or encoding is a new definition, not a replacement.
  EXPECT_EQ(zorbel3_create_function(db_, "f", 2, ZORBEL_UTF8, nullptr, implB, nullptr, nullptr),
            ZORBEL_OK);
  // Neither the refused replacement nor the new two-argument definition makes existing statements
  // expire.
  EXPECT_EQ(program->expired, 0);
  db_->activeStmts = 0;
  // With no statement running the replacement goes through, but a prepared statement may refer to
  // the old definition, so it is marked expired.
  EXPECT_EQ(zorbel3_create_function(db_, "f", 1, ZORBEL_UTF8, nullptr, implB, nullptr, nullptr),
            ZORBEL_OK);
  EXPECT_EQ(lookup("f", 1, ZORBEL_UTF8), implB);
  EXPECT_NE(program->expired, 0);
}

TEST_F(FuncTest, Utf16NamesAndOverload) {
  const char16_t name[] = u"wname";
  ASSERT_EQ(zorbel3_create_function16(db_, name, 0, ZORBEL_UTF8, nullptr, implC, nullptr, nullptr),
            ZORBEL_OK);
  // The UTF-16 name ends up in the same registry, where a lookup with a plain name in other case
  // finds it.
  EXPECT_EQ(lookup("WNAME", 0, ZORBEL_UTF8), implC);
  EXPECT_NE(zorbel3FindFunction(db_, "MATCH", 2, ZORBEL_UTF8, false), nullptr)
      << "open overloads MATCH";
  EXPECT_EQ(zorbel3_overload_function(db_, "wname", 0), ZORBEL_OK);
  EXPECT_EQ(lookup("wname", 0, ZORBEL_UTF8), implC) << "an existing function is kept";
  EXPECT_EQ(zorbel3_overload_function(db_, nullptr, 0), ZORBEL_MISUSE);
  EXPECT_EQ(
      zorbel3_create_function16(db_, nullptr, 0, ZORBEL_UTF8, nullptr, implC, nullptr, nullptr),
      ZORBEL_MISUSE);
}

// The destructor runs exactly once, whichever way a registration goes.
TEST_F(FuncTest, DestructorRunsExactlyOnceOnEveryPath) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas cannot capture; the connection and the counter come
    // in as arguments.
    int (*action)(zorbel3* db, int* counter);
    int expectedRc;
    int destroyedBeforeClose;  // the rest happens when the connection closes
  };
  const std::vector<Case> cases = {
      {"kept until close",
       [](zorbel3* db, int* counter) {
         return zorbel3_create_function_v2(db, "f", 0, ZORBEL_UTF8, counter, implA, nullptr,
                                           nullptr, countDestroy);
       },
       ZORBEL_OK, 0},
      {"misuse",
       [](zorbel3* db, int* counter) {
         // 200 arguments are over the limit. Nothing is registered, yet the user data was handed
         // over with the call and is destroyed before it returns.
         return zorbel3_create_function_v2(db, "f", 200, ZORBEL_UTF8, counter, implA, nullptr,
                                           nullptr, countDestroy);
       },
       ZORBEL_MISUSE, 1},
      {"replaced",
       [](zorbel3* db, int* counter) {
         int rc = zorbel3_create_function_v2(db, "f", 0, ZORBEL_UTF8, counter, implA, nullptr,
                                             nullptr, countDestroy);
         if (rc != ZORBEL_OK) return rc;
         // The second registration has no destructor, so the one call counted must come from the
         // definition it replaces.
         return zorbel3_create_function(db, "f", 0, ZORBEL_UTF8, nullptr, implB, nullptr, nullptr);
       },
       ZORBEL_OK, 1},
      {"deleted",
       [](zorbel3* db, int* counter) {
         int rc = zorbel3_create_function_v2(db, "f", 0, ZORBEL_UTF8, counter, implA, nullptr,
                                             nullptr, countDestroy);
         if (rc != ZORBEL_OK) return rc;
         // Three null implementations delete the definition, which releases its user data at once
         // and not at close.
         return zorbel3_create_function(db, "f", 0, ZORBEL_UTF8, nullptr, nullptr, nullptr,
                                        nullptr);
       },
       ZORBEL_OK, 1},
      {"any encoding, three definitions",
       [](zorbel3* db, int* counter) {
         // The three definitions share one user data, so the destructor has to wait for the last
         // of them: a call for each would leave the counter at 3.
         return zorbel3_create_function_v2(db, "f", 1, ZORBEL_ANY, counter, implA, nullptr, nullptr,
                                           countDestroy);
       },
       ZORBEL_OK, 0},
      {"busy",
       [](zorbel3* db, int* counter) {
         // The existing definition has no destructor, so the counter can only show the fate of the
         // refused one.
         int rc =
             zorbel3_create_function(db, "f", 0, ZORBEL_UTF8, nullptr, implB, nullptr, nullptr);
         if (rc != ZORBEL_OK) return rc;
         db->activeStmts = 1;
         rc = zorbel3_create_function_v2(db, "f", 0, ZORBEL_UTF8, counter, implA, nullptr, nullptr,
                                         countDestroy);
         // The counter goes back to 0 before returning, because no statement is really running
         // when the caller closes the connection.
         db->activeStmts = 0;
         return rc;
       },
       ZORBEL_BUSY, 1},
      {"invalid connection",
       [](zorbel3*, int* counter) {
         // The destructor runs even without a usable connection; the open one is left untouched
         // and closed by the loop.
         return zorbel3_create_function_v2(nullptr, "f", 0, ZORBEL_UTF8, counter, implA, nullptr,
                                           nullptr, countDestroy);
       },
       ZORBEL_MISUSE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int counter = 0;
    zorbel3* db = nullptr;
    ASSERT_EQ(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
              ZORBEL_OK);
    EXPECT_EQ(c.action(db, &counter), c.expectedRc);
    EXPECT_EQ(counter, c.destroyedBeforeClose);
    EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
    // Checked after the close, which releases what is still registered, so a second call for data
    // already destroyed would show up as 2.
    EXPECT_EQ(counter, 1);
  }
}

// Every allocation of a registration with a destructor fails in turn: the
// result is ZORBEL_NOMEM or success, and the destructor still runs once.
TEST_F(FuncTest, AllocationFailureStillDestroysOnce) {
  bool succeeded = false;
  // Each round fails a later allocation on a fresh connection, until n lies past the last one. If
  // a registration made 3 allocations, rounds 1 to 3 would fail and round 4 would succeed.
  for (int n = 1; n < 100 && !succeeded; n++) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    int counter = 0;
    zorbel3* db = nullptr;
    ASSERT_EQ(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE, nullptr),
              ZORBEL_OK);
    // Lookaside memory would serve small requests without reaching the allocator where the failure
    // is injected.
    zorbel3LookasideDisable(db);
    // Armed only after the open, so that n counts the allocations of the registration alone.
    zorbel::test::FailAllocationAt(n);
    int rc = zorbel3_create_function_v2(db, "a_function_with_a_long_name", 2, ZORBEL_ANY, &counter,
                                        implA, nullptr, nullptr, countDestroy);
    // Disarmed before any check or the close, so the injected failure cannot hit them.
    int failures = zorbel::test::StopFailingAllocations();
    if (failures == 0) {
      EXPECT_EQ(rc, ZORBEL_OK);
      succeeded = true;
    } else {
      EXPECT_EQ(rc, ZORBEL_NOMEM);
      EXPECT_FALSE(db->oomRaised) << "the exit path clears the fault";
    }
    // Balances the disable above before the connection is closed.
    zorbel3LookasideEnable(db);
    EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
    EXPECT_EQ(counter, 1);
  }
  // Without this, a registration that failed in all 99 rounds would pass unnoticed.
  EXPECT_TRUE(succeeded);
}

}  // namespace
