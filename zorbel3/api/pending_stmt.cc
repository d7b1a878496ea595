// Stand-ins for the statement interface until statement preparation and the
// virtual machine exist.
//
// zorbel3_exec and zorbel3_get_table are written over the public statement
// functions; these stand-ins let them link and behave honestly meanwhile:
// text with nothing but white space prepares to no statement, anything else
// fails with a clear error, so no statement handle ever exists. The file goes
// away when the statement layer defines these functions.
#include "zorbel3/api/api_int.h"
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/zorbel3.h"

// TODO: statement preparation (the parser and the compilers).
extern "C" int zorbel3_prepare_v2(zorbel3* db, const char* sql, int nBytes, zorbel3_stmt** stmt,
                                  const char** tail) {
  if (stmt != nullptr) *stmt = nullptr;
  if (!zorbel3SafetyCheckOk(db) || stmt == nullptr) return ZORBEL_MISUSE_BKPT;
  if (sql == nullptr) sql = "";
  const char* end = sql;
  while ((nBytes < 0 || end - sql < nBytes) && *end != 0 &&
         zorbel3Isspace(static_cast<unsigned char>(*end))) {
    end++;
  }
  if (tail != nullptr) *tail = end;
  zorbel::MutexGuard guard(db->mutex);
  if ((nBytes < 0 || end - sql < nBytes) && *end != 0) {
    zorbel3ErrorWithMsg(db, ZORBEL_ERROR, "statement preparation is not available yet");
    return zorbel3ApiExit(db, ZORBEL_ERROR);
  }
  zorbel3Error(db, ZORBEL_OK);
  return ZORBEL_OK;
}

// TODO: the statement lifecycle of the virtual machine. No statement handle
// exists before then, so each of these is only ever called with null.
extern "C" int zorbel3_step(zorbel3_stmt* /*stmt*/) { return ZORBEL_MISUSE_BKPT; }
extern "C" int zorbel3_finalize(zorbel3_stmt* stmt) {
  return stmt == nullptr ? ZORBEL_OK : ZORBEL_MISUSE_BKPT;
}
extern "C" int zorbel3_column_count(zorbel3_stmt* /*stmt*/) { return 0; }
extern "C" const char* zorbel3_column_name(zorbel3_stmt* /*stmt*/, int /*column*/) {
  return nullptr;
}
extern "C" const unsigned char* zorbel3_column_text(zorbel3_stmt* /*stmt*/, int /*column*/) {
  return nullptr;
}
extern "C" int zorbel3_column_type(zorbel3_stmt* /*stmt*/, int /*column*/) { return ZORBEL_NULL; }

// TODO: statement preparation, as for zorbel3_prepare_v2 above.
extern "C" int zorbel3_prepare(zorbel3* db, const char* sql, int nBytes, zorbel3_stmt** stmt,
                               const char** tail) {
  return zorbel3_prepare_v2(db, sql, nBytes, stmt, tail);
}

namespace {

// The UTF-16 preparations: text that is only white space (in native byte
// order) prepares to no statement, anything else fails as zorbel3_prepare_v2
// does.
int prepareUtf16(zorbel3* db, const void* sql, int nBytes, zorbel3_stmt** stmt, const void** tail) {
  if (stmt != nullptr) *stmt = nullptr;
  if (!zorbel3SafetyCheckOk(db) || stmt == nullptr) return ZORBEL_MISUSE_BKPT;
  const auto* units = static_cast<const uint16_t*>(sql != nullptr ? sql : u"");
  int64_t i = 0;
  while ((nBytes < 0 || 2 * (i + 1) <= nBytes) && units[i] != 0 && units[i] < 0x80 &&
         zorbel3Isspace(static_cast<unsigned char>(units[i]))) {
    i++;
  }
  if (tail != nullptr) *tail = units + i;
  zorbel::MutexGuard guard(db->mutex);
  if ((nBytes < 0 || 2 * (i + 1) <= nBytes) && units[i] != 0) {
    zorbel3ErrorWithMsg(db, ZORBEL_ERROR, "statement preparation is not available yet");
    return zorbel3ApiExit(db, ZORBEL_ERROR);
  }
  zorbel3Error(db, ZORBEL_OK);
  return ZORBEL_OK;
}

// A failed bind still disposes of the value it was handed.
int refuseBind(void* data, zorbel3_destructor_type destructor) {
  if (data != nullptr && destructor != ZORBEL_STATIC && destructor != ZORBEL_TRANSIENT) {
    destructor(data);
  }
  return ZORBEL_MISUSE_BKPT;
}

}  // namespace

// TODO: statement preparation of UTF-16 text.
extern "C" int zorbel3_prepare16(zorbel3* db, const void* sql, int nBytes, zorbel3_stmt** stmt,
                                 const void** tail) {
  return prepareUtf16(db, sql, nBytes, stmt, tail);
}
extern "C" int zorbel3_prepare16_v2(zorbel3* db, const void* sql, int nBytes, zorbel3_stmt** stmt,
                                    const void** tail) {
  return prepareUtf16(db, sql, nBytes, stmt, tail);
}

