// Shared memory and memory mapping of the Unix VFS: segments shared by the
// connections of one process, the "-shm" file reset by its first opener and
// left alone while another process holds it, read-only shared memory, mapping
// regions with and without extension, the eight lock slots between
// connections and between processes (the other one a forked child), the heap
// segment of "unix-excl", the failures of every step, and memory-mapped page
// fetches under the map limit.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "test/unit/os/os_test_util.h"
#include "zorbel3/os/os_unix_int.h"

namespace {

using ostest::kMainDbFlags;
using ostest::OsFile;
using ostest::SyscallOverride;
using ostest::TempDir;

constexpr int kRegion = 32768;
constexpr int kLock = ZORBEL_SHM_LOCK;
constexpr int kUnlock = ZORBEL_SHM_UNLOCK;
constexpr int kShared = ZORBEL_SHM_SHARED;
constexpr int kExcl = ZORBEL_SHM_EXCLUSIVE;

// Another process, forked to run `body`; the two sides exchange single bytes.
class Process {
 public:
  explicit Process(const std::function<void(Process&)>& body) {
    int toChild[2];
    int toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild[1]);
      close(toParent[0]);
      in_ = toChild[0];
      out_ = toParent[1];
      // The parent's inode records and segments describe the parent's locks
      // and mappings, which a child does not inherit: start from none.
      zorbel::inodeList = nullptr;
      body(*this);
      _exit(0);
    }
    close(toChild[0]);
    close(toParent[1]);
    in_ = toParent[0];
    out_ = toChild[1];
  }
  ~Process() { finish(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void say(char c) {
    if (write(out_, &c, 1) != 1) _exit(2);
  }
  char await() {
    char c = 0;
    return read(in_, &c, 1) == 1 ? c : '\0';
  }
  int finish() {
    if (pid_ <= 0) return -1;
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(in_);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

std::string uriName(const std::string& path, const std::string& key, const std::string& value) {
  std::string name = path;
  name.push_back('\0');
  name += key;
  name.push_back('\0');
  name += value;
  name.push_back('\0');
  name.push_back('\0');
  return name;
}

int64_t fileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

int countedOpens = 0;
int countingOpen(const char* path, int flags, int mode) {
  countedOpens++;
  return open(path, flags, mode);
}

int countedFcntls = 0;
int countingFcntl(int fd, int op, struct flock* lock) {
  countedFcntls++;
  return fcntl(fd, op, lock);
}

int failingFstat(int, struct stat*) {
  errno = EIO;
  return -1;
}
int failingOpen(const char*, int, int) {
  errno = EACCES;
  return -1;
}
void* failingMmap(void*, size_t, int, int, int, off_t) {
  errno = ENOMEM;
  return MAP_FAILED;
}
int failingFtruncate(int, off_t) {
  errno = EIO;
  return -1;
}

class ShmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("wal.db");
    shm_ = path_ + "-shm";
    ostest::writeFile(path_, std::string(4096, 'd'));
  }
  static int map(OsFile& file, int region, int extend, void volatile** pointer) {
    return zorbel3OsShmMap(file.get(), region, kRegion, extend, pointer);
  }
  static int lock(OsFile& file, int slot, int count, int flags) {
    return zorbel3OsShmLock(file.get(), slot, count, flags);
  }

  TempDir dir_;
  std::string path_;
  std::string shm_;
};

TEST_F(ShmTest, ConnectionsOfOneProcessShareOneSegment) {
  OsFile first;
  OsFile second;
  ASSERT_EQ(ZORBEL_OK, first.open(path_, kMainDbFlags));
  ASSERT_EQ(ZORBEL_OK, second.open(path_, kMainDbFlags));
  void volatile* a = nullptr;
  ASSERT_EQ(ZORBEL_OK, map(first, 0, 1, &a));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(kRegion, fileSize(shm_));
  void volatile* b = nullptr;
  {
    // The second attach finds the segment: no open and no liveness lock.
    SyscallOverride opens("open", &countingOpen);
    SyscallOverride fcntls("fcntl", &countingFcntl);
    countedOpens = 0;
    countedFcntls = 0;
    ASSERT_EQ(ZORBEL_OK, map(second, 0, 1, &b));
    EXPECT_EQ(0, countedOpens);
    EXPECT_EQ(0, countedFcntls);
  }
  EXPECT_EQ(a, b);
  static_cast<volatile char*>(a)[200] = 42;
  EXPECT_EQ(42, static_cast<volatile char*>(b)[200]);
  // Regions only grow; a later region of one is visible to the other.
  void volatile* next = nullptr;
  ASSERT_EQ(ZORBEL_OK, map(second, 2, 1, &next));
  EXPECT_EQ(3 * kRegion, fileSize(shm_));
  void volatile* seen = nullptr;
  ASSERT_EQ(ZORBEL_OK, map(first, 2, 0, &seen));
  EXPECT_EQ(next, seen);
  // The last detach with deletion removes the file; the first leaves it.
  EXPECT_EQ(ZORBEL_OK, zorbel3OsShmUnmap(first.get(), 1));
  EXPECT_EQ(3 * kRegion, fileSize(shm_));
  EXPECT_EQ(ZORBEL_OK, zorbel3OsShmUnmap(second.get(), 1));
  EXPECT_EQ(-1, fileSize(shm_));
}

TEST_F(ShmTest, LeftOverFileIsResetOnlyByItsFirstOpener) {
  const std::string leftOver(2 * kRegion, 'x');
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ostest::writeFile(shm_, leftOver);
    // The first process to open the file finds nobody else and empties it;
    // then it writes a mark.
    Process first([&](Process& self) {
      OsFile file;
      void volatile* region = nullptr;
      bool ok = file.open(path_, kMainDbFlags) == ZORBEL_OK &&
                map(file, 0, 0, &region) == ZORBEL_OK && region == nullptr && fileSize(shm_) == 0 &&
                map(file, 0, 1, &region) == ZORBEL_OK && region != nullptr &&
                static_cast<volatile char*>(region)[7] == 0;
      if (ok) static_cast<volatile char*>(region)[7] = 'm';
      self.say(ok ? 'y' : 'n');
      self.await();
    });
    ASSERT_EQ('y', first.await());
    // A process opening it meanwhile finds the liveness byte held and leaves
    // the content alone.
    OsFile file;
    ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
    void volatile* region = nullptr;
    ASSERT_EQ(ZORBEL_OK, map(file, 0, 0, &region));
    ASSERT_NE(nullptr, region);
    EXPECT_EQ('m', static_cast<volatile char*>(region)[7]);
    EXPECT_EQ(kRegion, fileSize(shm_));
    ASSERT_EQ(ZORBEL_OK, zorbel3OsShmUnmap(file.get(), 0));
    first.say('q');
    EXPECT_EQ(0, first.finish());
  }
}

