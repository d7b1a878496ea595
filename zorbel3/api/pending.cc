// Stand-ins for library entry points whose layers are not built yet.
//
// The shell already calls these. Each does the least that is honest: the
// connection handle exists but cannot run anything, configuration is refused,
// and no VFS is registered. Every function here moves to its own layer (memory,
// formatting, connections, configuration, the VFS registry) as that layer lands,
// and this file goes away.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zorbel3/zorbel3.h"

// TODO: replace with the counted engine allocator.
extern "C" void* zorbel3_malloc(int size) {
  return size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
}
extern "C" void zorbel3_free(void* memory) { std::free(memory); }

// TODO: replace with the engine's own formatter.
extern "C" char* zorbel3_vsnprintf(int size, char* buffer, const char* format, va_list args) {
  if (size <= 0) return buffer;
  std::vsnprintf(buffer, static_cast<size_t>(size), format, args);  // lint: allow stand-in
  return buffer;
}
extern "C" char* zorbel3_snprintf(int size, char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zorbel3_vsnprintf(size, buffer, format, args);
  va_end(args);
  return buffer;
}
extern "C" char* zorbel3_vmprintf(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);  // lint: allow stand-in
  va_end(copy);
  if (length < 0) return nullptr;
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (text != nullptr) std::vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
  return text;
}
extern "C" char* zorbel3_mprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = zorbel3_vmprintf(format, args);
  va_end(args);
  return text;
}

// TODO: replace with library initialisation and global configuration.
extern "C" int zorbel3_initialize(void) { return ZORBEL_OK; }
extern "C" int zorbel3_config(int /*option*/, ...) { return ZORBEL_ERROR; }

// TODO: replace with the VFS registry; no VFS exists yet.
extern "C" zorbel3_vfs* zorbel3_vfs_find(const char* /*name*/) { return nullptr; }
extern "C" int zorbel3_vfs_register(zorbel3_vfs* /*vfs*/, int /*makeDefault*/) {
  return ZORBEL_ERROR;
}

// TODO: replace with the connection object. Until then a connection records
// its file name and interrupt flag and can run nothing.
struct zorbel3 {
  char* fileName;
  volatile int interrupted;
};

extern "C" int zorbel3_open(const char* fileName, zorbel3** db) {
  auto* connection = static_cast<zorbel3*>(std::calloc(1, sizeof(zorbel3)));
  *db = connection;
  if (connection == nullptr) return ZORBEL_NOMEM;
  connection->fileName = strdup(fileName != nullptr ? fileName : "");
  return ZORBEL_OK;
}
extern "C" int zorbel3_close(zorbel3* db) {
  if (db == nullptr) return ZORBEL_OK;
  std::free(db->fileName);
  std::free(db);
  return ZORBEL_OK;
}
extern "C" int zorbel3_errcode(zorbel3* db) { return db == nullptr ? ZORBEL_NOMEM : ZORBEL_OK; }
extern "C" const char* zorbel3_errmsg(zorbel3* db) {
  return db == nullptr ? "out of memory" : "not an error";
}
extern "C" void zorbel3_interrupt(zorbel3* db) {
  if (db != nullptr) db->interrupted = 1;
}
extern "C" int zorbel3_changes(zorbel3* /*db*/) { return 0; }
extern "C" int zorbel3_total_changes(zorbel3* /*db*/) { return 0; }
