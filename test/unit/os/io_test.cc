// File I/O of the Unix VFS: opening (file kinds, permissions, read-only
// fallback, delete-on-close, low descriptors), reads with zero fill, writes,
// the seek left out when the descriptor is already in place,
// truncation, sync, file size and file control, each under injected
// system-call failures with the extended result codes they must give.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test/unit/os/os_test_util.h"

namespace {

using ostest::kMainDbFlags;
using ostest::OsFile;
using ostest::SyscallOverride;
using ostest::TempDir;

// Fault state shared by the injected calls below: fail the next `failures`
// calls with `error`, or for `shortBy` > 0 shorten the next call by that much.
struct Fault {
  // The case tables below fill this struct by position, so the field order is part of their
  // meaning: {3, EINTR} fails three calls and lets the fourth through, {0, 0, 100} shortens one
  // call by 100, {0, 0, 0, 1} makes one call return 0.
  int failures = 0;
  int error = 0;
  // Stays pending until a call asks for more than this many bytes, then drops to 0, so only one
  // call is shortened.
  int shortBy = 0;
  // Counts down the calls that return 0 without touching the file or errno; considered only once
  // `failures` is used up.
  int returnZero = 0;
  int calls = 0;
};
// Global because the injected functions must have the plain signatures of the system calls, which
// leave no room for a context argument.
Fault fault;

// Runs around each test and at the end of most override blocks, so a fault that was armed but not
// used up cannot hit a later call.
void resetFault() { fault = Fault{}; }

// Returns true when the caller must report -1. errno is set here because that is where a real
// system call leaves its reason, and the expected result codes depend on it.
bool takeFailure() {
  fault.calls++;
  if (fault.failures > 0) {
    fault.failures--;
    errno = fault.error;
    return true;
  }
  return false;
}

// Faults are tried in a fixed order: failure, then zero return, then shortening. Whatever is left
// goes to the real read, so a shortened call still delivers true bytes and moves the offset by
// what it returned.
ssize_t faultyRead(int fd, void* buffer, size_t count) {
  if (takeFailure()) return -1;
  if (fault.returnZero > 0) {
    fault.returnZero--;
    return 0;
  }
  // The strict comparison keeps the reduced count at 1 or more, so a shortened call always asks
  // for something and is not mistaken for end of file.
  if (fault.shortBy > 0 && count > static_cast<size_t>(fault.shortBy)) {
    count -= static_cast<size_t>(fault.shortBy);
    fault.shortBy = 0;
  }
  return read(fd, buffer, count);
}

// Uses the same order of faults as faultyRead. A shortened write really stores its part: with
// shortBy 7, a request for 1000 bytes becomes 993, and the caller has to send the last 7 itself.
ssize_t faultyWrite(int fd, const void* buffer, size_t count) {
  if (takeFailure()) return -1;
  if (fault.returnZero > 0) {
    fault.returnZero--;
    return 0;
  }
  if (fault.shortBy > 0 && count > static_cast<size_t>(fault.shortBy)) {
    count -= static_cast<size_t>(fault.shortBy);
    fault.shortBy = 0;
  }
  return write(fd, buffer, count);
}

// Fails before the file is touched, so after an injected error the old size is still in place for
// the test to check.
int faultyFtruncate(int fd, off_t size) {
  if (takeFailure()) return -1;
  return ftruncate(fd, size);
}

int faultyFstat(int fd, struct stat* info) {
  if (takeFailure()) return -1;
  return fstat(fd, info);
}

// Takes the mode as a fixed third argument, where the library's open is variadic. A failing call
// creates nothing and uses up no descriptor.
int faultyOpen(const char* path, int flags, int mode) {
  if (takeFailure()) return -1;
  return open(path, flags, mode);
}

// googletest builds a new fixture object for each test, so each one starts with its own directory
// and with a database path at which no file exists yet.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // directory name.
    ASSERT_FALSE(dir_.path().empty());
    resetFault();
    path_ = dir_.file("test.db");
  }
  // Runs even when a failed ASSERT left the body early, before its own resetFault.
  void TearDown() override { resetFault(); }

  // The pattern repeats every 23 bytes, which does not divide a power of two, so misplaced data
  // shows up: bytes shifted by 4096 start two letters later (4096 % 23 is 2). The highest seed
  // used, 'g', reaches '}' and still fits a char.
  std::string content(size_t n, char seed = 'a') {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++) bytes[i] = static_cast<char>(seed + i % 23);
    return bytes;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(IoTest, WriteReadRoundTripAtOffsets) {
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  std::string data = content(300000);  // more than one write call
  // The file is empty, so starting at 4096 leaves a hole in front of the data and the size must
  // come out as 4096 + 300000 = 304096.
  ASSERT_EQ(ZORBEL_OK,
            zorbel3OsWrite(file.get(), data.data(), static_cast<int>(data.size()), 4096));
  int64_t size = 0;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileSize(file.get(), &size));
  EXPECT_EQ(4096 + static_cast<int64_t>(data.size()), size);
  std::string back(data.size(), '\0');
  ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(file.get(), back.data(), static_cast<int>(back.size()), 4096));
  EXPECT_EQ(data, back);
  // The hole before the data reads as zeros.
  std::string hole(4096, 'x');
  // The hole lies inside the file size, so this is a full read with ZORBEL_OK, not a short one.
  // The 'x' fill would show if the buffer had been left alone.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(file.get(), hole.data(), 4096, 0));
  EXPECT_EQ(std::string(4096, '\0'), hole);
}

// A write that moves the descriptor's offset after it: the VFS must seek again
// when "write" is not the table's own function.
ssize_t writeThenRewind(int fd, const void* buffer, size_t count) {
  // The true byte count is returned, so the caller sees an ordinary successful write and gets no
  // hint that the offset is now 0.
  ssize_t wrote = write(fd, buffer, count);
  lseek(fd, 0, SEEK_SET);
  return wrote;
}

