// File names and URI file names: decoding, every query parameter and its
// errors, the flags they produce, and the public parameter readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test/unit/api/api_test_util.h"
#include "zorbel3/api/api.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/zorbel3.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Checks how a name given to an open is turned into a file name, flags and parameters, and how
// these are read back. zorbel3ParseUri returns one block holding the name, a NUL, then key and
// value strings up to an empty key; split() takes that block apart for comparison. The tests move
// from a table of single rules, through allocation failures and real opens, to random URIs checked
// against modelParse, a second decoder. The caller owns the file name or message of a parse, so
// the tests free them.
constexpr uint32_t kRwc = ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE;
// Kept apart from kRwc so that a row shows whether the flag survived: "data.db" loses it,
// "file:data.db" keeps it.
constexpr uint32_t kUri = ZORBEL_OPEN_URI;

// Splits a parsed name into its file name and parameters.
std::pair<std::string, Params> split(const char* parsed) {
  std::string name(parsed);
  Params params;
  // Skips the name and its NUL. For the name "a" with x=1 the bytes are a, NUL, x, NUL, 1, NUL,
  // NUL, and p starts at index 2.
  const char* p = parsed + name.size() + 1;
  // An empty key ends the list, while an empty value does not, since the value is read without a
  // test. A parameter with an empty key therefore cannot be represented, and the table expects
  // "?=v&y=2" to yield y alone.
  while (*p != 0) {
    std::string key(p);
    p += key.size() + 1;
    std::string value(p);
    p += value.size() + 1;
    params.emplace_back(key, value);
  }
  return {name, params};
}

struct UriCase {
  const char* input;
  uint32_t flags;
  int rc;
  const char* nameOrMessage;  // the file name on success, else the message
  Params params;
  uint32_t resultFlags;  // on success
};

class UriTest : public testing::Test {
 protected:
  void SetUp() override { apitest::ensureLogCapture(); }
};

