// Temporary file names of the Unix VFS and the choice of their directory.
//
// Candidate directories, in order: the global zorbel3_temp_directory (read at
// every call, since PRAGMA temp_store_directory may change it), the
// environment variables ZORBEL_TMPDIR and TMPDIR (each read once, at the first
// call, and remembered), then /var/tmp, /usr/tmp, /tmp and ".". The first that
// exists, is a directory and grants write and search permission wins.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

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

}  // namespace

const char* unixTempFileDir() {
  {
    MutexGuard guard(unixMutex());
    if (!tempDirsRead) {
      tempDirs[0] = std::getenv("ZORBEL_TMPDIR");
      tempDirs[1] = std::getenv("TMPDIR");
      tempDirsRead = true;
    }
  }
  if (usableDirectory(zorbel3_temp_directory)) return zorbel3_temp_directory;
  for (const char* candidate : tempDirs) {
    if (usableDirectory(candidate)) return candidate;
  }
  return nullptr;
}

int unixGetTempname(int size, char* buffer) {
  if (size < 2) return ZORBEL_ERROR;
  buffer[0] = '\0';
  const char* directory = unixTempFileDir();
  if (directory == nullptr) return ZORBEL_IOERR_GETTEMPPATH;
  int draws = 0;
  do {
    uint64_t random = 0;
    zorbel3_randomness(sizeof(random), &random);
    // The name ends in two zero bytes; a second-last byte that is not zero
    // means the name was cut to fit.
    buffer[size - 2] = '\0';
    zorbel3_snprintf(size, buffer, "%s/lebroz_%llx%c", directory,
                     static_cast<unsigned long long>(random), 0);
    if (buffer[size - 2] != '\0' || draws++ >= kTempNameTries) return ZORBEL_ERROR;
  } while (osAccess(buffer, F_OK) == 0);
  return ZORBEL_OK;
}

}  // namespace zorbel
