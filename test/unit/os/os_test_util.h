// Helpers shared by the OS-layer tests: a temporary directory removed with
// everything in it, system-call overrides restored at scope end, a captured
// error log, an allocator that fails its Nth allocation, and opening files
// through the Unix VFS.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zorbel3/core/assert.h"
#include "zorbel3/core/global.h"
#include "zorbel3/os/os.h"
#include "zorbel3/zorbel3.h"

namespace ostest {

// A fresh directory (mkdtemp under TMPDIR or /tmp), removed recursively at the end.
class TempDir {
 public:
  // An empty TMPDIR counts as unset. If mkdtemp fails, path_ stays empty, which is why tests check
  // path() before doing anything else.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zorbel_os_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer. The copied range
    // has no terminator, hence the NUL added after it.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    char* made = mkdtemp(buffer.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    if (!path_.empty()) removeTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Only joins the names and creates nothing. With an empty path_ the result would lie in the root
  // directory, as "/name".
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Works depth first and ignores errors. lstat does not follow links, so a link to a directory is
  // unlinked itself and its target is left alone.
  static void removeTree(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
      // A test may have taken permissions away. Listing a directory and removing its entries need
      // read, write and search rights.
      chmod(path.c_str(), 0700);
      if (DIR* dir = opendir(path.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
          std::string name = entry->d_name;
          // Following these two entries would recurse into the same directory and its parent.
          if (name == "." || name == "..") continue;
          removeTree(path + "/" + name);
        }
        closedir(dir);
      }
      // rmdir only removes an empty directory, so it has to come after the loop.
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }

 private:
  std::string path_;
};

inline zorbel3_vfs* unixVfs(const char* name = "unix") { return zorbel3_vfs_find(name); }

// Replaces system call `name` of the Unix VFS for the scope's lifetime.
class SyscallOverride {
 public:
  // Accepts any function pointer, and the cast below hides its type. The function must therefore
  // have exactly the signature of the call it replaces.
  template <typename Fn>
  SyscallOverride(const char* name, Fn function) : name_(name) {
    zorbel3_vfs* vfs = unixVfs();
    EXPECT_EQ(ZORBEL_OK,
              vfs->xSetSystemCall(vfs, name, reinterpret_cast<zorbel3_syscall_ptr>(function)));
  }
  ~SyscallOverride() {
    zorbel3_vfs* vfs = unixVfs();
    // Null puts the default call back. The previous function is not remembered, so keep one
    // override per name at a time.
    vfs->xSetSystemCall(vfs, name_, nullptr);
  }
  SyscallOverride(const SyscallOverride&) = delete;
  SyscallOverride& operator=(const SyscallOverride&) = delete;