// TODO: the rest of the statement interface (reset, bindings, column values,
// status). As above, only null ever reaches these: what needs a statement is
// misuse, and the readers give what they give for none.
extern "C" int zorbel3_reset(zorbel3_stmt* stmt) {
  return stmt == nullptr ? ZORBEL_OK : ZORBEL_MISUSE_BKPT;
}
extern "C" int zorbel3_clear_bindings(zorbel3_stmt* /*stmt*/) { return ZORBEL_MISUSE_BKPT; }
extern "C" int zorbel3_transfer_bindings(zorbel3_stmt* /*from*/, zorbel3_stmt* /*to*/) {
  return ZORBEL_MISUSE_BKPT;
}
extern "C" int zorbel3_bind_blob(zorbel3_stmt* /*stmt*/, int /*index*/, const void* data,
                                 int /*nBytes*/, void (*destructor)(void*)) {
  return refuseBind(const_cast<void*>(data), destructor);
}
extern "C" int zorbel3_bind_blob64(zorbel3_stmt* /*stmt*/, int /*index*/, const void* data,
                                   zorbel3_uint64 /*nBytes*/, void (*destructor)(void*)) {
  return refuseBind(const_cast<void*>(data), destructor);
}
extern "C" int zorbel3_bind_text(zorbel3_stmt* /*stmt*/, int /*index*/, const char* text,
                                 int /*nBytes*/, void (*destructor)(void*)) {
  return refuseBind(const_cast<char*>(text), destructor);
}
extern "C" int zorbel3_bind_text16(zorbel3_stmt* /*stmt*/, int /*index*/, const void* text,
                                   int /*nBytes*/, void (*destructor)(void*)) {
  return refuseBind(const_cast<void*>(text), destructor);
}
extern "C" int zorbel3_bind_text64(zorbel3_stmt* /*stmt*/, int /*index*/, const char* text,
                                   zorbel3_uint64 /*nBytes*/, void (*destructor)(void*),
                                   unsigned char /*encoding*/) {
  return refuseBind(const_cast<char*>(text), destructor);
}
extern "C" int zorbel3_bind_double(zorbel3_stmt* /*stmt*/, int /*index*/, double /*value*/) {
  return ZORBEL_MISUSE_BKPT;
}
extern "C" int zorbel3_bind_int(zorbel3_stmt* /*stmt*/, int /*index*/, int /*value*/) {
  return ZORBEL_MISUSE_BKPT;
}
extern "C" int zorbel3_bind_int64(zorbel3_stmt* /*stmt*/, int /*index*/, zorbel3_int64 /*value*/) {
  return ZORBEL_MISUSE_BKPT;
}
extern "C" int zorbel3_bind_null(zorbel3_stmt* /*stmt*/, int /*index*/) {
  return ZORBEL_MISUSE_BKPT;
}
extern "C" int zorbel3_bind_value(zorbel3_stmt* /*stmt*/, int /*index*/,
                                  const zorbel3_value* /*value*/) {
  return ZORBEL_MISUSE_BKPT;
}
extern "C" int zorbel3_bind_zeroblob(zorbel3_stmt* /*stmt*/, int /*index*/, int /*nBytes*/) {
  return ZORBEL_MISUSE_BKPT;
}
extern "C" int zorbel3_bind_zeroblob64(zorbel3_stmt* /*stmt*/, int /*index*/,
                                       zorbel3_uint64 /*nBytes*/) {
  return ZORBEL_MISUSE_BKPT;
}
extern "C" int zorbel3_bind_parameter_count(zorbel3_stmt* /*stmt*/) { return 0; }
extern "C" int zorbel3_bind_parameter_index(zorbel3_stmt* /*stmt*/, const char* /*name*/) {
  return 0;
}
extern "C" const char* zorbel3_bind_parameter_name(zorbel3_stmt* /*stmt*/, int /*index*/) {
  return nullptr;
}
extern "C" int zorbel3_data_count(zorbel3_stmt* /*stmt*/) { return 0; }
extern "C" const void* zorbel3_column_blob(zorbel3_stmt* /*stmt*/, int /*column*/) {
  return nullptr;
}
extern "C" int zorbel3_column_bytes(zorbel3_stmt* /*stmt*/, int /*column*/) { return 0; }
extern "C" int zorbel3_column_bytes16(zorbel3_stmt* /*stmt*/, int /*column*/) { return 0; }
extern "C" double zorbel3_column_double(zorbel3_stmt* /*stmt*/, int /*column*/) { return 0.0; }
extern "C" int zorbel3_column_int(zorbel3_stmt* /*stmt*/, int /*column*/) { return 0; }
extern "C" zorbel3_int64 zorbel3_column_int64(zorbel3_stmt* /*stmt*/, int /*column*/) { return 0; }
extern "C" const void* zorbel3_column_text16(zorbel3_stmt* /*stmt*/, int /*column*/) {
  return nullptr;
}
extern "C" zorbel3_value* zorbel3_column_value(zorbel3_stmt* /*stmt*/, int /*column*/) {
  return nullptr;
}
extern "C" const void* zorbel3_column_name16(zorbel3_stmt* /*stmt*/, int /*column*/) {
  return nullptr;
}
extern "C" const char* zorbel3_column_decltype(zorbel3_stmt* /*stmt*/, int /*column*/) {
  return nullptr;
}
extern "C" const void* zorbel3_column_decltype16(zorbel3_stmt* /*stmt*/, int /*column*/) {
  return nullptr;
}
extern "C" const char* zorbel3_sql(zorbel3_stmt* /*stmt*/) { return nullptr; }
extern "C" char* zorbel3_expanded_sql(zorbel3_stmt* /*stmt*/) { return nullptr; }
extern "C" int zorbel3_stmt_readonly(zorbel3_stmt* /*stmt*/) { return 1; }
extern "C" int zorbel3_stmt_busy(zorbel3_stmt* /*stmt*/) { return 0; }
extern "C" int zorbel3_expired(zorbel3_stmt* /*stmt*/) { return 1; }
extern "C" int zorbel3_stmt_status(zorbel3_stmt* /*stmt*/, int /*counter*/, int /*reset*/) {
  return 0;
}