TEST_F(IoTest, SeeklessRunsLandAtTheirOffsets) {
  // Reads and writes are seeks followed by read or write, the seek left out
  // when the descriptor is already there. A seeded run of sequential and
  // scattered calls, with "write" replaced for a stretch by one that moves the
  // offset behind the VFS's back, must read back exactly what a model holds.
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  std::string model(65536, '\0');
  // Gives the file its full 65536 bytes at the start, so reads in the loop never meet the end of
  // the file and must return ZORBEL_OK.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file.get(), model.data(), 65536, 0));
  // A fixed seed makes the run repeatable: a failing step number fails again at the same place.
  std::mt19937 rng(11);
  int64_t next = 0;  // where a sequential call would continue
  for (int step = 0; step < 3000; step++) {
    SCOPED_TRACE(step);
    // Held by pointer so that the override can be installed in some steps only and still last to
    // the end of the step. Steps 1000 to 1499 run with it; the steps before and after use the
    // normal table.
    std::unique_ptr<SyscallOverride> rewinding;
    if (step >= 1000 && step < 1500) {
      rewinding = std::make_unique<SyscallOverride>("write", writeThenRewind);
    }
    const int amount = 1 + static_cast<int>(rng() % 700);
    // About one call in three jumps to a random place, the others continue where the last one
    // ended. Scattered offsets stay below 64836, so even 700 bytes from there end inside the file.
    int64_t offset = rng() % 3 == 0 ? static_cast<int64_t>(rng() % (65536 - 700)) : next;
    // A sequential run that would cross the end starts over, which keeps the file and the model
    // the same size: at offset 65400 with 300 bytes the end would be 65700, so the offset becomes
    // 0.
    if (offset + amount > 65536) offset = 0;
    if (rng() % 2 == 0) {
      // The starting letter changes with the step, from 'a' to 'g', so bytes left by a
      // neighbouring step's write differ from the ones expected here.
      std::string bytes = content(static_cast<size_t>(amount), static_cast<char>('a' + step % 7));
      ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file.get(), bytes.data(), amount, offset));
      model.replace(static_cast<size_t>(offset), bytes.size(), bytes);
    } else {
      std::string back(static_cast<size_t>(amount), 'x');
      ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(file.get(), back.data(), amount, offset));
      // A fatal check: once file and model differ, later steps would only repeat the same damage,
      // and the trace names the first bad step.
      ASSERT_EQ(model.substr(static_cast<size_t>(offset), back.size()), back);
    }
    next = offset + amount;
  }
  // A short read at the end of the file, then a write where it stopped.
  std::string tail(100, 'x');
  // Only 40 of the 100 bytes exist, so the descriptor ends at 65536 although the read began at
  // 65496. A VFS that misjudged where the short read stopped would put the following write in the
  // wrong place.
  EXPECT_EQ(ZORBEL_IOERR_SHORT_READ, zorbel3OsRead(file.get(), tail.data(), 100, 65536 - 40));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file.get(), "end", 3, 65536 - 40));
  std::string back(3, 'x');
  ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(file.get(), back.data(), 3, 65536 - 40));
  EXPECT_EQ("end", back);
}

TEST_F(IoTest, ReusedDeferredDescriptorSeeksBeforeItsFirstRead) {
  // A descriptor parked on the inode's deferred list (its file was closed
  // while another connection of the process held a lock) keeps the offset of
  // its last user; the record that takes it over must not assume offset 0.
  std::string data = content(8192);
  OsFile holder;
  ASSERT_EQ(ZORBEL_OK, holder.open(path_, kMainDbFlags));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(holder.get(), data.data(), 8192, 0));
  // This lock is what keeps the descriptor of `parked` from being closed below. POSIX drops all of
  // a process's locks on a file as soon as any of its descriptors for that file is closed.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsLock(holder.get(), ZORBEL_LOCK_SHARED));
  {
    OsFile parked;
    ASSERT_EQ(ZORBEL_OK, parked.open(path_, kMainDbFlags));
    ASSERT_EQ(ZORBEL_OK, zorbel3OsLock(parked.get(), ZORBEL_LOCK_SHARED));
    std::string middle(100, 'x');
    // Leaves the descriptor at a known offset other than 0, namely 5000 + 100 = 5100.
    ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(parked.get(), middle.data(), 100, 5000));
  }  // closed while `holder` holds its lock: the descriptor waits, at offset 5100
  OsFile reuser;
  // Opened with the same flags as the parked file, so that its descriptor fits this open and can
  // be taken over.
  ASSERT_EQ(ZORBEL_OK, reuser.open(path_, kMainDbFlags));
  std::string head(64, 'x');
  ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(reuser.get(), head.data(), 64, 0));
  // Without a seek the bytes would come from offset 5100, where the pattern stands at 'r' (5100 %
  // 23 is 17) and not at 'a', so a wrong start cannot pass.
  EXPECT_EQ(data.substr(0, 64), head);
  ASSERT_EQ(ZORBEL_OK, zorbel3OsUnlock(holder.get(), ZORBEL_LOCK_NONE));
}

TEST_F(IoTest, ShortReadZeroFillsTheTail) {
  ostest::writeFile(path_, "0123456789");
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  struct Case {
    int64_t offset;
    int amount;
    int expectedRc;
    std::string expected;
  };
  // The file holds 10 bytes. The cases read exactly to the end, across it (6 real bytes, then 4
  // zeros), from the end itself, and from far beyond it; anything past the end is a short read
  // with zeros.
  const Case cases[] = {
      {0, 10, ZORBEL_OK, "0123456789"},
      {4, 10, ZORBEL_IOERR_SHORT_READ, std::string("456789") + std::string(4, '\0')},
      {10, 4, ZORBEL_IOERR_SHORT_READ, std::string(4, '\0')},
      {1000, 3, ZORBEL_IOERR_SHORT_READ, std::string(3, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // The '#' fill proves that the zeros are written by the read and were not in the buffer
    // before.
    std::string buffer(c.amount, '#');
    EXPECT_EQ(c.expectedRc, zorbel3OsRead(file.get(), buffer.data(), c.amount, c.offset));
    EXPECT_EQ(c.expected, buffer);
    int lastErrno = -1;
    ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_LAST_ERRNO, &lastErrno));
    // Reaching the end of the file is not a failed system call, so the saved errno has to be 0
    // even when the result code is an I/O error.
    EXPECT_EQ(0, lastErrno);
  }
}

