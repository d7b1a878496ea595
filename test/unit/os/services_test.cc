// System services of the Unix VFS: randomness (with and without the random
// device), sleep, the loader and the last error; and the checks made on a
// database file's identity at open and close, and URI parameters at open.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "test/unit/os/os_test_util.h"

namespace {

using ostest::kMainDbFlags;
using ostest::OsFile;
using ostest::TempDir;

// Stands in for open() and fails for the random device alone, with ENOENT as if the device did not
// exist. Other paths go to the real open(), so files can still be opened while the override is in
// place.
int noRandomDevice(const char* path, int flags, int mode) {
  if (std::strcmp(path, "/dev/urandom") == 0) {
    errno = ENOENT;
    return -1;
  }
  return open(path, flags, mode);
}

TEST(UnixServices, Randomness) {
  zorbel3_vfs* vfs = ostest::unixVfs();
  std::vector<char> first(256, 0);
  std::vector<char> second(256, 0);
  // Two draws are compared with each other and with a zeroed buffer. 256 bytes make a chance match
  // practically impossible, so an equal pair means the buffer was not filled.
  EXPECT_EQ(256, zorbel3OsRandomness(vfs, 256, first.data()));
  EXPECT_EQ(256, zorbel3OsRandomness(vfs, 256, second.data()));
  EXPECT_NE(first, second);
  EXPECT_NE(std::vector<char>(256, 0), first);

  // Without the device: the time and the process id, 12 bytes.
  ostest::SyscallOverride override("open", &noRandomDevice);
  // The buffer starts as 'x' rather than zero, so the check that the last 64 - 12 = 52 bytes are
  // zero proves that the call cleared them.
  std::vector<char> seed(64, 'x');
  // Taken before the call, so it is a lower bound for the stored time. The five seconds allowed
  // above it cover a slow run.
  time_t before = time(nullptr);
  EXPECT_EQ(12, zorbel3OsRandomness(vfs, 64, seed.data()));
  time_t stored;
  memcpy(&stored, seed.data(), sizeof(stored));
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, before + 5);
  int32_t pid;
  // The process id follows the 8 bytes of the time, which gives 8 + 4 = 12 bytes in total.
  memcpy(&pid, seed.data() + 8, sizeof(pid));
  EXPECT_EQ(getpid(), pid);
  EXPECT_EQ(std::vector<char>(52, 0), std::vector<char>(seed.begin() + 12, seed.end()));
  // A buffer shorter than the fallback is not overrun.
  char tiny[4] = {'a', 'b', 'c', 'd'};
  char guard = 'g';
  EXPECT_EQ(3, zorbel3OsRandomness(vfs, 3, tiny));
  EXPECT_EQ('d', tiny[3]);
  EXPECT_EQ('g', guard);
}

TEST(UnixServices, SleepLoaderAndLastError) {
  zorbel3_vfs* vfs = ostest::unixVfs();
  EXPECT_EQ(0, zorbel3OsSleep(vfs, 0));

  void* library = zorbel3OsDlOpen(vfs, "libm.so.6");
  // A fatal check, because the symbol lookups and the close below need a real handle.
  ASSERT_NE(nullptr, library);
  EXPECT_NE(nullptr, zorbel3OsDlSym(vfs, library, "cos"));
  EXPECT_EQ(nullptr, zorbel3OsDlSym(vfs, library, "no_such_symbol_here"));
  zorbel3OsDlClose(vfs, library);

  EXPECT_EQ(nullptr, zorbel3OsDlOpen(vfs, "/nonexistent/libnothing.so"));
  char message[200];
  strcpy(message, "untouched");
  // The failed open above left an error pending. Fetching it here also consumes it, which is why
  // the second fetch finds nothing to report.
  zorbel3OsDlError(vfs, sizeof(message), message);
  EXPECT_NE(nullptr, strstr(message, "libnothing.so")) << message;
  // No pending error leaves the buffer alone.
  strcpy(message, "untouched");
  zorbel3OsDlError(vfs, sizeof(message), message);
  EXPECT_STREQ("untouched", message);

  // Set directly before the query, since a library call in between could change errno.
  errno = ENOSPC;
  EXPECT_EQ(ENOSPC, zorbel3OsGetLastError(vfs));
}

