// Locking of database files: the five levels over POSIX record locks between
// two connections of one process and between two processes (the other one a
// forked child), deferred closing while locks remain, the reserved check, and
// the "unix-excl", "unix-dotfile" and "unix-none" variants.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "test/unit/os/os_test_util.h"
#include "zorbel3/os/os_unix_int.h"

namespace {

using ostest::kMainDbFlags;
using ostest::OsFile;
using ostest::TempDir;

constexpr int kNone = ZORBEL_LOCK_NONE;
constexpr int kShared = ZORBEL_LOCK_SHARED;
constexpr int kReserved = ZORBEL_LOCK_RESERVED;
constexpr int kPending = ZORBEL_LOCK_PENDING;
constexpr int kExclusive = ZORBEL_LOCK_EXCLUSIVE;

// Another process holding a lock on a file until told to let go. The child
// reports the result of taking its lock through a pipe, then waits.
class LockHolder {
 public:
  LockHolder(const std::string& path, int level, const char* vfsName = "unix") {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      // The parent's inode records describe the parent's locks, which a child
      // does not inherit: start from none, as a fresh process would.
      zorbel::inodeList = nullptr;
      OsFile file(ostest::unixVfs(vfsName));
      int rc = file.open(path, kMainDbFlags);
      if (rc == ZORBEL_OK) rc = file.lockTo(level);
      char result = static_cast<char>(rc);
      if (write(ready[1], &result, 1) != 1) _exit(2);
      char go;
      if (read(release[0], &go, 1) != 1) _exit(3);
      if (go == 'q') {
        int reserved = -1;
        zorbel::ignoreResult(zorbel3OsCheckReservedLock(file.get(), &reserved));
        char answer = static_cast<char>(reserved);
        if (write(ready[1], &answer, 1) != 1) _exit(2);
        if (read(release[0], &go, 1) != 1) _exit(3);
      }
      file.close();
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    readyFd_ = ready[0];
    releaseFd_ = release[1];
    char result = -1;
    if (read(readyFd_, &result, 1) == 1) lockResult_ = result;
  }
  ~LockHolder() { finish(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  int lockResult() const { return lockResult_; }
  // Asks the child for its own view of the reserved lock.
  int childSeesReserved() {
    char q = 'q';
    char answer = -1;
    if (write(releaseFd_, &q, 1) != 1 || read(readyFd_, &answer, 1) != 1) return -1;
    return answer;
  }
  int finish() {
    if (pid_ <= 0) return -1;
    char go = 'g';
    if (write(releaseFd_, &go, 1) != 1) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    close(readyFd_);
    close(releaseFd_);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int readyFd_ = -1;
  int releaseFd_ = -1;
  int lockResult_ = -1;
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("lock.db");
    ostest::writeFile(path_, std::string(1024, 'd'));
  }
  TempDir dir_;
  std::string path_;
};

// The requester steps up to SHARED (and RESERVED) first; the expectation is
// about its last request while the holder keeps its level.
struct Transition {
  int held;       // level of the other connection or process
  int requested;  // level the requester asks for last
  int rcSameProcess;
  int levelSameProcess;  // requester's level afterwards
  int rcOtherProcess;
  int levelOtherProcess;
};

const Transition kTransitions[] = {
    {kNone, kShared, ZORBEL_OK, kShared, ZORBEL_OK, kShared},
    {kNone, kReserved, ZORBEL_OK, kReserved, ZORBEL_OK, kReserved},
    {kNone, kExclusive, ZORBEL_OK, kExclusive, ZORBEL_OK, kExclusive},
    {kShared, kShared, ZORBEL_OK, kShared, ZORBEL_OK, kShared},
    {kShared, kReserved, ZORBEL_OK, kReserved, ZORBEL_OK, kReserved},
    {kShared, kExclusive, ZORBEL_BUSY, kPending, ZORBEL_BUSY, kPending},
    {kReserved, kShared, ZORBEL_OK, kShared, ZORBEL_OK, kShared},
    {kReserved, kReserved, ZORBEL_BUSY, kShared, ZORBEL_BUSY, kShared},
    // The requester cannot get past RESERVED on the way up.
    {kReserved, kExclusive, ZORBEL_BUSY, kShared, ZORBEL_BUSY, kShared},
    {kExclusive, kShared, ZORBEL_BUSY, kNone, ZORBEL_BUSY, kNone},
};

std::string describe(const Transition& t) {
  return "held " + std::to_string(t.held) + " requested " + std::to_string(t.requested);
}

TEST_F(LockTest, TransitionsBetweenConnectionsOfOneProcess) {
  for (const Transition& t : kTransitions) {
    SCOPED_TRACE(describe(t));
    OsFile holder;
    OsFile requester;
    ASSERT_EQ(ZORBEL_OK, holder.open(path_, kMainDbFlags));
    ASSERT_EQ(ZORBEL_OK, requester.open(path_, kMainDbFlags));
    ASSERT_EQ(ZORBEL_OK, holder.lockTo(t.held));
    EXPECT_EQ(t.rcSameProcess, requester.lockTo(t.requested));
    EXPECT_EQ(t.levelSameProcess, requester.lockState());
    EXPECT_EQ(t.held, holder.lockState());
    int reserved = -1;
    ASSERT_EQ(ZORBEL_OK, zorbel3OsCheckReservedLock(requester.get(), &reserved));
    int strongest = t.held > requester.lockState() ? t.held : requester.lockState();
    EXPECT_EQ(strongest > kShared ? 1 : 0, reserved);
    EXPECT_EQ(ZORBEL_OK, zorbel3OsUnlock(requester.get(), kNone));
    EXPECT_EQ(ZORBEL_OK, zorbel3OsUnlock(holder.get(), kNone));
  }
}

TEST_F(LockTest, TransitionsBetweenProcesses) {
  for (const Transition& t : kTransitions) {
    SCOPED_TRACE(describe(t));
    LockHolder holder(path_, t.held);
    ASSERT_EQ(ZORBEL_OK, holder.lockResult());
    {
      OsFile requester;
      ASSERT_EQ(ZORBEL_OK, requester.open(path_, kMainDbFlags));
      EXPECT_EQ(t.rcOtherProcess, requester.lockTo(t.requested));
      EXPECT_EQ(t.levelOtherProcess, requester.lockState());
      int reserved = -1;
      ASSERT_EQ(ZORBEL_OK, zorbel3OsCheckReservedLock(requester.get(), &reserved));
      int own = requester.lockState();
      EXPECT_EQ(t.held > kShared || own > kShared ? 1 : 0, reserved);
      // The other process sees our reserved or stronger lock too.
      EXPECT_EQ(own > kShared ? 1 : (t.held > kShared ? 1 : 0), holder.childSeesReserved());
    }
    EXPECT_EQ(0, holder.finish());
  }
}

TEST_F(LockTest, PendingKeepsNewReadersOut) {
  OsFile reader;
  OsFile writer;
  OsFile late;
  ASSERT_EQ(ZORBEL_OK, reader.open(path_, kMainDbFlags));
  ASSERT_EQ(ZORBEL_OK, writer.open(path_, kMainDbFlags));
  ASSERT_EQ(ZORBEL_OK, late.open(path_, kMainDbFlags));
  ASSERT_EQ(ZORBEL_OK, reader.lockTo(kShared));
  EXPECT_EQ(ZORBEL_BUSY, writer.lockTo(kExclusive));
  EXPECT_EQ(kPending, writer.lockState());
  EXPECT_EQ(ZORBEL_BUSY, zorbel3OsLock(late.get(), kShared));
  EXPECT_EQ(kNone, late.lockState());
  // Once the reader goes the writer gets in.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsUnlock(reader.get(), kNone));
  EXPECT_EQ(ZORBEL_OK, zorbel3OsLock(writer.get(), kExclusive));
  EXPECT_EQ(kExclusive, writer.lockState());
  // Downgrading to SHARED lets readers back in.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsUnlock(writer.get(), kShared));
  EXPECT_EQ(kShared, writer.lockState());
  EXPECT_EQ(ZORBEL_OK, zorbel3OsLock(late.get(), kShared));
  // Unlocking to a level already held below is a no-op.
  EXPECT_EQ(ZORBEL_OK, zorbel3OsUnlock(late.get(), kShared));
  EXPECT_EQ(kShared, late.lockState());
}

int openDescriptorCount();

TEST_F(LockTest, CloseWhileAnotherConnectionHoldsALock) {
  int descriptorsBefore = openDescriptorCount();
  OsFile keeper;
  ASSERT_EQ(ZORBEL_OK, keeper.open(path_, kMainDbFlags));
  ASSERT_EQ(ZORBEL_OK, keeper.lockTo(kShared));
  {
    OsFile other;
    ASSERT_EQ(ZORBEL_OK, other.open(path_, kMainDbFlags));
    ASSERT_EQ(ZORBEL_OK, other.lockTo(kShared));
    other.close();  // its descriptor is parked, not closed
  }
  {
    // The keeper's shared lock still stands against another process.
    LockHolder writer(path_, kExclusive);
    EXPECT_EQ(ZORBEL_BUSY, writer.lockResult());
  }
  // A connection that never locked closes while the keeper holds its lock.
  {
    OsFile idle;
    ASSERT_EQ(ZORBEL_OK, idle.open(path_, kMainDbFlags));
  }
  {
    LockHolder writer(path_, kExclusive);
    EXPECT_EQ(ZORBEL_BUSY, writer.lockResult());
  }
  // A new connection reuses a parked descriptor and locks normally.
  OsFile again;
  ASSERT_EQ(ZORBEL_OK, again.open(path_, kMainDbFlags));
  ASSERT_EQ(ZORBEL_OK, again.lockTo(kShared));
  again.close();
  keeper.close();
  // Every parked descriptor went with the last lock.
  EXPECT_EQ(descriptorsBefore, openDescriptorCount());
  LockHolder writer(path_, kExclusive);
  EXPECT_EQ(ZORBEL_OK, writer.lockResult());
}

int failingFcntl(int, int, ...) {
  errno = EIO;
  return -1;
}
int permFcntl(int, int, ...) {
  errno = EPERM;
  return -1;
}
int busyFcntl(int, int, ...) {
  errno = EAGAIN;
  return -1;
}

TEST_F(LockTest, LockCallFailures) {
  struct Case {
    const char* what;
    zorbel3_syscall_ptr fcntlFn;
    int fromLevel;
    int operation;  // > 0: lock to this level; <= 0: unlock to -operation
    int expectedRc;
    int expectedErrno;
  };
  auto eio = reinterpret_cast<zorbel3_syscall_ptr>(&failingFcntl);
  auto eperm = reinterpret_cast<zorbel3_syscall_ptr>(&permFcntl);
  auto busy = reinterpret_cast<zorbel3_syscall_ptr>(&busyFcntl);
  const Case cases[] = {
      {"shared EIO", eio, kNone, kShared, ZORBEL_IOERR_LOCK, EIO},
      {"shared EPERM", eperm, kNone, kShared, ZORBEL_PERM, EPERM},
      {"shared EAGAIN", busy, kNone, kShared, ZORBEL_BUSY, 0},
      {"reserved EIO", eio, kShared, kReserved, ZORBEL_IOERR_LOCK, EIO},
      {"exclusive EIO", eio, kReserved, kExclusive, ZORBEL_IOERR_LOCK, EIO},
      {"unlock to shared EIO", eio, kExclusive, -kShared, ZORBEL_IOERR_RDLOCK, EIO},
      {"unlock to none EIO", eio, kShared, -kNone, ZORBEL_IOERR_UNLOCK, EIO},
      {"unlock from reserved EIO", eio, kReserved, -kNone, ZORBEL_IOERR_UNLOCK, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OsFile file;
    ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
    ASSERT_EQ(ZORBEL_OK, file.lockTo(c.fromLevel));
    int rc;
    {
      ostest::SyscallOverride override("fcntl", c.fcntlFn);
      rc = c.operation > 0 ? zorbel3OsLock(file.get(), c.operation)
                           : zorbel3OsUnlock(file.get(), -c.operation);
    }
    EXPECT_EQ(c.expectedRc, rc);
    int lastErrno = -1;
    ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_LAST_ERRNO, &lastErrno));
    EXPECT_EQ(c.expectedErrno, lastErrno);
    // Whatever happened, the file can be unlocked and closed and the next
    // connection locks normally.
    EXPECT_EQ(ZORBEL_OK, zorbel3OsUnlock(file.get(), kNone));
    file.close();
    OsFile next;
    ASSERT_EQ(ZORBEL_OK, next.open(path_, kMainDbFlags));
    EXPECT_EQ(ZORBEL_OK, next.lockTo(kExclusive));
  }
  // A failing reserved-lock query.
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  ASSERT_EQ(ZORBEL_OK, file.lockTo(kShared));
  ostest::SyscallOverride override("fcntl", eio);
  int reserved = -1;
  EXPECT_EQ(ZORBEL_IOERR_CHECKRESERVEDLOCK, zorbel3OsCheckReservedLock(file.get(), &reserved));
  EXPECT_EQ(0, reserved);
}

TEST_F(LockTest, RequestsOutsideTheProtocolAreRefused) {
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  EXPECT_EQ(ZORBEL_MISUSE, zorbel3OsLock(file.get(), kReserved));  // without SHARED first
  EXPECT_EQ(ZORBEL_MISUSE, zorbel3OsLock(file.get(), kPending));
  EXPECT_EQ(kNone, file.lockState());
  ASSERT_EQ(ZORBEL_OK, file.lockTo(kExclusive));
  EXPECT_EQ(ZORBEL_MISUSE, zorbel3OsUnlock(file.get(), kReserved));
  EXPECT_EQ(kExclusive, file.lockState());
}

TEST_F(LockTest, ExclusiveVariantHoldsTheFileUntilClose) {
  OsFile file(ostest::unixVfs("unix-excl"));
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  ASSERT_EQ(ZORBEL_OK, file.lockTo(kShared));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsUnlock(file.get(), kNone));
  {
    // Even unlocked, another process cannot read.
    LockHolder reader(path_, kShared);
    EXPECT_EQ(ZORBEL_BUSY, reader.lockResult());
  }
  ASSERT_EQ(ZORBEL_OK, file.lockTo(kExclusive));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsUnlock(file.get(), kNone));
  file.close();
  LockHolder reader(path_, kShared);
  EXPECT_EQ(ZORBEL_OK, reader.lockResult());
}

