// Result codes and messages: the standard message table, recording a
// connection's last error, the exit path of public functions, and the error
// readers zorbel3_errcode, _extended_errcode, _errmsg, _errmsg16 and _errstr.
//
// A connection keeps its last result code (extended) in errCode and its
// message, when one was set, in errMsg. A reader that finds no message returns
// the standard message of the code. The out-of-memory fault overrides both:
// while it is raised the connection reports ZORBEL_NOMEM and "out of memory".
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "zorbel3/api/api.h"
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/core/mem.h"
#include "zorbel3/zorbel3.h"

namespace {

constexpr const char* kUnknownError = "unknown error";
constexpr const char* kAbortRollback = "abort due to ROLLBACK";

// Standard messages of the primary codes 0 to 26; null where a code has none.
constexpr std::array<const char*, 27> kMessages = {
    "not an error",                            // ZORBEL_OK
    "SQL logic error or missing database",     // ZORBEL_ERROR
    nullptr,                                   // ZORBEL_INTERNAL
    "access permission denied",                // ZORBEL_PERM
    "callback requested query abort",          // ZORBEL_ABORT
    "database is locked",                      // ZORBEL_BUSY
    "database table is locked",                // ZORBEL_LOCKED
    "out of memory",                           // ZORBEL_NOMEM
    "attempt to write a readonly database",    // ZORBEL_READONLY
    "interrupted",                             // ZORBEL_INTERRUPT
    "disk I/O error",                          // ZORBEL_IOERR
    "database disk image is malformed",        // ZORBEL_CORRUPT
    "unknown operation",                       // ZORBEL_NOTFOUND
    "database or disk is full",                // ZORBEL_FULL
    "unable to open database file",            // ZORBEL_CANTOPEN
    "locking protocol",                        // ZORBEL_PROTOCOL
    "table contains no data",                  // ZORBEL_EMPTY
    "database schema has changed",             // ZORBEL_SCHEMA
    "string or blob too big",                  // ZORBEL_TOOBIG
    "constraint failed",                       // ZORBEL_CONSTRAINT
    "datatype mismatch",                       // ZORBEL_MISMATCH
    "library routine called out of sequence",  // ZORBEL_MISUSE
    "large file support is disabled",          // ZORBEL_NOLFS
    "authorization denied",                    // ZORBEL_AUTH
    "auxiliary database format error",         // ZORBEL_FORMAT
    "bind or column index out of range",       // ZORBEL_RANGE
    "file is encrypted or is not a database",  // ZORBEL_NOTADB
};
static_assert(kMessages.size() == ZORBEL_NOTADB + 1, "one entry per primary code up to NOTADB");

// UTF-16 (native order) copies of the two messages errmsg16 can return without
// a connection message: static, so they need no memory.
constexpr char16_t kOutOfMemory16[] = u"out of memory";
constexpr char16_t kMisuse16[] = u"library routine called out of sequence";

// Drops the connection's message and its UTF-16 form.
void clearMessage(zorbel3* db) {
  zorbel3DbFree(db, db->errMsg);
  db->errMsg = nullptr;
  zorbel3DbFree(db, db->errMsg16);
  db->errMsg16 = nullptr;
}

// Saves the VFS's last OS error number for I/O and can't-open failures.
void saveSystemErrno(zorbel3* db, int code) {
  int primary = code & 0xFF;
  if ((primary != ZORBEL_IOERR && primary != ZORBEL_CANTOPEN) || code == ZORBEL_IOERR_NOMEM) {
    return;
  }
  zorbel3_vfs* vfs = db->vfs;
  db->sysErrno =
      (vfs != nullptr && vfs->xGetLastError != nullptr) ? vfs->xGetLastError(vfs, 0, nullptr) : 0;
}

bool isIoOrOpenError(int code) {
  int primary = code & 0xFF;
  return (primary == ZORBEL_IOERR || primary == ZORBEL_CANTOPEN) && code != ZORBEL_IOERR_NOMEM;
}

// UTF-16 in the machine's byte order.
constexpr int kNativeUtf16 =
    std::endian::native == std::endian::little ? ZORBEL_UTF16LE : ZORBEL_UTF16BE;

// The UTF-16 form of `text` in `db`'s memory, or null when out of memory.
void* toUtf16(zorbel3* db, const char* text) {
  int bytes = static_cast<int>(std::strlen(text));
  auto* out = static_cast<unsigned char*>(
      zorbel3DbMallocRaw(db, static_cast<uint64_t>(zorbel3Utf8ToUtf16Bound(bytes))));
  if (out == nullptr) return nullptr;
  zorbel::ignoreResult(zorbel3Utf8ToUtf16(reinterpret_cast<const unsigned char*>(text), bytes, out,
                                          kNativeUtf16));  // the length is not needed
  return out;
}

}  // namespace

