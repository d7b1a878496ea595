// Result buffers of the built-in functions: allocation checked against the
// connection's length limit, and handing connection memory to the result cell
// without a copy.
#include "zorbel3/core/core.h"
#include "zorbel3/func/func_int.h"

void* funcContextMalloc(zorbel3_context* context, int64_t bytes) {
  if (bytes > funcLengthLimit(context)) {
    zorbel3_result_error_toobig(context);
    return nullptr;
  }
  void* memory = zorbel3DbMallocRaw(funcDb(context), static_cast<uint64_t>(bytes));
  if (memory == nullptr) zorbel3_result_error_nomem(context);
  return memory;
}

// The cell takes memory of its own connection as its buffer (ZORBEL_DYNAMIC),
// so a result built in place costs no copy.
void funcResultOwnedText(zorbel3_context* context, char* text, int64_t byteCount) {
  zorbel3_result_text64(context, text, static_cast<zorbel3_uint64>(byteCount), ZORBEL_DYNAMIC,
                        ZORBEL_UTF8);
}

void funcResultOwnedBlob(zorbel3_context* context, void* bytes, int64_t byteCount) {
  zorbel3_result_blob64(context, bytes, static_cast<zorbel3_uint64>(byteCount), ZORBEL_DYNAMIC);
}

// A conversion that fails for memory leaves the value NULL, so the raised
// out-of-memory fault tells a failure from a NULL argument.
void funcTextFailed(zorbel3_context* context, zorbel3_value* value) {
  if (zorbel3_value_type(value) != ZORBEL_NULL || funcDb(context)->oomRaised != 0) {
    zorbel3_result_error_nomem(context);
  }
}