TEST_F(LockTest, DotFileVariant) {
  zorbel3_vfs* vfs = ostest::unixVfs("unix-dotfile");
  std::string lockDir = path_ + ".lock";
  OsFile first(vfs);
  OsFile second(vfs);
  ASSERT_EQ(ZORBEL_OK, first.open(path_, kMainDbFlags));
  ASSERT_EQ(ZORBEL_OK, second.open(path_, kMainDbFlags));
  int reserved = -1;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsCheckReservedLock(second.get(), &reserved));
  EXPECT_EQ(0, reserved);
  ASSERT_EQ(ZORBEL_OK, zorbel3OsLock(first.get(), kShared));
  EXPECT_EQ(0, access(lockDir.c_str(), F_OK));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsLock(first.get(), kExclusive));
  EXPECT_EQ(kExclusive, first.lockState());
  EXPECT_EQ(ZORBEL_BUSY, zorbel3OsLock(second.get(), kShared));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsCheckReservedLock(second.get(), &reserved));
  EXPECT_EQ(1, reserved);
  {
    LockHolder other(path_, kShared, "unix-dotfile");
    EXPECT_EQ(ZORBEL_BUSY, other.lockResult());
  }
  ASSERT_EQ(ZORBEL_OK, zorbel3OsUnlock(first.get(), kShared));
  EXPECT_EQ(0, access(lockDir.c_str(), F_OK));  // still held at SHARED
  ASSERT_EQ(ZORBEL_OK, zorbel3OsUnlock(first.get(), kNone));
  EXPECT_NE(0, access(lockDir.c_str(), F_OK));
  // A directory removed behind our back is not an error.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsLock(second.get(), kShared));
  ASSERT_EQ(0, rmdir(lockDir.c_str()));
  EXPECT_EQ(ZORBEL_OK, zorbel3OsUnlock(second.get(), kNone));
  // Closing while locked removes the directory.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsLock(first.get(), kShared));
  first.close();
  EXPECT_NE(0, access(lockDir.c_str(), F_OK));
}

