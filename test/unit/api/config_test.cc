// Process-wide configuration: every option of zorbel3_config and its effect
// on the configuration record before initialisation, and ZORBEL_MISUSE with a
// misuse log line for every option once the library is initialised.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test/unit/api/api_test_util.h"
#include "zorbel3/api/api.h"
#include "zorbel3/core/global.h"
#include "zorbel3/zorbel3.h"

namespace {

using apitest::LogCapture;

// Puts every setting the tests change back to its initial value.
void restoreDefaults() {
  // This function is run through restartLibrary, because zorbel3_config answers ZORBEL_MISUSE once
  // the library is initialised. A failed ASSERT returns from here at once and leaves the settings
  // below it unrestored.
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_SERIALIZED), ZORBEL_OK);
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_MEMSTATUS, 1), ZORBEL_OK);
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_URI, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_COVERING_INDEX_SCAN, 1), ZORBEL_OK);
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_LOOKASIDE, 1200, 100), ZORBEL_OK);
  // The sizes are written as zorbel3_int64 because a variable argument list is not converted to
  // the width the callee reads. The same pair results from negative arguments: -5 and -1 give a
  // default of 0 and a maximum of 0x7FFF0000.
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_MMAP_SIZE, zorbel3_int64{0}, zorbel3_int64{0x7FFF0000}),
            ZORBEL_OK);
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_PMASZ, 250u), ZORBEL_OK);
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_STMTJRNL_SPILL, 65536), ZORBEL_OK);
  // Detaches the static buffer that the option table installs, so the record stops pointing at
  // test storage.
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_SCRATCH, nullptr, 0, 0), ZORBEL_OK);
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_PAGECACHE, nullptr, 0, 20), ZORBEL_OK);
}

// Each test starts with the library shut down, the only state in which options are accepted, and
// so must initialise it, directly or through restartLibrary, where it needs a running one.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    apitest::ensureLogCapture();
    ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
  }
  // Runs even when a test stops at a failed ASSERT, so changed process-wide settings do not leak
  // into later tests of the same program.
  void TearDown() override { apitest::restartLibrary(restoreDefaults); }
};

// One row of the option table. The call is wrapped in a function because each option takes its own
// argument list, and the effect is a separate function so that it reads the record after the call
// has been made.
struct OptionCase {
  const char* what;
  std::function<int()> call;
  int rc;
  std::function<bool()> effect;  // checked after the call; null: none to check
};