// Two rules meet here: a one-byte file reports size 0, and the existence check treats an empty
// file as absent. So "x" exists but has size 0, while "" does not exist at all.
TEST_F(IoTest, SizeOfEmptyAndOneByteFilesIsZero) {
  struct Case {
    std::string bytes;
    int64_t size;
    int exists;
  };
  const Case cases[] = {{"", 0, 0}, {"x", 0, 1}, {"xy", 2, 1}};
  zorbel3_vfs* vfs = ostest::unixVfs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    ostest::writeFile(path_, c.bytes);
    OsFile file;
    ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
    int64_t size = -1;
    ASSERT_EQ(ZORBEL_OK, zorbel3OsFileSize(file.get(), &size));
    EXPECT_EQ(c.size, size);
    int exists = -1;
    ASSERT_EQ(ZORBEL_OK, zorbel3OsAccess(vfs, path_.c_str(), ZORBEL_ACCESS_EXISTS, &exists));
    EXPECT_EQ(c.exists, exists);
  }
  int exists = -1;
  ASSERT_EQ(ZORBEL_OK,
            zorbel3OsAccess(vfs, dir_.file("absent").c_str(), ZORBEL_ACCESS_EXISTS, &exists));
  EXPECT_EQ(0, exists);
  // After the loop the file holds "xy" from the last case, so it is present and writable.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsAccess(vfs, path_.c_str(), ZORBEL_ACCESS_READWRITE, &exists));
  EXPECT_EQ(1, exists);
}

// Each case opens a fresh file, arms one fault, runs a single operation, and then checks the
// result code, the saved errno and what the operation left in the file or buffer.
TEST_F(IoTest, InjectedFailuresGiveTheirCodes) {
  enum class Op { kRead, kWrite, kTruncate, kFileSize };
  struct Case {
    const char* what;
    const char* call;
    zorbel3_syscall_ptr function;
    Fault fault;
    Op op;
    int expectedRc;
    int expectedErrno;  // saved in the file afterwards (-1: not checked)
  };
  // These locals hide the C library's read and write within this test. The cast to the common
  // pointer type is only valid if the function is called again through its real signature, so the
  // injected functions must match the system calls.
  auto read = reinterpret_cast<zorbel3_syscall_ptr>(&faultyRead);
  auto write = reinterpret_cast<zorbel3_syscall_ptr>(&faultyWrite);
  auto trunc = reinterpret_cast<zorbel3_syscall_ptr>(&faultyFtruncate);
  auto fstatFn = reinterpret_cast<zorbel3_syscall_ptr>(&faultyFstat);
  // EIO and ENOSPC differ on a write: the first gives an I/O error and is saved, the second gives
  // ZORBEL_FULL with a saved errno of 0. A write that returns 0 counts as a full disk too. EINTR
  // is retried for read, write and ftruncate.
  const Case cases[] = {
      {"read EIO", "read", read, {1, EIO}, Op::kRead, ZORBEL_IOERR_READ, EIO},
      {"read EINTR retried", "read", read, {3, EINTR}, Op::kRead, ZORBEL_OK, -1},
      {"read short then the rest", "read", read, {0, 0, 100}, Op::kRead, ZORBEL_OK, -1},
      {"read returns 0", "read", read, {0, 0, 0, 1}, Op::kRead, ZORBEL_IOERR_SHORT_READ, 0},
      {"write EIO", "write", write, {1, EIO}, Op::kWrite, ZORBEL_IOERR_WRITE, EIO},
      {"write ENOSPC", "write", write, {1, ENOSPC}, Op::kWrite, ZORBEL_FULL, 0},
      {"write returns 0", "write", write, {0, 0, 0, 1}, Op::kWrite, ZORBEL_FULL, 0},
      {"write EINTR retried", "write", write, {2, EINTR}, Op::kWrite, ZORBEL_OK, -1},
      {"write short then the rest", "write", write, {0, 0, 7}, Op::kWrite, ZORBEL_OK, -1},
      {"ftruncate EIO", "ftruncate", trunc, {1, EIO}, Op::kTruncate, ZORBEL_IOERR_TRUNCATE, EIO},
      {"ftruncate EINTR retried", "ftruncate", trunc, {1, EINTR}, Op::kTruncate, ZORBEL_OK, -1},
      {"fstat EIO", "fstat", fstatFn, {1, EIO}, Op::kFileSize, ZORBEL_IOERR_FSTAT, EIO},
  };
  std::string data = content(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the 1000 known bytes, since an earlier case may have truncated or extended the
    // file.
    ostest::writeFile(path_, data);
    OsFile file;
    // The open comes before the override and the fault, so that the calls it makes itself, such as
    // fstat, cannot use up the fault meant for the operation.
    ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
    ostest::LogCapture log;
    int rc;
    std::string buffer(data.size(), '#');
    {
      SyscallOverride override(c.call, c.function);
      fault = c.fault;
      switch (c.op) {
        case Op::kRead:
          rc = zorbel3OsRead(file.get(), buffer.data(), static_cast<int>(buffer.size()), 0);
          break;
        case Op::kWrite:
          // Starts at 2000, past the end of the 1000-byte file, so the bytes written can be
          // checked apart from the old content with substr(2000).
          rc = zorbel3OsWrite(file.get(), data.data(), static_cast<int>(data.size()), 2000);
          break;
        case Op::kTruncate:
          rc = zorbel3OsTruncate(file.get(), 10);
          break;
        case Op::kFileSize: {
          int64_t size = 0;
          rc = zorbel3OsFileSize(file.get(), &size);
          break;
        }
      }
      resetFault();
    }
    EXPECT_EQ(c.expectedRc, rc);
    if (c.expectedErrno >= 0) {
      int lastErrno = -1;
      ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_LAST_ERRNO, &lastErrno));
      EXPECT_EQ(c.expectedErrno, lastErrno);
    }
    if (c.op == Op::kRead && rc == ZORBEL_OK) {
      // After EINTR or a shortened call, the pieces must join up in the buffer without a gap or an
      // overlap: 900 bytes, then the missing 100.
      EXPECT_EQ(data, buffer);
    }
    if (c.op == Op::kRead && rc == ZORBEL_IOERR_SHORT_READ) {
      // The first read already reported the end of the file, so no byte was delivered and all 1000
      // have to be zeros.
      EXPECT_EQ(std::string(data.size(), '\0'), buffer);
    }
    if (c.op == Op::kWrite && rc == ZORBEL_OK) {
      EXPECT_EQ(data, ostest::readFile(path_).substr(2000));
    }
    if (c.op == Op::kTruncate) {
      // A successful call leaves 10 bytes. The injected failure never reaches the real ftruncate,
      // so all 1000 are still there.
      EXPECT_EQ(rc == ZORBEL_OK ? 10u : data.size(), ostest::readFile(path_).size());
    }
    if (c.expectedRc == ZORBEL_IOERR_TRUNCATE) {
      // The 5 in brackets is the number of EIO. The expected text stops after the dash, so the
      // test does not depend on the wording of what follows.
      EXPECT_TRUE(log.contains(ZORBEL_IOERR_TRUNCATE, "(5) ftruncate(" + path_ + ") - "));
    }
  }
}