TEST_F(LockTest, NoLockVariantAndNonDatabaseFiles) {
  OsFile first(ostest::unixVfs("unix-none"));
  OsFile second(ostest::unixVfs("unix-none"));
  ASSERT_EQ(ZORBEL_OK, first.open(path_, kMainDbFlags));
  ASSERT_EQ(ZORBEL_OK, second.open(path_, kMainDbFlags));
  EXPECT_EQ(ZORBEL_OK, zorbel3OsLock(first.get(), kShared));
  EXPECT_EQ(ZORBEL_OK, zorbel3OsLock(first.get(), kExclusive));
  EXPECT_EQ(ZORBEL_OK, zorbel3OsLock(second.get(), kShared));
  EXPECT_EQ(ZORBEL_OK, zorbel3OsLock(second.get(), kExclusive));
  int reserved = -1;
  EXPECT_EQ(ZORBEL_OK, zorbel3OsCheckReservedLock(second.get(), &reserved));
  EXPECT_EQ(0, reserved);
  // A journal opened through "unix" does not lock either.
  OsFile journal;
  ASSERT_EQ(ZORBEL_OK, journal.open(path_ + "-journal", ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE |
                                                            ZORBEL_OPEN_MAIN_JOURNAL));
  EXPECT_EQ(ZORBEL_OK, zorbel3OsLock(journal.get(), kExclusive));
  {
    LockHolder other(path_, kExclusive);
    EXPECT_EQ(ZORBEL_OK, other.lockResult());
  }
}

int openDescriptorCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) count++;
    closedir(dir);
  }
  return count;
}

TEST_F(LockTest, RandomOperationsKeepTheLockInvariants) {
  // Seeded random lock, unlock, close and reopen steps over three connections
  // of one process. After every step: at most one connection above SHARED, an
  // EXCLUSIVE holder is alone, and the reserved check agrees. At the end no
  // descriptor is left open and another process can take EXCLUSIVE.
  int descriptorsBefore = openDescriptorCount();
  for (unsigned seed = 1; seed <= 8; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    OsFile files[3];
    for (OsFile& file : files) ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
    for (int step = 0; step < 300; step++) {
      OsFile& file = files[random() % 3];
      int choice = static_cast<int>(random() % 10);
      if (!file.isOpen()) {
        ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
      } else if (choice < 5) {
        static const int kTargets[] = {kShared, kReserved, kExclusive};
        int target = kTargets[random() % 3];
        int rc = target > kShared && file.lockState() == kNone ? file.lockTo(target)
                                                               : zorbel3OsLock(file.get(), target);
        ASSERT_TRUE(rc == ZORBEL_OK || rc == ZORBEL_BUSY) << rc;
      } else if (choice < 9) {
        ASSERT_EQ(ZORBEL_OK, zorbel3OsUnlock(file.get(), random() % 2 ? kShared : kNone));
      } else {
        file.close();
      }
      int writers = 0;
      int exclusive = -1;
      int holders = 0;
      for (int i = 0; i < 3; i++) {
        if (!files[i].isOpen()) continue;
        int level = files[i].lockState();
        if (level > kShared) writers++;
        if (level == kExclusive) exclusive = i;
        if (level > kNone) holders++;
      }
      ASSERT_LE(writers, 1);
      if (exclusive >= 0) {
        ASSERT_EQ(1, holders);
      }
      for (OsFile& probe : files) {
        if (!probe.isOpen()) continue;
        int reserved = -1;
        ASSERT_EQ(ZORBEL_OK, zorbel3OsCheckReservedLock(probe.get(), &reserved));
        ASSERT_EQ(writers > 0 ? 1 : 0, reserved);
      }
    }
    for (OsFile& file : files) file.close();
    LockHolder other(path_, kExclusive);
    EXPECT_EQ(ZORBEL_OK, other.lockResult());
  }
  EXPECT_EQ(descriptorsBefore, openDescriptorCount());
}

}  // namespace
