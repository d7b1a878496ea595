// Temporary file names of the Unix VFS and the choice of their directory.
//
// Candidate directories, in order: the global zorbel3_temp_directory (read at
// every call, since PRAGMA temp_store_directory may change it), the
// environment variables ZORBEL_TMPDIR and TMPDIR (each read once, at the first
// call, and remembered), then /var/tmp, /usr/tmp, /tmp and ".". The first that
// exists, is a directory and grants write and search permission wins.
//
// The global may be replaced, and its old text freed, by another connection
// at any moment. It is read and replaced only under the static VFS1 mutex,
// and the VFS works on a copy taken under it; the stat and access calls that
// judge the copy run after the mutex is released.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zorbel3/core/alloc.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/os/os_unix_int.h"

namespace zorbel {
namespace {

// Entries 0 and 1 are filled from the environment at the first call.
const char* tempDirs[] = {nullptr, nullptr, "/var/tmp", "/usr/tmp", "/tmp", "."};
bool tempDirsRead = false;

bool usableDirectory(const char* path) {
  struct stat info;
  return path != nullptr && osStat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
         osAccess(path, W_OK | X_OK) == 0;
}

// Tries for a free name before giving up.
constexpr int kTempNameTries = 11;

// A copy of `text` from the global allocator, or null when out of memory.
// Not zorbel3_mprintf: it may initialise the library, which takes the master
// mutex, and the VFS1 mutex held by callers is never held with that one.
char* copyText(const char* text) {
  const size_t bytes = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(zorbel3Malloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

}  // namespace

int unixTempFileDir(char** directory) {
  *directory = nullptr;
  char* global = nullptr;
  {
    MutexGuard guard(unixMutex());
    if (!tempDirsRead) {
      tempDirs[0] = std::getenv("ZORBEL_TMPDIR");
      tempDirs[1] = std::getenv("TMPDIR");
      tempDirsRead = true;
    }
    if (zorbel3_temp_directory != nullptr) {
      global = copyText(zorbel3_temp_directory);
      if (global == nullptr) return ZORBEL_NOMEM;
    }
  }
  if (usableDirectory(global)) {
    *directory = global;
    return ZORBEL_OK;
  }
  zorbel3_free(global);
  // The other candidates never change once read.
  for (const char* candidate : tempDirs) {
    if (!usableDirectory(candidate)) continue;
    *directory = copyText(candidate);
    return *directory != nullptr ? ZORBEL_OK : ZORBEL_NOMEM;
  }
  return ZORBEL_OK;
}

int unixGetTempname(int size, char* buffer) {
  if (size < 2) return ZORBEL_ERROR;
  buffer[0] = '\0';
  char* chosen = nullptr;
  if (int rc = unixTempFileDir(&chosen); rc != ZORBEL_OK) return rc;
  const std::unique_ptr<char, Free> directory(chosen);
  if (directory == nullptr) return ZORBEL_IOERR_GETTEMPPATH;
  int draws = 0;
  do {
    uint64_t random = 0;
    zorbel3_randomness(sizeof(random), &random);
    // The name ends in two zero bytes; a second-last byte that is not zero
    // means the name was cut to fit.
    buffer[size - 2] = '\0';
    zorbel3_snprintf(size, buffer, "%s/lebroz_%llx%c", directory.get(),
                     static_cast<unsigned long long>(random), 0);
    if (buffer[size - 2] != '\0' || draws++ >= kTempNameTries) return ZORBEL_ERROR;
  } while (osAccess(buffer, F_OK) == 0);
  return ZORBEL_OK;
}

}  // namespace zorbel

void zorbel3OsSetTempDirectory(char* directory) {
  char* old = nullptr;
  {
    zorbel::MutexGuard guard(zorbel::unixMutex());
    old = zorbel3_temp_directory;
    zorbel3_temp_directory = directory;
  }
  zorbel3_free(old);
}

int zorbel3OsCopyTempDirectory(char** copy) {
  *copy = nullptr;
  zorbel::MutexGuard guard(zorbel::unixMutex());
  if (zorbel3_temp_directory == nullptr) return ZORBEL_OK;
  *copy = zorbel::copyText(zorbel3_temp_directory);
  return *copy != nullptr ? ZORBEL_OK : ZORBEL_NOMEM;
}
