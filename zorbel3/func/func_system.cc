// The functions about the library and the connection: load_extension, the
// compile options, the version and source identifier, zorbel_log, and the
// change counters and last rowid of the connection.
#include "zorbel3/api/connection.h"
#include "zorbel3/core/core.h"
#include "zorbel3/func/func_int.h"

namespace {

// Connection flag that lets SQL call load_extension() (besides the flag that
// allows loading at all, which zorbel3_load_extension checks).
constexpr uint32_t kFlagLoadExtensionFromSql = 0x00800000;

}  // namespace

namespace zorbel::func {

// load_extension(X [, Y]): loading from SQL needs its own permission, so an
// application that enabled only the C interface is not exposed to SQL text
// that names a library.
void loadExt(zorbel3_context* context, int argc, zorbel3_value** argv) {
  zorbel3* db = funcDb(context);
  if ((db->flags & kFlagLoadExtensionFromSql) == 0) {
    zorbel3_result_error(context, "not authorized", -1);
    return;
  }
  const auto* file = reinterpret_cast<const char*>(zorbel3_value_text(argv[0]));
  if (file == nullptr) {
    funcTextFailed(context, argv[0]);
    return;
  }
  const char* entryPoint = nullptr;
  if (argc == 2) {
    entryPoint = reinterpret_cast<const char*>(zorbel3_value_text(argv[1]));
    if (entryPoint == nullptr && zorbel3_value_type(argv[1]) != ZORBEL_NULL) {
      zorbel3_result_error_nomem(context);
      return;
    }
  }
  char* message = nullptr;
  if (int rc = zorbel3_load_extension(db, file, entryPoint, &message); rc != ZORBEL_OK) {
    if (message != nullptr) {
      zorbel3_result_error(context, message, -1);
    } else {
      zorbel3_result_error_code(context, rc);
    }
  }
  zorbel3_free(message);
}

void compileoptionusedFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  const auto* name = reinterpret_cast<const char*>(zorbel3_value_text(argv[0]));
  if (name == nullptr) {
    funcTextFailed(context, argv[0]);
    return;
  }
  zorbel3_result_int(context, zorbel3_compileoption_used(name));
}

void compileoptiongetFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** argv) {
  const char* option = zorbel3_compileoption_get(zorbel3_value_int(argv[0]));
  if (option != nullptr) zorbel3_result_text(context, option, -1, ZORBEL_STATIC);
}

void versionFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  zorbel3_result_text(context, zorbel3_libversion(), -1, ZORBEL_STATIC);
}

void sourceidFunc(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  zorbel3_result_text(context, zorbel3_sourceid(), -1, ZORBEL_STATIC);
}

// zorbel_log(C, M): M goes to the log as data, never as a format.
void errlogFunc(zorbel3_context* /*context*/, int /*argc*/, zorbel3_value** argv) {
  const auto* message = reinterpret_cast<const char*>(zorbel3_value_text(argv[1]));
  zorbel3_log(zorbel3_value_int(argv[0]), "%s", message != nullptr ? message : "");
}

void last_insert_rowid(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  zorbel3_result_int64(context, funcDb(context)->lastRowid);
}

void changes(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  zorbel3_result_int(context, funcDb(context)->changeCount);
}

void total_changes(zorbel3_context* context, int /*argc*/, zorbel3_value** /*argv*/) {
  zorbel3_result_int(context, funcDb(context)->totalChanges);
}

}  // namespace zorbel::func
