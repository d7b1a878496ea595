// Temporary file names and the choice of their directory: the global
// setting, the environment (read once, so checked in forked children), the
// fixed fallbacks, and the failures (no usable directory, a name that does not
// fit, no free name).
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "test/unit/os/os_test_util.h"
#include "zorbel3/os/os_unix_int.h"

namespace {

using ostest::SyscallOverride;
using ostest::TempDir;

std::string tempName(int* rc, int size = 512) {
  std::string buffer(size, 'x');
  *rc = zorbel::unixGetTempname(size, buffer.data());
  return std::string(buffer.c_str());
}

// The directory unixTempFileDir chooses now ("" for none, "<nomem>" when the
// copy failed).
std::string chosenDir() {
  char* directory = nullptr;
  if (zorbel::unixTempFileDir(&directory) != ZORBEL_OK) return "<nomem>";
  std::string chosen = directory != nullptr ? directory : "";
  zorbel3_free(directory);
  return chosen;
}

// Runs `body` in a forked child with a fresh view of the environment and
// returns its exit status (0: passed).
int inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// `name` is directory + "/lebroz_" + lower-case hex digits without a leading zero.
bool hasPrefixAndHex(const std::string& name, const std::string& directory) {
  std::string prefix = directory + "/lebroz_";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string digits = name.substr(prefix.size());
  if (digits.size() > 16 || (digits[0] == '0' && digits.size() > 1)) return false;
  return digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Directories the test pretends are unusable.
std::string hiddenPrefix;
int hidingStat(const char* path, struct stat* info) {
  std::string name = path;
  if (name == "/var/tmp" || name == "/usr/tmp" || name == "/tmp" || name == "." ||
      (!hiddenPrefix.empty() && name.rfind(hiddenPrefix, 0) == 0)) {
    errno = ENOENT;
    return -1;
  }
  return stat(path, info);
}

int alwaysExists(const char*, int) { return 0; }

class TempNameTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override { zorbel3_temp_directory = nullptr; }
  TempDir dir_;
};

TEST_F(TempNameTest, GlobalDirectoryComesFirst) {
  std::string directory = dir_.path();
  zorbel3_temp_directory = directory.data();
  int rc = -1;
  std::string name = tempName(&rc);
  ASSERT_EQ(ZORBEL_OK, rc);
  EXPECT_TRUE(hasPrefixAndHex(name, directory)) << name;
  // Names differ from draw to draw.
  EXPECT_NE(name, tempName(&rc));
}

// The environment is read once per process, so each case runs in a fresh
// process: this binary again, running only TempDirChild.ReportsChoice.
int runChild(const char* zorbelTmpdir, const char* tmpdir, const std::string& expected) {
  pid_t pid = fork();
  if (pid == 0) {
    if (zorbelTmpdir != nullptr) {
      setenv("ZORBEL_TMPDIR", zorbelTmpdir, 1);
    } else {
      unsetenv("ZORBEL_TMPDIR");
    }
    setenv("TMPDIR", tmpdir, 1);
    setenv("ZORBEL_OS_TEST_EXPECT", expected.c_str(), 1);
    // Only the exit status matters; keep the child's report out of ours.
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(102);
    execl("/proc/self/exe", "unit_os", "--gtest_filter=TempDirChild.ReportsChoice", nullptr);
    _exit(101);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(TempDirChild, ReportsChoice) {
  const char* expected = std::getenv("ZORBEL_OS_TEST_EXPECT");
  if (expected == nullptr) GTEST_SKIP() << "runs only as the child of EnvironmentChoiceInOrder";
  int rc = -1;
  std::string name = tempName(&rc);
  ASSERT_EQ(ZORBEL_OK, rc);
  EXPECT_TRUE(hasPrefixAndHex(name, expected)) << name;
  // Read once: a later change of the environment is not seen.
  setenv("ZORBEL_TMPDIR", "/", 1);
  EXPECT_EQ(expected, chosenDir());
}

TEST_F(TempNameTest, EnvironmentChoiceInOrder) {
  std::string first = dir_.file("first");
  std::string second = dir_.file("second");
  ASSERT_EQ(0, mkdir(first.c_str(), 0700));
  ASSERT_EQ(0, mkdir(second.c_str(), 0700));
  std::string unusable = dir_.file("not-a-dir");
  ostest::writeFile(unusable, "x");
  struct Case {
    const char* what;
    const char* zorbelTmpdir;
    const char* tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {"ZORBEL_TMPDIR wins", first.c_str(), second.c_str(), first},
      {"TMPDIR next", nullptr, second.c_str(), second},
      {"a file is not a directory", unusable.c_str(), second.c_str(), second},
      {"a missing directory is skipped", "/nonexistent/zorbel", first.c_str(), first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, runChild(c.zorbelTmpdir, c.tmpdir, c.expected));
  }
}

TEST_F(TempNameTest, FixedFallbacksAndNoneUsable) {
  int status = inChild([&] {
    unsetenv("ZORBEL_TMPDIR");
    unsetenv("TMPDIR");
    const std::string chosen = chosenDir();
    if (chosen.empty() || chosen == "<nomem>") return 1;
    // With /var/tmp writable it is the choice; otherwise a later fallback.
    if (access("/var/tmp", W_OK | X_OK) == 0 && chosen != "/var/tmp") return 2;
    int rc = -1;
    std::string name = tempName(&rc);
    if (rc != ZORBEL_OK || !hasPrefixAndHex(name, chosen)) return 3;
    // Every candidate hidden: no temporary path.
    zorbel3_vfs* vfs = ostest::unixVfs();
    vfs->xSetSystemCall(vfs, "stat", reinterpret_cast<zorbel3_syscall_ptr>(&hidingStat));
    tempName(&rc);
    if (rc != ZORBEL_IOERR_GETTEMPPATH) return 4;
    // And opening a nameless temporary file reports it.
    ostest::OsFile file;
    if (file.open(nullptr, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_DELETEONCLOSE |
                               ZORBEL_OPEN_TEMP_JOURNAL) != ZORBEL_IOERR_GETTEMPPATH) {
      return 5;
    }
    return 0;
  });
  EXPECT_EQ(0, status);
}

TEST_F(TempNameTest, NameThatDoesNotFitOrIsAlwaysTaken) {
  std::string directory = dir_.path();
  zorbel3_temp_directory = directory.data();
  int rc = -1;
  // Room for the directory and "/lebroz_" but not the digits.
  tempName(&rc, static_cast<int>(directory.size()) + 10);
  EXPECT_EQ(ZORBEL_ERROR, rc);
  tempName(&rc, 1);
  EXPECT_EQ(ZORBEL_ERROR, rc);
  {
    SyscallOverride override("access", &alwaysExists);
    tempName(&rc);
    EXPECT_EQ(ZORBEL_ERROR, rc);
  }
  tempName(&rc);
  EXPECT_EQ(ZORBEL_OK, rc);
}

int existsCalls = 0;
int existsFirstTen(const char* path, int mode) {
  if (mode == F_OK && ++existsCalls <= 10) return 0;
  return access(path, mode);
}

TEST_F(TempNameTest, ElevenDrawsAreAllowed) {
  std::string directory = dir_.path();
  zorbel3_temp_directory = directory.data();
  existsCalls = 0;
  SyscallOverride override("access", &existsFirstTen);
  int rc = -1;
  std::string name = tempName(&rc);
  EXPECT_EQ(ZORBEL_OK, rc);
  EXPECT_EQ(11, existsCalls - 0);
  EXPECT_TRUE(hasPrefixAndHex(name, directory));
}

}  // namespace