TEST_F(UriTest, ParseTable) {
  // An escape needs two hex digits, so "a%4" and "a%zz" stay as written. In "k%00ey=1" the NUL
  // drops the rest of the key up to the "=", leaving k with the value 1. A decoded "=" is text:
  // "x%3D=1" has the key "x=". For modes, ro is within what a read-write open allows, but rwc on
  // an open without the create flag is ZORBEL_PERM. memory is accepted even on a read-only open
  // and replaces the access bits.
  const UriCase cases[] = {
      // Plain names are copied, even with the URI flag, which is then cleared.
      {"data.db", kRwc | kUri, ZORBEL_OK, "data.db", {}, kRwc},
      {"data.db", kRwc, ZORBEL_OK, "data.db", {}, kRwc},
      {"", kRwc | kUri, ZORBEL_OK, "", {}, kRwc},
      {"file", kRwc | kUri, ZORBEL_OK, "file", {}, kRwc},
      {"FILE:x.db", kRwc | kUri, ZORBEL_OK, "FILE:x.db", {}, kRwc},
      // Without the URI flag (and the process setting off) "file:" is a name.
      {"file:x?mode=ro", kRwc, ZORBEL_OK, "file:x?mode=ro", {}, kRwc},
      // Paths and authorities.
      {"file:", kRwc | kUri, ZORBEL_OK, "", {}, kRwc | kUri},
      {"file:data.db", kRwc | kUri, ZORBEL_OK, "data.db", {}, kRwc | kUri},
      {"file:/tmp/x.db", kRwc | kUri, ZORBEL_OK, "/tmp/x.db", {}, kRwc | kUri},
      {"file:///tmp/x.db", kRwc | kUri, ZORBEL_OK, "/tmp/x.db", {}, kRwc | kUri},
      {"file://localhost/tmp/x.db", kRwc | kUri, ZORBEL_OK, "/tmp/x.db", {}, kRwc | kUri},
      {"file://", kRwc | kUri, ZORBEL_OK, "", {}, kRwc | kUri},
      {"file://otherhost/x.db",
       kRwc | kUri,
       ZORBEL_ERROR,
       "invalid uri authority: otherhost",
       {},
       0},
      {"file://LOCALHOST/x.db",
       kRwc | kUri,
       ZORBEL_ERROR,
       "invalid uri authority: LOCALHOST",
       {},
       0},
      {"file://hostonly", kRwc | kUri, ZORBEL_ERROR, "invalid uri authority: hostonly", {}, 0},
      // Percent decoding; a decoded NUL ends the component.
      {"file:%41bc", kRwc | kUri, ZORBEL_OK, "Abc", {}, kRwc | kUri},
      {"file:a%2fb%3F", kRwc | kUri, ZORBEL_OK, "a/b?", {}, kRwc | kUri},
      {"file:a%4", kRwc | kUri, ZORBEL_OK, "a%4", {}, kRwc | kUri},
      {"file:a%zz", kRwc | kUri, ZORBEL_OK, "a%zz", {}, kRwc | kUri},
      {"file:a%00bc?x=1", kRwc | kUri, ZORBEL_OK, "a", {{"x", "1"}}, kRwc | kUri},
      {"file:a?x=%41%00zz&y=1", kRwc | kUri, ZORBEL_OK, "a", {{"x", "A"}, {"y", "1"}}, kRwc | kUri},
      {"file:a?k%00ey=1&b=2", kRwc | kUri, ZORBEL_OK, "a", {{"k", "1"}, {"b", "2"}}, kRwc | kUri},
      {"file:a?x%3D=1", kRwc | kUri, ZORBEL_OK, "a", {{"x=", "1"}}, kRwc | kUri},
      // Query structure.
      {"file:a?x=1&y=2", kRwc | kUri, ZORBEL_OK, "a", {{"x", "1"}, {"y", "2"}}, kRwc | kUri},
      {"file:a?x&y=2", kRwc | kUri, ZORBEL_OK, "a", {{"x", ""}, {"y", "2"}}, kRwc | kUri},
      {"file:a?x", kRwc | kUri, ZORBEL_OK, "a", {{"x", ""}}, kRwc | kUri},
      {"file:a?x=", kRwc | kUri, ZORBEL_OK, "a", {{"x", ""}}, kRwc | kUri},
      {"file:a?=v&y=2", kRwc | kUri, ZORBEL_OK, "a", {{"y", "2"}}, kRwc | kUri},
      {"file:a?&&y=2", kRwc | kUri, ZORBEL_OK, "a", {{"y", "2"}}, kRwc | kUri},
      {"file:a?x=1=2", kRwc | kUri, ZORBEL_OK, "a", {{"x", "1=2"}}, kRwc | kUri},
      {"file:a?x=1#frag&y=2", kRwc | kUri, ZORBEL_OK, "a", {{"x", "1"}}, kRwc | kUri},
      {"file:a#frag?x=1", kRwc | kUri, ZORBEL_OK, "a", {}, kRwc | kUri},
      {"file:a??x=1", kRwc | kUri, ZORBEL_OK, "a", {{"?x", "1"}}, kRwc | kUri},
      // mode: replaces the access bits, never beyond what the caller allowed.
      {"file:a?mode=ro",
       kRwc | kUri,
       ZORBEL_OK,
       "a",
       {{"mode", "ro"}},
       ZORBEL_OPEN_READONLY | kUri},
      {"file:a?mode=rw",
       kRwc | kUri,
       ZORBEL_OK,
       "a",
       {{"mode", "rw"}},
       ZORBEL_OPEN_READWRITE | kUri},
      {"file:a?mode=rwc", kRwc | kUri, ZORBEL_OK, "a", {{"mode", "rwc"}}, kRwc | kUri},
      {"file:a?mode=memory",
       kRwc | kUri,
       ZORBEL_OK,
       "a",
       {{"mode", "memory"}},
       ZORBEL_OPEN_MEMORY | kUri},
      {"file:a?mode=memory",
       ZORBEL_OPEN_READONLY | kUri,
       ZORBEL_OK,
       "a",
       {{"mode", "memory"}},
       ZORBEL_OPEN_MEMORY | kUri},
      {"file:a?mode=ro",
       ZORBEL_OPEN_READONLY | kUri,
       ZORBEL_OK,
       "a",
       {{"mode", "ro"}},
       ZORBEL_OPEN_READONLY | kUri},
      {"file:a?mode=rwc",
       ZORBEL_OPEN_READONLY | kUri,
       ZORBEL_PERM,
       "access mode not allowed: rwc",
       {},
       0},
      {"file:a?mode=rw",
       ZORBEL_OPEN_READONLY | kUri,
       ZORBEL_PERM,
       "access mode not allowed: rw",
       {},
       0},
      {"file:a?mode=rwc",
       ZORBEL_OPEN_READWRITE | kUri,
       ZORBEL_PERM,
       "access mode not allowed: rwc",
       {},
       0},
      {"file:a?mode=bogus", kRwc | kUri, ZORBEL_ERROR, "no such access mode: bogus", {}, 0},
      {"file:a?mode=RO", kRwc | kUri, ZORBEL_ERROR, "no such access mode: RO", {}, 0},
      {"file:a?mode=", kRwc | kUri, ZORBEL_ERROR, "no such access mode: ", {}, 0},
      // Each mode is checked against the flags as the previous one left them.
      {"file:a?mode=rw&mode=ro",
       kRwc | kUri,
       ZORBEL_OK,
       "a",
       {{"mode", "rw"}, {"mode", "ro"}},
       ZORBEL_OPEN_READONLY | kUri},
      {"file:a?mode=ro&mode=rw", kRwc | kUri, ZORBEL_PERM, "access mode not allowed: rw", {}, 0},
      {"file:a?MODE=ro", kRwc | kUri, ZORBEL_OK, "a", {{"MODE", "ro"}}, kRwc | kUri},
      // cache: shared or private, replacing each other.
      {"file:a?cache=shared",
       kRwc | kUri,
       ZORBEL_OK,
       "a",
       {{"cache", "shared"}},
       kRwc | kUri | ZORBEL_OPEN_SHAREDCACHE},
      {"file:a?cache=private",
       kRwc | kUri,
       ZORBEL_OK,
       "a",
       {{"cache", "private"}},
       kRwc | kUri | ZORBEL_OPEN_PRIVATECACHE},
      {"file:a?cache=shared",
       kRwc | kUri | ZORBEL_OPEN_PRIVATECACHE,
       ZORBEL_OK,
       "a",
       {{"cache", "shared"}},
       kRwc | kUri | ZORBEL_OPEN_SHAREDCACHE},
      {"file:a?cache=bogus", kRwc | kUri, ZORBEL_ERROR, "no such cache mode: bogus", {}, 0},
      // vfs: by name.
      {"file:a?vfs=nosuch", kRwc | kUri, ZORBEL_ERROR, "no such vfs: nosuch", {}, 0},
      {"file:a?vfs=unix-none&x=1",
       kRwc | kUri,
       ZORBEL_OK,
       "a",
       {{"vfs", "unix-none"}, {"x", "1"}},
       kRwc | kUri},
  };
  for (const UriCase& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " flags " + std::to_string(c.flags));
    zorbel::ParsedUri parsed;
    int rc = zorbel3ParseUri(nullptr, c.input, c.flags, &parsed);
    ASSERT_EQ(rc, c.rc);
    if (rc != ZORBEL_OK) {
      EXPECT_EQ(parsed.fileName, nullptr);
      ASSERT_NE(parsed.errorMessage, nullptr);
      EXPECT_STREQ(parsed.errorMessage, c.nameOrMessage);
      zorbel3_free(parsed.errorMessage);
      continue;
    }
    EXPECT_EQ(parsed.errorMessage, nullptr);
    ASSERT_NE(parsed.fileName, nullptr);
    ASSERT_NE(parsed.vfs, nullptr);
    auto [name, params] = split(parsed.fileName);
    EXPECT_EQ(name, c.nameOrMessage);
    EXPECT_EQ(params, c.params);
    EXPECT_EQ(parsed.flags, c.resultFlags);
    // The parameters share the block of the name, so one call releases both. The strings made by
    // split are copies.
    zorbel3_free(parsed.fileName);
  }
}