TEST_F(ShmTest, MappingWithoutExtension) {
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  void volatile* region = nullptr;
  ASSERT_EQ(ZORBEL_OK, map(file, 1, 1, &region));  // two regions
  ASSERT_NE(nullptr, region);
  // Region 3 of a file of two regions, without extension: no pointer, no error.
  ASSERT_EQ(ZORBEL_OK, map(file, 3, 0, &region));
  EXPECT_EQ(nullptr, region);
  EXPECT_EQ(2 * kRegion, fileSize(shm_));
  ASSERT_EQ(ZORBEL_OK, map(file, 0, 0, &region));
  EXPECT_NE(nullptr, region);
}

TEST_F(ShmTest, ReadOnlySharedMemory) {
  Process writer([&](Process& self) {
    OsFile file;
    void volatile* region = nullptr;
    bool ok = file.open(path_, kMainDbFlags) == ZORBEL_OK && map(file, 0, 1, &region) == ZORBEL_OK;
    if (ok) static_cast<volatile char*>(region)[10] = 'w';
    self.say(ok ? 'y' : 'n');
    self.await();
  });
  ASSERT_EQ('y', writer.await());
  OsFile file;
  ASSERT_EQ(ZORBEL_OK,
            file.open(uriName(path_, "readonly_shm", "1"), kMainDbFlags | ZORBEL_OPEN_URI));
  for (int round = 0; round < 2; round++) {
    void volatile* region = nullptr;
    ASSERT_EQ(ZORBEL_READONLY, map(file, 0, 0, &region));
    ASSERT_NE(nullptr, region);
    EXPECT_EQ('w', static_cast<volatile char*>(region)[10]);
  }
  ASSERT_EQ(ZORBEL_OK, zorbel3OsShmUnmap(file.get(), 0));
  writer.say('q');
  EXPECT_EQ(0, writer.finish());
}