TEST_F(ConfigTest, OptionsBeforeInitialisation) {
  // A reference to the live record, not a copy: the effect functions must see what the call just
  // before them wrote.
  const auto& config = zorbel3Config;
  int headerBytes = 0;
  // The getter rows fill these records and the setter rows pass the same records back, so each
  // getter must stay above its setter. Moved up, a setter would install a table of null function
  // pointers.
  zorbel3_mem_methods memMethods{};
  zorbel3_mutex_methods mutexMethods{};
  zorbel3_pcache_methods2 pcacheMethods{};
  // Static because the configuration record keeps this address beyond the call, and because the
  // row's captureless lambda can then name it. Its 8 rows of 128 bytes match the slot count and
  // slot size passed.
  static char scratch[8][128];
  // The rows run from top to bottom on one record with no reset between them, so a setting stays
  // until a later row changes it. The three threading rows, for example, end with both mutex
  // fields at 1.
  const std::vector<OptionCase> cases = {
      {"single thread", [] { return zorbel3_config(ZORBEL_CONFIG_SINGLETHREAD); }, ZORBEL_OK,
       [&] { return config.coreMutex == 0 && config.fullMutex == 0; }},
      {"multi thread", [] { return zorbel3_config(ZORBEL_CONFIG_MULTITHREAD); }, ZORBEL_OK,
       [&] { return config.coreMutex == 1 && config.fullMutex == 0; }},
      {"serialized", [] { return zorbel3_config(ZORBEL_CONFIG_SERIALIZED); }, ZORBEL_OK,
       [&] { return config.coreMutex == 1 && config.fullMutex == 1; }},
      {"get malloc", [&] { return zorbel3_config(ZORBEL_CONFIG_GETMALLOC, &memMethods); },
       ZORBEL_OK, [&] { return memMethods.xMalloc != nullptr && memMethods.xFree != nullptr; }},
      {"malloc", [&] { return zorbel3_config(ZORBEL_CONFIG_MALLOC, &memMethods); }, ZORBEL_OK,
       [&] { return config.allocator.xMalloc == memMethods.xMalloc; }},
      {"scratch",
       [] { return zorbel3_config(ZORBEL_CONFIG_SCRATCH, static_cast<void*>(scratch), 128, 8); },
       ZORBEL_OK,
       [&] {
         return config.scratchBuffer == scratch && config.scratchSlotSize == 128 &&
                config.scratchSlotCount == 8;
       }},
      {"page cache", [] { return zorbel3_config(ZORBEL_CONFIG_PAGECACHE, nullptr, 1024, 4); },
       ZORBEL_OK,
       [&] { return config.pageCacheSlotSize == 1024 && config.pageCacheSlotCount == 4; }},
      {"heap", [] { return zorbel3_config(ZORBEL_CONFIG_HEAP, nullptr, 0, 0); }, ZORBEL_ERROR,
       nullptr},
      {"memstatus", [] { return zorbel3_config(ZORBEL_CONFIG_MEMSTATUS, 0); }, ZORBEL_OK,
       [&] { return config.memStatus == 0; }},
      {"get mutex", [&] { return zorbel3_config(ZORBEL_CONFIG_GETMUTEX, &mutexMethods); },
       ZORBEL_OK, nullptr},
      {"mutex", [&] { return zorbel3_config(ZORBEL_CONFIG_MUTEX, &mutexMethods); }, ZORBEL_OK,
       [&] { return config.mutexMethods.xMutexAlloc == mutexMethods.xMutexAlloc; }},
      {"lookaside", [] { return zorbel3_config(ZORBEL_CONFIG_LOOKASIDE, 512, 7); }, ZORBEL_OK,
       [&] { return config.lookasideSlotSize == 512 && config.lookasideSlotCount == 7; }},
      {"retired 14", [] { return zorbel3_config(14); }, ZORBEL_OK, nullptr},
      {"log", [] { return zorbel3_config(ZORBEL_CONFIG_LOG, &LogCapture::callback, nullptr); },
       ZORBEL_OK, [&] { return config.logCallback == &LogCapture::callback; }},
      {"uri", [] { return zorbel3_config(ZORBEL_CONFIG_URI, 1); }, ZORBEL_OK,
       [&] { return config.openUri == 1; }},
      {"get pcache2", [&] { return zorbel3_config(ZORBEL_CONFIG_GETPCACHE2, &pcacheMethods); },
       ZORBEL_OK,
       [&] { return pcacheMethods.xInit != nullptr && pcacheMethods.xFetch != nullptr; }},
      {"pcache2", [&] { return zorbel3_config(ZORBEL_CONFIG_PCACHE2, &pcacheMethods); }, ZORBEL_OK,
       [&] { return config.pageCacheMethods.xFetch == pcacheMethods.xFetch; }},
      {"covering index scan", [] { return zorbel3_config(ZORBEL_CONFIG_COVERING_INDEX_SCAN, 0); },
       ZORBEL_OK, [&] { return config.coveringIndexScan == 0; }},
      {"mmap both negative",
       [] { return zorbel3_config(ZORBEL_CONFIG_MMAP_SIZE, zorbel3_int64{-5}, zorbel3_int64{-1}); },
       ZORBEL_OK, [&] { return config.defaultMmapSize == 0 && config.maxMmapSize == 0x7FFF0000; }},
      {"mmap default above maximum",
       [] {
         // The maximum is in range and is kept, while the default above it is lowered to it:
         // 1000000000 becomes 1000000.
         return zorbel3_config(ZORBEL_CONFIG_MMAP_SIZE, zorbel3_int64{1000000000},
                               zorbel3_int64{1000000});
       },
       ZORBEL_OK,
       [&] { return config.defaultMmapSize == 1000000 && config.maxMmapSize == 1000000; }},
      {"mmap maximum too large",
       [] {
         // 0x80000000 is 0x10000 above the ceiling of 0x7FFF0000, so the maximum is cut to the
         // ceiling. The default of 100 is below it and stays.
         return zorbel3_config(ZORBEL_CONFIG_MMAP_SIZE, zorbel3_int64{100},
                               zorbel3_int64{0x80000000LL});
       },
       ZORBEL_OK,
       [&] { return config.defaultMmapSize == 100 && config.maxMmapSize == 0x7FFF0000; }},
      {"mmap zero maximum",
       [] { return zorbel3_config(ZORBEL_CONFIG_MMAP_SIZE, zorbel3_int64{5}, zorbel3_int64{0}); },
       ZORBEL_OK, [&] { return config.defaultMmapSize == 0 && config.maxMmapSize == 0; }},
      {"pcache header size",
       [&] { return zorbel3_config(ZORBEL_CONFIG_PCACHE_HDRSZ, &headerBytes); }, ZORBEL_OK,
       [&] { return headerBytes == 264; }},
      {"pma size", [] { return zorbel3_config(ZORBEL_CONFIG_PMASZ, 77u); }, ZORBEL_OK,
       [&] { return config.sorterPmaSize == 77u; }},
      {"statement journal spill", [] { return zorbel3_config(ZORBEL_CONFIG_STMTJRNL_SPILL, 1024); },
       ZORBEL_OK, [&] { return config.stmtJournalSpill == 1024; }},
      {"unknown 0", [] { return zorbel3_config(0); }, ZORBEL_ERROR, nullptr},
      {"unknown 12", [] { return zorbel3_config(12); }, ZORBEL_ERROR, nullptr},
      {"unknown 15", [] { return zorbel3_config(15); }, ZORBEL_ERROR, nullptr},
      {"unknown 21", [] { return zorbel3_config(21); }, ZORBEL_ERROR, nullptr},
      {"unknown 23", [] { return zorbel3_config(23); }, ZORBEL_ERROR, nullptr},
      {"unknown 27", [] { return zorbel3_config(27); }, ZORBEL_ERROR, nullptr},
      {"unknown -1", [] { return zorbel3_config(-1); }, ZORBEL_ERROR, nullptr},
  };
  // The loop uses EXPECT so that one failing row does not hide the rows after it; the trace puts
  // the row's name into the failure text.
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.rc);
    // An empty std::function throws when called, so rows without an effect, such as the rejected
    // heap option, must be skipped here.
    if (c.effect) {
      EXPECT_TRUE(c.effect());
    }
  }
}