 private:
  // Holds the caller's pointer, not a copy, so the name must outlive this object. A string literal
  // does.
  const char* name_;
};

// Collects every message of the error log while alive.
class LogCapture {
 public:
  // Swaps the process-wide log callback and passes this object as its argument, so the object must
  // stay at one address. Nested captures must end in reverse order for the saved values to be
  // right.
  LogCapture() {
    savedCallback_ = zorbel3Config.logCallback;
    savedArg_ = zorbel3Config.logArg;
    zorbel3Config.logCallback = &LogCapture::record;
    zorbel3Config.logArg = this;
  }
  ~LogCapture() {
    zorbel3Config.logCallback = savedCallback_;
    zorbel3Config.logArg = savedArg_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Entry {
    int code;
    std::string message;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  // The code must match exactly, the text may be any part of the message.
  bool contains(int code, const std::string& text) const {
    for (const Entry& entry : entries_) {
      if (entry.code == code && entry.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void record(void* arg, int code, const char* message) {
    // Copies the text, so entries do not depend on the message buffer after the callback returns.
    // A null message is stored as empty.
    static_cast<LogCapture*>(arg)->entries_.push_back({code, message != nullptr ? message : ""});
  }
  zorbel::LogCallback savedCallback_;
  void* savedArg_;
  std::vector<Entry> entries_;
};

// Makes the engine allocator fail its Nth allocation from now on (N = 1 is the
// next one), and every later one when `sticky`. Counts allocations meanwhile.
class FailingAllocator {
 public:
  // Saves the whole table but replaces only malloc and realloc, so blocks are still freed by the
  // original functions. The original goes into state() first because the replacements forward to
  // it.
  explicit FailingAllocator(int failAt, bool sticky = false) {
    saved_ = zorbel3Config.allocator;
    state().failAt = failAt;
    state().sticky = sticky;
    state().calls = 0;
    state().original = saved_;
    zorbel3Config.allocator.xMalloc = &FailingAllocator::failingMalloc;
    zorbel3Config.allocator.xRealloc = &FailingAllocator::failingRealloc;
  }
  ~FailingAllocator() { zorbel3Config.allocator = saved_; }
  FailingAllocator(const FailingAllocator&) = delete;
  FailingAllocator& operator=(const FailingAllocator&) = delete;

  static int calls() { return state().calls; }
  // With failAt 0 nothing fails and calls are merely counted. The state is static, so both queries
  // still work after the object is gone.
  static bool failed() { return state().calls >= state().failAt && state().failAt > 0; }

 private:
  struct State {
    int failAt = 0;
    bool sticky = false;
    int calls = 0;
    zorbel3_mem_methods original{};
  };
  // The allocator functions get no object argument, so they share this one state. Only one
  // FailingAllocator can be in use at a time.
  static State& state() {
    static State instance;
    return instance;
  }
  static bool shouldFail() {
    State& s = state();
    s.calls++;
    // With failAt 2, call 1 succeeds and call 2 fails. Call 3 succeeds again unless sticky is set.
    return s.failAt > 0 && (s.calls == s.failAt || (s.sticky && s.calls > s.failAt));
  }
  static void* failingMalloc(int size) {
    if (shouldFail()) return nullptr;
    return state().original.xMalloc(size);
  }
  static void* failingRealloc(void* block, int size) {
    // The original realloc is not called here, so the old block stays valid and still belongs to
    // the caller.
    if (shouldFail()) return nullptr;
    return state().original.xRealloc(block, size);
  }
  zorbel3_mem_methods saved_;
};

// A file record of the Unix VFS, closed (if open) at the end of the scope.
class OsFile {
 public:
  // The record size is known only at run time, so a byte vector holds it. Zero bytes give a null
  // pMethods, which counts as closed, so destroying a file that was never opened does nothing.
  explicit OsFile(zorbel3_vfs* vfs = unixVfs()) : vfs_(vfs), bytes_(vfs->szOsFile + 64, 0) {}
  ~OsFile() { close(); }
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // Closes a file still open from an earlier call, then clears the record so that the VFS gets no
  // leftovers. The caller must keep the name alive while the file is open.
  int open(const char* name, int flags, int* outFlags = nullptr) {
    close();
    std::fill(bytes_.begin(), bytes_.end(), 0);
    return zorbel3OsOpen(vfs_, name, get(), flags, outFlags);
  }
  int open(const std::string& name, int flags, int* outFlags = nullptr) {
    // Keeps a copy, so the name pointer stays valid even when the argument was a temporary.
    name_ = name;
    return open(name_.c_str(), flags, outFlags);
  }
  void close() { zorbel3OsClose(get()); }
  zorbel3_file* get() { return reinterpret_cast<zorbel3_file*>(bytes_.data()); }
  bool isOpen() { return get()->pMethods != nullptr; }
  int lockState() {
    int level = -1;
    EXPECT_EQ(ZORBEL_OK, zorbel3OsFileControl(get(), ZORBEL_FCNTL_LOCKSTATE, &level));
    return level;
  }
  // Steps up from the current level to `level` through SHARED and RESERVED.
  int lockTo(int level) {
    for (int step = ZORBEL_LOCK_SHARED; step <= level; step++) {
      // PENDING is not requested by itself. From SHARED, lockTo(EXCLUSIVE) asks for RESERVED and
      // then EXCLUSIVE.
      if (step == ZORBEL_LOCK_PENDING) continue;
      if (lockState() >= step) continue;
      int rc = zorbel3OsLock(get(), step);
      // Levels gained in earlier steps stay held after a failure.
      if (rc != ZORBEL_OK) return rc;
    }
    return ZORBEL_OK;
  }

 private:
  zorbel3_vfs* vfs_;
  // Must not be resized while the file is open, because get() points into it.
  std::vector<char> bytes_;
  std::string name_;
};

inline constexpr int kMainDbFlags =
    ZORBEL_OPEN_READWRITE | ZORBEL_OPEN_CREATE | ZORBEL_OPEN_MAIN_DB;

// Returns void because ASSERT_NE needs that. A failed assertion leaves only this function, and the
// calling test goes on.
inline void writeFile(const std::string& path, const std::string& bytes) {
  FILE* out = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, out);
  fwrite(bytes.data(), 1, bytes.size(), out);
  fclose(out);
}

// Runs `body` as a process that permissions bind: directly when the test is
// not root, otherwise in a forked child that first gives up root for the ids
// of "nobody" (65534). `dir` is opened to everyone (0755) first so that the
// child can still reach the files in it. `body` returns "" when its checks
// pass, else what failed. Returns that text; *ran is false only when the
// child could not drop its privileges (the caller then skips).
inline std::string runWithoutRoot(const std::string& dir, const std::function<std::string()>& body,
                                  bool* ran) {
  *ran = true;
  if (geteuid() != 0) return body();
  if (chmod(dir.c_str(), 0755) != 0) return "cannot open the test directory to other users";
  int channel[2];
  if (pipe(channel) != 0) return "pipe failed";
  pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(channel[0]);
    constexpr id_t kNobody = 65534;
    std::string verdict;
    int status = 0;
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0 ||
        geteuid() == 0) {
      status = 77;
    } else {
      verdict = body();
      status = verdict.empty() ? 0 : 1;
    }
    if (!verdict.empty()) {
      ssize_t wrote = write(channel[1], verdict.data(), verdict.size());
      static_cast<void>(wrote);
    }
    close(channel[1]);
    _exit(status);
  }
  close(channel[1]);
  std::string verdict;
  char buffer[256];
  ssize_t got;
  while ((got = read(channel[0], buffer, sizeof(buffer))) > 0) {
    verdict.append(buffer, static_cast<size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "lost the child process";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    *ran = false;
    return "";
  }
  if (!WIFEXITED(status)) return "the child process died";
  if (WEXITSTATUS(status) != 0 && verdict.empty()) return "the child process failed";
  return verdict;
}

// A file that cannot be opened gives an empty string, just like an empty file.
inline std::string readFile(const std::string& path) {
  std::string bytes;
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return bytes;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), in)) > 0) bytes.append(buffer, got);
  fclose(in);
  return bytes;
}

}  // namespace ostest