TEST_F(UriTest, VfsParameterWinsOverTheCallersVfs) {
  zorbel::ParsedUri parsed;
  ASSERT_EQ(zorbel3ParseUri("unix-dotfile", "file:a?vfs=unix-none", kRwc | kUri, &parsed),
            ZORBEL_OK);
  EXPECT_STREQ(parsed.vfs->zName, "unix-none");
  zorbel3_free(parsed.fileName);
  ASSERT_EQ(zorbel3ParseUri("unix-dotfile", "a", kRwc, &parsed), ZORBEL_OK);
  EXPECT_STREQ(parsed.vfs->zName, "unix-dotfile");
  zorbel3_free(parsed.fileName);
  ASSERT_EQ(zorbel3ParseUri(nullptr, "a", kRwc, &parsed), ZORBEL_OK);
  EXPECT_EQ(parsed.vfs, zorbel3_vfs_find(nullptr));
  zorbel3_free(parsed.fileName);
  ASSERT_EQ(zorbel3ParseUri("nosuch", "a", kRwc, &parsed), ZORBEL_ERROR);
  EXPECT_STREQ(parsed.errorMessage, "no such vfs: nosuch");
  zorbel3_free(parsed.errorMessage);
}

TEST_F(UriTest, AllocationFailuresLeaveNothing) {
  // The inputs cover three paths: a plain copy, a URI with parameters, and an error whose message
  // itself has to be allocated.
  for (const char* input : {"plain.db", "file:a?x=1&mode=ro", "file:a?mode=bogus"}) {
    for (int n = 1;; n++) {
      SCOPED_TRACE(std::string(input) + " failing allocation " + std::to_string(n));
      zorbel3_int64 before = zorbel3_memory_used();
      zorbel::test::FailAllocationAt(n);
      zorbel::ParsedUri parsed;
      int rc = zorbel3ParseUri(nullptr, input, kRwc | kUri, &parsed);
      int failures = zorbel::test::StopFailingAllocations();
      if (n == 1) {
        EXPECT_GT(failures, 0);  // the workload does allocate
      }
      if (rc == ZORBEL_NOMEM) {
        EXPECT_EQ(parsed.fileName, nullptr);
        EXPECT_EQ(parsed.errorMessage, nullptr);
      }
      zorbel3_free(parsed.fileName);
      zorbel3_free(parsed.errorMessage);
      EXPECT_EQ(zorbel3_memory_used(), before);
      // No failure was injected, so n has passed the last allocation and the input is done.
      if (failures == 0) break;
    }
  }
}

