// Name-level operations of the Unix VFS: deleting a file (with the optional
// directory sync), the access check, making a full path name (following
// symbolic links) and opening the directory that holds a file.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "zorbel3/core/assert.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/os/os_unix_int.h"

namespace zorbel {

int openDirectory(const char* path, int* fd) {
  char directory[kUnixMaxPathname + 1];
  size_t length = std::strlen(path);
  if (length > static_cast<size_t>(kUnixMaxPathname)) length = kUnixMaxPathname;
  std::memcpy(directory, path, length);
  directory[length] = '\0';
  // Cut at the last "/": "a/b" gives "a", "/b" gives "/", "b" gives ".".
  size_t cut = length;
  while (cut > 1 && directory[cut - 1] != '/') cut--;
  if (cut > 1) {
    directory[cut - 1] = '\0';
  } else if (directory[0] == '/') {
    directory[1] = '\0';
  } else {
    directory[0] = '.';
    directory[1] = '\0';
  }
  int dirFd = robustOpen(directory, O_RDONLY, 0);
  *fd = dirFd;
  if (dirFd >= 0) return ZORBEL_OK;
  return unixCantOpen("openDirectory", directory);
}

int unixDelete(zorbel3_vfs* /*vfs*/, const char* name, int syncDir) {
  if (osUnlink(name) == -1) {
    if (errno == ENOENT) return ZORBEL_IOERR_DELETE_NOENT;
    return ZORBEL_UNIX_LOG_ERROR(ZORBEL_IOERR_DELETE, "unlink", name);
  }
  if (syncDir == 0) return ZORBEL_OK;
  int dirFd = -1;
  // A directory that cannot be opened cannot be synced either; the delete
  // itself succeeded.
  if (osOpenDirectory(name, &dirFd) != ZORBEL_OK || dirFd < 0) return ZORBEL_OK;
  int rc = ZORBEL_OK;
  if (::fsync(dirFd) != 0) rc = ZORBEL_UNIX_LOG_ERROR(ZORBEL_IOERR_DIR_FSYNC, "fsync", name);
  robustClose(nullptr, dirFd, __LINE__);
  return rc;
}

int unixAccess(zorbel3_vfs* /*vfs*/, const char* name, int kind, int* result) {
  if (kind == ZORBEL_ACCESS_EXISTS) {
    // An empty file counts as absent: a journal truncated to nothing is no
    // journal.
    struct stat info;
    *result = osStat(name, &info) == 0 && info.st_size > 0;
  } else {
    *result = osAccess(name, R_OK | W_OK) == 0;
  }
  return ZORBEL_OK;
}

namespace {

// Writes `path` made absolute into `out` (size bytes).
int makeAbsolute(const char* path, int size, char* out) {
  size_t length = std::strlen(path);
  if (path[0] == '/') {
    if (length + 1 > static_cast<size_t>(size)) return cantOpenError();
    std::memmove(out, path, length + 1);
    return ZORBEL_OK;
  }
  if (size < 3 || osGetcwd(out, static_cast<size_t>(size - 2)) == nullptr) {
    return unixCantOpen("getcwd", path);
  }
  size_t cwdLength = std::strlen(out);
  if (cwdLength + 1 + length + 1 > static_cast<size_t>(size)) return cantOpenError();
  out[cwdLength] = '/';
  std::memcpy(out + cwdLength + 1, path, length + 1);
  return ZORBEL_OK;
}

// Longest chain of symbolic links followed.
constexpr int kMaxSymlinks = 100;

}  // namespace

int unixFullPathname(zorbel3_vfs* /*vfs*/, const char* name, int size, char* out) {
  if (size < 1) return cantOpenError();
  char* linkBuffer = nullptr;
  const char* current = name;
  int links = 0;
  int rc = ZORBEL_OK;
  for (;;) {
    struct stat info;
    bool isLink = false;
    if (osLstat(current, &info) != 0) {
      if (errno != ENOENT) {
        rc = unixCantOpen("lstat", current);
        break;
      }
    } else {
      isLink = S_ISLNK(info.st_mode);
    }
    if (isLink) {
      if (++links > kMaxSymlinks) {
        rc = cantOpenError();
        break;
      }
      if (linkBuffer == nullptr) {
        linkBuffer = static_cast<char*>(zorbel3Malloc(static_cast<uint64_t>(size)));
        if (linkBuffer == nullptr) {
          rc = ZORBEL_NOMEM;
          break;
        }
      }
      ssize_t got = osReadlink(current, linkBuffer, static_cast<size_t>(size - 1));
      if (got < 0) {
        rc = unixCantOpen("readlink", current);
        break;
      }
      size_t length = static_cast<size_t>(got);
      // Terminated before it is looked at: an empty target has no first byte.
      linkBuffer[length] = '\0';
      if (linkBuffer[0] != '/') {
        // A relative target is relative to the link's own directory.
        const char* slash = std::strrchr(current, '/');
        size_t prefix = slash != nullptr ? static_cast<size_t>(slash - current) + 1 : 0;
        if (prefix + length + 1 > static_cast<size_t>(size)) {
          rc = cantOpenError();
          break;
        }
        std::memmove(linkBuffer + prefix, linkBuffer, length);
        std::memcpy(linkBuffer, current, prefix);
        length += prefix;
      }
      linkBuffer[length] = '\0';
      current = linkBuffer;
    }
    if (current != out) {
      rc = makeAbsolute(current, size, out);
      if (rc != ZORBEL_OK) break;
    }
    if (!isLink) break;
    current = out;
  }
  zorbel3_free(linkBuffer);
  return rc;
}

}  // namespace zorbel
