// The Unix VFS's replaceable system-call table: listing, reading, replacing,
// restoring one entry and resetting all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/unit/os/os_test_util.h"

namespace {

// The tests compare whole vectors, so both the names and their order count. An entry whose
// function is null, such as pread, does not belong here.
const std::vector<std::string> kListed = {
    "open",    "close", "access", "getcwd", "stat",          "fstat",    "ftruncate", "fcntl",
    "read",    "write", "fchmod", "unlink", "openDirectory", "mkdir",    "rmdir",     "fchown",
    "geteuid", "mmap",  "munmap", "mremap", "getpagesize",   "readlink", "lstat"};

// The name just returned is the cursor for the next call: null starts the walk and a null result
// ends it.
std::vector<std::string> listed(zorbel3_vfs* vfs) {
  std::vector<std::string> names;
  for (const char* name = vfs->xNextSystemCall(vfs, nullptr); name != nullptr;
       name = vfs->xNextSystemCall(vfs, name)) {
    names.push_back(name);
  }
  return names;
}

int fakeGeteuidCalls = 0;
// The get and set test needs only the address, as a value that differs from the default. The reset
// test installs it as a second replaced entry.
uid_t fakeGeteuid() {
  fakeGeteuidCalls++;
  return 4242;
}

TEST(SyscallTable, ListsEntriesWithAFunctionInOrder) {
  zorbel3_vfs* vfs = ostest::unixVfs();
  EXPECT_EQ(kListed, listed(vfs));
  EXPECT_STREQ("open", vfs->xNextSystemCall(vfs, nullptr));
  EXPECT_STREQ("stat", vfs->xNextSystemCall(vfs, "getcwd"));
  EXPECT_STREQ("write", vfs->xNextSystemCall(vfs, "read"));  // pread and pread64 have none
  // Null means both that the last entry was passed and that the name is unknown, so a caller
  // cannot tell the two apart.
  EXPECT_EQ(nullptr, vfs->xNextSystemCall(vfs, "lstat"));
  EXPECT_EQ(nullptr, vfs->xNextSystemCall(vfs, "no-such-call"));
  // Every Unix variant shares the one table.
  zorbel3_vfs* none = ostest::unixVfs("unix-none");
  EXPECT_EQ(kListed, listed(none));
}

TEST(SyscallTable, GetSetAndRestore) {
  zorbel3_vfs* vfs = ostest::unixVfs();
  // Read before anything is replaced, since the restoring row below is compared with it.
  zorbel3_syscall_ptr original = vfs->xGetSystemCall(vfs, "geteuid");
  ASSERT_NE(nullptr, original);
  EXPECT_EQ(nullptr, vfs->xGetSystemCall(vfs, "pread"));
  EXPECT_EQ(nullptr, vfs->xGetSystemCall(vfs, "nonesuch"));

  struct Case {
    const char* what;
    const char* name;
    zorbel3_syscall_ptr function;
    int expectedRc;
    zorbel3_syscall_ptr expectedAfter;
  };
  auto fake = reinterpret_cast<zorbel3_syscall_ptr>(&fakeGeteuid);
  // The rows run in order on one table and build on each other. After two replacements the null
  // row must give back the original, not the first fake, so the default may be saved only once.
  // For pread the default is itself null, so restoring it empties the entry.
  const Case cases[] = {
      {"replace", "geteuid", fake, ZORBEL_OK, fake},
      {"replace again keeps the first default", "geteuid", fake, ZORBEL_OK, fake},
      {"null restores the default", "geteuid", nullptr, ZORBEL_OK, original},
      {"unknown name", "nonesuch", fake, ZORBEL_NOTFOUND, nullptr},
      {"an empty entry can be set", "pread", fake, ZORBEL_OK, fake},
      {"and cleared again", "pread", nullptr, ZORBEL_OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expectedRc, vfs->xSetSystemCall(vfs, c.name, c.function));
    EXPECT_EQ(c.expectedAfter, vfs->xGetSystemCall(vfs, c.name));
  }
  // With pread empty again the listing matches the start, so the table is left as it was found.
  EXPECT_EQ(kListed, listed(vfs));
}

TEST(SyscallTable, ReplacementIsUsedAndResetRestoresAll) {
  zorbel3_vfs* vfs = ostest::unixVfs();
  zorbel3_syscall_ptr euid = vfs->xGetSystemCall(vfs, "geteuid");
  zorbel3_syscall_ptr unlinkFn = vfs->xGetSystemCall(vfs, "unlink");
  // The unary plus turns the lambda into a plain function pointer, which the cast needs. Like the
  // real unlink it reports failure through -1 and errno.
  auto fail = reinterpret_cast<zorbel3_syscall_ptr>(+[](const char*) -> int {
    errno = EACCES;
    return -1;
  });
  ASSERT_EQ(ZORBEL_OK, vfs->xSetSystemCall(vfs, "unlink", fail));
  ASSERT_EQ(ZORBEL_OK, vfs->xSetSystemCall(vfs, "geteuid",
                                           reinterpret_cast<zorbel3_syscall_ptr>(&fakeGeteuid)));
  ostest::TempDir dir;
  std::string path = dir.file("victim");
  ostest::writeFile(path, "x");
  // Capturing starts after the setup, so the single entry expected below belongs to the delete.
  ostest::LogCapture log;
  EXPECT_EQ(ZORBEL_IOERR_DELETE, vfs->xDelete(vfs, path.c_str(), 0));
  ASSERT_EQ(1u, log.entries().size());
  const std::string& line = log.entries()[0].message;
  // "os_unix:<line>: (<errno>) <call>(<path>) - "
  const std::string tail = ": (13) unlink(" + path + ") - ";
  // "os_unix:" is 8 characters long, and the strict comparison leaves room for at least one digit
  // of the line number, which is then read at index 8.
  ASSERT_GT(line.size(), tail.size() + 8);
  EXPECT_EQ(0u, line.find("os_unix:")) << line;
  // The tail has to start exactly where the message length minus its own length says, so nothing
  // may follow it.
  EXPECT_EQ(line.size() - tail.size(), line.find(tail)) << line;
  EXPECT_NE(std::string::npos, std::string("0123456789").find(line[8])) << line;
  EXPECT_EQ(0, access(path.c_str(), F_OK));

  // A null name resets the whole table, whereas a null function with a name restores just that
  // entry. Both replaced entries are checked to show the difference.
  EXPECT_EQ(ZORBEL_OK, vfs->xSetSystemCall(vfs, nullptr, nullptr));
  EXPECT_EQ(euid, vfs->xGetSystemCall(vfs, "geteuid"));
  EXPECT_EQ(unlinkFn, vfs->xGetSystemCall(vfs, "unlink"));
  // The same delete now succeeds, which shows that the VFS calls through the table each time and
  // that the earlier failure came from the replacement.
  EXPECT_EQ(ZORBEL_OK, vfs->xDelete(vfs, path.c_str(), 0));
  EXPECT_NE(0, access(path.c_str(), F_OK));
}

}  // namespace
