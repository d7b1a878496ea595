// Collating sequences: the built-in BINARY, NOCASE and RTRIM comparisons and
// the orders they give, registration and replacement (with active
// statements, destructors and expiry), resolution through the
// collation-needed callbacks and synthesis from another encoding, the
// compiler's error for an unknown name, and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test/unit/vm/vdbe_test_util.h"
#include "zorbel3/parse/parse.h"

namespace {

using vdbetest::Program;

// Comparisons go through the connection's registry instead of calling a function directly, so one
// result shows both which entry a name finds and how that entry orders two strings.
class CollationTest : public vdbetest::VdbeTest {
 protected:
  // Looks only at the UTF-8 entry of `name`. A missing entry fails the test here; one without a
  // function just yields 99, which no caller expects, so the caller's own check fails.
  int compareWith(const char* name, const std::string& a, const std::string& b) {
    CollSeq* collation = zorbel3FindCollSeq(db_, ZORBEL_UTF8, name, false);
    EXPECT_NE(collation, nullptr);
    if (collation == nullptr || collation->compare == nullptr) return 99;
    int result = collation->compare(collation->userData, static_cast<int>(a.size()), a.data(),
                                    static_cast<int>(b.size()), b.data());
    // Just the sign of a comparison carries meaning, so a result such as 32 becomes 1 and callers
    // can test for exact values.
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
  }
};

TEST_F(CollationTest, BuiltinComparisons) {
  struct Case {
    const char* collation;
    std::string a, b;
    int expected;
  };
  // When one string is a prefix of the other, the shorter sorts first, hence -1 for "abc" against
  // "abc   " under BINARY. RTRIM drops spaces but not the tab, so "abc\t" stays longer than "abc"
  // and gives 1. NOCASE leaves \xC4 and \xE4 unfolded and orders them by byte value.
  const std::vector<Case> cases = {
      {"BINARY", "abc", "abc", 0},    {"BINARY", "abc", "abc   ", -1},
      {"BINARY", "ABC", "abc", -1},   {"BINARY", "ab", "abc", -1},
      {"BINARY", "b", "abc", 1},      {"BINARY", "", "", 0},
      {"RTRIM", "abc", "abc   ", 0},  {"RTRIM", "abc   ", "abc", 0},
      {"RTRIM", "abc", "abc  x", -1}, {"RTRIM", "abc ", "abd", -1},
      {"RTRIM", "", "   ", 0},        {"RTRIM", "abc\t", "abc", 1},
      {"NOCASE", "ABC", "abc", 0},    {"NOCASE", "abc", "ABD", -1},
      {"NOCASE", "abc", "AB", 1},     {"NOCASE", "\xC4", "\xE4", -1},  // ASCII only
      {"nocase", "Zeta", "zeta", 0},                                   // names ignore case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.collation) + " '" + c.a + "' vs '" + c.b + "'");
    EXPECT_EQ(compareWith(c.collation, c.a, c.b), c.expected);
  }
  EXPECT_EQ(db_->defaultColl, zorbel3FindCollSeq(db_, ZORBEL_UTF8, "BINARY", false));
  EXPECT_NE(zorbel3FindCollSeq(db_, ZORBEL_UTF16BE, "BINARY", false)->compare, nullptr);
  // A known name yields an entry even for an encoding it has no function for; the null `compare`
  // marks that, so callers must check it before calling.
  EXPECT_EQ(zorbel3FindCollSeq(db_, ZORBEL_UTF16LE, "NOCASE", false)->compare, nullptr);
}

// Sorting random strings with each collation agrees with a reference order.
TEST_F(CollationTest, OrdersAgreeWithAReference) {
  // The fixed seed gives the same words on every run, so a failing pair can be reproduced.
  std::mt19937 random(7);
  std::vector<std::string> words;
  // Two letters in both cases plus a space make case variants and trailing spaces frequent among
  // words of 0 to 5 characters.
  const char alphabet[] = "aAbB z";
  for (int i = 0; i < 200; i++) {
    std::string word;
    for (int length = static_cast<int>(random() % 6); length > 0; length--) {
      word += alphabet[random() % (sizeof(alphabet) - 1)];
    }
    words.push_back(word);
  }
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  auto trimmed = [](std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  };
  for (size_t i = 0; i < words.size(); i++) {
    // Taking every seventh word as the right-hand side gives 200 * 29 = 5800 pairs instead of
    // 40000.
    for (size_t j = 0; j < words.size(); j += 7) {
      const std::string& a = words[i];
      const std::string& b = words[j];
      SCOPED_TRACE("'" + a + "' vs '" + b + "'");
      // std::string compares chars as unsigned bytes and then by length, which is the order
      // expected of BINARY.
      int binary = a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
      EXPECT_EQ(compareWith("BINARY", a, b), binary);
      std::string la = lower(a), lb = lower(b);
      EXPECT_EQ(compareWith("NOCASE", a, b), la < lb ? -1 : (la > lb ? 1 : 0));
      // The reference covers pairs RTRIM must call equal, such as "ab" and "ab  "; the order of
      // other pairs is not checked here.
      if (trimmed(a) == trimmed(b)) {
        EXPECT_EQ(compareWith("RTRIM", a, b), 0);
      }
    }
  }
}

// Gives 1 for "a" against "b" where BINARY gives -1, so a single comparison tells which of the two
// functions a name is bound to.
int reverseCompare(void*, int length1, const void* bytes1, int length2, const void* bytes2) {
  return -zorbel3BinaryCollate(nullptr, length1, bytes1, length2, bytes2);
}

// Shared by the whole process because the destructor receives only the user data, which is null in
// these tests; a test that counts must reset it first.
int destroyCount = 0;
void countDestroy(void*) { destroyCount++; }

TEST_F(CollationTest, RegistrationReplacementAndDestructors) {
  destroyCount = 0;
  ASSERT_EQ(
      zorbel3_create_collation_v2(db_, "rev", ZORBEL_UTF8, nullptr, reverseCompare, countDestroy),
      ZORBEL_OK);
  EXPECT_EQ(compareWith("REV", "a", "b"), 1);
  {
    Program program(db_);
    // Set by hand to stand for a running statement, since nothing is stepped here. It must return
    // to 0 before the second attempt, which would otherwise be refused too.
    db_->activeStmts = 1;
    EXPECT_EQ(zorbel3_create_collation(db_, "rev", ZORBEL_UTF8, nullptr, zorbel3BinaryCollate),
              ZORBEL_BUSY);
    EXPECT_STREQ(zorbel3_errmsg(db_),
                 "unable to delete/modify collation sequence due to active statements");
    EXPECT_EQ(destroyCount, 0);
    db_->activeStmts = 0;
    EXPECT_EQ(zorbel3_create_collation(db_, "rev", ZORBEL_UTF8, nullptr, zorbel3BinaryCollate),
              ZORBEL_OK);
    EXPECT_EQ(destroyCount, 1) << "the replaced collation's destructor runs";
    // A program prepared earlier may have been compiled against the replaced comparison, so it has
    // to be marked as expired.
    EXPECT_NE(program->expired, 0);
  }
  EXPECT_EQ(compareWith("rev", "a", "b"), -1);
  // A registration for another encoding is independent.
  ASSERT_EQ(zorbel3_create_collation_v2(db_, "rev", ZORBEL_UTF16BE, nullptr, reverseCompare,
                                        countDestroy),
            ZORBEL_OK);
  EXPECT_EQ(destroyCount, 1);
  // The member is cleared before closing so the fixture holds no pointer to a closed connection.
  zorbel3* other = db_;
  db_ = nullptr;
  EXPECT_EQ(zorbel3_close(other), ZORBEL_OK);
  // The count goes from 1 to 2 for the UTF-16BE entry alone: the UTF-8 replacement was registered
  // without a destructor.
  EXPECT_EQ(destroyCount, 2) << "close runs the remaining destructor";
}

TEST_F(CollationTest, EncodingCodes) {
  struct Case {
    int encoding;
    int expectedRc;
    // `slot` is the encoding the entry is looked up under and `stored` the value kept inside it.
    // They differ only for ZORBEL_UTF16_ALIGNED, which is filed under native UTF-16 with
    // kCollAlignedBit added. Rejected codes never use either field.
    uint8_t slot;
    uint8_t stored;
  };
  const std::vector<Case> cases = {
      {ZORBEL_UTF8, ZORBEL_OK, ZORBEL_UTF8, ZORBEL_UTF8},
      {ZORBEL_UTF16BE, ZORBEL_OK, ZORBEL_UTF16BE, ZORBEL_UTF16BE},
      {ZORBEL_UTF16, ZORBEL_OK, zorbel3NativeUtf16(), zorbel3NativeUtf16()},
      {ZORBEL_UTF16_ALIGNED, ZORBEL_OK, zorbel3NativeUtf16(),
       static_cast<uint8_t>(zorbel3NativeUtf16() | kCollAlignedBit)},
      {0, ZORBEL_MISUSE, 0, 0},
      {ZORBEL_ANY, ZORBEL_MISUSE, 0, 0},
      {7, ZORBEL_MISUSE, 0, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    // A fresh name per case keeps an earlier registration from satisfying a later lookup.
    std::string name = "enc" + std::to_string(index++);
    EXPECT_EQ(zorbel3_create_collation(db_, name.c_str(), c.encoding, nullptr, reverseCompare),
              c.expectedRc);
    if (c.expectedRc != ZORBEL_OK) continue;
    CollSeq* slot = zorbel3FindCollSeq(db_, c.slot, name.c_str(), false);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->compare, reverseCompare);
    EXPECT_EQ(slot->encoding, c.stored);
  }
  EXPECT_EQ(zorbel3_create_collation(db_, nullptr, ZORBEL_UTF8, nullptr, reverseCompare),
            ZORBEL_MISUSE);
  const char16_t wideName[] = u"wide";
  // The encoding argument describes the strings to compare, not the name: here a UTF-16 name
  // registers a UTF-8 comparison.
  EXPECT_EQ(zorbel3_create_collation16(db_, wideName, ZORBEL_UTF8, nullptr, reverseCompare),
            ZORBEL_OK);
  EXPECT_EQ(compareWith("WIDE", "a", "b"), 1);
}

TEST_F(CollationTest, Utf16OnlyCollationIsSynthesizedForUtf8) {
  ASSERT_EQ(zorbel3_create_collation(db_, "le_only", ZORBEL_UTF16LE, nullptr, reverseCompare),
            ZORBEL_OK);
  CollSeq* found = zorbel3ResolveCollSeq(db_, ZORBEL_UTF8, nullptr, "le_only");
  ASSERT_NE(found, nullptr);
  // Resolving fills the UTF-8 entry itself, so a plain lookup afterwards finds the same object.
  EXPECT_EQ(found, zorbel3FindCollSeq(db_, ZORBEL_UTF8, "le_only", false));
  EXPECT_EQ(found->compare, reverseCompare);
  EXPECT_EQ(found->encoding, ZORBEL_UTF16LE) << "the copy keeps the implementation's encoding";
  // A copy must not own the user data, or closing could destroy it once for each encoding.
  EXPECT_EQ(found->destructor, nullptr);
  EXPECT_EQ(zorbel3ResolveCollSeq(db_, ZORBEL_UTF8, nullptr, "missing"), nullptr);
  // A null name resolves to BINARY in the requested encoding.
  EXPECT_EQ(zorbel3ResolveCollSeq(db_, ZORBEL_UTF16BE, nullptr, nullptr),
            zorbel3FindCollSeq(db_, ZORBEL_UTF16BE, "BINARY", false));
}

// Parallel lists: the same index in both describes one callback call.
struct NeededLog {
  std::vector<std::string> names;
  std::vector<int> encodings;
};

// Registers a collation for "Lazy" alone; any other name is logged and left unresolved, which
// exercises the failing path.
void neededUtf8(void* arg, zorbel3* db, int encoding, const char* name) {
  auto* log = static_cast<NeededLog*>(arg);
  log->names.push_back(name);
  log->encodings.push_back(encoding);
  if (std::strcmp(name, "Lazy") == 0) {
    EXPECT_EQ(zorbel3_create_collation(db, name, ZORBEL_UTF8, nullptr, reverseCompare), ZORBEL_OK);
  }
}

// Registers UTF-16LE whatever encoding was asked for, so a UTF-8 request succeeds only if the
// resolver then synthesizes an entry. The "16:" prefix shows which callback ran.
void neededUtf16(void* arg, zorbel3* db, int encoding, const void* name) {
  auto* log = static_cast<NeededLog*>(arg);
  std::string narrow;
  for (const auto* p = static_cast<const char16_t*>(name); *p != 0; p++) {
    // Dropping the high byte is enough for the ASCII names used here.
    narrow += static_cast<char>(*p);
  }
  log->names.push_back("16:" + narrow);
  log->encodings.push_back(encoding);
  EXPECT_EQ(zorbel3_create_collation(db, narrow.c_str(), ZORBEL_UTF16LE, nullptr, reverseCompare),
            ZORBEL_OK);
}

TEST_F(CollationTest, CollationNeededCallbacksRegisterOnDemand) {
  NeededLog log;
  ASSERT_EQ(zorbel3_collation_needed(db_, &log, neededUtf8), ZORBEL_OK);
  CollSeq* lazy = zorbel3ResolveCollSeq(db_, ZORBEL_UTF8, nullptr, "Lazy");
  ASSERT_NE(lazy, nullptr);
  EXPECT_EQ(lazy->compare, reverseCompare);
  EXPECT_EQ(zorbel3ResolveCollSeq(db_, ZORBEL_UTF16BE, nullptr, "nobody"), nullptr);
  EXPECT_EQ(log.names, (std::vector<std::string>{"Lazy", "nobody"}));
  EXPECT_EQ(log.encodings, (std::vector<int>{ZORBEL_UTF8, ZORBEL_UTF16BE}));

  NeededLog wide;
  ASSERT_EQ(zorbel3_collation_needed16(db_, &wide, neededUtf16), ZORBEL_OK);
  // The UTF-8 request finds nothing, the callback logs it and registers UTF-16LE, and the resolver
  // copies that function into the UTF-8 entry.
  CollSeq* synthesized = zorbel3ResolveCollSeq(db_, ZORBEL_UTF8, nullptr, "viaWide");
  ASSERT_NE(synthesized, nullptr);
  EXPECT_EQ(synthesized->compare, reverseCompare);
  EXPECT_EQ(wide.names, (std::vector<std::string>{"16:viaWide"}));
  EXPECT_EQ(wide.encodings, (std::vector<int>{ZORBEL_UTF8}));
  EXPECT_TRUE(log.names.size() == 2) << "the UTF-8 callback was replaced";
}

TEST_F(CollationTest, CompilerLookupReportsUnknownNames) {
  ParseContext parse{};
  parse.db = db_;
  EXPECT_EQ(zorbel3GetCollSeq(&parse, ZORBEL_UTF8, nullptr, "NOCASE"),
            zorbel3FindCollSeq(db_, ZORBEL_UTF8, "NOCASE", false));
  EXPECT_EQ(parse.errorCount, 0);
  EXPECT_EQ(zorbel3LocateCollSeq(&parse, "unknown_coll"), nullptr);
  EXPECT_EQ(parse.errorCount, 1);
  ASSERT_NE(parse.errorMessage, nullptr);
  EXPECT_STREQ(parse.errorMessage, "no such collation sequence: unknown_coll");
  // The message belongs to the connection's allocator. It is freed and cleared so the next lookup
  // starts without a dangling pointer.
  zorbel3DbFree(db_, parse.errorMessage);
  parse.errorMessage = nullptr;

  // While the schema loads an unknown name is an empty entry, not an error.
  db_->initState.busy = 1;
  CollSeq* placeholder = zorbel3LocateCollSeq(&parse, "stored_coll");
  db_->initState.busy = 0;
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->compare, nullptr);
  // Still the 1 left by the earlier unknown name, so the lookup during loading added no error.
  EXPECT_EQ(parse.errorCount, 1);
}

