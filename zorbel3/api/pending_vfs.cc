// Stand-in for the VFS registry until the OS layer lands.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zorbel3/zorbel3.h"

// TODO: replace with the VFS registry; no VFS exists yet.
extern "C" zorbel3_vfs* zorbel3_vfs_find(const char* /*name*/) { return nullptr; }
extern "C" int zorbel3_vfs_register(zorbel3_vfs* /*vfs*/, int /*makeDefault*/) {
  return ZORBEL_ERROR;
}