TEST_F(IoTest, SyncReadAndWriteFailOnAFifo) {
  // A FIFO accepts open and fstat but refuses fsync and seeks: every data
  // method then fails the way a broken device would.
  std::string fifo = dir_.file("pipe");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  OsFile file;
  // No create flag is needed because mkfifo has made the file. Linux opens a FIFO for reading and
  // writing at once, while a read-only open would wait for a writer.
  ASSERT_EQ(ZORBEL_OK, file.open(fifo, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_TEMP_JOURNAL));
  ostest::LogCapture log;
  EXPECT_EQ(ZORBEL_IOERR_FSYNC, zorbel3OsSync(file.get(), ZORBEL_SYNC_NORMAL));
  EXPECT_TRUE(log.contains(ZORBEL_IOERR_FSYNC, "full_fsync(" + fifo + ")"));
  char buffer[8];
  EXPECT_EQ(ZORBEL_IOERR_READ, zorbel3OsRead(file.get(), buffer, 8, 0));
  EXPECT_EQ(ZORBEL_IOERR_WRITE, zorbel3OsWrite(file.get(), "abc", 3, 0));
  int lastErrno = 0;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_LAST_ERRNO, &lastErrno));
  // ESPIPE is what lseek reports on a pipe, so the read and write above failed at the seek, before
  // any data moved.
  EXPECT_EQ(ESPIPE, lastErrno);
}

TEST_F(IoTest, OpenKindsAndPermissions) {
  zorbel3_vfs* vfs = ostest::unixVfs();
  // Fixes the umask so that the expected modes do not depend on the environment, and keeps the old
  // one to put back further down.
  mode_t oldMask = umask(022);
  // The database gets a mode the umask would not allow for new files.
  {
    OsFile db;
    ASSERT_EQ(ZORBEL_OK, db.open(path_, kMainDbFlags));
    ASSERT_EQ(0, chmod(path_.c_str(), 0664));
    // A rollback journal and a WAL copy their database's permission bits.
    for (auto [suffix, type] : {std::pair<const char*, int>{"-journal", ZORBEL_OPEN_MAIN_JOURNAL},
                                {"-wal", ZORBEL_OPEN_WAL}}) {
      SCOPED_TRACE(suffix);
      OsFile journal;
      std::string name = path_ + suffix;
      ASSERT_EQ(ZORBEL_OK, journal.open(name, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | type));
      struct stat info;
      ASSERT_EQ(0, stat(name.c_str(), &info));
      // Under a umask of 022 a file created with 0664 would end up as 0644. Seeing 0664 shows that
      // the bits were set from the database and not just passed to open.
      EXPECT_EQ(0664u, info.st_mode & 0777);
      EXPECT_EQ(ZORBEL_OK, zorbel3OsWrite(journal.get(), "j", 1, 0));
      EXPECT_EQ(ZORBEL_OK, zorbel3OsSync(journal.get(), ZORBEL_SYNC_FULL));
    }
    // A journal whose database is missing cannot be created.
    OsFile orphan;
    // The permissions have to come from "gone.db", the name without its suffix. That file does not
    // exist, so the lookup fails and the open with it.
    EXPECT_EQ(ZORBEL_IOERR_FSTAT,
              orphan.open(dir_.file("gone.db-journal"),
                          ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_JOURNAL));
  }
  // A plain new file gets the default 0644, narrowed by the umask.
  umask(077);
  {
    OsFile plain;
    std::string name = dir_.file("plain.db");
    ASSERT_EQ(ZORBEL_OK, plain.open(name, kMainDbFlags));
    struct stat info;
    ASSERT_EQ(0, stat(name.c_str(), &info));
    // 0644 with the bits of 077 removed leaves 0600.
    EXPECT_EQ(0600u, info.st_mode & 0777);
  }
  umask(oldMask);
  // Delete-on-close: gone from the directory at once, usable until closed.
  {
    OsFile temp;
    std::string name = dir_.file("scratch");
    ASSERT_EQ(ZORBEL_OK, temp.open(name, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE |
                                             ZORBEL_OPEN_DELETEONCLOSE | ZORBEL_OPEN_EXCLUSIVE |
                                             ZORBEL_OPEN_TEMP_JOURNAL));
    // On Unix an unlinked file lives on as long as a descriptor refers to it, so the write and
    // read below work although the name is gone.
    EXPECT_NE(0, access(name.c_str(), F_OK));
    ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(temp.get(), "hello", 5, 0));
    char back[5];
    ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(temp.get(), back, 5, 0));
    EXPECT_EQ(0, memcmp(back, "hello", 5));
  }
  // A temporary file without a name.
  {
    OsFile temp;
    ASSERT_EQ(ZORBEL_OK, temp.open(nullptr, ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE |
                                                ZORBEL_OPEN_DELETEONCLOSE | ZORBEL_OPEN_EXCLUSIVE |
                                                ZORBEL_OPEN_TEMP_DB));
    ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(temp.get(), "abc", 3, 0));
  }
  // A missing file without create.
  OsFile missing;
  ostest::LogCapture log;
  // The file must be missing for this code; the 2 in the log line checked below is ENOENT.
  EXPECT_EQ(ZORBEL_CANTOPEN,
            missing.open(dir_.file("missing.db"), ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_MAIN_DB));
  EXPECT_FALSE(missing.isOpen());
  EXPECT_TRUE(log.contains(ZORBEL_CANTOPEN, "(2) open(" + dir_.file("missing.db") + ") - "));
  // An exclusive create of an existing file fails and leaves it alone.
  ostest::writeFile(dir_.file("taken"), "mine");
  OsFile taken;
  EXPECT_EQ(ZORBEL_CANTOPEN,
            taken.open(dir_.file("taken"), ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE |
                                               ZORBEL_OPEN_EXCLUSIVE | ZORBEL_OPEN_DELETEONCLOSE |
                                               ZORBEL_OPEN_TEMP_JOURNAL));
  // The delete-on-close flag was part of the failed request, so this also checks that a refused
  // open does not remove a file it did not create.
  EXPECT_EQ("mine", ostest::readFile(dir_.file("taken")));
  static_cast<void>(vfs);
}

