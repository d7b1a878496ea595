// Edges of opening and growing Unix files that the main I/O tests do not
// reach: whose owner a new file takes when the process runs as root, an
// exclusive create that first lands on a standard descriptor, size hints that
// must never shrink a file, writes of whole multiples of the largest single
// write call, and a symbolic link whose target reads back empty.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test/unit/os/os_test_util.h"

namespace {

using ostest::kMainDbFlags;
using ostest::OsFile;
using ostest::SyscallOverride;
using ostest::TempDir;

// The tests here swap single system calls of the Unix VFS for the fakes below, using a
// SyscallOverride that ends with its scope. The fakes are plain functions with no context
// argument, so tests steer them and read their results through variables at file level, set again
// before each use. Each test declares its TempDir first, so it is destroyed last, after files are
// closed and overrides undone.
uid_t fakeEuid = 0;
uid_t fakeGeteuid() { return fakeEuid; }

int fchownCalls = 0;
// Reports success without touching ownership, so the cases for root also run under an ordinary
// account.
int countingFchown(int, uid_t, gid_t) {
  fchownCalls++;
  return 0;
}

// A file name followed by URI parameters, as the library passes it.
std::string uriName(const std::string& path, const std::string& key, const std::string& value) {
  // Builds path NUL key NUL value NUL NUL, where the extra NUL ends the parameter list. Plain C
  // string calls stop at the path, and the parameters stay reachable behind it only while this
  // string lives.
  std::string name = path;
  name.push_back('\0');
  name += key;
  name.push_back('\0');
  name += value;
  name.push_back('\0');
  name.push_back('\0');
  return name;
}

TEST(OpenEdges, OwnerIsCopiedOnlyFromTheDatabaseOfAJournal) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string db = dir.file("owner.db");
  ostest::writeFile(db, "db");
  std::string model = dir.file("model");
  ostest::writeFile(model, "m");
  SyscallOverride euid("geteuid", &fakeGeteuid);
  SyscallOverride chown("fchown", &countingFchown);
  struct Case {
    const char* what;
    std::string name;
    int flags;
    uid_t euid;
    int expectedCalls;
  };
  const int create = ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE;
  // Only the first two cases expect a call. The third repeats the first name with user id 1000,
  // and the master journal lies beside the same database yet expects none, so the kind of file
  // decides, not its place.
  const Case cases[] = {
      {"journal as root", db + "-journal", create | ZORBEL_OPEN_MAIN_JOURNAL, 0, 1},
      {"wal as root", db + "-wal", create | ZORBEL_OPEN_WAL, 0, 1},
      {"journal as a user", db + "-journal", create | ZORBEL_OPEN_MAIN_JOURNAL, 1000, 0},
      {"modeof as root", uriName(dir.file("new.db"), "modeof", model),
       kMainDbFlags | ZORBEL_OPEN_URI, 0, 0},
      {"plain database as root", dir.file("plain.db"), kMainDbFlags, 0, 0},
      {"master journal as root", db + "-mj01", create | ZORBEL_OPEN_MASTER_JOURNAL, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the open, because the count checked below must cover this one open.
    fakeEuid = c.euid;
    fchownCalls = 0;
    OsFile file;
    ASSERT_EQ(ZORBEL_OK, file.open(c.name.c_str(), c.flags));
    EXPECT_EQ(c.expectedCalls, fchownCalls);
    file.close();
    // The third case uses the first one's name again and would otherwise find an existing file.
    // For the name with parameters, c_str() ends at the first NUL, so this removes new.db.
    unlink(c.name.c_str());
  }
}

TEST(OpenEdges, ExclusiveCreateOnAStandardDescriptor) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const int flags = ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_EXCLUSIVE |
                    ZORBEL_OPEN_DELETEONCLOSE | ZORBEL_OPEN_TEMP_JOURNAL;
  struct Case {
    const char* what;
    const char* name;  // null: a temporary name
    int flags;
  };
  const Case cases[] = {
      {"named delete-on-close file", "scratch", flags},
      {"exclusive file kept", "kept", flags & ~ZORBEL_OPEN_DELETEONCLOSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.file(c.name);
    // open() returns the lowest free descriptor, so closing 0 makes the next open land there. If
    // dup() fails because 0 is already closed, there is nothing to save or restore.
    int saved = dup(0);
    if (saved >= 0) close(0);
    int rc;
    int writeRc = -1;
    bool warned = false;
    {
      // Declared before the file, so the log is captured from the open until after the close.
      ostest::LogCapture log;
      OsFile file;
      rc = file.open(path, c.flags);
      warned = log.contains(ZORBEL_WARNING, "as file descriptor 0");
      if (rc == ZORBEL_OK) writeRc = zorbel3OsWrite(file.get(), "abc", 3, 0);
    }
    // The file is closed by the end of the block above, so dup2 cannot replace a descriptor it
    // still uses. Standard input comes back before the checks run.
    if (saved >= 0) {
      dup2(saved, 0);
      close(saved);
    }
    EXPECT_EQ(ZORBEL_OK, rc);
    EXPECT_EQ(ZORBEL_OK, writeRc);
    EXPECT_TRUE(warned);
    if ((c.flags & ZORBEL_OPEN_DELETEONCLOSE) != 0) {
      EXPECT_NE(0, access(path.c_str(), F_OK)) << "left behind";
    } else {
      EXPECT_EQ("abc", ostest::readFile(path));
    }
  }
}

int fstatFailures = 0;
// Each failure uses up one count, then calls go to the real fstat again. A count of 1 thus breaks
// just the next call.
int faultyFstat(int fd, struct stat* info) {
  if (fstatFailures > 0) {
    fstatFailures--;
    errno = EIO;
    return -1;
  }
  return fstat(fd, info);
}

TEST(OpenEdges, SizeHintWithAMapLimitNeverShrinksTheFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir.file("hint.db");
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path, kMainDbFlags));
  // 1 << 20 is 1048576 bytes, well above the largest hint used here, 30000.
  zorbel3_int64 limit = 1 << 20;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_MMAP_SIZE, &limit));
  std::string bytes(10000, 'x');
  ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file.get(), bytes.data(), 10000, 0));
  struct Case {
    zorbel3_int64 hint;
    int64_t expectedSize;
  };
  // The order matters, since the cases share one file: 5000 and 10000 leave it at 10000 bytes,
  // 20000 grows it, and 15000 must then leave it at 20000.
  const Case cases[] = {{5000, 10000}, {10000, 10000}, {20000, 20000}, {15000, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    zorbel3_int64 hint = c.hint;
    ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_SIZE_HINT, &hint));
    int64_t size = 0;
    ASSERT_EQ(ZORBEL_OK, zorbel3OsFileSize(file.get(), &size));
    EXPECT_EQ(c.expectedSize, size);
  }
  // Growing must keep the bytes written earlier. The added tail is not compared.
  EXPECT_EQ(bytes, ostest::readFile(path).substr(0, 10000));
  // Installed only now, so the sizes above come from the real call.
  SyscallOverride override("fstat", &faultyFstat);
  fstatFailures = 1;
  zorbel3_int64 hint = 30000;
  EXPECT_EQ(ZORBEL_IOERR_FSTAT, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_SIZE_HINT, &hint));
  fstatFailures = 0;
}