TEST_F(ShmTest, SlotsBetweenConnectionsOfOneProcess) {
  OsFile a;
  OsFile b;
  ASSERT_EQ(ZORBEL_OK, a.open(path_, kMainDbFlags));
  ASSERT_EQ(ZORBEL_OK, b.open(path_, kMainDbFlags));
  void volatile* region = nullptr;
  ASSERT_EQ(ZORBEL_OK, map(a, 0, 1, &region));
  ASSERT_EQ(ZORBEL_OK, map(b, 0, 1, &region));
  // A slot held shared cannot be upgraded, not even by its only holder.
  ASSERT_EQ(ZORBEL_OK, lock(a, 3, 1, kLock | kShared));
  EXPECT_EQ(ZORBEL_BUSY, lock(a, 3, 1, kLock | kExcl));
  // Shared holds combine; exclusive excludes both kinds.
  EXPECT_EQ(ZORBEL_OK, lock(b, 3, 1, kLock | kShared));
  EXPECT_EQ(ZORBEL_BUSY, lock(b, 2, 2, kLock | kExcl));
  EXPECT_EQ(ZORBEL_OK, lock(b, 4, 4, kLock | kExcl));
  EXPECT_EQ(ZORBEL_BUSY, lock(a, 7, 1, kLock | kShared));
  EXPECT_EQ(ZORBEL_OK, lock(b, 4, 4, kUnlock | kExcl));
  EXPECT_EQ(ZORBEL_OK, lock(a, 7, 1, kLock | kShared));
  // Unlocking a slot another connection still holds shared clears only the
  // caller's hold: the process keeps its POSIX read lock on the slot.
  EXPECT_EQ(ZORBEL_OK, lock(a, 3, 1, kUnlock | kShared));
  {
    Process other([&](Process& self) {
      OsFile file;
      void volatile* mapped = nullptr;
      bool ok =
          file.open(path_, kMainDbFlags) == ZORBEL_OK && map(file, 0, 0, &mapped) == ZORBEL_OK;
      self.say(ok && lock(file, 3, 1, kLock | kExcl) == ZORBEL_BUSY ? 'y' : 'n');
    });
    EXPECT_EQ('y', other.await());
  }
  EXPECT_EQ(ZORBEL_OK, lock(b, 3, 1, kUnlock | kShared));
  EXPECT_EQ(ZORBEL_OK, lock(a, 3, 1, kLock | kExcl));
  // Slots outside the eight are refused.
  EXPECT_EQ(ZORBEL_MISUSE, lock(a, 6, 3, kLock | kShared));
}

TEST_F(ShmTest, SlotsBetweenProcesses) {
  Process holder([&](Process& self) {
    OsFile file;
    void volatile* region = nullptr;
    bool ok = file.open(path_, kMainDbFlags) == ZORBEL_OK &&
              map(file, 0, 1, &region) == ZORBEL_OK &&
              lock(file, 0, 1, kLock | kExcl) == ZORBEL_OK &&
              lock(file, 3, 1, kLock | kShared) == ZORBEL_OK;
    self.say(ok ? 'y' : 'n');
    self.await();
    ok = lock(file, 0, 1, kUnlock | kExcl) == ZORBEL_OK;
    self.say(ok ? 'y' : 'n');
    self.await();
  });
  ASSERT_EQ('y', holder.await());
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  void volatile* region = nullptr;
  ASSERT_EQ(ZORBEL_OK, map(file, 0, 0, &region));
  EXPECT_EQ(ZORBEL_BUSY, lock(file, 0, 1, kLock | kShared));
  EXPECT_EQ(ZORBEL_BUSY, lock(file, 0, 1, kLock | kExcl));
  EXPECT_EQ(ZORBEL_OK, lock(file, 3, 1, kLock | kShared));
  EXPECT_EQ(ZORBEL_OK, lock(file, 3, 1, kUnlock | kShared));
  EXPECT_EQ(ZORBEL_BUSY, lock(file, 3, 1, kLock | kExcl));
  EXPECT_EQ(ZORBEL_OK, lock(file, 1, 2, kLock | kExcl));
  holder.say('u');
  ASSERT_EQ('y', holder.await());
  EXPECT_EQ(ZORBEL_OK, lock(file, 0, 1, kLock | kExcl));
  holder.say('q');
  EXPECT_EQ(0, holder.finish());
}