// Uses a real permission to force the fallback, where OpenRetriesOnceReadOnlyAfterAFailure injects
// the error.
TEST_F(IoTest, ReadWriteFallsBackToReadOnly) {
  ostest::writeFile(path_, "data");
  ASSERT_EQ(0, chmod(path_.c_str(), 0444));
  // Root ignores the missing write permission, so the checks run in a child
  // that has given root up.
  const std::string path = path_;
  bool ran = false;
  // The callback reports by string, empty for success, because a failed EXPECT inside the child
  // process would not be counted in the parent.
  std::string failure = ostest::runWithoutRoot(
      dir_.path(),
      [&path]() -> std::string {
        // Checks the precondition first: if the file could still be written, the read-write open
        // would succeed and the fallback would never run.
        if (access(path.c_str(), W_OK) == 0) return "the file is still writable";
        OsFile file;
        int outFlags = 0;
        if (file.open(path, kMainDbFlags, &outFlags) != ZORBEL_OK) return "open failed";
        if ((outFlags & (ZORBEL_OPEN_READONLY | ZORBEL_OPEN_READWRITE)) != ZORBEL_OPEN_READONLY) {
          return "the open did not report read-only";
        }
        if ((outFlags & ZORBEL_OPEN_CREATE) != 0) return "the create flag survived the fallback";
        char buffer[4];
        if (zorbel3OsRead(file.get(), buffer, 4, 0) != ZORBEL_OK) return "read failed";
        // The descriptor is open for reading only, so the system refuses the write, and that must
        // come back as an I/O error.
        if (zorbel3OsWrite(file.get(), "x", 1, 0) != ZORBEL_IOERR_WRITE) {
          return "a write to the read-only file did not fail with ZORBEL_IOERR_WRITE";
        }
        return "";
      },
      &ran);
  if (!ran) GTEST_SKIP() << "running as root and unable to drop privileges";
  EXPECT_EQ("", failure);
}

