// The Unix VFS's replaceable system-call table and the three VFS slots that
// list, read and replace its entries.
//
// Every OS call of the Unix VFS goes through the current function of an entry
// here, so a test (or an application) can swap any of them at run time: the
// first time an entry is replaced its current function is saved as its
// default, and a null replacement, or a reset of the whole table, puts the
// default back. The entries with no function (positioned reads and writes,
// fallocate) exist only so that their names can be listed and set.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "zorbel3/os/os_unix_int.h"

namespace zorbel {
namespace {

// open() is variadic; the table holds a fixed three-argument form.
int posixOpen(const char* path, int flags, int mode) { return ::open(path, flags, mode); }

int unixGetpagesize() { return static_cast<int>(::sysconf(_SC_PAGESIZE)); }

template <typename Fn>
constexpr zorbel3_syscall_ptr entry(Fn function) {
  return reinterpret_cast<zorbel3_syscall_ptr>(function);
}

}  // namespace

UnixSyscall aSyscall[kSyscallCount] = {
    {"open", entry(&posixOpen), nullptr, false},
    {"close", entry(&::close), nullptr, false},
    {"access", entry(&::access), nullptr, false},
    {"getcwd", entry(&::getcwd), nullptr, false},
    {"stat", entry(static_cast<int (*)(const char*, struct stat*)>(&::stat)), nullptr, false},
    {"fstat", entry(static_cast<int (*)(int, struct stat*)>(&::fstat)), nullptr, false},
    {"ftruncate", entry(&::ftruncate), nullptr, false},
    {"fcntl", entry(&::fcntl), nullptr, false},
    {"read", entry(&::read), nullptr, false},
    {"pread", nullptr, nullptr, false},
    {"pread64", nullptr, nullptr, false},
    {"write", entry(&::write), nullptr, false},
    {"pwrite", nullptr, nullptr, false},
    {"pwrite64", nullptr, nullptr, false},
    {"fchmod", entry(&::fchmod), nullptr, false},
    {"fallocate", nullptr, nullptr, false},
    {"unlink", entry(&::unlink), nullptr, false},
    {"openDirectory", entry(&openDirectory), nullptr, false},
    {"mkdir", entry(&::mkdir), nullptr, false},
    {"rmdir", entry(&::rmdir), nullptr, false},
    {"fchown", entry(&::fchown), nullptr, false},
    {"geteuid", entry(&::geteuid), nullptr, false},
    {"mmap", entry(&::mmap), nullptr, false},
    {"munmap", entry(&::munmap), nullptr, false},
    {"mremap", entry(&::mremap), nullptr, false},
    {"getpagesize", entry(&unixGetpagesize), nullptr, false},
    {"readlink", entry(&::readlink), nullptr, false},
    {"lstat", entry(static_cast<int (*)(const char*, struct stat*)>(&::lstat)), nullptr, false},
};

int unixSetSystemCall(zorbel3_vfs* /*vfs*/, const char* name, zorbel3_syscall_ptr function) {
  if (name == nullptr) {
    // Reset: every entry that was ever replaced gets its default back.
    for (UnixSyscall& call : aSyscall) {
      if (call.isSaved) call.current = call.saved;
    }
    return ZORBEL_OK;
  }
  for (UnixSyscall& call : aSyscall) {
    if (std::strcmp(name, call.name) != 0) continue;
    if (!call.isSaved) {
      call.saved = call.current;
      call.isSaved = true;
    }
    call.current = function != nullptr ? function : call.saved;
    return ZORBEL_OK;
  }
  return ZORBEL_NOTFOUND;
}

zorbel3_syscall_ptr unixGetSystemCall(zorbel3_vfs* /*vfs*/, const char* name) {
  if (name == nullptr) return nullptr;
  for (const UnixSyscall& call : aSyscall) {
    if (std::strcmp(name, call.name) == 0) return call.current;
  }
  return nullptr;
}

const char* unixNextSystemCall(zorbel3_vfs* /*vfs*/, const char* name) {
  int next = 0;
  if (name != nullptr) {
    next = -1;
    for (int i = 0; i < kSyscallCount; i++) {
      if (std::strcmp(name, aSyscall[i].name) == 0) {
        next = i + 1;
        break;
      }
    }
    if (next < 0) return nullptr;
  }
  for (int i = next; i < kSyscallCount; i++) {
    if (aSyscall[i].current != nullptr) return aSyscall[i].name;
  }
  return nullptr;
}

}  // namespace zorbel