// The same rules through zorbel3_open_v2: errors on the connection, the
// flags reaching the database, and the parameters readable afterwards.
TEST_F(UriTest, OpenAppliesParametersAndReportsErrors) {
  struct Case {
    const char* name;
    int flags;
    int rc;
    const char* message;  // errmsg after the open
    int readonly;         // zorbel3_db_readonly(db, "main") on success
  };
  // After "file:" the first URI has the path ":memory:", so no file is needed. The mode in the URI
  // decides the read-only state: ro on a read-write open gives 1.
  const Case cases[] = {
      {"file::memory:?mode=ro", ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_URI, ZORBEL_OK, "not an error",
       1},
      {"file::memory:?mode=rw", ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_URI, ZORBEL_OK, "not an error",
       0},
      {"file::memory:?mode=rwc", ZORBEL_OPEN_READONLY | ZORBEL_OPEN_URI, ZORBEL_PERM,
       "access mode not allowed: rwc", 0},
      {"file::memory:?cache=bogus", ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_URI, ZORBEL_ERROR,
       "no such cache mode: bogus", 0},
      {"file://otherhost/x.db", ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_URI, ZORBEL_ERROR,
       "invalid uri authority: otherhost", 0},
      {":memory:", ZORBEL_OPEN_READWRITE, ZORBEL_OK, "not an error", 0},
      {":memory:", ZORBEL_OPEN_READONLY, ZORBEL_OK, "not an error", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorbel3* db = nullptr;
    EXPECT_EQ(zorbel3_open_v2(c.name, &db, c.flags, nullptr), c.rc);
    // A refused open still returns a handle, which is where the message is read and why the close
    // below is needed.
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(zorbel3_errcode(db), c.rc);
    EXPECT_STREQ(zorbel3_errmsg(db), c.message);
    if (c.rc == ZORBEL_OK) {
      EXPECT_EQ(zorbel3_db_readonly(db, "main"), c.readonly);
    }
    EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
  }
}

TEST_F(UriTest, ParametersAreReadableThroughTheFileName) {
  // An existing (empty) file, so that opening it read-only is sound.
  apitest::TempDir dir;
  std::string path = dir.createEmptyFile("x.db");
  std::string uri = "file:" + path + "?mode=ro&cache=private&answer=42&flag=yes";
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open_v2(uri.c_str(), &db, ZORBEL_OPEN_READONLY | ZORBEL_OPEN_URI, nullptr),
            ZORBEL_OK);
  // The parameters lie behind the NUL of this name, so the readers need this pointer; a copy of
  // the text would lose them.
  const char* name = zorbel3_db_filename(db, "main");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), std::filesystem::canonical(path).string());
  EXPECT_STREQ(zorbel3_uri_parameter(name, "mode"), "ro");
  EXPECT_STREQ(zorbel3_uri_parameter(name, "answer"), "42");
  EXPECT_EQ(zorbel3_uri_parameter(name, "ANSWER"), nullptr);
  EXPECT_EQ(zorbel3_uri_parameter(name, "absent"), nullptr);
  EXPECT_EQ(zorbel3_uri_int64(name, "answer", 7), 42);
  EXPECT_EQ(zorbel3_uri_boolean(name, "flag", 0), 1);
  EXPECT_STREQ(zorbel3_db_filename(db, "temp"), "");
  EXPECT_EQ(zorbel3_db_filename(db, "nosuch"), nullptr);
  EXPECT_EQ(zorbel3_db_readonly(db, "nosuch"), -1);
  EXPECT_EQ(zorbel3_db_readonly(db, "main"), 1);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