TEST_F(IoTest, OpenRetriesOnceReadOnlyAfterAFailure) {
  ostest::writeFile(path_, "data");
  SyscallOverride override("open", &faultyOpen);
  struct Case {
    int failures;
    int expectedRc;
    int expectedMode;
  };
  // With no failure the file opens read-write. One failure uses up that attempt and the read-only
  // one succeeds. Two failures hit both attempts, and the result is ZORBEL_CANTOPEN without a
  // third try.
  const Case cases[] = {{0, ZORBEL_OK, ZORBEL_OPEN_READWRITE},
                        {1, ZORBEL_OK, ZORBEL_OPEN_READONLY},
                        {2, ZORBEL_CANTOPEN, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    // The file itself is writable, so a read-only result can only come from the injected EACCES.
    fault = Fault{c.failures, EACCES};
    OsFile file;
    int outFlags = 0;
    EXPECT_EQ(c.expectedRc, file.open(path_, kMainDbFlags, &outFlags));
    if (c.expectedRc == ZORBEL_OK) {
      EXPECT_EQ(c.expectedMode, outFlags & (ZORBEL_OPEN_READONLY | ZORBEL_OPEN_READWRITE));
    }
    resetFault();
  }
}

TEST_F(IoTest, NeverOpensOnStandardDescriptors) {
  // Free descriptor 0 (keeping a copy to put back, if it was open at all) and
  // open a database.
  int saved = dup(0);
  if (saved >= 0) close(0);
  int rc;
  std::vector<ostest::LogCapture::Entry> entries;
  {
    ostest::LogCapture log;
    OsFile file;
    rc = file.open(path_, kMainDbFlags);
    // The result and the log are only stored here and checked after standard input is back; a
    // fatal check at this point would leave the test process without it.
    entries = log.entries();
    if (rc == ZORBEL_OK) rc = zorbel3OsWrite(file.get(), "abc", 3, 0);
  }
  // Descriptor 0 now holds /dev/null; put standard input back.
  if (saved >= 0) {
    dup2(saved, 0);
    close(saved);
  }
  ASSERT_EQ(ZORBEL_OK, rc);
  bool warned = false;
  for (const auto& entry : entries) {
    if (entry.code == ZORBEL_WARNING &&
        entry.message == "attempt to open \"" + path_ + "\" as file descriptor 0") {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
  // The file holds exactly these bytes, so the write went to the database and not to whatever sits
  // on descriptor 0.
  EXPECT_EQ("abc", ostest::readFile(path_));
}

int fifoDirectory(const char* path, int* fd) {
  // Hands back a descriptor whose fsync fails (a FIFO beside the file).
  std::string fifo = std::string(path) + ".dirfifo";
  // The result is not checked because the open that follows decides: a FIFO left from before
  // serves just as well.
  mkfifo(fifo.c_str(), 0600);
  *fd = open(fifo.c_str(), O_RDWR);
  return *fd >= 0 ? ZORBEL_OK : ZORBEL_CANTOPEN;
}
// Stands in for a directory that cannot be opened, so the delete has nothing to sync.
int failingDirectory(const char*, int* fd) {
  *fd = -1;
  return ZORBEL_CANTOPEN;
}

// Really closes the descriptor before reporting EIO, so the simulated failure does not leak one.
int closeThenFail(int fd) {
  close(fd);
  errno = EIO;
  return -1;
}

TEST_F(IoTest, CloseFailureIsLoggedOnly) {
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  // Takes a lock first, so that the failing close also has lock state to give up.
  ASSERT_EQ(ZORBEL_OK, file.lockTo(ZORBEL_LOCK_SHARED));
  ostest::LogCapture log;
  {
    SyscallOverride override("close", &closeThenFail);
    file.close();
  }
  EXPECT_FALSE(file.isOpen());
  EXPECT_TRUE(log.contains(ZORBEL_IOERR_CLOSE, "(5) close(" + path_ + ") - "));
  // The file opens and locks again afterwards.
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  // An exclusive lock can only be had if the earlier shared lock is gone, so the failed close left
  // none behind.
  EXPECT_EQ(ZORBEL_OK, file.lockTo(ZORBEL_LOCK_EXCLUSIVE));
}

// A plain counter, reset before each case, since the function that replaces "openDirectory" can
// carry no state of its own.
int directoryOpens = 0;
int countingDirectory(const char* path, int* fd) {
  directoryOpens++;
  std::string directory = path;
  // Cuts the name at its last slash: "/tmp/d/test.db-wal" gives "/tmp/d".
  directory = directory.substr(0, directory.rfind('/'));
  *fd = open(directory.c_str(), O_RDONLY);
  return *fd >= 0 ? ZORBEL_OK : ZORBEL_CANTOPEN;
}

// A new journal, WAL or database file is only durable with its directory
// entry: its first sync syncs the directory, later syncs do not.
TEST_F(IoTest, NewFilesSyncTheirDirectoryOnce) {
  OsFile db;
  ASSERT_EQ(ZORBEL_OK, db.open(path_, kMainDbFlags));
  struct Case {
    const char* suffix;
    int flags;
    int expectedOpens;
  };
  // The order of the rows matters. The second "-journal" row expects 0 because the first row
  // created that file, and the second "-new.db" row likewise finds the file made by the one before
  // it. A subjournal never asks for a directory sync, even when new.
  const Case cases[] = {
      {"-journal", ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_JOURNAL, 1},
      {"-wal", ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_WAL, 1},
      {"-mj1",
       ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_EXCLUSIVE |
           ZORBEL_OPEN_MASTER_JOURNAL,
       1},
      // Opening an existing journal without create is not a new journal.
      {"-journal", ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_MAIN_JOURNAL, 0},
      {"-sub", ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_SUBJOURNAL, 0},
      // A database file the open creates; then the same file, which exists.
      {"-new.db", kMainDbFlags, 1},
      {"-new.db", kMainDbFlags, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    SyscallOverride override("openDirectory", &countingDirectory);
    directoryOpens = 0;
    OsFile journal;
    ASSERT_EQ(ZORBEL_OK, journal.open(path_ + c.suffix, c.flags));
    // Three syncs of the same open file, while at most one directory open is expected: this
    // separates "once per new file" from "at every sync".
    for (int sync = 0; sync < 3; sync++) {
      ASSERT_EQ(ZORBEL_OK, zorbel3OsSync(journal.get(), ZORBEL_SYNC_NORMAL));
    }
    EXPECT_EQ(c.expectedOpens, directoryOpens);
  }
}

TEST_F(IoTest, DeleteCodes) {
  zorbel3_vfs* vfs = ostest::unixVfs();
  struct Case {
    const char* what;
    bool exists;
    int syncDir;
    zorbel3_syscall_ptr directory;
    int expectedRc;
  };
  // A directory that cannot be opened is tolerated and the delete still succeeds, whereas a
  // directory that opens but fails to sync gives an error. The "missing" row relies on the rows
  // before it having removed the victim.
  const Case cases[] = {
      {"plain", true, 0, nullptr, ZORBEL_OK},
      {"with directory sync", true, 1, nullptr, ZORBEL_OK},
      {"missing", false, 1, nullptr, ZORBEL_IOERR_DELETE_NOENT},
      {"directory cannot be opened", true, 1,
       reinterpret_cast<zorbel3_syscall_ptr>(&failingDirectory), ZORBEL_OK},
      {"directory sync fails", true, 1, reinterpret_cast<zorbel3_syscall_ptr>(&fifoDirectory),
       ZORBEL_IOERR_DIR_FSYNC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = dir_.file("victim");
    if (c.exists) ostest::writeFile(name, "x");
    ostest::LogCapture log;
    if (c.directory != nullptr) {
      SyscallOverride override("openDirectory", c.directory);
      EXPECT_EQ(c.expectedRc, zorbel3OsDelete(vfs, name.c_str(), c.syncDir));
    } else {
      EXPECT_EQ(c.expectedRc, zorbel3OsDelete(vfs, name.c_str(), c.syncDir));
    }
    // Holds for every row: even when the directory sync fails, the file itself has already been
    // removed.
    EXPECT_NE(0, access(name.c_str(), F_OK));
    // Clears away the FIFO that fifoDirectory creates beside the victim; in the other cases there
    // is nothing to remove.
    unlink((name + ".dirfifo").c_str());
  }
}

TEST_F(IoTest, FileControl) {
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  // Power-safe overwrite is on by default and reported as a device characteristic.
  EXPECT_EQ(ZORBEL_IOCAP_POWERSAFE_OVERWRITE, zorbel3OsDeviceCharacteristics(file.get()));
  EXPECT_EQ(4096, zorbel3OsSectorSize(file.get()));
  struct Case {
    int op;
    int argument;
    int expectedOut;
  };
  // All rows act on one open file, so each builds on the state left by the one before. A negative
  // argument only asks and is overwritten with the current setting, 0 switches off, and a positive
  // value switches on and is left as it was: 5 stays 5, yet the next query gives 1.
  const Case cases[] = {
      {ZORBEL_FCNTL_POWERSAFE_OVERWRITE, -1, 1}, {ZORBEL_FCNTL_POWERSAFE_OVERWRITE, 0, 0},
      {ZORBEL_FCNTL_POWERSAFE_OVERWRITE, -1, 0}, {ZORBEL_FCNTL_POWERSAFE_OVERWRITE, 5, 5},
      {ZORBEL_FCNTL_POWERSAFE_OVERWRITE, -1, 1}, {ZORBEL_FCNTL_PERSIST_WAL, -1, 0},
      {ZORBEL_FCNTL_PERSIST_WAL, 1, 1},          {ZORBEL_FCNTL_PERSIST_WAL, -1, 1},
      {ZORBEL_FCNTL_PERSIST_WAL, 0, 0},          {ZORBEL_FCNTL_PERSIST_WAL, -7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.op << " " << c.argument);
    int value = c.argument;
    EXPECT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), c.op, &value));
    EXPECT_EQ(c.expectedOut, value);
  }
  int off = 0;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_POWERSAFE_OVERWRITE, &off));
  // Switching the setting off must also withdraw the device characteristic seen at the start of
  // the test.
  EXPECT_EQ(0, zorbel3OsDeviceCharacteristics(file.get()));

  char* name = nullptr;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_VFSNAME, &name));
  ASSERT_NE(nullptr, name);
  EXPECT_STREQ("unix", name);
  // The name was allocated for the caller, who has to give it back with the library's own free;
  // the same goes for the temporary file name below.
  zorbel3_free(name);

  char* temp = nullptr;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_TEMPFILENAME, &temp));
  ASSERT_NE(nullptr, temp);
  EXPECT_NE(nullptr, strstr(temp, "/lebroz_"));
  zorbel3_free(temp);

  int moved = -1;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_HAS_MOVED, &moved));
  EXPECT_EQ(0, moved);
  // The descriptor follows the inode and not the name, so after the rename the file stays open but
  // its path leads nowhere.
  ASSERT_EQ(0, rename(path_.c_str(), (path_ + "2").c_str()));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_HAS_MOVED, &moved));
  EXPECT_EQ(1, moved);
  // Puts the name back so that the path and the open file agree again for the rest of the test.
  ASSERT_EQ(0, rename((path_ + "2").c_str(), path_.c_str()));

  zorbel3_int64 limit = -1;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_MMAP_SIZE, &limit));
  // As in the rows above, a negative value asks without setting, so this is the limit the file
  // started with.
  EXPECT_EQ(zorbel3Config.defaultMmapSize, limit);
  limit = int64_t{1} << 40;  // capped at the library maximum
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_MMAP_SIZE, &limit));
  limit = -1;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_MMAP_SIZE, &limit));
  EXPECT_EQ(zorbel3Config.maxMmapSize, limit);

  // ZORBEL_FCNTL_OVERWRITE is a defined code, yet it gets the same answer here as the made-up
  // 9999.
  EXPECT_EQ(ZORBEL_NOTFOUND, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_OVERWRITE, &limit));
  EXPECT_EQ(ZORBEL_NOTFOUND, zorbel3OsFileControl(file.get(), 9999, &limit));
}

