// The VFS registry (find, register, unregister, the built-in order) and the
// forwarding layer's own rules: the open-flag mask, closing exactly once, the
// millisecond clock fallback, null slots and closed records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/unit/os/os_test_util.h"

namespace {

// Walks the registry from the default entry along pNext, so tests can compare the whole order as a
// list of names. The registry is one process-wide list that links the caller's own zorbel3_vfs
// objects, so the fixture removes its fakes and restores the built-in entries after each test. The
// forwarding tests skip the registry: they hand a fake VFS straight to the zorbel3Os functions and
// look at what its slots were given.
std::vector<std::string> registryNames() {
  std::vector<std::string> names;
  for (zorbel3_vfs* vfs = zorbel3_vfs_find(nullptr); vfs != nullptr; vfs = vfs->pNext) {
    names.push_back(vfs->zName);
  }
  return names;
}

// A VFS whose slots record what they were given.
struct FakeVfs {
  // The slots are static functions, so what they record is static too and outlives a single test.
  // Tests set the values they depend on before they start.
  static inline int lastOpenFlags = 0;
  static inline int openCalls = 0;
  static inline int closeCalls = 0;
  static inline int openResult = ZORBEL_OK;

  static int close(zorbel3_file*) {
    closeCalls++;
    return ZORBEL_OK;
  }
  // Only the version and close are filled in. For every other call the forwarding layer has to
  // answer by itself.
  static inline const zorbel3_file_methods methods = {
      1,       close,   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // A failed open leaves pMethods as it was, so the fake never marks such a record as open.
  static int open(zorbel3_vfs*, const char*, zorbel3_file* file, int flags, int*) {
    openCalls++;
    lastOpenFlags = flags;
    if (openResult == ZORBEL_OK) file->pMethods = &methods;
    return openResult;
  }
  static int julianDay(zorbel3_vfs*, double* day) {
    *day = 2440587.5;
    return ZORBEL_OK;
  }
  static zorbel3_vfs make(const char* name, int version = 1) {
    // Zeroed first, so slots not set below are null, whatever version is claimed.
    zorbel3_vfs vfs{};
    vfs.iVersion = version;
    vfs.szOsFile = static_cast<int>(sizeof(zorbel3_file)) + 16;
    vfs.mxPathname = 512;
    vfs.zName = name;
    vfs.xOpen = open;
    vfs.xCurrentTime = julianDay;
    return vfs;
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  // The fakes are members of the fixture, so they must leave the list before they are destroyed.
  // RegisterAndUnregister also calls this between its cases, so it has to work repeatedly and with
  // fakes that were never registered.
  void TearDown() override {
    // Leave the built-in order behind whatever a test did.
    zorbel3_vfs_unregister(&first_);
    zorbel3_vfs_unregister(&second_);
    // Brings back built-in entries that a test removed or moved, in their usual order.
    zorbel3_os_init();
  }
  // The list links this object itself through pNext, so it must stay in place while registered.
  zorbel3_vfs first_ = FakeVfs::make("fake-one");
  zorbel3_vfs second_ = FakeVfs::make("fake-two");
};

TEST_F(RegistryTest, BuiltInOrderAndDefault) {
  zorbel3_vfs* dflt = zorbel3_vfs_find(nullptr);
  ASSERT_NE(nullptr, dflt);
  EXPECT_STREQ("unix", dflt->zName);
  EXPECT_EQ((std::vector<std::string>{"unix", "unix-excl", "unix-dotfile", "unix-none"}),
            registryNames());
  for (const char* name : {"unix", "unix-excl", "unix-dotfile", "unix-none"}) {
    SCOPED_TRACE(name);
    zorbel3_vfs* vfs = zorbel3_vfs_find(name);
    ASSERT_NE(nullptr, vfs);
    EXPECT_EQ(3, vfs->iVersion);
    EXPECT_EQ(512, vfs->mxPathname);
    // Each built-in VFS keeps data of its own behind the common file header.
    EXPECT_GT(vfs->szOsFile, static_cast<int>(sizeof(zorbel3_file)));
  }
  // Names match exactly: case counts, and a prefix is not enough.
  EXPECT_EQ(nullptr, zorbel3_vfs_find("Unix"));
  EXPECT_EQ(nullptr, zorbel3_vfs_find("unix-"));
  EXPECT_EQ(nullptr, zorbel3_vfs_find(""));
}

TEST_F(RegistryTest, RegisterAndUnregister) {
  struct Case {
    const char* what;
    std::vector<std::pair<zorbel3_vfs*, int>> registers;  // (vfs, makeDefault)
    std::vector<zorbel3_vfs*> unregisters;
    std::vector<std::string> expected;
  };
  zorbel3_vfs* unixOne = zorbel3_vfs_find("unix");
  zorbel3_vfs* none = zorbel3_vfs_find("unix-none");
  // A non-default entry goes right behind the head, not to the end. In the third case fake-one
  // first becomes the head, then is taken out and put back behind unix. Registering an entry again
  // thus moves it instead of listing it twice.
  const std::vector<Case> cases = {
      {"non-default goes second",
       {{&first_, 0}},
       {},
       {"unix", "fake-one", "unix-excl", "unix-dotfile", "unix-none"}},
      {"default goes first",
       {{&first_, 1}},
       {},
       {"fake-one", "unix", "unix-excl", "unix-dotfile", "unix-none"}},
      {"re-register moves to second",
       {{&first_, 1}, {&first_, 0}},
       {},
       {"unix", "fake-one", "unix-excl", "unix-dotfile", "unix-none"}},
      {"registered twice is listed once",
       {{&second_, 0}, {&second_, 0}},
       {},
       {"unix", "fake-two", "unix-excl", "unix-dotfile", "unix-none"}},
      {"existing entry made default",
       {{none, 1}},
       {},
       {"unix-none", "unix", "unix-excl", "unix-dotfile"}},
      {"unregistering the default promotes the next",
       {},
       {unixOne},
       {"unix-excl", "unix-dotfile", "unix-none"}},
      {"unknown and null are ignored",
       {},
       {&second_, nullptr},
       {"unix", "unix-excl", "unix-dotfile", "unix-none"}},
      {"unregister the last", {}, {none}, {"unix", "unix-excl", "unix-dotfile"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto [vfs, makeDefault] : c.registers) {
      EXPECT_EQ(ZORBEL_OK, zorbel3_vfs_register(vfs, makeDefault));
    }
    // Runs after all registrations of the case. Unknown and null entries must also return OK and
    // change nothing.
    for (zorbel3_vfs* vfs : c.unregisters) EXPECT_EQ(ZORBEL_OK, zorbel3_vfs_unregister(vfs));
    EXPECT_EQ(c.expected, registryNames());
    TearDown();
    // Each expected list assumes the built-in order as its start, so the test stops here if the
    // reset failed.
    ASSERT_EQ((std::vector<std::string>{"unix", "unix-excl", "unix-dotfile", "unix-none"}),
              registryNames());
  }
}

TEST_F(RegistryTest, EmptyListFindsNothingAndRegisterMakesDefault) {
  // Collected first, because unregistering changes the links that the walk follows.
  std::vector<zorbel3_vfs*> all;
  for (zorbel3_vfs* vfs = zorbel3_vfs_find(nullptr); vfs != nullptr; vfs = vfs->pNext) {
    all.push_back(vfs);
  }
  for (zorbel3_vfs* vfs : all) zorbel3_vfs_unregister(vfs);
  EXPECT_EQ(nullptr, zorbel3_vfs_find(nullptr));
  EXPECT_EQ(nullptr, zorbel3_vfs_find("unix"));
  // Registered with makeDefault 0, yet it becomes the default because the list is empty.
  EXPECT_EQ(ZORBEL_OK, zorbel3_vfs_register(&first_, 0));
  EXPECT_EQ(&first_, zorbel3_vfs_find(nullptr));
  zorbel3_vfs_unregister(&first_);
}

TEST_F(RegistryTest, OpenMasksFlagsAndCloseRunsOnce) {
  FakeVfs::openCalls = 0;
  FakeVfs::closeCalls = 0;
  FakeVfs::openResult = ZORBEL_OK;
  // Zero bytes make a closed record of the size the VFS asks for.
  std::vector<char> record(first_.szOsFile, 0);
  auto* file = reinterpret_cast<zorbel3_file*>(record.data());
  int all = 0x7fffffff;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsOpen(&first_, "x", file, all, nullptr));
  // With all 31 bits set going in, exactly the mask must come out: it clears bit 7, bits 15 to 18
  // and everything above bit 19.
  EXPECT_EQ(all & 0x87f7f, FakeVfs::lastOpenFlags);
  // Checks by name that these flags are among the cleared ones, since the fake should never see
  // them.
  EXPECT_EQ(0, FakeVfs::lastOpenFlags &
                   (ZORBEL_OPEN_MEMORY | ZORBEL_OPEN_NOMUTEX | ZORBEL_OPEN_FULLMUTEX |
                    ZORBEL_OPEN_SHAREDCACHE | ZORBEL_OPEN_PRIVATECACHE));
  zorbel3OsClose(file);
  // The first close sets pMethods to null, and that is how the second one knows there is nothing
  // left to do.
  zorbel3OsClose(file);
  EXPECT_EQ(1, FakeVfs::closeCalls);
  EXPECT_EQ(nullptr, file->pMethods);

  // A closed record answers without calling anything.
  char byte = 0;
  int64_t size = 0;
  // Starts at 7 so that the 0 expected below proves the call wrote it, even though it returns
  // MISUSE.
  int reserved = 7;
  EXPECT_EQ(ZORBEL_MISUSE, zorbel3OsRead(file, &byte, 1, 0));
  EXPECT_EQ(ZORBEL_MISUSE, zorbel3OsWrite(file, &byte, 1, 0));
  EXPECT_EQ(ZORBEL_MISUSE, zorbel3OsFileSize(file, &size));
  EXPECT_EQ(ZORBEL_MISUSE, zorbel3OsLock(file, ZORBEL_LOCK_SHARED));
  EXPECT_EQ(ZORBEL_MISUSE, zorbel3OsCheckReservedLock(file, &reserved));
  EXPECT_EQ(0, reserved);
  // File control differs from the calls above: a closed record gives NOTFOUND, the same answer as
  // a missing slot.
  EXPECT_EQ(ZORBEL_NOTFOUND, zorbel3OsFileControl(file, ZORBEL_FCNTL_LOCKSTATE, &reserved));
}

TEST_F(RegistryTest, NullSlotsOfAnOpenFileGiveDefaults) {
  FakeVfs::openResult = ZORBEL_OK;
  std::vector<char> record(first_.szOsFile, 0);
  auto* file = reinterpret_cast<zorbel3_file*>(record.data());
  ASSERT_EQ(ZORBEL_OK, zorbel3OsOpen(&first_, "x", file, ZORBEL_OPEN_READWRITE, nullptr));
  int reserved = 7;
  // The outputs start out non-null, so a call that forgets to clear them is noticed.
  void* page = &reserved;
  void volatile* region = &reserved;
  // Without a lock slot, any level is granted and nothing is recorded.
  EXPECT_EQ(ZORBEL_OK, zorbel3OsLock(file, ZORBEL_LOCK_EXCLUSIVE));
  EXPECT_EQ(ZORBEL_OK, zorbel3OsUnlock(file, ZORBEL_LOCK_NONE));
  EXPECT_EQ(ZORBEL_OK, zorbel3OsCheckReservedLock(file, &reserved));
  EXPECT_EQ(0, reserved);
  EXPECT_EQ(ZORBEL_NOTFOUND, zorbel3OsFileControl(file, ZORBEL_FCNTL_LOCKSTATE, &reserved));
  EXPECT_EQ(4096, zorbel3OsSectorSize(file));
  EXPECT_EQ(0, zorbel3OsDeviceCharacteristics(file));
  // A missing fetch slot is no error: the result is OK with a null page, meaning that no mapping
  // is available. Shared memory has no such way out, so the mapping below fails, though it also
  // clears its pointer.
  EXPECT_EQ(ZORBEL_OK, zorbel3OsFetch(file, 0, 100, &page));
  EXPECT_EQ(nullptr, page);
  EXPECT_EQ(ZORBEL_IOERR_SHMMAP, zorbel3OsShmMap(file, 0, 32768, 1, &region));
  EXPECT_EQ(nullptr, region);
  zorbel3OsClose(file);
}

TEST_F(RegistryTest, FailedOpenLeavesRecordClosedAndOpenMallocFreesIt) {
  FakeVfs::openResult = ZORBEL_CANTOPEN;
  // A made-up non-null address that is never followed. It shows that a failed open overwrites the
  // caller's pointer with null.
  zorbel3_file* file = reinterpret_cast<zorbel3_file*>(0x1);
  EXPECT_EQ(ZORBEL_CANTOPEN, zorbel3OsOpenMalloc(&first_, "x", &file, 0, nullptr));
  EXPECT_EQ(nullptr, file);
  FakeVfs::openResult = ZORBEL_OK;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsOpenMalloc(&first_, "x", &file, 0, nullptr));
  ASSERT_NE(nullptr, file);
  EXPECT_NE(nullptr, file->pMethods);
  // Closes the file and frees the record that zorbel3OsOpenMalloc allocated, so the pointer must
  // not be used afterwards.
  zorbel3OsCloseFree(file);
}

TEST_F(RegistryTest, OpenMallocOutOfMemory) {
  FakeVfs::openResult = ZORBEL_OK;
  FakeVfs::openCalls = 0;
  zorbel3_file* file = reinterpret_cast<zorbel3_file*>(0x1);
  {
    // Fails the very next allocation, which is the file record. The block ends before the
    // remaining checks, so the normal allocator is back by then.
    ostest::FailingAllocator failing(1);
    EXPECT_EQ(ZORBEL_NOMEM, zorbel3OsOpenMalloc(&first_, "x", &file, 0, nullptr));
  }
  EXPECT_EQ(nullptr, file);
  // The record is allocated before the VFS is called, so running out of memory there means no open
  // was tried.
  EXPECT_EQ(0, FakeVfs::openCalls);
}

TEST_F(RegistryTest, MillisecondClock) {
  // A version-1 VFS: Julian day 2440587.5 (the Unix epoch) in milliseconds.
  int64_t ms = 0;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsCurrentTimeInt64(&first_, &ms));
  // A day has 86400000 milliseconds, and 2440587.5 * 86400000 = 210866760000000.
  EXPECT_EQ(210866760000000LL, ms);
  // A version-2 VFS without the slot falls back the same way.
  zorbel3_vfs v2 = FakeVfs::make("v2", 2);
  ASSERT_EQ(ZORBEL_OK, zorbel3OsCurrentTimeInt64(&v2, &ms));
  EXPECT_EQ(210866760000000LL, ms);
  // The Unix clock agrees with its own Julian day within a second.
  zorbel3_vfs* unixOne = zorbel3_vfs_find("unix");
  ASSERT_EQ(ZORBEL_OK, zorbel3OsCurrentTimeInt64(unixOne, &ms));
  double day = 0;
  ASSERT_EQ(ZORBEL_OK, unixOne->xCurrentTime(unixOne, &day));
  // The two values come from separate clock reads, and the day is a floating-point number, so they
  // are compared with a tolerance of 1000 milliseconds.
  EXPECT_NEAR(day * 86400000.0, static_cast<double>(ms), 1000.0);
  EXPECT_GT(ms, 210866760000000LL + 1700000000000LL);  // after 2023
}

}  // namespace