TEST_F(ShmTest, ExclusiveVariantKeepsTheSegmentInHeapMemory) {
  OsFile file(ostest::unixVfs("unix-excl"));
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  ASSERT_EQ(ZORBEL_OK, file.lockTo(ZORBEL_LOCK_SHARED));
  void volatile* region = nullptr;
  ASSERT_EQ(ZORBEL_OK, map(file, 1, 0, &region));
  ASSERT_NE(nullptr, region);
  static_cast<volatile char*>(region)[kRegion - 1] = 1;
  EXPECT_EQ(-1, fileSize(shm_));
  EXPECT_EQ(ZORBEL_OK, lock(file, 0, 8, kLock | kExcl));
  EXPECT_EQ(ZORBEL_OK, zorbel3OsShmUnmap(file.get(), 1));
  EXPECT_EQ(-1, fileSize(shm_));
}

TEST_F(ShmTest, FailuresLeaveNothingAttached) {
  struct Case {
    const char* name;
    const char* syscall;
    zorbel3_syscall_ptr replacement;
    int expected;
  };
  const Case cases[] = {
      {"database fstat", "fstat", reinterpret_cast<zorbel3_syscall_ptr>(&failingFstat),
       ZORBEL_IOERR_FSTAT},
      {"-shm open", "open", reinterpret_cast<zorbel3_syscall_ptr>(&failingOpen), ZORBEL_CANTOPEN},
      {"-shm truncation", "ftruncate", reinterpret_cast<zorbel3_syscall_ptr>(&failingFtruncate),
       ZORBEL_IOERR_SHMOPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OsFile file;
    ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
    void volatile* region = nullptr;
    {
      SyscallOverride failing(c.syscall, c.replacement);
      EXPECT_EQ(c.expected, map(file, 0, 1, &region));
    }
    EXPECT_EQ(nullptr, region);
    // Nothing was left attached: the next attempt starts afresh and works.
    ASSERT_EQ(ZORBEL_OK, map(file, 0, 1, &region));
    EXPECT_NE(nullptr, region);
    EXPECT_EQ(ZORBEL_OK, zorbel3OsShmUnmap(file.get(), 1));
  }
  // Failures of a mapped segment keep what was mapped.
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  void volatile* first = nullptr;
  ASSERT_EQ(ZORBEL_OK, map(file, 0, 1, &first));
  void volatile* region = nullptr;
  {
    SyscallOverride failing("fstat", &failingFstat);
    EXPECT_EQ(ZORBEL_IOERR_SHMSIZE, map(file, 1, 1, &region));
  }
  {
    SyscallOverride failing("mmap", &failingMmap);
    EXPECT_EQ(ZORBEL_IOERR_SHMMAP, map(file, 1, 1, &region));
  }
  EXPECT_EQ(nullptr, region);
  ASSERT_EQ(ZORBEL_OK, map(file, 0, 0, &region));
  EXPECT_EQ(first, region);
  ASSERT_EQ(ZORBEL_OK, map(file, 1, 1, &region));
  EXPECT_NE(nullptr, region);
}

// ---------------------------------------------------------------------------
// Memory-mapped reads.

zorbel3_int64 setMapLimit(OsFile& file, zorbel3_int64 limit) {
  zorbel3_int64 value = limit;
  EXPECT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_MMAP_SIZE, &value));
  return value;
}