TEST_F(IoTest, ChunkSizeAndSizeHint) {
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  int chunk = 4096;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_CHUNK_SIZE, &chunk));
  zorbel3_int64 hint = 10000;
  // 10000 bytes need three chunks of 4096, since two hold only 8192, so the file grows to 12288.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_SIZE_HINT, &hint));
  int64_t size = 0;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileSize(file.get(), &size));
  EXPECT_EQ(12288, size);  // rounded up to the chunk size
  // A smaller hint changes nothing.
  hint = 100;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_SIZE_HINT, &hint));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileSize(file.get(), &size));
  EXPECT_EQ(12288, size);
  // Truncation rounds up to the chunk size too.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsTruncate(file.get(), 5000));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileSize(file.get(), &size));
  // 5000 bytes need two chunks, hence 8192 and not 5000.
  EXPECT_EQ(8192, size);
  // A failing pre-allocation write.
  {
    SyscallOverride override("write", &faultyWrite);
    // Armed only after the file is set up. The hint of 50000 rounds up to 53248, well above the
    // present 8192, so the file has to grow and the pre-allocation reaches the failing write.
    fault = Fault{1, EIO};
    hint = 50000;
    EXPECT_EQ(ZORBEL_IOERR_WRITE, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_SIZE_HINT, &hint));
    resetFault();
  }
  {
    SyscallOverride override("fstat", &faultyFstat);
    // The current size must be known before the file can be grown, so a failing fstat ends the
    // request with its own code.
    fault = Fault{1, EIO};
    EXPECT_EQ(ZORBEL_IOERR_FSTAT, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_SIZE_HINT, &hint));
    resetFault();
  }
}