TEST_F(UriTest, ParameterReaders) {
  // name, NUL, then key/value pairs, NUL, NUL.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"b1", "on"},
      {"b2", "YES"},
      {"b3", "true"},
      {"b4", "off"},
      {"b5", "no"},
      {"b6", "false"},
      {"b7", "2"},
      {"b8", "256"},
      {"b9", "full"},
      {"b10", "maybe"},
      {"i1", "-17"},
      {"i2", " 0x1F"},
      {"i3", " 0x"},
      {"i4", "9223372036854775807"},
      {"i5", "9223372036854775808"},
      {"i6", "0x8000000000000000"},
      {"i7", "12abc"},
      {"empty", ""},
  };
  std::string buffer("x.db");
  // Appending the literal "\0" would add nothing, because it is read as an empty string, so the
  // NUL is pushed as a character.
  buffer.push_back('\0');
  for (const auto& [key, value] : pairs) {
    buffer += key;
    buffer.push_back('\0');
    buffer += value;
    buffer.push_back('\0');
  }
  buffer.push_back('\0');
  const char* kName = buffer.c_str();
  struct BoolCase {
    const char* key;
    int defaultValue;
    int expected;
  };
  // Words and numbers are reduced to 0 or 1. 2 counts as true, while 256 gives 0, matching its low
  // eight bits. An unknown word such as "full" or "maybe", an empty value and a missing key fall
  // back to the default, which is reduced as well: 5 and 9 come out as 1.
  const BoolCase bools[] = {
      {"b1", 0, 1},  {"b2", 0, 1},  {"b3", 0, 1},     {"b4", 1, 0},     {"b5", 1, 0},
      {"b6", 1, 0},  {"b7", 0, 1},  {"b8", 1, 0},     {"b9", 0, 0},     {"b9", 1, 1},
      {"b10", 0, 0}, {"b10", 5, 1}, {"absent", 0, 0}, {"absent", 9, 1}, {"empty", 1, 1},
  };
  for (const BoolCase& c : bools) {
    SCOPED_TRACE(std::string(c.key) + " default " + std::to_string(c.defaultValue));
    EXPECT_EQ(zorbel3_uri_boolean(kName, c.key, c.defaultValue), c.expected);
  }
  struct IntCase {
    const char* key;
    zorbel3_int64 expected;
  };
  // 99 is the default, so it marks the values that were refused. 9223372036854775807 is the
  // largest signed 64-bit value and one more is refused, but hexadecimal gives the bits directly,
  // so 0x8000000000000000 is accepted and is the most negative value. The space before "0x1F" is
  // enough to have it refused.
  const IntCase ints[] = {
      {"i1", -17},
      {"i2", 99},  // not a number as a whole: the default
      {"i3", 99},  // no hex digits
      {"i4", 9223372036854775807LL},
      {"i5", 99},
      {"i6", static_cast<zorbel3_int64>(0x8000000000000000ULL)},
      {"i7", 99},
      {"empty", 99},
      {"absent", 99},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(zorbel3_uri_int64(kName, c.key, 99), c.expected);
  }
  EXPECT_EQ(zorbel3_uri_parameter(nullptr, "x"), nullptr);
  EXPECT_EQ(zorbel3_uri_parameter(kName, nullptr), nullptr);
  // An empty value is an empty string, which sets it apart from the null of a missing key.
  EXPECT_STREQ(zorbel3_uri_parameter(kName, "empty"), "");
}

}  // namespace