int largestWrite = 0;
// Passes the real result back, so a short write still reaches the caller as one.
ssize_t recordingWrite(int fd, const void* buffer, size_t count) {
  if (static_cast<int>(count) > largestWrite) largestWrite = static_cast<int>(count);
  return write(fd, buffer, count);
}

TEST(OpenEdges, WritesOfMultiplesOfTheLargestCall) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir.file("big.db");
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path, kMainDbFlags));
  SyscallOverride override("write", &recordingWrite);
  // With at most 131071 bytes per call, these need at least 1, 2, 3 and 3 calls: 262144 is 2 *
  // 131071 + 2, which leaves a tiny last piece.
  for (int amount : {131071, 131072, 262144, 300001}) {
    SCOPED_TRACE(amount);
    largestWrite = 0;
    std::string bytes(static_cast<size_t>(amount), '\0');
    // The pattern repeats every 256 bytes. 131071 is not a multiple of 256, so a full piece
    // written twice or skipped would show up in the comparison.
    for (int i = 0; i < amount; i++) bytes[static_cast<size_t>(i)] = static_cast<char>(i * 7);
    ASSERT_EQ(ZORBEL_OK, zorbel3OsTruncate(file.get(), 0));
    ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file.get(), bytes.data(), amount, 0));
    EXPECT_LE(largestWrite, 131071);
    EXPECT_EQ(bytes, ostest::readFile(path));
  }
}

ssize_t emptyReadlink(const char*, char* buffer, size_t size) {
  // Scribble over the buffer first: only the bytes the call reports may count.
  for (size_t i = 0; i < size; i++) buffer[i] = '/';
  return 0;
}

TEST(OpenEdges, EmptyLinkTargetNamesTheLinksDirectory) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string link = dir.file("link");
  // A real link is needed for the path to be seen as one, but the override hides its target text.
  ASSERT_EQ(0, symlink("target", link.c_str()));
  SyscallOverride override("readlink", &emptyReadlink);
  zorbel3_vfs* vfs = ostest::unixVfs();
  std::vector<char> out(static_cast<size_t>(vfs->mxPathname), 'x');
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFullPathname(vfs, link.c_str(), vfs->mxPathname, out.data()));
  // An empty relative target joined to the link's directory leaves that directory and a slash.
  EXPECT_EQ(dir.path() + "/", std::string(out.data()));
}

}  // namespace