TEST_F(IoTest, FullPathname) {
  zorbel3_vfs* vfs = ostest::unixVfs();
  char out[512];
  char cwd[512];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFullPathname(vfs, "rel.db", sizeof(out), out));
  // A relative name is joined to the working directory; the absolute path checked next comes back
  // unchanged, although no file exists there yet.
  EXPECT_EQ(std::string(cwd) + "/rel.db", out);
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFullPathname(vfs, path_.c_str(), sizeof(out), out));
  EXPECT_EQ(path_, out);
  // A chain of links, relative and absolute, resolves to the target.
  ostest::writeFile(path_, "x");
  // A relative link target counts from the directory that holds the link, not from the working
  // directory. link2 leads to link1 by an absolute path, and link1 to test.db by a relative one.
  ASSERT_EQ(0, symlink("test.db", dir_.file("link1").c_str()));
  ASSERT_EQ(0, symlink(dir_.file("link1").c_str(), dir_.file("link2").c_str()));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFullPathname(vfs, dir_.file("link2").c_str(), sizeof(out), out));
  EXPECT_EQ(path_, out);
  // A loop of links and a too-small buffer fail.
  ASSERT_EQ(0, symlink("loopB", dir_.file("loopA").c_str()));
  ASSERT_EQ(0, symlink("loopA", dir_.file("loopB").c_str()));
  EXPECT_EQ(ZORBEL_CANTOPEN,
            zorbel3OsFullPathname(vfs, dir_.file("loopA").c_str(), sizeof(out), out));
  // Eight bytes cannot hold the path of the test file with its closing zero, and the call must
  // fail instead of returning a cut-off name.
  EXPECT_EQ(ZORBEL_CANTOPEN, zorbel3OsFullPathname(vfs, path_.c_str(), 8, out));
  // Out of memory for the link buffer.
  {
    ostest::FailingAllocator failing(1, true);
    EXPECT_EQ(ZORBEL_NOMEM,
              zorbel3OsFullPathname(vfs, dir_.file("link2").c_str(), sizeof(out), out));
  }
}

char* failingGetcwd(char*, size_t) {
  errno = ERANGE;
  return nullptr;
}
ssize_t failingReadlink(const char*, char*, size_t) {
  errno = EIO;
  return -1;
}
// EACCES and not ENOENT, because a path that does not exist yet is accepted, as the FullPathname
// test shows.
int failingLstat(const char*, struct stat*) {
  errno = EACCES;
  return -1;
}

TEST_F(IoTest, FullPathnameCallFailures) {
  zorbel3_vfs* vfs = ostest::unixVfs();
  ostest::writeFile(path_, "x");
  ASSERT_EQ(0, symlink("test.db", dir_.file("link").c_str()));
  struct Case {
    const char* call;
    zorbel3_syscall_ptr function;
    std::string name;
    std::string logged;
  };
  // Each name is chosen to reach the call that fails: a relative one needs getcwd, a link needs
  // readlink, and a plain absolute path gets as far as lstat. The bracketed numbers are the Linux
  // values of ERANGE, EIO and EACCES.
  const Case cases[] = {
      {"getcwd", reinterpret_cast<zorbel3_syscall_ptr>(&failingGetcwd), "relative.db",
       "(34) getcwd(relative.db) - "},
      {"readlink", reinterpret_cast<zorbel3_syscall_ptr>(&failingReadlink), dir_.file("link"),
       "(5) readlink(" + dir_.file("link") + ") - "},
      {"lstat", reinterpret_cast<zorbel3_syscall_ptr>(&failingLstat), path_,
       "(13) lstat(" + path_ + ") - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ostest::LogCapture log;
    SyscallOverride override(c.call, c.function);
    char out[512];
    EXPECT_EQ(ZORBEL_CANTOPEN, zorbel3OsFullPathname(vfs, c.name.c_str(), sizeof(out), out));
    EXPECT_TRUE(log.contains(ZORBEL_CANTOPEN, c.logged));
  }
}

TEST_F(IoTest, OpenUnderAllocationFailures) {
  // Fail each allocation of an open/write/close of a main database in turn:
  // every run ends with a clear code and no record or descriptor left behind.
  for (int failAt = 1; failAt < 20; failAt++) {
    SCOPED_TRACE(failAt);
    OsFile file;
    int rc;
    bool failed;
    {
      ostest::FailingAllocator failing(failAt);
      rc = file.open(path_, kMainDbFlags);
      if (rc == ZORBEL_OK) rc = zorbel3OsLock(file.get(), ZORBEL_LOCK_SHARED);
      // Asked while the failing allocator is still in place, because this decides whether the
      // round really hit a failure.
      failed = ostest::FailingAllocator::failed();
    }
    if (rc != ZORBEL_OK) {
      EXPECT_EQ(ZORBEL_NOMEM, rc);
      EXPECT_FALSE(file.isOpen());
    }
    // Runs after the allocator's scope has ended, so closing is not disturbed by the injected
    // failure and the next round starts from a closed file.
    file.close();
    // No allocation failed in this round, so failAt has passed the last one the sequence makes and
    // higher values would only repeat the successful run.
    if (!failed) break;
  }
}

}  // namespace