namespace {

// A straightforward model of URI decoding, written independently of the
// engine's single-pass decoder: components are built as strings.
struct ModelResult {
  bool ok = true;
  std::string name;
  Params params;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks the URI once, collecting characters in current and moving from path to key to value, then
// back to key for the next parameter. Escapes are handled before the delimiters, so a decoded
// character cannot split anything. The text has to begin with "file:", as the first five
// characters are dropped unread.
ModelResult modelParse(const std::string& uri) {
  ModelResult result;
  std::string s = uri.substr(5);  // after "file:"
  size_t i = 0;
  if (s.compare(0, 2, "//") == 0) {
    size_t slash = s.find('/', 2);
    // The authority runs from index 2 to the next slash, or to the end if there is none. In
    // "//localhost/tmp" the slash is at 11, so 9 characters are taken.
    std::string authority = s.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (!authority.empty() && authority != "localhost") {
      result.ok = false;
      return result;
    }
    // Leaves i on the slash, which belongs to the path: for localhost this is 2 + 9 = 11.
    i = 2 + authority.size();
  }
  enum { kPath, kKey, kValue } state = kPath;
  std::string current;
  std::string key;
  auto ends = [&](char c) {
    if (c == '#') return true;
    if (state == kPath) return c == '?';
    if (state == kKey) return c == '=' || c == '&';
    return c == '&';
  };
  while (i < s.size() && s[i] != '#') {
    char c = s[i++];
    // i is already past the percent sign, so both digits have to lie at i and i + 1 inside the
    // string. If not, the sign falls through and is kept as text.
    if (c == '%' && i + 1 < s.size() && hexValue(s[i]) >= 0 && hexValue(s[i + 1]) >= 0) {
      // "%4F" gives 4 * 16 + 15 = 79, the letter O.
      int octet = hexValue(s[i]) * 16 + hexValue(s[i + 1]);
      i += 2;
      // A NUL cuts the component short. The delimiter that stops the skip is not consumed, so the
      // next turn of the loop handles it as usual.
      if (octet == 0) {
        while (i < s.size() && !ends(s[i])) i++;
        continue;
      }
      current += static_cast<char>(octet);
      continue;
    }
    if (state == kKey && (c == '=' || c == '&')) {
      // Drops a parameter without a name. After "&" the loop stops at once. After "=" it runs past
      // the next "&": in "=v&y=2" it starts at v, index 1, and stops at y, index 3.
      if (current.empty()) {
        while (i < s.size() && s[i] != '#' && s[i - 1] != '&') i++;
        continue;
      }
      if (c == '&') {
        result.params.emplace_back(current, "");
      } else {
        key = current;
        state = kValue;
      }
      current.clear();
      continue;
    }
    if (state == kPath && c == '?') {
      result.name = current;
      current.clear();
      state = kKey;
      continue;
    }
    // A further "=" is not tested for here and so joins the value, as in "x=1=2".
    if (state == kValue && c == '&') {
      result.params.emplace_back(key, current);
      current.clear();
      state = kKey;
      continue;
    }
    current += c;
  }
  // The last component has no delimiter behind it and is stored here. An empty key is dropped, but
  // an empty value is kept, so "x=" gives x with an empty string.
  if (state == kPath) result.name = current;
  if (state == kKey && !current.empty()) result.params.emplace_back(current, "");
  if (state == kValue) result.params.emplace_back(key, current);
  return result;
}

TEST_F(UriTest, RandomUrisAgainstTheModel) {
  // Rich in delimiters and in the characters of escapes such as "%00" and "%4F". The letters
  // cannot spell mode, cache or vfs, so a bad authority is the one error the model has to know.
  const std::string alphabet = "ab1%04F?&=#/x";
  uint32_t seed = 20261221;
  auto next = [&seed] {
    // Unsigned arithmetic wraps at 32 bits by definition. The low bits of such a generator repeat
    // quickly, so the result is taken from bits 16 to 30.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 5000; round++) {
    std::string uri = "file:";
    int length = static_cast<int>(next() % 24);
    for (int k = 0; k < length; k++) uri += alphabet[next() % alphabet.size()];
    SCOPED_TRACE(uri);
    ModelResult expected = modelParse(uri);
    zorbel::ParsedUri parsed;
    int rc = zorbel3ParseUri(nullptr, uri.c_str(), kRwc | kUri, &parsed);
    ASSERT_EQ(rc == ZORBEL_OK, expected.ok);
    if (rc != ZORBEL_OK) {
      zorbel3_free(parsed.errorMessage);
      continue;
    }
    auto [name, params] = split(parsed.fileName);
    EXPECT_EQ(name, expected.name);
    EXPECT_EQ(params, expected.params);
    zorbel3_free(parsed.fileName);
  }
}

}  // namespace