TEST_F(ConfigTest, EveryOptionIsMisuseAfterInitialisation) {
  // The callback has to be installed before zorbel3_initialize, since this option too is refused
  // afterwards, and the loop depends on it to see the log lines.
  ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_LOG, &LogCapture::callback, nullptr), ZORBEL_OK);
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
  zorbel3_int64 before = zorbel3Config.maxMmapSize;
  // The range mixes known options with unknown ones such as 0, 12 and 15. Before initialisation
  // the unknown ones give ZORBEL_ERROR; here they must give ZORBEL_MISUSE like the rest, so the
  // state of the library outranks the option code.
  for (int option = -1; option <= 30; option++) {
    SCOPED_TRACE(option);
    // Without clearing, the line logged for the previous option would satisfy the check for this
    // one.
    LogCapture::instance().clear();
    EXPECT_EQ(zorbel3_config(option, 0, 0, 0), ZORBEL_MISUSE);
    EXPECT_TRUE(LogCapture::instance().contains(ZORBEL_MISUSE, "misuse at line "));
  }
  // Accepted, this call would set the maximum to 1. The comparison with the saved value shows that
  // a refused call leaves the record alone.
  EXPECT_EQ(zorbel3_config(ZORBEL_CONFIG_MMAP_SIZE, zorbel3_int64{1}, zorbel3_int64{1}),
            ZORBEL_MISUSE);
  EXPECT_EQ(zorbel3Config.maxMmapSize, before);
  // After a shutdown the options are accepted again.
  ASSERT_EQ(zorbel3_shutdown(), ZORBEL_OK);
  // The test ends with the library shut down; TearDown starts it again with the defaults.
  EXPECT_EQ(zorbel3_config(ZORBEL_CONFIG_URI, 0), ZORBEL_OK);
}