void zorbel3ErrorFinish(zorbel3* db, int code) {
  saveSystemErrno(db, code);
  clearMessage(db);
}

void zorbel3Error(zorbel3* db, int code) {
  db->errCode = code;
  if (code != ZORBEL_OK || db->errMsg != nullptr) zorbel3ErrorFinish(db, code);
}

void zorbel::detail::errorWithMsg(zorbel3* db, int code, const char* format, ...) {
  if (format == nullptr || isIoOrOpenError(code)) {
    zorbel3Error(db, code);
    return;
  }
  db->errCode = code;
  va_list args;
  va_start(args, format);
  // The formatter raises the connection's fault itself when out of memory;
  // the connection then has no message, and readers report the fault.
  char* message = zorbel3VMPrintf(db, format, args);
  va_end(args);
  clearMessage(db);
  db->errMsg = message;
}

void zorbel3ErrorClear(zorbel3* db) {
  if (db->errCode != ZORBEL_OK || db->errMsg != nullptr) zorbel3Error(db, ZORBEL_OK);
}

int zorbel3ApiExit(zorbel3* db, int rc) {
  if (zorbel::apiFaultRaised(db) || rc == ZORBEL_IOERR_NOMEM) {
    zorbel::ignoreResult(zorbel3OomExit(db, rc, db->activeStmts));  // always ZORBEL_NOMEM here
    zorbel3Error(db, ZORBEL_NOMEM);
    return ZORBEL_NOMEM;
  }
  return rc & db->errMask;
}

extern "C" const char* zorbel3_errstr(int code) {
  if (code == ZORBEL_ABORT_ROLLBACK) return kAbortRollback;
  int primary = code & 0xFF;
  if (primary < 0 || primary >= static_cast<int>(kMessages.size())) return kUnknownError;
  const char* message = kMessages[static_cast<size_t>(primary)];
  return message != nullptr ? message : kUnknownError;
}

extern "C" int zorbel3_errcode(zorbel3* db) {
  if (db == nullptr) return ZORBEL_NOMEM;
  if (!zorbel3SafetyCheckSickOrOk(db)) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  if (zorbel::apiFaultRaised(db)) return ZORBEL_NOMEM;
  return db->errCode & db->errMask;
}

extern "C" int zorbel3_extended_errcode(zorbel3* db) {
  if (db == nullptr) return ZORBEL_NOMEM;
  if (!zorbel3SafetyCheckSickOrOk(db)) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  if (zorbel::apiFaultRaised(db)) return ZORBEL_NOMEM;
  return db->errCode;
}

extern "C" const char* zorbel3_errmsg(zorbel3* db) {
  if (db == nullptr) return zorbel3_errstr(ZORBEL_NOMEM);
  if (!zorbel3SafetyCheckSickOrOk(db)) {
    zorbel::ignoreResult(zorbel3MisuseAt(__LINE__));  // the message itself reports the misuse
    return zorbel3_errstr(ZORBEL_MISUSE);
  }
  zorbel::MutexGuard guard(db->mutex);
  if (zorbel::apiFaultRaised(db)) return zorbel3_errstr(ZORBEL_NOMEM);
  if (db->errMsg != nullptr) return db->errMsg;
  return zorbel3_errstr(db->errCode);
}

extern "C" const void* zorbel3_errmsg16(zorbel3* db) {
  if (db == nullptr) return kOutOfMemory16;
  if (!zorbel3SafetyCheckSickOrOk(db)) {
    zorbel::ignoreResult(zorbel3MisuseAt(__LINE__));  // the message itself reports the misuse
    return kMisuse16;
  }
  zorbel::MutexGuard guard(db->mutex);
  if (zorbel::apiFaultRaised(db)) {
    // Reading the message reports the fault; clear it if nothing still runs.
    if (db->activeStmts == 0) zorbel3OomClear(db);
    return kOutOfMemory16;
  }
  if (db->errMsg == nullptr) {
    // Store the standard message so that the UTF-16 form has a source.
    db->errMsg = zorbel3DbStrDup(db, zorbel3_errstr(db->errCode));
    if (db->errMsg == nullptr) return kOutOfMemory16;
  }
  if (db->errMsg16 == nullptr) {
    db->errMsg16 = toUtf16(db, db->errMsg);
    if (db->errMsg16 == nullptr) return kOutOfMemory16;
  }
  return db->errMsg16;
}

extern "C" int zorbel3_extended_result_codes(zorbel3* db, int on) {
  if (!zorbel3SafetyCheckOk(db)) return zorbel3MisuseAt(__LINE__);
  zorbel::MutexGuard guard(db->mutex);
  db->errMask = on ? -1 : 0xFF;
  return ZORBEL_OK;
}

extern "C" int zorbel3_system_errno(zorbel3* db) {
  if (!zorbel3RegistryContains(db)) return 0;
  zorbel::MutexGuard guard(db->mutex);
  return db->sysErrno;
}
