// The public preparation functions: zorbel3_prepare and zorbel3_prepare_v2
// over UTF-8 text, and their UTF-16 forms, which convert the text and map
// the tail back into the caller's UTF-16 buffer.
#include <bit>

#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/schema/schema.h"
#include "zorbel3/zorbel3.h"

namespace {

constexpr int kUtf16Native =
    std::endian::native == std::endian::little ? ZORBEL_UTF16LE : ZORBEL_UTF16BE;

int prepare8(zorbel3* db, const char* sql, int bytes, int keepSql, zorbel3_stmt** stmt,
             const char** tail) {
  if (stmt == nullptr) return ZORBEL_MISUSE_BKPT;
  return zorbel3LockAndPrepare(db, sql, bytes, keepSql, nullptr, stmt, tail);
}

int prepare16(zorbel3* db, const void* sql, int bytes, int keepSql, zorbel3_stmt** stmt,
              const void** tail) {
  if (stmt == nullptr) return ZORBEL_MISUSE_BKPT;
  *stmt = nullptr;
  if (!zorbel3SafetyCheckOk(db) || sql == nullptr) return ZORBEL_MISUSE_BKPT;
  const auto* text = static_cast<const unsigned char*>(sql);
  // The text ends at its first 16-bit zero unit, within `bytes` when given.
  int length = 0;
  while ((bytes < 0 || length + 1 < bytes) && (text[length] != 0 || text[length + 1] != 0)) {
    length += 2;
  }
  zorbel::MutexGuard guard(db->mutex);
  auto* utf8 = static_cast<char*>(
      zorbel3DbMallocRaw(db, static_cast<uint64_t>(zorbel3Utf16ToUtf8Bound(length))));
  int rc = ZORBEL_OK;
  if (utf8 != nullptr) {
    zorbel::ignoreResult(zorbel3Utf16ToUtf8(text, length, reinterpret_cast<unsigned char*>(utf8),
                                            kUtf16Native));  // the byte count
    const char* tail8 = nullptr;
    rc = zorbel3LockAndPrepare(db, utf8, -1, keepSql, nullptr, stmt, &tail8);
    if (tail8 != nullptr && tail != nullptr) {
      // As many characters into the UTF-16 text as were consumed of the UTF-8.
      const int characters = zorbel3Utf8CharLen(utf8, static_cast<int>(tail8 - utf8));
      *tail = text + zorbel3Utf16ByteLen(text, length, characters, kUtf16Native);
    }
    zorbel3DbFree(db, utf8);
  }
  return zorbel3ApiExit(db, rc);
}

}  // namespace

extern "C" int zorbel3_prepare(zorbel3* db, const char* sql, int nBytes, zorbel3_stmt** stmt,
                               const char** tail) {
  return prepare8(db, sql, nBytes, 0, stmt, tail);
}

extern "C" int zorbel3_prepare_v2(zorbel3* db, const char* sql, int nBytes, zorbel3_stmt** stmt,
                                  const char** tail) {
  return prepare8(db, sql, nBytes, 1, stmt, tail);
}

extern "C" int zorbel3_prepare16(zorbel3* db, const void* sql, int nBytes, zorbel3_stmt** stmt,
                                 const void** tail) {
  return prepare16(db, sql, nBytes, 0, stmt, tail);
}

extern "C" int zorbel3_prepare16_v2(zorbel3* db, const void* sql, int nBytes, zorbel3_stmt** stmt,
                                    const void** tail) {
  return prepare16(db, sql, nBytes, 1, stmt, tail);
}