TEST_F(ShmTest, FetchedPagesComeFromTheMapUpToItsLimit) {
  std::string content(8 * 4096, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i / 4096 + 'a');
  ostest::writeFile(path_, content);
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  void* page = nullptr;
  // A limit of 0 keeps mapping off.
  setMapLimit(file, 0);
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFetch(file.get(), 0, 4096, &page));
  EXPECT_EQ(nullptr, page);
  // A limit below the file size maps that much; pages past it come back null.
  setMapLimit(file, 5 * 4096);
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFetch(file.get(), 4 * 4096, 4096, &page));
  ASSERT_NE(nullptr, page);
  EXPECT_EQ('e', static_cast<char*>(page)[100]);
  void* past = nullptr;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFetch(file.get(), 5 * 4096, 4096, &past));
  EXPECT_EQ(nullptr, past);
  // Writes go to the descriptor and show through the shared mapping.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsWrite(file.get(), "Z", 1, 4 * 4096 + 100));
  EXPECT_EQ('Z', static_cast<char*>(page)[100]);
  // The limit does not change while a page is out.
  EXPECT_EQ(5 * 4096, setMapLimit(file, 2 * 4096));
  EXPECT_EQ(5 * 4096, setMapLimit(file, -1));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsUnfetch(file.get(), 4 * 4096, page));
  // Reads copy what lies in the map and read the rest.
  char buffer[8192];
  ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(file.get(), buffer, 8192, 4 * 4096));
  EXPECT_EQ('Z', buffer[100]);
  EXPECT_EQ('f', buffer[5000]);
  // A larger limit remaps to the whole file.
  setMapLimit(file, 64 * 4096);
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFetch(file.get(), 7 * 4096, 4096, &page));
  ASSERT_NE(nullptr, page);
  EXPECT_EQ('h', static_cast<char*>(page)[0]);
  ASSERT_EQ(ZORBEL_OK, zorbel3OsUnfetch(file.get(), 7 * 4096, page));
  // A size hint beyond the map grows the file and the map.
  zorbel3_int64 hint = 12 * 4096;
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFileControl(file.get(), ZORBEL_FCNTL_SIZE_HINT, &hint));
  EXPECT_EQ(12 * 4096, fileSize(path_));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFetch(file.get(), 11 * 4096, 4096, &page));
  EXPECT_NE(nullptr, page);
  ASSERT_EQ(ZORBEL_OK, zorbel3OsUnfetch(file.get(), 11 * 4096, page));
  // Unfetch with null drops the whole mapping; the next fetch maps again.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsUnfetch(file.get(), 0, nullptr));
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFetch(file.get(), 0, 4096, &page));
  EXPECT_NE(nullptr, page);
  ASSERT_EQ(ZORBEL_OK, zorbel3OsUnfetch(file.get(), 0, page));
}

TEST_F(ShmTest, MapFailureSwitchesMappingOff) {
  OsFile file;
  ASSERT_EQ(ZORBEL_OK, file.open(path_, kMainDbFlags));
  setMapLimit(file, 1 << 20);
  ostest::LogCapture log;
  void* page = nullptr;
  {
    SyscallOverride failing("mmap", &failingMmap);
    ASSERT_EQ(ZORBEL_OK, zorbel3OsFetch(file.get(), 0, 4096, &page));
  }
  EXPECT_EQ(nullptr, page);
  EXPECT_TRUE(log.contains(ZORBEL_OK, "mmap(" + path_ + ") - "));
  EXPECT_EQ(0, setMapLimit(file, -1));
  // Mapping stays off; reads work through the descriptor.
  ASSERT_EQ(ZORBEL_OK, zorbel3OsFetch(file.get(), 0, 4096, &page));
  EXPECT_EQ(nullptr, page);
  char buffer[16];
  ASSERT_EQ(ZORBEL_OK, zorbel3OsRead(file.get(), buffer, 16, 0));
  EXPECT_EQ('d', buffer[0]);
}

}  // namespace
