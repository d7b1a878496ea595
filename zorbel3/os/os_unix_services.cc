// System services of the Unix VFS that are not files: the dynamic loader,
// randomness, sleep, the clocks and the last error number.
#include <dlfcn.h>
#include <errno.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "zorbel3/os/os_unix_int.h"

namespace zorbel {

void* unixDlOpen(zorbel3_vfs* /*vfs*/, const char* path) {
  return ::dlopen(path, RTLD_NOW | RTLD_GLOBAL);
}

void unixDlError(zorbel3_vfs* /*vfs*/, int bufferSize, char* buffer) {
  // dlerror's text is process-wide and cleared by the next loader call.
  MutexGuard guard(unixMutex());
  const char* message = ::dlerror();
  if (message != nullptr && bufferSize > 0) zorbel3_snprintf(bufferSize, buffer, "%s", message);
}

void (*unixDlSym(zorbel3_vfs* /*vfs*/, void* library, const char* symbol))(void) {
  return reinterpret_cast<void (*)(void)>(::dlsym(library, symbol));
}

void unixDlClose(zorbel3_vfs* /*vfs*/, void* library) { ::dlclose(library); }

int unixRandomness(zorbel3_vfs* /*vfs*/, int count, char* buffer) {
  if (count <= 0) return 0;
  std::memset(buffer, 0, static_cast<size_t>(count));
  randomnessPid = ::getpid();
  int fd = robustOpen("/dev/urandom", O_RDONLY, 0);
  if (fd < 0) {
    // No device: the time and the process id are better than nothing. They
    // are cut to the buffer rather than written past it.
    time_t now = ::time(nullptr);
    int32_t pid = static_cast<int32_t>(randomnessPid);
    unsigned char seed[sizeof(now) + sizeof(pid)];
    std::memcpy(seed, &now, sizeof(now));
    std::memcpy(seed + sizeof(now), &pid, sizeof(pid));
    int produced = count < static_cast<int>(sizeof(seed)) ? count : static_cast<int>(sizeof(seed));
    std::memcpy(buffer, seed, static_cast<size_t>(produced));
    return produced;
  }
  int total = 0;
  while (total < count) {
    ssize_t got = osRead(fd, buffer + total, static_cast<size_t>(count - total));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<int>(got);
  }
  robustClose(nullptr, fd, __LINE__);
  return count;
}

int unixSleep(zorbel3_vfs* /*vfs*/, int microseconds) {
  if (microseconds < 0) microseconds = 0;
  int64_t seconds = (int64_t{microseconds} + 999999) / 1000000;
  ::sleep(static_cast<unsigned>(seconds));
  int64_t slept = seconds * 1000000;
  return slept > INT_MAX ? INT_MAX : static_cast<int>(slept);
}

int unixCurrentTimeInt64(zorbel3_vfs* /*vfs*/, zorbel3_int64* milliseconds) {
  // Milliseconds from the Julian epoch (noon, 24 November 4714 BC) to 1970.
  constexpr int64_t kUnixEpochMs = 210866760000000LL;
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  *milliseconds = kUnixEpochMs + int64_t{now.tv_sec} * 1000 + now.tv_usec / 1000;
  return ZORBEL_OK;
}

int unixCurrentTime(zorbel3_vfs* vfs, double* julianDay) {
  zorbel3_int64 milliseconds = 0;
  int rc = unixCurrentTimeInt64(vfs, &milliseconds);
  *julianDay = static_cast<double>(milliseconds) / 86400000.0;
  return rc;
}

int unixGetLastError(zorbel3_vfs* /*vfs*/, int /*bufferSize*/, char* /*buffer*/) { return errno; }

}  // namespace zorbel