// The four blocks share one path, so each has to leave a single file with a single link there for
// the next. The first is the control: an ordinary open and close logs no warning.
TEST(UnixServices, IdentityChecksLogWarnings) {
  TempDir dir;
  std::string path = dir.file("id.db");
  ostest::writeFile(path, "data");
  {
    ostest::LogCapture log;
    OsFile file;
    ASSERT_EQ(ZORBEL_OK, file.open(path, kMainDbFlags));
    file.close();
    for (const auto& entry : log.entries()) EXPECT_NE(ZORBEL_WARNING, entry.code) << entry.message;
  }
  {
    ASSERT_EQ(0, link(path.c_str(), dir.file("second-name").c_str()));
    ostest::LogCapture log;
    OsFile file;
    ASSERT_EQ(ZORBEL_OK, file.open(path, kMainDbFlags));
    // Checked while the file is still open, so this warning has to come from the open itself.
    EXPECT_TRUE(log.contains(ZORBEL_WARNING, "multiple links to file: " + path));
    ASSERT_EQ(0, unlink(dir.file("second-name").c_str()));
  }
  {
    ostest::LogCapture log;
    OsFile file;
    ASSERT_EQ(ZORBEL_OK, file.open(path, kMainDbFlags));
    // The handle still refers to the same file, but its path no longer leads there. The warning is
    // looked for after close().
    ASSERT_EQ(0, rename(path.c_str(), dir.file("moved").c_str()));
    file.close();
    EXPECT_TRUE(log.contains(ZORBEL_WARNING, "file renamed while open: " + path));
    // Puts the file back under its own name for the block that follows.
    ASSERT_EQ(0, rename(dir.file("moved").c_str(), path.c_str()));
  }
  {
    ostest::LogCapture log;
    OsFile file;
    ASSERT_EQ(ZORBEL_OK, file.open(path, kMainDbFlags));
    // This block comes last because it removes the name the others open.
    ASSERT_EQ(0, unlink(path.c_str()));
    file.close();
    EXPECT_TRUE(log.contains(ZORBEL_WARNING, "file unlinked while open: " + path));
  }
}

// A file name followed by URI parameters, as the library passes it.
std::string uriName(const std::string& path, const std::vector<std::string>& keyValues) {
  // For "uri.db" with {"psow", "0"} the result is uri.db, NUL, psow, NUL, 0, NUL, NUL. The
  // embedded NULs mean that a plain C string reader sees only the path.
  std::string name = path;
  name.push_back('\0');
  for (const std::string& item : keyValues) {
    name += item;
    name.push_back('\0');
  }
  // One more NUL makes an empty key, which ends the list. Without parameters the path is followed
  // by two NULs.
  name.push_back('\0');
  return name;
}

TEST(UnixServices, UriParametersAtOpen) {
  TempDir dir;
  std::string path = dir.file("uri.db");
  // Parameters alternate key and value, so a list that is not empty needs at least two items. The
  // trace line below indexes both.
  struct Case {
    std::vector<std::string> parameters;
    int flags;
    int expectedDevice;
  };
  const Case cases[] = {
      {{}, kMainDbFlags, ZORBEL_IOCAP_POWERSAFE_OVERWRITE},
      {{"psow", "0"}, kMainDbFlags | ZORBEL_OPEN_URI, 0},
      {{"psow", "1"}, kMainDbFlags | ZORBEL_OPEN_URI, ZORBEL_IOCAP_POWERSAFE_OVERWRITE},
      {{"cache", "shared"}, kMainDbFlags | ZORBEL_OPEN_URI, ZORBEL_IOCAP_POWERSAFE_OVERWRITE},
      // Without the URI flag the parameters are not looked at.
      {{"psow", "0"}, kMainDbFlags, ZORBEL_IOCAP_POWERSAFE_OVERWRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters.empty() ? "none" : c.parameters[0] + "=" + c.parameters[1]);
    // Declared before the file, so the buffer outlives the handle that was opened with a pointer
    // into it.
    std::string name = uriName(path, c.parameters);
    OsFile file;
    ASSERT_EQ(ZORBEL_OK, file.open(name.c_str(), c.flags));
    EXPECT_EQ(c.expectedDevice, zorbel3OsDeviceCharacteristics(file.get()));
  }
  // "modeof" gives a new file the permission bits of the named file.
  std::string model = dir.file("model");
  ostest::writeFile(model, "m");
  // Set with chmod because a mode given at creation is reduced by the umask. 0604 is unusual
  // enough to stand apart from a common default such as 0644.
  ASSERT_EQ(0, chmod(model.c_str(), 0604));
  std::string created = dir.file("created.db");
  std::string name = uriName(created, {"modeof", model});
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(name.c_str(), kMainDbFlags | ZORBEL_OPEN_URI));
  struct stat info;
  ASSERT_EQ(0, stat(created.c_str(), &info));
  EXPECT_EQ(0604u, info.st_mode & 0777);
  OsFile missing;
  // The named model does not exist, so there are no permission bits to copy and the open has to
  // fail instead of choosing a default.
  std::string bad = uriName(dir.file("other.db"), {"modeof", dir.file("nope")});
  EXPECT_EQ(ZORBEL_IOERR_FSTAT, missing.open(bad.c_str(), kMainDbFlags | ZORBEL_OPEN_URI));
}

}  // namespace