// A new connection copies the process-wide defaults it depends on.
TEST_F(ConfigTest, ConnectionsCopyTheDefaults) {
  // The settings have to be made between shutdown and initialisation, hence the callback. A failed
  // ASSERT inside it leaves only the lambda, and the test body goes on.
  apitest::restartLibrary([] {
    // The default of 4096 is under the maximum of 8192, so it is not lowered and should reach the
    // connection unchanged.
    ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_MMAP_SIZE, zorbel3_int64{4096}, zorbel3_int64{8192}),
              ZORBEL_OK);
    ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_LOOKASIDE, 64, 10), ZORBEL_OK);
    ASSERT_EQ(zorbel3_config(ZORBEL_CONFIG_URI, 1), ZORBEL_OK);
  });
  zorbel3* db = nullptr;
  // With the URI setting on, a "file:" name is a URI without the URI flag.
  ASSERT_EQ(zorbel3_open_v2("file::memory:?mode=ro", &db, ZORBEL_OPEN_READWRITE, nullptr),
            ZORBEL_OK);
  // The connection takes the default size, 4096, and not the maximum.
  EXPECT_EQ(db->mmapSize, 4096);
  EXPECT_EQ(db->lookaside.slotSize, 64);
  // The open flags ask for read-write, yet the database is read-only: mode=ro was honoured, which
  // proves that the name was parsed as a URI.
  EXPECT_EQ(zorbel3_db_readonly(db, "main"), 1);
  // None of the three changed settings shows up in the connection's flag word.
  EXPECT_EQ(db->flags, kDefaultFlags);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
}

// The threading mode decides whether a connection gets its own mutex.
TEST_F(ConfigTest, ThreadingModesAndConnectionMutexes) {
  struct Case {
    const char* what;
    int mode;
    int openFlags;
    bool hasMutex;
  };
  // An open flag overrides the mode's default in both directions, except in single-thread mode,
  // where even the full-mutex flag gives no mutex. A mode of 0 in openFlags means no mutex flag at
  // all.
  const Case cases[] = {
      {"serialized", ZORBEL_CONFIG_SERIALIZED, 0, true},
      {"serialized, no mutex flag", ZORBEL_CONFIG_SERIALIZED, ZORBEL_OPEN_NOMUTEX, false},
      {"multi thread", ZORBEL_CONFIG_MULTITHREAD, 0, false},
      {"multi thread, full mutex flag", ZORBEL_CONFIG_MULTITHREAD, ZORBEL_OPEN_FULLMUTEX, true},
      {"single thread, full mutex flag", ZORBEL_CONFIG_SINGLETHREAD, ZORBEL_OPEN_FULLMUTEX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mode can change only while the library is shut down, so each row needs its own restart,
    // and the connection of the row before has been closed by then.
    apitest::restartLibrary([&] { ASSERT_EQ(zorbel3_config(c.mode), ZORBEL_OK); });
    zorbel3* db = nullptr;
    ASSERT_EQ(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | c.openFlags, nullptr),
              ZORBEL_OK);
    EXPECT_EQ(zorbel3_db_mutex(db) != nullptr, c.hasMutex);
    // The mutex bits are not kept among the connection's flags.
    EXPECT_EQ(db->openFlags & (ZORBEL_OPEN_NOMUTEX | ZORBEL_OPEN_FULLMUTEX), 0u);
    EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
  }
}

// The shared-cache switch is process-wide and applies to opens that name no cache mode; the
// private-cache flag overrides it for a single connection. Both show in the connection's
// openFlags.
TEST_F(ConfigTest, SharedCacheDefaultAndPrivateFlag) {
  ASSERT_EQ(zorbel3_initialize(), ZORBEL_OK);
  EXPECT_EQ(zorbel3_enable_shared_cache(1), ZORBEL_OK);
  zorbel3* db = nullptr;
  ASSERT_EQ(zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE, nullptr), ZORBEL_OK);
  EXPECT_NE(db->openFlags & ZORBEL_OPEN_SHAREDCACHE, 0u);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
  ASSERT_EQ(
      zorbel3_open_v2(":memory:", &db, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_PRIVATECACHE, nullptr),
      ZORBEL_OK);
  EXPECT_EQ(db->openFlags & ZORBEL_OPEN_SHAREDCACHE, 0u);
  EXPECT_EQ(zorbel3_close(db), ZORBEL_OK);
  // restoreDefaults does not touch this switch, so the test has to turn it off itself or later
  // connections would open with a shared cache.
  EXPECT_EQ(zorbel3_enable_shared_cache(0), ZORBEL_OK);
}

}  // namespace