TEST_F(CollationTest, AllocationFailureLeavesTheRegistryUsable) {
  // With lookaside off, small requests also reach the allocator where failures are injected.
  zorbel3LookasideDisable(db_);
  bool succeeded = false;
  // Each round fails a later allocation until one registration meets no failure. If registering
  // took two allocations, rounds 1 and 2 would fail and round 3 would succeed; the bound of 50
  // stops an endless search.
  for (int n = 1; n < 50 && !succeeded; n++) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    zorbel::test::FailAllocationAt(n);
    char name[16];
    std::snprintf(name, sizeof(name), "c%d", n);
    int rc = zorbel3_create_collation(db_, name, ZORBEL_UTF8, nullptr, reverseCompare);
    // Injection ends before the checks, whose own allocations must not fail.
    int failures = zorbel::test::StopFailingAllocations();
    if (failures == 0) {
      EXPECT_EQ(rc, ZORBEL_OK);
      EXPECT_EQ(compareWith(name, "a", "b"), 1);
      succeeded = true;
    } else {
      EXPECT_EQ(rc, ZORBEL_NOMEM);
      // A failed registration must leave no entry behind, as the next round uses the same
      // connection.
      EXPECT_EQ(zorbel3FindCollSeq(db_, ZORBEL_UTF8, name, false), nullptr);
    }
  }
  zorbel3LookasideEnable(db_);
  EXPECT_TRUE(succeeded);
}

}  // namespace
